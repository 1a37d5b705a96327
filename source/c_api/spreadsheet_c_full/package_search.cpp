// Exact search through the C interface: find-all, find-in-column and
// find-next with the handle's search cache, the background find-all, the
// results of every background search, and go-to-cell with its scroll target.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/ui/ui_state_service.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellAddress;
using core::types::CellRange;

namespace {

// find-next's range applies only to columns below this bound; it reaches
// every row, so that a range ending at the last row of a long table holds.
constexpr uint32_t kFindNextMaxColumns = 10000;

// True when `a` comes after (row, column) in row-major order.
bool isAfter(const CellAddress& a, int32_t row, int32_t column) {
    return a.row.value > row || (a.row.value == row && a.column.value > column);
}

// What SearchEngine::find reports in the columns of a range (in its other
// rows too): the other columns are not read.
std::vector<CellAddress> findInRangeColumns(services::search::SearchEngine& engine, const std::string& text,
                                            bool matchCase, bool wholeCell, const CellRange& range) {
    if (range.end.column.value < 0) return {};
    return engine.findInColumns(text, matchCase, wholeCell, static_cast<uint64_t>(std::max(range.start.column.value, 0)),
                                static_cast<uint64_t>(range.end.column.value));
}

// The pending cells of the columns searched: those whose writes are queued
// while a save reads the table. The engine's hits come from the table as
// stored, so a hit in a pending cell is left out and the pending cells whose
// queued values match come in, in row-major order, as readers see them.
class PendingCells {
public:
    PendingCells(SpreadsheetWrapper* wrapper, const std::string& query, bool matchCase, bool wholeCell,
                 int32_t firstColumn, int32_t lastColumn) {
        std::vector<QueuedCell> cells = queuedCellsOf(wrapper, firstColumn, lastColumn);
        if (cells.empty()) return;
        const services::search::CellMatcher matcher(query, matchCase, wholeCell);
        for (QueuedCell& cell : cells) {
            held_.insert(key(cell.row, cell.column));
            if (wrapper->searchEngine->isRowSearchable(static_cast<uint64_t>(cell.row)) && matcher.matches(cell.value))
                matching_.push_back(std::move(cell));
        }
    }

    bool empty() const { return held_.empty(); }
    // Whether a hit of the stored table is a pending cell (judged by its queued value instead).
    bool holds(const CellAddress& hit) const { return held_.contains(key(hit.row.value, hit.column.value)); }
    // Hands `take` the matching pending cells before `hit` (every one left
    // without it) in order, until it returns false; false then.
    template <typename Take>
    bool takeBefore(const std::optional<CellAddress>& hit, Take&& take) {
        for (; next_ < matching_.size(); ++next_) {
            const QueuedCell& cell = matching_[next_];
            if (hit && !(cell.row < hit->row.value || (cell.row == hit->row.value && cell.column < hit->column.value)))
                break;
            if (!take(CellAddress(cell.row, cell.column), cell.value)) {
                ++next_;
                return false;
            }
        }
        return true;
    }
    // The stored table's hits (row-major) as readers see the table.
    std::vector<CellAddress> merged(const std::vector<CellAddress>& hits) {
        if (empty()) return hits;
        std::vector<CellAddress> out;
        out.reserve(hits.size() + matching_.size());
        const auto add = [&](const CellAddress& cell, const core::types::CellValue&) {
            out.push_back(cell);
            return true;
        };
        for (const CellAddress& hit : hits) {
            takeBefore(hit, add);
            if (!holds(hit)) out.push_back(hit);
        }
        takeBefore(std::nullopt, add);
        return out;
    }

private:
    static uint64_t key(int64_t row, int64_t column) {
        return (static_cast<uint64_t>(row) << 32) | static_cast<uint32_t>(column);
    }
    std::unordered_set<uint64_t> held_;
    std::vector<QueuedCell> matching_;
    size_t next_ = 0;
};

// The columns a search of `range` (or of the whole sheet) reads.
PendingCells pendingCellsOf(SpreadsheetWrapper* wrapper, const std::string& query, bool matchCase, bool wholeCell,
                            const std::optional<CellRange>& range) {
    if (!range) return PendingCells(wrapper, query, matchCase, wholeCell, 0, std::numeric_limits<int32_t>::max());
    return PendingCells(wrapper, query, matchCase, wholeCell, std::max(range->start.column.value, 0),
                        range->end.column.value);
}

// The last row of the data as readers see it: rows written past its end
// while a save runs are searched too.
int32_t lastRowShown(SpreadsheetWrapper* wrapper, int32_t dataEnd) { return std::max(dataEnd, lastQueuedRow(wrapper)); }

// The range of find-all: given, with both ends 0 or more.
bool findAllRangeActive(const SS_SearchOptions* opts) {
    return opts && opts->search_range.end_row >= 0 && opts->search_range.end_col >= 0;
}

// The logical row of a physical one; the same row while no filter hides any.
int32_t logicalRowOf(SpreadsheetWrapper* wrapper, bool filtered, int32_t physical) {
    return filtered ? physicalToLogicalLocked(wrapper, physical) : physical;
}

// The body of ss_find_all, shared with ss_find_in_column; the caller holds
// dataLock (the writer side when opts asks to select the results). With
// `column`, only that column is searched, and only until max results are
// written (opts' range then keeps the hits to that column anyway); with
// `indexOnly` too, only when its index answers (else -11 "Not answered by the
// column's index", nothing read or written).
int32_t findAllLocked(SpreadsheetWrapper* wrapper, const std::string& text, const SS_SearchOptions* opts,
                      SS_SearchResult* out, int32_t max, int* count, std::optional<int32_t> column = std::nullopt,
                      bool indexOnly = false) {
    if (!out || !count) return SS_ERROR_NULL_POINTER;
    auto& w = *wrapper;
    const bool matchCase = opts && opts->match_case;
    const bool wholeCell = opts && opts->match_entire_cell;
    char line[160];

    const bool ranged = findAllRangeActive(opts);
    CellRange range;
    if (ranged) {
        const SS_Range& r = opts->search_range;
        if (r.start_row < 0) throw std::out_of_range("Row index too large");
        if (r.start_col < 0) throw std::out_of_range("Column index too large");
        range = CellRange(CellAddress(r.start_row, r.start_col), CellAddress(r.end_row, r.end_col));
    }
    const bool filtered = rowFilterActive(wrapper);
    const auto length = static_cast<int32_t>(text.size());
    int32_t written = 0;
    // Converts one hit with the value it shows (read here when not given);
    // false once max results are written.
    auto take = [&](const CellAddress& hit, const core::types::CellValue* shown) {
        if (written >= max) return false;
        if (ranged && !range.contains(hit)) return true;
        try {
            const int32_t logical = logicalRowOf(wrapper, filtered, hit.row.value);
            if (logical < 0) return true;
            fillSearchResult(out[written], logical, hit.column.value,
                             shown ? shown->toString() : displayTextAt(wrapper, hit), length);
            ++written;
        } catch (const std::exception&) {
            // A hit that cannot be converted is left out.
        }
        return written < max;
    };
    auto logRange = [&] {
        if (!ranged) return;
        std::snprintf(line, sizeof line, "[ss_find_all] Search range filter active: [%d,%d] to [%d,%d]",
                      range.start.row.value, range.start.column.value, range.end.row.value, range.end.column.value);
        logLine(line);
    };
    const auto takeShown = [&](const CellAddress& hit, const core::types::CellValue& value) { return take(hit, &value); };
    if (column) {
        logRange();
        PendingCells pending(wrapper, text, matchCase, wholeCell, *column, *column);
        bool more = true;
        const auto visit = [&](const CellAddress& hit, const core::types::CellValue& value) {
            more = pending.takeBefore(hit, takeShown);
            if (!more) return false;
            if (pending.holds(hit)) return written < max;
            return more = take(hit, &value);
        };
        const auto wanted = static_cast<size_t>(std::max(max, 0));
        const auto at = static_cast<uint64_t>(*column);
        if (!indexOnly) {
            w.searchEngine->findInColumn(text, matchCase, wholeCell, at, visit, wanted);
        } else if (!w.searchEngine->findInColumnFromIndex(text, matchCase, wholeCell, at, visit, wanted)) {
            *count = 0;
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, "Not answered by the column's index");
            return SS_ERROR_OPERATION_FAILED;
        }
        if (more) pending.takeBefore(std::nullopt, takeShown);
    } else {
        // A range reads only its own columns.
        const std::vector<CellAddress> hits =
            pendingCellsOf(wrapper, text, matchCase, wholeCell, ranged ? std::optional<CellRange>(range) : std::nullopt)
                .merged(ranged ? findInRangeColumns(*w.searchEngine, text, matchCase, wholeCell, range)
                               : w.searchEngine->find(text, matchCase, wholeCell));
        std::snprintf(line, sizeof line, "[ss_find_all] SearchEngine.find returned %d addresses",
                      static_cast<int>(hits.size()));
        logLine(line);
        logRange();
        for (const CellAddress& hit : hits)
            if (!take(hit, nullptr)) break;
    }
    *count = written;

    if (opts && opts->select_results && written > 0 && w.activeSheet) {
        std::snprintf(line, sizeof line, "[ss_find_all] Auto-selecting %d found cells...", written);
        logLine(line);
        w.activeSheet->clearSelection();
        for (int32_t i = 0; i < written; ++i) {
            const int32_t physical = filtered ? logicalToPhysicalLocked(wrapper, out[i].row) : out[i].row;
            if (physical < 0) continue;
            const CellAddress cell(physical, out[i].col);
            w.activeSheet->addSelection(CellRange(cell, cell));
        }
    }
    return SS_OK;
}

// Runs a synchronous export's body under dataLock (writer side when
// `exclusive`), with the last error cleared and the search engine checked;
// an escaping engine error is stored as -8 with its message.
template <typename Body>
int32_t underSearchLock(SpreadsheetWrapper* wrapper, bool exclusive, Body&& body) {
    std::unique_lock<HandleLock> writer(wrapper->dataLock, std::defer_lock);
    std::shared_lock<HandleLock> reader(wrapper->dataLock, std::defer_lock);
    if (exclusive) {
        writer.lock();
    } else {
        reader.lock();
    }
    try {
        clearError(wrapper);
        if (!wrapper->searchEngine) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "Search engine not initialized");
            return SS_ERROR_NOT_INITIALIZED;
        }
        return body();
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

// The plain search of the background find-all and fuzzy-search operations:
// the whole sheet (within the operation's range, when it has one) under the
// reader side; results carry physical rows and no text.
void runPlainSearch(SearchOperation* op, const char* tag, const std::string& failurePrefix) {
    auto* wrapper = op->wrapper;
    int32_t result = SS_OK;
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        try {
            op->progress.store(0.0f);
            const bool cancelled = op->isCancelled.load();
            if (!cancelled) clearError(wrapper);
            if (cancelled) {
                result = SS_ERROR_OPERATION_FAILED;
            } else if (!wrapper->activeSheet) {
                storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "No active sheet");
                result = SS_ERROR_NOT_INITIALIZED;
            } else {
                const CellRange extent = wrapper->activeSheet->computeDataRange();
                char line[160];
                std::snprintf(line, sizeof line, "%s Searching %d rows x %d columns", tag, extent.end.row.value + 1,
                              extent.end.column.value + 1);
                logLine(line);
                op->progress.store(0.1f);
                if (!wrapper->searchEngine) {
                    storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "SearchEngine not available");
                    result = SS_ERROR_NOT_INITIALIZED;
                } else {
                    const bool matchCase = op->options && op->options->matchCase;
                    const bool wholeCell = op->options && op->options->matchEntireCell;
                    std::vector<CellAddress> hits;
                    if (op->hasRange) {
                        const CellRange range = op->options->range;
                        hits = pendingCellsOf(wrapper, op->query, matchCase, wholeCell, range)
                                   .merged(findInRangeColumns(*wrapper->searchEngine, op->query, matchCase, wholeCell,
                                                              range));
                        std::erase_if(hits, [&](const CellAddress& a) { return !range.contains(a); });
                    } else {
                        hits = pendingCellsOf(wrapper, op->query, matchCase, wholeCell, std::nullopt)
                                   .merged(wrapper->searchEngine->find(op->query, matchCase, wholeCell));
                    }
                    std::snprintf(line, sizeof line, "%s 🎯 Search engine found %d matches in entire sheet", tag,
                                  static_cast<int>(hits.size()));
                    logLine(line);
                    op->progress.store(0.7f);
                    std::lock_guard<std::mutex> results(op->opMutex);
                    op->results.clear();
                    op->results.reserve(hits.size());
                    const size_t total = hits.size();
                    for (size_t i = 0; i < total; ++i) {
                        if (i % 100 == 0 && op->isCancelled.load()) {
                            result = SS_ERROR_OPERATION_FAILED;
                            break;
                        }
                        if (i % 1000 == 0)
                            op->progress.store(0.7f + 0.3f * static_cast<float>(i) / static_cast<float>(total));
                        op->results.push_back({hits[i], std::string(), 0, 0});
                    }
                    if (result == SS_OK) {
                        op->progress.store(1.0f);
                        op->rowsProcessed.store(static_cast<int32_t>(total));
                        op->totalRows.store(static_cast<int32_t>(total));
                    }
                }
            }
        } catch (const std::exception& e) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, failurePrefix + e.what());
            result = SS_ERROR_NOT_INITIALIZED;
        }
    }
    finishOperation(op, result);
}

void AsyncSearch(SearchOperation* op) { runPlainSearch(op, "[AsyncSearch]", ""); }

}  // namespace

namespace spreadsheet::c_api {

void runAsyncFuzzy(SearchOperation* op) {
    runPlainSearch(op, "[AsyncFuzzy]", "Async fuzzy search failed: ");
}

void findInColumnWorker(SearchOperation* op) {
    auto* wrapper = op->wrapper;
    int32_t result = SS_OK;
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        try {
            op->progress.store(0.0f);
            if (op->isCancelled.load()) {
                result = SS_ERROR_OPERATION_FAILED;
            } else if (!wrapper->searchEngine) {
                storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "SearchEngine not available");
                result = SS_ERROR_NOT_INITIALIZED;
            } else {
                if (!op->options) op->options = std::make_unique<services::search::SearchOptions>();
                const int32_t lastRow = wrapper->activeSheet ? wrapper->activeSheet->getDataRange().end.row.value : 0;
                op->options->range = CellRange(CellAddress(0, op->column), CellAddress(lastRow, op->column));
                op->hasRange = true;
                const bool matchCase = op->options->matchCase;
                const bool wholeCell = op->options->matchEntireCell;
                const size_t wanted = op->maxResults;
                std::vector<services::search::SearchResult> found;
                // Progress never goes back, though a column read whole
                // reports from several threads at once; the hits found
                // count too when only the first few are wanted.
                const auto advance = [op](double share) {
                    const float next = static_cast<float>(std::clamp(share, 0.0, 1.0) * 0.9);
                    float seen = op->progress.load();
                    while (seen < next && !op->progress.compare_exchange_weak(seen, next)) {
                    }
                };
                const auto add = [&](const CellAddress& hit, const core::types::CellValue& value) {
                    if (found.size() >= wanted || op->isCancelled.load()) return false;
                    found.push_back({hit, value.toString(), 0, 0});
                    if (wanted != SIZE_MAX) advance(static_cast<double>(found.size()) / static_cast<double>(wanted));
                    return found.size() < wanted;
                };
                // Cells whose writes are queued while a save reads the table
                // are judged by their queued values.
                PendingCells pending(wrapper, op->query, matchCase, wholeCell, op->column, op->column);
                bool more = true;
                const auto visit = [&](const CellAddress& hit, const core::types::CellValue& value) {
                    more = pending.takeBefore(hit, add);
                    if (!more) return false;
                    if (pending.holds(hit)) return found.size() < wanted;
                    return more = add(hit, value);
                };
                const bool read = wanted == 0 ||
                                  wrapper->searchEngine->findInColumn(op->query, matchCase, wholeCell,
                                                                      static_cast<uint64_t>(op->column), visit, wanted,
                                                                      [&](double done) {
                                                                          advance(done);
                                                                          return !op->isCancelled.load();
                                                                      });
                if (read && more && wanted != 0) pending.takeBefore(std::nullopt, add);
                if (!read || op->isCancelled.load()) {
                    result = SS_ERROR_OPERATION_FAILED;
                } else {
                    std::lock_guard<std::mutex> results(op->opMutex);
                    op->results = std::move(found);
                    op->progress.store(1.0f);
                }
            }
        } catch (const std::exception& e) {
            logLine(std::string("[AsyncFindInColumn] ERROR: ") + e.what());
            result = SS_ERROR_NOT_INITIALIZED;
        }
    }
    finishOperation(op, result);
}

int32_t startSearchOperation(SearchOperation* op, void (*body)(SearchOperation*), const std::string& failurePrefix,
                             AsyncOperation** out, bool writes) {
    auto* wrapper = op->wrapper;
    bool registered = false;
    try {
        op->startTimeMs.store(wallClockMs());
        registerAsyncOperation(wrapper, op);
        registered = true;
        op->worker = writes ? std::thread(body, op) : utils::startBackgroundThread(body, op);
        *out = op;
        return SS_OK;
    } catch (const std::exception& e) {
        if (registered) unregisterAsyncOperation(wrapper, op);
        delete op;
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, failurePrefix + e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

void finishOperation(AsyncOperation* op, int32_t result) {
    {
        std::lock_guard<std::mutex> guard(op->opMutex);
        op->resultCode = result;
    }
    op->isComplete.store(true);
}

std::unique_ptr<services::search::SearchOptions> engineOptionsOf(const SS_SearchOptions& opts) {
    auto options = std::make_unique<services::search::SearchOptions>();
    options->matchCase = opts.match_case;
    options->matchEntireCell = opts.match_entire_cell;
    options->searchValues = opts.search_values;
    options->useRegex = opts.use_regex;
    options->wrapAround = opts.wrap_around;
    return options;
}

void fillSearchResult(SS_SearchResult& out, int32_t row, int32_t column, const std::string& text,
                      int32_t matchLength) {
    out.row = row;
    out.col = column;
    copyTextOut(out.matched_text, sizeof out.matched_text, text);
    out.match_start = 0;
    out.match_length = matchLength;
}

std::string displayTextAt(SpreadsheetWrapper* wrapper, const CellAddress& address) {
    if (auto queued = queuedValueAt(wrapper, address.row.value, address.column.value)) return queued->toString();
    return wrapper->activeSheet ? wrapper->activeSheet->getCellValue(address).toString() : std::string();
}

std::optional<CellAddress> findNextLocked(SpreadsheetWrapper* wrapper, const std::string& text, int32_t startRow,
                                          int32_t startColumn, const SS_SearchOptions* opts) {
    auto& cache = wrapper->searchCache;
    // The cache holds the stored table's hits; finds under the reader side
    // fill it one at a time.
    std::lock_guard<std::mutex> cached(wrapper->searchCacheMutex);
    const bool matchCase = opts && opts->match_case;
    const bool wholeCell = opts && opts->match_entire_cell;
    if (cache.query != text || cache.matchCase != matchCase || cache.wholeCell != wholeCell || cache.hits.empty()) {
        cache.query = text;
        cache.matchCase = matchCase;
        cache.wholeCell = wholeCell;
        cache.hits = wrapper->searchEngine->find(text, matchCase, wholeCell);
    }
    // Cells whose writes are queued while a save reads the table are judged
    // by their queued values.
    PendingCells pending = pendingCellsOf(wrapper, text, matchCase, wholeCell, std::nullopt);
    std::vector<CellAddress> shownHits;
    if (!pending.empty()) shownHits = pending.merged(cache.hits);
    const SS_Range* r = opts ? &opts->search_range : nullptr;
    const bool ranged = r && r->end_row >= 0 && r->end_col != -1 &&
                        static_cast<uint32_t>(r->end_col) < kFindNextMaxColumns;
    // The hits are in row-major order: start at the first one after the start cell.
    const auto& hits = pending.empty() ? cache.hits : shownHits;
    auto first = std::upper_bound(hits.begin(), hits.end(), CellAddress(startRow, startColumn),
                                  [](const CellAddress& start, const CellAddress& hit) {
                                      return isAfter(hit, start.row.value, start.column.value);
                                  });
    for (auto it = first; it != hits.end(); ++it) {
        if (ranged) {
            const int32_t row = it->row.value;
            const int32_t column = it->column.value;
            if (row < std::min(r->start_row, r->end_row) || row > std::max(r->start_row, r->end_row) ||
                column < std::min(r->start_col, r->end_col) || column > std::max(r->start_col, r->end_col))
                continue;
        }
        return *it;
    }
    return std::nullopt;
}

}  // namespace spreadsheet::c_api

namespace {

// The body of ss_find_in_column and ss_find_in_column_from_index.
int32_t findInColumn(SS_Spreadsheet* handle, const char* text, int32_t column, const SS_SearchOptions* opts,
                     SS_SearchResult* out, int32_t max, int* count, bool indexOnly) {
    if (!handle || !text || !out || !count) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    const bool selects = opts && opts->select_results;
    return underSearchLock(wrapper, selects, [&] {
        if (column < 0) {
            storeError(wrapper, SS_ERROR_OUT_OF_BOUNDS, "Column index out of range");
            return static_cast<int32_t>(SS_ERROR_OUT_OF_BOUNDS);
        }
        if (!isValidUtf8Text(text)) return invalidUtf8(wrapper);
        SS_SearchOptions local{};
        if (opts) {
            local = *opts;
        } else {
            local.search_values = true;
        }
        const int32_t lastRow =
            lastRowShown(wrapper, wrapper->activeSheet ? wrapper->activeSheet->getDataRange().end.row.value : 0);
        local.search_range = SS_Range{0, column, lastRow, column};
        return findAllLocked(wrapper, text, &local, out, max, count, column, indexOnly);
    });
}

}  // namespace

extern "C" {

int32_t ss_find_all(SS_Spreadsheet* handle, const char* text, const SS_SearchOptions* opts, SS_SearchResult* out,
                    int32_t max, int* count) {
    if (!handle || !text || !out || !count) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // Selecting the results changes the sheet: then the writer side.
    const bool selects = opts && opts->select_results;
    return underSearchLock(wrapper, selects, [&] {
        if (!isValidUtf8Text(text)) return invalidUtf8(wrapper);
        return findAllLocked(wrapper, text, opts, out, max, count);
    });
}


int32_t ss_find_in_column(SS_Spreadsheet* handle, const char* text, int32_t column, const SS_SearchOptions* opts,
                          SS_SearchResult* out, int32_t max, int* count) {
    return findInColumn(handle, text, column, opts, out, max, count, false);
}

int32_t ss_find_in_column_from_index(SS_Spreadsheet* handle, const char* text, int32_t column,
                                     const SS_SearchOptions* opts, SS_SearchResult* out, int32_t max, int* count) {
    return findInColumn(handle, text, column, opts, out, max, count, true);
}

int32_t ss_find_next(SS_Spreadsheet* handle, const char* text, int32_t start_row, int32_t start_col,
                     const SS_SearchOptions* opts, SS_SearchResult* out) {
    if (!handle || !text || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // The reader side: the search cache has a mutex of its own, and the
    // selection (no part of the table) is moved under the selection mutex,
    // as the selection's exports move it. A find during a save does not wait
    // for it.
    return underSearchLock(wrapper, false, [&] {
        if (!isValidUtf8Text(text)) return invalidUtf8(wrapper);
        auto found = findNextLocked(wrapper, text, start_row, start_col, opts);
        if (!found) {
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, "Not found");
            return static_cast<int32_t>(SS_ERROR_OPERATION_FAILED);
        }
        const std::string shown = displayTextAt(wrapper, *found);
        fillSearchResult(*out, found->row.value, found->column.value, shown, static_cast<int32_t>(std::strlen(text)));
        std::lock_guard<std::mutex> selection(wrapper->selectionMutex);
        if (auto& sheet = wrapper->activeSheet) {
            if (opts && opts->extend_selection) {
                sheet->addSelection(CellRange(*found, *found));
            } else {
                sheet->setSelection(CellRange(*found, *found));
            }
        }
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_find_all_async(SS_Spreadsheet* handle, const char* text, const SS_SearchOptions* opts,
                          AsyncOperation** out) {
    if (!handle || !text || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    if (!isValidUtf8Text(text)) {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        return invalidUtf8(wrapper);
    }
    auto op = std::make_unique<SearchOperation>();
    op->wrapper = wrapper;
    op->query = text;
    if (opts) {
        op->options = engineOptionsOf(*opts);
        const SS_Range& r = opts->search_range;
        if (r.start_row >= 0 || r.start_col >= 0) {
            // Open ends resolve against the data; without a sheet the worker
            // reports the missing sheet.
            std::shared_lock<HandleLock> guard(wrapper->dataLock);
            if (wrapper->activeSheet) {
                const CellRange data = wrapper->activeSheet->computeDataRange();
                const CellAddress from(std::max(r.start_row, 0), std::max(r.start_col, 0));
                const CellAddress to(r.end_row < 0 ? lastRowShown(wrapper, data.end.row.value) : r.end_row,
                                     r.end_col < 0 ? data.end.column.value : r.end_col);
                op->options->range = CellRange(from, to);
                op->hasRange = true;
            }
        }
    }
    return startSearchOperation(op.release(), AsyncSearch, "Failed to start async search: ", out);
}

int32_t ss_async_get_search_results(AsyncOperation* operation, SS_SearchResult* out, int32_t max, int* count) {
    if (!operation || !out || !count) return SS_ERROR_NULL_POINTER;
    if (!operation->isComplete.load()) return SS_ERROR_OPERATION_FAILED;
    auto* op = dynamic_cast<SearchOperation*>(operation);
    try {
        std::lock_guard<std::mutex> guard(operation->opMutex);
        const size_t stored = op ? op->results.size() : 0;
        const int32_t n = max <= 0 ? 0 : static_cast<int32_t>(std::min<size_t>(stored, static_cast<size_t>(max)));
        char line[96];
        std::snprintf(line, sizeof line, "[ss_async_get_search_results] Copying %d results", n);
        logLine(line);
        for (int32_t i = 0; i < n; ++i) {
            const auto& result = op->results[static_cast<size_t>(i)];
            SS_SearchResult& record = out[i];
            std::memset(&record, 0, sizeof record);
            copyTextOut(record.matched_text, sizeof record.matched_text, result.matchedText);
            record.row = result.address.row.value;
            record.col = result.address.column.value;
            record.match_start = 0;
            record.match_length = static_cast<int32_t>(std::strlen(record.matched_text));
            record.matchScore = 1.0f;
            record.distance = result.distance;
        }
        *count = n;
        return SS_OK;
    } catch (const std::exception& e) {
        logLine(std::string("[ss_async_get_search_results] ERROR: ") + e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_goto_cell(SS_Spreadsheet* handle, int32_t row, int32_t col) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    auto& w = *wrapper;
    std::unique_lock<HandleLock> guard(w.dataLock);
    try {
        if (row < 0 || col < 0) {
            storeError(wrapper, SS_ERROR_OUT_OF_BOUNDS, "Negative row or column index");
            return SS_ERROR_OUT_OF_BOUNDS;
        }
        if (w.uiState) {
            w.uiState = std::make_shared<ui::UIStateService>(w.selectionService, w.namedRangesService);
            if (!w.uiState) {
                storeError(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to recreate UIStateService");
                return SS_ERROR_OPERATION_FAILED;
            }
            try {
                auto set = w.uiState->setActiveCell(CellAddress(row, col));
                if (!set.isOk()) {
                    storeError(wrapper, SS_ERROR_OPERATION_FAILED, set.errorMessage().value_or("Failed to set active cell"));
                    return SS_ERROR_OPERATION_FAILED;
                }
            } catch (const std::exception& e) {
                logLine(std::string("[ss_goto_cell] setActiveCell failed: ") + e.what());
            }
        }
        w.scrollTargetRow = row;
        w.scrollTargetColumn = col;
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_get_scroll_position(SS_Spreadsheet* handle, int* row, int* col) {
    if (!handle || !row || !col) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    *row = wrapper->scrollTargetRow;
    *col = wrapper->scrollTargetColumn;
    return SS_OK;
}

}  // extern "C"
