// The ends of tables and of operations through the C interface: a closed
// table's paged store and its objects go in the background, apart from any
// table made meanwhile, and an index rebuild cancelled and destroyed at any
// moment leaves nothing of it behind that a helper could still read (this
// test is meant to run under AddressSanitizer too).

#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api_fixture.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/utils/background_queue.h"
#include "../storage_paged/temp_folder.h"

using c_api_test::CApiTest;
namespace fs = std::filesystem;

namespace {

// Holds a background queue's thread until released, so that what is queued
// behind it has surely not run yet.
class QueueGate {
public:
    explicit QueueGate(spreadsheet::utils::BackgroundQueue& queue) : open_(opened_.get_future().share()) {
        std::shared_future<void> open = open_;
        queue.post([open] { open.wait(); });
    }
    ~QueueGate() { release(); }
    void release() {
        if (!released_) opened_.set_value();
        released_ = true;
    }

private:
    std::promise<void> opened_;
    std::shared_future<void> open_;
    bool released_ = false;
};

int32_t loadWithIndexes(SS_Spreadsheet* handle, const std::string& path) {
    SS_CSVLoadParams params{};
    params.file_path = path.c_str();
    params.flags = 1;
    AsyncOperation* op = nullptr;
    if (ss_load_csv_async(handle, &params, &op) != 0 || !op) return -1;
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

class Teardown : public CApiTest {
protected:
    void SetUp() override {
        CApiTest::SetUp();
        fs::create_directories(dir_ / "tmp");
        tmpdir_ = std::make_unique<tamborix::test::ScopedTmpdir>((dir_ / "tmp").string());
    }
    void TearDown() override {
        CApiTest::TearDown();
        tmpdir_.reset();
    }

    fs::path storesFolder() const {
        return dir_ / "tmp" / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged";
    }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(storesFolder(), error), end; !error && it != end; it.increment(error))
            names.insert(it->path().filename().string());
        return names;
    }
    // A file past the paged threshold: `rows` rows "<row>,<tag>" under a
    // header, then padding (a sparse file, so it costs no disk).
    std::string writePagedFile(const std::string& name, const std::string& tag, int rows) {
        std::string text = "id,tag\n";
        for (int row = 1; row <= rows; ++row) text += std::to_string(row) + "," + tag + "\n";
        std::string path = writeFile(name, text);
        fs::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        return path;
    }
    static std::string cell(SS_Spreadsheet* handle, int row, int column) {
        SS_CellValue value{};
        if (ss_get_cell(handle, row, column, &value) != 0) return "<error>";
        return value.text;
    }

    std::unique_ptr<tamborix::test::ScopedTmpdir> tmpdir_;
};

}  // namespace

// ss_destroy of a paged table returns while neither the release of its
// objects nor the removal of its store has run (both queues are held shut):
// the store's folder is out of its place at once, and a table of the same
// file opened meanwhile gets that place and its own pages, which the old
// store's removal leaves alone. Once the removals ran nothing of the old
// store is left, and nothing at all once the new table is closed too.
TEST_F(Teardown, AClosedTablesStoreGoesInTheBackgroundApartFromANewStoreOfTheFile) {
    const std::string path = writePagedFile("big.csv", "old", 25000);
    SS_Spreadsheet* closing = ss_create();
    ASSERT_NE(closing, nullptr);
    ASSERT_EQ(ss_load_csv(closing, path.c_str()), 0) << ss_get_last_error(closing);
    ASSERT_EQ(ss_get_storage_mode(closing), 1);
    ASSERT_EQ(entries().size(), 1u);
    const std::string place = *entries().begin();

    std::set<std::string> whileRemoving;
    {
        QueueGate releases(spreadsheet::utils::BackgroundQueue::releases());
        QueueGate removals(spreadsheet::utils::BackgroundQueue::removals());
        ss_destroy(closing);
        EXPECT_EQ(entries().count(place), 0u);
        ASSERT_EQ(entries().size(), 1u);  // the old store, moved away
        EXPECT_TRUE(entries().begin()->starts_with("removing-"));

        SS_Spreadsheet* reopened = ss_create();
        ASSERT_NE(reopened, nullptr);
        handles_.push_back(reopened);
        ASSERT_EQ(ss_load_csv(reopened, path.c_str()), 0) << ss_get_last_error(reopened);
        whileRemoving = entries();
        EXPECT_EQ(whileRemoving.size(), 2u);
        EXPECT_EQ(whileRemoving.count(place), 1u);
    }
    spreadsheet::c_api::waitForBackgroundReleases();
    spreadsheet::storage::paged::waitForStoreRemovals();
    EXPECT_EQ(entries(), std::set<std::string>{place});
    SS_Spreadsheet* reopened = handles_.back();
    for (int row : {1, 9999, 10000, 20001, 25000}) {
        EXPECT_EQ(cell(reopened, row, 0), std::to_string(row)) << row;
        EXPECT_EQ(cell(reopened, row, 1), "old") << row;
    }

    handles_.pop_back();
    ss_destroy(reopened);
    spreadsheet::c_api::waitForBackgroundReleases();
    spreadsheet::storage::paged::waitForStoreRemovals();
    EXPECT_TRUE(entries().empty());
}

// A rebuild of every index started and destroyed 0-18 ms later, again and
// again, then once with the handle destroyed while it runs: each ends, and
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
