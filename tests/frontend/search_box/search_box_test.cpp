// The docked search box: which column it searches, the text-column test,
// its place at two DPIs, the "Search" button's states around an index build
// from the box, keys, closing, and the caret timer.

#include "search_fixture.h"

namespace search_test {
namespace {

using SearchBoxTest = SearchTest;

// Each part makes its own selection, because opening the box clears the grid's range. Closing in
// between lets the next open read the column afresh.
TEST_F(SearchBoxTest, OpeningTakesTheColumnOfTheSelection) {
    MakeSearchTable(4, 20);
    // B3:B9: one column selected as a range.
    BeginMultiSelection(grid_, 1, 2);
    // Arguments are column, then row, both counted from zero, so (1, 8) is B9.
    UpdateMultiSelection(grid_, 1, 8);
    EndMultiSelection(grid_);
    OpenSearchBox(grid_);
    EXPECT_EQ(Box().selectedColumn, 1);
    EXPECT_EQ(grid_->rangeSelected, 0) << "opening clears the grid's selection";
    CloseSearchBox(grid_);

    // A1:C1 spans three columns: the first column is searched.
    BeginMultiSelection(grid_, 0, 0);
    UpdateMultiSelection(grid_, 2, 0);
    EndMultiSelection(grid_);
    OpenSearchBox(grid_);
    EXPECT_EQ(Box().selectedColumn, 0);
    CloseSearchBox(grid_);

    // A single current cell gives its column.
    SetSingleSelection(grid_, 3, 5);
    OpenSearchBox(grid_);
    EXPECT_EQ(Box().selectedColumn, 3);
}

// The threshold is checked from both sides: 5 texts in 10 rows make a text column, 4 do not. No
// index is built here, so a column needs one exactly when it counts as text.
TEST_F(SearchBoxTest, TextColumnNeedsHalfTheSampledRowsAsText) {
    MakeSearchTable();
    // rows 1..10 of each column: texts first, numbers after.
    const std::pair<int, bool> cases[] = {{5, true}, {4, false}, {10, true}, {0, false}};
    // Column c gets words in rows 1 to cases[c].first and the number 42 below them. Column 1, for
    // example, has words in rows 1 to 4 and numbers in rows 5 to 10.
    for (int c = 0; c < 4; ++c)
        for (int row = 1; row <= 10; ++row) {
            if (row <= cases[c].first)
                Set(row, c, "word" + std::to_string(row));
            else
                ASSERT_EQ(ss_set_cell_number(Handle(), row, c, 42.0), 0);
        }
    Set(0, 3, "header text");  // row 0 is not examined
    OpenSearchBox(grid_);
    for (int c = 0; c < 4; ++c) {
        SetSearchColumn(grid_, c);
        EXPECT_EQ(Box().isTextColumn, cases[c].second ? 1 : 0) << cases[c].first << " texts";
        EXPECT_EQ(SearchBox_ColumnNeedsIndex(grid_), cases[c].second);
    }
    // Column -1 means that no column is chosen, and the text flag must be 0 for it.
    SetSearchColumn(grid_, -1);
    EXPECT_EQ(Box().isTextColumn, 0);
}

// Columns count from zero and carry over after Z, so 25 gives Z and 26 gives AA. With 30 columns
// the last valid one is 29, so both -1 and 30 give dashes.
TEST_F(SearchBoxTest, ColumnLetters) {
    MakeSearchTable(30, 10);
    const std::pair<int, const char16_t*> cases[] = {{0, u"A"}, {25, u"Z"}, {26, u"AA"}, {27, u"AB"}, {-1, u"---"},
                                                     {30, u"---"}};
    for (const auto& [column, letters] : cases) {
        // Room for three characters and the terminator, which the dashes fill exactly.
        WCHAR buffer[4];
        SearchBox_FormatColumn(grid_, column, buffer, 4);
        EXPECT_EQ(std::u16string(buffer), letters) << column;
    }
    // A grid without columns has no column to search.
    ExcelGrid* empty = CreateGrid(0, 0);
    ASSERT_NE(empty, nullptr);
    OpenSearchBox(empty);
    EXPECT_EQ(empty->searchBox.selectedColumn, -1);
    CloseSearchBox(empty);
    // This grid was created by the test itself, apart from grid_, so the test has to destroy it,
    // after closing its box.
    DestroyGrid(empty);
}

TEST_F(SearchBoxTest, DocksAtTheBottomOfTheControlAndScalesWithDpi) {
    MakeSearchTable();
    OpenSearchBox(grid_);
    // Opened before any resize: the size the grid was painted at places it.
    EXPECT_FLOAT_EQ(Box().y + Box().height, static_cast<float>(kHeight));
    EXPECT_FLOAT_EQ(Box().width, static_cast<float>(kWidth));
    EXPECT_EQ(grid_->dockedPanelVisible, 1);
    EXPECT_FLOAT_EQ(grid_->dockedPanelHeight, Box().height);
    // Kept as the reference for the later checks: the height must stay the same at 144 DPI and
    // grow by half at 150 percent text scale.
    const float height96 = Box().height;
    SearchBoxLayout l = Layout();
    EXPECT_GT(l.input.top, Box().y);
    EXPECT_LT(l.input.top + l.input.height, Box().y + Box().height);
    EXPECT_FLOAT_EQ(l.input.left, grid_->rowHeaderWidth + 7);
    EXPECT_FLOAT_EQ(l.closeButton.left, kWidth - 27.0f);

    // Positions are DIPs: the layout stays at 144 DPI, and follows the text scale.
    Headless_SetDpi(host_, 144);
    LayoutSearchBox(grid_, 1000, 700);
    EXPECT_NEAR(Box().height, height96, 0.01f);
    EXPECT_FLOAT_EQ(Box().y, 700 - Box().height);
    EXPECT_FLOAT_EQ(Box().width, 1000);
    EXPECT_FLOAT_EQ(Layout().closeButton.left, 1000 - 27.0f);
    Headless_SetTextScale(150);
    LayoutSearchBox(grid_, 1000, 700);
    EXPECT_NEAR(Box().height, height96 * 1.5f, 0.01f);
    // Ends the text scale override. The layout call that follows recomputes the box's position,
    // which the hit tests below read.
    Headless_SetTextScale(std::nullopt);
    LayoutSearchBox(grid_, 1000, 700);

    // The close button's clickable area grows with the grid's scale (39 DIPs at 1.5).
    EXPECT_EQ(HitTestSearchBox(grid_, 10, Box().y), 1);
    EXPECT_EQ(HitTestSearchBox(grid_, 10, Box().y - 1), 0);
    grid_->dpiScale = 1.5f;
    // The last DIP inside the box. The clicks at right - 38 therefore lie 39 DIPs from the outer
    // edge: with x 0 and width 1000, right is 999 and the click is at 961. That is just inside the
    // area of 26 * 1.5 = 39 DIPs at scale 1.5, and 13 DIPs outside the 26 at scale 1.
    const float right = Box().x + Box().width - 1;
    OnSearchBoxMouseDown(grid_, right - 38, Box().y + 5);
    EXPECT_EQ(Box().isActive, 0);
    EXPECT_EQ(grid_->dockedPanelVisible, 0);
    EXPECT_FLOAT_EQ(grid_->dockedPanelHeight, 0);

    OpenSearchBox(grid_);
    grid_->dpiScale = 1.0f;
    OnSearchBoxMouseDown(grid_, right - 38, Box().y + 5);
    EXPECT_EQ(Box().isActive, 1) << "outside the 26-DIP area at scale 1";
}

TEST_F(SearchBoxTest, BuildIndexThenSearchOnceTheColumnIsIndexed) {
    std::vector<std::string> values;
    for (int i = 0; i < 40; ++i) values.push_back("name" + std::to_string(i));
    LoadColumns({values, values, values});
    // The rest of the test depends on the column starting without its index, since that is what
    // turns the button into "Build Index".
    ASSERT_EQ(ss_has_hmt_index(Handle(), 1), 0);
    Open(1);
    Input(u"name3");
    bool enabled = false;
    EXPECT_EQ(SearchCaption(&enabled), u"Build Index");
    EXPECT_TRUE(enabled);

    // Neither "Search All" nor Enter searches while the column needs its index.
    ClickAt(Layout().allButton);
    Key(VK_RETURN);
    EXPECT_EQ(Box().asyncSearchHandle, nullptr);

    ClickAt(Layout().searchButton);
    ASSERT_EQ(Box().hmtIndexBuilding, 1);
    ASSERT_GE(Box().hmtBuildSlot, 0);
    // Copied so that the same slot can be checked for release after the build has ended.
    const int slot = Box().hmtBuildSlot;
    // The label counts columns from one, so column 1 shows as "Col 2".
    EXPECT_EQ(Label(tc_, slot), u"HMT Index Col 2");
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // changing percentage open.
    EXPECT_EQ(SearchCaption(&enabled).rfind(u"Indexing ", 0), 0u);
    EXPECT_FALSE(enabled);
    ClickAt(Layout().searchButton);  // ignored while building
    EXPECT_EQ(Box().hmtBuildColumn, 1);

    // The build runs asynchronously, so messages are pumped until the box lets go of the
    // operation. Only then are the flags, the slot and the caption final.
    ASSERT_TRUE(PumpUntil([&] { return Box().hmtBuildOperation == nullptr; }, 50));
    EXPECT_EQ(Box().hmtIndexBuilding, 0);
    EXPECT_EQ(Box().hmtIndexExists, 1);
    EXPECT_EQ(ss_has_hmt_index(Handle(), 1), 1);
    EXPECT_FALSE(grid_->asyncSlots[slot].active);
    EXPECT_EQ(SearchCaption(&enabled), u"Search");
    EXPECT_TRUE(enabled);
    // Column C, not built, still needs its own.
    SetSearchColumn(grid_, 2);
    EXPECT_EQ(SearchCaption(), u"Build Index");
}

// The percentage is cut off, not rounded: 0.456 shows 45%. Values outside 0 to 1 are held at the
// ends, so 1.7 shows 100% and -0.2 shows 0%.
TEST_F(SearchBoxTest, IndexIndicatorCaptionClampsItsPercentage) {
    MakeSearchTable();
    Open(0);
    // Set by hand to get the progress caption without a real build; the flag is cleared again at
    // the end, as no operation stands behind it.
    Box().hmtIndexBuilding = 1;
    const std::pair<float, const char16_t*> cases[] = {{0.0f, u"Indexing 0%"}, {0.456f, u"Indexing 45%"},
                                                       {1.7f, u"Indexing 100%"}, {-0.2f, u"Indexing 0%"}};
    for (const auto& [progress, caption] : cases) {
        Box().hmtBuildProgress = progress;
        EXPECT_EQ(SearchCaption(), caption);
    }
    Box().hmtIndexBuilding = 0;
}

TEST_F(SearchBoxTest, TypingOutdatesResultsAndEnterThenSearchesAll) {
    MakeSearchTable();
    // Rows 1, 3 and 4 hold 7 and row 2 holds 8, so a search for 7 has three results to step
    // through.
    for (int row = 1; row <= 4; ++row) ASSERT_EQ(ss_set_cell_number(Handle(), row, 0, row == 2 ? 8 : 7), 0);
    Open(0);
    ASSERT_FALSE(SearchBox_ColumnNeedsIndex(grid_)) << "a number column needs no fuzzy index";
    Input(u"7");
    PerformSearch(grid_);
    ASSERT_EQ(Box().searchResultsCount, 3);
    EXPECT_EQ(Box().resultsOutdated, 0);

    // Enter with current results steps; Shift+Enter steps back. The
    // character the Enter key also sends types nothing.
    Key(VK_RETURN);
    OnSearchBoxChar(grid_, u'\r');
    EXPECT_EQ(Box().resultsOutdated, 0);
    EXPECT_EQ(Box().currentIndex, 1);
    Key(VK_RETURN, {VK_SHIFT});
    EXPECT_EQ(Box().currentIndex, 0);
    // No operation was started, which shows that Enter stepped through the current results instead
    // of searching again.
    EXPECT_EQ(Box().asyncSearchHandle, nullptr);

    OnSearchBoxChar(grid_, u'x');
    EXPECT_EQ(Box().resultsOutdated, 1);
    // The text is "7" again, the same as was searched, yet the results stay outdated: an edit sets
    // the flag, and returning to the old text does not clear it.
    Key(VK_BACK);  // an editing key the field handles keeps them outdated
    EXPECT_EQ(std::u16string(TextField_GetText(Box().searchInput)), u"7");
    EXPECT_EQ(Box().resultsOutdated, 1);

    Key(VK_RETURN);  // outdated: "Search All"
    // Either state is accepted, because the search may already have finished by the time this line
    // runs.
    EXPECT_TRUE(Box().asyncSearchHandle != nullptr || Box().hasSearchResults);
    ASSERT_TRUE(FinishSearchAll());
    EXPECT_EQ(Box().searchResultsCount, 3);
    EXPECT_EQ(Box().resultsOutdated, 0);

    // A typo-count click outdates them too.
    ClickAt(Layout().typoButtons[2]);
    // The index of a typo button is also the typo count it sets.
    EXPECT_EQ(Box().typoCount, 2);
    EXPECT_EQ(Box().resultsOutdated, 1);
}

TEST_F(SearchBoxTest, EscapeAndCloseButtonRespectTheCollection) {
    MakeSearchTable();
    Open(0);
    // Set directly, without collecting rows. A collection that holds rows is enough to make Escape
    // leave the box open, even with the filter off.
    grid_->collectionSize = 3;
    Key(VK_ESCAPE);
    EXPECT_EQ(Box().isActive, 1) << "the collection holds rows";

    grid_->collectionFilterActive = 1;
    // Kept for both halves of the test, so the same point is tried with the collection filter on
    // and off.
    const SearchBoxRect close = Layout().closeButton;
    OnSearchBoxMouseMove(grid_, close.left + 13, close.top + 13);
    EXPECT_EQ(Box().closeHover, 0);
    ClickAt(close);
    EXPECT_EQ(Box().isActive, 1) << "no close button under the collection filter";

    grid_->collectionFilterActive = 0;
    grid_->collectionSize = 0;
    OnSearchBoxMouseMove(grid_, close.left + 13, close.top + 13);
    EXPECT_EQ(Box().closeHover, 1);
    Key(VK_ESCAPE);
    EXPECT_EQ(Box().isActive, 0);
}

// Each move sets the flag under the pointer and must also clear the one it left. typoHover holds a
// button index, with -1 for none, since 0 is a real button.
TEST_F(SearchBoxTest, HoverFlagsFollowThePointer) {
    MakeSearchTable();
    Open(0);
    SearchBoxLayout l = Layout();
    OnSearchBoxMouseMove(grid_, l.prevButton.left + 5, l.prevButton.top + 5);
    EXPECT_EQ(Box().prevHover, 1);
    OnSearchBoxMouseMove(grid_, l.typoButtons[3].left + 5, l.typoButtons[3].top + 5);
    EXPECT_EQ(Box().prevHover, 0);
    EXPECT_EQ(Box().typoHover, 3);
    OnSearchBoxMouseMove(grid_, l.collectionLeft + 140, l.collectionTop + 5);
    EXPECT_EQ(Box().typoHover, -1);
    EXPECT_EQ(Box().showCollectionHover, 1);
}

TEST_F(SearchBoxTest, CaretTimerRunsWhileOpenAndTheRestSurvivesReopening) {
    MakeSearchTable();
    // INFINITE is what Windows reports for a caret that does not blink. The box must still have a
    // timer while it is open.
    Headless_SetCaretBlinkTime(INFINITE);
    Column(0, {"a", "a"});
    Open(0);
    EXPECT_NE(Box().caretTimerId, 0u);
    Input(u"a");
    ClickAt(Layout().typoButtons[0]);
    PerformSearch(grid_);
    ASSERT_EQ(Box().searchResultsCount, 2);
    CloseSearchBox(grid_);
    EXPECT_EQ(Box().caretTimerId, 0u);
    EXPECT_EQ(Box().searchResultsCount, 0);
    EXPECT_EQ(Box().searchResults, nullptr);
    // Changed while the box is closed, to show that opening keeps the stored count instead of
    // resetting it.
    Box().typoCount = 2;
    OpenSearchBox(grid_);
    EXPECT_EQ(std::u16string(TextField_GetText(Box().searchInput)), u"a");
    EXPECT_EQ(Box().typoCount, 2);
}

TEST_F(SearchBoxTest, ColumnHeaderClickMovesTheSearchAndOutdatesResults) {
    MakeSearchTable();
    Column(0, {"q", "q"});
    Open(0);
    Input(u"q");
    PerformSearch(grid_);
    ASSERT_EQ(Box().hasSearchResults, 1);
    const float headerY = grid_->headerTop + grid_->columnHeaderHeight / 2;
    // Ten DIPs into column B: past the row header and the whole width of column A.
    const float columnBX = grid_->rowHeaderWidth + grid_->columns[0].width + 10;
    Grid_OnMouseDown(grid_, columnBX, headerY);
    OnColumnHeaderClick(grid_, columnBX, headerY);
    EXPECT_EQ(Box().selectedColumn, 1);
    EXPECT_EQ(Box().resultsOutdated, 1);
    // A second click removes the column selection and the box's column.
    Box().resultsOutdated = 0;
    // The outdated flag was set back to 0 just above, so the last check proves that this click
    // raises it on its own.
    Grid_OnMouseDown(grid_, columnBX, headerY);
    OnColumnHeaderClick(grid_, columnBX, headerY);
    EXPECT_EQ(Box().selectedColumn, -1);
    EXPECT_EQ(Box().resultsOutdated, 1);
}

TEST_F(SearchBoxTest, PaintsTheDockedPanel) {
    MakeSearchTable();
    Column(0, {"w"});
    // Wide enough for the typo buttons.
    SetWindowPos(host_, nullptr, 0, 0, 1400, kHeight, SWP_NOZORDER);
    TableControl_Move(tc_, 0, 0, 1400, kHeight);
    Open(0);
    Input(u"w");
    // Invalidating only asks for a repaint; pumping the messages carries it out. The brush and
    // text format checked below show that the box was really drawn.
    TableControl_Invalidate(tc_);
    Headless_PumpMessages();
    ASSERT_NE(Box().brush, nullptr) << "the box was drawn";
    ASSERT_NE(Box().textFormat, nullptr);
    cairo_surface_t* picture = Headless_Capture(host_);
    ASSERT_NE(picture, nullptr);
    // Cairo requires a flush before the pixels are read directly, so that pending drawing reaches
    // the memory.
    cairo_surface_flush(picture);
    // The chosen typo button (0) is filled blue.
    const SearchBoxRect b = Layout().typoButtons[0];
    const int stride = cairo_image_surface_get_stride(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    // Samples near the top edge and 8 DIPs left of the middle, to read the button's fill away from
    // its centre.
    const int px = static_cast<int>(b.left + b.width / 2 - 8), py = static_cast<int>(b.top + 2);
    // Rows are stride bytes apart, which can be more than width * 4, and each pixel is one 32-bit
    // value with red in bits 16 to 23 and blue in the lowest 8.
    const uint32_t argb = *reinterpret_cast<const uint32_t*>(data + py * stride + px * 4);
    EXPECT_LT((argb >> 16) & 0xFF, 30u);
    EXPECT_GT(argb & 0xFF, 200u);
    cairo_surface_destroy(picture);
}

}  // namespace
}  // namespace search_test

namespace search_test {
namespace {

TEST_F(SearchBoxTest, CollectionButtonsGatherTheRowsSearchAllFound) {
    MakeSearchTable();
    for (int row : {2, 5, 7}) Set(row, 0, "pick");
    Set(3, 0, "other");
    Open(0);
    Input(u"pick");
    SearchBoxLayout l = Layout();
    const float y = l.collectionTop + l.collectionHeight / 2;
    // The three click points follow from one another: each button starts one advance after the
    // previous, so all three lie 10 DIPs into their button.
    const float add = l.collectionLeft + 10, show = add + collection_button::kAddAdvance,
                clear = show + collection_button::kShowAdvance;
    OnSearchBoxMouseDown(grid_, add, y);
    EXPECT_EQ(grid_->collectionSize, 0) << "nothing to add before a search";

    SearchAll(grid_);
    // "Search All" runs asynchronously; its results can be counted and added only after it has
    // been finished here.
    ASSERT_TRUE(FinishSearchAll());
    ASSERT_EQ(Box().searchResultsCount, 3);
    OnSearchBoxMouseDown(grid_, add, y);
    EXPECT_EQ(grid_->collectionSize, 3);
    EXPECT_EQ(Box().searchResultsAddedToCollection, 1);

    OnSearchBoxMouseDown(grid_, show, y);
    EXPECT_EQ(grid_->collectionFilterActive, 1);
    Key(VK_ESCAPE);
    EXPECT_EQ(Box().isActive, 1);
    // Clearing must also switch the filter off, or the grid would go on filtering by an empty
    // collection.
    OnSearchBoxMouseDown(grid_, clear, y);
    EXPECT_EQ(grid_->collectionSize, 0);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
}

}  // namespace
}  // namespace search_test
