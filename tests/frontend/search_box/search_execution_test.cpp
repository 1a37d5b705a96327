// What the search box runs: "Search" with its limit, stepping and typo
// filter, "Search All" with its rows under a filter, highlights, the
// message boxes, awkward input, and the operations' lifetime with the box
// and the tab.

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "platform/text_convert.h"

#include "search_fixture.h"

namespace search_test {
namespace {

using SearchRun = SearchTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(SearchRun, SearchKeepsAtMostFiveHundredAndHighlightsTheFirst) {
    MakeSearchTable(2, 700);
    Column(0, std::vector<std::string>(600, "same"));
    Open(0);
    Input(u"same");
    PerformSearch(grid_);
    EXPECT_EQ(Box().searchResultsCount, kSearchResultLimit);
    EXPECT_EQ(Box().lastNavRow, 1);
    EXPECT_EQ(Box().lastNavColumn, 0);
    ASSERT_EQ(Highlights().size(), 1u);
    EXPECT_EQ(Highlights()[0].row, 1);
    EXPECT_EQ(Highlights()[0].duration, kSearchHighlightMs);
}

TEST_F(SearchRun, SearchAgainStepsAndWrapsBothWays) {
    MakeSearchTable();
    Column(0, {"a", "k", "a", "a"});  // rows 1, 3, 4
    Set(9, 0, "k");                    // row 9
    Open(0);
    Input(u"k");
    std::vector<int> visited;
    for (int i = 0; i < 3; ++i) {
        PerformSearch(grid_);
        visited.push_back(Box().lastNavRow);
    }
    EXPECT_THAT(visited, ElementsAre(2, 9, 2));
    int column = -1, row = -1;
    ASSERT_TRUE(Grid_GetCurrentCell(grid_, &column, &row));
    EXPECT_EQ(row, 2) << "moving on selects the result's cell";
    GoToPreviousSearchResult(grid_);
    EXPECT_EQ(Box().lastNavRow, 9);
    GoToNextSearchResult(grid_);
    EXPECT_EQ(Box().lastNavRow, 2);
}

TEST_F(SearchRun, NothingFoundLeavesNoResults) {
    MakeSearchTable();
    Column(0, {"a", "b"});
    Open(0);
    Input(u"zzz");
    PerformSearch(grid_);
    EXPECT_EQ(Box().searchResultsCount, 0);
    EXPECT_EQ(Box().lastNavRow, -1);
    EXPECT_EQ(Box().lastSearchColumn, 0);
}

TEST_F(SearchRun, TypoCountKeepsExactlyThatDistanceAndSearchesAnew) {
    LoadColumns({{"1", "2", "3", "4"}, {"searching", "searchinq", "seerchinq", "unrelated"}, {"searchinq"}});
    ASSERT_EQ(ss_build_hmt_index_column(Handle(), 1), 0) << ss_get_last_error(Handle());
    Open(1);
    Input(u"searching");
    PerformSearch(grid_);
    EXPECT_THAT(ResultRows(), ElementsAre(1)) << "typo count 0: whole cell";

    const std::pair<int, int> cases[] = {{1, 2}, {2, 3}};
    for (const auto& [typos, row] : cases) {
        Box().typoCount = typos;
        PerformSearch(grid_);
        EXPECT_EQ(Box().lastSearchTypoCount, typos);
        EXPECT_THAT(ResultRows(), ElementsAre(row)) << "Search, typo count " << typos;
        for (int i = 0; i < Box().searchResultsCount; ++i) EXPECT_EQ(Box().searchResults[i].col, 1);

        SearchAll(grid_);
        ASSERT_TRUE(FinishSearchAll());
        EXPECT_THAT(ResultRows(), ElementsAre(row)) << "Search All, typo count " << typos;
    }
}

TEST_F(SearchRun, FuzzySearchAllWithoutIndexWarnsAndStartsNothing) {
    MakeSearchTable();
    Column(0, {"alpha"});
    Open(0);
    Input(u"alpha");
    Box().typoCount = 1;
    SearchAll(grid_);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    const Headless_MessageBoxRecord& box = Headless_MessageBoxes()[0];
    EXPECT_EQ(box.caption, u"Missing Index");
    EXPECT_EQ(box.text,
              u"HMT index is not built for this column.\n\nPlease click the 'Build Index' button first\nto build the "
              u"index before searching.");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_ICONWARNING));
    EXPECT_EQ(Box().asyncSearchHandle, nullptr);
    EXPECT_FALSE(AnySlotActive(tc_));
}

TEST_F(SearchRun, SecondSearchAllReplacesTheFirst) {
    MakeSearchTable(2, 400);
    Column(0, std::vector<std::string>(300, "v"));
    Open(0);
    Input(u"v");
    SearchAll(grid_);
    AsyncOperation* first = Box().asyncSearchHandle;
    ASSERT_NE(first, nullptr);
    SearchAll(grid_);
    ASSERT_NE(Box().asyncSearchHandle, nullptr);
    int searching = 0;
    for (const AsyncOperationSlot& slot : grid_->asyncSlots) searching += slot.active;
    EXPECT_EQ(searching, 1) << "the first search's slot was freed";
    EXPECT_NE(tc_->pollingTimerId, 0u);
    ASSERT_TRUE(FinishSearchAll());
    EXPECT_EQ(Box().searchResultsCount, 300);
    EXPECT_FALSE(AnySlotActive(tc_));
    ASSERT_FALSE(Highlights().empty());
    EXPECT_EQ(Highlights()[0].duration, kSearchAllHighlightMs);
}

// Column A keeps or drops a row; column B holds the searched word on some rows.
class FilteredSearch : public SearchRun {
protected:
    void SetUp() override {
        SearchRun::SetUp();
        MakeSearchTable(2, 30);
        Set(0, 0, "head");
        Set(0, 1, "head");
        for (int r = 1; r <= 12; ++r) {
            Set(r, 0, r % 3 == 0 ? "drop" : "keep");
            if (r % 2 == 0) Set(r, 1, "hit");
        }
        // hits on rows 2, 4, 6, 8, 10, 12; rows 3, 6, 9, 12 are hidden below
        ASSERT_EQ(ss_filter_apply_pattern(Handle(), 0, "keep", false), 0) << ss_get_last_error(Handle());
        UpdateRowMapping(grid_);
        ASSERT_EQ(Grid_PhysicalToLogicalRow(grid_, 6), -1);
        Open(1);
        Input(u"hit");
    }

    std::vector<int> VisibleHitsLogical() {
        std::vector<int> rows;
        for (int physical : {2, 4, 8, 10}) rows.push_back(Grid_PhysicalToLogicalRow(grid_, physical));
        return rows;
    }
};

TEST_F(FilteredSearch, SearchAllSelectsExactlyTheVisibleMatchingRows) {
    SearchAll(grid_);
    ASSERT_TRUE(FinishSearchAll());
    const std::vector<int> expected = VisibleHitsLogical();
    EXPECT_EQ(ResultRows(), expected) << "displayed rows, hidden hits left out";

    int32_t count = 0;
    ASSERT_EQ(ss_get_selection_ranges(Handle(), nullptr, 0, &count), 0);
    std::vector<SS_Range> ranges(static_cast<size_t>(count));
    ASSERT_EQ(ss_get_selection_ranges(Handle(), ranges.data(), count, &count), 0);
    std::vector<int> selected;
    for (const SS_Range& r : ranges)
        for (int row = r.start_row; row <= r.end_row; ++row) selected.push_back(row);
    EXPECT_EQ(selected, expected);

    std::vector<int> highlighted;
    for (const CellAnimation& a : Highlights()) highlighted.push_back(a.row);
    EXPECT_THAT(highlighted, ElementsAre(2, 4, 8, 10)) << "highlights take stored rows";

    // Next and previous walk displayed rows.
    GoToNextSearchResult(grid_);
    EXPECT_EQ(Box().lastNavRow, expected[1]);
    GoToPreviousSearchResult(grid_);
    GoToPreviousSearchResult(grid_);
    EXPECT_EQ(Box().lastNavRow, expected.back());
}

TEST_F(FilteredSearch, SearchHighlightsTheStoredRowOfADisplayedResult) {
    PerformSearch(grid_);
    ASSERT_EQ(ResultRows(), VisibleHitsLogical());
    EXPECT_EQ(Box().lastNavRow, Grid_PhysicalToLogicalRow(grid_, 2));
    ASSERT_EQ(Highlights().size(), 1u);
    EXPECT_EQ(Highlights()[0].row, 2);
    GoToPreviousSearchResult(grid_);
    EXPECT_EQ(Highlights().back().row, 10);
}

TEST_F(SearchRun, F3ScrollsToAndHighlightsTheNextResult) {
    MakeSearchTable(2, 300);
    Set(0, 0, "head");
    Set(2, 0, "far");
    Set(250, 0, "far");
    Open(0);
    Input(u"far");
    PerformSearch(grid_);
    ASSERT_EQ(Box().searchResultsCount, 2);
    const float before = grid_->scrollY;
    Key(VK_F3);
    EXPECT_EQ(Box().lastNavRow, 250);
    EXPECT_GT(grid_->scrollY, before + 1000);
    EXPECT_EQ(Highlights().back().row, 250);
    Key(VK_F3, {VK_SHIFT});
    EXPECT_EQ(Box().lastNavRow, 2);
    EXPECT_EQ(Highlights().back().row, 2);
    EXPECT_LT(grid_->scrollY, before + 1000);
}

TEST_F(SearchRun, FailedSearchAllMessages) {
    MakeSearchTable();
    struct Case {
        const char* error;
        const char16_t* caption;
        const char16_t* text;
    };
    const Case cases[] = {
        {"Column has no HMT index", u"Search Error - Missing Index",
         u"HMT index is not built for this column.\n\nFuzzy search requires HMT index.\nPlease go to Tools \u2192 Build "
         u"HMT Index to build it first."},
        {"Index not built yet", u"Search Error - Missing Index", nullptr},
        {"Disk full", u"Search Error", u"Search operation failed:\n\nDisk full\n\nError code: -8"},
        {"", u"Search Error", u"Search operation failed:\n\nUnknown error\n\nError code: -8"},
    };
    for (const Case& c : cases) {
        ReportSearchAllFailure(grid_, -8, c.error);
        ASSERT_FALSE(Headless_MessageBoxes().empty());
        EXPECT_EQ(Headless_MessageBoxes().back().caption, c.caption) << c.error;
        if (c.text) {
            EXPECT_EQ(Headless_MessageBoxes().back().text, c.text) << c.error;
        }
    }
    EXPECT_EQ(Headless_MessageBoxes().back().type, static_cast<UINT>(MB_ICONERROR));
}

TEST_F(SearchRun, IndexBuildThatCannotStartSaysSo) {
    MakeSearchTable();
    Open(0);
    Box().selectedColumn = -1;
    StartSearchColumnIndexBuild(grid_);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    EXPECT_EQ(Headless_MessageBoxes()[0].text, u"Failed to start HMT index building.");
    EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Error");
    EXPECT_EQ(Box().hmtIndexBuilding, 0);
}

// A long table read without its indexes: "Search" of a column builds the
// column's index on the engine's worker and returns at once; the status bar
// shows the build, and the search answers when the index is in place, with
// the hits a plain read of the column finds. A search the box no longer asks
// for by then is not run.
TEST_F(SearchRun, SearchOfALongColumnWithoutIndexAnswersOnceItsIndexIsBuilt) {
    constexpr int kRows = 120000;
    const char* spellings[] = {"needle", "NEEDLE", "Needle"};
    std::string csv = "c0,c1\n";
    for (int i = 0; i < kRows; ++i)
        csv += std::to_string(i) + "," + (i % 997 == 3 ? spellings[i % 3] : "hay" + std::to_string(i % 50)) + "\n";
    std::ofstream(dir_ / "long.csv", std::ios::binary) << csv;
    for (const bool moveOn : {false, true}) {
        SCOPED_TRACE(moveOn ? "the box moved on" : "the box still asks");
        MakeSearchTable(2, kRows + 1);
        ASSERT_EQ(ss_load_csv(Handle(), platform::ToUtf8(PathOf("long.csv")).c_str()), 0);
        ASSERT_EQ(ss_has_column_index(Handle(), 1), 0);
        // The hits a plain read of the column finds, in row order.
        const std::vector<int> expected = RowsShowing(1, kRows + 1, {"needle", "NEEDLE", "Needle"});
        ASSERT_EQ(expected.size(), 121u);

        Open(1);
        Input(u"needle");
        PerformSearch(grid_);
        EXPECT_EQ(Box().searchResultsCount, 0) << "no answer before the index is in place";
        ASSERT_NE(Box().columnIndexOperation, nullptr);
        ASSERT_GE(Box().columnIndexSlot, 0);
        EXPECT_TRUE(grid_->asyncSlots[Box().columnIndexSlot].active);
        if (moveOn) Input(u"hay7");
        ASSERT_TRUE(PumpUntil([&] { return Box().columnIndexOperation == nullptr && !Box().columnSearchOperation; }));
        EXPECT_EQ(ss_has_column_index(Handle(), 1), 1);
        EXPECT_EQ(Box().columnIndexSlot, -1);
        EXPECT_FALSE(AnySlotActive(tc_));
        if (moveOn) {
            EXPECT_EQ(Box().searchResultsCount, 0);
            EXPECT_EQ(Box().lastNavRow, -1);
        } else {
            EXPECT_EQ(ResultRows(), expected);
            EXPECT_EQ(Box().lastNavRow, expected.front());
        }
        CloseSearchBox(grid_);
        TableControl_Destroy(tc_);
        tc_ = nullptr;
        grid_ = nullptr;
    }
}

// A long table's column its index cannot answer (numbers, searched as the
// text they show, one of them a text):
// "Search" reads it on the engine's worker, followed by a "Searching" status
// slot while it runs, and lists the hits a plain read of the column finds.
TEST_F(SearchRun, SearchOfALongColumnItsIndexCannotAnswerRunsOnTheEnginesWorker) {
    constexpr int kRows = 120000;
    std::string csv = "c0,c1\n";
    for (int i = 0; i < kRows; ++i) csv += std::to_string(i) + "," + std::to_string(i % 1000) + "\n";
    std::ofstream(dir_ / "numbers.csv", std::ios::binary) << csv;
    MakeSearchTable(2, kRows + 1);
    ASSERT_EQ(ss_load_csv(Handle(), platform::ToUtf8(PathOf("numbers.csv")).c_str()), 0);
    ASSERT_EQ(ss_build_basic_index_column(Handle(), 1), 0);
    Set(5, 1, "123");  // a text among the numbers
    const std::vector<int> expected = RowsShowing(1, kRows + 1, {"123"});
    ASSERT_EQ(expected.size(), 121u);
    Open(1);
    // A search the box no longer asks for when it ends gives no results.
    Input(u"124");
    PerformSearch(grid_);
    ASSERT_NE(Box().columnSearchOperation, nullptr);
    Input(u"1245");
    ASSERT_TRUE(PumpUntil([&] { return Box().columnSearchOperation == nullptr; }));
    EXPECT_EQ(Box().searchResultsCount, 0);
    EXPECT_EQ(Box().columnSearchSlot, -1);

    Input(u"123");
    PerformSearch(grid_);
    ASSERT_NE(Box().columnSearchOperation, nullptr);
    EXPECT_EQ(Box().searchResultsCount, 0) << "no answer on the window's thread";
    ASSERT_GE(Box().columnSearchSlot, 0);
    EXPECT_TRUE(grid_->asyncSlots[Box().columnSearchSlot].active);
    EXPECT_EQ(std::u16string(grid_->asyncSlots[Box().columnSearchSlot].label), u"Searching");
    AsyncOperation* running = Box().columnSearchOperation;
    PerformSearch(grid_);
    EXPECT_EQ(Box().columnSearchOperation, running) << "the same search on its way is left to end";
    ASSERT_TRUE(PumpUntil([&] { return Box().columnSearchOperation == nullptr; }));
    EXPECT_EQ(Box().columnSearchSlot, -1);
    EXPECT_FALSE(AnySlotActive(tc_));
    EXPECT_EQ(ResultRows(), expected);
    EXPECT_EQ(Box().lastNavRow, expected.front());
    // Searching again steps to the next result without a new search.
    PerformSearch(grid_);
    EXPECT_EQ(Box().columnSearchOperation, nullptr);
    EXPECT_EQ(Box().currentIndex, 1);
    // Closing the box cancels a search on its way.
    Input(u"7");
    PerformSearch(grid_);
    ASSERT_NE(Box().columnSearchOperation, nullptr);
    CloseSearchBox(grid_);
    EXPECT_EQ(Box().columnSearchOperation, nullptr);
    EXPECT_EQ(Box().columnSearchSlot, -1);
}

// A long table's indexed text column, whose texts share their index keys
// (first, second and middle letter): "Search", exact or with one typo,
// only starts the engine's worker under a "Searching" slot, and lists what
// the engine answers once it is done.
TEST_F(SearchRun, SearchOfALongIndexedColumnRunsOnTheEnginesWorkerExactOrWithTypos) {
    constexpr int kRows = 120000;
    std::string csv = "c0,c1\n";
    for (int i = 0; i < kRows; ++i) csv += std::to_string(i) + ",note " + std::to_string(i + 1) + " of the day\n";
    std::ofstream(dir_ / "notes.csv", std::ios::binary) << csv;
    MakeSearchTable(2, kRows + 1);
    ASSERT_EQ(ss_load_csv(Handle(), platform::ToUtf8(PathOf("notes.csv")).c_str()), 0);
    ASSERT_EQ(ss_build_basic_index_column(Handle(), 1), 0);
    ASSERT_EQ(ss_build_hmt_index_column(Handle(), 1), 0);
    Open(1);
    const struct {
        int typos;
        std::u16string text;
    } cases[] = {{0, u"note 100000 of the day"}, {1, u"note 100000 of the dax"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typos);
        Box().typoCount = c.typos;
        Input(c.text);
        PerformSearch(grid_);
        EXPECT_EQ(Box().searchResultsCount, 0) << "no answer on the window's thread";
        ASSERT_NE(Box().columnSearchOperation, nullptr);
        ASSERT_GE(Box().columnSearchSlot, 0);
        EXPECT_EQ(std::u16string(grid_->asyncSlots[Box().columnSearchSlot].label), u"Searching");
        ASSERT_TRUE(PumpUntil([&] { return Box().columnSearchOperation == nullptr; }));
        EXPECT_FALSE(AnySlotActive(tc_));
        EXPECT_EQ(ResultRows(), std::vector<int>{100000});
        EXPECT_EQ(Box().lastNavRow, 100000);
        ASSERT_EQ(Box().searchResultsCount, 1);
        EXPECT_EQ(Box().searchResults[0].distance, c.typos);
    }
}

// The "Searching" slot of a running "Search All" shows the progress of the
// engine's search at each poll of the table control. The search is held
// behind an edit of the table while its progress is set; then it ends and
// its hits are taken.
TEST_F(SearchRun, SearchAllSlotFollowsTheEnginesProgress) {
    MakeSearchTable(2, 20);
    Column(1, {"a", "b", "a"});
    Open(1);
    Input(u"a");
    std::atomic<bool> held{false}, release{false};
    std::thread editor([&] {
        std::unique_lock<spreadsheet::c_api::HandleLock> edit(static_cast<SpreadsheetWrapper*>(Handle())->dataLock);
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    // The search as "Search All" starts it (its starter takes no lock).
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    AsyncOperation* operation = nullptr;
    ASSERT_EQ(ss_find_in_column_first_async(Handle(), "a", 1, &options, kSearchAllResultLimit, &operation), 0);
    Box().asyncSearchHandle = operation;
    Box().asyncSearchColumn = 1;
    Box().asyncSearchTypoCount = 0;
    Box().asyncSearchText = static_cast<WCHAR*>(std::calloc(2, sizeof(WCHAR)));
    Box().asyncSearchText[0] = u'a';
    Box().searchRunning = 1;
    Box().asyncSearchSlot = AllocateSlot(grid_);
    ASSERT_GE(Box().asyncSearchSlot, 0);
    for (const float progress : {0.25f, 0.5f}) {
        operation->progress.store(progress);
        SearchBox_OnPollTimer(grid_);
        EXPECT_FLOAT_EQ(grid_->asyncSlots[Box().asyncSearchSlot].progress, progress);
    }
    EXPECT_FALSE(ss_async_is_complete(operation));
    release = true;
    editor.join();
    EXPECT_TRUE(PumpUntil([&] {
        SearchBox_OnPollTimer(grid_);
        return Box().asyncSearchHandle == nullptr;
    }));
    EXPECT_EQ(ResultRows(), (std::vector<int>{1, 3}));
    EXPECT_FALSE(AnySlotActive(tc_));
}

TEST_F(SearchRun, AwkwardInput) {
    MakeSearchTable();
    const std::string longText(1100, 'a');
    Column(0, {longText, longText + "z", "b"});
    Open(0);
    // Longer than 1024 UTF-8 bytes: searched whole, so only the exact cell matches.
    Input(platform::ToUtf16(longText + "z"));
    PerformSearch(grid_);
    EXPECT_THAT(ResultRows(), ElementsAre(2));

    // A lone surrogate from a malformed paste: nothing happens.
    const WCHAR malformed[] = {0xD800, u'b', 0};
    Input(malformed);
    PerformSearch(grid_);
    EXPECT_THAT(ResultRows(), ElementsAre(2)) << "the last results stay";
    SearchAll(grid_);
    EXPECT_EQ(Box().asyncSearchHandle, nullptr);
}

TEST_F(SearchRun, TableWhoseUsedRangeEndsAtTheFirstCellIsEmpty) {
    MakeSearchTable();
    Set(0, 0, "only");
    Open(0);
    Input(u"only");
    PerformSearch(grid_);
    EXPECT_EQ(Box().searchResultsCount, 0);
    EXPECT_EQ(Box().lastNavRow, -1);
}

// ---- lifetime

TEST_F(SearchRun, ClosingTheBoxCancelsSearchAll) {
    MakeSearchTable(2, 300);
    Column(0, std::vector<std::string>(200, "c"));
    Open(0);
    Input(u"c");
    SearchAll(grid_);
    ASSERT_NE(Box().asyncSearchHandle, nullptr);
    CloseSearchBox(grid_);
    EXPECT_EQ(Box().asyncSearchHandle, nullptr);
    EXPECT_EQ(Box().searchRunning, 0);
    EXPECT_EQ(Box().asyncSearchSlot, -1);
    EXPECT_FALSE(AnySlotActive(tc_));
    EXPECT_EQ(Box().searchResultsCount, 0);
}

TEST_F(SearchRun, BuildFinishedWhileTheBoxIsClosedFreesItsSlot) {
    LoadColumns({{"x1", "x2", "x3"}});
    Open(0);
    ClickAt(Layout().searchButton);  // "Build Index"
    ASSERT_EQ(Box().hmtIndexBuilding, 1);
    const int slot = Box().hmtBuildSlot;
    ASSERT_GE(slot, 0);
    CloseSearchBox(grid_);
    ASSERT_TRUE(PumpUntil([&] { return Box().hmtBuildOperation == nullptr; }, 50));
    EXPECT_FALSE(grid_->asyncSlots[slot].active);
    EXPECT_EQ(Box().hmtBuildSlot, -1);
    EXPECT_EQ(ss_has_hmt_index(Handle(), 0), 1);
    EXPECT_TRUE(PumpUntil([&] { return tc_->pollingTimerId == 0; }, 100)) << "nothing keeps timer 4 alive";
}

TEST_F(SearchRun, ClosingTheTabLeavesNoOperationOnTheHandle) {
    for (bool boxOpen : {true, false}) {
        std::vector<std::string> values;
        // Column B of many distinct texts, so that its build is still running
        // when the tab closes; column A is quick to index.
        std::vector<std::string> many;
        for (int i = 0; i < 2500; ++i) values.push_back("item" + std::to_string(i % 97));
        for (int i = 0; i < 200000; ++i) many.push_back("item" + std::to_string(i % 97) + "-" + std::to_string(i));
        values.resize(many.size());
        LoadColumns({values, many});
        ASSERT_EQ(ss_remove_hmt_index(Handle(), 1), 0);
        Open(1);
        ClickAt(Layout().searchButton);  // a build of column B
        ASSERT_NE(Box().hmtBuildOperation, nullptr);
        SetSearchColumn(grid_, 0);
        ASSERT_EQ(ss_build_hmt_index_column(Handle(), 0), 0);
        UpdateHMTIndexStatus(grid_);
        Input(u"item5");
        SearchAll(grid_);
        ASSERT_NE(Box().asyncSearchHandle, nullptr);
        if (!boxOpen) {
            CloseSearchBox(grid_);
            ASSERT_NE(Box().hmtBuildOperation, nullptr) << "the build runs on after closing";
        }
        ::testing::internal::CaptureStdout();
        TableControl_Destroy(tc_);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(log, HasSubstr("[ss_destroy] Called")) << (boxOpen ? "open" : "closed");
        EXPECT_THAT(log, Not(HasSubstr("pendingDestroy"))) << (boxOpen ? "open" : "closed");
        tc_ = nullptr;
        grid_ = nullptr;
    }
}

}  // namespace
}  // namespace search_test
