// What an undo or redo brings back besides the cells: the column widths a
// paste's auto-fit changed, and the replace box's count, which no longer
// tells of the table after the step is taken back.
#include "commands_fixture.h"

#include <vector>

#include "grid/grid_input.h"
#include "panels/replace_box.h"
#include "panels/text_field.h"

namespace commands_test {
namespace {

const char kStocks[] =
    "symbol,date,price\n"
    "MSFT,Jan 1 2000,39.81\n"
    "MSFT,Feb 1 2000,36.35\n"
    "MSFT,Mar 1 2000,43.22\n";

class HistoryViewTest : public CommandsTest {
protected:
    std::vector<float> Widths() {
        std::vector<float> widths;
        for (int c = 0; c < 3; ++c) widths.push_back(Grid_GetColumnWidth(tc_->grid, c));
        return widths;
    }

    // Undo or redo from the toolbar, followed to its end.
    void Step(int id) {
        Command(id);
        ASSERT_TRUE(PumpUntil([&] { return !tc_->grid->historyStepOperation; }));
        Headless_PumpMessages();
    }

    TableControl* tc_ = nullptr;
};

// A paste over the date and price columns (the dates replaced by letters
// narrow their column, a long text widens the price's), undone, redone, undone again: the widths are
// those before the paste after each undo and those after it after each redo,
// also after a zoom between them. An undo of another step changes none.
TEST_F(HistoryViewTest, UndoAndRedoOfAPasteBringBackItsWidths) {
    tc_ = Open(Write("stocks.csv", kStocks));
    ASSERT_NE(tc_, nullptr);
    const std::vector<float> before = Widths();
    SetSingleSelection(tc_->grid, 1, 0);
    PutOnClipboard(u"d\ta price far too long for the column it lands in\r\nx\t1\r\ny\t2\r\nz\t3");
    Key('V', {VK_CONTROL});
    ASSERT_TRUE(PumpUntil([&] { return !tc_->grid->editOperation; }));
    ASSERT_EQ(Cell(tc_, 0, 2), "a price far too long for the column it lands in");
    const std::vector<float> after = Widths();
    ASSERT_LT(after[1], before[1]) << "the paste did not narrow the date column";
    ASSERT_GT(after[2], before[2]) << "the paste did not widen the price column";
    EXPECT_EQ(after[0], before[0]);

    Step(CMD_UNDO);
    EXPECT_EQ(Cell(tc_, 0, 2), "price");
    EXPECT_EQ(Widths(), before) << "undo";
    Step(CMD_REDO);
    EXPECT_EQ(Widths(), after) << "redo";

    Command(CMD_ZOOM_IN);
    const float zoom = tc_->grid->zoom;
    ASSERT_NE(zoom, 1.0f);
    Step(CMD_UNDO);
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(Widths()[c], before[c] * zoom) << "undo at zoom, column " << c;
    Command(CMD_ZOOM_RESET);

    // A cell edit after the paste, undone: the widths stay as they are.
    Step(CMD_REDO);
    ASSERT_TRUE(Grid_SetCellValue(tc_->grid, 0, 3, u"AAPL"));
    const std::vector<float> afterEdit = Widths();
    Step(CMD_UNDO);
    EXPECT_EQ(Cell(tc_, 3, 0), "MSFT");
    EXPECT_EQ(Widths(), afterEdit) << "the undo of an edit changed widths";
    Step(CMD_UNDO);
    EXPECT_EQ(Widths(), before) << "the paste's undo after the edit's";
}

// "Replaced: N" stays after a Replace All until the step is undone, and
// does not come back with its redo.
TEST_F(HistoryViewTest, UndoOrRedoOfAReplaceAllClearsItsCount) {
    tc_ = Open(Write("stocks.csv", kStocks));
    ASSERT_NE(tc_, nullptr);
    ExcelGrid* grid = tc_->grid;
    SetSingleSelection(grid, 0, 1);
    Command(CMD_TOGGLE_REPLACE);
    ASSERT_TRUE(grid->replaceBox.isActive);
    for (char16_t unit : std::u16string(u"MSFT")) Key(unit, {}, {unit});
    Key(VK_TAB);
    for (char16_t unit : std::u16string(u"IBM")) Key(unit, {}, {unit});
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_TRUE(PumpUntil([&] { return !grid->replaceBox.replaceOperation; }));
    ASSERT_EQ(grid->replaceBox.replacedCount, 3);
    ASSERT_EQ(Cell(tc_, 2, 0), "IBM");

    Step(CMD_UNDO);
    EXPECT_EQ(Cell(tc_, 2, 0), "MSFT");
    EXPECT_EQ(grid->replaceBox.replacedCount, 0) << "undo";
    grid->replaceBox.replacedCount = 3;
    Step(CMD_REDO);
    EXPECT_EQ(Cell(tc_, 2, 0), "IBM");
    EXPECT_EQ(grid->replaceBox.replacedCount, 0) << "redo";
}

}  // namespace
}  // namespace commands_test
