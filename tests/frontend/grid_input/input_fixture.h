#pragma once
// The grid test host with a recording main window: messages the grid posts
// are pumped and kept, and key and mouse input goes to the grid's entry
// points in DIPs.

#include <vector>

#include "frontend/grid/grid_fixture.h"
#include "grid/grid_input.h"
#include "shell/main_window_handle.h"

namespace grid_input_test {

inline std::vector<UINT>& Posted() {
    static std::vector<UINT> messages;
    return messages;
}

inline LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER) Posted().push_back(message);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class InputTest : public grid_test::GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        Posted().clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = u"GridInputMain";
        RegisterClassExW(&wc);
        g_mainWindowHwnd = CreateWindowExW(0, u"GridInputMain", u"main", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                           nullptr, nullptr);
        ASSERT_NE(g_mainWindowHwnd, nullptr);
    }

    void TearDown() override {
        GridTest::TearDown();
        g_mainWindowHwnd = nullptr;
    }

    // Pumps and returns how many of the given message were posted since the last call.
    int Count(UINT message) {
        Headless_PumpMessages();
        int n = 0;
        for (UINT m : Posted()) n += m == message;
        return n;
    }
    void ClearPosted() {
        Headless_PumpMessages();
        Posted().clear();
    }
};

}  // namespace grid_input_test
