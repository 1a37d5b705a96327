// Saves and writes sharing the handle's lock: a save never starts inside a
// write that lets readers in between its blocks, and a cell edit made while
// a save reads the table does not wait for it, is shown at once, and is
// made (as its own undo step) when the save is done; the file holds one
// state the table had.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "c_api_fixture.h"
#include "search_support.h"
#include "spreadsheet/services/persistence/persistence_service.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
using c_api_test::textRecord;
using c_api_test::wrapperOf;
using spreadsheet::c_api::ExportHold;
using spreadsheet::c_api::HandleLock;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string cellText(SS_Spreadsheet* handle, int row, int column) {
    SS_CellValue value{};
    EXPECT_EQ(ss_get_cell(handle, row, column, &value), SS_OK);
    return value.text;
}

// What the table itself holds at a cell, read past every queue; the caller
// holds a side of the handle's lock.
std::string storedText(SS_Spreadsheet* handle, int row, int column) {
    return wrapperOf(handle)->activeSheet->getCellValue(spreadsheet::core::types::CellAddress(row, column)).toString();
}

// A bound only against a hang: what is waited for does not depend on time.
constexpr auto kHang = std::chrono::seconds(120);

TEST(HandleLockTest, AReaderOfAWholeStateWaitsForAWriterThatLetsReadersInBetweenItsSteps) {
    HandleLock lock;
    std::unique_lock<HandleLock> writer(lock);
    std::atomic<bool> read = false, wholeRead = false;
    std::thread reader([&] {
        std::shared_lock<HandleLock> hold(lock);
        read = true;
    });
    std::thread wholeReader([&] {
        lock.lockSharedBetweenWrites();
        wholeRead = true;
        lock.unlock_shared();
    });
    const auto limit = std::chrono::steady_clock::now() + kHang;
    while (!read && std::chrono::steady_clock::now() < limit) lock.yieldToReaders();
    EXPECT_TRUE(read);
    for (int i = 0; i < 20; ++i) lock.yieldToReaders();
    EXPECT_FALSE(wholeRead);
    writer.unlock();
    reader.join();
    wholeReader.join();
    EXPECT_TRUE(wholeRead);
}

TEST(HandleLockTest, TheNextWriterMakesWhatWasAskedForOnceBeforeItsOwnChange) {
    HandleLock lock;
    int calls = 0;
    auto count = [](void* context) { ++*static_cast<int*>(context); };
    lock.callOnNextWriter(count, &calls);
    {
        std::shared_lock<HandleLock> reader(lock);
    }
    EXPECT_EQ(calls, 0);
    {
        std::unique_lock<HandleLock> writer(lock);
        EXPECT_EQ(calls, 1);
    }
    {
        std::unique_lock<HandleLock> writer(lock);
    }
    EXPECT_EQ(calls, 1);
    lock.callOnNextWriter(count, &calls);
    ASSERT_TRUE(lock.try_lock());
    EXPECT_EQ(calls, 2);
    lock.unlock();
}

// An edit during a save: checked and shown at once, made after the save in
// the order given, each its own undo step; the save's table is untouched.
TEST_F(CApiTest, AnEditWhileASaveReadsIsQueuedShownAndMadeAfterIt) {
    SS_Spreadsheet* handle = loadCsv("id,v\n0,a\n1,b\n2,c\n");
    ASSERT_EQ(ss_set_cell_text(handle, 3, 1, "before"), SS_OK);
    std::optional<ExportHold> save(std::in_place, wrapperOf(handle));

    // On another thread, as the window's: the edit must not wait for the save.
    auto edits = std::async(std::launch::async, [&] {
        std::vector<int32_t> codes;
        codes.push_back(ss_set_cell_text(handle, 2, 1, "B2"));
        codes.push_back(ss_set_cell_text(handle, 2, 1, "B3"));
        codes.push_back(ss_clear_cell(handle, 1, 1));
        codes.push_back(ss_set_cell_number(handle, 3, 0, 7.5));
        // Refused at once, never queued: past the last column, bad text.
        codes.push_back(ss_set_cell_text(handle, 1, 800, "x"));
        codes.push_back(ss_set_cell_text(handle, 1, 1, "\xff"));
        return codes;
    });
    ASSERT_EQ(edits.wait_for(kHang), std::future_status::ready) << "an edit waited for the save";
    EXPECT_EQ(edits.get(), (std::vector<int32_t>{SS_OK, SS_OK, SS_OK, SS_OK, SS_ERROR_OPERATION_FAILED,
                                                  SS_ERROR_PARSE}));

    // Readers see the edits; the table the save reads does not hold them.
    EXPECT_EQ(cellText(handle, 2, 1), "B3");
    EXPECT_EQ(cellText(handle, 1, 1), "");
    EXPECT_EQ(cellText(handle, 3, 0), "7.5");
    SS_Range range{1, 0, 3, 1};
    SS_CellValue values[6] = {};
    int32_t count = 0;
    ASSERT_EQ(ss_get_range_values(handle, &range, values, 6, &count), SS_OK);
    ASSERT_EQ(count, 6);
    EXPECT_EQ(values[1].type, SS_VALUE_EMPTY);
    EXPECT_STREQ(values[3].text, "B3");
    EXPECT_EQ(values[4].type, SS_VALUE_NUMBER);
    EXPECT_STREQ(values[5].text, "before");
    char shown[32];
    ASSERT_EQ(ss_get_cell_formatted(handle, 2, 1, shown, sizeof shown), SS_OK);
    EXPECT_STREQ(shown, "B3");
    EXPECT_EQ(storedText(handle, 2, 1), "b");
    EXPECT_EQ(storedText(handle, 1, 1), "a");
    EXPECT_EQ(ss_can_undo(handle), 1);

    save.reset();
    {
        std::shared_lock<HandleLock> reader(wrapperOf(handle)->dataLock);
        EXPECT_EQ(storedText(handle, 2, 1), "B3");
        EXPECT_EQ(storedText(handle, 1, 1), "");
    }
    // Undo takes the edits back one at a time, newest first.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"B3", ""}, {"B3", "a"}, {"B2", "a"}, {"b", "a"}};
    EXPECT_EQ(cellText(handle, 3, 0), "7.5");
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(cellText(handle, 3, 0), "2");
    for (const auto& [atTwo, atOne] : steps) {
        EXPECT_EQ(cellText(handle, 2, 1), atTwo);
        EXPECT_EQ(cellText(handle, 1, 1), atOne);
        if (atTwo == "b") break;
        ASSERT_EQ(ss_undo(handle), SS_OK);
    }
    EXPECT_EQ(cellText(handle, 3, 1), "before");
    ASSERT_EQ(ss_redo(handle), SS_OK);
    EXPECT_EQ(cellText(handle, 2, 1), "B2");
}

// An undo of a queued edit takes it out of the queue at once; after the
// save the edit waits among the redo steps, as it would have.
TEST_F(CApiTest, AnUndoOfAQueuedEditTakesItBackAtOnce) {
    SS_Spreadsheet* handle = loadCsv("id,v\n0,a\n1,b\n");
    ASSERT_EQ(ss_set_cell_text(handle, 1, 1, "first"), SS_OK);
    std::optional<ExportHold> save(std::in_place, wrapperOf(handle));
    auto edits = std::async(std::launch::async, [&] {
        std::vector<int32_t> codes{ss_set_cell_text(handle, 2, 1, "queued"), ss_undo(handle)};
        return codes;
    });
    ASSERT_EQ(edits.wait_for(kHang), std::future_status::ready) << "the undo waited for the save";
    EXPECT_EQ(edits.get(), (std::vector<int32_t>{SS_OK, SS_OK}));
    EXPECT_EQ(cellText(handle, 2, 1), "b");
    EXPECT_EQ(ss_can_redo(handle), 1);
    save.reset();
    EXPECT_EQ(cellText(handle, 2, 1), "b");
    EXPECT_EQ(cellText(handle, 1, 1), "first");
    ASSERT_EQ(ss_redo(handle), SS_OK);
    EXPECT_EQ(cellText(handle, 2, 1), "queued");
    ASSERT_EQ(ss_undo(handle), SS_OK);
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(cellText(handle, 1, 1), "a");
}

// Saves of a real table while edits come: every file holds the table as it
// was with the first k edits made, for some k, and the table ends with all.
TEST_F(CApiTest, SavesDuringEditsEachHoldOneStateOfTheTable) {
    constexpr int kRows = 60000;
    std::string content = "id,v\n";
    for (int row = 1; row <= kRows; ++row) content += std::to_string(row) + ",v" + std::to_string(row) + "\n";
    SS_Spreadsheet* handle = loadCsv(content);
    ASSERT_EQ(ss_cache_set_enabled(handle, 0), SS_OK);
    constexpr int kEdits = 40;
    auto editedRow = [](int i) { return 1 + (i * 1499) % kRows; };
    for (int round = 0; round < 3; ++round) {
        const std::string path = (dir_ / ("saved" + std::to_string(round) + ".csv")).string();
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_save_csv_async(handle, path.c_str(), 0, &op), SS_OK);
        for (int i = 0; i < kEdits; ++i) {
            const std::string text = "r" + std::to_string(round) + "e" + std::to_string(i);
            ASSERT_EQ(ss_set_cell_text(handle, editedRow(i), 1, text.c_str()), SS_OK) << ss_get_last_error(handle);
        }
        while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(ss_async_get_result(op), SS_OK);
        ss_async_destroy(op);
        const std::string saved = readAll(path);
        int made = 0;
        bool prefix = true;
        for (int i = 0; i < kEdits; ++i) {
            const std::string line = "\n" + std::to_string(editedRow(i)) + ",r" + std::to_string(round) + "e" +
                                     std::to_string(i) + "\n";
            const bool present = saved.find(line) != std::string::npos;
            if (present && made != i) prefix = false;
            if (present) ++made;
        }
        EXPECT_TRUE(prefix) << "round " << round << ": the file holds edits out of order";
        EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), kRows + 1);
        for (int i = 0; i < kEdits; ++i)
            EXPECT_EQ(cellText(handle, editedRow(i), 1), "r" + std::to_string(round) + "e" + std::to_string(i));
    }
}

// Saves in a loop on other threads while Replace All writes its cells in
// blocks with readers let in between: each file holds none of the
// replacements or all of them, never a part.
TEST_F(CApiTest, ASaveRacingAReplaceAllInBlocksWritesNoneOrAllOfIt) {
    // Over 200,000 rows, so that the replace writes in three blocks of rows.
    constexpr int kRows = 250000;
    constexpr int kStride = 100;
    std::string content = "id,v\n";
    content.reserve(static_cast<size_t>(kRows) * 14);
    for (int row = 1; row <= kRows; ++row) content += std::to_string(row) + (row % kStride == 0 ? ",aa\n" : ",z\n");
    SS_Spreadsheet* handle = loadCsv(content);
    ASSERT_EQ(ss_cache_set_enabled(handle, 0), SS_OK);
    constexpr int kCells = kRows / kStride;

    std::atomic<bool> stop = false;
    std::mutex countsMutex;
    std::set<long> counts;
    std::atomic<int> saves = 0;
    std::vector<std::thread> savers;
    for (int t = 0; t < 2; ++t) {
        savers.emplace_back([&, t] {
            const std::string path = (dir_ / ("loop" + std::to_string(t) + ".csv")).string();
            while (!stop) {
                if (ss_save_csv(handle, path.c_str()) != SS_OK) continue;
                const std::string saved = readAll(path);
                long replaced = 0;
                for (size_t at = saved.find(",bb\n"); at != std::string::npos; at = saved.find(",bb\n", at + 1))
                    ++replaced;
                std::lock_guard<std::mutex> guard(countsMutex);
                counts.insert(replaced);
                ++saves;
            }
        });
    }
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, 1, -1, 1};
    for (int round = 0; round < 12; ++round) {
        const bool forth = round % 2 == 0;
        int count = 0;
        ASSERT_EQ(ss_replace_all(handle, forth ? "aa" : "bb", forth ? "bb" : "aa", &options, &count), SS_OK);
        ASSERT_EQ(count, kCells);
        // A save of the new state before the next round: each saver may
        // still count one that ended before the replace.
        const int seen = saves.load();
        while (saves.load() < seen + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& saver : savers) saver.join();
    for (long replaced : counts) EXPECT_TRUE(replaced == 0 || replaced == kCells) << "a file held " << replaced;
    EXPECT_EQ(counts, (std::set<long>{0, kCells}));
}

// ---- Writes other than single cells while a save reads the table.

// A save pinned at its start: the reader side held as a save holds it; the
// file is written from the table the save reads, when the test says.
class PinnedSave {
public:
    explicit PinnedSave(SS_Spreadsheet* handle) : handle_(handle), hold_(std::in_place, wrapperOf(handle)) {}
    void write(const std::string& path) {
        spreadsheet::services::persistence::PersistenceService writer;
        ASSERT_TRUE(writer.exportSheetCSV(wrapperOf(handle_)->activeSheet.get(), path).isOk());
    }
    void end() { hold_.reset(); }

private:
    SS_Spreadsheet* handle_;
    std::optional<ExportHold> hold_;
};

// Every cell of rows 1..rows, columns 0..1, as readers are shown them.
std::vector<std::string> shownTable(SS_Spreadsheet* handle, int rows) {
    std::vector<std::string> cells;
    for (int row = 1; row <= rows; ++row)
        for (int column = 0; column < 2; ++column) cells.push_back(cellText(handle, row, column));
    return cells;
}

// Runs calls on another thread, as the window's, and gives their codes; a
// call that waited for the save would hold it past the bound (then `save`,
// when given, is ended so that the calls can finish).
std::vector<int32_t> without(const std::function<std::vector<int32_t>()>& calls, PinnedSave* save = nullptr) {
    auto done = std::async(std::launch::async, calls);
    if (done.wait_for(kHang) != std::future_status::ready) {
        ADD_FAILURE() << "a call waited for the save";
        if (!save) return {};
        save->end();
    }
    return done.get();
}

// True once a change waits on its worker for the save to end.
bool changeWaitsForTheSave(SS_Spreadsheet* handle) {
    auto& edits = wrapperOf(handle)->exportEdits;
    const auto limit = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < limit) {
        {
            std::lock_guard<std::mutex> gate(edits.gate);
            if (edits.writersWaiting > 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

const char* const kSmallTable = "id,v\n1,a\n2,aa\n3,b\n4,aa\n";

// A paste and a delete of cells during a save, as the window makes them
// (batches of range and cell writes): shown at once, the file holds the
// table as it was when the save started, each is one undo step after it.
TEST_F(CApiTest, APasteAndADeleteDuringASaveAreQueuedAsOneStepEach) {
    SS_Spreadsheet* handle = loadCsv(kSmallTable);
    const std::vector<std::string> start = shownTable(handle, 4);
    const std::string path = (dir_ / "saved.csv").string();
    PinnedSave save(handle);
    const std::string longText(200, 'L');
    const std::vector<int32_t> codes = without([&] {
        std::vector<int32_t> out;
        out.push_back(ss_begin_batch(handle, "Paste"));
        const SS_CellValue block[4] = {textRecord("p1"), textRecord("p2"), textRecord("p3"), textRecord("p4")};
        const SS_Range range{1, 0, 2, 1};
        out.push_back(ss_set_range_values(handle, &range, block, 4));
        out.push_back(ss_set_cell_text(handle, 3, 1, longText.c_str()));
        out.push_back(ss_end_batch(handle));
        out.push_back(ss_begin_batch(handle, "Delete cells"));
        out.push_back(ss_set_cell_text(handle, 2, 0, ""));
        out.push_back(ss_set_cell_text(handle, 4, 1, ""));
        out.push_back(ss_end_batch(handle));
        return out;
    });
    EXPECT_EQ(codes, std::vector<int32_t>(8, SS_OK));
    const std::vector<std::string> pasted = {"p1", "p2", "p3", "p4", "3", longText, "4", "aa"};
    const std::vector<std::string> deleted = {"p1", "p2", "", "p4", "3", longText, "4", ""};
    EXPECT_EQ(shownTable(handle, 4), deleted);
    EXPECT_EQ(storedText(handle, 1, 0), "1");
    save.write(path);
    save.end();
    EXPECT_EQ(readAll(path), readAll((dir_ / "table.csv").string()));
    EXPECT_EQ(shownTable(handle, 4), deleted);
    {
        std::shared_lock<HandleLock> reader(wrapperOf(handle)->dataLock);
        EXPECT_EQ(storedText(handle, 3, 1), longText);
    }
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(shownTable(handle, 4), pasted);
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(shownTable(handle, 4), start);
    ASSERT_EQ(ss_redo(handle), SS_OK);
    ASSERT_EQ(ss_redo(handle), SS_OK);
    EXPECT_EQ(shownTable(handle, 4), deleted);
}

// Undo and redo of queued steps while the save runs: the queue and what is
// shown follow at once, and after the save the history holds the steps as
// if they had been made and taken back then.
TEST_F(CApiTest, UndoAndRedoOfQueuedStepsFollowAtOnceAndLeaveTheHistoryAsIfMadeThen) {
    SS_Spreadsheet* handle = loadCsv(kSmallTable);
    ASSERT_EQ(ss_set_cell_text(handle, 1, 1, "before"), SS_OK);
    const std::vector<std::string> start = shownTable(handle, 4);
    PinnedSave save(handle);
    std::vector<std::vector<std::string>> seen;
    const std::vector<int32_t> codes = without([&] {
        std::vector<int32_t> out;
        out.push_back(ss_set_cell_text(handle, 2, 1, "A"));
        const SS_CellValue block[2] = {textRecord("B1"), textRecord("B2")};
        const SS_Range range{3, 1, 4, 1};
        out.push_back(ss_set_range_values(handle, &range, block, 2));
        seen.push_back(shownTable(handle, 4));
        out.push_back(ss_undo(handle));
        seen.push_back(shownTable(handle, 4));
        out.push_back(ss_undo(handle));
        seen.push_back(shownTable(handle, 4));
        out.push_back(ss_redo(handle));
        seen.push_back(shownTable(handle, 4));
        out.push_back(ss_can_undo(handle));
        out.push_back(ss_can_redo(handle));
        return out;
    });
    EXPECT_EQ(codes, (std::vector<int32_t>{SS_OK, SS_OK, SS_OK, SS_OK, SS_OK, 1, 1}));
    const std::vector<std::string> withA = {"1", "before", "2", "A", "3", "b", "4", "aa"};
    const std::vector<std::string> withB = {"1", "before", "2", "A", "3", "B1", "4", "B2"};
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], withB);
    EXPECT_EQ(seen[1], withA);
    EXPECT_EQ(seen[2], start);
    EXPECT_EQ(seen[3], withA);
    save.end();
    EXPECT_EQ(shownTable(handle, 4), withA);
    ASSERT_EQ(ss_redo(handle), SS_OK);
    EXPECT_EQ(shownTable(handle, 4), withB);
    ASSERT_EQ(ss_undo(handle), SS_OK);
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(shownTable(handle, 4), start);
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(cellText(handle, 1, 1), "a");
}

// An undo of a step made before the save cannot be shown before it is
// made: it waits on its worker for the save, readers go on meanwhile,
// edits are refused rather than queued ahead of it, and it undoes exactly
// that step once the save ended.
TEST_F(CApiTest, AnUndoOfAnEarlierStepWaitsForTheSaveOnItsWorker) {
    SS_Spreadsheet* handle = loadCsv(kSmallTable);
    ASSERT_EQ(ss_set_cell_text(handle, 1, 1, "x"), SS_OK);
    const std::string path = (dir_ / "saved.csv").string();
    PinnedSave save(handle);
    AsyncOperation* undo = nullptr;
    ASSERT_EQ(ss_undo_async(handle, &undo), SS_OK);
    ASSERT_TRUE(changeWaitsForTheSave(handle));
    const std::vector<int32_t> codes = without([&] {
        SS_CellValue value{};
        std::vector<int32_t> out{ss_get_cell(handle, 1, 1, &value), ss_set_cell_text(handle, 2, 1, "late")};
        EXPECT_STREQ(value.text, "x");
        return out;
    });
    EXPECT_EQ(codes, (std::vector<int32_t>{SS_OK, SS_ERROR_OPERATION_FAILED}));
    EXPECT_EQ(ss_async_is_complete(undo), 0);
    save.write(path);
    save.end();
    while (!ss_async_is_complete(undo)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ss_async_get_result(undo), SS_OK);
    ss_async_destroy(undo);
    EXPECT_NE(readAll(path).find("\n1,x\n"), std::string::npos);
    EXPECT_EQ(cellText(handle, 1, 1), "a");
    EXPECT_EQ(cellText(handle, 2, 1), "aa");
    ASSERT_EQ(ss_redo(handle), SS_OK);
    EXPECT_EQ(cellText(handle, 1, 1), "x");
}

// Rows deleted on the worker while a save reads the table go once the save
// ended, as one undo step (the file holds them); one cancelled while it
// waits deletes nothing. A call without rows or a place for the operation
// makes none.
TEST_F(CApiTest, ARowDeletionOnTheWorkerWaitsForTheSaveOrEndsUndoneWhenCancelled) {
    SS_Spreadsheet* handle = loadCsv(kSmallTable);
    const int32_t rows[] = {3, 1};
    AsyncOperation* none = nullptr;
    EXPECT_EQ(ss_delete_rows_batch_async(handle, nullptr, 2, &none), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_delete_rows_batch_async(handle, rows, 0, &none), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_delete_rows_batch_async(handle, rows, 2, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(none, nullptr);

    const std::string path = (dir_ / "saved.csv").string();
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "made after the save");
        PinnedSave save(handle);
        AsyncOperation* deletion = nullptr;
        ASSERT_EQ(ss_delete_rows_batch_async(handle, rows, 2, &deletion), SS_OK);
        ASSERT_TRUE(changeWaitsForTheSave(handle));
        EXPECT_EQ(without([&] { return std::vector<int32_t>{ss_set_cell_text(handle, 2, 1, "late")}; }),
                  std::vector<int32_t>{SS_ERROR_OPERATION_FAILED});
        if (cancel) {
            // Ended while the save still runs.
            ss_async_cancel(deletion);
            while (!ss_async_is_complete(deletion)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        save.write(path);
        save.end();
        while (!ss_async_is_complete(deletion)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(ss_async_get_result(deletion), cancel ? SS_ERROR_CANCELLED : SS_OK);
        ss_async_destroy(deletion);
        EXPECT_EQ(readAll(path), readAll((dir_ / "table.csv").string()));
        const std::vector<std::string> kept = {"2", "aa", "4", "aa", "", ""};
        const std::vector<std::string> all = {"1", "a", "2", "aa", "3", "b"};
        EXPECT_EQ(shownTable(handle, 3), cancel ? all : kept);
    }
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(shownTable(handle, 4), (std::vector<std::string>{"1", "a", "2", "aa", "3", "b", "4", "aa"}));
}

// A Replace All started during a save after a queued edit replaces once
// the save ended, the queued edit's cell included, as one undo step; a
// filter started meanwhile judges the rows as they are then.
TEST_F(CApiTest, AReplaceAllAndAFilterStartedDuringASaveComeAfterItAndItsQueuedEdits) {
    SS_Spreadsheet* handle = loadCsv(kSmallTable);
    const std::string path = (dir_ / "saved.csv").string();
    PinnedSave save(handle);
    EXPECT_EQ(without([&] { return std::vector<int32_t>{ss_set_cell_text(handle, 3, 1, "aa")}; }),
              std::vector<int32_t>{SS_OK});
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, 1, -1, 1};
    AsyncOperation* replace = nullptr;
    ASSERT_EQ(ss_replace_all_async(handle, "aa", "bb", &options, nullptr, nullptr, &replace), SS_OK);
    ASSERT_TRUE(changeWaitsForTheSave(handle));
    AsyncOperation* filter = nullptr;
    ASSERT_EQ(ss_filter_apply_async(handle, 1, "bb", &filter), SS_OK);
    EXPECT_EQ(shownTable(handle, 4), (std::vector<std::string>{"1", "a", "2", "aa", "3", "aa", "4", "aa"}));
    save.write(path);
    save.end();
    for (AsyncOperation* op : {replace, filter})
        while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ss_async_get_result(replace), SS_OK);
    EXPECT_EQ(ss_async_get_replace_count(replace), 3);
    EXPECT_EQ(ss_async_get_result(filter), SS_OK);
    ss_async_destroy(replace);
    ss_async_destroy(filter);
    EXPECT_EQ(readAll(path), readAll((dir_ / "table.csv").string()));
    int32_t rows[8] = {};
    int32_t count = 0;
    ASSERT_EQ(ss_get_visible_rows(handle, rows, 8, &count), SS_OK);
    EXPECT_EQ(std::vector<int32_t>(rows, rows + count), (std::vector<int32_t>{0, 2, 3, 4}));
    ASSERT_EQ(ss_filter_clear_all(handle), SS_OK);
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(shownTable(handle, 4), (std::vector<std::string>{"1", "a", "2", "aa", "3", "aa", "4", "aa"}));
    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(cellText(handle, 3, 1), "b");
}

// A filter started during a save judges the rows once it ended; edits made
// meanwhile are queued, not refused, and the filter judges them as made.
TEST_F(CApiTest, EditsDuringASaveAreQueuedWhileAFilterWaitsForIt) {
    SS_Spreadsheet* handle = loadCsv(kSmallTable);
    PinnedSave save(handle);
    AsyncOperation* filter = nullptr;
    ASSERT_EQ(ss_filter_apply_async(handle, 1, "aa", &filter), SS_OK);
    EXPECT_EQ(without([&] { return std::vector<int32_t>{ss_set_cell_text(handle, 1, 1, "aa")}; }),
              std::vector<int32_t>{SS_OK});
    EXPECT_EQ(cellText(handle, 1, 1), "aa");
    save.end();
    while (!ss_async_is_complete(filter)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ss_async_get_result(filter), SS_OK);
    ss_async_destroy(filter);
    int32_t rows[8] = {};
    int32_t count = 0;
    ASSERT_EQ(ss_get_visible_rows(handle, rows, 8, &count), SS_OK);
    EXPECT_EQ(std::vector<int32_t>(rows, rows + count), (std::vector<int32_t>{0, 1, 2, 4}));
}

// What the search box asks before and for each search answers beside a
// running save, unless it changes something.
TEST_F(CApiTest, ASearchOfAColumnDoesNotWaitForASave) {
    SS_Spreadsheet* handle = loadCsv(kSmallTable);
    ASSERT_EQ(ss_search_set_include_hidden_rows(handle, 1), SS_OK);
    PinnedSave save(handle);
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, 1, -1, 1};
    SS_SearchResult found[8] = {};
    int32_t count = 0;
    EXPECT_EQ(without([&] {
                  return std::vector<int32_t>{ss_search_set_include_hidden_rows(handle, 1),
                                              ss_find_in_column(handle, "aa", 1, &options, found, 8, &count)};
              }),
              (std::vector<int32_t>{SS_OK, SS_OK}));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(found[0].row, 2);
    EXPECT_EQ(found[1].row, 4);
    save.end();
}

// ---- Answers that read the table while edits are queued.

// Rows of a column's hits, through each exact-search road; every road must
// answer from the table as readers are shown it.
struct SearchAnswers {
    std::vector<int32_t> inColumn, findAll, findAllAsync, findNext;
};

SearchAnswers searchRows(SS_Spreadsheet* handle, const std::string& text, int column) {
    SearchAnswers answers;
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, column, -1, column};
    SS_SearchResult found[16] = {};
    int32_t count = 0;
    EXPECT_EQ(ss_find_in_column(handle, text.c_str(), column, &options, found, 16, &count), SS_OK);
    for (int i = 0; i < count; ++i) answers.inColumn.push_back(found[i].row);
    // find-all's range needs its end row: the whole sheet, then this column.
    SS_SearchOptions whole = options;
    whole.search_range = {-1, -1, -1, -1};
    EXPECT_EQ(ss_find_all(handle, text.c_str(), &whole, found, 16, &count), SS_OK);
    for (int i = 0; i < count; ++i)
        if (found[i].col == column) answers.findAll.push_back(found[i].row);
    AsyncOperation* op = nullptr;
    EXPECT_EQ(ss_find_all_async(handle, text.c_str(), &options, &op), SS_OK);
    while (op && !ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (op) {
        EXPECT_EQ(ss_async_get_search_results(op, found, 16, &count), SS_OK);
        for (int i = 0; i < count; ++i) answers.findAllAsync.push_back(found[i].row);
        ss_async_destroy(op);
    }
    SS_SearchResult hit{};
    for (int32_t row = -1, col = -1; ss_find_next(handle, text.c_str(), row, col, &whole, &hit) == SS_OK;) {
        if (hit.col == column) answers.findNext.push_back(hit.row);
        row = hit.row;
        col = hit.col;
    }
    return answers;
}

// A paste and a delete queued during a save are found by every exact
// search at once, an indexed column included, and a cell whose queued value
// no longer matches is not; a row written past the last is found and
// counted among the visible rows; after the save the table answers the same.
TEST_F(CApiTest, ExactSearchesDuringASaveSeeQueuedEdits) {
    SS_Spreadsheet* handle = loadCsv("id,v\n1,a\n2,aa\n3,b\n4,aa\n5,Zz\n");
    ASSERT_EQ(ss_build_basic_index_column(handle, 1), SS_OK) << ss_get_last_error(handle);
    PinnedSave save(handle);
    EXPECT_EQ(without([&] {
                  const SS_CellValue block[2] = {textRecord("zz"), textRecord("q")};
                  const SS_Range range{1, 1, 2, 1};
                  return std::vector<int32_t>{ss_begin_batch(handle, "Paste"), ss_set_range_values(handle, &range, block, 2),
                                              ss_end_batch(handle), ss_set_cell_text(handle, 6, 1, "aa"),
                                              ss_set_cell_text(handle, 5, 1, "")};
              }),
              std::vector<int32_t>(5, SS_OK));
    struct Case {
        std::string text;
        std::vector<int32_t> rows;
    };
    // "zz" pasted over "a"; "aa" pasted over at row 2 and written past the
    // last row; "Zz" deleted; "b" untouched.
    const std::vector<Case> cases = {{"zz", {1}}, {"aa", {4, 6}}, {"b", {3}}, {"q", {2}}};
    for (bool saving : {true, false}) {
        if (!saving) save.end();
        for (const Case& c : cases) {
            SearchAnswers answers;
            without(
                [&] {
                    answers = searchRows(handle, c.text, 1);
                    return std::vector<int32_t>{};
                },
                &save);
            const std::string where = (saving ? "during the save: " : "after the save: ") + c.text;
            EXPECT_EQ(answers.inColumn, c.rows) << where;
            EXPECT_EQ(answers.findAll, c.rows) << where;
            EXPECT_EQ(answers.findAllAsync, c.rows) << where;
            EXPECT_EQ(answers.findNext, c.rows) << where;
        }
        // The row written past the last one counts among the rows shown.
        int32_t visible = 0;
        ASSERT_EQ(ss_get_visible_rows(handle, nullptr, 0, &visible), SS_OK);
        EXPECT_EQ(visible, 7) << (saving ? "during the save" : "after the save");
    }
}

// A find-next during a save moves the selection without waiting for it.
TEST_F(CApiTest, AFindNextDuringASaveDoesNotWaitForIt) {
    SS_Spreadsheet* handle = loadCsv(kSmallTable);
    PinnedSave save(handle);
    SS_SearchResult hit{};
    EXPECT_EQ(without([&] { return std::vector<int32_t>{ss_find_next(handle, "aa", 2, 1, nullptr, &hit)}; }, &save),
              std::vector<int32_t>{SS_OK});
    EXPECT_EQ(hit.row, 4);
    EXPECT_STREQ(hit.matched_text, "aa");
    int32_t selected = 0;
    ASSERT_EQ(ss_is_cell_selected(handle, 4, 1, &selected), SS_OK);
    EXPECT_EQ(selected, 1);
    save.end();
}

// The formula row's aggregates during a save count the queued edits (a
// changed cell, a cleared one, one past the last row), the other column of
// a wider block keeping its cells in those rows; the answer is kept while
// the queue stands and the save is not waited for; after the save the
// table gives the same answers.
TEST_F(CApiTest, FormulaRowAggregatesDuringASaveCountQueuedEdits) {
    SS_Spreadsheet* handle = loadCsv("id,n,m\n1,10,1\n2,20,2\n3,30,3\n4,40,4\n");
    struct Case {
        int column;
        std::string formula, before, during;
    };
    const std::vector<Case> cases = {
        {0, "=SUM(B2:B9)", "100", "70"},     {1, "=COUNT(B2:B9)", "4", "4"}, {2, "=MAX(B2:B9)", "40", "30"},
        {3, "=MIN(B2:B9)", "10", "5"},       {4, "=AVERAGE(B2:B9)", "25", "17.5"},
        {5, "=SUM(B2:C9)", "110", "80"},
    };
    const auto calculate = [&](int column) {
        char text[64] = {};
        EXPECT_EQ(ss_formula_row_calculate(handle, column, text, sizeof text), SS_OK);
        return std::string(text);
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ss_formula_row_set(handle, c.column, c.formula.c_str()), SS_OK);
        EXPECT_EQ(calculate(c.column), c.before) << c.formula;
    }
    PinnedSave save(handle);
    std::vector<std::string> during, current;
    without([&] {
        const std::vector<int32_t> codes{ss_set_cell_number(handle, 2, 1, 25), ss_clear_cell(handle, 4, 1),
                                         ss_set_cell_number(handle, 5, 1, 5)};
        EXPECT_EQ(codes, std::vector<int32_t>(3, SS_OK));
        for (const Case& c : cases) {
            during.push_back(calculate(c.column));
            char text[64] = {};
            int32_t now = 0;
            EXPECT_EQ(ss_formula_row_get_result(handle, c.column, text, sizeof text, &now), SS_OK);
            current.push_back(std::to_string(now) + ":" + text);
        }
        return std::vector<int32_t>{};
    }, &save);
    ASSERT_EQ(during.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(during[i], cases[i].during) << cases[i].formula;
        EXPECT_EQ(current[i], "1:" + cases[i].during) << cases[i].formula;
    }
    save.end();
    for (const Case& c : cases) EXPECT_EQ(calculate(c.column), c.during) << c.formula;
    // Undone, the edits leave the first answers.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ss_undo(handle), SS_OK);
    for (const Case& c : cases) EXPECT_EQ(calculate(c.column), c.before) << c.formula;
}

}  // namespace
