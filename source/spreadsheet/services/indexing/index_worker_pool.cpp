#include "spreadsheet/services/indexing/index_worker_pool.h"

#include <cstdio>
#include <exception>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/utils/thread_priority.h"

namespace spreadsheet::services::indexing {

size_t IndexWorkerPool::defaultWorkerCount() {
    // Asked once: every sheet makes a pool, and each asking reads a system file.
    static const unsigned processors = std::thread::hardware_concurrency();
    return processors < 2 ? 1 : processors - 1;
}

IndexWorkerPool::IndexWorkerPool(size_t workers) : workerCount_(workers == 0 ? defaultWorkerCount() : workers) {}

IndexWorkerPool::~IndexWorkerPool() { join(); }

void IndexWorkerPool::submit(std::function<void()> task) {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        if (state.finished) {
            throw core::errors::EngineException(
                "Cannot submit a new task to a pool after calling finish() or stop().");
        }
        state.queue.push_back(std::move(task));
        if (state.queue.size() > state.idle && state.threads.size() < workerCount_)
            state.threads.emplace_back([shared = state_] { run(*shared); });
    }
    state.wake.notify_one();
}

void IndexWorkerPool::finish() {
    {
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
    }
    state_->wake.notify_all();
}

void IndexWorkerPool::join() {
    finish();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        threads.swap(state_->threads);
    }
    // A task that dropped the last hold on the pool's owner destroys the pool
    // on a worker: that worker cannot wait for itself. It takes its share of
    // the queue here, as the others do, since its own loop resumes only once
    // the owner (whom the tasks reach into) is gone; then it ends by itself.
    const auto self = std::this_thread::get_id();
    for (const std::thread& thread : threads) {
        if (thread.get_id() == self) run(*state_);
    }
    for (std::thread& thread : threads) {
        if (thread.get_id() == self) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

void IndexWorkerPool::run(State& state) {
    utils::runAsBackgroundThread();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state.mutex);
            ++state.idle;
            state.wake.wait(lock, [&state] { return state.finished || !state.queue.empty(); });
            --state.idle;
            if (state.queue.empty()) return;  // finished and drained
            task = std::move(state.queue.front());
            state.queue.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            // A failed build must not end the process; the task reports its own state.
            std::printf("[AsyncIndexManager] Index task failed: %s\n", e.what());
        }
    }
}

}  // namespace spreadsheet::services::indexing
