/*
 * Runs numbered loop bodies on threads that live for the process, together with the thread that
 * asks. The caller queues a shared loop record, wakes the threads and then draws numbers from the
 * same counter as they do, so a loop gets done even when every pool thread is busy. It returns, or
 * raises the first failure, once all numbers have ended. Thread-local marks tell whether a
 * thread's work belongs on this pool.
 */
#include "spreadsheet/utils/foreground_pool.h"
#include "spreadsheet/utils/pool_handoff.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace spreadsheet::utils {

namespace {

thread_local int foregroundDepth = 0;
// Set once in serve() and never cleared, so a parallelFor inside a body stays on this pool.
thread_local bool poolThread = false;

// One loop: its bodies are handed out by number to whoever comes.
struct Loop {
    // The caller's function, alive only until run() returns. A thread arriving later still holds
    // the record but draws no number below count, so it never follows this pointer.
    const std::function<void(size_t)>* body = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    // Bodies ended (run, skipped after a failure, or failed).
    std::atomic<size_t> ended{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureMutex;

    // Runs bodies until none is left to take; true when it ran the last to end.
    bool work() {
        bool last = false;
        for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            // After a failure the remaining numbers are still drawn and counted, only not run: the
            // waiter needs ended to reach count.
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    (*body)(i);
                } catch (...) {
                    std::lock_guard<std::mutex> guard(failureMutex);
                    if (!failure) failure = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            }
            // Just one thread sees the total reached. The release half publishes the body's writes
            // to the waiter's acquire load.
            last = ended.fetch_add(1, std::memory_order_acq_rel) + 1 == count;
        }
        return last;
    }
};

class Pool {
public:
    Pool() {
        // The core count may be reported as 0. With 8 cores 7 threads start, as the caller is the
        // eighth.
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        threads.reserve(cores - 1);
        for (unsigned i = 0; i + 1 < cores; ++i) threads.emplace_back([this] { serve(); });
    }
    // Lives for the process: its threads wait for loops until the end.
    ~Pool() = delete;

    void run(size_t count, const std::function<void(size_t)>& body) {
        auto loop = std::make_shared<Loop>();
        loop->body = &body;
        loop->count = count;
        {
            std::lock_guard<std::mutex> guard(mutex);
            loops.push_back(loop);
        }
        // As many threads as there are bodies beyond the caller's first.
        if (count > 2) arrived.notify_all();
        else arrived.notify_one();
        const bool last = loop->work();
        {
            std::unique_lock<std::mutex> guard(mutex);
            loops.erase(std::find(loops.begin(), loops.end(), loop));
            // Callers share this condition, so each checks its own loop. The last worker takes the
            // mutex before notifying, so its wake-up cannot fall between check and sleep.
            if (!last) finished.wait(guard, [&] { return loop->ended.load(std::memory_order_acquire) == count; });
        }
        if (loop->failure) std::rethrow_exception(loop->failure);
    }

private:
    void serve() {
        poolThread = true;
        std::unique_lock<std::mutex> guard(mutex);
        for (;;) {
            std::shared_ptr<Loop> loop;
            // Oldest loop first. The relaxed read is only a hint, since work() copes with finding
            // nothing left.
            for (const auto& waiting : loops)
                if (waiting->next.load(std::memory_order_relaxed) < waiting->count) {
                    loop = waiting;
                    break;
                }
            if (!loop) {
                arrived.wait(guard);
                continue;
            }
            guard.unlock();
            const bool last = loop->work();
            guard.lock();
            if (last) finished.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Loop>> loops;
    std::vector<std::thread> threads;
};

Pool& pool() {
    // Never destroyed: its threads wait on it until the process ends.
    static Pool* const instance = new Pool();
    return *instance;
}

}  // namespace

void ForegroundWork::enter() { ++foregroundDepth; }

void ForegroundWork::leave() { --foregroundDepth; }

bool inForegroundWork() { return foregroundDepth > 0 || poolThread; }

void startForegroundPool() { (void)pool(); }

size_t foregroundPieces(size_t count) {
    static const size_t threads = std::max(2u, std::thread::hardware_concurrency());
    // With 8 threads and 4 pieces each, 1000 numbers give 32 pieces and 10 numbers give 10.
    return std::min(count, threads * kForegroundPiecesPerThread);
}

void foregroundParallelFor(size_t count, const std::function<void(size_t)>& body) {
    if (count == 0) return;
    if (count == 1) {
        body(0);
        return;
    }
    pool().run(count, body);
}

}  // namespace spreadsheet::utils

