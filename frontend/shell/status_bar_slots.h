#pragma once
// The three background-operation slots of a grid, and what the status bar and
// the fuzzy-index manager read of the grid they are bound to. The grid record
// is read in one place, a reader that fills a GridStatusInfo from it; tests
// may put a reader of their own in its place. UI thread only.

#include <cstddef>
#include <cstdint>

#include "platform/base_types.h"

struct ExcelGrid;

constexpr int kAsyncOperationSlotCount = 3;
// Label and result texts hold at most this many units, the terminator included.
constexpr int kAsyncOperationSlotTextUnits = 32;

struct AsyncOperationSlot {
    float progress;  // 0..1
    WCHAR label[kAsyncOperationSlotTextUnits];
    int32_t active;  // only active slots are drawn
    DWORD startTick;
    DWORD endTick;
    WCHAR result[kAsyncOperationSlotTextUnits];
    int32_t completed;
    // Work on a thread beside the window's (grid/work_beside_window.h): its
    // progress shows here alone and the window draws what it made at its end.
    int32_t besideWindow;
};

// A view of one grid, valid until the grid changes or goes.
struct GridStatusInfo {
    int32_t colCount;
    int32_t rowCount;
    float zoom;                    // 1.0 = 100 %
    int32_t hasSpreadsheet;        // an engine handle is attached
    int32_t fileLoading;           // a file is being loaded into the grid
    void* spreadsheet;             // the grid's SpreadsheetClient, or null
    AsyncOperationSlot* slots;     // the grid's kAsyncOperationSlotCount slots, or null
    int32_t* asyncOperationCount;  // the number of active slots, or null
    const WCHAR* notice;           // a notice to show before the counts, or null
};

using GridStatusReader = bool (*)(ExcelGrid* grid, GridStatusInfo* out);

// Replaces the reader; null restores the one that reads the grid record.
void GridStatus_SetReader(GridStatusReader reader);
// Fills *out from the grid; false (and *out zeroed) for a null grid or out,
// or when the reader refuses.
bool GridStatus_Read(ExcelGrid* grid, GridStatusInfo* out);

// Copies ASCII text (as made by snprintf) into a UTF-16 buffer, cut to fit
// and terminated; returns the length copied.
size_t CopyAsciiToWide(const char* text, WCHAR* buffer, size_t capacity);
