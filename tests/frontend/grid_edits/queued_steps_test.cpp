// Undo, redo and column moves asked while a change runs on an engine worker
// are queued behind it and made in order once it has ended; other writes
// asked meanwhile are refused with a notice. A change "runs" from its start
// until the grid has followed its end, so these states are reached without
// any timing: the grid's follow-up (timer 4's steps) is called by hand.

#include <chrono>
#include <string>
#include <thread>

#include "frontend/grid_edits/edits_fixture.h"
#include "grid/grid_input.h"

namespace grid_edits_test {
namespace {

class QueuedSteps : public EditsTest {
protected:
    // Timer 4's steps until nothing runs or waits any more (the engine's
    // workers run in real time); false when that did not happen in a minute.
    bool Settle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A queued step the last poll started runs on after it: followed too.
        while ((Grid_PollHistoryStep(grid_) | Grid_PollRowDelete(grid_) | Grid_PollIndexRebuild(grid_) |
                Grid_StartQueuedSteps(grid_)) ||
               Grid_ChangeRunning(grid_)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return !Grid_ChangeRunning(grid_);
    }
    // The label of the queue's status slot ("" without one).
    std::u16string QueueLabel() {
        const int slot = grid_->queuedStepSlot;
        return slot >= 0 && grid_->asyncSlots[slot].active ? std::u16string(grid_->asyncSlots[slot].label) : u"";
    }
    // Row 0 of every column, "a|b|c".
    std::string FirstRow() {
        std::string out;
        for (int c = 0; c < grid_->colCount; ++c) out += (c ? "|" : "") + Text(0, c);
        return out;
    }
    // Starts the deletion of column 3 on a worker: a change the grid
    // follows until Settle() sees its end.
    void StartColumnDelete() {
        ASSERT_EQ(Grid_DeleteColumns(grid_, 3, 1), 1);
        ASSERT_TRUE(Grid_ChangeRunning(grid_));
    }
    // A header pressed, dragged past the move threshold and dropped on the
    // header of another column, as the mouse does it.
    void DragHeader(int column, int onto) {
        Headless_KeyDown(VK_LBUTTON);
        Headless_PumpMessages();
        Grid_OnMouseDown(grid_, CellX(column), HeaderY());
        Grid_OnMouseMove(grid_, CellX(column) + 10, HeaderY(), hwnd_);
        Grid_OnMouseMove(grid_, CellX(onto), HeaderY(), hwnd_);
        OnColumnHeaderClick(grid_, CellX(onto), HeaderY());
        Headless_KeyUp(VK_LBUTTON);
        Headless_PumpMessages();
    }
};

// An undo and a redo clicked while a column deletion runs touch nothing of
// the table then; they wait in one named slot and are made in order after
// it: the undo takes the deletion back, the redo makes it again.
TEST_F(QueuedSteps, UndoAndRedoAskedDuringAChangeWaitAndAreMadeInOrder) {
    MakeTable(4, 3);
    StartColumnDelete();
    ASSERT_TRUE(Grid_StartHistoryStep(grid_, false));
    ASSERT_TRUE(Grid_StartHistoryStep(grid_, true));
    ASSERT_EQ(grid_->queuedSteps.size(), 2u);
    EXPECT_EQ(QueueLabel(), u"Queued: Undo, Redo");

    // The deletion's end lets the undo start; the redo waits for the undo.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Grid_PollHistoryStep(grid_) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(grid_->colCount, 3);
    EXPECT_EQ(FirstRow(), "r0c0|r0c1|r0c2");
    EXPECT_TRUE(Grid_StartQueuedSteps(grid_));
    ASSERT_NE(grid_->historyStepOperation, nullptr) << "the undo runs";
    EXPECT_EQ(QueueLabel(), u"Queued: Redo");
    while (Grid_PollHistoryStep(grid_) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(grid_->colCount, 4);
    EXPECT_EQ(FirstRow(), "r0c0|r0c1|r0c2|r0c3");

    ASSERT_TRUE(Settle());
    EXPECT_EQ(grid_->colCount, 3);
    EXPECT_EQ(FirstRow(), "r0c0|r0c1|r0c2");
    EXPECT_EQ(grid_->queuedStepSlot, -1);
    EXPECT_EQ(QueueLabel(), u"");
}

// A queued undo with nothing left to take is dropped with a notice; the
// steps after it still run.
TEST_F(QueuedSteps, AQueuedUndoWithNothingToTakeIsDroppedInWords) {
    MakeTable(4, 2);
    ss_clear_history(Handle());
    StartColumnDelete();
    ASSERT_TRUE(Grid_StartHistoryStep(grid_, false));  // takes the deletion back
    ASSERT_TRUE(Grid_StartHistoryStep(grid_, false));  // nothing left
    ASSERT_TRUE(Settle());
    EXPECT_EQ(grid_->colCount, 4);
    EXPECT_EQ(FirstRow(), "r0c0|r0c1|r0c2|r0c3");
    EXPECT_EQ(grid_->statusNotice, u"Nothing left to undo");
}

// Writes of the window's own (the Delete key, a paste, a row insert,
// Replace Next's and Replace All's box) asked while a change runs are
// refused with a notice and change nothing; once it has ended they are made.
TEST_F(QueuedSteps, OtherWritesDuringAChangeAreRefusedInWords) {
    MakeTable(5, 3);
    StartColumnDelete();
    const struct {
        const char* name;
        std::function<void()> write;
    } writes[] = {
        {"Delete key on a cell", [&] { SelectCell(0, 1); Key(VK_DELETE); }},
        {"Delete key on a range", [&] { SelectRange(0, 0, 1, 2); Key(VK_DELETE); }},
        {"paste", [&] { PutClip(u"x\ty"); SelectCell(0, 2); PasteCells(grid_, hwnd_); }},
        {"row insert", [&] { Grid_InsertRows(grid_, 1, 1); }},
    };
    for (const auto& write : writes) {
        grid_->statusNotice.clear();
        write.write();
        EXPECT_EQ(grid_->statusNotice, kChangeRunningNotice) << write.name;
    }
    ASSERT_TRUE(Settle());
    EXPECT_EQ(grid_->rowCount, 3);
    EXPECT_EQ(Text(1, 0), "r1c0");
    EXPECT_EQ(Text(2, 0), "r2c0");
    EXPECT_EQ(Text(2, 1), "r2c1");

    SelectCell(0, 1);
    Key(VK_DELETE);
    EXPECT_EQ(Text(1, 0), "");
}

// A header dropped on another moves its column as one step of the history:
// one undo puts every column back, the redo moves it again.
TEST_F(QueuedSteps, AColumnMoveIsOneUndoableStep) {
    MakeTable(4, 3);
    DragHeader(0, 2);
    EXPECT_EQ(FirstRow(), "r0c1|r0c2|r0c0|r0c3");
    EXPECT_EQ(Text(2, 2), "r2c0");
    ASSERT_TRUE(Grid_StartHistoryStep(grid_, false));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(FirstRow(), "r0c0|r0c1|r0c2|r0c3");
    EXPECT_EQ(Text(2, 3), "r2c3");
    EXPECT_EQ(ss_can_undo(Handle()), 1) << "the cells written before the move are still a step";
    ASSERT_TRUE(Grid_StartHistoryStep(grid_, true));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(FirstRow(), "r0c1|r0c2|r0c0|r0c3");
    EXPECT_EQ(ss_can_redo(Handle()), 0);
}

// A header dropped while a change runs is queued and moves the column the
// user dragged once the change has ended, even when that change shifted
// it; its undo then takes back the move alone.
TEST_F(QueuedSteps, AColumnMoveDuringAChangeIsQueuedAndFollowsItsColumn) {
    MakeTable(5, 2);
    ASSERT_EQ(Grid_InsertColumns(grid_, 0, 1), 1);  // every column one to the right
    ASSERT_TRUE(Grid_ChangeRunning(grid_));
    // Dragged on the columns as shown: column 1 onto column 3.
    DragHeader(1, 3);
    ASSERT_EQ(grid_->queuedSteps.size(), 1u);
    EXPECT_EQ(QueueLabel(), u"Queued: Move column");
    // The insert may end any time on its worker; the move has not started.
    EXPECT_EQ(grid_->historyStepMoveFrom, -1) << "nothing moves before the change has ended";
    ASSERT_TRUE(Settle());
    // After the insert, r0c1 stood at 2 and the drop place at 4.
    EXPECT_EQ(FirstRow(), "|r0c0|r0c2|r0c3|r0c1|r0c4");
    ASSERT_TRUE(Grid_StartHistoryStep(grid_, false));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(FirstRow(), "|r0c0|r0c1|r0c2|r0c3|r0c4");
}

}  // namespace
}  // namespace grid_edits_test
