#pragma once
// What the tests of rows and columns, column types and input checks share:
// reading the table behind a handle where no export of theirs shows it, and
// setting up state through the handle's internals.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/storage/sheet.h"

namespace structure_test {

inline SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// The display text of one stored cell (physical row, logical column).
inline std::string cellText(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    auto* wrapper = wrapperOf(handle);
    std::shared_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    return wrapper->activeSheet->getCellValue(spreadsheet::core::types::CellAddress(row, column)).toString();
}

// The texts of one column's rows 0 .. rows - 1.
inline std::vector<std::string> columnTexts(SS_Spreadsheet* handle, int32_t column, int32_t rows) {
    std::vector<std::string> texts;
    for (int32_t row = 0; row < rows; ++row) texts.push_back(cellText(handle, row, column));
    return texts;
}

// Runs `body` with the handle's table under the writer side of its lock.
template <typename Body>
void withTable(SS_Spreadsheet* handle, Body&& body) {
    auto* wrapper = wrapperOf(handle);
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    body(*wrapper);
}

}  // namespace structure_test
