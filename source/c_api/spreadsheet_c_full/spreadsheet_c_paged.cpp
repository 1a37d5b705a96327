// The storage functions the front end calls while closing a tab.

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

extern "C" {

int32_t ss_get_storage_mode(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    if (!wrapper->spreadsheet) return SS_ERROR_NULL_POINTER;
    try {
        return wrapper->activeSheet ? wrapper->activeSheet->getStorageMode() : IN_MEMORY;
    } catch (const std::exception&) {
        return IN_MEMORY;
    }
}

int32_t ss_close_paged_storage(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    if (!wrapper->spreadsheet) return SS_ERROR_NULL_POINTER;
    try {
        // The tab is closing: nothing reads the pages again, so they go now
        // rather than being written out first.
        if (wrapper->activeSheet && wrapper->activeSheet->isPagedMode()) wrapper->activeSheet->closePagedMode();
        clearError(wrapper);
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

}  // extern "C"
