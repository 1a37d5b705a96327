#include "grid/structure_edits.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <utility>

#include "c_api/spreadsheet_c_full/step_serial.h"
#include "grid/background_edits.h"
#include "grid/clipboard.h"
#include "grid/collections.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "grid/viewport_cache.h"
#include "platform/text_convert.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/logger.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"

namespace {

constexpr int kNewRowHeight = 29;
constexpr float kNewColumnWidth = 100.0f;
constexpr int kEngineLastColumn = 701;  // a range reaching it spans whole rows

// Process-wide: a structure edit that arrives while one runs (a message
// dispatched from inside an engine call, another tab) is dropped.
std::atomic<int> g_insertRowsBusy{0};
std::atomic<int> g_deleteRowsBusy{0};

// Holds a busy flag for one call; released on every way out.
class BusyFlag {
public:
    explicit BusyFlag(std::atomic<int>& flag) : flag_(flag) {
        int expected = 0;
        taken_ = flag_.compare_exchange_strong(expected, 1);
    }
    ~BusyFlag() {
        if (taken_) flag_.exchange(0);
    }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    bool taken() const { return taken_; }

private:
    std::atomic<int>& flag_;
    bool taken_ = false;
};

// While a change runs on a worker the grid's rows follow it only at its
// end: a structure edit meanwhile is refused, with a notice saying why, and
// so is one while a save of the table runs, with the save's slot saying so.
bool StepRunning(ExcelGrid* grid) { return Grid_RefuseWhileChanging(grid) || Grid_RefuseWhileSaving(grid); }

bool RowsHidden(const ExcelGrid* grid) { return grid->filterActive || grid->collectionFilterActive; }

// After rows went in or out: what is known of the row heights holds when
// every displayed row had one height and the new rows (if any) have it too.
void RowsMoved(ExcelGrid* grid, bool heightsKept) {
    const bool uniform = heightsKept && grid->uniformityKnown && grid->uniformRowHeight && grid->rowCount > 0;
    Grid_RowHeightsChanged(grid);
    if (uniform) grid->uniformityKnown = 1;
}

void RelabelColumns(ExcelGrid* grid) {
    for (int c = 0; c < grid->colCount; ++c) Grid_FormatColumnLabel(c, grid->columns[c].label, 4);
}

void MarkModified(ExcelGrid* grid) { Grid_TableChanged(grid); }

// After rows or columns changed: the scroll ranges follow the table's new
// size, no cached text, no stale pixels.
void ShowChange(ExcelGrid* grid) {
    Grid_FollowTableSize(grid);
    InvalidateViewportCache(grid);
    Grid_InvalidateWindow(grid);
    MarkModified(grid);
}

// The collection filter ends when its last row is gone; otherwise the size
// shown follows the engine.
void FollowCollection(ExcelGrid* grid, const char* caller) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (ss_collection_size(handle) != 0) {
        Collection_UpdateSize(grid);
        return;
    }
    Log_Write(LOG_LEVEL_INFO, "[%s] Collection empty \xE2\x80\x94 auto-disabling collection filter\n", caller);
    grid->collectionFilterActive = 0;
    grid->collectionSize = 0;
    ss_collection_toggle_filter(handle, false);
}

// Inserts count zeroed entries at position into an array of capacity
// entries, dropping (and freeing) what falls off the end.
void OpenTextGap(WCHAR** texts, int capacity, int position, int count) {
    if (!texts || position >= capacity) return;
    count = std::min(count, capacity - position);
    for (int i = capacity - count; i < capacity; ++i) delete[] texts[i];
    std::memmove(texts + position + count, texts + position, sizeof(WCHAR*) * (capacity - position - count));
    std::fill(texts + position, texts + position + count, nullptr);
}

void OpenFlagGap(int32_t* flags, int capacity, int position, int count) {
    if (!flags || position >= capacity) return;
    count = std::min(count, capacity - position);
    std::memmove(flags + position + count, flags + position, sizeof(int32_t) * (capacity - position - count));
    std::fill(flags + position, flags + position + count, 0);
}

// Removes count entries at first (freeing texts) and leaves empty ones at the end.
void CloseTextGap(WCHAR** texts, int capacity, int first, int count) {
    if (!texts || first >= capacity) return;
    count = std::min(count, capacity - first);
    for (int i = first; i < first + count; ++i) delete[] texts[i];
    std::memmove(texts + first, texts + first + count, sizeof(WCHAR*) * (capacity - first - count));
    std::fill(texts + capacity - count, texts + capacity, nullptr);
}

void CloseFlagGap(int32_t* flags, int capacity, int first, int count) {
    if (!flags || first >= capacity) return;
    count = std::min(count, capacity - first);
    std::memmove(flags + first, flags + first + count, sizeof(int32_t) * (capacity - first - count));
    std::fill(flags + capacity - count, flags + capacity, 0);
}

// The formula-row arrays follow columns by position, and so do the engine's
// formulas of the row (which the engine keeps naming the same cells); a
// selection that named a moved column is dropped.
void ShiftFormulaRow(ExcelGrid* grid, int position, int count, bool insert) {
    if (SS_Spreadsheet* handle = Grid_Engine(grid))
        for (int i = 0; i < count; ++i) ss_formula_history_columns_shifted(handle, position, insert ? 1 : -1);
    auto texts = insert ? OpenTextGap : CloseTextGap;
    auto flags = insert ? OpenFlagGap : CloseFlagGap;
    texts(grid->formulaResults, kFormulaRowColumns, position, count);
    texts(grid->formulaNames, kFormulaRowColumns, position, count);
    flags(grid->formulaHasResult, kFormulaRowColumns, position, count);
    flags(grid->formulaSelFlags, kFormulaRowColumns, position, count);
    if (grid->formulaSelectedColumn >= position) grid->formulaSelectedColumn = -1;
    if (grid->formulaSelStart >= position || grid->formulaSelEnd >= position)
        grid->formulaSelStart = grid->formulaSelEnd = -1;
}

// The filter-held marks are kept only for columns that have one.
void ShiftFilterHeld(ExcelGrid* grid, int position, int count, bool insert) {
    std::vector<uint8_t>& held = grid->filterHeld;
    if (static_cast<int>(held.size()) <= position) return;
    if (insert) held.insert(held.begin() + position, static_cast<size_t>(count), 0);
    else held.erase(held.begin() + position, held.begin() + std::min<size_t>(held.size(), position + count));
}

// Takes the rows of the given physical spans (first row, count; ascending,
// apart, below the row count) out of the row records; the others keep their
// order and heights.
void RemoveRows(ExcelGrid* grid, const std::vector<std::pair<int32_t, int32_t>>& spans) {
    if (spans.empty()) return;
    grid->rows.erase(spans);
    for (const auto& span : spans) grid->rowCount -= span.second;
    if (!grid->logicalToPhysicalRowMap) grid->logicalRowCount = grid->rowCount;
    RowsMoved(grid, true);
}

}  // namespace

// ---- background work the grid follows in a status slot

namespace {

// The operation's progress into its slot; true once it has ended.
bool Ended(ExcelGrid* grid, AsyncOperation* operation, int32_t slot) {
    if (slot >= 0) SetSlotProgress(grid, slot, ss_async_get_progress(operation));
    return ss_async_is_complete(operation) != 0;
}

// The grid's columns follow a column insert (delta above 0) or delete (below
// 0) the engine made (defined with the column edits below).
void FollowColumns(ExcelGrid* grid, int at, int delta);

// The grid's rows follow an Insert Row or Delete Row the engine made
// (defined with the row edits below).
void FollowRowEdit(ExcelGrid* grid, const ExcelGrid::RowEdit& edit);

// The view's size in DIPs (0 x 0 without a window).
GridContentRect ViewArea(const ExcelGrid* grid) {
    RECT client = {0, 0, 0, 0};
    if (!grid->hwnd || !GetClientRect(grid->hwnd, &client)) return {};
    const float scale = grid->dpiScale > 0 ? grid->dpiScale : 1.0f;
    return Grid_GetContentRect(grid, static_cast<float>(client.right) / scale, static_cast<float>(client.bottom) / scale);
}

// Whether the window may read the table itself now: not while a worker
// beside it holds the table (the read would wait for the worker) or a long
// row map is on its way (the displayed rows do not name the engine's yet).
bool ViewReadable(const ExcelGrid* grid) {
    return grid->spreadsheet && !BackgroundEdits_TableHeldByWorker(grid) && !Grid_RowMapFetchPending(grid);
}

// Before a step that holds the table on a worker (a row deletion, an undo,
// a redo) starts: the view's cells are in the cache, read here when they are
// not, so that the window draws them throughout the step. A load started
// meanwhile waits for the step's slices, and until it came the cells were
// left blank.
void KeepViewDrawn(ExcelGrid* grid) {
    const GridContentRect area = ViewArea(grid);
    if (area.width <= 0 || area.height <= 0 || !ViewReadable(grid)) return;
    const CacheRange view = ViewportCache_ComputeVisibleRange(grid, area.width, area.height);
    if (grid->cacheValid && grid->cache.cells && view.startRow >= grid->cacheStartRow &&
        view.endRow <= grid->cacheEndRow && view.startCol >= grid->cacheStartCol && view.endCol <= grid->cacheEndCol)
        return;
    ViewportCache_ShowEditedCells(grid);
}

// When a step has ended and the grid followed it: the view's cells are read
// at once, before an index rebuild takes the table, and the window is drawn
// with the result in one paint, not blank until a load brings it.
void DrawStepResult(ExcelGrid* grid) {
    if (ViewReadable(grid)) ViewportCache_ShowEditedCells(grid);
}

// The grid follows a step running on an engine worker (an undo, a redo, a
// column edit) in a status slot, timer 4 polling it; a step of the table as
// it was before a running save waits for the save to end, as its label says.
void FollowStep(ExcelGrid* grid, AsyncOperation* operation, const char* label, const char* afterSaveLabel) {
    grid->historyStepOperation = operation;
    grid->historyStepRowsBefore = -1;
    grid->historyStepColumnAt = -1;
    grid->historyStepColumnDelta = 0;
    grid->historyStepMoveFrom = grid->historyStepMoveTo = -1;
    grid->historyStepRowEdit = {};
    grid->historyStepSerial = 0;
    grid->historyStepSlot = AllocateSlot(grid);
    const bool afterSave = grid->saveSlot >= 0 && !ss_async_is_complete(operation);
    if (grid->historyStepSlot >= 0) SetSlotLabelAscii(grid, grid->historyStepSlot, afterSave ? afterSaveLabel : label);
    if (grid->hwnd) SetTimer(grid->hwnd, TIMER_ID_ASYNC_OPERATIONS, 50, nullptr);
}

// Releases the operation and frees its slot: one that ended is destroyed
// beside the window (its worker may still be returning), one still running
// is cancelled and waited for here.
void Release(ExcelGrid* grid, AsyncOperation*& operation, int32_t& slot) {
    if (operation && ss_async_is_complete(operation)) DestroyEndedOperation(operation);
    else if (operation) ss_async_destroy(operation);
    operation = nullptr;
    if (slot >= 0) FreeSlot(grid, slot);
    slot = -1;
}

}  // namespace

// ---- selected rows

int Grid_DisplayedToPhysicalRow(const ExcelGrid* grid, int logicalRow) {
    if (!grid || logicalRow < 0) return -1;
    if (grid->filterActive && grid->logicalToPhysicalRowMap) return Grid_LogicalToPhysicalRow(grid, logicalRow);
    if (RowsHidden(grid)) {
        SS_Spreadsheet* handle = Grid_Engine(grid);
        return handle ? ss_logical_to_physical_row(handle, logicalRow) : -1;
    }
    return logicalRow;
}

namespace {

// The displayed rows covered by whole-row ranges of the engine's selection,
// as spans [first, last] ascending and apart.
std::vector<std::pair<int32_t, int32_t>> SelectedRowSpans(ExcelGrid* grid) {
    std::vector<std::pair<int32_t, int32_t>> spans;
    SS_Spreadsheet* handle = grid ? Grid_Engine(grid) : nullptr;
    if (!handle) return spans;
    Grid_RefreshSelectionRanges(grid);
    int displayed = Grid_GetLogicalRowCount(grid);
    for (const SS_Range& range : grid->selectionRanges) {
        if (std::min(range.start_col, range.end_col) != 0 || std::max(range.start_col, range.end_col) < kEngineLastColumn)
            continue;
        int32_t first = std::max(0, std::min(range.start_row, range.end_row));
        int32_t last = std::min(std::max(range.start_row, range.end_row), displayed - 1);
        if (first <= last) spans.emplace_back(first, last);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int32_t, int32_t>> apart;
    for (const auto& [first, last] : spans) {
        if (!apart.empty() && first <= apart.back().second + 1) apart.back().second = std::max(apart.back().second, last);
        else apart.emplace_back(first, last);
    }
    return apart;
}

// The runs of consecutive physical rows that the displayed rows [first,
// last] show under the grid's row map, handed to `add` as [start, end).
// The map ascends, so row - place does not fall along it and a run is the
// stretch where it holds still: each run's end is found by a binary search,
// not by walking its rows.
template <typename Add>
void ForEachMappedRun(const ExcelGrid* grid, int32_t first, int32_t last, Add add) {
    const int32_t* map = grid->logicalToPhysicalRowMap;
    last = std::min(last, grid->logicalRowCount - 1);
    int64_t at = first;
    while (at <= last) {
        const int64_t offset = int64_t{map[at]} - at;
        int64_t low = at, high = last;  // the run's last place lies in [low, high]
        while (low < high) {
            const int64_t middle = low + (high - low + 1) / 2;
            if (int64_t{map[middle]} - middle == offset) low = middle;
            else high = middle - 1;
        }
        add(map[at], int64_t{map[low]} + 1);
        at = low + 1;
    }
}

// The physical rows of the selected whole rows as spans (first row, count),
// ascending and apart, inside the grid's rows (those it shows past the
// engine's data, just inserted and empty, among them). While every row
// shows, the displayed spans are the engine's and nothing walks their rows;
// under a filter they are the runs of rows the row map puts side by side.
std::vector<std::pair<int32_t, int32_t>> SelectedPhysicalSpans(ExcelGrid* grid) {
    std::vector<std::pair<int32_t, int32_t>> spans;
    const auto add = [&](int32_t first, int64_t end) {
        end = std::min<int64_t>(end, grid->rowCount);
        if (first < 0 || first >= end) return;
        const auto count = static_cast<int32_t>(end - first);
        if (!spans.empty() && int64_t{spans.back().first} + spans.back().second == first) spans.back().second += count;
        else spans.emplace_back(first, count);
    };
    const std::vector<std::pair<int32_t, int32_t>> displayed = SelectedRowSpans(grid);
    if (!RowsHidden(grid)) {
        for (const auto& [first, last] : displayed) add(first, int64_t{last} + 1);
        return spans;
    }
    if (grid->filterActive && grid->logicalToPhysicalRowMap && grid->logicalRowCount > 0) {
        // The displayed spans ascend and lie apart, so their runs come in order.
        for (const auto& [first, last] : displayed)
            ForEachMappedRun(grid, first, last, [&](int32_t start, int64_t end) { add(start, end); });
        return spans;
    }
    std::vector<int32_t> physical;
    for (const auto& [first, last] : displayed)
        for (int32_t row = first; row <= last; ++row)
            if (const int place = Grid_DisplayedToPhysicalRow(grid, row); place >= 0) physical.push_back(place);
    if (!std::is_sorted(physical.begin(), physical.end())) std::sort(physical.begin(), physical.end());
    physical.erase(std::unique(physical.begin(), physical.end()), physical.end());
    for (const int32_t row : physical) add(row, int64_t{row} + 1);
    return spans;
}

}  // namespace

std::vector<int32_t> Grid_GetSelectedLogicalRows(ExcelGrid* grid) {
    const std::vector<std::pair<int32_t, int32_t>> spans = SelectedRowSpans(grid);
    size_t count = 0;
    for (const auto& [first, last] : spans) count += static_cast<size_t>(last - first) + 1;
    std::vector<int32_t> rows(count);
    auto at = rows.begin();
    for (const auto& [first, last] : spans) {
        std::iota(at, at + (last - first + 1), first);
        at += last - first + 1;
    }
    return rows;
}

int Grid_CountSelectedLogicalRows(ExcelGrid* grid) {
    int64_t count = 0;
    for (const auto& [first, last] : SelectedRowSpans(grid)) count += int64_t{last} - first + 1;
    return static_cast<int>(std::min<int64_t>(count, std::numeric_limits<int>::max()));
}

// ---- index rebuild

bool Grid_StartIndexRebuild(ExcelGrid* grid, const char* label) {
    SS_Spreadsheet* handle = grid ? Grid_Engine(grid) : nullptr;
    if (!handle) return false;
    AsyncOperation* operation = nullptr;
    if (ss_rebuild_dirty_indexes_async(handle, &operation) != 0 || !operation) return false;
    int slot = AllocateSlot(grid);
    if (slot >= 0) SetSlotLabelAscii(grid, slot, label);
    // The newer rebuild covers what the older one was doing.
    Grid_ReleaseIndexRebuild(grid);
    grid->indexRebuildOperation = operation;
    grid->indexRebuildSlot = slot;
    if (grid->hwnd) SetTimer(grid->hwnd, TIMER_ID_ASYNC_OPERATIONS, 100, nullptr);
    return true;
}

bool Grid_PollIndexRebuild(ExcelGrid* grid) {
    if (!grid || !grid->indexRebuildOperation) return false;
    if (!Ended(grid, grid->indexRebuildOperation, grid->indexRebuildSlot)) return true;
    Release(grid, grid->indexRebuildOperation, grid->indexRebuildSlot);
    UpdateHMTIndexStatus(grid);
    Grid_InvalidateWindow(grid);
    return false;
}

void Grid_ReleaseIndexRebuild(ExcelGrid* grid) {
    if (grid) Release(grid, grid->indexRebuildOperation, grid->indexRebuildSlot);
}

// ---- changes running, and the steps queued behind them

bool Grid_WorkerChangeRunning(const ExcelGrid* grid) {
    return grid && (grid->historyStepOperation || grid->rowDeleteOperation || grid->editOperation ||
                    grid->pastePreparation || grid->rowClear || grid->replaceBox.replaceOperation);
}

bool Grid_ChangeRunning(const ExcelGrid* grid) {
    return Grid_WorkerChangeRunning(grid) || (grid && !grid->queuedSteps.empty());
}

bool Grid_RefuseWhileChanging(ExcelGrid* grid) {
    // While a long row map is on its way the displayed rows do not name the
    // engine's yet: an edit would land on the wrong row.
    if (!Grid_ChangeRunning(grid) && !Grid_RowMapFetchPending(grid)) return false;
    Grid_SetStatusNotice(grid, kChangeRunningNotice);
    return true;
}

namespace {

const char* QueuedStepName(const GridQueuedStep& step) {
    switch (step.kind) {
    case GridQueuedStep::Undo:
        return "Undo";
    case GridQueuedStep::Redo:
        return "Redo";
    default:
        return "Move column";
    }
}

// The queue's status slot names what waits ("Queued: Undo, Redo"); it goes
// with the last step that leaves the queue.
void ShowQueuedSteps(ExcelGrid* grid) {
    if (grid->queuedSteps.empty()) {
        if (grid->queuedStepSlot >= 0) FreeSlot(grid, grid->queuedStepSlot);
        grid->queuedStepSlot = -1;
        return;
    }
    std::string label = "Queued: ";
    for (size_t i = 0; i < grid->queuedSteps.size(); ++i) {
        if (i == 3) {
            label += ", ... (" + std::to_string(grid->queuedSteps.size()) + " steps)";
            break;
        }
        label += (i ? ", " : "") + std::string(QueuedStepName(grid->queuedSteps[i]));
    }
    if (grid->queuedStepSlot < 0) grid->queuedStepSlot = AllocateSlot(grid);
    if (grid->queuedStepSlot >= 0) SetSlotLabelAscii(grid, grid->queuedStepSlot, label.c_str());
    else Grid_SetStatusNotice(grid, platform::ToUtf16(label));
    Grid_InvalidateWindow(grid);
}

bool StartHistoryStepNow(ExcelGrid* grid, bool redo);

}  // namespace

bool Grid_QueueStep(ExcelGrid* grid, const GridQueuedStep& step) {
    if (!grid) return false;
    try {
        grid->queuedSteps.push_back(step);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ShowQueuedSteps(grid);
    // Timer 4 starts it once the running change has ended.
    if (grid->hwnd) SetTimer(grid->hwnd, TIMER_ID_ASYNC_OPERATIONS, 50, nullptr);
    return true;
}

bool Grid_StartQueuedSteps(ExcelGrid* grid) {
    if (!grid || grid->queuedSteps.empty()) return false;
    // Each waits for the change before it; a refused one gives way to the next.
    while (!grid->queuedSteps.empty() && !Grid_WorkerChangeRunning(grid)) {
        const GridQueuedStep step = grid->queuedSteps.front();
        grid->queuedSteps.erase(grid->queuedSteps.begin());
        ShowQueuedSteps(grid);
        bool started = false;
        if (step.kind == GridQueuedStep::MoveColumn) {
            started = MoveColumn(grid, step.from, step.to);
            if (!started) Grid_SetStatusNotice(grid, u"The queued column move was not made");
        } else {
            started = StartHistoryStepNow(grid, step.kind == GridQueuedStep::Redo);
            if (!started)
                Grid_SetStatusNotice(grid, step.kind == GridQueuedStep::Redo ? u"Nothing left to redo" : u"Nothing left to undo");
        }
        // A history step changes the table (a move says so itself).
        if (started && step.kind != GridQueuedStep::MoveColumn) MarkModified(grid);
    }
    return !grid->queuedSteps.empty();
}

void Grid_DropQueuedSteps(ExcelGrid* grid) {
    if (!grid) return;
    grid->queuedSteps.clear();
    ShowQueuedSteps(grid);
}

// ---- undo and redo

bool Grid_StartHistoryStep(ExcelGrid* grid, bool redo) {
    if (!grid || !Grid_Engine(grid)) return false;
    // A change still running comes first: the step waits behind it (and
    // behind the steps asked before it), without waiting on the table.
    if (Grid_ChangeRunning(grid))
        return Grid_QueueStep(grid, GridQueuedStep{redo ? GridQueuedStep::Redo : GridQueuedStep::Undo});
    return StartHistoryStepNow(grid, redo);
}

namespace {

bool StartHistoryStepNow(ExcelGrid* grid, bool redo) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle || Grid_WorkerChangeRunning(grid)) return false;
    if (!(redo ? ss_can_redo(handle) : ss_can_undo(handle))) return false;
    const int rowsBefore = Grid_EngineRowCount(grid);
    // Which step it takes, for the widths a paste changed.
    uint64_t serial = 0;
    if (ss_get_step_serial(handle, redo ? 1 : 0, &serial) != 0) serial = 0;
    KeepViewDrawn(grid);
    AsyncOperation* operation = nullptr;
    if ((redo ? ss_redo_async(handle, &operation) : ss_undo_async(handle, &operation)) != 0 || !operation) return false;
    FollowStep(grid, operation, redo ? "Redoing" : "Undoing", redo ? "Redo after the save" : "Undo after the save");
    grid->historyStepRowsBefore = rowsBefore;
    grid->historyStepSerial = serial;
    grid->historyStepRedo = redo ? 1 : 0;
    return true;
}

}  // namespace

bool Grid_PollHistoryStep(ExcelGrid* grid) {
    if (!grid || !grid->historyStepOperation) return false;
    if (!Ended(grid, grid->historyStepOperation, grid->historyStepSlot)) return true;
    const bool done = ss_async_get_result(grid->historyStepOperation) == 0;
    Release(grid, grid->historyStepOperation, grid->historyStepSlot);
    const int moveFrom = grid->historyStepMoveFrom, moveTo = grid->historyStepMoveTo;
    grid->historyStepMoveFrom = grid->historyStepMoveTo = -1;
    if (moveFrom >= 0) {
        // A column move the grid started: its columns follow it now.
        if (done) Grid_FinishColumnMove(grid, moveFrom, moveTo);
        else Grid_ShowEditRefusal(grid, "The column could not be moved.");
        Grid_InvalidateWindow(grid);
        return false;
    }
    const ExcelGrid::RowEdit rowEdit = std::exchange(grid->historyStepRowEdit, ExcelGrid::RowEdit{});
    if (rowEdit.count != 0) {
        // An Insert Row or Delete Row the grid started: its rows follow it now.
        if (rowEdit.dropSelection) Grid_ClearSelection(grid);
        if (done) FollowRowEdit(grid, rowEdit);
        else if (rowEdit.count > 0)
            Grid_ShowEditRefusal(grid, rowEdit.count == 1 ? "The row could not be inserted." : "The rows could not be inserted.");
        else Grid_ShowEditRefusal(grid, rowEdit.count == -1 ? "The row could not be deleted." : "The rows could not be deleted.");
        Grid_InvalidateWindow(grid);
        return false;
    }
    int columnAt = grid->historyStepColumnAt, columnDelta = grid->historyStepColumnDelta;
    const bool columnEdit = columnDelta != 0;
    grid->historyStepColumnAt = -1;
    grid->historyStepColumnDelta = 0;
    if (!done) {
        if (columnEdit)
            Grid_ShowEditRefusal(grid, columnDelta > 0 ? "The column could not be inserted." : "The column could not be deleted.");
        Grid_InvalidateWindow(grid);
        return false;
    }
    // An undo or redo of a column insert, delete or move: the engine tells which.
    if (!columnEdit && ss_get_step_column_shift(Grid_Engine(grid), &columnAt, &columnDelta) != 0) columnDelta = 0;
    FollowColumns(grid, columnAt, columnDelta);
    int movedFrom = -1, movedTo = -1;
    if (!columnEdit && ss_get_step_column_move(Grid_Engine(grid), &movedFrom, &movedTo) == 0)
        Grid_FollowColumnMove(grid, movedFrom, movedTo);
    if (columnEdit) {
        ShowChange(grid);
        // The indexes moved with their columns; one left out of date (its
        // build was under way as the columns moved) is rebuilt.
        int32_t dirty = 0;
        if (ss_has_dirty_indexes(Grid_Engine(grid), &dirty) == 0 && dirty) Grid_StartIndexRebuild(grid, "Rebuilding indexes");
        return false;
    }
    Grid_FollowHistoryStep(grid, grid->historyStepRowsBefore);
    Clipboard_FollowPasteStep(grid, grid->historyStepSerial, grid->historyStepRedo != 0);
    // The replace box's count told of a step no longer as it was.
    grid->replaceBox.replacedCount = 0;
    ShowChange(grid);
    DrawStepResult(grid);
    Grid_StartIndexRebuild(grid, "Rebuilding indexes");
    return false;
}

int Grid_EngineRowCount(ExcelGrid* grid) {
    SS_Spreadsheet* handle = grid ? Grid_Engine(grid) : nullptr;
    SS_Range range{};
    if (!handle || ss_get_used_range(handle, &range) != 0) return -1;
    return range.end_row + 1;
}

void Grid_FollowHistoryStep(ExcelGrid* grid, int rowsBefore) {
    // A row insert or delete taken back or done again changes the number of
    // rows: the grid's rows follow, or its numbers and row maps go stale.
    const int after = Grid_EngineRowCount(grid);
    InvalidateViewportCache(grid);
    GridClearData(grid);
    if (rowsBefore >= 0 && after >= 0 && after != rowsBefore) Grid_FollowEngineRowCount(grid, after - rowsBefore);
    // Any step may have put rows or columns back in other places.
    SearchBox_OnLayoutChanged(grid);
}

void Grid_ReleaseHistoryStep(ExcelGrid* grid) {
    if (grid) Release(grid, grid->historyStepOperation, grid->historyStepSlot);
}

// ---- rows

void Grid_FollowEngineRowCount(ExcelGrid* grid, int delta) {
    if (!grid || delta == 0) return;
    const int before = grid->rowCount;
    const int target = std::max(0, grid->rowCount + delta);
    if (target > before) grid->rows.assign(before, GridRowStore::kEnd, kNewRowHeight);
    else if (grid->rows.selectedRow() >= target) grid->rows.setSelectedRow(-1);
    grid->rowCount = target;
    if (!grid->logicalToPhysicalRowMap) grid->logicalRowCount = grid->rowCount;
    RowsMoved(grid, grid->uniformHeight == kNewRowHeight);
    if (RowsHidden(grid)) Grid_FollowShownRows(grid);
    int column = -1, row = -1;
    if (Grid_GetCurrentCell(grid, &column, &row) && row >= Grid_GetLogicalRowCount(grid)) SetSingleSelection(grid, -1, -1);
    ShowChange(grid);
}

namespace {

// A row deletion's click drops the selection in the grid alone and the
// deletion takes its rows out of the collection itself (the engine's row
// sets lose deleted rows): nothing of the click waits for the table, which a
// worker may hold. The engine's selection goes once the deletion ended.
void DropSelectionInGrid(ExcelGrid* grid) {
    grid->currentColumn = grid->currentRow = -1;
    grid->rangeSelected = 0;
    grid->selectionRanges.clear();
    grid->selectionRangesKnown = 1;
}

// The grid's rows after count empty rows went in before the physical row.
void FollowRowInsert(ExcelGrid* grid, const ExcelGrid::RowEdit& edit) {
    const int physical = std::clamp(edit.physical, 0, grid->rowCount);
    grid->rows.insert(physical, edit.count, kNewRowHeight);
    grid->rowCount += edit.count;
    if (!grid->logicalToPhysicalRowMap) grid->logicalRowCount = grid->rowCount;
    RowsMoved(grid, grid->uniformHeight == kNewRowHeight);
    if (RowsHidden(grid)) Grid_FollowShownRows(grid);
    ShowChange(grid);
    SearchBox_OnRowsShifted(grid, edit.logical, edit.count);
    DrawStepResult(grid);
}

// The grid's rows after -count rows went out from the physical row: the
// current cell moves with the rows below, the collection and the row map
// follow the engine, and the indexes the deletion left dirty are rebuilt.
void FollowRowDelete(ExcelGrid* grid, const ExcelGrid::RowEdit& edit) {
    const int physical = std::clamp(edit.physical, 0, grid->rowCount);
    const int count = std::min(-edit.count, grid->rowCount - physical);
    grid->rows.erase(physical, count);
    grid->rowCount -= count;
    if (!grid->logicalToPhysicalRowMap) grid->logicalRowCount = grid->rowCount;
    RowsMoved(grid, true);

    const int logicalRow = edit.logical;
    if (edit.currentColumn >= 0 && edit.currentRow >= logicalRow) {
        int row = edit.currentRow < logicalRow + count ? logicalRow : edit.currentRow - count;
        row = std::min(row, Grid_GetLogicalRowCount(grid) - 1);
        if (row >= 0) SetSingleSelection(grid, edit.currentColumn, row);
    }
    bool wasFiltered = RowsHidden(grid);
    if (grid->collectionFilterActive) FollowCollection(grid, "Grid_DeleteRows");
    if (wasFiltered) {
        Grid_FollowShownRows(grid);
        Grid_SetScrollPosition(grid, true, 0);
    }
    ShowChange(grid);
    SearchBox_OnRowsShifted(grid, logicalRow, -count);
    DrawStepResult(grid);
    Grid_StartIndexRebuild(grid, "Rebuilding");
}

void FollowRowEdit(ExcelGrid* grid, const ExcelGrid::RowEdit& edit) {
    if (edit.count > 0) FollowRowInsert(grid, edit);
    else if (edit.count < 0) FollowRowDelete(grid, edit);
}

// Follows a row edit started on an engine worker as a column edit is: the
// window goes on painting while the engine waits for the table (behind an
// index upkeep, say), and the grid's rows follow at its end.
int FollowRowEditStep(ExcelGrid* grid, AsyncOperation* operation, const ExcelGrid::RowEdit& edit) {
    const bool insert = edit.count > 0;
    FollowStep(grid, operation, insert ? "Inserting row" : "Deleting row",
               insert ? "Insert row after the save" : "Delete row after the save");
    grid->historyStepRowEdit = edit;
    return 1;
}

}  // namespace

int Grid_InsertRows(ExcelGrid* grid, int position, int count) {
    if (!grid || StepRunning(grid)) return 0;
    BusyFlag busy(g_insertRowsBusy);
    if (!busy.taken()) return 0;

    // Where the rows go among the engine's rows.
    int physical = position;
    if (grid->filterActive && grid->logicalToPhysicalRowMap) {
        if (position < 0 || position > grid->logicalRowCount || grid->logicalRowCount < 1) return 0;
        physical = position < grid->logicalRowCount ? grid->logicalToPhysicalRowMap[position]
                                                    : grid->logicalToPhysicalRowMap[grid->logicalRowCount - 1] + 1;
    } else if (position < 0 || position > grid->rowCount) {
        return 0;
    }
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (count < 1 || count > kMaxInsertedRows || !handle || physical < 0 || physical > grid->rowCount ||
        grid->rowCount > std::numeric_limits<int32_t>::max() - count)
        return 0;
    KeepViewDrawn(grid);
    AsyncOperation* operation = nullptr;
    if (ss_insert_rows_async(handle, physical, count, &operation) != 0 || !operation) {
        Grid_ShowEditRefusal(grid, count == 1 ? "The row could not be inserted." : "The rows could not be inserted.");
        return 0;
    }
    ExcelGrid::RowEdit edit;
    edit.physical = physical;
    edit.logical = position;
    edit.count = count;
    return FollowRowEditStep(grid, operation, edit);
}

int Grid_DeleteRows(ExcelGrid* grid, int logicalRow, int count) {
    if (!grid || StepRunning(grid)) return 0;
    BusyFlag busy(g_deleteRowsBusy);
    if (!busy.taken()) return 0;

    int physical = logicalRow;
    if (grid->filterActive && grid->logicalToPhysicalRowMap) {
        if (logicalRow < 0 || logicalRow >= grid->logicalRowCount || count < 1) return 0;
        count = std::min(count, grid->logicalRowCount - logicalRow);
        physical = grid->logicalToPhysicalRowMap[logicalRow];
        // Hidden rows between the displayed ones stay: then only the first goes.
        if (count > 1 && grid->logicalToPhysicalRowMap[logicalRow + count - 1] != physical + count - 1) count = 1;
    } else {
        if (logicalRow < 0 || logicalRow >= grid->rowCount || count < 1) return 0;
        count = std::min(count, grid->rowCount - logicalRow);
    }
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle || physical < 0 || physical + count > grid->rowCount) return 0;

    // The current cell is read before the engine's selection moves with the rows.
    ExcelGrid::RowEdit edit;
    edit.physical = physical;
    edit.logical = logicalRow;
    edit.count = -count;
    if (grid->collectionFilterActive || !Grid_GetCurrentCell(grid, &edit.currentColumn, &edit.currentRow))
        edit.currentColumn = edit.currentRow = -1;
    if (grid->collectionFilterActive) {
        DropSelectionInGrid(grid);
        edit.dropSelection = true;
    }
    // One span deleted on the worker as ss_delete_rows deletes it, one undo step.
    const SS_RowSpan span{physical, count};
    KeepViewDrawn(grid);
    AsyncOperation* operation = nullptr;
    if (ss_delete_row_spans_async(handle, &span, 1, &operation) != 0 || !operation) return 0;
    return FollowRowEditStep(grid, operation, edit);
}

int Grid_DeleteSelectedRows(ExcelGrid* grid) {
    if (!grid || !Grid_Engine(grid) || StepRunning(grid)) return -1;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    BusyFlag busy(g_deleteRowsBusy);
    if (!busy.taken()) {
        Log_Write(LOG_LEVEL_INFO, "[Grid_DeleteSelectedRows] Reentrancy guard \xE2\x80\x94 skipping\n");
        return -1;
    }

    // The work follows the selected blocks of rows, not their rows: the
    // engine and the grid's own rows at the end are handed the same physical
    // spans, ascending and apart.
    std::vector<std::pair<int32_t, int32_t>> spans;
    try {
        spans = SelectedPhysicalSpans(grid);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (spans.empty()) return 0;
    int64_t selected = 0;
    for (const auto& span : spans) selected += span.second;

    DropSelectionInGrid(grid);
    KeepViewDrawn(grid);

    // The deletion may take a while on a long table: it runs on an engine
    // worker, and the grid's rows follow when it ends.
    AsyncOperation* operation = nullptr;
    int32_t started = SS_ERROR_NULL_POINTER;
    try {
        std::vector<SS_RowSpan> engineSpans;
        engineSpans.reserve(spans.size());
        for (const auto& [first, count] : spans) engineSpans.push_back(SS_RowSpan{first, count});
        started = ss_delete_row_spans_async(handle, engineSpans.data(), static_cast<int32_t>(engineSpans.size()),
                                            &operation);
    } catch (const std::bad_alloc&) {
    }
    Log_Write(LOG_LEVEL_INFO, "[Grid_DeleteSelectedRows] ss_delete_row_spans_async(%zu spans, %lld rows) = %d\n",
              spans.size(), static_cast<long long>(selected), started);
    if (started != 0 || !operation) {
        Grid_ClearSelection(grid);
        Grid_ClearRowFlags(grid);
        Grid_SetScrollPosition(grid, true, 0);
        UpdateRowMapping(grid);
        InvalidateViewportCache(grid);
        Grid_InvalidateWindow(grid);
        return 0;
    }
    grid->rowDeleteOperation = operation;
    grid->rowDeleteSpans = std::move(spans);
    grid->rowDeleteSlot = AllocateSlot(grid);
    if (grid->rowDeleteSlot >= 0) {
        // A deletion asked while a save runs waits for the save to end.
        const bool afterSave = grid->saveSlot >= 0 && !ss_async_is_complete(operation);
        SetSlotLabelAscii(grid, grid->rowDeleteSlot, afterSave ? "Deleting rows after the save" : "Deleting rows");
    }
    Grid_InvalidateWindow(grid);
    if (grid->hwnd) SetTimer(grid->hwnd, TIMER_ID_ASYNC_OPERATIONS, 50, nullptr);
    return static_cast<int>(selected);
}

bool Grid_PollRowDelete(ExcelGrid* grid) {
    if (!grid || !grid->rowDeleteOperation) return false;
    if (!Ended(grid, grid->rowDeleteOperation, grid->rowDeleteSlot)) return true;
    const int32_t result = ss_async_get_result(grid->rowDeleteOperation);
    Log_Write(LOG_LEVEL_INFO, "[Grid_DeleteSelectedRows] deletion ended with %d\n", result);
    Release(grid, grid->rowDeleteOperation, grid->rowDeleteSlot);
    std::vector<std::pair<int32_t, int32_t>> spans = std::move(grid->rowDeleteSpans);
    grid->rowDeleteSpans.clear();
    // Loader threads read the row map that changes below.
    StopAllAsync(grid, 3000);
    Grid_ClearSelection(grid);
    Grid_ClearRowFlags(grid);
    int removed = 0;
    if (result == 0) {
        // What remains is what was there less what was deleted.
        const int before = grid->rowCount;
        RemoveRows(grid, spans);
        removed = before - grid->rowCount;
    }
    Grid_SetScrollPosition(grid, true, 0);
    if (grid->collectionFilterActive) FollowCollection(grid, "Grid_DeleteSelectedRows");
    Grid_FollowShownRows(grid);
    InvalidateViewportCache(grid);
    Grid_FollowTableSize(grid);
    Grid_InvalidateWindow(grid);
    if (removed > 0) {
        MarkModified(grid);
        SearchBox_OnLayoutChanged(grid);
    }
    DrawStepResult(grid);
    if (removed > 0) Grid_StartIndexRebuild(grid, "Rebuilding indexes");
    return false;
}

void Grid_ReleaseRowDelete(ExcelGrid* grid) {
    if (!grid) return;
    Release(grid, grid->rowDeleteOperation, grid->rowDeleteSlot);
    grid->rowDeleteSpans.clear();
}

// ---- columns

namespace {

// The grid's columns after count columns went in before position: new
// records, empty filter texts and formula-row entries; false (nothing
// changed) when memory runs out.
bool FollowColumnInsert(ExcelGrid* grid, int position, int count) {
    position = std::clamp(position, 0, grid->colCount);
    const int newCount = grid->colCount + count;
    GridColumn* columns = new (std::nothrow) GridColumn[newCount]();
    WCHAR** filters = new (std::nothrow) WCHAR*[newCount]();
    if (!columns || !filters) {
        delete[] columns;
        delete[] filters;
        return false;
    }
    try {
        grid->filterHeld.reserve(static_cast<size_t>(newCount));
    } catch (const std::bad_alloc&) {
        delete[] columns;
        delete[] filters;
        return false;
    }
    std::copy(grid->columns, grid->columns + position, columns);
    for (int i = 0; i < count; ++i) columns[position + i] = {kNewColumnWidth, {0, 0, 0, 0}, 0};
    std::copy(grid->columns + position, grid->columns + grid->colCount, columns + position + count);
    if (grid->filterTexts) {
        std::copy(grid->filterTexts, grid->filterTexts + position, filters);
        std::copy(grid->filterTexts + position, grid->filterTexts + grid->colCount, filters + position + count);
    }
    delete[] grid->columns;
    delete[] grid->filterTexts;
    grid->columns = columns;
    grid->filterTexts = filters;
    grid->colCount = newCount;
    if (grid->activeFilterColumn >= position) grid->activeFilterColumn += count;
    ShiftFilterHeld(grid, position, count, true);
    ShiftFormulaRow(grid, position, count, true);
    RelabelColumns(grid);
    return true;
}

// The grid's columns after count columns from first went out; the current
// cell moves off them.
void FollowColumnDelete(ExcelGrid* grid, int first, int count) {
    if (first < 0 || first >= grid->colCount) return;
    count = std::min(count, grid->colCount - first);
    int currentColumn = -1, currentRow = -1;
    bool current = Grid_GetCurrentCell(grid, &currentColumn, &currentRow);
    if (grid->filterTexts) {
        for (int c = first; c < first + count; ++c) delete[] grid->filterTexts[c];
        std::copy(grid->filterTexts + first + count, grid->filterTexts + grid->colCount, grid->filterTexts + first);
        std::fill(grid->filterTexts + grid->colCount - count, grid->filterTexts + grid->colCount, nullptr);
    }
    std::copy(grid->columns + first + count, grid->columns + grid->colCount, grid->columns + first);
    grid->colCount -= count;
    if (grid->activeFilterColumn >= first + count) grid->activeFilterColumn -= count;
    else if (grid->activeFilterColumn >= first) grid->activeFilterColumn = -1;
    ShiftFilterHeld(grid, first, count, false);
    ShiftFormulaRow(grid, first, count, false);

    if (current && currentColumn >= first && grid->colCount > 0) {
        int column = currentColumn < first + count ? std::min(first, grid->colCount - 1) : currentColumn - count;
        SetSingleSelection(grid, column, currentRow);
    }
    RelabelColumns(grid);
}

void FollowColumns(ExcelGrid* grid, int at, int delta) {
    if (delta == 0) return;
    if (delta > 0) FollowColumnInsert(grid, at, delta);
    else FollowColumnDelete(grid, at, -delta);
    // A queued move names the column the user dragged: it goes with it (a
    // deleted one leaves nothing to move).
    for (GridQueuedStep& step : grid->queuedSteps) {
        if (step.kind != GridQueuedStep::MoveColumn) continue;
        step.from = Grid_IndexAfterShift(step.from, at, delta);
        step.to = std::clamp(Grid_IndexAfterShift(step.to, at, delta), -1, grid->colCount - 1);
    }
    SearchBox_OnColumnsShifted(grid, at, delta);
    ReplaceBox_OnColumnsShifted(grid, at, delta);
}

// Starts a column edit on an engine worker, followed like an undo step:
// the grid's columns follow it when it ends (Grid_PollHistoryStep).
int StartColumnEdit(ExcelGrid* grid, int at, int delta) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle) return 0;
    AsyncOperation* operation = nullptr;
    const int32_t started = delta > 0 ? ss_insert_columns_async(handle, at, delta, &operation)
                                      : ss_delete_columns_async(handle, at, -delta, &operation);
    if (started != 0 || !operation) {
        Grid_ShowEditRefusal(grid, delta > 0 ? "The column could not be inserted." : "The column could not be deleted.");
        return 0;
    }
    FollowStep(grid, operation, delta > 0 ? "Inserting column" : "Deleting column",
               delta > 0 ? "Insert column after the save" : "Delete column after the save");
    grid->historyStepColumnAt = at;
    grid->historyStepColumnDelta = delta;
    return 1;
}

}  // namespace

void Grid_ShowEditRefusal(ExcelGrid* grid, const char* fallback) {
    SS_Spreadsheet* handle = grid ? Grid_Engine(grid) : nullptr;
    const char* reason = handle ? ss_get_last_error(handle) : nullptr;
    std::string text = reason && *reason ? reason : fallback;
    Log_Write(LOG_LEVEL_INFO, "[Grid] Edit refused: %s\n", text.c_str());
    MessageBoxW(grid ? grid->hwnd : nullptr, platform::ToUtf16(text).c_str(), u"Tamborix", MB_OK | MB_ICONINFORMATION);
}

bool Grid_StartColumnMove(ExcelGrid* grid, int column, int position) {
    SS_Spreadsheet* handle = grid ? Grid_Engine(grid) : nullptr;
    if (!handle || !grid->hwnd || !TableControl_FromWindow(grid->hwnd) || Grid_WorkerChangeRunning(grid)) return false;
    AsyncOperation* operation = nullptr;
    if (ss_move_column_async(handle, column, position, &operation) != 0 || !operation) return false;
    FollowStep(grid, operation, "Moving column", "Move column after the save");
    grid->historyStepMoveFrom = column;
    grid->historyStepMoveTo = position;
    return true;
}

int Grid_InsertColumns(ExcelGrid* grid, int position, int count) {
    if (!grid || StepRunning(grid) || position < 0 || position > grid->colCount || count < 1 ||
        grid->colCount + count > kMaxInsertedColumnTotal)
        return 0;
    return StartColumnEdit(grid, position, count);
}

int Grid_DeleteColumns(ExcelGrid* grid, int first, int count) {
    if (!grid || StepRunning(grid) || first < 0 || first >= grid->colCount || count < 1) return 0;
    count = std::min(count, grid->colCount - first);
    return StartColumnEdit(grid, first, -count);
}
