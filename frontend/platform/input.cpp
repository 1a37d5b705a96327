// Mouse and keyboard input: routing to the window under the pointer (after
// its non-client hit test), capture, double clicks, leave tracking, key
// state, focus and activation, cursors and low-level hooks.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "platform/platform_internal.h"

// Turns raw pointer and key input into window messages and keeps the state behind focus,
// activation, capture, cursors and hooks. Injected input is typically offered to the low-level
// hooks first, then given a target window and posted to the queue. Changes of focus, activation
// and capture send their messages synchronously instead, so window procedures run in the middle of
// these functions; state is therefore written before sending, and handles are checked again
// afterwards. During dispatch, InputKeyScope lays the key snapshot of a message over the live key
// table for GetKeyState.
struct PlatformCursor {
    UINT_PTR id;
};

// Running chains hold hooks by shared pointer, so an unhooked one may still be referenced;
// clearing alive makes those chains pass over it.
struct PlatformHook {
    int type;
    HOOKPROC proc;
    bool alive;
};

namespace platform {

namespace {

std::array<std::atomic<uint8_t>, 256> g_keys{};  // bit 7 down, bit 0 toggled

// UI-thread state.
HWND g_focus = nullptr;
HWND g_active = nullptr;
HWND g_capture = nullptr;
// The remembered window may have been destroyed or moved to another root since, so rememberedFocus
// checks an entry before handing it out.
std::map<HWND, HWND> g_lastFocus;  // root -> the window that had the focus in it
POINT g_pointer{0, 0};
struct Hover {
    HWND hwnd = nullptr;
    bool client = false;
} g_hover;
// The single pending leave request: TrackMouseEvent sets it, and updateHover clears it when it
// posts the leave message.
struct Tracking {
    HWND hwnd = nullptr;
    bool nonClient = false;
} g_tracking;
struct LastDown {
    HWND hwnd = nullptr;
    int button = -1;
    bool client = false;
    uint64_t time = 0;
    POINT pt{};
} g_lastDown;
// The root whose move or resize drag is still running after startSizeMove returned; the next
// injected move, button or leave ends it.
HWND g_sizeMove = nullptr;
HCURSOR g_cursor = nullptr;
std::vector<std::shared_ptr<PlatformHook>> g_hooks;  // newest first

// One hook call in progress: a private copy of the chain and the index of the hook now running,
// which CallNextHookEx moves forward.
struct HookFrame {
    std::vector<std::shared_ptr<PlatformHook>> chain;
    size_t pos;
};
thread_local std::vector<HookFrame> t_hookFrames;

PlatformCursor g_cursors[] = {{32512}, {32513}, {32514}, {32515}, {32642}, {32643},
                              {32644}, {32645}, {32646}, {32648}, {32649}};

bool keyDown(UINT vk) { return (g_keys[vk & 0xFF].load() & 0x80) != 0; }

// The keys an input message carries the state of, one bit each.
constexpr UINT kSnapshotKeys[] = {VK_SHIFT,   VK_CONTROL,  VK_MENU,     VK_LSHIFT,  VK_RSHIFT, VK_LCONTROL,
                                  VK_RCONTROL, VK_LMENU,   VK_RMENU,    VK_LBUTTON, VK_RBUTTON, VK_MBUTTON};
// The top bit tells a snapshot with no key down from 0, which means no snapshot; the twelve keys
// use bits 0 to 11.
constexpr DWORD kSnapshotPresent = 0x80000000u;
// The snapshot of the input message being dispatched on this thread; 0 outside one.
thread_local DWORD t_dispatchedKeys = 0;

// Whether a key is in the snapshot, and then whether it was down.
bool snapshotKey(DWORD snapshot, UINT vk, bool* down) {
    // On false, *down is left untouched, so GetKeyState can preload it with the live state.
    if (!(snapshot & kSnapshotPresent)) return false;
    for (size_t i = 0; i < std::size(kSnapshotKeys); ++i) {
        if (kSnapshotKeys[i] != vk) continue;
        *down = (snapshot >> i) & 1;
        return true;
    }
    return false;
}

// The toggle bit flips only when the key goes from up to down, so auto-repeat leaves it alone.
// Starting at 0x00, a press gives 0x81, a repeat 0x81, the release 0x01 and the next press 0x80.
void setKey(UINT vk, bool down) {
    uint8_t v = g_keys[vk & 0xFF].load();
    if (down && !(v & 0x80)) v ^= 1;
    v = down ? (v | 0x80) : (v & ~0x80);
    g_keys[vk & 0xFF].store(v);
}

WPARAM mouseKeys() {
    WPARAM mk = 0;
    if (keyDown(VK_LBUTTON)) mk |= MK_LBUTTON;
    if (keyDown(VK_RBUTTON)) mk |= MK_RBUTTON;
    if (keyDown(VK_MBUTTON)) mk |= MK_MBUTTON;
    if (keyDown(VK_SHIFT)) mk |= MK_SHIFT;
    if (keyDown(VK_CONTROL)) mk |= MK_CONTROL;
    return mk;
}

// Runs the low-level hooks of a kind; true when one of them swallowed the event.
bool runHooks(int type, WPARAM wParam, LPARAM lParam) {
    // The chain is copied because a hook procedure may install or remove hooks while it runs.
    std::vector<std::shared_ptr<PlatformHook>> chain;
    for (auto& h : g_hooks)
        if (h->type == type && h->alive) chain.push_back(h);
    if (chain.empty()) return false;
    t_hookFrames.push_back(HookFrame{chain, 0});
    // Only the newest hook is called from here; older ones run if it passes the event on through
    // CallNextHookEx.
    LRESULT r = chain[0]->proc(HC_ACTION, wParam, lParam);
    t_hookFrames.pop_back();
    return r != 0;
}

bool runMouseHook(UINT message, POINT screen, DWORD mouseData) {
    MSLLHOOKSTRUCT info{};
    info.pt = screen;
    info.mouseData = mouseData;
    info.time = static_cast<DWORD>(backend().nowMs());
    return runHooks(WH_MOUSE_LL, message, reinterpret_cast<LPARAM>(&info));
}

// Right and bottom edges are outside, so two adjoining rectangles do not both claim a point on
// their shared border.
bool contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

bool excluded(const std::vector<HWND>& ex, HWND h) { return std::find(ex.begin(), ex.end(), h) != ex.end(); }

// Descends into the first child in list order that contains the point. Hidden, disabled and
// excluded children are passed over, so a click on a disabled child lands on its parent. The given
// handle must be a live window, as it is used unchecked.
HWND deepestAt(HWND h, POINT screen, const std::vector<HWND>& ex) {
    Window* w = window(h);
    for (HWND c : w->children) {
        Window* cw = window(c);
        if (cw && cw->visible() && !excluded(ex, c) && !(cw->style & WS_DISABLED) && contains(screenRect(*cw), screen))
            return deepestAt(c, screen, ex);
    }
    return h;
}

HWND windowAt(POINT screen, const std::vector<HWND>& ex) {
    std::vector<HWND> tops = state().topLevels;
    for (HWND t : tops) {
        Window* w = window(t);
        if (!w || !w->visible() || w->showState == ShowState::Minimized || excluded(ex, t)) continue;
        if (contains(screenRect(*w), screen)) return deepestAt(t, screen, ex);
    }
    return nullptr;
}

struct Target {
    HWND hwnd = nullptr;
    LRESULT hit = HTNOWHERE;
};

// The window under a screen point: the deepest visible window, passing over
// windows that answer HTTRANSPARENT to the ones beneath them.
Target hitTest(POINT screen) {
    std::vector<HWND> ex;
    // Each HTTRANSPARENT answer excludes that window and restarts the search from the top; the
    // limit gives up after 64 such answers.
    for (int i = 0; i < 64; ++i) {
        HWND h = windowAt(screen, ex);
        if (!h) return {};
        LRESULT hit = SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
        if (hit == HTTRANSPARENT && IsWindow(h)) {
            ex.push_back(h);
            continue;
        }
        // The window procedure may have destroyed the window while answering the hit test.
        if (!IsWindow(h)) return {};
        return {h, hit};
    }
    return {};
}

// With a capture there is no hit test: the capturing window gets the input as client input
// wherever the pointer is.
Target pointerTarget(POINT screen) {
    if (g_capture && IsWindow(g_capture)) return {g_capture, HTCLIENT};
    return hitTest(screen);
}

LPARAM clientLParam(HWND hwnd, POINT screen) {
    POINT p = screen;
    ScreenToClient(hwnd, &p);
    return MAKELPARAM(p.x, p.y);
}

void endSizeMoveIfAny() {
    if (!g_sizeMove) return;
    HWND h = g_sizeMove;
    // Cleared before sending, so input injected by the handler cannot send WM_EXITSIZEMOVE a
    // second time.
    g_sizeMove = nullptr;
    SendMessageW(h, WM_EXITSIZEMOVE, 0, 0);
}

// Leave messages for a tracked window the pointer is no longer in.
void updateHover(const Target& t) {
    bool client = t.hit == HTCLIENT;
    // Changing between client and non-client area of one window counts as leaving too: a client
    // request has nonClient false, and over the caption client is false as well, so the two are
    // equal.
    if (g_tracking.hwnd && (g_tracking.hwnd != t.hwnd || g_tracking.nonClient == client)) {
        HWND h = g_tracking.hwnd;
        UINT msg = g_tracking.nonClient ? WM_NCMOUSELEAVE : WM_MOUSELEAVE;
        g_tracking = Tracking{};
        if (IsWindow(h)) postInput(h, msg, 0, 0);
    }
    g_hover = Hover{t.hwnd, client};
}

}  // namespace

POINT lastPointer() { return g_pointer; }

// Returns the remembered window only if it still exists, still belongs to this root and is really
// visible; otherwise null.
HWND rememberedFocus(HWND root) {
    auto it = g_lastFocus.find(root);
    if (it == g_lastFocus.end()) return nullptr;
    HWND h = it->second;
    return IsWindow(h) && rootOf(h) == root && reallyVisible(h) ? h : nullptr;
}

void injectMouseMove(POINT screen) {
    g_pointer = screen;
    endSizeMoveIfAny();
    // A swallowed move has already updated g_pointer, but hover tracking, the cursor and the queue
    // do not learn of it.
    if (runMouseHook(WM_MOUSEMOVE, screen, 0)) return;
    Target t = pointerTarget(screen);
    updateHover(t);
    if (!t.hwnd) {
        // Over no window: a capture taken before it is retrieved gets it.
        postPointerInput(nullptr, WM_MOUSEMOVE, mouseKeys(), 0, screen);
        return;
    }
    // The cursor is left alone during a capture. The WM_SETCURSOR handler may destroy the target,
    // hence the check before posting.
    if (!g_capture) {
        SendMessageW(t.hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(t.hwnd), MAKELPARAM(t.hit, WM_MOUSEMOVE));
        if (!IsWindow(t.hwnd)) return;
    }
    if (t.hit == HTCLIENT) postPointerInput(t.hwnd, WM_MOUSEMOVE, mouseKeys(), clientLParam(t.hwnd, screen), screen);
    else postPointerInput(t.hwnd, WM_NCMOUSEMOVE, static_cast<WPARAM>(t.hit), MAKELPARAM(screen.x, screen.y), screen);
}

// Handles a press or release in order: key state, hooks, target, activation, double-click test,
// posting. Buttons outside 0 to 2 are ignored.
void injectMouseButton(int button, bool down, POINT screen) {
    static const UINT vks[3] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON};
    static const UINT clientDown[3] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
    static const UINT clientUp[3] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP};
    static const UINT clientDbl[3] = {WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK};
    static const UINT ncDown[3] = {WM_NCLBUTTONDOWN, WM_NCRBUTTONDOWN, WM_NCMBUTTONDOWN};
    static const UINT ncUp[3] = {WM_NCLBUTTONUP, WM_NCRBUTTONUP, WM_NCMBUTTONUP};
    static const UINT ncDbl[3] = {WM_NCLBUTTONDBLCLK, WM_NCRBUTTONDBLCLK, WM_NCMBUTTONDBLCLK};
    if (button < 0 || button > 2) return;
    g_pointer = screen;
    endSizeMoveIfAny();
    // Set before mouseKeys is read, so a left press carries MK_LBUTTON and its release does not.
    setKey(vks[button], down);
    if (runMouseHook(down ? clientDown[button] : clientUp[button], screen, 0)) return;
    Target t = pointerTarget(screen);
    updateHover(t);
    if (!t.hwnd) {
        // Over no window: a capture taken before it is retrieved gets it.
        postPointerInput(nullptr, down ? clientDown[button] : clientUp[button], mouseKeys(), 0, screen);
        return;
    }
    bool client = t.hit == HTCLIENT;
    // A press outside a capture first asks the target whether its root should become active, so
    // activation messages are handled before the press is queued.
    if (down && !g_capture) {
        HWND root = rootOf(t.hwnd);
        LRESULT ma = SendMessageW(t.hwnd, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(root),
                                  MAKELPARAM(t.hit, clientDown[button]));
        Window* rw = window(root);
        if (rw && root != g_active && (ma == MA_ACTIVATE || ma == MA_ACTIVATEANDEAT) &&
            !(rw->exStyle & WS_EX_NOACTIVATE))
            SetActiveWindow(root);
        // The two "eat" answers drop the press itself; the target may also have been destroyed by
        // the handlers that just ran.
        if (ma == MA_ACTIVATEANDEAT || ma == MA_NOACTIVATEANDEAT || !IsWindow(t.hwnd)) return;
    }
    UINT message;
    if (down) {
        // A second press of the same button on the same window, soon and near enough.
        uint64_t now = backend().nowMs();
        // The metrics are full widths centred on the first press, so a value of 4 allows 2 pixels
        // to either side.
        int cx = GetSystemMetrics(SM_CXDOUBLECLK) / 2, cy = GetSystemMetrics(SM_CYDOUBLECLK) / 2;
        Window* w = window(t.hwnd);
        // In the client area the window class must ask for double clicks with CS_DBLCLKS; the
        // non-client area gets them regardless.
        bool wantsDouble = !client || (w && (w->cls->style & CS_DBLCLKS));
        bool isDouble = wantsDouble && g_lastDown.hwnd == t.hwnd && g_lastDown.button == button &&
                        g_lastDown.client == client && now - g_lastDown.time <= GetDoubleClickTime() &&
                        std::abs(screen.x - g_lastDown.pt.x) <= cx && std::abs(screen.y - g_lastDown.pt.y) <= cy;
        if (isDouble) {
            // Forgetting the first press makes a quick third press a single click rather than
            // another double click.
            g_lastDown = LastDown{};
            message = client ? clientDbl[button] : ncDbl[button];
        } else {
            g_lastDown = LastDown{t.hwnd, button, client, now, screen};
            message = client ? clientDown[button] : ncDown[button];
        }
    } else {
        message = client ? clientUp[button] : ncUp[button];
    }
    if (client) postPointerInput(t.hwnd, message, mouseKeys(), clientLParam(t.hwnd, screen), screen);
    else postPointerInput(t.hwnd, message, static_cast<WPARAM>(t.hit), MAKELPARAM(screen.x, screen.y), screen);
}

// Rewrites a queued pointer message in place for the capturing window. Non-client messages become
// their client forms, the hit code in wParam gives way to key flags, and the position is
// recomputed from the screen point kept in the message.
void routePointerToCapture(MSG& m, HWND capture) {
    static const std::pair<UINT, UINT> kClientForms[] = {
        {WM_NCMOUSEMOVE, WM_MOUSEMOVE},         {WM_NCLBUTTONDOWN, WM_LBUTTONDOWN}, {WM_NCLBUTTONUP, WM_LBUTTONUP},
        {WM_NCLBUTTONDBLCLK, WM_LBUTTONDBLCLK}, {WM_NCRBUTTONDOWN, WM_RBUTTONDOWN}, {WM_NCRBUTTONUP, WM_RBUTTONUP},
        {WM_NCRBUTTONDBLCLK, WM_RBUTTONDBLCLK}, {WM_NCMBUTTONDOWN, WM_MBUTTONDOWN}, {WM_NCMBUTTONUP, WM_MBUTTONUP},
        {WM_NCMBUTTONDBLCLK, WM_MBUTTONDBLCLK}};
    for (const auto& [nonClient, client] : kClientForms)
        if (m.message == nonClient) m.message = client;
    // The buttons and keys as they were when the input was posted.
    static const std::pair<UINT, WPARAM> kKeys[] = {{VK_LBUTTON, MK_LBUTTON}, {VK_RBUTTON, MK_RBUTTON},
                                                    {VK_MBUTTON, MK_MBUTTON}, {VK_SHIFT, MK_SHIFT},
                                                    {VK_CONTROL, MK_CONTROL}};
    WPARAM keys = 0;
    for (const auto& [vk, flag] : kKeys) {
        bool down = false;
        if (snapshotKey(m.inputKeys, vk, &down) && down) keys |= flag;
    }
    m.hwnd = capture;
    m.wParam = keys;
    m.lParam = clientLParam(capture, m.pt);
}

// A false argument means the button is up. Held buttons are then cleared without posting a
// message; a true argument does not mark a button as down.
void forgetReleasedButtons(bool left, bool right, bool middle) {
    if (!left && keyDown(VK_LBUTTON)) setKey(VK_LBUTTON, false);
    if (!right && keyDown(VK_RBUTTON)) setKey(VK_RBUTTON, false);
    if (!middle && keyDown(VK_MBUTTON)) setKey(VK_MBUTTON, false);
}

void injectWheel(int delta, POINT screen) {
    g_pointer = screen;
    // The hook gets the delta in the high word: 120 becomes 0x00780000.
    if (runMouseHook(WM_MOUSEWHEEL, screen, static_cast<DWORD>(delta << 16))) return;
    Target t = pointerTarget(screen);
    // Over no window the wheel goes to the focus window, and without one it is dropped.
    if (!t.hwnd) t.hwnd = g_focus;
    if (!t.hwnd) return;
    postInputAt(t.hwnd, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(mouseKeys()), delta), MAKELPARAM(screen.x, screen.y),
                screen);
}

void injectMouseLeaveAll() {
    endSizeMoveIfAny();
    // An empty target differs from any tracked window, so a pending leave request is answered and
    // the hover state cleared.
    updateHover(Target{});
}

// Corrects the live table without posting key messages. Only the generic keys are changed, not
// their left and right variants.
void setModifierState(bool shift, bool control, bool alt) {
    if (keyDown(VK_SHIFT) != shift) setKey(VK_SHIFT, shift);
    if (keyDown(VK_CONTROL) != control) setKey(VK_CONTROL, control);
    if (keyDown(VK_MENU) != alt) setKey(VK_MENU, alt);
}

void injectKey(UINT vk, bool down, std::u16string text) {
    vk &= 0xFF;
    // Read before setKey changes it, because the message must say whether the key was already
    // down.
    bool wasDown = keyDown(vk);
    setKey(vk, down);
    // A left or right modifier also drives the generic key, which mouseKeys and the Alt and Ctrl
    // tests below read.
    if (vk == VK_LSHIFT || vk == VK_RSHIFT) setKey(VK_SHIFT, down);
    if (vk == VK_LCONTROL || vk == VK_RCONTROL) setKey(VK_CONTROL, down);
    if (vk == VK_LMENU || vk == VK_RMENU) setKey(VK_MENU, down);
    bool alt = keyDown(VK_MENU), ctrl = keyDown(VK_CONTROL);
    // Alt makes a system key unless Ctrl is held too: Alt+F4 sends WM_SYSKEYDOWN, Ctrl+Alt+E
    // WM_KEYDOWN. VK_MENU is named because its own release has already cleared the Alt state.
    bool sys = (alt && !ctrl) || vk == VK_F10 || vk == VK_MENU;
    UINT message = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);

    KBDLLHOOKSTRUCT info{};
    info.vkCode = vk;
    info.flags = down ? 0 : LLKHF_UP;
    info.time = static_cast<DWORD>(backend().nowMs());
    if (runHooks(WH_KEYBOARD_LL, message, reinterpret_cast<LPARAM>(&info))) return;

    // Keys go to the focus window, else to the active one. With neither, the key state has changed
    // but nothing is posted.
    HWND target = g_focus && IsWindow(g_focus) ? g_focus : (IsWindow(g_active) ? g_active : nullptr);
    if (!target) return;
    // Ctrl with a letter types the control character of that letter.
    if (down && ctrl && !alt && vk >= 'A' && vk <= 'Z') text = std::u16string(1, static_cast<char16_t>(vk - 'A' + 1));
    // Repeat count 1, with bit 30 set if the key was already down: a first press gives 1, a repeat
    // 0x40000001. A release also sets bit 31, giving 0xC0000001.
    LPARAM lp = 1 | ((wasDown ? 1 : 0) << 30);
    if (!down) lp = static_cast<LPARAM>(static_cast<DWORD>(lp) | 0xC0000000u);
    postInput(target, message, vk, lp, down ? storeKeyText(std::move(text)) : 0);
}

// Removes the references to a window from the input state, so no later input is aimed at its
// handle. Capture and focus are given up with their usual messages, the rest silently.
void dropInputState(HWND hwnd) {
    if (g_capture == hwnd) ReleaseCapture();
    if (g_focus == hwnd) {
        g_focus = nullptr;
        SendMessageW(hwnd, WM_KILLFOCUS, 0, 0);
    }
    if (g_active == hwnd) g_active = nullptr;
    if (g_tracking.hwnd == hwnd) g_tracking = Tracking{};
    if (g_hover.hwnd == hwnd) g_hover = Hover{};
    if (g_lastDown.hwnd == hwnd) g_lastDown = LastDown{};
    if (g_sizeMove == hwnd) g_sizeMove = nullptr;
    g_lastFocus.erase(hwnd);
}

void activationChangedByBackend(HWND hwnd, bool active) {
    HWND root = rootOf(hwnd);
    if (!root) return;
    if (active) {
        if (g_active != root) SetActiveWindow(root);
        return;
    }
    // A late notice about a root that is no longer the active one must not deactivate its
    // successor.
    if (g_active != root) return;
    // The application lost the desktop's focus: no active or focus window.
    g_active = nullptr;
    if (g_focus) {
        HWND f = g_focus;
        // Remembered under its root before it is cleared, so rememberedFocus can find it when the
        // root becomes active again.
        g_lastFocus[root] = f;
        g_focus = nullptr;
        SendMessageW(f, WM_KILLFOCUS, 0, 0);
    }
    SendMessageW(root, WM_NCACTIVATE, FALSE, 0);
    SendMessageW(root, WM_ACTIVATE, WA_INACTIVE, 0);
    SendMessageW(root, WM_ACTIVATEAPP, FALSE, 0);
}

void startSizeMove(HWND root, LRESULT hitCode, POINT screen) {
    Window* w = window(root);
    if (!w) return;
    endSizeMoveIfAny();
    SendMessageW(root, WM_ENTERSIZEMOVE, 0, 0);
    // The WM_ENTERSIZEMOVE handler may have destroyed the window, so the pointer is fetched again.
    if (!(w = window(root))) return;
    // When the backend returns true, the drag is closed at once; otherwise the root is kept in
    // g_sizeMove until later input ends it.
    if (backend().beginSizeMove(*w, hitCode, screen)) SendMessageW(root, WM_EXITSIZEMOVE, 0, 0);
    else g_sizeMove = root;
}

void resetInput() {
    for (auto& k : g_keys) k.store(0);
    g_focus = g_active = g_capture = nullptr;
    g_lastFocus.clear();
    g_hover = Hover{};
    g_tracking = Tracking{};
    g_lastDown = LastDown{};
    g_sizeMove = nullptr;
    g_cursor = nullptr;
    // A chain that is still running holds its own references, so the hooks are marked dead before
    // the list is emptied. Nothing here sends a message.
    for (auto& h : g_hooks) h->alive = false;
    g_hooks.clear();
}

}  // namespace platform

using namespace platform;

// Bit i stands for kSnapshotKeys[i], so Shift alone gives 0x80000001.
DWORD platform::inputKeySnapshot() {
    DWORD snapshot = kSnapshotPresent;
    for (size_t i = 0; i < std::size(kSnapshotKeys); ++i)
        if (keyDown(kSnapshotKeys[i])) snapshot |= DWORD{1} << i;
    return snapshot;
}

// A message without a snapshot keeps the one of the enclosing scope, and the destructor puts the
// previous value back, so nested dispatches unwind correctly.
platform::InputKeyScope::InputKeyScope(DWORD snapshot) : previous_(t_dispatchedKeys) {
    if (snapshot & kSnapshotPresent) t_dispatchedKeys = snapshot;
}

platform::InputKeyScope::~InputKeyScope() { t_dispatchedKeys = previous_; }

// For the twelve snapshot keys the down state is the one at the time of the message being
// dispatched; other keys, and the toggle bit, come from the live table.
SHORT GetKeyState(int vk) {
    uint8_t v = g_keys[vk & 0xFF].load();
    bool down = (v & 0x80) != 0;
    snapshotKey(t_dispatchedKeys, static_cast<UINT>(vk & 0xFF), &down);
    return static_cast<SHORT>((down ? 0x8000 : 0) | (v & 1));
}

// Reads the live table and ignores the dispatch snapshot, so it can differ from GetKeyState inside
// a handler.
SHORT GetAsyncKeyState(int vk) { return static_cast<SHORT>((g_keys[vk & 0xFF].load() & 0x80) ? 0x8000 : 0); }

HWND GetFocus() { return IsWindow(g_focus) ? g_focus : nullptr; }

HWND SetFocus(HWND hwnd) {
    HWND old = GetFocus();
    if (!hwnd) {
        g_focus = nullptr;
        if (old) SendMessageW(old, WM_KILLFOCUS, 0, 0);
        return old;
    }
    Window* w = window(hwnd);
    if (!w || (w->style & WS_DISABLED) || w->destroying) return nullptr;
    if (hwnd == old) return old;
    HWND root = rootOf(hwnd);
    // Focus in another root activates that root first. Its handlers may already have focused this
    // window or destroyed it, and may have moved the focus, so the old window is read again.
    if (root != g_active) {
        SetActiveWindow(root);
        if (GetFocus() == hwnd || !IsWindow(hwnd)) return old;
        old = GetFocus();
    }
    g_focus = hwnd;
    g_lastFocus[root] = hwnd;
    if (old) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    // The WM_KILLFOCUS handler may have moved the focus elsewhere; the window is then not told
    // that it gained it.
    if (g_focus == hwnd) SendMessageW(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetActiveWindow() { return IsWindow(g_active) ? g_active : nullptr; }

// Stores the new root, takes focus and activation from the old one, then announces the new one and
// informs the backend last. The focus is not given to the new root here, only removed from the
// old.
HWND SetActiveWindow(HWND hwnd) {
    HWND root = rootOf(hwnd);
    if (!root) return nullptr;
    HWND old = GetActiveWindow();
    if (root == old) return old;
    g_active = root;
    if (old) {
        if (g_focus && rootOf(g_focus) == old) {
            HWND f = g_focus;
            g_lastFocus[old] = f;
            g_focus = nullptr;
            SendMessageW(f, WM_KILLFOCUS, 0, 0);
        }
        SendMessageW(old, WM_NCACTIVATE, FALSE, 0);
        SendMessageW(old, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, IsIconic(old)), reinterpret_cast<LPARAM>(root));
    } else {
        // With no active window before, the application as a whole is becoming active, so this is
        // announced first.
        SendMessageW(root, WM_ACTIVATEAPP, TRUE, 0);
    }
    // Handlers run so far may have activated another window or destroyed this one; the remaining
    // messages would then be wrong.
    if (g_active != root || !IsWindow(root)) return old;
    SendMessageW(root, WM_NCACTIVATE, TRUE, 0);
    SendMessageW(root, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, IsIconic(root)), reinterpret_cast<LPARAM>(old));
    if (Window* rw = window(root)) backend().activate(*rw);
    return old;
}

HWND GetForegroundWindow() { return GetActiveWindow(); }

BOOL SetForegroundWindow(HWND hwnd) {
    if (!IsWindow(hwnd)) return FALSE;
    SetActiveWindow(hwnd);
    return TRUE;
}

HWND GetCapture() { return IsWindow(g_capture) ? g_capture : nullptr; }

HWND SetCapture(HWND hwnd) {
    if (!IsWindow(hwnd)) return nullptr;
    HWND old = GetCapture();
    // Stored before the old window is notified, so its handler already sees the new capture.
    // Capturing the same window again sends nothing.
    g_capture = hwnd;
    if (old && old != hwnd) SendMessageW(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
    return old;
}

BOOL ReleaseCapture() {
    HWND old = g_capture;
    // Cleared before sending, so a handler that calls ReleaseCapture again finds nothing to
    // release.
    g_capture = nullptr;
    if (old && IsWindow(old)) SendMessageW(old, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

// Handles point into the static cursor table, so they need no freeing and equal ids give equal
// handles. String names, null and unlisted ids return null.
HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) {
    if (!IS_INTRESOURCE(name)) return nullptr;
    UINT_PTR id = reinterpret_cast<UINT_PTR>(name);
    for (auto& c : g_cursors)
        if (c.id == id) return &c;
    return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR old = g_cursor;
    g_cursor = cursor;
    // The backend is told about real changes only; id 0 stands for no cursor.
    if (cursor != old) backend().setCursor(cursor ? cursor->id : 0);
    return old;
}

HCURSOR GetCursor() { return g_cursor; }

UINT_PTR Platform_CursorId(HCURSOR cursor) { return cursor ? cursor->id : 0; }

BOOL GetCursorPos(POINT* pt) {
    if (!pt) return FALSE;
    *pt = backend().cursorPos();
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    backend().setCursorPos(POINT{x, y});
    return TRUE;
}

// There is one request slot, so a new request replaces the earlier one, even of another window.
// Cancelling clears the window's request whether it was for the client or non-client area.
BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme) {
    if (!tme) return FALSE;
    if (tme->dwFlags & TME_CANCEL) {
        if (g_tracking.hwnd == tme->hwndTrack) g_tracking = Tracking{};
        return TRUE;
    }
    if (!(tme->dwFlags & TME_LEAVE) || !IsWindow(tme->hwndTrack)) return FALSE;
    bool nonClient = (tme->dwFlags & TME_NONCLIENT) != 0;
    // Not in that part of the window now: the leave message comes at once.
    if (g_hover.hwnd != tme->hwndTrack || g_hover.client == nonClient) {
        postInput(tme->hwndTrack, nonClient ? WM_NCMOUSELEAVE : WM_MOUSELEAVE, 0, 0);
        return TRUE;
    }
    g_tracking = Tracking{tme->hwndTrack, nonClient};
    return TRUE;
}

UINT GetDoubleClickTime() { return backend().doubleClickTime(); }
namespace {
// The blink time SetCaretBlinkTime gave, once it has been called.
std::atomic<bool> g_caretBlinkSet{false};
std::atomic<UINT> g_caretBlink{0};
}  // namespace

// A separate flag marks the override as set, because 0 is itself a value that can be given.
UINT GetCaretBlinkTime() { return g_caretBlinkSet.load() ? g_caretBlink.load() : backend().caretBlinkTime(); }

BOOL SetCaretBlinkTime(UINT ms) {
    // The value is stored before the flag, so a reader that sees the flag set also sees the value.
    g_caretBlink.store(ms);
    g_caretBlinkSet.store(true);
    return TRUE;
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE, DWORD) {
    if ((idHook != WH_KEYBOARD_LL && idHook != WH_MOUSE_LL) || !proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto h = std::make_shared<PlatformHook>(PlatformHook{idHook, proc, true});
    // Inserted at the front because the newest hook runs first. The list owns the hook; the
    // returned handle is a plain pointer into it.
    g_hooks.insert(g_hooks.begin(), h);
    return h.get();
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
    auto it = std::find_if(g_hooks.begin(), g_hooks.end(), [&](auto& h) { return h.get() == hook; });
    if (it == g_hooks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    (*it)->alive = false;
    g_hooks.erase(it);
    return TRUE;
}

// Ignores the handle and continues the innermost running chain of this thread. In a chain A, B, C
// where B was unhooked, a call from A moves from position 0 to 2.
LRESULT CallNextHookEx(HHOOK, int code, WPARAM wParam, LPARAM lParam) {
    if (t_hookFrames.empty()) return 0;
    // An index is kept, not a reference: a hook that injects input pushes another frame, which may
    // move the vector's storage.
    size_t frame = t_hookFrames.size() - 1;
    size_t pos = t_hookFrames[frame].pos + 1;
    while (pos < t_hookFrames[frame].chain.size() && !t_hookFrames[frame].chain[pos]->alive) ++pos;
    if (pos >= t_hookFrames[frame].chain.size()) return 0;
    size_t saved = t_hookFrames[frame].pos;
    t_hookFrames[frame].pos = pos;
    auto hook = t_hookFrames[frame].chain[pos];
    LRESULT r = hook->proc(code, wParam, lParam);
    // Puts the position back for the calling hook, which is still running.
    t_hookFrames[frame].pos = saved;
    return r;
}
