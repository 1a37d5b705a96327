// Replace through the C interface: replace-all and replace-next as one
// undoable command each, and the background replace-all with its progress
// callback. Replace-all reads only the columns of its range, under the
// reader side of the data lock, and holds the writer side only to change
// the cells it found.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/history/column_replace_command.h"
#include "spreadsheet/history/replace_all_command.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;

namespace {

// How often the hit filtering and the fallback scan look for a cancel.
constexpr size_t kCancelCheckEvery = 100;
// The callback is called for every this many cells (and the last).
constexpr int32_t kReportEvery = 100;

// What replace-all looks for and where.
struct ReplaceScope {
    bool matchCase = false;
    bool wholeCell = false;
    bool ranged = false;
    CellRange range;
};

// The scope of the caller's options: the range applies when its start and
// end column are 0 or more, a negative end row meaning the last data row.
ReplaceScope scopeOf(SpreadsheetWrapper* wrapper, const SS_SearchOptions* opts) {
    ReplaceScope scope;
    if (!opts) return scope;
    scope.matchCase = opts->match_case;
    scope.wholeCell = opts->match_entire_cell;
    const SS_Range& r = opts->search_range;
    if (r.start_row >= 0 && r.start_col >= 0 && r.end_col >= 0 && wrapper->activeSheet) {
        const int32_t endRow = r.end_row < 0 ? wrapper->activeSheet->getDataRange().end.row.value : r.end_row;
        scope.range = CellRange(CellAddress(r.start_row, r.start_col), CellAddress(endRow, r.end_col));
        scope.ranged = true;
    }
    return scope;
}

// The first and last column a replace reads: the range's, else every column.
std::pair<uint64_t, uint64_t> columnsToRead(const ReplaceScope& scope) {
    if (!scope.ranged) return {0, std::numeric_limits<uint64_t>::max()};
    return {static_cast<uint64_t>(std::max(scope.range.start.column.value, 0)),
            static_cast<uint64_t>(std::max(scope.range.end.column.value, 0))};
}

// The cells replace-all changes, in order: the search engine's hits in the
// scope's columns that are not on the header row, lie in the range and are
// shown; when the engine finds nothing there, the non-empty cells of those
// columns whose text holds `find` literally (a "%" is no pattern here).
// With `values`, each cell's value as it was matched goes there.
// Nothing when `cancelled` answered true.
// The caller holds either side of dataLock: only cells are read.
std::optional<std::vector<CellAddress>> replaceCells(SpreadsheetWrapper* wrapper, const std::string& find,
                                                     const ReplaceScope& scope,
                                                     const std::function<bool()>& cancelled,
                                                     std::vector<CellValue>* values = nullptr) {
    std::vector<CellAddress> cells;
    if (values) values->clear();
    if (find.empty()) return cells;
    auto& sheet = *wrapper->activeSheet;
    auto& filter = wrapper->filterService;
    auto keep = [&](const CellAddress& a) {
        const auto row = static_cast<uint64_t>(a.row.value);
        if (sheet.isHeaderRow(row)) return false;
        if (scope.ranged && !scope.range.contains(a)) return false;
        return !filter || filter->isRowVisible(row);
    };
    auto& engine = *wrapper->searchEngine;
    const auto [firstColumn, lastColumn] = columnsToRead(scope);
    auto hits = engine.findInColumnsWithValues(find, scope.matchCase, scope.wholeCell, firstColumn, lastColumn);
    // A pattern that matched nothing is looked for as plain text (a whole
    // cell is compared as text already).
    if (hits.empty() && !scope.wholeCell && find.find('%') != std::string::npos)
        hits = engine.findInColumnsWithValues(find, scope.matchCase, false, firstColumn, lastColumn, false);
    for (size_t i = 0; i < hits.size(); ++i) {
        if (i % kCancelCheckEvery == 0 && cancelled()) return std::nullopt;
        if (!keep(hits[i].first)) continue;
        cells.push_back(hits[i].first);
        if (values) values->push_back(std::move(hits[i].second));
    }
    return cells;
}

// What a replace found under the reader side, in which state of which
// table, and its command with the cells' current contents captured.
struct ReplacePlan {
    std::shared_ptr<storage::Sheet> sheet;
    uint64_t dataVersion = 0;
    std::vector<CellAddress> cells;
    std::shared_ptr<history::ReplaceAllCommand> command;
};

std::shared_ptr<history::ReplaceAllCommand> replaceCommand(SpreadsheetWrapper* wrapper,
                                                           const std::vector<CellAddress>& cells,
                                                           const std::string& find, const std::string& replacement,
                                                           const ReplaceScope& scope) {
    return std::make_shared<history::ReplaceAllCommand>(wrapper->activeSheet, cells, find, replacement,
                                                        scope.matchCase);
}

// Finds the cells and captures what they hold under the reader side (which
// the caller holds), so that the window goes on reading the table
// meanwhile. Nothing when cancelled.
std::optional<ReplacePlan> planReplace(SpreadsheetWrapper* wrapper, const std::string& find,
                                       const std::string& replacement, const ReplaceScope& scope,
                                       const std::function<bool()>& cancelled) {
    ReplacePlan plan;
    plan.sheet = wrapper->activeSheet;
    plan.dataVersion = plan.sheet->getDataVersion();
    // The values the search matched are what the cells hold: a table of
    // pages is not read again for the capture.
    std::vector<CellValue> values;
    auto cells = replaceCells(wrapper, find, scope, cancelled, &values);
    if (!cells) return std::nullopt;
    plan.cells = std::move(*cells);
    if (!plan.cells.empty()) {
        plan.command = replaceCommand(wrapper, plan.cells, find, replacement, scope);
        plan.command->captureNow(std::move(values));
    }
    return plan;
}

// The cells to change now and their command, under the writer side: the
// plan's, when its table is still the handle's and unchanged and no filter
// has hidden any of its rows since; else found (and captured) again.
std::pair<std::vector<CellAddress>, std::shared_ptr<history::ReplaceAllCommand>> cellsToChange(
    SpreadsheetWrapper* wrapper, ReplacePlan& plan, const std::string& find, const std::string& replacement,
    const ReplaceScope& scope) {
    auto& filter = wrapper->filterService;
    const bool current = wrapper->activeSheet == plan.sheet && plan.sheet->getDataVersion() == plan.dataVersion &&
                         std::none_of(plan.cells.begin(), plan.cells.end(), [&](const CellAddress& a) {
                             return filter && !filter->isRowVisible(static_cast<uint64_t>(a.row.value));
                         });
    if (current) return {std::move(plan.cells), std::move(plan.command)};
    std::vector<CellAddress> cells = std::move(*replaceCells(wrapper, find, scope, [] { return false; }));
    auto command = cells.empty() ? nullptr : replaceCommand(wrapper, cells, find, replacement, scope);
    return {std::move(cells), std::move(command)};
}

std::vector<int32_t> columnsOf(const std::vector<CellAddress>& cells) {
    std::set<int32_t> columns;
    for (const CellAddress& cell : cells) columns.insert(cell.column.value);
    return {columns.begin(), columns.end()};
}

// The cells a replace-all reads, when it is best made over whole columns
// a few pages or runs of rows at a time (ColumnReplaceCommand): the scope's
// columns and rows within the table's. Nothing when cells are best found first. The caller
// holds either side of dataLock.
std::optional<CellRange> columnReplaceArea(SpreadsheetWrapper* wrapper, const std::string& find,
                                           const ReplaceScope& scope) {
    auto& sheet = *wrapper->activeSheet;
    if (wrapper->historyService->isInBatch()) return std::nullopt;
    const CellRange data = sheet.getDataRange();
    if (data.end.column.value < 0 || data.end.row.value < 0) return std::nullopt;
    CellRange area(CellAddress(0, std::max(data.start.column.value, 0)), data.end);
    if (scope.ranged) {
        area.start = CellAddress(std::max(scope.range.start.row.value, 0),
                                 std::max(scope.range.start.column.value, area.start.column.value));
        area.end = CellAddress(std::min(scope.range.end.row.value, data.end.row.value),
                               std::min(scope.range.end.column.value, data.end.column.value));
    }
    if (!history::ColumnReplaceCommand::serves(sheet, area, find, scope.wholeCell)) return std::nullopt;
    return area;
}

// Replace-all over whole columns, under the writer side, with readers let
// in between its slices: the command when it changed cells, or none; the
// error text of a failure.
std::pair<std::shared_ptr<history::ColumnReplaceCommand>, std::optional<std::string>> runColumnReplace(
    SpreadsheetWrapper* wrapper, const CellRange& area, const std::string& find, const std::string& replacement,
    const ReplaceScope& scope) {
    auto& filter = wrapper->filterService;
    std::function<bool(uint64_t)> shown;
    if (filter) shown = [&filter](uint64_t row) { return filter->isRowVisible(row); };
    auto command = std::make_shared<history::ColumnReplaceCommand>(wrapper->activeSheet, area, find, replacement,
                                                                   scope.matchCase, scope.wholeCell, std::move(shown));
    // The index's candidate rows, where it has them: a replace of a text
    // that few rows hold reads and writes the pages holding those alone.
    command->setCandidateRows([wrapper, find, scope](uint64_t column) {
        return wrapper->searchEngine ? wrapper->searchEngine->candidateRows(column, find, scope.matchCase, scope.wholeCell)
                                     : std::nullopt;
    });
    command->setBetweenSlices(readersBetweenSlices(wrapper, nullptr, command->cellColumns()));
    auto done = core::errors::Result<void>::ok();
    {
        RedoTailAside tail(wrapper);
        const utils::WriterAside::Offer aside(readersWhileBuilding(wrapper, command->cellColumns()));
        done = wrapper->historyService->executeCommand(command);
    }
    command->setBetweenSlices({});
    command->setCandidateRows({});
    // A replace that found nothing to change is no step of the history.
    if (!done.isOk() && command->foundCount() == 0 && !command->failed()) return {nullptr, std::nullopt};
    if (!done.isOk()) return {nullptr, done.errorMessage().value_or("Replace failed")};
    return {command, std::nullopt};
}

// The columns of a column replace's changed cells.
std::vector<int32_t> columnsChanged(const history::ColumnReplaceCommand& command) {
    std::vector<int32_t> columns;
    for (uint64_t column : command.columnsChanged()) columns.push_back(static_cast<int32_t>(column));
    return columns;
}

// Runs one replace command through the handle's history; the error text of
// a failure, or nothing.
std::optional<std::string> runCommand(SpreadsheetWrapper* wrapper, history::CommandPtr command) {
    auto done = wrapper->historyService->executeCommand(std::move(command));
    if (done.isOk()) return std::nullopt;
    return done.errorMessage().value_or("Replace failed");
}

// runCommand for replace-all, under the writer side: the readers waiting
// for the table (the window's paints among them) read between its blocks
// of cells, while other writers wait for the end.
std::optional<std::string> runReplaceAll(SpreadsheetWrapper* wrapper,
                                         const std::shared_ptr<history::ReplaceAllCommand>& command) {
    command->setBetweenBlocks([wrapper, columns = command->cellColumns()] { letReadersInMidChange(wrapper, columns); });
    auto failure = runCommand(wrapper, command);
    command->setBetweenBlocks({});
    return failure;
}

// The checks every replace export makes first, under the writer side: a
// missing sheet or history gives -8 without a message; then the last error
// is cleared and the search engine and texts are checked. 0 to go on.
int32_t checkReplaceCall(SpreadsheetWrapper* wrapper, const char* find, const char* replace) {
    if (!wrapper->activeSheet || !wrapper->historyService) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    if (!wrapper->searchEngine) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "Search engine not initialized");
        return SS_ERROR_NOT_INITIALIZED;
    }
    if (!isValidUtf8Text(find) || !isValidUtf8Text(replace)) return invalidUtf8(wrapper);
    return SS_OK;
}

void fireReplaceProgress(SearchOperation* op) {
    if (!op->replaceCallback) return;
    SS_ReplaceProgress record{};
    const int32_t total = op->replaceTotal.load();
    const int32_t completed = op->replaceCompleted.load();
    record.progress = total > 0 ? static_cast<float>(completed) / static_cast<float>(total) : 0.0f;
    record.total = total;
    record.completed = completed;
    record.current = completed + 1;
    record.row = op->currentRow.load();
    record.col = op->currentColumn.load();
    record.elapsed_ms = wallClockMs() - op->startTimeMs.load();
    record.eta_ms = completed > 0 && completed < total ? (record.elapsed_ms / completed) * (total - completed) : 0;
    if (completed == 0 && total > 0) {
        std::snprintf(record.message, sizeof record.message, "Found %d matches", total);
    } else if (completed < total) {
        std::snprintf(record.message, sizeof record.message, "Replacing... %d/%d (%.0f%%)", completed, total,
                      static_cast<double>(record.progress) * 100.0);
    } else {
        std::snprintf(record.message, sizeof record.message, "Replaced %d occurrences", completed);
    }
    op->replaceCallback(&record, op->replaceUserData);
}

// Reports the changed cells to the callback (every 100th and the last,
// then once more), outside dataLock. The command has changed every cell at
// once: a cancel only ends the reporting, and the operation still
// completes with 0 and the real count.
// `each(every, last, visit)` hands `visit` the changed cells at every
// `every`-th place and at place `last` (places count from 1), until it
// answers false; the cells between are passed over uncounted by the
// reporting, which a long replace would otherwise walk one by one.
using ReportedCells =
    std::function<void(int32_t every, int32_t last, const std::function<bool(int32_t, const CellAddress&)>&)>;

void reportReplaced(SearchOperation* op, int32_t total, const ReportedCells& each) {
    bool cancelled = false;
    bool reachedTotal = false;
    each(kReportEvery, total, [&](int32_t place, const CellAddress& cell) {
        if (place > total) return false;
        if (op->isCancelled.load()) {
            logLine("[ReplaceAsync] Cancelled after the cells were replaced");
            op->replaceCompleted.store(total);
            cancelled = true;
            return false;
        }
        op->replaceCompleted.store(place);
        op->currentRow.store(cell.row.value);
        op->currentColumn.store(cell.column.value);
        op->progress.store(static_cast<float>(place) / static_cast<float>(total));
        reachedTotal = place == total;
        fireReplaceProgress(op);
        return true;
    });
    if (cancelled) return;
    // Cells found whose text stayed are counted, not visited.
    if (!reachedTotal) {
        op->replaceCompleted.store(total);
        op->progress.store(1.0f);
        fireReplaceProgress(op);
    }
    fireReplaceProgress(op);
}

ReplaceScope scopeOfOperation(const SearchOperation* op) {
    ReplaceScope scope;
    if (op->options) {
        scope.matchCase = op->options->matchCase;
        scope.wholeCell = op->options->matchEntireCell;
        scope.ranged = op->hasRange;
        scope.range = op->options->range;
    }
    return scope;
}

// The replace-all worker: finds the cells under the reader side, changes
// them in one hold of the writer side, and calls the progress callback
// after it, holding no lock.
void ReplaceAsync(SearchOperation* op) {
    op->startTimeMs.store(wallClockMs());
    auto* wrapper = op->wrapper;
    int32_t result = SS_OK;
    std::vector<CellAddress> cells;
    try {
        // Started while a save reads the table: the cells are found and
        // changed once it ended and the edits queued meanwhile were made.
        if (op->saveTurn) op->saveTurn->wait(&op->isCancelled);
        const ReplaceScope scope = scopeOfOperation(op);
        std::optional<ReplacePlan> plan;
        bool byColumns = false;
        {
            ReadGuard guard(wrapper->dataLock);
            if (!wrapper->searchEngine || !wrapper->activeSheet || !wrapper->historyService) {
                result = SS_ERROR_NOT_INITIALIZED;
            } else if (columnReplaceArea(wrapper, op->query, scope)) {
                // Searched and written together, a few pages (or runs of rows) at a time.
                byColumns = true;
            } else {
                plan = planReplace(wrapper, op->query, op->replacement, scope,
                                   [op] { return op->isCancelled.load(); });
                if (!plan) result = SS_ERROR_CANCELLED;
            }
        }
        std::shared_ptr<history::ColumnReplaceCommand> byColumn;
        if (result == SS_OK) {
            lockWriterAfterSaves(wrapper);
            WriteGuard guard(wrapper->dataLock, std::adopt_lock);
            std::optional<CellRange> area;
            if (!wrapper->searchEngine || !wrapper->activeSheet || !wrapper->historyService) {
                result = SS_ERROR_NOT_INITIALIZED;
            } else if (byColumns && (area = columnReplaceArea(wrapper, op->query, scope))) {
                ReplaceUpkeep upkeep(*wrapper);
                auto [command, failure] = runColumnReplace(wrapper, *area, op->query, op->replacement, scope);
                if (failure) {
                    logLine("[ReplaceAsync] Replace failed: " + *failure);
                    result = SS_ERROR_OPERATION_FAILED;
                } else if (command) {
                    afterCellsChanged(wrapper, columnsChanged(*command));
                    upkeep.finish(command, true);
                    byColumn = std::move(command);
                }
            } else {
                if (byColumns) plan = planReplace(wrapper, op->query, op->replacement, scope, [] { return false; });
                auto [found, command] = cellsToChange(wrapper, *plan, op->query, op->replacement, scope);
                cells = std::move(found);
                if (!cells.empty()) {
                    if (auto failure = runReplaceAll(wrapper, command)) {
                        logLine("[ReplaceAsync] Replace failed: " + *failure);
                        result = SS_ERROR_OPERATION_FAILED;
                    } else {
                        afterCellsChanged(wrapper, columnsOf(cells));
                    }
                }
            }
        }
        if (result == SS_OK || result == SS_ERROR_OPERATION_FAILED) {
            const auto total = static_cast<int32_t>(
                std::min<size_t>(byColumn ? byColumn->foundCount() : cells.size(), std::numeric_limits<int32_t>::max()));
            op->replaceTotal.store(total);
            op->replaceCompleted.store(0);
            fireReplaceProgress(op);
            if (result == SS_OK && total > 0) {
                reportReplaced(op, total, [&](int32_t every, int32_t last, const auto& visit) {
                    if (byColumn) return byColumn->forEachChanged(every, last, visit);
                    for (size_t k = 0; k < cells.size(); ++k) {
                        const auto place = static_cast<int32_t>(k + 1);
                        if ((place % every == 0 || place == last) && !visit(place, cells[k])) return;
                    }
                });
            }
        }
    } catch (const std::exception& e) {
        logLine(std::string("[ReplaceAsync] ERROR: ") + e.what());
        result = SS_ERROR_NOT_INITIALIZED;
    }
    op->saveTurn.reset();
    if (result == SS_OK) op->progress.store(1.0f);
    finishOperation(op, result);
}

}  // namespace

extern "C" {

int32_t ss_replace_all(SS_Spreadsheet* handle, const char* find, const char* replace, const SS_SearchOptions* opts,
                       int* count) {
    if (!handle || !find || !replace || !count) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // The cells are found under the reader side and changed in one hold of
    // the writer side.
    ReplaceScope scope;
    std::optional<ReplacePlan> plan;
    bool byColumns = false;
    {
        ReadGuard guard(wrapper->dataLock);
        try {
            if (int32_t code = checkReplaceCall(wrapper, find, replace); code != SS_OK) return code;
            scope = scopeOf(wrapper, opts);
            byColumns = columnReplaceArea(wrapper, find, scope).has_value();
            if (!byColumns) plan = planReplace(wrapper, find, replace, scope, [] { return false; });
        } catch (const std::exception& e) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
            return SS_ERROR_NOT_INITIALIZED;
        }
    }
    WriteGuard guard(wrapper->dataLock);
    try {
        if (!wrapper->activeSheet || !wrapper->historyService || !wrapper->searchEngine) return SS_ERROR_NOT_INITIALIZED;
        if (byColumns) {
            if (std::optional<CellRange> area = columnReplaceArea(wrapper, find, scope)) {
                ReplaceUpkeep upkeep(*wrapper);
                auto [command, failure] = runColumnReplace(wrapper, *area, find, replace, scope);
                if (failure) {
                    storeError(wrapper, SS_ERROR_OPERATION_FAILED, *failure);
                    return SS_ERROR_OPERATION_FAILED;
                }
                *count = command ? static_cast<int>(std::min<size_t>(command->foundCount(),
                                                                     std::numeric_limits<int>::max()))
                                 : 0;
                if (command) {
                    afterCellsChanged(wrapper, columnsChanged(*command));
                    upkeep.finish(command, true);
                }
                return SS_OK;
            }
            plan = planReplace(wrapper, find, replace, scope, [] { return false; });
        }
        auto [cells, command] = cellsToChange(wrapper, *plan, find, replace, scope);
        *count = static_cast<int>(cells.size());
        if (cells.empty()) return SS_OK;
        if (auto failure = runReplaceAll(wrapper, command)) {
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, *failure);
            return SS_ERROR_OPERATION_FAILED;
        }
        afterCellsChanged(wrapper, columnsOf(cells));
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_replace_next(SS_Spreadsheet* handle, const char* find, const char* replace, int32_t start_row,
                        int32_t start_col, const SS_SearchOptions* opts, SS_SearchResult* out) {
    if (!handle || !find || !replace || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    try {
        if (int32_t code = checkReplaceCall(wrapper, find, replace); code != SS_OK) return code;
        const auto found = findNextLocked(wrapper, find, start_row, start_col, opts);
        if (!found) {
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, "Not found");
            return SS_ERROR_OPERATION_FAILED;
        }
        const bool matchCase = opts && opts->match_case;
        if (auto failure = runCommand(wrapper, std::make_shared<history::ReplaceSingleCommand>(
                                                   wrapper->activeSheet, *found, find, replace, matchCase))) {
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, *failure);
            return SS_ERROR_OPERATION_FAILED;
        }
        afterCellsChanged(wrapper, {found->column.value});
        fillSearchResult(*out, found->row.value, found->column.value, displayTextAt(wrapper, *found),
                         static_cast<int32_t>(std::strlen(replace)));
        if (opts && opts->extend_selection) {
            wrapper->activeSheet->addSelection(CellRange(*found, *found));
        } else {
            wrapper->activeSheet->setSelection(CellRange(*found, *found));
        }
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_replace_all_async(SS_Spreadsheet* handle, const char* find, const char* replace,
                             const SS_SearchOptions* opts, SS_ReplaceProgressCallback callback, void* user_data,
                             AsyncOperation** out) {
    if (!handle || !find || !replace || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    auto op = std::make_unique<SearchOperation>();
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        if (!wrapper->activeSheet || !wrapper->historyService) {
            logLine("[ss_replace_all_async] No active sheet or history service");
            return SS_ERROR_NOT_INITIALIZED;
        }
        if (!isValidUtf8Text(find) || !isValidUtf8Text(replace)) return invalidUtf8(wrapper);
        op->wrapper = wrapper;
        op->query = find;
        op->replacement = replace;
        op->replaceCallback = callback;
        op->replaceUserData = user_data;
        if (opts) {
            const ReplaceScope scope = scopeOf(wrapper, opts);
            op->options = engineOptionsOf(*opts);
            op->options->range = scope.range;
            op->hasRange = scope.ranged;
        }
        if (!op->hasRange) logLine("[ss_replace_all_async] No valid search range, will search entire sheet");
        op->saveTurn = std::make_unique<SaveTurn>(wrapper);
    }
    return startSearchOperation(op.release(), ReplaceAsync, "", out, true);
}

int32_t ss_async_get_replace_count(AsyncOperation* operation) {
    auto* op = dynamic_cast<SearchOperation*>(operation);
    return op ? op->replaceCompleted.load() : 0;
}

}  // extern "C"
