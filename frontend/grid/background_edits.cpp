#include "grid/background_edits.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "grid/work_beside_window.h"
#include "shell/background_operations.h"
#include "shell/table_control.h"

namespace {

// From this many cells an edit is made on a worker: on the window's thread
// its writes would hold the window for longer than a frame.
int g_backgroundCells = 16384;

BesideHook g_clearHook;

// What the table control hands back when the worker ended.
struct Pending {
    BackgroundEditEnded ended;
    void* context;
};

void WorkerEnded(TableControl* tc, void* context, int result) {
    const Pending pending = *static_cast<Pending*>(context);
    delete static_cast<Pending*>(context);
    ExcelGrid* grid = tc ? tc->grid : nullptr;
    if (!grid) return;
    grid->editOperation = nullptr;
    pending.ended(grid, pending.context, result);
}

}  // namespace

TableControl* BackgroundEdits_Host(ExcelGrid* grid) {
    if (!grid) return nullptr;
    TableControl* tc = TableControl_FromWindow(grid->hwnd);
    return tc && tc->grid == grid ? tc : nullptr;
}

// Whether a worker the grid follows may hold the table now (an index
// rebuild, the one Replace All leaves, a column's index or fuzzy index
// build): an edit made at once would wait for it on the window's thread.
bool BackgroundEdits_TableHeldByWorker(const ExcelGrid* grid) {
    if (!grid) return false;
    for (AsyncOperation* operation : {grid->indexRebuildOperation, grid->replaceBox.rebuildOperation,
                                      grid->searchBox.columnIndexOperation, grid->searchBox.hmtBuildOperation})
        if (operation && !ss_async_is_complete(operation)) return true;
    return false;
}

TableControl* BackgroundEdits_Follower(ExcelGrid* grid, int64_t cells) {
    if (!grid) return nullptr;
    return cells >= g_backgroundCells || BackgroundEdits_TableHeldByWorker(grid) ? BackgroundEdits_Host(grid) : nullptr;
}

void BackgroundEdits_Follow(TableControl* tc, AsyncOperation* operation, const char* label, BackgroundEditEnded ended,
                            void* context) {
    ExcelGrid* grid = tc->grid;
    const int slot = AllocateSlot(grid);
    if (slot >= 0) {
        SetSlotLabelAscii(grid, slot, label);
        SetSlotProgress(grid, slot, 0.0f);
    }
    auto* pending = new Pending{ended, context};
    grid->editOperation = operation;
    if (TableControl_RegisterOperationWithDone(tc, operation, slot, WorkerEnded, pending)) {
        // Its slot in the status bar shows it; the table is drawn again at its end.
        tc->pollingTimerId = SetTimer(tc->hwnd, TIMER_ID_ASYNC_OPERATIONS, 50, nullptr);
        return;
    }
    // Nobody would follow it: waited for here, as the edit made at once would be.
    while (!ss_async_is_complete(operation)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int result = ss_async_get_result(operation);
    ss_async_destroy(operation);
    if (slot >= 0) FreeSlot(grid, slot);
    WorkerEnded(tc, pending, result);
}

bool BackgroundEdits_EndBatch(TableControl* tc, const char* label, BackgroundEditEnded ended, void* context) {
    AsyncOperation* operation = nullptr;
    if (ss_end_batch_async(tc->client->handle, &operation) != 0 || !operation) return false;
    BackgroundEdits_Follow(tc, operation, label, ended, context);
    return true;
}

int BackgroundEdits_Cells() { return g_backgroundCells; }

void BackgroundEdits_SetCells(int cells) { g_backgroundCells = std::max(cells, 1); }

// A clear of the rows a filter shows, made beside the window's thread.
struct RowClear {
    SS_Spreadsheet* handle = nullptr;
    std::vector<int32_t> rows;  // let go by the thread once its runs are found
    int firstColumn = 0, lastColumn = 0;
    int result = 0;
    BackgroundEditEnded ended = nullptr;
    WorkBesideWindow beside;  // last: its thread ends before the rest goes
};

std::vector<SS_Range> BackgroundEdits_RowRuns(const int32_t* rows, size_t count, int firstColumn, int lastColumn) {
    std::vector<SS_Range> runs;
    size_t at = 0;
    while (at < count) {
        size_t end = at + 1;
        while (end < count && rows[end] == rows[end - 1] + 1) ++end;
        runs.push_back(SS_Range{rows[at], firstColumn, rows[end - 1], lastColumn});
        at = end;
    }
    return runs;
}

bool BackgroundEdits_ClearRowsBeside(ExcelGrid* grid, std::vector<int32_t> rows, int firstColumn, int lastColumn,
                                     BackgroundEditEnded ended) {
    SS_Spreadsheet* handle = grid ? Grid_Engine(grid) : nullptr;
    if (!handle || rows.empty() || grid->rowClear) return false;
    auto* clear = new (std::nothrow) RowClear();
    if (!clear) return false;
    clear->handle = handle;
    clear->rows = std::move(rows);
    clear->firstColumn = firstColumn;
    clear->lastColumn = lastColumn;
    clear->ended = ended;
    const bool started = clear->beside.start(grid, "Deleting", g_clearHook, [clear] {
        try {
            std::vector<SS_Range> runs =
                BackgroundEdits_RowRuns(clear->rows.data(), clear->rows.size(), clear->firstColumn, clear->lastColumn);
            std::vector<int32_t>().swap(clear->rows);
            clear->result = ss_set_ranges_value(clear->handle, runs.data(), static_cast<int32_t>(runs.size()),
                                                SS_VALUE_EMPTY, nullptr, 0, false);
        } catch (const std::bad_alloc&) {
            clear->result = SS_ERROR_OPERATION_FAILED;
        }
    });
    if (!started) {
        delete clear;
        return false;
    }
    grid->rowClear = clear;
    Grid_InvalidateWindow(grid);
    return true;
}

bool BackgroundEdits_PollClear(ExcelGrid* grid) {
    return grid && PollWorkBesideWindow(grid, grid->rowClear,
                                        [grid](RowClear& clear) { clear.ended(grid, nullptr, clear.result); });
}

void BackgroundEdits_CancelClear(ExcelGrid* grid) {
    if (grid) TakeWorkBesideWindow(grid, grid->rowClear);
}

void BackgroundEdits_SetClearHook(void (*hook)(void* context), void* context) { g_clearHook = {hook, context}; }
