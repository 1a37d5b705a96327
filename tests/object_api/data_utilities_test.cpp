// Bulk data operations over a sheet's cell storage: fills, series, split and
// join (also with a target that is a source), de-duplication, statistics and
// the stable sort with its order of kinds, NaN and empty cells.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "spreadsheet/services/data/data_utilities.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::Cell;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::NumberPrecision;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::core::types::TimeOfDay;
using spreadsheet::services::data::DataOperations;
using spreadsheet::services::data::ExtendMode;
using spreadsheet::services::data::FillDirection;
using spreadsheet::storage::Sheet;

CellValue N(double n) { return CellValue::fromNumberFormatted(n); }
CellValue T(const char* text) { return CellValue::fromText(text); }

// sheet has to stay declared before ops: members are initialised in declaration order, and ops is
// built from sheet. Each TEST makes its own Fixture, so no cell content passes from one test to
// another.
struct Fixture {
    Sheet sheet{"S"};
    DataOperations ops{sheet};

    void set(const char* address, const CellValue& value) { sheet.setCellValue(parseCellAddress(address), value); }
    CellValue get(const char* address) { return sheet.getCellValue(parseCellAddress(address)); }
    std::string text(const char* address) { return get(address).toString(); }
    // The texts of one column, rows first..last (1-based, as in A1 names).
    std::vector<std::string> column(char letter, int first, int last) {
        std::vector<std::string> out;
        // Builds the A1 name from letter and row number, so 'B' and 3 give "B3". The temporary
        // string lives until text() has returned, which keeps the c_str() pointer valid. An empty
        // cell yields "", and the expected lists rely on that.
        for (int r = first; r <= last; ++r) out.push_back(text((std::string(1, letter) + std::to_string(r)).c_str()));
        return out;
    }
};

using Texts = std::vector<std::string>;

TEST(DataFill, FillDownCopiesWholeCellsAndSkipsEmptySources) {
    Fixture f;
    // The font size makes this cell differ from a plain 5. Comparing A3 with the whole cell later
    // shows that the fill carries the style down and not just the value.
    Cell styled = Cell::fromValue(N(5));
    styled.style.fontSize = 14.0f;
    f.sheet.setCell(parseCellAddress("A1"), styled);
    f.set("B2", T("keep"));
    // B1 is the source of column B and is empty, so that column is left alone: B2 keeps its text
    // and B3 stays empty. If the empty source were copied down, "keep" would be lost.
    f.ops.fillDown(parseCellRange("A1:B3"));
    EXPECT_EQ(f.column('A', 1, 3), (Texts{"5", "5", "5"}));
    EXPECT_EQ(f.sheet.getCell(parseCellAddress("A3")), styled);
    EXPECT_EQ(f.column('B', 1, 3), (Texts{"", "keep", ""}));
}

TEST(DataFill, FillRightCopiesTheLeftColumn) {
    Fixture f;
    f.set("A1", T("x"));
    f.set("C2", T("keep"));
    // Row 1 has a source in A1 and is filled up to C1. A2 is empty, so row 2 is skipped and C2
    // keeps its text.
    f.ops.fillRight(parseCellRange("A1:C2"));
    EXPECT_EQ(f.text("B1"), "x");
    EXPECT_EQ(f.text("C1"), "x");
    EXPECT_EQ(f.text("B2"), "");
    EXPECT_EQ(f.text("C2"), "keep");
}

TEST(DataFill, ExtendRangeSeriesAndCopy) {
    // start goes into column A from row 1 downwards, and expected lists the three cells that
    // follow it. precision is compared for the first new cell only, and only if that cell is a
    // number, so its value has no effect in the rows that give texts.
    struct Case {
        std::vector<CellValue> start;
        ExtendMode mode;
        Texts expected;
        NumberPrecision precision;
    };
    // A series steps by the difference of two numbers: 1 and 3 give 5, 7, 9, while 1 and 2.5 step
    // by 1.5 to 4, 5.5, 7. A lone number, or a number after a text, steps by 1. If the last value
    // is a text it is repeated, and both Copy and the cast mode 7 repeat the last value too.
    const std::vector<Case> cases = {
        {{N(1), N(3)}, ExtendMode::Series, {"5", "7", "9"}, NumberPrecision::Integer},
        {{N(1), N(2.5)}, ExtendMode::Series, {"4", "5.5", "7"}, NumberPrecision::Auto},
        {{N(10)}, ExtendMode::Series, {"11", "12", "13"}, NumberPrecision::Integer},
        {{N(1), N(3)}, ExtendMode::Copy, {"3", "3", "3"}, NumberPrecision::Auto},
        {{N(1), N(3)}, static_cast<ExtendMode>(7), {"3", "3", "3"}, NumberPrecision::Auto},
        {{N(1), T("t")}, ExtendMode::Series, {"t", "t", "t"}, NumberPrecision::Auto},
        {{T("t"), N(4)}, ExtendMode::Series, {"5", "6", "7"}, NumberPrecision::Integer},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (size_t i = 0; i < c.start.size(); ++i) f.sheet.setCellValue(CellAddress(static_cast<int32_t>(i), 0), c.start[i]);
        // Row index of the last start value. With two values last is 1, so the source is A1:A2,
        // the new cells are A3:A5, and A6 is the one that has to stay empty.
        const auto last = static_cast<int32_t>(c.start.size()) - 1;
        f.ops.extendRange({CellAddress(0, 0), CellAddress(last, 0)}, FillDirection::Down, 3, c.mode);
        Texts got;
        // Reads four cells although three were asked for, so that a fill running one cell too far
        // shows up.
        for (int32_t k = 1; k <= 4; ++k) got.push_back(f.sheet.getCellValue(CellAddress(last + k, 0)).toString());
        Texts expected = c.expected;
        expected.push_back("");  // nothing past count
        EXPECT_EQ(got, expected) << c.expected[0];
        const CellValue firstNew = f.sheet.getCellValue(CellAddress(last + 1, 0));
        if (firstNew.isNumber()) {
            EXPECT_EQ(firstNew.precision(), c.precision) << c.expected[0];
        }
    }
}

TEST(DataFill, ExtendRangeRightAndNothingForZeroOrEmpty) {
    Fixture f;
    f.set("A1", N(2));
    f.set("B1", N(4));
    // Each row is its own series: 2 and 4 in row 1 continue with 6 and 8.
    f.ops.extendRange(parseCellRange("A1:B2"), FillDirection::Right, 2, ExtendMode::Series);
    EXPECT_EQ(f.text("C1"), "6");
    EXPECT_EQ(f.text("D1"), "8");
    EXPECT_EQ(f.text("C2"), "");  // empty source row is skipped
    f.ops.extendRange(parseCellRange("A1:B1"), FillDirection::Down, 0, ExtendMode::Copy);
    EXPECT_EQ(f.text("A2"), "");
}

TEST(DataColumns, SplitColumnTrimsDropsAndClearsTargets) {
    Fixture f;
    f.set("A1", T("a, b,,c"));
    f.set("A2", T(" solo "));
    f.set("C2", T("old"));
    // A5 holds nothing, yet D5 is expected to be cleared: the target columns are rewritten below
    // the last filled source row as well.
    f.set("D5", T("old too"));
    // "a, b,,c" splits into a, b, an empty piece and c. The three targets take the first three
    // pieces in order, so D1 gets the empty one and c has no place. " solo " gives a single piece,
    // so the old text in C2 is cleared.
    ASSERT_TRUE(f.ops.splitColumn(0, ",", {1, 2, 3}));
    EXPECT_EQ((Texts{f.text("B1"), f.text("C1"), f.text("D1")}), (Texts{"a", "b", ""}));
    // toString() gives "" for an empty cell and for an empty text alike, so the type has to be
    // checked to see that no text cell was stored.
    EXPECT_EQ(f.get("D1").type(), CellType::Empty);
    EXPECT_EQ((Texts{f.text("B2"), f.text("C2"), f.text("D5")}), (Texts{"solo", "", ""}));
    EXPECT_EQ(f.get("B1").type(), CellType::Text);
}

TEST(DataColumns, SplitAndMergeRefuseBadColumnsWithoutChanging) {
    Fixture f;
    f.set("A1", T("a,b"));
    f.set("B1", T("keep"));
    // Column indexes start at 0, so the column count is the first index that is out of range.
    const uint64_t count = f.sheet.getColumnCount();
    // Target 1 is valid and comes before the bad one. B1 must still read "keep" at the end, so the
    // whole list has to be checked before the first write.
    EXPECT_FALSE(f.ops.splitColumn(0, ",", {1, count}));
    EXPECT_FALSE(f.ops.splitColumn(count, ",", {1}));
    EXPECT_FALSE(f.ops.splitColumn(0, ",", {}));
    EXPECT_FALSE(f.ops.mergeColumns({0}, "-", count));
    EXPECT_FALSE(f.ops.mergeColumns({0, count}, "-", 1));
    EXPECT_FALSE(f.ops.mergeColumns({}, "-", 1));
    EXPECT_EQ(f.text("A1"), "a,b");
    EXPECT_EQ(f.text("B1"), "keep");
}

TEST(DataColumns, MergeColumnsSkipsEmptyTexts) {
    Fixture f;
    f.set("A1", T("x"));
    f.set("A2", T("x"));
    f.set("B2", T("y"));
    f.set("C4", T("stale"));
    // The separator stands only between texts that are not empty: row 1 gives "x" and row 2 "x-y".
    // Row 4 has nothing to join, so the stale text in C4 is cleared.
    ASSERT_TRUE(f.ops.mergeColumns({0, 1}, "-", 2));
    EXPECT_EQ(f.column('C', 1, 4), (Texts{"x", "x-y", "", ""}));
}

TEST(DataColumns, TargetThatIsAlsoASourceKeepsItsData) {
    {
        Fixture f;
        f.set("A1", T("left|right"));
        // Column 0 is both read and written. The source text has to be taken before A1 is
        // overwritten, or "right" would be lost.
        ASSERT_TRUE(f.ops.splitColumn(0, "|", {0, 1}));
        EXPECT_EQ(f.text("A1"), "left");
        EXPECT_EQ(f.text("B1"), "right");
    }
    {
        Fixture f;
        f.set("A1", T("x"));
        f.set("B1", N(2));
        f.set("A2", T("z"));
        // The number 2 joins in its text form. B2 is empty, so A2 stays "z" without a trailing
        // separator.
        ASSERT_TRUE(f.ops.mergeColumns({0, 1}, "/", 0));
        EXPECT_EQ(f.column('A', 1, 2), (Texts{"x/2", "z"}));
    }
}

TEST(DataRows, RemoveDuplicatesKeepsFirstRowsInOrder) {
    Fixture f;
    const char* keys[] = {"p", "q", "p", "q"};
    for (int r = 0; r < 4; ++r) {
        f.sheet.setCellValue(CellAddress(r, 0), T(keys[r]));
        // The row number in column B identifies each row, so the check on column B can tell a
        // first occurrence from a later one with the same key.
        f.sheet.setCellValue(CellAddress(r, 1), N(r));
    }
    // The return value is the number of rows removed. Rows 3 and 4 repeat p and q, and the places
    // freed at the bottom of the range are emptied.
    EXPECT_EQ(f.ops.removeDuplicates(parseCellRange("A1:B4"), {0}), 2u);
    EXPECT_EQ(f.column('A', 1, 4), (Texts{"p", "q", "", ""}));
    EXPECT_EQ(f.column('B', 1, 4), (Texts{"0", "1", "", ""}));
}

TEST(DataRows, RemoveDuplicatesCompactsAndHandlesKeys) {
    {
        // Kept rows move up over removed ones; an empty cell of a kept row stays empty.
        Fixture f;
        const char* a[] = {"k1", "k1", "k2", "k1", "k3"};
        const char* b[] = {"b1", "b2", "", "b4", "b5"};
        for (int r = 0; r < 5; ++r) {
            f.sheet.setCellValue(CellAddress(r, 0), T(a[r]));
            // Leaves B3 unset instead of storing an empty text. When the k2 row moves up to row 2,
            // its empty cell has to replace "b2".
            if (*b[r]) f.sheet.setCellValue(CellAddress(r, 1), T(b[r]));
        }
        f.set("C2", T("outside"));
        // Only column A decides: the second and third k1 rows go, k2 moves to row 2 and k3 to row
        // 3. C2 lies beside the range and does not move with its row.
        EXPECT_EQ(f.ops.removeDuplicates(parseCellRange("A1:B5"), {0, 7}), 2u);  // column H lies outside: ignored
        EXPECT_EQ(f.column('A', 1, 5), (Texts{"k1", "k2", "k3", "", ""}));
        EXPECT_EQ(f.column('B', 1, 5), (Texts{"b1", "", "b5", "", ""}));
        EXPECT_EQ(f.text("C2"), "outside");
    }
    {
        // Two key columns: ("a","bc") and ("ab","c") differ.
        Fixture f;
        f.set("A1", T("a"));
        f.set("B1", T("bc"));
        f.set("A2", T("ab"));
        f.set("B2", T("c"));
        // Simply joining the key texts would give "abc" for both rows and remove one of them.
        EXPECT_EQ(f.ops.removeDuplicates(parseCellRange("A1:B2"), {0, 1}), 0u);
    }
    Fixture f;
    EXPECT_EQ(f.ops.removeDuplicates(parseCellRange("A1:B3"), {0}), 2u);  // empty keys are one key
    // Without key columns no row counts as a duplicate, although all three rows are equal.
    EXPECT_EQ(f.ops.removeDuplicates(parseCellRange("A1:B3"), {}), 0u);
}

TEST(DataStatistics, CountsSumAndAverage) {
    Fixture f;
    f.set("A1", N(1));
    f.set("A2", N(2));
    f.set("A3", N(2));
    f.set("A4", T("a"));
    f.set("B5", T("x"));  // row 5 is used; A5 is empty
    const auto s = f.ops.getColumnStatistics(0);
    EXPECT_EQ(s.rowCount, 5u);
    EXPECT_EQ(s.emptyCount, 1u);
    EXPECT_EQ(s.numericCount, 3u);
    // The distinct values are 1, 2 and "a"; the empty A5 is not counted as a value.
    EXPECT_EQ(s.distinctCount, 3u);
    EXPECT_DOUBLE_EQ(s.sum, 5.0);
    EXPECT_DOUBLE_EQ(s.sumCopy, 5.0);
    // The sum is divided by the three numeric cells, not by the five rows.
    EXPECT_DOUBLE_EQ(s.average, 5.0 / 3.0);

    const auto texts = f.ops.getColumnStatistics(1);  // only a text: no numbers
    EXPECT_EQ(texts.numericCount, 0u);
    EXPECT_EQ(texts.sum, 0.0);
    // With no numeric cell the average is 0, not the NaN that 0/0 would give.
    EXPECT_EQ(texts.average, 0.0);
}

TEST(DataStatistics, EmptySheetAndDefaultRecord) {
    spreadsheet::services::data::ColumnStatistics blank;
    // NaN compares unequal even to itself, so the default values need isnan and not an equality
    // check.
    EXPECT_TRUE(std::isnan(blank.sum) && std::isnan(blank.sumCopy) && std::isnan(blank.average));
    Fixture f;
    const auto s = f.ops.getColumnStatistics(3);
    EXPECT_EQ(s.numericCount, 0u);
    EXPECT_EQ(s.distinctCount, 0u);
    EXPECT_EQ(s.sum, 0.0);
    EXPECT_EQ(s.average, 0.0);
}

// Sorts one column of values, each row tagged in column B with its original row.
struct SortCase {
    const char* name;
    std::vector<CellValue> values;
    bool ascending;
    // Original row numbers in the order expected after the sort. {"3", "2", "0", "1"} means that
    // the value from row 3 comes first and the one from row 1 last.
    Texts expectedTags;
};

TEST(DataSort, OrdersKindsEmptiesNanAndKeepsEqualKeysInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const CellValue empty;
    // Ascending order puts texts before numbers and empty cells last; descending turns this round,
    // so empties lead. Equal keys are not turned round: the 2s from rows 0, 2 and 4 keep that
    // order both ways. NaN counts as the largest number. Texts compare by byte, so "B" comes
    // before "a".
    const std::vector<SortCase> cases = {
        {"mixed ascending", {N(3), empty, N(1), T("b")}, true, {"3", "2", "0", "1"}},
        {"mixed descending", {N(3), empty, N(1), T("b")}, false, {"1", "0", "2", "3"}},
        {"equal keys stable", {N(2), N(1), N(2), N(1), N(2)}, true, {"1", "3", "0", "2", "4"}},
        {"equal keys stable descending", {N(2), N(1), N(2), N(1), N(2)}, false, {"0", "2", "4", "1", "3"}},
        {"NaN last ascending", {N(nan), N(5), N(-1)}, true, {"2", "1", "0"}},
        {"NaN first descending", {N(5), N(nan), N(-1)}, false, {"1", "0", "2"}},
        {"texts by bytes", {T("b"), T("B"), T("ab"), T("a")}, true, {"1", "3", "2", "0"}},
        {"booleans", {CellValue::fromBoolean(true), CellValue::fromBoolean(false)}, true, {"1", "0"}},
        {"dates",
         {CellValue::fromDate(Date{2024, 3, 1}), CellValue::fromDate(Date{2023, 12, 31})},
         true,
         {"1", "0"}},
        {"times",
         {CellValue::fromTime(TimeOfDay{10, 0, 0}), CellValue::fromTime(TimeOfDay{9, 59, 59})},
         true,
         {"1", "0"}},
        {"date-times",
         {CellValue::fromDateTime(DateTime{2024, 1, 1, 12, 0, 1}),
          CellValue::fromDateTime(DateTime{2024, 1, 1, 12, 0, 0})},
         true,
         {"1", "0"}},
        {"date-times descending",
         {CellValue::fromDateTime(DateTime{2024, 1, 1, 12, 0, 0}),
          CellValue::fromDateTime(DateTime{2024, 1, 2, 0, 0, 0})},
         false,
         {"1", "0"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto rows = static_cast<int32_t>(c.values.size());
        for (int32_t r = 0; r < rows; ++r) {
            // An empty value is left unset, but the row still gets its tag below, so its new place
            // can be seen.
            if (!c.values[r].isEmpty()) f.sheet.setCellValue(CellAddress(r, 0), c.values[r]);
            f.sheet.setCellValue(CellAddress(r, 1), T(std::to_string(r).c_str()));
        }
        // The range covers columns A and B, so each tag moves with its key.
        f.ops.sort({CellAddress(0, 0), CellAddress(rows - 1, 1)}, 0, c.ascending);
        EXPECT_EQ(f.column('B', 1, rows), c.expectedTags) << c.name;
    }
}

TEST(DataSort, StableOnManyEqualKeys) {
    // Enough rows that an unstable sort would reorder equal keys.
    Fixture f;
    constexpr int32_t kRows = 200;
    for (int32_t r = 0; r < kRows; ++r) {
        // 7 leaves remainder 1 when divided by 3, so the keys run 0, 1, 2, 0, 1, 2 and each occurs
        // 66 or 67 times.
        f.sheet.setCellValue(CellAddress(r, 0), N((r * 7) % 3));
        f.sheet.setCellValue(CellAddress(r, 1), N(r));
    }
    f.ops.sort({CellAddress(0, 0), CellAddress(kRows - 1, 1)}, 0, false);
    for (int32_t r = 1; r < kRows; ++r) {
        const double prevKey = f.sheet.getCellValue(CellAddress(r - 1, 0)).toNumber();
        const double key = f.sheet.getCellValue(CellAddress(r, 0)).toNumber();
        ASSERT_GE(prevKey, key) << r;
        // Column B holds the original row, so among equal neighbours it has to rise even though
        // the keys are sorted downwards.
        if (prevKey == key) {
            ASSERT_LT(f.sheet.getCellValue(CellAddress(r - 1, 1)).toNumber(),
                      f.sheet.getCellValue(CellAddress(r, 1)).toNumber())
                << r;
        }
    }
}

TEST(DataSort, MovesWholeCellsWithinTheRangeOnly) {
    Fixture f;
    Cell styled = Cell::fromValue(N(2));
    styled.style.fontSize = 20.0f;
    f.sheet.setCell(parseCellAddress("A2"), styled);
    f.set("A3", N(1));
    f.set("B3", T("with one"));
    f.set("A1", T("header"));
    f.set("C2", T("outside"));
    // The range starts at row 2, which keeps the header in A1 out of the sort. Rows 2 and 3 change
    // places in columns A and B, while C2 stays where it is.
    f.ops.sort(parseCellRange("A2:B3"), 0, true);
    EXPECT_EQ(f.column('A', 1, 3), (Texts{"header", "1", "2"}));
    EXPECT_EQ(f.column('B', 1, 3), (Texts{"", "with one", ""}));
    EXPECT_EQ(f.sheet.getCell(parseCellAddress("A3")), styled);
    EXPECT_EQ(f.text("C2"), "outside");

    // A sort column outside the range leaves the order as it is.
    f.ops.sort(parseCellRange("A2:B3"), 5, true);
    EXPECT_EQ(f.column('A', 2, 3), (Texts{"1", "2"}));
}

// The sheet's own storage moves rows and rewrites columns inside its store;
// any other storage over the same sheet goes cell by cell. Both must leave
// the same values.
TEST(DataInPlace, SameResultsAsCellByCellWrites) {
    struct Case {
        const char* name;
        std::function<void(DataOperations&)> run;
    };
    // The first three ranges stop at row 90 of the 100 filled rows, and two of them also start
    // below row 1, so rows that must not move are compared too. The split writes back into its
    // source column and names column 3 twice, so both ways have to settle the repeated target
    // alike.
    const std::vector<Case> cases = {
        {"sort ascending", [](DataOperations& ops) { ops.sort(parseCellRange("A2:C90"), 0, true); }},
        {"sort descending by text", [](DataOperations& ops) { ops.sort(parseCellRange("A1:C90"), 1, false); }},
        {"remove duplicates", [](DataOperations& ops) { ops.removeDuplicates(parseCellRange("A3:C90"), {1}); }},
        {"split into a source", [](DataOperations& ops) { ops.splitColumn(1, "-", {1, 3, 3}); }},
        {"merge", [](DataOperations& ops) { ops.mergeColumns({0, 1}, "+", 3); }},
    };
    // The remainders give repeated keys and gaps at different intervals. Row index 10, for
    // example, gets 7 in column A, "k-1-x" in B, nothing in C and "old" in D. The content depends
    // only on the row, so both sheets start out equal.
    auto fill = [](Sheet& sheet) {
        for (int32_t r = 0; r < 100; ++r) {
            sheet.setCellValue(CellAddress(r, 0), N((r * 37) % 11));
            if (r % 6 != 0) sheet.setCellValue(CellAddress(r, 1), T(("k-" + std::to_string(r % 9) + "-x").c_str()));
            if (r % 4 == 0) sheet.setCellValue(CellAddress(r, 2), T("c"));
            if (r % 5 == 0) sheet.setCellValue(CellAddress(r, 3), T("old"));
        }
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sheet inPlace("P"), oneByOne("O");
        fill(inPlace);
        fill(oneByOne);
        DataOperations direct(inPlace);
        spreadsheet::storage::SheetDataSourceAdapter other(&oneByOne);
        // Takes the adapter as its storage in place of the sheet's own, which leads to the
        // cell-by-cell way. The adapter is declared first and so outlives this object.
        DataOperations throughOther(other, oneByOne);
        test.run(direct);
        test.run(throughOther);
        for (int32_t r = 0; r < 100; ++r)
            for (int32_t c = 0; c < 4; ++c) {
                const CellAddress at(r, c);
                ASSERT_EQ(inPlace.getCellValue(at).toString(), oneByOne.getCellValue(at).toString()) << r << "," << c;
                // An empty cell and an empty text print the same, so the types are compared as
                // well.
                ASSERT_EQ(inPlace.getCellValue(at).type(), oneByOne.getCellValue(at).type()) << r << "," << c;
            }
        // Catches cells left stored by only one of the two ways.
        EXPECT_EQ(inPlace.getCellCount(), oneByOne.getCellCount());
    }
}

TEST(DataInPlace, RowsTakeTheirFormulasAndStylesAlong) {
    Fixture f;
    f.set("A1", N(3));
    f.set("A2", N(1));
    f.set("A3", N(2));
    // The formula refers to no cell, so it gives 11 in whatever row it ends up.
    f.sheet.setCellFormula(parseCellAddress("B1"), "=10+1");
    Cell styled = Cell::fromValue(T("two"));
    styled.style.fontSize = 18.0f;
    f.sheet.setCell(parseCellAddress("B3"), styled);
    const uint64_t version = f.sheet.getDataVersion();
    // The keys 3, 1, 2 send row 1 to row 3, row 2 to row 1 and row 3 to row 2. B3 therefore ends
    // with the formula and B2 with the styled cell.
    f.ops.sort(parseCellRange("A1:B3"), 0, true);
    // Moving rows has to raise the data version just as other changes do, or a reader that
    // compares versions would miss the sort.
    EXPECT_GT(f.sheet.getDataVersion(), version);
    EXPECT_EQ(f.column('A', 1, 3), (Texts{"1", "2", "3"}));
    EXPECT_EQ(f.sheet.getFormula(parseCellAddress("B3")), "=10+1");
    EXPECT_EQ(f.text("B3"), "11");
    EXPECT_EQ(f.sheet.getCell(parseCellAddress("B2")), styled);
    // The row that moved up had nothing in column B, so the old formula must not stay behind.
    EXPECT_EQ(f.sheet.getFormula(parseCellAddress("B1")), "");
}

}  // namespace
