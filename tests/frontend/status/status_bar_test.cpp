// The status bar on the headless platform: its text, operation blocks, size
// grip and repaint timer, read back from the composed window.

#include "shell/status_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_grid.h"
#include "frontend/platform_drawing/pixels.h"
#include "platform/headless.h"
#include "grid/grid.h"
#include "shell/graphics_utils.h"
#include "shell/status_bar_pointer.h"

namespace {

using status_test::FakeGrid;

constexpr int kBarHeight = 28;  // at 96 dpi: 28 DIPs, blocks 11.2 wide at a pitch of 14
constexpr int kMiddleRow = kBarHeight / 2;

const Pixel kBackground = {242, 242, 242, 255};

bool IsBlockGreen(const Pixel& p) { return p.r < 10 && p.g > 170 && p.g < 186 && p.b < 10; }
bool IsBlockGrey(const Pixel& p) { return Near(p, Pixel{191, 191, 191, 255}, 1); }

int g_paints = 0;

LRESULT CountPaints(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    if (msg == WM_PAINT) ++g_paints;
    return DefSubclassProc(hwnd, msg, wParam, lParam);
}

class StatusBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        Headless_Reset();
        GridStatus_SetReader(status_test::ReadFakeGrid);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"StatusBarTestParent";
        RegisterClassExW(&wc);
        ASSERT_TRUE(StatusBar_RegisterClass(nullptr));
        ASSERT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &d2d_), S_OK);
        ASSERT_EQ(DWrite_GetSharedFactory(&dwrite_), S_OK);
    }
    void TearDown() override {
        StatusBar_Destroy(bar_);
        bar_ = nullptr;
        if (d2d_) d2d_->Release();
        if (dwrite_) dwrite_->Release();
        d2d_ = nullptr;
        dwrite_ = nullptr;
        GridStatus_SetReader(nullptr);
        Headless_Reset();
    }

    // A main window of the given width with the bar along its whole width.
    void MakeBar(int width) {
        parent_ = CreateWindowExW(0, u"StatusBarTestParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, width, kBarHeight,
                                  nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(parent_, nullptr);
        bar_ = StatusBar_Create(parent_, 0, 0, width, kBarHeight, d2d_, dwrite_);
        ASSERT_NE(bar_, nullptr);
    }

    cairo_surface_t* Capture() {
        Headless_PumpMessages();
        return Headless_Capture(parent_);
    }

    // Starts of the runs of matching pixels along the bar's middle row that
    // are wide enough to be blocks (a block is 11.2 pixels wide).
    template <typename Match>
    std::vector<int> RunStarts(Match match, int row = kMiddleRow, int minRun = 8) {
        cairo_surface_t* picture = Capture();
        std::vector<int> starts;
        int run = 0;
        int width = cairo_image_surface_get_width(picture);
        for (int x = 0; x <= width; ++x) {
            bool hit = x < width && match(PixelAt(picture, x, row));
            if (hit) {
                ++run;
            } else {
                if (run >= minRun) starts.push_back(x - run);
                run = 0;
            }
        }
        cairo_surface_destroy(picture);
        return starts;
    }

    Pixel PixelOfBar(int x, int y) {
        cairo_surface_t* picture = Capture();
        Pixel p = PixelAt(picture, x, y);
        cairo_surface_destroy(picture);
        return p;
    }

    // Whether any pixel of the columns [from, to) is dark, as text is.
    bool HasDarkPixels(int from, int to) {
        cairo_surface_t* picture = Capture();
        bool dark = false;
        for (int x = from; x < to && !dark; ++x)
            for (int y = 0; y < kBarHeight && !dark; ++y) dark = PixelAt(picture, x, y).r < 100;
        cairo_surface_destroy(picture);
        return dark;
    }

    std::u16string Text() {
        WCHAR buffer[512];
        size_t n = StatusBar_FormatStatusText(bar_, buffer, 512);
        return std::u16string(buffer, n);
    }

    ID2D1Factory* d2d_ = nullptr;
    IDWriteFactory* dwrite_ = nullptr;
    HWND parent_ = nullptr;
    StatusBar* bar_ = nullptr;
    FakeGrid grid_;
};

TEST_F(StatusBarTest, StatusTextFollowsTheBoundGrid) {
    MakeBar(600);
    EXPECT_EQ(Text(), u"Ready");

    grid_.zoom = 1.25f;
    grid_.rowCount = 1000;
    grid_.colCount = 26;
    StatusBar_SetGrid(bar_, grid_.AsGrid());
    EXPECT_EQ(Text(), u"Zoom: 125% | Rows: 1000 | Columns: 26");

    grid_.fileLoading = 1;
    grid_.zoom = 0.5f;
    EXPECT_EQ(Text(), u"Loading... | Zoom: 50% | Rows: 1000 | Columns: 26");

    // A grid that cannot be read shows the idle text rather than stale numbers.
    GridStatus_SetReader([](ExcelGrid*, GridStatusInfo*) { return false; });
    EXPECT_EQ(Text(), u"Ready");
    GridStatus_SetReader(status_test::ReadFakeGrid);

    StatusBar_SetGrid(bar_, nullptr);
    EXPECT_EQ(Text(), u"Ready");

    // A short buffer is cut and terminated.
    WCHAR small[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(StatusBar_FormatStatusText(bar_, small, 4), 3u);
    EXPECT_EQ(std::u16string(small), u"Rea");
    EXPECT_EQ(StatusBar_FormatStatusText(nullptr, small, 4), 3u);
}

TEST_F(StatusBarTest, StatusTextOfARealGrid) {
    GridStatus_SetReader(nullptr);  // the grid record's own reader
    MakeBar(600);
    ExcelGrid* grid = CreateGrid(26, 100);
    ASSERT_NE(grid, nullptr);
    StatusBar_SetGrid(bar_, grid);
    EXPECT_EQ(Text(), u"Zoom: 100% | Rows: 100 | Columns: 26");
    Grid_SetZoom(grid, 1.25f);
    grid->fileLoading = 1;
    EXPECT_EQ(Text(), u"Loading... | Zoom: 125% | Rows: 100 | Columns: 26");
    Headless_PumpMessages();  // paints without operation slots
    StatusBar_SetGrid(bar_, nullptr);
    DestroyGrid(grid);
}

TEST_F(StatusBarTest, NullBarAndFactoriesAreRefused) {
    EXPECT_EQ(StatusBar_GetHeight(nullptr), 28);
    StatusBar_Resize(nullptr, 10, 10);
    StatusBar_SetGrid(nullptr, grid_.AsGrid());
    StatusBar_Invalidate(nullptr);
    StatusBar_Destroy(nullptr);

    parent_ = CreateWindowExW(0, u"StatusBarTestParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 100, kBarHeight, nullptr,
                              nullptr, nullptr, nullptr);
    EXPECT_EQ(StatusBar_Create(parent_, 0, 0, 100, kBarHeight, nullptr, dwrite_), nullptr);
    EXPECT_EQ(StatusBar_Create(parent_, 0, 0, 100, kBarHeight, d2d_, nullptr), nullptr);
    ASSERT_TRUE(UnregisterClassW(u"StatusBarClass", nullptr));
    EXPECT_EQ(StatusBar_Create(parent_, 0, 0, 100, kBarHeight, d2d_, dwrite_), nullptr);
    const auto& boxes = Headless_MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    const char16_t* texts[] = {u"StatusBar_Create: NULL D2D factories passed!",
                               u"StatusBar_Create: NULL D2D factories passed!",
                               u"StatusBar_Create: Failed to create window"};
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].text, texts[i]);
        EXPECT_EQ(boxes[i].caption, u"Error");
        EXPECT_TRUE(boxes[i].type & MB_ICONERROR);
    }
}

TEST_F(StatusBarTest, IdleBarDrawsReadyBorderAndGrip) {
    MakeBar(400);
    EXPECT_EQ(StatusBar_GetHeight(bar_), kBarHeight);
    const int W = 400, H = kBarHeight;
    EXPECT_TRUE(HasDarkPixels(10, 60));                               // "Ready"
    EXPECT_FALSE(HasDarkPixels(100, W - 25));                         // nothing else
    EXPECT_TRUE(Near(PixelOfBar(200, H - 5), kBackground, 1));
    EXPECT_LT(PixelOfBar(200, 0).r, 235);                                           // top border
    EXPECT_TRUE(Near(PixelOfBar(W - 16, H - 16), Pixel{240, 240, 240, 255}, 0));  // grip square
    EXPECT_LT(PixelOfBar(W - 10, H - 10).r, 225);                     // grip line

    // Maximising the main window removes the grip at the next paint.
    ShowWindow(parent_, SW_MAXIMIZE);
    StatusBar_Invalidate(bar_);
    EXPECT_TRUE(Near(PixelOfBar(W - 10, H - 10), kBackground, 1));
    EXPECT_TRUE(Near(PixelOfBar(W - 16, H - 16), kBackground, 1));
}

TEST_F(StatusBarTest, FilledBlocksFollowProgress) {
    MakeBar(600);
    StatusBar_SetGrid(bar_, grid_.AsGrid());
    struct Case {
        float progress;
        size_t green;
    };
    for (Case c : {Case{0.949f, 9}, Case{0.95f, 10}, Case{-0.2f, 0}, Case{0.0f, 0}, Case{0.1f, 1}, Case{0.55f, 5},
                   Case{1.5f, 10}}) {
        grid_ = FakeGrid{};
        grid_.Activate(0, u"Op", c.progress);
        StatusBar_Invalidate(bar_);
        EXPECT_EQ(RunStarts(IsBlockGreen).size(), c.green) << c.progress;
        EXPECT_EQ(RunStarts(IsBlockGrey).size(), 10 - c.green) << c.progress;
    }
}

TEST_F(StatusBarTest, SlotsAreLaidOutFromTheRightAndKeepTenDipsAtTheLeft) {
    // Labels narrower than 50 DIPs make a 60-DIP label box and 205-DIP slots;
    // the first block sits 65 DIPs after a slot's start, slots 220 apart.
    struct Case {
        int width;
        int slots;
        std::vector<int> firstBlocks;
        bool textHasRoom;  // the text ends where the slots' reserve begins
    };
    for (const Case& c : {Case{1000, 3, {385, 605, 825}, true},  // x0 = 965 - (3 * 205 + 30) = 320
                          Case{400, 1, {225}, true},           // x0 = 365 - 205 = 160
                          Case{300, 3, {75}, false}}) {         // too narrow: x0 = 10, the rest beyond the bar
        SCOPED_TRACE(c.width);
        TearDown();
        SetUp();
        MakeBar(c.width);
        const char16_t* labels[] = {u"A", u"B", u"C"};
        for (int i = 0; i < c.slots; ++i) grid_.Activate(i, labels[i], 1.0f);
        StatusBar_SetGrid(bar_, grid_.AsGrid());
        std::vector<int> green = RunStarts(IsBlockGreen);
        ASSERT_GE(green.size(), c.firstBlocks.size() * 10);
        for (size_t i = 0; i < c.firstBlocks.size(); ++i) EXPECT_NEAR(green[i * 10], c.firstBlocks[i], 1);
        EXPECT_EQ(HasDarkPixels(10, 40), c.textHasRoom);
        grid_ = FakeGrid{};
    }
}

TEST_F(StatusBarTest, SlotsWithoutLabelOrRoomAreNotDrawn) {
    MakeBar(400);
    grid_.Activate(0, u"A", 1.0f);
    grid_.Activate(1, u"", 1.0f);  // active but unlabelled: neither drawn nor counted
    StatusBar_SetGrid(bar_, grid_.AsGrid());
    std::vector<int> green = RunStarts(IsBlockGreen);
    ASSERT_EQ(green.size(), 10u);
    EXPECT_NEAR(green[0], 225, 1);  // laid out as the only slot

    // Inactive slots are not drawn even when counted.
    grid_.slots[0].active = 0;
    StatusBar_Invalidate(bar_);
    EXPECT_TRUE(RunStarts(IsBlockGreen).empty());

    // In a bar 90 DIPs wide no slot fits, but the text is still drawn.
    TearDown();
    SetUp();
    MakeBar(90);
    grid_ = FakeGrid{};
    grid_.Activate(0, u"A", 1.0f);
    StatusBar_SetGrid(bar_, grid_.AsGrid());
    EXPECT_TRUE(RunStarts(IsBlockGreen).empty());
    EXPECT_TRUE(RunStarts(IsBlockGrey).empty());
    EXPECT_TRUE(HasDarkPixels(10, 60));
}

TEST_F(StatusBarTest, RepaintsOnlyWhatChangedAndOnlyWhileAGridIsBound) {
    MakeBar(400);
    grid_.Activate(0, u"A", 0.0f);
    StatusBar_SetGrid(bar_, grid_.AsGrid());
    EXPECT_TRUE(RunStarts(IsBlockGreen).empty());

    // A progress written without telling the bar shows at the next tick.
    grid_.slots[0].progress = 1.0f;
    Headless_AdvanceClock(100);
    EXPECT_EQ(RunStarts(IsBlockGreen).size(), 10u);

    auto paintsOver = [&](auto&& step) {
        Headless_PumpMessages();
        g_paints = 0;
        step();
        Headless_PumpMessages();
        return g_paints;
    };
    auto ticks = [](int n) {
        for (int i = 0; i < n; ++i) {
            Headless_AdvanceClock(100);
            Headless_PumpMessages();
        }
    };
    SetWindowSubclass(bar_->hwnd, CountPaints, 1, 0);

    // Ticks while nothing changes draw nothing; one change draws once.
    EXPECT_EQ(paintsOver([&] { ticks(5); }), 0);
    EXPECT_EQ(paintsOver([&] {
                  grid_.rowCount = 99;
                  ticks(3);
              }),
              1);
    EXPECT_EQ(Text(), u"Zoom: 100% | Rows: 99 | Columns: 26");

    // Progress reports that fill no further block repaint nothing, however
    // many; the next block, a new label and the slot's end each draw.
    grid_.slots[0].progress = 0.2f;
    StatusBar_Invalidate(bar_);
    ASSERT_EQ(RunStarts(IsBlockGreen).size(), 2u);
    EXPECT_EQ(paintsOver([&] {
                  for (float p = 0.21f; p < 0.3f; p += 0.01f) {
                      grid_.slots[0].progress = p;
                      StatusBar_Invalidate(bar_);
                  }
                  ticks(2);
              }),
              0);
    EXPECT_EQ(paintsOver([&] {
                  grid_.slots[0].progress = 0.3f;
                  StatusBar_Invalidate(bar_);
              }),
              1);
    EXPECT_EQ(RunStarts(IsBlockGreen).size(), 3u);
    EXPECT_EQ(paintsOver([&] {
                  grid_.slots[0].label[0] = u'B';
                  StatusBar_Invalidate(bar_);
              }),
              1);
    EXPECT_EQ(paintsOver([&] {
                  grid_.slots[0].active = 0;
                  grid_.asyncOperationCount = 0;
                  StatusBar_Invalidate(bar_);
              }),
              1);
    EXPECT_TRUE(RunStarts(IsBlockGreen).empty());
    EXPECT_TRUE(RunStarts(IsBlockGrey).empty());

    // Unbound, the timer ticks on but no longer repaints.
    EXPECT_EQ(paintsOver([&] { StatusBar_SetGrid(bar_, nullptr); }), 1);
    EXPECT_EQ(paintsOver([&] {
                  grid_.rowCount = 50;
                  ticks(5);
              }),
              0);
    EXPECT_EQ(paintsOver([&] { StatusBar_SetGrid(bar_, grid_.AsGrid()); }), 1);
    EXPECT_EQ(Text(), u"Zoom: 100% | Rows: 50 | Columns: 26");
}

TEST_F(StatusBarTest, LostDeviceAndResizeRebuildTheTarget) {
    MakeBar(400);
    grid_.Activate(0, u"A", 1.0f);
    StatusBar_SetGrid(bar_, grid_.AsGrid());
    ASSERT_EQ(RunStarts(IsBlockGreen).size(), 10u);

    PlatformD2D_LoseDevice();
    StatusBar_Invalidate(bar_);
    Headless_PumpMessages();
    Headless_AdvanceClock(100);  // the timer's paint makes the resources again
    grid_.slots[0].progress = 0.5f;
    Headless_AdvanceClock(100);
    EXPECT_EQ(RunStarts(IsBlockGreen).size(), 5u);

    // Wider: the slot moves right with the bar's edge.
    SetWindowPos(parent_, nullptr, 0, 0, 600, kBarHeight, SWP_NOZORDER);
    MoveWindow(bar_->hwnd, 0, 0, 600, kBarHeight, TRUE);
    StatusBar_Resize(bar_, 600, kBarHeight);
    std::vector<int> green = RunStarts(IsBlockGreen);
    ASSERT_EQ(green.size(), 5u);
    EXPECT_NEAR(green[0], 425, 1);
}

}  // namespace

TEST_F(StatusBarTest, LayoutIsInDipsAtTheWindowsDpi) {
    // 400 DIPs by 28 at 144 dpi: the one slot's first block at 225 DIPs.
    parent_ = CreateWindowExW(0, u"StatusBarTestParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 600, 42, nullptr, nullptr,
                              nullptr, nullptr);
    Headless_SetDpi(parent_, 144);
    SetWindowPos(parent_, nullptr, 0, 0, 600, 42, SWP_NOZORDER);
    bar_ = StatusBar_Create(parent_, 0, 0, 600, 42, d2d_, dwrite_);
    ASSERT_NE(bar_, nullptr);
    grid_.Activate(0, u"A", 1.0f);
    StatusBar_SetGrid(bar_, grid_.AsGrid());
    std::vector<int> starts = RunStarts(IsBlockGreen, 21, 12);  // blocks are 16.8 pixels wide here
    ASSERT_EQ(starts.size(), 10u);
    EXPECT_NEAR(starts[0], 225 * 1.5, 1);
    EXPECT_NEAR(starts[1] - starts[0], 14 * 1.5, 1);
}

TEST_F(StatusBarTest, DestroyingTheProcessBarClearsThePointer) {
    MakeBar(200);
    g_statusBar = bar_;
    StatusBar_Destroy(bar_);
    bar_ = nullptr;
    EXPECT_EQ(g_statusBar, nullptr);
}
