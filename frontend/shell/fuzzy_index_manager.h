#pragma once
// The main window's bookkeeping of fuzzy text indexes: bound to one table's
// engine client, it knows for up to 256 columns their letters, whether they
// look like text columns and whether they have a fuzzy index, and it starts a
// column's build in one of the grid's operation slots so that the status bar
// shows its progress. Callers run on the UI thread; the lock guards the
// record's own fields.

#include <cstdint>
#include <mutex>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "platform/base_types.h"
#include "shell/spreadsheet_wrapper.h"
#include "shell/status_bar_slots.h"

constexpr int kHMTMaxColumns = 256;

struct HMTColumnState {
    int32_t column;
    WCHAR label[8];        // "A".."Z", then "AA".."IV"
    uint8_t isTextColumn;  // at least half of the sampled cells are text
    uint8_t hasIndex;      // the engine reported a fuzzy index
    uint8_t building;      // a build was started through the manager
};

struct HMTManager {
    SpreadsheetClient* spreadsheet = nullptr;  // not owned; null until bound
    HMTColumnState columns[kHMTMaxColumns] = {};
    int32_t columnCount = 0;  // the used range's last column + 1 at the last refresh
    int32_t textColumnCount = 0;
    std::mutex lock;
};

// Null when memory is short.
HMTManager* HMTManager_Create();
// Frees the record; nothing bound is touched.
void HMTManager_Destroy(HMTManager* manager);
bool HMTManager_SetSpreadsheet(HMTManager* manager, SpreadsheetClient* spreadsheet);
// Re-reads every column's state; false when nothing is bound or the used
// range cannot be read.
bool HMTManager_Refresh(HMTManager* manager);
bool HMTManager_GetColumnState(HMTManager* manager, int column, HMTColumnState* out);
// Starts the column's build and takes a free operation slot of the grid for
// it; the caller then owns the operation (it polls and destroys it). False,
// with nothing left running, when the column is not a text column, a build of
// it was already started, the engine refuses or no slot is free.
bool HMTManager_StartBuild(HMTManager* manager, int column, ExcelGrid* grid, AsyncOperation** outOperation,
                           int* outSlot, int* outColumn);
// A started build that was abandoned before anything followed it: the column
// may be built again.
void HMTManager_EndBuild(HMTManager* manager, int column);
bool HMTManager_RemoveIndex(HMTManager* manager, int column);
// True when at least one index was removed.
bool HMTManager_ClearAll(HMTManager* manager);

// Whether the manager is bound to this client (false for null arguments).
bool HMTManager_IsBoundTo(HMTManager* manager, const SpreadsheetClient* spreadsheet);
// Drops the binding when it is this client, which is about to be destroyed
// with its table; the column states go with it.
void HMTManager_Unbind(HMTManager* manager, const SpreadsheetClient* spreadsheet);
