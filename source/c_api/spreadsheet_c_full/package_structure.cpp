// Rows and columns through the C interface: inserting, deleting, moving and
// swapping rows and columns as undoable commands, and committing the column
// order. Rows and columns are physical.
//
// Every row edit keeps the interface's own row filters on the same table
// rows: the show-only-selected rows and the collection are renumbered, the
// auto-filter range follows the rows, and the hidden rows are worked out
// again, so that logical rows keep naming the rows the user sees.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/api/services/rowcolumn_service.h"
#include "spreadsheet/formula/formula_updater.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

using storage::Sheet;
using core::errors::Result;
using core::types::CellAddress;
using core::types::CellRange;

constexpr int64_t kMaxRows = static_cast<int64_t>(Sheet::kMaxRows);
constexpr int64_t kAddressableRows = static_cast<int64_t>(Sheet::kAddressableRows);
constexpr int64_t kMaxColumns = static_cast<int64_t>(Sheet::kMaxColumns);

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// Where each physical row goes in a row edit: its new number, or -1 when the
// edit deleted it.
using RowPlacement = std::function<int64_t(int64_t row)>;

RowPlacement insertedRows(int64_t at, int64_t count) {
    return [at, count](int64_t row) { return row < at ? row : row + count; };
}

RowPlacement deletedRows(int64_t at, int64_t count) {
    return [at, count](int64_t row) -> int64_t {
        if (row < at) return row;
        return row < at + count ? -1 : row - count;
    };
}

// `sorted`: ascending, without repeats.
RowPlacement deletedRowSet(std::shared_ptr<const std::vector<uint64_t>> sorted) {
    return [sorted](int64_t row) -> int64_t {
        auto below = std::lower_bound(sorted->begin(), sorted->end(), static_cast<uint64_t>(row));
        if (below != sorted->end() && *below == static_cast<uint64_t>(row)) return -1;
        return row - (below - sorted->begin());
    };
}

// The rows of `sorted` (ascending, without repeats) back in their places:
// the inverse of deletedRowSet.
RowPlacement insertedRowSet(std::shared_ptr<const std::vector<uint64_t>> sorted) {
    return [sorted](int64_t row) {
        for (uint64_t back : *sorted) {
            if (back > static_cast<uint64_t>(row)) break;
            ++row;
        }
        return row;
    };
}

RowPlacement movedRow(int64_t from, int64_t to) {
    return [from, to](int64_t row) {
        if (row == from) return to;
        if (from < to && row > from && row <= to) return row - 1;
        if (from > to && row >= to && row < from) return row + 1;
        return row;
    };
}

RowPlacement swappedRows(int64_t a, int64_t b) {
    return [a, b](int64_t row) { return row == a ? b : row == b ? a : row; };
}

// A row set keyed by physical row, renumbered; deleted rows leave it.
void renumberRowSet(std::unordered_map<uint64_t, bool>& rows, const RowPlacement& place) {
    if (rows.empty()) return;
    std::unordered_map<uint64_t, bool> renumbered;
    renumbered.reserve(rows.size());
    for (const auto& [row, present] : rows) {
        if (row > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
        int64_t placed = place(static_cast<int64_t>(row));
        if (placed >= 0) renumbered.emplace(static_cast<uint64_t>(placed), present);
    }
    rows = std::move(renumbered);
}

// The new number of a range edge: where the row went, or for a deleted row
// the nearest surviving row above it (the edge's own number when none).
int64_t placeEdge(int64_t row, const RowPlacement& place) {
    for (int64_t r = row; r >= 0; --r) {
        int64_t placed = place(r);
        if (placed >= 0) return placed;
    }
    return row;
}

// For the undo of a row delete: the last row of the run of rows put back
// that starts at `row`, or row - 1 when `row` is not one of them.
using RestoredRun = std::function<int64_t(int64_t row)>;

RestoredRun restoredSpan(int64_t at, int64_t count) {
    return [at, count](int64_t row) { return row == at ? at + count - 1 : row - 1; };
}

// `sorted`: ascending, without repeats.
RestoredRun restoredRowSet(std::shared_ptr<const std::vector<uint64_t>> sorted) {
    return [sorted](int64_t row) -> int64_t {
        const auto& rows = *sorted;
        const auto first = std::lower_bound(rows.begin(), rows.end(), static_cast<uint64_t>(row));
        if (first == rows.end() || *first != static_cast<uint64_t>(row)) return row - 1;
        // The run goes on while each row is one past the one before it:
        // rows[i] - i stays the same along it, and grows past it.
        const auto inRun = [&](size_t i) { return rows[i] - i == static_cast<uint64_t>(row) - (first - rows.begin()); };
        size_t last = static_cast<size_t>(first - rows.begin()), past = rows.size();
        while (past - last > 1) {
            const size_t middle = last + (past - last) / 2;
            (inRun(middle) ? last : past) = middle;
        }
        return static_cast<int64_t>(rows[last]);
    };
}

// The auto filter's rows follow the edit, so that inserted rows are judged
// and rows moved past its old end are not left unfiltered. A delete that
// took the table's last rows, the range's with them, left its end on the
// last row kept; its undo (`restored`) puts the rows back after that row,
// and when they run to the table's end the range takes them in again, so
// that they are judged as before the delete. Rows put back after the range
// with rows of the table after them were past its end before the delete,
// and stay so.
void moveAutoFilterRange(SpreadsheetWrapper* wrapper, const RowPlacement& place, const RestoredRun& restored) {
    auto& filter = *wrapper->filterService;
    CellRange range = filter.getStatistics().autoFilterRange;
    if (range == CellRange(CellAddress(0, 0), CellAddress(0, 0))) return;
    int64_t start = placeEdge(range.start.row.value, place);
    int64_t end = placeEdge(range.end.row.value, place);
    if (restored && wrapper->activeSheet) {
        const int64_t tableLast = wrapper->activeSheet->getDataRange().end.row.value;
        if (restored(end + 1) >= tableLast) end = std::max(end, tableLast);
    }
    if (end < start) end = start;
    // Rows pushed past the fixed limit are still the table's: only what a
    // row index can name bounds the range.
    end = std::min(end, kAddressableRows - 1);
    CellRange moved(CellAddress(static_cast<int32_t>(start), range.start.column.value),
                    CellAddress(static_cast<int32_t>(end), range.end.column.value));
    if (!(moved == range)) filter.setAutoFilterRange(moved);
}

// The interface's row sets and the auto-filter range follow rows that moved.
void followRows(SpreadsheetWrapper* wrapper, const RowPlacement& place, const RestoredRun& restored = {}) {
    auto& w = *wrapper;
    renumberRowSet(w.selectedRowSet, place);
    renumberRowSet(w.collectionRows, place);
    if (w.filterService) moveAutoFilterRange(wrapper, place, restored);
}

// The formula row's formulas keep naming the same cells when whole columns
// go in or out, as the sheet's own formulas do; a reference into deleted
// columns becomes "#REF!". Which column each formula belongs to is reported
// apart (ss_formula_history_columns_shifted).
void followColumnShiftInFormulaRow(SpreadsheetWrapper& w, int32_t at, int32_t delta) {
    bool changed = false;
    for (auto& [column, cell] : w.formulaRowCells) {
        std::string moved = delta > 0 ? formula::FormulaUpdater::updateFormulaForInsertColumns(cell.formula, at, delta)
                                      : formula::FormulaUpdater::updateFormulaForDeleteColumns(cell.formula, at, -delta);
        if (moved == cell.formula) continue;
        cell.formula = std::move(moved);
        cell.needsRecalc = true;
        changed = true;
    }
    if (changed) ++w.formulaRowVersion;
}

// After rows of the table moved: the row filters renumbered and applied
// again, then the upkeep of every edit of cells.
void afterRowsMoved(SpreadsheetWrapper* wrapper, const RowPlacement& place) {
    auto& w = *wrapper;
    // Inside an open batch the command only waits in the queue: the rows move
    // when the batch ends, and the filters are worked out again then.
    bool queued = w.historyService && w.historyService->isInBatch();
    if (!queued) followRows(wrapper, place);
    reapplyRowFilters(wrapper);
    // The sheet moved the rows of its indexes along with the cells (or marked
    // them out of date itself): every cell read or found before is stale.
    if (w.cellCache) w.cellCache->clear();
    w.searchCache.clear();
    markFormulaRowStale(wrapper);
    const int64_t columns = w.activeSheet ? int64_t{w.activeSheet->getDataRange().end.column.value} + 1 : 0;
    for (int64_t column = 0; column < columns; ++column) ++w.columnChangeCounts[static_cast<int32_t>(column)];
}

// Raised by every successful row insert or delete; every 100th frees memory.
void countRowOperation(SpreadsheetWrapper* wrapper) {
    if (++wrapper->rowOperationCount % 100 == 0) reclaimMemory();
}

// Runs one export body under the writer side of dataLock with the last error
// cleared; engine exceptions end as -8 with their message.
template <typename Body>
int32_t underWriter(SS_Spreadsheet* handle, Body&& body) {
    auto* wrapper = wrapperOf(handle);
    return runLocked<std::unique_lock<HandleLock>>(wrapper, SS_ERROR_NOT_INITIALIZED, "",
                                                   [&] { return body(*wrapper); });
}

// The row-and-column service's answer as a result code.
int32_t serviceResult(SpreadsheetWrapper* wrapper, const core::errors::Result<void>& result) {
    if (result.isOk()) return SS_OK;
    return failWith(wrapper, SS_ERROR_OPERATION_FAILED, result.error.message);
}

std::shared_ptr<api::services::RowColumnService> rowColumnService(SpreadsheetWrapper& w) {
    return w.spreadsheet ? w.spreadsheet->getRowColumnService() : nullptr;
}

const char* const kServiceMissing = "RowColumnService not ready: no active sheet";

// The rows a row edit may reach: `limit`, the fixed 1,048,576 or every row the
// table holds when it holds more; `held`, the rows it holds.
struct RowBounds {
    int64_t limit = kMaxRows;
    int64_t held = 0;
};

RowBounds rowBoundsOf(Sheet& sheet) {
    return {static_cast<int64_t>(sheet.getRowLimit()),
            static_cast<int64_t>(std::min<uint64_t>(sheet.getUsedExtent().first, Sheet::kAddressableRows - 1)) + 1};
}

// The rows a delete may remove, under either side of dataLock: those the
// table holds (rows written past them while a save runs count as they
// will). The rows past them hold nothing, so a delete of those alone removes
// no row: it changes nothing and is no step, and the redo waiting stays.
// Inside an open batch the delete waits behind edits that may add rows, and
// only the row limit bounds it.
int64_t rowsToRemoveBelow(SpreadsheetWrapper& w) {
    const RowBounds bounds = rowBoundsOf(*w.activeSheet);
    if (w.historyService && w.historyService->isInBatch()) return bounds.limit;
    return std::max<int64_t>(bounds.held, int64_t{lastQueuedRow(&w)} + 1);
}

// The first row an insert of `count` rows at `row` cannot make, or -1 when
// it fits: the new rows lie inside the table once it has grown by them (the
// fixed limit for a table that holds fewer rows), and no row is pushed past
// what a row index can name.
int64_t firstRowPastInsert(const RowBounds& bounds, int64_t row, int64_t count) {
    const int64_t grown = std::min(std::max(kMaxRows, bounds.held + count), kAddressableRows);
    if (row + count > grown) return grown;
    if (bounds.held + count > kAddressableRows) return kAddressableRows;
    return -1;
}

// Runs `edit` with the history handing its commands the breaks of
// readersBetweenSlices: a long row edit lets readers in between its slices.
template <typename Edit>
int32_t withReadersBetweenSlices(SpreadsheetWrapper& w, Edit&& edit,
                                 core::interfaces::ICommand::BetweenSlices breaks = {}) {
    SliceBreaks during(&w, breaks ? std::move(breaks) : readersBetweenSlices(&w));
    return edit();
}

// The rows a listed delete may reach, read under either side of dataLock:
// the table's row limit, or every addressable row without a table (the
// delete then refuses for want of one).
int64_t listedRowLimit(SpreadsheetWrapper& w) {
    return w.activeSheet ? rowBoundsOf(*w.activeSheet).limit : kAddressableRows;
}

// The listed rows to delete as read from the caller's list: the
// non-negative entries below `limit`, a repeat of the row just before
// dropped. A list out of order is sorted and rid of repeats whenever it has
// grown to twice its size after the last time, so that a long list of few
// rows takes the memory of those rows, not of the list; one in order holds
// distinct rows below the limit only, and is never sorted.
struct ListedRows {
    std::vector<uint32_t> rows;  // each below the table's limit
    bool ascending = true;       // ascending and distinct
};

void sortListedRows(ListedRows& listed) {
    if (listed.ascending) return;
    std::sort(listed.rows.begin(), listed.rows.end());
    listed.rows.erase(std::unique(listed.rows.begin(), listed.rows.end()), listed.rows.end());
    listed.ascending = true;
}

ListedRows readListedRows(const int32_t* rows, int32_t count, int64_t limit) {
    ListedRows listed;
    // Room for as many rows as the list or the table can name; what is not
    // filled is never touched.
    listed.rows.reserve(static_cast<size_t>(std::min<int64_t>(count, limit)));
    size_t compactAt = size_t{1} << 16;
    for (int32_t i = 0; i < count; ++i) {
        if (rows[i] < 0 || rows[i] >= limit) continue;
        const auto row = static_cast<uint32_t>(rows[i]);
        if (!listed.rows.empty()) {
            if (listed.rows.back() == row) continue;
            if (row < listed.rows.back()) listed.ascending = false;
        }
        listed.rows.push_back(row);
        if (!listed.ascending && listed.rows.size() >= compactAt) {
            sortListedRows(listed);
            compactAt = std::max(compactAt, 2 * listed.rows.size());
        }
    }
    return listed;
}

// The caller's list as read outside the writer side, against the table's
// limit as it stands now (rows past it are dropped as the list is read, so
// that a long list of such rows is not kept): a long list is read while
// readers go on, and the deletion drops any row the table no longer reaches
// by its turn.
ListedRows readListedRowsAhead(SpreadsheetWrapper& w, const int32_t* rows, int32_t count) {
    int64_t limit = kAddressableRows;
    {
        ReadLock guard(w.dataLock);
        limit = listedRowLimit(w);
    }
    return readListedRows(rows, count, limit);
}

// The rows to delete, ascending and distinct, in as little memory as they take.
std::vector<uint64_t> rowsToDelete(ListedRows listed) {
    sortListedRows(listed);
    return std::vector<uint64_t>(listed.rows.begin(), listed.rows.end());
}

// Deletes the listed rows as one step, as ss_delete_rows_batch; the caller
// holds the writer side of dataLock. `listed` as rowsToDelete made them.
// `breaks` is made between the slices of a long
// deletion (none: readersBetweenSlices).
int32_t deleteRowSetLocked(SpreadsheetWrapper& w, std::vector<uint64_t> listed,
                           core::interfaces::ICommand::BetweenSlices breaks = {}) {
    if (!w.spreadsheet) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "Spreadsheet is null");
    if (!w.activeSheet) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "No active sheet");
    // Rows past those the table holds are skipped, as negative entries are
    // (`listed` is ascending: they are its tail); none left is no step.
    const auto held = static_cast<uint64_t>(rowsToRemoveBelow(w));
    listed.erase(std::lower_bound(listed.begin(), listed.end(), held), listed.end());
    if (listed.empty()) return static_cast<int32_t>(SS_OK);
    auto command = std::make_shared<history::DeleteRowsBatchCommand>(w.activeSheet, std::move(listed));
    // The filters' rows are judged again while readers read, as the slices are made.
    return withReadersBetweenSlices(w, [&] {
        if (w.historyService) {
            const auto result = w.historyService->executeCommand(command);
            if (!result.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, result.error.message);
        } else if (!command->execute()) {
            return failWith(&w, SS_ERROR_OPERATION_FAILED, "Failed to execute batch delete rows");
        }
        countRowOperation(&w);
        // The command's own list, not a copy: it holds as many rows as were listed.
        afterRowsMoved(&w, deletedRowSet(std::shared_ptr<const std::vector<uint64_t>>(command, &command->deletedRows())));
        return static_cast<int32_t>(SS_OK);
    }, std::move(breaks));
}

// The worker of ss_delete_rows_batch_async: the deletion in one turn of the
// writer side, readers let in between its slices, its progress the share of
// rows done. Asked while a save reads the table, it waits for its turn after
// the save (a cancel meanwhile ends it undone). Runs to its end once started.
void deleteRowSetWorker(AsyncOperation* op, ListedRows listed, std::shared_ptr<SaveTurn> turn) {
    // Put in order here, before the writer side is taken: a long list out of
    // order is the worker's to sort, not the caller's (the window's thread).
    std::vector<uint64_t> rows = rowsToDelete(std::move(listed));
    changeOnWorker(op, std::move(turn), {.tag = "[DeleteRowsBatch]"}, [&](SpreadsheetWrapper& wrapper) {
        return deleteRowSetLocked(wrapper, std::move(rows), readersBetweenSlices(&wrapper, &op->progress));
    });
}

// Inserts or deletes whole rows through the row-and-column service; the
// caller holds the writer side of dataLock. `breaks` is made between the
// slices of a long edit (none: readersBetweenSlices).
int32_t editRowsLocked(SpreadsheetWrapper& w, int32_t row, int32_t count, bool insert,
                       core::interfaces::ICommand::BetweenSlices breaks = {}) {
    if (!w.spreadsheet) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "Spreadsheet is null");
    if (!w.activeSheet) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "No active sheet");
    // Rows past the table's end cannot be reached, and an insert whose
    // rows would not fit is refused before anything moves. An insert may
    // start at the end itself: its rows go after the last one. A delete
    // from past the rows the table holds removes none.
    const RowBounds bounds = rowBoundsOf(*w.activeSheet);
    const int64_t lastStart = insert ? bounds.limit : bounds.limit - 1;
    if (row > lastStart) return failWith(&w, SS_ERROR_OPERATION_FAILED, invalidCellAddress(row, 0));
    if (insert) {
        if (int64_t refused = firstRowPastInsert(bounds, row, count); refused >= 0)
            return failWith(&w, SS_ERROR_OPERATION_FAILED, invalidCellAddress(refused, 0));
    }
    if (!insert && row >= rowsToRemoveBelow(w)) return static_cast<int32_t>(SS_OK);
    auto service = rowColumnService(w);
    if (!service) return failWith(&w, SS_ERROR_OPERATION_FAILED, kServiceMissing);
    int64_t span = std::min<int64_t>(count, bounds.limit - row);
    // The filters' rows are judged again while readers read, as the slices are made.
    return withReadersBetweenSlices(w, [&] {
        const int32_t code =
            serviceResult(&w, insert ? service->insertRows(static_cast<uint64_t>(row), static_cast<uint64_t>(count))
                                     : service->deleteRows(static_cast<uint64_t>(row), static_cast<uint64_t>(span)));
        if (code != SS_OK) return code;
        countRowOperation(&w);
        afterRowsMoved(&w, insert ? insertedRows(row, count) : deletedRows(row, span));
        return static_cast<int32_t>(SS_OK);
    }, std::move(breaks));
}

int32_t editRows(SS_Spreadsheet* handle, int32_t row, int32_t count, bool insert) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (row < 0 || count <= 0) return SS_ERROR_INVALID_INDEX;
    return underWriter(handle, [&](SpreadsheetWrapper& w) { return editRowsLocked(w, row, count, insert); });
}

// The worker of ss_insert_rows_async: the insert as ss_insert_rows makes it,
// with readers let in between its slices; asked while a save reads the
// table, it waits for its turn after the save (a cancel meanwhile ends it
// unmade).
void insertRowsWorker(AsyncOperation* op, int32_t row, int32_t count, std::shared_ptr<SaveTurn> turn) {
    const WorkerChange how{.tag = "[InsertRows]", .status = "Inserting rows..."};
    changeOnWorker(op, std::move(turn), how, [&](SpreadsheetWrapper& wrapper) {
        return editRowsLocked(wrapper, row, count, true, readersBetweenSlices(&wrapper, &op->progress));
    });
}

// Spans of rows [first, end).
using RowSpanList = std::vector<std::pair<int64_t, int64_t>>;

// The spans cut to rows [0, limit), the empty ones dropped, in order, those
// that overlap or touch made one.
RowSpanList spansWithin(RowSpanList spans, int64_t limit) {
    std::sort(spans.begin(), spans.end());
    RowSpanList kept;
    for (auto [first, end] : spans) {
        first = std::max<int64_t>(first, 0);
        end = std::min(end, limit);
        if (first >= end) continue;
        if (!kept.empty() && first <= kept.back().second) kept.back().second = std::max(kept.back().second, end);
        else kept.emplace_back(first, end);
    }
    return kept;
}

// The worker of ss_delete_row_spans_async: the spans put in order and cut to
// the table as it stands before the writer side is taken (a long list of
// spans is the worker's to sort, not the caller's). One span is deleted as
// ss_delete_rows deletes it, by its first row and count, so that nothing
// lists its rows; several go as one listed delete, their rows listed here
// first. Its turn, breaks and progress are the listed delete's.
void deleteRowSpansWorker(AsyncOperation* op, RowSpanList spans, std::shared_ptr<SaveTurn> turn) {
    int64_t limit = kAddressableRows;
    {
        ReadLock guard(op->wrapper->dataLock);
        limit = listedRowLimit(*op->wrapper);
    }
    spans = spansWithin(std::move(spans), limit);
    std::vector<uint64_t> rows;
    if (spans.size() > 1) {
        size_t count = 0;
        for (const auto& [first, end] : spans) count += static_cast<size_t>(end - first);
        rows.resize(count);
        auto at = rows.begin();
        for (const auto& [first, end] : spans) {
            std::iota(at, at + (end - first), static_cast<uint64_t>(first));
            at += end - first;
        }
    }
    changeOnWorker(op, std::move(turn), {.tag = "[DeleteRowSpans]"}, [&](SpreadsheetWrapper& wrapper) -> int32_t {
        auto breaks = readersBetweenSlices(&wrapper, &op->progress);
        if (spans.empty()) return SS_OK;
        if (spans.size() > 1) return deleteRowSetLocked(wrapper, std::move(rows), std::move(breaks));
        // The table may have lost rows since its end was read: the span is
        // cut to it again, and nothing is deleted when it starts past it.
        const auto [first, end] = spans.front();
        const int64_t last = listedRowLimit(wrapper);
        if (first >= last) return SS_OK;
        return editRowsLocked(wrapper, static_cast<int32_t>(first), static_cast<int32_t>(std::min(end, last) - first),
                              false, std::move(breaks));
    });
}

}  // namespace

namespace spreadsheet::c_api {

void followRowStep(SpreadsheetWrapper* wrapper, core::interfaces::ICommand* step, bool forward) {
    RowPlacement place;
    RestoredRun restored;
    if (auto* insert = dynamic_cast<history::InsertRowsCommand*>(step)) {
        const auto at = static_cast<int64_t>(insert->firstRow()), count = static_cast<int64_t>(insert->rowCount());
        place = forward ? insertedRows(at, count) : deletedRows(at, count);
    } else if (auto* remove = dynamic_cast<history::DeleteRowsCommand*>(step)) {
        const auto at = static_cast<int64_t>(remove->firstRow()), count = static_cast<int64_t>(remove->rowCount());
        place = forward ? deletedRows(at, count) : insertedRows(at, count);
        if (!forward) restored = restoredSpan(at, count);
    } else if (auto* set = dynamic_cast<history::DeleteRowsBatchCommand*>(step)) {
        // The step's own list, not a copy: the step outlives the renumbering.
        std::shared_ptr<const std::vector<uint64_t>> sorted(std::shared_ptr<void>(), &set->deletedRows());
        if (!forward) restored = restoredRowSet(sorted);
        place = forward ? deletedRowSet(std::move(sorted)) : insertedRowSet(std::move(sorted));
    } else if (auto* move = dynamic_cast<history::MoveRowCommand*>(step)) {
        const auto from = static_cast<int64_t>(move->fromRow()), to = static_cast<int64_t>(move->toRow());
        place = move->isSwap() ? swappedRows(from, to) : forward ? movedRow(from, to) : movedRow(to, from);
    }
    if (place) followRows(wrapper, place, restored);
}

void followColumnShift(SpreadsheetWrapper* wrapper, int32_t at, int32_t delta) {
    auto& w = *wrapper;
    if (delta == 0 || at < 0) return;
    followColumnShiftInFormulaRow(w, at, delta);
    if (!w.filterService) return;
    const api::services::ColumnFilterTable filters = w.filterService->getColumnFilters();
    if (filters.empty()) return;
    api::services::ColumnFilterTable moved;
    bool dropped = false;
    const auto first = static_cast<uint64_t>(at);
    for (const auto& [column, criteria] : filters) {
        if (column < first) {
            moved.emplace(column, criteria);
        } else if (delta > 0) {
            moved.emplace(column + static_cast<uint64_t>(delta), criteria);
        } else if (column >= first + static_cast<uint64_t>(-delta)) {
            moved.emplace(column - static_cast<uint64_t>(-delta), criteria);
        } else {
            dropped = true;
        }
    }
    // The rows the filters hide are the same while no filter went away.
    api::services::RowBitmap hidden = w.filterService->hiddenRowSet();
    w.filterService->installColumnFilters(moved, std::move(hidden));
    if (dropped) reapplyRowFilters(wrapper);
}

}  // namespace spreadsheet::c_api

namespace {

// The refusal of a column edit's arguments before anything is locked, or 0.
int32_t columnArgumentsRefused(SS_Spreadsheet* handle, int32_t column, int32_t count) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0 || count <= 0) return SS_ERROR_INVALID_INDEX;
    return SS_OK;
}

// Inserts or deletes whole columns as one step of the history; the caller
// holds the writer side of dataLock. Neither moves cells one by one: a paged
// table remaps its columns, and a table in memory hands the deleted columns'
// cells over as its store held them.
int32_t editColumnsLocked(SpreadsheetWrapper& w, int32_t column, int32_t count, bool insert) {
    if (!w.spreadsheet) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "Spreadsheet is null");
    if (column >= kMaxColumns) return failWith(&w, SS_ERROR_OPERATION_FAILED, invalidCellAddress(0, column));
    if (insert && int64_t{column} + count > kMaxColumns)
        return failWith(&w, SS_ERROR_OPERATION_FAILED, invalidCellAddress(0, int64_t{column} + count - 1));
    auto service = rowColumnService(w);
    if (!service || !w.activeSheet || !w.historyService)
        return failWith(&w, SS_ERROR_OPERATION_FAILED, kServiceMissing);
    // A delete past the last column deletes to it: nothing lies beyond.
    const int64_t span = std::min<int64_t>(count, kMaxColumns - column);
    const int64_t lastBefore = int64_t{w.activeSheet->getDataRange().end.column.value};
    const int32_t code =
        serviceResult(&w, insert ? service->insertColumns(static_cast<uint64_t>(column), static_cast<uint64_t>(count))
                                 : service->deleteColumns(static_cast<uint64_t>(column), static_cast<uint64_t>(span)));
    if (code != SS_OK) return code;
    followColumnShift(&w, column, insert ? count : -static_cast<int32_t>(span));
    // The indexes went with their columns, as current as they were: in
    // memory the sheet moved them with the cells, and a paged table's stay
    // with their stored columns.
    afterColumnOrderChanged(&w);
    // Every column from the edited one to the last that held or holds cells
    // changed (the edit's own columns at most to the sheet's last).
    const int64_t last = w.activeSheet ? int64_t{w.activeSheet->getDataRange().end.column.value} : -1;
    const int64_t changedTo = std::max({lastBefore, last, int64_t{column} + span - 1});
    for (int64_t at = column; at <= changedTo; ++at) ++w.columnChangeCounts[static_cast<int32_t>(at)];
    return static_cast<int32_t>(SS_OK);
}

// Inserts or deletes whole columns through the row-and-column service.
int32_t editColumns(SS_Spreadsheet* handle, int32_t column, int32_t count, bool insert) {
    if (int32_t refused = columnArgumentsRefused(handle, column, count); refused != SS_OK) return refused;
    return underWriter(handle, [&](SpreadsheetWrapper& w) { return editColumnsLocked(w, column, count, insert); });
}

// The worker of ss_insert_columns_async / ss_delete_columns_async: the edit
// as the sync call makes it, in one turn of the writer side; asked while a
// save reads the table, it waits for its turn after the save (a cancel
// meanwhile ends it unmade).
void columnEditWorker(AsyncOperation* op, int32_t column, int32_t count, bool insert, std::shared_ptr<SaveTurn> turn) {
    const WorkerChange how{.tag = "[ColumnEdit]", .status = insert ? "Inserting columns..." : "Deleting columns..."};
    changeOnWorker(op, std::move(turn), how, [&](SpreadsheetWrapper& wrapper) {
        return editColumnsLocked(wrapper, column, count, insert);
    });
}

int32_t startColumnEdit(SS_Spreadsheet* handle, int32_t column, int32_t count, bool insert, AsyncOperation** out) {
    if (!out) return SS_ERROR_NULL_POINTER;
    if (int32_t refused = columnArgumentsRefused(handle, column, count); refused != SS_OK) return refused;
    auto* wrapper = wrapperOf(handle);
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        return startChangeWorker(columnEditWorker, op, column, count, insert,
                                            std::make_shared<SaveTurn>(wrapper));
    });
}

// Moves a column of the column order as one step of the history, under the
// writer side the caller holds. The redo tail the move drops is freed on a
// background thread (RedoTailAside): the tail of a step over a whole column
// holds its cells, and freeing them under the writer side held every reader
// (the window's paints) for as long. A move that makes no step leaves it.
int32_t moveColumnLocked(SpreadsheetWrapper& w, int32_t from, int32_t to) {
    auto service = rowColumnService(w);
    if (!service) return failWith(&w, SS_ERROR_OPERATION_FAILED, kServiceMissing);
    RedoTailAside tail(&w);
    int32_t code = serviceResult(&w, service->moveColumn(static_cast<uint64_t>(from), static_cast<uint64_t>(to)));
    if (code != SS_OK) return code;
    afterColumnOrderChanged(&w);
    return static_cast<int32_t>(SS_OK);
}

// The worker of ss_move_column_async: the move as the sync call makes it,
// its turn after a running save.
void columnMoveWorker(AsyncOperation* op, int32_t from, int32_t to, std::shared_ptr<SaveTurn> turn) {
    const WorkerChange how{.tag = "[ColumnMove]", .status = "Moving column..."};
    changeOnWorker(op, std::move(turn), how,
                   [&](SpreadsheetWrapper& wrapper) { return moveColumnLocked(wrapper, from, to); });
}

// Moves or swaps two stored rows as one step of the history: the steps
// before it name rows by their places, so it must be taken back before them.
int32_t reorderRows(SS_Spreadsheet* handle, int32_t a, int32_t b, bool swap) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (a < 0 || b < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    auto& w = *wrapper;
    // A load may have replaced the sheet: checked under the lock, answered
    // as before it, without touching the last error.
    if (!w.activeSheet) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    try {
        // A row onto itself changes nothing and is no step.
        if (a == b) return static_cast<int32_t>(SS_OK);
        auto command = std::make_shared<history::MoveRowCommand>(w.activeSheet, static_cast<uint64_t>(a),
                                                                  static_cast<uint64_t>(b), swap);
        const bool done = w.historyService ? w.historyService->executeCommand(command).isOk() : command->execute();
        if (!done) return failWith(wrapper, SS_ERROR_OPERATION_FAILED, swap ? "Failed to swap rows" : "Failed to move row");
        afterRowsMoved(wrapper, swap ? swappedRows(a, b) : movedRow(a, b));
        return static_cast<int32_t>(SS_OK);
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
    }
}

}  // namespace

namespace spreadsheet::c_api {

std::string invalidCellAddress(int64_t row, int64_t column) {
    return "Invalid cell address: row=" + std::to_string(row) + ", col=" + std::to_string(column);
}

}  // namespace spreadsheet::c_api

extern "C" {

int32_t ss_insert_rows(SS_Spreadsheet* handle, int32_t row, int32_t count) { return editRows(handle, row, count, true); }

int32_t ss_delete_rows(SS_Spreadsheet* handle, int32_t row, int32_t count) { return editRows(handle, row, count, false); }

int32_t ss_insert_rows_async(SS_Spreadsheet* handle, int32_t row, int32_t count, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    if (row < 0 || count <= 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        return startChangeWorker(insertRowsWorker, op, row, count, std::make_shared<SaveTurn>(wrapper));
    });
}

int32_t ss_delete_rows_batch(SS_Spreadsheet* handle, const int32_t* rows, int32_t count) {
    if (!handle || !rows || count <= 0) return SS_ERROR_NULL_POINTER;
    std::vector<uint64_t> listed = rowsToDelete(readListedRowsAhead(*wrapperOf(handle), rows, count));
    return underWriter(handle, [&](SpreadsheetWrapper& w) { return deleteRowSetLocked(w, std::move(listed)); });
}

int32_t ss_delete_rows_batch_async(SS_Spreadsheet* handle, const int32_t* rows, int32_t count, AsyncOperation** out) {
    if (!handle || !rows || count <= 0 || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = wrapperOf(handle);
    // The list names rows of the table as the caller sees it now: those past
    // its end are dropped as the list is read, so that a long list of such
    // rows is not kept. The caller's thread only reads it (a list in order,
    // as the window makes, is copied); the worker sorts one out of order and
    // drops any row the table no longer reaches by its turn.
    ListedRows listed = readListedRowsAhead(*wrapper, rows, count);
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        // Its turn after a running save, in the order asked.
        auto turn = std::make_shared<SaveTurn>(wrapper);
        return startChangeWorker(deleteRowSetWorker, op, std::move(listed), std::move(turn));
    });
}

int32_t ss_delete_row_spans_async(SS_Spreadsheet* handle, const SS_RowSpan* spans, int32_t count, AsyncOperation** out) {
    if (!handle || !spans || count <= 0 || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = wrapperOf(handle);
    // The caller's thread only copies the spans: no lock, no row listed.
    RowSpanList copied;
    copied.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        if (spans[i].row_count > 0) copied.emplace_back(spans[i].first_row, int64_t{spans[i].first_row} + spans[i].row_count);
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        auto turn = std::make_shared<SaveTurn>(wrapper);
        return startChangeWorker(deleteRowSpansWorker, op, std::move(copied), std::move(turn));
    });
}

int32_t ss_insert_columns(SS_Spreadsheet* handle, int32_t column, int32_t count) {
    return editColumns(handle, column, count, true);
}

int32_t ss_delete_columns(SS_Spreadsheet* handle, int32_t column, int32_t count) {
    return editColumns(handle, column, count, false);
}

int32_t ss_insert_columns_async(SS_Spreadsheet* handle, int32_t column, int32_t count, AsyncOperation** out) {
    return startColumnEdit(handle, column, count, true, out);
}

int32_t ss_delete_columns_async(SS_Spreadsheet* handle, int32_t column, int32_t count, AsyncOperation** out) {
    return startColumnEdit(handle, column, count, false, out);
}

int32_t ss_move_column(SS_Spreadsheet* handle, int32_t from, int32_t to) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (from < 0 || to < 0) return SS_ERROR_INVALID_INDEX;
    return underWriter(handle, [&](SpreadsheetWrapper& w) { return moveColumnLocked(w, from, to); });
}

int32_t ss_move_column_async(SS_Spreadsheet* handle, int32_t from, int32_t to, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    if (from < 0 || to < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        return startChangeWorker(columnMoveWorker, op, from, to, std::make_shared<SaveTurn>(wrapper));
    });
}

int32_t ss_swap_columns(SS_Spreadsheet* handle, int32_t a, int32_t b) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (a < 0 || b < 0) return SS_ERROR_INVALID_INDEX;
    return underWriter(handle, [&](SpreadsheetWrapper& w) {
        // One step of the history, as a column move is; a swap beyond the
        // 702 columns is refused.
        bool swapped = w.activeSheet && a < kMaxColumns && b < kMaxColumns;
        if (swapped && a != b) {
            auto command = std::make_shared<history::MoveColumnCommand>(w.activeSheet, static_cast<uint64_t>(a),
                                                                        static_cast<uint64_t>(b), true);
            swapped = w.historyService ? w.historyService->executeCommand(command).isOk() : command->execute();
        }
        if (!swapped) return failWith(&w, SS_ERROR_OPERATION_FAILED, "Failed to swap columns");
        afterColumnOrderChanged(&w);
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_is_column_order_dirty(SS_Spreadsheet* handle, int32_t* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = wrapperOf(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    clearError(wrapper);
    try {
        if (!wrapper->activeSheet) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        *out = wrapper->activeSheet->isColumnOrderActive() ? 1 : 0;
        return static_cast<int32_t>(SS_OK);
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
    }
}

int32_t ss_commit_column_order(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return underWriter(handle, [&](SpreadsheetWrapper& w) {
        if (!w.activeSheet) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        bool wasActive = w.activeSheet->isColumnOrderActive();
        if (!w.activeSheet->commitColumnOrder()) return failWith(&w, SS_ERROR_OPERATION_FAILED, "Failed to commit column order");
        // Cells now stored where they are shown: indexes of the moved columns are stale.
        if (wasActive) afterSheetChanged(&w);
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_move_row(SS_Spreadsheet* handle, int32_t from, int32_t to) { return reorderRows(handle, from, to, false); }

int32_t ss_swap_rows(SS_Spreadsheet* handle, int32_t a, int32_t b) { return reorderRows(handle, a, b, true); }

}  // extern "C"
