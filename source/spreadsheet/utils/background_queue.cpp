#include "spreadsheet/utils/background_queue.h"
#include "spreadsheet/utils/thread_priority.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace spreadsheet::utils {

BackgroundQueue& BackgroundQueue::releases() {
    // Left to the process's end on purpose: a job may still run while the
    // process's static objects are destroyed.
    static BackgroundQueue* queue = new BackgroundQueue();
    return *queue;
}

BackgroundQueue& BackgroundQueue::removals() {
    static BackgroundQueue* queue = new BackgroundQueue();
    return *queue;
}

BackgroundQueue& BackgroundQueue::writes() {
    static BackgroundQueue* queue = new BackgroundQueue();
    return *queue;
}

namespace {

// How long the process's end lets the removals handed over before it run
// as they do; then those that can stop midway (a store's page files) stop
// between two files, and the end waits a little more for them to stop. A
// file whose removal waits for the disk may hold a removal past that: the
// process ends meanwhile, and what is left goes with the next start's sweep.
constexpr auto kRemovalsAtExitBudget = std::chrono::milliseconds(150);
constexpr auto kRemovalsStopLimit = std::chrono::milliseconds(250);

pid_t g_exitWaitProcess = 0;  // the process that registered finishRemovalsAtExit
std::atomic<bool> g_removalsStopping{false};

void finishRemovalsAtExit() {
    // A forked child that ends through exit() has no removals' thread.
    if (::getpid() != g_exitWaitProcess) return;
    if (BackgroundQueue::removals().waitIdleFor(kRemovalsAtExitBudget)) return;
    g_removalsStopping.store(true, std::memory_order_relaxed);
    (void)BackgroundQueue::removals().waitIdleFor(kRemovalsStopLimit);
}

}  // namespace

void BackgroundQueue::waitForRemovalsAtExit() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        g_exitWaitProcess = ::getpid();
        std::atexit(finishRemovalsAtExit);
    });
}

bool BackgroundQueue::removalsStopping() { return g_removalsStopping.load(std::memory_order_relaxed); }

void BackgroundQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            try {
                std::thread(&BackgroundQueue::run, this).detach();
                started_ = true;
            } catch (const std::system_error&) {
            }
        }
        if (started_) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return;
        }
    }
    job();
}

void BackgroundQueue::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

bool BackgroundQueue::waitIdleFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return jobs_.empty() && !running_; });
}

void BackgroundQueue::run() {
    runAsBackgroundThread();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Nothing waits for the job's outcome.
        }
        // What the job captured goes before the queue counts as idle.
        job = nullptr;
        lock.lock();
        running_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

}  // namespace spreadsheet::utils
