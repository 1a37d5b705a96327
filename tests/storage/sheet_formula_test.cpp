// Formula cells: stored through the sheet, evaluated when read, and read by
// other formulas through the sheet's view.

#include <gtest/gtest.h>

#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::storage::Sheet;

CellAddress A(const char* a1) { return parseCellAddress(a1); }

TEST(SheetFormulas, StoredFormulaIsEvaluatedOnRead) {
    // Formulas name columns as the user sees them. With the order [1, 0] the 4 of A1 is stored in
    // physical column 1, and "=A1*2" must still find it.
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "column order [1, 0]" : "no column order");
        Sheet sheet("S");
        if (ordered) sheet.setColumnOrder({1, 0});
        sheet.setCellValue(A("A1"), CellValue::fromInteger(4));
        sheet.setCellFormula(A("B1"), "=A1*2");
        sheet.setCellFormula(A("C1"), "=B1+1");

        EXPECT_TRUE(sheet.hasFormula(A("B1")));
        EXPECT_EQ(sheet.getFormula(A("B1")), "=A1*2");
        // The chain works out as 4*2 = 8 in B1 and 8+1 = 9 in C1.
        EXPECT_EQ(sheet.getCellValue(A("B1")).toNumber(), 8.0);
        // A formula reading a formula cell reads its result.
        EXPECT_EQ(sheet.getCellValue(A("C1")).toNumber(), 9.0);
        // Reads that bypass evaluation see no value.
        EXPECT_TRUE(sheet.getCell(A("B1")).getValue().isEmpty());

        // Nothing asks for a recalculation after this write. Reading C1 evaluates B1 anew, so
        // 10*2+1 gives 21.
        sheet.setCellValue(A("A1"), CellValue::fromInteger(10));
        EXPECT_EQ(sheet.getCellValue(A("C1")).toNumber(), 21.0);
    }
}

TEST(SheetFormulas, ValueOverAFormulaReplacesItAndEmptyTextRemovesIt) {
    Sheet sheet("S");
    sheet.setCellFormula(A("A1"), "=1+1");
    ASSERT_TRUE(sheet.setCellValue(A("A1"), CellValue::fromInteger(5)).isOk());
    EXPECT_FALSE(sheet.hasFormula(A("A1")));
    EXPECT_EQ(sheet.getCellValue(A("A1")), CellValue::fromInteger(5));

    sheet.setCellFormula(A("A2"), "=3");
    // An empty formula text removes the formula, and the cell shows no leftover 3.
    sheet.setCellFormula(A("A2"), "");
    EXPECT_FALSE(sheet.hasFormula(A("A2")));
    EXPECT_TRUE(sheet.getCellValue(A("A2")).isEmpty());
}

TEST(SheetFormulas, EvaluationThatRaisesShowsValueError) {
    Sheet sheet("S");
    // Storing the formula raises nothing; the failure appears when the cell is read.
    sheet.setCellFormula(A("B2"), "=@A1");
    // The capture must start before the read, because reading is what evaluates the formula and
    // writes the log.
    testing::internal::CaptureStderr();
    CellValue shown = sheet.getCellValue(A("B2"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown.toString(), "#VALUE!");
    // The row and column in the message count from zero, so B2 appears as [1,1]. Searching
    // backwards from position 0 makes this a test that the log starts with the text.
    EXPECT_EQ(log.rfind("[SHEET ERROR] Formula evaluation failed at [1,1]: ", 0), 0u) << log;
    // One newline means that a single read logs the failure once.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    // The stored cell is untouched.
    EXPECT_EQ(sheet.getFormula(A("B2")), "=@A1");
}

}  // namespace
