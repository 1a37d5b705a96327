#pragma once
// One frame of a table view: headers, filter row, cells with merged regions,
// selection, highlights, formula row, scrollbars and the docked strip.

#include "grid/grid.h"

void DrawGrid(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
void Grid_DrawHeaders(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
void Grid_DrawFilterRow(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth);
void Grid_DrawCells(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
void Grid_DrawSelection(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
void Grid_DrawFormulaRow(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
// Once a scroll has ended: asks for the load of the view that its next paint
// would ask for (none when the cache holds the view), without drawing it
// again. False, with nothing asked, when the view was not drawn from a valid
// cache or left cells blank for a load: then it is to be drawn again.
bool Grid_LoadViewAfterScroll(ExcelGrid* grid, float viewWidth, float viewHeight);
// The badge letter of a column type code (0 for none).
WCHAR Grid_TypeBadgeLetter(int typeCode);
