#pragma once
// Work that others stand waiting for (what a writer does while it holds a
// table the window waits to read) runs its parallel loops on threads of its
// own priority. The task pool's workers run below normal (thread_priority.h):
// on a busy machine a loop handed to them under the writer's hold crawls
// behind every other program, and the window waits for its slowest piece.
// A thread marks such a stretch of its work with ForegroundWork; while it
// is marked, parallelFor and parallelInvoke (pool_handoff.h) run their
// pieces on the threads of this pool and on the marked thread itself.

#include <cstddef>
#include <functional>

namespace spreadsheet::utils {

// Marks the calling thread's work as waited for, for the scope (scopes nest).
class ForegroundWork {
public:
    ForegroundWork() { enter(); }
    ~ForegroundWork() { leave(); }
    ForegroundWork(const ForegroundWork&) = delete;
    ForegroundWork& operator=(const ForegroundWork&) = delete;

    // The same without a scope, for a lock that marks its holder from its
    // taking to its release; every enter is matched by one leave.
    static void enter();
    static void leave();
};

// Whether the calling thread's work is marked (or it is a thread of the pool).
bool inForegroundWork();

// Starts the pool's threads now, at the calling thread's priority; else they
// start at the first loop, at the priority of the thread that runs it.
// Safe to call more than once.
void startForegroundPool();

// Runs body(i) for every i in [0, count) on the pool's threads and the
// calling thread, and returns once all have run. The first exception a
// body raises is raised here, once the bodies already started have ended
// (no body starts after it).
void foregroundParallelFor(size_t count, const std::function<void(size_t)>& body);

}  // namespace spreadsheet::utils
