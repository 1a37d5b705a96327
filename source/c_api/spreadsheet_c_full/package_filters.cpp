// Row filters of the interface: statistics, the row mapping exports, clearing
// column filters, show-only-selected, the visible-row list and the background
// filter operation.

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace spreadsheet::c_api {

int32_t filterStatsLocked(SpreadsheetWrapper* wrapper, SS_FilterStats& stats, std::string* message) {
    auto& w = *wrapper;
    auto fail = [&](const char* text) {
        if (message) *message = text;
        return SS_ERROR_FILTER;
    };
    if (!w.filterService) return fail("FilterService not initialized");
    if (!w.activeSheet) return fail("No active sheet");
    auto figures = w.filterService->getStatistics();
    stats = SS_FilterStats{};
    stats.count = static_cast<int32_t>(figures.filterCount) + (w.showOnlySelected ? 1 : 0);
    stats.hidden_rows = static_cast<int32_t>(figures.hiddenRows);
    stats.visible_rows = static_cast<int32_t>(figures.visibleRows);
    stats.total_rows = w.activeSheet->getDataRange().end.row.value + 1;
    stats.collection = w.collectionFilterActive;
    stats.any_active = stats.count > 0 ? true : stats.collection;
    return SS_OK;
}

bool filterActiveLocked(SpreadsheetWrapper* wrapper) {
    // The statistics' "any active" without counting the hidden rows, which
    // the full statistics walk: this is asked on every selection call.
    auto& w = *wrapper;
    if (!w.filterService || !w.activeSheet) return false;
    return w.showOnlySelected || w.filterService->hasAnyColumnFilter() || w.collectionFilterActive;
}

}  // namespace spreadsheet::c_api

namespace {

using Reader = std::shared_lock<HandleLock>;
using Writer = std::unique_lock<HandleLock>;

// The checks of the exports that need both a sheet and the filter service;
// 0 or the stored -9.
int32_t requireSheetAndFilter(SpreadsheetWrapper* w) {
    if (!w->activeSheet) {
        storeError(w, SS_ERROR_FILTER, "No active sheet");
        return SS_ERROR_FILTER;
    }
    if (!w->filterService) {
        storeError(w, SS_ERROR_FILTER, "Filter service not initialized");
        return SS_ERROR_FILTER;
    }
    return SS_OK;
}

int32_t filterServiceMissing(SpreadsheetWrapper* w) {
    storeError(w, SS_ERROR_FILTER, "FilterService not initialized");
    return SS_ERROR_FILTER;
}

// Runs a change under the writer side; an exception is stored as -11.
template <typename Body>
int32_t underWriter(SpreadsheetWrapper* w, Body&& body) {
    return runLocked<Writer>(w, SS_ERROR_OPERATION_FAILED, "", std::forward<Body>(body), true);
}

// The background filter: applies the pattern as ss_filter_apply_pattern
// does, judging the rows while readers (the window's paints) go on.
void runFilterWorker(AsyncOperation* op, int32_t column, std::string pattern, std::shared_ptr<SaveTurn> turn) {
    SpreadsheetWrapper* w = op->wrapper;
    int32_t result = SS_OK;
    op->progress.store(0.0f);
    op->rowsProcessed.store(0);
    if (op->isCancelled.load()) {
        result = SS_ERROR_OPERATION_FAILED;
    } else {
        try {
            // Spans finish in any order on several threads: the share only rises.
            auto progress = [op](double share) {
                const float next = static_cast<float>(0.05 + 0.9 * share);
                float seen = op->progress.load();
                while (seen < next && !op->progress.compare_exchange_weak(seen, next)) {
                }
            };
            // Started while a save reads the table: the rows are judged once
            // it ended, after the changes started before this filter.
            result = turn->wait(&op->isCancelled)
                         ? applyPatternInBackground(w, column, pattern.c_str(), false, &op->isCancelled, progress)
                         : SS_ERROR_OPERATION_FAILED;
            if (result == SS_OK) {
                // The rows the filters now show, listed here: the window maps
                // and copies them once the filter ended, and would otherwise
                // walk every row of the table on its own thread.
                {
                    Reader guard(w->dataLock);
                    primeVisibleRows(w);
                }
                op->rowsProcessed.store(1);
                op->totalRows.store(1);
                op->progress.store(1.0f);
            }
        } catch (const std::exception& e) {
            Writer guard(w->dataLock);
            storeError(w, SS_ERROR_NOT_INITIALIZED, std::string("Async filter failed: ") + e.what());
            result = SS_ERROR_NOT_INITIALIZED;
        }
    }
    turn.reset();
    {
        std::lock_guard<std::mutex> guard(op->opMutex);
        op->resultCode = result;
    }
    op->isComplete.store(true);
}

}  // namespace

extern "C" {

int32_t ss_filter_get_stats(SS_Spreadsheet* handle, SS_FilterStats* stats) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !stats) return SS_ERROR_NULL_POINTER;
    Reader guard(w->dataLock);
    try {
        std::string message;
        int32_t code = filterStatsLocked(w, *stats, &message);
        if (code != SS_OK) storeError(w, code, message);
        return code;
    } catch (const std::exception& e) {
        storeError(w, SS_ERROR_OPERATION_FAILED, e.what());
        return SS_ERROR_OPERATION_FAILED;
    }
}

int32_t ss_logical_to_physical_row(SS_Spreadsheet* handle, int32_t logical) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || logical < 0) return -1;
    Reader guard(w->dataLock);
    return logicalToPhysicalLocked(w, logical);
}

int32_t ss_physical_to_logical_row(SS_Spreadsheet* handle, int32_t physical) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || physical < 0) return -1;
    Reader guard(w->dataLock);
    return physicalToLogicalLocked(w, physical);
}

int32_t ss_filter_clear(SS_Spreadsheet* handle, int32_t column) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    return underWriter(w, [&]() -> int32_t {
        if (!w->filterService) return filterServiceMissing(w);
        clearError(w);
        // The service's answer is not the caller's concern: a column without
        // a filter is already clear.
        if (column >= 0) (void)clearColumnFilterLocked(w, column);
        clearError(w);
        invalidateVisibleRows(w);
        return SS_OK;
    });
}

int32_t ss_filter_clear_all(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    return underWriter(w, [&]() -> int32_t {
        if (!w->filterService) return filterServiceMissing(w);
        clearError(w);
        w->showOnlySelected = false;
        w->selectedRowSet.clear();
        syncRowFilters(w);
        w->filterService->clearAllFilters();
        // The collection filter, when on, still hides the rows outside it.
        reapplyRowFilters(w);
        return SS_OK;
    });
}

int32_t ss_filter_show_only_selected(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    return underWriter(w, [&]() -> int32_t {
        if (int32_t code = requireSheetAndFilter(w); code != SS_OK) return code;
        clearError(w);
        const auto& selection = w->activeSheet->getSelection();
        if (selection.empty()) {
            storeError(w, SS_ERROR_OPERATION_FAILED, "No cells selected");
            return SS_ERROR_OPERATION_FAILED;
        }
        w->selectedRowSet.clear();
        for (const auto& range : selection)
            for (int64_t row = range.start.row.value; row <= range.end.row.value; ++row)
                if (row >= 0) w->selectedRowSet[static_cast<uint64_t>(row)] = true;
        w->showOnlySelected = true;
        // The selected rows stay subject to the column filters and the
        // collection filter: only rows in every row filter in force show.
        reapplyRowFilters(w);
        return SS_OK;
    });
}

int32_t ss_filter_clear_show_selected(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    return underWriter(w, [&]() -> int32_t {
        if (int32_t code = requireSheetAndFilter(w); code != SS_OK) return code;
        clearError(w);
        w->showOnlySelected = false;
        w->selectedRowSet.clear();
        // Rows come back only as far as the column filters and the
        // collection filter that remain let them.
        reapplyRowFilters(w);
        return SS_OK;
    });
}

int32_t ss_get_visible_rows(SS_Spreadsheet* handle, int32_t* out, int32_t max, int32_t* count) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !count) return SS_ERROR_NULL_POINTER;
    Reader guard(w->dataLock);
    try {
        if (int32_t code = requireSheetAndFilter(w); code != SS_OK) return code;
        clearError(w);
        if (!out) {
            *count = static_cast<int32_t>(countVisibleRows(w));
            return SS_OK;
        }
        *count = static_cast<int32_t>(copyVisibleRows(w, out, max));
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(w, SS_ERROR_OPERATION_FAILED, e.what());
        return SS_ERROR_OPERATION_FAILED;
    }
}

int32_t ss_is_row_hidden(SS_Spreadsheet* handle, int32_t row) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return -1;
    Reader guard(w->dataLock);
    if (!w->filterService) return -1;
    if (row < 0) return 0;
    return isRowHiddenLocked(w, row) ? 1 : 0;
}

int32_t ss_search_set_include_hidden_rows(SS_Spreadsheet* handle, int32_t flag) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    {
        // The window sets it before every search: when it holds already, the
        // reader side answers, beside a save that reads the table.
        Reader reader(w->dataLock);
        if (w->searchEngine && w->searchEngine->searchesHiddenRows() == (flag != 0)) return SS_OK;
    }
    Writer guard(w->dataLock);
    if (!w->searchEngine) {
        storeError(w, SS_ERROR_NOT_INITIALIZED, "Search engine not initialized");
        return SS_ERROR_NOT_INITIALIZED;
    }
    w->searchEngine->setSearchHiddenRows(flag != 0);
    return SS_OK;
}

int32_t ss_filter_apply_async(SS_Spreadsheet* handle, int32_t column, const char* pattern, AsyncOperation** out) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !pattern || !out) return SS_ERROR_NULL_POINTER;
    AsyncOperation* op = nullptr;
    try {
        op = new AsyncOperation();
        op->wrapper = w;
        op->startTimeMs.store(wallClockMs());
        registerAsyncOperation(w, op);
        op->worker = utils::startBackgroundThread(runFilterWorker, op, column, std::string(pattern),
                                                  std::make_shared<SaveTurn>(w, false));
    } catch (const std::exception& e) {
        if (op) {
            unregisterAsyncOperation(w, op);
            delete op;
        }
        Writer guard(w->dataLock);
        storeError(w, SS_ERROR_NOT_INITIALIZED, std::string("Failed to start async filter: ") + e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
    *out = op;
    return SS_OK;
}

}  // extern "C"
