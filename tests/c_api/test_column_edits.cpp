// Column inserts and deletes on a table in memory and on one stored in pages:
// the same edits, moves, undos and redos give the same table as a plain model
// (cells, column types, widths, the column filter and the indexes' answers),
// a save writes the columns as shown, and a paged delete reads no page.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "indexing_flow.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace c_api_test {
namespace {

constexpr int kRows = 4000;  // data rows under the header: a file past the binary probe
constexpr int32_t kColumnsSeen = 8;  // columns compared, past the table's four

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

std::string tableText() {
    std::string text = "id,code,label,amount\n";
    for (int row = 0; row < kRows; ++row)
        text += std::to_string(row) + ",C" + std::to_string(row % 7) + ",label " + std::to_string(row) + "," +
                std::to_string(row % 13) + "\n";
    return text;
}

std::string cellText(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    if (ss_get_cell(handle, row, column, &value) != 0) return "<error>";
    return value.text;
}

// The cell of a table row (rows the filters hide included), as shown.
std::string storedText(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    return wrapperOf(handle)->activeSheet->getCellValue(spreadsheet::core::types::CellAddress(row, column)).toString();
}

// The column's type as its specification gives it, -1 without one.
int32_t typeOf(SS_Spreadsheet* handle, int32_t column) {
    int32_t type = -1;
    return ss_get_column_type(handle, column, &type) == 0 ? type : -1;
}

// The table as the user sees it, a column at a time, with what travels with
// a column; each step of the history keeps the state it left.
struct Model {
    struct State {
        std::vector<std::vector<std::string>> columns;  // shown order, kRows + 1 cells each
        std::vector<float> widths;
        std::vector<int32_t> types;
    };
    std::vector<State> steps;
    size_t current = 0;
    // The filtered column, -1 once it was deleted (the filter goes with it
    // and an undo does not bring it back), and the shift each step made.
    int32_t filtered = 1;
    std::vector<std::pair<int32_t, int32_t>> shifts;  // (at, delta) of step k, k >= 1
    std::vector<std::pair<int32_t, int32_t>> moves;   // (from, to) of step k, (-1, -1) when no move
    // What the engine says the last undo or redo moved: (from, to).
    std::pair<int32_t, int32_t> lastStepMove{-1, -1};

    const State& now() const { return steps[current]; }
    std::string cell(int32_t row, int32_t column) const {
        const auto& columns = now().columns;
        return column < int32_t(columns.size()) ? columns[size_t(column)][size_t(row)] : std::string();
    }
    void follow(int32_t at, int32_t delta) {
        if (filtered < 0 || delta == 0 || filtered < at) return;
        if (delta > 0) filtered += delta;
        else filtered = filtered < at - delta ? -1 : filtered + delta;
    }
    void push(State next, int32_t at = -1, int32_t delta = 0, std::pair<int32_t, int32_t> move = {-1, -1}) {
        steps.resize(current + 1);
        shifts.resize(current + 1);
        moves.resize(current + 1);
        steps.push_back(std::move(next));
        shifts.emplace_back(at, delta);
        moves.push_back(move);
        ++current;
        follow(at, delta);
    }
    void undo() {
        follow(shifts[current].first, -shifts[current].second);
        lastStepMove = {moves[current].second, moves[current].first};
        --current;
    }
    void redo() {
        ++current;
        follow(shifts[current].first, shifts[current].second);
        lastStepMove = moves[current];
    }
};

enum class Op { Insert, Delete, Move, SetCell, Undo, Redo };
struct Step {
    Op op;
    int32_t a = 0, b = 0;
    const char* text = "";
};

void applyToModel(Model& model, const Step& step) {
    Model::State next = model.now();
    auto& columns = next.columns;
    auto& widths = next.widths;
    auto& types = next.types;
    switch (step.op) {
        case Op::Insert:
            for (int32_t k = 0; k < step.b; ++k) {
                const auto at = std::min<size_t>(size_t(step.a), columns.size());
                columns.insert(columns.begin() + std::ptrdiff_t(at), std::vector<std::string>(kRows + 1));
                widths.insert(widths.begin() + std::ptrdiff_t(at), spreadsheet::storage::Sheet::kDefaultColumnWidth);
                types.insert(types.begin() + std::ptrdiff_t(at), -1);
            }
            model.push(std::move(next), step.a, step.b);
            return;
        case Op::Delete: {
            const auto first = std::ptrdiff_t(step.a), end = std::ptrdiff_t(std::min<size_t>(size_t(step.a + step.b), columns.size()));
            columns.erase(columns.begin() + first, columns.begin() + end);
            widths.erase(widths.begin() + first, widths.begin() + end);
            types.erase(types.begin() + first, types.begin() + end);
            model.push(std::move(next), step.a, -step.b);
            return;
        }
        case Op::Move: {
            auto moveOne = [&](auto& list) {
                auto item = list[size_t(step.a)];
                list.erase(list.begin() + step.a);
                list.insert(list.begin() + step.b, item);
            };
            moveOne(columns);
            moveOne(widths);
            moveOne(types);
            model.push(std::move(next), -1, 0, {step.a, step.b});
            return;
        }
        case Op::SetCell:
            columns[size_t(step.b)][size_t(step.a)] = step.text;
            model.push(std::move(next));
            return;
        case Op::Undo: model.undo(); return;
        case Op::Redo: model.redo(); return;
    }
}

int32_t applyToTable(SS_Spreadsheet* handle, const Step& step) {
    switch (step.op) {
        case Op::Insert: return ss_insert_columns(handle, step.a, step.b);
        case Op::Delete: return ss_delete_columns(handle, step.a, step.b);
        case Op::Move: return ss_move_column(handle, step.a, step.b);
        case Op::SetCell: return ss_set_cell_text(handle, step.a, step.b, step.text);
        case Op::Undo: return ss_undo(handle);
        case Op::Redo: return ss_redo(handle);
    }
    return -1;
}

std::string describe(const Step& step) {
    static const char* names[] = {"insert", "delete", "move", "set cell", "undo", "redo"};
    return std::string(names[int(step.op)]) + " " + std::to_string(step.a) + "," + std::to_string(step.b);
}

void rebuildDirty(SS_Spreadsheet* handle) {
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_rebuild_dirty_indexes_async(handle, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
}

std::vector<int32_t> modelRowsOf(const Model& model, int32_t column, const std::string& text) {
    std::vector<int32_t> rows;
    for (int32_t row = 1; row <= kRows; ++row)
        if (model.cell(row, column) == text) rows.push_back(row);
    return rows;
}

class ColumnEditsTest : public CApiTest {
protected:
    SS_Spreadsheet* table(bool paged) {
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        std::string path = writeFile(paged ? "paged.csv" : "memory.csv", tableText());
        // A file of the paged size: the rows, then padding that costs no disk.
        if (paged) std::filesystem::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        EXPECT_EQ(ss_load_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
        EXPECT_EQ(ss_get_storage_mode(handle), paged ? 1 : 0);
        // The padding reads as one last cell of NUL bytes.
        if (paged) {
            EXPECT_EQ(ss_clear_cell(handle, kRows + 1, 0), 0);
        }
        return handle;
    }

    static Model::State initialState() {
        Model::State state;
        state.columns.assign(4, std::vector<std::string>(kRows + 1));
        const char* names[] = {"id", "code", "label", "amount"};
        for (int32_t c = 0; c < 4; ++c) state.columns[size_t(c)][0] = names[c];
        for (int row = 0; row < kRows; ++row) {
            state.columns[0][size_t(row + 1)] = std::to_string(row);
            state.columns[1][size_t(row + 1)] = "C" + std::to_string(row % 7);
            state.columns[2][size_t(row + 1)] = "label " + std::to_string(row);
            state.columns[3][size_t(row + 1)] = std::to_string(row % 13);
        }
        state.widths = {spreadsheet::storage::Sheet::kDefaultColumnWidth, 55.0f, spreadsheet::storage::Sheet::kDefaultColumnWidth, 120.0f};
        return state;
    }

    // The table against the model: cells, types, widths, the filter's rows
    // and the indexes' answers (after the dirty ones were rebuilt).
    void expectSame(SS_Spreadsheet* handle, const Model& model, bool paged) {
        for (int32_t column = 0; column < kColumnsSeen; ++column) {
            for (int32_t row = 0; row <= kRows; ++row) {
                ASSERT_EQ(storedText(handle, row, column), model.cell(row, column)) << "row " << row << " column " << column;
            }
            const bool inTable = column < int32_t(model.now().types.size());
            EXPECT_EQ(typeOf(handle, column), inTable ? model.now().types[size_t(column)] : -1) << "column " << column;
            const float width = wrapperOf(handle)->activeSheet->getColumnWidth(uint64_t(column));
            EXPECT_EQ(width, inTable ? model.now().widths[size_t(column)] : spreadsheet::storage::Sheet::kDefaultColumnWidth)
                << "column " << column;
        }
        // The filter on "C3" judges the column it was set on, wherever it went.
        std::vector<int32_t> visible(kRows + 8);
        int32_t count = 0;
        ASSERT_EQ(ss_get_visible_rows(handle, visible.data(), int32_t(visible.size()), &count), 0);
        visible.resize(size_t(count));
        // Found rows are counted among the shown ones (logical rows).
        const std::vector<int32_t> shown = visible;
        visible.erase(std::remove_if(visible.begin(), visible.end(), [](int32_t row) { return row == 0 || row > kRows; }),
                      visible.end());
        std::vector<int32_t> wanted;
        for (int32_t row = 1; row <= kRows; ++row)
            if (model.filtered < 0 || model.cell(row, model.filtered) == "C3") wanted.push_back(row);
        EXPECT_EQ(visible, wanted) << "filtered column " << model.filtered;

        rebuildDirty(handle);
        for (int32_t column = 0; column < int32_t(model.now().columns.size()); ++column) {
            for (const std::string& text : {model.cell(7, column), std::string("C3"), std::string("new")}) {
                if (text.empty()) continue;
                SS_SearchOptions options{};
                options.match_entire_cell = true;
                options.search_values = true;
                std::vector<SS_SearchResult> hits(kRows + 8);
                int found = 0;
                const int32_t answered = ss_find_in_column_from_index(handle, text.c_str(), column, &options, hits.data(),
                                                                      int32_t(hits.size()), &found);
                if (answered != 0) {
                    // A paged table's indexes stay with their columns.
                    const std::string name = model.cell(0, column);
                    EXPECT_FALSE(paged && (name == "code" || name == "label") && text == model.cell(7, column))
                        << "column " << column << " text " << text;
                    continue;
                }
                std::vector<int32_t> rows;
                for (int i = 0; i < found; ++i) {
                    const int32_t logical = hits[size_t(i)].row;
                    const int32_t row = logical >= 0 && logical < int32_t(shown.size()) ? shown[size_t(logical)] : -1;
                    if (row >= 1 && row <= kRows) rows.push_back(row);
                }
                std::sort(rows.begin(), rows.end());
                std::vector<int32_t> expected;
                for (int32_t row : modelRowsOf(model, column, text))
                    if (std::binary_search(visible.begin(), visible.end(), row)) expected.push_back(row);
                EXPECT_EQ(rows, expected) << "column " << column << " text " << text;
            }
        }
    }
};

TEST_F(ColumnEditsTest, InsertsDeletesMovesUndoAndRedoGiveTheModelsTableInMemoryAndInPages) {
    const Step steps[] = {
        {Op::Delete, 1, 1},          // the filtered column goes, and its filter
        {Op::Undo},
        {Op::Redo},
        {Op::Undo},
        {Op::Insert, 0, 1},
        {Op::SetCell, 5, 0, "new"},  // into the inserted column
        {Op::Move, 3, 0},
        {Op::Insert, 2, 2},
        {Op::Undo},
        {Op::Delete, 0, 2},
        {Op::Undo},
        {Op::Undo},                  // the move
        {Op::Redo},
        {Op::Delete, 3, 1},
        {Op::Insert, 4, 1},          // after the last column
        {Op::SetCell, 9, 4, "new"},
        {Op::Undo},
        {Op::Undo},
        {Op::Undo},
        {Op::Redo},
    };
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* handle = table(paged);
        auto& sheet = *wrapperOf(handle)->activeSheet;
        sheet.setColumnWidth(1, 55.0f);
        sheet.setColumnWidth(3, 120.0f);
        ASSERT_EQ(ss_set_column_type(handle, 3, 3), 0);
        ASSERT_EQ(ss_filter_apply_pattern(handle, 1, "C3", false), 0) << ss_get_last_error(handle);
        ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0) << ss_get_last_error(handle);
        Model model;
        model.steps.push_back(initialState());
        // The types the load found (and the one set) travel with their columns.
        for (int32_t column = 0; column < 4; ++column) model.steps[0].types.push_back(typeOf(handle, column));
        ASSERT_EQ(model.steps[0].types[3], 3);
        model.shifts.emplace_back(-1, 0);
        model.moves.emplace_back(-1, -1);
        expectSame(handle, model, paged);
        for (const Step& step : steps) {
            SCOPED_TRACE(describe(step));
            ASSERT_EQ(applyToTable(handle, step), 0) << ss_get_last_error(handle);
            applyToModel(model, step);
            expectSame(handle, model, paged);
            // An undo or redo of a column move says which column went where,
            // so that a view's columns (their widths) can follow it.
            if (step.op == Op::Undo || step.op == Op::Redo) {
                std::pair<int32_t, int32_t> move{-2, -2};
                ASSERT_EQ(ss_get_step_column_move(handle, &move.first, &move.second), 0);
                EXPECT_EQ(move, model.lastStepMove);
            }
            if (HasFatalFailure()) return;
        }
    }
}

// The save after column edits writes the shown columns in their order, and
// the file reopens as the table it came from.
TEST_F(ColumnEditsTest, ASaveAfterColumnEditsWritesTheShownColumnsAndReopensEqual) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* handle = table(paged);
        ASSERT_EQ(ss_delete_columns(handle, 1, 1), 0) << ss_get_last_error(handle);  // id,label,amount
        ASSERT_EQ(ss_insert_columns(handle, 1, 1), 0) << ss_get_last_error(handle);  // id,,label,amount
        ASSERT_EQ(ss_set_cell_text(handle, 0, 1, "added"), 0);
        ASSERT_EQ(ss_set_cell_text(handle, 2, 1, "x"), 0);
        ASSERT_EQ(ss_move_column(handle, 3, 0), 0) << ss_get_last_error(handle);  // amount,id,added,label
        const std::string path = (dir_ / (paged ? "saved_paged.csv" : "saved_memory.csv")).string();
        ASSERT_EQ(ss_save_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);

        std::ifstream in(path);
        std::string header, first, second;
        std::getline(in, header);
        std::getline(in, first);
        std::getline(in, second);
        EXPECT_EQ(header, "amount,id,added,label");
        EXPECT_EQ(first, "0,0,,label 0");
        EXPECT_EQ(second, "1,1,x,label 1");

        SS_Spreadsheet* reopened = ss_create();
        handles_.push_back(reopened);
        ASSERT_EQ(ss_load_csv(reopened, path.c_str()), 0) << ss_get_last_error(reopened);
        for (int32_t row = 0; row <= kRows; ++row)
            for (int32_t column = 0; column < 5; ++column)
                ASSERT_EQ(cellText(reopened, row, column), cellText(handle, row, column)) << row << "," << column;
    }
}

// Deleting a column of a paged table reads none of its pages: nothing of
// the column is captured for the undo, whether the delete is made or
// refused; a refused one leaves the table as it was.
TEST_F(ColumnEditsTest, APagedDeleteReadsNoPageMadeOrRefused) {
    SS_Spreadsheet* handle = table(true);
    auto* store = wrapperOf(handle)->activeSheet->getPagedStorage();
    ASSERT_NE(store, nullptr);
    auto reads = [&] {
        const auto stats = store->getCacheStats();
        return stats.hits + stats.misses + stats.pagesLoaded;
    };
    const auto before = reads();
    ASSERT_EQ(ss_delete_columns(handle, 1, 1), 0) << ss_get_last_error(handle);
    EXPECT_EQ(reads(), before);
    // Every column the order can still give up, then one more: refused.
    ASSERT_EQ(ss_delete_columns(handle, 0, 701), 0) << ss_get_last_error(handle);
    const auto afterMade = reads();
    EXPECT_EQ(afterMade, before);
    EXPECT_EQ(ss_delete_columns(handle, 0, 1), -11);
    EXPECT_NE(std::string(ss_get_last_error(handle)).find("No more columns can be deleted"), std::string::npos)
        << ss_get_last_error(handle);
    EXPECT_EQ(reads(), before);
    // The undo brings every column back from its stored cells.
    ASSERT_EQ(ss_undo(handle), 0) << ss_get_last_error(handle);
    EXPECT_EQ(cellText(handle, 1, 0), "0");
    EXPECT_EQ(cellText(handle, 1, 1), "label 0");
    ASSERT_EQ(ss_undo(handle), 0) << ss_get_last_error(handle);
    EXPECT_EQ(cellText(handle, 1, 1), "C0");
    EXPECT_EQ(cellText(handle, 3, 3), "2");
}

// A column deleted past the table's last one takes nothing with it, and its
// undo gives nothing back, also when the store has grown further right in
// between (a cell written into an inserted column, then taken back): the
// table ends where it did, with its cells and the width set on the column
// past it, and a save writes its columns, no more. Redone, the steps give the
// inserted column and its cell again. The delete is made in the caller's
// thread and on the worker.
TEST_F(ColumnEditsTest, TheUndoOfADeletePastTheLastColumnLeavesTheTableAsItWas) {
    // The table as saved: as loaded, or with an empty column at 1 holding
    // "x" in row 2.
    const auto savedText = [](bool edited) {
        std::string text = edited ? "id,,code,label,amount\n" : "id,code,label,amount\n";
        for (int row = 0; row < kRows; ++row) {
            const std::string added = !edited ? "" : row == 1 ? "x," : ",";
            text += std::to_string(row) + "," + added + "C" + std::to_string(row % 7) + ",label " + std::to_string(row) + "," +
                    std::to_string(row % 13) + "\n";
        }
        return text;
    };
    // (paged, deleted on the worker): both roads of a paged table, and the
    // table in memory as it always was.
    const std::pair<bool, bool> cases[] = {{true, false}, {true, true}, {false, false}};
    for (const auto& [paged, onWorker] : cases) {
        SCOPED_TRACE(std::string(paged ? "paged" : "in memory") + (onWorker ? ", deleted on the worker" : ""));
        SS_Spreadsheet* handle = table(paged);
        ss_clear_history(handle);
        auto& sheet = *wrapperOf(handle)->activeSheet;
        sheet.setColumnWidth(4, 33.0f);
        const auto expectTable = [&](bool edited, const std::string& when) {
            SCOPED_TRACE(when);
            SS_Range used{};
            ASSERT_EQ(ss_get_used_range(handle, &used), 0);
            EXPECT_EQ(used.end_col, edited ? 4 : 3);
            EXPECT_EQ(cellText(handle, 0, 1), edited ? "" : "code");
            EXPECT_EQ(cellText(handle, 2, 1), edited ? "x" : "C1");
            EXPECT_EQ(cellText(handle, 2, 3), edited ? "label 1" : "1");
            EXPECT_EQ(cellText(handle, 2, 4), edited ? "1" : "");
            // The width went with the deleted column, and came back with it.
            EXPECT_EQ(sheet.getColumnWidth(edited ? 5 : 4),
                      edited ? spreadsheet::storage::Sheet::kDefaultColumnWidth : 33.0f);
            const std::string path = (dir_ / "saved.csv").string();
            ASSERT_EQ(ss_save_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
            std::ifstream in(path);
            const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(saved == savedText(edited)) << "saved as " << saved.substr(0, saved.find('\n'));
        };
        if (onWorker) {
            AsyncOperation* op = nullptr;
            ASSERT_EQ(ss_delete_columns_async(handle, 4, 1, &op), 0);
            while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(ss_async_get_result(op), 0) << ss_get_last_error(handle);
            ss_async_destroy(op);
        } else {
            ASSERT_EQ(ss_delete_columns(handle, 4, 1), 0) << ss_get_last_error(handle);
        }
        ASSERT_EQ(ss_insert_columns(handle, 1, 1), 0) << ss_get_last_error(handle);
        ASSERT_EQ(ss_set_cell_text(handle, 2, 1, "x"), 0) << ss_get_last_error(handle);
        expectTable(true, "edited");
        for (const char* walk : {"undone", "redone", "undone again"}) {
            const bool undo = walk[0] == 'u';
            for (int step = 0; step < 3; ++step) ASSERT_EQ(undo ? ss_undo(handle) : ss_redo(handle), 0) << ss_get_last_error(handle);
            expectTable(!undo, walk);
            if (HasFatalFailure()) return;
        }
    }
}

// A write past the table's last column widens it; its undo leaves the table
// as it was before the write: the used range, the cells, a saved file (no
// empty fields past the last column) and that file reloaded. The redo
// widens it again. A column inserted past the end is empty and widens
// nothing, and the write into it and their undos leave the same; so does
// the undo of a write and of a Replace All in the column it added.
TEST_F(ColumnEditsTest, TheUndoOfAWritePastTheLastColumnLeavesTheTableAsItWas) {
    struct Case {
        const char* name;
        // The edit, as one or more undo steps; answers how many it made.
        std::function<int(SS_Spreadsheet*)> edit;
        int32_t lastColumn;          // the used range's last column after it
        int32_t row, column;         // a cell it wrote
        const char* text;            // and what that cell holds then
    };
    const Case cases[] = {
        {"a cell", [](SS_Spreadsheet* h) { return ss_set_cell_text(h, 2, 6, "far") == 0 ? 1 : -1; }, 6, 2, 6, "far"},
        {"a range of one value",
         [](SS_Spreadsheet* h) {
             const SS_Range range{1, 4, 3, 5};
             return ss_set_range_value(h, &range, SS_VALUE_TEXT, "r", 0, false) == 0 ? 1 : -1;
         },
         5, 3, 5, "r"},
        {"a range of values",
         [](SS_Spreadsheet* h) {
             const SS_Range range{2, 4, 2, 6};
             const SS_CellValue values[] = {textRecord("a"), textRecord("b"), textRecord("c")};
             return ss_set_range_values(h, &range, values, 3) == 0 ? 1 : -1;
         },
         6, 2, 6, "c"},
        {"a paste",
         [](SS_Spreadsheet* h) {
             AsyncOperation* op = nullptr;
             if (ss_paste_text_async(h, 1, 6, "p\tq\n\tw", &op) != 0) return -1;
             const int32_t pasted = indexing_flow_wait(op);
             ss_async_destroy(op);
             return pasted == 0 ? 1 : -1;
         },
         7, 2, 7, "w"},
        {"a fill right", [](SS_Spreadsheet* h) { return ss_fill_right(h, 1, 3, 2, 5) == 0 ? 1 : -1; }, 5, 2, 5, "1"},
        {"an auto fill", [](SS_Spreadsheet* h) { return ss_auto_fill(h, 1, 2, 1, 3, 1, 2, 0) == 0 ? 1 : -1; }, 5, 1, 5,
         "0"},
        {"a cell, then Replace All in its column",
         [](SS_Spreadsheet* h) {
             if (ss_set_cell_text(h, 2, 6, "far") != 0) return -1;
             SS_SearchOptions options{};
             options.search_values = true;
             options.search_range = {0, 6, -1, 6};
             int count = 0;
             return ss_replace_all(h, "far", "near", &options, &count) == 0 && count == 1 ? 2 : -1;
         },
         6, 2, 6, "near"},
        {"a column inserted past the end, then a cell written into it",
         [](SS_Spreadsheet* h) {
             if (ss_insert_columns(h, 5, 1) != 0) return -1;
             SS_Range used{};
             if (ss_get_used_range(h, &used) != 0 || used.end_col != 3) return -1;
             return ss_set_cell_text(h, 3, 5, "in") == 0 ? 2 : -1;
         },
         5, 3, 5, "in"},
    };
    const std::string original = tableText();
    // One table of each store takes the cases in turn: each case ends with
    // the table saved as it was loaded, which the next starts from.
    for (const bool paged : {false, true}) {
        SS_Spreadsheet* handle = table(paged);
        // The rows as loaded: a paged table keeps the padding's row, emptied.
        SS_Range loaded{};
        ASSERT_EQ(ss_get_used_range(handle, &loaded), 0);
        ASSERT_EQ(loaded.end_col, 3);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (paged ? ", paged" : ", in memory"));
            ss_clear_history(handle);
            // The used range, a saved file and that file reloaded.
            const auto expectTable = [&](bool written, const std::string& when) {
                SCOPED_TRACE(when);
                SS_Range used{};
                ASSERT_EQ(ss_get_used_range(handle, &used), 0);
                EXPECT_EQ(used.end_col, written ? c.lastColumn : 3);
                EXPECT_EQ(used.end_row, loaded.end_row);
                EXPECT_EQ(cellText(handle, c.row, c.column), written ? c.text : "");
                EXPECT_EQ(cellText(handle, 2, 3), "1");
                const std::string path = (dir_ / "saved.csv").string();
                ASSERT_EQ(ss_save_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
                std::ifstream in(path);
                const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (!written) {
                    EXPECT_TRUE(saved == original) << "saved as " << saved.substr(0, saved.find('\n'));
                }
                SS_Spreadsheet* reloaded = ss_create();
                handles_.push_back(reloaded);
                ASSERT_EQ(ss_load_csv(reloaded, path.c_str()), 0) << ss_get_last_error(reloaded);
                SS_Range again{};
                ASSERT_EQ(ss_get_used_range(reloaded, &again), 0);
                EXPECT_EQ(again.end_col, used.end_col);
                EXPECT_EQ(again.end_row, kRows);
                EXPECT_EQ(cellText(reloaded, c.row, c.column), written ? c.text : "");
            };
            expectTable(false, "loaded");
            const int steps = c.edit(handle);
            ASSERT_GT(steps, 0) << ss_get_last_error(handle);
            expectTable(true, "written");
            for (const char* walk : {"undone", "redone", "undone again"}) {
                const bool undo = walk[0] == 'u';
                for (int step = 0; step < steps; ++step)
                    ASSERT_EQ(undo ? ss_undo(handle) : ss_redo(handle), 0) << ss_get_last_error(handle);
                expectTable(!undo, walk);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// A cell written outside the history (ss_fill_selected) into a column that
// an undone write had added stays, and the table still reaches it, as a
// table in memory does: the undo takes back only the columns past it.
TEST_F(ColumnEditsTest, ACellWrittenOutsideTheHistoryPastTheLastColumnStaysThroughAnUndo) {
    for (const bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* handle = table(paged);
        ASSERT_EQ(ss_set_cell_text(handle, 2, 6, "far"), 0);
        const SS_Range selected{5, 5, 5, 5};
        ASSERT_EQ(ss_set_selection(handle, &selected), 0);
        ASSERT_EQ(ss_fill_selected(handle, SS_VALUE_TEXT, "z", 0, false), 0) << ss_get_last_error(handle);
        ASSERT_EQ(ss_undo(handle), 0) << ss_get_last_error(handle);
        EXPECT_EQ(cellText(handle, 2, 6), "");
        EXPECT_EQ(cellText(handle, 5, 5), "z");
        SS_Range used{};
        ASSERT_EQ(ss_get_used_range(handle, &used), 0);
        EXPECT_EQ(used.end_col, 5);
        const std::string path = (dir_ / "saved.csv").string();
        ASSERT_EQ(ss_save_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
        std::ifstream in(path);
        std::vector<std::string> lines(6);
        for (std::string& line : lines) std::getline(in, line);
        EXPECT_EQ(lines[0], "id,code,label,amount,,");
        EXPECT_EQ(lines[2], "1,C1,label 1,1,,");
        EXPECT_EQ(lines[5], "4,C4,label 4,4,,z");
    }
}

// The async forms make the same edit on a worker; a refused one says why in
// the handle's last error, and arguments are refused before any operation.
TEST_F(ColumnEditsTest, AsyncColumnEditsMakeTheSameEditOrSayWhyNot) {
    SS_Spreadsheet* handle = table(true);
    AsyncOperation* op = nullptr;
    EXPECT_EQ(ss_insert_columns_async(handle, -1, 1, &op), -2);
    EXPECT_EQ(ss_delete_columns_async(handle, 0, 0, &op), -2);
    EXPECT_EQ(ss_delete_columns_async(nullptr, 0, 1, &op), -1);
    EXPECT_EQ(ss_delete_columns_async(handle, 0, 1, nullptr), -1);
    EXPECT_EQ(op, nullptr);

    auto run = [&](bool insert, int32_t column, int32_t count) {
        AsyncOperation* started = nullptr;
        EXPECT_EQ(insert ? ss_insert_columns_async(handle, column, count, &started)
                         : ss_delete_columns_async(handle, column, count, &started),
                  0);
        while (!ss_async_is_complete(started)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int32_t result = ss_async_get_result(started);
        EXPECT_EQ(ss_async_get_progress(started), 1.0f);
        ss_async_destroy(started);
        return result;
    };
    ASSERT_EQ(run(false, 1, 1), 0);
    EXPECT_EQ(cellText(handle, 1, 1), "label 0");
    ASSERT_EQ(run(true, 0, 1), 0);
    EXPECT_EQ(cellText(handle, 1, 0), "");
    EXPECT_EQ(cellText(handle, 1, 1), "0");
    EXPECT_EQ(run(true, 700, 5), -11);
    EXPECT_NE(std::string(ss_get_last_error(handle)).find("Invalid cell address"), std::string::npos);
    // The undo of an async edit tells the view which columns moved.
    ASSERT_EQ(ss_undo(handle), 0);
    int32_t at = 0, delta = 0;
    ASSERT_EQ(ss_get_step_column_shift(handle, &at, &delta), 0);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(delta, -1);
    ASSERT_EQ(ss_undo(handle), 0);
    ASSERT_EQ(ss_get_step_column_shift(handle, &at, &delta), 0);
    EXPECT_EQ(at, 1);
    EXPECT_EQ(delta, 1);
    EXPECT_EQ(cellText(handle, 1, 1), "C0");
    ASSERT_EQ(ss_set_cell_text(handle, 1, 1, "edit"), 0);
    ASSERT_EQ(ss_undo(handle), 0);
    ASSERT_EQ(ss_get_step_column_shift(handle, &at, &delta), 0);
    EXPECT_EQ(delta, 0);
}

// The async move makes the move ss_move_column makes, as one step of the
// history whose undo tells the view the move taken back; arguments are
// refused before any operation.
TEST_F(ColumnEditsTest, AsyncColumnMoveIsOneStepOnBothStores) {
    for (const bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "memory");
        SS_Spreadsheet* handle = table(paged);
        ss_clear_history(handle);
        AsyncOperation* op = nullptr;
        EXPECT_EQ(ss_move_column_async(handle, -1, 0, &op), -2);
        EXPECT_EQ(ss_move_column_async(handle, 0, 1, nullptr), -1);
        EXPECT_EQ(op, nullptr);
        const std::string id = cellText(handle, 1, 0), code = cellText(handle, 1, 1), label = cellText(handle, 1, 2);
        const auto move = [&](int32_t from, int32_t to) {
            AsyncOperation* started = nullptr;
            EXPECT_EQ(ss_move_column_async(handle, from, to, &started), 0);
            while (!ss_async_is_complete(started)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int32_t result = ss_async_get_result(started);
            ss_async_destroy(started);
            return result;
        };
        // A step to redo: a refused move keeps it, a move made drops it.
        ASSERT_EQ(ss_set_cell_text(handle, 2, 3, "edited"), 0);
        ASSERT_EQ(ss_undo(handle), 0);
        EXPECT_NE(move(0, 800), 0);
        EXPECT_EQ(ss_can_redo(handle), 1);
        EXPECT_EQ(move(0, 2), 0);
        EXPECT_EQ(ss_can_redo(handle), 0);
        EXPECT_EQ(cellText(handle, 1, 0), code);
        EXPECT_EQ(cellText(handle, 1, 1), label);
        EXPECT_EQ(cellText(handle, 1, 2), id);
        ASSERT_EQ(ss_undo(handle), 0);
        int32_t from = -1, to = -1;
        ASSERT_EQ(ss_get_step_column_move(handle, &from, &to), 0);
        EXPECT_EQ(from, 2);
        EXPECT_EQ(to, 0);
        EXPECT_EQ(cellText(handle, 1, 0), id);
        EXPECT_EQ(cellText(handle, 1, 2), label);
        EXPECT_EQ(ss_can_undo(handle), 0) << "the move was one step, the edit's step dropped with the redo";
    }
}

}  // namespace
}  // namespace c_api_test
