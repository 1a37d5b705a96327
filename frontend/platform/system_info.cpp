// Errors, clock, metrics and fonts per DPI, monitors, the text-scale setting,
// opening URLs, module and file queries, and the calls with no equivalent.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

#include "platform/platform_internal.h"
#include "platform/text_convert.h"

// Answers Win32-style system calls from the current backend, fixed numbers and the standard
// library. Screen, work area, message font, text scale and the tick count are asked of
// platform::backend() on each call and nothing is cached, so a change on the desktop shows at the
// next query. Fonts are the one resource with a lifetime: CreateFontIndirectW registers each in
// g_fonts, and deletion and lookup accept a handle only while it is in that set, under
// g_fontMutex.
struct PlatformFont {
    LOGFONTW font;
};

struct PlatformMonitor {
    int unused;
};

namespace {

thread_local DWORD t_lastError = 0;
std::mutex g_fontMutex;
// Owns the live fonts. Membership is tested by pointer value before a handle is dereferenced, so a
// stale or foreign handle is refused rather than read.
std::set<PlatformFont*> g_fonts;
// Only its address matters: it is the one HMONITOR value that GetMonitorInfoW accepts.
PlatformMonitor g_primaryMonitor{0};

// Scales a 96-DPI length, adding half the divisor so that it rounds to nearest: 17 at 144 DPI is
// (2448 + 48) / 96 = 26. The product is taken in 64 bits so that it cannot overflow int.
int scaled(int value96, UINT dpi) { return static_cast<int>((static_cast<int64_t>(value96) * dpi + 48) / 96); }

void setFace(LOGFONTW& f, const std::u16string& face) {
    // lfFaceName holds 32 units, so a longer name is cut to 31 to leave room for the terminator.
    size_t n = std::min<size_t>(face.size(), 31);
    std::copy_n(face.data(), n, f.lfFaceName);
    f.lfFaceName[n] = 0;
}

// The desktop's message font at a DPI: height in pixels, negative (character height).
LOGFONTW messageFont(UINT dpi) {
    LOGFONTW f{};
    platform::Backend& be = platform::backend();
    // A point is 1/72 inch, and 36 rounds to nearest: 9 points at 120 DPI give (1080 + 36) / 72 =
    // 15, stored as -15.
    f.lfHeight = -static_cast<LONG>((static_cast<int64_t>(be.messageFontPoints()) * dpi + 36) / 72);
    f.lfWeight = FW_NORMAL;
    f.lfCharSet = 1;
    f.lfQuality = 5;
    setFace(f, be.messageFontFace());
    return f;
}

std::filesystem::path widePath(LPCWSTR path) { return std::filesystem::path(platform::ToUtf8(std::u16string_view(path, platform::WideLength(path)))); }

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

// The cast keeps the low 32 bits. Unsigned subtraction still gives the elapsed time across one
// wrap: 5 - 4294967290 is 11.
DWORD GetTickCount() { return static_cast<DWORD>(platform::backend().nowMs()); }
ULONGLONG GetTickCount64() { return platform::backend().nowMs(); }

// Reads the steady clock, not the backend's, so its values cannot be compared with GetTickCount
// and do not follow a headless clock.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    count->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    // Must stay in step with the nanosecond unit of QueryPerformanceCounter.
    frequency->QuadPart = 1000000000;
    return TRUE;
}

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Screen sizes, thin borders and the double-click area ignore dpi; the other metrics scale from
// their 96-DPI size. An unknown index gives 0 without setting an error.
int GetSystemMetricsForDpi(int index, UINT dpi) {
    switch (index) {
    case SM_CXSCREEN: {
        RECT r = platform::backend().monitorRect();
        return static_cast<int>(r.right - r.left);
    }
    case SM_CYSCREEN: {
        RECT r = platform::backend().monitorRect();
        return static_cast<int>(r.bottom - r.top);
    }
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return scaled(17, dpi);
    case SM_CYCAPTION: return scaled(23, dpi);
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXICON:
    case SM_CYICON: return scaled(32, dpi);
    case SM_CXSMICON:
    case SM_CYSMICON: return scaled(16, dpi);
    // Also serves SM_CXFRAME and SM_CYFRAME, which have the same values.
    case SM_CXSIZEFRAME:
    case SM_CYSIZEFRAME: return scaled(4, dpi);
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
    case SM_CXPADDEDBORDER: return scaled(4, dpi);
    default: return 0;
    }
}

int GetSystemMetrics(int index) { return GetSystemMetricsForDpi(index, 96); }

// The action decides what data must point to; only the metrics case can check the size, through
// cbSize.
BOOL SystemParametersInfoForDpi(UINT action, UINT param, void* data, UINT, UINT dpi) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    switch (action) {
    case SPI_GETNONCLIENTMETRICS: {
        auto* m = static_cast<NONCLIENTMETRICSW*>(data);
        if (m->cbSize != sizeof(NONCLIENTMETRICSW) || (param != 0 && param != sizeof(NONCLIENTMETRICSW))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        LOGFONTW f = messageFont(dpi);
        *m = NONCLIENTMETRICSW{};
        // The assignment above zeroed the caller's cbSize; restoring it lets the same struct be
        // passed in again.
        m->cbSize = sizeof(NONCLIENTMETRICSW);
        m->iBorderWidth = 1;
        m->iScrollWidth = m->iScrollHeight = scaled(17, dpi);
        m->iCaptionWidth = m->iCaptionHeight = scaled(23, dpi);
        m->iSmCaptionWidth = m->iSmCaptionHeight = scaled(22, dpi);
        m->iMenuWidth = m->iMenuHeight = scaled(19, dpi);
        m->lfCaptionFont = m->lfSmCaptionFont = m->lfMenuFont = m->lfStatusFont = m->lfMessageFont = f;
        m->iPaddedBorderWidth = scaled(4, dpi);
        return TRUE;
    }
    case SPI_GETWHEELSCROLLLINES: *static_cast<UINT*>(data) = 3; return TRUE;
    case SPI_GETWORKAREA: *static_cast<RECT*>(data) = platform::backend().workArea(); return TRUE;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
}

BOOL SystemParametersInfoW(UINT action, UINT param, void* data, UINT winIni) {
    return SystemParametersInfoForDpi(action, param, data, winIni, 96);
}

// Copies the description, so the caller's struct may go away. The font lives until DeleteObject.
HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font) return nullptr;
    auto* f = new PlatformFont{*font};
    std::lock_guard<std::mutex> lock(g_fontMutex);
    g_fonts.insert(f);
    return f;
}

BOOL DeleteObject(HGDIOBJ object) {
    auto* f = static_cast<PlatformFont*>(object);
    std::lock_guard<std::mutex> lock(g_fontMutex);
    // Erasing by pointer makes null, an unknown handle or a second delete return FALSE without
    // touching memory. The delete below stays under the lock so that no lookup is still copying
    // from the font.
    if (!g_fonts.erase(f)) return FALSE;
    delete f;
    return TRUE;
}

BOOL Platform_GetFontDescription(HFONT font, LOGFONTW* out) {
    std::lock_guard<std::mutex> lock(g_fontMutex);
    if (!out || !g_fonts.count(font)) return FALSE;
    *out = font->font;
    return TRUE;
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
    // Null needs both a dead window and MONITOR_DEFAULTTONULL; any other flag yields the monitor
    // even for an invalid handle.
    if (!IsWindow(hwnd) && flags == MONITOR_DEFAULTTONULL) return nullptr;
    return &g_primaryMonitor;  // one monitor: the one the backend reports
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
    if (monitor != &g_primaryMonitor || !info || info->cbSize < sizeof(MONITORINFO)) return FALSE;
    info->rcMonitor = platform::backend().monitorRect();
    info->rcWork = platform::backend().workArea();
    info->dwFlags = MONITORINFOF_PRIMARY;
    return TRUE;
}

// Results come back as the return value, not through SetLastError. The checks run in order: key
// and names, presence of a scale, accepted type, then buffer size.
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR value, DWORD flags, DWORD* type, void* data, DWORD* size) {
    auto equal = [](LPCWSTR a, std::u16string_view b) {
        return a && std::u16string_view(a, platform::WideLength(a)) == b;
    };
    if (key != HKEY_CURRENT_USER || !equal(subKey, u"Software\\Microsoft\\Accessibility") ||
        !equal(value, u"TextScaleFactor"))
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    std::optional<DWORD> scale = platform::backend().textScalePercent();
    if (!scale) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    // RRF_RT_ANY contains this bit, so it passes as well.
    if (!(flags & RRF_RT_REG_DWORD)) return static_cast<LSTATUS>(ERROR_UNSUPPORTED_TYPE);
    if (type) *type = REG_DWORD;
    // Null data is a size query: it succeeds and reports 4 bytes.
    if (!data) {
        if (size) *size = sizeof(DWORD);
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    }
    // A short buffer is left unwritten, and the needed size is reported so that the caller can
    // retry.
    if (!size || *size < sizeof(DWORD)) {
        if (size) *size = sizeof(DWORD);
        return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    *static_cast<DWORD*>(data) = *scale;
    *size = sizeof(DWORD);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

HINSTANCE ShellExecuteW(HWND, LPCWSTR operation, LPCWSTR file, LPCWSTR, LPCWSTR, int) {
    std::string op = operation ? platform::ToUtf8(std::u16string_view(operation, platform::WideLength(operation))) : "open";
    std::string target = file ? platform::ToUtf8(std::u16string_view(file, platform::WideLength(file))) : "";
    auto fail = reinterpret_cast<HINSTANCE>(static_cast<UINT_PTR>(SE_ERR_NOASSOC));
    // Only web addresses are opened; anything else (settings pages, paths,
    // commands) has no handler here.
    bool web = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0;
    if (op != "open" || !web || target.find_first_of(" \t\r\n\"'") != std::string::npos) return fail;
    if (!platform::backend().openUrl(target)) return fail;
    // Any value above 32 means success to callers; the failure value, 31, falls below that.
    return reinterpret_cast<HINSTANCE>(static_cast<UINT_PTR>(42));
}

DWORD GetModuleFileNameW(HMODULE, LPWSTR buffer, DWORD capacity) {
    if (!buffer || capacity == 0) return 0;
    std::error_code ec;
    std::u16string path = platform::ToUtf16(std::filesystem::read_symlink("/proc/self/exe", ec).string());
    // Tested before the buffer is written, so a failed read leaves it untouched.
    if (ec) return 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(path.size(), capacity - 1));
    std::copy_n(path.data(), n, buffer);
    buffer[n] = 0;
    // Equality counts as truncation because the terminator needs a place: a path of 10 units with
    // capacity 10 stores 9 and returns 10.
    if (path.size() >= capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return capacity;
    }
    return n;
}

HMODULE GetModuleHandleW(LPCWSTR) {
    // The static's address gives a stable, non-null handle, the same for every name; it is not a
    // load address.
    static int self;
    return reinterpret_cast<HMODULE>(&self);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    if (!path) return FALSE;
    std::error_code ec;
    // Changes the directory of the whole process, so relative paths in all threads are affected.
    // Every failure is reported as ERROR_FILE_NOT_FOUND.
    std::filesystem::current_path(widePath(path), ec);
    if (ec) SetLastError(ERROR_FILE_NOT_FOUND);
    return ec ? FALSE : TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    if (!path) return INVALID_FILE_ATTRIBUTES;
    std::error_code ec;
    // status follows symbolic links: a link to a directory reports as a directory, and a dangling
    // one as not found.
    auto st = std::filesystem::status(widePath(path), ec);
    if (ec || !std::filesystem::exists(st)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return std::filesystem::is_directory(st) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT) { return TRUE; }
HRESULT DwmExtendFrameIntoClientArea(HWND, const MARGINS*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}
