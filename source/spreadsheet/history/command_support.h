#pragma once
// Helpers the commands share: pausing automatic indexing, marking column
// indexes dirty, and running a multi-cell write that puts the cells back
// when it fails.

#include <cstdint>
#include <functional>
#include <set>

#include "spreadsheet/history/command.h"

namespace spreadsheet::history {

// Switches the sheet's automatic indexing off for its lifetime when `pause`
// is set, and back on afterwards when it had been on (also when an
// exception passes). Switching back on builds the typed columns' missing
// indexes unless `buildOnResume` is false.
class IndexingPause {
public:
    IndexingPause(storage::Sheet& sheet, bool pause, bool buildOnResume = true);
    ~IndexingPause();
    IndexingPause(const IndexingPause&) = delete;
    IndexingPause& operator=(const IndexingPause&) = delete;

private:
    storage::Sheet& sheet;
    bool resume = false;
    bool build = true;
};

// Defers the sheet's index upkeep (Sheet::setIndexUpkeepDeferred) for its
// lifetime and puts back the earlier setting afterwards.
class IndexUpkeepDeferral {
public:
    explicit IndexUpkeepDeferral(storage::Sheet& sheet) : sheet(sheet), was(sheet.isIndexUpkeepDeferred()) {
        sheet.setIndexUpkeepDeferred(true);
    }
    ~IndexUpkeepDeferral() { sheet.setIndexUpkeepDeferred(was); }
    IndexUpkeepDeferral(const IndexUpkeepDeferral&) = delete;
    IndexUpkeepDeferral& operator=(const IndexUpkeepDeferral&) = delete;

private:
    storage::Sheet& sheet;
    bool was;
};

// Marks the indexes of the columns (as the user sees them) dirty.
void markColumnsDirty(storage::Sheet& sheet, const std::set<uint64_t>& logicalColumns);
std::set<uint64_t> columnsOf(const CellRange& range);
// The columns of the cells.
std::set<uint64_t> columnsOfCells(const std::vector<CellAddress>& cells);
// Runs `apply`; when it answers false or raises, runs `restore` before
// answering false (or passing the exception on).
bool applyOrRestore(const std::function<bool()>& apply, const std::function<void()>& restore);
void restoreCells(storage::Sheet& sheet, const CellSnapshots& cells);

}  // namespace spreadsheet::history
