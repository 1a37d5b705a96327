// Index builds, rebuilds, index kinds and the index cache, driven through the
// exported functions on small tables.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "indexing_flow.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace fs = std::filesystem;

namespace {

using c_api_test::CApiTest;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;

// Columns: 0 text, 1 number, 2 date, 3 boolean.
const char* kTable =
    "name,amount,day,flag\n"
    "ann,10,2024-01-05,true\n"
    "bob,20,2024-02-06,false\n"
    "cid,30,2024-03-07,true\n"
    "dan,40,2024-04-08,false\n";

// The checks compare these two messages with EXPECT_STREQ, so they must match the library's text
// to the last character, full stops included.
constexpr const char* kNoTypeSpec = "Column has no type specification. Cannot build index.";
constexpr const char* kNoTypedColumns = "No columns with type specifications found. No indexes built.";

// A handle is the wrapper itself behind an opaque type, so the tests can reach its locks, its
// active sheet and its list of operations, which the exports do not hand out.
SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// Reaches the manager through the active sheet and takes no lock itself. Use it only while the
// handle still has an active sheet and nothing is replacing that sheet.
spreadsheet::services::indexing::AsyncIndexManager& managerOf(SS_Spreadsheet* handle) {
    return spreadsheet::c_api::asyncAdapterOf(wrapperOf(handle)->activeSheet.get())->getAsyncManager();
}

// One cell written through the cell exports.
void editCell(SS_Spreadsheet* handle, int32_t row, int32_t column, const CellValue& value) {
    int32_t result = 0;
    // Empty cells and numbers have exports of their own. Other types go in as the text toString()
    // gives, so a date or a boolean passed here is written through the text export.
    switch (value.type()) {
        case CellType::Empty:
            result = ss_clear_cell(handle, row, column);
            break;
        case CellType::Number:
            result = ss_set_cell_number(handle, row, column, value.toNumber());
            break;
        default:
            result = ss_set_cell_text(handle, row, column, value.toString().c_str());
            break;
    }
    // A failed ASSERT in a helper ends only the helper. The calling test is marked as failed but
    // runs on with the cell unwritten, so later failures in the same test may only follow from
    // this one.
    ASSERT_EQ(result, 0) << ss_get_last_error(handle);
}

// Changes the sheet directly, so it has to take dataLock itself. It removes only the type
// specification. An index already built on the column stays, which the rebuild tests rely on.
void dropTypeSpec(SS_Spreadsheet* handle, int32_t column) {
    auto* wrapper = wrapperOf(handle);
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    wrapper->activeSheet->removeColumnTypeSpec(static_cast<uint64_t>(column));
}

// The counterpart of dropTypeSpec, under the same lock. Tests use it to give a column back its
// type, or to fix the type whatever the cells now hold.
void setTypeSpec(SS_Spreadsheet* handle, int32_t column, CellType type) {
    auto* wrapper = wrapperOf(handle);
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    wrapper->activeSheet->setColumnTypeSpec(static_cast<uint64_t>(column), spreadsheet::data_types::ColumnTypeSpec(type));
}

// Returns the handle-wide flag, 0 or 1, and not a count: three dirty columns still give 1. The
// start value of -1 keeps a call that wrote nothing from passing for either answer. Tests that
// need to know which column is dirty ask the manager's isDirty instead.
int32_t dirty(SS_Spreadsheet* handle) {
    int32_t out = -1;
    EXPECT_EQ(ss_has_dirty_indexes(handle, &out), 0);
    return out;
}

// Waits for the sheet's own background builds (upkeep after edits, queued
// kind changes) to finish.
void settle(SS_Spreadsheet* handle) { managerOf(handle).waitForAll(); }

// Presence flags as the export reports them, 1 for a structure that exists and 0 for one that does
// not. The -1 marks a flag the call left unwritten, so it matches neither expectation.
struct Indexes {
    int32_t hmt = -1, art = -1, range = -1, boolean = -1;
};
// Expects the call to succeed, so it does not suit a handle without an active sheet. The test for
// that case calls the export itself and checks the code.
Indexes indexesOf(SS_Spreadsheet* handle, int32_t column) {
    Indexes got;
    EXPECT_EQ(ss_get_column_indexes(handle, column, &got.hmt, &got.art, &got.range, &got.boolean), 0);
    return got;
}

// Points the user's temporary folder at the test's own folder while it
// lives, so that the index cache of new handles starts empty.
class TempFolderScope {
public:
    // The environment belongs to the whole process, so the scope has to be set up before the
    // handle whose cache should land in the folder, as both cache tests do.
    explicit TempFolderScope(const fs::path& folder) {
        // The old value is copied into a string at once, because the pointer from getenv may no
        // longer be valid after setenv replaces the variable.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TempFolderScope() {
        // An unset variable and one set to an empty text are different states. The optional keeps
        // them apart, so the variable is removed again if it did not exist before.
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> old_;
};

class IndexingTest : public CApiTest {
protected:
    // Loads the four-row table. Row 0 of the sheet is the header line, so ann is row 1 and dan is
    // row 4, and the tests address cells by these sheet rows.
    SS_Spreadsheet* table() { return loadCsv(kTable); }
};

// ---- builds ----

TEST_F(IndexingTest, BasicBuildsRefuseColumnsWithoutTypeAndSheetsWithoutTypedColumns) {
    SS_Spreadsheet* handle = table();
    dropTypeSpec(handle, 3);
    // The basic build does not tell a column outside the table from one without a type: 3 has lost
    // its type, -1 and 40 do not exist, and all three give the same code and message. The typed
    // builds and the column rebuild answer -1 with SS_ERROR_INVALID_INDEX instead.
    for (int32_t column : {3, -1, 40}) {
        EXPECT_EQ(ss_build_basic_index_column(handle, column), SS_ERROR_OPERATION_FAILED) << column;
        EXPECT_STREQ(ss_get_last_error(handle), kNoTypeSpec);
    }
    EXPECT_EQ(ss_build_basic_index_column(handle, 1), 0);
    // The refusals just before left an error on the handle. A successful build has to reset it, or
    // a caller reading the code afterwards would see the old failure.
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
    EXPECT_EQ(ss_has_column_index(handle, 1), 1);
    EXPECT_EQ(ss_has_column_index(handle, 3), 0);

    // A sheet with no typed column is an error for the builds over the whole table, not a success
    // with nothing done. Both the basic and the full form answer alike.
    SS_Spreadsheet* empty = ss_create();
    handles_.push_back(empty);
    EXPECT_EQ(ss_build_basic_indexes_all_columns(empty), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(empty), kNoTypedColumns);
    EXPECT_EQ(ss_build_indexes_all_columns(empty), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(empty), kNoTypedColumns);

    EXPECT_EQ(ss_build_basic_index_column(nullptr, 0), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_has_column_index(nullptr, 0), SS_ERROR_NULL_POINTER);
    // This export returns a double, so a null handle is answered with -1.0, outside the range of a
    // real progress, rather than with an error code.
    EXPECT_EQ(ss_get_index_rebuild_progress(nullptr), -1.0);
}

TEST_F(IndexingTest, AsyncBasicBuildsCoverTypedColumnsAndRefuseUntypedOnes) {
    SS_Spreadsheet* handle = loadCsv("name,amount,day\nann,10,2024-01-05\nbob,20,2024-02-06\n");
    // The amounts lose their type but the other two columns keep theirs. The build over the whole
    // table must skip column 1 and still succeed, since at least one typed column remains.
    dropTypeSpec(handle, 1);
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_build_basic_indexes_all_columns_async(handle, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    // Three rows are the header line plus the two data rows of this file.
    EXPECT_EQ(ss_async_get_rows_processed(op), 3);
    EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
    SS_IndexingStatus status{};
    ASSERT_EQ(ss_get_indexing_status_extended(op, &status), 0);
    EXPECT_EQ(status.kind, SS_INDEX_OP_BASIC_ALL);
    ss_async_destroy(op);
    EXPECT_EQ(ss_has_column_index(handle, 0), 1);
    EXPECT_EQ(ss_has_column_index(handle, 1), 0);
    EXPECT_EQ(ss_has_column_index(handle, 2), 1);

    // Asked for by itself, the untyped column is a failure. The start still returns 0, because the
    // type is checked by the running operation, so the refusal arrives only as the operation's
    // result and as the handle's last error.
    ASSERT_EQ(ss_build_basic_index_column_async(handle, 1, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), kNoTypeSpec);
    ss_async_destroy(op);

    // Column 1 still has no type here, and the full build passes over it as the basic one did.
    // What the check asks of the full build is the fuzzy index on the text column.
    ASSERT_EQ(ss_build_indexes_all_columns_async(handle, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
    EXPECT_EQ(ss_has_hmt_index(handle, 0), 1);

    EXPECT_EQ(ss_build_basic_index_column_async(handle, 0, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_build_basic_indexes_all_columns_async(nullptr, &op), SS_ERROR_NULL_POINTER);
}

// Guards against a lost update. A build works from values it read earlier, so an edit made between
// that read and the installing of the index must leave the column dirty. If finishing the build
// cleared the flag regardless, searches would go on using the old value and no later rebuild would
// pick the column up.
TEST_F(IndexingTest, AColumnEditedWhileItsBuildWaitsStaysDirty) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_build_basic_index_column(handle, 1), 0);
    settle(handle);
    auto* wrapper = wrapperOf(handle);
    AsyncOperation* op = nullptr;
    {
        // The worker reads the values, then waits here for the build lock.
        std::unique_lock<spreadsheet::c_api::HandleLock> building(wrapper->indexBuildLock);
        // Row 1 changes from 10 to 11, and settle lets the upkeep for this edit finish before the
        // build starts, so that only the second edit can explain a dirty column at the end. The
        // upkeep therefore has to finish while the build lock is held here.
        editCell(handle, 1, 1, CellValue::fromInteger(11));
        settle(handle);
        ASSERT_EQ(ss_build_basic_index_column_async(handle, 1, &op), 0);
        while (ss_async_get_progress(op) < 0.5f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Progress has reached 0.5, so the worker has already read row 2 as 20. The 99 written now
        // cannot be in the index it installs once the lock is released.
        editCell(handle, 2, 1, CellValue::fromInteger(99));
    }
    // The build itself still counts as a success. The missed edit shows only in the dirty flag.
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
    settle(handle);
    EXPECT_EQ(dirty(handle), 1) << "the value written during the build is missing from the index";
}

// ---- status ----

TEST_F(IndexingTest, StatusRecordsReportTimesAndCutTexts) {
    SS_Spreadsheet* handle = table();
    // A handle that is not rebuilding reports full progress, not zero, so a caller waiting for 1.0
    // ends at once.
    EXPECT_DOUBLE_EQ(ss_get_index_rebuild_progress(handle), 1.0);
    EXPECT_EQ(ss_is_index_rebuilding(handle), 0);
    SS_GlobalIndexingStatus global{};
    EXPECT_EQ(ss_get_indexing_status(handle, &global), 0);
    EXPECT_EQ(ss_get_indexing_status(handle, nullptr), SS_ERROR_NULL_POINTER);

    // This operation belongs to no worker. The test sets its fields by hand and gets records that
    // depend on nothing else that is running.
    AsyncOperation op;
    SS_IndexingStatus status;
    // Filling the record with a pattern shows which bytes the call writes: the fields checked next
    // must change to their values, and the gaps must keep 0x7f.
    std::memset(&status, 0x7f, sizeof status);
    ASSERT_EQ(ss_get_indexing_status_extended(&op, &status), 0);
    EXPECT_EQ(status.elapsed_ms, 0) << "no start time";
    EXPECT_EQ(status.eta_ms, 0);
    EXPECT_EQ(status.current_column, -1);
    EXPECT_EQ(status.reserved0[0], 0x7f) << "the gaps are left as the caller had them";

    // The start is placed one second back, so elapsed_ms is at least 1000 without the test having
    // to wait for it.
    op.startTimeMs.store(spreadsheet::c_api::wallClockMs() - 1000);
    struct Case {
        float progress;
        bool remaining;
    };
    // A remaining time is expected only in the middle of the run. At 0.01 too little is done to
    // judge from, and at 1.0 nothing is left, so both must give 0.
    for (Case c : {Case{0.01f, false}, Case{1.0f, false}, Case{0.5f, true}}) {
        op.progress.store(c.progress);
        ASSERT_EQ(ss_get_indexing_status_extended(&op, &status), 0);
        EXPECT_GE(status.elapsed_ms, 1000);
        if (c.remaining) {
            // Half way through, as much time is left as has passed: with 1000 ms gone, about 1000
            // ms remain. The 50 ms of tolerance leave room for rounding.
            EXPECT_NEAR(static_cast<double>(status.eta_ms), static_cast<double>(status.elapsed_ms), 50.0);
        } else {
            EXPECT_EQ(status.eta_ms, 0) << c.progress;
        }
    }

    // Texts that fill their fields still end with a NUL.
    std::string name(125, 'n');
    // The last character takes two bytes, so the name is 125 + 2 = 127 bytes and needs 128 with
    // its NUL. A copy that stopped one byte early would split the character, and the comparison
    // below would fail.
    name += "\xC3\xA9";
    std::strcpy(op.indexingColumnName, name.c_str());
    std::strcpy(op.indexingKindName, std::string(31, 'k').c_str());
    // The pattern is written again so that the NULs found afterwards must come from this call and
    // not from the earlier ones.
    std::memset(&status, 0x7f, sizeof status);
    ASSERT_EQ(ss_get_indexing_status_extended(&op, &status), 0);
    EXPECT_EQ(std::string(status.column_name), name);
    EXPECT_EQ(std::strlen(status.index_kind), 31u);
    // With 31 characters the kind's NUL falls on index 31, the last place the copied text can
    // need.
    EXPECT_EQ(status.index_kind[31], '\0');
}

// ---- smart cache ----

TEST_F(IndexingTest, SecondBuildLoadsFromTheCacheUnlessItIsOff) {
    TempFolderScope temp(dir_);
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_cache_is_enabled(handle), 1);
    SS_IndexCacheStats stats{};
    // The cache folder is new, so the first build finds nothing: no hits, and at least one miss
    // for each of the four columns. The build also has to store its results, or the second one
    // would have nothing to load.
    ASSERT_EQ(ss_build_indexes_all_columns(handle), 0);
    ASSERT_EQ(ss_cache_get_stats(handle, &stats), 0);
    EXPECT_EQ(stats.hits, 0);
    EXPECT_GE(stats.misses, 4);
    ::testing::internal::CaptureStdout();
    // Nothing was edited in between, so the four columns are found in the cache. The captured log
    // line proves the indexes were loaded and not built a second time.
    ASSERT_EQ(ss_build_indexes_all_columns(handle), 0);
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(ss_cache_get_stats(handle, &stats), 0);
    EXPECT_EQ(stats.hits, 4);
    EXPECT_NE(log.find("[Index] Completed: 4 from cache, 0 built"), std::string::npos) << log;
    // Loaded indexes answer like built ones.
    EXPECT_EQ(indexesOf(handle, 0).art, 1);
    EXPECT_EQ(indexesOf(handle, 1).range, 1);
    EXPECT_EQ(indexesOf(handle, 3).boolean, 1);
    // Loading from the cache has to count as a fresh index. A column left dirty here would be
    // rebuilt for nothing.
    EXPECT_EQ(dirty(handle), 0);

    SS_Spreadsheet* other = loadCsv("a,b\n1,x\n2,y\n", "other.csv");
    ASSERT_EQ(ss_cache_set_enabled(other, 0), 0);
    SS_IndexCacheStats before{};
    // Taken after switching the cache off and before the build. Comparing the whole record
    // afterwards shows that the build neither looked anything up nor stored anything, while the
    // index itself was still made.
    ASSERT_EQ(ss_cache_get_stats(other, &before), 0);
    ASSERT_EQ(ss_build_indexes_all_columns(other), 0);
    EXPECT_EQ(ss_has_column_index(other, 1), 1);
    SS_IndexCacheStats after{};
    ASSERT_EQ(ss_cache_get_stats(other, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

// ---- rebuilds ----

TEST_F(IndexingTest, DirtyRebuildWithNothingDirtyCallsBackTwice) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0);
    settle(handle);
    EXPECT_EQ(dirty(handle), 0);
    auto flow = std::make_unique<GlobalFlow>();
    AsyncOperation* op = nullptr;
    EXPECT_EQ(global_flow_rebuild(flow.get(), handle, &op), 0);
    ss_async_destroy(op);
    // With no dirty column there is no in-progress record, only the start and the end. A caller
    // that waits for the completion record must get one even when there was nothing to do.
    ASSERT_EQ(flow->count, 2);
    EXPECT_EQ(flow->records[0].state, SS_GLOBAL_INDEXING_STARTED);
    EXPECT_EQ(flow->records[1].state, SS_GLOBAL_INDEXING_COMPLETE);
    EXPECT_FLOAT_EQ(flow->records[1].overall_progress, 1.0f);
    EXPECT_FLOAT_EQ(flow->records[1].step_progress, 1.0f);
    // Recorded during the last callback: the operation did not yet count as complete then. A
    // caller that sees it complete can therefore rely on having had its last callback.
    EXPECT_EQ(flow->complete_at_last, 0);

    // A null out still starts the rebuild, whose operation then ends itself
    // rather than keeping the handle from being destroyed.
    ASSERT_EQ(ss_set_global_indexing_callback(handle, nullptr, nullptr), 0);
    editCell(handle, 1, 1, CellValue::fromInteger(5));
    EXPECT_EQ(ss_rebuild_dirty_indexes_async(handle, nullptr), 0);
    // Counts the operations still registered with the handle, under the mutex that guards the
    // list, since the worker changes it from its own thread.
    auto registered = [&] {
        std::lock_guard<std::mutex> ops(wrapperOf(handle)->asyncOpsMutex);
        return wrapperOf(handle)->activeOperations.size();
    };
    // Without an operation to wait on, the test polls the list, about five seconds at the least
    // before it gives up. A leftover entry then fails the check below instead of hanging the run.
    for (int wait = 0; wait < 5000 && registered() != 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(registered(), 0u);
    settle(handle);
    EXPECT_EQ(dirty(handle), 0);
    EXPECT_EQ(ss_rebuild_dirty_indexes_async(nullptr, &op), SS_ERROR_NULL_POINTER);
}

TEST_F(IndexingTest, DirtyRebuildOfThreeColumnsReportsEachAndCleansThem) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0);
    // The rebuild has to bring back the fuzzy index as well as the basic one, so column 0 gets one
    // first and the test asks for it again at the end.
    ASSERT_EQ(ss_build_hmt_index_column(handle, 0), 0);
    settle(handle);
    {
        // The sheet's own upkeep would clean the columns meanwhile.
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapperOf(handle)->dataLock);
        wrapperOf(handle)->activeSheet->setAutoIndexing(false);
    }
    // Writes the upkeep leaves to the rebuild: values of another kind among
    // the first rows, from which a build judges the column's kind.
    editCell(handle, 1, 0, CellValue::fromText("zed"));
    editCell(handle, 4, 0, CellValue());
    editCell(handle, 2, 1, CellValue::fromText("n/a"));
    editCell(handle, 3, 3, CellValue());
    // Columns 0, 1 and 3 are dirty now, column 2 was not touched. The flag says only that
    // something is dirty. The count of three comes from the callback records below.
    EXPECT_EQ(dirty(handle), 1);

    auto flow = std::make_unique<GlobalFlow>();
    AsyncOperation* op = nullptr;
    EXPECT_EQ(global_flow_rebuild(flow.get(), handle, &op), 0);
    ss_async_destroy(op);
    // Six records: the start, one in progress that announces the total before a column is done,
    // one after each of the three columns, and the end.
    ASSERT_EQ(flow->count, 6);
    EXPECT_EQ(flow->records[0].state, SS_GLOBAL_INDEXING_STARTED);
    EXPECT_EQ(flow->records[1].state, SS_GLOBAL_INDEXING_IN_PROGRESS);
    EXPECT_EQ(flow->records[1].total_columns, 3);
    // Progress counts finished columns out of the dirty ones, not out of the table's four: 1/3,
    // 2/3, then 1. The columns come in ascending order, and column 2 is absent because it is
    // clean.
    const float fractions[] = {1.0f / 3, 2.0f / 3, 1.0f};
    const int32_t columns[] = {0, 1, 3};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(flow->records[2 + k].state, SS_GLOBAL_INDEXING_IN_PROGRESS);
        EXPECT_EQ(flow->records[2 + k].completed_columns, k + 1);
        EXPECT_EQ(flow->records[2 + k].current_column, columns[k]);
        EXPECT_FLOAT_EQ(flow->records[2 + k].overall_progress, fractions[k]);
    }
    EXPECT_EQ(flow->records[5].state, SS_GLOBAL_INDEXING_COMPLETE);
    EXPECT_EQ(flow->complete_at_last, 0) << "the last callback comes before completion";
    settle(handle);
    EXPECT_EQ(dirty(handle), 0);
    EXPECT_EQ(ss_has_hmt_index(handle, 0), 1);
    // The manager numbers rows from the first data row. "zed" was written to sheet row 1, below
    // the header, so the search must return 0.
    auto rows = managerOf(handle).searchExact(0, CellValue::fromText("zed"));
    EXPECT_EQ(rows, std::vector<uint64_t>{0});
}

// Each export writes among the first rows values of a kind the column does
// not hold there, which the upkeep leaves to the rebuild.
TEST_F(IndexingTest, EveryEditExportMarksItsColumnsDirtyAndTheRebuildCleansThem) {
    // One edit to try: its name for failure messages, the export calls to run, and the column that
    // must end up dirty. That is column 1 unless the entry says otherwise, as the number written
    // into the names does.
    struct Edit {
        const char* name;
        std::function<int32_t(SS_Spreadsheet*)> run;
        uint64_t column = 1;
    };
    // Rows 2 to 3 of column 1, the cells that held 20 and 30. Two cells are also why the call with
    // separate values passes exactly two of them.
    const SS_Range amounts{2, 1, 3, 1};
    const Edit edits[] = {
        {"set_cell_text", [](SS_Spreadsheet* h) { return ss_set_cell_text(h, 2, 1, "55"); }},
        {"set_cell_number", [](SS_Spreadsheet* h) { return ss_set_cell_number(h, 2, 0, 7.5); }, 0},
        {"clear_cell", [](SS_Spreadsheet* h) { return ss_clear_cell(h, 2, 1); }},
        {"set_range_value", [&](SS_Spreadsheet* h) { return ss_set_range_value(h, &amounts, SS_VALUE_TEXT, "n/a", 0, false); }},
        {"set_range_values",
         [&](SS_Spreadsheet* h) {
             // The record is zeroed first, so the fields not set below hold zeros. One number and
             // one text make the range mixed, which a block of equal values would not test.
             SS_CellValue values[2] = {};
             values[0].type = SS_VALUE_NUMBER;
             values[0].number = 1;
             values[1].type = SS_VALUE_TEXT;
             std::strcpy(values[1].text, "n/a");
             return ss_set_range_values(h, &amounts, values, 2);
         }},
        {"clear_range", [&](SS_Spreadsheet* h) { return ss_clear_range(h, &amounts); }},
        // From the header row's text.
        {"fill_down", [](SS_Spreadsheet* h) { return ss_fill_down(h, 0, 1, 4, 1); }},
        {"undo",
         [](SS_Spreadsheet* h) {
             // Undo has to mark the column by itself. The text is written, a rebuild cleans the
             // column again, and only then does the undo run. Without the rebuild in between, the
             // flag left by the write would make the check pass even if undo marked nothing.
             int32_t set = ss_set_cell_text(h, 2, 1, "66");
             ss_rebuild_dirty_indexes_async(h, nullptr);
             for (int wait = 0; wait < 5000 && dirty(h) != 0; ++wait)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             // A failed write is reported ahead of the undo's own result, so the message for this
             // entry points at the step that went wrong.
             return set != 0 ? set : ss_undo(h);
         }},
    };
    for (const Edit& edit : edits) {
        // Each edit gets a table of its own, so neither a dirty flag nor a changed cell can carry
        // over from the entry before.
        SS_Spreadsheet* handle = table();
        ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0);
        {
            std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapperOf(handle)->dataLock);
            // With the upkeep on, the column could be cleaned between the edit and the check, and
            // the result would depend on timing. Builds queued earlier still have to finish, hence
            // the settle that follows.
            wrapperOf(handle)->activeSheet->setAutoIndexing(false);
        }
        settle(handle);
        ASSERT_EQ(dirty(handle), 0) << edit.name;
        ASSERT_EQ(edit.run(handle), 0) << edit.name << ": " << ss_get_last_error(handle);
        EXPECT_EQ(dirty(handle), 1) << edit.name;
        // The flag of the handle would also be set by a wrong column. This asks for the very
        // column the edit wrote to.
        EXPECT_TRUE(managerOf(handle).isDirty(edit.column)) << edit.name;
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_rebuild_dirty_indexes_async(handle, &op), 0);
        EXPECT_EQ(indexing_flow_wait(op), 0);
        ss_async_destroy(op);
        settle(handle);
        EXPECT_EQ(dirty(handle), 0) << edit.name;
    }
}

// Cancelling between columns keeps what is finished: one column of three is done, the others stay
// dirty for a later rebuild, and the final record tells the caller how far the run got.
TEST_F(IndexingTest, DirtyRebuildCancelledFromItsCallbackReportsHowFarItCame) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0);
    settle(handle);
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapperOf(handle)->dataLock);
        wrapperOf(handle)->activeSheet->setAutoIndexing(false);
    }
    for (int32_t column : {0, 1, 3}) {
        auto* wrapper = wrapperOf(handle);
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
        // Marks the column dirty the way an edit would, without changing a cell. The indexes still
        // fit the values, so the rebuild has three plain columns to go through and no change of
        // kind. The call is made with dataLock held.
        spreadsheet::c_api::afterCellsChanged(wrapper, {column});
    }
    auto flow = std::make_unique<GlobalFlow>();
    flow->cancel_after = 1;
    AsyncOperation* op = nullptr;
    EXPECT_EQ(global_flow_rebuild(flow.get(), handle, &op), SS_ERROR_CANCELLED);
    ss_async_destroy(op);
    // The number of records between the start and the end is left open. Only the last record is
    // examined, so the test does not depend on how many came before it.
    ASSERT_GE(flow->count, 2);
    const SS_GlobalIndexingStatus& last = flow->records[flow->count - 1];
    // COMPLETE means here that the run is over, not that its work is done. A caller has to compare
    // completed_columns with total_columns: this run ends at 1 of 3 with progress 1/3.
    EXPECT_EQ(last.state, SS_GLOBAL_INDEXING_COMPLETE);
    EXPECT_EQ(last.total_columns, 3);
    EXPECT_EQ(last.completed_columns, 1);
    EXPECT_FLOAT_EQ(last.overall_progress, 1.0f / 3);
    EXPECT_EQ(dirty(handle), 1);
}

// A column whose content changes from numbers to texts needs an index of another kind, and the
// rebuild hands that work to the manager's own queue. The dirty flag must be gone once the queued
// index is in place, or the column would be rebuilt again and again.
TEST_F(IndexingTest, AQueuedKindChangeLeavesTheColumnCleanOnceInstalled) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_build_basic_index_column(handle, 1), 0);
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapperOf(handle)->dataLock);
        wrapperOf(handle)->activeSheet->setAutoIndexing(false);
    }
    // Mostly texts now: the rebuild detects another kind and queues it.
    for (int32_t row = 1; row <= 4; ++row) editCell(handle, row, 1, CellValue::fromText("w" + std::to_string(row)));
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_rebuild_dirty_indexes_async(handle, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
    // The operation can finish before the queued change is installed, so waiting for the operation
    // alone is not enough to check the flag and the kind.
    settle(handle);
    EXPECT_EQ(dirty(handle), 0);
    // Kind 2 is what the manager reports for text columns. A column of numbers, as this one was at
    // first, has kind 3. The paged table test below checks both.
    EXPECT_EQ(managerOf(handle).getIndexType(1), 2);
}

TEST_F(IndexingTest, FullAndSingleColumnRebuildsFireTheirPhases) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0);
    ASSERT_EQ(ss_build_hmt_index_column(handle, 0), 0);
    ASSERT_EQ(ss_build_art_index_column(handle, 0), 0);

    // "HMT" names the fuzzy index as "hmt" does; the text-key index stays.
    AsyncOperation* op = nullptr;
    // The records live on the heap and must outlast the operation, since the worker writes to them
    // through the attached callback until it ends.
    auto phases = std::make_unique<PhaseFlow>();
    {
        // The worker waits for the handle's lock before its later phases,
        // so the callback set meanwhile sees them.
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapperOf(handle)->dataLock);
        ASSERT_EQ(ss_rebuild_column_index_async(handle, 0, "HMT", &op), 0);
        ASSERT_EQ(phase_flow_attach(phases.get(), op), 0);
    }
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
    // Naming a kind drops that structure and the rebuild does not put it back: the fuzzy index is
    // gone, while the column still has its text-key index.
    EXPECT_EQ(ss_has_hmt_index(handle, 0), 0);
    EXPECT_EQ(ss_has_art_index(handle, 0), 1);
    // The first phases may pass before the callback is attached, so the total is not fixed. The
    // last two steps are certain, into phase 2 and from 2 to 3, and the loop below checks that no
    // recorded step skips a phase.
    ASSERT_GE(phases->count, 2);
    EXPECT_EQ(phases->records[phases->count - 2].new_phase, 2);
    const PhaseRecord& last = phases->records[phases->count - 1];
    EXPECT_EQ(last.kind, SS_INDEX_OP_REBUILD_COLUMN);
    EXPECT_EQ(last.old_phase, 2);
    EXPECT_EQ(last.new_phase, 3);
    for (int i = 0; i < phases->count; ++i)
        EXPECT_EQ(phases->records[i].new_phase, phases->records[i].old_phase + 1);

    // Untyped columns keep what they have; typed ones are built afresh, a
    // fuzzy index they had included.
    ASSERT_EQ(ss_build_hmt_index_column(handle, 0), 0);
    // Column 3 keeps its boolean index but loses its type. A full rebuild that first dropped
    // everything could not build this index again, so its survival is what the later check looks
    // for.
    dropTypeSpec(handle, 3);
    ASSERT_EQ(ss_rebuild_all_indexes_async(handle, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
    EXPECT_EQ(ss_has_hmt_index(handle, 0), 1);
    EXPECT_EQ(indexesOf(handle, 1).range, 1);
    EXPECT_EQ(indexesOf(handle, 3).boolean, 1);
    // A null kind stands for the whole column. On a column without a type the rebuild succeeds and
    // leaves the index alone, unlike the basic build, which refuses such a column.
    ASSERT_EQ(ss_rebuild_column_index_async(handle, 3, nullptr, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
    EXPECT_EQ(indexesOf(handle, 3).boolean, 1);

    // The arguments are checked before an operation is started, so these errors come back from the
    // call itself and not from a wait.
    EXPECT_EQ(ss_rebuild_column_index_async(handle, -1, "hmt", &op), SS_ERROR_INVALID_INDEX);
    EXPECT_EQ(ss_rebuild_column_index_async(handle, 0, "hmt", nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_rebuild_all_indexes_async(handle, nullptr), SS_ERROR_NULL_POINTER);
}

// ---- kinds ----

TEST_F(IndexingTest, TypedBuildsCheckTheKindAgainstTheColumn) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0);
    // Needed for the "bool" case on column 3: the kind fits the flags, so only the missing type
    // can cause that refusal. The type is given back before the asynchronous cases.
    dropTypeSpec(handle, 3);
    struct Case {
        const char* kind;
        int32_t column;
        int32_t code;
        const char* message;
    };
    // Kinds are matched without regard to case, so "RANGE" and "Range" both build. A known kind on
    // the wrong column is a type mismatch, a name outside the four is unknown, and text that is
    // not valid UTF-8 is refused as a parse error before it is judged as a name.
    const Case cases[] = {
        {"RANGE", 2, 0, ""},
        {"Range", 1, 0, ""},
        {"art", 0, 0, ""},
        {"bool", 0, SS_ERROR_TYPE_MISMATCH, "Bool index can only be built on boolean columns"},
        {"range", 0, SS_ERROR_TYPE_MISMATCH,
         "Range index can only be built on numeric, date, time, or datetime columns"},
        {"art", 1, SS_ERROR_TYPE_MISMATCH, "ART index can only be built on text/string columns"},
        {"hmt", 2, SS_ERROR_TYPE_MISMATCH, "HMT index can only be built on text/string columns"},
        {"btree", 0, SS_ERROR_UNKNOWN_TYPE, "Unknown index type. Valid types: hmt, art, range, bool"},
        {"", 0, SS_ERROR_UNKNOWN_TYPE, "Unknown index type. Valid types: hmt, art, range, bool"},
        {"bool", 3, SS_ERROR_OPERATION_FAILED, kNoTypeSpec},
        {"r\xFF", 1, SS_ERROR_PARSE, "Invalid UTF-8 text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ss_build_index_with_type_column(handle, c.column, c.kind), c.code) << c.kind << " " << c.column;
        // The accepted cases expect an empty message, so a success must also clear the text left
        // by an earlier failure.
        EXPECT_STREQ(ss_get_last_error(handle), c.message) << c.kind;
    }
    EXPECT_EQ(indexesOf(handle, 2).range, 1);

    AsyncOperation* op = nullptr;
    // The asynchronous form checks kind and column before it starts, so a refusal leaves op null
    // and there is nothing to wait for or destroy. Its message begins with the kind in lower case,
    // where the direct form writes "HMT".
    EXPECT_EQ(ss_build_index_with_type_column_async(handle, 1, "HMT", &op), SS_ERROR_TYPE_MISMATCH);
    EXPECT_STREQ(ss_get_last_error(handle), "hmt index can only be built on text/string columns");
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(ss_build_index_with_type_column_async(handle, 0, "x", &op), SS_ERROR_UNKNOWN_TYPE);
    EXPECT_EQ(ss_build_index_with_type_column_async(handle, -1, "art", &op), SS_ERROR_INVALID_INDEX);
    EXPECT_EQ(ss_build_index_with_type_column(handle, 0, nullptr), SS_ERROR_NULL_POINTER);

    // "range" and "bool" run as basic builds shown with their own kinds.
    setTypeSpec(handle, 3, CellType::Boolean);
    struct AsyncCase {
        const char* kind;
        int32_t column;
        int32_t operationKind;
    };
    for (AsyncCase c : {AsyncCase{"range", 2, SS_INDEX_OP_RANGE_COLUMN}, AsyncCase{"BOOL", 3, SS_INDEX_OP_BOOL_COLUMN},
                        AsyncCase{"art", 0, SS_INDEX_OP_TEXT_KEY_COLUMN}, AsyncCase{"hmt", 0, SS_INDEX_OP_FUZZY_COLUMN}}) {
        ASSERT_EQ(ss_build_index_with_type_column_async(handle, c.column, c.kind, &op), 0) << c.kind;
        EXPECT_EQ(indexing_flow_wait(op), 0) << c.kind << ": " << ss_get_last_error(handle);
        SS_IndexingStatus status{};
        ASSERT_EQ(ss_get_indexing_status_extended(op, &status), 0);
        // The status has to show the kind that was asked for. A plain basic kind here would hide
        // from the caller which index is being made.
        EXPECT_EQ(status.kind, c.operationKind);
        ss_async_destroy(op);
    }
    EXPECT_EQ(ss_has_hmt_index(handle, 0), 1);
}

// A list of columns is worked through in order and is not all or nothing. What was built before
// the bad column stays, and what comes after it is not touched.
TEST_F(IndexingTest, FuzzyBuildsReportRefusalsAndStopAtTheFirstBadColumn) {
    SS_Spreadsheet* handle = loadCsv("a,b,c,d\nann,bob,x,1\ncid,dan,y,2\n");
    ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0);
    // Column 1 is built, -1 stops the run, and column 2 is not reached. The two checks after the
    // call look at both sides of the stop.
    const int32_t columns[] = {1, -1, 2};
    EXPECT_EQ(ss_build_hmt_indexes_columns(handle, columns, 3), SS_ERROR_INVALID_INDEX);
    EXPECT_EQ(ss_has_hmt_index(handle, 1), 1);
    EXPECT_EQ(ss_has_hmt_index(handle, 2), 0);
    EXPECT_EQ(ss_build_hmt_indexes_columns(handle, nullptr, 1), SS_ERROR_NULL_POINTER);
    // A count of 0 is a success with nothing to do, whereas a null list with a count of 1 is an
    // error.
    EXPECT_EQ(ss_build_hmt_indexes_columns(handle, columns, 0), 0);

    EXPECT_EQ(ss_build_hmt_index_column(handle, 3), SS_ERROR_TYPE_MISMATCH);
    EXPECT_STREQ(ss_get_last_error(handle), "HMT index can only be built on text/string columns");

    // A text column with nothing to index: both forms fail and say so.
    for (int32_t row = 1; row <= 2; ++row) editCell(handle, row, 2, CellValue());
    settle(handle);
    // The type is set explicitly after the cells are emptied, so the refusal below comes from the
    // lack of content and not from a type mismatch.
    setTypeSpec(handle, 2, CellType::Text);
    // The basic build accepts an empty text column. Only the fuzzy index needs at least something
    // to index.
    ASSERT_EQ(ss_build_basic_index_column(handle, 2), 0);
    settle(handle);
    EXPECT_EQ(ss_build_hmt_index_column(handle, 2), SS_ERROR_OPERATION_FAILED);
    EXPECT_NE(std::string(ss_get_last_error(handle)).find("HMT index not built"), std::string::npos);
    AsyncOperation* op = nullptr;
    // The type fits, so the operation starts and the lack of content is found only while it runs.
    // The failure must reach both the operation's result and the handle's last error.
    ASSERT_EQ(ss_build_hmt_index_column_async(handle, 2, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), SS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(ss_get_last_error_code(handle), SS_ERROR_OPERATION_FAILED);
    ss_async_destroy(op);
    EXPECT_EQ(ss_has_hmt_index(handle, 2), 0);

    ASSERT_EQ(ss_build_hmt_index_column_async(handle, 0, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
    ss_async_destroy(op);
    EXPECT_EQ(ss_has_hmt_index(handle, 0), 1);
    EXPECT_EQ(ss_build_hmt_index_column_async(handle, -3, &op), SS_ERROR_INVALID_INDEX);
}

// Two things are kept per column: the structures themselves and the recorded kind. Removing a
// structure leaves the record, so ss_has_column_index can still answer 1 for a column whose four
// structure flags are 0.
TEST_F(IndexingTest, RemovalsDropStructuresButKeepTheRecordedKind) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_build_basic_index_column(handle, 0), 0);
    ASSERT_EQ(ss_remove_art_index(handle, 0), 0);
    Indexes got = indexesOf(handle, 0);
    EXPECT_EQ(got.art, 0);
    ASSERT_EQ(ss_build_art_index_column(handle, 0), 0);
    got = indexesOf(handle, 0);
    EXPECT_EQ(got.art, 1);
    EXPECT_EQ(got.range, 0);
    EXPECT_EQ(got.boolean, 0);
    EXPECT_EQ(got.hmt, 0);
    ASSERT_EQ(ss_build_hmt_index_column(handle, 0), 0);
    EXPECT_EQ(indexesOf(handle, 0).hmt, 1);

    // An unknown name is refused before anything is removed, so the fuzzy and text-key indexes
    // built above are still there for the next steps.
    EXPECT_EQ(ss_remove_column_index(handle, 0, "Bogus"), SS_ERROR_UNKNOWN_TYPE);
    EXPECT_STREQ(ss_get_last_error(handle), "Unknown index type. Valid types: hmt, art, range, bool");
    ASSERT_EQ(ss_remove_column_index(handle, 0, "HMT"), 0);
    got = indexesOf(handle, 0);
    EXPECT_EQ(got.hmt, 0);
    EXPECT_EQ(got.art, 1);
    // A null kind removes the structures of every kind. The sum of the four flags being 0 shows
    // that none was left.
    ASSERT_EQ(ss_remove_column_index(handle, 0, nullptr), 0);
    got = indexesOf(handle, 0);
    EXPECT_EQ(got.art + got.range + got.boolean + got.hmt, 0);
    EXPECT_EQ(ss_has_column_index(handle, 0), 1);

    ASSERT_EQ(ss_build_basic_index_column(handle, 1), 0);
    ASSERT_EQ(ss_remove_column_index(handle, 1, "range"), 0);
    EXPECT_EQ(indexesOf(handle, 1).range, 0);
    // Removing an index that is not there is a success: column 1 holds numbers and has no fuzzy
    // index. Only an impossible column number is an error.
    EXPECT_EQ(ss_remove_hmt_index(handle, 1), 0);
    EXPECT_EQ(ss_remove_hmt_index(handle, -1), SS_ERROR_INVALID_INDEX);
    int32_t flag = 0;
    EXPECT_EQ(ss_get_column_indexes(handle, 0, &flag, &flag, &flag, nullptr), SS_ERROR_NULL_POINTER);
}

// The exports do not agree on one answer for a missing sheet. Most give SS_ERROR_NOT_INITIALIZED,
// but others report a null pointer or a failed operation, and the dirty check succeeds. The test
// pins each answer, so a caller's handling of them does not break unnoticed.
TEST_F(IndexingTest, ExportsWithoutActiveSheetAnswerWithoutEndingTheProcess) {
    SS_Spreadsheet* handle = table();
    auto* wrapper = wrapperOf(handle);
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
        // Taken away under dataLock, as anything else that reads the sheet on another thread
        // expects it to stay in place while the lock is held.
        wrapper->activeSheet.reset();
    }
    EXPECT_EQ(ss_build_art_index_column(handle, 0), SS_ERROR_NOT_INITIALIZED);
    EXPECT_STREQ(ss_get_last_error(handle), "No active sheet");
    EXPECT_EQ(ss_remove_art_index(handle, 0), SS_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(ss_build_index_with_type_column(handle, 0, "art"), SS_ERROR_NOT_INITIALIZED);
    AsyncOperation* op = nullptr;
    EXPECT_EQ(ss_build_art_index_column_async(handle, 0, &op), SS_ERROR_NOT_INITIALIZED);
    Indexes got;
    EXPECT_EQ(ss_get_column_indexes(handle, 0, &got.hmt, &got.art, &got.range, &got.boolean),
              SS_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(ss_build_hmt_index_column(handle, 0), SS_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(ss_build_basic_index_column(handle, 0), SS_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(ss_has_column_index(handle, 0), SS_ERROR_NULL_POINTER);
    SS_GlobalIndexingStatus status{};
    EXPECT_EQ(ss_get_indexing_status(handle, &status), SS_ERROR_OPERATION_FAILED);
    // Starts at 7 so that the 0 must have been written by the call: without a sheet nothing is
    // dirty, and that is reported as a success.
    int32_t out = 7;
    EXPECT_EQ(ss_has_dirty_indexes(handle, &out), 0);
    EXPECT_EQ(out, 0);
    // Even without a sheet the full rebuild starts, finds nothing to do and ends with success, so
    // the caller still has an operation to destroy.
    ASSERT_EQ(ss_rebuild_all_indexes_async(handle, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
}

// ---- index cache ----

TEST_F(IndexingTest, CacheExportsSwitchCountClearAndNameTheRoot) {
    TempFolderScope temp(dir_);
    SS_Spreadsheet* handle = table();
    EXPECT_EQ(ss_cache_set_enabled(handle, 0), 0);
    EXPECT_EQ(ss_cache_is_enabled(handle), 0);
    // The switch takes any such non-zero number as on, and reading it back gives 1, not the 2 that
    // was passed.
    EXPECT_EQ(ss_cache_set_enabled(handle, 2), 0);
    EXPECT_EQ(ss_cache_is_enabled(handle), 1);

    char root[1024];
    ASSERT_EQ(ss_cache_get_root_dir(handle, root, sizeof root), 0);
    fs::path rootPath(root);
    ASSERT_TRUE(fs::is_directory(rootPath));
    // rfind with position 0 can match only at the start of the text, so this asks whether the root
    // lies under the test's folder and not under the user's real one.
    EXPECT_EQ(rootPath.string().rfind(dir_.string(), 0), 0u) << root;
    char small[4];
    std::memset(small, 'x', sizeof small);
    // The size counts the NUL. With 1 only the NUL fits and the next byte must stay 'x', with 4
    // the first three characters of the path fit. A size of 0 leaves no room even for the NUL and
    // is refused.
    ASSERT_EQ(ss_cache_get_root_dir(handle, small, 1), 0);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'x');
    ASSERT_EQ(ss_cache_get_root_dir(handle, small, 4), 0);
    EXPECT_EQ(std::string(small), std::string(root, 3));
    EXPECT_EQ(ss_cache_get_root_dir(handle, small, 0), SS_ERROR_NULL_POINTER);

    // A formula history kept under the same root survives a clear.
    fs::path history = rootPath / "0a1b2c3d-4e5f60" / "formulas" / "formula_history.json";
    fs::create_directories(history.parent_path());
    std::ofstream(history) << "{}";
    // Two builds in a row: the first fills the cache and the second reads from it, so both the
    // entry count and the hits are above zero.
    ASSERT_EQ(ss_build_indexes_all_columns(handle), 0);
    ASSERT_EQ(ss_build_indexes_all_columns(handle), 0);
    SS_IndexCacheStats stats{};
    ASSERT_EQ(ss_cache_get_stats(handle, &stats), 0);
    EXPECT_GT(stats.hits, 0);
    EXPECT_GT(stats.entry_count, 0);
    // Cleanup removes by age and records when it ran. Entries made a moment ago have to survive
    // it, in contrast to the clear below.
    ASSERT_EQ(ss_cache_cleanup(handle), 0);
    ASSERT_EQ(ss_cache_get_stats(handle, &stats), 0);
    EXPECT_GT(stats.last_cleanup, 0);
    EXPECT_GT(stats.entry_count, 0) << "fresh entries stay";

    // Clearing removes the index entries and sets the counters back as well, the time of the last
    // cleanup included, so the statistics start over as for a new cache.
    ASSERT_EQ(ss_cache_clear(handle), 0);
    ASSERT_EQ(ss_cache_get_stats(handle, &stats), 0);
    EXPECT_EQ(stats.entry_count, 0);
    EXPECT_EQ(stats.total_size_bytes, 0u);
    EXPECT_EQ(stats.hits, 0);
    EXPECT_EQ(stats.misses, 0);
    EXPECT_EQ(stats.last_cleanup, 0);
    EXPECT_TRUE(fs::exists(history));

    EXPECT_EQ(ss_cache_get_stats(handle, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_cache_is_enabled(nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_cache_clear(nullptr), SS_ERROR_NULL_POINTER);
}

// ---- concurrency ----

TEST_F(IndexingTest, EditsGoOnWhileBuildsRunAndDestroyWaitsForTheLastOperation) {
    std::string content = "name,amount,day\n";
    for (int row = 0; row < 3000; ++row)
        content += "n" + std::to_string(row % 700) + "x," + std::to_string(row) + ",2024-01-0" +
                   std::to_string(row % 9 + 1) + "\n";
    // This handle is created directly and not put into handles_, because the test destroys it
    // itself while operations are still running.
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(ss_load_csv(handle, writeFile("big.csv", content).c_str()), 0);
    ASSERT_EQ(ss_build_basic_indexes_all_columns(handle), 0);

    std::atomic<bool> stop{false};
    std::thread editor([&] {
        // Edits alternate between columns 0 and 1 and cycle through rows 1 to 50: step 0 writes
        // "e0" to row 1 of the names, step 1 writes the number 1 to row 2 of the amounts. They
        // keep landing in columns that are being read and rebuilt.
        for (int i = 0; !stop.load(); ++i) {
            editCell(handle, 1 + i % 50, i % 2, i % 2 ? CellValue::fromInteger(i) : CellValue::fromText("e" + std::to_string(i)));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<AsyncOperation*> ops(4, nullptr);
    ASSERT_EQ(ss_build_hmt_index_column_async(handle, 0, &ops[0]), 0);
    ASSERT_EQ(ss_build_art_index_column_async(handle, 0, &ops[1]), 0);
    ASSERT_EQ(ss_build_basic_indexes_all_columns_async(handle, &ops[2]), 0);
    ASSERT_EQ(ss_rebuild_dirty_indexes_async(handle, &ops[3]), 0);
    for (AsyncOperation* op : ops) {
        // The results are not checked, since the outcome of builds that overlap with edits and
        // each other depends on timing. What counts is that each operation comes to an end.
        indexing_flow_wait(op);
        ss_async_destroy(op);
    }
    // The editor has to be stopped and joined before the handle is destroyed below, because it
    // goes on using the handle until then.
    stop.store(true);
    editor.join();

    // A second round destroyed while it runs: the handle goes with the last operation.
    ASSERT_EQ(ss_build_hmt_index_column_async(handle, 0, &ops[0]), 0);
    ASSERT_EQ(ss_rebuild_dirty_indexes_async(handle, &ops[1]), 0);
    ASSERT_EQ(ss_build_basic_indexes_all_columns_async(handle, &ops[2]), 0);
    ASSERT_EQ(ss_build_art_index_column_async(handle, 0, &ops[3]), 0);
    ::testing::internal::CaptureStdout();
    // The handle is given up while its operations may still be using it. It must therefore live on
    // until the last of them finishes, and the log lines checked below show that the release came
    // from there.
    ss_destroy(handle);
    // The operations are still valid after ss_destroy and have to be destroyed one by one.
    // Capturing ends only after this loop, so the messages of the last operation are in the log.
    for (AsyncOperation* op : ops) ss_async_destroy(op);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[AsyncOp] Last operation finished, wrapper pending destroy"), std::string::npos);
    EXPECT_NE(log.find("destroyed successfully"), std::string::npos);
}

}  // namespace

namespace {

// Loads a file through ss_load_csv_async with the given flags and waits.
SS_Spreadsheet* loadAsync(const std::string& path, int32_t flags) {
    SS_Spreadsheet* handle = ss_create();
    SS_CSVLoadParams params{};
    // params only points into path, and this function returns after the load is complete, so the
    // text outlives its use by the worker.
    params.file_path = path.c_str();
    params.flags = flags;
    AsyncOperation* op = nullptr;
    EXPECT_EQ(ss_load_csv_async(handle, &params, &op), 0);
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ss_async_get_result(op), 0);
    ss_async_destroy(op);
    // The caller owns the handle and has to destroy it. The fixture is not told about it.
    return handle;
}

std::vector<std::pair<int32_t, int32_t>> findRows(SS_Spreadsheet* handle, const char* text, int32_t column,
                                                  bool entire, bool matchCase) {
    SS_SearchOptions options{};
    options.match_entire_cell = entire;
    options.match_case = matchCase;
    options.search_values = true;
    // One large buffer serves all calls, as a search here can match tens of thousands of cells.
    // The next call overwrites it, so the hits are copied into a vector of their own before
    // returning.
    static std::vector<SS_SearchResult> found(150000);
    const auto max = static_cast<int32_t>(found.size());
    int count = 0;
    // A negative column stands for a search over the whole sheet, which is a different export from
    // the one for a single column.
    const int32_t code = column < 0 ? ss_find_all(handle, text, &options, found.data(), max, &count)
                                    : ss_find_in_column(handle, text, column, &options, found.data(), max, &count);
    EXPECT_EQ(code, 0) << text;
    std::vector<std::pair<int32_t, int32_t>> rows;
    // Rows are kept in the order they were reported. Comparing two results therefore checks the
    // order of the hits as well as the hits themselves.
    for (int i = 0; i < count; ++i) rows.emplace_back(found[i].row, found[i].col);
    return rows;
}

}  // namespace

// A table loaded with its indexes (flag 1) answers every find and filter as
// the same table loaded without them, which reads every cell: numbers,
// date-times, short codes in mixed case, distinct texts and empty cells, over
// more rows than one packed span holds.
TEST_F(CApiTest, IndexedLoadAnswersFindsAndFiltersAsAPlainScan) {
    std::string content = "count,when,code,name,note\n";
    for (int row = 0; row < 66000; ++row) {
        // 7919 shares no factor with 1000, so r takes each value from 0 to 999 once in every 1000
        // rows, in scattered order. Row 1 gives r = 919 and the line
        // "46,2024-03-11T02:00:00,JF9,item 1,", its note empty.
        const int r = (row * 7919) % 1000;
        content += (r % 23 == 0 ? std::string() : std::to_string(r % 97)) + ",";
        content += "2024-03-" + std::to_string(10 + r % 9) + "T0" + std::to_string(r % 7) + ":00:00,";
        // The digit fixes the middle letter, since both come from r: 5 goes with 'B', because r %
        // 5 is then 0. So "Cf5" in the list below matches no row, and both tables must agree on an
        // empty answer too.
        content += std::string(1, static_cast<char>((r % 2 ? 'A' : 'a') + r % 26)) + static_cast<char>('B' + r % 5) +
                   std::to_string(r % 10) + ",";
        content += "item " + std::to_string(row) + ",";
        content += (r % 3 == 0 ? "x" : "") + std::string("\n");
    }
    const std::string path = writeFile("shapes.csv", content);
    SS_Spreadsheet* plain = loadAsync(path, 0);
    SS_Spreadsheet* indexed = loadAsync(path, 1);
    for (int32_t column = 0; column < 5; ++column) {
        // Makes sure the comparison means something. If the plain table had indexes, or the other
        // one lacked them, both would answer in the same way and the test would prove nothing.
        EXPECT_EQ(ss_has_column_index(plain, column), 0) << column;
        EXPECT_EQ(ss_has_column_index(indexed, column), 1) << column;
    }

    struct Find {
        const char* text;
        int32_t column;  // -1: every column
        bool entire;
        bool matchCase;
    };
    // Whole cells and "prefix%" queries read the text index's candidates,
    // queries numbers or dates cannot show read the rows of other kinds.
    const Find finds[] = {{"ab0", 2, true, false},        {"aB0", 2, true, true},       {"Cf5", 2, true, false},
                          {"c", 2, true, false},          {"a%", 2, false, false},      {"ab%", 2, false, false},
                          {"item 65999", 3, true, false}, {"ITEM 659%", 3, false, false}, {"item 1", 3, false, true},
                          {"x", 4, true, false},          {"nothing", 3, true, false},  {"abc", 0, true, false},
                          {"42", 0, true, false},         {"zz", 1, false, false},      {"2024-03-12", 1, false, false},
                          {"b1", -1, false, false},       {"12", -1, true, false},      {"i%", -1, false, false}};
    for (const Find& find : finds) {
        EXPECT_EQ(findRows(indexed, find.text, find.column, find.entire, find.matchCase),
                  findRows(plain, find.text, find.column, find.entire, find.matchCase))
            << find.text << " in " << find.column;
    }

    const std::pair<int32_t, const char*> filters[] = {{0, ">=50"}, {0, "7"}, {2, "ab"}, {2, "Cc4"}, {3, "item 12"},
                                                        {4, "x"},   {1, "2024-03-1"}};
    for (const auto& [column, pattern] : filters) {
        // Slot 0 is the plain table and slot 1 the indexed one, so the plain scan stands as the
        // expected value in the two checks.
        SS_FilterStats stats[2];
        SS_Spreadsheet* handles[2] = {plain, indexed};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ss_filter_apply_pattern(handles[i], column, pattern, false), 0) << pattern;
            ASSERT_EQ(ss_filter_get_stats(handles[i], &stats[i]), 0);
            // Cleared before the next pattern, so that each filter is counted by itself and not on
            // top of the ones before.
            ASSERT_EQ(ss_filter_clear_all(handles[i]), 0);
        }
        EXPECT_EQ(stats[1].visible_rows, stats[0].visible_rows) << pattern;
        EXPECT_EQ(stats[1].hidden_rows, stats[0].hidden_rows) << pattern;
    }
    ss_destroy(plain);
    ss_destroy(indexed);
}

// The load's index phase over a paged table reads every span from the store:
// each column's searches answer what its stored values hold.
TEST_F(CApiTest, SpanBySpanIndexOfAPagedTableMatchesItsValues) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    auto* wrapper = wrapperOf(handle);
    spreadsheet::storage::Sheet* sheet = wrapper->activeSheet.get();
    const std::string source = writeFile("paged.csv", "n,code\n");
    // Two columns and room for eight pages in memory, with the page files in the test's own
    // folder. The source file has only a header, as the rows are written to the store directly.
    sheet->enablePagedMode(source, 2, 8, (dir_ / "pages").string());
    ASSERT_TRUE(sheet->isPagedMode());
    constexpr int32_t kRows = 66000;  // two spans
    std::vector<std::vector<CellValue>> rows;
    for (int32_t r = 0; r < kRows; ++r) {
        // The same scattering as in the test above. Numbers run from 0 to 90 with some cells left
        // empty, and codes are a lower-case letter followed by a digit from 0 to 6.
        const int32_t k = (r * 7919) % 1000;
        rows.push_back({k % 17 == 0 ? CellValue() : CellValue::fromNumberFormatted(k % 91),
                        CellValue::fromText(std::string(1, static_cast<char>('a' + k % 26)) + std::to_string(k % 7))});
    }
    for (int32_t r = 0; r < kRows; ++r) sheet->getPagedStorage()->setRow(r, rows[static_cast<size_t>(r)]);
    ASSERT_TRUE(spreadsheet::c_api::indexColumnsBySpans(wrapper, sheet, 2, kRows, nullptr, {}));

    auto& manager = managerOf(handle);
    ASSERT_EQ(manager.getIndexType(0), 3);
    ASSERT_EQ(manager.getIndexType(1), 2);
    const uint64_t first = sheet->getFirstDataRow();
    // The expected answer, found by reading each cell. The index counts rows from the first data
    // row, so that offset is subtracted before the two lists are compared.
    auto scan = [&](int32_t column, const std::function<bool(const CellValue&)>& hit) {
        std::vector<uint64_t> out;
        for (int32_t r = static_cast<int32_t>(first); r < kRows; ++r) {
            if (hit(sheet->getCellValue(CellAddress(r, column)))) out.push_back(static_cast<uint64_t>(r) - first);
        }
        return out;
    };
    // 0 must not pick up the empty cells, 90 is the largest value present, and 91 does not occur,
    // so its search has to come back empty.
    for (double n : {0.0, 5.0, 90.0, 91.0}) {
        EXPECT_EQ(manager.searchExact(0, CellValue::fromNumberFormatted(n)),
                  scan(0, [n](const CellValue& v) { return v.isNumber() && v.asNumber() == n; }))
            << n;
    }
    // Both ends belong to the range: 10 and 12 are found along with 11.
    EXPECT_EQ(manager.searchRange(0, CellValue::fromNumberFormatted(10), CellValue::fromNumberFormatted(12)),
              scan(0, [](const CellValue& v) { return v.isNumber() && v.asNumber() >= 10 && v.asNumber() <= 12; }));
    for (const char* code : {"a0", "Z5", "q6", "b9"}) {
        // The text index compares lowered text, so "Z5" has to find the cells holding "z5". "b9"
        // occurs nowhere, as the digits stop at 6.
        const std::string lowered = spreadsheet::services::indexing::lowerText(code);
        EXPECT_EQ(manager.searchExact(1, CellValue::fromText(code)), scan(1, [&](const CellValue& v) {
                      return v.isText() && spreadsheet::services::indexing::lowerText(v.textView()) == lowered;
                  }))
            << code;
    }
    ss_destroy(handle);
}

// The index phase reads a paged table's pages once for several columns, those
// not in memory from their files: with a cache of two pages most pages are on
// file only, while two edited pages are in memory and newer than their files.
// Each column, of more than one read's worth, must be indexed exactly as from
// its values read cell by cell.
TEST_F(CApiTest, SpanBySpanIndexOfAPagedTableReadsPagesInMemoryAndOnFile) {
    using spreadsheet::core::types::Date;
    using spreadsheet::core::types::DateTime;
    using spreadsheet::services::indexing::IndexManager;
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    auto* wrapper = wrapperOf(handle);
    spreadsheet::storage::Sheet* sheet = wrapper->activeSheet.get();
    constexpr int32_t kColumns = 10;
    sheet->enablePagedMode(writeFile("paged.csv", "a,b,c,d,e,f,g,h,i,j\n"), kColumns, 2, (dir_ / "pages").string());
    auto* store = sheet->getPagedStorage();
    ASSERT_NE(store, nullptr);
    constexpr int32_t kRows = 70001;  // two spans, seven pages, the last partial
    auto cell = [](int32_t r, int32_t c) -> CellValue {
        // Unsigned arithmetic wraps around by definition, so this gives the same scattered number
        // for a cell each time it is asked, without a random generator. Signed integers would
        // overflow here.
        const auto k = static_cast<uint32_t>(r) * 2654435761u + static_cast<uint32_t>(c) * 40503u;
        // Taken from higher bits than the values below mostly use, so which cells are empty does
        // not follow their pattern. About 4 cells in 100 are empty in each column, on top of the
        // columns that are empty by design.
        const uint32_t pick = (k >> 7) % 100;
        if (pick < 4) return CellValue();
        switch (c) {
            // Quarters from -50 to 199, which a double holds exactly, so negative numbers and
            // fractions are covered without rounding.
            case 0: return CellValue::fromNumberFormatted(static_cast<double>(k % 997) / 4.0 - 50.0);
            // Days stop at 28, which makes each date valid whatever the month.
            case 1: return CellValue::fromDateTime(DateTime{2024, 1 + static_cast<int32_t>(k % 12), 1 + static_cast<int32_t>(k % 28), static_cast<int32_t>(k % 24), static_cast<int32_t>(k % 60), 0});
            case 2: return CellValue::fromText(std::string(1, static_cast<char>('A' + k % 26)) + std::to_string(k % 9));
            case 3: return CellValue::fromText("name-" + std::to_string(r));
            case 4: return CellValue::fromBoolean(k % 3 == 0);
            case 5:  // mixed kinds: numbers, texts, empty texts, a date
                return pick < 40 ? CellValue::fromNumberFormatted(k % 50)
                       : pick < 80 ? CellValue::fromText("t" + std::to_string(k % 30))
                       : pick < 90 ? CellValue::fromText("")
                                   : CellValue::fromDate(Date{2023, 5, 1 + static_cast<int32_t>(k % 28)});
            case 6: return CellValue();  // a column of nothing
            // The first rows say nothing about this column. Its kind can be judged only once the
            // later pages are read, and its row numbers must still count the empty part before
            // them.
            case 7: return r < 45000 ? CellValue() : CellValue::fromNumberFormatted(k % 13);  // only in later pages
            case 8: return CellValue::fromDate(Date{2020 + static_cast<int32_t>(k % 5), 2, 1 + static_cast<int32_t>(k % 28)});
            default: return CellValue::fromText(k % 2 ? "yes" : "no");
        }
    };
    for (int32_t r = 0; r < kRows; ++r) {
        std::vector<CellValue> row;
        for (int32_t c = 0; c < kColumns; ++c) row.push_back(cell(r, c));
        store->setRow(r, std::move(row));
    }
    // Two pages edited after their files were written: in memory, changed.
    for (int32_t r : {5, 9999, 40001, 40002}) {
        // 123456 lies far above the natural range of column 0, so the search at the end can find
        // only these four rows. Column 2 gets a new text and column 5 loses its value, so each
        // sort of change is covered.
        store->setCellValue(r, 0, CellValue::fromNumberFormatted(123456));
        store->setCellValue(r, 2, CellValue::fromText("edited"));
        store->setCellValue(r, 5, CellValue());
    }
    ASSERT_TRUE(store->isRowLoaded(5) && store->isRowLoaded(40001));
    // Both situations have to exist before the index phase runs: the edited pages in memory and
    // others on file only. If all pages were in one state, one of the two ways of reading would go
    // untested.
    ASSERT_FALSE(store->isRowLoaded(20000) || store->isRowLoaded(69999));

    ASSERT_TRUE(spreadsheet::c_api::indexColumnsBySpans(wrapper, sheet, kColumns, kRows, nullptr, {}));

    auto& manager = managerOf(handle);
    const auto first = static_cast<int32_t>(sheet->getFirstDataRow());
    for (int32_t c = 0; c < kColumns; ++c) {
        SCOPED_TRACE(c);
        spreadsheet::services::indexing::ColumnValues values;
        for (int32_t r = first; r < kRows; ++r) values.push_back(sheet->getCellValue(CellAddress(r, c)));
        // The reference kind is detected from the values read one by one. The span build saw the
        // same cells in pieces and has to settle on the same kind, also for the mixed column and
        // the empty one.
        const int32_t kind = spreadsheet::services::indexing::detectValueType(values, 4);
        ASSERT_EQ(manager.getIndexType(static_cast<uint64_t>(c)), kind);
        IndexManager expected;
        // The reference index is built in one go from the full list of values, so any difference
        // from the live one comes from reading pages or joining spans.
        expected.buildColumnIndex(static_cast<uint64_t>(c), values, kind, false);
        // Gives access to the indexes the searches really use. The checks run inside the callback
        // and only read them.
        manager.editLiveStore([&](IndexManager& live) {
            const auto column = static_cast<uint64_t>(c);
            // Serialized bytes are compared, which is stricter than comparing search results. A
            // structure that does not exist becomes nullopt, so one missing on both sides is equal
            // and one missing on a single side is a difference.
            auto bytes = [](const auto* index) { return index ? std::optional(index->serialize()) : std::nullopt; };
            EXPECT_EQ(bytes(live.rangeIndex(column)), bytes(expected.rangeIndex(column)));
            EXPECT_EQ(bytes(live.textKeyIndex(column)), bytes(expected.textKeyIndex(column)));
            EXPECT_EQ(bytes(live.boolIndex(column)), bytes(expected.boolIndex(column)));
            // A column without such a list counts as having an empty one, so only the rows
            // themselves are compared and not whether a list was created.
            auto rows = [](const auto* list) { return list ? *list : spreadsheet::services::indexing::RowList{}; };
            EXPECT_EQ(rows(live.unindexedRows(column)), rows(expected.unindexedRows(column)));
        });
    }
    // The edits are what was indexed.
    EXPECT_EQ(manager.searchExact(0, CellValue::fromNumberFormatted(123456)),
              (std::vector<uint64_t>{5u - first, 9999u - first, 40001u - first, 40002u - first}));
    ss_destroy(handle);
}
