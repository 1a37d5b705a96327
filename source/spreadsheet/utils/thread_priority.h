#pragma once
// Threads that do work the user does not watch frame by frame (indexing,
// saving, filtering, releases, the task pool's workers) run below the thread
// that paints the window and takes the user's input; not those whose work
// holds the table while the window waits to read it (the row-set delete and
// the undo and redo steps). On a busy machine the processors then go to
// painting first, and the window keeps answering while a long job runs; on
// an idle machine nothing changes.

#include <functional>
#include <thread>
#include <utility>

namespace spreadsheet::utils {

// How far below normal a background thread runs (a nice value on Linux).
inline constexpr int kBackgroundNiceness = 5;

// Lowers the calling thread's priority by `niceness` (never raises it: a
// thread that already runs lower keeps its own priority). Threads the caller
// starts afterwards inherit it.
void runAsBackgroundThread(int niceness = kBackgroundNiceness);

// Starts a thread that runs `function(arguments...)` as a background thread.
template <class Function, class... Arguments>
std::thread startBackgroundThread(Function&& function, Arguments&&... arguments) {
    return std::thread([function = std::forward<Function>(function),
                        ... arguments = std::forward<Arguments>(arguments)]() mutable {
        runAsBackgroundThread();
        std::invoke(std::move(function), std::move(arguments)...);
    });
}

// Makes every worker thread of the process-wide task pool a background thread,
// including those it starts later. Threads that only join the pool to wait
// for their own parallel work (the window's thread among them) keep their
// priority. Safe to call more than once.
void lowerTaskPoolPriority();

}  // namespace spreadsheet::utils
