#pragma once
// Collections: a set of rows the user gathers (usually the rows a search
// found) and can then show alone, as a filter. The engine keeps the set per
// handle; the grid mirrors whether the collection filter is on and keeps the
// last size it read. Also the three collection buttons of the docked search
// panel. UI thread only; every operation needs the grid and an engine handle
// and does nothing without them.

#include "grid/grid.h"

// Button widths and the distances from one button's left edge to the next.
namespace collection_button {
constexpr float kAddWidth = 130.0f, kAddAdvance = 138.0f;
constexpr float kShowWidth = 105.735f, kShowAdvance = 113.735f;
constexpr float kClearWidth = 60.0f, kClearAdvance = 68.0f;
}  // namespace collection_button

// Adds the engine's selected rows to the collection (each row once), then
// refreshes the cached size and tells the main window.
void Collection_AddSelected(ExcelGrid* grid);
// Removes the engine's selected rows from the collection (row-header menu
// items 13 and 15); the selection is cleared, the scroll position kept, and
// the collection filter turned off once nothing is collected.
void Collection_Remove(ExcelGrid* grid, int menuItemId);
// Empties the collection, turns its filter off and clears the selection.
void Collection_Clear(ExcelGrid* grid);
// Shows only the collected rows, or every row again; turning the filter on
// with an empty collection is refused. Clears the selection, scrolls to the top.
void Collection_ToggleFilter(ExcelGrid* grid);
// Selects every displayed row (the collected ones under the collection filter).
void Collection_SelectAllVisible(ExcelGrid* grid);
// Cached size from the engine; tells the main window.
void Collection_UpdateSize(ExcelGrid* grid);
// Before another file is loaded: nothing collected, the filter off.
void Collection_ResetForNewFile(ExcelGrid* grid);

// One push button: a rounded rectangle, filled and outlined, its text centred.
void Collection_DrawButton(ID2D1RenderTarget* target, float x, float y, float width, float height, const WCHAR* text,
                           bool hover, bool enabled, IDWriteTextFormat* format, ID2D1SolidColorBrush* brush);
// The "Show Collection" toggle: the push button, in its own colours while active.
void Collection_DrawToggleButton(ID2D1RenderTarget* target, float x, float y, float width, float height,
                                 const WCHAR* text, bool active, bool hover, bool enabled, IDWriteTextFormat* format,
                                 ID2D1SolidColorBrush* brush);

// What the buttons show besides the collection itself: whether "Add to
// Collection" may be used and which button the pointer is over.
struct CollectionButtonsState {
    bool addEnabled;
    bool addHover, showHover, clearHover;
};
// Draws "Add to Collection", "Show Collection" and "Clear" from *x on the
// row (y, height) and advances *x past them; the format is set to centred text.
void Collection_DrawButtons(ID2D1RenderTarget* target, ExcelGrid* grid, const CollectionButtonsState& state, float y,
                            float height, float* x, IDWriteTextFormat* format);
