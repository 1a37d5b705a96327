// Async operations of the C interface: the handle's registry of operations,
// the throttled progress publisher and the ss_async_* exports.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet::c_api;

namespace {

// The operations of every handle not yet let go. A program may return from
// main while one still runs (a load streaming into its store): its worker
// would go on calling into libraries the process's end has already taken
// down. The end asks each to stop and waits, up to a limit, for the ones
// still running to end, before the libraries are finalised.
struct LiveOperations {
    std::mutex mutex;
    std::set<AsyncOperation*> operations;
    // Set once, when the first operation is followed, and compared at exit to tell this process
    // from a forked child.
    pid_t process = 0;
};

// Operations can be unfollowed, and the exit handler can run, while statics are being torn down,
// so the object is allocated once and never deleted.
LiveOperations& liveOperations() {
    static auto* live = new LiveOperations();  // kept past every static's end
    return *live;
}

constexpr auto kOperationsAtExitLimit = std::chrono::seconds(60);

// Polls instead of joining. Each pass takes the lock, flags every operation as cancelled and notes
// whether one is still incomplete, then sleeps 5 ms with the lock released so that other threads
// can add or remove operations. The flag is set again on each pass, which also catches an
// operation added since the last one. With nothing running it ends after a single pass; at the
// time limit it gives up and lets the exit go on.
void endOperationsAtExit() {
    LiveOperations& live = liveOperations();
    // A forked child ending through exit() has none of these threads.
    if (::getpid() != live.process) return;
    const auto end = std::chrono::steady_clock::now() + kOperationsAtExitLimit;
    for (bool running = true; running && std::chrono::steady_clock::now() < end;) {
        {
            std::lock_guard lock(live.mutex);
            running = false;
            for (AsyncOperation* op : live.operations) {
                op->isCancelled.store(true);
                running = running || !op->isComplete.load();
            }
        }
        if (running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Adds the operation to the process-wide set or takes it out. Erasing one that is already gone
// does nothing, and ss_async_destroy relies on that when it unfollows a second time.
void followLiveOperation(AsyncOperation* op, bool live) {
    LiveOperations& all = liveOperations();
    static std::once_flag registered;
    std::call_once(registered, [&all] {
        // The process id is stored before the handler is registered, because the handler compares
        // against it.
        all.process = ::getpid();
        std::atexit(endOperationsAtExit);
    });
    std::lock_guard lock(all.mutex);
    if (live)
        all.operations.insert(op);
    else
        all.operations.erase(op);
}

}  // namespace

namespace spreadsheet::c_api {

// Enters the operation in two places: the process-wide set used at exit and the wrapper's own
// list, which decides when a pending destroy may go ahead. The two locks are taken one after the
// other, never nested, so no lock order arises between them.
void registerAsyncOperation(SpreadsheetWrapper* wrapper, AsyncOperation* op) {
    if (!wrapper || !op) return;
    followLiveOperation(op, true);
    std::lock_guard<std::mutex> ops(wrapper->asyncOpsMutex);
    wrapper->activeOperations.push_back(op);
    char line[128];
    std::snprintf(line, sizeof line, "[AsyncOp] Registered operation %s, count now: %d", pointerText(op).c_str(),
                  static_cast<int>(wrapper->activeOperations.size()));
    logLine(line);
}

// Undoes registerAsyncOperation and, if the wrapper was waiting to be destroyed and its list is
// now empty, destroys it. A caller must therefore treat the wrapper as possibly gone on return.
void unregisterAsyncOperation(SpreadsheetWrapper* wrapper, AsyncOperation* op) {
    if (!wrapper || !op) return;
    followLiveOperation(op, false);
    bool destroyNow = false;
    {
        std::lock_guard<std::mutex> ops(wrapper->asyncOpsMutex);
        auto& list = wrapper->activeOperations;
        auto found = std::find(list.begin(), list.end(), op);
        char line[128];
        if (found != list.end()) {
            list.erase(found);
            std::snprintf(line, sizeof line, "[AsyncOp] Unregistered operation %s, count now: %d",
                          pointerText(op).c_str(), static_cast<int>(list.size()));
        } else {
            std::snprintf(line, sizeof line, "[AsyncOp] WARNING: Operation %s not found in active list!",
                          pointerText(op).c_str());
        }
        logLine(line);
        if (wrapper->pendingDestroy && list.empty()) {
            logLine("[AsyncOp] Last operation finished, wrapper pending destroy");
            destroyNow = true;
        }
    }
    // Done outside the block above because the mutex belongs to the wrapper: destroying the
    // wrapper under the lock would destroy a mutex that is still held.
    if (destroyNow) {
        logLine("[AsyncOp] Destroying wrapper now...");
        ReallyDestroy(wrapper);
    }
}

// Creates an operation, registers it and only then calls start, so a worker that finishes at once
// is already counted in the wrapper's list. On SS_OK the caller holds the operation and ends it
// with ss_async_destroy. If something throws, *out stays untouched and the result is
// SS_ERROR_NOT_INITIALIZED, whatever the exception was.
int32_t launchOperation(SpreadsheetWrapper* wrapper, AsyncOperation** out,
                        const std::function<std::thread(AsyncOperation*)>& start) {
    auto* op = new AsyncOperation();
    op->wrapper = wrapper;
    op->startTimeMs.store(wallClockMs());
    bool registered = false;
    try {
        registerAsyncOperation(wrapper, op);
        registered = true;
        op->worker = start(op);
        *out = op;
        return SS_OK;
    } catch (const std::exception& e) {
        if (registered) unregisterAsyncOperation(wrapper, op);
        delete op;
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

// How often at most a long write lets the readers in.
constexpr auto kReadersEvery = std::chrono::milliseconds(16);

core::interfaces::ICommand::BetweenSlices readersBetweenSlices(SpreadsheetWrapper* wrapper, std::atomic<float>* progress,
                                                               std::optional<std::set<uint64_t>> columns) {
    struct State {
        std::chrono::steady_clock::time_point lastBreak = std::chrono::steady_clock::now();
        float done = 0.0f;
    };
    // Held by shared pointer so that copies of the returned function go on sharing one progress
    // value and one break time.
    auto state = std::make_shared<State>();
    return [wrapper, progress, state, columns = std::move(columns)](double share) {
        // Progress only grows, whatever the slices report.
        state->done = std::max(state->done, static_cast<float>(std::clamp(share, 0.0, 1.0)));
        if (progress) progress->store(state->done);
        const std::vector<std::filesystem::path> ahead =
            wrapper->activeSheet ? wrapper->activeSheet->takePagedFilesAhead() : std::vector<std::filesystem::path>();
        const auto& hook = wrapper->historyStepBreakHook;
        // The 16 ms only hold back a break nobody needs yet: a hook, paged files to read ahead or
        // readers already active each bring one on at once.
        if (!hook && ahead.empty() && std::chrono::steady_clock::now() - state->lastBreak < kReadersEvery &&
            !wrapper->dataLock.readersActive())
            return;
        if (hook) hook(share);
        letReadersInMidChange(wrapper, columns, [&ahead] { storage::paged::readIntoSystemCache(ahead); });
        // Taken after the break, so the time spent in it does not count towards the next interval.
        state->lastBreak = std::chrono::steady_clock::now();
    };
}

// Takes the redo steps out of the history for the life of this object. The serial is noted so that
// the destructor can tell whether the history has moved on meanwhile.
RedoTailAside::RedoTailAside(SpreadsheetWrapper* wrapper) : wrapper(wrapper) {
    if (!wrapper->historyService) return;
    undoSerial = wrapper->historyService->nextStepSerial(false);
    tail = wrapper->historyService->takeRedoSteps();
}

// Puts the redo steps back only if the serial is still the one noted at the start. If it differs,
// or the history service is gone, the steps no longer fit and are handed over for release.
RedoTailAside::~RedoTailAside() {
    if (tail.empty()) return;
    if (wrapper->historyService && wrapper->historyService->nextStepSerial(false) == undoSerial) {
        wrapper->historyService->putBackRedoSteps(std::move(tail));
        return;
    }
    releaseInBackground({std::make_shared<std::vector<std::shared_ptr<core::interfaces::ICommand>>>(std::move(tail))},
                        false);
}

utils::WriterAside::LetReadersIn readersWhileBuilding(SpreadsheetWrapper* wrapper,
                                                      std::optional<std::set<uint64_t>> columns) {
    return [wrapper, columns = std::move(columns)](const std::function<void()>& work) {
        forgetReadCells(wrapper, columns);
        wrapper->dataLock.letReadersInDuring([&] {
            if (wrapper->readersAsideHook) wrapper->readersAsideHook();
            work();
        });
    };
}

SliceBreaks::SliceBreaks(SpreadsheetWrapper* wrapper, core::interfaces::ICommand::BetweenSlices breaks)
    : wrapper(wrapper), aside(readersWhileBuilding(wrapper)) {
    if (wrapper->historyService) wrapper->historyService->setBetweenSlices(std::move(breaks));
}

// The columns are copied into aside first and moved into the slice function afterwards; moving
// them earlier would leave aside with emptied columns. The progress pointer is kept by that
// function and must stay valid until the destructor clears it.
SliceBreaks::SliceBreaks(SpreadsheetWrapper* wrapper, std::atomic<float>* progress,
                         std::optional<std::set<uint64_t>> columns)
    : wrapper(wrapper), aside(readersWhileBuilding(wrapper, columns)) {
    if (wrapper->historyService)
        wrapper->historyService->setBetweenSlices(readersBetweenSlices(wrapper, progress, std::move(columns)));
}

// Clears the breaks rather than restoring earlier ones, so two of these objects on one wrapper
// must not overlap.
SliceBreaks::~SliceBreaks() {
    if (wrapper->historyService) wrapper->historyService->setBetweenSlices({});
}

void setStatusMessage(AsyncOperation* op, const std::string& message) {
    std::lock_guard<std::mutex> guard(op->opMutex);
    copyTextOut(op->statusMessage, sizeof op->statusMessage, message);
}

// Returns a copy made under the lock, so the caller never reads the buffer while a worker rewrites
// it.
std::string statusMessage(AsyncOperation* op) {
    std::lock_guard<std::mutex> guard(op->opMutex);
    return op->statusMessage;
}

void setFailureMessage(AsyncOperation* op, const std::string& message) {
    std::lock_guard<std::mutex> guard(op->opMutex);
    op->failureMessage = message;
}

// Drops an update, message included, that comes less than 50 ms after the last one let through,
// except the first and any at 1.0 or above. After 0.2 at 1000 ms, 0.3 at 1030 ms is dropped but
// 1.0 at 1035 ms passes.
void updateProgressThrottled(AsyncOperation* op, float progress, const std::string& message) {
    int64_t now = wallClockMs();
    int64_t last = op->lastProgressMs.load();
    if (progress < 1.0f && last > 0 && now - last < 50) return;
    // Pollers get the value as given; only the figure passed to the callback is kept from going
    // back.
    op->progress.store(progress);
    op->lastProgressMs.store(now);
    SS_CSVLoadCallback callback;
    void* userData;
    float shown = progress;
    {
        // Callback and user data are read together so that they match. The lock ends before the
        // call, since statusMessage below takes the same mutex, as does a callback that asks for
        // the result or error.
        std::lock_guard<std::mutex> guard(op->opMutex);
        copyTextOut(op->statusMessage, sizeof op->statusMessage, message);
        callback = op->csvCallback;
        userData = op->csvUserData;
        // What the caller is shown never goes back within the load.
        shown = std::max(progress, op->reportedLoadProgress);
        op->reportedLoadProgress = shown;
    }
    if (!callback) {
        logLine("[updateProgressThrottled] csvCallback is NULL - not calling");
        return;
    }
    progress = shown;
    SS_CSVLoadStatus status{};
    status.total_rows = op->totalRows.load();
    status.rows_processed = op->rowsProcessed.load();
    status.progress = progress;
    status.is_loading = progress < 1.0f;
    status.start_time_ms = op->startTimeMs.load();
    int64_t elapsed = now - status.start_time_ms;
    // Assumes a steady pace: 2000 ms spent at 0.25 gives 8000 ms in total, so 6000 ms are left. At
    // 0.01 or less the estimate would be too rough, and -1 stands for unknown; a finished load
    // gives 0.
    if (elapsed > 0 && progress > 0.01f && progress < 1.0f) {
        status.eta_ms = static_cast<int64_t>(static_cast<float>(elapsed) / progress) - elapsed;
    } else {
        status.eta_ms = status.is_loading ? -1 : 0;
    }
    copyTextOut(status.status_message, sizeof status.status_message, statusMessage(op));
    copyTextOut(status.file_path, sizeof status.file_path, op->filePath);
    status.csv_data_ready = progress >= 1.0f;
    status.csv_phase_complete = progress >= 1.0f;
    callback(&status, userData);
    logLine("[updateProgressThrottled] CSV callback returned successfully");
}

}  // namespace spreadsheet::c_api

extern "C" {

// A null operation counts as complete, so a loop polling it ends.
int32_t ss_async_is_complete(AsyncOperation* operation) {
    if (!operation) return 1;
    return operation->isComplete.load() ? 1 : 0;
}

int32_t ss_async_get_result(AsyncOperation* operation) {
    if (!operation) return SS_ERROR_NULL_POINTER;
    std::lock_guard<std::mutex> guard(operation->opMutex);
    return operation->resultCode;
}

// Only sets the flag and returns at once; the operation ends when its worker acts on it.
void ss_async_cancel(AsyncOperation* operation) {
    if (operation) operation->isCancelled.store(true);
}

float ss_async_get_progress(AsyncOperation* operation) { return operation ? operation->progress.load() : 0.0f; }

int32_t ss_async_get_rows_processed(AsyncOperation* operation) {
    return operation ? operation->rowsProcessed.load() : 0;
}

int32_t ss_async_get_total_rows(AsyncOperation* operation) { return operation ? operation->totalRows.load() : 0; }

int32_t ss_async_get_error(AsyncOperation* operation, char* buffer, size_t capacity) {
    if (!operation || !buffer || capacity == 0) return SS_ERROR_NULL_POINTER;
    std::lock_guard<std::mutex> guard(operation->opMutex);
    copyTextOut(buffer, capacity, operation->failureMessage);
    return SS_OK;
}

// Blocks until the worker has ended, so it must not be called from that worker, as a thread cannot
// join itself. The join comes before the delete because the worker uses the operation, and
// destroying a joinable std::thread terminates the program.
void ss_async_destroy(AsyncOperation* operation) {
    if (!operation) return;
    try {
        logLine("[ss_async_destroy] Called for operation " + pointerText(operation));
        if (!operation->isComplete.load()) {
            logLine("[ss_async_destroy] Operation still running, requesting cancellation");
            operation->isCancelled.store(true);
        }
        if (operation->worker.joinable()) {
            logLine("[ss_async_destroy] Waiting for worker thread to complete...");
            operation->worker.join();
            logLine("[ss_async_destroy] Worker thread joined successfully");
        }
        if (operation->wrapper) {
            unregisterAsyncOperation(operation->wrapper, operation);
            operation->wrapper = nullptr;
        }
        // Covers an operation without a wrapper, which skipped the step above. It has to leave the
        // set before the delete, or the exit handler would read freed memory.
        followLiveOperation(operation, false);
        delete operation;
        logLine("[ss_async_destroy] Cleanup complete");
    } catch (const std::exception& e) {
        logLine(std::string("[ss_async_destroy] ERROR during cleanup: ") + e.what());
    }
}

}  // extern "C"
