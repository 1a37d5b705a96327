// Start-up, clients, text conversion and the last error of the wrapper.

#include "shell/spreadsheet_wrapper.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/dialogs.h"
#include "platform/text_convert.h"
#include "shell/logger.h"
#include "shell/spreadsheet_wrapper_internal.h"

namespace {

// Starting size of each scratch buffer in units, terminator included; it is not a limit, since
// longer texts enlarge the buffer.
constexpr size_t kScratchUnits = 4096;
constexpr size_t kLastErrorUnits = 2048;

// Process-wide state of the wrapper (user-interface thread only). The scratch
// buffers start at 4096 units and grow for longer texts; once grown they are
// reused, so conversions do not allocate in the steady state.
struct WrapperState {
    bool initialized = false;
    int instanceCount = 0;
    WCHAR lastError[kLastErrorUnits] = {};
    std::vector<WCHAR> wideScratch = std::vector<WCHAR>(kScratchUnits);
    std::vector<char> utf8Scratch = std::vector<char>(kScratchUnits);
};

// The state is built on the first call, so the scratch buffers already exist whichever wrapper
// function runs first, and they live until the process ends.
WrapperState& state() {
    static WrapperState s;
    return s;
}

bool IsHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

namespace spreadsheet_wrapper_detail {

// With a null fallback and no engine message, the last error keeps its earlier text. Storing a
// message runs through the UTF-16 scratch buffer, so a pointer from an earlier Utf8ToWide call
// must not be used after this.
void TakeEngineError(SS_Spreadsheet* handle, const char* fallback) {
    const char* message = ss_get_last_error(handle);
    if (message && *message) {
        SpreadsheetWrapper_SetLastError(message);
    } else if (fallback) {
        SpreadsheetWrapper_SetLastError(fallback);
    }
}

void TakeEngineErrorOf(SS_Spreadsheet* handle, int32_t code, const std::string& fallback) {
    const char* message = ss_get_last_error(handle);
    // All three conditions must hold: a message exists, it is not empty, and the handle's stored
    // code equals the failed call's. With a failed code of 5 and a stored code of 7, the message
    // belongs to some other call and the fallback is used.
    const bool own = message && *message && ss_get_last_error_code(handle) == code;
    SpreadsheetWrapper_SetLastError(own ? message : fallback.c_str());
}

}  // namespace spreadsheet_wrapper_detail

LPCWSTR SpreadsheetWrapper_Utf8ToWide(const char* text) {
    if (!text) return nullptr;
    // A length of -1 makes the call count the terminator too, so "abc" needs 4 units. The flag
    // makes malformed UTF-8 answer 0 instead of putting in replacement characters.
    int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (needed <= 0) return nullptr;
    std::vector<WCHAR>& scratch = state().wideScratch;
    // Growing may move the buffer, which is one more reason why an earlier returned pointer ends
    // with the next conversion. The buffer is not shrunk again.
    if (static_cast<size_t>(needed) > scratch.size()) scratch.resize(static_cast<size_t>(needed));
    int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, scratch.data(),
                                      static_cast<int>(scratch.size()));
    return written > 0 ? scratch.data() : nullptr;
}

const char* SpreadsheetWrapper_WideToUtf8(LPCWSTR text) {
    if (!text) return nullptr;
    // The same two passes as in Utf8ToWide: measure, grow, convert. The flag turns a lone
    // surrogate into a failure, so no altered text or file path reaches the engine.
    int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return nullptr;
    std::vector<char>& scratch = state().utf8Scratch;
    if (static_cast<size_t>(needed) > scratch.size()) scratch.resize(static_cast<size_t>(needed));
    int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, scratch.data(),
                                      static_cast<int>(scratch.size()), nullptr, nullptr);
    return written > 0 ? scratch.data() : nullptr;
}

LPCWSTR SpreadsheetWrapper_GetLastError() { return state().lastError; }

// The text may itself lie in the UTF-8 scratch buffer, because the conversion here writes only to
// the UTF-16 one.
void SpreadsheetWrapper_SetLastError(const char* text) {
    WCHAR* lastError = state().lastError;
    if (!text) {
        lastError[0] = 0;
        return;
    }
    LPCWSTR wide = SpreadsheetWrapper_Utf8ToWide(text);
    if (!wide) return;
    // Keep at most 2047 units, never half of a surrogate pair.
    size_t length = platform::WideLength(wide);
    if (length > kLastErrorUnits - 1) {
        length = kLastErrorUnits - 1;
        // When a pair sits at units 2046 and 2047, the cut to 2047 would keep only its first half;
        // the last kept unit is then a high surrogate and the length drops to 2046.
        if (IsHighSurrogate(wide[length - 1])) --length;
    }
    std::copy(wide, wide + length, lastError);
    lastError[length] = 0;
}

int SpreadsheetWrapper_GlobalInit() {
    WrapperState& s = state();
    if (s.initialized) return 1;
    // Only the low byte of the answer counts. An engine that is already running is not started
    // again, yet the wrapper still marks itself initialized below.
    if ((ss_is_initialized() & 0xFF) == 0) {
        if (ss_initialize() != 0) {
            SpreadsheetWrapper_SetLastError("Failed to initialize spreadsheet library");
            return 0;
        }
        Log_Write(LOG_LEVEL_INFO, "[SpreadsheetWrapper] Engine started\n");
    }
    const char* version = ss_get_version();
    Log_Write(LOG_LEVEL_INFO, "[SpreadsheetWrapper] Engine version: %s\n", version && *version ? version : "unknown");
    // Set only after the engine runs, so a failed start leaves the flag off and a later call tries
    // again.
    s.initialized = true;
    return 1;
}

int SpreadsheetWrapper_IsInitialized() {
    return state().initialized && (ss_is_initialized() & 0xFF) != 0 ? 1 : 0;
}

int SpreadsheetWrapper_GetInstanceCount() { return state().instanceCount; }

SpreadsheetClient* SpreadsheetWrapper_Create() {
    WrapperState& s = state();
    if (!s.initialized) {
        SpreadsheetWrapper_SetLastError("Library not initialized. Call SpreadsheetWrapper_GlobalInit first.");
        return nullptr;
    }
    // Counted before the allocation; both failure paths below take it back, so the count matches
    // the live clients once this returns.
    ++s.instanceCount;
    // Zeroed memory leaves hasData and modified at 0, so cell reads answer empty text until a load
    // sets hasData. It comes from calloc and must go back through std::free.
    auto* client = static_cast<SpreadsheetClient*>(std::calloc(1, sizeof(SpreadsheetClient)));
    if (!client) {
        --s.instanceCount;
        SpreadsheetWrapper_SetLastError("Failed to allocate SpreadsheetWrapper");
        return nullptr;
    }
    SS_Spreadsheet* handle = ss_create();
    if (!handle) {
        MessageBoxW(nullptr,
                    u"The table engine failed to create a table instance.\n\n"
                    u"The engine or its runtime is not working; the table cannot be shown.",
                    u"Critical Library Error", MB_OK | MB_ICONERROR);
        std::free(client);
        --s.instanceCount;
        SpreadsheetWrapper_SetLastError("ss_create() returned NULL - critical library error");
        return nullptr;
    }
    client->handle = handle;
    client->valid = 1;

    // Only a check that filtering is ready; the outcome is logged.
    SS_FilterStats stats{};
    int32_t result = ss_filter_get_stats(handle, &stats);
    Log_Write(LOG_LEVEL_DEBUG, "[SpreadsheetWrapper] Filter service check: %d\n", static_cast<int>(result));
    return client;
}

// The engine handle goes first, while the client still holds it. The caller's pointer is dead
// afterwards, and a second call with it would free twice and lower the count wrongly.
void SpreadsheetWrapper_Destroy(SpreadsheetClient* client) {
    if (!client) return;
    if (client->handle) ss_destroy(client->handle);
    std::free(client);
    --state().instanceCount;
}

int CompareIntDescending(const void* a, const void* b) {
    int32_t left = *static_cast<const int32_t*>(a);
    int32_t right = *static_cast<const int32_t*>(b);
    // Comparing instead of subtracting avoids overflow for values far apart. For left 3 and right
    // 7 the result is 1 - 0 = 1, which puts 7 first; equal values give 0.
    return (left < right) - (right < left);
}
