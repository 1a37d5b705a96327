/*
 * Checks how merged regions are added, looked up, removed and repositioned in a MergedRegionList
 * that the functions edit in place. A test builds its list through mergedRegionsAdd or the listOf
 * helper, changes it, then compares the ranges as A1 text in list order. Calls take zero-based
 * rows and columns while the expected text counts rows from one, so row 3 in a call appears as row
 * 4 in a string.
 */
#include "spreadsheet/storage/merged.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/messages.h"

using namespace spreadsheet::storage;
using spreadsheet::core::Alignment;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Color;
using spreadsheet::core::types::parseCellRange;
using tamborix::test::messageOf;

namespace {

// Both ends are inclusive and zero-based; the default columns give A and B, so rows(1, 3) reads as
// A2:B4.
CellRange rows(int first, int last, int firstColumn = 0, int lastColumn = 1) {
    return CellRange(CellAddress(first, firstColumn), CellAddress(last, lastColumn));
}

// Pushes regions straight into the list without the overlap check of mergedRegionsAdd, because the
// row tests need overlapping ranges such as rows 4-6 and 5-6 side by side.
MergedRegionList listOf(std::initializer_list<CellRange> ranges) {
    MergedRegionList list;
    for (const CellRange& range : ranges) list.push_back(MergedRegion::create(range, Cell(), {}, {}));
    return list;
}

std::vector<std::string> rangesOf(const MergedRegionList& list) {
    std::vector<std::string> out;
    for (const MergedRegion& region : list) out.push_back(region.range.toString());
    return out;
}

}  // namespace

TEST(MergedRegionsTest, AddRefusesOverlapsAndFindsByCell) {
    MergedRegionList list;
    EXPECT_TRUE(mergedRegionsAdd(list, parseCellRange("A1:B2"), Cell(), {}, {}));
    EXPECT_FALSE(mergedRegionsAdd(list, parseCellRange("B2:C3"), Cell(), {}, {}));  // shares B2
    EXPECT_TRUE(mergedRegionsAdd(list, parseCellRange("D4:E5"), Cell(), {}, {}));
    EXPECT_FALSE(mergedRegionsAdd(list, parseCellRange("A1:B2"), Cell(), {}, {}));
    // Touches A1:B2 along its lower edge but shares no cell with it, so adjacency alone is no
    // reason to refuse.
    EXPECT_TRUE(mergedRegionsAdd(list, parseCellRange("B3:C3"), Cell(), {}, {}));
    EXPECT_EQ(rangesOf(list), (std::vector<std::string>{"A1:B2", "D4:E5", "B3:C3"}));

    EXPECT_TRUE(mergedRegionsCanAdd(list, parseCellRange("A1:B2")));  // identical is allowed here
    // Shares A2 with A1:B2 without being equal to it, so the allowance for an identical range does
    // not apply.
    EXPECT_FALSE(mergedRegionsCanAdd(list, parseCellRange("A2:A9")));
    EXPECT_TRUE(mergedRegionsCanAdd(MergedRegionList{}, parseCellRange("A1")));

    const MergedRegion* found = mergedRegionsFind(list, CellAddress(2, 2));  // C3
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->range.toString(), "B3:C3");
    EXPECT_TRUE(found->isMainCell(CellAddress(2, 1)));
    EXPECT_FALSE(found->isMainCell(CellAddress(2, 2)));
    EXPECT_EQ(mergedRegionsFind(list, CellAddress(0, 3)), nullptr);  // D1
}

TEST(MergedRegionsTest, CreateCentresAndFillsClearColours) {
    Cell clear = Cell::fromValue(CellValue::fromText("title"));
    clear.style.textColor = Color{0, 0, 0, 0};
    clear.style.backgroundColor = Color{0, 0, 0, 0};
    MergedRegion region = MergedRegion::create(parseCellRange("A1:C1"), clear, {}, {});
    EXPECT_EQ(region.mainCell.style.textColor, (Color{0, 0, 0, 255}));
    EXPECT_EQ(region.mainCell.style.backgroundColor, (Color{255, 255, 255, 255}));
    EXPECT_EQ(region.mainCell.style.horizontalAlign, Alignment::CENTER);
    EXPECT_EQ(region.mainCell.style.verticalAlign, Alignment::MIDDLE);
    EXPECT_EQ(region.mainCell.value, CellValue::fromText("title"));

    Cell coloured;
    // An alpha of 10 is nearly invisible yet kept: the default replaces the text colour at alpha
    // 0, not a merely faint one.
    coloured.style.textColor = Color{0, 0, 0, 10};
    EXPECT_EQ(MergedRegion::create(parseCellRange("A1"), coloured, {}, {}).mainCell.style.textColor,
              (Color{0, 0, 0, 10}));
}

TEST(MergedRegionsTest, RemoveAnswersPreservedDataOfAnExactRange) {
    PreservedCells covered{{CellAddress(0, 1), Cell::fromValue(CellValue::fromInteger(2))}};
    PreservedTypes types{{CellAddress(0, 1), 3}};
    MergedRegionList list;
    mergedRegionsAdd(list, parseCellRange("A1:B1"), Cell(), covered, types);
    mergedRegionsAdd(list, parseCellRange("D1:E1"), Cell(), {}, {});
    mergedRegionsAdd(list, parseCellRange("G1:H1"), Cell(), {}, {});

    std::optional<PreservedTypes> removedTypes;
    // A1:C1 contains A1:B1 but equals no stored range, so nothing is removed and the output
    // argument stays unset.
    EXPECT_FALSE(mergedRegionsRemove(list, parseCellRange("A1:C1"), &removedTypes).has_value());
    EXPECT_FALSE(removedTypes.has_value());
    EXPECT_EQ(list.size(), 3u);

    std::optional<PreservedCells> removed = mergedRegionsRemove(list, parseCellRange("A1:B1"), &removedTypes);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, covered);
    EXPECT_EQ(removedTypes, types);
    EXPECT_EQ(rangesOf(list), (std::vector<std::string>{"D1:E1", "G1:H1"}));
}

TEST(MergedRegionsTest, RowInsertAndDeleteRepositionRegions) {
    MergedRegionList list = listOf({rows(1, 3), rows(4, 6), rows(5, 6)});
    // Rows 1-3 end before row 5 and stay; 4-6 has the insertion point inside and grows to 4-8; 5-6
    // starts exactly there, so it shifts to 7-8 instead of growing.
    mergedRegionsInsertRows(list, 5, 2);
    EXPECT_EQ(rangesOf(list), (std::vector<std::string>{"A2:B4", "A5:B9", "A8:B9"}));

    list = listOf({rows(3, 4), rows(2, 5), rows(4, 7), rows(6, 7), rows(1, 3), rows(0, 0)});
    mergedRegionsDeleteRows(list, 3, 2);
    // 3-4 dropped; 2-5 -> 2-3; 4-7 -> 3-5; 6-7 -> 4-5; 1-3 -> 1-2; 0 unchanged.
    EXPECT_EQ(rangesOf(list), (std::vector<std::string>{"A3:B4", "A4:B6", "A5:B6", "A2:B3", "A1:B1"}));

    list = listOf({rows(0, 5), rows(4, 4), rows(6, 9)});
    // Rows 0-5 lose two rows and become 0-3, row 4 disappears with its region, and 6-9 moves up by
    // two to 4-7.
    mergedRegionsDeleteRowSet(list, {1, 4});
    EXPECT_EQ(rangesOf(list), (std::vector<std::string>{"A1:B4", "A5:B8"}));
    list = listOf({rows(2, 3)});
    mergedRegionsDeleteRowSet(list, {3, 2});  // out of order is sorted first
    EXPECT_TRUE(list.empty());
}

TEST(MergedRegionsTest, ColumnInsertAndDeleteRepositionRegions) {
    MergedRegionList list = listOf({parseCellRange("A1:B1"), parseCellRange("C1:E1"), parseCellRange("F1:G2")});
    // Column index 3 falls inside C1:E1, which widens to F; F1:G2 lies to the right and shifts by
    // one.
    mergedRegionsInsertColumns(list, 3, 1);  // at column D
    EXPECT_EQ(rangesOf(list), (std::vector<std::string>{"A1:B1", "C1:F1", "G1:H2"}));
    // The four deleted columns cover C1:F1 completely, so it is dropped, and G1:H2 moves left by
    // four to C1:D2.
    mergedRegionsDeleteColumns(list, 2, 4);  // columns C-F
    EXPECT_EQ(rangesOf(list), (std::vector<std::string>{"A1:B1", "C1:D2"}));
    // A count of zero leaves the list as it was.
    mergedRegionsDeleteColumns(list, 0, 0);
    EXPECT_EQ(rangesOf(list), (std::vector<std::string>{"A1:B1", "C1:D2"}));
}

TEST(MergedRegionsTest, MovingBeyondTheLastRowRaisesAndKeepsTheList) {
    const int32_t last = std::numeric_limits<int32_t>::max();
    MergedRegionList list = listOf({rows(0, 1), rows(last - 1, last)});
    // The first region could grow to rows 0-2, but the second already ends at the largest int32_t
    // row. The refusal must come before either is changed, or the list would be left half moved.
    EXPECT_EQ(messageOf([&] { mergedRegionsInsertRows(list, 1, 1); }), "Row index cannot be negative");
    EXPECT_EQ(list[0].range, rows(0, 1));
    EXPECT_EQ(list[1].range, rows(last - 1, last));
    EXPECT_EQ(messageOf([&] { mergedRegionsInsertColumns(list, 0, uint64_t{1} << 40); }),
              "Column index cannot be negative");
}
