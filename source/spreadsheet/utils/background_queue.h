#pragma once
// Work that the caller does not wait for: releasing what a closed table
// held, removing the folders of closed paged stores, writing out what the
// history keeps on the disk. Each queue runs its jobs
// in order on a thread of its own, started with the first job. The queues
// live as long as the process and their threads are never joined: what a job
// was freeing when the process ends goes with the process; the removals are
// given a moment at the process's end (see the paged store), then those of
// many files stop, and what they leave on the disk, as what a process killed
// meanwhile leaves, is swept by the next start.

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
    // Bytes put out of memory, written to their files (see KeptBytesFile).
    static BackgroundQueue& writes();
    // Makes the process's normal end (exit, a return from main) wait for the
    // removals handed over: 150 ms as they run, then, once
    // removalsStopping() answers true, up to 250 ms more for them to stop
    // (a removal that goes on past that dies with the process; a job must
    // then touch nothing the process's end destroys). Called
    // before a removal is posted: the wait is registered at the first one,
    // after the objects a removal uses were made, so that they are destroyed
    // after it. Should the process be killed first, what is left of a paged
    // store goes with the next start's sweep.
    static void waitForRemovalsAtExit();
    // True once the process's end waits no longer for the removals of many
    // files (a paged store's pages, freed page by page): they stop between
    // two files and leave the rest to the next start's sweep.
    static bool removalsStopping();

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
