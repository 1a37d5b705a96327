#include "panels/replace_box.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "grid/grid.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "panels/formula_panel.h"
#include "panels/search_box.h"
#include "panels/text_field.h"
#include "platform/d2d.h"
#include "platform/dialogs.h"
#include "platform/dwrite.h"
#include "platform/input.h"
#include "platform/messages.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/font_size.h"
#include "shell/graphics_utils.h"
#include "shell/logger.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"

namespace {

constexpr float kFindInputOffset = 15.0f;
constexpr float kInputWidth = 225.0f;
constexpr float kCloseSize = 26.0f;
const WCHAR kFontFamily[] = u"Open Sans";

struct Rect {
    float left, top, width, height;
    bool contains(float px, float py) const {
        return px >= left && px <= left + width && py >= top && py <= top + height;
    }
    D2D1_RECT_F d2d() const { return {left, top, left + width, top + height}; }
};

// Where every element of the open box lies, in DIPs of the table control.
struct InnerLayout {
    Rect findInput, replaceInput, columnLabel, columnBox, replaceButton, replaceAllButton, countLine, closeButton;
};

// The panel height for the current font size.
float panelHeight() { return FontSize_GetScaled(MainWindowDpi(), 1.0f) * 2.5f * 1.1f * 1.232f; }

InnerLayout innerLayout(const ExcelGrid* grid) {
    const ReplaceBox& box = grid->replaceBox;
    const float s = FontSize_GetScaled(MainWindowDpi(), 1.0f);
    const float rowH = 2.75f * s;
    const float e = std::max(0.0f, (grid->dockedPanelHeight - rowH) / 2.0f);
    const float buttonH = 0.85f * rowH;
    const float inputH = 0.98f * rowH;
    const float f = grid->rowHeaderWidth + box.x + kFindInputOffset;
    const float top = box.y + e;
    const float rb = f + 603.0f;
    const float by = top + std::max(0.0f, (rowH - buttonH) / 2.0f);
    InnerLayout l;
    l.findInput = {f, top, kInputWidth, inputH};
    l.replaceInput = {f + 235.0f, top, kInputWidth, inputH};
    l.columnLabel = {f + 470.0f, top, 68.0f, inputH};
    l.columnBox = {f + 538.0f, top, 50.0f, inputH};
    l.replaceButton = {rb, by, 80.0f, buttonH};
    l.replaceAllButton = {rb + 90.0f, by, 100.0f, buttonH};
    l.countLine = {rb + 210.0f, by, 200.0f, buttonH};
    l.closeButton = {box.x + box.width - 27.0f, box.y + 1.0f, kCloseSize, kCloseSize};
    return l;
}

TextField* newField() {
    TextField* field = new (std::nothrow) TextField();
    if (field) TextField_Init(field, nullptr, nullptr);
    return field;
}

void deleteField(TextField*& field) {
    if (!field) return;
    TextField_Destroy(field);
    delete field;
    field = nullptr;
}

void repaintGrid(ExcelGrid* grid) {
    Grid_InvalidateWindow(grid);
    InvalidateMainWindow();
}

// The owner's scroll-update call (registered with the search box) after
// closing and after centring.
void notifyScrollUpdate(ExcelGrid* grid) {
    const SearchBox& search = grid->searchBox;
    if (search.closeCallback) search.closeCallback(search.closeCallbackContext);
    Grid_InvalidateWindow(grid);
}

bool columnValid(const ExcelGrid* grid, int column) { return column >= 0 && column < grid->colCount; }

IDWriteTextFormat* makeFormat(ExcelGrid* grid, DWRITE_FONT_WEIGHT weight, float size, bool centred) {
    IDWriteTextFormat* format = nullptr;
    if (FAILED(DWrite_CreateTextFormat(grid->dwriteFactory, kFontFamily, nullptr, weight, DWRITE_FONT_STYLE_NORMAL,
                                       DWRITE_FONT_STRETCH_NORMAL, size, u"", &format)))
        return nullptr;
    DWrite_SetTextAlignment(format, centred ? DWRITE_TEXT_ALIGNMENT_CENTER : DWRITE_TEXT_ALIGNMENT_LEADING);
    DWrite_SetParagraphAlignment(format, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    DWrite_SetWordWrapping(format, DWRITE_WORD_WRAPPING_NO_WRAP);
    return format;
}

void ensureFormats(ExcelGrid* grid) {
    ReplaceBox& box = grid->replaceBox;
    if (!grid->dwriteFactory) return;
    const UINT dpi = MainWindowDpi();
    if (!box.textFormat) box.textFormat = makeFormat(grid, DWRITE_FONT_WEIGHT_NORMAL, FontSize_GetScaled(dpi, 1.3f), false);
    if (!box.centeredTextFormat)
        box.centeredTextFormat = makeFormat(grid, DWRITE_FONT_WEIGHT_NORMAL, FontSize_GetScaled(dpi, 1.056f), true);
}

// Destroys an operation of the box (cancelling it when it runs) and frees its slot.
void endOperation(ExcelGrid* grid, AsyncOperation*& operation, int32_t& slot) {
    if (operation) ss_async_destroy(operation);
    operation = nullptr;
    if (slot >= 0) FreeSlot(grid, slot);
    slot = -1;
}

// A rebuild still running holds the engine's data lock, which every engine
// call of a replacement waits for: it is ended first (and marked for a new
// start after the replacement) rather than waited for on the UI thread.
void endRebuildBeforeEngineCalls(ExcelGrid* grid) {
    ReplaceBox& box = grid->replaceBox;
    if (!box.rebuildOperation) return;
    if (!ss_async_is_complete(box.rebuildOperation)) box.indexesDirty = 1;
    endOperation(grid, box.rebuildOperation, box.rebuildSlot);
}

// Both texts in UTF-8 (an empty replacement when there is none); false when
// the find text is empty or either text cannot be converted.
struct Utf8Texts {
    char* find = nullptr;
    char* replacement = nullptr;
    ~Utf8Texts() {
        delete[] find;
        delete[] replacement;
    }
};

bool takeTexts(const ExcelGrid* grid, Utf8Texts* texts) {
    const ReplaceBox& box = grid->replaceBox;
    if (!box.findInput) return false;
    const WCHAR* find = TextField_GetText(box.findInput);
    if (!find || !find[0]) return false;
    texts->find = Grid_WideToUtf8(find);
    const WCHAR* replacement = box.replaceInput ? TextField_GetText(box.replaceInput) : nullptr;
    texts->replacement = Grid_WideToUtf8(replacement && replacement[0] ? replacement : u"");
    if (!texts->find || !texts->replacement) {
        Log_Write(LOG_LEVEL_WARN, "[ReplaceBox] The find or replacement text is not valid text\n");
        return false;
    }
    return true;
}

// Options of both replacements; stepping (replace next) closes the range at
// the last row, without which the engine's stepping ignores it.
SS_SearchOptions searchOptions(const ExcelGrid* grid, bool stepping) {
    SS_SearchOptions options;
    std::memset(&options, 0, sizeof options);
    options.search_values = true;
    options.wrap_around = stepping;
    const int column = grid->replaceBox.selectedColumn;
    if (columnValid(grid, column)) {
        options.search_range = SS_Range{0, column, stepping ? std::max(grid->rowCount - 1, 0) : -1, column};
    } else {
        options.search_range = SS_Range{-1, -1, -1, -1};
    }
    options.select_results = false;
    return options;
}

// Selects a match (physical row) and centres the view on it; a match on a
// row the view hides is left unselected.
bool showMatch(ExcelGrid* grid, int column, int physicalRow) {
    const int logical = Grid_PhysicalToLogicalRow(grid, physicalRow);
    if (logical < 0) return false;
    CenterViewOnCell(grid, column, logical);
    SetSingleSelection(grid, column, logical);
    return true;
}

// The first match after (row, column) in the box's column (all columns
// without one) on a row the view shows (rows physical). Matches on hidden
// rows are passed over, as "Replace All" leaves hidden rows alone; so are
// other columns' matches where the engine cannot limit the search (tables
// past its range limit).
bool findVisibleMatch(const ExcelGrid* grid, SS_Spreadsheet* handle, const char* find, int row, int column,
                      const SS_SearchOptions& options, SS_SearchResult* out) {
    std::memset(out, 0, sizeof *out);
    const int onlyColumn = columnValid(grid, grid->replaceBox.selectedColumn) ? grid->replaceBox.selectedColumn : -1;
    while (ss_find_next(handle, find, row, column, &options, out) == 0) {
        if ((onlyColumn < 0 || out->col == onlyColumn) && Grid_PhysicalToLogicalRow(grid, out->row) >= 0) return true;
        row = out->row;
        column = out->col;
    }
    return false;
}

void setFocus(ReplaceBox& box, bool find, bool replace) {
    box.findFocused = find ? 1 : 0;
    box.replaceFocused = replace ? 1 : 0;
}

TextField* focusedInput(ReplaceBox& box) {
    if (box.findFocused) return box.findInput;
    if (box.replaceFocused) return box.replaceInput;
    return nullptr;
}

void drawButton(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, IDWriteTextFormat* format, const Rect& r,
                bool hovered, const WCHAR* caption) {
    const D2D1_RECT_F rect = r.d2d();
    const D2D1_COLOR_F background = hovered ? D2D1_COLOR_F{0.902f, 0.929f, 0.961f, 1} : D2D1_COLOR_F{0.973f, 0.98f, 0.988f, 1};
    if (hovered) {
        brush->SetColor(D2D1_COLOR_F{0, 0, 0, 0.12f});
        target->FillRectangle({rect.left - 1.5f, rect.top - 1.5f, rect.right + 1.5f, rect.bottom + 1.5f}, brush);
    }
    brush->SetColor(background);
    target->FillRectangle(rect, brush);
    brush->SetColor(hovered ? D2D1_COLOR_F{0.65f, 0.75f, 0.85f, 1} : D2D1_COLOR_F{0.82f, 0.84f, 0.87f, 1});
    target->DrawRectangle(rect, brush, 2.0f);
    brush->SetColor(D2D1_COLOR_F{0.2f, 0.2f, 0.2f, 1});
    target->DrawText(caption, static_cast<UINT32>(std::char_traits<char16_t>::length(caption)), format, rect, brush,
                     D2D1_DRAW_TEXT_OPTIONS_CLIP);
}

void drawCloseButton(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, const Rect& r, bool hovered) {
    const D2D1_RECT_F rect = r.d2d();
    brush->SetColor(hovered ? D2D1_COLOR_F{0.988f, 0.647f, 0.647f, 1} : D2D1_COLOR_F{0.98f, 0.98f, 0.98f, 1});
    target->FillRectangle(rect, brush);
    brush->SetColor(D2D1_COLOR_F{0.82f, 0.84f, 0.87f, 1});
    target->DrawRectangle(rect, brush, 3.0f);
    const float cx = r.left + r.width / 2, cy = r.top + r.height / 2;
    brush->SetColor(D2D1_COLOR_F{0.067f, 0.094f, 0.153f, 1});
    target->DrawLine({cx - 6, cy - 6}, {cx + 6, cy + 6}, brush, 2.5f);
    target->DrawLine({cx - 6, cy + 6}, {cx + 6, cy - 6}, brush, 2.5f);
}

// "Indexing" for all columns, "Indexing <letters>" for one.
void labelRebuildSlot(ExcelGrid* grid, int slot, int column) {
    if (slot < 0) return;
    WCHAR label[32] = u"Indexing";
    if (column >= 0) {
        constexpr int kPrefix = 9;  // "Indexing "
        label[kPrefix - 1] = u' ';
        Grid_GetColumnLabel(column, label + kPrefix, 32 - kPrefix);
    }
    SetSlotLabel(grid, slot, label);
}

// A held rebuild goes to the table control's operation polling, which
// follows it to its end and frees its slot; the box does not wait for it.
// Without a free operation slot it is cancelled and the indexes stay dirty.
// A replacement changed the table: its tab holds unsaved changes (Exit and
// closing ask about them; the Save button shows it).
void markTableModified(ExcelGrid* grid) {
    if (grid->spreadsheet) grid->spreadsheet->modified = 1;
    TableControl* tc = TableControl_FromWindow(grid->hwnd);
    if (tc && tc->grid == grid) TableControl_MarkModified(tc);
    PostToMainWindow(WM_GRID_UPDATE_COMMANDS, 0, 0);
}

void handOverRebuild(ExcelGrid* grid) {
    ReplaceBox& box = grid->replaceBox;
    if (!box.rebuildOperation) return;
    if (ss_async_is_complete(box.rebuildOperation)) {
        endOperation(grid, box.rebuildOperation, box.rebuildSlot);
        return;
    }
    TableControl* tc = TableControl_FromWindow(grid->hwnd);
    if (tc && tc->grid == grid && TableControl_RegisterOperation(tc, box.rebuildOperation, box.rebuildSlot)) {
        box.rebuildOperation = nullptr;
        box.rebuildSlot = -1;
        return;
    }
    Log_Write(LOG_LEVEL_WARN, "[ReplaceBox] No operation slot for the running index rebuild: cancelled\n");
    endOperation(grid, box.rebuildOperation, box.rebuildSlot);
    box.indexesDirty = 1;
}

}  // namespace

void InitReplaceBox(ExcelGrid* grid) {
    if (!grid) return;
    ReplaceBox_Free(grid);
    grid->replaceBox = ReplaceBox();
    grid->replaceBox.findInput = newField();
    grid->replaceBox.replaceInput = newField();
}

void ReplaceBox_Free(ExcelGrid* grid) {
    if (!grid) return;
    ReplaceBox& box = grid->replaceBox;
    // Normally gone with the engine handle already; nothing may outlive the record.
    endOperation(grid, box.replaceOperation, box.replaceSlot);
    endOperation(grid, box.rebuildOperation, box.rebuildSlot);
    deleteField(box.findInput);
    deleteField(box.replaceInput);
    ReleaseAndClear(box.textFormat);
    ReleaseAndClear(box.centeredTextFormat);
    ReleaseAndClear(box.brush);
}

void ReplaceBox_OnGridReset(ExcelGrid* grid) {
    if (!grid) return;
    // Work on the table being replaced would land on the new file (and mark it modified).
    ReplaceBox_OnSpreadsheetDestroy(grid);
    if (grid->replaceBox.isActive) CloseReplaceBox(grid);
}

void ReplaceBox_OnSpreadsheetDestroy(ExcelGrid* grid) {
    if (!grid) return;
    ReplaceBox& box = grid->replaceBox;
    if (box.replaceOperation) ss_async_cancel(box.replaceOperation);
    endOperation(grid, box.replaceOperation, box.replaceSlot);
    endOperation(grid, box.rebuildOperation, box.rebuildSlot);
    if (grid->hwnd) KillTimer(grid->hwnd, IDT_REPLACE_POLL);
    box.indexesDirty = 0;
}

bool ReplaceBox_WantsCaretRepaint(const ExcelGrid* grid) {
    return grid && grid->replaceBox.isActive && (grid->replaceBox.findFocused || grid->replaceBox.replaceFocused);
}

void ReplaceBox_SetColumn(ExcelGrid* grid, int column) {
    if (!grid || !grid->replaceBox.isActive) return;
    grid->replaceBox.selectedColumn = columnValid(grid, column) ? column : -1;
}

void ReplaceBox_OnColumnsShifted(ExcelGrid* grid, int at, int delta) {
    if (!grid) return;
    ReplaceBox& box = grid->replaceBox;
    const bool hadColumn = box.selectedColumn >= 0;
    box.selectedColumn = Grid_IndexAfterShift(box.selectedColumn, at, delta);
    // Its column went out: the box does not go on over every column (what
    // no column means to it) unasked; it closes.
    if (hadColumn && box.selectedColumn < 0 && box.isActive) CloseReplaceBox(grid);
}

void ReplaceBox_OnColumnMoved(ExcelGrid* grid, int from, int to) {
    if (grid) grid->replaceBox.selectedColumn = Grid_IndexAfterMove(grid->replaceBox.selectedColumn, from, to);
}

void OpenReplaceBox(ExcelGrid* grid) {
    if (!grid) return;
    ReplaceBox& box = grid->replaceBox;
    if (grid->formulaPanel && grid->formulaPanel->isActive) CloseFormulaPanel(grid);
    if (grid->searchBox.isActive) CloseSearchBox(grid);
    box.isActive = 1;
    ensureFormats(grid);
    float w = box.containerWidth, h = box.containerHeight;
    if (w == 0 || h == 0) {
        w = 1024;
        h = 768;
    }
    const float panel = panelHeight();
    box.dockedPanelHeight = panel;
    box.x = 0;
    box.y = h - panel;
    box.width = w;
    box.height = panel;
    grid->dockedPanelVisible = 1;
    grid->dockedPanelHeight = panel;
    box.replaceHover = box.replaceAllHover = box.closeHover = 0;
    box.replacedCount = 0;
    box.indexesDirty = 0;
    // A rebuild still held from an earlier opening is ended, not forgotten.
    endOperation(grid, box.rebuildOperation, box.rebuildSlot);
    if (grid->rangeSelected && grid->selStartCol == grid->selEndCol && columnValid(grid, grid->selStartCol)) {
        box.selectedColumn = grid->selStartCol;
    } else if (columnValid(grid, grid->currentColumn)) {
        box.selectedColumn = grid->currentColumn;
    }
    setFocus(box, true, false);
    notifyScrollUpdate(grid);
}

void CloseReplaceBox(ExcelGrid* grid) {
    if (!grid || !grid->replaceBox.isActive) return;
    ReplaceBox& box = grid->replaceBox;
    handOverRebuild(grid);
    // With a "Replace All" still running its completion rebuilds (the engine's
    // lock is its until then); otherwise a column is indexed here at once.
    if (!box.replaceOperation) {
        SS_Spreadsheet* handle = Grid_Engine(grid);
        if (box.indexesDirty && handle && columnValid(grid, box.selectedColumn))
            ss_build_basic_index_column(handle, box.selectedColumn);
        box.indexesDirty = 0;
    }
    box.isActive = 0;
    grid->dockedPanelVisible = 0;
    grid->dockedPanelHeight = 0;
    ReleaseAndClear(box.textFormat);
    ReleaseAndClear(box.centeredTextFormat);
    ReleaseAndClear(box.brush);
    if (box.findInput) TextField_Clear(box.findInput);
    if (box.replaceInput) TextField_Clear(box.replaceInput);
    box.replaceHover = box.replaceAllHover = box.closeHover = 0;
    box.replacedCount = 0;
    notifyScrollUpdate(grid);
    // Closed by its own keys or button: the toolbar's toggle follows.
    PostToMainWindow(WM_GRID_UPDATE_COMMANDS, 0, 0);
}

void LayoutReplaceBox(ExcelGrid* grid, float width, float height) {
    if (!grid) return;
    ReplaceBox& box = grid->replaceBox;
    const float w = width > 0 ? width : 800.0f;
    const float h = height > 0 ? height : 600.0f;
    // Kept while closed too: opening (which the command lays out first) sizes the box from it.
    box.containerWidth = w;
    box.containerHeight = h;
    if (!box.isActive || w < 100 || h < 100) return;
    float panel = panelHeight();
    if (panel < 10) {
        panel = 40;
    } else if (panel > h / 2) {
        panel = 0.3f * h;
    }
    box.dockedPanelHeight = panel;
    grid->dockedPanelHeight = panel;
    box.height = panel;
    box.x = 0;
    box.width = w;
    box.y = h - panel;
    repaintGrid(grid);
}

int HitTestReplaceBox(ExcelGrid* grid, float x, float y) {
    if (!grid || !grid->replaceBox.isActive) return 0;
    const ReplaceBox& box = grid->replaceBox;
    return Rect{box.x, box.y, box.width, box.height}.contains(x, y) ? 1 : 0;
}

void OnReplaceBoxChar(ExcelGrid* grid, WCHAR ch) {
    if (!grid || !grid->replaceBox.isActive || ch <= 31) return;
    ReplaceBox& box = grid->replaceBox;
    TextField* field = focusedInput(box);
    if (!field) return;
    TextField_InsertChar(field, ch);
    if (field == box.findInput) box.replacedCount = 0;
    InvalidateMainWindow();
}

void OnReplaceBoxKeyDown(ExcelGrid* grid, UINT vk) {
    if (!grid || !grid->replaceBox.isActive) return;
    ReplaceBox& box = grid->replaceBox;
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    switch (vk) {
    case VK_TAB:
        if (shift && box.replaceFocused) {
            setFocus(box, true, false);
        } else if (!shift && box.findFocused) {
            setFocus(box, false, true);
        }
        InvalidateMainWindow();
        return;
    case VK_RETURN:
        if (ctrl) {
            PerformReplaceAll(grid);
        } else {
            PerformReplaceNext(grid);
        }
        return;
    case VK_ESCAPE:
        CloseReplaceBox(grid);
        return;
    default:
        break;
    }
    TextField* field = focusedInput(box);
    if (!field || !TextField_OnKeyDown(field, vk)) return;
    if (field == box.findInput && (vk == VK_BACK || vk == VK_DELETE)) box.replacedCount = 0;
    InvalidateMainWindow();
}

void OnReplaceBoxMouseDown(ExcelGrid* grid, float x, float y) {
    if (!grid || !grid->replaceBox.isActive) return;
    ReplaceBox& box = grid->replaceBox;
    const InnerLayout l = innerLayout(grid);
    if (l.closeButton.contains(x, y)) {
        CloseReplaceBox(grid);
    } else if (l.replaceButton.contains(x, y)) {
        PerformReplaceNext(grid);
    } else if (l.replaceAllButton.contains(x, y)) {
        PerformReplaceAll(grid);
    } else if (l.findInput.contains(x, y) || l.replaceInput.contains(x, y)) {
        const bool find = l.findInput.contains(x, y);
        const Rect& r = find ? l.findInput : l.replaceInput;
        setFocus(box, find, !find);
        if (TextField* field = find ? box.findInput : box.replaceInput)
            TextField_OnMouseDown(field, x - r.left, y - r.top, r.width, r.height, grid->dwriteFactory, box.textFormat);
    } else if (HitTestReplaceBox(grid, x, y)) {
        setFocus(box, false, false);
    }
    InvalidateMainWindow();
}

void OnReplaceBoxMouseMove(ExcelGrid* grid, float x, float y) {
    if (!grid || !grid->replaceBox.isActive) return;
    ReplaceBox& box = grid->replaceBox;
    const InnerLayout l = innerLayout(grid);
    if (TextField* field = focusedInput(box)) {
        const Rect& r = box.findFocused ? l.findInput : l.replaceInput;
        TextField_OnMouseMove(field, x - r.left, y - r.top, r.width, r.height, grid->dwriteFactory, box.textFormat);
    }
    const bool overInput = l.findInput.contains(x, y) || l.replaceInput.contains(x, y);
    SetCursor(LoadCursorW(nullptr, overInput ? IDC_IBEAM : IDC_ARROW));
    const int32_t replaceHover = l.replaceButton.contains(x, y) ? 1 : 0;
    const int32_t replaceAllHover = l.replaceAllButton.contains(x, y) ? 1 : 0;
    const int32_t closeHover = l.closeButton.contains(x, y) ? 1 : 0;
    const bool wasOver = box.replaceHover || box.replaceAllHover || box.closeHover;
    box.replaceHover = replaceHover;
    box.replaceAllHover = replaceAllHover;
    box.closeHover = closeHover;
    if (wasOver != (replaceHover || replaceAllHover || closeHover)) InvalidateMainWindow();
}

void OnReplaceBoxMouseUp(ExcelGrid* grid) {
    if (!grid || !grid->replaceBox.isActive) return;
    if (TextField* field = focusedInput(grid->replaceBox)) TextField_OnMouseUp(field);
}

void OnReplaceBoxRightClick(ExcelGrid* grid, float x, float y) {
    if (!grid || !grid->replaceBox.isActive) return;
    ReplaceBox& box = grid->replaceBox;
    const InnerLayout l = innerLayout(grid);
    TextField* field = nullptr;
    if (l.findInput.contains(x, y)) {
        setFocus(box, true, false);
        field = box.findInput;
    } else if (l.replaceInput.contains(x, y)) {
        setFocus(box, false, true);
        field = box.replaceInput;
    }
    if (!field) return;
    const float scale = static_cast<float>(grid->hwnd ? GetDpiForWindow(grid->hwnd) : 96) / 96.0f;
    POINT point{static_cast<LONG>(x * scale), static_cast<LONG>(y * scale)};
    if (grid->hwnd) ClientToScreen(grid->hwnd, &point);
    TextField_ShowContextMenu(field, grid->hwnd, point.x, point.y);
    InvalidateMainWindow();
}

void PerformReplaceNext(ExcelGrid* grid) {
    if (!grid || !grid->replaceBox.isActive) return;
    ReplaceBox& box = grid->replaceBox;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    Utf8Texts texts;
    if (!handle || Grid_RefuseWhileChanging(grid) || Grid_RefuseWhileSaving(grid) || !takeTexts(grid, &texts)) return;
    endRebuildBeforeEngineCalls(grid);
    const SS_SearchOptions options = searchOptions(grid, true);
    // The engine finds the first match after its start cell, so the start is
    // the cell just before the current one: a selected match is replaced,
    // not skipped. Rows go to the engine physical.
    const int logicalRow = std::max(grid->currentRow, 0);
    int startRow = Grid_LogicalToPhysicalRow(grid, logicalRow);
    if (startRow < 0) startRow = logicalRow;
    SS_SearchResult match;
    if (!findVisibleMatch(grid, handle, texts.find, startRow, std::max(grid->currentColumn, 0) - 1, options, &match)) {
        // No match from the current cell on: select the first one from the top, replacing nothing.
        if (findVisibleMatch(grid, handle, texts.find, -1, -1, options, &match) &&
            showMatch(grid, match.col, match.row))
            repaintGrid(grid);
        RebuildIndexesIfDirty(grid);
        return;
    }
    SS_SearchResult replaced;
    std::memset(&replaced, 0, sizeof replaced);
    if (ss_replace_next(handle, texts.find, texts.replacement, match.row, match.col - 1, &options, &replaced) != 0) {
        Log_Write(LOG_LEVEL_WARN, "[ReplaceBox] Replace failed: %s\n", ss_get_last_error(handle));
        RebuildIndexesIfDirty(grid);
        return;
    }
    ++box.replacedCount;
    markTableModified(grid);
    box.indexesDirty = 1;
    SS_SearchResult target = replaced;
    SS_SearchResult next;
    if (findVisibleMatch(grid, handle, texts.find, replaced.row, replaced.col, options, &next)) target = next;
    InvalidateViewportCache(grid);
    showMatch(grid, target.col, target.row);
    Grid_FollowShownRows(grid);
    // Started last: the selection and the row map need the engine's lock the rebuild takes.
    RebuildIndexesIfDirty(grid);
    repaintGrid(grid);
}

void PerformReplaceAll(ExcelGrid* grid) {
    if (!grid || !grid->replaceBox.isActive) return;
    ReplaceBox& box = grid->replaceBox;
    // One change at a time: behind a running one (this box's Replace All
    // too) it is refused in words rather than left to wait on the table.
    if (Grid_RefuseWhileChanging(grid)) return;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    Utf8Texts texts;
    if (!handle || !takeTexts(grid, &texts)) return;
    endRebuildBeforeEngineCalls(grid);
    const SS_SearchOptions options = searchOptions(grid, false);
    AsyncOperation* operation = nullptr;
    const int32_t code =
        ss_replace_all_async(handle, texts.find, texts.replacement, &options, OnReplaceProgress, grid, &operation);
    if (code != 0 || !operation) {
        Log_Write(LOG_LEVEL_ERROR, "[ReplaceBox] Replace all did not start (code %d)\n", code);
        if (operation) ss_async_destroy(operation);
        return;
    }
    box.replaceOperation = operation;
    box.replaceSlot = AllocateSlot(grid);
    // Started while a save runs, it replaces once the save ended.
    if (box.replaceSlot >= 0)
        SetSlotLabel(grid, box.replaceSlot, grid->saveSlot >= 0 ? u"Replace after the save" : u"Replacing");
    if (grid->hwnd) SetTimer(grid->hwnd, IDT_REPLACE_POLL, kReplacePollMs, nullptr);
}

namespace {

// Whether a report moves the percent the window shows, from the one a
// hundred cells before it (the engine reports every 100th cell): a replace
// of millions of cells tells the window's thread about a hundred times, not
// once per report. The first and the last reports always go.
bool movesThePercent(const SS_ReplaceProgress& progress) {
    if (progress.total <= 0 || progress.completed <= 0 || progress.completed >= progress.total) return true;
    const int64_t total = progress.total;
    const int64_t before = std::max<int64_t>(int64_t{progress.completed} - 100, 0);
    return int64_t{progress.completed} * 100 / total != before * 100 / total;
}

}  // namespace

void OnReplaceProgress(const SS_ReplaceProgress* progress, void* userData) {
    auto* grid = static_cast<ExcelGrid*>(userData);
    if (!progress || !grid || !movesThePercent(*progress)) return;
    const auto total = static_cast<uint32_t>(progress->total) & 0xFFFFu;
    const auto done = static_cast<uint32_t>(progress->completed) & 0xFFFFu;
    const WPARAM wParam = static_cast<WPARAM>(total << 16 | done);
    const LPARAM lParam = static_cast<LPARAM>(static_cast<int>(progress->progress * 100.0f));
    PostMessageW(grid->hwnd, WM_REPLACE_PROGRESS, wParam, lParam);
}

void OnReplaceProgressMessage(ExcelGrid* grid, WPARAM, LPARAM lParam) {
    if (!grid || grid->replaceBox.replaceSlot < 0) return;
    SetSlotProgress(grid, grid->replaceBox.replaceSlot, static_cast<float>(lParam) / 100.0f);
}

namespace {

// Follows an index rebuild the box holds to its end, as the table control
// follows its own operations.
void followRebuild(ExcelGrid* grid) {
    ReplaceBox& box = grid->replaceBox;
    if (!box.rebuildOperation) return;
    TableControl* tc = grid->hwnd ? TableControl_FromWindow(grid->hwnd) : nullptr;
    if (tc && tc->grid == grid) {
        if (!TableControl_FollowOperation(tc, box.rebuildOperation, box.rebuildSlot)) return;
        box.rebuildOperation = nullptr;
        box.rebuildSlot = -1;
    } else if (ss_async_is_complete(box.rebuildOperation)) {
        endOperation(grid, box.rebuildOperation, box.rebuildSlot);
    }
}

// A finished "Replace All": its count, or its failure's message; then the
// rebuild of the indexes it changed.
void finishReplaceAll(ExcelGrid* grid) {
    ReplaceBox& box = grid->replaceBox;
    const int32_t result = ss_async_get_result(box.replaceOperation);
    const int32_t count = ss_async_get_replace_count(box.replaceOperation);
    endOperation(grid, box.replaceOperation, box.replaceSlot);
    if (result != 0) {
        RebuildIndexesIfDirty(grid);  // a rebuild ended when this replacement started
        SS_Spreadsheet* handle = Grid_Engine(grid);
        const char* error = handle ? ss_get_last_error(handle) : nullptr;
        std::u16string detail = error && error[0] ? platform::ToUtf16(error) : std::u16string(u"Unknown error");
        if (detail.size() > 511) detail.resize(511);
        char code[16];
        std::snprintf(code, sizeof code, "%d", result);
        std::u16string message = u"Replace operation failed:\n\n" + detail + u"\n\nError code: " + platform::ToUtf16(code);
        if (message.size() > 767) message.resize(767);
        MessageBoxW(grid->hwnd ? GetParent(grid->hwnd) : nullptr, message.c_str(), u"Replace Error", MB_ICONERROR);
        return;
    }
    box.replacedCount = count;
    if (count >= 1) {
        markTableModified(grid);
        InvalidateViewportCache(grid);
        box.indexesDirty = 1;
        Grid_FollowShownRows(grid);
        Grid_InvalidateWindow(grid);
    }
    // Also a rebuild ended when this replacement started, if nothing was replaced.
    RebuildIndexesIfDirty(grid);
}

}  // namespace

void CheckReplaceCompletion(ExcelGrid* grid) {
    if (!grid) return;
    ReplaceBox& box = grid->replaceBox;
    followRebuild(grid);
    if (box.replaceOperation && ss_async_is_complete(box.replaceOperation)) finishReplaceAll(grid);
    // The timer runs while the box follows an operation of its own.
    if (!box.replaceOperation && !box.rebuildOperation && grid->hwnd) KillTimer(grid->hwnd, IDT_REPLACE_POLL);
}

void RebuildIndexesIfDirty(ExcelGrid* grid) {
    if (!grid) return;
    ReplaceBox& box = grid->replaceBox;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!box.indexesDirty || !handle) return;
    // One rebuild at a time: the previous one is cancelled when it still runs, and its slot freed.
    endOperation(grid, box.rebuildOperation, box.rebuildSlot);
    const int column = columnValid(grid, box.selectedColumn) ? box.selectedColumn : -1;
    AsyncOperation* operation = nullptr;
    if (column >= 0) {
        if (ss_rebuild_column_index_async(handle, column, nullptr, &operation) != 0 || !operation) {
            ss_build_basic_index_column(handle, column);
            box.indexesDirty = 0;
            return;
        }
    } else if (ss_rebuild_all_indexes_async(handle, &operation) != 0 || !operation) {
        box.indexesDirty = 0;
        return;
    }
    box.rebuildOperation = operation;
    box.rebuildSlot = AllocateSlot(grid);
    labelRebuildSlot(grid, box.rebuildSlot, column);
    box.indexesDirty = 0;
    // After a "Replace All" that ended with the box closed, the table control
    // follows it; while the box is open, its own timer does.
    if (!box.isActive) {
        handOverRebuild(grid);
    } else if (grid->hwnd) {
        SetTimer(grid->hwnd, IDT_REPLACE_POLL, kReplacePollMs, nullptr);
    }
}

void CenterViewOnCell(ExcelGrid* grid, int column, int row) {
    if (!grid || column < 0 || row < 0) return;
    const ReplaceBox& box = grid->replaceBox;
    // The painter's geometry: hidden columns and rows take no room.
    const float viewWidth = box.containerWidth >= 100 ? box.containerWidth : 800.0f;
    const float viewHeight = box.containerHeight >= 100 ? box.containerHeight : 600.0f;
    const GridContentRect content = Grid_GetContentRect(grid, viewWidth, viewHeight);
    const int clampedColumn = std::min(column, std::max(grid->colCount - 1, 0));
    const double left = Grid_ColumnLeft(grid, clampedColumn);
    const double cellWidth = column < grid->colCount && !grid->columns[column].isHidden ? grid->columns[column].width : 0;
    const int rows = Grid_GetLogicalRowCount(grid);
    const int clampedRow = std::min(row, std::max(rows - 1, 0));
    const double top = rows > 0 ? Grid_LogicalRowOffset(grid, clampedRow) : 0.0;
    const double cellHeight = row < rows ? Grid_GetLogicalRowHeight(grid, row) : 0.0;
    grid->scrollX = std::max(0.0, std::floor(left + cellWidth / 2 - content.width / 2));
    grid->scrollY = std::max(0.0, std::floor(top + cellHeight / 2 - content.height / 2));
    grid->hScrollbar.position = static_cast<int64_t>(grid->scrollX);
    grid->vScrollbar.position = static_cast<int64_t>(grid->scrollY);
    notifyScrollUpdate(grid);
}

void DrawReplaceBox(ID2D1RenderTarget* target, ExcelGrid* grid) {
    if (!target || !grid || !grid->replaceBox.isActive) return;
    ReplaceBox& box = grid->replaceBox;
    if (!box.textFormat || !box.centeredTextFormat) return;
    if (!box.brush && FAILED(target->CreateSolidColorBrush(D2D1_COLOR_F{1, 1, 1, 1}, &box.brush))) {
        box.brush = nullptr;
        return;
    }
    ID2D1SolidColorBrush* brush = box.brush;
    const InnerLayout l = innerLayout(grid);
    const int editorOpen = grid->editor.isActive;
    TextField_Draw(box.findInput, l.findInput.left, l.findInput.top, l.findInput.width, l.findInput.height,
                   box.findFocused, 1, u"Find...", target, brush, box.textFormat, grid->dwriteFactory, 1, editorOpen);
    TextField_Draw(box.replaceInput, l.replaceInput.left, l.replaceInput.top, l.replaceInput.width,
                   l.replaceInput.height, box.replaceFocused, 1, u"Replace with...", target, brush, box.textFormat,
                   grid->dwriteFactory, 1, editorOpen);

    brush->SetColor(D2D1_COLOR_F{0.3f, 0.3f, 0.3f, 1});
    target->DrawText(u"Column:", 7, box.textFormat, l.columnLabel.d2d(), brush, D2D1_DRAW_TEXT_OPTIONS_CLIP);
    brush->SetColor(D2D1_COLOR_F{0.95f, 0.95f, 0.95f, 1});
    target->FillRectangle(l.columnBox.d2d(), brush);
    brush->SetColor(D2D1_COLOR_F{0.7f, 0.7f, 0.7f, 1});
    target->DrawRectangle(l.columnBox.d2d(), brush, 1.0f);
    WCHAR letters[8] = u"---";
    if (box.selectedColumn >= 0) Grid_GetColumnLabel(box.selectedColumn, letters, 8);
    IDWriteTextFormat* bold =
        makeFormat(grid, DWRITE_FONT_WEIGHT_BOLD, 1.25f * FontSize_GetScaled(MainWindowDpi(), 1.056f), true);
    brush->SetColor(box.selectedColumn < 0 ? D2D1_COLOR_F{0.5f, 0.5f, 0.5f, 1} : D2D1_COLOR_F{0, 0, 0, 1});
    target->DrawText(letters, static_cast<UINT32>(std::char_traits<char16_t>::length(letters)),
                     bold ? bold : box.centeredTextFormat, l.columnBox.d2d(), brush, D2D1_DRAW_TEXT_OPTIONS_CLIP);
    ReleaseAndClear(bold);

    drawButton(target, brush, box.centeredTextFormat, l.replaceButton, box.replaceHover, u"Replace");
    drawButton(target, brush, box.centeredTextFormat, l.replaceAllButton, box.replaceAllHover, u"Replace All");
    if (box.replacedCount > 0) {
        char count[64];
        std::snprintf(count, sizeof count, "Replaced: %d", box.replacedCount);
        const std::u16string text = platform::ToUtf16(count);
        brush->SetColor(D2D1_COLOR_F{0, 0, 0, 1});
        target->DrawText(text.c_str(), static_cast<UINT32>(text.size()), box.textFormat, l.countLine.d2d(), brush,
                         D2D1_DRAW_TEXT_OPTIONS_CLIP);
    }
    drawCloseButton(target, brush, l.closeButton, box.closeHover);
}
