// The undo history of the C interface: batches that mix structure edits and
// cell edits (each edit of a batch runs at the batch's end, after the edits
// before it, and the batch is undone and redone as one step that gives back
// the table exactly), and one-cell edits and their undo, which mark the
// column's index dirty and read no column.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../storage/sheet_fakes.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
using Edit = std::function<int32_t(SS_Spreadsheet*)>;

const char* const kTable =
    "id,name,amount,when,flag,note\n"
    "1,ann,10,2024-01-02,true,x\n"
    "2,bob,20,2024-02-03,false,y\n"
    "3,cy,30,2024-03-04,true,z\n";

// The texts of the first 6 rows and 8 columns, a row per line.
std::string dump(SS_Spreadsheet* handle) {
    SS_Range range{0, 0, 5, 7};
    std::vector<SS_CellValue> cells(48);
    int32_t count = 0;
    EXPECT_EQ(ss_get_range_values(handle, &range, cells.data(), int32_t(cells.size()), &count), 0)
        << ss_get_last_error(handle);
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        out += cells[size_t(i)].text;
        out += (i % 8 == 7) ? '\n' : ',';
    }
    return out;
}

SS_CellValue textValue(const char* text) {
    SS_CellValue value;
    std::memset(&value, 0, sizeof value);
    value.type = 1;
    std::snprintf(value.text, sizeof value.text, "%s", text);
    return value;
}

TEST_F(CApiTest, BatchOfStructureAndCellEditsUndoesAndRedoesExactly) {
    struct Case {
        const char* name;
        std::vector<Edit> edits;
    };
    const std::vector<Case> cases = {
        {"delete columns, then a cell",
         {[](SS_Spreadsheet* h) { return ss_delete_columns(h, 0, 4); },
          [](SS_Spreadsheet* h) { return ss_set_cell_text(h, 0, 0, "NEW"); }}},
        {"a cell, then delete columns",
         {[](SS_Spreadsheet* h) { return ss_set_cell_text(h, 1, 1, "B"); },
          [](SS_Spreadsheet* h) { return ss_delete_columns(h, 0, 2); }}},
        {"insert a column, then a cell",
         {[](SS_Spreadsheet* h) { return ss_insert_columns(h, 1, 1); },
          [](SS_Spreadsheet* h) { return ss_set_cell_text(h, 1, 1, "in"); }}},
        {"delete rows, then a number",
         {[](SS_Spreadsheet* h) { return ss_delete_rows(h, 1, 2); },
          [](SS_Spreadsheet* h) { return ss_set_cell_number(h, 1, 2, 99); }}},
        {"insert rows, then a range of values",
         {[](SS_Spreadsheet* h) { return ss_insert_rows(h, 1, 1); },
          [](SS_Spreadsheet* h) {
              SS_Range range{1, 0, 2, 1};
              SS_CellValue values[] = {textValue("p"), textValue("q"), textValue("r"), textValue("s")};
              return ss_set_range_values(h, &range, values, 4);
          }}},
        {"one value over a range, then delete rows",
         {[](SS_Spreadsheet* h) {
              SS_Range range{0, 0, 1, 2};
              return ss_set_range_value(h, &range, 1, "v", 0, false);
          },
          [](SS_Spreadsheet* h) { return ss_delete_rows(h, 0, 1); }}},
        {"delete a column, then fill down",
         {[](SS_Spreadsheet* h) { return ss_delete_columns(h, 1, 1); },
          [](SS_Spreadsheet* h) { return ss_fill_down(h, 1, 0, 3, 2); }}},
        {"a set of rows, then a cell cleared",
         {[](SS_Spreadsheet* h) {
              const int32_t rows[] = {1, 3};
              return ss_delete_rows_batch(h, rows, 2);
          },
          [](SS_Spreadsheet* h) { return ss_clear_cell(h, 1, 5); }}},
        {"a cell, then merged over",
         {[](SS_Spreadsheet* h) { return ss_set_cell_text(h, 2, 1, "m"); },
          [](SS_Spreadsheet* h) { return ss_merge_cells(h, 1, 0, 2, 1); }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table the same edits leave when each is its own step.
        SS_Spreadsheet* reference = loadCsv(kTable, "reference.csv");
        for (const Edit& edit : c.edits) ASSERT_EQ(edit(reference), 0) << ss_get_last_error(reference);
        const std::string expected = dump(reference);

        SS_Spreadsheet* h = loadCsv(kTable);
        const std::string before = dump(h);
        ASSERT_NE(expected, before);
        ASSERT_EQ(ss_begin_batch(h, c.name), 0);
        for (const Edit& edit : c.edits) ASSERT_EQ(edit(h), 0) << ss_get_last_error(h);
        ASSERT_EQ(ss_end_batch(h), 0) << ss_get_last_error(h);
        EXPECT_EQ(dump(h), expected);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            EXPECT_EQ(dump(h), before);
            ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
            EXPECT_EQ(dump(h), expected);
        }
    }
}

// A one-cell write, its undo and its redo, far below a short table, in a
// typed column without an index: the index is only marked dirty. Nothing
// gathers the column's values (a million entries down to that row) or builds
// an index on the caller's thread, and the value is still found.
TEST_F(CApiTest, OneCellEditAndItsUndoMarkTheColumnDirtyAndReadNoColumn) {
    SS_Spreadsheet* h = loadCsv(kTable);
    auto manager = std::make_shared<tamborix::test::RecordingIndexManager>();
    auto* wrapper = static_cast<SpreadsheetWrapper*>(h);
    std::shared_ptr<spreadsheet::storage::Sheet> sheet = wrapper->activeSheet;
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
        sheet->setColumnTypeSpec(1, spreadsheet::data_types::ColumnTypeSpec(spreadsheet::core::types::CellType::Text));
        sheet->setIndexManager(manager);
        manager->removeIndex(1);  // typed, and no index yet
        manager->builds.clear();
    }
    const int32_t far = 1000000;
    ASSERT_EQ(ss_set_cell_text(h, far, 1, "far"), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    SS_CellValue value{};
    ASSERT_EQ(ss_get_cell(h, far, 1, &value), 0);
    EXPECT_STREQ(value.text, "");
    ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_get_cell(h, far, 1, &value), 0);
    EXPECT_STREQ(value.text, "far");

    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    for (const auto& build : manager->builds)
        ADD_FAILURE() << "column " << build.column << " gathered with " << build.values.size() << " values";
    EXPECT_NE(std::find(manager->dirtied.begin(), manager->dirtied.end(), 1u), manager->dirtied.end());
    // The edits leave the sheet's upkeep as they found it.
    EXPECT_FALSE(sheet->isIndexUpkeepDeferred());
    EXPECT_TRUE(sheet->isAutoIndexing());
}

}  // namespace
