// The undo history's step serials the front end reads to follow its steps.

#include "c_api/spreadsheet_c_full/step_serial.h"

#include "c_api/spreadsheet_c_full/export_edits.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/history_service.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

extern "C" {

int32_t ss_get_step_serial(SS_Spreadsheet* handle, int32_t forward, uint64_t* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    *out = 0;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    if (!wrapper->historyService) return SS_OK;
    // While edits are queued during a save, the queue answers for the steps:
    // they have no serial.
    if (queuedHistoryAnswer(wrapper, forward != 0).has_value()) return SS_OK;
    *out = wrapper->historyService->nextStepSerial(forward != 0);
    return SS_OK;
}

}  // extern "C"
