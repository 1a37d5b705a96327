// A table of five million rows, held in disk pages, in a table control on a
// real X server: the formula row's SUM over the whole amount column, typed
// into the formula panel, shows the exact total of every row (the record and
// the drawn text agree with it); and a double click on a cell of the last
// rows opens the in-place editor with that cell's text.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "panels/formula_panel.h"
#include "platform/text_convert.h"
#include "screen_capture.h"
#include "shell/background_operations.h"
#include "table_control_screen.h"

namespace {

using screen_capture::pumpUntil;
using screen_capture::Screenshot;
using table_control_screen::Dark;
using table_control_screen::Xdotool;

constexpr int kRows = 5000000;  // data rows, under the header "id,label,amount"

// Row r holds r % 1000, the last row 900,000,000: a sum that stops anywhere
// short of the last row is off by at least that much.
long long AmountOfRow(long long row) { return row == kRows ? 900000000 : row % 1000; }

std::string LabelOfRow(long long row) { return "label-" + std::to_string(row); }

// The leftmost and rightmost dark pixel columns in a screen rectangle; -1, -1 when none.
std::pair<int, int> Ink(const Screenshot& shot, int x0, int y0, int x1, int y1) {
    int left = -1, right = -1;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (Dark(shot.rgb(x, y))) {
                left = left < 0 ? x : std::min(left, x);
                right = std::max(right, x);
            }
    return {left, right};
}

class LargeTableFormulaScreen : public table_control_screen::TableControlScreen {
protected:
    // The table (over 100 MB, so that the engine keeps it in pages) and the
    // sum of its amounts.
    bool WriteTable(const std::filesystem::path& path) override {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) return false;
        std::fputs("id,label,amount\n", out);
        total_ = 0;
        for (long long row = 1; row <= kRows; ++row) {
            total_ += AmountOfRow(row);
            std::fprintf(out, "%lld,label-%lld,%lld\n", row, row, AmountOfRow(row));
        }
        std::fclose(out);
        return std::filesystem::file_size(path) >= 104857600u;
    }

    // The formula row's band: its bottom edge on the screen.
    int BandBottom() {
        return kY + static_cast<int>(kH - Grid()->dockedPanelHeight - Grid()->scrollbarSize - 2);
    }

    long long total_ = 0;
};

TEST_F(LargeTableFormulaScreen, SumOfAWholeColumnAndTheEditorOfALastRow) {
    ASSERT_EQ(TableControl_LoadFileAsync(tc_, path_.u16string().c_str()), 1);
    ASSERT_TRUE(pumpUntil([&] { return tc_->loadedData != 0; }, 180000)) << "the table did not load";
    ASSERT_EQ(Grid()->rowCount, kRows + 1);
    ASSERT_EQ(ss_get_storage_mode(tc_->client->handle), 1) << "the table is not in pages";

    // Ctrl+End, with the pointer over a cell so that the keys reach the window.
    Xdotool("mousemove " + std::to_string((ColumnX(0) + ColumnX(1)) / 2) + " " + std::to_string(kY + 200) +
            " click 1");
    Xdotool("key ctrl+End");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->scrollY > 0; }, 60000)) << "Ctrl+End did not move the view";
    // Column C widened by a drag of its header's right edge, so that ten
    // digits fit in it.
    const int edgeX = ColumnX(3) - 1, headerY = kY + 15;
    Xdotool("mousemove " + std::to_string(edgeX) + " " + std::to_string(headerY) + " mousedown 1 mousemove " +
            std::to_string(edgeX + 60) + " " + std::to_string(headerY) + " mousemove " + std::to_string(edgeX + 120) +
            " " + std::to_string(headerY) + " mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->columns[2].width > 160; }, 30000)) << "column C was not widened";
    Screenshot shot;
    ASSERT_TRUE(CaptureSettled(shot, 60000));
    const GridContentRect content = Grid_GetContentRect(Grid(), static_cast<float>(kW), static_cast<float>(kH));
    const double lastTop = content.top + Grid_LogicalRowOffset(Grid(), kRows) - Grid()->scrollY;
    const double lastBottom = lastTop + Grid_GetLogicalRowHeight(Grid(), kRows);
    ASSERT_LE(lastBottom, content.bottom) << "the last row is not wholly in view";
    const int rowTop = kY + static_cast<int>(lastTop), rowBottom = kY + static_cast<int>(lastBottom);

    // The last row's id (seven digits) and amount (nine digits) as drawn: a
    // digit's width, and the width nine digits take in the grid's cell text.
    const auto [idLeft, idRight] = Ink(shot, ColumnX(0) + 2, rowTop + 2, ColumnX(1) - 2, rowBottom - 2);
    const auto [amountLeft, amountRight] = Ink(shot, ColumnX(2) + 2, rowTop + 2, ColumnX(3) - 2, rowBottom - 2);
    ASSERT_GE(idLeft, 0);
    ASSERT_GE(amountLeft, 0);
    const double nineDigits = amountRight - amountLeft + 1;
    const double digit = (nineDigits - (idRight - idLeft + 1)) / 2.0;
    ASSERT_GT(digit, 3.0);

    // A double click on the label of the last row opens the editor on it,
    // with its text.
    const int rowY = (rowTop + rowBottom) / 2;
    Xdotool("mousemove " + std::to_string((ColumnX(1) + ColumnX(2)) / 2) + " " + std::to_string(rowY) +
            " click --repeat 2 --delay 60 1");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->editor.isActive != 0; }, 30000)) << "no editor opened";
    EXPECT_EQ(Grid()->editor.editRow, kRows);
    EXPECT_EQ(Grid()->editor.editColumn, 1);
    ASSERT_NE(Grid()->editor.editText, nullptr);
    EXPECT_EQ(platform::ToUtf8(Grid()->editor.editText), LabelOfRow(kRows));
    ASSERT_TRUE(CaptureSettled(shot, 60000));
    const int editorLeft = kX + static_cast<int>(Grid()->editor.editorX);
    const int editorTop = kY + static_cast<int>(Grid()->editor.editorY);
    const auto [textLeft, textRight] =
        Ink(shot, editorLeft + 2, editorTop + 2, editorLeft + static_cast<int>(Grid()->editor.editorWidth) - 2,
            editorTop + static_cast<int>(Grid()->editor.editorHeight) - 2);
    EXPECT_GE(textLeft, 0) << "the editor shows no text";
    Xdotool("key Escape");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->editor.isActive == 0; }, 30000)) << "the editor stayed open";

    // The formula panel open, the band cell of column C chosen with a click,
    // the column shorthand typed and applied with Enter.
    OpenFormulaPanel(Grid());
    ASSERT_TRUE(FormulaPanel_IsOpen(Grid()));
    ASSERT_TRUE(CaptureSettled(shot, 60000));
    const int lineHeight = static_cast<int>(Grid()->formulaLineHeight);
    const int cellLeft = ColumnX(2), cellRight = ColumnX(3);
    const int upperTop = BandBottom() - 2 * lineHeight, lowerTop = BandBottom() - lineHeight;
    Xdotool("mousemove " + std::to_string((cellLeft + cellRight) / 2) + " " + std::to_string(upperTop + 5) +
            " click 1");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->formulaSelectedColumn == 2; }, 30000)) << "the band cell was not chosen";
    Xdotool("type --delay 30 '=SUM(C)'");
    ASSERT_TRUE(pumpUntil([&] { return FormulaPanel_GetInputText(Grid()) == u"=SUM(C)"; }, 30000))
        << platform::ToUtf8(FormulaPanel_GetInputText(Grid()));
    Xdotool("key Return");
    ASSERT_TRUE(pumpUntil([&] { return Grid()->formulaHasResult[2] != 0; }, 120000)) << "no result";

    // The record holds the exact total of every row, ten digits; the drawn
    // result is a digit wider than the nine of the last amount (a total
    // short of the last row has nine digits or fewer).
    ASSERT_EQ(std::to_string(total_).size(), 10u);
    ASSERT_NE(Grid()->formulaResults[2], nullptr);
    EXPECT_EQ(platform::ToUtf8(Grid()->formulaResults[2]), std::to_string(total_));
    ASSERT_TRUE(CaptureSettled(shot, 60000));
    const auto [left, right] = Ink(shot, cellLeft + 2, lowerTop + 3, cellRight - 2, BandBottom() - 3);
    ASSERT_GE(left, 0) << "no result drawn";
    EXPECT_NEAR(right - left + 1, nineDigits + digit, 2.5) << "the drawn result is not ten digits wide";
}

}  // namespace
