/*
 * Changes column type specifications on a sheet and takes them back, by keeping a copy of each
 * specification from before the change. The first command writes its change itself in execute. The
 * second is filled in while changes are made elsewhere: columns and cells are noted, settle reads
 * the resulting specifications and drops columns that came out unchanged, and from then on undo
 * and execute replay the stored before and after sides.
 */
#include "spreadsheet/history/column_format_command.h"

namespace spreadsheet::history {

bool SetColumnSpecCommand::execute() {
    // Taken at each execute: a redo finds the column as the undo left it.
    oldSpec = sheet->getColumnTypeSpec(column);
    sheet->setColumnTypeSpec(column, spec);
    executed = true;
    return true;
}

bool SetColumnSpecCommand::undo() {
    // An empty oldSpec means the column had no specification, so undo removes the new one.
    if (oldSpec)
        sheet->setColumnTypeSpec(column, *oldSpec);
    else
        sheet->removeColumnTypeSpec(column);
    return true;
}

std::string SetColumnSpecCommand::description() {
    return "Change column " + core::types::columnIndexToLetters(column) + " format";
}

// ---- a detection's changes of column types ----

namespace {

bool sameSpec(const std::optional<data_types::ColumnTypeSpec>& a, const std::optional<data_types::ColumnTypeSpec>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Reached with both present or both absent; two absent ones count as the same.
    return !a || (a->getType() == b->getType() && a->getFormat() == b->getFormat() && a->isStrict() == b->isStrict() &&
                  a->getDisplayName() == b->getDisplayName());
}

}  // namespace

void ColumnTypesChangeCommand::noteColumn(uint64_t column) {
    if (!columns.contains(column)) columns[column].before = sheet->getColumnTypeSpec(column);
}

void ColumnTypesChangeCommand::noteCell(const CellAddress& address, CellValue before, CellValue after) {
    cellsBefore.emplace_back(address, std::move(before));
    cellsAfter.emplace_back(address, std::move(after));
}

bool ColumnTypesChangeCommand::settle() {
    std::set<uint64_t> written;
    for (const auto& cell : cellsAfter) written.insert(static_cast<uint64_t>(cell.first.column.value));
    for (auto it = columns.begin(); it != columns.end();) {
        it->second.after = sheet->getColumnTypeSpec(it->first);
        // A column with a written cell stays even if its specification is unchanged, since
        // cellColumns reports only what is left in this map. If columns 2 and 5 both kept their
        // specifications and only 5 had a cell written, 2 is dropped and 5 stays.
        if (!written.contains(it->first) && sameSpec(it->second.before, it->second.after))
            it = columns.erase(it);
        else
            ++it;
    }
    executed = !columns.empty();
    return executed;
}

void ColumnTypesChangeCommand::putSpecs(bool forward) {
    for (const auto& [column, specs] : columns) {
        const Spec& spec = forward ? specs.after : specs.before;
        if (spec)
            sheet->setColumnTypeSpec(column, *spec);
        else
            sheet->removeColumnTypeSpec(column);
    }
}

void ColumnTypesChangeCommand::putCells(bool forward) {
    const auto& cells = forward ? cellsAfter : cellsBefore;
    // With no cells noted, only specifications changed and the sheet's cells are left alone.
    if (!cells.empty()) sheet->setCellValues(cells);
}

bool ColumnTypesChangeCommand::execute() {
    putCells(true);
    putSpecs(true);
    executed = true;
    return true;
}

bool ColumnTypesChangeCommand::undo() {
    putCells(false);
    putSpecs(false);
    return true;
}

std::optional<std::set<uint64_t>> ColumnTypesChangeCommand::cellColumns() {
    std::set<uint64_t> changed;
    for (const auto& entry : columns) changed.insert(entry.first);
    return changed;
}

}  // namespace spreadsheet::history
