#include "grid/viewport_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "grid/grid_rows.h"
#include "platform/system.h"
#include "platform/text_convert.h"
#include "shell/table_control.h"
#include "platform/window_api.h"

namespace {

constexpr int kRowPadding = 20;
constexpr int kColumnPadding = 5;
constexpr int kJumpRows = 50;
constexpr int kMaxZombies = 8;
constexpr UINT kLoadSoonDelayMs = 30;
constexpr int kResponsiveRowLimit = 100000;

// What one loader needs, copied on the UI thread so that the loader reads
// nothing of the grid but the cache lock, the version and its hand-over slot.
struct AsyncLoadRequest {
    ExcelGrid* grid;
    CacheLoader* loader;
    SS_Spreadsheet* handle;
    HWND hwnd;
    int32_t startRow, endRow, startCol, endCol;
    int32_t rowCount, colCount;
    int32_t filtered;
    int32_t visibleOnly;
    int32_t version;
};

bool Superseded(const ExcelGrid* grid, int32_t version) { return grid->version.load() != version; }

WCHAR* CopyText(const std::u16string& text) {
    if (text.empty()) return nullptr;
    WCHAR* copy = new WCHAR[text.size() + 1];
    std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    copy[text.size()] = 0;
    return copy;
}

bool CacheFiltered(const ExcelGrid* grid) { return grid->filterActive || grid->collectionFilterActive; }

// Reads rows [startRow, endRow) x columns [startCol, endCol) (logical rows)
// into a table; null when the read failed or `cancelled` said so.
template <typename Cancelled>
CellTable* LoadTable(SS_Spreadsheet* handle, int32_t startRow, int32_t endRow, int32_t startCol, int32_t endCol,
                     int32_t rowCount, int32_t colCount, bool filtered, std::vector<SS_CellValue>& values,
                     Cancelled cancelled) {
    if (!handle || cancelled()) return nullptr;
    endRow = std::min(endRow, rowCount);
    endCol = std::min(endCol, colCount);
    startRow = std::max(startRow, 0);
    startCol = std::max(startCol, 0);
    if (endRow <= startRow || endCol <= startCol) return nullptr;
    int32_t rows = endRow - startRow, cols = endCol - startCol;
    size_t need = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    if (values.size() < need) {
        values.clear();
        values.resize(need + need / 5);
    }
    std::memset(values.data(), 0, need * sizeof(SS_CellValue));
    if (filtered) {
        // Each shown row's own place, asked row by row: the list of every
        // shown row is as long as the table under a filter that keeps most
        // of it, and copying it for each view was the most of a load's time.
        for (int32_t r = startRow; r < endRow; ++r) {
            if (cancelled()) return nullptr;
            const int32_t place = ss_logical_to_physical_row(handle, r);
            if (place < 0) break;
            SS_Range range = {place, startCol, place, endCol - 1};
            int32_t written = 0;
            // A row that fails keeps empty cells; the others stay in place.
            ss_get_range_values(handle, &range, values.data() + static_cast<size_t>(r - startRow) * cols, cols,
                                &written);
        }
    } else {
        SS_Range range = {startRow, startCol, endRow - 1, endCol - 1};
        int32_t written = 0;
        if (ss_get_range_values(handle, &range, values.data(), static_cast<int32_t>(need), &written) != 0)
            return nullptr;
    }
    CellTable* table = new CellTable();
    table->cells = new WCHAR**[static_cast<size_t>(rows)]();
    table->rows = rows;
    table->cols = cols;
    table->types.assign(static_cast<size_t>(cols), -1);
    for (int32_t c = 0; c < cols; ++c) {
        int32_t type = 0;
        if (ss_get_column_type(handle, startCol + c, &type) == 0) table->types[static_cast<size_t>(c)] = type;
    }
    table->merges = ss_get_merged_regions_count(handle);
    for (int32_t r = 0; r < rows; ++r) {
        if (r % 5 == 0 && cancelled()) {
            FreeCellBuffer(table);
            delete table;
            return nullptr;
        }
        table->cells[r] = new WCHAR*[static_cast<size_t>(cols)]();
        for (int32_t c = 0; c < cols; ++c)
            table->cells[r][c] = CopyText(ViewportCache_DisplayText(values[static_cast<size_t>(r) * cols + c]));
    }
    return table;
}

void LoaderMain(AsyncLoadRequest request) {
    ExcelGrid* grid = request.grid;
    std::vector<SS_CellValue> values;
    CellTable* table = LoadTable(request.handle, request.startRow, request.endRow, request.startCol, request.endCol,
                                 request.rowCount, request.colCount, request.filtered != 0, values,
                                 [&] { return Superseded(grid, request.version); });
    CellTable stale;
    // A load superseded, failed or of the visible cells alone is followed by
    // a paint of the view, as is one that a paint left cells blank for.
    bool repaint = !table || request.visibleOnly;
    {
        std::lock_guard<std::mutex> lock(grid->cacheLock);
        // Only the current loader publishes or clears the shared flags.
        repaint = repaint || Superseded(grid, request.version);
        if (!Superseded(grid, request.version)) {
            repaint = grid->blanksAwaitLoad.exchange(0) != 0 || repaint;
            if (table) {
                stale = grid->loaded.table;
                grid->loaded.table = *table;
                grid->loaded.startRow = request.startRow;
                grid->loaded.endRow = request.startRow + table->rows;
                grid->loaded.startCol = request.startCol;
                grid->loaded.endCol = request.startCol + table->cols;
                grid->loaded.version = request.version;
                grid->loaded.visibleOnly = request.visibleOnly;
                grid->loaded.present = 1;
                delete table;
                table = nullptr;
            }
            grid->asyncActive.store(0);
        }
    }
    if (table) {
        FreeCellBuffer(table);
        delete table;
    }
    FreeCellBuffer(&stale);
    // The next paint adopts the table and starts a pending or padded load. A
    // view drawn whole already is not drawn again for it: a paint of one
    // pixel takes the table in.
    if (request.hwnd) {
        const RECT corner = {0, 0, 1, 1};
        InvalidateRect(request.hwnd, repaint ? nullptr : &corner, FALSE);
    }
    request.loader->finished.store(1);
}

void JoinLoader(std::unique_ptr<CacheLoader>& loader) {
    if (loader && loader->thread.joinable()) loader->thread.join();
    loader.reset();
}

void ReapFinished(ExcelGrid* grid) {
    auto& zombies = grid->zombies;
    for (auto it = zombies.begin(); it != zombies.end();) {
        if ((*it)->finished.load()) {
            JoinLoader(*it);
            it = zombies.erase(it);
        } else {
            ++it;
        }
    }
    if (grid->currentLoader && grid->currentLoader->finished.load()) {
        JoinLoader(grid->currentLoader);
        grid->cancelRequested.store(0);
    }
}

// Joins every loader: they see the version change at their next row.
void JoinAll(ExcelGrid* grid) {
    JoinLoader(grid->currentLoader);
    for (auto& zombie : grid->zombies) JoinLoader(zombie);
    grid->zombies.clear();
}

void DiscardLoaded(ExcelGrid* grid) {
    CellTable table;
    {
        std::lock_guard<std::mutex> lock(grid->cacheLock);
        table = grid->loaded.table;
        grid->loaded = LoadedBlock();
    }
    FreeCellBuffer(&table);
}

// Running right edge walk over the non-hidden columns: the first column whose
// right edge passes x (the column count when none).
int ColumnAt(const ExcelGrid* grid, double x, bool inclusive) {
    double right = 0;
    for (int c = 0; c < grid->colCount; ++c) {
        if (grid->columns[c].isHidden) continue;
        right += grid->columns[c].width;
        if (inclusive ? right >= x : right > x) return c;
    }
    return grid->colCount;
}

bool SameRange(const CacheRange& a, const CacheRange& b) {
    return a.startRow == b.startRow && a.endRow == b.endRow && a.startCol == b.startCol && a.endCol == b.endCol;
}

}  // namespace

std::u16string ViewportCache_DisplayText(const SS_CellValue& value) {
    if (value.text[0]) return platform::ToUtf16(std::string_view(value.text, strnlen(value.text, sizeof value.text)));
    if (value.type != SS_VALUE_NUMBER) return {};
    char buffer[32];
    double number = value.number;
    if (number == std::floor(number) && std::fabs(number) < 1e15)
        std::snprintf(buffer, sizeof buffer, "%.0f", number);
    else
        std::snprintf(buffer, sizeof buffer, "%.10g", number);
    return platform::ToUtf16(buffer);
}

void FreeCellBuffer(CellTable* table) {
    if (!table || !table->cells) return;
    for (int32_t r = 0; r < table->rows; ++r) {
        if (!table->cells[r]) continue;
        for (int32_t c = 0; c < table->cols; ++c) delete[] table->cells[r][c];
        delete[] table->cells[r];
    }
    delete[] table->cells;
    table->cells = nullptr;
    table->rows = table->cols = 0;
    table->types.clear();
}

// Keeps what a table read says of its columns and of merged regions.
static void KeepTableFacts(ExcelGrid* grid, const CellTable& table, int32_t startCol) {
    if (table.merges >= 0) grid->mergedRegions = table.merges;
    const size_t width = static_cast<size_t>(std::max(grid->colCount, 0));
    if (grid->columnTypeCodes.size() != width) grid->columnTypeCodes.resize(width, -1);
    for (size_t c = 0; c < table.types.size(); ++c) {
        const size_t column = static_cast<size_t>(startCol) + c;
        if (column < width) grid->columnTypeCodes[column] = table.types[c];
    }
}

int32_t ViewportCache_ColumnType(const ExcelGrid* grid, int column) {
    if (!grid || column < 0 || static_cast<size_t>(column) >= grid->columnTypeCodes.size()) return -1;
    return grid->columnTypeCodes[static_cast<size_t>(column)];
}

void Debouncing_UpdateMode(ExcelGrid* grid) {
    if (!grid) return;
    bool large = grid->rowCount > kResponsiveRowLimit;
    grid->debounceMode = large ? 2 : 0;
    grid->debounceDelay = large ? 75 : 30;
}

void ViewportCache_InitAsync(ExcelGrid* grid) {
    grid->minRequestInterval = 3;
    grid->asyncActive.store(0);
    grid->cancelRequested.store(0);
    grid->pendingRequest = 0;
    grid->needsFullLoad = 0;
    grid->hasLastRequest = 0;
}

void ViewportCache_Init(ExcelGrid* grid) {
    if (!grid) return;
    grid->cacheStartRow = grid->cacheStartCol = grid->cacheEndRow = grid->cacheEndCol = -1;
    grid->cacheValid = 0;
    grid->checkpointsValid = 0;
    grid->lastUpdateTick = 0;
    ViewportCache_InitAsync(grid);
    Debouncing_UpdateMode(grid);
}

// The rows and columns the view shows, without padding.
static CacheRange UnpaddedRange(ExcelGrid* grid, float viewWidth, float viewHeight) {
    CacheRange range = {0, 0, 0, 0};
    int logicalRows = Grid_GetLogicalRowCount(grid);
    if (!grid || logicalRows < 1 || grid->colCount < 1 || !grid->columns) return range;
    int start = Grid_LogicalRowAt(grid, grid->scrollY);
    int end = Grid_LogicalRowAt(grid, grid->scrollY + viewHeight) + 1;
    range.startRow = std::clamp(start, 0, logicalRows - 1);
    range.endRow = std::max(std::min(end, logicalRows), range.startRow + 1);
    range.startCol = std::min(ColumnAt(grid, grid->scrollX, false), grid->colCount - 1);
    range.endCol = std::max(std::min(ColumnAt(grid, grid->scrollX + viewWidth, true) + 1, grid->colCount),
                            range.startCol + 1);
    return range;
}

CacheRange ViewportCache_ComputeRange(ExcelGrid* grid, float viewWidth, float viewHeight) {
    CacheRange range = UnpaddedRange(grid, viewWidth, viewHeight);
    if (range.endRow == 0) return range;
    range.startRow = std::max(0, range.startRow - kRowPadding);
    range.endRow = std::min(Grid_GetLogicalRowCount(grid), range.endRow + kRowPadding);
    range.startCol = std::max(0, range.startCol - kColumnPadding);
    range.endCol = std::min(grid->colCount, range.endCol + kColumnPadding);
    return range;
}

// Computed directly: taking the padding off the padded range would skip the
// first rows and columns of the table, where no padding was applied.
CacheRange ViewportCache_ComputeVisibleRange(ExcelGrid* grid, float viewWidth, float viewHeight) {
    return UnpaddedRange(grid, viewWidth, viewHeight);
}

// The logical row of a physical one for the cache (-1 when hidden).
static int CacheRow(const ExcelGrid* grid, int physicalRow) {
    if (CacheFiltered(grid)) return Grid_PhysicalToLogicalRow(grid, physicalRow);
    return physicalRow;
}

bool ViewportCache_Contains(const ExcelGrid* grid, int column, int physicalRow) {
    if (!grid || !grid->cacheValid || !grid->cache.cells) return false;
    int row = CacheRow(grid, physicalRow);
    return row >= 0 && row >= grid->cacheStartRow && row < grid->cacheEndRow && column >= grid->cacheStartCol &&
           column < grid->cacheEndCol;
}

const WCHAR* GetFromViewportCache(const ExcelGrid* grid, int column, int physicalRow) {
    if (!ViewportCache_Contains(grid, column, physicalRow)) return nullptr;
    int row = CacheRow(grid, physicalRow);
    return grid->cache.cells[row - grid->cacheStartRow][column - grid->cacheStartCol];
}

// Moves the version on, so that no load started before is installed: a
// running loader stops and publishes nothing, and a table one has already
// handed over is dropped when the UI thread comes to adopt it.
static void SupersedeLoads(ExcelGrid* grid) {
    std::lock_guard<std::mutex> lock(grid->cacheLock);
    grid->version.fetch_add(1);
    if (grid->asyncActive.load()) grid->cancelRequested.store(1);
    grid->asyncActive.store(0);
}

void CancelAsyncLoad(ExcelGrid* grid) {
    if (!grid || !grid->asyncActive.load()) return;
    SupersedeLoads(grid);
}

void ViewportCache_AfterCellWritten(ExcelGrid* grid) {
    if (!grid) return;
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(grid->cacheLock);
        pending = grid->asyncActive.load() || grid->loaded.present;
    }
    if (!pending) return;
    SupersedeLoads(grid);
    grid->needsFullLoad = 1;
    Grid_InvalidateWindow(grid);
}

void InvalidateViewportCache(ExcelGrid* grid) {
    if (!grid) return;
    grid->cacheValid = 0;
    // Also when no loader runs: one that finished just before the change may
    // have read part of the table before it and part after, and its table
    // waits for the next paint.
    SupersedeLoads(grid);
    grid->lastUpdateTick = 0;
    Grid_InvalidateWindow(grid);
}

void ViewportCache_LoadSoon(ExcelGrid* grid) {
    if (!grid || grid->cacheValid || !grid->hwnd) return;
    grid->needsFullLoad = 1;
    SetTimer(grid->hwnd, IDT_SCROLL_END, kLoadSoonDelayMs, nullptr);  // its tick loads the view at the next paint
}

void ViewportCache_ShowEditedCells(ExcelGrid* grid) {
    if (!grid) return;
    InvalidateViewportCache(grid);
    RECT client = {0, 0, 0, 0};
    if (!grid->hwnd || !GetClientRect(grid->hwnd, &client) || client.right <= 0 || client.bottom <= 0) return;
    const float scale = grid->dpiScale > 0 ? grid->dpiScale : 1.0f;
    UpdateViewportCache(grid, static_cast<float>(client.right) / scale, static_cast<float>(client.bottom) / scale);
    UpdateWindow(grid->hwnd);
}

bool RequestAsync(ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (!grid || !grid->spreadsheet || !grid->spreadsheet->handle) return false;
    ReapFinished(grid);
    DWORD now = GetTickCount();
    if (!grid->needsFullLoad && grid->hasLastRequest && now - grid->lastRequestTick < grid->minRequestInterval)
        return false;
    grid->lastRequestTick = now;
    grid->hasLastRequest = 1;
    if (grid->asyncActive.load()) {
        grid->pendingRequest = 1;
        grid->pendingWidth = viewWidth;
        grid->pendingHeight = viewHeight;
        return false;
    }
    CacheRange padded = ViewportCache_ComputeRange(grid, viewWidth, viewHeight);
    if (padded.endRow <= padded.startRow || padded.endCol <= padded.startCol) return false;
    bool nearCache = grid->cacheValid && std::abs(grid->cacheStartRow - padded.startRow) <= kJumpRows;
    CacheRange range = nearCache ? padded : ViewportCache_ComputeVisibleRange(grid, viewWidth, viewHeight);
    if (!grid->needsFullLoad && grid->cacheValid && range.startRow >= grid->cacheStartRow &&
        grid->cacheEndRow >= range.endRow && range.startCol >= grid->cacheStartCol &&
        grid->cacheEndCol >= range.endCol) {
        // The cache holds the view, so a request kept during the last load is served too.
        grid->pendingRequest = 0;
        return false;
    }
    grid->needsFullLoad = 0;
    grid->pendingRequest = 0;
    if (grid->currentLoader) {
        if (static_cast<int>(grid->zombies.size()) >= kMaxZombies) {
            JoinLoader(grid->zombies.front());
            grid->zombies.erase(grid->zombies.begin());
        }
        grid->zombies.push_back(std::move(grid->currentLoader));
    }
    AsyncLoadRequest request = {};
    {
        std::lock_guard<std::mutex> lock(grid->cacheLock);
        request.version = grid->version.fetch_add(1) + 1;
        grid->asyncActive.store(1);
        grid->cancelRequested.store(0);
    }
    grid->requestStartTick = now;
    grid->requestVersion = request.version;
    grid->reqStartRow = range.startRow;
    grid->reqEndRow = range.endRow;
    grid->reqStartCol = range.startCol;
    grid->reqEndCol = range.endCol;
    auto loader = std::make_unique<CacheLoader>();
    request.grid = grid;
    request.loader = loader.get();
    request.handle = grid->spreadsheet->handle;
    request.hwnd = grid->hwnd;
    request.startRow = range.startRow;
    request.endRow = range.endRow;
    request.startCol = range.startCol;
    request.endCol = range.endCol;
    request.rowCount = Grid_GetLogicalRowCount(grid);
    request.colCount = grid->colCount;
    request.filtered = CacheFiltered(grid) ? 1 : 0;
    request.visibleOnly = nearCache ? 0 : 1;
    try {
        loader->thread = std::thread(LoaderMain, request);
    } catch (const std::system_error&) {
        // Retried by the next paint.
        grid->asyncActive.store(0);
        return false;
    }
    grid->currentLoader = std::move(loader);
    ++grid->loadsStarted;
    return true;
}

void ViewportCache_CellLeftBlank(ExcelGrid* grid) {
    if (!grid || grid->blanksAwaitLoad.load()) return;
    grid->blanksAwaitLoad.store(1);
    std::lock_guard<std::mutex> lock(grid->cacheLock);
    // A load that ended already, its table not yet taken in, drew nothing
    // again for these cells.
    if (!grid->asyncActive.load() && grid->loaded.present) grid->repaintAfterPaint = 1;
}

void ViewportCache_PaintEnded(ExcelGrid* grid) {
    if (!grid || !grid->repaintAfterPaint) return;
    grid->repaintAfterPaint = 0;
    if (grid->hwnd) InvalidateRect(grid->hwnd, nullptr, FALSE);
}

bool ViewportCache_AdoptLoaded(ExcelGrid* grid) {
    if (!grid) return false;
    LoadedBlock block;
    {
        std::lock_guard<std::mutex> lock(grid->cacheLock);
        if (!grid->loaded.present) return false;
        block = grid->loaded;
        grid->loaded = LoadedBlock();
    }
    int effectiveRows = Grid_GetLogicalRowCount(grid);
    bool current = block.version == grid->version.load();
    if (!current || effectiveRows < 1 || block.startRow >= effectiveRows) {
        // Superseded, or rows were deleted or filtered away meanwhile.
        FreeCellBuffer(&block.table);
        if (current) grid->cacheValid = 0;
        return false;
    }
    FreeCellBuffer(&grid->cache);
    grid->cache = block.table;
    KeepTableFacts(grid, grid->cache, block.startCol);
    grid->cacheStartRow = block.startRow;
    grid->cacheEndRow = block.endRow;
    grid->cacheStartCol = block.startCol;
    grid->cacheEndCol = block.endCol;
    grid->cacheValid = 1;
    if (block.visibleOnly) grid->needsFullLoad = 1;
    return true;
}

void ViewportCache_PaintTrigger(ExcelGrid* grid, float contentWidth, float contentHeight) {
    if (!grid || !grid->spreadsheet) return;
    ReapFinished(grid);
    DWORD now = GetTickCount();
    bool dragging = grid->vScrollbar.dragging || grid->hScrollbar.dragging;
    DWORD delay = dragging ? 16 : grid->debounceDelay;
    bool scrollChanged = std::fabs(grid->scrollY - grid->lastLoadScrollY) > 0.1 ||
                         std::fabs(grid->scrollX - grid->lastLoadScrollX) > 0.1;
    if (!grid->cacheValid || grid->lastUpdateTick == 0 || (now - grid->lastUpdateTick >= delay && scrollChanged)) {
        RequestAsync(grid, contentWidth, contentHeight);
        grid->lastLoadScrollX = grid->scrollX;
        grid->lastLoadScrollY = grid->scrollY;
        grid->lastUpdateTick = now;
        return;
    }
    // A finished loader left work for the UI thread: the newest pending view,
    // or the padded range after a visible-only load.
    if (!grid->asyncActive.load()) {
        if (grid->pendingRequest)
            RequestAsync(grid, grid->pendingWidth, grid->pendingHeight);
        else if (grid->needsFullLoad)
            RequestAsync(grid, contentWidth, contentHeight);
    }
}

bool UpdateViewportCache(ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (!grid) return false;
    if (grid->fileLoading) {
        grid->cacheValid = 0;
        return false;
    }
    if (!grid->spreadsheet || !grid->spreadsheet->handle || !grid->columns) return false;
    DWORD now = GetTickCount();
    if (grid->cacheValid && grid->lastUpdateTick != 0 && now - grid->lastUpdateTick < grid->debounceDelay)
        return false;
    grid->lastUpdateTick = now;
    if (viewWidth <= 0 || viewHeight <= 0) return false;
    CacheRange range = ViewportCache_ComputeRange(grid, viewWidth, viewHeight);
    int engineRows = GetRowCount(grid->spreadsheet);
    int engineCols = GetColumnCount(grid->spreadsheet);
    if (engineRows >= 1 && !CacheFiltered(grid)) range.endRow = std::min(range.endRow, engineRows);
    range.endCol = std::min(range.endCol, engineCols >= 1 ? engineCols : grid->colCount);
    CacheRange cached = {grid->cacheStartRow, grid->cacheEndRow, grid->cacheStartCol, grid->cacheEndCol};
    if (grid->cacheValid && SameRange(cached, range)) {
        for (int r = 0; r < std::min(3, grid->cache.rows); ++r)
            for (int c = 0; c < std::min(3, grid->cache.cols); ++c)
                if (grid->cache.cells[r][c]) return false;
    }
    // Whatever a loader would bring is older than this fill.
    CancelAsyncLoad(grid);
    DiscardLoaded(grid);
    FreeCellBuffer(&grid->cache);
    grid->cacheValid = 0;
    SS_FilterStats stats = {};
    bool filtered = (ss_filter_get_stats(grid->spreadsheet->handle, &stats) == 0 && stats.count > 0) ||
                    grid->collectionFilterActive;
    CellTable* table = LoadTable(grid->spreadsheet->handle, range.startRow, range.endRow, range.startCol,
                                 range.endCol, Grid_GetLogicalRowCount(grid), grid->colCount, filtered,
                                 grid->valueBuffer, [] { return false; });
    if (!table) return false;
    grid->cache = *table;
    delete table;
    KeepTableFacts(grid, grid->cache, range.startCol);
    grid->cacheStartRow = range.startRow;
    grid->cacheEndRow = range.startRow + grid->cache.rows;
    grid->cacheStartCol = range.startCol;
    grid->cacheEndCol = range.startCol + grid->cache.cols;
    grid->cacheValid = 1;
    return true;
}

void StopAllAsync(ExcelGrid* grid, DWORD /*timeoutMs*/) {
    if (!grid) return;
    SupersedeLoads(grid);
    // Loaders test the version at every row, so the joins are short; none is
    // left running, whatever the timeout.
    JoinAll(grid);
    DiscardLoaded(grid);
    grid->pendingRequest = 0;
    grid->needsFullLoad = 0;
    grid->cancelRequested.store(0);
}

void ViewportCache_Free(ExcelGrid* grid) {
    if (!grid) return;
    CancelAsyncLoad(grid);
    FreeCellBuffer(&grid->cache);
    grid->cacheValid = 0;
    grid->checkpoints.clear();
    grid->checkpointsValid = 0;
}

void ViewportCache_Shutdown(ExcelGrid* grid) {
    if (!grid) return;
    StopAllAsync(grid, 0);
    grid->valueBuffer.clear();
    grid->valueBuffer.shrink_to_fit();
}

int ViewportCache_RunningLoaders(ExcelGrid* grid) {
    if (!grid) return 0;
    int running = 0;
    if (grid->currentLoader && !grid->currentLoader->finished.load()) ++running;
    for (auto& zombie : grid->zombies)
        if (!zombie->finished.load()) ++running;
    return running;
}
