#pragma once
// Work the grid runs on a thread beside the window's, so that a click never
// waits for it: a long paste's split, a long row map's read, a clear of the
// rows a filter shows. Such work shows in a status slot of its own, and the
// table control's timer looks for its end; the window's thread then takes
// what it made. Each kind keeps its payload and what it does at the end in
// a type of its own that holds a WorkBesideWindow named `beside`; the grid
// owns it through a pointer that is null while none runs. UI thread only,
// but for the work itself.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

struct ExcelGrid;

// A test's hold on such work: called on the work's thread before the work.
struct BesideHook {
    void (*call)(void* context) = nullptr;
    void* context = nullptr;
};

class WorkBesideWindow {
public:
    WorkBesideWindow() = default;
    WorkBesideWindow(const WorkBesideWindow&) = delete;
    WorkBesideWindow& operator=(const WorkBesideWindow&) = delete;
    // Waits for a thread that was never ended.
    ~WorkBesideWindow();

    // Runs `work` on a thread of its own, after `hook`, shown in a status
    // slot labelled `label` (none when all three are taken) and looked for
    // by the grid's timer. False, with nothing started, when no thread could.
    bool start(ExcelGrid* grid, const char* label, BesideHook hook, std::function<void()> work);
    // Whether the work has returned; what it made may be read from then on.
    bool done() const { return done_.load(std::memory_order_acquire); }
    int slot() const { return slot_; }
    // Frees the status slot and waits for the thread (at once when done()).
    void end(ExcelGrid* grid);

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    int slot_ = -1;
};

// Takes the work `owned` points at from the grid, its slot freed and its
// thread waited for; null when none runs.
template <class Work>
std::unique_ptr<Work> TakeWorkBesideWindow(ExcelGrid* grid, Work*& owned) {
    std::unique_ptr<Work> work(owned);
    owned = nullptr;
    if (work) work->beside.end(grid);
    return work;
}

// The timer's step for the work `owned` points at: true while it runs; once
// its work has returned it is taken from the grid and `ended` is called
// with it on the window's thread.
template <class Work, class Ended>
bool PollWorkBesideWindow(ExcelGrid* grid, Work*& owned, Ended&& ended) {
    if (!owned) return false;
    if (!owned->beside.done()) return true;
    std::unique_ptr<Work> work = TakeWorkBesideWindow(grid, owned);
    ended(*work);
    return false;
}
