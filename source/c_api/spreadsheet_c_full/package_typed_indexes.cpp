// The index kinds of one column through the C interface: fuzzy ("hmt") and
// text-key ("art") indexes built, tested and removed at once or on a worker,
// and builds and removals that name the kind as text.

#include <algorithm>
#include <bit>

#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::formatText;
using services::indexing::ColumnValues;
using services::indexing::IndexManager;

namespace {

// columnSpecKind returns a plain integer, so the cell types are turned into integers once here.
// The code below treats 0 from it as "the column has no type specification".
constexpr int32_t kTextKind = static_cast<int32_t>(core::types::CellType::Text);
constexpr int32_t kBooleanKind = static_cast<int32_t>(core::types::CellType::Boolean);

// These are the specification codes that accept a range index. Code 4 is left out, so a column
// with 3 or 5 passes and one with 4 is refused with kRangeRefused.
bool isRangeKind(int32_t kind) { return kind == 3 || kind == 5 || kind == 6 || kind == 7; }

// Why a column cannot take an index of the named kind, or nullptr when it
// can; `asyncText` gives the form of the asynchronous typed build for the
// text kinds. The caller holds dataLock and has checked the kind is known.
int32_t checkKindForColumn(SpreadsheetWrapper* wrapper, IndexKindName kind, const std::string& lowered,
                           int32_t column, bool asyncText) {
    // The last error is not cleared here; callers clear it first, so that whatever is stored
    // afterwards belongs to the current call.
    auto* sheet = wrapper->activeSheet.get();
    if (!sheet) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
    int32_t specKind = columnSpecKind(sheet, column);
    // A column without a specification is refused for every kind. The direct fuzzy build is
    // looser: it lets such a column through and leaves the decision to the manager.
    if (specKind == 0) return failWith(wrapper, SS_ERROR_OPERATION_FAILED, kNoTypeSpec);
    switch (kind) {
        case IndexKindName::Art:
        case IndexKindName::Hmt:
            if (specKind == kTextKind) return SS_OK;
            // The asynchronous form puts the caller's own kind into the message, for example "hmt
            // index can only be built on text/string columns"; the synchronous form uses a fixed
            // text for each kind.
            if (asyncText)
                return failWith(wrapper, SS_ERROR_TYPE_MISMATCH, lowered + " index can only be built on text/string columns");
            return failWith(wrapper, SS_ERROR_TYPE_MISMATCH, kind == IndexKindName::Art ? kArtRefused : kHmtRefused);
        case IndexKindName::Bool:
            return specKind == kBooleanKind ? SS_OK : failWith(wrapper, SS_ERROR_TYPE_MISMATCH, kBoolRefused);
        case IndexKindName::Range:
            return isRangeKind(specKind) ? SS_OK : failWith(wrapper, SS_ERROR_TYPE_MISMATCH, kRangeRefused);
        // Unknown falls out to the final refusal, so a caller that skips readKind still gets an
        // error and not SS_OK.
        case IndexKindName::Unknown:
            break;
    }
    return failWith(wrapper, SS_ERROR_UNKNOWN_TYPE, kUnknownIndexKind);
}

// The kind text of a typed build or removal: -6 stored for invalid UTF-8,
// -16 for a name outside the four.
int32_t readKind(SpreadsheetWrapper* wrapper, const char* text, std::string& lowered, IndexKindName& kind) {
    // The bytes are checked before they are lowered and compared, so broken text gets its own
    // error and is not reported as an unknown kind.
    if (!isValidUtf8Text(text)) return invalidUtf8(wrapper);
    // Case does not matter in a kind name: "HMT" is parsed as "hmt". The lowered text goes back to
    // the caller because checkKindForColumn may quote it.
    lowered = lowerAscii(text);
    kind = parseIndexKind(lowered);
    if (kind == IndexKindName::Unknown) return failWith(wrapper, SS_ERROR_UNKNOWN_TYPE, kUnknownIndexKind);
    return SS_OK;
}

// Whether the live store's table of one structure holds the column.
bool liveHolds(services::indexing::AsyncIndexManagerAdapter* adapter, int32_t column, IndexKindName kind) {
    // The answer leaves the lambda through this captured local, so the result depends on
    // editLiveStore running the lambda before it returns. Art and Range are tested by name and
    // anything else is read as Bool. Callers must therefore not ask for Hmt here; that question
    // goes to the adapter's hasHMTIndex.
    bool holds = false;
    auto c = static_cast<uint64_t>(column);
    adapter->getAsyncManager().editLiveStore([&](IndexManager& live) {
        holds = kind == IndexKindName::Art     ? live.textKeyIndex(c) != nullptr
                : kind == IndexKindName::Range ? live.rangeIndex(c) != nullptr
                                               : live.boolIndex(c) != nullptr;
    });
    return holds;
}

// Why the manager refused a fuzzy build of the column: another recorded
// kind than text, or nothing to build from.
int32_t fuzzyRefusal(SpreadsheetWrapper* wrapper, services::indexing::AsyncIndexManagerAdapter* adapter,
                     int32_t column) {
    // A recorded type of 0 or text means that the type was not the obstacle, so the answer is
    // kHmtNotBuilt. Any other recorded type gives the mismatch error. This is where a column
    // without a specification, let through by the builders, can still be refused for its type.
    int32_t recorded = adapter->getAsyncManager().getIndexType(static_cast<uint64_t>(column));
    if (recorded != 0 && recorded != kTextKind) return failWith(wrapper, SS_ERROR_TYPE_MISMATCH, kHmtRefused);
    return failWith(wrapper, SS_ERROR_OPERATION_FAILED, kHmtNotBuilt);
}

// ---- workers ----

void asyncBuildHmtIndexWorker(AsyncOperation* op) {
    // The worker holds dataLock only to gather facts about the column and to store errors, not for
    // the whole build, so other calls can run between. op->column is already a stored column,
    // mapped by startHmtColumnBuild, and must not be mapped again.
    SpreadsheetWrapper* wrapper = op->wrapper;
    const int32_t c = op->column;
    logLine(formatText("[HMT Async] Starting HMT index build for column %d", c));
    op->startTimeMs.store(wallClockMs());
    op->progress.store(0.05f);
    op->indexingTotalColumns.store(1);
    op->indexingCompletedColumns.store(0);
    op->indexingCurrentColumn.store(c);
    op->indexingStarted.store(true);
    // A true result means the operation has already been finished as cancelled, so the caller must
    // return at once; going on would finish it a second time. It must be called with dataLock
    // released.
    auto cancelled = [&](const char* when) {
        if (!op->isCancelled.load()) return false;
        logLine(std::string("[HMT Async] \xE2\x9D\x8C Cancelled ") + when);
        finishOperation(op, SS_ERROR_CANCELLED);
        return true;
    };
    if (cancelled("before start")) return;
    setStatusMessage(op, "Building HMT index...");
    try {
        // A shared pointer is taken, not a raw one, because the lock is dropped before the build.
        // If the wrapper's active sheet is replaced meanwhile, this copy keeps the sheet being
        // indexed alive.
        std::shared_ptr<storage::Sheet> sheet;
        uint64_t rows = 0;
        uint64_t countAtRead = 0;
        int32_t specKind = 0;
        {
            std::shared_lock<HandleLock> guard(wrapper->dataLock);
            // Waiting for the lock can take a while, so the flag is read again once it is held.
            // The guard is released before the operation is finished.
            if (op->isCancelled.load()) {
                guard.unlock();
                cancelled("during data gathering");
                return;
            }
            sheet = wrapper->activeSheet;
            if (sheet) {
                setStatusMessage(op, "Gathering column data...");
                specKind = columnSpecKind(sheet.get(), c);
                // The change count is read before the first span, and in the same locked section
                // as the row count. After the build it goes to keepDirtyIfEdited, so that an edit
                // made while the lock was free can be noticed. Reading it later would miss edits
                // made during the build.
                countAtRead = columnChangeCount(wrapper, c);
                rows = indexRowCount(sheet.get());
                op->progress.store(0.15f);
                // The float is stored as its bit pattern in an integer field, so a reader has to
                // cast the bits back. It is written next to op->progress each time so that the two
                // agree.
                op->indexingManagerProgressBits.store(std::bit_cast<int32_t>(0.15f));
                // totalRows has 32 bits, so a larger count is capped: 3,000,000,000 rows would be
                // stored as 2,147,483,647. The build itself gets the full 64-bit count.
                op->totalRows.store(static_cast<int32_t>(std::min<uint64_t>(rows, INT32_MAX)));
                logLine(formatText("[HMT Async] Reading %d rows of column %d", static_cast<int>(rows), c));
            }
        }
        if (cancelled("after data gathering")) return;
        auto* adapter = asyncAdapterOf(sheet.get());
        int32_t result = SS_OK;
        if (!sheet) {
            // The gathering lock is gone by now, so each refusal takes the writer side again, just
            // long enough to store its error on the wrapper.
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            result = failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
        } else if (specKind != 0 && specKind != kTextKind) {
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            result = failWith(wrapper, SS_ERROR_TYPE_MISMATCH, kHmtRefused);
        } else if (!adapter) {
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            result = failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoIndexManager);
        } else {
            if (cancelled("before HMT build")) return;
            logLine("[HMT Async] Building HMT index...");
            setStatusMessage(op, "Building HMT index...");
            op->rowsProcessed.store(0);
            // Phase 0 fills the bar from 0.15 to 0.5, phase 1 from 0.5 to 0.95, and any other
            // phase sets it to 1. With 500 of 1000 done, phase 0 gives 0.15 + 0.35 * 0.5 = 0.325
            // and phase 1 gives 0.5 + 0.45 * 0.5 = 0.725.
            auto progress = [op](uint64_t done, uint64_t total, int32_t phase) {
                // An empty column reports a total of 0; dividing by 1 instead keeps the share at a
                // finite number.
                double whole = total == 0 ? 1.0 : static_cast<double>(total);
                double p = phase == 0   ? 0.15 + 0.35 * static_cast<double>(done) / whole
                           : phase == 1 ? 0.5 + 0.45 * static_cast<double>(done) / whole
                                        : 1.0;
                // The bar never goes back, whatever order the build reports in.
                p = std::max(p, static_cast<double>(op->progress.load()));
                op->progress.store(static_cast<float>(p));
                op->indexingManagerProgressBits.store(std::bit_cast<int32_t>(static_cast<float>(p)));
                op->rowsProcessed.store(static_cast<int32_t>(done));
                // The status text is rebuilt only at multiples of 1000 and at the end, so
                // formatting does not slow down each report: 2000 changes the text, 2001 does not.
                if (done % 1000 == 0 || phase == 2) {
                    setStatusMessage(op, phase == 0   ? formatText("Gathering entries: %d/%d", static_cast<int>(done),
                                                                   static_cast<int>(total))
                                         : phase == 1 ? formatText("Building HMT: %d/%d", static_cast<int>(done),
                                                                   static_cast<int>(total))
                                                      : std::string("HMT index complete"));
                }
            };
            // The column is read span by span under the reader side of the
            // lock, never copied whole; the index holds each distinct text once.
            bool built = adapter->getAsyncManager().buildHMTIndexFromSpans(
                static_cast<uint64_t>(c), rows, columnSpanSource(wrapper, sheet, c), &op->isCancelled, progress);
            // This must come before `built` is looked at. A build stopped by the flag could
            // otherwise be explained as a type refusal. A cancel that arrives just as the build
            // ends is also reported as cancelled.
            if (cancelled("during HMT build")) return;
            if (built) {
                keepDirtyIfEdited(wrapper, sheet, c, countAtRead);
                op->progress.store(1.0f);
                op->indexingManagerProgressBits.store(std::bit_cast<int32_t>(1.0f));
                op->indexingCompletedColumns.store(1);
                setStatusMessage(op, "HMT index complete");
                logLine(formatText("[HMT Async] \xE2\x9C\x85 HMT index built successfully for column %d", c));
            } else {
                std::unique_lock<HandleLock> guard(wrapper->dataLock);
                result = fuzzyRefusal(wrapper, adapter, c);
            }
        }
        // A refused build leaves the bar where it stopped; only success moves it to 1. The
        // operation is finished last, after its status and progress have been stored.
        if (result != SS_OK) setStatusMessage(op, "HMT index not built");
        else op->progress.store(1.0f);
        finishOperation(op, result);
    } catch (const std::exception& e) {
        {
            // Unwinding has already released any guard taken inside the try block, so the lock can
            // be taken again here. The inner scope frees it before the operation is finished.
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("HMT index build failed: ") + e.what());
        }
        finishOperation(op, SS_ERROR_NOT_INITIALIZED);
    }
}

// Unlike the fuzzy worker, this one builds entirely under the writer side of dataLock, so other
// users of the lock wait until it is done. The phase goes through 1, 2 and 3, each stored before
// its callback so that the callback finds the new value. The callbacks run without the lock.
void asyncBuildArtIndexWorker(AsyncOperation* op) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    if (op->isCancelled.load()) return finishOperation(op, SS_ERROR_CANCELLED);
    op->indexingPhase.store(1);
    fireIndexingCallback(op, 0, 1);
    if (op->isCancelled.load()) return finishOperation(op, SS_ERROR_CANCELLED);
    op->indexingPhase.store(2);
    fireIndexingCallback(op, 1, 2);
    int32_t result = SS_OK;
    {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        // The wait for the writer side may be long, so a cancel made meanwhile is caught here
        // before any building starts.
        if (op->isCancelled.load()) {
            guard.unlock();
            return finishOperation(op, SS_ERROR_CANCELLED);
        }
        try {
            // op->column is the position as the caller gave it. It is mapped under the same lock
            // as the build, so the column order cannot change between the two.
            result = buildArtIndexLocked(wrapper, storedColumnAt(wrapper, op->column));
        } catch (const std::exception& e) {
            // The exception is caught while the guard is still held, so the error is stored under
            // the lock.
            result = failWith(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("ART index build failed: ") + e.what());
        }
        // A cancel that came during the build takes precedence over the build's own result.
        if (op->isCancelled.load()) {
            guard.unlock();
            return finishOperation(op, SS_ERROR_CANCELLED);
        }
        if (result == SS_OK) {
            op->progress.store(1.0f);
            op->indexingCompletedColumns.store(1);
        }
    }
    // Phase 3 is reported after a refused build too, so it means that the work has ended, not that
    // it succeeded; the result passed to finishOperation tells which.
    op->indexingPhase.store(3);
    fireIndexingCallback(op, 2, 3);
    finishOperation(op, result);
}

}  // namespace

namespace spreadsheet::c_api {

// The caller holds the writer side of dataLock and passes a stored column. With no active sheet
// the code is returned before clearError, so the earlier last error stays; every later refusal
// stores its own text.
int32_t buildHmtIndexLocked(SpreadsheetWrapper* wrapper, int32_t column) {
    auto* sheet = wrapper->activeSheet.get();
    if (!sheet) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    if (!sheet->getIndexManager()) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoIndexManager);
    int32_t specKind = columnSpecKind(sheet, column);
    // Only a specification of another type is refused here. A column with none goes on to the
    // manager.
    if (specKind != 0 && specKind != kTextKind) return failWith(wrapper, SS_ERROR_TYPE_MISMATCH, kHmtRefused);
    auto* adapter = asyncAdapterOf(sheet);
    if (!adapter) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kManagerTypeMismatch);
    // The values are gathered up front, which the held lock allows; the worker reads spans instead
    // because it does not hold the lock throughout.
    auto values = storedColumnValues(sheet, column);
    if (!adapter->buildHMTIndex(static_cast<uint64_t>(column), values)) return fuzzyRefusal(wrapper, adapter, column);
    return SS_OK;
}

// The caller holds the writer side and passes a stored column. Having no asynchronous adapter
// counts as success, since there is nothing to remove. The last error is left as it was.
int32_t removeHmtIndexLocked(SpreadsheetWrapper* wrapper, int32_t column) {
    auto* sheet = wrapper->activeSheet.get();
    if (!sheet) return SS_ERROR_NOT_INITIALIZED;
    if (auto* adapter = asyncAdapterOf(sheet)) adapter->removeHMTIndex(static_cast<uint64_t>(column));
    return SS_OK;
}

// This is stricter than the fuzzy build: the column must have a text specification, and one
// without any fails with kNoTypeSpec. Both the direct export and the worker end here, so these
// checks run again after any made before a launch.
int32_t buildArtIndexLocked(SpreadsheetWrapper* wrapper, int32_t column) {
    clearError(wrapper);
    auto* sheet = wrapper->activeSheet.get();
    if (!sheet) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
    int32_t specKind = columnSpecKind(sheet, column);
    if (specKind == 0) return failWith(wrapper, SS_ERROR_OPERATION_FAILED, kNoTypeSpec);
    if (specKind != kTextKind) return failWith(wrapper, SS_ERROR_TYPE_MISMATCH, kArtRefused);
    auto* adapter = asyncAdapterOf(sheet);
    if (!adapter) return failWith(wrapper, SS_ERROR_OPERATION_FAILED, kNoIndexManager);
    auto values = storedColumnValues(sheet, column);
    // The index is built inside the live store, the same place liveHolds and removeArtIndexLocked
    // look. The kind can be a constant because the check above has let only text columns through.
    adapter->getAsyncManager().editLiveStore([&](IndexManager& live) {
        live.buildColumnIndexWithBlocks(static_cast<uint64_t>(column), values, kTextKind);
    });
    return SS_OK;
}

int32_t removeArtIndexLocked(SpreadsheetWrapper* wrapper, int32_t column) {
    clearError(wrapper);
    auto* sheet = wrapper->activeSheet.get();
    if (!sheet) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
    if (auto* adapter = asyncAdapterOf(sheet))
        adapter->getAsyncManager().editLiveStore(
            [&](IndexManager& live) { live.removeTextKeyIndex(static_cast<uint64_t>(column)); });
    return SS_OK;
}

// The shown position is mapped to a stored column before the launch, so the worker keeps to that
// column even if the order changes later. *out is written only when an operation was started.
int32_t startHmtColumnBuild(SpreadsheetWrapper* wrapper, int32_t column, AsyncOperation** out) {
    column = storedColumnAtReading(wrapper, column);
    AsyncOperation* op = startIndexOperation(wrapper, SS_INDEX_OP_FUZZY_COLUMN, column, asyncBuildHmtIndexWorker);
    if (!op) return SS_ERROR_NOT_INITIALIZED;
    // The worker stores the same value, so it does not matter which of the two writes comes first;
    // a caller polling at once already sees the column.
    op->indexingCurrentColumn.store(column);
    *out = op;
    return SS_OK;
}

// The column is passed on unmapped, unlike in the fuzzy start, because asyncBuildArtIndexWorker
// maps it under its own lock. Mapping it here as well would map it twice.
int32_t startArtColumnBuild(SpreadsheetWrapper* wrapper, int32_t column, AsyncOperation** out) {
    AsyncOperation* op = startIndexOperation(wrapper, SS_INDEX_OP_TEXT_KEY_COLUMN, column, asyncBuildArtIndexWorker);
    if (!op) return SS_ERROR_NOT_INITIALIZED;
    *out = op;
    return SS_OK;
}

}  // namespace spreadsheet::c_api

namespace {

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

}  // namespace

extern "C" {

// Bad arguments are refused before the lock and leave the last error alone. The position is mapped
// inside the locked body, so that mapping and build see the same column order.
int32_t ss_build_hmt_index_column(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return underDataLock<WriteLock>(handle, "HMT index build failed: ",
                                    [&](SpreadsheetWrapper&) { return buildHmtIndexLocked(wrapper, storedColumnAt(wrapper, column)); });
}

// Each column takes and releases the lock by itself, so other calls may run between two builds.
// The first failure ends the loop and earlier indexes stay: {2, -1, 4} builds column 2, returns
// SS_ERROR_INVALID_INDEX and never reaches 4. A count of zero or less returns SS_OK.
int32_t ss_build_hmt_indexes_columns(SS_Spreadsheet* handle, const int32_t* columns, int32_t count) {
    if (!handle || !columns) return SS_ERROR_NULL_POINTER;
    for (int32_t i = 0; i < count; ++i) {
        int32_t result = ss_build_hmt_index_column(handle, columns[i]);
        if (result != SS_OK) return result;
    }
    return SS_OK;
}

int32_t ss_build_all_hmt_indexes_DEPRECATED(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = wrapperOf(handle);
    return underDataLock<WriteLock>(handle, "HMT index build failed: ", [&](SpreadsheetWrapper&) {
        clearError(wrapper);
        auto* sheet = wrapper->activeSheet.get();
        if (!sheet) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
        auto indexes = sheet->getIndexManager();
        if (!indexes) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoIndexManager);
        int built = 0;
        int32_t columns = indexColumnCount(sheet);
        for (int32_t shown = 0; shown < columns; ++shown) {
            const int32_t c = storedColumnAt(wrapper, shown);
            // Only columns specified as text are taken; one without a specification is skipped,
            // although the single-column build would try it.
            if (columnSpecKind(sheet, c) != kTextKind) continue;
            // A refused column does not stop the loop. With two text columns of which one is
            // refused, `built` is 1 and the call succeeds.
            if (indexes->buildHMTIndex(static_cast<uint64_t>(c), storedColumnValues(sheet, c)))
                ++built;
        }
        if (built == 0) return failWith(wrapper, SS_ERROR_OPERATION_FAILED, "No text columns found. No HMT indexes built.");
        // All returns of the lambda must have the same type, so SS_OK is cast to match what
        // failWith returns.
        return static_cast<int32_t>(SS_OK);
    });
}

// The column's type is not checked before the launch, so a mismatch arrives as the result of the
// operation and not as this call's return value.
int32_t ss_build_hmt_index_column_async(SS_Spreadsheet* handle, int32_t column, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    return startHmtColumnBuild(wrapperOf(handle), column, out);
}

int32_t ss_remove_hmt_index(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return underDataLock<WriteLock>(handle, "HMT index removal failed: ",
                                    [&](SpreadsheetWrapper&) { return removeHmtIndexLocked(wrapper, storedColumnAt(wrapper, column)); });
}

// The answer is 1 or 0, but a bad argument returns an error code, so callers should compare with 1
// and not test for nonzero. A missing adapter reads as 0.
int32_t ss_has_hmt_index(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    auto* adapter = asyncAdapterOf(wrapper->activeSheet.get());
    return adapter && adapter->hasHMTIndex(static_cast<uint64_t>(storedColumnAt(wrapper, column))) ? 1 : 0;
}

int32_t ss_build_art_index_column(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return underDataLock<WriteLock>(handle, "ART index build failed: ", [&](SpreadsheetWrapper&) {
        return buildArtIndexLocked(wrapper, storedColumnAt(wrapper, column));
    });
}

int32_t ss_build_art_index_column_async(SS_Spreadsheet* handle, int32_t column, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    // The check under the reader side gives the caller a type refusal at once, without starting a
    // worker. The lock is free again before the launch, so the worker's build repeats the checks.
    int32_t checked = underDataLock<ReadLock>(handle, "ART index build failed: ", [&](SpreadsheetWrapper&) {
        clearError(wrapper);
        return checkKindForColumn(wrapper, IndexKindName::Art, "art", storedColumnAt(wrapper, column), false);
    });
    if (checked != SS_OK) return checked;
    return startArtColumnBuild(wrapper, column, out);
}

int32_t ss_remove_art_index(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return underDataLock<WriteLock>(handle, "ART index removal failed: ", [&](SpreadsheetWrapper&) {
        return removeArtIndexLocked(wrapper, storedColumnAt(wrapper, column));
    });
}

// The text-key index is looked up in the live store, whereas the fuzzy one is asked of the
// adapter. As there, only 1 means yes.
int32_t ss_has_art_index(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    auto* adapter = asyncAdapterOf(wrapper->activeSheet.get());
    return adapter && liveHolds(adapter, storedColumnAt(wrapper, column), IndexKindName::Art) ? 1 : 0;
}

int32_t ss_build_index_with_type_column(SS_Spreadsheet* handle, int32_t column, const char* kind) {
    if (!handle || !kind) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return underDataLock<WriteLock>(handle, "Index build failed: ", [&](SpreadsheetWrapper&) {
        clearError(wrapper);
        std::string lowered;
        IndexKindName named = IndexKindName::Unknown;
        // This form of test relies on SS_OK being zero: any other code is returned at once.
        if (int32_t bad = readKind(wrapper, kind, lowered, named)) return bad;
        // The column is mapped once, so the check and the build are sure to mean the same one.
        const int32_t stored = storedColumnAt(wrapper, column);
        if (int32_t refused = checkKindForColumn(wrapper, named, lowered, stored, false)) return refused;
        switch (named) {
            case IndexKindName::Art:
                return buildArtIndexLocked(wrapper, stored);
            case IndexKindName::Hmt:
                return buildHmtIndexLocked(wrapper, stored);
            // Only Range and Bool reach this branch: readKind has refused unknown names, and
            // checkKindForColumn has made sure that the column's type fits the one named.
            default:
                return buildBasicIndexLocked(wrapper, stored);
        }
    });
}

int32_t ss_build_index_with_type_column_async(SS_Spreadsheet* handle, int32_t column, const char* kind,
                                              AsyncOperation** out) {
    if (!handle || !kind || !out) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    // The kind is declared outside the locked body because it also chooses the worker after the
    // lock is released.
    IndexKindName named = IndexKindName::Unknown;
    int32_t checked = underDataLock<ReadLock>(handle, "Index build failed: ", [&](SpreadsheetWrapper&) {
        clearError(wrapper);
        std::string lowered;
        if (int32_t bad = readKind(wrapper, kind, lowered, named)) return bad;
        return checkKindForColumn(wrapper, named, lowered, storedColumnAt(wrapper, column), true);
    });
    if (checked != SS_OK) return checked;
    switch (named) {
        case IndexKindName::Hmt:
            // The column is passed on as the caller gave it: the fuzzy start maps it itself and
            // the text-key worker maps it later.
            return startHmtColumnBuild(wrapper, column, out);
        case IndexKindName::Art:
            return startArtColumnBuild(wrapper, column, out);
        case IndexKindName::Range:
            return startBasicColumnBuild(wrapper, column, SS_INDEX_OP_RANGE_COLUMN, out);
        default:
            return startBasicColumnBuild(wrapper, column, SS_INDEX_OP_BOOL_COLUMN, out);
    }
}

// A null kind is allowed here and means all four indexes; a text must name one of them.
int32_t ss_remove_column_index(SS_Spreadsheet* handle, int32_t column, const char* kind) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return underDataLock<WriteLock>(handle, "Index removal failed: ", [&](SpreadsheetWrapper&) {
        clearError(wrapper);
        std::string lowered;
        IndexKindName named = IndexKindName::Unknown;
        if (kind)
            if (int32_t bad = readKind(wrapper, kind, lowered, named)) return bad;
        auto* adapter = asyncAdapterOf(wrapper->activeSheet.get());
        // With no sheet or adapter there is nothing to remove, so the call succeeds, but only
        // after a bad kind text has been refused.
        if (!adapter) return static_cast<int32_t>(SS_OK);
        const int32_t stored = storedColumnAt(wrapper, column);
        auto c = static_cast<uint64_t>(stored);
        if (kind && named == IndexKindName::Art) return removeArtIndexLocked(wrapper, stored);
        if (kind && named == IndexKindName::Hmt) return removeHmtIndexLocked(wrapper, stored);
        // One edit of the live store covers what is left: with "range" only the first line acts,
        // with "bool" only the second, and with no kind all three.
        adapter->getAsyncManager().editLiveStore([&](IndexManager& live) {
            if (!kind || named == IndexKindName::Range) live.removeRangeIndex(c);
            if (!kind || named == IndexKindName::Bool) live.removeBoolIndex(c);
            if (!kind) live.removeTextKeyIndex(c);
        });
        // The fuzzy index is removed through the adapter and not in the live store edit, so
        // removing all kinds needs this extra step.
        if (!kind) adapter->removeHMTIndex(c);
        return static_cast<int32_t>(SS_OK);
    });
}

// The four answers are set to 0 before the sheet is looked at, so a missing sheet or adapter
// leaves zeros. A null pointer or a negative column returns earlier and leaves them untouched. All
// four are read under one hold of the lock, for one mapped column.
int32_t ss_get_column_indexes(SS_Spreadsheet* handle, int32_t column, int32_t* hmt, int32_t* art, int32_t* range,
                              int32_t* boolean) {
    if (!handle || !hmt || !art || !range || !boolean) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    auto* wrapper = wrapperOf(handle);
    return underDataLock<ReadLock>(handle, "Index query failed: ", [&](SpreadsheetWrapper&) {
        clearError(wrapper);
        *hmt = *art = *range = *boolean = 0;
        if (!wrapper->activeSheet) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
        if (auto* adapter = asyncAdapterOf(wrapper->activeSheet.get())) {
            const int32_t stored = storedColumnAt(wrapper, column);
            *hmt = adapter->hasHMTIndex(static_cast<uint64_t>(stored)) ? 1 : 0;
            *art = liveHolds(adapter, stored, IndexKindName::Art) ? 1 : 0;
            *range = liveHolds(adapter, stored, IndexKindName::Range) ? 1 : 0;
            *boolean = liveHolds(adapter, stored, IndexKindName::Bool) ? 1 : 0;
        }
        return static_cast<int32_t>(SS_OK);
    });
}

}  // extern "C"
