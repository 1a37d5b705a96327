// Cell text, the extent of the table and merged regions through the wrapper.

#include <cstdio>

#include "shell/spreadsheet_wrapper.h"
#include "shell/spreadsheet_wrapper_internal.h"

using spreadsheet_wrapper_detail::HasHandle;
using spreadsheet_wrapper_detail::TakeEngineError;

namespace {

// Static text, so the pointer stays valid and no later conversion overwrites it, unlike the
// scratch buffer that other cell texts come back in.
constexpr WCHAR kEmptyText[] = u"";

}  // namespace

LPCWSTR SpreadsheetWrapper_GetCellText(SpreadsheetClient* client, int column, int row) {
    // Without loaded data the engine is not asked at all. This and the failures below leave the
    // last error alone, so a caller cannot tell an empty cell from a failed read.
    if (!HasHandle(client) || !client->hasData) return kEmptyText;
    SS_CellValue value{};
    if (ss_get_cell(client->handle, row, column, &value) != 0) return kEmptyText;

    char text[512];
    switch (value.type) {
        case SS_VALUE_EMPTY:
            return kEmptyText;
        case SS_VALUE_NUMBER:
            // Fifteen significant digits hide binary rounding: 0.1 + 0.2 shows as 0.3 and not
            // 0.30000000000000004. Large values switch to an exponent, so 1e15 shows as 1e+15.
            std::snprintf(text, sizeof text, "%.15g", value.number);
            break;
        case SS_VALUE_BOOLEAN:
            // The engine's own wording of the boolean wins; TRUE or FALSE is only used when it
            // gave no text.
            if (value.text[0]) {
                std::snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof value.text - 1), value.text);
            } else {
                std::snprintf(text, sizeof text, "%s", value.boolean ? "TRUE" : "FALSE");
            }
            break;
        case SS_VALUE_TEXT:
        case SS_VALUE_ERROR:
        case SS_VALUE_DATE:
        case SS_VALUE_TIME:
        case SS_VALUE_DATETIME:
            // The display text; dates and times as the engine formats them.
            std::snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof value.text - 1), value.text);
            break;
        default:
            return kEmptyText;
    }
    LPCWSTR wide = SpreadsheetWrapper_Utf8ToWide(text);
    // A failed conversion becomes empty text, so callers get a usable pointer in every case.
    return wide ? wide : kEmptyText;
}

int GetSheetDimensions(SpreadsheetClient* client, int* rows, int* columns) {
    if (!HasHandle(client) || !rows || !columns) {
        SpreadsheetWrapper_SetLastError("Invalid parameters for GetSheetDimensions");
        return 0;
    }
    // The engine writes to locals first, so the caller's outputs stay untouched when the call
    // fails.
    int32_t sheetRows = 0;
    int32_t sheetColumns = 0;
    if (ss_get_sheet_dimensions(client->handle, &sheetRows, &sheetColumns) != 0) {
        TakeEngineError(client->handle, "Failed to get sheet dimensions");
        return 0;
    }
    *rows = sheetRows;
    *columns = sheetColumns;
    return 1;
}

namespace {

// The used range's end + 1, or for an empty sheet the sheet's dimensions.
int UsedCount(SpreadsheetClient* client, bool rows) {
    if (!HasHandle(client)) return 0;
    SS_Range used{};
    if (ss_get_used_range(client->handle, &used) != 0) return 0;
    int32_t start = rows ? used.start_row : used.start_col;
    // A start of -1 marks an empty sheet. Otherwise the count runs from row or column 0 and not
    // from the first used one: used rows 2 to 9 give 10.
    if (start != -1) return (rows ? used.end_row : used.end_col) + 1;
    int sheetRows = 0;
    int sheetColumns = 0;
    // The fallback for an empty sheet sets the last error when it fails; the two checks above
    // answer 0 without touching it.
    if (!GetSheetDimensions(client, &sheetRows, &sheetColumns)) return 0;
    return rows ? sheetRows : sheetColumns;
}

}  // namespace

int GetRowCount(SpreadsheetClient* client) { return UsedCount(client, true); }

int GetColumnCount(SpreadsheetClient* client) { return UsedCount(client, false); }

int SpreadsheetWrapper_GetMergedRegion(SpreadsheetClient* client, int row, int column, int* topRow,
                                       int* leftColumn, int* rowSpan, int* columnSpan) {
    // Defaults are written before anything can fail, so a caller that ignores the result still
    // sees the cell itself with no span. Each output may be null.
    if (topRow) *topRow = row;
    if (leftColumn) *leftColumn = column;
    if (rowSpan) *rowSpan = 0;
    if (columnSpan) *columnSpan = 0;
    if (!HasHandle(client)) return 0;
    SS_Range region{};
    if (ss_get_merged_region(client->handle, row, column, &region) != 0) return 0;
    if (topRow) *topRow = region.start_row;
    if (leftColumn) *leftColumn = region.start_col;
    // Both ends belong to the region, hence the + 1: rows 4 to 6 give a span of 3.
    if (rowSpan) *rowSpan = region.end_row - region.start_row + 1;
    if (columnSpan) *columnSpan = region.end_col - region.start_col + 1;
    return 1;
}
