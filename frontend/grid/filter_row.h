#pragma once
// The filter row: one text box per column under the column headers. A typed
// pattern goes to the engine unchanged as the column's filter on Enter; the
// clear mark of a box clears its filter at once. Geometry in DIPs; UI thread.

#include "grid/grid.h"

void FilterRow_OnMouseDown(ExcelGrid* grid, float x, float y, HWND window);
void FilterRow_OnMouseMove(ExcelGrid* grid, float x, HWND window);
void FilterRow_OnMouseUp(ExcelGrid* grid);
void FilterRow_OnDoubleClick(ExcelGrid* grid, float x, HWND window);
void FilterRow_OnChar(ExcelGrid* grid, WCHAR character, HWND window);
void FilterRow_OnKeyDown(ExcelGrid* grid, UINT key, HWND window);
int FilterRow_CaretFromX(ExcelGrid* grid, int column, float x);
int FilterRow_PrevWordBoundary(const WCHAR* text, int position);
int FilterRow_NextWordBoundary(const WCHAR* text, int position, int length);
bool FilterRow_CopySelection(ExcelGrid* grid, HWND window);
void FilterRow_DeleteSelection(ExcelGrid* grid);
bool FilterRow_Paste(ExcelGrid* grid, HWND window);
void FilterRow_DrawSelection(ID2D1RenderTarget* target, ExcelGrid* grid, D2D1_RECT_F box, int column);

// Enter in the active box: applies its text as the column's filter (an empty
// text clears it) and rebuilds the row map. A pattern the engine refuses is
// reported in a message box and false returned, the box staying active.
// On a table of at least FilterRow_BackgroundRows() rows inside a table
// control, a pattern is applied on an engine worker instead: true at once,
// the status bar shows its progress and the row map is rebuilt (or the
// refusal reported) when the table control sees it end.
bool FilterRow_Apply(ExcelGrid* grid, HWND window);
// Clears the column's filter and rebuilds the row map; when other columns
// still hold filters, their rows are judged again on a worker as a pattern
// is (same rule of table size), the row map following at its end.
bool FilterRow_ClearColumn(ExcelGrid* grid, int column, HWND window);
int FilterRow_BackgroundRows();
// Sets the row count from which patterns are applied on a worker (tests).
void FilterRow_SetBackgroundRows(int rows);
// The box loses the keyboard; text and filter stay.
void FilterRow_Deactivate(ExcelGrid* grid);
// Whether keys go to a filter box: the row is shown and one of its boxes is
// active. A hidden row never keeps the keyboard.
bool FilterRow_HasKeyboard(const ExcelGrid* grid);
// Whether the engine holds a filter set from the column's box (header tint).
bool FilterRow_IsFilterHeld(const ExcelGrid* grid, int column);
// Gives every column whose box holds text its filter again (the row shown
// after being hidden); the caller rebuilds the row map.
void FilterRow_ReapplyAll(ExcelGrid* grid);
// Forgets every held filter (after the engine's filters were all cleared).
void FilterRow_ForgetHeldFilters(ExcelGrid* grid);
