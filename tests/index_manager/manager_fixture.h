#pragma once
// Helpers of the index manager tests: value columns, a manager whose single
// worker can be held busy, and a latch to release it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spreadsheet/services/indexing/async_index_rebuilder.h"

namespace manager_test {

using namespace spreadsheet::services::indexing;
using spreadsheet::core::types::CellValue;
using Rows = std::vector<uint64_t>;

inline CellValue text(const std::string& s) { return CellValue::fromText(s); }
inline CellValue num(double d) { return CellValue::fromNumberFormatted(d); }

inline ColumnValues texts(const std::vector<std::string>& items) {
    ColumnValues out;
    for (const auto& s : items) out.push_back(text(s));
    return out;
}

inline ColumnValues numbers(const std::vector<double>& items) {
    ColumnValues out;
    for (double d : items) out.push_back(num(d));
    return out;
}

// A gate that a worker waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Returns once a worker waits at the gate.
    void awaitEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool entered_ = false;
};

// A manager with one worker that a test can keep busy, so that queued builds
// wait in line while the test looks at the manager.
class HeldManager : public AsyncIndexManager {
public:
    HeldManager() : AsyncIndexManager(1) {}
    ~HeldManager() override { gate.open(); }

    void holdWorker() {
        workerPool().submit([this] { gate.wait(); });
        gate.awaitEntered();
    }
    Gate gate;
};

}  // namespace manager_test
