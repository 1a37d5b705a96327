#pragma once
// Collections: a set of rows the user gathers (usually the rows a search
// found) and can then show alone, as a filter. The engine keeps the set per
// handle; the grid mirrors whether the collection filter is on and keeps the
// last size it read. Also the three collection buttons of the docked search
// panel and that panel's layout. UI thread only; every operation needs the
// grid and an engine handle and does nothing without them.

#include "grid/grid.h"

// Where the docked search panel's controls go, computed afresh for each paint,
// click and pointer move. Buttons share one row (buttonY, buttonHeight); the
// input and the labels share another (inputY, inputHeight).
struct CollectionPanelLayout {
    float inputX, inputY, inputWidth, inputHeight;
    float columnLabelX, columnLabelWidth;
    float columnBoxX, columnBoxWidth;
    float buttonY, buttonHeight;
    float searchX, searchWidth;
    float previousX, previousWidth;
    float searchAllX, searchAllWidth;
    float countX, countWidth;
    float typoLabelX, typoLabelWidth;
    float typoX, typoY, typoWidth, typoHeight, typoGap;  // typo button i starts at typoX + i * (typoWidth + typoGap)
    float collectionX;                                   // first collection button, on the button row
    float closeX, closeY, closeSize;
    int32_t addToCollectionEnabled;  // results of a completed, current search exist
    int32_t fuzzyMode;               // a typo count above 0 is chosen
};

// The panel's geometry from its rectangle's left, top and width, the grid's
// row-header width, the panel height and the scaled base font size. Zeroes
// the record first; the two flags stay 0.
void Collection_ComputePanelLayout(float panelX, float panelY, float panelWidth, float rowHeaderWidth,
                                   float panelHeight, float fontSize, CollectionPanelLayout* layout);

// Button widths and the distances from one button's left edge to the next.
constexpr float kAddCollectionWidth = 130.0f, kAddCollectionAdvance = 138.0f;
constexpr float kShowCollectionWidth = 105.735f, kShowCollectionAdvance = 113.735f;
constexpr float kClearCollectionWidth = 60.0f, kClearCollectionAdvance = 68.0f;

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
