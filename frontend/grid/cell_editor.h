#pragma once
// The in-place cell editor: a text box painted over one cell (not a window).
// It opens with the cell's whole text, takes characters, keys and mouse
// input from the grid while open, and on acceptance validates the text for
// the column before storing it; a rejection keeps it open with the engine's
// message. Geometry in DIPs; UI thread only.

#include "grid/grid.h"

void OpenInlineEditor(ExcelGrid* grid, int column, int logicalRow);
void CloseInlineEditor(ExcelGrid* grid, bool accept);
// What accepting the open editor's text came to.
enum class InlineEditorOutcome {
    NotOpen,    // no editor was open
    Unchanged,  // closed without writing (the text was the cell's)
    Stored,     // the text is in the cell and the editor closed
    Refused,    // the text was refused: the editor stays open with the reason shown
};
// Accepts the open editor's text as CloseInlineEditor(grid, true) does,
// without telling the main window: the caller marks its tab changed.
InlineEditorOutcome InlineEditor_Accept(ExcelGrid* grid);
void OnInlineEditorChar(ExcelGrid* grid, WCHAR character);
void OnInlineEditorKeyDown(ExcelGrid* grid, UINT key);
void OnInlineEditorClick(ExcelGrid* grid, float x, float y);
void OnInlineEditorMouseMove(ExcelGrid* grid, float x, float y);
void OnInlineEditorMouseUp(ExcelGrid* grid);
bool InlineEditor_HitTest(ExcelGrid* grid, float x, float y);
void InlineEditor_UpdateLayout(ExcelGrid* grid);
void InlineEditor_AutoSize(ExcelGrid* grid);
void DrawInlineEditor(ID2D1RenderTarget* target, ExcelGrid* grid);
// Frees what an open editor holds, without storing (grid teardown).
void InlineEditor_Free(ExcelGrid* grid);
