#include "spreadsheet/utils/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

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
    // Kept for the process's life: the pool's workers outlive any caller.
    static TaskPoolPriority* observer = new TaskPoolPriority();
    (void)observer;
}

}  // namespace spreadsheet::utils
