#pragma once
// A column's type specification (its date pattern, say) changed as one
// undoable step. Cells keep their values and only show differently, so the
// step, its undo and its redo cost the same at any number of rows. Also the
// record of what a detection of column types changed, kept with the step
// whose edit it followed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/history/command.h"

namespace spreadsheet::history {

class SetColumnSpecCommand : public BaseCommand {
public:
    SetColumnSpecCommand(SheetPtr sheet, uint64_t column, data_types::ColumnTypeSpec spec)
        : sheet(std::move(sheet)), column(column), spec(std::move(spec)) {}
    // Keeps the column's specification (or that it had none), then stores the new one.
    bool execute() override;
    // Puts back the specification the column had, or none.
    bool undo() override;
    std::string description() override;
    // No stored cell changes: what the column shows does (as for a column move).
    std::optional<std::set<uint64_t>> cellColumns() override { return std::set<uint64_t>{}; }

private:
    SheetPtr sheet;
    uint64_t column;
    data_types::ColumnTypeSpec spec;
    std::optional<data_types::ColumnTypeSpec> oldSpec;
};

// What a detection of column types changed after an edit (a paste): each
// column's specification before and after, and the cells it turned into
// values of the new type (date texts into dates), before and after. The
// detection makes the changes itself and notes them here; the record then
// joins the edit's step, whose redo makes them again after the edit's own
// cells and whose undo takes them back first.
class ColumnTypesChangeCommand : public BaseCommand {
public:
    explicit ColumnTypesChangeCommand(SheetPtr sheet) : sheet(std::move(sheet)) {}
    // Before the detection changes the column: its specification (the first
    // note of a column holds).
    void noteColumn(uint64_t column);
    // A cell the detection writes, with what it held.
    void noteCell(const CellAddress& address, CellValue before, CellValue after);
    // After the detection: the noted columns' specifications now; true when
    // anything changed (a column's specification or a cell). The changes
    // count as made.
    bool settle();
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Detect column types"; }
    // The cells and the way they show change in the noted columns only.
    std::optional<std::set<uint64_t>> cellColumns() override;

private:
    using Spec = std::optional<data_types::ColumnTypeSpec>;
    struct ColumnSpecs {
        Spec before;
        Spec after;
    };
    void putSpecs(bool forward);
    void putCells(bool forward);

    SheetPtr sheet;
    std::map<uint64_t, ColumnSpecs> columns;
    std::vector<std::pair<CellAddress, CellValue>> cellsBefore;
    std::vector<std::pair<CellAddress, CellValue>> cellsAfter;
};

}  // namespace spreadsheet::history
