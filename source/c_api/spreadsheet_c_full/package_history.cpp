// Undo history and batches of the interface: undo, redo, their queries, and
// batches that gather several edits into one undo step.

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/history/batch_command.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"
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

// The whole columns a step inserts (delta above 0) or deletes, made forward
// or taken back.
struct ColumnShift {
    int32_t at = -1;
    int32_t delta = 0;
};

ColumnShift columnShiftOf(core::interfaces::ICommand* step, bool forward) {
    int64_t at = -1, delta = 0;
    if (auto* insert = dynamic_cast<history::InsertColumnsCommand*>(step)) {
        at = static_cast<int64_t>(insert->firstColumn());
        delta = static_cast<int64_t>(insert->columnCount());
    } else if (auto* remove = dynamic_cast<history::DeleteColumnsCommand*>(step)) {
        at = static_cast<int64_t>(remove->firstColumn());
        delta = -static_cast<int64_t>(remove->columnCount());
    }
    if (delta == 0 || at > INT32_MAX || delta > INT32_MAX || delta < -INT32_MAX) return {};
    return {static_cast<int32_t>(at), static_cast<int32_t>(forward ? delta : -delta)};
}

// The column a step moves, made forward or taken back: from, to. A swap of
// two columns is no move of one: it reports none.
std::pair<int32_t, int32_t> columnMoveOf(core::interfaces::ICommand* step, bool forward) {
    auto* move = dynamic_cast<history::MoveColumnCommand*>(step);
    if (!move || move->isSwap() || move->fromColumn() > INT32_MAX || move->toColumn() > INT32_MAX) return {-1, -1};
    const auto from = static_cast<int32_t>(move->fromColumn()), to = static_cast<int32_t>(move->toColumn());
    return forward ? std::pair{from, to} : std::pair{to, from};
}

// True when a step changed nothing but cells of `columns`, none of them a
// column a filter condition judges, so that the rows the filters hide are
// the same as before it: no formula may have followed the cells, and the
// table kept its rows (`rowsBefore`, its last data row before the step).
bool filteredRowsUntouched(SpreadsheetWrapper& w, core::interfaces::ICommand* step,
                           const std::optional<std::set<uint64_t>>& columns, int64_t rowsBefore) {
    if (!columns || !w.filterService || !w.activeSheet) return false;
    // A column's move changes no stored cell, but which column a condition judges.
    if (dynamic_cast<history::MoveColumnCommand*>(step) != nullptr) return false;
    if (w.activeSheet->getMemoryStats().formulaCount != 0) return false;
    if (static_cast<int64_t>(w.activeSheet->getDataRange().end.row.value) != rowsBefore) return false;
    for (uint64_t column : w.filterService->getFilteredColumns())
        if (columns->contains(column)) return false;
    return true;
}

// The indexes current before the step the history's next undo (redo) takes
// back, when that step was the last change of the table: its taking back
// then puts every cell back as it stood when they were current.
std::optional<services::indexing::AsyncIndexManager::CurrentColumns> indexesBeforeStep(SpreadsheetWrapper& w,
                                                                                        bool forward) {
    auto* adapter = asyncAdapterOf(w.activeSheet.get());
    if (!adapter || !w.historyService) return std::nullopt;
    auto kept = adapter->getAsyncManager().takeKept(w.historyService->nextStepSerial(forward));
    // Formula results may follow cells the step did not change.
    if (!kept || kept->dataVersion != w.activeSheet->getDataVersion() ||
        w.activeSheet->getMemoryStats().formulaCount != 0)
        return std::nullopt;
    return kept;
}

}  // namespace

void spreadsheet::c_api::noteIndexesAroundSteps(SpreadsheetWrapper* wrapper) {
    if (!wrapper->historyService) return;
    wrapper->historyService->setStepRunner([wrapper](uint64_t serial, const std::function<bool()>& take) {
        // Steps are taken under the writer side of dataLock: the sheet stays.
        std::shared_ptr<storage::Sheet> sheet = wrapper->activeSheet;
        auto* adapter = asyncAdapterOf(sheet.get());
        if (!adapter) return take();
        auto& manager = adapter->getAsyncManager();
        auto current = manager.currentColumns();
        const bool taken = take();
        if (taken && !current.columns.empty()) {
            current.dataVersion = sheet->getDataVersion();
            manager.keepForStep(serial, std::move(current));
        }
        return taken;
    });
}

void spreadsheet::c_api::forgetReadCells(SpreadsheetWrapper* wrapper, const std::optional<std::set<uint64_t>>& columns) {
    auto& w = *wrapper;
    if (w.cellCache) {
        if (columns) {
            for (uint64_t column : *columns) w.cellCache->invalidateColumn(column);
            w.cellCache->clearRowCache();
        } else {
            w.cellCache->clear();
        }
    }
    w.searchCache.clear();
}

void spreadsheet::c_api::letReadersInMidChange(SpreadsheetWrapper* wrapper,
                                               const std::optional<std::set<uint64_t>>& columns,
                                               const std::function<void()>& meanwhile) {
    forgetReadCells(wrapper, columns);
    wrapper->dataLock.yieldToReaders(meanwhile);
}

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
        history::CommandPtr step = history.nextStep(forward);
        if (step) columns = step->cellColumns();
        const ColumnShift shift = columnShiftOf(step.get(), forward);
        const auto [moveFrom, moveTo] = columnMoveOf(step.get(), forward);
        w.stepColumnAt = -1;
        w.stepColumnDelta = 0;
        w.stepColumnMoveFrom = w.stepColumnMoveTo = -1;
        const int64_t rowsBefore = w.activeSheet ? static_cast<int64_t>(w.activeSheet->getDataRange().end.row.value) : -1;
        const auto currentBefore = indexesBeforeStep(w, forward);
        Result<void> result = Result<void>::ok();
        IndexUpkeepScope upkeep(w);
        // A replace over whole columns hands its changes to the indexes.
        const auto columnReplace = std::dynamic_pointer_cast<history::ColumnReplaceCommand>(step);
        std::optional<ReplaceUpkeep> replaceUpkeep;
        if (columnReplace) replaceUpkeep.emplace(w);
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
        // Columns put back as they were when their indexes were current
        // (a cleared column, say) need no rebuild: those indexes stood.
        if (result.isOk() && currentBefore)
            if (auto* adapter = asyncAdapterOf(w.activeSheet.get()))
                adapter->getAsyncManager().reinstate(*currentBefore);
        if (result.isOk() && replaceUpkeep) replaceUpkeep->finish(columnReplace, forward);
        if (result.isOk() && shift.delta != 0) {
            w.stepColumnAt = shift.at;
            w.stepColumnDelta = shift.delta;
            followColumnShift(wrapper, shift.at, shift.delta);
        }
        if (result.isOk()) {
            w.stepColumnMoveFrom = moveFrom;
            w.stepColumnMoveTo = moveTo;
        }
        if (result.isOk()) followRowStep(wrapper, step.get(), forward);
        // Rows may have come back or gone, or cells a condition judges have
        // changed: the filters judge the rows again. A step of cells outside
        // the filtered columns leaves them as they are (judging 30,000,000
        // rows again would hold the table for a second).
        if (rowFilterActive(wrapper) &&
            !(result.isOk() && filteredRowsUntouched(w, step.get(), columns, rowsBefore)))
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

// The end of a batch while a save reads the table: queued with the edits
// (export_edits.h).
int32_t queueBatchEnd(SpreadsheetWrapper& w) {
    if (!w.historyService) return SS_ERROR_NOT_INITIALIZED;
    QueuedWrite write;
    write.kind = QueuedWrite::Kind::EndBatch;
    queueWrite(&w, std::move(write));
    return SS_OK;
}

// The columns whose cells the next undo or redo changes (any: none given):
// readers read between its slices, and forget what they kept of those cells.
std::optional<std::set<uint64_t>> stepColumns(SpreadsheetWrapper* wrapper, bool forward) {
    if (wrapper->historyService)
        if (history::CommandPtr step = wrapper->historyService->nextStep(forward)) return step->cellColumns();
    return std::nullopt;
}

// Any other step waits for a running save to end, without standing in the
// lock's line meanwhile (readers go on). A long step lets readers in
// between its slices, as on the worker.
int32_t stepHistory(SS_Spreadsheet* handle, bool forward) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    if (stepQueued(wrapper, forward)) return SS_OK;
    SaveTurn turn(wrapper);
    turn.wait();
    lockWriterAfterSaves(wrapper);
    WriteLock guard(wrapper->dataLock, std::adopt_lock);
    SliceBreaks breaks(wrapper, nullptr, stepColumns(wrapper, forward));
    return stepHistoryLocked(wrapper, forward);
}

// The worker of a background undo or redo: the step as ss_undo or ss_redo takes it.
void historyStepWorker(AsyncOperation* op, bool forward, std::shared_ptr<SaveTurn> turn) {
    changeOnWorker(op, std::move(turn), {.tag = "[HistoryStep]"}, [&](SpreadsheetWrapper& w) {
        SliceBreaks breaks(&w, &op->progress, stepColumns(&w, forward));
        return stepHistoryLocked(&w, forward);
    });
}

// The worker of ss_end_batch_async: the batch's edits made and recorded as
// ss_end_batch makes them.
void batchEndWorker(AsyncOperation* op, std::shared_ptr<history::BatchCommand> batch,
                    std::shared_ptr<SaveTurn> turn) {
    changeOnWorker(op, std::move(turn), {.tag = "[BatchEnd]"}, [&](SpreadsheetWrapper& wrapper) {
        SliceBreaks breaks(&wrapper, &op->progress, batch->cellColumns());
        RedoTailAside tail(&wrapper);
        return runBatchLocked(&wrapper, batch);
    });
}

int32_t startHistoryStep(SS_Spreadsheet* handle, bool forward, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        // While a save runs, a step of its queue is made here and now;
        // any other step takes its turn after the save, in the order asked.
        std::shared_ptr<SaveTurn> turn;
        if (!stepQueued(wrapper, forward)) turn = std::make_shared<SaveTurn>(wrapper);
        return startChangeWorker(historyStepWorker, op, forward, std::move(turn));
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

int32_t ss_get_step_column_shift(SS_Spreadsheet* handle, int32_t* column, int32_t* delta) {
    if (!handle || !column || !delta) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    ReadLock guard(wrapper->dataLock);
    *column = wrapper->stepColumnAt;
    *delta = wrapper->stepColumnDelta;
    return SS_OK;
}

int32_t ss_get_step_column_move(SS_Spreadsheet* handle, int32_t* from, int32_t* to) {
    if (!handle || !from || !to) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    ReadLock guard(wrapper->dataLock);
    *from = wrapper->stepColumnMoveFrom;
    *to = wrapper->stepColumnMoveTo;
    return SS_OK;
}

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
    return changeOrQueue(handle, queueBatchEnd, [&](SpreadsheetWrapper& w) -> int32_t { return endBatchLocked(&w, true); });
}

int32_t ss_end_batch_async(SS_Spreadsheet* handle, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // The batch to make on the worker: none when a running save queued the
    // end, a level stays open or nothing was queued.
    std::shared_ptr<history::BatchCommand> batch;
    const int32_t closed = changeOrQueue(handle, queueBatchEnd, [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.historyService) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        auto taken = w.historyService->takeBatch();
        if (!taken.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, taken.error.message);
        batch = taken.value();
        return SS_OK;
    });
    if (closed != SS_OK) return closed;
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        std::shared_ptr<SaveTurn> turn;
        if (batch) turn = std::make_shared<SaveTurn>(wrapper);
        return startChangeWorker(batchEndWorker, op, std::move(batch), std::move(turn));
    });
}

}  // extern "C"

int32_t spreadsheet::c_api::endBatchLocked(SpreadsheetWrapper* wrapper, bool readersBetween) {
    if (!wrapper->historyService) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    try {
        // Only the outermost end runs the queued commands.
        auto taken = wrapper->historyService->takeBatch();
        if (!taken.isOk()) return failWith(wrapper, SS_ERROR_OPERATION_FAILED, taken.error.message);
        if (!taken.value()) return SS_OK;
        std::optional<SliceBreaks> breaks;
        if (readersBetween)
            breaks.emplace(wrapper, nullptr, taken.value()->cellColumns());
        return runBatchLocked(wrapper, taken.value());
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
    }
}

int32_t spreadsheet::c_api::runBatchLocked(SpreadsheetWrapper* wrapper,
                                           const std::shared_ptr<history::BatchCommand>& batch) {
    if (!wrapper->historyService) return SS_ERROR_NOT_INITIALIZED;
    try {
        // A batch of cell writes (a paste) changes only its columns.
        const std::optional<std::set<uint64_t>> columns = batch->cellColumns();
        IndexUpkeepScope upkeep(*wrapper);
        auto result = Result<void>::ok();
        {
            // The queued cell writes only mark their columns' indexes dirty,
            // as each would on its own: none gathers its column here.
            std::optional<history::IndexUpkeepDeferral> deferral;
            if (wrapper->activeSheet) deferral.emplace(*wrapper->activeSheet);
            result = wrapper->historyService->runBatch(batch);
        }
        // Cells read while the commands were queued are cached with their
        // earlier values; a failed batch has put its cells back, but the cache
        // may hold what they showed in between. A batch made knows better
        // which cells it changed (a clearing of cells that held nothing, none).
        afterColumnsChanged(wrapper, result.isOk() ? batch->cellColumns() : columns);
        if (result.isOk()) upkeep.finish();
        if (!result.isOk()) {
            return failWith(wrapper, SS_ERROR_OPERATION_FAILED, result.error.message);
        }
        return SS_OK;
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
    }
}
