// Index upkeep after edits: rebuilds queued on the workers and coalesced per
// column, stale builds that install but leave the column dirty, finds that
// read edited columns at once, and sheets destroyed while builds are queued.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "manager_fixture.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"

using namespace manager_test;
using spreadsheet::core::types::CellAddress;
using spreadsheet::services::search::SearchEngine;
using spreadsheet::storage::Sheet;

namespace {

std::shared_ptr<const ColumnValues> shared(ColumnValues values) {
    return std::make_shared<const ColumnValues>(std::move(values));
}

// A chooser that counts its calls and picks the text kind.
AsyncIndexManager::KindChooser countingTextKind(std::atomic<int>& calls) {
    return [&calls](const ColumnValues&) {
        ++calls;
        return 2;
    };
}

// A manager whose pool a test can drain, so that every task has ended.
class DrainableManager : public AsyncIndexManager {
public:
    explicit DrainableManager(size_t workers) : AsyncIndexManager(workers) {}
    void drain() { workerPool().join(); }
};

}  // namespace

TEST(QueuedUpkeepTest, AWaitingBuildTakesTheNewestValuesAndBuildsOnce) {
    HeldManager manager;
    manager.buildIndex(0, texts({"a", "b"}), 2);
    manager.markDirty(0);
    manager.holdWorker();

    std::atomic<int> calls{0};
    manager.queueRebuild(0, shared(texts({"first", "b"})), countingTextKind(calls));
    EXPECT_TRUE(manager.hasQueuedBuild(0));
    EXPECT_TRUE(manager.isBuilding(0));
    EXPECT_TRUE(manager.isDirty(0));  // finds read the column until the build lands
    manager.markDirty(0);
    manager.queueRebuild(0, shared(texts({"second", "b"})), countingTextKind(calls));

    manager.gate.open();
    manager.waitForAll();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(manager.hasQueuedBuild(0));
    EXPECT_EQ(manager.searchExact(0, text("second")), Rows{0});
    EXPECT_EQ(manager.searchExact(0, text("first")), Rows{});
    EXPECT_EQ(manager.searchExact(0, text("a")), Rows{});
    EXPECT_FALSE(manager.isDirty(0));  // its values were taken after the last change

    // A clean index already holds every change: nothing is rebuilt.
    manager.queueRebuild(0, shared(texts({"third"})), countingTextKind(calls));
    manager.waitForAll();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(manager.searchExact(0, text("second")), Rows{0});
}

TEST(QueuedUpkeepTest, ABuildOlderThanALaterEditInstallsButLeavesTheColumnDirty) {
    HeldManager manager;
    manager.buildIndex(0, numbers({1, 2}), 3);
    manager.markDirty(0);
    manager.holdWorker();
    manager.queueRebuild(0, shared(texts({"x", "y"})), [](const ColumnValues&) { return 2; });
    manager.markDirty(0);  // edited again after the values were taken
    manager.gate.open();
    manager.waitForAll();
    EXPECT_EQ(manager.getIndexType(0), 2);  // the kind chosen on the worker
    EXPECT_EQ(manager.searchExact(0, text("y")), Rows{1});
    EXPECT_TRUE(manager.isDirty(0));
    EXPECT_FALSE(manager.isBuilding(0));
}

TEST(QueuedUpkeepTest, AnOlderBuildFinishingLastDoesNotReplaceANewerOne) {
    DrainableManager manager(2);
    manager.buildIndex(0, texts({"start"}), 2);
    manager.markDirty(0);

    // The first build is held in the middle of its work.
    Gate held;
    manager.queueRebuild(0, shared(texts({"older"})), [&held](const ColumnValues&) {
        held.wait();
        return 2;
    });
    held.awaitEntered();
    EXPECT_FALSE(manager.hasQueuedBuild(0));  // started: a later request queues its own build
    manager.markDirty(0);
    manager.queueRebuild(0, shared(texts({"newer"})), [](const ColumnValues&) { return 2; });
    manager.waitForAll();  // the newer build landed and retired the older one
    EXPECT_EQ(manager.searchExact(0, text("newer")), Rows{0});

    held.open();
    manager.drain();
    EXPECT_EQ(manager.searchExact(0, text("newer")), Rows{0});
    EXPECT_EQ(manager.searchExact(0, text("older")), Rows{});
    EXPECT_FALSE(manager.isDirty(0));
}

TEST(QueuedUpkeepTest, EditsWaitForNoBuildAndAreFoundAtOnce) {
    Sheet sheet("Data");
    sheet.setAutoIndexing(false);
    auto adapter = std::make_shared<AsyncIndexManagerAdapter>(1);
    sheet.setIndexManager(adapter);
    for (int32_t r = 0; r < 3000; ++r) sheet.setCellValue(CellAddress(r, 0), text("item " + std::to_string(r)));
    adapter->buildIndex(0, sheet.getColumnValues(0), 2);
    sheet.setAutoIndexing(true);
    AsyncIndexManager& manager = adapter->getAsyncManager();
    ASSERT_TRUE(manager.textCandidates(0, "item 7", false).has_value());  // a current index
    SearchEngine engine(sheet, adapter);

    // The only worker is busy elsewhere: the edits' rebuilds wait in the queue.
    Gate busy;
    manager.queueRebuild(9, shared(texts({"other"})), [&busy](const ColumnValues&) {
        busy.wait();
        return 2;
    });
    busy.awaitEntered();
    for (int32_t row : {5, 1500, 2999, 6}) {
        const std::string edited = "edited " + std::to_string(row);
        sheet.setCellValue(CellAddress(row, 0), text(edited));
        EXPECT_EQ(engine.find(edited, false, true), std::vector<CellAddress>{CellAddress(row, 0)}) << row;
        EXPECT_TRUE(engine.find("item " + std::to_string(row), false, true).empty()) << row;
    }
    EXPECT_TRUE(manager.hasQueuedBuild(0));
    EXPECT_TRUE(manager.isDirty(0));

    busy.open();
    sheet.flushIndexChanges();
    manager.waitForAll();
    EXPECT_FALSE(manager.isDirty(0));
    ASSERT_TRUE(manager.textCandidates(0, "edited 1500", false).has_value());  // current again
    EXPECT_EQ(manager.searchExact(0, text("edited 1500")), Rows{1500});
    EXPECT_EQ(manager.searchExact(0, text("item 1500")), Rows{});
    EXPECT_EQ(engine.find("edited 6", false, true), std::vector<CellAddress>{CellAddress(6, 0)});
}

TEST(QueuedUpkeepTest, DestroyingASheetWithQueuedBuildsEndsCleanly) {
    // Destroyed at once; and with its manager kept by someone else, whose
    // builds then land without reading the sheet.
    for (bool keepManager : {false, true}) {
        std::shared_ptr<spreadsheet::services::indexing::IIndexManager> kept;
        {
            Sheet sheet("Data");
            sheet.setAutoIndexing(false);
            for (int32_t r = 0; r < 20000; ++r) {
                for (int32_t c = 0; c < 3; ++c) sheet.setCellValue(CellAddress(r, c), text("v" + std::to_string(r % 911)));
            }
            sheet.setAutoIndexing(true);
            for (int32_t c = 0; c < 3; ++c) sheet.setCellValue(CellAddress(0, c), text("changed"));
            sheet.flushIndexChanges();
            if (keepManager) kept = sheet.getIndexManager();
        }
        if (kept) {
            AsyncIndexManager& manager = dynamic_cast<AsyncIndexManagerAdapter&>(*kept).getAsyncManager();
            manager.waitForAll();
            for (uint64_t c = 0; c < 3; ++c) EXPECT_EQ(manager.searchExact(c, text("changed")), Rows{0}) << c;
        }
    }
}
