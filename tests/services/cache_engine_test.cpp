// The cell value cache: capacity and eviction under single and bulk reads,
// invalidation and statistics, the row cache, the bulk read's log lines, and
// statistics under concurrent readers and writers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spreadsheet/services/performance/cache_engine.h"
#include "support/fake_cell_storage.h"

namespace {

using spreadsheet::core::Cell;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::services::performance::CacheEngine;
using tamborix::test::FakeCellStorage;

CellAddress A(const char* a1) { return parseCellAddress(a1); }
CellValue N(int64_t n) { return CellValue::fromInteger(n); }

// A grid whose cell (r, c) holds r * 1000 + c.
void fillGrid(FakeCellStorage& sheet, int32_t rows, int32_t columns) {
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) sheet.cells[CellAddress(r, c)] = Cell::fromValue(N(r * 1000 + c));
}

// Whether reading the cell goes to the sheet.
bool misses(CacheEngine& cache, FakeCellStorage& sheet, const CellAddress& address) {
    int before = sheet.valueReads;
    cache.getCellValue(address);
    return sheet.valueReads != before;
}

}  // namespace

TEST(CacheEngine, SingleReadsEvictTheOldestNode) {
    FakeCellStorage sheet;
    fillGrid(sheet, 3, 3);
    CacheEngine cache(&sheet, 2);
    for (const char* a1 : {"A1", "B1", "A1", "C1"}) cache.getCellValue(A(a1));
    EXPECT_EQ(cache.getStats().entries, 2);
    EXPECT_FALSE(misses(cache, sheet, A("C1")));
    EXPECT_FALSE(misses(cache, sheet, A("B1")));
    EXPECT_TRUE(misses(cache, sheet, A("A1")));
    EXPECT_EQ(cache.getCellValue(A("B2")), N(1001));

    // Shrinking keeps the most recently read cell only.
    cache.setMaxEntries(1);
    EXPECT_EQ(cache.getStats().entries, 1);
    EXPECT_FALSE(misses(cache, sheet, A("B2")));
    EXPECT_EQ(cache.getMaxEntries(), 1u);
}

TEST(CacheEngine, BulkReadsKeepTheCapacityAndTheNewestCells) {
    FakeCellStorage sheet;
    fillGrid(sheet, 20, 10);
    CacheEngine cache(&sheet, 10);

    std::vector<CellAddress> addresses;
    for (int32_t r = 0; r < 30; ++r) addresses.push_back(CellAddress(r % 20, r / 20));
    std::vector<CellValue> values = cache.getCellValues(addresses);
    ASSERT_EQ(values.size(), 30u);
    EXPECT_EQ(values[25], N(5 * 1000 + 1));
    EXPECT_EQ(cache.getStats().entries, 10);

    testing::internal::CaptureStdout();
    values = cache.getCellValuesCachedRange(0, 0, 4, 4);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(values.size(), 25u);
    EXPECT_EQ(values[7], N(1002));  // row 1, column 2
    EXPECT_EQ(cache.getStats().entries, 10);
    // The last ten cells of the rectangle stay cached.
    EXPECT_FALSE(misses(cache, sheet, A("E5")));
    EXPECT_FALSE(misses(cache, sheet, A("A4")));
    EXPECT_TRUE(misses(cache, sheet, A("A1")));
}

// Repeated hits leave many nodes of one key in the recency list; a rectangle
// read past 1.5 x the capacity still comes back to the capacity in one pass,
// keeping the rectangle's newest cells.
TEST(CacheEngine, ALargeReadAfterRepeatedHitsComesBackToTheCapacity) {
    FakeCellStorage sheet;
    fillGrid(sheet, 20, 10);
    CacheEngine cache(&sheet, 10);
    for (int i = 0; i < 30; ++i) cache.getCellValue(A("J20"));

    testing::internal::CaptureStdout();
    const std::vector<CellValue> values = cache.getCellValuesCachedRange(0, 0, 4, 4);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(values.size(), 25u);
    EXPECT_EQ(values[24], N(4004));
    EXPECT_EQ(log.find("[CACHE ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("[CACHE DEBUG] Evicted 16 entries in"), std::string::npos) << log;
    EXPECT_EQ(cache.getStats().entries, 10);
    EXPECT_TRUE(misses(cache, sheet, A("J20")));
    EXPECT_FALSE(misses(cache, sheet, A("E5")));
}

TEST(CacheEngine, BulkReadLogsItsPhases) {
    FakeCellStorage sheet;
    fillGrid(sheet, 3, 2);
    CacheEngine cache(&sheet, 100);
    testing::internal::CaptureStdout();
    std::vector<CellValue> values = cache.getCellValuesCachedRange(0, 0, 2, 1);
    std::string cold = testing::internal::GetCapturedStdout();
    EXPECT_EQ(values, (std::vector<CellValue>{N(0), N(1), N(1000), N(1001), N(2000), N(2001)}));
    // The times logged are whatever the machine took: only the lines' words are checked.
    for (const char* line : {"[CACHE DEBUG] getCellValuesCachedRange START: rows 0-2, cols 0-1\n",
                             "[CACHE DEBUG] Phase 1: Checking cache for 6 cells\n",
                             "[CACHE DEBUG] Phase 1 complete: 0 cache hits, 6 misses, took ",
                             "[CACHE DEBUG] Phase 2: Fetching 6 cache misses\n",
                             "[CACHE DEBUG] Phase 3: Cache eviction (cache size: 6, max: 100)\n",
                             "[CACHE DEBUG] getCellValuesCachedRange COMPLETE: total "})
        EXPECT_NE(cold.find(line), std::string::npos) << line;
    EXPECT_NE(cold.find("[CACHE DEBUG] Lock acquired in "), std::string::npos);

    testing::internal::CaptureStdout();
    cache.getCellValuesCachedRange(0, 0, 2, 1);
    std::string warm = testing::internal::GetCapturedStdout();
    EXPECT_NE(warm.find("Phase 1 complete: 6 cache hits, 0 misses"), std::string::npos);
    EXPECT_EQ(warm.find("Phase 2"), std::string::npos);
    EXPECT_EQ(warm.find("Phase 3"), std::string::npos);
}

TEST(CacheEngine, InvalidationAndStatistics) {
    FakeCellStorage sheet;
    fillGrid(sheet, 5, 5);
    CacheEngine cache(&sheet, 100);
    auto stats = cache.getStats();
    EXPECT_EQ(stats.entries, 0);
    EXPECT_TRUE(std::isnan(stats.validRatio));

    cache.getCellValue(A("A1"));
    cache.getCellValue(A("B2"));
    cache.invalidateCell(A("A1"));
    stats = cache.getStats();
    EXPECT_EQ(stats.entries, 2);
    EXPECT_EQ(stats.validEntries, 1);
    EXPECT_EQ(stats.invalidEntries, 1);
    EXPECT_DOUBLE_EQ(stats.validRatio, 0.5);
    sheet.cells[A("A1")] = Cell::fromValue(N(-1));
    EXPECT_EQ(cache.getCellValue(A("A1")), N(-1));

    // Ranges, columns and rows.
    for (int32_t r = 0; r < 5; ++r)
        for (int32_t c = 0; c < 5; ++c) cache.getCellValue(CellAddress(r, c));
    cache.invalidateRange(parseCellRange("B2:C3"));
    cache.invalidateColumn(4);
    cache.invalidateRow(0);
    stats = cache.getStats();
    EXPECT_EQ(stats.invalidEntries, 4 + 5 + 5 - 1);  // E1 counted once
    EXPECT_TRUE(misses(cache, sheet, A("C3")));
    EXPECT_TRUE(misses(cache, sheet, A("E4")));
    EXPECT_TRUE(misses(cache, sheet, A("D1")));
    EXPECT_FALSE(misses(cache, sheet, A("D4")));

    cache.purgeInvalid();
    stats = cache.getStats();
    EXPECT_EQ(stats.invalidEntries, 0);
    EXPECT_EQ(stats.entries, stats.validEntries);

    // Refreshing reads the sheet again; an empty cell leaves no valid entry.
    sheet.cells[A("D4")] = Cell::fromValue(N(44));
    cache.refreshCell(A("D4"));
    EXPECT_FALSE(misses(cache, sheet, A("D4")));
    EXPECT_EQ(cache.getCellValue(A("D4")), N(44));
    sheet.cells.erase(A("D4"));
    cache.refreshCell(A("D4"));
    EXPECT_TRUE(misses(cache, sheet, A("D4")));
    EXPECT_TRUE(cache.isStale(A("D4"), ""));

    cache.clear();
    EXPECT_EQ(cache.getStats().entries, 0);
}

TEST(CacheEngine, RowCache) {
    FakeCellStorage sheet;
    fillGrid(sheet, 3, 12);
    CacheEngine cache(&sheet, 100);
    EXPECT_EQ(cache.getRowCached(1, 2, 4), N(1002));
    EXPECT_EQ(sheet.valueReads, 5);
    EXPECT_EQ(cache.getRowCached(1, 3, 4), N(1003));
    EXPECT_EQ(sheet.valueReads, 5);
    EXPECT_EQ(cache.getRowCached(1, 7, 9), N(1007));
    EXPECT_EQ(sheet.valueReads, 15);
    cache.invalidateRowCache(1);
    EXPECT_EQ(cache.getRowCached(1, 0, 0), N(1000));
    EXPECT_EQ(sheet.valueReads, 16);
    // A column beyond what is read answers the empty value.
    EXPECT_TRUE(cache.getRowCached(2, 5, 1).isEmpty());
}

// Readers and writers on several threads: every value read is the sheet's,
// and the statistics stay consistent and within the capacity.
TEST(CacheEngine, ConcurrentReadersAndWriters) {
    FakeCellStorage sheet;
    fillGrid(sheet, 40, 10);
    CacheEngine cache(&sheet, 64);
    std::atomic<bool> wrong{false};
    std::atomic<bool> badStats{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                int32_t r = (i * 7 + t) % 40, c = (i + t) % 10;
                if (cache.getCellValue(CellAddress(r, c)) != N(r * 1000 + c)) wrong = true;
                if (i % 50 == 0) {
                    std::vector<CellAddress> batch{CellAddress(r, 0), CellAddress(r, 9), CellAddress((r + 1) % 40, 5)};
                    std::vector<CellValue> got = cache.getCellValues(batch);
                    if (got[1] != N(r * 1000 + 9)) wrong = true;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            cache.invalidateCell(CellAddress(i % 40, i % 10));
            if (i % 100 == 0) cache.invalidateRange(parseCellRange("A1:J5"));
            if (i % 250 == 0) cache.setMaxEntries(i % 500 == 0 ? 32 : 64);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            auto stats = cache.getStats();
            if (stats.validEntries + stats.hotValid + stats.invalidEntries != stats.entries + stats.hotEntries)
                badStats = true;
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(badStats);
    EXPECT_LE(cache.getStats().entries, 64);
}

namespace {

// A sheet that runs a hook in the middle of a read of the sheet.
class HookedStorage : public FakeCellStorage {
public:
    std::function<void()> duringRead;
    CellValue getCellValue(const CellAddress& a) override {
        CellValue value = FakeCellStorage::getCellValue(a);
        if (duringRead) std::exchange(duringRead, {})();
        return value;
    }
};

}  // namespace

// A one-cell read of the sheet leaves the cache open: another thread reads
// a cached cell and invalidates a cell meanwhile, without waiting for the
// read. What the read brought is then not kept, so that the next read of
// the cell goes to the sheet again and sees what it holds now.
TEST(CacheEngine, AOneCellReadOfTheSheetLeavesTheCacheOpenAndKeepsNothingAnInvalidationMadeOld) {
    HookedStorage sheet;
    fillGrid(sheet, 3, 3);
    CacheEngine cache(&sheet, 16);
    ASSERT_EQ(cache.getCellValue(A("A1")), N(0));
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool doneDuringTheRead = false;
    CellValue readBeside;
    std::thread other;
    sheet.duringRead = [&] {
        other = std::thread([&] {
            readBeside = cache.getCellValue(A("A1"));
            sheet.cells[A("B2")] = Cell::fromValue(N(7));
            cache.invalidateCell(A("B2"));
            const std::lock_guard lock(mutex);
            done = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        // Bounded, so that a cache closed during the read fails instead of hanging.
        doneDuringTheRead = changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    };
    // The value the read found before the change.
    EXPECT_EQ(cache.getCellValue(A("B2")), N(1001));
    other.join();
    EXPECT_TRUE(doneDuringTheRead) << "the cache was closed while the sheet was read";
    EXPECT_EQ(readBeside, N(0));
    EXPECT_TRUE(misses(cache, sheet, A("B2")));
    EXPECT_EQ(cache.getCellValue(A("B2")), N(7));
    EXPECT_FALSE(misses(cache, sheet, A("B2")));
}
