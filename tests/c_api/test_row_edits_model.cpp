// A random mix of row and column edits made through the interface on a
// table in pages and on the same table in memory, against a plain model of
// the table: row-set deletes (in the caller's thread and on the worker),
// spans of rows in and out (in on the worker, and a set of spans out on the
// worker, too), row moves and swaps, columns in and out (in the caller's
// thread and on the worker), undo and redo (both ways too). A filter on the
// code column is kept through the mix. After every edit both
// tables read as the model, with the model's column types and the filter's
// rows; at the end an exact search of a code in the indexed code column
// (wherever it has moved) finds the rows the model holds it in, from the
// index too, a filter of that column shows them, and a save writes the
// shown columns in order and loads again as the model.
//
// The kinds of edit are a table (editKinds): each makes its edit on the
// model and hands back the same edit for a handle. A kind added there joins
// the mix. The seed is printed with every failure; TAMBORIX_MODEL_SEED runs
// another one, and TAMBORIX_MODEL_TRACE set prints each step as it is made.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "row_tables.h"

namespace {

using c_api_test::Rows;
using c_api_test::runToEnd;
using Table = Rows;

// Two pages of a table in pages, with the header.
constexpr int kRows = 12000;
// The table's columns as loaded; at most this many while the edits go on.
// The types are compared one column further.
constexpr int kLoadedColumns = c_api_test::kRowTableColumns;
constexpr int kMostColumns = 5;
constexpr int kColumnsRead = kMostColumns + 1;
// The loaded column that holds the codes, indexed and filtered.
constexpr int kCodeColumn = 1;
constexpr int kSteps = 100;
constexpr unsigned kDefaultSeed = 20240612;

// A column as the model knows it: the loaded column it is (-1 for one
// inserted) and its type (-1 for none).
struct Column {
    int loaded = -1;
    int32_t type = -1;
};

// What a step changes: the rows (the header first, each as wide as the
// columns) and the columns.
struct State {
    Table rows;
    std::vector<Column> columns;
};

// The table as the edits should leave it, and the whole states before the
// steps an undo (a redo) would take.
struct Model {
    State now;
    Table& rows = now.rows;
    std::vector<State> undone;
    std::vector<State> redone;
    // The filter on the code column; it goes with the column when that is
    // deleted, and an undo does not bring it back.
    bool filtered = true;

    Model() = default;
    Model(const Model&) = delete;

    // A new undoable step is about to change the table.
    void step() {
        undone.push_back(now);
        redone.clear();
        // The history keeps the last 100 steps.
        if (undone.size() > 100) undone.erase(undone.begin());
    }
    void undo() {
        redone.push_back(std::move(now));
        now = std::move(undone.back());
        undone.pop_back();
    }
    void redo() {
        undone.push_back(std::move(now));
        now = std::move(redone.back());
        redone.pop_back();
    }
    // After each step: the filter is gone once its column was.
    void settle() {
        if (codeColumn() < 0) filtered = false;
    }
    int size() const { return static_cast<int>(now.rows.size()); }
    int width() const { return static_cast<int>(now.columns.size()); }
    // Where the code column is shown now; -1 while it is deleted.
    int codeColumn() const {
        for (int c = 0; c < width(); ++c)
            if (now.columns[size_t(c)].loaded == kCodeColumn) return c;
        return -1;
    }
    // The rows as the first `columns` columns read, up to the last row with
    // a cell.
    Table seen(int columns) const {
        Table table = now.rows;
        for (auto& row : table) row.resize(size_t(columns));
        c_api_test::trimEmptyRows(table);
        return table;
    }
};

// An edit for a handle; its result code.
using HandleEdit = std::function<int32_t(SS_Spreadsheet*)>;

int pick(std::mt19937& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

// 1 to 6 data rows, sometimes a run of them, sometimes across the first
// page's end; now and then a row twice or a negative entry, which the
// interface skips.
std::vector<int32_t> someRows(Model& model, std::mt19937& random) {
    std::vector<int32_t> rows;
    const int last = model.size() - 1;
    const int count = pick(random, 1, 6);
    if (pick(random, 0, 3) == 0 && last > 10005) {
        for (int row = 9998; row < 9998 + count; ++row) rows.push_back(row);
    } else if (pick(random, 0, 2) == 0) {
        const int first = pick(random, 1, std::max(1, last - count));
        for (int row = first; row < first + count && row <= last; ++row) rows.push_back(row);
    } else {
        for (int i = 0; i < count; ++i) rows.push_back(pick(random, 1, last));
    }
    if (pick(random, 0, 4) == 0) rows.push_back(rows.front());
    if (pick(random, 0, 4) == 0) rows.push_back(-1);
    std::shuffle(rows.begin(), rows.end(), random);
    return rows;
}

void deleteFromModel(Model& model, std::vector<int32_t> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (*row >= 0) model.rows.erase(model.rows.begin() + *row);
}

// Empty columns in at `at`: no cells, no type.
void insertColumnsInModel(Model& model, int at, int count) {
    for (auto& row : model.rows) row.insert(row.begin() + at, size_t(count), std::string());
    model.now.columns.insert(model.now.columns.begin() + at, size_t(count), Column{});
}

// Columns out; those past the table's last take nothing with them.
void deleteColumnsFromModel(Model& model, int at, int count) {
    const int end = std::min(model.width(), at + count);
    if (at >= end) return;
    for (auto& row : model.rows) row.erase(row.begin() + at, row.begin() + end);
    model.now.columns.erase(model.now.columns.begin() + at, model.now.columns.begin() + end);
}

// One or two columns of the table, now and then the empty one just past its
// end; one column is always left. The code column seldom, and not once the
// history is long enough to lose the step that deleted it.
bool pickColumnsToDelete(Model& model, std::mt19937& random, int& at, int& count) {
    if (model.width() < 2) return false;
    at = pick(random, 0, model.width());
    count = at == model.width() ? 1 : pick(random, 1, std::min(2, model.width() - at));
    if (at < model.width() && count == model.width()) return false;
    const int code = model.codeColumn();
    const bool takesCode = code >= at && code < at + count;
    // The code column goes now and then, so that most edits find it.
    return !(takesCode && (model.undone.size() > 80 || pick(random, 0, 3) != 0));
}

// Two different columns of the table on the same side of the code column
// (any two while it is deleted).
bool pickColumnsBesideCode(Model& model, std::mt19937& random, int& a, int& b) {
    const int code = model.codeColumn();
    const bool right = code >= 0 && pick(random, 0, 1) == 0;
    const int first = code < 0 ? 0 : right ? code + 1 : 0;
    const int last = code < 0 ? model.width() - 1 : right ? model.width() - 1 : code - 1;
    if (last - first < 1) return false;
    a = pick(random, first, last);
    do {
        b = pick(random, first, last);
    } while (b == a);
    return true;
}

// Empty columns in, in the caller's thread or on the worker.
HandleEdit insertColumns(Model& model, std::mt19937& random, bool onWorker) {
    if (model.width() >= kMostColumns) return {};
    const int at = pick(random, 0, model.width());
    const int count = pick(random, 1, kMostColumns - model.width());
    model.step();
    insertColumnsInModel(model, at, count);
    if (!onWorker) return [at, count](SS_Spreadsheet* h) { return ss_insert_columns(h, at, count); };
    return [at, count](SS_Spreadsheet* h) {
        return runToEnd([&](AsyncOperation** op) { return ss_insert_columns_async(h, at, count, op); });
    };
}

// Columns out, in the caller's thread or on the worker.
HandleEdit deleteColumns(Model& model, std::mt19937& random, bool onWorker) {
    int at = 0, count = 0;
    if (!pickColumnsToDelete(model, random, at, count)) return {};
    model.step();
    deleteColumnsFromModel(model, at, count);
    if (!onWorker) return [at, count](SS_Spreadsheet* h) { return ss_delete_columns(h, at, count); };
    return [at, count](SS_Spreadsheet* h) {
        return runToEnd([&](AsyncOperation** op) { return ss_delete_columns_async(h, at, count, op); });
    };
}

// A span of empty rows in at a data row, on the worker when `onWorker`
// says so for their count.
HandleEdit insertRows(Model& model, std::mt19937& random, bool (*onWorker)(int count)) {
    const int row = pick(random, 1, model.size() - 1);
    const int count = pick(random, 1, 750);
    model.step();
    model.rows.insert(model.rows.begin() + row, size_t(count), std::vector<std::string>(size_t(model.width())));
    if (!onWorker(count)) return [row, count](SS_Spreadsheet* h) { return ss_insert_rows(h, row, count); };
    return [row, count](SS_Spreadsheet* h) {
        return runToEnd([&](AsyncOperation** op) { return ss_insert_rows_async(h, row, count, op); });
    };
}

struct EditKind {
    const char* name;
    // Whether every mix must make it (a kind with little to do may not).
    bool alwaysMade;
    // Changes the model and answers the same edit for a handle; an empty
    // edit when the kind has nothing to do now.
    std::function<HandleEdit(Model&, std::mt19937&)> make;
};

const std::vector<EditKind>& editKinds() {
    static const std::vector<EditKind> kinds = {
        {"delete rows picked one by one", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             const std::vector<int32_t> rows = someRows(model, random);
             model.step();
             deleteFromModel(model, rows);
             return [rows](SS_Spreadsheet* h) { return ss_delete_rows_batch(h, rows.data(), int32_t(rows.size())); };
         }},
        {"delete rows picked one by one, on the worker", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             const std::vector<int32_t> rows = someRows(model, random);
             model.step();
             deleteFromModel(model, rows);
             return [rows](SS_Spreadsheet* h) {
                 return runToEnd([&](AsyncOperation** op) {
                     return ss_delete_rows_batch_async(h, rows.data(), int32_t(rows.size()), op);
                 });
             };
         }},
        {"delete spans of rows on the worker", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             if (model.size() < 3) return {};
             // One to three spans, at times overlapping, one across the first
             // page's end, one running past the table's end; now and then a
             // span wholly before row 0 or past the end, or of no rows.
             std::vector<SS_RowSpan> spans;
             const int last = model.size() - 1;
             const int wanted = pick(random, 1, 3);
             for (int i = 0; i < wanted; ++i) {
                 int first = pick(random, 1, last);
                 if (pick(random, 0, 3) == 0 && last > 10005) first = 9990;
                 const int count = pick(random, 1, pick(random, 0, 3) == 0 ? 600 : 40);
                 spans.push_back({first, count});
             }
             if (pick(random, 0, 4) == 0) spans.push_back({-7, 5});
             if (pick(random, 0, 4) == 0) spans.push_back({model.size() + 3, 10});
             if (pick(random, 0, 4) == 0) spans.push_back({1, 0});
             std::vector<int32_t> rows;
             for (const SS_RowSpan& span : spans)
                 for (int row = std::max(0, span.first_row); row < span.first_row + span.row_count && row <= last; ++row)
                     rows.push_back(row);
             model.step();
             deleteFromModel(model, rows);
             return [spans](SS_Spreadsheet* h) {
                 return runToEnd([&](AsyncOperation** op) {
                     return ss_delete_row_spans_async(h, spans.data(), int32_t(spans.size()), op);
                 });
             };
         }},
        {"delete a span of rows", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             if (model.size() < 3) return {};
             const int row = pick(random, 1, model.size() - 1);
             const int count = pick(random, 1, std::min(1500, model.size() - row));
             model.step();
             model.rows.erase(model.rows.begin() + row, model.rows.begin() + row + count);
             return [row, count](SS_Spreadsheet* h) { return ss_delete_rows(h, row, count); };
         }},
        {"insert a span of rows", true,
         // An odd count goes in on the worker, as Insert Row makes it; the
         // choice draws nothing from the mix's random numbers.
         [](Model& model, std::mt19937& random) { return insertRows(model, random, [](int count) { return count % 2 != 0; }); }},
        {"insert rows on the worker", true,
         [](Model& model, std::mt19937& random) { return insertRows(model, random, [](int) { return true; }); }},
        {"move a row", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             const int from = pick(random, 1, model.size() - 1);
             const int to = pick(random, 1, model.size() - 1);
             // A row onto itself is no step.
             if (from != to) model.step();
             std::vector<std::string> moved = model.rows[size_t(from)];
             model.rows.erase(model.rows.begin() + from);
             model.rows.insert(model.rows.begin() + to, std::move(moved));
             return [from, to](SS_Spreadsheet* h) { return ss_move_row(h, from, to); };
         }},
        {"swap two rows", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             const int a = pick(random, 1, model.size() - 1);
             const int b = pick(random, 1, model.size() - 1);
             if (a != b) model.step();
             std::swap(model.rows[size_t(a)], model.rows[size_t(b)]);
             return [a, b](SS_Spreadsheet* h) { return ss_swap_rows(h, a, b); };
         }},
        // Column swaps and moves keep the code column in its place: its
        // filter stays on the column's place.
        {"swap two columns", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             int a = 0, b = 0;
             if (!pickColumnsBesideCode(model, random, a, b)) return {};
             model.step();
             for (auto& row : model.rows) std::swap(row[size_t(a)], row[size_t(b)]);
             std::swap(model.now.columns[size_t(a)], model.now.columns[size_t(b)]);
             return [a, b](SS_Spreadsheet* h) { return ss_swap_columns(h, a, b); };
         }},
        {"move a column", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             int from = 0, to = 0;
             if (!pickColumnsBesideCode(model, random, from, to)) return {};
             model.step();
             const auto move = [&](auto& line) {
                 auto moved = line[size_t(from)];
                 line.erase(line.begin() + from);
                 line.insert(line.begin() + to, std::move(moved));
             };
             for (auto& row : model.rows) move(row);
             move(model.now.columns);
             return [from, to](SS_Spreadsheet* h) { return ss_move_column(h, from, to); };
         }},
        // A cell of a text column (or of an inserted one) named by its place,
        // as the steps before and after it name theirs.
        {"edit a cell", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             std::vector<int> columns;
             for (int c = 0; c < model.width(); ++c)
                 if (c != model.codeColumn() && (model.now.columns[size_t(c)].type == 2 || model.now.columns[size_t(c)].loaded < 0))
                     columns.push_back(c);
             if (columns.empty()) return {};
             const int column = columns[size_t(pick(random, 0, int(columns.size()) - 1))];
             const int row = pick(random, 1, model.size() - 1);
             const std::string text = "e" + std::to_string(pick(random, 0, 999999));
             model.step();
             model.rows[size_t(row)][size_t(column)] = text;
             // Written at its physical row, whatever the filter shows.
             return [row, column, text](SS_Spreadsheet* h) {
                 const SS_Range cell{row, column, row, column};
                 const SS_CellValue value = c_api_test::textRecord(text.c_str());
                 return ss_set_range_values(h, &cell, &value, 1);
             };
         }},
        {"insert columns", true, [](Model& model, std::mt19937& random) { return insertColumns(model, random, false); }},
        {"insert columns, on the worker", true,
         [](Model& model, std::mt19937& random) { return insertColumns(model, random, true); }},
        {"delete columns", true, [](Model& model, std::mt19937& random) { return deleteColumns(model, random, false); }},
        {"delete columns, on the worker", true,
         [](Model& model, std::mt19937& random) { return deleteColumns(model, random, true); }},
        // Not a step: the filter set again once its column was deleted and
        // brought back.
        {"filter the code column", false,
         [](Model& model, std::mt19937&) -> HandleEdit {
             const int column = model.codeColumn();
             if (model.filtered || column < 0) return {};
             model.filtered = true;
             return [column](SS_Spreadsheet* h) { return ss_filter_apply_pattern(h, column, "c3", false); };
         }},
        {"undo", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             if (model.undone.empty()) return {};
             model.undo();
             if (pick(random, 0, 1) == 0) return [](SS_Spreadsheet* h) { return ss_undo(h); };
             return [](SS_Spreadsheet* h) { return runToEnd([&](AsyncOperation** op) { return ss_undo_async(h, op); }); };
         }},
        {"redo", true,
         [](Model& model, std::mt19937& random) -> HandleEdit {
             if (model.redone.empty()) return {};
             model.redo();
             if (pick(random, 0, 1) == 0) return [](SS_Spreadsheet* h) { return ss_redo(h); };
             return [](SS_Spreadsheet* h) { return runToEnd([&](AsyncOperation** op) { return ss_redo_async(h, op); }); };
         }},
    };
    return kinds;
}

class RowEditsModelTest : public c_api_test::RowTableTest {
protected:
    // The data rows holding the code in the code column, as the model has them.
    static std::vector<int32_t> rowsWithCode(const Model& model, const std::string& code) {
        std::vector<int32_t> rows;
        const int column = model.codeColumn();
        for (int row = 1; row < model.size(); ++row)
            if (model.rows[size_t(row)][size_t(column)] == code) rows.push_back(row);
        return rows;
    }

    // The rows an exact find of "c3" in the column gives; none when the
    // column's index does not answer (ss_find_in_column_from_index).
    template <typename Find>
    static std::optional<std::vector<int32_t>> exactHits(SS_Spreadsheet* handle, Find find, int32_t column) {
        SS_SearchOptions options{};
        options.match_entire_cell = true;
        options.search_values = true;
        std::vector<SS_SearchResult> results(kRows);
        int count = 0;
        const int32_t code = find(handle, "c3", column, &options, results.data(), int32_t(results.size()), &count);
        if (code == -11 && std::string(ss_get_last_error(handle)) == "Not answered by the column's index") return std::nullopt;
        EXPECT_EQ(code, 0) << ss_get_last_error(handle);
        std::vector<int32_t> hits;
        for (int i = 0; i < count; ++i) hits.push_back(results[size_t(i)].row);
        return hits;
    }

    static void rebuildDirtyIndexes(SS_Spreadsheet* handle) {
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_rebuild_dirty_indexes_async(handle, &op), 0);
        while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(ss_async_get_result(op), 0);
        ss_async_destroy(op);
    }

    // The index of the indexed column, brought up to date, answers as the
    // model. A paged table's index stays with its column; in memory an
    // index stays at its column's number (rebuilt from what is there now),
    // so a column moved there may have none, and then it is not asked.
    static void expectIndexAnswers(SS_Spreadsheet* handle, bool inPages, int32_t column,
                                   const std::vector<int32_t>& expected) {
        const auto hits = exactHits(handle, ss_find_in_column_from_index, column);
        if (inPages) {
            ASSERT_TRUE(hits.has_value()) << "the index of column " << column << " does not answer";
        }
        if (hits) {
            EXPECT_TRUE(*hits == expected) << "found by the index of column " << column;
        }
    }

    static int32_t typeOf(SS_Spreadsheet* handle, int32_t column) {
        int32_t type = -1;
        return ss_get_column_type(handle, column, &type) == 0 ? type : -1;
    }

    static std::vector<int32_t> visibleRows(SS_Spreadsheet* handle) {
        int32_t visible = 0;
        EXPECT_EQ(ss_get_visible_rows(handle, nullptr, 0, &visible), 0);
        std::vector<int32_t> shown(size_t(visible) + 1);
        EXPECT_EQ(ss_get_visible_rows(handle, shown.data(), visible, &visible), 0);
        shown.resize(size_t(visible));
        return shown;
    }

    // The header row, then the data rows the filter of "c3" keeps.
    static std::vector<int32_t> filteredRows(const Model& model) {
        std::vector<int32_t> kept{0};
        const std::vector<int32_t> rows = rowsWithCode(model, "c3");
        kept.insert(kept.end(), rows.begin(), rows.end());
        return kept;
    }

    // The table read against the model: cells, column types and, while the
    // filter stands, the rows it shows.
    static void expectAsModel(SS_Spreadsheet* handle, const Model& model, const std::string& when) {
        // The model's columns and the next one, where no cell may stray.
        const int32_t columns = model.width() + 1;
        const Table expected = model.seen(columns);
        const Table rows = read(handle, columns);
        ASSERT_EQ(rows.size(), expected.size()) << when;
        for (size_t row = 0; row < rows.size(); ++row)
            ASSERT_TRUE(rows[row] == expected[row]) << when << ": row " << row << " reads " << testing::PrintToString(rows[row])
                                                    << ", the model has " << testing::PrintToString(expected[row]);
        for (int32_t column = 0; column < kColumnsRead; ++column) {
            const int32_t type = column < model.width() ? model.now.columns[size_t(column)].type : -1;
            ASSERT_EQ(typeOf(handle, column), type) << when << ": type of column " << column;
        }
        if (model.filtered) {
            const std::vector<int32_t> shown = visibleRows(handle), kept = filteredRows(model);
            size_t same = 0;
            while (same < shown.size() && same < kept.size() && shown[same] == kept[same]) ++same;
            ASSERT_TRUE(shown == kept) << when << ": the filter shows " << shown.size() << " rows, the model " << kept.size()
                                       << "; first differing at " << same << ": "
                                       << (same < shown.size() ? shown[same] : -1) << " shown, "
                                       << (same < kept.size() ? kept[same] : -1) << " in the model";
        }
    }

    // The file written by a save, split into cells.
    static Table savedRows(const std::string& path) {
        std::ifstream in(path);
        Table rows;
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> row;
            std::stringstream cells(line);
            for (std::string cell; std::getline(cells, cell, ',');) row.push_back(cell);
            // A line ending in a separator (or empty) ends with an empty cell.
            if (line.empty() || line.back() == ',') row.emplace_back();
            rows.push_back(std::move(row));
        }
        return rows;
    }
};

TEST_F(RowEditsModelTest, ARandomMixOfRowAndColumnEditsLeavesBothTablesAsTheModel) {
    unsigned seed = kDefaultSeed;
    if (const char* asked = std::getenv("TAMBORIX_MODEL_SEED")) seed = unsigned(std::strtoul(asked, nullptr, 10));
    SCOPED_TRACE("seed " + std::to_string(seed));

    SS_Spreadsheet* paged = table(true, kRows);
    SS_Spreadsheet* memory = table(false, kRows);
    Model model;
    model.rows = read(memory);
    ASSERT_EQ(model.size(), kRows + 1);
    for (int32_t column = 0; column < kLoadedColumns; ++column)
        model.now.columns.push_back(Column{column, typeOf(memory, column)});
    for (SS_Spreadsheet* h : {paged, memory}) {
        ASSERT_EQ(ss_build_basic_index_column(h, kCodeColumn), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_filter_apply_pattern(h, kCodeColumn, "c3", false), 0) << ss_get_last_error(h);
        ss_clear_history(h);
        expectAsModel(h, model, h == paged ? "loaded in pages" : "loaded in memory");
    }

    std::mt19937 random(seed);
    const auto& kinds = editKinds();
    std::vector<int> made(kinds.size(), 0);
    const auto kindNamed = [&](const std::string& name) {
        return size_t(std::find_if(kinds.begin(), kinds.end(), [&](const EditKind& k) { return name == k.name; }) -
                      kinds.begin());
    };
    size_t kind = 0;
    for (int step = 0; step < kSteps; ++step) {
        // An undo is often followed by a redo, so that both ways are walked.
        // While the code column is deleted, undos come more often.
        const bool redoNext = kind == kindNamed("undo") && pick(random, 0, 1) == 0;
        const bool undoNext = !redoNext && model.codeColumn() < 0 && pick(random, 0, 1) == 0;
        kind = redoNext   ? kindNamed("redo")
               : undoNext ? kindNamed("undo")
                          : size_t(pick(random, 0, int(kinds.size()) - 1));
        const HandleEdit edit = kinds[kind].make(model, random);
        if (!edit) continue;
        model.settle();
        ++made[kind];
        const std::string when = "step " + std::to_string(step) + ": " + kinds[kind].name;
        if (std::getenv("TAMBORIX_MODEL_TRACE")) {
            std::printf("TRACE %s; columns now:", when.c_str());
            for (const auto& c : model.now.columns) std::printf(" %d", c.loaded);
            std::printf(" rows %d\n", model.size());
        }
        for (SS_Spreadsheet* h : {paged, memory}) {
            const std::string where = when + (h == paged ? " (in pages)" : " (in memory)");
            ASSERT_EQ(edit(h), 0) << where << ": " << ss_get_last_error(h);
            expectAsModel(h, model, where);
            if (HasFatalFailure()) return;
        }
    }
    // The default mix makes every kind that has always something to do.
    for (size_t kind = 0; kind < kinds.size(); ++kind) {
        if (!kinds[kind].alwaysMade || seed != kDefaultSeed) continue;
        EXPECT_GT(made[kind], 0) << kinds[kind].name << " never made";
    }

    // The code column back where it was deleted: the steps taken back.
    while (model.codeColumn() < 0) {
        ASSERT_FALSE(model.undone.empty());
        model.undo();
        for (SS_Spreadsheet* h : {paged, memory}) {
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            expectAsModel(h, model, h == paged ? "undone to the code column (in pages)" : "undone to the code column (in memory)");
            if (HasFatalFailure()) return;
        }
    }
    const int32_t code = model.codeColumn();
    const std::vector<int32_t> expected = rowsWithCode(model, "c3");
    // The default mix keeps many rows of the code; another may delete most.
    ASSERT_GT(expected.size(), seed == kDefaultSeed ? 500u : 0u);
    for (SS_Spreadsheet* h : {paged, memory}) {
        SCOPED_TRACE(h == paged ? "in pages" : "in memory");
        ASSERT_EQ(ss_filter_clear_all(h), 0) << ss_get_last_error(h);
        EXPECT_TRUE(exactHits(h, ss_find_in_column, code) == expected) << "found in column " << code;
        rebuildDirtyIndexes(h);
        expectIndexAnswers(h, h == paged, code, expected);

        ASSERT_EQ(ss_filter_apply_pattern(h, code, "c3", false), 0) << ss_get_last_error(h);
        EXPECT_TRUE(visibleRows(h) == filteredRows(model)) << "filtered in column " << code;
    }

    // A save writes the shown columns in their order (the filtered rows
    // too), and the file loads again as the model, in pages as well.
    Table written = model.rows;
    c_api_test::trimEmptyRows(written);
    size_t width = 0;
    for (const auto& row : written)
        for (size_t c = 0; c < row.size(); ++c)
            if (!row[c].empty()) width = std::max(width, c + 1);
    for (SS_Spreadsheet* h : {paged, memory}) {
        SCOPED_TRACE(h == paged ? "saved from pages" : "saved from memory");
        const std::string path = (dir_ / (h == paged ? "saved_paged.csv" : "saved_memory.csv")).string();
        ASSERT_EQ(ss_save_csv(h, path.c_str()), 0) << ss_get_last_error(h);
        const Table saved = savedRows(path);
        ASSERT_EQ(saved.size(), written.size());
        // A table in memory writes up to its last column with a cell; one
        // in pages writes the columns its store holds, which may take in
        // empty ones inserted past that, but none past the table's end.
        const size_t least = std::max(width, size_t(1));
        const size_t savedWidth = h == paged && !saved.empty() ? saved.front().size() : least;
        ASSERT_GE(savedWidth, least);
        ASSERT_LE(savedWidth, std::max(least, size_t(model.width())));
        for (size_t row = 0; row < saved.size(); ++row) {
            std::vector<std::string> wanted = written[row];
            wanted.resize(savedWidth);
            ASSERT_TRUE(saved[row] == wanted) << "line " << row << ": " << testing::PrintToString(saved[row]) << ", the model has "
                                              << testing::PrintToString(wanted);
        }
        // The cells as saved; each loaded column with the type it had.
        Model reloaded;
        reloaded.rows = written;
        const size_t columns = std::min(savedWidth, size_t(model.width()));
        for (auto& row : reloaded.rows) row.resize(columns);
        reloaded.now.columns.assign(model.now.columns.begin(), model.now.columns.begin() + std::ptrdiff_t(columns));
        reloaded.filtered = false;
        SS_Spreadsheet* again = nullptr;
        if (h == paged) {
            again = loadPaged(path);
        } else {
            again = ss_create();
            handles_.push_back(again);
            ASSERT_EQ(ss_load_csv(again, path.c_str()), 0) << ss_get_last_error(again);
        }
        // A column inserted empty has the type a load finds in its cells.
        for (int32_t column = 0; column < int32_t(columns); ++column)
            if (reloaded.now.columns[size_t(column)].loaded < 0)
                reloaded.now.columns[size_t(column)].type = typeOf(again, column);
        expectAsModel(again, reloaded, h == paged ? "loaded again in pages" : "loaded again in memory");
    }
}

// The columns on both sides of the indexed one deleted, then two rows
// swapped: the index the swap left out of date is rebuilt, wherever its
// column is shown now, and answers as a read of the column does.
TEST_F(RowEditsModelTest, AnIndexLeftOfDateIsRebuiltWhereverItsColumnIsShown) {
    for (bool inPages : {true, false}) {
        SCOPED_TRACE(inPages ? "in pages" : "in memory");
        SS_Spreadsheet* h = table(inPages, kRows);
        ASSERT_EQ(ss_build_basic_index_column(h, kCodeColumn), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_delete_columns(h, 2, 1), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_delete_columns(h, 0, 1), 0) << ss_get_last_error(h);
        // A swap of two rows leaves every index out of date.
        ASSERT_EQ(ss_swap_rows(h, 4, 5), 0) << ss_get_last_error(h);
        rebuildDirtyIndexes(h);
        // Data row r holds "c<(r - 1) % 7>"; rows 4 and 5 changed places.
        std::vector<int32_t> expected;
        for (int32_t row = 1; row <= kRows; ++row)
            if ((row - 1) % 7 == 3) expected.push_back(row == 4 ? 5 : row);
        EXPECT_TRUE(exactHits(h, ss_find_in_column, 0) == expected);
        expectIndexAnswers(h, inPages, 0, expected);
    }
}

// Rows of a table in memory deleted, then two columns swapped and one of
// them deleted (which lays the column order out in the store) and both
// taken back: the undo of the row delete puts each kept cell back in the
// column it was deleted from.
TEST_F(RowEditsModelTest, RowsDeletedComeBackInTheirColumnsAfterAColumnOrderWasLaidOut) {
    for (bool inPages : {false, true}) {
        SCOPED_TRACE(inPages ? "in pages" : "in memory");
        SS_Spreadsheet* h = table(inPages, kRows);
        ASSERT_EQ(ss_insert_columns(h, 3, 1), 0) << ss_get_last_error(h);
        const Rows before = read(h, 4);
        const int32_t rows[] = {9998, 9999, 10000, 10001, 10002};
        ASSERT_EQ(ss_delete_rows_batch(h, rows, 5), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_delete_rows(h, 20, 3), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_swap_columns(h, 2, 3), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_delete_columns(h, 3, 1), 0) << ss_get_last_error(h);
        for (int undo = 0; undo < 4; ++undo) ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        const Rows after = read(h, 4);
        ASSERT_EQ(after.size(), before.size());
        for (size_t row = 0; row < after.size(); ++row)
            ASSERT_TRUE(after[row] == before[row]) << "row " << row << " reads " << testing::PrintToString(after[row])
                                                   << ", not " << testing::PrintToString(before[row]);
    }
}

}  // namespace
