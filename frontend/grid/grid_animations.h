#pragma once
// Fading cell highlights (search hits), repainted by a 16 ms timer while any runs.

#include "grid/grid.h"

void AnimationSystem_Init(ExcelGrid* grid);
bool AnimationSystem_Add(ExcelGrid* grid, int column, int physicalRow, int type, int durationMs);
void AnimationSystem_Tick(ExcelGrid* grid);
// Ends every highlight at once (the cells they lit up moved).
void AnimationSystem_Clear(ExcelGrid* grid);
// The part of the view (DIPs) that the running highlights in view cover,
// outlines included; false when none is in view.
bool AnimationSystem_Area(ExcelGrid* grid, D2D1_RECT_F* area);
void DrawAnimations(ID2D1RenderTarget* target, ExcelGrid* grid);
void AnimationSystem_Cleanup(ExcelGrid* grid);
