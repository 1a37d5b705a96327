// Collections over a real engine handle: adding, removing, clearing, the
// collection filter with its row maps, scroll and selection, Ctrl+A under the
// filter, and the reset before another file.

#include <gtest/gtest.h>

#include <vector>

#include "frontend/grid_input/input_fixture.h"
#include "grid/collections.h"

namespace {

using grid_input_test::InputTest;

// Runs the collection calls against an engine and checks that the grid's own fields, such as
// collectionSize and collectionFilterActive, agree with what the engine answers. A typical test
// makes a table, selects rows through the engine, adds them and then toggles, removes or clears.
// Collection_AddSelected takes its rows from the current selection, so selecting must come first.
// Indices passed in count displayed rows while a filter is on, whereas Collected and
// SelectedPhysicalRows answer in table rows, which is how the row mapping gets tested.
class CollectionsTest : public InputTest {
protected:
    // Selects whole rows (logical while a filter is on).
    void SelectRows(std::vector<int32_t> rows) {
        ASSERT_EQ(ss_select_rows(Handle(), rows.data(), static_cast<int32_t>(rows.size())), 0);
        // The selection was made directly in the engine, so the grid has to bring its own ranges
        // up to date.
        Grid_RefreshSelectionRanges(grid_);
    }
    // Collects physical rows (no filter may be on).
    void Collect(std::vector<int32_t> rows) {
        SelectRows(rows);
        Collection_AddSelected(grid_);
    }
    // The physical rows the engine's selection holds in column 0.
    std::vector<int> SelectedPhysicalRows() {
        std::vector<int> rows;
        for (int r = 0; r < grid_->rowCount; ++r) {
            int32_t selected = 0;
            // Column 0 can stand for the whole row because these tests select entire rows.
            EXPECT_EQ(ss_is_cell_selected(Handle(), r, 0, &selected), 0);
            if (selected) rows.push_back(r);
        }
        return rows;
    }
    // Asks the engine about each row instead of trusting the grid's count; the result is in
    // ascending order whatever order rows were added in.
    std::vector<int> Collected() {
        std::vector<int> rows;
        for (int r = 0; r < grid_->rowCount; ++r)
            if (ss_collection_contains(Handle(), static_cast<size_t>(r))) rows.push_back(r);
        return rows;
    }
    void ScrollTo(float y) { Grid_SetScrollPosition(grid_, true, static_cast<int>(y)); }
};

TEST_F(CollectionsTest, AddingKeepsEachRowOnceAndTellsTheMainWindow) {
    MakeTable(3, 10);
    // Drops the messages posted while the table was made, so the count below belongs to the adding
    // alone.
    ClearPosted();
    Collect({2, 5, 7});
    EXPECT_EQ(grid_->collectionSize, 3u);
    EXPECT_EQ(Count(WM_GRID_SELECTION_CHANGED), 1);
    EXPECT_EQ(Collected(), (std::vector<int>{2, 5, 7}));

    Collect({5, 7, 8});  // joins what the collection holds
    // Rows 5 and 7 are already held, so 3 + 3 - 2 = 4.
    EXPECT_EQ(grid_->collectionSize, 4u);
    EXPECT_EQ(Collected(), (std::vector<int>{2, 5, 7, 8}));
    EXPECT_EQ(grid_->collectionFilterActive, 0);
}

TEST_F(CollectionsTest, RowsSelectedUnderAColumnFilterAreCollectedAsTheirPhysicalRows) {
    MakeTable(2, 10);
    Set(3, 1, "keep");
    Set(6, 1, "keep");
    Set(8, 1, "keep");
    Filter(1, "keep");
    int shown = Grid_GetLogicalRowCount(grid_);
    // Only a minimum is required, as the filter may show other rows ahead of the matches; the
    // checks therefore count back from the end.
    ASSERT_GE(shown, 3);
    // The last and third-last displayed rows.
    ASSERT_EQ(Grid_LogicalToPhysicalRow(grid_, shown - 1), 8);
    ASSERT_EQ(Grid_LogicalToPhysicalRow(grid_, shown - 3), 3);
    // These are displayed indices, yet the collection must end up with table rows 3 and 8.
    Collect({shown - 3, shown - 1});
    EXPECT_EQ(Collected(), (std::vector<int>{3, 8}));
}

TEST_F(CollectionsTest, ShowingTheCollectionHidesOtherRowsClearsSelectionAndScrollsToTop) {
    MakeTable(3, 100);
    Collect({10, 20, 30});
    // Gives the toggle a selection and a scroll position to reset; without them the checks below
    // would pass trivially.
    SetSingleSelection(grid_, 1, 4);
    ScrollTo(300);
    ClearPosted();

    Collection_ToggleFilter(grid_);
    EXPECT_EQ(grid_->collectionFilterActive, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 3);
    // Displayed row 1 is the second of 10, 20 and 30.
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, 1), 20);
    EXPECT_EQ(grid_->scrollY, 0.0f);
    EXPECT_EQ(Current(), "none");
    EXPECT_TRUE(Ranges().empty());
    EXPECT_GE(Count(WM_GRID_SELECTION_CHANGED), 1);

    // And back: every row, the collection kept.
    Collection_ToggleFilter(grid_);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 100);
    EXPECT_EQ(grid_->collectionSize, 3u);
}

TEST_F(CollectionsTest, AnEmptyCollectionCannotBeShown) {
    MakeTable(2, 10);
    SetSingleSelection(grid_, 1, 4);
    ClearPosted();
    Collection_ToggleFilter(grid_);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    // The engine keeps a filter flag of its own, so both sides are checked for staying off.
    EXPECT_EQ(ss_collection_is_filter_active(Handle()), 0);
    EXPECT_EQ(Current(), "1,4");  // nothing else happened
    EXPECT_EQ(Count(WM_GRID_SELECTION_CHANGED), 0);
}

TEST_F(CollectionsTest, CtrlAUnderTheCollectionFilterSelectsExactlyTheCollectedRows) {
    MakeTable(3, 12);
    Collect({1, 4, 9});
    Collection_ToggleFilter(grid_);
    Key('A', {VK_CONTROL});
    EXPECT_EQ(SelectedPhysicalRows(), (std::vector<int>{1, 4, 9}));

    // Without the filter Ctrl+A takes every row.
    Collection_ToggleFilter(grid_);
    Key('A', {VK_CONTROL});
    EXPECT_EQ(SelectedPhysicalRows().size(), 12u);
}

TEST_F(CollectionsTest, RemovingSomeRowsKeepsTheFilterAndTheScroll) {
    MakeTable(2, 200);
    std::vector<int32_t> rows;
    for (int r = 0; r < 200; r += 2) rows.push_back(r);  // 100 rows: taller than the view
    Collect(rows);
    Collection_ToggleFilter(grid_);
    ScrollTo(400);
    SelectRows({0, 1});  // physical 0 and 2
    Collection_Remove(grid_, 15);
    // 100 collected rows less the two selected leave 98; with table rows 0 and 2 gone, the first
    // one displayed is 4.
    EXPECT_EQ(grid_->collectionSize, 98u);
    EXPECT_EQ(grid_->collectionFilterActive, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 98);
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, 0), 4);
    // Unlike toggling the filter, which scrolls to the top, a removal leaves the position alone.
    EXPECT_EQ(grid_->scrollY, 400.0f);
    EXPECT_TRUE(Ranges().empty());
    EXPECT_EQ(grid_->rangeSelected, 0);
}

TEST_F(CollectionsTest, RemovingTheLastCollectedRowsTurnsTheFilterOffAndKeepsTheScroll) {
    MakeTable(2, 200);
    std::vector<int32_t> rows;
    for (int r = 0; r < 100; ++r) rows.push_back(r);
    Collect(rows);
    Collection_ToggleFilter(grid_);
    ScrollTo(500);
    // Under the filter this selects just the 100 collected rows, so the removal empties the
    // collection.
    Collection_SelectAllVisible(grid_);
    Collection_Remove(grid_, 13);
    EXPECT_EQ(grid_->collectionSize, 0u);
    // An empty collection cannot be shown, so the filter has to go off with its last row;
    // otherwise the grid would be left without those 200 rows.
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(ss_collection_is_filter_active(Handle()), 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 200);
    EXPECT_EQ(grid_->scrollY, 500.0f);
}

TEST_F(CollectionsTest, ClearingEmptiesTheCollectionAndShowsEveryRow) {
    MakeTable(2, 20);
    Collect({3, 4});
    Collection_ToggleFilter(grid_);
    // Displayed row 0 is table row 3 here; it gives the clearing a selection to drop.
    SelectRows({0});
    Collection_Clear(grid_);
    EXPECT_EQ(ss_collection_size(Handle()), 0u);
    EXPECT_EQ(grid_->collectionSize, 0u);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(ss_collection_is_filter_active(Handle()), 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 20);
    EXPECT_TRUE(Ranges().empty());

    // Clearing an empty collection changes nothing and fails nothing.
    Collection_Clear(grid_);
    EXPECT_EQ(grid_->collectionSize, 0u);
}

TEST_F(CollectionsTest, ClearingKeepsAColumnFilter) {
    MakeTable(2, 10);
    Set(2, 1, "x");
    Set(5, 1, "x");
    Filter(1, "x");
    int shown = Grid_GetLogicalRowCount(grid_);
    // Makes sure the column filter really hides something, or the final row count could not tell
    // whether it survived.
    ASSERT_LT(shown, 10);
    Collect({shown - 1});  // physical row 5
    Collection_ToggleFilter(grid_);
    // Of the rows the column filter shows, only the collected one remains.
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), 1);
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, 0), 5);
    Collection_Clear(grid_);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(grid_->filterActive, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), shown);
}

TEST_F(CollectionsTest, ANewFileStartsWithoutTheOldCollection) {
    MakeTable(2, 10);
    Collect({1, 2});
    Collection_ToggleFilter(grid_);
    // Called with the collection filter still on, so the reset must undo the filter as well as the
    // rows, in the engine and in the grid.
    Grid_ResetForNewFile(grid_);
    EXPECT_EQ(ss_collection_size(Handle()), 0u);
    EXPECT_EQ(ss_collection_is_filter_active(Handle()), 0);
    EXPECT_EQ(grid_->collectionSize, 0u);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
}

TEST_F(CollectionsTest, WithoutAnEngineNothingHappens) {
    MakeGrid(2, 10, false);
    // A planted value that matches no real collection: a call that recomputed or zeroed the size
    // without an engine would change it.
    grid_->collectionSize = 2;
    Collection_AddSelected(grid_);
    Collection_Remove(grid_, 13);
    Collection_Clear(grid_);
    Collection_ToggleFilter(grid_);
    Collection_SelectAllVisible(grid_);
    Collection_UpdateSize(grid_);
    EXPECT_EQ(grid_->collectionSize, 2u);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(grid_->rangeSelected, 0);
    // These five share one signature and fit in a loop; Collection_Remove takes a second argument
    // and is called apart. A null grid has no result to compare, so the check is that each call
    // returns.
    for (auto call : {Collection_AddSelected, Collection_Clear, Collection_ToggleFilter, Collection_SelectAllVisible,
                      Collection_UpdateSize})
        call(nullptr);
    Collection_Remove(nullptr, 13);
}

}  // namespace
