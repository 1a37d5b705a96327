// Typo-tolerant search through the C interface, and the two plain
// background searches that share its results.

#include <mutex>

#include "c_api_fixture.h"
#include "search_flow.h"
#include "search_support.h"

using namespace c_api_test;

namespace {

const char* const kFruit =
    "fruit,city\n"
    "apple,Berlin\n"
    "appel,Paris\n"
    "banana,Rome\n"
    "aple,Oslo\n"
    "cherry,apple\n";

using Cells = std::vector<std::pair<int, int>>;

class FuzzyTest : public CApiTest {
protected:
    // Gives only column 0 a fuzzy index. Tests that need a table with no index call loadCsv
    // directly.
    SS_Spreadsheet* loadIndexed() {
        SS_Spreadsheet* h = loadCsv(kFruit);
        buildFuzzyIndex(h, 0);
        return h;
    }
    // One buffer serves every search of a test, so a later call overwrites earlier hits; cells
    // needed for a comparison are copied out with cellsOf first. The capacity passed to a call
    // must not exceed these 16 entries.
    SS_SearchResult results_[16]{};
    // Starts at -1, which no successful search gives, so an expected count of 0 also proves that
    // the call wrote it.
    int count_ = -1;
};

TEST_F(FuzzyTest, SynchronousFormsAndTheirRows) {
    SS_Spreadsheet* h = loadIndexed();
    // Column 0 is indexed, column 1 is not: its "apple" is not found.
    ASSERT_EQ(ss_fuzzy_search(h, "apple", 0.6, SS_FUZZY_MODE_BALANCED, 1, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{1, 0}, {2, 0}, {4, 0}}));
    EXPECT_STREQ(results_[0].matched_text, "apple");
    EXPECT_EQ(results_[0].distance, 0);
    EXPECT_STREQ(results_[2].matched_text, "aple");
    EXPECT_EQ(results_[2].distance, 1);
    // "aple" has four characters, yet the length is 5, equal to that of the query. The score is 1
    // despite a distance of 1, so distance is the field that tells an exact hit from a near one.
    EXPECT_EQ(results_[2].match_length, 5);
    EXPECT_EQ(results_[2].matchScore, 1.0f);
    // The fifth argument drops from 1 to 0 at the same similarity: the two misspelt rows go and
    // only the exact text of row 1 stays.
    ASSERT_EQ(ss_fuzzy_search(h, "apple", 0.6, SS_FUZZY_MODE_BALANCED, 0, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{1, 0}}));

    // Row 3 hidden: the column form gives logical rows, the sheet form
    // physical ones; hidden rows are in neither.
    showOnlyRows(h, {0, 1, 2, 4, 5});
    ASSERT_EQ(ss_fuzzy_search_in_column(h, "apple", 0, -1, SS_FUZZY_MODE_BALANCED, 1, results_, 16, &count_), 0);
    // With row 3 hidden, stored row 4 is the fourth visible row counting from 0 as the header, so
    // it comes back as 3. Rows 1 and 2 lie above the gap and keep their numbers.
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{1, 0}, {2, 0}, {3, 0}}));
    ASSERT_EQ(ss_fuzzy_search(h, "apple", -1, SS_FUZZY_MODE_BALANCED, 1, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{1, 0}, {2, 0}, {4, 0}}));
    showOnlyRows(h, {0, 3, 4, 5});
    // Room for a single result, with the matching rows 1 and 2 hidden: the hit in row 4 must still
    // arrive, so hidden matches may not use up the capacity.
    ASSERT_EQ(ss_fuzzy_search(h, "apple", -1, SS_FUZZY_MODE_BALANCED, 1, results_, 1, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{4, 0}}));
    ASSERT_EQ(ss_fuzzy_search_in_column(h, "apple", 0, -1, SS_FUZZY_MODE_BALANCED, 1, results_, 16, &count_), 0);
    // Visible rows 0, 3, 4, 5 are numbered 0 to 3, so stored row 4 becomes 2 here, while the sheet
    // form above gave 4 for the same cell.
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{2, 0}}));
}

TEST_F(FuzzyTest, NegativeSimilarityTakesTheModesDefault) {
    SS_Spreadsheet* h = loadIndexed();
    // Three cases pass -1 and expect the default of their mode; the last passes 0.9, which must be
    // kept rather than replaced by the 0.6 of the balanced mode.
    struct Case {
        double given;
        SS_FuzzySearchMode mode;
        double used;
    } cases[] = {{-1, SS_FUZZY_MODE_FAST, 0.7},
                 {-1, SS_FUZZY_MODE_EXACT, 0.5},
                 {-1, SS_FUZZY_MODE_BALANCED, 0.6},
                 {0.9, SS_FUZZY_MODE_BALANCED, 0.9}};
    for (const Case& c : cases) {
        for (bool column : {true, false}) {
            AsyncOperation* op = nullptr;
            ASSERT_EQ(column ? ss_fuzzy_search_in_column_async(h, "apple", 0, c.given, c.mode, 1, &op)
                             : ss_fuzzy_search_all_async(h, "apple", c.given, c.mode, 1, &op),
                      0);
            // The resolved threshold is not among the search results, so it is read from the
            // operation itself. The cast holds only for operations made by the search starters.
            EXPECT_DOUBLE_EQ(static_cast<SearchOperation*>(op)->minSimilarity, c.used);
            EXPECT_EQ(waitFor(op), 0);
            ss_async_destroy(op);
        }
    }
}

TEST_F(FuzzyTest, BackgroundFuzzySearches) {
    SS_Spreadsheet* h = loadIndexed();
    showOnlyRows(h, {0, 2, 3, 4, 5});  // background forms do not filter rows
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_fuzzy_search_all_async(h, "apple", -1, SS_FUZZY_MODE_FAST, 1, &op), 0);
    ASSERT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    // Row 1 is hidden and still found, and row 4 keeps its stored number; counted among visible
    // rows it would be 3.
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{1, 0}, {2, 0}, {4, 0}}));
    EXPECT_STREQ(results_[2].matched_text, "aple");
    EXPECT_EQ(results_[2].distance, 1);
    ss_async_destroy(op);

    ASSERT_EQ(ss_fuzzy_search_in_column_async(h, "apple", 0, -1, SS_FUZZY_MODE_FAST, 1, &op), 0);
    ASSERT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    // The background column form gives stored rows too, unlike the synchronous column form, which
    // numbers visible rows.
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{1, 0}, {2, 0}, {4, 0}}));
    ss_async_destroy(op);

    // A column without an index: the column worker fails.
    ASSERT_EQ(ss_fuzzy_search_in_column_async(h, "apple", 1, -1, SS_FUZZY_MODE_FAST, 1, &op), 0);
    EXPECT_EQ(waitFor(op), -11);
    ss_async_destroy(op);
}

TEST_F(FuzzyTest, WithoutAnyIndex) {
    SS_Spreadsheet* h = loadCsv(kFruit);
    // Over the whole sheet a missing index is no error: the call succeeds with no hits, where the
    // background search of one unindexed column ends with -11.
    ASSERT_EQ(ss_fuzzy_search(h, "apple", -1, SS_FUZZY_MODE_FAST, 1, results_, 16, &count_), 0);
    EXPECT_EQ(count_, 0);
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_fuzzy_search_all_async(h, "apple", -1, SS_FUZZY_MODE_FAST, 1, &op), 0);
    EXPECT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    EXPECT_EQ(count_, 0);
    ss_async_destroy(op);
}

TEST_F(FuzzyTest, RefusedArguments) {
    SS_Spreadsheet* h = loadIndexed();
    AsyncOperation* op = nullptr;
    const auto bad = static_cast<SS_FuzzySearchMode>(3);
    // Braced initialisers run in order, so all five calls are made before any code is checked, and
    // the error text read below is the one standing after the last of them.
    const int32_t codes[] = {
        ss_fuzzy_search(h, "apple", -1, bad, 1, results_, 16, &count_),
        ss_fuzzy_search_in_column(h, "apple", 0, -1, bad, 1, results_, 16, &count_),
        ss_fuzzy_search_all_async(h, "apple", -1, bad, 1, &op),
        ss_fuzzy_search_in_column_async(h, "apple", 0, -1, bad, 1, &op),
        ss_fuzzy_search_async(h, "apple", -1, static_cast<SS_FuzzySearchMode>(-1), 1, &op),
    };
    for (int32_t code : codes) EXPECT_EQ(code, -2);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid fuzzy search mode");
    // A refused start leaves the pointer as it was, so there is no operation to wait for or
    // destroy.
    EXPECT_EQ(op, nullptr);

    // Negative columns are refused in the synchronous and background forms alike; -1 does not
    // stand for all columns.
    EXPECT_EQ(ss_fuzzy_search_in_column(h, "apple", -1, -1, SS_FUZZY_MODE_FAST, 1, results_, 16, &count_), -12);
    EXPECT_EQ(ss_fuzzy_search_in_column_async(h, "apple", -3, -1, SS_FUZZY_MODE_FAST, 1, &op), -12);
    EXPECT_EQ(ss_find_in_column_async(h, "apple", -1, nullptr, &op), -12);
    // The byte 0xFF never occurs in valid UTF-8. The cast is needed because the value does not fit
    // a signed char, and braces forbid narrowing.
    const char bad_text[] = {static_cast<char>(0xFF), 0};
    EXPECT_EQ(ss_fuzzy_search(h, bad_text, -1, SS_FUZZY_MODE_FAST, 1, results_, 16, &count_), -6);
    EXPECT_EQ(ss_fuzzy_search_async(h, bad_text, -1, SS_FUZZY_MODE_FAST, 1, &op), -6);
    EXPECT_EQ(ss_fuzzy_search(h, "apple", -1, SS_FUZZY_MODE_FAST, 1, nullptr, 16, &count_), -1);
    EXPECT_EQ(ss_fuzzy_search_in_column(h, "apple", 0, -1, SS_FUZZY_MODE_FAST, 1, results_, 16, nullptr), -1);
    EXPECT_EQ(ss_fuzzy_search_all_async(h, nullptr, -1, SS_FUZZY_MODE_FAST, 1, &op), -1);
    EXPECT_EQ(op, nullptr);
}

// A fuzzy search queued behind a writer of the table and cancelled meanwhile
// reports the cancel, not "no match".
TEST_F(FuzzyTest, CancelledWhileWaitingForTheTableReportsCancel) {
    SS_Spreadsheet* h = loadIndexed();
    AsyncOperation* column = nullptr;
    AsyncOperation* all = nullptr;
    {
        // Holding the table's lock keeps both workers from reading until the cancels are in. The
        // waits come after the closing brace: waiting with the lock held would block on workers
        // that need it.
        std::unique_lock<spreadsheet::c_api::HandleLock> writer(wrapperOf(h)->dataLock);
        ASSERT_EQ(ss_fuzzy_search_in_column_async(h, "apple", 0, -1, SS_FUZZY_MODE_FAST, 1, &column), 0);
        ASSERT_EQ(ss_fuzzy_search_all_async(h, "apple", -1, SS_FUZZY_MODE_FAST, 1, &all), 0);
        ss_async_cancel(column);
        ss_async_cancel(all);
    }
    EXPECT_EQ(waitFor(column), -18);
    EXPECT_EQ(waitFor(all), -18);
    for (AsyncOperation* op : {column, all}) ss_async_destroy(op);
}

TEST_F(FuzzyTest, PlainBackgroundSearches) {
    SS_Spreadsheet* h = loadCsv(kFruit);
    // The fuzzy-named plain search finds what a contains search finds.
    AsyncOperation* op = nullptr;
    // No index is built, and a similarity of 0.99 with a last argument of 0 would rule out "apple"
    // for "APP" in a real fuzzy search. The hits show that these arguments do not narrow the plain
    // search.
    ASSERT_EQ(ss_fuzzy_search_async(h, "APP", 0.99, SS_FUZZY_MODE_EXACT, 0, &op), 0);
    ASSERT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    // Copied now because ss_find_all below writes into the same buffer.
    const Cells background = cellsOf(results_, count_);
    EXPECT_STREQ(results_[0].matched_text, "");
    ss_async_destroy(op);
    ASSERT_EQ(ss_find_all(h, "APP", nullptr, results_, 16, &count_), 0);
    EXPECT_EQ(background, cellsOf(results_, count_));
    // The literal cells keep the comparison above from passing on two empty lists. Case is
    // ignored, and "aple" is absent since it does not contain "app".
    EXPECT_EQ(background, (Cells{{1, 0}, {2, 0}, {5, 1}}));

    // The column search covers the whole column whatever range opts names,
    // and keeps the cells' texts.
    SS_SearchOptions opts{};
    // The range ends at row 1, but the only hit lies in row 5, so honouring the range would give
    // no result.
    opts.search_range = SS_Range{0, 0, 1, 1};
    ASSERT_EQ(ss_find_in_column_async(h, "apple", 1, &opts, &op), 0);
    ASSERT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    EXPECT_EQ(cellsOf(results_, count_), (Cells{{5, 1}}));
    EXPECT_STREQ(results_[0].matched_text, "apple");
    ss_async_destroy(op);

    // Cancelled before they start: the plain searches report -11.
    AsyncOperation* column = nullptr;
    {
        // The edit stays open until both cancels are made, and the waits follow once it has ended.
        // The code differs from the -18 of a cancelled fuzzy search, and -11 is also what a column
        // without a fuzzy index gives.
        EditInProgress edit(h);
        ASSERT_EQ(ss_find_in_column_async(h, "apple", 1, nullptr, &column), 0);
        ASSERT_EQ(ss_fuzzy_search_async(h, "apple", -1, SS_FUZZY_MODE_FAST, 1, &op), 0);
        ss_async_cancel(column);
        ss_async_cancel(op);
    }
    EXPECT_EQ(waitFor(column), -11);
    EXPECT_EQ(waitFor(op), -11);
    ss_async_destroy(column);
    ss_async_destroy(op);
}

// The column search told to keep the first hits: those a search of every
// hit gives first, in row order, with stored rows (a hidden row is not
// searched); none for a max of 0; its progress ends at 1.
TEST_F(FuzzyTest, ColumnSearchKeepsTheFirstHits) {
    std::string csv = "n,code\n";
    // The number in the first column equals the row, the header being row 0. Multiples of 3 hold
    // "apple": 13 rows, from 3 to 39.
    for (int i = 1; i <= 40; ++i) csv += std::to_string(i) + "," + (i % 3 == 0 ? "apple" : "pear") + "\n";
    SS_Spreadsheet* h = loadCsv(csv);
    ASSERT_EQ(ss_build_basic_index_column(h, 1), 0);
    showOnlyRows(h, {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                     27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40});  // row 6 hidden
    SS_SearchOptions opts{};
    opts.match_entire_cell = true;
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_find_in_column_async(h, "APPLE", 1, &opts, &op), 0);
    ASSERT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    const Cells every = cellsOf(results_, count_);
    ss_async_destroy(op);
    // 13 matching rows less the hidden row 6. The second hit is therefore row 9, under its stored
    // number rather than the 8 it has among visible rows.
    ASSERT_EQ(every.size(), 12u);
    EXPECT_EQ(every.front(), (std::pair<int, int>{3, 1}));
    EXPECT_EQ(every[1], (std::pair<int, int>{9, 1}));

    // The limits cover none, one, some, exactly all 12 hits and one more than there are. For 13
    // the expected list is clamped to 12, which also keeps the iterator within the vector.
    for (const int max : {0, 1, 5, 12, 13}) {
        ASSERT_EQ(ss_find_in_column_first_async(h, "APPLE", 1, &opts, max, &op), 0);
        ASSERT_EQ(waitFor(op), 0);
        EXPECT_EQ(ss_async_get_progress(op), 1.0f);
        ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
        EXPECT_EQ(cellsOf(results_, count_), Cells(every.begin(), every.begin() + std::min<size_t>(max, every.size())))
            << "max " << max;
        // With a max of 0 the first entry would still hold a hit of an earlier search, so its text
        // is checked only when something was found.
        if (count_ > 0) {
            EXPECT_STREQ(results_[0].matched_text, "apple");
        }
        ss_async_destroy(op);
    }
    // The fuzzy column search keeps the first matches in the index's order.
    buildFuzzyIndex(h, 1);
    // "applx" is one letter away from "apple", so these hits come from typo matching. The
    // unlimited search sets the order that the limited ones are compared with, unsorted.
    ASSERT_EQ(ss_fuzzy_search_in_column_async(h, "applx", 1, -1, SS_FUZZY_MODE_FAST, 1, &op), 0);
    ASSERT_EQ(waitFor(op), 0);
    ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
    const Cells matches = cellsOf(results_, count_);
    ss_async_destroy(op);
    // At least six matches are needed for a max of 5 to cut the list; with fewer, the loop could
    // pass without any limit being applied.
    ASSERT_GE(matches.size(), 6u);
    for (const int max : {0, 1, 5, 16}) {
        ASSERT_EQ(ss_fuzzy_search_in_column_first_async(h, "applx", 1, -1, SS_FUZZY_MODE_FAST, 1, max, &op), 0);
        ASSERT_EQ(waitFor(op), 0);
        ASSERT_EQ(ss_async_get_search_results(op, results_, 16, &count_), 0);
        EXPECT_EQ(cellsOf(results_, count_),
                  Cells(matches.begin(), matches.begin() + std::min<size_t>(max, matches.size())))
            << "max " << max;
        ss_async_destroy(op);
    }
    EXPECT_EQ(ss_find_in_column_first_async(h, "apple", -1, &opts, 5, &op), -12);
    EXPECT_EQ(ss_find_in_column_first_async(h, nullptr, 1, &opts, 5, &op), -1);
}

}  // namespace
