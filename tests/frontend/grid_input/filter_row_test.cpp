/*
 * Exercises the filter boxes in the band under the column headers: activating a box, editing its
 * text, and applying or clearing the filter. Typed text stays in the grid's per-column filter
 * texts and leaves the rows alone until Enter passes it to the engine. A pattern the engine
 * accepts ends the editing, while a refused one is reported and leaves the box active. Tests check
 * the box text, the number of displayed rows, the active column and, for the header tint, painted
 * pixels.
 */
#include "input_fixture.h"

#include "platform/clipboard.h"

namespace grid_input_test {
namespace {

class FilterRowTest : public InputTest {
protected:
    // Row 0 acts as the header and stays displayed under a filter, so expected row counts are the
    // matches plus one. Column 1 holds 0 to 50 in tens.
    ExcelGrid* MakeFiltered() {
        ExcelGrid* grid = MakeGrid(2, 6);
        const char* names[] = {"name", "apple", "banana", "apricot", "cherry", "avocado"};
        for (int r = 0; r < 6; ++r) {
            Set(r, 0, names[r]);
            Set(r, 1, std::to_string(r * 10));
        }
        grid->filtersVisible = 1;
        return grid;
    }
    float BandY() { return grid_->headerTop + grid_->columnHeaderHeight + grid_->filterRowHeight / 2; }
    float BoxX(int column) { return grid_->rowHeaderWidth + 100.0f * column + 30.0f; }
    // Sends the press and the release, so the box is active with no mouse button left down for the
    // keys that follow.
    void Activate(int column) {
        Grid_OnMouseDown(grid_, BoxX(column), BandY());
        FilterRow_OnMouseUp(grid_);
        ASSERT_EQ(grid_->activeFilterColumn, column);
    }
    void Type(const std::u16string& text) {
        for (char16_t unit : text) Grid_OnChar(grid_, unit, hwnd_);
    }
    std::u16string BoxText(int column) { return grid_->filterTexts[column] ? grid_->filterTexts[column] : u""; }
    // Edits through the keyboard, so a box has to be active already. An empty string just clears
    // it.
    void SetBox(const std::u16string& text) {
        Key('A', {VK_CONTROL});
        Key(VK_DELETE);
        Type(text);
    }
    void PutClipboard(const std::u16string& text) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(WCHAR));
        auto* units = static_cast<WCHAR*>(GlobalLock(block));
        std::copy(text.begin(), text.end(), units);
        units[text.size()] = 0;
        GlobalUnlock(block);
        ASSERT_TRUE(OpenClipboard(hwnd_));
        EmptyClipboard();
        SetClipboardData(CF_UNICODETEXT, block);
        CloseClipboard();
    }
};

TEST_F(FilterRowTest, TypingDoesNotFilterEnterAppliesAndAnEmptyBoxClears) {
    MakeFiltered();
    ClearPosted();
    Activate(0);
    Type(u"a%");
    EXPECT_EQ(BoxText(0), u"a%");
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 6);
    // A small offset, so that the jump back to the top on Enter can be seen.
    grid_->scrollY = 10;
    Key(VK_RETURN);
    EXPECT_EQ(grid_->activeFilterColumn, -1);
    EXPECT_EQ(BoxText(0), u"a%");
    EXPECT_EQ(grid_->scrollY, 0);
    EXPECT_EQ(Count(WM_GRID_UPDATE_COMMANDS), 1);
    // The header row and apple, apricot, avocado.
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 4);
    EXPECT_TRUE(FilterRow_IsFilterHeld(grid_, 0));
    Activate(0);
    SetBox(u"");
    Key(VK_RETURN);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 6);
    EXPECT_FALSE(FilterRow_IsFilterHeld(grid_, 0));
    // Escape deactivates and keeps the text.
    Activate(0);
    Type(u"zz");
    Key(VK_ESCAPE);
    EXPECT_EQ(grid_->activeFilterColumn, -1);
    EXPECT_EQ(BoxText(0), u"zz");
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 6);
}

TEST_F(FilterRowTest, TheClearMarkClearsAtOnce) {
    MakeFiltered();
    Activate(0);
    Type(u"b%");
    Key(VK_RETURN);
    // The header row and banana.
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), 2);
    float right = grid_->rowHeaderWidth + 100.0f - 4.0f;
    // This point is 100 - 4 - 6 = 90 DIPs into the column, on the clear mark. A single press is
    // enough: the filter goes without Enter and the box stays active.
    Grid_OnMouseDown(grid_, right - 6, BandY());
    EXPECT_EQ(BoxText(0), u"");
    EXPECT_EQ(grid_->filterCaret, 0);
    EXPECT_EQ(grid_->activeFilterColumn, 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 6);
}

TEST_F(FilterRowTest, TabPasteAndWordDeletion) {
    MakeFiltered();
    Activate(0);
    // Here a tab character becomes part of the text, unlike in the cell editor, which drops it.
    Grid_OnChar(grid_, 9, hwnd_);
    Grid_OnChar(grid_, 13, hwnd_);  // other control units are ignored
    EXPECT_EQ(BoxText(0), u"\t");
    PutClipboard(u"first\r\nsecond");
    Key('V', {VK_CONTROL});
    // The box holds one line, so the paste stops at the first line break.
    EXPECT_EQ(BoxText(0), u"\tfirst");
    std::u16string big(1 << 20, u'y');
    PutClipboard(big + u"\nrest");
    SetBox(u"");
    Key('V', {VK_CONTROL});
    // Only the line break ends the paste; the million units before it arrive whole.
    EXPECT_EQ(BoxText(0).size(), big.size());

    struct Case {
        const char16_t* text;
        const char16_t* expected;
    };
    // Going backwards, separators next to the caret are skipped before the word is removed, so
    // "alpha, " becomes empty. An underscore counts as part of a word and a bracket does not, so
    // "x(y_z" loses only "y_z".
    for (const Case& c : {Case{u"alpha beta", u"alpha "}, Case{u"alpha, ", u""}, Case{u"x(y_z", u"x("}}) {
        SetBox(c.text);
        Key(VK_BACK, {VK_CONTROL});
        EXPECT_EQ(BoxText(0), c.expected) << platform::ToUtf8(c.text);
    }
    SetBox(u"alpha beta");
    Key(VK_HOME);
    // Going forwards, the word goes together with the space after it, leaving "beta".
    Key(VK_DELETE, {VK_CONTROL});
    EXPECT_EQ(BoxText(0), u"beta");
    SetBox(u"a\U0001F600");
    Key(VK_BACK);
    EXPECT_EQ(BoxText(0), u"a");
}

TEST_F(FilterRowTest, WordBoundariesAndDoubleClickSelection) {
    EXPECT_EQ(FilterRow_PrevWordBoundary(u"foo bar", 7), 4);
    EXPECT_EQ(FilterRow_PrevWordBoundary(u"foo bar", 4), 0);
    EXPECT_EQ(FilterRow_NextWordBoundary(u"foo bar", 0, 7), 4);
    // The word "foo_bar" ends at 7 and the hyphen after it is skipped too, giving 8.
    EXPECT_EQ(FilterRow_NextWordBoundary(u"foo_bar-baz", 0, 11), 8);
    EXPECT_EQ(FilterRow_PrevWordBoundary(u"a`b", 3), 0);  // the grave accent belongs to words

    MakeFiltered();
    Activate(0);
    Type(u"foo_bar-baz");
    // The point lies on the first word. Unlike the boundary function, the selection ends at 7,
    // without the hyphen.
    FilterRow_OnDoubleClick(grid_, grid_->rowHeaderWidth + 4 + 2, hwnd_);
    EXPECT_EQ(grid_->filterSelAnchor, 0);
    EXPECT_EQ(grid_->filterSelEnd, 7);
    Key('C', {VK_CONTROL});
    Key(VK_END);
    Key('V', {VK_CONTROL});
    EXPECT_EQ(BoxText(0), u"foo_bar-bazfoo_bar");
}

TEST_F(FilterRowTest, ACellClickKeepsTheBoxActiveAndABandClickLeftOfTheColumnsEndsIt) {
    MakeFiltered();
    Activate(1);
    Type(u"1");
    Grid_OnMouseDown(grid_, CellX(0), ContentTop() + 20);
    EXPECT_EQ(grid_->activeFilterColumn, 1);
    // The character still goes to the box after the cell click, at the old caret, which gives
    // "10".
    Type(u"0");
    EXPECT_EQ(BoxText(1), u"10");
    Grid_OnMouseDown(grid_, 10, BandY());
    EXPECT_EQ(grid_->activeFilterColumn, -1);
}

TEST_F(FilterRowTest, ARefusedPatternIsReportedAndTheHeaderStaysUntinted) {
    MakeFiltered();
    ASSERT_EQ(ss_set_column_type(Handle(), 1, 3), 0);  // a number column
    Activate(1);
    Type(u">abc");
    Key(VK_RETURN);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    const auto& box = Headless_MessageBoxes()[0];
    EXPECT_EQ(box.caption, u"Error");
    EXPECT_NE(box.text.find(u"Invalid number format"), std::u16string::npos) << platform::ToUtf8(box.text);
    EXPECT_NE(box.type & MB_ICONWARNING, 0u);
    EXPECT_EQ(grid_->activeFilterColumn, 1);  // kept for correction
    EXPECT_EQ(BoxText(1), u">abc");
    EXPECT_FALSE(FilterRow_IsFilterHeld(grid_, 1));
    Paint();
    // Both samples sit at the same offset within their headers, so a difference between them can
    // come only from the tint.
    Pixel refused = At(CellX(1) + 30, grid_->headerTop + 4);
    Pixel plain = At(CellX(0) + 30, grid_->headerTop + 4);
    EXPECT_EQ(refused, plain);
    // Corrected, the filter holds and the header is tinted.
    SetBox(u">20");
    // No new activation was needed: the refused box was still active and took the corrected text.
    Key(VK_RETURN);
    EXPECT_EQ(grid_->activeFilterColumn, -1);
    EXPECT_TRUE(FilterRow_IsFilterHeld(grid_, 1));
    Paint();
    EXPECT_FALSE(At(CellX(1) + 30, grid_->headerTop + 4) == At(CellX(0) + 30, grid_->headerTop + 4));
}

}  // namespace
}  // namespace grid_input_test
