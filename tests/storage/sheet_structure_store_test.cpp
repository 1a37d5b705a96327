/*
 * Checks how SheetStructure keeps column records, row heights, visibility and frozen panes in step
 * as a table is edited. Each test builds its own 10 by 100 table, writes through the setters and
 * reads back through the getters, which answer with defaults where nothing is stored. Edits are
 * chained within a test, so later expectations depend on the positions that earlier moves, inserts
 * and deletes left behind.
 */
#include "spreadsheet/storage/sheet_structure_store.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace spreadsheet::storage;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::VisibilityInfo;

namespace {

// Valid columns are 0 to 9 and valid rows 0 to 99. The font and type set here are what a column
// must report before anything is written to it.
std::shared_ptr<TableSettings> smallTable() {
    auto settings = std::make_shared<TableSettings>();
    settings->maxColumns = 10;
    settings->maxRows = 100;
    settings->fontFamily = "Mono";
    settings->defaultType = CellType::Number;
    return settings;
}

// Reading through the getter makes a column without a record show up as the default 100, so
// absences can be compared along with stored widths.
std::vector<float> widths(const SheetStructure& s, uint64_t count) {
    std::vector<float> out;
    for (uint64_t c = 0; c < count; ++c) out.push_back(s.getColumnWidth(c));
    return out;
}

// Takes a copy, so the caller's list keeps its order; used where a test should not depend on the
// order in which hidden rows are listed.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

const VisibilityInfo kHidden{false, "filtered"};

}  // namespace

TEST(SheetStructureTest, ColumnRecordsStartFromDefaults) {
    SheetStructure s(smallTable());
    EXPECT_EQ(s.getColumnWidth(3), 100.0f);
    EXPECT_EQ(s.getColumnFont(3), "Mono");
    EXPECT_EQ(s.getColumnType(3), CellType::Number);

    ASSERT_TRUE(s.setColumnFont(3, "Serif").isOk());
    EXPECT_EQ(s.getColumnFont(3), "Serif");
    EXPECT_EQ(s.getColumnWidth(3), 100.0f);  // record created with the default width
    ASSERT_TRUE(s.setColumnType(3, CellType::Date).isOk());
    EXPECT_EQ(s.getColumnType(3), CellType::Date);

    s.setFixedColumnWidths({1, 2, 10});  // 10 is outside and skipped
    // Listed columns 1 and 2 become 120, while 0 and 3 keep the default.
    EXPECT_EQ(widths(s, 4), (std::vector<float>{100, 120, 120, 100}));
    EXPECT_EQ(s.getColumnWidth(10), 100.0f);
}

TEST(SheetStructureTest, WritesOutsideTheTableAreRefusedNotDropped) {
    SheetStructure s(smallTable());
    // Column 10 is the first index past the end, because columns count from 0.
    auto width = s.setColumnWidth(10, 55);
    ASSERT_FALSE(width.isOk());
    EXPECT_EQ(width.error.message, "Column 10 is outside the table (10 columns)");
    EXPECT_EQ(s.getColumnWidth(10), 100.0f);

    auto height = s.setRowHeight(100, 9);
    ASSERT_FALSE(height.isOk());
    EXPECT_EQ(height.error.message, "Row 100 is outside the table (100 rows)");
    EXPECT_FALSE(s.setColumnFont(12, "X").isOk());
    EXPECT_FALSE(s.setColumnType(12, CellType::Text).isOk());
    EXPECT_FALSE(s.setRowVisibility(100, kHidden).isOk());
    EXPECT_FALSE(s.setColumnVisibility(10, kHidden).isOk());
    // A refused visibility write must not leave an entry behind.
    EXPECT_TRUE(s.getHiddenRows().empty());
    EXPECT_TRUE(s.getHiddenColumns().empty());

    EXPECT_TRUE(s.setColumnWidth(9, 55).isOk());  // the last column inside
    EXPECT_EQ(s.getColumnWidth(9), 55.0f);
}

TEST(SheetStructureTest, MoveAndSwapCarryRecordsAndVisibility) {
    SheetStructure s(smallTable());
    // Widths 10, 20, 30 and 40 identify each column's origin after it moves.
    for (uint64_t c = 0; c < 4; ++c) ASSERT_TRUE(s.setColumnWidth(c, 10.0f * (c + 1)).isOk());
    ASSERT_TRUE(s.setColumnVisibility(1, kHidden).isOk());

    // The target is the final position: 20 leaves index 1, 30 and 40 shift left, and 20 lands at 3
    // with its hidden state.
    EXPECT_TRUE(s.moveColumn(1, 3));
    EXPECT_EQ(widths(s, 4), (std::vector<float>{10, 30, 40, 20}));
    EXPECT_EQ(s.getHiddenColumns(), std::vector<uint64_t>{3});

    EXPECT_TRUE(s.moveColumn(3, 0));  // leftward: 0..2 shift right
    EXPECT_EQ(widths(s, 4), (std::vector<float>{20, 10, 30, 40}));
    EXPECT_EQ(s.getHiddenColumns(), std::vector<uint64_t>{0});

    // An absent record moves as an absence.
    EXPECT_TRUE(s.moveColumn(5, 2));
    // Column 5 had no record, so 2 now reads 100, and 30 and 40 shift right to 3 and 4.
    EXPECT_EQ(widths(s, 6), (std::vector<float>{20, 10, 100, 30, 40, 100}));

    // Column 7 has no record, so after the swap column 0 has none either and reads the default.
    EXPECT_TRUE(s.swapColumns(0, 7));
    EXPECT_EQ(s.getColumnWidth(0), 100.0f);
    EXPECT_EQ(s.getColumnWidth(7), 20.0f);
    EXPECT_EQ(s.getColumnVisibility(7), kHidden);
    EXPECT_TRUE(s.getColumnVisibility(0).visible);

    // Moving a column onto itself succeeds; an index outside the table on either side returns
    // false and changes nothing.
    EXPECT_TRUE(s.moveColumn(4, 4));
    EXPECT_FALSE(s.moveColumn(1, 10));
    EXPECT_FALSE(s.swapColumns(10, 1));
    EXPECT_EQ(s.getColumnWidth(1), 10.0f);
}

TEST(SheetStructureTest, InsertAndDeleteShiftRowsAndColumns) {
    SheetStructure s(smallTable());
    // Each height equals its row number, so a height read later tells which row it came from.
    for (uint64_t r : {2, 3, 4, 7}) ASSERT_TRUE(s.setRowHeight(r, static_cast<float>(r)).isOk());
    ASSERT_TRUE(s.setRowVisibility(4, kHidden).isOk());
    ASSERT_TRUE(s.setRowVisibility(8, kHidden).isOk());

    s.deleteRows(3, 2);  // drops rows 3 and 4, row 7 -> 5, row 8 -> 6
    EXPECT_EQ(s.getRowHeight(2), 2.0f);
    EXPECT_EQ(s.getRowHeight(3), 20.0f);
    EXPECT_EQ(s.getRowHeight(4), 20.0f);
    EXPECT_EQ(s.getRowHeight(5), 7.0f);
    // The hidden entry of row 4 went with its row; only the one from row 8 remains.
    EXPECT_EQ(s.getHiddenRows(), std::vector<uint64_t>{6});

    s.insertRows(2, 3);  // row 2 -> 5, 5 -> 8, 6 -> 9
    EXPECT_EQ(s.getRowHeight(2), 20.0f);
    EXPECT_EQ(s.getRowHeight(5), 2.0f);
    EXPECT_EQ(s.getRowHeight(8), 7.0f);
    EXPECT_EQ(s.getHiddenRows(), std::vector<uint64_t>{9});

    s.insertRows(100, 1);  // outside: nothing
    s.deleteRows(0, 0);    // no count: nothing
    EXPECT_EQ(s.getRowHeight(5), 2.0f);

    ASSERT_TRUE(s.setColumnWidth(1, 11).isOk());
    ASSERT_TRUE(s.setColumnWidth(4, 44).isOk());
    ASSERT_TRUE(s.setColumnVisibility(4, kHidden).isOk());
    // Column 1 lies before the insertion point and stays; column 4 moves to 6 with its width and
    // visibility.
    s.insertColumns(2, 2);
    EXPECT_EQ(s.getColumnWidth(1), 11.0f);
    EXPECT_EQ(s.getColumnWidth(6), 44.0f);
    EXPECT_EQ(s.getHiddenColumns(), std::vector<uint64_t>{6});
    // Width 11 is dropped with column 1, and column 6 moves back to 4.
    s.deleteColumns(0, 2);
    EXPECT_EQ(s.getColumnWidth(1), 100.0f);
    EXPECT_EQ(s.getColumnWidth(4), 44.0f);
    EXPECT_EQ(s.getHiddenColumns(), std::vector<uint64_t>{4});
}

TEST(SheetStructureTest, ShowingAHiddenRowLeavesNoEntry) {
    SheetStructure s(smallTable());
    ASSERT_TRUE(s.setRowVisibility(5, kHidden).isOk());
    ASSERT_TRUE(s.setRowVisibility(9, kHidden).isOk());
    EXPECT_EQ(sorted(s.getHiddenRows()), (std::vector<uint64_t>{5, 9}));
    EXPECT_EQ(s.getRowVisibility(5), kHidden);
    ASSERT_TRUE(s.setRowVisibility(5, VisibilityInfo{true, "back"}).isOk());
    EXPECT_EQ(s.getHiddenRows(), std::vector<uint64_t>{9});
    EXPECT_EQ(s.getRowVisibility(5), (VisibilityInfo{true, ""}));
}

TEST(SheetStructureTest, FrozenPanesAreClampedAndReplaced) {
    auto settings = smallTable();
    SheetStructure s(settings);
    // Counts run from index 0, so two frozen rows are rows 0 and 1.
    s.setFrozen(2, 1);
    EXPECT_EQ(s.getFrozenRows().size(), 2u);
    EXPECT_TRUE(s.getFrozenRows().count(0) && s.getFrozenRows().count(1));
    EXPECT_EQ(s.getFrozenColumns().size(), 1u);
    EXPECT_TRUE(s.getFrozenColumns().count(0));
    // Counts above the table size are cut to 100 rows and 10 columns.
    s.setFrozen(1000, 50);
    EXPECT_EQ(s.getFrozenRows().size(), 100u);
    EXPECT_EQ(s.getFrozenColumns().size(), 10u);
    s.setFrozen(0, 0);
    EXPECT_TRUE(s.getFrozenRows().empty());
    EXPECT_TRUE(s.getFrozenColumns().empty());

    // The settings object is shared, not copied: a change made through the structure shows in the
    // caller's pointer.
    s.setDefaultFontSize(14.5f);
    EXPECT_EQ(settings->fontSize, 14.5f);
    EXPECT_EQ(s.getSettings(), settings);
    EXPECT_THROW(SheetStructure(nullptr), std::invalid_argument);
}
