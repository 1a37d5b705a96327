// A table of five million rows, big enough to be held in disk pages, loaded
// with its indexes into a table control with a status bar on a real X
// server: a column filter typed into the filter row runs on an engine worker,
// and at its end the status bar's slot is gone (in the records and on the
// screen), the view shows the rows the filter keeps and the bar counts them.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "grid/filter_row.h"
#include "shell/background_operations.h"
#include "table_control_screen.h"

namespace {

using screen_capture::pumpUntil;
using screen_capture::Screenshot;

constexpr int kRows = 5000000;  // data rows, under one header line
constexpr int kCodes = 300;
constexpr int kWidth = 700, kBarH = 28;

// Row r's code: one of 300 three-letter codes, spread over the table.
int CodeOfRow(int row) { return static_cast<int>((static_cast<long long>(row) * 7919) % kCodes); }
std::string CodeText(int code) {
    return std::string{static_cast<char>('A' + code / 26), static_cast<char>('A' + code % 26), 'Y'};
}

class LongTableFilterScreen : public table_control_screen::TableControlScreen {
protected:
    // Over 100 MB, so that the engine keeps it in pages.
    bool WriteTable(const std::filesystem::path& path) override {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) return false;
        std::fputs("row,code,label\n", out);
        for (int row = 1; row <= kRows; ++row)
            std::fprintf(out, "%d,%s,label-%d-abcdef\n", row, CodeText(CodeOfRow(row)).c_str(), row);
        return std::fclose(out) == 0;
    }
    int HostWidth() const override { return kWidth; }
    int StatusBarHeight() const override { return kBarH; }

    std::u16string StatusText() {
        WCHAR text[512] = {};
        StatusBar_FormatStatusText(bar_, text, 512);
        return text;
    }

    // The colours on screen where the bar draws its operation slots (right
    // of its text, short of the corner); one colour when no slot is drawn.
    size_t SlotAreaColours() {
        Screenshot shot;
        if (!screen_capture::captureRepainted(bar_->hwnd, shot, 60000)) return 0;
        std::set<std::array<int, 3>> colours;
        const int top = kY + kH + 4, bottom = kY + kH + kBarH - 4;
        for (int y = top; y < bottom; ++y)
            for (int x = kX + kWidth - 260; x < kX + kWidth - 40; ++x) colours.insert(shot.rgb(x, y));
        return colours.size();
    }

};

TEST_F(LongTableFilterScreen, AColumnFilterEndsWithTheSlotGoneAndTheKeptRowsCounted) {
    ASSERT_GE(std::filesystem::file_size(path_), 104857600u);
    ASSERT_EQ(TableControl_LoadFileAsync(tc_, path_.u16string().c_str()), 1);
    // Loaded with its indexes, as the window loads: the load's slot ends.
    ASSERT_TRUE(pumpUntil([&] { return tc_->loadedData != 0 && tc_->operationCount == 0; }, 300000))
        << "the table did not load";
    ASSERT_EQ(Grid()->rowCount, kRows + 1);
    ASSERT_EQ(ss_get_storage_mode(tc_->client->handle), 1) << "the table is not in pages";
    ASSERT_EQ(Grid()->asyncOperationCount, 0);

    // What the probe of the slot area sees with and without a slot drawn.
    const size_t blank = SlotAreaColours();
    ASSERT_GE(blank, 1u);
    const int probe = AllocateSlot(Grid());
    ASSERT_GE(probe, 0);
    SetSlotLabelAscii(Grid(), probe, "Probe");
    SetSlotProgress(Grid(), probe, 0.5f);
    ASSERT_GT(SlotAreaColours(), blank) << "a slot does not show in the probed area";
    FreeSlot(Grid(), probe);
    ASSERT_EQ(SlotAreaColours(), blank);

    // "ACY" typed into the code column's box, then Enter.
    const int code = 2;
    ASSERT_EQ(CodeText(code), "ACY");
    int kept = 0;
    for (int row = 1; row <= kRows; ++row) kept += CodeOfRow(row) == code ? 1 : 0;
    Grid()->filtersVisible = 1;
    Grid()->activeFilterColumn = 1;
    for (char16_t ch : std::u16string(u"ACY")) FilterRow_OnChar(Grid(), ch, tc_->hwnd);
    ASSERT_TRUE(FilterRow_Apply(Grid(), tc_->hwnd));
    // On a worker: the view is unchanged until the table control sees it end.
    EXPECT_EQ(Grid()->asyncOperationCount, 1);
    EXPECT_EQ(tc_->operationCount, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(Grid()), kRows + 1);

    ASSERT_TRUE(pumpUntil([&] { return Grid()->asyncOperationCount == 0; }, 120000)) << "the filter did not end";
    EXPECT_EQ(tc_->operationCount, 0);
    for (int s = 0; s < kAsyncOperationSlotCount; ++s) EXPECT_EQ(Grid()->asyncSlots[s].active, 0) << s;
    EXPECT_EQ(Grid_GetLogicalRowCount(Grid()), kept + 1);  // the header and the kept rows
    EXPECT_TRUE(FilterRow_IsFilterHeld(Grid(), 1));
    for (int logical : {1, kept / 2, kept}) {
        const int physical = Grid_LogicalToPhysicalRow(Grid(), logical);
        ASSERT_GT(physical, 0) << logical;
        EXPECT_EQ(CodeOfRow(physical), code) << physical;
    }
    const std::string count = std::to_string(kept + 1);
    const std::u16string expected = u"| Rows: " + std::u16string(count.begin(), count.end()) + u" |";
    EXPECT_NE(StatusText().find(expected), std::u16string::npos);
    EXPECT_EQ(SlotAreaColours(), blank) << "the filter's slot is still on the screen";
}

}  // namespace
