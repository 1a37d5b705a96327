#pragma once
// Edits of many cells (a paste, a deletion of selected cells) made on an
// engine worker: the grid queues the edit's writes in a batch of the engine's
// history, and the batch's end makes them on a worker (ss_end_batch_async)
// while the window goes on painting. The grid's table control follows the
// worker in a status slot and, once it ended, the edit's own follow-up runs
// on the window's thread. Other edits started on a worker (a column's date
// format change) are followed the same way. UI thread only.

#include <cstdint>
#include <vector>

#include "grid/grid.h"

struct TableControl;

// Called on the window's thread once the edit's worker ended, with the
// engine's result (0 when the edit was made) and the caller's context.
typedef void (*BackgroundEditEnded)(ExcelGrid* grid, void* context, int result);

// The table control that makes an edit of `cells` cells into the grid on a
// worker; null when the edit is small and no worker the grid follows may
// hold the table, or when no table control hosts the grid (the edit is then
// made at once). Behind such a worker even a small edit goes to a worker of
// its own, which waits for the table in the window's place.
TableControl* BackgroundEdits_Follower(ExcelGrid* grid, int64_t cells);
bool BackgroundEdits_TableHeldByWorker(const ExcelGrid* grid);
// Ends the engine's open batch on a worker followed by `tc` in a status slot
// labelled `label`; `ended` runs with `context` once it ended, and
// grid->editOperation is set until then. When no place is free to follow
// the worker, it is waited for here and `ended` runs before this returns.
// False when the engine refused to end the batch (nothing is called then).
bool BackgroundEdits_EndBatch(TableControl* tc, const char* label, BackgroundEditEnded ended, void* context);

// The table control that hosts the grid, whatever the edit's size; null
// when none does.
TableControl* BackgroundEdits_Host(ExcelGrid* grid);
// Follows an edit already started on a worker (`operation`, owned from now
// on) as BackgroundEdits_EndBatch follows its batch.
void BackgroundEdits_Follow(TableControl* tc, AsyncOperation* operation, const char* label, BackgroundEditEnded ended,
                            void* context);

// The size from which an edit is made on a worker, and, for tests, another.
int BackgroundEdits_Cells();
void BackgroundEdits_SetCells(int cells);

// The rows listed (physical, ascending) as runs of consecutive rows, each
// over the columns [firstColumn, lastColumn]: what one range write clears.
std::vector<SS_Range> BackgroundEdits_RowRuns(const int32_t* rows, size_t count, int firstColumn, int lastColumn);
// Clears the columns [firstColumn, lastColumn] of the rows listed (physical,
// ascending; taken) beside the window: a thread of its own finds their runs
// and writes them in one ss_set_ranges_value, one undo step, waiting for the
// table in the window's place. Meanwhile the change counts as running (edits
// wait, an undo is queued); timer 4 sees it end (BackgroundEdits_PollClear)
// and `ended` runs on the window's thread with the write's result. False,
// with nothing started, when no thread could start.
bool BackgroundEdits_ClearRowsBeside(ExcelGrid* grid, std::vector<int32_t> rows, int firstColumn, int lastColumn,
                                     BackgroundEditEnded ended);
// Timer 4's step for it; true while it still runs.
bool BackgroundEdits_PollClear(ExcelGrid* grid);
// Waits for a running clear to end and forgets it (teardown).
void BackgroundEdits_CancelClear(ExcelGrid* grid);
// For tests: called on the clear's thread before it does anything.
void BackgroundEdits_SetClearHook(void (*hook)(void* context), void* context);
