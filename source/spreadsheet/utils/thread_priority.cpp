#include "spreadsheet/utils/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <tbb/task_scheduler_observer.h>

namespace spreadsheet::utils {

void runAsBackgroundThread(int niceness) {
    const id_t self = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, self);
    if (current == -1 && errno != 0) return;
    if (current >= niceness) return;
    // A thread may always lower its own priority; failing leaves it as it was.
    (void)::setpriority(PRIO_PROCESS, self, niceness);
}

namespace {

class TaskPoolPriority final : public tbb::task_scheduler_observer {
public:
    TaskPoolPriority() { observe(true); }
    void on_scheduler_entry(bool worker) override {
        if (worker) runAsBackgroundThread();
    }
};

}  // namespace

void lowerTaskPoolPriority() {
    // Kept for the process's life and never destroyed: the pool's workers
    // outlive any caller, and may still enter the pool while the process
    // ends. It lives in static storage rather than in a block of the heap
    // that nothing points to once made, so that what the pool keeps for it
    // stays reachable from the program's own data (a leak checker sees it
    // held, not lost).
    alignas(TaskPoolPriority) static unsigned char storage[sizeof(TaskPoolPriority)];
    static TaskPoolPriority* const observer = new (storage) TaskPoolPriority();
    (void)observer;
}

}  // namespace spreadsheet::utils
