// Saves and writes sharing the handle's lock: a save never starts inside a
// write that lets readers in between its blocks, and a cell edit made while
// a save reads the table does not wait for it, is shown at once, and is
// made (as its own undo step) when the save is done; the file holds one
// state the table had.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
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
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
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

// A writer that comes after queued edits (here an undo) finds them made
// first: it undoes the last of them, not what came before the save.
TEST_F(CApiTest, AWriteAfterQueuedEditsComesAfterThem) {
    SS_Spreadsheet* handle = loadCsv("id,v\n0,a\n1,b\n");
    ASSERT_EQ(ss_set_cell_text(handle, 1, 1, "first"), SS_OK);
    std::optional<ExportHold> save(std::in_place, wrapperOf(handle));
    auto edit = std::async(std::launch::async, [&] { return ss_set_cell_text(handle, 2, 1, "queued"); });
    ASSERT_EQ(edit.wait_for(kHang), std::future_status::ready);
    ASSERT_EQ(edit.get(), SS_OK);
    // The undo waits for the save, as every other change does.
    auto undo = std::async(std::launch::async, [&] { return ss_undo(handle); });
    EXPECT_EQ(undo.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    save.reset();
    EXPECT_EQ(undo.get(), SS_OK);
    EXPECT_EQ(cellText(handle, 2, 1), "b");
    EXPECT_EQ(cellText(handle, 1, 1), "first");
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

}  // namespace
