// The in-memory index cache: eviction by recency, replacement, expiry and
// its counters, compressed and plain entries, and indexes read from bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/compact_implementations.h"
#include "spreadsheet/services/persistence/index_cache.h"

using namespace spreadsheet::services::persistence;
using spreadsheet::core::errors::EngineException;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::services::indexing::ColumnValues;
using spreadsheet::services::indexing::CompactBoolIndex;
using spreadsheet::services::indexing::CompactRangeIndex;
using spreadsheet::services::indexing::CompactTextIndex;
using spreadsheet::services::indexing::IColumnIndex;

namespace {

// A text index over `count` distinct texts: a few make bytes under the
// compression threshold, a few thousand well over it.
std::shared_ptr<IColumnIndex> textIndex(int count, const std::string& stem = "item") {
    ColumnValues values;
    // The number wraps at 50, so at most 50 different texts come out and larger counts only repeat
    // them: 3000 values hold each text 60 times.
    for (int i = 0; i < count; ++i) values.push_back(CellValue::fromText(stem + std::to_string(i % 50)));
    auto index = std::make_shared<CompactTextIndex>();
    index->build(values);
    return index;
}

std::shared_ptr<IColumnIndex> numberIndex(int count) {
    ColumnValues values;
    // Row i holds i * 1.5, so 3.0 is found at row 2 and nowhere else.
    for (int i = 0; i < count; ++i) values.push_back(CellValue::fromNumberFormatted(i * 1.5));
    auto index = std::make_shared<CompactRangeIndex>();
    index->build(values);
    return index;
}

// A cache with room for everything and no expiry within a test.
void roomy(IndexCache& cache, uint64_t entries = 100) {
    // A new cache acts as if its limits were zero, so tests that expect entries to stay must call
    // this before the first put.
    cache.setMaxMemory(uint64_t{1} << 30);
    cache.setMaxEntries(entries);
    cache.setMaxAge(std::chrono::hours(1));
}

// Peeking does not count as a lookup, so checks made through this leave the lookup counters as
// they were.
bool cached(IndexCache& cache, uint64_t column) { return cache.peekEntry("S", column) != nullptr; }

}  // namespace

TEST(IndexCacheTest, LeastRecentlyUsedEntryMakesRoom) {
    // Each case fills a two-entry cache with columns 0 and 1, may touch column 0, then stores
    // column 2. The victim is whichever of the first two was used longest ago.
    struct Case {
        const char* name;
        bool hitFirstBeforeThird;
        bool reputFirstBeforeThird;
        uint64_t victim;
    };
    const Case cases[] = {
        {"no hit", false, false, 0},
        {"hit on the oldest", true, false, 1},
        // Replacing an entry of a full cache evicts nothing for it.
        {"oldest stored again", false, true, 1},
    };
    for (const Case& c : cases) {
        IndexCache cache;
        roomy(cache, 2);
        cache.putIndex("S", 0, textIndex(5), CellType::Text);
        cache.putIndex("S", 1, textIndex(5), CellType::Text);
        if (c.hitFirstBeforeThird) {
            ASSERT_NE(cache.getIndex("S", 0), nullptr) << c.name;
        }
        // The cache is full at this point, yet the entry count does not grow. Storing again also
        // makes column 0 the most recent, which is why column 1 goes next.
        if (c.reputFirstBeforeThird) cache.putIndex("S", 0, textIndex(5), CellType::Text);
        cache.putIndex("S", 2, textIndex(5), CellType::Text);

        EXPECT_EQ(cache.getEntryCount(), 2u) << c.name;
        EXPECT_FALSE(cached(cache, c.victim)) << c.name;
        EXPECT_TRUE(cached(cache, 2)) << c.name;
        // Exactly one eviction, made by the third column; a second would mean that the repeated
        // store had pushed something out.
        EXPECT_EQ(cache.getCacheCounters().evictions, 1u) << c.name;
        // 1 - victim names the survivor of the first two columns: 1 when 0 was evicted, 0 when 1
        // was.
        EXPECT_EQ(cache.getMemoryUsage(), cache.peekEntry("S", 2)->size + cache.peekEntry("S", 1 - c.victim)->size)
            << c.name;
    }
}

TEST(IndexCacheTest, StoringAColumnAgainReplacesItsEntryAndCountsItsMemoryOnce) {
    IndexCache cache;
    roomy(cache);
    cache.putIndex("S", 3, textIndex(5), CellType::Text);
    // Far more values and another stem give bytes of a different size, so memory still counted for
    // the old entry would show.
    auto replacement = textIndex(400, "another");
    cache.putIndex("S", 3, replacement, CellType::Text);

    EXPECT_EQ(cache.getEntryCount(), 1u);
    EXPECT_EQ(cache.getMemoryUsage(), cache.peekEntry("S", 3)->size);
    // Compression is not switched on here, so the entry takes as many bytes as the serialised
    // index.
    EXPECT_EQ(cache.getMemoryUsage(), replacement->serialize().size());
    // The same object comes back, not a copy read from the bytes. This is the one counted access,
    // hence one hit and an access count of 1 below.
    EXPECT_EQ(cache.getIndex("S", 3), replacement);
    const IndexCacheCounters counters = cache.getCacheCounters();
    // A replacement counts as an insertion but not as an eviction.
    EXPECT_EQ(counters.insertions, 2u);
    EXPECT_EQ(counters.evictions, 0u);
    EXPECT_EQ(counters.hits, 1u);
    EXPECT_EQ(cache.peekEntry("S", 3)->accessCount, 1u);

    cache.removeSheetIndexes("S");
    EXPECT_EQ(cache.getEntryCount(), 0u);
    EXPECT_EQ(cache.getMemoryUsage(), 0u);
}

TEST(IndexCacheTest, ZeroLimitsEvictAndExpireEverything) {
    // The limits are left untouched here, unlike in the other tests.
    IndexCache cache;
    cache.putIndex("S", 0, textIndex(5), CellType::Text);
    cache.putIndex("S", 1, textIndex(5), CellType::Text);
    // The newest entry survives even a limit of zero: storing column 1 evicts column 0 but not
    // itself.
    EXPECT_EQ(cache.getEntryCount(), 1u);
    EXPECT_EQ(cache.getCacheCounters().evictions, 1u);

    // An entry exactly at the maximum age is still served, so with a limit of zero some time must
    // really pass. No test clock is set, so the test has to sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(cache.getIndex("S", 1), nullptr);
    const IndexCacheCounters counters = cache.getCacheCounters();
    EXPECT_EQ(counters.lookups, 1u);
    EXPECT_EQ(counters.misses, 1u);
    // One expired read counts as a lookup, a miss and an expiration, and it removes the entry.
    EXPECT_EQ(counters.expirations, 1u);
    EXPECT_EQ(cache.getEntryCount(), 0u);
    EXPECT_EQ(cache.getMemoryUsage(), 0u);
}

TEST(IndexCacheTest, ExpiryByIndexAndByDataReadsAndTheCountersAfterwards) {
    // The same timeline runs twice, with S read too late first through getIndex and then through
    // getIndexData.
    for (const bool byData : {false, true}) {
        IndexCache cache;
        roomy(cache);
        // Time moves only when the test moves it.
        auto clock = IndexCacheClock::time_point() + std::chrono::hours(1000);
        // The lambda holds the clock by reference, so adding to the variable moves the cache's
        // time.
        cache.setClock([&clock] { return clock; });
        cache.setMaxAge(std::chrono::milliseconds(20));
        // S is stored at 0 ms and T at 15 ms. At 20 ms S is exactly at the limit and is served; at
        // 21 ms it is too old, while T is only 6 ms old.
        cache.putIndex("S", 0, textIndex(5), CellType::Text);
        clock += std::chrono::milliseconds(15);
        cache.putIndex("T", 0, textIndex(5), CellType::Text);
        // At exactly the maximum age an entry is still served.
        clock += std::chrono::milliseconds(5);
        ASSERT_NE(cache.getIndex("S", 0), nullptr);
        // Reading the data is not a counted lookup, so only the getIndex call above adds to
        // lookups and hits.
        ASSERT_TRUE(cache.getIndexData("S", 0).has_value());
        // Ages are counted from the store, not from the last read: one
        // moment more and S is too old, while T (stored later) is not.
        clock += std::chrono::milliseconds(1);

        if (byData) {
            // This read drops the expired entry without touching the counters, so the getIndex
            // below finds nothing left to expire.
            EXPECT_FALSE(cache.getIndexData("S", 0).has_value());
            EXPECT_FALSE(cached(cache, 0));
            // Already gone: a miss, not an expiry.
            EXPECT_EQ(cache.getIndex("S", 0), nullptr);
            EXPECT_EQ(cache.getCacheCounters().expirations, 0u);
        } else {
            EXPECT_EQ(cache.getIndex("S", 0), nullptr);
            EXPECT_EQ(cache.getCacheCounters().expirations, 1u);
        }
        const IndexCacheCounters counters = cache.getCacheCounters();
        // Both ways end with the same totals: one hit at 20 ms and one miss at 21 ms. They differ
        // only in the expirations.
        EXPECT_EQ(counters.lookups, 2u) << byData;
        EXPECT_EQ(counters.hits, 1u) << byData;
        EXPECT_EQ(counters.misses, 1u) << byData;
        EXPECT_EQ(cache.getEntryCount(), 1u) << byData;
        EXPECT_EQ(cache.getMemoryUsage(), cache.peekEntry("T", 0)->size) << byData;
        EXPECT_TRUE(cache.getIndexData("T", 0).has_value()) << byData;
    }
}

TEST(IndexCacheTest, DataReadsBackAsSerialisedWhateverWasCompressed) {
    struct Case {
        const char* name;
        int values;
        bool compressAtPut;
        bool compressAtRead;
        bool compressed;
    };
    // The choice is made when the entry is stored and kept with it. Later changes of the setting
    // affect neither the stored bytes nor the way they are read back.
    const Case cases[] = {
        {"short, compression on", 5, true, true, false},
        {"long, compression on", 3000, true, true, true},
        {"long, stored before compression was on", 3000, false, true, false},
        {"long, compression switched off after", 3000, true, false, true},
        {"long, compression off", 3000, false, false, false},
    };
    for (const Case& c : cases) {
        IndexCache cache;
        roomy(cache);
        auto index = textIndex(c.values);
        const std::vector<uint8_t> bytes = index->serialize();
        cache.setCompressionEnabled(c.compressAtPut);
        cache.putIndex("S", 0, index, CellType::Text);
        cache.setCompressionEnabled(c.compressAtRead);

        const IndexCacheEntry* entry = cache.peekEntry("S", 0);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->compressed, c.compressed) << c.name;
        // The recorded size is that of the stored bytes, after compression if there was any, and
        // memory use is counted from it.
        EXPECT_EQ(entry->size, entry->data.size()) << c.name;
        if (c.compressed) {
            EXPECT_LT(entry->size, bytes.size()) << c.name;
        }
        EXPECT_EQ(cache.getMemoryUsage(), entry->size) << c.name;
        // Compares an optional with a plain vector, so a missing value fails as well as differing
        // bytes.
        EXPECT_EQ(cache.getIndexData("S", 0), bytes) << c.name;
        // Neither peekEntry nor getIndexData counts as a lookup.
        EXPECT_EQ(cache.getCacheCounters().lookups, 0u) << c.name;
    }
}

TEST(IndexCacheTest, SerialisedIndexesAreReadIntoTheIndexOfTheirType) {
    IndexCache cache;
    roomy(cache);
    cache.putSerializedIndex("S", 0, CellType::Number, numberIndex(300)->serialize());
    // Bytes of a text index stored under the type Boolean: they load as a CompactTextIndex, while
    // the entry keeps the type it was given.
    cache.putSerializedIndex("S", 1, CellType::Boolean, textIndex(30)->serialize());

    auto number = cache.getIndex("S", 0);
    ASSERT_NE(std::dynamic_pointer_cast<CompactRangeIndex>(number), nullptr);
    EXPECT_EQ(number->searchExact(CellValue::fromNumberFormatted(3.0)), (std::vector<uint64_t>{2}));
    EXPECT_NE(std::dynamic_pointer_cast<CompactTextIndex>(cache.getIndex("S", 1)), nullptr);
    EXPECT_EQ(cache.peekEntry("S", 1)->type, CellType::Boolean);
    // Reading an index from bytes counts as a build, and storing it as an insertion.
    EXPECT_EQ(cache.getCacheCounters().builds, 2u);
    EXPECT_EQ(cache.getCacheCounters().insertions, 2u);

    // Bytes that do not read leave the cache as it was.
    const uint64_t memory = cache.getMemoryUsage();
    // Column 0 already has an entry, so a failed replacement must leave the old one in place; the
    // last check of this group compares the very same pointer.
    EXPECT_THROW(cache.putSerializedIndex("S", 0, CellType::Number, {1, 3, 1}), EngineException);
    // Column 2 is new, so this failure must not leave an empty entry behind.
    EXPECT_THROW(cache.putSerializedIndex("S", 2, CellType::Text, std::vector<uint8_t>(20, 9)), EngineException);
    EXPECT_EQ(cache.getEntryCount(), 2u);
    EXPECT_EQ(cache.getMemoryUsage(), memory);
    EXPECT_EQ(cache.getCacheCounters().builds, 2u);
    EXPECT_EQ(cache.getIndex("S", 0), number);

    cache.markIndexDirty("S", 1);
    // Marking keeps the entry in the cache and only sets its flag.
    EXPECT_TRUE(cache.peekEntry("S", 1)->dirty);
    cache.clearCache();
    EXPECT_EQ(cache.getEntryCount(), 0u);
    EXPECT_EQ(cache.getMemoryUsage(), 0u);
    // One call counts as one clear, although two entries were dropped.
    EXPECT_EQ(cache.getCacheCounters().clears, 1u);
}
