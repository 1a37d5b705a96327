// A table of five million rows, big enough to be held in disk pages, in a
// table control on a real X server: taken to its end with Ctrl+End (while the
// load may still be indexing) and with a drag of the vertical scrollbar's
// thumb, every row shown must sit between its own grid lines with its own
// text, as the same texts are drawn near the top of the table.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "grid/grid_input.h"
#include "platform/clipboard.h"
#include "screen_capture.h"
#include "shell/background_operations.h"
#include "table_control_screen.h"

namespace {

using screen_capture::pumpUntil;
using screen_capture::Screenshot;
using table_control_screen::Dark;
using table_control_screen::Xdotool;

constexpr int kRows = 5000000;  // data rows, under one header line

// Row r (the header is row 0) holds 1 + r % 8 letters in column A: the
// length tells which row a text came from, and rows eight apart look alike.
int LettersOfRow(int row) { return 1 + row % 8; }

bool White(const std::array<int, 3>& c) { return c[0] > 245 && c[1] > 245 && c[2] > 245; }

// The rightmost dark pixel column in a screen rectangle, -1 when none.
int InkRight(const Screenshot& shot, int x0, int y0, int x1, int y1) {
    int right = -1;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (Dark(shot.rgb(x, y))) right = std::max(right, x);
    return right;
}

class LongTableScreen : public table_control_screen::TableControlScreen {
protected:
    // The table: over 100 MB, so that the engine keeps it in pages.
    bool WriteTable(const std::filesystem::path& path) override {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) return false;
        std::fputs("letters,row,label\n", out);
        const char letters[] = "WWWWWWWW";
        for (int row = 1; row <= kRows; ++row)
            std::fprintf(out, "%.*s,%d,label-%d\n", LettersOfRow(row), letters, row, row);
        std::fclose(out);
        return std::filesystem::file_size(path) >= 104857600u;
    }

    struct RowBand {
        int row, top, bottom;  // screen pixels, bottom exclusive
    };

    // The rows wholly inside the cell area at the grid's scroll offset.
    std::vector<RowBand> WholeRows() {
        ExcelGrid* grid = Grid();
        const GridContentRect content = Grid_GetContentRect(grid, static_cast<float>(kW), static_cast<float>(kH));
        std::vector<RowBand> bands;
        for (int r = Grid_LogicalRowAt(grid, grid->scrollY); r < grid->rowCount; ++r) {
            const double top = content.top + Grid_LogicalRowOffset(grid, r) - grid->scrollY;
            const double bottom = top + Grid_GetLogicalRowHeight(grid, r);
            if (bottom > content.bottom) break;
            if (top >= content.top) bands.push_back({r, kY + static_cast<int>(top), kY + static_cast<int>(bottom)});
        }
        return bands;
    }

    // Where column A's text ends in a row, relative to the cell's left edge.
    int TextEnd(const Screenshot& shot, const RowBand& band) {
        const int left = ColumnX(0), right = ColumnX(1);
        const int ink = InkRight(shot, left + 2, band.top + 2, right - 2, band.bottom - 2);
        return ink < 0 ? -1 : ink - left;
    }

    // Every whole row in the capture: its grid line at its bottom and none
    // inside it (probed in the empty column D), its number in the row header,
    // and column A's text as wide as the one of the same length near the top.
    void CheckRows(const Screenshot& shot, const std::array<int, 8>& widths) {
        const std::vector<RowBand> bands = WholeRows();
        ASSERT_GE(bands.size(), 10u);
        EXPECT_EQ(bands.back().row, kRows) << "the last row is not in view";
        const int probeX = (ColumnX(3) + ColumnX(4)) / 2;
        for (const RowBand& band : bands) {
            SCOPED_TRACE(band.row);
            EXPECT_FALSE(White(shot.rgb(probeX, band.bottom - 1))) << "no grid line under the row";
            for (int y = band.top + 1; y < band.bottom - 2; ++y)
                ASSERT_TRUE(White(shot.rgb(probeX, y))) << "a line inside the row at " << y;
            EXPECT_GE(InkRight(shot, kX + 2, band.top + 2, ColumnX(0) - 2, band.bottom - 2), 0) << "no row number";
            EXPECT_NEAR(TextEnd(shot, band), widths[static_cast<size_t>(band.row % 8)], 1);
        }
    }

    // How far column A's text of each length (row % 8) reaches, near the top
    // of the table as loaded.
    std::array<int, 8> TopWidths(Screenshot& shot) {
        std::array<int, 8> widths{};
        EXPECT_TRUE(CaptureSettled(shot, 60000));
        for (const RowBand& band : WholeRows())
            if (band.row >= 1 && band.row <= 8) widths[static_cast<size_t>(band.row % 8)] = TextEnd(shot, band);
        return widths;
    }

};

TEST_F(LongTableScreen, CtrlEndAndAScrollbarDragShowTheLastRowsInTheirPlaces) {
    ASSERT_EQ(TableControl_LoadFileAsync(tc_, path_.u16string().c_str()), 1);
    ASSERT_TRUE(pumpUntil([&] { return tc_->loadedData != 0; }, 180000)) << "the table did not load";
    ASSERT_EQ(Grid()->rowCount, kRows + 1);
    ASSERT_EQ(ss_get_storage_mode(tc_->client->handle), 1) << "the table is not in pages";

    // The texts near the top: how far each length reaches.
    Screenshot shot;
    const std::array<int, 8> widths = TopWidths(shot);
    // Longer texts reach further (the longest may be cut at the cell's edge).
    for (size_t k = 1; k < widths.size(); ++k) ASSERT_GT(widths[k], widths[k - 1]) << k;

    // Ctrl+End, with the pointer over a cell so that the keys reach the window.
    const int cellX = (ColumnX(0) + ColumnX(1)) / 2, cellY = kY + 200;
    Xdotool("mousemove " + std::to_string(cellX) + " " + std::to_string(cellY) + " click 1");
    Xdotool("key ctrl+End");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->scrollY > 0; }, 60000)) << "Ctrl+End did not move the view";
    ASSERT_TRUE(CaptureSettled(shot, 60000));
    CheckRows(shot, widths);

    // Back to the top, then the thumb dragged to the end of its track.
    Xdotool("key ctrl+Home");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->scrollY == 0; }, 60000)) << "Ctrl+Home did not move the view";
    ASSERT_TRUE(CaptureSettled(shot, 60000));
    const D2D1_RECT_F thumb = Grid()->vScrollbar.thumbRect;
    const D2D1_RECT_F track = Grid()->vScrollbar.trackRect;
    const int thumbX = kX + static_cast<int>((thumb.left + thumb.right) / 2);
    const int thumbY = kY + static_cast<int>((thumb.top + thumb.bottom) / 2);
    std::string drag = "mousemove " + std::to_string(thumbX) + " " + std::to_string(thumbY) + " mousedown 1";
    for (int step = 1; step <= 10; ++step)
        drag += " mousemove " + std::to_string(thumbX) + " " +
                std::to_string(thumbY + static_cast<int>((track.bottom - track.top) * step / 10));
    Xdotool(drag + " mouseup 1");
    ASSERT_TRUE(pumpUntil(
        [&] {
            const D2DScrollbar& bar = Grid()->vScrollbar;
            return !bar.dragging && bar.position == bar.contentSize - bar.viewportSize;
        },
        60000))
        << "the drag did not reach the end";
    ASSERT_TRUE(CaptureSettled(shot, 60000));
    CheckRows(shot, widths);
}

// A paste of four cells into the indexed table is drawn without further
// input: after Ctrl+V the loop runs on its own until the paste is in the
// engine, the view's rows are cached again and every paint that asked for
// has been made; the screen then shows the pasted texts. (How soon it does
// is measured by the window-actions benchmark, not here.)
TEST_F(LongTableScreen, APasteOfFourCellsIsDrawnWithoutFurtherInput) {
    ASSERT_EQ(TableControl_LoadFileAsync(tc_, path_.u16string().c_str()), 1);
    // Loaded with its indexes, as the window loads: the load's work has ended.
    ASSERT_TRUE(pumpUntil([&] { return tc_->loadedData != 0 && tc_->operationCount == 0; }, 180000))
        << "the table did not load";
    ASSERT_EQ(ss_get_storage_mode(tc_->client->handle), 1) << "the table is not in pages";
    Screenshot shot;
    const std::array<int, 8> widths = TopWidths(shot);
    ASSERT_LT(widths[2], widths[7] - 10);

    // Two rows of two cells, eight letters in column A, on the clipboard.
    const std::u16string text = u"WWWWWWWW\tpasted-1\r\nWWWWWWWW\tpasted-2\r\n";
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    ASSERT_NE(block, nullptr);
    std::memcpy(GlobalLock(block), text.c_str(), (text.size() + 1) * sizeof(char16_t));
    GlobalUnlock(block);
    ASSERT_TRUE(OpenClipboard(tc_->hwnd));
    EmptyClipboard();
    ASSERT_NE(SetClipboardData(CF_UNICODETEXT, block), nullptr);
    CloseClipboard();

    // Rows 1 and 2 (two and three letters) take the pasted texts.
    const std::vector<RowBand> before = WholeRows();
    ASSERT_GE(before.size(), 3u);
    const RowBand& first = before[1];
    ASSERT_EQ(first.row, 1);
    Xdotool("mousemove " + std::to_string((ColumnX(0) + ColumnX(1)) / 2) + " " +
            std::to_string((first.top + first.bottom) / 2) + " click 1");
    ASSERT_TRUE(pumpUntil(
        [&] {
            int column = -1, row = -1;
            return Grid_GetCurrentCell(Grid(), &column, &row) && column == 0 && row == 1;
        },
        60000))
        << "the click did not select the cell";
    Xdotool("key ctrl+v");
    auto pasted = [&] {
        char cell[64] = {};
        return ss_get_cell_formatted(tc_->client->handle, 2, 1, cell, sizeof cell) == 0 &&
               std::string(cell) == "pasted-2";
    };
    ASSERT_TRUE(pumpUntil(pasted, 60000)) << "Ctrl+V did not paste";
    ASSERT_TRUE(pumpUntil([&] { return ViewCached() && screen_capture::painted(tc_->hwnd); }, 60000))
        << "the view did not settle after the paste";
    ASSERT_TRUE(screen_capture::captureStable(shot, 60000));
    for (const RowBand& band : WholeRows()) {
        if (band.row != 1 && band.row != 2) continue;
        SCOPED_TRACE(band.row);
        // Eight letters reach at least as far as eight did before (the
        // paste fits the column to its texts, which may widen it).
        EXPECT_GE(TextEnd(shot, band), widths[7] - 1) << "the pasted text is not drawn";
    }
}

}  // namespace
