#pragma once
// A grid painted in a real window, as the table control paints it: the
// window's paint handler draws it through a window render target. Shared by
// the screen tests that look at the grid and its panels; one grid at a time.

#include <array>

#include "grid/grid.h"
#include "grid/grid_paint.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"

namespace grid_window {

struct State {
    ExcelGrid* grid = nullptr;
    ID2D1Factory* d2d = nullptr;
    IDWriteFactory* dwrite = nullptr;
    ID2D1HwndRenderTarget* target = nullptr;
    int paints = 0;
};

inline State& state() {
    static State s;
    return s;
}

// The window procedure: paints the grid, leaves everything else to the default.
inline LRESULT PaintProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = state();
    if (message != WM_PAINT || !s.grid) return DefWindowProcW(hwnd, message, wParam, lParam);
    PAINTSTRUCT ps;
    BeginPaint(hwnd, &ps);
    RECT rc{};
    GetClientRect(hwnd, &rc);
    if (!s.target) {
        s.d2d->CreateHwndRenderTarget(D2D1::RenderTargetProperties(),
                                      D2D1::HwndRenderTargetProperties(hwnd, D2D1::SizeU(rc.right, rc.bottom)),
                                      &s.target);
        InitGridResources(s.grid, s.target, s.dwrite);
    }
    s.target->BeginDraw();
    s.target->SetTransform(D2D1::Matrix3x2F::Identity());
    s.target->Clear(D2D1::ColorF(1, 1, 1));
    DrawGrid(s.target, s.grid, static_cast<float>(rc.right), static_cast<float>(rc.bottom));
    s.target->EndDraw();
    EndPaint(hwnd, &ps);
    ++s.paints;
    return 0;
}

// The drawing factories; false when either cannot be had.
inline bool CreateFactories() {
    State& s = state();
    s.target = nullptr;
    if (D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &s.d2d) != S_OK) return false;
    IUnknown* f = nullptr;
    if (DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, &f) != S_OK) return false;
    s.dwrite = static_cast<IDWriteFactory*>(f);
    return true;
}

// The grid (with its engine handle), the render target and the factories.
inline void Release() {
    State& s = state();
    Grid_ReleaseDeviceResources(s.grid);
    Grid_DestroySpreadsheet(s.grid);
    DestroyGrid(s.grid);
    s.grid = nullptr;
    if (s.target) s.target->Release();
    s.target = nullptr;
    s.dwrite->Release();
    s.d2d->Release();
}

inline bool Dark(const std::array<int, 3>& c) { return c[0] < 110 && c[1] < 110 && c[2] < 110; }

}  // namespace grid_window
