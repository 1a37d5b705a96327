// Message order, timers, painting, extra bytes and the window tree.

#include "windows_fixture.h"

// The timer is set and already due (60 of 50 ms) and the window invalid before the two messages
// are posted, yet the posted ones come first. The order is one of priority and not of arrival, and
// within the posted messages it is that of posting.
TEST_F(WindowsTest, PostedMessagesComeBeforeTimersAndTimersBeforePaint) {
    HWND w = topLevel(0, 0, 100, 100);
    Headless_PumpMessages();
    messageLog().clear();
    SetTimer(w, 7, 50, nullptr);
    Headless_AdvanceClock(60);
    InvalidateRect(w, nullptr, FALSE);
    PostMessageW(w, WM_USER + 1, 1, 0);
    PostMessageW(w, WM_USER + 2, 2, 0);
    Headless_PumpMessages();
    EXPECT_EQ(numbers(logged(w, {WM_USER + 1, WM_USER + 2, WM_TIMER, WM_PAINT})),
              (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_TIMER, WM_PAINT}));
    // GetMessageW reports the quit code after the queue drains.
    PostMessageW(w, WM_USER + 3, 0, 0);
    PostQuitMessage(5);
    MSG msg;
    EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, WM_USER + 3);
    // FALSE is what ends a message loop. The quit code travels in the wParam of that last message.
    EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, 5u);
}

TEST_F(WindowsTest, TimersArePerWindowAndIdAndTheSameIdReplaces) {
    HWND a = topLevel(0, 0, 50, 50);
    HWND b = topLevel(60, 0, 50, 50);
    Headless_PumpMessages();
    DWORD start = GetTickCount();
    EXPECT_EQ(SetTimer(a, 1, 100, nullptr), 1u);
    EXPECT_EQ(SetTimer(b, 1, 30, nullptr), 1u);
    // Relative to the start, a is now due at 40 ms and b at 30 ms. At 45 ms both have passed, and
    // they are delivered by due time, not by order of creation. With a's old 100 ms timer still in
    // place only b would tick.
    EXPECT_EQ(SetTimer(a, 1, 40, nullptr), 1u);  // replaces a's 100 ms timer
    messageLog().clear();
    Headless_AdvanceClock(45);
    EXPECT_EQ(GetTickCount() - start, 45u);
    Headless_PumpMessages();
    auto ticks = logged(nullptr, {WM_TIMER});
    ASSERT_EQ(ticks.size(), 2u);  // one per timer, not one per elapsed period
    EXPECT_EQ(ticks[0].hwnd, b);  // due first
    EXPECT_EQ(ticks[1].hwnd, a);
    EXPECT_EQ(ticks[1].wParam, 1u);

    EXPECT_TRUE(KillTimer(b, 1));
    // KillTimer reports whether there was such a timer, so a second call for the same window and
    // id fails.
    EXPECT_FALSE(KillTimer(b, 1));
    messageLog().clear();
    // The clock now stands at 85 ms, which covers a's next 40 ms period whether it is counted from
    // 40 or from 45.
    Headless_AdvanceClock(40);
    Headless_PumpMessages();
    EXPECT_EQ(logged(b, {WM_TIMER}).size(), 0u);
    EXPECT_EQ(logged(a, {WM_TIMER}).size(), 1u);

    // A blocking loop moves the clock on to the next timer instead of waiting.
    messageLog().clear();
    MSG msg;
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, WM_TIMER);
    DestroyWindow(a);
    EXPECT_FALSE(KillTimer(a, 1));  // destroyed with its window
}

TEST_F(WindowsTest, PeekWithAWindowFilterSkipsOtherWindowsAndTakesChildren) {
    HWND a = topLevel(0, 0, 50, 50);
    HWND b = topLevel(60, 0, 50, 50);
    HWND inner = child(b, 0, 0, 10, 10);
    HWND innermost = child(inner, 0, 0, 5, 5);
    Headless_PumpMessages();
    // The message for a is posted first and so stands ahead in the queue. The filtered call has to
    // look past it and leave it there for the later call with a as the filter.
    PostMessageW(a, WM_USER, 1, 0);
    PostMessageW(innermost, WM_USER, 2, 0);
    MSG m{};
    // The message for a is passed over, the one for b's grandchild is taken.
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.hwnd, innermost);
    EXPECT_EQ(m.wParam, 2u);
    // Finds nothing, although a message with this very number is still queued: it is for a, which
    // is neither b nor one of its descendants.
    EXPECT_FALSE(PeekMessageW(&m, b, WM_USER, WM_USER, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&m, a, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_TRUE(IsChild(b, innermost));
    EXPECT_FALSE(IsChild(a, innermost));
}

TEST_F(WindowsTest, PaintValidatesAndReportsTheUpdateArea) {
    HWND w = topLevel(10, 10, 200, 100);
    PAINTSTRUCT seen{};
    int paints = 0;
    // BeginPaint is what marks the area valid. A handler that returned 0 without it would leave
    // the window invalid, and WM_PAINT would keep coming.
    handlers()[w] = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_PAINT) return std::nullopt;
        ++paints;
        BeginPaint(h, &seen);
        EndPaint(h, &seen);
        return 0;
    };
    Headless_PumpMessages();
    EXPECT_EQ(paints, 1);  // shown windows paint once
    // The two areas merge into one bounding rectangle: left and top are the smaller values (5 and
    // 5), right and bottom the larger ones (60 and 90). The third rectangle lies outside the 200
    // by 100 client area; counted in, it would stretch the result to the right and down.
    RECT a{5, 5, 20, 20}, b{50, 40, 60, 90};
    InvalidateRect(w, &a, FALSE);
    InvalidateRect(w, &b, FALSE);
    RECT outside{300, 300, 400, 400};
    InvalidateRect(w, &outside, FALSE);  // clipped away
    Headless_PumpMessages();
    EXPECT_EQ(paints, 2);
    EXPECT_EQ(seen.rcPaint.left, 5);
    EXPECT_EQ(seen.rcPaint.top, 5);
    EXPECT_EQ(seen.rcPaint.right, 60);
    EXPECT_EQ(seen.rcPaint.bottom, 90);
    EXPECT_FALSE(GetUpdateRect(w, nullptr, FALSE));
    // UpdateWindow paints at once, and not again when nothing is invalid.
    InvalidateRect(w, nullptr, TRUE);
    // No pump is involved: UpdateWindow has the paint handled before it returns, which the count
    // on the next line shows.
    UpdateWindow(w);
    EXPECT_EQ(paints, 3);
    UpdateWindow(w);
    EXPECT_EQ(paints, 3);
}

TEST_F(WindowsTest, ExtraBytesHoldPointersAndRefuseIndexesOutside) {
    HWND w = topLevel(0, 0, 10, 10);
    int record = 0;
    EXPECT_EQ(GetWindowLongPtrW(w, 0), 0);
    SetWindowLongPtrW(w, 0, reinterpret_cast<LONG_PTR>(&record));
    EXPECT_EQ(reinterpret_cast<int*>(GetWindowLongPtrW(w, 0)), &record);
    // SetWindowLongPtrW returns the old value, and 0 may be a proper old value, as the read at the
    // start shows. Only the last error tells a failure from that, so it is reset first.
    SetLastError(0);
    EXPECT_EQ(SetWindowLongPtrW(w, 1, 5), 0);  // 1 + 8 > 8 bytes
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // GWLP_USERDATA and GWL_STYLE are negative indexes. They name fixed slots of the window and
    // are not measured against the extra bytes.
    SetWindowLongPtrW(w, GWLP_USERDATA, 77);
    EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 77);
    EXPECT_EQ(GetWindowLongPtrW(w, GWL_STYLE) & WS_VISIBLE, static_cast<LONG_PTR>(WS_VISIBLE));
    DestroyWindow(w);
    // A destroyed window reads as 0, so the pointer stored above cannot be fetched through the old
    // handle.
    EXPECT_EQ(GetWindowLongPtrW(w, 0), 0);
}

TEST_F(WindowsTest, CreationAndDestructionMessagesAndTree) {
    HWND parent = topLevel(100, 50, 300, 200);
    HWND kid = child(parent, 10, 20, 50, 40);
    HWND grandchild = child(kid, 5, 5, 10, 10);
    EXPECT_EQ(numbers(logged(kid, {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE})),
              (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}));
    EXPECT_EQ(GetAncestor(grandchild, GA_ROOT), parent);
    EXPECT_EQ(GetParent(grandchild), kid);
    EXPECT_TRUE(IsChild(parent, grandchild));
    // The offsets of all levels add up: x is 100 + 10 + 5 + 1 = 116 and y is 50 + 20 + 5 + 2 = 77.
    POINT p{1, 2};
    ClientToScreen(grandchild, &p);
    EXPECT_EQ(p.x, 100 + 10 + 5 + 1);
    EXPECT_EQ(p.y, 50 + 20 + 5 + 2);
    RECT r;
    GetClientRect(kid, &r);
    EXPECT_EQ(r.right, 50);
    EXPECT_EQ(r.bottom, 40);

    messageLog().clear();
    EXPECT_TRUE(DestroyWindow(parent));
    std::vector<std::pair<HWND, UINT>> order;
    for (const Logged& l : logged(nullptr, {WM_DESTROY, WM_NCDESTROY})) order.emplace_back(l.hwnd, l.message);
    // WM_DESTROY runs from the parent down and WM_NCDESTROY from the innermost child up. A parent
    // can therefore still reach its children in WM_DESTROY, and in WM_NCDESTROY they are already
    // finished.
    EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{{parent, WM_DESTROY},
                                                          {kid, WM_DESTROY},
                                                          {grandchild, WM_DESTROY},
                                                          {grandchild, WM_NCDESTROY},
                                                          {kid, WM_NCDESTROY},
                                                          {parent, WM_NCDESTROY}}));
    EXPECT_FALSE(IsWindow(kid));
    EXPECT_FALSE(IsWindow(grandchild));
}

TEST_F(WindowsTest, CreateFailsWhenTheProcedureRefuses) {
    HWND parent = topLevel(0, 0, 100, 100);
    // A class whose WM_CREATE answers -1.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpszClassName = u"Refusing";
    // Answering -1 to WM_CREATE cancels the creation, and CreateWindowExW returns null. The other
    // messages must still go to DefWindowProcW, otherwise the creation could fail for a different
    // reason, such as an unanswered WM_NCCREATE.
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        return m == WM_CREATE ? -1 : DefWindowProcW(h, m, wp, lp);
    };
    ASSERT_NE(RegisterClassExW(&wc), 0);
    // A class name can be registered once; the second try returns 0 and leaves the first
    // registration in use for the window below.
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowExW(0, u"Refusing", u"", WS_CHILD, 0, 0, 1, 1, parent, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(WindowsTest, MaximiseUsesTheMinMaxAnswerAndRestoreGoesBack) {
    HWND w = CreateWindowExW(0, u"TestWindow", u"", WS_POPUP | WS_THICKFRAME | WS_MAXIMIZEBOX | WS_VISIBLE, 100, 100,
                             400, 300, nullptr, nullptr, nullptr, nullptr);
    // Handlers are keyed by window handle, so this one can only be installed after creation, and
    // the window starts with its plain 400 by 300 size.
    handlers()[w] = [](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (m != WM_GETMINMAXINFO) return std::nullopt;
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
        mmi->ptMaxPosition = POINT{0, 0};
        mmi->ptMaxSize = POINT{1920, 1040};
        return 0;
    };
    messageLog().clear();
    ShowWindow(w, SW_MAXIMIZE);
    auto sizes = logged(w, {WM_SIZE});
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].wParam, SIZE_MAXIMIZED);
    // The size given in ptMaxSize arrives in lParam, width in the low word and height in the high
    // word.
    EXPECT_EQ(LOWORD(sizes[0].lParam), 1920);
    EXPECT_EQ(HIWORD(sizes[0].lParam), 1040);
    EXPECT_TRUE(IsZoomed(w));
    messageLog().clear();
    ShowWindow(w, SW_RESTORE);
    sizes = logged(w, {WM_SIZE});
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].wParam, SIZE_RESTORED);
    RECT r;
    GetWindowRect(w, &r);
    // Restoring brings back the rectangle from before the maximise: left 100, and right 100 + 400
    // = 500.
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.right, 500);
    ShowWindow(w, SW_MINIMIZE);
    // The log was not cleared after the restore, so the last WM_SIZE is the one that belongs to
    // the minimise.
    EXPECT_EQ(logged(w, {WM_SIZE}).back().wParam, SIZE_MINIMIZED);
}

TEST_F(WindowsTest, AWindowDestroyedWhileBeingShownOrHiddenEndsTheCallSafely) {
    struct Case {
        bool child, startVisible, focused;
        int command;
        UINT destroyingMessage;
    };
    // Each row names the state before the call, the ShowWindow command, and the message during
    // which the window destroys itself. ShowWindow sends several messages in turn, and after any
    // of them the window may be gone.
    const Case cases[] = {
        {true, true, true, SW_HIDE, WM_KILLFOCUS},
        {false, true, true, SW_HIDE, WM_KILLFOCUS},
        {false, true, false, SW_HIDE, WM_SHOWWINDOW},
        {false, false, false, SW_MAXIMIZE, WM_SHOWWINDOW},
        {false, false, false, SW_MAXIMIZE, WM_ACTIVATE},
        {false, false, false, SW_MINIMIZE, WM_SHOWWINDOW},
        {false, false, false, SW_SHOW, WM_ACTIVATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command << ", destroyed on message " << c.destroyingMessage);
        HWND parent = topLevel(0, 0, 200, 200);
        DWORD style = (c.child ? WS_CHILD : WS_POPUP | WS_THICKFRAME) | (c.startVisible ? WS_VISIBLE : 0);
        HWND w = CreateWindowExW(0, u"TestWindow", u"", style, 10, 10, 50, 50, c.child ? parent : nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_TRUE(w);
        if (c.focused) SetFocus(w);
        UINT destroyOn = c.destroyingMessage;
        // The IsWindow test keeps a repeat of the message from destroying a window that is already
        // gone. The message is not answered here, so its normal handling still runs afterwards
        // with a dead handle.
        handlers()[w] = [destroyOn](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (m == destroyOn && IsWindow(h)) DestroyWindow(h);
            return std::nullopt;
        };
        messageLog().clear();
        ShowWindow(w, c.command);
        EXPECT_FALSE(IsWindow(w));
        // The log can still be asked by the old handle. One WM_DESTROY and no size or position
        // message show that ShowWindow stopped once the window had ended.
        EXPECT_EQ(logged(w, {WM_DESTROY}).size(), 1u);
        EXPECT_EQ(logged(w, {WM_SIZE, WM_WINDOWPOSCHANGED}).size(), 0u);  // nothing after its end
        // Removes the entry under the dead handle, so that its destroying handler does not remain
        // for later cases.
        handlers().erase(w);
        DestroyWindow(parent);
        Headless_PumpMessages();
    }
}
