// Cell values and cell access: single-cell reads and writes by logical row,
// typed input read by the column's type, and the extent of the table.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/api/services/data_service.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/navigation/navigation_engine.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;
using core::types::NumberPrecision;

namespace {

// The limits are kept as signed 64-bit values so that an int32_t row or column compares with them
// as it stands, without a negative index turning into a huge unsigned one.
constexpr int64_t kMaxSheetRows = static_cast<int64_t>(storage::Sheet::kMaxRows);
constexpr int64_t kMaxSheetColumns = static_cast<int64_t>(storage::Sheet::kMaxColumns);

// One known date pattern: its printf form and the order of its values.
enum class DateOrder { MonthDayYear, DayMonthYear, YearMonthDay };
// The three conversions in `format` take their arguments in the sequence named by `order`, so the
// two must agree: "d.m.yyyy" with DayMonthYear turns 5 March 2024 into "5.3.2024".
struct DatePattern {
    const char* pattern;
    const char* format;
    DateOrder order;
    bool shortYear;  // the year printed modulo 100
};

// formatDateForPattern lowers the case of a column's pattern before comparing, so an entry with a
// capital letter here would never match. A pattern missing from the table is shown as
// year-month-day.
constexpr DatePattern kDatePatterns[] = {
    {"m/d/yyyy", "%d/%d/%d", DateOrder::MonthDayYear, false},
    {"m/d/yy", "%d/%d/%02d", DateOrder::MonthDayYear, true},
    {"mm/dd/yyyy", "%02d/%02d/%04d", DateOrder::MonthDayYear, false},
    {"mm/dd/yy", "%02d/%02d/%04d", DateOrder::MonthDayYear, false},
    {"m-d-yyyy", "%d-%d-%d", DateOrder::MonthDayYear, false},
    {"m-d-yy", "%d-%d-%d", DateOrder::MonthDayYear, false},
    {"mm-dd-yyyy", "%02d-%02d-%04d", DateOrder::MonthDayYear, false},
    {"mm-dd-yy", "%02d-%02d-%04d", DateOrder::MonthDayYear, false},
    {"d/m/yyyy", "%d/%d/%d", DateOrder::DayMonthYear, false},
    {"d/m/yy", "%d/%d/%02d", DateOrder::DayMonthYear, true},
    {"dd/mm/yyyy", "%02d/%02d/%04d", DateOrder::DayMonthYear, false},
    {"dd/mm/yy", "%02d/%02d/%04d", DateOrder::DayMonthYear, false},
    {"d-m-yyyy", "%d-%d-%d", DateOrder::DayMonthYear, false},
    {"d-m-yy", "%d-%d-%d", DateOrder::DayMonthYear, false},
    {"dd-mm-yyyy", "%02d-%02d-%04d", DateOrder::DayMonthYear, false},
    {"dd-mm-yy", "%02d-%02d-%04d", DateOrder::DayMonthYear, false},
    {"d.m.yyyy", "%d.%d.%d", DateOrder::DayMonthYear, false},
    {"d.m.yy", "%d.%d.%02d", DateOrder::DayMonthYear, true},
    {"dd.mm.yyyy", "%02d.%02d.%04d", DateOrder::DayMonthYear, false},
    {"dd.mm.yy", "%02d.%02d.%04d", DateOrder::DayMonthYear, false},
    {"yyyy-mm-dd", "%04d-%02d-%02d", DateOrder::YearMonthDay, false},
    {"yyyy/mm/dd", "%04d/%02d/%02d", DateOrder::YearMonthDay, false},
    {"yyyy.mm.dd", "%04d.%02d.%02d", DateOrder::YearMonthDay, false},
    {"yy-mm-dd", "%02d-%02d-%02d", DateOrder::YearMonthDay, true},
    {"yy/mm/dd", "%02d/%02d/%02d", DateOrder::YearMonthDay, true},
    {"yyyy/m/d", "%04d/%d/%d", DateOrder::YearMonthDay, false},
    {"yyyy-m-d", "%04d-%d-%d", DateOrder::YearMonthDay, false},
    {"d/mm/yyyy", "%d/%02d/%04d", DateOrder::DayMonthYear, false},
    {"dd/m/yyyy", "%02d/%d/%04d", DateOrder::DayMonthYear, false},
    {"yyyymmdd", "%04d%02d%02d", DateOrder::YearMonthDay, false},
    {"yymmdd", "%02d%02d%02d", DateOrder::YearMonthDay, true},
    {"ddmmyyyy", "%02d%02d%04d", DateOrder::DayMonthYear, false},
    {"mmddyyyy", "%02d%02d%04d", DateOrder::MonthDayYear, false},
};

// The physical row of a logical row, or -1 with -2 stored.
int32_t mapRowLocked(SpreadsheetWrapper* wrapper, int32_t row) {
    // Without a filter the row comes back unchecked, so a negative row passes straight through.
    // Callers have to deal with negative rows themselves.
    if (!rowFilterActive(wrapper)) return row;
    int32_t physical = logicalToPhysicalLocked(wrapper, row);
    // This only stores the message. The callers see the negative result and return
    // SS_ERROR_INVALID_INDEX on their own.
    if (physical < 0) storeError(wrapper, SS_ERROR_INVALID_INDEX, "Row is hidden by filters");
    return physical;
}

// Reads one cell (a physical row) into the record; the caller holds dataLock.
int32_t readCellLocked(SpreadsheetWrapper* wrapper, int32_t row, int32_t column, SS_CellValue& out) {
    auto& w = *wrapper;
    // The default value stands when the row lies outside the table or the column is past the
    // limit: such a read succeeds with a default-constructed cell instead of failing.
    CellValue value;
    // The queue is asked before the sheet because a write accepted while a save reads the table is
    // not in the sheet yet. Without this step a caller would read back the old value right after a
    // successful write. The queue is keyed by the physical row, as checkCellWrite stores it.
    if (auto queued = queuedValueAt(wrapper, row, column)) {
        value = std::move(*queued);
    } else if (rowWithinTable(*w.activeSheet, row)) {
        // A column past the limit is answered here, before an address is built or the cache and
        // the data service are asked for it.
        if (column >= kMaxSheetColumns) {
            value = CellValue();
        } else if (w.cellCache) {
            CellAddress address(row, column);
            try {
                // A cell of a page out of memory is read without waiting for
                // the whole page.
                storage::Sheet& sheet = *w.activeSheet;
                if (sheet.rowsInPages()) {
                    value = w.cellCache->readCellValue(address, [&] { return sheet.readOneCellValue(address); });
                } else {
                    value = w.cellCache->getCellValue(address);
                }
            } catch (const std::exception& e) {
                // An exception from the cache does not fail the read by itself: the data service
                // is the second source, and the read gives up here only when there is none to ask.
                if (!w.dataService) {
                    storeError(wrapper, SS_ERROR_NOT_INITIALIZED,
                               std::string("Cache failed and DataService unavailable: ") + e.what());
                    return SS_ERROR_NOT_INITIALIZED;
                }
                auto result = w.dataService->getCellValue(address);
                if (!result.isOk()) {
                    return failWith(wrapper, SS_ERROR_OPERATION_FAILED, result.error.message);
                }
                value = result.value();
            }
        } else if (!w.dataService) {
            return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "DataService not initialized");
        } else {
            auto result = w.dataService->getCellValue(CellAddress(row, column));
            if (!result.isOk()) {
                return failWith(wrapper, SS_ERROR_OPERATION_FAILED, result.error.message);
            }
            value = result.value();
        }
    }
    try {
        // The pattern goes in as a callback, so the column's type specification is looked up for
        // date cells alone and other reads do not pay for it.
        fillCellRecord(out, value, [&] { return columnDatePattern(w.activeSheet.get(), column); });
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, std::string("Failed to convert cell value: ") + e.what());
    }
    return SS_OK;
}

// ---- typed input read by the column's type

using services::persistence::parseWholeDouble;
using services::persistence::trimText;

// A number typed with currency signs, percent signs, blanks and either
// separator convention; nothing when it is none.
std::optional<double> parseTypedNumber(std::string_view input) {
    // Works in three steps: drop the signs and blanks, decide which separator is the decimal one,
    // then parse what is left as a whole. The percent sign is dropped without scaling, so "50%"
    // gives 50, and "$1,234.50" gives 1234.5.
    std::string text;
    std::string_view trimmed = trimText(input);
    text.reserve(trimmed.size());
    // The index moves by the length of the matched sign because two of the signs take three bytes
    // in UTF-8. Stepping one byte at a time would leave stray bytes in the text and make the parse
    // fail. Signs are dropped wherever they stand, not just at the ends.
    for (size_t i = 0; i < trimmed.size();) {
        static constexpr std::string_view kDropped[] = {"$", "\xE2\x82\xAC", "\xE2\x82\xBD", "%", " "};
        bool dropped = false;
        for (std::string_view sign : kDropped) {
            if (trimmed.substr(i, sign.size()) == sign) {
                i += sign.size();
                dropped = true;
                break;
            }
        }
        if (!dropped) text += trimmed[i++];
    }
    auto eraseAll = [&](char c) { text.erase(std::remove(text.begin(), text.end(), c), text.end()); };
    size_t lastDot = text.rfind('.'), lastComma = text.rfind(',');
    size_t dots = std::count(text.begin(), text.end(), '.');
    size_t commas = std::count(text.begin(), text.end(), ',');
    // With both separators present the one that comes last is the decimal one. "1.234,56" loses
    // its dot and becomes "1234.56"; "1,234.56" loses its comma and gives the same number.
    if (dots && commas) {
        if (lastComma > lastDot) {
            eraseAll('.');
            std::replace(text.begin(), text.end(), ',', '.');
        } else {
            eraseAll(',');
        }
    } else if (commas >= 2) {
        // Several commas without a dot can only be grouping: "1,234,567" becomes 1234567.
        eraseAll(',');
    } else if (commas == 1) {
        // A single comma is read as the decimal separator, even with three digits after it:
        // "1,234" becomes 1.234, not 1234. A single dot needs no branch, as it already is the
        // decimal point.
        std::replace(text.begin(), text.end(), ',', '.');
    } else if (dots >= 2) {
        // Several dots without a comma are grouping as well: "1.234.567" becomes 1234567.
        eraseAll('.');
    }
    std::optional<double> number = parseWholeDouble(text);
    // An infinite or NaN result counts as no number, so the caller refuses the input or keeps it
    // as text.
    if (number && !std::isfinite(*number)) return std::nullopt;
    return number;
}


// Has three outcomes: true, false, or nothing for a word in neither list. Blanks around the word
// and the case of ASCII letters do not matter, so " Yes " is true while "2" gives nothing.
std::optional<bool> parseTypedBoolean(std::string_view input) {
    std::string lower = services::persistence::toLowerAscii(trimText(input));
    for (const char* yes : {"true", "yes", "y", "on", "1"})
        if (lower == yes) return true;
    for (const char* no : {"false", "no", "n", "off", "0"})
        if (lower == no) return false;
    return std::nullopt;
}

// A part of a time: plain decimal digits only.
std::optional<int32_t> timePart(std::string_view text) {
    // The limit of four digits keeps the sum at 9999 or below, so it cannot overflow. An empty
    // part, as after the colon in "12:", is refused, and so are signs and inner blanks by the
    // digit test below.
    if (text.empty() || text.size() > 4) return std::nullopt;
    int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A time of day "h:mm[:ss]" with an optional am/pm suffix. The 12-hour rules
// apply only with a suffix (then the hour is 0-12); without one the hour is
// read on the 24-hour clock. Hours above 23 and minutes or seconds above 59
// are refused.
std::optional<core::types::TimeOfDay> parseTypedTime(std::string_view input) {
    std::string text(trimText(input));
    // Lowering ASCII letters keeps the length, so a suffix found in `lower` can be cut from `text`
    // by the same two characters.
    std::string lower = services::persistence::toLowerAscii(text);
    int suffix = 0;  // 1 am, 2 pm
    if (lower.size() >= 2 && lower.compare(lower.size() - 2, 2, "pm") == 0) suffix = 2;
    else if (lower.size() >= 2 && lower.compare(lower.size() - 2, 2, "am") == 0) suffix = 1;
    // The second trim removes the blank before the suffix: "9:30 PM" becomes "9:30". Without it
    // the minutes would be "30 " and timePart would refuse them.
    if (suffix) text = std::string(trimText(std::string_view(text).substr(0, text.size() - 2)));
    // The parts are views, so `text` must stay alive and unchanged from here on. That is why the
    // suffix is cut before the split.
    std::vector<std::string_view> parts = services::persistence::splitText(text, ':');
    if (parts.size() < 2) return std::nullopt;
    auto hour = timePart(parts[0]), minute = timePart(parts[1]);
    // Missing seconds count as 0, but seconds that are present and unreadable refuse the whole
    // time: "9:30" is accepted and "9:30:x" is not.
    std::optional<int32_t> second = parts.size() >= 3 ? timePart(parts[2]) : std::optional<int32_t>(0);
    if (!hour || !minute || !second) return std::nullopt;
    // Noon and midnight are the special cases: "12:15 am" becomes 0:15 and "12:15 pm" stays 12:15,
    // while "1:05 pm" becomes 13:05. An hour such as 13 with a suffix is refused before the shift.
    if (suffix) {
        if (*hour > 12) return std::nullopt;
        if (suffix == 2 && *hour != 12) *hour += 12;
        if (suffix == 1 && *hour == 12) *hour = 0;
    }
    // The range test follows the 12-hour shift so that it judges the final hour. Lower bounds need
    // no test, since timePart accepts digits alone and cannot give a negative number.
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return core::types::TimeOfDay{*hour, *minute, *second};
}

// The detector of typed dates; its patterns are compiled once per thread.
services::persistence::CSVTypeDetector& detector() {
    // One instance per thread lets readers and writers on different threads use the detector
    // without a lock. The returned reference stays valid until the thread ends.
    thread_local services::persistence::CSVTypeDetector instance;
    return instance;
}

// The value a typed text becomes in a column of the given type, or the
// refusal's message (empty message: the value stands).
struct TypedInput {
    CellValue value;
    std::string refusal;
};

// Reads the text strictly as the column's type and does not decide what happens to a misfit. The
// refusal goes back to ss_set_cell_with_validation, which either reports it or stores the text as
// typed.
TypedInput readTypedInput(CellType type, const std::string& text) {
    switch (type) {
        case CellType::Number:
            if (auto number = parseTypedNumber(text)) return {interfaceNumber(*number), {}};
            return {{}, "Invalid number format: " + text};
        case CellType::Boolean:
            // The typed word goes along with the flag, so that fillCellRecord can show "yes" or
            // "on" again instead of a plain "true".
            if (auto flag = parseTypedBoolean(text)) return {CellValue::fromBooleanText(*flag, text), {}};
            return {{}, "Invalid boolean value: " + text};
        case CellType::Date: {
            CellValue date = detector().parseDateValue(text);
            // The detector reports a failed date by handing the input back as a text value, so a
            // text result here means refusal.
            if (date.isText()) return {{}, "Invalid date format: " + text};
            return {date, {}};
        }
        case CellType::Time:
            if (auto time = parseTypedTime(text)) return {CellValue::fromTime(*time), {}};
            return {{}, "Invalid time format: " + text};
        case CellType::DateTime: {
            std::string_view trimmed = trimText(text);
            // The text is split at the first 'T', or at the first blank when it has no 'T'.
            // Splitting at the first blank leaves a later one to the time: "2024-01-15 9:30 pm"
            // gives the date "2024-01-15" and the time "9:30 pm", which becomes 21:30.
            size_t split = trimmed.find('T');
            if (split == std::string_view::npos) split = trimmed.find(' ');
            if (split != std::string_view::npos) {
                CellValue date = detector().parseDateValue(trimmed.substr(0, split));
                auto time = parseTypedTime(trimmed.substr(split + 1));
                // Both halves must be readable. A date without a time has no split point or no
                // valid second half, and ends in the refusal below.
                if (date.type() == CellType::Date && time) {
                    auto day = date.asDate();
                    return {CellValue::fromDateTime(core::types::DateTime::fromParts(
                                day.year, day.month, day.day, time->hour, time->minute, time->second)),
                            {}};
                }
            }
            return {{}, "Invalid datetime format: " + text};
        }
        case CellType::GeoPoint:
            // A point typed as text is refused whatever it holds. With the text fallback switched
            // on, ss_set_cell_with_validation still stores it as plain text.
            return {{}, "GeoPoint must be set using ss_set_cell_geopoint() or ss_parse_geopoint()"};
        default:
            return {CellValue::fromText(text), {}};
    }
}

// A text typed into a column without a type specification, classified by
// the detector; anything that fails stays Text.
CellValue classifyTypedInput(const std::string& text) {
    try {
        // The detector gives just a class, so the text is parsed again for its value. The class
        // and the parser may disagree: a text classed as a number or a date that then fails to
        // parse is kept as typed.
        switch (detector().classifyValue(text)) {
            case 5: {
                CellValue date = detector().parseDateValue(text);
                return date.type() == CellType::Date ? date : CellValue::fromText(text);
            }
            case 4: {
                auto flag = parseTypedBoolean(text);
                return CellValue::fromBooleanText(flag.value_or(false), text);
            }
            case 3:
                if (auto number = parseTypedNumber(text)) return interfaceNumber(*number);
                return CellValue::fromText(text);
            default:
                return CellValue::fromText(text);
        }
    } catch (const std::exception&) {
        // An exception in the detector must not lose what the user typed, so the input is kept as
        // text and the write goes on.
        return CellValue::fromText(text);
    }
}

// A cell write that checks the sheet's limits when it runs.
class CellWriteCommand : public history::SetValueCommand {
public:
    // `allowed` is settled by makeCellWriteCommand when the command is built and does not change
    // afterwards.
    CellWriteCommand(std::shared_ptr<storage::Sheet> sheet, int32_t row, int32_t column, const CellValue& value,
                     bool allowed)
        : SetValueCommand(std::move(sheet), CellAddress(row, column), value), allowed(allowed) {}
    // A cell past the limits makes the command report failure before the base class runs, so the
    // sheet is not touched.
    bool execute() override { return allowed && SetValueCommand::execute(); }

private:
    bool allowed;
};

// The checks of a single-cell write: row mapping, address checks and the
// value (`makeValue` gives it or stores and returns a failure). 0 with the
// write filled in, or the failure.
template <typename MakeValue>
int32_t checkCellWrite(SpreadsheetWrapper& w, int32_t row, int32_t column, MakeValue& makeValue, CellWrite& write) {
    // This return comes before clearError, so it stores no message and leaves an earlier one in
    // place.
    if (!w.activeSheet || !w.historyService) return SS_ERROR_NOT_INITIALIZED;
    clearError(&w);
    int32_t physical = mapRowLocked(&w, row);
    // Tells a row hidden by a filter from one that was negative to begin with. The hidden row ends
    // here with the message from mapRowLocked; the negative one goes on to the address check
    // below.
    if (physical < 0 && row >= 0) return SS_ERROR_INVALID_INDEX;
    // Negative indexes are refused by the address type.
    CellAddress::fromIndices(core::types::RowIndex(physical), core::types::ColumnIndex(column));
    write.row = physical;
    write.column = column;
    // The value is made after the address check on purpose: ss_set_cell_with_validation casts the
    // column to an unsigned type, which would turn -1 into a huge column number.
    if (int32_t code = makeValue(w, physical, write.value); code != SS_OK) return code;
    // Inside a batch a cell past the limits is queued and fails the batch
    // when it runs, so that none of the batch is applied.
    if (!w.historyService->isInBatch() && !checkWritableCell(&w, physical, column)) return SS_ERROR_OPERATION_FAILED;
    return SS_OK;
}

// The common body of the single-cell writes: the checks, then the command
// through the history and the upkeep. While a save reads the table the
// write does not wait for it: it is checked under the save's hold of the
// reader side (nothing changes the table meanwhile) and queued, to be made
// before any later change (export_edits.h).
template <typename MakeValue>
int32_t writeCell(SS_Spreadsheet* handle, int32_t row, int32_t column, MakeValue makeValue) {
    // One of two paths is taken, and both run the same checks. The first queues the finished write
    // while a save holds the table; the second applies it at once. A failed check returns before
    // anything is queued or applied.
    return changeOrQueue(
        handle,
        [&](SpreadsheetWrapper& w) -> int32_t {
            CellWrite write;
            int32_t code = checkCellWrite(w, row, column, makeValue, write);
            // The queued write carries the physical row, not the logical one, which is the key
            // readCellLocked looks it up by.
            if (code == SS_OK) queueCellWrite(&w, std::move(write));
            return code;
        },
        [&](SpreadsheetWrapper& w) -> int32_t {
            CellWrite write;
            if (int32_t code = checkCellWrite(w, row, column, makeValue, write); code != SS_OK) return code;
            return applyCellWrite(w, write);
        });
}

// A paged table whose every column is deleted: it holds rows, kept with the
// deleted columns for their undo, but shows nothing, and its extents are
// those of an emptied table in memory.
bool pagedTableShowsNothing(storage::Sheet& sheet) {
    // A table without rows is not this case: it answers false, and the callers handle it in their
    // own branch with a different result.
    const auto* store = sheet.getPagedStorage();
    if (!store || store->getRowCount() <= 0) return false;
    // The clamp comes before the cast, as a negative count would become a huge unsigned one.
    const auto columns = static_cast<uint64_t>(std::max(store->getColumnCount(), 0));
    // Without an active column order nothing has been moved or deleted from view, so a stored
    // column is also a shown one.
    if (columns > 0 && !sheet.isColumnOrderActive()) return false;
    // Walks the shown positions and asks which stored column stands behind each. An index below
    // the stored count means real data is visible: with 3 stored columns, a position mapped to
    // column 1 ends the search with false. If no position leads to a stored column, all of them
    // are deleted.
    for (uint64_t shown = 0; shown < storage::Sheet::kMaxColumns; ++shown)
        if (sheet.storedColumnOf(shown) < columns) return false;
    return true;
}

// The last row or column of the table for the two extent queries.
template <typename PagedCount, typename UsedCount>
int32_t lastIndex(SS_Spreadsheet* handle, int32_t* out, bool checkSpreadsheet, const char* what, int64_t pagedEmpty,
                  PagedCount pagedCount, UsedCount usedCount) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    ReadLock guard(wrapper->dataLock);
    auto& w = *wrapper;
    clearError(wrapper);
    const std::string name(what);
    try {
        // The row query asks for this check and the column query does not, so the two differ when
        // the sheet exists without a spreadsheet.
        if (checkSpreadsheet && !w.spreadsheet) {
            return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "Spreadsheet not initialized");
        }
        if (!w.activeSheet) {
            return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        }
        // The two sources speak different units. `pagedCount` gives a count, which becomes an
        // index by taking one off, so 10 rows give 9; `usedCount` already gives the last used
        // index and is taken as it is.
        int64_t last;
        // This test has to come before the plain paged branch, because such a table still stores
        // rows and would report them as its extent.
        if (w.activeSheet->isPagedMode() && pagedTableShowsNothing(*w.activeSheet)) {
            last = 0;
        } else if (w.activeSheet->isPagedMode()) {
            int64_t count = pagedCount(*w.activeSheet);
            // An empty store has no last index, so the caller's `pagedEmpty` is returned. Both
            // queries pass the last index of the sheet's fixed limits.
            last = count > 0 ? count - 1 : pagedEmpty;
        } else {
            if (!w.navigation) {
                return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "Navigation engine not initialized");
            }
            uint64_t used = usedCount(*w.navigation);
            // Checked before the narrowing cast at the end, which would otherwise turn a large
            // index into a wrong or negative one.
            if (used > static_cast<uint64_t>(INT32_MAX)) {
                storeError(wrapper, SS_ERROR_OUT_OF_BOUNDS,
                           (name == "row" ? "Row" : "Column") + std::string(" count exceeds maximum int value"));
                return SS_ERROR_OUT_OF_BOUNDS;
            }
            last = static_cast<int64_t>(used);
        }
        *out = static_cast<int32_t>(last);
        return SS_OK;
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "Failed to get last " + name + ": " + e.what());
    }
}

}  // namespace

namespace spreadsheet::c_api {

std::string formatDateForPattern(int32_t year, int32_t month, int32_t day, const std::string& pattern) {
    // A viewport shows many dates of few patterns: the last lookup is kept.
    thread_local std::string lastPattern;
    // Points into the constant table, which lives as long as the program, so the kept pointer
    // cannot dangle. Null is a kept answer too: an unknown pattern is not searched again for the
    // next cell.
    thread_local const DatePattern* lastFound = nullptr;
    // An empty pattern looks the same as the initial state, so it is looked up each time instead
    // of being taken for a kept result.
    if (pattern != lastPattern || lastPattern.empty()) {
        // Case is ignored, so "yyyy-MM-dd" finds the entry "yyyy-mm-dd".
        std::string lower = services::indexing::lowerText(pattern);
        lastFound = nullptr;
        for (const DatePattern& known : kDatePatterns) {
            if (lower == known.pattern) {
                lastFound = &known;
                break;
            }
        }
        // Kept after the search, so that an exception while lowering the text leaves the former
        // pattern paired with its own result.
        lastPattern = pattern;
    }
    if (const DatePattern* found = lastFound) {
        const DatePattern& known = *found;
        // The two-digit form of 2024 is 24, so 5 March 2024 under "m/d/yy" becomes "3/5/24". The
        // %02d in these formats keeps the zero of 2005, shown as "05".
        int32_t shownYear = known.shortYear ? year % 100 : year;
        switch (known.order) {
            case DateOrder::MonthDayYear:
                return core::types::formatText(known.format, month, day, shownYear);
            case DateOrder::DayMonthYear:
                return core::types::formatText(known.format, day, month, shownYear);
            case DateOrder::YearMonthDay:
                return core::types::formatText(known.format, shownYear, month, day);
        }
    }
    // Reached for a pattern the table does not know, the empty one included, so a date still gets
    // a readable text.
    return core::types::formatText("%04d-%02d-%02d", year, month, day);
}

// Falls back to the default for a null sheet, a negative column, a column without a type
// specification, a format of another kind and an empty date format. Callers therefore need no
// checks of their own.
std::string columnDatePattern(storage::Sheet* sheet, int32_t column) {
    if (sheet && column >= 0) {
        if (auto spec = sheet->getColumnTypeSpec(static_cast<uint64_t>(column))) {
            // `dates` below points into this local variant, so the format needs a name that
            // outlives the test.
            auto format = spec->getFormat();
            if (const auto* dates = std::get_if<data_types::DateTimeFormat>(&format))
                if (!dates->dateFormat.empty()) return dates->dateFormat;
        }
    }
    return "yyyy-MM-dd";
}

// `type` tells which fields count. `number` is set for numbers and `boolean` for booleans; for
// other types they keep whatever the caller's record held before.
void fillCellRecord(SS_CellValue& out, const CellValue& value, const std::function<std::string()>& datePattern) {
    std::string text;
    switch (value.type()) {
        case CellType::Empty:
            out.type = SS_VALUE_EMPTY;
            break;
        case CellType::Date: {
            out.type = SS_VALUE_DATE;
            auto date = value.asDate();
            // A failure while finding or applying the pattern must not hide the date, so its plain
            // text form is used instead.
            try {
                text = formatDateForPattern(date.year, date.month, date.day, datePattern());
            } catch (const std::exception&) {
                text = value.toString();
            }
            break;
        }
        case CellType::Time:
            out.type = SS_VALUE_TIME;
            text = value.toString();
            break;
        case CellType::DateTime:
            out.type = SS_VALUE_DATETIME;
            text = value.toString();
            break;
        case CellType::Number:
            out.type = SS_VALUE_NUMBER;
            out.number = value.asNumber();
            text = value.toString();
            break;
        case CellType::Boolean:
            out.type = SS_VALUE_BOOLEAN;
            out.boolean = value.asBoolean();
            // The word the user typed wins when the value has kept it, so a cell entered as "yes"
            // reads back as "yes". Otherwise the flag is spelled out.
            text = value.boolText().empty() ? (value.asBoolean() ? "true" : "false") : std::string(value.boolText());
            break;
        default:
            // Types without a case of their own, such as a GeoPoint, are also reported as text.
            out.type = SS_VALUE_TEXT;
            text = value.toString();
            break;
    }
    // Runs for an empty cell too, with an empty text, so that a record used again does not show
    // its former content. The size passed is that of the record's own buffer.
    copyTextOut(out.text, sizeof out.text, text);
}

// Shared by ss_set_cell_number and the typed inputs, so that a number gets the same precision and
// format settings whichever way it comes in.
CellValue interfaceNumber(double number) {
    return CellValue::fromNumberFormatted(number, NumberPrecision::Auto, false, -1);
}

// Returns the code it stores, so that a caller can store the error and leave in a single
// statement.
int32_t failWith(SpreadsheetWrapper* wrapper, int32_t code, const std::string& message) {
    storeError(wrapper, code, message);
    return code;
}

bool rowWithinTable(storage::Sheet& sheet, int32_t row) {
    // Must come first: a negative row would pass the next test as being below the limit.
    if (row < 0) return false;
    if (row < kMaxSheetRows) return true;  // every table reaches these; no need to ask the sheet
    // A paged table grows as rows are written past its end, up to the last
    // row an index can name; one in memory reaches every row it holds.
    if (sheet.isPagedMode()) return static_cast<uint64_t>(row) < storage::Sheet::kAddressableRows;
    return static_cast<uint64_t>(row) < sheet.getRowLimit();
}

bool cellWithinLimits(storage::Sheet& sheet, int32_t row, int32_t column) {
    // The column limit is the same for every table, while the row limit depends on how the sheet
    // stores its rows and is left to rowWithinTable.
    if (row < 0 || column < 0 || column >= kMaxSheetColumns) return false;
    return rowWithinTable(sheet, row);
}

// Expects a physical row and an existing active sheet, which it uses without a test. The message
// therefore names the physical row, which can differ from the caller's row under a filter.
bool checkWritableCell(SpreadsheetWrapper* wrapper, int32_t row, int32_t column) {
    if (cellWithinLimits(*wrapper->activeSheet, row, column)) return true;
    storeError(wrapper, SS_ERROR_OPERATION_FAILED,
               "Invalid cell address: row=" + std::to_string(row) + ", col=" + std::to_string(column));
    return false;
}

int32_t applyCellWrite(SpreadsheetWrapper& w, const CellWrite& write) {
    if (!w.activeSheet || !w.historyService) return SS_ERROR_NOT_INITIALIZED;
    // Inside a batch the command is queued and changes nothing until the
    // batch ends, which does the upkeep then.
    const bool inBatch = w.historyService->isInBatch();
    auto result = core::errors::Result<void>::ok();
    IndexUpkeepScope upkeep(w);
    {
        // One cell must not cost a read of its whole column: the sheet's
        // upkeep would gather every value of the column for a rebuild of
        // its index. The indexes take the cell's change instead.
        history::IndexUpkeepDeferral deferral(*w.activeSheet);
        // The block ends right after the command, so the deferral is over before afterCellsChanged
        // and the index upkeep below do their work.
        result = w.historyService->executeCommand(makeCellWriteCommand(&w, write.row, write.column, write.value));
    }
    // On failure the function leaves without afterCellsChanged and without upkeep.finish(), which
    // belong to a change that was made.
    if (!result.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, result.error.message);
    // Skipped in a batch, since the command has only been queued and the cell still holds its old
    // value.
    if (!inBatch) afterCellsChanged(&w, {write.column});
    upkeep.finish();
    return SS_OK;
}

// A command is made even for a cell past the limits, with `allowed` false. Inside a batch that is
// what makes the batch fail when it runs; outside one, checkCellWrite has already refused the
// cell.
std::shared_ptr<core::interfaces::ICommand> makeCellWriteCommand(SpreadsheetWrapper* wrapper, int32_t row,
                                                                 int32_t column, const CellValue& value) {
    bool allowed = cellWithinLimits(*wrapper->activeSheet, row, column);
    return std::make_shared<CellWriteCommand>(wrapper->activeSheet, row, column, value, allowed);
}

}  // namespace spreadsheet::c_api

extern "C" {

int32_t ss_get_cell(SS_Spreadsheet* handle, int32_t row, int32_t col, SS_CellValue* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    // Tested here because mapRowLocked lets a negative row through when no filter is active. No
    // message is stored for this refusal.
    if (row < 0 || col < 0) return SS_ERROR_INVALID_INDEX;
    return underDataLock<ReadLock>(handle, "ss_get_cell exception: ", [&](SpreadsheetWrapper& w) -> int32_t {
        clearError(&w);
        if (!w.activeSheet) {
            return failWith(&w, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        }
        int32_t physical = mapRowLocked(&w, row);
        if (physical < 0) return SS_ERROR_INVALID_INDEX;
        return readCellLocked(&w, physical, col, *out);
    });
}

int32_t ss_get_range(SS_Spreadsheet* handle, const SS_Range* range, SS_CellValue* out, int32_t max, int32_t* count) {
    if (!handle || !range || !out || !count) return SS_ERROR_NULL_POINTER;
    *count = 0;
    return underDataLock<ReadLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        clearError(&w);
        if (!w.activeSheet) {
            return failWith(&w, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        }
        // Reversed rows or a buffer without room are not errors: the call succeeds with a count of
        // 0. Reversed columns end the same way, as the inner loop then never runs.
        if (range->start_row > range->end_row || max <= 0) return SS_OK;
        // The counters are 64 bits wide so that a range ending at INT32_MAX can finish; a 32-bit
        // counter would overflow on its last step.
        for (int64_t row = range->start_row; row <= range->end_row; ++row) {
            for (int64_t col = range->start_col; col <= range->end_col; ++col) {
                // A full buffer ends the read with success, possibly in the middle of a row. With
                // room for 10 cells, a range of 3 rows by 4 columns gives two whole rows and two
                // cells of the third.
                if (*count >= max) return SS_OK;
                // The start indexes are the smallest of the range, so a negative one is met at the
                // first cell, before any record is filled.
                if (row < 0 || col < 0) {
                    return failWith(&w, SS_ERROR_INVALID_INDEX, "Negative row/col index");
                }
                int32_t physical = mapRowLocked(&w, static_cast<int32_t>(row));
                // A row hidden by filters stops the whole read with an error instead of being
                // skipped.
                if (physical < 0) return SS_ERROR_INVALID_INDEX;
                int32_t code = readCellLocked(&w, physical, static_cast<int32_t>(col), out[*count]);
                if (code != SS_OK) return code;
                // Counted after a successful read, so when a later cell fails the count still
                // tells how many records at the front of the buffer are valid.
                ++*count;
            }
        }
        return SS_OK;
    });
}

int32_t ss_set_cell_text(SS_Spreadsheet* handle, int32_t row, int32_t col, const char* text) {
    if (!handle || !text) return SS_ERROR_NULL_POINTER;
    return writeCell(handle, row, col, [&](SpreadsheetWrapper& w, int32_t, CellValue& value) -> int32_t {
        // Checked inside the callback, because the refusal is stored in the wrapper and so needs
        // the handle's lock.
        if (!isValidUtf8Text(text)) return invalidUtf8(&w);
        // The text is not interpreted: "12" stays a text here, while ss_set_cell_with_validation
        // may turn it into a number.
        value = CellValue::fromText(text);
        return SS_OK;
    });
}

int32_t ss_set_cell_number(SS_Spreadsheet* handle, int32_t row, int32_t col, double number) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return writeCell(handle, row, col, [&](SpreadsheetWrapper&, int32_t, CellValue& value) -> int32_t {
        value = interfaceNumber(number);
        return SS_OK;
    });
}

int32_t ss_clear_cell(SS_Spreadsheet* handle, int32_t row, int32_t col) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return writeCell(handle, row, col, [&](SpreadsheetWrapper&, int32_t, CellValue& value) -> int32_t {
        // Clearing is a write of the default value, so it passes the same checks, queue and
        // history as any other write.
        value = CellValue();
        return SS_OK;
    });
}

int32_t ss_set_cell_with_validation(SS_Spreadsheet* handle, int32_t row, int32_t col, const char* text,
                                    int32_t allowTextFallback) {
    if (!handle || !text) return SS_ERROR_NULL_POINTER;
    return writeCell(handle, row, col, [&](SpreadsheetWrapper& w, int32_t, CellValue& value) -> int32_t {
        if (!isValidUtf8Text(text)) return invalidUtf8(&w);
        std::string input(text);
        auto spec = w.activeSheet->getColumnTypeSpec(static_cast<uint64_t>(col));
        // A column without a type has nothing to refuse by, so the input is classified instead and
        // the fallback flag plays no part.
        if (!spec) {
            value = classifyTypedInput(input);
            return SS_OK;
        }
        TypedInput typed = readTypedInput(spec->getType(), input);
        if (typed.refusal.empty()) {
            value = typed.value;
        } else if (allowTextFallback != 0) {
            // With the fallback, "abc" typed into a Number column is stored as text. Without it
            // the call fails with the refusal's message and the cell keeps its old value.
            value = CellValue::fromText(input);
        } else {
            return failWith(&w, SS_ERROR_UNKNOWN_TYPE, typed.refusal);
        }
        return SS_OK;
    });
}

int32_t ss_get_used_range(SS_Spreadsheet* handle, SS_Range* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    return underDataLock<ReadLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        clearError(&w);
        // The ends are inclusive, hence the limits less one. This full extent is the answer when
        // the real one is unknown: a paged table without rows, or no navigation engine.
        auto whole = [&] { *out = SS_Range{0, 0, int32_t(kMaxSheetRows - 1), int32_t(kMaxSheetColumns - 1)}; };
        if (!w.activeSheet) return SS_ERROR_NOT_INITIALIZED;
        if (w.activeSheet->isPagedMode()) {
            auto* store = w.activeSheet->getPagedStorage();
            // Tested before the row count, since a table with all its columns deleted still has
            // rows. Four times -1 stands for a table that shows nothing.
            if (pagedTableShowsNothing(*w.activeSheet)) {
                *out = SS_Range{-1, -1, -1, -1};
            } else if (store && store->getRowCount() > 0) {
                // The last column shown: a column moved past the store's last one counts.
                const int32_t lastColumn = w.activeSheet->getDataRange().end.column.value;
                *out = SS_Range{0, 0, store->getRowCount() - 1, std::max(lastColumn, 0)};
            } else {
                whole();
            }
            return SS_OK;
        }
        // A missing navigation engine is not an error here, unlike in lastIndex, which fails with
        // SS_ERROR_NOT_INITIALIZED.
        if (!w.navigation) {
            whole();
            return SS_OK;
        }
        auto range = w.navigation->getDataRange();
        // A range from (0, 0) to (0, 0) can mean one used cell or none at all, so the cell count
        // decides between them.
        if (range.start == CellAddress(0, 0) && range.end == CellAddress(0, 0) && w.activeSheet->getCellCount() == 0) {
            *out = SS_Range{-1, -1, -1, -1};
            return SS_OK;
        }
        *out = SS_Range{range.start.row.value, range.start.column.value, range.end.row.value, range.end.column.value};
        return SS_OK;
    });
}

int32_t ss_get_last_row(SS_Spreadsheet* handle, int32_t* out) {
    // For a paged table without rows the answer is the last row of the fixed limits, not 0 or -1.
    return lastIndex(
        handle, out, true, "row", kMaxSheetRows - 1,
        [](storage::Sheet& sheet) { return int64_t(sheet.getPagedStorage()->getRowCount()); },
        [](services::navigation::NavigationEngine& nav) { return nav.getLastUsedRow(); });
}

int32_t ss_get_last_column(SS_Spreadsheet* handle, int32_t* out) {
    return lastIndex(
        handle, out, false, "column", kMaxSheetColumns - 1,
        [](storage::Sheet& sheet) -> int64_t {
            // The columns shown, as in the used range: a deleted column stays
            // stored, parked for its undo.
            const auto* store = sheet.getPagedStorage();
            // A count of 0 makes lastIndex answer with the last column of the fixed limits, the
            // `pagedEmpty` passed above.
            if (store->getRowCount() <= 0 || store->getColumnCount() <= 0) return 0;
            // The data range ends at an index, while lastIndex expects a count and takes one off
            // again: an end at column 4 gives 5 here and 4 as the answer.
            return int64_t{sheet.getDataRange().end.column.value} + 1;
        },
        [](services::navigation::NavigationEngine& nav) { return nav.getLastUsedColumn(); });
}

int32_t ss_get_sheet_dimensions(SS_Spreadsheet* handle, int32_t* rows, int32_t* cols) {
    if (!handle || !rows || !cols) return SS_ERROR_NULL_POINTER;
    return underDataLock<ReadLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        clearError(&w);
        if (!w.activeSheet) {
            return failWith(&w, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        }
        uint64_t rowCount = w.activeSheet->getRowCount(), columnCount = w.activeSheet->getColumnCount();
        // Both counts are tested before either output is written, so a failed call leaves the
        // caller's variables as they were.
        if (rowCount > static_cast<uint64_t>(INT32_MAX) || columnCount > static_cast<uint64_t>(INT32_MAX)) {
            return failWith(&w, SS_ERROR_OUT_OF_BOUNDS, "Virtual dimensions exceed maximum int value");
        }
        *rows = static_cast<int32_t>(rowCount);
        *cols = static_cast<int32_t>(columnCount);
        return SS_OK;
    });
}

}  // extern "C"
