// The tab container and its tab bar: tab limits, switching, closing, the
// bar's layout and its mouse areas, with entries that always match the tabs.

#include "frontend/platform_drawing/pixels.h"
#include "panels_fixture.h"

namespace {

// Checks that the tab container and the tab bar stay in step: each tab of the container has one
// bar entry at the same index, and both agree on the active one. Tests act either through the
// container's functions or by clicking the bar, then compare both records, the visibility of the
// table windows and two logs, one for main window messages and one for status bar bindings. Setup
// empties those logs after the first tab is created, so the counts cover what the test itself did.
class TabsTest : public PanelsTest {
protected:
    void SetUp() override {
        PanelsTest::SetUp();
        work = WorkArea_Create(main, 0, 0, 1000, 600);
        ASSERT_NE(work, nullptr);
        ASSERT_EQ(statusBarBindings().size(), 1u);  // the first tab, at creation
        EXPECT_EQ(statusBarBindings()[0], TabContainer_GetTableWindow(Panel_GetChild(work), 0));
        statusBarBindings().clear();
        // The container and the bar are borrowed from the work area, so teardown destroys the work
        // area alone.
        tabs = Panel_GetChild(work);
        bar = work->tabBar;
        Headless_PumpMessages();
        mainMessages().clear();
    }
    void TearDown() override {
        WorkArea_Destroy(work);
        PanelsTest::TearDown();
    }
    HWND table(int i) { return TabContainer_GetTableWindow(tabs, i); }
    // Tabs A ("Sheet1"), B and C with the given one active; messages so far dropped.
    void threeTabs(int active) {
        // Needs exactly one tab on entry, since the new ones must get the indexes 1 and 2.
        ASSERT_EQ(TabContainer_CreateTab(tabs, u"B"), 1);
        ASSERT_EQ(TabContainer_CreateTab(tabs, u"C"), 2);
        TabContainer_SetActiveTab(tabs, active);
        Headless_PumpMessages();
        mainMessages().clear();
        statusBarBindings().clear();
    }
    // The bar is 2 pixels high, so y 1 is its last row; x in pixels equals the layout's DIPs at 96
    // DPI.
    void clickBar(int x) {
        Headless_Click(0, at(bar->hwnd, x, 1));
        Headless_PumpMessages();
    }

    WorkArea* work = nullptr;
    TabContainer* tabs = nullptr;
    TabBar* bar = nullptr;
};

TEST_F(TabsTest, NewTabsWaitHiddenUntilActivatedAndTheLimitIs64) {
    ASSERT_EQ(TabContainer_GetTabCount(tabs), 1);
    EXPECT_EQ(bar->entryCount, 1);
    EXPECT_EQ(std::u16string(bar->entries[0].name), u"Sheet1");
    EXPECT_TRUE(IsWindowVisible(table(0)));

    // Creating returns the index of the new tab but does not activate it; the caller has to do
    // that separately.
    EXPECT_EQ(TabContainer_CreateTab(tabs, u"data.csv"), 1);
    EXPECT_FALSE(IsWindowVisible(table(1)));
    EXPECT_TRUE(statusBarBindings().empty()) << "the status bar stays with the active tab";
    EXPECT_EQ(tabs->activeTab, 0);
    EXPECT_EQ(std::u16string(bar->entries[1].name), u"data.csv");
    EXPECT_EQ(bar->activeEntry, 0);

    TabContainer_SetActiveTab(tabs, 1);
    Headless_PumpMessages();
    EXPECT_TRUE(IsWindowVisible(table(1)));
    EXPECT_FALSE(IsWindowVisible(table(0)));
    EXPECT_EQ(GetFocus(), table(1));
    EXPECT_EQ(TabContainer_GetActiveTable(tabs), TabContainer_GetTable(tabs, 1));
    EXPECT_EQ(bar->activeEntry, 1);
    EXPECT_EQ(countMain(WM_ACTIVE_TAB_CHANGED), 1);
    EXPECT_EQ(statusBarBindings().back(), table(1));

    // The active index again, or an invalid one: nothing happens, nothing is posted.
    for (int index : {1, -1, 2, 64}) TabContainer_SetActiveTab(tabs, index);
    // Messages posted to the main window reach the log only when pumped, so without this the
    // unchanged count would prove nothing.
    Headless_PumpMessages();
    EXPECT_EQ(countMain(WM_ACTIVE_TAB_CHANGED), 1);
    EXPECT_EQ(tabs->activeTab, 1);

    while (TabContainer_GetTabCount(tabs) < 64) ASSERT_GE(TabContainer_CreateTab(tabs, u"more"), 0);
    // A refused tab must leave no entry behind in the bar either, hence both counts below.
    EXPECT_EQ(TabContainer_CreateTab(tabs, u"65th"), -1);
    EXPECT_EQ(TabContainer_GetTabCount(tabs), 64);
    EXPECT_EQ(bar->entryCount, 64);
}

TEST_F(TabsTest, ClosingMovesTheActiveTabAsExpected) {
    EXPECT_FALSE(TabContainer_CloseTab(tabs, 0)) << "the only tab stays";
    EXPECT_EQ(TabContainer_GetTabCount(tabs), 1);

    struct Case {
        int active, close;
        int newActive;     // index after closing
        int newActiveWas;  // its index before
        bool announced;
    } cases[] = {
        {1, 1, 1, 2, true},   // B active, close B: C takes its place
        {2, 2, 1, 1, true},   // C active and last, close C: B
        {2, 0, 1, 2, false},  // close A while C is active: C stays active at index 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "active " << c.active << ", close " << c.close);
        threeTabs(c.active);
        // Closing shifts the indexes, so the window handle is kept beforehand as the tab's
        // identity. With C active at 2 and A closed at 0, table(2) is remembered and must be found
        // again as table(1).
        HWND expected = table(c.newActiveWas);
        ASSERT_TRUE(TabContainer_CloseTab(tabs, c.close));
        Headless_PumpMessages();
        EXPECT_EQ(TabContainer_GetTabCount(tabs), 2);
        EXPECT_EQ(tabs->activeTab, c.newActive);
        EXPECT_EQ(table(c.newActive), expected);
        EXPECT_TRUE(IsWindowVisible(expected));
        EXPECT_EQ(bar->entryCount, 2);
        EXPECT_EQ(bar->activeEntry, c.newActive);
        // The message announces a different active tab, not a different index: closing A while C
        // is active moves C from 2 to 1 and posts nothing.
        EXPECT_EQ(countMain(WM_ACTIVE_TAB_CHANGED), c.announced ? 1 : 0);
        if (c.announced) {
            EXPECT_EQ(GetFocus(), expected);
            ASSERT_FALSE(statusBarBindings().empty());
            EXPECT_EQ(statusBarBindings().back(), expected);
        }
        while (TabContainer_GetTabCount(tabs) > 1) TabContainer_CloseTab(tabs, 1);
        // Back to a single active tab, which the next round of threeTabs relies on.
        TabContainer_SetActiveTab(tabs, 0);
    }
    EXPECT_FALSE(TabContainer_CloseTab(tabs, -1));
    EXPECT_FALSE(TabContainer_CloseTab(tabs, 7));
}

TEST_F(TabsTest, BarIsATwoPixelBlackLineAt96Dpi) {
    Headless_PumpMessages();
    cairo_surface_t* picture = Headless_Capture(main);
    // Both ends and the middle of the 1000-pixel bar; black in rows 0 and 1 but not in row 2 fixes
    // the height at exactly two pixels.
    for (int x : {0, 500, 999}) {
        EXPECT_EQ(PixelAt(picture, x, 0), kBlack) << x;
        EXPECT_EQ(PixelAt(picture, x, 1), kBlack) << x;
        EXPECT_NE(PixelAt(picture, x, 2), kBlack) << x;
    }
    cairo_surface_destroy(picture);
}

TEST_F(TabsTest, NullRecordsChangeNothing) {
    EXPECT_EQ(TabContainer_CreateTab(nullptr, u"x"), -1);
    EXPECT_FALSE(TabContainer_CloseTab(nullptr, 0));
    EXPECT_EQ(TabContainer_GetTabCount(nullptr), 0);
    EXPECT_EQ(TabContainer_GetActiveTable(nullptr), nullptr);
    // A valid container with an index one past its only tab gives null, just as a null container
    // does.
    EXPECT_EQ(TabContainer_GetTable(tabs, 1), nullptr);
    EXPECT_FALSE(TabContainer_HasUnsavedChanges(nullptr));
    TabContainer_SetActiveTab(nullptr, 0);
    TabBar_SelectTab(nullptr, 0);
    EXPECT_EQ(TabBar_GetHeight(nullptr), 0);
    EXPECT_EQ(TabBar_GetHeight(bar), 2);
}

// A tab's width is its share of the space after the gaps, held between 80 and 200. Ten tabs have
// nine gaps of 2: (968 - 18) / 10 = 95. One tab would get 968 and is cut to 200. Twenty would get
// (968 - 38) / 20 = 46.5 and are raised to 80, which sets the compressed flag.
TEST_F(TabsTest, BarLayoutSqueezesTabsToTheMinimum) {
    struct Case {
        int entries;
        float width;
        bool compressed;
    } cases[] = {{1, 200, false}, {10, 95, false}, {20, 80, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        // A bar of its own without a container, so its entries are exactly those added here.
        TabBar* b = TabBar_Create(main, 1000);
        ASSERT_NE(b, nullptr);
        for (int i = 0; i < c.entries; ++i) TabBar_AddEntry(b, u"t");
        // 1000 - 28 (new-tab area) - 2 x 2 (spacing) = 968 DIPs for the tabs.
        const TabEntry& last = b->entries[c.entries - 1];
        EXPECT_FLOAT_EQ(last.rect.right - last.rect.left, c.width);
        // Each tab before the last takes its width plus a gap of 2: with ten tabs the last starts
        // at 2 + 9 x 97 = 875. With twenty it starts at 1560, beyond the 1000-wide bar.
        EXPECT_FLOAT_EQ(last.rect.left, 2 + (c.entries - 1) * (c.width + 2));
        // Tab rectangles begin above the bar's top edge, so their tops are negative.
        EXPECT_FLOAT_EQ(last.rect.top, -13);
        EXPECT_FLOAT_EQ(last.closeRect.left, last.rect.right - 20);
        EXPECT_FLOAT_EQ(last.closeRect.top, -7);
        EXPECT_EQ(b->compressed != 0, c.compressed);
        TabBar_Destroy(b);
    }
}

TEST_F(TabsTest, BarAreasMakeSelectAndCloseTheMatchingTab) {
    // The new-tab area is the last 28 of the 1000 pixels, so it starts at 972.
    clickBar(980);  // the new-tab area
    ASSERT_EQ(TabContainer_GetTabCount(tabs), 2);
    ASSERT_EQ(bar->entryCount, 2) << "the container's entry is the only one";
    EXPECT_EQ(std::u16string(bar->entries[1].name), u"Sheet2");
    EXPECT_EQ(tabs->activeTab, 0);

    clickBar(300);  // entry 1 (202..404 wide tabs start at 204)
    Headless_PumpMessages();
    EXPECT_EQ(tabs->activeTab, 1);
    EXPECT_EQ(bar->activeEntry, 1);
    EXPECT_EQ(countMain(WM_ACTIVE_TAB_CHANGED), 1);

    // A modified tab is not closed through its close area.
    HWND first = table(0), second = table(1);
    // The container learns of this flag through the table calls that the fixture installed.
    fakeOf(second)->modified = true;
    EXPECT_TRUE(TabContainer_HasUnsavedChanges(tabs));
    const int beeps = Headless_BeepCount();
    // Entry 1 ends at 404 and its close area begins 20 before that, at 384, so 390 falls inside.
    clickBar(390);  // entry 1's close area
    EXPECT_EQ(Headless_BeepCount(), beeps + 1);
    EXPECT_EQ(TabContainer_GetTabCount(tabs), 2);
    EXPECT_EQ(table(1), second);

    // An unmodified one is, and it is that very tab.
    fakeOf(second)->modified = false;
    clickBar(390);
    ASSERT_EQ(TabContainer_GetTabCount(tabs), 1);
    EXPECT_EQ(table(0), first);
    // The table window is destroyed with its tab and its fake record is freed with it, so
    // fakeOf(second) must not be used from here on.
    EXPECT_FALSE(IsWindow(second));
    EXPECT_EQ(bar->entryCount, 1);
    EXPECT_EQ(bar->activeEntry, 0);
    EXPECT_TRUE(IsWindowVisible(first));
}

}  // namespace
