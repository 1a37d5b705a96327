// Column types and formats through the C interface: detecting a column's
// type from its values (turning date texts into dates), setting, reading and
// clearing type specifications and their date, time and number formats, and
// formatting and validating cells by them. Columns and rows are physical.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/export_edits.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_types.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/history/column_format_command.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;
using data_types::ColumnTypeSpec;
using data_types::DateTimeFormat;
using data_types::NumberFormat;
using services::persistence::CSVTypeDetector;
using storage::Sheet;

constexpr int64_t kMaxColumns = static_cast<int64_t>(Sheet::kMaxColumns);
// Values the detector looks at to decide a column's type.
constexpr size_t kDetectionSample = 20;
constexpr const char* kDefaultDatePattern = "yyyy-MM-dd";

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

std::string typeName(int32_t code) { return core::types::cellTypeName(static_cast<CellType>(code)); }

// One export body under a side of dataLock. The checks of the common frame
// come first: a null handle or pointer -1, a negative column or row -12 and,
// under the lock (a load may replace the sheet), no active sheet -8; none of
// them touches the last error. Then the last error is cleared and the body
// runs; an engine exception ends as `exceptionCode` with its message.
template <typename Lock, typename Body>
int32_t typedExport(SS_Spreadsheet* handle, bool pointersGiven, int64_t column, int64_t row, int32_t exceptionCode,
                    Body&& body) {
    if (!handle || !pointersGiven) return SS_ERROR_NULL_POINTER;
    if (column < 0 || row < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = wrapperOf(handle);
    Lock guard(wrapper->dataLock);
    if (!wrapper->activeSheet) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    try {
        return body(*wrapper, *wrapper->activeSheet);
    } catch (const std::exception& e) {
        return failWith(wrapper, exceptionCode, e.what());
    }
}

using Writer = std::unique_lock<HandleLock>;
using Reader = std::shared_lock<HandleLock>;

// Setters refuse columns the table does not have, with the sheet's text.
bool columnOutside(SpreadsheetWrapper& w, int32_t column, int32_t& code) {
    if (column < kMaxColumns) return false;
    code = failWith(&w, SS_ERROR_OPERATION_FAILED, invalidCellAddress(0, column));
    return true;
}

// A change of a column's type or format changes how its cells are shown.
void forgetShownColumn(SpreadsheetWrapper& w, int32_t column) {
    if (w.cellCache) w.cellCache->invalidateColumn(static_cast<uint64_t>(column));
}

// The type code a setter stores for a caller's code.
int32_t storedTypeOf(int32_t code) {
    switch (code) {
        case 0: return 0;
        case 3: case 4: case 5: case 6: case 7: case 10: return code;
        default: return 2;
    }
}

// The code ss_get_column_type reports for a specification's type.
int32_t reportedSpecType(int32_t type) { return (type >= 0 && type <= 8) || type == 10 ? type : 0; }

// The code ss_detect_column_type reports for a detected type.
int32_t reportedDetectedType(int32_t type) {
    if (type == 0) return 0;
    return type >= 3 && type <= 7 ? type : 2;
}

// Which export runs a detection: its log tag and its rules.
enum class DetectionMode { Single, All, DatesOnly };

const char* tagOf(DetectionMode mode) {
    switch (mode) {
        case DetectionMode::Single: return "[ss_detect_column_type] ";
        case DetectionMode::All: return "[ss_detect_all_column_types] ";
        default: return "[ss_convert_text_dates] ";
    }
}

struct Detection {
    bool empty = true;      // no values to look at
    int32_t type = 2;       // the detector's code
    bool dateKind = false;  // Date or DateTime
    int32_t written = 0;    // cells that hold the converted value
    bool specStored = false;
};

// Detects one column's type; stores it, or for dates converts the texts and
// stores a date specification with the pattern found. The caller holds the
// writer side of dataLock. What it changes is noted in `changes` when given.
Detection detectColumn(SpreadsheetWrapper& w, Sheet& sheet, CSVTypeDetector& detector, int32_t column,
                       DetectionMode mode, history::ColumnTypesChangeCommand* changes = nullptr) {
    Detection result;
    const std::string tag = tagOf(mode);
    const std::string prefix = tag + "Column " + std::to_string(column) + ": ";
    // The type is decided by the column's first values alone: only they are
    // read, so that re-detecting a column after a paste costs the same at any
    // table length. A date column reads the rest to convert its texts.
    std::vector<CellValue> values = sheet.getColumnHead(static_cast<uint64_t>(column), kDetectionSample);
    if (values.empty()) return result;
    result.empty = false;
    if (changes) changes->noteColumn(static_cast<uint64_t>(column));
    result.type = detector.classifyValues(values, kDetectionSample);
    logLine(prefix + "detected type = " + typeName(result.type));
    result.dateKind = result.type == static_cast<int32_t>(CellType::Date) ||
                      result.type == static_cast<int32_t>(CellType::DateTime);
    if (!result.dateKind) {
        if (mode == DetectionMode::DatesOnly) return result;
        sheet.setColumnType(static_cast<uint64_t>(column), result.type);
        forgetShownColumn(w, column);
        logLine(prefix + "set type to " + typeName(result.type));
        return result;
    }

    values = sheet.getColumnValues(static_cast<uint64_t>(column));
    std::string pattern;
    for (const CellValue& value : values) {
        if (!value.isText()) continue;
        pattern = detector.detectDateTimeFormat(value.textView());
        if (!pattern.empty()) break;
    }
    if (pattern.empty()) pattern = kDefaultDatePattern;
    logLine(prefix + (mode == DetectionMode::Single ? "detected date format = " : "detected format = ") + pattern);

    // Converted values go straight into their cells, outside the history;
    // a cell that already holds the value is counted without a write.
    std::vector<CellValue> converted = detector.convertDateValues(values, result.type);
    const int64_t firstRow = static_cast<int64_t>(sheet.getFirstDataRow());
    const int64_t lastRow = sheet.getDataRange().end.row.value;
    // The writes only mark the column's index dirty (afterCellsChanged below
    // does the upkeep); none gathers the column again for a rebuild. They are
    // made in batches (a page at a time on a paged table).
    history::IndexUpkeepDeferral deferral(sheet);
    constexpr size_t kWriteBatch = 65536;
    std::vector<std::pair<CellAddress, CellValue>> writes;
    auto writeBatch = [&] {
        if (writes.empty()) return;
        if (sheet.setCellValues(writes).isOk()) {
            result.written += static_cast<int32_t>(writes.size());
            if (changes)
                for (auto& [address, value] : writes)
                    changes->noteCell(address, values[static_cast<size_t>(address.row.value - firstRow)], std::move(value));
        }
        writes.clear();
    };
    for (size_t i = 0; i < converted.size(); ++i) {
        const int64_t row = firstRow + static_cast<int64_t>(i);
        if (row > lastRow) break;
        if (static_cast<int32_t>(converted[i].type()) != result.type) continue;
        if (converted[i] == values[i]) {
            ++result.written;
            continue;
        }
        writes.emplace_back(CellAddress(static_cast<int32_t>(row), column), std::move(converted[i]));
        if (writes.size() == kWriteBatch) writeBatch();
    }
    writeBatch();
    if (result.written > 0) afterCellsChanged(&w, {column});

    if (mode == DetectionMode::Single || result.written > 0) {
        ColumnTypeSpec spec(static_cast<CellType>(result.type));
        spec.setDateTimeFormat(DateTimeFormat::forDate(pattern));
        sheet.setColumnTypeSpec(static_cast<uint64_t>(column), spec);
        forgetShownColumn(w, column);
        result.specStored = true;
        logLine(prefix + "converted " + std::to_string(result.written) + " cells to " + typeName(result.type) +
                (mode == DetectionMode::Single ? std::string() : " with format " + pattern));
    }
    return result;
}

int32_t detectDirtyColumnsLocked(SpreadsheetWrapper& w, int32_t* count, DetectionMode mode);

// The two batch detections: every column whose index is marked dirty.
int32_t detectDirtyColumns(SS_Spreadsheet* handle, int32_t* count, DetectionMode mode) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (count) *count = 0;
    auto* wrapper = wrapperOf(handle);
    {
        // While a save reads the table the edits it would look at are still
        // queued: the detection is queued after them, counting nothing now.
        std::lock_guard<std::mutex> gate(wrapper->exportEdits.gate);
        if (savesRunning(wrapper->exportEdits)) {
            QueuedWrite later;
            later.kind = QueuedWrite::Kind::Call;
            later.call = [mode](SpreadsheetWrapper& w) { detectDirtyColumnsLocked(w, nullptr, mode); };
            queueWrite(wrapper, std::move(later));
            return static_cast<int32_t>(SS_OK);
        }
    }
    Writer guard(wrapper->dataLock);
    return detectDirtyColumnsLocked(*wrapper, count, mode);
}

int32_t detectDirtyColumnsLocked(SpreadsheetWrapper& w, int32_t* count, DetectionMode mode) {
    auto* wrapper = &w;
    clearError(wrapper);
    try {
        if (!w.activeSheet) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        Sheet& sheet = *w.activeSheet;
        auto* adapter = asyncAdapterOf(&sheet);
        if (!adapter) return static_cast<int32_t>(SS_OK);
        CSVTypeDetector detector;
        int32_t processed = 0;
        const int64_t lastColumn = sheet.getDataRange().end.column.value;
        // The types and cells it changes follow the edit before it (a paste):
        // they join that step, so that its undo and redo take them too.
        auto changes = std::make_shared<history::ColumnTypesChangeCommand>(w.activeSheet);
        for (int64_t column = 0; column <= lastColumn && column < kMaxColumns; ++column) {
            if (!adapter->getAsyncManager().isDirty(static_cast<uint64_t>(column))) continue;
            Detection found = detectColumn(w, sheet, detector, static_cast<int32_t>(column), mode, changes.get());
            if (found.empty) continue;
            if (mode == DetectionMode::DatesOnly ? found.specStored : (!found.dateKind || found.written > 0))
                ++processed;
        }
        if (w.historyService && changes->settle()) w.historyService->joinLastStep(std::move(changes));
        if (count) *count = processed;
        logLine(mode == DetectionMode::DatesOnly ? "[ss_convert_text_dates] Total columns converted: " + std::to_string(processed)
                                                 : "[ss_detect_all_column_types] Total columns processed: " + std::to_string(processed));
        return static_cast<int32_t>(SS_OK);
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
    }
}

// Stores a date, time or date-time specification with the pattern.
enum class PatternKind { Date, Time, DateTime };

// The specification a pattern setter stores, or the refusal stored (an
// invalid text, a column the table does not have, an empty pattern).
std::optional<ColumnTypeSpec> patternSpec(SpreadsheetWrapper& w, int32_t column, const char* pattern, PatternKind kind,
                                          int32_t& code) {
    code = SS_OK;
    if (!isValidUtf8Text(pattern)) {
        code = invalidUtf8(&w);
        return std::nullopt;
    }
    if (columnOutside(w, column, code)) return std::nullopt;
    std::string text(pattern);
    if (text.empty()) {
        code = failWith(&w, SS_ERROR_INVALID_FORMAT, "Format string cannot be empty");
        return std::nullopt;
    }
    ColumnTypeSpec spec(kind == PatternKind::Date   ? CellType::Date
                        : kind == PatternKind::Time ? CellType::Time
                                                    : CellType::DateTime);
    spec.setDateTimeFormat(kind == PatternKind::Date   ? DateTimeFormat::forDate(text)
                           : kind == PatternKind::Time ? DateTimeFormat::forTime(text)
                                                       : DateTimeFormat::forDateTime(text));
    return spec;
}

int32_t storePattern(SpreadsheetWrapper& w, Sheet& sheet, int32_t column, const char* pattern, PatternKind kind) {
    int32_t code = SS_OK;
    std::optional<ColumnTypeSpec> spec = patternSpec(w, column, pattern, kind, code);
    if (!spec) return code;
    sheet.setColumnTypeSpec(static_cast<uint64_t>(column), *spec);
    forgetShownColumn(w, column);
    return SS_OK;
}

// Rows whose cells a date-format change judges between two breaks: a few
// milliseconds of judging. A break costs little when no reader waits (the
// readers are let in only when one does, or every 16 ms), and a slice that
// must read a page of a paged table from its file is still one page long.
constexpr uint64_t kJudgedRowsPerSlice = 2048;
std::atomic<uint64_t> g_judgedRowsPerSlice{kJudgedRowsPerSlice};

// What a date-format change found: the non-empty data cells that pass and
// fail the column's new specification.
struct DateFormatCounts {
    int32_t valid = 0;
    int32_t invalid = 0;
};

// The date-format change of the date-format menu: the column gets a date
// specification with the pattern as one undo step (cells keep their values
// and show with it), then, when `count`, its non-empty data cells are judged
// by it a slice of rows at a time, `breaks` called between two slices with
// the share done (the table is whole there: the new specification and
// unchanged cells). The caller holds the writer side of dataLock.
int32_t convertDateFormatLocked(SpreadsheetWrapper& w, Sheet& sheet, int32_t column, const char* pattern, bool count,
                                DateFormatCounts& counts, const core::interfaces::ICommand::BetweenSlices& breaks) {
    int32_t code = SS_OK;
    std::optional<ColumnTypeSpec> spec = patternSpec(w, column, pattern, PatternKind::Date, code);
    if (!spec) return code;
    auto command = std::make_shared<history::SetColumnSpecCommand>(w.activeSheet, static_cast<uint64_t>(column), *spec);
    // Inside a caller's open batch the step would only be queued, and the
    // cells judged by the old specification: the column gets it at once,
    // outside the history, as a specification setter gives it.
    if (w.historyService && !w.historyService->isInBatch()) {
        auto done = w.historyService->executeCommand(command);
        if (!done.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, done.error.message);
    } else {
        command->execute();
    }
    forgetShownColumn(w, column);
    w.searchCache.clear();
    if (!count) return SS_OK;

    const bool formulas = sheet.getMemoryStats().formulaCount != 0;
    const uint64_t first = sheet.getFirstDataRow();
    uint64_t last = sheet.getRowLimit() - 1;
    const int64_t dataEnd = sheet.getDataRange().end.row.value;
    if (dataEnd >= 0) last = std::min<uint64_t>(last, static_cast<uint64_t>(dataEnd));
    const uint64_t slice = g_judgedRowsPerSlice.load();
    for (uint64_t from = first; from <= last; from += slice) {
        const uint64_t to = std::min<uint64_t>(last, from + slice - 1);
        sheet.forEachStoredValue(static_cast<uint64_t>(column), from, to, [&](uint64_t row, const CellValue& stored) {
            CellAddress address(static_cast<int32_t>(row), column);
            CellValue value = formulas ? sheet.getCellValue(address) : stored;
            if (value.isEmpty()) return;
            if (sheet.validateValueForColumn(address, value).isValid)
                ++counts.valid;
            else
                ++counts.invalid;
        });
        if (breaks && to < last) breaks(static_cast<double>(to - first + 1) / static_cast<double>(last - first + 1));
    }
    return SS_OK;
}

// The worker of ss_convert_column_date_format_async: the change as the sync
// call makes it, the readers reading between the slices of its counting. The
// counts go to the caller's places before the operation completes.
void dateFormatWorker(AsyncOperation* op, int32_t column, std::string pattern, int32_t* validCount,
                      int32_t* invalidCount, std::shared_ptr<SaveTurn> turn) {
    DateFormatCounts counts;
    changeOnWorker(op, std::move(turn), changeOfCells("Changing the date format..."), [&](SpreadsheetWrapper& w) {
        if (!w.activeSheet) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        const int32_t result =
            convertDateFormatLocked(w, *w.activeSheet, column, pattern.c_str(), true, counts,
                                    readersBetweenSlices(&w, &op->progress, std::set<uint64_t>{}));
        if (validCount) *validCount = counts.valid;
        if (invalidCount) *invalidCount = counts.invalid;
        return result;
    });
}

int32_t setPatternExport(SS_Spreadsheet* handle, int32_t column, const char* pattern, PatternKind kind) {
    return typedExport<Writer>(handle, pattern != nullptr, column, 0, SS_ERROR_OPERATION_FAILED,
                               [&](SpreadsheetWrapper& w, Sheet& sheet) { return storePattern(w, sheet, column, pattern, kind); });
}

// The value of a physical cell; cells outside the table read as Empty.
CellValue cellValueAt(Sheet& sheet, int32_t row, int32_t column) {
    if (!rowWithinTable(sheet, row) || column >= kMaxColumns) return CellValue();
    return sheet.getCellValue(CellAddress(row, column));
}

}  // namespace

void spreadsheet::c_api::setDateFormatSliceRows(uint64_t rows) {
    g_judgedRowsPerSlice.store(rows > 0 ? rows : kJudgedRowsPerSlice);
}

int32_t spreadsheet::c_api::detectColumnTypesLocked(SpreadsheetWrapper& wrapper, int32_t* count) {
    if (count) *count = 0;
    return detectDirtyColumnsLocked(wrapper, count, DetectionMode::All);
}

extern "C" {

int32_t ss_detect_column_type(SS_Spreadsheet* handle, int32_t column, int32_t* type) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = wrapperOf(handle);
    Writer guard(wrapper->dataLock);
    clearError(wrapper);
    try {
        if (!wrapper->activeSheet) return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "No active sheet");
        int32_t reported = 2;
        if (column < kMaxColumns) {
            CSVTypeDetector detector;
            Detection found = detectColumn(*wrapper, *wrapper->activeSheet, detector, column, DetectionMode::Single);
            if (!found.empty) reported = reportedDetectedType(found.type);
        }
        if (type) *type = reported;
        return static_cast<int32_t>(SS_OK);
    } catch (const std::exception& e) {
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
    }
}

int32_t ss_detect_all_column_types(SS_Spreadsheet* handle, int32_t* count) {
    return detectDirtyColumns(handle, count, DetectionMode::All);
}

int32_t ss_convert_text_dates(SS_Spreadsheet* handle, int32_t* count) {
    return detectDirtyColumns(handle, count, DetectionMode::DatesOnly);
}

int32_t ss_set_column_type(SS_Spreadsheet* handle, int32_t column, int32_t code) {
    return typedExport<Writer>(handle, true, column, 0, SS_ERROR_OPERATION_FAILED,
                               [&](SpreadsheetWrapper& w, Sheet& sheet) {
                                   int32_t refused = 0;
                                   if (columnOutside(w, column, refused)) return refused;
                                   sheet.setColumnType(static_cast<uint64_t>(column), storedTypeOf(code));
                                   forgetShownColumn(w, column);
                                   return static_cast<int32_t>(SS_OK);
                               });
}

int32_t ss_get_column_type(SS_Spreadsheet* handle, int32_t column, int32_t* type) {
    return typedExport<Reader>(handle, type != nullptr, column, 0, SS_ERROR_OPERATION_FAILED,
                               [&](SpreadsheetWrapper& w, Sheet& sheet) {
                                   auto spec = sheet.getColumnTypeSpec(static_cast<uint64_t>(column));
                                   if (!spec) return failWith(&w, SS_ERROR_NO_TYPE_SPEC, "Column has no type specification");
                                   *type = reportedSpecType(static_cast<int32_t>(spec->getType()));
                                   return static_cast<int32_t>(SS_OK);
                               });
}

int32_t ss_column_has_type_spec(SS_Spreadsheet* handle, int32_t column, int32_t* out) {
    return typedExport<Reader>(handle, out != nullptr, column, 0, SS_ERROR_OPERATION_FAILED,
                               [&](SpreadsheetWrapper&, Sheet& sheet) {
                                   *out = sheet.hasColumnTypeSpec(static_cast<uint64_t>(column)) ? 1 : 0;
                                   return static_cast<int32_t>(SS_OK);
                               });
}

int32_t ss_clear_column_type_spec(SS_Spreadsheet* handle, int32_t column) {
    return typedExport<Writer>(handle, true, column, 0, SS_ERROR_OPERATION_FAILED,
                               [&](SpreadsheetWrapper& w, Sheet& sheet) {
                                   if (sheet.hasColumnTypeSpec(static_cast<uint64_t>(column))) {
                                       sheet.removeColumnTypeSpec(static_cast<uint64_t>(column));
                                       forgetShownColumn(w, column);
                                   }
                                   return static_cast<int32_t>(SS_OK);
                               });
}

int32_t ss_set_column_date_format(SS_Spreadsheet* handle, int32_t column, const char* pattern) {
    return setPatternExport(handle, column, pattern, PatternKind::Date);
}

int32_t ss_set_column_time_format(SS_Spreadsheet* handle, int32_t column, const char* pattern) {
    return setPatternExport(handle, column, pattern, PatternKind::Time);
}

int32_t ss_set_column_datetime_format(SS_Spreadsheet* handle, int32_t column, const char* pattern) {
    return setPatternExport(handle, column, pattern, PatternKind::DateTime);
}

int32_t ss_get_column_date_format(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t size) {
    if (!handle || !buffer) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    if (size <= 0) return SS_ERROR_INVALID_RANGE;
    return typedExport<Reader>(handle, true, column, 0, SS_ERROR_OPERATION_FAILED, [&](SpreadsheetWrapper&, Sheet& sheet) {
        std::string pattern = kDefaultDatePattern;
        if (auto spec = sheet.getColumnTypeSpec(static_cast<uint64_t>(column))) {
            pattern.clear();
            CellType type = spec->getType();
            if (type == CellType::Date || type == CellType::DateTime) {
                data_types::ColumnFormat format = spec->getFormat();
                const auto* dates = std::get_if<DateTimeFormat>(&format);
                pattern = dates && !dates->dateFormat.empty() ? dates->dateFormat : kDefaultDatePattern;
            }
        }
        copyFixedField(buffer, static_cast<size_t>(size), pattern);
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_set_column_number_format(SS_Spreadsheet* handle, int32_t column, const char* kind, int32_t decimals,
                                    const char* currency_symbol) {
    return typedExport<Writer>(handle, kind != nullptr, column, 0, SS_ERROR_OPERATION_FAILED,
                               [&](SpreadsheetWrapper& w, Sheet& sheet) {
                                   if (!isValidUtf8Text(kind) || !isValidUtf8Text(currency_symbol)) return invalidUtf8(&w);
                                   int32_t refused = 0;
                                   if (columnOutside(w, column, refused)) return refused;
                                   const std::string name(kind);
                                   NumberFormat format;
                                   if (name == "decimal" || name == "scientific") {
                                       format = NumberFormat::decimalFormat(decimals);
                                   } else if (name == "integer") {
                                       format = NumberFormat::integerFormat();
                                   } else if (name == "currency") {
                                       format = NumberFormat::currencyFormat(currency_symbol ? currency_symbol : "", decimals);
                                   } else if (name == "percentage") {
                                       format = NumberFormat::percentageFormat(decimals);
                                   } else {
                                       return failWith(&w, SS_ERROR_INVALID_FORMAT,
                                                   "Invalid format type. Use: integer, decimal, currency, percentage, or scientific");
                                   }
                                   ColumnTypeSpec spec(CellType::Number);
                                   spec.setNumberFormat(format);
                                   sheet.setColumnTypeSpec(static_cast<uint64_t>(column), spec);
                                   forgetShownColumn(w, column);
                                   return static_cast<int32_t>(SS_OK);
                               });
}

int32_t ss_convert_column_date_format(SS_Spreadsheet* handle, int32_t column, const char* pattern, int32_t option,
                                      int32_t* valid_count, int32_t* invalid_count) {
    (void)option;  // callers pass 1; nothing depends on it
    return typedExport<Writer>(handle, pattern != nullptr, column, 0, SS_ERROR_OPERATION_FAILED,
                               [&](SpreadsheetWrapper& w, Sheet& sheet) {
                                   DateFormatCounts counts;
                                   const int32_t code = convertDateFormatLocked(
                                       w, sheet, column, pattern, valid_count || invalid_count, counts, {});
                                   if (code != SS_OK) return code;
                                   if (valid_count) *valid_count = counts.valid;
                                   if (invalid_count) *invalid_count = counts.invalid;
                                   return static_cast<int32_t>(SS_OK);
                               });
}

int32_t ss_convert_column_date_format_async(SS_Spreadsheet* handle, int32_t column, const char* pattern, int32_t option,
                                            int32_t* valid_count, int32_t* invalid_count, AsyncOperation** out) {
    (void)option;
    if (!handle || !pattern || !out) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = wrapperOf(handle);
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        return startChangeWorker(dateFormatWorker, op, column, std::string(pattern), valid_count,
                                            invalid_count, std::make_shared<SaveTurn>(wrapper));
    });
}

int32_t ss_get_cell_formatted(SS_Spreadsheet* handle, int32_t row, int32_t column, char* buffer, int32_t size) {
    if (!handle || !buffer) return SS_ERROR_NULL_POINTER;
    if (size <= 0) return SS_ERROR_OUT_OF_BOUNDS;
    return typedExport<Reader>(handle, true, column, row, SS_ERROR_OPERATION_FAILED, [&](SpreadsheetWrapper& w, Sheet& sheet) {
        std::string text;
        if (auto queued = queuedValueAt(&w, row, column))
            text = sheet.getColumnTypeManager().formatCell(static_cast<uint64_t>(column), *queued);
        else if (rowWithinTable(sheet, row) && column < kMaxColumns)
            text = sheet.formatCellForColumn(CellAddress(row, column));
        if (static_cast<int64_t>(text.size()) + 1 > size) {
            char message[96];
            std::snprintf(message, sizeof message, "Buffer too small. Need %d bytes, have %d",
                          static_cast<int>(text.size() + 1), static_cast<int>(size));
            return failWith(&w, SS_ERROR_BUFFER_TOO_SMALL, message);
        }
        copyTextOut(buffer, static_cast<size_t>(size), text);
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_validate_cell(SS_Spreadsheet* handle, int32_t row, int32_t column, SS_ValidationResult* out) {
    return typedExport<Reader>(handle, out != nullptr, column, row, SS_ERROR_OPERATION_FAILED,
                               [&](SpreadsheetWrapper&, Sheet& sheet) {
                                   CellValue value = cellValueAt(sheet, row, column);
                                   data_types::ColumnValidationResult checked =
                                       column < kMaxColumns ? sheet.validateValueForColumn(CellAddress(row, column), value)
                                                            : data_types::ColumnValidationResult{true, {}, CellValue()};
                                   out->valid = checked.isValid;
                                   copyFixedField(out->message, sizeof out->message, checked.message);
                                   out->has_suggestion = !(checked.suggestedValue == CellValue());
                                   return static_cast<int32_t>(SS_OK);
                               });
}

}  // extern "C"
