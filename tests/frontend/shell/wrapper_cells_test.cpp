// The engine client against the real engine: cell text by value kind,
// column filters, the table's extent and merged regions.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/shell/wrapper_engine_fixture.h"

using namespace wrapper_test;

// Reads cells, filters, sizes and merged regions through the client and compares them with the
// fixture table or with direct ss_ calls on the same engine handle. The fixture has 5 rows, header
// included, and 4 columns. Mind the argument order: Cell takes column then row, while the ss_ cell
// calls and GetMergedRegion take row then column.
TEST_F(WrapperEngine, CellTextByValueKind) {
    LoadFixture();
    struct Case {
        int column, row;
        std::u16string text;
    };
    const Case cases[] = {
        {0, 1, u"tenth"},       {1, 1, u"0.1"},        {1, 3, u"5"},          {2, 1, u"true"},
        {2, 2, u"no"},          {3, 1, u"2024-01-17"}, {3, 3, u"2023-12-31"}, {0, 4, u"Grüße 東京"},
        {6, 2, u""},            {0, 40, u""},
    };
    // The last two cases lie outside the table, at column 6 and row 40, and read as empty text.
    for (const Case& c : cases) EXPECT_EQ(Cell(c.column, c.row), c.text) << c.column << "," << c.row;

    // Numbers print with 15 significant digits.
    const std::pair<double, std::u16string> numbers[] = {{0.1, u"0.1"}, {1.0 / 3.0, u"0.333333333333333"},
                                                         {1e20, u"1e+20"}, {-2.5e-7, u"-2.5e-07"}};
    // Each pass overwrites the same cell, row 6 and column 1, so the read must show the new value
    // and not the one before. 1e20 needs more than 15 digits and so switches to exponent form, and
    // exponents have at least two digits, as in e-07.
    for (const auto& [number, text] : numbers) {
        ASSERT_EQ(ss_set_cell_number(client_->handle, 6, 1, number), 0) << ss_get_last_error(client_->handle);
        EXPECT_EQ(Cell(1, 6), text);
    }
}

TEST_F(WrapperEngine, CellTextNeedsLoadedData) {
    LoadFixture();
    // The engine still holds the table; the flag alone makes the client return empty text, and
    // setting it again brings the text back.
    client_->hasData = 0;
    EXPECT_EQ(Cell(0, 1), u"");
    client_->hasData = 1;
    EXPECT_EQ(Cell(0, 1), u"tenth");
    EXPECT_EQ(std::u16string(SpreadsheetWrapper_GetCellText(nullptr, 0, 1)), u"");
    EXPECT_EQ(Cell(-1, 1), u"");
}

TEST_F(WrapperEngine, FilterFailuresKeepTheEngineMessage) {
    LoadFixture();
    SpreadsheetWrapper_SetLastError("before");
    // The operand after the comparison sign is not a number, so the engine refuses the filter and
    // its message replaces the client's last error.
    EXPECT_EQ(SpreadsheetWrapper_ApplyTextFilter(client_, 1, u">abc"), 0);
    EXPECT_EQ(LastErrorUtf8(), ss_get_last_error(client_->handle));
    EXPECT_NE(LastError(), u"before");
    EXPECT_EQ(client_->modified, 0);

    // A pattern that does not convert reaches nothing and sets nothing.
    const char16_t loneSurrogate[] = {0xDC00, 0};
    // The failure above changed the last error, so the marker is set again to show that this call
    // leaves it alone.
    SpreadsheetWrapper_SetLastError("before");
    EXPECT_EQ(SpreadsheetWrapper_ApplyTextFilter(client_, 1, loneSurrogate), 0);
    EXPECT_EQ(LastError(), u"before");
    EXPECT_EQ(SpreadsheetWrapper_ApplyTextFilter(nullptr, 1, u"x"), 0);
    EXPECT_EQ(SpreadsheetWrapper_ClearFilter(nullptr, 1), 0);
    EXPECT_EQ(SpreadsheetWrapper_ClearAllFilters(nullptr), 0);
    EXPECT_EQ(client_->modified, 0);

    ASSERT_EQ(SpreadsheetWrapper_ApplyTextFilter(client_, 1, u">1"), 1);
    // Applying the filter set the flag; resetting it shows that clearing a filter marks the client
    // by itself.
    client_->modified = 0;
    ASSERT_EQ(SpreadsheetWrapper_ClearFilter(client_, 1), 1);
    EXPECT_EQ(client_->modified, 1);
    int32_t visibleCount = 0;
    // A null buffer with capacity 0 asks for the count only. All 5 rows are visible again.
    ASSERT_EQ(ss_get_visible_rows(client_->handle, nullptr, 0, &visibleCount), 0);
    EXPECT_EQ(visibleCount, 5);
}

TEST_F(WrapperEngine, CountsAndMergedRegions) {
    // An empty sheet counts its virtual dimensions.
    int32_t sheetRows = 0, sheetColumns = 0;
    ASSERT_EQ(ss_get_sheet_dimensions(client_->handle, &sheetRows, &sheetColumns), 0);
    ASSERT_GT(sheetRows, 0);
    ASSERT_GT(sheetColumns, 0);
    int rows = -1, columns = -1;
    ASSERT_EQ(GetSheetDimensions(client_, &rows, &columns), 1);
    EXPECT_EQ(rows, sheetRows);
    EXPECT_EQ(columns, sheetColumns);
    EXPECT_EQ(GetRowCount(client_), sheetRows);
    EXPECT_EQ(GetColumnCount(client_), sheetColumns);

    LoadFixture();
    EXPECT_EQ(GetRowCount(client_), 5);
    EXPECT_EQ(GetColumnCount(client_), 4);
    EXPECT_EQ(GetRowCount(nullptr), 0);
    EXPECT_EQ(GetColumnCount(nullptr), 0);
    EXPECT_EQ(GetSheetDimensions(nullptr, &rows, &columns), 0);
    EXPECT_EQ(LastError(), u"Invalid parameters for GetSheetDimensions");
    EXPECT_EQ(GetSheetDimensions(client_, nullptr, &columns), 0);

    ASSERT_EQ(ss_merge_cells(client_->handle, 1, 1, 2, 3), 0) << ss_get_last_error(client_->handle);
    int top = -1, left = -1, rowSpan = -1, columnSpan = -1;
    // The region covers rows 1 to 2 and columns 1 to 3. Asking at its inner cell 2,2 must give the
    // region's top left corner, not the cell asked for.
    EXPECT_EQ(SpreadsheetWrapper_GetMergedRegion(client_, 2, 2, &top, &left, &rowSpan, &columnSpan), 1);
    EXPECT_EQ(top, 1);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(rowSpan, 2);
    EXPECT_EQ(columnSpan, 3);
    // Outside any region the outputs are still written: the asked cell as the corner and spans of
    // 0.
    EXPECT_EQ(SpreadsheetWrapper_GetMergedRegion(client_, 4, 0, &top, &left, &rowSpan, &columnSpan), 0);
    EXPECT_EQ(top, 4);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(rowSpan, 0);
    EXPECT_EQ(columnSpan, 0);
    // Back to -1, so that the values below can only come from the call with the null client.
    top = left = rowSpan = columnSpan = -1;
    EXPECT_EQ(SpreadsheetWrapper_GetMergedRegion(nullptr, 3, 2, &top, &left, &rowSpan, &columnSpan), 0);
    EXPECT_EQ(top, 3);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(rowSpan, 0);
    EXPECT_EQ(columnSpan, 0);
}
