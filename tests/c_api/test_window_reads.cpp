// The window's reads of a table while background work reads it and a write
// waits: the window's thread (the one that started the engine) reads beside
// the background reader instead of queueing behind the waiting writer, every
// other reader still lets the writer go first, and what is read and written
// stays exact. Nothing here is judged by time: the background reader is held
// in its span by a latch until the window has read.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::c_api::HandleLock;

// Opened once; every waiter then goes on.
class Latch {
public:
    void open() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(mutex_);
        opened_.wait(guard, [&] { return open_; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> guard(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Returns once a writer waits for the reader side to be left: a reader of
// another thread than the window's is then turned away.
void waitUntilAWriterIsQueued(HandleLock& lock) {
    std::thread([&] {
        while (lock.try_lock_shared()) {
            lock.unlock_shared();
            std::this_thread::yield();
        }
    }).join();
}

TEST(WindowReadsTest, TheWindowReadsBesideAReaderThatAWaitingWriterWaitsFor) {
    HandleLock lock;
    HandleLock::markWindowThread();
    Latch holding, release;
    std::thread background([&] {
        std::shared_lock<HandleLock> span(lock);
        holding.open();
        release.wait();
    });
    holding.wait();
    std::atomic<int> step{0};
    std::atomic<int> writtenAt{-1}, lateReadAt{-1};
    std::thread writer([&] {
        std::unique_lock<HandleLock> hold(lock);
        writtenAt = step.fetch_add(1);
    });
    waitUntilAWriterIsQueued(lock);
    // A reader of another thread that comes now reads after the writer.
    std::thread lateReader([&] {
        std::shared_lock<HandleLock> hold(lock);
        lateReadAt = step.fetch_add(1);
    });

    // The window reads at once, the background reader still in its span.
    const bool tried = lock.try_lock_shared();
    EXPECT_TRUE(tried);
    if (tried) {
        lock.unlock_shared();
        std::shared_lock<HandleLock> read(lock);
        EXPECT_EQ(writtenAt.load(), -1);
    }
    EXPECT_FALSE(release.isOpen());

    release.open();
    background.join();
    writer.join();
    lateReader.join();
    EXPECT_EQ(writtenAt.load(), 0);
    EXPECT_EQ(lateReadAt.load(), 1);
}

// A column filter judging its rows in the background, held in its first
// progress report (under the reader side), and a cell edit waiting for the
// writer side meanwhile: the window reads the cells it shows, exactly as
// they are; then the edit goes in and the filter installs the rows of the
// edited table.
TEST_F(CApiTest, TheWindowReadsCellsWhileAFilterSpanHoldsTheTableAndAnEditWaits) {
    constexpr int kRows = 3000;
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(ss_load_file(handle, writeLargeFile("table.csv", kRows).c_str()), SS_OK) << ss_get_last_error(handle);
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    constexpr int kEditedRow = 5;  // "name4" before the edit

    Latch holding, release;
    std::thread filter([&] {
        std::once_flag once;
        const auto progress = [&](double) {
            std::call_once(once, [&] {
                holding.open();
                release.wait();
            });
        };
        EXPECT_EQ(spreadsheet::c_api::applyPatternInBackground(wrapper, 1, "name97%", false, nullptr, progress), SS_OK)
            << ss_get_last_error(handle);
    });
    holding.wait();
    std::thread editor([&] { EXPECT_EQ(ss_set_cell_text(handle, kEditedRow, 1, "name970"), SS_OK); });
    waitUntilAWriterIsQueued(wrapper->dataLock);

    // What a paint's reader asks for: the first rows, every column. (Were the
    // window's read to queue behind the edit, it would wait for the latch.)
    const bool tried = wrapper->dataLock.try_lock_shared();
    EXPECT_TRUE(tried) << "the window's read queues behind the waiting edit";
    if (tried) {
        wrapper->dataLock.unlock_shared();
        SS_Range range{0, 0, 9, 2};
        std::vector<SS_CellValue> cells(30);
        int32_t count = 0;
        EXPECT_EQ(ss_get_range_values(handle, &range, cells.data(), static_cast<int32_t>(cells.size()), &count), SS_OK);
        EXPECT_EQ(count, 30);
        EXPECT_STREQ(cells[0].text, "id");
        for (int row = 1; row < 10; ++row) {
            const int id = row - 1;
            EXPECT_EQ(cells[row * 3].number, id) << row;
            EXPECT_EQ(std::string(cells[row * 3 + 1].text), "name" + std::to_string(id % 977)) << row;
            EXPECT_EQ(cells[row * 3 + 2].number, id * 3) << row;
        }
    }
    EXPECT_FALSE(release.isOpen());

    release.open();
    filter.join();
    editor.join();
    // The rows of the edited table: names starting "name97" (970-976 and
    // 97), and the edited row.
    std::vector<int32_t> expected;
    for (int row = 1; row <= kRows; ++row) {
        const std::string name = row == kEditedRow ? "name970" : "name" + std::to_string((row - 1) % 977);
        if (name.rfind("name97", 0) == 0) expected.push_back(row);
    }
    int32_t visible = 0;
    ASSERT_EQ(ss_get_visible_rows(handle, nullptr, 0, &visible), SS_OK);
    std::vector<int32_t> rows(static_cast<size_t>(visible));
    ASSERT_EQ(ss_get_visible_rows(handle, rows.data(), visible, &visible), SS_OK);
    // The header row stays shown above the filtered rows.
    if (!rows.empty() && rows.front() == 0) rows.erase(rows.begin());
    EXPECT_EQ(rows, expected);
    ss_destroy(handle);
}

}  // namespace
