// The docked panels as the table control feeds them: Ctrl+F, characters and
// keys to the open panel, Page Up and Page Down to the grid under an open
// box, and presses on a panel that never reach the cells below it.

#include "grid/context_menu.h"
#include "input_fixture.h"
#include "panels/formula_panel.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "panels/text_field.h"

namespace table_input_test {
namespace {

std::u16string FieldText(const TextField* field) {
    const WCHAR* text = field ? TextField_GetText(field) : nullptr;
    return text ? text : u"";
}

class PanelRoutingTest : public InputTest {
protected:
    // A point inside a panel's rectangle: its centre.
    template <typename Panel>
    POINT Inside(const Panel& panel) {
        return {static_cast<LONG>(panel.x + panel.width / 2), static_cast<LONG>(panel.y + panel.height / 2)};
    }
};

TEST_F(PanelRoutingTest, CtrlFOnlyOpensTheSearchBoxWhichThenTakesTheCharacters) {
    ASSERT_TRUE(Loaded());
    Click(0, CellX(1), CellY(2));
    Key('F', {VK_CONTROL});
    ASSERT_EQ(grid_->searchBox.isActive, 1);
    Key('F', {VK_CONTROL});
    EXPECT_EQ(grid_->searchBox.isActive, 1);
    Type(u"r4");
    EXPECT_EQ(FieldText(grid_->searchBox.searchInput), u"r4");
    EXPECT_EQ(grid_->editor.isActive, 0);
    // Arrow keys edit the input, not the grid's selection.
    const std::array<int, 4> before = Bounds();
    Key(VK_LEFT);
    Type(u"-");
    EXPECT_EQ(FieldText(grid_->searchBox.searchInput), u"r-4");
    EXPECT_EQ(Bounds(), before);
}

TEST_F(PanelRoutingTest, PageDownUnderAnOpenBoxScrollsTheGridAndTakesTheFocusBack) {
    ASSERT_TRUE(Loaded(200, 3));
    for (void (*open)(ExcelGrid*) : {OpenSearchBox, OpenReplaceBox}) {
        CloseSearchBox(grid_);
        open(grid_);
        ASSERT_EQ(grid_->searchBox.isActive + grid_->replaceBox.isActive, 1);
        Grid_SetScrollPosition(grid_, true, 0);
        SetFocus(host_);
        // The main window forwards paging keys to the active table while it holds the focus.
        SendMessageW(tc_->hwnd, WM_KEYDOWN, VK_NEXT, 0);
        // Page keys repeat at most every 100 ms.
        Headless_AdvanceClock(200);
        EXPECT_GT(grid_->scrollY, 0.0f);
        EXPECT_EQ(GetFocus(), tc_->hwnd);
    }
}

TEST_F(PanelRoutingTest, CtrlAUnderTheSearchBoxSelectsEveryRow) {
    ASSERT_TRUE(Loaded(20, 3));
    OpenSearchBox(grid_);
    Key('A', {VK_CONTROL});
    const std::array<int, 4> b = Bounds();
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], Grid_GetLogicalRowCount(grid_) - 1);
}

TEST_F(PanelRoutingTest, PressesOnAnOpenPanelNeverReachTheCellsBelow) {
    ASSERT_TRUE(Loaded());
    struct Case {
        const char* panel;
        void (*open)(ExcelGrid*);
    } cases[] = {{"search box", OpenSearchBox}, {"replace box", OpenReplaceBox}, {"formula panel", OpenFormulaPanel}};
    for (const Case& c : cases) {
        CloseSearchBox(grid_);
        CloseReplaceBox(grid_);
        CloseFormulaPanel(grid_);
        Click(0, CellX(1), CellY(2));
        c.open(grid_);
        Headless_PumpMessages();
        POINT in{};
        if (grid_->searchBox.isActive) in = Inside(grid_->searchBox);
        else if (grid_->replaceBox.isActive) in = Inside(grid_->replaceBox);
        else ASSERT_TRUE(FormulaPanel_IsOpen(grid_)) << c.panel;
        if (FormulaPanel_IsOpen(grid_)) in = Inside(*grid_->formulaPanel);
        ASSERT_TRUE(Grid_HitTestCell(grid_, in.x, in.y, nullptr, nullptr)) << c.panel << ": no cell under the point";
        int underColumn = -1, underRow = -1;
        Grid_HitTestCell(grid_, in.x, in.y, &underColumn, &underRow);
        Click(0, in.x, in.y);
        DoubleClick(in.x, in.y);
        // What the panel does with the press is its own; the cell under it is neither
        // selected nor edited.
        EXPECT_EQ(grid_->editor.isActive, 0) << c.panel;
        int column = -1, row = -1;
        const bool current = CurrentCell(&column, &row);
        EXPECT_FALSE(current && column == underColumn && row == underRow) << c.panel;
        EXPECT_EQ(GetCapture(), nullptr) << c.panel;
        Headless_AdvanceClock(GetDoubleClickTime() + 1);
    }
}

TEST_F(PanelRoutingTest, CharactersGoToTheOpenPanelUnlessTheEditorOrAFilterBoxHasThem) {
    ASSERT_TRUE(Loaded());
    OpenReplaceBox(grid_);
    Type(u"ab");
    EXPECT_EQ(FieldText(grid_->replaceBox.findInput), u"ab");
    CloseReplaceBox(grid_);
    OpenFormulaPanel(grid_);
    ASSERT_TRUE(FormulaPanel_IsOpen(grid_));
    Type(u"x");
    EXPECT_EQ(FormulaPanel_GetInputText(grid_), u"x");
    // The open editor comes first.
    DoubleClick(CellX(0), CellY(1));
    ASSERT_EQ(grid_->editor.isActive, 1);
    Type(u"Q");
    Key(VK_RETURN);
    EXPECT_EQ(Cell(0, 1), u"Qr0c0");
    EXPECT_EQ(FormulaPanel_GetInputText(grid_), u"x");
}

TEST_F(PanelRoutingTest, TheFormulaRowBandTakesItsPressesAndKeysBeforeThePanel) {
    ASSERT_TRUE(Loaded());
    OpenFormulaPanel(grid_);
    ASSERT_EQ(grid_->formulaRowVisible, 1);
    Headless_PumpMessages();
    const float bottom = kHeight - grid_->dockedPanelHeight - grid_->scrollbarSize;
    const int bandY = static_cast<int>(bottom - grid_->formulaLineHeight / 2);
    Click(0, CellX(1), bandY);
    EXPECT_EQ(grid_->formulaSelectedColumn, 1);
    EXPECT_EQ(grid_->editor.isActive, 0);
    // Arrows move along the band while one of its columns is selected.
    Key(VK_RIGHT);
    EXPECT_EQ(grid_->formulaSelectedColumn, 2);
    // A right press there shows the band's own menu; "Select All" selects every column.
    Headless_ScriptMenuChoice(2);
    Click(1, CellX(0), bandY);
    ASSERT_FALSE(Headless_Menus().empty());
    const Headless_MenuRecord& popup = Headless_Menus().back();
    ASSERT_EQ(popup.items.size(), 2u);
    EXPECT_EQ(popup.items[0].text, u"Copy\tCtrl+C");
    EXPECT_EQ(popup.items[1].text, u"Select All\tCtrl+A");
    EXPECT_EQ(grid_->contextMenu.isActive, 0);
    EXPECT_EQ(grid_->formulaSelFlags[0], 1);
    EXPECT_EQ(grid_->formulaSelFlags[3], 1);
}

TEST_F(PanelRoutingTest, ARightReleaseLeavesAMenuAloneWhileTheSearchBoxIsOpen) {
    ASSERT_TRUE(Loaded());
    OpenSearchBox(grid_);
    Click(1, CellX(1), CellY(2));
    ASSERT_EQ(grid_->contextMenu.isActive, 1);
    Headless_MouseUp(1, At(CellX(3), CellY(9)));
    Headless_PumpMessages();
    EXPECT_EQ(grid_->contextMenu.isActive, 1);
}

}  // namespace
}  // namespace table_input_test
