#pragma once
// The grid's own vertical and horizontal scrollbars: ranges from the table's
// size and the view, painting, and presses, drags and releases.

#include "grid/grid.h"

void InitD2DScrollbars(ExcelGrid* grid);
// Ranges from the table's size for a view of that size; scroll offsets past
// the end are held to it.
void UpdateD2DScrollbars(ExcelGrid* grid, float viewWidth, float viewHeight);
// The same for the view as last painted (nothing before the first paint):
// after rows or columns went in or out, the ranges and offsets follow at once.
void Grid_FollowTableSize(ExcelGrid* grid);
void DrawD2DScrollbarVertical(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
void DrawD2DScrollbarHorizontal(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
bool HandleD2DScrollbarMouse(ExcelGrid* grid, float x, float y, int buttonDown, float viewWidth, float viewHeight);
bool HandleD2DScrollbarDrag(ExcelGrid* grid, float x, float y);
bool HandleD2DScrollbarMouseUp(ExcelGrid* grid);
