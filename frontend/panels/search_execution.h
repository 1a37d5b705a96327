#pragma once
// What the search box's buttons and keys run: the "Search" of one column
// (exact or with a chosen number of typos; on a long table a column without
// index is indexed on the engine's worker first, and the search itself runs
// there too), the background "Search All" (its status slot follows the
// engine's progress), moving between results with wrap-around, and the
// column's fuzzy index build started from the box. Rows in the box's results
// are the grid's displayed (logical) rows. UI thread only.

struct ExcelGrid;

constexpr int kSearchResultLimit = 500;
constexpr int kSearchAllResultLimit = 10000;
constexpr int kSearchHighlightMs = 6000;
constexpr int kSearchAllHighlightMs = 10000;

int PerformSearch(ExcelGrid* grid);
void SearchAll(ExcelGrid* grid);
void OnAsyncSearchComplete(ExcelGrid* grid);
int GoToNextSearchResult(ExcelGrid* grid);
int GoToPreviousSearchResult(ExcelGrid* grid);

// "Build Index": starts the fuzzy index build of the box's column.
void StartSearchColumnIndexBuild(ExcelGrid* grid);
// Reads the build's progress into the box and ends it once complete.
void PollSearchColumnIndexBuild(ExcelGrid* grid);
// Follows the basic index build a "Search" of a long table's column started:
// its progress in its status slot and, once the index is in place, the
// search, when the box still asks for it. Timer 4 of the table control.
void PollSearchBasicIndexBuild(ExcelGrid* grid);
// Cancels that build and frees its status slot; no search follows.
void CancelSearchBasicIndexBuild(ExcelGrid* grid);
// Follows a "Search" running on the engine's worker: its progress in its
// "Searching" status slot and, once done, its results, when the box still
// asks for them. Timer 4 of the table control.
void PollColumnSearch(ExcelGrid* grid);
// Cancels that search and frees its status slot.
void CancelColumnSearch(ExcelGrid* grid);
// Cancels a running "Search All" and frees its status slot.
void CancelSearchAll(ExcelGrid* grid);
// The message box of a failed "Search All": a missing fuzzy index, or the
// engine's text ("Unknown error" without one) with the code.
void ReportSearchAllFailure(ExcelGrid* grid, int code, const char* errorText);
// Frees the results (count and current index 0).
void ClearSearchResults(ExcelGrid* grid);
