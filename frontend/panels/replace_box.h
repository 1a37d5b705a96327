#pragma once
// The replace box: a panel docked along the bottom of the table control with
// a find input, a replacement input, the column it works on, "Replace" (the
// next match), "Replace All" (an engine background operation with status-bar
// progress) and a close button. After replacing it has the engine rebuild the
// affected indexes. UI thread only, except OnReplaceProgress (engine worker).
//
// The box holds at most one index rebuild and one "Replace All" at a time,
// each with at most one status slot, and follows both to their end while it
// is open. Closing hands a running rebuild to the table control's operation
// polling (timer 4); destroying the grid's engine handle first cancels and
// destroys both.

#include <cstdint>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "platform/base_types.h"

struct ExcelGrid;
struct TextField;
class ID2D1RenderTarget;
class ID2D1SolidColorBrush;
class IDWriteTextFormat;

// Timer of the table control's window that polls a running "Replace All" and
// the index rebuild the box started, each to its end.
constexpr UINT_PTR IDT_REPLACE_POLL = 9999;
constexpr UINT kReplacePollMs = 100;

struct ReplaceBox {
    int32_t isActive = 0;
    float x = 0, y = 0, width = 700, height = 200;
    TextField* findInput = nullptr;     // owned
    TextField* replaceInput = nullptr;  // owned
    int32_t findFocused = 1, replaceFocused = 0;
    int32_t replaceHover = 0, replaceAllHover = 0, closeHover = 0;
    int32_t selectedColumn = -1;  // -1: all columns
    float containerWidth = 800, containerHeight = 600;
    float dockedPanelHeight = 0;
    int32_t replacedCount = 0;
    int32_t indexesDirty = 0;
    AsyncOperation* rebuildOperation = nullptr;
    int32_t rebuildSlot = -1;
    AsyncOperation* replaceOperation = nullptr;
    int32_t replaceSlot = -1;
    IDWriteTextFormat* textFormat = nullptr;          // owned
    IDWriteTextFormat* centeredTextFormat = nullptr;  // owned
    ID2D1SolidColorBrush* brush = nullptr;            // owned
};

// Lifetime steps of the grid.
void InitReplaceBox(ExcelGrid* grid);
void ReplaceBox_Free(ExcelGrid* grid);                // DestroyGrid
// Grid_ResetForNewFile: ends the box's background work and closes an open box.
void ReplaceBox_OnGridReset(ExcelGrid* grid);
void ReplaceBox_OnSpreadsheetDestroy(ExcelGrid* grid);  // Grid_DestroySpreadsheet: ends all background work
// Timer 2 of the table control: true when the caret needs a repaint.
bool ReplaceBox_WantsCaretRepaint(const ExcelGrid* grid);
// A column header click while the box is open: the box takes the column (-1: none).
void ReplaceBox_SetColumn(ExcelGrid* grid, int column);
// Columns went in (delta above 0) or out (below 0) at `at`, or one moved,
// open or closed: the box's column goes with the column it named; an open
// box whose column went out closes (no column would mean every column).
void ReplaceBox_OnColumnsShifted(ExcelGrid* grid, int at, int delta);
void ReplaceBox_OnColumnMoved(ExcelGrid* grid, int from, int to);

void OpenReplaceBox(ExcelGrid* grid);
void CloseReplaceBox(ExcelGrid* grid);
// Keeps the table control's size (also while closed) and places an open box.
void LayoutReplaceBox(ExcelGrid* grid, float width, float height);
int HitTestReplaceBox(ExcelGrid* grid, float x, float y);

void OnReplaceBoxChar(ExcelGrid* grid, WCHAR ch);
void OnReplaceBoxKeyDown(ExcelGrid* grid, UINT vk);
void OnReplaceBoxMouseDown(ExcelGrid* grid, float x, float y);
void OnReplaceBoxMouseMove(ExcelGrid* grid, float x, float y);
void OnReplaceBoxMouseUp(ExcelGrid* grid);
void OnReplaceBoxRightClick(ExcelGrid* grid, float x, float y);

void PerformReplaceNext(ExcelGrid* grid);
void PerformReplaceAll(ExcelGrid* grid);
// Engine worker: posts WM_REPLACE_PROGRESS to the grid's window with
// wParam = (total & 0xFFFF) << 16 | (completed & 0xFFFF), lParam = percent,
// for the first and last reports and those that move the percent.
void OnReplaceProgress(const SS_ReplaceProgress* progress, void* userData);
void OnReplaceProgressMessage(ExcelGrid* grid, WPARAM wParam, LPARAM lParam);
// The timer's step: follows the box's rebuild and ends a finished "Replace All".
void CheckReplaceCompletion(ExcelGrid* grid);
void RebuildIndexesIfDirty(ExcelGrid* grid);
// Centres the view on a cell (row logical); negative arguments do nothing.
void CenterViewOnCell(ExcelGrid* grid, int column, int row);

void DrawReplaceBox(ID2D1RenderTarget* target, ExcelGrid* grid);
