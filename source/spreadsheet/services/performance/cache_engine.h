#pragma once
// A thread-safe cache of cell values in front of one sheet, with a small
// cache of whole rows and a bulk rectangle read. Entries are keyed by the
// cell's row and column packed into one number (every read of a viewport
// looks up each of its cells, so the key is kept cheap to build and hash).
// Every operation runs under one mutex, including its reads of the sheet,
// but for a one-cell read's (getCellValue).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/interfaces/sheet.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::services::performance {

using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;

struct CacheEntry {
    CellValue value;
    std::chrono::system_clock::time_point timestamp;
    // False after an invalidation: the entry then counts as a miss.
    bool valid = false;
    std::string tag;
};

struct CacheEngineStats {
    int64_t hotEntries = 0;
    int64_t entries = 0;
    int64_t hotValid = 0;
    int64_t validEntries = 0;
    int64_t invalidEntries = 0;
    // Valid entries of both maps over all their entries; NaN when both are empty.
    double validRatio = 0.0;
};

class CacheEngine {
public:
    struct RowCache {
        std::vector<CellValue> values;
        std::chrono::system_clock::time_point timestamp;
        bool valid = false;
    };

    static constexpr uint64_t kMaxRowCacheEntries = 100;

    // The sheet is not owned and must outlive the cache.
    CacheEngine(core::interfaces::ISheet* source, uint64_t maxEntries);
    virtual ~CacheEngine() = default;
    CacheEngine(const CacheEngine&) = delete;
    CacheEngine& operator=(const CacheEngine&) = delete;

    virtual CellValue getCellValue(const CellAddress& address);
    // getCellValue with the sheet's value, on a miss, from `read`.
    CellValue readCellValue(const CellAddress& address, const std::function<CellValue()>& read);
    virtual std::vector<CellValue> getCellValues(const std::vector<CellAddress>& addresses);
    // The rectangle's values row by row, logging its phases on standard output.
    virtual std::vector<CellValue> getCellValuesCachedRange(uint64_t startRow, uint64_t startCol, uint64_t endRow,
                                                            uint64_t endCol);
    // The value at (row, col) from the cached row, reading columns 0..lastCol
    // of the row when it is not cached. Empty when col lies beyond what was read.
    virtual CellValue getRowCached(uint64_t row, uint64_t col, uint64_t lastCol);
    virtual void invalidateRowCache(uint64_t row);
    virtual void clearRowCache();
    virtual void invalidateCell(const CellAddress& address);
    virtual void invalidateRange(const CellRange& range);
    virtual void invalidateColumn(uint64_t column);
    virtual void invalidateRow(uint64_t row);
    virtual void clear();
    virtual void purgeInvalid();
    virtual CacheEngineStats getStats();
    virtual bool isStale(const CellAddress& address, const std::string& tag);
    virtual void refreshCell(const CellAddress& address);
    virtual void setMaxEntries(uint64_t count);
    virtual uint64_t getMaxEntries();

private:
    using Key = uint64_t;
    using EntryMap = std::unordered_map<Key, CacheEntry>;

    // The helpers below expect `lock` to be held.
    // Appends a key to the recency list, compacting the list when it has grown.
    void touch(Key key);
    // Appends the keys in order, as touch does one by one.
    void touchAll(const std::vector<Key>& keys);
    // True when the maps hold over 1.5 x the capacity or the list grew past its bound.
    bool recencyOvergrown() const;
    // Keeps the newest node of every key still cached, in recency order.
    void compactRecency();
    // Removes the key of the oldest recency node from both maps; false when
    // there is no node left.
    bool evictOne();
    void evictWhileOver(uint64_t limit);
    void invalidateKey(Key key);
    // Stores a fresh valid entry.
    void store(Key key, const CellValue& value, std::chrono::system_clock::time_point when);
    // A valid cached value, or null.
    const CellValue* lookup(Key key) const;
    uint64_t totalEntries() const { return hotEntries.size() + entries.size(); }

    EntryMap hotEntries;
    EntryMap entries;
    // One node per access, oldest first (older nodes of a key stay until the
    // list is compacted).
    std::deque<Key> recency;
    uint64_t maxEntries;
    core::interfaces::ISheet* source;
    std::mutex lock;
    // Grows with each invalidation: a one-cell read keeps the value it read
    // of the sheet only when none came meanwhile.
    uint64_t invalidations = 0;
    std::unordered_map<uint64_t, RowCache> rowCache;
    uint64_t maxRowCacheEntries = kMaxRowCacheEntries;
};

}  // namespace spreadsheet::services::performance
