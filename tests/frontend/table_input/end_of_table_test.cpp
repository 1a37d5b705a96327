// The end of a table after a row went in behind its last row and after the
// last row went out again, on a table held in memory and on one kept in disk
// pages: Ctrl+End shows the last row at the bottom of the view, and a click, a
// drag, a double click and a right click on the last row where it is painted
// act on that row, with the view standing still.
// Where a row is painted is read back from the window's pixels, not worked
// out from the grid's scroll offset.

#include <filesystem>
#include <optional>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "frontend/commands/commands_fixture.h"
#include "frontend/platform_drawing/pixels.h"
#include "grid/context_menu.h"
#include "grid/structure_edits.h"
#include "input_fixture.h"
#include "platform/window_surface.h"

namespace table_input_test {
namespace {

// A current cell's fill over white.
constexpr Pixel kCurrentCellFill = {214, 230, 250, 255};

struct PaintedBand {
    int top = 0, bottom = 0;  // client pixels, bottom exclusive
};

class EndOfTableTest : public InputTest, public ::testing::WithParamInterface<bool> {
protected:
    // A table of `rows` lines under a header, loaded in a table control; kept
    // in pages when `paged` (the file padded below its data to the size from
    // which tables are paged).
    bool LoadTable(int rows, bool paged) {
        tc_ = MakeTable();
        if (!tc_) return false;
        grid_ = tc_->grid;
        const std::u16string path = WriteCsv(paged ? "paged.csv" : "memory.csv", rows, 4);
        if (paged) commands_test::PadToPagedSize(std::filesystem::path(platform::ToUtf8(path)));
        if (TableControl_LoadFileAsync(tc_, path.c_str()) != 1) return false;
        // A paged load streams the whole file: minutes on a busy machine.
        if (!PumpUntil([&] { return tc_->loadedData == 1 && tc_->operationCount == 0; }, 30, 300000)) return false;
        Settle();
        return ss_get_storage_mode(tc_->client->handle) == (paged ? 1 : 0);
    }

    // The loop run until no load of visible cells is under way and every
    // paint asked for has been made: the picture the user sees.
    void Settle() {
        PumpUntil([&] { return grid_->cacheValid && !grid_->asyncActive.load() && !grid_->pendingRequest; });
        Headless_PumpMessages();
    }

    // The band of client rows in which the current cell's fill is painted,
    // looked for down the middle of its column.
    std::optional<PaintedBand> PaintedCurrentCell(int column) {
        cairo_surface_t* surface = Platform_GetWindowSurface(tc_->hwnd);
        if (!surface) return std::nullopt;
        const int x = CellX(column);
        std::optional<PaintedBand> band;
        for (int y = 0; y < cairo_image_surface_get_height(surface); ++y) {
            if (!Near(PixelAt(surface, x, y), kCurrentCellFill, 4)) continue;
            if (!band) band = PaintedBand{y, y + 1};
            else band->bottom = y + 1;
        }
        return band;
    }

    // Clicks the item of the open menu with the id, after the guard against
    // the opening click.
    void ClickMenuItem(int32_t id) {
        ContextMenu& menu = grid_->contextMenu;
        float top = menu.menuY;
        for (int i = 0; i < menu.itemCount; ++i) {
            const float band = menu.items[i].isSeparator ? grid_->dpiScale : menu.itemHeight;
            if (menu.items[i].id == id && !menu.items[i].isSeparator) {
                Headless_AdvanceClock(300);
                Click(0, static_cast<int>(menu.menuX + menu.menuWidth / 2), static_cast<int>(top + band / 2));
                return;
            }
            top += band;
        }
        ADD_FAILURE() << "no menu item " << id;
    }

    // Ctrl+End, then a click, a drag, a double click and a right click on the
    // last row where it is painted: each acts on that row and the view stays.
    // The right click leaves the last row's menu open.
    void ClicksActOnTheLastRowPainted() {
        const int last = Grid_GetLogicalRowCount(grid_) - 1;
        // The view as it stands once the edit's cells are loaded: Ctrl+End
        // then comes to a view whose cells are at hand, with nothing left
        // to load and paint again.
        Settle();
        Key(VK_END, {VK_CONTROL});
        Settle();
        int column = -1, row = -1;
        ASSERT_TRUE(CurrentCell(&column, &row));
        ASSERT_GE(row, last - 1);
        const std::optional<PaintedBand> current = PaintedCurrentCell(column);
        ASSERT_TRUE(current.has_value()) << "the current cell is not painted";
        // The last row's band, painted as far below the current cell's as rows lie between them.
        const int height = Grid_GetLogicalRowHeight(grid_, last);
        const int lastTop = current->top + (last - row) * height;
        const int lastMiddle = lastTop + height / 2;
        // The table ends at the bottom of the view.
        const GridContentRect content = Grid_GetContentRect(grid_, kWidth, kHeight);
        EXPECT_NEAR(lastTop + height, content.bottom, 2.0);
        const double scrolled = grid_->scrollY;

        // A click selects the cell painted under it, where it is painted.
        Click(0, CellX(0), lastMiddle);
        ASSERT_TRUE(CurrentCell(&column, &row));
        EXPECT_EQ(column, 0);
        EXPECT_EQ(row, last);
        Settle();
        EXPECT_EQ(grid_->scrollY, scrolled);
        const std::optional<PaintedBand> clicked = PaintedCurrentCell(0);
        ASSERT_TRUE(clicked.has_value());
        EXPECT_LE(clicked->top, lastMiddle);
        EXPECT_GT(clicked->bottom, lastMiddle);

        // A drag along the row selects that row's cells.
        Press(0, CellX(1), lastMiddle);
        Move(CellX(3), lastMiddle);
        Release(0, CellX(3), lastMiddle);
        EXPECT_EQ(Bounds(), (std::array<int, 4>{1, last, 3, last}));
        EXPECT_EQ(grid_->scrollY, scrolled);

        // A double click edits that cell.
        DoubleClick(CellX(2), lastMiddle);
        ASSERT_EQ(grid_->editor.isActive, 1);
        EXPECT_EQ(grid_->editor.editColumn, 2);
        EXPECT_EQ(grid_->editor.editRow, last);
        Key(VK_ESCAPE);
        ASSERT_EQ(grid_->editor.isActive, 0);
        EXPECT_EQ(grid_->scrollY, scrolled);

        // A right click on its header opens that row's menu.
        Click(1, RowHeaderX(), lastMiddle);
        ASSERT_EQ(grid_->contextMenu.isActive, 1);
        EXPECT_EQ(grid_->contextMenu.contextType, kMenuRowHeader);
        EXPECT_EQ(grid_->menuRow, last);
        Settle();
        EXPECT_EQ(grid_->scrollY, scrolled);
    }

    // The row edit the menu started has ended and the grid has the rows.
    bool RowsFollowed(int rows) {
        return PumpUntil([&] { return !Grid_ChangeRunning(grid_) && grid_->rowCount == rows; });
    }
};

TEST_P(EndOfTableTest, AfterRowsWentInOrOutAtTheEndClicksActOnTheRowPaintedUnderThePointer) {
    ASSERT_TRUE(LoadTable(300, GetParam()));
    const int rows = Grid_GetLogicalRowCount(grid_);
    ASSERT_GT(rows, 300);

    // A cell, the end of the table, the last row's menu: Insert Row After.
    Click(0, CellX(1), CellY(2));
    Key(VK_END, {VK_CONTROL});
    Settle();
    Click(1, RowHeaderX(), CellY(rows - 1));
    ASSERT_EQ(grid_->contextMenu.isActive, 1);
    ASSERT_EQ(grid_->menuRow, rows - 1);
    ClickMenuItem(kMenuIdInsertRowAfter);
    ASSERT_TRUE(RowsFollowed(rows + 1));
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), rows + 1);
    {
        SCOPED_TRACE("a row inserted after the last");
        ClicksActOnTheLastRowPainted();
    }
    if (HasFatalFailure()) return;

    // The new row's menu is open: Delete Row takes it out again.
    ClickMenuItem(kMenuIdDeleteRow);
    ASSERT_TRUE(RowsFollowed(rows));
    {
        SCOPED_TRACE("the last row deleted");
        ClicksActOnTheLastRowPainted();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, EndOfTableTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paged" : "InMemory"; });

}  // namespace
}  // namespace table_input_test
