#pragma once
// Saves and cell edits sharing the handle's data lock.
//
// A save reads the whole table under the reader side of the lock, which
// takes seconds on a long table. It starts only between two writes (never
// inside a long write that lets readers in between its blocks), so the file
// holds a state the table had. A cell edit that comes while a save reads
// does not wait for it (a waiting writer would hold up every reader behind
// it): the edit is checked at once, against the table the save reads, and
// queued; readers are shown the queued values; the next writer to take the
// lock makes the queued edits first, in the order they came, each as its
// own step of the undo history. The save ends by taking the writer side
// once when edits are queued, so they are made as soon as it is done.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "spreadsheet/core/types/value.h"

struct SpreadsheetWrapper;

namespace spreadsheet::c_api {

// One cell write, checked: the physical row, the column and the value.
struct CellWrite {
    int32_t row = 0;
    int32_t column = 0;
    core::types::CellValue value;
};

// Per handle: the saves reading the table and the cell writes queued meanwhile.
struct ExportEdits {
    // Taken by a save as it starts and ends and by a cell write as it looks
    // whether a save runs; never requested while dataLock is held.
    std::mutex gate;
    // Saves holding the reader side (under gate).
    int32_t running = 0;
    // The queued writes, oldest first (under queueMutex, which is taken last).
    std::mutex queueMutex;
    std::vector<CellWrite> queue;
    std::atomic<bool> queued{false};
};

// The reader side of the handle's data lock for a save that reads the whole
// table, taken between two writes and counted as a running save; released
// (with the queued edits made) by release() or at the end of its scope.
class ExportHold {
public:
    explicit ExportHold(SpreadsheetWrapper* wrapper);
    ~ExportHold() { release(); }
    ExportHold(const ExportHold&) = delete;
    ExportHold& operator=(const ExportHold&) = delete;
    void release();

private:
    SpreadsheetWrapper* wrapper_;
    bool held_ = true;
};

// Adds a checked write to the queue; the caller holds gate while a save runs.
void queueCellWrite(SpreadsheetWrapper* wrapper, CellWrite write);
// The value last queued for a cell, if any; the caller holds dataLock.
std::optional<core::types::CellValue> queuedValueAt(SpreadsheetWrapper* wrapper, int32_t row, int32_t column);
// Values of a rectangle read row-major (`width` columns from `firstColumn`,
// rows from `firstRow`) as readers are shown them: `values` itself, or,
// when writes to its cells are queued, `shown` filled with them in place.
const std::vector<core::types::CellValue>& withQueuedWrites(SpreadsheetWrapper* wrapper, int64_t firstRow,
                                                            int64_t firstColumn, int64_t width,
                                                            const std::vector<core::types::CellValue>& values,
                                                            std::vector<core::types::CellValue>& shown);
// Makes one checked cell write through the history, with its upkeep; 0 or
// the failure stored. The caller holds the writer side of dataLock.
int32_t applyCellWrite(SpreadsheetWrapper& wrapper, const CellWrite& write);

}  // namespace spreadsheet::c_api
