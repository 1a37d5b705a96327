#pragma once
// Process, clock, system settings and the small services of the system the
// front end calls: tick counts, metrics and fonts per DPI, monitors, icons,
// the text-scale setting, opening URLs, module and file queries, and the
// calls that need no equivalent here (COM set-up, DPI awareness, DWM frame).

#include "platform/base_types.h"
#include "platform/window_api.h"

// Errors of the calling thread.
DWORD GetLastError();
void SetLastError(DWORD code);
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;

// Clock: milliseconds of the platform's clock (the headless clock in tests),
// wrapping at 2^32 for GetTickCount.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void Sleep(DWORD ms);

// Metrics and fonts.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXVSCROLL = 2;
constexpr int SM_CYHSCROLL = 3;
constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXBORDER = 5;
constexpr int SM_CYBORDER = 6;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_CXFRAME = 32;
constexpr int SM_CYFRAME = 33;
constexpr int SM_CXSIZEFRAME = 32;
constexpr int SM_CYSIZEFRAME = 33;
constexpr int SM_CXDOUBLECLK = 36;
constexpr int SM_CYDOUBLECLK = 37;
constexpr int SM_CXSMICON = 49;
constexpr int SM_CYSMICON = 50;
constexpr int SM_CXPADDEDBORDER = 92;
int GetSystemMetrics(int index);
int GetSystemMetricsForDpi(int index, UINT dpi);

struct LOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[32];
};
struct NONCLIENTMETRICSW {
    UINT cbSize;
    int iBorderWidth;
    int iScrollWidth;
    int iScrollHeight;
    int iCaptionWidth;
    int iCaptionHeight;
    LOGFONTW lfCaptionFont;
    int iSmCaptionWidth;
    int iSmCaptionHeight;
    LOGFONTW lfSmCaptionFont;
    int iMenuWidth;
    int iMenuHeight;
    LOGFONTW lfMenuFont;
    LOGFONTW lfStatusFont;
    LOGFONTW lfMessageFont;
    int iPaddedBorderWidth;
};
constexpr UINT SPI_GETNONCLIENTMETRICS = 0x0029;
constexpr UINT SPI_GETWHEELSCROLLLINES = 0x0068;
constexpr UINT SPI_GETWORKAREA = 0x0030;
// NONCLIENTMETRICSW (cbSize set by the caller), the wheel lines (UINT), the
// primary work area (RECT).
BOOL SystemParametersInfoW(UINT action, UINT param, void* data, UINT winIni);
BOOL SystemParametersInfoForDpi(UINT action, UINT param, void* data, UINT winIni, UINT dpi);

constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_BOLD = 700;
HFONT CreateFontIndirectW(const LOGFONTW* font);
BOOL DeleteObject(HGDIOBJ object);  // fonts made by CreateFontIndirectW
BOOL Platform_GetFontDescription(HFONT font, LOGFONTW* out);

// Monitors (the one the window is on; the primary one otherwise).
constexpr DWORD MONITOR_DEFAULTTONULL = 0;
constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};
constexpr DWORD MONITORINFOF_PRIMARY = 1;
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);

// Icons: the application's icons "IDI_APPLICATION" and
// "IDI_APPLICATION_INVERTED" (also as the integer resource IDI_APPLICATION),
// made at the asked size and drawn scaled.
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_SHARED = 0x8000;
constexpr UINT DI_NORMAL = 0x0003;
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flickerFree, UINT flags);
BOOL DestroyIcon(HICON icon);
cairo_surface_t* Platform_GetIconSurface(HICON icon);  // premultiplied ARGB32, owned by the icon

// The text scale of the desktop, as the accessibility setting.
struct PlatformKey;
typedef PlatformKey* HKEY;
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
typedef LONG LSTATUS;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
// Only HKEY_CURRENT_USER\Software\Microsoft\Accessibility "TextScaleFactor"
// exists, and only when the desktop exposes a text scale (percent, 100-225).
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR value, DWORD flags, DWORD* type, void* data, DWORD* size);

// Opening documents: http(s) URLs open in the desktop's default handler,
// started directly (never through a shell). Returns a value > 32 on success.
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int showCommand);
constexpr int SE_ERR_NOASSOC = 31;

// Module and files.
constexpr DWORD MAX_PATH = 260;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD capacity);  // the executable's path
HMODULE GetModuleHandleW(LPCWSTR name);
BOOL SetCurrentDirectoryW(LPCWSTR path);
DWORD GetFileAttributesW(LPCWSTR path);

// Needs no equivalent: these succeed and do nothing.
typedef void* DPI_AWARENESS_CONTEXT;
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 (reinterpret_cast<DPI_AWARENESS_CONTEXT>(-4))
BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT context);
struct MARGINS {
    int cxLeftWidth;
    int cxRightWidth;
    int cyTopHeight;
    int cyBottomHeight;
};
HRESULT DwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS* margins);
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();
