/*
 * Drives the docked formula panel through its mouse, key and character handlers and compares what
 * the input shows, what the engine stores and what the band under the grid displays. A typical
 * test selects a band column, puts text in the input, presses a button or key, waits for the
 * calculation and then reads all three places. The recorded formulas live in the engine per
 * column, so tests either record them through the panel or add them to the engine directly and
 * read them back through the panel's list. The input and its list get their positions while
 * painting, so a test paints before it aims at them. The last tests use a longer table to check
 * the scroll position as the panel takes and returns its strip.
 */
#include "formula_fixture.h"

#include <algorithm>

#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "shell/font_size.h"

namespace formula_test {
namespace {

// Turns the open panel's position into points to click, computed anew on each call, so they follow
// a new layout.
class Docked : public FormulaTest {
protected:
    // Button geometry of the open panel (DIPs), from its documented layout.
    float RowH() { return 2.75f * FontSize_GetScaled(96, 1.0f); }
    float ButtonY() { return Panel()->y + Panel()->height / 2; }
    float CloseX() { return Panel()->x + Panel()->width - 27; }
    // Measured from the close button: the point lies 100 DIPs to its left.
    float CalculateX() { return CloseX() - 150 + 50; }
    // Buttons are 64 DIPs apart: i = 0 gives CloseX() - 446 and i = 3 gives CloseX() - 254.
    float FunctionX(int i) { return CloseX() - 150 - 326 + 64.0f * i + 30; }
    float InputX() { return Panel()->x + grid_->rowHeaderWidth + 20; }
    FormulaInput* In() { return Panel()->formulaInput; }

    // Copies the texts into strings, so a list taken before an action can be compared with one
    // taken after it.
    std::vector<std::u16string> History() {
        int count = 0;
        WCHAR** items = OnFormulaHistoryRequest(grid_, &count);
        std::vector<std::u16string> texts;
        for (int i = 0; i < count; ++i) texts.push_back(items[i]);
        return texts;
    }
    // The click also starts a drag in the band. Ending it here keeps later mouse moves from
    // widening the selection.
    void SelectBandColumn(int column) {
        ASSERT_TRUE(ClickBand(column, UpperY()));
        FormulaRow_EndDrag(grid_);
    }
};

// Indexes count from 0 and there is no zero letter: 26 one-letter names end at 25, 676 two-letter
// names end at 701. For 999, 999 - 702 = 297 = 11 * 26 + 11, which gives A, L, L.
TEST(FormulaLetters, OneTwoAndThreeLetterColumns) {
    const std::pair<int, const char*> cases[] = {{0, "A"},   {2, "C"},    {25, "Z"},   {26, "AA"},
                                                 {27, "AB"}, {701, "ZZ"}, {702, "AAA"}, {999, "ALL"}};
    for (const auto& [column, letters] : cases) EXPECT_EQ(FormulaPanel_ColumnLetters(column), letters) << column;
}

// Entries with an empty formula, a number as formula or no formula key are skipped and take no
// slot. Of the six usable formulas the limit of 4 keeps the first four, so D and E are left out
// although the array has a fifth slot.
TEST(FormulaHistoryJson, ReadsFormulaStringsWithTheJsonRules) {
    WCHAR* out[5] = {};
    const char* json =
        R"json([{"formula":"=caf\u00e9(A)","result":""},{"formula":"=\"q\"\\n"},{"formula":""},{"formula":7},)json"
        R"json({"x":1},{"formula":"=B"},{"formula":"=C"},{"formula":"=D"},{"formula":"=E"}])json";
    ASSERT_EQ(ParseFormulaHistoryJson(json, out, 4), 4);
    EXPECT_EQ(std::u16string(out[0]), u"=café(A)");
    // The JSON text has an escaped backslash before the n, so the result holds a backslash and an
    // n, not a line break.
    EXPECT_EQ(std::u16string(out[1]), u"=\"q\"\\n");
    EXPECT_EQ(std::u16string(out[2]), u"=B");
    EXPECT_EQ(std::u16string(out[3]), u"=C");
    // The parser allocates the entries and the caller frees them with delete[]. The unfilled fifth
    // slot is still null, which delete[] accepts.
    for (WCHAR* entry : out) delete[] entry;
    // Malformed text yields no entries at all: even the unclosed array, whose one object is
    // complete, gives 0. A lone object is refused too, since the list must be an array.
    for (const char* bad : {"", "[", "{\"formula\":\"=A\"}", "[{\"formula\":\"=A\"}", "not json"})
        EXPECT_EQ(ParseFormulaHistoryJson(bad, out, 5), 0) << bad;
}

TEST_F(Docked, OpeningReservesTheStripShowsTheRowAndStartsTheCaretTimer) {
    // The expected height is built from the scaled font size, not from a fixed number, because the
    // strip grows with the font.
    float h = FontSize_GetScaled(96, 1.0f) * 2.5f * 1.1f * 1.232f;
    EXPECT_EQ(Panel()->isActive, 1);
    EXPECT_FLOAT_EQ(grid_->dockedPanelHeight, h);
    EXPECT_EQ(grid_->dockedPanelVisible, 1);
    EXPECT_FLOAT_EQ(Panel()->y, kHeight - h);
    EXPECT_FLOAT_EQ(Panel()->width, kWidth);
    EXPECT_NE(Panel()->caretTimerId, 0u);
    // The strip reaches from kHeight - h to the bottom of the view, so a point one DIP above its
    // top is already outside.
    EXPECT_TRUE(HitTestFormulaPanel(grid_, 10, kHeight - 1));
    EXPECT_FALSE(HitTestFormulaPanel(grid_, 10, kHeight - h - 1));

    // A new view size moves and widens the panel but keeps its height: the top goes to 700 - h.
    LayoutFormulaPanel(grid_, 1000, 700);
    EXPECT_FLOAT_EQ(Panel()->width, 1000);
    EXPECT_FLOAT_EQ(Panel()->y, 700 - h);

    // Escape has to undo everything that opening did: the reserved strip, the formula row and the
    // caret timer.
    OnFormulaPanelKeyDown(grid_, VK_ESCAPE);
    EXPECT_EQ(Panel()->isActive, 0);
    EXPECT_EQ(grid_->formulaRowVisible, 0);
    EXPECT_EQ(grid_->dockedPanelHeight, 0);
    EXPECT_EQ(Panel()->caretTimerId, 0u);
    EXPECT_FALSE(HitTestFormulaPanel(grid_, 10, kHeight - 1));
}

TEST_F(Docked, FunctionButtonsWriteAndApplyAWholeColumnFormulaOnlyForASelectedCell) {
    // Grey and inert without a selected band cell.
    Paint();
    Pixel grey = At(FunctionX(0) - 25, ButtonY());
    // The marker text would be replaced if the disabled button still wrote its formula.
    SetInput(u"typed");
    OnFormulaPanelMouseDown(grid_, FunctionX(0), ButtonY());
    EXPECT_EQ(Input(), u"typed");
    EXPECT_TRUE(Boxes().empty());

    SelectBandColumn(2);
    Paint();
    Pixel white = At(FunctionX(0) - 25, ButtonY());
    EXPECT_GT(white.r, grey.r + 20) << "enabled buttons are white, disabled ones grey";
    // The input keeps the short form while the engine gets the data rows spelled out: four rows
    // under the header make C2:C5, and 21 + 22 + 23 + 24 = 90.
    OnFormulaPanelMouseDown(grid_, FunctionX(0), ButtonY());
    EXPECT_EQ(Input(), u"=SUM(C)");
    EXPECT_EQ(EngineFormula(2), "=SUM(C2:C5)");
    WaitForResults();
    EXPECT_EQ(Result(2), u"90");
    EXPECT_EQ(Name(2), u"SUM");
    for (const std::u16string& entry : History()) EXPECT_NE(entry, u"=SUM(C)") << "function buttons record nothing";

    OnFormulaPanelMouseDown(grid_, FunctionX(3), ButtonY());
    EXPECT_EQ(Input(), u"=MAX(C)");
    WaitForResults();
    EXPECT_EQ(Result(2), u"24");
}

TEST_F(Docked, CalculateRecordsFormulasThatStartWithAnEqualsSign) {
    SelectBandColumn(1);
    SetInput(u"=SUM(B)");
    OnFormulaPanelMouseDown(grid_, CalculateX(), ButtonY());
    WaitForResults();
    EXPECT_EQ(Result(1), u"50");
    std::vector<std::u16string> recorded = History();
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), u"=SUM(B)"), recorded.end());

    // Without an equals sign the text still reaches the engine, but the recorded list must stay
    // exactly as it was.
    SetInput(u"12+1");
    OnFormulaPanelKeyDown(grid_, VK_RETURN);
    EXPECT_EQ(EngineFormula(1), "12+1");  // applied
    EXPECT_EQ(History(), recorded);

    // Without a selected band cell Calculate says so.
    FormulaRow_ClearAll(grid_);
    SetInput(u"=SUM(B)");
    OnFormulaPanelMouseDown(grid_, CalculateX(), ButtonY());
    EXPECT_EQ(Boxes().back(), u"No Cell Selected");
}

TEST_F(Docked, TheListShowsTheEnginesLastFiveFormulasOfTheColumn) {
    SelectBandColumn(3);
    EXPECT_TRUE(History().empty());
    // Seven formulas go straight to the engine. The list holds five, newest first, so D7 to D3
    // remain and the two oldest drop out.
    for (int i = 1; i <= 7; ++i) {
        std::string formula = "=SUM(D" + std::to_string(i) + ")";
        ASSERT_EQ(ss_formula_history_add(Handle(), 3, "D", formula.c_str(), nullptr, nullptr), 0);
    }
    SelectBandColumn(3);
    EXPECT_EQ(History(), (std::vector<std::u16string>{u"=SUM(D7)", u"=SUM(D6)", u"=SUM(D5)", u"=SUM(D4)",
                                                      u"=SUM(D3)"}));
    // Another column has its own history.
    SelectBandColumn(4);
    EXPECT_TRUE(History().empty());
}

TEST_F(Docked, LongHistoriesAreReadWholeAndWideColumnsRecordNoLetters) {
    SelectBandColumn(2);
    std::vector<std::u16string> expected;
    for (int i = 0; i < 5; ++i) {
        // Each formula is 8 + 3000 characters long with its own digit, so five of them make over
        // 15,000 characters and a cut or mixed-up entry would show.
        std::string formula = "=SUM(C)+" + std::string(3000, static_cast<char>('1' + i));
        ASSERT_EQ(ss_formula_history_add(Handle(), 2, "C", formula.c_str(), nullptr, nullptr), 0);
        // Inserted at the front because the list runs from newest to oldest.
        expected.insert(expected.begin(), platform::ToUtf16(formula));
    }
    SelectBandColumn(2);
    EXPECT_EQ(History(), expected);

    // Index 702 needs 703 columns. It is the first column with three letters, AAA.
    ASSERT_TRUE(Grid_SetDimensions(grid_, 703, grid_->rowCount));
    grid_->formulaSelectedColumn = 702;
    AddFormulaToHistory(grid_, u"=SUM(AAA)");
    std::vector<char> buffer(4096, 0);
    ASSERT_EQ(ss_formula_history_get(Handle(), 702, buffer.data(), 4096, 0), 0);
    std::string json = buffer.data();
    // The engine's JSON is read directly because the column name does not appear in the texts
    // History() returns. The formula is stored whole while the name stays empty.
    EXPECT_NE(json.find("\"formula\":\"=SUM(AAA)\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"columnName\":\"\""), std::string::npos) << json;
    EXPECT_EQ(History(), (std::vector<std::u16string>{u"=SUM(AAA)"}));
}

TEST_F(Docked, AltDownOpensTheListArrowsMarkRowsAndEnterAppliesTheTypedText) {
    SelectBandColumn(1);
    for (const char* formula : {"=MIN(B)", "=MAX(B)"})
        ASSERT_EQ(ss_formula_history_add(Handle(), 1, "B", formula, nullptr, nullptr), 0);
    SetInput(u"=SUM(B)");
    With({VK_MENU}, [&] { OnFormulaPanelKeyDown(grid_, VK_DOWN); });
    ASSERT_EQ(In()->dropdownOpen, 1);
    OnFormulaPanelKeyDown(grid_, VK_DOWN);
    OnFormulaPanelKeyDown(grid_, VK_DOWN);
    // The newest formula, MAX, is row 0 and MIN is row 1, so 1 is the last row and another Down
    // has nowhere to go.
    EXPECT_EQ(In()->selectedItem, 1);
    EXPECT_EQ(In()->hoverItem, 1);
    OnFormulaPanelKeyDown(grid_, VK_DOWN);  // stays on the last row
    EXPECT_EQ(In()->selectedItem, 1);
    OnFormulaPanelKeyDown(grid_, VK_HOME);
    EXPECT_EQ(In()->selectedItem, 0);
    // Row 0 holds =MAX(B), yet Enter applies the typed =SUM(B): marking a row with the keys does
    // not put it into the input.
    OnFormulaPanelKeyDown(grid_, VK_RETURN);
    EXPECT_EQ(EngineFormula(1), "=SUM(B2:B5)");
    WaitForResults();
    EXPECT_EQ(Result(1), u"50");
    With({VK_MENU}, [&] { OnFormulaPanelKeyDown(grid_, VK_UP); });
    EXPECT_EQ(In()->dropdownOpen, 0);
}

TEST_F(Docked, ClicksOnTheArrowAndAListRowFillTheInput) {
    SelectBandColumn(1);
    for (const char* formula : {"=MIN(B)", "=MAX(B)"})
        ASSERT_EQ(ss_formula_history_add(Handle(), 1, "B", formula, nullptr, nullptr), 0);
    SetInput(u"");
    Paint();  // places the input
    float arrowX = In()->arrowX + 11, arrowY = In()->arrowY + 5;
    OnFormulaPanelMouseDown(grid_, arrowX, arrowY);
    OnFormulaPanelMouseUp(grid_);
    ASSERT_EQ(In()->dropdownOpen, 1);
    // The list's place and height are read below, so it has to be painted once after opening.
    Paint();
    // Rows are 30 DIPs high and the list opens above the input.
    EXPECT_FLOAT_EQ(In()->listHeight, 2 * 30 + 2);
    EXPECT_FLOAT_EQ(In()->listY + In()->listHeight, In()->arrowY);
    // Skips 1 DIP of edge and the 30 of the first row, then goes half a row down, to the middle of
    // the second row.
    float secondRow = In()->listY + 1 + 30 + 15;
    // The open list lies above the input but still counts as part of the panel, or its clicks
    // would go elsewhere.
    EXPECT_TRUE(HitTestFormulaPanel(grid_, In()->listX + 20, secondRow));
    EXPECT_EQ(OnFormulaPanelMouseMove(grid_, In()->listX + 20, secondRow), 1);
    EXPECT_EQ(In()->hoverItem, 1);
    OnFormulaPanelMouseDown(grid_, In()->listX + 20, secondRow);
    EXPECT_EQ(Input(), u"=MIN(B)");
    EXPECT_EQ(In()->dropdownOpen, 0);

    // The arrow toggles; a press elsewhere closes the list.
    OnFormulaPanelMouseDown(grid_, arrowX, arrowY);
    OnFormulaPanelMouseDown(grid_, arrowX, arrowY);
    EXPECT_EQ(In()->dropdownOpen, 0);
    OnFormulaPanelMouseDown(grid_, arrowX, arrowY);
    // A press on the input closes the list without choosing a row, so the text stays as it was.
    OnFormulaPanelMouseDown(grid_, InputX(), arrowY);
    EXPECT_EQ(In()->dropdownOpen, 0);
    EXPECT_EQ(Input(), u"=MIN(B)");
}

TEST_F(Docked, AnEmptyListShowsNoHistory) {
    SelectBandColumn(4);
    Paint();
    OnFormulaPanelMouseDown(grid_, In()->arrowX + 11, In()->arrowY + 5);
    ASSERT_EQ(In()->dropdownOpen, 1);
    Paint();
    // An empty list still has the height of one row, 30 + 2, to hold its caption.
    EXPECT_FLOAT_EQ(In()->listHeight, 32);
    // The grey caption is drawn inside the list's first row.
    bool drawn = false;
    // Scans the first row for a pixel darker than its background and stops at the first one, so
    // the test does not depend on the exact shape of the letters.
    for (float x = In()->listX + 9; x < In()->listX + 90 && !drawn; x += 1)
        for (float y = In()->listY + 2; y < In()->listY + 30 && !drawn; y += 1) drawn = At(x, y).r < 200;
    EXPECT_TRUE(drawn);
}

TEST_F(Docked, TypingAndRightClickGoToTheInput) {
    SetInput(u"");
    for (char16_t c : std::u16string(u"=A1")) OnFormulaPanelChar(grid_, c);
    EXPECT_EQ(Input(), u"=A1");
    Paint();
    // The choice is scripted beforehand because the menu opens and is answered inside the
    // right-click call.
    Headless_ScriptMenuChoice(5);  // Select All
    EXPECT_EQ(OnFormulaPanelRightClick(grid_, InputX(), ButtonY(), hwnd_), 1);
    ASSERT_EQ(Headless_Menus().size(), 1u);
    EXPECT_EQ(TextField_HasSelection(&In()->textField), 1);
    EXPECT_EQ(OnFormulaPanelRightClick(grid_, CalculateX(), ButtonY(), hwnd_), 0);
}

TEST_F(Docked, OneDockedPanelAtATimeAndClosingAsksForAScrollUpdate) {
    int updates = 0;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // counter through the context pointer.
    SetSearchBoxCloseCallback(grid_, [](void* context) { ++*static_cast<int*>(context); }, &updates);
    CloseFormulaPanel(grid_);
    EXPECT_EQ(updates, 1);
    for (void (*open)(ExcelGrid*) : {OpenSearchBox, OpenReplaceBox}) {
        open(grid_);
        ASSERT_TRUE(grid_->searchBox.isActive || grid_->replaceBox.isActive);
        OpenFormulaPanel(grid_);
        EXPECT_FALSE(grid_->searchBox.isActive);
        EXPECT_FALSE(grid_->replaceBox.isActive);
        // The reserved height is the formula panel's own, not a sum with that of the panel it
        // replaced.
        EXPECT_FLOAT_EQ(grid_->dockedPanelHeight, Panel()->dockedPanelHeight);
        CloseFormulaPanel(grid_);
    }
}

TEST_F(Docked, OpeningWithTheEditorOpenDropsTheEdit) {
    CloseFormulaPanel(grid_);
    Grid_OnDoubleClick(grid_, CellX(0), CellY(1));
    ASSERT_EQ(grid_->editor.isActive, 1);
    // The typed 9 is not committed, so the cell must still read 1 after the panel opens.
    OnInlineEditorChar(grid_, u'9');
    OpenFormulaPanel(grid_);
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(grid_->editor.editText, nullptr);
    EXPECT_EQ(Text(1, 0), "1");
    // Opening the editor closes the panel.
    Grid_OnDoubleClick(grid_, CellX(0), CellY(1));
    EXPECT_EQ(Panel()->isActive, 0);
    EXPECT_EQ(grid_->formulaRowVisible, 0);
}

// Starts with the panel closed and 200 rows, so that the rows are taller than the view and there
// is room to scroll.
class PanelScroll : public FormulaTest {
protected:
    void SetUp() override {
        FormulaTest::SetUp();
        CloseFormulaPanel(grid_);
        ASSERT_TRUE(Grid_SetDimensions(grid_, grid_->colCount, 200));
        Grid_RowHeightsChanged(grid_);
    }
    // Depends on whether the panel is open, since the content area shrinks by the docked strip.
    // Rows that all fit give 0 instead of a negative value.
    double MaxScroll() {
        GridContentRect rect = Grid_GetContentRect(grid_, kWidth, kHeight);
        return std::max(0.0, Grid_TotalRowsHeight(grid_) - rect.height);
    }
};

TEST_F(PanelScroll, OpeningAtTheEndKeepsTheLastRowAboveThePanelAndClosingClamps) {
    // Scroll positions are set as whole numbers. The cast drops a fraction below 1, which the
    // tolerance of 1.0 further down allows for.
    Grid_SetScrollPosition(grid_, true, static_cast<int>(MaxScroll()));
    OpenFormulaPanel(grid_);
    GridContentRect rect = Grid_GetContentRect(grid_, kWidth, kHeight);
    double total = Grid_TotalRowsHeight(grid_);
    // The view follows the smaller cell area down: the last row ends at its bottom edge.
    EXPECT_NEAR(total - grid_->scrollY, rect.height, 1.0);

    CloseFormulaPanel(grid_);
    EXPECT_LE(grid_->scrollY, MaxScroll());
    // Closing makes the cell area taller and the largest scroll smaller, so the position has to
    // come back to that limit, cut to a whole number.
    EXPECT_EQ(grid_->scrollY, static_cast<float>(static_cast<int>(MaxScroll())));
}

TEST_F(PanelScroll, OpeningAtTheTopLeavesTheScroll) {
    // Far from the end, both cell areas allow this position, so neither opening nor closing has a
    // reason to change it.
    Grid_SetScrollPosition(grid_, true, 29 * 10);
    OpenFormulaPanel(grid_);
    EXPECT_EQ(grid_->scrollY, 290);
    CloseFormulaPanel(grid_);
    EXPECT_EQ(grid_->scrollY, 290);
}

}  // namespace
}  // namespace formula_test
