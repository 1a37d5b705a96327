// The table control's window: creation, painting after a lost device, no
// repeated paints without a target, size, DPI and the repaint-loop warning.

#include <cairo.h>

#include "frontend/platform_drawing/pixels.h"
#include "grid/grid_rows.h"
#include "grid/viewport_cache.h"
#include "panels/search_box.h"
#include "platform/d2d.h"
#include "shell/tab_container.h"
#include "table_fixture.h"

namespace table_test {
namespace {

// A header cell's fill differs from the white cleared background.
bool HeaderPainted(HWND host) {
    cairo_surface_t* picture = Headless_Capture(host);
    const Pixel p = PixelAt(picture, 100, 10);
    cairo_surface_destroy(picture);
    return !Near(p, kWhite, 4);
}

TEST_F(TableTest, NewTabHasGridFocusAndCaretTimer) {
    TableControl* tc = MakeTable();
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->grid->colCount, 26);
    EXPECT_EQ(tc->grid->rowCount, 100);
    EXPECT_EQ(tc->client, tc->grid->spreadsheet);
    ASSERT_NE(tc->client, nullptr);
    EXPECT_NE(tc->client->handle, nullptr);
    EXPECT_EQ(GetFocus(), tc->hwnd);
    EXPECT_EQ(tc->caretTimerId, IDT_CARET);
    EXPECT_NE(tc->eventQueue, nullptr);
    EXPECT_EQ(tc->loading, 0);
    EXPECT_EQ(tc->operationCount, 0);

    // Timer 2 fires every 500 ms and nothing else is pending once painted.
    Headless_PumpMessages();
    Headless_AdvanceClock(499);
    EXPECT_EQ(Headless_PumpMessages(), 0);
    Headless_AdvanceClock(1);
    EXPECT_GE(Headless_PumpMessages(), 1);
}

TEST_F(TableTest, DestroyingTheWindowFreesTheRecord) {
    TableControl* tc = MakeTable();
    HWND hwnd = tc->hwnd;
    TableControl_Destroy(tc);
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(TableTest, LostDeviceRebuildsTargetAndNextPaintDraws) {
    TableControl* tc = MakeTable();
    Headless_PumpMessages();
    ASSERT_TRUE(HeaderPainted(host_));

    PlatformD2D_LoseDevice();
    TableControl_Invalidate(tc);
    Headless_PumpMessages();  // this paint's EndDraw reports the loss and rebuilds
    ASSERT_NE(tc->renderTarget, nullptr);
    EXPECT_NE(tc->grid->headerBrush, nullptr);
    EXPECT_NE(tc->grid->cellFormat, nullptr);
    // The rebuilt target draws: the header comes back after the picture is cleared.
    ASSERT_EQ(tc->renderTarget->GetPixelSize().width, static_cast<UINT32>(kWidth));
    tc->renderTarget->BeginDraw();
    tc->renderTarget->Clear(D2D1::ColorF(1, 1, 1, 1));
    ASSERT_EQ(tc->renderTarget->EndDraw(), S_OK);
    ASSERT_FALSE(HeaderPainted(host_));
    TableControl_Invalidate(tc);
    Headless_PumpMessages();
    EXPECT_TRUE(HeaderPainted(host_));
}

TEST_F(TableTest, WithoutTargetPaintIsValidatedOnce) {
    TableControl* tc = MakeTable();
    Headless_PumpMessages();
    TableControl_ReleaseDeviceResources(tc);
    ASSERT_EQ(tc->renderTarget, nullptr);
    TableControl_Invalidate(tc);
    EXPECT_EQ(Headless_PumpMessages(), 1);  // one WM_PAINT
    EXPECT_EQ(Headless_PumpMessages(), 0);  // and it does not come back
}

TEST_F(TableTest, ResizeRelaysTargetAndReloadsViewport) {
    TableControl* tc = MakeTable();
    Headless_PumpMessages();
    tc->grid->cacheValid = 1;
    TableControl_Move(tc, 0, 0, 600, 300);
    EXPECT_EQ(tc->width, 600);
    EXPECT_EQ(tc->height, 300);
    const D2D1_SIZE_U size = tc->renderTarget->GetPixelSize();
    EXPECT_EQ(size.width, 600u);
    EXPECT_EQ(size.height, 300u);
    EXPECT_EQ(tc->grid->cacheValid, 0);

    // A move alone keeps the size.
    TableControl_Move(tc, 10, 20, 600, 300);
    EXPECT_EQ(tc->x, 10);
    EXPECT_EQ(tc->y, 20);
    EXPECT_EQ(tc->renderTarget->GetPixelSize().width, 600u);
}

TEST_F(TableTest, HighDpiScalesScrollbarAndMetrics) {
    TableControl* tc = MakeTable();
    EXPECT_EQ(tc->scrollbarWidth, 20);
    Headless_SetDpi(host_, 144);
    TableControl_UpdateDPI(tc);
    EXPECT_FLOAT_EQ(tc->scaleX, 1.5f);
    EXPECT_EQ(tc->scrollbarWidth, 30);
    EXPECT_FLOAT_EQ(tc->grid->dpiScale, 1.5f);
    TableControl_OnSize(tc, 900, 600);
    EXPECT_EQ(tc->scrollbarWidth, 30);
}

TEST_F(TableTest, QuickPaintsOnlyWarn) {
    TableControl* tc = MakeTable();
    // The first paints start viewport loads whose landing paints again: they
    // settle before paints are counted.
    ASSERT_TRUE(PumpUntil([&] {
        const ExcelGrid* grid = tc->grid;
        return ViewportCache_RunningLoaders(tc->grid) == 0 && !grid->loaded.present && grid->cacheValid &&
               !grid->needsFullLoad && !grid->pendingRequest;
    }));
    auto paintAfter = [&](DWORD ms) {
        Headless_AdvanceClock(ms);
        TableControl_Invalidate(tc);
        Headless_PumpMessages();
    };
    paintAfter(500);  // a paint after a pause starts the count again
    EXPECT_LE(TableControl_QuickPaintCount(), 1);
    const int warningsBefore = TableControl_RepaintLoopWarnings();
    // Quick paints (a pump may paint twice when a viewport load lands) count up
    // to the warning, which starts the count again.
    int before = 0, pumps = 0;
    while (TableControl_RepaintLoopWarnings() == warningsBefore && pumps < 100) {
        before = TableControl_QuickPaintCount();
        paintAfter(10);
        ++pumps;
    }
    EXPECT_EQ(TableControl_RepaintLoopWarnings(), warningsBefore + 1);
    EXPECT_GE(before, 49);
    EXPECT_LE(before, 50);
    EXPECT_GE(pumps, 26);
    EXPECT_LE(TableControl_QuickPaintCount(), 1);
    // Painting goes on after the warning.
    ASSERT_TRUE(HeaderPainted(host_));
    paintAfter(200);
    EXPECT_LE(TableControl_QuickPaintCount(), 1);
}

// Timer 4 draws the table again at every tick only for running work the
// table shows: the grid's own changes on a worker and the search box's
// search of a column show their progress in the status bar alone, the box's
// own states only need the box drawn again, and the table is drawn again
// when they end.
TEST_F(TableTest, TimerFourDrawsTheTableOnlyForRunningWorkItShows) {
    TableControl* tc = MakeTable();
    ExcelGrid* grid = tc->grid;
    OpenSearchBox(grid);
    LayoutSearchBox(grid, static_cast<float>(tc->width), static_cast<float>(tc->height));
    const auto settled = [&] { return ViewSettled(tc); };
    enum Drawn { kNothing, kSearchBand, kWhole };
    // What a tick leaves to draw again while the slot is taken.
    const auto tickDraws = [&](int32_t* owner) {
        const int slot = AllocateSlot(grid);
        *owner = slot;
        EXPECT_GE(slot, 0);
        EXPECT_TRUE(settled());
        SendMessageW(tc->hwnd, WM_TIMER, TIMER_ID_ASYNC_OPERATIONS, 0);
        RECT update{};
        const bool invalid = GetUpdateRect(tc->hwnd, &update, FALSE);
        FreeSlot(grid, slot);
        *owner = -1;
        if (!invalid) return kNothing;
        return update.top > 0 && update.top >= static_cast<LONG>(grid->searchBox.y) - 4 ? kSearchBand : kWhole;
    };
    int32_t loadSlot = -1;
    SearchBox& box = grid->searchBox;
    const struct {
        const char* name;
        int32_t* owner;
        int32_t* state;  // set while the slot is taken
        Drawn drawn;
    } cases[] = {
        {"an undo or redo", &grid->historyStepSlot, nullptr, kNothing},
        {"a row deletion", &grid->rowDeleteSlot, nullptr, kNothing},
        {"an index rebuild", &grid->indexRebuildSlot, nullptr, kNothing},
        {"steps queued behind a change", &grid->queuedStepSlot, nullptr, kNothing},
        {"a search of the column", &box.columnSearchSlot, nullptr, kNothing},
        {"the column's basic index build for a search", &box.columnIndexSlot, nullptr, kNothing},
        {"a Search All, whose mark the box shows", &box.asyncSearchSlot, &box.searchRunning, kSearchBand},
        {"a fuzzy index build, whose percentage the box shows", &box.hmtBuildSlot, &box.hmtIndexBuilding, kSearchBand},
        {"work the table itself shows", &loadSlot, nullptr, kWhole},
    };
    for (const auto& c : cases) {
        if (c.state) *c.state = 1;
        EXPECT_EQ(tickDraws(c.owner), c.drawn) << c.name;
        if (c.state) *c.state = 0;
    }
}

}  // namespace
}  // namespace table_test

namespace table_test {
namespace {

// The tab container makes its tabs through the window class; the control's
// calls answer for them.
// Once a wheel scroll has ended, the view its last frame drew from the cache
// is not drawn again (the load of the view, if any, repaints on arrival); a
// view drawn without a valid cache is, and a frame still to come draws it.
TEST_F(TableTest, ScrollEndDrawsTheViewAgainOnlyWhenItsLastFrameLackedTheCache) {
    TableControl* tc = MakeTable();
    ExcelGrid* grid = tc->grid;
    const struct {
        const char* name;
        bool cacheValid;
        bool frameWaiting;
        bool scrolledUndrawn;
        bool drawn;
    } cases[] = {
        {"the last frame drew the view from the cache", true, false, false, false},
        {"the view was drawn without a valid cache", false, false, false, true},
        {"a wheel frame is still to come", false, true, false, false},
        {"the picture shown is of another scroll than the view's", true, false, true, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ViewSettled(tc)) << c.name;
        if (!c.cacheValid) {
            InvalidateViewportCache(grid);
            ValidateRect(tc->hwnd, nullptr);
        }
        if (c.scrolledUndrawn) {
            // The scroll's paint did not come: the picture shows the view one row up.
            Grid_SetScrollPosition(grid, true, static_cast<int64_t>(grid->scrollY) + Grid_GetLogicalRowHeight(grid, 0));
            ValidateRect(tc->hwnd, nullptr);
        }
        tc->wheelFrameWaiting = c.frameWaiting ? 1 : 0;
        grid->lastUpdateTick = 1;
        SendMessageW(tc->hwnd, WM_TIMER, IDT_SCROLL_END, 0);
        EXPECT_EQ(GetUpdateRect(tc->hwnd, nullptr, FALSE) != FALSE, c.drawn) << c.name;
        if (!c.cacheValid) EXPECT_EQ(grid->lastUpdateTick, 0u) << c.name << ": the next paint loads at once";
        // The next case starts from a view loaded again, past the loads' pace.
        tc->wheelFrameWaiting = 0;
        Headless_AdvanceClock(1000);
        InvalidateViewportCache(grid);
    }
}

TEST_F(TableTest, TabContainerTabsAreTableControls) {
    ASSERT_TRUE(TabContainer_RegisterClass(nullptr));
    TabContainer* container = TabContainer_Create(host_, 0, 0, kWidth, kHeight);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(TabContainer_CreateTab(container, u"one"), 0);
    TableControl* tc = TabContainer_GetTable(container, 0);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->grid->colCount, 26);
    EXPECT_FALSE(TabContainer_IsTabModified(container, 0));
    tc->modified = 1;
    EXPECT_TRUE(TabContainer_IsTabModified(container, 0));
    Headless_SetDpi(host_, 192);
    TabContainer_SetDpi(container, 192);
    EXPECT_EQ(tc->scrollbarWidth, 40);
    // The container places its tabs itself; the control follows the new size.
    TabContainer_Resize(container, 640, 360);
    EXPECT_EQ(tc->width, 640);
    EXPECT_EQ(tc->height, 360);
    EXPECT_EQ(tc->renderTarget->GetPixelSize().width, 640u);
    EXPECT_EQ(tc->renderTarget->GetPixelSize().height, 360u);
    TabContainer_Destroy(container);
}

}  // namespace
}  // namespace table_test
