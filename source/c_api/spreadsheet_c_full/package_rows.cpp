// Shared internals of the interface: the visible-row cache and the mapping
// between logical rows (positions among the visible rows) and physical rows,
// the upkeep after edits, and the checks of text arguments.

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::c_api {

namespace {

// Rows 0 .. data range end of the active sheet, 0 without a sheet.
int64_t dataRowCount(SpreadsheetWrapper* wrapper) {
    if (!wrapper->activeSheet) return 0;
    // Rows written past the end while a save runs count as they will.
    const int32_t last = std::max(wrapper->activeSheet->getDataRange().end.row.value, lastQueuedRow(wrapper));
    return static_cast<int64_t>(last) + 1;
}

// The visible rows as the filters give them; `fallBack` takes every row
// when none is visible (the cache's rule), and says so in `fellBack`.
std::vector<int32_t> visibleRowsOf(SpreadsheetWrapper* wrapper, bool fallBack, bool* fellBack = nullptr) {
    std::vector<int32_t> rows;
    auto& w = *wrapper;
    if (!w.activeSheet || !w.filterService) return rows;
    int64_t count = dataRowCount(wrapper);
    auto& filter = *w.filterService;
    if (w.collectionFilterActive && !w.collectionRows.empty()) {
        rows.reserve(w.collectionRows.size());
        for (const auto& [row, present] : w.collectionRows) {
            if (present && static_cast<int64_t>(row) < count && filter.isRowVisible(row))
                rows.push_back(static_cast<int32_t>(row));
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    if (count > 0) {
        const auto& hidden = filter.hiddenRowSet();
        rows.reserve(static_cast<size_t>(count) - hidden.countIn(0, static_cast<uint64_t>(count - 1)));
        hidden.forEachAbsentIn(0, static_cast<uint64_t>(count - 1),
                               [&](uint64_t row) { rows.push_back(static_cast<int32_t>(row)); });
    }
    if (rows.empty() && fallBack) {
        rows.resize(static_cast<size_t>(count));
        for (int64_t row = 0; row < count; ++row) rows[static_cast<size_t>(row)] = static_cast<int32_t>(row);
        if (fellBack) *fellBack = true;
    }
    return rows;
}

// The cache made when invalid; the caller holds visibleRowsMutex.
const std::vector<int32_t>& visibleRowsCacheLocked(SpreadsheetWrapper* wrapper) {
    if (!wrapper->visibleRowsValid) {
        bool fellBack = false;
        wrapper->visibleRowsCache = visibleRowsOf(wrapper, true, &fellBack);
        wrapper->visibleRowsShown = fellBack ? 0 : static_cast<int64_t>(wrapper->visibleRowsCache.size());
        wrapper->visibleRowsOfRows = dataRowCount(wrapper);
        wrapper->visibleRowsOfChanges = wrapper->filterService ? wrapper->filterService->changeCount() : 0;
        wrapper->visibleRowsValid = true;
    }
    return wrapper->visibleRowsCache;
}

// Whether the cache is made and holds for the table and its filters as they
// are now (rows written past the end meanwhile do not invalidate it), so
// that the visible rows read from it are those a walk would give; the caller
// holds visibleRowsMutex and either side of dataLock.
bool visibleRowsCacheHolds(SpreadsheetWrapper* wrapper) {
    return wrapper->visibleRowsValid && wrapper->visibleRowsOfRows == dataRowCount(wrapper) && wrapper->filterService &&
           wrapper->visibleRowsOfChanges == wrapper->filterService->changeCount();
}

}  // namespace

std::vector<int32_t> getVisibleRows(SpreadsheetWrapper* wrapper) {
    std::lock_guard<std::mutex> guard(wrapper->visibleRowsMutex);
    return visibleRowsCacheLocked(wrapper);
}

void primeVisibleRows(SpreadsheetWrapper* wrapper) {
    if (!rowFilterActive(wrapper)) return;
    std::lock_guard<std::mutex> guard(wrapper->visibleRowsMutex);
    visibleRowsCacheLocked(wrapper);
}

std::vector<int32_t> computeVisibleRows(SpreadsheetWrapper* wrapper) { return visibleRowsOf(wrapper, false); }

int64_t copyVisibleRows(SpreadsheetWrapper* wrapper, int32_t* out, int64_t max) {
    auto& w = *wrapper;
    if (max <= 0 || !w.activeSheet || !w.filterService) return 0;
    {
        // A cache already made answers without a walk of every row.
        std::lock_guard<std::mutex> guard(w.visibleRowsMutex);
        if (visibleRowsCacheHolds(wrapper)) {
            const int64_t written = std::min(max, w.visibleRowsShown);
            std::copy_n(w.visibleRowsCache.begin(), written, out);
            return written;
        }
    }
    if (w.collectionFilterActive && !w.collectionRows.empty()) {
        const std::vector<int32_t> rows = visibleRowsOf(wrapper, false);
        const auto written = std::min<int64_t>(max, static_cast<int64_t>(rows.size()));
        std::copy_n(rows.begin(), written, out);
        return written;
    }
    // Straight from the hidden rows into the caller's buffer: no list of
    // every visible row in between.
    const int64_t count = dataRowCount(wrapper);
    int64_t written = 0;
    if (count > 0)
        w.filterService->hiddenRowSet().forEachAbsentIn(0, static_cast<uint64_t>(count - 1), [&](uint64_t row) {
            if (written < max) out[written++] = static_cast<int32_t>(row);
        });
    return written;
}

int64_t countVisibleRows(SpreadsheetWrapper* wrapper) {
    auto& w = *wrapper;
    if (!w.activeSheet || !w.filterService) return 0;
    {
        std::lock_guard<std::mutex> guard(w.visibleRowsMutex);
        if (visibleRowsCacheHolds(wrapper)) return w.visibleRowsShown;
    }
    if (w.collectionFilterActive && !w.collectionRows.empty())
        return static_cast<int64_t>(visibleRowsOf(wrapper, false).size());
    const int64_t count = dataRowCount(wrapper);
    if (count <= 0) return 0;
    return count - static_cast<int64_t>(w.filterService->hiddenRowSet().countIn(0, static_cast<uint64_t>(count - 1)));
}

bool rowFilterActive(SpreadsheetWrapper* wrapper) {
    auto& w = *wrapper;
    if (!w.filterService) return false;
    if (w.showOnlySelected || (w.collectionFilterActive && !w.collectionRows.empty())) return true;
    return w.filterService->anyRowHidden();
}

int32_t logicalToPhysicalLocked(SpreadsheetWrapper* wrapper, int32_t logical) {
    if (logical < 0 || !wrapper->filterService) return -1;
    // With nothing hidden every row shows at its own place: no list of them all.
    if (!rowFilterActive(wrapper)) return logical < dataRowCount(wrapper) ? logical : -1;
    std::lock_guard<std::mutex> guard(wrapper->visibleRowsMutex);
    const auto& rows = visibleRowsCacheLocked(wrapper);
    return static_cast<size_t>(logical) < rows.size() ? rows[static_cast<size_t>(logical)] : -1;
}

int32_t physicalToLogicalLocked(SpreadsheetWrapper* wrapper, int32_t physical) {
    if (physical < 0 || !wrapper->filterService) return -1;
    if (!rowFilterActive(wrapper)) return physical < dataRowCount(wrapper) ? physical : -1;
    std::lock_guard<std::mutex> guard(wrapper->visibleRowsMutex);
    const auto& rows = visibleRowsCacheLocked(wrapper);
    auto found = std::lower_bound(rows.begin(), rows.end(), physical);
    if (found == rows.end() || *found != physical) return -1;
    return static_cast<int32_t>(found - rows.begin());
}

bool isRowHiddenLocked(SpreadsheetWrapper* wrapper, int32_t physical) {
    if (physical < 0 || !wrapper->filterService) return false;
    return !wrapper->filterService->isRowVisible(static_cast<uint64_t>(physical));
}

void markFormulaRowStale(SpreadsheetWrapper* wrapper) {
    for (auto& [column, cell] : wrapper->formulaRowCells) cell.needsRecalc = true;
    ++wrapper->formulaRowStaleMarks;
    // Formula columns are computed over the same visible rows.
    for (auto& [column, cell] : wrapper->formulaColumnCells) cell.dirty = true;
}

void invalidateVisibleRows(SpreadsheetWrapper* wrapper) {
    {
        std::lock_guard<std::mutex> guard(wrapper->visibleRowsMutex);
        wrapper->visibleRowsValid = false;
    }
    markFormulaRowStale(wrapper);
}

void syncRowFilters(SpreadsheetWrapper* wrapper) {
    auto& w = *wrapper;
    if (!w.filterService) return;
    api::services::FilterRowScope scope;
    auto gather = [](const std::unordered_map<uint64_t, bool>& rows, std::unordered_set<uint64_t>& out) {
        out.reserve(rows.size());
        for (const auto& [row, present] : rows)
            if (present) out.insert(row);
    };
    scope.useFirstSet = w.collectionFilterActive;
    if (scope.useFirstSet) gather(w.collectionRows, scope.firstSet);
    scope.useSecondSet = w.showOnlySelected;
    if (scope.useSecondSet) gather(w.selectedRowSet, scope.secondSet);
    w.filterService->setRowScope(scope);
}

void reapplyRowFilters(SpreadsheetWrapper* wrapper) {
    auto& w = *wrapper;
    if (w.filterService && w.activeSheet) {
        syncRowFilters(wrapper);
        // The table is whole whenever its rows are judged again: a long
        // change that lets readers in lets them in while they are judged.
        const utils::WriterAside::Slice whole(true);
        w.filterService->refreshHiddenRows(w.activeSheet->getDataRange());
    }
    invalidateVisibleRows(wrapper);
}

void afterColumnOrderChanged(SpreadsheetWrapper* wrapper) {
    auto& w = *wrapper;
    if (w.cellCache) w.cellCache->clear();
    w.searchCache.clear();
    markFormulaRowStale(wrapper);
}

void afterCellsChanged(SpreadsheetWrapper* wrapper, const std::vector<int32_t>& columns) {
    auto& w = *wrapper;
    bool everything = columns.empty();
    if (w.activeSheet && w.activeSheet->getMemoryStats().formulaCount != 0) everything = true;
    if (w.cellCache) {
        if (everything) {
            w.cellCache->clear();
        } else {
            for (int32_t column : columns)
                if (column >= 0) w.cellCache->invalidateColumn(static_cast<uint64_t>(column));
        }
    }
    w.searchCache.clear();
    markFormulaRowStale(wrapper);
    auto indexes = w.activeSheet ? w.activeSheet->getIndexManager() : nullptr;
    auto touch = [&](int32_t column) {
        ++w.columnChangeCounts[column];
        // The index of the stored column shown there.
        const uint64_t stored = w.activeSheet->storedColumnOf(static_cast<uint64_t>(column));
        if (indexes && indexes->hasIndex(stored)) indexes->markDirty(stored);
    };
    if (columns.empty()) {
        int64_t count = w.activeSheet ? static_cast<int64_t>(w.activeSheet->getDataRange().end.column.value) + 1 : 0;
        for (int64_t column = 0; column < count; ++column) touch(static_cast<int32_t>(column));
    } else {
        for (int32_t column : columns)
            if (column >= 0) touch(column);
    }
}

void afterSheetChanged(SpreadsheetWrapper* wrapper) { afterCellsChanged(wrapper, {}); }

bool isValidUtf8Text(const char* text) { return !text || core::types::isValidUtf8(text); }

int32_t invalidUtf8(SpreadsheetWrapper* wrapper) {
    storeError(wrapper, SS_ERROR_PARSE, "Invalid UTF-8 text");
    return SS_ERROR_PARSE;
}

void copyFixedField(char* field, size_t size, const std::string& text) {
    if (!field || size == 0) return;
    std::memset(field, 0, size);
    copyTextOut(field, size, text);
}

}  // namespace spreadsheet::c_api
