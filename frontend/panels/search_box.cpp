/*
 * Runs a search panel docked along the bottom of the grid: opens and closes it, works out its
 * rectangles, paints it and turns keys and clicks into searches, index builds and collection
 * actions. Its state sits in grid->searchBox. Painting and mouse handling share the rectangles of
 * SearchBox_GetLayout, which needs the height stored by placePanel. Picking a column caches
 * whether it reads as text and has an index, and those flags decide whether the main button builds
 * an index or searches. Edits mark results outdated instead of dropping them. InitSearchBox must
 * run first; SearchBox_OnPollTimer then carries background operations forward until
 * SearchBox_Destroy.
 */
#include "panels/search_box.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "grid/collections.h"
#include "grid/grid.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/viewport_cache.h"
#include "panels/formula_panel.h"
#include "panels/replace_box.h"
#include "panels/search_execution.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/font_size.h"
#include "shell/graphics_utils.h"
#include "shell/logger.h"
#include "shell/main_window_handle.h"

namespace {

// Stand in for the container size until a positive one is known; placePanel falls back to them for
// each dimension separately.
constexpr float kDefaultContainerWidth = 800.0f;
constexpr float kDefaultContainerHeight = 600.0f;
constexpr UINT kDefaultCaretBlinkMs = 530;
// Used for the drawn close button as it is, and for its clickable area multiplied by the DPI
// scale.
constexpr float kCloseSize = 26.0f;

// Accepts a null grid, so the handlers that start with this check need no null test of their own.
bool isOpen(const ExcelGrid* grid) { return grid && grid->searchBox.isActive; }

float panelHeight() { return FontSize_GetScaled(MainWindowDpi(), 1.0f) * 2.5f * 1.1f * 1.232f; }

// All four edges count as inside. Where two areas touch, the one tested first wins, so the order
// of the tests in the mouse handlers matters.
bool contains(const SearchBoxRect& r, float x, float y) {
    return x >= r.left && x <= r.left + r.width && y >= r.top && y <= r.top + r.height;
}

D2D1_RECT_F toRect(const SearchBoxRect& r) { return {r.left, r.top, r.left + r.width, r.top + r.height}; }

// Returns a format the caller owns and must release, or null when there is no factory or creation
// fails. Text is centred vertically whatever the horizontal alignment.
IDWriteTextFormat* makeFormat(IDWriteFactory* factory, DWRITE_FONT_WEIGHT weight, float size,
                              DWRITE_TEXT_ALIGNMENT alignment) {
    if (!factory) return nullptr;
    IDWriteTextFormat* format = nullptr;
    if (FAILED(factory->CreateTextFormat(u"Open Sans", nullptr, weight, DWRITE_FONT_STYLE_NORMAL,
                                         DWRITE_FONT_STRETCH_NORMAL, size, u"", &format)))
        return nullptr;
    format->SetTextAlignment(alignment);
    format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    return format;
}

// Fills in just the formats that are missing, so calling it again costs little, but a changed font
// size has no effect until the old formats are released. A format that failed to be created is
// tried again on the next call.
void createFormats(ExcelGrid* grid) {
    SearchBox& box = grid->searchBox;
    if (!box.textFormat)
        box.textFormat = makeFormat(grid->dwriteFactory, DWRITE_FONT_WEIGHT_NORMAL,
                                    FontSize_GetScaled(MainWindowDpi(), 1.3f), DWRITE_TEXT_ALIGNMENT_LEADING);
    if (!box.centeredTextFormat)
        box.centeredTextFormat = makeFormat(grid->dwriteFactory, DWRITE_FONT_WEIGHT_NORMAL,
                                            FontSize_GetScaled(MainWindowDpi(), 1.056f), DWRITE_TEXT_ALIGNMENT_CENTER);
}

// Puts the panel against the bottom edge of the container: with a height of 600 and a panel of
// 54.2, the top lands at 545.8. The height is also published on the grid, where
// SearchBox_GetLayout reads it, so this has to run before any layout is asked for.
void placePanel(ExcelGrid* grid) {
    SearchBox& box = grid->searchBox;
    float h = panelHeight();
    float w = box.containerWidth > 0 ? box.containerWidth : kDefaultContainerWidth;
    float H = box.containerHeight > 0 ? box.containerHeight : kDefaultContainerHeight;
    box.dockedPanelHeight = h;
    grid->dockedPanelVisible = 1;
    grid->dockedPanelHeight = h;
    box.x = 0;
    box.y = H - h;
    box.width = w;
    box.height = h;
}

void clearHovers(SearchBox& box) {
    box.prevHover = box.closeHover = box.searchHover = box.allHover = 0;
    box.addCollectionHover = box.showCollectionHover = box.clearCollectionHover = 0;
    // -1 rather than 0, because 0 is the index of the first typo button.
    box.typoHover = -1;
}

bool hasText(const SearchBox& box) {
    const WCHAR* text = box.searchInput ? TextField_GetText(box.searchInput) : nullptr;
    return text && text[0];
}

// Outdated results stay stored, but they no longer count here: Enter and the Search button then
// start a new search instead of stepping through the old hits.
bool currentResults(const SearchBox& box) { return box.hasSearchResults && !box.resultsOutdated; }

void markOutdated(SearchBox& box) {
    // The flag is set only when there are results it can apply to; without them it would describe
    // nothing.
    if (box.hasSearchResults) box.resultsOutdated = 1;
}

// The close button's clickable area: its drawn size scaled by the grid's DPI scale.
bool inCloseArea(const ExcelGrid* grid, float x, float y) {
    const SearchBox& box = grid->searchBox;
    // DrawSearchBox leaves the close button out while the collection filter is on, so its place
    // must not react either.
    if (grid->collectionFilterActive) return false;
    float d = grid->dpiScale > 0 ? grid->dpiScale : 1.0f;
    // Same right edge as the drawn button, which starts 27 from the panel's right side and is 26
    // wide. A larger scale extends the area to the left and downwards: at 1.5 it measures 39 by
    // 39.
    float right = box.x + box.width - 1;
    return x >= right - kCloseSize * d && x <= right && y >= box.y + 1 && y <= box.y + 1 + kCloseSize * d;
}

// Judges a column by a sample of at most ten cells, rows 1 to 10, leaving out row 0. Cells the
// engine fails to deliver are not counted, and if none can be read the answer is false. This keeps
// the cost the same for a large table as for a small one.
bool engineReadsColumnAsText(SS_Spreadsheet* handle, int column) {
    SS_Range used{-1, -1, -1, -1};
    if (ss_get_used_range(handle, &used) != 0 || used.end_row <= 0) return false;
    int n = std::min(used.end_row, 10);
    int reads = 0, texts = 0;
    for (int row = 1; row <= n; ++row) {
        SS_CellValue value{};
        if (ss_get_cell(handle, row, column, &value) != 0) continue;
        ++reads;
        if (value.type == SS_VALUE_TEXT) ++texts;
    }
    // Integer division rounds the half down: with five cells read, two texts are enough.
    return reads >= 1 && texts >= reads / 2;
}

// The buttons' background, border and caption, as "Search", "Previous" and
// "Search All" share them.
void drawButton(ID2D1RenderTarget* target, ExcelGrid* grid, const SearchBoxRect& rect, const WCHAR* caption,
                bool enabled, bool hover, bool shadow, bool borderHover) {
    // One brush serves the whole panel, so its colour has to be set again before each shape;
    // whatever the previous call left in it would otherwise show.
    SearchBox& box = grid->searchBox;
    ID2D1SolidColorBrush* brush = box.brush;
    D2D1_RECT_F r = toRect(rect);
    D2D1_COLOR_F background = enabled && hover ? D2D1_COLOR_F{0.902f, 0.929f, 0.961f, 1}
                                               : D2D1_COLOR_F{0.973f, 0.98f, 0.988f, 1};
    // Painted before the background, which covers its middle and leaves a rim of 1.5 on each side.
    if (shadow && enabled && hover) {
        brush->SetColor(D2D1_COLOR_F{0, 0, 0, 0.12f});
        target->FillRectangle({r.left - 1.5f, r.top - 1.5f, r.right + 1.5f, r.bottom + 1.5f}, brush);
    }
    brush->SetColor(background);
    target->FillRectangle(r, brush);
    brush->SetColor(borderHover ? D2D1_COLOR_F{0.65f, 0.75f, 0.85f, 1} : D2D1_COLOR_F{0.82f, 0.84f, 0.87f, 1});
    target->DrawRectangle(r, brush, 2.0f);
    // Without a format the button still appears, just with no caption.
    if (box.centeredTextFormat) {
        brush->SetColor(enabled ? D2D1_COLOR_F{0.1f, 0.1f, 0.1f, 1} : D2D1_COLOR_F{0.6f, 0.6f, 0.6f, 1});
        target->DrawText(caption, static_cast<UINT32>(std::char_traits<char16_t>::length(caption)),
                         box.centeredTextFormat, r, brush, D2D1_DRAW_TEXT_OPTIONS_CLIP);
    }
}

void drawText(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, const WCHAR* text, IDWriteTextFormat* format,
              const SearchBoxRect& rect, D2D1_COLOR_F color) {
    // Callers may pass a format that could not be created; the text is then left out.
    if (!format) return;
    brush->SetColor(color);
    target->DrawText(text, static_cast<UINT32>(std::char_traits<char16_t>::length(text)), format, toRect(rect), brush,
                     D2D1_DRAW_TEXT_OPTIONS_CLIP);
}

// Widens byte by byte, which is right for plain ASCII only. The capacity counts the terminating
// zero and must be at least 1; longer text is cut, so a capacity of 4 keeps three characters.
void copyAscii(WCHAR* buffer, int capacity, const char* text) {
    int i = 0;
    for (; text[i] && i < capacity - 1; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
    buffer[i] = 0;
}

// The format must take exactly one int. The result is cut to 63 characters first and then to the
// caller's capacity.
void formatAscii(WCHAR* buffer, int capacity, const char* format, int value) {
    char narrow[64];
    std::snprintf(narrow, sizeof(narrow), format, value);
    copyAscii(buffer, capacity, narrow);
}

}  // namespace

// ---- state

void InitSearchBox(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    // Overwrites the pointers without releasing what they refer to, so this is for a grid whose
    // box owns nothing yet.
    box = SearchBox{};
    box.width = 900;
    box.height = 420;
    // If the allocation fails the input stays null and the box goes on without it, which is why
    // later uses test the pointer first.
    box.searchInput = new (std::nothrow) TextField();
    if (box.searchInput) TextField_Init(box.searchInput, nullptr, nullptr);
    // Column, row, slot and button numbers start at 0, so the zeros of a fresh SearchBox would
    // name real ones; -1 means none.
    box.selectedColumn = box.lastSearchColumn = box.lastNavColumn = box.lastNavRow = -1;
    box.typoHover = box.hmtBuildColumn = box.hmtBuildSlot = box.asyncSearchSlot = -1;
    box.columnIndexColumn = box.columnIndexSlot = -1;
    box.columnSearchColumn = box.columnSearchSlot = -1;
    box.containerWidth = kDefaultContainerWidth;
    box.containerHeight = kDefaultContainerHeight;
}

void SetSearchBoxCloseCallback(ExcelGrid* grid, SearchBoxCloseCallback callback, void* context) {
    if (!grid) return;
    // Replaces an earlier callback. closeBox calls it as its last step, so the context has to stay
    // valid for as long as the box can be closed.
    grid->searchBox.closeCallback = callback;
    grid->searchBox.closeCallbackContext = context;
}

// Asks the engine about the column once and keeps the answers, so that painting and clicks can use
// them without new queries. They go stale when an index appears or cells change, until
// UpdateHMTIndexStatus asks again.
void SetSearchColumn(ExcelGrid* grid, int column) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    box.selectedColumn = column;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle || column < 0) {
        // With no engine or no column, both flags are cleared, so the button does not offer to
        // build an index for nothing.
        box.isTextColumn = box.hmtIndexExists = 0;
        return;
    }
    box.isTextColumn = engineReadsColumnAsText(handle, column) ? 1 : 0;
    // Only an answer of exactly 1 counts as an index; an error code is taken as none.
    box.hmtIndexExists = ss_has_hmt_index(handle, column) == 1 ? 1 : 0;
}

void UpdateHMTIndexStatus(ExcelGrid* grid) {
    // Choosing the same column again refreshes both cached flags and leaves the results as they
    // are.
    if (grid) SetSearchColumn(grid, grid->searchBox.selectedColumn);
}

bool SearchBox_ColumnNeedsIndex(const ExcelGrid* grid) {
    // Works on the flags cached by SetSearchColumn. While this is true the main button reads
    // "Build Index", and Enter and "Search All" do nothing.
    return grid && grid->searchBox.isTextColumn && !grid->searchBox.hmtIndexExists;
}

void SearchBox_OnColumnHeaderClick(ExcelGrid* grid, int column) {
    if (!isOpen(grid)) return;
    SearchBox& box = grid->searchBox;
    // Clicking the header of the column already chosen keeps its results current, though the index
    // flags are still refreshed. A negative column counts as a change even when none was chosen
    // before.
    bool changed = column < 0 || column != box.selectedColumn;
    SetSearchColumn(grid, column);
    if (changed) markOutdated(box);
}

// ---- opening, layout, closing

void OpenSearchBox(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    // One docked panel at a time.
    if (FormulaPanel_IsOpen(grid)) CloseFormulaPanel(grid);
    if (grid->replaceBox.isActive) CloseReplaceBox(grid);
    box.isActive = 1;
    // A timer that is already running is kept, so opening an open box does not start a second one.
    // If SetTimer fails the id stays 0 and the next opening tries again.
    if (!box.caretTimerId && grid->hwnd) {
        UINT blink = GetCaretBlinkTime();
        // INFINITE is what Windows reports when the caret is set not to blink, and 0 means the
        // call failed; neither works as a timer interval here.
        if (blink == 0 || blink == INFINITE) blink = kDefaultCaretBlinkMs;
        box.caretTimerId = SetTimer(grid->hwnd, IDT_SEARCH_CARET, blink, nullptr);
    }
    createFormats(grid);
    // Opened before any resize reached the box: the size the grid was last
    // painted at is the table control's, where the defaults may lie off it.
    if (grid->searchViewWidth > 0 && grid->searchViewHeight > 0) {
        box.containerWidth = grid->searchViewWidth;
        box.containerHeight = grid->searchViewHeight;
    }
    placePanel(grid);
    clearHovers(box);
    box.typoHover = -1;
    box.lastNavColumn = box.lastNavRow = -1;

    // A range within one column gives that column, and without a range the current cell decides.
    // Everything else takes the first column: a range over columns 1 to 3 ends up at 0, as does a
    // current column outside the table. An empty table leaves -1.
    int column = -1;
    if (grid->rangeSelected && grid->selStartCol == grid->selEndCol && grid->selStartCol >= 0 &&
        grid->selStartCol < grid->colCount)
        column = grid->selStartCol;
    else if (!grid->rangeSelected && grid->currentColumn >= 0 && grid->currentColumn < grid->colCount)
        column = grid->currentColumn;
    else if (grid->colCount > 0)
        column = 0;
    SetSearchColumn(grid, column);
    // Comes after the column choice, which reads the selection.
    Grid_ClearSelection(grid);
}

void LayoutSearchBox(ExcelGrid* grid, float width, float height) {
    // Sizes that arrive while the box is closed are not kept; OpenSearchBox takes the size from
    // the grid's last painted view instead.
    if (!isOpen(grid)) return;
    grid->searchBox.containerWidth = width;
    grid->searchBox.containerHeight = height;
    placePanel(grid);
}

// Single source of the rectangles for painting and hit testing, so a change here moves both
// together. Heights follow the scaled font size, while widths and horizontal gaps are fixed
// numbers. With a row header of 50 and the panel at 0, the input starts at 57, the Search button
// at 383.94, "Search All" at 565.94 and the collection buttons at 1023.44.
SearchBoxLayout SearchBox_GetLayout(const ExcelGrid* grid) {
    SearchBoxLayout l{};
    if (!grid) return l;
    const SearchBox& box = grid->searchBox;
    float s = FontSize_GetScaled(MainWindowDpi(), 1.0f);
    float rowH = 2.75f * s;
    // Read from the grid, not from the box; placePanel writes the same value to both.
    float P = grid->dockedPanelHeight;
    float IY = box.y + (P - rowH) / 2;
    float IH = 0.98f * rowH;
    float BH = 0.85f * rowH;
    float BY = IY + (rowH - BH) / 2;
    l.input = {grid->rowHeaderWidth + box.x + 7, IY, 190.44f, IH};
    float L1 = l.input.left + 198.94f;
    l.columnLabel = {L1, IY, 68, IH};
    l.columnBox = {L1 + 68, IY, 45, IH};
    float SB = L1 + 128;
    l.searchButton = {SB, BY, 90, BH};
    l.prevButton = {SB + 98.5f, BY, 75, BH};
    float AB = SB + 182;
    l.allButton = {AB, BY, 90, BH};
    float CX = AB + 98.5f;
    l.resultCount = {CX, BY, 75, BH};
    l.typoLabel = {CX + 80, IY, 95, IH};
    // Each button is 35 wide with a gap of 6, hence the step of 41. The four steps add up to the
    // 164 used for collectionLeft.
    for (int i = 0; i < 4; ++i) l.typoButtons[i] = {CX + 180 + 41.0f * i, BY + (IH - 0.75f * BH) / 2, 35, 0.75f * BH};
    l.collectionLeft = CX + 180 + 164 + 15;
    l.collectionTop = BY;
    l.collectionHeight = BH;
    // Ends one unit inside the panel's right edge, matching the area computed by inCloseArea at
    // scale 1.
    l.closeButton = {box.x + box.width - 27, box.y + 1, kCloseSize, kCloseSize};
    return l;
}

int HitTestSearchBox(ExcelGrid* grid, float x, float y) {
    if (!isOpen(grid)) return 0;
    const SearchBox& box = grid->searchBox;
    // The whole panel counts, including the gaps between its controls.
    return x >= box.x && x <= box.x + box.width && y >= box.y && y <= box.y + box.height ? 1 : 0;
}

namespace {

// Opening the box cleared the selection; closing it gives the grid the
// keyboard back at the cell that was current then (unless a result or a
// click selected something meanwhile), so that the arrows move from it and
// Ctrl+C copies what is shown.
void selectCurrentCellAgain(ExcelGrid* grid) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    int32_t selected = 0;
    // Leaves an existing selection alone, and also gives up when the engine cannot say whether
    // there is one.
    if (!handle || ss_get_selection_count(handle, &selected) != 0 || selected > 0) return;
    const int column = grid->currentColumn;
    const int row = grid->currentRow;
    // The stored cell may lie outside the table by now, for instance when rows or columns have
    // gone since it was current.
    if (column < 0 || row < 0 || column >= grid->colCount || row >= Grid_GetLogicalRowCount(grid)) return;
    SetSingleSelection(grid, column, row);
}

// Closes the box; `giveBackCell`: the grid's current cell is selected again
// (not when the grid is being reset for another file).
void closeBox(ExcelGrid* grid, bool giveBackCell) {
    // Releases what belongs to the open state and ends the searches, but keeps the input with its
    // text for the next opening. A fuzzy index build is not stopped here: SearchBox_OnPollTimer
    // follows it whether the box is open or not.
    SearchBox& box = grid->searchBox;
    if (box.caretTimerId && grid->hwnd) KillTimer(grid->hwnd, IDT_SEARCH_CARET);
    box.caretTimerId = 0;
    box.isActive = 0;
    grid->dockedPanelVisible = 0;
    grid->dockedPanelHeight = 0;
    // createFormats makes the formats again on the next opening, and the first DrawSearchBox after
    // that makes the brush.
    ReleaseAndClear(box.textFormat);
    ReleaseAndClear(box.centeredTextFormat);
    ReleaseAndClear(box.brush);
    ClearSearchResults(grid);
    std::free(box.lastSearchText);
    // Cleared because SearchBox_OnGridReset and SearchBox_Destroy free the same pointer; freeing
    // null does nothing.
    box.lastSearchText = nullptr;
    box.hasSearchResults = box.resultsOutdated = 0;
    CancelSearchAll(grid);
    CancelColumnSearch(grid);
    clearHovers(box);
    if (giveBackCell) selectCurrentCellAgain(grid);
    Grid_InvalidateWindow(grid);
    InvalidateMainWindow();
    // Last, so that the callback finds the box closed and its operations already cancelled.
    if (box.closeCallback) box.closeCallback(box.closeCallbackContext);
}

}  // namespace

void CloseSearchBox(ExcelGrid* grid) {
    // Does not ask whether the box is open: the steps and the callback run either way, so callers
    // check first, as the key and mouse handlers here do.
    if (grid) closeBox(grid, true);
}

void SearchBox_RecreateTextFormats(ExcelGrid* grid) {
    if (!isOpen(grid)) return;
    // The old formats have to go first, since createFormats skips those that exist and the text
    // would keep its former size.
    ReleaseAndClear(grid->searchBox.textFormat);
    ReleaseAndClear(grid->searchBox.centeredTextFormat);
    createFormats(grid);
}

void SearchBox_OnGridReset(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    // Results and search text go even when the box is closed, because they refer to rows and
    // columns of the old table.
    ClearSearchResults(grid);
    std::free(box.lastSearchText);
    box.lastSearchText = nullptr;
    box.hasSearchResults = box.resultsOutdated = box.searchResultsAddedToCollection = 0;
    box.lastNavColumn = box.lastNavRow = -1;
    box.selectedResultRows.clear();
    // The current cell is not selected again, as it belongs to the table being replaced.
    if (box.isActive) closeBox(grid, false);
    // A search of the old file must not deliver into the new one.
    CancelSearchAll(grid);
    CancelColumnSearch(grid);
}

// Ends the searches and both kinds of index build and gives back the build's status slot. Handles
// and slots are reset as they go, so a second call, such as the one from SearchBox_Destroy, finds
// nothing left to end here.
void SearchBox_ReleaseOperations(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    CancelSearchAll(grid);
    if (box.hmtBuildOperation) {
        ss_async_cancel(box.hmtBuildOperation);
        ss_async_destroy(box.hmtBuildOperation);
        // A handle left in place after its operation is destroyed would be used again by the next
        // poll.
        box.hmtBuildOperation = nullptr;
    }
    box.hmtIndexBuilding = 0;
    box.hmtBuildColumn = -1;
    if (box.hmtBuildSlot >= 0) FreeSlot(grid, box.hmtBuildSlot);
    box.hmtBuildSlot = -1;
    CancelSearchBasicIndexBuild(grid);
    CancelColumnSearch(grid);
}

// Goes its own way instead of through closeBox: no callback, no repaint and no new selection on a
// grid that is going away. Operations end first, before the results they could fill are released.
void SearchBox_Destroy(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    SearchBox_ReleaseOperations(grid);
    if (box.caretTimerId && grid->hwnd) KillTimer(grid->hwnd, IDT_SEARCH_CARET);
    box.caretTimerId = 0;
    if (box.searchInput) {
        // Two steps: the field gives up what it holds, then the object allocated in InitSearchBox
        // is deleted.
        TextField_Destroy(box.searchInput);
        delete box.searchInput;
        box.searchInput = nullptr;
    }
    ClearSearchResults(grid);
    std::free(box.lastSearchText);
    box.lastSearchText = nullptr;
    ReleaseAndClear(box.textFormat);
    ReleaseAndClear(box.centeredTextFormat);
    ReleaseAndClear(box.brush);
}

bool SearchBox_OnPollTimer(ExcelGrid* grid) {
    if (!grid) return false;
    SearchBox& box = grid->searchBox;
    // Done before the completion test, while the handle and its slot still belong to the running
    // search.
    if (box.asyncSearchHandle && box.asyncSearchSlot >= 0)
        SetSlotProgress(grid, box.asyncSearchSlot, ss_async_get_progress(box.asyncSearchHandle));
    if (box.asyncSearchHandle && ss_async_is_complete(box.asyncSearchHandle)) {
        OnAsyncSearchComplete(grid);
        Grid_InvalidateWindow(grid);
    }
    PollSearchColumnIndexBuild(grid);
    PollSearchBasicIndexBuild(grid);
    PollColumnSearch(grid);
    // Read after the steps above, so it tells what is still running now and not what was running
    // when the timer fired.
    return box.asyncSearchHandle || box.hmtBuildOperation || box.columnIndexOperation || box.columnSearchOperation;
}

// True for as long as the box is open, whether or not the input has the focus.
bool SearchBox_WantsCaretRepaint(const ExcelGrid* grid) { return isOpen(grid) && grid->searchBox.searchInput; }

bool SearchBox_OwnsSlot(const ExcelGrid* grid, int slot, bool* shownInBox) {
    if (shownInBox) *shownInBox = false;
    // Unused slots are stored as -1, so a negative number would otherwise match each of them and
    // count as owned.
    if (!grid || slot < 0) return false;
    const SearchBox& box = grid->searchBox;
    // Only the search and the fuzzy index build have a display of their own in the panel: the
    // blinking square and the "Indexing" caption. The other two slots are owned but never reported
    // as shown.
    const bool shown = (slot == box.asyncSearchSlot && box.searchRunning) ||
                       (slot == box.hmtBuildSlot && box.hmtIndexBuilding);
    if (slot != box.asyncSearchSlot && slot != box.hmtBuildSlot && slot != box.columnSearchSlot &&
        slot != box.columnIndexSlot)
        return false;
    if (shownInBox) *shownInBox = shown && isOpen(grid);
    return true;
}

// Writes column letters, or three dashes for a column that does not exist or needs more than two
// letters. 701 is the last two-letter column, ZZ. Column 27 gives 27 / 26 - 1 = 0 and 27 % 26 = 1,
// so AB. With room for fewer than four characters the buffer is left untouched.
void SearchBox_FormatColumn(const ExcelGrid* grid, int column, WCHAR* buffer, int capacity) {
    if (!buffer || capacity < 4) return;
    if (!grid || column < 0 || column >= grid->colCount || column > 701) {
        buffer[0] = buffer[1] = buffer[2] = u'-';
        buffer[3] = 0;
        return;
    }
    if (column < 26) {
        buffer[0] = static_cast<WCHAR>(u'A' + column);
        buffer[1] = 0;
    } else {
        buffer[0] = static_cast<WCHAR>(u'A' + column / 26 - 1);
        buffer[1] = static_cast<WCHAR>(u'A' + column % 26);
        buffer[2] = 0;
    }
}

// ---- drawing

bool SearchBox_GetSearchCaption(const ExcelGrid* grid, WCHAR* buffer, int capacity) {
    // Writes the caption of the main button and returns whether the button is enabled. When the
    // arguments fail this check the buffer is not written, so the result alone does not tell
    // whether there is a caption.
    if (!grid || !buffer || capacity < 1) return false;
    const SearchBox& box = grid->searchBox;
    const bool column = box.selectedColumn >= 0;
    if (box.hmtIndexBuilding) {
        // The progress is a fraction, so 0.5 becomes 50; clamping keeps a value slightly outside 0
        // to 1 from showing as an odd percentage.
        int percent = std::clamp(static_cast<int>(box.hmtBuildProgress * 100.0f), 0, 100);
        formatAscii(buffer, capacity, "Indexing %d%%", percent);
        return false;
    }
    const bool needsIndex = SearchBox_ColumnNeedsIndex(grid);
    copyAscii(buffer, capacity, needsIndex ? "Build Index" : "Search");
    // Building an index needs only a column, while a search needs text as well.
    return needsIndex ? column : (hasText(box) && column);
}

void DrawSearchBox(ID2D1RenderTarget* target, ExcelGrid* grid) {
    if (!target || !isOpen(grid)) return;
    SearchBox& box = grid->searchBox;
    // Polled on each paint as well as by the timer, so the caption and the enabled state drawn
    // below match the build as it stands now.
    PollSearchColumnIndexBuild(grid);
    // Created on the first paint after opening and kept until the box closes. If that fails
    // nothing is painted this time, and the next paint tries again.
    if (!box.brush && FAILED(target->CreateSolidColorBrush(D2D1_COLOR_F{0, 0, 0, 1}, &box.brush))) {
        box.brush = nullptr;
        return;
    }
    ID2D1SolidColorBrush* brush = box.brush;
    SearchBoxLayout l = SearchBox_GetLayout(grid);
    if (box.searchInput)
        TextField_Draw(box.searchInput, l.input.left, l.input.top, l.input.width, l.input.height, 1, 1, nullptr,
                       target, brush, box.textFormat, grid->dwriteFactory, 1, grid->editor.isActive);

    // Blinks in half-second steps while a search runs: 700 ms after the start gives 1 and no
    // square, 1200 ms gives 2 and the square is back.
    if (box.searchRunning && ((GetTickCount() - box.searchStartTick) / 500) % 2 == 0) {
        D2D1_RECT_F square{box.x + box.width - 70.6f, l.searchButton.top + 6, 0, 0};
        square.right = square.left + 10;
        square.bottom = square.top + 10;
        brush->SetColor(D2D1_COLOR_F{0, 0.6f, 1, 1});
        target->FillRectangle(square, brush);
        brush->SetColor(D2D1_COLOR_F{0, 0.4f, 0.8f, 1});
        target->DrawRectangle(square, brush, 1.5f);
    }

    if (box.textFormat) {
        drawText(target, brush, u"Column:", box.textFormat, l.columnLabel, {0.3f, 0.3f, 0.3f, 1});
        brush->SetColor(D2D1_COLOR_F{0.95f, 0.95f, 0.95f, 1});
        target->FillRectangle(toRect(l.columnBox), brush);
        brush->SetColor(D2D1_COLOR_F{0.7f, 0.7f, 0.7f, 1});
        target->DrawRectangle(toRect(l.columnBox), brush, 1.0f);
        WCHAR letters[4];
        SearchBox_FormatColumn(grid, box.selectedColumn, letters, 4);
        // This bold format lives for a single paint and is released below. If it cannot be made
        // although there is a factory, drawText gets null and the letters are left out.
        IDWriteTextFormat* bold = makeFormat(grid->dwriteFactory, DWRITE_FONT_WEIGHT_BOLD,
                                             1.25f * FontSize_GetScaled(MainWindowDpi(), 1.056f),
                                             DWRITE_TEXT_ALIGNMENT_CENTER);
        IDWriteTextFormat* letterFormat = bold ? bold : (grid->dwriteFactory ? nullptr : box.centeredTextFormat);
        drawText(target, brush, letters, letterFormat, l.columnBox,
                 box.selectedColumn < 0 ? D2D1_COLOR_F{0.5f, 0.5f, 0.5f, 1} : D2D1_COLOR_F{0, 0, 0, 1});
        ReleaseAndClear(bold);
    }

    const bool text = hasText(box);
    const bool results = currentResults(box);
    const bool needsIndex = SearchBox_ColumnNeedsIndex(grid);
    const bool column = box.selectedColumn >= 0;
    WCHAR caption[32];
    const bool searchEnabled = SearchBox_GetSearchCaption(grid, caption, 32);
    // While an index is being built the button is painted without hover or shadow, because clicks
    // on it are ignored until the build ends.
    if (box.hmtIndexBuilding) {
        D2D1_RECT_F r = toRect(l.searchButton);
        brush->SetColor(D2D1_COLOR_F{1, 0.98f, 0.9f, 1});
        target->FillRectangle(r, brush);
        brush->SetColor(D2D1_COLOR_F{0.82f, 0.84f, 0.87f, 1});
        target->DrawRectangle(r, brush, 2.0f);
        drawText(target, brush, caption, box.centeredTextFormat, l.searchButton, {0.8f, 0.5f, 0, 1});
    } else {
        drawButton(target, grid, l.searchButton, caption, searchEnabled, box.searchHover != 0, true,
                   searchEnabled && box.searchHover);
    }
    // True only when the main button offers a search; while an index is missing or being built,
    // "Previous" and "Search All" are greyed as well.
    const bool searchCaptionPlain = !box.hmtIndexBuilding && !needsIndex;
    const bool prevEnabled = text && column && results && searchCaptionPlain;
    drawButton(target, grid, l.prevButton, u"Previous", prevEnabled, box.prevHover != 0, false,
               box.prevHover && text && column && results);
    const bool allEnabled = text && column && searchCaptionPlain;
    drawButton(target, grid, l.allButton, u"Search All", allEnabled, box.allHover != 0, true,
               allEnabled && box.allHover);

    // A count is shown for current results only, and zero hits leave the place empty.
    if (results && box.searchResultsCount > 0 && box.textFormat) {
        WCHAR count[16];
        formatAscii(count, 16, "%d", box.searchResultsCount);
        IDWriteTextFormat* bold = makeFormat(grid->dwriteFactory, DWRITE_FONT_WEIGHT_BOLD,
                                             FontSize_GetScaled(MainWindowDpi(), 1.3f), DWRITE_TEXT_ALIGNMENT_CENTER);
        drawText(target, brush, count, bold ? bold : box.textFormat, l.resultCount, {0, 0, 0, 1});
        ReleaseAndClear(bold);
    }
    drawText(target, brush, u"With typos:", box.textFormat, l.typoLabel, {0.2f, 0.2f, 0.2f, 1});

    for (int i = 0; i < 4; ++i) {
        D2D1_RECT_F r = toRect(l.typoButtons[i]);
        bool chosen = i == box.typoCount;
        // The chosen count wins over the hover, so pointing at the selected button does not change
        // its look.
        brush->SetColor(chosen                 ? D2D1_COLOR_F{0, 0.52f, 0.93f, 1}
                        : i == box.typoHover ? D2D1_COLOR_F{0.9f, 0.9f, 0.9f, 1}
                                             : D2D1_COLOR_F{0.95f, 0.95f, 0.95f, 1});
        target->FillRectangle(r, brush);
        brush->SetColor(chosen ? D2D1_COLOR_F{0, 0.4f, 0.7f, 1} : D2D1_COLOR_F{0.7f, 0.7f, 0.7f, 1});
        target->DrawRectangle(r, brush, chosen ? 1.5f : 1.0f);
        WCHAR digit[2] = {static_cast<WCHAR>(u'0' + i), 0};
        drawText(target, brush, digit, box.centeredTextFormat, l.typoButtons[i],
                 chosen ? D2D1_COLOR_F{1, 1, 1, 1} : D2D1_COLOR_F{0.2f, 0.2f, 0.2f, 1});
    }

    // Collection_DrawPanelAt gets the address of this copy, so the layout itself stays as
    // computed.
    float collectionX = l.collectionLeft;
    Collection_DrawPanelAt(target, grid, l.collectionTop, l.collectionHeight, &collectionX, box.centeredTextFormat);

    if (!grid->collectionFilterActive) {
        D2D1_RECT_F r = toRect(l.closeButton);
        brush->SetColor(box.closeHover ? D2D1_COLOR_F{0.988f, 0.647f, 0.647f, 1}
                                       : D2D1_COLOR_F{0.98f, 0.98f, 0.98f, 1});
        target->FillRectangle(r, brush);
        brush->SetColor(D2D1_COLOR_F{0.82f, 0.84f, 0.87f, 1});
        target->DrawRectangle(r, brush, 3.0f);
        float cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        brush->SetColor(D2D1_COLOR_F{0.067f, 0.094f, 0.153f, 1});
        target->DrawLine({cx - 6, cy - 6}, {cx + 6, cy + 6}, brush, 2.5f);
        target->DrawLine({cx - 6, cy + 6}, {cx + 6, cy - 6}, brush, 2.5f);
    }
}

// ---- keys

void OnSearchBoxChar(ExcelGrid* grid, WCHAR ch) {
    if (!isOpen(grid) || !grid->searchBox.searchInput) return;
    // Enter, Escape and Ctrl combinations also arrive here as control
    // characters: they type nothing and leave the results current.
    if (ch <= 31) return;
    TextField_InsertChar(grid->searchBox.searchInput, ch);
    // The stored results belong to the text before this character, so Enter has to search again.
    markOutdated(grid->searchBox);
    InvalidateMainWindow();
}

void OnSearchBoxKeyDown(ExcelGrid* grid, UINT vk) {
    if (!isOpen(grid)) return;
    SearchBox& box = grid->searchBox;
    // The input gets the key first. Any key it takes ends here and makes the results outdated,
    // whatever it did to the text, so the switch below sees only keys the input refused.
    if (box.searchInput && TextField_OnKeyDown(box.searchInput, vk)) {
        markOutdated(box);
        InvalidateMainWindow();
        return;
    }
    const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    const bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
    switch (vk) {
    case VK_RETURN:
        if (!Grid_Engine(grid)) return;
        // A column still waiting for its fuzzy index is not searched.
        if (SearchBox_ColumnNeedsIndex(grid) || box.hmtIndexBuilding) return;
        // Enter steps through current results, backwards with Shift. Ctrl+Enter, or results that
        // are missing or outdated, start a full search instead.
        if (!ctrl && currentResults(box)) {
            if (shift)
                GoToPreviousSearchResult(grid);
            else
                GoToNextSearchResult(grid);
        } else {
            SearchAll(grid);
        }
        return;
    case VK_ESCAPE:
        // Escape leaves the box open while the collection holds something.
        if (grid->collectionSize != 0) return;
        CloseSearchBox(grid);
        return;
    case VK_F3:
        // The same steps as the buttons: the view follows and the cell lights up.
        if (!Grid_Engine(grid) || box.searchResultsCount < 1) return;
        if (shift)
            GoToPreviousSearchResult(grid);
        else
            GoToNextSearchResult(grid);
        return;
    default:
        return;
    }
}

// ---- mouse

void OnSearchBoxMouseDown(ExcelGrid* grid, float x, float y) {
    if (!isOpen(grid)) return;
    SearchBox& box = grid->searchBox;
    // Any click handled by the open box, even one on an empty spot, resets the grid's active
    // filter column.
    grid->activeFilterColumn = -1;
    // Tested before everything else, because at a higher DPI scale the clickable area is larger
    // than the drawn button and may reach over other controls.
    if (inCloseArea(grid, x, y)) {
        CloseSearchBox(grid);
        return;
    }
    SearchBoxLayout l = SearchBox_GetLayout(grid);
    const bool text = hasText(box);
    const bool column = box.selectedColumn >= 0;
    const bool engine = Grid_Engine(grid) != nullptr;
    const bool needsIndex = SearchBox_ColumnNeedsIndex(grid);
    if (contains(l.input, x, y)) {
        // The field expects coordinates relative to its own corner, and it needs the text format
        // to find the character under the pointer.
        if (box.textFormat && box.searchInput)
            TextField_OnMouseDown(box.searchInput, x - l.input.left, y - l.input.top, l.input.width, l.input.height,
                                  grid->dwriteFactory, box.textFormat);
        return;
    }
    if (contains(l.searchButton, x, y)) {
        if (box.hmtIndexBuilding) return;
        // No text is needed to build an index, only a column and an engine.
        if (needsIndex) {
            if (column && engine) StartSearchColumnIndexBuild(grid);
        } else if (text && column && engine) {
            // The same button searches on the first click and moves to the next hit on later ones,
            // until an edit or another column makes the results outdated.
            if (currentResults(box))
                GoToNextSearchResult(grid);
            else
                PerformSearch(grid);
        }
        return;
    }
    if (contains(l.prevButton, x, y)) {
        if (text && column) {
            // Without current results there is nothing to step back through, so the click runs the
            // search.
            if (currentResults(box))
                GoToPreviousSearchResult(grid);
            else
                PerformSearch(grid);
        }
        return;
    }
    if (contains(l.allButton, x, y)) {
        if (needsIndex || box.hmtIndexBuilding) return;
        if (text && column && engine) SearchAll(grid);
        return;
    }
    // The vertical test covers a whole strip of the panel, and the typo buttons lie in that strip
    // too, further left. The three collection buttons are told apart by x alone.
    if (y >= l.collectionTop && y <= l.collectionTop + l.collectionHeight) {
        using namespace collection_button;
        const float add = l.collectionLeft, show = add + kAddAdvance, clear = show + kShowAdvance;
        bool acted = false;
        if (x >= add && x <= add + kAddWidth) {
            if (Collection_CanAddSearchResults(grid)) {
                // The engine's selection holds the result rows after "Search All".
                Collection_AddSelected(grid);
                box.searchResultsAddedToCollection = 1;
                InvalidateViewportCache(grid);
                acted = true;
            }
        } else if (x >= show && x <= show + kShowWidth) {
            if (grid->collectionSize != 0) {
                Collection_ToggleFilter(grid);
                acted = true;
            }
        } else if (x >= clear && x <= clear + kClearWidth) {
            if (grid->collectionSize != 0) {
                Collection_Clear(grid);
                acted = true;
            }
        }
        // Repaints only when a button did something. UpdateWindow paints at once instead of
        // waiting for the queue to run empty.
        if (acted && g_mainWindowHwnd) {
            InvalidateRect(g_mainWindowHwnd, nullptr, FALSE);
            UpdateWindow(g_mainWindowHwnd);
        }
        // Swallows clicks in the gaps between the collection buttons too. Clicks further left go
        // on to the typo buttons below.
        if (x >= add && x <= clear + kClearWidth) return;
    }
    for (int i = 0; i < 4; ++i) {
        if (!contains(l.typoButtons[i], x, y)) continue;
        box.typoCount = i;
        // Refreshes the index flags, then marks the results outdated, as they were found with the
        // former typo count. Clicking the count already chosen does the same.
        UpdateHMTIndexStatus(grid);
        markOutdated(box);
        InvalidateMainWindow();
        return;
    }
}

void OnSearchBoxMouseMove(ExcelGrid* grid, float x, float y) {
    if (!isOpen(grid)) return;
    SearchBox& box = grid->searchBox;
    SearchBoxLayout l = SearchBox_GetLayout(grid);
    // A drag that began in the input continues wherever the pointer goes, so the relative
    // coordinates can be negative or larger than the field.
    if (box.searchInput && box.searchInput->isDragging)
        TextField_OnMouseMove(box.searchInput, x - l.input.left, y - l.input.top, l.input.width, l.input.height,
                              grid->dwriteFactory, box.textFormat);
    // All flags are cleared first and each branch below sets one and returns, so no two controls
    // are highlighted together.
    clearHovers(box);
    if (inCloseArea(grid, x, y)) {
        box.closeHover = 1;
        return;
    }
    if (contains(l.input, x, y)) {
        SetCursor(LoadCursorW(nullptr, IDC_IBEAM));
        return;
    }
    if (contains(l.searchButton, x, y)) {
        box.searchHover = 1;
        return;
    }
    if (contains(l.prevButton, x, y)) {
        box.prevHover = 1;
        return;
    }
    if (contains(l.allButton, x, y)) {
        box.allHover = 1;
        return;
    }
    for (int i = 0; i < 4; ++i)
        if (contains(l.typoButtons[i], x, y)) {
            box.typoHover = i;
            return;
        }
    if (y >= l.collectionTop && y <= l.collectionTop + l.collectionHeight) {
        using namespace collection_button;
        const float add = l.collectionLeft, show = add + kAddAdvance, clear = show + kShowAdvance;
        if (x >= add && x <= add + kAddWidth) {
            box.addCollectionHover = 1;
            return;
        }
        if (x >= show && x <= show + kShowWidth) {
            box.showCollectionHover = 1;
            return;
        }
        if (x >= clear && x <= clear + kClearWidth) {
            box.clearCollectionHover = 1;
            return;
        }
    }
    // Reached only when the pointer is over none of the controls above; over a button the cursor
    // is not set here.
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
}

void OnSearchBoxMouseUp(ExcelGrid* grid) {
    // Passed on wherever the button is released, since a drag may end outside the input.
    if (isOpen(grid) && grid->searchBox.searchInput) TextField_OnMouseUp(grid->searchBox.searchInput);
}

void OnSearchBoxRightClick(ExcelGrid* grid, float x, float y, HWND tableWindow) {
    if (!isOpen(grid) || !grid->searchBox.searchInput) return;
    SearchBoxLayout l = SearchBox_GetLayout(grid);
    if (!contains(l.input, x, y)) return;
    // Mouse coordinates come in units of 1/96 inch, while the menu needs screen pixels: x = 120 at
    // 144 dpi becomes 180 before ClientToScreen adds the window's position. GetDpiForWindow
    // returns 0 for an invalid window, hence the fallback to 96.
    UINT dpi = tableWindow ? GetDpiForWindow(tableWindow) : 96;
    if (dpi == 0) dpi = 96;
    POINT pt{static_cast<LONG>(x * dpi / 96.0f), static_cast<LONG>(y * dpi / 96.0f)};
    if (tableWindow) ClientToScreen(tableWindow, &pt);
    TextField_ShowContextMenu(grid->searchBox.searchInput, tableWindow, pt.x, pt.y);
    // The menu may have changed the field, so the window is painted again.
    InvalidateMainWindow();
}
