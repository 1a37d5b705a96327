// The collection buttons in the open search box of a table control, after a
// real "Search All": each result set is added once, "Show Collection" and
// "Clear" act only on a non-empty collection; and the row-header menu's
// "Remove From Collection".

#include <string>
#include <vector>

#include "frontend/search_box/search_fixture.h"
#include "grid/collections.h"
#include "grid/context_menu.h"

namespace {

using search_test::SearchTest;

class CollectionPanel : public SearchTest {
protected:
    // Column B holds "hit" on rows 3, 7 and 11.
    void SetUp() override {
        SearchTest::SetUp();
        ASSERT_NE(MakeSearchTable(2, 20), nullptr);
        for (int r = 0; r < 20; ++r) Set(r, 1, r == 3 || r == 7 || r == 11 ? "hit" : "miss");
        Open(1);
        Input(u"hit");
    }

    // Presses the i-th collection button (0 add, 1 show, 2 clear) in its middle.
    void Press(int button) {
        SearchBoxLayout l = Layout();
        const float lefts[] = {0.0f, 138.0f, 251.735f};
        const float widths[] = {130.0f, 105.735f, 60.0f};
        OnSearchBoxMouseDown(grid_, l.collectionLeft + lefts[button] + widths[button] / 2,
                             l.collectionTop + l.collectionHeight / 2);
    }
    std::vector<int> Collected() {
        std::vector<int> rows;
        for (int r = 0; r < grid_->rowCount; ++r)
            if (ss_collection_contains(Handle(), static_cast<size_t>(r))) rows.push_back(r);
        return rows;
    }
};

TEST_F(CollectionPanel, EachResultSetIsAddedOnceThenShownAndCleared) {
    // Empty: show and clear do nothing.
    Press(1);
    Press(2);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(ss_collection_is_filter_active(Handle()), 0);
    Press(0);  // no results yet
    EXPECT_EQ(grid_->collectionSize, 0u);

    SearchAll(grid_);
    ASSERT_TRUE(FinishSearchAll());
    ASSERT_EQ(Box().searchResultsCount, 3);
    Press(0);
    EXPECT_EQ(Collected(), (std::vector<int>{3, 7, 11}));
    EXPECT_EQ(grid_->collectionSize, 3u);
    EXPECT_EQ(Box().searchResultsAddedToCollection, 1);

    // A second press with another selection adds nothing.
    int32_t other = 5;
    ASSERT_EQ(ss_select_rows(Handle(), &other, 1), 0);
    Press(0);
    EXPECT_EQ(grid_->collectionSize, 3u);

    Press(1);
    EXPECT_EQ(grid_->collectionFilterActive, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 3);
    Press(1);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), grid_->rowCount);

    Press(1);
    Press(2);
    EXPECT_EQ(ss_collection_size(Handle()), 0u);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), grid_->rowCount);
}

TEST_F(CollectionPanel, RowHeaderMenuRemovesTheRowFromTheShownCollection) {
    int32_t rows[] = {3, 7, 11};
    ASSERT_EQ(ss_select_rows(Handle(), rows, 3), 0);
    Collection_AddSelected(grid_);
    Collection_ToggleFilter(grid_);
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), 3);

    SelectRow(grid_, 1);  // physical row 7
    OpenRowHeaderContextMenu(grid_, 30, 100, 1, tc_->hwnd);
    ContextMenu& menu = grid_->contextMenu;
    ASSERT_TRUE(menu.isActive);
    ASSERT_EQ(menu.items[0].id, 13);
    Headless_AdvanceClock(300);  // past the guard against the opening click's release
    OnContextMenuClick(grid_, menu.menuX + menu.menuWidth / 2, menu.menuY + menu.itemHeight / 2, tc_->hwnd);
    EXPECT_EQ(Collected(), (std::vector<int>{3, 11}));
    EXPECT_EQ(grid_->collectionSize, 2u);
    EXPECT_EQ(grid_->collectionFilterActive, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 2);
}

}  // namespace
