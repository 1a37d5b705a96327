/*
 * Runs the text box laid over one grid cell: it takes a copy of the cell's text, edits it, and
 * writes it back only when accepted. OpenInlineEditor fills the state in grid->editor; the key,
 * character and mouse handlers then change the text, caret and selection there, nearly all their
 * text changes going through ReplaceSelectionWith. After a change InlineEditor_AutoSize picks the
 * box's size from the text, and InlineEditor_UpdateLayout, run again before drawing and hit
 * testing, fits that box to the cell's present place in the view. Accepting may be refused by
 * validation or by the write, and the box then stays open with its reason; other endings go
 * through Close, which frees the texts and the format.
 */
#include "grid/cell_editor.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/text_edit.h"
#include "grid/viewport_cache.h"
#include "panels/formula_panel.h"
#include "platform/input.h"
#include "platform/system.h"
#include "platform/text_convert.h"
#include "platform/window_api.h"
#include "shell/font_size.h"
#include "shell/main_window_handle.h"
#include "shell/spreadsheet_wrapper.h"

namespace {

constexpr float kBaseHeight = 28.0f;   // 20 x 1.4
constexpr float kBaseWidth = 84.0f;    // the narrowest text area
// AutoSize and UpdateLayout add this beside the text; the button offsets of 48 and 24 from the
// right edge in UpdateHover and DrawInlineEditor rest on the same sum, so they must change
// together.
constexpr float kFixedWidth = 52.0f;   // two 20 buttons and three 4 gaps
constexpr float kButton = 20.0f;
// The buffer in CellText starts at 1 KiB and grows fourfold, so eight enlargements reach exactly
// this size; a text that does not fit even then is taken from the grid's display text.
constexpr int kMaxFormattedBytes = 64 * 1024 * 1024;

InlineEditorState& Ed(ExcelGrid* grid) { return grid->editor; }
// A scale that is not yet set counts as 1, so divisions by it and sizes multiplied by it stay
// usable.
float S(const ExcelGrid* grid) { return grid->dpiScale > 0 ? grid->dpiScale : 1.0f; }
int Length(const InlineEditorState& ed) { return TextEdit_Length(ed.editText); }
// An anchor of -1 means no selection. Anchor and end may also be equal, as just after a click,
// which counts as none; the end may lie before the anchor, so users of the range take the min and
// max.
bool HasSelection(const InlineEditorState& ed) { return ed.selAnchor >= 0 && ed.selAnchor != ed.selEnd; }
void ClearSelection(InlineEditorState& ed) { ed.selAnchor = ed.selEnd = -1; }
void ClearRejection(InlineEditorState& ed) {
    ed.validationFailed = 0;
    ed.validationMessage[0] = 0;
}

void ReleaseFormat(InlineEditorState& ed) {
    if (ed.textFormat) ed.textFormat->Release();
    ed.textFormat = nullptr;
}

// Makes the text format from the system's message font, or Open Sans when that cannot be read. The
// old format is released and nulled first, so a failure leaves none; MakeLayout then returns null
// and the editor goes on without drawn text, at its base size.
void CreateFormat(ExcelGrid* grid) {
    InlineEditorState& ed = Ed(grid);
    ReleaseFormat(ed);
    if (!grid->dwriteFactory) return;
    UINT dpi = MainWindowDpi();
    WCHAR face[32] = u"Open Sans";
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof(metrics);
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi) &&
        metrics.lfMessageFont.lfFaceName[0]) {
        std::memcpy(face, metrics.lfMessageFont.lfFaceName, sizeof(face));
        // The copy takes the whole 32-unit array, so the last unit is set to zero in case the name
        // fills it.
        face[31] = 0;
    }
    if (SUCCEEDED(grid->dwriteFactory->CreateTextFormat(face, nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                                        DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                                        FontSize_GetScaled(dpi, 1.38f), u"", &ed.textFormat))) {
        ed.textFormat->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING);
        ed.textFormat->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_NEAR);
    }
}

// The cell's whole text as the engine shows it (physical row); the grid's
// display text when the engine cannot say.
std::u16string CellText(ExcelGrid* grid, int column, int physicalRow) {
    SS_Spreadsheet* handle = grid->spreadsheet ? grid->spreadsheet->handle : nullptr;
    if (handle) {
        std::vector<char> buffer(1024);
        while (true) {
            int32_t rc = ss_get_cell_formatted(handle, physicalRow, column, buffer.data(),
                                               static_cast<int32_t>(buffer.size()));
            if (rc == 0) return platform::ToUtf16(buffer.data());
            // Only -17 leads to another try with a larger buffer; any other error, or a buffer
            // already at the limit, ends the loop and falls back to GetCellValue.
            if (rc != -17 || buffer.size() >= static_cast<size_t>(kMaxFormattedBytes)) break;
            buffer.resize(buffer.size() * 4);
        }
    }
    LPCWSTR text = GetCellValue(grid, column, physicalRow);
    return text ? std::u16string(text) : std::u16string();
}

// The 60 is kFixedWidth plus a margin of 4 on both sides of the text. At scale 1 a box 260 wide
// leaves 200 for text; the floor of 1 keeps the layout's width positive when the box has been
// squeezed.
float TextAreaWidth(ExcelGrid* grid) { return std::max(1.0f, Ed(grid).editorWidth - 60.0f * S(grid)); }

// The text laid out as drawn (its start, TextEdit_LayoutUnits); the caller
// releases it.
IDWriteTextLayout* MakeLayout(ExcelGrid* grid, float maxWidth, float maxHeight) {
    // Null when there is no format or factory, or when the layout cannot be made, so callers must
    // test the result before use.
    InlineEditorState& ed = Ed(grid);
    if (!ed.textFormat || !grid->dwriteFactory) return nullptr;
    int units = TextEdit_LayoutUnits(ed.editText);
    IDWriteTextLayout* layout = nullptr;
    if (FAILED(grid->dwriteFactory->CreateTextLayout(ed.editText ? ed.editText : u"", static_cast<UINT32>(units),
                                                     ed.textFormat, maxWidth, maxHeight, &layout)))
        return nullptr;
    return layout;
}

// The text position under a point of the view, by the editor's rules.
int PositionAt(ExcelGrid* grid, float x, float y) {
    InlineEditorState& ed = Ed(grid);
    float s = S(grid);
    float left = ed.editorX + 4 * s, top = ed.editorY + 4 * s;
    int length = Length(ed);
    // Points outside the text area need no layout: left of it or above it gives the start, right
    // of it gives the end. A drag that leaves the box therefore selects up to that end.
    if (x < left || y < top) return 0;
    if (x > left + TextAreaWidth(grid)) return length;
    IDWriteTextLayout* layout = MakeLayout(grid, TextAreaWidth(grid), 1000);
    if (!layout) return length;
    BOOL trailing = FALSE, inside = FALSE;
    DWRITE_HIT_TEST_METRICS hit = {};
    layout->HitTestPoint(x - left, y - top, &trailing, &inside, &hit);
    DWRITE_TEXT_METRICS metrics = {};
    layout->GetMetrics(&metrics);
    layout->Release();
    // A point below the last line would otherwise hit some character of that line; it means the
    // end of the text instead.
    if (y - top > metrics.height) return length;
    // The hit names the character under the point; on its trailing half the caret goes after it,
    // so the hit's length is added. The sum is then clamped to the text and snapped to a position
    // the caret may take.
    int position = static_cast<int>(hit.textPosition) + (trailing ? static_cast<int>(hit.length) : 0);
    return TextEdit_Snap(ed.editText, std::clamp(position, 0, length));
}

// Puts the text in place of the selection, or at the caret when nothing is selected; a null insert
// of length 0 deletes. If the replacement fails, the text, caret and selection stay as they were.
// For example, replacing positions 2 to 5 with 3 units leaves the caret at 5.
void ReplaceSelectionWith(ExcelGrid* grid, const WCHAR* insert, int insertLength) {
    InlineEditorState& ed = Ed(grid);
    int start = ed.caretPos, end = ed.caretPos;
    if (HasSelection(ed)) {
        start = std::min(ed.selAnchor, ed.selEnd);
        end = std::max(ed.selAnchor, ed.selEnd);
    }
    if (!TextEdit_Replace(&ed.editText, start, end, insert, insertLength)) return;
    ed.caretPos = start + insertLength;
    ClearSelection(ed);
    InlineEditor_AutoSize(grid);
}

void DeleteSelection(ExcelGrid* grid) { ReplaceSelectionWith(grid, nullptr, 0); }

void CopySelection(ExcelGrid* grid) {
    InlineEditorState& ed = Ed(grid);
    if (!HasSelection(ed)) return;
    int start = std::min(ed.selAnchor, ed.selEnd), end = std::max(ed.selAnchor, ed.selEnd);
    TextEdit_PutClipboard(g_mainWindowHwnd, ed.editText + start, end - start);
}

bool IsSpace(WCHAR unit) { return unit == u' '; }

// Skips the spaces before the position, then the word before them. In "ab cd" position 5 goes to
// 3, and 3 goes to 0. Only the space separates words; a line feed counts as part of one.
int WordLeft(const WCHAR* text, int position) {
    while (position > 0 && IsSpace(text[position - 1])) --position;
    while (position > 0 && !IsSpace(text[position - 1])) --position;
    return position;
}

// Skips the rest of the word, then the spaces after it, so it stops at the next word's start: in
// "ab cd" position 0 goes to 3.
int WordRight(const WCHAR* text, int position, int length) {
    while (position < length && !IsSpace(text[position])) ++position;
    while (position < length && IsSpace(text[position])) ++position;
    return position;
}

// Up and Down: the position one line above or below the caret.
void MoveLine(ExcelGrid* grid, bool down) {
    InlineEditorState& ed = Ed(grid);
    int length = Length(ed);
    // At the very start or end there is no line to move to, and returning here also leaves the
    // selection alone.
    if ((!down && ed.caretPos == 0) || (down && ed.caretPos == length)) return;
    IDWriteTextLayout* layout = MakeLayout(grid, TextAreaWidth(grid), 1000);
    if (!layout) return;
    float x = 0, y = 0;
    DWRITE_HIT_TEST_METRICS caret = {};
    layout->HitTestTextPosition(static_cast<UINT32>(ed.caretPos), FALSE, &x, &y, &caret);
    float h = caret.height;
    // Aims at the middle of the neighbouring line, taking it to be as high as the caret's. With a
    // caret at top 20 and height 20, Down tests at 50 and Up at 10; on the first line Up is held
    // at 0, which stays within that line.
    float targetY = down ? caret.top + 1.5f * h : std::max(0.0f, caret.top - h / 2);
    BOOL trailing = FALSE, inside = FALSE;
    DWRITE_HIT_TEST_METRICS hit = {};
    layout->HitTestPoint(x, targetY, &trailing, &inside, &hit);
    layout->Release();
    int position = static_cast<int>(hit.textPosition) + (trailing ? static_cast<int>(hit.length) : 0);
    ed.caretPos = TextEdit_Snap(ed.editText, std::clamp(position, 0, length));
    ClearSelection(ed);
}

// Left and Right, by one caret stop or, with Ctrl, by a word. With Shift the first step fixes the
// anchor at the old caret and later steps move only the end.
void MoveHorizontally(ExcelGrid* grid, bool right, bool shift, bool ctrl) {
    InlineEditorState& ed = Ed(grid);
    int length = Length(ed);
    auto step = [&](int from) {
        if (ctrl) return right ? WordRight(ed.editText, from, length) : WordLeft(ed.editText, from);
        return right ? TextEdit_NextStop(ed.editText, from) : TextEdit_PrevStop(ed.editText, from);
    };
    if (shift) {
        if (ed.selAnchor < 0) ed.selAnchor = ed.caretPos;
        ed.caretPos = step(ed.caretPos);
        ed.selEnd = ed.caretPos;
        return;
    }
    // Without Shift a selection collapses to its edge on the side of the key, and no further step
    // is made, with Ctrl or without.
    if (HasSelection(ed)) {
        ed.caretPos = right ? std::max(ed.selAnchor, ed.selEnd) : std::min(ed.selAnchor, ed.selEnd);
    } else {
        ed.caretPos = step(ed.caretPos);
    }
    ClearSelection(ed);
}

// After Enter or Tab: the cell the selection moves to. Tab leaves no
// selection at the edge; Enter in the last displayed row keeps its cell.
void MoveAfterAccept(ExcelGrid* grid, int dc, int dr) {
    int column = -1, row = -1;
    if (!Grid_GetCurrentCell(grid, &column, &row)) return;
    // These are displayed rows, so the move follows the grid's present order and filter, not the
    // physical row that was edited.
    int c = column + dc, r = row + dr;
    bool inside = c >= 0 && c < grid->colCount && r >= 0 && r < Grid_GetLogicalRowCount(grid);
    if (!inside && dr != 0) return;
    Grid_ClearSelection(grid);
    // Tab from the last column, or Shift+Tab from the first, arrives here with a cell outside the
    // grid and selects -1, -1.
    SetSingleSelection(grid, inside ? c : -1, inside ? r : -1);
}

bool InRect(float x, float y, float left, float top, float size) {
    return x >= left && x <= left + size && y >= top && y <= top + size;
}

// At scale 1 the accept button spans 48 to 28 from the box's right edge and the cancel button 24
// to 4, which leaves the gaps of 4. DrawInlineEditor paints them at the same offsets.
void UpdateHover(ExcelGrid* grid, float x, float y) {
    InlineEditorState& ed = Ed(grid);
    float s = S(grid), top = ed.editorY + 4 * s;
    ed.acceptHover = InRect(x, y, ed.editorX + ed.editorWidth - 48 * s, top, kButton * s);
    ed.cancelHover = InRect(x, y, ed.editorX + ed.editorWidth - 24 * s, top, kButton * s);
}

// Ends the edit without writing anything. The pointers are nulled after they are freed, so calling
// it again, or for an editor that was not opened, does no harm.
void Close(ExcelGrid* grid) {
    InlineEditorState& ed = Ed(grid);
    ReleaseFormat(ed);
    delete[] ed.editText;
    delete[] ed.openedText;
    ed.editText = ed.openedText = nullptr;
    ed.isActive = 0;
    ed.editColumn = ed.editRow = -1;
    ed.isSelecting = ed.acceptHover = ed.cancelHover = 0;
    ClearSelection(ed);
    ClearRejection(ed);
}

// Copies the terminating zero too. The array comes from new[] and must be freed with delete[], as
// Close does.
WCHAR* Duplicate(const std::u16string& text) {
    WCHAR* copy = new WCHAR[text.size() + 1];
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return copy;
}

}  // namespace

void InlineEditor_Free(ExcelGrid* grid) {
    if (grid) Close(grid);
}

void OpenInlineEditor(ExcelGrid* grid, int column, int logicalRow) {
    if (!grid || column < 0 || column >= grid->colCount || logicalRow < 0 ||
        logicalRow >= Grid_GetLogicalRowCount(grid))
        return;
    // The displayed row is turned into a physical one and kept as such, so the edit stays with its
    // record when a sort or filter moves the row.
    int physical = Grid_LogicalToPhysicalRow(grid, logicalRow);
    if (physical < 0 || physical >= grid->rowCount) return;
    InlineEditorState& ed = Ed(grid);
    // An edit still open in another cell is dropped, not accepted; a caller who wants it kept must
    // accept it first.
    if (ed.isActive) CloseInlineEditor(grid, false);
    if (FormulaPanel_IsOpen(grid)) CloseFormulaPanel(grid);
    // The text is read once and copied twice: one copy is edited, the other is kept for Accept to
    // tell whether anything changed.
    std::u16string text = CellText(grid, column, physical);
    try {
        ed.editText = Duplicate(text);
        ed.openedText = Duplicate(text);
    } catch (const std::bad_alloc&) {
        // Frees the first copy if only the second failed, since it is already held by the editor's
        // state.
        Close(grid);
        return;
    }
    CreateFormat(grid);
    float s = S(grid);
    ed.editColumn = column;
    ed.editRow = physical;
    ed.editorHeight = std::max(kBaseHeight * s, static_cast<float>(Grid_GetRowHeight(grid, physical)));
    ed.editorWidth = std::max(kBaseWidth * s, grid->columns[column].width * 1.4f) + kFixedWidth * s;
    ed.caretPos = 0;
    ClearSelection(ed);
    ed.isSelecting = ed.acceptHover = ed.cancelHover = 0;
    ClearRejection(ed);
    ed.caretVisible = 1;
    ed.lastBlinkTime = GetTickCount();
    // Set before the two calls below, which return at once for an inactive editor.
    ed.isActive = 1;
    InlineEditor_UpdateLayout(grid);
    InlineEditor_AutoSize(grid);
}

// Tries to write the edit and says what came of it. Refused leaves the editor open with a message;
// the other outcomes reached from an open editor close it. It does not report the table as
// changed: CloseInlineEditor does that on Stored, and a direct caller has to see to it.
InlineEditorOutcome InlineEditor_Accept(ExcelGrid* grid) {
    if (!grid || !Ed(grid).isActive) return InlineEditorOutcome::NotOpen;
    InlineEditorState& ed = Ed(grid);
    if (SS_Spreadsheet* handle = grid->spreadsheet ? grid->spreadsheet->handle : nullptr) {
        std::string utf8 = platform::ToUtf8(ed.editText ? ed.editText : u"");
        char message[256] = {};
        int32_t valid = 1;
        // Only a check that ran and said no refuses the text here; if the call itself fails, the
        // edit goes on to the write, which can still be refused.
        if (ss_validate_cell_input(handle, ed.editColumn, utf8.c_str(), message, &valid) == 0 && !valid) {
            ed.validationFailed = 1;
            TextEdit_CopyBounded(ed.validationMessage, 256, platform::ToUtf16(message));
            return InlineEditorOutcome::Refused;
        }
    }
    // The table may have lost rows or columns since the editor opened; with no cell left to write
    // to, the edit is dropped.
    if (ed.editColumn < 0 || ed.editColumn >= grid->colCount || ed.editRow < 0 || ed.editRow >= grid->rowCount) {
        Close(grid);
        return InlineEditorOutcome::Unchanged;
    }
    // An unchanged text is not written back: the cell keeps its value and type.
    bool unchanged = std::u16string_view(ed.editText ? ed.editText : u"") ==
                     std::u16string_view(ed.openedText ? ed.openedText : u"");
    if (unchanged) {
        Close(grid);
        return InlineEditorOutcome::Unchanged;
    }
    if (!Grid_SetCellValue(grid, ed.editColumn, ed.editRow, ed.editText)) {
        // The edit is kept on screen with the reason instead of being lost.
        ed.validationFailed = 1;
        LPCWSTR reason = SpreadsheetWrapper_GetLastError();
        TextEdit_CopyBounded(ed.validationMessage, 256,
                             reason && reason[0] ? std::u16string(reason) : std::u16string(u"The cell could not be changed."));
        return InlineEditorOutcome::Refused;
    }
    // The cell can read back in another form than it was typed. The cached view is invalidated
    // then, so that it is filled anew; this has to come before Close, which frees the typed text.
    LPCWSTR stored = GetCellValue(grid, ed.editColumn, ed.editRow);
    if (std::u16string_view(stored ? stored : u"") != std::u16string_view(ed.editText)) InvalidateViewportCache(grid);
    Close(grid);
    return InlineEditorOutcome::Stored;
}

void CloseInlineEditor(ExcelGrid* grid, bool accept) {
    if (!grid || !Ed(grid).isActive) return;
    if (!accept) {
        Close(grid);
        return;
    }
    if (InlineEditor_Accept(grid) == InlineEditorOutcome::Stored) Grid_TableChanged(grid);
}

void OnInlineEditorChar(ExcelGrid* grid, WCHAR character) {
    // Units below 32 are turned away, so Enter, Tab and Backspace act only through the key handler
    // and leave no control character in the text.
    if (!grid || !Ed(grid).isActive || character < 32) return;
    ClearRejection(Ed(grid));
    ReplaceSelectionWith(grid, &character, 1);
}

void OnInlineEditorKeyDown(ExcelGrid* grid, UINT key) {
    if (!grid || !Ed(grid).isActive) return;
    InlineEditorState& ed = Ed(grid);
    // Shows the caret at once and restarts its blink, so it does not vanish while keys are
    // pressed.
    ed.caretVisible = 1;
    ed.lastBlinkTime = GetTickCount();
    bool shift = GetKeyState(VK_SHIFT) < 0 || GetAsyncKeyState(VK_SHIFT) < 0;
    bool ctrl = GetKeyState(VK_CONTROL) < 0;
    // Taken before the key acts; the cases below use it only for the text as it stood then.
    int length = Length(ed);
    if (key == VK_BACK || key == VK_DELETE || (ctrl && key == 'V')) ClearRejection(ed);
    if (ctrl && (key == 'C' || key == 'X' || key == 'V' || key == 'A')) {
        if (key == 'C') CopySelection(grid);
        if (key == 'X' && HasSelection(ed)) {
            CopySelection(grid);
            DeleteSelection(grid);
        }
        if (key == 'V') {
            std::u16string pasted;
            if (TextEdit_GetClipboard(g_mainWindowHwnd, &pasted))
                ReplaceSelectionWith(grid, pasted.data(), static_cast<int>(pasted.size()));
        }
        if (key == 'A') {
            ed.selAnchor = 0;
            ed.selEnd = ed.caretPos = length;
        }
        // These four shortcuts end here even when they did nothing, such as a copy without a
        // selection, so they do not reach the switch.
        return;
    }
    switch (key) {
        case VK_ESCAPE:
            CloseInlineEditor(grid, false);
            break;
        case VK_RETURN:
            if (shift) {
                // Inserted directly, since OnInlineEditorChar drops units below 32.
                WCHAR lineFeed = 10;
                ReplaceSelectionWith(grid, &lineFeed, 1);
                break;
            }
            CloseInlineEditor(grid, true);
            // Still active means the text was refused, and the selection must then stay on the
            // cell. Reading the flag after closing is fine because ed refers to state inside the
            // grid, which Close resets but does not free.
            if (!ed.isActive) MoveAfterAccept(grid, 0, 1);
            break;
        case VK_TAB:
            CloseInlineEditor(grid, true);
            if (!ed.isActive) MoveAfterAccept(grid, shift ? -1 : 1, 0);
            break;
        case VK_HOME:
        case VK_END: {
            int old = ed.caretPos;
            ed.caretPos = key == VK_HOME ? 0 : length;
            // The anchor is set from the old caret only when there is none, so Shift+End after
            // Shift+Left extends the same selection.
            if (shift) {
                if (ed.selAnchor < 0) ed.selAnchor = old;
                ed.selEnd = ed.caretPos;
            } else {
                ClearSelection(ed);
            }
            break;
        }
        case VK_LEFT:
        case VK_RIGHT:
            MoveHorizontally(grid, key == VK_RIGHT, shift, ctrl);
            break;
        case VK_UP:
        case VK_DOWN:
            MoveLine(grid, key == VK_DOWN);
            break;
        case VK_BACK:
            if (HasSelection(ed)) {
                DeleteSelection(grid);
            } else if (ed.caretPos > 0) {
                int start = TextEdit_PrevStop(ed.editText, ed.caretPos);
                // The caret moves back only when the text was really shortened. A whole caret stop
                // is removed, which may be more than one unit.
                if (TextEdit_Replace(&ed.editText, start, ed.caretPos, nullptr, 0)) ed.caretPos = start;
                InlineEditor_AutoSize(grid);
            }
            ClearSelection(ed);
            break;
        case VK_DELETE:
            if (HasSelection(ed)) {
                DeleteSelection(grid);
            } else if (ed.caretPos < length) {
                // The caret stays put, as the text after it closes up to it.
                TextEdit_Replace(&ed.editText, ed.caretPos, TextEdit_NextStop(ed.editText, ed.caretPos), nullptr, 0);
                InlineEditor_AutoSize(grid);
            }
            ClearSelection(ed);
            break;
        default:
            break;
    }
}

void OnInlineEditorClick(ExcelGrid* grid, float x, float y) {
    if (!grid || !Ed(grid).isActive) return;
    InlineEditorState& ed = Ed(grid);
    ed.caretVisible = 1;
    ed.lastBlinkTime = GetTickCount();
    // The hover flags are worked out for this very point, since the press may come without a mouse
    // move before it.
    UpdateHover(grid, x, y);
    if (ed.acceptHover) {
        CloseInlineEditor(grid, true);
        return;
    }
    if (ed.cancelHover) {
        CloseInlineEditor(grid, false);
        return;
    }
    // Starts an empty selection at the click; a drag moves its end and the caret while the anchor
    // stays.
    ed.caretPos = ed.selAnchor = ed.selEnd = PositionAt(grid, x, y);
    ed.isSelecting = 1;
}

void OnInlineEditorMouseMove(ExcelGrid* grid, float x, float y) {
    if (!grid || !Ed(grid).isActive) return;
    InlineEditorState& ed = Ed(grid);
    if (ed.isSelecting) ed.caretPos = ed.selEnd = PositionAt(grid, x, y);
    UpdateHover(grid, x, y);
}

void OnInlineEditorMouseUp(ExcelGrid* grid) {
    if (!grid || !Ed(grid).isActive) return;
    InlineEditorState& ed = Ed(grid);
    // A click without a drag leaves anchor and end equal; they go back to -1 so that a later
    // Shift+arrow sets its anchor at the caret of that time.
    if (ed.selAnchor == ed.selEnd) ClearSelection(ed);
    ed.isSelecting = 0;
}

bool InlineEditor_HitTest(ExcelGrid* grid, float x, float y) {
    if (!grid || !Ed(grid).isActive) return false;
    // The grid may have scrolled since the last paint, so the box is placed anew before the point
    // is tested.
    InlineEditor_UpdateLayout(grid);
    InlineEditorState& ed = Ed(grid);
    return ed.editorOnScreen && x >= ed.editorX && x <= ed.editorX + ed.editorWidth && y >= ed.editorY &&
           y <= ed.editorY + ed.editorHeight;
}

// Places the box over its cell and keeps it within the content area. It only raises the size to
// cover the cell, or cuts it where the view is too small; the size the text needs comes from
// InlineEditor_AutoSize.
void InlineEditor_UpdateLayout(ExcelGrid* grid) {
    if (!grid || !Ed(grid).isActive) return;
    InlineEditorState& ed = Ed(grid);
    float s = S(grid);
    int logical = Grid_PhysicalToLogicalRow(grid, ed.editRow);
    // The row is not displayed now, for instance filtered out. The box is hidden but the edit
    // stays open, and it shows again when the row does.
    if (logical < 0) {
        ed.editorOnScreen = 0;
        return;
    }
    // The sizes stored in the grid serve when there is no window or its client area is empty.
    float viewWidth = grid->searchViewWidth, viewHeight = grid->searchViewHeight;
    RECT client = {0, 0, 0, 0};
    if (grid->hwnd && GetClientRect(grid->hwnd, &client) && client.right > 0) {
        viewWidth = static_cast<float>(client.right) / s;
        viewHeight = static_cast<float>(client.bottom) / s;
    }
    D2D1_RECT_F cell = Grid_BoxInView(grid, Grid_GetLogicalCellRect(grid, ed.editColumn, logical));
    float cellWidth = cell.right - cell.left, cellHeight = cell.bottom - cell.top;
    float contentTop = Grid_GetContentRect(grid, viewWidth, viewHeight).top;
    float a = grid->rowHeaderWidth + cell.left;
    float b = contentTop + cell.top;
    // The lowest y the content may use: above the scrollbar, the reserve at the bottom and the
    // docked panel, if shown.
    float w = viewHeight - grid->scrollbarSize - grid->bottomReserve -
              (grid->dockedPanelVisible ? grid->dockedPanelHeight : 0.0f);
    // A cell of which any part shows in the content area keeps the editor on screen.
    if (!(a + cellWidth > grid->rowHeaderWidth && a < viewWidth - grid->scrollbarSize && b + cellHeight > contentTop &&
          b < w)) {
        ed.editorOnScreen = 0;
        return;
    }
    ed.editorWidth = std::max(ed.editorWidth, cellWidth + kFixedWidth * s);
    ed.editorHeight = std::max(ed.editorHeight, cellHeight);
    float right = viewWidth - grid->scrollbarSize - 4 * s;
    // A box past the right limit is moved left, and only if it then passes the row headers is it
    // pinned there and narrowed. With the limit at 980, a box 136 wide at 900 goes to 844.
    if (a + ed.editorWidth > right) a = right - ed.editorWidth;
    if (a < grid->rowHeaderWidth + 4 * s) {
        a = grid->rowHeaderWidth + 4 * s;
        if (a + ed.editorWidth > right) ed.editorWidth = right - a;
    }
    if (b + ed.editorHeight > w - 4 * s) {
        // Too low to open downwards, the box grows upwards from the cell's bottom edge. With the
        // bottom limit w at 500, a cell at 480 that is 20 high and a box of 60, 540 passes 496 and
        // the box starts at 440. If that passes the content's top it is set against the bottom
        // limit, and as a last step fills the height there is.
        b = b + cellHeight - ed.editorHeight;
        if (b < contentTop) {
            b = w - 4 * s - ed.editorHeight;
            if (b < contentTop) {
                b = contentTop;
                ed.editorHeight = w - 4 * s - contentTop;
            }
        }
    }
    ed.editorX = a;
    // A cell partly scrolled under the header has a top above the content; the box then starts at
    // the content's edge.
    ed.editorY = std::max(contentTop, b);
    ed.editorOnScreen = 1;
}

void InlineEditor_AutoSize(ExcelGrid* grid) {
    if (!grid || !Ed(grid).isActive) return;
    InlineEditorState& ed = Ed(grid);
    float s = S(grid);
    float base = std::max(kBaseWidth * s, grid->columns[ed.editColumn].width * 1.4f);
    // With nothing to measure, or no format to measure with, the box takes its smallest size.
    if (Length(ed) == 0 || !ed.textFormat) {
        ed.editorHeight = kBaseHeight * s;
        ed.editorWidth = kFixedWidth * s + base;
        return;
    }
    // Laid out far wider than the box may become, so that lines seldom wrap and the measured width
    // is that of the longest line.
    IDWriteTextLayout* layout = MakeLayout(grid, 10000, 1000);
    if (!layout) return;
    DWRITE_TEXT_METRICS metrics = {};
    layout->GetMetrics(&metrics);
    layout->Release();
    // At scale 1 a column 100 wide gives a base of 140, so the box lies between 192 and 612. Text
    // 200 wide asks for 8 + 200 + 52 = 260, which leaves TextAreaWidth exactly 200. Trailing
    // spaces count, so the caret has room while they are typed.
    ed.editorWidth = std::min(4 * base + kFixedWidth * s,
                              std::max(kFixedWidth * s + base, 8 * s + metrics.widthIncludingTrailingWhitespace +
                                                                   kFixedWidth * s));
    // Measured again at the width just set, because longer text wraps there and needs more height.
    // The height stays between one and four times the base: 28 to 112 at scale 1.
    layout = MakeLayout(grid, TextAreaWidth(grid), 1000);
    if (!layout) return;
    layout->GetMetrics(&metrics);
    layout->Release();
    ed.editorHeight = std::min(4 * kBaseHeight * s, std::max(kBaseHeight * s, 8 * s + metrics.height));
}

void DrawInlineEditor(ID2D1RenderTarget* target, ExcelGrid* grid) {
    if (!target || !grid || !Ed(grid).isActive) return;
    InlineEditor_UpdateLayout(grid);
    InlineEditorState& ed = Ed(grid);
    if (!ed.editorOnScreen) return;
    float s = S(grid);
    ID2D1SolidColorBrush* brush = nullptr;
    // One brush serves the whole drawing and is recoloured before each part. Any return added
    // below must release it.
    if (FAILED(target->CreateSolidColorBrush(D2D1::ColorF(1, 1, 1, 1), &brush))) return;
    D2D1_RECT_F box = {ed.editorX, ed.editorY, ed.editorX + ed.editorWidth, ed.editorY + ed.editorHeight};
    target->FillRectangle(box, brush);
    brush->SetColor(ed.validationFailed ? D2D1::ColorF(0.86f, 0.15f, 0.15f, 1) : D2D1::ColorF(0.2f, 0.5f, 0.9f, 1));
    target->DrawRectangle(box, brush, 2 * s);
    float textLeft = ed.editorX + 4 * s, textTop = ed.editorY + 4 * s;
    if (IDWriteTextLayout* layout = MakeLayout(grid, TextAreaWidth(grid), 1000)) {
        // The height is capped, so long text can be taller than the box; the clip keeps it inside.
        // The pop below must match this push.
        target->PushAxisAlignedClip({textLeft, textTop, textLeft + TextAreaWidth(grid), box.bottom - 2 * s},
                                    D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
        if (HasSelection(ed)) {
            UINT32 start = static_cast<UINT32>(std::min(ed.selAnchor, ed.selEnd));
            UINT32 count = static_cast<UINT32>(std::abs(ed.selEnd - ed.selAnchor));
            UINT32 needed = 0;
            // The first call has no room for results and is made only for the count it leaves in
            // needed, so its return value is not looked at. A selection over several lines gives
            // several rectangles.
            layout->HitTestTextRange(start, count, textLeft, textTop, nullptr, 0, &needed);
            std::vector<DWRITE_HIT_TEST_METRICS> ranges(needed);
            if (needed > 0 &&
                SUCCEEDED(layout->HitTestTextRange(start, count, textLeft, textTop, ranges.data(), needed, &needed))) {
                // Painted before the text, so that the letters lie over the highlight.
                brush->SetColor(D2D1::ColorF(0.3f, 0.5f, 0.9f, 0.4f));
                for (UINT32 i = 0; i < needed; ++i)
                    target->FillRectangle({ranges[i].left, ranges[i].top, ranges[i].left + ranges[i].width,
                                           ranges[i].top + ranges[i].height},
                                          brush);
            }
        }
        brush->SetColor(D2D1::ColorF(0, 0, 0, 1));
        target->DrawTextLayout({textLeft, textTop}, layout, brush);
        if (ed.caretVisible) {
            float x = 0, y = 0;
            DWRITE_HIT_TEST_METRICS caret = {};
            layout->HitTestTextPosition(static_cast<UINT32>(ed.caretPos), FALSE, &x, &y, &caret);
            target->DrawLine({textLeft + x, textTop + caret.top}, {textLeft + x, textTop + caret.top + caret.height},
                             brush, s);
        }
        target->PopAxisAlignedClip();
        layout->Release();
    }
    // Accept (check mark) and cancel (cross) buttons.
    float top = ed.editorY + 4 * s, side = kButton * s;
    float acceptLeft = box.right - 48 * s, cancelLeft = box.right - 24 * s;
    brush->SetColor(ed.acceptHover ? D2D1::ColorF(0.85f, 0.95f, 0.85f, 1) : D2D1::ColorF(0.95f, 0.95f, 0.95f, 1));
    target->FillRectangle({acceptLeft, top, acceptLeft + side, top + side}, brush);
    brush->SetColor(ed.cancelHover ? D2D1::ColorF(0.97f, 0.87f, 0.87f, 1) : D2D1::ColorF(0.95f, 0.95f, 0.95f, 1));
    target->FillRectangle({cancelLeft, top, cancelLeft + side, top + side}, brush);
    brush->SetColor(D2D1::ColorF(0.1f, 0.55f, 0.2f, 1));
    target->DrawLine({acceptLeft + 5 * s, top + 10 * s}, {acceptLeft + 9 * s, top + 14 * s}, brush, 2 * s);
    target->DrawLine({acceptLeft + 9 * s, top + 14 * s}, {acceptLeft + 15 * s, top + 6 * s}, brush, 2 * s);
    brush->SetColor(D2D1::ColorF(0.75f, 0.2f, 0.2f, 1));
    target->DrawLine({cancelLeft + 6 * s, top + 6 * s}, {cancelLeft + 14 * s, top + 14 * s}, brush, 2 * s);
    target->DrawLine({cancelLeft + 14 * s, top + 6 * s}, {cancelLeft + 6 * s, top + 14 * s}, brush, 2 * s);
    // The rejection under the box.
    if (ed.validationFailed && ed.validationMessage[0] && ed.textFormat && grid->dwriteFactory) {
        // Drawn after the clip is popped, since it lies below the box. The message wraps at 400
        // and its frame is sized from the measured text plus margins of 6 at the sides and 4 above
        // and below.
        IDWriteTextLayout* tip = nullptr;
        if (SUCCEEDED(grid->dwriteFactory->CreateTextLayout(ed.validationMessage,
                                                            static_cast<UINT32>(TextEdit_Length(ed.validationMessage)),
                                                            ed.textFormat, 400 * s, 1000, &tip))) {
            DWRITE_TEXT_METRICS metrics = {};
            tip->GetMetrics(&metrics);
            D2D1_RECT_F area = {box.left, box.bottom + 4 * s, box.left + metrics.width + 12 * s,
                                box.bottom + 4 * s + metrics.height + 8 * s};
            brush->SetColor(D2D1::ColorF(1.0f, 0.95f, 0.95f, 1));
            target->FillRectangle(area, brush);
            brush->SetColor(D2D1::ColorF(0.86f, 0.15f, 0.15f, 1));
            target->DrawRectangle(area, brush, s);
            brush->SetColor(D2D1::ColorF(0.3f, 0, 0, 1));
            target->DrawTextLayout({area.left + 6 * s, area.top + 4 * s}, tip, brush);
            tip->Release();
        }
    }
    brush->Release();
}
