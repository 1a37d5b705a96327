#include "grid/background_edits.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "shell/background_operations.h"
#include "shell/table_control.h"

namespace {

// From this many cells an edit is made on a worker: on the window's thread
// its writes would hold the window for longer than a frame.
int g_backgroundCells = 16384;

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
        tc->pollingTimerId = SetTimer(tc->hwnd, TIMER_ID_ASYNC_OPERATIONS, 50, nullptr);
        Grid_InvalidateWindow(grid);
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
