// The content area, work area and sidebar: layout with and without the
// sidebar, the edge drag and its limits, the close button and failures.

#include "frontend/platform_drawing/pixels.h"
#include "panels_fixture.h"

namespace {

// Drives a content area, 1000 by 600 pixels and placed at y 50 of the main window, through real
// input and checks the results in window rectangles, captured pixels and logged messages. Each
// test starts with the sidebar hidden; showing it takes width from the work area, and dragging its
// right edge moves the work area's left edge with it. The close button does not hide anything
// here: it sends a command to the main window, which merely logs it. Since input and layout are
// checked after the message queue runs, each step pumps before it measures.
class ContentAreaTest : public PanelsTest {
protected:
    void SetUp() override {
        PanelsTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &d2d)));
        ASSERT_TRUE(SUCCEEDED(DWrite_GetSharedFactory(&dwrite)));
        area = ContentArea_Create(main, 0, 50, 1000, 600, d2d, dwrite);
        ASSERT_NE(area, nullptr);
        Headless_PumpMessages();
    }
    void TearDown() override {
        // The area goes first, while the two factories it was given still exist, and the base
        // class comes last because it resets the headless platform.
        ContentArea_Destroy(area);
        Com_Release(d2d);
        Com_Release(dwrite);
        PanelsTest::TearDown();
    }
    // Screen coordinates, which equal main window coordinates because the main window sits at 0,
    // 0.
    RECT workRect() {
        RECT r{};
        GetWindowRect(area->workArea->hwnd, &r);
        return r;
    }
    // Both positions are client coordinates of the sidebar, whose left edge stays at x 0, so fromX
    // must lie just inside the current right edge: 248 for a width of 250. The pump after the
    // press lets the sidebar begin the drag before the pointer moves.
    void drag(int fromX, int toX) {
        HWND s = area->sidebar->hwnd;
        Headless_MouseMove(at(s, fromX, 100));
        Headless_MouseDown(0, at(s, fromX, 100));
        Headless_PumpMessages();
        Headless_MouseMove(at(s, toX, 100));
        Headless_PumpMessages();
        Headless_MouseUp(0, at(s, toX, 100));
        Headless_PumpMessages();
    }

    ID2D1Factory* d2d = nullptr;
    IDWriteFactory* dwrite = nullptr;
    ContentArea* area = nullptr;
};

TEST_F(ContentAreaTest, HiddenSidebarLeavesTheWholeWidthToTheWorkArea) {
    EXPECT_FALSE(ContentArea_IsSidebarVisible(area));
    RECT r = workRect();
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right - r.left, 1000);
    EXPECT_EQ(r.bottom - r.top, 600);
    // A new work area holds "Sheet1" with its entry; the tab container sits under the 2-pixel bar.
    TabContainer* tabs = Panel_GetChild(Panel_GetChild(area));
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(TabContainer_GetTabCount(tabs), 1);
    EXPECT_EQ(area->workArea->tabBar->entryCount, 1);
    EXPECT_EQ(std::u16string(area->workArea->tabBar->entries[0].name), u"Sheet1");
    RECT t{};
    GetWindowRect(tabs->hwnd, &t);
    EXPECT_EQ(t.top - r.top, 2);
    EXPECT_EQ(t.bottom - t.top, 598);
    EXPECT_EQ(Panel_GetChild(static_cast<ContentArea*>(nullptr)), nullptr);
    EXPECT_EQ(Panel_GetChild(static_cast<WorkArea*>(nullptr)), nullptr);
    EXPECT_EQ(Sidebar_GetWidth(nullptr), 0.0f);
}

TEST_F(ContentAreaTest, EdgeDragStaysWithinLimitsAndSurvivesToggling) {
    ContentArea_SetSidebarVisible(area, true);
    Headless_PumpMessages();
    EXPECT_EQ(workRect().left, 250);
    EXPECT_EQ(workRect().right, 1000);

    // An unlimited drag would give 750 pixels; the width stops at 300, leaving 1000 - 300 = 700
    // for the work area.
    drag(248, 748);  // +500 pixels
    EXPECT_EQ(area->sidebar->width, 300);
    EXPECT_EQ(workRect().left, 300);
    EXPECT_EQ(workRect().right - workRect().left, 700);

    // The grip has moved with the edge, so this drag starts at 298, and the negative target shows
    // the lower limit of 200.
    drag(298, -400);  // far left
    EXPECT_EQ(area->sidebar->width, 200);
    EXPECT_EQ(workRect().left, 200);

    ContentArea_SetSidebarVisible(area, false);
    Headless_PumpMessages();
    EXPECT_EQ(workRect().left, 0);
    EXPECT_EQ(workRect().right - workRect().left, 1000);
    ContentArea_SetSidebarVisible(area, true);
    Headless_PumpMessages();
    // The dragged width outlives hiding: the sidebar returns at 200, not at its initial 250.
    EXPECT_EQ(Sidebar_GetWidth(area->sidebar), 200.0f);
    EXPECT_EQ(workRect().left, 200);
}

TEST_F(ContentAreaTest, CloseButtonAsksTheMainWindowToToggleTheSidebar) {
    ContentArea_SetSidebarVisible(area, true);
    Headless_PumpMessages();
    // The close button spans 214.1..244 DIPs of the 250-pixel sidebar at 96 DPI.
    Headless_Click(0, at(area->sidebar->hwnd, 230, 14));
    Headless_PumpMessages();
    EXPECT_EQ(countMain(WM_COMMAND, 306), 1);
    Headless_Click(0, at(area->sidebar->hwnd, 100, 14));  // the title: nothing
    Headless_PumpMessages();
    // Counts commands of every id, so a total still at 1 proves that the click on the title sent
    // none.
    EXPECT_EQ(countMain(WM_COMMAND), 1);
}

TEST_F(ContentAreaTest, SidebarDrawsItsHeaderAndHoveredCloseButton) {
    ContentArea_SetSidebarVisible(area, true);
    Headless_PumpMessages();
    // Takes a new capture on each call, so a pixel read after a pump shows the latest state.
    auto pixel = [&](int x, int y) {
        cairo_surface_t* picture = Headless_Capture(main);
        Pixel p = PixelAt(picture, x, 50 + y);  // the content area sits at y 50
        cairo_surface_destroy(picture);
        return p;
    };
    EXPECT_TRUE(Near(pixel(0, 27), {20, 58, 107, 255}, 4)) << pixel(0, 27);  // gradient start
    EXPECT_TRUE(Near(pixel(100, 100), {250, 250, 250, 255}, 2)) << pixel(100, 100);
    EXPECT_TRUE(Near(pixel(217, 3), {229, 231, 235, 255}, 2)) << pixel(217, 3);
    Headless_MouseMove(at(area->sidebar->hwnd, 217, 3));
    Headless_PumpMessages();
    EXPECT_TRUE(area->sidebar->closeHover);
    EXPECT_TRUE(Near(pixel(217, 3), {252, 165, 165, 255}, 2)) << pixel(217, 3);
    // Leaving the button must also repaint it, or the hover colour would stay.
    Headless_MouseMove(at(area->sidebar->hwnd, 100, 100));
    Headless_PumpMessages();
    EXPECT_TRUE(Near(pixel(217, 3), {229, 231, 235, 255}, 2)) << pixel(217, 3);
}

TEST_F(ContentAreaTest, MissingFactoriesAreReportedInADebugBox) {
    // One missing factory of the two is enough for a refusal: here the first, in the next call the
    // second.
    EXPECT_EQ(ContentArea_Create(main, 0, 0, 100, 100, nullptr, dwrite), nullptr);
    EXPECT_EQ(Sidebar_Create(main, 0, 0, 100, 100, d2d, nullptr), nullptr);
    const auto& boxes = Headless_MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, u"ContentArea_Create: NULL D2D factories passed!");
    EXPECT_EQ(boxes[1].text, u"Sidebar_Create: NULL D2D factories passed!");
    EXPECT_EQ(boxes[0].caption, u"Debug");
    EXPECT_EQ(boxes[0].type & MB_ICONMASK, MB_ICONERROR);
}

}  // namespace
