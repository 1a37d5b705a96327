// The end of operations through the C interface: an index rebuild cancelled
// and destroyed at any moment leaves nothing of it behind that a helper could
// still read (this test is meant to run under AddressSanitizer too).

#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api_fixture.h"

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
