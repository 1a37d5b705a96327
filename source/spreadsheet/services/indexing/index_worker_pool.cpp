#include "spreadsheet/services/indexing/index_worker_pool.h"

#include <cstdio>
#include <exception>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::services::indexing {

size_t IndexWorkerPool::defaultWorkerCount() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors < 2 ? 1 : processors - 1;
}

IndexWorkerPool::IndexWorkerPool(size_t workers) : workerCount_(workers == 0 ? defaultWorkerCount() : workers) {}

IndexWorkerPool::~IndexWorkerPool() { join(); }

void IndexWorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            throw core::errors::EngineException(
                "Cannot submit a new task to a pool after calling finish() or stop().");
        }
        queue_.push_back(std::move(task));
        if (threads_.empty()) {
            for (size_t i = 0; i < workerCount_; ++i) threads_.emplace_back([this] { run(); });
        }
    }
    wake_.notify_one();
}

void IndexWorkerPool::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    wake_.notify_all();
}

void IndexWorkerPool::join() {
    finish();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void IndexWorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return finished_ || !queue_.empty(); });
            if (queue_.empty()) return;  // finished and drained
            task = std::move(queue_.front());
            queue_.pop_front();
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
