// Drags of the pointer over a table control as a user makes them: a column
// header dragged onto another, a flick of the scrollbar thumb let go outside
// the table, and drags whose release never reached the table.

#include <functional>
#include <vector>

#include "grid/structure_edits.h"
#include "input_fixture.h"

namespace table_input_test {
namespace {

constexpr int kStrip = 40;  // the host's own strip above the table, as a toolbar lies there

class PointerDragTest : public InputTest {
protected:
    // A point outside every window.
    static constexpr POINT kNowhere = {kWidth + 100, 200};

    // The centre of the vertical thumb, in client points.
    POINT ThumbCentre() {
        const D2D1_RECT_F thumb = grid_->vScrollbar.thumbRect;
        return POINT{static_cast<int>((thumb.left + thumb.right) / 2), static_cast<int>((thumb.top + thumb.bottom) / 2)};
    }
    // A move that finds the left button up: its release went elsewhere.
    void MoveWithTheButtonUp(int x, int y) {
        PostMessageW(tc_->hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
        Headless_PumpMessages();
    }
    // The column move running on its worker has ended and the grid followed.
    bool StepEnded() {
        return PumpUntil([&] { return grid_->historyStepOperation == nullptr; });
    }
    std::vector<int32_t> SelectedRows() { return Grid_GetSelectedLogicalRows(grid_); }
};

TEST_F(PointerDragTest, AHeaderDraggedOntoAnotherTakesTheCurrentCellAlongAndDeleteEmptiesIt) {
    ASSERT_TRUE(Loaded(20, 5));
    Click(0, CellX(2), CellY(4));
    int column = -1, row = -1;
    ASSERT_TRUE(CurrentCell(&column, &row));
    ASSERT_EQ(column, 2);
    ASSERT_EQ(row, 4);
    const std::u16string chosen = Cell(2, 4), left = Cell(3, 4), first = Cell(0, 4), right = Cell(1, 4);
    // The first column's header onto the fourth's: the third column comes one place left.
    Press(0, CellX(0), HeaderY());
    Move(CellX(0) + 20, HeaderY());
    Move(CellX(3), HeaderY());
    Release(0, CellX(3), HeaderY());
    ASSERT_TRUE(StepEnded());
    ASSERT_EQ(Cell(3, 4), first);
    ASSERT_TRUE(CurrentCell(&column, &row));
    EXPECT_EQ(column, 1);
    EXPECT_EQ(row, 4);
    EXPECT_EQ(Cell(1, 4), chosen);
    EXPECT_EQ(Bounds(), (std::array<int, 4>{1, 4, 1, 4}));

    Key(VK_DELETE);
    ASSERT_TRUE(PumpUntil([&] { return Cell(1, 4).empty(); }));
    EXPECT_EQ(Cell(0, 4), right);
    EXPECT_EQ(Cell(2, 4), left);
    EXPECT_EQ(Cell(3, 4), first);
    EXPECT_FALSE(Cell(1, 3).empty());
}

// The thumb pressed, moved and let go outside the table - over the strip
// above it, or over no window - with no time between, as a quick flick
// comes: the drag ends with that release. A plain click on a row header then
// selects that row and scrolls nothing.
TEST_F(PointerDragTest, AThumbFlickLetGoOutsideTheTableEndsTheDrag) {
    ASSERT_TRUE(Loaded(3000, 4, kStrip));
    ASSERT_NE(CreateWindowExW(0, u"TableTestHost", u"strip", WS_CHILD | WS_VISIBLE, 0, 0, kWidth, kStrip, host_, nullptr,
                              nullptr, nullptr),
              nullptr);
    Headless_PumpMessages();
    ASSERT_TRUE(grid_->vScrollbar.visible);
    const POINT thumb = ThumbCentre();
    struct Case {
        const char* where;
        POINT end;  // on the screen
        int row;    // the row header clicked after
    };
    // Both above the thumb, at the top: the flick itself scrolls nothing.
    const Case cases[] = {{"over the strip", {thumb.x - 100, kStrip / 2}, 5}, {"over no window", {kWidth + 100, 10}, 7}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.where);
        Headless_MouseDown(0, At(thumb.x, thumb.y));
        Headless_MouseMove(k.end);
        Headless_MouseUp(0, k.end);
        Headless_PumpMessages();
        EXPECT_EQ(grid_->scrollY, 0.0);
        EXPECT_EQ(grid_->vScrollbar.dragging, 0);
        EXPECT_EQ(GetCapture(), nullptr);
        EXPECT_EQ(tc_->leftButtonHeld, 0);

        Move(RowHeaderX(), CellY(k.row));
        Click(0, RowHeaderX(), CellY(k.row));
        EXPECT_EQ(grid_->scrollY, 0.0);
        EXPECT_EQ(SelectedRows(), std::vector<int32_t>{k.row});
    }
}

// A drag whose release never reached the table ends at the first move that
// finds the button up, or when another window takes the pointer: the thumb
// lets go, a resize keeps its width, a drag selection its range, a column
// move is dropped; nothing acts as a click and the capture is given back.
TEST_F(PointerDragTest, ADragWhoseReleaseWentAstrayEndsWithoutAClick) {
    ASSERT_TRUE(Loaded(3000, 4));
    const HWND other = CreateWindowExW(0, u"TableTestHost", u"other", WS_POPUP | WS_VISIBLE, kWidth + 300, 0, 100, 100,
                                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    double scrolled = 0;
    float width = 0;
    struct Case {
        const char* drag;
        std::function<void()> begin;
        std::function<bool()> held;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"thumb",
         [&] {
             const POINT thumb = ThumbCentre();
             Press(0, thumb.x, thumb.y);
             Move(thumb.x, thumb.y + 60);
             scrolled = grid_->scrollY;
         },
         [&] { return grid_->vScrollbar.dragging != 0; },
         [&] {
             EXPECT_GT(scrolled, 0.0);
             EXPECT_EQ(grid_->scrollY, scrolled);
             // Back to the top for the next round, the thumb painted there.
             Grid_SetScrollPosition(grid_, true, 0);
             InvalidateRect(tc_->hwnd, nullptr, FALSE);
             Headless_PumpMessages();
         }},
        {"column move",
         [&] {
             Press(0, CellX(0), HeaderY());
             Move(CellX(0) + 20, HeaderY());
             Move(CellX(2), HeaderY());
         },
         [&] { return grid_->columnMoveActive != 0; },
         [&] {
             EXPECT_EQ(grid_->moveColumn, -1);
             EXPECT_EQ(grid_->historyStepOperation, nullptr);
             EXPECT_EQ(Cell(0, 1), u"r0c0");
         }},
        {"column resize",
         [&] {
             width = Grid_GetColumnWidth(grid_, 1);
             const int border = static_cast<int>(grid_->rowHeaderWidth + Grid_GetColumnWidth(grid_, 0) + width);
             Press(0, border, HeaderY());
             Move(border + 15, HeaderY());
             Move(border + 30, HeaderY());
         },
         [&] { return grid_->columnResizing != 0; },
         [&] { EXPECT_NEAR(Grid_GetColumnWidth(grid_, 1), width + 30.0f, 0.5f); }},
        {"selection",
         [&] {
             Press(0, CellX(0), CellY(1));
             Move(CellX(2), CellY(3));
         },
         [&] { return grid_->selectionDragging != 0; },
         [&] { EXPECT_EQ(Bounds(), (std::array<int, 4>{0, 1, 2, 3})); }},
    };
    for (bool captureTaken : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.drag) + (captureTaken ? ", the capture taken" : ", a move with the button up"));
            k.begin();
            ASSERT_TRUE(k.held());
            ASSERT_EQ(GetCapture(), tc_->hwnd);
            // Over a row header: as a click there, it would select the row.
            if (captureTaken) SetCapture(other);
            else MoveWithTheButtonUp(RowHeaderX(), CellY(8));
            EXPECT_FALSE(k.held());
            EXPECT_EQ(tc_->leftButtonHeld, 0);
            EXPECT_EQ(GetCapture(), captureTaken ? other : nullptr);
            if (captureTaken) ReleaseCapture();
            // The release, late and outside, reaches nobody.
            Headless_MouseUp(0, kNowhere);
            Headless_PumpMessages();
            EXPECT_TRUE(SelectedRows().empty());
            k.check();
        }
    }
}

}  // namespace
}  // namespace table_input_test
