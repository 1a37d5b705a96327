/*
 * Rewrites the cell references in formula texts for row and column inserts, deletes and column
 * moves, and compares the resulting text exactly. No sheet is involved: the updater's functions
 * take a text and two numbers and return a new text. A dispatcher picks the function from an enum
 * value, so one table can cover all five edits. Two more tests check a formula with many ranges
 * and the log that a column move prints.
 */
#include <gtest/gtest.h>

#include <string>

#include "spreadsheet/formula/formula_updater.h"

using spreadsheet::formula::FormulaUpdater;

namespace {

enum class Op { InsertRows, DeleteRows, InsertColumns, DeleteColumns, MoveColumn };

// For inserts and deletes, a is the first row or column affected, counted from 0, and b is how
// many. For a move, a is the source column and b the target.
std::string apply(Op op, const std::string& formula, int a, int b) {
    switch (op) {
        case Op::InsertRows: return FormulaUpdater::updateFormulaForInsertRows(formula, a, b);
        case Op::DeleteRows: return FormulaUpdater::updateFormulaForDeleteRows(formula, a, b);
        case Op::InsertColumns: return FormulaUpdater::updateFormulaForInsertColumns(formula, a, b);
        case Op::DeleteColumns: return FormulaUpdater::updateFormulaForDeleteColumns(formula, a, b);
        case Op::MoveColumn: return FormulaUpdater::updateFormulaForMoveColumn(formula, a, b);
    }
    // Every listed edit returns above; a new enum value without its own case would end here with
    // an empty text.
    return {};
}

// Builds =SUM(C1:C20)+SUM(C2:C21) and so on up to SUM(C11:C30) for column 2. The ranges overlap
// but no two are equal, so a swapped or repeated one changes the text.
std::string elevenRanges(int column) {
    std::string text = "=";
    for (int i = 0; i < 11; ++i) {
        std::string row = std::to_string(i + 1);
        // One letter only, so column must lie between 0 and 25.
        std::string letter(1, static_cast<char>('A' + column));
        text += (i ? "+SUM(" : "SUM(") + letter + row + ":" + letter + std::to_string(i + 20) + ")";
    }
    return text;
}

}  // namespace

// Deleting two rows from index 2 removes rows 3 and 4: A5 becomes A3, A1:A4 shrinks to A1:A2, and
// a range wholly inside becomes a single #REF!. References that change come out in upper case,
// while untouched single ones keep their spelling, as in =a3+b1 to =A4+b1. A move shifts each end
// of a range by itself: with A going to C, B becomes A and C becomes B, so A1:C1 turns into C1:B1.
TEST(FormulaUpdater, RewritesReferencesForEveryStructuralEdit) {
    struct Case {
        Op op;
        int a, b;
        const char* before;
        const char* after;
    } cases[] = {
        // insert 1 row at row 2 (0-based)
        {Op::InsertRows, 2, 1, "=A1+A3", "=A1+A4"},
        {Op::InsertRows, 2, 1, "=SUM(A1:A5)", "=SUM(A1:A6)"},
        {Op::InsertRows, 2, 1, "=$A$3", "=$A$4"},
        {Op::InsertRows, 2, 1, "=SUM(A3:B4)", "=SUM(A4:B5)"},
        {Op::InsertRows, 2, 1, "=a3+b1", "=A4+b1"},
        {Op::InsertRows, 2, 1, "=sum(a1:b9)", "=sum(A1:B10)"},
        {Op::InsertRows, 0, 3, "=C01", "=C4"},
        {Op::InsertRows, 2, 1, "=A01", "=A01"},
        // delete rows 2..3
        {Op::DeleteRows, 2, 2, "=A3", "=#REF!"},
        {Op::DeleteRows, 2, 2, "=A5", "=A3"},
        {Op::DeleteRows, 2, 2, "=A2", "=A2"},
        {Op::DeleteRows, 2, 2, "=SUM(A1:A4)", "=SUM(A1:A2)"},
        {Op::DeleteRows, 2, 2, "=SUM(A3:A4)", "=SUM(#REF!)"},
        {Op::DeleteRows, 2, 2, "=SUM(A3:A9)", "=SUM(A3:A7)"},
        {Op::DeleteRows, 2, 2, "=SUM(A1:A9)", "=SUM(A1:A7)"},
        {Op::DeleteRows, 2, 2, "=SUM(A9:A1)", "=SUM(A7:A1)"},
        {Op::DeleteRows, 2, 2, "=SUM($A$4:$B$6)", "=SUM($A$3:$B$4)"},
        {Op::DeleteRows, 2, 2, "=a4*2", "=#REF!*2"},
        // insert 2 columns at column B
        {Op::InsertColumns, 1, 2, "=A1+B1", "=A1+D1"},
        {Op::InsertColumns, 1, 2, "=Z1", "=AB1"},
        {Op::InsertColumns, 1, 2, "=SUM(A1:C3)", "=SUM(A1:E3)"},
        {Op::InsertColumns, 1, 2, "=$B$2", "=$D$2"},
        {Op::InsertColumns, 1, 2, "=b2", "=D2"},
        // delete column B
        {Op::DeleteColumns, 1, 1, "=B1", "=#REF!"},
        {Op::DeleteColumns, 1, 1, "=SUM(A1:C1)", "=SUM(A1:B1)"},
        {Op::DeleteColumns, 1, 1, "=SUM(B1:B5)", "=SUM(#REF!)"},
        {Op::DeleteColumns, 1, 1, "=SUM(B1:D1)+C1", "=SUM(B1:C1)+B1"},
        {Op::DeleteColumns, 1, 1, "=SUM(A1:B1)", "=SUM(A1:A1)"},
        {Op::DeleteColumns, 1, 1, "=$C$1-a1", "=$B$1-a1"},
        {Op::DeleteColumns, 1, 1, "=AB1", "=AA1"},
        // move a column
        {Op::MoveColumn, 0, 2, "=A1+B1+C1+D1", "=C1+A1+B1+D1"},
        {Op::MoveColumn, 2, 0, "=A1+B1+C1", "=B1+C1+A1"},
        {Op::MoveColumn, 0, 2, "=SUM(A1:C1)", "=SUM(C1:B1)"},
        {Op::MoveColumn, 0, 2, "=$a$1", "=$C$1"},
        {Op::MoveColumn, 1, 1, "=B1", "=B1"},
        // several ranges, and ranges next to single references
        {Op::DeleteColumns, 1, 1, "=SUM(A1:C1)+SUM(C2:D2)+B3", "=SUM(A1:B1)+SUM(B2:C2)+#REF!"},
        {Op::InsertRows, 0, 1, "=SUM(A1:A2,B1:B2)*A1", "=SUM(A2:A3,B2:B3)*A2"},
        // text that holds no reference, and string literals, stay as they are
        {Op::InsertRows, 0, 1, "=SUM(1,2)", "=SUM(1,2)"},
        {Op::InsertRows, 0, 1, "=IF(A1>0,\"see A1\",\"B2:B3\")", "=IF(A2>0,\"see A1\",\"B2:B3\")"},
        {Op::InsertRows, 0, 1, "=\"say \\\"A1\\\"\"&A1", "=\"say \\\"A1\\\"\"&A2"},
        {Op::InsertRows, 0, 1, "", ""},
        // rows beyond the 32-bit range are left alone
        {Op::InsertRows, 0, 1, "=A99999999999+A1", "=A99999999999+A2"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply(c.op, c.before, c.a, c.b), c.after) << c.before;
}

// Eleven ranges bring their count into two digits, where text matching on 1 could also hit 10 or
// 11.
TEST(FormulaUpdater, KeepsElevenRangesApart) {
    // Every range in column C follows a deleted column B; none is mistaken for another.
    EXPECT_EQ(FormulaUpdater::updateFormulaForDeleteColumns(elevenRanges(2), 1, 1), elevenRanges(1));
    // The reverse edit: a column inserted at index 1 pushes every range from B to C.
    EXPECT_EQ(FormulaUpdater::updateFormulaForInsertColumns(elevenRanges(1), 1, 1), elevenRanges(2));
}

TEST(FormulaUpdater, MoveColumnLogsBeforeAndAfter) {
    // Capturing has to start before the calls, and reading the captured text below ends it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(FormulaUpdater::updateFormulaForMoveColumn("=A1", 0, 1), "=B1");
    // A move onto the same column returns the text unchanged and logs nothing, so the expected
    // output holds the lines of the first call alone.
    EXPECT_EQ(FormulaUpdater::updateFormulaForMoveColumn("=A1", 1, 1), "=A1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DEBUG FormulaUpdater] updateFormulaForMoveColumn: fromCol=0 toCol=1 formula='=A1'\n"
              "[DEBUG FormulaUpdater] Result: '=B1'\n");
}
