// The selection and the active cell of the handle's sheet. Rows given and
// answered are logical while a row filter is active; the sheet keeps its
// selection list in physical rows.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/ui/ui_state_service.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellAddress;
using core::types::CellRange;

namespace {

// The selection is no part of the table: a change of it takes the reader
// side of dataLock (so that it never waits for a save reading the table,
// nor holds up the window's reads) with the handle's selection mutex, which
// every read of it here takes too. Exports that change the selection along
// with the table hold the writer side, which keeps all of these out.
class SelectionAccess {
public:
    // Initializer order follows the order the members are declared in: dataLock is taken shared
    // first, then selectionMutex, and both are released in reverse. std::mutex is not recursive,
    // so nothing running under this guard may call another export that builds one.
    explicit SelectionAccess(SpreadsheetWrapper& w) : data_(w.dataLock), selection_(w.selectionMutex) {}

private:
    std::shared_lock<HandleLock> data_;
    std::lock_guard<std::mutex> selection_;
};
using Reader = SelectionAccess;
using Writer = SelectionAccess;

// A whole column ends at this row, the last of the fixed 1,048,576; a table
// that holds more rows ends its whole columns at its own last row.
constexpr int32_t kLastRow = 1048575;
// Zero-based last of the 702 columns. ss_select_rows ends its ranges here and ss_is_row_selected
// asks for an end at least this far, so the two have to keep using the same value.
constexpr int32_t kLastColumn = 701;

const char* const kNegativeRange = "Invalid range: negative indices not allowed (except -1,-1 to clear)";
const char* const kHiddenRow = "Invalid range: row is hidden by filters";
const char* const kHiddenStart = "Invalid range: start row is hidden by filters";

// Stores the message and hands back the same code, so that a body under the lock can refuse in one
// return statement.
int32_t invalidRange(SpreadsheetWrapper* w, const char* message) {
    storeError(w, SS_ERROR_INVALID_RANGE, message);
    return SS_ERROR_INVALID_RANGE;
}

// True for the clearing form -1,-1 as well, which is why ss_set_selection looks for that form
// before calling this.
bool anyNegative(const SS_Range& r) { return r.start_row < 0 || r.start_col < 0 || r.end_row < 0 || r.end_col < 0; }

// Checks nothing itself: callers screen out negative numbers and rows that could not be mapped
// before building a range.
CellRange physicalRange(int32_t startRow, int32_t startCol, int32_t endRow, int32_t endCol) {
    return CellRange(CellAddress(startRow, startCol), CellAddress(endRow, endCol));
}

// The range in physical rows: as given without an active filter; otherwise
// both rows mapped, a whole-column range reaching the last visible row.
// End row 1,048,575 names a whole column only while no more rows are
// visible; past that it is a row like any other.
// 0, or -3 with its message (not stored).
int32_t mapRange(SpreadsheetWrapper* w, const SS_Range& r, bool filtered, CellRange& out, const char** message) {
    // Without a filter, end row 1,048,575 is stored as it stands, even when the table holds fewer
    // rows.
    if (!filtered) {
        out = physicalRange(r.start_row, r.start_col, r.end_row, r.end_col);
        return SS_OK;
    }
    // Negative when the row is hidden; tested only further down, because the message depends on
    // whether the range is a whole column.
    int32_t start = logicalToPhysicalLocked(w, r.start_row);
    int32_t end = -1;
    SS_FilterStats stats{};
    if (r.end_row == kLastRow) {
        // This return leaves `message` null. Callers take that as the sign to pass the code on
        // without storing an error of their own.
        if (int32_t code = filterStatsLocked(w, stats, nullptr); code != SS_OK) return code;
    }
    // `stats` is filled only for this end row, so the first test has to guard the second. With 500
    // rows visible, end row 1,048,575 means logical row 499; with 1,048,577 visible it is mapped
    // like any other row.
    if (r.end_row == kLastRow && stats.visible_rows <= kLastRow + 1) {
        if (start < 0) {
            *message = kHiddenStart;
            return SS_ERROR_INVALID_RANGE;
        }
        if (stats.visible_rows > 0) {
            end = logicalToPhysicalLocked(w, stats.visible_rows - 1);
            // When the last visible row cannot be mapped, the range runs to the table's last row
            // instead.
            if (end < 0) end = stats.total_rows - 1;
        } else {
            // With nothing visible there is no last row to reach, so the range shrinks to its
            // start row.
            end = start;
        }
    } else {
        end = logicalToPhysicalLocked(w, r.end_row);
        if (start < 0 || end < 0) {
            *message = kHiddenRow;
            return SS_ERROR_INVALID_RANGE;
        }
    }
    // Columns pass through unmapped, since only rows are filtered. `out` is written on success
    // only.
    out = physicalRange(start, r.start_col, end, r.end_col);
    return SS_OK;
}

// Runs an export's body under one side of the lock with the common frame:
// -8 unstored without an active sheet, the last error cleared, an
// exception stored as -8.
template <typename Lock, typename Body>
int32_t withSheet(SpreadsheetWrapper* w, Body&& body) {
    // Taken before activeSheet is read, because a load may replace the sheet. It is held through
    // the catch block, so storing the error happens under it too.
    Lock guard(*w);
    if (!w->activeSheet) return SS_ERROR_NOT_INITIALIZED;
    try {
        // Clearing the last error is left to the body, which picks the moment:
        // ss_is_cell_selected, for one, refuses a negative index before clearing, so an earlier
        // error survives that refusal.
        return body(*w->activeSheet);
    } catch (const std::exception& e) {
        storeError(w, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

// An empty list leaves nothing selected. Callers map their ranges before coming here, so a range
// refused or an exception thrown during mapping leaves the old selection as it was.
void replaceSelection(storage::Sheet& sheet, const std::vector<CellRange>& ranges) {
    sheet.clearSelection();
    for (const auto& range : ranges) sheet.addSelection(range);
}

std::string yesNo(bool flag) { return flag ? "yes" : "no"; }

}  // namespace

namespace spreadsheet::c_api {

// Takes no lock, so the caller must already hold one that keeps the sheet, its selection and the
// filters still. The rows answered are physical, ascending and distinct: ranges 2-5 and 4-7 with
// row 5 hidden give 2, 3, 4, 6, 7.
std::vector<int32_t> selectedVisibleRowsLocked(SpreadsheetWrapper* w) {
    std::vector<int32_t> rows;
    if (!w->activeSheet) return rows;
    // The 64-bit counter can step past an end row at the 32-bit maximum without overflowing. Each
    // row of a range is tested one by one, so a whole-column range costs a test for every row it
    // spans.
    for (const auto& range : w->activeSheet->getSelection())
        for (int64_t row = std::max(0, range.start.row.value); row <= range.end.row.value; ++row)
            if (!isRowHiddenLocked(w, static_cast<int32_t>(row))) rows.push_back(static_cast<int32_t>(row));
    // std::unique drops only neighbouring repeats, so the rows must be sorted first.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

}  // namespace spreadsheet::c_api

extern "C" {

int32_t ss_set_active_cell(SS_Spreadsheet* handle, int32_t row, int32_t col) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    Writer guard(*w);
    // Needs the UI state rather than the active sheet, so withSheet and its sheet check are not
    // used here.
    if (!w->uiState) return SS_ERROR_NOT_INITIALIZED;
    clearError(w);
    // Sign extension comes before the unsigned cast: -1 becomes 18,446,744,073,709,551,615, far
    // past any row or column.
    try {
        // Negative numbers read as sizes past the last row or column and are
        // refused by the address type.
        CellAddress address = CellAddress::fromSize(static_cast<uint64_t>(static_cast<int64_t>(row)),
                                                    static_cast<uint64_t>(static_cast<int64_t>(col)));
        auto result = w->uiState->setActiveCell(address);
        // A refusal by the UI state is reported as a failed operation; an exception ends with the
        // not-initialized code below.
        if (!result.isOk()) {
            storeError(w, SS_ERROR_OPERATION_FAILED, result.error.message);
            return SS_ERROR_OPERATION_FAILED;
        }
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(w, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_get_active_cell(SS_Spreadsheet* handle, int32_t* row, int32_t* col) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !row || !col) return SS_ERROR_NULL_POINTER;
    Reader guard(*w);
    if (!w->uiState) return SS_ERROR_NOT_INITIALIZED;
    clearError(w);
    CellAddress cell = w->uiState->getActiveCell();
    *row = cell.row.value;
    *col = cell.column.value;
    return SS_OK;
}

int32_t ss_set_selection(SS_Spreadsheet* handle, const SS_Range* range) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !range) return SS_ERROR_NULL_POINTER;
    return withSheet<Writer>(w, [&](storage::Sheet& sheet) -> int32_t {
        // Only the start pair is looked at, whatever the end holds. This has to come before the
        // negative check, which would refuse the same range.
        if (range->start_row == -1 && range->start_col == -1) {
            sheet.clearSelection();
            return SS_OK;
        }
        if (anyNegative(*range)) return invalidRange(w, kNegativeRange);
        CellRange mapped;
        const char* message = nullptr;
        if (int32_t code = mapRange(w, *range, filterActiveLocked(w), mapped, &message); code != SS_OK)
            return message ? invalidRange(w, message) : code;
        // Reached only once the range is accepted, so the error stored by a refusal above stays
        // readable.
        clearError(w);
        replaceSelection(sheet, {mapped});
        return SS_OK;
    });
}

int32_t ss_set_selection_multiple(SS_Spreadsheet* handle, const SS_Range* ranges, int32_t count) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !ranges) return SS_ERROR_NULL_POINTER;
    if (count <= 0) return SS_ERROR_INVALID_RANGE;
    return withSheet<Writer>(w, [&](storage::Sheet& sheet) -> int32_t {
        // Read once for the whole list: the data lock held by the guard keeps the filter from
        // changing between ranges.
        const bool filtered = filterActiveLocked(w);
        std::vector<CellRange> kept;
        for (int32_t i = 0; i < count; ++i) {
            const SS_Range& r = ranges[i];
            // Unusable ranges are skipped, not refused. If none is left, the call still succeeds
            // and the selection ends up empty.
            if (anyNegative(r)) continue;
            if (filtered) {
                int32_t start = logicalToPhysicalLocked(w, r.start_row);
                int32_t end = logicalToPhysicalLocked(w, r.end_row);
                // A range with either edge hidden is dropped whole, not trimmed to its visible
                // rows.
                if (start < 0 || end < 0) continue;
                kept.push_back(physicalRange(start, r.start_col, end, r.end_col));
            } else {
                kept.push_back(physicalRange(r.start_row, r.start_col, r.end_row, r.end_col));
            }
        }
        clearError(w);
        replaceSelection(sheet, kept);
        return SS_OK;
    });
}

int32_t ss_select_rows(SS_Spreadsheet* handle, const int32_t* rows, int32_t count) {
    char line[160];
    std::snprintf(line, sizeof line, "[ss_select_rows] START: count=%d", count);
    logLine(line);
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !rows) return SS_ERROR_NULL_POINTER;
    if (count <= 0) return SS_ERROR_INVALID_RANGE;
    Writer guard(*w);
    if (!w->activeSheet) return SS_ERROR_NOT_INITIALIZED;
    try {
        bool filtered = false;
        // A failure to read the filters is only logged and does not end the call: `filtered` stays
        // false and the rows are taken as physical.
        try {
            SS_FilterStats stats{};
            if (filterStatsLocked(w, stats, nullptr) != SS_OK) {
                logLine("[ss_select_rows] Could not get filter stats, assuming no filters");
            } else {
                // Only any_active decides whether rows are mapped; the other two figures are just
                // logged.
                filtered = stats.any_active;
                std::snprintf(line, sizeof line, "[ss_select_rows] Filter stats: any_active=%s, count=%d, collection=%s",
                              yesNo(stats.any_active).c_str(), stats.count, yesNo(stats.collection).c_str());
                logLine(line);
            }
        } catch (const std::exception& e) {
            logLine(std::string("[ss_select_rows] Exception checking filters: ") + e.what());
        }
        std::vector<CellRange> kept;
        for (int32_t i = 0; i < count; ++i) {
            int32_t row = rows[i];
            if (row < 0) continue;
            if (filtered) row = logicalToPhysicalLocked(w, row);
            // The test before the mapping drops negative input, this one the rows the mapping
            // could not place.
            if (row < 0) continue;
            // Each row becomes its own range over columns 0 to 701; neighbouring or repeated rows
            // are not merged here.
            kept.push_back(physicalRange(row, 0, row, kLastColumn));
        }
        std::snprintf(line, sizeof line, "[ss_select_rows] Converted %d valid rows", static_cast<int>(kept.size()));
        logLine(line);
        clearError(w);
        replaceSelection(*w->activeSheet, kept);
        logLine("[ss_select_rows] SUCCESS");
        return SS_OK;
    } catch (const std::exception& e) {
        logLine(std::string("[ss_select_rows] EXCEPTION: ") + e.what());
        storeError(w, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_add_selection_range(SS_Spreadsheet* handle, const SS_Range* range) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !range) return SS_ERROR_NULL_POINTER;
    return withSheet<Writer>(w, [&](storage::Sheet& sheet) -> int32_t {
        clearError(w);
        // There is no clearing form here: -1,-1 is refused like any other negative range.
        if (anyNegative(*range)) return invalidRange(w, kNegativeRange);
        CellRange mapped;
        const char* message = nullptr;
        if (int32_t code = mapRange(w, *range, filterActiveLocked(w), mapped, &message); code != SS_OK)
            return message ? invalidRange(w, message) : code;
        // Ranges selected earlier stay; only ss_set_selection and its kin clear them first.
        sheet.addSelection(mapped);
        return SS_OK;
    });
}

int32_t ss_get_selection(SS_Spreadsheet* handle, SS_Range* out) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !out) return SS_ERROR_NULL_POINTER;
    Reader guard(*w);
    if (!w->uiState) return SS_ERROR_NOT_INITIALIZED;
    try {
        clearError(w);
        // One range from the UI state, not the sheet's list that ss_get_selection_ranges walks.
        CellRange r = w->uiState->getSelection();
        SS_Range result = {r.start.row.value, r.start.column.value, r.end.row.value, r.end.column.value};
        if (filterActiveLocked(w)) {
            result.start_row = physicalToLogicalLocked(w, r.start.row.value);
            result.end_row = physicalToLogicalLocked(w, r.end.row.value);
            // If either edge has no logical row, all four fields become -1 and the call still
            // succeeds, so callers must check for -1 and not only the result code.
            if (result.start_row < 0 || result.end_row < 0) result = {-1, -1, -1, -1};
        }
        *out = result;
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(w, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_get_selection_count(SS_Spreadsheet* handle, int32_t* out) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !out) return SS_ERROR_NULL_POINTER;
    // Counts every stored range, including those with a hidden edge. Under a filter it can
    // therefore exceed what ss_get_selection_ranges writes.
    return withSheet<Reader>(w, [&](storage::Sheet& sheet) -> int32_t {
        clearError(w);
        *out = static_cast<int32_t>(sheet.getSelection().size());
        return SS_OK;
    });
}

int32_t ss_get_selection_ranges(SS_Spreadsheet* handle, SS_Range* out, int32_t max, int32_t* count) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !count) return SS_ERROR_NULL_POINTER;
    return withSheet<Reader>(w, [&](storage::Sheet& sheet) -> int32_t {
        clearError(w);
        const bool filtered = filterActiveLocked(w);
        std::vector<CellRange> ranges = sheet.getSelection();
        // A null buffer asks for the size only: the full number of ranges, an upper bound for the
        // filling call.
        if (!out) {
            *count = static_cast<int32_t>(ranges.size());
            return SS_OK;
        }
        // `max` limits the ranges looked at, not those written. With five ranges, a max of 3 and
        // the second one hidden, two are written and the last two are never tried. The test for a
        // positive max keeps a negative one from turning into a huge size.
        size_t considered = max > 0 ? std::min(ranges.size(), static_cast<size_t>(max)) : 0;
        int32_t written = 0;
        for (size_t i = 0; i < considered; ++i) {
            const CellRange& r = ranges[i];
            SS_Range range = {r.start.row.value, r.start.column.value, r.end.row.value, r.end.column.value};
            if (filtered) {
                range.start_row = physicalToLogicalLocked(w, r.start.row.value);
                range.end_row = physicalToLogicalLocked(w, r.end.row.value);
                if (range.start_row < 0 || range.end_row < 0) continue;
            }
            // `written` advances apart from `i`, so skipped ranges leave no gaps in the buffer.
            out[written++] = range;
        }
        *count = written;
        return SS_OK;
    });
}

int32_t ss_clear_selection(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    return withSheet<Writer>(w, [&](storage::Sheet& sheet) -> int32_t {
        clearError(w);
        sheet.clearSelection();
        return SS_OK;
    });
}

// Must not take a guard of its own: the call it forwards to locks the selection mutex.
int32_t ss_clear_all_selections(SS_Spreadsheet* handle) { return ss_clear_selection(handle); }

int32_t ss_is_cell_selected(SS_Spreadsheet* handle, int32_t row, int32_t col, int32_t* out) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !out) return SS_ERROR_NULL_POINTER;
    return withSheet<Reader>(w, [&](storage::Sheet& sheet) -> int32_t {
        if (row < 0 || col < 0) return SS_ERROR_INVALID_INDEX;
        clearError(w);
        const CellAddress cell(row, col);
        const auto& ranges = sheet.getSelection();
        *out = std::any_of(ranges.begin(), ranges.end(), [&](const CellRange& r) { return r.contains(cell); }) ? 1 : 0;
        return SS_OK;
    });
}

int32_t ss_is_column_selected(SS_Spreadsheet* handle, int32_t col, int32_t* out) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !out) return SS_ERROR_NULL_POINTER;
    return withSheet<Reader>(w, [&](storage::Sheet& sheet) -> int32_t {
        if (col < 0) return SS_ERROR_INVALID_INDEX;
        if (!w->uiState) return SS_ERROR_NOT_INITIALIZED;
        clearError(w);
        CellRange r = w->uiState->getSelection();
        bool selected = false;
        // Only a selection of exactly this column from row 0 counts; one over columns 2 to 4
        // answers 0 for column 3.
        if (r.start.column.value == col && r.end.column.value == col && r.start.row.value == 0) {
            // Reaches the end whatever the filter. A row limit of 1,048,576 asks for an end row of
            // at least 1,048,575, a limit of 2,000,000 for at least 1,999,999.
            if (r.end.row.value >= std::max<int64_t>(kLastRow, static_cast<int64_t>(sheet.getRowLimit()) - 1)) {
                selected = true;
            } else {
                SS_FilterStats stats{};
                int32_t visible = filterStatsLocked(w, stats, nullptr) == SS_OK ? stats.visible_rows : 0;
                // Compares with the last visible row: with 500 visible, an end at logical row 499
                // is enough. The max keeps the bound at 0 or more when nothing is visible, so a
                // hidden end row, mapped below zero, cannot pass.
                selected = physicalToLogicalLocked(w, r.end.row.value) >= std::max(visible, 1) - 1;
            }
        }
        *out = selected ? 1 : 0;
        return SS_OK;
    });
}

int32_t ss_is_row_selected(SS_Spreadsheet* handle, int32_t row, int32_t* out) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !out) return SS_ERROR_NULL_POINTER;
    return withSheet<Reader>(w, [&](storage::Sheet& sheet) -> int32_t {
        if (row < 0) return SS_ERROR_INVALID_INDEX;
        clearError(w);
        // Stored ranges are physical, so the row asked about is mapped once here; a row that
        // cannot be mapped answers 0.
        int32_t physical = filterActiveLocked(w) ? logicalToPhysicalLocked(w, row) : row;
        bool selected = false;
        if (physical >= 0) {
            for (const auto& r : sheet.getSelection()) {
                // One range has to span the full width by itself: two ranges over columns 0-300
                // and 301-701 do not make the row selected.
                if (r.start.row.value <= physical && physical <= r.end.row.value && r.start.column.value == 0 &&
                    r.end.column.value >= kLastColumn) {
                    selected = true;
                    break;
                }
            }
        }
        *out = selected ? 1 : 0;
        return SS_OK;
    });
}

}  // extern "C"
