/*
 * Keeps column indexes in step with cell edits. Each recorded edit goes into a pending list and
 * into a per-column dirty entry that holds a change count and the time of the first change. A full
 * batch rebuilds the qualifying columns on the calling thread, while an optional background thread
 * rebuilds columns whose dirty entry has aged past the idle time. Both paths share the dirty
 * entries and rebuild statistics under one recursive mutex. Code that starts or stops the thread
 * takes threadControl_ first and mutex_ second.
 */
#include "spreadsheet/services/indexing/auto_index_manager.h"

#include <algorithm>

#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"

namespace spreadsheet::services::indexing {

using core::types::CellType;

namespace {

bool isTextOrNumber(int32_t type) {
    return type == static_cast<int32_t>(CellType::Text) || type == static_cast<int32_t>(CellType::Number);
}

}  // namespace

AutoIndexManager::AutoIndexManager(std::shared_ptr<IIndexManager> indexManager, storage::Sheet& sheet,
                                   AutoIndexConfig config, SheetReader reader)
    : indexManager_(std::move(indexManager)), sheet_(sheet), reader_(std::move(reader)) {
    // May start the thread, so it runs after the members that the loop reads have been
    // initialised.
    setConfig(config);
}

AutoIndexManager::~AutoIndexManager() {
    // stopThread gives up mutex_ while it joins; threadControl_ stays held so that no other
    // setConfig call can start or stop a thread in that gap.
    std::lock_guard control(threadControl_);
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) stopThread(lock);
}

// The caller must hold mutex_ exactly once through this lock. The mutex is recursive, so unlock()
// drops a single level; with a second level held, the thread could never get in and join() would
// wait forever.
void AutoIndexManager::stopThread(std::unique_lock<std::recursive_mutex>& lock) {
    // The thread takes the mutex for each step: let go of it before waiting.
    ++generation_;
    // Moved out while the mutex is still held, so thread_ is already non-joinable when others can
    // look at it.
    std::thread finishing = std::move(thread_);
    lock.unlock();
    wake_.notify_all();
    finishing.join();
    lock.lock();
}

void AutoIndexManager::setConfig(const AutoIndexConfig& config) {
    std::lock_guard control(threadControl_);
    std::unique_lock lock(mutex_);
    config_ = config;
    // Only the lowest bit counts: 1 and 3 switch the thread on, 0 and 2 switch it off.
    const bool wanted = (config.backgroundThread & 1) != 0;
    if (wanted && !thread_.joinable()) {
        // The thread keeps this generation number and ends once generation_ differs from it. Its
        // loop first waits for mutex_, which is held here until setConfig returns.
        thread_ = std::thread(&AutoIndexManager::backgroundLoop, this, generation_);
    } else if (!wanted && thread_.joinable()) {
        stopThread(lock);
    }
}

AutoIndexConfig AutoIndexManager::getConfig() {
    std::lock_guard lock(mutex_);
    return config_;
}

void AutoIndexManager::onCellChanged(const core::types::CellAddress& address, const core::types::CellValue& oldValue,
                                     const core::types::CellValue& newValue) {
    std::lock_guard lock(mutex_);
    if ((config_.enabled & 1) == 0) return;
    const auto now = Clock::now();
    pending_.push_back({address, oldValue, newValue, now});
    const auto column = static_cast<uint64_t>(address.column.value);
    // An existing entry is left as it is, so firstChange keeps the time of the oldest change. A
    // new one starts at 0 because the next line counts this change.
    auto [it, added] = dirty_.try_emplace(column, DirtyIndex{column, now, 0});
    ++it->second.changeCount;
    // Locks mutex_ a second time on this thread, which the recursive mutex allows. A batchSize of
    // 0 or 1 processes every change at once.
    if (pending_.size() >= config_.batchSize) processPendingUpdates();
}

// Counts rows rather than filled cells: with first data row 1 and last row 10, each column up to
// the range's end column gives 10.
uint64_t AutoIndexManager::columnValueCount(uint64_t column) {
    // getColumnValues answers the data rows of columns inside the data range.
    const core::types::CellRange range = sheet_.getDataRange();
    if (range.end.column.value < 0 || column > static_cast<uint64_t>(range.end.column.value)) return 0;
    const uint64_t first = sheet_.getFirstDataRow();
    const auto last = static_cast<uint64_t>(std::max(range.end.row.value, 0));
    // The comparison keeps the unsigned subtraction from wrapping when the range ends above the
    // first data row.
    return last >= first ? last - first + 1 : 0;
}

bool AutoIndexManager::rebuildColumn(uint64_t column, int32_t columnType, Clock::duration& elapsed) {
    const auto start = Clock::now();
    const ColumnValues values = sheet_.getColumnValues(column);
    // With no values, any existing index and the caller's elapsed stay untouched.
    if (values.empty()) return false;
    indexManager_->rebuildIndex(column, values, indexHintForColumnType(columnType));
    elapsed = Clock::now() - start;
    return true;
}

void AutoIndexManager::recordRebuild(uint64_t column, Clock::duration elapsed) {
    IndexStats& stats = stats_[column];
    ++stats.rebuildCount;
    stats.totalRebuildTime += elapsed;
    stats.lastRebuildTime = elapsed;
}

void AutoIndexManager::processPendingUpdates() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return;
    // Columns in the order of their first pending change.
    std::vector<uint64_t> columns;
    for (const PendingUpdate& update : pending_) {
        const auto column = static_cast<uint64_t>(update.address.column.value);
        if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
    }
    // Emptied before any rebuild, so a rebuild that raises leaves nothing
    // half-processed behind; the change counts stay in the dirty entries.
    pending_.clear();

    uint64_t rebuilt = 0;
    for (uint64_t column : columns) {
        // Columns beyond the limit keep their dirty entries, so a later batch or the background
        // thread can still take them.
        if (rebuilt >= config_.maxColumnsPerPass) break;
        if (indexManager_->isAnyBuilding()) continue;
        const uint64_t values = columnValueCount(column);
        if (values < config_.minValues) continue;
        const auto dirty = dirty_.find(column);
        // The count includes changes from earlier batches that did not lead to a rebuild. With 100
        // values, 10 changes leave an indexed column alone (100 <= 100), while 11 rebuild it (110
        // > 100).
        const uint64_t changes = dirty == dirty_.end() ? 0 : dirty->second.changeCount;
        const bool indexed = indexManager_->hasIndex(column);
        // More than a tenth of the values changed: 10 * n > v.
        if (indexed && changes * 10 <= values) continue;
        // The type may be inferred from the column's values: read only when needed.
        const int32_t type = sheet_.getColumnType(column);
        if (!indexed && !isTextOrNumber(type)) continue;
        Clock::duration elapsed{};
        if (rebuildColumn(column, type, elapsed)) recordRebuild(column, elapsed);
        dirty_.erase(column);
        ++rebuilt;
    }
}

// Applies none of the size, type or share-of-changes tests of processPendingUpdates; age alone
// makes a column due.
void AutoIndexManager::backgroundLoop(uint64_t generation) {
    utils::runAsBackgroundThread();
    std::unique_lock lock(mutex_);
    auto stopped = [&] { return generation_ != generation; };
    while (!stopped()) {
        // At least one second, so an idleSeconds of 0 does not make the loop spin. Read anew on
        // each pass, which is when a changed setting takes effect.
        const std::chrono::seconds idle(std::max<uint64_t>(1, config_.idleSeconds));
        wake_.wait_for(lock, idle, stopped);
        if (stopped()) break;
        // Collect under the mutex; read and rebuild without it, so neither
        // a stop nor a recorded change waits behind a rebuild.
        struct Due {
            uint64_t column;
            uint64_t changes;
        };
        std::vector<Due> due;
        const auto now = Clock::now();
        for (const auto& [column, entry] : dirty_) {
            // Age runs from the first change, not the latest, so a column under constant editing
            // still comes due. The cast drops fractions: 9.9 seconds count as 9.
            if (std::chrono::duration_cast<std::chrono::seconds>(now - entry.firstChange) >= idle) {
                due.push_back({column, entry.changeCount});
            }
        }
        for (const Due& item : due) {
            if (stopped()) break;
            lock.unlock();
            bool attempted = false;
            bool done = false;
            Clock::duration elapsed{};
            const auto readAt = Clock::now();
            try {
                if (!indexManager_->isAnyBuilding()) {
                    int32_t type = 0;
                    ColumnValues values;
                    auto read = [&] {
                        type = sheet_.getColumnType(item.column);
                        values = sheet_.getColumnValues(item.column);
                    };
                    // The reader must run the callback before it returns: the callback writes to
                    // locals of this block, and they are used right afterwards.
                    if (reader_) {
                        reader_(read);
                    } else {
                        read();
                    }
                    if (!values.empty()) {
                        indexManager_->rebuildIndex(item.column, values, indexHintForColumnType(type));
                        elapsed = Clock::now() - readAt;
                        done = true;
                    }
                    // An empty column counts as attempted and loses its dirty entry without a
                    // statistics record. If another build was running, this stays false and the
                    // entry remains due for the next pass.
                    attempted = true;
                }
            } catch (...) {
                // Left dirty; tried again once the column has been quiet anew.
                lock.lock();
                if (auto it = dirty_.find(item.column); it != dirty_.end()) it->second.firstChange = Clock::now();
                // The mutex is held again at this point, as the next round's stopped() and
                // unlock() require.
                continue;
            }
            lock.lock();
            // Looked up afresh, because clearAll or a batch may have erased the entry while the
            // mutex was free.
            auto it = dirty_.find(item.column);
            if (!attempted || it == dirty_.end()) continue;
            if (done) recordRebuild(item.column, elapsed);
            // Changes recorded while the column was read are not in the new index.
            if (it->second.changeCount > item.changes) {
                // With 12 changes when collected and 15 now, 3 remain, aged from the start of the
                // read.
                it->second.changeCount -= item.changes;
                it->second.firstChange = readAt;
            } else {
                dirty_.erase(it);
            }
        }
    }
}

AutoIndexManager::IndexStats AutoIndexManager::getIndexStats(uint64_t column) {
    std::lock_guard lock(mutex_);
    auto it = stats_.find(column);
    // An unknown column yields default statistics and adds no entry to the map.
    return it == stats_.end() ? IndexStats{} : it->second;
}

std::unordered_map<uint64_t, AutoIndexManager::IndexStats> AutoIndexManager::getAllStats() {
    std::lock_guard lock(mutex_);
    return stats_;
}

void AutoIndexManager::clearAll() {
    std::lock_guard lock(mutex_);
    indexManager_->clearAll();
    pending_.clear();
    dirty_.clear();
    stats_.clear();
}

void AutoIndexManager::optimizeMemory() {
    std::lock_guard lock(mutex_);
    // Rebuilt again and again and never used: not worth keeping.
    for (auto it = stats_.begin(); it != stats_.end();) {
        if (it->second.useCount == 0 && it->second.rebuildCount >= 6) {
            indexManager_->removeIndex(it->first);
            it = stats_.erase(it);
        } else {
            ++it;
        }
    }
    auto estimate = [&] {
        uint64_t bytes = 0;
        for (const auto& [column, stats] : stats_) {
            // Estimates 16 bytes per row, so an indexed column of 1000 rows counts as 16000.
            // Indexes without a statistics entry are not included.
            if (indexManager_->hasIndex(column)) bytes += 16 * columnValueCount(column);
        }
        return bytes;
    };
    const uint64_t limit = config_.memoryLimitMiB * 1048576;
    if (estimate() <= limit) return;
    // A separate list, since the loop below erases from stats_. Pairs sort by use count first,
    // then by column number, so the least used go first.
    std::vector<std::pair<uint64_t, uint64_t>> byUse;  // (use count, column)
    for (const auto& [column, stats] : stats_) byUse.emplace_back(stats.useCount, column);
    std::sort(byUse.begin(), byUse.end());
    for (const auto& [uses, column] : byUse) {
        indexManager_->removeIndex(column);
        stats_.erase(column);
        // Eviction stops only strictly below the limit, although a total equal to it does not
        // start eviction.
        if (estimate() < limit) break;
    }
}

// Covers columns 0 to 99 and, unlike the batch path, takes boolean columns and has no minimum
// size. The mutex is held throughout, so recorded changes wait until it finishes.
void AutoIndexManager::rebuildAll() {
    std::lock_guard lock(mutex_);
    for (uint64_t column = 0; column < 100; ++column) {
        const int32_t type = sheet_.getColumnType(column);
        if (!isTextOrNumber(type) && type != static_cast<int32_t>(CellType::Boolean)) continue;
        Clock::duration elapsed{};
        if (rebuildColumn(column, type, elapsed)) recordRebuild(column, elapsed);
    }
    // Reached only when no rebuild has thrown; otherwise the recorded changes are kept.
    pending_.clear();
    dirty_.clear();
}

// Falls to 0 after a batch even if some of its columns are still dirty.
uint64_t AutoIndexManager::getPendingUpdateCount() {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<AutoIndexManager::DirtyIndex> AutoIndexManager::getDirtyIndexes() {
    std::lock_guard lock(mutex_);
    std::vector<DirtyIndex> out;
    for (const auto& [column, entry] : dirty_) out.push_back(entry);
    // Sorted so the result does not depend on the iteration order of dirty_.
    std::sort(out.begin(), out.end(), [](const DirtyIndex& a, const DirtyIndex& b) { return a.column < b.column; });
    return out;
}

}  // namespace spreadsheet::services::indexing
