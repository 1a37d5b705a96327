/*
 * Checks that a formula panel opened on a table control's grid spans the control's width with its
 * top h above the bottom edge, and that TableControl_Move re-places it while it stays open.
 */
#include "frontend/table_control/table_fixture.h"
#include "panels/formula_panel.h"
#include "shell/font_size.h"

namespace table_test {
namespace {

using FormulaPanelInTable = TableTest;

TEST_F(FormulaPanelInTable, FollowsTheTableControlsSize) {
    TableControl* tc = MakeTable();
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    OpenFormulaPanel(grid);
    float h = FontSize_GetScaled(96, 1.0f) * 2.5f * 1.1f * 1.232f;
    EXPECT_FLOAT_EQ(grid->formulaPanel->width, kWidth);
    EXPECT_FLOAT_EQ(grid->formulaPanel->y, kHeight - h);
    TableControl_Move(tc, 0, 0, 900, 400);
    EXPECT_FLOAT_EQ(grid->formulaPanel->width, 900);
    EXPECT_FLOAT_EQ(grid->formulaPanel->y, 400 - h);
    // The caret timer runs on the table control's window while the panel is open.
    CloseFormulaPanel(grid);
    // KillTimer serves as a probe here: it returns false when no such timer exists.
    EXPECT_FALSE(KillTimer(tc->hwnd, IDT_FORMULA_CARET));
    OpenFormulaPanel(grid);
    EXPECT_TRUE(KillTimer(tc->hwnd, IDT_FORMULA_CARET));
}

}  // namespace
}  // namespace table_test
