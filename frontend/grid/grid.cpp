/*
 * Builds, resets and frees the record of one table view, and gives the painters and editors its
 * cell text, metrics, zoom, brushes and text formats. Callers name a cell by column and physical
 * row: a read tries the viewport cache and then the engine, while a write goes to the engine first
 * and then patches the cache or drops it. The engine client has a life of its own inside the
 * record's: Grid_InitSpreadsheet attaches it, and Grid_DestroySpreadsheet needs the record, so it
 * must run before DestroyGrid. Graphic resources can be remade at any time from the render target,
 * the text factory and the zoom kept in the record.
 */
#include "grid/background_edits.h"
#include "grid/grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "grid/cell_editor.h"
#include "grid/clipboard.h"
#include "grid/collections.h"
#include "grid/context_menu.h"
#include "grid/formula_row.h"
#include "grid/grid_animations.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "shell/background_operations.h"
#include "grid/grid_scrollbars.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "panels/formula_panel.h"
#include "platform/system.h"
#include "platform/window_api.h"
#include "platform/window_surface.h"
#include "shell/font_size.h"
#include "shell/graphics_utils.h"
#include "shell/main_window_handle.h"

namespace {

constexpr float kDefaultColumnWidth = 100.0f;
constexpr int kDefaultRowHeight = 29;

// Frees the strings but not the array holding them. Each entry goes back to null, which means "no
// text", so the array can be filled again or passed here a second time. The count must not exceed
// the array's length.
void FreeTextArray(WCHAR** texts, int count) {
    if (!texts) return;
    for (int i = 0; i < count; ++i) {
        delete[] texts[i];
        texts[i] = nullptr;
    }
}

// Returns null when the format cannot be made, and the callers store that null, so code using a
// format has to test for it. Only left-aligned formats, the cells' kind, have wrapping turned off.
IDWriteTextFormat* MakeFormat(IDWriteFactory* factory, DWRITE_FONT_WEIGHT weight, float size,
                              DWRITE_TEXT_ALIGNMENT align, DWRITE_PARAGRAPH_ALIGNMENT paragraph) {
    IDWriteTextFormat* format = nullptr;
    if (FAILED(factory->CreateTextFormat(u"PT Mono", nullptr, weight, DWRITE_FONT_STYLE_NORMAL,
                                         DWRITE_FONT_STRETCH_NORMAL, size, u"", &format)))
        return nullptr;
    format->SetTextAlignment(align);
    format->SetParagraphAlignment(paragraph);
    if (align == DWRITE_TEXT_ALIGNMENT_LEADING) format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    return format;
}

// The size comes from the main window's DPI times the cell zoom, so this has to run again after
// either changes.
void CreateCellFormat(ExcelGrid* grid) {
    ReleaseAndClear(grid->cellFormat);
    grid->cellFormat = MakeFormat(grid->dwriteFactory, DWRITE_FONT_WEIGHT_NORMAL,
                                  FontSize_GetScaled(MainWindowDpi(), 1.25f) * grid->cellFontZoom,
                                  DWRITE_TEXT_ALIGNMENT_LEADING, DWRITE_PARAGRAPH_ALIGNMENT_NEAR);
}

// Header formats: at creation (initial) and after a DPI change they differ
// in weight and size.
void CreateHeaderFormats(ExcelGrid* grid, bool initial) {
    ReleaseAndClear(grid->rowNumberFormat);
    ReleaseAndClear(grid->columnLabelFormat);
    // With a base of 12 and a header zoom of 1, the initial sizes are 16.8 for row numbers and
    // 17.4 for column labels; later rebuilds give 12 and 13.5, in heavier weights.
    float base = FontSize_GetScaled(MainWindowDpi(), 1.0f);
    float rowSize = initial ? base * 1.4f : base;
    float labelSize = initial ? base * 1.45f : base + 1.5f;
    grid->rowNumberFormat =
        MakeFormat(grid->dwriteFactory, initial ? DWRITE_FONT_WEIGHT_NORMAL : DWRITE_FONT_WEIGHT_MEDIUM,
                   rowSize * grid->headerFontZoom, DWRITE_TEXT_ALIGNMENT_CENTER, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    grid->columnLabelFormat =
        MakeFormat(grid->dwriteFactory, initial ? DWRITE_FONT_WEIGHT_MEDIUM : DWRITE_FONT_WEIGHT_SEMI_BOLD,
                   labelSize * grid->headerFontZoom, DWRITE_TEXT_ALIGNMENT_CENTER, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
}

// The row the engine's cell functions take for a physical row: its logical
// number while the row maps are in force; -1 for a hidden row.
int EngineRow(const ExcelGrid* grid, int physicalRow) {
    // Without a filter the two numberings are the same and the maps are not consulted.
    return grid->filterActive ? Grid_PhysicalToLogicalRow(grid, physicalRow) : physicalRow;
}

// Checks against the physical row count, so a row hidden by a filter still passes; EngineRow is
// what turns that one away.
bool CellArgumentsValid(const ExcelGrid* grid, int column, int physicalRow) {
    return grid && column >= 0 && column < grid->colCount && physicalRow >= 0 && physicalRow < grid->rowCount;
}

}  // namespace

void Grid_FormatColumnLabel(int index, WCHAR* buffer, int capacity) {
    if (!buffer || capacity < 1) return;
    WCHAR label[4] = {0, 0, 0, 0};
    if (index >= 0 && index < 26) {
        label[0] = static_cast<WCHAR>(u'A' + index);
    } else if (index > 701 || index < 0) {
        label[0] = label[1] = label[2] = u'?';
    } else {
        label[0] = static_cast<WCHAR>(u'A' + (index - 26) / 26);
        label[1] = static_cast<WCHAR>(u'A' + (index - 26) % 26);
    }
    int i = 0;
    for (; i < capacity - 1 && label[i]; ++i) buffer[i] = label[i];
    buffer[i] = 0;
}

void Grid_GetColumnLabel(int index, WCHAR* buffer, int capacity) { Grid_FormatColumnLabel(index, buffer, capacity); }

ExcelGrid* CreateGrid(int cols, int rows) {
    if (cols < 0 || rows < 0) return nullptr;
    ExcelGrid* grid = new (std::nothrow) ExcelGrid();
    if (!grid) return nullptr;
    grid->colCount = cols;
    grid->rowCount = rows;
    // The trailing parentheses zero every entry, so text pointers start as null and flags as 0.
    // The per-column arrays get at least one entry even for a grid without columns.
    grid->columns = new (std::nothrow) GridColumn[std::max(cols, 1)]();
    grid->filterTexts = new (std::nothrow) WCHAR*[std::max(cols, 1)]();
    grid->formulaResults = new (std::nothrow) WCHAR*[kFormulaRowColumns]();
    grid->formulaNames = new (std::nothrow) WCHAR*[kFormulaRowColumns]();
    grid->formulaHasResult = new (std::nothrow) int32_t[kFormulaRowColumns]();
    grid->formulaSelFlags = new (std::nothrow) int32_t[kFormulaRowColumns]();
    // The allocations do not throw, so one check covers them all. DestroyGrid then frees whichever
    // arrays were made, which means it must also cope with a record whose menu, cache and panels
    // were not set up yet.
    if (!grid->columns || !grid->filterTexts || !grid->formulaResults ||
        !grid->formulaNames || !grid->formulaHasResult || !grid->formulaSelFlags) {
        DestroyGrid(grid);
        return nullptr;
    }
    ContextMenu_Init(grid);
    ViewportCache_Init(grid);
    InitFormulaPanel(grid);
    InitReplaceBox(grid);
    AnimationSystem_Init(grid);
    InitSearchBox(grid);
    if (!grid->animations.entries) {
        DestroyGrid(grid);
        return nullptr;
    }
    for (int c = 0; c < cols; ++c) {
        grid->columns[c].width = kDefaultColumnWidth;
        Grid_FormatColumnLabel(c, grid->columns[c].label, 4);
    }
    grid->rows.reset(kDefaultRowHeight);
    // No row map exists yet, so every physical row is a displayed one.
    grid->logicalRowCount = rows;
    return grid;
}

SS_Spreadsheet* Grid_Engine(const ExcelGrid* grid) {
    return grid && grid->spreadsheet ? grid->spreadsheet->handle : nullptr;
}

// Leaves the text factory pointer alone, because the grid does not own it;
// Grid_RecreateTextFormats can therefore still make formats afterwards.
void Grid_ReleaseDeviceResources(ExcelGrid* grid) {
    if (!grid) return;
    ReleaseAndClear(grid->gridLineBrush);
    ReleaseAndClear(grid->headerBrush);
    ReleaseAndClear(grid->selectionBrush);
    ReleaseAndClear(grid->textBrush);
    ReleaseAndClear(grid->selectedRowHeaderBrush);
    ReleaseAndClear(grid->backgroundBrush);
    ReleaseAndClear(grid->highlightBrush);
    ReleaseAndClear(grid->accentBrush);
    ReleaseAndClear(grid->whiteBrush);
    ReleaseAndClear(grid->cellFormat);
    ReleaseAndClear(grid->rowNumberFormat);
    ReleaseAndClear(grid->columnLabelFormat);
    ReleaseAndClear(grid->badgeFormat);
    ReleaseAndClear(grid->typography);
}

// Accepts null. The engine client is not destroyed in this body: Grid_DestroySpreadsheet has to
// have done that while the record still existed.
void DestroyGrid(ExcelGrid* grid) {
    if (!grid) return;
    // Loaders first: none may touch the record once it is being freed.
    ViewportCache_Free(grid);
    ViewportCache_Shutdown(grid);
    InlineEditor_Free(grid);
    ContextMenu_Destroy(grid);
    DestroyFormulaPanel(grid);
    SearchBox_Destroy(grid);
    ReplaceBox_Free(grid);
    // Comes before the formula texts and flags are freed, since the calculations hand their
    // results to those arrays.
    FormulaRow_StopCalculations(grid);
    // Relies on colCount matching the length of filterTexts, so code that changes the number of
    // columns must keep the two in step. The formula arrays have a fixed length instead.
    FreeTextArray(grid->filterTexts, grid->colCount);
    FreeTextArray(grid->formulaResults, kFormulaRowColumns);
    FreeTextArray(grid->formulaNames, kFormulaRowColumns);
    delete[] grid->filterTexts;
    delete[] grid->formulaResults;
    delete[] grid->formulaNames;
    delete[] grid->formulaHasResult;
    delete[] grid->formulaSelFlags;
    Grid_ClearRowMapping(grid);
    AnimationSystem_Cleanup(grid);
    delete[] grid->columns;
    Grid_ReleaseDeviceResources(grid);
    delete grid;
}

// Only the two header sizes depend on the zoom: at 1.2 they become 30 and 72. The DPI scale is
// stored and not multiplied into any metric here.
void InitGridMetrics(ExcelGrid* grid, float dpiScale) {
    if (!grid) return;
    grid->dpiScale = dpiScale;
    // The zoom stays in force: header sizes follow it as cells and fonts do.
    grid->columnHeaderHeight = 25.0f * grid->zoom;
    grid->rowHeaderWidth = 60.0f * grid->zoom;
    grid->headerTop = 3.0f;
    grid->bottomReserve = 28.8f;
    grid->scrollbarSize = 20.0f;
    grid->filterRowHeight = 25.0f;
}

// Brushes belong to the render target that made them, so this must run again with every new
// target. The old set is released first, which lets it be called repeatedly without leaking.
void InitGridResources(ExcelGrid* grid, ID2D1RenderTarget* target, IDWriteFactory* factory) {
    if (!grid || !target) return;
    Grid_ReleaseDeviceResources(grid);
    target->CreateSolidColorBrush(D2D1::ColorF(0.8f, 0.8f, 0.8f, 1.0f), &grid->gridLineBrush);
    target->CreateSolidColorBrush(D2D1::ColorF(0.9f, 0.9f, 0.9f, 1.0f), &grid->headerBrush);
    // An alpha of 0.3 lets whatever lies under the selection show through.
    target->CreateSolidColorBrush(D2D1::ColorF(0.2f, 0.5f, 0.9f, 0.3f), &grid->selectionBrush);
    target->CreateSolidColorBrush(D2D1::ColorF(0.0f, 0.0f, 0.0f, 1.0f), &grid->textBrush);
    target->CreateSolidColorBrush(D2D1::ColorF(1.0f, 1.0f, 0.8f, 0.5f), &grid->selectedRowHeaderBrush);
    target->CreateSolidColorBrush(D2D1::ColorF(0.95f, 0.95f, 0.95f, 1.0f), &grid->backgroundBrush);
    target->CreateSolidColorBrush(D2D1::ColorF(1.0f, 1.0f, 1.0f, 1.0f), &grid->highlightBrush);
    target->CreateSolidColorBrush(D2D1::ColorF(0.0f, 0.0f, 0.0f, 1.0f), &grid->accentBrush);
    target->CreateSolidColorBrush(D2D1::ColorF(1.0f, 1.0f, 1.0f, 1.0f), &grid->whiteBrush);
    grid->dwriteFactory = factory;
    // Without a text factory the brushes exist but the formats stay null, and the stored null
    // makes the later format rebuilds and text measuring skip their work.
    if (!factory) return;
    CreateCellFormat(grid);
    CreateHeaderFormats(grid, true);
    if (SUCCEEDED(factory->CreateTypography(&grid->typography))) {
        // Tabular figures give all digits one width, so numbers line up from row to row; lining
        // figures give them one height.
        grid->typography->AddFontFeature({DWRITE_FONT_FEATURE_TAG_TABULAR_FIGURES, 1});
        grid->typography->AddFontFeature({DWRITE_FONT_FEATURE_TAG_LINING_FIGURES, 1});
    }
}

void Grid_RecreateTextFormats(ExcelGrid* grid) {
    if (!grid || !grid->dwriteFactory) return;
    CreateCellFormat(grid);
    CreateHeaderFormats(grid, false);
    SearchBox_RecreateTextFormats(grid);
}

// Sizes are scaled by the ratio of new to old zoom, not recomputed from defaults, so widths and
// heights the user set keep their proportions. Going from 1 to 1.5 turns a width of 100 into 150,
// and then to 2 (ratio 1.33) into 200. The zoom is clamped before the ratio is taken: zooming in
// at 2 gives a ratio of 1 and nothing grows.
void Grid_SetZoom(ExcelGrid* grid, float zoom) {
    if (!grid) return;
    float newZoom = std::clamp(zoom, 0.5f, 2.0f);
    float ratio = newZoom / grid->zoom;
    for (int c = 0; c < grid->colCount; ++c) grid->columns[c].width *= ratio;
    grid->rows.scale(ratio);
    grid->zoom = newZoom;
    // Has to follow the scaling, as what the grid has derived from the old row heights no longer
    // fits.
    Grid_RowHeightsChanged(grid);
    grid->cellFontZoom = newZoom;
    grid->headerFontZoom = 0.9f * newZoom;
    grid->rowHeaderWidth *= ratio;
    grid->columnHeaderHeight *= ratio;
    // The status bar shows the zoom: it repaints with the main window.
    InvalidateMainWindow();
    // The cell font size includes cellFontZoom, so the format is rebuilt after that field is set.
    if (grid->dwriteFactory) CreateCellFormat(grid);
}

void Grid_ZoomIn(ExcelGrid* grid) {
    if (grid) Grid_SetZoom(grid, grid->zoom * 1.1f);
}

void Grid_ZoomOut(ExcelGrid* grid) {
    if (grid) Grid_SetZoom(grid, grid->zoom / 1.1f);
}

namespace {

// The width a cell's text takes when drawn in the cell font on one line; 0
// without a text system to measure with.
float DrawnTextWidth(ExcelGrid* grid, LPCWSTR text, size_t length) {
    if (!grid->dwriteFactory || !grid->cellFormat || length == 0) return 0.0f;
    IDWriteTextLayout* layout = nullptr;
    // The layout box is far wider than any column, and wrapping is off, so the measure is the
    // text's natural width and not that of a box it was fitted into.
    if (FAILED(grid->dwriteFactory->CreateTextLayout(text, static_cast<UINT32>(length), grid->cellFormat, 100000.0f,
                                                     1000.0f, &layout)))
        return 0.0f;
    layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    DWRITE_TEXT_METRICS metrics{};
    // Trailing spaces count, so a text ending in blanks is measured with them.
    float width = SUCCEEDED(layout->GetMetrics(&metrics)) ? metrics.widthIncludingTrailingWhitespace : 0.0f;
    layout->Release();
    return width;
}

}  // namespace

// Takes the larger of an estimate by length and the width as drawn, from at most five rows, and
// keeps it within 80 and 400. Ten characters estimate to 8 * 10 + 20 = 100, times 1.05 = 105; if
// they draw 110.2 wide at scale 1, 111 + 9 = 120 wins. A column with no text in those rows starts
// from 50, reaches 52.5 and ends at 80.
bool Grid_AutoFitColumn(ExcelGrid* grid, int column) {
    if (!grid || column < 0 || column >= grid->colCount) return false;
    int sampled = std::min(grid->rowCount, 5);
    float width = 50.0f, drawn = 0.0f;
    const float scale = grid->dpiScale > 0 ? grid->dpiScale : 1.0f;
    // A column past the engine's last one has no cells to read, so it gets a plain width of 100.
    if (grid->spreadsheet && column >= GetColumnCount(grid->spreadsheet)) {
        grid->columns[column].width = 100.0f;
        return true;
    }
    for (int r = 0; r < sampled; ++r) {
        // The returned text may sit in a buffer the next read reuses, so it is measured before the
        // loop moves on.
        LPCWSTR text = grid->spreadsheet ? SpreadsheetWrapper_GetCellText(grid->spreadsheet, column, r)
                                         : GetCellValue(grid, column, r);
        size_t length = text ? std::char_traits<char16_t>::length(text) : 0;
        if (length == 0) continue;
        width = std::max(width, 8.0f * static_cast<float>(length) + 20.0f);
        // The cell draws its text 4 units in from either edge, so the text
        // as drawn must fit within those insets (with a unit to spare).
        drawn = std::max(drawn, std::ceil(DrawnTextWidth(grid, text, length)) + 9.0f * scale);
    }
    grid->columns[column].width = std::clamp(std::max(width * 1.05f, drawn), 80.0f, 400.0f);
    return true;
}

void Grid_AutoFitAllColumns(ExcelGrid* grid) {
    if (!grid) return;
    for (int c = 0; c < grid->colCount; ++c) Grid_AutoFitColumn(grid, c);
}

// Bad arguments, a missing engine client and a hidden row all read as empty text, so callers need
// no null check.
LPCWSTR GetCellValue(ExcelGrid* grid, int column, int physicalRow) {
    if (!CellArgumentsValid(grid, column, physicalRow) || !grid->spreadsheet) return u"";
    // Null here means either "not cached" or "cached as empty". The next check tells them apart
    // and spares an engine read for every blank cell.
    if (const WCHAR* cached = GetFromViewportCache(grid, column, physicalRow)) return cached;
    if (ViewportCache_Contains(grid, column, physicalRow)) return u"";  // cached as empty
    int engineRow = EngineRow(grid, physicalRow);
    if (engineRow < 0) return u"";
    LPCWSTR text = SpreadsheetWrapper_GetCellText(grid->spreadsheet, column, engineRow);
    return text ? text : u"";
}

LPCWSTR Grid_GetCellValue(ExcelGrid* grid, int column, int physicalRow) {
    return GetCellValue(grid, column, physicalRow);
}

namespace {

// Writes a cell and patches the viewport cache; false when the engine refused.
bool StoreCell(ExcelGrid* grid, int column, int physicalRow, LPCWSTR text) {
    if (!CellArgumentsValid(grid, column, physicalRow) || !grid->spreadsheet) return false;
    int engineRow = EngineRow(grid, physicalRow);
    // Null and "" both clear the cell in the engine, and the cache holds null for it, its mark for
    // an empty cell.
    bool empty = !text || !text[0];
    int ok = 0;
    if (engineRow >= 0)
        ok = empty ? SpreadsheetWrapper_ClearCell(grid->spreadsheet, column, engineRow)
                   : SpreadsheetWrapper_SetCellText(grid->spreadsheet, column, engineRow, text);
    // A refused write leaves the cell's state uncertain, and a cell outside the cache has no entry
    // to patch, so in both cases the whole cache is dropped. The result still tells the two apart.
    if (!ok || !ViewportCache_Contains(grid, column, physicalRow)) {
        InvalidateViewportCache(grid);
        return ok != 0;
    }
    int logical = Grid_PhysicalToLogicalRow(grid, physicalRow);
    // The cache is indexed by displayed rows from its own start: with a start row of 100,
    // displayed row 105 is entry 5. Indexing by physical row would hit the wrong entry under a
    // filter.
    WCHAR*& entry = grid->cache.cells[logical - grid->cacheStartRow][column - grid->cacheStartCol];
    delete[] entry;
    entry = nullptr;
    if (!empty) {
        size_t length = std::char_traits<char16_t>::length(text);
        entry = new WCHAR[length + 1];
        std::memcpy(entry, text, (length + 1) * sizeof(WCHAR));
    }
    ViewportCache_AfterCellWritten(grid);
    return true;
}

}  // namespace

void SetCellValue(ExcelGrid* grid, int column, int physicalRow, LPCWSTR text) {
    StoreCell(grid, column, physicalRow, text);
}

bool Grid_SetCellValue(ExcelGrid* grid, int column, int physicalRow, LPCWSTR text) {
    return StoreCell(grid, column, physicalRow, text);
}

void Grid_TableChanged(ExcelGrid* grid) {
    FormulaRow_RecalculateAll(grid);
    PostToMainWindow(WM_GRID_DATA_CHANGED, 1, 0);
}

// Runs the global set-up only if it has not been done. The client pointer is overwritten without a
// look at the old one, so the grid must not have a client when this is called.
bool Grid_InitSpreadsheet(ExcelGrid* grid) {
    if (!grid) return false;
    if (!SpreadsheetWrapper_IsInitialized() && !SpreadsheetWrapper_GlobalInit()) return false;
    SpreadsheetClient* client = SpreadsheetWrapper_Create();
    if (!client) return false;
    grid->spreadsheet = client;
    SpreadsheetWrapper_SetCacheSize(client, 10000);
    return true;
}

// Everything that may still use the engine handle is stopped or released before the client goes;
// new background work on the engine needs its own line ahead of the destroy call. Setting the
// pointer to null makes a second call do nothing and later cell reads return empty text.
void Grid_DestroySpreadsheet(ExcelGrid* grid) {
    if (!grid || !grid->spreadsheet) return;
    ReplaceBox_OnSpreadsheetDestroy(grid);
    // No loader may read the handle once it is gone.
    FormulaRow_StopCalculations(grid);
    StopAllAsync(grid, 3000);
    Grid_DropQueuedSteps(grid);
    Grid_ReleaseHistoryStep(grid);
    Grid_ReleaseRowDelete(grid);
    Grid_ReleaseIndexRebuild(grid);
    Grid_CancelRowMapFetch(grid);
    Clipboard_CancelPaste(grid);
    BackgroundEdits_CancelClear(grid);
    SearchBox_ReleaseOperations(grid);
    FlushEndedOperations();
    SpreadsheetWrapper_Destroy(grid->spreadsheet);
    grid->spreadsheet = nullptr;
}

// Clears the selection and the current cell only; the table's cells are not touched. Marking the
// ranges as not known, unlike Grid_RefreshSelectionRanges, says that the engine has not been asked
// yet.
void GridClearData(ExcelGrid* grid) {
    if (!grid) return;
    Grid_ClearSelection(grid);
    SetSingleSelection(grid, -1, -1);
    grid->rangeSelected = 0;
    grid->selStartCol = grid->selStartRow = grid->selEndCol = grid->selEndRow = -1;
    grid->currentColumn = grid->currentRow = -1;
    grid->selectionRanges.clear();
    grid->selectionRangesKnown = 0;
}

void Grid_ResetForNewFile(ExcelGrid* grid) {
    if (!grid) return;
    CloseInlineEditor(grid, false);
    CloseContextMenu(grid);
    GridClearData(grid);
    SearchBox_OnGridReset(grid);
    ReplaceBox_OnGridReset(grid);
    // Steps asked of the table before belong to it, not to the new one.
    Grid_DropQueuedSteps(grid);
    Collection_ResetForNewFile(grid);
    FreeTextArray(grid->filterTexts, grid->colCount);
    grid->filterActive = 0;
    grid->activeFilterColumn = -1;
    grid->filterSelAnchor = grid->filterSelEnd = -1;
    grid->filterSelecting = 0;
    grid->filterHeld.clear();
    // The formula arrays stop at kFormulaRowColumns: a table of 1500 columns clears 1000 entries,
    // one of 20 clears 20.
    int formulaColumns = std::min(grid->colCount, kFormulaRowColumns);
    // Comes before the texts are freed, so that no result of the old table is shown in the new
    // one's columns.
    FormulaRow_CancelCalculations(grid);
    FreeTextArray(grid->formulaResults, formulaColumns);
    FreeTextArray(grid->formulaNames, formulaColumns);
    for (int c = 0; c < formulaColumns; ++c) grid->formulaHasResult[c] = grid->formulaSelFlags[c] = 0;
    grid->formulaSelStart = grid->formulaSelEnd = -1;
    FormulaPanel_OnGridReset(grid);
    // No loader of the old file's view may outlive the reset.
    StopAllAsync(grid, 3000);
    InvalidateViewportCache(grid);
    Grid_ClearRowMapping(grid);
    // The old table's row records go (their heights belong to its rows): an
    // empty view's rows until the new table's arrive.
    grid->rows.reset(kDefaultRowHeight);
    // The row maps are gone by now, so the displayed and physical counts must be equal. Column
    // count and widths stay as they were.
    grid->rowCount = grid->logicalRowCount = kEmptyViewRows;
    Grid_RowHeightsChanged(grid);
    grid->scrollX = grid->scrollY = 0;
    // The offset and the scrollbar position are two copies of one value and have to be reset
    // together.
    grid->vScrollbar.position = grid->hScrollbar.position = 0;
    grid->currentColumn = grid->currentRow = -1;
    grid->lastClickedRowHeader = -1;
}

// The cell area is what the headers, filter row, docked panel, formula band and scrollbars leave.
// With default metrics, filters and formula row shown and no docked panel, an 800 by 600 view
// gives top 3 + 25 + 25 = 53, bottom 600 - 62 - 20 = 518, left 60 and right 780. Nothing is
// clamped, so a very small view yields a negative width or height.
GridContentRect Grid_GetContentRect(const ExcelGrid* grid, float viewWidth, float viewHeight) {
    GridContentRect rect = {0, 0, 0, 0, 0, 0};
    if (!grid) return rect;
    rect.top = grid->headerTop + grid->columnHeaderHeight + (grid->filtersVisible ? grid->filterRowHeight : 0.0f);
    rect.bottom = viewHeight - grid->dockedPanelHeight -
                  (grid->formulaRowVisible ? 2 * grid->formulaLineHeight + 2 : 0.0f) - grid->scrollbarSize;
    rect.left = grid->rowHeaderWidth;
    rect.right = viewWidth - grid->scrollbarSize;
    rect.height = rect.bottom - rect.top;
    rect.width = rect.right - rect.left;
    return rect;
}

void Grid_InvalidateWindow(ExcelGrid* grid) {
    if (grid && grid->hwnd) InvalidateRect(grid->hwnd, nullptr, FALSE);
}

void Grid_SetStatusNotice(ExcelGrid* grid, const std::u16string& text) {
    // Ending a notice when none is set returns early and saves a repaint. Setting the same text
    // again restarts its time.
    if (!grid || (text.empty() && grid->statusNotice.empty())) return;
    grid->statusNotice = text;
    grid->statusNoticeTick = GetTickCount();
    InvalidateMainWindow();
}

// The pointer is into the grid's own string and lasts until the next notice is set. An expired
// notice is merely no longer returned; its text stays stored.
const WCHAR* Grid_StatusNotice(const ExcelGrid* grid) {
    // The unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to
    // 0x00000100 is 0x200, or 512 ms.
    if (!grid || grid->statusNotice.empty() || GetTickCount() - grid->statusNoticeTick >= kStatusNoticeMs) return nullptr;
    return grid->statusNotice.c_str();
}

// Keeps the offset used for drawing and the scrollbar's position equal. The position is taken as
// given, without limiting it to the content, and no repaint is asked for.
void Grid_SetScrollPosition(ExcelGrid* grid, bool vertical, int64_t position) {
    if (!grid) return;
    if (vertical) {
        grid->scrollY = static_cast<double>(position);
        grid->vScrollbar.position = position;
    } else {
        grid->scrollX = static_cast<double>(position);
        grid->hScrollbar.position = position;
    }
}

void Grid_RefreshSelectionRanges(ExcelGrid* grid) {
    if (!grid) return;
    grid->selectionRanges.clear();
    // Set before the engine is asked, so a missing handle, an error or an empty selection all
    // count as a known answer of no ranges.
    grid->selectionRangesKnown = 1;
    if (!grid->spreadsheet || !grid->spreadsheet->handle) return;
    int32_t count = 0;
    if (ss_get_selection_count(grid->spreadsheet->handle, &count) != 0 || count < 1) return;
    grid->selectionRanges.resize(static_cast<size_t>(count));
    int32_t written = 0;
    if (ss_get_selection_ranges(grid->spreadsheet->handle, grid->selectionRanges.data(), count, &written) != 0)
        written = 0;
    // Trims the list to what the engine really wrote: a count of 3 with 2 written leaves 2, and a
    // failed read leaves none, so no blank records are taken for ranges.
    grid->selectionRanges.resize(static_cast<size_t>(std::max(written, 0)));
}
