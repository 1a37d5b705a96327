// Cell edits and the undo history through the wrapper.

#include "shell/spreadsheet_wrapper.h"
#include "shell/spreadsheet_wrapper_internal.h"

using spreadsheet_wrapper_detail::HasHandle;
using spreadsheet_wrapper_detail::TakeEngineError;

int SpreadsheetWrapper_SetCellText(SpreadsheetClient* client, int column, int row, LPCWSTR text) {
    if (!HasHandle(client)) {
        SpreadsheetWrapper_SetLastError("Invalid wrapper for SetCellText");
        return 0;
    }
    int32_t result;
    if (text) {
        const char* utf8 = SpreadsheetWrapper_WideToUtf8(text);
        if (!utf8) {
            SpreadsheetWrapper_SetLastError("Failed to convert text to UTF-8");
            return 0;
        }
        result = ss_set_cell_text(client->handle, row, column, utf8);
        if (result != 0) {
            TakeEngineError(client->handle, "Failed to set cell text");
            return 0;
        }
    } else {
        result = ss_clear_cell(client->handle, row, column);
        if (result != 0) {
            TakeEngineError(client->handle, "Failed to clear cell");
            return 0;
        }
    }
    // The engine's write forgets the cell in its value cache itself; asking
    // again would wait for a save that reads the table (the edit is queued
    // meanwhile and shown at once).
    client->modified = 1;
    return 1;
}

int SpreadsheetWrapper_ClearCell(SpreadsheetClient* client, int column, int row) {
    if (!HasHandle(client)) {
        SpreadsheetWrapper_SetLastError("Invalid wrapper for ClearCell");
        return 0;
    }
    if (ss_clear_cell(client->handle, row, column) != 0) {
        TakeEngineError(client->handle, "Failed to clear cell");
        return 0;
    }
    client->modified = 1;
    return 1;
}

namespace {

// Undo or redo one step, then drop the engine's cached cells.
int StepHistory(SpreadsheetClient* client, int32_t (*step)(SS_Spreadsheet*), const char* invalidMessage,
                const char* failedMessage) {
    if (!HasHandle(client)) {
        SpreadsheetWrapper_SetLastError(invalidMessage);
        return 0;
    }
    if (step(client->handle) != 0) {
        TakeEngineError(client->handle, failedMessage);
        return 0;
    }
    ss_clear_cache(client->handle);
    client->modified = 1;
    return 1;
}

}  // namespace

int SpreadsheetWrapper_Undo(SpreadsheetClient* client) {
    return StepHistory(client, ss_undo, "Invalid wrapper for Undo", "Failed to undo");
}

int SpreadsheetWrapper_Redo(SpreadsheetClient* client) {
    return StepHistory(client, ss_redo, "Invalid wrapper for Redo", "Failed to redo");
}

bool SpreadsheetWrapper_CanUndo(SpreadsheetClient* client) {
    return HasHandle(client) && (ss_can_undo(client->handle) & 0xFF) != 0;
}

bool SpreadsheetWrapper_CanRedo(SpreadsheetClient* client) {
    return HasHandle(client) && (ss_can_redo(client->handle) & 0xFF) != 0;
}
