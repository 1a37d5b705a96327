// Row edits and undo steps on tables in memory and in pages: rows inserted
// and deleted at the start, in the middle and at the end give the rows a
// caller expects, and their undo and redo give back the table exactly; the
// background undo and redo (ss_undo_async, ss_redo_async) of a Replace All,
// a paste, a fill and a row deletion leave what ss_undo and ss_redo leave;
// an undo of cells of one column leaves the other columns' indexes current;
// and an edit made while a background undo runs comes after it in the
// history.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "row_tables.h"
#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/persistence/csv_handler.h"

namespace {

using c_api_test::Rows;
using c_api_test::rowTableText;
using c_api_test::runToEnd;

constexpr int kColumns = c_api_test::kRowTableColumns;

// Replace All of the code "c3" by "RPL" in the code column, whole cells.
int32_t replaceCode(SS_Spreadsheet* handle, int* count) {
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, 1, -1, 1};
    return ss_replace_all(handle, "c3", "RPL", &options, count);
}

class HistoryStepsTest : public c_api_test::RowTableTest {
protected:
    // Runs a background step to its end; its result.
    static int32_t runAsync(SS_Spreadsheet* handle, bool redo) {
        return runToEnd(
            [&](AsyncOperation** op) { return redo ? ss_redo_async(handle, op) : ss_undo_async(handle, op); });
    }
};

TEST_F(HistoryStepsTest, RowEditsAnywhereAndTheirUndoAndRedoGiveTheExpectedRows) {
    struct Case {
        const char* name;
        int row;       // physical (row 0 is the header), or counted back from the row past the last
        bool fromEnd;
        int count;     // rows inserted (> 0) or deleted (< 0)
    };
    const Case cases[] = {
        {"delete at the start", 1, false, -2},
        {"insert at the start", 1, false, 3},
        {"insert in the middle", 9999, false, 3},
        {"delete across a page end", 9998, false, -4},
        {"insert before the last row", 1, true, 2},
        {"delete the last rows", 2, true, -2},
        {"insert after the last row", 0, true, 1},
    };
    for (bool paged : {false, true}) {
        SS_Spreadsheet* h = table(paged);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(paged ? "paged: " : "in memory: ") + c.name);
            const Rows before = read(h);
            const int row = c.fromEnd ? int(before.size()) - c.row : c.row;
            Rows expected = before;
            if (c.count > 0) {
                expected.insert(expected.begin() + row, size_t(c.count), std::vector<std::string>(kColumns));
                ASSERT_EQ(ss_insert_rows(h, row, c.count), 0) << ss_get_last_error(h);
            } else {
                expected.erase(expected.begin() + row, expected.begin() + row - c.count);
                ASSERT_EQ(ss_delete_rows(h, row, -c.count), 0) << ss_get_last_error(h);
            }
            trimEnd(expected);
            const Rows after = read(h);
            ASSERT_EQ(after.size(), expected.size());
            EXPECT_TRUE(after == expected);
            // The synchronous step, then the background one, both ways.
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            EXPECT_TRUE(read(h) == before);
            ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
            EXPECT_TRUE(read(h) == after);
            ASSERT_EQ(runAsync(h, false), 0) << ss_get_last_error(h);
            EXPECT_TRUE(read(h) == before);
            ASSERT_EQ(runAsync(h, true), 0) << ss_get_last_error(h);
            EXPECT_TRUE(read(h) == after);
        }
    }
}

// A row delete that removes no row (rows or spans wholly past the table,
// below row 0, or none at all) is no step: the redo waiting stays, and both
// stores answer it alike.
TEST_F(HistoryStepsTest, ADeleteThatRemovesNoRowIsNoStepOnEitherStore) {
    using Delete = std::function<int32_t(SS_Spreadsheet*, int32_t past)>;
    const auto listed = [](std::vector<int32_t> rows, bool onWorker) -> Delete {
        return [rows = std::move(rows), onWorker](SS_Spreadsheet* h, int32_t past) {
            std::vector<int32_t> given;
            for (int32_t row : rows) given.push_back(row >= 0 ? past + row : row);
            if (!onWorker) return ss_delete_rows_batch(h, given.data(), int32_t(given.size()));
            return runToEnd([&](AsyncOperation** op) {
                return ss_delete_rows_batch_async(h, given.data(), int32_t(given.size()), op);
            });
        };
    };
    const auto spans = [](std::vector<SS_RowSpan> spans) -> Delete {
        return [spans = std::move(spans)](SS_Spreadsheet* h, int32_t past) {
            std::vector<SS_RowSpan> given = spans;
            for (SS_RowSpan& span : given)
                if (span.first_row >= 0) span.first_row += past;
            return runToEnd([&](AsyncOperation** op) {
                return ss_delete_row_spans_async(h, given.data(), int32_t(given.size()), op);
            });
        };
    };
    struct Case {
        const char* name;
        Delete remove;  // rows counted from `past`, the first row past the table; negative ones as given
        int32_t code;
    };
    const Case cases[] = {
        {"rows from the first past the end",
         [](SS_Spreadsheet* h, int32_t past) { return ss_delete_rows(h, past, 5); }, 0},
        {"rows far past the end",
         [](SS_Spreadsheet* h, int32_t past) { return ss_delete_rows(h, past + 5000, 1); }, 0},
        {"a row past every row a table may hold",
         [](SS_Spreadsheet* h, int32_t) { return ss_delete_rows(h, 1048576, 3); }, SS_ERROR_OPERATION_FAILED},
        {"no rows", [](SS_Spreadsheet* h, int32_t) { return ss_delete_rows(h, 3, 0); }, SS_ERROR_INVALID_INDEX},
        {"a row below 0", [](SS_Spreadsheet* h, int32_t) { return ss_delete_rows(h, -1, 2); }, SS_ERROR_INVALID_INDEX},
        {"listed rows past the end", listed({0, 7, 0, 3}, false), 0},
        {"listed rows below 0", listed({-1, -5}, false), 0},
        {"listed rows past the end, on the worker", listed({0, 2}, true), 0},
        {"listed rows below 0, on the worker", listed({-3}, true), 0},
        {"a span past the end", spans({{0, 5}}), 0},
        {"spans past the end", spans({{10, 2}, {0, 3}, {1, 1}}), 0},
        {"a span below 0", spans({{-10, 5}}), 0},
        {"spans of no rows", spans({{-10, 0}, {3, -2}}), 0},
    };
    for (bool paged : {false, true}) {
        SS_Spreadsheet* h = table(paged, 300);
        SS_Range used{};
        ASSERT_EQ(ss_get_used_range(h, &used), 0);
        const int32_t past = used.end_row + 1;
        const Rows before = read(h);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(paged ? "paged: " : "in memory: ") + c.name);
            // A step taken back, its redo waiting.
            ASSERT_EQ(ss_insert_columns(h, 1, 1), 0) << ss_get_last_error(h);
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            ASSERT_EQ(ss_can_redo(h), 1);
            EXPECT_EQ(c.remove(h, past), c.code) << ss_get_last_error(h);
            EXPECT_EQ(ss_can_undo(h), 0);
            EXPECT_EQ(ss_can_redo(h), 1);
            EXPECT_TRUE(read(h) == before);
            // The redo is the column insert's.
            const int32_t redone = ss_redo(h);
            EXPECT_EQ(redone, 0) << ss_get_last_error(h);
            if (redone == 0) {
                SS_CellValue value{};
                ASSERT_EQ(ss_get_cell(h, 0, 2, &value), 0);
                EXPECT_STREQ(value.text, "code");
                ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            }
            ss_clear_history(h);
        }
    }
}

TEST_F(HistoryStepsTest, BackgroundUndoAndRedoOfEachStepLeaveWhatTheSynchronousOnesLeave) {
    struct Step {
        const char* name;
        std::function<int32_t(SS_Spreadsheet*)> edit;
    };
    const Step steps[] = {
        {"Replace All",
         [](SS_Spreadsheet* h) {
             int count = 0;
             int32_t code = replaceCode(h, &count);
             EXPECT_GT(count, 1000);
             return code;
         }},
        {"paste",
         [](SS_Spreadsheet* h) {
             std::vector<SS_CellValue> values;
             for (int i = 0; i < 6; ++i) values.push_back(c_api_test::textRecord(("p" + std::to_string(i)).c_str()));
             SS_Range range{9998, 1, 10000, 2};
             return ss_set_range_values(h, &range, values.data(), int32_t(values.size()));
         }},
        {"fill", [](SS_Spreadsheet* h) { return ss_fill_down(h, 5, 0, 10500, 2); }},
        {"row deletion", [](SS_Spreadsheet* h) { return ss_delete_rows(h, 7, 3); }},
    };
    for (bool paged : {false, true}) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(paged ? "paged: " : "in memory: ") + step.name);
            SS_Spreadsheet* h = table(paged);
            const Rows before = read(h);
            ASSERT_EQ(step.edit(h), 0) << ss_get_last_error(h);
            const Rows after = read(h);
            ASSERT_FALSE(after == before);
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(runAsync(h, false), 0) << ss_get_last_error(h);
                EXPECT_TRUE(read(h) == before);
                EXPECT_EQ(ss_can_undo(h), 0);
                ASSERT_EQ(runAsync(h, true), 0) << ss_get_last_error(h);
                EXPECT_TRUE(read(h) == after);
                EXPECT_EQ(ss_can_redo(h), 0);
            }
            // Nothing left to redo: the background step fails as ss_redo does.
            EXPECT_EQ(runAsync(h, true), SS_ERROR_OPERATION_FAILED);
            EXPECT_STREQ(ss_get_last_error(h), "Nothing to redo");
        }
    }
}

// A Replace All of more cells than an index takes as a patch leaves its
// column to a rebuild; its undo and redo change that column alone, and the
// indexes of the others stay current.
TEST_F(HistoryStepsTest, UndoAndRedoOfCellsOfOneColumnLeaveTheOtherIndexesCurrent) {
    SS_Spreadsheet* h = loadCsv(rowTableText(40000));
    ASSERT_EQ(ss_build_basic_indexes_all_columns(h), 0) << ss_get_last_error(h);
    auto& manager = spreadsheet::c_api::asyncAdapterOf(static_cast<SpreadsheetWrapper*>(h)->activeSheet.get())
                        ->getAsyncManager();
    manager.waitForAll();
    int count = 0;
    ASSERT_EQ(replaceCode(h, &count), 0) << ss_get_last_error(h);
    ASSERT_GT(count, int(spreadsheet::services::indexing::AsyncIndexManager::kRecordedChangeLimit));
    for (bool redo : {false, true}) {
        SCOPED_TRACE(redo ? "redo" : "undo");
        AsyncOperation* rebuild = nullptr;
        ASSERT_EQ(ss_rebuild_dirty_indexes_async(h, &rebuild), 0);
        while (!ss_async_is_complete(rebuild)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ss_async_destroy(rebuild);
        manager.waitForAll();
        ASSERT_FALSE(manager.isDirty(1));
        ASSERT_EQ(runAsync(h, redo), 0) << ss_get_last_error(h);
        EXPECT_TRUE(manager.isDirty(1));
        EXPECT_FALSE(manager.isDirty(0));
        EXPECT_FALSE(manager.isDirty(2));
    }
}

// A paged table's rows go in and out through the pages they fall in: after
// each edit, each undo and each redo it reads as the same table in memory
// with the same edits does, and its saved file, an exact search of its
// (indexed) code column and a filter of that column give the same answers.
TEST_F(HistoryStepsTest, RowEditsOfAPagedTableFollowTheSameTableInMemoryThroughUndoRedoSaveSearchAndFilter) {
    constexpr int kRows = 25000;
    SS_Spreadsheet* paged = table(true, kRows);
    SS_Spreadsheet* memory = table(false, kRows);
    for (SS_Spreadsheet* h : {paged, memory}) ASSERT_EQ(ss_build_basic_index_column(h, 1), 0) << ss_get_last_error(h);
    struct Edit {
        const char* name;
        int row;
        int count;  // inserted (> 0) or deleted (< 0)
    };
    std::vector<Edit> edits = {
        {"insert at the start", 1, 1},          {"insert across a page end", 9999, 3},
        {"delete across a page end", 9998, -4}, {"many rows at once", 15000, 1000},
        {"delete in the middle", 12000, -7},
    };
    for (int i = 0; i < 12; ++i) edits.push_back({"inserts into one page until it splits", 20000, 900});
    edits.push_back({"a delete that empties pages", 5000, -15000});
    edits.push_back({"insert near the end", kRows - 3212, 2});
    auto same = [&](const std::string& when) {
        const Rows expected = read(memory);
        const Rows got = read(paged);
        EXPECT_EQ(got.size(), expected.size()) << when;
        EXPECT_TRUE(got == expected) << when;
    };
    for (const Edit& edit : edits) {
        for (SS_Spreadsheet* h : {paged, memory}) {
            const int32_t code = edit.count > 0 ? ss_insert_rows(h, edit.row, edit.count)
                                                : ss_delete_rows(h, edit.row, -edit.count);
            ASSERT_EQ(code, 0) << edit.name << ": " << ss_get_last_error(h);
        }
        same(edit.name);
    }
    // A cell written into a row the edits made.
    for (SS_Spreadsheet* h : {paged, memory}) ASSERT_EQ(ss_set_cell_text(h, 2, 1, "c3"), 0);
    same("a cell written");
    const size_t steps = edits.size() + 1;
    for (size_t i = 0; i < steps; ++i) {
        for (SS_Spreadsheet* h : {paged, memory}) ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        same("undo " + std::to_string(i + 1));
    }
    for (size_t i = 0; i < steps; ++i) {
        for (SS_Spreadsheet* h : {paged, memory}) ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
        same("redo " + std::to_string(i + 1));
    }

    std::string saved[2];
    for (int k = 0; k < 2; ++k) {
        SS_Spreadsheet* h = k == 0 ? paged : memory;
        const std::string path = writeFile(k == 0 ? "saved_paged.csv" : "saved_memory.csv", "");
        ASSERT_EQ(ss_save_csv(h, path.c_str()), 0) << ss_get_last_error(h);
        std::ifstream in(path, std::ios::binary);
        saved[k].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A paged table's file ends with the empty rows its store holds past
        // the last used one (the padding's cleared cell), as it did before.
        while (saved[k].ends_with(",,\n")) saved[k].resize(saved[k].size() - 3);
    }
    EXPECT_GT(saved[1].size(), 100000u);
    EXPECT_TRUE(saved[0] == saved[1]);

    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    std::vector<int32_t> hits[2];
    std::vector<int32_t> shown[2];
    for (int k = 0; k < 2; ++k) {
        SS_Spreadsheet* h = k == 0 ? paged : memory;
        std::vector<SS_SearchResult> results(20000);
        int count = 0;
        ASSERT_EQ(ss_find_in_column(h, "c3", 1, &options, results.data(), int32_t(results.size()), &count), 0);
        for (int i = 0; i < count; ++i) hits[k].push_back(results[size_t(i)].row);
        ASSERT_EQ(ss_filter_apply_pattern(h, 1, "c5", false), 0) << ss_get_last_error(h);
        int32_t visible = 0;
        ASSERT_EQ(ss_get_visible_rows(h, nullptr, 0, &visible), 0);
        shown[k].resize(size_t(visible));
        ASSERT_EQ(ss_get_visible_rows(h, shown[k].data(), visible, &visible), 0);
    }
    EXPECT_GT(hits[1].size(), 1000u);
    EXPECT_TRUE(hits[0] == hits[1]);
    EXPECT_GT(shown[1].size(), 1000u);
    EXPECT_TRUE(shown[0] == shown[1]);
}

// The undo of a Replace All of many cells writes them in blocks with the
// readers let in between; an edit of one of its cells made meanwhile waits
// for the undo, so it is neither put back by it nor lost, and it is the next
// step to undo.
TEST_F(HistoryStepsTest, AnEditMadeWhileABackgroundUndoRunsComesAfterIt) {
    SS_Spreadsheet* h = loadCsv(rowTableText(120000));
    int count = 0;
    ASSERT_EQ(replaceCode(h, &count), 0) << ss_get_last_error(h);
    ASSERT_GT(count, 10000);  // in rows of two blocks of 100,000
    const int lastReplaced = 1 + 3 + 7 * ((120000 - 1 - 3) / 7);

    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_undo_async(h, &op), 0);
    // Once the undo has written a block it holds the writer side until its end.
    while (ss_async_get_progress(op) == 0.0f && !ss_async_is_complete(op))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(ss_set_cell_text(h, lastReplaced, 1, "edited"), 0) << ss_get_last_error(h);
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ss_async_get_result(op), 0);
    ss_async_destroy(op);

    SS_CellValue value{};
    ASSERT_EQ(ss_get_cell(h, lastReplaced, 1, &value), 0);
    EXPECT_STREQ(value.text, "edited");
    ASSERT_EQ(ss_get_cell(h, 4, 1, &value), 0);
    EXPECT_STREQ(value.text, "c3");
    // The edit dropped the undone Replace All's redo and is the one step left.
    EXPECT_EQ(ss_can_redo(h), 0);
    ASSERT_EQ(ss_undo(h), 0);
    ASSERT_EQ(ss_get_cell(h, lastReplaced, 1, &value), 0);
    EXPECT_STREQ(value.text, "c3");
    EXPECT_EQ(ss_can_undo(h), 0);
}

}  // namespace
