#pragma once
// Keeps a sheet's column indexes fresh without being asked: records cell
// changes, rebuilds the columns whose indexes fell far enough behind (at once
// in batches, or on a background thread once a column has been quiet for a
// while), keeps per-column rebuild statistics and drops indexes to stay
// under a memory limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/interfaces.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::indexing {

struct AutoIndexConfig {
    // Bit 0: changes are recorded.
    uint64_t enabled = 1;
    // Columns with fewer values are left alone by the pending pass.
    uint64_t minValues = 1000;
    uint64_t maxColumnsPerPass = 4;
    // The background thread's wait, and how long a column must be quiet
    // before it rebuilds it (at least one second).
    uint64_t idleSeconds = 5;
    // Pending updates that trigger a pass.
    uint64_t batchSize = 100;
    // Bit 0: the background thread runs.
    uint64_t backgroundThread = 0;
    uint64_t memoryLimitMiB = 256;
    uint64_t reserved = 0;
};

class AutoIndexManager {
public:
    using Clock = std::chrono::steady_clock;
    // Runs the given read of the sheet with the sheet's owner kept out (for
    // example under the reader side of its data lock). Used only by the
    // background thread; empty for single-threaded use.
    using SheetReader = std::function<void(const std::function<void()>& read)>;

    struct PendingUpdate {
        core::types::CellAddress address;
        core::types::CellValue oldValue;
        core::types::CellValue newValue;
        Clock::time_point time;
    };
    struct DirtyIndex {
        uint64_t column = 0;
        Clock::time_point firstChange;
        uint64_t changeCount = 0;
    };
    struct IndexStats {
        uint64_t rebuildCount = 0;
        // Nothing raises it yet.
        uint64_t useCount = 0;
        Clock::duration totalRebuildTime{};
        Clock::duration lastRebuildTime{};
        uint64_t reserved = 0;
    };

    AutoIndexManager(std::shared_ptr<IIndexManager> indexManager, storage::Sheet& sheet, AutoIndexConfig config = {},
                     SheetReader reader = {});
    AutoIndexManager(const AutoIndexManager&) = delete;
    AutoIndexManager& operator=(const AutoIndexManager&) = delete;
    // Stops and joins the background thread.
    virtual ~AutoIndexManager();

    // Starts or stops the background thread as the configuration asks.
    virtual void setConfig(const AutoIndexConfig& config);
    virtual void onCellChanged(const core::types::CellAddress& address, const core::types::CellValue& oldValue,
                               const core::types::CellValue& newValue);
    virtual void processPendingUpdates();
    virtual IndexStats getIndexStats(uint64_t column);
    virtual std::unordered_map<uint64_t, IndexStats> getAllStats();
    virtual void clearAll();
    virtual std::shared_ptr<IIndexManager> getIndexManager() { return indexManager_; }
    virtual void optimizeMemory();
    virtual void rebuildAll();

    AutoIndexConfig getConfig();
    uint64_t getPendingUpdateCount();
    // Columns with changes since their last rebuild, by column.
    std::vector<DirtyIndex> getDirtyIndexes();

private:
    void backgroundLoop(uint64_t generation);
    // The number of values the column holds, read without copying them.
    uint64_t columnValueCount(uint64_t column);
    // Reads the column and asks for its rebuild; false when it holds no values.
    bool rebuildColumn(uint64_t column, int32_t columnType, Clock::duration& elapsed);
    void recordRebuild(uint64_t column, Clock::duration elapsed);
    void stopThread(std::unique_lock<std::recursive_mutex>& lock);

    std::shared_ptr<IIndexManager> indexManager_;
    storage::Sheet& sheet_;
    AutoIndexConfig config_;
    SheetReader reader_;
    // Guards everything below; recursive since a pass runs inside onCellChanged.
    std::recursive_mutex mutex_;
    std::unordered_map<uint64_t, DirtyIndex> dirty_;
    std::vector<PendingUpdate> pending_;
    std::unordered_map<uint64_t, IndexStats> stats_;
    // Serialises starting and stopping the thread; never taken by the thread.
    std::mutex threadControl_;
    std::thread thread_;
    std::condition_variable_any wake_;
    // The thread runs while this equals the generation it was started with;
    // a stop moves it on.
    uint64_t generation_ = 0;
};

}  // namespace spreadsheet::services::indexing
