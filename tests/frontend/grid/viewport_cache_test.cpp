// The viewport cache: debounce modes, ranges, background loads (real
// threads, waited for by painting until a condition holds), pending
// requests, cancellation, the stale guard and number texts.

#include "grid_fixture.h"

namespace grid_test {
namespace {

TEST(ViewportCacheModes, RowCountChoosesTheDelay) {
    for (auto [rows, delay] : {std::pair{100000, 30u}, std::pair{100001, 75u}}) {
        ExcelGrid* grid = CreateGrid(2, rows);
        EXPECT_EQ(grid->debounceDelay, delay) << rows;
        EXPECT_EQ(grid->debounceMode, rows > 100000 ? 2 : 0);
        DestroyGrid(grid);
    }
}

TEST(ViewportCacheText, NumbersAreShownAsTheEnginePrintsThem) {
    struct Case {
        double number;
        const char16_t* text;
    } cases[] = {{3, u"3"}, {3.25, u"3.25"}, {1e16, u"1e+16"}, {-42, u"-42"}, {0.1, u"0.1"}};
    for (const Case& c : cases) {
        SS_CellValue value{};
        value.type = SS_VALUE_NUMBER;
        value.number = c.number;
        EXPECT_EQ(ViewportCache_DisplayText(value), c.text) << c.number;
    }
    SS_CellValue text{};
    text.type = SS_VALUE_TEXT;
    std::snprintf(text.text, sizeof text.text, "%s", "K\xc3\xb6ln");
    EXPECT_EQ(ViewportCache_DisplayText(text), u"K\u00f6ln");
    SS_CellValue empty{};
    EXPECT_EQ(ViewportCache_DisplayText(empty), u"");
}

class CacheTest : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        MakeGrid(8, 2000);
        for (int r = 0; r < 2000; r += 1) Set(r, 1, "r" + std::to_string(r));
        Set(0, 0, "3");
    }
    bool Loaded() { return grid_->cacheValid && !grid_->asyncActive.load(); }
    // Waits, without painting, until every loader has handed its table over.
    void WaitForLoaders() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ViewportCache_RunningLoaders(grid_) > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }
};

TEST_F(CacheTest, FirstPaintLoadsTheViewThenStaysQuiet) {
    ASSERT_TRUE(PaintUntil([&] { return Loaded(); }));
    const WCHAR* top = GetFromViewportCache(grid_, 1, 5);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(std::u16string(top), u"r5");
    // The first load of an invalid cache is the visible range; the padded one follows.
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && !grid_->needsFullLoad && grid_->cacheEndCol == 8; }));
    int started = grid_->loadsStarted;
    GridContentRect content = Grid_GetContentRect(grid_, kWidth, kHeight);
    Headless_AdvanceClock(100);
    EXPECT_FALSE(RequestAsync(grid_, content.width, content.height));  // inside the cache: no thread
    EXPECT_EQ(grid_->loadsStarted, started);
}

TEST_F(CacheTest, JumpLoadsTheVisibleRangeFirstThenThePaddedOne) {
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && !grid_->needsFullLoad; }));
    GridContentRect content = Grid_GetContentRect(grid_, kWidth, kHeight);
    Grid_SetScrollPosition(grid_, true, 29 * 1000);
    Headless_AdvanceClock(100);
    ASSERT_TRUE(RequestAsync(grid_, content.width, content.height));
    CacheRange visible = ViewportCache_ComputeVisibleRange(grid_, content.width, content.height);
    EXPECT_EQ(grid_->reqStartRow, visible.startRow);
    EXPECT_EQ(grid_->reqStartRow, 1000);
    ASSERT_TRUE(PaintUntil([&] { return grid_->cacheValid && grid_->cacheStartRow == 1000; }));
    CacheRange padded = ViewportCache_ComputeRange(grid_, content.width, content.height);
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && grid_->cacheStartRow == padded.startRow; }));
    EXPECT_EQ(grid_->cacheStartRow, 980);
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 985)), u"r985");
}

// A load that only widens the cache around a view drawn whole asks for a
// paint of one pixel, which takes it in; a load that a paint left cells
// blank for has the view drawn again, also when it ended while that paint drew.
TEST_F(CacheTest, ALoadRedrawsTheViewOnlyForCellsAPaintLeftBlank) {
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && !grid_->needsFullLoad; }));
    GridContentRect content = Grid_GetContentRect(grid_, kWidth, kHeight);
    // What the window has to draw again once a padded load has ended.
    const auto drawnAfterLoad = [&](bool blanksLeft) {
        ValidateRect(hwnd_, nullptr);
        grid_->needsFullLoad = 1;
        Headless_AdvanceClock(100);
        if (blanksLeft) ViewportCache_CellLeftBlank(grid_);  // as a paint does while the load runs
        EXPECT_TRUE(RequestAsync(grid_, content.width, content.height));
        WaitForLoaders();
        RECT update{};
        EXPECT_TRUE(GetUpdateRect(hwnd_, &update, FALSE));
        EXPECT_TRUE(PaintUntil([&] { return Loaded() && !grid_->loaded.present; }));
        return update;
    };
    RECT update = drawnAfterLoad(false);
    EXPECT_EQ(update.right - update.left, 1);
    EXPECT_EQ(update.bottom - update.top, 1);
    update = drawnAfterLoad(true);
    EXPECT_GT(update.right - update.left, 1);
    EXPECT_GT(update.bottom - update.top, 1);
    EXPECT_EQ(grid_->blanksAwaitLoad.load(), 0);

    // The load ended, its table not yet taken in, while a paint left cells
    // blank for it: that paint's end has the view drawn again.
    ValidateRect(hwnd_, nullptr);
    grid_->needsFullLoad = 1;
    Headless_AdvanceClock(100);
    ASSERT_TRUE(RequestAsync(grid_, content.width, content.height));
    WaitForLoaders();
    ASSERT_TRUE(grid_->loaded.present);
    ValidateRect(hwnd_, nullptr);
    ViewportCache_CellLeftBlank(grid_);
    ViewportCache_PaintEnded(grid_);
    ASSERT_TRUE(GetUpdateRect(hwnd_, &update, FALSE));
    EXPECT_GT(update.right - update.left, 1);
    grid_->blanksAwaitLoad.store(0);
}

TEST_F(CacheTest, RequestsDuringALoadLeaveOnePendingWithTheNewestSize) {
    Headless_AdvanceClock(100);
    ASSERT_TRUE(RequestAsync(grid_, 500, 300));
    // The loader may finish at any moment: only while it runs are requests kept.
    Headless_AdvanceClock(10);
    bool storedFirst = !RequestAsync(grid_, 400, 200) && grid_->pendingRequest;
    Headless_AdvanceClock(10);
    bool storedSecond = !RequestAsync(grid_, 600, 350) && grid_->pendingRequest;
    if (storedFirst && storedSecond) {
        EXPECT_EQ(grid_->pendingWidth, 600.0f);
        EXPECT_EQ(grid_->pendingHeight, 350.0f);
    }
    // Painting adopts the load and then serves the pending request.
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && !grid_->pendingRequest && !grid_->needsFullLoad; }));
}

TEST_F(CacheTest, APendingViewTheCacheAlreadyHoldsIsDropped) {
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && !grid_->pendingRequest && !grid_->needsFullLoad; }));
    const int started = grid_->loadsStarted;
    // Kept while a load ran (a paint during a slow load), for a view the landed load holds.
    grid_->pendingRequest = 1;
    grid_->pendingWidth = 200;
    grid_->pendingHeight = 100;
    EXPECT_TRUE(PaintUntil([&] { return !grid_->pendingRequest; }, 1000)) << "the pending view stays unserved";
    EXPECT_EQ(grid_->loadsStarted, started);
}

TEST_F(CacheTest, StopAllDiscardsRunningLoadsAndInvalidationReloads) {
    Headless_AdvanceClock(100);
    ASSERT_TRUE(RequestAsync(grid_, 700, 400));
    StopAllAsync(grid_, 3000);
    EXPECT_EQ(ViewportCache_RunningLoaders(grid_), 0);
    EXPECT_FALSE(ViewportCache_AdoptLoaded(grid_));
    EXPECT_EQ(grid_->cacheValid, 0);
    ASSERT_TRUE(PaintUntil([&] { return Loaded(); }));
    InvalidateViewportCache(grid_);
    EXPECT_EQ(grid_->lastUpdateTick, 0u);
    ASSERT_TRUE(PaintUntil([&] { return Loaded(); }));
}

TEST_F(CacheTest, FilterPastTheLoadStartDropsTheLoad) {
    // Load rows around 1000, then let a filter leave only a few rows.
    Grid_SetScrollPosition(grid_, true, 29 * 1000);
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && grid_->cacheStartRow >= 980; }));
    Set(3, 2, "x");
    Headless_AdvanceClock(100);
    grid_->needsFullLoad = 1;
    ASSERT_TRUE(RequestAsync(grid_, 700, 400));
    ASSERT_EQ(ss_filter_apply_pattern(Handle(), 2, "x", false), 0);
    UpdateRowMapping(grid_);
    ASSERT_LT(Grid_GetLogicalRowCount(grid_), 10);
    // Wait for the loader, then adopt: its start row lies past the displayed rows.
    WaitForLoaders();
    ViewportCache_AdoptLoaded(grid_);
    EXPECT_EQ(grid_->cacheValid, 0);
}

// A loader that handed its table over just before the table changed (an
// undo, say) read the old cells, or some old and some new: the change's
// invalidation drops that table, so the next paint loads the cells anew.
TEST_F(CacheTest, ALoadHandedOverBeforeAChangeIsNotInstalledAfterIt) {
    Headless_AdvanceClock(100);
    ASSERT_TRUE(RequestAsync(grid_, 700, 400));
    WaitForLoaders();
    ASSERT_EQ(ViewportCache_RunningLoaders(grid_), 0);
    Set(5, 1, "changed");
    InvalidateViewportCache(grid_);
    EXPECT_FALSE(ViewportCache_AdoptLoaded(grid_));
    EXPECT_EQ(grid_->cacheValid, 0);
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 5)), u"changed");
    ASSERT_TRUE(PaintUntil([&] { return Loaded(); }));
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 5)), u"changed");
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 6)), u"r6");
}

// A cell stored while a load of the view runs or waits to be installed
// (the padded load that follows the first one, say): that load read the
// cell before the edit, and installing it would show the old text until
// the next reload.
TEST_F(CacheTest, ACellStoredDuringALoadIsNotTakenBackByIt) {
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && !grid_->needsFullLoad; }));
    ASSERT_TRUE(ViewportCache_Contains(grid_, 1, 5));
    Headless_AdvanceClock(100);
    grid_->needsFullLoad = 1;
    ASSERT_TRUE(RequestAsync(grid_, 700, 400));
    WaitForLoaders();
    ASSERT_TRUE(Grid_SetCellValue(grid_, 1, 5, u"typed"));
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 5)), u"typed");
    ViewportCache_AdoptLoaded(grid_);
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 5)), u"typed") << "the load read before the edit was installed";
    ASSERT_TRUE(PaintUntil([&] { return Loaded() && !grid_->needsFullLoad; }));
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 5)), u"typed");
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 6)), u"r6");
}

TEST_F(CacheTest, ResetForANewFileLeavesNoLoaderRunning) {
    ASSERT_TRUE(PaintUntil([&] { return Loaded(); }));
    Grid_SetScrollPosition(grid_, true, 29 * 1500);
    Headless_AdvanceClock(100);
    ASSERT_TRUE(RequestAsync(grid_, 700, 400));
    Grid_ResetForNewFile(grid_);
    EXPECT_EQ(ViewportCache_RunningLoaders(grid_), 0);
    EXPECT_EQ(grid_->cacheValid, 0);
    EXPECT_EQ(grid_->scrollY, 0.0f);
    EXPECT_FALSE(ViewportCache_AdoptLoaded(grid_));
}

TEST_F(CacheTest, SynchronousFillReadsTheVisibleRange) {
    grid_->fileLoading = 1;
    EXPECT_FALSE(UpdateViewportCache(grid_, 700, 400));
    grid_->fileLoading = 0;
    EXPECT_FALSE(UpdateViewportCache(grid_, 0, 400));
    grid_->lastUpdateTick = 0;
    ASSERT_TRUE(UpdateViewportCache(grid_, 700, 400));
    EXPECT_EQ(std::u16string(GetFromViewportCache(grid_, 0, 0)), u"3");
    EXPECT_EQ(std::u16string(GetFromViewportCache(grid_, 1, 10)), u"r10");
    // Empty cells inside the range are held as empty; the range ends at the
    // engine's last used column.
    EXPECT_TRUE(ViewportCache_Contains(grid_, 0, 10));
    EXPECT_EQ(GetFromViewportCache(grid_, 0, 10), nullptr);
    EXPECT_FALSE(ViewportCache_Contains(grid_, 3, 10));
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 3, 10)), u"");
}

TEST_F(CacheTest, StressSwapsDuringPaintsAndDestroysUnderRunningLoaders) {
    // Scroll on every frame so that loads are superseded, finish and swap
    // while painting goes on; then destroy the grid with loaders in flight.
    for (int i = 0; i < 60; ++i) {
        Grid_SetScrollPosition(grid_, true, (i * 977) % (29 * 1900));
        Headless_AdvanceClock(i % 3 == 0 ? 100 : 4);
        Paint();
        if (grid_->cacheValid) {
            int row = Grid_LogicalRowAt(grid_, grid_->scrollY);
            std::u16string text = GetCellValue(grid_, 1, row);
            EXPECT_EQ(text, u"r" + Wide(std::to_string(row)));
        }
    }
    Headless_AdvanceClock(100);
    Grid_SetScrollPosition(grid_, true, 29 * 10);
    RequestAsync(grid_, 700, 400);
    DestroyHostedGrid();  // joins every loader before the record goes
    for (int round = 0; round < 5; ++round) {
        MakeGrid(4, 500);
        for (int r = 0; r < 50; ++r) Set(r * 10, 1, "x");
        Headless_AdvanceClock(100);
        RequestAsync(grid_, 700, 400);
        Grid_SetScrollPosition(grid_, true, 29 * 300);
        Headless_AdvanceClock(100);
        InvalidateViewportCache(grid_);
        RequestAsync(grid_, 700, 400);
        DestroyHostedGrid();
    }
}

}  // namespace
}  // namespace grid_test
