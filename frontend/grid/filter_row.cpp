/*
 * Edits the filter boxes under the column headers and passes their text to the engine as row
 * filters. Mouse, key and character handlers work on one active box, sharing its column, caret and
 * selection through the grid; editing alone filters nothing, except that a click on a box's clear
 * mark also clears the engine's filter. FilterRow_Apply sends the active text either to a worker,
 * whose end arrives in BackgroundFilterEnded, or straight to the engine. Both routes then bring
 * the row map and scroll position in line with the engine. The held flags record which columns the
 * engine filters, separately from what the boxes say.
 */
#include "grid/filter_row.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "grid/text_edit.h"
#include "grid/viewport_cache.h"
#include "platform/dialogs.h"
#include "platform/input.h"
#include "platform/window_api.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"
#include "shell/spreadsheet_wrapper.h"
#include "shell/table_control.h"

namespace {

// Below this many rows a filter is applied at once: it takes a few
// milliseconds, less than following a worker would.
int g_backgroundRows = 200000;

float S(const ExcelGrid* grid) { return grid->dpiScale > 0 ? grid->dpiScale : 1.0f; }

// Precondition of ActiveText, which indexes without a check. The upper bound matters because the
// active column can outlive a drop in the column count.
bool ActiveValid(const ExcelGrid* grid) {
    return grid && grid->activeFilterColumn >= 0 && grid->activeFilterColumn < grid->colCount && grid->filterTexts;
}

// Returns a reference so that TextEdit_Replace can change the stored pointer itself. A plain copy
// of the pointer taken before an edit should not be read after it.
WCHAR*& ActiveText(ExcelGrid* grid) { return grid->filterTexts[grid->activeFilterColumn]; }

// An anchor of -1 means no selection. An anchor equal to the end is an empty one, as after a click
// without a drag: it counts as no selection here but still serves as the fixed point of a drag.
bool HasSelection(const ExcelGrid* grid) {
    return grid->filterSelAnchor >= 0 && grid->filterSelAnchor != grid->filterSelEnd;
}

void ClearSelection(ExcelGrid* grid) { grid->filterSelAnchor = grid->filterSelEnd = -1; }

void Repaint(ExcelGrid* grid, HWND window) {
    if (window) InvalidateRect(window, nullptr, FALSE);
    else Grid_InvalidateWindow(grid);
}

// Left edge of a column's box in the view (hidden columns take no width).
float BoxLeft(const ExcelGrid* grid, int column) {
    return static_cast<float>(grid->rowHeaderWidth - grid->scrollX + Grid_ColumnLeft(grid, column));
}

// Grows the flags on first use, since FilterRow_ForgetHeldFilters leaves them empty. A column at
// or past the column count finds no flag and is ignored.
void SetHeld(ExcelGrid* grid, int column, bool held) {
    if (column < 0) return;
    if (grid->filterHeld.size() < static_cast<size_t>(grid->colCount)) grid->filterHeld.resize(grid->colCount, 0);
    if (column < static_cast<int>(grid->filterHeld.size())) grid->filterHeld[column] = held ? 1 : 0;
}

// Gives the size in DIPs: a client width of 1500 pixels at scale 1.5 becomes 1000. With no window,
// or one whose client width is 0, the size stored in the grid is used instead.
void ViewSize(ExcelGrid* grid, HWND window, float* width, float* height) {
    RECT rect = {0, 0, 0, 0};
    HWND source = window ? window : grid->hwnd;
    if (source && GetClientRect(source, &rect) && rect.right > 0) {
        *width = static_cast<float>(rect.right) / S(grid);
        *height = static_cast<float>(rect.bottom) / S(grid);
        return;
    }
    *width = grid->searchViewWidth;
    *height = grid->searchViewHeight;
}

// After the engine's filters changed: selection, row maps, scroll, cache, scrollbars.
void RowsChanged(ExcelGrid* grid, HWND window) {
    // The selection goes before the map is rebuilt, because the same positions may show other rows
    // afterwards. The scrollbars come last, once the new row map and the zeroed position are in
    // place.
    Grid_DropSelection(grid);
    UpdateRowMapping(grid);
    grid->scrollY = 0;
    // The scrollbar holds its own position beside scrollY, so both are reset or they would
    // disagree.
    grid->vScrollbar.position = 0;
    InvalidateViewportCache(grid);
    float width = 0, height = 0;
    ViewSize(grid, window, &width, &height);
    UpdateD2DScrollbars(grid, width, height);
}

// Tab, space and ASCII punctuation separate words, apart from the underscore (95) and the backtick
// (96). So "unit_price" is one word, and every unit above 126 counts as part of a word.
bool IsSeparator(WCHAR unit) {
    return unit == 9 || unit == 32 || (unit >= 33 && unit <= 47) || (unit >= 58 && unit <= 64) ||
           (unit >= 91 && unit <= 94) || (unit >= 123 && unit <= 126);
}

// Replaces the selection (or inserts at the caret) in the active box.
void InsertAtCaret(ExcelGrid* grid, const WCHAR* units, int length) {
    // With "abcdef", anchor 4 and end 1, inserting "X" replaces units 1 to 4, giving "aXef" with
    // the caret at 2. The anchor may lie on either side of the end, hence the min and max.
    WCHAR*& text = ActiveText(grid);
    int textLength = TextEdit_Length(text);
    int start = std::min(grid->filterCaret, textLength), end = start;
    if (HasSelection(grid)) {
        start = std::min(grid->filterSelAnchor, grid->filterSelEnd);
        end = std::max(grid->filterSelAnchor, grid->filterSelEnd);
    }
    // A failed replacement leaves caret and selection as they were, still matching the old text.
    if (!TextEdit_Replace(&text, start, end, units, length)) return;
    grid->filterCaret = start + length;
    ClearSelection(grid);
}

// Moves the caret only if the text changed, and leaves the selection to the caller, whose anchor
// and end would otherwise point into the old text.
void DeleteRange(ExcelGrid* grid, int start, int end) {
    if (TextEdit_Replace(&ActiveText(grid), start, end, nullptr, 0)) grid->filterCaret = start;
}

// Call it after the caret has moved, with the position it moved from. Shift+Right from 3 sets the
// anchor to 3 and the end to 4; a second one keeps the anchor and moves the end to 5.
void ExtendOrClear(ExcelGrid* grid, int oldCaret, bool shift) {
    if (shift) {
        if (grid->filterSelAnchor < 0) grid->filterSelAnchor = oldCaret;
        grid->filterSelEnd = grid->filterCaret;
    } else {
        ClearSelection(grid);
    }
}

}  // namespace

bool FilterRow_IsFilterHeld(const ExcelGrid* grid, int column) {
    return grid && column >= 0 && column < static_cast<int>(grid->filterHeld.size()) && grid->filterHeld[column];
}

// Applies each non-empty text directly, without a worker, and a refused one loses its held flag.
// The row map and the scroll position are not touched here, so they need their own refresh.
void FilterRow_ReapplyAll(ExcelGrid* grid) {
    if (!grid || !grid->spreadsheet || !grid->filterTexts) return;
    for (int c = 0; c < grid->colCount; ++c) {
        const WCHAR* text = grid->filterTexts[c];
        if (text && text[0]) SetHeld(grid, c, SpreadsheetWrapper_ApplyTextFilter(grid->spreadsheet, c, text) != 0);
    }
}

// Drops the flags alone: the texts stay in their boxes and the engine is not called. With no flags
// stored, FilterRow_IsFilterHeld answers false for every column.
void FilterRow_ForgetHeldFilters(ExcelGrid* grid) {
    if (grid) grid->filterHeld.clear();
}

// Skips separators first and then the word before them, so the result is a word's start: in "foo
// bar", 7 gives 4 and 4 gives 0.
int FilterRow_PrevWordBoundary(const WCHAR* text, int position) {
    if (!text) return 0;
    int p = position;
    while (p > 0 && IsSeparator(text[p - 1])) --p;
    while (p > 0 && !IsSeparator(text[p - 1])) --p;
    return p;
}

// Skips the rest of the word and then the separators after it, landing on the next word's start:
// in "foo bar", 0 gives 4 and 4 gives 7, the end.
int FilterRow_NextWordBoundary(const WCHAR* text, int position, int length) {
    if (!text) return 0;
    int p = std::max(position, 0);
    while (p < length && !IsSeparator(text[p])) ++p;
    while (p < length && IsSeparator(text[p])) ++p;
    return std::min(p, length);
}

int FilterRow_CaretFromX(ExcelGrid* grid, int column, float x) {
    if (!grid || column < 0 || column >= grid->colCount || !grid->filterTexts) return 0;
    const WCHAR* text = grid->filterTexts[column];
    int length = TextEdit_Length(text);
    float s = S(grid);
    // The text begins 4 scaled units inside the box. FilterRow_DrawSelection uses the same inset
    // and the same width reduction of 8, so the highlight lies where the caret is found.
    float start = BoxLeft(grid, column) + 4 * s;
    if (length == 0 || x <= start) return 0;
    IDWriteTextLayout* layout = nullptr;
    if (grid->cellFormat && grid->dwriteFactory &&
        SUCCEEDED(grid->dwriteFactory->CreateTextLayout(text, static_cast<UINT32>(TextEdit_LayoutUnits(text)),
                                                        grid->cellFormat,
                                                        std::max(1.0f, grid->columns[column].width - 8 * s),
                                                        grid->filterRowHeight, &layout))) {
        BOOL trailing = FALSE, inside = FALSE;
        DWRITE_HIT_TEST_METRICS hit = {};
        layout->HitTestPoint(x - start, grid->filterRowHeight / 2, &trailing, &inside, &hit);
        layout->Release();
        // A hit on the trailing half of a cluster puts the caret after it: position 2 with length
        // 1 gives 3. The clamp and TextEdit_Snap then keep the result a valid caret stop.
        int position = static_cast<int>(hit.textPosition) + (trailing ? static_cast<int>(hit.length) : 0);
        return TextEdit_Snap(text, std::clamp(position, 0, length));
    }
    // Without a layout each unit is taken as 8 scaled units wide, so at scale 1 a point 20 past
    // the start gives position 2.
    return TextEdit_Snap(text, std::clamp(static_cast<int>((x - start) / (8 * s)), 0, length));
}

void FilterRow_OnMouseDown(ExcelGrid* grid, float x, float y, HWND window) {
    if (!grid || !grid->filtersVisible || !grid->filterTexts) return;
    float s = S(grid);
    float top = grid->headerTop + grid->columnHeaderHeight, bottom = top + grid->filterRowHeight;
    // Points left of the row header's edge are excluded too, because boxes scrolled sideways have
    // part of their range there. A press outside the row ends editing but keeps the text and the
    // filter.
    if (y < top || y >= bottom || x < grid->rowHeaderWidth) {
        if (grid->activeFilterColumn >= 0) {
            FilterRow_Deactivate(grid);
            Repaint(grid, window);
        }
        return;
    }
    int column = -1;
    for (int c = 0; c < grid->colCount && column < 0; ++c) {
        if (grid->columns[c].isHidden) continue;
        float left = BoxLeft(grid, c);
        // The right edge is exclusive, so a shared edge belongs to the box on the right and a
        // column of width 0 is never hit.
        if (x >= left && x < left + grid->columns[c].width) column = c;
    }
    // A press in the row but beyond the last column leaves the active box as it was.
    if (column < 0) return;
    WCHAR*& text = grid->filterTexts[column];
    float right = BoxLeft(grid, column) + grid->columns[column].width - 4 * s, side = 12 * s;
    float cy = (top + bottom) / 2;
    // The clear mark is a square 12 wide, 4 in from the right edge, and exists only while there is
    // text. At scale 1, a box from 100 to 180 has it from 164 to 176.
    if (text && text[0] && x >= right - side && x <= right && y >= cy - side / 2 && y <= cy + side / 2) {
        // The text is emptied before the filter is cleared: if the clearing runs on a worker,
        // BackgroundFilterEnded reads the text again to tell a clearing from a new pattern.
        TextEdit_Replace(&text, 0, TextEdit_Length(text), nullptr, 0);
        grid->filterCaret = 0;
        ClearSelection(grid);
        grid->activeFilterColumn = column;
        FilterRow_ClearColumn(grid, column, window);
        Repaint(grid, window);
        return;
    }
    // A null text goes through an empty replacement before the box becomes active. If that fails,
    // the previously active box stays active.
    if (!text && !TextEdit_Replace(&text, 0, 0, nullptr, 0)) return;
    grid->activeFilterColumn = column;
    // Caret, anchor and end start together, so a following drag moves caret and end while the
    // anchor stays at the press.
    grid->filterCaret = grid->filterSelAnchor = grid->filterSelEnd = FilterRow_CaretFromX(grid, column, x);
    grid->filterSelecting = 1;
    if (window) SetCapture(window);
    Repaint(grid, window);
}

// Takes no y and keeps to the box where the drag began. A pointer outside it still selects, with
// the position held between 0 and the text's length.
void FilterRow_OnMouseMove(ExcelGrid* grid, float x, HWND window) {
    if (!ActiveValid(grid) || !grid->filterSelecting) return;
    grid->filterCaret = grid->filterSelEnd = FilterRow_CaretFromX(grid, grid->activeFilterColumn, x);
    Repaint(grid, window);
}

void FilterRow_OnMouseUp(ExcelGrid* grid) {
    if (!grid || !grid->filterSelecting) return;
    grid->filterSelecting = 0;
    // Only its own: another window may have taken the pointer meanwhile.
    if (grid->hwnd && GetCapture() == grid->hwnd) ReleaseCapture();
    // A click without a drag leaves anchor and end equal. Clearing them stops a later Shift+arrow
    // from extending from this old anchor.
    if (grid->filterSelAnchor == grid->filterSelEnd) ClearSelection(grid);
}

void FilterRow_OnDoubleClick(ExcelGrid* grid, float x, HWND window) {
    if (!ActiveValid(grid)) return;
    const WCHAR* text = ActiveText(grid);
    int length = TextEdit_Length(text);
    if (length == 0) return;
    // Grows from the hit position to the nearest separators: in "foo bar", position 5 selects 4 to
    // 7. Between two separators both loops stop at once and the selection is empty.
    int p = FilterRow_CaretFromX(grid, grid->activeFilterColumn, x);
    int start = p, end = p;
    while (start > 0 && !IsSeparator(text[start - 1])) --start;
    while (end < length && !IsSeparator(text[end])) ++end;
    grid->filterSelAnchor = start;
    grid->filterSelEnd = grid->filterCaret = end;
    Repaint(grid, window);
}

void FilterRow_OnChar(ExcelGrid* grid, WCHAR character, HWND window) {
    // Ctrl combinations belong to FilterRow_OnKeyDown. The check also keeps out the character 127
    // that Ctrl+Backspace produces on Windows, which the test for values below 32 would let
    // through.
    if (!ActiveValid(grid) || GetKeyState(VK_CONTROL) < 0) return;
    if (character < 32 && character != 9) return;
    InsertAtCaret(grid, &character, 1);
    Repaint(grid, window);
}

void FilterRow_DeleteSelection(ExcelGrid* grid) {
    if (!ActiveValid(grid) || !HasSelection(grid)) return;
    DeleteRange(grid, std::min(grid->filterSelAnchor, grid->filterSelEnd),
                std::max(grid->filterSelAnchor, grid->filterSelEnd));
    ClearSelection(grid);
}

bool FilterRow_CopySelection(ExcelGrid* grid, HWND window) {
    if (!ActiveValid(grid) || !HasSelection(grid)) return false;
    int start = std::min(grid->filterSelAnchor, grid->filterSelEnd);
    // The end is limited to the current length so that the copy never reads past the text. A range
    // left empty by this returns false, and Ctrl+X then deletes nothing.
    int end = std::min(std::max(grid->filterSelAnchor, grid->filterSelEnd), TextEdit_Length(ActiveText(grid)));
    return end > start && TextEdit_PutClipboard(window, ActiveText(grid) + start, end - start);
}

bool FilterRow_Paste(ExcelGrid* grid, HWND window) {
    if (!ActiveValid(grid)) return false;
    std::u16string pasted;
    if (!TextEdit_GetClipboard(window, &pasted)) return false;
    // The box holds one line, so pasting stops at the first line break: "abc\r\ndef" inserts
    // "abc". A clipboard text starting with a break inserts nothing and keeps the selection, yet
    // still counts as handled.
    size_t lineEnd = pasted.find_first_of(u"\r\n");
    if (lineEnd != std::u16string::npos) pasted.resize(lineEnd);
    if (!pasted.empty()) InsertAtCaret(grid, pasted.data(), static_cast<int>(pasted.size()));
    return true;
}

void FilterRow_OnKeyDown(ExcelGrid* grid, UINT key, HWND window) {
    if (!ActiveValid(grid)) return;
    bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
    const WCHAR* text = ActiveText(grid);
    int length = TextEdit_Length(text);
    int caret = std::clamp(grid->filterCaret, 0, length);
    grid->filterCaret = caret;
    switch (key) {
        case VK_BACK:
            if (HasSelection(grid)) FilterRow_DeleteSelection(grid);
            else if (caret > 0)
                DeleteRange(grid, ctrl ? FilterRow_PrevWordBoundary(text, caret) : TextEdit_PrevStop(text, caret),
                            caret);
            // Also drops an empty selection, which HasSelection does not report. ExtendOrClear
            // would otherwise keep its anchor for the next Shift move.
            ClearSelection(grid);
            break;
        case VK_DELETE:
            if (HasSelection(grid)) FilterRow_DeleteSelection(grid);
            else if (caret < length)
                DeleteRange(grid, caret,
                            ctrl ? FilterRow_NextWordBoundary(text, caret, length) : TextEdit_NextStop(text, caret));
            ClearSelection(grid);
            break;
        case VK_HOME:
        case VK_END:
            grid->filterCaret = key == VK_HOME ? 0 : length;
            ExtendOrClear(grid, caret, shift);
            break;
        case VK_LEFT:
        case VK_RIGHT: {
            bool right = key == VK_RIGHT;
            if (ctrl) {
                grid->filterCaret = right ? FilterRow_NextWordBoundary(text, caret, length)
                                          : FilterRow_PrevWordBoundary(text, caret);
                ExtendOrClear(grid, caret, shift);
            } else if (shift) {
                grid->filterCaret = right ? TextEdit_NextStop(text, caret) : TextEdit_PrevStop(text, caret);
                ExtendOrClear(grid, caret, true);
            } else if (HasSelection(grid)) {
                // A plain arrow collapses the selection to its edge on that side instead of moving
                // one stop further: with 2 to 5 selected, Left gives 2 and Right gives 5.
                grid->filterCaret = right ? std::max(grid->filterSelAnchor, grid->filterSelEnd)
                                          : std::min(grid->filterSelAnchor, grid->filterSelEnd);
                ClearSelection(grid);
            } else {
                grid->filterCaret = right ? TextEdit_NextStop(text, caret) : TextEdit_PrevStop(text, caret);
            }
            break;
        }
        case 'A':
            if (!ctrl) return;
            grid->filterSelAnchor = 0;
            grid->filterSelEnd = grid->filterCaret = length;
            break;
        case 'C':
            if (ctrl) FilterRow_CopySelection(grid, window);
            return;
        case 'X':
            if (!ctrl) return;
            // Deletes only after the copy has succeeded, so a clipboard failure does not lose the
            // text.
            if (HasSelection(grid) && FilterRow_CopySelection(grid, window)) FilterRow_DeleteSelection(grid);
            break;
        case 'V':
            if (!ctrl || !FilterRow_Paste(grid, window)) return;
            break;
        default:
            return;
    }
    Repaint(grid, window);
}

namespace {

void ReportRefusal(ExcelGrid* grid, HWND window) {
    // Reads the engine's last error, which later engine calls may replace, and falls back to a
    // general sentence when it is null or empty.
    LPCWSTR reason = SpreadsheetWrapper_GetLastError();
    MessageBoxW(window ? window : grid->hwnd, reason && reason[0] ? reason : u"The filter could not be applied.",
                u"Error", MB_OK | MB_ICONWARNING);
}

// The table control saw a background filter end: the row map follows the
// engine, as after a filter applied at once.
void BackgroundFilterEnded(TableControl* tc, void* context, int result) {
    ExcelGrid* grid = tc ? tc->grid : nullptr;
    if (!grid || !grid->spreadsheet) return;
    // The column number itself travels in the context pointer, so there is nothing to free.
    const int column = static_cast<int>(reinterpret_cast<intptr_t>(context));
    bool ok = SpreadsheetWrapper_EndTextFilter(grid->spreadsheet, result) != 0;
    // The handle's last error may have been replaced since the worker stored
    // it (the view's own calls store theirs): a refused pattern, refused
    // before any row is judged, is refused again at once for its message.
    const WCHAR* text = grid->filterTexts && column < grid->colCount ? grid->filterTexts[column] : nullptr;
    // Judged from the box's text at this moment, not from the pattern the worker was started with.
    const bool clearing = !text || !text[0];
    if (!ok && !clearing) ok = SpreadsheetWrapper_ApplyTextFilter(grid->spreadsheet, column, text) != 0;
    if (ok) SetHeld(grid, column, !clearing);
    // A long map is read beside the window, which puts it in place when it
    // arrives; a short one at once.
    Grid_DropSelection(grid);
    if (Grid_StartRowMapFetch(grid)) {
        grid->scrollY = 0;
        grid->vScrollbar.position = 0;
    } else {
        RowsChanged(grid, tc->hwnd);
    }
    PostToMainWindow(WM_GRID_UPDATE_COMMANDS, 0, 0);
    if (!ok) ReportRefusal(grid, tc->hwnd);
}

// Starts the pattern on an engine worker followed by the grid's table
// control, with a status slot; false (nothing started) when the table is
// small, there is no table control or no operation slot is free.
bool StartBackgroundFilter(ExcelGrid* grid, int column, const WCHAR* text) {
    // While a save runs, however small the table: the worker waits for it.
    if (grid->rowCount < g_backgroundRows && grid->saveSlot < 0) return false;
    // The table control must also be showing this very grid, since BackgroundFilterEnded acts on
    // the control's grid when the worker ends.
    TableControl* tc = TableControl_FromWindow(grid->hwnd);
    if (!tc || tc->grid != grid) return false;
    AsyncOperation* operation = nullptr;
    if (!SpreadsheetWrapper_StartTextFilter(grid->spreadsheet, column, text, &operation)) return false;
    const int slot = AllocateSlot(grid);
    // The slot only shows progress. Without one the label is skipped and the registration is still
    // tried.
    if (slot >= 0) {
        SetSlotLabelAscii(grid, slot, "Filtering");
        SetSlotProgress(grid, slot, 0.0f);
    }
    if (TableControl_RegisterOperationWithDone(tc, operation, slot, BackgroundFilterEnded,
                                               reinterpret_cast<void*>(static_cast<intptr_t>(column)))) {
        // Followed every 50 ms, whatever pace the load's polling had set:
        // the rows show at the first poll after the engine installed them.
        tc->pollingTimerId = SetTimer(tc->hwnd, TIMER_ID_ASYNC_OPERATIONS, 50, nullptr);
        return true;
    }
    // Nobody would follow it: taken back, and applied at once instead.
    ss_async_cancel(operation);
    ss_async_destroy(operation);
    FreeSlot(grid, slot);
    return false;
}

// Whether a column other than `column` holds a filter: clearing `column`
// then judges the rows again for the others.
bool OtherFilterHeld(const ExcelGrid* grid, int column) {
    for (int c = 0; c < static_cast<int>(grid->filterHeld.size()); ++c)
        if (c != column && grid->filterHeld[c]) return true;
    return false;
}

}  // namespace

bool FilterRow_ClearColumn(ExcelGrid* grid, int column, HWND window) {
    if (!grid || !grid->spreadsheet || !grid->spreadsheet->handle) return false;
    // With no other filter held and no save running, clearing is done directly, whatever the
    // table's size. Otherwise the worker gets an empty pattern, and true then means started: the
    // held flag changes in BackgroundFilterEnded.
    if ((OtherFilterHeld(grid, column) || grid->saveSlot >= 0) && StartBackgroundFilter(grid, column, u"")) return true;
    // Reached during a save only if no worker could be started. The engine is then left untouched
    // and the flag keeps its value.
    if (Grid_RefuseWhileSaving(grid)) return false;
    const bool ok = SpreadsheetWrapper_ClearFilter(grid->spreadsheet, column) != 0;
    if (ok) SetHeld(grid, column, false);
    // The view shows whatever filter the engine holds, cleared or not.
    RowsChanged(grid, window);
    return ok;
}

int FilterRow_BackgroundRows() { return g_backgroundRows; }

// Negative values become 0, and at 0 no table is small enough to be filtered directly by
// FilterRow_Apply as long as a worker can be started.
void FilterRow_SetBackgroundRows(int rows) { g_backgroundRows = std::max(rows, 0); }

bool FilterRow_Apply(ExcelGrid* grid, HWND window) {
    if (!ActiveValid(grid)) return false;
    int column = grid->activeFilterColumn;
    // Without a loaded table nothing is filtered, and the call still counts as a success.
    bool ok = true;
    if (grid->spreadsheet && grid->spreadsheet->handle) {
        const WCHAR* text = ActiveText(grid);
        bool empty = !text || !text[0];
        if (empty) {
            ok = FilterRow_ClearColumn(grid, column, window);
        } else if (StartBackgroundFilter(grid, column, text)) {
            PostToMainWindow(WM_GRID_UPDATE_COMMANDS, 0, 0);
            return true;
        } else if (Grid_RefuseWhileSaving(grid)) {
            return false;
        } else {
            // Tried only after no worker was started and no save stands in the way. A refusal
            // leaves the held flag alone, so an earlier filter on the column still counts as held.
            ok = SpreadsheetWrapper_ApplyTextFilter(grid->spreadsheet, column, text) != 0;
            if (ok) SetHeld(grid, column, true);
            // The view shows whatever filter the engine holds, applied or not.
            RowsChanged(grid, window);
        }
    }
    PostToMainWindow(WM_GRID_UPDATE_COMMANDS, 0, 0);
    if (!ok) ReportRefusal(grid, window);
    return ok;
}

bool FilterRow_HasKeyboard(const ExcelGrid* grid) { return grid && grid->filtersVisible && ActiveValid(grid); }

// Ends editing only: the text, the held flag and the engine's filter remain.
void FilterRow_Deactivate(ExcelGrid* grid) {
    if (!grid) return;
    grid->activeFilterColumn = -1;
    ClearSelection(grid);
    if (grid->filterSelecting) {
        grid->filterSelecting = 0;
        ReleaseCapture();
    }
}

void FilterRow_DrawSelection(ID2D1RenderTarget* target, ExcelGrid* grid, D2D1_RECT_F box, int column) {
    if (!target || !grid || column != grid->activeFilterColumn || !ActiveValid(grid) || !HasSelection(grid)) return;
    const WCHAR* text = ActiveText(grid);
    int length = TextEdit_Length(text);
    if (length == 0 || !grid->cellFormat || !grid->dwriteFactory) return;
    float s = S(grid);
    IDWriteTextLayout* layout = nullptr;
    if (FAILED(grid->dwriteFactory->CreateTextLayout(text, static_cast<UINT32>(TextEdit_LayoutUnits(text)),
                                                     grid->cellFormat, std::max(1.0f, box.right - box.left - 8 * s),
                                                     box.bottom - box.top, &layout)))
        return;
    int laidOut = TextEdit_LayoutUnits(text);
    // The limit is the number of units laid out, not the text's length, because the layout was
    // created with that count and the range must lie inside it.
    int start = std::clamp(std::min(grid->filterSelAnchor, grid->filterSelEnd), 0, laidOut);
    int end = std::clamp(std::max(grid->filterSelAnchor, grid->filterSelEnd), 0, laidOut);
    UINT32 count = 0;
    // This first call passes no buffer and serves only to learn the count, so its failure result
    // is expected and ignored. The second call fills the ranges.
    layout->HitTestTextRange(static_cast<UINT32>(start), static_cast<UINT32>(end - start), 0, 0, nullptr, 0, &count);
    std::vector<DWRITE_HIT_TEST_METRICS> ranges(count);
    ID2D1SolidColorBrush* brush = nullptr;
    if (count > 0 &&
        SUCCEEDED(layout->HitTestTextRange(static_cast<UINT32>(start), static_cast<UINT32>(end - start), 0, 0,
                                           ranges.data(), count, &count)) &&
        SUCCEEDED(target->CreateSolidColorBrush(D2D1::ColorF(0.3f, 0.5f, 0.9f, 0.4f), &brush))) {
        // One selection can give several rectangles, for instance where left-to-right and
        // right-to-left text mix, so each is filled on its own.
        for (UINT32 i = 0; i < count; ++i) {
            float left = box.left + 4 * s + ranges[i].left;
            target->FillRectangle({left, box.top + 2 * s, left + ranges[i].width, box.bottom - 2 * s}, brush);
        }
        brush->Release();
    }
    layout->Release();
}
