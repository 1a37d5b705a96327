#pragma once
// A memory cache of column indexes keyed by sheet name and column: a memory
// budget, an entry limit, least-recently-used eviction, an age limit and
// optional zlib compression of the index bytes kept beside each index.
// A new cache holds zero limits, so everything is evicted and expired until
// the budget, the entry limit and the age are set. No locks: callers
// serialise access.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/interfaces.h"

namespace spreadsheet::services::persistence {

using IndexCacheClock = std::chrono::system_clock;

struct IndexCacheEntry {
    std::shared_ptr<indexing::IColumnIndex> index;
    core::types::CellType type = core::types::CellType::Empty;
    // The index's bytes, compressed when `compressed` is set.
    std::vector<uint8_t> data;
    IndexCacheClock::time_point lastAccess;
    IndexCacheClock::time_point createdAt;
    uint64_t accessCount = 0;
    // Length of data as stored.
    uint64_t size = 0;
    bool dirty = false;
    bool compressed = false;
    // Length of the bytes before compression.
    uint64_t originalSize = 0;
};

struct IndexCacheCounters {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t lookups = 0;
    uint64_t insertions = 0;
    uint64_t evictions = 0;
    uint64_t expirations = 0;
    uint64_t clears = 0;
    uint64_t builds = 0;
    uint64_t reserved = 0;
};

class IndexCache {
public:
    // Data longer than this is compressed when compression is on.
    static constexpr size_t kCompressionThreshold = 1024;

    IndexCache() = default;
    IndexCache(const IndexCache&) = delete;
    IndexCache& operator=(const IndexCache&) = delete;
    virtual ~IndexCache() = default;

    // Stores the index with its serialised bytes, evicting least recently
    // used entries first while the new entry would not fit.
    virtual void putIndex(const std::string& sheet, uint64_t column, std::shared_ptr<indexing::IColumnIndex> index,
                          core::types::CellType type);
    // The index when stored and not older than the age limit; an older entry is dropped.
    virtual std::shared_ptr<indexing::IColumnIndex> getIndex(const std::string& sheet, uint64_t column);
    // The stored bytes, uncompressed; changes no counter, time stamp or recency.
    virtual std::optional<std::vector<uint8_t>> getIndexData(const std::string& sheet, uint64_t column);
    virtual void markIndexDirty(const std::string& sheet, uint64_t column);
    virtual void removeCachedIndex(const std::string& sheet, uint64_t column);
    virtual void removeSheetIndexes(const std::string& sheet);
    virtual void clearCache();
    virtual IndexCacheCounters getCacheCounters() const { return counters_; }
    virtual uint64_t getMemoryUsage() const { return currentMemory_; }
    virtual uint64_t getEntryCount() const;
    virtual void setMaxAge(std::chrono::milliseconds age) { maxAge_ = age; }
    virtual void setCompressionEnabled(bool on) { compression_ = on; }
    // Reads the bytes into a new compact index (a range index for Number, a
    // text index for any other type) and stores it. Bytes that do not read
    // raise the index's error and leave the cache as it was.
    virtual void putSerializedIndex(const std::string& sheet, uint64_t column, core::types::CellType type,
                                    const std::vector<uint8_t>& bytes);
    virtual void reservedOperation() {}

    // Replaces the system clock for time stamps and ages (tests); an empty
    // function goes back to the system clock.
    void setClock(std::function<IndexCacheClock::time_point()> now) { now_ = std::move(now); }
    void setMaxMemory(uint64_t bytes) { maxMemory_ = bytes; }
    void setMaxEntries(uint64_t entries) { maxEntries_ = entries; }
    // The entry as stored, for inspection; nothing is counted or refreshed.
    const IndexCacheEntry* peekEntry(const std::string& sheet, uint64_t column) const;

private:
    struct RecencyItem {
        std::string sheet;
        uint64_t column;
        IndexCacheClock::time_point time;
    };
    using RecencyList = std::list<RecencyItem>;
    struct Slot {
        IndexCacheEntry entry;
        RecencyList::iterator place;
    };
    using SheetEntries = std::unordered_map<uint64_t, Slot>;

    Slot* find(const std::string& sheet, uint64_t column);
    bool expired(const IndexCacheEntry& entry, IndexCacheClock::time_point now) const;
    IndexCacheClock::time_point now() const { return now_ ? now_() : IndexCacheClock::now(); }

    uint64_t maxMemory_ = 0;
    uint64_t currentMemory_ = 0;
    uint64_t maxEntries_ = 0;
    std::unordered_map<std::string, SheetEntries> entries_;
    RecencyList recency_;
    IndexCacheCounters counters_;
    std::chrono::milliseconds maxAge_{0};
    bool compression_ = false;
    std::function<IndexCacheClock::time_point()> now_;
};

}  // namespace spreadsheet::services::persistence
