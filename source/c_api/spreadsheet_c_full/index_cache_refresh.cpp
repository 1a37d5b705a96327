// The index cache refresh that follows a CSV save, on a thread of its own.

#include "c_api/spreadsheet_c_full/index_cache_refresh.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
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
        stopping = true;
        if (thread.joinable()) thread.join();
    }

    std::atomic<bool> stopping{false};
    std::thread thread;
};

namespace {

using services::indexing::ByteSink;
using services::indexing::IndexManager;

// Raised inside the refresh when it is to end without a result.
struct Abandoned {};

constexpr auto kRetry = std::chrono::milliseconds(1);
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
                 const std::atomic<bool>& stopping)
        : wrapper_(wrapper), sheet_(std::move(sheet)), version_(version), stopping_(stopping) {}

    // Runs `read` under a reader hold while the table is still what was saved.
    template <typename Read>
    void read(Read&& read) {
        if (!takeReaderWhenFree(wrapper_->dataLock, stopping_)) throw Abandoned{};
        std::shared_lock<HandleLock> guard(wrapper_->dataLock, std::adopt_lock);
        if (stopping_.load() || wrapper_->activeSheet != sheet_ || sheet_->getDataVersion() != version_)
            throw Abandoned{};
        read(*sheet_);
    }
    // Whether a copy under a hold should give way: the refresh is stopping,
    // or a writer (an edit, the table's close) waits for the lock.
    bool giveWay() const { return stopping_.load() || wrapper_->dataLock.writerWaiting(); }

private:
    SpreadsheetWrapper* wrapper_;
    std::shared_ptr<storage::Sheet> sheet_;
    uint64_t version_;
    const std::atomic<bool>& stopping_;
};

// Waits while the handle is read (a search, a paint, an export), so that
// the refresh's writing competes with none of them; a reader that goes on
// for longer than kLongestPause is not waited for any more.
void stepAside(const HandleLock& lock, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + kLongestPause;
    while (lock.readersActive() && !stopping.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kRetry);
}

// Writes the bytes at their offset of the file, each piece once the handle's
// readers are done; raises when stopped or on failure.
ByteSink fileSink(int fd, const HandleLock& lock, const std::atomic<bool>& stopping) {
    return [fd, &lock, &stopping](uint64_t offset, const uint8_t* data, size_t size) {
        stepAside(lock, stopping);
        if (stopping.load()) throw Abandoned{};
        while (size > 0) {
            const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) throw core::errors::EngineException("Cannot write the index cache file");
            data += written;
            size -= static_cast<size_t>(written);
            offset += static_cast<uint64_t>(written);
        }
    };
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

// The table's extent recorded with the entry.
struct Extent {
    uint64_t rows = 0;
    uint64_t columns = 0;
};

// Streams the serialised indexes into the file: the header, then one column
// at a time, each under its own reader hold; answers the table's extent.
Extent streamIndexes(SheetIndexes& indexes, const ByteSink& sink) {
    using services::indexing::AsyncIndexManagerAdapter;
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
        std::optional<IndexManager> copy;
        while (!copy) {
            indexes.read([&](storage::Sheet& sheet) {
                auto* adapter = dynamic_cast<AsyncIndexManagerAdapter*>(sheet.getIndexManager().get());
                if (!adapter) throw Abandoned{};
                adapter->getAsyncManager().readLiveStore([&](const IndexManager& live) {
                    copy = live.copyForWriting(column, [&] { return indexes.giveWay(); });
                });
            });
        }
        // The copy holds this column alone: moving it moves nothing else.
        if (shown != column) copy->moveColumn(column, shown);
        offset = atLowerPriority([&] { return copy->serializeColumnTo(shown, type, sink, offset); });
    }
    return extent;
}

void refresh(SpreadsheetWrapper* wrapper, IndexCacheRefresh& self, const SavedFile& saved,
             std::shared_ptr<storage::Sheet> sheet, uint64_t version) {
    // The cache's files are written holding no lock of the handle: each write
    // of its register and "meta.json" waits for the disk, and a paint that
    // waited for them would stand still. The cache's own folder locks keep
    // its writers apart, and its counters are atomic.
    auto* cache = wrapper->indexCacheManager.get();
    // The entry of what the file held before the save goes first, whatever
    // becomes of the new one.
    services::cache::IndexCacheManager::removeDataFolders(cache->unregisterOtherContent(saved.path, saved.digest),
                                                          "replaced content");
    std::optional<fs::path> streamed = cache->beginStreamedIndexes(saved.digest);
    if (!streamed) {
        // The entry exists: it is marked used.
        if (!self.stopping.load()) cache->touchEntry(saved.path, saved.digest);
        return;
    }
    const int fd = ::open(streamed->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    Extent extent;
    try {
        if (fd < 0) throw core::errors::EngineException("Cannot open " + streamed->string());
        SheetIndexes indexes(wrapper, std::move(sheet), version, self.stopping);
        extent = streamIndexes(indexes, fileSink(fd, wrapper->dataLock, self.stopping));
        // A refresh stopped while its last bytes went out (the table is being
        // closed) is abandoned before the flush, which the closer would wait for.
        if (self.stopping.load()) throw Abandoned{};
        const bool synced = ::fsync(fd) == 0;
        if (::close(fd) != 0 || !synced) throw core::errors::EngineException("Cannot write " + streamed->string());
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

}  // namespace

void startIndexCacheRefresh(SpreadsheetWrapper* wrapper, SavedFile saved) {
    std::lock_guard lock(wrapper->indexCacheRefreshMutex);
    // A refresh of an earlier save ends first (it never waits for dataLock).
    wrapper->indexCacheRefresh.reset();
    if (!wrapper->activeSheet || !wrapper->activeSheet->getIndexManager() || !wrapper->indexCacheManager ||
        !wrapper->indexCacheManager->isEnabled())
        return;
    auto self = std::make_shared<IndexCacheRefresh>();
    std::shared_ptr<storage::Sheet> sheet = wrapper->activeSheet;
    const uint64_t version = sheet->getDataVersion();
    self->thread = std::thread([wrapper, state = self.get(), saved = std::move(saved), sheet, version]() mutable {
        try {
            refresh(wrapper, *state, saved, std::move(sheet), version);
        } catch (const Abandoned&) {
            logLine("[Cache] Index cache refresh after the save of " + saved.path + " abandoned");
        } catch (const std::exception& e) {
            logLine(std::string("[Cache] Warning: Failed to update cache after export: ") + e.what());
        }
    });
    wrapper->indexCacheRefresh = std::move(self);
}

void stopIndexCacheRefresh(SpreadsheetWrapper* wrapper) {
    std::shared_ptr<IndexCacheRefresh> running;
    {
        std::lock_guard lock(wrapper->indexCacheRefreshMutex);
        running = std::move(wrapper->indexCacheRefresh);
    }
    running.reset();  // stops it and waits for its thread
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
