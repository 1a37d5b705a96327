#pragma once
// Shared by the wrapper's source files only.

#include "shell/spreadsheet_wrapper.h"

namespace spreadsheet_wrapper_detail {

// True when the client can reach the engine.
inline bool HasHandle(const SpreadsheetClient* client) { return client && client->handle; }

// Makes the engine's last error of the handle the wrapper's last error; when
// the engine has none, the fallback (when given) instead.
void TakeEngineError(SS_Spreadsheet* handle, const char* fallback);

}  // namespace spreadsheet_wrapper_detail
