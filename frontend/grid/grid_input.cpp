#include "grid/grid_input.h"

#include <algorithm>
#include <new>

#include "grid/grid_rows.h"
#include "platform/window_api.h"
#include "shell/main_window_handle.h"

namespace {

// The status bar shows the table's size; it repaints with the main window.
void RepaintStatusBar() {
    if (g_mainWindowHwnd) InvalidateRect(g_mainWindowHwnd, nullptr, FALSE);
}

bool GrowColumns(ExcelGrid* grid, int columns) {
    GridColumn* newColumns = new (std::nothrow) GridColumn[columns]();
    WCHAR** newFilters = new (std::nothrow) WCHAR*[columns]();
    if (!newColumns || !newFilters) {
        delete[] newColumns;
        delete[] newFilters;
        return false;
    }
    std::copy(grid->columns, grid->columns + grid->colCount, newColumns);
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
    grid->colCount = columns;
    return true;
}

bool GrowRows(ExcelGrid* grid, int rows) {
    GridRow* newRows = new (std::nothrow) GridRow[rows]();
    if (!newRows) return false;
    // The physical-to-logical map is indexed by physical row: it grows too.
    int32_t* newReverse = nullptr;
    if (grid->physicalToLogicalRowMap) {
        newReverse = new (std::nothrow) int32_t[rows];
        if (!newReverse) {
            delete[] newRows;
            return false;
        }
        std::copy(grid->physicalToLogicalRowMap, grid->physicalToLogicalRowMap + grid->rowCount, newReverse);
        std::fill(newReverse + grid->rowCount, newReverse + rows, -1);
        delete[] grid->physicalToLogicalRowMap;
        grid->physicalToLogicalRowMap = newReverse;
    }
    std::copy(grid->rows, grid->rows + grid->rowCount, newRows);
    for (int r = grid->rowCount; r < rows; ++r) newRows[r] = {29, r + 1, 0};
    delete[] grid->rows;
    grid->rows = newRows;
    // Without row maps every row is displayed.
    if (!grid->logicalToPhysicalRowMap) grid->logicalRowCount = rows;
    grid->rowCount = rows;
    Grid_RowHeightsChanged(grid);
    return true;
}

}  // namespace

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
