#pragma once
// Test control of the headless backend: injected input, the clock, scripted
// answers for modal boxes, dialogs and menus, and what was shown.
// All calls are for the UI thread and need TAMBORIX_PLATFORM=headless.

#include <cairo.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base_types.h"

// Destroys every window and clears queue, timers, focus, capture, key state,
// hooks, clipboard, scripts and records; the clock keeps running.
void Headless_Reset();

// Clock: GetTickCount and the timers follow it; it moves only when advanced
// (or when GetMessageW would otherwise wait for a timer).
void Headless_AdvanceClock(DWORD ms);

// Mouse input at screen points (or a window's client point), as the pointer
// would produce it: hit test, capture, double clicks, leave tracking, hooks.
POINT Headless_ClientToScreen(HWND hwnd, int x, int y);
void Headless_MouseMove(POINT screen);
void Headless_MouseDown(int button, POINT screen);  // 0 left, 1 right, 2 middle
void Headless_MouseUp(int button, POINT screen);
void Headless_Click(int button, POINT screen);      // down + up
void Headless_Wheel(int delta, POINT screen);       // 120 per notch, positive away from the user
void Headless_MouseLeaveAll();                     // the pointer left every window of the process

// Keys: virtual-key down/up; text is what the key types (translated into
// WM_CHAR by TranslateMessage). Without text a US layout is assumed for
// letters, digits, space, Enter, Tab, Backspace and Escape.
void Headless_KeyDown(UINT vk, std::u16string text = {});
void Headless_KeyUp(UINT vk);
void Headless_TypeKey(UINT vk, std::u16string text = {});  // down + up

// Dispatches every pending message (posted, timers due, paints); returns the
// number dispatched. Stops at WM_QUIT, leaving it pending.
int Headless_PumpMessages();

// Display settings.
void Headless_SetDpi(HWND topLevel, UINT dpi);  // sends WM_DPICHANGED with the suggested rect
void Headless_SetTextScale(std::optional<DWORD> percent);
// The DPI of top-level windows created from now on (96 after Headless_Reset),
// as for a program started on a monitor of that DPI.
void Headless_SetNewWindowDpi(UINT dpi);
void Headless_SetCaretBlinkTime(UINT ms);  // what GetCaretBlinkTime returns (0 and INFINITE included)

// Scripted answers (first in, first out) and records.
struct Headless_MessageBoxRecord {
    HWND owner;
    std::u16string text;
    std::u16string caption;
    UINT type;
    int answer;
};
struct Headless_FileDialogRecord {
    bool save;
    HWND owner;
    std::u16string filter;  // the NUL-separated pairs with '|' in place of each NUL
    std::u16string initialFile;
    DWORD flags;
};
struct Headless_MenuItem {
    UINT_PTR id;
    std::u16string text;
    UINT flags;
};
struct Headless_MenuRecord {
    HWND owner;
    POINT at;
    UINT flags;
    std::vector<Headless_MenuItem> items;
    UINT_PTR chosen;
};
// Without a scripted answer a box answers its first button (IDOK, IDYES,
// IDABORT, IDRETRY), a dialog cancels and a menu chooses nothing.
void Headless_ScriptMessageBox(int answer);
void Headless_ScriptFileDialog(std::optional<std::u16string> path);  // nullopt cancels
void Headless_ScriptMenuChoice(UINT_PTR id);
const std::vector<Headless_MessageBoxRecord>& Headless_MessageBoxes();
const std::vector<Headless_FileDialogRecord>& Headless_FileDialogs();
const std::vector<Headless_MenuRecord>& Headless_Menus();
const std::vector<std::u16string>& Headless_OpenedUrls();
int Headless_BeepCount();
// How often the clipboard's text was fetched (GetClipboardData) since the reset.
int Headless_ClipboardReads();

// Move/resize drags the front end started through its hit codes
// (HTCAPTION, HTLEFT, ...), newest last.
const std::vector<LRESULT>& Headless_SizeMoveDrags();

// The areas (in their top-level window's client pixels) that drawing handed
// over to be shown on screen, oldest first; the caller may clear the list.
std::vector<RECT>& Headless_PresentedAreas();

// The composed picture of a top-level window (caller destroys).
cairo_surface_t* Headless_Capture(HWND hwnd);
