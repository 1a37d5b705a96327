// Saves and edits sharing the handle's data lock (see export_edits.h).

#include "c_api/spreadsheet_c_full/export_edits.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/lock_steps.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/history_service.h"

namespace spreadsheet::c_api {

namespace detail {
std::atomic<LockStepHook> lockStepHook{nullptr};
}

void setLockStepHook(LockStepHook hook) { detail::lockStepHook.store(hook, std::memory_order_release); }

namespace {

uint64_t cellKey(int64_t row, int64_t column) {
    return (static_cast<uint64_t>(row) << 32) | static_cast<uint32_t>(column);
}

// Enters the cells of queue entry `index` into what readers are shown.
void showEntry(ExportEdits& edits, size_t index) {
    const QueuedWrite& write = edits.queue[index];
    const auto entry = static_cast<uint32_t>(index);
    if (write.kind == QueuedWrite::Kind::Cell) {
        edits.shown[cellKey(write.cell.row, write.cell.column)] = {entry, 0};
        edits.lastShownRow = std::max(edits.lastShownRow, write.cell.row);
    } else if (write.kind == QueuedWrite::Kind::Range && write.width > 0 && !write.values.empty()) {
        edits.lastShownRow = std::max(edits.lastShownRow,
                                      write.top + static_cast<int32_t>((write.values.size() - 1) / write.width));
        for (size_t i = 0; i < write.values.size(); ++i)
            edits.shown[cellKey(write.top + static_cast<int64_t>(i / write.width),
                                write.left + static_cast<int64_t>(i % write.width))] = {entry, static_cast<uint32_t>(i)};
    }
}

// What readers are shown and the open batches, worked out again after an
// undo or redo of a queued step.
void showQueue(ExportEdits& edits) {
    ++edits.changes;
    edits.shown.clear();
    edits.lastShownRow = -1;
    edits.openBatches = 0;
    for (size_t i = 0; i < edits.queue.size(); ++i) {
        showEntry(edits, i);
        if (edits.queue[i].kind == QueuedWrite::Kind::BeginBatch) ++edits.openBatches;
        if (edits.queue[i].kind == QueuedWrite::Kind::EndBatch) --edits.openBatches;
    }
}

const core::types::CellValue& shownValue(const ExportEdits& edits, std::pair<uint32_t, uint32_t> place) {
    const QueuedWrite& write = edits.queue[place.first];
    return write.kind == QueuedWrite::Kind::Cell ? write.cell.value : write.values[place.second];
}

// Whether an entry opens a step of its own in the history (and so drops
// the steps an undo took back).
bool opensStep(const QueuedWrite& write, int depth) {
    return depth == 0 && (write.kind == QueuedWrite::Kind::Cell || write.kind == QueuedWrite::Kind::Range ||
                          write.kind == QueuedWrite::Kind::BeginBatch);
}

// Where the last whole step of the queue begins and ends (the upkeep calls
// after it stay), or nothing when the queue ends inside a batch or holds a
// batch end of a batch opened before the save.
std::optional<std::pair<size_t, size_t>> lastStep(const std::vector<QueuedWrite>& queue) {
    int depth = 0;
    std::optional<std::pair<size_t, size_t>> step;
    size_t start = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        const QueuedWrite& write = queue[i];
        if (opensStep(write, depth)) start = i;
        switch (write.kind) {
            case QueuedWrite::Kind::BeginBatch:
                ++depth;
                break;
            case QueuedWrite::Kind::EndBatch:
                if (--depth < 0) return std::nullopt;
                if (depth == 0) step = std::make_pair(start, i + 1);
                break;
            case QueuedWrite::Kind::Cell:
            case QueuedWrite::Kind::Range:
                if (depth == 0) step = std::make_pair(start, i + 1);
                break;
            case QueuedWrite::Kind::Call:
                break;
        }
    }
    if (depth != 0) return std::nullopt;
    return step;
}

// Makes one queued change; the writer side of dataLock is held.
int32_t applyWrite(SpreadsheetWrapper& w, const QueuedWrite& write) {
    switch (write.kind) {
        case QueuedWrite::Kind::Cell:
            return applyCellWrite(w, write.cell);
        case QueuedWrite::Kind::Range:
            return writeRangeLocked(w, write.top, write.left, write.width, write.values);
        case QueuedWrite::Kind::BeginBatch:
            if (!w.historyService) return SS_ERROR_NOT_INITIALIZED;
            w.historyService->beginBatch(write.description);
            return SS_OK;
        case QueuedWrite::Kind::EndBatch:
            return endBatchLocked(&w);
        case QueuedWrite::Kind::Call:
            write.call(w);
            return SS_OK;
    }
    return SS_OK;
}

void applyLogged(SpreadsheetWrapper& w, const QueuedWrite& write) {
    try {
        if (applyWrite(w, write) != SS_OK)
            logLine("[Edits] An edit made after a save failed: " + std::string(w.lastErrorMessage));
    } catch (const std::exception& e) {
        storeError(&w, SS_ERROR_NOT_INITIALIZED, e.what());
        logLine(std::string("[Edits] An edit made after a save failed: ") + e.what());
    } catch (...) {
        logLine("[Edits] An edit made after a save failed");
    }
}

// Makes the queued changes, oldest first, then the steps an undo took out
// of the queue, undone again so that they wait among the redo steps as they
// would have; the writer side of dataLock is held (called by the writer
// taking it). A write was checked when it was queued, against the table as
// it is now, so none is expected to fail; one that does is told in the last
// error and the log.
void applyQueuedWrites(void* context) {
    auto* wrapper = static_cast<SpreadsheetWrapper*>(context);
    ExportEdits& edits = wrapper->exportEdits;
    std::vector<QueuedWrite> writes;
    std::vector<std::vector<QueuedWrite>> undone;
    {
        std::lock_guard<std::mutex> guard(edits.queueMutex);
        writes.swap(edits.queue);
        undone.swap(edits.undone);
        edits.shown.clear();
        edits.lastShownRow = -1;
        edits.shownResults.clear();
        ++edits.changes;
        edits.openBatches = 0;
        edits.queued.store(false);
    }
    for (const QueuedWrite& write : writes) applyLogged(*wrapper, write);
    for (auto step = undone.rbegin(); step != undone.rend(); ++step)
        for (const QueuedWrite& write : *step) applyLogged(*wrapper, write);
    for (size_t i = 0; i < undone.size(); ++i)
        if (stepHistoryLocked(wrapper, false) != SS_OK)
            logLine("[Edits] An undo made after a save failed: " + std::string(wrapper->lastErrorMessage));
}

bool savesDone(const ExportEdits& edits) { return edits.running == 0 && !edits.draining; }

// Waits (gate held) until no save runs and none is making its queue.
void waitUntilSavesEnd(ExportEdits& edits, std::unique_lock<std::mutex>& gate) {
    if (savesDone(edits)) return;
    ++edits.writersWaiting;
    edits.savesChanged.wait(gate, [&] { return savesDone(edits); });
    --edits.writersWaiting;
}

}  // namespace

ExportHold::ExportHold(SpreadsheetWrapper* wrapper) : wrapper_(wrapper) {
    ExportEdits& edits = wrapper->exportEdits;
    atLockStep(LockStep::SaveStarting);
    // Counted as running under the reader side and the writers' turn, so
    // that a writer holding the turn sees every save that holds the table.
    // Edits queued during an earlier save are shown to readers but not yet
    // in the table: this save starts once they are made.
    while (!wrapper->dataLock.lockSharedBetweenWritesIf([&] {
        std::lock_guard<std::mutex> gate(edits.gate);
        if (edits.queued.load()) return false;
        ++edits.running;
        return true;
    })) {
        atLockStep(LockStep::SaveWaitsForEdits);
        std::unique_lock<std::mutex> gate(edits.gate);
        edits.savesChanged.wait(gate, [&] { return !edits.queued.load(); });
    }
    atLockStep(LockStep::SaveReading);
}

void ExportHold::release() {
    if (!held_) return;
    held_ = false;
    atLockStep(LockStep::SaveEnding);
    ExportEdits& edits = wrapper_->exportEdits;
    bool drain;
    {
        // Counted out before the reader side goes: an edit that finds a save
        // running may read the table under the save's hold.
        std::lock_guard<std::mutex> gate(edits.gate);
        drain = --edits.running == 0 && edits.queued.load();
        if (drain) edits.draining = true;
        else edits.savesChanged.notify_all();
    }
    wrapper_->dataLock.unlock_shared();
    if (!drain) return;
    // The writer side once, so that the queued edits are made now, unless a
    // writer came first and made them. No save starts while they wait.
    if (wrapper_->dataLock.lockIf([&] { return edits.queued.load(); })) wrapper_->dataLock.unlock();
    std::lock_guard<std::mutex> gate(edits.gate);
    edits.draining = false;
    edits.savesChanged.notify_all();
}

int32_t checkQueueOpen(SpreadsheetWrapper* wrapper) {
    if (!changesWaiting(wrapper->exportEdits)) return SS_OK;
    return failWith(wrapper, SS_ERROR_OPERATION_FAILED,
                    "A change started during a save waits to be made after it; try again when it is done");
}

void queueWrite(SpreadsheetWrapper* wrapper, QueuedWrite write) {
    ExportEdits& edits = wrapper->exportEdits;
    {
        std::lock_guard<std::mutex> guard(edits.queueMutex);
        const int depth = edits.openBatches;
        // A new step clears the redo steps, as it does in the history.
        if (opensStep(write, depth)) edits.undone.clear();
        if (write.kind == QueuedWrite::Kind::BeginBatch) ++edits.openBatches;
        if (write.kind == QueuedWrite::Kind::EndBatch) --edits.openBatches;
        if (write.kind == QueuedWrite::Kind::EndBatch && depth == 1) {
            // A batch that wrote nothing is no step: it leaves the queue.
            size_t begin = edits.queue.size();
            for (int inner = 0; begin > 0; --begin) {
                const QueuedWrite::Kind kind = edits.queue[begin - 1].kind;
                if (kind == QueuedWrite::Kind::EndBatch) ++inner;
                if (kind == QueuedWrite::Kind::BeginBatch && inner-- == 0) break;
            }
            bool wrote = false;
            for (size_t i = begin; i < edits.queue.size(); ++i)
                wrote = wrote || edits.queue[i].kind == QueuedWrite::Kind::Cell ||
                        edits.queue[i].kind == QueuedWrite::Kind::Range;
            if (begin > 0 && !wrote) {
                edits.queue.resize(begin - 1);
                edits.queued.store(!edits.queue.empty() || !edits.undone.empty());
                return;
            }
        }
        edits.queue.push_back(std::move(write));
        showEntry(edits, edits.queue.size() - 1);
        ++edits.changes;
        edits.queued.store(true);
    }
    wrapper->dataLock.callOnNextWriter(&applyQueuedWrites, wrapper);
}

void queueCellWrite(SpreadsheetWrapper* wrapper, CellWrite write) {
    QueuedWrite queued;
    queued.kind = QueuedWrite::Kind::Cell;
    queued.cell = std::move(write);
    queueWrite(wrapper, std::move(queued));
}

bool stepQueuedHistory(SpreadsheetWrapper* wrapper, bool forward) {
    ExportEdits& edits = wrapper->exportEdits;
    // A change waiting for the save came before this step: it goes after it.
    if (!savesRunning(edits) || changesWaiting(edits)) return false;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    if (forward) {
        if (edits.undone.empty()) return false;
        for (QueuedWrite& write : edits.undone.back()) edits.queue.push_back(std::move(write));
        edits.undone.pop_back();
    } else {
        auto step = lastStep(edits.queue);
        if (!step) return false;
        auto first = edits.queue.begin() + static_cast<std::ptrdiff_t>(step->first);
        auto last = edits.queue.begin() + static_cast<std::ptrdiff_t>(step->second);
        edits.undone.emplace_back(std::make_move_iterator(first), std::make_move_iterator(last));
        edits.queue.erase(first, last);
    }
    showQueue(edits);
    return true;
}

std::optional<int32_t> queuedHistoryAnswer(SpreadsheetWrapper* wrapper, bool forward) {
    ExportEdits& edits = wrapper->exportEdits;
    if (!edits.queued.load()) return std::nullopt;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    // Every queued cell or range write shows at least one cell.
    const bool steps = !edits.shown.empty();
    if (forward) {
        if (!edits.undone.empty()) return 1;
        // A queued step clears the redo steps when it is made.
        if (steps) return 0;
        return std::nullopt;
    }
    if (steps) return 1;
    return std::nullopt;
}

SaveTurn::SaveTurn(SpreadsheetWrapper* wrapper, bool holdsEdits) : wrapper_(wrapper), holdsEdits_(holdsEdits) {
    atLockStep(LockStep::TurnReserving);
    ExportEdits& edits = wrapper->exportEdits;
    std::lock_guard<std::mutex> gate(edits.gate);
    if (savesDone(edits) && edits.turnServed == edits.nextTurn) return;
    turn_ = edits.nextTurn++;
    if (holdsEdits_) ++edits.editsHeld;
}

bool SaveTurn::wait(const std::atomic<bool>* cancel) {
    if (!turn_) return true;
    ExportEdits& edits = wrapper_->exportEdits;
    std::unique_lock<std::mutex> gate(edits.gate);
    ++edits.writersWaiting;
    const auto came = [&] { return savesDone(edits) && edits.turnServed == *turn_; };
    // A cancel raises no signal of its own: it is looked at now and then.
    while (!came() && !(cancel && cancel->load())) edits.savesChanged.wait_for(gate, std::chrono::milliseconds(20));
    --edits.writersWaiting;
    return came();
}

SaveTurn::~SaveTurn() {
    if (!turn_) return;
    ExportEdits& edits = wrapper_->exportEdits;
    std::lock_guard<std::mutex> gate(edits.gate);
    if (holdsEdits_) --edits.editsHeld;
    edits.turnsGivenUp.push_back(*turn_);
    // The turns given up from the one served on let the next go.
    for (bool moved = true; moved;) {
        auto found = std::find(edits.turnsGivenUp.begin(), edits.turnsGivenUp.end(), edits.turnServed);
        moved = found != edits.turnsGivenUp.end();
        if (moved) {
            edits.turnsGivenUp.erase(found);
            ++edits.turnServed;
        }
    }
    edits.savesChanged.notify_all();
}

void lockWriterAfterSaves(SpreadsheetWrapper* wrapper) {
    ExportEdits& edits = wrapper->exportEdits;
    for (;;) {
        {
            std::unique_lock<std::mutex> gate(edits.gate);
            waitUntilSavesEnd(edits, gate);
        }
        atLockStep(LockStep::WriterAfterSaves);
        // A save that started before the writers' turn was held is waited
        // for again; none starts after it. The edits a save queued are made
        // as the writer side is taken, before this change.
        if (wrapper->dataLock.lockIf([&] {
                std::lock_guard<std::mutex> gate(edits.gate);
                return !savesRunning(edits);
            }))
            return;
    }
}

namespace {

// The writer side of dataLock, taken once no batch of another caller is
// open: a caller gathering edits in a batch ends it within its own run of
// calls, and a worker's step must not join it. False when cancelled first.
bool lockWriterOutsideBatch(SpreadsheetWrapper* wrapper, const std::atomic<bool>& cancelled) {
    for (;;) {
        lockWriterAfterSaves(wrapper);
        if (!wrapper->historyService || !wrapper->historyService->isInBatch()) return true;
        wrapper->dataLock.unlock();
        if (cancelled.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

void changeOnWorker(AsyncOperation* op, std::shared_ptr<SaveTurn> turn, const WorkerChange& how,
                    const std::function<int32_t(SpreadsheetWrapper&)>& make) {
    auto* wrapper = op->wrapper;
    int32_t result = SS_OK;
    const auto refused = [&](const std::string& message) {
        setStatusMessage(op, message);
        setFailureMessage(op, message);
    };
    try {
        if (how.status) setStatusMessage(op, how.status);
        if (turn) {
            if (!turn->wait(&op->isCancelled)) {
                result = SS_ERROR_CANCELLED;
            } else if (how.outsideBatch && !lockWriterOutsideBatch(wrapper, op->isCancelled)) {
                result = SS_ERROR_CANCELLED;
            } else {
                if (!how.outsideBatch) lockWriterAfterSaves(wrapper);
                WriteGuard guard(wrapper->dataLock, std::adopt_lock);
                clearError(wrapper);
                try {
                    result = make(*wrapper);
                } catch (const std::exception& e) {
                    logLine(std::string(how.tag) + " ERROR: " + e.what());
                    result = failWith(wrapper, how.raised, e.what());
                }
                if (result != SS_OK) refused(wrapper->lastErrorMessage);
            }
        }
    } catch (const std::exception& e) {
        logLine(std::string(how.tag) + " ERROR: " + e.what());
        refused(e.what());
        result = how.raised;
    }
    turn.reset();
    op->progress.store(1.0f);
    finishOperation(op, result);
}

std::optional<core::types::CellValue> queuedValueAt(SpreadsheetWrapper* wrapper, int32_t row, int32_t column) {
    ExportEdits& edits = wrapper->exportEdits;
    if (!edits.queued.load()) return std::nullopt;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    auto found = edits.shown.find(cellKey(row, column));
    if (found == edits.shown.end()) return std::nullopt;
    return shownValue(edits, found->second);
}

std::vector<QueuedCell> queuedCellsOf(SpreadsheetWrapper* wrapper, int32_t firstColumn, int32_t lastColumn) {
    ExportEdits& edits = wrapper->exportEdits;
    std::vector<QueuedCell> cells;
    if (!edits.queued.load() || lastColumn < firstColumn) return cells;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    for (const auto& [key, place] : edits.shown) {
        const auto column = static_cast<int32_t>(key & 0xffffffffu);
        if (column >= firstColumn && column <= lastColumn)
            cells.push_back({static_cast<int32_t>(key >> 32), column, shownValue(edits, place)});
    }
    std::sort(cells.begin(), cells.end(), [](const QueuedCell& a, const QueuedCell& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    return cells;
}

int32_t lastQueuedRow(SpreadsheetWrapper* wrapper) {
    ExportEdits& edits = wrapper->exportEdits;
    if (!edits.queued.load()) return -1;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    return edits.lastShownRow;
}

uint64_t queuedChanges(SpreadsheetWrapper* wrapper) {
    ExportEdits& edits = wrapper->exportEdits;
    if (!edits.queued.load()) return 0;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    return edits.changes;
}

const std::vector<core::types::CellValue>& withQueuedWrites(SpreadsheetWrapper* wrapper, int64_t firstRow,
                                                            int64_t firstColumn, int64_t width,
                                                            const std::vector<core::types::CellValue>& values,
                                                            std::vector<core::types::CellValue>& shown) {
    ExportEdits& edits = wrapper->exportEdits;
    if (!edits.queued.load() || width <= 0 || values.empty()) return values;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    bool any = false;
    const auto place = [&](size_t index, std::pair<uint32_t, uint32_t> queued) {
        if (!any) shown = values;
        any = true;
        shown[index] = shownValue(edits, queued);
    };
    const int64_t height = (static_cast<int64_t>(values.size()) + width - 1) / width;
    if (edits.shown.size() < values.size()) {
        for (const auto& [key, queued] : edits.shown) {
            const int64_t row = static_cast<int64_t>(key >> 32) - firstRow;
            const int64_t column = static_cast<int64_t>(key & 0xffffffffu) - firstColumn;
            if (row < 0 || row >= height || column < 0 || column >= width) continue;
            const auto index = static_cast<size_t>(row * width + column);
            if (index < values.size()) place(index, queued);
        }
    } else {
        for (size_t index = 0; index < values.size(); ++index) {
            auto found = edits.shown.find(cellKey(firstRow + static_cast<int64_t>(index) / width,
                                                  firstColumn + static_cast<int64_t>(index) % width));
            if (found != edits.shown.end()) place(index, found->second);
        }
    }
    return any ? shown : values;
}

}  // namespace spreadsheet::c_api
