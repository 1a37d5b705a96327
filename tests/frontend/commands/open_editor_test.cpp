// A text typed into the in-place cell editor and not confirmed yet: Save,
// Save As, Exit, the window's close, closing its tab and Open take it into
// the table first, as a click outside the cell does, and then go on with it
// in the table (and the file). A text the column refuses stops the command
// with the editor open and its reason shown, and nothing is reported saved.
// The editor is opened and typed into as a hand does it.
#include "commands_fixture.h"

#include "grid/cell_editor.h"
#include "grid/collections.h"
#include "grid/grid_input.h"

namespace commands_test {
namespace {

// price holds numbers: a typed word is refused there.
const char kTable[] = "name,price\nann,1.5\nbob,2.25\ncid,3\n";

bool MainWindowOpen() { return g_mainWindowHwnd && IsWindow(g_mainWindowHwnd); }

class OpenEditorTest : public CommandsTest {
protected:
    // The key that types a letter, digit or point.
    static UINT KeyOf(char16_t unit) {
        if (unit >= u'a' && unit <= u'z') return unit - u'a' + 'A';
        return unit == u'.' ? VK_OEM_PERIOD : static_cast<UINT>(unit);
    }

    // The Edit command on the cell, all of its text selected, then the text
    // typed key by key; no Enter.
    void TypeIntoCell(TableControl* tc, int column, int row, const std::u16string& text) {
        SetSingleSelection(tc->grid, column, row);
        Command(CMD_EDIT_CELL);
        ASSERT_EQ(tc->grid->editor.isActive, 1) << "the editor did not open";
        Key('A', {VK_CONTROL});
        for (char16_t unit : text) Key(KeyOf(unit), {}, {unit});
        ASSERT_EQ(std::u16string(tc->grid->editor.editText), text);
    }

    void ExitWithTypedValue(bool closeButton) {
        const fs::path file = Write("t.csv", kTable);
        TableControl* tc = Open(file);
        TypeIntoCell(tc, 1, 2, u"888.88");
        Headless_ScriptMessageBox(IDYES);
        if (closeButton)
            SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        else
            Command(CMD_EXIT);
        ASSERT_EQ(Headless_MessageBoxes().size(), 1u) << "no question about the typed value";
        EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Unsaved Changes");
        ASSERT_TRUE(PumpUntilClosed());
        EXPECT_EQ(ReadFile(file), "name,price\nann,1.5\nbob,888.88\ncid,3\n");
    }

    static bool EditorRefused(TableControl* tc) {
        const InlineEditorState& ed = tc->grid->editor;
        return ed.isActive && ed.validationFailed && ed.validationMessage[0];
    }
};

// Save As and Save (the table unchanged before: Save would rewrite the file
// without a dialog) write the typed value; the tab is saved afterwards.
TEST_F(OpenEditorTest, SaveAndSaveAsWriteTheTypedValue) {
    for (int id : {CMD_SAVE_AS, CMD_SAVE}) {
        SCOPED_TRACE(id == CMD_SAVE ? "Save" : "Save As");
        const fs::path file = Write(id == CMD_SAVE ? "save.csv" : "save_as.csv", kTable);
        TableControl* tc = Open(file);
        ASSERT_EQ(tc->modified, 0);
        TypeIntoCell(tc, 1, 1, u"777.77");
        const fs::path target = dir_ / (id == CMD_SAVE ? "save_out.csv" : "save_as_out.csv");
        Headless_ScriptFileDialog(U16(target.string()));
        Command(id);
        ASSERT_TRUE(PumpUntil([&] { return fs::exists(target) && !TableControl_IsSaving(tc); }));
        Headless_PumpMessages();
        EXPECT_EQ(tc->grid->editor.isActive, 0);
        EXPECT_EQ(Cell(tc, 1, 1), "777.77");
        EXPECT_EQ(ReadFile(target), "name,price\nann,777.77\nbob,2.25\ncid,3\n");
        EXPECT_EQ(tc->modified, 0);
    }
}

// Exit and the window's close button ask about the typed value as about any
// change; Yes writes it into the tab's file before the window closes.
TEST_F(OpenEditorTest, ExitAsksAndWritesTheTypedValue) { ExitWithTypedValue(false); }

TEST_F(OpenEditorTest, TheCloseButtonAsksAndWritesTheTypedValue) { ExitWithTypedValue(true); }

// Closing a tab through its close area takes the typed value into the
// table: the tab, now changed, stays open until it is saved.
TEST_F(OpenEditorTest, ClosingTheTabKeepsItWithTheTypedValue) {
    Open(Write("a.csv", kTable));
    TableControl* tc = Open(Write("b.csv", kTable));
    ASSERT_EQ(TabContainer_GetTabCount(Tabs()), 2);
    TypeIntoCell(tc, 0, 3, u"dan");
    ClickTabClose(1);
    EXPECT_EQ(TabContainer_GetTabCount(Tabs()), 2);
    EXPECT_EQ(Headless_BeepCount(), 1);
    EXPECT_EQ(tc->grid->editor.isActive, 0);
    EXPECT_EQ(Cell(tc, 3, 0), "dan");
    EXPECT_EQ(tc->modified, 1);
}

// Open with the editor open in the empty first tab: the typed value stays
// in that tab, which is changed now, and the file gets a tab of its own.
TEST_F(OpenEditorTest, OpeningAFileKeepsTheTypedValueInItsTab) {
    TableControl* first = Active();
    TypeIntoCell(first, 0, 0, u"hello");
    TableControl* opened = Open(Write("t.csv", kTable));
    EXPECT_EQ(TabContainer_GetTabCount(Tabs()), 2);
    EXPECT_NE(opened, first);
    EXPECT_EQ(first->grid->editor.isActive, 0);
    EXPECT_EQ(Cell(first, 0, 0), "hello");
    EXPECT_EQ(first->modified, 1);
    EXPECT_EQ(Cell(opened, 1, 0), "ann");
}

// A value the column refuses stops every one of them: the editor stays open
// with its reason, no dialog or question is shown, no file is written, the
// tab is not reported saved and the window stays.
TEST_F(OpenEditorTest, ARefusedValueStopsTheCommandWithTheEditorOpen) {
    const fs::path file = Write("t.csv", kTable);
    Open(Write("other.csv", kTable));
    TableControl* tc = Open(file);
    TypeIntoCell(tc, 1, 1, u"abc");
    const std::string before = ReadFile(file);
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"Save", [&] { Command(CMD_SAVE); }},
        {"Save As", [&] { Command(CMD_SAVE_AS); }},
        {"Exit", [&] { Command(CMD_EXIT); }},
        {"close button", [&] { SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0); Headless_PumpMessages(); }},
        {"Open", [&] { Command(IDM_FILE_OPEN); }},
        {"tab close", [&] { ClickTabClose(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tab with the editor is shown, whichever the command found active.
        TabContainer_SetActiveTab(Tabs(), 0);
        TabContainer_SetActiveTab(Tabs(), 1);
        c.run();
        for (int i = 0; i < 20; ++i) {
            Headless_AdvanceClock(30);
            Headless_PumpMessages();
        }
        ASSERT_TRUE(MainWindowOpen());
        EXPECT_EQ(TabContainer_GetTabCount(Tabs()), 2);
        EXPECT_EQ(Active(), tc);
        EXPECT_TRUE(EditorRefused(tc));
        EXPECT_EQ(std::u16string(tc->grid->editor.editText), u"abc");
        EXPECT_FALSE(TableControl_IsSaving(tc));
        EXPECT_EQ(tc->modified, 0);
        EXPECT_TRUE(Headless_MessageBoxes().empty());
        EXPECT_EQ(Headless_FileDialogs().size(), 2u);  // the two Opens of the set-up
        EXPECT_EQ(Cell(tc, 1, 1), "1.5");
        EXPECT_EQ(ReadFile(file), before);
    }
    // Escape lets the value go; the window then closes as usual.
    Key(VK_ESCAPE);
    EXPECT_EQ(tc->grid->editor.isActive, 0);
}

// The toolbar's filter toggles change the rows shown under an open editor:
// the typed value goes into its own row first (the editor would otherwise
// stay open on a row out of sight, or on one the filter hides, where every
// later Save and Exit is refused without a word); a refused value keeps the
// filters as they are, the editor shown with its reason.
TEST_F(OpenEditorTest, TheFilterToggleTakesTheTypedValueIntoItsRowFirst) {
    TableControl* tc = Open(Write("t.csv", kTable));
    Command(CMD_TOGGLE_FILTERS);
    TypeFilter(tc, 0, u"bob");
    ASSERT_EQ(Grid_GetLogicalRowCount(tc->grid), 2) << "the filter did not apply";
    ASSERT_EQ(tc->modified, 0);

    // Typed into bob's price, shown as the first row under the names; the
    // filter then taken off.
    TypeIntoCell(tc, 1, 1, u"9.5");
    Command(CMD_TOGGLE_FILTERS);
    EXPECT_EQ(tc->grid->filterActive, 0);
    EXPECT_EQ(tc->grid->editor.isActive, 0);
    EXPECT_EQ(Cell(tc, 2, 1), "9.5");
    EXPECT_EQ(Cell(tc, 1, 1), "1.5");
    EXPECT_EQ(tc->modified, 1);

    // Typed into ann's price, a row the filter put back on hides.
    TypeIntoCell(tc, 1, 1, u"7");
    Command(CMD_TOGGLE_FILTERS);
    EXPECT_EQ(tc->grid->filterActive, 1);
    EXPECT_EQ(tc->grid->editor.isActive, 0);

    // A refused value: the filter stays on, the editor open with its reason.
    TypeIntoCell(tc, 1, 1, u"abc");
    const int beeps = Headless_BeepCount();
    Command(CMD_TOGGLE_FILTERS);
    EXPECT_EQ(tc->grid->filtersVisible, 1);
    EXPECT_EQ(tc->grid->filterActive, 1);
    EXPECT_TRUE(EditorRefused(tc));
    EXPECT_EQ(Headless_BeepCount(), beeps + 1);
    EXPECT_EQ(Cell(tc, 1, 1), "9.5");  // bob's, the first row shown

    // Escape lets it go; every row shown again holds what was taken in.
    Key(VK_ESCAPE);
    Command(CMD_TOGGLE_FILTERS);
    EXPECT_EQ(tc->grid->filterActive, 0);
    EXPECT_EQ(Cell(tc, 1, 1), "7");
    EXPECT_EQ(Cell(tc, 2, 1), "9.5");

    // The collection's filter, showing bob's row alone, likewise.
    SelectRow(tc->grid, 2);
    Collection_AddSelected(tc->grid);
    TypeIntoCell(tc, 1, 1, u"6");
    Command(CMD_TOGGLE_COLLECTION_FILTER);
    EXPECT_EQ(tc->grid->collectionFilterActive, 1);
    EXPECT_EQ(tc->grid->editor.isActive, 0);
    Command(CMD_TOGGLE_COLLECTION_FILTER);
    EXPECT_EQ(Cell(tc, 1, 1), "6");
}

}  // namespace
}  // namespace commands_test
