// The table control's routing of pointer, wheel and keys: which receiver
// takes each event, and the decisions the table control makes itself.

#include <vector>

#include "grid/cell_editor.h"
#include "grid/viewport_cache.h"
#include "input_fixture.h"

namespace table_input_test {
namespace {

TEST_F(InputTest, LeftPressReachesTheGridUnderCaptureAndArrowKeysMoveOn) {
    ASSERT_TRUE(Loaded());
    Press(0, CellX(1), CellY(2));
    EXPECT_EQ(GetCapture(), tc_->hwnd);
    EXPECT_EQ(tc_->leftButtonHeld, 1);
    EXPECT_EQ(GetFocus(), tc_->hwnd);
    Release(0, CellX(1), CellY(2));
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_EQ(tc_->leftButtonHeld, 0);
    int column = -1, row = -1;
    ASSERT_TRUE(CurrentCell(&column, &row));
    EXPECT_EQ(column, 1);
    EXPECT_EQ(row, 2);
    Key(VK_DOWN);
    Key(VK_RIGHT);
    ASSERT_TRUE(CurrentCell(&column, &row));
    EXPECT_EQ(column, 2);
    EXPECT_EQ(row, 3);
}

TEST_F(InputTest, DragSelectsARangeAndAScrollbarPressNeverReachesTheGrid) {
    ASSERT_TRUE(Loaded());
    DragSelect(0, 1, 2, 3);
    const std::array<int, 4> dragged = {0, 1, 2, 3};
    EXPECT_EQ(Bounds(), dragged);
    // The lower arrow of the vertical bar scrolls; the selection stays.
    ASSERT_TRUE(grid_->vScrollbar.visible);
    const D2D1_RECT_F arrow = grid_->vScrollbar.button2Rect;
    const int ax = static_cast<int>((arrow.left + arrow.right) / 2), ay = static_cast<int>((arrow.top + arrow.bottom) / 2);
    Click(0, ax, ay);
    EXPECT_GT(grid_->scrollY, 0.0f);
    EXPECT_EQ(Bounds(), dragged);
}

TEST_F(InputTest, ColumnBorderDragFollowsSmallSteps) {
    ASSERT_TRUE(Loaded());
    const float width = Grid_GetColumnWidth(grid_, 0);
    const int border = static_cast<int>(grid_->rowHeaderWidth + width);
    Move(border, HeaderY());
    Press(0, border, HeaderY());
    // Each step stays within the grip of the border that follows the pointer.
    for (int step = 1; step <= 10; ++step) Move(border + 2 * step, HeaderY());
    Release(0, border + 20, HeaderY());
    EXPECT_NEAR(Grid_GetColumnWidth(grid_, 0), width + 20.0f, 0.5f);
}

TEST_F(InputTest, DoubleClickEditsAndAPressOutsideAcceptsWhileARightPressDiscards) {
    ASSERT_TRUE(Loaded());
    DoubleClick(CellX(1), CellY(2));
    ASSERT_EQ(grid_->editor.isActive, 1);
    EXPECT_EQ(GetFocus(), tc_->hwnd);
    Type(u"Z");
    // A click inside the open editor stays with it.
    Click(0, static_cast<int>(grid_->editor.editorX + 3), static_cast<int>(grid_->editor.editorY + 3));
    EXPECT_EQ(grid_->editor.isActive, 1);
    EXPECT_EQ(tc_->modified, 0);
    Click(0, CellX(3), CellY(8));
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(Cell(1, 2), u"Zr1c1");
    EXPECT_EQ(tc_->modified, 1);
    // That press only closed the editor: the selection did not move.
    int column = -1, row = -1;
    ASSERT_TRUE(CurrentCell(&column, &row));
    EXPECT_EQ(column, 1);
    EXPECT_EQ(row, 2);

    DoubleClick(CellX(2), CellY(4));
    ASSERT_EQ(grid_->editor.isActive, 1);
    Type(u"Q");
    Click(1, CellX(0), CellY(9));
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(Cell(2, 4), u"r3c2");
}

TEST_F(InputTest, KeysAndCharactersReachTheEditorAndTheFilterBox) {
    ASSERT_TRUE(Loaded(8, 2));
    DoubleClick(CellX(0), CellY(1));
    ASSERT_EQ(grid_->editor.isActive, 1);
    Key(VK_END);
    Type(u"!");
    Key(VK_RETURN);
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(Cell(0, 1), u"r0c0!");

    grid_->filtersVisible = 1;
    TableControl_Invalidate(tc_);
    const int boxY = static_cast<int>(grid_->headerTop + grid_->columnHeaderHeight + grid_->filterRowHeight / 2);
    Click(0, static_cast<int>(grid_->rowHeaderWidth + 20), boxY);
    ASSERT_EQ(grid_->activeFilterColumn, 0);
    Type(u"r2%");
    Key(VK_RETURN);
    EXPECT_EQ(grid_->activeFilterColumn, -1);
    // The header line stays with the one row that matches.
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 2);
    // A double click in the active box selects its word.
    Click(0, static_cast<int>(grid_->rowHeaderWidth + 20), boxY);
    ASSERT_EQ(grid_->activeFilterColumn, 0);
    DoubleClick(static_cast<int>(grid_->rowHeaderWidth + 10), boxY);
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(grid_->filterSelAnchor, 0);
    EXPECT_GT(grid_->filterSelEnd, 0);
}

TEST_F(InputTest, RightPressSelectsOnlyOutsideTheSelection) {
    ASSERT_TRUE(Loaded());
    DragSelect(0, 1, 2, 3);
    // Inside the selection: it stays whole for the cell menu.
    Click(1, CellX(1), CellY(2));
    EXPECT_EQ(grid_->contextMenu.isActive, 1);
    EXPECT_EQ(Bounds(), (std::array<int, 4>{0, 1, 2, 3}));
    // Outside: only that cell.
    Click(1, CellX(3), CellY(6));
    EXPECT_EQ(grid_->contextMenu.isActive, 1);
    int column = -1, row = -1;
    ASSERT_TRUE(CurrentCell(&column, &row));
    EXPECT_EQ(column, 3);
    EXPECT_EQ(row, 6);
    // A row header selects its row alone unless it is already selected.
    Click(1, RowHeaderX(), CellY(4));
    int32_t selected = 0;
    ASSERT_EQ(ss_is_row_selected(tc_->client->handle, 4, &selected), 0);
    EXPECT_EQ(selected, 1);
    Click(0, RowHeaderX(), CellY(5));
    Headless_KeyDown(VK_CONTROL);
    Click(0, RowHeaderX(), CellY(7));
    Headless_KeyUp(VK_CONTROL);
    Click(1, RowHeaderX(), CellY(7));
    for (int r : {5, 7}) {
        ASSERT_EQ(ss_is_row_selected(tc_->client->handle, r, &selected), 0);
        EXPECT_EQ(selected, 1) << "row " << r;
    }
}

TEST_F(InputTest, RightPressOnARowHeaderUsesTheDisplayedRowUnderAFilter) {
    ASSERT_TRUE(Loaded(8, 2));
    grid_->filtersVisible = 1;
    const int boxY = static_cast<int>(grid_->headerTop + grid_->columnHeaderHeight + grid_->filterRowHeight / 2);
    Click(0, static_cast<int>(grid_->rowHeaderWidth + 20), boxY);
    Type(u"r5%");
    Key(VK_RETURN);
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), 2);
    ASSERT_EQ(Grid_LogicalToPhysicalRow(grid_, 1), 6);
    // The engine's selection takes the displayed row; the grid marks the stored one.
    Click(1, RowHeaderX(), CellY(1));
    int32_t selected = 0;
    ASSERT_EQ(ss_is_row_selected(tc_->client->handle, 1, &selected), 0);
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(grid_->rows[6].selected, 1);
    EXPECT_EQ(grid_->rows[1].selected, 0);
    // Below the last displayed row there is no header: nothing changes.
    Click(1, RowHeaderX(), CellY(4));
    ASSERT_EQ(ss_is_row_selected(tc_->client->handle, 1, &selected), 0);
    EXPECT_EQ(selected, 1);
}

TEST_F(InputTest, MiddlePressTogglesTheMarkedRowAndColumn) {
    ASSERT_TRUE(Loaded());
    // A hidden column takes no room: the second header shown is column 2.
    grid_->columns[1].isHidden = 1;
    const int secondShown = static_cast<int>(grid_->rowHeaderWidth + Grid_GetColumnWidth(grid_, 0) + 10);
    struct Case {
        int x, y;
        int markedRow, markedColumn;
    } cases[] = {
        {RowHeaderX(), CellY(3), 3, -1},
        {RowHeaderX(), CellY(3), -1, -1},      // the same row again clears it
        {RowHeaderX(), CellY(5), 5, -1},
        {secondShown, HeaderY(), 5, 2},
        {secondShown, HeaderY(), 5, -1},
        {CellX(0), CellY(2), 5, -1},           // a cell marks nothing
        {5, HeaderY(), 5, -1},                 // nor does the corner cell
    };
    for (const Case& c : cases) {
        Click(2, c.x, c.y);
        EXPECT_EQ(grid_->markedRow, c.markedRow) << c.x << "," << c.y;
        EXPECT_EQ(grid_->markedColumn, c.markedColumn) << c.x << "," << c.y;
    }
}

TEST_F(InputTest, WheelScrollsByRowsOrPagesAndCtrlZooms) {
    ASSERT_TRUE(Loaded(200, 4));
    const int h = Grid_GetLogicalRowHeight(grid_, 0);
    ASSERT_GT(h, 0);
    // Nothing at the top, and less than a notch is no notch.
    Wheel(120);
    EXPECT_EQ(grid_->scrollY, 0.0f);
    Wheel(-60);
    EXPECT_EQ(grid_->scrollY, 0.0f);
    Wheel(-120);
    EXPECT_EQ(grid_->scrollY, 3.0f * h);
    EXPECT_EQ(grid_->vScrollbar.position, 3 * h);
    Wheel(-240);
    EXPECT_EQ(grid_->scrollY, 9.0f * h);
    Wheel(120);
    EXPECT_EQ(grid_->scrollY, 6.0f * h);
    // Shift: the rows of the view less two.
    const float page = kHeight - grid_->headerTop - grid_->columnHeaderHeight - grid_->scrollbarSize;
    const int pageLines = std::max(static_cast<int>(page / h), 5) - 2;
    Headless_KeyDown(VK_SHIFT);
    Wheel(-120);
    Headless_KeyUp(VK_SHIFT);
    EXPECT_EQ(grid_->scrollY, static_cast<float>((6 + pageLines) * h));
    // At the bottom nothing moves further.
    const int maximum = grid_->vScrollbar.contentSize - grid_->vScrollbar.viewportSize;
    Wheel(-120 * 200);
    EXPECT_EQ(grid_->scrollY, static_cast<float>(maximum));
    Wheel(-120);
    EXPECT_EQ(grid_->scrollY, static_cast<float>(maximum));

    // Ctrl: zoom, in away from the user and out towards, without scrolling.
    const float zoom = grid_->zoom;
    Headless_KeyDown(VK_CONTROL);
    Wheel(120);
    EXPECT_GT(grid_->zoom, zoom);
    Wheel(-120);
    Wheel(-120);
    Headless_KeyUp(VK_CONTROL);
    EXPECT_LT(grid_->zoom, zoom);
    EXPECT_EQ(GetFocus(), tc_->hwnd);
    // Less than a notch does not zoom either way.
    const float before = grid_->zoom;
    Headless_KeyDown(VK_CONTROL);
    Wheel(60);
    Wheel(-60);
    Headless_KeyUp(VK_CONTROL);
    EXPECT_EQ(grid_->zoom, before);
}

// The table control's window procedure, counting its paints and the
// scroll offset each drew.
std::vector<double>& PaintedOffsets() {
    static std::vector<double> offsets;
    return offsets;
}

LRESULT CountingPaintProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT)
        if (TableControl* tc = TableControl_FromWindow(hwnd); tc && tc->grid) PaintedOffsets().push_back(tc->grid->scrollY);
    return TableControl_WindowProc(hwnd, message, wParam, lParam);
}

// A burst of notches within a frame's time is drawn once as it starts, and
// where it ended with the next frame, not once per notch.
TEST_F(InputTest, ABurstOfWheelNotchesIsDrawnOncePerFrame) {
    ASSERT_TRUE(Loaded(400, 4));
    const int h = Grid_GetLogicalRowHeight(grid_, 0);
    ASSERT_GT(h, 0);
    // The view's cache settled around the view (a load a paint waits for
    // would draw again as it ends).
    ASSERT_TRUE(PumpUntil([&] {
        const bool settled = grid_->cacheValid && !grid_->needsFullLoad && ViewportCache_RunningLoaders(grid_) == 0;
        if (!settled) InvalidateRect(tc_->hwnd, nullptr, FALSE);
        return settled;
    }));
    Headless_AdvanceClock(1000);
    Headless_PumpMessages();
    SetWindowLongPtrW(tc_->hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountingPaintProc));
    PaintedOffsets().clear();
    for (int notch = 0; notch < 6; ++notch) Wheel(-120);
    EXPECT_EQ(grid_->scrollY, 18.0 * h);
    // The first notch drew at once; the load its paint started may draw once
    // more as it ends (cells it lacked), the other notches do not.
    ASSERT_FALSE(PaintedOffsets().empty());
    EXPECT_EQ(PaintedOffsets().front(), 3.0 * h);
    EXPECT_LE(PaintedOffsets().size(), 2u);
    Headless_AdvanceClock(100);
    Headless_PumpMessages();
    ASSERT_GE(PaintedOffsets().size(), 2u);
    EXPECT_EQ(PaintedOffsets().back(), 18.0 * h);
    // A notch a frame after the last paint is drawn at once.
    Headless_AdvanceClock(100);
    PaintedOffsets().clear();
    Wheel(120);
    ASSERT_FALSE(PaintedOffsets().empty());
    EXPECT_EQ(PaintedOffsets().front(), 15.0 * h);
    SetWindowLongPtrW(tc_->hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TableControl_WindowProc));
}

TEST_F(InputTest, PressesOutsideTheViewChangeNothing) {
    ASSERT_TRUE(Loaded());
    Click(0, CellX(1), CellY(2));
    const int row = CellY(3);
    // Points a held capture can deliver: left of the row header, above the view, beyond it.
    const POINT outside[] = {{-5, row}, {-40, row}, {CellX(1), -3}, {kWidth + 5, row}, {CellX(1), kHeight + 5}};
    const UINT presses[] = {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
    for (UINT message : presses)
        for (const POINT& p : outside) SendMessageW(tc_->hwnd, message, 0, MAKELPARAM(p.x, p.y));
    int column = -1, current = -1;
    ASSERT_TRUE(CurrentCell(&column, &current));
    EXPECT_EQ(column, 1);
    EXPECT_EQ(current, 2);
    EXPECT_EQ(grid_->markedRow, -1);
    EXPECT_EQ(grid_->markedColumn, -1);
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(GetCapture(), nullptr);
}

}  // namespace
}  // namespace table_input_test
