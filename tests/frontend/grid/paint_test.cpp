// Painting read back from the surface: header fills, badges, hidden columns,
// merged regions, selection, the end of the table, formula results; the
// scrollbars; and the fading highlights.

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"

#include "grid/grid_animations.h"
#include "grid/grid_input.h"
#include "grid/grid_scrollbars.h"
#include "grid_fixture.h"

namespace grid_test {
namespace {

// Default layout: header band 3..28, content from y 28, row header 60 wide,
// columns 100 wide, rows 29 high.
constexpr float kTop = 28.0f;
constexpr Pixel kMarked = {255, 255, 204, 255};
constexpr Pixel kMenu = {186, 219, 240, 255};
constexpr Pixel kFiltered = {217, 235, 250, 255};
constexpr Pixel kHeader = {230, 230, 230, 255};

bool AnyPixel(cairo_surface_t* s, int x0, int y0, int x1, int y1, const std::function<bool(Pixel)>& test) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (test(PixelAt(s, x, y))) return true;
    return false;
}

using GridPaint = GridTest;

TEST_F(GridPaint, HeaderFillsForMarkedMenuAndFilteredColumns) {
    MakeGrid(5, 20);
    grid_->markedColumn = 0;
    grid_->menuColumn = 1;
    grid_->filterTexts[2] = new WCHAR[2]{u'x', 0};
    grid_->filterHeld = {0, 0, 1, 0, 0};  // the engine holds column 2's filter
    Paint();
    EXPECT_TRUE(Near(At(60 + 92, 8), kMarked, 3)) << At(60 + 92, 8);
    EXPECT_TRUE(Near(At(160 + 92, 8), kMenu, 3)) << At(160 + 92, 8);
    EXPECT_TRUE(Near(At(260 + 92, 8), kFiltered, 3)) << At(260 + 92, 8);
    EXPECT_TRUE(Near(At(360 + 92, 8), kHeader, 3)) << At(360 + 92, 8);
    // The marked column's cells are tinted too.
    EXPECT_TRUE(Near(At(60 + 50, kTop + 60), Pixel{255, 255, 229, 255}, 3)) << At(110, kTop + 60);
}

TEST_F(GridPaint, TypeBadges) {
    const std::pair<int, WCHAR> letters[] = {{0, 0},     {1, 0},     {2, u'T'}, {3, u'N'}, {4, u'B'}, {5, u'D'},
                                             {6, u'H'}, {7, u'D'}, {8, u'G'}, {9, 0},    {10, u'E'}, {11, 0}};
    for (auto [code, letter] : letters) EXPECT_EQ(Grid_TypeBadgeLetter(code), letter) << code;

    MakeGrid(3, 5);
    Set(1, 0, "12");
    Set(1, 1, "12");
    ASSERT_EQ(ss_set_column_type(Handle(), 0, 3), 0) << ss_get_last_error(Handle());
    ASSERT_EQ(ss_set_column_type(Handle(), 1, 0), 0);
    // The badges come with the view's load, which the first paint starts.
    ASSERT_TRUE(PaintUntil([&] { return grid_->cacheValid && !grid_->asyncActive.load(); }));
    Paint();
    auto grey = [](Pixel p) { return p.r < 200 && std::abs(p.r - p.g) < 8 && std::abs(p.g - p.b) < 8; };
    EXPECT_TRUE(AnyPixel(surface_, 62, 4, 72, 16, grey));     // "N" on column A
    EXPECT_FALSE(AnyPixel(surface_, 162, 4, 172, 16, grey));  // none for an empty type

    // While a write holds the table the paint asks the engine nothing: it
    // ends with the badges and cells it had. The holder lets go after a
    // minute in any case, and says whether it had to.
    std::atomic<bool> held{false}, release{false}, gaveUp{false};
    std::thread writer([&] {
        std::unique_lock<spreadsheet::c_api::HandleLock> edit(static_cast<SpreadsheetWrapper*>(Handle())->dataLock);
        held = true;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!release && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gaveUp = !release;
    });
    while (!held) std::this_thread::yield();
    Paint();
    release = true;
    writer.join();
    EXPECT_FALSE(gaveUp) << "the paint waited for the write";
    EXPECT_TRUE(AnyPixel(surface_, 62, 4, 72, 16, grey));
    EXPECT_FALSE(AnyPixel(surface_, 162, 4, 172, 16, grey));
}

TEST_F(GridPaint, HiddenColumnTakesNoRoom) {
    MakeGrid(4, 10, false);
    grid_->columns[1].isHidden = 1;
    grid_->markedColumn = 2;
    grid_->filtersVisible = 1;
    grid_->activeFilterColumn = 2;
    Paint();
    // Column C now starts where B would: header, filter box and cells.
    EXPECT_TRUE(Near(At(160 + 92, 8), kMarked, 3)) << At(252, 8);
    EXPECT_TRUE(Near(At(160 + 50, 40), Pixel{230, 237, 245, 255}, 3)) << At(210, 40);
    EXPECT_TRUE(Near(At(160 + 50, kTop + 25 + 60), Pixel{255, 255, 229, 255}, 3)) << At(210, kTop + 85);
    EXPECT_FALSE(Near(At(260 + 50, kTop + 25 + 60), Pixel{255, 255, 229, 255}, 3));
}

TEST_F(GridPaint, MergedRegionOverUnequalWidthsIsOneRectangle) {
    MakeGrid(4, 10);
    grid_->columns[0].width = 50;
    grid_->columns[1].width = 150;
    grid_->columns[2].width = 80;
    Set(1, 0, "merged");
    ASSERT_EQ(ss_merge_cells(Handle(), 1, 0, 2, 2), 0) << ss_get_last_error(Handle());
    // The text comes with the view's load, which the first paint starts.
    ASSERT_TRUE(PaintUntil([&] { return grid_->cacheValid && !grid_->asyncActive.load(); }));
    float row1Mid = kTop + 29 + 14;
    // No inner grid lines inside the 3 x 2 region ...
    EXPECT_EQ(At(60 + 50 - 1, row1Mid + 29), kWhite);
    EXPECT_EQ(At(60 + 200 - 1, row1Mid), kWhite);
    EXPECT_EQ(At(60 + 220, kTop + 58 - 1), kWhite);
    // ... its right and bottom edges are drawn where the columns and rows end,
    EXPECT_NE(At(60 + 280 - 1, row1Mid), kWhite);
    EXPECT_NE(At(60 + 220, kTop + 87 - 1), kWhite);
    // ... and the rows outside it keep their lines.
    EXPECT_NE(At(60 + 50 - 1, kTop + 87 + 14), kWhite);
    // Its text is drawn once, from the top-left cell.
    auto dark = [](Pixel p) { return p.r < 100; };
    EXPECT_TRUE(AnyPixel(surface_, 64, static_cast<int>(kTop + 29 + 4), 200, static_cast<int>(kTop + 29 + 25), dark));
}

TEST_F(GridPaint, SelectionFillAndBorder) {
    MakeGrid(4, 10);
    Set(0, 0, "a");
    SS_Range range = {2, 2, 1, 1};  // corners in either order
    ASSERT_EQ(ss_set_selection(Handle(), &range), 0) << ss_get_last_error(Handle());
    Grid_RefreshSelectionRanges(grid_);
    Paint();
    EXPECT_TRUE(Near(At(60 + 150, kTop + 29 + 20), Pixel{214, 230, 250, 255}, 4)) << At(210, kTop + 49);
    EXPECT_TRUE(Near(At(60 + 250, kTop + 58 + 20), Pixel{214, 230, 250, 255}, 4));
    EXPECT_EQ(At(60 + 350, kTop + 29 + 20), kWhite);
    Pixel border = At(60 + 100, kTop + 29 + 20);
    EXPECT_LT(border.r, 120);
    EXPECT_GT(border.b, 200);
}

TEST_F(GridPaint, LastRowPaintedAtTheEndAndHugeTextsClipped) {
    MakeGrid(3, 100);
    std::string huge(200, 'W');
    Set(99, 0, huge + "\n" + huge);
    Set(98, 1, "\x01\x02 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d e\xcc\x81");
    UpdateD2DScrollbars(grid_, kWidth, kHeight);
    Grid_SetScrollPosition(grid_, true, grid_->vScrollbar.contentSize - grid_->vScrollbar.viewportSize);
    ASSERT_TRUE(PaintUntil([&] { return grid_->cacheValid && grid_->cacheEndRow == 100; }));
    float bottom = kHeight - 20;
    EXPECT_TRUE(Near(At(5, bottom - 5), kHeader, 3)) << At(5, bottom - 5);
    // The long text stays inside its cell: the next column's cell is blank.
    EXPECT_EQ(At(160 + 50, bottom - 12), kWhite);
    auto dark = [](Pixel p) { return p.r < 100; };
    EXPECT_TRUE(AnyPixel(surface_, 64, static_cast<int>(bottom - 25), 158, static_cast<int>(bottom - 4), dark));
}

// A seven-digit row number does not fit the row header at its size: it is
// drawn on one line (smaller), never broken over two.
TEST_F(GridPaint, RowNumbersPastAMillionStayOnOneLine) {
    MakeGrid(3, 1000100, false);  // rows enough below row 1000001 to fill the view
    auto inkRows = [&](int row) {
        int first = -1, last = -1;
        const int top = static_cast<int>(kTop) + row * 29;
        for (int y = top + 1; y < top + 28; ++y)
            for (int x = 0; x < 58; ++x)
                if (PixelAt(surface_, x, y).r < 100) {
                    if (first < 0) first = y;
                    last = y;
                    break;
                }
        return first < 0 ? 0 : last - first + 1;
    };
    Paint();
    const int single = inkRows(1);  // "2"
    ASSERT_GT(single, 0);
    grid_->scrollY = 1000000.0 * 29;  // row 1000001 on top
    Paint();
    const int wide = inkRows(0);
    EXPECT_GT(wide, 0);
    EXPECT_LE(wide, single + 1) << "the number broke over two lines";
}

// Far down a long table, row tops pass the offsets a float holds to the DIP
// (2^24): every row must still sit on its own grid line, with its own text,
// and a click must land on the row drawn under it. Without an engine the
// table can be as long as a paged one, also with a row map showing every
// second row; with one, the in-memory sheet's limit is reached with tall rows.
TEST_F(GridPaint, RowsAtTheEndOfALongTableAreDrawnAndHitWhereTheyBelong) {
    struct Case {
        int physicalRows;
        int height;
        bool engine;
        bool everySecondRow;  // a row map shows the odd physical rows only
    } cases[] = {{5000000, 29, false, false}, {8000000, 29, false, true}, {1048576, 200, true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.physicalRows);
        MakeGrid(2, k.physicalRows, k.engine);
        grid_->rows.assign(0, GridRowStore::kEnd, k.height);
        if (k.everySecondRow) {
            grid_->logicalRowCount = k.physicalRows / 2;
            grid_->logicalToPhysicalRowMap = new int32_t[static_cast<size_t>(grid_->logicalRowCount)];
            grid_->physicalToLogicalRowMap = new int32_t[static_cast<size_t>(k.physicalRows)];
            for (int p = 0; p < k.physicalRows; ++p) grid_->physicalToLogicalRowMap[p] = p % 2 ? p / 2 : -1;
            for (int l = 0; l < grid_->logicalRowCount; ++l) grid_->logicalToPhysicalRowMap[l] = 2 * l + 1;
            grid_->filterActive = 1;
        }
        Grid_RowHeightsChanged(grid_);
        const int rows = Grid_GetLogicalRowCount(grid_);
        // Text in every second row of the last sixteen: the rows between stay blank.
        if (k.engine)
            for (int r = rows - 16; r < rows; r += 2) Set(r, 0, "WWWWWW");
        UpdateD2DScrollbars(grid_, kWidth, kHeight);
        Grid_SetScrollPosition(grid_, true, grid_->vScrollbar.contentSize - grid_->vScrollbar.viewportSize);
        if (k.engine) {
            ASSERT_TRUE(PaintUntil([&] { return grid_->cacheValid && grid_->cacheEndRow == rows; }));
        } else {
            Paint();
        }
        const float bottom = kHeight - 20;  // the horizontal scrollbar's top
        auto dark = [](Pixel p) { return p.r < 100; };
        const int first = Grid_LogicalRowAt(grid_, grid_->scrollY) + 1;  // the first whole row
        ASSERT_GT(rows - first, 0);
        for (int r = first; r < rows; ++r) {
            const double top = kTop + Grid_LogicalRowOffset(grid_, r) - grid_->scrollY;
            const int y0 = static_cast<int>(std::lround(top)), y1 = y0 + k.height;
            ASSERT_LE(y1, bottom) << r;
            // The row's grid line is at its bottom, and none crosses it.
            EXPECT_NE(At(60 + 95, y1 - 1), kWhite) << r;
            for (int y = y0 + 1; y < y1 - 2; ++y) ASSERT_EQ(At(60 + 95, y), kWhite) << r << " at " << y;
            // Its own text, inside its band only.
            if (k.engine) {
                const bool text = (rows - r) % 2 == 0;
                EXPECT_EQ(AnyPixel(surface_, 62, y0 + 2, 150, y1 - 2, dark), text) << r;
            }
            int column = -1, row = -1;
            ASSERT_TRUE(Grid_HitTestCell(grid_, 60 + 50, static_cast<float>(top + k.height / 2.0), &column, &row));
            EXPECT_EQ(row, r);
            EXPECT_EQ(column, 0);
        }
        DestroyHostedGrid();
    }
}

TEST_F(GridPaint, FormulaResultsStartingWithHashAreRed) {
    MakeGrid(3, 10, false);
    grid_->formulaRowVisible = 1;
    grid_->formulaResults[0] = new WCHAR[8]{u'#', u'D', u'I', u'V', u'/', u'0', u'!', 0};
    grid_->formulaResults[1] = new WCHAR[4]{u'4', u'2', u'0', 0};
    Paint();
    float lowerTop = kHeight - 20 - 2 - 30;
    auto red = [](Pixel p) { return p.r > 200 && p.g < 90 && p.b < 90; };
    auto black = [](Pixel p) { return p.r < 90 && p.g < 90 && p.b < 90; };
    EXPECT_TRUE(AnyPixel(surface_, 64, static_cast<int>(lowerTop + 2), 158, static_cast<int>(lowerTop + 28), red));
    EXPECT_FALSE(AnyPixel(surface_, 164, static_cast<int>(lowerTop + 2), 258, static_cast<int>(lowerTop + 28), red));
    EXPECT_TRUE(AnyPixel(surface_, 164, static_cast<int>(lowerTop + 2), 258, static_cast<int>(lowerTop + 28), black));
}

TEST_F(GridPaint, WithoutAnEngineTheCurrentCellGetsItsBox) {
    MakeGrid(3, 10, false);
    grid_->currentColumn = 1;
    grid_->currentRow = 2;
    Paint();
    Pixel fill = At(60 + 150, kTop + 58 + 14);
    EXPECT_TRUE(Near(fill, Pixel{194, 217, 245, 255}, 4)) << fill;
    EXPECT_EQ(At(60 + 250, kTop + 58 + 14), kWhite);
}

TEST_F(GridPaint, GridLinesCostRowsPlusColumnsNotCells) {
    // 16 rows in view; narrowing the columns from 100 to 50 brings 8 more
    // into it. Lines per cell would add two shapes for each of those 128 new
    // cells; lines per row and column add one per new column, beside its header.
    MakeGrid(30, 100, false);
    Paint();
    const UINT32 wide = target_->PlatformShapesDrawn();
    for (int c = 0; c < 30; ++c) grid_->columns[c].width = 50;
    Paint();
    const UINT32 narrow = target_->PlatformShapesDrawn();
    EXPECT_GT(narrow, wide);
    EXPECT_LT(narrow - wide, 8u * 16u) << wide << " -> " << narrow;
    // The lines still sit on each cell's right and bottom edges, and only there.
    const Pixel line = At(60 + 50 - 1, kTop + 29 * 3 + 14);
    EXPECT_TRUE(Near(line, Pixel{204, 204, 204, 255}, 3)) << line;
    EXPECT_EQ(At(60 + 50 - 1, kTop + 29 * 3 + 14), At(60 + 50 * 9 - 1, kTop + 29 * 12 + 5));
    EXPECT_EQ(At(60 + 25, kTop + 29 * 5 - 1), line);
    EXPECT_EQ(At(60 + 50 * 12 + 25, kTop + 29 * 15 - 1), line);
    EXPECT_EQ(At(60 + 25, kTop + 29 * 5 + 14), kWhite);
    EXPECT_EQ(At(60 + 50 - 2, kTop + 29 * 5 + 14), kWhite);
}

// ---- scrollbars ----

class Scrollbars : public GridTest {
protected:
    // 800 x 500 view: vertical viewport 452, horizontal viewport 720.
    void Update() { UpdateD2DScrollbars(grid_, kWidth, kHeight); }
    bool Press(float x, float y) { return HandleD2DScrollbarMouse(grid_, x, y, 1, kWidth, kHeight); }
};

TEST_F(Scrollbars, ShortTableHidesTheBarAndScrollsToTheTop) {
    MakeGrid(3, 5, false);
    grid_->scrollY = 100;
    Update();
    EXPECT_EQ(grid_->vScrollbar.visible, 0);
    EXPECT_EQ(grid_->scrollY, 0.0f);
    EXPECT_FALSE(Press(795, 200));
}

TEST_F(Scrollbars, ArrowsTrackCornerAndClamps) {
    MakeGrid(26, 100, false);
    Update();
    ASSERT_EQ(grid_->vScrollbar.contentSize, 2900);
    ASSERT_EQ(grid_->vScrollbar.viewportSize, 452);
    int maxY = 2900 - 452;
    struct Step {
        float x, y;
        float startScroll;
        bool vertical;
        float expected;
    } steps[] = {
        {790, 470, 0, true, 20},            // down arrow
        {790, 40, 20, true, 0},             // up arrow
        {790, 40, 0, true, 0},              // up arrow at the top
        {790, 470, 2440, true, float(maxY)},  // down arrow near the end
        {790, 400, 0, true, 452},           // track below the thumb pages
        {10, 490, 100, false, 50},          // left arrow
        {770, 490, 1860, false, 1880},      // right arrow at the end (max 2600 - 720)
    };
    for (const Step& s : steps) {
        double& scroll = s.vertical ? grid_->scrollY : grid_->scrollX;
        scroll = s.startScroll;
        Update();
        EXPECT_TRUE(Press(s.x, s.y)) << s.x << "," << s.y;
        EXPECT_EQ(scroll, s.expected) << s.x << "," << s.y;
        // Only an arrow press is held until the release.
        bool arrow = s.y != 400;
        EXPECT_EQ(HandleD2DScrollbarMouseUp(grid_), arrow);
    }
    grid_->scrollY = 100;
    grid_->scrollX = 100;
    Update();
    EXPECT_TRUE(Press(790, 490));  // the corner is taken and changes nothing
    EXPECT_EQ(grid_->scrollY, 100.0f);
    EXPECT_EQ(grid_->scrollX, 100.0f);
    EXPECT_FALSE(HandleD2DScrollbarMouseUp(grid_));
    EXPECT_FALSE(Press(300, 200));  // the cells are not the bars'
}

TEST_F(Scrollbars, GrowingTheViewClampsTheOffsetAndForcesAReload) {
    MakeGrid(3, 100, false);
    Update();
    grid_->scrollY = 2448;
    grid_->lastUpdateTick = 1234;
    UpdateD2DScrollbars(grid_, kWidth, 1000);
    EXPECT_EQ(grid_->scrollY, 2900.0f - 952.0f);
    EXPECT_EQ(grid_->vScrollbar.position, 1948);
    EXPECT_EQ(grid_->lastUpdateTick, 0u);
}

TEST_F(Scrollbars, ThumbOfAMillionRowsKeepsItsMinimumAndDrags) {
    MakeGrid(3, 1000000, false);
    Paint();
    const D2DScrollbar& bar = grid_->vScrollbar;
    EXPECT_FLOAT_EQ(bar.thumbRect.bottom - bar.thumbRect.top, 20.0f);
    float thumbY = (bar.thumbRect.top + bar.thumbRect.bottom) / 2;
    ASSERT_TRUE(Press(790, thumbY));
    EXPECT_EQ(grid_->vScrollbar.dragging, 1);
    EXPECT_TRUE(HandleD2DScrollbarDrag(grid_, 790, thumbY + 100));
    EXPECT_GT(grid_->scrollY, 1000000.0f);
    EXPECT_TRUE(HandleD2DScrollbarMouseUp(grid_));
}

// ---- highlights ----

using Highlights = GridTest;

TEST_F(Highlights, CapacityFadeAndTimer) {
    MakeGrid(3, 300, false);
    for (int i = 0; i < kAnimationCapacity; ++i) ASSERT_TRUE(AnimationSystem_Add(grid_, 0, i, 1, 10000));
    EXPECT_FALSE(AnimationSystem_Add(grid_, 0, 299, 0, 6000));
    EXPECT_EQ(grid_->animations.count, 256);
    EXPECT_FALSE(AnimationSystem_Add(grid_, 3, 0, 0, 6000));
    AnimationSystem_Cleanup(grid_);
    AnimationSystem_Init(grid_);

    ASSERT_TRUE(AnimationSystem_Add(grid_, 1, 2, 0, 6000));
    EXPECT_NE(grid_->animations.timerId, 0u);
    Paint();
    Pixel edge = At(160, kTop + 58 + 14);
    EXPECT_TRUE(Near(edge, Pixel{255, 128, 0, 255}, 4)) << edge;
    Headless_AdvanceClock(5999);
    AnimationSystem_Tick(grid_);
    EXPECT_EQ(grid_->animations.count, 1);
    Headless_AdvanceClock(1);
    AnimationSystem_Tick(grid_);
    EXPECT_EQ(grid_->animations.count, 0);
    EXPECT_EQ(grid_->animations.timerId, 0u);
    EXPECT_FALSE(KillTimer(hwnd_, IDT_ANIMATION));  // already stopped
}

TEST_F(Highlights, PlacedOnTheDisplayedRowUnderAFilter) {
    MakeGrid(3, 12);
    for (int r = 0; r < 12; ++r) Set(r, 0, (r == 2 || r == 7 || r == 9) ? "keep" : "drop");
    ASSERT_EQ(ss_filter_apply_pattern(Handle(), 0, "keep", false), 0);
    UpdateRowMapping(grid_);
    ASSERT_EQ(Grid_PhysicalToLogicalRow(grid_, 7), 2);
    ASSERT_TRUE(AnimationSystem_Add(grid_, 1, 7, 0, 6000));
    Paint();
    EXPECT_TRUE(Near(At(160, kTop + 58 + 14), Pixel{255, 128, 0, 255}, 4)) << At(161, kTop + 72);
    EXPECT_FALSE(Near(At(160, kTop + 7 * 29 + 14), Pixel{255, 128, 0, 255}, 40));
}

}  // namespace
}  // namespace grid_test
