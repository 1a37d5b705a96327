#pragma once
// The front end's thin layer over the engine's C interface: one client per
// table control holds one engine handle; the SpreadsheetWrapper_* functions
// convert UTF-16 text to and from the engine's UTF-8, answer 1 (success) or
// 0 (failure), keep the engine's error text in one process-wide last error
// and keep the client's modified flag.
//
// User-interface thread only: the scratch buffers, the last error, the
// instance counter and the flags are process-wide and unguarded. A text
// returned in a scratch buffer stays valid until the next conversion of the
// same direction. Several functions take (column, row) where the C interface
// takes (row, column); rows pass through unchanged (logical rows while a
// filter is active).

#include <cstddef>
#include <cstdint>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "platform/base_types.h"

struct SpreadsheetClient {
    SS_Spreadsheet* handle;  // owned; released by SpreadsheetWrapper_Destroy
    int32_t valid;           // 1 once the handle was created
    int32_t hasData;         // 1 once a loaded file's data is in the grid
    int32_t modified;        // set by every successful change through the wrapper
    int32_t reserved;
};

// Start-up and clients.
int SpreadsheetWrapper_GlobalInit();
int SpreadsheetWrapper_IsInitialized();
SpreadsheetClient* SpreadsheetWrapper_Create();
void SpreadsheetWrapper_Destroy(SpreadsheetClient* client);
// The number of live clients.
int SpreadsheetWrapper_GetInstanceCount();

// The engine's cell cache.
void SpreadsheetWrapper_SetCacheSize(SpreadsheetClient* client, size_t entries);
void SpreadsheetWrapper_ClearCache(SpreadsheetClient* client);

// Cells: the text in the UTF-16 scratch buffer (empty text on any failure);
// a null text clears the cell.
LPCWSTR SpreadsheetWrapper_GetCellText(SpreadsheetClient* client, int column, int row);
int SpreadsheetWrapper_SetCellText(SpreadsheetClient* client, int column, int row, LPCWSTR text);
int SpreadsheetWrapper_ClearCell(SpreadsheetClient* client, int column, int row);

// Column filters.
int SpreadsheetWrapper_ApplyTextFilter(SpreadsheetClient* client, int column, LPCWSTR pattern);
// The same pattern applied on an engine worker: 1 with the operation in *out
// (the caller follows it and destroys it), 0 when it could not start.
int SpreadsheetWrapper_StartTextFilter(SpreadsheetClient* client, int column, LPCWSTR pattern, AsyncOperation** out);
// What SpreadsheetWrapper_ApplyTextFilter answers, for the result of an
// ended background filter: the client marked modified, or the engine's message kept.
int SpreadsheetWrapper_EndTextFilter(SpreadsheetClient* client, int result);
int SpreadsheetWrapper_ClearFilter(SpreadsheetClient* client, int column);
int SpreadsheetWrapper_ClearAllFilters(SpreadsheetClient* client);

// Undo history.
int SpreadsheetWrapper_Undo(SpreadsheetClient* client);
int SpreadsheetWrapper_Redo(SpreadsheetClient* client);
bool SpreadsheetWrapper_CanUndo(SpreadsheetClient* client);
bool SpreadsheetWrapper_CanRedo(SpreadsheetClient* client);

// A grid's undo history through its client: false without a client, with
// nothing to undo or redo, or when the engine fails. Undo and Redo then drop
// the grid's cached cells and its selection.
struct ExcelGrid;
bool Grid_CanUndo(ExcelGrid* grid);
bool Grid_CanRedo(ExcelGrid* grid);
bool Grid_Undo(ExcelGrid* grid);
bool Grid_Redo(ExcelGrid* grid);

// Files: every row, or the rows the filters let through.
int SpreadsheetWrapper_ExportCSV(SpreadsheetClient* client, LPCWSTR path);
int SpreadsheetWrapper_ExportCSVFiltered(SpreadsheetClient* client, LPCWSTR path);
// The rows the visible-rows export writes and the rows of the whole table;
// 0 with the last error set when the engine cannot count them.
int SpreadsheetWrapper_CountRowsToSave(SpreadsheetClient* client, int64_t* shown, int64_t* total);
// Either export on an engine worker (ss_save_csv_async); 1 with the
// operation in *out, 0 with the last error set.
int SpreadsheetWrapper_StartSaveCSV(SpreadsheetClient* client, LPCWSTR path, bool visibleRowsOnly, AsyncOperation** out);
// The failed save's own message (naming the file and the reason) as the
// last error; the operation is still alive.
void SpreadsheetWrapper_TakeSaveError(AsyncOperation* save);

// Extent of the table.
int GetSheetDimensions(SpreadsheetClient* client, int* rows, int* columns);
// The used range's end + 1; for an empty sheet the sheet's dimensions; 0 on failure.
int GetRowCount(SpreadsheetClient* client);
int GetColumnCount(SpreadsheetClient* client);
// 1 with the merged region holding the cell; 0 with the outputs left as
// (row, column, 0, 0).
int SpreadsheetWrapper_GetMergedRegion(SpreadsheetClient* client, int row, int column, int* topRow,
                                       int* leftColumn, int* rowSpan, int* columnSpan);

// The process-wide last error (UTF-16, at most 2047 units). Setting it from a
// null text empties it; a text that is not UTF-8 leaves it unchanged.
LPCWSTR SpreadsheetWrapper_GetLastError();
void SpreadsheetWrapper_SetLastError(const char* text);

// Conversions into the scratch buffers; null for a null text or a failed
// conversion (malformed UTF-8, a lone surrogate).
LPCWSTR SpreadsheetWrapper_Utf8ToWide(const char* text);
const char* SpreadsheetWrapper_WideToUtf8(LPCWSTR text);

// Orders 32-bit integers from largest to smallest (a qsort comparison).
int CompareIntDescending(const void* a, const void* b);
