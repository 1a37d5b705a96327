#pragma once
// A reader of the table beside the benchmarked work: another thread reads
// one cell again and again, pausing between reads, as a window painting
// reads it (each read takes the handle's reader lock), and keeps the longest
// time a read waited; the wait for a background operation's end; and the
// display text of one cell.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/tamborix.h"

namespace tamborix::bench {

class CellReader {
public:
    CellReader(SS_Spreadsheet* handle, int32_t row, int32_t column, std::chrono::milliseconds pause)
        : handle_(handle), row_(row), column_(column), pause_(pause), thread_([this] { run(); }) {}
    ~CellReader() {
        stop_ = true;
        thread_.join();
    }
    CellReader(const CellReader&) = delete;
    CellReader& operator=(const CellReader&) = delete;

    // The longest read since the last call, in ms; a read still waiting
    // counts with what it waited so far.
    double takeLongest() {
        double longest = longest_.exchange(0.0);
        const int64_t began = readSince_.load();
        if (began != 0) longest = std::max(longest, static_cast<double>(nowUs() - began) / 1000.0);
        return longest;
    }

private:
    static int64_t nowUs() {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void run() {
        while (!stop_) {
            const int64_t start = nowUs();
            readSince_ = start;
            SS_CellValue value{};
            ss_get_cell(handle_, row_, column_, &value);
            readSince_ = 0;
            const double waited = static_cast<double>(nowUs() - start) / 1000.0;
            double seen = longest_.load();
            while (waited > seen && !longest_.compare_exchange_weak(seen, waited)) {
            }
            std::this_thread::sleep_for(pause_);
        }
    }

    SS_Spreadsheet* handle_;
    int32_t row_;
    int32_t column_;
    std::chrono::milliseconds pause_;
    std::atomic<bool> stop_{false};
    std::atomic<double> longest_{0.0};
    std::atomic<int64_t> readSince_{0};
    std::thread thread_;
};

// Waits for the operation's end, the highest progress it showed meanwhile
// into `progressSeen` when given; destroys it and answers its result.
inline int32_t waitForOperation(AsyncOperation* op, float* progressSeen = nullptr) {
    while (ss_async_is_complete(op) != 1) {
        if (progressSeen) *progressSeen = std::max(*progressSeen, ss_async_get_progress(op));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

// The display text of a cell (physical row), empty when it cannot be read.
inline std::string cellText(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_Range range{row, column, row, column};
    SS_CellValue value{};
    int32_t count = 0;
    ss_get_range_values(handle, &range, &value, 1, &count);
    return count == 1 ? value.text : std::string();
}

}  // namespace tamborix::bench
