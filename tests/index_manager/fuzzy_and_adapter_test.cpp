// Fuzzy indexes through the manager, and the adapter the sheet talks to:
// kind detection, hints, pattern routing and index information.

#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"

using namespace manager_test;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::TimeOfDay;

namespace {

// Always searches column 0. The limit of 1 does not cut the results: the cases below expect up to
// three.
std::vector<FuzzySearchResult> hits(AsyncIndexManager& manager, const std::string& query, int32_t distance) {
    return manager.fuzzySearch(0, query, 0.9, 0, distance, 1);
}

// A day of January 2024, so d must lie between 1 and 31.
CellValue date(int d) { return CellValue::fromDate(Date{2024, 1, d}); }

}  // namespace

TEST(FuzzyThroughManagerTest, BuildsOnlyTextColumnsWithTexts) {
    AsyncIndexManager manager(1);
    EXPECT_FALSE(manager.buildHMTIndex(0, texts({"a"})));  // never indexed: no kind
    // Having an index is not enough: a number column is refused even when the values passed in are
    // texts.
    manager.buildIndex(0, numbers({1}), 3);
    EXPECT_FALSE(manager.buildHMTIndex(0, texts({"a"})));
    // The column is of the text kind here, but with only empty texts there is nothing to put in a
    // fuzzy index.
    manager.buildIndex(1, texts({"", ""}), 2);
    EXPECT_FALSE(manager.buildHMTIndex(1, texts({"", ""})));
    manager.buildIndex(2, texts({"apple"}), 2);
    // The rows come from the array passed in, not from the column's basic index: the empty text is
    // skipped yet keeps its place, so "Apple" is row 2.
    EXPECT_TRUE(manager.buildHMTIndex(2, texts({"apple", "", "Apple"})));
    EXPECT_TRUE(manager.hasHMTIndex(2));
    EXPECT_EQ(manager.hmtIndexCount(), 1u);
    EXPECT_EQ(manager.searchHMT(2, "APPLE", 0), (Rows{0, 2}));
    manager.removeHMTIndex(2);
    // Searching a column without a fuzzy index gives no rows rather than an error.
    EXPECT_EQ(manager.searchHMT(2, "apple", 0), Rows{});
}

TEST(FuzzyThroughManagerTest, LengthRulesNarrowTheDistanceAndDemandACommonRun) {
    AsyncIndexManager manager(1);
    // Rows count from 0, so "applesauce" is row 4 and "ßßßß" row 10. "maple" is two edits from
    // "apple" and must be left out at distance 1, while "ample" is one edit away and shares the
    // run "ple".
    const ColumnValues column = texts({"apple", "apply", "ample", "maple", "applesauce", "applesource", "bananas",
                                       "bananna", "aaaa", "bbbb", "ßßßß", "ßßßx"});
    manager.buildIndex(0, column, 2);
    ASSERT_TRUE(manager.buildHMTIndex(0, column));
    struct Case {
        std::string query;
        int32_t distance;
        // Pairs of row and distance, compared in the order the search returns them.
        std::vector<FuzzySearchResult> expected;
    };
    // "bananna" is two edits from "bananas", and "applesource" two from "applesauce": one letter
    // replaced and one inserted. "ßßßx" is only one edit from "ßßßß" but lacks the full run, so it
    // is not expected.
    const std::vector<Case> cases = {
        // 5 bytes: distance 1 whatever is asked; a run of 3 in common.
        {"apple", 3, {{0, 0}, {1, 1}, {2, 1}}},
        // 7 bytes: distance 2.
        {"bananas", 3, {{6, 0}, {7, 2}}},
        // 10 bytes: min(asked, 3), clamped to 3 even when more is asked.
        {"applesauce", 9, {{4, 0}, {5, 2}}},
        // 0: exact matches only, no length rules.
        {"APPLE", 0, {{0, 0}}},
        // Four two-byte letters: limit 3, but the whole query must be shared.
        {"ßßßß", 3, {{10, 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hits(manager, c.query, c.distance), c.expected) << c.query << " " << c.distance;
    }
    // Similarity, mode and limit change nothing.
    EXPECT_EQ(manager.fuzzySearch(0, "apple", -1.0, 2, 3, 0), hits(manager, "apple", 3));
}

TEST(FuzzyThroughManagerTest, CancelledBuildsKeepThePreviousIndex) {
    AsyncIndexManager manager(1);
    manager.buildIndex(0, texts({"old"}), 2);
    ASSERT_TRUE(manager.buildHMTIndex(0, texts({"old"})));
    // Set before the build starts, so both variants must give up at once; the second does so
    // before its first progress report.
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(manager.buildHMTIndexWithCancellation(0, texts({"new"}), &cancel));
    std::vector<int32_t> phases;
    EXPECT_FALSE(manager.buildHMTIndexWithProgress(0, texts({"new"}), &cancel,
                                                   [&](uint64_t, uint64_t, int32_t phase) { phases.push_back(phase); }));
    EXPECT_TRUE(phases.empty());
    EXPECT_EQ(manager.searchHMT(0, "old", 0), Rows{0});

    // Cancelled from the progress report, between gathering and storing.
    std::atomic<bool> late{false};
    EXPECT_FALSE(manager.buildHMTIndexWithProgress(0, texts({"new", "newer"}), &late,
                                                   [&](uint64_t, uint64_t, int32_t phase) {
                                                       // Raised from inside the build, after work on the
                                                       // new values has begun. The old index must still
                                                       // answer, so the new one may replace it only once
                                                       // complete.
                                                       if (phase == 1) late = true;
                                                   }));
    EXPECT_EQ(manager.searchHMT(0, "old", 0), Rows{0});

    std::atomic<bool> go{false};
    phases.clear();
    EXPECT_TRUE(manager.buildHMTIndexWithProgress(0, texts({"new"}), &go,
                                                  [&](uint64_t, uint64_t, int32_t phase) { phases.push_back(phase); }));
    // A build that runs to the end reports phase 0 first and phase 2 last.
    EXPECT_EQ(phases.front(), 0);
    EXPECT_EQ(phases.back(), 2);
    EXPECT_EQ(manager.searchHMT(0, "new", 0), Rows{0});
}

TEST(FuzzyThroughManagerTest, ADirtyColumnIsRepairedFromTheProviderOrSearchedStale) {
    AsyncIndexManager manager(1);
    ColumnValues column = texts({"alpha", "beta"});
    manager.buildIndex(0, column, 2);
    ASSERT_TRUE(manager.buildHMTIndex(0, column));
    // The provider set below captures this variable by reference, so it hands out these new
    // values, where "alpha" has moved from row 0 to row 1.
    column = texts({"gamma", "alpha"});
    manager.markDirty(0);
    EXPECT_EQ(manager.searchHMT(0, "alpha", 0), Rows{0});  // no provider: the stale index answers
    manager.setDataProvider([&](uint64_t) { return column; });
    // The search itself repairs the index from the provider and clears the dirty flag, so a query
    // can change the manager's state.
    EXPECT_EQ(manager.searchHMT(0, "alpha", 0), Rows{1});
    EXPECT_FALSE(manager.isDirty(0));
}

TEST(IndexManagerAdapterTest, DetectsTheValueKindFromHintAndValues) {
    struct Case {
        ColumnValues values;
        int32_t hint;
        int32_t kind;
    };
    const CellValue empty;
    // Under hint 1 the first number or date decides, not the count: a number ahead of two dates
    // gives 3, and a date ahead of a number gives 5, with the text before it passed over. Hints 2
    // and 3 fix the kind whatever the values. Under hint 4 the values are counted: two dates of
    // four are too few, but two texts or two booleans of four are enough.
    const std::vector<Case> cases = {
        {{empty, empty}, 4, 0},
        {{}, 1, 3},
        {{num(1), date(1), date(2)}, 1, 3},
        {{empty, text("x"), date(1), num(1)}, 1, 5},
        {{num(1)}, 2, 2},
        {{num(1)}, 3, 4},
        {{date(1), date(2), num(1), num(2)}, 4, 3},  // exactly half: no majority
        {{date(1), date(2), num(1)}, 4, 5},
        {{CellValue::fromTime(TimeOfDay{1, 2, 3}), empty}, 0, 6},
        {{num(1), text("a"), text("b"), CellValue::fromBoolean(true)}, 4, 2},
        {{CellValue::fromBoolean(true), CellValue::fromBoolean(false), num(1), text("a")}, 4, 4},
        {{text("a"), text("b"), text("c")}, 4, 2},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(detectValueType(cases[i].values, cases[i].hint), cases[i].kind) << i;
    }
    AsyncIndexManagerAdapter adapter(1);
    // A column of empty cells still gets an index entry, with kind 0.
    adapter.buildIndex(3, {empty, empty}, 4);
    EXPECT_TRUE(adapter.hasIndex(3));
    EXPECT_EQ(adapter.getAsyncManager().getIndexType(3), 0);
}

TEST(IndexManagerAdapterTest, PatternsRouteToContainsPrefixOrExact) {
    AsyncIndexManagerAdapter adapter(1);
    const ColumnValues column = texts({"Report", "airport", "portal", "port"});
    adapter.setDataProvider([&](uint64_t) { return column; });
    adapter.buildIndex(0, column, 2);
    // A leading % means contains, not ends with: "portal" in row 2 is found although it does not
    // end in "port".
    EXPECT_EQ(adapter.searchPattern(0, "%port"), (Rows{0, 1, 2, 3}));
    EXPECT_EQ(adapter.searchPattern(0, "%PORT%"), (Rows{0, 1, 2, 3}));
    EXPECT_EQ(adapter.searchPattern(0, "port%"), (Rows{2, 3}));
    EXPECT_EQ(adapter.searchPattern(0, "port"), Rows{3});
    // With the % taken away no text is left to look for, and the answer is no rows rather than all
    // of them.
    EXPECT_EQ(adapter.searchPattern(0, "%"), Rows{});
}

TEST(IndexManagerAdapterTest, IndexInformationAndHints) {
    AsyncIndexManagerAdapter adapter(1);
    EXPECT_FALSE(adapter.getIndexInfo(0).has_value());
    adapter.buildIndex(0, numbers({1, 2}), 1);
    adapter.buildIndex(1, {date(1), date(2)}, 4);
    const auto numeric = adapter.getIndexInfo(0);
    ASSERT_TRUE(numeric.has_value());
    EXPECT_EQ(numeric->kindName, "NUMERIC");
    // Exact figures, so a change in how the estimate is calculated shows up here and in the check
    // of column 1.
    EXPECT_EQ(numeric->estimatedBytes, 864u);
    EXPECT_FALSE(numeric->building);
    EXPECT_EQ(adapter.getIndexInfo(1)->kindName, "HASH");
    EXPECT_EQ(adapter.getIndexInfo(1)->estimatedBytes, 128u);

    // A dirty column is rebuilt with its remembered hint: numeric values
    // under the text hint stay a text index.
    adapter.buildIndex(2, numbers({1}), 2);
    adapter.markDirty(2);
    adapter.markDirty(0);
    // Column 1 is given numbers on purpose: were it rebuilt, its hint of 4 would turn it from kind
    // 5 into kind 3.
    adapter.rebuildDirtyIndexes({{2, numbers({5})}, {0, numbers({7})}, {1, numbers({9})}});
    EXPECT_EQ(adapter.getAsyncManager().getIndexType(2), 2);
    EXPECT_EQ(adapter.searchExact(0, num(7)), Rows{0});
    EXPECT_EQ(adapter.getAsyncManager().getIndexType(1), 5);  // not dirty: untouched

    // Hints travel with moves and swaps.
    adapter.moveColumn(2, 6);
    adapter.markDirty(6);
    adapter.rebuildDirtyIndexes({{6, numbers({5})}});
    // Without the hint carried over from column 2, the number 5 would be detected as kind 3.
    EXPECT_EQ(adapter.getAsyncManager().getIndexType(6), 2);
    adapter.clearAll();
    EXPECT_FALSE(adapter.hasIndex(0));
}
