// Index rebuilds through the C interface: whether any column is dirty, and the
// workers that rebuild the dirty columns, every column or one column.

#include <functional>
#include <optional>
#include <span>

#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::formatText;

namespace {

// Lets the manager detect a column's index kind from its values.
constexpr int32_t kDetectKindHint = 4;

// The last column of the sheet's data range (-1 for an empty sheet).
int32_t lastDataColumn(storage::Sheet* sheet) { return sheet->getDataRange().end.column.value; }

// Calls the handle-wide callback, if any, with one status record.
void fireGlobal(SpreadsheetWrapper* wrapper, const SS_GlobalIndexingStatus& status) {
    if (wrapper->globalIndexingCallback) wrapper->globalIndexingCallback(&status, wrapper->globalIndexingUserData);
}

SS_GlobalIndexingStatus globalStatus(int32_t state, int32_t total, int32_t completed, int32_t current, float step,
                                     float overall) {
    SS_GlobalIndexingStatus status{};
    status.state = state;
    status.total_columns = total;
    status.completed_columns = completed;
    status.current_column = current;
    status.step_progress = step;
    status.overall_progress = overall;
    return status;
}

// Tries a rebuild overtaken by writes makes before the column is left dirty.
constexpr int kRebuildAttempts = 3;

// Rebuilds one column's index outside the writer lock: its values are read
// span by span, each span under the reader side of dataLock, the structures
// are built from them and swapped in under the manager's own short hold, and
// a fuzzy index the column had is rebuilt the same way, whatever kind the
// column now has (it is dropped only when the column holds no text). A
// write that came while the values were read leaves the column dirty: it is
// read again, and after the last try left dirty, never installed as current. `kind` 0: chosen from the
// values. False when cancelled.
bool rebuildColumnBySpans(AsyncOperation* op, const std::shared_ptr<storage::Sheet>& sheet,
                          services::indexing::AsyncIndexManager& manager, int32_t c, int32_t kind, bool keepFuzzy) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    const auto column = static_cast<uint64_t>(c);
    uint64_t rows = 0;
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        rows = indexRowCount(sheet.get());
    }
    const bool hadFuzzy = manager.hasHMTIndex(column);
    auto read = [wrapper, sheet, column](uint64_t, uint64_t firstRow, uint64_t count,
                                         std::span<services::indexing::ColumnScan::SpanGatherer> gatherers) {
        const uint64_t columns[] = {column};
        gatherSpan(wrapper, *sheet, columns, firstRow, count, gatherers);
    };
    auto chooseKind = [kind](const services::indexing::ValueKindCounts& counts) {
        return kind != 0 ? kind : services::indexing::chooseValueKind(counts, kDetectKindHint);
    };
    for (int attempt = 0; attempt < kRebuildAttempts; ++attempt) {
        if (op->isCancelled.load()) return false;
        if (!manager.buildColumnListFromSpans({column}, rows, read, 1, chooseKind, &op->isCancelled, {}))
            return false;
        if (hadFuzzy && keepFuzzy)
            manager.refreshHMTIndexFromSpans(column, rows, columnSpanSource(wrapper, sheet, c), &op->isCancelled, {});
        if (!manager.isDirty(column)) return true;
        logLine(formatText("[IndexRebuild] Column %d was written while it was read, reading it again", c));
    }
    return true;
}

// The worker of ss_rebuild_dirty_indexes_async. Its completion is reported
// in every case: the last callback (state 3), then the operation completes.
void RebuildDirtyAsync(AsyncOperation* op) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    logLine("[RebuildDirtyAsync] Starting async dirty index rebuild");
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        logLine(std::string("[RebuildDirtyAsync] globalIndexingCallback=") +
                (wrapper->globalIndexingCallback ? "SET" : "NULL"));
        op->indexingPhase.store(1);
        fireGlobal(wrapper, globalStatus(SS_GLOBAL_INDEXING_STARTED, 0, 0, 0, 0.0f, 0.0f));
    }
    int32_t result = SS_OK;
    SS_GlobalIndexingStatus last = globalStatus(SS_GLOBAL_INDEXING_COMPLETE, 0, 0, 0, 1.0f, 1.0f);
    // The columns to rebuild are found under the reader side of dataLock;
    // each is then rebuilt outside it (rebuildColumnBySpans), so edits and
    // paints go on meanwhile, and the callbacks run under the reader side.
    try {
        std::shared_ptr<storage::Sheet> sheet;
        services::indexing::AsyncIndexManagerAdapter* adapter = nullptr;
        std::vector<int32_t> dirty;
        {
            std::shared_lock<HandleLock> guard(wrapper->dataLock);
            sheet = wrapper->activeSheet;
            adapter = asyncAdapterOf(sheet.get());
            if (!sheet || !sheet->getIndexManager() || !adapter) {
                guard.unlock();
                return finishOperation(op, SS_OK);
            }
            auto& manager = adapter->getAsyncManager();
            int32_t lastColumn = lastDataColumn(sheet.get());
            logLine(formatText("[RebuildDirtyAsync] Checking columns 0-%d for dirty state", lastColumn));
            // Indexes are kept per stored column: those the shown columns
            // show (each once), wherever the column order put them.
            for (int32_t shown = 0; shown <= lastColumn; ++shown) {
                const uint64_t stored = sheet->storedColumnOf(static_cast<uint64_t>(shown));
                if (sheet->shownColumnOf(stored) != static_cast<uint64_t>(shown) || !manager.isDirty(stored)) continue;
                const auto c = static_cast<int32_t>(stored);
                logLine(formatText("[RebuildDirtyAsync] Column %d is DIRTY - adding to rebuild list", c));
                dirty.push_back(c);
            }
        }
        auto& manager = adapter->getAsyncManager();
        auto n = static_cast<int32_t>(dirty.size());
        logLine(formatText("[RebuildDirtyAsync] Total dirty columns found: %d", n));
        if (n == 0) {
            logLine("[RebuildDirtyAsync] No dirty columns, nothing to rebuild");
            {
                std::shared_lock<HandleLock> guard(wrapper->dataLock);
                fireGlobal(wrapper, globalStatus(SS_GLOBAL_INDEXING_COMPLETE, 0, 0, 0, 1.0f, 1.0f));
            }
            return finishOperation(op, SS_OK);
        }
        logLine(formatText("[RebuildDirtyAsync] Found %d dirty columns to rebuild", n));
        op->indexingTotalColumns.store(n);
        op->indexingPhase.store(2);
        {
            std::shared_lock<HandleLock> guard(wrapper->dataLock);
            fireGlobal(wrapper, globalStatus(SS_GLOBAL_INDEXING_IN_PROGRESS, n, 0, 0, 0.0f, 0.0f));
        }
        int32_t completed = 0;
        for (int32_t c : dirty) {
            if (op->isCancelled.load()) {
                logLine("[RebuildDirtyAsync] Cancelled");
                result = SS_ERROR_CANCELLED;
                break;
            }
            logLine(formatText("[RebuildDirtyAsync] Rebuilding column %d (%d/%d)", c, completed + 1, n));
            uint64_t rows = 0;
            {
                std::shared_lock<HandleLock> guard(wrapper->dataLock);
                rows = indexRowCount(sheet.get());
            }
            logLine(formatText("[RebuildDirtyAsync] Column %d has %d values", c, static_cast<int>(rows)));
            // A column a replace left with its changes is patched with them.
            bool patched = false;
            if (rows != 0) {
                std::shared_lock<HandleLock> guard(wrapper->dataLock);
                patched = manager.applyKeptChanges(static_cast<uint64_t>(c));
            }
            if (rows == 0) {
                logLine(formatText("[RebuildDirtyAsync] WARNING: Column %d has no data, skipping", c));
            } else if (patched) {
                logLine(formatText("[RebuildDirtyAsync] Column %d patched with the changes kept for it", c));
            } else {
                logLine(formatText("[RebuildDirtyAsync] Building index for column %d...", c));
                if (!rebuildColumnBySpans(op, sheet, manager, c, 0, true)) {
                    logLine("[RebuildDirtyAsync] Cancelled");
                    result = SS_ERROR_CANCELLED;
                    break;
                }
                logLine(formatText("[RebuildDirtyAsync] Index built for column %d, isDirty now=%s", c,
                                   manager.isDirty(static_cast<uint64_t>(c)) ? "true" : "false"));
            }
            ++completed;
            op->indexingCompletedColumns.store(completed);
            float fraction = static_cast<float>(completed) / static_cast<float>(n);
            op->progress.store(fraction);
            std::shared_lock<HandleLock> guard(wrapper->dataLock);
            fireGlobal(wrapper, globalStatus(SS_GLOBAL_INDEXING_IN_PROGRESS, n, completed, c, 1.0f, fraction));
        }
        // A cancelled run reports how far it came.
        float fraction = static_cast<float>(completed) / static_cast<float>(n);
        if (result != SS_OK) last = globalStatus(SS_GLOBAL_INDEXING_COMPLETE, n, completed, -1, fraction, fraction);
    } catch (const std::exception& e) {
        logLine(std::string("[RebuildDirtyAsync] ERROR: ") + e.what());
    }
    op->indexingPhase.store(3);
    if (result == SS_OK) op->progress.store(1.0f);
    logLine("[RebuildDirtyAsync] Completed");
    // The last callback comes before completion: a caller that sees the
    // operation complete may free what its callback uses.
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        fireGlobal(wrapper, last);
    }
    finishOperation(op, result);
}

// A dirty rebuild started without an out pointer: it unregisters and frees
// its own operation (and a handle destroyed meanwhile goes with it).
void RebuildDirtyUnowned(AsyncOperation* op) {
    RebuildDirtyAsync(op);
    SpreadsheetWrapper* wrapper = op->wrapper;
    op->wrapper = nullptr;
    unregisterAsyncOperation(wrapper, op);
    delete op;
}

// A rebuild's frame: the indexing phases and callbacks and the cancel checks
// around the body, which reads what it needs under the reader side of the
// data lock and rebuilds outside it. The body returns a result to finish at
// once with (a cancel, nothing to rebuild), or nothing to end normally with
// phase 3.
void runRebuild(AsyncOperation* op, const std::function<std::optional<int32_t>()>& body) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    if (op->isCancelled.load()) return finishOperation(op, SS_ERROR_CANCELLED);
    op->indexingPhase.store(1);
    fireIndexingCallback(op, 0, 1);
    if (op->isCancelled.load()) return finishOperation(op, SS_ERROR_CANCELLED);
    try {
        if (std::optional<int32_t> early = body()) return finishOperation(op, *early);
    } catch (const std::exception& e) {
        {
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("Index rebuild failed: ") + e.what());
        }
        return finishOperation(op, SS_ERROR_NOT_INITIALIZED);
    }
    op->indexingPhase.store(3);
    op->progress.store(1.0f);
    fireIndexingCallback(op, 2, 3);
    finishOperation(op, SS_OK);
}

// The sheet and its manager as a rebuild starts, read under the reader side.
struct RebuildTarget {
    std::shared_ptr<storage::Sheet> sheet;
    services::indexing::AsyncIndexManager* manager = nullptr;
    int32_t lastColumn = -1;
};

RebuildTarget rebuildTarget(SpreadsheetWrapper* wrapper) {
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    RebuildTarget target;
    target.sheet = wrapper->activeSheet;
    if (auto* adapter = asyncAdapterOf(target.sheet.get())) {
        target.manager = &adapter->getAsyncManager();
        target.lastColumn = lastDataColumn(target.sheet.get());
    }
    return target;
}

// The kind of a column's type specification; 0 (skipped, indexes as they
// are) for a column without one.
int32_t typedKind(SpreadsheetWrapper* wrapper, const std::shared_ptr<storage::Sheet>& sheet, int32_t c) {
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    return columnSpecKind(sheet.get(), c);
}

void asyncRebuildAllIndexesWorker(AsyncOperation* op) {
    runRebuild(op, [op]() -> std::optional<int32_t> {
        RebuildTarget target = rebuildTarget(op->wrapper);
        if (!target.manager) return std::nullopt;
        int32_t count = target.lastColumn + 1;
        op->indexingTotalColumns.store(count);
        op->indexingPhase.store(2);
        fireIndexingCallback(op, 1, 2);
        for (int32_t shown = 0; shown < count; ++shown) {
            if (op->isCancelled.load()) return SS_ERROR_CANCELLED;
            op->indexingCurrentColumn.store(shown);
            // Every kind the column had is rebuilt, its fuzzy index included,
            // in the stored column shown there.
            const int32_t c = storedColumnAtReading(op->wrapper, shown);
            if (int32_t kind = typedKind(op->wrapper, target.sheet, c); kind != 0) {
                if (!rebuildColumnBySpans(op, target.sheet, *target.manager, c, kind, true)) return SS_ERROR_CANCELLED;
            }
            op->indexingCompletedColumns.store(shown + 1);
            op->progress.store(static_cast<float>(shown + 1) / static_cast<float>(count));
        }
        return std::nullopt;
    });
}

void asyncRebuildColumnIndexWorker(AsyncOperation* op) {
    runRebuild(op, [op]() -> std::optional<int32_t> {
        // The stored column shown at the caller's column (the starter takes
        // no lock: it may be called while the caller holds the table).
        const int32_t c = storedColumnAtReading(op->wrapper, op->column);
        RebuildTarget target = rebuildTarget(op->wrapper);
        if (!target.manager) return SS_OK;
        op->indexingPhase.store(2);
        fireIndexingCallback(op, 1, 2);
        int32_t kind = typedKind(op->wrapper, target.sheet, c);
        if (op->isCancelled.load()) return SS_ERROR_CANCELLED;
        if (kind != 0) {
            auto column = static_cast<uint64_t>(c);
            bool all = !op->indexKindText;
            IndexKindName kindName = all ? IndexKindName::Unknown : parseIndexKind(*op->indexKindText);
            // Naming the fuzzy kind drops it; a rebuild of all kinds (after a
            // replace, say) keeps every kind the column had, rebuilt.
            if (kindName == IndexKindName::Hmt) target.manager->removeHMTIndex(column);
            // Changes a replace left for the column are taken in, as the
            // dirty rebuild takes them, instead of reading the column: its
            // structures then are what a build over its values makes.
            if (all) {
                std::shared_lock<HandleLock> guard(op->wrapper->dataLock);
                if (target.manager->applyKeptChanges(column)) return std::nullopt;
            }
            if (!rebuildColumnBySpans(op, target.sheet, *target.manager, c, kind, true)) return SS_ERROR_CANCELLED;
        }
        return std::nullopt;
    });
}

}  // namespace

extern "C" {

int32_t ss_has_dirty_indexes(SS_Spreadsheet* handle, int32_t* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    clearError(wrapper);
    *out = 0;
    try {
        auto* sheet = wrapper->activeSheet.get();
        if (!sheet) {
            logLine("[ss_has_dirty_indexes] No active sheet");
            return SS_OK;
        }
        if (!sheet->getIndexManager()) {
            logLine("[ss_has_dirty_indexes] No index manager");
            return SS_OK;
        }
        auto* adapter = asyncAdapterOf(sheet);
        if (!adapter) {
            logLine("[ss_has_dirty_indexes] Not AsyncIndexManagerAdapter");
            return SS_OK;
        }
        auto& manager = adapter->getAsyncManager();
        logLine(formatText("[ss_has_dirty_indexes] Checking columns 0-%d for dirty state", lastDataColumn(sheet)));
        // Indexes are kept per stored column: those the shown columns show.
        for (int32_t c = 0; c <= lastDataColumn(sheet); ++c) {
            if (manager.isDirty(static_cast<uint64_t>(storedColumnAt(wrapper, c)))) {
                logLine(formatText("[ss_has_dirty_indexes] Column %d is DIRTY", c));
                *out = 1;
                return SS_OK;
            }
        }
        logLine("[ss_has_dirty_indexes] No dirty columns found");
    } catch (const std::exception& e) {
        logLine(std::string("[ss_has_dirty_indexes] ERROR: ") + e.what());
    }
    return SS_OK;
}

int32_t ss_rebuild_dirty_indexes_async(SS_Spreadsheet* handle, AsyncOperation** out) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    if (out) {
        AsyncOperation* op = startIndexOperation(wrapper, SS_INDEX_OP_TEXT_KEY_COLUMN, -1, RebuildDirtyAsync);
        if (!op) return SS_ERROR_NOT_INITIALIZED;
        *out = op;
        return SS_OK;
    }
    // Nobody can destroy an operation the caller never saw: it ends itself.
    AsyncOperation* op = nullptr;
    try {
        op = new AsyncOperation();
        op->wrapper = wrapper;
        op->operationKind = SS_INDEX_OP_TEXT_KEY_COLUMN;
        registerAsyncOperation(wrapper, op);
        utils::startBackgroundThread(RebuildDirtyUnowned, op).detach();
        return SS_OK;
    } catch (const std::exception& e) {
        if (op) {
            unregisterAsyncOperation(wrapper, op);
            delete op;
        }
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("Failed to start index operation: ") + e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_rebuild_all_indexes_async(SS_Spreadsheet* handle, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    AsyncOperation* op = startIndexOperation(static_cast<SpreadsheetWrapper*>(handle), SS_INDEX_OP_REBUILD_ALL, -1,
                                             asyncRebuildAllIndexesWorker);
    if (!op) return SS_ERROR_NOT_INITIALIZED;
    *out = op;
    return SS_OK;
}

int32_t ss_rebuild_column_index_async(SS_Spreadsheet* handle, int32_t column, const char* index_kind,
                                      AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    if (index_kind && !isValidUtf8Text(index_kind)) {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        return invalidUtf8(wrapper);
    }
    AsyncOperation* op = startIndexOperation(wrapper, SS_INDEX_OP_REBUILD_COLUMN, column,
                                             asyncRebuildColumnIndexWorker, index_kind);
    if (!op) return SS_ERROR_NOT_INITIALIZED;
    *out = op;
    return SS_OK;
}

}  // extern "C"
