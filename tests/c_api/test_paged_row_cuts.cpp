// Long spans of rows deleted from a table in pages go by whole pages: the
// pages inside a span leave the table as they are and come back the same
// way on an undo. Against a plain model of the table: a span of whole pages,
// spans that start and end inside pages, one inside a page and one through
// the table's end, deleted by ss_delete_rows and by ss_delete_rows_batch
// (the span listed among scattered rows), then undone and redone; every
// cell, the row count and the rows past the cut read as the model, and a
// save loads again as the model. An undo also puts a span back where edits
// since left no page starting at its place. A reader beside the deletes,
// undos and redos sees the table as it was or as it is after each, never
// part of one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boundary_reader.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "row_tables.h"
#include "spreadsheet/storage/paged/paged_storage.h"

namespace {

using c_api_test::Rows;

// Five pages of 10,000 rows, the header in the first.
constexpr int kRows = 45000;

class PagedRowCutsTest : public c_api_test::RowTableTest {
protected:
    // The rows a delete of `rows` (ascending sheet rows) leaves of `model`.
    static Rows without(const Rows& model, const std::vector<int32_t>& rows) {
        Rows left;
        size_t next = 0;
        for (size_t row = 0; row < model.size(); ++row) {
            if (next < rows.size() && rows[next] == int32_t(row)) {
                ++next;
                continue;
            }
            left.push_back(model[row]);
        }
        return left;
    }

    static int64_t rowCount(SS_Spreadsheet* handle) {
        SS_Range used{};
        EXPECT_EQ(ss_get_used_range(handle, &used), 0);
        return int64_t{used.end_row} + 1;
    }

    // The table reads as `model`: `rows` rows (the model's and the loaded
    // file's last one, which the test empties), the rows around `from` (those
    // before and past a cut) one by one, and with `whole` every cell.
    static void expectTable(SS_Spreadsheet* handle, const Rows& model, int64_t rows, int32_t from, const char* when,
                            bool whole = true) {
        SCOPED_TRACE(when);
        EXPECT_EQ(rowCount(handle), rows);
        if (whole) {
            const Rows seen = read(handle);
            ASSERT_EQ(seen.size(), model.size());
            for (size_t row = 0; row < model.size(); ++row) ASSERT_EQ(seen[row], model[row]) << "row " << row;
        }
        for (int32_t row = std::max(from - 2, 0); row < std::min<int32_t>(from + 3, int32_t(model.size())); ++row) {
            SS_CellValue value{};
            ASSERT_EQ(ss_get_cell(handle, row, 0, &value), 0);
            EXPECT_EQ(std::string(value.text), model[size_t(row)][0]) << "row " << row;
        }
    }

    // Saved as CSV and loaded again (in memory): the model.
    void expectSavedAs(SS_Spreadsheet* handle, const Rows& model) {
        const std::string path = writeFile("saved.csv", "");
        ASSERT_EQ(ss_save_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SS_Spreadsheet* again = loadCsv(text, "reloaded.csv");
        Rows seen = read(again);
        EXPECT_EQ(seen, model);
    }
};

// Each span deleted, undone, redone, saved, and undone once more; by span
// and by list. Each case leaves the table as loaded for the next.
TEST_F(PagedRowCutsTest, SpansDeletedByPagesReadAsTheModelThroughUndoRedoAndASave) {
    struct Case {
        const char* name;
        int32_t first;
        int32_t count;
    };
    const Case cases[] = {
        {"whole pages", 10000, 20000},
        {"inside pages to inside pages", 3, 33333},
        {"inside one page", 12345, 500},
        {"through the table's end", 25000, 100000},
        {"the header and more", 0, 15000},
    };
    SS_Spreadsheet* h = table(true, kRows);
    const Rows model = read(h);
    ASSERT_EQ(model.size(), size_t(kRows) + 1);
    const int64_t total = rowCount(h);
    for (bool listed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (listed ? ", listed" : ", span"));
            std::vector<int32_t> rows;
            // A listed delete takes a few rows around the span too.
            if (listed && c.first > 10) rows = {1, c.first - 7};
            for (int32_t row = c.first; row < std::min<int32_t>(c.first + c.count, kRows + 1); ++row) rows.push_back(row);
            if (listed && c.first + c.count + 5 <= kRows) rows.push_back(c.first + c.count + 5);
            const Rows after = without(model, rows);
            const int32_t past = rows.front() == c.first ? c.first : c.first - 1;
            const int64_t left = total - (listed ? int64_t(rows.size()) : std::min<int64_t>(c.count, total - c.first));

            ASSERT_EQ(listed ? ss_delete_rows_batch(h, rows.data(), int32_t(rows.size())) : ss_delete_rows(h, c.first, c.count), 0)
                << ss_get_last_error(h);
            expectTable(h, after, left, past, "deleted");
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            expectTable(h, model, total, c.first, "undone");
            ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
            expectTable(h, after, left, past, "redone", false);
            expectSavedAs(h, after);
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            expectTable(h, model, total, c.first, "undone again", false);
        }
    }
}

// Edits after a cut that leave the rows as they were but no page starting
// at the cut's place: rows just before it deleted and undone (they go back
// into the page after the place), and rows inserted at the place and
// undone. The cut's undo puts it back all the same.
TEST_F(PagedRowCutsTest, AnUndoPutsTheSpanBackWhereLaterEditsMovedThePages) {
    SS_Spreadsheet* h = table(true, kRows);
    const Rows model = read(h);
    const int64_t total = rowCount(h);
    ASSERT_EQ(ss_delete_rows(h, 20000, 10000), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_delete_rows(h, 15000, 5000), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_insert_rows(h, 20000, 3), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_set_cell_text(h, 20001, 0, "new"), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    expectTable(h, model, total, 20000, "undone");
    ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
    std::vector<int32_t> cut;
    for (int32_t row = 20000; row < 30000; ++row) cut.push_back(row);
    expectTable(h, without(model, cut), total - 10000, 20000, "redone");
}

// Rows apart: runs of one row, runs across each page's edge, runs at both
// ends of the table.
std::vector<int32_t> rowsApart() {
    std::set<int32_t> rows{1, 2, 3, 5, kRows - 1, kRows};
    for (int32_t row = 11; row < 9990; row += 7) rows.insert(row);
    for (int32_t edge : {10000, 20000, 30000, 40000})
        for (int32_t row = edge - 3; row < edge + 3; ++row) rows.insert(row);
    return {rows.begin(), rows.end()};
}

// The rows deleted as one-row spans, as the window deletes selected rows.
int32_t deleteAsSpans(SS_Spreadsheet* h, const std::vector<int32_t>& rows) {
    std::vector<SS_RowSpan> spans;
    for (int32_t row : rows) spans.push_back({row, 1});
    AsyncOperation* op = nullptr;
    if (int32_t code = ss_delete_row_spans_async(h, spans.data(), int32_t(spans.size()), &op)) return code;
    while (ss_async_is_complete(op) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

// The page files of a paged table's store.
std::set<std::string> pageFiles(SS_Spreadsheet* h) {
    spreadsheet::storage::paged::waitForStoreRemovals();
    std::set<std::string> names;
    auto* store = static_cast<SpreadsheetWrapper*>(h)->activeSheet->getPagedStorage();
    for (const auto& entry : std::filesystem::directory_iterator(store->getStorageFolder()))
        if (const std::string name = entry.path().filename().string(); name.rfind("page_", 0) == 0 && name.ends_with(".bin"))
            names.insert(name);
    return names;
}

// Rows apart deleted, listed and as spans, on both stores: the delete, its
// undo, redo and undo again read as the model, each one step of the
// history. An undo after edits that left the pages otherwise (a page split
// by an insert, the insert undone) puts the rows back as well.
TEST_F(PagedRowCutsTest, RowsApartDeletedUndoneAndRedoneReadAsTheModelInOneStep) {
    const std::vector<int32_t> rows = rowsApart();
    for (bool paged : {true, false}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = table(paged, kRows);
        ss_clear_history(h);
        const Rows model = read(h);
        const int64_t total = rowCount(h);
        const Rows after = without(model, rows);
        const int64_t left = total - int64_t(rows.size());
        for (bool spans : {false, true}) {
            SCOPED_TRACE(spans ? "spans" : "listed");
            ASSERT_EQ(ss_can_undo(h), 0);
            ASSERT_EQ(spans ? deleteAsSpans(h, rows) : ss_delete_rows_batch(h, rows.data(), int32_t(rows.size())), 0)
                << ss_get_last_error(h);
            expectTable(h, after, left, rows.front(), "deleted");
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            expectTable(h, model, total, rows.front(), "undone");
            EXPECT_EQ(ss_can_undo(h), 0) << "one step per delete";
            ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
            expectTable(h, after, left, rows.front(), "redone");
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            expectTable(h, model, total, rows.front(), "undone again");
        }
        // 50 rows into a page the delete shortened split it; their undo
        // leaves it split.
        ASSERT_EQ(ss_delete_rows_batch(h, rows.data(), int32_t(rows.size())), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_insert_rows(h, 25000, 50), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_set_cell_text(h, 25001, 0, "new"), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        expectTable(h, after, left, 25000, "the insert undone");
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        expectTable(h, model, total, rows.front(), "undone after the insert's undo");
        ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
        expectTable(h, after, left, rows.front(), "redone after the insert's undo");
    }
}

// A delete of rows apart keeps the files of the pages it left while its
// undo may need them, and no longer: undone and let go, the table's files
// are as before it; made and let go, the page it shortened has one file,
// its new one.
TEST_F(PagedRowCutsTest, ADeleteOfRowsApartLeavesNoFileOfItsOwnOnceLetGo) {
    SS_Spreadsheet* h = table(true, kRows);
    const std::set<std::string> loaded = pageFiles(h);
    ASSERT_TRUE(loaded.contains("page_00000.bin"));
    const int32_t rows[] = {1, 2, 3, 70};
    ASSERT_EQ(ss_delete_rows_batch(h, rows, 4), 0) << ss_get_last_error(h);
    EXPECT_TRUE(pageFiles(h).contains("page_00000.bin")) << "kept for the undo";
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    ss_clear_history(h);
    EXPECT_EQ(pageFiles(h), loaded);
    ASSERT_EQ(ss_delete_rows_batch(h, rows, 4), 0) << ss_get_last_error(h);
    ss_clear_history(h);
    const std::set<std::string> left = pageFiles(h);
    EXPECT_FALSE(left.contains("page_00000.bin"));
    EXPECT_EQ(left.size(), loaded.size());
}

// A reader of the rows around both edges of a span, beside its delete,
// undo and redo: at each break a step lets readers in, and beside the steps
// over and over, each read is the table before or after a step, never part
// of one.
TEST_F(PagedRowCutsTest, AReaderBesideLongDeletesSeesTheTableBeforeOrAfter) {
    SS_Spreadsheet* h = table(true, kRows);
    const Rows model = read(h);
    const int64_t total = rowCount(h);
    constexpr int32_t kFirst = 4321, kCount = 30000;
    // Rows kFirst - 1 to kFirst + 1 and the last rows, read in one call.
    const auto window = [&](const Rows& rows) {
        Rows seen(rows.begin() + kFirst - 1, rows.begin() + kFirst + 2);
        return seen;
    };
    std::vector<int32_t> gone;
    for (int32_t row = kFirst; row < kFirst + kCount; ++row) gone.push_back(row);
    const Rows whole = window(model);
    const Rows cut = window(without(model, gone));
    // At the breaks of the delete, its undo and its redo (on the worker).
    const SS_Range range{kFirst - 1, 0, kFirst + 1, 2};
    const std::vector<std::string> before = c_api_test::rangeTexts(h, range);
    std::vector<std::string> after;
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        c_api_test::BoundaryReader reader(h, [&] { return c_api_test::rangeTexts(h, range); });
        if (step == 0) {
            ASSERT_EQ(reader.followCall([&] { return ss_delete_rows(h, kFirst, kCount); }), 0) << ss_get_last_error(h);
            after = c_api_test::rangeTexts(h, range);
        } else {
            AsyncOperation* op = nullptr;
            ASSERT_EQ(step == 2 ? ss_redo_async(h, &op) : ss_undo_async(h, &op), 0);
            ASSERT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(h);
        }
        ASSERT_FALSE(reader.reads.empty());
        for (const auto& read : reader.reads) EXPECT_EQ(read, step == 1 ? after : before);
    }
    ASSERT_NE(before, after);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        std::vector<SS_CellValue> cells(9);
        while (!stop) {
            int32_t count = 0;
            if (ss_get_range_values(h, &range, cells.data(), 9, &count) != 0 || count != 9) {
                ++torn;
                continue;
            }
            Rows seen(3);
            for (int32_t i = 0; i < 9; ++i) seen[size_t(i / 3)].emplace_back(cells[size_t(i)].text);
            if (seen != whole && seen != cut) ++torn;
            ++reads;
        }
    });
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(ss_delete_rows(h, kFirst, kCount), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    }
    // Readers got in between the steps.
    while (reads.load() < 20) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    expectTable(h, model, total, kFirst, "after the rounds");
}

}  // namespace
