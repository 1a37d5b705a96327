#pragma once
// The window's thread as the window benchmarks run it, headless: the
// headless clock kept with the wall clock, and a loop of turns until a
// condition holds or a limit passes.

#include <chrono>
#include <functional>

#include "platform/headless.h"

namespace tamborix::bench {

using WindowClock = std::chrono::steady_clock;

inline double msSince(WindowClock::time_point start) {
    return std::chrono::duration<double, std::milli>(WindowClock::now() - start).count();
}

// The headless clock moved on by the wall clock's time since it was made,
// so that the window's timers fire as they would.
struct HeadlessClockFollower {
    WindowClock::time_point base = WindowClock::now();
    double ms = 0;

    void advance() {
        const double real = msSince(base);
        if (real - ms >= 1) {
            Headless_AdvanceClock(static_cast<DWORD>(real - ms));
            ms += static_cast<DWORD>(real - ms);
        }
    }
};

// Turns of `turn` until `done` holds (true) or `limitMs` passed (false).
inline bool runTurnsUntil(const std::function<bool()>& done, double limitMs, const std::function<void()>& turn) {
    const auto start = WindowClock::now();
    while (!done()) {
        if (msSince(start) > limitMs) return false;
        turn();
    }
    return true;
}

}  // namespace tamborix::bench
