// What sits around a sheet's cells: heights and widths, merged regions with
// restore, the selection list, clearing whole rows and columns, and the
// sheet's own format rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sheet_fakes.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::Cell;
using spreadsheet::core::CellStyle;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Color;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::formatting::ChangeType;
using spreadsheet::formatting::ConditionalCondition;
using spreadsheet::formatting::ConditionalFormatChangedEvent;
using spreadsheet::formatting::ConditionalStyle;
using spreadsheet::storage::FormatRule;
using spreadsheet::storage::Sheet;
using Operator = ConditionalCondition::Operator;

// These addresses use logical columns; a column order maps them to the physical columns that hold
// the data.
CellAddress A(const char* a1) { return parseCellAddress(a1); }
CellRange R(const char* a1) { return parseCellRange(a1); }
CellValue N(int64_t n) { return CellValue::fromInteger(n); }

TEST(SheetLayout, HeightsAndWidthsWithDefaultsAndColumnOrder) {
    Sheet sheet("S");
    // A row or column without a stored size answers the default.
    EXPECT_EQ(sheet.getRowHeight(7), 20.0f);
    EXPECT_EQ(sheet.getColumnWidth(7), 80.0f);
    sheet.setRowHeight(7, 33.5f);
    EXPECT_EQ(sheet.getRowHeight(7), 33.5f);

    sheet.setColumnOrder({1, 0});
    // Logical 0 is physical 1, so the width is kept under 1. Logical 1 then reads physical 0,
    // which has no entry and gives the default 80.
    sheet.setColumnWidth(0, 120.0f);
    EXPECT_EQ(sheet.getColumnWidths().count(1), 1u);
    EXPECT_EQ(sheet.getColumnWidths().count(0), 0u);
    EXPECT_EQ(sheet.getColumnWidth(0), 120.0f);
    EXPECT_EQ(sheet.getColumnWidth(1), 80.0f);
    EXPECT_EQ(sheet.getDefaultFontName(), "Arial");
    EXPECT_EQ(sheet.getOrigin(), A("A1"));
}

TEST(SheetMerges, MergeClearAndRestore) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), N(1));
    sheet.setCellValue(A("B2"), CellValue::fromText("hidden"));
    EXPECT_TRUE(sheet.canMerge(R("A1:B2")));

    // The main cell A1 keeps its value. B2 is emptied but remembered with the region, so that the
    // restore at the end can bring "hidden" back.
    ASSERT_TRUE(sheet.mergeCellsAndClear(R("A1:B2")));
    EXPECT_EQ(sheet.getCellValue(A("A1")), N(1));
    EXPECT_TRUE(sheet.getCellValue(A("B2")).isEmpty());
    EXPECT_TRUE(sheet.isMerged(A("B2")));
    EXPECT_TRUE(sheet.isMergedCell(A("B1")));
    EXPECT_TRUE(sheet.isMergeMainCell(A("A1")));
    EXPECT_FALSE(sheet.isMergeMainCell(A("B2")));
    EXPECT_EQ(sheet.getMergedRange(A("B2")), R("A1:B2"));
    EXPECT_EQ(sheet.getMergeMainCell(A("B2")), A("A1"));
    ASSERT_NE(sheet.findMergedRegion(A("B1")), nullptr);
    EXPECT_EQ(sheet.findMergedRegion(A("C3")), nullptr);

    // Overlapping or repeated merges are refused and change nothing.
    EXPECT_FALSE(sheet.canMerge(R("B2:C3")));
    EXPECT_FALSE(sheet.mergeCellsAndClear(R("B2:C3")));
    // Merging the same range a second time is refused as well, so the region is not listed twice.
    EXPECT_FALSE(sheet.mergeCells(R("A1:B2"), Cell()));
    EXPECT_EQ(sheet.getMergedRegions().size(), 1u);

    // Only the exact range unmerges.
    EXPECT_FALSE(sheet.unmergeCells(R("A1:C3")).has_value());
    EXPECT_FALSE(sheet.unmergeAndRestore(R("A1:C3")));
    ASSERT_TRUE(sheet.unmergeAndRestore(R("A1:B2")));
    EXPECT_EQ(sheet.getCellValue(A("B2")).toString(), "hidden");
    EXPECT_EQ(sheet.getCellValue(A("A1")), N(1));
    EXPECT_FALSE(sheet.isMerged(A("B2")));
}

TEST(SheetMerges, PlainMergeKeepsCellsAndRemembersThem) {
    Sheet sheet("S");
    sheet.setCellValue(A("B2"), N(5));
    // Unlike the clearing merge, this one leaves B2 readable while it is covered.
    ASSERT_TRUE(sheet.mergeCells(R("A1:B2"), Cell()));
    EXPECT_EQ(sheet.getCellValue(A("B2")), N(5));
    auto preserved = sheet.unmergeCells(R("A1:B2"));
    ASSERT_TRUE(preserved.has_value());
    // The returned cells are keyed by address, and B2 is the only one that held anything, so empty
    // cells of the region are not in the map.
    ASSERT_EQ(preserved->size(), 1u);
    EXPECT_EQ(preserved->at(A("B2")).getValue(), N(5));
    EXPECT_TRUE(sheet.getMergedRegions().empty());
}

TEST(SheetSelection, ListAndHelpers) {
    Sheet sheet("S");
    // With nothing selected the active range falls back to A1.
    EXPECT_EQ(sheet.getActiveRange(), R("A1:A1"));
    sheet.setSelection(R("B2:C3"));
    sheet.addSelection(R("E5"));
    // Adding a range leaves the first one active.
    EXPECT_EQ(sheet.getActiveRange(), R("B2:C3"));
    EXPECT_TRUE(spreadsheet::storage::selectionContains(sheet.getSelection(), A("E5")));
    // D4 lies inside the rectangle that would span both ranges but in neither of them, so the
    // ranges must be tested one by one.
    EXPECT_FALSE(spreadsheet::storage::selectionContains(sheet.getSelection(), A("D4")));

    // The helper works on the sheet's own list and replaces what was there, so two ranges become
    // one.
    spreadsheet::storage::selectionSelectAll(sheet.getSelection());
    ASSERT_EQ(sheet.getSelection().size(), 1u);
    // Rows and columns count from zero: 1048575 is the last of 1,048,576 rows, and column 701 is
    // ZZ.
    EXPECT_EQ(sheet.getActiveRange(), CellRange(A("A1"), CellAddress(1048575, 701)));
    spreadsheet::storage::selectionSelectRow(sheet.getSelection(), 4);
    EXPECT_EQ(sheet.getActiveRange(), CellRange(CellAddress(4, 0), CellAddress(4, 701)));
    sheet.clearSelection();
    EXPECT_EQ(spreadsheet::storage::selectionActiveRange(sheet.getSelection()), R("A1:A1"));
}

// A sheet with an index manager, a column order and a conditional format
// over A1:C10 whose range notices are recorded.
class SheetLineClears : public testing::Test {
protected:
    void SetUp() override {
        sheet.setIndexManager(index);
        // Logical A is physical 2, B is physical 0 and C is physical 1. No logical number equals
        // its physical one, so a missing translation shows in the checks.
        sheet.setColumnOrder({2, 0, 1});
        for (const char* a1 : {"A2", "A5", "B2", "C3"}) sheet.setCellValue(A(a1), N(1));
        ConditionalCondition condition;
        condition.operator_ = Operator::IsNotEmpty;
        condition.values.push_back(N(0));
        ConditionalStyle bold;
        bold.fontBold = bold.hasFontBold = true;
        sheet.getConditionalFormatting()->addRule(R("A1:C10"), condition, bold, "", 0);
        // The handler is set after the rule has been added, and it keeps only range changes, so
        // the list starts out empty for each test.
        sheet.getConditionalFormatting()->setChangeHandler([this](const ConditionalFormatChangedEvent& e) {
            if (e.getChangeType() == ChangeType::RangeModified) ranges.push_back(e.getRange());
        });
        // This comes last because the four writes above have already marked their columns dirty.
        index->dirtied.clear();
    }

    // Each test gets its own fixture object, so the sheet, the index records and the notices start
    // anew.
    Sheet sheet{"S"};
    std::shared_ptr<tamborix::test::RecordingIndexManager> index =
        std::make_shared<tamborix::test::RecordingIndexManager>();
    std::vector<CellRange> ranges;
};

TEST_F(SheetLineClears, ClearColumnRemovesCellsAndTellsIndexesAndFormats) {
    sheet.clearColumn(0);
    EXPECT_TRUE(sheet.getCellValue(A("A2")).isEmpty());
    EXPECT_TRUE(sheet.getCellValue(A("A5")).isEmpty());
    EXPECT_EQ(sheet.getCellValue(A("B2")), N(1));
    // Logical A is physical column 2; the notice covers the rows that held cells.
    EXPECT_EQ(index->dirtied, (std::vector<uint64_t>{2}));
    // The notice runs from the first to the last cell held, rows 2 to 5, and includes the empty
    // cells between them.
    EXPECT_EQ(ranges, (std::vector<CellRange>{R("A2:A5")}));

    // An empty column changes nothing and says nothing.
    sheet.clearColumn(0);
    EXPECT_EQ(ranges.size(), 1u);
    EXPECT_EQ(index->dirtied.size(), 1u);
}

TEST_F(SheetLineClears, ClearRowRemovesCellsAndTellsIndexesAndFormats) {
    // The bold must be there before the row is cleared, or the final check would pass without
    // proving that anything changed.
    EXPECT_TRUE(sheet.getConditionalFormatting()->getCellFormat(A("B2")).fontBold);
    // Row 1 counts from zero, so this clears the sheet's row 2 with A2 and B2.
    sheet.clearRow(1);
    EXPECT_TRUE(sheet.getCellValue(A("A2")).isEmpty());
    EXPECT_TRUE(sheet.getCellValue(A("B2")).isEmpty());
    EXPECT_EQ(sheet.getCellValue(A("C3")), N(1));
    EXPECT_EQ(sheet.getCellValue(A("A5")), N(1));
    // The notices are copied and sorted because the order in which the columns are reported is not
    // part of what is tested.
    std::vector<uint64_t> dirtied = index->dirtied;
    std::sort(dirtied.begin(), dirtied.end());
    // A2 is in physical column 2 and B2 in physical 0. C has no cell in this row, so physical 1
    // must not be marked.
    EXPECT_EQ(dirtied, (std::vector<uint64_t>{0, 2}));
    // Here the notice spans the full width, columns 0 to 701, and not just the cells that were
    // held.
    EXPECT_EQ(ranges, (std::vector<CellRange>{CellRange(CellAddress(1, 0), CellAddress(1, 701))}));
    // The cleared cells no longer match.
    EXPECT_FALSE(sheet.getConditionalFormatting()->getCellFormat(A("B2")).fontBold);
}

TEST(SheetFormatRules, EffectiveStyleFromCellAndFirstMatchingRule) {
    Sheet sheet("S");
    CellStyle own;
    own.textColor = Color{10, 20, 30, 255};
    own.bold = true;
    own.fontSize = 30.0f;
    // The cell keeps the number 5 together with its typed text "5.0"; the rule below must compare
    // the number.
    sheet.setCellValue(A("A2"), CellValue::fromNumberText(5, "5.0"));
    sheet.setCellStyle(A("A2"), own);

    // No rules: the default style with the cell's own colours and flags.
    CellStyle plain = sheet.getEffectiveCellStyle(A("A2"));
    EXPECT_EQ(plain.textColor, own.textColor);
    EXPECT_TRUE(plain.bold);
    // The cell's own size of 30 is not carried over; colours and flags are, the size stays at the
    // default.
    EXPECT_EQ(plain.fontSize, CellStyle().fontSize);

    FormatRule rule;
    rule.range = R("A1:A10");
    rule.condition.operator_ = Operator::Equal;
    rule.condition.values.push_back(N(5));  // equals the 5 read as "5.0"
    rule.style.fontColor = Color{200, 0, 0, 255};
    rule.style.fontItalic = true;
    sheet.getFormatRules().push_back(rule);
    // The copy has the same range and condition and differs in colour alone, so the colour tells
    // which of the two rules was applied.
    FormatRule later = rule;
    later.style.fontColor = Color{0, 200, 0, 255};
    sheet.getFormatRules().push_back(later);

    CellStyle styled = sheet.getEffectiveCellStyle(A("A2"));
    // Both rules match, and the first in the list decides: red and not green.
    EXPECT_EQ(styled.textColor, (Color{200, 0, 0, 255}));
    EXPECT_TRUE(styled.italic);
    // The rule says nothing about bold, so the cell's own flag shows through.
    EXPECT_TRUE(styled.bold);

    // The header row never matches; nor does a disabled rule.
    sheet.setHeaderRow(true, 1);
    EXPECT_EQ(sheet.getEffectiveCellStyle(A("A2")).textColor, own.textColor);
    sheet.setHeaderRow(false, 0);
    // With the first rule off, the second one gets its turn and the colour becomes green.
    sheet.getFormatRules()[0].enabled = false;
    EXPECT_EQ(sheet.getEffectiveCellStyle(A("A2")).textColor, (Color{0, 200, 0, 255}));
}

TEST(SheetFormatRules, OperatorTable) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), N(7));
    sheet.setCellValue(A("A2"), CellValue::fromText("Hello World"));
    // One condition tried on one cell. Whether it holds is read back through the underline flag.
    struct Case {
        const char* cell;
        Operator op;
        std::vector<CellValue> values;
        bool holds;
    };
    // The capitals differ from the cell's "Hello World" on purpose, to show which operators ignore
    // case.
    const CellValue text = CellValue::fromText("WORLD");
    // A1 holds 7, A2 a text, and A3 is never written. Between includes its bounds, so 7 lies in 7
    // to 9, and with a single bound it does not hold. NotBetween holds because 7 is outside 1 to
    // 5.
    const std::vector<Case> cases = {
        {"A1", Operator::NotEqual, {N(7)}, false},
        {"A1", Operator::GreaterThan, {N(6)}, true},
        {"A1", Operator::LessThanOrEqual, {N(6)}, false},
        {"A1", Operator::GreaterThan, {CellValue::fromText("6")}, false},  // both must be numbers
        {"A1", Operator::Between, {N(7), N(9)}, true},
        {"A1", Operator::Between, {N(7)}, false},
        {"A1", Operator::NotBetween, {N(1), N(5)}, true},
        {"A2", Operator::Contains, {text}, true},  // case folded
        {"A2", Operator::NotContains, {text}, false},
        {"A2", Operator::StartsWith, {CellValue::fromText("hello")}, false},  // case kept
        {"A2", Operator::EndsWith, {CellValue::fromText("World")}, true},
        {"A3", Operator::IsEmpty, {N(0)}, true},
        {"A3", Operator::IsNotEmpty, {N(0)}, false},
        {"A3", Operator::IsEmpty, {}, false},  // no operand: never holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cell) + " operator " + std::to_string(static_cast<int>(c.op)));
        // The previous case's rule is removed first; if it had matched, its underline would pass
        // for the result of this one.
        sheet.getFormatRules().clear();
        FormatRule rule;
        // The range covers all three cells, so the condition alone decides the outcome.
        rule.range = R("A1:A3");
        rule.condition.operator_ = c.op;
        rule.condition.values = c.values;
        rule.style.fontUnderline = true;
        sheet.getFormatRules().push_back(rule);
        EXPECT_EQ(sheet.getEffectiveCellStyle(A(c.cell)).underline, c.holds);
    }
}

}  // namespace
