#pragma once
// Saves and edits sharing the handle's data lock.
//
// A save reads the whole table under the reader side of the lock, which
// takes seconds on a long table. It starts only between two writes (never
// inside a long write that lets readers in between its blocks), so the file
// holds a state the table had: the table as it was when the save started.
// A save that starts while edits queued during an earlier save wait to be
// made waits for them first, so that its file holds what reads showed.
//
// An edit of cell values that comes while a save reads (a cell, a pasted
// rectangle, the cells of a batch) does not wait for it (a waiting writer
// would hold up every reader behind it): the edit is checked at once,
// against the table the save reads, and queued; readers are shown the queued
// values; the next writer to take the lock makes the queued edits first, in
// the order they came, each as the undo step it would have been. An undo or
// redo of a queued step takes it out of the queue (or puts it back) at once.
// The save ends by taking the writer side once when edits are queued, so
// they are made as soon as it is done.
//
// A change that cannot be shown before it is made (an undo of a step made
// before the save, a Replace All, a filter) waits on its own worker for the
// saves to end without queueing on the lock (lockWriterAfterSaves), so that
// readers go on meanwhile; while one waits, edits are refused at once rather
// than queued ahead of it.
//
// The order of the locks is written at SpreadsheetWrapper::dataLock: the
// gate comes after every part of dataLock, so nothing takes or waits for
// dataLock holding the gate. A new change made on a worker (an async row or
// column edit, a sliced step of the history) takes its locks as the async
// undo does:
//   - on the caller's thread, holding nothing or the reader side: a SaveTurn
//     (the gate, briefly), handed to the worker;
//   - on the worker, holding nothing: turn.wait(&cancelled), then
//     lockWriterAfterSaves(wrapper), adopted by a WriteGuard;
//   - between two slices, dataLock.yieldToReaders() (no save starts then);
//   - the turn given up (destroyed) once the change is made.
// A change made at once on the caller's thread either queues beside a
// running save (changeOrQueue) or takes the writer side with a plain lock
// (it then waits for a running save).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/core/types/value.h"

struct SpreadsheetWrapper;
struct AsyncOperation;

namespace spreadsheet::c_api {

class HandleLock;

// One cell write, checked: the physical row, the column and the value.
struct CellWrite {
    int32_t row = 0;
    int32_t column = 0;
    core::types::CellValue value;
};

// One queued change, made in order after the saves.
struct QueuedWrite {
    enum class Kind {
        Cell,        // a single-cell write, its own step: cell
        Range,       // a rectangle written as one step: top, left, width, values (row-major)
        BeginBatch,  // a batch opens: description
        EndBatch,    // the batch closes
        Call,        // upkeep made after the edits (no step): call
    };
    Kind kind = Kind::Cell;
    CellWrite cell;
    int32_t top = 0, left = 0, width = 0;
    std::vector<core::types::CellValue> values;
    std::string description;
    std::function<void(SpreadsheetWrapper&)> call;
};

// Per handle: the saves reading the table and the changes queued meanwhile.
struct ExportEdits {
    // Taken by a save as it starts and ends and by an edit as it looks
    // whether a save runs. Taken after dataLock's turn and sides (possibly
    // while holding them), never before: nothing takes or waits for dataLock
    // holding the gate (the order: SpreadsheetWrapper::dataLock).
    std::mutex gate;
    // Told (under gate) when a save ends or its queue has been made; waited
    // for holding no part of dataLock.
    std::condition_variable savesChanged;
    // Saves holding the reader side (under gate).
    int32_t running = 0;
    // The last save ended and its queued changes are being made (under gate).
    bool draining = false;
    // Changes waiting on workers for the saves to end (under gate).
    int32_t writersWaiting = 0;
    // Turns of changes that came while a save ran, in the order they came:
    // the next turn to give, the turn that may go, and later turns given
    // up before it (under gate).
    uint64_t nextTurn = 0;
    uint64_t turnServed = 0;
    std::vector<uint64_t> turnsGivenUp;
    // Turns held by changes of the table that edits must not come before
    // (under gate).
    int32_t editsHeld = 0;
    // What is queued (under queueMutex, which is taken last).
    std::mutex queueMutex;
    std::vector<QueuedWrite> queue;
    // Batches the queue opened and has not closed (negative when it closes
    // one opened before the save).
    int32_t openBatches = 0;
    // Steps taken out of the queue by an undo, the latest last.
    std::vector<std::vector<QueuedWrite>> undone;
    // Per cell (row << 32 | column) the queued write readers are shown:
    // its entry in the queue and the value's place in it.
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> shown;
    // The last row of a cell in `shown`, or -1.
    int32_t lastShownRow = -1;
    // Raised by every change of what readers are shown (a write queued, a
    // queued step undone or redone, the queue made), so that an answer
    // worked out over the shown table can tell whether it still holds.
    uint64_t changes = 0;
    // Formula-row results worked out over the table as readers are shown
    // it while edits are queued (the row's own cache holds the table's, and
    // is written under the writer side): per column, with what they were
    // computed from. Emptied when the queue is made.
    struct ShownResult {
        std::string formula;
        int32_t version = 0;
        uint64_t staleMarks = 0;
        uint64_t changes = 0;
        core::types::CellValue value;
    };
    std::unordered_map<int32_t, ShownResult> shownResults;
    // Something is queued or undone.
    std::atomic<bool> queued{false};
};

// The reader side of the handle's data lock for a save that reads the whole
// table, taken between two writes, once the edits queued during an earlier
// save are made, and counted as a running save; released (with the queued
// edits made) by release() or at the end of its scope. Taken holding no
// part of dataLock and not the gate.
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

// True while a save reads the table; the caller holds gate.
inline bool savesRunning(const ExportEdits& edits) { return edits.running > 0; }
// Whether a change started during a save reserved a turn after it that it
// has not had yet, or waits for the save; the caller holds gate.
inline bool changesWaiting(const ExportEdits& edits) { return edits.editsHeld > 0; }
// 0 when an edit may be queued or made now, else the refusal stored (a
// change started during a save waits to be made and must come first); the
// caller holds gate.
int32_t checkQueueOpen(SpreadsheetWrapper* wrapper);
// Adds a checked change to the queue; the caller holds gate while a save runs.
void queueWrite(SpreadsheetWrapper* wrapper, QueuedWrite write);
void queueCellWrite(SpreadsheetWrapper* wrapper, CellWrite write);
// Undo (forward false) or redo of a step of the queue while a save runs: true
// when one was taken back or put back. The caller holds gate.
bool stepQueuedHistory(SpreadsheetWrapper* wrapper, bool forward);
// What ss_can_undo / ss_can_redo answer while edits are queued: 0 or 1, or
// nothing when the history alone answers. The caller holds dataLock.
std::optional<int32_t> queuedHistoryAnswer(SpreadsheetWrapper* wrapper, bool forward);

// The turn of a change made on a worker (an undo, a Replace All, a filter)
// that may have to wait for a running save. Reserved by the caller as the
// change is asked for, waited for by the worker, given up at destruction.
// While a turn that `holdsEdits` is reserved, edits are refused, not queued
// ahead of it (a filter holds none: the rows it judges take edits in any
// order).
// wait() returns once no save runs, the queued edits are made and the
// turns reserved before this one were given up; readers go on meanwhile.
// Without a save or such turns nothing is reserved and wait() returns at once.
class SaveTurn {
public:
    explicit SaveTurn(SpreadsheetWrapper* wrapper, bool holdsEdits = true);
    ~SaveTurn();
    SaveTurn(const SaveTurn&) = delete;
    SaveTurn& operator=(const SaveTurn&) = delete;
    // Returns early, false, once `cancel` is raised (the turn is kept until
    // destruction); true when the turn came.
    bool wait(const std::atomic<bool>* cancel = nullptr);

private:
    SpreadsheetWrapper* wrapper_;
    std::optional<uint64_t> turn_;
    bool holdsEdits_;
};
// Waits until no save runs and its queued changes are made (as SaveTurn,
// without a turn of its own: for the holder of one, or a change of no
// order), then takes the writer side of dataLock (no save starts in
// between). Called holding no part of dataLock and not the gate; released
// with dataLock.unlock() (or a WriteGuard that adopted it).
void lockWriterAfterSaves(SpreadsheetWrapper* wrapper);

// How a change made on a worker (changeOnWorker) starts and ends.
struct WorkerChange {
    // The tag of the log line of a change that raised.
    const char* tag = "[Worker]";
    // The operation's status text as it starts, if any.
    const char* status = nullptr;
    // The operation's result when the change raised.
    int32_t raised = SS_ERROR_NOT_INITIALIZED;
    // The writer side is taken once no batch another caller gathers is
    // open, so that the change is a step of its own.
    bool outsideBatch = false;
};
// The frame of a worker that makes one change under the writer side of
// dataLock, in one turn during which readers read between its slices
// (readersBetweenSlices); every other writer waits for its end, so edits
// made meanwhile come after it in the history. In order: the status text;
// the turn after any running save (a cancel meanwhile ends it unmade, with
// SS_ERROR_CANCELLED); the writer side; the handle's last error cleared;
// `make`, whose result the operation ends with. A refusal's message (the
// handle's last error) becomes the operation's status and failure text; a
// change that raised is logged and ends with `raised` and its message. The
// turn is given up, the progress set to 1 and the operation finished. Without
// a turn the change was made already (in the queue of a running save) and
// the operation ends at once. Runs to its end once started: a change cut
// short would leave the table between two states.
void changeOnWorker(AsyncOperation* op, std::shared_ptr<SaveTurn> turn, const WorkerChange& how,
                    const std::function<int32_t(SpreadsheetWrapper&)>& make);

// Starts the worker of a change made through changeOnWorker, at the
// process's own priority, not as a background thread: the window waits for
// what it does holding the table, and below the window's priority it kept
// the window waiting longer on a busy machine.
template <class Worker, class... Arguments>
std::thread startChangeWorker(Worker&& worker, Arguments&&... arguments) {
    return std::thread(std::forward<Worker>(worker), std::forward<Arguments>(arguments)...);
}

// The value last queued for a cell, if any; the caller holds dataLock.
std::optional<core::types::CellValue> queuedValueAt(SpreadsheetWrapper* wrapper, int32_t row, int32_t column);
// A cell whose write is queued, with the value readers are shown.
struct QueuedCell {
    int32_t row = 0;
    int32_t column = 0;
    core::types::CellValue value;
};
// The pending cells of columns firstColumn..lastColumn: those whose writes
// are queued, in row-major order, with the values readers are shown. Empty
// while nothing is queued. The caller holds dataLock.
std::vector<QueuedCell> queuedCellsOf(SpreadsheetWrapper* wrapper, int32_t firstColumn, int32_t lastColumn);
// The last row a queued write reaches, or -1; the caller holds dataLock.
int32_t lastQueuedRow(SpreadsheetWrapper* wrapper);
// What `changes` counts now (0 while nothing is queued); the caller holds dataLock.
uint64_t queuedChanges(SpreadsheetWrapper* wrapper);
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
