// CSV exports and the engine's cell cache through the wrapper.

#include <string>

#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "shell/logger.h"
#include "shell/spreadsheet_wrapper.h"
#include "shell/spreadsheet_wrapper_internal.h"

using spreadsheet_wrapper_detail::HasHandle;
using spreadsheet_wrapper_detail::TakeEngineError;
using spreadsheet_wrapper_detail::TakeEngineErrorOf;

// Without a handle the request is dropped silently; the cache functions neither answer a result
// nor set the last error.
void SpreadsheetWrapper_SetCacheSize(SpreadsheetClient* client, size_t entries) {
    if (HasHandle(client)) ss_set_cache_size(client->handle, entries);
}

void SpreadsheetWrapper_ClearCache(SpreadsheetClient* client) {
    if (HasHandle(client)) ss_clear_cache(client->handle);
}

namespace {

// The path in UTF-8 for one of the exports, or null with the last error set.
const char* ExportPath(SpreadsheetClient* client, LPCWSTR path, const char* invalidWide, const char* invalidHandle) {
    // The order of the checks decides which message is kept: a null client or path first, then the
    // conversion, then the missing handle. The returned path lies in the UTF-8 scratch buffer, so
    // no other text may be converted to UTF-8 while it is in use.
    if (!client || !path) {
        SpreadsheetWrapper_SetLastError(invalidWide);
        return nullptr;
    }
    const char* utf8 = SpreadsheetWrapper_WideToUtf8(path);
    if (!utf8) {
        SpreadsheetWrapper_SetLastError("Failed to convert filepath to UTF-8");
        return nullptr;
    }
    if (!client->handle) {
        SpreadsheetWrapper_SetLastError(invalidHandle);
        return nullptr;
    }
    return utf8;
}

}  // namespace

int SpreadsheetWrapper_ExportCSV(SpreadsheetClient* client, LPCWSTR path) {
    const char* utf8 = ExportPath(client, path, "Invalid parameters for ExportCSVW", "Invalid parameters for ExportCSV");
    if (!utf8) return 0;
    // The code is kept because TakeEngineErrorOf compares it with the one stored in the handle
    // before it trusts the engine's message.
    if (const int32_t code = ss_export_csv(client->handle, utf8); code != 0) {
        // The path is still intact here: nothing since ExportPath has converted to UTF-8, and
        // storing the error uses the other scratch buffer.
        TakeEngineErrorOf(client->handle, code, std::string("Failed to export CSV: ") + utf8);
        return 0;
    }
    return 1;
}

int SpreadsheetWrapper_ExportCSVFiltered(SpreadsheetClient* client, LPCWSTR path) {
    const char* utf8 = ExportPath(client, path, "Invalid parameters for ExportCSVFilteredW",
                                  "Invalid parameters for ExportCSVFiltered");
    if (!utf8) return 0;
    int32_t visible = 0;
    // A null buffer with capacity 0 asks for the count alone. It only feeds the log line, so its
    // result is not checked and the export goes ahead either way.
    ss_get_visible_rows(client->handle, nullptr, 0, &visible);
    Log_Write(LOG_LEVEL_DEBUG, "[SpreadsheetWrapper] Exporting %d visible rows\n", static_cast<int>(visible));
    if (const int32_t code = ss_save_csv_visible(client->handle, utf8); code != 0) {
        TakeEngineErrorOf(client->handle, code, std::string("Failed to export filtered CSV: ") + utf8);
        return 0;
    }
    return 1;
}

// The two counts come from different sources: the shown rows from the engine's visible-row query,
// the total from GetRowCount, which is the used range's end + 1. Neither output is written when
// the parameters or the visible-row query fail.
int SpreadsheetWrapper_CountRowsToSave(SpreadsheetClient* client, int64_t* shown, int64_t* total) {
    if (!HasHandle(client) || !shown || !total) {
        SpreadsheetWrapper_SetLastError("Invalid parameters for CountRowsToSave");
        return 0;
    }
    int32_t visible = 0;
    if (ss_get_visible_rows(client->handle, nullptr, 0, &visible) != 0) {
        TakeEngineError(client->handle, "Failed to count the visible rows");
        return 0;
    }
    *shown = visible;
    *total = GetRowCount(client);
    return 1;
}

int SpreadsheetWrapper_StartSaveCSV(SpreadsheetClient* client, LPCWSTR path, bool visibleRowsOnly, AsyncOperation** out) {
    const char* utf8 = ExportPath(client, path, "Invalid parameters for ExportCSVW", "Invalid parameters for ExportCSV");
    if (!utf8 || !out) return 0;
    // Success here only means that the save has started. Its outcome comes later through the
    // operation, and a failure of the save itself is fetched with
    // SpreadsheetWrapper_TakeSaveError.
    if (const int32_t code = ss_save_csv_async(client->handle, utf8, visibleRowsOnly ? 1 : 0, out); code != 0) {
        TakeEngineErrorOf(client->handle, code, std::string("Failed to export CSV: ") + utf8);
        return 0;
    }
    return 1;
}

void SpreadsheetWrapper_TakeSaveError(AsyncOperation* save) {
    // The buffer starts zeroed, so a null operation or one without a message falls through to the
    // general text. The message is copied into the last error, which therefore outlives the
    // operation.
    char message[1024] = {};
    if (save) ss_async_get_error(save, message, sizeof message);
    SpreadsheetWrapper_SetLastError(message[0] ? message : "Failed to export CSV");
}
