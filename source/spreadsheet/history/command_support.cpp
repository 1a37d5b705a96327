/*
 * Commands that write many cells use these helpers to hold indexing back and to undo a partial
 * write. The pause works by scope: its constructor switches indexing off and its destructor brings
 * it back.
 */
#include "spreadsheet/history/command_support.h"

#include <exception>
#include <vector>

namespace spreadsheet::history {

IndexingPause::IndexingPause(storage::Sheet& sheet, bool pause, bool buildOnResume)
    : sheet(sheet), build(buildOnResume) {
    if (!pause) return;
    // Read before switching off: where indexing is already off, resume stays false, so an inner
    // pause does not end an outer one.
    resume = sheet.isAutoIndexing();
    sheet.setAutoIndexing(false);
}

IndexingPause::~IndexingPause() {
    if (!resume) return;
    if (!build) {
        sheet.setAutoIndexingFlag(true);
        return;
    }
    // An exception leaving this destructor would terminate the program.
    try {
        sheet.setAutoIndexing(true);
    } catch (const std::exception&) {
        // Indexing is back on; a failed build leaves the index to its next rebuild.
    }
}

void markColumnsDirty(storage::Sheet& sheet, const std::set<uint64_t>& logicalColumns) {
    auto manager = sheet.getIndexManager();
    if (!manager || logicalColumns.empty()) return;
    std::vector<uint64_t> order = sheet.getColumnOrder();
    // The order maps a column to its stored place: with {2, 0, 1}, column 0 marks 2, while column
    // 5, past its end, marks 5.
    for (uint64_t column : logicalColumns) manager->markDirty(column < order.size() ? order[column] : column);
}

std::set<uint64_t> columnsOf(const CellRange& range) {
    std::set<uint64_t> columns;
    for (int32_t c = range.start.column.value; c <= range.end.column.value; ++c)
        if (c >= 0) columns.insert(static_cast<uint64_t>(c));
    return columns;
}

std::set<uint64_t> columnsOfCells(const std::vector<CellAddress>& cells) {
    std::set<uint64_t> columns;
    for (const CellAddress& cell : cells)
        if (cell.column.value >= 0) columns.insert(static_cast<uint64_t>(cell.column.value));
    return columns;
}

bool applyOrRestore(const std::function<bool()>& apply, const std::function<void()>& restore) {
    try {
        if (apply()) return true;
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return false;
}

void restoreCells(storage::Sheet& sheet, const CellSnapshots& cells) {
    for (const auto& [address, cell] : cells) restoreCell(sheet, address, cell);
}

}  // namespace spreadsheet::history
