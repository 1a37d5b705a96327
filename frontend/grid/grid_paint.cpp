#include "grid/grid_paint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "grid/background_edits.h"
#include "grid/cell_editor.h"
#include "grid/context_menu.h"
#include "grid/filter_row.h"
#include "grid/formula_row.h"
#include "grid/grid_animations.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "panels/formula_panel.h"
#include "panels/search_execution.h"

namespace {

// Longest text laid out for one cell: more never fits a cell, and a huge
// text would make a slow frame.
constexpr size_t kMaxDrawnUnits = 512;

const D2D1_COLOR_F kMarkedHeader = {1.0f, 1.0f, 0.8f, 1.0f};
const D2D1_COLOR_F kMenuHeader = {186 / 255.0f, 219 / 255.0f, 240 / 255.0f, 1.0f};
const D2D1_COLOR_F kFilteredHeader = {0.85f, 0.92f, 0.98f, 1.0f};
const D2D1_COLOR_F kHeaderBackground = {0.9f, 0.9f, 0.9f, 1.0f};
const D2D1_COLOR_F kSelectionBorder = {0.2f, 0.5f, 0.9f, 1.0f};
const D2D1_COLOR_F kSelectionColour = {0.2f, 0.5f, 0.9f, 0.3f};
const D2D1_COLOR_F kFormulaOutOfDateColour = {0.62f, 0.62f, 0.62f, 1.0f};

size_t TextLength(const WCHAR* text) { return text ? std::char_traits<char16_t>::length(text) : 0; }

// The drawn length of a text, never splitting a surrogate pair.
UINT32 DrawnLength(const WCHAR* text) {
    size_t length = TextLength(text);
    if (length <= kMaxDrawnUnits) return static_cast<UINT32>(length);
    size_t cut = kMaxDrawnUnits;
    if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    return static_cast<UINT32>(cut);
}

void DrawClippedText(ID2D1RenderTarget* target, const WCHAR* text, IDWriteTextFormat* format,
                     const D2D1_RECT_F& rect, ID2D1Brush* brush) {
    UINT32 length = DrawnLength(text);
    if (!length || !format || rect.right <= rect.left || rect.bottom <= rect.top) return;
    target->DrawText(text, length, format, rect, brush, D2D1_DRAW_TEXT_OPTIONS_CLIP);
}

// Header texts go through a layout with tabular, lining figures when the
// typography exists.
void DrawHeaderText(ID2D1RenderTarget* target, ExcelGrid* grid, const WCHAR* text, IDWriteTextFormat* format,
                    const D2D1_RECT_F& rect) {
    UINT32 length = static_cast<UINT32>(TextLength(text));
    if (!length || !format) return;
    if (!grid->typography || !grid->dwriteFactory) {
        DrawClippedText(target, text, format, rect, grid->textBrush);
        return;
    }
    // A number too wide for its header (a row past 999,999 in the narrow row
    // header) is drawn smaller on one line rather than broken over two. The
    // layouts are kept from frame to frame like the cells' texts.
    IDWriteTextLayout* layout = PlatformText_GetCachedLayout(text, length, format, rect.right - rect.left,
                                                             rect.bottom - rect.top, grid->typography, true);
    if (!layout) return;
    const float available = rect.right - rect.left;
    DWRITE_TEXT_METRICS metrics{};
    const bool shrink = SUCCEEDED(layout->GetMetrics(&metrics)) && metrics.width > available && available > 0;
    D2D1_MATRIX_3X2_F previous{};
    target->GetTransform(&previous);
    target->PushAxisAlignedClip(rect, D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
    if (shrink) {
        const float k = available / metrics.width;
        const D2D1_POINT_2F centre = {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
        target->SetTransform(D2D1::Matrix3x2F::Scale(k, k, centre) * previous);
    }
    target->DrawTextLayout({rect.left, rect.top}, layout, grid->textBrush);
    if (shrink) target->SetTransform(previous);
    target->PopAxisAlignedClip();
}

struct WalkedColumn {
    int column;
    float left, right;      // edges in view coordinates
    float paintLeft, paintRight;
};

// Columns in view coordinates, hidden ones skipped, those left of the row
// header passed over, stopping at the view's right edge.
template <typename Visit>
void WalkColumns(const ExcelGrid* grid, float viewWidth, Visit visit) {
    float left = static_cast<float>(grid->rowHeaderWidth - grid->scrollX);
    for (int c = 0; c < grid->colCount; ++c) {
        if (grid->columns[c].isHidden) continue;
        float right = left + grid->columns[c].width;
        if (left >= viewWidth) break;
        if (right > grid->rowHeaderWidth)
            visit(WalkedColumn{c, left, right, std::max(grid->rowHeaderWidth, left), std::min(viewWidth, right)});
        left = right;
    }
}

struct Layout {
    float filterBand, formulaBand, contentTop, contentBottom, contentRight, contentWidth, contentHeight;
};

Layout FrameLayout(const ExcelGrid* grid, float viewWidth, float viewHeight) {
    GridContentRect rect = Grid_GetContentRect(grid, viewWidth, viewHeight);
    return {grid->filtersVisible ? grid->filterRowHeight : 0.0f,
            grid->formulaRowVisible ? 2 * grid->formulaLineHeight + 2 : 0.0f,
            rect.top, rect.bottom, rect.right, rect.width, rect.height};
}

// Displayed rows meeting the content band [scrollY, scrollY + height).
void VisibleRows(ExcelGrid* grid, float contentHeight, int* first, int* last) {
    int count = Grid_GetLogicalRowCount(grid);
    *first = *last = 0;
    if (count < 1) return;
    *first = Grid_LogicalRowAt(grid, grid->scrollY);
    *last = std::min(count, Grid_LogicalRowAt(grid, grid->scrollY + contentHeight) + 1);
}

// Top of the first drawn row relative to the cell area: rows are laid out
// from here, so that no coordinate drawn grows with the table.
double FirstRowTopInView(ExcelGrid* grid, int first) { return Grid_LogicalRowOffset(grid, first) - grid->scrollY; }

void FillAndOutline(ID2D1RenderTarget* target, ID2D1SolidColorBrush* fill, const D2D1_COLOR_F& colour,
                    ID2D1Brush* outline, const D2D1_RECT_F& rect, float stroke) {
    D2D1_COLOR_F saved = fill->GetColor();
    fill->SetColor(colour);
    target->FillRectangle(rect, fill);
    fill->SetColor(saved);
    target->DrawRectangle(rect, outline, stroke);
}

// A rectangle filled with the selection colour at alpha 0.2 and outlined.
void PaintSelectionRect(ID2D1RenderTarget* target, ExcelGrid* grid, const D2D1_RECT_F& rect) {
    grid->selectionBrush->SetColor(D2D1::ColorF(0.2f, 0.5f, 0.9f, 0.2f));
    target->FillRectangle(rect, grid->selectionBrush);
    grid->selectionBrush->SetColor(kSelectionBorder);
    target->DrawRectangle(rect, grid->selectionBrush, 1.5f);
}

// Width of the non-hidden columns [first, first + span) and height of the
// displayed rows among physical rows [top, top + span).
D2D1_SIZE_F MergedExtent(ExcelGrid* grid, int leftColumn, int columnSpan, int topRow, int rowSpan) {
    float width = 0, height = 0;
    for (int c = leftColumn; c < leftColumn + columnSpan && c < grid->colCount; ++c)
        if (!grid->columns[c].isHidden) width += grid->columns[c].width;
    for (int r = topRow; r < topRow + rowSpan && r < grid->rowCount; ++r)
        if (Grid_PhysicalToLogicalRow(grid, r) >= 0) height += static_cast<float>(grid->rows[r].height);
    return {width, height};
}

// A cell's text as the paint draws it: what the viewport cache holds. While
// a load of the view is on its way (it repaints when it arrives), a cell the
// cache lacks stays empty for this frame instead of being read from the
// table here, where the read would wait for the background work that holds
// the table or its caches. So does it while a worker the grid follows may
// hold the table (an index rebuild, a change on a worker): the table's lock
// prefers its writers, and a read asked behind one waits for the writer's
// whole slice; the view is loaded again beside the window instead.
LPCWSTR PaintedText(ExcelGrid* grid, int column, int physicalRow) {
    // While a long row map is on its way the rows drawn are not the ones
    // the engine shows: no cell is drawn until it arrives.
    if (Grid_RowMapFetchPending(grid)) return u"";
    if (const WCHAR* cached = GetFromViewportCache(grid, column, physicalRow)) return cached;
    if (ViewportCache_Contains(grid, column, physicalRow)) return u"";
    if (grid->asyncActive.load() || grid->pendingRequest) {
        ViewportCache_CellLeftBlank(grid);
        return u"";
    }
    if (Grid_WorkerChangeRunning(grid) || BackgroundEdits_TableHeldByWorker(grid)) {
        ViewportCache_LoadSoon(grid);
        return u"";
    }
    return GetCellValue(grid, column, physicalRow);
}

// Whether a rectangle (DIPs, offset by dx, dy from the view's origin) lies
// wholly outside the part of the view this paint redraws. The margin covers
// grid lines and outlines drawn across a cell's edges.
bool OutsidePaintArea(const ExcelGrid* grid, const D2D1_RECT_F& rect, float dx = 0, float dy = 0) {
    if (!grid->paintAreaSet) return false;
    const float margin = 2 + 2 * grid->dpiScale;
    const D2D1_RECT_F& area = grid->paintArea;
    return rect.right + dx + margin <= area.left || rect.left + dx - margin >= area.right ||
           rect.bottom + dy + margin <= area.top || rect.top + dy - margin >= area.bottom;
}

}  // namespace

bool Grid_LoadViewAfterScroll(ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (!grid || !grid->spreadsheet || !grid->cacheValid || grid->blanksAwaitLoad.load()) return false;
    const Layout layout = FrameLayout(grid, viewWidth, viewHeight);
    grid->lastUpdateTick = 0;
    ViewportCache_PaintTrigger(grid, layout.contentWidth, layout.contentHeight);
    return true;
}

WCHAR Grid_TypeBadgeLetter(int typeCode) {
    switch (typeCode) {
        case 2: return u'T';
        case 3: return u'N';
        case 4: return u'B';
        case 5:
        case 7: return u'D';
        case 6: return u'H';
        case 8: return u'G';
        case 10: return u'E';
        default: return 0;
    }
}

void Grid_DrawHeaders(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (!target || !grid || !grid->headerBrush || !grid->gridLineBrush) return;
    Layout layout = FrameLayout(grid, viewWidth, viewHeight);
    float s = grid->dpiScale;
    float bandTop = grid->headerTop, bandBottom = grid->headerTop + grid->columnHeaderHeight;
    if (grid->textBrush) grid->textBrush->SetColor(D2D1::ColorF(0, 0, 0, 1));
    if (grid->whiteBrush) {
        target->FillRectangle({0, bandTop, viewWidth, bandBottom}, grid->whiteBrush);
        target->FillRectangle({0, layout.contentTop, grid->rowHeaderWidth, layout.contentBottom}, grid->whiteBrush);
    }
    // Corner cell with its column-list icon.
    D2D1_RECT_F corner = {0, bandTop, grid->rowHeaderWidth, bandBottom};
    target->FillRectangle(corner, grid->headerBrush);
    target->DrawRectangle(corner, grid->gridLineBrush, s);
    ID2D1SolidColorBrush* brush = nullptr;
    if (FAILED(target->CreateSolidColorBrush(D2D1::ColorF(0.13f, 0.42f, 0.63f, 0.85f), &brush))) return;
    if (grid->contextMenuHamburgerOpen) {
        brush->SetColor(D2D1::ColorF(0, 0, 0, 0.15f));
        target->FillRectangle(corner, brush);
        brush->SetColor(D2D1::ColorF(0.08f, 0.3f, 0.5f, 1.0f));
    }
    float cx = grid->rowHeaderWidth / 2, cy = (bandTop + bandBottom) / 2, half = 0.19f * grid->rowHeaderWidth;
    for (int i = -1; i <= 1; ++i)
        target->DrawLine({cx - half, cy + 3.2f * s * i}, {cx + half, cy + 3.2f * s * i}, brush, 1.6f * s);

    // Column headers.
    SS_Spreadsheet* handle = grid->spreadsheet ? grid->spreadsheet->handle : nullptr;
    IDWriteTextFormat* badgeFormat = nullptr;
    if (handle && grid->dwriteFactory) {
        if (grid->badgeFormat && grid->badgeFormatSize != 10 * s) {
            grid->badgeFormat->Release();
            grid->badgeFormat = nullptr;
        }
        if (!grid->badgeFormat &&
            SUCCEEDED(grid->dwriteFactory->CreateTextFormat(u"Consolas", nullptr, DWRITE_FONT_WEIGHT_SEMI_BOLD,
                                                            DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                                            10 * s, u"", &grid->badgeFormat)))
            grid->badgeFormatSize = 10 * s;
        badgeFormat = grid->badgeFormat;
    }
    WalkColumns(grid, viewWidth, [&](const WalkedColumn& col) {
        D2D1_RECT_F cell = {col.paintLeft, bandTop, col.paintRight, bandBottom};
        if (OutsidePaintArea(grid, {col.left, bandTop, col.right, bandBottom})) return;
        const WCHAR* filterText = grid->filterTexts ? grid->filterTexts[col.column] : nullptr;
        D2D1_COLOR_F fill = kHeaderBackground;
        if (col.column == grid->markedColumn) fill = kMarkedHeader;
        else if (col.column == grid->menuColumn) fill = kMenuHeader;
        else if (handle && filterText && filterText[0] && FilterRow_IsFilterHeld(grid, col.column))
            fill = kFilteredHeader;
        FillAndOutline(target, grid->headerBrush, fill, grid->gridLineBrush, cell, 0.5f);
        D2D1_RECT_F labelRect = {col.left, bandTop, col.right, bandBottom};
        target->PushAxisAlignedClip(cell, D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
        DrawHeaderText(target, grid, grid->columns[col.column].label, grid->columnLabelFormat, labelRect);
        // The type as the cells were last read, not asked for here: the
        // question waits while a write holds the table.
        const int32_t type = ViewportCache_ColumnType(grid, col.column);
        WCHAR badge[2] = {0, 0};
        if (handle && type >= 0) badge[0] = Grid_TypeBadgeLetter(type);
        if (badge[0] && badgeFormat) {
            brush->SetColor(D2D1::ColorF(0.5f, 0.5f, 0.5f, 0.8f));
            target->DrawText(badge, 1, badgeFormat,
                             {col.left + 2 * s, bandTop + s, col.left + 12 * s, bandTop + 12 * s}, brush);
        }
        target->PopAxisAlignedClip();
        brush->SetColor(D2D1::ColorF(0.4f, 0.4f, 0.4f, 0.2f));
        target->DrawLine({col.right, bandTop}, {col.right, bandBottom}, brush, 1.0f);
    });

    // Row headers of the displayed rows.
    int first = 0, last = 0;
    VisibleRows(grid, layout.contentHeight, &first, &last);
    double y = FirstRowTopInView(grid, first) + layout.contentTop;
    for (int l = first; l < last; ++l) {
        int p = Grid_LogicalToPhysicalRow(grid, l);
        if (p < 0) continue;
        float height = static_cast<float>(grid->rows[p].height);
        D2D1_RECT_F cell = {0, std::max(layout.contentTop, std::round(static_cast<float>(y))), grid->rowHeaderWidth,
                            std::min(layout.contentBottom, std::round(static_cast<float>(y) + height))};
        if (cell.bottom > cell.top && !OutsidePaintArea(grid, cell)) {
            if (grid->rows[p].selected && grid->selectedRowHeaderBrush) {
                target->FillRectangle(cell, grid->selectedRowHeaderBrush);
                target->DrawRectangle(cell, grid->gridLineBrush, s);
            } else {
                D2D1_COLOR_F fill = p == grid->markedRow ? kMarkedHeader
                                    : p == grid->menuRow ? kMenuHeader
                                                         : kHeaderBackground;
                FillAndOutline(target, grid->headerBrush, fill, grid->gridLineBrush, cell, s);
            }
            WCHAR number[16];
            char ascii[16];
            int n = std::snprintf(ascii, sizeof ascii, "%d", grid->rows[p].displayNumber);
            for (int i = 0; i <= n; ++i) number[i] = static_cast<WCHAR>(ascii[i]);
            target->PushAxisAlignedClip(cell, D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
            DrawHeaderText(target, grid, number, grid->rowNumberFormat,
                           {0, static_cast<float>(y), grid->rowHeaderWidth - 6, static_cast<float>(y) + height});
            target->PopAxisAlignedClip();
            brush->SetColor(D2D1::ColorF(0.4f, 0.4f, 0.4f, 0.2f));
            float line = static_cast<float>(y) + height;
            if (line <= layout.contentBottom) target->DrawLine({0, line}, {grid->rowHeaderWidth, line}, brush, 1.0f);
        }
        y += height;
    }

    // Column move indicator.
    if (grid->columnMoveActive && grid->moveColumn >= 0 && grid->moveColumn < grid->colCount) {
        float left = static_cast<float>(grid->rowHeaderWidth - grid->scrollX + Grid_ColumnLeft(grid, grid->moveColumn));
        D2D1_RECT_F cell = {left, bandTop, left + grid->columns[grid->moveColumn].width, bandBottom};
        brush->SetColor(D2D1::ColorF(0.2f, 0.5f, 0.9f, 0.2f));
        target->FillRectangle(cell, brush);
        brush->SetColor(D2D1::ColorF(0.2f, 0.5f, 0.9f, 0.6f));
        target->DrawRectangle(cell, brush, 2.0f);
        if (grid->dropColumn >= 0 && grid->dropColumn <= grid->colCount && grid->selectionBrush) {
            float drop =
                static_cast<float>(grid->rowHeaderWidth - grid->scrollX + Grid_ColumnLeft(grid, grid->dropColumn));
            grid->selectionBrush->SetColor(D2D1::ColorF(0.2f, 0.5f, 0.9f, 0.9f));
            target->FillRectangle({drop - 2, bandTop, drop + 2, bandBottom}, grid->selectionBrush);
            grid->selectionBrush->SetColor(kSelectionColour);
        }
    }
    brush->Release();
}

void Grid_DrawFilterRow(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth) {
    if (!target || !grid || !grid->headerBrush || !grid->gridLineBrush || !grid->filtersVisible) return;
    float s = grid->dpiScale;
    float top = grid->headerTop + grid->columnHeaderHeight, bottom = top + grid->filterRowHeight;
    ID2D1SolidColorBrush* brush = nullptr;
    if (FAILED(target->CreateSolidColorBrush(D2D1::ColorF(0.973f, 0.98f, 0.988f, 1.0f), &brush))) return;
    target->FillRectangle({grid->rowHeaderWidth, top, viewWidth, bottom}, brush);
    D2D1_RECT_F header = {0, top, grid->rowHeaderWidth, bottom};
    target->FillRectangle(header, grid->headerBrush);
    target->DrawRectangle(header, grid->gridLineBrush, s);
    WalkColumns(grid, viewWidth, [&](const WalkedColumn& col) {
        D2D1_RECT_F box = {col.left, top, col.right, bottom};
        brush->SetColor(col.column == grid->activeFilterColumn ? D2D1::ColorF(0.902f, 0.929f, 0.961f, 1.0f)
                                                               : D2D1::ColorF(0.973f, 0.98f, 0.988f, 1.0f));
        target->FillRectangle(box, brush);
        target->DrawRectangle(box, grid->gridLineBrush, 0.5f * s);
        brush->SetColor(D2D1::ColorF(0.6f, 0.7f, 0.8f, 1.0f));
        target->DrawLine({col.left, bottom - s}, {col.right, bottom - s}, brush, 2 * s);
        FilterRow_DrawSelection(target, grid, box, col.column);
        const WCHAR* text = grid->filterTexts ? grid->filterTexts[col.column] : nullptr;
        if (text && text[0]) {
            brush->SetColor(D2D1::ColorF(0, 0, 0, 1));
            DrawClippedText(target, text, grid->cellFormat, {col.left + 4 * s, top, col.right - 18 * s, bottom},
                            brush);
            float side = 12 * s, right = col.right - 4 * s, cy = (top + bottom) / 2;
            D2D1_RECT_F mark = {right - side, cy - side / 2, right, cy + side / 2};
            brush->SetColor(D2D1::ColorF(0.5f, 0.5f, 0.5f, 1.0f));
            float inset = 3 * s;
            target->DrawLine({mark.left + inset, mark.top + inset}, {mark.right - inset, mark.bottom - inset}, brush,
                             1.5f * s);
            target->DrawLine({mark.right - inset, mark.top + inset}, {mark.left + inset, mark.bottom - inset}, brush,
                             1.5f * s);
        }
        if (col.column == grid->activeFilterColumn && grid->cellFormat && grid->dwriteFactory) {
            size_t length = TextLength(text);
            size_t caret = std::min<size_t>(std::min<size_t>(static_cast<size_t>(std::max(grid->filterCaret, 0)),
                                                             length),
                                            1023);
            float width = 0;
            IDWriteTextLayout* layout = nullptr;
            if (caret > 0 && SUCCEEDED(grid->dwriteFactory->CreateTextLayout(text, static_cast<UINT32>(caret),
                                                                              grid->cellFormat, 10000, 100,
                                                                              &layout))) {
                DWRITE_TEXT_METRICS metrics = {};
                layout->GetMetrics(&metrics);
                width = metrics.widthIncludingTrailingWhitespace;
                layout->Release();
            }
            brush->SetColor(D2D1::ColorF(0, 0, 0, 1));
            float x = col.left + 4 * s + width;
            target->DrawLine({x, top + 3 * s}, {x, bottom - 3 * s}, brush, 1.5f * s);
        }
    });
    brush->Release();
}

void Grid_DrawCells(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (!target || !grid || !grid->gridLineBrush || grid->rowCount < 1) return;
    Layout layout = FrameLayout(grid, viewWidth, viewHeight);
    float s = grid->dpiScale;
    // Columns meeting [scrollX, scrollX + content width), hidden ones skipped.
    int firstCol = grid->colCount, endCol = grid->colCount;
    double firstLeft = 0, running = 0;
    for (int c = 0; c < grid->colCount; ++c) {
        if (grid->columns[c].isHidden) continue;
        double left = running;
        running += grid->columns[c].width;
        if (firstCol == grid->colCount && running >= grid->scrollX) {
            firstCol = c;
            firstLeft = left;
        }
        if (running > viewWidth + grid->scrollX - grid->rowHeaderWidth) {
            endCol = c + 1;
            break;
        }
    }
    int first = 0, last = 0;
    VisibleRows(grid, layout.contentHeight, &first, &last);
    SpreadsheetClient* client = grid->spreadsheet;
    // Most tables merge no cells: then the cells do not ask for their regions
    // one by one (each a read of the table, which waits while a write runs).
    // Whether any is merged is as the cells were last read.
    const bool merges = client && client->handle && grid->mergedRegions > 0;
    // Cells are drawn in coordinates relative to the cell area (DrawGrid's transform).
    double y = FirstRowTopInView(grid, first);
    const float firstX = static_cast<float>(firstLeft - grid->scrollX);
    // A merged region is drawn from its first cell, which may lie outside the
    // part redrawn while the region reaches into it: then nothing is passed over.
    const bool cull = grid->paintAreaSet && !merges;
    const float areaX = grid->rowHeaderWidth, areaY = layout.contentTop;
    // Without merged regions the grid lines run whole: one per row and one per
    // column, drawn after the cells, rather than two short ones per cell. A
    // cell's own lines lie inside it, so no other cell's fill or text reaches
    // them either way. Merged regions cover inner lines: there each cell draws its own.
    const bool linesPerCell = merges;
    std::vector<float>& rowBottoms = grid->paintRowBottoms;
    rowBottoms.clear();
    const float linesTop = static_cast<float>(y);
    for (int l = first; l < last; ++l) {
        int p = Grid_LogicalToPhysicalRow(grid, l);
        if (p < 0) continue;
        float top = static_cast<float>(y);
        float height = static_cast<float>(grid->rows[p].height);
        y += height;
        if (!linesPerCell) rowBottoms.push_back(top + height);
        // Rows above or below the redrawn part are passed over whole.
        if (cull && OutsidePaintArea(grid, {grid->paintArea.left - areaX, top, grid->paintArea.right - areaX, top + height},
                                     areaX, areaY))
            continue;
        float x = firstX;
        for (int c = firstCol; c < endCol; ++c) {
            if (grid->columns[c].isHidden) continue;
            float width = grid->columns[c].width;
            D2D1_RECT_F rect = {x, top, x + width, top + height};
            x += width;
            if (cull && OutsidePaintArea(grid, rect, areaX, areaY)) continue;
            if (merges) {
                int topRow = p, leftColumn = c, rowSpan = 0, columnSpan = 0;
                if (SpreadsheetWrapper_GetMergedRegion(client, p, c, &topRow, &leftColumn, &rowSpan, &columnSpan) &&
                    (rowSpan > 1 || columnSpan > 1)) {
                    if (topRow != p || leftColumn != c) continue;
                    D2D1_SIZE_F extent = MergedExtent(grid, c, columnSpan, p, rowSpan);
                    rect.right = rect.left + extent.width;
                    rect.bottom = rect.top + extent.height;
                    // The region covers the grid lines of its inner cells.
                    if (grid->whiteBrush) target->FillRectangle(rect, grid->whiteBrush);
                }
            }
            if (grid->highlightBrush && (p == grid->markedRow || c == grid->markedColumn)) {
                grid->highlightBrush->SetColor(D2D1::ColorF(1.0f, 1.0f, 0.8f, 0.5f));
                target->FillRectangle(rect, grid->highlightBrush);
            }
            if (grid->highlightBrush && p == grid->menuRow) {
                grid->highlightBrush->SetColor(D2D1::ColorF(186 / 255.0f, 219 / 255.0f, 240 / 255.0f, 0.45f));
                target->FillRectangle(rect, grid->highlightBrush);
            }
            if (linesPerCell) {
                target->DrawLine({rect.right - 0.5f, rect.top}, {rect.right - 0.5f, rect.bottom}, grid->gridLineBrush,
                                 s);
                target->DrawLine({rect.left, rect.bottom - 0.5f}, {rect.right, rect.bottom - 0.5f},
                                 grid->gridLineBrush, s);
            }
            LPCWSTR text = PaintedText(grid, c, p);
            if (text[0] && grid->textBrush)
                DrawClippedText(target, text, grid->cellFormat,
                                {rect.left + 4 * s, rect.top + 4 * s, rect.right - 4 * s, rect.bottom - 4 * s},
                                grid->textBrush);
        }
    }
    if (linesPerCell || rowBottoms.empty()) return;
    float right = firstX;
    for (int c = firstCol; c < endCol; ++c) {
        if (grid->columns[c].isHidden) continue;
        right += grid->columns[c].width;
        target->DrawLine({right - 0.5f, linesTop}, {right - 0.5f, rowBottoms.back()}, grid->gridLineBrush, s);
    }
    if (right <= firstX) return;
    for (float bottom : rowBottoms)
        target->DrawLine({firstX, bottom - 0.5f}, {right, bottom - 0.5f}, grid->gridLineBrush, s);
}

void Grid_DrawSelection(ID2D1RenderTarget* target, ExcelGrid* grid, float /*viewWidth*/, float viewHeight) {
    if (!target || !grid || !grid->selectionBrush) return;
    if (grid->spreadsheet && grid->spreadsheet->handle) {
        if (!grid->selectionRangesKnown) Grid_RefreshSelectionRanges(grid);
        if (!grid->selectionRanges.empty()) {
            int rows = Grid_GetLogicalRowCount(grid);
            GridContentRect content = Grid_GetContentRect(grid, 0, viewHeight);
            double viewTop = grid->scrollY, viewBottom = grid->scrollY + content.height;
            for (const SS_Range& range : grid->selectionRanges) {
                int firstCol = std::min(range.start_col, range.end_col);
                int lastCol = std::max(range.start_col, range.end_col);
                int firstRow = std::min(range.start_row, range.end_row);
                int lastRow = std::max(range.start_row, range.end_row);
                if (firstCol < 0 || firstRow < 0 || firstCol >= grid->colCount || firstRow >= rows) continue;
                GridBox a = Grid_GetLogicalCellRect(grid, firstCol, firstRow);
                if (a.top > viewBottom) continue;
                GridBox b = Grid_GetLogicalCellRect(grid, std::min(lastCol, grid->colCount - 1),
                                                    std::min(lastRow, rows - 1));
                if (b.bottom < viewTop) continue;
                // A range reaching far past the view is cut to a little beyond it
                // before narrowing to floats: its outline stays outside the clip.
                GridBox box = {a.left, std::max(a.top, viewTop - 10), b.right, std::min(b.bottom, viewBottom + 10)};
                PaintSelectionRect(target, grid, Grid_BoxInView(grid, box));
            }
            grid->selectionBrush->SetColor(kSelectionColour);
            return;
        }
    }
    if (grid->rangeSelected && grid->selStartCol >= 0 && grid->selStartRow >= 0) {
        GridBox a = Grid_GetCellRect(grid, std::min(grid->selStartCol, grid->selEndCol),
                                     std::min(grid->selStartRow, grid->selEndRow));
        GridBox b = Grid_GetCellRect(grid, std::max(grid->selStartCol, grid->selEndCol),
                                     std::max(grid->selStartRow, grid->selEndRow));
        PaintSelectionRect(target, grid, Grid_BoxInView(grid, {a.left, a.top, b.right, b.bottom}));
        grid->selectionBrush->SetColor(kSelectionColour);
    }
}

void Grid_DrawFormulaRow(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (!target || !grid || !grid->headerBrush || !grid->gridLineBrush || !grid->formulaRowVisible) return;
    float s = grid->dpiScale, h = grid->formulaLineHeight;
    float bottom = viewHeight - grid->dockedPanelHeight - grid->scrollbarSize - 2;
    float top = bottom - 2 * h;
    ID2D1SolidColorBrush* brush = nullptr;
    if (FAILED(target->CreateSolidColorBrush(D2D1::ColorF(1.0f, 0.965f, 0.92f, 1.0f), &brush))) return;
    target->FillRectangle({grid->rowHeaderWidth, top, viewWidth, top + h}, brush);
    brush->SetColor(D2D1::ColorF(1, 1, 1, 1));
    target->FillRectangle({grid->rowHeaderWidth, top + h, viewWidth, bottom}, brush);
    D2D1_RECT_F label = {0, top, grid->rowHeaderWidth, bottom};
    target->FillRectangle(label, grid->headerBrush);
    target->DrawRectangle(label, grid->gridLineBrush, s);
    if (grid->textBrush)
        DrawClippedText(target, u"fx", grid->rowNumberFormat, {4, top, grid->rowHeaderWidth - 4, bottom},
                        grid->textBrush);
    int mode = grid->formulaSelMode;
    WalkColumns(grid, viewWidth, [&](const WalkedColumn& col) {
        int c = col.column;
        D2D1_RECT_F upper = {col.left, top, col.right, top + h}, lower = {col.left, top + h, col.right, bottom};
        bool selected = c < kFormulaRowColumns && grid->formulaSelFlags[c];
        bool upperSelected = selected && (mode == 0 || (mode & 1));
        bool lowerSelected = selected && (mode == 0 || (mode & 2));
        brush->SetColor(D2D1::ColorF(0.85f, 0.92f, 0.98f, 1.0f));
        if (upperSelected) target->FillRectangle(upper, brush);
        if (lowerSelected) target->FillRectangle(lower, brush);
        if (c == grid->formulaSelectedColumn) {
            brush->SetColor(D2D1::ColorF(0.992f, 0.941f, 0.863f, 1.0f));
            target->FillRectangle(upper, brush);
            brush->SetColor(D2D1::ColorF(0.871f, 0.722f, 0.529f, 1.0f));
            target->DrawRectangle(upper, brush, 2 * s);
            target->DrawRectangle(lower, brush, 2 * s);
        } else {
            brush->SetColor(D2D1::ColorF(0.0f, 0.47f, 0.84f, 1.0f));
            target->DrawRectangle(upper, upperSelected ? static_cast<ID2D1Brush*>(brush) : grid->gridLineBrush,
                                  upperSelected ? 1.5f * s : s);
            target->DrawRectangle(lower, lowerSelected ? static_cast<ID2D1Brush*>(brush) : grid->gridLineBrush,
                                  lowerSelected ? 1.5f * s : s);
        }
        if (c >= kFormulaRowColumns) return;
        const WCHAR* name = grid->formulaNames[c];
        const WCHAR* result = grid->formulaResults[c];
        brush->SetColor(D2D1::ColorF(0, 0, 0, 1));
        if (name && name[0])
            DrawClippedText(target, name, grid->cellFormat,
                            {upper.left + 4, upper.top + 2, upper.right - 4, upper.bottom - 2}, brush);
        if (result && result[0]) {
            // A result the table's changes left behind is greyed until the new one is in.
            if (FormulaRow_ResultOutOfDate(grid, c)) brush->SetColor(kFormulaOutOfDateColour);
            else brush->SetColor(result[0] == u'#' ? D2D1::ColorF(1, 0, 0, 1) : D2D1::ColorF(0, 0, 0, 1));
            DrawClippedText(target, result, grid->cellFormat,
                            {lower.left + 4, lower.top + 2, lower.right - 4, lower.bottom - 2}, brush);
        }
    });
    brush->Release();
}

void DrawGrid(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (!target || !grid) return;
    target->SetTransform(D2D1::Matrix3x2F::Identity());
    // Finished loads are installed here, between paints, so that no table a
    // paint reads is freed under it.
    ViewportCache_AdoptLoaded(grid);
    // The scroll offsets are held to the table's present size before anything
    // is drawn or loaded: the picture shows the offsets that hit tests read
    // afterwards. Held only after drawing, a view scrolled past the end (the
    // rows changed, a row was centred near the end) would be drawn there and
    // then moved without a paint, so that a click would act on another row
    // than the one drawn under it.
    UpdateD2DScrollbars(grid, viewWidth, viewHeight);
    Layout layout = FrameLayout(grid, viewWidth, viewHeight);
    if (grid->spreadsheet) ViewportCache_PaintTrigger(grid, layout.contentWidth, layout.contentHeight);
    grid->searchViewWidth = grid->formulaPanelViewWidth = viewWidth;
    grid->searchViewHeight = grid->formulaPanelViewHeight = viewHeight;
    float s = grid->dpiScale;
    if (grid->backgroundBrush) target->FillRectangle({0, 0, layout.contentRight, grid->headerTop}, grid->backgroundBrush);
    if (grid->gridLineBrush) {
        ID2D1SolidColorBrush* line = nullptr;
        if (SUCCEEDED(target->CreateSolidColorBrush(D2D1::ColorF(0.85f, 0.85f, 0.85f, 1.0f), &line))) {
            target->DrawLine({grid->rowHeaderWidth, grid->headerTop}, {layout.contentRight, grid->headerTop}, line, s);
            line->Release();
        }
    }
    Grid_DrawHeaders(target, grid, viewWidth, viewHeight);
    if (grid->filtersVisible) Grid_DrawFilterRow(target, grid, viewWidth);
    // The cell area's own coordinates: its top-left corner is (0, 0) whatever
    // the scroll offsets, so what is drawn there stays exact at any table size.
    target->SetTransform(D2D1::Matrix3x2F::Translation(grid->rowHeaderWidth, layout.contentTop));
    target->PushAxisAlignedClip({-2, 0, layout.contentWidth, layout.contentHeight + 2},
                                D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
    Grid_DrawCells(target, grid, viewWidth, viewHeight);
    if (!grid->spreadsheet && grid->currentColumn >= 0 && grid->currentRow >= 0 && grid->selectionBrush) {
        D2D1_RECT_F rect = Grid_BoxInView(grid, Grid_GetCellRect(grid, grid->currentColumn, grid->currentRow));
        target->FillRectangle(rect, grid->selectionBrush);
        ID2D1SolidColorBrush* border = nullptr;
        if (SUCCEEDED(target->CreateSolidColorBrush(kSelectionBorder, &border))) {
            target->DrawRectangle(rect, border, 1.5f);
            border->Release();
        }
    }
    Grid_DrawSelection(target, grid, viewWidth, viewHeight);
    DrawAnimations(target, grid);
    target->PopAxisAlignedClip();
    target->SetTransform(D2D1::Matrix3x2F::Identity());
    if (grid->formulaRowVisible) Grid_DrawFormulaRow(target, grid, viewWidth, viewHeight);
    DrawD2DScrollbarVertical(target, grid, viewWidth, viewHeight);
    DrawD2DScrollbarHorizontal(target, grid, viewWidth, viewHeight);
    if (grid->dockedPanelVisible && grid->dockedPanelHeight > 0) {
        ID2D1SolidColorBrush* strip = nullptr;
        if (SUCCEEDED(target->CreateSolidColorBrush(grid->dockedPanelColor, &strip))) {
            float top = viewHeight - grid->dockedPanelHeight;
            target->FillRectangle({0, top, viewWidth, viewHeight}, strip);
            strip->SetColor(D2D1::ColorF(0.7f, 0.7f, 0.7f, 1.0f));
            target->DrawLine({0, top}, {viewWidth, top}, strip, s);
            strip->Release();
        }
    }
    // The search and replace boxes, then the editor, the menu and the formula
    // panel. A paint of a part of the view that leaves the search box out (a
    // highlight's frame, many a second) does not lay out its texts again.
    const SearchBox& search = grid->searchBox;
    if (search.isActive && OutsidePaintArea(grid, {search.x, search.y - 2, search.x + search.width, search.y + search.height}))
        PollSearchColumnIndexBuild(grid);
    else
        DrawSearchBox(target, grid);
    DrawReplaceBox(target, grid);
    DrawInlineEditor(target, grid);
    DrawContextMenu(target, grid);
    DrawFormulaPanel(target, grid);
}
