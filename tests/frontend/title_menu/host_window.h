/*
 * Drives the title band, frame handling and menu bar in a real window procedure, so tests can send
 * input and read back pixels and commands. Open creates the window, prepares the title bar, and
 * only then stores the Host pointer in the window's extra bytes; from there HostProc offers each
 * message to the frame handler before its own switch. Sizing flows through WM_SIZE into
 * LayoutHost, and WM_COMMAND values collect in the Host. Callbacks without a context argument
 * reach the same Host through CurrentHost, which SetUp fills and TearDown clears.
 */
#pragma once
// A plain top-level test window that hosts the title band, the frame messages,
// a menu bar under the band and a bottom panel with the border hit test, the
// way the main window wires them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/platform_drawing/pixels.h"
#include "platform/headless.h"
#include "platform/windows.h"
#include "shell/frame.h"
#include "shell/graphics_utils.h"
#include "shell/menu_bar.h"
#include "shell/title_bar.h"

struct Host {
    HWND hwnd = nullptr;
    HWND bottomPanel = nullptr;
    TitleBar title{};
    MenuBar* menu = nullptr;
    std::vector<WPARAM> commands;  // WM_COMMAND wParams received
    std::u16string newerVersion;   // what the update check reports; empty for none
    // Tests set these two flags before opening the Edit menu; HostEditState hands them over when
    // the menu bar asks.
    int canCopy = 0;
    int canPaste = 0;
};

// Returns a reference so that the fixture can assign the pointer. The callbacks below dereference
// it unchecked, so it must be set while they can run.
inline Host*& CurrentHost() {
    static Host* host = nullptr;
    return host;
}

inline bool HostNewerVersion(WCHAR* out, int capacity) {
    const std::u16string& v = CurrentHost()->newerVersion;
    // The terminator needs a slot too: "1.2" fits a capacity of 4 but not 3. On failure the buffer
    // is left untouched.
    if (v.empty() || capacity <= static_cast<int>(v.size())) return false;
    v.copy(out, v.size());
    out[v.size()] = 0;
    return true;
}

inline void HostEditState(HWND, int* canCopy, int* canPaste) {
    *canCopy = CurrentHost()->canCopy;
    *canPaste = CurrentHost()->canPaste;
}

constexpr int kPanelHeight = 28;

inline void LayoutHost(Host* host, int width, int height) {
    // Read anew on every layout, so the menu bar moves down when a new scale makes the band
    // taller.
    int t = TitleBar_HeightPixels(&host->title);
    if (host->menu) {
        MoveWindow(host->menu->hwnd, 0, t, width, MenuBar_GetHeight(host->menu), TRUE);
        MenuBar_Resize(host->menu, width, MenuBar_GetHeight(host->menu));
    }
    // The panel is null between the moment Open makes the Host reachable and the panel's creation.
    // At the initial height of 500 it starts at y 472.
    if (host->bottomPanel) MoveWindow(host->bottomPanel, 0, height - kPanelHeight, width, kPanelHeight, TRUE);
}

inline LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* host = reinterpret_cast<Host*>(GetWindowLongPtrW(hwnd, 0));
    // The extra bytes are zero until Open stores the pointer, so creation messages take the
    // default path and never meet an unprepared title bar.
    if (!host) return DefWindowProcW(hwnd, message, wParam, lParam);
    LRESULT result = 0;
    if (MainWindow_HandleFrameMessage(&host->title, message, wParam, lParam, &result)) return result;
    switch (message) {
    case WM_SIZE:
        TitleBar_OnSize(&host->title, wParam, LOWORD(lParam), HIWORD(lParam));
        LayoutHost(host, LOWORD(lParam), HIWORD(lParam));
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        // BeginPaint and EndPaint run even when the band is outside the dirty rectangle, because
        // they validate the region; without them WM_PAINT would keep coming.
        if (TitleBar_NeedsPaint(&host->title, ps.rcPaint)) {
            MainWindow_DrawTitleBar(&host->title);
            host->title.titleDirty = 0;
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_DPICHANGED: {
        // The high word is the new DPI: 144 gives a scale of 1.5. It is set before the resize
        // below, whose WM_SIZE lays out the children from the band's height.
        host->title.scale = static_cast<float>(HIWORD(wParam)) / 96.0f;
        TitleBar_CreateRenderTarget(&host->title);
        const RECT* r = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_COMMAND: host->commands.push_back(wParam); return 0;
    case WM_DESTROY: host->hwnd = nullptr; return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

class HostTest : public ::testing::Test {
protected:
    static constexpr int kX = 100, kY = 100, kW = 1000, kH = 500;

    void SetUp() override {
        Headless_Reset();
        CurrentHost() = &host;
        ASSERT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &d2d), S_OK);
        ASSERT_EQ(DWrite_GetSharedFactory(&dwrite), S_OK);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        wc.lpfnWndProc = HostProc;
        // Room for one 64-bit pointer, the Host that HostProc reads at index 0.
        wc.cbWndExtra = 8;
        wc.lpszClassName = u"TitleMenuHost";
        RegisterClassExW(&wc);
        wc.style = 0;
        wc.lpfnWndProc = DefWindowProcW;
        // Win32 takes a system colour as a class brush when it is given as the colour index plus
        // one.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<UINT_PTR>(COLOR_BTNFACE + 1));
        wc.lpszClassName = u"TitleMenuPanel";
        RegisterClassExW(&wc);
        MenuBar_RegisterClass(nullptr);
        MenuBar_RegisterDropdownClass(nullptr);
    }

    void TearDown() override {
        // The menu bar and title bar go before the factories they were given, and CurrentHost
        // stays set until the windows have been reset.
        if (host.menu) MenuBar_Destroy(host.menu);
        TitleBar_Release(&host.title);
        Headless_Reset();
        CurrentHost() = nullptr;
        SafeRelease(dwrite);
        SafeRelease(d2d);
    }

    // The host window with its band (and the menu bar and bottom panel when asked).
    void Open(const char16_t* text, bool withMenu = false) {
        host.hwnd = CreateWindowExW(0, u"TitleMenuHost", text,
                                    WS_POPUP | WS_CLIPCHILDREN | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, kX,
                                    kY, kW, kH, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(host.hwnd, nullptr);
        TitleBar_Init(&host.title, host.hwnd, GetDpiForWindow(host.hwnd), d2d, dwrite);
        host.title.newerVersion = HostNewerVersion;
        ASSERT_TRUE(TitleBar_CreateRenderTarget(&host.title));
        SetWindowLongPtrW(host.hwnd, 0, reinterpret_cast<LONG_PTR>(&host));
        if (withMenu) {
            LOGFONTW font{};
            font.lfHeight = -12;
            font.lfWeight = FW_NORMAL;
            std::u16string face = u"Segoe UI";
            // copy writes no terminator; the zero-initialised LOGFONTW supplies it.
            face.copy(font.lfFaceName, face.size());
            host.menu = MenuBar_Create(host.hwnd, 0, TitleBar_HeightPixels(&host.title), kW, d2d, dwrite, &font,
                                       1.0f, 96);
            ASSERT_NE(host.menu, nullptr);
            MenuBar_BuildMenus(host.menu);
            MenuBar_SetEditStateQuery(host.menu, HostEditState);
        }
        host.bottomPanel = CreateWindowExW(0, u"TitleMenuPanel", u"", WS_CHILD | WS_VISIBLE, 0, kH - kPanelHeight, kW,
                                           kPanelHeight, host.hwnd, nullptr, nullptr, nullptr);
        SetWindowSubclass(host.bottomPanel, BorderHitTestSubclassProc, 3, reinterpret_cast<DWORD_PTR>(&host.title));
        RECT rc{};
        GetClientRect(host.hwnd, &rc);
        // Any WM_SIZE from creation went to the default procedure, so one is sent by hand to run
        // the first layout with all children present.
        SendMessageW(host.hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(rc.right, rc.bottom));
        ShowWindow(host.hwnd, SW_SHOW);
        Headless_PumpMessages();
    }

    // A point of the host window (relative to its rectangle) on the screen.
    POINT At(int x, int y) const {
        RECT r{};
        // Uses the current rectangle, so points stay right after a move or DPI change. At first,
        // At(20, 14) is (120, 114).
        GetWindowRect(host.hwnd, &r);
        return POINT{r.left + x, r.top + y};
    }
    int Width() const {
        RECT r{};
        GetWindowRect(host.hwnd, &r);
        return r.right - r.left;
    }
    int Height() const {
        RECT r{};
        GetWindowRect(host.hwnd, &r);
        return r.bottom - r.top;
    }
    LRESULT HitAt(int x, int y) const {
        POINT p = At(x, y);
        // WM_NCHITTEST carries screen coordinates, hence the conversion; sending it directly
        // leaves the pointer where it is.
        return SendMessageW(host.hwnd, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y));
    }

    // The host's composed picture after pending messages.
    Pixel Captured(int x, int y) {
        Headless_PumpMessages();
        cairo_surface_t* picture = Headless_Capture(host.hwnd);
        // The pixel is copied out before the surface, which the caller must destroy, is released.
        Pixel p = PixelAt(picture, x, y);
        cairo_surface_destroy(picture);
        return p;
    }

    Host host;
    ID2D1Factory* d2d = nullptr;
    IDWriteFactory* dwrite = nullptr;
};

// An 8-bit colour from the band's float colours.
inline Pixel Colour(float r, float g, float b) {
    // Adding 0.5 rounds to nearest instead of truncating: 0.96 becomes 244.8, then 245. Inputs are
    // expected within 0 to 1, as nothing clamps them.
    auto c = [](float v) { return static_cast<int>(v * 255.0f + 0.5f); };
    return Pixel{c(r), c(g), c(b), 255};
}
