#pragma once
// The drawn title band of the main window: icon, window title, the open file's
// name or a notice of a newer version, the decorative mark and the three
// caption buttons. The main window keeps one TitleBar record and hands it to
// the band's painting and to its frame messages (frame.h). UI thread only.

#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"

// The newer version's text into out (NUL-terminated, at most capacity units)
// when the update check found one; false otherwise.
typedef bool (*TitleBarNewerVersionQuery)(WCHAR* out, int capacity);

struct TitleBar {
    HWND hwnd;                       // the window whose client area holds the band
    float scale;                     // dpi / 96
    float titleBarHeight;            // DIPs (28.8)
    int maximized;
    int minimized;
    int minimizeHovered;
    int minimizePressed;
    int maximizeHovered;
    int maximizePressed;
    int closeHovered;
    int closePressed;
    int titleDirty;
    int clientWidth;                 // pixels, from the last WM_SIZE
    int clientHeight;
    ID2D1Factory* d2dFactory;        // not owned; makes the DC target again after a device loss
    ID2D1DCRenderTarget* dcRenderTarget;  // owned
    IDWriteFactory* dwriteFactory;   // not owned
    HICON titleBarIcon;              // drawn at the left; the small icon stands in when missing
    HICON smallIcon;
    TitleBarNewerVersionQuery newerVersion;  // null: no notice
};

constexpr float kTitleBarHeightDips = 28.8f;
constexpr float kCaptionButtonWidthDips = 30.6f;

// Sets the record up for the window: scale from dpi, height 28.8, dirty.
void TitleBar_Init(TitleBar* bar, HWND hwnd, UINT dpi, ID2D1Factory* d2dFactory, IDWriteFactory* dwriteFactory);
// Releases the DC render target.
void TitleBar_Release(TitleBar* bar);
// (Re)creates the DC render target for the current scale; false on failure.
bool TitleBar_CreateRenderTarget(TitleBar* bar);
// The band's height in pixels: (int)(28.8 × scale).
int TitleBar_HeightPixels(const TitleBar* bar);

// The window text split into the file name (before the last " - ") and the
// title (after it); without " - " all of it is the title. The last separator
// is the one the window title adds, so a file name holding " - " stays whole.
void TitleBar_SplitWindowText(const WCHAR* text, WCHAR* fileName, int fileNameCapacity, WCHAR* title,
                              int titleCapacity);

// Marks the band dirty and invalidates it (without erasing).
void TitleBar_Invalidate(TitleBar* bar);
// Whether a WM_PAINT with this update rectangle must repaint the band.
bool TitleBar_NeedsPaint(const TitleBar* bar, const RECT& update);

// Paints the band into the window's device context.
void MainWindow_DrawTitleBar(TitleBar* bar);
