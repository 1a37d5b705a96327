/*
 * Checks how mouse clicks and drags on cells, row headers and column headers become a selection.
 * Clicks are sent as a press and a release, and the outcome is read from the engine's ranges, the
 * current cell and the grid's own row flags. These have to agree, yet under a filter the engine is
 * asked by displayed row while the flags sit on stored rows. Modifier keys are held only around
 * the click they belong to.
 */
#include "input_fixture.h"

#include <vector>

namespace grid_input_test {
namespace {

using Selection = InputTest;

// Takes the row first and includes both ends, unlike the click helpers, which take the column
// first.
bool Same(const SS_Range& range, int r1, int c1, int r2, int c2) {
    return range.start_row == r1 && range.start_col == c1 && range.end_row == r2 && range.end_col == c2;
}

TEST_F(Selection, HitTestsFollowColumnsRowsAndHiddenColumns) {
    ExcelGrid* grid = MakeGrid(4, 3, false);
    int c = -1, r = -1;
    ASSERT_TRUE(Grid_HitTestCell(grid, CellX(1), CellY(2), &c, &r));
    EXPECT_EQ(c, 1);
    EXPECT_EQ(r, 2);
    EXPECT_FALSE(Grid_HitTestCell(grid, 30, CellY(0), &c, &r));          // row header
    EXPECT_FALSE(Grid_HitTestCell(grid, CellX(0), HeaderY(), &c, &r));    // column header
    EXPECT_FALSE(Grid_HitTestCell(grid, CellX(0), CellY(3), &c, &r));     // below the last row
    EXPECT_FALSE(Grid_HitTestCell(grid, CellX(4), CellY(0), &c, &r));     // right of the last column
    grid->columns[1].isHidden = 1;
    // The same point as before now hits column 2, which has moved left into the room of column 1.
    ASSERT_TRUE(Grid_HitTestCell(grid, CellX(1), CellY(0), &c, &r));
    EXPECT_EQ(c, 2);  // the hidden column takes no room
    // Three DIPs past the right edge of column 0. Hidden column 1 ends at the same place, but the
    // visible column must win.
    ASSERT_TRUE(Grid_HitTestColumnResize(grid, grid->rowHeaderWidth + 100 + 3, HeaderY(), &c));
    EXPECT_EQ(c, 0);
    EXPECT_FALSE(Grid_HitTestColumnResize(grid, grid->rowHeaderWidth + 50, HeaderY(), &c));
    // Two DIPs below the end of row 1, which still counts as the border of that row.
    ASSERT_TRUE(Grid_HitTestRowResize(grid, 30, ContentTop() + 29 * 2 + 2, &r));
    EXPECT_EQ(r, 1);
    // The top edge of the content is a hit as well; -1 stands for the border above row 0.
    ASSERT_TRUE(Grid_HitTestRowResize(grid, 30, ContentTop() + 1, &r));
    EXPECT_EQ(r, -1);
    ASSERT_TRUE(Grid_HitTestRowHeader(grid, 30, CellY(2), &r));
    EXPECT_EQ(r, 2);
    EXPECT_FALSE(Grid_HitTestRowHeader(grid, 30, CellY(3), &r));
}

TEST_F(Selection, SecondClickOnTheCurrentCellDeselectsAndAThirdSelects) {
    MakeTable(3, 3);
    ClearPosted();
    ClickCell(1, 1);
    EXPECT_EQ(Current(), "1,1");
    EXPECT_GE(Count(WM_GRID_SELECTION_CHANGED), 1);
    // Count pumps but does not clear the record, so both checks look at the messages of the same
    // click.
    EXPECT_GE(Count(WM_GRID_UPDATE_COMMANDS), 1);
    ClickCell(1, 1);
    EXPECT_EQ(Current(), "none");
    EXPECT_TRUE(Ranges().empty());
    ClickCell(1, 1);
    EXPECT_EQ(Current(), "1,1");
}

TEST_F(Selection, DragSelectsARangeAndShiftClickTheRectangleToTheCurrentCell) {
    MakeTable(4, 5);
    Grid_OnMouseDown(grid_, CellX(0), CellY(0));
    Grid_OnMouseMove(grid_, CellX(2), CellY(3), hwnd_);
    // The release goes through this function wherever the pointer is, not just over a column
    // header.
    OnColumnHeaderClick(grid_, CellX(2), CellY(3));
    ASSERT_EQ(Ranges().size(), 1u);
    EXPECT_TRUE(Same(Ranges()[0], 0, 0, 3, 2));
    // A range of several cells leaves no current cell.
    EXPECT_EQ(Current(), "none");
    EXPECT_TRUE(Grid_IsCellSelected(grid_, 2, 3));
    EXPECT_FALSE(Grid_IsCellSelected(grid_, 3, 3));

    ClickCell(3, 4);
    With({VK_SHIFT}, [&] { ClickCell(1, 2); });
    ASSERT_EQ(Ranges().size(), 1u);
    // The clicked cell lies up and left of the current one at column 3, row 4. The range still
    // comes out with its smaller row and column first.
    EXPECT_TRUE(Same(Ranges()[0], 2, 1, 4, 3));
    int c1, r1, c2, r2;
    Grid_GetSelectionBounds(grid_, &c1, &r1, &c2, &r2);
    EXPECT_EQ(std::vector<int>({c1, r1, c2, r2}), std::vector<int>({1, 2, 3, 4}));
}

TEST_F(Selection, CtrlClickWithoutCurrentCellAnchorsAtTheClickedCellAndAClickOnNothingClears) {
    MakeTable(3, 3);
    With({VK_CONTROL}, [&] { ClickCell(2, 1); });
    EXPECT_EQ(Current(), "2,1");
    With({VK_CONTROL}, [&] { ClickCell(0, 2); });
    ASSERT_EQ(Ranges().size(), 1u);
    // The second Ctrl+click spans the rectangle from the anchor at column 2, row 1 to column 0,
    // row 2, instead of adding a separate cell.
    EXPECT_TRUE(Same(Ranges()[0], 1, 0, 2, 2));
    Click(CellX(1), CellY(10));  // below the table
    EXPECT_TRUE(Ranges().empty());
    EXPECT_EQ(Current(), "none");
}

TEST_F(Selection, RowHeaderShiftCtrlAndColumnHeaderToggle) {
    MakeTable(3, 10);
    // An x of 30 lies within the row header.
    Click(30, CellY(8));
    EXPECT_EQ(grid_->lastClickedRowHeader, 8);
    With({VK_SHIFT}, [&] { Click(30, CellY(3)); });
    int32_t selected = 0;
    for (int r = 0; r < 10; ++r) {
        ASSERT_EQ(ss_is_row_selected(Handle(), r, &selected), 0);
        EXPECT_EQ(selected != 0, r >= 3 && r <= 8) << r;
    }
    // The Shift+click extends from row 8 up to row 3 without moving the anchor, so another one
    // would start from 8 again.
    EXPECT_EQ(grid_->lastClickedRowHeader, 8);
    EXPECT_EQ(Current(), "none");

    // Ctrl toggles single rows: row 5 drops out of the block from 3 to 8, and row 0 below is added
    // to it.
    With({VK_CONTROL}, [&] { Click(30, CellY(5)); });
    for (int r = 0; r < 10; ++r) {
        ASSERT_EQ(ss_is_row_selected(Handle(), r, &selected), 0);
        EXPECT_EQ(selected != 0, r >= 3 && r <= 8 && r != 5) << r;
    }
    With({VK_CONTROL}, [&] { Click(30, CellY(0)); });
    ASSERT_EQ(ss_is_row_selected(Handle(), 0, &selected), 0);
    EXPECT_EQ(selected, 1);

    Click(CellX(1), HeaderY());
    ASSERT_EQ(Ranges().size(), 1u);
    // The column header replaces the row selection with one range down to the grid's last possible
    // row, not the table's tenth.
    EXPECT_TRUE(Same(Ranges()[0], 0, 1, kGridLastRow, 1));
    Click(CellX(1), HeaderY());
    EXPECT_TRUE(Ranges().empty());
}

TEST_F(Selection, RowHeaderClickWithACollectionAndNoFilterSelectsTheClickedRow) {
    MakeTable(2, 6);
    // A collection without a filter: no row maps exist.
    grid_->collectionSize = 3;
    ASSERT_EQ(grid_->physicalToLogicalRowMap, nullptr);
    // With no maps to read, the displayed row has to be taken as the stored row, even though a
    // collection size is set.
    Click(30, CellY(4));
    int32_t selected = 0;
    ASSERT_EQ(ss_is_row_selected(Handle(), 4, &selected), 0);
    EXPECT_EQ(selected, 1);
}

TEST_F(Selection, RowHeaderClickUnderAFilterSelectsTheDisplayedRow) {
    MakeGrid(1, 6);
    for (int r = 0; r < 6; ++r) Set(r, 0, r % 2 ? "odd" : "even");
    Filter(0, "odd");
    // The first row stays shown as the header: displayed rows 0, 1, 3, 5.
    ASSERT_EQ(Grid_LogicalToPhysicalRow(grid_, 2), 3);
    Click(30, CellY(2));
    int32_t selected = 0;
    // The engine is asked for displayed row 2, while the grid's flag is on stored row 3. Mixing up
    // the two numberings would mark the wrong row.
    ASSERT_EQ(ss_is_row_selected(Handle(), 2, &selected), 0);
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(grid_->rows[3].selected, 1);
}

// The row flag follows the clicked row header, and a cell click takes it
// away, whichever rows were flagged before.
TEST_F(Selection, RowHeaderFlagsFollowTheClicksAndGoWithACellClick) {
    MakeGrid(2, 6);
    // Collects each flagged row, so a flag left over from an earlier click shows up as an extra
    // entry.
    auto flagged = [&] {
        std::vector<int> rows;
        for (int r = 0; r < grid_->rowCount; ++r)
            if (grid_->rows[r].selected) rows.push_back(r);
        return rows;
    };
    Click(30, CellY(1));
    EXPECT_EQ(flagged(), std::vector<int>{1});
    Click(30, CellY(4));
    EXPECT_EQ(flagged(), std::vector<int>{4});
    ClickCell(1, 2);
    EXPECT_EQ(flagged(), std::vector<int>{});
    Click(30, CellY(2));
    EXPECT_EQ(flagged(), std::vector<int>{2});
    ClickCell(0, 5);
    EXPECT_EQ(flagged(), std::vector<int>{});
}

TEST_F(Selection, InputWithoutAnEngineOrOnAnEmptyGridIsHarmless) {
    MakeGrid(0, 0, false);
    // The helpers compute positions from default sizes, so they give usable points even with no
    // columns or rows. The hit tests must then find nothing.
    ClickCell(0, 0);
    Click(30, CellY(0));
    Click(CellX(0), HeaderY());
    for (UINT key : {VK_TAB, VK_RETURN, VK_LEFT, VK_DOWN, VK_HOME, VK_END, VK_DELETE, VK_NEXT, VK_PRIOR})
        Key(key);
    Key(VK_END, {VK_CONTROL});
    Key('A', {VK_CONTROL});
    Grid_OnDoubleClick(grid_, CellX(0), CellY(0));
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(Current(), "none");
}

}  // namespace
}  // namespace grid_input_test
