/*
 * Speeds up bulk work on cells: cell states are read through bounded caches, and range writes run
 * inside timed batches, in parallel when the mode and the size call for it. PerformanceAPI owns
 * the VirtualTables and pushes its configuration to them; a range read goes to the first enabled
 * table, or else to the active sheet. A table answers hits from its cache and loads misses from
 * the cell API, with its mutex released during the load, and may then fetch neighbours in
 * background tasks. Bulk writes go straight to the cell API. The SlotIndex hash maps keys to
 * vector positions for the tables and also for MemoryManager, which tracks its malloc blocks.
 */
#include "spreadsheet/api/performance_api.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "spreadsheet/core/clock.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::api {

namespace {

using utils::handOver;
using utils::takeOver;

// 100-nanosecond units on the steady clock: ages and durations only.
int64_t now() {
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Row in the high half, column in the low: row 2, column 3 gives 0x200000003. The casts through
// uint32_t stop a negative index from spreading its sign bits into the other half.
uint64_t keyOf(const CellAddress& a) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a.row.value)) << 32) | static_cast<uint32_t>(a.column.value);
}

// Both ends belong to the range, hence the + 1: columns 2 to 5 are 4 wide. The start must not lie
// after the end.
uint64_t widthOf(const CellRange& r) { return static_cast<uint64_t>(r.end.column.value - r.start.column.value) + 1; }
uint64_t heightOf(const CellRange& r) { return static_cast<uint64_t>(r.end.row.value - r.start.row.value) + 1; }
// For non-negative indices each side is at most 2^31, so the product fits into 64 bits. That lets
// callers compare it with a limit before they allocate anything.
uint64_t cellCount(const CellRange& r) { return widthOf(r) * heightOf(r); }

// The k-th cell of the range in row-major order.
CellAddress cellAt(const CellRange& r, uint64_t k) {
    // With a width of 3, k = 7 lands 2 rows down (7 / 3) and 1 column right (7 % 3) of the start.
    const uint64_t w = widthOf(r);
    return CellAddress(r.start.row.value + static_cast<int32_t>(k / w), r.start.column.value + static_cast<int32_t>(k % w));
}

PerformanceMetrics resetRecord() { return PerformanceMetrics{}; }

// tbb::parallel_for over [begin, end) in the pool's own chunks, with the
// hand-offs marked; `body` gets each chunk's first and one-past-last number.
template <class Body>
void forChunks(uint64_t begin, uint64_t end, const Body& body) {
    // A local can serve as the token, and the body can be captured by reference, because
    // parallel_for returns only when all chunks have finished. Chunks may run at the same time, so
    // the body must not write shared data without synchronisation.
    int token = 0;
    handOver(&token);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(begin, end), [&](const tbb::blocked_range<uint64_t>& chunk) {
        takeOver(&token);
        body(chunk.begin(), chunk.end());
        handOver(&token);
    });
    takeOver(&token);
}

// The same, one number at a time.
template <class Body>
void forEach(uint64_t begin, uint64_t end, const Body& body) {
    forChunks(begin, end, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) body(i);
    });
}

}  // namespace

// ---------------------------------------------------------------- SlotIndex

// Keys are cell keys (row in the high half) or addresses. A tile of 4 rows x
// 8 columns hashes as one and its cells take neighbouring buckets, so reading
// along a row or down a few rows stays within a few cache lines.
size_t SlotIndex::home(uint64_t key) const {
    // Row 5, column 10 lies in tile (1, 1) at offset 1 * 8 + 2 = 10, and column 11 beside it at
    // offset 11, one bucket further. Only the tile is hashed; the offset of 0 to 31 is added
    // afterwards and the mask wraps the sum into the table.
    const uint64_t high = key >> 32;
    const uint64_t low = key & 0xFFFF'FFFFull;
    const uint64_t tile = ((high >> 2) << 32) | (low >> 3);
    const uint64_t within = (high & 3) * 8 + (low & 7);
    return static_cast<size_t>(((tile * 0x9E3779B97F4A7C15ull) >> shift) + within) & (buckets.size() - 1);
}

uint32_t SlotIndex::find(uint64_t key) const {
    // Also covers the table without buckets, where the mask would wrap around and home would shift
    // by 64. The probe below ends because insert keeps at least half of the buckets empty.
    if (count == 0) return kNone;
    const size_t mask = buckets.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
        const Bucket& b = buckets[i];
        if (b.slot == kNone) return kNone;
        if (b.key == key) return b.slot;
    }
}

// Doubles the table, starting from 16, and inserts every key anew, as its home depends on the
// size. The shift keeps the top log2(size) bits of the hash, 64 - 4 = 60 for 16 buckets. The count
// restarts at 0 because insert counts each key again.
void SlotIndex::grow() {
    std::vector<Bucket> old = std::move(buckets);
    const size_t size = old.empty() ? 16 : old.size() * 2;
    buckets.assign(size, Bucket{});
    shift = 64 - std::countr_zero(size);
    count = 0;
    for (const Bucket& b : old)
        if (b.slot != kNone) insert(b.key, b.slot);
}

// The key must be absent: there is no check for duplicates, and a second entry would sit hidden
// behind the first.
void SlotIndex::insert(uint64_t key, uint32_t slot) {
    // Keeps the load at one half or less: with 16 buckets the ninth key makes 18 > 16 and grows
    // the table to 32.
    if ((count + 1) * 2 > buckets.size()) grow();
    const size_t mask = buckets.size() - 1;
    size_t i = home(key);
    while (buckets[i].slot != kNone) i = (i + 1) & mask;
    buckets[i] = Bucket{key, slot};
    ++count;
}

void SlotIndex::erase(uint64_t key) {
    if (count == 0) return;
    const size_t mask = buckets.size() - 1;
    size_t hole = home(key);
    for (;; hole = (hole + 1) & mask) {
        if (buckets[hole].slot == kNone) return;
        if (buckets[hole].key == key) break;
    }
    // Shift later members of the run back so no lookup meets a gap before its key.
    for (size_t j = (hole + 1) & mask; buckets[j].slot != kNone; j = (j + 1) & mask) {
        // With the hole at 5 and j at 7, a key whose home is 4 is 3 steps from home against 2 from
        // the hole, so it moves back. A key at home in 6 stays (1 < 2), since in bucket 5 it would
        // lie before the start of its own probe.
        const size_t want = home(buckets[j].key);
        // Movable when its home is not cyclically inside (hole, j].
        if (((j - want) & mask) >= ((j - hole) & mask)) {
            buckets[hole] = buckets[j];
            hole = j;
        }
    }
    buckets[hole] = Bucket{};
    --count;
}

void SlotIndex::clear() {
    buckets.clear();
    count = 0;
    shift = 64;
}

// ---------------------------------------------------------------- VirtualTable

VirtualTable::VirtualTable(ICellAPI& dataSource, const VirtualTableConfig& config)
    : dataSource(dataSource), config(config) {}

// Prefetch tasks capture this, so they must finish before any member goes away.
VirtualTable::~VirtualTable() { waitForPrefetch(); }

void VirtualTable::waitForPrefetch() {
    prefetchTasks.wait();
    takeOver(&prefetchTasks);
}

// Takes the entry out of the order list, moving oldest or newest when it was at an end. The caller
// holds the mutex, and the entry must be linked: for one already taken out, both neighbours read
// as kNone and both ends of the list would be reset.
void VirtualTable::unlinkEntry(uint32_t slot) {
    Entry& e = entries[slot];
    (e.prev == SlotIndex::kNone ? oldest : entries[e.prev].next) = e.next;
    (e.next == SlotIndex::kNone ? newest : entries[e.next].prev) = e.prev;
    e.prev = e.next = SlotIndex::kNone;
}

// Appends as newest. The entry must not be linked at the time, because its old neighbours are
// overwritten without being joined.
void VirtualTable::linkLast(uint32_t slot) {
    Entry& e = entries[slot];
    e.prev = newest;
    e.next = SlotIndex::kNone;
    (newest == SlotIndex::kNone ? oldest : entries[newest].next) = slot;
    newest = slot;
}

// The front of the order list goes: the least recently used entry with LRU,
// the oldest load time without (stores append, only hits with LRU move).
void VirtualTable::evictOne() {
    const uint32_t slot = oldest;
    if (slot == SlotIndex::kNone) return;
    unlinkEntry(slot);
    stateCache.erase(entries[slot].key);
    // Drops only the table's reference; a reader that picked up this state in readCells keeps its
    // own until it has copied it.
    entries[slot].state.reset();
    freeSlots.push_back(slot);
}

// Adds or replaces one state and makes it the newest; the caller holds the mutex. Positions in
// entries stay fixed while cached, since evicted ones are reused through freeSlots and not
// removed, so the numbers in stateCache remain valid.
void VirtualTable::store(uint64_t key, CellState state, int64_t at) {
    uint32_t slot = stateCache.find(key);
    if (slot == SlotIndex::kNone) {
        // A limit of 0 means no caching. Without this return the eviction loop would not end, as 0
        // >= 0 holds and there is nothing to evict.
        if (config.maxCacheSize == 0) return;
        while (stateCache.size() >= config.maxCacheSize) evictOne();
        if (freeSlots.empty()) {
            slot = static_cast<uint32_t>(entries.size());
            entries.emplace_back();
        } else {
            slot = freeSlots.back();
            freeSlots.pop_back();
        }
        entries[slot].key = key;
        stateCache.insert(key, slot);
    } else {
        unlinkEntry(slot);
    }
    // Taken only now because emplace_back above may move the whole vector.
    Entry& entry = entries[slot];
    // A new object instead of writing into the old one, which readers may be copying outside the
    // lock.
    entry.state = std::make_shared<const CellState>(std::move(state));
    entry.loadTime = at;
    linkLast(slot);
    metrics.cachedCells = stateCache.size();
}

// Works in two passes: one under the lock that sorts hits from misses, then one in order that
// copies the hits and loads the misses. Concurrent callers may load the same missing cell; the
// later store then replaces the earlier one. A single cell uses a local pointer and avoids a
// vector allocation.
void VirtualTable::readCells(const CellAddress* addresses, size_t count, CellState* out) {
    const int64_t started = now();
    const auto perCell = [&] { return (now() - started) / static_cast<int64_t>(std::max<size_t>(count, 1)); };
    // Hits keep a reference to their state and copy it after the lock is
    // released; misses are loaded then, each stored under the lock again.
    std::shared_ptr<const CellState> single;
    std::vector<std::shared_ptr<const CellState>> several(count > 1 ? count : 0);
    std::shared_ptr<const CellState>* found = count > 1 ? several.data() : &single;
    size_t misses = 0;
    {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < count; ++i) {
            ++metrics.operationCount;
            const uint32_t slot = stateCache.find(keyOf(addresses[i]));
            // A ttl of 0 never expires. Otherwise an age equal to the ttl is already too old: with
            // a ttl of 100 and a load at 1000, a read at 1099 hits and one at 1100 misses. The
            // expired entry stays in its slot until store replaces its state.
            if (slot != SlotIndex::kNone && (config.ttl == 0 || started - entries[slot].loadTime < config.ttl)) {
                ++metrics.cacheHits;
                if (config.useLRU && slot != newest) {
                    unlinkEntry(slot);
                    linkLast(slot);
                }
                found[i] = entries[slot].state;
            } else {
                ++metrics.cacheMisses;
                ++misses;
            }
        }
        if (misses == 0) metrics.lastOperationTime = perCell();
    }
    for (size_t i = 0; i < count; ++i) {
        if (found[i]) {
            out[i] = *found[i];
            continue;
        }
        // The source is called without the lock, so a slow load does not hold up other readers.
        // When it throws, the time is still recorded and the cells loaded before it stay cached.
        try {
            out[i] = dataSource.getCellState(addresses[i]);
        } catch (...) {
            std::lock_guard lock(mutex);
            metrics.lastOperationTime = perCell();
            throw;
        }
        bool prefetchNow = false;
        {
            std::lock_guard lock(mutex);
            store(keyOf(addresses[i]), out[i], now());
            // Read under the lock because setConfig can replace config from another thread.
            prefetchNow = config.enablePrefetch;
            if (--misses == 0) metrics.lastOperationTime = perCell();
        }
        if (prefetchNow) {
            handOver(&prefetchTasks);
            // The address is captured by value, since the caller's array may be gone when the task
            // runs. The task calls prefetch, which does not go through readCells, so one prefetch
            // does not set off others.
            prefetchTasks.run([this, center = addresses[i]] {
                takeOver(&prefetchTasks);
                prefetch(center);
                handOver(&prefetchTasks);
            });
        }
    }
}

CellState VirtualTable::getCell(const CellAddress& address) {
    CellState state;
    readCells(&address, 1, &state);
    return state;
}

// Loads the square around the centre, without the centre itself, where cells are not cached yet.
// Radius 1 gives up to 8 neighbours; around row 0, column 0 only (0, 1), (1, 0) and (1, 1) remain.
// Hits and misses are not counted here.
void VirtualTable::prefetch(const CellAddress& center) {
    int64_t radius;
    {
        std::lock_guard lock(mutex);
        // The clamp keeps a huge configured radius from turning negative in the cast or making the
        // loops run far outside the grid.
        radius = static_cast<int64_t>(std::min<uint64_t>(config.prefetchRadius, kPrefetchRows));
    }
    for (int64_t dr = -radius; dr <= radius; ++dr) {
        for (int64_t dc = -radius; dc <= radius; ++dc) {
            if (dr == 0 && dc == 0) continue;
            const int64_t row = center.row.value + dr;
            const int64_t col = center.column.value + dc;
            if (row < 0 || row >= kPrefetchRows || col < 0 || col >= kPrefetchColumns) continue;
            const CellAddress target(static_cast<int32_t>(row), static_cast<int32_t>(col));
            const uint64_t key = keyOf(target);
            {
                std::lock_guard lock(mutex);
                if (stateCache.find(key) != SlotIndex::kNone) continue;
            }
            CellState state = dataSource.getCellState(target);
            std::lock_guard lock(mutex);
            // Looked up again because the lock was free during the load: a state stored meanwhile
            // by a reader is kept and this one is dropped.
            if (stateCache.find(key) == SlotIndex::kNone) store(key, std::move(state), now());
        }
    }
}

std::vector<CellState> VirtualTable::getRange(const CellRange& range) {
    const uint64_t n = cellCount(range);
    // An oversized range gives an empty result instead of an error.
    if (n > kMaxRangeCells) return {};
    if (n <= kSequentialLimit) {
        std::vector<CellState> out;
        out.reserve(n);
        for (uint64_t k = 0; k < n; ++k) out.push_back(getCell(cellAt(range, k)));
        return out;
    }
    // Rows in parallel, each read left to right into its own place of the
    // row-major result; the rows one worker takes share one pass under the lock.
    const uint64_t width = widthOf(range);
    // Full size from the start, so that each worker writes its own slice and nothing reallocates.
    // For width 10, a chunk of rows 2 and 3 fills places 20 to 39.
    std::vector<CellState> out(n);
    forChunks(0, heightOf(range), [&](uint64_t firstRow, uint64_t endRow) {
        const uint64_t first = firstRow * width;
        const uint64_t cells = (endRow - firstRow) * width;
        std::vector<CellAddress> addresses;
        addresses.reserve(cells);
        for (uint64_t k = first; k < first + cells; ++k) addresses.push_back(cellAt(range, k));
        readCells(addresses.data(), cells, out.data() + first);
    });
    return out;
}

std::vector<CellState> VirtualTable::getRangeCounted(const CellRange& range, uint64_t& count) {
    // Cleared first so that it reads 0 if getRange throws.
    count = 0;
    std::vector<CellState> out = getRange(range);
    count = out.size();
    return out;
}

// Does not evict at once: a lower maxCacheSize takes effect when store next adds a new key. With 5
// cached and a new limit of 2, that store evicts 4 and then adds its own. Switching LRU on needs
// no sorting, as hits reorder the list from then on.
void VirtualTable::setConfig(const VirtualTableConfig& newConfig) {
    std::lock_guard lock(mutex);
    const bool wasLRU = config.useLRU;
    config = newConfig;
    if (wasLRU && !config.useLRU) {
        // Without LRU the order list runs by load time again.
        std::vector<uint32_t> order;
        order.reserve(stateCache.size());
        for (uint32_t s = oldest; s != SlotIndex::kNone; s = entries[s].next) order.push_back(s);
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return entries[a].loadTime < entries[b].loadTime; });
        // The links need no clearing first, since linkLast overwrites both for each entry as the
        // list is rebuilt.
        oldest = newest = SlotIndex::kNone;
        for (uint32_t s : order) linkLast(s);
    }
}

VirtualTableConfig VirtualTable::getConfig() {
    std::lock_guard lock(mutex);
    return config;
}

PerformanceMetrics VirtualTable::getMetrics() {
    std::lock_guard lock(mutex);
    return metrics;
}

void VirtualTable::resetMetrics() {
    std::lock_guard lock(mutex);
    metrics = resetRecord();
}

void VirtualTable::clear() {
    std::lock_guard lock(mutex);
    stateCache.clear();
    // Swapping with an empty vector gives the memory back, which clear() on a vector does not.
    // Index, entries, free list and list ends must be emptied together, as they refer to each
    // other by position.
    std::vector<Entry>().swap(entries);
    std::vector<uint32_t>().swap(freeSlots);
    oldest = newest = SlotIndex::kNone;
}

size_t VirtualTable::size() {
    std::lock_guard lock(mutex);
    return stateCache.size();
}

// Tells whether a state is held, not whether it is fresh: an entry past its ttl still counts. The
// order list and the metrics stay as they are.
bool VirtualTable::isCached(const CellAddress& address) {
    std::lock_guard lock(mutex);
    return stateCache.find(keyOf(address)) != SlotIndex::kNone;
}

// ---------------------------------------------------------------- MemoryManager

namespace {
uint64_t addressKey(const void* address) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)); }
}  // namespace

MemoryManager::~MemoryManager() {
    for (MemoryRegion& region : regions) std::free(region.pointer);  // freed places hold null
}

void* MemoryManager::allocate(uint64_t size, const std::string& tag) {
    // The size is tested alone first because the sum could wrap: with 10 bytes in use, a size of
    // 2^64 - 1 would add up to 9 and pass.
    if (size > maxMemory || usedMemory + size > maxMemory) throw core::errors::EngineException("Out of memory");
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested. The accounting still uses the size asked for.
    void* block = std::malloc(std::max<uint64_t>(size, 1));
    if (block == nullptr) throw core::errors::EngineException("Out of memory");
    uint32_t place = SlotIndex::kNone;
    try {
        MemoryRegion region{block, size, tag, core::currentTime(zone)};
        if (freePlaces.empty()) {
            regions.push_back(std::move(region));
            place = static_cast<uint32_t>(regions.size() - 1);
        } else {
            place = freePlaces.back();
            regions[place] = std::move(region);
            freePlaces.pop_back();
        }
        byAddress.insert(addressKey(block), place);
    } catch (...) {
        // A place was assigned but the index insert failed. The record must be emptied before the
        // block is freed, or the destructor would free it a second time. When no place was
        // assigned, only the block needs freeing.
        if (place != SlotIndex::kNone) {
            regions[place] = MemoryRegion{};
            freePlaces.push_back(place);
        }
        std::free(block);
        throw;
    }
    usedMemory += size;
    return block;
}

void MemoryManager::deallocate(void* address) {
    const uint32_t place = byAddress.find(addressKey(address));
    // Null and addresses not handed out by allocate, or already returned, are ignored.
    if (place == SlotIndex::kNone) return;
    std::free(address);
    byAddress.erase(addressKey(address));
    MemoryRegion& region = regions[place];
    usedMemory -= region.size;
    region.pointer = nullptr;
    region.tag.clear();
    // The record stays in the vector for reuse; removing it would shift the others and break the
    // positions in byAddress.
    freePlaces.push_back(place);
}

MemoryManagerStats MemoryManager::getMemoryStats() {
    return {usedMemory, maxMemory - usedMemory, maxMemory, byAddress.size()};
}

// ---------------------------------------------------------------- PerformanceAPI

PerformanceAPI::PerformanceAPI(ICellAPI& cellApi) : cellApi(cellApi) {
    // Each mode needs an entry here, because the lookups use at(), which throws std::out_of_range
    // for a missing key.
    modeSettings[PerformanceMode::Balanced] = ModeSettings{50000, true, 1000, true};
    modeSettings[PerformanceMode::HighPerformance] = ModeSettings{200000, true, 100, true};
    modeSettings[PerformanceMode::LowMemory] = ModeSettings{5000, false, 1000, false};
}

void PerformanceAPI::setMode(PerformanceMode newMode) {
    mode = newMode;
    const ModeSettings& s = modeSettings.at(mode);
    config.maxCacheSize = s.cacheSize;
    config.enablePrefetch = s.prefetch;
    // Passes the whole shared configuration on, so a table created with its own settings loses
    // them here. In config itself only the cache size and the prefetch switch follow the mode;
    // fields such as ttl and prefetchRadius keep their values.
    for (auto& table : virtualTables) table->setConfig(config);
}

BatchContext PerformanceAPI::beginBatch(const std::string& name) {
    BatchContext context{name, 0, core::currentTime(zone), true};
    activeBatches[name] = context;
    inBatch = true;
    return context;
}

// Adds the batch's operations and elapsed time to the metrics. The active flag turns a second call
// with the same context into a no-op, so nothing is counted twice. The caller's own context
// carries the operation count, as the map holds only a copy.
void PerformanceAPI::endBatch(BatchContext& context) {
    if (!context.active) return;
    context.active = false;
    activeBatches.erase(context.name);
    inBatch = !activeBatches.empty();
    metrics.batchOperationCount += context.operationCount;
    metrics.totalTime += core::currentTime(zone).stdTime - context.startTime.stdTime;
}

void PerformanceAPI::runInBatch(const std::function<void()>& callback) {
    inBatchNamed("default", [&] {
        callback();
        // The callback reports no count, so such a batch adds its time to the metrics but no
        // operations.
        return uint64_t{0};
    });
}

void PerformanceAPI::inBatchNamed(const std::string& name, const std::function<uint64_t()>& work) {
    BatchContext context = beginBatch(name);
    try {
        context.operationCount = work();
    } catch (...) {
        // Ends the batch on failure too, so that it does not stay in activeBatches. The operation
        // count is then still 0, and only the time is added.
        endBatch(context);
        throw;
    }
    endBatch(context);
}

VirtualTable& PerformanceAPI::createVirtualTable(const VirtualTableConfig& requested) {
    // A configuration equal to the default counts as not given and is replaced by the shared one.
    const VirtualTableConfig& chosen = requested == VirtualTableConfig{} ? config : requested;
    // Held by pointer so that the returned reference stays valid when the vector grows.
    virtualTables.push_back(std::make_unique<VirtualTable>(cellApi, chosen));
    return *virtualTables.back();
}

// The two routes give different shapes: a table returns a state for each cell of the range, while
// the fallback to the active sheet leaves out empty cells and fills in just address, value and
// type. Callers should go by state.address and not by position.
std::vector<CellState> PerformanceAPI::getVirtualRange(const CellRange& range, uint64_t& count) {
    for (auto& table : virtualTables)
        if (table->isEnabled()) return table->getRangeCounted(range, count);
    count = 0;
    std::vector<CellState> out;
    if (cellCount(range) > VirtualTable::kMaxRangeCells) return out;
    auto sheet = cellApi.getSpreadsheet().getActiveSheet();
    if (!sheet) return out;
    const uint64_t n = cellCount(range);
    for (uint64_t k = 0; k < n; ++k) {
        const CellAddress address = cellAt(range, k);
        const Cell cell = sheet->getCell(address);
        if (cell.isEmpty()) continue;
        CellState state;
        state.address = address;
        state.value = cell.value;
        state.type = cell.value.type();
        out.push_back(std::move(state));
        ++count;
    }
    return out;
}

void PerformanceAPI::setCacheConfig(const VirtualTableConfig& newConfig) {
    config = newConfig;
    for (auto& table : virtualTables) table->setConfig(config);
}

void PerformanceAPI::clearCaches() {
    for (auto& table : virtualTables) table->clear();
    metrics.cachedCells = 0;
}

// Calls the cell API for each cell and drops the results; the virtual tables are not involved. In
// parallel modes the unit of work is a row.
void PerformanceAPI::preloadRange(const CellRange& range) {
    if (cellCount(range) > VirtualTable::kMaxRangeCells) return;
    const uint64_t width = widthOf(range);
    auto readRow = [&](uint64_t r) {
        for (uint64_t c = 0; c < width; ++c)
            cellApi.getCellState(CellAddress(range.start.row.value + static_cast<int32_t>(r),
                                             range.start.column.value + static_cast<int32_t>(c)));
    };
    if (modeSettings.at(mode).parallel) forEach(0, heightOf(range), readRow);
    else
        for (uint64_t r = 0; r < heightOf(range); ++r) readRow(r);
}

PerformanceMetrics PerformanceAPI::getMetrics() {
    PerformanceMetrics sums;
    for (auto& table : virtualTables) {
        const PerformanceMetrics m = table->getMetrics();
        sums.cacheHits += m.cacheHits;
        sums.cacheMisses += m.cacheMisses;
        sums.operationCount += m.operationCount;
    }
    // Assigned and not added: the tables keep running totals, so adding would count them again on
    // each call.
    metrics.cacheHits = sums.cacheHits;
    metrics.cacheMisses = sums.cacheMisses;
    metrics.operationCount = sums.operationCount;
    if (metrics.operationCount != 0)
        metrics.averageTime = metrics.totalTime / static_cast<int64_t>(metrics.operationCount);
    return metrics;
}

void PerformanceAPI::resetMetrics() {
    metrics = resetRecord();
    // The tables must be reset as well, or the next getMetrics would bring their old totals back.
    for (auto& table : virtualTables) table->resetMetrics();
}

void PerformanceAPI::setRangeValues(const CellRange& range, const std::vector<CellValue>& values) {
    inBatchNamed("setRangeValues", [&] {
        // The shorter side decides: 6 values for a 2 x 2 range write 4 cells, and 3 values leave
        // the last cell as it was.
        const uint64_t n = std::min<uint64_t>(values.size(), cellCount(range));
        const ModeSettings& s = modeSettings.at(mode);
        std::atomic<uint64_t> done{0};
        // Strictly greater: with a threshold of 100, 100 values are written in order and 101 in
        // parallel, where the order of the writes is not fixed.
        if (s.parallel && values.size() > s.parallelThreshold) {
            std::vector<Task> tasks;
            tasks.reserve(n);
            for (uint64_t k = 0; k < n; ++k) {
                const CellAddress a = cellAt(range, k);
                tasks.push_back({static_cast<uint64_t>(a.row.value), static_cast<uint64_t>(a.column.value), values[k]});
            }
            forEach(0, tasks.size(), [&](size_t i) {
                cellApi.setCellValue(CellAddress(static_cast<int32_t>(tasks[i].row), static_cast<int32_t>(tasks[i].col)),
                                     tasks[i].value);
                // Relaxed order is enough, because the total is read only after the parallel loop
                // has joined.
                done.fetch_add(1, std::memory_order_relaxed);
            });
        } else {
            for (uint64_t k = 0; k < n; ++k) {
                cellApi.setCellValue(cellAt(range, k), values[k]);
                done.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return done.load();
    });
}

void PerformanceAPI::setRangeTypes(const CellRange& range, CellType type) {
    inBatchNamed("setRangeTypes", [&] {
        cellApi.convertRangeType(range, type);
        return cellCount(range);
    });
}

void PerformanceAPI::copyRange(const CellRange& range, const CellAddress& destination) {
    inBatchNamed("copyRange", [&] {
        // Raise the index types' messages before anything is read or written.
        const int32_t rowOffset = destination.row.subtractRow(range.start.row).value;
        const int32_t columnOffset = destination.column.subtractColumn(range.start.column).value;
        // Every state is read before the first write, so overlapping ranges copy right.
        const std::vector<CellState> states = cellApi.getCellStates(range);
        uint64_t copied = 0;
        for (const CellState& state : states) {
            // Keeps the cell's offset from the range start: with a source starting at row 2 and a
            // destination at row 5, row 4 goes to row 7. The value is written first and the
            // formula, if there is one, after it.
            const CellAddress target = CellAddress::fromIndices(state.address.row.add(rowOffset),
                                                                state.address.column.add(columnOffset));
            cellApi.setCellValue(target, state.value);
            if (!state.formula.empty()) cellApi.setCellFormula(target, state.formula);
            ++copied;
        }
        return copied;
    });
}

void PerformanceAPI::fillRange(const CellRange& range) {
    inBatchNamed("fillRange", [&] {
        const uint64_t n = cellCount(range);
        const uint64_t width = widthOf(range);
        if (n > VirtualTable::kMaxRangeCells) return uint64_t{0};
        // Each column's top value, read before any write.
        std::vector<CellValue> top(width);
        // For k below the width, cellAt stays in the first row. Reading these values up front also
        // means that parallel fills share only data that no longer changes.
        for (uint64_t c = 0; c < width; ++c) top[c] = cellApi.getCellState(cellAt(range, c)).value;
        const ModeSettings& s = modeSettings.at(mode);
        std::atomic<uint64_t> done{0};
        auto fillOne = [&](uint64_t k) {
            // The first row is the source and is skipped, though it still counts as done. With
            // width 3, k = 7 is the third row's second column and gets top[1].
            if (k >= width) cellApi.setCellValue(cellAt(range, k), top[k % width]);
            done.fetch_add(1, std::memory_order_relaxed);
        };
        if (s.parallel && n > s.parallelThreshold) forEach(0, n, fillOne);
        else
            for (uint64_t k = 0; k < n; ++k) fillOne(k);
        return done.load();
    });
}

}  // namespace spreadsheet::api
