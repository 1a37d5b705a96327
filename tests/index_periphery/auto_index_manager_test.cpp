// The automatic index manager against a recording index manager: when a
// pending pass rebuilds a column and when not, the bounded pending list,
// full rebuilds, memory trimming, failing rebuilds and the background thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "spreadsheet/services/indexing/auto_index_manager.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet::services::indexing;
using spreadsheet::core::errors::OperationProgress;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::Sheet;

namespace {

// Records what is asked of it; indexes exist only as a set of columns.
class RecordingIndexManager : public IIndexManager {
public:
    // One accepted rebuild. Of the values just their number is kept, enough to tell that the whole
    // column was passed. The hints the tests expect are 1 for numbers, 2 for text and 3 for
    // booleans.
    struct Rebuild {
        uint64_t column;
        size_t values;
        int32_t hint;
    };

    std::vector<Rebuild> rebuilds() {
        std::lock_guard lock(mutex_);
        return rebuilds_;
    }
    std::vector<uint64_t> removed() {
        std::lock_guard lock(mutex_);
        return removed_;
    }
    // Makes a column count as indexed without recording a rebuild, so a test can start from an
    // existing index and still expect an empty rebuild list.
    void addIndex(uint64_t column) {
        std::lock_guard lock(mutex_);
        indexed_.insert(column);
    }
    // These are atomic because the manager may reach them from its own thread, and the two flags
    // are read without taking mutex_.
    std::atomic<bool> building{false};
    std::atomic<bool> failRebuilds{false};
    std::atomic<int> clears{0};

    void buildIndex(uint64_t, const ColumnValues&, int32_t) override {}
    void rebuildIndex(uint64_t column, const ColumnValues& values, int32_t hint) override {
        // Throws before anything is recorded, so a failed rebuild shows up neither in rebuilds()
        // nor in hasIndex().
        if (failRebuilds) throw std::runtime_error("rebuild failed");
        std::lock_guard lock(mutex_);
        rebuilds_.push_back({column, values.size(), hint});
        indexed_.insert(column);
    }
    void removeIndex(uint64_t column) override {
        std::lock_guard lock(mutex_);
        removed_.push_back(column);
        indexed_.erase(column);
    }
    bool hasIndex(uint64_t column) override {
        std::lock_guard lock(mutex_);
        return indexed_.contains(column);
    }
    std::optional<IndexInfo> getIndexInfo(uint64_t) override { return std::nullopt; }
    IColumnIndex* getColumnIndex(uint64_t) override { return nullptr; }
    void markDirty(uint64_t) override {}
    RowList searchExact(uint64_t, const CellValue&) override { return {}; }
    RowList searchRange(uint64_t, const CellValue&, const CellValue&) override { return {}; }
    RowList searchPattern(uint64_t, const std::string&) override { return {}; }
    RowList searchPrefix(uint64_t, const std::string&) override { return {}; }
    RowList searchContains(uint64_t, const std::string&) override { return {}; }
    bool buildHMTIndex(uint64_t, const ColumnValues&) override { return false; }
    bool hasHMTIndex(uint64_t) override { return false; }
    void rebuildDirtyIndexes(const std::unordered_map<uint64_t, ColumnValues>&) override {}
    bool isAnyBuilding() override { return building; }
    double getOverallProgress() override { return 0; }
    OperationProgress getStatus() override { return {}; }
    void setProgressCallback(ProgressCallback) override {}
    void setStatusCallback(StatusCallback) override {}
    void clearAll() override {
        // Clearing does not add to removed_, so removals by memory trimming and a full clear can
        // be told apart.
        std::lock_guard lock(mutex_);
        indexed_.clear();
        ++clears;
    }
    std::vector<uint8_t> serialize() override { return {}; }
    void deserialize(const std::vector<uint8_t>&) override {}
    void moveColumn(uint64_t, uint64_t) override {}
    void swapColumns(uint64_t, uint64_t) override {}
    void insertColumns(uint64_t, uint64_t, std::unique_ptr<TakenColumnIndexes>) override {}
    std::unique_ptr<TakenColumnIndexes> deleteColumns(uint64_t, uint64_t) override { return nullptr; }

private:
    // Guards the three containers below: a background rebuild may write them while the test polls.
    // The accessors return copies for the same reason.
    std::mutex mutex_;
    std::vector<Rebuild> rebuilds_;
    std::vector<uint64_t> removed_;
    std::set<uint64_t> indexed_;
};

enum class Kind { Text, Number, Boolean };

void fillColumn(Sheet& sheet, int32_t column, int32_t rows, Kind kind) {
    for (int32_t r = 0; r < rows; ++r) {
        const CellValue value = kind == Kind::Text     ? CellValue::fromText("t" + std::to_string(r))
                                : kind == Kind::Number ? CellValue::fromNumberFormatted(r)
                                                       : CellValue::fromBoolean(r % 2 == 0);
        sheet.setCellValue(CellAddress(r, column), value);
    }
}

// Automatic indexing is switched off so that filling the sheet starts no index upkeep of its own.
// Tests declare the manager after the fixture, so it is destroyed before the sheet it refers to.
struct Fixture {
    Fixture() : sheet("Data"), indexes(std::make_shared<RecordingIndexManager>()) { sheet.setAutoIndexing(false); }
    Sheet sheet;
    std::shared_ptr<RecordingIndexManager> indexes;
};

// With no background thread, passes run inside the call that reports a change, and a test can
// check the rebuilds as soon as change() returns.
AutoIndexConfig config(uint64_t batchSize, uint64_t minValues = 10) {
    AutoIndexConfig c;
    c.enabled = 1;
    c.minValues = minValues;
    c.maxColumnsPerPass = 10;
    c.batchSize = batchSize;
    c.backgroundThread = 0;
    return c;
}

// Reports changes without writing to the sheet, so the number of values in a column stays what
// fillColumn made it and the change ratios in the tests are exact.
void change(AutoIndexManager& manager, int32_t row, int32_t column, int times = 1) {
    for (int i = 0; i < times; ++i) {
        manager.onCellChanged(CellAddress(row, column), CellValue(), CellValue::fromText("x"));
    }
}

// Polls every 10 ms and checks once more after the deadline, so a condition that comes true during
// the last sleep still counts.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace

TEST(AutoIndexManagerTest, PendingPassRebuildsOnlyColumnsThatDeserveIt) {
    struct Case {
        const char* name;
        Kind kind;
        bool indexed;
        uint64_t enabled;
        uint64_t batchSize;
        int changes;
        size_t rebuildsAfterChanges;  // -1 in hint: none expected
        int32_t hint;
    };
    // An unindexed column needs enough values of a suitable kind; booleans do not qualify. An
    // indexed one needs changes above a tenth of its values: 100 of 1000 is not enough, 101 is.
    // With a batch of 1 each change runs a pass, so the 101st is the first to rebuild. Rows that
    // expect no rebuild carry hint 0, which is never compared.
    const Case cases[] = {
        {"recording disabled", Kind::Text, false, 0, 1, 5, 0, 0},
        {"two changes of batch 3", Kind::Text, false, 1, 3, 2, 0, 0},
        {"third change of batch 3", Kind::Text, false, 1, 3, 3, 1, 2},
        {"unindexed number column", Kind::Number, false, 1, 1, 1, 1, 1},
        {"unindexed boolean column", Kind::Boolean, false, 1, 1, 30, 0, 0},
        {"indexed, 100 changes of 1000 values", Kind::Number, true, 1, 1, 100, 0, 0},
        {"indexed, 101 changes of 1000 values", Kind::Number, true, 1, 1, 101, 1, 1},
        {"batch 0: every change is a pass", Kind::Text, false, 1, 0, 1, 1, 2},
    };
    for (const Case& c : cases) {
        Fixture s;
        fillColumn(s.sheet, 2, 1000, c.kind);
        if (c.indexed) s.indexes->addIndex(2);
        AutoIndexConfig settings = config(c.batchSize);
        settings.enabled = c.enabled;
        AutoIndexManager manager(s.indexes, s.sheet, settings);
        change(manager, 5, 2, c.changes);

        const auto rebuilds = s.indexes->rebuilds();
        ASSERT_EQ(rebuilds.size(), c.rebuildsAfterChanges) << c.name;
        if (!rebuilds.empty()) {
            EXPECT_EQ(rebuilds[0].column, 2u) << c.name;
            EXPECT_EQ(rebuilds[0].values, 1000u) << c.name;
            EXPECT_EQ(rebuilds[0].hint, c.hint) << c.name;
            EXPECT_EQ(manager.getIndexStats(2).rebuildCount, 1u) << c.name;
            // A successful rebuild also drops the column's change record; otherwise the old
            // changes would count towards the next rebuild.
            EXPECT_TRUE(manager.getDirtyIndexes().empty()) << c.name;
        }
        // When disabled, a change leaves no trace: it is neither queued nor counted for its
        // column.
        if (c.enabled == 0) {
            EXPECT_EQ(manager.getPendingUpdateCount(), 0u);
            EXPECT_TRUE(manager.getDirtyIndexes().empty());
        }
    }
}

TEST(AutoIndexManagerTest, PendingListStaysBoundedWhileChangesAccumulatePerColumn) {
    Fixture s;
    fillColumn(s.sheet, 0, 300, Kind::Boolean);  // unindexed: never qualifies
    fillColumn(s.sheet, 1, 300, Kind::Text);     // indexed, 300 values
    s.indexes->addIndex(1);
    AutoIndexManager manager(s.indexes, s.sheet, config(7, 100));
    for (int i = 0; i < 1000; ++i) {
        change(manager, i % 50, 0);
        // The seventh pending change triggers a pass that empties the list, so at most 6 are left
        // after a call, even though this column is never rebuilt.
        ASSERT_LT(manager.getPendingUpdateCount(), 7u);
    }
    auto dirty = manager.getDirtyIndexes();
    ASSERT_EQ(dirty.size(), 1u);
    // The count per column outlives the passes that emptied the pending list, which is what lets
    // slow changes add up to a rebuild.
    EXPECT_EQ(dirty[0].changeCount, 1000u);
    EXPECT_TRUE(s.indexes->rebuilds().empty());

    // Changes of the indexed column count across passes: 30 of 300 is not
    // above a tenth, the 31st is.
    change(manager, 3, 1, 30);
    // Takes what the automatic passes left. Column 0 ended with 6 pending (1000 = 142 * 7 + 6), so
    // the first of the 30 changes fills a batch, four more batches follow, and one change remains.
    manager.processPendingUpdates();
    EXPECT_TRUE(s.indexes->rebuilds().empty());
    change(manager, 3, 1);
    manager.processPendingUpdates();
    ASSERT_EQ(s.indexes->rebuilds().size(), 1u);
    EXPECT_EQ(s.indexes->rebuilds()[0].column, 1u);
}

TEST(AutoIndexManagerTest, PassesHonourBuildsInProgressAndTheColumnLimit) {
    Fixture s;
    for (int32_t column = 0; column < 4; ++column) fillColumn(s.sheet, column, 20, Kind::Text);
    AutoIndexConfig settings = config(4);
    settings.maxColumnsPerPass = 2;
    AutoIndexManager manager(s.indexes, s.sheet, settings);
    s.indexes->building = true;
    // The fourth change fills the batch and starts a pass while a build is reported as running.
    // The pass rebuilds nothing but still empties the pending list.
    for (int32_t column = 0; column < 4; ++column) change(manager, 0, column);
    EXPECT_TRUE(s.indexes->rebuilds().empty());
    EXPECT_EQ(manager.getPendingUpdateCount(), 0u);

    s.indexes->building = false;
    for (int32_t column = 0; column < 4; ++column) change(manager, 0, column);
    // All four columns qualify, but a pass stops at maxColumnsPerPass. The two left over keep
    // their change records, so a later pass can pick them up.
    EXPECT_EQ(s.indexes->rebuilds().size(), 2u);
    EXPECT_EQ(manager.getDirtyIndexes().size(), 2u);
}

TEST(AutoIndexManagerTest, RebuildAllStopsBeforeColumn100AndSkipsOtherTypes) {
    Fixture s;
    // Five values are below the configured minimum of 10, and booleans do not qualify in a pass; a
    // full rebuild indexes such columns all the same.
    fillColumn(s.sheet, 0, 5, Kind::Boolean);
    fillColumn(s.sheet, 1, 5, Kind::Number);
    s.sheet.setCellValue(CellAddress(0, 2), CellValue::fromDate({2024, 1, 2}));
    fillColumn(s.sheet, 99, 5, Kind::Text);
    fillColumn(s.sheet, 100, 5, Kind::Text);
    AutoIndexManager manager(s.indexes, s.sheet, config(1000));
    // Three changes stay pending under a batch of 1000, so the checks below show that rebuildAll
    // itself clears the list and the change records.
    change(manager, 0, 1, 3);
    manager.rebuildAll();

    std::map<uint64_t, int32_t> hints;
    for (const auto& rebuild : s.indexes->rebuilds()) hints[rebuild.column] = rebuild.hint;
    // Column 2 holds just a date and is skipped; column 100 is past the last one visited, 99.
    EXPECT_EQ(hints, (std::map<uint64_t, int32_t>{{0, 3}, {1, 1}, {99, 2}}));
    EXPECT_EQ(manager.getPendingUpdateCount(), 0u);
    EXPECT_TRUE(manager.getDirtyIndexes().empty());
    EXPECT_EQ(manager.getAllStats().size(), 3u);

    manager.clearAll();
    EXPECT_EQ(s.indexes->clears.load(), 1);
    EXPECT_TRUE(manager.getAllStats().empty());
    // Asking for a column without statistics gives zero counts instead of failing.
    EXPECT_EQ(manager.getIndexStats(0).rebuildCount, 0u);
}

TEST(AutoIndexManagerTest, OptimizeMemoryDropsOftenRebuiltIndexesThenTheLeastUsedOverTheLimit) {
    Fixture s;
    fillColumn(s.sheet, 0, 40, Kind::Text);
    fillColumn(s.sheet, 1, 40, Kind::Number);
    AutoIndexConfig settings = config(1000);
    // One MiB is ample for two columns of 40 values, so the removals in the first part come from
    // the rebuild count alone.
    settings.memoryLimitMiB = 1;
    AutoIndexManager manager(s.indexes, s.sheet, settings);
    for (int i = 0; i < 5; ++i) manager.rebuildAll();
    manager.optimizeMemory();
    EXPECT_TRUE(s.indexes->removed().empty()) << "five rebuilds are kept";

    // The sixth rebuild takes both columns over the threshold, as five were still kept. Their
    // statistics go with them, so counting starts afresh.
    manager.rebuildAll();
    EXPECT_EQ(manager.getIndexStats(0).rebuildCount, 6u);
    manager.optimizeMemory();
    EXPECT_EQ(s.indexes->removed().size(), 2u);
    EXPECT_FALSE(s.indexes->hasIndex(0));
    EXPECT_TRUE(manager.getAllStats().empty());

    // Over the limit (0 MiB): indexes go until the estimate is below it.
    manager.rebuildAll();
    settings.memoryLimitMiB = 0;
    manager.setConfig(settings);
    manager.optimizeMemory();
    // Two removals from before plus two now. Both columns had been rebuilt once since then, so
    // this time the limit is the cause.
    EXPECT_EQ(s.indexes->removed().size(), 4u);
    EXPECT_TRUE(manager.getAllStats().empty());
}

TEST(AutoIndexManagerTest, FailingRebuildLeavesTheManagerUsable) {
    Fixture s;
    fillColumn(s.sheet, 0, 20, Kind::Text);
    AutoIndexManager manager(s.indexes, s.sheet, config(2));
    s.indexes->failRebuilds = true;
    change(manager, 0, 0);
    // The second change fills the batch of 2, and the exception from the rebuild reaches the
    // caller that reported the change.
    EXPECT_THROW(change(manager, 1, 0), std::runtime_error);
    EXPECT_EQ(manager.getPendingUpdateCount(), 0u);
    ASSERT_EQ(manager.getDirtyIndexes().size(), 1u);
    // The pending list is gone, but the column keeps its two changes, so the work is not forgotten
    // and the next full batch tries again.
    EXPECT_EQ(manager.getDirtyIndexes()[0].changeCount, 2u);

    // The mutex was released: another thread gets through.
    auto other = std::async(std::launch::async, [&] { return manager.getPendingUpdateCount(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    s.indexes->failRebuilds = false;
    change(manager, 2, 0, 2);
    EXPECT_EQ(s.indexes->rebuilds().size(), 1u);
    EXPECT_TRUE(manager.getDirtyIndexes().empty());
}

TEST(AutoIndexManagerTest, BackgroundThreadRebuildsAQuietColumnThroughTheReader) {
    Fixture s;
    fillColumn(s.sheet, 0, 20, Kind::Text);
    std::shared_mutex dataLock;
    std::atomic<int> reads{0};
    // Neither the batch size nor the minimum can be reached, so a rebuild here must come from the
    // background thread, which takes the column despite its 20 values.
    AutoIndexConfig settings = config(1000000, 1000000);  // passes never rebuild
    settings.idleSeconds = 0;                              // waits one second
    settings.backgroundThread = 1;
    // The manager reads the sheet through this callback, which holds the data lock for the length
    // of the read. The lock and the counter are declared before the manager because its thread
    // uses them until the manager is destroyed.
    AutoIndexManager manager(
        s.indexes, s.sheet, settings, [&](const std::function<void()>& read) {
            std::shared_lock lock(dataLock);
            ++reads;
            read();
        });
    change(manager, 3, 0);
    ASSERT_TRUE(eventually([&] { return !s.indexes->rebuilds().empty(); }));
    EXPECT_EQ(s.indexes->rebuilds()[0].column, 0u);
    EXPECT_EQ(s.indexes->rebuilds()[0].values, 20u);
    EXPECT_GE(reads.load(), 1);
    // The rebuild is recorded before the manager has finished its own bookkeeping, so the cleared
    // change record has to be waited for as well.
    EXPECT_TRUE(eventually([&] { return manager.getDirtyIndexes().empty(); }));
    EXPECT_EQ(manager.getIndexStats(0).rebuildCount, 1u);
}

TEST(AutoIndexManagerTest, SwitchingTheThreadOnAndOffWhileChangesArriveNeverHangs) {
    Fixture s;
    fillColumn(s.sheet, 0, 20, Kind::Text);
    std::shared_mutex dataLock;
    // The minimum of 1000000 keeps passes from rebuilding, so the writer's stream of changes
    // exercises the locking rather than index work.
    AutoIndexConfig settings = config(5, 1000000);
    settings.idleSeconds = 1;
    AutoIndexManager manager(
        s.indexes, s.sheet, settings, [&](const std::function<void()>& read) {
            std::shared_lock lock(dataLock);
            read();
        });
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) change(manager, i % 20, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        // Even rounds start the thread and odd rounds stop it, 20 times each. Round 39 is the last
        // and leaves it off, as checked at the end.
        settings.backgroundThread = static_cast<uint64_t>(i % 2 == 0);
        manager.setConfig(settings);
    }
    // Must be set before the join, since the writer loops until it sees the flag.
    done = true;
    writer.join();
    // Stopping wakes the thread instead of waiting out its sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(manager.getConfig().backgroundThread, 0u);
}
