// Mouse and keyboard routing, hit testing, capture, focus, double clicks,
// translation, leave tracking, subclass chains and hooks.

#include "windows_fixture.h"

// The bar covers client rows 250 to 300 of a window whose top is at 100, so screen rows 350 to
// 400. Both handlers take screen y from 392 on (100 + 300 - 8) as the edge: there the bar answers
// HTTRANSPARENT, the hit test passes on to the parent, and its HTBOTTOM decides. Hence y 360
// belongs to the bar and y 396 to the main window.
TEST_F(WindowsTest, TransparentChildPassesTheHitTestToItsParent) {
    HWND main = CreateWindowExW(0, u"TestWindow", u"", WS_POPUP | WS_THICKFRAME | WS_VISIBLE, 100, 100, 400, 300,
                                nullptr, nullptr, nullptr, nullptr);
    HWND bar = child(main, 0, 250, 400, 50);  // covers the bottom edge
    // A value returned from a handler is the answer to the message; std::nullopt leaves the
    // message to the normal handling. WM_NCHITTEST carries screen coordinates, which is why the
    // window's own top, 100, is part of the sum.
    handlers()[bar] = [](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_NCHITTEST && GET_Y_LPARAM(lp) >= 100 + 300 - 8) return HTTRANSPARENT;
        return std::nullopt;
    };
    handlers()[main] = [](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_NCHITTEST && GET_Y_LPARAM(lp) >= 100 + 300 - 8) return HTBOTTOM;
        return std::nullopt;
    };
    // Drains what creating and showing the windows left behind, so that the exact counts below are
    // about the input alone.
    Headless_PumpMessages();
    messageLog().clear();
    // In the bar, above the edge: the bar gets client input.
    Headless_Click(0, POINT{200, 360});
    // On the edge: the main window gets the non-client press with its code.
    Headless_MouseDown(0, POINT{200, 396});
    Headless_PumpMessages();
    auto barDowns = logged(bar, {WM_LBUTTONDOWN});
    // ASSERT, not EXPECT: the next lines read element 0, so the test has to stop here if the press
    // did not arrive.
    ASSERT_EQ(barDowns.size(), 1u);
    // Client mouse messages carry coordinates relative to the window that receives them: (200,
    // 360) on the screen is (100, 10) in the bar.
    EXPECT_EQ(GET_X_LPARAM(barDowns[0].lParam), 200 - 100);
    EXPECT_EQ(GET_Y_LPARAM(barDowns[0].lParam), 360 - 350);
    auto ncDowns = logged(main, {WM_NCLBUTTONDOWN});
    ASSERT_EQ(ncDowns.size(), 1u);
    EXPECT_EQ(static_cast<LRESULT>(ncDowns[0].wParam), HTBOTTOM);
    // DefWindowProcW turned the sizing code into a resize drag.
    ASSERT_EQ(Headless_SizeMoveDrags().size(), 1u);
    EXPECT_EQ(Headless_SizeMoveDrags()[0], HTBOTTOM);
    // Both ends of the size loop are logged before the button is let go below, so the drag starts
    // and finishes while the press is being dispatched.
    EXPECT_EQ(numbers(logged(main, {WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE})),
              (std::vector<UINT>{WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE}));
    Headless_MouseUp(0, POINT{200, 396});
}

// Four cases: the first meets all conditions (one pixel off, 100 ms apart), and each of the others
// breaks one. The second waits one millisecond too long, the third lands 20 pixels away, and the
// fourth goes to a PlainWindow, which gets two ordinary presses although time and place fit.
TEST_F(WindowsTest, DoubleClicksNeedTheClassStyleTimeAndPlace) {
    HWND dbl = topLevel(0, 0, 100, 100);
    HWND plain = topLevel(200, 0, 100, 100, u"PlainWindow");
    Headless_PumpMessages();
    // The gap passes on the headless clock and not in real time, so a case can sit exactly one
    // millisecond beyond the limit without depending on how fast the test runs.
    auto clickTwice = [](POINT a, POINT b, DWORD gap) {
        Headless_Click(0, a);
        Headless_AdvanceClock(gap);
        Headless_Click(0, b);
        Headless_PumpMessages();
    };
    struct Case {
        HWND hwnd;
        POINT second;
        DWORD gap;
        bool expectDouble;
    };
    UINT t = GetDoubleClickTime();
    for (const Case& c : {Case{dbl, {11, 11}, 100, true}, Case{dbl, {10, 10}, t + 1, false},
                          Case{dbl, {30, 10}, 100, false}, Case{plain, {210, 10}, 100, false}}) {
        messageLog().clear();
        // Cases share a window and the point (10, 10). Without this pause the first press of a
        // case could count as the second press of the case before it and be logged as a double
        // click.
        Headless_AdvanceClock(10000);  // forget earlier clicks
        POINT first = c.hwnd == dbl ? POINT{10, 10} : POINT{210, 10};
        clickTwice(first, c.second, c.gap);
        auto m = numbers(logged(c.hwnd, {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK}));
        // The double click message takes the place of the second press and does not come in
        // addition to it, so two entries are expected in either outcome.
        if (c.expectDouble) EXPECT_EQ(m, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONDBLCLK}));
        else EXPECT_EQ(m, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONDOWN}));
    }
}

TEST_F(WindowsTest, EachButtonDoubleClicksInTheClientAndTheCaption) {
    HWND w = topLevel(0, 0, 100, 100);
    // The window sits at the screen's origin, so y 10 falls into the 20 caption rows and y 50 into
    // the client area. The same pair of clicks must then give the NC messages in one case and the
    // client messages in the other.
    handlers()[w] = [](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_NCHITTEST) return GET_Y_LPARAM(lp) < 20 ? HTCAPTION : HTCLIENT;
        return std::nullopt;
    };
    Headless_PumpMessages();
    struct Case {
        int button;
        POINT at;
        UINT down, dbl;
    };
    const Case cases[] = {
        {0, {50, 50}, WM_LBUTTONDOWN, WM_LBUTTONDBLCLK},     {1, {50, 50}, WM_RBUTTONDOWN, WM_RBUTTONDBLCLK},
        {2, {50, 50}, WM_MBUTTONDOWN, WM_MBUTTONDBLCLK},     {0, {50, 10}, WM_NCLBUTTONDOWN, WM_NCLBUTTONDBLCLK},
        {1, {50, 10}, WM_NCRBUTTONDOWN, WM_NCRBUTTONDBLCLK}, {2, {50, 10}, WM_NCMBUTTONDOWN, WM_NCMBUTTONDBLCLK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "button " << c.button << " at y " << c.at.y);
        Headless_AdvanceClock(10000);  // forget earlier clicks
        messageLog().clear();
        Headless_Click(c.button, c.at);
        Headless_AdvanceClock(50);
        Headless_Click(c.button, c.at);
        Headless_PumpMessages();
        // The filter names the press and double click messages of all three buttons in both areas.
        // A press reported for the wrong button or the wrong area thus shows up as an extra or
        // different entry instead of being overlooked.
        auto presses = logged(w, {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_RBUTTONDBLCLK, WM_MBUTTONDOWN,
                                  WM_MBUTTONDBLCLK, WM_NCLBUTTONDOWN, WM_NCLBUTTONDBLCLK, WM_NCRBUTTONDOWN,
                                  WM_NCRBUTTONDBLCLK, WM_NCMBUTTONDOWN, WM_NCMBUTTONDBLCLK});
        EXPECT_EQ(numbers(presses), (std::vector<UINT>{c.down, c.dbl}));
    }
}

TEST_F(WindowsTest, CaptureRoutesThePointerAndReportsItsLoss) {
    HWND a = topLevel(0, 0, 100, 100);
    HWND b = topLevel(200, 0, 100, 100);
    Headless_PumpMessages();
    // SetCapture returns the window that held the capture before: null here, and a when b takes
    // over further down.
    EXPECT_EQ(SetCapture(a), nullptr);
    messageLog().clear();
    Headless_MouseMove(POINT{250, 30});  // over b, captured by a
    Headless_PumpMessages();
    // With nullptr as the window the log is searched across all windows, so a single entry proves
    // both that a got the move and that b did not.
    auto moves = logged(nullptr, {WM_MOUSEMOVE});
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].hwnd, a);
    // The x value lies outside a, which is only 100 wide: captured coordinates stay relative to
    // the capturing window and are not clipped to it.
    EXPECT_EQ(GET_X_LPARAM(moves[0].lParam), 250);
    EXPECT_EQ(SetCapture(b), a);
    // No pump runs between SetCapture and this check, so the loss is sent straight to the old
    // owner and not queued. Its lParam names the window that gains the capture.
    auto lost = logged(a, {WM_CAPTURECHANGED});
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(reinterpret_cast<HWND>(lost[0].lParam), b);
    ReleaseCapture();
    EXPECT_EQ(GetCapture(), nullptr);
    ASSERT_EQ(logged(b, {WM_CAPTURECHANGED}).size(), 1u);
    // Nobody gains the capture on a plain release, so the lParam is null here, unlike the handover
    // from a to b above.
    EXPECT_EQ(logged(b, {WM_CAPTURECHANGED})[0].lParam, 0);
    // Without capture the pointer goes to the window under it, with the key flags.
    messageLog().clear();
    Headless_KeyDown(VK_SHIFT);
    Headless_MouseMove(POINT{10, 60});
    Headless_PumpMessages();
    moves = logged(nullptr, {WM_MOUSEMOVE});
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].hwnd, a);
    // The wParam of a mouse message holds the modifier and button flags, so the Shift key pressed
    // before the move has to show in it.
    EXPECT_EQ(moves[0].wParam & MK_SHIFT, MK_SHIFT);
}

// A press, and the moves and the release that came before the press was
// handled (a quick flick): the window that takes the capture as it handles
// the press gets them all, wherever they ended - over another window's
// client area or caption, or over no window. Without a capture they go to
// what lies under the pointer, and over no window nowhere.
TEST_F(WindowsTest, InputQueuedBehindAPressGoesToTheCaptureItsHandlerTakes) {
    HWND a = topLevel(0, 0, 100, 100);
    HWND b = topLevel(200, 0, 100, 100);
    // Only b has a caption, its top 20 rows. The three end points used below are therefore b's
    // client area (250, 50), b's caption (250, 10), and the gap between the windows (150, 50), as
    // a ends at x 100 and b starts at 200.
    handlers()[b] = [](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_NCHITTEST) return GET_Y_LPARAM(lp) < 20 ? HTCAPTION : HTCLIENT;
        return std::nullopt;
    };
    // Client and non-client messages are both listed, so that input sent under the wrong kind also
    // lands in the compared lists, and an empty list for b means it got neither kind.
    const std::initializer_list<UINT> pointer = {WM_MOUSEMOVE,   WM_LBUTTONDOWN,   WM_LBUTTONUP,
                                                 WM_NCMOUSEMOVE, WM_NCLBUTTONDOWN, WM_NCLBUTTONUP};
    for (bool captures : {true, false}) {
        // The capture is taken inside the handling of the press, the earliest moment the window
        // can react to it. The release gives it back only if this window holds it, so a round ends
        // without capture in both modes.
        handlers()[a] = [captures](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (m == WM_LBUTTONDOWN && captures) SetCapture(h);
            if (m == WM_LBUTTONUP && GetCapture() == h) ReleaseCapture();
            return std::nullopt;
        };
        for (POINT end : {POINT{250, 50}, POINT{250, 10}, POINT{150, 50}}) {
            SCOPED_TRACE(testing::Message() << (captures ? "captured" : "not captured") << ", ends at " << end.x << ","
                                            << end.y);
            Headless_AdvanceClock(10000);  // no double click
            Headless_PumpMessages();
            messageLog().clear();
            // Press, move and release are all queued before the pump starts. The target of the
            // last two cannot be fixed when they arrive, because the capture does not exist until
            // a's handler has run for the press.
            Headless_MouseDown(0, POINT{50, 50});
            Headless_MouseMove(end);
            Headless_MouseUp(0, end);
            Headless_PumpMessages();
            EXPECT_EQ(GetCapture(), nullptr);
            const std::vector<Logged> toA = logged(a, pointer), toB = logged(b, pointer);
            if (captures) {
                ASSERT_EQ(numbers(toA), (std::vector<UINT>{WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP}));
                // Entry 1 is the move and entry 2 the release. Both keep their real position even
                // when it is far outside a, for example x 250.
                for (size_t i = 1; i < 3; ++i) {
                    EXPECT_EQ(GET_X_LPARAM(toA[i].lParam), end.x);  // a's client area starts at the screen's origin
                    EXPECT_EQ(GET_Y_LPARAM(toA[i].lParam), end.y);
                }
                // The flags belong to the moment of each input: the button is down during the move
                // and up at the release, although it was already up when the pump began.
                EXPECT_EQ(toA[1].wParam & MK_LBUTTON, MK_LBUTTON);
                EXPECT_EQ(toA[2].wParam & MK_LBUTTON, 0u);
                EXPECT_TRUE(toB.empty());
            } else {
                EXPECT_EQ(numbers(toA), (std::vector<UINT>{WM_LBUTTONDOWN}));
                const bool overB = end.x >= 200;
                const bool caption = end.y < 20;
                std::vector<UINT> expected;
                // Over b the kind of message follows the hit test, for example WM_NCMOUSEMOVE and
                // WM_NCLBUTTONUP at (250, 10). For the gap at x 150 the list stays empty: the
                // input is dropped and not handed to the nearest window.
                if (overB) expected = {caption ? WM_NCMOUSEMOVE : WM_MOUSEMOVE, caption ? WM_NCLBUTTONUP : WM_LBUTTONUP};
                EXPECT_EQ(numbers(toB), expected);
            }
        }
    }
}

TEST_F(WindowsTest, FocusChangesSendKillAndSetFocusAndActivateTheRoot) {
    HWND top1 = topLevel(0, 0, 100, 100);
    HWND edit = child(top1, 0, 0, 50, 50);
    HWND top2 = topLevel(200, 0, 100, 100);
    EXPECT_EQ(GetActiveWindow(), top2);  // the last shown window
    messageLog().clear();
    // edit is a child of the inactive top1, so one call has to do three things: take the focus
    // from top2, give it to edit, and switch the active window to edit's root.
    SetFocus(edit);
    EXPECT_EQ(GetFocus(), edit);
    EXPECT_EQ(GetActiveWindow(), top1);
    // top2 never got the focus by an explicit call. That it loses it here shows that showing a
    // top-level window also gave it the focus.
    auto killed = logged(top2, {WM_KILLFOCUS});
    ASSERT_EQ(killed.size(), 1u);
    auto set = logged(edit, {WM_SETFOCUS});
    ASSERT_EQ(set.size(), 1u);
    ASSERT_EQ(logged(top1, {WM_ACTIVATE}).size(), 1u);
    EXPECT_EQ(LOWORD(logged(top1, {WM_ACTIVATE})[0].wParam), WA_ACTIVE);
    EXPECT_EQ(LOWORD(logged(top2, {WM_ACTIVATE})[0].wParam), WA_INACTIVE);
    // Keys go to the focus window.
    messageLog().clear();
    Headless_TypeKey(VK_NEXT);
    Headless_PumpMessages();
    // The key goes to the focused child itself and not to the active top-level window around it.
    ASSERT_EQ(logged(edit, {WM_KEYDOWN}).size(), 1u);
    EXPECT_EQ(logged(edit, {WM_KEYDOWN})[0].wParam, VK_NEXT);
    // Destroying the focus window leaves no focus.
    DestroyWindow(edit);
    // The focus does not fall back to the parent when the focused child goes away.
    EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(WindowsTest, TranslateMessageTurnsKeyDownsIntoUtf16Characters) {
    HWND w = topLevel(0, 0, 100, 100);
    SetFocus(w);
    Headless_PumpMessages();
    messageLog().clear();
    // Without a text argument the characters come from the key and the modifiers: 'A' alone types
    // "a", with Shift "A", and with Ctrl held 'C' types the control character 3, as C is the third
    // letter.
    Headless_TypeKey('A');
    Headless_KeyDown(VK_SHIFT);
    Headless_TypeKey('A');
    Headless_KeyUp(VK_SHIFT);
    Headless_TypeKey('E', u"\u00e9");          // é from a layout
    Headless_TypeKey(VK_OEM_1, u"\U0001F600");  // a character outside the BMP: two units
    Headless_KeyDown(VK_CONTROL);
    Headless_TypeKey('C');
    Headless_KeyUp(VK_CONTROL);
    Headless_TypeKey(VK_LEFT);  // types nothing
    Headless_PumpMessages();
    std::u16string typed;
    // WM_CHAR carries one UTF-16 unit, so the character outside the BMP comes as two messages. The
    // expected string has six units; the arrow key and the modifier keys add none.
    for (const Logged& l : logged(w, {WM_CHAR})) typed += static_cast<char16_t>(l.wParam);
    EXPECT_EQ(typed, u"aA\u00e9\U0001F600\x03");
    // Each character follows its key-down directly.
    auto keys = numbers(logged(w, {WM_KEYDOWN, WM_CHAR}));
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0], WM_KEYDOWN);
    EXPECT_EQ(keys[1], WM_CHAR);
    EXPECT_EQ(GetKeyState(VK_CONTROL) & 0x8000, 0);
}

// A key and a click dispatched after the modifiers and buttons around them
// were already let go (all input taken from the display before the loop ran)
// see the modifiers and buttons as they were when that input arrived.
TEST_F(WindowsTest, KeyStateDuringDispatchIsTheStateTheInputArrivedWith) {
    HWND w = topLevel(0, 0, 100, 100);
    SetFocus(w);
    Headless_PumpMessages();
    std::vector<std::pair<UINT, SHORT>> seen;  // message and the Ctrl state it saw
    // A click adds two entries: the message with the Ctrl state, then VK_LBUTTON with the button's
    // own state. In that second entry the first member is a key code and not a message.
    handlers()[w] = [&](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
        if ((m == WM_KEYDOWN && wp == VK_END) || m == WM_LBUTTONDOWN)
            seen.push_back({m, static_cast<SHORT>(GetKeyState(VK_CONTROL) & 0x8000)});
        if (m == WM_LBUTTONDOWN) seen.push_back({VK_LBUTTON, static_cast<SHORT>(GetKeyState(VK_LBUTTON) & 0x8000)});
        return std::nullopt;
    };
    // Nothing is dispatched until the pump below, and by then Ctrl and the button are both up.
    // Reading the current state would give 0 in all entries; only the state stored with each input
    // gives 0x8000 for the first three and 0 for the last End key.
    Headless_KeyDown(VK_CONTROL);
    Headless_TypeKey(VK_END);
    Headless_MouseDown(0, POINT{50, 50});
    Headless_MouseUp(0, POINT{50, 50});
    Headless_KeyUp(VK_CONTROL);
    Headless_TypeKey(VK_END);
    Headless_PumpMessages();
    // The casts match those in the handler: as a SHORT, 0x8000 is negative, so an uncast 0x8000
    // would not compare equal.
    const std::vector<std::pair<UINT, SHORT>> expected = {
        {WM_KEYDOWN, static_cast<SHORT>(0x8000)},
        {WM_LBUTTONDOWN, static_cast<SHORT>(0x8000)},
        {VK_LBUTTON, static_cast<SHORT>(0x8000)},
        {WM_KEYDOWN, 0},
    };
    EXPECT_EQ(seen, expected);
    // Outside a dispatch the state is the one now.
    EXPECT_EQ(GetKeyState(VK_CONTROL) & 0x8000, 0);
    EXPECT_EQ(GetKeyState(VK_LBUTTON) & 0x8000, 0);
}

TEST_F(WindowsTest, WheelAndLeaveTracking) {
    HWND w = topLevel(0, 0, 100, 100);
    Headless_PumpMessages();
    Headless_MouseMove(POINT{50, 50});
    // The pointer is moved inside first, because a leave request made while it is outside is
    // answered at once. One request gives one WM_MOUSELEAVE and is then used up, so the second
    // move outside adds no other.
    TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, w, 0};
    ASSERT_TRUE(TrackMouseEvent(&tme));
    messageLog().clear();
    Headless_Wheel(-120, POINT{50, 50});
    Headless_MouseMove(POINT{60, 50});    // still inside: no leave
    Headless_MouseMove(POINT{500, 500});  // outside: one leave
    Headless_MouseMove(POINT{600, 500});
    Headless_PumpMessages();
    auto wheel = logged(w, {WM_MOUSEWHEEL});
    ASSERT_EQ(wheel.size(), 1u);
    // The wheel delta is the signed high word of wParam. Reading it unsigned would turn the -120
    // of one notch towards the user into a large positive number.
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[0].wParam), -120);
    EXPECT_EQ(GET_X_LPARAM(wheel[0].lParam), 50);  // screen coordinates
    EXPECT_EQ(logged(w, {WM_MOUSELEAVE}).size(), 1u);
}

namespace {
// Collects the calls in the order they run. It is global because the subclass procedures are plain
// functions, and it outlives a test, so it has to be cleared before use.
std::vector<std::string> g_chain;

// Records its id and reference data and then passes the message on. The reference data is what
// tells the first registration (100) from the renewed one (200).
LRESULT CALLBACK_First(HWND h, UINT m, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR ref) {
    if (m == WM_USER) g_chain.push_back("first " + std::to_string(id) + " " + std::to_string(ref));
    return DefSubclassProc(h, m, wp, lp);
}

LRESULT CALLBACK_Second(HWND h, UINT m, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR) {
    if (m == WM_USER) g_chain.push_back("second " + std::to_string(id));
    if (m == WM_USER + 1) return 42;  // answered here, the window never sees it
    return DefSubclassProc(h, m, wp, lp);
}
}  // namespace

// Second is added after First and so runs before it. Setting First again with id 1 replaces the
// data 100 by 200 but keeps its place; a renewed entry moved to the front would give "first 1 200"
// before "second 2".
TEST_F(WindowsTest, SubclassChainsRunNewestFirstAndEndInTheWindowProcedure) {
    HWND w = topLevel(0, 0, 10, 10);
    g_chain.clear();
    ASSERT_TRUE(SetWindowSubclass(w, CALLBACK_First, 1, 100));
    ASSERT_TRUE(SetWindowSubclass(w, CALLBACK_Second, 2, 0));
    ASSERT_TRUE(SetWindowSubclass(w, CALLBACK_First, 1, 200));  // same pair: new data, same place
    messageLog().clear();
    SendMessageW(w, WM_USER, 0, 0);
    EXPECT_EQ(g_chain, (std::vector<std::string>{"second 2", "first 1 200"}));
    EXPECT_EQ(logged(w, {WM_USER}).size(), 1u);
    // Second stands ahead of First and the window procedure, and it returns 42 without calling
    // DefSubclassProc, so the message goes no further and the window's log stays empty.
    EXPECT_EQ(SendMessageW(w, WM_USER + 1, 0, 0), 42);
    EXPECT_EQ(logged(w, {WM_USER + 1}).size(), 0u);
    // Taking Second out leaves First in the chain with its renewed data.
    ASSERT_TRUE(RemoveWindowSubclass(w, CALLBACK_Second, 2));
    g_chain.clear();
    SendMessageW(w, WM_USER, 0, 0);
    EXPECT_EQ(g_chain, (std::vector<std::string>{"first 1 200"}));
}

namespace {
// Pairs of the message and one detail: the virtual key for the keyboard hook, the x position for
// the mouse hook. Both hooks write to the same list, so it also shows the order between key and
// mouse input.
std::vector<std::pair<WPARAM, DWORD>> g_hookSeen;
LRESULT KeyboardHook(int code, WPARAM wp, LPARAM lp) {
    if (code == HC_ACTION) g_hookSeen.emplace_back(wp, reinterpret_cast<KBDLLHOOKSTRUCT*>(lp)->vkCode);
    return CallNextHookEx(nullptr, code, wp, lp);
}
// Only the press is recorded. A click also brings a release, which would add entries that the
// exact comparison does not expect.
LRESULT MouseHook(int code, WPARAM wp, LPARAM lp) {
    if (code == HC_ACTION && wp == WM_LBUTTONDOWN)
        g_hookSeen.emplace_back(wp, static_cast<DWORD>(reinterpret_cast<MSLLHOOKSTRUCT*>(lp)->pt.x));
    return CallNextHookEx(nullptr, code, wp, lp);
}
}  // namespace

TEST_F(WindowsTest, LowLevelHooksSeeInputFirstAndDoNotSwallowIt) {
    HWND w = topLevel(0, 0, 100, 100);
    SetFocus(w);
    g_hookSeen.clear();
    HHOOK k = SetWindowsHookExW(WH_KEYBOARD_LL, KeyboardHook, nullptr, 0);
    HHOOK m = SetWindowsHookExW(WH_MOUSE_LL, MouseHook, nullptr, 0);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(m, nullptr);
    messageLog().clear();
    Headless_KeyDown(VK_PRIOR);
    Headless_Click(0, POINT{33, 44});
    Headless_PumpMessages();
    // The hooks saw the key and then the click at x 33, and the counts below show that the window
    // still got both. Passing the call on with CallNextHookEx is what lets the input through.
    EXPECT_EQ(g_hookSeen, (std::vector<std::pair<WPARAM, DWORD>>{{WM_KEYDOWN, VK_PRIOR}, {WM_LBUTTONDOWN, 33}}));
    EXPECT_EQ(logged(w, {WM_KEYDOWN}).size(), 1u);
    EXPECT_EQ(logged(w, {WM_LBUTTONDOWN}).size(), 1u);
    EXPECT_TRUE(UnhookWindowsHookEx(k));
    // A handle can be unhooked once; the second try reports failure.
    EXPECT_FALSE(UnhookWindowsHookEx(k));
    g_hookSeen.clear();
    Headless_KeyUp(VK_PRIOR);
    EXPECT_TRUE(g_hookSeen.empty());
}

TEST_F(WindowsTest, SetCursorFollowsTheClassAndTheSizingCodes) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = TestWindowProc;
    wc.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
    wc.lpszClassName = u"TextWindow";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND w = topLevel(0, 0, 100, 100, u"TextWindow");
    // The five columns from x 95 on answer HTRIGHT, so x 97 needs the sizing cursor while x 50 is
    // client area and shows the cursor of the window class.
    handlers()[w] = [](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_NCHITTEST && GET_X_LPARAM(lp) >= 95) return HTRIGHT;
        return std::nullopt;
    };
    Headless_MouseMove(POINT{50, 50});
    // The cursor is read right after the move, without a pump in between. 32513 is the id of the
    // IDC_IBEAM that the class was registered with.
    EXPECT_EQ(Platform_CursorId(GetCursor()), 32513u);
    Headless_MouseMove(POINT{97, 50});
    EXPECT_EQ(Platform_CursorId(GetCursor()), 32644u);  // IDC_SIZEWE
}
