// A random mix of row edits made through the interface on a table in pages
// and on the same table in memory, against a plain model of the table:
// row-set deletes (in the caller's thread and on the worker), spans of rows
// in and out, row moves and swaps, undo and redo (both ways too). After
// every edit both tables read as the model; at the end their column types
// agree, an exact search of a code in the indexed code column finds the rows
// the model holds it in, and a filter of that column shows them.
//
// The kinds of edit are a table (editKinds): each makes its edit on the
// model and hands back the same edit for a handle. A kind added there (a
// column edit, say) joins the mix.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "row_tables.h"

namespace {

using c_api_test::Rows;
using Table = Rows;

constexpr int kColumns = c_api_test::kRowTableColumns;
// Three pages of a table in pages, with the header.
constexpr int kRows = 24000;

// The table as the edits should leave it: its rows (the header first) and
// the whole tables before the steps an undo (a redo) would take.
struct Model {
    Table rows;
    std::vector<Table> undone;
    std::vector<Table> redone;

    // A new undoable step is about to change the rows.
    void step() {
        undone.push_back(rows);
        redone.clear();
    }
    // A change that is not a step: the history is forgotten (the handles'
    // too), as steps made before it no longer undo onto these rows.
    void unrecorded() {
        undone.clear();
        redone.clear();
    }
    int size() const { return static_cast<int>(rows.size()); }
};

// An edit for a handle; its result code.
using HandleEdit = std::function<int32_t(SS_Spreadsheet*)>;

// Runs a background operation started by `start` to its end; its result.
int32_t runToEnd(const std::function<int32_t(AsyncOperation**)>& start) {
    AsyncOperation* op = nullptr;
    const int32_t started = start(&op);
    if (started != 0) return started;
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int32_t result = ss_async_get_result(op);
    EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
    ss_async_destroy(op);
    return result;
}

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

struct EditKind {
    const char* name;
    // Changes the model and answers the same edit for a handle; an empty
    // edit when the kind has nothing to do now.
    std::function<HandleEdit(Model&, std::mt19937&)> make;
};

const std::vector<EditKind>& editKinds() {
    static const std::vector<EditKind> kinds = {
        {"delete rows picked one by one",
         [](Model& model, std::mt19937& random) -> HandleEdit {
             const std::vector<int32_t> rows = someRows(model, random);
             model.step();
             deleteFromModel(model, rows);
             return [rows](SS_Spreadsheet* h) { return ss_delete_rows_batch(h, rows.data(), int32_t(rows.size())); };
         }},
        {"delete rows picked one by one, on the worker",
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
        {"delete a span of rows",
         [](Model& model, std::mt19937& random) -> HandleEdit {
             if (model.size() < 3) return {};
             const int row = pick(random, 1, model.size() - 1);
             const int count = pick(random, 1, std::min(3000, model.size() - row));
             model.step();
             model.rows.erase(model.rows.begin() + row, model.rows.begin() + row + count);
             return [row, count](SS_Spreadsheet* h) { return ss_delete_rows(h, row, count); };
         }},
        {"insert a span of rows",
         [](Model& model, std::mt19937& random) -> HandleEdit {
             const int row = pick(random, 1, model.size() - 1);
             const int count = pick(random, 1, 1500);
             model.step();
             model.rows.insert(model.rows.begin() + row, size_t(count), std::vector<std::string>(kColumns));
             return [row, count](SS_Spreadsheet* h) { return ss_insert_rows(h, row, count); };
         }},
        {"move a row",
         [](Model& model, std::mt19937& random) -> HandleEdit {
             const int from = pick(random, 1, model.size() - 1);
             const int to = pick(random, 1, model.size() - 1);
             std::vector<std::string> moved = model.rows[size_t(from)];
             model.rows.erase(model.rows.begin() + from);
             model.rows.insert(model.rows.begin() + to, std::move(moved));
             model.unrecorded();
             return [from, to](SS_Spreadsheet* h) {
                 const int32_t code = ss_move_row(h, from, to);
                 ss_clear_history(h);
                 return code;
             };
         }},
        {"swap two rows",
         [](Model& model, std::mt19937& random) -> HandleEdit {
             const int a = pick(random, 1, model.size() - 1);
             const int b = pick(random, 1, model.size() - 1);
             std::swap(model.rows[size_t(a)], model.rows[size_t(b)]);
             model.unrecorded();
             return [a, b](SS_Spreadsheet* h) {
                 const int32_t code = ss_swap_rows(h, a, b);
                 ss_clear_history(h);
                 return code;
             };
         }},
        {"undo",
         [](Model& model, std::mt19937& random) -> HandleEdit {
             if (model.undone.empty()) return {};
             model.redone.push_back(std::move(model.rows));
             model.rows = std::move(model.undone.back());
             model.undone.pop_back();
             if (pick(random, 0, 1) == 0) return [](SS_Spreadsheet* h) { return ss_undo(h); };
             return [](SS_Spreadsheet* h) { return runToEnd([&](AsyncOperation** op) { return ss_undo_async(h, op); }); };
         }},
        {"redo",
         [](Model& model, std::mt19937& random) -> HandleEdit {
             if (model.redone.empty()) return {};
             model.undone.push_back(std::move(model.rows));
             model.rows = std::move(model.redone.back());
             model.redone.pop_back();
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
        for (int row = 1; row < model.size(); ++row)
            if (model.rows[size_t(row)][1] == code) rows.push_back(row);
        return rows;
    }
};

TEST_F(RowEditsModelTest, ARandomMixOfRowEditsLeavesBothTablesAsTheModel) {
    SS_Spreadsheet* paged = table(true, kRows);
    SS_Spreadsheet* memory = table(false, kRows);
    Model model;
    model.rows = read(memory);
    ASSERT_EQ(model.size(), kRows + 1);
    ASSERT_TRUE(read(paged) == model.rows);
    for (SS_Spreadsheet* h : {paged, memory}) ASSERT_EQ(ss_build_basic_index_column(h, 1), 0) << ss_get_last_error(h);

    std::mt19937 random(20240611);
    const auto& kinds = editKinds();
    std::vector<int> made(kinds.size(), 0);
    const auto kindNamed = [&](const std::string& name) {
        return size_t(std::find_if(kinds.begin(), kinds.end(), [&](const EditKind& k) { return name == k.name; }) -
                      kinds.begin());
    };
    size_t kind = 0;
    for (int step = 0; step < 80; ++step) {
        // An undo is often followed by a redo, so that both ways are walked.
        const bool redoNext = kind == kindNamed("undo") && pick(random, 0, 1) == 0;
        kind = redoNext ? kindNamed("redo") : size_t(pick(random, 0, int(kinds.size()) - 1));
        const HandleEdit edit = kinds[kind].make(model, random);
        if (!edit) continue;
        ++made[kind];
        const std::string when = "step " + std::to_string(step) + ": " + kinds[kind].name;
        for (SS_Spreadsheet* h : {paged, memory}) ASSERT_EQ(edit(h), 0) << when << ": " << ss_get_last_error(h);
        Table expected = model.rows;
        trimEnd(expected);
        const Table pagedRows = read(paged);
        ASSERT_EQ(pagedRows.size(), expected.size()) << when << " (in pages)";
        ASSERT_TRUE(pagedRows == expected) << when << " (in pages)";
        ASSERT_TRUE(read(memory) == expected) << when << " (in memory)";
    }
    for (size_t kind = 0; kind < kinds.size(); ++kind) EXPECT_GT(made[kind], 0) << kinds[kind].name << " never made";

    for (int32_t column = 0; column < kColumns; ++column) {
        int32_t pagedType = -1, memoryType = -1;
        ASSERT_EQ(ss_get_column_type(paged, column, &pagedType), 0);
        ASSERT_EQ(ss_get_column_type(memory, column, &memoryType), 0);
        EXPECT_EQ(pagedType, memoryType) << "column " << column;
    }
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    const std::vector<int32_t> expected = rowsWithCode(model, "c3");
    ASSERT_GT(expected.size(), 1000u);
    for (SS_Spreadsheet* h : {paged, memory}) {
        SCOPED_TRACE(h == paged ? "in pages" : "in memory");
        std::vector<SS_SearchResult> results(expected.size() + 10);
        int count = 0;
        ASSERT_EQ(ss_find_in_column(h, "c3", 1, &options, results.data(), int32_t(results.size()), &count), 0);
        std::vector<int32_t> hits;
        for (int i = 0; i < count; ++i) hits.push_back(results[size_t(i)].row);
        EXPECT_TRUE(hits == expected) << hits.size() << " hits, " << expected.size() << " expected";

        ASSERT_EQ(ss_filter_apply_pattern(h, 1, "c3", false), 0) << ss_get_last_error(h);
        int32_t visible = 0;
        ASSERT_EQ(ss_get_visible_rows(h, nullptr, 0, &visible), 0);
        std::vector<int32_t> shown(size_t(visible) + 1);
        ASSERT_EQ(ss_get_visible_rows(h, shown.data(), visible, &visible), 0);
        shown.resize(size_t(visible));
        // The header row stays in view over the rows the filter keeps.
        std::vector<int32_t> kept{0};
        kept.insert(kept.end(), expected.begin(), expected.end());
        EXPECT_TRUE(shown == kept) << shown.size() << " rows shown, " << kept.size() << " expected";
    }
}

}  // namespace
