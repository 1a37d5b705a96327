// Row moves and swaps and column swaps as steps of the history, on a table
// in memory and on one in pages: the steps recorded before them name rows
// and columns by position, so an undo must take the reorder back first.
// Also the listed-row delete with rows past the table's end.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "row_tables.h"

namespace {

using c_api_test::Rows;

constexpr int kRows = 40;
// The rows read from a table as loaded, header included, which the edits
// name: a load that failed (its store's folder removed, say) leaves none.
constexpr size_t kLoadedRows = kRows + 1;

class ReorderStepsTest : public c_api_test::RowTableTest {
protected:
    // A table of its own file each time.
    SS_Spreadsheet* freshTable(bool paged) {
        const std::string name = "table" + std::to_string(++tables_) + ".csv";
        if (!paged) return loadCsv(c_api_test::rowTableText(kRows), name);
        return loadPaged(writeFile(name, c_api_test::rowTableText(kRows)));
    }

    static void expectRows(SS_Spreadsheet* handle, const Rows& expected, const std::string& when) {
        const Rows rows = read(handle);
        ASSERT_EQ(rows.size(), expected.size()) << when;
        for (size_t row = 0; row < rows.size(); ++row)
            ASSERT_EQ(rows[row], expected[row]) << when << ": row " << row;
    }

    int tables_ = 0;
};

// An edit made on the model and the same edit for a handle.
struct Edit {
    std::function<void(Rows&)> model;
    std::function<int32_t(SS_Spreadsheet*)> handle;
};

Edit setText(int row, int column, const char* text) {
    return {[=](Rows& rows) { rows[size_t(row)][size_t(column)] = text; },
            [=](SS_Spreadsheet* h) { return ss_set_cell_text(h, row, column, text); }};
}

Edit moveRow(int from, int to) {
    return {[=](Rows& rows) {
                auto moved = rows[size_t(from)];
                rows.erase(rows.begin() + from);
                rows.insert(rows.begin() + to, moved);
            },
            [=](SS_Spreadsheet* h) { return ss_move_row(h, from, to); }};
}

Edit swapRows(int a, int b) {
    return {[=](Rows& rows) { std::swap(rows[size_t(a)], rows[size_t(b)]); },
            [=](SS_Spreadsheet* h) { return ss_swap_rows(h, a, b); }};
}

Edit swapColumns(int a, int b) {
    return {[=](Rows& rows) {
                for (auto& row : rows) std::swap(row[size_t(a)], row[size_t(b)]);
            },
            [=](SS_Spreadsheet* h) { return ss_swap_columns(h, a, b); }};
}

// Column 2 emptied (its cells gone, the table as wide as before when read).
Edit deleteLastColumn() {
    return {[](Rows& rows) {
                for (auto& row : rows) row[2].clear();
            },
            [](SS_Spreadsheet* h) { return ss_delete_columns(h, 2, 1); }};
}

// The sequences of edits tried: a name, and the edits in turn.
struct Sequence {
    const char* name;
    std::vector<Edit> edits;
};
const std::vector<Sequence>& sequences() {
    static const std::vector<Sequence> all = {
        {"EditMoveTheRowDown", {setText(10, 1, "EDITED"), moveRow(10, 30)}},
        {"EditMoveARowOverIt", {setText(20, 0, "EDITED"), moveRow(30, 10), swapRows(20, 3)}},
        {"EditSwapColumns", {setText(5, 1, "EDITED"), swapColumns(1, 2), setText(6, 1, "AFTER")}},
        {"DeleteAColumnMoveARow", {deleteLastColumn(), moveRow(30, 10)}},
        {"SwapRowsDeleteAColumn", {swapRows(4, 33), deleteLastColumn(), swapRows(1, 2)}},
    };
    return all;
}

// In pages (true) or in memory, one of sequences(): each its own case, so
// that the paged ones (a load each) run side by side.
class ReorderSequenceTest : public ReorderStepsTest, public ::testing::WithParamInterface<std::tuple<bool, size_t>> {};

// Each sequence made, then undone step by step to the table as loaded and
// redone to its end, the table read against the model after every step.
TEST_P(ReorderSequenceTest, MovesAndSwapsAreUndoneAndRedoneInTheirPlaceAmongTheSteps) {
    const auto [paged, index] = GetParam();
    const auto& [name, edits] = sequences()[index];
    const std::string where = std::string(name) + (paged ? " (in pages)" : " (in memory)");
    SS_Spreadsheet* h = freshTable(paged);
    std::vector<Rows> states{read(h)};
    ASSERT_EQ(states[0].size(), kLoadedRows) << where;
    for (const Edit& edit : edits) {
        Rows next = states.back();
        edit.model(next);
        states.push_back(next);
        ASSERT_EQ(edit.handle(h), 0) << where << ": " << ss_get_last_error(h);
        ASSERT_NO_FATAL_FAILURE(expectRows(h, states.back(), where + ", made"));
    }
    for (size_t step = edits.size(); step-- > 0;) {
        ASSERT_EQ(ss_undo(h), 0) << where << ": " << ss_get_last_error(h);
        ASSERT_NO_FATAL_FAILURE(expectRows(h, states[step], where + ", undone to step " + std::to_string(step)));
    }
    EXPECT_EQ(ss_can_undo(h), 0) << where;
    for (size_t step = 1; step <= edits.size(); ++step) {
        ASSERT_EQ(ss_redo(h), 0) << where << ": " << ss_get_last_error(h);
        ASSERT_NO_FATAL_FAILURE(expectRows(h, states[step], where + ", redone to step " + std::to_string(step)));
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, ReorderSequenceTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(size_t{0}, sequences().size())),
                         [](const ::testing::TestParamInfo<std::tuple<bool, size_t>>& info) {
                             return std::string(std::get<0>(info.param) ? "InPages" : "InMemory") +
                                    sequences()[std::get<1>(info.param)].name;
                         });

// Rows past the table's end in a listed-row delete are skipped, as negative
// ones are: the other rows go as one step, on both stores.
TEST_F(ReorderStepsTest, AListedRowDeleteSkipsRowsPastTheTablesEnd) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "in pages" : "in memory");
        SS_Spreadsheet* h = freshTable(paged);
        const Rows loaded = read(h);
        ASSERT_EQ(loaded.size(), kLoadedRows);
        const int32_t rows[] = {kRows + 5, 7, 2000000, 3, 1000000, kRows + 1};
        ASSERT_EQ(ss_delete_rows_batch(h, rows, 6), 0) << ss_get_last_error(h);
        Rows expected = loaded;
        expected.erase(expected.begin() + 7);
        expected.erase(expected.begin() + 3);
        ASSERT_NO_FATAL_FAILURE(expectRows(h, expected, "deleted"));
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        ASSERT_NO_FATAL_FAILURE(expectRows(h, loaded, "undone"));
        EXPECT_EQ(ss_can_undo(h), 0);

        // Nothing but rows past the end: nothing deleted, no step.
        const int32_t past[] = {2000000, 1048576};
        ASSERT_EQ(ss_delete_rows_batch(h, past, 2), 0) << ss_get_last_error(h);
        ASSERT_NO_FATAL_FAILURE(expectRows(h, loaded, "none deleted"));
        EXPECT_EQ(ss_can_undo(h), 0);
    }
}

}  // namespace
