#pragma once
// The grid's own vertical and horizontal scrollbars: ranges from the table's
// size and the view, painting, and presses, drags and releases.

#include "grid/grid.h"

void InitD2DScrollbars(ExcelGrid* grid);
void UpdateD2DScrollbars(ExcelGrid* grid, float viewWidth, float viewHeight);
void DrawD2DScrollbarVertical(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
void DrawD2DScrollbarHorizontal(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight);
bool HandleD2DScrollbarMouse(ExcelGrid* grid, float x, float y, int buttonDown, float viewWidth, float viewHeight);
bool HandleD2DScrollbarDrag(ExcelGrid* grid, float x, float y);
bool HandleD2DScrollbarMouseUp(ExcelGrid* grid);
