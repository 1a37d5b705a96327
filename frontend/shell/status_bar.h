#pragma once
// The strip at the bottom of the main window: zoom, row and column counts and
// the loading state of the bound grid, up to three background operations as a
// label and ten blocks each, and a size grip while the main window is not
// maximised. It keeps no operation state: it reads the grid's slots at every
// paint. Every 100 ms while a grid is bound, and whenever a slot changes, it
// repaints when what it would draw differs from what it drew last: a paint
// costs the window's thread far more than the comparison. UI thread only.

#include <cstddef>
#include <cstdint>

#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"
#include "shell/status_bar_slots.h"

// What one paint of the bar showed, as far as it depends on the grid and the
// main window; sizes and DPI repaint on their own.
struct StatusBarShown {
    WCHAR text[512];
    int32_t slotCount;
    WCHAR labels[kAsyncOperationSlotCount][kAsyncOperationSlotTextUnits];
    int32_t blocks[kAsyncOperationSlotCount];
    int32_t grip;
    // Field by field: no padding bytes take part.
    bool operator==(const StatusBarShown&) const = default;
};

struct StatusBar {
    HWND hwnd;
    HWND parent;
    ID2D1HwndRenderTarget* renderTarget;  // owned; made on demand
    ID2D1SolidColorBrush* textBrush;      // owned
    ID2D1SolidColorBrush* borderBrush;    // owned
    IDWriteTextFormat* textFormat;        // owned
    ID2D1Factory* d2dFactory;             // not owned
    IDWriteFactory* dwriteFactory;        // not owned
    UINT dpi;
    float dpiScale;
    int32_t width;
    int32_t height;
    int32_t x;
    int32_t y;
    ExcelGrid* grid;  // not owned; null shows "Ready"
    UINT_PTR timerId;
    StatusBarShown shown;  // what the last paint drew
    int32_t shownValid;    // shown holds a paint's state
};

// The height of a bar that has none.
constexpr int32_t kStatusBarDefaultHeight = 28;

bool StatusBar_RegisterClass(HINSTANCE instance);
// The new bar, or null after an "Error" box.
StatusBar* StatusBar_Create(HWND parent, int x, int y, int width, int height, ID2D1Factory* d2dFactory,
                            IDWriteFactory* dwriteFactory);
void StatusBar_Destroy(StatusBar* bar);
int32_t StatusBar_GetHeight(const StatusBar* bar);
void StatusBar_Resize(StatusBar* bar, int width, int height);
void StatusBar_SetGrid(StatusBar* bar, ExcelGrid* grid);
// Repaints at once when what the bar shows has changed since its last paint.
void StatusBar_Invalidate(StatusBar* bar);

// The status text the bar shows at the left, into buffer (cut to fit, always
// terminated); returns its length in units.
size_t StatusBar_FormatStatusText(const StatusBar* bar, WCHAR* buffer, size_t capacity);

