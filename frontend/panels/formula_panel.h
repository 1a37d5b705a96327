#pragma once
// The formula panel: docked along the bottom of the table control while the
// formula row shows. It holds the formula input with the selected formula-row
// column's recent formulas, the function buttons "SUM", "AVG", "MEDIAN",
// "MAX" and "MIN" that apply a whole-column formula at once, "Calculate"
// and a close button. Positions are DIPs of the table control. UI thread only.

#include <cstdint>
#include <string>

#include "grid/grid.h"
#include "panels/formula_input.h"
#include "platform/base_types.h"

// The caret blink timer of the panel's input, on the table control's window.
constexpr UINT_PTR IDT_FORMULA_CARET = 3;
constexpr int kFormulaFunctionCount = 5;
constexpr int kFormulaHistoryEntries = 5;

struct FormulaPanel {
    int32_t isActive;
    float x, y, width, height;
    float dockedPanelHeight;
    FormulaInput* formulaInput;  // owned
    WCHAR** historyItems;        // owned, newest first
    int32_t historyCount, historyCapacity;
    int32_t historyColumn;  // the column historyItems belongs to, -1 none
    int32_t calculateHover, closeHover;
    int32_t functionHover[kFormulaFunctionCount];
    float containerWidth, containerHeight;
    IDWriteTextFormat* textFormat;          // owned
    IDWriteTextFormat* centeredTextFormat;  // owned
    UINT_PTR caretTimerId;
};

// Lifetime, with the grid: created closed by CreateGrid, freed by DestroyGrid.
void InitFormulaPanel(ExcelGrid* grid);
void DestroyFormulaPanel(ExcelGrid* grid);
// A new file: the history list belongs to the old one.
void FormulaPanel_OnGridReset(ExcelGrid* grid);

void OpenFormulaPanel(ExcelGrid* grid);
void CloseFormulaPanel(ExcelGrid* grid);
int FormulaPanel_IsOpen(const ExcelGrid* grid);
void LayoutFormulaPanel(ExcelGrid* grid, float width, float height);
int HitTestFormulaPanel(ExcelGrid* grid, float x, float y);
// Whether a point lies in the open history list (presses there are the panel's).
int FormulaPanel_HitTestDropdown(ExcelGrid* grid, float x, float y);

void OnFormulaPanelChar(ExcelGrid* grid, WCHAR character);
void OnFormulaPanelKeyDown(ExcelGrid* grid, UINT key);
void OnFormulaPanelMouseDown(ExcelGrid* grid, float x, float y);
// 1 when a hover state or the input changed (the caller repaints).
int OnFormulaPanelMouseMove(ExcelGrid* grid, float x, float y);
void OnFormulaPanelMouseUp(ExcelGrid* grid);
// 1 when the input's context menu was shown.
int OnFormulaPanelRightClick(ExcelGrid* grid, float x, float y, HWND tableWindow);
// Timer IDT_FORMULA_CARET: true when the table control should repaint.
bool FormulaPanel_OnCaretTimer(ExcelGrid* grid);

void ApplyFormulaPanelFormula(ExcelGrid* grid);
void InsertFormulaFunction(ExcelGrid* grid, const char* name);
void SetFormulaPanelColumn(ExcelGrid* grid, int column);
void AddFormulaToHistory(ExcelGrid* grid, const WCHAR* text);
void LoadFormulaHistory(ExcelGrid* grid);
// Reads the "formula" strings of a history JSON array (at most max, empty
// ones skipped) into new strings; 0 for malformed JSON.
int ParseFormulaHistoryJson(const char* json, WCHAR** out, int max);
WCHAR** OnFormulaHistoryRequest(void* grid, int* count);
// The column letters of the function buttons and the history ("A", "AB", "AAA").
std::string FormulaPanel_ColumnLetters(int column);

// The panel's input text ("" without an input) and its replacement.
std::u16string FormulaPanel_GetInputText(const ExcelGrid* grid);
void FormulaPanel_SetInputText(ExcelGrid* grid, const WCHAR* text);

void DrawFormulaPanel(ID2D1RenderTarget* target, ExcelGrid* grid);
