// Handles of the C interface: start-up and shut-down of the engine, creation
// and destruction of handles, the last error and the small utility exports.

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/index_cache_refresh.h"

#include <malloc.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "spreadsheet/api/services/data_service.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/api/services/named_ranges_service.h"
#include "spreadsheet/api/services/rowcolumn_service.h"
#include "spreadsheet/api/services/selection_service.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/cache/index_cache.h"
#include "spreadsheet/services/formula/formula_history.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/services/persistence/persistence_service.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/metadata.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/ui/ui_state_service.h"
#include "spreadsheet/utils/background_queue.h"
#include "spreadsheet/utils/memory_return.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

// Process-wide start-up state; used from the main thread only.
bool g_initialized = false;
bool g_initializing = false;

// Milliseconds between 0001-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochMs = 62135596800000LL;

// Length of the longest prefix of text[0, limit) that ends on a UTF-8
// character boundary.
size_t utf8Prefix(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// Queries store and clear errors under the reader side of a handle's lock,
// so two of them may do it at once: the error fields take this lock too.
std::mutex& errorFieldsMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

namespace spreadsheet::c_api {

thread_local bool HandleLock::windowThread_ = false;

HandleLock::HandleLock(bool awaited) : awaited_(awaited) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

HandleLock::~HandleLock() { pthread_rwlock_destroy(&lock_); }

int64_t HandleLock::steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void HandleLock::yieldToReaders(const std::function<void()>& meanwhile) {
    if (awaited_) utils::ForegroundWork::leave();
    // A reader seldom reads once: a paint asks for types, cells and styles
    // one call after another, with drawing in between. The readers go on
    // while any waits or reads, or read a moment ago, up to a bound: half
    // the time the writer has just held the lock, and never less than a
    // paint's reads take. A reader that reads without a pause then gets a
    // third of the time, instead of holding the write back at a fraction of
    // its pace.
    constexpr int64_t kQuiet = 3'000'000;
    constexpr int64_t kShortest = 8'000'000;
    constexpr int64_t kLongest = 60'000'000;
    const int64_t bound = std::clamp((steadyNanoseconds() - writerSince_) / 2, kShortest, kLongest);
    pthread_rwlock_unlock(&lock_);
    if (meanwhile) {
        try {
            meanwhile();
        } catch (...) {
        }
    }
    const int64_t start = steadyNanoseconds();
    for (int64_t now = start; now - start < bound; now = steadyNanoseconds()) {
        if (readers_.load(std::memory_order_acquire) == 0 &&
            now - lastReadEnd_.load(std::memory_order_relaxed) >= kQuiet)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    takeWriterSide();
}

void HandleLock::letReadersInDuring(const std::function<void()>& work) {
    if (awaited_) utils::ForegroundWork::leave();
    pthread_rwlock_unlock(&lock_);
    std::exception_ptr failure;
    try {
        // Still the work the window waits for.
        std::optional<utils::ForegroundWork> foreground;
        if (awaited_) foreground.emplace();
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    takeWriterSide();
    if (failure) std::rethrow_exception(failure);
}

int64_t wallClockMs() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + kUnixEpochMs;
}

void copyTextOut(char* buffer, size_t capacity, const std::string& text) {
    if (!buffer || capacity == 0) return;
    size_t length = utf8Prefix(text, capacity - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

void storeError(SpreadsheetWrapper* wrapper, int32_t code, const std::string& message) {
    if (!wrapper) return;
    std::lock_guard<std::mutex> guard(errorFieldsMutex());
    // Messages may quote what a caller passed (a path, a formula); the text
    // handed back stays UTF-8 whatever those bytes were.
    copyTextOut(wrapper->lastErrorMessage, sizeof wrapper->lastErrorMessage, core::types::replaceInvalidUtf8(message));
    wrapper->lastErrorCode = code;
}

void clearError(SpreadsheetWrapper* wrapper) {
    if (!wrapper) return;
    std::lock_guard<std::mutex> guard(errorFieldsMutex());
    wrapper->lastErrorMessage[0] = '\0';
    wrapper->lastErrorCode = 0;
}

void logLine(const std::string& line) { std::cout << line << std::endl; }

std::string pointerText(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

void reclaimMemory() { malloc_trim(0); }

void releaseInBackground(std::vector<std::shared_ptr<void>> remains, bool returnTheRest) {
    // The freed memory goes back to the system as it is freed, on the
    // background thread: most of it lies in the heaps of the workers that
    // built the table.
    utils::BackgroundQueue::releases().post([remains = std::move(remains), returnTheRest]() mutable {
        const utils::MemoryReturnScope returning(returnTheRest);
        for (auto& part : remains) part.reset();
    });
}

void waitForBackgroundReleases() { utils::BackgroundQueue::releases().waitIdle(); }

services::indexing::AsyncIndexManagerAdapter* asyncAdapterOf(storage::Sheet* sheet) {
    if (!sheet) return nullptr;
    return dynamic_cast<services::indexing::AsyncIndexManagerAdapter*>(sheet->getIndexManager().get());
}

void bindSheetServices(SpreadsheetWrapper* wrapper) {
    auto& w = *wrapper;
    w.historyService = w.spreadsheet->getHistoryService();
    noteIndexesAroundSteps(wrapper);
    w.dataService = w.spreadsheet->getDataService();
    w.cellStorage = w.activeSheet->getCellStorage();
    w.hasCellStorage = w.cellStorage != nullptr;
    w.cellCache = std::make_shared<services::performance::CacheEngine>(w.cellStorage, 10000);
    w.navigation = w.activeSheet->getNavigationEngine();
    if (w.dataService) {
        w.dataService->setActiveSheet(w.activeSheet);
        w.dataService->setCellCache(w.cellCache);
    }
    if (auto rowColumn = w.spreadsheet->getRowColumnService()) rowColumn->setActiveSheet(w.activeSheet);
    w.filterService = std::make_shared<api::services::FilterService>(nullptr);
    w.filterService->setActiveSheet(w.activeSheet);
    w.filterService->initialize();
    auto filter = w.filterService;
    w.searchEngine = std::make_unique<services::search::SearchEngine>(
        *w.activeSheet, w.activeSheet->getIndexManager(), [filter](uint64_t row) { return filter->isRowVisible(row); });
    w.searchCache.clear();
    markFormulaRowStale(wrapper);
    std::lock_guard<std::mutex> rows(w.visibleRowsMutex);
    w.visibleRowsValid = false;
    w.visibleRowsCache.clear();
}

}  // namespace spreadsheet::c_api

SpreadsheetWrapper::~SpreadsheetWrapper() = default;

namespace {

// Stops the background index work and the paged storage of the handle's
// sheet; the caller holds the writer side of dataLock.
void stopSheet(storage::Sheet* sheet) {
    if (auto* adapter = asyncAdapterOf(sheet)) adapter->getAsyncManager().stopAll();
    if (sheet && sheet->isPagedMode()) {
        sheet->closePagedMode();
        logLine("[Cleanup] Paged storage cleaned up");
    }
}

// Runs one step of the destruction; a failure is logged and the next step
// still runs, so that the lock and the record are always released.
template <typename Step>
void destroyStep(const char* what, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        logLine(std::string("[ReallyDestroy] ERROR during destruction (") + what + "): " + e.what());
    }
}

}  // namespace

namespace spreadsheet::c_api {

void ReallyDestroy(SpreadsheetWrapper* wrapper) {
    logLine("[ReallyDestroy] Starting destruction of wrapper " + pointerText(wrapper));
    // The table's objects leave the handle under the lock and are freed on a
    // background thread: the indexes of a long table take seconds to free,
    // and the caller (a closing tab, a quitting window) must not wait. The
    // index cache refresh, told to stop, goes first: its thread is joined
    // there, before the objects it uses are freed.
    std::vector<std::shared_ptr<void>> remains{stopIndexCacheRefresh(wrapper)};
    {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        auto& w = *wrapper;
        destroyStep("sheet", [&] { stopSheet(w.activeSheet.get()); });
        // The cell cache is not emptied here: it may hold millions of
        // entries, and it is freed with the rest in the background.
        try {
            if (w.formulaHistory) w.formulaHistory->save();
            logLine("[Cleanup] Formula history saved");
        } catch (const std::exception& e) {
            logLine(std::string("[Cleanup] ERROR saving formula history: ") + e.what());
        }
        w.navigation = nullptr;
        w.cellStorage = nullptr;
        remains.insert(remains.end(), {std::shared_ptr<void>(std::move(w.searchEngine)), std::move(w.selectionService),
                   std::move(w.namedRangesService), std::move(w.cellCache),
                   std::shared_ptr<void>(std::move(w.persistence)), std::move(w.uiState),
                   std::move(w.filterService), std::shared_ptr<void>(std::move(w.formulaHistory)),
                   std::shared_ptr<void>(std::move(w.indexCacheManager)), std::move(w.spreadsheet),
                   std::move(w.dataService), std::move(w.historyService), std::move(w.activeSheet)});
    }
    // The record goes last: its row sets and caches may be long too.
    std::string name = pointerText(wrapper);
    remains.emplace_back(wrapper);
    releaseInBackground(std::move(remains));
    logLine("[ReallyDestroy] Wrapper " + name + " destroyed successfully");
}

}  // namespace spreadsheet::c_api

extern "C" {

int32_t ss_initialize(void) {
    HandleLock::markWindowThread();
    if (g_initialized) return 0;
    if (g_initializing) return SS_ERROR_INIT_IN_PROGRESS;
    g_initializing = true;
    logLine("[ss_init] Step 1: Starting initialization...");
    try {
        // The engine's runtime is the C++ runtime of this process, which is up
        // once the library is loaded: starting it means making sure the
        // process-wide memory manager answers.
        logLine("[ss_init] Step 2: Checking the memory manager...");
        reclaimMemory();
        utils::lowerTaskPoolPriority();
        // Started here, at the priority of the thread the window runs on.
        utils::startForegroundPool();
        // What a process killed with tables open left in pages goes now, in
        // the background, whether or not a large table is loaded next.
        storage::paged::sweepUnheldStoresInBackground();
        logLine("[ss_init] Step 3: Runtime ready");
        g_initialized = true;
        g_initializing = false;
        return 0;
    } catch (const std::exception& e) {
        logLine(std::string("[ss_init] ") + e.what());
        logLine("[ss_init] FATAL: Both initialization methods failed");
        g_initializing = false;
        return SS_ERROR_NOT_INITIALIZED;
    }
}

void ss_shutdown(void) {
    if (!g_initialized) {
        logLine("[ss_shutdown] Already shut down, skipping");
        return;
    }
    logLine("[ss_shutdown] Starting shutdown...");
    // Refreshes of the index cache stopped by the tables' closes may still be
    // giving up their files: those go before the process does.
    spreadsheet::c_api::waitForStoppedIndexCacheRefreshes();
    // Paged stores that no table holds any more go; those of handles still
    // open go with their handles, or with the process's end when they are
    // never destroyed. Their removal is not waited for here: the
    // process's end waits for it a while and hands what is left to a process
    // that finishes it (see removeStoreInBackground), so nothing of a closed
    // table is left on the disk. The release of closed tables' memory goes
    // with the process.
    try {
        storage::paged::sweepUnheldStores(storage::paged::defaultPagedBaseFolder());
    } catch (const std::exception& e) {
        logLine(std::string("[ss_shutdown] Paged stores left in place: ") + e.what());
    }
    g_initialized = false;
    logLine("[ss_shutdown] Shutdown complete (clean termination)");
}

int32_t ss_is_initialized(void) { return g_initialized ? 1 : 0; }

SS_Spreadsheet* ss_create(void) {
    if (!g_initialized) {
        logLine("[ss_create] ERROR: Runtime not initialized");
        return nullptr;
    }
    SpreadsheetWrapper* wrapper = nullptr;
    try {
        wrapper = new (std::nothrow) SpreadsheetWrapper();
        if (!wrapper) {
            logLine("[ss_create] ERROR: malloc failed");
            return nullptr;
        }
        auto& w = *wrapper;
        logLine("[ss_create] Creating index cache and formula history");
        w.indexCacheManager = std::make_unique<services::cache::IndexCacheManager>();
        // Entries of files that are gone or changed since go once a run.
        static std::once_flag swept;
        std::call_once(swept, [&] { w.indexCacheManager->sweepStaleEntries(); });
        w.formulaHistory = std::make_unique<services::formula::FormulaHistoryManager>(
            w.indexCacheManager->getRootDir());
        w.formulaHistory->setMaxHistoryPerColumn(5);
        w.formulaHistory->setMaxHistoryPerRow(5);

        logLine("[ss_create] Creating spreadsheet and persistence");
        w.spreadsheet = std::make_shared<api::Spreadsheet>();
        w.persistence = std::make_unique<services::persistence::PersistenceService>();
        w.historyService = w.spreadsheet->getHistoryService();
        w.dataService = w.spreadsheet->getDataService();
        w.activeSheet = w.spreadsheet->getActiveSheet();
        if (w.activeSheet) {
            logLine("[ss_create] Binding services to the active sheet");
            auto settings = std::make_shared<storage::TableSettings>();
            settings->maxColumns = 702;
            w.selectionService = std::make_shared<api::services::SelectionService>(settings);
            // Read under the caller's hold of the handle lock, from whatever
            // sheet a load has made active.
            w.selectionService->setRowsHeld(
                [wrapper] { return wrapper->activeSheet ? wrapper->activeSheet->getRowLimit() : uint64_t{0}; });
            w.namedRangesService = std::make_shared<api::services::NamedRangesService>();
            w.uiState = std::make_shared<ui::UIStateService>(w.selectionService, w.namedRangesService);
            bindSheetServices(wrapper);
        }
        logLine("[ss_create] SUCCESS - returning wrapper");
        return wrapper;
    } catch (const std::exception& e) {
        logLine(std::string("[ss_create] EXCEPTION CAUGHT: ") + e.what());
        delete wrapper;
        return nullptr;
    }
}

void ss_destroy(SS_Spreadsheet* handle) {
    if (!handle) return;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    try {
        logLine("[ss_destroy] Called for wrapper " + pointerText(wrapper));
        bool deferred = false;
        {
            std::lock_guard<std::mutex> ops(wrapper->asyncOpsMutex);
            if (!wrapper->activeOperations.empty()) {
                char line[128];
                std::snprintf(line, sizeof line,
                              "[ss_destroy] Found %d active async operations - setting pendingDestroy flag",
                              static_cast<int>(wrapper->activeOperations.size()));
                logLine(line);
                wrapper->pendingDestroy = true;
                for (AsyncOperation* op : wrapper->activeOperations) {
                    op->isCancelled.store(true);
                    logLine("[ss_destroy] Cancelled operation " + pointerText(op));
                }
                logLine("[ss_destroy] Wrapper will be destroyed when last operation completes");
                deferred = true;
            } else {
                logLine("[ss_destroy] No active operations - destroying immediately");
            }
        }
        if (!deferred) ReallyDestroy(wrapper);
    } catch (const std::exception& e) {
        logLine(std::string("[ss_destroy] ERROR: ") + e.what());
    }
}

const char* ss_get_last_error(SS_Spreadsheet* handle) {
    if (!handle) return "Invalid handle";
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // The caller gets a copy of its own thread: another thread's call, which
    // may clear or replace the handle's error, cannot change the text while
    // the caller reads it.
    thread_local char copy[sizeof wrapper->lastErrorMessage];
    try {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        std::lock_guard<std::mutex> fields(errorFieldsMutex());
        std::memcpy(copy, wrapper->lastErrorMessage, sizeof copy);
        return copy;
    } catch (...) {
        return "Error accessing error message";
    }
}

int32_t ss_get_last_error_code(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    std::lock_guard<std::mutex> fields(errorFieldsMutex());
    return wrapper->lastErrorCode;
}

void ss_clear_error(SS_Spreadsheet* handle) {
    if (!handle) return;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    clearError(wrapper);
}

const char* ss_get_version(void) { return "1.0.0-full-api"; }

int32_t ss_column_to_letter(int32_t column, char* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    copyTextOut(buffer, capacity, core::types::columnIndexToLetters(static_cast<uint64_t>(column)));
    return SS_OK;
}

int32_t ss_cell_to_a1(int32_t row, int32_t column, char* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return SS_ERROR_NULL_POINTER;
    if (row < 0 || column < 0) return SS_ERROR_INVALID_INDEX;
    try {
        copyTextOut(buffer, capacity, core::types::columnIndexToLetters(static_cast<uint64_t>(column)) + std::to_string(static_cast<int64_t>(row) + 1));
        return SS_OK;
    } catch (const std::exception&) {
        return SS_ERROR_NOT_INITIALIZED;
    }
}

uintptr_t ss_get_current_thread_id(void) {
    static thread_local char identity;
    return reinterpret_cast<uintptr_t>(&identity);
}

}  // extern "C"
