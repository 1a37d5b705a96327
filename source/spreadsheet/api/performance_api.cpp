#include "spreadsheet/api/performance_api.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "spreadsheet/core/clock.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/api/spreadsheet.h"

namespace spreadsheet::api {

namespace {

// 100-nanosecond units on the steady clock: ages and durations only.
int64_t now() {
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t keyOf(const CellAddress& a) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a.row.value)) << 32) | static_cast<uint32_t>(a.column.value);
}

uint64_t widthOf(const CellRange& r) { return static_cast<uint64_t>(r.end.column.value - r.start.column.value) + 1; }
uint64_t heightOf(const CellRange& r) { return static_cast<uint64_t>(r.end.row.value - r.start.row.value) + 1; }
uint64_t cellCount(const CellRange& r) { return widthOf(r) * heightOf(r); }

// The k-th cell of the range in row-major order.
CellAddress cellAt(const CellRange& r, uint64_t k) {
    const uint64_t w = widthOf(r);
    return CellAddress(r.start.row.value + static_cast<int32_t>(k / w), r.start.column.value + static_cast<int32_t>(k % w));
}

PerformanceMetrics resetRecord() { return PerformanceMetrics{}; }

}  // namespace

// ---------------------------------------------------------------- VirtualTable

VirtualTable::VirtualTable(ICellAPI& dataSource, const VirtualTableConfig& config)
    : dataSource(dataSource), config(config) {}

VirtualTable::~VirtualTable() { prefetchTasks.wait(); }

void VirtualTable::waitForPrefetch() { prefetchTasks.wait(); }

void VirtualTable::evictOne(int64_t at) {
    if (config.useLRU && !recencyList.empty()) {
        stateCache.erase(recencyList.front());
        recencyList.pop_front();
        return;
    }
    // The oldest load time; a cached entry always goes, so the bound holds.
    auto oldest = stateCache.end();
    for (auto it = stateCache.begin(); it != stateCache.end(); ++it)
        if (oldest == stateCache.end() || it->second.loadTime < oldest->second.loadTime) oldest = it;
    (void)at;
    if (oldest == stateCache.end()) return;
    if (oldest->second.inRecency) recencyList.erase(oldest->second.recency);
    stateCache.erase(oldest);
}

void VirtualTable::store(uint64_t key, CellState state, int64_t at) {
    auto found = stateCache.find(key);
    if (found == stateCache.end()) {
        if (config.maxCacheSize == 0) return;
        while (stateCache.size() >= config.maxCacheSize) evictOne(at);
        found = stateCache.emplace(key, Entry{}).first;
    }
    Entry& entry = found->second;
    entry.state = std::move(state);
    entry.loadTime = at;
    if (entry.inRecency) recencyList.erase(entry.recency);
    entry.inRecency = false;
    if (config.useLRU) {
        entry.recency = recencyList.insert(recencyList.end(), key);
        entry.inRecency = true;
    }
    metrics.cachedCells = stateCache.size();
}

CellState VirtualTable::getCell(const CellAddress& address) {
    const int64_t started = now();
    const uint64_t key = keyOf(address);
    {
        std::lock_guard lock(mutex);
        auto found = stateCache.find(key);
        if (found != stateCache.end() && (config.ttl == 0 || started - found->second.loadTime < config.ttl)) {
            ++metrics.cacheHits;
            Entry& entry = found->second;
            if (config.useLRU) {
                if (entry.inRecency) recencyList.splice(recencyList.end(), recencyList, entry.recency);
                else entry.recency = recencyList.insert(recencyList.end(), key);
                entry.inRecency = true;
            }
            ++metrics.operationCount;
            metrics.lastOperationTime = now() - started;
            return entry.state;
        }
        ++metrics.cacheMisses;
    }
    CellState state;
    try {
        state = dataSource.getCellState(address);
    } catch (...) {
        std::lock_guard lock(mutex);
        ++metrics.operationCount;
        metrics.lastOperationTime = now() - started;
        throw;
    }
    bool prefetchNow = false;
    {
        std::lock_guard lock(mutex);
        const int64_t stored = now();
        store(key, state, stored);
        prefetchNow = config.enablePrefetch;
        ++metrics.operationCount;
        metrics.lastOperationTime = stored - started;
    }
    if (prefetchNow) prefetchTasks.run([this, address] { prefetch(address); });
    return state;
}

void VirtualTable::prefetch(const CellAddress& center) {
    int64_t radius;
    {
        std::lock_guard lock(mutex);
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
                if (stateCache.contains(key)) continue;
            }
            CellState state = dataSource.getCellState(target);
            std::lock_guard lock(mutex);
            if (!stateCache.contains(key)) store(key, std::move(state), now());
        }
    }
}

std::vector<CellState> VirtualTable::getRange(const CellRange& range) {
    const uint64_t n = cellCount(range);
    if (n > kMaxRangeCells) return {};
    std::vector<CellState> out;
    out.reserve(n);
    if (n <= kSequentialLimit) {
        for (uint64_t k = 0; k < n; ++k) out.push_back(getCell(cellAt(range, k)));
        return out;
    }
    const uint64_t rows = heightOf(range);
    const uint64_t width = widthOf(range);
    std::vector<std::vector<CellState>> perRow(rows);
    tbb::parallel_for(uint64_t{0}, rows, [&](uint64_t r) {
        perRow[r].reserve(width);
        for (uint64_t c = 0; c < width; ++c)
            perRow[r].push_back(getCell(CellAddress(range.start.row.value + static_cast<int32_t>(r),
                                                    range.start.column.value + static_cast<int32_t>(c))));
    });
    for (auto& row : perRow) std::move(row.begin(), row.end(), std::back_inserter(out));
    return out;
}

std::vector<CellState> VirtualTable::getRangeCounted(const CellRange& range, uint64_t& count) {
    count = 0;
    std::vector<CellState> out = getRange(range);
    count = out.size();
    return out;
}

void VirtualTable::setConfig(const VirtualTableConfig& newConfig) {
    std::lock_guard lock(mutex);
    config = newConfig;
    if (!config.useLRU) {
        recencyList.clear();
        for (auto& [key, entry] : stateCache) entry.inRecency = false;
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
    recencyList.clear();
}

size_t VirtualTable::size() {
    std::lock_guard lock(mutex);
    return stateCache.size();
}

bool VirtualTable::isCached(const CellAddress& address) {
    std::lock_guard lock(mutex);
    return stateCache.contains(keyOf(address));
}

// ---------------------------------------------------------------- MemoryManager

MemoryManager::~MemoryManager() {
    for (MemoryRegion& region : regions) std::free(region.pointer);
}

void* MemoryManager::allocate(uint64_t size, const std::string& tag) {
    if (size > maxMemory || usedMemory + size > maxMemory) throw core::errors::EngineException("Out of memory");
    void* block = std::malloc(std::max<uint64_t>(size, 1));
    if (block == nullptr) throw core::errors::EngineException("Out of memory");
    auto it = regions.insert(regions.end(), MemoryRegion{block, size, tag, core::currentTime(zone)});
    byAddress.emplace(block, it);
    usedMemory += size;
    return block;
}

void MemoryManager::deallocate(void* address) {
    auto found = byAddress.find(address);
    if (found == byAddress.end()) return;
    usedMemory -= found->second->size;
    std::free(found->second->pointer);
    regions.erase(found->second);
    byAddress.erase(found);
}

MemoryManagerStats MemoryManager::getMemoryStats() {
    return {usedMemory, maxMemory - usedMemory, maxMemory, regions.size()};
}

// ---------------------------------------------------------------- PerformanceAPI

PerformanceAPI::PerformanceAPI(ICellAPI& cellApi) : cellApi(cellApi) {
    modeSettings[PerformanceMode::Balanced] = ModeSettings{50000, true, 1000, true};
    modeSettings[PerformanceMode::HighPerformance] = ModeSettings{200000, true, 100, true};
    modeSettings[PerformanceMode::LowMemory] = ModeSettings{5000, false, 1000, false};
}

void PerformanceAPI::setMode(PerformanceMode newMode) {
    mode = newMode;
    const ModeSettings& s = modeSettings.at(mode);
    config.maxCacheSize = s.cacheSize;
    config.enablePrefetch = s.prefetch;
    for (auto& table : virtualTables) table->setConfig(config);
}

BatchContext PerformanceAPI::beginBatch(const std::string& name) {
    BatchContext context{name, 0, core::currentTime(zone), true};
    activeBatches[name] = context;
    inBatch = true;
    return context;
}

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
        return uint64_t{0};
    });
}

void PerformanceAPI::inBatchNamed(const std::string& name, const std::function<uint64_t()>& work) {
    BatchContext context = beginBatch(name);
    try {
        context.operationCount = work();
    } catch (...) {
        endBatch(context);
        throw;
    }
    endBatch(context);
}

VirtualTable& PerformanceAPI::createVirtualTable(const VirtualTableConfig& requested) {
    const VirtualTableConfig& chosen = requested == VirtualTableConfig{} ? config : requested;
    virtualTables.push_back(std::make_unique<VirtualTable>(cellApi, chosen));
    return *virtualTables.back();
}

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

void PerformanceAPI::preloadRange(const CellRange& range) {
    if (cellCount(range) > VirtualTable::kMaxRangeCells) return;
    const uint64_t width = widthOf(range);
    auto readRow = [&](uint64_t r) {
        for (uint64_t c = 0; c < width; ++c)
            cellApi.getCellState(CellAddress(range.start.row.value + static_cast<int32_t>(r),
                                             range.start.column.value + static_cast<int32_t>(c)));
    };
    if (modeSettings.at(mode).parallel) tbb::parallel_for(uint64_t{0}, heightOf(range), readRow);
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
    metrics.cacheHits = sums.cacheHits;
    metrics.cacheMisses = sums.cacheMisses;
    metrics.operationCount = sums.operationCount;
    if (metrics.operationCount != 0)
        metrics.averageTime = metrics.totalTime / static_cast<int64_t>(metrics.operationCount);
    return metrics;
}

void PerformanceAPI::resetMetrics() {
    metrics = resetRecord();
    for (auto& table : virtualTables) table->resetMetrics();
}

void PerformanceAPI::setRangeValues(const CellRange& range, const std::vector<CellValue>& values) {
    inBatchNamed("setRangeValues", [&] {
        const uint64_t n = std::min<uint64_t>(values.size(), cellCount(range));
        const ModeSettings& s = modeSettings.at(mode);
        std::atomic<uint64_t> done{0};
        if (s.parallel && values.size() > s.parallelThreshold) {
            std::vector<Task> tasks;
            tasks.reserve(n);
            for (uint64_t k = 0; k < n; ++k) {
                const CellAddress a = cellAt(range, k);
                tasks.push_back({static_cast<uint64_t>(a.row.value), static_cast<uint64_t>(a.column.value), values[k]});
            }
            tbb::parallel_for(size_t{0}, tasks.size(), [&](size_t i) {
                cellApi.setCellValue(CellAddress(static_cast<int32_t>(tasks[i].row), static_cast<int32_t>(tasks[i].col)),
                                     tasks[i].value);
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
        for (uint64_t c = 0; c < width; ++c) top[c] = cellApi.getCellState(cellAt(range, c)).value;
        const ModeSettings& s = modeSettings.at(mode);
        std::atomic<uint64_t> done{0};
        auto fillOne = [&](uint64_t k) {
            if (k >= width) cellApi.setCellValue(cellAt(range, k), top[k % width]);
            done.fetch_add(1, std::memory_order_relaxed);
        };
        if (s.parallel && n > s.parallelThreshold) tbb::parallel_for(uint64_t{0}, n, fillOne);
        else
            for (uint64_t k = 0; k < n; ++k) fillOne(k);
        return done.load();
    });
}

}  // namespace spreadsheet::api
