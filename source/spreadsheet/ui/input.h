#pragma once
// A window-system-neutral model of keyboard and mouse input for a sheet view:
// event records, listener interfaces with priorities, hotkeys bound to actions
// in named contexts, and an InputContext that routes named events to hotkeys
// and listeners, detects double clicks and drags, can hold events back in a
// buffer and keeps usage statistics. A host feeds it events by name.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/core/priority_list.h"
#include "spreadsheet/core/types/address.h"

namespace spreadsheet::ui {

using core::types::CellAddress;

struct KeyModifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;

    bool any() const { return ctrl || alt || shift || meta; }
    // "Meta", "Ctrl", "Alt", "Shift" (those set, in this order) joined by "+"; "None" when none is set.
    std::string toString() const;
    bool operator==(const KeyModifiers&) const = default;
};

// Virtual-key numbers of the keys.
enum class KeyCode : int32_t {
    None = 0, Backspace = 8, Tab = 9, Enter = 13, Pause = 19, CapsLock = 20, Escape = 27, Space = 32,
    PageUp = 33, PageDown = 34, End = 35, Home = 36,
    ArrowLeft = 37, ArrowUp = 38, ArrowRight = 39, ArrowDown = 40,
    PrintScreen = 44, Insert = 45, Delete = 46,
    Digit0 = 48, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    A = 65, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Numpad0 = 96, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    NumpadMultiply = 106, NumpadAdd = 107, NumpadSubtract = 109, NumpadDecimal = 110, NumpadDivide = 111,
    F1 = 112, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    NumLock = 144, ScrollLock = 145,
    Semicolon = 186, Equals = 187, Comma = 188, Minus = 189, Period = 190, Slash = 191, Backtick = 192,
    LeftBracket = 219, Backslash = 220, RightBracket = 221, Quote = 222,
};

// The member's name ("PageUp", "F5"); a number that names no member reads as its digits.
std::string keyCodeName(KeyCode key);

enum class MouseButton : int32_t { Left = 0, Middle = 1, Right = 2, Back = 3, Forward = 4 };

struct MouseEvent {
    int32_t x = 0;
    int32_t y = 0;
    int32_t screenX = 0;
    int32_t screenY = 0;
    CellAddress cell;
    MouseButton button = MouseButton::Left;
    KeyModifiers modifiers;
    int32_t clickCount = 1;
    bool handled = false;
    int64_t timestamp = 0;  // Unix seconds, set at dispatch
    bool stateFlags[4] = {false, false, false, false};
    int32_t detail = 0;
    bool extraFlag = false;
};

struct KeyboardEvent {
    KeyCode key = KeyCode::None;
    char character = 0;
    KeyModifiers modifiers;
    bool handled = false;
    bool isRepeat = false;
    int64_t timestamp = 0;  // Unix seconds, set at dispatch
    bool extraFlag = false;
    CellAddress cell;
};

struct DragState {
    MouseEvent start;    // the event of the mousedown
    MouseEvent current;  // the latest event of the drag
    int32_t deltaX = 0;  // kept for hosts; zeroed at every mousedown
    int32_t deltaY = 0;
};

struct BufferedEvent {
    std::string name;
    MouseEvent mouse;
    KeyboardEvent keyboard;
    int64_t timestamp = 0;
    bool fromMouse = false;  // held back by the mouse dispatcher, replayed through it
};

struct HotkeyInfo {
    std::string keys;
    std::string description;
    std::string category;
    bool enabled = true;
    std::string context;
};

struct InputStatistics {
    uint64_t mouseEventCount = 0;
    uint64_t keyboardEventCount = 0;
    std::string mostUsedHotkey;
    int32_t mostUsedHotkeyCount = 0;
    std::map<std::string, int32_t> hotkeyUsage;  // a copy
};

// "Ctrl+S", "Meta+Ctrl+Alt+Shift+F5", or the key's name alone.
std::string hotkeyText(KeyCode key, const KeyModifiers& modifiers);

class IMouseListener {
public:
    virtual ~IMouseListener() = default;
    virtual void onClick(MouseEvent&) {}
    virtual void onDoubleClick(MouseEvent&) {}
    virtual void onMouseDown(MouseEvent&) {}
    virtual void onMouseUp(MouseEvent&) {}
    virtual void onMouseMove(MouseEvent&) {}
    virtual void onMouseEnter(MouseEvent&) {}
    virtual void onMouseLeave(MouseEvent&) {}
    virtual void onMouseHover(MouseEvent&) {}  // not sent by InputContext
    virtual void onTripleClick(MouseEvent&) {}  // not sent by InputContext
    virtual void onContextMenu(MouseEvent&) {}
    virtual void onWheel(MouseEvent&) {}
    virtual void onDragStart(const DragState&) {}
    virtual void onDrag(const DragState&) {}
    virtual void onDragEnd(const DragState&) {}
    virtual void onDragEnter(const DragState&) {}  // not sent by InputContext
    virtual void onDragOver(const DragState&) {}   // not sent by InputContext
    virtual void onDrop(const DragState&) {}       // not sent by InputContext
    virtual int32_t getPriority() const = 0;
    virtual bool acceptsEvent(const MouseEvent&) const { return true; }
};

class IKeyboardListener {
public:
    virtual ~IKeyboardListener() = default;
    virtual void onKeyDown(KeyboardEvent&) {}
    virtual void onKeyUp(KeyboardEvent&) {}
    virtual void onKeyPress(KeyboardEvent&) {}
    // Not sent by InputContext.
    virtual void onTextInput(KeyboardEvent&) {}
    virtual void onFocusGained(KeyboardEvent&) {}
    virtual void onFocusLost(KeyboardEvent&) {}
    virtual void onCompositionStart(KeyboardEvent&) {}
    virtual void onCompositionEnd(KeyboardEvent&) {}
    virtual int32_t getPriority() const = 0;
    virtual bool acceptsKey(const KeyboardEvent&) const { return true; }
};

class BaseMouseListener : public IMouseListener {
public:
    int32_t getPriority() const override { return priority; }
    int32_t priority = 0;
};

class BaseKeyboardListener : public IKeyboardListener {
public:
    int32_t getPriority() const override { return priority; }
    int32_t priority = 0;
};

// Key combinations bound to actions. An action answers true when it handled
// the key; false lets the next matching hotkey try. Actions' exceptions go to
// the caller. Hotkeys registered or removed by an action apply once the
// running key has been handled.
class HotkeyHandler {
public:
    struct Hotkey {
        KeyCode key = KeyCode::None;
        KeyModifiers modifiers;
        std::function<bool()> action;
        std::string description;
        std::string category;
        bool enabled = true;
        int32_t priority = 0;
        std::string context = "global";  // "global" matches every context
    };

    virtual ~HotkeyHandler() = default;

    virtual void registerHotkey(KeyCode key, KeyModifiers modifiers, std::function<bool()> action,
                                std::string description, std::string category, int32_t priority,
                                std::string context);
    virtual void registerCtrl(KeyCode key, std::function<bool()> action, std::string description, std::string category);
    virtual void registerShift(KeyCode key, std::function<bool()> action, std::string description,
                               std::string category);
    virtual void registerAlt(KeyCode key, std::function<bool()> action, std::string description, std::string category);
    virtual void registerCtrlShift(KeyCode key, std::function<bool()> action, std::string description,
                                   std::string category);
    virtual void setContext(std::string context) { currentContext = std::move(context); }
    virtual std::string getContext() const { return currentContext; }
    virtual void setEnabled(bool value) { enabled = value; }
    virtual bool setHotkeyEnabled(KeyCode key, KeyModifiers modifiers, bool value);
    virtual bool handleKey(const KeyboardEvent& event);
    virtual std::vector<Hotkey> findHotkeys(const std::optional<std::string>& category,
                                            const std::optional<std::string>& context) const;
    virtual std::vector<HotkeyInfo> getHotkeyList(const std::optional<std::string>& category) const;
    virtual void setBinding(const std::string& name, std::string text) { bindings[name] = std::move(text); }
    virtual size_t getBindingCount() const { return bindings.size(); }
    virtual std::optional<std::string> getBinding(const std::string& name) const;
    virtual void clearHotkeys() { hotkeys.clear(); }
    virtual void removeCategory(const std::string& category);
    virtual void unregisterHotkey(KeyCode key, KeyModifiers modifiers);

private:
    core::PriorityList<Hotkey> hotkeys;
    std::map<std::string, std::string> bindings;
    std::string currentContext = "global";
    bool enabled = true;
};

// Routes named events. Listeners get the caller's record: one that sets
// `handled` stops delivery to the later ones. Listener exceptions are printed
// and delivery goes on. Listeners added or removed while an event is being
// dispatched take part from the next event.
class InputContext {
public:
    // `steadyMillis` reads the clock double clicks are timed with (milliseconds).
    explicit InputContext(std::function<int64_t()> steadyMillis = {});
    virtual ~InputContext() = default;

    virtual void addMouseListener(std::shared_ptr<IMouseListener> listener);
    virtual void addKeyboardListener(std::shared_ptr<IKeyboardListener> listener);
    virtual void removeMouseListener(const IMouseListener* listener);
    virtual void removeKeyboardListener(const IKeyboardListener* listener);
    virtual HotkeyHandler& getHotkeyHandler() { return hotkeys; }
    virtual void setEnabled(bool value) { enabled = value; }
    virtual void setCaptured(bool value) { captured = value; }
    virtual bool isEnabled() const { return enabled; }
    virtual bool isCaptured() const { return captured; }
    virtual void setDragThreshold(float value) { dragThreshold = value; }
    virtual float getDragThreshold() const { return dragThreshold; }
    virtual void dispatchMouseEvent(const std::string& name, MouseEvent& event);
    virtual void dispatchKeyboardEvent(const std::string& name, KeyboardEvent& event);
    virtual void setBuffering(bool value);
    virtual void flushBuffer();
    virtual InputStatistics getStatistics() const;
    virtual void resetStatistics();

    bool isDragging() const { return dragging; }

private:
    void mouseEvent(const std::string& name, MouseEvent& event, bool mayBuffer);
    void keyboardEvent(const std::string& name, KeyboardEvent& event, bool mayBuffer);
    void dragMove(const MouseEvent& event);
    void notifyDrag(void (IMouseListener::*handler)(const DragState&), const char* errorPrefix);
    void deliverMouse(const std::string& name, MouseEvent& event);
    void deliverKeyboard(const std::string& name, KeyboardEvent& event);
    void countHotkey(const std::string& text);

    core::PriorityList<std::shared_ptr<IMouseListener>> mouseListeners;
    core::PriorityList<std::shared_ptr<IKeyboardListener>> keyboardListeners;
    HotkeyHandler hotkeys;
    bool enabled = false;
    bool captured = false;
    bool dragging = false;
    bool buttonDown = false;  // between a mousedown and its mouseup
    DragState dragState;
    float dragThreshold = 5.0f;
    std::optional<int64_t> lastClickTime;  // steady milliseconds of the last click
    CellAddress lastClickCell;
    int32_t doubleClickInterval = 500;  // milliseconds
    std::vector<BufferedEvent> buffer;
    bool buffering = false;
    uint64_t mouseEventCount = 0;
    uint64_t keyboardEventCount = 0;
    std::string mostUsedHotkey;
    std::map<std::string, int32_t> hotkeyUsage;
    std::function<int64_t()> steadyMillis;
};

}  // namespace spreadsheet::ui
