// What a sheet tells conditional formatting and its index manager when cells
// change: once per real change, logical addresses to the one, physical
// columns to the other, and column rebuilds throttled.

#include <gtest/gtest.h>

#include <memory>

#include "sheet_fakes.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::formatting::ChangeType;
using spreadsheet::formatting::ConditionalCondition;
using spreadsheet::formatting::ConditionalFormatChangedEvent;
using spreadsheet::formatting::ConditionalStyle;
using spreadsheet::storage::Sheet;
using tamborix::test::RecordingIndexManager;

CellAddress A(const char* a1) { return parseCellAddress(a1); }

struct Notice {
    ChangeType type;
    CellRange range;
};

// A sheet with an index manager and a conditional format over A1:D20 whose
// change events are recorded.
class SheetNotices : public testing::Test {
protected:
    void SetUp() override {
        sheet.setIndexManager(index);
        ConditionalCondition condition;
        condition.operator_ = ConditionalCondition::Operator::IsNotEmpty;
        condition.values.push_back(CellValue::fromInteger(0));
        sheet.getConditionalFormatting()->addRule(parseCellRange("A1:D20"), condition, ConditionalStyle(), "", 0);
        sheet.getConditionalFormatting()->setChangeHandler(
            [this](const ConditionalFormatChangedEvent& e) { notices.push_back({e.getChangeType(), e.getRange()}); });
    }

    Sheet sheet{"S"};
    std::shared_ptr<RecordingIndexManager> index = std::make_shared<RecordingIndexManager>();
    std::vector<Notice> notices;
};

TEST_F(SheetNotices, OneNoticePerChangeAndNoneForUnchangedValues) {
    sheet.setColumnOrder({2, 0, 1});
    ASSERT_TRUE(sheet.setCellValue(A("A3"), CellValue::fromInteger(1)).isOk());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].type, ChangeType::CellValueChanged);
    EXPECT_EQ(notices[0].range, parseCellRange("A3:A3"));
    EXPECT_EQ(index->dirtied, (std::vector<uint64_t>{2}));

    // The same value again changes nothing and says nothing.
    sheet.setCellValue(A("A3"), CellValue::fromInteger(1));
    sheet.setCell(A("A3"), spreadsheet::core::Cell::fromValue(CellValue::fromInteger(1)));
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(index->dirtied.size(), 1u);

    // A formula whose result differs is a change of the cell.
    sheet.setCellFormula(A("B3"), "=A3+1");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].range, parseCellRange("B3:B3"));

    sheet.clearCell(A("A3"));
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[2].range, parseCellRange("A3:A3"));
    // Clearing an empty cell tells conditional formatting nothing.
    sheet.clearCell(A("A4"));
    EXPECT_EQ(notices.size(), 3u);
}

TEST_F(SheetNotices, RangeClearsNoticeOnceWhenSomethingWasThere) {
    sheet.clearRange(parseCellRange("A1:B2"));
    EXPECT_TRUE(notices.empty());
    sheet.setCellValue(A("A1"), CellValue::fromInteger(1));
    sheet.setCellValue(A("B2"), CellValue::fromInteger(2));
    notices.clear();
    sheet.clearRange(parseCellRange("A1:B2"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].type, ChangeType::RangeModified);
    EXPECT_EQ(notices[0].range, parseCellRange("A1:B2"));
}

TEST_F(SheetNotices, ColumnRebuildsAreThrottledAndFlushed) {
    // The first change rebuilds at once; quick later ones wait.
    for (int i = 1; i <= 3; ++i) sheet.setCellValue(A("B1"), CellValue::fromInteger(i));
    ASSERT_EQ(index->builds.size(), 1u);
    EXPECT_EQ(index->builds[0].column, 1u);
    EXPECT_EQ(index->builds[0].hint, 4);
    EXPECT_EQ(index->builds[0].values, (std::vector<CellValue>{CellValue::fromInteger(1)}));

    sheet.flushIndexChanges();
    ASSERT_EQ(index->builds.size(), 2u);
    EXPECT_EQ(index->builds[1].values, (std::vector<CellValue>{CellValue::fromInteger(3)}));
    sheet.flushIndexChanges();
    EXPECT_EQ(index->builds.size(), 2u);

    // A pile of 100 changes rebuilds without waiting.
    for (int i = 0; i < 100; ++i) sheet.setCellValue(A("B1"), CellValue::fromInteger(100 + i));
    EXPECT_EQ(index->builds.size(), 3u);
}

TEST_F(SheetNotices, WritesWithAutoIndexingOffOnlyMarkDirty) {
    // Clears and record writes with automatic indexing off (a bulk write or an
    // undo) mark the column dirty but gather nothing for a rebuild.
    sheet.setAutoIndexing(false);
    for (int i = 0; i < 150; ++i) {
        sheet.setCell(A("B1"), spreadsheet::core::Cell::fromValue(CellValue::fromInteger(i)));
        sheet.clearCell(A("B1"));
    }
    EXPECT_TRUE(index->builds.empty());
    EXPECT_FALSE(index->dirtied.empty());
    sheet.setAutoIndexing(true);
    sheet.setCell(A("B2"), spreadsheet::core::Cell::fromValue(CellValue::fromInteger(1)));
    EXPECT_EQ(index->builds.size(), 1u);
}

TEST_F(SheetNotices, RebuildsReadThePhysicalColumn) {
    sheet.setColumnOrder({1, 0});
    sheet.setCellValue(A("B1"), CellValue::fromText("shown in B"));
    sheet.setCellValue(A("A1"), CellValue::fromText("shown in A"));
    ASSERT_EQ(index->builds.size(), 2u);
    // Logical B is physical column 0, and the index of column 0 holds B's values.
    EXPECT_EQ(index->builds[0].column, 0u);
    EXPECT_EQ(index->builds[0].values, (std::vector<CellValue>{CellValue::fromText("shown in B")}));
    EXPECT_EQ(sheet.getDataProvider()(1), (std::vector<CellValue>{CellValue::fromText("shown in A")}));
}

TEST_F(SheetNotices, NoIndexNoticesWithoutManagerOrAutoIndexing) {
    sheet.setAutoIndexing(false);
    sheet.setCellValue(A("A1"), CellValue::fromInteger(1));
    EXPECT_TRUE(index->dirtied.empty());

    sheet.setIndexManager(nullptr);
    EXPECT_FALSE(sheet.hasIndexManager());
    sheet.setAutoIndexing(true);
    sheet.setCellValue(A("A1"), CellValue::fromInteger(2));
    sheet.clearCell(A("A1"));
    sheet.flushIndexChanges();
    EXPECT_TRUE(index->dirtied.empty());
    EXPECT_TRUE(index->builds.empty());
}

TEST(SheetHooks, ValidationAndMacroHooks) {
    Sheet sheet("Hooks");
    EXPECT_TRUE(sheet.runValidationCallback(CellValue::fromInteger(1)));
    sheet.setValidationCallback([](const CellValue& v) { return v.toNumber() > 0; });
    EXPECT_FALSE(sheet.runValidationCallback(CellValue::fromInteger(-1)));
    sheet.setValidationCallback([](const CellValue&) -> bool { throw std::runtime_error("boom"); });
    EXPECT_TRUE(sheet.runValidationCallback(CellValue::fromInteger(-1)));

    testing::internal::CaptureStdout();
    sheet.setMacroHandler([] {});
    sheet.runSheetMacro();
    int context = 0;
    sheet.setMacroContext(&context);
    sheet.runSheetMacro();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Executing macro for sheet: Hooks\n");
}

TEST(SheetHooks, ClearAllEmptiesCellsAndIndexes) {
    Sheet sheet("S");
    auto index = std::make_shared<RecordingIndexManager>();
    sheet.setIndexManager(index);
    sheet.setCellValue(A("A1"), CellValue::fromInteger(1));
    sheet.setHeaderRow(true, 0);
    sheet.clearAll();
    EXPECT_EQ(sheet.getCellCount(), 0u);
    EXPECT_EQ(index->clears, 1);
    EXPECT_TRUE(sheet.hasHeaderRow());
}

}  // namespace
