#pragma once
// Keyboard and mouse input of a table view: hit tests, keys, clicks and
// drags, selection operations (the engine's selection is authoritative when
// a handle is attached), row and column resizing, column moves, growing the
// grid, clearing cells and saving.

#include "grid/grid.h"
#include "platform/messages.h"

// Whole-row and whole-column ranges end at these; a whole column of a table
// with more displayed rows ends at its last displayed row instead.
constexpr int kGridLastColumn = 16383;
constexpr int kGridLastRow = 1048575;

// Grows the column and row arrays (never shrinks); false when memory runs out
// (the old arrays stay).
bool Grid_SetDimensions(ExcelGrid* grid, int columns, int rows);

// Hit tests, x and y in DIPs relative to the view.
bool Grid_HitTestCell(ExcelGrid* grid, float x, float y, int* column, int* logicalRow);
bool Grid_HitTestColumnResize(ExcelGrid* grid, float x, float y, int* column);
bool Grid_HitTestRowResize(ExcelGrid* grid, float x, float y, int* logicalRow);  // -1: border above the first row
bool Grid_HitTestRowHeader(ExcelGrid* grid, float x, float y, int* physicalRow);
// The column whose header lies under the point (header band, right of the row
// header; hidden columns take no room).
bool Grid_HitTestColumnHeader(ExcelGrid* grid, float x, float y, int* column);

// Input entry points; the table control hands them DIPs.
void Grid_OnKeyDown(ExcelGrid* grid, UINT key, HWND window);
void Grid_OnChar(ExcelGrid* grid, WCHAR character, HWND window);
void Grid_OnMouseDown(ExcelGrid* grid, float x, float y);
void Grid_OnMouseMove(ExcelGrid* grid, float x, float y, HWND window);
void OnColumnHeaderClick(ExcelGrid* grid, float x, float y);  // the left button's release
// The left button is up, but its release never reached the grid: a resize
// keeps what it reached and a drag selection its range, a column move is
// dropped, a pending header press forgotten; nothing acts as a click.
void Grid_EndLostDrag(ExcelGrid* grid);
void Grid_OnDoubleClick(ExcelGrid* grid, float x, float y);
void OnRowHeaderClick(ExcelGrid* grid, int logicalRow, bool shift, bool ctrl);

// Selection, rows logical.
void Grid_ClearSelection(ExcelGrid* grid);
// Clears the selected flag of every row (of the one flagged row, where it is known).
void Grid_ClearRowFlags(ExcelGrid* grid);
void SetSingleSelection(ExcelGrid* grid, int column, int row);
// No cell is selected or current any more: after the rows shown changed, a
// selection kept by its screen places would cover rows the user never chose.
void Grid_DropSelection(ExcelGrid* grid);
void BeginMultiSelection(ExcelGrid* grid, int column, int row);
void UpdateMultiSelection(ExcelGrid* grid, int column, int row);
void EndMultiSelection(ExcelGrid* grid);
void SelectAll(ExcelGrid* grid);
void SelectColumn(ExcelGrid* grid, int column);
void SelectRow(ExcelGrid* grid, int logicalRow);
bool Grid_GetCurrentCell(ExcelGrid* grid, int* column, int* row);
void Grid_GetSelectionBounds(ExcelGrid* grid, int* firstColumn, int* firstRow, int* lastColumn, int* lastRow);
bool Grid_IsCellSelected(ExcelGrid* grid, int column, int row);
void Grid_DeleteSelectedCells(ExcelGrid* grid);
// Empties a rectangle (corners in either order, logical rows) as one undo step.
void Grid_ClearCellRange(ExcelGrid* grid, int column1, int row1, int column2, int row2);

// Scrolls so that the cell (logical row) shows, centring it when it is far
// from the middle; true when the scroll position changed.
bool ScrollToCell(ExcelGrid* grid, int column, int logicalRow);

// Where a column or row (-1: none) stands after the one at `from` moved
// to `to`.
int Grid_IndexAfterMove(int index, int from, int to);
// Where a column or row (-1: none) stands after `delta` of them went in
// before `at` (delta above 0) or out from `at` (below 0); -1 when it went out.
int Grid_IndexAfterShift(int index, int at, int delta);

// Column moves.
void UpdateColumnMove(ExcelGrid* grid, float x);
void EndColumnMove(ExcelGrid* grid);
// Moves the column at `column` to the place `position` as one step of the
// history; true when moved, or, in a window, started on an engine worker
// (Grid_StartColumnMove), the grid following once it has ended. Asked while
// a change runs on a worker, the move is queued behind it (Grid_QueueStep)
// and false is answered.
bool MoveColumn(ExcelGrid* grid, int column, int position);
// The grid after the engine moved a column at its asking: filters, which do
// not follow moved columns, cleared; the columns' records moved; the
// columns between fitted to their texts; the tab marked changed.
void Grid_FinishColumnMove(ExcelGrid* grid, int column, int position);
// The grid follows a column the engine moved from `column` to `position`
// (a move, or the undo or redo of one): each column's record, width
// included, and its filter text go with it; the current cell and range
// shift; the formula row, which describes positions, is cleared.
void Grid_FollowColumnMove(ExcelGrid* grid, int column, int position);

// Whether the view shows only some of the table's rows (filters, the filter
// row, the collection filter), for callers choosing what a save writes.
bool Grid_ShowsRowSubset(const ExcelGrid* grid);
// Writes the table as CSV: every row, or only the displayed ones when the
// caller asks (an export of the view); a save to the tab's own file writes all.
bool Grid_SaveCSV(ExcelGrid* grid, LPCWSTR path, bool visibleRowsOnly);
// A new UTF-8 copy (free with delete[]); null for null or malformed input.
char* Grid_WideToUtf8(LPCWSTR text);
