// Index building through the C interface: the basic (compact) index of typed
// columns at once and on a worker, the smart cache of built indexes, the
// indexing status of the sheet's manager and of one operation, and the two
// indexing callbacks.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/cache/index_cache.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::formatText;
using services::indexing::AsyncIndexManager;
using services::indexing::ColumnValues;

namespace spreadsheet::c_api {

// A null pointer gives an empty string. The shift works on A to Z alone, 'C' - 'A' + 'a' being
// 'c', so the result does not depend on the locale and the bytes of multi-byte characters pass
// unchanged.
std::string lowerAscii(const char* text) {
    std::string lowered = text ? text : "";
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// The match is exact and expects text that went through lowerAscii: "art" is found, while "ART"
// would give Unknown.
IndexKindName parseIndexKind(const std::string& lowered) {
    if (lowered == "art") return IndexKindName::Art;
    if (lowered == "hmt") return IndexKindName::Hmt;
    if (lowered == "range") return IndexKindName::Range;
    if (lowered == "bool") return IndexKindName::Bool;
    return IndexKindName::Unknown;
}

// The range's end is the last column itself, counted from 0, so an end of 4 means 5 columns.
// Without a sheet the answer is 0 and loops over the columns do not run.
int32_t indexColumnCount(storage::Sheet* sheet) {
    if (!sheet) return 0;
    return sheet->computeDataRange().end.column.value + 1;
}

// Takes a stored column number. 0 means that the column has no type, and the builds either skip
// such a column or report kNoTypeSpec. Negative numbers are caught before the cast, which would
// turn them into huge unsigned ones.
int32_t columnSpecKind(storage::Sheet* sheet, int32_t column) {
    if (!sheet || column < 0) return 0;
    // The type is asked by the place the column is shown at.
    auto spec = sheet->getColumnTypeSpec(sheet->shownColumnOf(static_cast<uint64_t>(column)));
    return spec ? static_cast<int32_t>(spec->getType()) : 0;
}

// Turns the column number a caller sees into the stored number that indexes are kept by. The
// caller holds dataLock, since both the active sheet and the column order are read. A negative
// number is handed back unchanged, and columnSpecKind later answers 0 for it.
int32_t storedColumnAt(SpreadsheetWrapper* wrapper, int32_t column) {
    const auto& sheet = wrapper->activeSheet;
    if (!sheet || column < 0) return column;
    return static_cast<int32_t>(sheet->storedColumnOf(static_cast<uint64_t>(column)));
}

// The sheet is asked by shown place, so the stored number is translated back first. Passing it
// straight through would read another column once the order has been changed.
std::vector<core::types::CellValue> storedColumnValues(storage::Sheet* sheet, int32_t column) {
    return sheet->getColumnValues(sheet->shownColumnOf(static_cast<uint64_t>(column)));
}

// For callers that do not hold dataLock yet, such as startBasicColumnBuild; the lock is let go
// again before the number is used.
int32_t storedColumnAtReading(SpreadsheetWrapper* wrapper, int32_t column) {
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    return storedColumnAt(wrapper, column);
}

// A column without an entry has count 0. The lookup uses find because operator[] would insert an
// entry, which is a write, and callers may hold just the reader side.
uint64_t columnChangeCount(SpreadsheetWrapper* wrapper, int32_t column) {
    auto found = wrapper->columnChangeCounts.find(column);
    return found == wrapper->columnChangeCounts.end() ? 0 : found->second;
}

// Closes the gap between reading a column and installing its index. If the count was 3 at the read
// and an edit made it 4 during the build, the new index was made from old values and is marked
// dirty; with equal counts it is left as current.
void keepDirtyIfEdited(SpreadsheetWrapper* wrapper, const std::shared_ptr<storage::Sheet>& sheet, int32_t column,
                       uint64_t countAtRead) {
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    if (columnChangeCount(wrapper, column) == countAtRead) return;
    auto indexes = sheet ? sheet->getIndexManager() : nullptr;
    if (indexes && indexes->hasIndex(static_cast<uint64_t>(column))) indexes->markDirty(static_cast<uint64_t>(column));
}

// On success the caller receives the new operation. On failure the operation is freed here, the
// reason is stored in the handle and null is returned, so callers need only pass on an error code.
// A null kindText leaves the operation's kind text empty.
AsyncOperation* startIndexOperation(SpreadsheetWrapper* wrapper, int32_t kind, int32_t column, IndexWorker work,
                                    const char* kindText) {
    AsyncOperation* op = nullptr;
    try {
        op = new AsyncOperation();
        op->wrapper = wrapper;
        op->operationKind = kind;
        op->column = column;
        if (kindText) op->indexKindText = lowerAscii(kindText);
        // Registration and all the fields above come before the thread starts, because the worker
        // reads the wrapper and the column from the operation at once.
        registerAsyncOperation(wrapper, op);
        op->worker = utils::startBackgroundThread(work, op);
        return op;
    } catch (const std::exception& e) {
        // The pointer is still null when the allocation itself failed. Otherwise the operation is
        // taken off the handle's register before it is deleted, so that the register keeps no
        // pointer to freed memory.
        if (op) {
            unregisterAsyncOperation(wrapper, op);
            delete op;
        }
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("Failed to start index operation: ") + e.what());
        return nullptr;
    }
}

}  // namespace spreadsheet::c_api

namespace {

// Milliseconds since the operation started, 0 without a start time.
int64_t elapsedSince(int64_t startMs) { return startMs < 1 ? 0 : wallClockMs() - startMs; }

// The status record of one operation at the given phase; the two gaps are
// left as they are.
void fillIndexingStatus(AsyncOperation* op, int32_t phase, SS_IndexingStatus* status) {
    // The numbers are separate atomics read one after another, so a record taken while a worker
    // runs may mix two moments. The kind is a plain field, set before the worker starts.
    status->operation = op;
    status->kind = op->operationKind;
    status->phase = phase;
    // Loaded once into a local, so that the progress shown and the remaining time worked out below
    // rest on the same value.
    float progress = op->progress.load();
    status->progress = progress;
    status->total_columns = op->indexingTotalColumns.load();
    status->completed_columns = op->indexingCompletedColumns.load();
    status->current_column = op->indexingCurrentColumn.load();
    status->current_column_again = status->current_column;
    {
        // The two names are strings and cannot be read atomically, so they are copied under
        // opMutex. A caller must not hold that mutex already, as std::mutex cannot be locked twice
        // by one thread.
        std::lock_guard<std::mutex> guard(op->opMutex);
        copyFixedField(status->column_name, sizeof status->column_name, op->indexingColumnName);
        copyFixedField(status->index_kind, sizeof status->index_kind, op->indexingKindName);
    }
    status->block_counter1 = op->indexingCounter1.load();
    status->block_counter2 = op->indexingCounter2.load();
    // The manager's progress is kept as the bit pattern of a float inside an integer atomic;
    // bit_cast turns the bits back without converting the number.
    status->column_progress = std::bit_cast<float>(op->indexingManagerProgressBits.load());
    int64_t elapsed = elapsedSince(op->startTimeMs.load());
    status->elapsed_ms = elapsed;
    double p = progress;
    // Assumes that the rest goes at the speed so far: at progress 0.25 after 3000 ms the estimate
    // is 0.75 * 3000 / 0.25 = 9000 ms. Up to 0.01 the answer is 0, which also keeps the division
    // away from zero, and at 1.0 nothing remains.
    status->eta_ms = p > 0.01 && p < 1.0 ? static_cast<int64_t>((1.0 - p) * static_cast<double>(elapsed) / p) : 0;
}

// Reads the values of a stored column (indexes are kept per stored column,
// wherever a column order shows it) and the change count they belong to; the caller
// holds either side of dataLock.
ColumnValues readColumn(SpreadsheetWrapper* wrapper, storage::Sheet* sheet, int32_t column, uint64_t* countAtRead) {
    // Count and values must come from the same hold of the lock, or an edit between them would go
    // unnoticed by keepDirtyIfEdited. Builds that keep the writer side from the read until the
    // index is in place pass null, as no edit can come between.
    if (countAtRead) *countAtRead = columnChangeCount(wrapper, column);
    return storedColumnValues(sheet, column);
}

// The kind's name as the build logs print it.
const char* kindName(int32_t kind) { return core::types::cellTypeName(static_cast<core::types::CellType>(kind)); }

// ---- smart cache ----

// The bytes a column's cached indexes are keyed by: per value a 0 byte when
// empty, else its type code, its display text and a 0 byte.
std::string columnDataBytes(const ColumnValues& values) {
    std::string bytes;
    // A starting guess of 16 bytes per value to save regrowth; longer texts simply make the string
    // grow.
    bytes.reserve(values.size() * 16);
    for (const auto& value : values) {
        if (value.isEmpty()) {
            bytes.push_back('\0');
            continue;
        }
        // The type code keeps a number and a text that display alike from giving the same bytes,
        // so changing a cell's type changes the key too.
        bytes.push_back(static_cast<char>(static_cast<int32_t>(value.type())));
        bytes += value.toString();
        // The closing 0 marks where a value ends: the texts "a", "bc" and "ab", "c" would
        // otherwise differ just by where the type codes fall.
        bytes.push_back('\0');
    }
    return bytes;
}

// The name a column is cached under: its header text, else "Column<n>".
std::string cacheColumnName(storage::Sheet* sheet, int32_t column) {
    // A header that is a number or an empty text does not count as a name. The fallback uses the
    // number counted from 0, so column 3 becomes "Column3".
    if (sheet->hasHeaderRow()) {
        auto header = sheet->getCellValue(core::types::CellAddress(0, column));
        if (header.type() == core::types::CellType::Text && !header.textView().empty())
            return std::string(header.textView());
    }
    return "Column" + std::to_string(column);
}

// Installs the column's cached indexes in the live store, checked as a
// stored payload is (storedStructuresFault) against the column's kind and
// its `rows` rows; false when they could not be read or were refused (the
// column is then built from its cells).
bool loadCachedIndexes(AsyncIndexManager& manager, int32_t column, int32_t kind, uint64_t rows,
                       const std::unordered_map<std::string, services::cache::IndexBytes>& cached) {
    using namespace services::indexing;
    // Everything is decoded into this local record first. A damaged entry or a refusal therefore
    // leaves the live store as it was, and the indexes move in after all the checks have passed.
    StoredColumnStructures stored;
    try {
        for (const auto& [type, bytes] : cached) {
            if (type == "art") {
                stored.textKey.emplace().deserialize(bytes);
            } else if (type == "bool") {
                stored.boolean.emplace().deserialize(bytes);
            } else if (type == "range") {
                stored.range.emplace().deserialize(bytes);
            } else {
                // A form with another type name is passed over without being counted. If the map
                // holds nothing else, records stays 0 and the column is built from its cells.
                continue;
            }
            ++stored.records;
        }
    } catch (const std::exception& e) {
        logLine(formatText("[Cache] Column %d: cached index unreadable (%s), rebuilding", column, e.what()));
        return false;
    }
    if (stored.records == 0) return false;
    // An empty text means that the forms fit the column; otherwise it is the reason for the
    // refusal. The row count guards against indexes that belong to a column of another length.
    if (const std::string fault = storedStructuresFault(kind, stored, rows); !fault.empty()) {
        logLine(formatText("[Cache] Column %d: cached index refused (%s), rebuilding", column, fault.c_str()));
        return false;
    }
    auto c = static_cast<uint64_t>(column);
    manager.editLiveStore([&](IndexManager& live) {
        // The column's old indexes go first. The cache may hold fewer forms than the live store,
        // and a form without a replacement would otherwise stay behind and answer for old values.
        live.removeIndexes(c);
        if (stored.range) live.setRangeIndex(c, std::move(*stored.range));
        if (stored.textKey) live.setTextKeyIndex(c, std::move(*stored.textKey));
        if (stored.boolean) live.setBoolIndex(c, std::move(*stored.boolean));
        // The installed forms do not pass through a build here, so the column's kind is recorded
        // along with them.
        live.recordValueType(c, kind);
    });
    return true;
}

// Saves every compact index the live store holds for the column.
void saveCompactIndexes(SpreadsheetWrapper* wrapper, AsyncIndexManager& manager, int32_t column,
                        const std::string& name, const std::string& dataBytes, const std::string& dataType,
                        uint64_t records) {
    using namespace services::indexing;
    // The forms are turned into bytes inside the edit of the live store and handed to the cache
    // after it, so the store is not kept busy while the cache saves.
    std::vector<std::pair<std::string, Bytes>> forms;
    auto c = static_cast<uint64_t>(column);
    manager.editLiveStore([&](IndexManager& live) {
        // The names "art", "range" and "bool" are the ones loadCachedIndexes looks for. If one
        // side is renamed alone, the saved form is passed over at the next load.
        if (const auto* keys = live.textKeyIndex(c)) forms.emplace_back("art", keys->serialize());
        if (const auto* range = live.rangeIndex(c)) forms.emplace_back("range", range->serialize());
        if (const auto* boolean = live.boolIndex(c)) forms.emplace_back("bool", boolean->serialize());
    });
    // Needs a cache manager, which the caller has checked. Name, data bytes and data type must be
    // the same ones given to checkColumnCache, or the next lookup will not match what was saved.
    for (const auto& [type, bytes] : forms)
        wrapper->indexCacheManager->saveColumnIndex(wrapper->currentFilePath, c, name, dataBytes, type, bytes, dataType,
                                                    records, 0);
}

// ---- workers of the asynchronous basic builds ----

// One column built under indexBuildLock from values read earlier; false
// (with the reason logged by the caller) without a usable manager.
enum class ColumnBuild { Built, NoManager, Mismatch };
// Callers have released dataLock by now, so the table can be edited while the index is built from
// the copied values. The shared sheet pointer keeps the sheet alive even if another one becomes
// active meanwhile.
ColumnBuild buildGathered(SpreadsheetWrapper* wrapper, const std::shared_ptr<storage::Sheet>& sheet, int32_t column,
                          const ColumnValues& values, int32_t kind, uint64_t countAtRead) {
    {
        // This lock ends with the inner block, before keepDirtyIfEdited takes dataLock, so the
        // function does not hold both at once and sets no order between them.
        std::unique_lock<HandleLock> building(wrapper->indexBuildLock);
        if (!sheet->getIndexManager()) return ColumnBuild::NoManager;
        // A sheet may have an index manager that is not the asynchronous one. That case is
        // reported as Mismatch, so that the caller can log it apart from a missing manager.
        auto* adapter = asyncAdapterOf(sheet.get());
        if (!adapter) return ColumnBuild::Mismatch;
        adapter->getAsyncManager().buildIndex(static_cast<uint64_t>(column), values, kind);
    }
    keepDirtyIfEdited(wrapper, sheet, column, countAtRead);
    return ColumnBuild::Built;
}

// The steady clock is used because it does not jump when the system time is set. The cast cuts off
// the fraction, so 1.9 ms counts as 1.
int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Takes one column at a time: the values are copied under the reader side of dataLock and the
// index is built after the lock is released, so edits wait for a read but not for a build. Each
// way out goes through finishOperation.
void asyncBuildBasicIndexesWorker(AsyncOperation* op) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    auto started = std::chrono::steady_clock::now();
    logLine("[AsyncIndex] \xE2\x9A\xA1 Starting async index build for all columns...");
    op->progress.store(0.0f);
    op->indexingCompletedColumns.store(0);
    op->indexingStarted.store(true);
    op->indexingPhase.store(1);
    op->indexingStartMs.store(wallClockMs());
    if (op->isCancelled.load()) {
        logLine("[AsyncIndex] \xE2\x9D\x8C Operation cancelled before start");
        return finishOperation(op, SS_ERROR_OPERATION_FAILED);
    }
    try {
        // Held as a shared pointer, because the work goes on after dataLock is released and the
        // handle may switch to another sheet in the meantime.
        std::shared_ptr<storage::Sheet> sheet;
        int32_t columns = 0;
        int32_t rows = 0;
        {
            // The writer side is needed since clearError and storeError change the handle. The
            // column loop below gets by with the reader side.
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            clearError(wrapper);
            sheet = wrapper->activeSheet;
            if (!sheet) {
                logLine("[AsyncIndex] \xE2\x9D\x8C ERROR: No active sheet");
                storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
                return finishOperation(op, SS_ERROR_NOT_INITIALIZED);
            }
            auto range = sheet->computeDataRange();
            // Both ends are inclusive and counted from 0: a range ending at column 4 and row 99
            // gives 5 columns and 100 rows.
            columns = range.end.column.value + 1;
            rows = range.end.row.value + 1;
        }
        // In this operation the row counters count columns, so rowsProcessed and totalRows
        // together read as "columns done of columns in all".
        op->totalRows.store(columns);
        logLine(formatText("[AsyncIndex] \xF0\x9F\x93\x8A Dataset: %d columns x %d rows", columns, rows));
        {
            std::shared_lock<HandleLock> guard(wrapper->dataLock);
            if (auto* adapter = asyncAdapterOf(sheet.get())) {
                // The batch is announced before the first build so that the manager knows the
                // total. The max stops a negative count from turning into a huge unsigned number.
                adapter->startBatchBuild(static_cast<uint64_t>(std::max(columns, 0)));
                logLine(formatText("[AsyncIndex] \xE2\x9C\x85 Prepared batch build for %d columns", columns));
            }
        }
        int successful = 0, failed = 0, skipped = 0;
        for (int32_t c = 0; c < columns; ++c) {
            // Cancelling is noticed between columns, not in the middle of one. The indexes of the
            // columns already done stay in place.
            if (op->isCancelled.load()) {
                logLine(formatText("[AsyncIndex] \xE2\x9A\xA0\xEF\xB8\x8F  Operation cancelled at column %d/%d", c,
                                   columns));
                return finishOperation(op, SS_ERROR_OPERATION_FAILED);
            }
            int32_t kind = 0;
            ColumnValues values;
            uint64_t countAtRead = 0;
            {
                std::shared_lock<HandleLock> guard(wrapper->dataLock);
                // The lock is free between columns, so the sheet may have gained some since the
                // last look. The total is raised in the operation and in the manager, and the loop
                // then runs over the new columns too; it is not lowered when columns disappear.
                int32_t now = indexColumnCount(sheet.get());
                if (now > columns) {
                    logLine(formatText("[AsyncIndex] \xF0\x9F\x93\x88 Discovered more columns: %d -> %d (adjusting total)",
                                       columns, now));
                    columns = now;
                    op->totalRows.store(columns);
                    if (auto* adapter = asyncAdapterOf(sheet.get()))
                        adapter->getAsyncManager().adjustTotalColumns(static_cast<uint64_t>(columns));
                }
                // Type, values and change count are taken in one hold of the lock. An untyped
                // column is not read at all, which saves copying its cells.
                kind = columnSpecKind(sheet.get(), c);
                if (kind != 0) values = readColumn(wrapper, sheet.get(), c, &countAtRead);
            }
            if (kind == 0) {
                ++skipped;
            } else {
                auto columnStart = std::chrono::steady_clock::now();
                // Runs after the reader's block has closed. An edit made during the build is
                // caught through countAtRead, which buildGathered compares once the index is in.
                switch (buildGathered(wrapper, sheet, c, values, kind, countAtRead)) {
                    case ColumnBuild::Built:
                        logLine(formatText("[AsyncIndex] \xE2\x9C\x93 Column %d: Built %s index in %d ms (%d values)", c,
                                           kindName(kind), static_cast<int>(millisecondsSince(columnStart)),
                                           static_cast<int>(values.size())));
                        ++successful;
                        break;
                    // A column that could not be built is logged and counted, and the loop goes
                    // on. The failures show up in the closing summary, while the operation itself
                    // still ends with SS_OK.
                    case ColumnBuild::NoManager:
                        logLine(formatText("[AsyncIndex] \xE2\x9D\x8C Column %d: Index manager not available", c));
                        ++failed;
                        break;
                    case ColumnBuild::Mismatch:
                        logLine(formatText("[AsyncIndex] \xE2\x9D\x8C Column %d: Index manager type mismatch", c));
                        ++failed;
                        break;
                }
            }
            // Skipped and failed columns count as processed too, so the counter reaches the total
            // whatever became of each column.
            op->rowsProcessed.store(c + 1);
            // After column 1 of 5 this gives 2 / 5 = 0.4. The share is of the present total, so it
            // can fall: 3 of 5 columns is 0.6, but if five more are found next, 4 of 10 is 0.4.
            op->progress.store(static_cast<float>(c + 1) / static_cast<float>(columns));
        }
        // Also covers a sheet with no columns, where the loop has not set the progress at all.
        op->progress.store(1.0f);
        auto total = millisecondsSince(started);
        std::string rule = "[AsyncIndex] ";
        for (int i = 0; i < 39; ++i) rule += "\xE2\x95\x90";
        logLine(rule);
        logLine(formatText("[AsyncIndex] \xE2\x9C\x85 Async index build completed in %d ms (%.2f sec)",
                           static_cast<int>(total), static_cast<double>(total) / 1000.0));
        logLine(formatText("[AsyncIndex] \xF0\x9F\x93\x88 Results: %d successful, %d failed, %d skipped", successful,
                           failed, skipped));
        // Guards the division: with no column built there is no average to give.
        if (successful > 0)
            logLine(formatText("[AsyncIndex] \xE2\x9A\xA1 Average speed: %.2f ms/column",
                               static_cast<double>(total) / successful));
        logLine(rule);
        finishOperation(op, SS_OK);
    } catch (const std::exception& e) {
        {
            // The inner block releases the lock before the operation is ended.
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("Index build failed: ") + e.what());
        }
        finishOperation(op, SS_ERROR_NOT_INITIALIZED);
    }
}

// Unlike the worker above, this one keeps the writer side of dataLock for the whole build. No edit
// can slip in, so no change counts are compared, but other users of the handle wait until it is
// done.
void asyncBuildAllIndexesWorker(AsyncOperation* op) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    auto started = std::chrono::steady_clock::now();
    logLine("[AsyncIndex] \xE2\x9A\xA1 Starting async build of ALL indexes (basic + HMT)...");
    op->progress.store(0.0f);
    if (op->isCancelled.load()) {
        logLine("[AsyncIndex] \xE2\x9D\x8C Operation cancelled before start");
        return finishOperation(op, SS_ERROR_OPERATION_FAILED);
    }
    // Collects the outcome of every branch, so that finishOperation is called once, after dataLock
    // has been released.
    int32_t result = SS_OK;
    {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        try {
            clearError(wrapper);
            op->progress.store(0.1f);
            auto* sheet = wrapper->activeSheet.get();
            auto indexes = sheet ? sheet->getIndexManager() : nullptr;
            if (!sheet) {
                logLine("[AsyncIndex] \xE2\x9D\x8C ERROR - No active sheet");
                storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
                result = SS_ERROR_NOT_INITIALIZED;
            } else if (!indexes) {
                logLine("[AsyncIndex] \xE2\x9D\x8C ERROR - Index manager not available");
                storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kNoIndexManager);
                result = SS_ERROR_NOT_INITIALIZED;
            } else {
                // Both passes run up to the sheet's column limit, not to the end of its data;
                // columns without a type drop out through columnSpecKind.
                auto limit = static_cast<int32_t>(sheet->getMaxColumns());
                logLine("[AsyncIndex] \xF0\x9F\x93\x8A Building basic indexes for all columns...");
                for (int32_t c = 0; c < limit; ++c)
                    if (columnSpecKind(sheet, c) != 0)
                        indexes->buildIndex(static_cast<uint64_t>(c), readColumn(wrapper, sheet, c, nullptr), 4);
                // The basic pass fills the first half of the progress and the HMT pass the second.
                op->progress.store(0.5f);
                logLine("[AsyncIndex] \xF0\x9F\x93\x8A Building HMT indexes for all text columns...");
                int built = 0;
                for (int32_t c = 0; c < limit; ++c) {
                    // Checked in this pass alone, so a cancel during the basic pass takes effect
                    // when the first column is reached here. The basic indexes already built stay.
                    if (op->isCancelled.load()) {
                        logLine("[AsyncIndex] \xE2\x9D\x8C Operation cancelled during HMT build");
                        result = SS_ERROR_OPERATION_FAILED;
                        break;
                    }
                    // HMT indexes are made for text columns alone; other typed columns have what
                    // they need from the first pass.
                    if (columnSpecKind(sheet, c) != static_cast<int32_t>(core::types::CellType::Text)) continue;
                    indexes->buildHMTIndex(static_cast<uint64_t>(c), readColumn(wrapper, sheet, c, nullptr));
                    ++built;
                    // With a limit of 100, column 50 gives 50 / 100 * 0.5 + 0.5 = 0.75. Columns
                    // that are not text leave the value where it was.
                    op->progress.store(static_cast<float>(c) / static_cast<float>(limit) * 0.5f + 0.5f);
                }
                if (result == SS_OK) {
                    logLine(formatText("[AsyncIndex] \xE2\x9C\x85 Built HMT indexes for %d text columns", built));
                    logLine(formatText("[AsyncIndex] \xE2\x9C\x85 Successfully built ALL indexes (basic + HMT) in %d ms",
                                       static_cast<int>(millisecondsSince(started))));
                }
            }
        } catch (const std::exception& e) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("Index build failed: ") + e.what());
            result = SS_ERROR_NOT_INITIALIZED;
        }
    }
    // After a failure or a cancel the progress stays where the work stopped, so a full bar goes
    // with success alone.
    if (result == SS_OK) op->progress.store(1.0f);
    finishOperation(op, result);
}

// The column in the operation is already a stored number, translated when the operation was
// started. The values are copied under the reader side and the index is built without dataLock, as
// in the build of all columns.
void asyncBuildColumnIndexWorker(AsyncOperation* op) {
    SpreadsheetWrapper* wrapper = op->wrapper;
    const int32_t c = op->column;
    auto started = std::chrono::steady_clock::now();
    logLine(formatText("[AsyncIndex] \xE2\x9A\xA1 Starting async index build for column %d...", c));
    op->progress.store(0.0f);
    op->rowsProcessed.store(0);
    // The unit of this operation is the one column, not its rows.
    op->totalRows.store(1);
    if (op->isCancelled.load()) {
        logLine(formatText("[AsyncIndex] \xE2\x9D\x8C Column %d: Operation cancelled before start", c));
        return finishOperation(op, SS_ERROR_OPERATION_FAILED);
    }
    // Stores a failure in the handle and ends the operation with it.
    auto fail = [&](int32_t code, const char* message) {
        {
            // Needs the writer side, so it must be called with no hold on dataLock. The block ends
            // before finishOperation, which then runs without the lock.
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            storeError(wrapper, code, message);
        }
        finishOperation(op, code);
    };
    try {
        std::shared_ptr<storage::Sheet> sheet;
        int32_t kind = 0;
        ColumnValues values;
        uint64_t countAtRead = 0;
        {
            // Clearing the error changes the handle and takes a short writer hold of its own, so
            // that the longer copying of the values below can share the lock with other readers.
            std::unique_lock<HandleLock> guard(wrapper->dataLock);
            clearError(wrapper);
        }
        {
            // Sheet, type, values and change count come from a single hold and so describe the
            // same state of the table.
            std::shared_lock<HandleLock> guard(wrapper->dataLock);
            sheet = wrapper->activeSheet;
            if (sheet) {
                kind = columnSpecKind(sheet.get(), c);
                if (kind != 0) {
                    op->progress.store(0.3f);
                    values = readColumn(wrapper, sheet.get(), c, &countAtRead);
                }
            }
        }
        // What was found is judged after the reader side is released, because the failure path
        // asks for the writer side of the same lock.
        if (!sheet) {
            logLine(formatText("[AsyncIndex] \xE2\x9D\x8C Column %d: ERROR - No active sheet", c));
            return fail(SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
        }
        if (kind == 0) {
            logLine(formatText("[AsyncIndex] \xE2\x9D\x8C Column %d: ERROR - No type specification", c));
            return fail(SS_ERROR_OPERATION_FAILED, kNoTypeSpec);
        }
        op->progress.store(0.5f);
        logLine(formatText("[AsyncIndex] \xF0\x9F\x93\x8A Column %d: Building %s index for %d values...", c,
                           kindName(kind), static_cast<int>(values.size())));
        // Every case but Built returns through fail, so the code after the switch runs for a
        // finished index alone.
        switch (buildGathered(wrapper, sheet, c, values, kind, countAtRead)) {
            case ColumnBuild::NoManager:
                logLine(formatText("[AsyncIndex] \xE2\x9D\x8C Column %d: ERROR - Index manager not available", c));
                return fail(SS_ERROR_NOT_INITIALIZED, kNoIndexManager);
            case ColumnBuild::Mismatch:
                logLine(formatText("[AsyncIndex] \xE2\x9D\x8C Column %d: ERROR - Index manager type mismatch after %d ms",
                                   c, static_cast<int>(millisecondsSince(started))));
                return fail(SS_ERROR_NOT_INITIALIZED, kManagerTypeMismatch);
            case ColumnBuild::Built:
                break;
        }
        logLine(formatText("[AsyncIndex] \xE2\x9C\x85 Column %d: Successfully built %s index in %d ms (%d values)", c,
                           kindName(kind), static_cast<int>(millisecondsSince(started)),
                           static_cast<int>(values.size())));
        op->progress.store(1.0f);
        finishOperation(op, SS_OK);
    } catch (const std::exception& e) {
        // Kept in a named string because fail takes a plain pointer, which must stay valid until
        // the text has been stored.
        std::string message = std::string("Index build failed: ") + e.what();
        fail(SS_ERROR_NOT_INITIALIZED, message.c_str());
    }
}

}  // namespace

namespace spreadsheet::c_api {

// Does nothing without an operation or a registered callback, so phase changes can be announced
// without checking first. The new phase is handed in and put in the record as given, not read from
// the operation.
void fireIndexingCallback(AsyncOperation* op, int32_t oldPhase, int32_t newPhase) {
    if (!op) return;
    SS_IndexingCallback callback;
    void* userData;
    {
        // Callback and user data are copied as a pair and the mutex is released before they are
        // used. fillIndexingStatus locks the same mutex, and so does a callback that registers
        // another one; holding it here would block both.
        std::lock_guard<std::mutex> guard(op->opMutex);
        callback = op->indexingCallback;
        userData = op->indexingUserData;
    }
    if (!callback) return;
    // The record lives on this stack frame: a callback that wants to keep it must copy it. The
    // braces zero it first, so the gaps that are not filled hold zeros.
    SS_IndexingStatus status{};
    fillIndexingStatus(op, newPhase, &status);
    callback(op, op->operationKind, oldPhase, newPhase, &status, userData);
}

// Expects a stored column number and a caller that holds the writer side of dataLock, since it
// writes the error and replaces the index. Each failure stores its text and returns the matching
// code before anything has been built.
int32_t buildBasicIndexLocked(SpreadsheetWrapper* wrapper, int32_t column) {
    clearError(wrapper);
    auto* sheet = wrapper->activeSheet.get();
    if (!sheet) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
        return SS_ERROR_NOT_INITIALIZED;
    }
    if (!sheet->getIndexManager()) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kNoIndexManager);
        return SS_ERROR_NOT_INITIALIZED;
    }
    int32_t kind = columnSpecKind(sheet, column);
    if (kind == 0) {
        storeError(wrapper, SS_ERROR_OPERATION_FAILED, kNoTypeSpec);
        return SS_ERROR_OPERATION_FAILED;
    }
    // No change count is asked for, because the caller's hold lasts until the index is in place.
    auto values = readColumn(wrapper, sheet, column, nullptr);
    auto* adapter = asyncAdapterOf(sheet);
    if (!adapter) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kManagerTypeMismatch);
        return SS_ERROR_NOT_INITIALIZED;
    }
    adapter->getAsyncManager().buildIndex(static_cast<uint64_t>(column), values, kind);
    return SS_OK;
}

// The column arrives as the caller sees it. The output pointer is written on success alone; on
// failure startIndexOperation has already stored the reason.
int32_t startBasicColumnBuild(SpreadsheetWrapper* wrapper, int32_t column, int32_t kind, AsyncOperation** out) {
    logLine(formatText("[ss_build_basic_index_column_async] Called for column %d", column));
    // Translated now rather than in the worker: the column order may change before the thread gets
    // to run, and the caller meant the column shown at the time of the call.
    column = storedColumnAtReading(wrapper, column);
    AsyncOperation* op = startIndexOperation(wrapper, kind, column, asyncBuildColumnIndexWorker);
    if (!op) return SS_ERROR_NOT_INITIALIZED;
    *out = op;
    return SS_OK;
}

// From here until finish or the destructor, the manager records the sheet's cell changes so that
// its indexes can follow them without a rebuild. Without the asynchronous manager nothing is
// recorded and the later calls return at once.
IndexUpkeepScope::IndexUpkeepScope(SpreadsheetWrapper& wrapper) : sheet_(wrapper.activeSheet) {
    auto* adapter = asyncAdapterOf(sheet_.get());
    if (!adapter) return;
    manager_ = &adapter->getAsyncManager();
    // Read before any change of this scope, as finish compares the version's growth with the
    // number of recorded changes.
    versionAtStart_ = sheet_->getDataVersion();
    manager_->beginChangeRecording();
}

// When the scope is left without finish, for example by an exception, the recording is closed and
// its changes are not applied. After finish this does nothing, since end has dropped the manager.
IndexUpkeepScope::~IndexUpkeepScope() { end(false); }

void IndexUpkeepScope::finish() {
    if (!manager_) return;
    // Every change of the sheet's data counts once in its version; each cell
    // change is also recorded. Anything else (rows moved, a range cleared in
    // one step) leaves the columns to the rebuild.
    const bool onlyCells = sheet_->getDataVersion() - versionAtStart_ == manager_->recordedChangeCount();
    end(onlyCells);
}

void IndexUpkeepScope::end(bool apply) {
    if (!manager_) return;
    // The destructor also comes through here and must not throw, so a failure is logged instead of
    // passed on.
    try {
        manager_->endChangeRecording(apply, sheet_->getFirstDataRow());
    } catch (const std::exception& e) {
        logLine(std::string("[IndexUpkeep] Columns left to the rebuild: ") + e.what());
    }
    // Cleared after success and failure alike, so the recording is ended once even though the
    // destructor calls again.
    manager_ = nullptr;
}

// Must be made before the replace changes any cell, as it notes the state the indexes are in at
// that moment; finish is called after the replace.
ReplaceUpkeep::ReplaceUpkeep(SpreadsheetWrapper& wrapper) : sheet_(wrapper.activeSheet) {
    auto* adapter = asyncAdapterOf(sheet_.get());
    // Formula results may follow the cells the replace changed.
    if (!adapter || sheet_->getMemoryStats().formulaCount != 0) return;
    manager_ = &adapter->getAsyncManager();
    // Lists the columns with a usable index, each with the value that finish hands back to the
    // manager. A column missing here gets no changes later, as there is no up-to-date index to add
    // them to.
    current_ = manager_->currentColumns();
}

namespace {

// The changes of a replace over whole columns (or of its undo) in one
// column, read from the step's own record of them, by index rows. The
// record alone is held, not the step: the step holds the sheet, which owns
// the index that keeps these changes.
class ReplaceColumnChanges final : public services::indexing::ColumnChanges {
public:
    // Keeps the first data row as it was when the changes were handed over, so the row numbers
    // still fit the index when it reads them later.
    ReplaceColumnChanges(std::shared_ptr<const history::ColumnReplaceChanges> changes, size_t place, bool forward,
                         uint64_t firstDataRow)
        : changes_(std::move(changes)), place_(place), forward_(forward), firstDataRow_(firstDataRow) {}

    void forEachIn(uint64_t first, uint64_t end, const Visit& visit) const override {
        // Ids are passed on unchanged, so both sides must use the same mark for "no id"; if they
        // drift apart, the build stops here.
        static_assert(history::ColumnReplaceChanges::kNoId == kNoId);
        constexpr uint64_t kRows = std::numeric_limits<int32_t>::max();
        // Index row to sheet row: with a header, index row 0 is sheet row 1. Each part is capped
        // before the addition, so that an open end such as the largest uint64_t cannot overflow,
        // and the sum is capped again to fit the int32_t: that end becomes 2147483647.
        const auto sheetRow = [&](uint64_t row) {
            return static_cast<int32_t>(std::min(kRows, std::min(kRows, row) + std::min(kRows, firstDataRow_)));
        };
        changes_->forEachChangeIn(place_, forward_, sheetRow(first), sheetRow(end),
                                  [&](int32_t row, uint32_t id, const core::types::CellValue& before,
                                      const core::types::CellValue& after) {
                                      // The way back: with first data row 1, sheet row 8 is index
                                      // row 7. The subtraction cannot wrap, since finish leaves
                                      // out columns whose first changed row lies above the first
                                      // data row.
                                      visit(static_cast<uint64_t>(row) - firstDataRow_, id, before, after);
                                  });
    }
    std::optional<size_t> count() const override { return changes_->changedCountOf(place_); }

private:
    std::shared_ptr<const history::ColumnReplaceChanges> changes_;
    // The column's position within the command's own range, not a column number of the sheet.
    size_t place_;
    // True for the replace, false for its undo; passed on to the record, which holds both
    // directions.
    bool forward_;
    uint64_t firstDataRow_;
};

}  // namespace

// Serves the replace and its undo, told apart by `forward`. Columns that cannot be followed are
// passed over one by one, and the others still get their changes.
void ReplaceUpkeep::finish(const std::shared_ptr<const history::ColumnReplaceCommand>& command, bool forward) {
    // The formula count is asked again because it may differ from the one the constructor saw.
    if (!manager_ || sheet_->getMemoryStats().formulaCount != 0) return;
    const uint64_t firstDataRow = sheet_->getFirstDataRow();
    for (uint64_t shown : command->columnsChanged()) {
        // The command speaks of shown columns while current_ is kept by stored ones. The shown
        // number is still needed below for the place in the command.
        const uint64_t stored = sheet_->storedColumnOf(shown);
        const auto before = std::find_if(current_.columns.begin(), current_.columns.end(),
                                         [&](const auto& column) { return column.first == stored; });
        if (before == current_.columns.end()) continue;
        // With a command that starts at column 3, shown column 5 has place 2.
        const size_t place = static_cast<size_t>(shown - command->firstColumn());
        // Changes of rows above the index's rows are left to the rebuild.
        const std::optional<int32_t> firstRow = command->changes()->firstChangedRowOf(place);
        // An empty value means that this column has no changed row. The sign is tested before the
        // cast, since a negative row would become a huge unsigned number and pass the comparison.
        if (!firstRow || *firstRow < 0 || static_cast<uint64_t>(*firstRow) < firstDataRow) continue;
        // The index reads the changes from the step's own record when it
        // takes them in, in runs side by side: nothing is copied here, while
        // the table is held.
        manager_->keepChanges(stored, before->second,
                              std::make_shared<ReplaceColumnChanges>(command->changes(), place, forward, firstDataRow));
    }
}

// Both ends count: first data row 1 and last row 100 give 100 rows. A sheet with just its header
// has last 0 and first 1 and gives 0; the signed arithmetic lets that comparison work.
uint64_t indexRowCount(storage::Sheet* sheet) {
    if (!sheet) return 0;
    const int64_t last = sheet->getDataRange().end.row.value;
    const auto first = static_cast<int64_t>(sheet->getFirstDataRow());
    return last >= first ? static_cast<uint64_t>(last - first + 1) : 0;
}

// Needs a count of at least 1, because the last row is worked out as from + count - 1, and one
// gatherer for each entry of `columns`, in the same order. The columns are stored numbers.
void gatherSpan(SpreadsheetWrapper* wrapper, storage::Sheet& sheet, std::span<const uint64_t> columns,
                uint64_t firstRow, uint64_t count,
                std::span<services::indexing::ColumnScan::SpanGatherer> gatherers) {
    // The caller may edit the table meanwhile, between spans: holding the
    // reader side keeps every writer out while the span is read.
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    const uint64_t from = sheet.getFirstDataRow() + firstRow;
    sheet.forEachStoredValueOfColumns(sheet.shownColumnsOf(columns), from, from + count - 1,
                                      [&](size_t which, uint64_t row, const core::types::CellValue& value) {
                                          // Rows are handed on relative to the span: when it
                                          // starts at sheet row 1001, row 1003 is passed as 2.
                                          // `which` is the position in `columns` and so picks the
                                          // matching gatherer.
                                          gatherers[which].add(static_cast<uint32_t>(row - from), value);
                                      });
}

// The function returned may be called long after this one has ended. It shares ownership of the
// sheet, but keeps the wrapper as a plain pointer, so the handle must outlive it.
AsyncIndexManager::ColumnSpanSource columnSpanSource(SpreadsheetWrapper* wrapper, std::shared_ptr<storage::Sheet> sheet,
                                                     int32_t column) {
    return [wrapper, sheet = std::move(sheet), column](uint64_t firstRow, uint64_t count,
                                                        const AsyncIndexManager::RowVisitor& visit) {
        // An empty span has to leave here: the last row below would be one less than the first,
        // and with unsigned numbers it could wrap round.
        if (count == 0) return;
        // Held for one span at a time, so writers get their turn between spans.
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        const uint64_t first = sheet->getFirstDataRow();
        // Of a paged table only this column is decoded, and its pages are not
        // taken into the page cache.
        const uint64_t columns[] = {sheet->shownColumnOf(static_cast<uint64_t>(column))};
        sheet->forEachStoredValueOfFewColumns(columns, first + firstRow, first + firstRow + count - 1,
                                              [&](size_t, uint64_t row, const core::types::CellValue& value) {
                                                  // Row numbers count from the first data row, not
                                                  // from the start of the span as in gatherSpan. Empty
                                                  // cells are not reported, so the visitor has to take
                                                  // a missing row as empty.
                                                  if (!value.isEmpty()) visit(row - first, value);
                                              });
    };
}

// Returns false without building when there is no asynchronous manager or no table to read. The
// sheet is used through a plain pointer, so the caller keeps it alive until this returns.
bool indexColumnsBySpans(SpreadsheetWrapper* wrapper, storage::Sheet* sheet, int32_t columns, int32_t rows,
                         const std::atomic<bool>* cancel,
                         const std::function<void(uint64_t done, uint64_t total)>& progress) {
    auto* adapter = asyncAdapterOf(sheet);
    if (!adapter || columns <= 0 || rows <= 0) return false;
    // Index rows count from the first data row, as every search that reads
    // them assumes: a header row is not part of the column's values.
    const auto first = std::min<uint64_t>(sheet->getFirstDataRow(), static_cast<uint64_t>(rows));
    // The number of gatherers says how many columns are wanted: firstColumn 8 with four gatherers
    // reads 8, 9, 10 and 11. gatherSpan takes the lock for each call, so the table is not held
    // between spans.
    auto read = [wrapper, sheet](uint64_t firstColumn, uint64_t firstRow, uint64_t count,
                                 std::span<services::indexing::ColumnScan::SpanGatherer> gatherers) {
        std::vector<uint64_t> columns(gatherers.size());
        std::iota(columns.begin(), columns.end(), firstColumn);
        gatherSpan(wrapper, *sheet, columns, firstRow, count, gatherers);
    };
    // A paged table decodes whole pages, so its columns are read together;
    // other tables read a column in place, which reading together would not
    // make faster. Hint 4: each column's kind is detected from its values.
    const uint64_t together = sheet->isPagedMode() ? AsyncIndexManager::kColumnsReadTogether : 1;
    // `rows` includes the rows above the data, so 101 rows with a first data row of 1 leave 100 to
    // index. `first` is capped at `rows`, so the subtraction cannot go below zero.
    return adapter->buildColumnsFromSpans(static_cast<uint64_t>(columns), static_cast<uint64_t>(rows) - first, read,
                                          together, 4, cancel, progress);
}

// Uses the scans gathered while the file was loaded, which saves reading the table again. If they
// do not cover it, or the table has changed since, the indexes are built by indexColumnsBySpans
// instead.
bool indexColumnsOfLoad(SpreadsheetWrapper* wrapper, storage::Sheet* sheet, int32_t columns, int32_t rows,
                        GatheredScans gathered, const std::atomic<bool>* cancel,
                        const std::function<void(uint64_t done, uint64_t total)>& progress) {
    using services::indexing::AsyncIndexManagerAdapter;
    auto* adapter = asyncAdapterOf(sheet);
    auto& scans = gathered.scans;
    const uint64_t first = std::min<uint64_t>(sheet->getFirstDataRow(), static_cast<uint64_t>(std::max(rows, 0)));
    // The scans cover the table when they hold every column and its rows.
    const bool covered = adapter && columns > 0 && rows > 0 && scans.size() == static_cast<size_t>(columns) &&
                         scans.front().rowCount() == static_cast<uint64_t>(rows) - first;
    if (covered) {
        constexpr int32_t kDetectKind = 4;
        // The costly part runs before the lock is taken, so the table stays free for edits while
        // the indexes are made from the scans.
        auto made = AsyncIndexManagerAdapter::scanColumns(scans, kDetectKind);
        // A cancel at this point drops the finished indexes before any is installed.
        if (cancel && cancel->load()) return false;
        // Installed in one reader hold: no edit comes between the check that
        // the table is as it was loaded and the indexes being in place.
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        // Both conditions matter: the sheet may no longer be the active one, or may be the same
        // with cells edited since its scans were gathered. In either case the scans no longer
        // speak for the table.
        if (wrapper->activeSheet.get() == sheet && sheet->getDataVersion() == gathered.dataVersion) {
            std::vector<uint64_t> targets(made.columns.size());
            std::iota(targets.begin(), targets.end(), uint64_t{0});
            // The change stamps are taken in the same hold as the version check, so they belong to
            // the very state the scans describe.
            adapter->installScannedColumns(std::move(made), adapter->getAsyncManager().changeStampsOf(targets),
                                           kDetectKind);
            // There are no single steps to report on this path, so progress goes to complete in
            // one call.
            if (progress) progress(1, 1);
            return true;
        }
        logLine("[LoadCSV] The table changed before its indexes were in: they are built from the table");
    }
    // The scans are of no more use and are dropped first, so their memory is not held while the
    // table is read again. The reader hold above has ended with its block, before the spans take
    // the lock for themselves.
    scans.clear();
    return indexColumnsBySpans(wrapper, sheet, columns, rows, cancel, progress);
}

}  // namespace spreadsheet::c_api

extern "C" {

// A null callback is refused, so this call can replace a callback but not remove it. Both fields
// change under opMutex, so that fireIndexingCallback cannot pair a new callback with the old user
// data.
int32_t ss_async_set_indexing_callback(AsyncOperation* operation, SS_IndexingCallback callback, void* user_data) {
    if (!operation || !callback) return SS_ERROR_NULL_POINTER;
    std::lock_guard<std::mutex> guard(operation->opMutex);
    operation->indexingCallback = callback;
    operation->indexingUserData = user_data;
    return SS_OK;
}

int32_t ss_set_global_indexing_callback(SS_Spreadsheet* handle, SS_GlobalIndexingCallback callback, void* user_data) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    clearError(wrapper);
    wrapper->globalIndexingCallback = callback;
    // Here a null callback is accepted and switches the notice off; the user data is dropped with
    // it, so no pointer to the caller's data stays in the handle.
    wrapper->globalIndexingUserData = callback ? user_data : nullptr;
    return SS_OK;
}

// Reads the operation alone and does not take dataLock, so it can be polled while a worker holds
// the handle for a long build.
int32_t ss_get_indexing_status_extended(AsyncOperation* operation, SS_IndexingStatus* status) {
    if (!operation || !status) return SS_ERROR_NULL_POINTER;
    fillIndexingStatus(operation, operation->indexingPhase.load(), status);
    return SS_OK;
}

int32_t ss_get_indexing_status(SS_Spreadsheet* handle, SS_GlobalIndexingStatus* status) {
    if (!handle || !status) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<ReadGuard>(wrapper, SS_ERROR_NOT_INITIALIZED, "Failed to get indexing status: ", [&]() -> int32_t {
        if (!wrapper->activeSheet) {
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, kNoActiveSheet);
            return SS_ERROR_OPERATION_FAILED;
        }
        *status = SS_GlobalIndexingStatus{};
        auto indexes = wrapper->activeSheet->getIndexManager();
        // A sheet without an index manager is not an error: the call succeeds, and NaN progress
        // with an estimate of -1 tells the caller that there is nothing to measure.
        if (!indexes) {
            status->step_progress = std::numeric_limits<float>::quiet_NaN();
            status->overall_progress = std::numeric_limits<float>::quiet_NaN();
            status->eta_ms = -1;
            return SS_OK;
        }
        auto progress = indexes->getStatus();
        // States 1 to 3 are passed on and any other value is reported as 0, so callers have four
        // values to handle.
        status->state = progress.status >= 1 && progress.status <= 3 ? progress.status : 0;
        status->total_columns = static_cast<int32_t>(progress.total);
        status->completed_columns = static_cast<int32_t>(progress.done);
        status->current_column = static_cast<int32_t>(progress.currentItem);
        status->step_progress = progress.progress;
        status->overall_progress = progress.fraction();
        // The manager's times are ten thousand to the millisecond, so 25,000,000 becomes 2500. The
        // elapsed and remaining times below come in milliseconds already.
        status->start_time_ms = progress.startTime / 10000;
        status->end_time_ms = progress.endTime / 10000;
        status->elapsed_ms = progress.elapsedMs();
        status->eta_ms = progress.estimatedRemainingMs();
        copyTextOut(status->status_message, sizeof status->status_message, progress.statusText);
        return SS_OK;
    });
}

// Without a sheet or an index manager the answer is 0, the same as when nothing is being built.
int32_t ss_is_index_rebuilding(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    auto indexes = wrapper->activeSheet ? wrapper->activeSheet->getIndexManager() : nullptr;
    return indexes && indexes->isAnyBuilding() ? 1 : 0;
}

// -1.0 means that there is no progress to give: a null handle, no active sheet or no index
// manager. The lock is shared, so polling does not keep other readers out.
double ss_get_index_rebuild_progress(SS_Spreadsheet* handle) {
    if (!handle) return -1.0;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    auto indexes = wrapper->activeSheet ? wrapper->activeSheet->getIndexManager() : nullptr;
    return indexes ? indexes->getOverallProgress() : -1.0;
}

// The progress of a single column is known to the asynchronous manager alone, so any other manager
// answers -1.0 as well. The column is translated first, as builds are tracked by stored number.
double ss_get_column_index_rebuild_progress(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return -1.0;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    auto* adapter = asyncAdapterOf(wrapper->activeSheet.get());
    if (!adapter) return -1.0;
    return adapter->getAsyncManager().getBuildProgress(static_cast<uint64_t>(storedColumnAt(wrapper, column)));
}

int32_t ss_has_column_index(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    // A missing sheet gives the error code, whereas a sheet without an index manager simply
    // answers 0.
    if (!wrapper->activeSheet) return SS_ERROR_NULL_POINTER;
    auto indexes = wrapper->activeSheet->getIndexManager();
    return indexes && indexes->hasIndex(static_cast<uint64_t>(static_cast<int64_t>(storedColumnAt(wrapper, column))))
               ? 1
               : 0;
}

int32_t ss_build_basic_index_column(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<WriteGuard>(wrapper, SS_ERROR_NOT_INITIALIZED, "Index build failed: ", [&]() -> int32_t {
        // Translated inside the lock, so the column order cannot change between the lookup and the
        // build.
        return buildBasicIndexLocked(wrapper, storedColumnAt(wrapper, column));
    }, true);
}

// Runs on the calling thread and keeps the writer side for the whole build, so the handle is
// blocked until the last column is done.
int32_t ss_build_basic_indexes_all_columns(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<WriteGuard>(wrapper, SS_ERROR_NOT_INITIALIZED, "Index build failed: ", [&]() -> int32_t {
        auto* sheet = wrapper->activeSheet.get();
        if (!sheet) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
            return SS_ERROR_NOT_INITIALIZED;
        }
        int32_t columns = indexColumnCount(sheet);
        int counted = 0;
        for (int32_t c = 0; c < columns; ++c) {
            int32_t kind = columnSpecKind(sheet, c);
            auto* adapter = asyncAdapterOf(sheet);
            // Columns without a type and sheets without the asynchronous manager end up the same
            // way: nothing is counted and, if that holds for every column, the call fails with
            // kNoTypedColumns.
            if (kind == 0 || !adapter) continue;
            adapter->getAsyncManager().buildIndexInternal(static_cast<uint64_t>(c), readColumn(wrapper, sheet, c, nullptr),
                                                          kind, false);
            ++counted;
        }
        if (counted == 0) {
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, kNoTypedColumns);
            return SS_ERROR_OPERATION_FAILED;
        }
        return SS_OK;
    });
}

int32_t ss_build_indexes_all_columns(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<WriteGuard>(wrapper, SS_ERROR_NOT_INITIALIZED, "Index build failed: ", [&]() -> int32_t {
        auto* sheet = wrapper->activeSheet.get();
        if (!sheet) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kNoActiveSheet);
            return SS_ERROR_NOT_INITIALIZED;
        }
        auto started = std::chrono::steady_clock::now();
        auto* cache = wrapper->indexCacheManager.get();
        // The cache looks its entries up by file path, so a table that was not loaded from a file
        // or saved to one cannot use it. The order matters: the pointer is tested before isEnabled
        // is called on it.
        bool smart = !wrapper->currentFilePath.empty() && cache && cache->isEnabled();
        int32_t columns = indexColumnCount(sheet);
        logLine(formatText("[Index] Building indexes for %d columns (smart cache: %s)", columns,
                           smart ? "true" : "false"));
        int loaded = 0, built = 0;
        for (int32_t c = 0; c < columns; ++c) {
            int32_t kind = columnSpecKind(sheet, c);
            if (kind == 0) continue;
            std::string dataType = lowerAscii(kindName(kind));
            std::string name = cacheColumnName(sheet, c);
            std::string dataBytes;
            ColumnValues values;
            auto* adapter = asyncAdapterOf(sheet);
            if (smart) {
                // Read here just for the cache key and the row count. Without the cache this copy
                // is not needed, as buildBasicIndexLocked reads the column for itself.
                values = readColumn(wrapper, sheet, c, nullptr);
                dataBytes = columnDataBytes(values);
                auto answer = cache->checkColumnCache(wrapper->currentFilePath, static_cast<uint64_t>(c), name,
                                                      dataBytes, dataType);
                // A valid answer alone is not enough. The forms must also load and pass their
                // checks; otherwise the column falls through to the ordinary build below, and its
                // cache entry is then saved anew.
                if (answer.valid && !answer.indexes.empty() && adapter &&
                    loadCachedIndexes(adapter->getAsyncManager(), c, kind, values.size(), answer.indexes)) {
                    ++loaded;
                    logLine(formatText("[Cache] \xE2\x9C\x93 Column %d '%s': loaded from cache", c, name.c_str()));
                    continue;
                }
                // The cache gives no reason when its answer was valid but the indexes were refused
                // here, so a text of our own stands in for the log.
                const std::string why = answer.reason.empty() ? "cached indexes not taken" : answer.reason;
                logLine(formatText("[Cache] Column %d '%s': %s", c, name.c_str(), why.c_str()));
            }
            // One failed column does not end the run; it is left out of the count and the loop
            // goes on.
            if (buildBasicIndexLocked(wrapper, c) != SS_OK) continue;
            ++built;
            // Saved with the name, bytes and type used for the lookup above, so the next run over
            // unchanged data finds the entry. All of this happens under one writer hold, so the
            // bytes still match the index just built.
            if (smart && adapter)
                saveCompactIndexes(wrapper, adapter->getAsyncManager(), c, name, dataBytes, dataType, values.size());
        }
        // A column that failed leaves its error; the export's answer is the total.
        clearError(wrapper);
        // A single column loaded or built is enough for success. The call fails when both counts
        // are 0, for example when no column has a type.
        if (loaded == 0 && built == 0) {
            storeError(wrapper, SS_ERROR_OPERATION_FAILED, kNoTypedColumns);
            return SS_ERROR_OPERATION_FAILED;
        }
        logLine(formatText("[Index] Completed: %d from cache, %d built, %d ms total", loaded, built,
                           static_cast<int>(millisecondsSince(started))));
        return SS_OK;
    });
}

int32_t ss_build_basic_index_column_async(SS_Spreadsheet* handle, int32_t column, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    return startBasicColumnBuild(static_cast<SpreadsheetWrapper*>(handle), column, SS_INDEX_OP_BASIC_COLUMN, out);
}

int32_t ss_build_basic_indexes_all_columns_async(SS_Spreadsheet* handle, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    logLine("[ss_build_basic_indexes_all_columns_async] Called");
    // The column is -1 because the operation covers the whole sheet.
    AsyncOperation* op = startIndexOperation(static_cast<SpreadsheetWrapper*>(handle), SS_INDEX_OP_BASIC_ALL, -1,
                                             asyncBuildBasicIndexesWorker);
    if (!op) return SS_ERROR_NOT_INITIALIZED;
    *out = op;
    return SS_OK;
}

int32_t ss_build_indexes_all_columns_async(SS_Spreadsheet* handle, AsyncOperation** out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    logLine("[ss_build_indexes_all_columns_async] Called");
    // The operation carries the same kind as the basic build of all columns; what differs is the
    // worker, which adds the HMT indexes.
    AsyncOperation* op = startIndexOperation(static_cast<SpreadsheetWrapper*>(handle), SS_INDEX_OP_BASIC_ALL, -1,
                                             asyncBuildAllIndexesWorker);
    if (!op) return SS_ERROR_NOT_INITIALIZED;
    *out = op;
    return SS_OK;
}

}  // extern "C"
