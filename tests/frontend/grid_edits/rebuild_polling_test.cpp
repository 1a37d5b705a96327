// The table control's timer 4 follows the index rebuild a row deletion or a
// paste starts, and the control's teardown releases one still running.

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
};

TEST_F(RebuildPolling, TimerFourEndsTheRebuildOfARowDeletionAndStops) {
    TableControl* tc = MakeFilled(5);
    ASSERT_NE(tc, nullptr);
    SelectRow(tc->grid, 1);
    ASSERT_EQ(Grid_DeleteSelectedRows(tc->grid), 1);
    ASSERT_NE(tc->grid->indexRebuildOperation, nullptr);
    const int slot = tc->grid->indexRebuildSlot;
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Label(tc, slot), u"Rebuilding indexes");

    EXPECT_TRUE(PumpUntil([&] { return tc->grid->indexRebuildOperation == nullptr; }));
    EXPECT_EQ(tc->grid->asyncSlots[slot].active, 0);
    EXPECT_TRUE(PumpUntil([&] { return tc->pollingTimerId == 0; }));
}

TEST_F(RebuildPolling, APasteThatDirtiesIndexesShowsRebuildingAndTeardownReleasesIt) {
    TableControl* tc = MakeFilled(200);
    ASSERT_NE(tc, nullptr);
    SS_Spreadsheet* handle = tc->client->handle;
    ASSERT_EQ(ss_detect_all_column_types(handle, nullptr), 0);
    ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0) << ss_get_last_error(handle);

    // An empty cell among the first texts of the column: no patch takes it.
    const std::u16string text = u"\tchanged";
    ASSERT_TRUE(TextEdit_PutClipboard(tc->hwnd, text.data(), static_cast<int>(text.size())));
    SetSingleSelection(tc->grid, 0, 3);
    ASSERT_EQ(PasteCells(tc->grid, tc->hwnd), 1);
    ASSERT_NE(tc->grid->indexRebuildOperation, nullptr);
    EXPECT_EQ(Label(tc, tc->grid->indexRebuildSlot), u"Rebuilding");

    // Closing the tab while the rebuild may still run releases it (the leak
    // checker of the sanitizer builds sees an operation left behind).
    TableControl_Destroy(tc);
    Headless_PumpMessages();
}

}  // namespace
}  // namespace grid_edits_test
