#pragma once
// The grid test host with a recording main window: messages the grid posts
// are pumped and kept, and key and mouse input goes to the grid's entry
// points in DIPs.

#include <initializer_list>
#include <string>
#include <vector>

#include "frontend/grid/grid_fixture.h"
#include "grid/cell_editor.h"
#include "grid/filter_row.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "platform/input.h"
#include "shell/main_window_handle.h"

namespace grid_input_test {

inline std::vector<UINT>& Posted() {
    static std::vector<UINT> messages;
    return messages;
}

inline LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER) Posted().push_back(message);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class InputTest : public grid_test::GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        Posted().clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = u"GridInputMain";
        RegisterClassExW(&wc);
        g_mainWindowHwnd = CreateWindowExW(0, u"GridInputMain", u"main", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                           nullptr, nullptr);
        ASSERT_NE(g_mainWindowHwnd, nullptr);
    }

    void TearDown() override {
        GridTest::TearDown();
        g_mainWindowHwnd = nullptr;
    }

    // Pumps and returns how many of the given message were posted since the last call.
    int Count(UINT message) {
        Headless_PumpMessages();
        int n = 0;
        for (UINT m : Posted()) n += m == message;
        return n;
    }
    void ClearPosted() {
        Headless_PumpMessages();
        Posted().clear();
    }

    // Centre of a cell (no scrolling, no filter band, default sizes).
    float CellX(int column) { return grid_->rowHeaderWidth + 100.0f * column + 50.0f; }
    float CellY(int row) { return ContentTop() + 29.0f * row + 14.0f; }
    float ContentTop() { return Grid_GetContentRect(grid_, kWidth, kHeight).top; }
    float HeaderY() { return grid_->headerTop + grid_->columnHeaderHeight / 2; }

    // A left click as the table control delivers it: down, then release.
    void Click(float x, float y) {
        Grid_OnMouseDown(grid_, x, y);
        OnColumnHeaderClick(grid_, x, y);
    }
    void ClickCell(int column, int row) { Click(CellX(column), CellY(row)); }

    // Modifier keys held while a callback runs.
    void With(std::initializer_list<UINT> modifiers, const std::function<void()>& action) {
        for (UINT vk : modifiers) Headless_KeyDown(vk);
        Headless_PumpMessages();
        action();
        for (UINT vk : modifiers) Headless_KeyUp(vk);
        Headless_PumpMessages();
    }
    void Key(UINT vk, std::initializer_list<UINT> modifiers = {}) {
        With(modifiers, [&] { Grid_OnKeyDown(grid_, vk, hwnd_); });
    }

    // The engine's selection as normalised ranges.
    std::vector<SS_Range> Ranges() {
        int32_t count = 0;
        EXPECT_EQ(ss_get_selection_ranges(Handle(), nullptr, 0, &count), 0);
        std::vector<SS_Range> ranges(static_cast<size_t>(std::max(count, 0)));
        if (count > 0) {
            EXPECT_EQ(ss_get_selection_ranges(Handle(), ranges.data(), count, &count), 0);
        }
        ranges.resize(static_cast<size_t>(std::max(count, 0)));
        return ranges;
    }
    // The current cell as "c,r", or "none".
    std::string Current() {
        if (!grid_->spreadsheet) {
            int c = -1, r = -1;
            return Grid_GetCurrentCell(grid_, &c, &r) ? std::to_string(c) + "," + std::to_string(r) : "none";
        }
        int c = -1, r = -1;
        return Grid_GetCurrentCell(grid_, &c, &r) ? std::to_string(c) + "," + std::to_string(r) : "none";
    }
    std::string Text(int row, int column) {
        std::vector<char> buffer(4096);
        EXPECT_EQ(ss_get_cell_formatted(Handle(), row, column, buffer.data(), 4096), 0);
        return buffer.data();
    }
    // A grid with an engine and a table of rows x cols texts "r<row>c<col>".
    ExcelGrid* MakeTable(int cols, int rows) {
        ExcelGrid* grid = MakeGrid(cols, rows);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) Set(r, c, "r" + std::to_string(r) + "c" + std::to_string(c));
        return grid;
    }
    // Applies a pattern to a column through the engine and rebuilds the maps.
    void Filter(int column, const char* pattern) {
        ASSERT_EQ(ss_filter_apply_pattern(Handle(), column, pattern, false), 0) << ss_get_last_error(Handle());
        UpdateRowMapping(grid_);
        InvalidateViewportCache(grid_);
    }
};

}  // namespace grid_input_test
