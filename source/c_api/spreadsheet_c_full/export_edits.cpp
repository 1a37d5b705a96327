// Saves and cell edits sharing the handle's data lock (see export_edits.h).

#include "c_api/spreadsheet_c_full/export_edits.h"

#include <exception>
#include <string>

#include "c_api/spreadsheet_c_full/package.h"

namespace spreadsheet::c_api {

namespace {

// Makes the queued writes, oldest first; the writer side of dataLock is held
// (called by the writer taking it). A write was checked when it was queued,
// against the table as it is now, so none is expected to fail; one that does
// is told in the last error and the log.
void applyQueuedWrites(void* context) {
    auto* wrapper = static_cast<SpreadsheetWrapper*>(context);
    ExportEdits& edits = wrapper->exportEdits;
    std::vector<CellWrite> writes;
    {
        std::lock_guard<std::mutex> guard(edits.queueMutex);
        writes.swap(edits.queue);
        edits.queued.store(false);
    }
    for (const CellWrite& write : writes) {
        try {
            if (applyCellWrite(*wrapper, write) != SS_OK)
                logLine("[Edits] An edit made after a save failed: " + std::string(wrapper->lastErrorMessage));
        } catch (const std::exception& e) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
            logLine(std::string("[Edits] An edit made after a save failed: ") + e.what());
        } catch (...) {
            logLine("[Edits] An edit made after a save failed");
        }
    }
}

}  // namespace

ExportHold::ExportHold(SpreadsheetWrapper* wrapper) : wrapper_(wrapper) {
    std::lock_guard<std::mutex> gate(wrapper->exportEdits.gate);
    wrapper->dataLock.lockSharedBetweenWrites();
    ++wrapper->exportEdits.running;
}

void ExportHold::release() {
    if (!held_) return;
    held_ = false;
    ExportEdits& edits = wrapper_->exportEdits;
    bool last;
    {
        // Counted out before the reader side goes: an edit that finds a save
        // running may read the table under the save's hold.
        std::lock_guard<std::mutex> gate(edits.gate);
        last = --edits.running == 0;
    }
    wrapper_->dataLock.unlock_shared();
    // The writer side once, so that the queued edits are made now.
    if (last && edits.queued.load()) std::unique_lock<HandleLock> writer(wrapper_->dataLock);
}

void queueCellWrite(SpreadsheetWrapper* wrapper, CellWrite write) {
    ExportEdits& edits = wrapper->exportEdits;
    {
        std::lock_guard<std::mutex> guard(edits.queueMutex);
        edits.queue.push_back(std::move(write));
        edits.queued.store(true);
    }
    wrapper->dataLock.callOnNextWriter(&applyQueuedWrites, wrapper);
}

std::optional<core::types::CellValue> queuedValueAt(SpreadsheetWrapper* wrapper, int32_t row, int32_t column) {
    ExportEdits& edits = wrapper->exportEdits;
    if (!edits.queued.load()) return std::nullopt;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    for (auto it = edits.queue.rbegin(); it != edits.queue.rend(); ++it)
        if (it->row == row && it->column == column) return it->value;
    return std::nullopt;
}

const std::vector<core::types::CellValue>& withQueuedWrites(SpreadsheetWrapper* wrapper, int64_t firstRow,
                                                            int64_t firstColumn, int64_t width,
                                                            const std::vector<core::types::CellValue>& values,
                                                            std::vector<core::types::CellValue>& shown) {
    ExportEdits& edits = wrapper->exportEdits;
    if (!edits.queued.load() || width <= 0) return values;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    bool any = false;
    // Oldest first, so that a later write to a cell wins.
    for (const CellWrite& write : edits.queue) {
        const int64_t row = write.row - firstRow, column = write.column - firstColumn;
        if (row < 0 || column < 0 || column >= width) continue;
        const auto index = static_cast<size_t>(row * width + column);
        if (index >= values.size()) continue;
        if (!any) shown = values;
        any = true;
        shown[index] = write.value;
    }
    return any ? shown : values;
}

}  // namespace spreadsheet::c_api
