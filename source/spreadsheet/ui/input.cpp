/*
 * Routes mouse and keyboard events, identified by name, to hotkey actions and listeners. A
 * dispatched event is either held in the buffer or processed at once, and a flush replays held
 * events through the same two functions with holding switched off. A mouse event first updates the
 * drag and click state, which can notify listeners on its own, and then goes to the handler chosen
 * by its name. A keydown is offered to the hotkeys first and reaches the keyboard listeners only
 * if no action takes it. Actions and listeners run in the middle of a dispatch and may call back
 * in, so several steps here depend on their order.
 */
#include "spreadsheet/ui/input.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "spreadsheet/core/clock.h"
#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::ui {

namespace {

// Names of the keys outside the runs of digits, letters, numpad digits and F keys.
struct NamedKey {
    KeyCode key;
    const char* name;
};
// Searched by keyCodeName only after its range checks. A KeyCode member outside those ranges needs
// a row here, or it is shown as a bare number.
constexpr NamedKey kNamedKeys[] = {
    {KeyCode::None, "None"},
    {KeyCode::Backspace, "Backspace"},
    {KeyCode::Tab, "Tab"},
    {KeyCode::Enter, "Enter"},
    {KeyCode::Pause, "Pause"},
    {KeyCode::CapsLock, "CapsLock"},
    {KeyCode::Escape, "Escape"},
    {KeyCode::Space, "Space"},
    {KeyCode::PageUp, "PageUp"},
    {KeyCode::PageDown, "PageDown"},
    {KeyCode::End, "End"},
    {KeyCode::Home, "Home"},
    {KeyCode::ArrowLeft, "ArrowLeft"},
    {KeyCode::ArrowUp, "ArrowUp"},
    {KeyCode::ArrowRight, "ArrowRight"},
    {KeyCode::ArrowDown, "ArrowDown"},
    {KeyCode::PrintScreen, "PrintScreen"},
    {KeyCode::Insert, "Insert"},
    {KeyCode::Delete, "Delete"},
    {KeyCode::NumpadMultiply, "NumpadMultiply"},
    {KeyCode::NumpadAdd, "NumpadAdd"},
    {KeyCode::NumpadSubtract, "NumpadSubtract"},
    {KeyCode::NumpadDecimal, "NumpadDecimal"},
    {KeyCode::NumpadDivide, "NumpadDivide"},
    {KeyCode::NumLock, "NumLock"},
    {KeyCode::ScrollLock, "ScrollLock"},
    {KeyCode::Semicolon, "Semicolon"},
    {KeyCode::Equals, "Equals"},
    {KeyCode::Comma, "Comma"},
    {KeyCode::Minus, "Minus"},
    {KeyCode::Period, "Period"},
    {KeyCode::Slash, "Slash"},
    {KeyCode::Backtick, "Backtick"},
    {KeyCode::LeftBracket, "LeftBracket"},
    {KeyCode::Backslash, "Backslash"},
    {KeyCode::RightBracket, "RightBracket"},
    {KeyCode::Quote, "Quote"},
};

// Wall-clock seconds for event stamps. They are too coarse for click intervals and can jump when
// the system clock is set; those intervals use steadyMillis instead.
int64_t unixSecondsNow() { return core::unixSeconds(std::chrono::system_clock::now()); }

// Runs one call on a listener and prints a std::exception instead of passing it on, so the
// surrounding walk can continue with the next listener. The pointer is dereferenced unchecked,
// which works because the add methods refuse null listeners.
template <class Listener, class Call>
void callListener(Listener& listener, const char* errorPrefix, Call&& call) {
    try {
        call(*listener);
    } catch (const std::exception& e) {
        core::types::printLine("%s%s", errorPrefix, e.what());
    }
}

}  // namespace

std::string KeyModifiers::toString() const {
    std::string text;
    auto add = [&](bool set, const char* name) {
        if (!set) return;
        if (!text.empty()) text += '+';
        text += name;
    };
    // The order of these calls fixes the order in the text, so one combination has exactly one
    // spelling. countHotkey depends on that, since it counts by text.
    add(meta, "Meta");
    add(ctrl, "Ctrl");
    add(alt, "Alt");
    add(shift, "Shift");
    return text.empty() ? "None" : text;
}

// Digits, letters, numpad digits and F keys are computed from their consecutive codes, the rest
// looked up in the table. For example 53 gives "Digit5", 101 gives "Numpad5" and 116 gives "F5"
// (116 - 111); 200 matches nothing and gives "200".
std::string keyCodeName(KeyCode key) {
    const auto code = static_cast<int32_t>(key);
    if (code >= 48 && code <= 57) return "Digit" + std::to_string(code - 48);
    // Letter key codes equal the ASCII capitals, so the code is the character itself: 83 gives
    // "S".
    if (code >= 65 && code <= 90) return std::string(1, static_cast<char>(code));
    if (code >= 96 && code <= 105) return "Numpad" + std::to_string(code - 96);
    if (code >= 112 && code <= 123) return "F" + std::to_string(code - 111);
    for (const NamedKey& named : kNamedKeys)
        if (named.key == key) return named.name;
    return std::to_string(code);
}

std::string hotkeyText(KeyCode key, const KeyModifiers& modifiers) {
    // Without this check a plain key would read "None+S", because toString answers "None" for an
    // empty set.
    if (!modifiers.any()) return keyCodeName(key);
    return modifiers.toString() + "+" + keyCodeName(key);
}

// ---- hotkeys ----

void HotkeyHandler::registerHotkey(KeyCode key, KeyModifiers modifiers, std::function<bool()> action,
                                   std::string description, std::string category, int32_t priority,
                                   std::string context) {
    // The priority goes in twice: inside the record, where findHotkeys callers can read it, and as
    // the list's own insertion priority.
    hotkeys.insert(Hotkey{key, modifiers, std::move(action), std::move(description), std::move(category), true,
                          priority, std::move(context)},
                   priority);
}

// Like the three shorthands below, registers with priority 0 in the "global" context, so the
// hotkey is active whatever the current context is. Modifiers are compared exactly: a Ctrl+S
// hotkey does not fire on Ctrl+Shift+S.
void HotkeyHandler::registerCtrl(KeyCode key, std::function<bool()> action, std::string description,
                                 std::string category) {
    registerHotkey(key, KeyModifiers{.ctrl = true}, std::move(action), std::move(description), std::move(category), 0,
                   "global");
}

void HotkeyHandler::registerShift(KeyCode key, std::function<bool()> action, std::string description,
                                  std::string category) {
    registerHotkey(key, KeyModifiers{.shift = true}, std::move(action), std::move(description), std::move(category),
                   0, "global");
}

void HotkeyHandler::registerAlt(KeyCode key, std::function<bool()> action, std::string description,
                                std::string category) {
    registerHotkey(key, KeyModifiers{.alt = true}, std::move(action), std::move(description), std::move(category), 0,
                   "global");
}

void HotkeyHandler::registerCtrlShift(KeyCode key, std::function<bool()> action, std::string description,
                                      std::string category) {
    registerHotkey(key, KeyModifiers{.ctrl = true, .shift = true}, std::move(action), std::move(description),
                   std::move(category), 0, "global");
}

// Switches the single entry findFirst returns, whatever its context; other entries with the same
// combination keep their state. Answers false when there is none.
bool HotkeyHandler::setHotkeyEnabled(KeyCode key, KeyModifiers modifiers, bool value) {
    Hotkey* found = hotkeys.findFirst([&](const Hotkey& h) { return h.key == key && h.modifiers == modifiers; });
    if (!found) return false;
    found->enabled = value;
    return true;
}

bool HotkeyHandler::handleKey(const KeyboardEvent& event) {
    if (!enabled) return false;
    bool handled = false;
    // The callback returns true to go on to the next hotkey and false to stop. A skipped entry
    // therefore returns true, and an action's answer is inverted.
    hotkeys.walk([&](Hotkey& h) {
        if (!h.enabled || (h.context != "global" && h.context != currentContext)) return true;
        // An entry registered without an action is passed over, as calling an empty std::function
        // would throw.
        if (h.key != event.key || !(h.modifiers == event.modifiers) || !h.action) return true;
        handled = h.action();
        return !handled;
    });
    return handled;
}

// An absent filter matches everything, and two given filters must both match. The results are
// copies, so editing one leaves the registered hotkey unchanged.
std::vector<HotkeyHandler::Hotkey> HotkeyHandler::findHotkeys(const std::optional<std::string>& category,
                                                              const std::optional<std::string>& context) const {
    std::vector<Hotkey> found;
    for (const auto& entry : hotkeys.entries()) {
        if (category && entry.item.category != *category) continue;
        if (context && entry.item.context != *context) continue;
        found.push_back(entry.item);
    }
    return found;
}

std::vector<HotkeyInfo> HotkeyHandler::getHotkeyList(const std::optional<std::string>& category) const {
    std::vector<HotkeyInfo> list;
    for (const Hotkey& h : findHotkeys(category, std::nullopt))
        list.push_back(HotkeyInfo{hotkeyText(h.key, h.modifiers), h.description, h.category, h.enabled, h.context});
    return list;
}

std::optional<std::string> HotkeyHandler::getBinding(const std::string& name) const {
    auto it = bindings.find(name);
    // A missing name gives nullopt, which keeps it distinct from a binding stored as empty text.
    if (it == bindings.end()) return std::nullopt;
    return it->second;
}

void HotkeyHandler::removeCategory(const std::string& category) {
    // The category is captured by value so the predicate does not depend on the caller's string,
    // should the removal be carried out only after the running key.
    hotkeys.removeIf([category](const Hotkey& h) { return h.category == category; });
}

// Removes the combination in every context, not just the current one.
void HotkeyHandler::unregisterHotkey(KeyCode key, KeyModifiers modifiers) {
    hotkeys.removeIf([key, modifiers](const Hotkey& h) { return h.key == key && h.modifiers == modifiers; });
}

// ---- input context ----

InputContext::InputContext(std::function<int64_t()> steadyMillis_)
    : steadyMillis(steadyMillis_ ? std::move(steadyMillis_) : std::function<int64_t()>(core::steadyMilliseconds)) {}

void InputContext::addMouseListener(std::shared_ptr<IMouseListener> listener) {
    if (!listener) return;
    // Read before the pointer is moved into the list; inside the insert call, the order of the two
    // would not be guaranteed. The priority is taken once, so changing it on the listener later
    // does not move the entry.
    const int32_t priority = listener->getPriority();
    mouseListeners.insert(std::move(listener), priority);
}

void InputContext::addKeyboardListener(std::shared_ptr<IKeyboardListener> listener) {
    if (!listener) return;
    const int32_t priority = listener->getPriority();
    keyboardListeners.insert(std::move(listener), priority);
}

// Matches by address only and never dereferences the argument. A listener added twice is matched
// twice.
void InputContext::removeMouseListener(const IMouseListener* listener) {
    mouseListeners.removeIf([listener](const std::shared_ptr<IMouseListener>& l) { return l.get() == listener; });
}

void InputContext::removeKeyboardListener(const IKeyboardListener* listener) {
    keyboardListeners.removeIf([listener](const std::shared_ptr<IKeyboardListener>& l) { return l.get() == listener; });
}

void InputContext::dispatchMouseEvent(const std::string& name, MouseEvent& event) { mouseEvent(name, event, true); }

void InputContext::dispatchKeyboardEvent(const std::string& name, KeyboardEvent& event) {
    keyboardEvent(name, event, true);
}

// Common path for fresh and replayed mouse events; mayBuffer is false on replay, so a held event
// cannot be held again.
void InputContext::mouseEvent(const std::string& name, MouseEvent& event, bool mayBuffer) {
    ++mouseEventCount;
    event.timestamp = unixSecondsNow();
    if (buffering && mayBuffer) {
        // The buffer keeps a copy. Whatever listeners set on it during replay, such as handled,
        // does not reach the record of the original dispatcher.
        buffer.push_back(BufferedEvent{name, event, KeyboardEvent{}, event.timestamp, true});
        return;
    }
    // Listeners added during this event (by drag or event handlers) take part from the next one.
    core::PriorityList<std::shared_ptr<IMouseListener>>::WalkGuard held(mouseListeners);

    if (name == "mousedown") {
        buttonDown = true;
        // A further button pressed during a drag must not replace the drag's starting point.
        if (!dragging) {
            dragState = DragState{};
            dragState.start = event;
            dragState.current = event;
        }
    } else if (name == "mousemove") {
        if (dragging || buttonDown) dragMove(event);
    } else if (name == "mouseup") {
        buttonDown = false;
        if (dragging) {
            dragState.current = event;
            // Sent while dragging is still true, so isDragging() answers true inside onDragEnd and
            // false by the time onMouseUp arrives.
            notifyDrag(&IMouseListener::onDragEnd, "Drag end listener error: ");
            dragging = false;
        }
    } else if (name == "click") {
        const int64_t now = steadyMillis();
        // A double click needs the same cell, not the same pixel, and strictly less than the
        // interval: with 500 ms, clicks at 1000 and 1499 pair up, clicks at 1000 and 1500 do not.
        // Before the first click lastClickTime is empty and nothing pairs.
        const bool isDouble = lastClickTime && event.cell == lastClickCell && now - *lastClickTime < doubleClickInterval;
        lastClickTime = now;
        lastClickCell = event.cell;
        if (isDouble) {
            // The second click is delivered as a doubleclick in place of a click. The nested call
            // cannot be buffered, since this point is reached only when holding does not apply,
            // and it goes no deeper because "doubleclick" has no branch above.
            mouseEvent("doubleclick", event, mayBuffer);
            return;
        }
    }
    deliverMouse(name, event);
}

// Distance is measured from the mousedown, so many small moves add up. The move that crosses the
// threshold sends onDragStart, and onDrag begins with the next move.
void InputContext::dragMove(const MouseEvent& event) {
    if (dragging) {
        dragState.current = event;
        notifyDrag(&IMouseListener::onDrag, "Drag listener error: ");
        return;
    }
    const float dx = static_cast<float>(event.x - dragState.start.x);
    const float dy = static_cast<float>(event.y - dragState.start.y);
    // Strictly greater: with the default threshold of 5, an offset of (3, 4) has length 5 and
    // starts nothing, while (4, 4), about 5.66, starts the drag.
    if (std::sqrt(dx * dx + dy * dy) > dragThreshold) {
        dragging = true;
        notifyDrag(&IMouseListener::onDragStart, "Drag start listener error: ");
    }
}

void InputContext::notifyDrag(void (IMouseListener::*handler)(const DragState&), const char* errorPrefix) {
    mouseListeners.walk([&](std::shared_ptr<IMouseListener>& listener) {
        // Each listener gets its own copy, because a handler that dispatches another mouse event
        // can change dragState while its reference is still in use.
        const DragState copy = dragState;
        callListener(listener, errorPrefix, [&](IMouseListener& l) { (l.*handler)(copy); });
        return true;
    });
}

void InputContext::deliverMouse(const std::string& name, MouseEvent& event) {
    static const std::map<std::string, void (IMouseListener::*)(MouseEvent&)> kHandlers = {
        {"click", &IMouseListener::onClick},
        {"doubleclick", &IMouseListener::onDoubleClick},
        {"mousedown", &IMouseListener::onMouseDown},
        {"mouseup", &IMouseListener::onMouseUp},
        {"mousemove", &IMouseListener::onMouseMove},
        {"mouseenter", &IMouseListener::onMouseEnter},
        {"mouseleave", &IMouseListener::onMouseLeave},
        {"contextmenu", &IMouseListener::onContextMenu},
        {"wheel", &IMouseListener::onWheel},
    };
    auto found = kHandlers.find(name);
    // Names without a handler are ignored here without an error.
    if (found == kHandlers.end()) return;
    const auto handler = found->second;
    mouseListeners.walk([&](std::shared_ptr<IMouseListener>& listener) {
        // Checked before each listener, so an event that arrives already handled reaches none of
        // them.
        if (event.handled) return false;
        if (!listener->acceptsEvent(event)) return true;
        callListener(listener, "Mouse listener error: ", [&](IMouseListener& l) { (l.*handler)(event); });
        return true;
    });
}

void InputContext::keyboardEvent(const std::string& name, KeyboardEvent& event, bool mayBuffer) {
    ++keyboardEventCount;
    event.timestamp = unixSecondsNow();
    if (buffering && mayBuffer) {
        buffer.push_back(BufferedEvent{name, MouseEvent{}, event, event.timestamp, false});
        return;
    }
    // Only keydown is tried as a hotkey, so the keyup of the same combination still goes to the
    // listeners. isRepeat is not consulted: a repeated keydown runs the action again.
    if (name == "keydown" && hotkeys.handleKey(event)) {
        // Tells the dispatching caller that the key was taken, as no listener will see it.
        event.handled = true;
        countHotkey(hotkeyText(event.key, event.modifiers));
        return;
    }
    deliverKeyboard(name, event);
}

void InputContext::countHotkey(const std::string& text) {
    ++hotkeyUsage[text];
    std::string best;
    int32_t bestCount = 0;
    for (const auto& [hotkey, count] : hotkeyUsage) {
        // Strictly greater, so in a tie the text that sorts first in the map wins: with "Ctrl+C"
        // and "Ctrl+S" both at 2, "Ctrl+C" is reported.
        if (count > bestCount) {
            best = hotkey;
            bestCount = count;
        }
    }
    mostUsedHotkey = best;
}

void InputContext::deliverKeyboard(const std::string& name, KeyboardEvent& event) {
    void (IKeyboardListener::*handler)(KeyboardEvent&) = nullptr;
    if (name == "keydown") handler = &IKeyboardListener::onKeyDown;
    else if (name == "keyup") handler = &IKeyboardListener::onKeyUp;
    else if (name == "keypress") handler = &IKeyboardListener::onKeyPress;
    else return;
    // Same rules as deliverMouse: a handled event ends the walk, and a listener that declines the
    // key is skipped.
    keyboardListeners.walk([&](std::shared_ptr<IKeyboardListener>& listener) {
        if (event.handled) return false;
        if (!listener->acceptsKey(event)) return true;
        callListener(listener, "Keyboard listener error: ", [&](IKeyboardListener& l) { (l.*handler)(event); });
        return true;
    });
}

void InputContext::setBuffering(bool value) {
    // Cleared before the flush, so events that listeners dispatch during the replay are processed
    // at once instead of being left in the buffer.
    buffering = value;
    if (!value) flushBuffer();
}

// Replays in arrival order, with mouse and keyboard events sharing one sequence. It may run while
// buffering stays on; events dispatched meanwhile then collect in the emptied buffer until the
// next flush, without disturbing this loop.
void InputContext::flushBuffer() {
    // Take the held events out first: replaying them never buffers them again.
    for (BufferedEvent& held : std::exchange(buffer, {})) {
        if (held.fromMouse) mouseEvent(held.name, held.mouse, false);
        else keyboardEvent(held.name, held.keyboard, false);
    }
}

InputStatistics InputContext::getStatistics() const {
    InputStatistics stats;
    stats.mouseEventCount = mouseEventCount;
    stats.keyboardEventCount = keyboardEventCount;
    stats.mostUsedHotkey = mostUsedHotkey;
    auto it = hotkeyUsage.find(mostUsedHotkey);
    // Before the first hotkey use and after a reset, the name has no entry in the map and the
    // count is 0.
    stats.mostUsedHotkeyCount = it == hotkeyUsage.end() ? 0 : it->second;
    stats.hotkeyUsage = hotkeyUsage;
    return stats;
}

// Clears the counters and the favourite together so they stay consistent; held events and the drag
// and click state are untouched.
void InputContext::resetStatistics() {
    mouseEventCount = 0;
    keyboardEventCount = 0;
    hotkeyUsage.clear();
    mostUsedHotkey.clear();
}

}  // namespace spreadsheet::ui
