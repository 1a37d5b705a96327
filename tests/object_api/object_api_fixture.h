/*
 * Gives tests a workbook, its cell interface and its active sheet, with short helpers that turn A1
 * names into addresses and write or read values directly on the sheet, past the cell interface.
 */
#pragma once
// A workbook with its cell interface, and short ways to name cells and values.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "spreadsheet/api/cell_api.h"
#include "spreadsheet/api/spreadsheet.h"

namespace object_api_test {

using spreadsheet::api::CellAPI;
using spreadsheet::api::Spreadsheet;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;

inline CellAddress A(const std::string& a1) { return spreadsheet::core::types::parseCellAddress(a1); }
inline CellRange R(const std::string& a1) { return spreadsheet::core::types::parseCellRange(a1); }
inline CellValue T(const std::string& text) { return CellValue::fromText(text); }
inline CellValue N(double number) { return CellValue::fromNumberFormatted(number); }

struct Book {
    // book has to stay the first member: cells is built from it and sheet is fetched from it, in
    // declaration order.
    Spreadsheet book;
    CellAPI cells{book};
    std::shared_ptr<spreadsheet::storage::Sheet> sheet = book.getActiveSheet();

    void put(const std::string& a1, const CellValue& value) { ASSERT_TRUE(sheet->setCellValue(A(a1), value).isOk()); }
    CellValue at(const std::string& a1) { return sheet->getCellValue(A(a1)); }
};

}  // namespace object_api_test
