// The search box's results after rows or columns of the table changed
// place: row and column inserts, deletes and moves, and the undo and redo of
// each. "Search" again finds the text where it is now (the results it held
// are outdated), "Search All" and its row selection do too, the box's column
// and the replace box's go with their column, and a search that ended on
// the engine's worker before such an edit is made again.

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "frontend/followed_edit.h"
#include "grid/structure_edits.h"
#include "panels/search_execution.h"
#include "shell/background_operations.h"
#include "shell/fuzzy_index_manager.h"
#include "panels/replace_box.h"

#include "search_fixture.h"

namespace search_test {
namespace {

// Number columns: row r (1 and on) holds kBase + r, and in the column after
// it 7 on every tenth row from row 3 (100 and more on the others).
constexpr int kBase = 100000;

class ResultsAfterEdits : public SearchTest {
protected:
    void LoadTable(int rows) {
        std::vector<std::string> ids, amounts, sevens;
        for (int r = 1; r <= rows; ++r) {
            ids.push_back("id" + std::to_string(r));
            amounts.push_back(std::to_string(kBase + r));
            sevens.push_back(r % 10 == 3 ? "7" : std::to_string(100 + r % 10));
        }
        ASSERT_NE(LoadColumns({ids, amounts, sevens}), nullptr);
    }

    std::string Text(int row, int column) {
        SS_CellValue value{};
        if (ss_get_cell(Handle(), row, column, &value) != 0) return "<error>";
        return value.text;
    }
    // The text of the cell the box moved to (centred and lit up); "<none>"
    // without one.
    std::string MovedTo() {
        if (Box().lastNavRow < 0 || Box().lastNavColumn < 0) return "<none>";
        return Text(Box().lastNavRow, Box().lastNavColumn);
    }

    // "Search" as a click on its button.
    void ClickSearch() { ClickAt(Layout().searchButton); }
    void ClickSearchAll() {
        ClickAt(Layout().allButton);
        ASSERT_TRUE(FinishSearchAll());
    }

    // Row and column edits and undo and redo run on the engine's worker; the
    // grid follows them at timer 4.
    void Followed() {
        ASSERT_TRUE(PumpUntil([&] {
            return !grid_->historyStepOperation && !grid_->rowDeleteOperation && !grid_->indexRebuildOperation;
        }));
    }
    void History(bool redo) {
        ASSERT_TRUE(Grid_StartHistoryStep(grid_, redo));
        Followed();
    }
    void DeleteSelectedRows(int first, int last) {
        std::vector<int32_t> rows;
        for (int r = first; r <= last; ++r) rows.push_back(r);
        ASSERT_EQ(ss_select_rows(Handle(), rows.data(), static_cast<int32_t>(rows.size())), 0);
        ASSERT_EQ(Grid_DeleteSelectedRows(grid_), last - first + 1);
        Followed();
    }

    // The rows of the displayed order whose cell in the column shows the text.
    std::vector<int> RowsHolding(int column, const std::string& text) {
        return RowsShowing(column, grid_->rowCount, {text});
    }
    // The rows the engine's selection holds whole, ascending.
    std::vector<int> SelectedRows() { return Grid_GetSelectedLogicalRows(grid_); }
};

// Search, then rows deleted or inserted above the hit (one by one, a set of
// rows on the engine's worker, a large set, and their undo and redo):
// Search again moves to the cell that holds the text now, by the button and
// by F3.
TEST_F(ResultsAfterEdits, SearchAgainAfterRowsAboveTheHitMovedGoesWhereItIsNow) {
    LoadTable(3000);
    const std::string wanted = std::to_string(kBase + 2500);
    Open(1);
    Input(platform::ToUtf16(wanted));
    ClickSearch();
    ASSERT_EQ(Box().lastNavRow, 2500);

    struct Case {
        const char* name;
        std::function<void()> edit;
        bool byF3;
    };
    const Case cases[] = {
        {"delete rows 5-8 (Delete Selected Rows)", [&] { DeleteSelectedRows(5, 8); }, false},
        {"delete 1,500 rows", [&] { DeleteSelectedRows(10, 1509); }, false},
        {"undo of the large delete", [&] { History(false); }, false},
        {"redo of the large delete", [&] { History(true); }, true},
        {"insert rows", [&] { ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_InsertRows(grid_, 2, 3)), 1); }, false},
        {"delete rows 1-2 (Delete Row)", [&] { ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_DeleteRows(grid_, 1, 2)), 1); }, true},
        {"undo of that delete", [&] { History(false); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.edit();
        if (c.byF3)
            Key(VK_F3);
        else
            ClickSearch();
        const std::vector<int> holding = RowsHolding(1, wanted);
        ASSERT_EQ(holding.size(), 1u);
        EXPECT_EQ(MovedTo(), wanted);
        EXPECT_EQ(Box().lastNavRow, holding[0]);
        ASSERT_EQ(Box().searchResultsCount, 1);
        EXPECT_EQ(Box().searchResults[0].row, holding[0]);
        ASSERT_EQ(Highlights().size(), 1u);
        EXPECT_EQ(Highlights().back().row, holding[0]) << "only the hit where it is now lights up";
    }
}

// Search All, then rows inserted and deleted above its hits: the rows it
// selected still hold the text (the engine's selection goes with them), and
// walking its results searches again; after the undo of an edit, too.
TEST_F(ResultsAfterEdits, SearchAllsSelectionAndStepsFollowRowEdits) {
    LoadTable(200);
    Open(2);
    Input(u"7");
    ClickSearchAll();
    ASSERT_EQ(Box().searchResultsCount, 20);
    ASSERT_EQ(SelectedRows(), RowsHolding(2, "7"));

    ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_InsertRows(grid_, 1, 4)), 1);
    EXPECT_EQ(SelectedRows(), RowsHolding(2, "7"));
    ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_DeleteRows(grid_, 15, 5)), 1);  // the table's row 13 (17 now) with them
    EXPECT_EQ(SelectedRows(), RowsHolding(2, "7"));
    EXPECT_EQ(SelectedRows().size(), 19u);
    Key(VK_F3);
    EXPECT_EQ(Text(Box().lastNavRow, 2), "7");
    EXPECT_EQ(Box().searchResultsCount, 19);
    for (int i = 0; i < Box().searchResultsCount; ++i) EXPECT_EQ(Text(Box().searchResults[i].row, 2), "7") << i;

    ClickSearchAll();
    History(false);
    Key(VK_F3, {VK_SHIFT});
    EXPECT_EQ(Text(Box().lastNavRow, 2), "7");
    for (int i = 0; i < Box().searchResultsCount; ++i) EXPECT_EQ(Text(Box().searchResults[i].row, 2), "7") << i;
}

// Columns inserted, moved or deleted, and their undo and redo: the search
// box's column and the replace box's are the column they named, so Search
// again moves to the hit in it; a deleted column leaves the boxes without
// one, and closes the replace box.
TEST_F(ResultsAfterEdits, TheBoxesColumnsGoWithTheirColumn) {
    LoadTable(300);
    const std::string wanted = std::to_string(kBase + 250);
    Open(1);
    Input(platform::ToUtf16(wanted));
    ClickSearch();

    struct Case {
        const char* name;
        std::function<void()> edit;
        int column;  // the amounts' column afterwards
    };
    const Case cases[] = {
        {"insert a column before it", [&] { ASSERT_EQ(Grid_InsertColumns(grid_, 0, 1), 1); Followed(); }, 2},
        {"undo of the insert", [&] { History(false); }, 1},
        {"redo of the insert", [&] { History(true); }, 2},
        {"move it to the front", [&] { ASSERT_TRUE(MoveColumn(grid_, 2, 0)); Followed(); }, 0},
        {"undo of the move", [&] { History(false); }, 2},
        {"redo of the move", [&] { History(true); }, 0},
        {"delete a column after it", [&] { ASSERT_EQ(Grid_DeleteColumns(grid_, 3, 1), 1); Followed(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.edit();
        ASSERT_EQ(Text(0, c.column), "c1");
        EXPECT_EQ(Box().selectedColumn, c.column);
        ClickSearch();
        EXPECT_EQ(MovedTo(), wanted);
    }
    ASSERT_EQ(Grid_DeleteColumns(grid_, 0, 1), 1);
    Followed();
    EXPECT_EQ(Box().selectedColumn, -1);
    EXPECT_EQ(Box().searchResultsCount, 0);

    // The replace box the same.
    OpenReplaceBox(grid_);
    ReplaceBox_SetColumn(grid_, 1);
    ASSERT_EQ(Text(0, 1), "c0");
    ASSERT_EQ(Grid_InsertColumns(grid_, 1, 2), 1);
    Followed();
    EXPECT_EQ(grid_->replaceBox.selectedColumn, 3);
    ASSERT_TRUE(MoveColumn(grid_, 3, 0));
    Followed();
    EXPECT_EQ(grid_->replaceBox.selectedColumn, 0);
    History(false);
    EXPECT_EQ(grid_->replaceBox.selectedColumn, 3);
    ASSERT_EQ(Grid_DeleteColumns(grid_, 3, 1), 1);
    Followed();
    EXPECT_EQ(grid_->replaceBox.selectedColumn, -1);
    EXPECT_EQ(grid_->replaceBox.isActive, 0) << "it does not go on over every column unasked";
}

// A column's fuzzy index goes with it through Insert Column and Delete
// Column left of it, a drag to the front, and their undo and redo: a typo
// search in it finds its own rows, one in any other column (the one now at
// its old place among them) answers from that column alone, and neither the
// box nor the main window's fuzzy-index manager asks for a Build Index the
// column had, or offers one's removal where there is none.
TEST_F(ResultsAfterEdits, ATypoSearchAnswersFromTheColumnsOwnIndexWhereverItGoes) {
    std::vector<std::string> ids, codes, words;
    for (int r = 1; r <= 200; ++r) {
        ids.push_back(std::to_string(r));
        codes.push_back("c" + std::to_string(r % 5));
        words.push_back(r % 10 == 3 ? "searchinq" : r % 10 == 5 ? "searching" : "other" + std::to_string(r));
    }
    ASSERT_NE(LoadColumns({ids, codes, words}), nullptr);
    ASSERT_EQ(ss_build_hmt_index_column(Handle(), 2), 0) << ss_get_last_error(Handle());
    HMTManager* manager = HMTManager_Create();
    ASSERT_NE(manager, nullptr);
    TableControl_SetFuzzyIndexManager(manager);
    ASSERT_TRUE(HMTManager_SetSpreadsheet(manager, tc_->client));
    ASSERT_TRUE(HMTManager_Refresh(manager));
    Open(2);
    Input(u"searching");
    Box().typoCount = 1;

    struct Case {
        const char* name;
        std::function<void()> edit;
        int column;  // the words' column afterwards
    };
    const Case cases[] = {
        {"insert a column before it", [&] { ASSERT_EQ(Grid_InsertColumns(grid_, 0, 1), 1); Followed(); }, 3},
        {"undo of the insert", [&] { History(false); }, 2},
        {"redo of the insert", [&] { History(true); }, 3},
        {"delete the column before it", [&] { ASSERT_EQ(Grid_DeleteColumns(grid_, 0, 1), 1); Followed(); }, 2},
        {"delete the ids before it", [&] { ASSERT_EQ(Grid_DeleteColumns(grid_, 0, 1), 1); Followed(); }, 1},
        {"undo of that delete", [&] { History(false); }, 2},
        {"move it to the front", [&] { ASSERT_TRUE(MoveColumn(grid_, 2, 0)); Followed(); }, 0},
        {"undo of the move", [&] { History(false); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.edit();
        ASSERT_EQ(Text(0, c.column), "c2");
        EXPECT_EQ(Box().selectedColumn, c.column);
        EXPECT_FALSE(SearchBox_ColumnNeedsIndex(grid_)) << "the box asks for the index its column has";
        SS_Range used{};
        ASSERT_EQ(ss_get_used_range(Handle(), &used), 0);
        for (int column = 0; column <= used.end_col; ++column) {
            SCOPED_TRACE("column " + std::to_string(column));
            HMTColumnState state{};
            ASSERT_TRUE(HMTManager_GetColumnState(manager, column, &state));
            EXPECT_EQ(state.hasIndex != 0, column == c.column);
            SetSearchColumn(grid_, column);
            PerformSearch(grid_);
            if (column == c.column) {
                EXPECT_EQ(ResultRows(), RowsHolding(column, "searchinq"));
                EXPECT_FALSE(ResultRows().empty());
            } else {
                EXPECT_TRUE(ResultRows().empty()) << "answered from another column's index";
            }
        }
        SetSearchColumn(grid_, c.column);
    }
    TableControl_SetFuzzyIndexManager(nullptr);
    HMTManager_Destroy(manager);
}

// A search that ended on the engine's worker before rows moved, and was
// taken only after: its rows are not taken for the rows of now; the search
// is made again and finds the text where it is. A long table's "Search",
// and "Search All".
TEST_F(ResultsAfterEdits, ASearchEndedBeforeRowsMovedIsMadeAgain) {
    const auto endedUnseen = [](AsyncOperation* operation) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (operation && !ss_async_is_complete(operation) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return operation && ss_async_is_complete(operation);
    };
    LoadTable(120000);
    const std::string wanted = std::to_string(kBase + 100000);
    Open(1);
    Input(platform::ToUtf16(wanted));
    ClickSearch();
    if (Box().columnIndexOperation) {
        ASSERT_TRUE(PumpUntil([&] { return Box().columnIndexOperation == nullptr; }, 2));
    }
    ASSERT_NE(Box().columnSearchOperation, nullptr) << "a long table's column is searched on the worker";
    ASSERT_TRUE(endedUnseen(Box().columnSearchOperation));
    ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_DeleteRows(grid_, 1, 3)), 1);
    ASSERT_TRUE(PumpUntil([&] {
        return !Box().columnSearchOperation && !Box().columnIndexOperation && !grid_->indexRebuildOperation;
    }));
    ASSERT_EQ(Box().searchResultsCount, 1);
    EXPECT_EQ(Box().searchResults[0].row, 100000 - 3);
    EXPECT_EQ(Text(Box().lastNavRow, 1), wanted);

    Open(2);
    Input(u"7");
    ClickAt(Layout().allButton);
    ASSERT_NE(Box().asyncSearchHandle, nullptr);
    ASSERT_TRUE(endedUnseen(Box().asyncSearchHandle));
    ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_InsertRows(grid_, 0, 2)), 1);
    ASSERT_TRUE(FinishSearchAll());
    ASSERT_EQ(Box().searchResultsCount, kSearchAllResultLimit);
    for (int i = 0; i < Box().searchResultsCount; i += 97) EXPECT_EQ(Text(Box().searchResults[i].row, 2), "7") << i;
    const std::vector<int> selected = SelectedRows();
    ASSERT_FALSE(selected.empty());
    EXPECT_EQ(Text(selected.front(), 2), "7");
    EXPECT_EQ(Text(selected.back(), 2), "7");
}

}  // namespace
}  // namespace search_test
