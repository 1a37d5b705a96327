#pragma once
// A headless main window for the panels: it records the commands and the
// messages sent or posted to it, and a test double stands in for the table
// control's window class.

#include <gtest/gtest.h>

#include <vector>

#include "platform/headless.h"
#include "platform/windows.h"
#include "shell/content_area.h"
#include "shell/graphics_utils.h"
#include "shell/main_window_handle.h"
#include "shell/tab_bar.h"
#include "shell/tab_container.h"
#include "shell/toolbar.h"

struct MainRecord {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

inline std::vector<MainRecord>& mainMessages() {
    static std::vector<MainRecord> log;
    return log;
}

inline LRESULT TestMainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND || message == WM_ACTIVE_TAB_CHANGED || message == WM_VERSION_CHECK_DONE)
        mainMessages().push_back({message, wParam, lParam});
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Test double of the table control: a window whose record only holds a
// modified flag, plus the calls the container makes on a table control.
struct FakeTableControl {
    bool modified;
};

inline FakeTableControl* fakeOf(HWND table) {
    return reinterpret_cast<FakeTableControl*>(GetWindowLongPtrW(table, 0));
}

inline LRESULT FakeTableControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(new FakeTableControl{false}));
    if (message == WM_NCDESTROY) delete fakeOf(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

inline std::vector<HWND>& statusBarBindings() {
    static std::vector<HWND> bound;
    return bound;
}

class PanelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Headless_Reset();
        mainMessages().clear();
        statusBarBindings().clear();
        registerClass(u"TestMainWindow", TestMainWindowProc);
        registerClass(u"TableControlClass", FakeTableControlProc);
        ContentArea_RegisterClass(nullptr);
        WorkArea_RegisterClass(nullptr);
        Sidebar_RegisterClass(nullptr);
        TabContainer_RegisterClass(nullptr);
        TabBar_RegisterClass(nullptr);
        Toolbar_RegisterClass(nullptr);
        static const TabTableCalls calls = {
            [](HWND table) { return fakeOf(table) && fakeOf(table)->modified; },
            [](HWND table) { statusBarBindings().push_back(table); },
            nullptr,
            nullptr,
        };
        TabContainer_SetTableCalls(&calls);
        main = CreateWindowExW(0, u"TestMainWindow", u"main", WS_POPUP | WS_VISIBLE, 0, 0, 1200, 700, nullptr,
                               nullptr, nullptr, nullptr);
        ASSERT_NE(main, nullptr);
        g_mainWindowHwnd = main;
    }
    void TearDown() override {
        g_mainWindowHwnd = nullptr;
        TabContainer_SetTableCalls(nullptr);
        Headless_Reset();
    }

    static void registerClass(const char16_t* name, WNDPROC proc) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = proc;
        wc.cbWndExtra = 8;
        wc.lpszClassName = name;
        RegisterClassExW(&wc);  // already registered by an earlier test: kept
    }

    static int countMain(UINT message, WPARAM wParam = static_cast<WPARAM>(-1)) {
        int n = 0;
        for (const MainRecord& r : mainMessages())
            if (r.message == message && (wParam == static_cast<WPARAM>(-1) || r.wParam == wParam)) ++n;
        return n;
    }

    // Client point of a window, in pixels, as a screen point for injected input.
    static POINT at(HWND hwnd, int x, int y) { return Headless_ClientToScreen(hwnd, x, y); }

    HWND main = nullptr;
};
