// The grid in a real window: the window's paint handler draws it through a
// window render target, as the table control does, and a screenshot of the
// X server shows the header band, row numbers, cell text and the fill of a
// selected range in place.

#include <gtest/gtest.h>

#include <string>

#include "grid/cell_editor.h"
#include "grid/grid.h"
#include "grid/grid_input.h"
#include "grid/grid_paint.h"
#include "grid/viewport_cache.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"
#include "grid_window.h"
#include "screen_capture.h"

namespace {

using screen_capture::pumpUntil;
using screen_capture::Screenshot;
using screen_capture::takeScreenshot;

constexpr int kX = 40, kY = 30, kW = 600, kH = 400;
using grid_window::Dark;
ExcelGrid*& g_grid = grid_window::state().grid;

// Any dark pixel (text) in the screen rectangle.
bool HasText(const Screenshot& shot, int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (Dark(shot.rgb(x, y))) return true;
    return false;
}

}  // namespace

TEST(GridScreen, LoadedTableShowsHeadersNumbersTextAndSelection) {
    std::string error;
    ASSERT_TRUE(Platform_Initialize(&error)) << error;
    ASSERT_STREQ(Platform_BackendName(), "gtk");
    ASSERT_TRUE(grid_window::CreateFactories());

    g_grid = CreateGrid(3, 6);
    ASSERT_NE(g_grid, nullptr);
    InitGridMetrics(g_grid, 1.0f);
    ASSERT_TRUE(Grid_InitSpreadsheet(g_grid));
    std::string path = std::string(TAMBORIX_TEST_DATA_DIR) + "/csv/grid_screen.csv";
    ASSERT_EQ(ss_load_csv(g_grid->spreadsheet->handle, path.c_str()), 0);
    g_grid->spreadsheet->hasData = 1;
    SS_Range range = {2, 1, 3, 2};
    ASSERT_EQ(ss_set_selection(g_grid->spreadsheet->handle, &range), 0);
    Grid_RefreshSelectionRanges(g_grid);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = grid_window::PaintProc;
    wc.lpszClassName = u"GridScreenHost";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, u"GridScreenHost", u"Grid", WS_POPUP | WS_VISIBLE, kX, kY, kW, kH,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    g_grid->hwnd = hwnd;

    // Layout: header band y 3..28, content from 28, rows 29 high, row header 60 wide, columns 100 wide.
    Screenshot shot;
    auto ready = [&] {
        InvalidateRect(hwnd, nullptr, FALSE);
        if (!g_grid->cacheValid || !takeScreenshot(shot)) return false;
        return HasText(shot, kX + 64, kY + 28 + 29 * 1 + 4, kX + 156, kY + 28 + 29 * 2 - 4);  // "Anna"
    };
    ASSERT_TRUE(pumpUntil(ready, 15000));

    // Header band: header background with a dark label in column B.
    auto header = shot.rgb(kX + 160 + 90, kY + 8);
    EXPECT_NEAR(header[0], 230, 4);
    EXPECT_TRUE(HasText(shot, kX + 195, kY + 5, kX + 225, kY + 27));
    // Row numbers in the row header column.
    EXPECT_TRUE(HasText(shot, kX + 5, kY + 28 + 4, kX + 55, kY + 28 + 25));
    EXPECT_TRUE(HasText(shot, kX + 5, kY + 28 + 29 * 4 + 4, kX + 55, kY + 28 + 29 * 5 - 4));
    // The selected range (rows 2-3, columns B-C) is tinted blue; column A of row 2 is not.
    auto selected = shot.rgb(kX + 60 + 180, kY + 28 + 29 * 2 + 26);
    EXPECT_LT(selected[0], 230);
    EXPECT_GT(selected[2], 240);
    auto plain = shot.rgb(kX + 60 + 90, kY + 28 + 29 * 2 + 26);
    EXPECT_EQ(plain, (std::array<int, 3>{255, 255, 255}));
    EXPECT_GT(grid_window::state().paints, 0);

    DestroyWindow(hwnd);
    grid_window::Release();
}

// Input on the real window: a range dragged with the mouse, a pattern typed
// into the filter row, and the editor's red border after a rejected date.
TEST(GridScreen, DraggedRangeTypedPatternAndRejectedEdit) {
    std::string error;
    ASSERT_TRUE(Platform_Initialize(&error)) << error;
    ASSERT_TRUE(grid_window::CreateFactories());

    g_grid = CreateGrid(3, 6);
    ASSERT_NE(g_grid, nullptr);
    InitGridMetrics(g_grid, 1.0f);
    ASSERT_TRUE(Grid_InitSpreadsheet(g_grid));
    std::string path = std::string(TAMBORIX_TEST_DATA_DIR) + "/csv/grid_screen.csv";
    ASSERT_EQ(ss_load_csv(g_grid->spreadsheet->handle, path.c_str()), 0);
    g_grid->spreadsheet->hasData = 1;
    ASSERT_EQ(ss_set_column_date_format(g_grid->spreadsheet->handle, 1, "yyyy-MM-dd"), 0);
    g_grid->filtersVisible = 1;

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = grid_window::PaintProc;
    wc.lpszClassName = u"GridInputScreenHost";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, u"GridInputScreenHost", u"Grid", WS_POPUP | WS_VISIBLE, kX, kY, kW,
                                kH, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    g_grid->hwnd = hwnd;

    // Layout: header band y 3..28, filter band 28..53, rows 29 high from 53.
    const float top = 53;
    auto cellX = [](int c) { return 60.0f + 100.0f * c + 50.0f; };
    auto cellY = [&](int r) { return top + 29.0f * r + 14.0f; };
    Grid_OnMouseDown(g_grid, cellX(1), cellY(2));
    Grid_OnMouseMove(g_grid, cellX(2), cellY(3), hwnd);
    OnColumnHeaderClick(g_grid, cellX(2), cellY(3));
    Grid_OnMouseDown(g_grid, 60 + 30, 28 + 12);  // the first filter box
    for (char16_t c : std::u16string(u"An")) Grid_OnChar(g_grid, c, hwnd);

    Screenshot shot;
    auto painted = [&] {
        InvalidateRect(hwnd, nullptr, FALSE);
        return g_grid->cacheValid && takeScreenshot(shot) && HasText(shot, kX + 64, kY + 30, kX + 100, kY + 51);
    };
    ASSERT_TRUE(pumpUntil(painted, 15000));
    auto selected = shot.rgb(kX + 60 + 180, kY + static_cast<int>(top) + 29 * 2 + 26);
    EXPECT_LT(selected[0], 230);
    EXPECT_GT(selected[2], 240);
    auto plain = shot.rgb(kX + 60 + 90, kY + static_cast<int>(top) + 29 * 2 + 26);
    EXPECT_EQ(plain, (std::array<int, 3>{255, 255, 255}));

    // A rejected date: the editor stays open with a red border.
    Grid_OnKeyDown(g_grid, 0x1B, hwnd);  // Escape leaves the filter box
    Grid_OnDoubleClick(g_grid, cellX(1), cellY(4));
    ASSERT_EQ(g_grid->editor.isActive, 1);
    for (char16_t c : std::u16string(u"17/01/2024")) Grid_OnChar(g_grid, c, hwnd);
    Grid_OnKeyDown(g_grid, 0x0D, hwnd);
    ASSERT_EQ(g_grid->editor.validationFailed, 1);
    int bx = kX + static_cast<int>(g_grid->editor.editorX);
    int by = kY + static_cast<int>(g_grid->editor.editorY + g_grid->editor.editorHeight / 2);
    auto redBorder = [&] {
        InvalidateRect(hwnd, nullptr, FALSE);
        if (!takeScreenshot(shot)) return false;
        auto px = shot.rgb(bx, by);
        return px[0] > 150 && px[1] < 100 && px[2] < 100;
    };
    EXPECT_TRUE(pumpUntil(redBorder, 60000));

    CloseInlineEditor(g_grid, false);
    DestroyWindow(hwnd);
    grid_window::Release();
}
