// The menu bar: model and limits, geometry, opening and closing its dropdown
// with the mouse, item clicks and the Edit menu's states.

#include "host_window.h"

namespace {

class MenuBarTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        Open(u"Tamborix 0.94 | example.org", true);
        bar = host.menu;
    }

    // The centre of a top item, on the screen.
    POINT TopItemPoint(int index) const {
        const TopItem& item = bar->topItems[index];
        return Headless_ClientToScreen(bar->hwnd, static_cast<int>(item.x + item.width / 2), bar->barHeight / 2);
    }
    // The centre of a row of the open dropdown, on the screen.
    POINT RowPoint(int row) const {
        const MenuBarMenu& menu = bar->menus[bar->openedTopIndex];
        float y = 0;
        for (int i = 0; i < row; ++i) y += menu.items[i].separator ? bar->itemHeight / 2 : bar->itemHeight;
        float h = menu.items[row].separator ? bar->itemHeight / 2 : bar->itemHeight;
        return Headless_ClientToScreen(bar->dropdownHwnd, 40, static_cast<int>(y + h / 2));
    }
    void Press(POINT p) {
        Headless_MouseMove(p);
        Headless_MouseDown(0, p);
        Headless_PumpMessages();
    }
    void Release(POINT p) {
        Headless_MouseMove(p);
        Headless_MouseUp(0, p);
        Headless_PumpMessages();
        Headless_AdvanceClock(1000);  // the next press is not a double click
    }
    void Click(POINT p) {
        Press(p);
        Release(p);
    }
    float Measure(const char16_t* text, IDWriteTextFormat* format) {
        IDWriteTextLayout* layout = nullptr;
        EXPECT_EQ(DWrite_CreateTextLayout(dwrite, text, static_cast<UINT32>(std::u16string(text).size()), format,
                                          1000, 1000, &layout),
                  S_OK);
        DWRITE_TEXT_METRICS m{};
        DWrite_GetLayoutMetrics(layout, &m);
        layout->Release();
        return m.width;
    }

    MenuBar* bar = nullptr;
};

}  // namespace

TEST_F(MenuBarTest, ModelLayoutAndHeight) {
    // Font height −12 at 96 dpi: font size 13.2, row height 30.58, bar 30 pixels.
    EXPECT_FLOAT_EQ(bar->fontSize, 13.2f);
    EXPECT_NEAR(bar->itemHeight, 30.58f, 0.01f);
    EXPECT_EQ(MenuBar_GetHeight(bar), 30);
    RECT r{};
    GetWindowRect(bar->hwnd, &r);
    EXPECT_EQ(r.bottom - r.top, 30);
    EXPECT_EQ(r.top - kY, 28);  // right under the band
    EXPECT_EQ(MenuBar_GetHeight(nullptr), 0);

    ASSERT_EQ(bar->menuCount, 4);
    const char16_t* titles[] = {u"File", u"Edit", u"Tools", u"Help"};
    const int itemCounts[] = {7, 8, 3, 3};
    float x = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::u16string(bar->topItems[i].title), titles[i]);
        EXPECT_EQ(bar->menus[i].itemCount, itemCounts[i]);
        EXPECT_FLOAT_EQ(bar->topItems[i].x, x);
        EXPECT_NEAR(bar->topItems[i].width, 24 + 1.1f * Measure(titles[i], bar->itemFormat), 0.01f);
        x += bar->topItems[i].width;
    }
    const MenuBarItem& preferences = bar->menus[0].items[4];
    EXPECT_EQ(std::u16string(preferences.text), u"Preferences");
    EXPECT_FALSE(preferences.enabled);
    EXPECT_TRUE(bar->menus[0].items[3].separator);
    EXPECT_EQ(std::u16string(bar->menus[1].items[1].accelerator), u"Ctrl+Shift+C");

    // Hit tests: the first item's left edge, between items, below the bar.
    EXPECT_EQ(MenuBar_HitTestTopItem(bar, 0, 10), 0);
    EXPECT_EQ(MenuBar_HitTestTopItem(bar, static_cast<int>(bar->topItems[1].x) + 1, 10), 1);
    EXPECT_EQ(MenuBar_HitTestTopItem(bar, static_cast<int>(x) + 5, 10), -1);
    EXPECT_EQ(MenuBar_HitTestTopItem(bar, 5, 31), -1);
}

TEST_F(MenuBarTest, LimitsOfMenusAndItems) {
    MenuBar_AddMenu(bar, u"Fifth");
    EXPECT_EQ(bar->menuCount, 4);
    EXPECT_EQ(bar->topItemCount, 4);
    // Help (the last menu) holds 3; fill it to 16, then one more item and a separator are ignored.
    for (int i = bar->menus[3].itemCount; i < kMenuBarMaxItems; ++i) MenuBar_AddItem(bar, u"More", 900 + i, u"", true);
    EXPECT_EQ(bar->menus[3].itemCount, 16);
    MenuBar_AddItem(bar, u"Seventeenth", 999, u"", true);
    MenuBar_AddSeparator(bar);
    EXPECT_EQ(bar->menus[3].itemCount, 16);
    EXPECT_EQ(bar->menus[3].items[15].id, 915);

    // SetItemEnabled changes the first item with the id: Find, not Tools' Fuzzy Search.
    MenuBar_SetItemEnabled(bar, 400, false);
    EXPECT_FALSE(bar->menus[1].items[6].enabled);
    EXPECT_TRUE(bar->menus[2].items[1].enabled);
    MenuBar_SetItemEnabled(bar, 12345, false);  // no such id: nothing
}

TEST_F(MenuBarTest, PressAndReleaseOnATopItemKeepsItOpenASecondClickCloses) {
    Press(TopItemPoint(0));
    ASSERT_TRUE(bar->isDropdownOpen);
    EXPECT_EQ(bar->openedTopIndex, 0);
    EXPECT_TRUE(bar->topItems[0].opened);
    EXPECT_EQ(GetCapture(), bar->dropdownHwnd);
    Release(TopItemPoint(0));
    EXPECT_TRUE(bar->isDropdownOpen);

    // The dropdown opens under its top item, one row per item, half rows for separators.
    RECT r{};
    GetWindowRect(bar->dropdownHwnd, &r);
    POINT below = Headless_ClientToScreen(bar->hwnd, 0, 30);
    EXPECT_EQ(r.left, below.x);
    EXPECT_EQ(r.top, below.y);
    EXPECT_EQ(r.bottom - r.top, static_cast<int>(5 * bar->itemHeight + 2 * bar->itemHeight / 2));

    Press(TopItemPoint(0));
    EXPECT_TRUE(bar->isDropdownOpen);
    Release(TopItemPoint(0));
    EXPECT_FALSE(bar->isDropdownOpen);
    EXPECT_EQ(bar->openedTopIndex, -1);
    EXPECT_EQ(bar->dropdownHwnd, nullptr);
    EXPECT_FALSE(bar->topItems[0].opened);
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_TRUE(host.commands.empty());
}

TEST_F(MenuBarTest, HoverSwitchesTheOpenMenu) {
    Click(TopItemPoint(0));
    HWND fileDropdown = bar->dropdownHwnd;
    Headless_MouseMove(TopItemPoint(1));
    Headless_PumpMessages();
    EXPECT_EQ(bar->openedTopIndex, 1);
    EXPECT_FALSE(IsWindow(fileDropdown));
    EXPECT_TRUE(IsWindowVisible(bar->dropdownHwnd));
    EXPECT_FALSE(bar->topItems[0].opened);
    EXPECT_TRUE(bar->topItems[1].opened);
    // A release over another top item opens it too.
    Press(TopItemPoint(1));
    Release(TopItemPoint(3));
    EXPECT_EQ(bar->openedTopIndex, 3);
}

TEST_F(MenuBarTest, ItemClicksPostOnlyEnabledItemsPressedAndReleasedOnTheSameRow) {
    Click(TopItemPoint(0));
    // Preferences is disabled: the dropdown stays open and nothing is posted.
    Click(RowPoint(4));
    EXPECT_TRUE(bar->isDropdownOpen);
    // Pressed on Open, released on Save: nothing.
    Press(RowPoint(0));
    Release(RowPoint(1));
    EXPECT_TRUE(bar->isDropdownOpen);
    Headless_PumpMessages();
    EXPECT_TRUE(host.commands.empty());
    // A separator row counts as outside the items: closes without a command.
    Click(RowPoint(3));
    EXPECT_FALSE(bar->isDropdownOpen);
    EXPECT_TRUE(host.commands.empty());

    // Save posts its id to the owner and closes.
    Click(TopItemPoint(0));
    Click(RowPoint(1));
    EXPECT_FALSE(bar->isDropdownOpen);
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(LOWORD(host.commands[0]), 103);
    EXPECT_EQ(HIWORD(host.commands[0]), 0);
}

TEST_F(MenuBarTest, ClicksOutsideCloseTheDropdown) {
    struct Case {
        const char* where;
        POINT point;
    } cases[] = {
        {"band", At(300, 14)},
        {"far below", At(600, 400)},
        {"bar beyond the items", Headless_ClientToScreen(bar->hwnd, 900, 10)},
    };
    for (const Case& c : cases) {
        Click(TopItemPoint(2));
        ASSERT_TRUE(bar->isDropdownOpen) << c.where;
        Click(c.point);
        EXPECT_FALSE(bar->isDropdownOpen) << c.where;
    }
    // A right click closes too.
    Click(TopItemPoint(2));
    Headless_Click(1, At(600, 400));
    Headless_PumpMessages();
    EXPECT_FALSE(bar->isDropdownOpen);
    EXPECT_TRUE(host.commands.empty());
}

TEST_F(MenuBarTest, EditMenuFollowsTheEditState) {
    host.canCopy = 0;
    host.canPaste = 1;
    Click(TopItemPoint(1));
    const MenuBarMenu& edit = bar->menus[1];
    EXPECT_FALSE(edit.items[0].enabled);  // Copy
    EXPECT_FALSE(edit.items[1].enabled);  // Copy as Markdown
    EXPECT_TRUE(edit.items[2].enabled);   // Paste
    EXPECT_FALSE(edit.items[4].enabled);  // Edit
    EXPECT_TRUE(edit.items[6].enabled);   // Find
    Click(RowPoint(0));  // Copy is grey: nothing
    EXPECT_TRUE(host.commands.empty());

    // The grey text: the Copy row's darkest pixel is grey, Paste's is near black.
    auto darkest = [&](int row) {
        POINT p = RowPoint(row);
        ScreenToClient(bar->dropdownHwnd, &p);
        cairo_surface_t* picture = Headless_Capture(bar->dropdownHwnd);
        int best = 255;
        for (int x = 12; x < 100; ++x)
            for (int y = p.y - 8; y < p.y + 8; ++y) best = std::min(best, PixelAt(picture, x, y).g);
        cairo_surface_destroy(picture);
        return best;
    };
    Headless_PumpMessages();
    EXPECT_GT(darkest(0), 130);
    EXPECT_LT(darkest(2), 60);

    // Width: 3 margins + widest text + widest shortcut + 40.
    RECT r{};
    GetWindowRect(bar->dropdownHwnd, &r);
    float expected = 36 + Measure(u"Copy as Markdown", bar->itemFormat) +
                     Measure(u"Ctrl+Shift+C", bar->acceleratorFormat) + 40;
    EXPECT_EQ(r.right - r.left, static_cast<int>(expected));
    Click(At(600, 400));

    // With something copyable and nothing to paste, the states turn.
    host.canCopy = 1;
    host.canPaste = 0;
    Click(TopItemPoint(1));
    EXPECT_TRUE(edit.items[0].enabled);
    EXPECT_TRUE(edit.items[1].enabled);
    EXPECT_FALSE(edit.items[2].enabled);
    EXPECT_TRUE(edit.items[4].enabled);
    Click(RowPoint(1));
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(LOWORD(host.commands[0]), 205);
}

TEST_F(MenuBarTest, PaintsHoverAndOpenHighlight) {
    Pixel background = Colour(0.96f, 0.96f, 0.96f);
    Pixel highlight = Colour(0.9f, 0.93f, 0.96f);
    int t = TitleBar_HeightPixels(&host.title);
    int helpX = static_cast<int>(bar->topItems[3].x) + 2;
    EXPECT_TRUE(Near(Captured(helpX, t + 2), background, 2));
    // The 1-DIP lines lie on pixel edges: half covered, between the line's grey and the background.
    EXPECT_NEAR(Captured(helpX, t + 29).g, (204 + 245) / 2, 6);  // the bar's bottom line
    Headless_MouseMove(TopItemPoint(3));
    EXPECT_TRUE(Near(Captured(helpX, t + 2), highlight, 2));
    Headless_MouseLeaveAll();
    EXPECT_TRUE(Near(Captured(helpX, t + 2), background, 2));

    // Open: the top item stays highlighted; the hovered row of the dropdown is too.
    Click(TopItemPoint(3));
    Headless_MouseMove(RowPoint(0));
    Headless_PumpMessages();
    EXPECT_EQ(bar->dropdownHover, 0);
    EXPECT_TRUE(Near(Captured(helpX, t + 2), highlight, 2));
    cairo_surface_t* dropdown = Headless_Capture(bar->dropdownHwnd);
    EXPECT_TRUE(Near(PixelAt(dropdown, 4, 4), highlight, 2));
    EXPECT_NEAR(PixelAt(dropdown, 0, 40).g, (179 + 255) / 2, 6);  // the border
    cairo_surface_destroy(dropdown);
}

TEST_F(MenuBarTest, DrawingSurvivesALostDevice) {
    Click(TopItemPoint(0));
    Headless_PumpMessages();
    PlatformD2D_LoseDevice();
    // The paint that meets the loss drops the targets; the next one draws with new ones.
    TitleBar_Invalidate(&host.title);
    InvalidateRect(bar->dropdownHwnd, nullptr, FALSE);
    InvalidateRect(bar->hwnd, nullptr, FALSE);
    Headless_PumpMessages();
    // Changes drawn after the loss show that new targets were made.
    host.title.closePressed = 1;
    TitleBar_Invalidate(&host.title);
    Headless_MouseMove(RowPoint(0));
    Headless_PumpMessages();
    cairo_surface_t* dropdown = Headless_Capture(bar->dropdownHwnd);
    EXPECT_TRUE(Near(PixelAt(dropdown, 4, 4), Colour(0.9f, 0.93f, 0.96f), 2));
    cairo_surface_destroy(dropdown);
    EXPECT_TRUE(Near(Captured(kW - 29, 4), Colour(0.612f, 0.639f, 0.686f), 2));
    // The bar too: closing the dropdown takes the open highlight off File.
    Click(At(600, 400));
    EXPECT_TRUE(Near(Captured(4, TitleBar_HeightPixels(&host.title) + 2), Colour(0.96f, 0.96f, 0.96f), 2));
}

TEST_F(HostTest, MenuBarWithoutWindowOrDrawingResources) {
    Open(u"Tamborix 0.94 | example.org");
    LOGFONTW font{};
    font.lfHeight = -18;
    // No owner: the child window cannot be made.
    EXPECT_EQ(MenuBar_Create(nullptr, 0, 0, 100, d2d, dwrite, &font, 1.5f, 144), nullptr);

    // No drawing factory: a bar without resources that neither paints nor measures, yet works.
    MenuBar* bare = MenuBar_Create(host.hwnd, 0, 43, 400, nullptr, dwrite, &font, 1.5f, 144);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(MenuBar_GetHeight(bare), 45);  // (13.2 × 1.5 + 8) × 1.1 × 1.5, truncated
    EXPECT_EQ(bare->renderTarget, nullptr);
    MenuBar_BuildMenus(bare);
    EXPECT_FLOAT_EQ(bare->topItems[1].x, 24.0f);  // unmeasured titles count as width 0
    InvalidateRect(bare->hwnd, nullptr, FALSE);
    Headless_PumpMessages();
    MenuBar_OpenDropdown(bare, 3);
    Headless_PumpMessages();
    EXPECT_TRUE(bare->isDropdownOpen);
    MenuBar_OpenDropdown(bare, 7);  // out of range: ignored
    EXPECT_EQ(bare->openedTopIndex, 3);
    MenuBar_Destroy(bare);
    EXPECT_EQ(GetCapture(), nullptr);
}
