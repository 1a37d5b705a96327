/*
 * Grows grids through Grid_SetDimensions and checks that added columns and rows get default
 * settings, existing ones keep theirs, smaller sizes change nothing and row maps built for a
 * filter stay readable.
 */
#include "input_fixture.h"

#include "grid/grid_rows.h"

namespace grid_input_test {
namespace {

using Dimensions = InputTest;

TEST_F(Dimensions, GrowingColumnsLabelsThemAndExtendsFilterTexts) {
    ExcelGrid* grid = MakeGrid(26, 3, false);
    grid->columns[25].width = 150.0f;
    ASSERT_TRUE(Grid_SetDimensions(grid, 40, 3));
    EXPECT_EQ(grid->colCount, 40);
    EXPECT_EQ(std::u16string(grid->columns[25].label), u"Z");
    EXPECT_FLOAT_EQ(grid->columns[25].width, 150.0f);  // old columns kept
    EXPECT_EQ(std::u16string(grid->columns[26].label), u"AA");
    // Index 39 is 13 places after AA at 26, which makes its second letter N.
    EXPECT_EQ(std::u16string(grid->columns[39].label), u"AN");
    for (int c = 26; c < 40; ++c) {
        EXPECT_FLOAT_EQ(grid->columns[c].width, 100.0f);
        EXPECT_EQ(grid->columns[c].isHidden, 0);
        EXPECT_EQ(grid->filterTexts[c], nullptr);
    }
}

TEST_F(Dimensions, GrowingRowsNumbersThemAndNeverShrinks) {
    ExcelGrid* grid = MakeGrid(3, 2, false);
    grid->rows.setHeight(1, 60);
    ASSERT_TRUE(Grid_SetDimensions(grid, 2, 5));  // fewer columns: kept
    EXPECT_EQ(grid->colCount, 3);
    ASSERT_EQ(grid->rowCount, 5);
    EXPECT_EQ(grid->rows[1].height, 60);
    EXPECT_EQ(grid->rows[4].height, 29);
    EXPECT_EQ(grid->rows[4].displayNumber, 5);
    EXPECT_EQ(grid->rows[4].selected, 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid), 5);
    // Four rows at the default 29 plus the one set to 60 give 176, so the total has to take in the
    // added rows.
    EXPECT_DOUBLE_EQ(Grid_TotalRowsHeight(grid), 29 * 4 + 60);
    EXPECT_TRUE(Grid_SetDimensions(grid, 1, 1));
    EXPECT_EQ(grid->rowCount, 5);
}

TEST_F(Dimensions, GrowingUnderAFilterKeepsTheRowMapsReadable) {
    ExcelGrid* grid = MakeGrid(1, 4);
    Set(0, 0, "a");
    Set(1, 0, "b");
    Set(2, 0, "a");
    Set(3, 0, "b");
    ASSERT_EQ(ss_filter_apply_pattern(Handle(), 0, "a", false), 0) << ss_get_last_error(Handle());
    UpdateRowMapping(grid);
    ASSERT_EQ(grid->filterActive, 1);
    ASSERT_TRUE(Grid_SetDimensions(grid, 1, 8));
    // Displayed are row 0, kept as the header, and the matching row 2, so row 2 maps to 1. Row 7
    // was added after the maps were built and must read as not displayed.
    EXPECT_EQ(Grid_PhysicalToLogicalRow(grid, 2), 1);
    EXPECT_EQ(Grid_PhysicalToLogicalRow(grid, 7), -1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid), 2);
}

}  // namespace
}  // namespace grid_input_test
