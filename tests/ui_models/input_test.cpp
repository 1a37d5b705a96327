/*
 * Covers the input layer: the texts of keys and modifiers, HotkeyHandler, and InputContext, which
 * takes events by name and passes them on. A key goes to the hotkeys first and to the listeners if
 * no hotkey takes it; mouse events go to listeners by priority, with double clicks and drags
 * derived from the plain events. The listeners write to a log shared by reference, and the tests
 * compare it with the expected calls. Events are passed by reference, so a test can read
 * afterwards whether one was handled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <stdexcept>
#include <string>
#include <vector>

#include "spreadsheet/ui/input.h"

using namespace spreadsheet::ui;

namespace {

// The arguments are in the order ctrl, alt, shift, meta, while the texts put Meta first.
KeyModifiers mods(bool ctrl, bool alt, bool shift, bool meta) { return KeyModifiers{ctrl, alt, shift, meta}; }

// Logs the handlers it is called with; may mark events handled or throw.
class LogMouse : public BaseMouseListener {
public:
    // The log is held by reference and must outlive the listener's use. Listeners with a higher
    // priority are called first.
    LogMouse(std::string name, int32_t p, std::vector<std::string>& log) : name_(std::move(name)), log_(log) { priority = p; }
    void onClick(MouseEvent& e) override { note("click", e); }
    void onDoubleClick(MouseEvent& e) override { note("doubleclick", e); }
    void onMouseDown(MouseEvent& e) override { note("mousedown", e); }
    void onMouseUp(MouseEvent& e) override { note("mouseup", e); }
    void onMouseMove(MouseEvent& e) override { note("mousemove", e); }
    void onContextMenu(MouseEvent& e) override { note("contextmenu", e); }
    void onWheel(MouseEvent& e) override { note("wheel", e); }
    // The drag handlers log the x position too, which tells the point where the button went down
    // from the point the mouse has reached.
    void onDragStart(const DragState& d) override { log_.push_back(name_ + ":dragstart@" + std::to_string(d.current.x)); }
    void onDrag(const DragState& d) override { log_.push_back(name_ + ":drag@" + std::to_string(d.current.x)); }
    void onDragEnd(const DragState& d) override {
        log_.push_back(name_ + ":dragend@" + std::to_string(d.current.x));
        // Thrown after the logging, so the log shows that the call was made even though it failed.
        if (throwOnDragEnd) throw std::runtime_error("end failed");
    }
    bool markHandled = false;
    bool throwOnEvent = false;
    bool throwOnDragEnd = false;

private:
    // The order matters: the call is logged first, and the event is marked handled before a
    // possible throw, so both flags can be used together.
    void note(const char* what, MouseEvent& e) {
        log_.push_back(name_ + ":" + what);
        if (markHandled) e.handled = true;
        if (throwOnEvent) throw std::runtime_error("mouse failed");
    }
    std::string name_;
    std::vector<std::string>& log_;
};

class LogKeys : public BaseKeyboardListener {
public:
    explicit LogKeys(std::vector<std::string>& log) : log_(log) {}
    void onKeyDown(KeyboardEvent& e) override { log_.push_back("keydown " + keyCodeName(e.key)); }
    void onKeyUp(KeyboardEvent& e) override {
        log_.push_back("keyup " + keyCodeName(e.key));
        // Each key release fails once it is logged, which gives the tests a listener error without
        // another class.
        throw std::runtime_error("key failed");
    }
    // The context asks this before delivering, so a Tab must not appear in the log at all.
    bool acceptsKey(const KeyboardEvent& e) const override { return e.key != KeyCode::Tab; }

private:
    std::vector<std::string>& log_;
};

// The cell does not follow from x and y. Unless a test passes one, each event is on the cell in
// row 0, column 0, which matters for double clicks.
MouseEvent at(int x, int y, int row = 0, int col = 0) {
    MouseEvent e;
    e.x = x;
    e.y = y;
    e.cell = CellAddress(row, col);
    return e;
}

KeyboardEvent key(KeyCode k, KeyModifiers m = {}) {
    KeyboardEvent e;
    e.key = k;
    e.modifiers = m;
    return e;
}

}  // namespace

TEST(InputTexts, ModifiersKeysAndHotkeys) {
    EXPECT_EQ(mods(true, false, false, true).toString(), "Meta+Ctrl");
    EXPECT_EQ(mods(true, false, true, true).toString(), "Meta+Ctrl+Shift");
    // No modifiers read "None" on their own, but in front of a key they are left out, as the next
    // line shows.
    EXPECT_EQ(KeyModifiers{}.toString(), "None");
    EXPECT_EQ(hotkeyText(KeyCode::F5, {}), "F5");
    EXPECT_EQ(hotkeyText(KeyCode::F5, mods(true, false, true, false)), "Ctrl+Shift+F5");
    EXPECT_EQ(hotkeyText(KeyCode::F5, mods(true, true, true, true)), "Meta+Ctrl+Alt+Shift+F5");
    EXPECT_EQ(hotkeyText(KeyCode::S, mods(true, false, false, false)), "Ctrl+S");
    // The last pair is a code without a name, which prints as its number.
    for (auto [code, name] : std::vector<std::pair<KeyCode, std::string>>{
             {KeyCode::Escape, "Escape"}, {KeyCode::PageUp, "PageUp"}, {KeyCode::Delete, "Delete"},
             {KeyCode::Digit7, "Digit7"}, {KeyCode::Numpad0, "Numpad0"}, {KeyCode::F12, "F12"},
             {KeyCode::Quote, "Quote"}, {static_cast<KeyCode>(200), "200"}})
        EXPECT_EQ(keyCodeName(code), name);
}

TEST(HotkeyHandlerTest, ContextsFallThroughAndListings) {
    HotkeyHandler handler;
    std::vector<std::string> fired;
    handler.registerCtrl(KeyCode::S, [&] { fired.push_back("save"); return true; }, "Save", "file");
    handler.registerHotkey(KeyCode::F2, {}, [&] { fired.push_back("grid-edit"); return true; }, "Edit", "grid", 0, "grid");
    // This one has the higher priority but returns false, which passes the key on to the next
    // hotkey for the same keys.
    handler.registerHotkey(KeyCode::F5, {}, [&] { fired.push_back("high-declines"); return false; }, "R1", "view", 9, "global");
    handler.registerHotkey(KeyCode::F5, {}, [&] { fired.push_back("low"); return true; }, "R2", "view", 1, "global");

    EXPECT_TRUE(handler.handleKey(key(KeyCode::S, mods(true, false, false, false))));
    EXPECT_FALSE(handler.handleKey(key(KeyCode::S, mods(true, false, true, false))));  // modifiers must match exactly
    // The F2 hotkey belongs to the context "grid", which is not set yet.
    EXPECT_FALSE(handler.handleKey(key(KeyCode::F2)));
    handler.setContext("grid");
    EXPECT_TRUE(handler.handleKey(key(KeyCode::F2)));
    EXPECT_TRUE(handler.handleKey(key(KeyCode::S, mods(true, false, false, false))));  // global fires everywhere
    EXPECT_TRUE(handler.handleKey(key(KeyCode::F5)));
    // "high-declines" stands before "low": both ran for the one F5, and the second answered for
    // it.
    EXPECT_EQ(fired, (std::vector<std::string>{"save", "grid-edit", "save", "high-declines", "low"}));

    // The result tells whether a hotkey with these keys exists, so F9 gives false.
    EXPECT_TRUE(handler.setHotkeyEnabled(KeyCode::F5, {}, false));
    EXPECT_FALSE(handler.setHotkeyEnabled(KeyCode::F9, {}, false));
    handler.setEnabled(false);
    // F2 worked in this context a moment ago, so the refusal comes from the handler being switched
    // off.
    EXPECT_FALSE(handler.handleKey(key(KeyCode::F2)));
    handler.setEnabled(true);

    handler.registerCtrlShift(KeyCode::F5, [] { return true; }, "All", "view");
    const auto list = handler.getHotkeyList(std::string("view"));
    // The two F5 hotkeys and the new one. Disabled hotkeys stay in the listing, marked as such.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].keys, "F5");
    EXPECT_FALSE(list[0].enabled);
    EXPECT_EQ(list[2].keys, "Ctrl+Shift+F5");
    EXPECT_EQ(handler.findHotkeys(std::nullopt, std::string("grid")).size(), 1u);
    // The last hotkey was registered without naming a context and is still found under "global".
    EXPECT_EQ(handler.findHotkeys(std::string("view"), std::string("global")).size(), 3u);

    // Both F5 hotkeys go, whatever their priority. Ctrl+Shift+F5 stays, since the modifiers are
    // part of the match.
    handler.unregisterHotkey(KeyCode::F5, {});
    EXPECT_EQ(handler.getHotkeyList(std::string("view")).size(), 1u);
    handler.removeCategory("view");
    handler.setBinding("save", "Ctrl+S");
    // Setting a name again replaces its text, so this still counts as one binding.
    handler.setBinding("save", "Ctrl+Shift+S");
    EXPECT_EQ(handler.getBinding("save"), "Ctrl+Shift+S");
    EXPECT_EQ(handler.getBinding("nothing"), std::nullopt);
    handler.clearHotkeys();
    EXPECT_TRUE(handler.getHotkeyList(std::nullopt).empty());
    // Bindings are kept apart from the hotkeys, and clearHotkeys() leaves them alone.
    EXPECT_EQ(handler.getBindingCount(), 1u);
}

TEST(HotkeyHandlerTest, ActionErrorsReachTheCallerAndRegistrationsDuringAKeyApplyAfterIt) {
    HotkeyHandler handler;
    int added = 0;
    // The action registers another hotkey for its own key while the key is being handled, and then
    // declines.
    handler.registerHotkey(KeyCode::A, {}, [&] {
        handler.registerHotkey(KeyCode::A, {}, [&] { ++added; return true; }, "", "", 5, "global");
        return false;
    }, "", "", 1, "global");
    // The new hotkey does not take part yet, despite its higher priority, so nobody takes the key.
    EXPECT_FALSE(handler.handleKey(key(KeyCode::A)));
    EXPECT_EQ(added, 0);
    // Now the new hotkey, at 5, comes before the old one at 1 and takes the key. The old action
    // does not run again, so no further hotkey is added.
    EXPECT_TRUE(handler.handleKey(key(KeyCode::A)));
    EXPECT_EQ(added, 1);

    handler.registerHotkey(KeyCode::B, {}, [] () -> bool { throw std::runtime_error("action"); }, "", "", 0, "global");
    // Errors of hotkey actions go to the caller, unlike those of listeners, which the context
    // prints.
    EXPECT_THROW(handler.handleKey(key(KeyCode::B)), std::runtime_error);
    handler.clearHotkeys();  // the list is usable after the exception
    EXPECT_FALSE(handler.handleKey(key(KeyCode::B)));
}

TEST(InputContextKeyboard, HotkeysBeforeListenersAndUsage) {
    InputContext context;
    std::vector<std::string> log;
    context.addKeyboardListener(std::make_shared<LogKeys>(log));
    context.getHotkeyHandler().registerCtrl(KeyCode::S, [] { return true; }, "Save", "file");
    context.getHotkeyHandler().registerCtrl(KeyCode::Z, [] { return false; }, "Declines", "edit");

    KeyboardEvent save = key(KeyCode::S, mods(true, false, false, false));
    context.dispatchKeyboardEvent("keydown", save);
    // A hotkey that takes the key marks the event handled and keeps it from the listeners: the log
    // below has no "keydown S".
    EXPECT_TRUE(save.handled);
    KeyboardEvent declined = key(KeyCode::Z, mods(true, false, false, false));
    context.dispatchKeyboardEvent("keydown", declined);
    // The action ran but returned false, so the event stays unhandled and the listener gets it, as
    // "keydown Z" below shows.
    EXPECT_FALSE(declined.handled);
    KeyboardEvent tab = key(KeyCode::Tab);
    context.dispatchKeyboardEvent("keydown", tab);  // not accepted by the listener
    KeyboardEvent up = key(KeyCode::Enter);
    testing::internal::CaptureStdout();
    context.dispatchKeyboardEvent("keyup", up);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Keyboard listener error: key failed\n");
    KeyboardEvent odd = key(KeyCode::Enter);
    // An event name the context does not know reaches nobody, though it is still counted.
    context.dispatchKeyboardEvent("keysmash", odd);
    // The event is still marked handled from its first dispatch; the hotkey fires again all the
    // same, which makes two uses.
    context.dispatchKeyboardEvent("keydown", save);

    EXPECT_EQ(log, (std::vector<std::string>{"keydown Z", "keyup Enter"}));
    const InputStatistics stats = context.getStatistics();
    // All six dispatches count: S twice, Z, Tab, the release of Enter and the unknown name.
    EXPECT_EQ(stats.keyboardEventCount, 6u);
    EXPECT_EQ(stats.mostUsedHotkey, "Ctrl+S");
    EXPECT_EQ(stats.mostUsedHotkeyCount, 2);
    context.resetStatistics();
    EXPECT_EQ(stats.hotkeyUsage.at("Ctrl+S"), 2);  // a copy survives the reset
    EXPECT_EQ(context.getStatistics().mostUsedHotkeyCount, 0);
    EXPECT_EQ(context.getStatistics().keyboardEventCount, 0u);
}

TEST(InputContextMouse, DoubleClicksOnTheInjectedClock) {
    struct Case {
        const char* name;
        // The times are readings of the test's own clock, not pauses between the clicks.
        std::vector<std::pair<int64_t, int>> clicks;  // (milliseconds, column)
        std::vector<std::string> expected;
    };
    // The limit is exclusive: 499 ms makes a double click, 500 ms does not, and a double click
    // replaces the second click instead of following it. In the third case the clicks on column 0
    // are 200 ms apart, but the one on column 1 between them breaks the pair. In the last, a click
    // at 10 ms must not pair with a click at time 0 that never happened.
    const std::vector<Case> cases = {
        {"499 ms apart", {{1000, 0}, {1499, 0}}, {"l:click", "l:doubleclick"}},
        {"500 ms apart", {{1000, 0}, {1500, 0}}, {"l:click", "l:click"}},
        {"another cell between", {{1000, 0}, {1100, 1}, {1200, 0}}, {"l:click", "l:click", "l:click"}},
        {"first click right after start", {{10, 0}}, {"l:click"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t now = 0;
        // The context reads the time through this function, which refers to the variable, so
        // setting it before each dispatch decides when the click happens.
        InputContext context([&] { return now; });
        std::vector<std::string> log;
        context.addMouseListener(std::make_shared<LogMouse>("l", 0, log));
        for (auto [ms, col] : c.clicks) {
            now = ms;
            MouseEvent e = at(0, 0, 0, col);
            context.dispatchMouseEvent("click", e);
        }
        EXPECT_EQ(log, c.expected);
    }
}

TEST(InputContextMouse, DragsStartBeyondTheThreshold) {
    // The straight-line distance has to be more than 5 pixels: (3, 4) and (5, 0) are exactly 5 and
    // start nothing, while (5, 1) is about 5.1 and does. Adding dx and dy would already start a
    // drag at (3, 4).
    for (auto [dx, dy, starts] : std::vector<std::tuple<int, int, bool>>{{3, 4, false}, {5, 0, false}, {5, 1, true}}) {
        SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
        InputContext context;
        std::vector<std::string> log;
        context.addMouseListener(std::make_shared<LogMouse>("l", 0, log));
        MouseEvent down = at(10, 10), move = at(10 + dx, 10 + dy), up = at(10 + dx, 10 + dy);
        context.dispatchMouseEvent("mousedown", down);
        context.dispatchMouseEvent("mousemove", move);
        EXPECT_EQ(context.isDragging(), starts);
        context.dispatchMouseEvent("mouseup", up);
        EXPECT_FALSE(context.isDragging());
        const std::string x = std::to_string(10 + dx);
        // The drag starts at x 10, where the button went down, not where the move ended. The start
        // comes before the move that caused it and the end before the release; the first move
        // brings no separate drag call.
        if (starts)
            EXPECT_EQ(log, (std::vector<std::string>{"l:mousedown", "l:dragstart@10", "l:mousemove",
                                                     "l:dragend@" + x, "l:mouseup"}));
        else
            EXPECT_EQ(log, (std::vector<std::string>{"l:mousedown", "l:mousemove", "l:mouseup"}));
    }
    // A move without a button held never drags.
    InputContext context;
    MouseEvent far = at(100, 100);
    context.dispatchMouseEvent("mousemove", far);
    EXPECT_FALSE(context.isDragging());
}

TEST(InputContextMouse, HandledStopsDeliveryAndErrorsArePrinted) {
    InputContext context;
    std::vector<std::string> log;
    auto first = std::make_shared<LogMouse>("first", 9, log);
    auto thrower = std::make_shared<LogMouse>("thrower", 5, log);
    auto last = std::make_shared<LogMouse>("last", 1, log);
    thrower->throwOnEvent = true;
    thrower->throwOnDragEnd = true;
    // Added out of order on purpose, so that the priorities 9, 5 and 1 decide the calls.
    context.addMouseListener(last);
    context.addMouseListener(first);
    context.addMouseListener(thrower);

    testing::internal::CaptureStdout();
    // Twenty pixels are well beyond the threshold, so these three events also start and end a
    // drag.
    MouseEvent down = at(0, 0), move = at(20, 0), up = at(20, 0);
    context.dispatchMouseEvent("mousedown", down);
    context.dispatchMouseEvent("mousemove", move);
    context.dispatchMouseEvent("mouseup", up);
    const std::string out = testing::internal::GetCapturedStdout();
    // The thrower fails at each of the three events, so the output is searched for the messages
    // and not compared as a whole.
    EXPECT_NE(out.find("Mouse listener error: mouse failed\n"), std::string::npos);
    EXPECT_NE(out.find("Drag end listener error: end failed\n"), std::string::npos);
    // The last listener comes after the thrower, so its entries show that delivery goes on after
    // an error, for plain events and for the end of a drag.
    EXPECT_EQ(std::count(log.begin(), log.end(), "last:mouseup"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "last:dragend@20"), 1);

    log.clear();
    first->markHandled = true;
    MouseEvent again = at(0, 0);
    context.dispatchMouseEvent("mousedown", again);
    EXPECT_TRUE(again.handled);
    // The handled mark stops the walk after the first listener, so the thrower and the last one
    // are not called.
    EXPECT_EQ(log, (std::vector<std::string>{"first:mousedown"}));

    log.clear();
    // The first listener would keep the event from the others; without it, an empty log below
    // means that nobody at all was called.
    context.removeMouseListener(first.get());
    MouseEvent unknown = at(0, 0);
    context.dispatchMouseEvent("hover", unknown);
    EXPECT_TRUE(log.empty());
    // Three events of the drag, the handled press and the unknown name.
    EXPECT_EQ(context.getStatistics().mouseEventCount, 5u);
}

TEST(InputContextBuffer, ReplaysToTheDispatcherThatHeldEachEvent) {
    InputContext context;
    std::vector<std::string> log;
    context.addMouseListener(std::make_shared<LogMouse>("m", 0, log));
    context.addKeyboardListener(std::make_shared<LogKeys>(log));

    context.setBuffering(true);
    for (const char* name : {"click", "contextmenu", "wheel", "mousedown"}) {
        // This event is gone at the end of each pass, so the context has to hold a copy for the
        // later replay.
        MouseEvent e = at(0, 0);
        context.dispatchMouseEvent(name, e);
    }
    KeyboardEvent k = key(KeyCode::Q);
    context.dispatchKeyboardEvent("keydown", k);
    EXPECT_TRUE(log.empty());
    // Held events are counted as they come in, before any listener has seen them.
    EXPECT_EQ(context.getStatistics().mouseEventCount, 4u);

    // Flushing while buffering still on delivers the held events once.
    context.flushBuffer();
    EXPECT_EQ(log, (std::vector<std::string>{"m:click", "m:contextmenu", "m:wheel", "m:mousedown", "keydown Q"}));
    // The replay goes through the dispatchers again, so each event counts twice: 4 + 4 for the
    // mouse, 1 + 1 for the keyboard.
    EXPECT_EQ(context.getStatistics().mouseEventCount, 8u);
    EXPECT_EQ(context.getStatistics().keyboardEventCount, 2u);
    log.clear();
    context.setBuffering(false);
    // Nothing is left to deliver; an event still in the buffer would show up here a second time.
    EXPECT_TRUE(log.empty());

    MouseEvent wheel = at(0, 0);
    context.setBuffering(true);
    context.dispatchMouseEvent("wheel", wheel);
    // Switching buffering off delivers what is held, without a call to flushBuffer().
    context.setBuffering(false);
    EXPECT_EQ(log, (std::vector<std::string>{"m:wheel"}));
}

TEST(InputContextListeners, ListenerAddedOrRemovedDuringAnEventTakesPartFromTheNext) {
    InputContext context;
    std::vector<std::string> log;
    auto added = std::make_shared<LogMouse>("added", 0, log);
    struct Adder : BaseMouseListener {
        InputContext* context = nullptr;
        std::shared_ptr<IMouseListener> toAdd;
        void onMouseDown(MouseEvent&) override {
            context->addMouseListener(toAdd);
            // The listener takes itself out of the list while it is being called; the test's own
            // pointer to it keeps the object alive.
            context->removeMouseListener(this);
        }
    };
    auto adder = std::make_shared<Adder>();
    adder->priority = 5;
    adder->context = &context;
    adder->toAdd = added;
    context.addMouseListener(adder);
    context.addMouseListener(std::make_shared<LogMouse>("other", 1, log));
    MouseEvent e = at(0, 0);
    context.dispatchMouseEvent("mousedown", e);
    // The adder runs first, at 5. Its changes to the list do not keep "other" from its turn, and
    // "added" has to wait.
    EXPECT_EQ(log, (std::vector<std::string>{"other:mousedown"}));
    log.clear();
    context.dispatchMouseEvent("mouseup", e);
    // "added" has the lowest priority, 0, and so comes after "other" at 1.
    EXPECT_EQ(log, (std::vector<std::string>{"other:mouseup", "added:mouseup"}));
}
