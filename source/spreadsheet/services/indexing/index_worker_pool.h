#pragma once
// The worker threads of one sheet's index manager. Threads start with the
// first task, so a sheet that never queues a build costs no thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace spreadsheet::services::indexing {

class IndexWorkerPool {
public:
    // max(1, processors - 1) workers when `workers` is 0.
    explicit IndexWorkerPool(size_t workers = 0);
    ~IndexWorkerPool();
    IndexWorkerPool(const IndexWorkerPool&) = delete;
    IndexWorkerPool& operator=(const IndexWorkerPool&) = delete;

    // Queues a task; after finish() raises an EngineException.
    void submit(std::function<void()> task);
    // Refuses new tasks; the queued ones still run, then the workers end.
    void finish();
    // finish(), then waits for every worker to end.
    void join();
    size_t workerCount() const { return workerCount_; }

    static size_t defaultWorkerCount();

private:
    void run();

    size_t workerCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool finished_ = false;
};

}  // namespace spreadsheet::services::indexing
