#pragma once
// The window's thread as the window benchmarks run it, headless: the
// headless clock kept with the wall clock, a loop of turns until a
// condition holds or a limit passes, and the window's picture composed.

#include <cairo.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/headless.h"
#include "platform/window_api.h"

namespace tamborix::bench {

using WindowClock = std::chrono::steady_clock;

inline double msSince(WindowClock::time_point start) {
    return std::chrono::duration<double, std::milli>(WindowClock::now() - start).count();
}

// The calling thread's own time on a processor, in milliseconds: what a
// handler costs the window's thread, whatever the load lets it wait.
inline double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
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

// What the window shows, composed as its presentation composes it: into one
// picture of the window's size, kept from paint to paint. (A fresh picture
// for each paint costs the page faults of its memory each time, which the
// window itself never pays: on a busy machine they took tens of
// milliseconds of the paints timed.)
class WindowPicture {
public:
    WindowPicture() = default;
    WindowPicture(const WindowPicture&) = delete;
    WindowPicture& operator=(const WindowPicture&) = delete;
    ~WindowPicture() {
        if (surface_) cairo_surface_destroy(surface_);
    }
    void compose(HWND hwnd) {
        RECT r{};
        GetWindowRect(hwnd, &r);
        const int width = static_cast<int>(std::max<LONG>(0, r.right - r.left));
        const int height = static_cast<int>(std::max<LONG>(0, r.bottom - r.top));
        if (!surface_ || width != width_ || height != height_) {
            if (surface_) cairo_surface_destroy(surface_);
            surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
            width_ = width;
            height_ = height;
        }
        cairo_t* cr = cairo_create(surface_);
        Platform_ComposeWindow(hwnd, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    }

private:
    cairo_surface_t* surface_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace tamborix::bench
