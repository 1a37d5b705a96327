// The docked search box in a real window: the grid's paint draws it through
// a window render target, and a screenshot shows the panel strip, the typed
// text in the input and the fill of the chosen typo button.

#include <gtest/gtest.h>

#include <string>

#include "grid/grid.h"
#include "grid/grid_paint.h"
#include "panels/search_box.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"
#include "grid_window.h"
#include "screen_capture.h"

namespace {

using screen_capture::pumpUntil;
using screen_capture::Screenshot;
using screen_capture::takeScreenshot;

constexpr int kX = 20, kY = 30, kW = 1300, kH = 400;
using grid_window::Dark;
ExcelGrid*& g_grid = grid_window::state().grid;

bool HasText(const Screenshot& shot, float x0, float y0, float x1, float y1) {
    for (int y = kY + static_cast<int>(y0); y < kY + static_cast<int>(y1); ++y)
        for (int x = kX + static_cast<int>(x0); x < kX + static_cast<int>(x1); ++x)
            if (Dark(shot.rgb(x, y))) return true;
    return false;
}

}  // namespace

TEST(SearchBoxScreen, DockedPanelTypedTextAndChosenTypoButton) {
    std::string error;
    ASSERT_TRUE(Platform_Initialize(&error)) << error;
    ASSERT_STREQ(Platform_BackendName(), "gtk");
    ASSERT_TRUE(grid_window::CreateFactories());

    g_grid = CreateGrid(3, 6);
    ASSERT_NE(g_grid, nullptr);
    InitGridMetrics(g_grid, 1.0f);
    ASSERT_TRUE(Grid_InitSpreadsheet(g_grid));
    ASSERT_EQ(ss_set_cell_text(g_grid->spreadsheet->handle, 1, 0, "alpha"), 0);
    g_grid->spreadsheet->hasData = 1;

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = grid_window::PaintProc;
    wc.lpszClassName = u"SearchBoxScreenHost";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, u"SearchBoxScreenHost", u"Search", WS_POPUP | WS_VISIBLE, kX, kY, kW,
                                kH, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    g_grid->hwnd = hwnd;
    g_grid->dwriteFactory = grid_window::state().dwrite;

    OpenSearchBox(g_grid);
    LayoutSearchBox(g_grid, kW, kH);
    for (char16_t ch : std::u16string(u"WWWW")) OnSearchBoxChar(g_grid, ch);
    const SearchBoxLayout l = SearchBox_GetLayout(g_grid);
    const SearchBox& box = g_grid->searchBox;

    Screenshot shot;
    auto ready = [&] {
        InvalidateRect(hwnd, nullptr, FALSE);
        if (!takeScreenshot(shot)) return false;
        return HasText(shot, l.input.left + 2, l.input.top + 2, l.input.left + 80, l.input.top + l.input.height - 2);
    };
    ASSERT_TRUE(pumpUntil(ready, 15000)) << "the typed text shows in the input";

    // The strip: the panel's grey between the input and the "Column:" label's text.
    auto strip = shot.rgb(kX + 3, kY + static_cast<int>(box.y + box.height / 2));
    EXPECT_NEAR(strip[0], 245, 4);
    EXPECT_NEAR(strip[2], 245, 4);
    // The chosen typo button (0) is filled blue; button 1 is light grey.
    const SearchBoxRect t0 = l.typoButtons[0], t1 = l.typoButtons[1];
    auto chosen = shot.rgb(kX + static_cast<int>(t0.left + 4), kY + static_cast<int>(t0.top + t0.height / 2));
    EXPECT_LT(chosen[0], 30);
    EXPECT_GT(chosen[2], 200);
    auto other = shot.rgb(kX + static_cast<int>(t1.left + 4), kY + static_cast<int>(t1.top + t1.height / 2));
    EXPECT_GT(other[0], 220);
    // The "Search" caption on its button.
    EXPECT_TRUE(HasText(shot, l.searchButton.left + 5, l.searchButton.top + 3, l.searchButton.left + l.searchButton.width - 5,
                        l.searchButton.top + l.searchButton.height - 3));

    CloseSearchBox(g_grid);
    DestroyWindow(hwnd);
    grid_window::Release();
}
