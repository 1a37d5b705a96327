#pragma once
// A column's type specification (its date pattern, say) changed as one
// undoable step. Cells keep their values and only show differently, so the
// step, its undo and its redo cost the same at any number of rows.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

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

}  // namespace spreadsheet::history
