// Index rebuilds through the C interface: whether any column is dirty, and the
// workers that rebuild the dirty columns, every column or one column.

#include <functional>
#include <optional>

#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::formatText;
using services::indexing::IndexManager;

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

// The worker of ss_rebuild_dirty_indexes_async. It holds the writer side of
// dataLock from the search for dirty columns to the end, so the callbacks of
// that part run under it.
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
    {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        try {
            auto* sheet = wrapper->activeSheet.get();
            auto indexes = sheet ? sheet->getIndexManager() : nullptr;
            auto* adapter = asyncAdapterOf(sheet);
            if (!sheet || !indexes || !adapter) {
                guard.unlock();
                return finishOperation(op, SS_OK);
            }
            auto& manager = adapter->getAsyncManager();
            int32_t lastColumn = lastDataColumn(sheet);
            logLine(formatText("[RebuildDirtyAsync] Checking columns 0-%d for dirty state", lastColumn));
            std::vector<int32_t> dirty;
            for (int32_t c = 0; c <= lastColumn; ++c) {
                if (!manager.isDirty(static_cast<uint64_t>(c))) continue;
                logLine(formatText("[RebuildDirtyAsync] Column %d is DIRTY - adding to rebuild list", c));
                dirty.push_back(c);
            }
            auto n = static_cast<int32_t>(dirty.size());
            logLine(formatText("[RebuildDirtyAsync] Total dirty columns found: %d", n));
            if (n == 0) {
                logLine("[RebuildDirtyAsync] No dirty columns, nothing to rebuild");
                fireGlobal(wrapper, globalStatus(SS_GLOBAL_INDEXING_COMPLETE, 0, 0, 0, 1.0f, 1.0f));
                guard.unlock();
                return finishOperation(op, SS_OK);
            }
            logLine(formatText("[RebuildDirtyAsync] Found %d dirty columns to rebuild", n));
            op->indexingTotalColumns.store(n);
            op->indexingPhase.store(2);
            fireGlobal(wrapper, globalStatus(SS_GLOBAL_INDEXING_IN_PROGRESS, n, 0, 0, 0.0f, 0.0f));
            int32_t completed = 0;
            for (int32_t c : dirty) {
                if (op->isCancelled.load()) {
                    logLine("[RebuildDirtyAsync] Cancelled");
                    result = SS_ERROR_CANCELLED;
                    break;
                }
                logLine(formatText("[RebuildDirtyAsync] Rebuilding column %d (%d/%d)", c, completed + 1, n));
                auto values = sheet->getColumnValues(static_cast<uint64_t>(c));
                logLine(formatText("[RebuildDirtyAsync] Column %d has %d values", c, static_cast<int>(values.size())));
                if (values.empty()) {
                    logLine(formatText("[RebuildDirtyAsync] WARNING: Column %d has no data, skipping", c));
                } else {
                    logLine(formatText("[RebuildDirtyAsync] Building index for column %d...", c));
                    indexes->buildIndex(static_cast<uint64_t>(c), values, kDetectKindHint);
                    if (manager.hasHMTIndex(static_cast<uint64_t>(c))) {
                        logLine(formatText("[RebuildDirtyAsync] Rebuilding HMT index for column %d...", c));
                        manager.buildHMTIndex(static_cast<uint64_t>(c), values);
                        logLine(formatText("[RebuildDirtyAsync] HMT index rebuilt for column %d", c));
                    }
                    logLine(formatText("[RebuildDirtyAsync] Index built for column %d, isDirty now=%s", c,
                                       manager.isDirty(static_cast<uint64_t>(c)) ? "true" : "false"));
                }
                ++completed;
                op->indexingCompletedColumns.store(completed);
                float fraction = static_cast<float>(completed) / static_cast<float>(n);
                op->progress.store(fraction);
                fireGlobal(wrapper, globalStatus(SS_GLOBAL_INDEXING_IN_PROGRESS, n, completed, c, 1.0f, fraction));
            }
            // A cancelled run reports how far it came.
            float fraction = static_cast<float>(completed) / static_cast<float>(n);
            if (result != SS_OK)
                last = globalStatus(SS_GLOBAL_INDEXING_COMPLETE, n, completed, -1, fraction, fraction);
        } catch (const std::exception& e) {
            logLine(std::string("[RebuildDirtyAsync] ERROR: ") + e.what());
        }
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

// Reads a column for a rebuild; false (skipped, indexes as they are) for a
// column without type specification.
bool readTypedColumn(storage::Sheet* sheet, int32_t c, services::indexing::ColumnValues& values, int32_t& kind) {
    kind = columnSpecKind(sheet, c);
    if (kind == 0) return false;
    values = sheet->getColumnValues(static_cast<uint64_t>(c));
    return true;
}

// A rebuild's frame: the indexing phases and callbacks, the cancel checks and
// the writer side of the data lock around the body. The body returns a result
// to finish at once with (a cancel, nothing to rebuild), or nothing to end
// normally with phase 3.
void runRebuild(AsyncOperation* op, const std::function<std::optional<int32_t>()>& body) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    if (op->isCancelled.load()) return finishOperation(op, SS_ERROR_CANCELLED);
    op->indexingPhase.store(1);
    fireIndexingCallback(op, 0, 1);
    if (op->isCancelled.load()) return finishOperation(op, SS_ERROR_CANCELLED);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    if (op->isCancelled.load()) {
        guard.unlock();
        return finishOperation(op, SS_ERROR_CANCELLED);
    }
    try {
        if (std::optional<int32_t> early = body()) {
            guard.unlock();
            return finishOperation(op, *early);
        }
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("Index rebuild failed: ") + e.what());
        guard.unlock();
        return finishOperation(op, SS_ERROR_NOT_INITIALIZED);
    }
    op->indexingPhase.store(3);
    op->progress.store(1.0f);
    fireIndexingCallback(op, 2, 3);
    guard.unlock();
    finishOperation(op, SS_OK);
}

void asyncRebuildAllIndexesWorker(AsyncOperation* op) {
    runRebuild(op, [op]() -> std::optional<int32_t> {
        auto* sheet = op->wrapper->activeSheet.get();
        auto* adapter = asyncAdapterOf(sheet);
        if (!adapter) return std::nullopt;
        auto& manager = adapter->getAsyncManager();
        int32_t count = lastDataColumn(sheet) + 1;
        op->indexingTotalColumns.store(count);
        op->indexingPhase.store(2);
        fireIndexingCallback(op, 1, 2);
        for (int32_t c = 0; c < count; ++c) {
            if (op->isCancelled.load()) return SS_ERROR_CANCELLED;
            op->indexingCurrentColumn.store(c);
            services::indexing::ColumnValues values;
            int32_t kind = 0;
            if (readTypedColumn(sheet, c, values, kind)) {
                auto column = static_cast<uint64_t>(c);
                manager.removeIndex(column);
                manager.removeHMTIndex(column);
                manager.buildIndex(column, values, kind);
            }
            op->indexingCompletedColumns.store(c + 1);
            op->progress.store(static_cast<float>(c + 1) / static_cast<float>(count));
        }
        return std::nullopt;
    });
}

void asyncRebuildColumnIndexWorker(AsyncOperation* op) {
    runRebuild(op, [op]() -> std::optional<int32_t> {
        const int32_t c = op->column;
        auto* sheet = op->wrapper->activeSheet.get();
        auto* adapter = asyncAdapterOf(sheet);
        if (!adapter) return SS_OK;
        op->indexingPhase.store(2);
        fireIndexingCallback(op, 1, 2);
        services::indexing::ColumnValues values;
        int32_t kind = 0;
        bool typed = readTypedColumn(sheet, c, values, kind);
        if (op->isCancelled.load()) return SS_ERROR_CANCELLED;
        if (typed) {
            auto column = static_cast<uint64_t>(c);
            auto& manager = adapter->getAsyncManager();
            bool all = !op->indexKindText;
            IndexKindName kindName = all ? IndexKindName::Unknown : parseIndexKind(*op->indexKindText);
            if (all || kindName == IndexKindName::Hmt) manager.removeHMTIndex(column);
            manager.editLiveStore([&](IndexManager& live) {
                if (all || kindName == IndexKindName::Art) live.removeTextKeyIndex(column);
                if (all || kindName == IndexKindName::Range) live.removeRangeIndex(column);
                if (all || kindName == IndexKindName::Bool) live.removeBoolIndex(column);
                live.forgetValueType(column);
            });
            manager.buildIndex(column, values, kind);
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
        for (int32_t c = 0; c <= lastDataColumn(sheet); ++c) {
            if (manager.isDirty(static_cast<uint64_t>(c))) {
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
        std::thread(RebuildDirtyUnowned, op).detach();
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
