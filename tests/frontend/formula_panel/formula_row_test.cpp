/*
 * Checks the formula band itself: how a formula is expanded and applied, how columns and lines are
 * selected by mouse and keys, what is copied, and how results follow filters and edits. Applying a
 * formula starts a calculation on another thread, and its result reaches the band when the
 * window's side takes it in, which WaitForResults() does for these tests. Tests that compare
 * results therefore wait first, while others look at the band on purpose before waiting. The band
 * keeps a selected column, per-column selection flags and a mode for its two lines, and the
 * selection tests check how these change together.
 */
#include "formula_fixture.h"

namespace formula_test {
namespace {

using FormulaRow = FormulaTest;

// The name in the brackets gets the first and last row appended, in the case it was typed, as with
// b to b2:b9. It is replaced when it has one to three letters, follows a function name and its
// bracket, and is closed by a bracket. The rest of the formula stays as it is.
TEST(FormulaShorthand, ReplacesOnlyTheColumnTokenInPlace) {
    struct Case {
        const char* formula;
        const char* expanded;
    };
    const Case cases[] = {
        {"=sum(b)", "=sum(b2:b9)"},
        {"=SUM(A)*2", "=SUM(A2:A9)*2"},
        {"=ROUND(SUM(A))", "=ROUND(SUM(A2:A9))"},
        {"=SUM(A)+MAX(ZZ)", "=SUM(A2:A9)+MAX(ZZ2:ZZ9)"},
        {"=SUM(AAA)", "=SUM(AAA2:AAA9)"},
        {"=SUM(A1:A5)", "=SUM(A1:A5)"},  // a colon prevents it
        {"=SUM(ABCD)", "=SUM(ABCD)"},    // four letters prevent it
        {"=SUM(A1)", "=SUM(A1)"},
        {"=(A)", "=(A)"},  // no function name before the bracket
        {"=A1+B1", "=A1+B1"},
        {"=SUM(A", "=SUM(A"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormulaRow_ExpandColumnShorthand(c.formula, 2, 9), c.expanded) << c.formula;
}

TEST_F(FormulaRow, SettingRefusesWithoutACellAnInputOrWithAnOverlongFormula) {
    SetInput(u"=SUM(A)");
    // The input has a formula here, so the missing cell is the one reason to refuse. The next two
    // calls likewise have one reason each.
    EXPECT_EQ(FormulaRow_SetFormula(grid_), 0);
    ASSERT_TRUE(ClickBand(1, UpperY()));
    SetInput(u"");
    EXPECT_EQ(FormulaRow_SetFormula(grid_), 0);
    // The prefix has 12 characters, so the formula comes to 512.
    SetInput(u"=SUM(B2:B5)+" + std::u16string(500, u'1'));
    EXPECT_EQ(FormulaRow_SetFormula(grid_), 0);
    ASSERT_EQ(Boxes(), (std::vector<std::u16string>{u"No Cell Selected", u"No Formula", u"Formula Error"}));
    EXPECT_EQ(Headless_MessageBoxes()[0].text, u"Please select a Formula Row cell first.");
    EXPECT_EQ(Headless_MessageBoxes()[1].text,
              u"Please enter a formula first.\n\nExamples:\n  =SUM(A)\n  =AVG(A+B)\n  =A1+B1");
    // Nothing reached the engine or the band.
    EXPECT_EQ(EngineFormula(1), "");
    // A refused formula must leave no trace, neither in the engine nor as a result in the band.
    EXPECT_EQ(grid_->formulaHasResult[1], 0);
}

TEST_F(FormulaRow, ColumnShorthandCoversTheDataRowsAndShowsTheUpperCaseName) {
    Apply(1, u"=SUM(B)");
    EXPECT_EQ(EngineFormula(1), "=SUM(B2:B5)");
    EXPECT_EQ(Result(1), u"50");  // 11 + 12 + 13 + 14
    EXPECT_EQ(grid_->formulaHasResult[1], 1);

    // The engine keeps the lower-case spelling. The upper case applies to the name shown in the
    // band.
    Apply(2, u"=sum(c)");
    EXPECT_EQ(EngineFormula(2), "=sum(c2:c5)");
    EXPECT_EQ(Name(2), u"SUM");

    // The name comes from the function even when more follows it, so the band shows SUM and not
    // the product.
    Apply(0, u"=SUM(A)*2");
    EXPECT_EQ(EngineFormula(0), "=SUM(A2:A5)*2");
    EXPECT_EQ(Name(0), u"SUM");
    EXPECT_TRUE(Boxes().empty());
}

// In formulaSelMode, 1 stands for the upper line, 2 for the lower line and 3 for both.
TEST_F(FormulaRow, ClickShiftClickCtrlClickAndDragSelectColumnsAndLines) {
    ASSERT_TRUE(ClickBand(1, UpperY()));
    FormulaRow_EndDrag(grid_);
    EXPECT_EQ(grid_->formulaSelectedColumn, 1);
    EXPECT_EQ(grid_->formulaSelMode, 1);
    // Shift extends from the earlier click in both directions at once: columns 1 to 4, and from
    // the upper line to the lower one. The selected column stays at the starting point.
    With({VK_SHIFT}, [&] { ClickBand(4, LowerY()); });
    EXPECT_EQ(SelectedColumns(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(grid_->formulaSelMode, 3);
    EXPECT_EQ(grid_->formulaSelectedColumn, 1);
    EXPECT_EQ(grid_->formulaSelStart, 1);
    EXPECT_EQ(grid_->formulaSelEnd, 4);
    With({VK_CONTROL}, [&] { ClickBand(2, LowerY()); });
    EXPECT_EQ(SelectedColumns(), (std::vector<int>{1, 3, 4}));
    // Ctrl takes a selected column out again. With column 1 gone, the start moves to the lowest
    // one left, 3.
    With({VK_CONTROL}, [&] { ClickBand(1, LowerY()); });
    EXPECT_EQ(SelectedColumns(), (std::vector<int>{3, 4}));
    EXPECT_EQ(grid_->formulaSelStart, 3);

    // Drag from the upper line of the second column to the lower line of the fourth.
    ASSERT_TRUE(ClickBand(1, UpperY()));
    // Moving along the same line adds columns but no line, so the mode stays 1 until the drag
    // reaches the lower line.
    FormulaRow_OnDragMove(grid_, CellX(2), UpperY(), kHeight);
    EXPECT_EQ(grid_->formulaSelMode, 1);
    FormulaRow_OnDragMove(grid_, CellX(3), LowerY(), kHeight);
    FormulaRow_EndDrag(grid_);
    EXPECT_EQ(SelectedColumns(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(grid_->formulaSelMode, 3);
    EXPECT_EQ(grid_->formulaDragging, 0);
    // Past the last column the drag reaches it.
    ASSERT_TRUE(ClickBand(2, LowerY()));
    // The pointer is right of the six columns, so the drag ends at the last one, index 5. It
    // stayed on the lower line, hence mode 2.
    FormulaRow_OnDragMove(grid_, kWidth - 1, LowerY(), kHeight);
    EXPECT_EQ(SelectedColumns(), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(grid_->formulaSelMode, 2);
}

TEST_F(FormulaRow, TheGridsMouseHandlingDragsInTheBand) {
    Paint();  // stores the view height the grid's handlers use
    Grid_OnMouseDown(grid_, CellX(1), UpperY());
    EXPECT_EQ(grid_->formulaSelectedColumn, 1);
    EXPECT_EQ(grid_->formulaDragging, 1);
    Grid_OnMouseMove(grid_, CellX(3), LowerY(), hwnd_);
    // The header's click handler receives the end of the press and has to finish the band's drag,
    // even though the pointer is not on a header.
    OnColumnHeaderClick(grid_, CellX(3), LowerY());
    EXPECT_EQ(grid_->formulaDragging, 0);
    EXPECT_EQ(SelectedColumns(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(grid_->formulaSelMode, 3);
    EXPECT_TRUE(Ranges().empty());
}

TEST_F(FormulaRow, AClickDropsTheCellSelectionAndShowsTheColumnsFormula) {
    Apply(3, u"=MAX(D)");
    ClickCell(0, 2);
    // Selecting a grid cell gives up the band's selected cell, just as a click in the band drops
    // the cell selection below.
    EXPECT_EQ(grid_->formulaSelectedColumn, -1);
    // Marker text: the two clicks that miss the band are refused, and the hit after them must
    // replace it with the engine's expanded formula.
    SetInput(u"typed");
    EXPECT_FALSE(ClickBand(3, BandBottom() + 1));  // below the band
    EXPECT_FALSE(FormulaRow_OnClick(grid_, grid_->rowHeaderWidth - 5, UpperY(), kHeight));
    ASSERT_TRUE(ClickBand(3, LowerY()));
    EXPECT_EQ(Input(), u"=MAX(D2:D5)");
    EXPECT_TRUE(Ranges().empty());
    EXPECT_EQ(Current(), "none");
    ASSERT_TRUE(ClickBand(4, LowerY()));
    // The input is emptied instead of keeping the formula of the column selected before.
    EXPECT_EQ(Input(), u"");  // no formula there
}

TEST_F(FormulaRow, CopiesNamesThenResultsOfTheSelectedColumns) {
    Apply(1, u"=SUM(B)");
    Apply(2, u"=AVG(C)");
    // The last Apply() left column 2 selected, so a Shift click on column 1 extends to the left.
    With({VK_SHIFT}, [&] { ClickBand(1, UpperY()); });
    ASSERT_EQ(SelectedColumns(), (std::vector<int>{1, 2}));
    EXPECT_EQ(FormulaRow_CopySelection(grid_, hwnd_), 1);
    // Tabs separate columns and a line break separates names from results. Both lines are copied
    // although the clicks touched just the upper one. The average is 90 / 4 = 22.5.
    EXPECT_EQ(Clipboard(), u"SUM\tAVG\r\n50\t22.5");
    // A selected column without a formula copies empty texts.
    With({VK_CONTROL}, [&] { ClickBand(4, UpperY()); });
    // The empty column still gets its tab on both lines, which keeps the pasted columns aligned.
    EXPECT_EQ(FormulaRow_SelectionText(grid_), u"SUM\tAVG\t\r\n50\t22.5\t");
    FormulaRow_ClearSelection(grid_);
    EXPECT_EQ(FormulaRow_CopySelection(grid_, hwnd_), 0);
}

TEST_F(FormulaRow, KeysMoveSelectAllAndCopyTheSelectedCell) {
    Apply(1, u"=SUM(B)");
    EXPECT_EQ(FormulaRow_OnKeyDown(grid_, VK_RIGHT, hwnd_), 1);
    EXPECT_EQ(grid_->formulaSelectedColumn, 2);
    EXPECT_EQ(SelectedColumns(), (std::vector<int>{2}));
    Key(VK_LEFT);  // through the grid's key handling
    EXPECT_EQ(grid_->formulaSelectedColumn, 1);
    Key(VK_LEFT);
    EXPECT_EQ(grid_->formulaSelectedColumn, 0);
    // A return of 0 says the key was not used, here because there is no column to move to.
    EXPECT_EQ(FormulaRow_OnKeyDown(grid_, VK_LEFT, hwnd_), 0);  // nothing left of the first column
    EXPECT_EQ(FormulaRow_OnKeyDown(grid_, VK_F2, hwnd_), 0);

    Key('A', {VK_CONTROL});
    EXPECT_EQ(SelectedColumns(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(grid_->formulaSelMode, 3);

    // Ctrl+C without a selection copies the selected cell alone and leaves nothing selected.
    FormulaRow_ClearSelection(grid_);
    // Sets up a selected cell without marked columns, the state in which Ctrl+C has to fall back
    // to that one cell.
    grid_->formulaSelectedColumn = 1;
    With({VK_CONTROL}, [&] { EXPECT_EQ(FormulaRow_OnKeyDown(grid_, 'C', hwnd_), 1); });
    EXPECT_EQ(Clipboard(), u"SUM\r\n50");
    EXPECT_FALSE(FormulaRow_HasSelection(grid_));
}

TEST_F(FormulaRow, RightClickMenuSelectsTheCellThenCopiesOrSelectsAll) {
    Apply(1, u"=SUM(B)");
    // Scripted before the click, because the menu is shown and answered within the call. Choice 1
    // is Copy and choice 2 is Select All.
    Headless_ScriptMenuChoice(1);
    EXPECT_EQ(FormulaRow_OnRightClick(grid_, CellX(1), LowerY(), kHeight, hwnd_), 1);
    ASSERT_EQ(Headless_Menus().size(), 1u);
    const auto& items = Headless_Menus()[0].items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, u"Copy\tCtrl+C");
    EXPECT_EQ(items[0].flags & MF_GRAYED, 0u);
    EXPECT_EQ(items[1].text, u"Select All\tCtrl+A");
    EXPECT_EQ(Clipboard(), u"SUM\r\n50");

    Headless_ScriptMenuChoice(2);
    FormulaRow_OnRightClick(grid_, CellX(3), UpperY(), kHeight, hwnd_);
    EXPECT_EQ(grid_->formulaSelectedColumn, 3);
    EXPECT_EQ(SelectedColumns().size(), 6u);
    // A point over the grid's cells is not the band's: the call returns 0 and the count of menus
    // stays at 2.
    EXPECT_EQ(FormulaRow_OnRightClick(grid_, CellX(3), CellY(0), kHeight, hwnd_), 0);
    EXPECT_EQ(Headless_Menus().size(), 2u);
}

TEST_F(FormulaRow, ResultsFollowAFilterAndAColumnMoveClearsEverything) {
    Apply(1, u"=SUM(B)");
    // The kept rows hold 11 and 13 in column B, so the new sum is 24.
    Filter(5, "keep");  // rows 1 and 3 stay
    EXPECT_EQ(Result(1), u"50") << "the result stays until the new one is in";
    WaitForResults();
    EXPECT_EQ(Result(1), u"24");
    ASSERT_EQ(ss_filter_clear_all(Handle()), 0);
    // The filter was cleared in the engine directly, so the grid has to be told before it
    // recalculates over all rows.
    UpdateRowMapping(grid_);
    WaitForResults();
    EXPECT_EQ(Result(1), u"50");

    // Puts text in the input so that its clearing by the column move can be seen.
    SetInput(u"=SUM(B)");
    ASSERT_TRUE(MoveColumn(grid_, 0, 2));
    EXPECT_EQ(grid_->formulaHasResult[1], 0);
    EXPECT_EQ(Name(1), u"<none>");
    EXPECT_EQ(grid_->formulaSelectedColumn, -1);
    EXPECT_EQ(Input(), u"");
    EXPECT_EQ(EngineFormula(1), "");
}

// The handler only starts the calculation: the cell says so until the
// result, calculated on the grid's thread, is taken in by the window.
TEST_F(FormulaRow, AFormulaIsCalculatedBesideTheWindowAndShownWhenDone) {
    ASSERT_TRUE(ClickBand(1, UpperY()));
    FormulaRow_EndDrag(grid_);
    SetInput(u"=SUM(B)");
    // The return value 1 means the calculation was started, not that it has a result.
    ASSERT_EQ(FormulaRow_SetFormula(grid_), 1);
    EXPECT_EQ(Name(1), u"SUM");
    // Results are taken in by WaitForResults(), so the placeholder is still there even if the
    // thread has already finished.
    EXPECT_EQ(Result(1), u"Calculating\u2026");
    EXPECT_EQ(grid_->formulaHasResult[1], 0);
    WaitForResults();
    EXPECT_EQ(Result(1), u"50");
    EXPECT_EQ(grid_->formulaHasResult[1], 1);
    EXPECT_TRUE(Boxes().empty());
}

// A table edit while a calculation is under way, wherever it lands in the
// calculation, ends with the band showing the result of the edited table.
TEST_F(FormulaRow, AnEditWhileACalculationRunsNeverLeavesAStaleResult) {
    Apply(1, u"=SUM(B)");
    ASSERT_EQ(Result(1), u"50");
    // Repeated because the edit may land before, during or after the calculation, and one round
    // would meet just one of these cases.
    for (int round = 0; round < 20; ++round) {
        // Switching between the functions makes neighbouring rounds expect different results:
        // round 0 gives 100 as the maximum, round 1 gives 101 + 39 = 140 as the sum. A result left
        // from the round before would therefore fail.
        SetInput(round % 2 ? u"=SUM(B)" : u"=MAX(B)");
        ASSERT_EQ(FormulaRow_SetFormula(grid_), 1);
        const int value = 100 + round;
        ASSERT_EQ(ss_set_cell_number(Handle(), 1, 1, value), 0);  // B2
        WaitForResults();
        EXPECT_EQ(Result(1), platform::ToUtf16(std::to_string(round % 2 ? value + 12 + 13 + 14 : value))) << round;
    }
    // A recalculation after a filter, with an edit behind it.
    Filter(5, "keep");  // rows 1 and 3 stay
    // Row indexes follow the filtered view: 0 is the header, 1 is B2 with 119 from the last round,
    // 2 is B4. That round also left SUM as the formula.
    ASSERT_EQ(ss_set_cell_number(Handle(), 2, 1, 1000), 0);  // B4, the third row shown
    WaitForResults();
    EXPECT_EQ(Result(1), u"1119");  // 119 + 1000
}

// Closing the table while a calculation runs ends it and its thread.
TEST_F(FormulaRow, ClosingTheTableEndsARunningCalculation) {
    ASSERT_TRUE(ClickBand(1, UpperY()));
    FormulaRow_EndDrag(grid_);
    SetInput(u"=SUM(B)");
    ASSERT_EQ(FormulaRow_SetFormula(grid_), 1);
    // Called without waiting for the result, so the calculation may still be running. Closing must
    // end it and release the grid's calculation object, which is checked by the null pointer
    // below.
    Grid_DestroySpreadsheet(grid_);
    EXPECT_FALSE(FormulaRow_IsCalculating(grid_));
    EXPECT_EQ(grid_->formulaCalculations, nullptr);
}

}  // namespace
}  // namespace formula_test
