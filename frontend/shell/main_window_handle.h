#pragma once
// The main window's handle, the target of every message the grid, the table
// control, the panels and the worker threads post to the main window. It is
// null until the main window sets it at creation.

#include "platform/base_types.h"

extern HWND g_mainWindowHwnd;

// Posts a message to the main window; dropped (FALSE) while there is none,
// so that nothing lands in a thread's own queue by mistake. Any thread.
BOOL PostToMainWindow(UINT message, WPARAM wParam, LPARAM lParam);

// Asks the main window to repaint (nothing while there is none). UI thread.
void InvalidateMainWindow();

// The main window's DPI; 96 while there is none. UI thread.
UINT MainWindowDpi();
