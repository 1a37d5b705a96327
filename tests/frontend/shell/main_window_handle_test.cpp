// Posting to the main window before and after it exists.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/headless.h"
#include "platform/windows.h"
#include "shell/main_window_handle.h"

namespace {

// Follows messages from PostToMainWindow through the queue and Headless_PumpMessages into a window
// procedure, which stores them in the list returned here. The list and g_mainWindowHwnd outlive a
// test, so the test clears the list at its start and sets the handle back to null at its end.
std::vector<MSG>& received() {
    static std::vector<MSG> messages;
    return messages;
}

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages below WM_USER, such as those sent while a window is created, stay out of the list,
    // so the test can count its own posts exactly.
    if (message >= WM_USER) {
        MSG m{};
        m.hwnd = hwnd;
        m.message = message;
        m.wParam = wParam;
        m.lParam = lParam;
        received().push_back(m);
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

TEST(MainWindowHandle, PostsAreDroppedUntilTheMainWindowExists) {
    Headless_Reset();
    received().clear();
    ASSERT_EQ(g_mainWindowHwnd, nullptr);
    EXPECT_FALSE(PostToMainWindow(WM_USER + 102, 1, 0));
    MSG stray{};
    // Posting to a null window would put the message in the calling thread's queue, so an empty
    // queue shows that it was really dropped.
    EXPECT_FALSE(PeekMessageW(&stray, nullptr, 0, 0, PM_REMOVE)) << "nothing went to the thread's own queue";

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"MainWindowHandleTest";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND main = CreateWindowExW(0, u"MainWindowHandleTest", u"main", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(main, nullptr);
    g_mainWindowHwnd = main;

    EXPECT_TRUE(PostToMainWindow(WM_USER + 102, 1, 0));
    BOOL fromWorker = FALSE;
    std::thread worker([&] { fromWorker = PostToMainWindow(WM_USER + 100, 0, 7); });
    // Joining before the pump makes sure the worker's message is queued, and queued second, which
    // fixes the order checked below.
    worker.join();
    EXPECT_TRUE(fromWorker);
    Headless_PumpMessages();
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0].hwnd, main);
    EXPECT_EQ(received()[0].message, WM_USER + 102u);
    EXPECT_EQ(received()[0].wParam, 1u);
    EXPECT_EQ(received()[1].message, WM_USER + 100u);
    EXPECT_EQ(received()[1].lParam, 7);

    g_mainWindowHwnd = nullptr;
    Headless_Reset();
}
