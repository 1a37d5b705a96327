#pragma once
// The search box: a panel docked along the bottom of the table control, drawn
// over the grid. It holds the search input, the searched column, the
// "Search" / "Previous" / "Search All" buttons, the result count, the typo
// count buttons 0..3, the collection buttons and a close button. What the
// buttons run lives in search_execution.h. UI thread only.

#include <cstdint>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "panels/text_field.h"
#include "platform/base_types.h"

struct ExcelGrid;
class ID2D1RenderTarget;
class ID2D1SolidColorBrush;
class IDWriteTextFormat;

typedef void (*SearchBoxCloseCallback)(void* context);

struct SearchBox {
    int32_t isActive;
    float x, y, width, height;  // DIPs, table-control coordinates
    TextField* searchInput;     // owned
    int32_t prevHover, closeHover;
    int32_t lastNavColumn, lastNavRow;  // the cell last moved to (logical row), -1 = none
    SS_SearchResult* searchResults;     // owned, searchResultsCount entries (logical rows), null when none
    int32_t searchResultsCount;
    int32_t currentIndex;
    WCHAR* lastSearchText;  // owned, may be null
    int32_t lastSearchColumn;
    int32_t lastSearchTypoCount;
    int32_t selectedColumn;
    float containerWidth, containerHeight;
    int32_t typoCount;  // 0 = exact
    int32_t typoHover;
    float dockedPanelHeight;
    int32_t searchHover, allHover;
    int32_t hmtIndexExists;
    int32_t isTextColumn;
    int32_t hmtIndexBuilding;
    AsyncOperation* hmtBuildOperation;
    int32_t hmtBuildColumn;
    float hmtBuildProgress;
    int32_t hmtBuildRowsProcessed, hmtBuildTotalRows;
    int32_t hmtBuildSlot;
    int32_t hasSearchResults;
    int32_t resultsOutdated;
    int32_t searchResultsAddedToCollection;
    int32_t addCollectionHover, showCollectionHover, clearCollectionHover;
    IDWriteTextFormat* textFormat;          // owned
    IDWriteTextFormat* centeredTextFormat;  // owned
    ID2D1SolidColorBrush* brush;            // owned
    AsyncOperation* asyncSearchHandle;      // the running "Search All"
    int32_t asyncSearchSlot;
    int32_t searchRunning;
    DWORD searchStartTick;
    UINT_PTR caretTimerId;
    SearchBoxCloseCallback closeCallback;
    void* closeCallbackContext;
    // What the running "Search All" searched: the box may move to another
    // column, typo count or text before it completes.
    int32_t asyncSearchColumn;
    int32_t asyncSearchTypoCount;
    WCHAR* asyncSearchText;  // owned, may be null
    // The basic index of a long table's column, built on the engine's worker
    // for a "Search" of it; the search runs once it is in place, when the box
    // still asks for it (same column, text and typo count).
    AsyncOperation* columnIndexOperation;
    int32_t columnIndexColumn;
    int32_t columnIndexSlot;
    int32_t columnIndexTypoCount;
    WCHAR* columnIndexSearchText;  // owned, may be null
    // A "Search" of a long table's column running on the engine's worker
    // (exact or with typos: on a long table even an indexed column's
    // candidates may be many to read); its results are taken when the box
    // still asks for them (same column, text and typo count).
    AsyncOperation* columnSearchOperation;
    int32_t columnSearchColumn;
    int32_t columnSearchSlot;
    WCHAR* columnSearchText;  // owned, may be null
    int32_t columnSearchTypoCount;
    // Raised whenever rows or columns of the table change place (an edit,
    // its undo or redo). A search on the engine's worker that started at
    // another count answers with places that have moved since: it is made
    // again.
    uint32_t layoutChanges;
    uint32_t columnSearchLayout;  // layoutChanges as the column's search started
    uint32_t asyncSearchLayout;   // layoutChanges as "Search All" started
    // The rows "Search All" selected (displayed rows, ascending as taken):
    // while the engine's selection is still theirs, it goes with them when
    // rows go in or out before them, and goes when rows move otherwise.
    std::vector<int32_t> selectedResultRows;
};

constexpr UINT_PTR IDT_SEARCH_CARET = 1;

// The panel's inner layout in DIPs, computed afresh for every paint, click
// and move.
struct SearchBoxRect {
    float left, top, width, height;
};
struct SearchBoxLayout {
    SearchBoxRect input, columnLabel, columnBox, searchButton, prevButton, allButton, resultCount, typoLabel;
    SearchBoxRect typoButtons[4];
    float collectionLeft, collectionTop, collectionHeight;
    SearchBoxRect closeButton;
};

void InitSearchBox(ExcelGrid* grid);
void OpenSearchBox(ExcelGrid* grid);
void CloseSearchBox(ExcelGrid* grid);
void SetSearchBoxCloseCallback(ExcelGrid* grid, SearchBoxCloseCallback callback, void* context);
void SetSearchColumn(ExcelGrid* grid, int column);
void UpdateHMTIndexStatus(ExcelGrid* grid);
void LayoutSearchBox(ExcelGrid* grid, float width, float height);
int HitTestSearchBox(ExcelGrid* grid, float x, float y);
void OnSearchBoxChar(ExcelGrid* grid, WCHAR ch);
void OnSearchBoxKeyDown(ExcelGrid* grid, UINT vk);
void OnSearchBoxMouseDown(ExcelGrid* grid, float x, float y);
void OnSearchBoxMouseMove(ExcelGrid* grid, float x, float y);
void OnSearchBoxMouseUp(ExcelGrid* grid);
void OnSearchBoxRightClick(ExcelGrid* grid, float x, float y, HWND tableWindow);
void DrawSearchBox(ID2D1RenderTarget* target, ExcelGrid* grid);

SearchBoxLayout SearchBox_GetLayout(const ExcelGrid* grid);
// The column's letters ("A".."ZZ"), "---" outside the grid's columns.
void SearchBox_FormatColumn(const ExcelGrid* grid, int column, WCHAR* buffer, int capacity);
// The column has text but no fuzzy index yet: "Search" offers "Build Index".
bool SearchBox_ColumnNeedsIndex(const ExcelGrid* grid);
// The "Search" button's caption ("Search", "Build Index", "Indexing %d%%");
// true when the button is enabled.
bool SearchBox_GetSearchCaption(const ExcelGrid* grid, WCHAR* buffer, int capacity);

// Steps of the grid's life.
void SearchBox_OnColumnHeaderClick(ExcelGrid* grid, int column);  // -1: the column selection was removed
// Rows or columns of the table changed place (an insert, delete or move, or
// the undo or redo of one): the results are outdated (the next "Search"
// searches again), their highlights go, and a search on the engine's worker
// is made again when it ends.
void SearchBox_OnLayoutChanged(ExcelGrid* grid);
// The same for `delta` displayed rows that went in before `at` (delta above
// 0) or out from `at` (below 0), where "Search All"'s selection goes with
// its rows.
void SearchBox_OnRowsShifted(ExcelGrid* grid, int at, int delta);
// The same for columns that went in (delta above 0) or out (below 0) at
// `at`, or one that moved: the box's column goes with the column it named
// (none once that went out).
void SearchBox_OnColumnsShifted(ExcelGrid* grid, int at, int delta);
void SearchBox_OnColumnMoved(ExcelGrid* grid, int from, int to);
void SearchBox_RecreateTextFormats(ExcelGrid* grid);
void SearchBox_OnGridReset(ExcelGrid* grid);
// Cancels and destroys every operation the box holds (before the engine handle goes).
void SearchBox_ReleaseOperations(ExcelGrid* grid);
void SearchBox_Destroy(ExcelGrid* grid);
// Timer 4 of the table control: takes finished "Search All" results and follows
// an index build started from the box, open or closed. True while the box
// still holds an operation.
bool SearchBox_OnPollTimer(ExcelGrid* grid);
// Timer 1 of the table control: whether the caret needs a repaint.
bool SearchBox_WantsCaretRepaint(const ExcelGrid* grid);
// Whether a status slot is one of the box's operations; `shownInBox` tells
// whether the open box shows that operation's state (a "Search All"'s mark,
// the percentage of its fuzzy index build), which then needs the box drawn
// again as it runs. A search of the column or its basic index build shows
// in the status bar alone.
bool SearchBox_OwnsSlot(const ExcelGrid* grid, int slot, bool* shownInBox);
