// A table longer than 1,048,576 rows in the grid: a column header click
// selects the whole column, and copy and delete reach its last row, with
// and without a filter.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/followed_edit.h"
#include "frontend/grid_edits/edits_fixture.h"

namespace grid_edits_test {
namespace {

// Data rows under the header (engine rows 1 .. kRows).
constexpr int kRows = 1048576 + 64;

std::string KeyAt(int row) { return "k" + std::to_string(row % 10); }

class LongColumn : public EditsTest {
protected:
    void SetUp() override {
        EditsTest::SetUp();
        path_ = std::filesystem::temp_directory_path() /
                ("tamborix_long_column_" + std::to_string(::getpid()) + ".csv");
        std::FILE* out = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("n,key\n", out);
        for (int row = 1; row <= kRows; ++row) std::fprintf(out, "%d,k%d\n", row, row % 10);
        std::fclose(out);
        MakeGrid(2, kRows + 1);
        ASSERT_EQ(ss_load_csv(Handle(), path_.c_str()), 0) << ss_get_last_error(Handle());
    }
    void TearDown() override {
        EditsTest::TearDown();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    // The lines of the clipboard's text: their count and the last one.
    std::pair<size_t, std::u16string> ClipLines() {
        std::u16string text = Clip();
        size_t lines = 1;
        for (size_t at = text.find(u"\r\n"); at != std::u16string::npos; at = text.find(u"\r\n", at + 2)) ++lines;
        size_t last = text.rfind(u"\r\n");
        return {lines, last == std::u16string::npos ? text : text.substr(last + 2)};
    }

    std::filesystem::path path_;
};

TEST_F(LongColumn, AHeaderClickSelectsCopiesAndDeletesEveryRow) {
    Click(CellX(1), HeaderY());
    ASSERT_EQ(Ranges().size(), 1u);
    EXPECT_EQ(Ranges()[0].start_row, 0);
    EXPECT_EQ(Ranges()[0].end_row, kRows);

    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    auto [lines, last] = ClipLines();
    EXPECT_EQ(lines, static_cast<size_t>(kRows) + 1);
    EXPECT_EQ(last, grid_test::Wide(KeyAt(kRows)));

    ASSERT_EQ(Clipboard_DeleteSelection(grid_), 1);
    EXPECT_EQ(Text(kRows, 1), "");
    EXPECT_EQ(Text(1048576, 1), "");
    EXPECT_EQ(Text(kRows, 0), std::to_string(kRows));  // the next column keeps its cells

    // The deleted cells hold nothing (not empty texts): the last cell that
    // holds something is the first column's.
    Key(VK_END, {VK_CONTROL});
    EXPECT_EQ(Current(), "0," + std::to_string(kRows));
    SS_CellValue value{};
    ASSERT_EQ(ss_get_cell(Handle(), kRows, 1, &value), 0);
    EXPECT_EQ(value.type, SS_VALUE_EMPTY);
}

TEST_F(LongColumn, UnderAFilterAColumnEndsAtTheLastShownRowAndRow1048575IsARow) {
    Filter(1, "k3");
    const int shown = grid_->logicalRowCount;
    ASSERT_GT(shown, 100000);
    const int lastThree = kRows - (kRows % 10 + 7) % 10;
    Click(CellX(0), HeaderY());
    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    auto [lines, last] = ClipLines();
    EXPECT_EQ(lines, static_cast<size_t>(shown));
    EXPECT_EQ(last, grid_test::Wide(std::to_string(lastThree)));

    // With more rows shown than 1,048,576, a range ending at row 1,048,575
    // is a range like any other, not a whole column.
    ASSERT_EQ(ss_filter_clear_all(Handle()), 0);
    Filter(1, "k%");
    ASSERT_GT(grid_->logicalRowCount, 1048576);
    SelectRange(0, 1048570, 0, 1048575);
    ASSERT_EQ(Clipboard_CopySelection(grid_, hwnd_), 1);
    auto [rangeLines, rangeLast] = ClipLines();
    EXPECT_EQ(rangeLines, 6u);
    EXPECT_EQ(rangeLast, u"1048575");
}

// Rows inserted and deleted near the top of a long table with many resized
// rows: each row below keeps its height and mark and takes the number of its
// new place.
TEST_F(LongColumn, RowsInsertedAndDeletedNearTheTopMoveEveryRowBelowWithItsHeight) {
    const int rows = grid_->rowCount;
    ASSERT_GT(rows, 4 * 262144);
    for (int r = 2; r < rows; r += 997) grid_->rows.setHeight(r, 20 + r % 50);
    for (int seam = 262144; seam < rows; seam += 262144)
        for (int r = seam - 4; r < seam + 4; ++r) grid_->rows.setHeight(r, 60 + r % 7);
    for (int r = rows - 3; r < rows; ++r) grid_->rows.setHeight(r, 90);
    grid_->rows.setSelectedRow(262145);
    std::vector<GridRow> before;
    for (int r = 0; r < rows; ++r) before.push_back(grid_->rows[r]);

    ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_InsertRows(grid_, 5, 3)), 1);
    ASSERT_EQ(grid_->rowCount, rows + 3);
    std::string wrong;
    for (int r = 0; r < rows + 3 && wrong.empty(); ++r) {
        const GridRow& row = grid_->rows[r];
        const int from = r < 5 ? r : r < 8 ? -1 : r - 3;
        const int height = from < 0 ? 29 : before[from].height;
        const int selected = from < 0 ? 0 : before[from].selected;
        if (row.height != height || row.selected != selected || row.displayNumber != r + 1) wrong = std::to_string(r);
    }
    EXPECT_EQ(wrong, "") << "first row out of place after the insert";
    EXPECT_EQ(Text(8, 0), "5");
    EXPECT_EQ(Text(kRows + 3, 0), std::to_string(kRows));

    ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_DeleteRows(grid_, 5, 3)), 1);
    ASSERT_EQ(grid_->rowCount, rows);
    for (int r = 0; r < rows && wrong.empty(); ++r) {
        const GridRow& row = grid_->rows[r];
        if (row.height != before[r].height || row.selected != before[r].selected || row.displayNumber != r + 1)
            wrong = std::to_string(r);
    }
    EXPECT_EQ(wrong, "") << "first row out of place after the delete";
    EXPECT_EQ(Text(5, 0), "5");
    EXPECT_EQ(Text(kRows, 0), std::to_string(kRows));
}

}  // namespace
}  // namespace grid_edits_test
