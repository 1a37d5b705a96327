/*
 * Checks column and row sizes, column moves, CSV saving and UTF-8 conversion on the fixture's
 * grid. A drag runs through Grid_OnMouseDown, then Grid_OnMouseMove, and ends in
 * OnColumnHeaderClick, which acts as the button release for resizes and moves alike. The move
 * tests read back both the grid's own fields and the cell texts, since a move has to change both.
 * MakeTable fills cells with texts such as r0c5, so a text tells which column it came from.
 */
#include "input_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace grid_input_test {
namespace {

using Sizes = InputTest;

// Widths count from the press at border + 2, not from the previous move. So border + 40 gives 100
// + 38 = 138 although the move before it was held at 20, and border + 900 would give 998 but is
// held at 600.
TEST_F(Sizes, ColumnResizeDragIsHeldBetween20And600) {
    MakeGrid(3, 3, false);
    float border = grid_->rowHeaderWidth + 100;
    Grid_OnMouseDown(grid_, border + 2, HeaderY());
    ASSERT_EQ(grid_->columnResizing, 1);
    Grid_OnMouseMove(grid_, border - 95, HeaderY(), hwnd_);
    EXPECT_FLOAT_EQ(grid_->columns[0].width, 20.0f);
    Grid_OnMouseMove(grid_, border + 40, HeaderY(), hwnd_);
    EXPECT_FLOAT_EQ(grid_->columns[0].width, 138.0f);
    Grid_OnMouseMove(grid_, border + 900, HeaderY(), hwnd_);
    EXPECT_FLOAT_EQ(grid_->columns[0].width, 600.0f);
    OnColumnHeaderClick(grid_, border + 900, HeaderY());
    EXPECT_EQ(grid_->columnResizing, 0);
    EXPECT_FLOAT_EQ(grid_->columns[1].width, 100.0f);
}

// With the press at border + 1 as zero point, border + 30 adds 29 to the starting 29 and gives 58;
// border - 40 would give -12 and is held at 29.
TEST_F(Sizes, RowResizeDragGivesAtLeast29AndStoresAtMost200) {
    MakeGrid(2, 5, false);
    float border = ContentTop() + 29 * 2;  // bottom of row 1
    Grid_OnMouseDown(grid_, 30, border + 1);
    ASSERT_EQ(grid_->rowResizing, 1);
    ASSERT_EQ(grid_->resizeIndex, 1);
    Grid_OnMouseMove(grid_, 30, border + 30, hwnd_);
    EXPECT_EQ(grid_->rows[1].height, 58);
    Grid_OnMouseMove(grid_, 30, border - 40, hwnd_);
    EXPECT_EQ(grid_->rows[1].height, 29);
    Grid_OnMouseMove(grid_, 30, border + 500, hwnd_);
    EXPECT_EQ(grid_->rows[1].height, 200);
    Grid_OnMouseMove(grid_, 30, border + 200, hwnd_);
    EXPECT_EQ(grid_->rows[1].height, 200);  // 229: stored as 200 again
    OnColumnHeaderClick(grid_, 30, border + 200);
    EXPECT_EQ(grid_->rowResizing, 0);
    EXPECT_EQ(grid_->rows[0].height, 29);
}

// Column 5 going to 2 pushes columns 2 to 4 one place right, so the current cell goes from column
// 3 to 4. Labels belong to the position, not to the column, hence the comparison with a freshly
// formatted label per index.
TEST_F(Sizes, MovingColumnFiveToTwoShiftsColumnsRelabelsAndMovesTheCurrentCell) {
    MakeTable(7, 3);
    grid_->columns[5].width = 77;
    grid_->columns[2].width = 55;
    SetSingleSelection(grid_, 3, 1);
    ASSERT_TRUE(MoveColumn(grid_, 5, 2));
    const char* order[] = {"r0c0", "r0c1", "r0c5", "r0c2", "r0c3", "r0c4", "r0c6"};
    for (int c = 0; c < 7; ++c) EXPECT_EQ(Text(0, c), order[c]) << c;
    for (int c = 0; c < 7; ++c) {
        WCHAR label[4];
        Grid_FormatColumnLabel(c, label, 4);
        EXPECT_EQ(std::u16string(grid_->columns[c].label), std::u16string(label));
    }
    EXPECT_EQ(grid_->currentColumn, 4);
    EXPECT_FLOAT_EQ(grid_->columns[6].width, 100.0f);  // outside the moved span: untouched
    EXPECT_EQ(Count(WM_GRID_DATA_CHANGED), 1) << "the tab holds the new order as an unsaved change";
    // A move onto itself and one from index 7, past the last column 6, are both refused and must
    // not send another change message.
    EXPECT_FALSE(MoveColumn(grid_, 2, 2));
    EXPECT_FALSE(MoveColumn(grid_, 7, 0));
    EXPECT_EQ(Count(WM_GRID_DATA_CHANGED), 1);
}

// A current cell in row 1, or a range over rows 1-2, chosen by clicks, and
// the columns it covers after the column at `from` went to `to`.
struct FollowCase {
    bool range;
    int from, to;
    int first, last;
    // In {true, 1, 4, 2, 3, 1, 2}, column 1 leaves for place 4 and the chosen columns 2-3 close
    // the gap as 1-2.
    int movedFirst, movedLast;
};

// The chosen cells go with their columns: in the moved column to its new
// place, between the two places one step toward the old place, outside
// unchanged; a range holding both places keeps them. What the grid shows
// as chosen, what the engine holds and what Delete empties are those cells.
TEST_F(Sizes, TheCurrentCellAndARangeGoWithTheirColumnsAndDeleteEmptiesThem) {
    const FollowCase cases[] = {
        {false, 1, 4, 1, 1, 4, 4}, {false, 1, 4, 3, 3, 2, 2}, {false, 1, 4, 5, 5, 5, 5}, {false, 1, 4, 0, 0, 0, 0},
        {false, 5, 2, 5, 5, 2, 2}, {false, 5, 2, 3, 3, 4, 4}, {false, 5, 2, 6, 6, 6, 6},
        {true, 1, 4, 1, 1, 4, 4},  {true, 1, 4, 2, 3, 1, 2},  {true, 1, 4, 5, 6, 5, 6},  {true, 5, 2, 3, 4, 4, 5},
        {true, 5, 2, 0, 1, 0, 1},  {true, 1, 4, 0, 5, 0, 5},
    };
    for (const FollowCase& k : cases) {
        SCOPED_TRACE(std::string(k.range ? "range " : "cell ") + std::to_string(k.first) + "-" +
                     std::to_string(k.last) + ", move " + std::to_string(k.from) + " to " + std::to_string(k.to));
        const bool range = k.range;
        // The case before has moved a column and emptied cells, so each case needs a new table.
        DestroyHostedGrid();
        MakeTable(7, 4);
        const int lastRow = range ? 2 : 1;
        ClickCell(k.first, 1);
        if (range) With({VK_SHIFT}, [&] { ClickCell(k.last, lastRow); });
        ASSERT_TRUE(MoveColumn(grid_, k.from, k.to));

        if (!range) {
            EXPECT_EQ(Current(), std::to_string(k.movedFirst) + ",1");
        }
        int c1 = -1, r1 = -1, c2 = -1, r2 = -1;
        Grid_GetSelectionBounds(grid_, &c1, &r1, &c2, &r2);
        EXPECT_EQ(c1, k.movedFirst);
        EXPECT_EQ(c2, k.movedLast);
        EXPECT_EQ(r2, lastRow);
        const std::vector<SS_Range> ranges = Ranges();
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].start_col, k.movedFirst);
        EXPECT_EQ(ranges[0].end_col, k.movedLast);
        for (int c = 0; c < 7; ++c)
            EXPECT_EQ(Grid_IsCellSelected(grid_, c, 1), c >= k.movedFirst && c <= k.movedLast) << "column " << c;

        Key(VK_DELETE);
        // Emptied are exactly the cells first chosen, wherever they stand now.
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 7; ++c) {
                const std::string text = Text(r, c);
                const bool chosenRow = r >= 1 && r <= lastRow;
                if (text.empty()) {
                    EXPECT_TRUE(chosenRow && c >= k.movedFirst && c <= k.movedLast) << r << "," << c;
                    continue;
                }
                // The digits after the c give the column where the text started: r1c3 gives 3.
                // Text travels with its column, so a chosen origin still found in a chosen row
                // means Delete missed that cell.
                const int origin = std::stoi(text.substr(text.find('c') + 1));
                EXPECT_FALSE(chosenRow && origin >= k.first && origin <= k.last) << text << " at column " << c;
            }
        }
    }
}

TEST_F(Sizes, DraggingAHeaderMovesTheColumnOnRelease) {
    MakeTable(4, 2);
    Headless_KeyDown(VK_LBUTTON);
    Headless_PumpMessages();
    Grid_OnMouseDown(grid_, CellX(0), HeaderY());
    Grid_OnMouseMove(grid_, CellX(0) + 10, HeaderY(), hwnd_);
    ASSERT_EQ(grid_->columnMoveActive, 1);
    Grid_OnMouseMove(grid_, CellX(2), HeaderY(), hwnd_);
    EXPECT_EQ(grid_->dropColumn, 2);
    // This release drops column 0 at place 2; columns 1 and 2 step left, so place 0 then shows
    // r1c1.
    OnColumnHeaderClick(grid_, CellX(2), HeaderY());
    Headless_KeyUp(VK_LBUTTON);
    Headless_PumpMessages();
    EXPECT_EQ(grid_->columnMoveActive, 0);
    EXPECT_EQ(Text(1, 2), "r1c0");
    EXPECT_EQ(Text(1, 0), "r1c1");
}

TEST_F(Sizes, AMoveClearsFiltersAndFormulasOnlyWhenTheEngineTakesIt) {
    MakeTable(3, 4);
    // The grid holds these raw new[] arrays from here on, and the accepted move below drops them;
    // the test frees neither.
    grid_->filterTexts[1] = new WCHAR[3]{u'r', u'1', 0};
    grid_->formulaResults[0] = new WCHAR[2]{u'9', 0};
    grid_->formulaHasResult[0] = 1;
    // A column past the engine's 702 columns: the engine refuses.
    ASSERT_TRUE(Grid_SetDimensions(grid_, 710, 4));
    // Index 705 lies inside the grid's 710 columns but past the engine's last index, 701, so the
    // refusal comes from the engine. Clearing filters or formulas before its answer would lose
    // them for a move that never happened.
    EXPECT_FALSE(MoveColumn(grid_, 705, 0));
    ASSERT_NE(grid_->filterTexts[1], nullptr);
    EXPECT_EQ(std::u16string(grid_->filterTexts[1]), u"r1");
    EXPECT_EQ(grid_->formulaHasResult[0], 1);
    EXPECT_EQ(Text(0, 0), "r0c0");

    ASSERT_TRUE(MoveColumn(grid_, 0, 1));
    EXPECT_EQ(grid_->filterTexts[0], nullptr);
    EXPECT_EQ(grid_->filterTexts[1], nullptr);
    EXPECT_EQ(grid_->formulaHasResult[0], 0);
    EXPECT_EQ(grid_->formulaResults[0], nullptr);
}

// A file that cannot be opened gives an empty string, so a missing save shows up as wrong word
// counts in the caller.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Sizes, SaveWritesTheWholeTableOrTheVisibleRowsAsTheCallerChooses) {
    MakeGrid(1, 4);
    // Rows 0 and 2 hold even, rows 1 and 3 odd. The filter hides row 2 but row 0 stays as the
    // header, so the visible save still has one even.
    for (int r = 0; r < 4; ++r) Set(r, 0, r % 2 ? "odd" : "even");
    Filter(0, "odd");
    EXPECT_TRUE(Grid_ShowsRowSubset(grid_));
    auto dir = std::filesystem::temp_directory_path() / ("grid_input_save_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto whole = dir / "whole.csv", visible = dir / "visible.csv";
    ASSERT_TRUE(Grid_SaveCSV(grid_, platform::ToUtf16(whole.string()).c_str(), false));
    ASSERT_TRUE(Grid_SaveCSV(grid_, platform::ToUtf16(visible.string()).c_str(), true));
    std::string all = ReadFile(whole), shown = ReadFile(visible);
    auto count = [](const std::string& text, const std::string& word) {
        size_t n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(all, "even"), 2u);
    EXPECT_EQ(count(all, "odd"), 2u);
    EXPECT_EQ(count(shown, "even"), 1u);  // the header row only
    EXPECT_EQ(count(shown, "odd"), 2u);
    EXPECT_FALSE(Grid_SaveCSV(grid_, nullptr, false));
    EXPECT_FALSE(Grid_SaveCSV(grid_, u"", false));
    std::filesystem::remove_all(dir);
}

TEST_F(Sizes, WideToUtf8CopiesOrRefusesMalformedText) {
    char* text = Grid_WideToUtf8(u"gr\u00fc\u00dfe \U0001F600");
    ASSERT_NE(text, nullptr);
    // The literal is split after \x9f because the following e is a hex digit and would be read as
    // part of the escape. The emoji, a surrogate pair in UTF-16, becomes one four-byte sequence.
    EXPECT_STREQ(text, "gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80");
    delete[] text;
    EXPECT_EQ(Grid_WideToUtf8(nullptr), nullptr);
    // 0xD800 opens a surrogate pair that nothing completes; the whole text is refused with null,
    // not shortened to the valid a.
    const WCHAR broken[] = {u'a', 0xD800, 0};
    EXPECT_EQ(Grid_WideToUtf8(broken), nullptr);
}

}  // namespace
}  // namespace grid_input_test
