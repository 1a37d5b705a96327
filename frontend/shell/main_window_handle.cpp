/*
 * Keeps the main window's handle in one global and reaches the window through it.
 */
#include "shell/main_window_handle.h"

#include "platform/window_api.h"

HWND g_mainWindowHwnd = nullptr;

BOOL PostToMainWindow(UINT message, WPARAM wParam, LPARAM lParam) {
    // One read, so the handle tested is the handle posted to.
    HWND target = g_mainWindowHwnd;
    if (!target) return FALSE;
    return PostMessageW(target, message, wParam, lParam);
}

UINT MainWindowDpi() {
    UINT dpi = g_mainWindowHwnd ? GetDpiForWindow(g_mainWindowHwnd) : 96;
    return dpi ? dpi : 96;
}

void InvalidateMainWindow() {
    if (g_mainWindowHwnd) InvalidateRect(g_mainWindowHwnd, nullptr, FALSE);
}
