// A paste as the grid runs it (a range write, then re-detection of the
// changed columns' types) and the other small range writes: they cost the
// same at any table length, and finds and filters stay exact after them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../storage/sheet_fakes.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "indexing_flow.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
using c_api_test::textRecord;
using spreadsheet::c_api::HandleLock;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using Guard = std::unique_lock<HandleLock>;

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }


std::string cellText(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    EXPECT_EQ(ss_get_cell(handle, row, column, &value), 0) << ss_get_last_error(handle);
    return value.text;
}

// The rows of a column whose text holds `text`.
std::vector<int32_t> foundRows(SS_Spreadsheet* handle, const char* text, int32_t column) {
    std::vector<SS_SearchResult> results(16);
    int count = 0;
    EXPECT_EQ(ss_find_in_column(handle, text, column, nullptr, results.data(), int32_t(results.size()), &count), 0)
        << ss_get_last_error(handle);
    std::vector<int32_t> rows;
    for (int i = 0; i < count; ++i) rows.push_back(results[size_t(i)].row);
    return rows;
}

// The physical rows a filter of the column by the pattern shows; the filter
// is removed again.
std::vector<int32_t> filteredRows(SS_Spreadsheet* handle, int32_t column, const char* pattern) {
    EXPECT_EQ(ss_filter_apply_pattern(handle, column, pattern, false), 0) << ss_get_last_error(handle);
    std::vector<int32_t> rows(64);
    int32_t count = 0;
    EXPECT_EQ(ss_get_visible_rows(handle, rows.data(), int32_t(rows.size()), &count), 0);
    rows.resize(size_t(std::max(count, 0)));
    EXPECT_EQ(ss_filter_clear(handle, column), 0);
    return rows;
}

// Small writes far below a short table, each as a caller runs it: the
// columns' indexes are only marked dirty. Nothing gathers a column (a million
// entries down to those rows) or builds an index on the caller's thread.
TEST_F(CApiTest, SmallRangeWritesMarkColumnsDirtyAndGatherNoColumn) {
    const int32_t far = 1000000;
    static const SS_Range block{far, 1, far + 1, 2};
    struct Case {
        const char* name;
        std::function<int32_t(SS_Spreadsheet*)> run;
        const char* expected;  // the text of (far + 1, 2) afterwards
    };
    const Case cases[] = {
        {"range values (a paste)",
         [](SS_Spreadsheet* h) {
             SS_CellValue values[4] = {textRecord("p"), textRecord("q"), textRecord("r"), textRecord("s")};
             return ss_set_range_values(h, &block, values, 4);
         },
         "s"},
        {"range value", [](SS_Spreadsheet* h) { return ss_set_range_value(h, &block, SS_VALUE_TEXT, "v", 0, false); },
         "v"},
        {"clear range", [](SS_Spreadsheet* h) { return ss_clear_range(h, &block); }, ""},
        {"fill down", [](SS_Spreadsheet* h) { return ss_fill_down(h, far, 1, far + 1, 2); }, "top2"},
        {"batch of cell writes",
         [](SS_Spreadsheet* h) {
             if (int32_t code = ss_begin_batch(h, "cells")) return code;
             for (int32_t row = far; row <= far + 1; ++row)
                 for (int32_t column = 1; column <= 2; ++column)
                     if (int32_t code = ss_set_cell_text(h, row, column, "b")) return code;
             return ss_end_batch(h);
         },
         "b"},
        {"delete of the selection",
         [](SS_Spreadsheet* h) {
             if (int32_t code = ss_set_selection(h, &block)) return code;
             return ss_delete_selected(h);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SS_Spreadsheet* h = loadCsv("id,name,note\n1,ann,x\n2,bob,y\n");
        auto manager = std::make_shared<tamborix::test::RecordingIndexManager>();
        auto* wrapper = wrapperOf(h);
        std::shared_ptr<spreadsheet::storage::Sheet> sheet = wrapper->activeSheet;
        {
            Guard guard(wrapper->dataLock);
            sheet->setColumnTypeSpec(1, spreadsheet::data_types::ColumnTypeSpec(CellType::Text));
            sheet->setIndexManager(manager);
            spreadsheet::history::IndexUpkeepDeferral quietly(*sheet);
            for (int32_t column = 1; column <= 2; ++column) {
                ASSERT_TRUE(sheet->setCellValue(CellAddress(far, column), CellValue::fromText("top" + std::to_string(column))).isOk());
                ASSERT_TRUE(sheet->setCellValue(CellAddress(far + 1, column), CellValue::fromText("old")).isOk());
            }
            manager->indexed = {1, 2};
            manager->builds.clear();
            manager->dirtied.clear();
        }
        ASSERT_EQ(c.run(h), 0) << ss_get_last_error(h);
        EXPECT_EQ(cellText(h, far + 1, 2), c.expected);

        Guard guard(wrapper->dataLock);
        for (const auto& build : manager->builds)
            ADD_FAILURE() << "column " << build.column << " gathered with " << build.values.size() << " values";
        for (uint64_t column : {1u, 2u})
            EXPECT_NE(std::find(manager->dirtied.begin(), manager->dirtied.end(), column), manager->dirtied.end())
                << "column " << column;
        EXPECT_FALSE(sheet->isIndexUpkeepDeferred());
        EXPECT_TRUE(sheet->isAutoIndexing());
    }
}

// A paste into an indexed table, followed by what the grid does after it
// (type re-detection, the dirty-index rebuild): finds and filters see the
// pasted texts and no longer the ones they replaced, before the rebuild and
// after it.
TEST_F(CApiTest, FindsAndFiltersSeeAPasteIntoAnIndexedTable) {
    SS_Spreadsheet* h = loadCsv("name,amount\nann,10\nbob,20\ncid,30\ndan,40\n");
    ASSERT_EQ(ss_set_column_type(h, 0, 2), 0);
    ASSERT_EQ(ss_set_column_type(h, 1, 3), 0);
    ASSERT_EQ(ss_build_basic_indexes_all_columns(h), 0) << ss_get_last_error(h);
    ASSERT_EQ(foundRows(h, "bob", 0), std::vector<int32_t>{2});

    const SS_Range range{2, 0, 3, 1};
    SS_CellValue values[4] = {textRecord("zed"), {}, textRecord("yan"), {}};
    values[1].type = values[3].type = SS_VALUE_NUMBER;
    values[1].number = 77;
    values[3].number = 88;
    ASSERT_EQ(ss_set_range_values(h, &range, values, 4), 0) << ss_get_last_error(h);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "before the rebuild" : "after the rebuild");
        EXPECT_EQ(foundRows(h, "zed", 0), std::vector<int32_t>{2});
        EXPECT_EQ(foundRows(h, "yan", 0), std::vector<int32_t>{3});
        EXPECT_TRUE(foundRows(h, "bob", 0).empty());
        EXPECT_TRUE(foundRows(h, "cid", 0).empty());
        EXPECT_EQ(filteredRows(h, 0, "zed"), (std::vector<int32_t>{0, 2}));
        EXPECT_EQ(filteredRows(h, 0, "cid"), std::vector<int32_t>{0});
        EXPECT_EQ(filteredRows(h, 1, ">=77"), (std::vector<int32_t>{0, 2, 3}));
        if (pass == 1) break;
        ASSERT_EQ(ss_detect_all_column_types(h, nullptr), 0) << ss_get_last_error(h);
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_rebuild_dirty_indexes_async(h, &op), 0);
        EXPECT_EQ(indexing_flow_wait(op), 0);
        ss_async_destroy(op);
        int32_t dirty = -1;
        ASSERT_EQ(ss_has_dirty_indexes(h, &dirty), 0);
        EXPECT_EQ(dirty, 0);
    }
}

// A paste that changes its columns' types records them in its step, made
// as the grid makes it (a range write, then detection) or on the worker:
// its undo brings back the types (a date pattern too) with the cells, its
// redo the types the paste left, with the date texts it turned into dates.
TEST_F(CApiTest, UndoAndRedoOfAPasteBringBackTheColumnsTypes) {
    for (bool onWorker : {false, true}) {
        SCOPED_TRACE(onWorker ? "pasted on the worker" : "pasted as the grid pastes");
        SS_Spreadsheet* h = loadCsv("day,amount,note\n2024-01-05,10,x\n2024-01-06,20,y\n2024-01-07,30,z\n");
        ASSERT_EQ(ss_set_column_date_format(h, 0, "dd.MM.yyyy"), 0) << ss_get_last_error(h);
        ss_clear_history(h);
        const auto typeOf = [&](int32_t column) {
            int32_t type = -1;
            EXPECT_EQ(ss_get_column_type(h, column, &type), 0) << ss_get_last_error(h);
            return type;
        };
        const auto dateFormat = [&] {
            char pattern[64] = {};
            EXPECT_EQ(ss_get_column_date_format(h, 0, pattern, sizeof pattern), 0);
            return std::string(pattern);
        };
        const auto storedType = [&](int32_t row, int32_t column) {
            Guard guard(wrapperOf(h)->dataLock);
            return wrapperOf(h)->activeSheet->getCellValue(CellAddress(row, column)).type();
        };
        const auto expectBefore = [&](const char* when) {
            EXPECT_EQ(std::vector<int32_t>({typeOf(0), typeOf(1), typeOf(2)}), std::vector<int32_t>({5, 3, 2})) << when;
            EXPECT_EQ(dateFormat(), "dd.MM.yyyy") << when;
            EXPECT_EQ(cellText(h, 1, 0), "05.01.2024") << when;
            EXPECT_EQ(cellText(h, 3, 1), "30") << when;
            EXPECT_EQ(cellText(h, 1, 2), "x") << when;
            EXPECT_EQ(storedType(1, 2), CellType::Text) << when;
        };
        const auto expectPasted = [&](const char* when) {
            EXPECT_EQ(std::vector<int32_t>({typeOf(0), typeOf(1), typeOf(2)}), std::vector<int32_t>({2, 2, 5})) << when;
            EXPECT_EQ(cellText(h, 1, 0), "a") << when;
            EXPECT_EQ(cellText(h, 3, 1), "f") << when;
            EXPECT_EQ(storedType(1, 2), CellType::Date) << when;
            EXPECT_EQ(storedType(3, 2), CellType::Date) << when;
        };
        expectBefore("loaded");

        const char* text = "a\tb\t2024-02-01\nc\td\t2024-02-02\ne\tf\t2024-02-03\n";
        if (onWorker) {
            AsyncOperation* op = nullptr;
            ASSERT_EQ(ss_paste_text_async(h, 1, 0, text, &op), 0);
            EXPECT_EQ(indexing_flow_wait(op), 0);
            ss_async_destroy(op);
        } else {
            const char* cells[] = {"a", "b", "2024-02-01", "c", "d", "2024-02-02", "e", "f", "2024-02-03"};
            std::vector<SS_CellValue> values;
            for (const char* cell : cells) values.push_back(textRecord(cell));
            const SS_Range range{1, 0, 3, 2};
            ASSERT_EQ(ss_set_range_values(h, &range, values.data(), 9), 0) << ss_get_last_error(h);
            ASSERT_EQ(ss_detect_all_column_types(h, nullptr), 0) << ss_get_last_error(h);
        }
        expectPasted("pasted");

        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        expectBefore("undone");
        EXPECT_EQ(ss_can_undo(h), 0);
        ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
        expectPasted("redone");
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        expectBefore("undone again");
    }
}

// A sheet that counts the reads of whole columns.
class CountingSheet : public spreadsheet::storage::Sheet {
public:
    using Sheet::Sheet;
    std::vector<CellValue> getColumnValues(uint64_t column) override {
        ++wholeReads[column];
        return Sheet::getColumnValues(column);
    }
    std::map<uint64_t, int> wholeReads;
};

// An index manager that counts the column values handed to it for the
// upkeep after edits.
class CountingAdapter : public spreadsheet::services::indexing::AsyncIndexManagerAdapter {
public:
    CountingAdapter() : AsyncIndexManagerAdapter(1) {}
    void queueIndexBuild(uint64_t column, spreadsheet::services::indexing::ColumnValues values, int32_t typeHint) override {
        upkeep.push_back(column);
        AsyncIndexManagerAdapter::queueIndexBuild(column, std::move(values), typeHint);
    }
    std::vector<uint64_t> upkeep;
};

// Re-detecting the changed columns after a paste decides a column's type
// from its first values and reads no whole column for it; a date column is
// still read whole, so that its date texts far down are converted too, and
// the converted cells only mark its index dirty.
TEST_F(CApiTest, DetectionAfterAPasteReadsOnlyTheFirstValuesOfAColumn) {
    SS_Spreadsheet* h = loadCsv("a\n1\n");
    auto* wrapper = wrapperOf(h);
    auto sheet = std::make_shared<CountingSheet>("counted");
    auto manager = std::make_shared<CountingAdapter>();
    sheet->setIndexManager(manager);
    const int32_t rows = 3000;
    sheet->setAutoIndexing(false);
    for (int32_t row = 0; row < rows; ++row) {
        ASSERT_TRUE(sheet->setCellValue(CellAddress(row, 0), CellValue::fromText("w" + std::to_string(row))).isOk());
        ASSERT_TRUE(sheet->setCellValue(CellAddress(row, 1), CellValue::fromInteger(row)).isOk());
        ASSERT_TRUE(sheet->setCellValue(CellAddress(row, 2), CellValue::fromText("2024-01-02")).isOk());
    }
    // Past the first values: a text in the number column and a date text.
    ASSERT_TRUE(sheet->setCellValue(CellAddress(rows - 1, 1), CellValue::fromText("late")).isOk());
    ASSERT_TRUE(sheet->setCellValue(CellAddress(rows - 1, 2), CellValue::fromText("2025-06-07")).isOk());
    for (uint64_t column = 0; column < 3; ++column) {
        manager->buildIndex(column, sheet->Sheet::getColumnValues(column), 0);
        manager->getAsyncManager().waitForAll();
        manager->markDirty(column);
    }
    sheet->setAutoIndexing(true);

    std::shared_ptr<spreadsheet::storage::Sheet> loaded;
    {
        Guard guard(wrapper->dataLock);
        loaded = wrapper->activeSheet;
        wrapper->activeSheet = sheet;
    }
    int32_t detected = -1;
    const int32_t code = ss_detect_all_column_types(h, &detected);
    {
        Guard guard(wrapper->dataLock);
        wrapper->activeSheet = loaded;
    }
    ASSERT_EQ(code, 0) << ss_get_last_error(h);
    EXPECT_EQ(detected, 3);
    EXPECT_EQ(sheet->getColumnType(0), int32_t(CellType::Text));
    EXPECT_EQ(sheet->getColumnType(1), int32_t(CellType::Number));
    EXPECT_EQ(sheet->wholeReads.count(0), 0u);
    EXPECT_EQ(sheet->wholeReads.count(1), 0u);
    EXPECT_EQ(sheet->wholeReads[2], 1);
    EXPECT_EQ(sheet->getCellValue(CellAddress(rows - 1, 2)).type(), CellType::Date);
    EXPECT_EQ(sheet->getCellValue(CellAddress(rows - 1, 1)).toString(), "late");
    EXPECT_TRUE(manager->upkeep.empty());
    EXPECT_TRUE(manager->getAsyncManager().isDirty(2));
    manager->getAsyncManager().stopAll();
}

}  // namespace
