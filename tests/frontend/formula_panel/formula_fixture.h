#pragma once
// A grid over a real engine with a small numeric table under a header row,
// the formula panel laid out for the grid's view and opened (so the formula
// row shows), and helpers that read the engine's formula row and the
// recorded message boxes.

#include <string>
#include <thread>
#include <vector>

#include "frontend/grid_input/input_fixture.h"
#include "grid/formula_row.h"
#include "grid/text_edit.h"
#include "panels/formula_panel.h"

namespace formula_test {

class FormulaTest : public grid_input_test::InputTest {
protected:
    // Columns a..e over rows 1..4 hold column * 10 + row; column f "keep" or "drop".
    void SetUp() override {
        InputTest::SetUp();
        MakeGrid(6, 5);
        const char* names[] = {"a", "b", "c", "d", "e", "f"};
        for (int c = 0; c < 6; ++c) {
            Set(0, c, names[c]);
            for (int r = 1; r < 5; ++r) Set(r, c, c == 5 ? (r % 2 ? "keep" : "drop") : std::to_string(c * 10 + r));
        }
        LayoutFormulaPanel(grid_, kWidth, kHeight);
        OpenFormulaPanel(grid_);
        ASSERT_EQ(grid_->formulaRowVisible, 1);
    }

    FormulaPanel* Panel() { return grid_->formulaPanel; }

    // The band's lines: bottom edge = view height - panel strip - scrollbar - 2.
    float BandBottom() { return kHeight - grid_->dockedPanelHeight - grid_->scrollbarSize - 2; }
    float UpperY() { return BandBottom() - 2 * grid_->formulaLineHeight + 5; }
    float LowerY() { return BandBottom() - grid_->formulaLineHeight + 5; }

    bool ClickBand(int column, float y) { return FormulaRow_OnClick(grid_, CellX(column), y, kHeight) == 1; }

    std::u16string Input() { return FormulaPanel_GetInputText(grid_); }
    void SetInput(const std::u16string& text) { FormulaPanel_SetInputText(grid_, text.c_str()); }

    std::string EngineFormula(int column) {
        std::vector<char> buffer(1024, 0);
        EXPECT_EQ(ss_formula_row_get(Handle(), column, buffer.data(), 1024), 0);
        return buffer.data();
    }
    std::u16string Name(int column) {
        const WCHAR* name = grid_->formulaNames[column];
        return name ? name : u"<none>";
    }
    std::u16string Result(int column) {
        const WCHAR* result = grid_->formulaResults[column];
        return result ? result : u"<none>";
    }
    std::vector<int> SelectedColumns() {
        std::vector<int> columns;
        for (int c = 0; c < grid_->colCount; ++c)
            if (grid_->formulaSelFlags[c]) columns.push_back(c);
        return columns;
    }
    std::u16string Clipboard() {
        std::u16string text;
        EXPECT_TRUE(TextEdit_GetClipboard(hwnd_, &text));
        return text;
    }
    // Captions of the message boxes shown so far.
    std::vector<std::u16string> Boxes() {
        std::vector<std::u16string> captions;
        for (const auto& box : Headless_MessageBoxes()) captions.push_back(box.caption);
        return captions;
    }
    // Until the band's calculations have ended and their results are shown,
    // as the window shows them on WM_FORMULA_ROW_CALCULATED (the test host
    // window passes it by).
    void WaitForResults() {
        while (FormulaRow_IsCalculating(grid_)) {
            Headless_PumpMessages();
            FormulaRow_OnCalculated(grid_);
            std::this_thread::yield();
        }
    }
    // Selects a band cell and applies a formula to it through the panel's
    // input, then waits for its result.
    void Apply(int column, const std::u16string& formula) {
        ASSERT_TRUE(ClickBand(column, UpperY()));
        FormulaRow_EndDrag(grid_);
        SetInput(formula);
        ASSERT_EQ(FormulaRow_SetFormula(grid_), 1) << (Boxes().empty() ? "" : platform::ToUtf8(
                                                                                  Headless_MessageBoxes().back().text));
        WaitForResults();
    }
};

}  // namespace formula_test
