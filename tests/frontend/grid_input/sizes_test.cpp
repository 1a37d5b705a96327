#include "input_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace grid_input_test {
namespace {

using Sizes = InputTest;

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
    EXPECT_FALSE(MoveColumn(grid_, 2, 2));
    EXPECT_FALSE(MoveColumn(grid_, 7, 0));
    EXPECT_EQ(Count(WM_GRID_DATA_CHANGED), 1);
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
    OnColumnHeaderClick(grid_, CellX(2), HeaderY());
    Headless_KeyUp(VK_LBUTTON);
    Headless_PumpMessages();
    EXPECT_EQ(grid_->columnMoveActive, 0);
    EXPECT_EQ(Text(1, 2), "r1c0");
    EXPECT_EQ(Text(1, 0), "r1c1");
}

TEST_F(Sizes, AMoveClearsFiltersAndFormulasOnlyWhenTheEngineTakesIt) {
    MakeTable(3, 4);
    grid_->filterTexts[1] = new WCHAR[3]{u'r', u'1', 0};
    grid_->formulaResults[0] = new WCHAR[2]{u'9', 0};
    grid_->formulaHasResult[0] = 1;
    // A column past the engine's 702 columns: the engine refuses.
    ASSERT_TRUE(Grid_SetDimensions(grid_, 710, 4));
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

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Sizes, SaveWritesTheWholeTableOrTheVisibleRowsAsTheCallerChooses) {
    MakeGrid(1, 4);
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
    EXPECT_STREQ(text, "gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80");
    delete[] text;
    EXPECT_EQ(Grid_WideToUtf8(nullptr), nullptr);
    const WCHAR broken[] = {u'a', 0xD800, 0};
    EXPECT_EQ(Grid_WideToUtf8(broken), nullptr);
}

}  // namespace
}  // namespace grid_input_test
