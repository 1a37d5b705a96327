// The sort service: the order of values of every kind, several keys, ties
// and NaN, the refusals, and the sort as one undoable command.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/sort_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::services::compareCellValues;
using spreadsheet::api::services::HistoryService;
using spreadsheet::api::services::RowData;
using spreadsheet::api::services::SortCommand;
using spreadsheet::api::services::SortService;
using spreadsheet::core::services::SortCriteria;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::ErrorType;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::core::types::TimeOfDay;
using spreadsheet::storage::Sheet;
using tamborix::test::errorOf;

// Short names keep the tables of values below readable; the tests compare values built this way
// with those read back from the sheet.
CellValue N(double n) { return CellValue::fromNumberFormatted(n); }
CellValue T(const char* text) { return CellValue::fromText(text); }

// A plain struct instead of a GoogleTest fixture class, so one test can hold two independent
// sheets. The history is declared before the service because the service's initialiser reads it.
struct Fixture {
    std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>("S");
    std::shared_ptr<HistoryService> history = std::make_shared<HistoryService>(100);
    SortService service{history};

    // Sorting needs an active sheet, so it is set here once both services are initialised. The
    // tests that build their own SortService have to repeat these steps.
    Fixture() {
        history->initialize();
        service.initialize();
        service.setActiveSheet(sheet);
    }
    // Column A: the keys; column B: a label naming each row's starting position.
    void rows(const std::vector<CellValue>& keys, const std::vector<CellValue>& second = {}) {
        // Keys go to column A, optional second keys to column B, and the starting row number to
        // column C. The labels move with their rows, so reading column C afterwards shows the
        // permutation the sort applied.
        for (size_t r = 0; r < keys.size(); ++r) {
            const auto row = static_cast<int32_t>(r);
            sheet->setCellValue(CellAddress(row, 0), keys[r]);
            // A second list shorter than the keys leaves the remaining cells of column B empty.
            if (r < second.size()) sheet->setCellValue(CellAddress(row, 1), second[r]);
            sheet->setCellValue(CellAddress(row, 2), T(std::to_string(r).c_str()));
        }
    }
    // The labels top to bottom: which starting row now stands where.
    std::string order(int32_t count) {
        // Labels are joined without a separator, so a result is readable only while each label is
        // one digit, that is for at most ten rows.
        std::string labels;
        for (int32_t row = 0; row < count; ++row) labels += sheet->getCellValue(CellAddress(row, 2)).toString();
        return labels;
    }
};

}  // namespace

TEST(SortService, CompareValuesOfEveryKind) {
    const double nan = std::nan("");
    // The expected value is exact: -1 when x goes first, 1 when y does and 0 for a tie. Together
    // the rows fix the order of kinds as text, numbers, booleans, then empty cells.
    struct Case {
        const char* what;
        CellValue x, y;
        int expected;
    } cases[] = {
        {"empty goes last", CellValue(), N(1), 1},
        {"two empty cells", CellValue(), CellValue(), 0},
        {"text before number", T("z"), N(1), -1},
        {"number before boolean", N(9), CellValue::fromBoolean(false), -1},
        {"false before true", CellValue::fromBoolean(false), CellValue::fromBoolean(true), -1},
        {"a prefix first", T("ab"), T("abc"), -1},
        {"NaN after every number", N(nan), N(1e308), 1},
        {"NaN after minus infinity too", N(-INFINITY), N(nan), -1},
        {"two NaNs", N(nan), N(nan), 0},
        {"dates in calendar order", CellValue::fromDate(Date::fromParts(2023, 12, 31)),
         CellValue::fromDate(Date::fromParts(2024, 1, 1)), -1},
        {"times", CellValue::fromTime(TimeOfDay{10, 0, 1}), CellValue::fromTime(TimeOfDay{9, 59, 59}), 1},
        {"date and times", CellValue::fromDateTime(DateTime::fromParts(2024, 1, 1, 0, 0, 1)),
         CellValue::fromDateTime(DateTime::fromParts(2024, 1, 1, 0, 0, 0)), 1},
        {"errors do not compare", CellValue::error(ErrorType::DIV0), CellValue::error(ErrorType::REF), 0},
    };
    for (const auto& c : cases) {
        // The third argument makes text comparison ignore case.
        EXPECT_EQ(compareCellValues(c.x, c.y, true), c.expected) << c.what;
        // The swapped call must give the opposite sign. An order that failed this would not be a
        // valid one for a sort, and NaN is where a plain "less than" breaks it.
        EXPECT_EQ(compareCellValues(c.y, c.x, true), -c.expected) << c.what << " (swapped)";
    }
    // With case respected, capital B (66) precedes small a (97), so Banana goes first. With case
    // ignored, the letters decide and apple does.
    EXPECT_LT(compareCellValues(T("Banana"), T("apple"), false), 0);
    EXPECT_GT(compareCellValues(T("Banana"), T("apple"), true), 0);
    // Case folding has to reach beyond ASCII for these two to tie.
    EXPECT_EQ(compareCellValues(T("ÄPFEL"), T("äpfel"), true), 0);
}

TEST(SortService, MixedKindsAscendingAndDescending) {
    Fixture f;
    f.rows({N(3), T("b"), CellValue(), CellValue::fromBoolean(true), T("A")});
    // The last two arguments are the sheet column and the direction, 0 for ascending and 1 for
    // descending.
    ASSERT_TRUE(f.service.sortByColumn(parseCellRange("A1:C5"), 0, 0).isOk());
    EXPECT_EQ(f.order(5), "41032");  // A, b, 3, true, then the empty cell
    EXPECT_EQ(f.sheet->getCellValue(parseCellAddress("A1")), T("A"));
    EXPECT_TRUE(f.sheet->getCellValue(parseCellAddress("A5")).isEmpty());
    // Descending reverses the whole order, including the place of empty cells, which are not held
    // at the bottom.
    ASSERT_TRUE(f.service.sortByColumn(parseCellRange("A1:C5"), 0, 1).isOk());
    EXPECT_EQ(f.order(5), "23014");  // the empty cell first
}

TEST(SortService, SeveralKeysTiesAndNaN) {
    const double nan = std::nan("");
    Fixture f;
    // Ties on the first key keep their order in both directions; a NaN ties
    // only with NaN, after the numbers, and the second key decides between them.
    f.rows({N(2), N(nan), N(1), N(2), N(nan), N(1), N(2)}, {N(0), N(9), N(0), N(0), N(8), N(0), N(0)});
    // The ones sit in rows 2 and 5, the twos in 0, 3 and 6, the NaNs in 1 and 4. Ties keep their
    // order, which gives 25, 036 and 14 joined together.
    ASSERT_TRUE(f.service.sortRange(parseCellRange("A1:C7"), {SortCriteria{0, 0, true}}).isOk());
    EXPECT_EQ(f.order(7), "2503614");
    // The second key is 9 for row 1 and 8 for row 4, so the two NaN rows change places. The others
    // have equal second keys and stay put.
    ASSERT_TRUE(f.service.sortRange(parseCellRange("A1:C7"), {SortCriteria{0, 0, true}, SortCriteria{1, 0, true}})
                    .isOk());
    EXPECT_EQ(f.order(7), "2503641");
    // Each sort starts from the sheet as the last one left it, so row 4 is still ahead of row 1
    // here. Reversing an ascending result would instead have turned each group of ties around.
    ASSERT_TRUE(f.service.sortRange(parseCellRange("A1:C7"), {SortCriteria{0, 1, true}}).isOk());
    EXPECT_EQ(f.order(7), "4103625");  // descending, ties still in their order before this sort

    // A second sheet keeps the text keys apart from the numbers above.
    Fixture cases;
    cases.rows({T("apple"), T("Banana")});
    ASSERT_TRUE(cases.service.sortRange(parseCellRange("A1:C2"), {SortCriteria{0, 0, false}}).isOk());
    EXPECT_EQ(cases.order(2), "10");
    ASSERT_TRUE(cases.service.sortRange(parseCellRange("A1:C2"), {SortCriteria{0, 0, true}}).isOk());
    EXPECT_EQ(cases.order(2), "01");
}

TEST(SortService, RefusalsChangeNothing) {
    Fixture f;
    f.rows({N(2), N(1)});
    // The range covers columns 1 and 2. Sort columns are counted from the sheet's column A, not
    // from the range's left edge, so 0 and 3 lie just outside on either side.
    const auto range = parseCellRange("B1:C2");
    EXPECT_EQ(errorOf(f.service.sortByColumn(range, 0, 0)), "Sort column 0 is outside the range");
    EXPECT_EQ(errorOf(f.service.sortByColumn(range, 3, 0)), "Sort column 3 is outside the range");
    // The criteria are checked in the order given and the first bad one is reported: 7, although 0
    // is outside too.
    EXPECT_EQ(errorOf(f.service.sortRange(range, {SortCriteria{1, 0, true}, SortCriteria{7, 0, true},
                                                   SortCriteria{0, 0, true}})),
              "Sort column 7 is outside the range");
    EXPECT_EQ(errorOf(f.service.sortRange(range, {})), "No sort criteria provided");
    EXPECT_EQ(errorOf(f.service.sortRows(5, 2, 0, 0)), "Invalid row range: start row > end row");
    // 2^31 does not fit a signed 32-bit row index, so the conversion fails and its message is
    // returned behind a prefix.
    EXPECT_EQ(errorOf(f.service.sortRows(0, uint64_t{1} << 31, 0, 0)), "Sort rows failed: Row index too large");
    EXPECT_EQ(errorOf(f.service.sortCustom(range, nullptr)), "Comparator function cannot be null");
    // A refused sort must not leave an entry in the history, or undo would spend a step on
    // nothing.
    EXPECT_EQ(f.history->getHistorySize(), 0u);
    EXPECT_EQ(f.order(2), "01");

    // A command whose rows are not a permutation of the range's rows writes nothing.
    for (const std::vector<uint64_t>& rows : {std::vector<uint64_t>{1, 1}, {0}, {1, 2}}) {
        SortCommand command(f.sheet, range, rows);
        EXPECT_FALSE(command.execute());
    }
    EXPECT_EQ(f.order(2), "01");

    SortService unbound(f.history);
    unbound.initialize();
    EXPECT_EQ(errorOf(unbound.sortByColumn(range, 1, 0)), "SortService not ready: no active sheet");
    // Disposing drops the active sheet, so the service then answers just like one that never had a
    // sheet.
    f.service.dispose();
    EXPECT_EQ(errorOf(f.service.sortRows(0, 1, 0, 0)), "SortService not ready: no active sheet");
}

TEST(SortService, UndoRestoresEveryCellAndRedoSortsAgain) {
    Fixture f;
    f.rows({N(3), N(1), N(2)});
    auto bold = f.sheet->getCellStyle(parseCellAddress("A1"));
    bold.bold = true;
    f.sheet->setCellStyle(parseCellAddress("A1"), bold);
    // Set after the keys, so A2 already holds 1 and the formula gives 10.
    f.sheet->setCellFormula(parseCellAddress("B2"), "=A2*10");

    // The keys 3, 1, 2 come out as 1, 2, 3, which are starting rows 1, 2 and 0. Bold therefore
    // goes from A1 to A3, and the formula's row from 2 to 1.
    ASSERT_TRUE(f.service.sortByColumn(parseCellRange("A1:C3"), 0, 0).isOk());
    EXPECT_EQ(f.order(3), "120");
    EXPECT_TRUE(f.sheet->getCellStyle(parseCellAddress("A3")).bold);  // the style travels with the cell
    EXPECT_FALSE(f.sheet->getCellStyle(parseCellAddress("A1")).bold);
    EXPECT_EQ(f.sheet->getCellValue(parseCellAddress("B1")).toNumber(), 10);  // a formula moves as its result
    EXPECT_EQ(f.history->getUndoDescription(), "Sort range A1:C3");

    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_EQ(f.order(3), "012");
    EXPECT_TRUE(f.sheet->getCellStyle(parseCellAddress("A1")).bold);
    EXPECT_FALSE(f.sheet->getCellStyle(parseCellAddress("A3")).bold);
    // Undo has to bring back the formula text and not only its result, which the sort had written
    // as a plain number.
    EXPECT_EQ(f.sheet->getFormula(parseCellAddress("B2")), "=A2*10");
    EXPECT_EQ(f.sheet->getCellValue(parseCellAddress("B2")).toNumber(), 10);

    ASSERT_TRUE(f.history->redo().isOk());
    EXPECT_EQ(f.order(3), "120");

    // One row: accepted and recorded.
    ASSERT_TRUE(f.service.sortByColumn(parseCellRange("A2:C2"), 2, 1).isOk());
    // Undo and redo reuse the first entry, so only the two sorts are counted.
    EXPECT_EQ(f.history->getHistorySize(), 2u);
}

TEST(SortService, SortRowsAndCustomOrder) {
    Fixture f;
    f.rows({N(5), N(4), N(3), N(2), N(1)});
    // Rows 1-3 across the data range's columns A:C.
    ASSERT_TRUE(f.service.sortRows(1, 3, 0, 0).isOk());
    EXPECT_EQ(f.order(5), "03214");

    // Descending by the label column, through a caller's comparator.
    ASSERT_TRUE(f.service
                    .sortCustom(parseCellRange("A1:C5"),
                                [](const RowData& a, const RowData& b) {
                                    // The comparator answers whether the first row goes before the
                                    // second, so it must be strict and return false for equal
                                    // rows. Cells are indexed within the row's range, which starts
                                    // at column A here, making index 2 the label.
                                    return a.cells[2].value.toString() > b.cells[2].value.toString();
                                })
                    .isOk());
    EXPECT_EQ(f.order(5), "43210");
    EXPECT_EQ(f.sheet->getCellValue(parseCellAddress("A1")), N(1));

    // Without a history the rows are written at once.
    SortService direct(nullptr);
    direct.initialize();
    direct.setActiveSheet(f.sheet);
    ASSERT_TRUE(direct.sortByColumn(parseCellRange("A1:C5"), 0, 1).isOk());
    EXPECT_EQ(f.order(5), "01234");
    EXPECT_EQ(f.history->getHistorySize(), 2u);
}
