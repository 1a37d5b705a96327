// The grid's drawn menus: items, enabled rules, widths and placement, the
// date-format submenu with its timing, the row-header menu per situation,
// the column list with its columns, scrolling and toggles, and drawing.

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/grid_input/input_fixture.h"
#include "grid/context_menu.h"
#include "shell/graphics_utils.h"
#include "shell/logger.h"

namespace {

using grid_input_test::InputTest;

std::string Utf8(const WCHAR* text) { return text ? platform::ToUtf8(std::u16string(text)) : std::string(); }

class MenuTest : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        GetSystemMenuMetrics(&itemHeight_, &fontSize_, 96);
    }

    ContextMenu& Menu() { return grid_->contextMenu; }

    // The widest label as the menu's font lays it out, with the room the
    // painter leaves around it (margins, inset, submenu arrow).
    float LabelRoom() {
        IDWriteFactory* factory = nullptr;
        if (FAILED(DWrite_GetSharedFactory(&factory))) return 0;
        const float s = grid_->dpiScale;
        float room = 0;
        for (int i = 0; i < Menu().itemCount; ++i) {
            const ContextMenuItem& item = Menu().items[i];
            if (item.isSeparator || !item.text) continue;
            IDWriteTextLayout* layout = nullptr;
            std::u16string text(item.text);
            if (FAILED(factory->CreateTextLayout(text.c_str(), static_cast<UINT32>(text.size()), Menu().menuTextFormat,
                                                 10000.0f, Menu().itemHeight, &layout)))
                continue;
            DWRITE_TEXT_METRICS m{};
            layout->GetMetrics(&m);
            layout->Release();
            room = std::max(room, m.widthIncludingTrailingWhitespace + 2 * Menu().menuMargin + 6 * s +
                                      (item.hasSubmenu ? 14 * s : 0));
        }
        factory->Release();
        return room;
    }

    // "id:label" per item, "-" for a separator, "!" marking a disabled item.
    std::vector<std::string> Items() {
        std::vector<std::string> out;
        for (int i = 0; i < Menu().itemCount; ++i) {
            const ContextMenuItem& item = Menu().items[i];
            if (item.isSeparator) {
                out.push_back("-");
                continue;
            }
            out.push_back((item.enabled ? "" : "!") + std::to_string(item.id) + ":" + Utf8(item.text));
        }
        return out;
    }

    // Centre of the index-th item's band in a stacked menu.
    float ItemY(int index) {
        float top = Menu().menuY;
        for (int i = 0; i < index; ++i) top += Menu().items[i].isSeparator ? grid_->dpiScale : Menu().itemHeight;
        return top + Menu().itemHeight / 2;
    }
    float MenuCentreX() { return Menu().menuX + Menu().menuWidth / 2; }

    // A release as the user makes it: after the opening click's guard time.
    void ClickItem(int index) {
        Headless_AdvanceClock(300);
        OnContextMenuClick(grid_, MenuCentreX(), ItemY(index), hwnd_);
    }

    // Column 1 holds dates the engine types as a date column.
    void MakeDateTable() {
        MakeTable(3, 4);
        for (int r = 0; r < 4; ++r) Set(r, 1, "2024-01-1" + std::to_string(r + 1));
        int32_t processed = 0;
        ASSERT_EQ(ss_detect_all_column_types(Handle(), &processed), 0);
        int32_t type = 0;
        ASSERT_EQ(ss_get_column_type(Handle(), 1, &type), 0);
        ASSERT_EQ(type, 5);
    }

    float itemHeight_ = 0, fontSize_ = 0;
};

TEST_F(MenuTest, CellMenuItemsFollowTheSelection) {
    MakeTable(3, 5);
    SetSingleSelection(grid_, 1, 2);
    OpenContextMenu(grid_, 200, 100, hwnd_);
    ASSERT_TRUE(Menu().isActive);
    EXPECT_EQ(Menu().contextType, kMenuCell);
    EXPECT_FLOAT_EQ(Menu().menuWidth, 150.0f);
    EXPECT_FLOAT_EQ(Menu().itemHeight, itemHeight_);
    EXPECT_FLOAT_EQ(Menu().menuHeight, 6 * itemHeight_);
    EXPECT_EQ(Menu().menuX, 200.0f);
    EXPECT_EQ(Menu().menuY, 100.0f);
    std::vector<std::string> items = Items();
    ASSERT_EQ(items.size(), 6u);
    // Copy, Cut and Paste depend on the clipboard; Edit and Delete on the selection.
    EXPECT_EQ(items[4], "4:Edit");
    EXPECT_EQ(items[5], "5:Delete");
    EXPECT_EQ(Utf8(Menu().items[0].text), "Copy");
    EXPECT_EQ(Utf8(Menu().items[1].text), "Copy As Markdown");
    EXPECT_EQ(Menu().items[1].id, 12);
    EXPECT_EQ(Utf8(Menu().items[2].text), "Cut");
    EXPECT_EQ(Utf8(Menu().items[3].text), "Paste");

    // A range selection greys Edit.
    CloseContextMenu(grid_);
    BeginMultiSelection(grid_, 0, 0);
    UpdateMultiSelection(grid_, 2, 3);
    EndMultiSelection(grid_);
    OpenContextMenu(grid_, 200, 100, hwnd_);
    EXPECT_EQ(Items()[4], "!4:Edit");
    EXPECT_EQ(Items()[5], "5:Delete");
}

TEST_F(MenuTest, MenusStayInsideTheView) {
    MakeTable(3, 5);
    float s = grid_->dpiScale;
    float rightLimit = kWidth - grid_->scrollbarSize - 4 * s;
    float bottomLimit = kHeight - grid_->scrollbarSize - grid_->bottomReserve - 4 * s;
    float height = 6 * itemHeight_;
    struct Case {
        float x, y, wantX, wantY;
    } cases[] = {
        {790, 100, rightLimit - 150, 100},                 // pushed left from the right edge
        {10, 100, grid_->rowHeaderWidth + 4 * s, 100},     // never over the row header
        {200, bottomLimit - 5, 200, bottomLimit - 5 - height},  // opens upward near the bottom
    };
    for (const Case& c : cases) {
        OpenContextMenu(grid_, c.x, c.y, hwnd_);
        EXPECT_FLOAT_EQ(Menu().menuX, c.wantX) << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(Menu().menuY, c.wantY) << c.x << "," << c.y;
        CloseContextMenu(grid_);
    }
    // With room neither below nor above, the menu sits on the bottom limit.
    grid_->bottomReserve = 400;
    OpenContextMenu(grid_, 200, 60, hwnd_);
    float top = grid_->headerTop + grid_->columnHeaderHeight + 4 * s;
    EXPECT_FLOAT_EQ(Menu().menuY, std::max(top, kHeight - grid_->scrollbarSize - 400 - 4 * s - height));
}

TEST_F(MenuTest, ColumnHeaderMenuAndTheColumnLimit) {
    MakeTable(3, 5);
    OpenColumnHeaderContextMenu(grid_, 200, 40, 1, hwnd_);
    EXPECT_EQ(Menu().contextType, kMenuColumnHeader);
    EXPECT_EQ(Menu().contextCol, 1);
    EXPECT_EQ(Items(), (std::vector<std::string>{"9:Insert Column Before", "10:Insert Column After",
                                                 "11:Delete Column"}));
    EXPECT_GE(Menu().menuWidth, 150.0f);
    EXPECT_GE(Menu().menuWidth, LabelRoom()) << "every label shows whole";
    CloseContextMenu(grid_);

    ASSERT_TRUE(Grid_SetDimensions(grid_, 52, 5));
    ASSERT_EQ(grid_->colCount, 52);
    OpenColumnHeaderContextMenu(grid_, 200, 40, 1, hwnd_);
    EXPECT_EQ(Items(), (std::vector<std::string>{"!9:Insert Column Before", "!10:Insert Column After",
                                                 "11:Delete Column"}));
    // A grey item does nothing and leaves the menu open.
    ClickItem(0);
    EXPECT_TRUE(Menu().isActive);
    EXPECT_EQ(grid_->colCount, 52);
}

TEST_F(MenuTest, DateColumnOffersTheEightFormats) {
    MakeDateTable();
    OpenColumnHeaderContextMenu(grid_, 200, 40, 1, hwnd_);
    std::vector<std::string> items = Items();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[3], "-");
    EXPECT_EQ(items[4], "100:Date Format");
    const ContextMenuItem& parent = Menu().items[4];
    ASSERT_TRUE(parent.hasSubmenu);
    ASSERT_EQ(parent.submenuCount, 8);
    std::vector<std::string> formats;
    for (int i = 0; i < parent.submenuCount; ++i)
        formats.push_back(std::to_string(parent.submenu[i].id) + ":" + Utf8(parent.submenu[i].text));
    EXPECT_EQ(formats, (std::vector<std::string>{
                           "107:yyyy-MM-dd (2027-08-31)", "106:dd.MM.yyyy (31.08.2027)", "111:dd-MM-yyyy (31-08-2027)",
                           "102:MM/dd/yyyy (08/31/2027)", "101:M/d/yyyy (8/31/2027)", "103:d/M/yyyy (31/8/2027)",
                           "105:d.M.yyyy (31.8.2027)", "110:yyyyMMdd (20270831)"}));
    // The menu's height counts the separator as one DIP.
    EXPECT_FLOAT_EQ(Menu().menuHeight, 4 * itemHeight_ + grid_->dpiScale);
    // Clicking the submenu's parent does nothing.
    ClickItem(4);
    EXPECT_TRUE(Menu().isActive);
}

TEST_F(MenuTest, SubmenuOpensBesideTheMenuAndClosesAfterADelay) {
    MakeDateTable();
    struct Case {
        float clickX;
        bool toTheLeft;
    } cases[] = {{100, false}, {700, true}};
    for (const Case& c : cases) {
        OpenColumnHeaderContextMenu(grid_, c.clickX, 40, 1, hwnd_);
        EXPECT_TRUE(ContextMenu_OnMouseMove(grid_, MenuCentreX(), ItemY(4)));
        ASSERT_TRUE(Menu().submenuActive);
        EXPECT_EQ(Menu().submenuParent, 4);
        EXPECT_FLOAT_EQ(Menu().submenuY, ItemY(4) - itemHeight_ / 2);
        EXPECT_FLOAT_EQ(Menu().submenuHeight, 8 * itemHeight_);
        if (c.toTheLeft)
            EXPECT_FLOAT_EQ(Menu().submenuX, Menu().menuX - 180 + 2);
        else
            EXPECT_FLOAT_EQ(Menu().submenuX, Menu().menuX + Menu().menuWidth - 2);
        // Hovering a format; the hit test covers the submenu.
        float subX = Menu().submenuX + 90, subY = Menu().submenuY + 2.5f * itemHeight_;
        EXPECT_TRUE(ContextMenu_HitTest(grid_, subX, subY));
        ContextMenu_OnMouseMove(grid_, subX, subY);
        EXPECT_EQ(Menu().submenuHovered, 2);
        CloseContextMenu(grid_);
    }

    // Leaving both: the submenu stays for 400 ms, judged on the next move.
    OpenColumnHeaderContextMenu(grid_, 100, 40, 1, hwnd_);
    ContextMenu_OnMouseMove(grid_, MenuCentreX(), ItemY(4));
    ASSERT_TRUE(Menu().submenuActive);
    float outX = 600, outY = 400;
    ASSERT_FALSE(ContextMenu_HitTest(grid_, outX, outY));
    ContextMenu_OnMouseMove(grid_, outX, outY);
    EXPECT_TRUE(Menu().submenuClosePending);
    Headless_AdvanceClock(399);
    ContextMenu_OnMouseMove(grid_, outX, outY);
    EXPECT_TRUE(Menu().submenuActive);
    // Coming back to the parent item cancels the closing.
    ContextMenu_OnMouseMove(grid_, MenuCentreX(), ItemY(4));
    EXPECT_FALSE(Menu().submenuClosePending);
    ContextMenu_OnMouseMove(grid_, outX, outY);
    Headless_AdvanceClock(400);
    EXPECT_TRUE(ContextMenu_OnMouseMove(grid_, outX, outY));
    EXPECT_FALSE(Menu().submenuActive);
    EXPECT_EQ(Menu().submenuParent, -1);
    EXPECT_TRUE(Menu().isActive);
}

TEST_F(MenuTest, ChoosingAFormatConvertsTheColumn) {
    MakeDateTable();
    OpenColumnHeaderContextMenu(grid_, 100, 40, 1, hwnd_);
    ContextMenu_OnMouseMove(grid_, MenuCentreX(), ItemY(4));
    ASSERT_TRUE(Menu().submenuActive);
    // "dd.MM.yyyy" is the second format.
    Headless_AdvanceClock(300);
    OnContextMenuClick(grid_, Menu().submenuX + 50, Menu().submenuY + 1.5f * itemHeight_, hwnd_);
    EXPECT_FALSE(Menu().isActive);
    EXPECT_EQ(Text(0, 1), "11.01.2024");
    EXPECT_EQ(Text(3, 1), "14.01.2024");

    // The engine refuses a column past the table's last: the menu still closes
    // and the shown dates stay as they were.
    OpenColumnHeaderContextMenu(grid_, 100, 40, 1, hwnd_);
    ContextMenu_OnMouseMove(grid_, MenuCentreX(), ItemY(4));
    Menu().contextCol = 702;
    int32_t converted = 0, failed = 0;
    ASSERT_NE(ss_convert_column_date_format(Handle(), 702, "yyyy-MM-dd", 1, &converted, &failed), 0);
    Headless_AdvanceClock(300);
    OnContextMenuClick(grid_, Menu().submenuX + 50, Menu().submenuY + 0.5f * itemHeight_, hwnd_);
    EXPECT_FALSE(Menu().isActive);
    EXPECT_EQ(Text(0, 1), "11.01.2024");
}

TEST_F(MenuTest, AReleaseRightAfterOpeningIsIgnored) {
    MakeTable(3, 5);
    SetSingleSelection(grid_, 1, 1);
    OpenContextMenu(grid_, 200, 100, hwnd_);
    // Edit opens the in-place editor, but not from the opening click's own release.
    Headless_AdvanceClock(249);
    OnContextMenuClick(grid_, MenuCentreX(), ItemY(4), hwnd_);
    EXPECT_TRUE(Menu().isActive);
    EXPECT_FALSE(grid_->editor.isActive);
    Headless_AdvanceClock(1);
    OnContextMenuClick(grid_, MenuCentreX(), ItemY(4), hwnd_);
    EXPECT_FALSE(Menu().isActive);
    EXPECT_TRUE(grid_->editor.isActive);
    EXPECT_EQ(grid_->editor.editColumn, 1);
    EXPECT_EQ(grid_->editor.editRow, 1);
}

TEST_F(MenuTest, RowHeaderMenuPerSituation) {
    MakeTable(2, 12);
    for (int r = 0; r < 12; ++r) Set(r, 1, r % 2 ? "odd" : "even");
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::vector<std::string> items;
        float width;
    } cases[] = {
        {"one row", [&] { SelectRow(grid_, 3); },
         {"6:Insert Row Before", "7:Insert Row After", "8:Delete Row"}, 150},
        {"three rows",
         [&] {
             int32_t rows[] = {1, 2, 5};
             ss_select_rows(Handle(), rows, 3);
         },
         {"14:Delete Selected Rows (3)"}, 150 * 1.45f},
        {"filtered, one row",
         [&] {
             Filter(1, "even");
             SelectRow(grid_, 0);
         },
         {"8:Delete Row"}, 150},
        {"collection filter, one row",
         [&] {
             ASSERT_EQ(ss_filter_clear_all(Handle()), 0);
             UpdateRowMapping(grid_);
             int32_t rows[] = {2, 4, 6};
             ss_select_rows(Handle(), rows, 3);
             ss_collection_add_selected(Handle());
             ss_collection_toggle_filter(Handle(), true);
             grid_->collectionFilterActive = 1;
             UpdateRowMapping(grid_);
             SelectRow(grid_, 1);
         },
         {"13:Remove From Collection", "8:Delete Row"}, 150 * 1.08f},
        {"collection filter, two rows",
         [&] {
             int32_t rows[] = {0, 2};
             ss_select_rows(Handle(), rows, 2);
         },
         {"15:Remove Selected From Collection (2)", "14:Delete Selected Rows (2)"}, 150 * 1.45f},
    };
    for (Case& c : cases) {
        c.setUp();
        OpenRowHeaderContextMenu(grid_, 30, 100, 1, hwnd_);
        EXPECT_EQ(Menu().contextType, kMenuRowHeader) << c.name;
        EXPECT_EQ(Menu().contextRow, 1) << c.name;
        EXPECT_EQ(Items(), c.items) << c.name;
        // Its own width, or wider when a label would not show whole.
        ASSERT_GT(LabelRoom(), 0) << c.name;
        EXPECT_FLOAT_EQ(Menu().menuWidth, std::max(c.width, LabelRoom())) << c.name;
        EXPECT_FLOAT_EQ(Menu().menuX, grid_->rowHeaderWidth + 4) << c.name;
        CloseContextMenu(grid_);
    }
}

TEST_F(MenuTest, SelectedRowsAreCountedFromTheWholeRowRanges) {
    MakeTable(2, 2000);
    struct Case {
        const char* name;
        std::vector<SS_Range> ranges;
        int count;
    } cases[] = {
        {"all rows", {{0, 0, 1999, kGridLastColumn}}, 2000},
        {"overlapping blocks", {{10, 0, 19, kGridLastColumn}, {15, 0, 24, kGridLastColumn}}, 15},
        {"unsorted blocks", {{100, 0, 100, kGridLastColumn}, {5, 0, 6, kGridLastColumn}}, 3},
        {"cells are not rows", {{0, 0, 9, 1}, {20, 0, 20, kGridLastColumn}}, 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ss_clear_selection(Handle()), 0);
        for (const SS_Range& range : c.ranges) ASSERT_EQ(ss_add_selection_range(Handle(), &range), 0);
        EXPECT_EQ(ContextMenu_CountSelectedRows(grid_), c.count) << c.name;
    }
    // The count agrees with asking row by row, also after Ctrl+A under a filter.
    for (int r = 0; r < 2000; r += 3) Set(r, 1, "x");
    Filter(1, "x");
    SelectAll(grid_);
    int perRow = 0;
    for (int r = 0; r < grid_->logicalRowCount; ++r) {
        int32_t selected = 0;
        ASSERT_EQ(ss_is_row_selected(Handle(), r, &selected), 0);
        perRow += selected;
    }
    EXPECT_EQ(perRow, 667);
    EXPECT_EQ(ContextMenu_CountSelectedRows(grid_), perRow);
}

TEST_F(MenuTest, ColumnListInOneOrTwoColumns) {
    struct Case {
        int columns;
        bool two;
        std::vector<std::string> first, second;  // labels of the first and last items of each column
    } cases[] = {
        {26, false, {"A", "Z"}, {}},
        {30, true, {"A", "Z"}, {"AA", "AD"}},
    };
    for (const Case& c : cases) {
        MakeTable(c.columns, 3);
        int32_t processed = 0;
        ASSERT_EQ(ss_detect_all_column_types(Handle(), &processed), 0);
        grid_->columns[2].isHidden = 1;
        OpenHamburgerMenu(grid_, hwnd_);
        ASSERT_TRUE(ContextMenu_IsHamburgerMenuOpen(grid_));
        EXPECT_TRUE(grid_->contextMenuHamburgerOpen);
        EXPECT_EQ(Menu().itemCount, c.columns + 2);
        EXPECT_EQ(Items()[0], "!0:Columns:");
        EXPECT_EQ(Items()[1], "-");
        EXPECT_EQ(Utf8(Menu().items[2].text), "\u2713  A");
        EXPECT_EQ(Utf8(Menu().items[4].text), "    C");
        EXPECT_EQ(Menu().items[4].id, 202);
        EXPECT_EQ(Utf8(Menu().items[2].secondText), "Text");
        EXPECT_EQ(Menu().twoColumns, c.two ? 1 : 0);
        EXPECT_EQ(Menu().firstColumnCount, c.two ? 28 : -1);
        EXPECT_FLOAT_EQ(Menu().menuWidth, c.two ? 260.0f : 130.0f);
        EXPECT_EQ(Menu().rowsNeeded, 26);
        EXPECT_FLOAT_EQ(Menu().menuX, 0.0f);
        EXPECT_FLOAT_EQ(Menu().menuY, grid_->headerTop + grid_->columnHeaderHeight + 4);
        // First row: A on the left, AA on the right in two columns.
        float rowY = Menu().menuY + itemHeight_ + 1 + itemHeight_ / 2;
        EXPECT_EQ(ContextMenu_ItemAtPoint(grid_, 20, rowY), 2);
        if (c.two) {
            EXPECT_EQ(Utf8(Menu().items[ContextMenu_ItemAtPoint(grid_, 140, rowY)].text), "\u2713  AA");
            EXPECT_EQ(Utf8(Menu().items[Menu().itemCount - 1].text), "\u2713  AD");
        }
        // The title and the separator are not items.
        EXPECT_EQ(ContextMenu_ItemAtPoint(grid_, 20, Menu().menuY + 2), -1);
        CloseContextMenu(grid_);
        EXPECT_FALSE(grid_->contextMenuHamburgerOpen);
        DestroyHostedGrid();
    }
}

TEST_F(MenuTest, ColumnListToggleHidesTheColumnAndStaysOpen) {
    MakeTable(4, 3);
    OpenHamburgerMenu(grid_, hwnd_);
    // Placed elsewhere by the user's earlier scrolling: a toggle keeps the place.
    Menu().menuY += 7;
    float x = Menu().menuX, y = Menu().menuY;
    float rowY = y + itemHeight_ + 1 + 1.5f * itemHeight_;  // second row: column B
    ASSERT_EQ(ContextMenu_ItemAtPoint(grid_, 20, rowY), 3);
    Headless_AdvanceClock(300);
    OnContextMenuClick(grid_, 20, rowY, hwnd_);
    EXPECT_TRUE(grid_->columns[1].isHidden);
    ASSERT_TRUE(Menu().isActive);
    EXPECT_EQ(Utf8(Menu().items[3].text), "    B");
    EXPECT_FLOAT_EQ(Menu().menuX, x);
    EXPECT_FLOAT_EQ(Menu().menuY, y);
    // The grid shows C where B was.
    EXPECT_FLOAT_EQ(Grid_ColumnLeft(grid_, 2), 100.0f);
    Headless_AdvanceClock(300);
    OnContextMenuClick(grid_, 20, rowY, hwnd_);
    EXPECT_FALSE(grid_->columns[1].isHidden);
    EXPECT_EQ(Utf8(Menu().items[3].text), "\u2713  B");
}

TEST_F(MenuTest, ColumnListScrollsWithTheWheel) {
    MakeTable(26, 3);
    // A short view: a few rows fit.
    grid_->bottomReserve = 300;
    OpenHamburgerMenu(grid_, hwnd_);
    ASSERT_TRUE(Menu().canScroll);
    int visible = Menu().visibleRows;
    ASSERT_GT(visible, 2);
    ASSERT_LT(visible, 26);
    float s = grid_->dpiScale;
    float available = (kHeight - grid_->scrollbarSize - 300 - 4 * s) - Menu().menuY;
    EXPECT_EQ(visible, static_cast<int>((available - (itemHeight_ + s)) / itemHeight_));
    float inside = Menu().menuY + Menu().menuHeight / 2;
    auto rowY = [&](int row) { return Menu().menuY + itemHeight_ + s + (row + 0.5f) * itemHeight_; };
    // At the top: the last row is the "more" arrow, not an item.
    EXPECT_EQ(ContextMenu_ItemAtPoint(grid_, 20, rowY(visible - 1)), -1);
    EXPECT_EQ(ContextMenu_ItemAtPoint(grid_, 20, rowY(0)), 2);
    // One notch down: the first row becomes the "back" arrow.
    EXPECT_TRUE(ContextMenu_OnWheel(grid_, 20, inside, -120));
    EXPECT_EQ(Menu().scrollOffset, 1);
    EXPECT_EQ(ContextMenu_ItemAtPoint(grid_, 20, rowY(0)), -1);
    EXPECT_EQ(ContextMenu_ItemAtPoint(grid_, 20, rowY(1)), 3);
    // Clamped at both ends; the end shows the last column.
    ContextMenu_OnWheel(grid_, 20, inside, -120 * 100);
    EXPECT_EQ(Menu().scrollOffset, 26 - visible + 1);
    EXPECT_EQ(Utf8(Menu().items[ContextMenu_ItemAtPoint(grid_, 20, rowY(visible - 1))].text), "\u2713  Z");
    ContextMenu_OnWheel(grid_, 20, inside, 120 * 100);
    EXPECT_EQ(Menu().scrollOffset, 0);
    // Outside the menu the wheel is not the menu's.
    EXPECT_FALSE(ContextMenu_OnWheel(grid_, 600, inside, -120));
    // A toggle keeps the scroll position.
    ContextMenu_OnWheel(grid_, 20, inside, -240);
    Headless_AdvanceClock(300);
    OnContextMenuClick(grid_, 20, rowY(1), hwnd_);
    EXPECT_EQ(Menu().scrollOffset, 2);
    EXPECT_TRUE(grid_->columns[2].isHidden);
}

TEST_F(MenuTest, ClosingClearsTheMenuAndTheHighlightedHeaders) {
    MakeTable(3, 5);
    grid_->menuRow = 2;
    grid_->menuColumn = 1;
    OpenColumnHeaderContextMenu(grid_, 200, 40, 1, hwnd_);
    Menu().openedByRightClick = 1;
    CloseContextMenu(grid_);
    EXPECT_FALSE(Menu().isActive);
    EXPECT_EQ(Menu().itemCount, 0);
    EXPECT_EQ(Menu().items, nullptr);
    EXPECT_EQ(Menu().menuTextFormat, nullptr);
    EXPECT_FALSE(Menu().openedByRightClick);
    EXPECT_EQ(grid_->menuRow, -1);
    EXPECT_EQ(grid_->menuColumn, -1);
    EXPECT_FALSE(ContextMenu_HitTest(grid_, 250, 50));
    // A new file closes an open menu.
    OpenContextMenu(grid_, 200, 100, hwnd_);
    Grid_ResetForNewFile(grid_);
    EXPECT_FALSE(Menu().isActive);
}

TEST_F(MenuTest, DrawsTheMenuWithItsHoverAndSubmenu) {
    MakeDateTable();
    OpenColumnHeaderContextMenu(grid_, 100, 40, 1, hwnd_);
    ContextMenu_OnMouseMove(grid_, MenuCentreX(), ItemY(4));
    ContextMenu_OnMouseMove(grid_, MenuCentreX(), ItemY(1));
    ASSERT_EQ(Menu().hoveredItem, 1);
    ASSERT_TRUE(Menu().submenuActive);
    Paint();
    // Hovered item band, a plain part of the menu, the submenu's body and the shadow.
    Pixel hover = At(Menu().menuX + Menu().menuWidth - 4, ItemY(1));
    EXPECT_TRUE(Near(hover, {217, 235, 255, 255}, 3)) << hover;
    Pixel body = At(Menu().menuX + Menu().menuWidth - 4, ItemY(2));
    EXPECT_TRUE(Near(body, kWhite)) << body;
    Pixel submenu = At(Menu().submenuX + Menu().submenuWidth - 6, Menu().submenuY + 3.5f * itemHeight_);
    EXPECT_TRUE(Near(submenu, kWhite)) << submenu;
    Pixel shadow = At(Menu().submenuX + Menu().submenuWidth + 1, Menu().submenuY + 20);
    EXPECT_LT(shadow.r, 230) << shadow;
    // Some label ink in the first item's band.
    bool ink = false;
    for (float x = Menu().menuX + 12; x < Menu().menuX + 80 && !ink; x += 1)
        for (float y = ItemY(0) - 5; y < ItemY(0) + 5 && !ink; y += 1) ink = At(x, y).r < 120;
    EXPECT_TRUE(ink);
    // Closed: the cells show again where the menu was.
    float hoverX = Menu().menuX + Menu().menuWidth - 4, hoverY = ItemY(1);
    CloseContextMenu(grid_);
    Paint();
    EXPECT_FALSE(Near(At(hoverX, hoverY), {217, 235, 255, 255}, 3));
}

}  // namespace
