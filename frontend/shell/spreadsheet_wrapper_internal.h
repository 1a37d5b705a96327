#pragma once
// Shared by the wrapper's source files only.

#include <cstdint>
#include <string>

#include "shell/spreadsheet_wrapper.h"

namespace spreadsheet_wrapper_detail {

// True when the client can reach the engine.
inline bool HasHandle(const SpreadsheetClient* client) { return client && client->handle; }

// Makes the engine's last error of the handle the wrapper's last error; when
// the engine has none, the fallback (when given) instead.
void TakeEngineError(SS_Spreadsheet* handle, const char* fallback);
// The same for a call that failed with `code`: the engine's message only
// while the handle's last error is still that call's (another thread's call
// may have replaced it meanwhile), else the fallback.
void TakeEngineErrorOf(SS_Spreadsheet* handle, int32_t code, const std::string& fallback);

}  // namespace spreadsheet_wrapper_detail
