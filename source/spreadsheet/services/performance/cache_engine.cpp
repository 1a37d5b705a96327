/*
 * Keeps values read from a sheet so that repeated reads need not go back to it. A read looks its
 * key up in entries, fetches and stores on a miss, appends the key to the recency list, and then
 * evicts from the front of that list until the size fits maxEntries. Invalidation marks entries as
 * not valid instead of removing them, and raises a counter by which a read running without the
 * lock learns that its value may be old. Whole rows are held apart in rowCache, outside the
 * recency list and maxEntries. The helpers rely on their caller holding the lock.
 */
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/core/types/printf_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace spreadsheet::services::performance {

namespace {

using core::types::printLine;

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, for the log lines.
int elapsedMs(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Row in the high 32 bits, column in the low: row 2, column 3 gives 0x0000000200000003. The casts
// through uint32_t keep a negative column from spreading its sign bits over the row.
uint64_t keyOf(int32_t row, int32_t column) {
    return (uint64_t(uint32_t(row)) << 32) | uint64_t(uint32_t(column));
}
uint64_t keyOf(const CellAddress& address) { return keyOf(address.row.value, address.column.value); }
int32_t rowOfKey(uint64_t key) { return int32_t(uint32_t(key >> 32)); }
int32_t columnOfKey(uint64_t key) { return int32_t(uint32_t(key)); }

// The recency list is compacted once it holds this many nodes, so it stays
// bounded even while every read hits.
uint64_t recencyLimit(uint64_t maxEntries) {
    // With 1,000 entries allowed the limit is 4,096 nodes, with 10,000 it is 40,000. A maximum
    // above a quarter of the 64-bit range is taken as it is, since four times it would overflow.
    return std::max<uint64_t>(4096, maxEntries > std::numeric_limits<uint64_t>::max() / 4 ? maxEntries : 4 * maxEntries);
}

}  // namespace

CacheEngine::CacheEngine(core::interfaces::ISheet* source, uint64_t maxEntries)
    : maxEntries(maxEntries), source(source) {}

// ---- helpers (lock held) ----

const CellValue* CacheEngine::lookup(Key key) const {
    // An entry marked not valid counts as a miss, so the caller reads the sheet again and store()
    // revives the entry in place. The pointer leads into the map: copy the value before anything
    // changes the entries.
    auto found = entries.find(key);
    if (found == entries.end() || !found->second.valid) return nullptr;
    return &found->second.value;
}

// Does not add the key to the recency list. The caller must touch it too, since eviction finds
// entries only through that list.
void CacheEngine::store(Key key, const CellValue& value, std::chrono::system_clock::time_point when) {
    CacheEntry& entry = entries[key];
    entry.value = value;
    entry.timestamp = when;
    entry.valid = true;
    entry.tag.clear();
}

bool CacheEngine::recencyOvergrown() const {
    // With 1,000 entries allowed, either more than 1,500 entries held or more than 4,096 nodes in
    // the list asks for a compaction.
    return static_cast<double>(totalEntries()) > 1.5 * static_cast<double>(maxEntries) ||
           recency.size() > recencyLimit(maxEntries);
}

// Appends without looking for an older node of the same key, which keeps a hit cheap; the
// duplicates stay until a compaction drops them.
void CacheEngine::touch(Key key) {
    recency.push_back(key);
    if (recencyOvergrown()) compactRecency();
}

void CacheEngine::touchAll(const std::vector<Key>& keys) {
    // One compaction after all the nodes are in leaves the list as compacting
    // after every node would, without walking it once per key.
    recency.insert(recency.end(), keys.begin(), keys.end());
    if (recencyOvergrown()) compactRecency();
}

// Walks from the newest node to the oldest, so the first time a key is met is its latest use and
// older nodes are dropped. With A, B and C all cached, the list A, B, A, C becomes B, A, C. Nodes
// whose key is in neither map go too. Pushing at the front restores the oldest-first order.
void CacheEngine::compactRecency() {
    std::unordered_set<Key> seen;
    std::deque<Key> kept;
    for (auto node = recency.rbegin(); node != recency.rend(); ++node) {
        if (!entries.count(*node) && !hotEntries.count(*node)) continue;
        if (!seen.insert(*node).second) continue;
        kept.push_front(*node);
    }
    recency.swap(kept);
}

// True means that a node was taken off, not that an entry was freed: the key may have left the
// maps earlier. Callers therefore test the size again after each call.
bool CacheEngine::evictOne() {
    if (recency.empty()) return false;
    Key key = recency.front();
    recency.pop_front();
    entries.erase(key);
    hotEntries.erase(key);
    return true;
}

void CacheEngine::evictWhileOver(uint64_t limit) {
    // The second condition ends the loop once the recency list is empty, even if the size is still
    // over the limit.
    while (totalEntries() > limit && evictOne()) {
    }
}

void CacheEngine::invalidateKey(Key key) {
    // The entry stays in its map and still counts towards the size until it is stored anew,
    // evicted or purged.
    if (auto found = entries.find(key); found != entries.end()) found->second.valid = false;
    if (auto found = hotEntries.find(key); found != hotEntries.end()) found->second.valid = false;
}

// ---- reads ----

CellValue CacheEngine::getCellValue(const CellAddress& address) {
    return readCellValue(address, [&] { return source->getCellValue(address); });
}

// Lets the caller supply how the cell is read; the result is cached under the address, so `read`
// must answer that cell's value. It runs without the lock held, between two separate locked
// sections.
CellValue CacheEngine::readCellValue(const CellAddress& address, const std::function<CellValue()>& read) {
    const Key key = keyOf(address);
    uint64_t seen = 0;
    {
        std::lock_guard guard(lock);
        if (const CellValue* cached = lookup(key)) {
            CellValue value = *cached;
            touch(key);
            return value;
        }
        // Noted under the same lock as the miss, so an invalidation that comes any time after it
        // shows in the comparison below.
        seen = invalidations;
    }
    // The sheet is read with the cache open to the readers of other cells:
    // reading a paged table may bring a page from its file. A value an
    // invalidation made old meanwhile is not kept.
    CellValue value = read();
    std::lock_guard guard(lock);
    // The counter covers the whole cache, so an invalidation of any other cell also keeps this
    // value from being stored. The caller still gets it, and the next read goes to the sheet
    // again.
    if (invalidations != seen) return value;
    store(key, value, std::chrono::system_clock::now());
    // Comes before the eviction so that the new entry already has a node at the back of the list.
    touch(key);
    evictWhileOver(maxEntries);
    return value;
}

std::vector<CellValue> CacheEngine::getCellValues(const std::vector<CellAddress>& addresses) {
    // Held through the reads of the sheet as well, so no invalidation can come between a read and
    // its store and the counter need not be compared.
    std::lock_guard guard(lock);
    std::vector<CellValue> values(addresses.size());
    std::vector<size_t> misses;
    std::vector<Key> keys;
    keys.reserve(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        keys.push_back(keyOf(addresses[i]));
        if (const CellValue* cached = lookup(keys.back())) {
            values[i] = *cached;
        } else {
            // Nothing is stored during this pass, so an uncached address given twice is noted as
            // two misses and read twice.
            misses.push_back(i);
        }
    }
    const auto now = std::chrono::system_clock::now();
    for (size_t i : misses) {
        values[i] = source->getCellValue(addresses[i]);
        store(keys[i], values[i], now);
    }
    // Bulk reads count as uses too, so eviction can keep the capacity.
    touchAll(keys);
    // Hits add no entries, so a call without misses has nothing to evict.
    if (!misses.empty()) evictWhileOver(maxEntries);
    return values;
}

std::vector<CellValue> CacheEngine::getCellValuesCachedRange(uint64_t startRow, uint64_t startCol, uint64_t endRow,
                                                             uint64_t endCol) {
    const Clock::time_point start = Clock::now();
    printLine("[CACHE DEBUG] getCellValuesCachedRange START: rows %d-%d, cols %d-%d", int(startRow), int(endRow),
                int(startCol), int(endCol));
    std::lock_guard guard(lock);
    printLine("[CACHE DEBUG] Lock acquired in %d ms", elapsedMs(start));
    // Comes before the subtractions, which are unsigned and would wrap to huge sizes for a
    // reversed rectangle.
    if (endRow < startRow || endCol < startCol) return {};

    const uint64_t rows = endRow - startRow + 1;
    const uint64_t columns = endCol - startCol + 1;
    const uint64_t total = rows * columns;
    printLine("[CACHE DEBUG] Phase 1: Checking cache for %d cells", int(total));

    // Phase 1: hits fill their places, misses are noted with theirs.
    std::vector<CellValue> values(total);
    std::vector<Key> keys;
    keys.reserve(total);
    std::vector<size_t> misses;
    const Clock::time_point phase1 = Clock::now();
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < columns; ++c) {
            keys.push_back(keyOf(int32_t(startRow + r), int32_t(startCol + c)));
            if (const CellValue* cached = lookup(keys.back())) {
                // The newest key's index is the cell's place in row order, so keys and values stay
                // parallel.
                values[keys.size() - 1] = *cached;
            } else {
                misses.push_back(keys.size() - 1);
            }
        }
        // The remainder is tested first, so the clock is read on one row in ten only.
        if (r % 10 == 0 && elapsedMs(phase1) > 100) {
            printLine("[CACHE WARNING] Phase 1 slow: processed %d/%d rows in %d ms", int(r + 1), int(rows),
                        elapsedMs(phase1));
        }
    }
    printLine("[CACHE DEBUG] Phase 1 complete: %d cache hits, %d misses, took %d ms", int(total - misses.size()),
                int(misses.size()), elapsedMs(phase1));

    if (!misses.empty()) {
        // Phase 2: read the misses from the sheet.
        printLine("[CACHE DEBUG] Phase 2: Fetching %d cache misses", int(misses.size()));
        const Clock::time_point phase2 = Clock::now();
        const auto now = std::chrono::system_clock::now();
        for (size_t done = 0; done < misses.size(); ++done) {
            const size_t place = misses[done];
            // Turns a place back into a cell: with 4 columns, starting at row 10 and column 2,
            // place 9 is row 10 + 2 = 12 and column 2 + 1 = 3.
            const auto row = int32_t(startRow + place / columns);
            const auto column = int32_t(startCol + place % columns);
            const Clock::time_point read = Clock::now();
            values[place] = source->getCellValue(CellAddress(row, column));
            if (int ms = elapsedMs(read); ms > 10)
                printLine("[CACHE WARNING] Slow getCellValue at [%d,%d]: %d ms", row, column, ms);
            store(keys[place], values[place], now);
            if (done > 0 && done % 100 == 0)
                printLine("[CACHE DEBUG] Phase 2 progress: %d/%d cells fetched in %d ms", int(done),
                            int(misses.size()), elapsedMs(phase2));
        }
        printLine("[CACHE DEBUG] Phase 2 complete: took %d ms", elapsedMs(phase2));
    }

    // Every cell of the rectangle counts as used.
    touchAll(keys);

    if (!misses.empty()) {
        // Phase 3: back to the capacity.
        printLine("[CACHE DEBUG] Phase 3: Cache eviction (cache size: %d, max: %d)", int(entries.size()),
                    int(maxEntries));
        const Clock::time_point phase3 = Clock::now();
        uint64_t attempts = 0;
        while (entries.size() > maxEntries) {
            evictOne();
            ++attempts;
            // evictOne changes nothing once the recency list is empty, so without this bound the
            // loop might not end. With a maximum of 1,000 it gives up after 2,001 attempts.
            if (attempts > 2 * maxEntries) {
                printLine("[CACHE ERROR] Infinite eviction loop detected! Evicted %d entries", int(attempts));
                break;
            }
        }
        if (attempts > 0) printLine("[CACHE DEBUG] Evicted %d entries in %d ms", int(attempts), elapsedMs(phase3));
    }

    const int totalMs = elapsedMs(start);
    printLine("[CACHE DEBUG] getCellValuesCachedRange COMPLETE: total %d ms", totalMs);
    if (totalMs > 1000) printLine("[CACHE ERROR] SLOW OPERATION: took %d ms for %d cells!", totalMs, int(total));
    return values;
}

// Fills a whole row, columns 0 to lastCol, on the first request for one of its cells. A kept row
// too short to hold `col` is read again and replaced; a `col` beyond lastCol answers an empty
// value.
CellValue CacheEngine::getRowCached(uint64_t row, uint64_t col, uint64_t lastCol) {
    std::lock_guard guard(lock);
    if (auto found = rowCache.find(row); found != rowCache.end() && found->second.valid && col < found->second.values.size())
        return found->second.values[col];
    RowCache fresh;
    // Keeps each column within the 32-bit number an address takes, and last + 1 from wrapping to
    // 0.
    const uint64_t last = std::min<uint64_t>(lastCol, std::numeric_limits<int32_t>::max());
    fresh.values.reserve(last + 1);
    for (uint64_t c = 0; c <= last; ++c) fresh.values.push_back(source->getCellValue(CellAddress(int32_t(row), int32_t(c))));
    fresh.timestamp = std::chrono::system_clock::now();
    fresh.valid = true;
    // Copied out before the row is moved into the map, which leaves `fresh` without its values.
    CellValue value = col < fresh.values.size() ? fresh.values[col] : CellValue();
    rowCache[row] = std::move(fresh);
    if (rowCache.size() > maxRowCacheEntries) {
        // The row read longest ago goes, however often it was used since: a hit does not renew the
        // timestamp.
        auto oldest = std::min_element(rowCache.begin(), rowCache.end(),
                                       [](const auto& a, const auto& b) { return a.second.timestamp < b.second.timestamp; });
        rowCache.erase(oldest);
    }
    return value;
}

// ---- invalidation ----

void CacheEngine::invalidateRowCache(uint64_t row) {
    std::lock_guard guard(lock);
    rowCache.erase(row);
}

void CacheEngine::clearRowCache() {
    std::lock_guard guard(lock);
    rowCache.clear();
}

void CacheEngine::invalidateCell(const CellAddress& address) {
    std::lock_guard guard(lock);
    // Raised even when the cell is not cached, because another thread may be reading it right now
    // and would otherwise store the old value.
    ++invalidations;
    invalidateKey(keyOf(address));
}

void CacheEngine::invalidateRange(const CellRange& range) {
    std::lock_guard guard(lock);
    ++invalidations;
    // A rectangle of more cells than the cache holds (a whole sheet's) is
    // matched against the entries instead of walked cell by cell.
    const int64_t top = range.start.row.value, bottom = range.end.row.value;
    const int64_t left = range.start.column.value, right = range.end.column.value;
    // 100 rows by 702 columns are 70,200 cells: with 5,000 entries held it is cheaper to test each
    // entry against the four edges than to look up every cell.
    if (static_cast<uint64_t>((bottom - top + 1) * (right - left + 1)) > totalEntries()) {
        for (EntryMap* map : {&hotEntries, &entries}) {
            for (auto& [key, entry] : *map) {
                const int64_t row = rowOfKey(key), column = columnOfKey(key);
                if (row >= top && row <= bottom && column >= left && column <= right) entry.valid = false;
            }
        }
        return;
    }
    range.forEachAddress([&](const CellAddress& address) {
        invalidateKey(keyOf(address));
        return 0;
    });
}

// Keys are not grouped by column, so every entry of both maps is tested: the cost follows the size
// of the cache, not of the column.
void CacheEngine::invalidateColumn(uint64_t column) {
    std::lock_guard guard(lock);
    ++invalidations;
    for (EntryMap* map : {&hotEntries, &entries}) {
        for (auto& [key, entry] : *map)
            if (static_cast<uint64_t>(columnOfKey(key)) == column) entry.valid = false;
    }
}

void CacheEngine::invalidateRow(uint64_t row) {
    std::lock_guard guard(lock);
    ++invalidations;
    for (EntryMap* map : {&hotEntries, &entries}) {
        for (auto& [key, entry] : *map)
            if (static_cast<uint64_t>(rowOfKey(key)) == row) entry.valid = false;
    }
    // The row's values are also held in rowCache, apart from the entries marked above, so they
    // have to be dropped here as well.
    rowCache.erase(row);
}

void CacheEngine::clear() {
    std::lock_guard guard(lock);
    // Emptying the maps does not stop a read already under way; the raised counter keeps it from
    // storing its value into the cleared cache.
    ++invalidations;
    hotEntries.clear();
    entries.clear();
    recency.clear();
    rowCache.clear();
}

// Frees the memory of entries that lookups already pass over, so no answer changes and the counter
// stays as it is. The maps are purged first, because the list then drops the nodes whose key is in
// neither.
void CacheEngine::purgeInvalid() {
    std::lock_guard guard(lock);
    for (EntryMap* map : {&hotEntries, &entries})
        std::erase_if(*map, [](const auto& item) { return !item.second.valid; });
    std::erase_if(recency, [&](Key key) { return !entries.count(key) && !hotEntries.count(key); });
}

// ---- statistics and the rest ----

CacheEngineStats CacheEngine::getStats() {
    std::lock_guard guard(lock);
    CacheEngineStats stats;
    stats.hotEntries = static_cast<int64_t>(hotEntries.size());
    stats.entries = static_cast<int64_t>(entries.size());
    for (const auto& item : hotEntries) stats.hotValid += item.second.valid ? 1 : 0;
    for (const auto& item : entries) stats.validEntries += item.second.valid ? 1 : 0;
    const int64_t all = stats.hotEntries + stats.entries;
    const int64_t valid = stats.hotValid + stats.validEntries;
    stats.invalidEntries = all - valid;
    // With 3 valid entries of 4 the ratio is 0.75; an empty cache gives NaN, not 0, so callers
    // must be ready for it.
    stats.validRatio = all == 0 ? std::nan("") : static_cast<double>(valid) / static_cast<double>(all);
    return stats;
}

bool CacheEngine::isStale(const CellAddress& address, const std::string& tag) {
    std::lock_guard guard(lock);
    auto found = hotEntries.find(keyOf(address));
    return found == hotEntries.end() || found->second.tag != tag;
}

// Marks the old value first, so a cell that is now empty is left without a valid entry. Otherwise
// the new value is read and stored under the same lock, and the raised counter discards older
// reads still under way.
void CacheEngine::refreshCell(const CellAddress& address) {
    std::lock_guard guard(lock);
    ++invalidations;
    Key key = keyOf(address);
    invalidateKey(key);
    if (source->getCell(address).isEmpty()) return;
    store(key, source->getCellValue(address), std::chrono::system_clock::now());
    touch(key);
    evictWhileOver(maxEntries);
}

void CacheEngine::setMaxEntries(uint64_t count) {
    std::lock_guard guard(lock);
    maxEntries = count;
    // A lower maximum takes effect at once instead of waiting for the next miss.
    evictWhileOver(maxEntries);
}

uint64_t CacheEngine::getMaxEntries() {
    std::lock_guard guard(lock);
    return maxEntries;
}

}  // namespace spreadsheet::services::performance
