#include "grid/grid_rows.h"

#include <algorithm>
#include <new>

#include "grid/formula_row.h"
#include "grid/grid_scrollbars.h"
#include "grid/viewport_cache.h"
#include "grid/work_beside_window.h"
#include "shell/background_operations.h"
#include "shell/table_control.h"

namespace {

constexpr int kMinRowHeight = 29;
constexpr int kMaxRowHeight = 200;

bool MapsInForce(const ExcelGrid* grid) { return grid->filterActive && grid->logicalToPhysicalRowMap; }

}  // namespace

int Grid_GetLogicalRowCount(const ExcelGrid* grid) {
    if (!grid) return 0;
    return (grid->filterActive || grid->collectionFilterActive) ? grid->logicalRowCount : grid->rowCount;
}

int Grid_LogicalToPhysicalRow(const ExcelGrid* grid, int logicalRow) {
    if (!grid || logicalRow < 0) return -1;
    if (MapsInForce(grid)) return logicalRow < grid->logicalRowCount ? grid->logicalToPhysicalRowMap[logicalRow] : -1;
    return logicalRow < grid->rowCount ? logicalRow : -1;
}

int Grid_PhysicalToLogicalRow(const ExcelGrid* grid, int physicalRow) {
    if (!grid || physicalRow < 0 || physicalRow >= grid->rowCount) return -1;
    if (!MapsInForce(grid)) return physicalRow;
    if (grid->physicalToLogicalRowMap) return grid->physicalToLogicalRowMap[physicalRow];
    const int32_t* begin = grid->logicalToPhysicalRowMap;
    const int32_t* end = begin + grid->logicalRowCount;
    const int32_t* at = std::lower_bound(begin, end, physicalRow);
    return (at != end && *at == physicalRow) ? static_cast<int>(at - begin) : -1;
}

int Grid_GetRowHeight(const ExcelGrid* grid, int physicalRow) {
    if (!grid || physicalRow < 0 || physicalRow >= grid->rowCount) return 0;
    return grid->rows.height(physicalRow);
}

int Grid_GetLogicalRowHeight(const ExcelGrid* grid, int logicalRow) {
    return Grid_GetRowHeight(grid, Grid_LogicalToPhysicalRow(grid, logicalRow));
}

float Grid_GetColumnWidth(const ExcelGrid* grid, int column) {
    if (!grid || !grid->columns || column < 0 || column >= grid->colCount) return 0.0f;
    return grid->columns[column].width;
}

namespace {

// The displayed rows changed, their heights did not.
void DisplayedRowsChanged(ExcelGrid* grid) {
    grid->uniformityKnown = 0;
    grid->checkpointsValid = 0;
}

// The one height of every physical row, 0 when they differ.
int PhysicalUniformHeight(ExcelGrid* grid) {
    if (grid->physicalUniformHeight < 0) grid->physicalUniformHeight = grid->rows.uniformHeight(grid->rowCount);
    return grid->physicalUniformHeight;
}

}  // namespace

void Grid_RowHeightsChanged(ExcelGrid* grid) {
    if (!grid) return;
    DisplayedRowsChanged(grid);
    grid->physicalUniformHeight = -1;
}

bool Grid_RowsUniform(ExcelGrid* grid, int* height) {
    if (!grid) return false;
    if (!grid->uniformityKnown) {
        // Every displayed row counts: a single resized row anywhere makes
        // positions come from the row runs or the checkpoints instead of a
        // multiplication. The displayed rows are among the physical ones:
        // when those share a height, so do these.
        int count = Grid_GetLogicalRowCount(grid);
        int first = Grid_GetLogicalRowHeight(grid, 0);
        int differing = 0;
        if (!MapsInForce(grid)) differing = count > 0 && grid->rows.uniformHeight(count) == 0;
        else if (count < 1 || PhysicalUniformHeight(grid) != first)
            for (int r = 1; r < count && !differing; ++r)
                if (Grid_GetLogicalRowHeight(grid, r) != first) ++differing;
        grid->uniformHeight = first;
        grid->uniformRowHeight = (count > 0 && differing == 0) ? 1 : 0;
        grid->uniformityKnown = 1;
    }
    if (height) *height = grid->uniformHeight;
    return grid->uniformRowHeight && grid->uniformHeight > 0;
}

void Grid_BuildRowCheckpoints(ExcelGrid* grid) {
    if (!grid || grid->checkpointsValid) return;
    int count = Grid_GetLogicalRowCount(grid);
    int interval = grid->checkpointInterval;
    int groups = (count + interval - 1) / interval;
    grid->checkpoints.assign(static_cast<size_t>(groups) + 1, 0);
    int64_t sum = 0;
    for (int r = 0; r < count; ++r) {
        if (r % interval == 0) grid->checkpoints[static_cast<size_t>(r / interval)] = sum;
        sum += Grid_GetLogicalRowHeight(grid, r);
    }
    grid->checkpoints[static_cast<size_t>(groups)] = sum;
    grid->checkpointsValid = 1;
}

double Grid_LogicalRowOffset(ExcelGrid* grid, int logicalRow) {
    if (!grid || logicalRow <= 0) return 0.0;
    int count = Grid_GetLogicalRowCount(grid);
    logicalRow = std::min(logicalRow, count);
    int h = 0;
    if (Grid_RowsUniform(grid, &h)) return static_cast<double>(h) * logicalRow;
    // Without row maps the displayed rows are the physical ones: their runs give the offset.
    if (!MapsInForce(grid)) return static_cast<double>(grid->rows.top(logicalRow));
    Grid_BuildRowCheckpoints(grid);
    int interval = grid->checkpointInterval;
    int k = logicalRow / interval;
    if (k >= static_cast<int>(grid->checkpoints.size()) - 1) return static_cast<double>(grid->checkpoints.back());
    int64_t y = grid->checkpoints[static_cast<size_t>(k)];
    for (int r = k * interval; r < logicalRow; ++r) y += Grid_GetLogicalRowHeight(grid, r);
    return static_cast<double>(y);
}

double Grid_TotalRowsHeight(ExcelGrid* grid) { return Grid_LogicalRowOffset(grid, Grid_GetLogicalRowCount(grid)); }

int Grid_LogicalRowAt(ExcelGrid* grid, double y) {
    int count = Grid_GetLogicalRowCount(grid);
    if (count < 1) return 0;
    if (y <= 0) return 0;
    int h = 0;
    if (Grid_RowsUniform(grid, &h)) return std::min(count - 1, static_cast<int>(y / h));
    if (!MapsInForce(grid)) return std::min(count - 1, grid->rows.rowAt(y));
    Grid_BuildRowCheckpoints(grid);
    // Last checkpoint not above y, then a walk of at most one interval.
    auto it = std::upper_bound(grid->checkpoints.begin(), grid->checkpoints.end() - 1, static_cast<int64_t>(y));
    int k = std::max(0, static_cast<int>(it - grid->checkpoints.begin()) - 1);
    int r = k * grid->checkpointInterval;
    double top = static_cast<double>(grid->checkpoints[static_cast<size_t>(k)]);
    for (; r < count; ++r) {
        double bottom = top + Grid_GetLogicalRowHeight(grid, r);
        if (y < bottom) return r;
        top = bottom;
    }
    return count - 1;
}

bool Grid_SetRowHeight(ExcelGrid* grid, int physicalRow, int height) {
    if (!grid || physicalRow < 0 || physicalRow >= grid->rowCount) return false;
    int stored = std::clamp(height, kMinRowHeight, kMaxRowHeight);
    int delta = stored - grid->rows.height(physicalRow);
    grid->rows.setHeight(physicalRow, stored);
    grid->uniformityKnown = 0;
    grid->physicalUniformHeight = -1;
    int logical = Grid_PhysicalToLogicalRow(grid, physicalRow);
    if (grid->checkpointsValid && delta != 0 && logical >= 0) {
        for (size_t k = static_cast<size_t>(logical / grid->checkpointInterval) + 1; k < grid->checkpoints.size(); ++k)
            grid->checkpoints[k] += delta;
    }
    return true;
}

void Grid_ClearRowMapping(ExcelGrid* grid) {
    if (!grid) return;
    // Row heights are known over the rows shown: they hold while every row
    // was shown before too (looking again walks every row of the table).
    const bool shownRowsChange = grid->filterActive || grid->logicalToPhysicalRowMap ||
                                 grid->physicalToLogicalRowMap || grid->logicalRowCount != grid->rowCount;
    delete[] grid->logicalToPhysicalRowMap;
    delete[] grid->physicalToLogicalRowMap;
    grid->logicalToPhysicalRowMap = nullptr;
    grid->physicalToLogicalRowMap = nullptr;
    grid->logicalRowCount = grid->rowCount;
    grid->filterActive = 0;
    if (shownRowsChange) DisplayedRowsChanged(grid);
}

// What the engine's filters show, as the row map takes it.
struct ReadMap {
    bool stats = false;       // the filter's figures were read
    bool collection = false;  // the collection filter is on
    int32_t* forward = nullptr;  // owned; null when every row shows
    int32_t count = 0;
};

// A read of the row map beside the window's thread.
struct RowMapFetch {
    ReadMap map;
    WorkBesideWindow beside;  // last: its thread ends before the map goes
    ~RowMapFetch() { delete[] map.forward; }
};

namespace {

int g_fetchRows = 1000000;
BesideHook g_fetchHook;

ReadMap ReadRowMap(SS_Spreadsheet* handle) {
    ReadMap map;
    SS_FilterStats stats = {};
    if (!handle || ss_filter_get_stats(handle, &stats) != 0) return map;
    map.stats = true;
    map.collection = stats.collection != 0;
    if (!stats.any_active && !stats.collection) return map;
    int32_t count = 0;
    // A filter that leaves no row visible shows every row.
    if (ss_get_visible_rows(handle, nullptr, 0, &count) != 0 || count < 1) return map;
    // The forward map is ascending, so a physical row's place is found by a
    // binary search: no reverse map of one entry per row of the table.
    int32_t* forward = new (std::nothrow) int32_t[count];
    int32_t fetched = 0;
    if (!forward || ss_get_visible_rows(handle, forward, count, &fetched) != 0 || fetched < 1) {
        delete[] forward;
        return map;
    }
    map.forward = forward;
    map.count = std::min(fetched, count);
    return map;
}

void InstallRowMap(ExcelGrid* grid, ReadMap map) {
    Grid_ClearRowMapping(grid);
    if (!map.stats) return;
    grid->collectionFilterActive = map.collection ? 1 : 0;
    if (!map.forward) return;
    grid->logicalToPhysicalRowMap = map.forward;
    grid->logicalRowCount = map.count;
    grid->filterActive = 1;
    DisplayedRowsChanged(grid);
}

void RebuildRowMapping(ExcelGrid* grid) {
    Grid_CancelRowMapFetch(grid);
    InstallRowMap(grid, ReadRowMap(grid->spreadsheet ? grid->spreadsheet->handle : nullptr));
}

}  // namespace

// Formula-row results follow the rows shown.
void UpdateRowMapping(ExcelGrid* grid) {
    if (!grid) return;
    RebuildRowMapping(grid);
    FormulaRow_RecalculateAll(grid);
}

bool Grid_StartRowMapFetch(ExcelGrid* grid) {
    if (!grid || !grid->spreadsheet || !grid->spreadsheet->handle) return false;
    Grid_CancelRowMapFetch(grid);
    SS_Spreadsheet* handle = grid->spreadsheet->handle;
    int32_t count = 0;
    if (ss_get_visible_rows(handle, nullptr, 0, &count) != 0 || count < g_fetchRows) return false;
    auto* fetch = new (std::nothrow) RowMapFetch();
    if (!fetch) return false;
    if (!fetch->beside.start(grid, "Filtering", g_fetchHook, [fetch, handle] { fetch->map = ReadRowMap(handle); })) {
        delete fetch;
        return false;
    }
    grid->rowMapFetch = fetch;
    InvalidateViewportCache(grid);
    return true;
}

void Grid_FollowShownRows(ExcelGrid* grid) {
    if (!grid) return;
    SS_Spreadsheet* handle = grid->spreadsheet ? grid->spreadsheet->handle : nullptr;
    SS_FilterStats stats = {};
    // Every row shown: no map to read, the one in place goes at once.
    const bool rowsHidden = handle && ss_filter_get_stats(handle, &stats) == 0 && (stats.any_active || stats.collection);
    if (rowsHidden && Grid_StartRowMapFetch(grid)) {
        // Until the map arrives the one in place names no row past the
        // table's end (rows may have gone): no cell is drawn meanwhile, but
        // heights and scrollbars read the rows it names.
        if (grid->logicalToPhysicalRowMap) {
            const int32_t* begin = grid->logicalToPhysicalRowMap;
            grid->logicalRowCount =
                static_cast<int32_t>(std::lower_bound(begin, begin + grid->logicalRowCount, grid->rowCount) - begin);
            DisplayedRowsChanged(grid);
        }
        return;
    }
    UpdateRowMapping(grid);
}

bool Grid_RowMapFetchPending(const ExcelGrid* grid) { return grid && grid->rowMapFetch != nullptr; }

int Grid_RowMapFetchSlot(const ExcelGrid* grid) {
    return grid && grid->rowMapFetch ? grid->rowMapFetch->beside.slot() : -1;
}

bool Grid_PollRowMapFetch(ExcelGrid* grid) {
    return grid && PollWorkBesideWindow(grid, grid->rowMapFetch, [grid](RowMapFetch& fetch) {
        const ReadMap map = fetch.map;
        fetch.map.forward = nullptr;  // the grid's from here on
        // Loaders read the row count and map that change below.
        StopAllAsync(grid, 3000);
        InstallRowMap(grid, map);
        FormulaRow_RecalculateAll(grid);
        InvalidateViewportCache(grid);
        Grid_FollowTableSize(grid);
        Grid_InvalidateWindow(grid);
    });
}

void Grid_CancelRowMapFetch(ExcelGrid* grid) {
    if (grid) TakeWorkBesideWindow(grid, grid->rowMapFetch);
}

int Grid_RowMapFetchRows() { return g_fetchRows; }

void Grid_SetRowMapFetchRows(int rows) { g_fetchRows = std::max(rows, 1); }

void Grid_SetRowMapFetchHook(void (*hook)(void* context), void* context) { g_fetchHook = {hook, context}; }

double Grid_ColumnLeft(const ExcelGrid* grid, int column) {
    double x = 0;
    for (int c = 0; c < column && c < grid->colCount; ++c)
        if (!grid->columns[c].isHidden) x += grid->columns[c].width;
    return x;
}

namespace {

GridBox ColumnSpan(const ExcelGrid* grid, int column, double top, double height) {
    double left = Grid_ColumnLeft(grid, column);
    double width = grid->columns[column].isHidden ? 0.0 : grid->columns[column].width;
    return {left, top, left + width, top + height};
}

}  // namespace

GridBox Grid_GetLogicalCellRect(ExcelGrid* grid, int column, int logicalRow) {
    if (!grid || column < 0 || column >= grid->colCount || logicalRow < 0 ||
        logicalRow >= Grid_GetLogicalRowCount(grid))
        return {0, 0, 0, 0};
    return ColumnSpan(grid, column, Grid_LogicalRowOffset(grid, logicalRow),
                      Grid_GetLogicalRowHeight(grid, logicalRow));
}

GridBox Grid_GetCellRect(ExcelGrid* grid, int column, int physicalRow) {
    if (!grid || physicalRow < 0 || physicalRow >= grid->rowCount) return {0, 0, 0, 0};
    if (!MapsInForce(grid)) return Grid_GetLogicalCellRect(grid, column, physicalRow);
    // Physical offsets under a filter: every row above counts, hidden or not.
    if (column < 0 || column >= grid->colCount) return {0, 0, 0, 0};
    return ColumnSpan(grid, column, static_cast<double>(grid->rows.top(physicalRow)), grid->rows.height(physicalRow));
}

D2D1_RECT_F Grid_BoxInView(const ExcelGrid* grid, const GridBox& box) {
    if (!grid) return {0, 0, 0, 0};
    return {static_cast<float>(box.left - grid->scrollX), static_cast<float>(box.top - grid->scrollY),
            static_cast<float>(box.right - grid->scrollX), static_cast<float>(box.bottom - grid->scrollY)};
}
