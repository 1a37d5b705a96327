/*
 * Prepares the window, surface, render target and text factory for each test and releases them
 * afterwards. The grid is left to the test, which calls MakeGrid before Set, Paint or Handle,
 * since those work on grid_. Paint draws the grid into surface_, At reads a pixel of it back, and
 * PaintUntil repeats the painting for states that arrive with a background load.
 */
#pragma once
// A grid with a real engine handle, a small table written through the C
// interface, an image surface to paint on and a headless window that takes
// the grid's repaints and timers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "frontend/platform_drawing/pixels.h"
#include "grid/grid.h"
#include "grid/grid_paint.h"
#include "grid/grid_rows.h"
#include "grid/viewport_cache.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/headless.h"
#include "platform/text_convert.h"
#include "platform/windows.h"

namespace grid_test {

inline LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

inline std::u16string Wide(const std::string& s) { return platform::ToUtf16(s); }

class GridTest : public ::testing::Test {
protected:
    static constexpr float kWidth = 800.0f;
    static constexpr float kHeight = 500.0f;

    void SetUp() override {
        Headless_Reset();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = u"GridTestHost";
        RegisterClassExW(&wc);
        hwnd_ = CreateWindowExW(0, u"GridTestHost", u"grid", WS_POPUP | WS_VISIBLE, 0, 0, static_cast<int>(kWidth),
                                static_cast<int>(kHeight), nullptr, nullptr, nullptr, nullptr);
        // A failed ASSERT leaves SetUp early and gtest still runs TearDown, so the members start
        // null and are checked there.
        ASSERT_NE(hwnd_, nullptr);
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth), static_cast<int>(kHeight));
        ASSERT_EQ(PlatformD2D_CreateSurfaceRenderTarget(surface_, 96.0f, &target_), S_OK);
        IUnknown* factory = nullptr;
        ASSERT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, &factory), S_OK);
        factory_ = static_cast<IDWriteFactory*>(factory);
    }

    void TearDown() override {
        // The grid was given the target and the factory, and the target draws on the surface, so
        // they are released in that order.
        DestroyHostedGrid();
        if (target_) target_->Release();
        if (factory_) factory_->Release();
        if (surface_) cairo_surface_destroy(surface_);
        Headless_Reset();
    }

    // A grid of the given size with resources and, when asked, an engine handle.
    ExcelGrid* MakeGrid(int cols, int rows, bool engine = true) {
        // An earlier grid is not freed here: a test that makes several calls DestroyHostedGrid
        // between them.
        grid_ = CreateGrid(cols, rows);
        // EXPECT rather than ASSERT, as gtest's fatal macros return void and this method returns
        // the grid.
        EXPECT_NE(grid_, nullptr);
        grid_->hwnd = hwnd_;
        InitGridMetrics(grid_, 1.0f);
        InitGridResources(grid_, target_, factory_);
        if (engine) {
            EXPECT_TRUE(Grid_InitSpreadsheet(grid_));
            grid_->spreadsheet->hasData = 1;  // as after a load: the client reads cells
        }
        return grid_;
    }

    void DestroyHostedGrid() {
        if (!grid_) return;
        Grid_ReleaseDeviceResources(grid_);
        Grid_DestroySpreadsheet(grid_);
        DestroyGrid(grid_);
        // Cleared so that the call from TearDown does nothing after a test has destroyed its grid
        // itself.
        grid_ = nullptr;
    }

    SS_Spreadsheet* Handle() { return grid_->spreadsheet->handle; }

    void Set(int row, int col, const std::string& text) {
        // A failure here ends only Set, not the calling test.
        ASSERT_EQ(ss_set_cell_text(Handle(), row, col, text.c_str()), 0) << ss_get_last_error(Handle());
    }

    void Paint() {
        target_->BeginDraw();
        target_->SetTransform(D2D1::Matrix3x2F::Identity());
        // Starts from white, so pixels of an earlier frame cannot satisfy a check.
        target_->Clear(D2D1::ColorF(1, 1, 1, 1));
        DrawGrid(target_, grid_, kWidth, kHeight);
        ASSERT_EQ(target_->EndDraw(), S_OK);
    }

    // Paints until the condition holds (loaders run in real time), within a limit.
    bool PaintUntil(const std::function<bool()>& condition, int limitMs = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < end) {
            // The headless clock moves 100 ms a round, apart from the real-time limit, so delays
            // measured on it pass without real waiting.
            Headless_AdvanceClock(100);
            Paint();
            if (condition()) return true;
            std::this_thread::yield();
        }
        return condition();
    }

    Pixel At(float x, float y) { return PixelAt(surface_, static_cast<int>(x), static_cast<int>(y)); }

    HWND hwnd_ = nullptr;
    cairo_surface_t* surface_ = nullptr;
    ID2D1RenderTarget* target_ = nullptr;
    IDWriteFactory* factory_ = nullptr;
    ExcelGrid* grid_ = nullptr;
};

}  // namespace grid_test
