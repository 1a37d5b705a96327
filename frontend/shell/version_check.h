#pragma once
// The once-per-run update check: a detached background thread fetches the
// publisher's small JSON document, compares its "version" with this program's
// and leaves the outcome in process-wide state; a newer version is announced
// to the main window with WM_VERSION_CHECK_DONE. Also the shell command that
// opens the system's default-apps settings.

#include <atomic>

#include "platform/windows.h"

// This program's version, as the window title shows it.
#define TAMBORIX_VERSION_TEXT u"0.94"
// The publisher's update server (HTTPS, port 443), also shown on the About page.
#define TAMBORIX_PUBLISHER_HOST u"updates.tamborix.invalid"

enum VersionCheckStateValue {
    VERSION_CHECK_NOT_STARTED = 0,
    VERSION_CHECK_CHECKING = 1,
    VERSION_CHECK_UP_TO_DATE = 2,
    VERSION_CHECK_UPDATE_AVAILABLE = 3,
    VERSION_CHECK_FAILED = 4,
};

extern std::atomic<LONG> versionCheckStarted;
extern std::atomic<HWND> versionCheckWindow;
// Written after remoteVersion with release order; read it with acquire order
// before reading remoteVersion.
extern std::atomic<int> versionCheckState;
extern WCHAR remoteVersion[32];

// Starts the check thread once per process.
void VersionCheck_Start(HWND window);
DWORD VersionCheck_ThreadProc(LPVOID window);
// True when a non-empty body with status 200 and fewer than capacity - 1 bytes
// was read into the buffer, NUL-terminated.
bool VersionCheck_HttpGet(char* buffer, DWORD capacity);
// True when the key's string value was found and converted (see the source).
bool VersionCheck_ParseVersion(const char* json, const char* key, WCHAR* out, int capacity);
void OpenDefaultAppsSettings();

// The server the check asks. By default the publisher's host over HTTPS on
// port 443; unless a server was set, the environment variable
// TAMBORIX_UPDATE_SERVER overrides it: "off" turns the check off (it fails without a request),
// "https://HOST:PORT" or "http://HOST:PORT" (plain HTTP only on loopback hosts)
// names another server.
struct VersionCheckServer {
    bool enabled;
    bool secure;
    WCHAR host[256];
    INTERNET_PORT port;
    DWORD timeoutMs;  // each step of the request; 0 for the default of three seconds
};
void VersionCheck_SetServer(const VersionCheckServer* server);  // null: back to the default and the environment
VersionCheckServer VersionCheck_GetServer();
