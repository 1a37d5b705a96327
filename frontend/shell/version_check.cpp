/*
 * Fetches a small JSON document over WinHTTP on a background thread, compares the version in it
 * with the built-in one and publishes the outcome through shared globals. The server comes from
 * the caller or, failing that, from the environment; the thread takes one copy as its request
 * begins, so later changes don't reach it. Fetch, parse and comparison run in turn, each needing
 * the one before. A newer version goes out in a fixed order, text, then state, then window
 * message, so whoever handles the message finds the rest in place. Opening the system's
 * default-apps page is a separate helper.
 */
#include "shell/version_check.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "shell/logger.h"

std::atomic<LONG> versionCheckStarted{0};
std::atomic<HWND> versionCheckWindow{nullptr};
std::atomic<int> versionCheckState{VERSION_CHECK_NOT_STARTED};
// Filled before VERSION_CHECK_UPDATE_AVAILABLE is stored, so read it after loading that state with
// acquire order. It stays empty when the check fails or finds nothing newer.
WCHAR remoteVersion[32] = {0};

namespace {

const WCHAR kUserAgent[] = u"Tamborix UpdateChecker/1.0";
const WCHAR kVersionPath[] = u"/releases/tamborix/version.json";
// Applies when the configured server leaves timeoutMs at 0.
constexpr DWORD kTimeoutMs = 3000;
constexpr DWORD kBodyCapacity = 4096;

// The configured server; trivially destructible, so a check thread still
// running at exit never meets a destroyed object.
std::mutex* g_serverMutex = new std::mutex;
// While false, g_server is ignored and the default is worked out afresh on each query.
bool g_serverSet = false;
VersionCheckServer g_server{};

// A host too long for the fixed field is cut to fit, leaving room for the terminator.
void copyHost(VersionCheckServer& s, const std::u16string& host) {
    const size_t n = std::min(host.size(), sizeof(s.host) / sizeof(s.host[0]) - 1);
    std::memcpy(s.host, host.data(), n * sizeof(WCHAR));
    s.host[n] = 0;
}

// Starts from the built-in HTTPS host and lets TAMBORIX_UPDATE_SERVER replace it: "off" disables
// the check, an http or https prefix picks the scheme. The timeout stays 0, which selects
// kTimeoutMs later.
VersionCheckServer defaultServer() {
    VersionCheckServer s{};
    s.enabled = true;
    s.secure = true;
    copyHost(s, TAMBORIX_PUBLISHER_HOST);
    s.port = INTERNET_DEFAULT_HTTPS_PORT;
    const char* env = std::getenv("TAMBORIX_UPDATE_SERVER");
    if (!env || !*env) return s;
    std::string text = env;
    if (text == "off") {
        s.enabled = false;
        return s;
    }
    std::string rest;
    if (text.rfind("https://", 0) == 0) {
        rest = text.substr(8);
    } else if (text.rfind("http://", 0) == 0) {
        s.secure = false;
        rest = text.substr(7);
    } else {
        // Not understood: asking nobody is safer than asking a server by guess.
        Log_Write(LOG_LEVEL_WARN, "[VersionCheck] TAMBORIX_UPDATE_SERVER not understood; check turned off\n");
        s.enabled = false;
        return s;
    }
    // The scheme is already stripped, so its colon can't be mistaken for the port separator. After
    // an http prefix, "name:8080" gives host "name" and port 8080; plain "name" gets the scheme's
    // usual port.
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        s.port = static_cast<INTERNET_PORT>(std::atoi(rest.c_str() + colon + 1));
        rest.resize(colon);
    } else {
        s.port = s.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    }
    copyHost(s, platform::ToUtf16(rest));
    return s;
}

// "major.minor.patch" with each missing or unreadable part counting 0 and
// numbers beyond the int range held at its ends (a scanf conversion would be
// undefined there).
void readVersion(const char* text, long parts[3]) {
    parts[0] = parts[1] = parts[2] = 0;
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            // Stopping early leaves this part and the ones after it at 0: "2.x.5" reads as 2.0.0,
            // not 2.0.5.
            if (*p != '.') return;
            ++p;
        }
        // scanf's %d skips leading white space and takes a sign.
        char* end = nullptr;
        long value = std::strtol(p, &end, 10);
        if (end == p) return;
        parts[i] = std::clamp<long>(value, INT_MIN, INT_MAX);
        p = end;
    }
}

// The terminating null is not among these, so the skipping loops in VersionCheck_ParseVersion stop
// at the end of the text.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Call it directly after the failing call, since another API call in between could replace the
// thread's last error.
void logFailure(const char* call) {
    std::printf("[VersionCheck] %s failed: %lu\n", call, static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
}

}  // namespace

// Null drops the caller's choice and brings back the default. The struct is copied under the lock,
// so the caller's object needn't outlive the call.
void VersionCheck_SetServer(const VersionCheckServer* server) {
    std::lock_guard<std::mutex> lock(*g_serverMutex);
    g_serverSet = server != nullptr;
    if (server) g_server = *server;
}

// Returns a copy, so the lock isn't held during the network calls that use it.
VersionCheckServer VersionCheck_GetServer() {
    std::lock_guard<std::mutex> lock(*g_serverMutex);
    return g_serverSet ? g_server : defaultServer();
}

void VersionCheck_Start(HWND window) {
    LONG expected = 0;
    // The exchange lets one of several simultaneous callers through. The flag is put back here
    // only if no thread could be created, so calling again after a finished check, even a failed
    // one, just logs and returns.
    if (!versionCheckStarted.compare_exchange_strong(expected, 1)) {
        Log_Write(LOG_LEVEL_INFO, "[VersionCheck] Already started, skipping\n");
        return;
    }
    versionCheckWindow.store(window);
    remoteVersion[0] = 0;
    // Must precede CreateThread: a quick thread could otherwise store its result first and have it
    // overwritten by CHECKING.
    versionCheckState.store(VERSION_CHECK_CHECKING, std::memory_order_release);
    HANDLE thread = CreateThread(nullptr, 0, VersionCheck_ThreadProc, window, 0, nullptr);
    if (thread) {
        CloseHandle(thread);  // the thread runs detached
    } else {
        // The state is stored before the flag is released, so a new start can't have its CHECKING
        // replaced by this FAILED.
        versionCheckState.store(VERSION_CHECK_FAILED, std::memory_order_release);
        versionCheckStarted.exchange(0);
    }
}

DWORD VersionCheck_ThreadProc(LPVOID param) {
    HWND window = static_cast<HWND>(param);
    versionCheckState.store(VERSION_CHECK_CHECKING, std::memory_order_release);
    char body[kBodyCapacity];
    WCHAR text[32];
    // Either failure is reported through the state alone; no window message is posted on this
    // path.
    if (!VersionCheck_HttpGet(body, sizeof(body)) || !VersionCheck_ParseVersion(body, "version", text, 32)) {
        versionCheckState.store(VERSION_CHECK_FAILED, std::memory_order_release);
        return 0;
    }
    long local[3], remote[3];
    readVersion(platform::ToUtf8(TAMBORIX_VERSION_TEXT).c_str(), local);
    const std::string remoteUtf8 = platform::ToUtf8(text);
    readVersion(remoteUtf8.c_str(), remote);
    bool newer = false;
    // The first differing part decides, compared as numbers: 1.10.0 is newer than 1.9.7 because 10
    // > 9, and the last part is never looked at. Equal versions leave newer false.
    for (int i = 0; i < 3; ++i) {
        if (remote[i] != local[i]) {
            newer = remote[i] > local[i];
            break;
        }
    }
    if (newer) {
        // Both arrays hold 32 units, so the whole copy includes the terminator. The release store
        // after it makes the text visible to a reader that acquires the new state.
        std::memcpy(remoteVersion, text, sizeof(remoteVersion));
        versionCheckState.store(VERSION_CHECK_UPDATE_AVAILABLE, std::memory_order_release);
    } else {
        versionCheckState.store(VERSION_CHECK_UP_TO_DATE, std::memory_order_release);
    }
    // The window may have been destroyed while the request was running.
    if (IsWindow(window)) PostMessageW(window, WM_VERSION_CHECK_DONE, 0, 0);
    return 0;
}

// Blocks until the response is read or a step fails, which is why it runs on the check thread. On
// success the buffer holds a non-empty, null-terminated body; on failure it is an empty string,
// provided there is a buffer to write to.
bool VersionCheck_HttpGet(char* buffer, DWORD capacity) {
    if (!buffer || capacity == 0) return false;
    buffer[0] = 0;
    const VersionCheckServer server = VersionCheck_GetServer();
    if (!server.enabled) {
        std::printf("[VersionCheck] Update server turned off\n");
        std::fflush(stdout);
        return false;
    }
    HINTERNET session = nullptr, connection = nullptr, request = nullptr;
    DWORD total = 0;
    bool ok = false;
    // Runs once; each break jumps to the shared cleanup, where the handles still null are skipped.
    do {
        session = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session) {
            logFailure("WinHttpOpen");
            break;
        }
        const DWORD timeout = server.timeoutMs ? server.timeoutMs : kTimeoutMs;
        // The limit applies separately to resolving, connecting, sending and receiving, so the
        // whole request can last longer than one timeout.
        if (!WinHttpSetTimeouts(session, timeout, timeout, timeout, timeout)) {
            logFailure("WinHttpSetTimeouts");
            break;
        }
        connection = WinHttpConnect(session, server.host, server.port, 0);
        if (!connection) {
            logFailure("WinHttpConnect");
            break;
        }
        request = WinHttpOpenRequest(connection, u"GET", kVersionPath, nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, server.secure ? WINHTTP_FLAG_SECURE : 0);
        if (!request) {
            logFailure("WinHttpOpenRequest");
            break;
        }
        if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
            logFailure("WinHttpSendRequest");
            break;
        }
        if (!WinHttpReceiveResponse(request, nullptr)) {
            logFailure("WinHttpReceiveResponse");
            break;
        }
        DWORD status = 0, size = sizeof(status);
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            logFailure("WinHttpQueryHeaders");
            break;
        }
        if (status != 200) {
            std::printf("[VersionCheck] HTTP status %lu\n", static_cast<unsigned long>(status));
            break;
        }
        bool tooLarge = false;
        // The body arrives in pieces, appended at total; zero bytes available marks its end.
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request, &available) || available == 0) break;
            // Keeps room for the terminator plus one spare byte: with a capacity of 4096, 4094
            // bytes are accepted and 4095 are refused.
            if (total + available >= capacity - 1) {
                std::printf("[VersionCheck] Response too large\n");
                tooLarge = true;
                break;
            }
            DWORD read = 0;
            if (!WinHttpReadData(request, buffer + total, available, &read) || read == 0) break;
            total += read;
        }
        buffer[total] = 0;
        ok = !tooLarge && total > 0;
    } while (false);
    if (!ok) buffer[0] = 0;
    // Closed in reverse order of opening, request before connection before session.
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
    std::fflush(stdout);
    return ok;
}

// A plain text search rather than a JSON parser: it takes the first quoted key at any depth,
// requires a colon and a string after it, and doesn't decode escapes.
bool VersionCheck_ParseVersion(const char* json, const char* key, WCHAR* out, int capacity) {
    if (!json || !key || !out || capacity <= 0) return false;
    out[0] = 0;
    char quoted[128];
    // Including the quotes keeps "version" from matching inside a longer key such as
    // "min_version".
    const int n = std::snprintf(quoted, sizeof(quoted), "\"%s\"", key);
    if (n < 0 || n >= static_cast<int>(sizeof(quoted))) return false;
    const char* p = std::strstr(json, quoted);
    if (!p) return false;
    p += n;
    while (isJsonSpace(*p)) ++p;
    if (*p != ':') return false;
    ++p;
    while (isJsonSpace(*p)) ++p;
    if (*p != '"') return false;
    const char* start = ++p;
    const char* end = std::strchr(start, '"');
    // Refuses an empty value and one whose byte count leaves no room for the terminator: with
    // capacity 32, 31 bytes pass. UTF-16 never needs more units than UTF-8 has bytes, so the
    // converted text fits too.
    if (!end || end == start || end - start >= capacity) return false;
    const int length = static_cast<int>(end - start);
    // Malformed UTF-8 makes the conversion fail instead of yielding replacement characters. Given
    // an explicit length it writes no terminator, hence the one added below.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, start, length, out, capacity - 1);
    if (units <= 0) {
        out[0] = 0;
        return false;
    }
    out[units] = 0;
    return true;
}

// Hands the settings URI to the shell and ignores the result, so a failure to open the page goes
// unreported.
void OpenDefaultAppsSettings() {
    ShellExecuteW(nullptr, u"open", u"ms-settings:defaultapps", nullptr, nullptr, SW_SHOWNORMAL);
}
