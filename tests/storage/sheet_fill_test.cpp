// Fill down, fill right and auto fill through a sheet's fill operations.

#include <gtest/gtest.h>

#include <memory>

#include "sheet_fakes.h"
#include "spreadsheet/storage/sheet.h"
#include "support/messages.h"

namespace {

using spreadsheet::core::CellStyle;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::DataOpsStub;
using spreadsheet::storage::Sheet;
using tamborix::test::messageOf;
using tamborix::test::RecordingIndexManager;

CellAddress A(const char* a1) { return parseCellAddress(a1); }
CellValue N(double v) { return CellValue::fromNumberFormatted(v); }

// The texts a column shows from row `from`, `count` rows down ("" for empty).
std::vector<std::string> column(Sheet& sheet, int32_t col, int32_t from, int32_t count) {
    std::vector<std::string> out;
    // The column number is logical, so these reads pass through any column order the sheet has.
    for (int32_t r = from; r < from + count; ++r) out.push_back(sheet.getCellValue(CellAddress(r, col)).toString());
    return out;
}

TEST(SheetFill, FillDownCopiesTheTopRowUnderAColumnOrder) {
    Sheet sheet("S");
    auto index = std::make_shared<RecordingIndexManager>();
    sheet.setIndexManager(index);
    sheet.setColumnOrder({1, 0});
    CellStyle bold;
    bold.bold = true;
    sheet.setCellValue(A("A1"), CellValue::fromText("x"));
    sheet.setCellStyle(A("A1"), bold);
    sheet.setCellValue(A("B1"), N(2));
    sheet.setCellValue(A("A4"), CellValue::fromText("outside"));
    // The setup writes have left notices of their own; clearing them leaves those of the fill.
    index->dirtied.clear();

    sheet.createDataOpsStub()->fillDown(parseCellRange("A1:B3"));
    // A1 is copied to rows 2 and 3. A4 lies just below the range and must keep its text.
    EXPECT_EQ(column(sheet, 0, 0, 4), (std::vector<std::string>{"x", "x", "x", "outside"}));
    EXPECT_EQ(column(sheet, 1, 0, 3), (std::vector<std::string>{"2", "2", "2"}));
    EXPECT_EQ(sheet.getCellStyle(A("A3")), bold);
    // The writes went through the order and were reported for the physical columns.
    EXPECT_EQ(index->dirtied, (std::vector<uint64_t>{1, 0, 1, 0}));
}

TEST(SheetFill, FillDownHeaderRuleEmptySourceAndOneRow) {
    Sheet sheet("S");
    // The range below starts on this header row, so the copy source moves down to row 2. Without
    // that rule "head" would overwrite A2 and A3.
    sheet.setHeaderRow(true, 0);
    sheet.setCellValue(A("A1"), CellValue::fromText("head"));
    sheet.setCellValue(A("A2"), CellValue::fromText("v"));
    sheet.setCellValue(A("B3"), CellValue::fromText("gone"));
    auto ops = sheet.createDataOpsStub();
    ops->fillDown(parseCellRange("A1:B3"));
    EXPECT_EQ(column(sheet, 0, 0, 3), (std::vector<std::string>{"head", "v", "v"}));
    // B2 is empty, so the cell below it is cleared.
    EXPECT_TRUE(sheet.isCellEmpty(A("B3")));

    // One row has nothing below its source, and the single column A2:A3 has nothing to the right
    // of it, so neither call writes.
    ops->fillDown(parseCellRange("C5:D5"));
    ops->fillRight(parseCellRange("A2:A3"));
    // A1, A2 and A3 remain. The cleared B3 must be gone from the count and not linger as an empty
    // cell.
    EXPECT_EQ(sheet.getCellCount(), 3u);
}

TEST(SheetFill, FillRightCopiesFormulasAsText) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), N(5));
    sheet.setCellFormula(A("A2"), "=A1*2");
    sheet.createDataOpsStub()->fillRight(parseCellRange("A1:C2"));
    EXPECT_EQ(sheet.getCellValue(A("C1")), N(5));
    // The formula text is the check that matters. With shifted references C2 would read "=C1*2",
    // and since C1 is also 5 the result would be 10 either way.
    EXPECT_EQ(sheet.getFormula(A("C2")), "=A1*2");
    EXPECT_EQ(sheet.getCellValue(A("C2")).toNumber(), 10.0);
}

TEST(SheetFill, AutoFillModesAndDirections) {
    struct Case {
        const char* name;
        int32_t direction;
        int32_t mode;
        std::vector<std::string> written;  // A3:A5 downward, or the cells right of A1
    };
    // The source is 1 and 3. The series continues with step 2 to 5, 7, 9; the cycle starts over
    // with 1, 3, 1; mode 2 repeats the last value, 3.
    const std::vector<Case> cases = {
        {"series", DataOpsStub::kDown, DataOpsStub::kSeries, {"5", "7", "9"}},
        {"cycle", DataOpsStub::kDown, DataOpsStub::kCycle, {"1", "3", "1"}},
        {"repeat", DataOpsStub::kDown, 2, {"3", "3", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sheet sheet("S");
        // The reversed order places logical A at physical 4, so source reads and target writes
        // must both go through the order to meet in the same column.
        sheet.setColumnOrder({4, 3, 2, 1, 0});
        sheet.setCellValue(A("A1"), N(1));
        sheet.setCellValue(A("A2"), N(3));
        sheet.createDataOpsStub()->autoFill(parseCellRange("A1:A2"), c.direction, 3, c.mode);
        EXPECT_EQ(column(sheet, 0, 2, 3), c.written);
    }

    Sheet sheet("S");
    sheet.setCellValue(A("A1"), CellValue::fromText("x"));
    auto ops = sheet.createDataOpsStub();
    // A text has no step to continue, so the series falls back to copying it.
    ops->autoFill(parseCellRange("A1:A1"), DataOpsStub::kRight, 2, DataOpsStub::kSeries);
    EXPECT_EQ(sheet.getCellValue(A("B1")).asText(), "x");
    EXPECT_EQ(sheet.getCellValue(A("C1")).asText(), "x");
    // Direction 4 must add no cells: A1, B1 and C1 are still the only ones.
    ops->autoFill(parseCellRange("A1:A1"), 4, 2, DataOpsStub::kSeries);
    EXPECT_EQ(sheet.getCellCount(), 3u);
}

TEST(SheetFill, AutoFillSkipsTheHeaderRow) {
    Sheet sheet("S");
    // Row 3 counted from zero is row 4 on the sheet, the first target cell of the fill below.
    sheet.setHeaderRow(true, 3);
    sheet.setCellValue(A("A3"), N(1));
    sheet.setCellValue(A("A4"), CellValue::fromText("head"));
    sheet.createDataOpsStub()->autoFill(parseCellRange("A2:A3"), DataOpsStub::kDown, 3, DataOpsStub::kSeries);
    // The source is the empty A2 and 1; step 1 from 1, the header row keeps its text.
    EXPECT_EQ(column(sheet, 0, 3, 3), (std::vector<std::string>{"head", "3", "4"}));
}

TEST(SheetFill, AutoFillPastTheEdgeWritesNothing) {
    Sheet sheet("S");
    sheet.setCellValue(A("A3"), N(1));
    sheet.setCellValue(A("C1"), N(1));
    auto ops = sheet.createDataOpsStub();
    // A3 is row 2 counted from zero, and three rows up would be row -1. The error has to come
    // before any cell is written, which the cell count below confirms.
    EXPECT_EQ(messageOf([&] { ops->autoFill(parseCellRange("A3:A3"), DataOpsStub::kUp, 3, 0); }),
              "Row index cannot be negative after subtraction");
    // C1 is column 2, and five to the left would be column -3.
    EXPECT_EQ(messageOf([&] { ops->autoFill(parseCellRange("C1:C1"), DataOpsStub::kLeft, 5, 0); }),
              "Column index cannot be negative after subtraction");
    EXPECT_EQ(sheet.getCellCount(), 2u);
    // Exactly up to the edge is fine.
    ops->autoFill(parseCellRange("A3:A3"), DataOpsStub::kUp, 2, DataOpsStub::kSeries);
    // A single number grows by 1 with the distance from the source, also when filling upward. A2
    // gets 2 and A1 gets 3, so reading from the top gives 3, 2.
    EXPECT_EQ(column(sheet, 0, 0, 2), (std::vector<std::string>{"3", "2"}));
}

TEST(SheetFill, ExcludeHeaderRow) {
    Sheet sheet("S");
    auto ops = sheet.createDataOpsStub();
    CellRange range = parseCellRange("A1:C10");
    // The range is changed in place. Without a header row it has to stay as it is.
    ops->excludeHeaderRow(range);
    EXPECT_EQ(range, parseCellRange("A1:C10"));
    sheet.setHeaderRow(true, 0);
    // The range starts on the header row, so its first row moves from 1 to 2 while its end stays.
    ops->excludeHeaderRow(range);
    EXPECT_EQ(range, parseCellRange("A2:C10"));
    // This range starts below the header and must not shrink.
    CellRange lower = parseCellRange("A5:C10");
    ops->excludeHeaderRow(lower);
    EXPECT_EQ(lower, parseCellRange("A5:C10"));
}

}  // namespace
