#pragma once
// The main window's drawn frame: hit testing that makes the title band act as
// a caption and the window's edges as a sizing border, the caption buttons'
// hover and press states, and the subclass that lets the edges of child panels
// size the window. UI thread only.

#include "shell/title_bar.h"

// Keeps the frame's view of the window after a WM_SIZE: maximised and
// minimised flags, client size; marks the band dirty and invalidates it.
void TitleBar_OnSize(TitleBar* bar, WPARAM sizeKind, int width, int height);

// The hit code of a screen point for the window of the band.
LRESULT TitleBar_HitTest(const TitleBar* bar, POINT screen);

// Handles one of the frame messages (WM_NCCALCSIZE, WM_NCPAINT,
// WM_ERASEBKGND, WM_NCACTIVATE, WM_GETMINMAXINFO, WM_NCHITTEST, WM_SETCURSOR,
// WM_NCMOUSEMOVE, WM_NCMOUSELEAVE, WM_NCLBUTTONDOWN, WM_NCLBUTTONUP,
// WM_NCLBUTTONDBLCLK) and stores its answer; false for other messages, which
// the window procedure handles itself.
bool MainWindow_HandleFrameMessage(TitleBar* bar, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

// Installed with SetWindowSubclass on the panels along the window's edges;
// the reference data is the main window's TitleBar record.
LRESULT BorderHitTestSubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR subclassId,
                                  DWORD_PTR refData);
