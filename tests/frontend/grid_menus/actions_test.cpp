// What each menu item does when clicked: clipboard, editing, row and column
// structure and collection items, checked in the engine.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "frontend/followed_edit.h"
#include "frontend/grid_edits/edits_fixture.h"
#include "grid/collections.h"
#include "grid/context_menu.h"
#include "spreadsheet/services/persistence/csv_handler.h"

namespace {

class MenuActionTest : public grid_edits_test::EditsTest {
protected:
    ContextMenu& Menu() { return grid_->contextMenu; }

    // Clicks the item with the id, after the opening click's guard time.
    void ClickId(int32_t id) {
        float top = Menu().menuY;
        for (int i = 0; i < Menu().itemCount; ++i) {
            float band = Menu().items[i].isSeparator ? grid_->dpiScale : Menu().itemHeight;
            if (Menu().items[i].id == id && !Menu().items[i].isSeparator) {
                Headless_AdvanceClock(300);
                OnContextMenuClick(grid_, Menu().menuX + Menu().menuWidth / 2, top + band / 2, hwnd_);
                return;
            }
            top += band;
        }
        ADD_FAILURE() << "no item " << id;
    }
    bool Enabled(int32_t id) {
        for (int i = 0; i < Menu().itemCount; ++i)
            if (Menu().items[i].id == id) return Menu().items[i].enabled;
        ADD_FAILURE() << "no item " << id;
        return false;
    }
};

TEST_F(MenuActionTest, EachItemActs) {
    struct Case {
        const char* name;
        std::function<void()> open;
        int32_t id;
        std::function<void()> check;
    };
    auto cellMenu = [&](int column, int row) {
        return [=, this] {
            SelectCell(column, row);
            OpenContextMenu(grid_, 200, 100, hwnd_);
        };
    };
    auto rowMenu = [&](int row) {
        return [=, this] {
            SelectRow(grid_, row);
            OpenRowHeaderContextMenu(grid_, 30, 100, row, hwnd_);
        };
    };
    auto columnMenu = [&](int column) {
        return [=, this] { OpenColumnHeaderContextMenu(grid_, 200, 40, column, hwnd_); };
    };
    Case cases[] = {
        {"copy", cellMenu(1, 2), 1, [&] { EXPECT_EQ(Clip(), u"r2c1"); }},
        {"copy as markdown",
         [&] {
             SelectRange(0, 0, 1, 1);
             OpenContextMenu(grid_, 200, 100, hwnd_);
         },
         12, [&] { EXPECT_NE(Clip().find(u"|------|------|"), std::u16string::npos) << platform::ToUtf8(Clip()); }},
        {"cut", cellMenu(0, 0), 2,
         [&] {
             EXPECT_EQ(Clip(), u"r0c0");
             EXPECT_EQ(Text(0, 0), "");
         }},
        {"paste",
         [&] {
             PutClip(u"x\ty");
             SelectCell(0, 3);
             OpenContextMenu(grid_, 200, 100, hwnd_);
         },
         3,
         [&] {
             EXPECT_EQ(Text(3, 0), "x");
             EXPECT_EQ(Text(3, 1), "y");
         }},
        {"edit", cellMenu(2, 3), 4,
         [&] {
             EXPECT_TRUE(grid_->editor.isActive);
             EXPECT_EQ(grid_->editor.editColumn, 2);
         }},
        {"delete", cellMenu(2, 1), 5,
         [&] {
             EXPECT_EQ(Text(1, 2), "");
             EXPECT_EQ(Text(1, 1), "r1c1");
         }},
        {"insert row before", rowMenu(1), 6,
         [&] {
             EXPECT_EQ(Text(1, 0), "");
             EXPECT_EQ(Text(2, 0), "r1c0");
         }},
        {"insert row after", rowMenu(1), 7,
         [&] {
             EXPECT_EQ(Text(1, 0), "r1c0");
             EXPECT_EQ(Text(2, 0), "");
             EXPECT_EQ(Text(3, 0), "r2c0");
         }},
        {"delete row", rowMenu(1), 8, [&] { EXPECT_EQ(Text(1, 0), "r2c0"); }},
        {"insert column before", columnMenu(1), 9,
         [&] {
             EXPECT_EQ(grid_->colCount, 4);
             EXPECT_EQ(Text(0, 1), "");
             EXPECT_EQ(Text(0, 2), "r0c1");
         }},
        {"insert column after", columnMenu(1), 10,
         [&] {
             EXPECT_EQ(Text(0, 1), "r0c1");
             EXPECT_EQ(Text(0, 2), "");
         }},
        {"delete column", columnMenu(0), 11, [&] { EXPECT_EQ(Text(0, 0), "r0c1"); }},
        {"delete selected rows",
         [&] {
             int32_t rows[] = {0, 2};
             ASSERT_EQ(ss_select_rows(Handle(), rows, 2), 0);
             OpenRowHeaderContextMenu(grid_, 30, 100, 0, hwnd_);
         },
         14,
         [&] {
             // Deleted on the engine's worker; the grid follows at its end.
             ASSERT_NE(grid_->rowDeleteOperation, nullptr);
             const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             while (Grid_PollRowDelete(grid_) && std::chrono::steady_clock::now() < end)
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             EXPECT_EQ(grid_->rowCount, 2);
             EXPECT_EQ(Text(0, 0), "r1c0");
             EXPECT_EQ(Text(1, 0), "r3c0");
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeTable(3, 4);
        c.open();
        ASSERT_TRUE(Menu().isActive);
        ClickId(c.id);
        EXPECT_FALSE(Menu().isActive);
        // A column edit runs on the engine's worker; the grid follows its end.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Grid_PollHistoryStep(grid_) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.check();
        DestroyHostedGrid();
    }
}

TEST_F(MenuActionTest, CollectionItemsRemoveTheSelectedRows) {
    MakeTable(2, 6);
    int32_t rows[] = {1, 3, 4};
    ASSERT_EQ(ss_select_rows(Handle(), rows, 3), 0);
    Collection_AddSelected(grid_);
    Collection_ToggleFilter(grid_);
    ASSERT_TRUE(grid_->collectionFilterActive);
    ASSERT_EQ(ss_collection_size(Handle()), 3u);

    // One row: "Remove From Collection".
    SelectRow(grid_, 0);
    OpenRowHeaderContextMenu(grid_, 30, 100, 0, hwnd_);
    ClickId(kMenuIdRemoveFromCollection);
    EXPECT_FALSE(Menu().isActive);
    EXPECT_EQ(ss_collection_size(Handle()), 2u);
    EXPECT_FALSE(ss_collection_contains(Handle(), 1));

    // Both remaining rows: the counted item empties the collection.
    int32_t both[] = {0, 1};
    ASSERT_EQ(ss_select_rows(Handle(), both, 2), 0);
    OpenRowHeaderContextMenu(grid_, 30, 100, 0, hwnd_);
    ClickId(kMenuIdRemoveSelectedFromCollection);
    EXPECT_EQ(ss_collection_size(Handle()), 0u);
}

TEST_F(MenuActionTest, ClipboardItemsFollowTheCellAndTheClipboard) {
    MakeTable(3, 4);
    Set(1, 1, "");
    ASSERT_EQ(ss_clear_cell(Handle(), 1, 1), 0);
    // An empty cell: nothing to copy, cut or delete through the clipboard; no text to paste.
    SelectCell(1, 1);
    OpenContextMenu(grid_, 200, 100, hwnd_);
    EXPECT_FALSE(Enabled(kMenuIdCopy));
    EXPECT_FALSE(Enabled(kMenuIdCopyAsMarkdown));
    EXPECT_FALSE(Enabled(kMenuIdCut));
    EXPECT_FALSE(Enabled(kMenuIdPaste));
    EXPECT_TRUE(Enabled(kMenuIdDelete));
    // A grey Copy does nothing and keeps the menu open.
    ClickId(kMenuIdCopy);
    EXPECT_TRUE(Menu().isActive);
    EXPECT_EQ(Clip(), u"<none>");
    CloseContextMenu(grid_);

    PutClip(u"z");
    SelectCell(0, 0);
    OpenContextMenu(grid_, 200, 100, hwnd_);
    EXPECT_TRUE(Enabled(kMenuIdCopy));
    EXPECT_TRUE(Enabled(kMenuIdCut));
    EXPECT_TRUE(Enabled(kMenuIdPaste));
}

// A table grown past 1,048,576 rows by an insert, in memory and in pages:
// "Insert Row After" on its last row appends an empty row in the engine and
// in the grid, as on a short table; the row takes cells, and the undo takes
// it out. An insert the engine refuses (here, after a row the grid shows
// past the engine's end) is told in a box with the engine's reason, and
// changes nothing.
TEST_F(MenuActionTest, InsertRowAfterTheLastRowOfATablePastTheFixedLimit) {
    constexpr int kDataRows = 1200, kGrowth = 1048000, kProbeLines = 64 * 1024;
    std::string csv = "id,code,amount\n";
    for (int row = 1; row <= kDataRows; ++row) csv += "r" + std::to_string(row) + ",c,1\n";
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tamborix_menu_rows_" + std::to_string(::getpid()) + ".csv");
        {
            // Kept in pages: empty lines past the load's probe for binary
            // content, then padded to the paged size with bytes that cost no
            // disk, which make one cell in the row after them.
            std::ofstream out(path, std::ios::binary);
            out << csv << (paged ? std::string(kProbeLines, '\n') : "");
        }
        if (paged)
            std::filesystem::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        MakeGrid(3, kDataRows + 1);
        ASSERT_EQ(ss_load_csv(Handle(), path.c_str()), 0) << ss_get_last_error(Handle());
        ASSERT_EQ(ss_get_storage_mode(Handle()), paged ? 1 : 0);
        if (paged) {
            ASSERT_EQ(ss_clear_cell(Handle(), kDataRows + 1 + kProbeLines, 0), 0);
        }
        ASSERT_EQ(ss_insert_rows(Handle(), 1, kGrowth), 0) << ss_get_last_error(Handle());
        const int rows = Grid_EngineRowCount(grid_);
        ASSERT_GT(rows, 1048576);
        Grid_FollowEngineRowCount(grid_, rows - grid_->rowCount);
        ASSERT_EQ(grid_->rowCount, rows);
        Set(rows - 1, 0, "last");
        ss_clear_history(Handle());

        const size_t boxes = Headless_MessageBoxes().size();
        SelectRow(grid_, rows - 1);
        OpenRowHeaderContextMenu(grid_, 30, 100, rows - 1, hwnd_);
        ClickId(kMenuIdInsertRowAfter);
        // The insert runs on the engine's worker; the grid follows its end.
        ASSERT_EQ(tamborix::test::FollowedEdit(grid_, 1), 1);
        EXPECT_EQ(Headless_MessageBoxes().size(), boxes);
        EXPECT_EQ(grid_->rowCount, rows + 1);
        EXPECT_EQ(Grid_EngineRowCount(grid_), rows + 1);
        EXPECT_EQ(Text(rows - 1, 0), "last");
        EXPECT_EQ(Text(rows, 0), "");
        EXPECT_EQ(ss_set_cell_text(Handle(), rows, 1, "new"), 0) << ss_get_last_error(Handle());
        EXPECT_EQ(Text(rows, 1), "new");

        // Undone in the engine alone: the grid still shows the row, which the
        // engine no longer holds, and an insert after it is past the end.
        ASSERT_EQ(ss_undo(Handle()), 0) << ss_get_last_error(Handle());
        ASSERT_EQ(ss_undo(Handle()), 0) << ss_get_last_error(Handle());
        EXPECT_EQ(Grid_EngineRowCount(grid_), rows);
        EXPECT_EQ(Text(rows - 1, 0), "last");
        ASSERT_EQ(grid_->rowCount, rows + 1);
        SelectRow(grid_, rows);
        OpenRowHeaderContextMenu(grid_, 30, 100, rows, hwnd_);
        ClickId(kMenuIdInsertRowAfter);
        ASSERT_EQ(tamborix::test::FollowedEdit(grid_, 1), 1);
        ASSERT_EQ(Headless_MessageBoxes().size(), boxes + 1);
        EXPECT_EQ(Headless_MessageBoxes().back().text,
                  u"Invalid cell address: row=" + grid_test::Wide(std::to_string(rows + 1)) + u", col=0");
        EXPECT_EQ(grid_->rowCount, rows + 1);
        EXPECT_EQ(Grid_EngineRowCount(grid_), rows);
        EXPECT_EQ(ss_can_undo(Handle()), 0);
        DestroyHostedGrid();
        std::filesystem::remove(path);
    }
}

}  // namespace
