#pragma once
// Work that the caller does not wait for: releasing what a closed table
// held, removing the folders of closed paged stores, writing out what the
// history keeps on the disk. Each queue runs its jobs
// in order on a thread of its own, started with the first job. The queues
// live as long as the process and their threads are never joined: what a job
// was freeing when the process ends goes with the process. The removals of
// folders are waited for at the process's end for a while; what is left of
// them then is finished by a process of their own that outlives this one
// (see waitForRemovalsAtExit), so that nothing of a normal end stays on the
// disk. The folders of paged stores still in use at that end (takeFolderInUse)
// go the same way, once this process has ended. What a killed process
// leaves is swept by the next start.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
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
    // removals handed over: up to 750 ms as they run; then, once
    // removalsStopping() answers true, up to 100 ms more for them to stop
    // between two files, and the folders registered with
    // folderRemovalStarted that are not removed yet are handed to a process
    // of their own, which removes them after this one has ended (a removal
    // still running here dies with the process; a job must then touch
    // nothing the process's end destroys). Called before a removal is
    // posted: the wait is registered at the first one, after the objects a
    // removal uses were made, so that they are destroyed after it.
    static void waitForRemovalsAtExit();
    // True once the process's end waits no longer for the removals of many
    // files (a paged store's pages, freed page by page): they stop between
    // two files and leave the rest to the process that finishes them.
    static bool removalsStopping();

    // A folder handed to the removals' thread, with the descriptor that
    // holds its lock file (named `lockFileName` inside it), which goes
    // last. Until folderRemoved is told, the process's end finishes the
    // folder's removal should the removals' thread not get to it. Returns a
    // ticket for folderRemoved.
    static uint64_t folderRemovalStarted(const std::filesystem::path& folder, int lockFd, const char* lockFileName);
    // The folder of `ticket` is gone (or left to a later sweep on purpose):
    // its lock descriptor is closed here.
    static void folderRemoved(uint64_t ticket);

    // A paged store's folder taken for use: `take` makes it and takes its
    // lock file (named `lockFileName` inside it), giving the descriptor that
    // holds the lock or -1, and the folder is registered as in use in the
    // same step, as the process's end sees it. Should the process end
    // normally with the folder still registered, the process that finishes
    // the removals removes it once this one has ended, so that no thread of
    // it writes there any more (threads still run during the end: a load
    // may be writing the store's pages). Once the end has handed the folders
    // over, `take` is not called and `ending` is set: no store can be made
    // that nothing would remove. The descriptor stays the caller's.
    struct FolderInUse {
        int lockFd = -1;
        uint64_t ticket = 0;  // for folderLetGo; 0 when nothing was taken
        bool ending = false;
    };
    static FolderInUse takeFolderInUse(const std::filesystem::path& folder, const char* lockFileName,
                                       const std::function<int()>& take);
    // The folder of `ticket` is no longer in use (its store closed), before
    // its lock descriptor is closed or handed on. False when the process's
    // end has already handed it over: it is removed where it stands once the
    // process has ended, and the caller must leave it there.
    static bool folderLetGo(uint64_t ticket);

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
