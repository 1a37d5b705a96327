// Reading and writing cells of a sheet, with and without a column order; the
// header row and the data range rules; copies.

#include <gtest/gtest.h>

#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::Cell;
using spreadsheet::core::CellStyle;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::ErrorType;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::Sheet;

// Turns A1 text into a zero-based address, so A("B2") is row 1, column 1.
CellAddress A(const char* a1) { return parseCellAddress(a1); }

TEST(SheetConstruction, DefaultsOfANewSheet) {
    Sheet sheet("Data");
    EXPECT_EQ(sheet.getName(), "Data");
    EXPECT_GE(sheet.getId(), 1000000);
    EXPECT_LT(sheet.getId(), 9999999);
    // The 1000 by 26 here are starting dimensions, separate from the maximums checked below. They
    // do not stretch the data range either: a new sheet still reports A1:A1.
    EXPECT_EQ(sheet.getRowCount(), 1000u);
    EXPECT_EQ(sheet.getColumnCount(), 26u);
    EXPECT_TRUE(sheet.isAutoIndexing());
    EXPECT_TRUE(sheet.hasIndexManager());
    // This figure is not a bound on writes: the region test further down stores and reads cells
    // beyond this row.
    EXPECT_EQ(sheet.getMaxRows(), 1048576u);
    EXPECT_EQ(sheet.getMaxColumns(), 702u);
    EXPECT_TRUE(sheet.rename("Other").isOk());
    EXPECT_EQ(sheet.getSheetName(), "Other");
}

// Every kind of value comes back as written, at the logical address, whatever
// the column order; the cell is stored under the physical column.
TEST(SheetCells, TypedValuesRoundTripWithAndWithoutColumnOrder) {
    const std::vector<CellValue> values = {
        CellValue::fromNumberFormatted(2.5), CellValue::fromText("text"), CellValue::fromBoolean(true),
        CellValue::fromDate(Date::fromParts(2024, 2, 29)), CellValue::error(ErrorType::DIV0),
        CellValue::fromText("[1,2]", true)};
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "column order [2, 0, 1]" : "no column order");
        Sheet sheet("S");
        if (ordered) sheet.setColumnOrder({2, 0, 1});
        EXPECT_EQ(sheet.isColumnOrderActive(), ordered);
        for (size_t i = 0; i < values.size(); ++i) {
            // Value i goes to row i of logical column 0, so a single column ends up holding all
            // six kinds of value.
            CellAddress address(static_cast<int32_t>(i), 0);
            ASSERT_TRUE(sheet.setCellValue(address, values[i]).isOk());
            EXPECT_EQ(sheet.getCellValue(address), values[i]);
            EXPECT_EQ(sheet.getCell(address).getValue(), values[i]);
            EXPECT_TRUE(sheet.hasValue(address));
        }
        // Logical column 0 lives in physical column 2: logical column 2 shows physical column 1.
        EXPECT_EQ(sheet.getCellValue(A("C1")).isEmpty(), true);
        // The map is keyed by logical address, so the lookups below use column 0 even when the
        // cells are stored in physical column 2.
        auto cells = sheet.getCells();
        EXPECT_EQ(cells.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(cells.at(CellAddress(static_cast<int32_t>(i), 0)).getValue(), values[i]);
        // Column values read the logical column too.
        EXPECT_EQ(sheet.getColumnValues(0).front(), values[0]);
        EXPECT_TRUE(sheet.isCellEmpty(A("B1")));
    }
}

TEST(SheetCells, ColumnOrderMovesWhatAColumnShows) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), CellValue::fromText("a"));
    sheet.setCellValue(A("B1"), CellValue::fromText("b"));
    // Setting an order relabels columns without moving cells: entry 0 is 1, so logical A now shows
    // what was written to B, and the reverse.
    sheet.setColumnOrder({1, 0});
    EXPECT_EQ(sheet.getCellValue(A("A1")).asText(), "b");
    EXPECT_EQ(sheet.getCellValue(A("B1")).asText(), "a");
    EXPECT_EQ(sheet.getCells().at(A("A1")).getValue().asText(), "b");
    // The identity is an inactive order; an empty list clears it.
    sheet.setColumnOrder({0, 1});
    EXPECT_FALSE(sheet.isColumnOrderActive());
    EXPECT_EQ(sheet.getCellValue(A("A1")).asText(), "a");
}

TEST(SheetCells, StylesAndRecordsAndClears) {
    Sheet sheet("S");
    // A single entry is enough for an active order: logical A maps to physical column 3, so the
    // reads, writes and clears of A2 below have to translate the address.
    sheet.setColumnOrder({3});
    CellStyle bold;
    bold.bold = true;
    Cell cell = Cell::fromValue(CellValue::fromInteger(7));
    cell.style = bold;
    // Value and style are stored together by one call, and the record and style getters must both
    // see them; A3 was not written and answers the default style.
    ASSERT_TRUE(sheet.setCell(A("A2"), cell).isOk());
    EXPECT_EQ(sheet.getCellRecord(A("A2")).style, bold);
    EXPECT_EQ(sheet.getCellStyle(A("A2")), bold);
    EXPECT_EQ(sheet.getCellStyle(A("A3")), CellStyle());

    CellStyle italic;
    italic.italic = true;
    // Replaces the whole style, so bold is gone and italic remains, while the value 7 stays in
    // place.
    sheet.setCellStyle(A("A2"), italic);
    EXPECT_EQ(sheet.getCell(A("A2")).style, italic);
    EXPECT_EQ(sheet.getCellValue(A("A2")), CellValue::fromInteger(7));

    // A2 is emptied first, so the final count of zero depends on the range clear removing A1 and
    // B2, one in the reordered column and one outside the order's single entry.
    sheet.clearCell(A("A2"));
    EXPECT_TRUE(sheet.isCellEmpty(A("A2")));
    sheet.setCellValue(A("A1"), CellValue::fromInteger(1));
    sheet.setCellValue(A("B2"), CellValue::fromInteger(2));
    ASSERT_TRUE(sheet.clearRange(parseCellRange("A1:B2")).isOk());
    EXPECT_EQ(sheet.getCellCount(), 0u);
}

TEST(SheetCells, InvalidAddressIsRefusedWithItsMessage) {
    Sheet sheet("S");
    // A bad address is reported through the returned result rather than thrown, and the message
    // carries the raw zero-based row and column.
    auto result = sheet.setCellValue(CellAddress(-1, 3), CellValue::fromInteger(1));
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error.message, "Invalid cell address: row=-1, col=3");
    // Past the last row an index can name.
    result = sheet.setCellValue(CellAddress(2147483647, 0), CellValue::fromInteger(1));
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error.message, "Invalid cell address: row=2147483647, col=0");
    // Neither refused write may leave a cell behind.
    EXPECT_EQ(sheet.getCellCount(), 0u);
}

TEST(SheetHeader, HeaderRowRules) {
    Sheet sheet("S");
    EXPECT_TRUE(sheet.getHeaderNames().empty());
    EXPECT_EQ(sheet.getFirstDataRow(), 0u);
    sheet.setCellValue(A("A1"), CellValue::fromText("a"));
    sheet.setCellValue(A("B1"), CellValue::fromText("b"));
    // C1 is left empty on purpose, which puts a gap between the second header and this one.
    sheet.setCellValue(A("D1"), CellValue::fromText("c"));
    sheet.setCellValue(A("A2"), CellValue::fromInteger(10));
    sheet.setCellValue(A("A3"), CellValue::fromInteger(20));
    sheet.setHeaderRow(true, 0);
    // Names are read from the left and end at the first empty header cell, so the text in D1 is
    // not listed.
    EXPECT_EQ(sheet.getHeaderNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sheet.getFirstDataRow(), 1u);
    EXPECT_TRUE(sheet.isHeaderRow(0));
    EXPECT_FALSE(sheet.isHeaderRow(1));
    // The header text in A1 is left out because reading starts at the first data row, index 1.
    EXPECT_EQ(sheet.getColumnValues(0), (std::vector<CellValue>{CellValue::fromInteger(10), CellValue::fromInteger(20)}));
    // With a header the start row is the first data row, whatever was asked.
    EXPECT_EQ(sheet.getColumnValuesFrom(0, 0).size(), 2u);
    // Reading from the top ignores the header setting and counts A1 as well: "a", 10 and 20.
    EXPECT_EQ(sheet.getColumnValuesFromTop(0).size(), 3u);
    // A column beyond the data range has no values.
    EXPECT_TRUE(sheet.getColumnValues(5).empty());
}

TEST(SheetDataRange, ExtentRules) {
    Sheet sheet("S");
    // An empty sheet still answers a one-cell range, so callers get a valid range without a
    // special case.
    EXPECT_EQ(sheet.computeDataRange(), parseCellRange("A1:A1"));
    EXPECT_EQ(sheet.getDataRange(), parseCellRange("A1:A1"));
    sheet.setCellValue(A("C5"), CellValue::fromInteger(1));
    sheet.setCellValue(A("B9"), CellValue::fromInteger(1));
    // The last row and last column may come from different cells: B9 gives row 8 and C5 gives
    // column 2. The data range still begins at A1, though that cell is empty.
    EXPECT_EQ(sheet.getUsedExtent(), (std::pair<uint64_t, uint64_t>{8, 2}));
    EXPECT_EQ(sheet.getDataRange(), parseCellRange("A1:C9"));
    // Large extent hints answer without looking at the cells.
    sheet.setDimensions(5000, 26);
    EXPECT_EQ(sheet.getDataRange(), CellRange(CellAddress(0, 0), CellAddress(4999, 25)));
    EXPECT_EQ(sheet.computeDataRange(), CellRange(CellAddress(0, 0), CellAddress(4999, 25)));
    // The used extent follows the hint too, as last indices: 5000 rows and 26 columns give 4999
    // and 25.
    EXPECT_EQ(sheet.getUsedExtent(), (std::pair<uint64_t, uint64_t>{4999, 25}));
}

TEST(SheetRegion, CurrentRegionIsTheConnectedBlock) {
    Sheet sheet("S");
    for (const char* a1 : {"B2", "C2", "D2", "B3", "C3", "D3", "B4", "C4", "D4", "E5"})
        sheet.setCellValue(A(a1), CellValue::fromInteger(1));
    // F9 is empty and has no filled neighbour, so the region is the start cell itself.
    EXPECT_EQ(sheet.getCurrentRegion(A("F9")), parseCellRange("F9:F9"));
    // E5 touches the block only at a corner.
    EXPECT_EQ(sheet.getCurrentRegion(A("C3")), parseCellRange("B2:D4"));
    // Seen from the other side, the diagonal contact with D4 does not join E5 to the block either.
    EXPECT_EQ(sheet.getCurrentRegion(A("E5")), parseCellRange("E5:E5"));

    // A block that runs on past row 1,048,576 of a sheet that holds those rows.
    Sheet tall("S");
    for (int32_t row = 1048570; row <= 1048580; ++row)
        tall.setCellValue(CellAddress(row, 0), CellValue::fromInteger(row));
    // The start lies inside the run, so the search has to extend both ways: five rows up to
    // 1048570 and five down to 1048580.
    EXPECT_EQ(tall.getCurrentRegion(CellAddress(1048575, 0)),
              CellRange(CellAddress(1048570, 0), CellAddress(1048580, 0)));
}

TEST(SheetCopy, CopyKeepsWhatTheSheetShows) {
    Sheet sheet("S");
    CellStyle bold;
    bold.bold = true;
    // Set before the writes, so "a" is stored in physical column 1 and "b" in physical column 0. A
    // copy taking over physical columns without the order would show them swapped.
    sheet.setColumnOrder({1, 0});
    sheet.setCellValue(A("A1"), CellValue::fromText("a"));
    sheet.setCellValue(A("B1"), CellValue::fromText("b"));
    sheet.setCellStyle(A("B1"), bold);
    sheet.setCellValue(A("A2"), CellValue::fromInteger(4));
    sheet.setCellFormula(A("B2"), "=A2*2");
    sheet.setHeaderRow(true, 0);

    auto copy = sheet.copy("");
    EXPECT_EQ(copy->getName(), "S_Copy");
    EXPECT_NE(copy->getId(), sheet.getId());
    EXPECT_FALSE(copy->hasHeaderRow());
    // The copy has no order of its own, so its cells must already sit in the columns where the
    // source shows them.
    EXPECT_FALSE(copy->isColumnOrderActive());
    // Cell by cell the copy shows what the source shows.
    for (const char* a1 : {"A1", "B1", "A2", "B2"}) {
        SCOPED_TRACE(a1);
        EXPECT_EQ(copy->getCellValue(A(a1)), sheet.getCellValue(A(a1)));
        EXPECT_EQ(copy->getCellStyle(A(a1)), sheet.getCellStyle(A(a1)));
    }
    EXPECT_EQ(copy->getCellValue(A("A1")).asText(), "a");
    EXPECT_EQ(copy->getFormula(A("B2")), "=A2*2");
    // A2 holds 4, so =A2*2 gives 8 in the copy; a reference left pointing at the source's physical
    // column would miss that 4.
    EXPECT_EQ(copy->getCellValue(A("B2")).toNumber(), 8.0);
    EXPECT_EQ(sheet.copy("Named")->getName(), "Named");
}

}  // namespace
