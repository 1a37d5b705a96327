#pragma once
// The worker threads of one sheet's index manager. A thread starts when a
// task is queued and no worker is idle to take it, up to the pool's size: a
// sheet that never queues a build costs no thread, and one that queues a
// build at a time costs one.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
    // finish(), then waits for every worker to end. Called on a worker of
    // the pool (a task let go of the last hold on the pool's owner), it runs
    // what is still queued itself and lets its own thread end on its own.
    void join();
    size_t workerCount() const { return workerCount_; }

    static size_t defaultWorkerCount();

private:
    // What the workers use: it stays with a worker that outlives the pool.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        std::vector<std::thread> threads;
        size_t idle = 0;  // workers waiting for a task
        bool finished = false;
    };
    static void run(State& state);

    size_t workerCount_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace spreadsheet::services::indexing
