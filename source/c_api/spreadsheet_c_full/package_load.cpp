// CSV loading through the C interface: the background load with its optional
// index phase (ss_load_csv_async) and the synchronous load (ss_load_csv).

#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/services/formula/formula_history.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/services/persistence/persistence_service.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/memory_profiler.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

namespace fs = std::filesystem;
using services::indexing::AsyncIndexManagerAdapter;


// What an index-phase record reports besides the finished load.
struct IndexReport {
    // Copied to indexing_complete. It says that the index phase has ended, not that every column
    // has an index: the last record of a cancelled phase sets it as well.
    bool complete = false;
    // A fraction from 0 to 1. It is only a proposal, because reportIndexing raises it to the
    // highest value already reported for the operation.
    float progress = 0.0f;
    int32_t indexed = 0;
    // Stays 0 in records where no index was built at all: the load without an index phase, the
    // sheet without data and the sheet without a background manager.
    int32_t total = 0;
    std::string message;
    std::string column;
    std::string kind;
};

// Calls the operation's CSV callback, if any, with a record of the finished
// load and the given index-phase figures.
void reportIndexing(AsyncOperation* op, const IndexReport& report) {
    SS_CSVLoadCallback callback;
    void* userData;
    float indexingProgress = report.progress;
    {
        // The callback and its user data are copied under opMutex as a pair and used after the
        // mutex is released, so the caller's code does not run while this function holds it.
        std::lock_guard<std::mutex> guard(op->opMutex);
        callback = op->csvCallback;
        userData = op->csvUserData;
        // The build's own count and the manager's events measure progress
        // differently: what is shown never goes back within the phase.
        indexingProgress = std::max(indexingProgress, op->reportedIndexingProgress);
        // Stored even when no callback is set. If 0.40 was reported and an event then brings 0.30,
        // the maximum keeps 0.40 and the caller sees 0.40 twice.
        op->reportedIndexingProgress = indexingProgress;
    }
    if (!callback) return;
    SS_CSVLoadStatus status{};
    status.total_rows = op->totalRows.load();
    status.rows_processed = op->rowsProcessed.load();
    // The load's own figures are constants here because this function is called only once the
    // table is in place. A failed load goes through reportLoadFailure, which sends a different
    // record.
    status.progress = 1.0f;
    status.is_loading = false;
    status.start_time_ms = op->startTimeMs.load();
    status.eta_ms = 0;
    copyTextOut(status.status_message, sizeof status.status_message, report.message);
    copyTextOut(status.file_path, sizeof status.file_path, op->filePath);
    status.csv_data_ready = true;
    status.csv_phase_complete = true;
    status.indexing_complete = report.complete;
    status.indexing_progress = indexingProgress;
    status.indexed_columns = report.indexed;
    status.total_columns = report.total;
    copyTextOut(status.indexing_column, sizeof status.indexing_column, report.column);
    copyTextOut(status.indexing_kind, sizeof status.indexing_kind, report.kind);
    callback(&status, userData);
}

// An empty total gives 0 rather than a division by zero, and a count beyond the total is cut off:
// 3 of 4 gives 0.75, 5 of 4 gives 1.0.
float fractionOf(uint64_t done, uint64_t total) {
    if (total == 0) return 0.0f;
    return std::min(1.0f, static_cast<float>(done) / static_cast<float>(total));
}

// Copies a manager status into the operation's indexing counters.
void copyManagerStatus(AsyncOperation* op, const core::errors::OperationProgress& status) {
    op->indexingTotalColumns.store(static_cast<int32_t>(status.total));
    op->indexingCompletedColumns.store(static_cast<int32_t>(status.done));
    op->indexingCurrentColumn.store(static_cast<int32_t>(status.currentItem));
    // The float's bit pattern is kept in an integer counter, so a reader has to bit_cast it back
    // instead of converting the number. A progress of 0.5, for example, is stored as 1056964608.
    op->indexingManagerProgressBits.store(std::bit_cast<int32_t>(status.progress));
    // The operation's general progress is worked out from the two counts, while the manager's own
    // progress value goes only into the field above.
    op->progress.store(fractionOf(status.done, status.total));
    setStatusMessage(op, status.statusText);
}

// Where the manager's progress events go during a load's index phase. The
// manager may still be inside a call when the phase ends, so the phase
// detaches the operation under the mutex before the operation can be freed.
class ManagerProgressSink {
public:
    // With forward false the sink only updates the operation's counters and status text; with true
    // each event also becomes a record for the CSV callback.
    ManagerProgressSink(AsyncOperation* op, bool forward) : op_(op), forward_(forward) {}

    void onProgress(const core::errors::OperationProgress& status) {
        std::lock_guard<std::mutex> guard(mutex_);
        // An event that arrives after detach is dropped here. The mutex stays held to the end of
        // the method, so the operation cannot be detached halfway through an event.
        if (!op_) return;
        copyManagerStatus(op_, status);
        if (forward_)
            reportIndexing(op_, {false, fractionOf(status.done, status.total), static_cast<int32_t>(status.done),
                                 static_cast<int32_t>(status.total), status.statusText, "", ""});
    }
    void detach() {
        // Waits for an event that is being handled in another thread. Once this returns, the sink
        // no longer touches the operation, which is what allows the operation to be freed.
        std::lock_guard<std::mutex> guard(mutex_);
        op_ = nullptr;
    }

private:
    std::mutex mutex_;
    AsyncOperation* op_;
    bool forward_;
};

// Routes the manager's progress events to a new sink, detaching the old one.
std::shared_ptr<ManagerProgressSink> attachSink(services::indexing::AsyncIndexManager& manager,
                                                const std::shared_ptr<ManagerProgressSink>& previous,
                                                AsyncOperation* op, bool forward) {
    // The old sink is cut off before the callback is replaced, because a thread of the manager may
    // still be running the old callback and would otherwise go on writing to the operation.
    if (previous) previous->detach();
    // A null operation means that nobody listens any more: the manager's callback is emptied and
    // there is no new sink.
    if (!op) {
        manager.setProgressCallback({});
        return nullptr;
    }
    auto sink = std::make_shared<ManagerProgressSink>(op, forward);
    // The callback holds a shared pointer to the sink, so the sink lives as long as the manager
    // keeps the callback, even after the phase has let go of it. Only the operation inside it has
    // a shorter life.
    manager.setProgressCallback([sink](const core::errors::OperationProgress& status) { sink->onProgress(status); });
    return sink;
}

// Logs what the import left out or changed; the load's status texts are fixed.
void logImportWarnings(const services::persistence::PersistenceService& persistence) {
    for (const auto& warning : persistence.getImportWarnings()) logLine("[LoadCSV] Import warning: " + warning);
}

// The index phase of a background load: builds the basic index of every
// column of the new sheet and reports through the CSV callback.
void indexLoadedSheet(AsyncOperation* op, const std::shared_ptr<storage::Sheet>& sheet, GatheredScans gathered) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    int32_t columnCount = 0;
    try {
        // The range's end is the last column counted from zero, so an end of 4 means 5 columns.
        // This first figure serves the reports; the build further down uses its own range, with
        // computeDataRange as fallback.
        columnCount = sheet->getDataRange().end.column + 1;
    } catch (const std::exception&) {
        columnCount = 0;
    }
    reportIndexing(op, {false, 0.0f, 0, columnCount, "CSV load complete!", "", ""});

    op->indexingPhase.store(1);
    op->indexingStartMs.store(wallClockMs());
    op->indexingStarted.store(true);
    // The same progress field serves both phases, so it starts again from zero for the indexes.
    op->progress.store(0.0f);
    // Only the text: a load record now would say the data is not ready again.
    setStatusMessage(op, "Indexing scheduled...");

    AsyncIndexManagerAdapter* adapter = asyncAdapterOf(sheet.get());
    // Without a background manager there is nothing to build with. The phase is still marked
    // complete, so that a caller waiting for indexing_complete does not wait for ever.
    if (!adapter) {
        logLine("[LoadCSV] \xE2\x9A\xA0\xEF\xB8\x8F CRITICAL: Auto-index was ON but indexing_complete=false! Forcing completion.");
        op->indexingComplete.store(true);
        reportIndexing(op, {true, 1.0f, 0, 0, "Indexing complete (forced)", "", ""});
        return;
    }
    auto& manager = adapter->getAsyncManager();
    // This first sink does not forward, so events arriving before the build is prepared change the
    // counters but send no records. A forwarding sink replaces it just before the batch starts.
    auto sink = attachSink(manager, nullptr, op, false);
    // Whatever way the phase ends, the manager no longer reaches the operation.
    struct DetachOnExit {
        // A reference to the variable, not a copy of the pointer: the destructor must detach the
        // sink that is current when the phase ends, and the variable is assigned again below. An
        // exception from the build is covered this way too.
        std::shared_ptr<ManagerProgressSink>& sink;
        ~DetachOnExit() {
            if (sink) sink->detach();
        }
    } detachOnExit{sink};

    core::types::CellRange range;
    try {
        range = sheet->getDataRange();
    } catch (const std::exception&) {
        range = sheet->computeDataRange();
    }
    int32_t columns = range.end.column + 1;
    int32_t rows = range.end.row + 1;
    // Both counts are last index plus one, so a sheet without data, whose end lies before zero,
    // ends here. The manager's callback is removed before the closing record is sent.
    if (columns <= 0 || rows <= 0) {
        logLine("[LoadCSV] No data to index, skipping");
        op->indexingComplete.store(true);
        attachSink(manager, sink, nullptr, false);
        reportIndexing(op, {true, 1.0f, 0, 0, "CSV loaded (no data to index)", "", ""});
        return;
    }

    sink = attachSink(manager, sink, op, true);
    adapter->startBatchBuild(static_cast<uint64_t>(columns));
    // The build's units need not be columns, so the text shows either no columns or all of them.
    // With 8 columns, 30 of 120 units reads "0/8 columns (25%)" and 120 of 120 reads "8/8 columns
    // (100%)".
    auto progress = [op, columns](uint64_t done, uint64_t total) {
        const float fraction = fractionOf(done, total);
        char text[128];
        std::snprintf(text, sizeof text, "Indexing: %d/%d columns (%.0f%%)", done == total ? columns : 0, columns,
                      static_cast<double>(fraction) * 100.0);
        op->progress.store(fraction);
        reportIndexing(op, {false, fraction, done == total ? columns : 0, columns, text, "", ""});
    };
    // The scans gathered during parsing are moved in and cannot be used afterwards. The
    // operation's cancel flag is passed by address, so a cancel request made during the build can
    // be seen there.
    const bool built =
        indexColumnsOfLoad(wrapper, sheet.get(), columns, rows, std::move(gathered), &op->isCancelled, progress);
    bool cancelled = false;
    if (!built) {
        logLine(op->isCancelled.load() ? "[LoadCSV] Indexing cancelled by user" : "[LoadCSV] Indexing failed");
        // A false result stands for a cancelled build as well as a failed one; only the log line
        // tells them apart. In both cases the manager's remaining work is stopped before its
        // status is read.
        manager.stopAll();
        cancelled = true;
    }
    // The manager is disconnected before the closing record, so a late event cannot send another
    // record after the one that says the phase is complete.
    attachSink(manager, sink, nullptr, false);
    op->indexingComplete.store(true);
    if (cancelled) {
        // Only the columns the manager finished are indexed.
        auto status = manager.getStatus();
        // The manager's count is limited to the sheet's columns. With 3 of 8 done the text reads
        // "3/8 columns" and the proposed fraction is 0.375, although the record shows a higher one
        // if that was reported earlier.
        int32_t done = std::min(static_cast<int32_t>(status.done), columnCount);
        char text[128];
        std::snprintf(text, sizeof text, "Indexing cancelled: %d/%d columns", static_cast<int>(done),
                      static_cast<int>(columnCount));
        reportIndexing(op, {true, fractionOf(static_cast<uint64_t>(done), static_cast<uint64_t>(columnCount)), done,
                            columnCount, text, "", ""});
        return;
    }
    reportIndexing(op, {true, 1.0f, columnCount, columnCount, "All indexing complete!", "", ""});
}

// A load that failed: the reason goes to the handle's last error, whole to
// the operation (ss_async_get_error) and, as the operation's status text, to
// the CSV callback in a last record (not loading, data not ready), so that a
// caller who reads the handle only later, after other calls replaced its
// error, still has it.
void reportLoadFailure(AsyncOperation* op, int32_t code, const std::string& message) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    {
        // The writer lock covers only the storing of the error. It is released before the callback
        // runs, so a callback that calls back into the handle does not meet a lock held here.
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        storeError(wrapper, code, message);
    }
    setFailureMessage(op, message);
    setStatusMessage(op, message);
    SS_CSVLoadCallback callback;
    void* userData;
    float progress;
    {
        std::lock_guard<std::mutex> guard(op->opMutex);
        callback = op->csvCallback;
        userData = op->csvUserData;
        // The last progress that was reported for the load is repeated, so the failure record
        // neither jumps to 1 nor falls back to 0.
        progress = op->reportedLoadProgress;
    }
    if (!callback) return;
    // Value initialisation leaves all fields not set below at zero or false, among them
    // csv_data_ready, csv_phase_complete and the indexing figures.
    SS_CSVLoadStatus status{};
    status.total_rows = op->totalRows.load();
    status.rows_processed = op->rowsProcessed.load();
    status.progress = progress;
    status.is_loading = false;
    status.start_time_ms = op->startTimeMs.load();
    copyTextOut(status.status_message, sizeof status.status_message, message);
    copyTextOut(status.file_path, sizeof status.file_path, op->filePath);
    callback(&status, userData);
}

// Ends a worker: result first, then the completion flag.
void finish(AsyncOperation* op, int32_t result) {
    {
        std::lock_guard<std::mutex> guard(op->opMutex);
        // The order matters: a thread that sees isComplete set may read resultCode at once, so the
        // code has to be there before the flag.
        op->resultCode = result;
    }
    op->isComplete.store(true);
}

// The worker of ss_load_csv_async.
void LoadCSV(AsyncOperation* op) {
    // The new table is built apart from the handle and swapped in at the end. A cancel or failure
    // before the swap leaves the old table in place; a cancel after it only cuts the index phase
    // short. Each early exit goes through finish, since a waiting caller depends on the completion
    // flag.
    SpreadsheetWrapper* wrapper = op->wrapper;
    try {
        utils::MemorySnapshot("Async CSV Load - Start", false);
        op->progress.store(0.0f);
        op->rowsProcessed.store(0);
        op->totalRows.store(0);
        op->startTimeMs.store(wallClockMs());
        setStatusMessage(op, "Starting CSV load...");
        if (op->isCancelled.load()) {
            logLine("[LoadCSV] Cancelled before start");
            return finish(op, SS_ERROR_OPERATION_FAILED);
        }
        {
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            clearError(wrapper);
            // The old sheet stays active while the file is parsed, so its index work is stopped
            // here at the start, and swapInWorkbook stops it once more when the sheet is replaced.
            if (auto* adapter = asyncAdapterOf(wrapper->activeSheet.get())) adapter->getAsyncManager().stopAll();
        }
        updateProgressThrottled(op, 0.05f, "Initializing spreadsheet...");

        // No other thread knows this workbook yet, so the long import runs without dataLock and
        // the handle stays usable meanwhile.
        auto workbook = std::make_shared<api::Spreadsheet>();
        auto sheet = workbook->getActiveSheet();
        if (!sheet) {
            reportLoadFailure(op, SS_ERROR_NOT_INITIALIZED, "Failed to get active sheet");
            return finish(op, SS_ERROR_NOT_INITIALIZED);
        }
        if (op->isCancelled.load()) return finish(op, SS_ERROR_OPERATION_FAILED);
        updateProgressThrottled(op, 0.10f, "Parsing CSV file...");

        services::persistence::CancelFlag cancelFlag{0};
        services::persistence::ImportProgressCallback progress =
            [op, &cancelFlag](uint32_t processed, uint32_t total, float fraction, const std::string& message) {
                // The importer watches its own flag, not the operation. A cancel request is
                // therefore passed on at the next progress call, not at the moment it is made.
                if (op->isCancelled.load()) cancelFlag.store(1);
                op->rowsProcessed.store(static_cast<int32_t>(processed));
                op->totalRows.store(static_cast<int32_t>(total));
                // The import fills the stretch from 0.10 to 0.95 of the load's progress: a
                // fraction of 0.5 gives 0.525. The steps before and after it use the fixed values
                // outside that stretch.
                updateProgressThrottled(op, 0.1f + 0.85f * fraction, message);
            };
        services::persistence::PersistenceService importer;
        // The index phase's scans are gathered as the table is parsed.
        importer.setGatherIndexScans((op->flags & 1) != 0);
        auto imported = importer.importCSVToSheet(sheet.get(), op->filePath, true, true, &cancelFlag, &progress);
        logImportWarnings(importer);
        // The version 0 only fills the field for now; the real data version is entered after the
        // swap.
        GatheredScans gathered{importer.takeIndexScans(), 0};
        {
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            wrapper->searchCache.clear();
        }
        // An import that ends early because of a cancel is not reported as a parse error. It falls
        // through to the next check, which finishes without storing an error or sending a failure
        // record.
        if (!imported.isOk() && !op->isCancelled.load()) {
            reportLoadFailure(op, SS_ERROR_PARSE, imported.errorMessage().value_or("Failed to import CSV"));
            return finish(op, SS_ERROR_PARSE);
        }
        if (op->isCancelled.load()) return finish(op, SS_ERROR_OPERATION_FAILED);
        updateProgressThrottled(op, 0.95f, "Finalizing...");

        {
            // Swap, warnings, path and formula history change under one hold of the writer lock,
            // so a reader that takes the lock finds either the old table with its data or the new
            // one with its own.
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            swapInWorkbook(wrapper, std::move(workbook), sheet);
            // Must follow the swap, because swapInWorkbook empties loadWarnings.
            wrapper->loadWarnings = importer.getImportWarnings();
            wrapper->currentFilePath = op->filePath;
            if (wrapper->formulaHistory) wrapper->formulaHistory->load(op->filePath);
            // Read before the lock is released, so no writer that takes dataLock can change the
            // sheet between the swap and the moment the scans get their version.
            gathered.dataVersion = sheet->getDataVersion();
            op->csvPhaseComplete.store(true);
        }
        updateProgressThrottled(op, 1.0f, "CSV load complete!");
        reclaimMemory();
        op->csvDataReady.store(true);

        // Bit 0 of the flags asks for the index phase; the same bit decided above whether scans
        // were gathered. Without it the indexing counts as complete at once, and a single closing
        // record is sent.
        if ((op->flags & 1) == 0) {
            op->indexingComplete.store(true);
            reportIndexing(op, {true, 1.0f, 0, 0, "CSV load complete!", "", ""});
            return finish(op, SS_OK);
        }
        indexLoadedSheet(op, sheet, std::move(gathered));
        utils::MemorySnapshot("Async CSV Load - Complete", false);
        finish(op, SS_OK);
    } catch (const std::exception& e) {
        // This also catches what is thrown after the swap, for example in the index phase. The
        // load is then reported as failed although the new table is already in the handle.
        reportLoadFailure(op, SS_ERROR_NOT_INITIALIZED, std::string("Async load failed: ") + e.what());
        finish(op, SS_ERROR_NOT_INITIALIZED);
    }
}

bool fileExists(const char* path) {
    // With the error code overload, a file system error during the query does not throw; the file
    // then counts as not existing.
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

}  // namespace

namespace spreadsheet::c_api {

// Puts a freshly imported workbook in place of the handle's table; the
// caller holds the writer side of dataLock.
void swapInWorkbook(SpreadsheetWrapper* wrapper, std::shared_ptr<api::Spreadsheet> workbook,
                    std::shared_ptr<storage::Sheet> sheet) {
    auto& w = *wrapper;
    // A second owner of the old sheet, so that it outlives the changes to the handle below and can
    // be passed on with the other remains.
    auto oldSheet = w.activeSheet;
    if (oldSheet) {
        // The manager's background work is stopped first, before the sheet it belongs to is closed
        // and given away.
        if (auto* adapter = asyncAdapterOf(oldSheet.get())) adapter->getAsyncManager().stopAll();
        if (oldSheet->isPagedMode()) oldSheet->closePagedMode();
    }
    if (w.cellCache) w.cellCache->clear();
    // The old table is freed on a background thread, not under the lock:
    // the indexes of a long table take seconds to free.
    std::vector<std::shared_ptr<void>> remains = {std::shared_ptr<void>(std::move(w.searchEngine)),
                                                  std::move(w.cellCache), std::move(w.filterService),
                                                  std::move(w.spreadsheet), std::move(oldSheet)};
    // The list holds the old sheet through the local copy, so the handle's own pointer still has
    // to be dropped.
    w.activeSheet.reset();
    w.loadWarnings.clear();
    w.spreadsheet = std::move(workbook);
    w.activeSheet = std::move(sheet);
    // Runs after both pointers are set, because the services of the old table were moved out above
    // and the new ones have to belong to the new sheet.
    bindSheetServices(wrapper);
    releaseInBackground(std::move(remains));
}

// The caller holds the writer side of dataLock for the whole import, so other users of the handle
// wait until it ends. The background load takes the lock only for short steps.
int32_t loadCsvLocked(SpreadsheetWrapper* wrapper, const char* path) {
    try {
        utils::MemorySnapshot("CSV Load - Start", false);
        clearError(wrapper);
        if (!fileExists(path)) {
            storeError(wrapper, SS_ERROR_FILE_NOT_FOUND, std::string("File not found: ") + path);
            return SS_ERROR_FILE_NOT_FOUND;
        }
        // The old table stays untouched until the new one has been imported.
        auto workbook = std::make_shared<api::Spreadsheet>();
        auto sheet = workbook->getActiveSheet();
        if (!sheet) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "Failed to get active sheet");
            return SS_ERROR_NOT_INITIALIZED;
        }
        services::persistence::PersistenceService importer;
        // No cancel flag and no progress callback are passed: this load runs to its end once
        // started.
        auto imported = importer.importCSVToSheet(sheet.get(), path, true, true, nullptr, nullptr);
        logImportWarnings(importer);
        wrapper->searchCache.clear();
        if (!imported.isOk()) {
            storeError(wrapper, SS_ERROR_PARSE, imported.errorMessage().value_or("Failed to import CSV"));
            return SS_ERROR_PARSE;
        }
        swapInWorkbook(wrapper, std::move(workbook), sheet);
        wrapper->loadWarnings = importer.getImportWarnings();
        // The handle keeps the absolute path, which stays right if the working directory changes
        // later.
        wrapper->currentFilePath = fs::absolute(fs::path(path)).string();
        if (wrapper->formulaHistory) wrapper->formulaHistory->load(path);
        // Checked only after the swap, which binds the services of the new sheet. On this error
        // the new table is therefore already in place.
        if (!wrapper->navigation) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "Failed to create navigation engine");
            return SS_ERROR_NOT_INITIALIZED;
        }
        if (wrapper->historyService) wrapper->historyService->clear();
        utils::MemorySnapshot("CSV Load - After building indexes (before GC)", false);
        utils::collectGarbageLogged("CSV Load - GC cleanup");
        utils::MemorySnapshot("CSV Load - Final (after GC cleanup)", false);
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("CSV load failed: ") + e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

}  // namespace spreadsheet::c_api

extern "C" {

int32_t ss_load_csv_async(SS_Spreadsheet* handle, const SS_CSVLoadParams* params, AsyncOperation** out) {
    if (!handle || !params || !out || !params->file_path) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // Copied because the worker goes on after this call has returned, when the caller may have
    // freed the string.
    std::string path = params->file_path;
    logLine("[ss_load_csv_async] Loading file: " + path);
    char line[64];
    std::snprintf(line, sizeof line, "[ss_load_csv_async] Flags: 0x%04X", static_cast<unsigned>(params->flags));
    logLine(line);
    // A missing file is reported through the return value: no operation is created, no thread
    // starts and the callback is not called.
    if (!fileExists(params->file_path)) {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        storeError(wrapper, SS_ERROR_FILE_NOT_FOUND, "File not found: " + path);
        return SS_ERROR_FILE_NOT_FOUND;
    }
    // Declared outside the try block so that the handler can tell whether there is an operation to
    // clean up.
    AsyncOperation* op = nullptr;
    try {
        op = new AsyncOperation();
        op->wrapper = wrapper;
        op->filePath = path;
        op->flags = params->flags;
        op->csvCallback = params->callback;
        // Handed back to the callback unchanged. What it points to has to stay valid until the
        // operation is finished, as the callback runs on background threads.
        op->csvUserData = params->user_data;
        registerAsyncOperation(wrapper, op);
        // Started last, because the worker reads the fields set above without waiting for
        // anything.
        op->worker = utils::startBackgroundThread(LoadCSV, op);
        *out = op;
        return SS_OK;
    } catch (const std::exception& e) {
        if (op) {
            // The operation is taken out of the handle's register before it is deleted, so the
            // register keeps no pointer to freed memory.
            unregisterAsyncOperation(wrapper, op);
            delete op;
        }
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("Failed to start async load: ") + e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_load_csv(SS_Spreadsheet* handle, const char* path) {
    if (!handle || !path) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    return loadCsvLocked(wrapper, path);
}

// Returns the length of the whole text without a terminator, even if the buffer was shorter. A
// null buffer with capacity 0 asks for the length only. The warnings "ab" and "cde" become one
// text with a line break between them, and the result is 6.
int32_t ss_get_load_warnings(SS_Spreadsheet* handle, char* buffer, int32_t capacity) {
    if (!handle || (!buffer && capacity > 0)) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::string text;
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        for (const std::string& warning : wrapper->loadWarnings) {
            if (!text.empty()) text.push_back('\n');
            text += warning;
        }
    }
    if (capacity > 0) copyTextOut(buffer, static_cast<size_t>(capacity), text);
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

}  // extern "C"
