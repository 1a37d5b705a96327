// Typo-tolerant search through the C interface: the columns' fuzzy indexes
// asked synchronously or in the background, and the two plain background
// searches that share their results record (whole sheet, one column).

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/pool_handoff.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellAddress;
using core::types::CellRange;
using services::indexing::AsyncIndexManager;

namespace {

// From this many columns the synchronous all-columns search runs them in parallel.
constexpr int32_t kParallelColumns = 4;

// One index hit in sheet terms: the row is already shifted past a header, and the column is the
// shown one, not the stored one the index is asked by. The cell's text is left out because the
// callers read it later, for just the matches they keep.
struct FuzzyMatch {
    CellAddress address;
    int32_t distance = 0;
};

// Relies on SS_FUZZY_MODE_FAST and SS_FUZZY_MODE_BALANCED being the lowest and highest modes. A
// mode added outside them is refused until this range is widened.
bool validMode(int32_t mode) { return mode >= SS_FUZZY_MODE_FAST && mode <= SS_FUZZY_MODE_BALANCED; }

// The minimum similarity a negative value stands for in each mode.
double similarityFor(double given, int32_t mode) {
    // Zero counts as given, so 0.0 stays a threshold of zero and does not select the default. With
    // -1.0 the mode decides, for example 0.7 for SS_FUZZY_MODE_FAST. A NaN fails the comparison as
    // well and gets the default.
    if (given >= 0.0) return given;
    switch (mode) {
        case SS_FUZZY_MODE_FAST: return 0.7;
        case SS_FUZZY_MODE_EXACT: return 0.5;
        // SS_FUZZY_MODE_BALANCED ends up here. The callers run validMode first, so no unknown mode
        // reaches this branch from them.
        default: return 0.6;
    }
}

// Stores the error and hands back the same code, so that a caller can refuse in one return
// statement. The callers hold dataLock at least on the reader side while the error is stored.
int32_t refuseMode(SpreadsheetWrapper* wrapper) {
    storeError(wrapper, SS_ERROR_INVALID_INDEX, "Invalid fuzzy search mode");
    return SS_ERROR_INVALID_INDEX;
}

int32_t refuseColumn(SpreadsheetWrapper* wrapper) {
    storeError(wrapper, SS_ERROR_OUT_OF_BOUNDS, "Column index out of range");
    return SS_ERROR_OUT_OF_BOUNDS;
}

// What every fuzzy search of one request shares.
struct FuzzyQuery {
    std::string text;
    double minSimilarity = 0.0;
    int32_t mode = 0;
    // Passed to the index unchanged, next to the similarity.
    int32_t maxDistance = 0;
};

// One shown column's hits as sheet addresses, from the index of the stored
// column shown there: the index counts data rows, which start below a header row.
std::vector<FuzzyMatch> searchColumn(AsyncIndexManager& manager, storage::Sheet& sheet, int32_t column,
                                     const FuzzyQuery& query) {
    // The column must not be negative, since the cast would turn it into a huge index. No limit is
    // given to the index: writeMatches drops rows that may not be searched, and a cap here would
    // let such rows use up the caller's max.
    const auto pairs = manager.fuzzySearch(sheet.storedColumnOf(static_cast<uint64_t>(column)), query.text, query.minSimilarity, query.mode,
                                           query.maxDistance, std::numeric_limits<uint64_t>::max());
    // With a header row and a first data row of 1, index row 0 becomes sheet row 1. Without a
    // header the two numberings are equal and the offset is 0.
    const auto offset = static_cast<int64_t>(sheet.hasHeaderRow() ? sheet.getFirstDataRow() : 0);
    std::vector<FuzzyMatch> matches;
    matches.reserve(pairs.size());
    // The address gets the shown column that was passed in, not the stored one, because the later
    // text lookups and the result records work with sheet addresses.
    for (const auto& pair : pairs)
        matches.push_back({CellAddress(static_cast<int32_t>(static_cast<int64_t>(pair.row) + offset), column),
                           pair.distance});
    return matches;
}

// Hits of every indexed column 0..lastColumn; in parallel on the task pool
// when `parallel` (the order between columns is then not fixed). Columns not
// yet started are skipped once `cancelled` answers true.
template <typename Cancelled>
std::vector<FuzzyMatch> searchColumns(AsyncIndexManager& manager, storage::Sheet& sheet, int32_t lastColumn,
                                      const FuzzyQuery& query, bool parallel, Cancelled&& cancelled) {
    std::vector<FuzzyMatch> gathered;
    std::mutex gatheredMutex;
    // Runs once for each column, on several threads when `parallel` is set. It captures locals of
    // this function by reference, so the loop that calls it has to be finished before the function
    // returns.
    auto one = [&](int32_t column) {
        // A column without an index is skipped silently, so hits come from the indexed columns
        // alone. The cancel test comes first, which makes the remaining columns cheap to pass
        // over; a column already being searched runs to its end.
        if (cancelled() || !manager.hasIndex(sheet.storedColumnOf(static_cast<uint64_t>(column)))) return;
        auto matches = searchColumn(manager, sheet, column, query);
        // Held for the append only. Taking it before searchColumn would make the parallel columns
        // wait for each other.
        std::lock_guard<std::mutex> guard(gatheredMutex);
        gathered.insert(gathered.end(), matches.begin(), matches.end());
    };
    if (parallel) {
        // The end is one past the last column, to cover the same range as the inclusive loop
        // below: a lastColumn of 3 gives columns 0 to 3.
        spreadsheet::utils::parallelFor(0, lastColumn + 1, one);
    } else {
        for (int32_t column = 0; column <= lastColumn; ++column) one(column);
    }
    return gathered;
}

// Writes the matches the search engine lets through as results, with the
// row `rowOf` gives (negative: left out); returns how many were written.
template <typename RowOf>
int32_t writeMatches(SpreadsheetWrapper* wrapper, const std::vector<FuzzyMatch>& matches, const std::string& query,
                     SS_SearchResult* out, int32_t max, RowOf&& rowOf) {
    // Doubles as the next free slot in `out` and as the count returned, so skipped matches leave
    // no gaps in the array.
    int32_t written = 0;
    for (const FuzzyMatch& match : matches) {
        // Tested before the write, so a max of 0 or less writes nothing and `out` is never filled
        // beyond max.
        if (written >= max) break;
        // The engine is asked with the physical row, before rowOf may change it to another
        // numbering. searchEngine is used without a test here: checkFuzzyCall must have passed
        // under the same lock.
        if (!wrapper->searchEngine->isRowSearchable(static_cast<uint64_t>(match.address.row.value))) continue;
        const int32_t row = rowOf(match.address.row.value);
        if (row < 0) continue;
        // The slot is taken only after both row tests passed, so a skipped match does not count
        // towards max.
        SS_SearchResult& record = out[written++];
        // The text is read by the physical address while the record gets the row from rowOf; the
        // two differ when the caller maps rows. The length passed is that of the query in bytes,
        // so a two-byte UTF-8 letter counts as 2.
        fillSearchResult(record, row, match.address.column.value, displayTextAt(wrapper, match.address),
                         static_cast<int32_t>(query.size()));
        // Each fuzzy result carries the same score; how close a hit is can be told from distance
        // alone.
        record.matchScore = 1.0f;
        record.distance = match.distance;
    }
    return written;
}

// Checks shared by the synchronous fuzzy exports under the reader side;
// 0 when the search may go on.
int32_t checkFuzzyCall(SpreadsheetWrapper* wrapper, const char* text, int32_t mode) {
    // Drops the error of an earlier call first, so that whatever is stored afterwards belongs to
    // this one.
    clearError(wrapper);
    // Comes before the argument checks and has to stay in this function, because writeMatches and
    // ss_fuzzy_search use the engine without testing it again.
    if (!wrapper->searchEngine) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "Search engine not initialized");
        return SS_ERROR_NOT_INITIALIZED;
    }
    if (!validMode(mode)) return refuseMode(wrapper);
    if (!isValidUtf8Text(text)) return invalidUtf8(wrapper);
    return SS_OK;
}

// Result records of background hits: physical rows and the cells' texts,
// read in one batch (a paged table reads each page once).
void storeMatches(SearchOperation* op, const std::vector<FuzzyMatch>& matches) {
    // Works on the active sheet, so the caller has to hold dataLock while this runs. The workers
    // call it before finishOperation, so that the results are in place when the operation is
    // finished.
    std::vector<services::search::SearchResult> results;
    results.reserve(matches.size());
    std::vector<CellAddress> addresses;
    addresses.reserve(matches.size());
    // Keeps the order of `matches`, which is what lets values[i] be paired with matches[i] below.
    for (const FuzzyMatch& match : matches) addresses.push_back(match.address);
    const auto& sheet = op->wrapper->activeSheet;
    // Without a sheet the list is filled with empty values of the same length, and the results
    // keep their addresses with empty texts.
    const std::vector<core::types::CellValue> values =
        sheet ? sheet->getCellValues(addresses) : std::vector<core::types::CellValue>(matches.size());
    for (size_t i = 0; i < matches.size(); ++i)
        results.push_back({matches[i].address, sheet ? values[i].toString() : std::string(), 0, matches[i].distance});
    // The slow part, reading cells and building texts, is done by now. opMutex covers only the
    // move, so others who need the operation's state wait briefly.
    std::lock_guard<std::mutex> guard(op->opMutex);
    op->results = std::move(results);
}

// Body of the whole-sheet background search. It holds the reader side of dataLock from the first
// check until the results are stored, so the sheet cannot change under it, while writers wait that
// long.
void asyncFuzzySearchAllWorker(SearchOperation* op) {
    auto* wrapper = op->wrapper;
    int32_t result = SS_OK;
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        try {
            auto* adapter = asyncAdapterOf(wrapper->activeSheet.get());
            // Checked once the lock is held, since a cancel may have arrived while the worker
            // waited behind a writer.
            if (op->isCancelled.load()) {
                result = SS_ERROR_CANCELLED;
            } else if (!adapter) {
                result = SS_ERROR_OPERATION_FAILED;
            } else {
                // The similarity was already resolved by the starter, so a negative value does not
                // reach the index from here.
                const FuzzyQuery query{op->query, op->minSimilarity, op->mode, op->maxDistance};
                const int32_t lastColumn = wrapper->activeSheet->getDataRange().end.column.value;
                auto matches = searchColumns(adapter->getAsyncManager(), *wrapper->activeSheet, lastColumn, query,
                                             true, [op] { return op->isCancelled.load(); });
                // A cancel must not read as "no match".
                if (op->isCancelled.load()) {
                    result = SS_ERROR_CANCELLED;
                } else {
                    // Stores each hit found, without trimming to maxResults as the column worker
                    // does.
                    storeMatches(op, matches);
                }
            }
        } catch (const std::exception& e) {
            // The exception goes to the log and becomes a result code; control then still reaches
            // finishOperation, so a failed search is reported as ended too.
            logLine(std::string("[AsyncFuzzySearchAll] ERROR: ") + e.what());
            result = SS_ERROR_NOT_INITIALIZED;
        }
    }
    // Called outside the block above, after dataLock is released, so that whoever reacts to the
    // end of the operation does not meet this worker's lock.
    finishOperation(op, result);
}

// Same frame as asyncFuzzySearchAllWorker, but for one column. A missing index is a failure here,
// whereas the whole-sheet search passes over such a column.
void asyncFuzzySearchInColumnWorker(SearchOperation* op) {
    auto* wrapper = op->wrapper;
    int32_t result = SS_OK;
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        try {
            auto* adapter = asyncAdapterOf(wrapper->activeSheet.get());
            if (op->isCancelled.load()) {
                result = SS_ERROR_CANCELLED;
            } else if (!adapter) {
                result = SS_ERROR_OPERATION_FAILED;
            } else if (!adapter->getAsyncManager().hasIndex(
                           wrapper->activeSheet->storedColumnOf(static_cast<uint64_t>(op->column)))) {
                char line[128];
                std::snprintf(line, sizeof line,
                              "[AsyncFuzzyColumnSearch] ❌ Column %d has NO index - cannot perform fuzzy search",
                              op->column);
                logLine(line);
                result = SS_ERROR_OPERATION_FAILED;
            } else {
                const FuzzyQuery query{op->query, op->minSimilarity, op->mode, op->maxDistance};
                // The index search itself is not interrupted by a cancel; the flag is looked at
                // before it and again for each match below.
                auto matches = searchColumn(adapter->getAsyncManager(), *wrapper->activeSheet, op->column, query);
                std::vector<FuzzyMatch> converted;
                converted.reserve(matches.size());
                // With maxResults 2 and five hits, the third pass stops the loop and two are kept.
                // With maxResults 0 the first pass stops it and an empty list is stored.
                for (const FuzzyMatch& match : matches) {
                    if (op->isCancelled.load()) {
                        result = SS_ERROR_CANCELLED;
                        break;
                    }
                    // Only the texts of the matches kept are read.
                    if (converted.size() >= op->maxResults) break;
                    converted.push_back(match);
                }
                // Also reached after a cancel inside the loop: the hits kept so far are stored,
                // but the result code stays SS_ERROR_CANCELLED.
                storeMatches(op, converted);
            }
        } catch (const std::exception& e) {
            logLine(std::string("[AsyncFuzzyColumnSearch] ERROR: ") + e.what());
            result = SS_ERROR_NOT_INITIALIZED;
        }
    }
    finishOperation(op, result);
}

// The hits a column search keeps for a caller's max: none for 0 or less,
// every one for the most an int names.
size_t maxResultsOf(int32_t max) {
    // The clamp must come before the cast, because -1 cast to size_t would be a huge limit instead
    // of none. So -1 gives 0, 50 gives 50, and 2147483647 gives SIZE_MAX.
    return max == std::numeric_limits<int32_t>::max() ? SIZE_MAX : static_cast<size_t>(std::max(max, 0));
}

// A new operation for a background search of the handle; nullptr after
// storing the failure when the arguments are refused (a mode or a column
// is checked only when given).
std::unique_ptr<SearchOperation> newSearchOperation(SpreadsheetWrapper* wrapper, const char* text,
                                                    const int32_t* column, const int32_t* mode, int32_t& code) {
    // Valid arguments take no lock: a starter never waits behind an edit.
    const bool badMode = mode && !validMode(*mode);
    // A null pointer means that the search has no column argument, which is different from a
    // column that is out of range.
    const bool badColumn = column && *column < 0;
    if (badMode || badColumn || !isValidUtf8Text(text)) {
        // The lock is needed only to store the error, so it is taken on the refusing path alone.
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        // When several arguments are bad, one error is stored: the mode goes first, then the
        // column, then the text.
        code = badMode ? refuseMode(wrapper) : badColumn ? refuseColumn(wrapper) : invalidUtf8(wrapper);
        return nullptr;
    }
    code = SS_OK;
    auto op = std::make_unique<SearchOperation>();
    op->wrapper = wrapper;
    op->query = text;
    // Without a column the operation keeps the default of its own field.
    if (column) op->column = *column;
    return op;
}

}  // namespace

extern "C" {

int32_t ss_fuzzy_search(SS_Spreadsheet* handle, const char* text, double min_similarity, SS_FuzzySearchMode mode,
                        int32_t max_distance, SS_SearchResult* out, int32_t max, int* count) {
    if (!handle || !text || !out || !count) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // Held to the end of the call, since the index search, the row checks and the text lookups
    // must all see the same state of the sheet.
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    try {
        if (int32_t code = checkFuzzyCall(wrapper, text, mode); code != SS_OK) return code;
        auto& sheet = wrapper->activeSheet;
        if (!sheet || !sheet->getIndexManager()) {
            *count = 0;
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, "Fuzzy search requires text indexes - indexes not available");
            return SS_ERROR_OPERATION_FAILED;
        }
        wrapper->searchEngine->refreshIndexes();
        std::vector<FuzzyMatch> matches;
        // Without an adapter `matches` stays empty and the call succeeds with a count of 0. The
        // one-column export answers the same case with an error.
        if (auto* adapter = asyncAdapterOf(sheet.get())) {
            const int32_t lastColumn = sheet->getDataRange().end.column.value;
            const FuzzyQuery query{text, min_similarity, mode, max_distance};
            // A lastColumn of 3 makes four columns and reaches kParallelColumns, so the search
            // runs in parallel. The order of hits between columns is then open, and with a small
            // max so is the choice of which ones are written. The callback answers false
            // throughout because a synchronous call has nothing to cancel it.
            matches = searchColumns(adapter->getAsyncManager(), *sheet, lastColumn, query,
                                    lastColumn + 1 >= kParallelColumns, [] { return false; });
        }
        *count = writeMatches(wrapper, matches, text, out, max, [](int32_t physical) { return physical; });
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_fuzzy_search_in_column(SS_Spreadsheet* handle, const char* text, int32_t column, double min_similarity,
                                  SS_FuzzySearchMode mode, int32_t max_distance, SS_SearchResult* out, int32_t max,
                                  int* count) {
    if (!handle || !text || !out || !count) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    try {
        if (int32_t code = checkFuzzyCall(wrapper, text, mode); code != SS_OK) return code;
        // Checked after the mode and the text, and before searchColumn casts the column to an
        // unsigned number.
        if (column < 0) return refuseColumn(wrapper);
        auto& sheet = wrapper->activeSheet;
        if (!sheet || !sheet->getIndexManager()) {
            *count = 0;
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, "Fuzzy search requires text indexes - indexes not available");
            return SS_ERROR_OPERATION_FAILED;
        }
        auto* adapter = asyncAdapterOf(sheet.get());
        // Reached when the sheet has an index manager but asyncAdapterOf finds no adapter for it;
        // there is then no manager to ask for fuzzy hits.
        if (!adapter) {
            *count = 0;
            storeError(wrapper, SS_ERROR_OPERATION_FAILED,
                       "Column does not have a text index - cannot perform fuzzy search");
            return SS_ERROR_OPERATION_FAILED;
        }
        const FuzzyQuery query{text, similarityFor(min_similarity, mode), mode, max_distance};
        const auto matches = searchColumn(adapter->getAsyncManager(), *sheet, column, query);
        // Asked once for the whole list, which holds because the reader side is kept until the
        // results are written.
        const bool filtered = rowFilterActive(wrapper);
        *count = writeMatches(wrapper, matches, text, out, max, [&](int32_t physical) {
            // Under a row filter the caller gets logical rows, and a negative answer makes
            // writeMatches leave the match out. Without a filter the physical row is passed on as
            // it is.
            return filtered ? physicalToLogicalLocked(wrapper, physical) : physical;
        });
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_fuzzy_search_all_async(SS_Spreadsheet* handle, const char* text, double min_similarity,
                                  SS_FuzzySearchMode mode, int32_t max_distance, AsyncOperation** out) {
    if (!handle || !text || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    int32_t code = SS_OK;
    // newSearchOperation takes a pointer to int32_t, so that null can mean "no mode given"; the
    // enum is copied into a variable of that type first.
    const int32_t modeValue = mode;
    auto op = newSearchOperation(wrapper, text, nullptr, &modeValue, code);
    if (!op) return code;
    op->minSimilarity = similarityFor(min_similarity, mode);
    op->mode = mode;
    op->maxDistance = max_distance;
    // Ownership leaves the unique_ptr here, so `op` must not be used afterwards. The fields have
    // to be set before this line, because the worker may read them as soon as it starts.
    return startSearchOperation(op.release(), asyncFuzzySearchAllWorker, "Failed to start async search: ", out);
}

int32_t ss_fuzzy_search_in_column_async(SS_Spreadsheet* handle, const char* text, int32_t column,
                                        double min_similarity, SS_FuzzySearchMode mode, int32_t max_distance,
                                        AsyncOperation** out) {
    // The largest int is turned into "no limit" by maxResultsOf, so each hit of the column is
    // kept.
    return ss_fuzzy_search_in_column_first_async(handle, text, column, min_similarity, mode, max_distance,
                                                 std::numeric_limits<int32_t>::max(), out);
}

int32_t ss_fuzzy_search_in_column_first_async(SS_Spreadsheet* handle, const char* text, int32_t column,
                                              double min_similarity, SS_FuzzySearchMode mode, int32_t max_distance,
                                              int32_t max, AsyncOperation** out) {
    if (!handle || !text || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // Used for both log lines of this function; snprintf cuts a longer line at the buffer's size.
    char line[160];
    std::snprintf(line, sizeof line,
                  "[ss_fuzzy_search_in_column_async] column=%d min_similarity=%.2f mode=%d max_distance=%d", column,
                  min_similarity, static_cast<int>(mode), max_distance);
    logLine(line);
    int32_t code = SS_OK;
    const int32_t modeValue = mode;
    // Both pointers are given, so the mode and the column are both checked before an operation
    // exists.
    auto op = newSearchOperation(wrapper, text, &column, &modeValue, code);
    if (!op) return code;
    op->minSimilarity = similarityFor(min_similarity, mode);
    // Tests the caller's value, since op->minSimilarity already holds the replacement. With -1.0
    // and SS_FUZZY_MODE_FAST the line logs 0.70.
    if (min_similarity < 0.0) {
        std::snprintf(line, sizeof line, "[ss_fuzzy_search_in_column_async]   Auto-adjusted min_similarity: %.2f",
                      op->minSimilarity);
        logLine(line);
    }
    op->mode = mode;
    op->maxDistance = max_distance;
    op->maxResults = maxResultsOf(max);
    return startSearchOperation(op.release(), asyncFuzzySearchInColumnWorker, "Failed to start async search: ", out);
}

// Hands runAsyncFuzzy an operation that carries the text alone; a bad mode is still refused before
// anything starts.
int32_t ss_fuzzy_search_async(SS_Spreadsheet* handle, const char* text, double min_similarity,
                              SS_FuzzySearchMode mode, int32_t max_distance, AsyncOperation** out) {
    if (!handle || !text || !out) return SS_ERROR_NULL_POINTER;
    (void)min_similarity;
    (void)max_distance;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    int32_t code = SS_OK;
    const int32_t modeValue = mode;
    auto op = newSearchOperation(wrapper, text, nullptr, &modeValue, code);
    if (!op) return code;
    return startSearchOperation(op.release(), runAsyncFuzzy, "Failed to start async fuzzy search: ", out);
}

int32_t ss_find_in_column_async(SS_Spreadsheet* handle, const char* text, int32_t column,
                                const SS_SearchOptions* opts, AsyncOperation** out) {
    return ss_find_in_column_first_async(handle, text, column, opts, std::numeric_limits<int32_t>::max(), out);
}

int32_t ss_find_in_column_first_async(SS_Spreadsheet* handle, const char* text, int32_t column,
                                      const SS_SearchOptions* opts, int32_t max, AsyncOperation** out) {
    if (!handle || !text || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    int32_t code = SS_OK;
    // No mode is passed, as a plain search has none, so just the column and the text are checked.
    auto op = newSearchOperation(wrapper, text, &column, nullptr, code);
    if (!op) return code;
    // With null options the operation keeps the options it was created with.
    if (opts) op->options = engineOptionsOf(*opts);
    // Set before the start, like the options: a max of 0 or less asks for no hits, and the largest
    // int for all of them.
    op->maxResults = maxResultsOf(max);
    return startSearchOperation(op.release(), findInColumnWorker, "Failed to start async search in column: ", out);
}

}  // extern "C"
