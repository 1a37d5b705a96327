/*
 * Turns row and column edits of the bound sheet into commands and runs them. The public edits
 * check readiness and arguments, then pass run() a small function that builds the command. It goes
 * to the history when there is one and is executed on the spot otherwise. Width and height queries
 * skip this path and read the sheet directly.
 */
#include "spreadsheet/api/services/rowcolumn_service.h"

#include <exception>

#include "spreadsheet/history/command.h"

namespace spreadsheet::api::services {

using namespace spreadsheet::history;

// The history is kept, so initialize() and a newly bound sheet are enough to use the service
// again.
void RowColumnService::dispose() {
    sheet.reset();
    initialized = false;
}

Result<void> RowColumnService::run(const std::function<CommandPtr()>& build, const std::string& failure) {
    try {
        // Building happens inside the try block, so an exception from a command's constructor also
        // becomes an error result.
        CommandPtr command = build();
        // With a history, its own result is returned and `failure` serves only for exceptions.
        // Without one, a false from execute() yields `failure` as it stands.
        if (history) return history->executeCommand(std::move(command));
        return command->execute() ? Result<void>::ok() : Result<void>::err(failure);
    } catch (const std::exception& e) {
        return Result<void>::err(failure + ": " + e.what());
    }
}

namespace {

const char* const kNotReady = "RowColumnService not ready: no active sheet";

}  // namespace

Result<void> RowColumnService::insertRows(uint64_t row, uint64_t count) {
    if (!isReady()) return Result<void>::err(kNotReady);
    // Returns before a command is built, which keeps empty steps out of the history. Readiness is
    // tested first, so a count of 0 without a sheet is still an error.
    if (count == 0) return Result<void>::ok();
    return run([&] { return std::make_shared<InsertRowsCommand>(sheet, row, count); }, "Failed to insert rows");
}

Result<void> RowColumnService::deleteRows(uint64_t row, uint64_t count) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (count == 0) return Result<void>::ok();
    return run([&] { return std::make_shared<DeleteRowsCommand>(sheet, row, count); }, "Failed to delete rows");
}

Result<void> RowColumnService::clearRow(uint64_t row) {
    if (!isReady()) return Result<void>::err(kNotReady);
    return run([&] { return std::make_shared<ClearRowCommand>(sheet, row); }, "Failed to clear row");
}

Result<void> RowColumnService::insertColumns(uint64_t column, uint64_t count) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (count == 0) return Result<void>::ok();
    return run([&] { return std::make_shared<InsertColumnsCommand>(sheet, column, count); },
               "Failed to insert columns");
}

Result<void> RowColumnService::deleteColumns(uint64_t column, uint64_t count) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (count == 0) return Result<void>::ok();
    return run([&] { return std::make_shared<DeleteColumnsCommand>(sheet, column, count); },
               "Failed to delete columns");
}

Result<void> RowColumnService::clearColumn(uint64_t column) {
    if (!isReady()) return Result<void>::err(kNotReady);
    return run([&] { return std::make_shared<ClearColumnCommand>(sheet, column); }, "Failed to clear column");
}

Result<void> RowColumnService::setColumnWidth(uint64_t column, float width) {
    if (!isReady()) return Result<void>::err(kNotReady);
    // Zero is accepted; only widths below it are refused, before a command exists.
    if (width < 0) return Result<void>::err("Column width must be non-negative");
    return run([&] { return std::make_shared<SetColumnWidthCommand>(sheet, column, width); },
               "Failed to set column width");
}

Result<void> RowColumnService::setRowHeight(uint64_t row, float height) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (height < 0) return Result<void>::err("Row height must be non-negative");
    return run([&] { return std::make_shared<SetRowHeightCommand>(sheet, row, height); }, "Failed to set row height");
}

Result<void> RowColumnService::moveColumn(uint64_t from, uint64_t to) {
    if (!isReady()) return Result<void>::err(kNotReady);
    // The test precedes run(), so a move that changes nothing leaves no undo step.
    if (from == to) return Result<void>::ok();
    return run([&] { return std::make_shared<MoveColumnCommand>(sheet, from, to); }, "Failed to move column");
}

// The fallback lets callers lay out columns before a sheet is bound.
float RowColumnService::getColumnWidth(uint64_t column) { return isReady() ? sheet->getColumnWidth(column) : 100.0f; }

float RowColumnService::getRowHeight(uint64_t row) { return isReady() ? sheet->getRowHeight(row) : 20.0f; }

}  // namespace spreadsheet::api::services
