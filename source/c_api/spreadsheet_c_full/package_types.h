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

// The frame of a worker that makes one change of many cells: `status` as the
// operation's status text, then its turn after any running save (a cancel
// meanwhile ends it unmade, -18), then the writer side of dataLock, taken
// once no batch another caller gathers is open (so that the change is a step
// of its own), under which `make` runs; a refusal's message becomes the
// operation's status and failure text. The operation completes with make's
// result and progress 1.
void makeOnWorker(AsyncOperation* op, std::shared_ptr<SaveTurn> turn, const char* status,
                  const std::function<int32_t(SpreadsheetWrapper&)>& make);

}  // namespace spreadsheet::c_api
