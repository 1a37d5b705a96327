#pragma once
// The engine side of the C interface: the record behind each handle, the
// record of each async operation, the handle's data lock and the helpers that
// every export shares (errors, text out, logging, operation registry).

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "c_api/spreadsheet_c_full/export_edits.h"
#include "c_api/spreadsheet_c_full/lock_steps.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/utils/foreground_pool.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet {
namespace api::services {
class DataService;
class HistoryService;
class FilterService;
class SelectionService;
class NamedRangesService;
}  // namespace api::services
namespace services::cache {
class IndexCacheManager;
}
namespace services::formula {
class FormulaHistoryManager;
}
namespace services::navigation {
class NavigationEngine;
}
namespace services::performance {
class CacheEngine;
}
namespace services::persistence {
class PersistenceService;
}
namespace services::search {
class SearchEngine;
}
namespace services::indexing {
class AsyncIndexManagerAdapter;
}
namespace storage {
class Sheet;
}
namespace history {
class BatchCommand;
}
namespace ui {
class UIStateService;
}
namespace core::interfaces {
class ICellStorage;
class ICommand;
}
}  // namespace spreadsheet

namespace spreadsheet::c_api {

// Reader-writer lock that lets a waiting writer go before new readers and is
// not re-entrant; usable with std::unique_lock and std::shared_lock.
// Writers take turns: a writer holds its turn from lock() to unlock(), so a
// long write may let readers in midway (yieldToReaders) while every other
// writer keeps waiting. The turn is taken before the writer side, and the
// reader side between two turns (lockSharedBetweenWrites) is taken holding
// the turn for a moment: see SpreadsheetWrapper::dataLock for the order of
// the handle's locks.
// The window's thread (see markWindowThread) is the one reader that does not
// queue behind a waiting writer: while a background reader reads a long span
// and a writer waits for it to end, the window still reads (and paints)
// beside that reader; it waits only while a writer holds the lock.
class HandleLock {
public:
    // `awaited`: the window waits for what a writer does with this lock, so
    // a writer's parallel loops run at its own priority while it holds the
    // writer side (utils::ForegroundWork).
    explicit HandleLock(bool awaited = true);
    ~HandleLock();
    HandleLock(const HandleLock&) = delete;
    HandleLock& operator=(const HandleLock&) = delete;

    // The calling thread reads ahead of waiting writers from now on.
    static void markWindowThread() { windowThread_ = true; }
    static bool onWindowThread() { return windowThread_; }

    void lock() { lockIf([] { return true; }); }
    // The writers' turn, then the writer side when `ready()`, called holding
    // the turn, answers true; else the turn is given back and false returned.
    // No reader side between writes is taken while a writer holds its turn,
    // so what ready() finds of those readers (the saves) stays true until the
    // writer side is held. ready() must not wait for this lock.
    template <typename Ready>
    bool lockIf(Ready&& ready) {
        writersWaiting_.fetch_add(1, std::memory_order_relaxed);
        struct Counted {
            std::atomic<int>& count;
            ~Counted() { count.fetch_sub(1, std::memory_order_relaxed); }
        } counted{writersWaiting_};
        std::unique_lock<std::mutex> turn(turn_);
        if (!ready()) return false;
        takeWriterSide();
        turn.release();
        enterWriter();
        return true;
    }
    void unlock() {
        if (awaited_) utils::ForegroundWork::leave();
        pthread_rwlock_unlock(&lock_);
        turn_.unlock();
    }
    bool try_lock() {
        if (!turn_.try_lock()) return false;
        if (pthread_rwlock_trywrlock(&lock_) == 0) {
            writerSince_ = steadyNanoseconds();
            if (awaited_) utils::ForegroundWork::enter();
            enterWriter();
            return true;
        }
        turn_.unlock();
        return false;
    }
    void lock_shared() {
        if (!windowThread_) waitForQueuedWriter();
        readers_.fetch_add(1, std::memory_order_relaxed);
        pthread_rwlock_rdlock(&lock_);
    }
    bool try_lock_shared() {
        if (!windowThread_ && queued_.load(std::memory_order_acquire)) return false;
        if (pthread_rwlock_tryrdlock(&lock_) != 0) return false;
        readers_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void unlock_shared() {
        lastReadEnd_.store(steadyNanoseconds(), std::memory_order_relaxed);
        readers_.fetch_sub(1, std::memory_order_release);
        pthread_rwlock_unlock(&lock_);
    }
    // For the writer holding the lock, between two steps that each leave the
    // data whole: the readers read until none has read for a moment (a
    // bounded one), then the writer has the lock again. No other writer gets
    // in between. `meanwhile` (when given) is called first, with the writer
    // side let go: work that prepares the next step without the lock (it
    // must not take this lock, and should not throw: an exception is dropped).
    void yieldToReaders(const std::function<void()>& meanwhile = {});
    // For the writer holding the lock, at a point where the data is whole:
    // runs `work` with the writer side let go, readers reading meanwhile,
    // then takes the writer side back (also when `work` raises, which is
    // raised again). No other writer gets in. The work runs as the
    // writer's (utils::ForegroundWork) and must not take this lock.
    void letReadersInDuring(const std::function<void()>& work);
    // Whether a reader holds or waits for the lock (a moment's view).
    bool readersActive() const { return readers_.load(std::memory_order_relaxed) > 0; }
    // True while a writer waits for the lock: a long read that can start
    // again (a filter's judging) steps aside for it.
    bool writerWaiting() const { return writersWaiting_.load(std::memory_order_relaxed) > 0; }
    // The reader side, taken only between two writers' turns, never while a
    // writer lets readers in midway: what is read under it is a state the
    // data had. Released with unlock_shared.
    void lockSharedBetweenWrites() { lockSharedBetweenWritesIf([] { return true; }); }
    // The same, kept only when `ready()`, called holding the turn and the
    // reader side, answers true; else both are given back and false returned.
    template <typename Ready>
    bool lockSharedBetweenWritesIf(Ready&& ready) {
        std::lock_guard<std::mutex> turn(turn_);
        lock_shared();
        bool kept = false;
        try {
            kept = ready();
        } catch (...) {
            unlock_shared();
            throw;
        }
        if (!kept) unlock_shared();
        return kept;
    }
    // Asks that `call(context)` be made once by the next writer as it takes
    // the lock, before it changes anything: for changes that came while
    // readers held the lock, made by whoever writes next. `call` must not
    // throw; a later request names the same call.
    void callOnNextWriter(void (*call)(void*), void* context) {
        entryCall_.store(call, std::memory_order_relaxed);
        entryContext_.store(context, std::memory_order_relaxed);
        entryWanted_.store(true, std::memory_order_release);
    }

private:
    static int64_t steadyNanoseconds();
    // The writer side for the holder of the turn. While it waits for the
    // readers to end, readers other than the window's wait before the lock.
    void takeWriterSide() {
        queued_.store(true, std::memory_order_release);
        atLockStep(LockStep::WriterWaiting);
        pthread_rwlock_wrlock(&lock_);
        // Sequentially consistent with the waiting reader's count and look
        // (a store, then a load of another atomic, on each side): with
        // weaker orders each may miss the other's and the reader sleep on.
        queued_.store(false, std::memory_order_seq_cst);
        if (gateWaiters_.load(std::memory_order_seq_cst) > 0) {
            { std::lock_guard<std::mutex> gate(gateMutex_); }
            gate_.notify_all();
        }
        writerSince_ = steadyNanoseconds();
        if (awaited_) utils::ForegroundWork::enter();
    }
    void waitForQueuedWriter() {
        if (!queued_.load(std::memory_order_acquire)) return;
        atLockStep(LockStep::ReaderWaiting);
        std::unique_lock<std::mutex> gate(gateMutex_);
        gateWaiters_.fetch_add(1, std::memory_order_seq_cst);
        gate_.wait(gate, [&] { return !queued_.load(std::memory_order_seq_cst); });
        gateWaiters_.fetch_sub(1, std::memory_order_acq_rel);
    }
    void enterWriter() {
        if (entryWanted_.load(std::memory_order_acquire) && entryWanted_.exchange(false, std::memory_order_acquire))
            entryCall_.load(std::memory_order_relaxed)(entryContext_.load(std::memory_order_relaxed));
    }

    static thread_local bool windowThread_;
    const bool awaited_;
    std::mutex turn_;
    // Prefers readers: the writer preference for readers other than the
    // window's is kept by `queued_` and the gate below.
    pthread_rwlock_t lock_;
    // The holder of the turn waits for the writer side.
    std::atomic<bool> queued_{false};
    std::mutex gateMutex_;
    std::condition_variable gate_;
    std::atomic<int> gateWaiters_{0};
    // Readers waiting for the lock or holding it.
    std::atomic<int> readers_{0};
    std::atomic<int64_t> lastReadEnd_{0};
    // When the holder of the turn last took the writer side (read and
    // written by that holder only).
    int64_t writerSince_ = 0;
    std::atomic<int> writersWaiting_{0};
    std::atomic<bool> entryWanted_{false};
    std::atomic<void (*)(void*)> entryCall_{nullptr};
    std::atomic<void*> entryContext_{nullptr};
};

class IndexCacheRefresh;

// Last find-all query and its hits; cleared by edits and loads.
struct SearchCache {
    std::string query;
    bool matchCase = false;
    bool wholeCell = false;
    std::vector<core::types::CellAddress> hits;

    void clear() { *this = SearchCache{}; }
};

// A row collection saved under a name; rows are a copy taken at save time.
struct SavedCollection {
    std::string name;
    std::string description;
    std::string details;
    std::unordered_map<uint64_t, bool> rows;
    int64_t createdAt = 0;  // Unix seconds
};

// One cell of the formula row: an aggregate over a column's visible rows.
struct FormulaRowCell {
    std::string formula;
    core::types::CellValue cachedResult;
    bool needsRecalc = true;
    int64_t lastEvaluatedMs = 0;
};

// One formula column: a formula evaluated on every row. The column
// functions give a number or "not available" per row, so the results are
// kept as numbers (NaN in rows no result reached) and a flag per row, a
// tenth of the memory of a value record per row.
struct FormulaColumnCell {
    std::string formula;
    std::vector<double> results;            // one per sheet row, empty until computed
    std::vector<bool> notAvailable;         // rows whose result is the NA error
    bool dirty = true;
    int32_t column = 0;
    const void* computedForSheet = nullptr;  // the sheet and its data version
    uint64_t computedAtVersion = 0;          // the results were computed from
};

}  // namespace spreadsheet::c_api

// The opaque handle of the C interface is the address of this record.
struct SS_Spreadsheet {};

struct SpreadsheetWrapper : SS_Spreadsheet {
    std::shared_ptr<spreadsheet::api::Spreadsheet> spreadsheet;
    std::unique_ptr<spreadsheet::services::persistence::PersistenceService> persistence;
    std::shared_ptr<spreadsheet::services::performance::CacheEngine> cellCache;
    spreadsheet::services::navigation::NavigationEngine* navigation = nullptr;
    std::shared_ptr<spreadsheet::ui::UIStateService> uiState;
    std::shared_ptr<spreadsheet::api::services::SelectionService> selectionService;
    std::shared_ptr<spreadsheet::api::services::NamedRangesService> namedRangesService;
    std::shared_ptr<spreadsheet::api::services::DataService> dataService;
    std::shared_ptr<spreadsheet::api::services::HistoryService> historyService;
    std::shared_ptr<spreadsheet::api::services::FilterService> filterService;
    std::shared_ptr<spreadsheet::storage::Sheet> activeSheet;
    std::unique_ptr<spreadsheet::services::search::SearchEngine> searchEngine;
    std::unique_ptr<spreadsheet::services::cache::IndexCacheManager> indexCacheManager;
    // The index cache refresh after the last CSV save (index_cache_refresh.h).
    std::shared_ptr<spreadsheet::c_api::IndexCacheRefresh> indexCacheRefresh;
    std::mutex indexCacheRefreshMutex;
    std::unique_ptr<spreadsheet::services::formula::FormulaHistoryManager> formulaHistory;
    std::vector<AsyncOperation*> activeOperations;
    std::mutex asyncOpsMutex;
    std::mutex visibleRowsMutex;
    bool pendingDestroy = false;
    // The handle's data lock. The handle's locks are taken in this order: a
    // thread holding one takes, and waits for, only those after it.
    //  1. dataLock's writers' turn: held by a writer from lock() to unlock(),
    //     and by a save for the moment it takes the reader side.
    //  2. dataLock's reader or writer side. A reader other than the window's
    //     that finds a writer holding its turn waits for that writer: as a
    //     wait for 1, it is never made holding 3 or 4.
    //  3. exportEdits.gate: short looks at and changes of the saves' counts,
    //     turns and queue. Its waits (savesChanged) are made holding no part
    //     of dataLock.
    //  4. exportEdits.queueMutex, then the leaf mutexes (the error fields,
    //     visibleRowsMutex, selectionMutex, searchCacheMutex).
    // So nothing takes dataLock, or waits for it, holding the gate: a change
    // that must know whether a save runs before it writes looks under the
    // gate while it holds the writers' turn (HandleLock::lockIf), as no save
    // starts while a writer holds its turn. How a change takes its locks
    // beside the saves: export_edits.h.
    spreadsheet::c_api::HandleLock dataLock;
    // Taken holding no part of dataLock; nothing of the handle is taken under it.
    spreadsheet::c_api::HandleLock indexBuildLock{false};
    // The saves reading the table and the cell edits queued meanwhile.
    spreadsheet::c_api::ExportEdits exportEdits;
    // Taken with the reader side of dataLock by the selection's exports,
    // which change the selection under that side.
    std::mutex selectionMutex;
    char lastErrorMessage[1024] = {};
    int32_t lastErrorCode = 0;
    // Row filters kept by the interface itself (show-only-selected and the
    // row collection), as sets of physical rows.
    bool showOnlySelected = false;
    std::unordered_map<uint64_t, bool> selectedRowSet;
    std::unordered_map<uint64_t, bool> collectionRows;
    bool collectionFilterActive = false;
    std::vector<spreadsheet::c_api::SavedCollection> savedCollections;
    std::vector<int32_t> visibleRowsCache;
    bool visibleRowsValid = false;
    // The rows the filters leave visible when the cache was made (0 when it
    // holds every row for want of any visible one), and the data rows and
    // the filter service's change count then.
    int64_t visibleRowsShown = 0;
    int64_t visibleRowsOfRows = 0;
    uint64_t visibleRowsOfChanges = 0;
    spreadsheet::core::interfaces::ICellStorage* cellStorage = nullptr;
    bool hasCellStorage = false;
    uint64_t rowOperationCount = 0;
    // The whole columns the last undo or redo inserted (delta above 0) or
    // deleted (below 0) from `stepColumnAt`; delta 0 after any other step.
    int32_t stepColumnAt = -1;
    int32_t stepColumnDelta = 0;
    // The column the last undo or redo moved from `stepColumnMoveFrom` to
    // `stepColumnMoveTo`; both -1 after any other step.
    int32_t stepColumnMoveFrom = -1;
    int32_t stepColumnMoveTo = -1;
    int32_t scrollTargetRow = 0;
    int32_t scrollTargetColumn = 0;
    spreadsheet::c_api::SearchCache searchCache;
    // Taken by the finds that fill searchCache under the reader side.
    std::mutex searchCacheMutex;
    std::string currentFilePath;
    // What the last CSV load left out of the table (fields past the last
    // column), one text each; cleared whenever another table comes in.
    std::vector<std::string> loadWarnings;
    std::unordered_map<int32_t, spreadsheet::c_api::FormulaRowCell> formulaRowCells;
    int32_t formulaRowVersion = 0;
    // Raised each time the formula row is marked stale, so that a result
    // computed under the reader side can tell whether it is still current
    // when it is stored under the writer side.
    uint64_t formulaRowStaleMarks = 0;
    std::unordered_map<int32_t, spreadsheet::c_api::FormulaColumnCell> formulaColumnCells;
    int32_t formulaColumnVersion = 0;
    SS_GlobalIndexingCallback globalIndexingCallback = nullptr;
    void* globalIndexingUserData = nullptr;
    // Per physical column, a count raised by every change of its cells
    // through the interface; a background build that read the values at one
    // count leaves the column dirty when the count moved meanwhile.
    std::unordered_map<int32_t, uint64_t> columnChangeCounts;
    // Called on the worker at each break of a sliced step (an undo, a redo,
    // a batch ended by ss_end_batch_async), with the share done, just before
    // the readers are let in; while it is set every break lets them in. For
    // tests that read at a slice boundary.
    std::function<void(double done)> historyStepBreakHook;
    // Called on the writer's thread as a long change lets the readers in
    // while it makes its next pages (readersWhileBuilding), the writer side
    // let go. For tests that read while a slice is being made.
    std::function<void()> readersAsideHook;

    ~SpreadsheetWrapper();
};

// One background operation; the caller holds its address until ss_async_destroy.
struct AsyncOperation {
    std::thread worker;
    std::atomic<bool> isComplete{false};
    std::atomic<bool> isCancelled{false};
    std::atomic<bool> csvDataReady{false};
    std::atomic<bool> csvPhaseComplete{false};
    std::atomic<bool> indexingComplete{false};
    int32_t resultCode = 0;
    SpreadsheetWrapper* wrapper = nullptr;
    std::string filePath;
    int32_t flags = 0;
    std::atomic<float> progress{0.0f};
    std::atomic<int32_t> rowsProcessed{0};
    std::atomic<int32_t> totalRows{0};
    char statusMessage[256] = {};
    std::atomic<int64_t> startTimeMs{0};
    std::atomic<int64_t> lastProgressMs{0};
    std::atomic<int32_t> indexingTotalColumns{0};
    std::atomic<int32_t> indexingCompletedColumns{0};
    std::atomic<int32_t> indexingCurrentColumn{-1};
    std::atomic<int32_t> indexingManagerProgressBits{0};
    std::atomic<bool> indexingStarted{false};
    std::atomic<int32_t> indexingPhase{0};
    std::atomic<int64_t> indexingStartMs{0};
    SS_CSVLoadCallback csvCallback = nullptr;
    void* csvUserData = nullptr;
    // The most a load has reported of its load phase and of its index phase
    // through the CSV callback; later reports never show less (under opMutex).
    float reportedLoadProgress = 0.0f;
    float reportedIndexingProgress = 0.0f;
    std::mutex opMutex;
    // Index operations: the kind shown to indexing callbacks, the column of
    // column-bound operations, the kind text of a single-column rebuild, the
    // indexing status block and the per-operation indexing callback (its
    // pointers guarded by opMutex).
    int32_t operationKind = 0;
    int32_t column = -1;
    std::optional<std::string> indexKindText;
    char indexingColumnName[128] = {};
    char indexingKindName[32] = {};
    std::atomic<uint64_t> indexingCounter1{0};
    std::atomic<uint64_t> indexingCounter2{0};
    SS_IndexingCallback indexingCallback = nullptr;
    void* indexingUserData = nullptr;
    // Why a save or load failed, whole (under opMutex): the handle's last
    // error may be replaced by any later call before the caller reads it.
    std::string failureMessage;

    // Operations of some families carry more state in a derived record.
    virtual ~AsyncOperation() = default;
};

namespace spreadsheet::c_api {

// Wall-clock milliseconds counted from 0001-01-01 00:00 UTC.
int64_t wallClockMs();

// Copies at most capacity - 1 bytes of text and a NUL, never splitting a
// UTF-8 sequence; nothing for capacity 0.
void copyTextOut(char* buffer, size_t capacity, const std::string& text);

// Stores code and message as the handle's last error; the caller holds
// either side of dataLock (or is a worker finishing).
void storeError(SpreadsheetWrapper* wrapper, int32_t code, const std::string& message);
void clearError(SpreadsheetWrapper* wrapper);

// One diagnostic line on standard output, flushed.
void logLine(const std::string& line);
std::string pointerText(const void* pointer);

// Operation registry of a handle.
void registerAsyncOperation(SpreadsheetWrapper* wrapper, AsyncOperation* op);
void unregisterAsyncOperation(SpreadsheetWrapper* wrapper, AsyncOperation* op);
void ReallyDestroy(SpreadsheetWrapper* wrapper);

// A new operation of the handle, registered, whose worker `start(op)`
// starts (it answers the thread); the operation goes to *out. When the
// worker cannot start, the operation is dropped and -8 stored with why.
int32_t launchOperation(SpreadsheetWrapper* wrapper, AsyncOperation** out,
                        const std::function<std::thread(AsyncOperation*)>& start);
// The call a long change made under the writer side of dataLock makes
// between two of its slices (ICommand::setBetweenSlices), the table whole:
// the share done goes to `progress` (when given; it only grows), and the
// readers get in (at once when one waits, else at most about every 16 ms),
// what they keep of the cells the change makes (of `columns`; of any
// column when not given) forgotten first (letReadersInMidChange). When the
// next slice noted the page files it will read (Sheet::notePagedRowsAhead),
// the break is made whatever the time, and those files are brought from the
// disk while the writer side is let go, so that no slice waits for the disk
// holding the table. While the handle's historyStepBreakHook is set, every
// break calls it and lets the readers in. For the holder of the writer side,
// while it holds it.
core::interfaces::ICommand::BetweenSlices readersBetweenSlices(SpreadsheetWrapper* wrapper,
                                                               std::atomic<float>* progress = nullptr,
                                                               std::optional<std::set<uint64_t>> columns = std::nullopt);
// For its scope, the redo tail of the handle's history is out of it
// (HistoryService::takeRedoSteps): when a step is recorded meanwhile, which
// drops that tail, the tail is freed on a background thread
// (releaseInBackground) as the scope ends; else it is put back. The tail of
// a step over a whole column holds its cells, and freeing them under the
// writer side held every reader (the window's paints) for as long. For the
// holder of the writer side, while it holds it.
class RedoTailAside {
public:
    explicit RedoTailAside(SpreadsheetWrapper* wrapper);
    ~RedoTailAside();
    RedoTailAside(const RedoTailAside&) = delete;
    RedoTailAside& operator=(const RedoTailAside&) = delete;

private:
    SpreadsheetWrapper* wrapper;
    uint64_t undoSerial = 0;
    std::vector<std::shared_ptr<core::interfaces::ICommand>> tail;
};

// The cells of a piece of a direct clear of the selection on a table in
// memory (ss_delete_selected), between two of which the readers get in: the
// store drops a clear's cells a run of rows at a time, at a small share of a
// write's cost a cell, and each clear of a piece moves the column's later
// runs once, so a piece is several of a range write's blocks.
inline constexpr int64_t kSelectionClearPieceCells = 16384;

// For its scope, the history hands its commands `breaks` between their
// slices (HistoryService::setBetweenSlices); none after it.
// Its commands' slices of a paged table also make their pages while the
// readers read (readersWhileBuilding, for the cells of `columns`; of any
// column when not given).
class SliceBreaks {
public:
    // The breaks given; the pages of any column made while readers read.
    SliceBreaks(SpreadsheetWrapper* wrapper, core::interfaces::ICommand::BetweenSlices breaks);
    // The breaks of readersBetweenSlices(wrapper, progress, columns), the
    // pages of the same columns made while readers read.
    SliceBreaks(SpreadsheetWrapper* wrapper, std::atomic<float>* progress, std::optional<std::set<uint64_t>> columns);
    ~SliceBreaks();
    SliceBreaks(const SliceBreaks&) = delete;
    SliceBreaks& operator=(const SliceBreaks&) = delete;

private:
    SpreadsheetWrapper* wrapper;
    utils::WriterAside::Offer aside;
};

// How a long change of cells (of `columns`; of any column when not given),
// made holding the writer side, lets the readers in while it makes the
// next pages of a slice (utils::WriterAside): what readers keep of those
// cells is forgotten first, as at a break, so that they read the table as
// the last slice left it; the handle's readersAsideHook is called. For the
// holder of the writer side, on its thread.
utils::WriterAside::LetReadersIn readersWhileBuilding(SpreadsheetWrapper* wrapper,
                                                      std::optional<std::set<uint64_t>> columns = std::nullopt);

// Publishes load progress at most every 50 ms (1.0 always) and calls the
// operation's CSV callback with the plain load record.
void updateProgressThrottled(AsyncOperation* op, float progress, const std::string& message);

// Status text of an operation, read and written under its opMutex.
void setStatusMessage(AsyncOperation* op, const std::string& message);
std::string statusMessage(AsyncOperation* op);
// Keeps the operation's own failure message for ss_async_get_error.
void setFailureMessage(AsyncOperation* op, const std::string& message);

// Frees memory the engine no longer uses and returns it to the system.
void reclaimMemory();

// Lets go of what a handle no longer holds (a table closed or replaced: its
// workbook, sheet, indexes and services) on a background thread, in the order
// given; nobody waits for it. What is still running on those objects keeps
// them alive through its own references. With `returnTheRest` false the
// free memory left inside the heaps is kept for reuse rather than walked and
// returned (utils::MemoryReturnScope): for what edits let go of.
void releaseInBackground(std::vector<std::shared_ptr<void>> remains, bool returnTheRest = true);
// Returns once every release handed over before the call has run.
void waitForBackgroundReleases();

// The handle's services rebuilt around a newly loaded sheet; the caller holds
// the writer side of dataLock.
void bindSheetServices(SpreadsheetWrapper* wrapper);

// The background index manager of a sheet, or null for another kind.
services::indexing::AsyncIndexManagerAdapter* asyncAdapterOf(storage::Sheet* sheet);

// ---- Visible rows and row mapping; the caller holds either side of dataLock.

// Ascending visible physical rows, from the cache (rebuilt when invalid).
// With no row visible at all every data row is taken, so that the mapping
// still answers. Returned by value: the cache may be rebuilt by another reader.
std::vector<int32_t> getVisibleRows(SpreadsheetWrapper* wrapper);
// The same rows computed afresh, without the fall-back to every row.
std::vector<int32_t> computeVisibleRows(SpreadsheetWrapper* wrapper);
// How many rows computeVisibleRows would give, counted without listing them.
int64_t countVisibleRows(SpreadsheetWrapper* wrapper);
// The first `max` of those rows written to `out`; answers how many were.
int64_t copyVisibleRows(SpreadsheetWrapper* wrapper, int32_t* out, int64_t max);
// Makes the visible-row cache when it is invalid, so that the mapping and
// the visible rows are read from it afterwards: a worker that changed the
// filters makes it before it ends, rather than the first reader after it
// (the window's thread).
void primeVisibleRows(SpreadsheetWrapper* wrapper);
// True when any row filter (column filters, show-only-selected, an active
// collection) can hide rows.
bool rowFilterActive(SpreadsheetWrapper* wrapper);
// The physical row shown at a logical row, or -1 (negative, past the end).
int32_t logicalToPhysicalLocked(SpreadsheetWrapper* wrapper, int32_t logical);
// The logical row of a physical row, or -1 (negative, hidden); binary search.
int32_t physicalToLogicalLocked(SpreadsheetWrapper* wrapper, int32_t physical);
// True when the physical row is hidden by the filter service.
bool isRowHiddenLocked(SpreadsheetWrapper* wrapper, int32_t physical);
// Marks the visible-row cache invalid and the formula row stale.
void invalidateVisibleRows(SpreadsheetWrapper* wrapper);
// Sets the needs-recalculation flag of every formula-row cell and marks every
// formula column dirty.
void markFormulaRowStale(SpreadsheetWrapper* wrapper);
// Hands the filter service the interface's own row filters as its row scope:
// the active collection and the show-only-selected rows.
void syncRowFilters(SpreadsheetWrapper* wrapper);
// The hidden rows worked out again from the column filters and the row
// filters that are on (after a row filter went off, or rows moved), then
// invalidateVisibleRows; the caller holds the writer side of dataLock.
void reapplyRowFilters(SpreadsheetWrapper* wrapper);

// ---- Upkeep after edits; the caller holds the writer side of dataLock.

// After a step of the history was made (`forward`) or taken back: when it
// inserted or deleted rows, the interface's row sets and the auto-filter
// range follow them as they follow the edit itself.
void followRowStep(SpreadsheetWrapper* wrapper, core::interfaces::ICommand* step, bool forward);

// After whole columns went in (delta above 0) or out from `at`: the column
// filters follow their columns (a deleted column's filter goes, and the
// rows are judged again then).
void followColumnShift(SpreadsheetWrapper* wrapper, int32_t at, int32_t delta);

// Called after every successful change of cells through the interface: the
// cell cache forgets the columns (all cells when `columns` is empty or the
// sheet holds formulas), the search cache empties, the formula row goes
// stale, the columns' change counts rise and their indexes are marked dirty.
void afterCellsChanged(SpreadsheetWrapper* wrapper, const std::vector<int32_t>& columns);
// The same for a change that may touch any column (structure edits, undo).
void afterSheetChanged(SpreadsheetWrapper* wrapper);
// After a column order changed (columns moved or swapped): what each column
// shows is new, so cached and found cells are stale, but no stored cell
// changed and the indexes, kept per stored column, stay as they are.
void afterColumnOrderChanged(SpreadsheetWrapper* wrapper);

// ---- Text arguments.

// True when a text argument is valid UTF-8 (null counts as valid: the
// caller checks required pointers first).
bool isValidUtf8Text(const char* text);
// Stores -6 "Invalid UTF-8 text" and returns -6; the caller holds dataLock.
int32_t invalidUtf8(SpreadsheetWrapper* wrapper);
// Copies text into a fixed field of `size` bytes: at most size - 1 bytes cut
// on a character boundary, the rest of the field NUL.
void copyFixedField(char* field, size_t size, const std::string& text);

// ---- File exports (loads shared by the CSV and file-by-extension loads).

// The synchronous CSV load under the writer side of dataLock, which the
// caller holds: clears the last error, imports into a new table and swaps it
// in; 0, -4, -6 or -8 with the error stored. A failed load leaves the table.
int32_t loadCsvLocked(SpreadsheetWrapper* wrapper, const char* path);
// Puts a freshly loaded workbook and its sheet in place of the handle's
// table (the old sheet's background work and paged storage stopped) and
// binds the services to it; the caller holds the writer side of dataLock.
void swapInWorkbook(SpreadsheetWrapper* wrapper, std::shared_ptr<api::Spreadsheet> workbook,
                    std::shared_ptr<storage::Sheet> sheet);

// ---- Rows and columns, column types and formats.

// The sheet's text for an address outside the table ("Invalid cell address:
// row=R, col=C"), for edits of rows or columns the table cannot hold.
std::string invalidCellAddress(int64_t row, int64_t column);

// ---- Formula row, header row and formula histories.

// The two sides of dataLock.
using ReadGuard = std::shared_lock<HandleLock>;
using WriteGuard = std::unique_lock<HandleLock>;

// Runs `body` under one side of dataLock (Guard is ReadGuard or WriteGuard),
// the last error cleared first unless `keepError`; an engine exception is
// stored as `code` with `prefix` and its message and returned.
template <typename Guard, typename Body>
int32_t runLocked(SpreadsheetWrapper* wrapper, int32_t code, const char* prefix, Body&& body, bool keepError = false) {
    Guard guard(wrapper->dataLock);
    if (!keepError) clearError(wrapper);
    try {
        return body();
    } catch (const std::exception& e) {
        storeError(wrapper, code, std::string(prefix) + e.what());
        return code;
    }
}

}  // namespace spreadsheet::c_api

// ---- Filters, visible rows, selection and row collections.
namespace spreadsheet::c_api {

// The statistics of the handle's row filters; 0, or -9 with its message in
// *message (nothing stored). The caller holds either side of dataLock.
int32_t filterStatsLocked(SpreadsheetWrapper* wrapper, SS_FilterStats& stats, std::string* message);
// True when the statistics read and say a filter is active (column filters,
// show-only-selected or the collection filter); rows are then logical.
bool filterActiveLocked(SpreadsheetWrapper* wrapper);
// Removes the column's filter; the row filters still on keep their rows
// hidden. 0, or -11 stored. The caller holds the writer side of dataLock.
int32_t clearColumnFilterLocked(SpreadsheetWrapper* wrapper, int32_t column);
// Applies a typed filter pattern to a column (blank clears it); the codes of
// ss_filter_apply_pattern, errors stored. The caller holds the writer side.
int32_t applyPatternLocked(SpreadsheetWrapper* wrapper, int32_t column, const char* pattern, bool matchCase);
// The same for a background operation, taking dataLock itself: the pattern is
// read and the auto filter prepared in a short writer hold, the rows are
// judged under the reader side (readers go on meanwhile) and the result is
// installed in a second short writer hold. A writer that comes meanwhile
// stops the judging and goes first; when it changed the table or the filters
// the rows are judged again, on the reader side for a few rounds and then in
// the writer's hold. -11 stored when `cancel` was raised; `progress` is told
// the share judged (0..1).
int32_t applyPatternInBackground(SpreadsheetWrapper* wrapper, int32_t column, const char* pattern, bool matchCase,
                                 const std::atomic<bool>* cancel, const std::function<void(double)>& progress);
// The physical rows of the sheet's selection that are visible now, ascending
// and each once: what acts on "the selected rows" takes these, so that rows
// a filter hid inside a selected range are left alone. Either side of dataLock.
std::vector<int32_t> selectedVisibleRowsLocked(SpreadsheetWrapper* wrapper);

}  // namespace spreadsheet::c_api

// ---- Cells, ranges and undo history.

namespace spreadsheet::core::interfaces {
class ICommand;
}

namespace spreadsheet::c_api {

// A date shown in one of the known display patterns (compared without
// regard to case); any other pattern gives "yyyy-mm-dd".
std::string formatDateForPattern(int32_t year, int32_t month, int32_t day, const std::string& pattern);
// The date pattern of a column: its type specification's date format when it
// has a non-empty one, else "yyyy-MM-dd".
std::string columnDatePattern(storage::Sheet* sheet, int32_t column);
// Fills type and text (number and boolean for their kinds) of a record from
// an engine value; `datePattern` is asked only for a Date value.
void fillCellRecord(SS_CellValue& out, const core::types::CellValue& value,
                    const std::function<std::string()>& datePattern);
// True when a row lies within the table: below the sheet's row limit (rows
// up to 1,048,575, or every row the table holds when it holds more), or, for
// a paged table, any row a row index can name.
bool rowWithinTable(storage::Sheet& sheet, int32_t row);
// Whether a cell lies within the sheet's limits (see checkWritableCell).
bool cellWithinLimits(storage::Sheet& sheet, int32_t row, int32_t column);
// True when a cell can be written: a row within the table and a column up to
// 701. Otherwise stores -11 with the sheet's "Invalid cell address" text; the
// caller holds the writer side of dataLock.
bool checkWritableCell(SpreadsheetWrapper* wrapper, int32_t row, int32_t column);
// A command that writes one value into one cell and refuses cells outside
// the sheet's limits when it runs (so a queued one fails its batch).
std::shared_ptr<core::interfaces::ICommand> makeCellWriteCommand(SpreadsheetWrapper* wrapper, int32_t row,
                                                                 int32_t column, const core::types::CellValue& value);

// A number as the interface's setters write it: precision Auto, not a
// currency, decimal places as needed.
core::types::CellValue interfaceNumber(double number);

// Stores the failure as the last error and gives its code back; the caller
// holds dataLock.
int32_t failWith(SpreadsheetWrapper* wrapper, int32_t code, const std::string& message);

using ReadLock = std::shared_lock<HandleLock>;
using WriteLock = std::unique_lock<HandleLock>;

// Runs `body(wrapper)` under one side of the handle's dataLock (ReadLock or
// WriteLock); an engine exception ends as -8 with the prefix and its message.
template <typename Lock, typename Body>
int32_t underDataLock(SS_Spreadsheet* handle, const char* exceptionPrefix, Body&& body) {
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<Lock>(wrapper, SS_ERROR_NOT_INITIALIZED, exceptionPrefix, [&] { return body(*wrapper); }, true);
}

// A change of cell values that does not wait for a save reading the table
// (export_edits.h): while one runs, `queue(w)` checks the change under the
// save's hold of the reader side (nothing changes the table meanwhile) and
// queues it, its code returned; otherwise `make(w)` makes it under the
// writer side. While a change started during a save still waits to be
// made, it is refused at once. An engine exception ends as -8.
template <typename Queue, typename Make>
int32_t changeOrQueue(SS_Spreadsheet* handle, Queue&& queue, Make&& make) {
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    ExportEdits& edits = wrapper->exportEdits;
    int32_t queued = SS_OK;
    // Queued (or refused) when a save runs; the caller holds the gate.
    const auto queuedBeside = [&] {
        if (!savesRunning(edits) && !changesWaiting(edits)) return false;
        try {
            clearError(wrapper);
            queued = checkQueueOpen(wrapper);
            if (queued == SS_OK) queued = queue(*wrapper);
        } catch (const std::exception& e) {
            queued = failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        }
        return true;
    };
    {
        // Without waiting for a writer that waits for the save.
        std::lock_guard<std::mutex> gate(edits.gate);
        if (queuedBeside()) return queued;
    }
    // A save may have started meanwhile; none starts once the writers'
    // turn is held, so that this change never waits for one.
    if (!wrapper->dataLock.lockIf([&] {
            std::lock_guard<std::mutex> gate(edits.gate);
            return !queuedBeside();
        }))
        return queued;
    WriteLock guard(wrapper->dataLock, std::adopt_lock);
    try {
        return make(*wrapper);
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

// Writes a rectangle of checked values (row-major, `width` columns from
// (top, left)) as one undo step, with its upkeep; 0 or the failure stored.
// The caller holds the writer side of dataLock.
int32_t writeRangeLocked(SpreadsheetWrapper& wrapper, int32_t top, int32_t left, int32_t width,
                         std::vector<core::types::CellValue> values);
// Ends the innermost open batch of the history (the outermost runs its
// queued commands), as ss_end_batch; the caller holds the writer side. With
// `readersBetween` a long batch lets readers in between its slices.
int32_t endBatchLocked(SpreadsheetWrapper* wrapper, bool readersBetween = false);
// Runs and records a batch the history handed back at its outermost end,
// with the upkeep of its columns; the caller holds the writer side.
int32_t runBatchLocked(SpreadsheetWrapper* wrapper, const std::shared_ptr<history::BatchCommand>& batch);
// Undo (forward false) or redo of one step of the history, as ss_undo and
// ss_redo; the caller holds the writer side.
int32_t stepHistoryLocked(SpreadsheetWrapper* wrapper, bool forward);
// Has the handle's history run each step noting the columns whose indexes
// were current before it, so that the step taking it back finds them
// (AsyncIndexManager::keepForStep).
void noteIndexesAroundSteps(SpreadsheetWrapper* wrapper);
// For a writer holding the writer side between two slices of a long change
// of cells (of the given columns; of any column when not known): what
// readers keep of those cells is forgotten, so that they read each slice
// as it stands, then the readers waiting are let in (yieldToReaders).
// `meanwhile` as in HandleLock::yieldToReaders.
void letReadersInMidChange(SpreadsheetWrapper* wrapper, const std::optional<std::set<uint64_t>>& columns,
                           const std::function<void()>& meanwhile = {});
// What readers keep of the cells of `columns` (of any column when not given)
// forgotten, so that they read them as they stand; for the holder of the
// writer side, before it lets them in midway through a change.
void forgetReadCells(SpreadsheetWrapper* wrapper, const std::optional<std::set<uint64_t>>& columns);

}  // namespace spreadsheet::c_api

// ---- Search, fuzzy search and replace.

// A background search or replace: what it looks for, its options and the
// hits it found (read by ss_async_get_search_results).
struct SearchOperation : AsyncOperation {
    std::string query;
    std::string replacement;
    // Engine-side options; null when the caller passed none. `hasRange`
    // says whether options->range limits the search.
    std::unique_ptr<spreadsheet::services::search::SearchOptions> options;
    bool hasRange = false;
    double minSimilarity = 0.0;
    int32_t mode = 0;
    int32_t maxDistance = 0;
    // The most hits a column search keeps (the first ones it finds).
    size_t maxResults = SIZE_MAX;
    // Guarded by opMutex.
    std::vector<spreadsheet::services::search::SearchResult> results;
    // Replace-all progress.
    SS_ReplaceProgressCallback replaceCallback = nullptr;
    void* replaceUserData = nullptr;
    std::atomic<int32_t> replaceTotal{0};
    std::atomic<int32_t> replaceCompleted{0};
    std::atomic<int32_t> currentRow{-1};
    std::atomic<int32_t> currentColumn{-1};
    // A replace asked for while a save runs: its turn after the save.
    std::unique_ptr<spreadsheet::c_api::SaveTurn> saveTurn;
};

namespace spreadsheet::c_api {

// Registers the operation on its handle and starts `body` on its worker;
// on failure stores `failurePrefix` + the cause as -8 and returns -8. The
// worker runs below the window's priority unless it `writes`: a writer holds
// the table the window waits for, and at a lower priority it would hold it
// longer on a busy machine.
int32_t startSearchOperation(SearchOperation* op, void (*body)(SearchOperation*), const std::string& failurePrefix,
                             AsyncOperation** out, bool writes = false);
// Sets the result, then marks the operation complete (last).
void finishOperation(AsyncOperation* op, int32_t result);
// Fills one result record: row, column, text cut on a character boundary
// within 255 bytes, match_start 0 and the given match_length.
void fillSearchResult(SS_SearchResult& out, int32_t row, int32_t column, const std::string& text,
                      int32_t matchLength);
// The next hit after (startRow, startColumn) in row-major order, through the
// handle's search cache (the caller holds either side of dataLock), as
// readers are shown the table.
std::optional<core::types::CellAddress> findNextLocked(SpreadsheetWrapper* wrapper, const std::string& text,
                                                       int32_t startRow, int32_t startColumn,
                                                       const SS_SearchOptions* opts);
// Engine-side options with the five flags of the caller's options.
std::unique_ptr<services::search::SearchOptions> engineOptionsOf(const SS_SearchOptions& opts);
// The whole-sheet plain search behind ss_fuzzy_search_async.
void runAsyncFuzzy(SearchOperation* op);
// The background search of one column (op->column) behind
// ss_find_in_column_async and ss_find_in_column_first_async: the first
// op->maxResults hits in row order, with the cells' texts, as readers are
// shown the table; its progress follows the reading.
void findInColumnWorker(SearchOperation* op);
// The display text of a cell of the active sheet as readers are shown it
// (a queued write's value while a save reads the table).
std::string displayTextAt(SpreadsheetWrapper* wrapper, const core::types::CellAddress& address);

}  // namespace spreadsheet::c_api
