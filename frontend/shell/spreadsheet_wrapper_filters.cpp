// Column filters through the wrapper.

#include "shell/spreadsheet_wrapper.h"
#include "shell/spreadsheet_wrapper_internal.h"

using spreadsheet_wrapper_detail::HasHandle;
using spreadsheet_wrapper_detail::TakeEngineError;

namespace {

// A filter change: marks the client modified, or keeps the engine's message.
int FilterResult(SpreadsheetClient* client, int32_t result) {
    if (result != 0) {
        // With no fallback given, a failure the engine does not explain leaves the previous last
        // error standing.
        TakeEngineError(client->handle, nullptr);
        return 0;
    }
    client->modified = 1;
    return 1;
}

}  // namespace

// A null pattern or one that cannot be converted is refused before the engine is called, and the
// last error is not changed. An empty pattern is passed on.
int SpreadsheetWrapper_ApplyTextFilter(SpreadsheetClient* client, int column, LPCWSTR pattern) {
    if (!HasHandle(client) || !pattern) return 0;
    const char* utf8 = SpreadsheetWrapper_WideToUtf8(pattern);
    if (!utf8) return 0;
    return FilterResult(client, ss_filter_apply_pattern(client->handle, column, utf8, false));
}

int SpreadsheetWrapper_StartTextFilter(SpreadsheetClient* client, int column, LPCWSTR pattern, AsyncOperation** out) {
    // Cleared before any check, so whenever this answers 0 a given output holds null and the
    // caller has nothing to destroy.
    if (out) *out = nullptr;
    if (!HasHandle(client) || !pattern || !out) return 0;
    const char* utf8 = SpreadsheetWrapper_WideToUtf8(pattern);
    if (!utf8) return 0;
    // A success code without an operation also counts as a failed start, since the caller would
    // have nothing to follow.
    if (ss_filter_apply_async(client->handle, column, utf8, out) != 0 || !*out) {
        TakeEngineError(client->handle, nullptr);
        *out = nullptr;
        return 0;
    }
    return 1;
}

// The client is marked modified here and not at the start, so a background filter that fails
// leaves the flag as it was.
int SpreadsheetWrapper_EndTextFilter(SpreadsheetClient* client, int result) {
    if (!HasHandle(client)) return 0;
    return FilterResult(client, result);
}

int SpreadsheetWrapper_ClearFilter(SpreadsheetClient* client, int column) {
    if (!HasHandle(client)) return 0;
    return FilterResult(client, ss_filter_clear(client->handle, column));
}

int SpreadsheetWrapper_ClearAllFilters(SpreadsheetClient* client) {
    if (!HasHandle(client)) return 0;
    return FilterResult(client, ss_filter_clear_all(client->handle));
}
