// Range writes over cells that hold values and cells that hold nothing
// (ss_set_range_value, and ss_set_ranges_value over runs of rows, as the
// window clears the rows a filter shows), with their undo and redo, made at
// once and on the worker in slices, on a table in memory and one in pages:
// every cell ends as a plain model of the table says, and the cells outside
// the written rows are never touched; whole columns written on a table
// loaded by ss_load_csv and on one loaded as the window loads it end alike,
// and so do Replace All over a column's every row and over some of its rows.
// A read between the slices of such a write, made on the worker (a batch
// ended there, as the window's Delete makes it) or at once, sees each
// written row whole, as it was or as it will be.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "boundary_reader.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "paged_table.h"

namespace {

using c_api_test::CApiTest;

// Rows enough for several pages of a paged table (10,000 rows each) and
// several blocks of a range write (32,768 cells each).
constexpr int kRows = 25000;
constexpr int kColumns = 5;
constexpr int kSpare = 4;

// A header, then rows "k<i>", a code (none on every fifth row), an amount,
// a tag, and nothing in the spare column.
std::string tableText(int rows) {
    std::string text = "key,code,amount,tag,spare\n";
    for (int i = 0; i < rows; ++i)
        text += "k" + std::to_string(i) + "," + (i % 5 == 0 ? "" : "c" + std::to_string(i % 7)) + "," +
                std::to_string(i * 3) + ",t" + std::to_string(i % 11) + ",\n";
    return text;
}

struct Cell {
    int32_t type = SS_VALUE_EMPTY;
    std::string text;
    bool operator==(const Cell&) const = default;
};
using Table = std::vector<Cell>;  // rows 0 .. kRows, row-major

Table read(SS_Spreadsheet* handle, int32_t firstRow = 0, int32_t lastRow = kRows) {
    Table table;
    std::vector<SS_CellValue> values(size_t(1024) * kColumns);
    for (int32_t first = firstRow; first <= lastRow; first += 1024) {
        const SS_Range range{first, 0, std::min(first + 1023, lastRow), kColumns - 1};
        int32_t count = 0;
        EXPECT_EQ(ss_get_range_values(handle, &range, values.data(), int32_t(values.size()), &count), 0);
        for (int32_t i = 0; i < count; ++i) table.push_back({values[size_t(i)].type, values[size_t(i)].text});
    }
    return table;
}

// Where the two tables differ first, for a failure's message.
std::string firstDifference(const Table& a, const Table& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return "row " + std::to_string(i / kColumns) + ", column " + std::to_string(i % kColumns) + ": " +
                   std::to_string(a[i].type) + " '" + a[i].text + "' and " + std::to_string(b[i].type) + " '" +
                   b[i].text + "'";
    return "none";
}

// A write of one value (Empty, or a text) over rectangles sharing their columns.
struct Write {
    const char* name;
    std::vector<SS_Range> runs;
    const char* text;  // nullptr: Empty

    int32_t make(SS_Spreadsheet* h) const {
        const int32_t type = text ? SS_VALUE_TEXT : SS_VALUE_EMPTY;
        if (runs.size() == 1) return ss_set_range_value(h, &runs[0], type, text, 0, false);
        return ss_set_ranges_value(h, runs.data(), int32_t(runs.size()), type, text, 0, false);
    }
    // The model: the written cells hold the value, the others stay.
    Table applied(Table table) const {
        for (const SS_Range& run : runs)
            for (int32_t row = run.start_row; row <= run.end_row; ++row)
                for (int32_t column = run.start_col; column <= run.end_col; ++column)
                    table[size_t(row) * kColumns + size_t(column)] =
                        text ? Cell{SS_VALUE_TEXT, text} : Cell{SS_VALUE_EMPTY, ""};
        return table;
    }
};

// Two rows of every three, from row 2 on, over the code, amount and tag
// columns: the rows a filter shows.
std::vector<SS_Range> shownRuns(int32_t rows = kRows) {
    std::vector<SS_Range> runs;
    for (int32_t row = 2; row + 1 <= rows; row += 3) runs.push_back(SS_Range{row, 1, row + 1, 3});
    return runs;
}

const std::vector<Write>& writes() {
    static const std::vector<Write> all = {
        {"full and empty cells emptied", {SS_Range{3, 1, kRows - 2, kSpare}}, nullptr},
        {"full and empty cells written", {SS_Range{3, 1, kRows - 2, kSpare}}, "w"},
        {"an empty column emptied", {SS_Range{1, kSpare, kRows, kSpare}}, nullptr},
        // One column of a paged table is emptied a page at a time, its
        // records copied out of the page files and back.
        {"a column of numbers emptied from within a page to within another", {SS_Range{3, 2, kRows - 2, 2}}, nullptr},
        {"a column of texts and gaps emptied with the header's row", {SS_Range{0, 1, kRows, 1}}, nullptr},
        {"an empty column written", {SS_Range{1, kSpare, kRows, kSpare}}, "s"},
        {"a few cells emptied", {SS_Range{5, 1, 9, 2}}, nullptr},
        {"shown rows emptied", shownRuns(), nullptr},
        {"shown rows written", shownRuns(), "v"},
    };
    return all;
}

// Writes over whole columns of data rows, as the window makes them on a
// long table: the key column's texts are all distinct.
const std::vector<Write>& columnWrites() {
    static const std::vector<Write> all = {
        {"one text over a column of distinct texts", {SS_Range{1, 0, kRows, 0}}, "one"},
        {"a column of numbers emptied", {SS_Range{1, 2, kRows, 2}}, nullptr},
        {"two columns emptied, one of distinct texts", {SS_Range{1, 0, kRows, 1}}, nullptr},
    };
    return all;
}

class RangeWritesTest : public CApiTest {
protected:
    // The table in memory or in pages, loaded by ss_load_csv or, with
    // `withIndexes`, as the window loads it (every column indexed).
    SS_Spreadsheet* table(bool paged, int rows = kRows, bool withIndexes = false) {
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        const std::string path =
            writeFile(std::string(withIndexes ? "indexed_" : "") + (paged ? "paged.csv" : "table.csv"), tableText(rows));
        if (paged) c_api_test::loadPadded(handle, path, rows + 1, withIndexes);
        else EXPECT_EQ(withIndexes ? c_api_test::loadWithIndexes(handle, path) : ss_load_csv(handle, path.c_str()), 0)
            << ss_get_last_error(handle);
        ss_clear_history(handle);
        return handle;
    }

    // A paged table long enough for several slices of a column write of a
    // few pages each (c_api_test::pagedSlicesOf), kLongRows rows under its
    // header: six pages.
    static constexpr int kLongRows = 50000;
    SS_Spreadsheet* longPagedTable() {
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        c_api_test::loadPadded(handle, writeFile("long.csv", tableText(kLongRows)), kLongRows + 1);
        ss_clear_history(handle);
        return handle;
    }

    // The step just made taken back and made again, at once or on the
    // worker: the table reads `before`, then `after` again.
    static void undoneAndRedone(SS_Spreadsheet* handle, bool worker, const Table& before, const Table& after) {
        ASSERT_EQ(worker ? onWorker(handle, false) : ss_undo(handle), 0) << ss_get_last_error(handle);
        Table seen = read(handle);
        EXPECT_TRUE(seen == before) << firstDifference(seen, before);
        ASSERT_EQ(worker ? onWorker(handle, true) : ss_redo(handle), 0) << ss_get_last_error(handle);
        seen = read(handle);
        EXPECT_TRUE(seen == after) << firstDifference(seen, after);
    }

    // The write queued in a batch that is ended on the worker, as the
    // window's Delete makes a long one, to its end; its result.
    static int32_t madeOnWorker(SS_Spreadsheet* handle, const Write& write) {
        EXPECT_EQ(ss_begin_batch(handle, "Delete cells"), 0);
        EXPECT_EQ(write.make(handle), 0) << ss_get_last_error(handle);
        AsyncOperation* op = nullptr;
        EXPECT_EQ(ss_end_batch_async(handle, &op), 0);
        return toItsEnd(op);
    }

    // An undo or redo on the worker, to its end; its result.
    static int32_t onWorker(SS_Spreadsheet* handle, bool redo) {
        AsyncOperation* op = nullptr;
        EXPECT_EQ(redo ? ss_redo_async(handle, &op) : ss_undo_async(handle, &op), 0);
        return toItsEnd(op);
    }

    // The operation's result once it has ended (-1 for none); destroyed.
    static int32_t toItsEnd(AsyncOperation* op) {
        if (!op) return -1;
        while (!ss_async_is_complete(op)) std::this_thread::yield();
        const int32_t result = ss_async_get_result(op);
        ss_async_destroy(op);
        return result;
    }
};

TEST_F(RangeWritesTest, WritesOverFullAndEmptyCellsAndTheirUndoAndRedoLeaveTheModelsCells) {
    for (bool paged : {false, true}) {
        SS_Spreadsheet* h = table(paged);
        const Table loaded = read(h);
        ASSERT_EQ(loaded.size(), size_t(kRows + 1) * kColumns);
        ASSERT_EQ(loaded[size_t(6) * kColumns + 1].type, SS_VALUE_EMPTY);  // a code left out (data row 5)
        ASSERT_EQ(loaded[size_t(7) * kColumns + kSpare].type, SS_VALUE_EMPTY);
        for (const Write& write : writes()) {
            SCOPED_TRACE(std::string(paged ? "paged: " : "in memory: ") + write.name);
            const Table before = read(h);
            ASSERT_TRUE(before == loaded) << firstDifference(before, loaded);
            const Table after = write.applied(before);
            ASSERT_EQ(write.make(h), 0) << ss_get_last_error(h);
            Table seen = read(h);
            EXPECT_TRUE(seen == after) << firstDifference(seen, after);
            EXPECT_EQ(ss_can_undo(h), 1);
            for (bool worker : {false, true}) {
                SCOPED_TRACE(worker ? "on the worker" : "at once");
                undoneAndRedone(h, worker, before, after);
            }
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        }
        ss_clear_history(h);
    }
}

// A write over whole columns, its undo and its redo, each made at once and
// on the worker, leave the cells a plain model says, whichever way the
// table was loaded. A table loaded without indexes is given none by them:
// building the indexes the table lacks at the end of the write held it for
// as long as a load's index phase takes (a minute at 30,000,000 rows), on
// this table only.
TEST_F(RangeWritesTest, ColumnWritesGiveTheModelsCellsWhicheverWayTheTableWasLoaded) {
    for (bool paged : {false, true}) {
        Table first;  // as the first load read it
        for (bool withIndexes : {false, true}) {
            SCOPED_TRACE(std::string(paged ? "paged, " : "in memory, ") +
                         (withIndexes ? "loaded with indexes" : "loaded by ss_load_csv"));
            SS_Spreadsheet* h = table(paged, kRows, withIndexes);
            const Table loaded = read(h);
            if (first.empty()) first = loaded;
            ASSERT_TRUE(loaded == first) << firstDifference(loaded, first);
            const auto indexed = [&] {
                std::vector<int32_t> columns;
                for (int32_t column = 0; column < kColumns; ++column) columns.push_back(ss_has_column_index(h, column));
                return columns;
            };
            const std::vector<int32_t> indexedWhenLoaded = indexed();
            ASSERT_EQ(indexedWhenLoaded[0], withIndexes ? 1 : 0);
            for (const Write& write : columnWrites()) {
                for (bool worker : {false, true}) {
                    SCOPED_TRACE(std::string(write.name) + (worker ? ", on the worker" : ", at once"));
                    const Table after = write.applied(loaded);
                    ASSERT_EQ(worker ? madeOnWorker(h, write) : write.make(h), 0) << ss_get_last_error(h);
                    const Table seen = read(h);
                    EXPECT_TRUE(seen == after) << firstDifference(seen, after);
                    undoneAndRedone(h, worker, loaded, after);
                    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
                    // A rebuild may swap a dirty index meanwhile: only the
                    // columns without one are sure to stay as they were.
                    if (!withIndexes) {
                        EXPECT_EQ(indexed(), indexedWhenLoaded);
                    }
                }
            }
            const Table end = read(h);
            EXPECT_TRUE(end == loaded) << firstDifference(end, loaded);
        }
    }
}

// Replace All over one column, where every cell matches and where only
// some rows do, made at once and on the worker, with its undo and redo: the
// cells end as the model says, on either store and after either load.
TEST_F(RangeWritesTest, ReplaceAllGivesTheModelsCellsWhicheverWayTheTableWasLoaded) {
    struct Replace {
        const char* name;
        int32_t column;
        const char* find;
        const char* replace;
        bool entireCell;
    };
    const Replace replaces[] = {
        {"every tag, a part of each cell", 3, "t", "X", false},
        {"the codes c3, whole cells of some rows", 1, "c3", "R3", true},
    };
    for (bool paged : {false, true}) {
        for (bool withIndexes : {false, true}) {
            SCOPED_TRACE(std::string(paged ? "paged, " : "in memory, ") +
                         (withIndexes ? "loaded with indexes" : "loaded by ss_load_csv"));
            SS_Spreadsheet* h = table(paged, kRows, withIndexes);
            const Table loaded = read(h);
            for (const Replace& replace : replaces) {
                Table after = loaded;
                int32_t changed = 0;
                for (int32_t row = 1; row <= kRows; ++row) {
                    Cell& cell = after[size_t(row) * kColumns + size_t(replace.column)];
                    const std::string find = replace.find;
                    if (replace.entireCell ? cell.text != find : cell.text.find(find) == std::string::npos) continue;
                    std::string text;
                    for (size_t at = 0; at < cell.text.size();) {
                        if (cell.text.compare(at, find.size(), find) == 0) {
                            text += replace.replace;
                            at += find.size();
                        } else {
                            text += cell.text[at++];
                        }
                    }
                    cell = Cell{SS_VALUE_TEXT, text};
                    ++changed;
                }
                ASSERT_GT(changed, 0);
                SS_SearchOptions options{};
                options.search_range = {0, replace.column, -1, replace.column};
                options.match_entire_cell = replace.entireCell;
                for (bool worker : {false, true}) {
                    SCOPED_TRACE(std::string(replace.name) + (worker ? ", on the worker" : ", at once"));
                    int32_t count = -1;
                    if (worker) {
                        AsyncOperation* op = nullptr;
                        ASSERT_EQ(ss_replace_all_async(h, replace.find, replace.replace, &options, nullptr, nullptr,
                                                       &op),
                                  0);
                        ASSERT_EQ(toItsEnd(op), 0) << ss_get_last_error(h);
                    } else {
                        ASSERT_EQ(ss_replace_all(h, replace.find, replace.replace, &options, &count), 0)
                            << ss_get_last_error(h);
                        EXPECT_EQ(count, changed);
                    }
                    const Table seen = read(h);
                    EXPECT_TRUE(seen == after) << firstDifference(seen, after);
                    undoneAndRedone(h, worker, loaded, after);
                    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
                    const Table back = read(h);
                    EXPECT_TRUE(back == loaded) << firstDifference(back, loaded);
                }
            }
        }
    }
}

// A long write made at once (not on the worker) lets the readers in between
// its slices, as the worker does, and so do its undo and its redo, a range
// cleared, a batch ended at once and a rectangle of values written. Each
// read at a break, made while the call still runs, sees every row whole,
// as it was or as it will be, more rows changed at each read. A table in
// memory (blocks of 32,768 cells) and one in pages (slices of two pages of
// a column), both long enough for several slices.
TEST_F(RangeWritesTest, AReadBetweenTheSlicesOfAWriteMadeAtOnceGetsInAndSeesWholeRows) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        const int rows = paged ? kLongRows : 70000;
        SS_Spreadsheet* h = table(paged, rows);
        // The code, amount and tag columns of every row, in one call.
        constexpr size_t kWidth = 3;
        const auto readAll = [&] { return c_api_test::rangeTexts(h, SS_Range{0, 1, rows, 3}); };
        const std::vector<std::string> loaded = readAll();
        // The table as loaded, with the data rows of columns [first, last] holding `cell`.
        const auto holding = [&](int32_t first, int32_t last, const std::string& cell) {
            std::vector<std::string> table = loaded;
            for (size_t row = 1; row <= size_t(rows); ++row)
                for (int32_t column = first; column <= last; ++column) table[row * kWidth + size_t(column - 1)] = cell;
            return table;
        };
        const std::string empty = std::to_string(SS_VALUE_EMPTY);
        const auto expectCall = [&](const std::function<int32_t()>& call, const std::vector<std::string>& from,
                                    const std::vector<std::string>& to) {
            if (paged) c_api_test::pagedSlicesOf(2);
            c_api_test::expectReadWholeBetweenCallSlices(h, readAll, call, from, to, kWidth);
        };

        const SS_Range amounts{1, 2, rows, 2};
        const std::vector<std::string> filled = holding(2, 2, std::to_string(SS_VALUE_TEXT) + "w");
        {
            SCOPED_TRACE("a text written down a column");
            expectCall([&] { return ss_set_range_value(h, &amounts, SS_VALUE_TEXT, "w", 0, false); }, loaded, filled);
        }
        {
            SCOPED_TRACE("its undo");
            expectCall([&] { return ss_undo(h); }, filled, loaded);
        }
        {
            SCOPED_TRACE("its redo");
            expectCall([&] { return ss_redo(h); }, loaded, filled);
        }
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        {
            SCOPED_TRACE("two columns cleared");
            const SS_Range two{1, 1, rows, 2};
            expectCall([&] { return ss_clear_range(h, &two); }, loaded, holding(1, 2, empty));
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        }
        {
            SCOPED_TRACE("a batch ended at once");
            const SS_Range tags{1, 3, rows, 3};
            ASSERT_EQ(ss_begin_batch(h, "Delete cells"), 0);
            ASSERT_EQ(ss_set_range_value(h, &tags, SS_VALUE_EMPTY, nullptr, 0, false), 0) << ss_get_last_error(h);
            expectCall([&] { return ss_end_batch(h); }, loaded, holding(3, 3, empty));
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        }
        if (!paged) {
            SCOPED_TRACE("values written");
            const std::vector<SS_CellValue> values(size_t(rows), c_api_test::textRecord("p"));
            const SS_Range tags{1, 3, rows, 3};
            expectCall([&] { return ss_set_range_values(h, &tags, values.data(), rows); }, loaded,
                       holding(3, 3, std::to_string(SS_VALUE_TEXT) + "p"));
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        }
        EXPECT_TRUE(readAll() == loaded);
    }
}

TEST_F(RangeWritesTest, RectanglesThatDoNotFollowEachOtherDownwardsAreRefused) {
    SS_Spreadsheet* h = loadCsv(tableText(20));
    const Table before = read(h, 0, 20);
    const std::vector<std::vector<SS_Range>> refused = {
        {SS_Range{2, 1, 3, 2}, SS_Range{3, 1, 4, 2}},  // overlapping
        {SS_Range{5, 1, 6, 2}, SS_Range{2, 1, 3, 2}},  // upwards
        {SS_Range{2, 1, 3, 2}, SS_Range{5, 1, 6, 3}},  // other columns
    };
    for (const auto& runs : refused) {
        EXPECT_EQ(ss_set_ranges_value(h, runs.data(), int32_t(runs.size()), SS_VALUE_EMPTY, nullptr, 0, false),
                  SS_ERROR_INVALID_RANGE);
    }
    EXPECT_EQ(ss_set_ranges_value(h, nullptr, 1, SS_VALUE_EMPTY, nullptr, 0, false), SS_ERROR_NULL_POINTER);
    const SS_Range one{2, 1, 3, 2};
    EXPECT_EQ(ss_set_ranges_value(h, &one, 0, SS_VALUE_EMPTY, nullptr, 0, false), SS_ERROR_INVALID_RANGE);
    EXPECT_EQ(ss_set_ranges_value(h, &one, 1, 9, nullptr, 0, false), SS_ERROR_INVALID_INDEX);
    EXPECT_TRUE(read(h, 0, 20) == before);
    EXPECT_EQ(ss_can_undo(h), 0);
}

// A column that held nothing when the table was loaded into pages (which
// a clearing then steps over unread, page by page) holds what is written
// into it later, one cell or a rectangle, what a row edit moves and what
// the undo of a row delete puts back:
// clearing the column empties those cells, and its undo puts them back.
TEST_F(RangeWritesTest, AColumnEmptyWhenLoadedIsClearedOfWhatWasWrittenIntoItLater) {
    SS_Spreadsheet* h = table(true);
    const auto spareAt = [&](int32_t row) {
        SS_CellValue value{};
        EXPECT_EQ(ss_get_cell(h, row, kSpare, &value), 0);
        return std::to_string(value.type) + value.text;
    };
    const std::string empty = std::to_string(SS_VALUE_EMPTY);
    const auto text = [](const char* t) { return std::to_string(SS_VALUE_TEXT) + t; };
    // Below the first page, which holds the header's names.
    const SS_Range lower{10000, kSpare, kRows, kSpare};
    ASSERT_EQ(ss_set_range_value(h, &lower, SS_VALUE_EMPTY, nullptr, 0, false), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0);

    // A row delete over two pages, undone: its rows come back into the
    // second one, which held nothing in the column.
    ASSERT_EQ(ss_set_cell_text(h, 16000, kSpare, "far"), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_delete_rows(h, 15000, 7000), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    ASSERT_EQ(spareAt(16000), text("far"));
    const SS_Range back{15000, kSpare, kRows, kSpare};
    ASSERT_EQ(ss_set_range_value(h, &back, SS_VALUE_EMPTY, nullptr, 0, false), 0) << ss_get_last_error(h);
    EXPECT_EQ(spareAt(16000), empty);
    ASSERT_EQ(ss_undo(h), 0);
    ASSERT_EQ(ss_set_cell_text(h, 16000, kSpare, ""), 0) << ss_get_last_error(h);

    ASSERT_EQ(ss_set_cell_text(h, 12000, kSpare, "one"), 0) << ss_get_last_error(h);
    std::vector<SS_CellValue> values = {c_api_test::textRecord("r1"), c_api_test::textRecord("r2")};
    const SS_Range pasted{20500, kSpare, 20501, kSpare};
    ASSERT_EQ(ss_set_range_values(h, &pasted, values.data(), 2), 0) << ss_get_last_error(h);
    std::vector<std::pair<int32_t, std::string>> held = {{12000, text("one")}, {20500, text("r1")}, {20501, text("r2")}};
    for (const auto& [row, shown] : held) ASSERT_EQ(spareAt(row), shown) << "row " << row;

    const auto clearedAndBack = [&](const SS_Range& range) {
        ASSERT_EQ(ss_set_range_value(h, &range, SS_VALUE_EMPTY, nullptr, 0, false), 0) << ss_get_last_error(h);
        for (const auto& [row, shown] : held) EXPECT_EQ(spareAt(row), empty) << "row " << row;
        ASSERT_EQ(onWorker(h, false), 0) << ss_get_last_error(h);
        for (const auto& [row, shown] : held) EXPECT_EQ(spareAt(row), shown) << "row " << row;
        ASSERT_EQ(onWorker(h, true), 0) << ss_get_last_error(h);
        for (const auto& [row, shown] : held) EXPECT_EQ(spareAt(row), empty) << "row " << row;
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    };
    clearedAndBack(lower);

    // Rows in before them move them to other pages.
    ASSERT_EQ(ss_set_cell_text(h, 10500, kSpare, "moved"), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_insert_rows(h, 10002, 3), 0) << ss_get_last_error(h);
    held = {{10503, text("moved")}, {12003, text("one")}, {20503, text("r1")}, {20504, text("r2")}};
    for (const auto& [row, shown] : held) ASSERT_EQ(spareAt(row), shown) << "row " << row;
    clearedAndBack(SS_Range{10000, kSpare, kRows + 3, kSpare});

}

// The window's Delete under a filter: a batch holding the shown rows'
// clearing, ended on the worker. Each read at a break sees every written
// row as it was or emptied, whole, more rows emptied at each read; the
// rows between the runs stay as they were throughout. A paged table's
// slices are two pages of its three columns: its table is longer.
TEST_F(RangeWritesTest, AReadBetweenTheSlicesOfAWriteMadeOnTheWorkerSeesWholeRows) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        const int rows = paged ? kLongRows : kRows;
        SS_Spreadsheet* h = table(paged, rows);
        const Table before = read(h, 0, rows);
        const std::vector<SS_Range> runs = shownRuns(rows);
        const Write write{"shown rows emptied", runs, nullptr};
        const Table target = write.applied(before);

        if (paged) c_api_test::pagedSlicesOf(6);
        ASSERT_EQ(ss_begin_batch(h, "Delete cells"), 0);
        ASSERT_EQ(write.make(h), 0) << ss_get_last_error(h);
        // Each read in one call, which holds the reader side once: between two slices.
        c_api_test::BoundaryReader reader(h, [&] { return c_api_test::rangeTexts(h, SS_Range{0, 0, rows, kColumns - 1}); });
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_end_batch_async(h, &op), 0) << ss_get_last_error(h);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(h);
        const Table seen = read(h, 0, rows);
        ASSERT_TRUE(seen == target) << firstDifference(seen, target);

        const auto texts = [](const Table& table) {
            std::vector<std::string> all;
            for (const Cell& cell : table) all.push_back(std::to_string(cell.type) + cell.text);
            return all;
        };
        c_api_test::expectWholeRowsChangingInTurn(reader.reads, texts(before), texts(target), kColumns);
        reader.expectProgressMovedWithin();

        // One step: its undo puts every cell back.
        ASSERT_EQ(onWorker(h, false), 0) << ss_get_last_error(h);
        const Table undone = read(h, 0, rows);
        EXPECT_TRUE(undone == before) << firstDifference(undone, before);
    }
}

// The window's Delete of a whole column of a paged table long enough for
// several slices (two pages each): every read at a break sees each row's
// amount as it was or emptied, the rows from the top emptied first, and
// the neighbouring columns untouched; the undo, also in slices, puts every
// amount back.
TEST_F(RangeWritesTest, AReadBetweenTheSlicesOfAPagedColumnEmptiedOnTheWorkerSeesWholeRows) {
    SS_Spreadsheet* h = longPagedTable();
    // The code, amount and tag columns of every row, in one call.
    constexpr size_t kWidth = 3;
    const auto readAll = [&] { return c_api_test::rangeTexts(h, SS_Range{0, 1, kLongRows, 3}); };
    const std::vector<std::string> before = readAll();
    std::vector<std::string> target = before;
    for (size_t row = 1; row <= size_t(kLongRows); ++row) target[row * kWidth + 1] = std::to_string(SS_VALUE_EMPTY);
    ASSERT_NE(before[5 * kWidth + 1], target[5 * kWidth + 1]);

    // The step made (or undone) on the worker, read at each break.
    const auto readAtBreaks = [&](const std::function<int32_t(AsyncOperation**)>& start,
                                  const std::vector<std::string>& from, const std::vector<std::string>& to) {
        c_api_test::pagedSlicesOf(2);
        c_api_test::expectReadWholeAtBreaks(h, readAll, start, from, to, kWidth, true);
    };
    const SS_Range column{1, 2, kLongRows, 2};
    ASSERT_EQ(ss_begin_batch(h, "Delete cells"), 0);
    ASSERT_EQ(ss_set_range_value(h, &column, SS_VALUE_EMPTY, nullptr, 0, false), 0) << ss_get_last_error(h);
    readAtBreaks([&](AsyncOperation** op) { return ss_end_batch_async(h, op); }, before, target);
    readAtBreaks([&](AsyncOperation** op) { return ss_undo_async(h, op); }, target, before);
}

// Two columns of a paged table emptied on the worker and its undo by a
// call, a Replace All by a call and its undo on the worker: each
// slice's pages (two of each column) are made while readers read, and every
// read, at a break or while pages are made, sees each row whole as the last
// slice left it.
TEST_F(RangeWritesTest, AReadWhileASlicesPagesAreMadeSeesTheTableAsTheLastSliceLeftIt) {
    SS_Spreadsheet* h = longPagedTable();
    // The code, amount and tag columns of every row, in one call.
    constexpr size_t kWidth = 3;
    const auto readAll = [&] { return c_api_test::rangeTexts(h, SS_Range{0, 1, kLongRows, 3}); };
    const std::vector<std::string> loaded = readAll();
    std::vector<std::string> cleared = loaded;
    std::vector<std::string> replaced = loaded;
    for (size_t row = 1; row <= size_t(kLongRows); ++row) {
        cleared[row * kWidth + 1] = cleared[row * kWidth + 2] = std::to_string(SS_VALUE_EMPTY);
        if (replaced[row * kWidth] == std::to_string(SS_VALUE_TEXT) + "c3")
            replaced[row * kWidth] = std::to_string(SS_VALUE_TEXT) + "R3";
    }
    ASSERT_NE(replaced, loaded);

    const auto onTheWorker = [&](const std::function<int32_t(AsyncOperation**)>& start,
                                 const std::vector<std::string>& from, const std::vector<std::string>& to) {
        c_api_test::expectReadWholeAtBreaks(h, readAll, start, from, to, kWidth, false, true);
    };
    const auto byACall = [&](const std::function<int32_t()>& call, const std::vector<std::string>& from,
                             const std::vector<std::string>& to) {
        c_api_test::expectReadWholeBetweenCallSlices(h, readAll, call, from, to, kWidth, true);
    };
    const SS_Range columns{1, 2, kLongRows, 3};
    c_api_test::pagedSlicesOf(4);
    ASSERT_EQ(ss_begin_batch(h, "Delete cells"), 0);
    ASSERT_EQ(ss_set_range_value(h, &columns, SS_VALUE_EMPTY, nullptr, 0, false), 0) << ss_get_last_error(h);
    {
        SCOPED_TRACE("two columns emptied");
        onTheWorker([&](AsyncOperation** op) { return ss_end_batch_async(h, op); }, loaded, cleared);
    }
    {
        SCOPED_TRACE("its undo");
        byACall([&] { return ss_undo(h); }, cleared, loaded);
    }

    SS_SearchOptions codes{};
    codes.search_range = {0, 1, -1, 1};
    codes.match_entire_cell = true;
    {
        SCOPED_TRACE("Replace All");
        c_api_test::pagedSlicesOf(2);
        byACall(
            [&] {
                int32_t count = -1;
                const int32_t result = ss_replace_all(h, "c3", "R3", &codes, &count);
                EXPECT_GT(count, 0);
                return result;
            },
            loaded, replaced);
    }
    {
        SCOPED_TRACE("its undo");
        onTheWorker([&](AsyncOperation** op) { return ss_undo_async(h, op); }, replaced, loaded);
    }
}

// The page files of a paged table rewritten by a column emptied on the
// worker (as the window's Delete makes it) and by a Replace All in another
// column, each undone and redone: the table reads back exact after every
// step, and a thread that reads the whole table all along finds every cell
// as one of the steps left it, never a page missing or cut short.
TEST_F(RangeWritesTest, PagesRewrittenByAClearAndAReplaceAllReadBackExactAlsoToAReaderMeanwhile) {
    SS_Spreadsheet* h = table(true);
    const Table loaded = read(h);
    const Write clear{"the amount column emptied", {SS_Range{1, 2, kRows, 2}}, nullptr};
    const Table cleared = clear.applied(loaded);
    Table replaced = loaded;
    for (size_t row = 1; row <= size_t(kRows); ++row)
        if (replaced[row * kColumns + 1].text == "c3") replaced[row * kColumns + 1].text = "R3";
    ASSERT_FALSE(replaced == loaded);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string torn;  // the first cell read in none of the tables' states
    std::thread reader([&] {
        while (!done.load() && torn.empty()) {
            const Table seen = read(h);
            if (seen.size() != loaded.size()) torn = "a read of " + std::to_string(seen.size()) + " cells";
            for (size_t i = 0; i < seen.size() && torn.empty(); ++i)
                if (!(seen[i] == loaded[i]) && !(seen[i] == cleared[i]) && !(seen[i] == replaced[i]))
                    torn = "row " + std::to_string(i / kColumns) + ", column " + std::to_string(i % kColumns) +
                           ": '" + seen[i].text + "'";
            reads.fetch_add(1);
        }
    });
    // The steps start once the reader is under way.
    while (reads.load() == 0) std::this_thread::yield();
    const auto expectTable = [&](const Table& expected, const char* after) {
        const Table seen = read(h);
        EXPECT_TRUE(seen == expected) << after << ": " << firstDifference(seen, expected);
    };

    EXPECT_EQ(madeOnWorker(h, clear), 0) << ss_get_last_error(h);
    expectTable(cleared, "the clear");
    EXPECT_EQ(onWorker(h, false), 0) << ss_get_last_error(h);
    expectTable(loaded, "its undo");
    EXPECT_EQ(onWorker(h, true), 0) << ss_get_last_error(h);
    expectTable(cleared, "its redo");
    EXPECT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    expectTable(loaded, "its undo again");

    SS_SearchOptions codes{};
    codes.search_range = {0, 1, -1, 1};
    codes.match_entire_cell = true;
    int32_t count = -1;
    ASSERT_EQ(ss_replace_all(h, "c3", "R3", &codes, &count), 0) << ss_get_last_error(h);
    EXPECT_GT(count, 0);
    expectTable(replaced, "Replace All");
    EXPECT_EQ(onWorker(h, false), 0) << ss_get_last_error(h);
    expectTable(loaded, "its undo");
    EXPECT_EQ(onWorker(h, true), 0) << ss_get_last_error(h);
    expectTable(replaced, "its redo");

    done = true;
    reader.join();
    EXPECT_EQ(torn, "");
}

}  // namespace
