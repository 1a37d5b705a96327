#pragma once
// Background operations of the table controls: the grid's three status slots,
// the file load started on an engine worker, the engine callbacks that copy
// progress into the tab's event queue, and the drain that turns queued events
// into slot changes and the loaded grid on the UI thread.
//
// The callbacks run on engine workers and only read the process-wide context
// tables (entries are published with release stores) and push into the tab's
// queue. Everything else runs on the UI thread.

#include <cstddef>
#include <cstdint>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "grid/grid.h"
#include "platform/base_types.h"

struct TableControl;
struct AsyncEvent;

// Runs on the UI thread when the tab's save ends: `result` 0 when the file
// was written, else the engine's code (its message is the wrapper's last error).
typedef void (*TableSaveEnded)(TableControl* tc, int result, const WCHAR* path);

// WM_TABLE_LOAD_COMPLETE's wParam for a load that failed or was cancelled
// (its lParam is then the table control's window); 0 for one that ended well.
constexpr WPARAM kLoadFailed = 1;

constexpr int kCsvLoadContextCount = 3;
constexpr int kIndexingEntryCount = 3;
constexpr size_t kStatusTextCapacity = 256;

// Slots of a grid (UI thread).
int AllocateSlot(ExcelGrid* grid);  // -1 when all three are active
void FreeSlot(ExcelGrid* grid, int index);
void SetSlotProgress(ExcelGrid* grid, int index, float value);
void SetSlotLabel(ExcelGrid* grid, int index, const WCHAR* text);
void SetSlotLabelAscii(ExcelGrid* grid, int index, const char* text);  // UTF-8 text
// Ends an active slot: the elapsed-time result, completed, and inactive.
void CompleteSlot(ExcelGrid* grid, int index);

// Destroys an operation that reported its end beside the window's thread:
// its worker may still be letting go of what it built (the old index of a
// long column, say), and ss_async_destroy waits for the worker to return.
void DestroyEndedOperation(AsyncOperation* op);
// Returns once every operation handed to DestroyEndedOperation is destroyed.
void FlushEndedOperations();
void CleanupCompleted(TableControl* tc);

// Context tables.
int FindIndexingSlot(AsyncOperation* operation);
void ReleaseLoadContext(AsyncOperation* operation);
// A load context holding the table control, for callers that check whether a
// closed tab can still be reached (tests).
bool HasLoadContextFor(const TableControl* tc);

// Load and callbacks.
int TableControl_LoadFileAsync(TableControl* tc, const WCHAR* path);
void OnCSVLoadProgress(const SS_CSVLoadStatus* status, void* userData);
void OnIndexingPhaseChanged(AsyncOperation* operation, int32_t kind, int32_t oldPhase, int32_t newPhase,
                            const SS_IndexingStatus* status, void* userData);
void OnGlobalIndexingProgress(const SS_GlobalIndexingStatus* status, void* userData);
bool TableControl_RegisterGlobalIndexingCallback(TableControl* tc);
void TableControl_UnregisterGlobalIndexingCallback(TableControl* tc);
void ProcessEventQueue(TableControl* tc);

// Registers an operation started elsewhere (index builds) in one of the table
// control's three operation slots, with the status slot that shows it; timer 4
// follows it to its end. False (nothing registered) when all three are taken.
bool TableControl_RegisterOperation(TableControl* tc, AsyncOperation* operation, int statusSlot);
// The same, and `done` is called with `context` and the operation's result
// once it ended, after its status slot went (the operation is gone by then).
bool TableControl_RegisterOperationWithDone(TableControl* tc, AsyncOperation* operation, int statusSlot,
                                            void (*done)(TableControl* tc, void* context, int result),
                                            void* context);
// The main window's fuzzy-index manager, which the table controls refresh when
// an index build of their client ends and release when they go; null while
// there is none.
struct HMTManager;
void TableControl_SetFuzzyIndexManager(HMTManager* manager);
HMTManager* TableControl_GetFuzzyIndexManager();

// Writes the table (or only its visible rows) to path on an engine worker,
// its progress in a status slot of its own labelled "Saving"; timer 4
// follows it and calls `ended` on the UI thread when it ends. False
// (nothing started) when a save already runs or no slot or operation place
// is free.
bool TableControl_StartSave(TableControl* tc, const WCHAR* path, bool visibleRowsOnly, TableSaveEnded ended);
bool TableControl_IsSaving(const TableControl* tc);
// While a save of the grid's table runs, a change that would have to wait
// for it on the window's thread (rows, columns, filters, formulas,
// collections, Replace) is refused at once: true, with the save's status
// slot telling the user to wait for the save. False when no save runs.
// Edits of cell values are not refused: the engine queues them.
bool Grid_RefuseWhileSaving(ExcelGrid* grid);
// The label the save's slot shows after such a refusal.
constexpr const char16_t* kSaveWaitLabel = u"Saving: wait for it to end";
// Marks the tab changed and counts the change; a change while a save runs
// keeps it changed after the save ends, since the file may not hold it. The
// formula row's results are worked out again.
void TableControl_MarkModified(TableControl* tc);

// Timer 4's walk over the registered operations: ends a load whose completion
// was never handled, and moves other operations' progress into their slots,
// ending them when complete.
void TableControl_PollOperations(TableControl* tc);

// One step of that walk for an operation of the grid held elsewhere: its
// progress into its status slot; once complete, destroys it, completes the
// slot and refreshes what shows the indexes. True when it ended it.
bool TableControl_FollowOperation(TableControl* tc, AsyncOperation* operation, int statusSlot);

// Asks the engine again which columns have a fuzzy index, for the fuzzy-index
// manager (when bound to this table) and the search box: after work that
// built or dropped indexes, or moved columns and their indexes with them.
void TableControl_RefreshIndexState(TableControl* tc);

// Slot labels by operation kind and phase, into a buffer of 256 characters.
void FormatIndexingStatusText(const SS_IndexingStatus* status, int phase, char* buffer, size_t capacity);
void FormatOperationStatusText(const SS_IndexingStatus* status, int phase, char* buffer, size_t capacity);
void FormatRebuildStatusText(const SS_IndexingStatus* status, int phase, char* buffer, size_t capacity);
void FormatRebuildAllStatusText(const SS_IndexingStatus* status, int phase, char* buffer, size_t capacity);
void FormatBuildStatusText(const SS_IndexingStatus* status, int phase, char* buffer, size_t capacity);
// Chooses the function by kind (above 8: "Operation: %.0f%%").
void FormatStatusText(int kind, const SS_IndexingStatus* status, int phase, char* buffer, size_t capacity);
