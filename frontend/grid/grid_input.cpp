/*
 * Turns mouse, key and character input into changes of the grid: what is selected, scrolled,
 * resized, moved, edited or cleared. Points pass through hit tests that map view coordinates to
 * columns and displayed rows; a key is offered to the open editor, the formula row and the filter
 * row before the grid's own keys. With an engine the selection lives there and the grid keeps a
 * copy of its ranges, read again after a change; without one the grid's own fields serve. A drag
 * keeps its state on the grid from press to release. Large clears and column moves can end on a
 * worker, whose completion then updates the grid.
 */
#include "grid/grid_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "grid/background_edits.h"
#include "grid/cell_editor.h"
#include "grid/clipboard.h"
#include "grid/collections.h"
#include "grid/filter_row.h"
#include "grid/formula_row.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "panels/formula_panel.h"
#include "platform/input.h"
#include "platform/system.h"
#include "platform/window_api.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"
#include "shell/spreadsheet_wrapper.h"
#include "shell/status_bar.h"
#include "shell/status_bar_pointer.h"
#include "shell/table_control.h"

namespace {

// The status bar shows the table's size.
void RepaintStatusBar() { StatusBar_Invalidate(g_statusBar); }

// Expects `columns` to be above the current count. Both arrays are allocated before the grid is
// touched, so a failure leaves it as it was; deleting the one that may be null is harmless.
bool GrowColumns(ExcelGrid* grid, int columns) {
    GridColumn* newColumns = new (std::nothrow) GridColumn[columns]();
    WCHAR** newFilters = new (std::nothrow) WCHAR*[columns]();
    if (!newColumns || !newFilters) {
        delete[] newColumns;
        delete[] newFilters;
        return false;
    }
    std::copy(grid->columns, grid->columns + grid->colCount, newColumns);
    // Copies the pointers, not the strings: the texts now hang on the new array, so only the old
    // pointer array is freed below.
    if (grid->filterTexts) std::copy(grid->filterTexts, grid->filterTexts + grid->colCount, newFilters);
    for (int c = grid->colCount; c < columns; ++c) {
        newColumns[c].width = 100.0f;
        Grid_FormatColumnLabel(c, newColumns[c].label, 4);
        newColumns[c].isHidden = 0;
    }
    delete[] grid->columns;
    delete[] grid->filterTexts;
    grid->columns = newColumns;
    grid->filterTexts = newFilters;
    // Set last, because the copies and the loop above use the old count as the end of the existing
    // columns.
    grid->colCount = columns;
    return true;
}

bool GrowRows(ExcelGrid* grid, int rows) {
    // The physical-to-logical map is indexed by physical row: it grows too.
    if (grid->physicalToLogicalRowMap) {
        // Allocated before anything else changes, so that running out of memory leaves the grid
        // with its old rows.
        int32_t* newReverse = new (std::nothrow) int32_t[rows];
        if (!newReverse) return false;
        std::copy(grid->physicalToLogicalRowMap, grid->physicalToLogicalRowMap + grid->rowCount, newReverse);
        // New physical rows start without a displayed place (-1) until the mapping gives them one.
        std::fill(newReverse + grid->rowCount, newReverse + rows, -1);
        delete[] grid->physicalToLogicalRowMap;
        grid->physicalToLogicalRowMap = newReverse;
    }
    // The row count still holds the old value here, which makes it the index of the first new row.
    // It must not be raised before this line.
    grid->rows.assign(grid->rowCount, GridRowStore::kEnd, 29);
    // Without row maps every row is displayed.
    if (!grid->logicalToPhysicalRowMap) grid->logicalRowCount = rows;
    grid->rowCount = rows;
    Grid_RowHeightsChanged(grid);
    return true;
}

}  // namespace

// Only grows the grid: counts at or below the present ones change nothing and still return true.
// When the rows cannot grow, the result is false but columns added just before stay.
bool Grid_SetDimensions(ExcelGrid* grid, int columns, int rows) {
    if (!grid) return false;
    if (columns > grid->colCount) {
        if (!GrowColumns(grid, columns)) return false;
        RepaintStatusBar();
    }
    if (rows > grid->rowCount) {
        if (!GrowRows(grid, rows)) return false;
        RepaintStatusBar();
    }
    return true;
}

namespace {

// The distance in DIPs, on either side of a border, at which a press still takes hold of it.
constexpr float kResizeGrip = 4.0f;
// How far a pressed column header must travel sideways before the press becomes a column move
// rather than a click.
constexpr float kMoveThreshold = 5.0f;
constexpr float kMinColumnWidth = 20.0f, kMaxColumnWidth = 600.0f;
constexpr float kMinRowDrag = 29.0f, kMaxRowDrag = 300.0f;
// A page key arriving within this time of the last accepted one in the same direction is dropped.
constexpr DWORD kPageRepeatMs = 100;

// One value for the whole process, shared by all grids.
struct PageTiming {
    DWORD last = 0;
    // Tells whether `last` holds a tick at all, since 0 is itself a possible tick count.
    bool any = false;
};
// Kept apart so that changing direction is not held back by the other key's last press.
PageTiming g_pageUp, g_pageDown;

// The key's down state is the high bit of a signed 16-bit value, so a held key reads as negative.
bool KeyDown(int vk) { return GetKeyState(vk) < 0; }

void Repaint(ExcelGrid* grid, HWND window = nullptr) {
    if (window) InvalidateRect(window, nullptr, FALSE);
    else Grid_InvalidateWindow(grid);
}

void PostSelectionChanged() { PostToMainWindow(WM_GRID_SELECTION_CHANGED, 0, 0); }
void PostUpdateCommands() { PostToMainWindow(WM_GRID_UPDATE_COMMANDS, 0, 0); }

// The view's size in DIPs: the window's client size, or the last painted size.
void ViewSize(const ExcelGrid* grid, float* width, float* height) {
    RECT rect = {0, 0, 0, 0};
    if (grid->hwnd && GetClientRect(grid->hwnd, &rect) && rect.right > 0 && rect.bottom > 0) {
        // The client size is in pixels: 1200 pixels at a scale of 1.5 are 800 DIPs. A scale not
        // yet set counts as 1.
        float scale = grid->dpiScale > 0 ? grid->dpiScale : 1.0f;
        *width = static_cast<float>(rect.right) / scale;
        *height = static_cast<float>(rect.bottom) / scale;
        return;
    }
    *width = grid->searchViewWidth;
    *height = grid->searchViewHeight;
}

// Only the top edge is used, so the view's size is given as zero.
float ContentTop(const ExcelGrid* grid) { return Grid_GetContentRect(grid, 0, 0).top; }

int DisplayedRows(const ExcelGrid* grid) { return Grid_GetLogicalRowCount(grid); }

// The visible column whose span holds content x; -1 beyond the last.
int ColumnAt(const ExcelGrid* grid, double contentX) {
    // Spans include their left edge and not their right one. With shown widths of 100 and 50, x =
    // 100 falls in the second column and x = 150 in none; hidden columns take no room.
    if (contentX < 0) return -1;
    double left = 0;
    for (int c = 0; c < grid->colCount; ++c) {
        if (grid->columns[c].isHidden) continue;
        double right = left + grid->columns[c].width;
        if (contentX < right) return c;
        left = right;
    }
    return -1;
}

// Takes two corners, column first and in any order, and gives the engine's form: row first,
// smaller before larger.
SS_Range Range(int c1, int r1, int c2, int r2) {
    return {std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)};
}

// The grid's copy of the ranges is read back after the engine has taken the new one, so painting
// and hit logic see the same selection.
void SetEngineSelection(ExcelGrid* grid, const SS_Range& range) {
    if (SS_Spreadsheet* handle = Grid_Engine(grid)) ss_set_selection(handle, &range);
    Grid_RefreshSelectionRanges(grid);
}

void SelectRowsInEngine(ExcelGrid* grid, const std::vector<int32_t>& rows) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle) return;
    // An empty list means no rows at all, so the selection is cleared instead of asking the engine
    // to select nothing.
    if (rows.empty()) ss_clear_selection(handle);
    else ss_select_rows(handle, rows.data(), static_cast<int32_t>(rows.size()));
    Grid_RefreshSelectionRanges(grid);
}

// Whether the engine's selection holds the whole column (down to the last
// row, or to the last displayed row under a filter).
bool ColumnWhollySelected(ExcelGrid* grid, int column) {
    if (!Grid_Engine(grid)) return false;
    Grid_RefreshSelectionRanges(grid);
    // With no displayed rows this becomes row 0, not -1, so the comparison below still needs a
    // range that covers something. The column must also be a range of its own; one inside a wider
    // range does not count.
    int lastDisplayed = std::max(DisplayedRows(grid) - 1, 0);
    for (const SS_Range& range : grid->selectionRanges)
        if (range.start_col == column && range.end_col == column && range.start_row == 0 &&
            range.end_row >= lastDisplayed)
            return true;
    return false;
}


// Selects a cell after a key moved there and shows it.
void MoveToCell(ExcelGrid* grid, int column, int row) {
    SetSingleSelection(grid, column, row);
    ScrollToCell(grid, column, row);
}

// The last displayed row at or above a physical row (the table's last used
// row under a filter); 0 when none.
int LastDisplayedRowAtOrAbove(const ExcelGrid* grid, int physicalRow) {
    int displayed = DisplayedRows(grid);
    if (displayed < 1) return 0;
    // Without a filter displayed and physical rows are the same, so the row needs no search, just
    // the bounds.
    if (!grid->filterActive || !grid->logicalToPhysicalRowMap) return std::clamp(physicalRow, 0, displayed - 1);
    const int32_t* begin = grid->logicalToPhysicalRowMap;
    // The map rises with the displayed row, which this search relies on. For displayed rows at
    // physical 2, 5 and 9 and a limit of 7 it stops at index 2, giving displayed row 1; for a
    // limit of 1 it stops at the start, giving 0.
    const int32_t* at = std::upper_bound(begin, begin + grid->logicalRowCount, physicalRow);
    return at == begin ? 0 : static_cast<int>(at - begin) - 1;
}

void CtrlEnd(ExcelGrid* grid) {
    int column = 0, row = 0;
    if (SS_Spreadsheet* handle = Grid_Engine(grid)) {
        int32_t lastRow = -1, lastColumn = -1;
        // Both the last used row and the last used column are needed. If either call fails or the
        // table is empty, the move goes to the first cell.
        if (ss_get_last_row(handle, &lastRow) == 0 && ss_get_last_column(handle, &lastColumn) == 0 && lastRow >= 0 &&
            lastColumn >= 0) {
            column = std::min(lastColumn, grid->colCount - 1);
            // The engine's last row is a physical one and must become a displayed row before the
            // cell is selected.
            row = LastDisplayedRowAtOrAbove(grid, lastRow);
        }
    }
    MoveToCell(grid, std::max(column, 0), row);
}

void End(ExcelGrid* grid, int currentColumn, int currentRow) {
    if (currentColumn < 0 || currentRow < 0) return;
    int physical = Grid_LogicalToPhysicalRow(grid, currentRow);
    if (physical < 0) return;
    int column = 0;
    // Searches from the right for the last cell with text. Column 0 is not read, because it is the
    // answer anyway when nothing else is filled.
    for (int c = grid->colCount - 1; c > 0; --c) {
        LPCWSTR text = GetCellValue(grid, c, physical);
        if (text && text[0]) {
            column = c;
            break;
        }
    }
    MoveToCell(grid, column, currentRow);
}

void Page(ExcelGrid* grid, HWND window, bool down) {
    if (window) SetFocus(window);
    PageTiming& timing = down ? g_pageDown : g_pageUp;
    DWORD now = GetTickCount();
    // The stored tick is left alone when a press is dropped. A held key therefore pages again once
    // the interval since the last accepted press is over, instead of being put off by its own
    // repeats.
    if (timing.any && now - timing.last <= kPageRepeatMs) return;
    timing.any = true;
    timing.last = now;
    float viewWidth = 0, viewHeight = 0;
    ViewSize(grid, &viewWidth, &viewHeight);
    float pageHeight = Grid_GetContentRect(grid, viewWidth, viewHeight).height;
    // The first displayed row's height stands for all rows here, and is at least 1 so that the
    // division below is valid.
    float rowHeight = static_cast<float>(std::max(Grid_GetLogicalRowHeight(grid, 0), 1));
    // Whole rows make up a page: 400 DIPs of rows 29 high give 13 rows, a step of 377. A view
    // lower than one row still moves by one.
    int rowsPerPage = std::max(1, static_cast<int>(pageHeight / rowHeight));
    double page = static_cast<double>(rowsPerPage) * rowHeight;
    if (!down) {
        grid->scrollY = std::max(0.0, grid->scrollY - page);
    } else {
        // Paging stops at the last used row, and never passes the displayed rows.
        int totalRows = DisplayedRows(grid);
        int32_t lastRow = -1;
        // The last used row is physical, so it is turned into a displayed row; the added 1 makes a
        // count of it.
        if (SS_Spreadsheet* handle = Grid_Engine(grid); handle && ss_get_last_row(handle, &lastRow) == 0 && lastRow >= 0)
            totalRows = std::min(totalRows, LastDisplayedRowAtOrAbove(grid, lastRow) + 1);
        // The offset that puts the last of those rows at the view's bottom edge, or 0 when they
        // all fit.
        double limit = std::max(0.0, static_cast<double>(totalRows) * rowHeight - pageHeight);
        grid->scrollY = std::min(grid->scrollY + page, limit);
    }
    // The scroll offset was set directly, so the scrollbar's own position is brought along before
    // the repaint.
    grid->vScrollbar.position = static_cast<int64_t>(grid->scrollY);
    InvalidateViewportCache(grid);
    Repaint(grid, window);
}

// Cleared cells are an unsaved change of the tab: Save is marked and Exit asks.
void CellsCleared(ExcelGrid* grid) { Grid_TableChanged(grid); }

void DeleteKey(ExcelGrid* grid) {
    // Behind a running change a write would wait on the table: refused, in words.
    if (Grid_Engine(grid) && Grid_RefuseWhileChanging(grid)) return;
    // A block goes through the range clear. What follows handles a single cell, which must be
    // mapped from its displayed row to the physical row that is written.
    if (grid->rangeSelected) {
        Grid_DeleteSelectedCells(grid);
        return;
    }
    int column = -1, row = -1;
    if (!Grid_GetCurrentCell(grid, &column, &row)) return;
    int physical = Grid_LogicalToPhysicalRow(grid, row);
    if (physical < 0) return;
    // Refused while a change started during a save waits: the save's slot says so.
    if (!Grid_SetCellValue(grid, column, physical, u"")) Grid_RefuseWhileSaving(grid);
    else CellsCleared(grid);
}

// The grid keys, for a view with no editor or filter box taking them.
void GridKey(ExcelGrid* grid, UINT key, HWND window) {
    bool shift = KeyDown(VK_SHIFT), ctrl = KeyDown(VK_CONTROL);
    int column = -1, row = -1;
    // False also when the selected cell lies outside the shown columns or rows, so the moves below
    // start from a cell that is on display.
    bool current = Grid_GetCurrentCell(grid, &column, &row) && column < grid->colCount && row < DisplayedRows(grid);
    int lastColumn = grid->colCount - 1, lastRow = DisplayedRows(grid) - 1;
    switch (key) {
        case VK_TAB:
        case VK_RETURN: {
            // Without a current cell these keys do nothing, and returning here skips the repaint
            // at the end too.
            if (!current) return;
            Grid_ClearSelection(grid);
            // The old cell is let go before the target is checked: at the table's edge Tab and
            // Enter leave no cell selected, whereas the arrow keys below check first and keep
            // theirs.
            SetSingleSelection(grid, -1, -1);
            int dc = key == VK_TAB ? (shift ? -1 : 1) : 0;
            int dr = key == VK_RETURN ? (shift ? -1 : 1) : 0;
            int c = column + dc, r = row + dr;
            if (c >= 0 && c <= lastColumn && r >= 0 && r <= lastRow) MoveToCell(grid, c, r);
            break;
        }
        case VK_LEFT:
        case VK_RIGHT:
        case VK_UP:
        case VK_DOWN: {
            if (!current) return;
            int c = column + (key == VK_LEFT ? -1 : key == VK_RIGHT ? 1 : 0);
            int r = row + (key == VK_UP ? -1 : key == VK_DOWN ? 1 : 0);
            // Checked before the selection is cleared, so an arrow key at the edge keeps the cell
            // as it is.
            if (c < 0 || c > lastColumn || r < 0 || r > lastRow) return;
            Grid_ClearSelection(grid);
            MoveToCell(grid, c, r);
            break;
        }
        case VK_HOME:
            if (ctrl) {
                Grid_ClearSelection(grid);
                if (lastColumn >= 0 && lastRow >= 0) MoveToCell(grid, 0, 0);
            } else {
                Grid_ClearSelection(grid);
                if (current) MoveToCell(grid, 0, row);
            }
            break;
        case VK_END:
            Grid_ClearSelection(grid);
            if (ctrl) {
                if (lastColumn >= 0 && lastRow >= 0) CtrlEnd(grid);
            } else if (current) {
                End(grid, column, row);
            }
            break;
        case VK_PRIOR:
        case VK_NEXT:
            // Paging asks for its own repaint, or for none when the press was dropped.
            Page(grid, window, key == VK_NEXT);
            return;
        case VK_DELETE:
            DeleteKey(grid);
            break;
        case VK_ESCAPE:
            Grid_ClearSelection(grid);
            break;
        case 'A':
            if (!ctrl) return;
            if (grid->collectionFilterActive) Collection_SelectAllVisible(grid);
            else SelectAll(grid);
            break;
        case 'C':
        case 'X':
        case 'V': {
            if (!ctrl) return;
            HWND owner = window ? window : grid->hwnd;
            if (key == 'C') {
                // Copying changes nothing on screen, so it leaves without the repaint that cut and
                // paste get.
                Clipboard_CopySelection(grid, owner);
                return;
            }
            if (key == 'X') Clipboard_CutSelection(grid, owner);
            else PasteCells(grid, owner);
            break;
        }
        default:
            return;
    }
    Repaint(grid, window);
}

}  // namespace

// ---- hit tests

bool Grid_HitTestCell(ExcelGrid* grid, float x, float y, int* column, int* logicalRow) {
    // Gives the displayed row, not the physical one. Either output may be null, and both stay
    // untouched when the point misses.
    if (!grid) return false;
    float top = ContentTop(grid);
    if (x < grid->rowHeaderWidth || y < top) return false;
    // From the view to the scrolled content: y = 150 under a top of 100, scrolled by 580, is
    // content 630, which is displayed row 21 when rows are 29 high.
    double contentY = y - top + grid->scrollY;
    int c = ColumnAt(grid, x - grid->rowHeaderWidth + grid->scrollX);
    // Checked before a row is looked up, so a point below the last row is a miss and not that row.
    if (c < 0 || DisplayedRows(grid) < 1 || contentY >= Grid_TotalRowsHeight(grid)) return false;
    if (column) *column = c;
    if (logicalRow) *logicalRow = Grid_LogicalRowAt(grid, contentY);
    return true;
}

// Names the column to the left of the border, from either side of it: with a border at 100 under
// column 0, both 97 and 103 give column 0.
bool Grid_HitTestColumnResize(ExcelGrid* grid, float x, float y, int* column) {
    if (!grid || x < grid->rowHeaderWidth) return false;
    if (y < grid->headerTop || y > grid->headerTop + grid->columnHeaderHeight) return false;
    double contentX = x - grid->rowHeaderWidth + grid->scrollX;
    double right = 0;
    for (int c = 0; c < grid->colCount; ++c) {
        if (grid->columns[c].isHidden) continue;
        right += grid->columns[c].width;
        if (std::fabs(contentX - right) <= kResizeGrip) {
            if (column) *column = c;
            return true;
        }
        // Borders further right are further away still, so the search can end here.
        if (right > contentX + kResizeGrip) break;
    }
    return false;
}

bool Grid_HitTestRowResize(ExcelGrid* grid, float x, float y, int* logicalRow) {
    if (!grid || x > grid->rowHeaderWidth) return false;
    float top = ContentTop(grid);
    // The border above the first row can be taken hold of only while the grid is scrolled to the
    // top. It is reported as row -1, which the press handler turns into row 0.
    if (std::fabs(y - top) <= kResizeGrip && grid->scrollY <= 0) {
        if (logicalRow) *logicalRow = -1;
        return true;
    }
    double contentY = y - top + grid->scrollY;
    int displayed = DisplayedRows(grid);
    // Allows the grip's width past the last row, so that its bottom border can be grabbed from
    // below as well.
    if (y < top - kResizeGrip || displayed < 1 || contentY > Grid_TotalRowsHeight(grid) + kResizeGrip) return false;
    int r = Grid_LogicalRowAt(grid, contentY);
    // The border under the point is the bottom of its row or of the row above.
    for (int candidate : {r - 1, r}) {
        if (candidate < 0 || candidate >= displayed) continue;
        // A row's bottom is the next row's offset. With rows 29 high, content 31 lies in row 1 but
        // is 2 from row 0's bottom at 29, so row 0 is taken; content 56 is 2 from row 1's bottom
        // at 58.
        double bottom = Grid_LogicalRowOffset(grid, candidate + 1);
        if (std::fabs(contentY - bottom) <= kResizeGrip) {
            if (logicalRow) *logicalRow = candidate;
            return true;
        }
    }
    return false;
}

// Gives the physical row, unlike the cell hit test; callers that select must map it back to a
// displayed one.
bool Grid_HitTestRowHeader(ExcelGrid* grid, float x, float y, int* physicalRow) {
    if (!grid || x >= grid->rowHeaderWidth) return false;
    float top = ContentTop(grid);
    if (y < top) return false;
    double contentY = y - top + grid->scrollY;
    if (DisplayedRows(grid) < 1 || contentY >= Grid_TotalRowsHeight(grid)) return false;
    int physical = Grid_LogicalToPhysicalRow(grid, Grid_LogicalRowAt(grid, contentY));
    if (physical < 0) return false;
    if (physicalRow) *physicalRow = physical;
    return true;
}

bool Grid_HitTestColumnHeader(ExcelGrid* grid, float x, float y, int* column) {
    if (!grid || x < grid->rowHeaderWidth) return false;
    if (y < grid->headerTop || y >= grid->headerTop + grid->columnHeaderHeight) return false;
    int c = ColumnAt(grid, x - grid->rowHeaderWidth + grid->scrollX);
    if (c < 0) return false;
    if (column) *column = c;
    return true;
}

// ---- selection

void Grid_ClearRowFlags(ExcelGrid* grid) {
    if (grid) grid->rows.setSelectedRow(-1);
}

// Ends the block, the drag, the row flag and the engine's selection, but leaves the grid's current
// cell alone. Grid_DropSelection resets that too.
void Grid_ClearSelection(ExcelGrid* grid) {
    if (!grid) return;
    grid->rangeSelected = 0;
    grid->selectionDragging = 0;
    Grid_ClearRowFlags(grid);
    if (SS_Spreadsheet* handle = Grid_Engine(grid)) ss_clear_selection(handle);
    Grid_RefreshSelectionRanges(grid);
    PostSelectionChanged();
}

// Takes a displayed row; -1 for both means no cell. It does not touch the block flags, so callers
// clear the selection first when a block may be active.
void SetSingleSelection(ExcelGrid* grid, int column, int row) {
    if (!grid) return;
    grid->formulaSelectedColumn = -1;
    grid->currentColumn = column;
    grid->currentRow = row;
    // A cell chosen answers a notice asking for one.
    if (column >= 0 && row >= 0) Grid_SetStatusNotice(grid, u"");
    // Without an engine the fields just set are the whole selection, and no messages are posted.
    if (!Grid_Engine(grid)) return;
    SetEngineSelection(grid, SS_Range{row, column, row, column});
    PostSelectionChanged();
    PostUpdateCommands();
}

void Grid_DropSelection(ExcelGrid* grid) {
    if (!grid) return;
    Grid_ClearSelection(grid);
    grid->currentColumn = grid->currentRow = -1;
}

// Fixes the anchor and marks a drag as running. The engine hears of the block at the first update
// or at the end, not here.
void BeginMultiSelection(ExcelGrid* grid, int column, int row) {
    if (!grid) return;
    grid->selStartCol = grid->selEndCol = column;
    grid->selStartRow = grid->selEndRow = row;
    grid->rangeSelected = 1;
    grid->selectionDragging = 1;
}

void UpdateMultiSelection(ExcelGrid* grid, int column, int row) {
    // An update needs an anchor, so it is ignored unless a block has been begun.
    if (!grid || !grid->rangeSelected) return;
    grid->selEndCol = column;
    grid->selEndRow = row;
    if (Grid_Engine(grid)) {
        // The anchor stays where it was and may lie right of or below the moving end, so the
        // corners are put in order for the engine.
        SetEngineSelection(grid, Range(grid->selStartCol, grid->selStartRow, column, row));
        PostUpdateCommands();
    }
    // A block beyond its anchor has no single current cell; back on the anchor, the present value
    // is left as it is.
    if (grid->selStartCol != column || grid->selStartRow != row) grid->currentColumn = grid->currentRow = -1;
}

void EndMultiSelection(ExcelGrid* grid) {
    if (!grid) return;
    grid->selectionDragging = 0;
    bool oneCell = grid->selStartCol == grid->selEndCol && grid->selStartRow == grid->selEndRow;
    // A press and release on one cell is a click, so the block becomes a single selection again.
    if (oneCell) {
        grid->rangeSelected = 0;
        // The press has already selected this cell, so the engine and the main window need not be
        // told a second time.
        if (grid->selStartCol == grid->currentColumn && grid->selStartRow == grid->currentRow) return;
        SetSingleSelection(grid, grid->selStartCol, grid->selStartRow);
        return;
    }
    grid->rangeSelected = 1;
    grid->currentColumn = grid->currentRow = -1;
    SetEngineSelection(grid, Range(grid->selStartCol, grid->selStartRow, grid->selEndCol, grid->selEndRow));
    PostSelectionChanged();
}

void SelectAll(ExcelGrid* grid) {
    if (!grid) return;
    grid->currentColumn = grid->currentRow = -1;
    int displayed = DisplayedRows(grid);
    if (displayed < 1) return;
    // Without hidden rows every row is one block: one whole-row range keeps
    // the selection small (a range per row would be read on every paint).
    if (Grid_Engine(grid) && !grid->filterActive && !grid->collectionFilterActive) {
        // Displayed and physical rows agree here, so the last displayed row is also the end of the
        // range.
        SetEngineSelection(grid, SS_Range{0, 0, displayed - 1, kGridLastColumn});
        grid->selStartCol = grid->selStartRow = 0;
        grid->selEndCol = kGridLastColumn;
        grid->selEndRow = displayed - 1;
        grid->rangeSelected = 1;
        grid->selectionDragging = 0;
        PostSelectionChanged();
        return;
    }
    if (Grid_Engine(grid)) {
        std::vector<int32_t> rows;
        try {
            rows.resize(static_cast<size_t>(displayed));
        } catch (const std::bad_alloc&) {
            // Too little memory for the list leaves it empty, and the block selection at the end
            // of the method is used instead.
            rows.clear();
        }
        if (!rows.empty()) {
            // These are displayed row numbers counted from 0, not the physical rows behind them.
            for (int r = 0; r < displayed; ++r) rows[r] = r;
            SelectRowsInEngine(grid, rows);
            grid->selStartCol = grid->selStartRow = 0;
            grid->selEndCol = kGridLastColumn;
            grid->selEndRow = displayed - 1;
            grid->rangeSelected = 1;
            grid->selectionDragging = 0;
            PostSelectionChanged();
            return;
        }
    }
    // Reached without an engine or without the row list: the same block is made by the steps a
    // mouse drag takes.
    BeginMultiSelection(grid, 0, 0);
    UpdateMultiSelection(grid, kGridLastColumn, displayed - 1);
    EndMultiSelection(grid);
}

void SelectColumn(ExcelGrid* grid, int column) {
    if (!grid || column < 0 || column >= grid->colCount) return;
    grid->currentColumn = grid->currentRow = -1;
    BeginMultiSelection(grid, column, 0);
    // Reaches at least the last displayed row, which is what ColumnWhollySelected looks for when
    // the header is clicked again.
    UpdateMultiSelection(grid, column, std::max(kGridLastRow, DisplayedRows(grid) - 1));
    EndMultiSelection(grid);
}

void SelectRow(ExcelGrid* grid, int logicalRow) {
    if (!grid || logicalRow < 0 || logicalRow >= DisplayedRows(grid)) return;
    Grid_ClearRowFlags(grid);
    int physical = Grid_LogicalToPhysicalRow(grid, logicalRow);
    // The flag is kept by physical row while the range below is in displayed rows, so both numbers
    // are needed.
    if (physical >= 0) grid->rows.setSelectedRow(physical);
    grid->currentColumn = grid->currentRow = -1;
    BeginMultiSelection(grid, 0, logicalRow);
    UpdateMultiSelection(grid, kGridLastColumn, logicalRow);
    EndMultiSelection(grid);
}

// Succeeds only when the selection is exactly one cell. A block, several ranges or nothing at all
// give false and leave the outputs alone.
bool Grid_GetCurrentCell(ExcelGrid* grid, int* column, int* row) {
    if (!grid) return false;
    int c = -1, r = -1;
    if (SS_Spreadsheet* handle = Grid_Engine(grid)) {
        int32_t count = 0;
        SS_Range range = {-1, -1, -1, -1};
        if (ss_get_selection_ranges(handle, &range, 1, &count) != 0 || count != 1) return false;
        // The call above had room for one range, so the total is what tells whether there are
        // others.
        int32_t total = 0;
        if (ss_get_selection_count(handle, &total) != 0 || total != 1) return false;
        if (range.start_row != range.end_row || range.start_col != range.end_col) return false;
        c = range.start_col;
        r = range.start_row;
    } else {
        c = grid->currentColumn;
        r = grid->currentRow;
    }
    if (c < 0 || r < 0) return false;
    if (column) *column = c;
    if (row) *row = r;
    return true;
}

// Tries the engine's ranges, then the grid's own block, then the current cell, and gives -1 in all
// four outputs when none applies. The rows are displayed rows.
void Grid_GetSelectionBounds(ExcelGrid* grid, int* firstColumn, int* firstRow, int* lastColumn, int* lastRow) {
    int c1 = -1, r1 = -1, c2 = -1, r2 = -1;
    if (grid) {
        // The copy of the ranges may be out of date; it is read from the engine only when needed.
        if (Grid_Engine(grid) && !grid->selectionRangesKnown) Grid_RefreshSelectionRanges(grid);
        if (Grid_Engine(grid) && !grid->selectionRanges.empty()) {
            int minC = INT32_MAX, minR = INT32_MAX, maxC = -1, maxR = -1;
            for (const SS_Range& range : grid->selectionRanges) {
                // Grows one box around the ranges: cells at column 1, row 1 and column 3, row 4
                // give columns 1 to 3 and rows 1 to 4.
                minC = std::min({minC, range.start_col, range.end_col});
                minR = std::min({minR, range.start_row, range.end_row});
                maxC = std::max({maxC, range.start_col, range.end_col});
                maxR = std::max({maxR, range.start_row, range.end_row});
            }
            // A negative bound is no usable box, so the outputs stay at -1 and the grid's own
            // fields are tried next.
            if (minC >= 0 && minR >= 0) c1 = minC, r1 = minR, c2 = maxC, r2 = maxR;
        }
        if (c1 < 0 && grid->rangeSelected) {
            SS_Range range = Range(grid->selStartCol, grid->selStartRow, grid->selEndCol, grid->selEndRow);
            c1 = range.start_col, r1 = range.start_row, c2 = range.end_col, r2 = range.end_row;
        } else if (c1 < 0 && grid->currentColumn >= 0 && grid->currentRow >= 0) {
            c1 = c2 = grid->currentColumn;
            r1 = r2 = grid->currentRow;
        }
    }
    if (firstColumn) *firstColumn = c1;
    if (firstRow) *firstRow = r1;
    if (lastColumn) *lastColumn = c2;
    if (lastRow) *lastRow = r2;
}

bool Grid_IsCellSelected(ExcelGrid* grid, int column, int row) {
    if (!grid || column < 0 || row < 0) return false;
    if (Grid_Engine(grid) && !grid->selectionRangesKnown) Grid_RefreshSelectionRanges(grid);
    for (const SS_Range& range : grid->selectionRanges) {
        // The corners of a range may come in either order, hence the smaller and larger of each
        // pair.
        if (column >= std::min(range.start_col, range.end_col) && column <= std::max(range.start_col, range.end_col) &&
            row >= std::min(range.start_row, range.end_row) && row <= std::max(range.start_row, range.end_row))
            return true;
    }
    int c1, r1, c2, r2;
    Grid_GetSelectionBounds(grid, &c1, &r1, &c2, &r2);
    return c1 >= 0 && column >= c1 && column <= c2 && row >= r1 && row <= r2;
}

void Grid_DeleteSelectedCells(ExcelGrid* grid) {
    int c1, r1, c2, r2;
    Grid_GetSelectionBounds(grid, &c1, &r1, &c2, &r2);
    if (c1 >= 0 && r1 >= 0) Grid_ClearCellRange(grid, c1, r1, c2, r2);
}

namespace {

// Said in the status bar when the engine refused to clear the cells, or
// failed while clearing them (a failed batch puts back what it cleared).
void CellsNotCleared(ExcelGrid* grid) { Grid_SetStatusNotice(grid, u"Delete failed: the cells were not cleared"); }

// A deletion made on a worker ended: the view reads its cells again.
void CellsDeleted(ExcelGrid* grid, void*, int result) {
    if (result != 0) CellsNotCleared(grid);
    else CellsCleared(grid);
    InvalidateViewportCache(grid);
    Grid_InvalidateWindow(grid);
}

}  // namespace

namespace {

// The physical rows the grid shows of its rows [firstRow, lastRow], as runs
// of consecutive rows, each over the columns [firstColumn, lastColumn].
std::vector<SS_Range> ShownRowRuns(ExcelGrid* grid, int firstRow, int lastRow, int firstColumn, int lastColumn) {
    std::vector<SS_Range> runs;
    if (!grid->filterActive || !grid->logicalToPhysicalRowMap) {
        // Every row shows at its own place: one run, not a walk over them all.
        const int last = std::min(lastRow, grid->rowCount - 1);
        // A first row beyond the last gives no runs, which the caller takes as nothing to clear.
        if (firstRow <= last) runs.push_back(SS_Range{firstRow, firstColumn, last, lastColumn});
        return runs;
    }
    const int last = std::min(lastRow, grid->logicalRowCount - 1);
    if (firstRow > last) return runs;
    // Displayed rows at physical 4, 5, 6 and 10 come back as two runs, 4 to 6 and 10 alone, so few
    // ranges can describe many rows.
    return BackgroundEdits_RowRuns(grid->logicalToPhysicalRowMap + firstRow, static_cast<size_t>(last - firstRow + 1),
                                   firstColumn, lastColumn);
}

// While a save reads the table: a few cells are queued beside it as one
// step (ss_set_range_values queues while a save runs), more are refused at
// once in the save's slot, never cleared cell by cell here.
void ClearRunsDuringSave(ExcelGrid* grid, SS_Spreadsheet* handle, const std::vector<SS_Range>& runs, int64_t cells) {
    // The size is tested first, so a clear that is too large opens no batch and has none to close.
    if (cells > BackgroundEdits_Cells() || ss_begin_batch(handle, "Delete cells") != 0) {
        Grid_RefuseWhileSaving(grid);
        return;
    }
    std::vector<SS_CellValue> empty;
    bool failed = false;
    for (const SS_Range& run : runs) {
        // Both ends are included: rows 3 to 5 over columns 1 to 2 are 3 * 2 = 6 cells. The product
        // is formed in 64 bits, and the engine needs one empty value for each of them.
        const int64_t count = int64_t{run.end_row - run.start_row + 1} * (run.end_col - run.start_col + 1);
        empty.assign(static_cast<size_t>(count), SS_CellValue{});
        failed = ss_set_range_values(handle, &run, empty.data(), static_cast<int32_t>(count)) != 0;
        if (failed) break;
    }
    // The batch is closed first, even after a failed write; testing `failed` first would leave it
    // open.
    if (ss_end_batch(handle) != 0 || failed) Grid_RefuseWhileSaving(grid);
    else CellsCleared(grid);
    InvalidateViewportCache(grid);
}

}  // namespace

// Takes displayed rows and corners in any order, and cuts them to the grid. A selection that runs
// to the sheet's last column is therefore cleared only as far as columns exist.
void Grid_ClearCellRange(ExcelGrid* grid, int column1, int row1, int column2, int row2) {
    if (!grid) return;
    int firstColumn = std::max(0, std::min(column1, column2)), lastColumn = std::max(column1, column2);
    int firstRow = std::max(0, std::min(row1, row2)), lastRow = std::max(row1, row2);
    lastColumn = std::min(lastColumn, grid->colCount - 1);
    lastRow = std::min(lastRow, DisplayedRows(grid) - 1);
    if (firstColumn > lastColumn || firstRow > lastRow) return;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    // Asked before any path that writes to the engine, so a clear does not start behind a change
    // that is still running.
    if (handle && Grid_RefuseWhileChanging(grid)) return;
    if (!handle) {
        // Without an engine: cell by cell in the grid's own cells.
        for (int r = firstRow; r <= lastRow; ++r) {
            int physical = Grid_LogicalToPhysicalRow(grid, r);
            // A displayed row with no physical row behind it has nothing to clear.
            if (physical < 0) continue;
            for (int c = firstColumn; c <= lastColumn; ++c) SetCellValue(grid, c, physical, u"");
        }
        return;
    }
    // Many rows shown under a filter: their runs are found and cleared beside
    // the window, which only copies the rows from its row map.
    const int64_t shownCells = int64_t{std::min(lastRow, DisplayedRows(grid) - 1) - firstRow + 1} *
                               (lastColumn - firstColumn + 1);
    // Worth handing over only when a filter splits the rows, no save is running, the cells reach
    // the background threshold and there is a host for the work. Otherwise the runs are found
    // here.
    if (grid->filterActive && grid->logicalToPhysicalRowMap && grid->saveSlot < 0 &&
        shownCells >= BackgroundEdits_Cells() && BackgroundEdits_Host(grid)) {
        const int last = std::min(lastRow, grid->logicalRowCount - 1);
        try {
            std::vector<int32_t> rows(grid->logicalToPhysicalRowMap + firstRow, grid->logicalToPhysicalRowMap + last + 1);
            // Once taken, CellsDeleted reports the result, so nothing more may be done here. If it
            // is not taken, the clear goes on below.
            if (BackgroundEdits_ClearRowsBeside(grid, std::move(rows), firstColumn, lastColumn, CellsDeleted)) return;
        } catch (const std::bad_alloc&) {
            CellsNotCleared(grid);
            return;
        }
    }
    // The rows shown (all of them without a filter) cleared as one range
    // write over their runs, one undo step; made on a worker when large.
    const std::vector<SS_Range> runs = ShownRowRuns(grid, firstRow, lastRow, firstColumn, lastColumn);
    if (runs.empty()) return;
    int64_t cells = 0;
    for (const SS_Range& run : runs) cells += int64_t{run.end_row - run.start_row + 1} * (lastColumn - firstColumn + 1);
    // What the write goes through: the rows from the first run's to the
    // last one's (the engine reads a paged table's pages between the runs).
    const int64_t spanned =
        int64_t{runs.back().end_row - runs.front().start_row + 1} * (lastColumn - firstColumn + 1);
    // A running save has its own path with a limit on cells, and it must be chosen before a batch
    // is opened.
    if (grid->saveSlot >= 0) {
        ClearRunsDuringSave(grid, handle, runs, cells);
        return;
    }
    if (ss_begin_batch(handle, "Delete cells") != 0) {
        // Refused while a change started during a save waits: the save's slot says so.
        Grid_RefuseWhileSaving(grid);
        return;
    }
    const bool written =
        ss_set_ranges_value(handle, runs.data(), static_cast<int32_t>(runs.size()), SS_VALUE_EMPTY, nullptr, 0, false) == 0;
    // Sized by the span and not by the cells cleared: runs 10 to 12 and 5000 to 5001 in one column
    // are 5 cells but span 4992. A failed write asks for no worker.
    TableControl* tc = written ? BackgroundEdits_Follower(grid, spanned) : nullptr;
    // The worker closes the batch when it takes it, so returning here keeps it from being closed
    // twice.
    if (tc && BackgroundEdits_EndBatch(tc, "Deleting", CellsDeleted, nullptr)) return;
    // Closed here when the worker could not take it (or nothing was queued).
    const bool ended = ss_end_batch(handle) == 0;
    if (!written || !ended) CellsNotCleared(grid);
    else CellsCleared(grid);
    InvalidateViewportCache(grid);
}

// ---- scrolling to a cell

bool ScrollToCell(ExcelGrid* grid, int column, int logicalRow) {
    // Returns true only when the view really moved. A cell outside the grid or a view without room
    // for cells gives false.
    if (!grid || column < 0 || column >= grid->colCount || logicalRow < 0 || logicalRow >= DisplayedRows(grid))
        return false;
    float viewWidth = 0, viewHeight = 0;
    ViewSize(grid, &viewWidth, &viewHeight);
    GridContentRect content = Grid_GetContentRect(grid, viewWidth, viewHeight);
    if (content.width < 1 || content.height < 1) return false;
    GridBox cell = Grid_GetLogicalCellRect(grid, column, logicalRow);
    // Remembered to compare at the end, after the scrollbars have had their chance to correct the
    // new offsets.
    const double scrollX = grid->scrollX, scrollY = grid->scrollY;
    // Leaves the view alone while the cell is wholly visible and its middle is within 30% of the
    // view's size from the view's middle. In a view of 1000 at offset 0, a cell from 700 to 800
    // stays put (250 off), while one from 850 to 950 (400 off) scrolls to 400.
    auto centre = [&](double start, double size, double view, double& scroll) {
        double end = start + size;
        // Whole DIPs: cells and their lines stay on pixel edges.
        if (start < scroll || end > scroll + view || std::fabs(start + size / 2 - scroll - view / 2) > 0.3 * view)
            scroll = std::max(0.0, std::floor(start + size / 2 - view / 2));
    };
    // A hidden column has no width to bring into view, so only the row is scrolled to.
    if (!grid->columns[column].isHidden) centre(cell.left, cell.right - cell.left, content.width, grid->scrollX);
    centre(cell.top, cell.bottom - cell.top, content.height, grid->scrollY);
    // A cell near the end of the table is shown with the table's end at the
    // view's edge, not centred with empty room beyond it.
    UpdateD2DScrollbars(grid, viewWidth, viewHeight);
    return grid->scrollX != scrollX || grid->scrollY != scrollY;
}

// ---- column moves

void UpdateColumnMove(ExcelGrid* grid, float x) {
    if (!grid || !grid->columnMoveActive || x < grid->rowHeaderWidth) return;
    int column = ColumnAt(grid, x - grid->rowHeaderWidth + grid->scrollX);
    // Beyond the last column the drop target stays at the last one found, so the drag keeps a
    // valid place.
    if (column >= 0) grid->dropColumn = column;
}

void EndColumnMove(ExcelGrid* grid) {
    if (!grid || !grid->columnMoveActive) return;
    if (grid->moveColumn >= 0 && grid->dropColumn >= 0 && grid->moveColumn != grid->dropColumn)
        MoveColumn(grid, grid->moveColumn, grid->dropColumn);
    // The move may have been made, queued, handed to a worker or refused; the drag is over in each
    // case.
    grid->columnMoveActive = 0;
    grid->moveColumn = grid->dropColumn = -1;
}

// Where the column at `index` ends up. Moving 1 to 4 sends 1 to 4, 2 to 1 and 4 to 3, and leaves 0
// and 5; moving 4 to 1 sends 1 to 2. Negative values mean no column and are kept.
int Grid_IndexAfterMove(int index, int from, int to) {
    if (index < 0) return index;
    if (index == from) return to;
    if (from < to && index > from && index <= to) return index - 1;
    if (from > to && index >= to && index < from) return index + 1;
    return index;
}

// A positive delta inserts at `at`, a negative one deletes from there. With at = 5 and delta = -2,
// indexes 5 and 6 are gone (-1) and 7 becomes 5; with delta = 2, index 5 becomes 7 and 4 stays.
int Grid_IndexAfterShift(int index, int at, int delta) {
    if (index < 0 || index < at || delta == 0) return index;
    if (delta > 0) return index + delta;
    return index < at - delta ? -1 : index + delta;
}

namespace {

// Moves one entry and shifts those between by one place: A B C D from 0 to 2 gives B C A D, from 2
// to 0 gives C A B D. It must match Grid_IndexAfterMove, or records and indexes would part.
template <typename T>
void MoveEntry(T* items, int from, int to) {
    if (from < to) std::rotate(items + from, items + from + 1, items + to + 1);
    else std::rotate(items + to, items + from, items + from + 1);
}

// Formula-row results describe columns by position: they go with a move.
// A formula row that holds nothing is left alone: clearing it takes the
// writer side of the table on the window's thread.
void ClearFormulaRow(ExcelGrid* grid) {
    bool holds = grid->formulaSelectedColumn >= 0 || grid->formulaSelStart >= 0;
    for (int c = 0; c < kFormulaRowColumns && !holds; ++c)
        holds = (grid->formulaResults && grid->formulaResults[c]) || (grid->formulaNames && grid->formulaNames[c]) ||
                (grid->formulaHasResult && grid->formulaHasResult[c]) || (grid->formulaSelFlags && grid->formulaSelFlags[c]);
    if (!holds) return;
    // A visible formula row is cleared in full; for a hidden one only its texts are dropped.
    if (grid->formulaRowVisible) FormulaRow_ClearAll(grid);
    else FormulaRow_ClearTexts(grid);
}

// Filters do not follow moved columns.
void ClearFiltersForMove(ExcelGrid* grid) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    SS_FilterStats stats = {};
    bool engineFilter = handle && ss_filter_get_stats(handle, &stats) == 0 && (stats.any_active || stats.collection);
    bool anyText = false;
    for (int c = 0; c < grid->colCount; ++c) anyText = anyText || (grid->filterTexts[c] && grid->filterTexts[c][0]);
    // With neither an engine filter nor any typed text there is nothing to undo, and the row
    // mapping need not be rebuilt.
    if (!engineFilter && !anyText) return;
    if (handle) ss_filter_clear_all(handle);
    for (int c = 0; c < grid->colCount; ++c) {
        // The texts are owned by this array, so they are freed and set to null before the entries
        // are moved about.
        delete[] grid->filterTexts[c];
        grid->filterTexts[c] = nullptr;
    }
    FilterRow_ForgetHeldFilters(grid);
    UpdateRowMapping(grid);
    grid->collectionFilterActive = 0;
    InvalidateViewportCache(grid);
}

// A span of columns (ends in either order) after the column at `from` went
// to `to`: each end goes with its column, unless the span holds both places,
// whose columns only changed their order inside it.
void SpanAfterMove(int32_t& first, int32_t& last, int from, int to) {
    // Span 2 to 5 with a move from 3 to 4 stays as it is. With a move from 3 to 8 it becomes 2 to
    // 4, since the remaining columns close up.
    if (std::min(first, last) <= std::min(from, to) && std::max(first, last) >= std::max(from, to)) return;
    first = Grid_IndexAfterMove(first, from, to);
    last = Grid_IndexAfterMove(last, from, to);
}

// The engine's selection names columns by their places: it goes with the
// moved column as the grid's copy does, so that what is painted as selected,
// and what Delete or a copy reads, are the cells the user chose.
void FollowEngineSelection(ExcelGrid* grid, int from, int to) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    int32_t total = 0;
    // The total gives the size of the buffer; with no engine or no selection there is nothing to
    // carry along.
    if (!handle || ss_get_selection_count(handle, &total) != 0 || total < 1) return;
    std::vector<SS_Range> ranges(static_cast<size_t>(total));
    int32_t written = 0;
    if (ss_get_selection_ranges(handle, ranges.data(), total, &written) != 0 || written != total) {
        // Ranges the engine does not hand out (hidden rows) cannot be moved:
        // nothing stays selected rather than other columns' cells.
        Grid_DropSelection(grid);
        return;
    }
    bool changed = false;
    for (SS_Range& range : ranges) {
        const SS_Range before = range;
        SpanAfterMove(range.start_col, range.end_col, from, to);
        // A moved end can pass the other one, so the pair is put back in order before the engine
        // gets it.
        if (range.start_col > range.end_col) std::swap(range.start_col, range.end_col);
        changed = changed || range.start_col != before.start_col || range.end_col != before.end_col;
    }
    // A move that touches no selected column leaves the engine's selection alone and posts no
    // message.
    if (!changed) return;
    ss_set_selection_multiple(handle, ranges.data(), total);
    Grid_RefreshSelectionRanges(grid);
    PostSelectionChanged();
}

}  // namespace

// Brings the grid's own records in line with a move the engine has already made. Running it twice
// for one move would shift widths, filters and selection twice.
void Grid_FollowColumnMove(ExcelGrid* grid, int column, int position) {
    if (!grid || column < 0 || column >= grid->colCount || position < 0 || position >= grid->colCount ||
        column == position)
        return;
    ClearFormulaRow(grid);
    // The engine dropped its cached cells as it moved the column, under its
    // own hold of the table: dropping them again from here would take the
    // writer side on the window's thread, waiting for every reader.
    // Each column's record (its width) and filter text go with it; labels
    // name positions.
    MoveEntry(grid->columns, column, position);
    MoveEntry(grid->filterTexts, column, position);
    // The held-filter list can be shorter than the columns. It is rotated only when both places
    // exist in it, as the rotation would otherwise run past its end.
    if (static_cast<int>(grid->filterHeld.size()) > std::max(column, position))
        MoveEntry(grid->filterHeld.data(), column, position);
    // The labels travelled inside the records, so they are written again by position.
    for (int c = 0; c < grid->colCount; ++c) Grid_FormatColumnLabel(c, grid->columns[c].label, 4);
    if (grid->currentColumn >= 0) grid->currentColumn = Grid_IndexAfterMove(grid->currentColumn, column, position);
    if (grid->rangeSelected) SpanAfterMove(grid->selStartCol, grid->selEndCol, column, position);
    FollowEngineSelection(grid, column, position);
    SearchBox_OnColumnMoved(grid, column, position);
    ReplaceBox_OnColumnMoved(grid, column, position);
    // A queued move names the column the user dragged: it goes with it.
    for (GridQueuedStep& step : grid->queuedSteps)
        if (step.kind == GridQueuedStep::MoveColumn) step.from = Grid_IndexAfterMove(step.from, column, position);
    InvalidateViewportCache(grid);
}

// True means the move was made or a worker has started on it; false means it was invalid, refused
// or queued. A caller must not assume the new order is in place on return.
bool MoveColumn(ExcelGrid* grid, int column, int position) {
    if (!grid || column < 0 || column >= grid->colCount || position < 0 || position >= grid->colCount ||
        column == position)
        return false;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    // Tested before the queue: during a save the move is refused, whereas behind another running
    // change it waits.
    if (!handle || Grid_RefuseWhileSaving(grid)) return false;
    // Behind a running change the move waits its turn: made here, it would
    // wait on the table until the change has ended.
    if (Grid_ChangeRunning(grid)) {
        Grid_QueueStep(grid, GridQueuedStep{GridQueuedStep::MoveColumn, column, position});
        return false;
    }
    // In a window the move runs on an engine worker, so that nothing it
    // waits for or drops (readers of the table, a long step's redo) holds
    // the window; the grid follows at its end.
    if (Grid_StartColumnMove(grid, column, position)) return true;
    // A refused move leaves formulas and filters as they were.
    if (ss_move_column(handle, column, position) != 0) return false;
    // Only the direct path finishes here. For a move on a worker this step belongs to its end,
    // when the engine has the new order.
    Grid_FinishColumnMove(grid, column, position);
    return true;
}

void Grid_FinishColumnMove(ExcelGrid* grid, int column, int position) {
    if (!grid || column < 0 || column >= grid->colCount || position < 0 || position >= grid->colCount) return;
    // Filters go first, so that the rows are mapped without them before the columns' records
    // change place.
    ClearFiltersForMove(grid);
    Grid_FollowColumnMove(grid, column, position);
    // All columns from one place to the other have shifted, so all of them are fitted: a move from
    // 2 to 5 fits 2, 3, 4 and 5.
    for (int c = std::min(column, position); c <= std::max(column, position); ++c) Grid_AutoFitColumn(grid, c);
    InvalidateViewportCache(grid);
    // The new column order is an edit of the table: saving writes it.
    PostToMainWindow(WM_GRID_DATA_CHANGED, 1, 0);
}

// ---- mouse

void Grid_OnMouseDown(ExcelGrid* grid, float x, float y) {
    // The order of the tests decides who gets the press: formula row, filter band, resize borders,
    // headers, then cells. Borders come before headers because their grips lie over the headers'
    // edges.
    if (!grid) return;
    if (!FormulaPanel_HitTestDropdown(grid, x, y) && FormulaRow_OnClick(grid, x, y, 0)) return;
    float bandTop = grid->headerTop + grid->columnHeaderHeight;
    if (grid->filtersVisible && y >= bandTop && y < bandTop + grid->filterRowHeight) {
        FilterRow_OnMouseDown(grid, x, y, grid->hwnd);
        return;
    }
    int index = -1;
    if (Grid_HitTestColumnResize(grid, x, y, &index)) {
        grid->columnResizing = 1;
        grid->resizeIndex = index;
        // Columns measure their drag in view coordinates, rows (below) in content coordinates; the
        // move handler uses the matching one for each.
        grid->dragStart = x;
        grid->sizeAtDragStart = grid->columns[index].width;
        return;
    }
    if (Grid_HitTestRowResize(grid, x, y, &index)) {
        // The border above the first row arrives as -1 and resizes row 0.
        int row = std::max(index, 0);
        grid->rowResizing = 1;
        grid->resizeIndex = row;
        grid->dragStart = y - ContentTop(grid) + grid->scrollY;
        grid->sizeAtDragStart = static_cast<float>(Grid_GetLogicalRowHeight(grid, row));
        return;
    }
    if (y >= grid->headerTop && y < bandTop && x >= grid->rowHeaderWidth) {
        grid->pressX = x;
        // Only notes the column. Grid_OnMouseMove turns the press into a move after enough travel;
        // otherwise the release treats it as a click.
        grid->moveColumn = ColumnAt(grid, x - grid->rowHeaderWidth + grid->scrollX);
        return;
    }
    // Row headers act at the release, in OnColumnHeaderClick, so the press must not fall through
    // and clear the selection.
    if (Grid_HitTestRowHeader(grid, x, y, nullptr)) return;
    int column = -1, row = -1;
    if (!Grid_HitTestCell(grid, x, y, &column, &row)) {
        Grid_ClearSelection(grid);
        SetSingleSelection(grid, -1, -1);
        return;
    }
    if (grid->formulaSelectedColumn >= 0) grid->formulaSelectedColumn = -1;
    int currentColumn = -1, currentRow = -1;
    bool current = Grid_GetCurrentCell(grid, &currentColumn, &currentRow);
    if (KeyDown(VK_SHIFT) && current) {
        // The current cell becomes the anchor only when no block exists yet; an existing block
        // keeps its own.
        if (!grid->rangeSelected) BeginMultiSelection(grid, currentColumn, currentRow);
        UpdateMultiSelection(grid, column, row);
    } else if (KeyDown(VK_CONTROL)) {
        if (!grid->rangeSelected) {
            // Ctrl extends from the current cell as Shift does, but with no current cell it starts
            // a block at the clicked one.
            if (current) BeginMultiSelection(grid, currentColumn, currentRow);
            else BeginMultiSelection(grid, column, row);
        }
        UpdateMultiSelection(grid, column, row);
    } else if (current && column == currentColumn && row == currentRow && !grid->rangeSelected) {
        // A second click on the selected cell deselects it, and no drag is begun.
        Grid_ClearSelection(grid);
        SetSingleSelection(grid, -1, -1);
    } else {
        Grid_ClearSelection(grid);
        SetSingleSelection(grid, column, row);
        // The cell is selected and also made the anchor of a possible drag. If the pointer stays
        // on it, EndMultiSelection turns the block back into one cell.
        BeginMultiSelection(grid, column, row);
    }
    Grid_InvalidateWindow(grid);
}

namespace {

void SetCursorTo(LPCWSTR id) { SetCursor(LoadCursorW(nullptr, id)); }

}  // namespace

void Grid_OnMouseMove(ExcelGrid* grid, float x, float y, HWND window) {
    if (!grid) return;
    // One kind of drag is handled per call and each returns, so a column move in progress is not
    // also read as a resize or a selection.
    if (grid->columnMoveActive) {
        SetCursorTo(IDC_SIZEALL);
        int before = grid->dropColumn;
        UpdateColumnMove(grid, x);
        if (grid->dropColumn != before) Repaint(grid, window);
        return;
    }
    // The noted column alone does not show that the button is still down, so its state is asked
    // for as well.
    if (grid->moveColumn >= 0 && KeyDown(VK_LBUTTON) && std::fabs(x - grid->pressX) > kMoveThreshold) {
        grid->columnMoveActive = 1;
        grid->dropColumn = grid->moveColumn;
        Repaint(grid, window);
        return;
    }
    if (grid->columnResizing) {
        // The column count is checked again at each move. The new width is the starting one plus
        // the travel: 100 wide, pressed at 300 and now at 340 gives 140, kept between 20 and 600.
        if (grid->resizeIndex >= 0 && grid->resizeIndex < grid->colCount)
            grid->columns[grid->resizeIndex].width =
                std::clamp(static_cast<float>(x - grid->dragStart + grid->sizeAtDragStart), kMinColumnWidth, kMaxColumnWidth);
        Repaint(grid, window);
        return;
    }
    if (grid->rowResizing) {
        double contentY = y - ContentTop(grid) + grid->scrollY;
        // Measured in content coordinates, so scrolling during the drag counts as travel: a row 29
        // high grabbed at 500 and now at 520 becomes 49. The result is kept between 29 and 300 and
        // rounded to whole DIPs.
        int height = static_cast<int>(std::lround(
            std::clamp(contentY - grid->dragStart + grid->sizeAtDragStart, double{kMinRowDrag}, double{kMaxRowDrag})));
        int physical = Grid_LogicalToPhysicalRow(grid, grid->resizeIndex);
        // Changes under 3 DIPs are passed over, so small pointer movements do not set the height
        // again and again.
        if (physical >= 0 && std::abs(height - Grid_GetRowHeight(grid, physical)) >= 3)
            Grid_SetRowHeight(grid, physical, height);
        return;
    }
    if (grid->formulaDragging) {
        FormulaRow_OnDragMove(grid, x, y, 0);
        return;
    }
    if (!grid->selectionDragging) {
        // With no button action running, the pointer's shape is all that changes. The borders are
        // tested first, in the same order as at a press.
        if (Grid_HitTestColumnResize(grid, x, y, nullptr)) SetCursorTo(IDC_SIZEWE);
        else if (Grid_HitTestRowResize(grid, x, y, nullptr)) SetCursorTo(IDC_SIZENS);
        else if (y >= grid->headerTop && y < grid->headerTop + grid->columnHeaderHeight && x >= grid->rowHeaderWidth)
            SetCursorTo(IDC_HAND);
        else SetCursorTo(IDC_ARROW);
        return;
    }
    int column = -1, row = -1;
    // Acts only when the pointer enters another cell; otherwise the engine would get the same
    // range at each small movement.
    if (Grid_HitTestCell(grid, x, y, &column, &row) && (column != grid->selEndCol || row != grid->selEndRow)) {
        grid->formulaSelectedColumn = -1;
        UpdateMultiSelection(grid, column, row);
        Repaint(grid, window);
        // Paints at once, because paint messages wait behind other input and the block would lag
        // behind the pointer.
        if (window) UpdateWindow(window);
    }
}

namespace {

// Ends the drag the left button holds, if any; true when there was one. At
// the button's release a column move is made; a drag whose release never
// came drops it, as nobody saw where the column was let go.
bool EndHeldDrag(ExcelGrid* grid, bool released) {
    if (grid->formulaDragging) {
        FormulaRow_EndDrag(grid);
        return true;
    }
    if (grid->columnMoveActive) {
        // Without a release the drop is skipped, and the lines below still clear the drag's state.
        if (released) EndColumnMove(grid);
        grid->columnMoveActive = 0;
        grid->moveColumn = grid->dropColumn = -1;
        Grid_InvalidateWindow(grid);
        return true;
    }
    if (grid->rowResizing) {
        // The rows' total height may have changed, so this comes before the scrollbars are worked
        // out from it.
        Grid_RowHeightsChanged(grid);
        float viewWidth = 0, viewHeight = 0;
        ViewSize(grid, &viewWidth, &viewHeight);
        UpdateD2DScrollbars(grid, viewWidth, viewHeight);
        Grid_InvalidateWindow(grid);
        grid->rowResizing = 0;
        return true;
    }
    if (grid->columnResizing) {
        grid->columnResizing = 0;
        return true;
    }
    if (grid->selectionDragging) {
        // A selection drag keeps the cells it had reached, even when its release never came.
        EndMultiSelection(grid);
        grid->moveColumn = -1;
        return true;
    }
    return false;
}

}  // namespace

void Grid_EndLostDrag(ExcelGrid* grid) {
    if (!grid) return;
    EndHeldDrag(grid, false);
    // A header press that had not become a move yet is forgotten too: a
    // later drag would take it for its own.
    grid->pressX = 0;
    grid->moveColumn = -1;
}

void OnColumnHeaderClick(ExcelGrid* grid, float x, float y) {
    // Meant for the button's release: if a drag was running, the release ends it and is not also
    // taken as a header click.
    if (!grid || EndHeldDrag(grid, true)) return;
    grid->pressX = 0;
    grid->moveColumn = -1;
    int physical = -1;
    if (Grid_HitTestRowHeader(grid, x, y, &physical)) {
        // The hit test gives a physical row, while the selection is made in displayed rows.
        int logical = Grid_PhysicalToLogicalRow(grid, physical);
        if (logical >= 0) OnRowHeaderClick(grid, logical, KeyDown(VK_SHIFT), KeyDown(VK_CONTROL));
        return;
    }
    if (y < grid->headerTop || y >= grid->headerTop + grid->columnHeaderHeight || x < grid->rowHeaderWidth) return;
    int column = ColumnAt(grid, x - grid->rowHeaderWidth + grid->scrollX);
    if (column < 0) return;
    // A click on a column that is already wholly selected undoes it, and -1 tells the search and
    // replace boxes that no column is chosen.
    if (ColumnWhollySelected(grid, column)) {
        Grid_ClearSelection(grid);
        SearchBox_OnColumnHeaderClick(grid, -1);
        ReplaceBox_SetColumn(grid, -1);
    } else {
        SelectColumn(grid, column);
        SearchBox_OnColumnHeaderClick(grid, column);
        ReplaceBox_SetColumn(grid, column);
    }
    Grid_InvalidateWindow(grid);
}

void Grid_OnDoubleClick(ExcelGrid* grid, float x, float y) {
    if (!grid) return;
    float bandTop = grid->headerTop + grid->columnHeaderHeight;
    // The filter band has its own press handling, so a double click there opens no cell editor.
    if (grid->filtersVisible && y >= bandTop && y < bandTop + grid->filterRowHeight) return;
    int column = -1, row = -1;
    if (!Grid_HitTestCell(grid, x, y, &column, &row)) return;
    Grid_ClearSelection(grid);
    // The cell is selected before the editor opens; the two clicks before may have selected it and
    // then let it go.
    SetSingleSelection(grid, column, row);
    if (!grid->editor.isActive) OpenInlineEditor(grid, column, row);
    Grid_InvalidateWindow(grid);
}

// Plain clicks toggle one row, Shift takes the rows from the remembered header to this one, and
// Ctrl adds or removes a row. It needs an engine, and the row is a displayed one.
void OnRowHeaderClick(ExcelGrid* grid, int logicalRow, bool shift, bool ctrl) {
    if (!grid) return;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    int displayed = DisplayedRows(grid);
    if (!handle || logicalRow < 0 || logicalRow >= displayed || Grid_LogicalToPhysicalRow(grid, logicalRow) < 0)
        return;
    int remembered = grid->lastClickedRowHeader;
    // The remembered row may lie beyond the rows shown now, for instance after a filter; then
    // Shift falls back to the plain or Ctrl behaviour.
    if (shift && remembered >= 0 && remembered < displayed) {
        int first = std::min(remembered, logicalRow), last = std::max(remembered, logicalRow);
        // Rows shown one after the other with none hidden between them are
        // one range of whole rows, however many (the mapping only grows:
        // equal spans mean nothing hidden between); else each shown row.
        const int physicalFirst = Grid_LogicalToPhysicalRow(grid, first);
        const int physicalLast = Grid_LogicalToPhysicalRow(grid, last);
        if (physicalFirst >= 0 && physicalLast - physicalFirst == last - first) {
            const SS_Range range = {first, 0, last, kGridLastColumn};
            ss_set_selection(handle, &range);
            Grid_RefreshSelectionRanges(grid);
        } else {
            std::vector<int32_t> rows;
            for (int r = first; r <= last; ++r) rows.push_back(r);
            SelectRowsInEngine(grid, rows);
        }
        grid->lastClickedRowHeader = last;
    } else if (!ctrl) {
        int32_t selected = 0;
        if (ss_is_row_selected(handle, logicalRow, &selected) == 0 && selected) {
            Grid_ClearSelection(grid);
            grid->lastClickedRowHeader = -1;
        } else {
            SelectRow(grid, logicalRow);
            grid->lastClickedRowHeader = logicalRow;
        }
        // The plain click is complete here: the calls above have set the flags and posted the
        // change that the other two branches get at the end.
        Grid_InvalidateWindow(grid);
        return;
    } else {
        int32_t selected = 0;
        if (ss_is_row_selected(handle, logicalRow, &selected) == 0 && selected) {
            if (!grid->selectionRangesKnown) Grid_RefreshSelectionRanges(grid);
            // One row is taken out by listing the rows of all ranges without it, as a range cannot
            // have a gap. Rows beyond the displayed ones are left out.
            std::vector<int32_t> rows;
            for (const SS_Range& range : grid->selectionRanges)
                for (int r = std::min(range.start_row, range.end_row); r <= std::max(range.start_row, range.end_row);
                     ++r)
                    if (r != logicalRow && r < displayed) rows.push_back(r);
            // Sorted first because `unique` removes only neighbouring duplicates, which
            // overlapping ranges can produce.
            std::sort(rows.begin(), rows.end());
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            SelectRowsInEngine(grid, rows);
        } else {
            SS_Range range = {logicalRow, 0, logicalRow, kGridLastColumn};
            int32_t count = 0;
            // Adds to what is selected, or starts a new selection when nothing is.
            if (ss_get_selection_count(handle, &count) == 0 && count > 0) ss_add_selection_range(handle, &range);
            else ss_set_selection(handle, &range);
            Grid_RefreshSelectionRanges(grid);
        }
        grid->lastClickedRowHeader = logicalRow;
    }
    // Shared end of Shift and Ctrl. Marking a block sends Delete through the range clear, and
    // there is no single current cell any more.
    grid->rangeSelected = 1;
    grid->selectionDragging = 0;
    grid->currentColumn = grid->currentRow = -1;
    PostSelectionChanged();
    Grid_InvalidateWindow(grid);
}

// ---- keys and characters

void Grid_OnKeyDown(ExcelGrid* grid, UINT key, HWND window) {
    if (!grid) return;
    // An open editor gets all keys, so Delete or the arrows act on its text and not on the grid's
    // selection.
    if (grid->editor.isActive) {
        OnInlineEditorKeyDown(grid, key);
        Repaint(grid, window);
        return;
    }
    // True means the formula row has used the key, and nothing below may act on it as well.
    if (FormulaRow_OnKeyDown(grid, key, window)) return;
    if (FilterRow_HasKeyboard(grid)) {
        // A refused pattern keeps the box active for correction.
        if (key == VK_RETURN && !FilterRow_Apply(grid, window)) {
            Repaint(grid, window);
            return;
        }
        // Enter arrives here after its pattern was applied; Escape leaves the box without
        // applying.
        if (key == VK_RETURN || key == VK_ESCAPE) {
            FilterRow_Deactivate(grid);
            Repaint(grid, window);
        } else {
            FilterRow_OnKeyDown(grid, key, window);
        }
        // Returns for other keys too: otherwise a Delete typed in the filter box would also clear
        // cells.
        return;
    }
    GridKey(grid, key, window);
}

// Characters go to the open editor or else to the filter box. With neither, they are dropped here.
void Grid_OnChar(ExcelGrid* grid, WCHAR character, HWND window) {
    if (!grid) return;
    if (grid->editor.isActive) {
        OnInlineEditorChar(grid, character);
        Repaint(grid, window);
    } else if (FilterRow_HasKeyboard(grid)) {
        FilterRow_OnChar(grid, character, window);
    }
}

// ---- saving

bool Grid_ShowsRowSubset(const ExcelGrid* grid) {
    // True as soon as the filter row is showing, even with no filter set, and also while a search
    // has results. A null grid gives false.
    return grid && (grid->filtersVisible || grid->filterActive || grid->collectionFilterActive ||
                    grid->searchBox.searchResultsCount > 0);
}

bool Grid_SaveCSV(ExcelGrid* grid, LPCWSTR path, bool visibleRowsOnly) {
    if (!grid || !Grid_Engine(grid) || !path || !path[0]) return false;
    // The export calls report success with a nonzero value, unlike the engine's ss_ calls above,
    // where 0 is success.
    return (visibleRowsOnly ? SpreadsheetWrapper_ExportCSVFiltered(grid->spreadsheet, path)
                            : SpreadsheetWrapper_ExportCSV(grid->spreadsheet, path)) != 0;
}

// The caller owns the result and frees it with delete[]. It is null when the conversion gives
// nothing or memory runs out.
char* Grid_WideToUtf8(LPCWSTR text) {
    const char* converted = SpreadsheetWrapper_WideToUtf8(text);
    if (!converted) return nullptr;
    size_t length = std::strlen(converted);
    char* copy = new (std::nothrow) char[length + 1];
    // One byte more than the length, so the terminator is copied along.
    if (copy) std::memcpy(copy, converted, length + 1);
    return copy;
}
