// The date column's format change chosen in its header menu runs on an
// engine worker: the window reads and paints the table while the worker is
// held between two slices of its work, undo, redo and structure edits wait
// for it, and its result is logged and shown once it ended.

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_types.h"
#include "commands_fixture.h"
#include "grid/context_menu.h"
#include "grid/structure_edits.h"
#include "shell/logger.h"

namespace commands_test {
namespace {

class DateFormatWorkerTest : public CommandsTest {
protected:
    void TearDown() override {
        spreadsheet::c_api::setDateFormatSliceRows(0);
        Log_Shutdown();
        CommandsTest::TearDown();
    }

    static bool SlotShown(ExcelGrid* grid, const std::u16string& label) {
        for (const AsyncOperationSlot& slot : grid->asyncSlots)
            if (slot.active && std::u16string(slot.label) == label) return true;
        return false;
    }

    // "dd.MM.yyyy", the second format of the column's "Date Format" submenu,
    // chosen as a click on it does.
    static void ChooseSecondDateFormat(ExcelGrid* grid, int column) {
        OpenColumnHeaderContextMenu(grid, 200, 40, column, grid->hwnd);
        const ContextMenu& menu = grid->contextMenu;
        ASSERT_EQ(menu.itemCount, 5) << "a date column's menu";
        float y = menu.menuY;
        for (int i = 0; i < 4; ++i) y += menu.items[i].isSeparator ? grid->dpiScale : menu.itemHeight;
        ContextMenu_OnMouseMove(grid, menu.menuX + menu.menuWidth / 2, y + menu.itemHeight / 2);
        ASSERT_TRUE(menu.submenuActive);
        Headless_AdvanceClock(300);
        OnContextMenuClick(grid, menu.submenuX + 50, menu.submenuY + 1.5f * menu.itemHeight, grid->hwnd);
    }
};

TEST_F(DateFormatWorkerTest, TheWindowPaintsWhileTheChangeRunsAndShowsItsResultAtTheEnd) {
    std::string csv = "name,day\n";
    for (int i = 1; i <= 12; ++i) csv += "n" + std::to_string(i) + ",2024-03-" + (i < 10 ? "0" : "") + std::to_string(i) + "\n";
    TableControl* tc = Open(Write("days.csv", csv));
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    int32_t type = 0;
    if (ss_get_column_type(handle, 1, &type) != 0 || type != 5) {
        ASSERT_EQ(ss_detect_column_type(handle, 1, &type), 0);
    }
    ASSERT_EQ(type, 5);
    ASSERT_EQ(ss_set_cell_text(handle, 12, 1, "n/a"), 0);  // a cell the new format fails
    ss_clear_history(handle);
    const std::string log = (dir_ / "window.log").string();
    Log_EnableFileMode(log.c_str(), LOG_LEVEL_INFO);

    // The worker stops at its first break and lets readers in until released.
    spreadsheet::c_api::setDateFormatSliceRows(2);
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::atomic<bool> release{false};
    std::atomic<int> breaks{0};
    wrapper->historyStepBreakHook = [&](double) {
        ++breaks;
        while (!release.load()) {
            wrapper->dataLock.yieldToReaders();
            std::this_thread::yield();
        }
    };
    ChooseSecondDateFormat(grid, 1);
    EXPECT_FALSE(grid->contextMenu.isActive);
    AsyncOperation* operation = grid->editOperation;
    ASSERT_NE(operation, nullptr);
    EXPECT_TRUE(SlotShown(grid, u"Changing date format"));
    ASSERT_TRUE(PumpUntil([&] { return breaks.load() > 0; }));

    // Held: the window reads and paints, the column already in its new format.
    EXPECT_EQ(Cell(tc, 1, 1), "01.03.2024");
    InvalidateRect(tc->hwnd, nullptr, FALSE);
    UpdateWindow(tc->hwnd);
    Headless_PumpMessages();
    EXPECT_EQ(ss_async_is_complete(operation), 0);
    EXPECT_EQ(grid->editOperation, operation);
    // Structure edits are refused meanwhile; an undo waits behind it.
    const int columns = grid->colCount;
    EXPECT_EQ(Grid_InsertColumns(grid, 0, 1), 0);
    EXPECT_EQ(grid->colCount, columns);
    Command(CMD_UNDO);
    EXPECT_EQ(grid->historyStepOperation, nullptr);
    EXPECT_TRUE(SlotShown(grid, u"Queued: Undo"));

    release = true;
    ASSERT_TRUE(PumpUntil([&] { return grid->editOperation == nullptr; }));
    wrapper->historyStepBreakHook = nullptr;
    EXPECT_GT(breaks.load(), 1);
    EXPECT_FALSE(SlotShown(grid, u"Changing date format"));
    // The queued undo takes the change back once it ended; the redo shows it again.
    ASSERT_TRUE(PumpUntil([&] { return !Grid_ChangeRunning(grid) && !grid->historyStepOperation; }));
    EXPECT_EQ(Cell(tc, 11, 1), "2024-03-11");
    Command(CMD_REDO);
    ASSERT_TRUE(PumpUntil([&] { return !grid->historyStepOperation; }));
    EXPECT_EQ(Cell(tc, 11, 1), "11.03.2024");
    std::stringstream written;
    written << std::ifstream(log).rdbuf();
    EXPECT_NE(written.str().find("[ContextMenu] Column 1 converted to dd.MM.yyyy: 11 cells, 1 failed"), std::string::npos)
        << written.str();

    // One step: the toolbar's Undo and Redo take it back and make it again on a worker.
    Command(CMD_UNDO);
    ASSERT_TRUE(PumpUntil([&] { return grid->historyStepOperation == nullptr; }));
    EXPECT_EQ(Cell(tc, 1, 1), "2024-03-01");
    Command(CMD_REDO);
    ASSERT_TRUE(PumpUntil([&] { return grid->historyStepOperation == nullptr; }));
    EXPECT_EQ(Cell(tc, 1, 1), "01.03.2024");
}

}  // namespace
}  // namespace commands_test
