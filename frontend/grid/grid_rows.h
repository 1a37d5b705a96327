#pragma once
// Rows of the grid: heights, display numbers, the uniform-height answer, the
// offset checkpoints over the displayed rows, and the maps between logical
// (displayed) and physical (engine) rows while a filter hides rows.

#include "grid/grid.h"

int Grid_GetLogicalRowCount(const ExcelGrid* grid);
int Grid_LogicalToPhysicalRow(const ExcelGrid* grid, int logicalRow);
int Grid_PhysicalToLogicalRow(const ExcelGrid* grid, int physicalRow);
int Grid_GetLogicalRowHeight(const ExcelGrid* grid, int logicalRow);
int Grid_GetRowHeight(const ExcelGrid* grid, int physicalRow);
float Grid_GetColumnWidth(const ExcelGrid* grid, int column);
bool Grid_SetRowHeight(ExcelGrid* grid, int physicalRow, int height);
void Grid_BuildRowCheckpoints(ExcelGrid* grid);
void UpdateRowMapping(ExcelGrid* grid);
void Grid_ClearRowMapping(ExcelGrid* grid);

// The row map after a change of the engine's filters, read on a thread of
// its own when it is long (copying the rows shown of a long table took the
// window's thread most of a second), or at once as UpdateRowMapping reads it
// when it is short: true when the read runs. Until it arrives the view
// draws no cells (the map in place no longer names the rows the engine
// shows) and edits are refused; Grid_PollRowMapFetch puts it in place.
bool Grid_StartRowMapFetch(ExcelGrid* grid);
// The row map after an edit changed the rows the engine shows (rows deleted
// or inserted under a filter or the collection filter, a collection changed,
// cells replaced under a filter): read beside the window when long, as
// Grid_StartRowMapFetch reads it, else at once with the formula-row results
// (UpdateRowMapping).
void Grid_FollowShownRows(ExcelGrid* grid);
bool Grid_RowMapFetchPending(const ExcelGrid* grid);
// The status slot that shows a running read (-1: none).
int Grid_RowMapFetchSlot(const ExcelGrid* grid);
// Puts an arrived map in place (then what follows a change of the rows
// shown: formula-row results, the view's load, scrollbars); true while the
// read still runs.
bool Grid_PollRowMapFetch(ExcelGrid* grid);
// Waits for a running read and drops what it read.
void Grid_CancelRowMapFetch(ExcelGrid* grid);
// From this many rows shown the map is read beside the window's thread.
int Grid_RowMapFetchRows();
void Grid_SetRowMapFetchRows(int rows);
// Called on the read's thread before it reads (tests hold the read there).
void Grid_SetRowMapFetchHook(void (*hook)(void* context), void* context);

// A box in content coordinates. Doubles: the rows of a long table lie far
// beyond the offsets a float holds to the DIP (2^24), so a box is turned into
// view coordinates (Grid_BoxInView) before anything narrows it to floats.
struct GridBox {
    double left, top, right, bottom;
};
GridBox Grid_GetCellRect(ExcelGrid* grid, int column, int physicalRow);
GridBox Grid_GetLogicalCellRect(ExcelGrid* grid, int column, int logicalRow);
// A content box relative to the cell area's top-left corner at the current
// scroll offsets: small numbers, safe to draw and compare as floats.
D2D1_RECT_F Grid_BoxInView(const ExcelGrid* grid, const GridBox& box);

// Whether every displayed row has one height (answered over all of them),
// and that height; recomputed after zoom, height edits and map changes.
bool Grid_RowsUniform(ExcelGrid* grid, int* height);
// Marks the uniformity answer and the checkpoints out of date.
void Grid_RowHeightsChanged(ExcelGrid* grid);
// Top offset of a displayed row in content coordinates.
double Grid_LogicalRowOffset(ExcelGrid* grid, int logicalRow);
// The displayed row whose span holds content y (clamped to the rows).
int Grid_LogicalRowAt(ExcelGrid* grid, double y);
// Total height of the displayed rows.
double Grid_TotalRowsHeight(ExcelGrid* grid);
// Left edge of a column in content coordinates (hidden columns take no room).
double Grid_ColumnLeft(const ExcelGrid* grid, int column);
