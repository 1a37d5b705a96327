#include "spreadsheet/utils/background_queue.h"
#include "spreadsheet/utils/thread_priority.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

std::atomic<pid_t> g_exitWaitProcess{0};  // the process that registered finishRemovalsAtExit
std::atomic<bool> g_exitFinished{false};   // finishRemovalsAtExit has run (it may be registered twice)
std::atomic<bool> g_removalsStopping{false};

struct FolderRemoval {
    std::string folder;
    std::string lockFile;
    int lockFd = -1;
};

// A store's folder in use, and the process that took it (a forked child
// inherits the map, never the folders).
struct FolderTaken {
    FolderRemoval where;
    pid_t owner = 0;
    bool handedOver = false;  // to the process that removes it after this one's end
};

// The folders whose removal has not ended, and those in use, by ticket.
// Never destroyed: a removal may end, and a store close, while the
// process's static objects are destroyed.
std::mutex& g_foldersMutex = *new std::mutex;
std::map<uint64_t, FolderRemoval>& g_folders = *new std::map<uint64_t, FolderRemoval>;  // under g_foldersMutex
std::map<uint64_t, FolderTaken>& g_inUse = *new std::map<uint64_t, FolderTaken>;      // under g_foldersMutex
uint64_t g_nextTicket = 1;                                                             // under g_foldersMutex
bool g_inUseHandedOver = false;  // under g_foldersMutex: the process's end took the folders in use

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

// The lock file at the folder's path is the one its descriptor holds: the
// folder is still the one that was taken.
bool lockStillInPlace(const FolderRemoval& removal, const std::string& lockPath) {
    struct stat held {};
    struct stat current {};
    if (removal.lockFd < 0 || ::fstat(removal.lockFd, &held) != 0 || ::lstat(lockPath.c_str(), &current) != 0)
        return false;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

// In the forked finisher: each folder's files, then its lock file (held
// until then through the inherited descriptor, so that no sweep takes the
// folder meanwhile), then the folder. With `onlyInPlace`, a folder whose
// lock file is no longer the one held is left alone.
void finishFolders(const std::vector<FolderRemoval>& folders, bool onlyInPlace = false) {
    for (const FolderRemoval& removal : folders) {
        const std::string lockPath = removal.folder + "/" + removal.lockFile;
        if (onlyInPlace && !lockStillInPlace(removal, lockPath)) {
            if (removal.lockFd >= 0) ::close(removal.lockFd);
            continue;
        }
        const int dirFd = ::open(removal.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd >= 0) removeFolderContents(dirFd, removal.lockFile.c_str());
        ::unlink(lockPath.c_str());
        if (removal.lockFd >= 0) ::close(removal.lockFd);
        ::rmdir(removal.folder.c_str());
    }
}

// Closes every descriptor but `kept` (the folders' lock descriptors and the
// end of the pipe it waits on), and points the standard streams at
// /dev/null: the finisher must hold no pipe, socket or file of the process
// that started it open past that process's end.
void keepOnlyDescriptors(std::vector<int> kept) {
    std::erase_if(kept, [](int fd) { return fd <= 2; });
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

// Returns once every holder of the pipe's writing end has closed it: the
// process that handed the folders over, at its end.
void waitForEndOfWriters(int readFd) {
    char byte = 0;
    for (;;) {
        const ssize_t read = ::read(readFd, &byte, 1);
        if (read == 0 || (read < 0 && errno != EINTR)) return;
    }
}

// Hands the folders whose removal has not ended, and those of this
// process's stores still in use, to a process of their own: a grandchild,
// so that it outlives this process and no one waits for it. It finishes
// the removals at once; the folders in use it removes once this process
// has ended, when a pipe whose writing end this process keeps open to its
// end reads as closed. From then on no folder is taken for use.
void handOverUnremovedFolders() {
    std::lock_guard lock(g_foldersMutex);
    g_inUseHandedOver = true;
    std::vector<FolderRemoval> folders;
    for (const auto& [ticket, removal] : g_folders) folders.push_back(removal);
    std::vector<FolderRemoval> inUse;
    const pid_t self = ::getpid();
    for (const auto& [ticket, use] : g_inUse)
        if (use.owner == self) inUse.push_back(use.where);
    // The writing end is never closed here: it closes with the process.
    int ended[2] = {-1, -1};
    if (!inUse.empty() && ::pipe2(ended, O_CLOEXEC) != 0) inUse.clear();  // left to the next start's sweep
    if (folders.empty() && inUse.empty()) return;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        std::vector<int> kept{ended[0]};
        for (const auto* list : {&folders, &inUse})
            for (const FolderRemoval& removal : *list) kept.push_back(removal.lockFd);
        keepOnlyDescriptors(std::move(kept));
        finishFolders(folders);
        if (!inUse.empty()) {
            waitForEndOfWriters(ended[0]);
            finishFolders(inUse, true);
        }
        ::_exit(0);
    }
    if (ended[0] >= 0) ::close(ended[0]);
    if (child < 0) return;  // left to the next start's sweep
    if (!inUse.empty())
        for (auto& [ticket, use] : g_inUse)
            if (use.owner == self) use.handedOver = true;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void finishRemovalsAtExit() {
    // A forked child that ends through exit() has no removals' thread.
    if (::getpid() != g_exitWaitProcess.load()) return;
    // Registered at the first removal and at the first folder taken for
    // use: the first of the two to run does the work.
    if (g_exitFinished.exchange(true)) return;
    if (!BackgroundQueue::removals().waitIdleFor(kRemovalsAtExitBudget)) {
        g_removalsStopping.store(true, std::memory_order_relaxed);
        (void)BackgroundQueue::removals().waitIdleFor(kRemovalsStopLimit);
    }
    handOverUnremovedFolders();
}

void registerAtExit(std::once_flag& registered) {
    std::call_once(registered, [] {
        g_exitWaitProcess.store(::getpid());
        std::atexit(finishRemovalsAtExit);
    });
}

}  // namespace

void BackgroundQueue::waitForRemovalsAtExit() {
    static std::once_flag registered;
    registerAtExit(registered);
}

BackgroundQueue::FolderInUse BackgroundQueue::takeFolderInUse(const std::filesystem::path& folder,
                                                              const char* lockFileName,
                                                              const std::function<int()>& take) {
    // Whichever of the two registrations runs first at the end does the
    // work: the later made, while more of the static objects a removal may
    // use still stand.
    static std::once_flag registered;
    registerAtExit(registered);
    std::lock_guard lock(g_foldersMutex);
    if (g_inUseHandedOver) return {-1, 0, true};
    const int lockFd = take();
    if (lockFd < 0) return {};
    const uint64_t ticket = g_nextTicket++;
    g_inUse.emplace(ticket, FolderTaken{FolderRemoval{folder.string(), lockFileName, lockFd}, ::getpid(), false});
    return {lockFd, ticket, false};
}

bool BackgroundQueue::folderLetGo(uint64_t ticket) {
    std::lock_guard lock(g_foldersMutex);
    const auto found = g_inUse.find(ticket);
    if (found == g_inUse.end()) return true;
    const bool handedOver = found->second.handedOver;
    g_inUse.erase(found);
    return !handedOver;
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
