/*
 * Starts loads, saves and other engine operations of a table, shows their progress in the grid's
 * status slots and brings their results to the UI thread. Engine workers copy the status they
 * report into the table's event queue; ProcessEventQueue takes the events in batches, moves the
 * slots on and puts loaded data into the grid once it is ready. TableControl_PollOperations asks
 * registered operations directly, and so ends saves, other work and loads that no event ended.
 * Workers find an operation's table and slot through two fixed tables of atomics, released when
 * the operation ends.
 */
#include "shell/background_operations.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "grid/formula_row.h"
#include "grid/grid_input.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "platform/dialogs.h"
#include "platform/messages.h"
#include "platform/text_convert.h"
#include "shell/event_queue.h"
#include "shell/fuzzy_index_manager.h"
#include "shell/logger.h"
#include "shell/main_window_handle.h"
#include "shell/status_bar.h"
#include "shell/status_bar_pointer.h"
#include "shell/table_control.h"

namespace {

// The user data of one load's progress callback. A non-null table marks the context as taken;
// operation follows once the engine has returned it, and until then reports are dropped.
struct CsvLoadContext {
    std::atomic<TableControl*> table{nullptr};
    std::atomic<AsyncOperation*> operation{nullptr};
};

// Maps an operation to its status slot for the worker callbacks. A non-null operation marks the
// entry as taken and is written last, after the fields it makes visible.
struct IndexingEntry {
    std::atomic<AsyncOperation*> operation{nullptr};
    std::atomic<int32_t> kind{0};
    std::atomic<int32_t> slot{-1};
    std::atomic<int32_t> reserved{-1};
    std::atomic<HWND> window{nullptr};
};

CsvLoadContext g_loadContexts[kCsvLoadContextCount];
IndexingEntry g_indexing[kIndexingEntryCount];
int g_globalIndexingSlot = -1;
std::atomic<TableControl*> g_lastGlobalRegistrant{nullptr};
DWORD g_lastProgressRepaint = 0;
bool g_progressRepainted = false;
// Blocks a nested drain: dataArrival can open a message box, whose own message loop may deliver
// the queue timer again while the static batch is still being read.
bool g_draining = false;
HMTManager* g_fuzzyIndexManager = nullptr;

constexpr int kBatchSize = 10;
constexpr DWORD kDrainBudgetMs = 50;
constexpr DWORD kCompletedLingerMs = 2000;
constexpr DWORD kProgressRepaintMs = 100;

void repaintStatusBar() { StatusBar_Invalidate(g_statusBar); }

// Sets a slot's progress as given, lower or not: a new stage of its operation.
void restartSlotProgress(ExcelGrid* grid, int index, float value);

// The save's end on the UI thread (a failed save's message already taken
// as the wrapper's last error): the caller's continuation with the path it wrote.
void endSave(TableControl* tc, int result) {
    // The save fields are cleared before the continuation runs, because TableControl_StartSave
    // refuses while saveOperation is set and the continuation may save again. The path is freed
    // right after it returns, so a continuation that needs it longer has to copy it.
    WCHAR* path = tc->savePath;
    TableSaveEnded ended = tc->saveEnded;
    tc->saveOperation = nullptr;
    tc->savePath = nullptr;
    tc->saveEnded = nullptr;
    if (tc->grid) tc->grid->saveSlot = -1;
    if (ended) ended(tc, result, path);
    std::free(path);
}

bool validSlot(const ExcelGrid* grid, int index) { return grid && index >= 0 && index < kAsyncOperationSlotCount; }

void restartSlotProgress(ExcelGrid* grid, int index, float value) {
    if (!validSlot(grid, index)) return;
    grid->asyncSlots[index].progress = value;
    repaintStatusBar();
}

void copyLabel(WCHAR* dest, const std::u16string& text) {
    size_t n = text.size();
    if (n > kAsyncOperationSlotTextUnits - 1) n = kAsyncOperationSlotTextUnits - 1;
    // Never leave half of a surrogate pair at the cut.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::memcpy(dest, text.data(), n * sizeof(WCHAR));
    dest[n] = 0;
}

// The box is modal and dispatches messages while it is open, so timers can run the poll or the
// drain underneath. Callers therefore settle operations and flags first.
void showMessage(TableControl* tc, const char* text, const WCHAR* caption, UINT icon) {
    const std::u16string wide = platform::ToUtf16(text);
    MessageBoxW(tc ? tc->hwnd : nullptr, wide.c_str(), caption, MB_OK | icon);
}

// A null operation has to be refused before the search: free entries hold null and would match.
IndexingEntry* findEntry(AsyncOperation* op) {
    if (!op) return nullptr;
    for (IndexingEntry& e : g_indexing)
        if (e.operation.load(std::memory_order_acquire) == op) return &e;
    return nullptr;
}

// Returns false when every entry is taken. A free entry is found and filled without an exchange,
// so two threads must not add at the same time; both callers run on the UI thread.
bool addIndexingEntry(AsyncOperation* op, int kind, int slot, HWND window) {
    for (IndexingEntry& e : g_indexing) {
        if (e.operation.load(std::memory_order_acquire)) continue;
        e.kind.store(kind, std::memory_order_relaxed);
        e.slot.store(slot, std::memory_order_relaxed);
        e.reserved.store(-1, std::memory_order_relaxed);
        e.window.store(window, std::memory_order_relaxed);
        // The release store publishes the relaxed stores above to a worker that finds the
        // operation through findEntry's acquire load.
        e.operation.store(op, std::memory_order_release);
        return true;
    }
    return false;
}

// Called with a null operation it finds the first free position; -1 then means that all are taken.
int registeredIndex(const TableControl* tc, AsyncOperation* op) {
    for (int i = 0; i < kTableOperationCount; ++i)
        if (tc->operations[i] == op) return i;
    return -1;
}

// Forgets the registration alone: destroying the operation and ending its slot are the caller's
// part. An operation that is not registered changes nothing, so clean-up paths may call it without
// checking.
void dropOperation(TableControl* tc, AsyncOperation* op) {
    const int i = registeredIndex(tc, op);
    if (i < 0) return;
    tc->operations[i] = nullptr;
    tc->operationSlots[i] = -1;
    tc->operationIsLoad[i] = 0;
    tc->operationDone[i] = nullptr;
    tc->operationDoneContext[i] = nullptr;
    if (tc->operationCount > 0) --tc->operationCount;
}

void clearLoadingFlags(TableControl* tc) {
    tc->loading = 0;
    tc->loadedData = 0;
    if (tc->grid) tc->grid->fileLoading = 0;
}

// A timer that already runs keeps its interval: a load started beside the 100 ms timer of
// TableControl_RegisterOperationWithDone does not slow it to 500.
void startTimers(TableControl* tc) {
    if (!tc->pollingTimerId) tc->pollingTimerId = SetTimer(tc->hwnd, TIMER_ID_ASYNC_OPERATIONS, 500, nullptr);
    if (!tc->queueTimerId && tc->eventQueue) tc->queueTimerId = SetTimer(tc->hwnd, IDT_EVENT_QUEUE, 30, nullptr);
}

// The view keeps a few bytes for every row up to the table's last one, held
// or not: a table whose last row lies further down is refused, whatever
// little the file holds (a cell list may name a row two billion down).
constexpr int64_t kMaxViewRows = 100000000;

// The refusal of a loaded table the view cannot hold; empty when it can.
std::string tooLongForTheView(TableControl* tc) {
    SS_Range range{};
    if (!tc->client || !tc->client->handle || ss_get_used_range(tc->client->handle, &range) != 0) return {};
    // end_row counts from 0 and is widened before 1 is added, so the largest row cannot overflow.
    // An end_row of 99999999 makes exactly 100000000 rows and is accepted; one more is refused.
    const int64_t rows = static_cast<int64_t>(range.end_row) + 1;
    if (rows <= kMaxViewRows) return {};
    char text[200];
    std::snprintf(text, sizeof text,
                  "This table reaches down to row %lld; the window shows tables of at most %lld rows. The file was "
                  "not opened.",
                  static_cast<long long>(rows), static_cast<long long>(kMaxViewRows));
    return text;
}

// The loaded data into the grid; false (flags unchanged) when the extent or
// the new size cannot be had, so that the next event tries again, or when
// the view cannot hold the table (the load's end refuses it).
bool dataArrival(TableControl* tc) {
    SpreadsheetClient* client = tc->client;
    if (!client || !client->handle) return false;
    if (!tooLongForTheView(tc).empty()) return false;
    client->hasData = 1;
    client->modified = 0;
    SS_Range range{};
    if (ss_get_used_range(client->handle, &range) != 0) return false;
    ExcelGrid* grid = tc->grid;
    // Both ends count from 0 and the columns come first: end_col 3 and end_row 99 make a grid of 4
    // columns and 100 rows.
    if (!Grid_SetDimensions(grid, range.end_col + 1, range.end_row + 1)) return false;
    Log_Write(LOG_LEVEL_INFO, "[TableControl] Loaded data: %d rows x %d columns\n", range.end_row + 1,
              range.end_col + 1);
    Debouncing_UpdateMode(grid);
    InvalidateViewportCache(grid);
    tc->loading = 0;
    grid->fileLoading = 0;
    RECT rc{};
    GetClientRect(tc->hwnd, &rc);
    const float scale = tc->scaleX > 0 ? tc->scaleX : 1.0f;
    // The client area is in pixels and is divided by the scale: 1500 pixels at 1.5 are 1000 units.
    // A scale that is not positive counts as 1.
    UpdateViewportCache(grid, static_cast<float>(rc.right) / scale, static_cast<float>(rc.bottom) / scale);
    // Marks the arrival as done. The drain and the poll test this flag before calling here, so it
    // has to be set before the warning box below can let another poll in.
    tc->loadedData = 1;
    tc->modified = 0;
    PostToMainWindow(WM_GRID_DATA_CHANGED, 0, 0);
    TableControl_AutoFitColumns(tc);
    // What the file holds that the table does not (columns past the last
    // one) is told now: a save over the file would leave it out.
    char warnings[1024];
    if (ss_get_load_warnings(client->handle, warnings, sizeof warnings) > 0)
        showMessage(tc, warnings, u"Not Everything Was Opened", MB_ICONWARNING);
    return true;
}

// A load's end: the operation destroyed, its contexts released, the main window told.
void endLoadOperation(TableControl* tc, AsyncOperation* op) {
    // From here on the pointer serves the next two calls as a key to compare with, and is not
    // followed.
    ss_async_destroy(op);
    dropOperation(tc, op);
    ReleaseLoadContext(op);
    PostToMainWindow(WM_TABLE_LOAD_COMPLETE, 0, 0);
}

// The engine's text without the bracketed kind it may begin with
// ("[InvalidOperation] "): the reason is for the user, the kind is not.
std::string forUser(const char* text) {
    // Only a bracketed word of letters is removed: "[InvalidOperation] No file" becomes "No file",
    // while "[] x" and "[12] x" stay as they are.
    if (text[0] != '[') return text;
    const char* close = std::strstr(text, "] ");
    if (!close || close == text + 1) return text;
    for (const char* p = text + 1; p < close; ++p)
        if (!std::isalpha(static_cast<unsigned char>(*p))) return text;
    return close + 2;
}

// Why a load could not start, naming the file: the engine's message while
// the handle's last error is still that of the refused start, else the
// reason its code gives.
std::string startFailureReason(TableControl* tc, int32_t code, const std::string& path) {
    SS_Spreadsheet* handle = tc->client ? tc->client->handle : nullptr;
    const char* engine = handle ? ss_get_last_error(handle) : nullptr;
    // Comparing the code keeps out a message that an earlier call left on the handle.
    if (engine && *engine && ss_get_last_error_code(handle) == code) return forUser(engine);
    if (code == SS_ERROR_FILE_NOT_FOUND) return "File not found: " + path;
    return "File: " + path;
}

// The path a failed load was given is forgotten, so that no save offers to
// write over the file that did not load; the main window is told, and closes
// a tab that was made for the load.
void forgetFailedLoad(TableControl* tc) {
    std::free(tc->filePath);
    tc->filePath = nullptr;
    // A successful load posts the same message with zeros; here kLoadFailed and the window handle
    // tell the main window which table failed.
    PostToMainWindow(WM_TABLE_LOAD_COMPLETE, kLoadFailed, reinterpret_cast<LPARAM>(tc->hwnd));
}

// A load whose worker failed: its error shown (none for a cancel), everything
// it held released, and the path forgotten so that Save cannot write the
// empty table over the file that did not load.
void failLoad(TableControl* tc, AsyncOperation* op, int slot, int result, const std::string& reason = {}) {
    std::string message = reason;
    // -11 is the cancelled load: with no reason given, the message stays empty and no box is
    // shown. The text is read now because the operation is destroyed below.
    if (result != -11 && message.empty()) {
        // The load's own message, which no later call of the handle replaces.
        char own[1024] = {};
        ss_async_get_error(op, own, sizeof own);
        char fallback[96];
        std::snprintf(fallback, sizeof fallback, "File loading failed (error code: %d)", result);
        message = own[0] ? forUser(own) : fallback;
    }
    Log_Write(LOG_LEVEL_ERROR, "[TableControl] File load failed with %d\n", result);
    // What the load held is released before the message box opens, because a poll running under
    // the box would otherwise find the operation still registered and fail it a second time.
    FreeSlot(tc->grid, slot);
    ss_async_destroy(op);
    dropOperation(tc, op);
    ReleaseLoadContext(op);
    clearLoadingFlags(tc);
    TableControl_Invalidate(tc);
    if (!message.empty()) showMessage(tc, message.c_str(), u"Error", MB_ICONERROR);
    forgetFailedLoad(tc);
}

// progress is a fraction of 1. With 3 of 12 columns done and a progress of 0.25 the text is
// "Indexing: 3/12 (25%)" when counted and "Indexing: 25%" when not.
void formatCounted(const char* verb, const SS_IndexingStatus* s, bool counted, char* buffer, size_t capacity) {
    const double pct = s->progress * 100.0;
    if (counted)
        std::snprintf(buffer, capacity, "%s: %d/%d (%.0f%%)", verb, s->completed_columns, s->total_columns, pct);
    else
        std::snprintf(buffer, capacity, "%s: %.0f%%", verb, pct);
}

// Kinds 3 and the single-column builds: named by "Col %d" when a column is known.
void formatNamed(const char* phase1, const char* verb, const char* doneNamed, const char* doneBare,
                 const SS_IndexingStatus* s, int phase, char* buffer, size_t capacity) {
    // A negative current_column means that no column is known, and the name stays empty. For
    // column 4 at 0.5 a rebuild shows "Rebuilding: Col 4 (50%)" in phase 2 and, after a check
    // mark, "Rebuilt: Col 4" in phase 3. Other phases show the fixed phase1 text.
    char name[32] = "";
    if (s->current_column >= 0) std::snprintf(name, sizeof name, "Col %d", s->current_column);
    const double pct = s->progress * 100.0;
    if (phase == 2) {
        if (*name)
            std::snprintf(buffer, capacity, "%s: %s (%.0f%%)", verb, name, pct);
        else
            std::snprintf(buffer, capacity, "%s: %.0f%%", verb, pct);
    } else if (phase == 3) {
        if (*name)
            std::snprintf(buffer, capacity, "%s%s", doneNamed, name);
        else
            std::snprintf(buffer, capacity, "%s", doneBare);
    } else {
        std::snprintf(buffer, capacity, "%s", phase1);
    }
}

const char* initialLabel(int kind) {
    if (kind == 2) return "Building Indexes";
    if (kind == 4) return "Rebuilding Indexes";
    return "Indexing";
}

}  // namespace

// Slots.

int AllocateSlot(ExcelGrid* grid) {
    // Takes the first inactive slot, or returns -1 when all are in use. A slot ended by
    // CompleteSlot is inactive and can be taken again at once, so the whole record is reset: the
    // old result and completed mark must not show for the new operation.
    if (!grid) return -1;
    for (int i = 0; i < kAsyncOperationSlotCount; ++i) {
        AsyncOperationSlot& slot = grid->asyncSlots[i];
        if (slot.active) continue;
        slot = AsyncOperationSlot{};
        slot.active = 1;
        slot.startTick = GetTickCount();
        ++grid->asyncOperationCount;
        repaintStatusBar();
        return i;
    }
    return -1;
}

// Ends a slot without leaving a new result, as for a failed load. A slot already inactive is left
// alone, so asyncOperationCount is not lowered twice for one operation.
void FreeSlot(ExcelGrid* grid, int index) {
    if (!validSlot(grid, index) || !grid->asyncSlots[index].active) return;
    AsyncOperationSlot& slot = grid->asyncSlots[index];
    slot.active = 0;
    slot.progress = 0;
    slot.label[0] = 0;
    if (grid->asyncOperationCount > 0) --grid->asyncOperationCount;
    repaintStatusBar();
}

void SetSlotProgress(ExcelGrid* grid, int index, float value) {
    if (!validSlot(grid, index)) return;
    // The progress an operation shows never goes back: a report behind one
    // already shown (sources of one operation that count differently, or
    // late events) leaves the bar where it is. A new stage starts again
    // through restartSlotProgress.
    AsyncOperationSlot& slot = grid->asyncSlots[index];
    if (slot.active && value < slot.progress) return;
    slot.progress = value;
    const DWORD now = GetTickCount();
    // One clock serves the slots of all tables, so this function repaints at most once per 100 ms;
    // a value in between is stored and shown by the next repaint. The unsigned difference stays
    // right when the tick count wraps: from 0xFFFFFFF0 to 0x50 it is 96.
    if (!g_progressRepainted || now - g_lastProgressRepaint >= kProgressRepaintMs) {
        g_progressRepainted = true;
        g_lastProgressRepaint = now;
        repaintStatusBar();
    }
}

void SetSlotLabel(ExcelGrid* grid, int index, const WCHAR* text) {
    if (!validSlot(grid, index)) return;
    copyLabel(grid->asyncSlots[index].label, text ? std::u16string(text) : std::u16string());
    repaintStatusBar();
}

// Despite the name the text is UTF-8: the check mark of the finished texts passes through here.
void SetSlotLabelAscii(ExcelGrid* grid, int index, const char* text) {
    if (!validSlot(grid, index)) return;
    copyLabel(grid->asyncSlots[index].label, platform::ToUtf16(text ? text : ""));
    repaintStatusBar();
}

// Started at tick 1000 and ended at 3500, a slot gets a check mark and 2.5s as its result. It
// becomes inactive but keeps its result, completed mark and progress until it is allocated again;
// a second call does nothing.
void CompleteSlot(ExcelGrid* grid, int index) {
    if (!validSlot(grid, index) || !grid->asyncSlots[index].active) return;
    AsyncOperationSlot& slot = grid->asyncSlots[index];
    slot.endTick = GetTickCount();
    slot.completed = 1;
    char result[32];
    std::snprintf(result, sizeof result, "\xE2\x9C\x93 %.1fs", (slot.endTick - slot.startTick) / 1000.0);
    copyLabel(slot.result, platform::ToUtf16(result));
    slot.active = 0;
    if (grid->asyncOperationCount > 0) --grid->asyncOperationCount;
    repaintStatusBar();
}

void CleanupCompleted(TableControl* tc) {
    if (!tc || !tc->grid) return;
    const DWORD now = GetTickCount();
    for (int i = 0; i < kAsyncOperationSlotCount; ++i) {
        AsyncOperationSlot& slot = tc->grid->asyncSlots[i];
        if (!slot.active || !slot.completed || now - slot.endTick < kCompletedLingerMs) continue;
        FreeSlot(tc->grid, i);
        Log_Write(LOG_LEVEL_INFO, "[TableControl] Freed completed slot %d\n", i);
        TableControl_Invalidate(tc);
    }
}

// Context tables.

int FindIndexingSlot(AsyncOperation* operation) {
    // Called on worker threads as well. -1 means that the operation has no entry: the drain skips
    // a load report with that slot, but finds or allocates a slot for an index report.
    IndexingEntry* e = findEntry(operation);
    return e ? e->slot.load(std::memory_order_relaxed) : -1;
}

// A null operation is refused because a context whose load is just starting has a table and still
// a null operation, and would be released by mistake.
void ReleaseLoadContext(AsyncOperation* operation) {
    if (!operation) return;
    if (IndexingEntry* e = findEntry(operation)) e->operation.store(nullptr, std::memory_order_release);
    for (CsvLoadContext& c : g_loadContexts) {
        if (c.operation.load(std::memory_order_acquire) != operation) continue;
        // operation is cleared before table: a null table marks the context as free, so it must
        // come last.
        c.operation.store(nullptr, std::memory_order_release);
        c.table.store(nullptr, std::memory_order_release);
    }
}

bool HasLoadContextFor(const TableControl* tc) {
    for (CsvLoadContext& c : g_loadContexts)
        if (tc && c.table.load(std::memory_order_acquire) == tc) return true;
    return false;
}

// Load.

int TableControl_LoadFileAsync(TableControl* tc, const WCHAR* path) {
    // Returns 1 when the load runs. Each 0 after the argument check has passed through
    // forgetFailedLoad, so the caller need not clear the path or tell the main window.
    if (!tc || !tc->grid || !path) return 0;
    const std::u16string wide(path);
    const size_t dot = wide.rfind(u'.');
    std::u16string ext = dot == std::u16string::npos ? u"" : wide.substr(dot);
    for (char16_t& ch : ext)
        if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch - u'A' + u'a');
    if (ext != u".csv") {
        MessageBoxW(tc->hwnd, u"Only CSV files are supported", u"Unsupported Format", MB_OK | MB_ICONWARNING);
        forgetFailedLoad(tc);
        return 0;
    }
    ExcelGrid* grid = tc->grid;
    Grid_ResetForNewFile(grid);
    // Events of an earlier load still waiting in the queue would otherwise be applied to the grid
    // just reset.
    EventQueue_Clear(tc->eventQueue);
    tc->loading = 1;
    tc->loadedData = 0;
    grid->fileLoading = 1;

    CsvLoadContext* context = nullptr;
    for (CsvLoadContext& c : g_loadContexts) {
        if (c.table.load(std::memory_order_acquire)) continue;
        context = &c;
        break;
    }
    if (!context) {
        clearLoadingFlags(tc);
        MessageBoxW(tc->hwnd, u"Too many concurrent operations", u"Error", MB_OK | MB_ICONERROR);
        forgetFailedLoad(tc);
        return 0;
    }
    // operation is null before table is published, so a worker cannot pair this table with the
    // operation of an earlier load. Reports that arrive before the new operation is stored are
    // dropped by OnCSVLoadProgress; should the last one be among them, the poll ends the load.
    context->operation.store(nullptr, std::memory_order_release);
    context->table.store(tc, std::memory_order_release);

    // The whole path: a path cut to a fixed buffer could name another file.
    const std::string utf8 = platform::ToUtf8(wide);
    SS_CSVLoadParams params{};
    params.file_path = utf8.c_str();
    params.flags = 1;
    params.callback = OnCSVLoadProgress;
    params.user_data = context;
    AsyncOperation* op = nullptr;
    const int32_t rc = ss_load_csv_async(tc->client ? tc->client->handle : nullptr, &params, &op);
    if (rc != 0 || !op) {
        clearLoadingFlags(tc);
        context->table.store(nullptr, std::memory_order_release);
        std::string message = "Failed to get async handle";
        if (rc != 0) {
            char text[96];
            std::snprintf(text, sizeof text, "Failed to start file loading (error code: %d)", rc);
            message = std::string(text) + "\n\n" + startFailureReason(tc, rc, utf8);
        }
        showMessage(tc, message.c_str(), u"Error", MB_ICONERROR);
        forgetFailedLoad(tc);
        return 0;
    }
    context->operation.store(op, std::memory_order_release);

    int slot = -1;
    bool started = false;
    // Four things have to succeed in turn: a free position on the control, a status slot, an
    // indexing entry naming that slot, and the engine's indexing callback. The entry comes before
    // the callback, because OnIndexingPhaseChanged looks the slot up there. One failure leaves
    // started false.
    const int index = registeredIndex(tc, nullptr);
    if (index >= 0) {
        tc->operations[index] = op;
        tc->operationSlots[index] = -1;
        tc->operationIsLoad[index] = 1;
        ++tc->operationCount;
        slot = AllocateSlot(grid);
        if (slot >= 0) {
            SetSlotLabelAscii(grid, slot, "Loading");
            SetSlotProgress(grid, slot, 0.0f);
            started = addIndexingEntry(op, 0, slot, tc->hwnd) &&
                      ss_async_set_indexing_callback(op, OnIndexingPhaseChanged, tc) == 0;
        }
    }
    if (!started) {
        // The same clean-up serves each point of failure: FreeSlot ignores a slot of -1, and
        // dropOperation ignores an operation that was not registered.
        FreeSlot(grid, slot);
        ss_async_destroy(op);
        dropOperation(tc, op);
        ReleaseLoadContext(op);
        clearLoadingFlags(tc);
        forgetFailedLoad(tc);
        return 0;
    }
    startTimers(tc);
    TableControl_Invalidate(tc);
    return 1;
}

// Callbacks (engine workers).

void OnCSVLoadProgress(const SS_CSVLoadStatus* status, void* userData) {
    // Runs on an engine worker and changes nothing of the table but its queue. The status is
    // copied whole into the event, so the drain does not depend on the engine's record after the
    // return.
    auto* context = static_cast<CsvLoadContext*>(userData);
    if (!status || !context) return;
    TableControl* tc = context->table.load(std::memory_order_acquire);
    AsyncOperation* op = context->operation.load(std::memory_order_acquire);
    if (!tc || !op || !tc->eventQueue) return;
    AsyncEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = EVENT_CSV_LOAD_PROGRESS;
    event.operation = op;
    event.slot = FindIndexingSlot(op);
    std::memcpy(&event.csvStatus, status, sizeof(SS_CSVLoadStatus));
    event.loaded = status->is_loading ? 0 : 1;
    event.tickCount = GetTickCount();
    EventQueue_Push(tc->eventQueue, &event);
}

// The user data is the control itself, not a load context. An operation without an entry is sent
// with slot -1, and the drain then gives it one.
void OnIndexingPhaseChanged(AsyncOperation* operation, int32_t kind, int32_t oldPhase, int32_t newPhase,
                            const SS_IndexingStatus* status, void* userData) {
    auto* tc = static_cast<TableControl*>(userData);
    if (!operation || !status || !tc || !tc->eventQueue) return;
    AsyncEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = EVENT_INDEXING_PROGRESS;
    event.operation = operation;
    event.operationKind = kind;
    event.slot = FindIndexingSlot(operation);
    event.oldPhase = oldPhase;
    event.newPhase = newPhase;
    std::memcpy(&event.indexingStatus, status, sizeof(SS_IndexingStatus));
    event.tickCount = GetTickCount();
    EventQueue_Push(tc->eventQueue, &event);
}

// Reports for the whole handle: the event carries no operation and slot -1, which send it to the
// shared slot in the drain. state is used as the phase, so 3 ends that slot.
void OnGlobalIndexingProgress(const SS_GlobalIndexingStatus* status, void* userData) {
    if (!status) {
        Log_Write(LOG_LEVEL_WARN, "[OnGlobalIndexingProgress] No status\n");
        return;
    }
    auto* tc = static_cast<TableControl*>(userData);
    if (!tc || !tc->eventQueue) tc = g_lastGlobalRegistrant.load(std::memory_order_acquire);
    if (!tc || !tc->eventQueue) {
        Log_Write(LOG_LEVEL_WARN, "[OnGlobalIndexingProgress] No table control to report to\n");
        return;
    }
    AsyncEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = EVENT_INDEXING_PROGRESS;
    event.operationKind = 4;
    event.slot = -1;
    event.newPhase = status->state;
    // The handle-wide record has its own layout; the event carries the per-operation one.
    event.indexingStatus.kind = 4;
    event.indexingStatus.phase = status->state;
    event.indexingStatus.progress = status->overall_progress;
    event.indexingStatus.total_columns = status->total_columns;
    event.indexingStatus.completed_columns = status->completed_columns;
    event.indexingStatus.current_column = status->current_column;
    event.indexingStatus.current_column_again = status->current_column;
    event.indexingStatus.elapsed_ms = status->elapsed_ms;
    event.indexingStatus.eta_ms = status->eta_ms;
    event.tickCount = GetTickCount();
    EventQueue_Push(tc->eventQueue, &event);
}

// The registrant is stored before the engine gets the callback, so the first report already has a
// table to fall back on.
bool TableControl_RegisterGlobalIndexingCallback(TableControl* tc) {
    if (!tc || !tc->client || !tc->client->handle) return false;
    g_lastGlobalRegistrant.store(tc, std::memory_order_release);
    return ss_set_global_indexing_callback(tc->client->handle, OnGlobalIndexingProgress, tc) == 0;
}

// The exchange clears the fallback only while it still names this control: if A registers and then
// B, unregistering A leaves B in place.
void TableControl_UnregisterGlobalIndexingCallback(TableControl* tc) {
    if (!tc) return;
    if (tc->client && tc->client->handle) ss_set_global_indexing_callback(tc->client->handle, nullptr, nullptr);
    TableControl* expected = tc;
    g_lastGlobalRegistrant.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// The drain (UI thread).

void ProcessEventQueue(TableControl* tc) {
    // Handles one batch of at most 10 events per call; the rest of the queue waits for the next
    // call. Each return after g_draining is set has to clear it, or no queue would be drained
    // again.
    if (!tc || !tc->eventQueue || !tc->grid || g_draining) return;
    g_draining = true;
    static AsyncEvent batch[kBatchSize];
    int count = 0;
    if (!EventQueue_PopBatch(tc->eventQueue, batch, kBatchSize, &count) || count <= 0) {
        g_draining = false;
        return;
    }
    // The events are already off the queue, so those past the 50 ms budget are lost. A batch that
    // holds a completion is therefore handled to its end whatever the time, since losing that
    // event could leave its slot running.
    bool urgent = false;
    for (int i = 0; i < count; ++i) {
        const AsyncEvent& e = batch[i];
        if ((e.type == EVENT_CSV_LOAD_PROGRESS && e.csvStatus.indexing_complete) ||
            (e.type == EVENT_INDEXING_PROGRESS && e.newPhase == 3))
            urgent = true;
    }
    ExcelGrid* grid = tc->grid;
    const DWORD start = GetTickCount();
    bool changed = false;
    for (int i = 0; i < count; ++i) {
        if (!urgent && GetTickCount() - start >= kDrainBudgetMs) {
            Log_Write(LOG_LEVEL_DEBUG, "[ProcessEventQueue] Dropped %d events past the time budget\n", count - i);
            break;
        }
        AsyncEvent& e = batch[i];
        if (e.type == EVENT_INDEXING_PROGRESS) {
            int slot = e.slot;
            // No slot was known when the event was made. Reports without an operation share
            // g_globalIndexingSlot; an operation gets a slot of its own and an entry, through
            // which later callbacks find that slot.
            if (slot < 0) {
                if (!e.operation && g_globalIndexingSlot >= 0) {
                    slot = g_globalIndexingSlot;
                } else {
                    slot = AllocateSlot(grid);
                    if (slot < 0) {
                        Log_Write(LOG_LEVEL_WARN, "[ProcessEventQueue] No free slot for indexing progress\n");
                        continue;
                    }
                    if (!e.operation) {
                        g_globalIndexingSlot = slot;
                    } else if (!addIndexingEntry(e.operation, e.operationKind, slot, tc->hwnd)) {
                        FreeSlot(grid, slot);
                        continue;
                    }
                    SetSlotLabelAscii(grid, slot, initialLabel(e.operationKind));
                    SetSlotProgress(grid, slot, 0.0f);
                }
            }
            char text[kStatusTextCapacity];
            FormatStatusText(e.operationKind, &e.indexingStatus, e.newPhase, text, sizeof text);
            if (*text) {
                SetSlotLabelAscii(grid, slot, text);
                SetSlotProgress(grid, slot, e.indexingStatus.progress);
            }
            // Kind 0 in phase 1 or 2 is taken as the sign that the data has been read, so it can
            // be shown before the load's own report brings it. loadedData keeps this from
            // happening twice.
            if (e.operationKind == 0 && (e.newPhase == 1 || e.newPhase == 2) && !tc->loadedData) {
                if (dataArrival(tc)) {
                    TableControl_AutoFitColumns(tc);
                    PostToMainWindow(WM_TABLE_LOAD_COMPLETE, 0, 0);
                }
            }
            if (e.newPhase == 3) {
                CompleteSlot(grid, slot);
                // This releases the entry and the load context but neither destroys nor
                // unregisters the operation. A load treated so is ended later by
                // TableControl_PollOperations.
                ReleaseLoadContext(e.operation);
                if (!e.operation && slot == g_globalIndexingSlot) g_globalIndexingSlot = -1;
            }
            changed = true;
        } else if (e.type == EVENT_CSV_LOAD_PROGRESS) {
            const int slot = e.slot;
            if (slot < 0) continue;
            const SS_CSVLoadStatus& s = e.csvStatus;
            const bool indexingPhase = s.csv_data_ready && !s.indexing_complete;
            SetSlotProgress(grid, slot, indexingPhase ? s.indexing_progress : s.progress);
            if (s.csv_data_ready && !tc->loadedData) {
                if (dataArrival(tc)) {
                    if (s.indexing_complete) {
                        SetSlotProgress(grid, slot, 1.0f);
                        CompleteSlot(grid, slot);
                        endLoadOperation(tc, e.operation);
                    } else {
                        SetSlotLabelAscii(grid, slot, "Indexing");
                        // Indexing is a new stage: a bar near 1 from loading has to go back, which
                        // SetSlotProgress would refuse. The start tick is reset with it, so the
                        // time in the finished slot covers the indexing alone.
                        restartSlotProgress(grid, slot, s.indexing_progress);
                        grid->asyncSlots[slot].startTick = GetTickCount();
                    }
                }
            } else if (tc->loadedData && !grid->asyncSlots[slot].completed && registeredIndex(tc, e.operation) >= 0) {
                // Reached for an operation still registered: an event may outlive its operation,
                // and registeredIndex compares the pointer without following it.
                if (s.indexing_complete) {
                    SetSlotProgress(grid, slot, 1.0f);
                    CompleteSlot(grid, slot);
                    endLoadOperation(tc, e.operation);
                } else {
                    SetSlotProgress(grid, slot, s.indexing_progress);
                }
            }
            changed = true;
        }
    }
    if (changed) TableControl_Invalidate(tc);
    g_draining = false;
}

// Registered operations (timer 4).

void TableControl_SetFuzzyIndexManager(HMTManager* manager) { g_fuzzyIndexManager = manager; }
HMTManager* TableControl_GetFuzzyIndexManager() { return g_fuzzyIndexManager; }

// Returns false when nothing was started: a missing argument, a save already running, no memory,
// no free slot or position, or a refusal by the engine. ended is called for a started save alone,
// so the caller has to deal with false itself.
bool TableControl_StartSave(TableControl* tc, const WCHAR* path, bool visibleRowsOnly, TableSaveEnded ended) {
    if (!tc || !tc->grid || !tc->client || !path || tc->saveOperation) return false;
    const size_t length = platform::WideLength(path);
    auto* copy = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
    if (!copy) return false;
    std::copy_n(path, length + 1, copy);
    const int slot = AllocateSlot(tc->grid);
    AsyncOperation* op = nullptr;
    // The slot and the position are secured before the engine starts the save, because a started
    // save without a registration would not be polled and would have no end. After this check the
    // registration below finds a free position.
    if (slot < 0 || registeredIndex(tc, nullptr) < 0 ||
        !SpreadsheetWrapper_StartSaveCSV(tc->client, path, visibleRowsOnly, &op)) {
        if (slot >= 0) FreeSlot(tc->grid, slot);
        std::free(copy);
        return false;
    }
    SetSlotLabel(tc->grid, slot, u"Saving");
    TableControl_RegisterOperation(tc, op, slot);
    tc->grid->saveSlot = slot;
    tc->saveOperation = op;
    // TableControl_MarkModified sets it again during the save, which shows that the table changed
    // after the save had started.
    tc->modifiedWhileSaving = 0;
    tc->savePath = copy;
    tc->saveEnded = ended;
    TableControl_Invalidate(tc);
    return true;
}

bool TableControl_IsSaving(const TableControl* tc) { return tc && tc->saveOperation; }

// True means that the caller's edit is refused, and the save's slot then shows the waiting text.
// The slot has to be active: when a save ends, CompleteSlot makes it inactive before endSave
// clears saveSlot.
bool Grid_RefuseWhileSaving(ExcelGrid* grid) {
    if (!validSlot(grid, grid ? grid->saveSlot : -1) || !grid->asyncSlots[grid->saveSlot].active) return false;
    SetSlotLabel(grid, grid->saveSlot, kSaveWaitLabel);
    return true;
}

// To be called after the change has been made, since the formula results are recalculated here.
void TableControl_MarkModified(TableControl* tc) {
    if (!tc) return;
    tc->modified = 1;
    ++tc->changeCount;
    if (tc->saveOperation) tc->modifiedWhileSaving = 1;
    // The formula row's results follow every change of the table.
    if (tc->grid) FormulaRow_RecalculateAll(tc->grid);
}

bool TableControl_RegisterOperation(TableControl* tc, AsyncOperation* operation, int statusSlot) {
    return TableControl_RegisterOperationWithDone(tc, operation, statusSlot, nullptr, nullptr);
}

// The poll calls done once the operation has ended and been handed over for destruction, so done
// gets the result and must not use the operation. context is passed back as given. False means
// that an argument was null or no position was free, and the operation stays with the caller.
bool TableControl_RegisterOperationWithDone(TableControl* tc, AsyncOperation* operation, int statusSlot,
                                            void (*done)(TableControl* tc, void* context, int result),
                                            void* context) {
    if (!tc || !operation) return false;
    const int index = registeredIndex(tc, nullptr);
    if (index < 0) return false;
    tc->operations[index] = operation;
    tc->operationSlots[index] = statusSlot;
    tc->operationIsLoad[index] = 0;
    tc->operationDone[index] = done;
    tc->operationDoneContext[index] = context;
    ++tc->operationCount;
    if (!tc->pollingTimerId) tc->pollingTimerId = SetTimer(tc->hwnd, TIMER_ID_ASYNC_OPERATIONS, 100, nullptr);
    return true;
}

namespace {

// The thread that destroys ended operations, started at the first one.
class EndedOperations {
public:
    // stopping_ is set under the mutex so that the thread cannot miss it between its test and its
    // wait. run() empties the queue before it obeys, so the join also waits for the operations
    // still to be destroyed.
    ~EndedOperations() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (AsyncOperation* op : queue_) ss_async_destroy(op);
    }
    void add(AsyncOperation* op) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                ss_async_destroy(op);  // no thread: destroyed here, as before
                return;
            }
        }
        queue_.push_back(op);
        changed_.notify_all();
    }
    // Waits until the queue is empty and the operation last taken from it has been destroyed as
    // well, which destroying_ tells. Without a thread it returns at once.
    void flush() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return (queue_.empty() && !destroying_) || !thread_.joinable(); });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            AsyncOperation* op = queue_.front();
            queue_.pop_front();
            destroying_ = true;
            // The mutex is free during the destruction, so that add() on the UI thread does not
            // have to wait for it.
            lock.unlock();
            ss_async_destroy(op);
            lock.lock();
            destroying_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AsyncOperation*> queue_;
    std::thread thread_;
    bool destroying_ = false;
    bool stopping_ = false;
};

EndedOperations g_endedOperations;

}  // namespace

// Takes the operation over: it may be gone as soon as this returns, so the caller must not use it
// again. Null is ignored.
void DestroyEndedOperation(AsyncOperation* op) {
    if (op) g_endedOperations.add(op);
}

void FlushEndedOperations() { g_endedOperations.flush(); }

namespace {

// Shows an operation's progress in its status slot; at its end destroys it
// (beside the window), ends the slot and answers true with the operation's result.
bool takeFinished(TableControl* tc, AsyncOperation* op, int slot, int* result) {
    // A slot of -1 is allowed, as the slot functions ignore it. The result has to be read before
    // the operation is handed over below.
    SetSlotProgress(tc->grid, slot, ss_async_get_progress(op));
    if (!ss_async_is_complete(op)) return false;
    *result = ss_async_get_result(op);
    DestroyEndedOperation(op);
    CompleteSlot(tc->grid, slot);
    return true;
}

}  // namespace

void TableControl_PollOperations(TableControl* tc) {
    if (!tc || !tc->grid) return;
    for (int i = 0; i < kTableOperationCount; ++i) {
        AsyncOperation* op = tc->operations[i];
        if (!op) continue;
        if (tc->operationIsLoad[i]) {
            // Events still queued may carry the completion; only an engine-complete
            // load with nothing left to drain is ended here (also one whose slot an
            // indexing completion already ended, which leaves no route to its end).
            if (!EventQueue_IsEmpty(tc->eventQueue) || !ss_async_is_complete(op)) continue;
            // This is -1 when the drain has already ended the slot and released the entry.
            const int slot = FindIndexingSlot(op);
            // A load that succeeded but whose data dataArrival cannot place yet matches none of
            // the branches below. It stays registered and is tried again at the next poll.
            const int result = ss_async_get_result(op);
            const std::string refusal = result == 0 && !tc->loadedData ? tooLongForTheView(tc) : std::string();
            if (!refusal.empty()) {
                // With a refusal text given, the user sees that text and -5 goes to the log.
                failLoad(tc, op, slot, -5, refusal);
            } else if (result == 0 && (tc->loadedData || dataArrival(tc))) {
                if (slot >= 0) {
                    SetSlotProgress(tc->grid, slot, 1.0f);
                    CompleteSlot(tc->grid, slot);
                }
                endLoadOperation(tc, op);
            } else if (result != 0) {
                failLoad(tc, op, slot, result);
            }
            continue;
        }
        // The slot, the function and its context are taken before dropOperation clears them. The
        // position is free again when done runs, so done may register the next operation.
        const int slot = tc->operationSlots[i];
        auto* done = tc->operationDone[i];
        void* context = tc->operationDoneContext[i];
        int result = 0;
        const bool save = op == tc->saveOperation;
        // A failed save's own message is taken while the operation lives.
        if (save && ss_async_is_complete(op) && ss_async_get_result(op) != 0) SpreadsheetWrapper_TakeSaveError(op);
        if (!takeFinished(tc, op, slot, &result)) continue;
        dropOperation(tc, op);
        if (save) {
            // A save leaves the indexes as they were: nothing of them to ask
            // the engine (whose index store the cache refresh may be reading)
            // but whether edits queued meanwhile, made as it ended, left
            // indexes to rebuild, as a paste outside a save does.
            endSave(tc, result);
            int32_t dirty = 0;
            if (!tc->grid->indexRebuildOperation && Grid_Engine(tc->grid) &&
                ss_has_dirty_indexes(Grid_Engine(tc->grid), &dirty) == 0 && dirty)
                Grid_StartIndexRebuild(tc->grid, "Rebuilding");
        } else {
            // The continuation comes first, so the index state is read after what it changed.
            if (done) done(tc, context, result);
            TableControl_RefreshIndexState(tc);
        }
        TableControl_Invalidate(tc);
    }
}

void TableControl_RefreshIndexState(TableControl* tc) {
    if (!tc) return;
    // The manager may be bound to another table's client; it is then left alone, and the grid's
    // index status is updated all the same.
    if (HMTManager_IsBoundTo(g_fuzzyIndexManager, tc->client)) HMTManager_Refresh(g_fuzzyIndexManager);
    UpdateHMTIndexStatus(tc->grid);
}

// Does the poll's work for an operation the caller follows itself. After true the operation has
// been handed over for destruction and the caller has to forget its pointer. The result code is
// not passed on.
bool TableControl_FollowOperation(TableControl* tc, AsyncOperation* operation, int statusSlot) {
    int result = 0;
    if (!takeFinished(tc, operation, statusSlot, &result)) return false;
    TableControl_RefreshIndexState(tc);
    TableControl_Invalidate(tc);
    return true;
}

// Status texts.

void FormatIndexingStatusText(const SS_IndexingStatus* s, int phase, char* buffer, size_t capacity) {
    // The count is shown when both a total and a current column are known: 2 of 8 at 0.25 gives
    // "Indexing: 2/8 (25%)". FormatOperationStatusText asks for the total alone.
    if (phase == 1)
        std::snprintf(buffer, capacity, "Preparing to index...");
    else if (phase == 2)
        formatCounted("Indexing", s, s->total_columns >= 1 && s->current_column >= 0, buffer, capacity);
    else if (phase == 3)
        std::snprintf(buffer, capacity, "\xE2\x9C\x93 Ready");
    else
        std::snprintf(buffer, capacity, "Processing...");
}

void FormatOperationStatusText(const SS_IndexingStatus* s, int phase, char* buffer, size_t capacity) {
    if (phase == 2)
        formatCounted("Indexing", s, s->total_columns >= 1, buffer, capacity);
    else if (phase == 3)
        std::snprintf(buffer, capacity, "\xE2\x9C\x93 All indexes built");
    else
        std::snprintf(buffer, capacity, "Indexing...");
}

void FormatRebuildStatusText(const SS_IndexingStatus* s, int phase, char* buffer, size_t capacity) {
    formatNamed("Rebuilding...", "Rebuilding", "\xE2\x9C\x93 Rebuilt: ", "\xE2\x9C\x93 Index rebuilt", s, phase, buffer,
                capacity);
}

void FormatRebuildAllStatusText(const SS_IndexingStatus* s, int phase, char* buffer, size_t capacity) {
    if (phase == 2)
        formatCounted("Rebuilding", s, s->total_columns >= 1, buffer, capacity);
    else if (phase == 3)
        std::snprintf(buffer, capacity, "\xE2\x9C\x93 All indexes rebuilt");
    else
        std::snprintf(buffer, capacity, "Rebuilding...");
}

void FormatBuildStatusText(const SS_IndexingStatus* s, int phase, char* buffer, size_t capacity) {
    formatNamed("Building index...", "Building", "\xE2\x9C\x93 Built: ", "\xE2\x9C\x93 Index built", s, phase, buffer,
                capacity);
}

// The buffer ends up holding a terminated text, empty when there is no status; with a capacity of
// 0 it is not touched.
void FormatStatusText(int kind, const SS_IndexingStatus* s, int phase, char* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return;
    buffer[0] = 0;
    if (!s) return;
    switch (kind) {
    case 0: FormatIndexingStatusText(s, phase, buffer, capacity); break;
    case 2: FormatOperationStatusText(s, phase, buffer, capacity); break;
    case 3: FormatRebuildStatusText(s, phase, buffer, capacity); break;
    case 4: FormatRebuildAllStatusText(s, phase, buffer, capacity); break;
    default:
        // Kinds 1 and 5 to 8 get the text of a single-column build. Above 8 just the percentage is
        // shown: kind 9 at 0.42 gives "Operation: 42%".
        if (kind > 8)
            std::snprintf(buffer, capacity, "Operation: %.0f%%", s->progress * 100.0);
        else
            FormatBuildStatusText(s, phase, buffer, capacity);
        break;
    }
}
