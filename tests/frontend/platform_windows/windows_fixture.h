/*
 * Routes the messages of the test windows through one procedure, which appends each to a shared
 * log, offers it to the handler stored for that window, and falls back to the default procedure
 * when there is none or it declines. The log and the handler map are function-local statics shared
 * by all windows, so the fixture empties both before each test. SetUp also registers the window
 * classes, so a test can create its windows at once and then filter the log by window and message
 * number.
 */
#pragma once
// A headless fixture: test windows whose procedure logs every message and
// lets a test answer chosen messages.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/headless.h"
#include "platform/windows.h"

struct Logged {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

using Handler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

inline std::vector<Logged>& messageLog() {
    static std::vector<Logged> log;
    return log;
}

inline std::map<HWND, Handler>& handlers() {
    static std::map<HWND, Handler> h;
    return h;
}

inline LRESULT TestWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Logged before the handler runs, so a message sent from inside a handler comes after the one
    // that caused it.
    messageLog().push_back(Logged{hwnd, message, wParam, lParam});
    auto it = handlers().find(hwnd);
    if (it != handlers().end()) {
        Handler h = it->second;  // the handler may replace itself
        // An empty optional passes the message on; one that holds 0 is an answer and keeps the
        // default procedure out.
        if (auto r = h(hwnd, message, wParam, lParam)) return *r;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Headless_Reset();
        // Cleared after the reset, so that messages the reset may cause don't count in the new
        // test.
        messageLog().clear();
        handlers().clear();
        registerClass(u"TestWindow", CS_DBLCLKS);
        registerClass(u"PlainWindow", 0);
    }
    void TearDown() override {
        Headless_Reset();
        handlers().clear();
    }

    static void registerClass(const char16_t* name, UINT style) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = style;
        wc.lpfnWndProc = TestWindowProc;
        wc.cbWndExtra = 8;
        wc.lpszClassName = name;
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }

    static HWND topLevel(int x, int y, int w, int h, const char16_t* cls = u"TestWindow", DWORD exStyle = 0) {
        return CreateWindowExW(exStyle, cls, u"top", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, nullptr,
                               nullptr);
    }

    static HWND child(HWND parent, int x, int y, int w, int h, const char16_t* cls = u"TestWindow") {
        return CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE, x, y, w, h, parent, nullptr, nullptr, nullptr);
    }

    // The logged messages of one window (or all with nullptr) among the given numbers.
    static std::vector<Logged> logged(HWND hwnd, std::initializer_list<UINT> which) {
        std::vector<Logged> out;
        for (const Logged& l : messageLog()) {
            if (hwnd && l.hwnd != hwnd) continue;
            for (UINT m : which)
                if (l.message == m) out.push_back(l);
        }
        return out;
    }

    static std::vector<UINT> numbers(const std::vector<Logged>& log) {
        std::vector<UINT> out;
        for (const Logged& l : log) out.push_back(l.message);
        return out;
    }
};
