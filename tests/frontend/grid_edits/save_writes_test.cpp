// Changes of the grid while a save of its table runs: edits of cell values
// (a paste, the Delete key) are shown at once and made after the save, one
// undo step each; changes that would wait for the save on the window's
// thread (rows, columns) are refused at once, the save's slot saying so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "frontend/followed_edit.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "edits_fixture.h"
#include "shell/background_operations.h"
#include "spreadsheet/storage/sheet.h"

namespace grid_edits_test {
namespace {

class WhileSaving : public EditsTest {
protected:
    // A save pinned at its start: another thread holds the table as a save's
    // worker does, and the grid shows the save's slot.
    void StartSave() {
        slot_ = AllocateSlot(grid_);
        ASSERT_GE(slot_, 0);
        SetSlotLabel(grid_, slot_, u"Saving");
        grid_->saveSlot = slot_;
        auto* wrapper = static_cast<SpreadsheetWrapper*>(Handle());
        save_ = std::thread([this, wrapper] {
            spreadsheet::c_api::ExportHold hold(wrapper);
            std::unique_lock<std::mutex> lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            // Released when the test ends the save, or, should a change wait
            // for it, after a bound that only keeps the test from hanging.
            changed_.wait_for(lock, std::chrono::minutes(2), [&] { return ending_; });
            released_ = true;
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return holding_; });
    }
    // False when a change waited for the save.
    bool EndSave() {
        const bool heldThroughout = !released_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        save_.join();
        grid_->saveSlot = -1;
        FreeSlot(grid_, slot_);
        return heldThroughout;
    }
    std::u16string SaveLabel() { return grid_->asyncSlots[slot_].label; }
    std::string Stored(int row, int column) {
        auto* wrapper = static_cast<SpreadsheetWrapper*>(Handle());
        return wrapper->activeSheet->getCellValue(spreadsheet::core::types::CellAddress(row, column)).toString();
    }

private:
    std::thread save_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false, ending_ = false;
    std::atomic<bool> released_ = false;
    int slot_ = -1;
};

TEST_F(WhileSaving, APasteAndADeleteAreShownAtOnceAndUndoneAsOneStepEachAfterTheSave) {
    MakeTable(3, 4);
    ss_clear_history(Handle());
    StartSave();
    PutClip(u"p\tq");
    SelectCell(0, 1);
    ASSERT_EQ(PasteCells(grid_, hwnd_), 1);
    EXPECT_EQ(Text(1, 0), "p");
    EXPECT_EQ(Text(1, 1), "q");
    SelectRange(1, 1, 2, 1);
    Key(VK_DELETE);
    EXPECT_EQ(Text(1, 1), "");
    EXPECT_EQ(Text(1, 2), "");
    EXPECT_EQ(Stored(1, 0), "r1c0");
    EXPECT_EQ(Boxes(), u"");
    EXPECT_TRUE(EndSave()) << "a change waited for the save";
    EXPECT_EQ(Stored(1, 0), "p");
    EXPECT_EQ(Stored(1, 1), "");
    ASSERT_TRUE(SpreadsheetWrapper_Undo(grid_->spreadsheet));
    EXPECT_EQ(Text(1, 1), "q");
    EXPECT_EQ(Text(1, 2), "r1c2");
    ASSERT_TRUE(SpreadsheetWrapper_Undo(grid_->spreadsheet));
    EXPECT_EQ(Text(1, 0), "r1c0");
    EXPECT_EQ(Text(1, 1), "r1c1");
    EXPECT_FALSE(SpreadsheetWrapper_CanUndo(grid_->spreadsheet));
}

TEST_F(WhileSaving, RowAndColumnEditsAreRefusedAtOnceWithTheSaveSayingSo) {
    MakeTable(3, 4);
    StartSave();
    EXPECT_EQ(Grid_InsertRows(grid_, 1, 1), 0);
    EXPECT_EQ(Grid_DeleteRows(grid_, 1, 1), 0);
    EXPECT_EQ(Grid_InsertColumns(grid_, 1, 1), 0);
    EXPECT_EQ(Grid_DeleteColumns(grid_, 0, 1), 0);
    EXPECT_EQ(SaveLabel(), kSaveWaitLabel);
    EXPECT_TRUE(EndSave()) << "a change waited for the save";
    EXPECT_EQ(grid_->rowCount, 4);
    EXPECT_EQ(Text(1, 0), "r1c0");
    EXPECT_EQ(Text(3, 2), "r3c2");
    // With the save over, the same edit goes through.
    EXPECT_EQ(tamborix::test::FollowedEdit(grid_, Grid_InsertRows(grid_, 1, 1)), 1);
    EXPECT_EQ(Text(2, 0), "r1c0");
}

// An undo of a step made before the save waits for it on its worker; a
// paste or a delete meanwhile would come before it, so they are refused,
// the paste with a message, the delete with the save's slot saying so.
TEST_F(WhileSaving, EditsAreRefusedWhileAnUndoWaitsForTheSave) {
    MakeTable(3, 4);
    ASSERT_EQ(ss_set_cell_text(Handle(), 1, 0, "edited"), 0);
    StartSave();
    AsyncOperation* undo = nullptr;
    ASSERT_EQ(ss_undo_async(Handle(), &undo), 0);
    PutClip(u"p");
    SelectCell(1, 2);
    EXPECT_EQ(PasteCells(grid_, hwnd_), 0);
    EXPECT_EQ(Boxes(), u"Paste Error");
    SelectCell(2, 2);
    Key(VK_DELETE);
    EXPECT_EQ(SaveLabel(), kSaveWaitLabel);
    EXPECT_EQ(Text(2, 2), "r2c2");
    EXPECT_EQ(ss_async_is_complete(undo), 0);
    EXPECT_TRUE(EndSave()) << "a change waited for the save";
    while (!ss_async_is_complete(undo)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ss_async_get_result(undo), 0);
    ss_async_destroy(undo);
    EXPECT_EQ(Text(1, 0), "r1c0");
    EXPECT_EQ(Text(1, 2), "r1c2");
    EXPECT_EQ(Text(2, 2), "r2c2");
}

}  // namespace
}  // namespace grid_edits_test
