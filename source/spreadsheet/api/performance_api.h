#pragma once
// Object-style performance layer over the cell interface: named batches that
// count and time operations, in-memory tables of cell states (size bound,
// time-to-live, least-recently-used eviction, background loading of a missed
// cell's neighbourhood), bulk range operations on the task pool, and a byte
// budget for raw allocations.

#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "spreadsheet/api/cell_api.h"

namespace spreadsheet::api {

enum class PerformanceMode : int32_t { Balanced = 0, HighPerformance = 1, LowMemory = 2 };

struct ModeSettings {
    uint64_t cacheSize = 50000;
    bool parallel = true;
    uint64_t parallelThreshold = 1000;
    bool prefetch = true;
};

// Durations are counts of 100-nanosecond units.
struct VirtualTableConfig {
    uint64_t maxCacheSize = 50000;
    int64_t ttl = 0;  // 0: cached states never expire
    bool useLRU = true;
    bool enablePrefetch = true;
    uint64_t prefetchRadius = 10;
    bool operator==(const VirtualTableConfig&) const = default;
};

struct PerformanceMetrics {
    uint64_t operationCount = 0;
    uint64_t spareCount = 0;
    uint64_t batchOperationCount = 0;
    int64_t averageTime = 0;
    int64_t lastOperationTime = 0;
    int64_t totalTime = 0;
    uint64_t spareValueA = 0;
    uint64_t cachedCells = 0;
    uint64_t spareValueB = 0;
    float spareFloat = std::numeric_limits<float>::quiet_NaN();
    uint64_t cacheHits = 0;
    uint64_t cacheMisses = 0;
};

struct BatchContext {
    std::string name;
    uint64_t operationCount = 0;
    WallClockTime startTime;
    bool active = false;
};

struct Task {
    uint64_t row = 0;
    uint64_t col = 0;
    CellValue value;
};

// Open-addressing map from 64-bit keys to 32-bit slot numbers (linear probing,
// backward-shift removal): one probe into one flat array per lookup, no node
// per entry, so hits and removals in random order stay cheap.
class SlotIndex {
public:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    uint32_t find(uint64_t key) const;
    // The key must not be present.
    void insert(uint64_t key, uint32_t slot);
    void erase(uint64_t key);
    void clear();
    size_t size() const { return count; }

private:
    struct Bucket {
        uint64_t key = 0;
        uint32_t slot = kNone;
    };
    size_t home(uint64_t key) const;
    void grow();
    std::vector<Bucket> buckets;  // power-of-two size, at most half full
    size_t count = 0;
    int shift = 64;
};

class VirtualTable {
public:
    // Ranges of more cells than this are answered with nothing.
    static constexpr uint64_t kMaxRangeCells = 10'000'000;
    static constexpr uint64_t kSequentialLimit = 1000;
    static constexpr int32_t kPrefetchRows = 1'000'000;
    static constexpr int32_t kPrefetchColumns = 16'384;

    VirtualTable(ICellAPI& dataSource, const VirtualTableConfig& config);
    // Waits for the background loads still running.
    virtual ~VirtualTable();
    VirtualTable(const VirtualTable&) = delete;
    VirtualTable& operator=(const VirtualTable&) = delete;

    virtual CellState getCell(const CellAddress& address);
    virtual std::vector<CellState> getRange(const CellRange& range);
    virtual std::vector<CellState> getRangeCounted(const CellRange& range, uint64_t& count);

    void setConfig(const VirtualTableConfig& config);
    VirtualTableConfig getConfig();
    PerformanceMetrics getMetrics();
    void resetMetrics();
    void clear();
    bool isEnabled() const { return enabled; }
    size_t size();
    bool isCached(const CellAddress& address);
    // Blocks until every background load has finished.
    void waitForPrefetch();

private:
    // One cached state. Readers take a reference to the state under the lock
    // and copy it after releasing it, so parallel readers only queue for the
    // bookkeeping.
    struct Entry {
        uint64_t key = 0;
        int64_t loadTime = 0;
        std::shared_ptr<const CellState> state;
        uint32_t prev = SlotIndex::kNone;  // order list: recency with LRU, load order without
        uint32_t next = SlotIndex::kNone;
    };
    // Answers `count` cells into `out`: every one a hit or a miss, as `getCell`.
    void readCells(const CellAddress* addresses, size_t count, CellState* out);
    void store(uint64_t key, CellState state, int64_t now);  // under the lock
    void evictOne();                                          // under the lock
    void unlinkEntry(uint32_t slot);                          // under the lock
    void linkLast(uint32_t slot);                             // under the lock
    void prefetch(const CellAddress& center);

    ICellAPI& dataSource;
    std::mutex mutex;
    std::vector<Entry> entries;  // slots; freed slots are listed in freeSlots
    std::vector<uint32_t> freeSlots;
    SlotIndex stateCache;                  // cell key -> slot
    uint32_t oldest = SlotIndex::kNone;    // front of the order list
    uint32_t newest = SlotIndex::kNone;    // back of the order list
    VirtualTableConfig config;
    PerformanceMetrics metrics;
    bool enabled = true;
    tbb::task_group prefetchTasks;
};

struct MemoryRegion {
    void* pointer = nullptr;
    uint64_t size = 0;
    std::string tag;
    WallClockTime allocatedAt;
    bool operator==(const MemoryRegion& o) const {
        return pointer == o.pointer && size == o.size && tag == o.tag && allocatedAt.stdTime == o.allocatedAt.stdTime;
    }
};

struct MemoryManagerStats {
    uint64_t usedMemory = 0;
    uint64_t availableMemory = 0;
    uint64_t maxMemory = 0;
    uint64_t regionCount = 0;
};

class MemoryManager {
public:
    explicit MemoryManager(uint64_t maxMemory = 1'073'741'824) : maxMemory(maxMemory) {}
    virtual ~MemoryManager();
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;

    // Over budget: raises "Out of memory" and keeps every region.
    virtual void* allocate(uint64_t size, const std::string& tag);
    // An address no region holds is ignored.
    virtual void deallocate(void* address);
    virtual MemoryManagerStats getMemoryStats();

private:
    uint64_t maxMemory;
    uint64_t usedMemory = 0;
    std::vector<MemoryRegion> regions;  // a freed region's place is listed in freePlaces
    std::vector<uint32_t> freePlaces;
    SlotIndex byAddress;                // address -> place in regions
    core::TimeZone zone = core::localTimeZone();  // read once: allocation times are stamped often
};

class IPerformanceAPI {
public:
    virtual ~IPerformanceAPI() = default;
    virtual void setMode(PerformanceMode mode) = 0;
    virtual PerformanceMode getMode() = 0;
    virtual BatchContext beginBatch(const std::string& name) = 0;
    virtual void endBatch(BatchContext& context) = 0;
    virtual void runInBatch(const std::function<void()>& callback) = 0;
    virtual VirtualTable& createVirtualTable(const VirtualTableConfig& config) = 0;
    virtual std::vector<CellState> getVirtualRange(const CellRange& range, uint64_t& count) = 0;
    virtual void setCacheConfig(const VirtualTableConfig& config) = 0;
    virtual void clearCaches() = 0;
    virtual void preloadRange(const CellRange& range) = 0;
    virtual PerformanceMetrics getMetrics() = 0;
    virtual void resetMetrics() = 0;
    virtual void setRangeValues(const CellRange& range, const std::vector<CellValue>& values) = 0;
    virtual void setRangeTypes(const CellRange& range, CellType type) = 0;
    virtual void copyRange(const CellRange& range, const CellAddress& destination) = 0;
    virtual void fillRange(const CellRange& range) = 0;
};

class PerformanceAPI : public IPerformanceAPI {
public:
    explicit PerformanceAPI(ICellAPI& cellApi);

    void setMode(PerformanceMode mode) override;
    PerformanceMode getMode() override { return mode; }
    BatchContext beginBatch(const std::string& name) override;
    void endBatch(BatchContext& context) override;
    void runInBatch(const std::function<void()>& callback) override;
    VirtualTable& createVirtualTable(const VirtualTableConfig& config) override;
    std::vector<CellState> getVirtualRange(const CellRange& range, uint64_t& count) override;
    void setCacheConfig(const VirtualTableConfig& config) override;
    void clearCaches() override;
    void preloadRange(const CellRange& range) override;
    PerformanceMetrics getMetrics() override;
    void resetMetrics() override;
    void setRangeValues(const CellRange& range, const std::vector<CellValue>& values) override;
    void setRangeTypes(const CellRange& range, CellType type) override;
    void copyRange(const CellRange& range, const CellAddress& destination) override;
    void fillRange(const CellRange& range) override;

    bool isInBatch() const { return inBatch; }
    const VirtualTableConfig& getConfig() const { return config; }

private:
    // Runs `work` inside the named batch, ending it also when `work` raises.
    void inBatchNamed(const std::string& name, const std::function<uint64_t()>& work);

    ICellAPI& cellApi;
    PerformanceMode mode = PerformanceMode::Balanced;
    VirtualTableConfig config;
    PerformanceMetrics metrics;
    std::map<std::string, BatchContext> activeBatches;
    bool inBatch = false;
    std::vector<std::unique_ptr<VirtualTable>> virtualTables;
    std::map<PerformanceMode, ModeSettings> modeSettings;
    core::TimeZone zone = core::localTimeZone();
};

}  // namespace spreadsheet::api
