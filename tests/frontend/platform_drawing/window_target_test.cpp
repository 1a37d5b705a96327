// Render targets bound to headless windows: a window's own target (with its
// DPI) and a device-context target bound to a rectangle of a window.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pixels.h"
#include "platform/d2d.h"
#include "platform/headless.h"
#include "platform/window_api.h"
#include "platform/windows.h"

namespace {

class WindowTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        Headless_Reset();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"DrawingTestWindow";
        RegisterClassExW(&wc);
        hwnd = CreateWindowExW(0, u"DrawingTestWindow", u"", WS_POPUP | WS_VISIBLE, 0, 0, 60, 40, nullptr, nullptr,
                               nullptr, nullptr);
        ASSERT_NE(hwnd, nullptr);
        ASSERT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &factory), S_OK);
    }
    void TearDown() override {
        factory->Release();
        Headless_Reset();
    }

    // The window's composed picture after pending paints.
    Pixel Captured(int x, int y) {
        Headless_PumpMessages();
        cairo_surface_t* picture = Headless_Capture(hwnd);
        Pixel p = PixelAt(picture, x, y);
        cairo_surface_destroy(picture);
        return p;
    }

    ID2D1HwndRenderTarget* WindowTarget() {
        RECT rc{};
        GetClientRect(hwnd, &rc);
        ID2D1HwndRenderTarget* target = nullptr;
        EXPECT_EQ(factory->CreateHwndRenderTarget(
                      D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                                   D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM,
                                                                     D2D1_ALPHA_MODE_PREMULTIPLIED)),
                      D2D1::HwndRenderTargetProperties(hwnd, D2D1::SizeU(rc.right, rc.bottom)), &target),
                  S_OK);
        return target;
    }

    HWND hwnd = nullptr;
    ID2D1Factory* factory = nullptr;
};

}  // namespace

TEST_F(WindowTargetTest, WindowTargetDrawsIntoTheWindowAtItsDpi) {
    ID2D1HwndRenderTarget* target = WindowTarget();
    ID2D1SolidColorBrush* brush = nullptr;
    target->CreateSolidColorBrush(D2D1::ColorF(1, 0, 0), &brush);
    target->BeginDraw();
    target->Clear(D2D1::ColorF(1, 1, 1));
    target->FillRectangle(D2D1::RectF(10, 10, 20, 20), brush);
    ASSERT_EQ(target->EndDraw(), S_OK);
    EXPECT_EQ(Captured(15, 15), kRed);
    EXPECT_EQ(Captured(25, 15), kWhite);
    brush->Release();
    target->Release();

    // At twice the DPI the same DIPs cover twice the pixels.
    Headless_SetDpi(hwnd, 192);
    target = WindowTarget();
    FLOAT dpiX = 0, dpiY = 0;
    target->GetDpi(&dpiX, &dpiY);
    EXPECT_EQ(dpiX, 192.0f);
    target->CreateSolidColorBrush(D2D1::ColorF(0, 0, 1), &brush);
    target->BeginDraw();
    target->Clear(D2D1::ColorF(1, 1, 1));
    target->FillRectangle(D2D1::RectF(5, 5, 10, 10), brush);
    ASSERT_EQ(target->EndDraw(), S_OK);
    EXPECT_EQ(Captured(19, 19), kBlue);
    EXPECT_EQ(Captured(21, 19), kWhite);
    brush->Release();
    target->Release();
}

TEST_F(WindowTargetTest, DcTargetDrawsOnlyIntoItsBoundRectangle) {
    ID2D1DCRenderTarget* target = nullptr;
    ASSERT_EQ(factory->CreateDCRenderTarget(
                  D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                               D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM,
                                                                 D2D1_ALPHA_MODE_PREMULTIPLIED)),
                  &target),
              S_OK);
    HDC dc = GetDC(hwnd);
    ASSERT_NE(dc, nullptr);
    RECT band = {10, 5, 30, 25};
    ASSERT_EQ(target->BindDC(dc, &band), S_OK);
    EXPECT_FLOAT_EQ(target->GetSize().width, 20.0f);
    ID2D1SolidColorBrush* brush = nullptr;
    target->CreateSolidColorBrush(D2D1::ColorF(0, 1, 0), &brush);
    target->BeginDraw();
    target->Clear(D2D1::ColorF(0, 0, 0));
    target->FillRectangle(D2D1::RectF(0, 0, 5, 5), brush);  // target coordinates start at the band
    target->FillRectangle(D2D1::RectF(15, 15, 100, 100), brush);  // cut at the band's edge
    ASSERT_EQ(target->EndDraw(), S_OK);
    ReleaseDC(hwnd, dc);

    EXPECT_EQ(Captured(12, 7), kGreen);
    EXPECT_EQ(Captured(20, 15), kBlack);
    EXPECT_EQ(Captured(28, 23), kGreen);
    EXPECT_NE(Captured(32, 23), kGreen);
    EXPECT_NE(Captured(8, 7), kBlack);
    brush->Release();
    target->Release();
}

TEST_F(WindowTargetTest, ADeviceContextOutlivesTheWindowSurfaceItWasGiven) {
    HDC dc = GetDC(hwnd);
    ASSERT_NE(dc, nullptr);
    cairo_surface_t* given = dc->surface;
    EXPECT_EQ(given, Platform_GetWindowSurface(hwnd));
    EXPECT_EQ(cairo_surface_get_reference_count(given), 2u);  // the window's and the context's
    PAINTSTRUCT ps{};
    HDC painting = BeginPaint(hwnd, &ps);
    ASSERT_NE(painting, nullptr);
    EXPECT_EQ(cairo_surface_get_reference_count(given), 3u);

    // A resize gives the window a new surface; the contexts keep the old one.
    SetWindowPos(hwnd, nullptr, 0, 0, 90, 70, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_NE(Platform_GetWindowSurface(hwnd), given);
    EXPECT_EQ(cairo_surface_get_reference_count(given), 2u);
    EXPECT_EQ(cairo_surface_status(given), CAIRO_STATUS_SUCCESS);
    DefWindowProcW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);  // draws on it harmlessly
    EndPaint(hwnd, &ps);
    EXPECT_EQ(cairo_surface_get_reference_count(given), 1u);

    // Destroying the window leaves the last context valid until released.
    cairo_surface_t* current = Platform_GetWindowSurface(hwnd);
    HDC late = GetDC(hwnd);
    DestroyWindow(hwnd);
    EXPECT_EQ(cairo_surface_get_reference_count(current), 1u);
    EXPECT_EQ(late->surface, current);
    EXPECT_EQ(ReleaseDC(nullptr, late), 1);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
}

// A frame hands over for showing only what it may have drawn: the bounds of
// its outermost clips, the whole target when it drew outside any clip, and
// nothing when it drew nothing. A device-context target's area is placed at
// its band.
TEST_F(WindowTargetTest, FrameShowsOnlyTheAreaItDrewOn) {
    ID2D1HwndRenderTarget* target = WindowTarget();
    ID2D1SolidColorBrush* brush = nullptr;
    target->CreateSolidColorBrush(D2D1::ColorF(0, 1, 0), &brush);
    struct Case {
        const char* name;
        std::function<void()> draw;
        std::vector<RECT> shown;
    };
    auto clipped = [&](D2D1_RECT_F clip, D2D1_ANTIALIAS_MODE mode) {
        target->PushAxisAlignedClip(clip, mode);
        target->PushAxisAlignedClip(D2D1::RectF(0, 0, 60, 40), mode);  // inner clips widen nothing
        target->Clear(D2D1::ColorF(1, 0, 0));
        target->PopAxisAlignedClip();
        target->PopAxisAlignedClip();
    };
    const std::vector<Case> cases = {
        {"nothing drawn", [] {}, {}},
        {"clip pushed, nothing drawn", [&] {
             target->PushAxisAlignedClip(D2D1::RectF(1, 1, 5, 5), D2D1_ANTIALIAS_MODE_ALIASED);
             target->PopAxisAlignedClip();
         }, {}},
        {"fill without a clip", [&] { target->FillRectangle(D2D1::RectF(2, 2, 4, 4), brush); }, {{0, 0, 60, 40}}},
        {"snapped clip", [&] { clipped(D2D1::RectF(10.4f, 5.6f, 20.2f, 15.0f), D2D1_ANTIALIAS_MODE_ALIASED); },
         {{10, 6, 20, 15}}},
        {"antialiased clip", [&] { clipped(D2D1::RectF(10.4f, 5.6f, 20.2f, 15.0f), D2D1_ANTIALIAS_MODE_PER_PRIMITIVE); },
         {{10, 5, 21, 15}}},
        {"two clips", [&] {
             clipped(D2D1::RectF(1, 1, 5, 5), D2D1_ANTIALIAS_MODE_ALIASED);
             clipped(D2D1::RectF(30, 20, 40, 30), D2D1_ANTIALIAS_MODE_ALIASED);
         }, {{1, 1, 40, 30}}},
        {"clip past the target", [&] { clipped(D2D1::RectF(50, 30, 90, 90), D2D1_ANTIALIAS_MODE_ALIASED); },
         {{50, 30, 60, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Headless_PresentedAreas().clear();
        target->BeginDraw();
        c.draw();
        ASSERT_EQ(target->EndDraw(), S_OK);
        ASSERT_EQ(Headless_PresentedAreas().size(), c.shown.size());
        for (size_t i = 0; i < c.shown.size(); ++i) {
            const RECT& got = Headless_PresentedAreas()[i];
            EXPECT_EQ(got.left, c.shown[i].left);
            EXPECT_EQ(got.top, c.shown[i].top);
            EXPECT_EQ(got.right, c.shown[i].right);
            EXPECT_EQ(got.bottom, c.shown[i].bottom);
        }
    }
    brush->Release();
    target->Release();

    ID2D1DCRenderTarget* dcTarget = nullptr;
    ASSERT_EQ(factory->CreateDCRenderTarget(
                  D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                               D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM,
                                                                 D2D1_ALPHA_MODE_PREMULTIPLIED)),
                  &dcTarget),
              S_OK);
    HDC dc = GetDC(hwnd);
    RECT band = {10, 5, 30, 25};
    ASSERT_EQ(dcTarget->BindDC(dc, &band), S_OK);
    Headless_PresentedAreas().clear();
    dcTarget->BeginDraw();
    dcTarget->PushAxisAlignedClip(D2D1::RectF(2, 3, 6, 8), D2D1_ANTIALIAS_MODE_ALIASED);
    dcTarget->Clear(D2D1::ColorF(1, 0, 0));
    dcTarget->PopAxisAlignedClip();
    ASSERT_EQ(dcTarget->EndDraw(), S_OK);
    ReleaseDC(hwnd, dc);
    ASSERT_EQ(Headless_PresentedAreas().size(), 1u);
    EXPECT_EQ(Headless_PresentedAreas()[0].left, 12);
    EXPECT_EQ(Headless_PresentedAreas()[0].top, 8);
    EXPECT_EQ(Headless_PresentedAreas()[0].right, 16);
    EXPECT_EQ(Headless_PresentedAreas()[0].bottom, 13);
    dcTarget->Release();
}

// A child whose whole surface was cleared to an opaque colour hides its parent
// where it lies, and the parent is not drawn under it; cleared (wholly or in
// part) to a see-through colour, or grown beyond what it cleared, it lets the
// parent show through again.
TEST_F(WindowTargetTest, ParentShowsThroughAChildOnlyWhereTheChildIsNotOpaque) {
    HWND child = CreateWindowExW(0, u"DrawingTestWindow", u"", WS_CHILD | WS_VISIBLE, 10, 10, 30, 20, hwnd, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    const auto clear = [&](HWND window, D2D1_COLOR_F colour, const D2D1_RECT_F* part) {
        RECT rc{};
        GetClientRect(window, &rc);
        ID2D1HwndRenderTarget* target = nullptr;
        factory->CreateHwndRenderTarget(D2D1::RenderTargetProperties(),
                                        D2D1::HwndRenderTargetProperties(window, D2D1::SizeU(rc.right, rc.bottom)),
                                        &target);
        target->BeginDraw();
        if (part) target->PushAxisAlignedClip(*part, D2D1_ANTIALIAS_MODE_ALIASED);
        target->Clear(colour);
        if (part) target->PopAxisAlignedClip();
        EXPECT_EQ(target->EndDraw(), S_OK);
        target->Release();
    };
    // The window composed in a small area around a point, as a draw of that area does.
    const auto composedAt = [&](int x, int y) {
        Headless_PumpMessages();
        cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 60, 40);
        cairo_t* cr = cairo_create(picture);
        cairo_rectangle(cr, x - 1, y - 1, 3, 3);
        cairo_clip(cr);
        Platform_ComposeWindow(hwnd, cr);
        cairo_destroy(cr);
        const Pixel p = PixelAt(picture, x, y);
        cairo_surface_destroy(picture);
        return p;
    };
    clear(hwnd, D2D1::ColorF(1, 0, 0), nullptr);
    clear(child, D2D1::ColorF(1, 1, 1), nullptr);
    EXPECT_EQ(composedAt(20, 20), kWhite);
    EXPECT_EQ(composedAt(5, 5), kRed);
    const D2D1_RECT_F corner = D2D1::RectF(0, 0, 5, 5);
    clear(child, D2D1::ColorF(0, 0, 0, 0), &corner);
    EXPECT_EQ(composedAt(12, 12), kRed);
    EXPECT_EQ(composedAt(20, 20), kWhite);
    clear(child, D2D1::ColorF(1, 1, 1), &corner);  // a part cleared opaque does not make the whole so
    EXPECT_EQ(composedAt(12, 12), kWhite);
    clear(child, D2D1::ColorF(1, 1, 1), nullptr);
    SetWindowPos(child, nullptr, 10, 10, 45, 25, SWP_NOZORDER);
    EXPECT_EQ(composedAt(50, 30), kRed);  // the grown part holds nothing yet
    EXPECT_EQ(composedAt(20, 20), kWhite);
    DestroyWindow(child);
}

// Moving a window's pixels: each moved pixel lands dx, dy away inside the
// clip, what the move uncovers keeps its old pixels and is reported (and
// invalidated when asked), and nothing outside the clip changes.
TEST_F(WindowTargetTest, ScrollWindowExMovesPixelsInsideTheClipAndReportsWhatItUncovered) {
    // Each pixel's colour tells where it was drawn.
    const auto colourOf = [](int x, int y) { return Pixel{y * 5, x * 4, 0, 255}; };
    const auto paintPositions = [&] {
        cairo_surface_t* surface = Platform_GetWindowSurface(hwnd);
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x) {
                const Pixel p = colourOf(x, y);
                reinterpret_cast<uint32_t*>(data + y * cairo_image_surface_get_stride(surface))[x] =
                    0xFF000000u | static_cast<uint32_t>(p.r << 16) | static_cast<uint32_t>(p.g << 8);
            }
        cairo_surface_mark_dirty(surface);
    };
    const RECT band{0, 10, 60, 30};
    struct Case {
        int dx, dy;
        UINT flags;
        RECT uncovered;
    };
    const Case cases[] = {
        {0, -3, 0, {0, 27, 60, 30}},
        {0, 4, SW_INVALIDATE, {0, 10, 60, 14}},
        {-5, 0, 0, {55, 10, 60, 30}},
        {0, -25, SW_INVALIDATE, {0, 10, 60, 30}},  // past the band: nothing lands inside it
    };
    for (const Case& c : cases) {
        paintPositions();
        ValidateRect(hwnd, nullptr);
        RECT update{};
        EXPECT_EQ(ScrollWindowEx(hwnd, c.dx, c.dy, &band, &band, nullptr, &update, c.flags), SIMPLEREGION);
        EXPECT_TRUE(update.left == c.uncovered.left && update.top == c.uncovered.top &&
                    update.right == c.uncovered.right && update.bottom == c.uncovered.bottom)
            << c.dx << "," << c.dy << ": " << update.left << "," << update.top << "," << update.right << ","
            << update.bottom;
        RECT invalid{};
        EXPECT_EQ(GetUpdateRect(hwnd, &invalid, FALSE) != FALSE, (c.flags & SW_INVALIDATE) != 0) << c.dy;
        cairo_surface_t* surface = Platform_GetWindowSurface(hwnd);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x) {
                const bool inBand = y >= band.top && y < band.bottom;
                const bool uncovered = x >= c.uncovered.left && x < c.uncovered.right && y >= c.uncovered.top &&
                                       y < c.uncovered.bottom;
                const Pixel expected = inBand && !uncovered ? colourOf(x - c.dx, y - c.dy) : colourOf(x, y);
                ASSERT_EQ(PixelAt(surface, x, y), expected) << c.dx << "," << c.dy << " at " << x << "," << y;
            }
    }
}
