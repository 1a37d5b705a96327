// The performance layer over the cell interface: batches, the state tables
// (time-to-live, eviction order, background loads), bulk range writes, the
// byte budget, and tables used from several threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "spreadsheet/api/cell_api.h"
#include "spreadsheet/api/performance_api.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "object_api_fixture.h"

namespace {

using namespace spreadsheet::api;
using namespace object_api_test;

// The Book base is built before api and destroyed after it, so the cell interface that api works
// on exists for the whole life of api.
struct Fixture : Book {
    PerformanceAPI api{cells};
    std::string text(const std::string& a1) { return at(a1).toString(); }
};

// Without background loads the cached set and the counters depend only on the reads a test makes,
// so exact numbers can be expected.
VirtualTableConfig noPrefetch(uint64_t size, bool lru) {
    VirtualTableConfig c;
    c.maxCacheSize = size;
    c.useLRU = lru;
    c.enablePrefetch = false;
    return c;
}

TEST(VirtualTable, HitsMissesAndTimeToLive) {
    Fixture f;
    f.put("A1", T("x"));
    VirtualTable& table = f.api.createVirtualTable(noPrefetch(10, true));
    EXPECT_EQ(table.getCell(A("A1")).value.toString(), "x");
    f.put("A1", T("changed"));  // ttl 0: the cached state answers, however old
    EXPECT_EQ(table.getCell(A("A1")).value.toString(), "x");
    // The first read was the miss that stored A1 and the second the hit; each counts as one
    // operation.
    auto m = table.getMetrics();
    EXPECT_EQ(m.cacheMisses, 1u);
    EXPECT_EQ(m.cacheHits, 1u);
    EXPECT_EQ(m.operationCount, 2u);
    EXPECT_EQ(m.cachedCells, 1u);
    // A time-to-live of one unit (100 ns) lets every entry expire; stored again, they never outgrow the bound.
    VirtualTableConfig shortLived = noPrefetch(2, true);
    shortLived.ttl = 1;
    table.setConfig(shortLived);
    table.resetMetrics();
    for (int i = 0; i < 50; ++i) {
        table.getCell(A("A1"));
        table.getCell(A("B1"));
        table.getCell(A("C1"));
        ASSERT_LE(table.size(), 2u);
    }
    // 50 rounds of three reads, all of them misses: three cells take turns in two places, so none
    // is still usable when its turn comes again.
    EXPECT_EQ(table.getMetrics().cacheMisses, 150u);
    // B1 and C1 are the last two cells read, so they hold the two places.
    EXPECT_TRUE(table.isCached(A("B1")));
    EXPECT_TRUE(table.isCached(A("C1")));
}

TEST(VirtualTable, EvictionOrder) {
    struct Case {
        bool lru;
        const char* evicted;
    };
    // Reads A1, B1, C1, A1 (a hit), D1 into a table of three.
    for (const Case c : {Case{true, "B1"}, Case{false, "A1"}}) {
        Fixture f;
        VirtualTable& table = f.api.createVirtualTable(noPrefetch(3, c.lru));
        for (const char* a : {"A1", "B1", "C1", "A1", "D1"}) table.getCell(A(a));
        EXPECT_EQ(table.size(), 3u);
        EXPECT_FALSE(table.isCached(A(c.evicted))) << c.lru;
        for (const char* a : {"A1", "B1", "C1", "D1"})
            if (std::string(a) != c.evicted) {
                EXPECT_TRUE(table.isCached(A(a))) << a << " lru " << c.lru;
            }
    }
}

// Random reads against a model of the table: the cached set after every read
// matches, with and without LRU (hits, evictions and removals in any order).
TEST(VirtualTable, CachedCellsFollowAModelOverRandomReads) {
    for (const bool lru : {true, false}) {
        Fixture f;
        VirtualTable& table = f.api.createVirtualTable(noPrefetch(40, lru));
        std::list<std::pair<int, int>> model;  // eviction order, first out first
        // Fixed seeds make the reads the same in each run, so a failing step can be repeated.
        std::mt19937 random(lru ? 11 : 12);
        for (int step = 0; step < 3000; ++step) {
            // Neighbouring cells share hash tiles, so collisions and shifted removals happen.
            const std::pair<int, int> cell{static_cast<int>(random() % 12), static_cast<int>(random() % 10)};
            table.getCell(CellAddress(cell.first, cell.second));
            auto it = std::find(model.begin(), model.end(), cell);
            if (it == model.end()) {
                // Room is made before the new cell is added, so the model never holds more than
                // 40.
                if (model.size() == 40) model.pop_front();
                model.push_back(cell);
            } else if (lru) {
                // Moves the entry to the end, last in line for eviction. Without LRU a hit leaves
                // the order as it was.
                model.splice(model.end(), model, it);
            }
            ASSERT_EQ(table.size(), model.size()) << step;
        }
        for (int r = 0; r < 12; ++r)
            for (int c = 0; c < 10; ++c) {
                const bool expected = std::find(model.begin(), model.end(), std::pair{r, c}) != model.end();
                EXPECT_EQ(table.isCached(CellAddress(r, c)), expected) << r << "," << c << " lru " << lru;
            }
        EXPECT_EQ(table.getMetrics().operationCount, 3000u);
    }
}

TEST(VirtualTable, PrefetchLoadsTheNeighbourhoodInsideTheSheet) {
    struct Case {
        const char* center;
        size_t cached;
    };
    // 10 cells to each side of Z100 make 21 x 21 = 441. At A1 there is nothing above or to the
    // left, which leaves 11 x 11 = 121.
    for (const Case c : {Case{"A1", 121}, Case{"Z100", 441}}) {
        Fixture f;
        VirtualTableConfig config;
        // Larger than both neighbourhoods, so no loaded cell is evicted before the count.
        config.maxCacheSize = 1000;
        VirtualTable& table = f.api.createVirtualTable(config);
        table.getCell(A(c.center));
        // The neighbours load in the background; without this wait the size could be read too
        // early.
        table.waitForPrefetch();
        EXPECT_EQ(table.size(), c.cached) << c.center;
        const auto m = table.getMetrics();
        // Only the read of the centre counts as a miss and an operation, not the loads around it.
        EXPECT_EQ(m.cacheMisses, 1u);
        EXPECT_EQ(m.operationCount, 1u);
    }
}

TEST(VirtualTable, RangesSequentialAndParallelGiveRowMajorOrder) {
    Fixture f;
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 26; ++c) f.cells.setCellValue(CellAddress(r, c), N(r * 100 + c));
    VirtualTable& table = f.api.createVirtualTable(noPrefetch(5000, true));
    for (const char* range : {"A1:Y40", "A1:Z39", "A1:Z40"}) {  // 1,000 / 1,014 / 1,040 cells
        const CellRange r = R(range);
        // A starting value that fits none of the ranges, so the call has to set the count itself.
        uint64_t count = 99;
        const auto states = table.getRangeCounted(r, count);
        ASSERT_EQ(states.size(), static_cast<size_t>(r.cellCount())) << range;
        EXPECT_EQ(count, states.size());
        // The ranges start at column A, so the end column index plus one is the width. For A1:Z40
        // and k = 27 this gives row 1, column 1 and the value 101.
        const uint64_t width = static_cast<uint64_t>(r.end.column.value) + 1;
        for (size_t k = 0; k < states.size(); ++k) {
            ASSERT_EQ(states[k].address, CellAddress(static_cast<int32_t>(k / width), static_cast<int32_t>(k % width)));
            ASSERT_EQ(states[k].value.toNumber(), static_cast<double>((k / width) * 100 + k % width));
        }
    }
    uint64_t count = 5;
    // A range this large is refused with an empty result and a count of 0, not with an exception.
    EXPECT_TRUE(table.getRangeCounted(R("A1:Z500000"), count).empty());  // 13,000,000 cells
    EXPECT_EQ(count, 0u);
}

TEST(PerformanceApi, BatchesEndOnceAndAlsoOnFailure) {
    Fixture f;
    BatchContext context = f.api.beginBatch("edit");
    EXPECT_TRUE(f.api.isInBatch());
    context.operationCount = 7;
    f.api.endBatch(context);
    EXPECT_FALSE(f.api.isInBatch());
    // Ending the same batch a second time must not add its 7 operations again.
    f.api.endBatch(context);
    EXPECT_EQ(f.api.getMetrics().batchOperationCount, 7u);
    // The exception reaches the caller, but the batch has to be closed on the way out.
    EXPECT_THROW(f.api.runInBatch([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_FALSE(f.api.isInBatch());
    EXPECT_GT(f.api.getMetrics().totalTime, 0);
    // Failing bulk operations end their batch too.
    EXPECT_ANY_THROW(f.api.copyRange(R("B2:C3"), A("A2")));
    EXPECT_FALSE(f.api.isInBatch());
}

TEST(PerformanceApi, BulkWritesSequentialAndParallel) {
    for (PerformanceMode mode : {PerformanceMode::LowMemory, PerformanceMode::HighPerformance}) {
        Fixture f;
        f.api.setMode(mode);
        // The counter is compared by difference, so each expected number includes the writes made
        // so far in this round: 2, then 402, then 802.
        const uint64_t before = f.api.getMetrics().batchOperationCount;
        // Nine cells but two values: filling stops when the values run out, C1 stays empty, and
        // only 2 operations are counted.
        f.api.setRangeValues(R("A1:C3"), {N(1), T("b")});
        EXPECT_EQ(f.text("A1"), "1");
        EXPECT_EQ(f.text("B1"), "b");
        EXPECT_EQ(f.text("C1"), "");
        EXPECT_EQ(f.api.getMetrics().batchOperationCount - before, 2u);
        // 400 values: above the parallel threshold of the fast mode.
        std::vector<CellValue> many;
        for (int i = 0; i < 400; ++i) many.push_back(N(i));
        // 20 columns by 20 rows, filled row by row, so the last value, 399, lands in T29.
        f.api.setRangeValues(R("A10:T29"), many);
        EXPECT_EQ(f.text("T29"), "399");
        EXPECT_EQ(f.api.getMetrics().batchOperationCount - before, 402u);
        // Fill down: each column's top value into the cells below (20 x 20 = 400 cells counted).
        f.api.fillRange(R("A10:T29"));
        // Row 10 holds 0 to 19, so column C is filled with 2 and column T with 19. C29 held 382
        // before.
        EXPECT_EQ(f.text("C29"), "2");
        EXPECT_EQ(f.text("T11"), "19");
        EXPECT_EQ(f.api.getMetrics().batchOperationCount - before, 802u);
    }
}

TEST(PerformanceApi, CopyRangeOverlappingAndRefused) {
    Fixture f;
    f.put("A1", N(1));
    f.put("A2", N(2));
    f.put("A3", N(3));
    ASSERT_TRUE(f.cells.setCellFormula(A("B1"), "=A1*10"));
    // Source and destination overlap, so the source has to be read in full before the first write;
    // otherwise the 1 from A1 would run down the column.
    f.api.copyRange(R("A1:B3"), A("A2"));  // down one row, over itself
    EXPECT_EQ(f.text("A2"), "1");
    EXPECT_EQ(f.text("A3"), "2");
    EXPECT_EQ(f.text("A4"), "3");
    // The formula text is copied as it is; its reference does not shift with the row.
    EXPECT_EQ(f.cells.getCellState(A("B2")).formula, "=A1*10");
    struct Case {
        const char* destination;
        const char* message;
    };
    // Seen from B2, A2 lies one column to the left and B1 one row up. Either negative offset is
    // refused, each with its own message.
    for (const Case c : {Case{"A2", "Column index cannot be negative after subtraction"},
                         Case{"B1", "Row index cannot be negative after subtraction"}}) {
        try {
            f.api.copyRange(R("B2:C3"), A(c.destination));
            ADD_FAILURE() << "no exception for " << c.destination;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Nothing written by the refused copies.
    EXPECT_EQ(f.text("A1"), "1");
    EXPECT_EQ(f.text("A2"), "1");
    EXPECT_EQ(f.cells.getCellState(A("B1")).formula, "=A1*10");
}

TEST(MemoryManager, RefusalKeepsEveryRegion) {
    MemoryManager manager(1000);
    void* a = manager.allocate(600, "a");
    void* b = manager.allocate(300, "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    try {
        // 600 + 300 + 200 would be 1,100 bytes, over the budget of 1,000. The refusal must leave
        // both regions and the counters as they are.
        manager.allocate(200, "c");
        ADD_FAILURE() << "no exception";
    } catch (const spreadsheet::core::errors::EngineException& e) {
        EXPECT_STREQ(e.what(), "Out of memory");
    }
    EXPECT_THROW(manager.allocate(5000, "huge"), spreadsheet::core::errors::EngineException);
    auto stats = manager.getMemoryStats();
    EXPECT_EQ(stats.usedMemory, 900u);
    EXPECT_EQ(stats.availableMemory, 100u);
    EXPECT_EQ(stats.regionCount, 2u);
    static_cast<char*>(a)[599] = 1;  // still ours
    manager.deallocate(a);
    int unknown = 0;
    // A pointer the manager did not hand out is ignored, and so is the second release of a below;
    // used memory falls by 600 just once.
    manager.deallocate(&unknown);
    manager.deallocate(a);
    stats = manager.getMemoryStats();
    EXPECT_EQ(stats.usedMemory, 300u);
    EXPECT_EQ(stats.regionCount, 1u);
    // 300 + 700 meets the budget exactly, which is still allowed.
    EXPECT_NE(manager.allocate(700, "d"), nullptr);  // b is freed by the destructor
}

TEST(MemoryManager, RandomFreesKeepTheRestKnown) {
    MemoryManager manager;
    std::vector<std::pair<void*, uint64_t>> blocks;
    uint64_t used = 0;
    for (uint64_t i = 0; i < 3000; ++i) {
        // Sizes run from 1 to 97 bytes. Each is kept with its pointer, so used can follow the
        // expected total.
        blocks.emplace_back(manager.allocate(i % 97 + 1, "t"), i % 97 + 1);
        used += i % 97 + 1;
    }
    std::mt19937 random(5);
    std::shuffle(blocks.begin(), blocks.end(), random);
    // Free half, then allocate again into the freed places, then free everything.
    for (size_t i = 0; i < 1500; ++i) {
        manager.deallocate(blocks[i].first);
        used -= blocks[i].second;
    }
    ASSERT_EQ(manager.getMemoryStats().usedMemory, used);
    ASSERT_EQ(manager.getMemoryStats().regionCount, 1500u);
    // The first 1,500 entries are the ones just freed; each gets a new region of 8 bytes in place
    // of its old one.
    for (size_t i = 0; i < 1500; ++i) {
        blocks[i].first = manager.allocate(8, "again");
        blocks[i].second = 8;
        used += 8;
    }
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (size_t i = 0; i < blocks.size(); ++i) {
        manager.deallocate(blocks[i].first);
        used -= blocks[i].second;
        // Checked after each release, so the first one that takes off a wrong size is named by its
        // index.
        ASSERT_EQ(manager.getMemoryStats().usedMemory, used) << i;
    }
    EXPECT_EQ(manager.getMemoryStats().regionCount, 0u);
}

TEST(PerformanceApi, TablesUsedFromSeveralThreadsAtOnce) {
    Fixture f;
    for (int r = 0; r < 60; ++r) f.cells.setCellValue(CellAddress(r, 0), N(r));
    VirtualTableConfig config;
    config.maxCacheSize = 300;  // small, so loads, prefetch and eviction overlap
    config.prefetchRadius = 3;
    VirtualTable& table = f.api.createVirtualTable(config);
    std::thread reader([&] {
        // The two remainders meet in 420 different cells, more than the 300 places, so the reader
        // keeps causing evictions while the main thread reads ranges.
        for (int i = 0; i < 2000; ++i) table.getCell(CellAddress(i % 60, i % 7));
    });
    for (int i = 0; i < 5; ++i) {
        const auto states = table.getRange(R("A1:T60"));  // 1,200 cells, rows in parallel
        ASSERT_EQ(states.size(), 1200u);
        // A to T is 20 columns wide, so index 20 x 59 is the first cell of row 60, which holds 59.
        EXPECT_EQ(states[20 * 59].value.toNumber(), 59.0);
    }
    // The reader has to finish before the size is checked and before table goes away with f.
    reader.join();
    EXPECT_LE(table.size(), 300u);
    // Destroyed while prefetch tasks may still be running.
    for (int i = 0; i < 5; ++i) {
        // api lives for one round only and nothing waits for the prefetch, so its destruction has
        // to cope with loads still under way.
        PerformanceAPI api(f.cells);
        VirtualTable& t = api.createVirtualTable(VirtualTableConfig{});
        t.getCell(CellAddress(500 + i, 30));
    }
}

}  // namespace
