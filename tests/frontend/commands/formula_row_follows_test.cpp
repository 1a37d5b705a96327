// The formula row's result follows its column through the window's own
// handlers: a value typed into the cell editor, a paste, a deleted row, an
// undo and a redo. Right after each the old result stays on screen drawn out
// of date (greyed, its text unchanged); once the calculation is in, the
// result is the column's sum and is drawn as current. On a table held in
// memory and on one held in disk pages.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "frontend/platform_drawing/pixels.h"
#include "grid/formula_row.h"
#include "grid/grid_input.h"
#include "grid/text_edit.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "commands_fixture.h"
#include "panels/formula_panel.h"

namespace commands_test {
namespace {

// Monthly employment figures (thousands): month, nonfarm, construction.
constexpr const char* kTable =
    "month,nonfarm,construction\n"
    "2019-01,135450,7400\n"
    "2019-02,135480,7330\n"
    "2019-03,135660,7310\n"
    "2019-04,135870,7350\n"
    "2019-05,135940,7360\n"
    "2019-06,136120,7380\n";

class FormulaRowFollows : public CommandsTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Paged() const { return GetParam(); }

    // The table opened in a tab (padded to the paged size for the paged
    // store) with the formula panel open and =SUM(B) over the nonfarm column
    // calculated.
    void SetUp() override {
        CommandsTest::SetUp();
        const fs::path path = Write("employment.csv", kTable);
        if (Paged()) PadToPagedSize(path);
        tc_ = Open(path);
        ASSERT_NE(tc_, nullptr);
        ASSERT_EQ(ss_get_storage_mode(tc_->client->handle), Paged() ? 1 : 0);
        grid_ = tc_->grid;
        Command(CMD_TOGGLE_FORMULAS);
        ASSERT_EQ(grid_->formulaRowVisible, 1);
        grid_->formulaSelectedColumn = 1;
        FormulaPanel_SetInputText(grid_, u"=SUM(B)");
        ASSERT_EQ(FormulaRow_SetFormula(grid_), 1);
        // The band cell unselected, so that only the result's text is drawn dark in it.
        FormulaRow_ClearSelection(grid_);
        grid_->formulaSelectedColumn = -1;
        ASSERT_TRUE(Settled());
    }

    // A command as the menu sends it, without pumping the queue afterwards:
    // the calculation's result, handed over by a posted message, stays out.
    void Send(int id) { SendMessageW(g_mainWindowHwnd, WM_COMMAND, static_cast<WPARAM>(id), 0); }
    void SendKey(UINT key) { SendMessageW(tc_->hwnd, WM_KEYDOWN, key, 0); }
    void SendChars(const std::u16string& text) {
        for (char16_t c : text) SendMessageW(tc_->hwnd, WM_CHAR, c, 0);
    }

    // Until no edit or calculation is under way and the column's result is current.
    bool Settled(int column = 1) {
        return PumpUntil([&] {
            return !FormulaRow_IsCalculating(grid_) && !grid_->editOperation && !grid_->historyStepOperation &&
                   !grid_->rowDeleteOperation && grid_->formulaHasResult[column] == kFormulaResultCurrent;
        });
    }

    std::string Result(int column = 1) {
        const WCHAR* text = grid_->formulaResults[column];
        return text ? platform::ToUtf8(text) : "<none>";
    }

    // The sum of a column as the engine holds it now.
    double ColumnSum(int column = 1) {
        SS_Range used{};
        EXPECT_EQ(ss_get_used_range(tc_->client->handle, &used), 0);
        double sum = 0;
        for (int row = 1; row <= used.end_row; ++row) {
            SS_CellValue value{};
            if (ss_get_cell(tc_->client->handle, row, column, &value) == 0 && value.text[0])
                sum += std::stod(value.text);
        }
        return sum;
    }

    // The darkest pixel (mean of its channels) of the text in the result's
    // cell, as the table control paints it now: black text when current,
    // grey when out of date.
    int DarkestOfResult(int column = 1) {
        TableControl_Invalidate(tc_);
        UpdateWindow(tc_->hwnd);
        cairo_surface_t* picture = Headless_Capture(g_mainWindowHwnd);
        POINT origin{0, 0};
        MapWindowPoints(tc_->hwnd, g_mainWindowHwnd, &origin, 1);
        const float scale = tc_->scaleX > 0 ? tc_->scaleX : 1.0f;
        const float bottom = grid_->formulaPanelViewHeight - grid_->dockedPanelHeight - grid_->scrollbarSize - 2;
        const float top = bottom - grid_->formulaLineHeight;
        const float left = static_cast<float>(grid_->rowHeaderWidth + Grid_ColumnLeft(grid_, column) - grid_->scrollX);
        const float right = left + grid_->columns[column].width;
        int darkest = 255;
        for (int y = static_cast<int>((top + 4) * scale); y < static_cast<int>((bottom - 4) * scale); ++y)
            for (int x = static_cast<int>((left + 4) * scale); x < static_cast<int>((right - 4) * scale); ++x) {
                const Pixel p = PixelAt(picture, origin.x + x, origin.y + y);
                darkest = std::min(darkest, (p.r + p.g + p.b) / 3);
            }
        cairo_surface_destroy(picture);
        return darkest;
    }

    // Right after a change: the old result, drawn out of date. Once the
    // calculation is in: the column's sum, drawn as current.
    // `column`: where the column and its result stand after the change.
    void ExpectFollowed(const std::string& before, const char* step, int column = 1) {
        SCOPED_TRACE(step);
        EXPECT_TRUE(FormulaRow_ResultOutOfDate(grid_, column));
        EXPECT_EQ(Result(column), before);
        const int pending = DarkestOfResult(column);
        EXPECT_GT(pending, 110) << "the old result is drawn as if current";
        EXPECT_LT(pending, 200) << "no result drawn";
        ASSERT_TRUE(Settled(column));
        EXPECT_FALSE(FormulaRow_ResultOutOfDate(grid_, column));
        EXPECT_DOUBLE_EQ(std::stod(Result(column)), ColumnSum(column));
        EXPECT_LT(DarkestOfResult(column), 80);
    }

    std::string EngineFormula(int column) {
        char buffer[128] = {};
        EXPECT_EQ(ss_formula_row_get(tc_->client->handle, column, buffer, sizeof buffer), 0);
        return buffer;
    }

    TableControl* tc_ = nullptr;
    ExcelGrid* grid_ = nullptr;
};

TEST_P(FormulaRowFollows, EditsPastesRowDeletesUndoAndRedo) {
    ASSERT_EQ(Result(), "814520");
    EXPECT_LT(DarkestOfResult(), 80);

    // B2 typed over in the editor: 135450 becomes 0.
    SetSingleSelection(grid_, 1, 1);
    Send(CMD_EDIT_CELL);
    ASSERT_TRUE(grid_->editor.isActive);
    SendKey(VK_END);
    for (int i = 0; i < 8; ++i) SendKey(VK_BACK);
    SendChars(u"0");
    SendKey(VK_RETURN);
    ASSERT_FALSE(grid_->editor.isActive);
    ASSERT_EQ(Cell(tc_, 1, 1), "0");
    // The editor closed the formula panel, and the band with it: open again.
    ASSERT_FALSE(grid_->formulaRowVisible);
    Send(CMD_TOGGLE_FORMULAS);
    ASSERT_TRUE(grid_->formulaRowVisible);
    ExpectFollowed("814520", "cell edit");
    EXPECT_EQ(Result(), "679070");

    // Two cells pasted over B3:B4.
    const std::u16string pasted = u"100\n200";
    ASSERT_TRUE(TextEdit_PutClipboard(tc_->hwnd, pasted.c_str(), static_cast<int>(pasted.size())));
    SetSingleSelection(grid_, 1, 2);
    Send(CMD_PASTE);
    ASSERT_EQ(Cell(tc_, 3, 1), "200");
    ExpectFollowed("679070", "paste");

    // The row of 2019-05 deleted, then put back and deleted again.
    const std::string beforeDelete = Result();
    SetSingleSelection(grid_, 0, 5);
    Send(CMD_DELETE_ROW);
    ExpectFollowed(beforeDelete, "row delete");
    ASSERT_EQ(Cell(tc_, 5, 0), "2019-06");

    const std::string beforeUndo = Result();
    Send(CMD_UNDO);
    ExpectFollowed(beforeUndo, "undo");
    EXPECT_EQ(Cell(tc_, 5, 0), "2019-05");
    EXPECT_EQ(Result(), beforeDelete);

    Send(CMD_REDO);
    ExpectFollowed(beforeDelete, "redo");
    EXPECT_EQ(Cell(tc_, 5, 0), "2019-06");
}

// The result goes with its column when a column goes in or out before it,
// and still sums the same cells; an undo brings both back.
TEST_P(FormulaRowFollows, ColumnInsertAndDeleteKeepTheResultWithItsColumn) {
    ASSERT_EQ(Result(), "814520");
    SetSingleSelection(grid_, 0, 1);
    Send(CMD_INSERT_COLUMN);
    ASSERT_TRUE(PumpUntil([&] { return !grid_->historyStepOperation; }));
    ASSERT_EQ(Cell(tc_, 1, 2), "135450");
    EXPECT_EQ(grid_->formulaHasResult[1], 0);
    ASSERT_TRUE(Settled(2));
    EXPECT_EQ(Result(2), "814520");
    EXPECT_EQ(EngineFormula(2).rfind("=SUM(C2:C", 0), 0u) << EngineFormula(2);
    EXPECT_EQ(EngineFormula(1), "");

    // Until the undo has run the result stays where it was, out of date.
    Send(CMD_UNDO);
    EXPECT_TRUE(FormulaRow_ResultOutOfDate(grid_, 2));
    ASSERT_TRUE(Settled(1));
    EXPECT_EQ(Result(), "814520");
    EXPECT_EQ(EngineFormula(1).rfind("=SUM(B2:B", 0), 0u) << EngineFormula(1);

    // Column A deleted: nonfarm and its result stand in column A.
    SetSingleSelection(grid_, 0, 1);
    Send(CMD_DELETE_COLUMN);
    ASSERT_TRUE(PumpUntil([&] { return !grid_->historyStepOperation; }));
    ASSERT_EQ(Cell(tc_, 1, 0), "135450");
    ASSERT_TRUE(Settled(0));
    EXPECT_EQ(Result(0), "814520");
    EXPECT_EQ(EngineFormula(0).rfind("=SUM(A2:A", 0), 0u) << EngineFormula(0);
}

INSTANTIATE_TEST_SUITE_P(Stores, FormulaRowFollows, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paged" : "InMemory"; });

}  // namespace
}  // namespace commands_test
