// File exports of the C interface: opening a file by its extension, saving
// the workbook, writing the active sheet or only its visible rows as CSV, and
// the summary of a workbook file.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "c_api/spreadsheet_c_full/index_cache_refresh.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/services/cache/index_cache.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/persistence/persistence_service.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

// The message of a failed engine result, without its code.
template <typename Result>
std::string failureText(const Result& result, const char* fallback) {
    return result.error.message.empty() ? std::string(fallback) : result.error.message;
}

// The extension of the path's file name from its last dot, lower-cased;
// empty when the name has no dot.
std::string lowerExtension(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string extension = name.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Opens a workbook file in place of the handle's table; the caller holds the
// writer side of dataLock.
int32_t loadWorkbookLocked(SpreadsheetWrapper* wrapper, const std::string& path) {
    auto& w = *wrapper;
    auto loaded = w.persistence->load(path);
    if (!loaded.isOk()) {
        storeError(wrapper, SS_ERROR_IO, failureText(loaded, "Failed to load file"));
        return SS_ERROR_IO;
    }
    logLine("[TBX Load] Stopping old indexing tasks...");
    if (w.activeSheet) {
        if (auto* adapter = asyncAdapterOf(w.activeSheet.get())) {
            logLine("[TBX Load] Stopping tasks for adapter: " + pointerText(adapter));
            adapter->getAsyncManager().stopAll();
            logLine("[TBX Load] Tasks stopped successfully");
        }
    } else {
        logLine("[TBX Load] No old sheet to stop");
    }
    std::shared_ptr<api::Spreadsheet> workbook = loaded.value();
    auto sheet = workbook->getActiveSheet();
    if (sheet) {
        swapInWorkbook(wrapper, std::move(workbook), std::move(sheet));
    } else {
        // Without a sheet there is nothing to bind the services to.
        w.spreadsheet = std::move(workbook);
        w.historyService = w.spreadsheet->getHistoryService();
        w.dataService = w.spreadsheet->getDataService();
    }
    invalidateVisibleRows(wrapper);
    return SS_OK;
}

// Commits a pending column order of the active sheet into its physical
// order; stores -11 with the message when that fails.
int32_t commitColumnOrderLocked(SpreadsheetWrapper* wrapper, const char* failure) {
    auto& sheet = wrapper->activeSheet;
    if (sheet && sheet->isColumnOrderActive() && !sheet->commitColumnOrder()) {
        storeError(wrapper, SS_ERROR_OPERATION_FAILED, failure);
        return SS_ERROR_OPERATION_FAILED;
    }
    return SS_OK;
}

// Hands the file just written from the active sheet to the index cache
// refresh, which runs after the export on a thread of its own; the caller
// holds a side of dataLock. Never fails the export.
void refreshIndexCache(SpreadsheetWrapper* wrapper, const std::string& path) {
    auto& w = *wrapper;
    try {
        if (!w.activeSheet->getIndexManager() || !w.indexCacheManager || !w.indexCacheManager->isEnabled()) return;
        // The entry is keyed by the file's digest, which the refresh takes
        // when it is not known yet: the file as it is now is the one saved.
        std::optional<services::cache::FileStamp> stamp = services::cache::fileStamp(path);
        if (!stamp) {
            logLine("[Cache] Warning: Failed to update cache after export: the saved file cannot be read");
            return;
        }
        startIndexCacheRefresh(wrapper, SavedFile{path, services::cache::knownFileDigest(path).value_or(""), *stamp});
    } catch (const std::exception& e) {
        logLine(std::string("[Cache] Warning: Failed to update cache after export: ") + e.what());
    }
}

constexpr const char* kCommitBeforeExportFailed = "Failed to commit column order before CSV export";

// Commits a pending column order under a writer hold of its own, so that the
// export itself needs only the reader side.
int32_t commitColumnOrderIfPending(SpreadsheetWrapper* wrapper) {
    {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        if (!wrapper->activeSheet) return SS_ERROR_NOT_INITIALIZED;
        // A paged table is written in its shown order as it stands.
        if (!wrapper->activeSheet->isColumnOrderActive() || wrapper->activeSheet->isPagedMode()) return SS_OK;
    }
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    if (!wrapper->activeSheet) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    return commitColumnOrderLocked(wrapper, kCommitBeforeExportFailed);
}

// Where a save's failure goes: the handle's last error and, for a save on
// a worker, the operation's own message as well.
struct SaveFailure {
    SpreadsheetWrapper* wrapper;
    std::string* message;  // may be null

    int32_t operator()(int32_t code, const std::string& text) const {
        storeError(wrapper, code, text);
        if (message) *message = text;
        return code;
    }
};

// Writes the whole active sheet under the reader side (readers, the grid's
// paints among them, go on meanwhile, and cell edits are queued), taken
// between two writes; the index cache is refreshed after it. A failure's
// message is also put in `failure` when given.
int32_t exportCsv(SS_Spreadsheet* handle, const char* path, std::function<void(double)> progress = {},
                  std::string* failure = nullptr) {
    if (!handle || !path) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    const SaveFailure fail{wrapper, failure};
    try {
        const int32_t committed = commitColumnOrderIfPending(wrapper);
        if (committed != SS_OK) {
            if (committed == SS_ERROR_OPERATION_FAILED && failure) *failure = kCommitBeforeExportFailed;
            return committed;
        }
        ExportHold hold(wrapper);
        if (!wrapper->activeSheet) return SS_ERROR_NOT_INITIALIZED;
        clearError(wrapper);
        // A service of its own: readers may export at the same time.
        services::persistence::PersistenceService writer;
        writer.setCsvWriteProgress(std::move(progress));
        auto written = writer.exportSheetCSV(wrapper->activeSheet.get(), path);
        if (!written.isOk()) return fail(SS_ERROR_IO, failureText(written, "Failed to export CSV"));
        refreshIndexCache(wrapper, path);
        return SS_OK;
    } catch (const std::exception& e) {
        std::shared_lock<HandleLock> guard(wrapper->dataLock);
        return fail(SS_ERROR_NOT_INITIALIZED, e.what());
    }
}

// The physical rows the visible-rows export writes, ascending, while rows
// are hidden: those the filters and an active row collection let through
// within the data range.
std::vector<int64_t> visibleRowsToWrite(SpreadsheetWrapper* wrapper, const core::types::CellRange& range) {
    std::vector<int64_t> rows;
    int64_t first = range.start.row.value;
    int64_t last = range.end.row.value;
    for (int32_t row : computeVisibleRows(wrapper))
        if (row >= first && row <= last) rows.push_back(row);
    return rows;
}

int32_t saveVisibleCsv(SS_Spreadsheet* handle, const char* path, std::function<void(double)> progress = {},
                       std::string* failure = nullptr) {
    if (!handle || !path) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    const SaveFailure fail{wrapper, failure};
    // As the whole-table export: between two writes, edits queued meanwhile.
    ExportHold hold(wrapper);
    if (!wrapper->activeSheet) return SS_ERROR_NOT_INITIALIZED;
    try {
        clearError(wrapper);
        auto range = wrapper->activeSheet->getDataRange();
        // A service of its own: readers may export at the same time.
        services::persistence::PersistenceService writer;
        writer.setCsvWriteProgress(std::move(progress));
        storage::Sheet* sheet = wrapper->activeSheet.get();
        const int64_t firstColumn = range.start.column.value, lastColumn = range.end.column.value;
        // With no row hidden every row of the range is written, without a list of them.
        auto written = rowFilterActive(wrapper)
                           ? writer.exportRowsCSV(sheet, path, visibleRowsToWrite(wrapper, range), firstColumn,
                                                  lastColumn)
                           : writer.exportRowSpanCSV(sheet, path, range.start.row.value, range.end.row.value,
                                                     firstColumn, lastColumn);
        if (!written.isOk())
            return fail(SS_ERROR_IO, "Failed to write CSV file: " + failureText(written, "unknown error"));
        return SS_OK;
    } catch (const std::exception& e) {
        return fail(SS_ERROR_NOT_INITIALIZED, e.what());
    }
}

// The worker of ss_save_csv_async: the save, its progress the share of rows written.
void saveOnWorker(AsyncOperation* op, bool visibleRowsOnly) {
    auto progress = [op](double share) { op->progress.store(static_cast<float>(std::min(share, 1.0))); };
    int32_t result = SS_ERROR_NOT_INITIALIZED;
    std::string failure;
    try {
        setStatusMessage(op, "Saving...");
        result = visibleRowsOnly ? saveVisibleCsv(op->wrapper, op->filePath.c_str(), progress, &failure)
                                 : exportCsv(op->wrapper, op->filePath.c_str(), progress, &failure);
        setStatusMessage(op, result == SS_OK ? "Saved" : "Save failed");
    } catch (const std::exception& e) {
        logLine(std::string("[SaveAsync] ") + e.what());
        failure = e.what();
    }
    // A failure that stored no message (no table to save) still says what was not saved.
    if (result != SS_OK)
        setFailureMessage(op, failure.empty() ? "Cannot write file: " + op->filePath + ": No table to save" : failure);
    {
        std::lock_guard<std::mutex> guard(op->opMutex);
        op->resultCode = result;
    }
    op->progress.store(1.0f);
    op->isComplete.store(true);
}

}  // namespace

extern "C" {

int32_t ss_save_csv_async(SS_Spreadsheet* handle, const char* path, int32_t visible_rows_only, AsyncOperation** out) {
    if (!handle || !path || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    AsyncOperation* op = nullptr;
    try {
        op = new AsyncOperation();
        op->wrapper = wrapper;
        op->filePath = path;
        registerAsyncOperation(wrapper, op);
        // At the window's priority, as the synchronous save runs on the
        // caller's: the edits the window makes wait for it, and so does the
        // window's Save As (its thread writing the file at that priority too).
        op->worker = std::thread(saveOnWorker, op, visible_rows_only != 0);
    } catch (const std::exception& e) {
        if (op) {
            unregisterAsyncOperation(wrapper, op);
            delete op;
        }
        logLine(std::string("[SaveAsync] Cannot start: ") + e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
    *out = op;
    return SS_OK;
}


int32_t ss_load_file(SS_Spreadsheet* handle, const char* path) {
    if (!handle || !path) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    try {
        clearError(wrapper);
        std::string extension = lowerExtension(path);
        if (extension == ".csv" || extension == ".txt") return loadCsvLocked(wrapper, path);
        if (extension == ".tbx") return loadWorkbookLocked(wrapper, path);
        storeError(wrapper, SS_ERROR_IO, "Unsupported file format: " + extension + ". Supported: .csv, .tbx");
        return SS_ERROR_IO;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_save_file(SS_Spreadsheet* handle, const char* path) {
    if (!handle || !path) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // The writer side: the workbook save commits a pending column order,
    // may make a sheet's index manager and rebuild its dirty indexes, and
    // writes through the handle's one persistence service and its staging
    // folder, which two saves must not share.
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    try {
        clearError(wrapper);
        if (!wrapper->spreadsheet) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "No active sheet");
            return SS_ERROR_NOT_INITIALIZED;
        }
        int32_t committed = commitColumnOrderLocked(wrapper, "Failed to commit column order before save");
        if (committed != SS_OK) return committed;
        auto saved = wrapper->persistence->save(path, *wrapper->spreadsheet);
        if (!saved.isOk()) {
            storeError(wrapper, SS_ERROR_IO, failureText(saved, "Failed to save file"));
            return SS_ERROR_IO;
        }
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_export_csv(SS_Spreadsheet* handle, const char* path) { return exportCsv(handle, path); }

int32_t ss_save_csv(SS_Spreadsheet* handle, const char* path) { return exportCsv(handle, path); }

int32_t ss_save_csv_visible(SS_Spreadsheet* handle, const char* path) { return saveVisibleCsv(handle, path); }

int32_t ss_export_csv_filtered(SS_Spreadsheet* handle, const char* path) { return saveVisibleCsv(handle, path); }

int32_t ss_get_file_info(SS_Spreadsheet* handle, const char* path, SS_FileInfo* info) {
    if (!handle || !path || !info) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    try {
        clearError(wrapper);
        // A service of its own: readers may ask at the same time.
        services::persistence::PersistenceService reader;
        auto read = reader.readInfo(path);
        if (!read.isOk()) {
            storeError(wrapper, SS_ERROR_IO, failureText(read, "Failed to read file info"));
            return SS_ERROR_IO;
        }
        const auto& manifest = read.value();
        std::memset(info, 0, sizeof *info);
        copyFixedField(info->path, sizeof info->path, path);
        copyFixedField(info->version, sizeof info->version, manifest.version);
        info->sheet_count = static_cast<int32_t>(std::min<uint64_t>(manifest.sheetCount, INT32_MAX));
        info->reserved_value = 0;
        info->reserved_flag = false;
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

}  // extern "C"
