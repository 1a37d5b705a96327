// Timers per (window, id), on the backend's clock.

#include <algorithm>

#include "platform/platform_internal.h"

using namespace platform;

// Keeps a list of timers in the shared state, each with its period and the backend time at which
// it next falls due. SetTimer adds an entry or restarts the one with the same window and id;
// nothing fires by itself, as takeDueTimer turns a due entry into a WM_TIMER message when asked,
// and nextTimerDue tells how long one may sleep. The state's mutex guards the list in every
// function.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
    Backend& be = backend();
    if (hwnd && !IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    UINT interval = std::clamp<UINT>(elapseMs, USER_TIMER_MINIMUM, 0x7FFFFFFFu);
    uint64_t now = be.nowMs();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!hwnd) {
        // Timers without a window get an id of their own.
        static UINT_PTR nextId = 0x7F00;
        bool replacing = id && std::any_of(s.timers.begin(), s.timers.end(),
                                           [&](const Timer& t) { return !t.hwnd && t.id == id; });
        // A windowless id is honoured only if it names an existing timer; otherwise a fresh one
        // replaces it, the first being 0x7F01.
        if (!replacing) id = ++nextId;
    }
    for (Timer& t : s.timers) {
        if (t.hwnd == hwnd && t.id == id) {
            t.interval = interval;
            t.due = now + interval;
            t.proc = proc;
            // A window's timer may have id 0, but 0 means failure, so 1 is returned while the
            // stored id stays 0.
            return id ? id : 1;
        }
    }
    s.timers.push_back(Timer{hwnd, id, interval, now + interval, proc});
    be.wake();
    return id ? id : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto n = std::erase_if(s.timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    return n ? TRUE : FALSE;
}

namespace platform {

void killWindowTimers(HWND hwnd) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::erase_if(s.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
}

void resetTimers() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.timers.clear();
}

// The due timer that fell due first; taking it restarts its period from now.
bool takeDueTimer(MSG& out, HWND filter, UINT filterMin, UINT filterMax, bool remove) {
    uint64_t now = backend().nowMs();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Timer* best = nullptr;
    for (Timer& t : s.timers) {
        if (t.due > now) continue;
        if (filter && t.hwnd != filter) continue;
        if (!matchesFilter(nullptr, WM_TIMER, nullptr, filterMin, filterMax)) continue;
        // The strict comparison lets the earlier entry win a tie.
        if (!best || t.due < best->due) best = &t;
    }
    if (!best) return false;
    out = MSG{};
    out.hwnd = best->hwnd;
    out.message = WM_TIMER;
    out.wParam = best->id;
    out.lParam = reinterpret_cast<LPARAM>(best->proc);
    out.time = static_cast<DWORD>(now);
    // Missed periods are not made up: with a period of 100, a timer due at 1000 and taken at 1350
    // is next due at 1450. A mere peek leaves it due.
    if (remove) best->due = now + best->interval;
    return true;
}

// The earliest time over all windows, possibly already past; empty when there are no timers.
std::optional<uint64_t> nextTimerDue() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::optional<uint64_t> due;
    for (const Timer& t : s.timers)
        if (!due || t.due < *due) due = t.due;
    return due;
}

}  // namespace platform
