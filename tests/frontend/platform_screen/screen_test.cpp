// A window of the gtk backend on a real X server: a click injected through
// the server reaches the window procedure, and a screenshot of the server
// shows what the procedure painted before and after it; keys typed through
// the server arrive pressed and released with the same key code.

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/windows.h"
#include "screen_capture.h"

extern char** environ;

namespace {

using screen_capture::pumpUntil;
using screen_capture::run;
using screen_capture::Screenshot;
using screen_capture::takeScreenshot;

constexpr int kX = 60, kY = 40, kW = 200, kH = 150;
int g_clicks = 0;
POINT g_clickAt{};

// Red background, a square that is blue before the first click and green after.
LRESULT ScreenProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        cairo_t* cr = cairo_create(dc->surface);
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_paint(cr);
        if (g_clicks == 0) cairo_set_source_rgb(cr, 0, 0, 1);
        else cairo_set_source_rgb(cr, 0, 1, 0);
        cairo_rectangle(cr, 20, 20, 60, 60);
        cairo_fill(cr);
        cairo_destroy(cr);
        ps.rcPaint = RECT{0, 0, kW, kH};
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_LBUTTONDOWN:
        ++g_clicks;
        g_clickAt = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// The colours at the two places the test looks at, for failure messages.
std::string describe(const Screenshot& shot) {
    if (shot.pixels.empty()) return "no screenshot";
    std::string out;
    for (POINT p : {POINT{kX + 50, kY + 50}, POINT{kX + 150, kY + 120}}) {
        auto c = shot.rgb(p.x, p.y);
        out += "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ") ";
    }
    return out;
}

// Starts the gtk backend and opens a window of a class of its own at the test's place.
HWND openWindow(const char16_t* className, WNDPROC proc) {
    std::string error;
    EXPECT_TRUE(Platform_Initialize(&error)) << error;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.lpszClassName = className;
    EXPECT_NE(RegisterClassExW(&wc), 0);
    return CreateWindowExW(WS_EX_APPWINDOW, className, u"Screen test", WS_POPUP | WS_VISIBLE, kX, kY, kW, kH, nullptr,
                           nullptr, nullptr, nullptr);
}

}  // namespace

TEST(GtkScreen, ClickReachesTheProcedureAndTheScreenShowsItsPainting) {
    HWND w = openWindow(u"ScreenTest", ScreenProc);
    ASSERT_STREQ(Platform_BackendName(), "gtk");
    ASSERT_NE(w, nullptr);

    // Before the click: blue square on red at the window's place.
    Screenshot shot;
    auto shows = [&](std::array<int, 3> square) {
        if (!takeScreenshot(shot)) return false;
        return shot.rgb(kX + 50, kY + 50) == square && shot.rgb(kX + 150, kY + 120) == std::array<int, 3>{255, 0, 0};
    };
    EXPECT_TRUE(pumpUntil([&] { return shows({0, 0, 255}); }, 10000)) << describe(shot);
    EXPECT_EQ(shot.rgb(kX + kW + 20, kY + 50), (std::array<int, 3>{0, 0, 0}));  // the bare root window beside it

    ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(kX + 50), std::to_string(kY + 45), "click", "1"}), 0);
    ASSERT_TRUE(pumpUntil([] { return g_clicks > 0; }, 10000));
    EXPECT_EQ(g_clicks, 1);
    EXPECT_EQ(g_clickAt.x, 50);
    EXPECT_EQ(g_clickAt.y, 45);

    // After it: the square turned green.
    EXPECT_TRUE(pumpUntil([&] { return shows({0, 255, 0}); }, 10000)) << describe(shot);
    DestroyWindow(w);
}

namespace {

struct KeyMessage {
    UINT message;
    WPARAM wParam;
    bool operator==(const KeyMessage&) const = default;
};
std::ostream& operator<<(std::ostream& out, const KeyMessage& k) {
    return out << "{message 0x" << std::hex << k.message << ", wParam 0x" << k.wParam << std::dec << "}";
}
std::vector<KeyMessage> g_keys;
bool g_keyWindowClicked = false;

LRESULT KeyProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_CHAR) g_keys.push_back({message, wParam});
    if (message == WM_LBUTTONDOWN) {
        SetFocus(hwnd);
        g_keyWindowClicked = true;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

TEST(GtkScreen, AKeyWithoutAKeyCodeOfItsOwnIsReleasedAsTheCodeItWasPressedAs) {
    HWND w = openWindow(u"ScreenKeys", KeyProc);
    ASSERT_NE(w, nullptr);
    // Click until the window is on screen and has taken the focus.
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (!g_keyWindowClicked)
                run({"xdotool", "mousemove", std::to_string(kX + 50), std::to_string(kY + 45), "click", "1"});
            return g_keyWindowClicked;
        },
        10000));
    pumpUntil([] { return false; }, 200);  // the click's release

    // The keypad's plus has no key code of its own: it comes as VK_OEM_1 with its text.
    ASSERT_EQ(run({"xdotool", "key", "KP_Add"}), 0);
    auto released = [] {
        for (const KeyMessage& k : g_keys)
            if (k.message == WM_KEYUP) return true;
        return false;
    };
    EXPECT_TRUE(pumpUntil(released, 60000));
    EXPECT_EQ(g_keys, (std::vector<KeyMessage>{{WM_KEYDOWN, VK_OEM_1}, {WM_CHAR, u'+'}, {WM_KEYUP, VK_OEM_1}}));
    EXPECT_EQ(GetAsyncKeyState(VK_OEM_1) & 0x8000, 0);
    EXPECT_EQ(GetKeyState(VK_OEM_1) & 0x8000, 0);
    DestroyWindow(w);
}

namespace {

// Red client area with a green square from 20 to 80 DIPs, drawn at the window's DPI.
LRESULT DpiProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_PAINT) return DefWindowProcW(hwnd, message, wParam, lParam);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    double f = GetDpiForWindow(hwnd) / 96.0;
    cairo_t* cr = cairo_create(dc->surface);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_rectangle(cr, 20 * f, 20 * f, 60 * f, 60 * f);
    cairo_fill(cr);
    cairo_destroy(cr);
    RECT client;
    GetClientRect(hwnd, &client);
    ps.rcPaint = client;
    EndPaint(hwnd, &ps);
    return 0;
}

}  // namespace

// Run also with GDK_SCALE=2: the screen then has two device pixels per logical one.
TEST(GtkScreen, DrawingAtTheWindowDpiLandsWhereTheClientAreaIs) {
    const char* env = std::getenv("GDK_SCALE");
    int scale = env && std::atoi(env) > 0 ? std::atoi(env) : 1;
    HWND w = openWindow(u"ScreenDpi", DpiProc);
    ASSERT_NE(w, nullptr);
    RECT client;
    GetClientRect(w, &client);
    EXPECT_EQ(client.right * 96 / static_cast<LONG>(GetDpiForWindow(w)), kW);  // the client area in DIPs

    // In device pixels: the square's middle is green, just beside it red.
    auto at = [&](int x, int y) { return POINT{(kX + x) * scale + scale / 2, (kY + y) * scale + scale / 2}; };
    const POINT inside = at(50, 50), beside = at(90, 50), below = at(50, 90);
    Screenshot shot;
    auto shows = [&] {
        if (!takeScreenshot(shot)) return false;
        return shot.rgb(inside.x, inside.y) == std::array<int, 3>{0, 255, 0} &&
               shot.rgb(beside.x, beside.y) == std::array<int, 3>{255, 0, 0} &&
               shot.rgb(below.x, below.y) == std::array<int, 3>{255, 0, 0};
    };
    EXPECT_TRUE(pumpUntil(shows, 10000)) << "scale " << scale << ", dpi " << GetDpiForWindow(w);
    DestroyWindow(w);
}

namespace {

constexpr UINT kPosted = WM_APP + 1, kSent = WM_APP + 2;
constexpr UINT_PTR kTimer = 7;
std::atomic<int> g_boxDepth{0};  // message boxes open
int g_ticksInNestedBox = 0, g_nestedAnswer = 0;
bool g_postedInBox = false, g_sentInNestedBox = false, g_paintedInNestedBox = false, g_closedByTest = false;

// Answers the open message boxes as their OK buttons would.
void closeMessageBoxes() {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            gtk_dialog_response(GTK_DIALOG(l->data), IDOK);
    g_list_free(tops);
}

// The posted message, delivered inside the first box, opens a second one,
// inside which the timer, the worker's send and a paint must still arrive.
LRESULT ModalProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:
        if (wParam == kTimer && g_boxDepth == 2) ++g_ticksInNestedBox;
        break;
    case kPosted:
        g_postedInBox = g_boxDepth == 1;
        PostQuitMessage(5);  // for the loop outside the boxes
        if (g_postedInBox) {
            ++g_boxDepth;
            g_nestedAnswer = MessageBoxW(hwnd, u"Nested", u"Modal test", MB_OK);
            --g_boxDepth;
        }
        break;
    case kSent:
        g_sentInNestedBox = g_boxDepth == 2;
        return 42;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        if (g_boxDepth == 2) g_paintedInNestedBox = true;
        break;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    if (g_ticksInNestedBox >= 2 && g_sentInNestedBox && g_paintedInNestedBox && !g_closedByTest) {
        g_closedByTest = true;
        closeMessageBoxes();
    }
    return 0;
}

}  // namespace

TEST(GtkScreen, AMessageBoxKeepsDeliveringTheWindowsMessages) {
    HWND w = openWindow(u"ScreenModal", ModalProc);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(SetTimer(w, kTimer, 30, nullptr), 0u);
    LRESULT sentResult = 0;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        for (int i = 0; i < 500 && g_boxDepth == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        PostMessageW(w, kPosted, 0, 0);
        for (int i = 0; i < 500 && g_boxDepth < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        InvalidateRect(w, nullptr, FALSE);
        sentResult = SendMessageW(w, kSent, 0, 0);
        workerDone = true;
    });
    // Should the messages not come, the boxes still close (through the toolkit) and the checks fail.
    static bool fallbackFired;
    fallbackFired = false;
    guint fallback = g_timeout_add(4000, [](gpointer) -> gboolean {
        fallbackFired = true;
        closeMessageBoxes();
        return G_SOURCE_REMOVE;
    }, nullptr);
    g_boxDepth = 1;
    int answer = MessageBoxW(w, u"Waiting", u"Modal test", MB_OK);
    g_boxDepth = 0;
    if (!fallbackFired) g_source_remove(fallback);
    // A send the boxes did not serve is served here, without taking the quit.
    MSG msg;
    for (int i = 0; i < 400 && !workerDone; ++i) {
        PeekMessageW(&msg, w, kPosted, kPosted, PM_NOREMOVE);
        Sleep(5);
    }
    worker.join();
    KillTimer(w, kTimer);

    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(g_nestedAnswer, IDOK);
    EXPECT_TRUE(g_closedByTest);
    EXPECT_TRUE(g_postedInBox);
    EXPECT_GE(g_ticksInNestedBox, 2);
    EXPECT_TRUE(g_sentInNestedBox);
    EXPECT_TRUE(g_paintedInNestedBox);
    EXPECT_EQ(sentResult, 42);
    // The quit posted while the boxes were open waits for the loop outside them.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 5u);
    DestroyWindow(w);
}
