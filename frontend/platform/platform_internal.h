#pragma once
// The layer's own records and the interface of its backends. Not for the
// front end: it includes platform/windows.h.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/input.h"
#include "platform/system.h"
#include "platform/window_api.h"

// Every HANDLE points at one of these (memory blocks, threads, events).
struct PlatformHandle {
    virtual ~PlatformHandle() = default;
};

struct PlatformMenu {
    struct Item {
        UINT_PTR id;
        std::u16string text;
        UINT flags;
    };
    std::vector<Item> items;
};

namespace platform {

struct WindowClass {
    std::u16string name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int wndExtra = 0;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
};

struct Subclass {
    SUBCLASSPROC proc;
    UINT_PTR id;
    DWORD_PTR refData;
};

enum class ShowState { Normal, Minimized, Maximized };

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;  // for WS_CHILD windows
    HWND owner = nullptr;   // for top-level windows
    std::vector<HWND> children;  // topmost first
    RECT rect{};                 // parent client pixels, or screen pixels for top-level windows
    std::u16string text;
    std::vector<uint8_t> extra;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    std::vector<Subclass> subclasses;
    std::map<std::u16string, HANDLE> props;
    HICON iconSmall = nullptr;
    HICON iconBig = nullptr;
    ShowState showState = ShowState::Normal;
    RECT restoreRect{};
    UINT dpi = 96;  // top-level windows; children use their root's
    bool destroying = false;
    // Guarded by State::mutex: written by InvalidateRect from any thread.
    bool invalid = false;
    bool eraseNeeded = false;
    RECT updateRect{};
    cairo_surface_t* surface = nullptr;
    // Every pixel of the surface is opaque (see Platform_NoteWindowCleared).
    bool opaque = false;
    void* backendData = nullptr;

    LONG width() const { return rect.right - rect.left; }
    LONG height() const { return rect.bottom - rect.top; }
    bool isChild() const { return (style & WS_CHILD) != 0; }
    bool visible() const { return (style & WS_VISIBLE) != 0; }
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT interval;
    uint64_t due;
    TIMERPROC proc;
};

struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
};

// Everything shared between threads lives here, under one mutex.
struct State {
    std::mutex mutex;
    std::condition_variable wakeup;
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    std::vector<HWND> creationOrder;  // paint order: parents before children
    std::vector<HWND> topLevels;      // topmost first
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;
    std::deque<MSG> posted;
    std::deque<SentMessage*> sent;
    std::vector<Timer> timers;
    bool quitPosted = false;
    int quitCode = 0;
    uintptr_t nextHandle = 0x10000;
    std::thread::id uiThread;
    bool uiThreadSet = false;
};
State& state();

// Lookup of live windows (nullptr for unknown or destroyed handles).
std::shared_ptr<Window> findWindow(HWND hwnd);
Window* window(HWND hwnd);  // UI thread
HWND rootOf(HWND hwnd);
void markUiThread();
bool onUiThread();
RECT screenRect(const Window& w);
bool reallyVisible(HWND hwnd);  // the window and all its ancestors

// Message plumbing shared by the loop, input and the window tree.
LRESULT callWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void postInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD textIndex = 0);
// The same for input whose screen point is known (a wheel step): the
// pointer's position is not asked of the desktop again.
void postInputAt(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, POINT screen);
// A button or move of the pointer at a screen point, for the window under it
// (null: none). The window holding the capture when it is taken from the
// queue gets it instead (routePointerToCapture); one for no window is
// dropped then when none holds it.
void postPointerInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, POINT screen);
// Turns a queued pointer message into the capture's: its client form, the
// buttons and keys it was posted with, the point in the capture's client area.
void routePointerToCapture(MSG& m, HWND capture);
void dropWindowState(HWND hwnd);        // timers, focus, capture, tracking of a window being destroyed
void dropInputState(HWND hwnd);         // focus, capture, tracking
void killWindowTimers(HWND hwnd);
void resizeSurface(Window& w);
void setWindowRect(HWND hwnd, const RECT& rect, bool notify);
void topLevelChangedByBackend(HWND hwnd, const RECT& screen);  // the user moved or resized it
void windowStateChangedByBackend(HWND hwnd, ShowState state);
void activationChangedByBackend(HWND hwnd, bool active);
void resetInput();
void resetWindows();
void resetLoop();
void invalidateWindow(HWND hwnd, const RECT* rect, bool erase);
std::u16string takeKeyText(DWORD index);
// Both with State::mutex held by the caller.
bool isChildLocked(HWND parent, HWND hwnd);
bool matchesFilter(HWND msgHwnd, UINT message, HWND filter, UINT filterMin, UINT filterMax);
bool takeDueTimer(MSG& out, HWND filter, UINT filterMin, UINT filterMax, bool remove);
std::optional<uint64_t> nextTimerDue();  // clock ms of the earliest timer
bool findPaint(MSG& out, HWND filter);
void resetTimers();
void resetClipboard();  // closes it and frees the blocks it was given

// Text-entry of an injected key: what TranslateMessage turns into WM_CHAR.
DWORD storeKeyText(std::u16string text);

// Input from a backend (UI thread), in screen pixels.
void injectMouseMove(POINT screen);
void injectMouseButton(int button, bool down, POINT screen);
void injectWheel(int delta, POINT screen);
// The buttons the toolkit says are held, told with a move: one it says is up
// but is down here lost its release on the way (to a grab of another
// client, say). It is up from now on, so that the moves that follow say so
// and what its press began ends; no release is made up, which would act as
// a click wherever the pointer is now.
void forgetReleasedButtons(bool left, bool right, bool middle);
void injectMouseLeaveAll();
void injectKey(UINT vk, bool down, std::u16string text);
void setModifierState(bool shift, bool control, bool alt);
// The modifier keys and mouse buttons held now, for an input message to carry
// (never 0). While a message carrying them is dispatched, GetKeyState answers
// for those keys as they were when the input arrived, as a message queue's key
// state does: the later keys the backend has already taken from the display
// (a Ctrl released right after Ctrl+End, say) do not show yet.
DWORD inputKeySnapshot();
struct InputKeyScope {
    explicit InputKeyScope(DWORD snapshot);
    ~InputKeyScope();
    InputKeyScope(const InputKeyScope&) = delete;
    InputKeyScope& operator=(const InputKeyScope&) = delete;

private:
    DWORD previous_;
};
POINT lastPointer();
void startSizeMove(HWND root, LRESULT hitCode, POINT screen);
HWND rememberedFocus(HWND root);

// The backends.
struct MenuData {
    std::vector<PlatformMenu::Item> items;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    virtual uint64_t nowMs() = 0;
    // UI thread: waits until wake(), a toolkit event or timeoutMs (-1: none).
    virtual void wait(int timeoutMs) = 0;
    virtual void wake() = 0;  // any thread

    virtual void windowCreated(Window&) {}
    virtual void windowDestroyed(Window&) {}
    virtual void topLevelGeometryChanged(Window&) {}
    virtual void topLevelVisibilityChanged(Window&, bool /*activate*/) {}
    virtual void topLevelStateChanged(Window&) {}
    virtual void topLevelTextChanged(Window&) {}
    virtual void activate(Window&) {}
    virtual void present(Window& /*root*/, const RECT& /*rootArea*/) {}
    // True when the drag is already over; otherwise the next pointer event ends it.
    virtual bool beginSizeMove(Window& /*root*/, LRESULT /*hitCode*/, POINT /*screen*/) { return true; }

    virtual void setCursor(UINT_PTR /*cursorId*/) {}
    virtual POINT cursorPos() = 0;
    virtual void setCursorPos(POINT) = 0;

    virtual bool setClipboardText(const std::u16string& text) = 0;
    // Valid UTF-8, or nothing when the clipboard holds no text.
    virtual std::optional<Utf8Buffer> clipboardUtf8() = 0;
    // The same text in UTF-16; a backend that keeps UTF-16 gives it as kept.
    virtual std::optional<std::u16string> clipboardText();
    // Whether the clipboard offers text, without fetching it: asked after
    // every command, when the text may be megabytes held by another client.
    virtual bool clipboardHasText() = 0;

    virtual int messageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) = 0;
    virtual std::optional<std::u16string> fileDialog(bool save, const OPENFILENAMEW& ofn) = 0;
    virtual UINT_PTR popupMenu(HWND owner, const MenuData& menu, POINT at, UINT flags) = 0;
    virtual void beep() {}
    virtual bool openUrl(const std::string& url) = 0;

    virtual RECT monitorRect() = 0;
    virtual RECT workArea() = 0;
    virtual UINT dpiForNewWindow() { return 96; }
    virtual std::optional<DWORD> textScalePercent() = 0;
    virtual UINT doubleClickTime() { return 500; }
    virtual UINT caretBlinkTime() { return 530; }
    virtual std::u16string messageFontFace() { return u"Open Sans"; }
    virtual int messageFontPoints() { return 9; }
};

Backend& backend();
Backend* makeHeadlessBackend();
Backend* makeGtkBackend(std::string* error);

// For a backend's modal loops (dialogs, menus, clipboard waits), which keep
// the queue serviced while they run: whether work is ready (else, in
// timeoutMs, how long until the next timer falls due), and dispatching the
// next item in the main loop's order. sentOnly limits both to other threads'
// SendMessageW calls. A pending WM_QUIT is left for the outer loop.
bool modalWorkPending(bool sentOnly, int& timeoutMs);
bool dispatchModalWork(bool sentOnly);

}  // namespace platform
