#include "spreadsheet/utils/background_queue.h"
#include "spreadsheet/utils/thread_priority.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
// between two files, and the end waits a little more for them to stop. What
// is left of the registered folders then goes to a process of its own.
constexpr auto kRemovalsAtExitBudget = std::chrono::milliseconds(750);
constexpr auto kRemovalsStopLimit = std::chrono::milliseconds(100);

pid_t g_exitWaitProcess = 0;  // the process that registered finishRemovalsAtExit
std::atomic<bool> g_removalsStopping{false};

struct FolderRemoval {
    std::string folder;
    std::string lockFile;
    int lockFd = -1;
};

// The folders whose removal has not ended, by ticket. Never destroyed: a
// removal may end while the process's static objects are destroyed.
std::mutex& g_foldersMutex = *new std::mutex;
std::map<uint64_t, FolderRemoval>& g_folders = *new std::map<uint64_t, FolderRemoval>;  // under g_foldersMutex
uint64_t g_nextTicket = 1;                                                             // under g_foldersMutex

// Removes what `dirFd` holds, folders within it included, and closes it;
// `keep` (a name, or null) is left. Only system calls and the C library's
// directory reading: it runs in a forked child.
void removeFolderContents(int dirFd, const char* keep) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (keep && std::strcmp(name, keep) == 0) continue;
        if (::unlinkat(dirFd, name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) continue;
        const int inner = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        removeFolderContents(inner, nullptr);
        ::unlinkat(dirFd, name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

// In the forked finisher: each folder's files, then its lock file (held
// until then through the inherited descriptor, so that no sweep takes the
// folder meanwhile), then the folder.
void finishFolders(const std::vector<FolderRemoval>& folders) {
    for (const FolderRemoval& removal : folders) {
        const int dirFd = ::open(removal.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd >= 0) removeFolderContents(dirFd, removal.lockFile.c_str());
        const std::string lockPath = removal.folder + "/" + removal.lockFile;
        ::unlink(lockPath.c_str());
        if (removal.lockFd >= 0) ::close(removal.lockFd);
        ::rmdir(removal.folder.c_str());
    }
}

// Closes every descriptor but the folders' lock descriptors, and points the
// standard streams at /dev/null: the finisher must hold no pipe, socket or
// file of the process that started it open past that process's end.
void keepOnlyLockDescriptors(const std::vector<FolderRemoval>& folders) {
    std::vector<int> kept;
    for (const FolderRemoval& removal : folders)
        if (removal.lockFd > 2) kept.push_back(removal.lockFd);
    std::sort(kept.begin(), kept.end());
    unsigned int from = 3;
    for (int fd : kept) {
        if (static_cast<unsigned int>(fd) > from) ::close_range(from, static_cast<unsigned int>(fd) - 1, 0);
        from = static_cast<unsigned int>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
    }
}

// Hands the folders whose removal has not ended to a process of their own:
// a grandchild, so that it outlives this process and no one waits for it.
void handOverUnremovedFolders() {
    std::lock_guard lock(g_foldersMutex);
    if (g_folders.empty()) return;
    std::vector<FolderRemoval> folders;
    for (const auto& [ticket, removal] : g_folders) folders.push_back(removal);
    const pid_t child = ::fork();
    if (child < 0) return;  // left to the next start's sweep
    if (child == 0) {
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        keepOnlyLockDescriptors(folders);
        finishFolders(folders);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void finishRemovalsAtExit() {
    // A forked child that ends through exit() has no removals' thread.
    if (::getpid() != g_exitWaitProcess) return;
    if (BackgroundQueue::removals().waitIdleFor(kRemovalsAtExitBudget)) return;
    g_removalsStopping.store(true, std::memory_order_relaxed);
    (void)BackgroundQueue::removals().waitIdleFor(kRemovalsStopLimit);
    handOverUnremovedFolders();
}

}  // namespace

void BackgroundQueue::waitForRemovalsAtExit() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        g_exitWaitProcess = ::getpid();
        std::atexit(finishRemovalsAtExit);
    });
}

uint64_t BackgroundQueue::folderRemovalStarted(const std::filesystem::path& folder, int lockFd,
                                               const char* lockFileName) {
    std::lock_guard lock(g_foldersMutex);
    const uint64_t ticket = g_nextTicket++;
    g_folders.emplace(ticket, FolderRemoval{folder.string(), lockFileName, lockFd});
    return ticket;
}

void BackgroundQueue::folderRemoved(uint64_t ticket) {
    std::lock_guard lock(g_foldersMutex);
    const auto found = g_folders.find(ticket);
    if (found == g_folders.end()) return;
    if (found->second.lockFd >= 0) ::close(found->second.lockFd);
    g_folders.erase(found);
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
