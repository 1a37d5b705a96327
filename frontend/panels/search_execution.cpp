#include "panels/search_execution.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_animations.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "panels/search_box.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/logger.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"

namespace {

constexpr double kFuzzyMinimumSimilarity = 0.7;
constexpr UINT kSearchPollMs = 100;
constexpr UINT kIndexBuildPollMs = 50;
// From this many rows on, a column's basic index is built on the engine's
// worker before a "Search" of it, and an exact search its index does not
// answer runs there; below, the build takes a few milliseconds and the
// search answers at once.
constexpr int32_t kBackgroundIndexRows = 100000;

const WCHAR* inputText(const SearchBox& box) { return box.searchInput ? TextField_GetText(box.searchInput) : nullptr; }

bool sameText(const WCHAR* a, const WCHAR* b) {
    if (!a || !b) return a == b;
    return std::char_traits<char16_t>::compare(a, b, std::char_traits<char16_t>::length(a) + 1) == 0;
}

WCHAR* copyText(const WCHAR* text) {
    size_t length = std::char_traits<char16_t>::length(text);
    auto* copy = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
    if (copy) std::char_traits<char16_t>::copy(copy, text, length + 1);
    return copy;
}

void setLastSearchText(SearchBox& box, const WCHAR* text) {
    std::free(box.lastSearchText);
    box.lastSearchText = text ? copyText(text) : nullptr;
}

// The whole input in UTF-8 (no length cap); empty for malformed text.
std::unique_ptr<char[]> toUtf8(const WCHAR* text) { return std::unique_ptr<char[]>(Grid_WideToUtf8(text)); }

SS_SearchOptions wholeCellOptions(int column) {
    SS_SearchOptions options{};
    options.match_case = false;
    options.match_entire_cell = true;
    options.search_values = true;
    options.use_regex = false;
    options.wrap_around = false;
    options.search_range = {0, column, -1, column};
    options.select_results = false;
    return options;
}

bool keep(const SS_SearchResult& result, int column, int typoCount) {
    return result.col == column && (typoCount < 1 || typoCount > 3 || result.distance == typoCount);
}

void storeResults(SearchBox& box, std::vector<SS_SearchResult>& kept) {
    box.searchResults = static_cast<SS_SearchResult*>(std::malloc(kept.size() * sizeof(SS_SearchResult)));
    if (!box.searchResults) {
        box.searchResultsCount = 0;
        return;
    }
    std::memcpy(box.searchResults, kept.data(), kept.size() * sizeof(SS_SearchResult));
    box.searchResultsCount = static_cast<int32_t>(kept.size());
    box.currentIndex = 0;
    box.hasSearchResults = 1;
    box.resultsOutdated = 0;
}

void logEngineError(ExcelGrid* grid, const char* what, int code) {
    const char* text = ss_get_last_error(Grid_Engine(grid));
    Log_Write(LOG_LEVEL_WARN, "[Search] %s failed (%d): %s\n", what, code, text ? text : "");
}

void callScrollCallback(ExcelGrid* grid) {
    if (grid->searchBox.closeCallback) grid->searchBox.closeCallback(grid->searchBox.closeCallbackContext);
}

// Highlights a result's cell (rows handed over are logical; the highlight
// takes the stored row).
void highlight(ExcelGrid* grid, int column, int logicalRow, int durationMs) {
    int physical = Grid_LogicalToPhysicalRow(grid, logicalRow);
    if (physical >= 0 && physical < grid->rowCount) AnimationSystem_Add(grid, column, physical, 0, durationMs);
}

bool resultCellValid(const ExcelGrid* grid, const SS_SearchResult& result) {
    return result.col >= 0 && result.col < grid->colCount && result.row >= 0 &&
           result.row < Grid_GetLogicalRowCount(grid);
}

// Moves the view to a result: highlight, fresh cells, centred when far off.
void showResult(ExcelGrid* grid, const SS_SearchResult& result) {
    SearchBox& box = grid->searchBox;
    box.lastNavColumn = result.col;
    box.lastNavRow = result.row;
    highlight(grid, result.col, result.row, kSearchHighlightMs);
    InvalidateViewportCache(grid);
    if (ScrollToCell(grid, result.col, result.row)) callScrollCallback(grid);
}

void ensurePolling(ExcelGrid* grid, UINT periodMs) {
    TableControl* tc = grid->hwnd ? TableControl_FromWindow(grid->hwnd) : nullptr;
    if (tc && tc->grid == grid && tc->pollingTimerId == 0)
        tc->pollingTimerId = SetTimer(grid->hwnd, TIMER_ID_ASYNC_OPERATIONS, periodMs, nullptr);
}

HWND messageOwner(const ExcelGrid* grid) { return grid->hwnd ? GetParent(grid->hwnd) : nullptr; }

bool mentionsMissingIndex(const char* text) {
    for (const char* needle : {"NO index", "no HMT", "not built", "HMT index"})
        if (std::strstr(text, needle)) return true;
    return false;
}

// Cancels and destroys a running operation of the box.
void cancelOperation(AsyncOperation*& operation) {
    if (!operation) return;
    ss_async_cancel(operation);
    ss_async_destroy(operation);
    operation = nullptr;
}

// Frees a status slot of the box's (-1: none) and forgets it.
void releaseSlot(ExcelGrid* grid, int32_t& slot) {
    if (slot >= 0) FreeSlot(grid, slot);
    slot = -1;
}

void freeSearchSlot(ExcelGrid* grid) { releaseSlot(grid, grid->searchBox.asyncSearchSlot); }

// Cancels an operation the box runs for a "Search" of a column, with the
// column and text it was started for, and frees its status slot.
void cancelColumnOperation(ExcelGrid* grid, AsyncOperation*& operation, int32_t& column, WCHAR*& text,
                           int32_t& slot) {
    cancelOperation(operation);
    column = -1;
    std::free(text);
    text = nullptr;
    releaseSlot(grid, slot);
}

}  // namespace

void ReportSearchAllFailure(ExcelGrid* grid, int code, const char* errorText) {
    if (!grid) return;
    const std::string error = errorText ? errorText : "";
    if (mentionsMissingIndex(error.c_str())) {
        MessageBoxW(messageOwner(grid),
                    u"HMT index is not built for this column.\n\nFuzzy search requires HMT index.\nPlease go to "
                    u"Tools \u2192 Build HMT Index to build it first.",
                    u"Search Error - Missing Index", MB_ICONWARNING);
        return;
    }
    std::u16string wide = error.empty() ? u"Unknown error" : platform::ToUtf16(error);
    if (wide.size() > 511) wide.resize(511);
    char number[16];
    std::snprintf(number, sizeof(number), "%d", code);
    std::u16string message = u"Search operation failed:\n\n" + wide + u"\n\nError code: " + platform::ToUtf16(number);
    if (message.size() > 767) message.resize(767);
    MessageBoxW(messageOwner(grid), message.c_str(), u"Search Error", MB_ICONERROR);
}

void ClearSearchResults(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    std::free(box.searchResults);
    box.searchResults = nullptr;
    box.searchResultsCount = 0;
    box.currentIndex = 0;
}

void CancelColumnSearch(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    cancelColumnOperation(grid, box.columnSearchOperation, box.columnSearchColumn, box.columnSearchText,
                          box.columnSearchSlot);
}

void CancelSearchAll(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    cancelOperation(box.asyncSearchHandle);
    std::free(box.asyncSearchText);
    box.asyncSearchText = nullptr;
    freeSearchSlot(grid);
    box.searchRunning = 0;
}

namespace {

void freeColumnIndexSlot(ExcelGrid* grid) { releaseSlot(grid, grid->searchBox.columnIndexSlot); }

// Starts the basic index build of the column on the engine's worker, for a
// search of `text` to follow; a build of that column already running is
// followed instead. False when none could start.
bool startColumnIndexBuild(ExcelGrid* grid, int column, const WCHAR* text) {
    SearchBox& box = grid->searchBox;
    if (box.columnIndexOperation && box.columnIndexColumn != column) CancelSearchBasicIndexBuild(grid);
    if (!box.columnIndexOperation) {
        AsyncOperation* operation = nullptr;
        const int code = ss_build_basic_index_column_async(Grid_Engine(grid), column, &operation);
        if (code != 0 || !operation) {
            logEngineError(grid, "Basic index build", code);
            return false;
        }
        box.columnIndexOperation = operation;
        box.columnIndexColumn = column;
        box.columnIndexSlot = AllocateSlot(grid);
        if (box.columnIndexSlot >= 0) SetSlotLabel(grid, box.columnIndexSlot, u"Indexing");
        ensurePolling(grid, kIndexBuildPollMs);
    }
    std::free(box.columnIndexSearchText);
    box.columnIndexSearchText = copyText(text);
    box.columnIndexTypoCount = box.typoCount;
    Grid_InvalidateWindow(grid);
    return true;
}

int runSearch(ExcelGrid* grid, bool mayIndexInBackground);
// Steps after the engine answered a "Search" with displayed rows: the
// results of the searched column kept, stored, and the first one shown.
void takeSearchResults(ExcelGrid* grid, const WCHAR* text, int column, int typos,
                       const std::vector<SS_SearchResult>& found);
void finishColumnSearch(ExcelGrid* grid);
// Starts the search of the column (exact, or with `typos` typos) on the
// engine's worker, followed by a "Searching" status slot. False when it
// could not start.
bool startColumnSearch(ExcelGrid* grid, int column, int typos, const WCHAR* text, const char* utf8);

}  // namespace

void CancelSearchBasicIndexBuild(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    cancelColumnOperation(grid, box.columnIndexOperation, box.columnIndexColumn, box.columnIndexSearchText,
                          box.columnIndexSlot);
}

void PollSearchBasicIndexBuild(ExcelGrid* grid) {
    if (!grid || !grid->searchBox.columnIndexOperation) return;
    SearchBox& box = grid->searchBox;
    AsyncOperation* operation = box.columnIndexOperation;
    if (box.columnIndexSlot >= 0) SetSlotProgress(grid, box.columnIndexSlot, ss_async_get_progress(operation));
    if (!ss_async_is_complete(operation)) return;
    const int result = ss_async_get_result(operation);
    if (result != 0) logEngineError(grid, "Basic index build", result);
    ss_async_destroy(operation);
    box.columnIndexOperation = nullptr;
    freeColumnIndexSlot(grid);
    // The search the build was started for, unless the box has moved on.
    const WCHAR* text = inputText(box);
    const bool stillAsked = box.isActive && box.selectedColumn == box.columnIndexColumn &&
                            box.typoCount == box.columnIndexTypoCount && box.columnIndexSearchText && text &&
                            sameText(text, box.columnIndexSearchText);
    box.columnIndexColumn = -1;
    std::free(box.columnIndexSearchText);
    box.columnIndexSearchText = nullptr;
    Grid_InvalidateWindow(grid);
    // A column the engine could not index is searched without its index.
    if (stillAsked) runSearch(grid, false);
}

int PerformSearch(ExcelGrid* grid) { return runSearch(grid, true); }

namespace {

int runSearch(ExcelGrid* grid, bool mayIndexInBackground) {
    if (!grid || grid->fileLoading) return 0;
    SearchBox& box = grid->searchBox;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    const WCHAR* text = inputText(box);
    if (!handle || !text || !text[0]) return 0;
    SS_Range used{-1, -1, -1, -1};
    if (ss_get_used_range(handle, &used) == 0 && used.end_row == 0 && used.end_col == 0) {
        box.lastNavColumn = box.lastNavRow = -1;
        return 0;
    }
    std::unique_ptr<char[]> utf8 = toUtf8(text);
    if (!utf8) return 0;
    const int column = box.selectedColumn;
    if (column < 0) return 0;

    // Outdated results (rows or columns moved since, or the query was
    // edited) are not walked on: they are searched again.
    const bool changed = !box.lastSearchText || !sameText(text, box.lastSearchText) ||
                         box.typoCount != box.lastSearchTypoCount || column != box.lastSearchColumn ||
                         box.resultsOutdated;
    if (changed) {
        ClearSearchResults(grid);
        box.hasSearchResults = box.resultsOutdated = 0;
    }
    if (!changed && box.searchResults && box.searchResultsCount > 0) {
        box.currentIndex = (box.currentIndex + 1) % box.searchResultsCount;
        const SS_SearchResult& result = box.searchResults[box.currentIndex];
        if (!resultCellValid(grid, result)) {
            ClearSearchResults(grid);
            box.hasSearchResults = 0;
            return 0;
        }
        box.lastNavColumn = result.col;
        box.lastNavRow = result.row;
        SetSingleSelection(grid, result.col, result.row);
        InvalidateViewportCache(grid);
        if (ScrollToCell(grid, result.col, result.row)) callScrollCallback(grid);
        return 0;
    }

    // The column's index speeds the search up; a column the engine has no
    // type for gets none, and is searched without it. On a long table it is
    // built on the engine's worker, and the search answers once it is in
    // place; when that build did not give one, the column is searched
    // without it there too, never read whole on the window's thread.
    const bool longTable = used.end_row + 1 >= kBackgroundIndexRows;
    if (ss_has_column_index(handle, column) != 1) {
        if (longTable) {
            if (mayIndexInBackground && startColumnIndexBuild(grid, column, text)) return 0;
        } else {
            int code = ss_build_basic_index_column(handle, column);
            if (code != 0) logEngineError(grid, "Basic index build", code);
        }
    }
    const int typos = box.typoCount;
    // The same search already on its way is left to end.
    if (box.columnSearchOperation && box.columnSearchColumn == column && box.columnSearchTypoCount == typos &&
        box.columnSearchText && sameText(text, box.columnSearchText))
        return 0;
    // On a long table even an indexed column may have many candidate cells
    // to read (its index keys a text by a few of its characters): the
    // engine answers on its worker, and the window stays free.
    if (longTable) {
        if (!startColumnSearch(grid, column, typos, text, utf8.get())) box.lastNavColumn = box.lastNavRow = -1;
        return 0;
    }
    std::vector<SS_SearchResult> found(kSearchResultLimit);
    int count = 0;
    int code = 0;
    if (typos == 0) {
        SS_SearchOptions options = wholeCellOptions(column);
        code = ss_find_in_column(handle, utf8.get(), column, &options, found.data(), kSearchResultLimit, &count);
    } else {
        code = ss_fuzzy_search_in_column(handle, utf8.get(), column, kFuzzyMinimumSimilarity, SS_FUZZY_MODE_EXACT,
                                         typos, found.data(), kSearchResultLimit, &count);
    }
    if (code != 0) {
        logEngineError(grid, "Search", code);
        box.lastNavColumn = box.lastNavRow = -1;
        return 0;
    }
    count = std::clamp(count, 0, kSearchResultLimit);
    // This search returns displayed rows, which the box keeps.
    found.resize(static_cast<size_t>(count));
    takeSearchResults(grid, text, column, typos, found);
    return 0;
}

void takeSearchResults(ExcelGrid* grid, const WCHAR* text, int column, int typos,
                       const std::vector<SS_SearchResult>& found) {
    SearchBox& box = grid->searchBox;
    if (found.empty()) {
        box.lastSearchColumn = column;
        box.lastNavColumn = box.lastNavRow = -1;
        return;
    }
    std::vector<SS_SearchResult> kept;
    kept.reserve(found.size());
    for (const SS_SearchResult& result : found)
        if (keep(result, column, typos)) kept.push_back(result);
    if (kept.empty()) {
        box.lastNavColumn = box.lastNavRow = -1;
        return;
    }
    storeResults(box, kept);
    if (!box.searchResults) return;
    box.searchResultsAddedToCollection = 0;
    setLastSearchText(box, text);
    box.lastSearchColumn = column;
    box.lastSearchTypoCount = typos;

    const SS_SearchResult& first = box.searchResults[0];
    if (!resultCellValid(grid, first)) {
        box.lastNavColumn = box.lastNavRow = -1;
        return;
    }
    showResult(grid, first);
}

// Takes the results of the finished search of the engine's worker, when the
// box still asks for them: stored rows become displayed ones, rows hidden by
// a filter and hits at another distance than the typo count are left out,
// and at most as many are kept as a search keeps.
void finishColumnSearch(ExcelGrid* grid) {
    SearchBox& box = grid->searchBox;
    AsyncOperation* operation = box.columnSearchOperation;
    box.columnSearchOperation = nullptr;
    releaseSlot(grid, box.columnSearchSlot);
    std::unique_ptr<WCHAR, decltype(&std::free)> searched(box.columnSearchText, &std::free);
    box.columnSearchText = nullptr;
    const int column = box.columnSearchColumn;
    const int typos = box.columnSearchTypoCount;
    box.columnSearchColumn = -1;
    const int result = ss_async_get_result(operation);
    if (result != 0) logEngineError(grid, "Search", result);
    std::vector<SS_SearchResult> found;
    int count = 0;
    if (result == 0) {
        found.resize(kSearchAllResultLimit);
        if (ss_async_get_search_results(operation, found.data(), kSearchAllResultLimit, &count) != 0) count = 0;
    }
    ss_async_destroy(operation);
    Grid_InvalidateWindow(grid);
    const WCHAR* text = inputText(box);
    const bool stillAsked = searched && text && sameText(text, searched.get()) && box.selectedColumn == column &&
                            box.typoCount == typos;
    if (!stillAsked) return;
    // Rows or columns moved after it started: its places are not today's.
    if (box.columnSearchLayout != box.layoutChanges) {
        runSearch(grid, true);
        return;
    }
    if (result != 0) {
        box.lastNavColumn = box.lastNavRow = -1;
        return;
    }
    std::vector<SS_SearchResult> shown;
    for (int i = 0; i < std::clamp(count, 0, kSearchAllResultLimit) &&
                    shown.size() < static_cast<size_t>(kSearchResultLimit);
         ++i) {
        SS_SearchResult hit = found[static_cast<size_t>(i)];
        if (!keep(hit, column, typos)) continue;
        hit.row = Grid_PhysicalToLogicalRow(grid, hit.row);
        if (hit.row >= 0) shown.push_back(hit);
    }
    takeSearchResults(grid, text, column, typos, shown);
}

bool startColumnSearch(ExcelGrid* grid, int column, int typos, const WCHAR* text, const char* utf8) {
    SearchBox& box = grid->searchBox;
    CancelColumnSearch(grid);
    AsyncOperation* operation = nullptr;
    int code = 0;
    if (typos == 0) {
        // The first hits are all a search keeps (a filter may hide some).
        SS_SearchOptions options = wholeCellOptions(column);
        code = ss_find_in_column_first_async(Grid_Engine(grid), utf8, column, &options, kSearchAllResultLimit,
                                             &operation);
    } else {
        code = ss_fuzzy_search_in_column_first_async(Grid_Engine(grid), utf8, column, kFuzzyMinimumSimilarity,
                                                     SS_FUZZY_MODE_EXACT, typos, kSearchAllResultLimit, &operation);
    }
    if (code != 0 || !operation) {
        logEngineError(grid, "Search", code);
        return false;
    }
    box.columnSearchOperation = operation;
    box.columnSearchColumn = column;
    box.columnSearchLayout = box.layoutChanges;
    box.columnSearchTypoCount = typos;
    box.columnSearchText = copyText(text);
    box.columnSearchSlot = AllocateSlot(grid);
    if (box.columnSearchSlot >= 0) SetSlotLabel(grid, box.columnSearchSlot, u"Searching");
    ensurePolling(grid, kIndexBuildPollMs);
    Grid_InvalidateWindow(grid);
    return true;
}

}  // namespace

void PollColumnSearch(ExcelGrid* grid) {
    if (!grid || !grid->searchBox.columnSearchOperation) return;
    SearchBox& box = grid->searchBox;
    AsyncOperation* operation = box.columnSearchOperation;
    if (box.columnSearchSlot >= 0) SetSlotProgress(grid, box.columnSearchSlot, ss_async_get_progress(operation));
    if (ss_async_is_complete(operation)) finishColumnSearch(grid);
}

void SearchAll(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    const WCHAR* text = inputText(box);
    if (!handle || !text || !text[0]) return;
    box.searchResultsAddedToCollection = 0;
    std::unique_ptr<char[]> utf8 = toUtf8(text);
    if (!utf8) return;
    ss_search_set_include_hidden_rows(handle, 1);
    ClearSearchResults(grid);
    const int column = box.selectedColumn;
    if (column < 0) return;
    SS_Range used{};
    if (ss_get_used_range(handle, &used) != 0) return;
    ss_clear_selection(handle);
    box.selectedResultRows.clear();
    grid->currentColumn = -1;
    grid->rangeSelected = 0;
    Grid_RefreshSelectionRanges(grid);
    if (grid->hwnd) {
        InvalidateRect(grid->hwnd, nullptr, FALSE);
        UpdateWindow(grid->hwnd);
    }
    CancelSearchAll(grid);

    const int typos = box.typoCount;
    AsyncOperation* operation = nullptr;
    int code = 0;
    if (typos >= 1 && typos <= 3) {
        if (ss_has_hmt_index(handle, column) != 1) {
            MessageBoxW(messageOwner(grid),
                        u"HMT index is not built for this column.\n\nPlease click the 'Build Index' button first\nto "
                        u"build the index before searching.",
                        u"Missing Index", MB_ICONWARNING);
            box.hmtIndexExists = 0;
            return;
        }
        code = ss_fuzzy_search_in_column_async(handle, utf8.get(), column, -1.0, SS_FUZZY_MODE_EXACT, typos,
                                               &operation);
    } else {
        // The first hits in row order are all the box takes: the engine
        // stops reading once it has them.
        SS_SearchOptions options = wholeCellOptions(column);
        code = ss_find_in_column_first_async(handle, utf8.get(), column, &options, kSearchAllResultLimit, &operation);
    }
    if (code != 0 || !operation) {
        logEngineError(grid, "Search All", code);
        return;
    }
    box.asyncSearchHandle = operation;
    box.searchRunning = 1;
    box.searchStartTick = GetTickCount();
    box.asyncSearchLayout = box.layoutChanges;
    box.asyncSearchColumn = column;
    box.asyncSearchTypoCount = typos;
    std::free(box.asyncSearchText);
    box.asyncSearchText = copyText(text);
    box.asyncSearchSlot = AllocateSlot(grid);
    if (box.asyncSearchSlot >= 0) SetSlotLabel(grid, box.asyncSearchSlot, u"Searching");
    ensurePolling(grid, kSearchPollMs);
    Grid_InvalidateWindow(grid);
}

void OnAsyncSearchComplete(ExcelGrid* grid) {
    if (!grid || !grid->searchBox.asyncSearchHandle) return;
    SearchBox& box = grid->searchBox;
    AsyncOperation* operation = box.asyncSearchHandle;
    const int searchedColumn = box.asyncSearchColumn;
    const int searchedTypos = box.asyncSearchTypoCount;
    std::unique_ptr<WCHAR, decltype(&std::free)> searchedText(box.asyncSearchText, &std::free);
    box.asyncSearchText = nullptr;

    const int result = ss_async_get_result(operation);
    if (result != 0) {
        const char* error = ss_get_last_error(Grid_Engine(grid));
        std::string errorText = error ? error : "";
        ss_async_destroy(operation);
        box.asyncSearchHandle = nullptr;
        freeSearchSlot(grid);
        box.searchRunning = 0;
        ReportSearchAllFailure(grid, result, errorText.c_str());
        return;
    }

    // Rows or columns moved after it started: its places are not today's.
    // The same "Search All", when the box still asks for it, is made again.
    if (box.asyncSearchLayout != box.layoutChanges) {
        ss_async_destroy(operation);
        box.asyncSearchHandle = nullptr;
        freeSearchSlot(grid);
        box.searchRunning = 0;
        const WCHAR* text = inputText(box);
        if (box.isActive && searchedText && text && sameText(text, searchedText.get()) &&
            box.typoCount == searchedTypos && box.selectedColumn == searchedColumn)
            SearchAll(grid);
        return;
    }

    std::vector<SS_SearchResult> found;
    int count = 0;
    bool fetched = false;
    try {
        found.resize(kSearchAllResultLimit);
        fetched = ss_async_get_search_results(operation, found.data(), kSearchAllResultLimit, &count) == 0;
    } catch (const std::bad_alloc&) {
        fetched = false;
    }
    ss_async_destroy(operation);
    box.asyncSearchHandle = nullptr;
    freeSearchSlot(grid);
    if (!fetched) {
        box.searchRunning = 0;
        return;
    }
    count = std::clamp(count, 0, kSearchAllResultLimit);
    if (count == 0) {
        box.hasSearchResults = box.resultsOutdated = 0;
        box.searchRunning = 0;
        return;
    }

    // Background searches answer with stored (physical) rows and look at
    // hidden rows too: the box keeps displayed rows, and a hit on a hidden
    // row is neither selected, moved to nor scrolled to.
    ClearSearchResults(grid);
    std::vector<SS_SearchResult> kept;
    std::vector<int32_t> physicalRows;
    kept.reserve(static_cast<size_t>(count));
    physicalRows.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        SS_SearchResult hit = found[i];
        if (!keep(hit, searchedColumn, searchedTypos)) continue;
        int logical = Grid_PhysicalToLogicalRow(grid, hit.row);
        if (logical < 0) continue;
        physicalRows.push_back(hit.row);
        hit.row = logical;
        kept.push_back(hit);
    }
    if (kept.empty()) {
        box.hasSearchResults = box.resultsOutdated = 0;
        box.searchRunning = 0;
        return;
    }
    storeResults(box, kept);
    if (!box.searchResults) {
        box.hasSearchResults = 0;
        box.searchRunning = 0;
        return;
    }
    setLastSearchText(box, searchedText.get());

    SS_Range used{};
    if (!grid->collectionFilterActive && ss_get_used_range(Grid_Engine(grid), &used) == 0) {
        // A set of the rows taken, not a flag for every row of the table:
        // on a long table that alone took tens of milliseconds.
        std::vector<int32_t> rows;
        rows.reserve(kept.size());
        std::unordered_set<int32_t> seen;
        seen.reserve(kept.size());
        const int32_t rowCount = std::max(Grid_GetLogicalRowCount(grid), 1);
        for (const SS_SearchResult& hit : kept) {
            if (hit.row >= rowCount || !seen.insert(hit.row).second) continue;
            rows.push_back(hit.row);
        }
        if (!rows.empty()) ss_select_rows(Grid_Engine(grid), rows.data(), static_cast<int32_t>(rows.size()));
        box.selectedResultRows = std::move(rows);
        Grid_RefreshSelectionRanges(grid);
    }

    ScrollToCell(grid, kept[0].col, kept[0].row);
    for (size_t i = 0; i < kept.size(); ++i)
        if (!AnimationSystem_Add(grid, kept[i].col, physicalRows[i], 0, kSearchAllHighlightMs) &&
            grid->animations.count >= grid->animations.capacity)
            break;
    Grid_InvalidateWindow(grid);
    box.searchRunning = 0;
}

namespace {

int stepResult(ExcelGrid* grid, int direction) {
    if (!grid) return 0;
    SearchBox& box = grid->searchBox;
    if (!box.searchResults || box.searchResultsCount <= 0) return 0;
    const WCHAR* text = inputText(box);
    if (!box.lastSearchText || !sameText(text ? text : u"", box.lastSearchText) || box.resultsOutdated)
        return PerformSearch(grid);
    const int n = box.searchResultsCount;
    box.currentIndex = ((box.currentIndex + direction) % n + n) % n;
    const SS_SearchResult& result = box.searchResults[box.currentIndex];
    if (resultCellValid(grid, result)) showResult(grid, result);
    return 0;
}

}  // namespace

int GoToNextSearchResult(ExcelGrid* grid) { return stepResult(grid, 1); }

int GoToPreviousSearchResult(ExcelGrid* grid) { return stepResult(grid, -1); }

namespace {

// Whether the engine's selection is still the rows "Search All" selected
// (no click or key has chosen something else since).
bool selectionIsSearchAlls(ExcelGrid* grid) {
    const std::vector<int32_t>& rows = grid->searchBox.selectedResultRows;
    if (rows.empty() || !Grid_Engine(grid)) return false;
    std::vector<int32_t> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    return Grid_GetSelectedLogicalRows(grid) == sorted;
}

// "Search All"'s selection after rows moved: `moved` maps a displayed row to
// where it is now (-1: gone); without it the selection goes.
void followSelectedResultRows(ExcelGrid* grid, const std::function<int32_t(int32_t)>& moved) {
    SearchBox& box = grid->searchBox;
    if (!selectionIsSearchAlls(grid)) {
        box.selectedResultRows.clear();
        return;
    }
    std::vector<int32_t> rows;
    if (moved) {
        rows.reserve(box.selectedResultRows.size());
        for (int32_t row : box.selectedResultRows)
            if (const int32_t now = moved(row); now >= 0) rows.push_back(now);
    }
    SS_Spreadsheet* handle = Grid_Engine(grid);
    ss_clear_selection(handle);
    if (!rows.empty()) ss_select_rows(handle, rows.data(), static_cast<int32_t>(rows.size()));
    Grid_RefreshSelectionRanges(grid);
    box.selectedResultRows = std::move(rows);
}

}  // namespace

namespace {

// The steps every change of the table's layout takes: results outdated,
// their highlights gone, searches on the worker to be made again.
void markLayoutChanged(ExcelGrid* grid) {
    SearchBox& box = grid->searchBox;
    ++box.layoutChanges;
    if (box.hasSearchResults) box.resultsOutdated = 1;
    box.lastNavColumn = box.lastNavRow = -1;
    // The cells they lit up hold other values now.
    AnimationSystem_Clear(grid);
    if (box.isActive) InvalidateMainWindow();
}

// The box's column and the columns its searches on the engine's worker
// were started for go with the columns they named. Rows stay as they are,
// and with them "Search All"'s selection of whole rows.
void followColumns(ExcelGrid* grid, int (*follow)(int column, int a, int b), int a, int b) {
    SearchBox& box = grid->searchBox;
    box.columnSearchColumn = follow(box.columnSearchColumn, a, b);
    box.columnIndexColumn = follow(box.columnIndexColumn, a, b);
    box.asyncSearchColumn = follow(box.asyncSearchColumn, a, b);
    box.hmtBuildColumn = follow(box.hmtBuildColumn, a, b);
    const int column = follow(box.selectedColumn, a, b);
    if (column != box.selectedColumn) SetSearchColumn(grid, column);
    // Results of a column that went out are of no column now.
    if (column < 0) {
        ClearSearchResults(grid);
        box.hasSearchResults = box.resultsOutdated = 0;
    }
    markLayoutChanged(grid);
}

}  // namespace

void SearchBox_OnRowsShifted(ExcelGrid* grid, int at, int delta) {
    if (!grid) return;
    // Under a filter the displayed rows of the inserted or deleted ones
    // are not known here: the selection goes.
    const bool known = delta != 0 && !grid->filterActive && !grid->collectionFilterActive;
    followSelectedResultRows(grid, known ? [at, delta](int32_t row) { return Grid_IndexAfterShift(row, at, delta); }
                                         : std::function<int32_t(int32_t)>());
    markLayoutChanged(grid);
}

void SearchBox_OnLayoutChanged(ExcelGrid* grid) {
    if (!grid) return;
    // Rows may have moved in ways not told: "Search All"'s selection, when
    // still made, holds other rows now.
    if (!grid->searchBox.selectedResultRows.empty()) followSelectedResultRows(grid, nullptr);
    markLayoutChanged(grid);
}

void SearchBox_OnColumnsShifted(ExcelGrid* grid, int at, int delta) {
    if (grid && delta != 0) followColumns(grid, Grid_IndexAfterShift, at, delta);
}

void SearchBox_OnColumnMoved(ExcelGrid* grid, int from, int to) {
    if (grid && from != to) followColumns(grid, Grid_IndexAfterMove, from, to);
}

void StartSearchColumnIndexBuild(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    const int column = box.selectedColumn;
    AsyncOperation* operation = nullptr;
    if (!handle || column < 0 || ss_build_hmt_index_column_async(handle, column, &operation) != 0 || !operation) {
        MessageBoxW(messageOwner(grid), u"Failed to start HMT index building.", u"Error", MB_ICONERROR);
        return;
    }
    box.hmtBuildOperation = operation;
    box.hmtBuildColumn = column;
    box.hmtIndexBuilding = 1;
    box.hmtBuildProgress = 0;
    box.hmtBuildRowsProcessed = box.hmtBuildTotalRows = 0;
    box.hmtBuildSlot = AllocateSlot(grid);
    if (box.hmtBuildSlot >= 0) {
        char label[64];
        std::snprintf(label, sizeof(label), "HMT Index Col %d", column + 1);
        SetSlotLabelAscii(grid, box.hmtBuildSlot, label);
    }
    ensurePolling(grid, kIndexBuildPollMs);
    Grid_InvalidateWindow(grid);
}

void PollSearchColumnIndexBuild(ExcelGrid* grid) {
    if (!grid) return;
    SearchBox& box = grid->searchBox;
    if (!box.hmtIndexBuilding || !box.hmtBuildOperation) return;
    AsyncOperation* operation = box.hmtBuildOperation;
    box.hmtBuildProgress = ss_async_get_progress(operation);
    box.hmtBuildRowsProcessed = ss_async_get_rows_processed(operation);
    box.hmtBuildTotalRows = ss_async_get_total_rows(operation);
    if (box.hmtBuildSlot >= 0) SetSlotProgress(grid, box.hmtBuildSlot, box.hmtBuildProgress);
    if (!ss_async_is_complete(operation)) return;
    const int result = ss_async_get_result(operation);
    ss_async_destroy(operation);
    const int column = box.hmtBuildColumn;
    box.hmtBuildOperation = nullptr;
    box.hmtIndexBuilding = 0;
    box.hmtBuildColumn = -1;
    if (box.hmtBuildSlot >= 0) FreeSlot(grid, box.hmtBuildSlot);
    box.hmtBuildSlot = -1;
    // The index went with its column if columns moved meanwhile: the engine
    // says whether the box's column has one now.
    if (result == 0) UpdateHMTIndexStatus(grid);
    else Log_Write(LOG_LEVEL_WARN, "[Search] Fuzzy index build of column %d failed (%d)\n", column, result);
    Grid_InvalidateWindow(grid);
}
