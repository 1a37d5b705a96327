#pragma once
// The display texts of a rectangle of displayed rows and columns around the
// view, filled by short-lived loader threads. Loaders only read the engine
// and hand a finished table over under the cache lock; the UI thread adopts
// it between paints, so a table a paint reads is never freed under it.
// Loads start on the UI thread only, and no loader outlives its grid.

#include "grid/grid.h"

struct CacheRange {
    int32_t startRow, endRow, startCol, endCol;  // ends exclusive
};

void ViewportCache_Init(ExcelGrid* grid);
void ViewportCache_InitAsync(ExcelGrid* grid);
void Debouncing_UpdateMode(ExcelGrid* grid);
CacheRange ViewportCache_ComputeRange(ExcelGrid* grid, float viewWidth, float viewHeight);
CacheRange ViewportCache_ComputeVisibleRange(ExcelGrid* grid, float viewWidth, float viewHeight);
bool ViewportCache_Contains(const ExcelGrid* grid, int column, int physicalRow);
const WCHAR* GetFromViewportCache(const ExcelGrid* grid, int column, int physicalRow);
// The column's type code as the last table read found it; -1 when not known.
int32_t ViewportCache_ColumnType(const ExcelGrid* grid, int column);
// Marks the cache out of date and the window for repainting: the paint
// starts the reload, and the loader's end repaints again.
void InvalidateViewportCache(ExcelGrid* grid);
// After an edit whose cells are already in the table: reads the view's cells
// at once (a synchronous fill) and paints the window now, ahead of any slower
// work the edit goes on with (paints wait for the engine while an index
// rebuild holds the table).
void ViewportCache_ShowEditedCells(ExcelGrid* grid);
// A paint found the cache out of date while it must not read the table
// itself: the view is loaded again shortly (the table control's scroll-end
// timer repaints, and that paint starts the load).
void ViewportCache_LoadSoon(ExcelGrid* grid);
void CancelAsyncLoad(ExcelGrid* grid);
// After a cell of the cache was written in place: a load running, or one
// handed over and not installed yet, read the table before the write and
// would show the old text; it is dropped and the view loaded anew, the
// written cache serving the paints meanwhile.
void ViewportCache_AfterCellWritten(ExcelGrid* grid);
bool RequestAsync(ExcelGrid* grid, float viewWidth, float viewHeight);
bool UpdateViewportCache(ExcelGrid* grid, float viewWidth, float viewHeight);
void StopAllAsync(ExcelGrid* grid, DWORD timeoutMs);
void ViewportCache_Free(ExcelGrid* grid);
void ViewportCache_Shutdown(ExcelGrid* grid);
void FreeCellBuffer(CellTable* table);

// The paint trigger: starts a load when the cache is invalid, forced, or the
// view moved and the debounce delay passed; also the pending or padded load
// that a finished loader left for the UI thread.
void ViewportCache_PaintTrigger(ExcelGrid* grid, float contentWidth, float contentHeight);
// A paint leaves a cell blank for the running (or requested) load to bring.
void ViewportCache_CellLeftBlank(ExcelGrid* grid);
// After a paint of the table: the view is drawn again when cells it left
// blank were brought by a load that ended while it drew.
void ViewportCache_PaintEnded(ExcelGrid* grid);
// Installs a finished load (UI thread, between paints); true when one was installed.
bool ViewportCache_AdoptLoaded(ExcelGrid* grid);
// Loader threads started and not yet joined (current and superseded).
int ViewportCache_RunningLoaders(ExcelGrid* grid);
// The display text of an engine value: its text, or a number printed
// "%.0f" (whole, below 1e15) or "%.10g"; empty for anything else.
std::u16string ViewportCache_DisplayText(const SS_CellValue& value);
