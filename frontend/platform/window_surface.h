#pragma once
// What the drawing half of the platform layer needs of the window half: each
// window's backing surface in device pixels, its DPI, and device contexts.
// Implemented by the window layer; used by the render targets.

#include <cairo.h>

#include "platform/base_types.h"

// A device context: a cairo surface to draw on and the offset of the client
// area inside it. BeginPaint and GetDC hand these out.
struct PlatformDC {
    HWND hwnd = nullptr;
    cairo_surface_t* surface = nullptr;  // one reference, dropped by ReleaseDC/EndPaint
    LONG offsetX = 0;
    LONG offsetY = 0;
};

// The backing surface of a window's client area, sized to the client rectangle
// in device pixels; nullptr for a destroyed or unknown window. The window layer
// owns it and replaces it when the window is resized.
cairo_surface_t* Platform_GetWindowSurface(HWND hwnd);

// Called when drawing into the window's surface ended: the area (device pixels)
// is ready to be presented on screen.
void Platform_MarkWindowPresented(HWND hwnd, const RECT& area);

// A clear of the window's surface: one to an opaque colour over the whole of
// it leaves nothing of its parents to show through, and they are not drawn
// under it when the window is composed; one to a colour with any
// transparency lets them show through again.
void Platform_NoteWindowCleared(HWND hwnd, bool wholeSurface, bool opaqueColour);

// The DPI of the window (96 at 100 % scale).
UINT GetDpiForWindow(HWND hwnd);
