// The message queue and loop: posting, sending, retrieval in priority order
// (sent, posted and input, quit, timers, paint), translation and dispatch,
// the work the backends' modal loops run while they are open, and the
// subclass chains windows are called through.

#include <algorithm>

#include "platform/platform_internal.h"

namespace platform {

namespace {

// One call of a window through its subclass chain.
struct ChainFrame {
    HWND hwnd;
    std::vector<Subclass> chain;
    size_t next;
};
thread_local std::vector<ChainFrame> t_chain;

// Texts of injected key-downs waiting for TranslateMessage.
std::mutex g_keyTextMutex;
std::deque<std::pair<DWORD, std::u16string>> g_keyTexts;
DWORD g_nextKeyText = 1;

LRESULT callProc(const std::shared_ptr<Window>& w, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return w->proc ? w->proc(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

void processSentMessages() {
    State& s = state();
    for (;;) {
        SentMessage* m;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.sent.empty()) return;
            m = s.sent.front();
            s.sent.pop_front();
        }
        LRESULT r = callWindow(m->hwnd, m->message, m->wParam, m->lParam);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            m->result = r;
            m->done = true;
        }
        s.wakeup.notify_all();
    }
}

// The first posted message that matches, or WM_QUIT when none does and quit
// was posted (keepQuit: neither returned nor taken, it waits for the outer
// loop). Pointer input goes to the window holding the capture as it is
// taken from the queue, not as it was posted: a press's handler takes the
// capture only when the press is dispatched, and the moves and the release
// that came right behind it (a quick flick) were posted for the windows
// under the pointer then, or for none.
bool takePosted(MSG& out, HWND filter, UINT filterMin, UINT filterMax, bool remove, bool keepQuit) {
    State& s = state();
    const HWND capture = onUiThread() ? GetCapture() : nullptr;
    bool toCapture = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        bool found = false;
        for (auto it = s.posted.begin(); it != s.posted.end();) {
            // Messages for windows destroyed since they were posted are dropped.
            if (it->hwnd && !s.windows.count(it->hwnd)) {
                it = s.posted.erase(it);
                continue;
            }
            HWND target = it->hwnd;
            if (it->pointerInput && capture && s.windows.count(capture)) {
                target = capture;
            } else if (it->pointerInput && !target) {
                // Over no window, and no window holds the pointer.
                it = s.posted.erase(it);
                continue;
            }
            if (!matchesFilter(target, it->message, filter, filterMin, filterMax)) {
                ++it;
                continue;
            }
            out = *it;
            toCapture = target != it->hwnd;
            if (remove) s.posted.erase(it);
            found = true;
            break;
        }
        if (!found) {
            if (keepQuit || !s.quitPosted || !matchesFilter(nullptr, WM_QUIT, nullptr, filterMin, filterMax))
                return false;
            out = MSG{};
            out.message = WM_QUIT;
            out.wParam = static_cast<WPARAM>(s.quitCode);
            if (remove) s.quitPosted = false;
            return true;
        }
    }
    // Outside the lock: the capture's client area is read from the window tree.
    if (toCapture) routePointerToCapture(out, capture);
    return true;
}

bool peek(MSG& out, HWND filter, UINT filterMin, UINT filterMax, bool remove, bool keepQuit = false) {
    processSentMessages();
    if (takePosted(out, filter, filterMin, filterMax, remove, keepQuit)) return true;
    if (takeDueTimer(out, filter, filterMin, filterMax, remove)) return true;
    if (matchesFilter(nullptr, WM_PAINT, nullptr, filterMin, filterMax) && findPaint(out, filter)) return true;
    return false;
}

// Milliseconds until the earliest timer falls due (0: already due), or -1 without timers.
int msUntilNextTimer() {
    auto due = nextTimerDue();
    if (!due) return -1;
    uint64_t now = backend().nowMs();
    return *due <= now ? 0 : static_cast<int>(std::min<uint64_t>(*due - now, 0x7FFFFFFF));
}

}  // namespace

// While a backend's modal loop (dialog, menu, clipboard wait) runs: whether
// work of the queue is ready, else in how many ms the next timer falls due.
// sentOnly looks at other threads' SendMessageW calls alone.
bool modalWorkPending(bool sentOnly, int& timeoutMs) {
    timeoutMs = -1;
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.sent.empty()) return true;
        if (sentOnly) return false;
        if (!s.posted.empty()) return true;
    }
    MSG m;
    if (takeDueTimer(m, nullptr, 0, 0, false) || findPaint(m, nullptr)) return true;
    timeoutMs = msUntilNextTimer();
    return false;
}

// Runs what the main loop would retrieve next, in its order, with WM_QUIT
// left pending for the outer loop. False when nothing was there.
bool dispatchModalWork(bool sentOnly) {
    if (sentOnly) {
        processSentMessages();
        return false;
    }
    MSG m;
    if (!peek(m, nullptr, 0, 0, true, true)) return false;
    TranslateMessage(&m);
    DispatchMessageW(&m);
    return true;
}

bool matchesFilter(HWND msgHwnd, UINT message, HWND filter, UINT filterMin, UINT filterMax) {
    if (filter && msgHwnd != filter && !isChildLocked(filter, msgHwnd)) return false;
    if (filterMin == 0 && filterMax == 0) return true;
    return message >= filterMin && message <= filterMax;
}

LRESULT callWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> w = findWindow(hwnd);  // keeps the record alive through the call
    if (!w) return 0;
    if (w->subclasses.empty()) return callProc(w, hwnd, message, wParam, lParam);
    t_chain.push_back(ChainFrame{hwnd, w->subclasses, 1});
    Subclass first = t_chain.back().chain.front();
    LRESULT r = first.proc(hwnd, message, wParam, lParam, first.id, first.refData);
    t_chain.pop_back();
    return r;
}

namespace {

// Queues an input message with the keys held now; `pt` is where the pointer is.
void queueInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, POINT pt, DWORD textIndex, bool pointer) {
    State& s = state();
    MSG m{};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = static_cast<DWORD>(backend().nowMs());
    m.pt = pt;
    m.lPrivate = textIndex;
    m.inputKeys = inputKeySnapshot();
    m.pointerInput = pointer ? 1 : 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Consecutive moves over one window collapse into the latest.
    if (message == WM_MOUSEMOVE && !s.posted.empty() && s.posted.back().message == WM_MOUSEMOVE &&
        s.posted.back().hwnd == hwnd) {
        s.posted.back() = m;
        return;
    }
    s.posted.push_back(m);
}

}  // namespace

void postInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD textIndex) {
    queueInput(hwnd, message, wParam, lParam, backend().cursorPos(), textIndex, false);
}

void postInputAt(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, POINT screen) {
    queueInput(hwnd, message, wParam, lParam, screen, 0, false);
}

void postPointerInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, POINT screen) {
    queueInput(hwnd, message, wParam, lParam, screen, 0, true);
}

DWORD storeKeyText(std::u16string text) {
    if (text.empty()) return 0;
    std::lock_guard<std::mutex> lock(g_keyTextMutex);
    DWORD id = g_nextKeyText++;
    if (g_nextKeyText == 0) g_nextKeyText = 1;
    g_keyTexts.emplace_back(id, std::move(text));
    if (g_keyTexts.size() > 256) g_keyTexts.pop_front();  // keys never translated
    return id;
}

std::u16string takeKeyText(DWORD index) {
    std::lock_guard<std::mutex> lock(g_keyTextMutex);
    for (auto it = g_keyTexts.begin(); it != g_keyTexts.end(); ++it) {
        if (it->first == index) {
            std::u16string t = std::move(it->second);
            g_keyTexts.erase(it);
            return t;
        }
    }
    return {};
}

void resetLoop() {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.posted.clear();
        s.quitPosted = false;
        s.quitCode = 0;
    }
    std::lock_guard<std::mutex> lock(g_keyTextMutex);
    g_keyTexts.clear();
}

}  // namespace platform

using namespace platform;

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (onUiThread()) return callWindow(hwnd, message, wParam, lParam);
    // From another thread: the UI thread runs it at its next retrieval.
    State& s = state();
    SentMessage m{hwnd, message, wParam, lParam};
    std::unique_lock<std::mutex> lock(s.mutex);
    s.sent.push_back(&m);
    lock.unlock();
    backend().wake();
    lock.lock();
    s.wakeup.wait(lock, [&] { return m.done; });
    return m.result;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Backend& be = backend();
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (hwnd && !s.windows.count(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        MSG m{};
        m.hwnd = hwnd;
        m.message = message;
        m.wParam = wParam;
        m.lParam = lParam;
        s.posted.push_back(m);
    }
    be.wake();
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.quitPosted = true;
        s.quitCode = exitCode;
    }
    backend().wake();
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    Backend& be = backend();
    if (!msg) return FALSE;
    if (peek(*msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0)) return TRUE;
    be.wait(0);  // let the toolkit turn pending events into messages
    return peek(*msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    Backend& be = backend();
    if (!msg) return -1;
    markUiThread();
    for (;;) {
        if (peek(*msg, hwnd, filterMin, filterMax, true)) return msg->message == WM_QUIT ? FALSE : TRUE;
        be.wait(msUntilNextTimer());
    }
}

BOOL WaitMessage() {
    MSG m;
    Backend& be = backend();
    while (!peek(m, nullptr, 0, 0, false)) be.wait(-1);
    return TRUE;
}

BOOL TranslateMessage(const MSG* msg) {
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN) || !msg->lPrivate) return FALSE;
    std::u16string text = takeKeyText(msg->lPrivate);
    if (text.empty()) return FALSE;
    UINT charMessage = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The characters come next, ahead of anything queued after the key.
    for (size_t i = 0; i < text.size(); ++i) {
        MSG m = *msg;
        m.message = charMessage;
        m.wParam = text[i];
        m.lPrivate = 0;
        s.posted.insert(s.posted.begin() + static_cast<std::ptrdiff_t>(i), m);
    }
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg || !msg->hwnd) {
        if (msg && msg->message == WM_TIMER && msg->lParam)
            reinterpret_cast<TIMERPROC>(msg->lParam)(nullptr, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    if (!IsWindow(msg->hwnd)) return 0;
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    InputKeyScope keys(msg->inputKeys);
    return callWindow(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR refData) {
    Window* w = window(hwnd);
    if (!w || !proc) return FALSE;
    for (Subclass& sc : w->subclasses) {
        if (sc.proc == proc && sc.id == id) {
            sc.refData = refData;
            return TRUE;
        }
    }
    w->subclasses.insert(w->subclasses.begin(), Subclass{proc, id, refData});
    return TRUE;
}

BOOL RemoveWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id) {
    Window* w = window(hwnd);
    if (!w) return FALSE;
    auto n = std::erase_if(w->subclasses, [&](const Subclass& sc) { return sc.proc == proc && sc.id == id; });
    return n ? TRUE : FALSE;
}

BOOL GetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR* refData) {
    Window* w = window(hwnd);
    if (!w) return FALSE;
    for (const Subclass& sc : w->subclasses) {
        if (sc.proc == proc && sc.id == id) {
            if (refData) *refData = sc.refData;
            return TRUE;
        }
    }
    return FALSE;
}

LRESULT DefSubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The innermost call of this window's chain on this thread.
    size_t frame = t_chain.size();
    while (frame > 0 && t_chain[frame - 1].hwnd != hwnd) --frame;
    std::shared_ptr<Window> w = findWindow(hwnd);
    if (frame == 0) return w ? callProc(w, hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
    size_t index = frame - 1;
    size_t next = t_chain[index].next;
    if (next < t_chain[index].chain.size()) {
        Subclass sc = t_chain[index].chain[next];
        t_chain[index].next = next + 1;
        LRESULT r = sc.proc(hwnd, message, wParam, lParam, sc.id, sc.refData);
        t_chain[index].next = next;
        return r;
    }
    if (!w || next > t_chain[index].chain.size()) return DefWindowProcW(hwnd, message, wParam, lParam);
    t_chain[index].next = next + 1;  // past the end: a nested DefSubclassProc goes straight to DefWindowProc
    LRESULT r = callProc(w, hwnd, message, wParam, lParam);
    t_chain[index].next = next;
    return r;
}
