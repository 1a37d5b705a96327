// The end of operations through the C interface: an index rebuild cancelled
// and destroyed at any moment leaves nothing of it behind that a helper could
// still read (this test is meant to run under AddressSanitizer too), and a
// table closed after a Replace All over an indexed column is freed whole.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api_fixture.h"
#include "row_tables.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

using c_api_test::CApiTest;
using c_api_test::loadWithIndexes;

namespace {

class Teardown : public CApiTest {
protected:
    static std::string cell(SS_Spreadsheet* handle, int row, int column) {
        SS_CellValue value{};
        if (ss_get_cell(handle, row, column, &value) != 0) return "<error>";
        return value.text;
    }
};

}  // namespace

// A rebuild of every index started and destroyed 0-18 ms later, again and
// again, then with the handle destroyed while one runs: each ends, and
// the indexes the last full rebuild makes answer as before. Helpers of a
// cancelled rebuild that start after it ended must not read the freed
// operation, its handle or its sheet: AddressSanitizer reports any of it.
TEST_F(Teardown, RebuildsCancelledAndDestroyedAtAnyMomentEndCleanly) {
    const std::string path = writeLargeFile("rows.csv", 300000);
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    handles_.push_back(handle);
    ASSERT_EQ(loadWithIndexes(handle, path), 0) << ss_get_last_error(handle);

    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_rebuild_all_indexes_async(handle, &op), 0) << round;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 18000));
        ss_async_destroy(op);
    }
    AsyncOperation* finished = nullptr;
    ASSERT_EQ(ss_rebuild_all_indexes_async(handle, &finished), 0);
    while (!ss_async_is_complete(finished)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ss_async_get_result(finished), 0);
    ss_async_destroy(finished);
    SS_SearchResult hits[400];
    int count = 0;
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    ASSERT_EQ(ss_find_in_column(handle, "name976", 1, &options, hits, 400, &count), 0);
    EXPECT_EQ(count, 300000 / 977);
    for (int i = 0; i < count; ++i) EXPECT_EQ(cell(handle, hits[i].row, 0), std::to_string(hits[i].row - 1));

    // The handle closed while a rebuild runs: the operation's end destroys it.
    for (int round = 0; round < 4; ++round) {
        SS_Spreadsheet* closing = ss_create();
        ASSERT_NE(closing, nullptr);
        ASSERT_EQ(loadWithIndexes(closing, path), 0);
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_rebuild_all_indexes_async(closing, &op), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 18000));
        ss_destroy(closing);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        ss_async_destroy(op);
    }
    spreadsheet::c_api::waitForBackgroundReleases();
}

namespace {

using c_api_test::runToEnd;

// Replace All of the code "c3" by "RPL" in the code column, whole cells.
int32_t replaceCode(SS_Spreadsheet* handle, bool onWorker) {
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, 1, -1, 1};
    if (onWorker)
        return runToEnd([&](AsyncOperation** op) {
            return ss_replace_all_async(handle, "c3", "RPL", &options, nullptr, nullptr, op);
        });
    int count = 0;
    const int32_t code = ss_replace_all(handle, "c3", "RPL", &options, &count);
    EXPECT_GT(count, 1000);
    return code;
}

class ClosedTableTest : public c_api_test::RowTableTest {};

}  // namespace

// The index of a column keeps what a Replace All over whole columns changed
// in it for its next rebuild; whether made at once or on a worker, undone or
// redone, closing the table frees it and all it holds.
TEST_F(ClosedTableTest, ATableClosedAfterAReplaceAllOfAnIndexedColumnIsFreed) {
    using Step = std::function<int32_t(SS_Spreadsheet*)>;
    const Step atOnce = [](SS_Spreadsheet* h) { return replaceCode(h, false); };
    const Step onWorker = [](SS_Spreadsheet* h) { return replaceCode(h, true); };
    const Step undo = [](SS_Spreadsheet* h) { return ss_undo(h); };
    const Step redo = [](SS_Spreadsheet* h) { return ss_redo(h); };
    const Step undoOnWorker = [](SS_Spreadsheet* h) {
        return runToEnd([&](AsyncOperation** op) { return ss_undo_async(h, op); });
    };
    const Step redoOnWorker = [](SS_Spreadsheet* h) {
        return runToEnd([&](AsyncOperation** op) { return ss_redo_async(h, op); });
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool inPagesToo;  // a table in pages takes seconds to load: the cases that tell most
    };
    const Case cases[] = {
        {"at once", {atOnce}, false},
        {"on a worker", {onWorker}, true},
        {"undone", {atOnce, undo}, true},
        {"undone and redone", {atOnce, undo, redo}, false},
        {"undone and redone on a worker", {onWorker, undoOnWorker, redoOnWorker}, false},
    };
    for (bool paged : {false, true}) {
        for (const Case& c : cases) {
            if (paged && !c.inPagesToo) continue;
            SCOPED_TRACE(std::string(paged ? "paged: " : "in memory: ") + c.name);
            SS_Spreadsheet* h = table(paged);
            ASSERT_EQ(ss_build_basic_index_column(h, 1), 0) << ss_get_last_error(h);
            const std::shared_ptr<spreadsheet::storage::Sheet>& held = static_cast<SpreadsheetWrapper*>(h)->activeSheet;
            spreadsheet::c_api::asyncAdapterOf(held.get())->getAsyncManager().waitForAll();
            for (const Step& step : c.steps) ASSERT_EQ(step(h), 0) << ss_get_last_error(h);
            const std::weak_ptr<spreadsheet::storage::Sheet> sheet = held;
            handles_.erase(std::find(handles_.begin(), handles_.end(), h));
            ss_destroy(h);
            spreadsheet::c_api::waitForBackgroundReleases();
            EXPECT_TRUE(sheet.expired());
        }
    }
}
