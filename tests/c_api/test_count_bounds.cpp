// Counts, sizes, lists and rectangles far past the table, given to the
// exports that take them: each is answered as the table stands (a delete
// past the end deletes to the end, an edit that cannot fit is refused with
// its message, a read or search fills no more than the table holds) and
// raises the process's peak memory by little, however large the count.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_api_fixture.h"
#include "support/process_memory.h"

namespace {

using c_api_test::CApiTest;

// As a count it makes start + count pass the 32-bit range for every start above 0, and as an
// inclusive last index it makes last + 1 do so.
constexpr int32_t kFar = INT32_MAX;
constexpr int32_t kBig = 100000000;
// Both corners belong to a range, so each side has 2,147,483,648 cells and the whole 2^62. Neither
// the side nor the area fits in an int32_t.
constexpr SS_Range kHuge{0, 0, kFar, kFar};
// The table: 5 rows of 3 columns.
constexpr int32_t kRows = 5, kColumns = 3;
// The first line is row 0 of the five, not an extra header. `expected` spells the same cells out
// again, and the search cases count the texts holding "1" (1, 10, 11 and 12), so a change here
// must be made in those places too.
const char* const kTable = "a,b,c\n1,2,3\n4,5,6\n7,8,9\n10,11,12\n";
// The most a call may raise the peak resident memory.
constexpr double kMostMiB = 50.0;

using Texts = std::vector<std::string>;

// The table's cells, row-major.
Texts cells(SS_Spreadsheet* h) {
    std::vector<SS_CellValue> values(kRows * kColumns);
    // The end row and column are inclusive: rows 0..4 by columns 0..2 are the 15 cells the buffer
    // holds.
    const SS_Range range{0, 0, kRows - 1, kColumns - 1};
    int32_t count = 0;
    EXPECT_EQ(ss_get_range_values(h, &range, values.data(), int32_t(values.size()), &count), 0);
    Texts texts;
    // Only the cells reported are copied, so a short read gives a shorter list and fails the
    // comparison with the 15 expected texts.
    for (int32_t i = 0; i < count; ++i) texts.emplace_back(values[size_t(i)].text);
    return texts;
}

// The loaded table's cells with the given rows removed (shifted up) and the
// columns from `keptColumns` on emptied.
Texts expected(std::vector<int> removedRows, int keptColumns = kColumns) {
    // Row-major, so row 2, column 1 is entry 2 * 3 + 1 = 7, the text "5".
    const Texts loaded{"a", "b", "c", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
    Texts rows;
    for (int row = 0; row < kRows; ++row) {
        // Rows are named by their place in the loaded table, before anything has shifted, and may
        // be given in any order.
        if (std::find(removedRows.begin(), removedRows.end(), row) != removedRows.end()) continue;
        for (int column = 0; column < kColumns; ++column)
            rows.push_back(column < keptColumns ? loaded[size_t(row * kColumns + column)] : "");
    }
    // `cells` reads the same 15 cells after each call, so rows lost at the bottom must appear as
    // empty texts: with row 2 removed, 12 texts are left and 3 empty ones are added.
    rows.resize(kRows * kColumns, "");
    return rows;
}

// Waits for an operation; its result, the operation destroyed.
int32_t finish(AsyncOperation* op) {
    // No case expects this value, so a start that answers 0 but gives no operation fails on its
    // code instead of being waited for.
    if (!op) return INT32_MIN;
    while (!ss_async_is_complete(op)) std::this_thread::yield();
    // The result has to be taken while the operation still exists; the next call ends it.
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

// One call on a freshly loaded table. An empty `message` demands that no error text is left, which
// is a stricter check than nullptr.
struct Case {
    const char* name;
    // The lambdas capture the long lists by reference, so building a case copies no list; the
    // lists must outlive the cases.
    std::function<int32_t(SS_Spreadsheet*)> call;
    int32_t code;
    // The last error after the call; nullptr: not looked at.
    const char* message;
    // The table's cells after the call.
    Texts after;
};

class CountBoundsTest : public CApiTest {};

TEST_F(CountBoundsTest, CountsPastTheTableAreAnsweredAsTheTableStandsWithoutMemoryByTheCount) {
    // Lists of many entries naming few rows, made before the memory is measured.
    std::vector<int32_t> longList(20000000, 2);
    // This entry and the next name no row, one far past the end and one below zero, and must be
    // passed over. The other entries all repeat row 2, which must be deleted once: deleting it
    // again after the shift would take the old row 3.
    longList[7] = kFar;
    longList[9] = -1;
    // 20,000,000 distinct rows past the table's end (from the fixed
    // 1,048,576 on), the table's rows 1 and 3 among them.
    std::vector<int32_t> farRows(20000000);
    // With no repeats, dropping duplicates would not shorten this list. It takes 20,000,000 * 4
    // bytes, about 76 MiB, so one more full copy made during a call would by itself exceed the 50
    // MiB allowed.
    for (size_t k = 0; k < farRows.size(); ++k) farRows[k] = 1048576 + static_cast<int32_t>(k);
    // Row 3 stands before row 1, so the list is not sorted. Both numbers mean rows as they were
    // before the call: if row 1 went first and the rest shifted, 3 would hit the old row 4.
    farRows[6000000] = 3;
    farRows[13000000] = 1;
    const Texts unchanged = expected({});
    const std::vector<Case> cases = {
        {"columns deleted from the first, 100,000,000 of them",
         [](SS_Spreadsheet* h) { return ss_delete_columns(h, 0, kBig); }, 0, "", expected({}, 0)},
        {"columns deleted from the second, as many as an int holds",
         [](SS_Spreadsheet* h) { return ss_delete_columns(h, 1, kFar); }, 0, "", expected({}, 1)},
        {"columns deleted on the worker, 2,000,000,000 of them",
         [](SS_Spreadsheet* h) {
             AsyncOperation* op = nullptr;
             const int32_t code = ss_delete_columns_async(h, 0, 2000000000, &op);
             // A refusal at the start is returned as it is, otherwise the worker's result, so one
             // expected code covers both ways of failing.
             return code != 0 ? code : finish(op);
         },
         0, nullptr, expected({}, 0)},
        {"100,000,000 columns inserted", [](SS_Spreadsheet* h) { return ss_insert_columns(h, 0, kBig); }, -11,
         "Invalid cell address: row=0, col=99999999", unchanged},
        {"columns inserted on the worker, as many as an int holds",
         [](SS_Spreadsheet* h) {
             // Inserted from column 1, the last new column is 1 + 2147483647 - 1 = 2147483647,
             // which still fits and is the one named in the message, while start + count would not
             // fit.
             AsyncOperation* op = nullptr;
             const int32_t code = ss_insert_columns_async(h, 1, kFar, &op);
             return code != 0 ? code : finish(op);
         },
         -11, "Invalid cell address: row=0, col=2147483647", unchanged},
        {"rows deleted from the third, as many as an int holds",
         [](SS_Spreadsheet* h) { return ss_delete_rows(h, 2, kFar); }, 0, "", expected({2, 3, 4})},
        {"rows inserted, as many as an int holds", [](SS_Spreadsheet* h) { return ss_insert_rows(h, 0, kFar); }, -11,
         "Invalid cell address: row=2147483647, col=0", unchanged},
        {"a list of 20,000,000 rows naming one row of the table",
         [&](SS_Spreadsheet* h) { return ss_delete_rows_batch(h, longList.data(), int32_t(longList.size())); }, 0,
         "", expected({2})},
        {"the same list deleted on the worker",
         [&](SS_Spreadsheet* h) {
             // `finish` waits before the lambda returns, so the worker's memory falls inside the
             // measured span and the list is alive while it runs.
             AsyncOperation* op = nullptr;
             const int32_t code = ss_delete_rows_batch_async(h, longList.data(), int32_t(longList.size()), &op);
             return code != 0 ? code : finish(op);
         },
         0, nullptr, expected({2})},
        {"a list of 20,000,000 rows past the table naming two of its rows",
         [&](SS_Spreadsheet* h) { return ss_delete_rows_batch(h, farRows.data(), int32_t(farRows.size())); }, 0, "",
         expected({1, 3})},
        {"the same rows past the table deleted on the worker",
         [&](SS_Spreadsheet* h) {
             AsyncOperation* op = nullptr;
             const int32_t code = ss_delete_rows_batch_async(h, farRows.data(), int32_t(farRows.size()), &op);
             return code != 0 ? code : finish(op);
         },
         0, nullptr, expected({1, 3})},
        {"a value written over every addressable cell",
         [](SS_Spreadsheet* h) { return ss_set_range_value(h, &kHuge, SS_VALUE_TEXT, "x", 0, false); }, -11,
         "Invalid cell address: row=2147483647, col=2147483647", unchanged},
        {"a value written over rectangles reaching past the rows",
         [](SS_Spreadsheet* h) {
             // The first rectangle lies wholly in the table and the second starts just below its
             // last row. The refusal must cover both: the cells of the first stay unwritten.
             const SS_Range ranges[] = {{0, 0, 1, 1}, {5, 0, kFar, 1}};
             return ss_set_ranges_value(h, ranges, 2, SS_VALUE_TEXT, "x", 0, false);
         },
         -11, "Invalid cell address: row=2147483647, col=1", unchanged},
        {"every addressable cell cleared", [](SS_Spreadsheet* h) { return ss_clear_range(h, &kHuge); }, -11,
         "Invalid cell address: row=2147483647, col=2147483647", unchanged},
        {"three values for every addressable cell",
         [](SS_Spreadsheet* h) {
             // The answer is about the number of values, not the -11 for the address that a single
             // value over the same rectangle gets.
             SS_CellValue values[3] = {};
             return ss_set_range_values(h, &kHuge, values, 3);
         },
         -3, "Not enough values for range", unchanged},
        {"every addressable cell read into 16",
         [](SS_Spreadsheet* h) {
             // Sixteen entries would hold the table's 15 cells, yet the read is refused: the room
             // is judged by the range asked for, not by the cells present.
             SS_CellValue values[16];
             int32_t count = 0;
             return ss_get_range_values(h, &kHuge, values, 16, &count);
         },
         -12, "Output buffer too small for range", unchanged},
        {"filled down to the last addressable row", [](SS_Spreadsheet* h) { return ss_fill_down(h, 0, 0, kFar, 2); },
         -11, "Invalid cell address: row=2147483647, col=2", unchanged},
        {"filled right to the last addressable column",
         [](SS_Spreadsheet* h) { return ss_fill_right(h, 0, 0, 2, kFar); }, -11,
         "Invalid cell address: row=2, col=2147483647", unchanged},
        {"a series continued by as many rows as an int holds",
         [](SS_Spreadsheet* h) { return ss_auto_fill(h, 0, 0, 1, 2, 0, kFar, 1); }, -11,
         "Invalid cell address: row=2147483647, col=2", unchanged},
        {"every addressable cell merged", [](SS_Spreadsheet* h) { return ss_merge_cells(h, 0, 0, kFar, kFar); }, -11,
         "Invalid cell address: row=2147483647, col=2147483647", unchanged},
        {"every addressable cell unmerged", [](SS_Spreadsheet* h) { return ss_unmerge_cells(h, 0, 0, kFar, kFar); },
         -11, "No merged cells found in the specified range", unchanged},
        {"a value written into a selection of every addressable cell",
         [](SS_Spreadsheet* h) {
             // Selecting the rectangle is accepted; it is the fill that is refused.
             EXPECT_EQ(ss_set_selection(h, &kHuge), 0);
             return ss_fill_selected(h, SS_VALUE_TEXT, "x", 0, false);
         },
         -11, "Invalid cell address: row=2147483647, col=2147483647", unchanged},
        {"a selection of every addressable cell emptied",
         [](SS_Spreadsheet* h) {
             // Unlike `ss_clear_range` over the same rectangle, which is refused, emptying the
             // selection succeeds and clears what the table holds.
             EXPECT_EQ(ss_set_selection(h, &kHuge), 0);
             return ss_delete_selected(h);
         },
         0, "", Texts(kRows * kColumns, "")},
        {"a selection of whole columns reaching past the sheet emptied",
         [](SS_Spreadsheet* h) {
             // The selection starts at column 1, so column 0 must keep its texts.
             const SS_Range columns{0, 1, kFar, kFar};
             EXPECT_EQ(ss_set_selection(h, &columns), 0);
             return ss_delete_selected(h);
         },
         0, "", expected({}, 1)},
        {"every addressable cell forgotten by the cell cache",
         [](SS_Spreadsheet* h) {
             // The call's effect shows only through a read: the table's last cell must still
             // answer "12".
             ss_invalidate_cache_range(h, &kHuge);
             SS_CellValue value;
             return ss_get_cell(h, 4, 2, &value) == 0 && std::string(value.text) == "12" ? 0 : -1;
         },
         0, nullptr, unchanged},
        {"the shown rows read into a buffer said to hold as many as an int",
         [](SS_Spreadsheet* h) {
             // The size passed is far above the real 16 entries, so the array is enough only
             // because no more than the table's 5 rows are written.
             int32_t rows[16];
             int32_t count = 0;
             const int32_t code = ss_get_visible_rows(h, rows, kFar, &count);
             return code != 0 ? code : count == kRows ? 0 : -1;
         },
         0, nullptr, unchanged},
        {"the hits of a search over every addressable cell into a buffer said to hold as many as an int",
         [](SS_Spreadsheet* h) {
             SS_SearchOptions options{};
             options.search_values = true;
             options.search_range = kHuge;
             SS_SearchResult hits[16];
             int count = 0;
             const int32_t code = ss_find_all(h, "1", &options, hits, kFar, &count);
             // The search matches parts of texts: "1" is found in 1, 10, 11 and 12, which makes
             // four hits.
             return code != 0 ? code : count == 4 ? 0 : -1;
         },
         0, nullptr, unchanged},
        {"the first hits of a column search, as many as an int holds",
         [](SS_Spreadsheet* h) {
             SS_SearchOptions options{};
             options.search_values = true;
             AsyncOperation* op = nullptr;
             if (int32_t code = ss_find_in_column_first_async(h, "1", 0, &options, kFar, &op); code != 0) return code;
             while (!ss_async_is_complete(op)) std::this_thread::yield();
             SS_SearchResult hits[16];
             int count = 0;
             // The hits belong to the operation and are fetched before it is destroyed.
             const int32_t code = ss_async_get_search_results(op, hits, kFar, &count);
             const int32_t result = ss_async_get_result(op);
             ss_async_destroy(op);
             // Column 0 holds a, 1, 4, 7 and 10, so two cells match. A failed fetch is reported
             // first, then a failed search, then a wrong count.
             return code != 0 ? code : result != 0 ? result : count == 2 ? 0 : -1;
         },
         0, nullptr, unchanged},
        {"a paste at the last addressable cell",
         [](SS_Spreadsheet* h) {
             // The pasted block is 2 by 2, so its last row and column are 2147483646 + 1 =
             // 2147483647, the largest int; one past them no longer fits.
             AsyncOperation* op = nullptr;
             const int32_t code = ss_paste_text_async(h, kFar - 1, kFar - 1, "a\tb\nc\td", &op);
             return code != 0 ? code : finish(op);
         },
         -11, "Pasted data exceeds table boundaries.", unchanged},
        {"a row moved to the last addressable row", [](SS_Spreadsheet* h) { return ss_move_row(h, 0, kFar); }, -11,
         "Failed to move row", unchanged},
        {"a column moved to the last addressable column", [](SS_Spreadsheet* h) { return ss_move_column(h, 0, kFar); },
         -11, nullptr, unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Many of the calls change the table, so each case gets its own.
        SS_Spreadsheet* h = loadCsv(kTable);
        ASSERT_EQ(cells(h), unchanged);
        // The peak covers the process's whole life: without the reset, the long lists and earlier
        // cases would already have raised it. The reset comes after the load, so loading is not
        // counted either.
        tamborix::support::resetMemoryPeak();
        const double before = tamborix::support::processMemoryMiB("VmRSS:");
        const int32_t code = c.call(h);
        // The error text is copied at once, because the later read of the cells and the destroy
        // use the same handle.
        const std::string message = ss_get_last_error(h);
        // Peak less the resident size before the call, so memory taken and given back within the
        // call counts too. It is read before `cells` allocates anything.
        const double rise = tamborix::support::processMemoryMiB("VmHWM:") - before;
        EXPECT_EQ(code, c.code) << message;
        if (c.message) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_LT(rise, kMostMiB);
        EXPECT_EQ(cells(h), c.after);
        ss_destroy(h);
        // The handle is already destroyed, so it must leave the fixture's list or it would be
        // destroyed again at teardown.
        handles_.pop_back();
    }
}

}  // namespace
