// Partial repaints: a search hit's fading highlight makes only its own cell
// invalid and goes to the screen alone, what a partial repaint leaves in the
// picture is what a full repaint draws, and the highlight's end wipes it.

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <thread>

#include "frontend/platform_drawing/pixels.h"
#include "grid/grid_animations.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/viewport_cache.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "panels/search_execution.h"
#include "table_fixture.h"

namespace table_test {
namespace {

struct Diff {
    int count = 0;
    RECT box{1 << 30, 1 << 30, -1, -1};  // bounding box of the differing pixels
};

Diff Compare(cairo_surface_t* a, cairo_surface_t* b) {
    Diff d;
    const int width = cairo_image_surface_get_width(a), height = cairo_image_surface_get_height(a);
    EXPECT_EQ(width, cairo_image_surface_get_width(b));
    EXPECT_EQ(height, cairo_image_surface_get_height(b));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (!(PixelAt(a, x, y) == PixelAt(b, x, y))) {
                ++d.count;
                d.box = {std::min<LONG>(d.box.left, x), std::min<LONG>(d.box.top, y),
                         std::max<LONG>(d.box.right, x + 1), std::max<LONG>(d.box.bottom, y + 1)};
            }
    return d;
}

bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

class PaintAreaTest : public TableTest, public ::testing::WithParamInterface<UINT> {
protected:
    struct Picture {
        cairo_surface_t* surface;
        explicit Picture(HWND host) : surface(Headless_Capture(host)) {}
        ~Picture() { cairo_surface_destroy(surface); }
    };

    void ExpectCaretBlinkRepaints(TableControl* tc, UINT_PTR timer, const D2D1_RECT_F& shown, float top);

    // A loaded table of texts, painted, with no load or paint pending.
    TableControl* SettledTable() {
        if (GetParam() != 96) {
            // A host made at that DPI, with the table control's target drawing at it.
            DestroyWindow(host_);
            Headless_SetNewWindowDpi(GetParam());
            host_ = CreateWindowExW(0, u"TableTestHost", u"host", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight,
                                    nullptr, nullptr, nullptr, nullptr);
            g_mainWindowHwnd = host_;
        }
        TableControl* tc = MakeTable();
        const std::u16string path = WriteCsv("cells.csv", 60, 5);
        EXPECT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
        EXPECT_TRUE(PumpUntil([&] { return tc->loadedData == 1 && !AnySlotActive(tc); }));
        TableControl_Invalidate(tc);
        EXPECT_TRUE(ViewSettled(tc));
        return tc;
    }

    // The cell's rectangle in the control's pixels.
    RECT CellPixels(TableControl* tc, int column, int row) {
        ExcelGrid* grid = tc->grid;
        GridContentRect content = Grid_GetContentRect(grid, grid->searchViewWidth, grid->searchViewHeight);
        D2D1_RECT_F r = Grid_BoxInView(grid, Grid_GetLogicalCellRect(grid, column, Grid_PhysicalToLogicalRow(grid, row)));
        const float s = GetParam() / 96.0f;
        return {static_cast<LONG>((r.left + content.left) * s), static_cast<LONG>((r.top + content.top) * s),
                static_cast<LONG>((r.right + content.left) * s), static_cast<LONG>((r.bottom + content.top) * s)};
    }
};

TEST_P(PaintAreaTest, HighlightRepaintsOnlyItsCellAndLeavesWhatAFullRepaintDraws) {
    TableControl* tc = SettledTable();
    ASSERT_NE(tc, nullptr);
    Picture before(host_);

    ASSERT_TRUE(AnimationSystem_Add(tc->grid, 2, 4, 0, kSearchHighlightMs));
    SendMessageW(tc->hwnd, WM_TIMER, IDT_ANIMATION, 0);
    RECT dirty{};
    ASSERT_TRUE(GetUpdateRect(tc->hwnd, &dirty, FALSE));
    const RECT cell = CellPixels(tc, 2, 4);
    EXPECT_TRUE(Inside(cell, dirty));
    // The cell with its outline, not the view.
    const LONG spare = static_cast<LONG>(8 * GetParam() / 96);
    EXPECT_TRUE(Inside(dirty, {cell.left - spare, cell.top - spare, cell.right + spare, cell.bottom + spare}));

    Headless_PresentedAreas().clear();
    Headless_PumpMessages();
    Picture partial(host_);
    const Diff drawn = Compare(before.surface, partial.surface);
    EXPECT_GT(drawn.count, 0);  // the highlight's outline is there
    EXPECT_TRUE(Inside(drawn.box, dirty));
    // Only the redrawn part goes to the screen again.
    ASSERT_FALSE(Headless_PresentedAreas().empty());
    for (const RECT& shown : Headless_PresentedAreas()) EXPECT_TRUE(Inside(shown, dirty));

    TableControl_Invalidate(tc);
    Headless_PumpMessages();
    Picture full(host_);
    EXPECT_EQ(Compare(partial.surface, full.surface).count, 0);

    // Its last frame wipes it: the picture is the one before the highlight.
    Headless_AdvanceClock(kSearchHighlightMs + 20);
    Headless_PumpMessages();
    EXPECT_EQ(tc->grid->animations.count, 0);
    Picture after(host_);
    EXPECT_EQ(Compare(before.surface, after.surface).count, 0);
}

// A highlight is drawn again only when its fade shows a new step: a few
// frames a second over its life, not one at every tick of 16 ms.
TEST_P(PaintAreaTest, HighlightFadeIsDrawnOnceAStep) {
    TableControl* tc = SettledTable();
    ASSERT_NE(tc, nullptr);
    Picture before(host_);
    ASSERT_TRUE(AnimationSystem_Add(tc->grid, 2, 4, 0, kSearchHighlightMs));
    // The ticks that drew a frame (one frame may present more than one area).
    size_t frames = 0;
    for (int ms = 0; ms <= kSearchHighlightMs + 48 && tc->grid->animations.count > 0; ms += 16) {
        Headless_AdvanceClock(16);
        Headless_PresentedAreas().clear();
        Headless_PumpMessages();
        if (!Headless_PresentedAreas().empty()) ++frames;
    }
    EXPECT_EQ(tc->grid->animations.count, 0);
    EXPECT_LE(frames, static_cast<size_t>(kHighlightFadeSteps + 1));
    EXPECT_GE(frames, static_cast<size_t>(kHighlightFadeSteps / 2));  // it fades, it does not vanish at once
    Picture after(host_);
    EXPECT_EQ(Compare(before.surface, after.surface).count, 0);
}

TEST_P(PaintAreaTest, HighlightOutOfViewRepaintsNothing) {
    TableControl* tc = SettledTable();
    ASSERT_NE(tc, nullptr);
    ASSERT_TRUE(AnimationSystem_Add(tc->grid, 1, 55, 0, kSearchHighlightMs));
    SendMessageW(tc->hwnd, WM_TIMER, IDT_ANIMATION, 0);
    EXPECT_FALSE(GetUpdateRect(tc->hwnd, nullptr, FALSE));
}

// Text, grid lines and headers drawn inside a clip of part of the view are
// the pixels a full repaint draws there, at whole and at fractional scales.
TEST_P(PaintAreaTest, PartialRepaintOfChangedCellsMatchesAFullRepaint) {
    TableControl* tc = SettledTable();
    ASSERT_NE(tc, nullptr);
    // A marked row and column change cells and headers across the view; the
    // invalid part cuts through cells, their texts and the row header.
    tc->grid->markedRow = 3;
    tc->grid->markedColumn = 1;
    RECT part = {5, 37, 301, 133};
    InvalidateRect(tc->hwnd, &part, FALSE);
    Headless_PumpMessages();
    Picture partial(host_);
    TableControl_Invalidate(tc);
    Headless_PumpMessages();
    Picture full(host_);
    const Diff outside = Compare(partial.surface, full.surface);
    // Only what lies outside the invalid part stays as it was.
    EXPECT_GT(outside.count, 0);
    for (int y = part.top; y < part.bottom; ++y)
        for (int x = part.left; x < part.right; ++x)
            ASSERT_EQ(PixelAt(partial.surface, x, y), PixelAt(full.surface, x, y)) << x << "," << y;
}

// A docked box's caret timer, sent to a view with nothing to repaint: what
// it makes invalid holds `shown` (in the view's units) and starts no
// higher than `top` (less a little for the box's frame), and drawing that
// part alone gives what a full repaint gives.
void PaintAreaTest::ExpectCaretBlinkRepaints(TableControl* tc, UINT_PTR timer, const D2D1_RECT_F& shown, float top) {
    TableControl_Invalidate(tc);
    Headless_PumpMessages();
    ASSERT_FALSE(GetUpdateRect(tc->hwnd, nullptr, FALSE));
    SendMessageW(tc->hwnd, WM_TIMER, timer, 0);
    RECT dirty{};
    ASSERT_TRUE(GetUpdateRect(tc->hwnd, &dirty, FALSE));
    const float s = GetParam() / 96.0f;
    EXPECT_TRUE(Inside({static_cast<LONG>(shown.left * s), static_cast<LONG>(shown.top * s),
                        static_cast<LONG>(shown.right * s), static_cast<LONG>(shown.bottom * s)},
                       dirty));
    EXPECT_GE(dirty.top, static_cast<LONG>(top * s) - static_cast<LONG>(std::ceil(3 * s)));

    Headless_PumpMessages();
    Picture partial(host_);
    TableControl_Invalidate(tc);
    Headless_PumpMessages();
    Picture full(host_);
    EXPECT_EQ(Compare(partial.surface, full.surface).count, 0);
}

// The search box's blinking caret repaints the band the box is docked in,
// not the cells above it; so does the replace box's.
TEST_P(PaintAreaTest, SearchCaretBlinkRepaintsOnlyTheDockedBox) {
    TableControl* tc = SettledTable();
    ASSERT_NE(tc, nullptr);
    OpenSearchBox(tc->grid);
    ASSERT_TRUE(SearchBox_WantsCaretRepaint(tc->grid));
    const SearchBoxRect input = SearchBox_GetLayout(tc->grid).input;
    ExpectCaretBlinkRepaints(tc, IDT_SEARCH_CARET,
                             {input.left, input.top, input.left + input.width, input.top + input.height},
                             tc->grid->searchViewHeight - tc->grid->dockedPanelHeight);
}

TEST_P(PaintAreaTest, ReplaceCaretBlinkRepaintsOnlyTheDockedBox) {
    TableControl* tc = SettledTable();
    ASSERT_NE(tc, nullptr);
    OpenReplaceBox(tc->grid);
    ASSERT_TRUE(ReplaceBox_WantsCaretRepaint(tc->grid));
    const ReplaceBox& box = tc->grid->replaceBox;
    ASSERT_GT(box.height, 0.0f);
    ExpectCaretBlinkRepaints(tc, IDT_CARET, {box.x, box.y, box.x + box.width, box.y + box.height}, box.y);
}

// A wheel scroll's frame moves the picture and draws only what the move
// uncovered: what it leaves is what a whole paint draws of the new view,
// down and up, for a notch and for several before the frame. With something
// drawn over the cells that does not move with them (the search box), or a
// change besides the scroll, the frame is drawn whole.
TEST_P(PaintAreaTest, AWheelFrameMovesThePictureAndLeavesWhatAWholePaintDraws) {
    TableControl* tc = SettledTable();
    ASSERT_NE(tc, nullptr);
    const auto wheel = [&](int notches) {
        Headless_AdvanceClock(1000);  // past the wheel's frame pace: the frame is asked for at once
        SendMessageW(tc->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA * notches), MAKELPARAM(20, 60));
        Headless_PumpMessages();
    };
    const auto sameAsWhole = [&] {
        Picture shown(host_);
        TableControl_Invalidate(tc);
        Headless_PumpMessages();
        Picture whole(host_);
        return Compare(shown.surface, whole.surface).count == 0;
    };
    struct Case {
        const char* what;
        int notches;
        bool searchBoxOpen, otherChange, moved;
    };
    const Case cases[] = {
        {"a notch down", 1, false, false, true},
        {"two notches down in one frame", 2, false, false, true},
        {"a notch up", -1, false, false, true},
        {"two notches up", -2, false, false, true},
        {"a notch down with the search box open", 1, true, false, false},
        {"a notch down with a cell selected meanwhile", 1, false, true, false},
    };
    for (const Case& c : cases) {
        if (c.searchBoxOpen) OpenSearchBox(tc->grid);
        ASSERT_TRUE(ViewSettled(tc)) << c.what;
        const double before = tc->grid->scrollY;
        const uint32_t moved = tc->picturesMoved;
        if (c.otherChange) {
            SetSingleSelection(tc->grid, 1, 12);
            TableControl_Invalidate(tc);
        }
        wheel(c.notches);
        EXPECT_NE(tc->grid->scrollY, before) << c.what;
        // At a scale of a part of a pixel per DIP the frame is drawn whole.
        const bool wholePixels = GetParam() % 96 == 0;
        EXPECT_EQ(tc->picturesMoved - moved, c.moved && wholePixels ? 1u : 0u) << c.what;
        EXPECT_TRUE(sameAsWhole()) << c.what;
        if (c.searchBoxOpen) CloseSearchBox(tc->grid);
    }
}

// Whatever lands between the notches of a wheel burst (a highlight's fade
// step, a load of the cache arriving, a resize), at its end as well, the
// picture left by every frame is what a whole paint of the view draws; a
// press right after the burst, its last frame still to come, acts on the
// row painted under the pointer.
TEST_P(PaintAreaTest, AWheelBurstLeavesTheViewWhateverLandsBetweenItsFrames) {
    enum class Lands { FadeStep, LoadArrives, Resize, ResizeAndBack };
    struct Case {
        const char* what;
        Lands event;
        int afterNotch;  // lands right after this notch of the burst
    };
    const Case cases[] = {
        {"a highlight's fade step between notches", Lands::FadeStep, 1},
        {"a highlight's fade step at the burst's end", Lands::FadeStep, 4},
        {"a load arriving between notches", Lands::LoadArrives, 1},
        {"a load arriving at the burst's end", Lands::LoadArrives, 4},
        {"a resize between notches", Lands::Resize, 2},
        {"a resize by a pixel and back between notches", Lands::ResizeAndBack, 1},
    };
    const int burst[] = {1, 1, 1, -1, -1};  // notches down, then up
    const float s = GetParam() / 96.0f;
    for (const Case& c : cases) {
        TableControl* tc = SettledTable();
        ASSERT_NE(tc, nullptr) << c.what;
        ExcelGrid* grid = tc->grid;
        int frames = 0;
        const auto loadersEnd = [&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (ViewportCache_RunningLoaders(grid) > 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return ViewportCache_RunningLoaders(grid) == 0;
        };
        // After every frame, once nothing waits to be drawn: the picture is
        // what a whole paint of the view draws. A load a frame asked for
        // (a resize shows more rows) is let in first, with what it draws:
        // arriving between the two pictures it would change the view itself.
        const auto expectTheView = [&](const char* when) {
            ASSERT_TRUE(loadersEnd()) << c.what;
            Headless_PumpMessages();
            if (GetUpdateRect(tc->hwnd, nullptr, FALSE) || tc->wheelFrameWaiting) return;
            ++frames;
            Picture shown(host_);
            TableControl_Invalidate(tc);
            Headless_PumpMessages();
            Picture whole(host_);
            const Diff d = Compare(shown.surface, whole.surface);
            EXPECT_EQ(d.count, 0) << c.what << ", " << when << ": rows " << d.box.top << "-" << d.box.bottom;
        };
        const auto land = [&] {
            switch (c.event) {
            case Lands::FadeStep: {
                // A highlight appearing on a row in view draws its first step alone.
                int column = -1, row = -1;
                ASSERT_TRUE(Grid_HitTestCell(grid, grid->rowHeaderWidth + 20, 120, &column, &row));
                ASSERT_TRUE(AnimationSystem_Add(grid, column, Grid_LogicalToPhysicalRow(grid, row), 0,
                                                kSearchHighlightMs));
                SendMessageW(tc->hwnd, WM_TIMER, IDT_ANIMATION, 0);
                ASSERT_TRUE(GetUpdateRect(tc->hwnd, nullptr, FALSE));
                break;
            }
            case Lands::LoadArrives: {
                // A load of the view asked for now, its table handed over
                // before the loop runs again.
                ASSERT_TRUE(loadersEnd());
                const GridContentRect content =
                    Grid_GetContentRect(grid, grid->searchViewWidth, grid->searchViewHeight);
                grid->needsFullLoad = 1;
                ASSERT_TRUE(RequestAsync(grid, content.right - content.left, content.bottom - content.top));
                ASSERT_TRUE(loadersEnd());
                break;
            }
            case Lands::Resize:
                TableControl_Move(tc, 0, 0, kWidth - 37, kHeight - 23);
                break;
            case Lands::ResizeAndBack:
                TableControl_Move(tc, 0, 0, kWidth - 1, kHeight);
                TableControl_Move(tc, 0, 0, kWidth, kHeight);
                break;
            }
        };
        const double start = grid->scrollY;
        for (int i = 0; i < static_cast<int>(std::size(burst)); ++i) {
            // 20 ms apart: some frames are drawn at once, some wait for the wheel's pace.
            Headless_AdvanceClock(i == 0 ? 1000 : 20);
            SendMessageW(tc->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA * burst[i]), MAKELPARAM(20, 60));
            if (i == c.afterNotch) land();
            Headless_PumpMessages();
            expectTheView("during the burst");
        }
        EXPECT_NE(grid->scrollY, start) << c.what;
        // The burst's last frame and its end.
        for (int ms = 0; ms < 300; ms += 10) {
            Headless_AdvanceClock(10);
            Headless_PumpMessages();
            expectTheView("at the burst's end");
        }
        EXPECT_GE(frames, 2) << c.what;
        ASSERT_TRUE(ViewSettled(tc)) << c.what;

        // One notch more, its frame still to come, then a press: it acts on
        // the row painted under the pointer, and the picture stays the view.
        const int x = static_cast<int>((grid->rowHeaderWidth + 30) * s), y = static_cast<int>(150 * s);
        int column = -1, painted = -1;
        ASSERT_TRUE(Grid_HitTestCell(grid, x / s, y / s, &column, &painted)) << c.what;
        Headless_AdvanceClock(10);
        SendMessageW(tc->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), MAKELPARAM(20, 60));
        ASSERT_TRUE(tc->wheelFrameWaiting) << c.what;
        SendMessageW(tc->hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
        SendMessageW(tc->hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
        EXPECT_EQ(grid->currentRow, Grid_LogicalToPhysicalRow(grid, painted)) << c.what;
        EXPECT_EQ(grid->currentColumn, column) << c.what;
        SendMessageW(tc->hwnd, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(x, y));
        SendMessageW(tc->hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
        EXPECT_EQ(grid->editor.isActive, 1) << c.what;
        EXPECT_EQ(grid->editor.editRow, Grid_LogicalToPhysicalRow(grid, painted)) << c.what;
        Headless_PumpMessages();
        expectTheView("after the press");
        TableControl_Destroy(tc);
    }
}

INSTANTIATE_TEST_SUITE_P(Dpi, PaintAreaTest, ::testing::Values(96u, 144u, 192u));

}  // namespace
}  // namespace table_test
