// The long steps of the history (range writes, pastes, fills, clears) taken
// back and done again on the worker (ss_undo_async, ss_redo_async) in
// slices, with readers let in between: each leaves the cells, column types
// and index answers that ss_undo and ss_redo leave, on a table in memory and
// one in pages; a read made at a slice boundary sees every row of the step
// either as it was or as it will be, with the step's progress only growing
// (also while a range write of a table in memory is made on the worker,
// whose cells, undo and redo match a plain model's);
// and a batch ended on the worker (ss_end_batch_async) is made in slices as
// one step. The undo and redo of a long set of rows deleted from a table in
// pages are read between their slices too: each row is whole, as it was or
// as it will be, and so are those of a long span and a set of rows deleted
// from a table in memory, whose undo restores cells, types and filters;
// column steps of a table in memory are seen whole; and a change made in
// slices drops the steps undone before it only when it records a step. The
// direct writes of the selection on a table in memory let readers in between
// pieces of a few thousand cells.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "boundary_reader.h"
#include "c_api_fixture.h"
#include "paged_table.h"

namespace {

using c_api_test::CApiTest;

// Enough rows that every step below spans several blocks of its command
// (32,768 cells a block; a paged table's follow its pages of 10,000 rows).
constexpr int kRows = 45000;
constexpr int kColumns = 4;

// A header, then rows "k<i>", "c<i % 7>", "<i * 3>", "t<i % 11>".
std::string tableText(int rows) {
    std::string text = "key,code,amount,tag\n";
    for (int i = 0; i < rows; ++i)
        text += "k" + std::to_string(i) + ",c" + std::to_string(i % 7) + "," + std::to_string(i * 3) + ",t" +
                std::to_string(i % 11) + "\n";
    return text;
}

// Reads the cells of a rectangle as texts, row-major, in one call.
std::vector<std::string> readRange(SS_Spreadsheet* handle, const SS_Range& range) {
    const size_t cells = size_t(range.end_row - range.start_row + 1) * size_t(range.end_col - range.start_col + 1);
    std::vector<SS_CellValue> values(cells);
    int32_t count = 0;
    EXPECT_EQ(ss_get_range_values(handle, &range, values.data(), int32_t(cells), &count), 0);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < count; ++i) texts.emplace_back(values[size_t(i)].text);
    return texts;
}

// What a caller sees of the table: every cell, each column's type, and the
// rows the code column's index gives for an exact find (the index built
// again first when the step left it out of date).
struct Seen {
    std::vector<std::string> cells;
    std::vector<int32_t> types;
    std::vector<int32_t> codeRows;

    bool operator==(const Seen&) const = default;
};

Seen see(SS_Spreadsheet* handle) {
    Seen seen;
    // In blocks well inside the handle's cell cache.
    for (int32_t first = 0; first <= kRows + 1; first += 1024) {
        std::vector<std::string> block = readRange(handle, SS_Range{first, 0, std::min(first + 1023, kRows + 1), kColumns - 1});
        seen.cells.insert(seen.cells.end(), block.begin(), block.end());
    }
    for (int32_t column = 0; column < kColumns; ++column) {
        int32_t type = -1;
        ss_get_column_type(handle, column, &type);
        seen.types.push_back(type);
    }
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    std::vector<SS_SearchResult> results(20000);
    int count = 0;
    EXPECT_EQ(ss_build_basic_index_column(handle, 1), 0) << ss_get_last_error(handle);
    EXPECT_EQ(ss_find_in_column_from_index(handle, "c3", 1, &options, results.data(), int32_t(results.size()), &count), 0)
        << ss_get_last_error(handle);
    for (int i = 0; i < count; ++i) seen.codeRows.push_back(results[size_t(i)].row);
    return seen;
}

// A step of the history, made through the interface.
struct Step {
    const char* name;
    std::function<int32_t(SS_Spreadsheet*)> make;
};

const std::vector<Step>& steps() {
    static const std::vector<Step> all = {
        {"range write",
         [](SS_Spreadsheet* h) {
             SS_Range range{3, 1, kRows - 2, 2};
             return ss_set_range_value(h, &range, SS_VALUE_TEXT, "filled", 0, false);
         }},
        {"range cleared",
         [](SS_Spreadsheet* h) {
             SS_Range range{2, 0, kRows - 10, 3};
             return ss_clear_range(h, &range);
         }},
        {"paste",
         [](SS_Spreadsheet* h) {
             std::vector<SS_CellValue> values;
             for (int i = 0; i < 2 * 40000; ++i)
                 values.push_back(c_api_test::textRecord(("p" + std::to_string(i % 13)).c_str()));
             SS_Range range{5, 1, 5 + 40000 - 1, 2};
             return ss_set_range_values(h, &range, values.data(), int32_t(values.size()));
         }},
        {"fill down", [](SS_Spreadsheet* h) { return ss_fill_down(h, 4, 0, kRows - 1, 3); }},
        {"fill right", [](SS_Spreadsheet* h) { return ss_fill_right(h, 1, 1, kRows, 3); }},
        // The amounts of rows 1-40,000 continued as a series into the tag column.
        {"series", [](SS_Spreadsheet* h) { return ss_auto_fill(h, 1, 2, 40000, 2, 1, 1, 1); }},
        {"repeated cells", [](SS_Spreadsheet* h) { return ss_auto_fill(h, 1, 0, 3, 0, 0, kRows - 10, 0); }},
    };
    return all;
}

class SlicedStepsTest : public CApiTest {
protected:
    // The table in memory or in pages (the file padded to the paged size
    // with bytes that cost no disk; the padding's one cell cleared), its
    // code column indexed.
    SS_Spreadsheet* table(bool paged, int rows = kRows) {
        SS_Spreadsheet* handle = nullptr;
        if (!paged) {
            handle = loadCsv(tableText(rows));
        } else {
            handle = ss_create();
            handles_.push_back(handle);
            c_api_test::loadPadded(handle, writeFile("paged.csv", tableText(rows)), rows + 1);
        }
        EXPECT_EQ(ss_build_basic_index_column(handle, 1), 0) << ss_get_last_error(handle);
        ss_clear_history(handle);
        return handle;
    }

    // Starts a step on the worker; nullptr when it did not start.
    static AsyncOperation* start(SS_Spreadsheet* handle, bool redo) {
        AsyncOperation* op = nullptr;
        EXPECT_EQ(redo ? ss_redo_async(handle, &op) : ss_undo_async(handle, &op), 0);
        return op;
    }

    // Waits for a step's end; its result.
    static int32_t finish(AsyncOperation* op) {
        while (!ss_async_is_complete(op)) std::this_thread::yield();
        EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
        const int32_t result = ss_async_get_result(op);
        ss_async_destroy(op);
        return result;
    }

    // A step on the worker with the readers let in at every break.
    static int32_t sliced(SS_Spreadsheet* handle, bool redo) {
        auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
        int breaks = 0;
        wrapper->historyStepBreakHook = [&](double) { ++breaks; };
        AsyncOperation* op = start(handle, redo);
        const int32_t result = op ? finish(op) : -1;
        wrapper->historyStepBreakHook = nullptr;
        EXPECT_GT(breaks, 0) << "the step took no break";
        return result;
    }
};

TEST_F(SlicedStepsTest, SlicedUndoAndRedoLeaveWhatTheWholeOnesLeave) {
    for (bool paged : {false, true}) {
        SS_Spreadsheet* h = table(paged);
        for (const Step& step : steps()) {
            SCOPED_TRACE(std::string(paged ? "paged: " : "in memory: ") + step.name);
            const Seen before = see(h);
            ASSERT_EQ(step.make(h), 0) << ss_get_last_error(h);
            const Seen after = see(h);
            ASSERT_FALSE(after.cells == before.cells);
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            EXPECT_TRUE(see(h) == before);
            ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
            EXPECT_TRUE(see(h) == after);
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(sliced(h, false), 0) << ss_get_last_error(h);
                EXPECT_TRUE(see(h) == before);
                ASSERT_EQ(sliced(h, true), 0) << ss_get_last_error(h);
                EXPECT_TRUE(see(h) == after);
            }
            // The table as it was for the next step.
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            ASSERT_TRUE(see(h) == before);
        }
    }
}

TEST_F(SlicedStepsTest, ABatchEndedOnTheWorkerIsMadeInSlicesAsOneStep) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = table(paged);
        const Seen before = see(h);
        auto* wrapper = static_cast<SpreadsheetWrapper*>(h);
        AsyncOperation* op = nullptr;
        // Without an open batch: refused at once, nothing started.
        EXPECT_EQ(ss_end_batch_async(h, &op), SS_ERROR_OPERATION_FAILED);
        EXPECT_STREQ(ss_get_last_error(h), "No active batch to end");
        EXPECT_EQ(op, nullptr);

        ASSERT_EQ(ss_begin_batch(h, "outer"), 0);
        ASSERT_EQ(ss_begin_batch(h, "inner"), 0);
        SS_Range range{3, 1, kRows - 2, 2};
        ASSERT_EQ(ss_set_range_value(h, &range, SS_VALUE_TEXT, "batched", 0, false), 0);
        // An inner level ends at once; the batch stays open and nothing is made.
        ASSERT_EQ(ss_end_batch_async(h, &op), 0);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(finish(op), 0);
        EXPECT_TRUE(see(h) == before);
        ASSERT_EQ(steps()[3].make(h), 0);  // a fill down queued too

        int breaks = 0;
        wrapper->historyStepBreakHook = [&](double) { ++breaks; };
        op = nullptr;
        ASSERT_EQ(ss_end_batch_async(h, &op), 0);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(finish(op), 0) << ss_get_last_error(h);
        wrapper->historyStepBreakHook = nullptr;
        EXPECT_GT(breaks, 0);
        const Seen after = see(h);
        EXPECT_EQ(after.cells[size_t(kRows - 2) * kColumns + 2], "batched");
        EXPECT_EQ(after.cells[size_t(kRows - 1) * kColumns + 3], after.cells[size_t(4) * kColumns + 3]);

        // One step takes both edits back and puts them back.
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        EXPECT_TRUE(see(h) == before);
        EXPECT_EQ(ss_can_undo(h), 0);
        ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
        EXPECT_TRUE(see(h) == after);
    }
}

// A few cells of one row batched with cells of far rows, the batch ended on
// the worker (and its undo and redo, and a paste of a few cells, made there
// too), while a reader of that row reads at every break the step takes and
// another reads it over and over: every read shows the row as it was before
// the step or as it is after it, never part of it, on a table in memory and
// one in pages. A batch of many cells still lets readers in between them.
TEST_F(SlicedStepsTest, AShortBatchOnTheWorkerIsSeenWholeByReadersOfItsRow) {
    constexpr int32_t kRow = 20000;
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = table(paged);
        const SS_Range rows{kRow, 0, kRow + 1, kColumns - 1};
        const auto readRows = [&] { return readRange(h, rows); };
        // Follows one step started by `start` with both readers; each read
        // must be `before` or what the step leaves.
        const auto followed = [&](const std::function<AsyncOperation*()>& start) {
            const std::vector<std::string> before = readRows();
            std::vector<std::vector<std::string>> freeReads;
            std::atomic<bool> done{false};
            std::thread free([&] {
                while (!done.load()) freeReads.push_back(readRows());
            });
            c_api_test::BoundaryReader reader(h, readRows);
            AsyncOperation* op = start();
            EXPECT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(h);
            done = true;
            free.join();
            const std::vector<std::string> after = readRows();
            EXPECT_NE(after, before);
            size_t partial = 0;
            for (const auto* reads : {&reader.reads, &freeReads})
                for (const std::vector<std::string>& read : *reads)
                    if (read != before && read != after) ++partial;
            EXPECT_EQ(partial, 0u) << "reads that saw part of the step";
        };
        for (int round = 0; round < 3; ++round) {
            const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
            followed([&] {
                EXPECT_EQ(ss_begin_batch(h, "Row"), 0);
                EXPECT_EQ(ss_set_cell_text(h, kRow, 3, a.c_str()), 0);
                EXPECT_EQ(ss_set_cell_text(h, kRows - 5, 0, a.c_str()), 0);
                EXPECT_EQ(ss_set_cell_text(h, kRow + 6, 2, a.c_str()), 0);
                EXPECT_EQ(ss_set_cell_text(h, kRow, 1, b.c_str()), 0);
                EXPECT_EQ(ss_set_cell_text(h, 3, 2, b.c_str()), 0);
                EXPECT_EQ(ss_set_cell_text(h, kRow + 1, 0, b.c_str()), 0);
                AsyncOperation* op = nullptr;
                EXPECT_EQ(ss_end_batch_async(h, &op), 0) << ss_get_last_error(h);
                return op;
            });
            followed([&] { return start(h, false); });
            followed([&] { return start(h, true); });
            followed([&] {
                AsyncOperation* op = nullptr;
                const std::string text = b + "\n" + a + "\n";
                EXPECT_EQ(ss_paste_text_async(h, kRow, 3, text.c_str(), &op), 0);
                return op;
            });
        }
        // Twenty cells, one a row: readers get in between them.
        const SS_Range band{kRow, 1, kRow + 19, 1};
        const std::vector<std::string> before = readRange(h, band);
        ASSERT_EQ(ss_begin_batch(h, "Long"), 0);
        for (int32_t row = kRow; row < kRow + 20; ++row) ASSERT_EQ(ss_set_cell_text(h, row, 1, "long"), 0);
        c_api_test::BoundaryReader reader(h, [&] { return readRange(h, band); });
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_end_batch_async(h, &op), 0) << ss_get_last_error(h);
        EXPECT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(h);
        c_api_test::expectWholeRowsChangingInTurn(reader.reads, before, readRange(h, band), 1);
    }
}

TEST_F(SlicedStepsTest, AReadBetweenSlicesSeesEachRowOfTheStepWholeAndProgressOnlyGrows) {
    for (bool paged : {false, true}) {
        // A paged slice is several pages: the paged table spans more of them.
        const int rows = paged ? 100000 : kRows;
        const SS_Range range{3, 1, rows - 2, 2};
        const size_t width = size_t(range.end_col - range.start_col + 1);
        SS_Spreadsheet* h = table(paged, rows);
        // The cells are read once before, so that what readers keep of them
        // would show if it were not forgotten between slices.
        const std::vector<std::string> old = readRange(h, range);
        ASSERT_EQ(ss_set_range_value(h, &range, SS_VALUE_TEXT, "filled", 0, false), 0) << ss_get_last_error(h);
        for (bool redo : {false, true}) {
            SCOPED_TRACE(std::string(paged ? "paged, " : "in memory, ") + (redo ? "redo" : "undo"));
            const std::vector<std::string> before = readRange(h, range);
            c_api_test::BoundaryReader reader(h, [&] { return readRange(h, range); });
            AsyncOperation* op = start(h, redo);
            ASSERT_NE(op, nullptr);
            reader.op = op;
            while (!ss_async_is_complete(op)) std::this_thread::yield();
            reader.stop();
            EXPECT_EQ(ss_async_get_result(op), 0) << ss_get_last_error(h);
            EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
            ss_async_destroy(op);
            const std::vector<std::string> target = readRange(h, range);
            ASSERT_EQ(target, redo ? std::vector<std::string>(old.size(), "filled") : old);

            // Each read: every row of the step as it was or as it will be,
            // and no row a later read sees unchanged again.
            c_api_test::expectWholeRowsChangingInTurn(reader.reads, before, target, width);
            // The progress moved before the end and never went back.
            reader.expectProgressMovedWithin();
        }
    }
}

// The window's Delete of a selection of a table in memory, and a text
// written over the same cells: runs of rows (as a filter leaves them) over
// columns with values in every row and columns with gaps, written by
// ss_set_ranges_value in a batch ended on the worker. A read at each break
// sees every row whole, as it was or as it will be; at the end the table
// holds a plain model's cells, and the undo and redo on the worker give the
// model's cells before and after.
TEST_F(SlicedStepsTest, ARangeWriteInMemoryOnTheWorkerIsSeenWholeAndLeavesAPlainModelsCells) {
    std::string text = "key,code,amount,tag\n";
    for (int i = 0; i < kRows; ++i)
        text += "k" + std::to_string(i) + "," + (i % 5 == 0 ? "" : "c" + std::to_string(i % 7)) + "," +
                std::to_string(i * 3) + "," + (i % 3 == 0 ? "" : "t" + std::to_string(i % 11)) + "\n";
    SS_Spreadsheet* h = loadCsv(text);
    ss_clear_history(h);
    const std::vector<std::string> loaded = see(h).cells;
    const std::vector<SS_Range> runs = {{2, 1, 20000, 3}, {20500, 1, kRows - 1, 3}};
    const SS_Range band{1, 1, kRows, 3};
    for (const char* written : {static_cast<const char*>(nullptr), "w"}) {
        SCOPED_TRACE(written ? "a text written" : "emptied");
        std::vector<std::string> model = loaded;
        for (const SS_Range& run : runs)
            for (int32_t row = run.start_row; row <= run.end_row; ++row)
                for (int32_t column = run.start_col; column <= run.end_col; ++column)
                    model[size_t(row) * kColumns + size_t(column)] = written ? written : "";
        const std::vector<std::string> bandBefore = readRange(h, band);
        ASSERT_EQ(ss_begin_batch(h, "Delete cells"), 0);
        ASSERT_EQ(ss_set_ranges_value(h, runs.data(), int32_t(runs.size()), written ? SS_VALUE_TEXT : SS_VALUE_EMPTY,
                                      written, 0, false),
                  0)
            << ss_get_last_error(h);
        c_api_test::BoundaryReader reader(h, [&] { return readRange(h, band); });
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_end_batch_async(h, &op), 0) << ss_get_last_error(h);
        EXPECT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(h);
        c_api_test::expectWholeRowsChangingInTurn(reader.reads, bandBefore, readRange(h, band), 3);
        EXPECT_TRUE(see(h).cells == model);

        ASSERT_EQ(finish(start(h, false)), 0) << ss_get_last_error(h);
        EXPECT_TRUE(see(h).cells == loaded);
        ASSERT_EQ(finish(start(h, true)), 0) << ss_get_last_error(h);
        EXPECT_TRUE(see(h).cells == model);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        ASSERT_TRUE(see(h).cells == loaded);
    }
}

// Runs an undo (a redo) on the worker with a read of `range` at every break;
// the reads, in order.
std::vector<std::vector<std::string>> readsAtBreaks(SS_Spreadsheet* h, const SS_Range& range, bool redo) {
    c_api_test::BoundaryReader reader(h, [&] { return readRange(h, range); });
    AsyncOperation* op = nullptr;
    EXPECT_EQ(redo ? ss_redo_async(h, &op) : ss_undo_async(h, &op), 0);
    if (!op) return {};
    EXPECT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(h);
    return std::move(reader.reads);
}

// The cells of row i of the table as loaded.
std::vector<std::string> loadedRow(int i) {
    return {"k" + std::to_string(i), "c" + std::to_string(i % 7), std::to_string(i * 3), "t" + std::to_string(i % 11)};
}

// Rows deleted in one step, then undone and redone with a reader at the
// breaks: half the rows of a table spread over all of it
// (ss_delete_rows_batch), on both stores, and a long span of a table in
// memory (ss_delete_rows). At each break every row reads whole. The span
// goes back a slice at a time from the first and is taken again from the
// last: the deleted rows that are back are the first ones of the step, more
// of them at each read of the undo, fewer at each of the redo. The rows
// apart go back and go again as one change (their pages swapped, or in one
// pass in memory): each read sees all of them or none.
TEST_F(SlicedStepsTest, AReadDuringASlicedUndoOfDeletedRowsSeesWholeRowsAndTheRowsBackFromTheFirst) {
    struct RowStep {
        const char* name;
        bool paged;
        bool span;
    };
    for (const RowStep& step : {RowStep{"a set in pages", true, false}, RowStep{"a set in memory", false, false},
                                RowStep{"a span in memory", false, true}}) {
        SCOPED_TRACE(step.name);
        SS_Spreadsheet* h = table(step.paged);
        std::vector<int32_t> rows;
        if (step.span) {
            for (int32_t row = 3; row <= 3 + 40000 - 1; ++row) rows.push_back(row);
            ASSERT_EQ(ss_delete_rows(h, 3, 40000), 0) << ss_get_last_error(h);
        } else {
            for (int32_t row = 2; row <= kRows; row += 2) rows.push_back(row);
            ASSERT_EQ(ss_delete_rows_batch(h, rows.data(), int32_t(rows.size())), 0) << ss_get_last_error(h);
        }
        // Data row r is loaded row r - 1.
        std::vector<bool> deleted(kRows, false);
        for (int32_t row : rows) deleted[size_t(row - 1)] = true;

        const SS_Range range{1, 0, kRows, kColumns - 1};
        for (bool redo : {false, true}) {
            SCOPED_TRACE(redo ? "redo" : "undo");
            const auto reads = readsAtBreaks(h, range, redo);
            ASSERT_GE(reads.size(), step.span ? 2u : 1u);
            size_t backBefore = redo ? rows.size() : 0;
            bool partly = false;
            for (size_t k = 0; k < reads.size(); ++k) {
                const std::vector<std::string>& read = reads[k];
                // The loaded rows each table row is, in order, then empty rows.
                std::vector<int> loaded;
                for (size_t row = 0; row * kColumns < read.size(); ++row) {
                    const std::vector<std::string> cells(read.begin() + std::ptrdiff_t(row * kColumns),
                                                         read.begin() + std::ptrdiff_t((row + 1) * kColumns));
                    if (cells == std::vector<std::string>(kColumns)) break;
                    ASSERT_EQ(cells[0].rfind('k', 0), 0u) << "read " << k << ", row " << row + 1;
                    const int i = std::stoi(cells[0].substr(1));
                    ASSERT_TRUE(cells == loadedRow(i)) << "read " << k << ", row " << row + 1 << " is not whole";
                    ASSERT_TRUE(loaded.empty() || i > loaded.back()) << "read " << k << ", row " << row + 1;
                    loaded.push_back(i);
                }
                // Every row kept is there; the deleted ones back are a first part of the step's.
                size_t back = 0;
                size_t kept = 0;
                for (int i : loaded) {
                    if (!deleted[size_t(i)]) {
                        ++kept;
                        continue;
                    }
                    ASSERT_EQ(i, rows[back] - 1) << "read " << k << ": a deleted row back out of turn";
                    ++back;
                }
                ASSERT_EQ(kept, size_t(kRows) - rows.size()) << "read " << k;
                if (!step.span) {
                    EXPECT_TRUE(back == 0 || back == rows.size()) << "read " << k << " sees " << back << " rows back";
                    continue;
                }
                if (redo) {
                    EXPECT_LE(back, backBefore) << "read " << k;
                } else {
                    EXPECT_GE(back, backBefore) << "read " << k;
                }
                backBefore = back;
                if (back > 0 && back < rows.size()) partly = true;
            }
            if (step.span) EXPECT_TRUE(partly) << "no read fell between two slices";
        }
    }
}

// A long span of a table in memory deleted and put back by its undo on the
// worker: every cell, each column's type and what the index finds are as
// before, and a column filter set before the delete shows the rows it
// showed; the redo leaves what the delete left.
TEST_F(SlicedStepsTest, TheUndoOfALongRowDeleteInMemoryRestoresCellsTypesAndFilter) {
    SS_Spreadsheet* h = table(false);
    ASSERT_EQ(ss_set_column_type(h, 2, SS_VALUE_NUMBER), 0) << ss_get_last_error(h);
    ss_clear_history(h);
    const Seen before = see(h);
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, "c3", false), 0) << ss_get_last_error(h);
    const auto visibleRows = [&] {
        std::vector<int32_t> visible(kRows + 2);
        int32_t count = 0;
        EXPECT_EQ(ss_get_visible_rows(h, visible.data(), int32_t(visible.size()), &count), 0);
        visible.resize(size_t(count));
        return visible;
    };
    const std::vector<int32_t> shown = visibleRows();
    ASSERT_GT(shown.size(), 1000u);

    ASSERT_EQ(ss_delete_rows(h, 2, 40000), 0) << ss_get_last_error(h);
    const std::vector<int32_t> shownAfterDelete = visibleRows();
    EXPECT_LT(shownAfterDelete.size(), shown.size());
    EXPECT_EQ(sliced(h, false), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(), shown);
    EXPECT_EQ(sliced(h, true), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(), shownAfterDelete);
    EXPECT_EQ(sliced(h, false), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(), shown);
    ASSERT_EQ(ss_filter_clear_all(h), 0);
    EXPECT_TRUE(see(h) == before);
}

// Column inserts and deletes of a long table in memory, and their undos and
// redos, made on the worker with a read of the table at every break the step
// takes: the deleted columns' cells leave and come back with their columns
// as the store holds them, so no read sees a row of the step half moved;
// each sees the whole table either as it was or as it will be. After each
// step the table reads as the same step made through the sync calls leaves it.
TEST_F(SlicedStepsTest, AColumnStepInMemoryIsSeenWholeAtEveryBreakAndEndsAsTheSyncOne) {
    SS_Spreadsheet* h = table(false);
    const SS_Range range{1, 0, kRows, kColumns + 1};
    struct ColumnStep {
        const char* name;
        std::function<int32_t(AsyncOperation**)> async;
        std::function<int32_t()> sync;
    };
    const std::vector<ColumnStep> columnSteps = {
        {"delete columns C:D", [&](AsyncOperation** op) { return ss_delete_columns_async(h, 2, 2, op); },
         [&] { return ss_delete_columns(h, 2, 2); }},
        {"its undo", [&](AsyncOperation** op) { return ss_undo_async(h, op); }, [&] { return ss_undo(h); }},
        {"its redo", [&](AsyncOperation** op) { return ss_redo_async(h, op); }, [&] { return ss_redo(h); }},
        {"its undo again", [&](AsyncOperation** op) { return ss_undo_async(h, op); }, [&] { return ss_undo(h); }},
        {"insert columns at C", [&](AsyncOperation** op) { return ss_insert_columns_async(h, 2, 2, op); },
         [&] { return ss_insert_columns(h, 2, 2); }},
        {"its undo", [&](AsyncOperation** op) { return ss_undo_async(h, op); }, [&] { return ss_undo(h); }},
        {"its redo", [&](AsyncOperation** op) { return ss_redo_async(h, op); }, [&] { return ss_redo(h); }},
    };
    // What the sync steps leave, one after another.
    std::vector<Seen> expected{see(h)};
    std::vector<std::vector<std::string>> expectedCells{readRange(h, range)};
    for (const ColumnStep& step : columnSteps) {
        ASSERT_EQ(step.sync(), 0) << step.name << ": " << ss_get_last_error(h);
        expected.push_back(see(h));
        expectedCells.push_back(readRange(h, range));
    }
    ASSERT_EQ(expectedCells[1][1], "c0");
    ASSERT_EQ(expectedCells[1][2], "");   // amount and tag gone
    ASSERT_EQ(expectedCells[5][5], "t0");  // the tag column moved to F
    while (ss_can_undo(h)) ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    ss_clear_history(h);
    ASSERT_TRUE(see(h) == expected[0]);

    for (size_t k = 0; k < columnSteps.size(); ++k) {
        SCOPED_TRACE(columnSteps[k].name);
        const std::vector<std::string>& before = expectedCells[k];
        const std::vector<std::string>& after = expectedCells[k + 1];
        c_api_test::BoundaryReader reader(h, [&] { return readRange(h, range); });
        AsyncOperation* op = nullptr;
        ASSERT_EQ(columnSteps[k].async(&op), 0) << ss_get_last_error(h);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(h);
        for (size_t read = 0; read < reader.reads.size(); ++read)
            EXPECT_TRUE(reader.reads[read] == before || reader.reads[read] == after) << "read " << read << " saw the step midway";
        EXPECT_TRUE(see(h) == expected[k + 1]);
    }
}


// A change made with readers let in between its slices (a Replace All over
// whole columns of a table in pages, a batch ended on the worker) drops the
// steps undone before it when it records a step of its own, and leaves them
// to be redone when it records none (a Replace All that finds nothing).
TEST_F(SlicedStepsTest, OnlyAChangeThatRecordsAStepDropsTheStepsUndoneBeforeIt) {
    SS_Spreadsheet* h = table(true);
    const Seen before = see(h);
    ASSERT_EQ(steps()[0].make(h), 0) << ss_get_last_error(h);
    const Seen written = see(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);

    SS_SearchOptions options{};
    options.search_values = true;
    options.search_range = SS_Range{-1, -1, -1, -1};
    int count = -1;
    ASSERT_EQ(ss_replace_all(h, "nowhere", "x", &options, &count), 0) << ss_get_last_error(h);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(ss_can_redo(h), 1);
    ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
    EXPECT_TRUE(see(h) == written);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);

    ASSERT_EQ(ss_replace_all(h, "c3", "z3", &options, &count), 0) << ss_get_last_error(h);
    EXPECT_GT(count, 0);
    EXPECT_EQ(ss_can_redo(h), 0);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    EXPECT_TRUE(see(h) == before);
    ASSERT_EQ(ss_can_redo(h), 1);

    // The tag column emptied by a batch ended on the worker.
    ASSERT_EQ(ss_begin_batch(h, "Delete cells"), 0);
    const SS_Range column{1, 3, kRows, 3};
    ASSERT_EQ(ss_set_ranges_value(h, &column, 1, SS_VALUE_EMPTY, nullptr, 0, false), 0) << ss_get_last_error(h);
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_end_batch_async(h, &op), 0) << ss_get_last_error(h);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(finish(op), 0) << ss_get_last_error(h);
    EXPECT_EQ(ss_can_redo(h), 0);
    EXPECT_EQ(readRange(h, SS_Range{kRows, 3, kRows, 3}), std::vector<std::string>{""});
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    EXPECT_TRUE(see(h) == before);
    EXPECT_EQ(ss_can_undo(h), 0);
}

// Every long write of a table in memory, made on the caller's thread or on
// the worker, and its undo and redo, lets the readers in after a few
// thousand cells' work at most, whatever the column's length: a range
// written over a column, two columns emptied, Replace All over a column,
// sync and on the worker. Each step is counted at its breaks (where the
// readers get in), then followed by a reader at every break, which sees
// each row as it was or as it will be.
TEST_F(SlicedStepsTest, AWriteInMemoryLetsReadersInAfterAFewThousandCellsWork) {
    using spreadsheet::history::RangeSnapshot;
    // Fewer cells a column than a range write's block held at once before.
    constexpr int32_t kLongRows = 30000;
    constexpr int64_t kMostCellsASlice = RangeSnapshot::kMemoryBlockCells * int64_t(RangeSnapshot::kMemoryBlocksTogether);
    const auto replaceAll = [](SS_Spreadsheet* h, bool worker) {
        SS_SearchOptions options{};
        options.match_case = true;
        options.search_values = true;
        options.search_range = SS_Range{0, 1, -1, 1};
        if (!worker) {
            int count = 0;
            return ss_replace_all(h, "c", "x", &options, &count);
        }
        AsyncOperation* op = nullptr;
        const int32_t started = ss_replace_all_async(h, "c", "x", &options, nullptr, nullptr, &op);
        return started != 0 ? started : finish(op);
    };
    struct Write {
        const char* name;
        int32_t firstColumn, lastColumn;
        std::function<int32_t(SS_Spreadsheet*, bool worker)> make;
    };
    const std::vector<Write> writes = {
        {"text over a column", 3, 3,
         [](SS_Spreadsheet* h, bool worker) {
             const SS_Range range{1, 3, kLongRows, 3};
             if (!worker) return ss_set_range_value(h, &range, SS_VALUE_TEXT, "over", 0, false);
             EXPECT_EQ(ss_begin_batch(h, "Column"), 0);
             EXPECT_EQ(ss_set_range_value(h, &range, SS_VALUE_TEXT, "over", 0, false), 0);
             AsyncOperation* op = nullptr;
             const int32_t started = ss_end_batch_async(h, &op);
             return started != 0 ? started : finish(op);
         }},
        {"two columns emptied", 2, 3,
         [](SS_Spreadsheet* h, bool worker) {
             const SS_Range range{1, 2, kLongRows, 3};
             if (!worker) return ss_set_range_value(h, &range, SS_VALUE_EMPTY, nullptr, 0, false);
             EXPECT_EQ(ss_begin_batch(h, "Columns"), 0);
             EXPECT_EQ(ss_set_range_value(h, &range, SS_VALUE_EMPTY, nullptr, 0, false), 0);
             AsyncOperation* op = nullptr;
             const int32_t started = ss_end_batch_async(h, &op);
             return started != 0 ? started : finish(op);
         }},
        {"Replace All over a column", 1, 1, replaceAll},
    };
    const auto stepHistory = [](SS_Spreadsheet* h, bool redo, bool worker) {
        if (!worker) return redo ? ss_redo(h) : ss_undo(h);
        AsyncOperation* op = nullptr;
        const int32_t started = redo ? ss_redo_async(h, &op) : ss_undo_async(h, &op);
        return started != 0 ? started : finish(op);
    };
    for (bool worker : {false, true}) {
        for (const Write& write : writes) {
            SCOPED_TRACE(std::string(write.name) + (worker ? ", on the worker" : ", sync"));
            SS_Spreadsheet* h = table(false, kLongRows);
            auto* wrapper = static_cast<SpreadsheetWrapper*>(h);
            const SS_Range written{1, write.firstColumn, kLongRows, write.lastColumn};
            const size_t width = size_t(write.lastColumn - write.firstColumn + 1);
            const int64_t cells = int64_t(kLongRows) * int64_t(width);
            const std::vector<std::string> before = c_api_test::rangeTexts(h, written);
            // The write, its undo and its redo, each counted at its breaks.
            const std::vector<std::pair<const char*, std::function<int32_t()>>> phases = {
                {"write", [&] { return write.make(h, worker); }},
                {"undo", [&] { return stepHistory(h, false, worker); }},
                {"redo", [&] { return stepHistory(h, true, worker); }},
            };
            for (const auto& [phase, make] : phases) {
                SCOPED_TRACE(phase);
                int breaks = 0;
                wrapper->historyStepBreakHook = [&](double) { ++breaks; };
                ASSERT_EQ(make(), 0) << ss_get_last_error(h);
                wrapper->historyStepBreakHook = nullptr;
                EXPECT_GE(int64_t(breaks), (cells + kMostCellsASlice - 1) / kMostCellsASlice - 1);
            }
            const std::vector<std::string> after = c_api_test::rangeTexts(h, written);
            ASSERT_NE(after, before);
            ASSERT_EQ(stepHistory(h, false, worker), 0) << ss_get_last_error(h);
            ASSERT_EQ(c_api_test::rangeTexts(h, written), before);
            // A reader at every break of the write sees whole rows.
            const auto read = [&] { return c_api_test::rangeTexts(h, written); };
            c_api_test::BoundaryReader reader(h, read);
            EXPECT_EQ(reader.followCall([&] { return write.make(h, worker); }), 0) << ss_get_last_error(h);
            EXPECT_EQ(read(), after);
            c_api_test::expectWholeRowsChangingInTurn(reader.reads, before, after, width);
        }
    }
}

// The direct writes of the selection on two long columns of a table in
// memory: filled (ss_fill_selected) with every row shown and with a filter
// showing a row in seven, and emptied (ss_delete_selected). Each takes a
// break, where the readers get in, after a piece of cells at most (a range
// write's block for a fill; a clear's piece), each piece alone here, and a
// reader at every break sees each row as it was or as it will be; the rows
// the filter hides keep their cells.
TEST_F(SlicedStepsTest, ADirectWriteOfTheSelectionInMemoryLetsReadersInAfterEachPiece) {
    constexpr int32_t kLongRows = 30000;
    struct PiecesAlone {
        size_t before = spreadsheet::history::boundBlocksTogether(1);
        ~PiecesAlone() { spreadsheet::history::boundBlocksTogether(before); }
    } alone;
    const SS_Range written{1, 2, kLongRows, 3};
    struct Case {
        bool fill, filtered;
        int64_t pieceCells;
    };
    for (const Case& write : {Case{true, false, spreadsheet::history::RangeSnapshot::kMemoryBlockCells},
                              Case{true, true, spreadsheet::history::RangeSnapshot::kMemoryBlockCells},
                              Case{false, false, spreadsheet::c_api::kSelectionClearPieceCells}}) {
        SCOPED_TRACE(std::string(write.fill ? "filled" : "emptied") + (write.filtered ? ", filtered" : ""));
        SS_Spreadsheet* h = table(false, kLongRows);
        ASSERT_EQ(ss_set_selection(h, &written), 0);
        if (write.filtered) {
            ASSERT_EQ(ss_filter_apply_pattern(h, 1, "c3", false), 0) << ss_get_last_error(h);
        }
        const std::vector<std::string> before = c_api_test::rangeTexts(h, written);
        // Physical row r holds item r - 1; the filter shows items i % 7 == 3.
        // (rangeTexts gives each cell as its type, then its text.)
        std::vector<std::string> target = before;
        int64_t shownCells = 0;
        for (int32_t row = 1; row <= kLongRows; ++row) {
            if (write.filtered && (row - 1) % 7 != 3) continue;
            shownCells += 2;
            for (size_t c = 0; c < 2; ++c) target[size_t(row - 1) * 2 + c] = write.fill ? "1over" : "0";
        }
        const auto read = [&] { return c_api_test::rangeTexts(h, written); };
        c_api_test::BoundaryReader reader(h, read);
        EXPECT_EQ(reader.followCall([&] {
            return write.fill ? ss_fill_selected(h, SS_VALUE_TEXT, "over", 0, false) : ss_delete_selected(h);
        }), 0) << ss_get_last_error(h);
        EXPECT_GE(int64_t(reader.reads.size()), (shownCells + write.pieceCells - 1) / write.pieceCells - 1);
        EXPECT_EQ(read(), target);
        c_api_test::expectWholeRowsChangingInTurn(reader.reads, before, target, 2);
    }
}

}  // namespace
