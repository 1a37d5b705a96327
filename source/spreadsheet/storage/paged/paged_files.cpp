#include "spreadsheet/storage/paged/paged_files.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/platform_paths.h"
#include "spreadsheet/utils/background_queue.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::storage::paged {

using core::errors::EngineException;

namespace {

// Ticks between 0001-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 621355968000000000LL;

[[noreturn]] void fileError(const char* action, const std::filesystem::path& path, int error) {
    throw EngineException(std::string("Cannot ") + action + " file " + path.string() + ": " +
                          std::system_category().message(error));
}

}  // namespace

void ByteReader::fail() const { throw EngineException(truncatedMessage_); }

uint64_t ByteReader::longVarint() {
    uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        need(1);
        const auto byte = static_cast<uint8_t>(bytes_[pos_++]);
        if (shift == 63 && byte > 1) fail();
        v |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return v;
    }
    fail();
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::string content;
    readWholeFile(path, content);
    return content;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

void readWholeFile(const std::filesystem::path& path, std::string& content) {
    const OpenedFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) fileError("open", path, errno);
    readWholeFileAt(file.get(), path, content);
}

void readWholeFileAt(int fd, const std::filesystem::path& path, std::string& content) {
    struct stat info {};
    size_t expected = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
    // One byte more than the file's size is asked for, so a single short read
    // shows the end. The buffer only grows: shrinking it leaves its bytes
    // alone, so growing it again later clears only the difference. Read at
    // offsets, so that several readers may share the open file.
    if (content.size() < expected + 1) content.resize(expected + 1);
    size_t total = 0;
    for (;;) {
        if (total == content.size()) content.resize(content.size() * 2);
        const size_t asked = content.size() - total;
        ssize_t got = ::pread(fd, content.data() + total, asked, static_cast<off_t>(total));
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            content.clear();
            fileError("read", path, error);
        }
        if (got == 0) break;
        total += static_cast<size_t>(got);
        // A regular file that gives fewer bytes than asked for, once its size
        // is reached, is at its end.
        if (static_cast<size_t>(got) < asked && total >= expected) break;
    }
    content.resize(total);
}

FileRangeReader::FileRangeReader(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    adopt(fd_ < 0 ? errno : 0);
}

FileRangeReader::FileRangeReader(int fd, int openError) : fd_(fd) { adopt(openError); }

void FileRangeReader::adopt(int openError) {
    if (fd_ < 0) {
        error_ = openError;
        return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        return;
    }
    size_ = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

FileRangeReader::~FileRangeReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileRangeReader::read(uint64_t offset, size_t length, std::string& into) {
    if (fd_ < 0) return false;
    into.resize(length);
    size_t total = 0;
    while (total < length) {
        const ssize_t got = ::pread(fd_, into.data() + total, length - total, static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        total += static_cast<size_t>(got);
    }
    return true;
}

void adviseWillRead(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
}

void readIntoSystemCache(std::span<const std::filesystem::path> paths) {
    utils::parallelFor(size_t{0}, paths.size(), [&](size_t i) {
        const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
        std::vector<char> buffer(size_t{1} << 20);
        for (off_t offset = 0;;) {
            const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            offset += got;
        }
        ::close(fd);
    });
}

namespace {

// Writes the content at `offset` 0 of an open file; the error number, or 0.
int writeAll(int fd, std::string_view content) {
    size_t written = 0;
    while (written < content.size()) {
        ssize_t done = ::pwrite(fd, content.data() + written, content.size() - written, static_cast<off_t>(written));
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<size_t>(done);
    }
    return 0;
}

// Writes the content to a temporary file beside the path and renames it over
// the path once it is synced to the disk. Plain system calls: a stream would
// allocate a buffer of its own for every file and copy the content through it.
void replaceFileDurably(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fileError("create", temporary, errno);
    int error = writeAll(fd, content);
    // On the disk before the rename: after a power loss the path holds the old
    // content or the new, never an empty file.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fileError("write", path, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        fileError("replace", path, error);
    }
}


}  // namespace

void removeFilesSideBySide(std::span<const std::filesystem::path> paths, size_t ways) {
    const auto removeEvery = [paths](size_t first, size_t step) {
        std::error_code ignored;
        for (size_t i = first; i < paths.size() && !utils::BackgroundQueue::removalsStopping(); i += step)
            std::filesystem::remove_all(paths[i], ignored);
    };
    if (paths.size() <= 64) ways = 1;
    std::vector<std::thread> removers;
    for (size_t k = 1; k < ways; ++k) {
        try {
            removers.emplace_back(removeEvery, k, ways);
        } catch (const std::system_error&) {
            removeEvery(k, ways);
        }
    }
    removeEvery(0, ways);
    for (auto& remover : removers) remover.join();
}

namespace {

// "<process>-<n>", unique among the names this process gives files.
std::string uniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// Files whose content was replaced, to be unlinked on the removals' thread.
std::mutex g_retiredMutex;
std::vector<std::filesystem::path> g_retired;

void unlinkRetired() {
    std::vector<std::filesystem::path> retired;
    {
        std::lock_guard lock(g_retiredMutex);
        retired.swap(g_retired);
    }
    // One at a time, beside the edits of the table that made them. At the
    // process's end the rest goes with its store's folder (the next start's
    // sweep when the folder outlives the process).
    removeFilesSideBySide(retired, 1);
}

// Hands the file at `path`, which nothing will open again by that name, to
// the removals' thread: unlinking a file frees its blocks once the system's
// writing out of them has ended, which must not be waited for here.
void retireFile(std::filesystem::path path) {
    bool first = false;
    {
        std::lock_guard lock(g_retiredMutex);
        first = g_retired.empty();
        g_retired.push_back(std::move(path));
    }
    if (!first) return;
    try {
        utils::BackgroundQueue::waitForRemovalsAtExit();
        utils::BackgroundQueue::removals().post(unlinkRetired);
    } catch (...) {
        unlinkRetired();
    }
}

}  // namespace

void replaceFileContents(const std::filesystem::path& path, std::string_view content) {
    replaceFileDurably(path, content);
}

namespace {

// Files exchanged out of a page file's place, kept to be written over by a
// later file of the same folder: bytes written over a file's cached ones
// cost a copy, where a new file's must be given memory and blocks first,
// and the exchanged-out file need not be unlinked. A file is taken only
// for content at least its size, so that it is never cut short (which
// would wait for the writing out of its bytes); the oldest beyond the
// bounds go to the removals' thread, and those of a store that has gone
// with its folder fail to open and are passed over. Nothing reads such a
// file: a store's calls take turns, so no read of it is under way as a
// file is replaced, and a read ahead of the page is dropped before its
// file changes.
struct SpareFile {
    std::string folder;
    std::filesystem::path path;
    uint64_t size = 0;
};
constexpr size_t kSpareFilesKept = 64;
constexpr uint64_t kSpareBytesKept = uint64_t{128} << 20;
std::mutex g_sparesMutex;
std::deque<SpareFile> g_spares;
uint64_t g_spareBytes = 0;

// The kept file of `folder` nearest `size` without passing it; empty when
// there is none.
std::filesystem::path takeSpareFile(const std::string& folder, uint64_t size) {
    std::lock_guard lock(g_sparesMutex);
    auto best = g_spares.end();
    for (auto spare = g_spares.begin(); spare != g_spares.end(); ++spare)
        if (spare->size <= size && (best == g_spares.end() || spare->size > best->size) && spare->folder == folder)
            best = spare;
    if (best == g_spares.end()) return {};
    std::filesystem::path path = std::move(best->path);
    g_spareBytes -= best->size;
    g_spares.erase(best);
    return path;
}

void keepSpareFile(std::string folder, std::filesystem::path path, uint64_t size) {
    std::vector<std::filesystem::path> oldest;
    {
        std::lock_guard lock(g_sparesMutex);
        g_spares.push_back(SpareFile{std::move(folder), std::move(path), size});
        g_spareBytes += size;
        while (g_spares.size() > kSpareFilesKept || (g_spareBytes > kSpareBytesKept && g_spares.size() > 1)) {
            g_spareBytes -= g_spares.front().size;
            oldest.push_back(std::move(g_spares.front().path));
            g_spares.pop_front();
        }
    }
    for (auto& file : oldest) retireFile(std::move(file));
}

}  // namespace

void releaseSpareFiles(const std::filesystem::path& folder, bool unlink) {
    std::vector<std::filesystem::path> released;
    {
        std::lock_guard lock(g_sparesMutex);
        // As a file's path in it names it.
        const std::string name = (folder / "file").parent_path().native();
        for (auto spare = g_spares.begin(); spare != g_spares.end();) {
            if (spare->folder != name) {
                ++spare;
                continue;
            }
            g_spareBytes -= spare->size;
            released.push_back(std::move(spare->path));
            spare = g_spares.erase(spare);
        }
    }
    if (unlink)
        for (auto& file : released) retireFile(std::move(file));
}

namespace {

// A file for `content` beside `path`, open for writing: a kept file of the
// folder when one fits, else a new one. Raises when none can be made.
int openFileBeside(const std::filesystem::path& path, std::string_view content, std::filesystem::path& beside) {
    beside = takeSpareFile(path.parent_path().native(), content.size());
    if (!beside.empty()) {
        const int fd = ::open(beside.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) return fd;
        // Gone with its folder, or not to be used: a new file instead.
        ::unlink(beside.c_str());
    }
    beside = path;
    beside += ".new-" + uniqueSuffix();
    int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A name this process never used: what holds it was left by an earlier
    // process of the same id.
    if (fd < 0 && errno == EEXIST && ::unlink(beside.c_str()) == 0)
        fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fileError("create", beside, errno);
    return fd;
}

}  // namespace

std::filesystem::path writeFileBeside(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path beside;
    const int fd = openFileBeside(path, content, beside);
    int error = writeAll(fd, content);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(beside.c_str());
        fileError("write", path, error);
    }
    return beside;
}

void putFileInPlace(const std::filesystem::path& path, const std::filesystem::path& written) {
    keepReplacedFile(exchangeFileInPlace(path, written));
}

ReplacedFile exchangeFileInPlace(const std::filesystem::path& path, const std::filesystem::path& written) {
    std::filesystem::path beside = written;
    // Exchanged, not renamed over the old file: a rename over a file makes
    // the file system start writing the new one out, and drops the old one,
    // whose freeing waits for any writing out of it under way. The old
    // content, now under the name beside, is kept for a later file.
    // (Only a file is exchanged: anything else in its place fails the rename.)
    struct stat old {};
    const bool file = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (file && ::renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
        return {path, std::move(beside), static_cast<uint64_t>(old.st_size)};
    // No file to exchange with (a new page), or a file system that cannot
    // exchange: a plain rename.
    if (::rename(beside.c_str(), path.c_str()) == 0) return {path, {}, 0};
    const int error = errno;
    ::unlink(beside.c_str());
    fileError("replace", path, error);
}

void keepReplacedFile(ReplacedFile replaced) {
    if (!replaced.old.empty()) keepSpareFile(replaced.path.parent_path().native(), std::move(replaced.old), replaced.size);
}

void replaceFileUnsynced(const std::filesystem::path& path, std::string_view content) {
    putFileInPlace(path, writeFileBeside(path, content));
}

// What a kept file's writes share with the thread that makes them.
struct KeptBytesFile::Writes {
    explicit Writes(int fd) : fd(fd) {}
    ~Writes() { ::close(fd); }
    Writes(const Writes&) = delete;
    Writes& operator=(const Writes&) = delete;

    // Writes what is queued, in order, until nothing is left or the holder
    // of the file is gone; a write that fails leaves what it and every later
    // put hold in memory.
    void writeQueued() {
        std::unique_lock lock(mutex);
        while (!dropped && !failed && !queued.empty()) {
            const uint64_t offset = queued.front();
            // The bytes stay where they are meanwhile: only this loop takes
            // them out of `unwritten`.
            const std::string& bytes = unwritten.at(offset);
            lock.unlock();
            bool wrote = true;
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    wrote = false;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            lock.lock();
            queued.pop_front();
            queuedBytes -= bytes.size();
            if (wrote) unwritten.erase(offset);
            else failed = true;
            changed.notify_all();
        }
        if (failed || dropped) {
            queued.clear();
            queuedBytes = 0;
        }
        posted = false;
        changed.notify_all();
    }

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    // The bytes put and not written yet, by their offset; those of a failed
    // write, and every put after it, stay here for good.
    std::map<uint64_t, std::string> unwritten;
    // The offsets waiting for their write, in order, and their bytes.
    std::deque<uint64_t> queued;
    uint64_t queuedBytes = 0;
    bool failed = false;
    // The file's holder is gone: nothing more is written.
    bool dropped = false;
    // A job writes the queue, or is queued to.
    bool posted = false;
};

std::shared_ptr<KeptBytesFile> KeptBytesFile::open(const std::filesystem::path& folder) {
    const auto unnamed = [](const std::filesystem::path& in) {
        int fd = ::open(in.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = (in / "kept-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
        return fd;
    };
    int fd = folder.empty() ? -1 : unnamed(folder);
    if (fd < 0) fd = unnamed(core::sharedTempFolder());
    if (fd < 0) return nullptr;
    return std::shared_ptr<KeptBytesFile>(new KeptBytesFile(fd));
}

KeptBytesFile::KeptBytesFile(int fd) : writes(std::make_shared<Writes>(fd)) {}

KeptBytesFile::~KeptBytesFile() {
    {
        std::lock_guard lock(writes->mutex);
        writes->dropped = true;
    }
    // Closed on the writes' thread, after any write under way: the system
    // frees a large file's blocks as it closes, which can take long (on a
    // disk that discards what is freed, seconds), and whoever drops a step
    // may hold the table.
    try {
        utils::BackgroundQueue::writes().post([last = std::move(writes)] {});
    } catch (...) {
    }
}

KeptBytesFile::Place KeptBytesFile::put(std::string bytes) {
    const Place place{end, bytes.size()};
    end += bytes.size();
    if (bytes.empty()) return place;
    bool post = false;
    {
        std::unique_lock lock(writes->mutex);
        writes->changed.wait(lock, [&] { return writes->failed || writes->queuedBytes <= kMostUnwritten; });
        writes->unwritten.emplace(place.offset, std::move(bytes));
        if (!writes->failed) {
            writes->queued.push_back(place.offset);
            writes->queuedBytes += place.size;
            post = !writes->posted;
            writes->posted = true;
        }
    }
    // Posted without the lock: with no thread to run it, the job runs here.
    if (post) utils::BackgroundQueue::writes().post([shared = writes] { shared->writeQueued(); });
    return place;
}

void KeptBytesFile::get(const Place& place, std::string& out) const {
    {
        std::lock_guard lock(writes->mutex);
        if (auto found = writes->unwritten.find(place.offset); found != writes->unwritten.end()) {
            out = found->second;
            return;
        }
    }
    out.resize(place.size);
    for (size_t done = 0; done < place.size;) {
        const ssize_t got =
            ::pread(writes->fd, out.data() + done, place.size - done, static_cast<off_t>(place.offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw EngineException("Cannot read back what the undo history keeps on the disk");
        done += static_cast<size_t>(got);
    }
}

bool removeFileLater(const std::filesystem::path& path) {
    std::filesystem::path beside = path;
    beside += ".gone-" + uniqueSuffix();
    if (::rename(path.c_str(), beside.c_str()) != 0) {
        if (errno == ENOENT) return false;
        fileError("remove", path, errno);
    }
    retireFile(std::move(beside));
    return true;
}

void overwriteFileUnsynced(const std::filesystem::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fileError("create", path, errno);
    auto fail = [&](int error) {
        ::close(fd);
        fileError("write", path, error);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail(errno);
    if (int error = writeAll(fd, content); error != 0) fail(error);
    // Cut only after the new content is in, and only a file that was longer:
    // the bytes the file keeps are written over, not freed and allocated
    // again, and a new file is written as any other.
    if (info.st_size > static_cast<off_t>(content.size()) && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
        fail(errno);
    if (::close(fd) != 0) fileError("write", path, errno);
}

int64_t ticksSinceYearOne(std::chrono::system_clock::time_point time) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    return ns / 100 + kUnixEpochTicks;
}

int64_t fileModifiedTicks(const std::filesystem::path& path) {
    auto written = std::filesystem::last_write_time(path);
    return ticksSinceYearOne(std::chrono::file_clock::to_sys(written));
}

int64_t currentTimeMs() { return ticksSinceYearOne(std::chrono::system_clock::now()) / 10000; }

}  // namespace spreadsheet::storage::paged
