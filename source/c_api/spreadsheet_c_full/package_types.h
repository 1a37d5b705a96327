#pragma once
// Column type detection shared with the other parts of the interface.

#include <cstdint>
#include <functional>
#include <memory>

#include "c_api/spreadsheet_c_full/export_edits.h"
#include "c_api/spreadsheet_c_full/package.h"

namespace spreadsheet::c_api {

// ss_detect_all_column_types for a caller that holds the writer side of
// dataLock: the types of the columns whose indexes are dirty detected and
// stored (date texts turned into dates); the number of columns processed
// into *count when given.
int32_t detectColumnTypesLocked(SpreadsheetWrapper& wrapper, int32_t* count);

// The rows a date-format change judges between two breaks; 0 puts back the
// usual number (for tests that want breaks in a short table).
void setDateFormatSliceRows(uint64_t rows);

// How a worker's change of many cells (a paste, a date format) runs in
// changeOnWorker: with `status` as its status text, once no batch another
// caller gathers is open (so that the change is a step of its own).
inline WorkerChange changeOfCells(const char* status) {
    return WorkerChange{.tag = "[Worker]", .status = status, .raised = SS_ERROR_OPERATION_FAILED, .outsideBatch = true};
}

}  // namespace spreadsheet::c_api
