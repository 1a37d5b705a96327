#pragma once
// Fading cell highlights (search hits). A fade goes in kHighlightFadeSteps
// steps, and the timer that drives it ticks when the next step is due (every
// 16 ms at the most): a highlight is drawn again only when it looks
// different, a few times a second rather than at every tick.

#include "grid/grid.h"

void AnimationSystem_Init(ExcelGrid* grid);
bool AnimationSystem_Add(ExcelGrid* grid, int column, int physicalRow, int type, int durationMs);
constexpr int kHighlightFadeSteps = 24;
// Drops the highlights that ended and sets the timer for the next step;
// true when what the highlights in view show changed since they were drawn.
bool AnimationSystem_Tick(ExcelGrid* grid);
// Ends every highlight at once (the cells they lit up moved).
void AnimationSystem_Clear(ExcelGrid* grid);
// The part of the view (DIPs) that the running highlights in view cover,
// outlines included; false when none is in view.
bool AnimationSystem_Area(ExcelGrid* grid, D2D1_RECT_F* area);
void DrawAnimations(ID2D1RenderTarget* target, ExcelGrid* grid);
void AnimationSystem_Cleanup(ExcelGrid* grid);
