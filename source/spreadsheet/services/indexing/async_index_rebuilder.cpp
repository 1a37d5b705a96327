/*
 * Builds column indexes on worker threads or on the caller's, installs them under a lock, and
 * answers searches from them meanwhile. live_ holds the indexes in use and temp_ holds copies that
 * answer while a column changes kind. A queued build or a reading of a column is known by a
 * ticket, which follows the column when it moves and is gone when the column is deleted, so late
 * work can tell where to install or that it must not. Change stamps show whether values changed
 * after they were taken, and generations show whether the structures did. mutex_ guards this state
 * and is not recursive: private helpers expect it held, and callbacks run under it must not call
 * methods that lock it.
 */
#include "spreadsheet/services/indexing/async_index_rebuilder.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "spreadsheet/services/indexing/compact_implementations.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"
#include "spreadsheet/services/indexing/hmt_index.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/utils/pool_handoff.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::services::indexing {

using core::errors::currentTicks;
using core::errors::EngineException;
using core::errors::OperationProgress;
using core::types::CellType;

namespace {

// The machine's processor count, asked once: every sheet's manager reports it.
unsigned processorCount() {
    static const unsigned processors = std::thread::hardware_concurrency();
    return processors;
}

// A batch goes from scheduled to in progress to complete. changeState enters the middle state from
// scheduled alone.
constexpr int32_t kStateScheduled = 1;
constexpr int32_t kStateInProgress = 2;
constexpr int32_t kStateComplete = 3;
// The largest edit distance a fuzzy search accepts.
constexpr int32_t kMaxFuzzyDistance = 3;

// How verify() compares a row's lowered text with the lowered query.
enum VerifyMode { kVerifyPrefix, kVerifyContains, kVerifyEquals };

// The label goes into the progress status and selects no structure. Kind 2 is the one whose label
// depends on `queued`; kinds without a case of their own read "mixed".
const char* kindLabel(int32_t kind, bool queued) {
    switch (kind) {
        case 4:
            return "bool";
        case 3:
            return "range";
        case 2:
            return queued ? "hmt" : "art";
        default:
            return "mixed";
    }
}

std::string columnName(uint64_t column) { return "Column " + std::to_string(column); }

// The text a value is searched by: a Text value's own text, else its display text.
std::string searchText(const CellValue& value) {
    if (value.type() == CellType::Text) return std::string(value.textView());
    return value.toString();
}

// Length in code points of the longest run the two texts share.
size_t longestCommonRun(std::string_view a, std::string_view b) {
    // Both texts are decoded first, so a letter of several bytes counts as one.
    std::u32string x;
    std::u32string y;
    decodeUtf8(a, x);
    decodeUtf8(b, y);
    if (x.empty() || y.empty()) return 0;
    std::vector<size_t> previous(y.size() + 1, 0);
    std::vector<size_t> current(y.size() + 1, 0);
    size_t best = 0;
    for (char32_t cx : x) {
        for (size_t j = 1; j <= y.size(); ++j) {
            // current[j] is the length of the run that ends at cx and y[j - 1]: one more than the
            // run ending a letter earlier in both texts, or 0 on a mismatch. Two rows of the table
            // are therefore enough. "hello" and "hallo" give 3, for "llo".
            current[j] = cx == y[j - 1] ? previous[j - 1] + 1 : 0;
            best = std::max(best, current[j]);
        }
        std::swap(previous, current);
    }
    return best;
}

// Hands free heap memory back to the system. removeIndex and clearAll call it after releasing
// mutex_, because a trim can take long and would hold up searches.
void returnFreeMemory() { malloc_trim(0); }

}  // namespace

StringBufferPool::StringBufferPool() {
    // Room for 512 units up front lets short texts fill the buffers without an allocation.
    codePoints_.reserve(512);
    bytes_.reserve(512);
    initialised_ = true;
}

size_t StringBufferPool::fillCodePoints(std::string_view text) {
    codePoints_.clear();
    decodeUtf8(text, codePoints_);
    return codePoints_.size();
}

size_t StringBufferPool::fillAsciiLowered(std::string_view text) {
    bytes_.assign(text);
    for (char& c : bytes_) {
        // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Bytes outside A to Z, among them
        // those of multi-byte UTF-8 letters, stay as they are, so the length does not change.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return bytes_.size();
}

void StringBufferPool::clear() {
    codePoints_.clear();
    bytes_.clear();
}

// A queued build: the values it builds from and the ticket that names it
// while it is the column's current build.
struct AsyncIndexManager::BuildTask {
    // Tickets come from a rising counter, so of two builds the one with the larger ticket was
    // queued later.
    uint64_t ticket = 0;
    uint64_t column = 0;  // where it was queued; the ticket tells where it is now
    // Shared and constant, so the worker can read the values without the lock. While the task
    // waits, queueRebuild may replace them under mutex_.
    std::shared_ptr<const ColumnValues> values;
    int32_t kind = 0;
    // Whether the end of this build, good or bad, counts towards the batch progress.
    bool batch = false;
    // The column's change stamp when `values` was handed over. A different stamp at install time
    // means the values are out of date.
    uint64_t changeStamp = 0;
    // Set for the upkeep after edits: the kind is chosen from the values on the worker.
    KindChooser chooseKind;
};

AsyncIndexManager::AsyncIndexManager(size_t workers) : pool_(workers) {
    std::printf("[AsyncIndexManager] Initialized with %d worker threads (total CPUs: %d)\n",
                static_cast<int>(pool_.workerCount()), static_cast<int>(processorCount()));
}

AsyncIndexManager::~AsyncIndexManager() {
    // With the tickets dropped, tasks still queued end without building and those running install
    // nothing, so the join below has less to wait for.
    stopAll();
    // Tasks reach into this object: they must end before any member goes.
    pool_.join();
}

void AsyncIndexManager::setDataProvider(DataProvider provider) {
    std::lock_guard lock(mutex_);
    dataProvider_ = std::move(provider);
    // The cached values came from the old provider, and hits must be verified against the new
    // one's.
    clearColumnData();
}

// ---- status ----

void AsyncIndexManager::changeState(int32_t state, uint64_t total, const char* message) {
    int32_t old = 0;
    OperationProgress copy;
    {
        std::lock_guard lock(statusMutex_);
        old = status_.status;
        if (state == kStateScheduled) {
            // Scheduling starts from an empty status; otherwise the done count of the batch before
            // would carry over.
            status_ = OperationProgress{};
            status_.total = total;
            status_.startTime = currentTicks();
        } else if (state == kStateInProgress) {
            // A notice that comes when nothing is scheduled changes nothing and calls no callback,
            // so a batch already complete is not reopened.
            if (status_.status != kStateScheduled) return;
        } else if (state == kStateComplete) {
            status_.progress = 1.0f;
            status_.endTime = currentTicks();
        }
        status_.status = state;
        status_.statusText = message;
        copy = status_;
    }
    if (statusCallback_) statusCallback_(old, state, copy);
    if (progressCallback_) progressCallback_(copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Describes the column being worked on. The state number, the total and the done count stay as
// they are, so this can be called for builds outside a batch too.
void AsyncIndexManager::reportProgress(uint64_t column, float progress, const std::string& kind,
                                       const std::string& message) {
    OperationProgress copy;
    {
        std::lock_guard lock(statusMutex_);
        status_.currentItem = column;
        status_.progress = progress;
        status_.currentItemName = columnName(column);
        status_.kindLabel = kind;
        status_.statusText = message;
        copy = status_;
    }
    if (progressCallback_) progressCallback_(copy);
}

// Counts in the status alone and leaves batchCompleted_ untouched: buildIndexInternal also calls
// it for a column built directly, which need not belong to a batch.
void AsyncIndexManager::markColumnCompleted(uint64_t column) {
    OperationProgress copy;
    {
        std::lock_guard lock(statusMutex_);
        ++status_.done;
        status_.statusText = "Completed column " + std::to_string(column);
        copy = status_;
    }
    if (progressCallback_) progressCallback_(copy);
}

// To be called once for each column of a batch whatever became of it: installed, failed,
// superseded, refused or deleted. A column left out would keep the batch from reaching its total.
// In a batch of 3, the first call moves the status to in progress and the third completes it.
void AsyncIndexManager::noteBatchColumnDone(uint64_t column) {
    if (!batchActive_.load()) return;
    const int64_t completed = batchCompleted_.fetch_add(1) + 1;
    const int64_t total = batchTotal_.load();
    std::printf("[AsyncIndexManager] Batch progress: %d/%d columns completed\n", static_cast<int>(completed),
                static_cast<int>(total));
    if (completed == 1) changeState(kStateInProgress, 0, "Indexing in progress...");
    markColumnCompleted(column);
    // The exchange answers true to one caller, so completion is announced once even when several
    // workers finish together.
    if (completed >= total && batchActive_.exchange(false)) {
        std::printf("[AsyncIndexManager] Batch build complete!\n");
        changeState(kStateComplete, 0, "Indexing complete");
    }
}

void AsyncIndexManager::startBatchBuild(uint64_t columns) {
    std::lock_guard lock(mutex_);
    // The counts are set before the batch is made active: noteBatchColumnDone looks at the active
    // flag first and must then find the new counts.
    batchTotal_.exchange(static_cast<int64_t>(columns));
    batchCompleted_.exchange(0);
    batchActive_.exchange(true);
    changeState(kStateScheduled, columns, "Indexing scheduled...");
    std::printf("[AsyncIndexManager] Batch build started: %d columns\n", static_cast<int>(columns));
}

void AsyncIndexManager::adjustTotalColumns(uint64_t columns) {
    std::lock_guard lock(mutex_);
    const int64_t before = batchTotal_.load();
    // The total can grow but not shrink: a batch of 3 becomes 5 when told 5, and stays 3 when told
    // 2.
    if (static_cast<int64_t>(columns) <= before) return;
    batchTotal_.exchange(static_cast<int64_t>(columns));
    {
        // statusMutex_ is taken while mutex_ is held. Taking them in the other order somewhere
        // else could make two threads wait for each other.
        std::lock_guard statusLock(statusMutex_);
        status_.total = columns;
    }
    std::printf("[AsyncIndexManager] Total columns adjusted: %d -> %d\n", static_cast<int>(before),
                static_cast<int>(columns));
}

OperationProgress AsyncIndexManager::getStatus() {
    std::lock_guard lock(statusMutex_);
    return status_;
}

void AsyncIndexManager::setProgressCallback(ProgressCallback callback) {
    std::lock_guard lock(mutex_);
    progressCallback_ = std::move(callback);
}

void AsyncIndexManager::setStatusCallback(StatusCallback callback) {
    std::lock_guard lock(mutex_);
    statusCallback_ = std::move(callback);
}

// The figures are flat estimates, not measurements: 1 for a range index, 5 for a text key index,
// and the text block count divided by 32768, rounded down. One range column and one text key
// column give a total of 6. liveResidentBytes asks the store for its own count instead.
IndexMemoryStats AsyncIndexManager::getMemoryStats() {
    std::lock_guard lock(mutex_);
    IndexMemoryStats stats;
    for (uint64_t column : live_.recordedColumns()) {
        ++stats.indexedColumns;
        if (live_.rangeIndex(column)) ++stats.numeric;
        if (live_.textKeyIndex(column)) stats.variable += 5;
        stats.fuzzy += live_.textBlockCount(column) >> 15;
    }
    stats.total = stats.numeric + stats.fuzzy + stats.variable;
    return stats;
}

std::vector<IndexFootprint> AsyncIndexManager::liveFootprints() {
    std::vector<IndexFootprint> out;
    {
        std::lock_guard lock(mutex_);
        out = live_.footprints();
    }
    // Fuzzy indexes are measured after the lock is released, so a large one does not hold up
    // searches. The pointer in the entry keeps the index alive even if its column drops it
    // meanwhile, and is let go once the figures are read.
    for (auto& entry : out) {
        if (!entry.fuzzy) continue;
        entry.bytes = entry.fuzzy->memoryUsage();
        entry.entries = entry.fuzzy->entryCount();
        entry.fuzzy.reset();
    }
    return out;
}

uint64_t AsyncIndexManager::liveResidentBytes() {
    std::lock_guard lock(mutex_);
    return live_.residentBytes();
}

void AsyncIndexManager::printMemoryDiagnostics() {
    const IndexMemoryStats stats = getMemoryStats();
    std::printf("=== INDEX MEMORY DIAGNOSTICS ===\n");
    std::printf("Indexed columns: %d\n", static_cast<int>(stats.indexedColumns));
    std::printf("Numeric indexes: %d MB\n", static_cast<int>(stats.numeric));
    std::printf("Fuzzy indexes:   %d MB\n", static_cast<int>(stats.fuzzy));
    std::printf("Variable indexes: %d MB\n", static_cast<int>(stats.variable));
    std::printf("TOTAL:           %d MB\n", static_cast<int>(stats.total));
    std::printf("================================\n");
}

void AsyncIndexManager::stopAll() {
    std::lock_guard lock(mutex_);
    std::printf("[AsyncIndexManager] Stopping all indexing tasks...\n");
    // From here the pool refuses new work, which queueBuild reports and cleans up after. live_ is
    // left alone, so the indexes already installed go on answering.
    pool_.finish();
    // Queued tasks still run, but no longer hold a column: they install nothing.
    buildingTickets_.clear();
    buildProgress_.clear();
    waitingBuilds_.clear();
    temp_.clear();
    std::printf("[AsyncIndexManager] All indexing tasks stopped\n");
}

// The edit runs under the exclusive lock: it must not call back into this manager.
void AsyncIndexManager::editLiveStore(const std::function<void(IndexManager&)>& edit) {
    std::lock_guard lock(mutex_);
    // Which columns the edit changes is not told.
    allStructuresChanged();
    edit(live_);
}

// Readers share the lock with each other. The reference is protected for the length of the call,
// and `read` must not call methods that lock mutex_.
void AsyncIndexManager::readLiveStore(const std::function<void(const IndexManager&)>& read) {
    std::shared_lock lock(mutex_);
    read(live_);
}

// ---- builds ----

std::shared_ptr<AsyncIndexManager::BuildTask> AsyncIndexManager::queueBuild(
    uint64_t column, std::shared_ptr<const ColumnValues> values, int32_t kind, bool batch, KindChooser chooseKind) {
    // Expects mutex_ held. A worker's first step takes the same mutex, so the task cannot look
    // itself up before its ticket, its progress and the caller's entry in waitingBuilds_ are in
    // place.
    auto task = std::make_shared<BuildTask>();
    task->ticket = nextTicket_++;
    task->column = column;
    task->values = std::move(values);
    task->kind = kind;
    task->batch = batch;
    task->changeStamp = changeStamps_[column];
    task->chooseKind = std::move(chooseKind);
    // Tickets are appended in rising order, so back() is the column's newest build. runBuildTask
    // relies on this.
    buildingTickets_[column].push_back(task->ticket);
    buildProgress_[column] = 0.0;
    try {
        pool_.submit([this, task] { runBuildTask(task); });
    } catch (const EngineException& e) {
        // Refused after stopAll: the column is not left building, and a batch
        // still completes.
        std::printf("[AsyncIndexManager] Build of column %d not started: %s\n", static_cast<int>(column), e.what());
        // Only this ticket goes: older builds of the column are in the pool already and may still
        // install.
        retireBuild(column, task->ticket, false);
        if (batch) noteBatchColumnDone(column);
        return nullptr;
    }
    return task;
}

std::optional<uint64_t> AsyncIndexManager::columnOfTicket(uint64_t ticket) const {
    // Searched by ticket and not by the column noted in the task, because rearrangeColumns moves
    // these entries along with the columns. A build queued for column 2 is found under 3 after a
    // column was inserted before it. No answer means that the build was superseded, dropped or
    // stopped.
    for (const auto& [column, tickets] : buildingTickets_) {
        if (std::find(tickets.begin(), tickets.end(), ticket) != tickets.end()) return column;
    }
    return std::nullopt;
}

// Dropping the tickets is how a build is called off: the task is not interrupted, but finds no
// ticket afterwards and installs nothing. A copy in temp_ is left for the caller to remove.
void AsyncIndexManager::forgetBuild(uint64_t column) {
    buildingTickets_.erase(column);
    buildProgress_.erase(column);
    waitingBuilds_.erase(column);
}

void AsyncIndexManager::retireBuild(uint64_t column, uint64_t ticket, bool olderToo) {
    const auto it = buildingTickets_.find(column);
    if (it == buildingTickets_.end()) return;
    // With tickets 4, 6 and 9 held, retiring 6 leaves 9 when older ones go too, and 4 and 9
    // otherwise. Newer builds stay in both cases.
    std::erase_if(it->second, [&](uint64_t held) { return held == ticket || (olderToo && held < ticket); });
    if (const auto waiting = waitingBuilds_.find(column);
        waiting != waitingBuilds_.end() && waiting->second->ticket <= ticket) {
        // Without this entry queueRebuild queues a build of its own instead of handing fresh
        // values to one that has been retired.
        waitingBuilds_.erase(waiting);
    }
    // With the last ticket gone the column no longer counts as building, and its progress entry
    // goes with it.
    if (it->second.empty()) forgetBuild(column);
}

// Works in three stages: under the lock it finds its column and takes the values, without the lock
// it builds into a store of its own, and under the lock again it looks its ticket up a second time
// and installs. A task that finds no ticket at either look changes no index.
void AsyncIndexManager::runBuildTask(const std::shared_ptr<BuildTask>& task) {
    std::optional<uint64_t> column;
    std::shared_ptr<const ColumnValues> values;
    uint64_t changeStamp = 0;
    {
        std::lock_guard lock(mutex_);
        column = columnOfTicket(task->ticket);
        if (column && buildingTickets_[*column].back() != task->ticket) {
            // A newer build of the column is queued: this one would only be replaced.
            retireBuild(*column, task->ticket, false);
            if (task->batch) noteBatchColumnDone(*column);
            column.reset();
        } else if (column) {
            // Started: a later upkeep request queues a build of its own.
            if (const auto waiting = waitingBuilds_.find(*column);
                waiting != waitingBuilds_.end() && waiting->second == task) {
                waitingBuilds_.erase(waiting);
            }
            if (task->chooseKind && live_.valueType(*column) && !live_.isDirty(*column)) {
                // A clean index already holds every change these values hold.
                retireBuild(*column, task->ticket);
                column.reset();
            } else {
                // Values and stamp are read together under the lock, since queueRebuild may have
                // replaced both while the task waited. Its waiting entry is gone by now, so they
                // no longer change.
                values = task->values;
                changeStamp = task->changeStamp;
                buildProgress_[*column] = 0.2;
                reportProgress(*column, 0.2f, "rebuilding", "Building temporary index...");
            }
        } else if (task->batch) {
            // Removed, replaced by a newer build, or stopped: nothing to build.
            noteBatchColumnDone(task->column);
        }
    }
    if (!column) return;

    // The expensive part runs without any lock.
    IndexManager fresh;
    int32_t kind = task->kind;
    bool built = true;
    // A failure in the chooser or the build must not leave this function: the ticket would stay,
    // and the column would count as building from then on.
    try {
        if (task->chooseKind) kind = task->chooseKind(*values);
        // Built as column 0 of the private store; the real column is looked up at install time, as
        // it may move during the build.
        fresh.buildColumnIndex(0, values, kind, false);
    } catch (const std::exception& e) {
        std::printf("[AsyncIndexManager] Build of column %d failed: %s\n", static_cast<int>(task->column), e.what());
        built = false;
    }

    // The replaced index is freed after the lock is released.
    IndexManager replaced;
    std::lock_guard lock(mutex_);
    // The column may have moved meanwhile: the ticket says where it is now.
    column = columnOfTicket(task->ticket);
    if (!built) {
        // The old index stays; this build no longer counts.
        if (column) {
            // With its copy gone from temp_, the column is answered by live_ again.
            temp_.removeIndexes(*column);
            retireBuild(*column, task->ticket, false);
        }
        if (task->batch) noteBatchColumnDone(column.value_or(task->column));
        return;
    }
    if (column) {
        buildProgress_[*column] = 0.8;
        reportProgress(*column, 0.8f, "swapping", "Swapping indexes...");
        // The old structures go to column 0 of `replaced` before the new ones take their place.
        replaced.installColumnFrom(live_, *column, 0, kind);
        live_.installColumnFrom(fresh, 0, *column, kind);
        structuresChanged(*column);
        // Clean only when no change came after the values were taken.
        if (changeStamps_[*column] == changeStamp) live_.builtClean(*column);
        temp_.removeIndexes(*column);
        // Older builds of the column would install over this one: they go.
        retireBuild(*column, task->ticket);
    }
    // A column deleted during the build has no position now, so it is reported under the one it
    // was queued with.
    if (task->batch) noteBatchColumnDone(column.value_or(task->column));
}

void AsyncIndexManager::queueRebuild(uint64_t column, std::shared_ptr<const ColumnValues> values,
                                     KindChooser chooseKind) {
    std::shared_ptr<const ColumnValues> superseded;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    // Requests for a column whose upkeep build has not started collapse into that build: it keeps
    // its ticket and its place in the pool and gets the newest values, stamp and chooser. Ten
    // edits in a row before a worker is free thus cost one build.
    if (const auto waiting = waitingBuilds_.find(column); waiting != waitingBuilds_.end()) {
        BuildTask& task = *waiting->second;
        superseded = std::exchange(task.values, std::move(values));
        task.changeStamp = changeStamps_[column];
        task.chooseKind = std::move(chooseKind);
        return;
    }
    // Kind 0 is a placeholder: the chooser picks the kind from the values on the worker.
    if (auto task = queueBuild(column, std::move(values), 0, false, std::move(chooseKind))) {
        waitingBuilds_[column] = std::move(task);
    }
}

// True from the request until a worker starts the build. A build already running does not count
// here, but does in isBuilding.
bool AsyncIndexManager::hasQueuedBuild(uint64_t column) {
    std::lock_guard lock(mutex_);
    return waitingBuilds_.contains(column);
}

namespace {

// The shared state of one span-by-span build: helpers that start late, or
// outlive the caller, touch only this. The reader and the cancel flag belong
// to the caller: once it has closed the build, a helper that starts reads
// neither and leaves at once.
struct SpanBuild {
    std::vector<ColumnScan> scans;
    AsyncIndexManager::SpanReader read;
    AsyncIndexManager::CancelFlag cancel = nullptr;
    uint64_t rows = 0;
    uint64_t together = 1;  // columns read in one call
    size_t spans = 0;
    // The next span to hand out. It can pass `spans`, because a thread learns that nothing is left
    // by taking a number too high.
    std::atomic<size_t> next{0};
    // Spans finished, including one whose reading failed.
    std::atomic<size_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable changed;
    // Threads inside runOne at the moment; guarded by `mutex`. While it is above zero the reader
    // and the cancel flag may be in use.
    size_t active = 0;
    bool closed = false;  // the caller has left; guarded by `mutex`

    bool stopped() const { return failed.load() || (cancel != nullptr && cancel->load()); }

    // Called by the caller once no helper is active: helpers that start
    // later find the build closed. Drops the reader, and what it holds,
    // here rather than on a worker of the pool that may belong to it.
    void close(std::unique_lock<std::mutex>& lock) {
        closed = true;
        cancel = nullptr;
        // The local outlives the unlock below, so whatever the reader holds is destroyed without
        // the mutex held.
        AsyncIndexManager::SpanReader dropped = std::move(read);
        read = nullptr;
        lock.unlock();
    }

    // What one thread reads spans with: a gatherer for each column read
    // together, and memory to sort a gathered span in.
    struct Reading {
        std::vector<ColumnScan::SpanGatherer> gatherers;
        KeyEntries sortScratch;
    };
    Reading makeReading() const {
        Reading reading;
        // One gatherer for each column read together, but no more than there are columns. A thread
        // reuses them, and the sort memory, from span to span.
        reading.gatherers.resize(std::min<size_t>(scans.size(), together));
        return reading;
    }

    // Gathers one span; false when nothing was left to take.
    bool runOne(Reading& reading) {
        {
            std::lock_guard lock(mutex);
            // The closed flag is checked and the thread counted as active under one lock. The
            // caller closes the build when no thread is active, so a thread that gets past this
            // point can use the reader until it leaves.
            if (closed) return false;
            ++active;
        }
        // After a failure or a cancel the number past the last span is taken, which ends this
        // thread's loop without reading.
        const size_t span = stopped() ? spans : next.fetch_add(1);
        const bool took = span < spans;
        if (took) {
            try {
                const uint64_t first = span * ColumnScan::kSpanRows;
                // The last span holds what is left. With spans of 1000 rows, a table of 2500 rows
                // would have its third span start at row 2000 and count 500.
                const uint64_t count = std::min<uint64_t>(ColumnScan::kSpanRows, rows - first);
                auto& gatherers = reading.gatherers;
                // Columns are read in groups: 10 columns with 4 gatherers are read as 4, 4 and 2.
                // The stop check between groups keeps a cancel from waiting for the whole span.
                for (uint64_t column = 0; column < scans.size() && !stopped(); column += gatherers.size()) {
                    const auto group = std::span(gatherers).first(std::min(gatherers.size(), scans.size() - column));
                    for (auto& gatherer : group) gatherer.start(span, static_cast<size_t>(count));
                    read(column, first, count, group);
                    // Other threads may be finishing other spans of the same column at this
                    // moment; each passes its own gatherer and sort memory.
                    for (size_t i = 0; i < group.size(); ++i) scans[column + i].finishSpan(group[i], reading.sortScratch);
                }
            } catch (const std::exception& e) {
                std::printf("[AsyncIndexManager] Reading span %d failed: %s\n", static_cast<int>(span), e.what());
                // One failed span makes the whole build fail: the other threads stop taking spans
                // and nothing is installed.
                failed.store(true);
            }
            done.fetch_add(1);
        }
        {
            std::lock_guard lock(mutex);
            --active;
        }
        // Wakes the caller, which waits for `active` to fall to zero.
        changed.notify_all();
        return took;
    }
};

}  // namespace

bool AsyncIndexManager::buildColumnsFromSpans(uint64_t columns, uint64_t rows, SpanReader read, uint64_t together,
                                              const KindForCounts& chooseKind, CancelFlag cancel,
                                              const SpanProgress& progress) {
    std::vector<uint64_t> targets(columns);
    for (uint64_t column = 0; column < columns; ++column) targets[column] = column;
    return buildColumnListFromSpans(targets, rows, std::move(read), together, chooseKind, cancel, progress);
}

// Gives false when the build was cancelled or a span could not be read; the live indexes are then
// as before. It must be called without mutex_ held, as it takes it once at the start and once at
// the end and leaves it free in between.
bool AsyncIndexManager::buildColumnListFromSpans(const std::vector<uint64_t>& targets, uint64_t rows, SpanReader read,
                                                 uint64_t together, const KindForCounts& chooseKind, CancelFlag cancel,
                                                 const SpanProgress& progress) {
    const uint64_t columns = targets.size();
    auto build = std::make_shared<SpanBuild>();
    build->read = std::move(read);
    build->together = std::max<uint64_t>(together, 1);
    build->cancel = cancel;
    build->rows = rows;
    build->scans.reserve(columns);
    for (uint64_t column = 0; column < columns; ++column) build->scans.emplace_back(rows);
    // The scans are all made for the same number of rows, so the first one's span count holds for
    // the others.
    build->spans = columns == 0 ? 0 : build->scans.front().spanCount();
    std::vector<ColumnReading> readings;
    readings.reserve(columns);
    {
        std::lock_guard lock(mutex_);
        // The readings start before any span is read. A change that comes during the reading
        // therefore moves the stamp and is noticed at install time; a stamp taken afterwards would
        // hide it.
        for (uint64_t column : targets) readings.push_back(startReading(column));
    }
    // Helpers on the workers; the calling thread gathers too, so the build
    // ends even when the workers are busy or refuse work.
    const size_t helpers = std::min<size_t>(pool_.workerCount(), build->spans > 0 ? build->spans - 1 : 0);
    for (size_t i = 0; i < helpers; ++i) {
        try {
            pool_.submit([build] {
                auto reading = build->makeReading();
                while (build->runOne(reading)) {
                }
            });
        } catch (const EngineException&) {
            break;
        }
    }
    {
        auto reading = build->makeReading();
        auto last = std::chrono::steady_clock::now();
        while (build->runOne(reading)) {
            // Progress is reported on the calling thread and about every 50 ms at most, so short
            // spans do not flood the callback.
            if (progress && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(50)) {
                progress(build->done.load(), build->spans);
                last = std::chrono::steady_clock::now();
            }
        }
    }
    // Every span taken: wait for those still being gathered, then close the
    // build to helpers not yet started, which may read neither the reader
    // nor the cancel flag once this returns.
    bool stopped = false;
    {
        std::unique_lock lock(build->mutex);
        // A stopped build waits for its active helpers as well, because they still use the
        // caller's reader and cancel flag.
        while (build->active > 0 || (!build->stopped() && build->done.load() < build->spans)) {
            // The time limit matters: setting the cancel flag wakes nobody, and progress is to be
            // shown during a long last span.
            build->changed.wait_for(lock, std::chrono::milliseconds(50));
            if (progress) {
                // The callback runs without the mutex, so helpers can finish their spans
                // meanwhile.
                lock.unlock();
                progress(build->done.load(), build->spans);
                lock.lock();
            }
        }
        stopped = build->stopped();
        build->close(lock);
    }
    ScannedColumns made;
    // The structures are made before mutex_ is taken, so searches of the old indexes go on during
    // this costly part.
    if (!stopped) made = scanColumns(build->scans, chooseKind);
    {
        std::lock_guard lock(mutex_);
        for (size_t at = 0; at < readings.size(); ++at) {
            bool moved = false;
            // Each reading is ended even when the build stopped. A ticket left behind would make
            // deleteColumns treat the column as being built.
            const std::optional<uint64_t> now = endReading(readings[at], moved);
            if (stopped) continue;
            // A column deleted meanwhile takes nothing; one moved takes its own.
            if (!now) {
                // The column is gone, so the batch counts it under the position it had at the
                // start.
                noteBatchColumnDone(targets[at]);
                continue;
            }
            // A column is installed as out of date when its stamp differs or when any columns were
            // rearranged during the reading.
            installScannedColumn(*now, made.kinds[at], std::move(made.columns[at]),
                                 moved || changeStamps_[*now] != readings[at].stamp);
        }
    }
    if (stopped) return false;
    if (progress) progress(build->spans, build->spans);
    // The memory the scans leave free is not handed back here: the next
    // build reuses it, and a trim holds the allocator from every other
    // thread (the window's) for tens of milliseconds on a long table.
    return true;
}

// To be called before the values are read, with the result passed to installScanned. Stamps taken
// after the reading could not show a change made during it.
std::vector<uint64_t> AsyncIndexManager::changeStampsOf(const std::vector<uint64_t>& columns) {
    std::vector<uint64_t> stamps(columns.size());
    std::lock_guard lock(mutex_);
    for (size_t at = 0; at < columns.size(); ++at) stamps[at] = changeStamps_[columns[at]];
    return stamps;
}

AsyncIndexManager::ScannedColumns AsyncIndexManager::scanColumns(std::vector<ColumnScan>& scans,
                                                                 const KindForCounts& chooseKind) {
    // Each column's structures are made on a worker of their own.
    ScannedColumns made;
    made.kinds.assign(scans.size(), 0);
    made.columns.resize(scans.size());
    // The chooser is called from several threads at once, so it must not rely on unguarded shared
    // state.
    utils::parallelFor(size_t{0}, scans.size(), [&](size_t at) {
        made.kinds[at] = chooseKind(scans[at].counts());
        made.columns[at] = scans[at].take(made.kinds[at]);
        // Each scan is emptied as soon as its structures are made, so the gathered entries of all
        // columns need not stay in memory until the last one is done.
        scans[at] = ColumnScan(0);
    });
    return made;
}

void AsyncIndexManager::installScanned(const std::vector<uint64_t>& targets, ScannedColumns made,
                                       const std::vector<uint64_t>& stamps) {
    // Lists of different lengths are cut to the shortest.
    const size_t columns = std::min({targets.size(), made.columns.size(), stamps.size()});
    for (size_t at = 0; at < columns; ++at) {
        // The lock is taken anew for each column, so searches can get in between two installs. The
        // targets are taken as present positions: unlike a span build, this follows no column that
        // has moved.
        std::lock_guard lock(mutex_);
        // Clean only when no change came after the values were read.
        installScannedColumn(targets[at], made.kinds[at], std::move(made.columns[at]),
                             changeStamps_[targets[at]] != stamps[at]);
    }
}

void AsyncIndexManager::installScannedColumn(uint64_t column, int32_t kind, ScannedColumn scanned, bool changed) {
    // Rows and sizes for the log are read here because the structures are moved away by
    // adoptColumn below.
    const uint64_t rows = scanned.counts ? scanned.counts->rows : 0;
    const uint64_t bytes = (scanned.range ? scanned.range->residentBytes() : 0) +
                           (scanned.textKey ? scanned.textKey->residentBytes() : 0) +
                           (scanned.boolean ? 8 * scanned.boolean->rowCount() : 0);
    std::printf("[buildColumnsFromSpans] Column %d: %d values, kind %s, %llu bytes\n", static_cast<int>(column),
                static_cast<int>(rows), core::types::cellTypeName(static_cast<CellType>(kind)),
                static_cast<unsigned long long>(bytes));
    live_.adoptColumn(column, kind, std::move(scanned));
    structuresChanged(column);
    // Set after the structures are in: the index answers, but counts as out of date until the next
    // rebuild.
    if (changed) live_.setDirty(column, true);
    // The cached values may be older than those just indexed, and hits would be verified against
    // the wrong texts.
    evictColumnData(column);
    reportProgress(column, 1.0f, kindLabel(kind, true), "Index built for column " + std::to_string(column));
    noteBatchColumnDone(column);
}

void AsyncIndexManager::forceAsyncBuild(uint64_t column, const ColumnValues& values, int32_t kind) {
    // The copy is made before the lock is taken, so copying a long column does not hold up
    // searches. The build is queued as part of the batch.
    auto shared = std::make_shared<const ColumnValues>(values);
    std::lock_guard lock(mutex_);
    std::printf("[AsyncIndexManager] Force async build for column %d\n", static_cast<int>(column));
    reportProgress(column, 0.0f, "mixed", "Starting async build for column " + std::to_string(column));
    queueBuild(column, std::move(shared), kind, true);
    std::printf("[AsyncIndexManager] Async task submitted for column %d\n", static_cast<int>(column));
}

void AsyncIndexManager::buildIndex(uint64_t column, const ColumnValues& values, int32_t kind) {
    buildIndexInternal(column, values, kind, true);
}

// Takes one of three ways. A column indexed as another kind is rebuilt on a worker, a column
// without an index or with a dirty one is built here on the calling thread, and a clean one of the
// same kind is left as it is. `queued` changes the label of the progress reports and not the way
// taken.
void AsyncIndexManager::buildIndexInternal(uint64_t column, const ColumnValues& values, int32_t kind, bool queued) {
    std::lock_guard lock(mutex_);
    reportProgress(column, 0.0f, kindLabel(kind, queued), "Building index for column " + std::to_string(column));
    const std::optional<int32_t> recorded = live_.valueType(column);

    if (recorded && *recorded != kind) {
        // A change of kind: the old index keeps answering until the new one is in.
        temp_.copyColumnFrom(live_, column);
        queueBuild(column, std::make_shared<const ColumnValues>(values), kind, false);
        reportProgress(column, 0.1f, kindLabel(kind, queued), "Async rebuild started for column " + std::to_string(column));
        return;
    }
    if (!recorded || live_.isDirty(column)) {
        // Runs with mutex_ held, so other users of the indexes wait until it is done.
        live_.buildColumnIndex(column, values, kind, false);
        structuresChanged(column);
        // Newer than any queued build of the column, which must not install over it.
        forgetBuild(column);
        temp_.removeIndexes(column);
        evictColumnData(column);
        buildProgress_[column] = 1.0;
        reportProgress(column, 1.0f, kindLabel(kind, queued), "Index built for column " + std::to_string(column));
        markColumnCompleted(column);
        return;
    }
    // The index is clean and nothing is queued, so the column reads as finished. With a build
    // under way its own progress figure stays.
    if (!buildingTickets_.contains(column)) buildProgress_[column] = 1.0;
}

bool AsyncIndexManager::isBuilding(uint64_t column) {
    std::shared_lock lock(mutex_);
    // Covers queued and running background builds. Readings for span builds and fuzzy builds are
    // kept in readingTickets_ and do not show here.
    return buildingTickets_.contains(column);
}

double AsyncIndexManager::getBuildProgress(uint64_t column) {
    std::lock_guard lock(mutex_);
    const auto it = buildProgress_.find(column);
    // A background build that has ended leaves no entry, so 0.0 can also mean finished; isBuilding
    // tells the two apart.
    return it == buildProgress_.end() ? 0.0 : it->second;
}

// Looks every 10 ms whether any build ticket is left. It must not be called on one of the pool's
// workers, where it could wait for a task that needs that worker, nor with mutex_ held.
void AsyncIndexManager::waitForAll() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (buildingTickets_.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<uint64_t> AsyncIndexManager::getBuildingColumns() {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> columns;
    for (const auto& [column, ticket] : buildingTickets_) columns.push_back(column);
    std::sort(columns.begin(), columns.end());
    return columns;
}

bool AsyncIndexManager::isAnyBuilding() {
    std::lock_guard lock(mutex_);
    return !buildingTickets_.empty();
}

double AsyncIndexManager::getOverallProgress() {
    std::lock_guard lock(mutex_);
    // The average runs over the columns building now: two at 0.2 and 0.8 give 0.5. A finished
    // column drops out instead of counting as 1.0, so the figure can fall when one ends.
    if (buildingTickets_.empty()) return 1.0;
    double sum = 0.0;
    for (const auto& [column, ticket] : buildingTickets_) {
        const auto it = buildProgress_.find(column);
        sum += it == buildProgress_.end() ? 0.0 : it->second;
    }
    return sum / static_cast<double>(buildingTickets_.size());
}

// ---- column data for verification ----

std::shared_ptr<const ColumnValues> AsyncIndexManager::columnData(uint64_t column) {
    // columnDataOrder_ runs from the least to the most recently used column. A hit moves its
    // column to the back, so callers need the exclusive lock even to read.
    if (auto it = columnDataCache_.find(column); it != columnDataCache_.end()) {
        columnDataOrder_.remove(column);
        columnDataOrder_.push_back(column);
        return it->second;
    }
    if (!dataProvider_) return nullptr;
    // The provider is called with mutex_ held and must not call back into this manager.
    auto values = std::make_shared<const ColumnValues>(dataProvider_(column));
    if (columnDataCache_.size() >= kColumnDataCacheCapacity && !columnDataOrder_.empty()) {
        // At capacity the column unused for longest makes room. A caller still holding its values
        // keeps them alive through the shared pointer.
        columnDataCache_.erase(columnDataOrder_.front());
        columnDataOrder_.pop_front();
    }
    columnDataCache_[column] = values;
    columnDataOrder_.push_back(column);
    return values;
}

void AsyncIndexManager::clearColumnData() {
    columnDataCache_.clear();
    columnDataOrder_.clear();
}

// Needed wherever a column's values change, since verification would otherwise test hits against
// old texts.
void AsyncIndexManager::evictColumnData(uint64_t column) {
    if (columnDataCache_.erase(column) > 0) columnDataOrder_.remove(column);
}

RowList AsyncIndexManager::verify(uint64_t column, RowList hits, const std::string& query, int mode) {
    // Without a provider, or below without values, there is nothing to check against, and the
    // candidates are returned unverified.
    if (!dataProvider_ || hits.empty()) return hits;
    const auto values = columnData(column);
    if (!values || values->empty()) return hits;
    const std::string wanted = lowerText(query);
    RowList kept;
    for (uint64_t row : hits) {
        // A row past the end of the values, or one whose cell is empty by now, cannot match and is
        // dropped.
        if (row >= values->size() || (*values)[row].isEmpty()) continue;
        const std::string text = lowerText(searchText((*values)[row]));
        const bool keep = mode == kVerifyPrefix     ? text.starts_with(wanted)
                          : mode == kVerifyContains ? text.find(wanted) != std::string::npos
                                                    : text == wanted;
        if (keep) kept.push_back(row);
    }
    return kept;
}

// Stricter than verify() with kVerifyEquals: it keeps text cells alone, so the number 12 does not
// match the query "12", and it returns the verified rows ascending. An empty query finds nothing.
RowList AsyncIndexManager::verifyEquals(uint64_t column, RowList hits, std::string_view query) {
    if (!dataProvider_ || hits.empty() || query.empty()) return query.empty() ? RowList{} : hits;
    const auto values = columnData(column);
    if (!values || values->empty()) return hits;
    const std::string wanted = lowerText(query);
    // One buffer is reused for all the rows, which saves an allocation for each candidate.
    std::string lowered;
    RowList kept;
    for (uint64_t row : hits) {
        if (row >= values->size()) continue;
        const CellValue& value = (*values)[row];
        if (value.type() != CellType::Text || value.textView().empty()) continue;
        lowerTextInto(value.textView(), lowered);
        if (lowered == wanted) kept.push_back(row);
    }
    // Candidates from a text key search can come in key order.
    std::sort(kept.begin(), kept.end());
    return kept;
}

// ---- searches ----

RowList AsyncIndexManager::searchExact(uint64_t column, const CellValue& value) {
    std::lock_guard lock(mutex_);
    // While a rebuild runs, the saved copy answers when there is one; else the
    // live index, which stays in place until the new one is installed.
    const IndexManager& store = buildingTickets_.contains(column) && temp_.hasStructure(column) ? temp_ : live_;
    RowList hits = store.searchExact(column, value);
    // Text blocks answer verified rows; the text key index answers rows
    // sharing a key, which are checked against the column here.
    if (value.type() == CellType::Text && !store.textBlocks(column) && store.textKeyIndex(column)) {
        return verifyEquals(column, std::move(hits), value.textView());
    }
    return hits;
}

RowList AsyncIndexManager::searchRange(uint64_t column, const CellValue& low, const CellValue& high) {
    std::lock_guard lock(mutex_);
    // The copy is used when it has a range index. After a change from text to numbers, for
    // example, it has none, and the live index is asked.
    if (buildingTickets_.contains(column) && temp_.rangeIndex(column)) return temp_.searchRange(column, low, high);
    return live_.searchRange(column, low, high);
}

RowList AsyncIndexManager::searchPrefix(uint64_t column, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    const IndexManager& store = buildingTickets_.contains(column) && temp_.hasStructure(column) ? temp_ : live_;
    RowList hits = store.searchPrefix(column, prefix);
    // The blocks are tried when the store found nothing and the column has no text key index.
    // Their rows are appended block after block.
    if (hits.empty() && !store.textKeyIndex(column)) {
        if (const auto* blocks = store.textBlocks(column)) {
            for (const MTreeIndex& block : *blocks) {
                const RowList part = block.searchPrefix(prefix);
                hits.insert(hits.end(), part.begin(), part.end());
            }
        }
    }
    // A key covers just a part of a text, so candidates can share the key range without sharing
    // the whole prefix; they are dropped here.
    return verify(column, std::move(hits), prefix, kVerifyPrefix);
}

RowList AsyncIndexManager::searchContains(uint64_t column, const std::string& fragment) {
    std::lock_guard lock(mutex_);
    const IndexManager& store = buildingTickets_.contains(column) && temp_.hasStructure(column) ? temp_ : live_;
    return verify(column, store.searchContains(column, fragment), fragment, kVerifyContains);
}

// Keeps rows whose whole text equals the query apart from case. The live index is asked even while
// a rebuild runs. Typing errors are the matter of fuzzySearch.
RowList AsyncIndexManager::searchSimilar(uint64_t column, const std::string& text) {
    std::lock_guard lock(mutex_);
    RowList hits;
    if (const auto* blocks = live_.textBlocks(column)) {
        for (const MTreeIndex& block : *blocks) {
            const RowList part = block.search(text);
            hits.insert(hits.end(), part.begin(), part.end());
        }
    } else if (const ARTIndex* keys = live_.textKeyIndex(column)) {
        return verifyEquals(column, keys->searchText(text), text);
    }
    return verify(column, std::move(hits), text, kVerifyEquals);
}

// Holds when an index is recorded, is clean, has no build queued or running, and knows which rows
// it leaves out. Callers that must not miss a row depend on all four. Expects mutex_ held; a
// shared lock is enough.
bool AsyncIndexManager::currentIndex(uint64_t column) const {
    return live_.valueType(column) && !live_.isDirty(column) && !buildingTickets_.contains(column) &&
           live_.unindexedRows(column) != nullptr;
}

std::optional<RowList> AsyncIndexManager::textCandidates(uint64_t column, const std::string& query, bool prefix) {
    std::shared_lock lock(mutex_);
    // No value means that the index cannot answer and the caller has to look at the cells itself.
    // An empty list, by contrast, says that no row can match.
    if (query.empty() || !currentIndex(column) || live_.valueType(column) != 2) return std::nullopt;
    const ARTIndex* keys = live_.textKeyIndex(column);
    if (!keys) return std::nullopt;
    RowList rows = prefix ? live_.searchPrefix(column, query) : keys->searchText(query);
    const RowList* others = live_.unindexedRows(column);
    // Rows the index leaves out cannot be judged by a key, so they are added as candidates.
    rows.insert(rows.end(), others->begin(), others->end());
    std::sort(rows.begin(), rows.end());
    // A row can come from both lists, and unique needs them sorted: 7, 2 from the keys and 2, 5
    // from the others give 2, 5, 7.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

std::optional<RowList> AsyncIndexManager::otherKindRows(uint64_t column) {
    std::shared_lock lock(mutex_);
    const auto kind = live_.valueType(column);
    if (!kind || !(*kind == 3 || *kind == 5 || *kind == 6 || *kind == 7) || !currentIndex(column)) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released.
    return *live_.unindexedRows(column);
}

// ---- columns ----

void AsyncIndexManager::removeIndex(uint64_t column) {
    {
        std::lock_guard lock(mutex_);
        live_.removeIndexes(column);
        structuresChanged(column);
        temp_.removeIndexes(column);
        // A build still running then finds no ticket and does not bring the removed index back.
        forgetBuild(column);
        evictColumnData(column);
    }
    returnFreeMemory();
}

bool AsyncIndexManager::hasIndex(uint64_t column) {
    std::shared_lock lock(mutex_);
    return live_.valueType(column).has_value();
}

int32_t AsyncIndexManager::getIndexType(uint64_t column) {
    std::shared_lock lock(mutex_);
    // A column without an index answers 0; hasIndex asks the question directly.
    return live_.valueType(column).value_or(0);
}

void AsyncIndexManager::markDirty(uint64_t column) {
    std::lock_guard lock(mutex_);
    live_.markDirty(column);
    // The stamp tells a build or reading already under way that its values are old. It then
    // installs its result without marking the column clean.
    ++changeStamps_[column];
    evictColumnData(column);
}

// ---- indexes a step of the history leaves standing ----

void AsyncIndexManager::allStructuresChanged() {
    // Gives all columns a new generation without visiting them: those without an entry read the
    // floor, and the floor becomes a number not used before. With column 2 at 5, the floor at 1
    // and the next number 9, every column reads 9 afterwards, so what was noted with 5 or 1 no
    // longer matches.
    generations_.clear();
    generationFloor_ = nextGeneration_++;
}

uint64_t AsyncIndexManager::generationOf(uint64_t column) const {
    const auto found = generations_.find(column);
    return found != generations_.end() ? found->second : generationFloor_;
}

// Notes the columns that are clean and not being built, each with its generation. reinstate()
// compares these later to see whether the structures are still the same ones.
AsyncIndexManager::CurrentColumns AsyncIndexManager::currentColumns() {
    std::shared_lock lock(mutex_);
    CurrentColumns current;
    for (uint64_t column : live_.recordedColumns())
        if (!live_.isDirty(column) && !buildingTickets_.contains(column))
            current.columns.emplace_back(column, generationOf(column));
    return current;
}

// The number of steps kept is bounded by kKeptSteps. A step that was dropped is answered by
// takeKept with no value, as if nothing had been kept for it.
void AsyncIndexManager::keepForStep(uint64_t step, CurrentColumns current) {
    std::lock_guard lock(mutex_);
    keptForSteps_[step] = std::move(current);
    while (keptForSteps_.size() > kKeptSteps) keptForSteps_.erase(keptForSteps_.begin());
}

// Taking removes the entry, so a step's columns can be used once.
std::optional<AsyncIndexManager::CurrentColumns> AsyncIndexManager::takeKept(uint64_t step) {
    std::lock_guard lock(mutex_);
    const auto found = keptForSteps_.find(step);
    if (found == keptForSteps_.end()) return std::nullopt;
    CurrentColumns kept = std::move(found->second);
    keptForSteps_.erase(found);
    return kept;
}

// Marks columns clean again without touching their structures. This holds only if the cells are
// back to what they were when `kept` was noted, which the caller has to ensure. Columns not in the
// answer stay as they are.
std::vector<uint64_t> AsyncIndexManager::reinstate(const CurrentColumns& kept) {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> current;
    for (const auto& [column, generation] : kept.columns) {
        // Rebuilt, patched or moved since, or about to be replaced by a
        // queued build: what the structures hold is not what they held then.
        if (generationOf(column) != generation || buildingTickets_.contains(column) || !live_.valueType(column))
            continue;
        // A build that read the column before the step was taken back
        // still installs as out of date: the step's marks moved its stamp.
        live_.setDirty(column, false);
        current.push_back(column);
    }
    return current;
}

void AsyncIndexManager::keepChanges(uint64_t column, uint64_t generation, std::vector<CellChange> changes) {
    std::lock_guard lock(mutex_);
    // The older set goes first, even when the new one is then refused, so that it cannot be
    // applied in place of the newer changes.
    keptChanges_.erase(column);
    if (changes.empty() || changes.size() > kMostKeptChanges || !changesApply(column, generation)) return;
    // The stamp is noted as it is now. A later markDirty moves it, and applyKeptChanges then
    // refuses the set, which no longer leads to the column's present values.
    keptChanges_[column] = KeptChanges{generation, changeStamps_[column], std::move(changes), nullptr};
}

// Same rules as above, but kMostKeptChanges does not limit a set in this shared form.
void AsyncIndexManager::keepChanges(uint64_t column, uint64_t generation, std::shared_ptr<const ColumnChanges> changes) {
    std::lock_guard lock(mutex_);
    keptChanges_.erase(column);
    if (!changes || !changesApply(column, generation)) return;
    keptChanges_[column] = KeptChanges{generation, changeStamps_[column], {}, std::move(changes)};
}

// Changes can be applied when the structures are the ones they start from, no build is about to
// replace them, and the column has an index. Expects mutex_ held.
bool AsyncIndexManager::changesApply(uint64_t column, uint64_t generation) const {
    return generationOf(column) == generation && !buildingTickets_.contains(column) && live_.valueType(column);
}

// Brings an index up to date by patching it. False means that nothing was kept or that the patch
// was not possible, and the column then keeps whatever dirty mark it had.
bool AsyncIndexManager::applyKeptChanges(uint64_t column) {
    std::lock_guard lock(mutex_);
    const auto found = keptChanges_.find(column);
    if (found == keptChanges_.end()) return false;
    // Removed before the checks, so a kept set is tried once whether or not it succeeds.
    KeptChanges kept = std::move(found->second);
    keptChanges_.erase(found);
    // Changed, rebuilt or about to be since: the changes do not lead from
    // what the structures hold to what the column holds.
    if (changeStamps_[column] != kept.stamp || !changesApply(column, kept.generation) || recording_.load())
        return false;
    // A patch that fails may have changed part of the structures.
    structuresChanged(column);
    bool patched = kept.many ? live_.patchColumn(column, *kept.many) : live_.patchColumn(column, kept.changes);
    if (!patched && kept.many) {
        // Refused as a whole (a column of flags, or one whose counts of each
        // kind are not known): the changes one by one, when not too many.
        if (const std::optional<size_t> count = kept.many->count(); count && *count <= kMostKeptChanges) {
            std::vector<CellChange> changes;
            changes.reserve(*count);
            kept.many->forEachIn(0, UINT64_MAX, [&](uint64_t row, uint32_t, const CellValue& before,
                                                    const CellValue& after) {
                changes.push_back({row, before, after});
            });
            patched = live_.patchColumn(column, changes);
        }
    }
    if (!patched) return false;
    // The structures are now newer than the values of any reading begun earlier. Moving the stamp
    // makes such a reading install as out of date.
    ++changeStamps_[column];
    evictColumnData(column);
    live_.setDirty(column, false);
    return true;
}

void AsyncIndexManager::beginChangeRecording() {
    std::lock_guard lock(mutex_);
    // Recordings nest, and the outermost one counts: of begin, begin, end, end, the first call
    // starts recording and the last one applies the changes.
    if (recordingDepth_++ > 0) return;
    currentAtRecordingStart_.clear();
    recordedChanges_.clear();
    recordedCount_ = 0;
    for (uint64_t column : live_.recordedColumns()) {
        // Only a clean index can be patched, since a dirty one already lacks changes that were not
        // recorded.
        if (!live_.isDirty(column) && !buildingTickets_.contains(column)) currentAtRecordingStart_[column] = true;
    }
    recording_.store(true);
}

void AsyncIndexManager::recordCellChange(uint64_t column, uint64_t sheetRow, const CellValue& before,
                                         const CellValue& after) {
    // Tested without the lock first, so a cell written outside a recording costs one atomic read.
    // The test is repeated under the lock because the recording may have ended in between.
    if (!recording_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (!recording_.load()) return;
    // Past the limit the write is no small one: its columns go to a rebuild.
    if (++recordedCount_ > kRecordedChangeLimit) {
        recordedChanges_.clear();
        // Nothing more is kept until the recording ends: the cells written
        // after this one are not even looked at (a long write's each cell
        // would take the lock for nothing).
        recording_.store(false);
        return;
    }
    // The column was out of date or being built when the recording began, so its changes would not
    // make it current. The write still counts towards the limit.
    if (!currentAtRecordingStart_.contains(column)) return;
    recordedChanges_[column].push_back(SheetCellChange{sheetRow, before, after});
}

uint64_t AsyncIndexManager::recordedChangeCount() {
    std::lock_guard lock(mutex_);
    // Once the limit is passed recording is switched off, so the count stays just above the limit
    // until the recording ends.
    return recordedCount_;
}

// Patches the changes recorded so far and forgets them. Expects mutex_ held. Runs at the end of a
// recording and also in the middle of one, before rows move or are filled.
std::vector<uint64_t> AsyncIndexManager::applyRecordedChanges(uint64_t firstDataRow) {
    std::vector<uint64_t> patched;
    for (auto& [column, cells] : recordedChanges_) {
        std::vector<CellChange> changes;
        changes.reserve(cells.size());
        bool inRows = true;
        for (SheetCellChange& cell : cells) {
            if (cell.sheetRow < firstDataRow) inRows = false;
            // Sheet rows become data rows: with the first data row at 1, sheet row 5 is row 4 of
            // the index. For a cell above the first data row the unsigned difference wraps, but
            // inRows is false then and the column's changes are not used.
            changes.push_back(CellChange{cell.sheetRow - firstDataRow, std::move(cell.before), std::move(cell.after)});
        }
        // Built or rebuilt meanwhile, what the patch would start from is
        // gone; a column the changes cannot patch is left to a rebuild.
        if (buildingTickets_.contains(column) || !live_.valueType(column) || !inRows) {
            // Without its mark here the column is not declared clean when the recording ends.
            currentAtRecordingStart_.erase(column);
            continue;
        }
        // A patch that fails may have changed part of the structures.
        structuresChanged(column);
        if (!live_.patchColumn(column, changes)) {
            currentAtRecordingStart_.erase(column);
            continue;
        }
        ++changeStamps_[column];
        evictColumnData(column);
        patched.push_back(column);
    }
    // Cleared so that a second call within the same recording does not apply the changes twice.
    recordedChanges_.clear();
    return patched;
}

std::vector<uint64_t> AsyncIndexManager::endChangeRecording(bool apply, uint64_t firstDataRow) {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> patched;
    // An end without a begin, or an inner end, does nothing.
    if (recordingDepth_ == 0 || --recordingDepth_ > 0) return patched;
    recording_.store(false);
    // Without `apply`, or past the limit, no index is touched: columns marked dirty during the
    // write stay so and need a rebuild.
    if (apply && recordedCount_ <= kRecordedChangeLimit) {
        patched = applyRecordedChanges(firstDataRow);
        // Columns current at the start are current still, whatever notices
        // marked them: those the write touched took its changes above.
        for (const auto& [column, current] : currentAtRecordingStart_) {
            if (buildingTickets_.contains(column) || !live_.valueType(column)) continue;
            live_.setDirty(column, false);
        }
    }
    currentAtRecordingStart_.clear();
    recordedChanges_.clear();
    recordedCount_ = 0;
    return patched;
}

void AsyncIndexManager::beforeRowMove(uint64_t firstDataRow) {
    if (recording_.load()) {
        // Changes recorded so far name rows as they were before the move.
        if (recordedCount_ <= kRecordedChangeLimit) applyRecordedChanges(firstDataRow);
        // The move is one change of the sheet's data, as its version counts it.
        ++recordedCount_;
    }
    allStructuresChanged();
}

void AsyncIndexManager::afterRowMove(IndexManager::RowMove& move, const RowShift& shift) {
    // The rebuild's copies move with the structures.
    IndexManager::RowMove copies = temp_.beginShiftRows(shift, nullptr, {});
    // The moves of temp_ are added to those of live_, so one run() carries out both.
    for (auto& moveOf : copies.moves) move.moves.push_back(std::move(moveOf));
    // A build from values read before the move installs as out of date.
    for (uint64_t column : live_.recordedColumns()) ++changeStamps_[column];
    // A column being built may have no index recorded yet, so it is stamped here as well. Columns
    // in both loops are stamped twice, which does no harm: stamps are compared for equality.
    for (const auto& [column, tickets] : buildingTickets_) ++changeStamps_[column];
    clearColumnData();
}

void AsyncIndexManager::runRowMove(std::unique_lock<std::shared_mutex>& lock, const std::function<void()>& work) {
    // The work touches the indexes alone, which the lock keeps from any
    // other user meanwhile: the table's readers may go on while it is done
    // (utils::WriterAside), readers of the indexes waiting for the lock.
    // The lock goes before the table is taken back, which waits for every
    // reader, some of whom may be waiting for it.
    utils::WriterAside::run([&] {
        // The destructor releases the lock when `work` throws too, so the lock is gone in every
        // case before the table is taken back.
        struct Release {
            std::unique_lock<std::shared_mutex>& lock;
            ~Release() {
                if (lock.owns_lock()) lock.unlock();
            }
        } release{lock};
        work();
    });
}

void AsyncIndexManager::shiftRows(const RowShift& shift, const RemovedColumnValues* removed,
                                  const ColumnValueReader& readValue, uint64_t firstDataRow, TakenIndexRows* taken) {
    if (shift.empty()) return;
    std::unique_lock lock(mutex_);
    runRowMove(lock, [&] {
        beforeRowMove(firstDataRow);
        const std::vector<uint64_t> before = live_.recordedColumns();
        IndexManager::RowMove move = live_.beginShiftRows(shift, removed, readValue, taken);
        const std::vector<uint64_t>& moved = move.columns;
        // A column that could not follow is dirty now, and stays so.
        for (uint64_t column : before) {
            // The binary search needs move.columns in ascending order. Without its mark a column
            // is not declared clean at the end of a recording.
            if (!std::binary_search(moved.begin(), moved.end(), column) || live_.isDirty(column))
                currentAtRecordingStart_.erase(column);
        }
        // A column being built takes the build's structures, not these: its
        // record goes once the moves, which fill it, are made.
        std::vector<uint64_t> building;
        if (taken)
            for (const auto& [column, tickets] : buildingTickets_) building.push_back(column);
        // Called before run(), because it adds the moves of the copies to the list that run()
        // works through.
        afterRowMove(move, shift);
        move.run();
        for (uint64_t column : building) taken->columns.erase(column);
    });
}

RemovedColumnValues AsyncIndexManager::countDeletedEntries(const RowShift& deletion, ColumnRowRuns& unentered) {
    std::shared_lock lock(mutex_);
    return live_.countDeletedEntries(deletion, unentered);
}

void AsyncIndexManager::putBackRows(TakenIndexRows&& taken, const ColumnValueReader& readValue, uint64_t firstDataRow) {
    std::unique_lock lock(mutex_);
    runRowMove(lock, [&] {
        // The reverse of the deletion is worked out before `taken` is moved away below.
        const RowShift reopening = taken.deletion.reopening();
        if (reopening.empty()) return;
        beforeRowMove(firstDataRow);
        // A column under build gets its structures from that build, so the rows taken from its old
        // ones are dropped.
        for (const auto& [column, tickets] : buildingTickets_) taken.columns.erase(column);
        IndexManager::RowMove move = live_.beginPutBackRows(std::move(taken), readValue);
        for (uint64_t column : move.columns) currentAtRecordingStart_.erase(column);
        afterRowMove(move, reopening);
        move.run();
    });
}

// Enters values in cells that were empty: each change is patched with an empty value before it, so
// the rows must not have held one.
void AsyncIndexManager::fillRows(const FilledColumnValues& filled, uint64_t firstDataRow) {
    std::lock_guard lock(mutex_);
    if (recording_.load()) {
        // Changes recorded earlier go in first, so the patches follow the order in which the cells
        // were written.
        if (recordedCount_ <= kRecordedChangeLimit) applyRecordedChanges(firstDataRow);
        ++recordedCount_;
    }
    for (const auto& [column, cells] : filled) {
        if (!live_.valueType(column)) continue;
        bool patched = false;
        if (!live_.isDirty(column) && !buildingTickets_.contains(column)) {
            std::vector<CellChange> changes;
            changes.reserve(cells.size());
            bool inRows = true;
            for (const auto& [row, value] : cells) {
                // A cell above the first data row belongs to no index row. The column is then not
                // patched but marked dirty.
                if (row < firstDataRow) inRows = false;
                changes.push_back(CellChange{row - firstDataRow, CellValue(), value});
            }
            if (inRows) {
                structuresChanged(column);
                patched = live_.patchColumn(column, changes);
            }
        }
        if (!patched) {
            live_.markDirty(column);
            currentAtRecordingStart_.erase(column);
        }
        // Moved whether or not the patch worked: in both cases a build from earlier values lacks
        // the filled cells.
        ++changeStamps_[column];
        evictColumnData(column);
    }
}

bool AsyncIndexManager::isDirty(uint64_t column) {
    std::shared_lock lock(mutex_);
    return live_.isDirty(column);
}

void AsyncIndexManager::clearAll() {
    {
        std::lock_guard lock(mutex_);
        live_.clear();
        allStructuresChanged();
        temp_.clear();
        // Builds still running lose their tickets and install nothing into the emptied store.
        buildingTickets_.clear();
        buildProgress_.clear();
        waitingBuilds_.clear();
        clearColumnData();
    }
    returnFreeMemory();
}

std::unique_ptr<IColumnIndex> AsyncIndexManager::getColumnIndex(uint64_t column) {
    std::lock_guard lock(mutex_);
    const IndexManager* store = &live_;
    if (buildingTickets_.contains(column) && temp_.hasStructure(column)) store = &temp_;
    const auto kind = store->valueType(column);
    std::unique_ptr<IColumnIndex> result;
    // Kinds 2 and 3 get an object when their structure is there; for the others the answer is
    // null.
    if (kind == 2 && store->textKeyIndex(column)) {
        auto index = std::make_unique<CompactTextIndex>();
        index->setFromStruct(*store->textKeyIndex(column));
        // The object verifies with the column's texts; without them it asks for a rebuild.
        const auto values = dataProvider_ ? columnData(column) : nullptr;
        if (values && !values->empty()) {
            index->setTexts(*values);
        } else {
            index->markDirty();
        }
        result = std::move(index);
    } else if (kind == 3 && store->rangeIndex(column)) {
        auto index = std::make_unique<CompactRangeIndex>(3);
        index->setFromStruct(*store->rangeIndex(column));
        result = std::move(index);
    }
    // A column whose index lags behind edits hands out a dirty object.
    if (result && live_.isDirty(column)) result->markDirty();
    return result;
}

uint64_t AsyncIndexManager::estimateIndexMemory(uint64_t column) {
    std::lock_guard lock(mutex_);
    // A rough figure: 100 for a range index whatever its length, else 64 for each text block, so 3
    // blocks give 192. A column with neither gives 0.
    if (live_.rangeIndex(column)) return 100;
    return 64 * live_.textBlockCount(column);
}

std::vector<uint8_t> AsyncIndexManager::serialize() {
    std::lock_guard lock(mutex_);
    return live_.serialize();
}

void AsyncIndexManager::deserialize(const std::vector<uint8_t>& bytes, uint64_t tableRows) {
    std::lock_guard lock(mutex_);
    clearColumnData();
    live_.deserialize(bytes, tableRows);
    allStructuresChanged();
}

std::vector<uint64_t> AsyncIndexManager::refuseRowsPast(uint64_t tableRows) {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> refused = live_.refuseRowsPast(tableRows);
    for (uint64_t column : refused) {
        structuresChanged(column);
        evictColumnData(column);
    }
    return refused;
}

// Applies one rearrangement to the tables keyed by column; the caller moves live_ and temp_ itself
// under the same lock. A new table keyed by column has to be added here, or its entries would stay
// at the old positions. keptChanges_ is left out because the new generation below makes its
// entries inapplicable.
template <typename Rearrange>
void AsyncIndexManager::rearrangeColumns(Rearrange&& rearrange) {
    rearrange(buildingTickets_);
    rearrange(waitingBuilds_);
    rearrange(buildProgress_);
    rearrange(changeStamps_);
    rearrange(readingTickets_);
    rearrange(currentAtRecordingStart_);
    rearrange(recordedChanges_);
    clearColumnData();
    // What was current before a step names columns where they were then.
    allStructuresChanged();
    // Readings begun before this end as moved, and their columns are installed as out of date.
    ++columnLayout_;
}

void AsyncIndexManager::moveColumn(uint64_t from, uint64_t to) {
    std::lock_guard lock(mutex_);
    live_.moveColumn(from, to);
    temp_.moveColumn(from, to);
    rearrangeColumns([&](auto& table) { moveColumnEntry(table, from, to); });
}

void AsyncIndexManager::swapColumns(uint64_t a, uint64_t b) {
    std::lock_guard lock(mutex_);
    live_.swapColumns(a, b);
    temp_.swapColumns(a, b);
    rearrangeColumns([&](auto& table) { swapColumnEntries(table, a, b); });
}

void AsyncIndexManager::insertColumns(uint64_t at, uint64_t count, TakenColumns* restored) {
    std::lock_guard lock(mutex_);
    live_.insertColumns(at, count);
    temp_.insertColumns(at, count);
    rearrangeColumns([&](auto& table) { insertColumnEntries(table, at, count); });
    // Placed last, after the insertion has opened the columns at `at` that the restored indexes go
    // into.
    if (restored) live_.placeColumns(at, std::move(restored->live));
}

AsyncIndexManager::TakenColumns AsyncIndexManager::deleteColumns(uint64_t at, uint64_t count) {
    TakenColumns taken;
    {
        std::lock_guard lock(mutex_);
        // A column whose build is under way comes back without it: out of date.
        for (uint64_t column = at; column < at + count; ++column) {
            // Both kinds of ticket count: queued builds, and readings for span or fuzzy builds.
            const bool building = buildingTickets_.contains(column) || readingTickets_.contains(column);
            if (building && live_.valueType(column)) live_.markDirty(column);
        }
        live_.deleteColumns(at, count, &taken.live);
        temp_.deleteColumns(at, count, nullptr);
        // The entries of the deleted columns are dropped, tickets included, so builds of these
        // columns find no place to install.
        rearrangeColumns([&](auto& table) { deleteColumnEntries(table, at, count, nullptr); });
    }
    return taken;
}

AsyncIndexManager::ColumnReading AsyncIndexManager::startReading(uint64_t column) {
    // Takes a ticket, the change stamp and the column layout at one moment. Expects mutex_ held,
    // and each reading must be ended with endReading on every path.
    ColumnReading reading{nextTicket_++, changeStamps_[column], columnLayout_};
    readingTickets_[column].push_back(reading.ticket);
    return reading;
}

std::optional<uint64_t> AsyncIndexManager::endReading(const ColumnReading& reading, bool& moved) {
    // Any rearrangement since the start counts as a move, even when this column kept its place.
    moved = columnLayout_ != reading.layout;
    for (auto it = readingTickets_.begin(); it != readingTickets_.end(); ++it) {
        auto& tickets = it->second;
        const auto held = std::find(tickets.begin(), tickets.end(), reading.ticket);
        if (held == tickets.end()) continue;
        // Read before the erase below, which makes the iterator invalid.
        const uint64_t column = it->first;
        tickets.erase(held);
        if (tickets.empty()) readingTickets_.erase(it);
        return column;
    }
    return std::nullopt;
}

// ---- fuzzy indexes ----

AsyncIndexManager::ColumnSpanSource AsyncIndexManager::valuesSource(const ColumnValues& values) {
    // Holds the values by reference: they must outlive the source.
    return [&values](uint64_t firstRow, uint64_t count, const RowVisitor& visit) {
        // A span reaching past the last value is cut there, and one that starts past it visits
        // nothing.
        const uint64_t end = std::min<uint64_t>(values.size(), firstRow + count);
        for (uint64_t row = firstRow; row < end; ++row) visit(row, values[row]);
    };
}

bool AsyncIndexManager::buildFuzzy(const char* tag, uint64_t column, const ColumnValues& values, CancelFlag cancel,
                                   const FuzzyProgress& progress, uint64_t) {
    return buildFuzzyFromSpans(tag, column, values.size(), valuesSource(values), cancel, progress);
}

bool AsyncIndexManager::buildHMTIndexFromSpans(uint64_t column, uint64_t rows, const ColumnSpanSource& source,
                                               CancelFlag cancel, const FuzzyProgress& progress) {
    return buildFuzzyFromSpans("buildHMTIndexFromSpans", column, rows, source, cancel, progress);
}

// Rebuilds a fuzzy index the column already has, whatever kind the column is now; without one it
// does nothing and gives false.
bool AsyncIndexManager::refreshHMTIndexFromSpans(uint64_t column, uint64_t rows, const ColumnSpanSource& source,
                                                 CancelFlag cancel, const FuzzyProgress& progress) {
    return buildFuzzyFromSpans("refreshHMTIndexFromSpans", column, rows, source, cancel, progress,
                               FuzzyBuild::Refresh);
}

bool AsyncIndexManager::buildFuzzyFromSpans(const char* tag, uint64_t column, uint64_t rows,
                                            const ColumnSpanSource& source, CancelFlag cancel,
                                            const FuzzyProgress& progress, FuzzyBuild build) {
    if (cancel != nullptr && cancel->load()) {
        std::printf("[AsyncIndexManager.%s] Cancelled before start\n", tag);
        return false;
    }
    ColumnReading reading;
    {
        std::lock_guard lock(mutex_);
        if (build == FuzzyBuild::Refresh && !live_.fuzzyIndex(column)) {
            std::printf("[AsyncIndexManager.%s] Column %d has no HMT index to rebuild, skipping\n", tag,
                        static_cast<int>(column));
            return false;
        }
        if (build == FuzzyBuild::OfTextColumn && live_.valueType(column) != 2) {
            std::printf("[AsyncIndexManager.%s] Column %d is not text type, skipping\n", tag, static_cast<int>(column));
            return false;
        }
        // Started under the same lock as the checks above, so no change can slip in between them
        // and the stamp.
        reading = startReading(column);
    }
    return buildFuzzyOfReading(tag, column, reading, rows, source, cancel, progress, build);
}

// Gathers without the lock, then finds the column again by its ticket and installs. The reading is
// ended on each way out, including an exception.
bool AsyncIndexManager::buildFuzzyOfReading(const char* tag, uint64_t column, const ColumnReading& reading,
                                            uint64_t rows, const ColumnSpanSource& source, CancelFlag cancel,
                                            const FuzzyProgress& progress, FuzzyBuild build) {
    std::shared_ptr<FuzzyColumnIndex> index;
    try {
        index = gatherFuzzy(tag, column, rows, source, cancel, progress);
    } catch (...) {
        // Ended before the exception goes on; otherwise the column would count as being read from
        // then on.
        std::lock_guard lock(mutex_);
        bool moved = false;
        endReading(reading, moved);
        throw;
    }
    uint64_t installedAt = column;
    {
        std::lock_guard lock(mutex_);
        bool moved = false;
        const std::optional<uint64_t> now = endReading(reading, moved);
        // A refresh stands for a fuzzy index the column has: one removed
        // meanwhile is not brought back.
        const bool refreshed = build == FuzzyBuild::Refresh && now && live_.fuzzyIndex(*now);
        if (!index) {
            // A missing index means cancelled or no text in the column. Only the second may remove
            // the old index, so the flag is asked again.
            const bool cancelled = cancel != nullptr && cancel->load();
            if (refreshed && !cancelled) {
                // The column holds no text any more: its typo searches find nothing.
                live_.removeFuzzyIndex(*now);
                structuresChanged(*now);
                std::printf("[AsyncIndexManager.%s] Column %d has no text entries, removed HMT\n", tag,
                            static_cast<int>(*now));
            }
            return false;
        }
        // The column may have been deleted or retyped while the index was
        // built; one inserted or deleted before it moved it along. A refresh
        // keeps the texts of a column whatever its kind became.
        if (!now || (build == FuzzyBuild::OfTextColumn && live_.valueType(*now) != 2)) return false;
        if (build == FuzzyBuild::Refresh && !refreshed) return false;
        installedAt = *now;
        live_.setFuzzyIndex(installedAt, index);
        structuresChanged(installedAt);
        // Values changed while they were read: the index is installed, and the
        // column is left dirty for the next rebuild to bring both up to date.
        if (moved || changeStamps_[installedAt] != reading.stamp) live_.markDirty(installedAt);
    }
    // The lock is released by now; the shared pointer keeps the index alive even if the column has
    // lost it.
    const uint64_t entries = index->entryCount();
    if (progress) progress(entries, entries, 2);
    std::printf("[AsyncIndexManager.%s] \xE2\x9C\x85 HMTIndex built for column %d: %d entries (%d distinct)\n", tag,
                static_cast<int>(installedAt), static_cast<int>(entries), static_cast<int>(index->distinctCount()));
    return true;
}

// Answers null when cancelled or when the column has no text. Progress comes in phases: 0 counts
// rows while they are gathered, 1 counts them while the tree is built.
std::shared_ptr<FuzzyColumnIndex> AsyncIndexManager::gatherFuzzy(const char* tag, uint64_t column, uint64_t rows,
                                                                 const ColumnSpanSource& source, CancelFlag cancel,
                                                                 const FuzzyProgress& progress) {
    auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
    auto report = [&](uint64_t done, uint64_t total, int32_t phase) {
        if (progress) progress(done, total, phase);
    };
    std::printf("[AsyncIndexManager.%s] Building HMTIndex for column %d with %d values\n", tag,
                static_cast<int>(column), static_cast<int>(rows));
    report(0, rows, 0);
    // Gathered and built without the manager's lock: searches of the sheet go
    // on meanwhile. The tree holds each distinct text once.
    FuzzyColumnIndex::Builder builder;
    builder.reserve(rows);
    const RowVisitor add = [&builder](uint64_t row, const CellValue& value) { builder.add(row, value); };
    for (uint64_t first = 0; first < rows; first += kFuzzySpanRows) {
        // A cancel is noticed between spans of kFuzzySpanRows rows, so at most one more span is
        // read after it.
        if (cancelled()) {
            std::printf("[AsyncIndexManager.%s] Cancelled during entry processing at %d/%d\n", tag,
                        static_cast<int>(first), static_cast<int>(rows));
            return nullptr;
        }
        report(first, rows, 0);
        source(first, std::min<uint64_t>(kFuzzySpanRows, rows - first), add);
    }
    const uint64_t entries = builder.rowCount();
    if (entries == 0) {
        std::printf("[AsyncIndexManager.%s] No text entries found in column %d\n", tag, static_cast<int>(column));
        return nullptr;
    }
    if (cancelled()) {
        std::printf("[AsyncIndexManager.%s] Cancelled before index.build()\n", tag);
        return nullptr;
    }
    report(0, entries, 1);
    std::printf("[AsyncIndexManager.%s] Building HMTIndex with %d entries...\n", tag, static_cast<int>(entries));
    std::shared_ptr<FuzzyColumnIndex> index;
    try {
        FuzzyColumnIndex& building = builder.index();
        index = builder.finish([&](const HMTBuildProgress& step) {
            // The build runs inside finish(), so its progress callback is the place to pass a
            // cancel on. finish() then ends with the exception caught below.
            if (cancelled()) building.buildControl().cancel();
            // The tree counts distinct texts; the bar counts rows.
            if (step.phase <= 1 && step.total != 0) report(step.done * entries / step.total, entries, 1);
        });
    } catch (const OperationCancelledException&) {
        index = nullptr;
    }
    // A cancel that came too late to interrupt the build still keeps its result from being
    // installed.
    if (cancelled() || !index) {
        std::printf("[AsyncIndexManager.%s] Cancelled after build, not storing\n", tag);
        return nullptr;
    }
    return index;
}

bool AsyncIndexManager::buildHMTIndex(uint64_t column, const ColumnValues& values) {
    return buildFuzzy("buildHMTIndex", column, values, nullptr, {}, 0);
}

bool AsyncIndexManager::buildHMTIndexWithProgress(uint64_t column, const ColumnValues& values, CancelFlag cancel,
                                                  const FuzzyProgress& progress) {
    return buildFuzzy("buildHMTIndexWithProgress", column, values, cancel, progress, 1000);
}

bool AsyncIndexManager::buildHMTIndexWithCancellation(uint64_t column, const ColumnValues& values,
                                                      CancelFlag cancel) {
    return buildFuzzy("buildHMTIndexWithCancellation", column, values, cancel, {}, 10000);
}

bool AsyncIndexManager::hasHMTIndex(uint64_t column) {
    std::lock_guard lock(mutex_);
    return live_.fuzzyIndex(column) != nullptr;
}

void AsyncIndexManager::removeHMTIndex(uint64_t column) {
    std::lock_guard lock(mutex_);
    live_.removeFuzzyIndex(column);
    // A new generation, so that the column is not reinstated as if its structures were still the
    // same.
    structuresChanged(column);
}

uint64_t AsyncIndexManager::hmtIndexCount() {
    std::lock_guard lock(mutex_);
    return live_.fuzzyIndexCount();
}

void AsyncIndexManager::clearHMTIndexes() {
    std::lock_guard lock(mutex_);
    live_.clearFuzzyIndexes();
    allStructuresChanged();
}

void AsyncIndexManager::submitAsyncHMTBuild(uint64_t column, const ColumnValues& values) {
    std::printf("[AsyncIndexManager] Submitting async HMT build for column %d\n", static_cast<int>(column));
    // Copied because the build outlives this call. The task holds the shared pointer, which
    // valuesSource needs, as it refers to the values without owning them.
    auto shared = std::make_shared<const ColumnValues>(values);
    // The values are the column's now: a change before the task reads them
    // leaves the index it installs out of date.
    ColumnReading reading;
    {
        std::lock_guard lock(mutex_);
        reading = startReading(column);
    }
    try {
        pool_.submit([this, column, shared, reading] {
            buildFuzzyOfReading("submitAsyncHMTBuild", column, reading, shared->size(), valuesSource(*shared),
                                nullptr, {});
        });
    } catch (const EngineException& e) {
        std::printf("[AsyncIndexManager] HMT build of column %d not started: %s\n", static_cast<int>(column), e.what());
        std::lock_guard lock(mutex_);
        bool moved = false;
        // The task will not run, so the reading is ended here in its place.
        endReading(reading, moved);
    }
}

// Works in three steps: it brings a stale index up to date, asks it for texts within the edit
// distance, and drops hits too far from the query for its length. The search itself runs without
// the lock, on a shared pointer to the index.
std::vector<FuzzySearchResult> AsyncIndexManager::fuzzySearch(uint64_t column, const std::string& query, double,
                                                              int32_t, int32_t maxDistance, uint64_t) {
    const char* tag = "[AsyncIndexManager.fuzzySearch]";
    // Repair a stale index first: the compact index of a dirty column at
    // once, the fuzzy one (of a dirty column, or one left behind its cells by
    // a build of the compact index) outside the lock.
    std::shared_ptr<const ColumnValues> repairValues;
    {
        std::lock_guard lock(mutex_);
        const bool dirty = live_.isDirty(column);
        if (live_.fuzzyIndex(column) && (dirty || live_.fuzzyIndexBehind(column))) {
            if (dirty) {
                std::printf("%s ⚠️  Column %d is DIRTY — rebuilding HMT before search\n", tag, static_cast<int>(column));
            } else {
                std::printf("%s Column %d: HMT is behind the cells — rebuilding it before search\n", tag,
                            static_cast<int>(column));
            }
            if (!dataProvider_) {
                std::printf("%s ⚠️  No dataProvider — cannot rebuild dirty HMT for column %d, results may be stale!\n",
                            tag, static_cast<int>(column));
            } else {
                // The provider is called with mutex_ held, so it must not call back into this
                // manager.
                auto values = std::make_shared<const ColumnValues>(dataProvider_(column));
                if (dirty && !values->empty()) {
                    // A column with a fuzzy index but no recorded kind is built as kind 2, text.
                    live_.buildColumnIndex(column, *values, live_.valueType(column).value_or(2), false);
                    structuresChanged(column);
                    evictColumnData(column);
                }
                std::printf("%s Rebuilding HMT index for column %d with %d values\n", tag, static_cast<int>(column),
                            static_cast<int>(values->size()));
                // A column with no values left has no texts: its index goes.
                repairValues = std::move(values);
            }
        }
    }
    if (repairValues) {
        // Rebuilt from the column's texts whatever kind its structures now
        // have; a column with no text left loses the index.
        buildFuzzyFromSpans("rebuildHMTIndexInPlace", column, repairValues->size(), valuesSource(*repairValues),
                            nullptr, {}, FuzzyBuild::Refresh);
        std::printf("%s ✅ HMT rebuilt for column %d, dirty cleared\n", tag, static_cast<int>(column));
    }

    std::shared_ptr<FuzzyColumnIndex> index;
    {
        std::lock_guard lock(mutex_);
        // Looked up again, because the repair may have replaced the index or removed it.
        index = live_.fuzzyIndex(column);
    }
    if (!index) {
        std::printf("%s ❌ ERROR: Column %d has no HMTIndex! Fuzzy search requires HMTIndex.\n", tag,
                    static_cast<int>(column));
        std::printf("%s Please build HMTIndex first using buildHMTIndex()\n", tag);
        return {};
    }
    std::printf("%s Using HMTIndex for column %d (query='%s', maxDistance=%d)\n", tag, static_cast<int>(column),
                query.c_str(), maxDistance);
    if (index->entryCount() == 0) {
        std::printf("%s ⚠️  WARNING: HMTIndex is EMPTY! This should not happen.\n", tag);
        return {};
    }
    const std::string q = normalizeIndexText(query);
    std::printf("%s   Original query: '%s', lowercase: '%s'\n", tag, query.c_str(), q.c_str());
    // A distance of -1 becomes 0 and one of 7 becomes 3.
    const int32_t distance = std::clamp(maxDistance, 0, kMaxFuzzyDistance);

    std::vector<FuzzySearchResult> results;
    if (distance == 0) {
        std::printf("%s   maxDistance=0, using EXACT match only\n", tag);
        for (const HMTSearchResult& hit : index->search(q)) results.push_back({hit.row, 0});
        std::printf("%s Exact match returned %d results\n", tag, static_cast<int>(results.size()));
        return results;
    }
    const std::vector<HMTSearchResult> raw = index->searchFuzzy(q, static_cast<uint32_t>(distance));
    std::printf("%s   HMTIndex returned %d raw results:\n", tag, static_cast<int>(raw.size()));

    const size_t length = q.size();
    // Short queries allow fewer errors: length 5 allows 1, length 7 allows 2 and length 8 allows
    // 3, as 2.4 is rounded up. Longer ones allow more here, but the clamp above holds the
    // effective distance at 3.
    const int32_t limit = length < 6   ? 1
                          : length < 8 ? 2
                                       : std::max(1, static_cast<int32_t>(std::ceil(0.3 * static_cast<double>(length))));
    const int32_t effective = std::min(distance, limit);
    // Half the query's length, rounded up. For "hello" this is 3, so "hallo" stays through "llo",
    // while "hexlo" is dropped although it is one edit away: its longest shared runs, "he" and
    // "lo", have 2.
    const size_t minimumRun = std::max<size_t>(1, (length + 1) / 2);
    std::printf("%s   Effective maxDistance: %d (query length=%d)\n", tag, effective, static_cast<int>(length));
    std::printf("%s   Minimum LCS required: %d (50%% of query)\n", tag, static_cast<int>(minimumRun));
    for (const HMTSearchResult& hit : raw) {
        if (hit.distance > effective) continue;
        // Compared with the text the index stores for the hit, so the column's values are not read
        // again.
        if (longestCommonRun(index->textOf(hit.stringId), q) < minimumRun) continue;
        results.push_back({hit.row, hit.distance});
    }
    if (results.size() < raw.size()) {
        std::printf("%s   Filtered out %d results (30%%/50%% rules)\n", tag, static_cast<int>(raw.size() - results.size()));
    }
    std::printf("%s Returning %d results (after filtering)\n", tag, static_cast<int>(results.size()));
    return results;
}

RowList AsyncIndexManager::searchHMT(uint64_t column, const std::string& query, int32_t maxDistance) {
    std::printf("[AsyncIndexManager.searchHMT] Delegating to fuzzySearch() which uses HMTIndex\n");
    RowList rows;
    for (const FuzzySearchResult& hit : fuzzySearch(column, query, 0.0, 1, maxDistance, 0)) rows.push_back(hit.row);
    return rows;
}

}  // namespace spreadsheet::services::indexing
