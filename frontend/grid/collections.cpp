/*
 * Keeps the grid in step with the engine's set of collected rows and draws the buttons that act on
 * it. An operation that changes the set checks for an engine handle and a running save, changes
 * the engine, then calls Collection_UpdateSize to refresh the cached count. Where the displayed
 * rows may change, the selection is dropped and RowsShownChanged rebuilds the view. Drawing reads
 * the state cached in the grid, not the engine, so a change that skips these steps leaves the
 * buttons stale.
 */
#include "grid/collections.h"

#include <cstring>
#include <string>

#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "grid/viewport_cache.h"
#include "platform/messages.h"
#include "platform/window_api.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"

namespace {

// The scrollbars follow the displayed rows; sized by the window, or by the last paint.
void UpdateScrollbars(ExcelGrid* grid) {
    // The last painted size stands in when there is no window or its client area is empty, as when
    // minimized. Otherwise client pixels are divided by the scale: 1500 pixels at 1.5 give a width
    // of 1000. A scale of zero or less counts as 1.
    float width = grid->searchViewWidth, height = grid->searchViewHeight;
    RECT rect = {0, 0, 0, 0};
    if (grid->hwnd && GetClientRect(grid->hwnd, &rect) && rect.right > 0 && rect.bottom > 0) {
        float scale = grid->dpiScale > 0 ? grid->dpiScale : 1.0f;
        width = static_cast<float>(rect.right) / scale;
        height = static_cast<float>(rect.bottom) / scale;
    }
    UpdateD2DScrollbars(grid, width, height);
}

// The main window redraws at once (toolbar toggle, panels, grid).
void RedrawMainWindow() {
    // UpdateWindow paints before it returns, so the grid's state must be complete when this is
    // called.
    if (!g_mainWindowHwnd) return;
    InvalidateRect(g_mainWindowHwnd, nullptr, FALSE);
    UpdateWindow(g_mainWindowHwnd);
}

// Fill, border and text colours of one button state.
struct ButtonColours {
    D2D1_COLOR_F fill, border, text;
};

// Differs from kEnabled only in its grey text; fill and border are the same.
constexpr ButtonColours kDisabled = {{0.973f, 0.98f, 0.988f, 1}, {0.82f, 0.84f, 0.87f, 1}, {0.6f, 0.6f, 0.6f, 1}};
constexpr ButtonColours kEnabled = {{0.973f, 0.98f, 0.988f, 1}, {0.82f, 0.84f, 0.87f, 1}, {0.1f, 0.1f, 0.1f, 1}};
constexpr ButtonColours kHovered = {{0.902f, 0.929f, 0.961f, 1}, {0.65f, 0.75f, 0.85f, 1}, {0.1f, 0.1f, 0.1f, 1}};
constexpr ButtonColours kActive = {{0.875f, 0.906f, 0.941f, 1}, {0.6f, 0.7f, 0.8f, 1}, {0.1f, 0.1f, 0.1f, 1}};
constexpr ButtonColours kActiveHovered = {{0.816f, 0.855f, 0.91f, 1}, {0.6f, 0.7f, 0.8f, 1}, {0.1f, 0.1f, 0.1f, 1}};

// One brush is recoloured for each step, and the order matters: the fill would cover a border or
// text drawn before it. Without a format or text the empty box is still drawn. The caller keeps
// ownership of the brush, which is left in the last colour set.
void DrawButtonIn(ID2D1RenderTarget* target, float x, float y, float width, float height, const WCHAR* text,
                  const ButtonColours& colours, IDWriteTextFormat* format, ID2D1SolidColorBrush* brush) {
    if (!target || !brush) return;
    D2D1_RECT_F rect = {x, y, x + width, y + height};
    D2D1_ROUNDED_RECT rounded = D2D1::RoundedRect(rect, 4.0f, 4.0f);
    brush->SetColor(colours.fill);
    target->FillRoundedRectangle(rounded, brush);
    brush->SetColor(colours.border);
    target->DrawRoundedRectangle(rounded, brush, 2.0f);
    if (!format || !text) return;
    brush->SetColor(colours.text);
    target->DrawText(text, static_cast<UINT32>(std::char_traits<WCHAR>::length(text)), format, rect, brush,
                     D2D1_DRAW_TEXT_OPTIONS_CLIP);
}

// After the rows shown changed: row maps, scroll position, cache, scrollbars, window.
void RowsShownChanged(ExcelGrid* grid, double scrollY) {
    // The row maps come first, since the later steps work on the rows now shown, and the redraw
    // comes last because it paints at once. The cast drops any fraction of the scroll position:
    // 120.7 becomes 120.
    Grid_FollowShownRows(grid);
    Grid_SetScrollPosition(grid, true, static_cast<int64_t>(scrollY));
    InvalidateViewportCache(grid);
    UpdateScrollbars(grid);
    RedrawMainWindow();
}

}  // namespace

void Collection_GetPanelLayout(ExcelGrid* grid, CollectionPanelLayout* layout) {
    if (!layout) return;
    // Cleared before the engine check, so without an engine the caller gets an all-zero layout
    // instead of leftover values.
    std::memset(layout, 0, sizeof(*layout));
    if (!Grid_Engine(grid)) return;
    const SearchBox& box = grid->searchBox;
    layout->panel = SearchBox_GetLayout(grid);
    layout->addToCollectionEnabled = box.hasSearchResults && !box.resultsOutdated && box.searchResultsCount > 0;
    layout->fuzzyMode = box.typoCount > 0;
}

// Turns false once the results were added, so the same results are not offered twice.
// Collection_DrawPanelAt uses it to enable the first button.
bool Collection_CanAddSearchResults(const ExcelGrid* grid) {
    if (!grid) return false;
    const SearchBox& box = grid->searchBox;
    return box.hasSearchResults && box.searchResultsCount >= 1 && !box.searchResultsAddedToCollection;
}

void Collection_UpdateSize(ExcelGrid* grid) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle) return;
    grid->collectionSize = static_cast<uint64_t>(ss_collection_size(handle));
    PostToMainWindow(WM_GRID_SELECTION_CHANGED, 0, 0);
}

void Collection_AddSelected(ExcelGrid* grid) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle || Grid_RefuseWhileSaving(grid)) return;
    ss_collection_add_selected(handle);
    Collection_UpdateSize(grid);
}

void Collection_Remove(ExcelGrid* grid, int /*menuItemId: 13 and 15 remove alike*/) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle || Grid_RefuseWhileSaving(grid)) return;
    // Loaders read the row map that changes below.
    StopAllAsync(grid, 3000);
    // Taken before the rows change, so that RowsShownChanged can put the view back where it was.
    double scrollY = grid->scrollY;
    ss_collection_remove_selected(handle);
    // An empty collection under an active filter would show no rows. With three rows collected and
    // all three selected, the size falls to 0 and the filter goes off; with two selected, one row
    // remains and the filter stays on.
    if (ss_collection_size(handle) == 0 && grid->collectionFilterActive) {
        grid->collectionFilterActive = 0;
        ss_collection_toggle_filter(handle, false);
    }
    Grid_DropSelection(grid);
    Collection_UpdateSize(grid);
    RowsShownChanged(grid, scrollY);
}

void Collection_Clear(ExcelGrid* grid) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle || Grid_RefuseWhileSaving(grid)) return;
    if (grid->collectionFilterActive) ss_collection_toggle_filter(handle, false);
    Grid_DropSelection(grid);
    // An empty collection skips only this call; the selection is still dropped and the view
    // refreshed.
    if (ss_collection_size(handle) != 0) ss_collection_clear(handle);
    Collection_UpdateSize(grid);
    RowsShownChanged(grid, grid->scrollY);
}

void Collection_ToggleFilter(ExcelGrid* grid) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle || Grid_RefuseWhileSaving(grid)) return;
    bool on = !grid->collectionFilterActive;
    // Only turning the filter on needs collected rows; turning it off goes through even when the
    // collection is empty.
    if (on && ss_collection_size(handle) == 0) return;
    ss_collection_toggle_filter(handle, on);
    // The selection holds displayed row numbers, and the same number can mean another row once the
    // filter changes.
    Grid_DropSelection(grid);
    Collection_UpdateSize(grid);
    RowsShownChanged(grid, 0.0f);
}

void Collection_SelectAllVisible(ExcelGrid* grid) {
    // Selecting all takes the displayed rows: the collected ones under the
    // collection filter, every row otherwise.
    if (!Grid_Engine(grid) || Grid_GetLogicalRowCount(grid) < 1) return;
    SelectAll(grid);
}

void Collection_ResetForNewFile(ExcelGrid* grid) {
    if (!grid) return;
    // The engine keeps its collection across loads: rows of the old file must
    // not stay collected in the new one.
    Collection_Clear(grid);
    // Reset after Collection_Clear, which needs the flag to know whether to turn off the engine's
    // filter. Reset here as well because Collection_Clear returns early without an engine or
    // during a save.
    grid->collectionFilterActive = 0;
    grid->collectionSize = 0;
}

void Collection_DrawButton(ID2D1RenderTarget* target, float x, float y, float width, float height, const WCHAR* text,
                           bool hover, bool enabled, IDWriteTextFormat* format, ID2D1SolidColorBrush* brush) {
    // Disabled wins over hover, so a greyed button does not light up under the pointer.
    const ButtonColours& colours = !enabled ? kDisabled : hover ? kHovered : kEnabled;
    DrawButtonIn(target, x, y, width, height, text, colours, format, brush);
}

void Collection_DrawToggleButton(ID2D1RenderTarget* target, float x, float y, float width, float height,
                                 const WCHAR* text, bool active, bool hover, bool enabled, IDWriteTextFormat* format,
                                 ID2D1SolidColorBrush* brush) {
    // The active colours need both flags; a disabled toggle is drawn grey even while active.
    if (!active || !enabled) {
        Collection_DrawButton(target, x, y, width, height, text, hover, enabled, format, brush);
        return;
    }
    DrawButtonIn(target, x, y, width, height, text, hover ? kActiveHovered : kActive, format, brush);
}

void Collection_DrawButtons(ID2D1RenderTarget* target, ExcelGrid* grid, const CollectionButtonsState& state, float y,
                            float height, float* x, IDWriteTextFormat* format) {
    if (!target || !Grid_Engine(grid) || !x) return;
    if (format) {
        // The alignment stays set on the caller's format after this returns.
        format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER);
        format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    }
    ID2D1SolidColorBrush* brush = nullptr;
    // On failure nothing is drawn and *x does not move. The starting black is never seen, as
    // DrawButtonIn sets a colour before each use.
    if (FAILED(target->CreateSolidColorBrush(D2D1_COLOR_F{0, 0, 0, 1}, &brush)) || !brush) return;
    bool collected = grid->collectionSize != 0;
    // Each advance is the button's width plus a gap of 8. Starting with *x at 10, the buttons
    // begin at 10, 148 and 261.735, and *x ends at 329.735.
    Collection_DrawButton(target, *x, y, collection_button::kAddWidth, height, u"Add to Collection", state.addHover,
                          state.addEnabled, format, brush);
    *x += collection_button::kAddAdvance;
    Collection_DrawToggleButton(target, *x, y, collection_button::kShowWidth, height, u"Show Collection",
                                grid->collectionFilterActive != 0, state.showHover, collected, format, brush);
    *x += collection_button::kShowAdvance;
    Collection_DrawButton(target, *x, y, collection_button::kClearWidth, height, u"Clear", state.clearHover, collected,
                          format, brush);
    *x += collection_button::kClearAdvance;
    // The brush belongs to this call, so a return added above must release it too.
    brush->Release();
}

void Collection_DrawPanelAt(ID2D1RenderTarget* target, ExcelGrid* grid, float y, float height, float* x,
                            IDWriteTextFormat* format) {
    if (!grid) return;
    const SearchBox& box = grid->searchBox;
    // The values follow the field order of CollectionButtonsState. All four are bool, so
    // reordering the fields would swap states without a compile error.
    CollectionButtonsState state = {Collection_CanAddSearchResults(grid), box.addCollectionHover != 0,
                                    box.showCollectionHover != 0, box.clearCollectionHover != 0};
    Collection_DrawButtons(target, grid, state, y, height, x, format);
}
