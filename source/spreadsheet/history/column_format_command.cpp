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
    if (oldSpec)
        sheet->setColumnTypeSpec(column, *oldSpec);
    else
        sheet->removeColumnTypeSpec(column);
    return true;
}

std::string SetColumnSpecCommand::description() {
    return "Change column " + core::types::columnIndexToLetters(column) + " format";
}

}  // namespace spreadsheet::history
