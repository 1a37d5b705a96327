// Top-level windows of the gtk backend on a real X server, without a window
// manager: popup windows show what their procedures painted, maximising
// gives the window the work area, and the minimum track size holds for
// resizes made by the toolkit.

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>

#include <array>
#include <string>

#include "platform/windows.h"
#include "screen_capture.h"

namespace {

using screen_capture::pumpUntil;
using screen_capture::Screenshot;
using screen_capture::takeScreenshot;

using Rgb = std::array<int, 3>;

std::string colour(const Rgb& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// Fills the client area with the colour in the window's user data (0xRRGGBB).
int g_framePresses = 0;  // presses on a frame's non-client parts, which start the toolkit's drags

LRESULT FillProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCLBUTTONDOWN) ++g_framePresses;
    if (message != WM_PAINT) return DefWindowProcW(hwnd, message, wParam, lParam);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    auto rgb = static_cast<unsigned>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    cairo_t* cr = cairo_create(dc->surface);
    cairo_set_source_rgb(cr, (rgb >> 16 & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    GetClientRect(hwnd, &ps.rcPaint);
    EndPaint(hwnd, &ps);
    return 0;
}

void registerFill() {
    std::string error;
    ASSERT_TRUE(Platform_Initialize(&error)) << error;
    ASSERT_STREQ(Platform_BackendName(), "gtk");
    static bool registered = false;
    if (registered) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = FillProc;
    wc.lpszClassName = u"ScreenFill";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    registered = true;
}

HWND openFill(DWORD exStyle, DWORD style, RECT r, unsigned rgb, HWND owner) {
    HWND w = CreateWindowExW(exStyle, u"ScreenFill", u"Fill", style, r.left, r.top, r.right - r.left,
                             r.bottom - r.top, owner, nullptr, nullptr, nullptr);
    if (w) {
        SetWindowLongPtrW(w, GWLP_USERDATA, static_cast<LONG_PTR>(rgb));
        InvalidateRect(w, nullptr, FALSE);
    }
    return w;
}

// Waits until the screenshot shows the colour at each point.
bool screenShows(const std::vector<std::pair<POINT, Rgb>>& expected, std::string& seen) {
    Screenshot shot;
    return pumpUntil(
        [&] {
            if (!takeScreenshot(shot)) return false;
            seen.clear();
            bool all = true;
            for (const auto& [p, c] : expected) {
                Rgb got = shot.rgb(p.x, p.y);
                seen += colour(got) + " ";
                all = all && got == c;
            }
            return all;
        },
        5000);
}

}  // namespace

TEST(GtkWindowState, PopupWindowsShowTheirPainting) {
    registerFill();
    HWND app = openFill(WS_EX_APPWINDOW, WS_POPUP | WS_VISIBLE, RECT{20, 20, 420, 320}, 0xFF0000, nullptr);
    ASSERT_NE(app, nullptr);
    std::string seen;
    ASSERT_TRUE(screenShows({{POINT{200, 200}, Rgb{255, 0, 0}}}, seen)) << seen;

    // Cases: an owned popup as the menu bar's dropdown makes it, and a bare tool window.
    struct Case {
        const char* name;
        DWORD exStyle;
        HWND owner;
    } cases[] = {
        {"owned dropdown", WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, app},
        {"unowned tool window", WS_EX_TOOLWINDOW, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND popup = openFill(c.exStyle, WS_POPUP, RECT{100, 60, 260, 200}, 0xFFFFFF, c.owner);
        ASSERT_NE(popup, nullptr);
        ShowWindow(popup, SW_SHOWNOACTIVATE);
        // White over the popup's area, the owner's red beside it.
        EXPECT_TRUE(screenShows({{POINT{110, 70}, Rgb{255, 255, 255}},
                                 {POINT{250, 190}, Rgb{255, 255, 255}},
                                 {POINT{300, 190}, Rgb{255, 0, 0}}},
                                seen))
            << seen;
        DestroyWindow(popup);
        EXPECT_TRUE(screenShows({{POINT{180, 130}, Rgb{255, 0, 0}}}, seen)) << seen;
    }
    DestroyWindow(app);
}

namespace {

RECT windowRect(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
}

bool sameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string text(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

}  // namespace

namespace {

constexpr int kMinW = 400, kMinH = 300;

// A sizable window with a caption band along its top, its bottom-right corner
// as the sizing grip, and a minimum track size.
LRESULT FrameProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_GETMINMAXINFO: {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
        mmi->ptMinTrackSize = POINT{kMinW, kMinH};
        return 0;
    }
    case WM_NCHITTEST: {
        RECT r;
        GetWindowRect(hwnd, &r);
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (p.x >= r.right - 10 && p.x < r.right && p.y >= r.bottom - 10 && p.y < r.bottom) return HTBOTTOMRIGHT;
        if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.top + 30) return HTCAPTION;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    default: return FillProc(hwnd, message, wParam, lParam);
    }
}

HWND openFrame(RECT r, unsigned rgb) {
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = FrameProc;
        wc.lpszClassName = u"ScreenFrame";
        registered = RegisterClassExW(&wc) != 0;
    }
    HWND w = CreateWindowExW(WS_EX_APPWINDOW, u"ScreenFrame", u"Frame", WS_OVERLAPPEDWINDOW | WS_VISIBLE, r.left,
                             r.top, r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    if (w) {
        SetWindowLongPtrW(w, GWLP_USERDATA, static_cast<LONG_PTR>(rgb));
        InvalidateRect(w, nullptr, FALSE);
    }
    return w;
}

}  // namespace

TEST(GtkWindowState, MaximisingFillsTheWorkAreaAndRestoringGivesTheSizeBack) {
    registerFill();
    const RECT normal{30, 30, 730, 430};
    HWND w = openFrame(normal, 0x0000FF);
    ASSERT_NE(w, nullptr);
    std::string seen;
    ASSERT_TRUE(screenShows({{POINT{400, 200}, Rgb{0, 0, 255}}}, seen)) << seen;

    ShowWindow(w, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(w));
    // The screen is 640 x 480 and has no panels: the work area is all of it.
    const RECT full{0, 0, 640, 480};
    pumpUntil([&] { return sameRect(windowRect(w), full); }, 60000);  // the toolkit's answers to the resize
    EXPECT_TRUE(sameRect(windowRect(w), full)) << text(windowRect(w));
    EXPECT_TRUE(screenShows({{POINT{2, 2}, Rgb{0, 0, 255}}, {POINT{637, 477}, Rgb{0, 0, 255}}}, seen)) << seen;

    ShowWindow(w, SW_RESTORE);
    EXPECT_FALSE(IsZoomed(w));
    pumpUntil([&] { return sameRect(windowRect(w), normal); }, 60000);
    EXPECT_TRUE(sameRect(windowRect(w), normal)) << text(windowRect(w));
    EXPECT_TRUE(screenShows({{POINT{400, 200}, Rgb{0, 0, 255}}, {POINT{10, 10}, Rgb{0, 0, 0}}}, seen)) << seen;

    // A double click on the caption band maximises, a second one restores.
    for (const RECT& expected : {full, normal}) {
        pumpUntil([] { return false; }, static_cast<int>(GetDoubleClickTime()) + 100);  // a fresh pair of clicks
        RECT before = windowRect(w);
        ASSERT_EQ(screen_capture::run({"xdotool", "mousemove", std::to_string(before.left + 200),
                                       std::to_string(before.top + 10), "click", "--repeat", "2", "--delay", "80", "1"}),
                  0);
        pumpUntil([&] { return sameRect(windowRect(w), expected); }, 60000);
        EXPECT_TRUE(sameRect(windowRect(w), expected)) << text(windowRect(w));
        EXPECT_EQ(IsZoomed(w) != FALSE, sameRect(expected, full));
    }
    DestroyWindow(w);
}

namespace {

// Drags the mouse with the left button held from one screen point to another,
// once the press has reached the frame and started the toolkit's drag; then
// waits until the window's rectangle is the one expected.
void drag(HWND w, POINT from, POINT to, const RECT& expected) {
    using screen_capture::run;
    const int presses = g_framePresses;
    ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(from.x), std::to_string(from.y), "mousedown", "1"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return g_framePresses > presses; }, 60000)) << "the press did not reach the frame";
    for (int step = 1; step <= 4; ++step) {
        POINT p{from.x + (to.x - from.x) * step / 4, from.y + (to.y - from.y) * step / 4};
        ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(p.x), std::to_string(p.y)}), 0);
        pumpUntil([] { return false; }, 50);
    }
    ASSERT_EQ(run({"xdotool", "mouseup", "1"}), 0);
    pumpUntil([&] { return sameRect(windowRect(w), expected); }, 60000);
}

}  // namespace

TEST(GtkWindowState, ResizeDragsKeepToTheMinimumTrackSize) {
    registerFill();
    HWND w = openFrame(RECT{30, 30, 530, 430}, 0x00FF00);
    ASSERT_NE(w, nullptr);
    std::string seen;
    ASSERT_TRUE(screenShows({{POINT{300, 300}, Rgb{0, 255, 0}}}, seen)) << seen;

    // Dragged far inside the minimum: the window stops at it.
    drag(w, POINT{525, 425}, POINT{150, 120}, RECT{30, 30, 30 + kMinW, 30 + kMinH});
    EXPECT_TRUE(sameRect(windowRect(w), RECT{30, 30, 30 + kMinW, 30 + kMinH})) << text(windowRect(w));

    // Dragged outwards again: it grows with the pointer.
    RECT r = windowRect(w);
    drag(w, POINT{r.right - 5, r.bottom - 5}, POINT{r.right + 95, r.bottom + 45},
         RECT{30, 30, 30 + kMinW + 100, 30 + kMinH + 50});
    EXPECT_TRUE(sameRect(windowRect(w), RECT{30, 30, 30 + kMinW + 100, 30 + kMinH + 50})) << text(windowRect(w));

    // The program itself may still make it smaller than a user could.
    SetWindowPos(w, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER);
    pumpUntil([&] { return sameRect(windowRect(w), RECT{30, 30, 230, 180}); }, 60000);
    EXPECT_TRUE(sameRect(windowRect(w), RECT{30, 30, 230, 180})) << text(windowRect(w));
    EXPECT_TRUE(screenShows({{POINT{220, 170}, Rgb{0, 255, 0}}, {POINT{240, 190}, Rgb{0, 0, 0}}}, seen)) << seen;
    DestroyWindow(w);
}
