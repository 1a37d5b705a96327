// A column's fuzzy index after its cells changed (range writes, pastes and
// Replace All, their undo and redo) and one of the index builds or rebuilds
// of the interface ran: typo searches of a written text and of a text the
// table was loaded with, at once and on a worker, answer the rows a read of
// the cells gives, in memory and in pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "index_checks.h"
#include "indexing_flow.h"
#include "paged_table.h"

namespace {

using namespace c_api_test;

// More rows than a write takes into the indexes cell by cell: the writes
// below leave the column out of date, for a build to bring up to date.
constexpr int kRows = 6000;
constexpr int32_t kName = 1;
const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};

std::string tableText() {
    std::string text = "id,name,amount,cat,note,val\n";
    for (int row = 0; row < kRows; ++row) {
        text += std::to_string(row) + "," + kWords[row % 6] + "," + std::to_string(row * 3 % 1000) + "," +
                (row % 2 ? "x" : "y") + ",n" + std::to_string(row % 50) + "," + std::to_string(row % 7) + "\n";
    }
    return text;
}

// A typo search with one typo and the texts it finds: one the writes bring
// in, one the table was loaded with.
struct Query {
    const char* text;
    std::vector<std::string> finds;
};
const Query kQueries[] = {{"zzx", {"zzq", "zzr"}}, {"bravx", {"bravo"}}};
// Typo searches of texts the table was loaded with.
const Query kLoadedTexts[] = {{"bravx", {"bravo"}}, {"foxtrox", {"foxtrot"}}};

std::vector<int32_t> sortedRows(const SS_SearchResult* results, int count) {
    std::vector<int32_t> rows;
    for (int i = 0; i < count; ++i) rows.push_back(results[i].row);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The rows of the name column holding one of the texts, as a read gives them.
std::vector<int32_t> rowsRead(SS_Spreadsheet* handle, const std::vector<std::string>& texts) {
    const std::vector<std::string> cells = columnTexts(handle, kName);
    std::vector<int32_t> rows;
    for (const std::string& text : texts) {
        const std::vector<int32_t> holding = rowsHolding(cells, text);
        rows.insert(rows.end(), holding.begin(), holding.end());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Each typo search, first on a worker (which finds the index as the build
// left it), then at once, answers the rows the cells hold.
template <size_t N = std::size(kQueries)>
void expectTypoSearchesAsRead(SS_Spreadsheet* handle, const Query (&queries)[N] = kQueries) {
    std::vector<SS_SearchResult> results(kRows + 10);
    for (const Query& query : queries) {
        SCOPED_TRACE(query.text);
        const std::vector<int32_t> read = rowsRead(handle, query.finds);

        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_fuzzy_search_in_column_async(handle, query.text, kName, -1, SS_FUZZY_MODE_FAST, 1, &op), 0);
        ASSERT_EQ(indexing_flow_wait(op), 0);
        int count = 0;
        ASSERT_EQ(ss_async_get_search_results(op, results.data(), int32_t(results.size()), &count), 0);
        ss_async_destroy(op);
        EXPECT_EQ(sortedRows(results.data(), count), read) << "on a worker";

        count = 0;
        ASSERT_EQ(ss_fuzzy_search_in_column(handle, query.text, kName, -1, SS_FUZZY_MODE_FAST, 1, results.data(),
                                            int32_t(results.size()), &count),
                  0)
            << ss_get_last_error(handle);
        EXPECT_EQ(sortedRows(results.data(), count), read) << "at once";
    }
}

// Starts an operation and waits for its end: the starter's code, or the
// operation's result.
int32_t waited(const std::function<int32_t(AsyncOperation**)>& start) {
    AsyncOperation* op = nullptr;
    const int32_t started = start(&op);
    if (started != 0 || !op) return started;
    const int32_t result = indexing_flow_wait(op);
    ss_async_destroy(op);
    return result;
}

struct Step {
    const char* name;
    std::function<int32_t(SS_Spreadsheet*)> run;
};

// A typo search at once; its result code.
int32_t typoSearch(SS_Spreadsheet* handle, const char* text) {
    std::vector<SS_SearchResult> results(kRows + 10);
    int count = 0;
    return ss_fuzzy_search_in_column(handle, text, kName, -1, SS_FUZZY_MODE_FAST, 1, results.data(),
                                     int32_t(results.size()), &count);
}

const SS_Range kWritten{100, kName, 4399, kName};

// A range write, a typo search (which brings the fuzzy index up to date with
// the write) and the write's undo: the cells are as they were, the column
// out of date.
int32_t writeSearchAndUndo(SS_Spreadsheet* h) {
    if (int32_t code = ss_set_range_value(h, &kWritten, SS_VALUE_TEXT, "zzq", 0, false)) return code;
    if (int32_t code = typoSearch(h, "zzx")) return code;
    return ss_undo(h);
}

// Changes of the name column, each of more cells than a write takes into
// the indexes as it goes (so that the column is left out of date for the
// build after it), and their undo and redo.
const Step kChanges[] = {
    {"range write",
     [](SS_Spreadsheet* h) { return ss_set_range_value(h, &kWritten, SS_VALUE_TEXT, "zzq", 0, false); }},
    {"undo of the range write", [](SS_Spreadsheet* h) { return ss_undo(h); }},
    {"redo of the range write", [](SS_Spreadsheet* h) { return ss_redo(h); }},
    {"paste",
     [](SS_Spreadsheet* h) {
         std::string text;
         for (int row = 0; row < 4300; ++row) text += "zzr\n";
         return waited([&](AsyncOperation** op) { return ss_paste_text_async(h, 1500, kName, text.c_str(), op); });
     }},
    {"undo of the paste", [](SS_Spreadsheet* h) { return ss_undo(h); }},
    {"redo of the paste", [](SS_Spreadsheet* h) { return ss_redo(h); }},
    {"Replace All",
     [](SS_Spreadsheet* h) {
         SS_SearchOptions options{};
         options.search_range = SS_Range{0, kName, -1, kName};
         int count = 0;
         const int32_t code = ss_replace_all(h, "bravo", "zzq", &options, &count);
         EXPECT_GT(count, 0);
         return code;
     }},
    {"undo of the Replace All", [](SS_Spreadsheet* h) { return ss_undo(h); }},
    {"redo of the Replace All", [](SS_Spreadsheet* h) { return ss_redo(h); }},
    {"undo of the Replace All again", [](SS_Spreadsheet* h) { return ss_undo(h); }},
    // Back to the cells as loaded: each build meets the same changes.
    {"undo of the paste again", [](SS_Spreadsheet* h) { return ss_undo(h); }},
    {"undo of the range write again", [](SS_Spreadsheet* h) { return ss_undo(h); }},
    {"range write, a typo search, and its undo", writeSearchAndUndo},
};

// Every index build and rebuild of the interface that may reach the name column.
const Step kBuilds[] = {
    {"basic", [](SS_Spreadsheet* h) { return ss_build_basic_index_column(h, kName); }},
    {"basic on a worker",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_build_basic_index_column_async(h, kName, op); });
     }},
    {"basic, all columns", [](SS_Spreadsheet* h) { return ss_build_basic_indexes_all_columns(h); }},
    {"basic, all columns on a worker",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_build_basic_indexes_all_columns_async(h, op); });
     }},
    {"all columns", [](SS_Spreadsheet* h) { return ss_build_indexes_all_columns(h); }},
    {"all columns on a worker",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_build_indexes_all_columns_async(h, op); });
     }},
    {"text key", [](SS_Spreadsheet* h) { return ss_build_art_index_column(h, kName); }},
    {"text key on a worker",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_build_art_index_column_async(h, kName, op); });
     }},
    {"typed, text key", [](SS_Spreadsheet* h) { return ss_build_index_with_type_column(h, kName, "art"); }},
    {"typed, fuzzy", [](SS_Spreadsheet* h) { return ss_build_index_with_type_column(h, kName, "HMT"); }},
    {"typed on a worker, text key",
     [](SS_Spreadsheet* h) {
         return waited(
             [&](AsyncOperation** op) { return ss_build_index_with_type_column_async(h, kName, "art", op); });
     }},
    {"dirty rebuild",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_rebuild_dirty_indexes_async(h, op); });
     }},
    {"rebuild of all columns",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_rebuild_all_indexes_async(h, op); });
     }},
    {"rebuild of the column",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_rebuild_column_index_async(h, kName, nullptr, op); });
     }},
    {"rebuild of the column's text key",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_rebuild_column_index_async(h, kName, "art", op); });
     }},
};

// The builds of the fuzzy index itself.
const Step kFuzzyBuilds[] = {
    {"fuzzy", [](SS_Spreadsheet* h) { return ss_build_hmt_index_column(h, kName); }},
    {"fuzzy on a worker",
     [](SS_Spreadsheet* h) {
         return waited([&](AsyncOperation** op) { return ss_build_hmt_index_column_async(h, kName, op); });
     }},
    {"fuzzy, all text columns", [](SS_Spreadsheet* h) { return ss_build_all_hmt_indexes_DEPRECATED(h); }},
};

class FuzzyAfterBuildsTest : public CApiTest, public ::testing::WithParamInterface<bool> {
protected:
    // The table loaded as the window loads it, its name column given a fuzzy index.
    SS_Spreadsheet* loadTable(const std::string& name = "table.csv") {
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        const std::string path = writeFile(name, tableText());
        if (GetParam()) {
            loadPadded(handle, path, kRows + 1, true);
        } else {
            EXPECT_EQ(loadWithIndexes(handle, path), 0) << ss_get_last_error(handle);
        }
        EXPECT_EQ(ss_build_hmt_index_column(handle, kName), 0) << ss_get_last_error(handle);
        return handle;
    }
};

TEST_P(FuzzyAfterBuildsTest, TypoSearchesAnswerTheCellsAfterEveryBuild) {
    SS_Spreadsheet* h = loadTable();
    expectTypoSearchesAsRead(h);
    for (const Step& build : kBuilds) {
        SCOPED_TRACE(build.name);
        for (const Step& change : kChanges) {
            SCOPED_TRACE(change.name);
            ASSERT_EQ(change.run(h), 0) << ss_get_last_error(h);
            ASSERT_EQ(build.run(h), 0) << ss_get_last_error(h);
            ASSERT_EQ(ss_has_hmt_index(h, kName), 1);
            expectTypoSearchesAsRead(h);
        }
    }
}

// The build of every column that takes the indexes of a column back from
// the index cache, its cells being those it cached them for again.
TEST_P(FuzzyAfterBuildsTest, IndexesTakenFromTheCacheLeaveTypoSearchesAnsweringTheCells) {
    SS_Spreadsheet* h = loadTable();
    ASSERT_EQ(ss_build_indexes_all_columns(h), 0) << ss_get_last_error(h);
    ASSERT_EQ(writeSearchAndUndo(h), 0) << ss_get_last_error(h);
    SS_IndexCacheStats before{};
    ASSERT_EQ(ss_cache_get_stats(h, &before), 0);
    ASSERT_EQ(ss_build_indexes_all_columns(h), 0) << ss_get_last_error(h);
    SS_IndexCacheStats after{};
    ASSERT_EQ(ss_cache_get_stats(h, &after), 0);
    EXPECT_EQ(after.hits - before.hits, 6) << "every column, the name column too, from the cache";
    int32_t dirty = -1;
    ASSERT_EQ(ss_has_dirty_indexes(h, &dirty), 0);
    EXPECT_EQ(dirty, 0);
    expectTypoSearchesAsRead(h);
}

// The name column given a number in just under and just over half its rows
// by one range write (the builds after it may take the column for a number
// column), then each build run twice: typo searches of the texts left in the
// rows below answer the rows a read of the cells gives, and the column keeps
// its fuzzy index. A fuzzy build may refuse a column no longer taken for
// text (-14), its index staying as it was. The write's undo and a rebuild of
// the column bring the texts back before the next build.
TEST_P(FuzzyAfterBuildsTest, TextsLeftInAColumnTurnedMostlyNumbersAreFoundAfterEveryBuild) {
    std::vector<Step> builds(std::begin(kBuilds), std::end(kBuilds));
    builds.insert(builds.end(), std::begin(kFuzzyBuilds), std::end(kFuzzyBuilds));
    for (const int numbers : {kRows / 2 - 1, kRows / 2 + 1}) {
        SCOPED_TRACE("numbers in " + std::to_string(numbers) + " rows");
        SS_Spreadsheet* h = loadTable("table" + std::to_string(numbers) + ".csv");
        for (const Step& build : builds) {
            SCOPED_TRACE(build.name);
            const SS_Range written{1, kName, numbers, kName};
            ASSERT_EQ(ss_set_range_value(h, &written, SS_VALUE_NUMBER, nullptr, 700000, false), 0)
                << ss_get_last_error(h);
            const bool fuzzyBuild = std::string(build.name).find("fuzzy") != std::string::npos;
            for (int run = 0; run < 2; ++run) {
                SCOPED_TRACE("run " + std::to_string(run + 1));
                const int32_t code = build.run(h);
                if (fuzzyBuild && code != 0) {
                    EXPECT_EQ(code, -14) << ss_get_last_error(h);
                } else {
                    EXPECT_EQ(code, 0) << ss_get_last_error(h);
                }
                EXPECT_EQ(ss_has_hmt_index(h, kName), 1);
                for (const Query& left : kLoadedTexts) EXPECT_FALSE(rowsRead(h, left.finds).empty()) << left.text;
                expectTypoSearchesAsRead(h, kLoadedTexts);
            }
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            ASSERT_EQ(waited([&](AsyncOperation** op) { return ss_rebuild_column_index_async(h, kName, nullptr, op); }),
                      0);
        }
        handles_.pop_back();
        ss_destroy(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, FuzzyAfterBuildsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InPages" : "InMemory";
                         });

}  // namespace
