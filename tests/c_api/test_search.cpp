// Exact search through the C interface: find-all, find-in-column,
// find-next with its cache, the background find-all and go-to-cell.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "c_api_fixture.h"
#include "search_flow.h"
#include "search_support.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/ui/ui_state_service.h"

using namespace c_api_test;

namespace {

// Row 0 is the header, so the three spellings of Berlin stand at rows 1, 2 and 4 of column 1 and
// Paris at row 3. The expected cells in the tests below are counted from this layout.
const char* const kCities =
    "name,city,amount\n"
    "alice,Berlin,10\n"
    "bob,berlin,20\n"
    "carol,Paris,30\n"
    "dave,BERLIN,40\n";

// All four corners at -1 mean no range. A zero-initialised SS_SearchOptions holds the range
// 0,0,0,0 instead, so tests that want the whole sheet with options set this explicitly.
constexpr SS_Range kEverywhere{-1, -1, -1, -1};

class SearchTest : public CApiTest {
protected:
    // Sixteen slots are more than the hits of any search here that passes a max of 16, so max does
    // not cut those lists.
    SS_SearchResult results_[16]{};
    // Starts at -1, a value no successful search reports, so a call that forgets to write the
    // count does not pass for one with no hits.
    int count_ = -1;
};

TEST_F(SearchTest, FindAllMatchesByFlags) {
    SS_Spreadsheet* h = loadCsv(kCities);
    // Without options: case-insensitive and contains.
    ASSERT_EQ(ss_find_all(h, "erlin", nullptr, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {4, 1}}));
    EXPECT_STREQ(results_[0].matched_text, "Berlin");
    EXPECT_EQ(results_[0].match_start, 0);
    // The length is that of the query "erlin", not of the six-letter cell text copied to
    // matched_text.
    EXPECT_EQ(results_[0].match_length, 5);

    // Each row flips the two flags around the same three cells: "erl" is inside all of them but
    // equals none, so whole-cell matching gives an empty list, and "BERLIN" narrows from three
    // hits to one once case counts.
    struct Case {
        const char* text;
        bool matchCase;
        bool wholeCell;
        std::vector<std::pair<int, int>> cells;
    } cases[] = {
        {"berlin", true, false, {{2, 1}}},
        {"erl", false, true, {}},
        {"BERLIN", false, true, {{1, 1}, {2, 1}, {4, 1}}},
        {"BERLIN", true, true, {{4, 1}}},
    };
    for (const Case& c : cases) {
        SS_SearchOptions opts{};
        opts.match_case = c.matchCase;
        opts.match_entire_cell = c.wholeCell;
        opts.search_range = kEverywhere;
        ASSERT_EQ(ss_find_all(h, c.text, &opts, results_, 16, &count_), 0);
        EXPECT_EQ(cellsOf(results_, count_), c.cells) << c.text << " case " << c.matchCase << " whole " << c.wholeCell;
    }
}

TEST_F(SearchTest, FindAllHonoursMaxAndSkipsHiddenRows) {
    SS_Spreadsheet* h = loadCsv(kCities);
    // Every byte gets a marker value, so an untouched row field reads 0x5a5a5a5a. With max 0 the
    // call must succeed without writing to the array.
    std::memset(results_, 0x5a, sizeof results_);
    ASSERT_EQ(ss_find_all(h, "berlin", nullptr, results_, 0, &count_), 0);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(results_[0].row, 0x5a5a5a5a);
    ASSERT_EQ(ss_find_all(h, "berlin", nullptr, results_, 2, &count_), 0);
    // The table has three hits, so the count is the number of results returned, capped by max, and
    // not the total found.
    EXPECT_EQ(count_, 2);

    // Row 2 hidden: its hit is neither returned nor counted against max, and
    // rows come back logical (physical 4 is the fourth visible row).
    showOnlyRows(h, {0, 1, 3, 4});
    ASSERT_EQ(ss_find_all(h, "berlin", nullptr, results_, 2, &count_), 0);
    // Physical rows 0, 1, 3 and 4 are shown as 0, 1, 2 and 3, so the hit in physical row 4 is
    // reported as 3. Were the hidden hit counted against max 2, only row 1 would come back.
    EXPECT_EQ(cellsOf(results_, count_), (std::vector<std::pair<int, int>>{{1, 1}, {3, 1}}));
    ASSERT_EQ(ss_find_in_column(h, "berlin", 1, nullptr, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (std::vector<std::pair<int, int>>{{1, 1}, {3, 1}}));
}

// find-in-column searches its one column (through the column's index) and
// stops at max: its answers are those of find-all kept to that column.
TEST_F(SearchTest, FindInColumnAgreesWithFindAllOverTheColumn) {
    std::string csv = "name,city,note\n";
    const char* const cities[] = {"Berlin", "berlin", "Paris", "Berliner", "BERLIN"};
    // Data line i lands in physical row i + 1. The note column says Berlin in every line, so a
    // search that strays out of column 1 gives extra hits. Whole-cell matches are i % 5 = 0, 1 and
    // 4, 18 rows in all; a contains search adds the Berliner rows and reaches 24.
    for (int i = 0; i < 30; ++i)
        csv += "p" + std::to_string(i) + "," + cities[i % 5] + ",Berlin " + std::to_string(i) + "\n";
    SS_Spreadsheet* h = loadCsv(csv);
    ASSERT_EQ(ss_build_basic_index_column(h, 1), 0);
    ASSERT_EQ(ss_has_column_index(h, 1), 1);

    SS_SearchResult viaAll[40]{};
    SS_SearchResult viaColumn[40]{};
    int allCount = -1;
    // Runs the same query by two routes, and whole-cell ones by a third, and compares cells and
    // texts. A failed ASSERT in here leaves only this lambda; the test goes on after the call.
    auto compare = [&](const char* setting) {
        for (bool wholeCell : {true, false}) {
            // The limits cover no result, the first one, a cut inside the list, and room for all
            // 18 or 24 hits.
            for (int max : {0, 1, 4, 40}) {
                SS_SearchOptions opts{};
                opts.match_entire_cell = wholeCell;
                // Keeps find-all to column 1 over header and data rows; without it the note column
                // would add its hits and the lists could not agree.
                opts.search_range = SS_Range{0, 1, 30, 1};
                ASSERT_EQ(ss_find_all(h, "berlin", &opts, viaAll, max, &allCount), 0);
                ASSERT_EQ(ss_find_in_column(h, "berlin", 1, &opts, viaColumn, max, &count_), 0);
                EXPECT_EQ(cellsOf(viaColumn, count_), cellsOf(viaAll, allCount))
                    << setting << " whole " << wholeCell << " max " << max;
                // Bounded by the smaller count, so that after a mismatch above only entries filled
                // by both calls are compared.
                for (int i = 0; i < std::min(count_, allCount); ++i)
                    EXPECT_STREQ(viaColumn[i].matched_text, viaAll[i].matched_text);
                // The index answers whole-cell searches of this text column alone.
                if (!wholeCell) continue;
                ASSERT_EQ(ss_find_in_column_from_index(h, "berlin", 1, &opts, viaColumn, max, &count_), 0)
                    << setting << " max " << max;
                EXPECT_EQ(cellsOf(viaColumn, count_), cellsOf(viaAll, allCount)) << setting << " max " << max;
            }
        }
    };
    compare("all rows shown");
    // Physical rows 1, 2 and 5 hidden: the first visible hits are logical rows.
    std::set<int32_t> shown;
    for (int32_t row = 0; row <= 30; ++row)
        if (row != 1 && row != 2 && row != 5) shown.insert(row);
    showOnlyRows(h, shown);
    compare("rows hidden");

    // The range stays at 0,0,0,0, yet the hits expected below lie outside that cell:
    // ss_find_in_column takes its column from the argument and is not held to this range.
    SS_SearchOptions whole{};
    whole.match_entire_cell = true;
    ASSERT_EQ(ss_find_in_column(h, "berlin", 1, &whole, results_, 3, &count_), 0);
    // Physical hits 6, 7, 10, 11, ... are logical 3, 4, 7, 8, ...
    EXPECT_EQ(cellsOf(results_, count_), (std::vector<std::pair<int, int>>{{3, 1}, {4, 1}, {7, 1}}));
    // A column past the data is a successful search with no hits, not an error.
    ASSERT_EQ(ss_find_in_column(h, "berlin", 7, &whole, results_, 3, &count_), 0);
    EXPECT_EQ(count_, 0);

    // A column without index and a contains search are not answered from an
    // index: -11, nothing written.
    SS_SearchOptions contains{};
    // Each entry breaks one condition: column 2 is searched by whole cell but has no index, and
    // column 1 has an index but is asked for a contains search.
    const struct {
        int column;
        const SS_SearchOptions* opts;
    } unanswered[] = {{2, &whole}, {1, &contains}};
    for (const auto& ask : unanswered) {
        // The 7 proves that the refusing call itself resets the count to 0, while the -5 proves
        // that the result array is left alone.
        count_ = 7;
        results_[0].row = -5;
        EXPECT_EQ(ss_find_in_column_from_index(h, "berlin 3", ask.column, ask.opts, results_, 3, &count_), -11);
        EXPECT_EQ(count_, 0);
        EXPECT_EQ(results_[0].row, -5);
        EXPECT_STREQ(ss_get_last_error(h), "Not answered by the column's index");
    }
    // The same text that the index route refused is found by reading the column: it matches
    // "Berlin 3", made by i = 3, without regard to case.
    ASSERT_EQ(ss_find_in_column(h, "berlin 3", 2, &whole, results_, 3, &count_), 0);
    EXPECT_EQ(count_, 1) << "the plain search reads the column";
    EXPECT_EQ(ss_find_in_column_from_index(h, "nowhere", 9, &whole, results_, 3, &count_), 0)
        << "a column past the data has no hits";
    EXPECT_EQ(count_, 0);
}

TEST_F(SearchTest, FindAllRangeAndSelection) {
    SS_Spreadsheet* h = loadCsv(kCities);
    // An open end row leaves the range off: the whole sheet is searched.
    ASSERT_EQ(search_flow_find_all(h, "berlin", false, SS_Range{0, 0, -1, 0}, results_, 16, &count_), 0);
    EXPECT_EQ(count_, 3);
    // Corners given the wrong way round are put in order.
    ASSERT_EQ(search_flow_find_all(h, "berlin", false, SS_Range{4, 2, 2, 0}, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (std::vector<std::pair<int, int>>{{2, 1}, {4, 1}}));
    // A negative start with an active range fails the address check.
    EXPECT_EQ(search_flow_find_all(h, "berlin", false, SS_Range{-1, 0, 4, 2}, results_, 16, &count_), -8);
    EXPECT_STREQ(ss_get_last_error(h), "Row index too large");

    SS_SearchOptions opts{};
    opts.search_range = kEverywhere;
    // The search also replaces the sheet's selection with its hits; the one Paris cell becomes a
    // range whose start and end are the same.
    opts.select_results = true;
    ASSERT_EQ(ss_find_all(h, "paris", &opts, results_, 16, &count_), 0);
    auto& selection = wrapperOf(h)->activeSheet->getSelection();
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_EQ(selection[0].start, spreadsheet::core::types::CellAddress(3, 1));
    EXPECT_EQ(selection[0].end, spreadsheet::core::types::CellAddress(3, 1));
}

TEST_F(SearchTest, FindNextStepsThroughCachedHits) {
    SS_Spreadsheet* h = loadCsv(kCities);
    SS_SearchResult hit{};
    std::vector<int> rows;
    int row = -1, col = -1;
    // Starting at -1, -1 lets the first cell be found. Each hit is then fed back as the position,
    // and the search goes on strictly after it; if it included that cell or wrapped round at the
    // end, this loop would not finish.
    while (ss_find_next(h, "berlin", row, col, nullptr, &hit) == 0) {
        rows.push_back(hit.row);
        row = hit.row;
        col = hit.col;
    }
    EXPECT_EQ(rows, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(ss_get_last_error_code(h), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Not found");
    // Asked again the hits come from the cache.
    auto* w = wrapperOf(h);
    // Cell 9, 9 lies outside the table, so only the cached list can yield it. A fresh scan from
    // the last position, row 4, would find nothing.
    w->searchCache.hits.push_back(spreadsheet::core::types::CellAddress(9, 9));
    ASSERT_EQ(ss_find_next(h, "berlin", row, col, nullptr, &hit), 0);
    EXPECT_EQ(hit.row, 9);
    // Another flag is another query.
    SS_SearchOptions opts{};
    opts.match_case = true;
    opts.search_range = kEverywhere;
    // Only row 2 spells the word in lower case, so nothing follows it. The planted cell is not
    // returned either, which shows that the changed flag discarded the cached list.
    EXPECT_EQ(ss_find_next(h, "berlin", 2, 1, &opts, &hit), -11);

    // The found cell becomes the selection, or is added to it.
    ASSERT_EQ(ss_find_next(h, "paris", -1, -1, nullptr, &hit), 0);
    EXPECT_STREQ(hit.matched_text, "Paris");
    opts = SS_SearchOptions{};
    opts.search_range = kEverywhere;
    opts.extend_selection = true;
    ASSERT_EQ(ss_find_next(h, "alice", -1, -1, &opts, &hit), 0);
    // Two ranges, Paris and then alice: the find without options replaced what earlier finds had
    // selected, and extend_selection added to it.
    EXPECT_EQ(w->activeSheet->getSelection().size(), 2u);
}

TEST_F(SearchTest, FindNextRangeRule) {
    SS_Spreadsheet* h = loadCsv(kCities);
    SS_SearchResult hit{};
    SS_SearchOptions opts{};
    // In range: rows 2 to 4, or on to any row however far.
    for (SS_Range range : {SS_Range{2, 0, 4, 2}, SS_Range{2, 0, 1000000, 2}, SS_Range{2, 0, 2147483647, 2}}) {
        opts.search_range = range;
        ASSERT_EQ(ss_find_next(h, "berlin", -1, -1, &opts, &hit), 0);
        EXPECT_EQ(hit.row, 2);
    }
    // A negative end row or an end column past the bound: no range.
    for (SS_Range range : {SS_Range{2, 0, -1, 2}, SS_Range{2, 0, -5, 2}, SS_Range{2, 0, 4, 10000}}) {
        opts.search_range = range;
        ASSERT_EQ(ss_find_next(h, "berlin", -1, -1, &opts, &hit), 0);
        EXPECT_EQ(hit.row, 1);
    }
}

TEST_F(SearchTest, BackgroundFindAll) {
    SS_Spreadsheet* h = loadCsv(kCities);
    AsyncOperation* op = nullptr;
    {
        // While an edit holds the handle the search waits, and its results
        // are not there yet.
        EditInProgress edit(h);
        ASSERT_EQ(ss_find_all_async(h, "berlin", nullptr, &op), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Asking before the search has finished gives -11, not an empty success.
        EXPECT_EQ(ss_async_get_search_results(op, results_, 16, &count_), -11);
    }
    ASSERT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {4, 1}}));
    // Results of the background form carry the cell position only: text and length stay empty, and
    // score and distance are fixed values. Callers that need the text must read the cell.
    EXPECT_STREQ(results_[0].matched_text, "");
    EXPECT_EQ(results_[0].match_length, 0);
    EXPECT_EQ(results_[0].matchScore, 1.0f);
    EXPECT_EQ(results_[0].distance, 0);
    // Reports the number of hits found, independent of the max passed when fetching.
    EXPECT_EQ(ss_async_get_total_rows(op), 3);
    // Fetching does not use up the results: a second call with a smaller max gets the start of the
    // same list.
    ASSERT_EQ(ss_async_get_search_results(op, results_, 1, &count_), 0);
    EXPECT_EQ(count_, 1);
    ss_async_destroy(op);

    // The background form resolves an open end row (rows 3 to the last).
    SS_SearchOptions opts{};
    // Both ends are open and both are resolved, so column 1 is still searched. ss_find_next, by
    // contrast, drops a range with a negative end row.
    opts.search_range = SS_Range{3, 0, -1, -1};
    ASSERT_EQ(ss_find_all_async(h, "berlin", &opts, &op), 0);
    ASSERT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (std::vector<std::pair<int, int>>{{4, 1}}));
    ss_async_destroy(op);
}

TEST_F(SearchTest, BackgroundFindAllCancelledBeforeStart) {
    SS_Spreadsheet* h = loadCsv(kCities);
    AsyncOperation* op = nullptr;
    {
        EditInProgress edit(h);
        ASSERT_EQ(ss_find_all_async(h, "berlin", nullptr, &op), 0);
        // Cancelling while the edit still holds the handle makes sure that the search has not
        // begun.
        ss_async_cancel(op);
    }
    EXPECT_EQ(waitFor(op), -11);
    // A cancelled operation ends with -11 from the wait, yet its results can be fetched and are an
    // empty list; while it is pending the fetch itself fails.
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    EXPECT_EQ(count_, 0);
    ss_async_destroy(op);
}

TEST_F(SearchTest, GotoCellStoresScrollTarget) {
    SS_Spreadsheet* h = loadCsv(kCities);
    int row = -1, col = -1;
    ASSERT_EQ(ss_get_scroll_position(h, &row, &col), 0);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
    // One call sets both the scroll position and the active cell of the UI state.
    ASSERT_EQ(ss_goto_cell(h, 3, 2), 0);
    ASSERT_EQ(ss_get_scroll_position(h, &row, &col), 0);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(col, 2);
    EXPECT_EQ(wrapperOf(h)->uiState->getActiveCell(), spreadsheet::core::types::CellAddress(3, 2));

    // Without UI state only the scroll target moves.
    wrapperOf(h)->uiState.reset();
    // Row 7 is past the table's last row, 4, and is accepted: the target is not checked against
    // the data. A negative row is refused with -12 and the stored target stays.
    ASSERT_EQ(ss_goto_cell(h, 7, 1), 0);
    ASSERT_EQ(ss_get_scroll_position(h, &row, &col), 0);
    EXPECT_EQ(row, 7);
    EXPECT_EQ(col, 1);
    EXPECT_EQ(ss_goto_cell(h, -1, 0), -12);
    ASSERT_EQ(ss_get_scroll_position(h, &row, &col), 0);
    EXPECT_EQ(row, 7);
}

TEST_F(SearchTest, RefusedArguments) {
    SS_Spreadsheet* h = loadCsv(kCities);
    SS_SearchResult hit{};
    AsyncOperation* op = nullptr;
    int row = 0;
    // Seeds the handle's error text. The null-argument calls below return -1 without replacing it,
    // which the check after them relies on.
    ss_find_next(h, "nothing", 0, 0, nullptr, &hit);  // leaves "Not found"
    EXPECT_EQ(ss_find_all(nullptr, "a", nullptr, results_, 16, &count_), -1);
    EXPECT_EQ(ss_find_all(h, nullptr, nullptr, results_, 16, &count_), -1);
    EXPECT_EQ(ss_find_all(h, "a", nullptr, nullptr, 16, &count_), -1);
    EXPECT_EQ(ss_find_in_column(h, "a", 0, nullptr, results_, 16, nullptr), -1);
    EXPECT_EQ(ss_find_next(h, "a", 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(ss_find_all_async(h, "a", nullptr, nullptr), -1);
    EXPECT_EQ(ss_async_get_search_results(nullptr, results_, 16, &count_), -1);
    EXPECT_EQ(ss_goto_cell(nullptr, 0, 0), -1);
    EXPECT_EQ(ss_get_scroll_position(h, &row, nullptr), -1);
    EXPECT_STREQ(ss_get_last_error(h), "Not found");

    // 0xC3 opens a two-byte UTF-8 character, but the terminator follows instead of the second
    // byte.
    const char bad[] = {'b', static_cast<char>(0xC3), 0};
    EXPECT_EQ(ss_find_all(h, bad, nullptr, results_, 16, &count_), -6);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid UTF-8 text");
    EXPECT_EQ(ss_find_next(h, bad, 0, 0, nullptr, &hit), -6);
    EXPECT_EQ(ss_find_all_async(h, bad, nullptr, &op), -6);
    // A negative column is an error, unlike a column past the data, which just has no hits.
    EXPECT_EQ(ss_find_in_column(h, "berlin", -1, nullptr, results_, 16, &count_), -12);
}

TEST_F(SearchTest, MatchedTextIsCutOnACharacterBoundary) {
    // 127 two-byte characters and one more: 256 bytes.
    std::string longText;
    for (int i = 0; i < 128; ++i) longText += "\xC3\xA9";
    SS_Spreadsheet* h = loadCsv("a,b\nx," + longText + "\n");
    ASSERT_EQ(ss_find_all(h, "\xC3\xA9\xC3\xA9", nullptr, results_, 16, &count_), 0);
    ASSERT_EQ(count_, 1);
    // 254 bytes are 127 whole characters. A cut at 255 would leave half of the 128th character at
    // the end.
    EXPECT_EQ(std::strlen(results_[0].matched_text), 254u);
    // Two query characters of two bytes each: the length counts bytes, not characters.
    EXPECT_EQ(results_[0].match_length, 4);
}

// After an edit the next find sees the new contents, not the cached hits.
TEST_F(SearchTest, EditsEmptyTheCache) {
    SS_Spreadsheet* h = loadCsv(kCities);
    SS_SearchResult hit{};
    // Fills the cache with the Berlin hits, so the miss after the replace can only come from a new
    // scan.
    ASSERT_EQ(ss_find_next(h, "berlin", -1, -1, nullptr, &hit), 0);
    int replaced = 0;
    ASSERT_EQ(ss_replace_all(h, "berlin", "Rome", nullptr, &replaced), 0);
    EXPECT_EQ(replaced, 3);
    EXPECT_EQ(ss_find_next(h, "berlin", -1, -1, nullptr, &hit), -11);
    ASSERT_EQ(ss_find_next(h, "rome", -1, -1, nullptr, &hit), 0);
    EXPECT_EQ(hit.row, 1);
    // Replacing starts after cell 1, 1, so row 2 becomes Oslo while rows 1 and 4 stay Rome. The
    // two finds that follow confirm this.
    ASSERT_EQ(ss_replace_next(h, "Rome", "Oslo", 1, 1, nullptr, &hit), 0);
    ASSERT_EQ(ss_find_next(h, "rome", -1, -1, nullptr, &hit), 0);
    EXPECT_EQ(hit.row, 1);
    ASSERT_EQ(ss_find_next(h, "rome", 1, 1, nullptr, &hit), 0);
    EXPECT_EQ(hit.row, 4);
}

// Background searches run while another thread replaces: each search sees
// the table before or after a whole replace, never half of one.
TEST_F(SearchTest, BackgroundSearchesWhileAnotherThreadEdits) {
    std::string csv = "word\n";
    for (int i = 0; i < 200; ++i) csv += "apple\n";
    SS_Spreadsheet* h = loadCsv(csv);
    std::atomic<bool> stop{false};
    std::thread editor([&] {
        for (int round = 0; round < 20; ++round) {
            int replaced = 0;
            // Even rounds turn apple into pear and odd rounds turn it back, so each round must
            // change all 200 cells. EXPECT is used because a failed ASSERT would leave the lambda
            // before stop is set, and the search loop would not end.
            EXPECT_EQ(ss_replace_all(h, round % 2 ? "pear" : "apple", round % 2 ? "apple" : "pear", nullptr, &replaced),
                      0);
            EXPECT_EQ(replaced, 200);
        }
        stop = true;
    });
    std::vector<SS_SearchResult> found(256);
    int searches = 0;
    // At least three searches run even if the editor finishes first.
    while (!stop || searches < 3) {
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_find_all_async(h, "apple", nullptr, &op), 0);
        ASSERT_EQ(waitFor(op), 0);
        int count = -1;
        ASSERT_EQ(ss_async_get_search_results(op, found.data(), 256, &count), 0);
        // Any count between 0 and 200 would mean the search saw a replace half done.
        EXPECT_TRUE(count == 0 || count == 200) << count;
        ss_async_destroy(op);
        ++searches;
    }
    editor.join();
}

}  // namespace

namespace {

// After each edit export, find-next sees the new contents: hits of the query
// cached before the edit are not used again.
TEST_F(SearchTest, FindNextSeesEveryEditsResult) {
    struct Case {
        const char* name;
        std::function<int32_t(SS_Spreadsheet*)> edit;
        int fromRow, fromCol;  // find-next starts after this cell
        int row, col;          // the "fresh" cell it finds; -1: none
    } cases[] = {
        {"set text", [](SS_Spreadsheet* h) { return ss_set_cell_text(h, 2, 0, "fresh2"); }, 1, 0, 2, 0},
        {"set range value",
         [](SS_Spreadsheet* h) {
             SS_Range r{2, 0, 2, 0};
             return ss_set_range_value(h, &r, 1, "fresh2", 0, false);
         },
         1, 0, 2, 0},
        {"set range values",
         [](SS_Spreadsheet* h) {
             SS_Range r{2, 0, 2, 0};
             SS_CellValue v{};
             v.type = SS_VALUE_TEXT;
             std::strcpy(v.text, "fresh2");
             return ss_set_range_values(h, &r, &v, 1);
         },
         1, 0, 2, 0},
        {"fill down", [](SS_Spreadsheet* h) { return ss_fill_down(h, 1, 0, 2, 0); }, 1, 0, 2, 0},
        {"fill right", [](SS_Spreadsheet* h) { return ss_fill_right(h, 1, 0, 1, 1); }, 1, 0, 1, 1},
        {"auto fill", [](SS_Spreadsheet* h) { return ss_auto_fill(h, 1, 0, 1, 0, 0, 1, 0); }, 1, 0, 2, 0},
        {"fill selected",
         [](SS_Spreadsheet* h) {
             SS_Range r{2, 0, 2, 0};
             // ss_fill_selected writes to the current selection, so it must be set first; a
             // failure there is passed on and fails the case.
             if (int32_t code = ss_set_selection(h, &r)) return code;
             return ss_fill_selected(h, 1, "fresh2", 0, false);
         },
         1, 0, 2, 0},
        {"clear cell", [](SS_Spreadsheet* h) { return ss_clear_cell(h, 1, 0); }, -1, -1, -1, -1},
        {"clear range",
         [](SS_Spreadsheet* h) {
             SS_Range r{1, 0, 1, 1};
             return ss_clear_range(h, &r);
         },
         -1, -1, -1, -1},
        // The write's hits are cached before the undo takes it back.
        {"undo",
         [](SS_Spreadsheet* h) {
             SS_SearchResult hit{};
             if (int32_t code = ss_set_cell_text(h, 2, 0, "fresh2")) return code;
             // The find must cache the hit in row 2 before the undo, otherwise there would be no
             // outdated hit to test. The -100 marks a failed setup and trips the check for 0 at
             // the call.
             if (ss_find_next(h, "fresh", 1, 0, nullptr, &hit) != 0 || hit.row != 2) return -100;
             return ss_undo(h);
         },
         1, 0, -1, -1},
    };
    for (const Case& c : cases) {
        // Each case loads its own table, so one edit does not affect the next case.
        SS_Spreadsheet* h = loadCsv("word,n\nfresh1,1\nold,2\n", std::string(c.name) + ".csv");
        SS_SearchResult hit{};
        // Puts the query's hits in the cache before the edit. Without this step the later find
        // would scan anyway and prove nothing.
        ASSERT_EQ(ss_find_next(h, "fresh", -1, -1, nullptr, &hit), 0) << c.name;
        ASSERT_EQ(hit.row, 1);
        ASSERT_EQ(c.edit(h), 0) << c.name << ": " << ss_get_last_error(h);
        const int32_t code = ss_find_next(h, "fresh", c.fromRow, c.fromCol, nullptr, &hit);
        if (c.row < 0) {
            EXPECT_EQ(code, -11) << c.name;
        } else {
            ASSERT_EQ(code, 0) << c.name;
            EXPECT_EQ(hit.row, c.row) << c.name;
            EXPECT_EQ(hit.col, c.col) << c.name;
        }
    }
}

}  // namespace

// The search box's exact searches (ss_find_in_column as "Search" calls it,
// ss_find_all_async as "Search All" does) against every cell of the column
// read and compared: codes that share the index's text keys, the column's
// index built at load, then edits, then hidden rows.
TEST_F(SearchTest, ColumnSearchesFindWhatReadingEveryCellFinds) {
    const char* const codes[] = {"QZJ", "qzj", "QZA", "QZ", "QZJJ", "xQZJ", "QAJ", "Qzj"};
    std::string csv = "id,code\n";
    constexpr int kRows = 400;
    // The codes repeat every 8 rows, 50 of each. They differ by case, by one letter or by length,
    // so a match on a shortened or folded key alone would give wrong rows.
    for (int i = 1; i <= kRows; ++i) csv += std::to_string(i) + "," + codes[i % 8] + "\n";
    SS_Spreadsheet* h = loadCsv(csv);
    // The load may already have indexed the column; it is built here only if not.
    if (ss_has_column_index(h, 1) != 1) {
        ASSERT_EQ(ss_build_basic_index_column(h, 1), 0);
    }
    ASSERT_EQ(ss_has_column_index(h, 1), 1);
    // The two lambdas below read this set by reference, so filling it later changes what they
    // expect. It must hold the same rows that are passed to showOnlyRows.
    std::set<int32_t> shown;  // physical rows; empty: all shown

    // The physical rows of the column a scan keeps, in order.
    auto expected = [&](const std::string& query, bool matchCase, bool whole, bool hiddenToo) {
        std::vector<int> rows;
        const std::string q = matchCase ? query : spreadsheet::services::indexing::lowerText(query);
        for (int row = 0; row <= kRows; ++row) {
            if (!hiddenToo && !shown.empty() && !shown.contains(row)) continue;
            const std::string text = cellText(h, row, 1);
            const std::string t = matchCase ? text : spreadsheet::services::indexing::lowerText(text);
            if (!text.empty() && (whole ? t == q : t.find(q) != std::string::npos)) rows.push_back(row);
        }
        return rows;
    };
    // A physical row as ss_find_in_column reports it (the displayed row).
    auto logical = [&](int physical) {
        return shown.empty() ? physical
                             : static_cast<int>(std::distance(shown.begin(), shown.lower_bound(physical)));
    };
    std::vector<SS_SearchResult> out(kRows + 1);
    auto check = [&](const char* setting) {
        for (const char* query : {"QZJ", "qzj", "QZ", "zj", "new"}) {
            for (bool matchCase : {false, true}) {
                for (bool whole : {true, false}) {
                    SS_SearchOptions opts{};
                    opts.match_case = matchCase;
                    opts.match_entire_cell = whole;
                    opts.search_values = true;
                    // The end row is left open. The background search resolves it to the last row,
                    // and the column limits keep it from matching ids.
                    opts.search_range = SS_Range{0, 1, -1, 1};
                    const std::vector<int> rows = expected(query, matchCase, whole, false);
                    const auto label = std::string(setting) + ": '" + query + "' case " + std::to_string(matchCase) +
                                       " whole " + std::to_string(whole);
                    for (int max : {3, 500}) {
                        int count = -1;
                        ASSERT_EQ(ss_find_in_column(h, query, 1, &opts, out.data(), max, &count), 0) << label;
                        std::vector<std::pair<int, int>> want;
                        for (size_t i = 0; i < rows.size() && static_cast<int>(i) < max; ++i)
                            want.emplace_back(logical(rows[i]), 1);
                        EXPECT_EQ(cellsOf(out.data(), count), want) << label << " max " << max;
                        // The text is read by physical row, since rows holds physical numbers
                        // while the result's own row is the displayed one. It must be the cell's
                        // own spelling, not the query's.
                        for (int i = 0; i < count; ++i)
                            EXPECT_EQ(out[i].matched_text, cellText(h, rows[static_cast<size_t>(i)], 1)) << label;
                    }
                    // "Search All" searches hidden rows too and reports physical rows.
                    ss_search_set_include_hidden_rows(h, 1);
                    AsyncOperation* op = nullptr;
                    ASSERT_EQ(ss_find_all_async(h, query, &opts, &op), 0);
                    ASSERT_EQ(waitFor(op), 0);
                    int count = -1;
                    ASSERT_EQ(ss_async_get_search_results(op, out.data(), kRows + 1, &count), 0);
                    ss_async_destroy(op);
                    ss_search_set_include_hidden_rows(h, 0);
                    std::vector<std::pair<int, int>> want;
                    for (int row : expected(query, matchCase, whole, true)) want.emplace_back(row, 1);
                    EXPECT_EQ(cellsOf(out.data(), count), want) << label << " (background)";
                }
            }
        }
    };
    check("as loaded");
    // Edits after the index was built: a new code, codes changed to others.
    for (int row : {8, 9, 16, 250}) ASSERT_EQ(ss_set_cell_text(h, row, 1, row % 2 ? "new" : "QZJ"), 0);
    // A spelling that no loaded code has: it equals "QZJ" when case is ignored but matches none of
    // the queries when case counts.
    ASSERT_EQ(ss_set_cell_text(h, 24, 1, "qZj"), 0);
    check("edited");
    // Hides rows 2, 7, 12 and so on, 80 in all, so displayed and physical numbers drift further
    // apart down the table.
    for (int32_t row = 0; row <= kRows; ++row)
        if (row % 5 != 2) shown.insert(row);
    showOnlyRows(h, shown);
    check("rows hidden");
    // The table holds what the queries look for: the comparisons are not of empty lists.
    EXPECT_GT(expected("QZJ", false, true, true).size(), 100u);
}
