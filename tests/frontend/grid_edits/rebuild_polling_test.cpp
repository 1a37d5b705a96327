// The table control's timer 4 follows the index rebuild a row deletion or a
// paste starts, and the control's teardown releases one still running.

#include <future>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "frontend/table_control/table_fixture.h"
#include "grid/clipboard.h"
#include "grid/grid_input.h"
#include "grid/structure_edits.h"
#include "grid/text_edit.h"

namespace grid_edits_test {
namespace {

class RebuildPolling : public table_test::TableTest {
protected:
    // A table control whose engine holds rows x 2 texts.
    TableControl* MakeFilled(int rows) {
        TableControl* tc = MakeTable();
        if (!tc) return nullptr;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(ss_set_cell_text(tc->client->handle, r, c, ("v" + std::to_string(r)).c_str()), 0);
        return tc;
    }
    // The same with the columns' types detected and their indexes built.
    TableControl* MakeIndexed(int rows) {
        TableControl* tc = MakeFilled(rows);
        if (!tc) return nullptr;
        EXPECT_EQ(ss_detect_all_column_types(tc->client->handle, nullptr), 0);
        EXPECT_EQ(ss_build_basic_indexes_all_columns(tc->client->handle), 0) << ss_get_last_error(tc->client->handle);
        return tc;
    }
    // Pastes "changed" into row 3 of the second column through the grid,
    // with an empty cell before it among the first texts of the column (no
    // patch of the index takes that).
    static int PasteChanged(TableControl* tc) {
        const std::u16string text = u"\tchanged";
        if (!TextEdit_PutClipboard(tc->hwnd, text.data(), static_cast<int>(text.size()))) return -1;
        SetSingleSelection(tc->grid, 0, 3);
        return PasteCells(tc->grid, tc->hwnd);
    }
};

TEST_F(RebuildPolling, TimerFourEndsTheRebuildOfARowDeletionAndStops) {
    TableControl* tc = MakeFilled(5);
    ASSERT_NE(tc, nullptr);
    SelectRow(tc->grid, 1);
    ASSERT_EQ(Grid_DeleteSelectedRows(tc->grid), 1);
    // Timer 4 follows the deletion on the engine's worker, then its rebuild.
    ASSERT_NE(tc->grid->rowDeleteOperation, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return tc->grid->rowDeleteOperation == nullptr; }));
    ASSERT_NE(tc->grid->indexRebuildOperation, nullptr);
    const int slot = tc->grid->indexRebuildSlot;
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Label(tc, slot), u"Rebuilding indexes");

    EXPECT_TRUE(PumpUntil([&] { return tc->grid->indexRebuildOperation == nullptr; }));
    EXPECT_EQ(tc->grid->asyncSlots[slot].active, 0);
    EXPECT_TRUE(PumpUntil([&] { return tc->pollingTimerId == 0; }));
}

TEST_F(RebuildPolling, APasteThatDirtiesIndexesShowsRebuildingAndTeardownReleasesIt) {
    TableControl* tc = MakeIndexed(200);
    ASSERT_NE(tc, nullptr);
    ASSERT_EQ(PasteChanged(tc), 1);
    ASSERT_NE(tc->grid->indexRebuildOperation, nullptr);
    EXPECT_EQ(Label(tc, tc->grid->indexRebuildSlot), u"Rebuilding");

    // Closing the tab while the rebuild may still run releases it (the leak
    // checker of the sanitizer builds sees an operation left behind).
    TableControl_Destroy(tc);
    Headless_PumpMessages();
}

// A paste during a save is queued and made as the save ends: the rebuild of
// the indexes it changed starts then, as a paste's outside a save does.
TEST_F(RebuildPolling, APasteQueuedDuringASaveStartsItsRebuildWhenTheSaveEnds) {
    TableControl* tc = MakeIndexed(200);
    ASSERT_NE(tc, nullptr);
    SS_Spreadsheet* handle = tc->client->handle;

    // A save pinned at its start: another thread holds the table as a
    // save's worker does, until the test lets it go (at the latest when
    // the test ends).
    struct PinnedSave {
        std::promise<void> release;
        std::thread thread;
        void end() {
            release.set_value();
            thread.join();
        }
        ~PinnedSave() {
            if (thread.joinable()) end();
        }
    } pinned;
    std::promise<void> held;
    pinned.thread = std::thread([&, wrapper = static_cast<SpreadsheetWrapper*>(handle)] {
        spreadsheet::c_api::ExportHold hold(wrapper);
        held.set_value();
        pinned.release.get_future().wait();
    });
    held.get_future().wait();
    ASSERT_EQ(PasteChanged(tc), 1);
    // Queued: nothing is dirty yet, so the paste itself starts no rebuild.
    EXPECT_EQ(tc->grid->indexRebuildOperation, nullptr);

    // The window's own save runs beside the pinned one; the queued paste is
    // made when the last of them ends, before the window sees its save end.
    ASSERT_TRUE(TableControl_StartSave(tc, PathOf("saved.csv").c_str(), false, nullptr));
    pinned.end();
    ASSERT_TRUE(PumpUntil([&] { return tc->saveOperation == nullptr; }));
    // The rebuild of 200 rows may have ended within the same round of the
    // loop that saw the save end: what it leaves is waited for, not the
    // moment it runs. Nothing but that rebuild cleans the paste's indexes.
    if (tc->grid->indexRebuildOperation) {
        EXPECT_EQ(Label(tc, tc->grid->indexRebuildSlot), u"Rebuilding");
    }
    int32_t dirty = 1;
    EXPECT_TRUE(PumpUntil([&] {
        return tc->grid->indexRebuildOperation == nullptr && ss_has_dirty_indexes(handle, &dirty) == 0 && dirty == 0;
    })) << "the paste made as the save ended left its indexes to rebuild";
    SS_CellValue cell{};
    ASSERT_EQ(ss_get_cell(handle, 3, 1, &cell), 0);
    EXPECT_STREQ(cell.text, "changed");
}

}  // namespace
}  // namespace grid_edits_test
