#pragma once
// Row and column inserts and deletes of a table view: each asks the engine
// for the undoable change, then brings the grid's own arrays (rows, columns,
// filter texts, formula-row entries), its current cell and the collection in
// line with it. Row deletions and pastes leave column indexes dirty; their
// rebuild runs on an engine worker, shown in a status slot and followed by
// the table control's timer 4, and so do undo and redo. UI thread only.

#include <cstdint>
#include <vector>

#include "grid/grid.h"

// The most columns Grid_InsertColumns lets a grid reach, and the most rows
// one Grid_InsertRows call adds.
constexpr int kMaxInsertedColumnTotal = 52;
constexpr int kMaxInsertedRows = 1000;

// 1 when count (1..1000) empty rows went in before the logical position
// (which may equal the displayed row count: after the last row), else 0.
int Grid_InsertRows(ExcelGrid* grid, int position, int count);
// 1 when rows from the logical row were deleted, else 0.
int Grid_DeleteRows(ExcelGrid* grid, int logicalRow, int count);
// Starts deleting the selected whole rows (one undo step) on an engine
// worker, shown in a status slot; the table is read and painted meanwhile,
// and the grid's rows follow when it ends (Grid_PollRowDelete). Answers the
// number of rows it deletes; 0 when no row is selected or the engine started
// nothing; -1 without an engine, while another row deletion, an undo or a
// redo runs, or when memory runs out.
int Grid_DeleteSelectedRows(ExcelGrid* grid);
// Timer 4's step for it: progress into its slot; at its end the grid's rows,
// numbers, row maps and collection follow the table and the indexes the
// deletion left dirty are rebuilt. True while it still runs.
bool Grid_PollRowDelete(ExcelGrid* grid);
// Waits for a running deletion to end and releases it with its slot (teardown).
void Grid_ReleaseRowDelete(ExcelGrid* grid);
// 1 when the insert of count columns before position (the grid stays at 52
// columns or fewer) started on an engine worker, else 0. It is followed as
// an undo is (Grid_PollHistoryStep): the grid's columns follow at its end,
// and a refusal is shown in a message box.
int Grid_InsertColumns(ExcelGrid* grid, int position, int count);
// The same for deleting columns from first (count is cut to the last column).
int Grid_DeleteColumns(ExcelGrid* grid, int first, int count);
// Starts the move of the column at `column` to the place `position` on an
// engine worker, followed as a column edit is: the grid's columns follow at
// its end (Grid_FinishColumnMove). False, with nothing started, for a grid
// no table control hosts, while a change runs or when the engine refused.
bool Grid_StartColumnMove(ExcelGrid* grid, int column, int position);
// Shows the engine's last error (or `fallback`, UTF-8) in a message box: an
// edit the table refused.
void Grid_ShowEditRefusal(ExcelGrid* grid, const char* fallback);
// After an undo or redo changed the number of rows in the engine by delta:
// the row records, numbers and row maps follow (new rows at the end take the
// default height; never fewer than none).
void Grid_FollowEngineRowCount(ExcelGrid* grid, int delta);

// The physical row behind a displayed row: the grid's row map, else the
// engine's answer while rows are hidden, else the row itself; -1 for none.
int Grid_DisplayedToPhysicalRow(const ExcelGrid* grid, int logicalRow);

// The displayed rows covered by whole-row ranges of the engine's selection,
// ascending, each once; read from the ranges, not row by row, so that a
// selection of every row of a large table costs one pass.
std::vector<int32_t> Grid_GetSelectedLogicalRows(ExcelGrid* grid);
// How many rows that is, counted from the ranges without listing them.
int Grid_CountSelectedLogicalRows(ExcelGrid* grid);

// Starts the rebuild of the handle's dirty indexes and shows it in a status
// slot with the label (UTF-8); a rebuild the grid still follows is ended
// first. False when the engine started nothing.
bool Grid_StartIndexRebuild(ExcelGrid* grid, const char* label);
// Timer 4's step for the rebuild: progress into its slot, and at its end the
// slot freed and the operation released. True while a rebuild still runs.
bool Grid_PollIndexRebuild(ExcelGrid* grid);
// Cancels and releases a running rebuild and its slot (teardown, new file).
void Grid_ReleaseIndexRebuild(ExcelGrid* grid);

// Whether a change the grid follows runs on an engine worker (an undo or
// redo, a column edit, an edit of many cells, Delete Selected Rows, Replace
// All); Grid_ChangeRunning also while steps wait in the queue behind one.
// The window's thread makes no write of its own meanwhile: the write would
// wait on the table until the running change has ended.
bool Grid_WorkerChangeRunning(const ExcelGrid* grid);
bool Grid_ChangeRunning(const ExcelGrid* grid);
// What the status bar says when an edit is refused for that reason.
constexpr const char16_t* kChangeRunningNotice = u"Another change is being made: try again when it has ended";
// True, with that notice shown, while a change runs (Grid_ChangeRunning).
bool Grid_RefuseWhileChanging(ExcelGrid* grid);
// Queues an undo, a redo or a column move behind the running change, named
// in a status slot; timer 4 makes it once the change has ended
// (Grid_StartQueuedSteps). False when memory runs out.
bool Grid_QueueStep(ExcelGrid* grid, const GridQueuedStep& step);
// Timer 4's step for the queue: while no change runs, makes the queued
// steps in order, up to one that runs on a worker; a step that can no longer
// be made is dropped with a notice. True while steps still wait.
bool Grid_StartQueuedSteps(ExcelGrid* grid);
// Forgets the queued steps and frees their slot (teardown, new file).
void Grid_DropQueuedSteps(ExcelGrid* grid);

// Starts the undo (redo) of the engine's last step on an engine worker,
// shown in a status slot; the table is read and painted meanwhile, and the
// row and column edits above are refused until it ends. Asked while a
// change runs, it is queued behind it (Grid_QueueStep), touching nothing of
// the table. True when started or queued; false when there is nothing to
// take or the engine started nothing.
bool Grid_StartHistoryStep(ExcelGrid* grid, bool redo);
// Timer 4's step for it: progress into its slot; at its end the grid
// follows the table (rows, numbers, row maps, cached cells, selection) and
// the indexes the step left dirty are rebuilt. True while it still runs.
bool Grid_PollHistoryStep(ExcelGrid* grid);
// Waits for a running step to end and releases it with its slot (teardown).
void Grid_ReleaseHistoryStep(ExcelGrid* grid);
// Rows the engine holds up to its last used one (-1 when unknown).
int Grid_EngineRowCount(ExcelGrid* grid);
// After an undo or redo: cached cells and the selection dropped, and the
// row array following the engine's rows (rowsBefore: Grid_EngineRowCount
// before the step).
void Grid_FollowHistoryStep(ExcelGrid* grid, int rowsBefore);
