// The grid's drawn menus as the table control opens, feeds and closes them:
// which menu a right press opens, the release of the opening press, clicks
// outside a menu, the corner cell and the wheel over the column list.

#include "grid/context_menu.h"
#include "input_fixture.h"

namespace table_input_test {
namespace {

class MenuRoutingTest : public InputTest {
protected:
    ContextMenu& Menu() { return grid_->contextMenu; }
    int CornerX() { return static_cast<int>(grid_->rowHeaderWidth / 2); }
    // A point inside the open menu, below its first item.
    int MenuX() { return static_cast<int>(Menu().menuX + Menu().menuWidth / 2); }
    int MenuY() { return static_cast<int>(Menu().menuY + Menu().itemHeight / 2); }
    // The release of a later click must come after the menu's guard against its opening click.
    void LetTimePass() { Headless_AdvanceClock(300); }
};

TEST_F(MenuRoutingTest, RightPressOpensTheMenuOfWhatItHits) {
    ASSERT_TRUE(Loaded());
    struct Case {
        const char* what;
        int x, y;
        int32_t type;
        int menuRow, menuColumn;
    } cases[] = {
        {"cell", CellX(2), CellY(3), kMenuCell, -1, -1},
        {"row header", RowHeaderX(), CellY(4), kMenuRowHeader, 4, -1},
        {"column header", CellX(1), HeaderY(), kMenuColumnHeader, -1, 1},
    };
    for (const Case& c : cases) {
        Click(1, c.x, c.y);
        EXPECT_EQ(Menu().isActive, 1) << c.what;
        EXPECT_EQ(Menu().contextType, c.type) << c.what;
        EXPECT_EQ(grid_->menuRow, c.menuRow) << c.what;
        EXPECT_EQ(grid_->menuColumn, c.menuColumn) << c.what;
        // Closed by a left click elsewhere before the next case.
        Click(0, CellX(3), CellY(12));
        EXPECT_EQ(Menu().isActive, 0) << c.what;
    }
    // The corner cell opens nothing while no rows are filtered or collected; in the
    // scrollbar area the press is ignored.
    Click(1, CornerX(), HeaderY());
    EXPECT_EQ(Menu().isActive, 0);
    const D2D1_RECT_F bar = grid_->vScrollbar.trackRect;
    Click(1, static_cast<int>((bar.left + bar.right) / 2), static_cast<int>((bar.top + bar.bottom) / 2));
    EXPECT_EQ(Menu().isActive, 0);
}

TEST_F(MenuRoutingTest, TheOpeningReleaseKeepsTheMenuALaterReleaseOutsideClosesIt) {
    ASSERT_TRUE(Loaded());
    Press(1, CellX(1), CellY(2));
    ASSERT_EQ(Menu().isActive, 1);
    EXPECT_EQ(Menu().openedByRightClick, 1);
    Release(1, CellX(1), CellY(2));
    EXPECT_EQ(Menu().isActive, 1);
    EXPECT_EQ(Menu().openedByRightClick, 0);
    // A release inside the menu keeps it; outside closes it.
    LetTimePass();
    Headless_MouseUp(1, At(MenuX(), MenuY()));
    Headless_PumpMessages();
    EXPECT_EQ(Menu().isActive, 1);
    Headless_MouseUp(1, At(CellX(3), CellY(10)));
    Headless_PumpMessages();
    EXPECT_EQ(Menu().isActive, 0);
    EXPECT_EQ(grid_->menuRow, -1);

    // The row-header menu stays while the release is anywhere over the row header.
    Click(1, RowHeaderX(), CellY(3));
    ASSERT_EQ(Menu().contextType, kMenuRowHeader);
    ASSERT_EQ(Menu().isActive, 1);
    Headless_MouseUp(1, At(RowHeaderX(), CellY(9)));
    Headless_PumpMessages();
    EXPECT_EQ(Menu().isActive, 1);
    Headless_MouseUp(1, At(CellX(3), CellY(9)));
    Headless_PumpMessages();
    EXPECT_EQ(Menu().isActive, 0);
}

TEST_F(MenuRoutingTest, ALeftClickOutsideAMenuOnlyClosesIt) {
    ASSERT_TRUE(Loaded());
    Click(0, CellX(1), CellY(1));
    Click(1, CellX(2), CellY(2));
    ASSERT_EQ(Menu().isActive, 1);
    Click(0, CellX(3), CellY(12));
    EXPECT_EQ(Menu().isActive, 0);
    EXPECT_EQ(GetCapture(), nullptr);
    // The grid never saw the click: the right press's cell is still the current one.
    int column = -1, row = -1;
    ASSERT_TRUE(CurrentCell(&column, &row));
    EXPECT_EQ(column, 2);
    EXPECT_EQ(row, 2);
    // A left click inside keeps it until the release runs the item.
    Click(1, CellX(2), CellY(2));
    LetTimePass();
    Press(0, MenuX(), MenuY());
    EXPECT_EQ(Menu().isActive, 1);
}

TEST_F(MenuRoutingTest, TheCornerCellTogglesTheColumnListWhoseItemsActOnRelease) {
    ASSERT_TRUE(Loaded());
    Click(0, CornerX(), HeaderY());
    ASSERT_EQ(Menu().isActive, 1);
    EXPECT_EQ(Menu().contextType, kHamburgerMenu);
    // An item's click (on the release) hides its column and keeps the list open.
    const int item = ContextMenu_ItemAtPoint(grid_, static_cast<float>(MenuX()), Menu().menuY + 2.5f * Menu().itemHeight);
    ASSERT_GE(item, 0);
    const int column = Menu().items[item].id - kMenuIdFirstColumn;
    LetTimePass();
    Click(0, MenuX(), static_cast<int>(Menu().menuY + 2.5f * Menu().itemHeight));
    EXPECT_EQ(grid_->columns[column].isHidden, 1);
    EXPECT_EQ(Menu().isActive, 1);
    // A double click there is two clicks on the item; nothing opens under the list.
    DoubleClick(MenuX(), static_cast<int>(Menu().menuY + 2.5f * Menu().itemHeight));
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(Menu().isActive, 1);
    Click(0, CornerX(), HeaderY());
    EXPECT_EQ(Menu().isActive, 0);

    // A grid without columns has nothing to list.
    const int columns = grid_->colCount;
    grid_->colCount = 0;
    Click(0, CornerX(), HeaderY());
    EXPECT_EQ(Menu().isActive, 0);
    grid_->colCount = columns;
}

TEST_F(MenuRoutingTest, RightPressOnTheCornerOpensTheColumnListWhileRowsAreFiltered) {
    ASSERT_TRUE(Loaded(8, 2));
    grid_->filtersVisible = 1;
    const int boxY = static_cast<int>(grid_->headerTop + grid_->columnHeaderHeight + grid_->filterRowHeight / 2);
    Click(0, static_cast<int>(grid_->rowHeaderWidth + 20), boxY);
    Type(u"r1%");
    Key(VK_RETURN);
    ASSERT_EQ(grid_->filterActive, 1);
    Press(1, CornerX(), HeaderY());
    ASSERT_EQ(Menu().isActive, 1);
    EXPECT_EQ(Menu().contextType, kHamburgerMenu);
    Release(1, CornerX(), HeaderY());
    EXPECT_EQ(Menu().isActive, 1);
}

TEST_F(MenuRoutingTest, TheWheelOverAScrollableColumnListScrollsTheListNotTheGrid) {
    ASSERT_TRUE(Loaded(60, 80));
    Click(0, CornerX(), HeaderY());
    ASSERT_EQ(Menu().isActive, 1);
    ASSERT_EQ(Menu().canScroll, 1);
    Move(MenuX(), MenuY() + 40);
    Wheel(-240, MenuX(), MenuY() + 40);
    EXPECT_EQ(Menu().scrollOffset, 2);
    EXPECT_EQ(grid_->scrollY, 0.0f);
    Wheel(360, MenuX(), MenuY() + 40);
    EXPECT_EQ(Menu().scrollOffset, 0);
    // Beside the list the wheel scrolls the grid again.
    const int besideX = static_cast<int>(Menu().menuX + Menu().menuWidth + 50);
    Move(besideX, CellY(5));
    Wheel(-120, besideX, CellY(5));
    EXPECT_EQ(Menu().scrollOffset, 0);
    EXPECT_GT(grid_->scrollY, 0.0f);
}

}  // namespace
}  // namespace table_input_test
