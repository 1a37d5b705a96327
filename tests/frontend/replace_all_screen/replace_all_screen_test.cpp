// "Replace All" of one code in one column of a table of five million rows,
// big enough to be held in disk pages, from the replace box of a table
// control on a real X server with the status bar below it: the replacement
// reaches every row of the code, and once it and the index rebuild after it
// are done, with the box still open, the status bar shows no progress blocks.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "grid/grid_input.h"
#include "panels/replace_box.h"
#include "panels/text_field.h"
#include "shell/background_operations.h"
#include "table_control_screen.h"

namespace {

using screen_capture::pumpUntil;
using screen_capture::Screenshot;
using table_control_screen::Xdotool;

constexpr int kRows = 5000000;  // data rows, under one header line
constexpr int kCodes = 1000;    // codes C000 to C999 in column A, each on every 1,000th row
constexpr int kBarH = 28;

// A pixel of a progress block: filled (green) or empty (grey), as the bar paints them.
bool BlockPixel(const std::array<int, 3>& c) {
    const bool green = c[0] <= 3 && c[1] >= 175 && c[1] <= 181 && c[2] <= 3;
    const bool grey = c[0] >= 189 && c[0] <= 193 && c[1] == c[0] && c[2] == c[0];
    return green || grey;
}

class ReplaceAllScreen : public table_control_screen::TableControlScreen {
protected:
    // Over 100 MB, so that the engine keeps it in pages.
    bool WriteTable(const std::filesystem::path& path) override {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) return false;
        std::fputs("code,row,label\n", out);
        for (int row = 1; row <= kRows; ++row) std::fprintf(out, "C%03d,%d,label-%d\n", row % kCodes, row, row);
        return std::fclose(out) == 0;
    }
    int StatusBarHeight() const override { return kBarH; }

    // Runs of four or more progress-block pixels along the status bar's
    // lines (text edges give single ones), on a screenshot of the bar
    // painted afresh.
    int BlockRunsInBar() {
        Screenshot shot;
        if (!screen_capture::captureRepainted(bar_->hwnd, shot, 60000)) return -1;
        int runs = 0;
        for (int y = kY + kH + 2; y < kY + kH + kBarH - 2; ++y) {
            int run = 0;
            for (int x = kX; x < kX + kW; ++x) {
                run = BlockPixel(shot.rgb(x, y)) ? run + 1 : 0;
                if (run == 4) ++runs;
            }
        }
        return runs;
    }

    std::string CellText(int row, int column) {
        char buffer[256] = {};
        EXPECT_EQ(ss_get_cell_formatted(tc_->client->handle, row, column, buffer, sizeof buffer), 0);
        return buffer;
    }
};

TEST_F(ReplaceAllScreen, ReplaceAllEndsWithTheStatusBarProgressGone) {
    ASSERT_GE(std::filesystem::file_size(path_), 104857600u);
    ASSERT_EQ(TableControl_LoadFileAsync(tc_, path_.u16string().c_str()), 1);
    ASSERT_TRUE(pumpUntil([&] { return tc_->loadedData != 0 && tc_->operationCount == 0 && !AnySlotActive(); },
                          300000))
        << "the table did not load";
    ASSERT_EQ(Grid()->rowCount, kRows + 1);
    ASSERT_EQ(ss_get_storage_mode(tc_->client->handle), 1) << "the table is not in pages";
    EXPECT_EQ(BlockRunsInBar(), 0) << "progress shown before the replacement";

    // The code column, the texts, then Ctrl+Enter over the table: "Replace All".
    SetSingleSelection(Grid(), 0, 1);
    OpenReplaceBox(Grid());
    LayoutReplaceBox(Grid(), static_cast<float>(kW), static_cast<float>(kH));
    ASSERT_EQ(Grid()->replaceBox.selectedColumn, 0);
    TextField_SetText(Grid()->replaceBox.findInput, u"C123");
    TextField_SetText(Grid()->replaceBox.replaceInput, u"R123");
    InvalidateRect(tc_->hwnd, nullptr, FALSE);
    pumpUntil([] { return false; }, 300);
    Xdotool("mousemove " + std::to_string(kX + kW / 2) + " " + std::to_string(kY + 120));
    Xdotool("key ctrl+Return");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->replaceBox.replaceOperation != nullptr || Grid()->replaceBox.replacedCount > 0; },
                          60000))
        << "Ctrl+Enter did not start the replacement";
    // While a slot is shown, its blocks are on the screen.
    if (AnySlotActive()) {
        const int shown = BlockRunsInBar();
        if (AnySlotActive()) {
            EXPECT_GT(shown, 0) << "the running work shows no progress";
        }
    }

    ASSERT_TRUE(pumpUntil(
        [&] {
            const ReplaceBox& box = Grid()->replaceBox;
            return !box.replaceOperation && !box.rebuildOperation && tc_->operationCount == 0 && !AnySlotActive();
        },
        300000))
        << "the replacement or the rebuild after it did not end";
    EXPECT_EQ(Grid()->replaceBox.isActive, 1);
    EXPECT_EQ(Grid()->replaceBox.replacedCount, kRows / kCodes);
    EXPECT_EQ(CellText(123, 0), "R123");
    EXPECT_EQ(CellText(kRows - 877, 0), "R123");
    EXPECT_EQ(CellText(124, 0), "C124");
    EXPECT_EQ(CellText(123, 2), "label-123") << "other columns are left alone";
    EXPECT_EQ(BlockRunsInBar(), 0) << "progress still shown after the replacement ended";
}

}  // namespace
