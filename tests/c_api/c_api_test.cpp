// The C interface's handles, errors, async operations and CSV loads, driven
// through the exported functions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "load_flow.h"
#include "spreadsheet/storage/sheet.h"

namespace fs = std::filesystem;

namespace {

using c_api_test::CApiTest;

// The text of one cell of the handle's table, where no export reads it yet.
std::string cellText(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    // The cast reaches behind the C interface: a handle points at the wrapper that holds the
    // active sheet and its lock.
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // The guard lives until the returned string has been built, so a load that takes the lock
    // exclusively cannot change the sheet halfway through the read.
    std::shared_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    return wrapper->activeSheet->getCellValue(spreadsheet::core::types::CellAddress(row, column)).toString();
}

// Callbacks of a load write into the flow, so the returned owner must outlive the operation it was
// started with.
std::unique_ptr<LoadFlow> newFlow() { return std::make_unique<LoadFlow>(); }

// The fixture has already started the engine, so the first round begins with a repeated start and
// the second with a start after a shutdown. Both must give a working handle.
TEST_F(CApiTest, StartUpAndShutDownTwice) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ss_initialize(), 0);
        EXPECT_EQ(ss_initialize(), 0);
        EXPECT_EQ(ss_is_initialized(), 1);
        SS_Spreadsheet* handle = ss_create();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(ss_get_last_error_code(handle), 0);
        EXPECT_STREQ(ss_get_last_error(handle), "");
        ss_destroy(handle);

        // One shutdown ends the engine although it was started at least twice: starts are not
        // counted, so callers must not expect to balance them.
        ss_shutdown();
        EXPECT_EQ(ss_is_initialized(), 0);
        // With the engine down, creating a handle answers null instead of starting the engine
        // again.
        EXPECT_EQ(ss_create(), nullptr);
        ::testing::internal::CaptureStdout();
        ss_shutdown();
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("[ss_shutdown] Already shut down, skipping"),
                  std::string::npos);
    }
    // Leaves the engine running again, the state in which SetUp handed it over.
    EXPECT_EQ(ss_initialize(), 0);
}

TEST_F(CApiTest, NullArgumentsGiveNeutralAnswers) {
    EXPECT_STREQ(ss_get_last_error(nullptr), "Invalid handle");
    EXPECT_EQ(ss_get_last_error_code(nullptr), -1);
    ss_clear_error(nullptr);
    ss_destroy(nullptr);
    // A null operation counts as complete, so a polling loop on it ends at once and then gets -1
    // as the result.
    EXPECT_EQ(ss_async_is_complete(nullptr), 1);
    EXPECT_EQ(ss_async_get_result(nullptr), -1);
    EXPECT_EQ(ss_async_get_progress(nullptr), 0.0f);
    EXPECT_EQ(ss_async_get_rows_processed(nullptr), 0);
    EXPECT_EQ(ss_async_get_total_rows(nullptr), 0);
    ss_async_cancel(nullptr);
    ss_async_destroy(nullptr);
    EXPECT_STREQ(ss_get_version(), "1.0.0-full-api");

    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    // An earlier error stays in place: null failures are not stored.
    std::string missing = (dir_ / "missing.csv").string();
    // The stored -4 serves as a marker: the refused calls below return -1, and the checks after
    // them show that neither code nor message was replaced.
    ASSERT_EQ(ss_load_csv(handle, missing.c_str()), -4);
    AsyncOperation* op = nullptr;
    SS_CSVLoadParams params{};
    EXPECT_EQ(ss_load_csv_async(nullptr, &params, &op), -1);
    EXPECT_EQ(ss_load_csv_async(handle, nullptr, &op), -1);
    EXPECT_EQ(ss_load_csv_async(handle, &params, &op), -1);  // null path
    params.file_path = missing.c_str();
    EXPECT_EQ(ss_load_csv_async(handle, &params, nullptr), -1);
    EXPECT_EQ(ss_load_csv(nullptr, missing.c_str()), -1);
    EXPECT_EQ(ss_load_csv(handle, nullptr), -1);
    // No refused call wrote to the out pointer, so a caller that set it to null can still test it
    // afterwards.
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(ss_get_last_error_code(handle), -4);
    EXPECT_EQ(std::string(ss_get_last_error(handle)), "File not found: " + missing);
    ss_clear_error(handle);
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
    EXPECT_STREQ(ss_get_last_error(handle), "");
    ss_destroy(handle);
}

TEST(CApiText, ColumnLettersAndCellNames) {
    // Expected outcome of one conversion: the return code and what the buffer holds afterwards,
    // cut or untouched.
    struct Case {
        int32_t column;
        size_t capacity;
        int32_t code;
        const char* text;
    };
    // Columns count from 0 and letters carry on without a zero digit: 25 is Z, 26 is AA, 701 is ZZ
    // (26 * 26 + 26 - 1) and 702 is AAA. A short buffer is no error: with capacity 2, AA becomes
    // "A" plus the terminator. A negative column or a capacity of 0 gives an error code and leaves
    // the buffer alone.
    const Case cases[] = {
        {0, 4, 0, "A"},   {25, 4, 0, "Z"},  {26, 4, 0, "AA"},   {701, 4, 0, "ZZ"}, {702, 4, 0, "AAA"},
        {26, 2, 0, "A"},  {26, 1, 0, ""},   {-1, 4, -2, "xyz"}, {0, 0, -1, "xyz"},
    };
    for (const Case& c : cases) {
        // The buffer starts as "xyz" in each case, so a refused call that wrote anything would
        // show.
        char buffer[8] = "xyz";
        EXPECT_EQ(ss_column_to_letter(c.column, buffer, c.capacity), c.code) << c.column << "/" << c.capacity;
        EXPECT_STREQ(buffer, c.text) << c.column << "/" << c.capacity;
    }
    EXPECT_EQ(ss_column_to_letter(0, nullptr, 4), -1);

    char cell[16];
    EXPECT_EQ(ss_cell_to_a1(0, 0, cell, sizeof cell), 0);
    EXPECT_STREQ(cell, "A1");
    // Row and column both count from 0: column 27 is 26 + 1, so AB, and row 9 is shown as 10.
    EXPECT_EQ(ss_cell_to_a1(9, 27, cell, sizeof cell), 0);
    EXPECT_STREQ(cell, "AB10");
    // Three bytes hold two characters and the terminator, so AB10 is cut to AB and the call still
    // returns 0.
    EXPECT_EQ(ss_cell_to_a1(9, 27, cell, 3), 0);
    EXPECT_STREQ(cell, "AB");
    EXPECT_EQ(ss_cell_to_a1(-1, 0, cell, sizeof cell), -2);
    EXPECT_EQ(ss_cell_to_a1(0, -1, cell, sizeof cell), -2);
    EXPECT_EQ(ss_cell_to_a1(0, 0, nullptr, 4), -1);
    EXPECT_EQ(ss_cell_to_a1(0, 0, cell, 0), -1);
}

TEST(CApiText, ThreadIdentityIsStablePerThread) {
    uintptr_t mine = ss_get_current_thread_id();
    EXPECT_EQ(ss_get_current_thread_id(), mine);
    uintptr_t other = 0;
    // The join comes before the comparison, so the value is written by then. The calling thread is
    // still alive, so its identity cannot have been reused for the new one.
    std::thread([&] { other = ss_get_current_thread_id(); }).join();
    EXPECT_NE(other, mine);
}

TEST_F(CApiTest, StoredMessageIsCutAtCharacterBoundary) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    // One plain and one two-byte-character path, both far beyond 1023 bytes.
    const std::string paths[] = {std::string(2000, 'a'), [] {
                                     std::string text;
                                     for (int i = 0; i < 1000; ++i) text += "\xC3\xA9";
                                     return text;
                                 }()};
    for (const std::string& name : paths) {
        std::string path = (dir_ / name).string();
        ASSERT_EQ(ss_load_csv(handle, path.c_str()), -4);
        std::string stored = ss_get_last_error(handle);
        std::string full = "File not found: " + path;
        // The stored text must be a plain prefix of the full message, with no ellipsis or other
        // mark at the cut.
        EXPECT_EQ(stored, full.substr(0, stored.size()));
        // At most one byte short of 1023, and never inside a character.
        EXPECT_GE(stored.size(), 1022u);
        EXPECT_LE(stored.size(), 1023u);
        // Looks at the first byte that was dropped. UTF-8 continuation bytes have the form
        // 10xxxxxx, so a masked value of 0x80 would mean that the character before the cut lost
        // its tail.
        EXPECT_NE(static_cast<unsigned char>(full[stored.size()]) & 0xC0, 0x80u) << "cut inside a character";
        // One-byte characters give no reason to step back, so here all 1023 bytes must be used;
        // only the two-byte path may end at 1022.
        if (name[0] == 'a') {
            EXPECT_EQ(stored.size(), 1023u);
        }
    }
    ss_destroy(handle);
}

TEST_F(CApiTest, MissingFileGivesNoOperation) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    auto flow = newFlow();
    AsyncOperation* op = nullptr;
    std::string missing = (dir_ / "nowhere.csv").string();
    // The missing file is reported by the start itself: no operation to wait for or destroy, and
    // no callback, while the handle still stores the error.
    EXPECT_EQ(load_flow_start(flow.get(), handle, missing.c_str(), 1, &op), -4);
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(flow->total_calls, 0);
    EXPECT_EQ(ss_get_last_error_code(handle), -4);
    EXPECT_EQ(std::string(ss_get_last_error(handle)), "File not found: " + missing);
    ss_destroy(handle);
}

TEST_F(CApiTest, LoadWithoutIndexPhaseReportsPhasesAndCounts) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    // A path longer than the record's 255-byte field.
    std::string name = std::string(120, 'd') + "/" + std::string(120, 'e') + "/data.csv";
    std::string path = writeFile(name, "a,b\n1,x\n2,y\n3,z\n");
    // The name alone has 250 characters (120 + 1 + 120 + 1 + 8), so the folder in front takes the
    // path past 255. Without that, the cut checked below would not take place.
    ASSERT_GT(path.size(), 255u);

    auto flow = newFlow();
    AsyncOperation* op = nullptr;
    // The 0 leaves out the index phase, which the other tests switch on with 1.
    ASSERT_EQ(load_flow_start(flow.get(), handle, path.c_str(), 0, &op), 0);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(load_flow_wait(op), 0);
    EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
    ss_async_cancel(op);  // too late: the result stays
    EXPECT_EQ(ss_async_get_result(op), 0);
    ss_async_destroy(op);

    // The records are read only after the wait and the destroy, when the worker no longer adds to
    // them. At least two are needed for the comparison of progress to mean anything.
    ASSERT_GE(flow->count, 2);
    float lastProgress = 0.0f;
    bool sawComplete = false;
    for (int i = 0; i < flow->count; ++i) {
        const SS_CSVLoadStatus& record = flow->records[i];
        // Progress may stand still between records but must not fall, since a caller may draw it
        // as a bar.
        EXPECT_GE(record.progress, lastProgress) << i;
        lastProgress = record.progress;
        // The loading flag and the progress must agree in each record: it drops exactly when
        // progress reaches 1.
        EXPECT_EQ(record.is_loading, record.progress < 1.0f) << i;
        if (!record.is_loading) {
            EXPECT_EQ(record.eta_ms, 0) << i;
        }
        EXPECT_EQ(std::string(record.file_path), path.substr(0, 255)) << i;
        // A column total of 0 marks a load without an index phase; the next test finds the start
        // of that phase by the first total above 0.
        EXPECT_EQ(record.total_columns, 0);
        sawComplete |= std::string(record.status_message) == "CSV load complete!";
    }
    EXPECT_TRUE(sawComplete);
    const SS_CSVLoadStatus& last = flow->records[flow->count - 1];
    // With no index phase to run, the last record still reports indexing as complete, so a caller
    // waiting for that flag does not hang.
    EXPECT_TRUE(last.indexing_complete);
    EXPECT_TRUE(last.csv_data_ready);
    EXPECT_TRUE(last.csv_phase_complete);
    EXPECT_FLOAT_EQ(last.indexing_progress, 1.0f);
    EXPECT_STREQ(last.status_message, "CSV load complete!");
    EXPECT_GT(last.start_time_ms, 62135596800000LL);  // counted from year 1

    // Row 0 is the header, so row 2 is the line "2,y".
    EXPECT_EQ(cellText(handle, 2, 1), "y");
    ss_destroy(handle);
}

TEST_F(CApiTest, IndexPhaseReportsColumnsUntilAllIndexed) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    struct Case {
        const char* content;
        int32_t columns;
    };
    // The same handle loads both files, so the second case also replaces a table that already has
    // indexes. Each load must report its own column total.
    const Case cases[] = {{"name\nann\nbob\ncid\n", 1}, {"id,name,amount\n1,ann,2.5\n2,bob,3.5\n3,cid,4.5\n", 3}};
    const std::regex indexingText(R"(Indexing: (\d+)/(\d+) columns \((\d+)%\))");
    for (const Case& c : cases) {
        std::string path = writeFile("cols" + std::to_string(c.columns) + ".csv", c.content);
        auto flow = newFlow();
        AsyncOperation* op = nullptr;
        ASSERT_EQ(load_flow_start(flow.get(), handle, path.c_str(), 1, &op), 0);
        EXPECT_EQ(load_flow_wait(op), 0);
        ss_async_destroy(op);

        int firstIndexRecord = -1;
        // Finds the first record that knows the column total. The assertion after the loop keeps a
        // missing one from being used as index -1.
        for (int i = 0; i < flow->count && firstIndexRecord < 0; ++i)
            if (flow->records[i].total_columns > 0) firstIndexRecord = i;
        ASSERT_GE(firstIndexRecord, 0) << c.columns;
        const SS_CSVLoadStatus& first = flow->records[firstIndexRecord];
        EXPECT_EQ(first.total_columns, c.columns);
        EXPECT_EQ(first.indexed_columns, 0);
        EXPECT_FALSE(first.indexing_complete);
        EXPECT_TRUE(first.csv_phase_complete);
        // The record that opens the index phase still carries the message of the finished load;
        // the indexing text comes later.
        EXPECT_STREQ(first.status_message, "CSV load complete!");

        for (int i = firstIndexRecord; i < flow->count; ++i) {
            std::cmatch match;
            // Records with another text, such as the opening and the closing one, are passed over;
            // only the counting ones are checked here.
            if (!std::regex_match(flow->records[i].status_message, match, indexingText)) continue;
            int done = std::stoi(match[1]);
            int total = std::stoi(match[2]);
            EXPECT_EQ(total, c.columns);
            // The percentage is rounded half up: 1 of 3 gives 33.8 cut to 33, and 2 of 3 gives
            // 67.2 cut to 67.
            EXPECT_EQ(std::stoi(match[3]), static_cast<int>(100.0 * done / total + 0.5)) << match[0];
            EXPECT_EQ(flow->records[i].indexed_columns, done);
        }
        const SS_CSVLoadStatus& last = flow->records[flow->count - 1];
        EXPECT_STREQ(last.status_message, "All indexing complete!");
        EXPECT_TRUE(last.indexing_complete);
        EXPECT_EQ(last.indexed_columns, c.columns);
        EXPECT_EQ(last.total_columns, c.columns);
        EXPECT_FLOAT_EQ(last.indexing_progress, 1.0f);
    }
    ss_destroy(handle);
}

// Loads a file with its index phase and waits for the end.
void loadIndexed(LoadFlow* flow, SS_Spreadsheet* handle, const std::string& path) {
    // A failed ASSERT leaves only this helper, not the test that called it, so callers check for
    // the index themselves before they rely on it.
    AsyncOperation* op = nullptr;
    ASSERT_EQ(load_flow_start(flow, handle, path.c_str(), 1, &op), 0);
    EXPECT_EQ(load_flow_wait(op), 0);
    ss_async_destroy(op);
}

// The rows of a column whose whole cell is the text.
std::vector<int32_t> wholeCellRows(SS_Spreadsheet* handle, const std::string& text, int32_t column) {
    // All other options stay zero, so the search compares values, and only whole cells.
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    // Room for eight hits is enough for the callers here, which expect three at most.
    SS_SearchResult found[8];
    int count = 0;
    EXPECT_EQ(ss_find_in_column(handle, text.c_str(), column, &options, found, 8, &count), 0);
    std::vector<int32_t> rows;
    for (int i = 0; i < count; ++i) rows.push_back(found[i].row);
    return rows;
}

// The indexes a load builds count rows from the first data row like every
// other index build: whole-cell finds answer the rows that hold the text.
TEST_F(CApiTest, IndexedLoadFindsWholeCellsOnTheirRows) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    auto flow = newFlow();
    loadIndexed(flow.get(), handle, writeFile("dups.csv", "id,name\n1,dup\n2,dup\n3,x\n4,dup\n"));
    // Without an index on the column, the finds below would say nothing about how a load numbers
    // its rows.
    ASSERT_EQ(ss_has_column_index(handle, 1), 1);
    const std::pair<const char*, std::vector<int32_t>> cases[] = {{"dup", {1, 2, 4}}, {"x", {3}}, {"name", {0}}};
    for (const auto& [text, rows] : cases) EXPECT_EQ(wholeCellRows(handle, text, 1), rows) << text;
    ss_destroy(handle);
}

// A long column is read for its index in slices of rows: the rows at the
// slices' edges are found where they are, each once.
TEST_F(CApiTest, IndexedLoadOfALongColumnFindsTheRowsAtEverySliceEdge) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    std::string text = "id,name\n";
    // Each data row n holds the text "r" + n, so a find has exactly one right answer, and a
    // shifted or repeated row at an edge shows at once.
    for (int row = 1; row <= 70000; ++row) text += std::to_string(row) + ",r" + std::to_string(row) + "\n";
    auto flow = newFlow();
    loadIndexed(flow.get(), handle, writeFile("long.csv", text));
    ASSERT_EQ(ss_has_column_index(handle, 1), 1);
    // The rows lie around 32768 and 65536, plus the first ones and the last. The whole-cell match
    // matters: "r1" is also part of "r10".
    for (int32_t row : {1, 2, 32767, 32768, 32769, 32770, 65536, 65537, 65538, 70000})
        EXPECT_EQ(wholeCellRows(handle, "r" + std::to_string(row), 1), std::vector<int32_t>{row}) << row;
    ss_destroy(handle);
}

// Cancels its operation at the first record of the parsing phase.
struct CancelWhileParsing {
    // The callback runs while the test thread is still storing the operation, so the shared fields
    // are atomic. Until the target is set, the callback finds null and lets the record pass.
    std::atomic<AsyncOperation*> target{nullptr};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> sawSwap{false};

    static void callback(const SS_CSVLoadStatus* status, void* user) {
        auto* self = static_cast<CancelWhileParsing*>(user);
        if (status->csv_phase_complete) self->sawSwap = true;
        AsyncOperation* op = self->target.load();
        // The exchange stands last in the condition, so the flag is set only when a cancel really
        // follows, and only the first fitting record sends one.
        if (op && status->progress >= 0.1f && status->progress < 0.95f && !self->cancelled.exchange(true))
            ss_async_cancel(op);
    }
};

TEST_F(CApiTest, CancelWhileParsingKeepsOldTable) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(ss_load_csv(handle, writeFile("old.csv", "k,v\nold,1\n").c_str()), 0);
    // The file must be large: parsing has to go on reporting after the start has returned and the
    // target has been stored, or there is nothing left to cancel.
    std::string big = writeLargeFile("big.csv", 400000);

    CancelWhileParsing cancel;
    SS_CSVLoadParams params{};
    params.file_path = big.c_str();
    params.flags = 1;
    params.callback = &CancelWhileParsing::callback;
    params.user_data = &cancel;
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_load_csv_async(handle, &params, &op), 0);
    cancel.target = op;
    int32_t result = load_flow_wait(op);
    ss_async_destroy(op);

    ASSERT_TRUE(cancel.cancelled) << "the import reported no progress to cancel at";
    // A load cancelled while parsing ends with -11, no record reports the CSV phase as complete,
    // and the old table stays readable.
    EXPECT_EQ(result, -11);
    EXPECT_FALSE(cancel.sawSwap);
    EXPECT_EQ(cellText(handle, 1, 0), "old");
    // A cancel is the caller's own wish, so it is not stored as an error on the handle.
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
    ss_destroy(handle);
}

// Cancels its operation at the record that opens the index phase.
// Keeps the last record it saw.
struct CancelAtIndexPhase {
    std::atomic<AsyncOperation*> target{nullptr};
    std::atomic<bool> cancelled{false};
    SS_CSVLoadStatus last{};

    static void callback(const SS_CSVLoadStatus* status, void* user) {
        auto* self = static_cast<CancelAtIndexPhase*>(user);
        // The copy comes before the early return, so the last record is kept even after the
        // cancel. The field is not atomic and is read only once the operation has been destroyed.
        self->last = *status;
        if (status->total_columns == 0 || status->indexing_complete || self->cancelled.exchange(true)) return;
        AsyncOperation* op;
        while (!(op = self->target.load())) std::this_thread::yield();  // published right after the start
        // The worker is held in this callback until the cancel is sent, so no column has been
        // indexed yet. That makes the count of 0 in the test certain.
        ss_async_cancel(op);
    }
};

TEST_F(CApiTest, CancelDuringIndexPhaseReportsRealCount) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    std::string path = writeFile("three.csv", "id,name,amount\n1,ann,2.5\n2,bob,3.5\n");
    auto flow = newFlow();
    CancelAtIndexPhase cancel;
    SS_CSVLoadParams params{};
    params.file_path = path.c_str();
    params.flags = 1;
    params.callback = &CancelAtIndexPhase::callback;
    params.user_data = &cancel;
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_load_csv_async(handle, &params, &op), 0);
    cancel.target = op;
    EXPECT_EQ(load_flow_wait(op), 0);  // the table was loaded; only indexing stopped
    ss_async_destroy(op);
    ASSERT_TRUE(cancel.cancelled);
    EXPECT_STREQ(cancel.last.status_message, "Indexing cancelled: 0/3 columns");
    // The flag says that the index phase is over, not that all columns have an index; the two
    // counts tell how far it came.
    EXPECT_TRUE(cancel.last.indexing_complete);
    EXPECT_EQ(cancel.last.indexed_columns, 0);
    EXPECT_EQ(cancel.last.total_columns, 3);
    EXPECT_EQ(cellText(handle, 2, 1), "bob");
    ss_destroy(handle);
}

TEST_F(CApiTest, FailedImportKeepsOldTable) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(ss_load_csv(handle, writeFile("old.csv", "k,v\nold,1\n").c_str()), 0);
    // A folder exists but cannot be imported.
    fs::create_directories(dir_ / "folder.csv");
    std::string folder = (dir_ / "folder.csv").string();

    EXPECT_EQ(ss_load_csv(handle, folder.c_str()), -6);
    EXPECT_EQ(ss_get_last_error_code(handle), -6);
    EXPECT_NE(std::string(ss_get_last_error(handle)), "");
    EXPECT_EQ(cellText(handle, 1, 0), "old");

    auto flow = newFlow();
    AsyncOperation* op = nullptr;
    // Unlike a missing file, a folder passes the check at the start, so an operation is created
    // and the failure appears as its result, -6.
    ASSERT_EQ(load_flow_start(flow.get(), handle, folder.c_str(), 0, &op), 0);
    EXPECT_EQ(load_flow_wait(op), -6);
    ss_async_destroy(op);
    // The worker's failure is also stored on the handle, where the caller finds it after the
    // operation is gone.
    EXPECT_EQ(ss_get_last_error_code(handle), -6);
    EXPECT_EQ(cellText(handle, 1, 0), "old");

    // A later successful load clears the error at entry.
    ASSERT_EQ(ss_load_csv(handle, writeFile("new.csv", "k,v\nnew,2\n").c_str()), 0);
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
    EXPECT_EQ(cellText(handle, 1, 0), "new");
    ss_destroy(handle);
}

TEST_F(CApiTest, ImportWarningsReachTheLog) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    std::string header;
    // Builds "c0,c1,...,c704"; only the first column goes without a leading comma. The same line
    // then serves as the single data row.
    for (int column = 0; column < 705; ++column) header += (column ? ",c" : "c") + std::to_string(column);
    std::string path = writeFile("wide.csv", header + "\n" + header + "\n");
    ::testing::internal::CaptureStdout();
    int32_t code = ss_load_csv(handle, path.c_str());
    std::string log = ::testing::internal::GetCapturedStdout();
    // A warning does not fail the load: it goes to the standard output and the code stays 0.
    EXPECT_EQ(code, 0);
    EXPECT_NE(log.find("[LoadCSV] Import warning: "), std::string::npos);
    ss_destroy(handle);
}

TEST_F(CApiTest, DestroyDuringLoadsWaitsForTheLastOperation) {
    // Large enough that the loads should still be running when the handle is destroyed.
    std::string big = writeLargeFile("big.csv", 200000);
    for (int operations : {1, 2}) {
        SS_Spreadsheet* handle = ss_create();
        ASSERT_NE(handle, nullptr);
        std::vector<AsyncOperation*> ops;
        std::vector<std::unique_ptr<LoadFlow>> flows;
        // With two operations on one handle, the test can tell whether the first or the last one
        // releases it.
        for (int i = 0; i < operations; ++i) {
            flows.push_back(newFlow());
            AsyncOperation* op = nullptr;
            ASSERT_EQ(load_flow_start(flows.back().get(), handle, big.c_str(), 1, &op), 0);
            ops.push_back(op);
        }
        ::testing::internal::CaptureStdout();
        // Returns while the loads still hold the handle: it only marks the handle for destruction.
        // The caller must not use the handle after this, but still owns the operations.
        ss_destroy(handle);
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("setting pendingDestroy flag"), std::string::npos);
        EXPECT_EQ(log.find("destroyed successfully"), std::string::npos);

        for (size_t i = 0; i < ops.size(); ++i) {
            // Destroying the handle cancels its loads, so each operation ends with -11 and can
            // still be waited for.
            EXPECT_EQ(load_flow_wait(ops[i]), -11) << operations;
            ::testing::internal::CaptureStdout();
            ss_async_destroy(ops[i]);
            log = ::testing::internal::GetCapturedStdout();
            // Only the destroy of the last operation may free the handle; an earlier release would
            // leave the other operation with a dangling one.
            bool lastOne = i + 1 == ops.size();
            EXPECT_EQ(log.find("destroyed successfully") != std::string::npos, lastOne) << operations << "/" << i;
        }
    }
}

TEST_F(CApiTest, DestroyingARunningOperationCancelsAndJoinsIt) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    std::string big = writeLargeFile("big.csv", 200000);
    auto flow = newFlow();
    AsyncOperation* op = nullptr;
    ASSERT_EQ(load_flow_start(flow.get(), handle, big.c_str(), 1, &op), 0);
    ss_async_destroy(op);  // returns only once the worker has ended
    int calls = flow->total_calls;
    // Gives a worker that had wrongly survived the time to make another callback, which the count
    // would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(flow->total_calls, calls);
    ss_destroy(handle);
}

}  // namespace
