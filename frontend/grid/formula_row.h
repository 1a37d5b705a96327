#pragma once
// The formula row: a band of two lines above the horizontal scrollbar in which
// each column can carry one aggregate formula over its data. The upper line
// shows the function name, the lower one the result. The formulas live in the
// engine; the grid keeps the texts to show, a has-result flag per column and a
// selection of band cells that can be copied. Shown while the formula panel is
// open. UI thread only, but for the calculations, which run on a thread of
// the grid's own and hand their results back through
// WM_FORMULA_ROW_CALCULATED to the grid's window.

#include <string>

#include "grid/grid.h"
#include "platform/base_types.h"

// The values of a column's has-result entry beside 0 (no result).
constexpr int32_t kFormulaResultCurrent = 1;
constexpr int32_t kFormulaResultOutOfDate = 2;

// Puts the formula panel's input into the selected band cell and starts its
// calculation; 1 when it started (every failure is reported in a box). The
// cell shows "Calculating…" until the result is in.
int FormulaRow_SetFormula(ExcelGrid* grid);
// Removes every formula from the engine and the band, empties the panel's input.
void FormulaRow_ClearAll(ExcelGrid* grid);
// The part of FormulaRow_ClearAll that leaves the panel alone: the engine's
// formulas, every text, the has-result and selection flags, the selected column.
void FormulaRow_ClearTexts(ExcelGrid* grid);
// Calculates every column that has a result again, after any change of the
// table or of the rows shown: each keeps its result, marked out of date,
// until the new one is in. A column whose calculation is under way is
// calculated once more after it, never twice at a time.
void FormulaRow_RecalculateAll(ExcelGrid* grid);
// After an edit that ran on a worker has ended: every result left out of
// date meanwhile, and not under way, is calculated (the table control's
// operation polling calls it).
void FormulaRow_AfterEdits(ExcelGrid* grid);
// Whether the column's result is drawn as out of date: its new one is not
// in yet, or an edit of the table still runs on a worker.
bool FormulaRow_ResultOutOfDate(const ExcelGrid* grid, int column);
// The window's handler of WM_FORMULA_ROW_CALCULATED: shows the results that
// are in and still current; a column whose result the table's changes made
// out of date meanwhile is calculated again.
void FormulaRow_OnCalculated(ExcelGrid* grid);
// Whether a calculation is queued, running, or waiting for FormulaRow_OnCalculated.
bool FormulaRow_IsCalculating(const ExcelGrid* grid);
// Drops the queued calculations and any result not yet shown (a new file).
void FormulaRow_CancelCalculations(ExcelGrid* grid);
// Ends the calculation thread before the engine handle goes; a running
// calculation is ended by removing the engine's formulas.
void FormulaRow_StopCalculations(ExcelGrid* grid);

// Hit tests; a view height of 0 means the one the last paint stored.
int FormulaRow_HitTest(ExcelGrid* grid, float x, float y, float viewHeight);
int FormulaRow_HitTestLine(ExcelGrid* grid, float y, float viewHeight);  // 0 upper, 1 lower, -1 neither
int FormulaRow_HitTestColumn(ExcelGrid* grid, float x);                  // -1 none

// Mouse: a left press in the band (1 when taken), a drag, the release.
int FormulaRow_OnClick(ExcelGrid* grid, float x, float y, float viewHeight);
void FormulaRow_OnDragMove(ExcelGrid* grid, float x, float y, float viewHeight);
void FormulaRow_EndDrag(ExcelGrid* grid);
// A right press in the band: selects the cell under it when it was not, then
// the "Copy" / "Select All" popup menu at the point; 1 when the band took it.
int FormulaRow_OnRightClick(ExcelGrid* grid, float x, float y, float viewHeight, HWND window);

// Ctrl+A, Ctrl+C, Left and Right while a band cell is selected; 1 when handled.
int FormulaRow_OnKeyDown(ExcelGrid* grid, UINT key, HWND window);
// The selected cells as "names\r\nresults" (tab-separated) on the clipboard.
int FormulaRow_CopySelection(ExcelGrid* grid, HWND window);
// The text FormulaRow_CopySelection puts on the clipboard ("" without a selection).
std::u16string FormulaRow_SelectionText(const ExcelGrid* grid);

int FormulaRow_HasSelection(const ExcelGrid* grid);
void FormulaRow_ClearSelection(ExcelGrid* grid);
void FormulaRow_SelectColumn(ExcelGrid* grid, int column, int clearOthers);
void FormulaRow_SelectRange(ExcelGrid* grid, int columnA, int columnB);
void FormulaRow_ToggleColumn(ExcelGrid* grid, int column);
void FormulaRow_SelectAll(ExcelGrid* grid);
void FormulaRow_BeginDrag(ExcelGrid* grid, int column, int line);

// The column shorthand: every "(letters)" token right after a function name
// (one to three ASCII letters) becomes "(letters<first>:letters<last>)" with
// 1-based rows; the rest of the text is kept as it is.
std::string FormulaRow_ExpandColumnShorthand(const std::string& formula, int firstRow, int lastRow);
