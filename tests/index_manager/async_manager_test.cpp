// The background index manager: immediate and queued builds, searches while a
// column is rebuilt, batch status, cancellation, stopping and destruction.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "manager_fixture.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/index_worker_pool.h"
#include "spreadsheet/storage/sheet.h"

using namespace manager_test;
using spreadsheet::core::errors::OperationProgress;

TEST(AsyncIndexManagerTest, SameKindOnACleanColumnIsBuiltOnlyOnce) {
    AsyncIndexManager manager(1);
    manager.buildIndex(0, numbers({1, 2, 3}), 3);
    EXPECT_TRUE(manager.hasIndex(0));
    EXPECT_EQ(manager.getIndexType(0), 3);
    manager.buildIndex(0, numbers({9, 9, 9}), 3);
    EXPECT_EQ(manager.searchExact(0, num(2)), Rows{1});
    EXPECT_EQ(manager.searchExact(0, num(9)), Rows{});

    manager.markDirty(0);
    manager.buildIndex(0, numbers({9, 9, 9}), 3);
    EXPECT_EQ(manager.searchExact(0, num(9)), (Rows{0, 1, 2}));
    EXPECT_FALSE(manager.isDirty(0));
    EXPECT_FALSE(manager.isBuilding(0));
    EXPECT_DOUBLE_EQ(manager.getOverallProgress(), 1.0);
}

TEST(AsyncIndexManagerTest, SearchesAnswerFromTheOldIndexUntilTheRebuildIsInstalled) {
    HeldManager manager;
    manager.buildIndex(0, texts({"apple", "apricot", "banana"}), 2);
    manager.buildIndex(1, texts({"x", "y"}), 2);

    manager.holdWorker();
    // A change of kind and a forced rebuild: both wait behind the held worker.
    manager.buildIndex(0, numbers({5, 6}), 3);
    manager.forceAsyncBuild(1, texts({"z", "x"}), 2);
    EXPECT_TRUE(manager.isBuilding(0));
    EXPECT_TRUE(manager.isBuilding(1));
    EXPECT_EQ(manager.getBuildingColumns(), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(manager.getIndexType(0), 2);  // the live kind until the swap
    EXPECT_EQ(manager.searchPrefix(0, "ap"), (Rows{0, 1}));
    EXPECT_EQ(manager.searchExact(1, text("x")), Rows{0});
    EXPECT_LT(manager.getOverallProgress(), 1.0);

    manager.gate.open();
    manager.waitForAll();
    EXPECT_EQ(manager.getIndexType(0), 3);
    EXPECT_EQ(manager.searchExact(0, num(6)), Rows{1});
    EXPECT_EQ(manager.searchPrefix(0, "ap"), Rows{});
    EXPECT_EQ(manager.searchExact(1, text("x")), Rows{1});
}

TEST(AsyncIndexManagerTest, AQueuedBuildFollowsItsColumnAndYieldsToNewerWork) {
    HeldManager manager;
    manager.holdWorker();
    manager.forceAsyncBuild(2, numbers({7}), 3);
    manager.moveColumn(2, 5);
    EXPECT_TRUE(manager.isBuilding(5));
    EXPECT_FALSE(manager.isBuilding(2));

    manager.forceAsyncBuild(3, numbers({1}), 3);
    manager.removeIndex(3);  // removed while queued: nothing is installed
    manager.forceAsyncBuild(4, numbers({1}), 3);
    manager.buildIndex(4, numbers({2}), 3);  // built at once: the queued build is older

    manager.gate.open();
    manager.waitForAll();
    EXPECT_EQ(manager.searchExact(5, num(7)), Rows{0});
    EXPECT_FALSE(manager.hasIndex(2));
    EXPECT_FALSE(manager.hasIndex(3));
    EXPECT_EQ(manager.searchExact(4, num(2)), Rows{0});
    EXPECT_EQ(manager.searchExact(4, num(1)), Rows{});
}

TEST(AsyncIndexManagerTest, AnInstalledBuildIsCleanOnlyWhenNoChangeCameAfterIt) {
    HeldManager manager;
    manager.buildIndex(0, numbers({1}), 3);
    manager.buildIndex(1, numbers({1}), 3);
    manager.markDirty(0);
    manager.markDirty(1);
    manager.holdWorker();
    manager.forceAsyncBuild(0, numbers({2}), 3);
    manager.forceAsyncBuild(1, numbers({2}), 3);
    manager.markDirty(1);  // edited again while its build waits
    manager.gate.open();
    manager.waitForAll();
    EXPECT_FALSE(manager.isDirty(0));
    EXPECT_TRUE(manager.isDirty(1));
}

TEST(AsyncIndexManagerTest, BatchStatusMovesThroughItsStatesWithCallbacks) {
    AsyncIndexManager manager(2);
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> transitions;
    std::vector<OperationProgress> reports;
    manager.setStatusCallback([&](int32_t from, int32_t to, const OperationProgress&) {
        std::lock_guard lock(mutex);
        transitions.emplace_back(from, to);
    });
    manager.setProgressCallback([&](const OperationProgress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    });
    manager.startBatchBuild(3);
    manager.adjustTotalColumns(2);  // smaller: nothing changes
    EXPECT_EQ(manager.getStatus().total, 3u);
    EXPECT_EQ(manager.getStatus().status, 1);
    for (uint64_t column = 0; column < 3; ++column) manager.forceAsyncBuild(column, numbers({double(column)}), 3);
    manager.waitForAll();

    const OperationProgress status = manager.getStatus();
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.done, 3u);
    EXPECT_FLOAT_EQ(status.progress, 1.0f);
    EXPECT_EQ(status.statusText, "Indexing complete");
    EXPECT_GE(status.endTime, status.startTime);
    std::lock_guard lock(mutex);
    EXPECT_EQ(transitions, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const OperationProgress& p) {
        return p.kindLabel == "swapping" && p.currentItemName.starts_with("Column ");
    }));
}

TEST(AsyncIndexManagerTest, BuildsRefusedAfterStopAllAreNotLeftBuilding) {
    AsyncIndexManager manager(1);
    manager.startBatchBuild(1);
    manager.stopAll();
    manager.forceAsyncBuild(0, numbers({1}), 3);
    manager.buildIndex(1, texts({"a"}), 2);
    manager.buildIndex(1, numbers({1}), 3);  // a change of kind would be queued
    EXPECT_FALSE(manager.isAnyBuilding());
    EXPECT_DOUBLE_EQ(manager.getOverallProgress(), 1.0);
    EXPECT_EQ(manager.getStatus().status, 3);  // the refused column counts as done
    EXPECT_EQ(manager.getIndexType(1), 2);
    manager.waitForAll();  // returns: nothing is building
}

TEST(AsyncIndexManagerTest, DestroyingAManagerWithQueuedAndRunningBuildsEndsCleanly) {
    ColumnValues big;
    for (int i = 0; i < 20000; ++i) big.push_back(text("value " + std::to_string(i % 977)));
    // Destroyed at once, after stopAll, and after every build landed: each
    // must end without a hang, and the last one with every index in place.
    for (int round = 0; round < 3; ++round) {
        AsyncIndexManager manager(2);
        // Whole-text searches are checked against the column's values.
        manager.setDataProvider([&big](uint64_t) { return big; });
        manager.startBatchBuild(8);
        for (uint64_t column = 0; column < 8; ++column) manager.forceAsyncBuild(column, big, 2);
        manager.submitAsyncHMTBuild(0, big);
        if (round == 1) manager.stopAll();
        if (round == 2) {
            manager.waitForAll();
            for (uint64_t column = 0; column < 8; ++column) {
                EXPECT_EQ(manager.searchExact(column, text("value 5")).size(), 21u) << column;
            }
        }
    }
}

// A task may hold the last reference to what owns the pool (a table freed
// elsewhere meanwhile): the pool then goes on its own worker, which must
// neither wait for itself nor leave the tasks still queued behind.
TEST(AsyncIndexManagerTest, APoolFreedByItsOwnTaskEndsAndRunsWhatWasQueued) {
    using spreadsheet::services::indexing::IndexWorkerPool;
    struct Owner {
        IndexWorkerPool pool{1};
    };
    auto owner = std::make_shared<Owner>();
    std::atomic<bool> released{false};
    std::atomic<int> queuedRan{0};
    std::atomic<int> ranWhenFreed{-1};
    owner->pool.submit([keep = owner, &released, &queuedRan, &ranWhenFreed]() mutable {
        while (!released.load()) std::this_thread::yield();
        keep.reset();  // the pool is destroyed here, on its only worker
        ranWhenFreed.store(queuedRan.load());
    });
    owner->pool.submit([&queuedRan] { queuedRan.fetch_add(1); });
    owner.reset();
    released.store(true);
    while (ranWhenFreed.load() < 0) std::this_thread::yield();
    EXPECT_EQ(ranWhenFreed.load(), 1) << "the queued task ran before the pool was gone";
}

TEST(AsyncIndexManagerTest, TextSearchesAreVerifiedAndTheValueCacheFollowsChanges) {
    AsyncIndexManager manager(1);
    std::map<uint64_t, ColumnValues> sheet;
    std::map<uint64_t, int> fetches;
    manager.setDataProvider([&](uint64_t column) {
        ++fetches[column];
        return sheet[column];
    });
    for (uint64_t column = 0; column < 4; ++column) {
        sheet[column] = texts({"Report", "airport", "port"});
        manager.buildIndex(column, sheet[column], 2);
    }
    EXPECT_EQ(manager.searchContains(0, "PORT"), (Rows{0, 1, 2}));
    EXPECT_EQ(manager.searchPrefix(0, "po"), Rows{2});
    EXPECT_EQ(manager.searchSimilar(0, "REPORT"), Rows{0});
    EXPECT_EQ(fetches[0], 1);  // cached after the first fetch

    // An edit marks the column dirty, which drops its cached values.
    sheet[0] = texts({"Report", "air", "port"});
    manager.markDirty(0);
    EXPECT_EQ(manager.searchContains(0, "port"), (Rows{0, 2}));
    EXPECT_EQ(fetches[0], 2);

    // Three columns are cached: a fourth evicts the least recently used.
    manager.searchContains(1, "x");
    manager.searchContains(2, "x");
    manager.searchContains(3, "x");
    manager.searchContains(0, "x");
    EXPECT_EQ(fetches[0], 3);
    EXPECT_EQ(fetches[3], 1);
}

TEST(AsyncIndexManagerTest, ColumnIndexObjectsMirrorTheLiveIndexAndItsDirtyFlag) {
    AsyncIndexManager manager(1);
    const ColumnValues column = texts({"Report", "report", "Repo"});
    manager.setDataProvider([&](uint64_t) { return column; });
    manager.buildIndex(0, column, 2);
    manager.buildIndex(1, numbers({4, 5}), 3);
    manager.buildIndex(2, {CellValue::fromBoolean(true)}, 4);

    auto textIndex = manager.getColumnIndex(0);
    ASSERT_NE(textIndex, nullptr);
    EXPECT_EQ(textIndex->searchPattern("rep*"), (Rows{0, 1, 2}));
    EXPECT_EQ(textIndex->searchExact(text("report")), Rows{1});
    EXPECT_FALSE(textIndex->isDirty());
    auto rangeIndex = manager.getColumnIndex(1);
    ASSERT_NE(rangeIndex, nullptr);
    EXPECT_EQ(rangeIndex->searchRange(num(4.5), num(9)), Rows{1});
    EXPECT_EQ(manager.getColumnIndex(2), nullptr);

    manager.markDirty(1);
    EXPECT_TRUE(manager.getColumnIndex(1)->isDirty());
}

// The indexes current before a step of the history (currentColumns) are
// current again once the step is taken back (reinstate) only while nothing
// changed a column's structures since: a rebuild, a patch, a fuzzy index
// dropped or built again, a column move or an edit of the store leaves the
// column dirty, as does a build of it still queued.
TEST(AsyncIndexManagerTest, KeptIndexesAreCurrentAgainOnlyWhileTheirStructuresStand) {
    const ColumnValues fruit = texts({"apple", "pear", "plum"});
    struct Case {
        const char* name;
        std::function<void(HeldManager&)> meanwhile;
        bool textCurrent, numbersCurrent;
    };
    const Case cases[] = {
        {"nothing", [](HeldManager&) {}, true, true},
        {"rebuilt", [&](HeldManager& m) {
             m.buildIndex(0, texts({"kiwi"}), 2);
             m.markDirty(0);
         }, false, true},
        {"patched", [](HeldManager& m) {
             m.buildIndex(0, texts({"kiwi"}), 2);
             m.beginChangeRecording();
             m.recordCellChange(0, 0, text("kiwi"), text("fig"));
             m.endChangeRecording(true, 0);
             m.markDirty(0);
         }, false, true},
        {"fuzzy index dropped", [](HeldManager& m) { m.removeHMTIndex(0); }, false, true},
        {"fuzzy index built again", [&](HeldManager& m) { m.buildHMTIndex(0, fruit); }, false, true},
        {"columns moved and back", [](HeldManager& m) {
             m.moveColumn(0, 3);
             m.moveColumn(3, 0);
         }, false, false},
        {"store edited", [](HeldManager& m) { m.editLiveStore([](IndexManager&) {}); }, false, false},
        {"build queued", [&](HeldManager& m) {
             m.holdWorker();
             m.forceAsyncBuild(0, fruit, 2);
         }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldManager manager;
        manager.buildIndex(0, fruit, 2);
        ASSERT_TRUE(manager.buildHMTIndex(0, fruit));
        manager.buildIndex(1, numbers({1, 2, 3}), 3);
        manager.buildIndex(2, numbers({4}), 3);
        manager.markDirty(2);
        // Column 2, dirty already, is not kept.
        const AsyncIndexManager::CurrentColumns kept = manager.currentColumns();
        ASSERT_EQ(kept.columns.size(), 2u);
        // The step, which only marks its columns dirty, and what came after it.
        manager.markDirty(0);
        manager.markDirty(1);
        c.meanwhile(manager);
        manager.reinstate(kept);
        EXPECT_EQ(manager.isDirty(0), !c.textCurrent);
        EXPECT_EQ(manager.isDirty(1), !c.numbersCurrent);
        EXPECT_TRUE(manager.isDirty(2));
        if (c.textCurrent) {
            EXPECT_EQ(manager.searchExact(0, text("pear")), Rows{1});
        }
        manager.gate.open();
    }
    // Kept by step, taken once; only the latest steps' are kept.
    AsyncIndexManager manager(1);
    manager.buildIndex(0, fruit, 2);
    for (uint64_t step = 1; step <= AsyncIndexManager::kKeptSteps + 1; ++step)
        manager.keepForStep(step, manager.currentColumns());
    EXPECT_FALSE(manager.takeKept(1).has_value());
    ASSERT_TRUE(manager.takeKept(2).has_value());
    EXPECT_FALSE(manager.takeKept(2).has_value());
}

TEST(AsyncIndexManagerTest, PayloadRoundTripsThroughTheManager) {
    AsyncIndexManager source(1);
    source.buildIndex(0, numbers({3, 4}), 3);
    source.buildIndex(1, texts({"a", "b"}), 2);
    AsyncIndexManager target(1);
    target.buildIndex(7, numbers({1}), 3);
    target.deserialize(source.serialize());
    EXPECT_FALSE(target.hasIndex(7));
    EXPECT_EQ(target.searchExact(0, num(4)), Rows{1});
    EXPECT_EQ(target.getIndexType(1), 2);
    const IndexMemoryStats stats = target.getMemoryStats();
    EXPECT_EQ(stats.indexedColumns, 2u);
    EXPECT_EQ(stats.numeric, 1u);
    EXPECT_EQ(stats.variable, 5u);
    EXPECT_EQ(stats.total, 6u);
}

TEST(SheetIndexManagerTest, TheSheetsManagerReadsItsColumnsAndOutlivesItSafely) {
    std::shared_ptr<spreadsheet::services::indexing::IIndexManager> kept;
    {
        spreadsheet::storage::Sheet sheet("Data");
        sheet.setAutoIndexing(false);
        sheet.setCellValue(spreadsheet::core::types::CellAddress(0, 0), text("Report"));
        sheet.setCellValue(spreadsheet::core::types::CellAddress(1, 0), text("airport"));
        kept = sheet.getIndexManager();
        ASSERT_NE(dynamic_cast<AsyncIndexManagerAdapter*>(kept.get()), nullptr);
        kept->buildIndex(0, sheet.getColumnValues(0), 4);
        // Verified against the sheet's current values through its data provider.
        sheet.setCellValue(spreadsheet::core::types::CellAddress(1, 0), text("air"));
        kept->markDirty(0);
        EXPECT_EQ(kept->searchContains(0, "port"), Rows{0});
    }
    // The sheet is gone: the manager answers without reading it.
    kept->markDirty(0);
    EXPECT_EQ(kept->searchContains(0, "port"), (Rows{0, 1}));
}

TEST(StringBufferPoolTest, FillsCodePointsAndAsciiLoweredBytesAndEmpties) {
    StringBufferPool pool;
    EXPECT_TRUE(pool.initialised());
    EXPECT_EQ(pool.fillCodePoints("Aé€😀"), 4u);
    EXPECT_EQ(pool.codePoints(), (std::u32string{U'A', U'é', U'€', U'😀'}));
    // Only A to Z change: other bytes, those of é included, stay as they are.
    EXPECT_EQ(pool.fillAsciiLowered("AbZ[É]"), 7u);
    EXPECT_EQ(pool.bytes(), "abz[É]");
    pool.clear();
    EXPECT_TRUE(pool.codePoints().empty());
    EXPECT_TRUE(pool.bytes().empty());
}
