// The search box's typo search over a column with a fuzzy index, after the
// column's cells were replaced and its indexes built again the ways the
// window builds them: on closing the replace box, and by the menu's rebuild
// of all indexes. It finds the replacements, not the replaced texts.

#include <algorithm>
#include <string>
#include <vector>

#include "commands_fixture.h"
#include "grid/grid_input.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "panels/search_execution.h"
#include "panels/text_field.h"

namespace commands_test {
namespace {

constexpr int kRows = 60;

std::string fruitTable() {
    static const char* fruits[] = {"apple", "pear", "plum"};
    std::string text = "name,city\n";
    for (int row = 0; row < kRows; ++row) text += std::string(fruits[row % 3]) + ",oslo\n";
    return text;
}

class TypoSearchAfterBuildsTest : public CommandsTest {
protected:
    SS_Spreadsheet* Handle() { return tc_->client->handle; }

    // Replaces one text by another in column A, as one step of the engine.
    void ReplaceInColumnA(const char* find, const char* replacement) {
        SS_SearchOptions options{};
        options.search_range = SS_Range{0, 0, -1, 0};
        int count = 0;
        ASSERT_EQ(ss_replace_all(Handle(), find, replacement, &options, &count), 0) << ss_get_last_error(Handle());
        EXPECT_EQ(count, kRows / 3);
    }

    // The rows of column A the search box's search with one typo shows.
    std::vector<int> TypoSearchRows(const std::u16string& text) {
        SearchBox& box = tc_->grid->searchBox;
        if (!box.isActive) OpenSearchBox(tc_->grid);
        SetSearchColumn(tc_->grid, 0);
        TextField_SetText(box.searchInput, text.c_str());
        box.typoCount = 1;
        PerformSearch(tc_->grid);
        std::vector<int> rows;
        for (int i = 0; i < box.searchResultsCount; ++i) rows.push_back(box.searchResults[i].row);
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // The rows of column A holding the text, as the engine reads them.
    std::vector<int> RowsHolding(const std::string& text) {
        std::vector<int> rows;
        for (int row = 1; row <= kRows; ++row)
            if (Cell(tc_, row, 0) == text) rows.push_back(row);
        return rows;
    }

    bool Dirty() {
        int32_t dirty = -1;
        EXPECT_EQ(ss_has_dirty_indexes(Handle(), &dirty), 0);
        return dirty != 0;
    }

    TableControl* tc_ = nullptr;
};

TEST_F(TypoSearchAfterBuildsTest, FindsTheReplacementsAfterTheReplaceBoxClosesAndAfterRebuildingAllIndexes) {
    tc_ = Open(Write("fruit.csv", fruitTable()));
    ASSERT_EQ(ss_build_hmt_index_column(Handle(), 0), 0) << ss_get_last_error(Handle());
    EXPECT_EQ(TypoSearchRows(u"applx"), RowsHolding("apple"));

    // A replacement made with the replace box open over column A, whose
    // rebuild did not run: closing the box (opening the search box closes
    // it) builds the column's index.
    SetSingleSelection(tc_->grid, 0, 1);
    OpenReplaceBox(tc_->grid);
    ASSERT_EQ(tc_->grid->replaceBox.selectedColumn, 0);
    ReplaceInColumnA("apple", "grape");
    tc_->grid->replaceBox.indexesDirty = 1;
    ASSERT_TRUE(Dirty());
    const std::vector<int> grapes = RowsHolding("grape");
    ASSERT_EQ(grapes.size(), size_t{kRows / 3});
    EXPECT_EQ(TypoSearchRows(u"grapx"), grapes);
    EXPECT_EQ(tc_->grid->replaceBox.isActive, 0);
    EXPECT_FALSE(Dirty());
    EXPECT_TRUE(TypoSearchRows(u"applx").empty());

    // The menu's rebuild of all indexes after another replacement.
    ReplaceInColumnA("grape", "melon");
    ASSERT_TRUE(Dirty());
    Command(CMD_REBUILD_INDEXES);
    ASSERT_EQ(Headless_MessageBoxes().size(), 2u);
    EXPECT_EQ(Headless_MessageBoxes()[1].text, u"All indexes rebuilt successfully!");
    EXPECT_FALSE(Dirty());
    EXPECT_TRUE(TypoSearchRows(u"grapx").empty());
    EXPECT_EQ(TypoSearchRows(u"melox"), grapes);
}

}  // namespace
}  // namespace commands_test
