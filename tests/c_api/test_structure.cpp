// Rows and columns through the C interface: inserts, deletes, the column
// order, row moves, and the row filters that must keep naming the same
// table rows after every row edit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "paged_table.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "structure_flow.h"
#include "structure_support.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using structure_test::cellText;
using structure_test::columnTexts;
using structure_test::withTable;
using Texts = std::vector<std::string>;

// A header and rows r1 .. r<rows> in column A, their numbers in column B.
std::string numberedTable(int rows) {
    std::string csv = "name,number\n";
    for (int row = 1; row <= rows; ++row) csv += "r" + std::to_string(row) + "," + std::to_string(row) + "\n";
    return csv;
}

void undoOnce(SS_Spreadsheet* handle) { ASSERT_EQ(ss_undo(handle), SS_OK) << ss_get_last_error(handle); }

// The physical rows shown at logical rows 0, 1, ...
std::vector<int32_t> shownRows(SS_Spreadsheet* handle) {
    std::vector<int32_t> rows;
    withTable(handle, [&](SpreadsheetWrapper& w) {
        for (int32_t logical = 0;; ++logical) {
            int32_t physical = spreadsheet::c_api::logicalToPhysicalLocked(&w, logical);
            if (physical < 0) break;
            rows.push_back(physical);
        }
    });
    return rows;
}

// Texts of column A at the shown rows.
Texts shownTexts(SS_Spreadsheet* handle) {
    Texts texts;
    for (int32_t row : shownRows(handle)) texts.push_back(cellText(handle, row, 0));
    return texts;
}

TEST_F(CApiTest, StructureArgumentsAreCheckedBeforeAnythingElse) {
    SS_Spreadsheet* handle = loadCsv(numberedTable(3));
    ASSERT_EQ(ss_swap_columns(handle, 0, 800), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Failed to swap columns");

    const int32_t rows[] = {1};
    int32_t out = 0;
    AsyncOperation* op = nullptr;
    struct Case {
        const char* what;
        int32_t result;
        int32_t expected;
    } cases[] = {
        {"insert (3, 0)", ss_insert_rows(handle, 3, 0), SS_ERROR_INVALID_INDEX},
        {"insert (-1, 1)", ss_insert_rows(handle, -1, 1), SS_ERROR_INVALID_INDEX},
        {"delete (1, -2)", ss_delete_rows(handle, 1, -2), SS_ERROR_INVALID_INDEX},
        {"insert columns (-1, 1)", ss_insert_columns(handle, -1, 1), SS_ERROR_INVALID_INDEX},
        {"delete columns (0, 0)", ss_delete_columns(handle, 0, 0), SS_ERROR_INVALID_INDEX},
        {"move column (-1, 0)", ss_move_column(handle, -1, 0), SS_ERROR_INVALID_INDEX},
        {"swap columns (0, -1)", ss_swap_columns(handle, 0, -1), SS_ERROR_INVALID_INDEX},
        {"move row (-1, 2)", ss_move_row(handle, -1, 2), SS_ERROR_INVALID_INDEX},
        {"swap rows (1, -1)", ss_swap_rows(handle, 1, -1), SS_ERROR_INVALID_INDEX},
        {"batch of 0", ss_delete_rows_batch(handle, rows, 0), SS_ERROR_NULL_POINTER},
        {"batch without rows", ss_delete_rows_batch(handle, nullptr, 1), SS_ERROR_NULL_POINTER},
        {"null handle", ss_insert_rows(nullptr, 0, 1), SS_ERROR_NULL_POINTER},
        {"insert on the worker (3, 0)", ss_insert_rows_async(handle, 3, 0, &op), SS_ERROR_INVALID_INDEX},
        {"insert on the worker (-1, 1)", ss_insert_rows_async(handle, -1, 1, &op), SS_ERROR_INVALID_INDEX},
        {"insert on the worker, null handle", ss_insert_rows_async(nullptr, 0, 1, &op), SS_ERROR_NULL_POINTER},
        {"insert on the worker, null out", ss_insert_rows_async(handle, 0, 1, nullptr), SS_ERROR_NULL_POINTER},
        {"null out", ss_is_column_order_dirty(handle, nullptr), SS_ERROR_NULL_POINTER},
        {"null handle commit", ss_commit_column_order(nullptr), SS_ERROR_NULL_POINTER},
        {"null handle dirty", ss_is_column_order_dirty(nullptr, &out), SS_ERROR_NULL_POINTER},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(op, nullptr) << "a refused call made an operation";
    // None of them touched the table or the last error.
    EXPECT_EQ(columnTexts(handle, 0, 4), (Texts{"name", "r1", "r2", "r3"}));
    EXPECT_EQ(ss_get_last_error_code(handle), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Failed to swap columns");
}

TEST_F(CApiTest, RowInsertsAndDeletesMoveCellsAsUndoableSteps) {
    SS_Spreadsheet* handle = loadCsv(numberedTable(4));
    ASSERT_EQ(ss_insert_rows(handle, 2, 2), SS_OK);
    EXPECT_EQ(columnTexts(handle, 0, 7), (Texts{"name", "r1", "", "", "r2", "r3", "r4"}));
    ASSERT_EQ(ss_delete_rows(handle, 1, 3), SS_OK);
    EXPECT_EQ(columnTexts(handle, 0, 5), (Texts{"name", "r2", "r3", "r4", ""}));
    EXPECT_EQ(structure_test::wrapperOf(handle)->rowOperationCount, 2u);

    undoOnce(handle);
    EXPECT_EQ(columnTexts(handle, 0, 7), (Texts{"name", "r1", "", "", "r2", "r3", "r4"}));
    undoOnce(handle);
    EXPECT_EQ(columnTexts(handle, 0, 5), (Texts{"name", "r1", "r2", "r3", "r4"}));

    // Rows that would not fit in the table are refused before anything moves.
    EXPECT_EQ(ss_insert_rows(handle, 1048575, 2), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid cell address: row=1048576, col=0");
    EXPECT_EQ(ss_insert_rows(handle, 1, 2147483647), SS_ERROR_OPERATION_FAILED);
    // On the worker the same refusal is the operation's result, with its message.
    AsyncOperation* refused = nullptr;
    ASSERT_EQ(ss_insert_rows_async(handle, 1048575, 2, &refused), SS_OK);
    while (!ss_async_is_complete(refused)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ss_async_get_result(refused), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid cell address: row=1048576, col=0");
    ss_async_destroy(refused);
    EXPECT_EQ(ss_delete_rows(handle, 1048576, 1), SS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(columnTexts(handle, 0, 5), (Texts{"name", "r1", "r2", "r3", "r4"}));
    EXPECT_EQ(structure_test::wrapperOf(handle)->rowOperationCount, 2u);
    // A successful call clears the last error.
    EXPECT_EQ(ss_delete_rows(handle, 4, 100), SS_OK);
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
    EXPECT_EQ(columnTexts(handle, 0, 5), (Texts{"name", "r1", "r2", "r3", ""}));
}

TEST_F(CApiTest, ColumnInsertsAndDeletesKeepTypesWithTheirColumns) {
    SS_Spreadsheet* handle = loadCsv("a,b,c\n1,2,3\n");
    ASSERT_EQ(ss_set_column_date_format(handle, 1, "dd.MM.yyyy"), SS_OK);
    ASSERT_EQ(ss_insert_columns(handle, 1, 2), SS_OK);
    EXPECT_EQ(cellText(handle, 0, 3), "b");
    int32_t has = -1;
    ASSERT_EQ(ss_column_has_type_spec(handle, 3, &has), SS_OK);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(ss_delete_columns(handle, 0, 3), SS_OK);
    EXPECT_EQ(cellText(handle, 0, 0), "b");
    EXPECT_EQ(cellText(handle, 0, 1), "c");
    EXPECT_EQ(ss_insert_columns(handle, 700, 3), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid cell address: row=0, col=702");
    undoOnce(handle);
    EXPECT_EQ(cellText(handle, 0, 0), "a");
    EXPECT_EQ(cellText(handle, 0, 3), "b");
}

TEST_F(CApiTest, RowBatchDeleteSkipsNegativesAndIsOneStep) {
    SS_Spreadsheet* handle = loadCsv(numberedTable(9));
    const int32_t rows[] = {7, -1, 3};
    ASSERT_EQ(ss_delete_rows_batch(handle, rows, 3), SS_OK);
    EXPECT_EQ(columnTexts(handle, 0, 9), (Texts{"name", "r1", "r2", "r4", "r5", "r6", "r8", "r9", ""}));
    undoOnce(handle);
    EXPECT_EQ(columnTexts(handle, 0, 10), (Texts{"name", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}));

    uint64_t steps = 0;
    withTable(handle, [&](SpreadsheetWrapper& w) { steps = w.historyService->getHistorySize(); });
    const int32_t negatives[] = {-1, -2};
    EXPECT_EQ(ss_delete_rows_batch(handle, negatives, 2), SS_OK);
    withTable(handle, [&](SpreadsheetWrapper& w) { EXPECT_EQ(w.historyService->getHistorySize(), steps); });
    EXPECT_EQ(cellText(handle, 9, 0), "r9");
}

// A long list out of order, with repeats and entries outside the table, is
// read during the call and put in order on the worker: the rows it names
// go, whatever the caller's buffer holds once the call returned, and the
// undo brings them back.
TEST_F(CApiTest, ALongListOutOfOrderDeletedOnTheWorkerDeletesTheRowsItNames) {
    constexpr int kRows = 150000;
    SS_Spreadsheet* handle = loadCsv(numberedTable(kRows));
    // Every even row from the last down, twice over (past the size at which
    // a list out of order is compacted while read), and a row past the end.
    std::vector<int32_t> listed;
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t row = kRows - kRows % 2; row >= 2; row -= 2) listed.push_back(row);
    listed.insert(listed.begin() + 1000, {-1, kRows + 5, 7});
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_delete_rows_batch_async(handle, listed.data(), int32_t(listed.size()), &op), SS_OK);
    std::fill(listed.begin(), listed.end(), 1);
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ss_async_get_result(op), SS_OK) << ss_get_last_error(handle);
    ss_async_destroy(op);
    // Left: the header and the odd rows but 7, in order.
    Texts expected = {"name"};
    for (int row = 1; row <= kRows; row += 2)
        if (row != 7) expected.push_back("r" + std::to_string(row));
    expected.push_back("");
    EXPECT_EQ(columnTexts(handle, 0, int32_t(expected.size())), expected);
    undoOnce(handle);
    Texts all = {"name"};
    for (int row = 1; row <= kRows; ++row) all.push_back("r" + std::to_string(row));
    EXPECT_EQ(columnTexts(handle, 0, int32_t(all.size())), all);
}

TEST_F(CApiTest, ColumnOrderMovesUntilCommitted) {
    SS_Spreadsheet* handle = loadCsv("a,b,c\n1,2,3\n");
    int32_t dirty = -1;
    ASSERT_EQ(ss_is_column_order_dirty(handle, &dirty), SS_OK);
    EXPECT_EQ(dirty, 0);
    ASSERT_EQ(ss_move_column(handle, 2, 0), SS_OK);
    ASSERT_EQ(ss_is_column_order_dirty(handle, &dirty), SS_OK);
    EXPECT_EQ(dirty, 1);
    EXPECT_EQ(columnTexts(handle, 1, 2), (Texts{"a", "1"}));
    EXPECT_EQ(cellText(handle, 0, 0), "c");

    ASSERT_EQ(ss_commit_column_order(handle), SS_OK);
    ASSERT_EQ(ss_is_column_order_dirty(handle, &dirty), SS_OK);
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(cellText(handle, 0, 0), "c");
    EXPECT_EQ(cellText(handle, 0, 1), "a");
    EXPECT_EQ(cellText(handle, 1, 2), "2");
    EXPECT_EQ(ss_commit_column_order(handle), SS_OK);

    ASSERT_EQ(ss_swap_columns(handle, 0, 2), SS_OK);
    EXPECT_EQ(cellText(handle, 0, 0), "b");
    EXPECT_EQ(cellText(handle, 0, 2), "c");
}

// Six columns of `rows` data rows under a header.
std::string sixColumnTable(int rows) {
    std::string csv = "id,code,label,amount,note,flag\n";
    for (int row = 1; row <= rows; ++row) {
        const std::string n = std::to_string(row);
        csv += n + ",c" + n + ",l" + n + "," + n + ".5,n" + n + ",f\n";
    }
    return csv;
}

// What the three extent exports answer: the used range, the last row and
// the last column.
struct Extents {
    SS_Range used;
    int32_t lastRow, lastColumn;
    bool operator==(const Extents& other) const {
        return used.start_row == other.used.start_row && used.start_col == other.used.start_col &&
               used.end_row == other.used.end_row && used.end_col == other.used.end_col &&
               lastRow == other.lastRow && lastColumn == other.lastColumn;
    }
};

std::ostream& operator<<(std::ostream& out, const Extents& e) {
    return out << "used {" << e.used.start_row << ", " << e.used.start_col << ", " << e.used.end_row << ", "
               << e.used.end_col << "}, last row " << e.lastRow << ", last column " << e.lastColumn;
}

Extents extentsOf(SS_Spreadsheet* handle) {
    Extents e{{-9, -9, -9, -9}, -9, -9};
    EXPECT_EQ(ss_get_used_range(handle, &e.used), SS_OK);
    EXPECT_EQ(ss_get_last_row(handle, &e.lastRow), SS_OK);
    EXPECT_EQ(ss_get_last_column(handle, &e.lastColumn), SS_OK);
    return e;
}

// Tests on the six-column table.
class SixColumnTest : public CApiTest {
protected:
    // A handle on sixColumnTable(rows), loaded in pages or in memory.
    SS_Spreadsheet* sixColumns(bool paged, int rows) {
        const std::string csv = sixColumnTable(rows);
        if (!paged) return loadCsv(csv);
        SS_Spreadsheet* h = ss_create();
        handles_.push_back(h);
        c_api_test::loadPadded(h, writeFile("paged.csv", csv), rows + 1);
        return h;
    }
};

// The column orders an emptied table is tried in: a name, and the reorder.
struct ColumnOrder {
    const char* name;
    int32_t (*reorder)(SS_Spreadsheet*);
};
const ColumnOrder kColumnOrders[] = {
    {"NoMove", [](SS_Spreadsheet*) { return 0; }},
    {"Columns0And1Swapped", [](SS_Spreadsheet* h) { return ss_swap_columns(h, 0, 1); }},
    {"Column0MovedTo1", [](SS_Spreadsheet* h) { return ss_move_column(h, 0, 1); }},
    {"Column0MovedTo5", [](SS_Spreadsheet* h) { return ss_move_column(h, 0, 5); }},
    {"Column5MovedTo0", [](SS_Spreadsheet* h) { return ss_move_column(h, 5, 0); }},
};

// On a table in pages (true) or in memory, in one of kColumnOrders: each
// its own case, so that the paged ones (a load each) run side by side.
class EmptiedTableTest : public SixColumnTest, public ::testing::WithParamInterface<std::tuple<bool, size_t>> {};

// A column swapped or moved in the column order before the whole table is
// emptied leaves nothing used, as without the move: the order names where
// stored columns show, not that they hold cells. A paged table answers its
// rows and the columns it shows, which neither the move nor the clear change.
TEST_P(EmptiedTableTest, AnEmptiedTableHasNoExtentWhateverItsColumnOrder) {
    constexpr int kRows = 60000;
    const Extents empty{{-1, -1, -1, -1}, 0, 0};
    const auto [paged, order] = GetParam();
    const ColumnOrder& move = kColumnOrders[order];
    SCOPED_TRACE(std::string(paged ? "paged, " : "in memory, ") + move.name);
    SS_Spreadsheet* h = sixColumns(paged, kRows);
    const Extents loaded = extentsOf(h);
    EXPECT_EQ(loaded.used.end_col, 5);
    EXPECT_EQ(loaded.lastColumn, 5);
    ASSERT_EQ(move.reorder(h), SS_OK) << ss_get_last_error(h);
    EXPECT_EQ(extentsOf(h), loaded);
    const SS_Range whole{0, 0, loaded.used.end_row, 5};
    ASSERT_EQ(ss_clear_range(h, &whole), SS_OK) << ss_get_last_error(h);
    SS_CellValue value{};
    for (int32_t column = 0; column <= 6; ++column) {
        ASSERT_EQ(ss_get_cell(h, 1, column, &value), SS_OK);
        EXPECT_EQ(value.type, SS_VALUE_EMPTY) << column;
    }
    EXPECT_EQ(extentsOf(h), paged ? loaded : empty);
    ASSERT_EQ(ss_undo(h), SS_OK) << ss_get_last_error(h);
    EXPECT_EQ(extentsOf(h), loaded);
}

INSTANTIATE_TEST_SUITE_P(ColumnOrders, EmptiedTableTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(size_t{0}, std::size(kColumnOrders))),
                         [](const ::testing::TestParamInfo<std::tuple<bool, size_t>>& info) {
                             return std::string(std::get<0>(info.param) ? "Paged" : "InMemory") +
                                    kColumnOrders[std::get<1>(info.param)].name;
                         });

// Columns deleted from a paged table stay stored for the undo; the extents
// end where the columns the table shows end, as in memory, and an undo
// brings the deleted ones back. With every column deleted, at once or one
// after another, the table shows nothing and reads as empty on both stores,
// whatever rows a paged one keeps for the undo.
TEST_F(SixColumnTest, DeletedColumnsLeaveTheExtentsOnBothStores) {
    constexpr int kRows = 5000;
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = sixColumns(paged, kRows);
        const int32_t lastRow = extentsOf(h).lastRow;
        EXPECT_EQ(lastRow, paged ? kRows + 1 : kRows);
        ASSERT_EQ(ss_delete_columns(h, 0, 2), SS_OK) << ss_get_last_error(h);
        EXPECT_EQ(cellText(h, 1, 0), "l1");
        EXPECT_EQ(cellText(h, 1, 4), "");
        const Extents four = extentsOf(h);
        EXPECT_EQ(four.used.end_col, 3);
        EXPECT_EQ(four.lastColumn, 3);
        EXPECT_EQ(four.lastRow, lastRow);

        const Extents empty{{-1, -1, -1, -1}, 0, 0};
        ASSERT_EQ(ss_delete_columns(h, 0, 4), SS_OK) << ss_get_last_error(h);
        EXPECT_EQ(extentsOf(h), empty);

        undoOnce(h);
        EXPECT_EQ(extentsOf(h), four);
        undoOnce(h);
        const Extents six = extentsOf(h);
        EXPECT_EQ(six.used.end_col, 5);
        EXPECT_EQ(six.used.end_row, lastRow);
        EXPECT_EQ(six.lastColumn, 5);
        EXPECT_EQ(cellText(h, 1, 0), "1");

        // Every column at once, an empty column put in after them, and both undone.
        ASSERT_EQ(ss_delete_columns(h, 0, 6), SS_OK) << ss_get_last_error(h);
        EXPECT_EQ(extentsOf(h), empty);
        ASSERT_EQ(ss_insert_columns(h, 0, 1), SS_OK) << ss_get_last_error(h);
        EXPECT_EQ(extentsOf(h), empty);
        undoOnce(h);
        EXPECT_EQ(extentsOf(h), empty);
        undoOnce(h);
        EXPECT_EQ(extentsOf(h), six);
        EXPECT_EQ(cellText(h, kRows, 5), "f");
    }
}

TEST_F(CApiTest, RowMovesAndSwapsReachCachedCells) {
    SS_Spreadsheet* handle = loadCsv(numberedTable(5));
    // Warm the cell cache and the search cache with the rows as they are.
    withTable(handle, [](SpreadsheetWrapper& w) {
        for (int32_t row = 0; row <= 5; ++row) w.cellCache->getCellValue(CellAddress(row, 0));
        w.searchCache.query = "r1";
        w.searchCache.hits = {CellAddress(1, 0)};
    });
    ASSERT_EQ(ss_move_row(handle, 5, 5), SS_OK);
    ASSERT_EQ(ss_move_row(handle, 1, 3), SS_OK);
    ASSERT_EQ(ss_swap_rows(handle, 4, 5), SS_OK);
    Texts cached;
    withTable(handle, [&](SpreadsheetWrapper& w) {
        for (int32_t row = 0; row <= 5; ++row) cached.push_back(w.cellCache->getCellValue(CellAddress(row, 0)).toString());
        EXPECT_TRUE(w.searchCache.hits.empty());
        EXPECT_TRUE(w.searchCache.query.empty());
    });
    EXPECT_EQ(cached, (Texts{"name", "r2", "r3", "r1", "r5", "r4"}));

    EXPECT_EQ(ss_move_row(handle, 0, 1048576), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Failed to move row");
    EXPECT_EQ(ss_swap_rows(handle, 1048576, 1), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Failed to swap rows");
}

// The text at a logical row of column A, read as the grid reads it.
std::string logicalText(SS_Spreadsheet* handle, int32_t logical) {
    SS_CellValue value{};
    EXPECT_EQ(ss_get_cell(handle, logical, 0, &value), SS_OK) << ss_get_last_error(handle);
    return value.text;
}

TEST_F(CApiTest, ColumnFilterHidesTheSameTableRowsAfterRowEdits) {
    SS_Spreadsheet* handle = loadCsv("name,city\na,Oslo\nb,Rome\nc,Oslo\nd,Oslo\ne,Rome\n");
    ASSERT_EQ(ss_filter_apply_pattern(handle, 1, "Oslo", false), SS_OK) << ss_get_last_error(handle);
    ASSERT_EQ(shownTexts(handle), (Texts{"name", "a", "c", "d"}));

    // An inserted row is judged too, and so is the last row pushed past
    // where the filtered rows used to end.
    ASSERT_EQ(ss_insert_rows(handle, 1, 1), SS_OK);
    EXPECT_EQ(shownTexts(handle), (Texts{"name", "a", "c", "d"}));
    EXPECT_EQ(cellText(handle, 6, 0), "e");

    // Deleting a hidden row: logical rows still lead to the Oslo rows, for
    // reads and for edits.
    ASSERT_EQ(ss_delete_rows(handle, 3, 1), SS_OK);
    EXPECT_EQ(shownTexts(handle), (Texts{"name", "a", "c", "d"}));
    EXPECT_EQ(shownRows(handle), (std::vector<int32_t>{0, 2, 3, 4}));
    EXPECT_EQ(logicalText(handle, 2), "c");
    ASSERT_EQ(ss_set_cell_text(handle, 3, 0, "d2"), SS_OK);
    EXPECT_EQ(cellText(handle, 4, 0), "d2");

    const int32_t rows[] = {3};
    ASSERT_EQ(ss_delete_rows_batch(handle, rows, 1), SS_OK);
    EXPECT_EQ(shownTexts(handle), (Texts{"name", "a", "d2"}));
    ASSERT_EQ(ss_move_row(handle, 2, 4), SS_OK);
    EXPECT_EQ(shownTexts(handle), (Texts{"name", "d2", "a"}));
    EXPECT_EQ(logicalText(handle, 2), "a");
}

TEST_F(CApiTest, CollectionAndShownOnlySelectedRowsFollowTheirRows) {
    SS_Spreadsheet* handle = loadCsv(numberedTable(6));
    withTable(handle, [](SpreadsheetWrapper& w) {
        w.collectionRows = {{2, true}, {4, true}, {6, true}};
        w.collectionFilterActive = true;
        spreadsheet::c_api::reapplyRowFilters(&w);
    });
    ASSERT_EQ(shownTexts(handle), (Texts{"r2", "r4", "r6"}));

    ASSERT_EQ(ss_insert_rows(handle, 3, 2), SS_OK);
    EXPECT_EQ(shownTexts(handle), (Texts{"r2", "r4", "r6"}));
    ASSERT_EQ(ss_delete_rows(handle, 2, 1), SS_OK);
    EXPECT_EQ(shownTexts(handle), (Texts{"r4", "r6"}));
    ASSERT_EQ(ss_swap_rows(handle, 1, 7), SS_OK);
    EXPECT_EQ(shownTexts(handle), (Texts{"r6", "r4"}));

    withTable(handle, [](SpreadsheetWrapper& w) {
        w.collectionFilterActive = false;
        w.collectionRows.clear();
        w.showOnlySelected = true;
        w.selectedRowSet = {{4, true}, {5, true}};
        spreadsheet::c_api::reapplyRowFilters(&w);
    });
    ASSERT_EQ(shownTexts(handle), (Texts{"r3", "r4"}));
    const int32_t rows[] = {0, 1};
    ASSERT_EQ(ss_delete_rows_batch(handle, rows, 2), SS_OK);
    EXPECT_EQ(shownTexts(handle), (Texts{"r3", "r4"}));
    EXPECT_EQ(shownRows(handle), (std::vector<int32_t>{2, 3}));
}

TEST_F(CApiTest, StructureFlowDrivenFromC) {
    SS_Spreadsheet* handle = loadCsv("when,flag\n2024-01-17,yes\n2024-02-01,no\n");
    StructureFlowReport report;
    ASSERT_EQ(structure_flow_run(handle, &report), 0) << report.failed_step;
    EXPECT_EQ(report.rows_after_insert, 5);
    EXPECT_EQ(report.date_refused, 1);
    EXPECT_EQ(report.boolean_accepted, 1);
    EXPECT_EQ(report.cell_check.valid, 1);
    EXPECT_EQ(report.cell_check.has_suggestion, 0);
    EXPECT_STREQ(report.refusal, "Invalid date format.\nExpected: yyyy-MM-dd\nExample: 2024-01-17");
}

}  // namespace
