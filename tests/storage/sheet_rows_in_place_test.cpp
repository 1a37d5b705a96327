// Reordering a range's rows and rewriting a column span inside the sheet's
// store: whole cells (values of every stored form, styles, formulas) go where
// the row list says, everything outside the range stays, and one round of
// notices covers the edit.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sheet_fakes.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::CellStyle;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::formatting::ConditionalCondition;
using spreadsheet::formatting::ConditionalFormatChangedEvent;
using spreadsheet::formatting::ConditionalStyle;
using spreadsheet::storage::Sheet;
using tamborix::test::RecordingIndexManager;
using tamborix::test::TempFolder;

// Enough rows to reach past the second run boundary at 127/128. snapshot() covers exactly these
// rows, so a change below them would go unseen.
constexpr int32_t kRows = 140;
constexpr int32_t kColumns = 4;  // A:C reordered, D stays outside

// What a cell shows: its stored value's text and kind, style, formula and
// whether the store holds an entry for it.
using Seen = std::tuple<std::string, int, CellStyle, std::string, bool>;
using Snapshot = std::map<std::pair<int32_t, int32_t>, Seen>;

Seen seen(Sheet& sheet, int32_t row, int32_t column) {
    const CellAddress address(row, column);
    const auto cell = sheet.getCell(address);
    // The kind is kept beside the text because a number and a text can print alike, and the last
    // field tells an empty stored entry from no entry at all.
    return {cell.value.toString(), static_cast<int>(cell.value.type()), cell.style, sheet.getFormula(address),
            sheet.getStoredCell(address).has_value()};
}

Snapshot snapshot(Sheet& sheet) {
    Snapshot all;
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 0; c < kColumns; ++c) all[{r, c}] = seen(sheet, r, c);
    return all;
}

// Rows across the run boundaries 63/64 and 127/128: numbers, texts short,
// medium and long (kept in the run's text area), styled cells, formulas and
// gaps.
void fill(Sheet& sheet) {
    // The row number decides what a row holds. Row 5, for example, has 6.25 in A, a long text in
    // B, and both the bold style and "=1+5" in C, while row 7 has no B and row 2 nothing in C. D
    // holds the row number itself, so a D cell that moved along by mistake shows at once.
    CellStyle bold;
    bold.bold = true;
    for (int32_t r = 0; r < kRows; ++r) {
        sheet.setCellValue(CellAddress(r, 0), CellValue::fromNumberFormatted(r * 1.25));
        const std::string text = r % 3 == 0 ? "s" + std::to_string(r)
                                 : r % 3 == 1 ? "medium-" + std::to_string(r + 1000)
                                              : std::string(30, 'x') + std::to_string(r);
        if (r % 7 != 0) sheet.setCellValue(CellAddress(r, 1), CellValue::fromText(text));
        if (r % 5 == 0) sheet.setCellStyle(CellAddress(r, 2), bold);
        if (r % 4 == 1) sheet.setCellFormula(CellAddress(r, 2), "=1+" + std::to_string(r));
        sheet.setCellValue(CellAddress(r, 3), CellValue::fromInteger(r));
    }
}

// Names the first cells that differ (a whole snapshot is too long to print).
void expectSame(const Snapshot& actual, const Snapshot& expected) {
    int reported = 0;
    for (const auto& [at, want] : expected) {
        const Seen& got = actual.at(at);
        if (got == want) continue;
        ADD_FAILURE() << "row " << at.first << " column " << at.second << ": got \"" << std::get<0>(got)
                      << "\" formula \"" << std::get<3>(got) << "\", want \"" << std::get<0>(want) << "\" formula \""
                      << std::get<3>(want) << "\"" << (std::get<2>(got) == std::get<2>(want) ? "" : " (styles differ)")
                      << (std::get<4>(got) == std::get<4>(want) ? "" : " (stored entry differs)");
        if (++reported == 5) return;
    }
}

// Both ends are included, and a negative step counts down; the step must not be zero.
// rowsFromTo(5, 130, 3) gives 5, 8 and so on up to 128, which is 42 rows.
std::vector<int32_t> rowsFromTo(int32_t first, int32_t last, int32_t step = 1) {
    std::vector<int32_t> rows;
    for (int32_t r = first; step > 0 ? r <= last : r >= last; r += step) rows.push_back(r);
    return rows;
}

TEST(SheetRowsInPlace, RowsMoveWholeAndNothingElseChanges) {
    // The 126 rows from 5 to 130 start and end inside a run and cross both boundaries, so cells
    // must move between runs and the partly covered runs must keep their other rows.
    const CellRange range(CellAddress(5, 0), CellAddress(130, 2));
    // Row 5 receives row 6, row 6 receives row 7, and row 130 receives row 5. All 126 rows form a
    // single cycle, so a row overwritten too early would be lost further along.
    std::vector<int32_t> rotated = rowsFromTo(6, 130);
    rotated.push_back(5);
    struct Case {
        const char* name;
        std::vector<uint64_t> columnOrder;
        // Entry i names the row whose cells go to row 5 + i. Rows past the end of the list become
        // empty: the 42 packed rows fill 5 to 46, and 47 to 130 are cleared.
        std::vector<int32_t> sources;
    };
    const std::vector<Case> cases = {
        {"reversed", {}, rowsFromTo(130, 5, -1)},
        {"one long cycle", {}, rotated},
        {"kept rows packed at the top", {}, rowsFromTo(5, 130, 3)},
        {"nothing kept", {}, {}},
        {"in place", {}, rowsFromTo(5, 130)},
        {"reordered columns", {2, 0, 1}, rowsFromTo(130, 5, -1)},
        {"two columns shown from one stored column", {1, 1, 0}, rowsFromTo(130, 5, -1)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sheet sheet("S");
        sheet.setAutoIndexing(false);
        // The order is set before the cells are written, so fill() goes through it. With {1, 1,
        // 0}, A and B share a stored column, and B's text replaces A's number wherever B is
        // written. The expectation is therefore built from what was read back, not from what was
        // written.
        if (!test.columnOrder.empty()) sheet.setColumnOrder(test.columnOrder);
        fill(sheet);
        const Snapshot before = snapshot(sheet);
        ASSERT_TRUE(sheet.permuteRangeRows(range, test.sources));
        Snapshot expected = before;
        // Row 150 was never written, so this is how a cell with no stored entry looks. Vacated
        // rows must look the same, without a leftover style or an empty entry.
        const Seen nothing = seen(sheet, kRows + 10, 0);
        for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
            const auto i = static_cast<size_t>(r - range.start.row.value);
            for (int32_t c = 0; c <= 2; ++c)
                expected[{r, c}] = i < test.sources.size() ? before.at({test.sources[i], c}) : nothing;
        }
        expectSame(snapshot(sheet), expected);
        // Counting entries by address works only if each logical column has a stored column of its
        // own. With {1, 1, 0} the shared column would be counted twice, so reordered cases skip
        // this check.
        if (test.columnOrder.empty()) {
            size_t stored = 0;
            for (const auto& [at, cell] : expected) stored += std::get<4>(cell);
            EXPECT_EQ(sheet.getCellCount(), stored);
        }
    }
}

TEST(SheetRowsInPlace, OneRoundOfNoticesAndNoStaleFormulaResults) {
    Sheet sheet("S");
    auto index = std::make_shared<RecordingIndexManager>();
    sheet.setIndexManager(index);
    std::vector<CellRange> changes;
    ConditionalCondition condition;
    condition.operator_ = ConditionalCondition::Operator::IsNotEmpty;
    sheet.getConditionalFormatting()->addRule(parseCellRange("A1:B20"), condition, ConditionalStyle(), "", 0);
    // Set after the rule is added, so the list collects only what the cell edits report.
    sheet.getConditionalFormatting()->setChangeHandler(
        [&](const ConditionalFormatChangedEvent& e) { changes.push_back(e.getRange()); });
    for (int32_t r = 0; r < 10; ++r) {
        sheet.setCellValue(CellAddress(r, 0), CellValue::fromInteger(r));
        sheet.setCellValue(CellAddress(r, 1), CellValue::fromInteger(100 + r));
    }
    sheet.setCellFormula(parseCellAddress("D1"), "=A3*2");
    ASSERT_EQ(sheet.getCellValue(parseCellAddress("D1")).toNumber(), 4.0);  // the result is now kept
    // The writes above reported changes of their own, and these must be gone before the edit under
    // test is counted.
    changes.clear();
    index->dirtied.clear();
    const uint64_t version = sheet.getDataVersion();

    const CellRange range = parseCellRange("A1:B10");
    // Reversing rows 0 to 9 puts source row 7 at row 2. A3 then holds 7, and D1 has to be worked
    // out again as 14, although it lies outside the range and its kept result was 4.
    ASSERT_TRUE(sheet.permuteRangeRows(range, rowsFromTo(9, 0, -1)));
    EXPECT_GT(sheet.getDataVersion(), version);
    // Each touched column is marked once, not once per moved cell, and the formatting gets a
    // single change for the whole range.
    EXPECT_EQ(index->dirtied, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(changes, (std::vector<CellRange>{range}));
    EXPECT_EQ(sheet.getCellValue(parseCellAddress("D1")).toNumber(), 14.0);  // A3 now holds 7

    // The column rewrite tells the same.
    changes.clear();
    index->dirtied.clear();
    // Only row 2 gets a value, so the other nine rows of the span become empty. A3 is 50 and D1
    // becomes 100.
    const std::vector<std::pair<int32_t, CellValue>> values = {{2, CellValue::fromInteger(50)}};
    ASSERT_TRUE(sheet.replaceColumnValues(0, 0, 9, values));
    EXPECT_EQ(index->dirtied, (std::vector<uint64_t>{0}));
    EXPECT_EQ(changes, (std::vector<CellRange>{parseCellRange("A1:A10")}));
    EXPECT_EQ(sheet.getCellValue(parseCellAddress("D1")).toNumber(), 100.0);
}

TEST(SheetRowsInPlace, BadRowListsChangeNothing) {
    Sheet sheet("S");
    sheet.setAutoIndexing(false);
    fill(sheet);
    const Snapshot before = snapshot(sheet);
    const CellRange range = parseCellRange("A1:C10");
    // The range has rows 0 to 9. The lists name a row twice, name row 10 outside the range, and
    // give 11 sources for 10 rows.
    const std::vector<std::vector<int32_t>> bad = {{0, 1, 1}, {0, 10}, rowsFromTo(0, 10)};
    for (const auto& sources : bad) EXPECT_THROW(sheet.permuteRangeRows(range, sources), std::invalid_argument);
    using Values = std::vector<std::pair<int32_t, CellValue>>;
    const CellValue one = CellValue::fromInteger(1);
    // Rows must rise strictly and stay within the span 0 to 9: 3 before 2, 3 twice and row 12 each
    // break that.
    for (const Values& values : {Values{{3, one}, {2, one}}, Values{{3, one}, {3, one}}, Values{{12, one}}})
        EXPECT_THROW(sheet.replaceColumnValues(1, 0, 9, values), std::invalid_argument);
    // The lists have to be checked in full before the first cell is touched, since some of them
    // begin with valid rows.
    expectSame(snapshot(sheet), before);
}

TEST(SheetRowsInPlace, ColumnRewriteReplacesTheSpanOnly) {
    Sheet expected("E"), actual("A");
    for (Sheet* sheet : {&expected, &actual}) {
        sheet->setAutoIndexing(false);
        fill(*sheet);
    }
    // Texts that look like JSON are marked as a typed value is.
    const std::vector<std::pair<int32_t, CellValue>> values = {{3, CellValue::fromText("{\"a\": 1}")},
                                                                {64, CellValue::fromNumberFormatted(2.5)},
                                                                {70, CellValue::fromText("plain")}};
    // The expected sheet is built with single clears and writes, so the rewrite has to match them
    // in values, styles, formulas and stored entries. The span includes both ends, rows 1 to 100,
    // and 97 of them end up without a value.
    for (int32_t r = 1; r <= 100; ++r) expected.clearCell(CellAddress(r, 2));
    for (const auto& [row, value] : values) expected.setCellValue(CellAddress(row, 2), value);
    ASSERT_TRUE(actual.replaceColumnValues(2, 1, 100, values));
    expectSame(snapshot(actual), snapshot(expected));
    EXPECT_TRUE(actual.getCellValue(CellAddress(3, 2)).isJson());
    EXPECT_EQ(actual.getFormula(CellAddress(101, 2)), "=1+101");  // below the span
    EXPECT_EQ(actual.getCellCount(), expected.getCellCount());
}

TEST(SheetRowsInPlace, PagedTablesAreLeftToSingleWrites) {
    TempFolder folder;
    const std::string source = (folder.path() / "table.csv").string();
    std::ofstream(source) << "a\n";
    Sheet sheet("P");
    sheet.enablePagedMode(source, 2, 4, (folder.path() / "pages").string());
    for (int32_t r = 0; r < 3; ++r) sheet.setCellValue(CellAddress(r, 0), CellValue::fromInteger(r));
    // A paged sheet answers false and does not throw. The caller learns from this that nothing was
    // done and that it has to write the cells one by one.
    EXPECT_FALSE(sheet.permuteRangeRows(parseCellRange("A1:A3"), rowsFromTo(2, 0, -1)));
    // On an in-memory sheet an empty list would clear the whole span, so the loop below also shows
    // that no clearing took place before the call gave up.
    EXPECT_FALSE(sheet.replaceColumnValues(0, 0, 2, {}));
    for (int32_t r = 0; r < 3; ++r) EXPECT_EQ(sheet.getCellValue(CellAddress(r, 0)).toNumber(), r);
}

}  // namespace
