// The grid's undo and redo, forwarded to its engine client.
#include "grid/grid.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "shell/spreadsheet_wrapper.h"

namespace {

bool step(ExcelGrid* grid, bool (*can)(SpreadsheetClient*), int (*run)(SpreadsheetClient*)) {
    if (!grid || !grid->spreadsheet) return false;
    // Asked first so that an empty history ends quietly, without the engine failing and replacing
    // the last error.
    if (!can(grid->spreadsheet)) return false;
    // Must be read before the step runs, since undo or redo can change the number of rows and
    // Grid_FollowHistoryStep needs the old count.
    const int before = Grid_EngineRowCount(grid);
    if (!run(grid->spreadsheet)) return false;
    Grid_FollowHistoryStep(grid, before);
    return true;
}

}  // namespace

// A grid without a client is fine here: the wrapper's check answers false for a null client.
bool Grid_CanUndo(ExcelGrid* grid) { return grid && SpreadsheetWrapper_CanUndo(grid->spreadsheet); }
bool Grid_CanRedo(ExcelGrid* grid) { return grid && SpreadsheetWrapper_CanRedo(grid->spreadsheet); }
bool Grid_Undo(ExcelGrid* grid) { return step(grid, SpreadsheetWrapper_CanUndo, SpreadsheetWrapper_Undo); }
bool Grid_Redo(ExcelGrid* grid) { return step(grid, SpreadsheetWrapper_CanRedo, SpreadsheetWrapper_Redo); }
