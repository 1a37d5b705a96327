// Window classes and window records: registration, creation, destruction,
// the parent/child tree, extra bytes, text and properties.

#include <algorithm>
#include <cstring>
#include <cairo.h>

#include "platform/platform_internal.h"
#include "platform/text_convert.h"

namespace platform {

// Keeps the program's windows as records in one shared state: a map from handle to record, a table
// of classes, the top-level order and each window's list of children. CreateWindowExW builds a
// record from a registered class, links it into the tree and then runs the creation messages;
// DestroyWindow sends the destroy messages top down and removes the records bottom up. Window
// procedures may destroy windows while they handle a message, so the code looks a handle up again
// after sending one. The mutex is not recursive and the lookups take it, so it must be free when a
// lookup or a message is made.
State& state() {
    static State* s = new State();  // never destroyed: worker threads may outlive main
    return *s;
}

// The returned reference keeps the record alive even after its handle has left the map, which the
// destroy code relies on.
std::shared_ptr<Window> findWindow(HWND hwnd) {
    if (!hwnd) return nullptr;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? nullptr : it->second;
}

// The temporary reference is gone on return, so the pointer is good only while the map still holds
// the record. Look it up again after a message, or hold findWindow's result instead.
Window* window(HWND hwnd) { return findWindow(hwnd).get(); }

// The caller must hold the mutex, which is why this reads the map directly: window() would lock it
// a second time. The walk follows parent links only, not owners, and a window is not its own
// child.
bool isChildLocked(HWND parent, HWND hwnd) {
    State& s = state();
    for (;;) {
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end() || !it->second->isChild()) return false;
        if (it->second->parent == parent) return true;
        hwnd = it->second->parent;
    }
}

HWND rootOf(HWND hwnd) {
    Window* w = window(hwnd);
    while (w && w->isChild()) {
        Window* p = window(w->parent);
        // A parent that is no longer in the map ends the climb, and the last window found counts
        // as the root.
        if (!p) break;
        w = p;
    }
    return w ? w->handle : nullptr;
}

void markUiThread() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.uiThreadSet) {
        s.uiThread = std::this_thread::get_id();
        s.uiThreadSet = true;
    }
}

// Until a UI thread has been recorded, any thread passes; the first CreateWindowExW to get past
// its checks then claims the role through markUiThread.
bool onUiThread() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.uiThreadSet || s.uiThread == std::this_thread::get_id();
}

// A window counts as visible only if it and its whole parent chain have the visible state; a child
// whose parent record is gone does not.
bool reallyVisible(HWND hwnd) {
    for (Window* w = window(hwnd); w; w = w->isChild() ? window(w->parent) : nullptr) {
        if (!w->visible()) return false;
        if (w->isChild() && !window(w->parent)) return false;
    }
    // An unknown handle never enters the loop, so it has to be turned down here.
    return hwnd != nullptr && window(hwnd) != nullptr;
}

}  // namespace platform

using namespace platform;

namespace {

// Class names compare without case, as class names always have.
std::u16string classKey(LPCWSTR name) {
    // Only A to Z are folded, so "Button" and "BUTTON" share a key while accented letters must
    // match exactly.
    std::u16string key(name, platform::WideLength(name));
    for (auto& c : key)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return key;
}

ATOM registerClass(const WindowClass& wc) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::u16string key = classKey(wc.name.c_str());
    if (key.empty() || !wc.proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A second registration under the same folded name fails and leaves the first class untouched.
    if (s.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // The counter is shared by all registrations and is changed only while the mutex is held.
    static ATOM nextAtom = 0xC000;
    auto cls = std::make_shared<WindowClass>(wc);
    cls->atom = nextAtom++;
    s.classes[key] = cls;
    return cls->atom;
}

std::shared_ptr<WindowClass> lookupClass(LPCWSTR name) {
    // Classes are found by name only; an atom passed in place of a name is not resolved.
    if (!name || IS_INTRESOURCE(name)) return nullptr;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.classes.find(classKey(name));
    return it == s.classes.end() ? nullptr : it->second;
}

// Inserts a new window at the top of its siblings (below topmost top-levels).
void insertIntoTree(Window& w) {
    // The front of a sibling list is the top of the stack. With topmost T1 and T2 above plain A,
    // the list is T1, T2, A; a new plain window N gives T1, T2, N, A, while a new topmost one goes
    // before T1.
    State& s = state();
    if (w.isChild()) {
        Window* p = window(w.parent);
        // The parent must exist; CreateWindowExW checks this before it builds a child.
        p->children.insert(p->children.begin(), w.handle);
        return;
    }
    auto pos = s.topLevels.begin();
    if (!(w.exStyle & WS_EX_TOPMOST)) {
        while (pos != s.topLevels.end()) {
            Window* t = window(*pos);
            if (!t || !(t->exStyle & WS_EX_TOPMOST)) break;
            ++pos;
        }
    }
    s.topLevels.insert(pos, w.handle);
}

// Sends WM_DESTROY to the window and then to its children, top down.
void sendDestroyMessages(HWND hwnd) {
    callWindow(hwnd, WM_DESTROY, 0, 0);
    Window* w = window(hwnd);
    if (!w) return;
    // A copy, because a WM_DESTROY handler may change the parent's list during the loop.
    std::vector<HWND> children = w->children;
    for (HWND c : children) {
        Window* cw = window(c);
        // A child already being destroyed has had its turn. Marking the others first makes a
        // DestroyWindow call from their own handlers return FALSE instead of starting a nested
        // teardown.
        if (!cw || cw->destroying) continue;
        cw->destroying = true;
        dropInputState(c);
        sendDestroyMessages(c);
    }
}

// Frees the records bottom up, each after its WM_NCDESTROY.
void removeRecords(HWND hwnd) {
    Window* w = window(hwnd);
    if (!w) return;
    // Copied because each child removes itself from this list at the end of its own removal.
    std::vector<HWND> children = w->children;
    for (HWND c : children) removeRecords(c);
    callWindow(hwnd, WM_NCDESTROY, 0, 0);
    // Holds the record past its erasure from the map, since the parent link and the surface are
    // still needed below. It is taken after WM_NCDESTROY, whose handler may already have removed
    // the window.
    std::shared_ptr<Window> keep = findWindow(hwnd);
    if (!keep) return;
    killWindowTimers(hwnd);
    dropInputState(hwnd);
    if (!keep->isChild()) backend().windowDestroyed(*keep);
    State& s = state();
    {
        // The lock covers only the erasures; the parent lookup that follows takes the same mutex.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.windows.erase(hwnd);
        std::erase(s.creationOrder, hwnd);
        std::erase(s.topLevels, hwnd);
    }
    if (Window* p = keep->isChild() ? window(keep->parent) : nullptr) std::erase(p->children, hwnd);
    // Drops the record's reference to its surface; clearing the pointer keeps other holders of the
    // record from using it.
    if (keep->surface) {
        cairo_surface_destroy(keep->surface);
        keep->surface = nullptr;
    }
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    if (!wc || !wc->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    backend();
    WindowClass c;
    c.name.assign(wc->lpszClassName, platform::WideLength(wc->lpszClassName));
    c.style = wc->style;
    c.proc = wc->lpfnWndProc;
    // A negative count becomes 0, because it is later used as the size of the window's extra
    // bytes.
    c.wndExtra = std::max(0, wc->cbWndExtra);
    c.icon = wc->hIcon;
    c.iconSmall = wc->hIconSm;
    c.cursor = wc->hCursor;
    c.background = wc->hbrBackground;
    return registerClass(c);
}

// Widens the older structure and passes it on; the small icon stays null, as WNDCLASSW has no
// field for it.
ATOM RegisterClassW(const WNDCLASSW* wc) {
    if (!wc) return 0;
    WNDCLASSEXW ex{};
    ex.cbSize = sizeof(ex);
    ex.style = wc->style;
    ex.lpfnWndProc = wc->lpfnWndProc;
    ex.cbWndExtra = wc->cbWndExtra;
    ex.hInstance = wc->hInstance;
    ex.hIcon = wc->hIcon;
    ex.hCursor = wc->hCursor;
    ex.hbrBackground = wc->hbrBackground;
    ex.lpszClassName = wc->lpszClassName;
    return RegisterClassExW(&ex);
}

// Removes the name from the table, so new windows can no longer be created from it and the name
// can be registered again.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    if (!className || IS_INTRESOURCE(className)) return FALSE;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.classes.find(classKey(className));
    if (it == s.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    s.classes.erase(it);  // live windows keep their class record
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR className, WNDCLASSEXW* out) {
    auto cls = lookupClass(className);
    if (!cls || !out) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *out = WNDCLASSEXW{};
    out->cbSize = sizeof(*out);
    out->style = cls->style;
    out->lpfnWndProc = cls->proc;
    out->cbWndExtra = cls->wndExtra;
    out->hIcon = cls->icon;
    out->hIconSm = cls->iconSmall;
    out->hCursor = cls->cursor;
    out->hbrBackground = cls->background;
    // Points at the caller's own string, so the result does not depend on how long the class
    // record lives.
    out->lpszClassName = className;
    return TRUE;
}

// Works in three stages: check the arguments, build and link the record, then send the creation
// messages. From the second stage on the handle is live, so a failure has to go through
// DestroyWindow to undo the links.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    Backend& be = backend();
    auto cls = lookupClass(className);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!onUiThread()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if ((style & WS_CHILD) && !window(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    markUiThread();
    State& s = state();

    auto w = std::make_shared<Window>();
    w->cls = cls;
    w->proc = cls->proc;
    // The window starts hidden even if WS_VISIBLE was asked for; ShowWindow at the end makes it
    // visible once the creation messages have been handled.
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    if (style & WS_CHILD) {
        w->parent = parent;
        // For a child the menu argument carries the control's id.
        w->id = reinterpret_cast<LONG_PTR>(menu);
    } else {
        // The owner is the root of the given window: naming a button as parent makes the button's
        // top-level frame the owner.
        w->owner = parent && window(parent) ? rootOf(parent) : nullptr;
    }
    // Default placement: the origin of the work area for top-level windows.
    RECT work = be.workArea();
    // Only x and width are tested; when one is CW_USEDEFAULT, the y or height passed with it is
    // ignored. With a work area starting at 0,0 and both defaults, a top-level window gets the
    // rectangle 32,32 to 832,632.
    bool defaultPos = x == CW_USEDEFAULT;
    bool defaultSize = width == CW_USEDEFAULT;
    if (defaultPos) {
        x = w->isChild() ? 0 : work.left + 32;
        y = w->isChild() ? 0 : work.top + 32;
    }
    if (defaultSize) {
        width = w->isChild() ? 0 : 800;
        height = w->isChild() ? 0 : 600;
    }
    w->rect = RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
    w->restoreRect = w->rect;
    w->text.assign(windowName ? windowName : u"", platform::WideLength(windowName));
    w->extra.assign(static_cast<size_t>(cls->wndExtra), 0);
    w->instance = instance;
    // The DPI comes from the root or owner, so a child matches the window it sits in; only a
    // top-level window without an owner asks the backend.
    Window* rootWindow = w->isChild() ? window(rootOf(parent)) : (w->owner ? window(w->owner) : nullptr);
    w->dpi = rootWindow ? rootWindow->dpi : be.dpiForNewWindow();
    {
        // Handles rise in steps of 0x10 and are not handed back when a window dies, so a stale
        // handle does not come to name a newer window.
        std::lock_guard<std::mutex> lock(s.mutex);
        w->handle = reinterpret_cast<HWND>(s.nextHandle);
        s.nextHandle += 0x10;
        s.windows[w->handle] = w;
        s.creationOrder.push_back(w->handle);
    }
    HWND hwnd = w->handle;
    insertIntoTree(*w);
    resizeSurface(*w);
    if (!w->isChild()) be.windowCreated(*w);

    CREATESTRUCTW cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.cx = static_cast<int>(w->width());
    cs.cy = static_cast<int>(w->height());
    cs.x = static_cast<int>(w->rect.left);
    cs.y = static_cast<int>(w->rect.top);
    // Handlers see the style as requested, including WS_VISIBLE, although the record does not have
    // that bit yet.
    cs.style = static_cast<LONG>(style);
    cs.lpszName = windowName;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;
    // Gives up the local reference, leaving the map in charge of the record's life. From here on
    // the window is reached through its handle, as a handler may destroy it.
    w.reset();
    if (!SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (Window* cw = window(hwnd)) {
        NCCALCSIZE_PARAMS nc{};
        nc.rgrc[0] = cw->rect;
        SendMessageW(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&nc.rgrc[0]));
    }
    // Only -1 from WM_CREATE refuses the window; 0 and other values let creation go on.
    if (!IsWindow(hwnd) || SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    Window* cw = window(hwnd);
    if (!cw) return nullptr;
    // Sent after WM_CREATE so that a handler can lay out what it created there. Width and height
    // are packed into 16 bits each: 800 by 600 becomes 0x02580320.
    SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cw->width(), cw->height()));
    if ((cw = window(hwnd))) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(cw->rect.left, cw->rect.top));
    if (!IsWindow(hwnd)) return nullptr;
    // SW_SHOWNA shows the window without activating it, as WS_EX_NOACTIVATE asks.
    if (style & WS_VISIBLE) ShowWindow(hwnd, (exStyle & WS_EX_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    return IsWindow(hwnd) ? hwnd : nullptr;
}

// An unknown handle, a window already being destroyed and a call from another thread all fail with
// the same error.
BOOL DestroyWindow(HWND hwnd) {
    std::shared_ptr<Window> w = findWindow(hwnd);
    if (!w || w->destroying || !onUiThread()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Set before anything is sent, so that a handler calling DestroyWindow on this window again is
    // turned away.
    w->destroying = true;
    // Windows owned by this one go first.
    if (!w->isChild()) {
        // The owned windows are collected first because destroying one edits the top-level list.
        std::vector<HWND> owned;
        for (HWND t : state().topLevels)
            if (Window* tw = window(t); tw && tw->owner == hwnd) owned.push_back(t);
        for (HWND t : owned) DestroyWindow(t);
    }
    // Hidden while its record and procedure still work, before the destroy messages go out.
    if (w->visible()) ShowWindow(hwnd, SW_HIDE);
    dropInputState(hwnd);
    sendDestroyMessages(hwnd);
    removeRecords(hwnd);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) { return findWindow(hwnd) != nullptr; }

// Gives the owner for a top-level window, so a non-null result does not prove that the window is a
// child.
HWND GetParent(HWND hwnd) {
    Window* w = window(hwnd);
    if (!w) return nullptr;
    return w->isChild() ? w->parent : w->owner;
}

HWND GetWindowOwner(HWND hwnd) {
    Window* w = window(hwnd);
    return w && !w->isChild() ? w->owner : nullptr;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
    Window* w = window(hwnd);
    if (!w) return nullptr;
    switch (flags) {
    // Unlike GetParent, this never falls back to the owner.
    case GA_PARENT: return w->isChild() ? w->parent : nullptr;
    case GA_ROOT: return rootOf(hwnd);
    case GA_ROOTOWNER: {
        HWND r = rootOf(hwnd);
        // Climbs in turn through parents and owners. For a button in a dialog owned by a main
        // frame, it goes from the button to the dialog and then to the frame.
        while (Window* rw = window(r)) {
            if (!rw->owner) break;
            r = rootOf(rw->owner);
        }
        return r;
    }
    default: return nullptr;
    }
}

BOOL IsChild(HWND parent, HWND hwnd) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return isChildLocked(parent, hwnd) ? TRUE : FALSE;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    Window* w = window(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(GetParent(hwnd));
    case GWLP_ID: return w->id;
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA: return w->userData;
    default: break;
    }
    // Indexes from 0 up are byte offsets into the extra bytes, and the whole value must fit. With
    // 16 extra bytes and an 8-byte LONG_PTR, offset 8 is the last valid one.
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR v;
    // Copied bytewise because the offset need not be aligned.
    std::memcpy(&v, w->extra.data() + index, sizeof(v));
    return v;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    Window* w = window(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = GetWindowLongPtrW(hwnd, index);
    switch (index) {
    case GWLP_WNDPROC: w->proc = reinterpret_cast<WNDPROC>(value); return old;
    case GWLP_ID: w->id = value; return old;
    // Changes the stored bits only: no message is sent and the window is not shown or hidden.
    case GWL_STYLE: w->style = static_cast<DWORD>(value); return old;
    case GWL_EXSTYLE: w->exStyle = static_cast<DWORD>(value); return old;
    case GWLP_USERDATA: w->userData = value; return old;
    // These two can be read but not changed here; the call returns the current value.
    case GWLP_HINSTANCE:
    case GWLP_HWNDPARENT: return old;
    default: break;
    }
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memcpy(w->extra.data() + index, &value, sizeof(value));
    return old;
}

// Offsets into the extra bytes are handled here with 4-byte values, so a class with only 4 extra
// bytes can use offset 0, which the pointer-sized call would refuse. Negative indexes go to that
// call and are cut to 32 bits.
LONG GetWindowLongW(HWND hwnd, int index) {
    Window* w = window(hwnd);
    if (w && index >= 0) {
        if (static_cast<size_t>(index) + sizeof(LONG) > w->extra.size()) return 0;
        LONG v;
        std::memcpy(&v, w->extra.data() + index, sizeof(v));
        return v;
    }
    return static_cast<LONG>(GetWindowLongPtrW(hwnd, index));
}

LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
    Window* w = window(hwnd);
    if (w && index >= 0) {
        if (static_cast<size_t>(index) + sizeof(LONG) > w->extra.size()) return 0;
        LONG old;
        std::memcpy(&old, w->extra.data() + index, sizeof(old));
        std::memcpy(w->extra.data() + index, &value, sizeof(value));
        return old;
    }
    return static_cast<LONG>(SetWindowLongPtrW(hwnd, index, value));
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int capacity) {
    Window* w = window(hwnd);
    if (!buffer || capacity <= 0) return 0;
    // Emptied before the window is checked, so an unknown handle still leaves a terminated string.
    buffer[0] = 0;
    if (!w) return 0;
    // One place is kept for the terminator: "Options" with a capacity of 5 gives "Opti" and
    // returns 4.
    int n = static_cast<int>(std::min<size_t>(w->text.size(), static_cast<size_t>(capacity - 1)));
    std::copy_n(w->text.data(), n, buffer);
    buffer[n] = 0;
    return n;
}

int GetWindowTextLengthW(HWND hwnd) {
    Window* w = window(hwnd);
    return w ? static_cast<int>(w->text.size()) : 0;
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    Window* w = window(hwnd);
    if (!w) return FALSE;
    w->text.assign(text ? text : u"", platform::WideLength(text));
    // Only top-level text is passed on to the backend; a child's text just stays in its record.
    if (!w->isChild()) backend().topLevelTextChanged(*w);
    return TRUE;
}

int GetClassNameW(HWND hwnd, LPWSTR buffer, int capacity) {
    Window* w = window(hwnd);
    if (!w || !buffer || capacity <= 0) return 0;
    // Returns the name as it was registered, not the lower-case key used for lookup.
    int n = static_cast<int>(std::min<size_t>(w->cls->name.size(), static_cast<size_t>(capacity - 1)));
    std::copy_n(w->cls->name.data(), n, buffer);
    buffer[n] = 0;
    return n;
}

// Names are compared exactly, unlike class names, and setting one again replaces its value.
BOOL SetPropW(HWND hwnd, LPCWSTR name, HANDLE value) {
    Window* w = window(hwnd);
    if (!w || !name) return FALSE;
    w->props[std::u16string(name, platform::WideLength(name))] = value;
    return TRUE;
}

HANDLE GetPropW(HWND hwnd, LPCWSTR name) {
    Window* w = window(hwnd);
    if (!w || !name) return nullptr;
    auto it = w->props.find(std::u16string(name, platform::WideLength(name)));
    return it == w->props.end() ? nullptr : it->second;
}

// Erases only the entry; the stored handle goes back to the caller.
HANDLE RemovePropW(HWND hwnd, LPCWSTR name) {
    Window* w = window(hwnd);
    if (!w || !name) return nullptr;
    auto it = w->props.find(std::u16string(name, platform::WideLength(name)));
    if (it == w->props.end()) return nullptr;
    HANDLE v = it->second;
    w->props.erase(it);
    return v;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    Window* w = window(hwnd);
    if (!w) return FALSE;
    BOOL wasDisabled = (w->style & WS_DISABLED) != 0;
    if (enable) w->style &= ~WS_DISABLED;
    else w->style |= WS_DISABLED;
    // Without a change of state no message is sent: disabling an already disabled window returns
    // TRUE here.
    if (wasDisabled == !enable) return wasDisabled;
    // Input state is dropped before WM_ENABLE, so the handler runs with it already gone.
    if (!enable) dropInputState(hwnd);
    SendMessageW(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled;
}

// Looks at the window's own bit only; a disabled parent does not count.
BOOL IsWindowEnabled(HWND hwnd) {
    Window* w = window(hwnd);
    return w && !(w->style & WS_DISABLED);
}

namespace platform {

void resetWindows() {
    State& s = state();
    // Copied because destruction edits the list. A window already destroyed along with its owner
    // simply fails its own call.
    std::vector<HWND> tops = s.topLevels;
    for (HWND t : tops) DestroyWindow(t);
    // Locked only now, since DestroyWindow takes the same mutex.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.classes.clear();
}

}  // namespace platform
