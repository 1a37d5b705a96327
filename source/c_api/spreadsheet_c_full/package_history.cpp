// Undo history and batches of the interface: undo, redo, their queries, and
// batches that gather several edits into one undo step.

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/services/performance/cache_engine.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using spreadsheet::core::errors::Result;

namespace {

// The upkeep after cells of the given columns changed; of every column when
// the change could not tell its columns; none when it changed no cell (a
// column move changes only what each column shows).
void afterColumnsChanged(SpreadsheetWrapper* wrapper, const std::optional<std::set<uint64_t>>& columns) {
    if (columns && columns->empty())
        afterColumnOrderChanged(wrapper);
    else if (columns)
        afterCellsChanged(wrapper, std::vector<int32_t>(columns->begin(), columns->end()));
    else
        afterSheetChanged(wrapper);
}

}  // namespace

// Undo or redo of one step under the writer side of dataLock, which the
// caller holds: any cell of the sheet may have changed, and with structure
// steps the rows the filters show as well.
int32_t spreadsheet::c_api::stepHistoryLocked(SpreadsheetWrapper* wrapper, bool forward) {
    auto& w = *wrapper;
    if (!w.historyService) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    try {
        auto& history = *w.historyService;
        if (forward ? !history.canRedo() : !history.canUndo()) {
            return failWith(wrapper, SS_ERROR_OPERATION_FAILED, forward ? "Nothing to redo" : "Nothing to undo");
        }
        // A step that changes only cells of known columns leaves the other
        // columns' indexes as they are.
        std::optional<std::set<uint64_t>> columns;
        if (history::CommandPtr step = history.nextStep(forward)) columns = step->cellColumns();
        Result<void> result = Result<void>::ok();
        IndexUpkeepScope upkeep(w);
        {
            // A step may put back thousands of cells: the indexes are marked
            // dirty by the upkeep below instead of being told of each, and
            // nothing gathers a column on this thread, so that the undo of one
            // cell costs the same at any row; none is built when the step ends.
            std::optional<history::IndexUpkeepDeferral> deferral;
            std::optional<history::IndexingPause> pause;
            if (w.activeSheet) {
                deferral.emplace(*w.activeSheet);
                pause.emplace(*w.activeSheet, true, false);
            }
            result = forward ? history.redo() : history.undo();
        }
        // A failed step may still have changed cells before it stopped.
        afterColumnsChanged(wrapper, columns);
        // A step that put back a few cells leaves their columns' indexes current.
        if (result.isOk()) upkeep.finish();
        // Rows may have come back or gone: the filters judge them again.
        if (rowFilterActive(wrapper))
            reapplyRowFilters(wrapper);
        else
            invalidateVisibleRows(wrapper);
        if (!result.isOk()) {
            return failWith(wrapper, SS_ERROR_OPERATION_FAILED, result.error.message);
        }
        return SS_OK;
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
    }
}

namespace {

// While a save reads the table, a step of the edits queued meanwhile is
// taken back (or put back) at once. True when one was.
bool stepQueued(SpreadsheetWrapper* wrapper, bool forward) {
    std::lock_guard<std::mutex> gate(wrapper->exportEdits.gate);
    return stepQueuedHistory(wrapper, forward);
}

// Any other step waits for a running save to end, without standing in the
// lock's line meanwhile (readers go on).
int32_t stepHistory(SS_Spreadsheet* handle, bool forward) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    if (stepQueued(wrapper, forward)) return SS_OK;
    SaveTurn turn(wrapper);
    turn.wait();
    lockWriterAfterSaves(wrapper);
    WriteLock guard(wrapper->dataLock, std::adopt_lock);
    return stepHistoryLocked(wrapper, forward);
}

// Between two slices of a step, the readers (the window's paints among them)
// get in at once when one waits, else at most about every this often.
constexpr auto kReadersEvery = std::chrono::milliseconds(16);

// The worker of a background undo or redo: the step as ss_undo or ss_redo
// takes it, in one turn of the writer side during which the readers read
// between its slices; every other writer waits for the end, so edits made
// meanwhile come after the step in the history. Asked while a save reads
// the table, it waits for its turn after the save (a cancel meanwhile ends
// it unmade). Runs to its end once it started: a step cut short would leave
// the table between two states.
void historyStepWorker(AsyncOperation* op, bool forward, std::shared_ptr<SaveTurn> turn) {
    auto* wrapper = op->wrapper;
    int32_t result = SS_OK;
    try {
        if (!turn) {
            // Taken back or put back in the queue of a running save already.
            op->progress.store(1.0f);
            return finishOperation(op, SS_OK);
        }
        // A step still waiting for a save is not started once cancelled.
        if (!turn->wait(&op->isCancelled)) return finishOperation(op, SS_ERROR_CANCELLED);
        lockWriterAfterSaves(wrapper);
        WriteGuard guard(wrapper->dataLock, std::adopt_lock);
        if (wrapper->historyService) wrapper->historyService->setBetweenSlices(readersBetweenSlices(wrapper, &op->progress));
        result = stepHistoryLocked(wrapper, forward);
        if (wrapper->historyService) wrapper->historyService->setBetweenSlices({});
    } catch (const std::exception& e) {
        logLine(std::string("[HistoryStep] ERROR: ") + e.what());
        result = SS_ERROR_NOT_INITIALIZED;
    }
    turn.reset();
    op->progress.store(1.0f);
    finishOperation(op, result);
}

}  // namespace

core::interfaces::ICommand::BetweenSlices spreadsheet::c_api::readersBetweenSlices(SpreadsheetWrapper* wrapper,
                                                                                  std::atomic<float>* progress) {
    return [wrapper, progress, lastBreak = std::chrono::steady_clock::now()](double done) mutable {
        if (progress) progress->store(static_cast<float>(std::clamp(done, 0.0, 1.0)));
        const auto now = std::chrono::steady_clock::now();
        auto& w = *wrapper;
        if (now - lastBreak < kReadersEvery && !w.dataLock.readersActive()) return;
        if (w.cellCache) w.cellCache->clear();
        w.searchCache.clear();
        w.dataLock.yieldToReaders();
        lastBreak = std::chrono::steady_clock::now();
    };
}

namespace {

int32_t startHistoryStep(SS_Spreadsheet* handle, bool forward, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return startWorkerOperation(wrapper, out, [&](AsyncOperation* op) -> std::function<void()> {
        // While a save runs, a step of its queue is made here and now;
        // any other step takes its turn after the save, in the order asked.
        std::shared_ptr<SaveTurn> turn;
        if (!stepQueued(wrapper, forward)) turn = std::make_shared<SaveTurn>(wrapper);
        return [op, forward, turn = std::move(turn)]() mutable { historyStepWorker(op, forward, std::move(turn)); };
    });
}

int32_t historyQuery(SS_Spreadsheet* handle, bool forward) {
    if (!handle) return 0;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    ReadLock guard(wrapper->dataLock);
    try {
        if (!wrapper->historyService) return 0;
        // Edits queued while a save reads the table are steps of their own.
        if (std::optional<int32_t> answer = queuedHistoryAnswer(wrapper, forward)) return *answer;
        return (forward ? wrapper->historyService->canRedo() : wrapper->historyService->canUndo()) ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

extern "C" {

int32_t ss_undo(SS_Spreadsheet* handle) { return stepHistory(handle, false); }

int32_t ss_redo(SS_Spreadsheet* handle) { return stepHistory(handle, true); }

int32_t ss_undo_async(SS_Spreadsheet* handle, AsyncOperation** out) { return startHistoryStep(handle, false, out); }

int32_t ss_redo_async(SS_Spreadsheet* handle, AsyncOperation** out) { return startHistoryStep(handle, true, out); }

int32_t ss_can_undo(SS_Spreadsheet* handle) { return historyQuery(handle, false); }

int32_t ss_can_redo(SS_Spreadsheet* handle) { return historyQuery(handle, true); }

void ss_clear_history(SS_Spreadsheet* handle) {
    if (!handle) return;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    WriteLock guard(wrapper->dataLock);
    try {
        if (wrapper->historyService) wrapper->historyService->clear();
    } catch (const std::exception&) {
    }
}

// A batch opened or closed while a save reads the table is queued with the
// edits (export_edits.h).
int32_t ss_begin_batch(SS_Spreadsheet* handle, const char* description) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    const auto check = [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.historyService) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        if (!isValidUtf8Text(description)) return invalidUtf8(&w);
        return SS_OK;
    };
    const std::string text = description ? description : "Batch operation";
    return changeOrQueue(
        handle,
        [&](SpreadsheetWrapper& w) -> int32_t {
            if (int32_t code = check(w); code != SS_OK) return code;
            QueuedWrite write;
            write.kind = QueuedWrite::Kind::BeginBatch;
            write.description = text;
            queueWrite(&w, std::move(write));
            return SS_OK;
        },
        [&](SpreadsheetWrapper& w) -> int32_t {
            if (int32_t code = check(w); code != SS_OK) return code;
            w.historyService->beginBatch(text);
            return SS_OK;
        });
}

int32_t ss_end_batch(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return changeOrQueue(
        handle,
        [&](SpreadsheetWrapper& w) -> int32_t {
            if (!w.historyService) return SS_ERROR_NOT_INITIALIZED;
            QueuedWrite write;
            write.kind = QueuedWrite::Kind::EndBatch;
            queueWrite(&w, std::move(write));
            return SS_OK;
        },
        [&](SpreadsheetWrapper& w) -> int32_t { return endBatchLocked(&w); });
}

}  // extern "C"

int32_t spreadsheet::c_api::endBatchLocked(SpreadsheetWrapper* wrapper) {
    if (!wrapper->historyService) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    try {
        auto& history = *wrapper->historyService;
        // Only the outermost end runs the queued commands.
        bool runs = history.getBatchDepth() == 1 && history.queuedCommandCount() > 0;
        // A batch of cell writes (a paste) changes only its columns.
        std::optional<std::set<uint64_t>> columns;
        if (runs) columns = history.queuedCellColumns();
        IndexUpkeepScope upkeep(*wrapper);
        auto result = Result<void>::ok();
        {
            // The queued cell writes only mark their columns' indexes dirty,
            // as each would on its own: none gathers its column here.
            std::optional<history::IndexUpkeepDeferral> deferral;
            if (runs && wrapper->activeSheet) deferral.emplace(*wrapper->activeSheet);
            result = history.endBatch();
        }
        // Cells read while the commands were queued are cached with their
        // earlier values; a failed batch has put its cells back, but the cache
        // may hold what they showed in between.
        if (runs) afterColumnsChanged(wrapper, columns);
        if (result.isOk()) upkeep.finish();
        if (!result.isOk()) {
            return failWith(wrapper, SS_ERROR_OPERATION_FAILED, result.error.message);
        }
        return SS_OK;
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
    }
}
