#pragma once
// What the search, fuzzy and replace tests set up through the handle's
// internals where no export of the interface does it yet (fuzzy indexes),
// and small helpers over the exports (hidden rows, undo, cell texts).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

namespace c_api_test {

inline SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// Only the given physical rows stay visible: they become the row collection
// and the collection filter goes on.
inline void showOnlyRows(SS_Spreadsheet* handle, const std::set<int32_t>& rows) {
    ss_collection_toggle_filter(handle, false);
    ss_collection_clear(handle);
    const std::vector<int32_t> list(rows.begin(), rows.end());
    ASSERT_EQ(ss_select_rows(handle, list.data(), static_cast<int32_t>(list.size())), 0);
    ss_collection_add_selected(handle);
    ss_collection_toggle_filter(handle, true);
}

// A text index and a fuzzy index over the column's data rows.
inline void buildFuzzyIndex(SS_Spreadsheet* handle, int column) {
    auto* w = wrapperOf(handle);
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
    auto& manager = spreadsheet::c_api::asyncAdapterOf(w->activeSheet.get())->getAsyncManager();
    const auto values = w->activeSheet->getColumnValues(static_cast<uint64_t>(column));
    manager.buildIndex(static_cast<uint64_t>(column), values, 2);
    manager.waitForAll();
    ASSERT_TRUE(manager.buildHMTIndex(static_cast<uint64_t>(column), values));
}

inline bool canUndo(SS_Spreadsheet* handle) { return ss_can_undo(handle) == 1; }

inline void undo(SS_Spreadsheet* handle) { ASSERT_EQ(ss_undo(handle), 0) << ss_get_last_error(handle); }

// The display text of a cell (physical row).
inline std::string cellText(SS_Spreadsheet* handle, int row, int column) {
    auto* w = wrapperOf(handle);
    std::shared_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
    return w->activeSheet->getCellValue(spreadsheet::core::types::CellAddress(row, column)).toString();
}

// (row, column) of each result.
inline std::vector<std::pair<int, int>> cellsOf(const SS_SearchResult* results, int count) {
    std::vector<std::pair<int, int>> cells;
    for (int i = 0; i < count; ++i) cells.emplace_back(results[i].row, results[i].col);
    return cells;
}

// Holds the writer side of a handle's data lock on a thread of its own, as
// an edit in progress does, until release() or destruction.
class EditInProgress {
public:
    explicit EditInProgress(SS_Spreadsheet* handle) {
        holder_ = std::thread([this, handle] {
            std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapperOf(handle)->dataLock);
            held_ = true;
            while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!held_) std::this_thread::yield();
    }
    ~EditInProgress() { release(); }
    void release() {
        released_ = true;
        if (holder_.joinable()) holder_.join();
    }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> released_{false};
    std::thread holder_;
};

// Waits for an operation and returns its result.
inline int32_t waitFor(AsyncOperation* op) {
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ss_async_get_result(op);
}

}  // namespace c_api_test
