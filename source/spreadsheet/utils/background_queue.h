#pragma once
// Work that the caller does not wait for: releasing what a closed table
// held, removing the folders of closed paged stores. Each queue runs its jobs
// in order on a thread of its own, started with the first job. The queues
// live as long as the process and their threads are never joined: what a job
// was freeing when the process ends goes with the process; the removals are
// waited for at the process's end (see the paged store), and what a process
// killed meanwhile leaves on the disk is swept by the next start.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace spreadsheet::utils {

class BackgroundQueue {
public:
    // The process-wide queue of each kind of work; never destroyed.
    static BackgroundQueue& releases();
    static BackgroundQueue& removals();
    // Makes the process's normal end (exit, a return from main) wait, within
    // a minute, for the removals handed over, so that the files of a table
    // or a cache entry let go just before do not outlive the process. Called
    // before a removal is posted: the wait is registered at the first one,
    // after the objects a removal uses were made, so that they are destroyed
    // after it. Should the process be killed first, what is left of a paged
    // store goes with the next start's sweep.
    static void waitForRemovalsAtExit();

    // Queues a job; it must not raise. When no thread can be started the job
    // runs on the caller's thread.
    void post(std::function<void()> job);
    // Returns once every job queued before the call has run.
    void waitIdle();
    // The same within a time limit: false when jobs still wait or run then.
    bool waitIdleFor(std::chrono::milliseconds limit);

    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

private:
    BackgroundQueue() = default;
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;  // a job is being run
    bool started_ = false;  // the thread exists
};

}  // namespace spreadsheet::utils
