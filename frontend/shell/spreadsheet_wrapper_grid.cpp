// The grid's undo and redo, forwarded to its engine client.
#include "grid/grid.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "shell/spreadsheet_wrapper.h"

namespace {

// Rows the engine holds up to its last used one (0 when unknown).
int usedRows(ExcelGrid* grid) {
    SS_Range range{};
    if (!grid->spreadsheet->handle || ss_get_used_range(grid->spreadsheet->handle, &range) != 0) return -1;
    return range.end_row + 1;
}

bool step(ExcelGrid* grid, bool (*can)(SpreadsheetClient*), int (*run)(SpreadsheetClient*)) {
    if (!grid || !grid->spreadsheet) return false;
    if (!can(grid->spreadsheet)) return false;
    // A row insert or delete taken back or done again changes the number of
    // rows: the grid's rows follow, or its numbers and row maps go stale.
    const int before = usedRows(grid);
    if (!run(grid->spreadsheet)) return false;
    const int after = usedRows(grid);
    InvalidateViewportCache(grid);
    GridClearData(grid);
    if (before >= 0 && after >= 0 && after != before) Grid_FollowEngineRowCount(grid, after - before);
    return true;
}

}  // namespace

bool Grid_CanUndo(ExcelGrid* grid) { return grid && SpreadsheetWrapper_CanUndo(grid->spreadsheet); }
bool Grid_CanRedo(ExcelGrid* grid) { return grid && SpreadsheetWrapper_CanRedo(grid->spreadsheet); }
bool Grid_Undo(ExcelGrid* grid) { return step(grid, SpreadsheetWrapper_CanUndo, SpreadsheetWrapper_Undo); }
bool Grid_Redo(ExcelGrid* grid) { return step(grid, SpreadsheetWrapper_CanRedo, SpreadsheetWrapper_Redo); }
