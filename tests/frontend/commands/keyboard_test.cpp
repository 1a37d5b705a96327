// Where the keyboard goes once a box is closed or hidden: the filter row
// hidden with its toolbar toggle, the search and replace boxes closed with
// Escape, and a menu of the menu bar closed with Escape. Keys are typed as
// a hand types them, into the window that has the keyboard.
#include "commands_fixture.h"

#include "grid/filter_row.h"
#include "grid/grid_input.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "platform/clipboard.h"
#include "shell/menu_bar.h"
#include "shell/status_bar.h"

namespace commands_test {
namespace {

const char kTable[] = "name,city\nann,oslo\nbob,rome\ncid,oslo\n";

class KeyboardTest : public CommandsTest {
protected:
    void OpenTable() {
        tc_ = Open(Write("t.csv", kTable));
        ASSERT_NE(tc_, nullptr);
        grid_ = tc_->grid;
    }

    void ClickClient(HWND hwnd, int x, int y) {
        Headless_Click(0, Headless_ClientToScreen(hwnd, x, y));
        Headless_PumpMessages();
    }

    std::pair<int, int> Current() {
        int column = -1, row = -1;
        if (!Grid_GetCurrentCell(grid_, &column, &row)) return {-1, -1};
        return {column, row};
    }

    static std::u16string ClipboardText() {
        std::u16string text;
        if (!OpenClipboard(g_mainWindowHwnd)) return text;
        if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
            text = static_cast<const char16_t*>(GlobalLock(block));
            GlobalUnlock(block);
        }
        CloseClipboard();
        return text;
    }

    TableControl* tc_ = nullptr;
    ExcelGrid* grid_ = nullptr;
};

// A filter typed and cleared, the row hidden with its toggle: Ctrl+End, the
// arrows and Ctrl+V act on the grid, the box's text stays empty, and showing
// the row again hides no row.
TEST_F(KeyboardTest, AfterTheFilterRowIsHiddenTheGridTakesTheKeys) {
    OpenTable();
    Command(CMD_TOGGLE_FILTERS);
    ASSERT_EQ(grid_->filtersVisible, 1);
    const int boxX = static_cast<int>(grid_->rowHeaderWidth + Grid_ColumnLeft(grid_, 1)) + 10;
    const int boxY = static_cast<int>(grid_->headerTop + grid_->columnHeaderHeight + grid_->filterRowHeight / 2);
    ClickClient(tc_->hwnd, boxX, boxY);
    ASSERT_EQ(grid_->activeFilterColumn, 1) << "the click did not reach the filter box";
    Key('Z', {}, u"z");
    Key(VK_BACK);

    Command(CMD_TOGGLE_FILTERS);
    ASSERT_EQ(grid_->filtersVisible, 0);
    Key(VK_END, {VK_CONTROL});
    EXPECT_EQ(Current(), std::make_pair(1, 3)) << "Ctrl+End";
    Key(VK_UP);
    EXPECT_EQ(Current(), std::make_pair(1, 2)) << "the arrow";
    PutOnClipboard(u"lima");
    Key('V', {VK_CONTROL});
    EXPECT_EQ(Cell(tc_, 2, 1), "lima") << "Ctrl+V";
    const WCHAR* text = grid_->filterTexts ? grid_->filterTexts[1] : nullptr;
    EXPECT_TRUE(!text || !text[0]) << "the hidden box took keys";

    Command(CMD_TOGGLE_FILTERS);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), grid_->rowCount);
    EXPECT_EQ(grid_->filterActive, 0);
}

// The search box opened with Ctrl+F and the replace box from its toggle,
// each closed with Escape: the grid has the keyboard at once, at the cell
// that was current before the box opened; the arrows move it and Ctrl+C
// copies the cell they reached.
TEST_F(KeyboardTest, AfterTheSearchOrReplaceBoxClosesTheGridTakesTheKeys) {
    OpenTable();
    struct Case {
        const char* name;
        int column;
        std::u16string below;  // the text under the current cell
    };
    for (const Case& c : {Case{"search", 0, u"bob"}, Case{"replace", 1, u"rome"}}) {
        SCOPED_TRACE(c.name);
        const bool search = c.column == 0;
        SetSingleSelection(grid_, c.column, 1);
        if (search)
            Key('F', {VK_CONTROL});
        else
            Command(CMD_TOGGLE_REPLACE);
        ASSERT_TRUE(search ? grid_->searchBox.isActive : grid_->replaceBox.isActive);
        Key('Q', {}, u"q");
        Key(VK_ESCAPE);
        ASSERT_FALSE(grid_->searchBox.isActive || grid_->replaceBox.isActive);
        EXPECT_EQ(Current(), std::make_pair(c.column, 1));
        Key(VK_DOWN);
        EXPECT_EQ(Current(), std::make_pair(c.column, 2));
        Key('C', {VK_CONTROL});
        EXPECT_EQ(ClipboardText(), c.below);
    }
}

// Escape with a menu of the menu bar open closes the menu and goes no
// further: the grid keeps its selection, and the next click reaches the grid.
TEST_F(KeyboardTest, EscapeClosesAnOpenMenuOfTheMenuBar) {
    OpenTable();
    SetSingleSelection(grid_, 1, 2);
    MenuBar* bar = g_mainWindow->menuBar;
    ASSERT_NE(bar, nullptr);
    const int fileX = static_cast<int>((bar->topItems[0].x + bar->topItems[0].width / 2) * bar->dpiScale);
    ClickClient(bar->hwnd, fileX, bar->barHeight / 2);
    ASSERT_EQ(bar->isDropdownOpen, 1) << "the click did not open File";

    Key(VK_ESCAPE);
    EXPECT_EQ(bar->isDropdownOpen, 0);
    EXPECT_EQ(bar->dropdownHwnd, nullptr);
    EXPECT_EQ(Current(), std::make_pair(1, 2)) << "the grid saw the Escape";
    Key(VK_UP);
    EXPECT_EQ(Current(), std::make_pair(1, 1));
}

// A second click on the current cell leaves no cell chosen: a paste then
// (Ctrl+V, the Paste command) changes no cell and the status bar says to
// choose one; once a cell is chosen the paste lands there and the notice goes.
TEST_F(KeyboardTest, APasteWithNoCellChosenChangesNothingAndSaysToChooseOne) {
    OpenTable();
    const auto cellX = [&](int column) {
        return static_cast<int>(grid_->rowHeaderWidth + Grid_ColumnLeft(grid_, column) - grid_->scrollX +
                                Grid_GetColumnWidth(grid_, column) / 2);
    };
    const auto cellY = [&](int row) {
        return static_cast<int>(Grid_GetContentRect(grid_, 0, 0).top + Grid_LogicalRowOffset(grid_, row) -
                                grid_->scrollY + Grid_GetLogicalRowHeight(grid_, row) / 2.0f);
    };
    const auto statusText = [] {
        WCHAR text[512];
        const size_t length = StatusBar_FormatStatusText(MainWindow_GetStatusBar(g_mainWindow), text, 512);
        return std::u16string(text, length);
    };
    ClickClient(tc_->hwnd, cellX(1), cellY(2));
    ASSERT_EQ(Current(), std::make_pair(1, 2));
    Headless_AdvanceClock(2000);  // two clicks, not a double click
    ClickClient(tc_->hwnd, cellX(1), cellY(2));
    ASSERT_EQ(Current(), std::make_pair(-1, -1)) << "the second click deselects";

    PutOnClipboard(u"x\ty\nz\tw");
    for (bool key : {true, false}) {
        SCOPED_TRACE(key ? "Ctrl+V" : "Paste command");
        if (key)
            Key('V', {VK_CONTROL});
        else
            Command(CMD_PASTE);
        const char* cells[4][2] = {{"name", "city"}, {"ann", "oslo"}, {"bob", "rome"}, {"cid", "oslo"}};
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 2; ++column)
                EXPECT_EQ(Cell(tc_, row, column), cells[row][column]) << row << "," << column;
        EXPECT_EQ(tc_->modified, 0);
        EXPECT_NE(statusText().find(u"Choose a cell to paste into"), std::u16string::npos)
            << platform::ToUtf8(statusText());
    }
    EXPECT_TRUE(Headless_MessageBoxes().empty());
    Headless_AdvanceClock(kStatusNoticeMs);
    EXPECT_EQ(statusText().find(u"Choose a cell"), std::u16string::npos) << "the notice ends by itself";
    Key('V', {VK_CONTROL});
    ASSERT_NE(statusText().find(u"Choose a cell"), std::u16string::npos);

    Headless_AdvanceClock(2000);
    ClickClient(tc_->hwnd, cellX(0), cellY(2));
    EXPECT_EQ(statusText().find(u"Choose a cell"), std::u16string::npos) << "a chosen cell ends the notice";
    Key('V', {VK_CONTROL});
    EXPECT_EQ(Cell(tc_, 2, 0), "x");
    EXPECT_EQ(Cell(tc_, 3, 1), "w");
}

}  // namespace
}  // namespace commands_test
