/*
 * Keeps a per-column table of text and index flags for one bound engine client and starts index
 * builds whose progress shows in a grid's operation slots. Binding only stores the client, so a
 * refresh has to follow before the column states describe it; the queries, builds and removals
 * then work from that table. The record's lock is taken once per public call, and the small
 * helpers either rely on it being held or take it themselves. A build marks its column first, then
 * asks the engine, then fills a slot, and the mark is taken back if a later step fails.
 */
#include "shell/fuzzy_index_manager.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/system.h"

namespace {

// Rows 1..10 are sampled; row 0 holds the headers.
constexpr int32_t kSampledRows = 10;

// Reads the binding without locking, so the caller holds the manager's lock.
SS_Spreadsheet* BoundHandle(const HMTManager* manager) {
    return manager->spreadsheet ? manager->spreadsheet->handle : nullptr;
}

// "A".."Z", then two letters: 26 is "AA", 51 "AZ", 52 "BA", 255 "IV".
void ColumnLabel(int column, WCHAR label[8]) {
    // Zeroing all eight units terminates the label after one letter or two.
    std::fill(label, label + 8, WCHAR{0});
    if (column <= 25) {
        label[0] = static_cast<WCHAR>(65 + column);
    } else {
        // For 255, 255 / 26 is 9 and gives "I", and 255 % 26 is 21 and gives "V".
        label[0] = static_cast<WCHAR>(64 + column / 26);
        label[1] = static_cast<WCHAR>(65 + column % 26);
    }
}

// At least half of the column's sampled data cells read as text (of three,
// one suffices); a column without readable data rows is not a text column.
bool LooksLikeTextColumn(SS_Spreadsheet* handle, int column, int32_t endRow) {
    int read = 0;
    int texts = 0;
    for (int32_t row = 1; row <= std::min(endRow, kSampledRows); ++row) {
        SS_CellValue value{};
        // A cell that cannot be read counts neither for nor against the column.
        if (ss_get_cell(handle, row, column, &value) != SS_OK) continue;
        ++read;
        if (value.type == SS_VALUE_TEXT) ++texts;
    }
    // The division rounds down: ten read cells need five texts, five need two.
    return read > 0 && texts >= read / 2;
}

// Whether the column is one the manager holds a state for.
bool KnownColumn(const HMTManager* manager, int column) {
    // Both upper bounds are needed: columnCount follows the used range and may exceed the array's
    // 256 entries. The caller holds the lock.
    return column >= 0 && column < kHMTMaxColumns && column < manager->columnCount;
}

// Takes the lock itself, and std::mutex is not recursive, so it must be called with the lock
// released. The caller has checked the column's range.
void ClearBuilding(HMTManager* manager, int column) {
    std::lock_guard<std::mutex> guard(manager->lock);
    manager->columns[column].building = 0;
}

// The first inactive slot; -1 when all are busy.
int FirstFreeSlot(const GridStatusInfo& info) {
    for (int i = 0; i < kAsyncOperationSlotCount; ++i)
        if (!info.slots[i].active) return i;
    return -1;
}

// Marks the free slot as showing the build of the column.
void TakeSlot(const GridStatusInfo& info, int index, const WCHAR* columnLabel) {
    AsyncOperationSlot& slot = info.slots[index];
    // Resetting the whole slot first leaves nothing of an earlier operation in it.
    slot = AsyncOperationSlot{};
    slot.active = 1;
    slot.startTick = GetTickCount();
    char label[kAsyncOperationSlotTextUnits];
    char letters[8] = {};
    // Stops after seven letters at most, so the zeroed last byte terminates the text; labels are
    // plain capitals, so narrowing loses nothing.
    for (int k = 0; k < 7 && columnLabel[k]; ++k) letters[k] = static_cast<char>(columnLabel[k]);
    std::snprintf(label, sizeof label, "HMT Col %s", letters);
    CopyAsciiToWide(label, slot.label, kAsyncOperationSlotTextUnits);
    ++*info.asyncOperationCount;
}

}  // namespace

HMTManager* HMTManager_Create() { return new (std::nothrow) HMTManager(); }

void HMTManager_Destroy(HMTManager* manager) { delete manager; }

// The column states stay as they were until HMTManager_Refresh reads the new client.
bool HMTManager_SetSpreadsheet(HMTManager* manager, SpreadsheetClient* spreadsheet) {
    if (!manager) return false;
    std::lock_guard<std::mutex> guard(manager->lock);
    manager->spreadsheet = spreadsheet;
    return true;
}

bool HMTManager_Refresh(HMTManager* manager) {
    if (!manager) return false;
    std::lock_guard<std::mutex> guard(manager->lock);
    SS_Spreadsheet* handle = BoundHandle(manager);
    if (!handle) return false;
    SS_Range used{};
    // Leaving here keeps the states of the last successful refresh.
    if (ss_get_used_range(handle, &used) != SS_OK) return false;
    manager->columnCount = used.end_col + 1;
    manager->textColumnCount = 0;
    // Columns past the 256th are counted in columnCount but get no state.
    for (int i = 0; i < manager->columnCount && i < kHMTMaxColumns; ++i) {
        HMTColumnState& state = manager->columns[i];
        state.column = i;
        ColumnLabel(i, state.label);
        // Row 0 is the header, so a table that ends there has nothing to sample.
        state.isTextColumn = used.end_row >= 1 && LooksLikeTextColumn(handle, i, used.end_row);
        state.hasIndex = ss_has_hmt_index(handle, i) == 1;
        state.building = 0;
        if (state.isTextColumn) ++manager->textColumnCount;
    }
    return true;
}

bool HMTManager_GetColumnState(HMTManager* manager, int column, HMTColumnState* out) {
    if (!manager || !out) return false;
    std::lock_guard<std::mutex> guard(manager->lock);
    if (!KnownColumn(manager, column)) return false;
    *out = manager->columns[column];
    return true;
}

// The out values are written only on success.
bool HMTManager_StartBuild(HMTManager* manager, int column, ExcelGrid* grid, AsyncOperation** outOperation,
                           int* outSlot, int* outColumn) {
    if (!manager || !grid || !outOperation || !outSlot || !outColumn) return false;
    GridStatusInfo info{};
    if (!GridStatus_Read(grid, &info) || !info.slots || !info.asyncOperationCount) return false;
    SS_Spreadsheet* handle = nullptr;
    WCHAR columnLabel[8] = {};
    {
        std::lock_guard<std::mutex> guard(manager->lock);
        handle = BoundHandle(manager);
        if (!handle || !KnownColumn(manager, column)) return false;
        HMTColumnState& state = manager->columns[column];
        if (!state.isTextColumn || state.building) return false;
        // Set under the lock, so a second call for the same column is refused while this one goes
        // on.
        state.building = 1;
        std::copy(state.label, state.label + 8, columnLabel);
    }

    // No slot would show it: the build is not started at all, as a started
    // worker may finish before a cancel reaches it.
    const int slot = FirstFreeSlot(info);
    AsyncOperation* operation = nullptr;
    // The slot is tested first, so without a free one the engine is not called. An OK result
    // without an operation also counts as a failure.
    if (slot < 0 || ss_build_hmt_index_column_async(handle, column, &operation) != SS_OK || !operation) {
        ClearBuilding(manager, column);
        return false;
    }
    TakeSlot(info, slot, columnLabel);
    *outOperation = operation;
    *outSlot = slot;
    *outColumn = column;
    return true;
}

void HMTManager_EndBuild(HMTManager* manager, int column) {
    // Tests against the array size, not columnCount, so a mark can be cleared after an unbind has
    // set the count to zero.
    if (manager && column >= 0 && column < kHMTMaxColumns) ClearBuilding(manager, column);
}

bool HMTManager_RemoveIndex(HMTManager* manager, int column) {
    if (!manager) return false;
    std::lock_guard<std::mutex> guard(manager->lock);
    SS_Spreadsheet* handle = BoundHandle(manager);
    if (!handle || !KnownColumn(manager, column)) return false;
    // The flag is cleared only once the engine has removed the index, so a failure leaves both in
    // agreement.
    if (ss_remove_hmt_index(handle, column) != SS_OK) return false;
    manager->columns[column].hasIndex = 0;
    return true;
}

bool HMTManager_ClearAll(HMTManager* manager) {
    if (!manager) return false;
    std::lock_guard<std::mutex> guard(manager->lock);
    SS_Spreadsheet* handle = BoundHandle(manager);
    if (!handle) return false;
    int removed = 0;
    for (int i = 0; i < manager->columnCount && i < kHMTMaxColumns; ++i) {
        HMTColumnState& state = manager->columns[i];
        // A column whose removal fails keeps its flag, and the loop goes on with the others.
        if (!state.hasIndex || ss_remove_hmt_index(handle, i) != SS_OK) continue;
        state.hasIndex = 0;
        ++removed;
    }
    return removed > 0;
}

bool HMTManager_IsBoundTo(HMTManager* manager, const SpreadsheetClient* spreadsheet) {
    if (!manager || !spreadsheet) return false;
    std::lock_guard<std::mutex> guard(manager->lock);
    return manager->spreadsheet == spreadsheet;
}

void HMTManager_Unbind(HMTManager* manager, const SpreadsheetClient* spreadsheet) {
    if (!manager || !spreadsheet) return;
    std::lock_guard<std::mutex> guard(manager->lock);
    if (manager->spreadsheet != spreadsheet) return;
    manager->spreadsheet = nullptr;
    // With a count of zero KnownColumn refuses each column, so the old entries need no clearing.
    manager->columnCount = 0;
    manager->textColumnCount = 0;
}
