// A paste past the size where its writes would hold the window is made on
// an engine worker: the grid shows it in a status slot until the table
// control sees it end, then the cells, the tab's changed mark and one undo
// step follow as after a paste made at once.

#include "commands_fixture.h"
#include "grid/clipboard.h"
#include "grid/grid_input.h"
#include "grid/text_edit.h"

namespace commands_test {
namespace {

class PasteTest : public CommandsTest {
protected:
    void TearDown() override {
        Clipboard_SetBackgroundPasteCells(threshold_);
        CommandsTest::TearDown();
    }

    int threshold_ = Clipboard_BackgroundPasteCells();
};

TEST_F(PasteTest, ALargePasteRunsOnAWorkerAndIsOneUndoStepOnceItEnded) {
    TableControl* tc = Open(Write("p.csv", "name,city,amount\nann,oslo,5\nbob,rome,7\ncid,oslo,9\ndan,bern,4\n"));
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    ss_clear_history(tc->client->handle);
    tc->modified = 0;
    Clipboard_SetBackgroundPasteCells(4);
    const std::u16string text = u"x1\ty1\nx2\ty2\nx3\ty3";
    TextEdit_PutClipboard(tc->hwnd, text.c_str(), static_cast<int>(text.size()));
    SetSingleSelection(grid, 0, 1);
    Command(CMD_PASTE);

    // Started and followed: its slot shows until the table control sees it end.
    ASSERT_NE(grid->pasteOperation, nullptr);
    bool shown = false;
    for (const AsyncOperationSlot& slot : grid->asyncSlots)
        shown = shown || (slot.active && std::u16string(slot.label) == u"Pasting");
    EXPECT_TRUE(shown);
    ASSERT_TRUE(PumpUntil([&] { return grid->pasteOperation == nullptr; }));
    for (const AsyncOperationSlot& slot : grid->asyncSlots) EXPECT_FALSE(slot.active && std::u16string(slot.label) == u"Pasting");
    EXPECT_EQ(Cell(tc, 1, 0), "x1");
    EXPECT_EQ(Cell(tc, 3, 1), "y3");
    EXPECT_EQ(Cell(tc, 4, 0), "dan");
    EXPECT_EQ(tc->modified, 1);

    // One step takes the whole paste back.
    ASSERT_EQ(ss_undo(tc->client->handle), 0);
    EXPECT_EQ(Cell(tc, 1, 0), "ann");
    EXPECT_EQ(Cell(tc, 3, 1), "oslo");
    EXPECT_EQ(ss_can_undo(tc->client->handle), 0);

    // Below the size it is made at once.
    Clipboard_SetBackgroundPasteCells(7);
    Command(CMD_PASTE);
    EXPECT_EQ(grid->pasteOperation, nullptr);
    EXPECT_EQ(Cell(tc, 2, 1), "y2");
}

}  // namespace
}  // namespace commands_test
