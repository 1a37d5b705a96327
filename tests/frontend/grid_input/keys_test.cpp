/*
 * Checks what the grid's keys do to the current cell, the selection, the scroll position and the
 * cell contents. Most tests set a current cell directly, send a key through the grid's key handler
 * and read the result back as "column,row" or "none". Under a filter, positions are displayed
 * rows, while the cell texts in the engine stay at their stored rows, and several tests depend on
 * that difference. Paging runs on the test host's clock, which has to be advanced by hand.
 */
#include "input_fixture.h"

namespace grid_input_test {
namespace {

using Keys = InputTest;

TEST_F(Keys, MovementKeysFromACurrentCell) {
    MakeTable(4, 5);
    Set(2, 3, "");  // row 2 ends at column 2
    struct Case {
        int column, row;
        UINT key;
        std::initializer_list<UINT> modifiers;
        const char* expected;
    };
    // The table spans columns 0 to 3 and rows 0 to 4. Tab and Enter stepping over an edge leave no
    // current cell, whereas arrows stay where they are. End stops at the last filled cell of its
    // row, so row 2 gives column 2 and row 1 gives column 3.
    const Case cases[] = {
        {1, 1, VK_TAB, {}, "2,1"},          {1, 1, VK_TAB, {VK_SHIFT}, "0,1"},
        {3, 1, VK_TAB, {}, "none"},         {0, 1, VK_TAB, {VK_SHIFT}, "none"},
        {1, 1, VK_RETURN, {}, "1,2"},       {1, 1, VK_RETURN, {VK_SHIFT}, "1,0"},
        {1, 4, VK_RETURN, {}, "none"},      {1, 0, VK_RETURN, {VK_SHIFT}, "none"},
        {1, 1, VK_LEFT, {}, "0,1"},         {1, 1, VK_RIGHT, {}, "2,1"},
        {1, 1, VK_UP, {}, "1,0"},           {1, 1, VK_DOWN, {}, "1,2"},
        {0, 1, VK_LEFT, {}, "0,1"},         {3, 4, VK_DOWN, {}, "3,4"},
        {2, 3, VK_HOME, {}, "0,3"},         {2, 3, VK_HOME, {VK_CONTROL}, "0,0"},
        {0, 2, VK_END, {}, "2,2"},          {0, 1, VK_END, {}, "3,1"},
        {0, 0, VK_END, {VK_CONTROL}, "3,4"},
    };
    for (const Case& c : cases) {
        // Sets the start afresh for each case, because some of them end with no current cell.
        SetSingleSelection(grid_, c.column, c.row);
        Key(c.key, c.modifiers);
        EXPECT_EQ(Current(), c.expected) << "key " << c.key << " from " << c.column << "," << c.row;
    }
}

TEST_F(Keys, KeysWithoutACurrentCellDoNothingButCtrlHomeAndCtrlA) {
    MakeTable(3, 3);
    for (UINT key : {VK_TAB, VK_RETURN, VK_LEFT, VK_RIGHT, VK_UP, VK_DOWN, VK_HOME, VK_END, VK_DELETE}) {
        Key(key);
        EXPECT_EQ(Current(), "none") << key;
    }
    // The Delete in the loop must not have emptied anything.
    EXPECT_EQ(Text(0, 0), "r0c0");
    Key(VK_HOME, {VK_CONTROL});
    EXPECT_EQ(Current(), "0,0");
    Key(VK_ESCAPE);
    EXPECT_TRUE(Ranges().empty());
    Key('A', {VK_CONTROL});
    int c1, r1, c2, r2;
    Grid_GetSelectionBounds(grid_, &c1, &r1, &c2, &r2);
    EXPECT_EQ(std::vector<int>({c1, r1, r2}), std::vector<int>({0, 0, 2}));
    // The right bound is only checked from below, as selecting everything may reach past the
    // table's last column.
    EXPECT_GE(c2, 2);
    EXPECT_TRUE(Grid_IsCellSelected(grid_, 2, 2));
}

TEST_F(Keys, UnderAFilterMovesStopAtTheLastDisplayedRow) {
    MakeGrid(2, 8);
    for (int r = 0; r < 8; ++r) Set(r, 0, r < 4 ? "keep" : "drop");
    Set(7, 1, "last");
    Filter(0, "keep");
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), 4);
    SetSingleSelection(grid_, 0, 3);
    Key(VK_DOWN);
    EXPECT_EQ(Current(), "0,3");
    EXPECT_EQ(grid_->currentRow, 3);  // the grid's own copy stays on a displayed row too
    Key(VK_RETURN);
    EXPECT_EQ(Current(), "none");
    // Ctrl+End: the last used row is hidden; the last displayed row above it is taken.
    Key(VK_END, {VK_CONTROL});
    // The column comes from the text "last" in hidden row 7; the row falls back to 3, the last one
    // displayed.
    EXPECT_EQ(Current(), "1,3");
    // Ctrl+A takes the displayed rows only.
    Key('A', {VK_CONTROL});
    int32_t selected = 0;
    ASSERT_EQ(ss_is_cell_selected(Handle(), 3, 1, &selected), 0);
    EXPECT_EQ(selected, 1);
    ASSERT_EQ(ss_is_cell_selected(Handle(), 5, 1, &selected), 0);
    EXPECT_EQ(selected, 0);
}

TEST_F(Keys, PageDownScrollsOncePerHundredMillisecondsAndStopsAtTheEnd) {
    MakeTable(2, 60);
    Headless_AdvanceClock(1000);
    Key(VK_NEXT);
    float first = grid_->scrollY;
    EXPECT_GT(first, 0);
    // Only 50 ms after the first press, so this one is ignored. The later steps of 150 ms each get
    // past the limit.
    Headless_AdvanceClock(50);
    Key(VK_NEXT);
    EXPECT_EQ(grid_->scrollY, first);
    // 60 rows of 29 make 1740; less the visible height, that is the furthest scroll position.
    float limit = 60 * 29.0f - Grid_GetContentRect(grid_, kWidth, kHeight).height;
    for (int i = 0; i < 10; ++i) {
        Headless_AdvanceClock(150);
        Key(VK_NEXT);
    }
    EXPECT_FLOAT_EQ(grid_->scrollY, limit);
    Headless_AdvanceClock(150);
    Key(VK_PRIOR);
    EXPECT_LT(grid_->scrollY, limit);
}

TEST_F(Keys, DeleteOnARangeIsOneUndoStepAndUnderAFilterEmptiesTheDisplayedCell) {
    MakeTable(3, 4);
    // Drops the steps made while filling the table, so that the undo check below sees only the
    // deletion.
    ss_clear_history(Handle());
    BeginMultiSelection(grid_, 0, 1);
    UpdateMultiSelection(grid_, 1, 2);
    EndMultiSelection(grid_);
    Key(VK_DELETE);
    for (int r = 1; r <= 2; ++r)
        for (int c = 0; c <= 1; ++c) EXPECT_EQ(Text(r, c), "") << r << "," << c;
    EXPECT_EQ(Text(1, 2), "r1c2");
    ASSERT_TRUE(SpreadsheetWrapper_Undo(grid_->spreadsheet));
    EXPECT_EQ(Text(1, 0), "r1c0");
    EXPECT_EQ(Text(2, 1), "r2c1");
    // One undo brought back cells from both rows and nothing is left to undo, so the four
    // deletions were a single step.
    EXPECT_FALSE(SpreadsheetWrapper_CanUndo(grid_->spreadsheet));

    Set(2, 0, "pick");
    Filter(0, "pick");  // displayed: the header row 0 and row 2
    ASSERT_EQ(Grid_LogicalToPhysicalRow(grid_, 1), 2);
    // Waits until the painted grid has the old text at hand. Otherwise the last check could pass
    // on a value that was never loaded.
    ASSERT_TRUE(PaintUntil([&] { return std::u16string(GetCellValue(grid_, 1, 2)) == u"r2c1"; }));
    // Displayed row 1 is stored row 2. Taking the number for a stored row would empty "r1c1"
    // instead.
    SetSingleSelection(grid_, 1, 1);
    Key(VK_DELETE);
    EXPECT_EQ(Text(2, 1), "");
    EXPECT_EQ(Text(1, 1), "r1c1");
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 2)), u"");
}

TEST_F(Keys, ScrollToCellBringsTheCellIntoTheContentAreaWithHiddenColumnsAndBands) {
    MakeGrid(30, 200, false);
    // Ten hidden columns take no room, so column 25 has only 15 visible ones to its left; counting
    // the hidden ones would scroll too far.
    for (int c = 0; c < 10; ++c) grid_->columns[c].isHidden = 1;
    grid_->filtersVisible = 1;
    grid_->dockedPanelVisible = 1;
    grid_->dockedPanelHeight = 120;
    for (auto [column, row] : {std::pair{25, 150}, std::pair{12, 3}, std::pair{29, 199}}) {
        ScrollToCell(grid_, column, row);
        GridContentRect content = Grid_GetContentRect(grid_, kWidth, kHeight);
        // The rectangle is in table coordinates, so it is compared with the scroll offset plus the
        // content size, which the filter band and the docked panel reduce.
        GridBox cell = Grid_GetLogicalCellRect(grid_, column, row);
        EXPECT_GE(cell.left, grid_->scrollX) << column;
        EXPECT_LE(cell.right, grid_->scrollX + content.width) << column;
        EXPECT_GE(cell.top, grid_->scrollY) << row;
        EXPECT_LE(cell.bottom, grid_->scrollY + content.height) << row;
    }
    float before = grid_->scrollY;
    // False means that nothing scrolled, which also covers column 30 and row 200, each one past
    // the end.
    EXPECT_FALSE(ScrollToCell(grid_, 29, 199));  // already centred
    EXPECT_EQ(grid_->scrollY, before);
    EXPECT_FALSE(ScrollToCell(grid_, 30, 0));
    EXPECT_FALSE(ScrollToCell(grid_, 0, 200));
}

}  // namespace
}  // namespace grid_input_test
