// Small writes keep every index of an indexed table current, in memory and in
// pages: after edits, pastes and undo each index kind answers as one built
// afresh over the column's values does, and the columns need no rebuild.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "boundary_reader.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "index_checks.h"
#include "indexing_flow.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
using c_api_test::FoundAndRead;
using c_api_test::findAndRead;
using c_api_test::rebuildDirty;
using c_api_test::textRecord;
using spreadsheet::core::types::CellValue;
using namespace spreadsheet::services::indexing;
using Guard = std::unique_lock<spreadsheet::c_api::HandleLock>;

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

AsyncIndexManager& managerOf(SS_Spreadsheet* handle) {
    return spreadsheet::c_api::asyncAdapterOf(wrapperOf(handle)->activeSheet.get())->getAsyncManager();
}

// Columns: 0 a code of a few, 1 a number, 2 a flag.
std::string tableText(int rows) {
    static const char* codes[] = {"ACY", "ABQ", "ATL", "BOS", "ORD", "LAX"};
    std::string text = "code,amount,flag\n";
    for (int row = 0; row < rows; ++row) {
        text += codes[(row * 7) % 6];
        text += "," + std::to_string(row % 97) + "," + (row % 3 == 0 ? "true" : "false") + "\n";
    }
    return text;
}


SS_CellValue numberRecord(double number) {
    SS_CellValue value;
    std::memset(&value, 0, sizeof value);
    value.type = SS_VALUE_NUMBER;
    value.number = number;
    return value;
}

using Results = std::vector<std::pair<uint64_t, int>>;
Results resultsOf(const std::vector<HMTSearchResult>& hits) {
    Results out;
    for (const HMTSearchResult& hit : hits) out.emplace_back(hit.row, hit.distance);
    return out;
}

// Every structure of the columns equals one built afresh over their values
// with the same kind, and no column is left dirty.
void expectCurrentIndexes(SS_Spreadsheet* handle, std::initializer_list<uint64_t> columns) {
    auto* wrapper = wrapperOf(handle);
    Guard guard(wrapper->dataLock);
    AsyncIndexManager& manager = managerOf(handle);
    manager.waitForAll();
    auto& sheet = *wrapper->activeSheet;
    for (uint64_t column : columns) {
        SCOPED_TRACE("column " + std::to_string(column));
        EXPECT_FALSE(manager.isDirty(column));
        IndexManager& live = manager.getIndexManager();
        const auto kind = live.valueType(column);
        ASSERT_TRUE(kind.has_value());
        // Indexes are kept per stored column, wherever a column order shows it.
        const ColumnValues values = sheet.getColumnValues(sheet.shownColumnOf(column));
        IndexManager fresh;
        fresh.buildColumnIndex(column, values, *kind, false);
        EXPECT_EQ(detectValueType(values, 4), *kind);
        if (const ARTIndex* text = live.textKeyIndex(column)) {
            ASSERT_NE(fresh.textKeyIndex(column), nullptr);
            EXPECT_EQ(text->keys(), fresh.textKeyIndex(column)->keys());
            EXPECT_EQ(text->rows(), fresh.textKeyIndex(column)->rows());
        }
        if (const RangeIndex* range = live.rangeIndex(column)) {
            ASSERT_NE(fresh.rangeIndex(column), nullptr);
            EXPECT_EQ(range->rows(), fresh.rangeIndex(column)->rows());
            EXPECT_EQ(range->values(), fresh.rangeIndex(column)->values());
        }
        if (const BoolIndex* flags = live.boolIndex(column)) {
            ASSERT_NE(fresh.boolIndex(column), nullptr);
            EXPECT_EQ(flags->trueRows, fresh.boolIndex(column)->trueRows);
            EXPECT_EQ(flags->falseRows, fresh.boolIndex(column)->falseRows);
        }
        const RowList* others = live.unindexedRows(column);
        if (others) {
            ASSERT_NE(fresh.unindexedRows(column), nullptr);
            EXPECT_EQ(*others, *fresh.unindexedRows(column));
        }
        if (auto fuzzy = live.fuzzyIndex(column)) {
            FuzzyColumnIndex::Builder builder;
            for (size_t row = 0; row < values.size(); ++row) builder.add(row, values[row]);
            auto rebuilt = builder.finish();
            ASSERT_TRUE(rebuilt);
            EXPECT_EQ(fuzzy->entryCount(), rebuilt->entryCount());
            for (const char* query : {"acy", "zzq", "bos", "ab", "ord", "orx"}) {
                EXPECT_EQ(resultsOf(fuzzy->search(query)), resultsOf(rebuilt->search(query))) << query;
                EXPECT_EQ(resultsOf(fuzzy->searchFuzzy(query, 1)), resultsOf(rebuilt->searchFuzzy(query, 1))) << query;
            }
        }
    }
}

// A step of a Replace All of "EDG" by "ZQT" in column 0: "replace" (which
// changes `replaced` cells), then "undo" or "redo" of it.
void edgReplaceStep(SS_Spreadsheet* h, const char* step, int replaced) {
    if (std::strcmp(step, "replace") != 0) {
        ASSERT_EQ(std::strcmp(step, "undo") == 0 ? ss_undo(h) : ss_redo(h), 0) << ss_get_last_error(h);
        return;
    }
    SS_SearchOptions options{};
    options.search_range = SS_Range{0, 0, -1, 0};
    int count = 0;
    ASSERT_EQ(ss_replace_all(h, "EDG", "ZQT", &options, &count), 0) << ss_get_last_error(h);
    EXPECT_EQ(count, replaced);
}

class IndexUpkeepTest : public CApiTest {
protected:
    // The table in memory, or in pages.
    SS_Spreadsheet* indexedTable(bool paged, int rowsInMemory = 3000, int pagedRows = 12000) {
        if (paged) return indexedPagedTable(tableText(pagedRows), pagedRows);
        return indexed(loadCsv(tableText(rowsInMemory)));
    }
    // A table of `rows` rows in pages (a file of the paged size: the rows,
    // then padding that costs no disk).
    SS_Spreadsheet* indexedPagedTable(const std::string& text, int rows) {
        std::string path = writeFile("paged.csv", text);
        std::filesystem::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        EXPECT_EQ(ss_load_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
        EXPECT_EQ(ss_get_storage_mode(handle), 1);
        // The padding reads as one last cell of NUL bytes.
        EXPECT_EQ(ss_clear_cell(handle, rows + 1, 0), 0);
        return indexed(handle);
    }
    // Every column indexed, and column 0 given a fuzzy index.
    SS_Spreadsheet* indexed(SS_Spreadsheet* handle) {
        EXPECT_EQ(ss_build_basic_indexes_all_columns(handle), 0) << ss_get_last_error(handle);
        EXPECT_EQ(ss_build_hmt_index_column(handle, 0), 0) << ss_get_last_error(handle);
        managerOf(handle).waitForAll();
        return handle;
    }
    // The mixed table (mixedTableText) of `rows` rows, in pages or in memory, indexed.
    SS_Spreadsheet* indexedMixedTable(bool paged, int rows);
};

TEST_F(IndexUpkeepTest, EditsPastesAndUndoKeepEveryIndexKindCurrent) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = indexedTable(paged);
        ASSERT_NE(h, nullptr);
        expectCurrentIndexes(h, {0, 1, 2});
        // `rebuilt`: a step that may leave its columns to the dirty rebuild
        // (an undo of a range written in one step clears the range first).
        struct Step {
            const char* name;
            std::function<int32_t()> run;
            bool rebuilt = false;
        };
        const SS_Range block{100, 0, 101, 1};
        const SS_Range flags{500, 2, 503, 2};
        const Step steps[] = {
            {"paste of four cells",
             [&] {
                 SS_CellValue values[4] = {textRecord("ZZQ"), numberRecord(12.5), textRecord("acy"), numberRecord(-3)};
                 return ss_set_range_values(h, &block, values, 4);
             }},
            {"undo of the paste", [&] { return ss_undo(h); }},
            {"redo of the paste", [&] { return ss_redo(h); }},
            // Among the first values, from which a build also judges the
            // column's kind: values of the same kinds are patched.
            {"paste into the first rows",
             [&] {
                 SS_CellValue values[4] = {textRecord("ZZQ"), numberRecord(1.25), textRecord("acy"), numberRecord(8)};
                 const SS_Range top{2, 0, 3, 1};
                 return ss_set_range_values(h, &top, values, 4);
             }},
            {"undo of the paste into the first rows", [&] { return ss_undo(h); }},
            {"cell text", [&] { return ss_set_cell_text(h, 200, 0, "BOS"); }},
            {"cell number", [&] { return ss_set_cell_number(h, 300, 1, 5.5); }},
            {"cleared cell", [&] { return ss_clear_cell(h, 400, 0); }},
            {"undo of the clear", [&] { return ss_undo(h); }},
            {"flags", [&] { return ss_set_range_value(h, &flags, SS_VALUE_BOOLEAN, nullptr, 0, true); }},
            {"undo of the flags", [&] { return ss_undo(h); }, true},
            {"values of other kinds",
             [&] {
                 SS_CellValue values[4] = {numberRecord(7), textRecord("12"), textRecord(""), textRecord("n/a")};
                 const SS_Range mixed{700, 0, 701, 1};
                 return ss_set_range_values(h, &mixed, values, 4);
             }},
            {"one cell twice in a batch",
             [&] {
                 if (int32_t code = ss_begin_batch(h, "twice")) return code;
                 if (int32_t code = ss_set_cell_text(h, 600, 0, "ORDX")) return code;
                 if (int32_t code = ss_set_cell_text(h, 600, 0, "LAX")) return code;
                 return ss_end_batch(h);
             }},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            ASSERT_EQ(step.run(), 0) << ss_get_last_error(h);
            if (step.rebuilt) rebuildDirty(h);
            expectCurrentIndexes(h, {0, 1, 2});
        }
    }
}

// A paste into one column as the window makes it (one step of range blocks
// and a field too long for a record), its undo and its redo, and a clear of
// the column's cells and its undo leave the other
// columns' indexes current: only the pasted column waits for the rebuild,
// and finds in every column answer as a read of its cells does meanwhile.
TEST_F(IndexUpkeepTest, APasteIntoOneColumnAndItsUndoAndRedoLeaveTheOtherColumnsCurrent) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = indexedTable(paged, 12000);
        ASSERT_NE(h, nullptr);
        // More cells than an index takes as a patch.
        constexpr int32_t kTop = 10, kRows = 6000, kBlock = 2000;
        const std::string longText(400, 'L');
        const std::function<int32_t()> paste = [&] {
            if (int32_t code = ss_begin_batch(h, "Paste")) return code;
            for (int32_t top = kTop; top < kTop + kRows; top += kBlock) {
                std::vector<SS_CellValue> values;
                for (int32_t row = top; row < top + kBlock; ++row)
                    values.push_back(textRecord(row % 5 == 0 ? "ORD" : ("P" + std::to_string(row % 13)).c_str()));
                const SS_Range range{top, 0, top + kBlock - 1, 0};
                if (int32_t code = ss_set_range_values(h, &range, values.data(), int32_t(values.size()))) return code;
            }
            if (int32_t code = ss_set_cell_text(h, kTop + kRows, 0, longText.c_str())) return code;
            return ss_end_batch(h);
        };
        // `pasted`: whether the table holds the paste after the step.
        struct Step {
            const char* name;
            std::function<int32_t()> run;
            bool pasted;
        };
        const Step steps[] = {
            {"paste", paste, true},
            {"undo", [&] { return ss_undo(h); }, false},
            {"redo", [&] { return ss_redo(h); }, true},
            {"background undo",
             [&] {
                 AsyncOperation* op = nullptr;
                 if (int32_t code = ss_undo_async(h, &op)) return code;
                 EXPECT_EQ(indexing_flow_wait(op), 0);
                 ss_async_destroy(op);
                 return 0;
             },
             false},
            // A cut or Delete of the same cells, and its undo.
            {"clear",
             [&] {
                 const SS_Range range{kTop, 0, kTop + kRows - 1, 0};
                 return ss_clear_range(h, &range);
             },
             false},
            {"undo of the clear", [&] { return ss_undo(h); }, false},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            ASSERT_EQ(step.run(), 0) << ss_get_last_error(h);
            managerOf(h).waitForAll();
            EXPECT_FALSE(managerOf(h).isDirty(1));
            EXPECT_FALSE(managerOf(h).isDirty(2));
            expectCurrentIndexes(h, {1, 2});
            const std::pair<int32_t, const char*> queries[] = {{0, "ORD"}, {0, "p7"},   {0, "ACY"},
                                                               {1, "5"},   {1, "96"},   {2, "true"}};
            for (const auto& [column, text] : queries) {
                const FoundAndRead rows = findAndRead(h, text, column);
                EXPECT_EQ(rows.found, rows.read) << column << " " << text;
            }
            EXPECT_EQ(findAndRead(h, longText, 0).found.size(), step.pasted ? 1u : 0u);
            rebuildDirty(h);
            expectCurrentIndexes(h, {0, 1, 2});
        }
    }
}

// Row inserts and deletes anywhere, a delete of a set of rows, and their undo
// and redo (in the foreground and in the background) move the rows of every
// index along: no column is left dirty, each structure equals one built
// afresh over the moved values, and finds answer as a read of the cells.
// Cells written into inserted rows and rows brought back by an undo are
// taken into the indexes as any small write is.
TEST_F(IndexUpkeepTest, RowInsertsAndDeletesAnywhereMoveTheIndexesAlong) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        // In pages of 10,000 rows: edits before, across and after a page's end.
        SS_Spreadsheet* h = indexedTable(paged, 12000);
        ASSERT_NE(h, nullptr);
        const auto lastRow = [&] {
            SS_Range used{};
            EXPECT_EQ(ss_get_used_range(h, &used), 0);
            return used.end_row;
        };
        const int32_t batch[] = {3, 4, 9, 5000, 9999, 10000, 10001};
        const std::function<int32_t()> backgroundUndo = [&] {
            AsyncOperation* op = nullptr;
            if (int32_t code = ss_undo_async(h, &op)) return code;
            EXPECT_EQ(indexing_flow_wait(op), 0);
            ss_async_destroy(op);
            return 0;
        };
        const std::pair<const char*, std::function<int32_t()>> steps[] = {
            {"insert among the first rows", [&] { return ss_insert_rows(h, 2, 1); }},
            {"text into the new first row", [&] { return ss_set_cell_text(h, 2, 0, "ORD"); }},
            // Past the first rows, whose values a build judges the kind by.
            {"insert further down", [&] { return ss_insert_rows(h, 40, 2); }},
            {"text into the new row", [&] { return ss_set_cell_text(h, 41, 0, "NEW"); }},
            {"number into the new row", [&] { return ss_set_cell_number(h, 41, 1, 4321); }},
            {"delete among the first rows", [&] { return ss_delete_rows(h, 1, 3); }},
            {"undo of the delete", [&] { return ss_undo(h); }},
            {"redo of the delete", [&] { return ss_redo(h); }},
            {"insert at a page's end", [&] { return ss_insert_rows(h, 9999, 5); }},
            {"delete across a page's end", [&] { return ss_delete_rows(h, 9990, 30); }},
            {"background undo of the delete", backgroundUndo},
            {"insert near the end", [&] { return ss_insert_rows(h, lastRow() - 2, 2); }},
            {"delete the last row", [&] { return ss_delete_rows(h, lastRow(), 1); }},
            {"undo of the delete at the end", [&] { return ss_undo(h); }},
            {"delete of a set of rows", [&] { return ss_delete_rows_batch(h, batch, 7); }},
            {"background undo and delete of the set", [&] {
                 if (int32_t code = backgroundUndo()) return code;
                 AsyncOperation* op = nullptr;
                 if (int32_t code = ss_delete_rows_batch_async(h, batch, 7, &op)) return code;
                 EXPECT_EQ(indexing_flow_wait(op), 0);
                 ss_async_destroy(op);
                 return 0;
             }},
            {"many rows inserted", [&] { return ss_insert_rows(h, 6000, 20000); }},
            {"undo of the many rows", [&] { return ss_undo(h); }},
            {"redo of the many rows", [&] { return ss_redo(h); }},
            {"delete of the many rows", [&] { return ss_delete_rows(h, 6000, 20000); }},
            {"three more undos", [&] {
                 for (int i = 0; i < 3; ++i)
                     if (int32_t code = ss_undo(h)) return code;
                 return 0;
             }},
        };
        const std::pair<int32_t, const char*> queries[] = {{0, "ORD"}, {0, "acy"}, {0, "NEW"},
                                                           {1, "5"},   {1, "4321"}, {2, "true"}};
        for (const auto& [name, run] : steps) {
            SCOPED_TRACE(name);
            ASSERT_EQ(run(), 0) << ss_get_last_error(h);
            expectCurrentIndexes(h, {0, 1, 2});
            for (const auto& [column, text] : queries) {
                const FoundAndRead rows = findAndRead(h, text, column);
                EXPECT_EQ(rows.found, rows.read) << column << " " << text;
            }
        }
    }
}

// The rows of a column a fuzzy search finds for `text`.
std::vector<int32_t> fuzzyRows(SS_Spreadsheet* handle, const char* text, int32_t column) {
    std::vector<SS_SearchResult> hits(20000);
    int count = 0;
    EXPECT_EQ(ss_fuzzy_search_in_column(handle, text, column, -1, SS_FUZZY_MODE_BALANCED, 1, hits.data(),
                                        int32_t(hits.size()), &count),
              0)
        << ss_get_last_error(handle);
    std::vector<int32_t> rows;
    for (int i = 0; i < count; ++i) rows.push_back(hits[size_t(i)].row);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Column moves and swaps, their undo and redo change only where each stored
// column is shown: every index stays current and in use, and finds in each
// shown column answer as a read of its cells, also after edits and row
// edits made under the new order.
TEST_F(IndexUpkeepTest, ColumnMovesAndSwapsLeaveTheIndexesCurrent) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = indexedTable(paged, 12000);
        ASSERT_NE(h, nullptr);
        const std::vector<int32_t> fuzzyBefore = fuzzyRows(h, "ord", 0);
        ASSERT_FALSE(fuzzyBefore.empty());
        // Where the code column (stored 0, the one with a fuzzy index) is shown.
        const auto codeShownAt = [&] {
            Guard guard(wrapperOf(h)->dataLock);
            return int32_t(wrapperOf(h)->activeSheet->shownColumnOf(0));
        };
        const std::pair<const char*, std::function<int32_t()>> steps[] = {
            {"move of the first column to the end", [&] { return ss_move_column(h, 0, 2); }},
            {"swap of two columns", [&] { return ss_swap_columns(h, 0, 1); }},
            // The interface's index calls name a column by where it is shown.
            {"basic index of the moved code column built again",
             [&] { return ss_build_basic_index_column(h, codeShownAt()); }},
            {"fuzzy index of the moved code column built again",
             [&] { return ss_build_hmt_index_column(h, codeShownAt()); }},
            {"undo of the move", [&] { return ss_undo(h); }},
            {"redo of the move", [&] { return ss_redo(h); }},
            {"move of the last column to the front", [&] { return ss_move_column(h, 2, 0); }},
            {"text into a moved column", [&] { return ss_set_cell_text(h, 40, codeShownAt(), "ORD"); }},
            {"rows inserted under the order", [&] { return ss_insert_rows(h, 30, 3); }},
            {"rows deleted under the order", [&] { return ss_delete_rows(h, 10, 4); }},
            {"undo of the delete", [&] { return ss_undo(h); }},
            {"undo of the last move", [&] {
                 for (int i = 0; i < 4; ++i)
                     if (int32_t code = ss_undo(h)) return code;
                 return 0;
             }},
        };
        const char* queries[] = {"ORD", "acy", "5", "true", "false", "4321"};
        bool edited = false;
        for (const auto& [name, run] : steps) {
            SCOPED_TRACE(name);
            ASSERT_EQ(run(), 0) << ss_get_last_error(h);
            if (std::string(name) == "text into a moved column") edited = true;
            if (!edited) {
                int32_t dirty = -1;
                ASSERT_EQ(ss_has_dirty_indexes(h, &dirty), 0);
                EXPECT_EQ(dirty, 0);
                EXPECT_EQ(fuzzyRows(h, "ord", codeShownAt()), fuzzyBefore);
            }
            expectCurrentIndexes(h, {0, 1, 2});
            EXPECT_EQ(ss_has_column_index(h, codeShownAt()), 1);
            EXPECT_EQ(ss_has_hmt_index(h, codeShownAt()), 1);
            for (int32_t column = 0; column < 3; ++column)
                for (const char* text : queries) {
                    const FoundAndRead rows = findAndRead(h, text, column);
                    EXPECT_EQ(rows.found, rows.read) << column << " " << text;
                }
        }
    }
}

// The contents of two whole columns, one with a fuzzy index, cleared as the
// window's Delete key clears a selection (one batch ended on the worker),
// then undone on the worker: the columns get back the indexes they had, with
// no rebuild, and so again after a redo and a second undo; finds answer as a
// read of the cells throughout. A rebuild between the clear and its undo
// replaces those indexes: the undo leaves the columns to the rebuild then.
TEST_F(IndexUpkeepTest, TheUndoOfAClearOfWholeColumnsPutsTheirIndexesBack) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = indexedTable(paged, 12000);
        ASSERT_NE(h, nullptr);
        SS_Range used{};
        ASSERT_EQ(ss_get_used_range(h, &used), 0);
        // An operation started by `start`, waited for; its result.
        const auto waited = [](const std::function<int32_t(AsyncOperation**)>& start) {
            AsyncOperation* op = nullptr;
            if (int32_t code = start(&op)) return code;
            const int32_t result = indexing_flow_wait(op);
            ss_async_destroy(op);
            return result;
        };
        const auto clear = [&] {
            const SS_Range columns{0, 0, used.end_row, 1};
            if (int32_t code = ss_begin_batch(h, "Delete cells")) return code;
            if (int32_t code = ss_set_ranges_value(h, &columns, 1, SS_VALUE_EMPTY, nullptr, 0, false)) return code;
            return waited([&](AsyncOperation** op) { return ss_end_batch_async(h, op); });
        };
        const auto undo = [&] { return waited([&](AsyncOperation** op) { return ss_undo_async(h, op); }); };
        const auto redo = [&] { return waited([&](AsyncOperation** op) { return ss_redo_async(h, op); }); };
        const auto findsAsRead = [&] {
            const std::pair<int32_t, const char*> queries[] = {{0, "ORD"}, {0, "acy"}, {1, "5"}, {1, "96"}, {2, "true"}};
            for (const auto& [column, text] : queries) {
                const FoundAndRead rows = findAndRead(h, text, column);
                EXPECT_EQ(rows.found, rows.read) << column << " " << text;
            }
        };
        const std::vector<int32_t> fuzzyBefore = fuzzyRows(h, "ord", 0);
        ASSERT_FALSE(fuzzyBefore.empty());
        // `rebuilt`: the dirty rebuild runs right after the step.
        // `cleared`: whether the two columns stand cleared after it.
        struct Step {
            const char* name;
            std::function<int32_t()> run;
            bool rebuilt;
            bool cleared;
        };
        const Step steps[] = {
            {"clear", clear, false, true},
            {"undo of the clear", undo, false, false},
            {"redo", redo, false, true},
            {"second undo", undo, false, false},
            {"clear rebuilt before its undo", clear, true, true},
            {"undo of the rebuilt clear", undo, false, false},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            ASSERT_EQ(step.run(), 0) << ss_get_last_error(h);
            if (step.rebuilt) rebuildDirty(h);
            findsAsRead();
            EXPECT_EQ(findAndRead(h, "ORD", 0).read.empty(), step.cleared);
            // The undo of a clear left dirty puts back the indexes as they
            // were; after a rebuild in between, the undo waits for one.
            const bool putBack = !step.cleared && std::string(step.name) != "undo of the rebuilt clear";
            EXPECT_EQ(managerOf(h).isDirty(0), !putBack && !step.rebuilt);
            EXPECT_EQ(managerOf(h).isDirty(1), !putBack && !step.rebuilt);
            EXPECT_FALSE(managerOf(h).isDirty(2));
            if (putBack) {
                expectCurrentIndexes(h, {0, 1, 2});
                EXPECT_EQ(fuzzyRows(h, "ord", 0), fuzzyBefore);
            }
        }
        rebuildDirty(h);
        expectCurrentIndexes(h, {0, 1, 2});
        findsAsRead();
    }
}

// A column moved past the table's last column is still part of its data:
// finds in it answer as a read of its cells, and the used range reaches it.
TEST_F(IndexUpkeepTest, AColumnMovedPastTheLastOneIsStillSearched) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = indexedTable(paged, 12000);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(ss_move_column(h, 0, 4), 0) << ss_get_last_error(h);
        SS_Range used{};
        ASSERT_EQ(ss_get_used_range(h, &used), 0);
        EXPECT_EQ(used.end_col, 4);
        for (const char* text : {"ORD", "acy"}) {
            const FoundAndRead rows = findAndRead(h, text, 4);
            EXPECT_FALSE(rows.read.empty()) << text;
            EXPECT_EQ(rows.found, rows.read) << text;
        }
        // A save writes the columns as shown, the moved one last (a table in
        // pages refuses to save a column order, with its reason).
        if (paged) continue;
        const std::string saved = writeFile("moved.csv", "");
        ASSERT_EQ(ss_save_csv(h, saved.c_str()), 0) << ss_get_last_error(h);
        std::ifstream in(saved);
        std::string header, first;
        std::getline(in, header);
        std::getline(in, first);
        EXPECT_EQ(header, "amount,flag,,,code");
        EXPECT_EQ(first, "0,true,,,ACY");
    }
}

// A column inserted or deleted leaves the indexes of the columns before it
// current; the columns from it on wait for the rebuild, after which finds in
// every column answer as a read of its cells.
TEST_F(IndexUpkeepTest, ColumnInsertsAndDeletesLeaveTheColumnsBeforeThemCurrent) {
    SS_Spreadsheet* h = indexedTable(false);
    ASSERT_NE(h, nullptr);
    const struct {
        const char* name;
        std::function<int32_t()> run;
        int32_t first;  // the first column whose index may wait for the rebuild
    } steps[] = {
        {"insert before the last column", [&] { return ss_insert_columns(h, 2, 1); }, 2},
        {"delete of the inserted column", [&] { return ss_delete_columns(h, 2, 1); }, 2},
        {"delete of the middle column", [&] { return ss_delete_columns(h, 1, 1); }, 1},
        {"insert of two columns at the front", [&] { return ss_insert_columns(h, 0, 2); }, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(step.run(), 0) << ss_get_last_error(h);
        {
            Guard guard(wrapperOf(h)->dataLock);
            for (uint64_t column = 0; column < uint64_t(step.first); ++column)
                EXPECT_FALSE(managerOf(h).isDirty(column)) << column;
        }
        rebuildDirty(h);
        int32_t dirty = -1;
        ASSERT_EQ(ss_has_dirty_indexes(h, &dirty), 0);
        EXPECT_EQ(dirty, 0);
        for (int32_t column = 0; column < 4; ++column)
            for (const char* text : {"ORD", "acy", "5", "true"}) {
                const FoundAndRead rows = findAndRead(h, text, column);
                EXPECT_EQ(rows.found, rows.read) << column << " " << text;
            }
    }
}

// A write a patch cannot take (a value of another kind in one of the first
// rows, from which a build also judges the column's kind) leaves the column
// dirty until the rebuild; the rebuild keeps its fuzzy index.
TEST_F(IndexUpkeepTest, WriteOfALeadingRowLeavesTheColumnToTheRebuild) {
    SS_Spreadsheet* h = indexedTable(false);
    ASSERT_EQ(ss_set_cell_number(h, 3, 0, 42), 0);
    EXPECT_TRUE(managerOf(h).isDirty(0));
    EXPECT_FALSE(managerOf(h).isDirty(1));
    rebuildDirty(h);
    EXPECT_EQ(ss_has_hmt_index(h, 0), 1);
    expectCurrentIndexes(h, {0, 1, 2});
}

// A Replace All of one code in a column with a fuzzy index, followed by the
// rebuild the replace box starts: the rebuild ends (phase 3, complete) and
// the column keeps its fuzzy index, current with the replaced cells.
TEST_F(IndexUpkeepTest, ReplaceAllKeepsTheFuzzyIndexAndItsRebuildEnds) {
    SS_Spreadsheet* h = indexedTable(false);
    int count = 0;
    ASSERT_EQ(ss_replace_all(h, "ORD", "ORX", nullptr, &count), 0) << ss_get_last_error(h);
    EXPECT_EQ(count, 500);
    for (const char* kind : {static_cast<const char*>(nullptr), "art"}) {
        SCOPED_TRACE(kind ? kind : "every kind");
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_rebuild_column_index_async(h, 0, kind, &op), 0);
        EXPECT_EQ(indexing_flow_wait(op), 0);
        SS_IndexingStatus status{};
        ASSERT_EQ(ss_get_indexing_status_extended(op, &status), 0);
        EXPECT_EQ(status.phase, SS_INDEXING_PHASE_FINISHED);
        ss_async_destroy(op);
        EXPECT_EQ(ss_has_hmt_index(h, 0), 1);
        expectCurrentIndexes(h, {0});
    }
}

// How many times the live store's columns were built, each read whole.
uint64_t columnBuilds(SS_Spreadsheet* handle) {
    Guard guard(wrapperOf(handle)->dataLock);
    return managerOf(handle).getIndexManager().columnBuilds();
}

// Columns: 0 a code of a few, 1 a number, 2 a flag, 3 numbers with gaps and
// a few texts (rows its structure holds no entry for).
std::string mixedTableText(int rows) {
    std::string text = "code,amount,flag,mixed\n";
    const std::string plain = tableText(rows);
    size_t line = plain.find('\n') + 1;
    for (int row = 0; row < rows; ++row) {
        const size_t end = plain.find('\n', line);
        text.append(plain, line, end - line);
        text += row % 6 == 0 ? "," : row % 11 == 0 ? ",n/a" : "," + std::to_string(row % 53) + ".5";
        text += "\n";
        line = end + 1;
    }
    return text;
}

SS_Spreadsheet* IndexUpkeepTest::indexedMixedTable(bool paged, int rows) {
    return paged ? indexedPagedTable(mixedTableText(rows), rows) : indexed(loadCsv(mixedTableText(rows)));
}

// Every index of the mixed table's columns is as a build makes it, and finds
// answer as a read of the cells.
void expectMixedTableCurrent(SS_Spreadsheet* h) {
    expectCurrentIndexes(h, {0, 1, 2, 3});
    const std::pair<int32_t, const char*> queries[] = {{0, "ORD"}, {1, "5"}, {2, "true"}, {3, "7.5"}, {3, "n/a"}};
    for (const auto& [column, text] : queries) {
        // A find answers its first 20,000 rows: the read's first rows.
        FoundAndRead found = findAndRead(h, text, column);
        found.read.resize(std::min<size_t>(found.read.size(), 20000));
        EXPECT_EQ(found.found, found.read) << column << " " << text;
    }
}

// Rows deleted by whole pages and inside pages, as a range and as listed
// rows (a long run among them; one-row runs in every page, across page
// edges and at both ends of the table), with each delete's undo and redo, in pages
// and in memory: every index kind of every column (the fuzzy index too)
// stays as a build over the column's values makes it and finds answer as a
// read of the cells, with no column left dirty and none read whole: the
// indexes drop the deleted rows' entries and take them back on the undo.
TEST_F(IndexUpkeepTest, RowDeletesTheirUndoAndRedoKeepEveryIndexCurrentWithoutReadingAColumn) {
    for (bool paged : {true, false}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        const int rows = paged ? 130000 : 60000;
        SS_Spreadsheet* h = indexedMixedTable(paged, rows);
        ASSERT_NE(h, nullptr);
        const uint64_t builds = columnBuilds(h);
        std::vector<int32_t> listed;
        for (int32_t row = 1; row < rows - 2000; row += 3) listed.push_back(row);
        std::vector<int32_t> longRun;
        for (int32_t row = 20; row < 45000; ++row) longRun.push_back(row);
        for (int32_t row = 47001; row < 50000; row += 500) longRun.push_back(row);
        // One-row runs in every page and across their edges, and the first
        // and last rows of the table.
        std::vector<int32_t> ends{1, 2};
        for (int32_t row = 30; row < rows - 3; row += 30) ends.push_back(row);
        for (int32_t row = rows - 2; row <= rows; ++row) ends.push_back(row);
        const auto deleteListed = [&](const std::vector<int32_t>& set) {
            return ss_delete_rows_batch(h, set.data(), static_cast<int32_t>(set.size()));
        };
        const std::pair<const char*, std::function<int32_t()>> steps[] = {
            {"rows deleted by whole pages", [&] { return ss_delete_rows(h, 3, rows - 15000); }},
            {"its undo", [&] { return ss_undo(h); }},
            {"its redo", [&] { return ss_redo(h); }},
            {"undone again", [&] { return ss_undo(h); }},
            {"rows deleted inside a page", [&] { return ss_delete_rows(h, 10005, 20); }},
            {"its undo", [&] { return ss_undo(h); }},
            {"its redo", [&] { return ss_redo(h); }},
            {"every third row deleted", [&] { return deleteListed(listed); }},
            {"its undo", [&] { return ss_undo(h); }},
            {"its redo", [&] { return ss_redo(h); }},
            {"undone again", [&] { return ss_undo(h); }},
            {"a long run and scattered rows deleted", [&] { return deleteListed(longRun); }},
            {"its undo", [&] { return ss_undo(h); }},
            {"its redo", [&] { return ss_redo(h); }},
            {"undone again", [&] { return ss_undo(h); }},
            {"rows at both ends and every 30th row deleted", [&] { return deleteListed(ends); }},
            {"its undo", [&] { return ss_undo(h); }},
            {"its redo", [&] { return ss_redo(h); }},
            {"undone again", [&] { return ss_undo(h); }},
        };
        for (const auto& [name, run] : steps) {
            SCOPED_TRACE(name);
            ASSERT_EQ(run(), 0) << ss_get_last_error(h);
            expectMixedTableCurrent(h);
            rebuildDirty(h);
            EXPECT_EQ(columnBuilds(h), builds);
        }
        // Empty rows inserted, then deleted, undone and redone.
        const std::pair<const char*, std::function<int32_t()>> emptySteps[] = {
            {"many empty rows inserted", [&] { return ss_insert_rows(h, 7, 300000); }},
            {"their delete", [&] { return ss_delete_rows(h, 7, 300000); }},
            {"its undo", [&] { return ss_undo(h); }},
            {"its redo", [&] { return ss_redo(h); }},
        };
        for (const auto& [name, run] : emptySteps) {
            SCOPED_TRACE(name);
            ASSERT_EQ(run(), 0) << ss_get_last_error(h);
            expectCurrentIndexes(h, {0, 1, 2, 3});
        }
        EXPECT_EQ(columnBuilds(h), builds);
    }
}

// Rows apart deleted, listed and as one-row spans (as the window deletes
// selected rows): runs of one row, runs across a page's edges, runs at both
// ends of the table, and a long run among them; each delete, its undo, redo and undo again, on both
// stores, and in pages the undo after an insert split a page the delete
// shortened (the insert undone). After each step every index kind of every
// column (the fuzzy index too) equals a build over the column's values,
// finds answer as a read of the cells, and no column was read whole.
TEST_F(IndexUpkeepTest, RowsApartDeletedAndPutBackKeepEveryIndexAsABuildWould) {
    for (bool paged : {true, false}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        const int rows = paged ? 25000 : 3000;
        SS_Spreadsheet* h = indexedMixedTable(paged, rows);
        ASSERT_NE(h, nullptr);
        const uint64_t builds = columnBuilds(h);
        // Table rows: the header, then data rows 1..rows.
        const int32_t last = rows;
        std::vector<int32_t> apart{1, 2, 4};
        for (int32_t row = 9; row < rows - 20; row += 13) apart.push_back(row);
        if (paged)
            for (int32_t row : {9998, 9999, 10000, 10001, 19999, 20000}) apart.push_back(row);
        for (int32_t row = last - 2; row <= last; ++row) apart.push_back(row);
        std::sort(apart.begin(), apart.end());
        apart.erase(std::unique(apart.begin(), apart.end()), apart.end());
        std::vector<SS_RowSpan> spans;
        for (int32_t row : apart) spans.push_back({row, 1});
        // A long run among them, from the middle of a page to past the next one's start.
        const int32_t runEnd = std::min(rows / 3 + 6000, rows - 30);
        std::vector<int32_t> withLongRun;
        for (int32_t row : apart)
            if (row < rows / 3 || row >= runEnd) withLongRun.push_back(row);
        for (int32_t row = rows / 3; row < runEnd; ++row) withLongRun.push_back(row);
        std::sort(withLongRun.begin(), withLongRun.end());
        const auto deleteListed = [&] { return ss_delete_rows_batch(h, apart.data(), int32_t(apart.size())); };
        const auto deleteSpans = [&] {
            AsyncOperation* op = nullptr;
            if (int32_t code = ss_delete_row_spans_async(h, spans.data(), int32_t(spans.size()), &op)) return code;
            const int32_t result = indexing_flow_wait(op);
            ss_async_destroy(op);
            return result;
        };
        const auto undo = [&] { return ss_undo(h); };
        const auto redo = [&] { return ss_redo(h); };
        const std::pair<const char*, std::function<int32_t()>> steps[] = {
            {"listed rows deleted", deleteListed}, {"its undo", undo}, {"its redo", redo}, {"undone again", undo},
            {"spans deleted", deleteSpans},        {"its undo", undo}, {"its redo", redo}, {"undone again", undo},
            {"a long run among them deleted",
             [&] { return ss_delete_rows_batch(h, withLongRun.data(), int32_t(withLongRun.size())); }},
            {"its undo", undo},
            {"deleted, a page split and put back, undone", [&] {
                 if (int32_t code = deleteListed()) return code;
                 if (int32_t code = ss_insert_rows(h, 15000 % rows, 60)) return code;
                 if (int32_t code = ss_undo(h)) return code;
                 return ss_undo(h);
             }},
            {"its redo", redo},
        };
        for (const auto& [name, run] : steps) {
            SCOPED_TRACE(name);
            ASSERT_EQ(run(), 0) << ss_get_last_error(h);
            expectMixedTableCurrent(h);
        }
        EXPECT_EQ(columnBuilds(h), builds);
    }
}

// A delete of rows apart, its undo and its redo, on both stores, let the
// readers in while the indexes follow the rows, the table already as the
// step leaves it: a reader let in then reads every cell as they will stand
// once the step is recorded, never a mix, and each read is the table before
// or after the step. After each step every index is as a build makes it.
TEST_F(IndexUpkeepTest, ReadersGetInWhileTheIndexesFollowRowsApart) {
    for (bool paged : {true, false}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        const int rows = paged ? 25000 : 3000;
        SS_Spreadsheet* h = indexedMixedTable(paged, rows);
        ASSERT_NE(h, nullptr);
        auto* wrapper = wrapperOf(h);
        std::vector<int32_t> apart{1, 2};
        for (int32_t row = 7; row < rows - 3; row += 11) apart.push_back(row);
        if (paged)
            for (int32_t row : {9999, 10000, 10001}) apart.push_back(row);
        apart.push_back(rows);
        std::sort(apart.begin(), apart.end());
        apart.erase(std::unique(apart.begin(), apart.end()), apart.end());
        const SS_Range table{0, 0, rows, 3};
        const std::vector<std::string> before = c_api_test::rangeTexts(h, table);
        ASSERT_EQ(ss_delete_rows_batch(h, apart.data(), int32_t(apart.size())), 0) << ss_get_last_error(h);
        const std::vector<std::string> after = c_api_test::rangeTexts(h, table);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        ASSERT_EQ(c_api_test::rangeTexts(h, table), before);
        ss_clear_history(h);
        // What a reader let in on another thread sees: the cells, and
        // whether the history holds a step to undo and one to redo.
        struct Read {
            std::vector<std::string> cells;
            int32_t canUndo = 0, canRedo = 0;
        };
        std::vector<Read> reads;
        wrapper->readersAsideHook = [&] {
            std::thread reader([&] {
                Read read;
                read.cells = c_api_test::rangeTexts(h, table);
                read.canUndo = ss_can_undo(h);
                read.canRedo = ss_can_redo(h);
                reads.push_back(std::move(read));
            });
            reader.join();
        };
        struct Step {
            const char* name;
            std::function<int32_t()> run;
            bool deletes;
        };
        const Step steps[] = {
            {"delete", [&] { return ss_delete_rows_batch(h, apart.data(), int32_t(apart.size())); }, true},
            {"undo", [&] { return ss_undo(h); }, false},
            {"redo", [&] { return ss_redo(h); }, true},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            reads.clear();
            ASSERT_EQ(step.run(), 0) << ss_get_last_error(h);
            ASSERT_EQ(c_api_test::rangeTexts(h, table), step.deletes ? after : before);
            // Before the step is recorded, the undo's redo and the delete's undo are not there yet.
            bool whileIndexesMoved = false;
            for (const Read& read : reads) {
                ASSERT_TRUE(read.cells == before || read.cells == after) << "a read saw part of the step";
                const bool unrecorded = step.deletes ? read.canUndo == 0 : read.canRedo == 0;
                if (unrecorded && read.cells == (step.deletes ? after : before)) whileIndexesMoved = true;
            }
            EXPECT_TRUE(whileIndexesMoved) << "no reader got in after the rows moved, before the step ended";
            expectMixedTableCurrent(h);
        }
        wrapper->readersAsideHook = nullptr;
    }
}

// With a filter standing, a delete of rows apart, a delete of a span, and
// their undo and redo judge the rows again while readers read, once the
// step is recorded: a reader let in then still gets in. The rows shown
// after each step are those the filter shows when applied afresh.
TEST_F(IndexUpkeepTest, ReadersGetInWhileAFilterJudgesTheRowsAgainAfterARowStep) {
    for (bool paged : {true, false}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        const int rows = paged ? 25000 : 3000;
        SS_Spreadsheet* h = indexedMixedTable(paged, rows);
        ASSERT_NE(h, nullptr);
        auto* wrapper = wrapperOf(h);
        const auto shown = [&] {
            int32_t count = 0;
            EXPECT_EQ(ss_get_visible_rows(h, nullptr, 0, &count), 0);
            std::vector<int32_t> visible(size_t(count) + 1);
            EXPECT_EQ(ss_get_visible_rows(h, visible.data(), int32_t(visible.size()), &count), 0);
            visible.resize(size_t(count));
            return visible;
        };
        // The rows the filter shows when applied afresh; it stands after.
        const auto shownAfresh = [&] {
            EXPECT_EQ(ss_filter_clear_all(h), 0);
            EXPECT_EQ(ss_filter_apply_pattern(h, 0, "ORD", false), 0) << ss_get_last_error(h);
            return shown();
        };
        const std::vector<int32_t> filtered = shownAfresh();
        ASSERT_GT(filtered.size(), 100u);
        ASSERT_LT(filtered.size(), size_t(rows) / 2);
        // Shown rows and hidden ones, apart and at the table's end.
        std::vector<int32_t> apart{3, 4};
        for (size_t k = 1; k < filtered.size(); k += 3) apart.push_back(filtered[k]);
        for (int32_t row = 5; row < rows; row += 17) apart.push_back(row);
        apart.push_back(rows);
        std::sort(apart.begin(), apart.end());
        apart.erase(std::unique(apart.begin(), apart.end()), apart.end());
        ss_clear_history(h);
        // Reads let in on another thread once the step was recorded.
        int recorded = 0;
        bool forward = true;
        wrapper->readersAsideHook = [&] {
            std::thread reader([&] {
                if ((forward ? ss_can_undo(h) : ss_can_redo(h)) == 1) ++recorded;
            });
            reader.join();
        };
        struct Step {
            const char* name;
            std::function<int32_t()> run;
            bool forward;
        };
        const Step steps[] = {
            {"rows apart deleted", [&] { return ss_delete_rows_batch(h, apart.data(), int32_t(apart.size())); }, true},
            {"its undo", [&] { return ss_undo(h); }, false},
            {"its redo", [&] { return ss_redo(h); }, true},
            {"its undo again", [&] { return ss_undo(h); }, false},
            {"a span deleted", [&] { return ss_delete_rows(h, 40, rows / 3); }, true},
            {"its undo", [&] { return ss_undo(h); }, false},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            recorded = 0;
            forward = step.forward;
            ASSERT_EQ(step.run(), 0) << ss_get_last_error(h);
            EXPECT_GT(recorded, 0) << "no reader got in while the rows were judged again";
            const std::vector<int32_t> after = shown();
            auto hook = std::move(wrapper->readersAsideHook);
            wrapper->readersAsideHook = nullptr;
            EXPECT_EQ(after, shownAfresh());
            wrapper->readersAsideHook = std::move(hook);
        }
        wrapper->readersAsideHook = nullptr;
        // Every row put back: the filter shows what it showed at first.
        EXPECT_EQ(shown(), filtered);
        ASSERT_EQ(ss_filter_clear_all(h), 0);
        expectMixedTableCurrent(h);
    }
}

// A Replace All of one code in a column of several thousand rows (more than
// the cells a write reports one by one), its undo and its redo, each followed
// by the rebuild the window starts: the rebuild takes the cells the replace
// changed into the column's structures, and every structure, the fuzzy index
// too, is that of a build over the column's values. A cell written between
// the replace and the rebuild leaves the replace's changes behind: the
// rebuild then reads the column.
TEST_F(IndexUpkeepTest, ReplaceAllOfManyCellsAndItsUndoAndRedoLeaveTheIndexCurrentAfterTheRebuild) {
    struct Case {
        const char* name;
        bool paged;
        int rows;
        bool writeBeforeRebuild;
    };
    for (const Case& c : {Case{"in memory", false, 30000, false}, Case{"in pages", true, 0, false},
                          Case{"in memory, a cell written before the rebuild", false, 30000, true}}) {
        SCOPED_TRACE(c.name);
        SS_Spreadsheet* h = indexedTable(c.paged, c.rows);
        SS_SearchOptions options{};
        options.search_range = SS_Range{0, 0, -1, 0};
        int count = 0;
        ASSERT_EQ(ss_replace_all(h, "ORD", "ORX", &options, &count), 0) << ss_get_last_error(h);
        EXPECT_EQ(count, c.paged ? 2000 : 5000);
        if (c.writeBeforeRebuild) {
            // An "ORX" cell written back, and an "ACY" one changed.
            ASSERT_EQ(ss_set_cell_text(h, 5, 0, "ORD"), 0) << ss_get_last_error(h);
            ASSERT_EQ(ss_set_cell_text(h, 1, 0, "BOS"), 0) << ss_get_last_error(h);
        }
        rebuildDirty(h);
        expectCurrentIndexes(h, {0});
        if (c.writeBeforeRebuild) continue;
        for (const bool redo : {false, true}) {
            SCOPED_TRACE(redo ? "redo" : "undo");
            ASSERT_EQ(redo ? ss_redo(h) : ss_undo(h), 0) << ss_get_last_error(h);
            rebuildDirty(h);
            expectCurrentIndexes(h, {0});
        }
    }
}

// A Replace All of a code held by the rows at the edges of a paged table's
// pages (and by its last row), and by every seventh row or by most rows
// besides, in a column with a fuzzy index, its undo and its redo: each
// leaves the column current without reading it (a few cells are taken in as
// the step writes them, more from the step's record by the rebuild the
// window starts, the dirty one or the column's own); every structure, the fuzzy index too, is then
// that of a build over the column's values, and exact and typo searches
// answer as they do once the fuzzy index is built again from the cells.
TEST_F(IndexUpkeepTest, ReplaceAllAtPageEdgesLeavesEveryIndexAsABuildWould) {
    constexpr int kRows = 35000;
    constexpr int kPageRows = spreadsheet::storage::paged::kRowsPerPage;
    static const char* codes[] = {"ACY", "ABQ", "ATL", "BOS", "ORD", "LAX"};
    enum class Rows { Edges, EverySeventh, Most };
    for (const Rows rows : {Rows::Edges, Rows::EverySeventh, Rows::Most}) {
        SCOPED_TRACE(rows == Rows::Edges ? "page edges" : rows == Rows::Most ? "most rows" : "every seventh row");
        std::string text = "code,amount,flag\n";
        int replaced = 0;
        for (int row = 0; row < kRows; ++row) {
            // Data row r is sheet row r + 1: the rows at each page's two ends.
            const int sheetRow = row + 1;
            const bool edge = row == kRows - 1 || sheetRow % kPageRows <= 1 || sheetRow % kPageRows == kPageRows - 1 ||
                              (rows == Rows::EverySeventh && row % 7 == 3) || (rows == Rows::Most && row % 7 != 0);
            replaced += edge ? 1 : 0;
            text += edge ? "EDG" : codes[(row * 7) % 6];
            text += "," + std::to_string(row % 97) + "," + (row % 3 == 0 ? "true" : "false") + "\n";
        }
        SS_Spreadsheet* h = indexedPagedTable(text, kRows);
        ASSERT_EQ(ss_get_storage_mode(h), 1);
        static const char* typos[] = {"EDX", "ZQX", "ZQT"};
        const auto expectSearchesAsBuilt = [&] {
            for (const char* code : {"EDG", "ZQT", "ORD"}) {
                // A find answers its first 20,000 rows: the read's first rows.
                FoundAndRead rows = findAndRead(h, code, 0);
                rows.read.resize(std::min<size_t>(rows.read.size(), 20000));
                EXPECT_EQ(rows.found, rows.read) << code;
            }
            std::vector<std::vector<int32_t>> patched;
            for (const char* typo : typos) patched.push_back(fuzzyRows(h, typo, 0));
            ASSERT_EQ(ss_remove_hmt_index(h, 0), 0);
            ASSERT_EQ(ss_build_hmt_index_column(h, 0), 0) << ss_get_last_error(h);
            for (size_t i = 0; i < std::size(typos); ++i) EXPECT_EQ(patched[i], fuzzyRows(h, typos[i], 0)) << typos[i];
        };
        for (const char* step : {"replace", "undo", "redo"}) {
            SCOPED_TRACE(step);
            ASSERT_NO_FATAL_FAILURE(edgReplaceStep(h, step, replaced));
            if (std::strcmp(step, "undo") == 0) {
                // The dirty rebuild, as after a step of the history.
                {
                    Guard guard(wrapperOf(h)->dataLock);
                    managerOf(h).applyKeptChanges(0);
                    EXPECT_FALSE(managerOf(h).isDirty(0));
                }
                rebuildDirty(h);
            } else {
                // The column's rebuild of every kind, as the replace box
                // starts it: a column the step left dirty takes the step's
                // changes in, its fuzzy index kept and changed in place.
                bool dirty = false;
                const void* fuzzyBefore = nullptr;
                {
                    Guard guard(wrapperOf(h)->dataLock);
                    dirty = managerOf(h).isDirty(0);
                    fuzzyBefore = managerOf(h).getIndexManager().fuzzyIndex(0).get();
                }
                EXPECT_TRUE(dirty || rows == Rows::Edges);
                AsyncOperation* op = nullptr;
                ASSERT_EQ(ss_rebuild_column_index_async(h, 0, nullptr, &op), 0);
                EXPECT_EQ(indexing_flow_wait(op), 0);
                ss_async_destroy(op);
                Guard guard(wrapperOf(h)->dataLock);
                EXPECT_FALSE(managerOf(h).isDirty(0));
                if (dirty) {
                    EXPECT_EQ(managerOf(h).getIndexManager().fuzzyIndex(0).get(), fuzzyBefore);
                }
            }
            expectCurrentIndexes(h, {0, 1, 2});
            expectSearchesAsBuilt();
        }
    }
}

// A Replace All that changes most rows of a column (its undo and redo too)
// hands the index the step's own record of the changes: the column's
// structures are made again from their keys and that record, and answer as
// a build over the column's values does, in memory and in pages: texts whose
// key changes in any of its letters, numbers, a text among numbers and an
// empty cell left out. A replace that turns a number column's values into
// texts changes what kind of index a build would choose: the column is
// then read again.
TEST_F(IndexUpkeepTest, ReplaceAllOfMostRowsPatchesTheIndexFromTheStepsRecord) {
    static const char* codes[] = {"CAB", "CBA", "DAB", "ACC", "LCX", "QQC"};
    std::string text = "code,amount\n";
    for (int row = 0; row < 12000; ++row) {
        text += row == 7 ? "12" : row == 9 ? "" : codes[(row * 7) % 6];
        text += "," + (row == 11 ? std::string("n/a") : std::to_string(1000 + row % 50)) + "\n";
    }
    struct Replace {
        const char* find;
        const char* replacement;
        int32_t column;
        bool patched;
        std::vector<const char*> texts;
    };
    const Replace replaces[] = {
        {"C", "X", 0, true, {"XAB", "CAB", "AXX", "LXX", "QQX", "DAB", "12"}},
        {"10", "ab", 1, false, {"ab22", "1022", "n/a"}},
    };
    for (const bool paged : {false, true}) {
        for (const Replace& replace : replaces) {
            SCOPED_TRACE(std::string(paged ? "in pages: " : "in memory: ") + replace.find + " by " + replace.replacement);
            SS_Spreadsheet* h = nullptr;
            if (!paged) {
                h = loadCsv(text);
            } else {
                const std::string path = writeFile("most.csv", text);
                std::filesystem::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
                h = ss_create();
                handles_.push_back(h);
                ASSERT_EQ(ss_load_csv(h, path.c_str()), 0) << ss_get_last_error(h);
                ASSERT_EQ(ss_get_storage_mode(h), 1);
                // The padding reads as one last cell of NUL bytes.
                ASSERT_EQ(ss_clear_cell(h, 12001, 0), 0);
            }
            ASSERT_EQ(ss_build_basic_indexes_all_columns(h), 0) << ss_get_last_error(h);
            managerOf(h).waitForAll();
            const auto column = static_cast<uint64_t>(replace.column);
            const auto expectFindsAsRead = [&] {
                for (const char* value : replace.texts) {
                    const FoundAndRead rows = findAndRead(h, value, replace.column);
                    EXPECT_EQ(rows.found, rows.read) << value;
                }
            };
            for (const char* step : {"replace", "undo", "redo"}) {
                SCOPED_TRACE(step);
                if (std::strcmp(step, "replace") == 0) {
                    SS_SearchOptions options{};
                    options.search_range = SS_Range{0, replace.column, -1, replace.column};
                    int count = 0;
                    ASSERT_EQ(ss_replace_all(h, replace.find, replace.replacement, &options, &count), 0)
                        << ss_get_last_error(h);
                    EXPECT_GT(count, 12000 / 4);
                } else {
                    ASSERT_EQ(std::strcmp(step, "undo") == 0 ? ss_undo(h) : ss_redo(h), 0) << ss_get_last_error(h);
                }
                {
                    Guard guard(wrapperOf(h)->dataLock);
                    EXPECT_EQ(managerOf(h).applyKeptChanges(column), replace.patched);
                }
                rebuildDirty(h);
                expectCurrentIndexes(h, {column});
                expectFindsAsRead();
            }
        }
    }
}

// A Replace All of a few cells in every page of a paged table, its undo and
// its redo, each in slices of a page with readers let in as each slice's
// pages are made and as its cells are told to the index: a find made by a
// reader let in answers the rows the cells then hold, whether the index
// answers or the cells are read; so does a find right after each step, and
// after the column's rebuild the index is that of a build over its cells.
TEST_F(IndexUpkeepTest, AFindByAReaderLetInDuringASlicedReplaceAnswersAsTheCellsRead) {
    constexpr int kRows = 45000;
    static const char* codes[] = {"ACY", "ABQ", "ATL", "BOS", "ORD", "LAX"};
    std::string text = "code,amount,flag\n";
    int marked = 0;
    for (int row = 0; row < kRows; ++row) {
        const bool hit = row % 491 == 3;
        marked += hit ? 1 : 0;
        text += hit ? "EDG" : codes[(row * 7) % 6];
        text += "," + std::to_string(row % 97) + "," + (row % 3 == 0 ? "true" : "false") + "\n";
    }
    SS_Spreadsheet* h = indexedPagedTable(text, kRows);
    ASSERT_EQ(ss_get_storage_mode(h), 1);
    struct SlicesAlone {
        size_t before = spreadsheet::history::boundBlocksTogether(1);
        ~SlicesAlone() { spreadsheet::history::boundBlocksTogether(before); }
    } alone;
    auto* wrapper = wrapperOf(h);
    // Reads let in while some of the step's rows were changed and others not.
    int midway = 0;
    wrapper->readersAsideHook = [&] {
        const FoundAndRead was = findAndRead(h, "EDG", 0);
        const FoundAndRead now = findAndRead(h, "ZQT", 0);
        EXPECT_EQ(was.found, was.read);
        EXPECT_EQ(now.found, now.read);
        if (!was.read.empty() && !now.read.empty()) ++midway;
    };
    for (const char* step : {"replace", "undo", "redo"}) {
        SCOPED_TRACE(step);
        c_api_test::pagedSlicesOf(1);
        midway = 0;
        ASSERT_NO_FATAL_FAILURE(edgReplaceStep(h, step, marked));
        EXPECT_GT(midway, 0) << "no reader was let in between two slices";
        const bool undone = std::strcmp(step, "undo") == 0;
        const auto expectFoundAsRead = [&] {
            const FoundAndRead now = findAndRead(h, undone ? "EDG" : "ZQT", 0);
            EXPECT_EQ(now.found, now.read);
            EXPECT_EQ(now.read.size(), size_t(marked));
        };
        expectFoundAsRead();
        // The column's rebuild the window starts after a step takes the
        // step's changes in: the index is then that of a build.
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_rebuild_column_index_async(h, 0, nullptr, &op), 0);
        EXPECT_EQ(indexing_flow_wait(op), 0);
        ss_async_destroy(op);
        expectCurrentIndexes(h, {0});
        expectFoundAsRead();
    }
    wrapper->readersAsideHook = nullptr;
}

}  // namespace
