// The index cache refresh that follows a CSV save, on a thread of its own.

#include "c_api/spreadsheet_c_full/index_cache_refresh.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/services/cache/index_cache.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"

namespace spreadsheet::c_api {

namespace fs = std::filesystem;

class IndexCacheRefresh {
public:
    ~IndexCacheRefresh() {
        stop();
        if (thread.joinable()) thread.join();
    }

    void stop() {
        stopping = true;
        stopping.notify_all();
    }

    // Whether the refresh is to end, asked at `point` (see IndexCacheRefreshHook).
    bool shouldStop(std::string_view point) const {
        if (hook) hook(point, stopping);
        return stopping.load();
    }

    std::atomic<bool> stopping{false};
    IndexCacheRefreshHook hook;
    // Set (and notified) by the thread itself as it ends: the process's end
    // waits on it for the refreshes that were stopped, whose threads are
    // joined on the releases' thread.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
};

namespace {

using services::indexing::ByteSink;
using services::indexing::IndexManager;

// Raised inside the refresh when it is to end without a result.
struct Abandoned {};

constexpr auto kRetry = std::chrono::milliseconds(1);
// Bytes written before their write-back to the disk is started, so that the
// file's dirty pages stay few: the writing is not held up by the system's
// limit on them, and the flush at the end has little left to wait for.
constexpr uint64_t kWriteBackRun = uint64_t{8} << 20;
// Bytes given to one write: one may wait long for memory or for the disk,
// and the refresh asks whether it is to stop between them.
constexpr size_t kWritePiece = size_t{64} << 10;
// Bytes of the file the flush waits for at a time, asking between pieces
// whether the refresh is to stop.
constexpr uint64_t kFlushPiece = uint64_t{1} << 20;
constexpr auto kLongestPause = std::chrono::milliseconds(250);
// The refresh thread's scheduling niceness (0 is the process's own).
constexpr int kRefreshNiceness = 10;

// Takes the reader side only while no writer holds or waits for it, so
// that the refresh never delays an edit nor blocks the one who stops it.
bool takeReaderWhenFree(HandleLock& lock, const std::atomic<bool>& stopping) {
    while (!lock.try_lock_shared()) {
        if (stopping.load()) return false;
        std::this_thread::sleep_for(kRetry);
    }
    return true;
}

// The indexes of the sheet as the save left it, read a column at a time.
class SheetIndexes {
public:
    SheetIndexes(SpreadsheetWrapper* wrapper, std::shared_ptr<storage::Sheet> sheet, uint64_t version,
                 const IndexCacheRefresh& self)
        : wrapper_(wrapper), sheet_(std::move(sheet)), version_(version), self_(self) {}

    // Runs `read` under a reader hold while the table is still what was saved.
    template <typename Read>
    void read(Read&& read) {
        if (!takeReaderWhenFree(wrapper_->dataLock, self_.stopping)) throw Abandoned{};
        std::shared_lock<HandleLock> guard(wrapper_->dataLock, std::adopt_lock);
        if (self_.stopping.load() || wrapper_->activeSheet != sheet_ || sheet_->getDataVersion() != version_)
            throw Abandoned{};
        read(*sheet_);
    }
    // Whether a copy under a hold should give way: the refresh is stopping,
    // or a writer (an edit, the table's close) waits for the lock.
    bool giveWay() const { return self_.shouldStop("copy") || wrapper_->dataLock.writerWaiting(); }

private:
    SpreadsheetWrapper* wrapper_;
    std::shared_ptr<storage::Sheet> sheet_;
    uint64_t version_;
    const IndexCacheRefresh& self_;
};

// Waits while the handle is read (a search, a paint, an export), so that
// the refresh's writing competes with none of them; a reader that goes on
// for longer than kLongestPause is not waited for any more.
void stepAside(const HandleLock& lock, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + kLongestPause;
    while (lock.readersActive() && !stopping.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kRetry);
}

// Writes the bytes at their offset of the file (kWritePiece at a time), each
// piece once the handle's readers are done, and starts their write-back to
// the disk every kWriteBackRun bytes; raises when stopped or on failure.
ByteSink fileSink(int fd, const HandleLock& lock, const IndexCacheRefresh& self) {
    return [fd, &lock, &self, unsent = uint64_t{0}](uint64_t offset, const uint8_t* data, size_t size) mutable {
        stepAside(lock, self.stopping);
        unsent += size;
        while (size > 0) {
            if (self.shouldStop("write")) throw Abandoned{};
            const ssize_t written = ::pwrite(fd, data, std::min(size, kWritePiece), static_cast<off_t>(offset));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) throw core::errors::EngineException("Cannot write the index cache file");
            data += written;
            size -= static_cast<size_t>(written);
            offset += static_cast<uint64_t>(written);
        }
        if (unsent >= kWriteBackRun) {
            // Only started: the pages already on their way are not waited for.
            (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            unsent = 0;
        }
    };
}

// Makes the written file durable a piece at a time, asking before each
// whether the refresh is to stop, then what describes it with fsync (which
// then has little data left to wait for); raises when stopped or on failure.
void flushFile(int fd, const IndexCacheRefresh& self) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw core::errors::EngineException("Cannot read the index cache file's size");
    const auto size = static_cast<uint64_t>(info.st_size);
    constexpr unsigned kWaitForPiece = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    for (uint64_t at = 0; at < size; at += kFlushPiece) {
        if (self.shouldStop("flush")) throw Abandoned{};
        const auto length = static_cast<off_t>(std::min(kFlushPiece, size - at));
        if (::sync_file_range(fd, static_cast<off_t>(at), length, kWaitForPiece) != 0)
            throw core::errors::EngineException("Cannot write the index cache file");
    }
    if (self.shouldStop("flush")) throw Abandoned{};
    if (::fsync(fd) != 0) throw core::errors::EngineException("Cannot write the index cache file");
}

// Runs `work` on a thread of lower priority and waits for it, raising what
// it raised. The refresh's own thread keeps the process's priority: it holds
// the handle's lock while it copies a column, and a starved holder would keep
// an edit, or the table's close, waiting for seconds.
template <typename Work>
auto atLowerPriority(Work&& work) {
    std::exception_ptr failure;
    decltype(work()) result{};
    std::thread helper([&] {
        utils::runAsBackgroundThread(kRefreshNiceness);
        try {
            result = work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    helper.join();
    if (failure) std::rethrow_exception(failure);
    return result;
}

// A column's copy, freed on the releases' thread: freeing a long column's
// takes tens of milliseconds, which a refresh being stopped would spend.
class ReleasedInBackground {
public:
    ReleasedInBackground() = default;
    ReleasedInBackground(const ReleasedInBackground&) = delete;
    ReleasedInBackground& operator=(const ReleasedInBackground&) = delete;
    ~ReleasedInBackground() { release(); }

    // Lets the copy held go and holds a new empty one.
    void replace() {
        release();
        copy_ = std::make_shared<IndexManager>();
    }
    IndexManager& operator*() const { return *copy_; }
    IndexManager* operator->() const { return copy_.get(); }

private:
    void release() noexcept {
        if (!copy_) return;
        try {
            releaseInBackground({std::move(copy_)}, false);
        } catch (...) {
            copy_.reset();  // freed here when it cannot be handed over
        }
    }

    std::shared_ptr<IndexManager> copy_;
};

// The table's extent recorded with the entry.
struct Extent {
    uint64_t rows = 0;
    uint64_t columns = 0;
};

// Streams the serialised indexes into the file: the header, then one column
// at a time, each under its own reader hold; answers the table's extent.
Extent streamIndexes(SheetIndexes& indexes, const ByteSink& sink, const IndexCacheRefresh& self) {
    using services::indexing::AsyncIndexManagerAdapter;
    const services::indexing::StopCheck stop = [&self] { return self.shouldStop("serialize"); };
    // Each index by its stored column, written under the column the file
    // holds it in: a paged table is saved in its shown order, with the
    // columns deleted from it left out.
    struct Written {
        uint64_t stored = 0;
        uint64_t shown = 0;
        int32_t type = 0;
    };
    std::vector<Written> columns;
    bool whole = false;
    Extent extent;
    indexes.read([&](storage::Sheet& sheet) {
        const auto range = sheet.computeDataRange();
        extent = {static_cast<uint64_t>(range.end.row.value) + 1, static_cast<uint64_t>(range.end.column.value) + 1};
        auto manager = sheet.getIndexManager();
        auto* adapter = dynamic_cast<AsyncIndexManagerAdapter*>(manager.get());
        if (!adapter) {
            // A store of another kind gives its bytes only whole.
            const auto bytes = manager ? manager->serialize() : std::vector<uint8_t>{};
            sink(0, bytes.data(), bytes.size());
            whole = true;
            return;
        }
        adapter->getAsyncManager().readLiveStore([&](const IndexManager& live) {
            for (uint64_t column : live.recordedColumns()) {
                const uint64_t shown = sheet.shownColumnOf(column);
                if (shown >= storage::Sheet::kMaxColumns || sheet.storedColumnOf(shown) != column) continue;
                columns.push_back({column, shown, *live.valueType(column)});
            }
        });
    });
    if (whole) return extent;
    uint64_t offset = IndexManager::serializeHeaderTo(static_cast<uint32_t>(columns.size()), sink);
    for (const auto& [column, shown, type] : columns) {
        // The column's compact structures are copied under a reader hold
        // (finds go on meanwhile); writing their much longer byte form holds
        // nothing. The copy of a long column gives way to a writer that comes
        // meanwhile, and is made again once the writer is done: an edit that
        // changed the table abandons the refresh as the hold is taken again.
        ReleasedInBackground copy;
        for (bool copied = false; !copied;) {
            copy.replace();
            indexes.read([&](storage::Sheet& sheet) {
                auto* adapter = dynamic_cast<AsyncIndexManagerAdapter*>(sheet.getIndexManager().get());
                if (!adapter) throw Abandoned{};
                adapter->getAsyncManager().readLiveStore([&](const IndexManager& live) {
                    copied = live.copyForWriting(column, *copy, [&] { return indexes.giveWay(); });
                });
            });
        }
        // The copy holds this column alone: moving it moves nothing else.
        if (shown != column) copy->moveColumn(column, shown);
        // The byte form of a long structure is worked out between two writes
        // for a while: it is asked to stop every few thousand entries.
        offset = atLowerPriority([&] {
            const uint64_t next = copy->serializeColumnTo(shown, type, sink, offset, stop);
            if (self.stopping.load()) throw Abandoned{};
            return next;
        });
    }
    return extent;
}

// `cache` is the handle's, taken as the refresh started: a closing handle
// gives it up under its lock while the refresh may still run, and frees it
// only after the refresh has ended.
void refresh(SpreadsheetWrapper* wrapper, services::cache::IndexCacheManager* cache, IndexCacheRefresh& self,
             SavedFile saved, std::shared_ptr<storage::Sheet> sheet, uint64_t version) {
    if (saved.digest.empty()) {
        // Taken here rather than as the file was written, where the save
        // would have waited for it.
        std::optional<std::string> digest = atLowerPriority([&] {
            return services::cache::fileMD5TextUnless(saved.path, saved.stamp,
                                                      [&self] { return self.shouldStop("digest"); });
        });
        if (!digest || services::cache::fileStamp(saved.path) != saved.stamp) throw Abandoned{};
        saved.digest = std::move(*digest);
    }
    // The cache's files are written holding no lock of the handle: each write
    // of its register and "meta.json" waits for the disk, and a paint that
    // waited for them would stand still. The cache's own folder locks keep
    // its writers apart, and its counters are atomic.
    // The entry of what the file held before the save goes first, whatever
    // becomes of the new one: out of the register here, from the disk on the
    // removals' thread (a long table's takes a while, which a stop would wait for).
    services::cache::IndexCacheManager::removeDataFoldersInBackground(
        cache->unregisterOtherContent(saved.path, saved.digest), "replaced content");
    std::optional<fs::path> streamed = cache->beginStreamedIndexes(saved.digest);
    if (!streamed) {
        // The entry exists: it is marked used.
        if (!self.stopping.load()) cache->touchEntry(saved.path, saved.digest);
        return;
    }
    // The file is new and empty. (Opened for truncation it would, on some
    // file systems, be written back as it is closed, and a stopped refresh
    // would wait for that.)
    int fd = ::open(streamed->c_str(), O_WRONLY | O_CLOEXEC);
    Extent extent;
    try {
        if (fd < 0) throw core::errors::EngineException("Cannot open " + streamed->string());
        SheetIndexes indexes(wrapper, std::move(sheet), version, self);
        extent = streamIndexes(indexes, fileSink(fd, wrapper->dataLock, self), self);
        flushFile(fd, self);
        const int closing = std::exchange(fd, -1);
        if (::close(closing) != 0) throw core::errors::EngineException("Cannot write " + streamed->string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        cache->abandonStreamedIndexes(*streamed);
        throw;
    }
    if (self.stopping.load()) {
        cache->abandonStreamedIndexes(*streamed);
        return;
    }
    cache->finishStreamedIndexes(saved.path, saved.digest, *streamed, extent.rows, extent.columns);
}

// Taken alone, or while indexCacheRefreshMutex is held (never the other way).
std::mutex g_hookMutex;
IndexCacheRefreshHook g_hook;  // guarded by g_hookMutex

// The ends of the refreshes stopped while their threads ran.
std::mutex g_stoppedMutex;
std::vector<std::shared_ptr<std::atomic<bool>>> g_stopped;  // guarded by g_stoppedMutex
pid_t g_stoppedProcess = 0;  // the process that registered waitAtExit

// A program that ends without ss_shutdown still lets its stopped refreshes
// end before its static objects go (a forked child has no such threads).
void waitAtExit() {
    if (::getpid() == g_stoppedProcess) waitForStoppedIndexCacheRefreshes();
}

}  // namespace

void setIndexCacheRefreshHook(IndexCacheRefreshHook hook) {
    std::lock_guard lock(g_hookMutex);
    g_hook = std::move(hook);
}

void startIndexCacheRefresh(SpreadsheetWrapper* wrapper, SavedFile saved) {
    std::lock_guard lock(wrapper->indexCacheRefreshMutex);
    // A refresh of an earlier save ends first (it never waits for dataLock).
    wrapper->indexCacheRefresh.reset();
    if (!wrapper->activeSheet || !wrapper->activeSheet->getIndexManager() || !wrapper->indexCacheManager ||
        !wrapper->indexCacheManager->isEnabled())
        return;
    auto self = std::make_shared<IndexCacheRefresh>();
    {
        std::lock_guard hookLock(g_hookMutex);
        self->hook = g_hook;
    }
    std::shared_ptr<storage::Sheet> sheet = wrapper->activeSheet;
    const uint64_t version = sheet->getDataVersion();
    const std::string path = saved.path;
    self->thread = std::thread([wrapper, cache = wrapper->indexCacheManager.get(), state = self.get(), ended = self->ended,
                                saved = std::move(saved), sheet, version, path]() mutable {
        try {
            refresh(wrapper, cache, *state, std::move(saved), std::move(sheet), version);
        } catch (const Abandoned&) {
            logLine("[Cache] Index cache refresh after the save of " + path + " abandoned");
        } catch (const std::exception& e) {
            logLine(std::string("[Cache] Warning: Failed to update cache after export: ") + e.what());
        }
        ended->store(true);
        ended->notify_all();
    });
    wrapper->indexCacheRefresh = std::move(self);
}

std::shared_ptr<void> stopIndexCacheRefresh(SpreadsheetWrapper* wrapper) {
    std::shared_ptr<IndexCacheRefresh> running;
    {
        std::lock_guard lock(wrapper->indexCacheRefreshMutex);
        running = std::move(wrapper->indexCacheRefresh);
    }
    if (!running) return nullptr;
    running->stop();
    if (running->thread.joinable()) {
        static std::once_flag registered;
        std::call_once(registered, [] {
            g_stoppedProcess = ::getpid();
            std::atexit(waitAtExit);
        });
        std::lock_guard lock(g_stoppedMutex);
        std::erase_if(g_stopped, [](const std::shared_ptr<std::atomic<bool>>& ended) { return ended->load(); });
        g_stopped.push_back(running->ended);
    }
    return running;  // its thread is joined where the last holder lets go of it
}

void waitForStoppedIndexCacheRefreshes() {
    std::vector<std::shared_ptr<std::atomic<bool>>> stopped;
    {
        std::lock_guard lock(g_stoppedMutex);
        stopped.swap(g_stopped);
    }
    for (const auto& ended : stopped) ended->wait(false);
}

void waitForIndexCacheRefresh(SpreadsheetWrapper* wrapper) {
    std::shared_ptr<IndexCacheRefresh> running;
    {
        std::lock_guard lock(wrapper->indexCacheRefreshMutex);
        running = std::move(wrapper->indexCacheRefresh);
    }
    if (running && running->thread.joinable()) running->thread.join();
}

}  // namespace spreadsheet::c_api
