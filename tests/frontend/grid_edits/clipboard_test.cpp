#include <string>
#include <vector>

#include "frontend/grid_edits/edits_fixture.h"
#include "shell/spreadsheet_wrapper.h"

namespace grid_edits_test {
namespace {

using Copy = EditsTest;
using Paste = EditsTest;

TEST_F(Copy, TabSeparatedAndMarkdownTextsOfARange) {
    MakeGrid(3, 4);
    Set(0, 0, "Name");
    Set(0, 1, "Age");
    Set(1, 0, "Ann");
    ASSERT_EQ(ss_set_cell_number(Handle(), 1, 1, 2.5), 0);
    Set(2, 0, "a|b");
    ASSERT_EQ(ss_set_cell_number(Handle(), 2, 1, 123456789012345.0), 0);

    SelectRange(0, 0, 1, 1);
    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"Name\tAge\r\nAnn\t2.5");

    ASSERT_EQ(Clipboard_CopyAsMarkdown(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"| Name | Age |\r\n|------|------|\r\n| Ann | 2.5 |\r\n");

    // Without the table's first row: no header and no separator; cells as they are.
    SelectRange(0, 1, 1, 2);
    ASSERT_EQ(Clipboard_CopyAsMarkdown(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"| Ann | 2.5 |\r\n| a|b | 123456789012345 |\r\n");

    // Ctrl+C takes the same path.
    SelectRange(1, 0, 1, 2);
    Key('C', {VK_CONTROL});
    EXPECT_EQ(Clip(), u"Age\r\n2.5\r\n123456789012345");
}

TEST_F(Copy, SelectedFormulaRowCellsAreAppended) {
    MakeTable(3, 2);
    grid_->formulaRowVisible = 1;
    const char16_t* names[] = {u"SUM", u"AVG", u"MAX"};
    const char16_t* results[] = {u"3", u"1.5", u"9"};
    for (int c = 0; c < 3; ++c) {
        grid_->formulaNames[c] = Owned(names[c]);
        grid_->formulaResults[c] = Owned(results[c]);
        grid_->formulaHasResult[c] = 1;
    }
    grid_->formulaSelFlags[1] = grid_->formulaSelFlags[2] = 1;
    // Columns 0..1 of the grid and 1..2 of the formula row: column 1 is appended.
    SelectRange(0, 1, 1, 1);
    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"r1c0\tr1c1\r\nAVG\r\n1.5");
    SelectRange(1, 1, 2, 1);
    ASSERT_EQ(Clipboard_CopyAsMarkdown(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"| r1c1 | r1c2 |\r\n| AVG | MAX |\r\n| 1.5 | 9 |\r\n");
    // A hidden formula row adds nothing.
    grid_->formulaRowVisible = 0;
    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"r1c1\tr1c2");
}

TEST_F(Copy, AnEmptyCellCopiesEmptyTextWhileCopyIsUnavailable) {
    MakeGrid(3, 3);
    Set(0, 0, "x");
    PutClip(u"old");
    SelectCell(2, 2);
    EXPECT_EQ(Clipboard_CanCopy(grid_), 0);
    EXPECT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"<none>");  // the old text is gone
    SelectCell(0, 0);
    EXPECT_EQ(Clipboard_CanCopy(grid_), 1);

    // No selection, or no window: nothing.
    Grid_ClearSelection(grid_);
    grid_->currentColumn = grid_->currentRow = -1;
    EXPECT_EQ(Clipboard_CopySelection(grid_, hwnd_), 0);
    SelectCell(0, 0);
    EXPECT_EQ(Clipboard_CopySelection(grid_, nullptr), 0);
    EXPECT_EQ(Clipboard_CopySelection(nullptr, hwnd_), 0);
}

TEST_F(Copy, WholeColumnsAndAllRowsStopAtTheDisplayedRowsAndTheUsedColumns) {
    MakeGrid(4, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) Set(r, c, std::to_string(r) + std::to_string(c));
    SelectColumn(grid_, 1);
    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"01\r\n11\r\n21");

    Key('A', {VK_CONTROL});
    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"00\t01\r\n10\t11\r\n20\t21");
}

TEST_F(Copy, UnderAFilterTheDisplayedRowsAreCopied) {
    MakeGrid(2, 20);
    for (int r = 0; r < 20; ++r) {
        Set(r, 0, r % 2 ? "odd" : "even");
        Set(r, 1, std::to_string(r));
    }
    Filter(0, "odd");  // displayed: row 0, then the odd rows
    SelectRange(1, 0, 1, 9);
    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"0\r\n1\r\n3\r\n5\r\n7\r\n9\r\n11\r\n13\r\n15\r\n17");

    SelectRange(0, 0, 1, 1);
    ASSERT_EQ(Clipboard_CopyAsMarkdown(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"| even | 0 |\r\n|------|------|\r\n| odd | 1 |\r\n");
    SelectRange(1, 2, 1, 3);
    ASSERT_EQ(Clipboard_CopyAsMarkdown(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), u"| 3 |\r\n| 5 |\r\n");

    // Cell texts take the engine's numbering: logical rows under the filter.
    WCHAR buffer[16];
    ASSERT_EQ(Clipboard_GetCellText(grid_, 1, 2, buffer, 16), 1);
    EXPECT_EQ(std::u16string(buffer), u"3");
    EXPECT_EQ(Clipboard_GetCellTextLength(grid_, 1, 2), 1);
}

TEST_F(Copy, LongCellsAreCopiedAndCutWhole) {
    MakeGrid(2, 2);
    const std::string longText = std::string(150, 'x') + "\xC3\xA9" + std::string(150, 'y');  // 302 bytes
    Set(0, 0, longText);
    Set(0, 1, "b");
    const std::u16string wide = grid_test::Wide(longText);

    WCHAR small[64];
    EXPECT_EQ(Clipboard_GetCellText(grid_, 0, 0, small, 64), 0);  // does not fit: refused, not cut
    std::u16string buffer(400, u'\0');
    ASSERT_EQ(Clipboard_GetCellText(grid_, 0, 0, buffer.data(), 400), 1);
    EXPECT_EQ(std::u16string(buffer.c_str()), wide);
    EXPECT_EQ(Clipboard_GetCellTextLength(grid_, 0, 0), static_cast<int>(wide.size()));

    SelectRange(0, 0, 1, 0);
    ASSERT_EQ(Clipboard_CutSelection(grid_, hwnd_), 1);
    EXPECT_EQ(Clip(), wide + u"\tb");
    EXPECT_EQ(Text(0, 0), "");
    EXPECT_EQ(Text(0, 1), "");
    // The cut is one undo step, and the long text comes back whole.
    ASSERT_TRUE(SpreadsheetWrapper_Undo(grid_->spreadsheet));
    EXPECT_EQ(Text(0, 0), longText);
    EXPECT_EQ(Text(0, 1), "b");
}

TEST_F(Copy, ABusyClipboardFailsTheCutWithoutClearing) {
    MakeGrid(2, 2);
    Set(0, 0, "keep");
    HWND other = CreateWindowExW(0, u"GridTestHost", u"other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_TRUE(OpenClipboard(other));
    SelectCell(0, 0);
    EXPECT_EQ(Clipboard_CopySelection(grid_, hwnd_), 0);
    EXPECT_EQ(Clipboard_CutSelection(grid_, hwnd_), 0);
    EXPECT_EQ(Clipboard_CanPaste(grid_, hwnd_), 0);
    EXPECT_EQ(Text(0, 0), "keep");
    CloseClipboard();

    // Delete clears without touching the clipboard.
    PutClip(u"there");
    EXPECT_EQ(Clipboard_DeleteSelection(grid_), 1);
    EXPECT_EQ(Text(0, 0), "");
    EXPECT_EQ(Clip(), u"there");
    EXPECT_EQ(Clipboard_CanPaste(grid_, hwnd_), 1);
}

TEST_F(Paste, FieldsFillTheShapeOfTheText) {
    struct Case {
        const char16_t* text;
        const char* column0;  // rows 0..3 of column 0
        const char* column2;  // rows 0..3 of column 2
    };
    const Case cases[] = {
        // A trailing line break adds no row: row 1 keeps its text.
        {u"a\tb\tc\r\n", "a,r1c0,r2c0,r3c0", "c,r1c2,r2c2,r3c2"},
        // Three and two fields: a 2 x 3 block whose last cell is cleared.
        {u"1\t2\t3\nx\ty", "1,x,r2c0,r3c0", "3,,r2c2,r3c2"},
        // Mixed line ends, each one ending a row.
        {u"a\rb\nc\r\nd", "a,b,c,d", "r0c2,r1c2,r2c2,r3c2"},
        // Spaces are trimmed; a field of spaces clears its cell.
        {u"  s  \t\t   ", "s,r1c0,r2c0,r3c0", ",r1c2,r2c2,r3c2"},
    };
    for (const Case& c : cases) {
        MakeTable(3, 4);
        PutClip(c.text);
        SelectCell(0, 0);
        EXPECT_EQ(PasteCells(grid_, hwnd_), 1);
        EXPECT_EQ(Column(0, 4), c.column0);
        EXPECT_EQ(Column(2, 4), c.column2);
        EXPECT_EQ(Boxes(), u"");
        DestroyHostedGrid();
    }
}

TEST_F(Paste, IsOneUndoStepAndWritesLongFieldsWhole) {
    MakeTable(3, 3);
    ss_clear_history(Handle());
    const std::string longText(1000, 'q');
    PutClip(grid_test::Wide(longText) + u"\tshort\r\nz");
    SelectCell(1, 1);
    ASSERT_EQ(PasteCells(grid_, hwnd_), 1);
    EXPECT_EQ(Text(1, 1), longText);
    EXPECT_EQ(Text(1, 2), "short");
    EXPECT_EQ(Text(2, 1), "z");
    EXPECT_EQ(Text(2, 2), "");

    ASSERT_TRUE(SpreadsheetWrapper_Undo(grid_->spreadsheet));
    EXPECT_EQ(Text(1, 1), "r1c1");
    EXPECT_EQ(Text(1, 2), "r1c2");
    EXPECT_EQ(Text(2, 2), "r2c2");
    EXPECT_FALSE(SpreadsheetWrapper_CanUndo(grid_->spreadsheet));

    // Ctrl+V takes the same path.
    PutClip(u"k");
    SelectCell(0, 0);
    Key('V', {VK_CONTROL});
    EXPECT_EQ(Text(0, 0), "k");
}

// What the grid's window held in the view's cache for cell (1, 2) at each paint.
std::vector<std::u16string>& PaintedTexts() {
    static std::vector<std::u16string> texts;
    return texts;
}
ExcelGrid* g_paintedGrid = nullptr;

LRESULT RecordingPaintProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT && g_paintedGrid) {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        const WCHAR* text = GetFromViewportCache(g_paintedGrid, 1, 2);
        PaintedTexts().push_back(text ? text : u"<not cached>");
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The pasted cells are read into the view's cache and painted before the
// paste goes on with slower work (widths, types, an index rebuild, under
// which a paint would wait for the table), and a repaint follows.
TEST_F(Paste, ThePastedCellsArePaintedBeforeThePasteReturns) {
    MakeTable(3, 4);
    ASSERT_TRUE(PaintUntil([&] { return grid_->cacheValid != 0; }));
    PutClip(u"new\tcells");
    SelectCell(1, 2);
    PaintedTexts().clear();
    g_paintedGrid = grid_;
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RecordingPaintProc));
    ASSERT_EQ(PasteCells(grid_, hwnd_), 1);
    g_paintedGrid = nullptr;
    EXPECT_EQ(PaintedTexts(), std::vector<std::u16string>{u"new"});
    EXPECT_TRUE(GetUpdateRect(hwnd_, nullptr, FALSE));
}

TEST_F(Paste, ShapeBoundsAndFiltersAreRefusedWithTheirMessages) {
    MakeTable(3, 3);
    PutClip(u"1\t2\r\n3\t4");
    SelectRange(0, 0, 2, 2);
    EXPECT_EQ(PasteCells(grid_, hwnd_), 0);
    EXPECT_EQ(grid_->rangeSelected, 0);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    EXPECT_EQ(Headless_MessageBoxes()[0].text,
              u"Selection size does not match the size of the data being pasted.\nSelect one cell or a range of "
              u"the required size.");
    EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Paste Error");
    EXPECT_EQ(Text(0, 0), "r0c0");

    // A range of the data's size takes it.
    SelectRange(1, 1, 2, 2);
    EXPECT_EQ(PasteCells(grid_, hwnd_), 1);
    EXPECT_EQ(Text(2, 2), "4");

    // Past the table's last row or column.
    SelectCell(2, 0);
    EXPECT_EQ(PasteCells(grid_, hwnd_), 0);
    EXPECT_EQ(Headless_MessageBoxes().back().text, u"Pasted data exceeds table boundaries.");
    EXPECT_EQ(Text(0, 2), "r0c2");

    // Under a column filter and under the collection filter.
    Filter(0, "r1");
    SelectCell(0, 0);
    EXPECT_EQ(PasteCells(grid_, hwnd_), 0);
    EXPECT_EQ(Headless_MessageBoxes().back().caption, u"Paste Not Allowed");
    EXPECT_EQ(Headless_MessageBoxes().back().text,
              u"Cannot paste while filters are active.\n\nPlease clear filters first to avoid overwriting hidden "
              u"data.");
    ASSERT_EQ(ss_filter_clear_all(Handle()), 0);
    UpdateRowMapping(grid_);
    SelectRow(grid_, 1);
    ss_collection_add_selected(Handle());
    ss_collection_toggle_filter(Handle(), true);
    UpdateRowMapping(grid_);
    ASSERT_EQ(grid_->collectionFilterActive, 1);
    SelectCell(0, 0);
    EXPECT_EQ(PasteCells(grid_, hwnd_), 0);
    EXPECT_EQ(Boxes(), u"Paste Error|Paste Error|Paste Not Allowed|Paste Not Allowed");
    EXPECT_EQ(Text(0, 0), "r0c0");

    // No text on the clipboard: nothing, silently.
    ss_collection_toggle_filter(Handle(), false);
    UpdateRowMapping(grid_);
    ASSERT_TRUE(OpenClipboard(hwnd_));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(Clipboard_CanPaste(grid_, hwnd_), 0);
    EXPECT_EQ(PasteCells(grid_, hwnd_), 0);
    EXPECT_EQ(Headless_MessageBoxes().size(), 4u);
}

TEST_F(Paste, ManyLinesGoInOneStep) {
    MakeGrid(2, 100000);
    std::u16string text;
    for (int r = 0; r < 100000; ++r) text += u"v" + grid_test::Wide(std::to_string(r)) + u"\tw\n";
    PutClip(text);
    SelectCell(0, 0);
    ASSERT_EQ(PasteCells(grid_, hwnd_), 1);
    EXPECT_EQ(Text(0, 0), "v0");
    EXPECT_EQ(Text(99999, 0), "v99999");
    EXPECT_EQ(Text(99999, 1), "w");
    ASSERT_TRUE(SpreadsheetWrapper_Undo(grid_->spreadsheet));
    EXPECT_EQ(Text(0, 0), "");
    EXPECT_EQ(Text(99999, 1), "");
}

}  // namespace
}  // namespace grid_edits_test
