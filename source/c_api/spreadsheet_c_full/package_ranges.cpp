// Range values and bulk edits of the interface: rectangles read and written
// by physical rows, fills, edits of the selection and merged regions.

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/api/services/data_service.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/api/services/merge_service.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using core::types::printLine;

namespace {

// Writes of this many cells or more run with automatic indexing off and mark
// their columns dirty once at the end.
constexpr int64_t kBulkCells = 51;

// An inclusive rectangle with its corners in order, counted in 64 bits.
struct Rect {
    int32_t top, left, bottom, right;

    int64_t rows() const { return int64_t(bottom) - top + 1; }
    int64_t columns() const { return int64_t(right) - left + 1; }
    int64_t cells() const { return rows() * columns(); }
    bool negative() const { return top < 0 || left < 0; }
    CellRange range() const { return CellRange(CellAddress(top, left), CellAddress(bottom, right)); }
    // Its columns that a sheet can hold: none lies past the last one.
    std::vector<int32_t> columnList() const {
        std::vector<int32_t> list;
        const int64_t last = std::min<int64_t>(right, int64_t{storage::Sheet::kMaxColumns} - 1);
        for (int64_t column = left; column <= last; ++column) list.push_back(static_cast<int32_t>(column));
        return list;
    }
    std::set<uint64_t> columnSet() const {
        const std::vector<int32_t> list = columnList();
        return std::set<uint64_t>(list.begin(), list.end());
    }
};

Rect normalised(int32_t row1, int32_t col1, int32_t row2, int32_t col2) {
    return Rect{std::min(row1, row2), std::min(col1, col2), std::max(row1, row2), std::max(col1, col2)};
}

Rect normalised(const SS_Range& range) {
    return normalised(range.start_row, range.start_col, range.end_row, range.end_col);
}

// Refuses a rectangle that reaches past the sheet's limits (-11 stored).
bool checkWritableRect(SpreadsheetWrapper* wrapper, const Rect& rect) {
    return checkWritableCell(wrapper, rect.bottom, rect.right);
}

// The index upkeep of a range write. However few its cells, a write must
// not gather the whole column of each cell for an index rebuild on this
// thread (seconds on a long paged table): the columns' indexes are only
// marked dirty, finds read dirty columns directly and the dirty-index
// rebuild brings them back. A write of many cells also runs with automatic
// indexing off (the columns are marked dirty once by the upkeep instead),
// and switching it back on builds no index a column lacks: a table loaded
// without its indexes would otherwise have every typed column gathered and
// indexed under the writer side at the end of the write (a minute and
// gigabytes at 30,000,000 rows), where a table loaded with them has none
// to build. The write costs the same either way.
struct BulkWrite : history::IndexingPause {
    BulkWrite(storage::Sheet& sheet, int64_t cells)
        : IndexingPause(sheet, cells >= kBulkCells, false), deferral(sheet) {}
    history::IndexUpkeepDeferral deferral;
};

// A write of a rectangle of values that runs only when the rectangle lay
// within the sheet's limits when it was made: inside a batch a rectangle
// past them is queued and fails the batch when it runs, so that none of the
// batch is applied.
class RangeWriteCommand : public history::SetRangeValuesCommand {
public:
    RangeWriteCommand(std::shared_ptr<storage::Sheet> sheet, const CellRange& range, std::vector<CellValue> values,
                      bool allowed)
        : SetRangeValuesCommand(std::move(sheet), range, std::move(values)), allowed(allowed) {}
    bool execute() override { return allowed && SetRangeValuesCommand::execute(); }

private:
    bool allowed;
};

// Whether both corners of the rectangle lie within the sheet's limits (see
// checkWritableCell), storing nothing.
bool rectWithinLimits(SpreadsheetWrapper& w, const Rect& rect) {
    return cellWithinLimits(*w.activeSheet, rect.top, rect.left) && cellWithinLimits(*w.activeSheet, rect.bottom, rect.right);
}

// Runs one command of the interface through the history; when it ran (not
// only queued in an open batch) the columns get their upkeep. A long one
// lets readers in between its slices, as on the worker.
int32_t runCommand(SpreadsheetWrapper& w, std::shared_ptr<core::interfaces::ICommand> command,
                   const std::vector<int32_t>& columns) {
    bool queued = w.historyService->isInBatch();
    IndexUpkeepScope upkeep(w);
    SliceBreaks breaks(&w, nullptr, command->cellColumns());
    auto result = w.historyService->executeCommand(command);
    if (!result.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, result.error.message);
    // A clearing of cells that all held nothing changed none: no column's index goes out of date.
    const std::optional<std::set<uint64_t>> changed = command->cellColumns();
    if (!queued && !(changed && changed->empty())) afterCellsChanged(&w, columns);
    // After the notices, which mark the columns dirty: the upkeep makes current again what it patched.
    upkeep.finish();
    return SS_OK;
}

// The text of a caller's record: at most its 256 bytes, up to the first NUL.
std::string recordText(const SS_CellValue& record) { return std::string(record.text, strnlen(record.text, sizeof record.text)); }

// The value a record of ss_set_range_values stands for; dates and times are
// written as their text, so that what a read gave can be pasted back.
CellValue valueOfRecord(const SS_CellValue& record) {
    switch (record.type) {
        case SS_VALUE_TEXT:
        case SS_VALUE_DATE:
        case SS_VALUE_TIME:
        case SS_VALUE_DATETIME:
            return CellValue::fromText(recordText(record));
        case SS_VALUE_NUMBER:
            return interfaceNumber(record.number);
        case SS_VALUE_BOOLEAN:
            return CellValue::fromBoolean(record.boolean);
        default:
            return CellValue();
    }
}

// The value of ss_fill_selected for a type code 0-7.
CellValue fillValue(int32_t type, const char* text, double number, bool flag) {
    switch (type) {
        case SS_VALUE_TEXT:
        case SS_VALUE_DATE:
        case SS_VALUE_TIME:
        case SS_VALUE_DATETIME:
            return CellValue::fromText(text ? text : "");
        case SS_VALUE_NUMBER:
            return interfaceNumber(number);
        case SS_VALUE_BOOLEAN:
            return CellValue::fromBoolean(flag);
        case SS_VALUE_ERROR:
            return CellValue::error(core::types::ErrorType::VALUE);
        default:
            return CellValue();
    }
}

// The upkeep of a range write, logging how its columns reach the index
// manager (columns with an index are marked dirty by the upkeep).
void markRangeWritten(SpreadsheetWrapper& w, const Rect& rect) {
    afterCellsChanged(&w, rect.columnList());
    if (!w.activeSheet->getIndexManager()) {
        printLine("[ss_set_range_values] WARNING: No index manager!");
        return;
    }
    auto* adapter = asyncAdapterOf(w.activeSheet.get());
    if (!adapter) {
        printLine("[ss_set_range_values] WARNING: indexManager is not AsyncIndexManagerAdapter!");
        return;
    }
    printLine("[ss_set_range_values] Marking columns %d-%d as dirty", rect.left, rect.right);
    for (int32_t column = rect.left; column <= rect.right; ++column) {
        printLine("[ss_set_range_values] Marked column %d as dirty, isDirty=%s", column,
                  adapter->getAsyncManager().isDirty(static_cast<uint64_t>(column)) ? "true" : "false");
    }
}

// The physical rows of a selected range that the filters show, as runs of
// consecutive rows; rows past the sheet's last are none of them (a selection
// may reach past it).
std::vector<std::pair<int32_t, int32_t>> shownRuns(SpreadsheetWrapper& w, const CellRange& range) {
    std::vector<std::pair<int32_t, int32_t>> runs;
    const int64_t first = range.start.row.value;
    const int64_t last = std::min<int64_t>(range.end.row.value, static_cast<int64_t>(w.activeSheet->getRowLimit()) - 1);
    if (first > last) return runs;
    // Nothing hidden: one run, not a look at every row.
    if (!rowFilterActive(&w)) {
        runs.emplace_back(static_cast<int32_t>(first), static_cast<int32_t>(last));
        return runs;
    }
    for (int64_t at = first; at <= last; ++at) {
        const auto row = static_cast<int32_t>(at);
        if (isRowHiddenLocked(&w, row)) continue;
        if (!runs.empty() && runs.back().second == row - 1) runs.back().second = row;
        else runs.emplace_back(row, row);
    }
    return runs;
}

// The columns of a selected range that the sheet can hold.
std::vector<int32_t> selectedColumns(const CellRange& range) {
    return Rect{range.start.row.value, range.start.column.value, range.end.row.value, range.end.column.value}
        .columnList();
}

// The columns of every range of the selection that the sheet can hold.
std::vector<int32_t> selectionColumns(const std::vector<CellRange>& selection) {
    std::vector<int32_t> columns;
    for (const CellRange& range : selection) {
        const std::vector<int32_t> own = selectedColumns(range);
        columns.insert(columns.end(), own.begin(), own.end());
    }
    return columns;
}

// The rows of the selection the filters show, each range's runs of them over
// its columns the sheet can hold, handed in order to `visit(part)`; stops at
// the first non-zero answer and gives it. On a table in memory the parts come
// in pieces of about `pieceCells` cells, each part ending with a row's last
// cell, and the readers get in between two pieces (readersBetweenSlices, the
// cells they keep of `columns`, the selection's, forgotten first): a direct
// write over long columns holds them for a piece's work, not the whole
// selection's, and each row they read is whole. On a paged table a part is a whole run, and
// nothing breaks the write.
int32_t forEachSelectedPiece(SpreadsheetWrapper& w, const std::vector<CellRange>& selection,
                             const std::vector<int32_t>& columns, int64_t pieceCells,
                             const std::function<int32_t(const CellRange& part)>& visit) {
    const bool inMemory = !history::cellsInPages(*w.activeSheet);
    std::vector<CellRange> parts;
    // Where each piece's parts end.
    std::vector<size_t> pieceEnds;
    int64_t cells = 0;
    for (const CellRange& range : selection) {
        const std::vector<int32_t> own = selectedColumns(range);
        if (own.empty()) continue;
        const auto width = static_cast<int64_t>(own.size());
        for (auto [top, bottom] : shownRuns(w, range)) {
            for (int64_t first = top; first <= bottom;) {
                const int64_t rows = inMemory ? std::max<int64_t>(1, (pieceCells - cells) / width) : INT64_MAX - first;
                const int64_t last = std::min<int64_t>(bottom, first + rows - 1);
                parts.emplace_back(CellAddress(static_cast<int32_t>(first), own.front()),
                                   CellAddress(static_cast<int32_t>(last), own.back()));
                cells += (last - first + 1) * width;
                if (inMemory && cells >= pieceCells) {
                    pieceEnds.push_back(parts.size());
                    cells = 0;
                }
                first = last + 1;
            }
        }
    }
    if (pieceEnds.empty() || pieceEnds.back() != parts.size()) pieceEnds.push_back(parts.size());
    const core::interfaces::ICommand::BetweenSlices breaks =
        inMemory ? readersBetweenSlices(&w, nullptr, std::set<uint64_t>(columns.begin(), columns.end()))
                 : core::interfaces::ICommand::BetweenSlices();
    int32_t code = SS_OK;
    history::forEachBlock(pieceEnds.size(), history::RangeSnapshot::blocksTogether(*w.activeSheet), breaks,
                          [&](size_t piece) {
                              for (size_t part = piece == 0 ? 0 : pieceEnds[piece - 1]; part < pieceEnds[piece]; ++part)
                                  if ((code = visit(parts[part])) != SS_OK) return false;
                              return true;
                          });
    return code;
}

// The frame of the fill exports that run one command: argument checks before
// the lock, then the command and its upkeep.
template <typename MakeCommand>
int32_t fillWith(SS_Spreadsheet* handle, const Rect& target, MakeCommand makeCommand) {
    return underDataLock<WriteLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.activeSheet || !w.historyService) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        if (!checkWritableRect(&w, target)) return SS_ERROR_OPERATION_FAILED;
        BulkWrite bulk(*w.activeSheet, target.cells());
        return runCommand(w, makeCommand(w), target.columnList());
    });
}

// The merge service of the handle's workbook, bound to its active sheet.
std::shared_ptr<api::services::MergeService> mergeServiceOf(SpreadsheetWrapper& w) {
    return w.spreadsheet ? w.spreadsheet->getMergeService() : nullptr;
}

// Merges or unmerges a rectangle through the merge service.
int32_t changeMerges(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2, bool merge) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (row1 < 0 || col1 < 0 || row2 < 0 || col2 < 0 || row1 > row2 || col1 > col2) return SS_ERROR_INVALID_INDEX;
    return underDataLock<WriteLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        clearError(&w);
        auto merges = mergeServiceOf(w);
        if (!merges || !w.activeSheet) return failWith(&w, SS_ERROR_OPERATION_FAILED, "MergeService not ready");
        Rect rect = normalised(row1, col1, row2, col2);
        if (merge && !checkWritableRect(&w, rect)) return SS_ERROR_OPERATION_FAILED;
        auto result = merge ? merges->merge(rect.range()) : merges->unmerge(rect.range());
        if (!result.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, result.error.message);
        // Merging keeps only the main cell's value; unmerging may bring others back.
        afterCellsChanged(&w, rect.columnList());
        return SS_OK;
    });
}

}  // namespace

namespace spreadsheet::c_api {

int32_t writeRangeLocked(SpreadsheetWrapper& w, int32_t top, int32_t left, int32_t width,
                         std::vector<CellValue> values) {
    if (!w.activeSheet || !w.historyService) return SS_ERROR_NOT_INITIALIZED;
    if (width <= 0 || values.empty()) return SS_OK;
    const auto height = static_cast<int32_t>((values.size() + static_cast<size_t>(width) - 1) / width);
    const Rect rect{top, left, top + height - 1, left + width - 1};
    // One command for the whole rows, one more for a last row the values fill in part.
    std::vector<std::shared_ptr<core::interfaces::ICommand>> commands;
    const size_t whole = values.size() / static_cast<size_t>(width) * static_cast<size_t>(width);
    auto add = [&](int32_t firstRow, std::vector<CellValue> part) {
        const auto lastColumn = left + static_cast<int32_t>(std::min<size_t>(part.size(), size_t(width))) - 1;
        const Rect rows{firstRow, left, firstRow + static_cast<int32_t>((part.size() - 1) / size_t(width)), lastColumn};
        commands.push_back(std::make_shared<RangeWriteCommand>(w.activeSheet, rows.range(), std::move(part),
                                                               rectWithinLimits(w, rows)));
    };
    const size_t count = values.size();
    std::vector<CellValue> lastRow(std::make_move_iterator(values.begin() + std::ptrdiff_t(whole)),
                                   std::make_move_iterator(values.end()));
    values.resize(whole);
    if (whole > 0) add(top, std::move(values));
    if (!lastRow.empty()) add(top + height - 1, std::move(lastRow));

    auto& history = *w.historyService;
    IndexUpkeepScope upkeep(w);
    BulkWrite bulk(*w.activeSheet, static_cast<int64_t>(count));
    bool outermost = !history.isInBatch();
    history.beginBatch("Set range values");
    uint64_t keep = history.queuedCommandCount();
    for (auto& command : commands) {
        auto queued = history.executeCommand(std::move(command));
        if (!queued.isOk()) {
            // Nothing of this call runs: the batch level is given up.
            history.abandonBatch(keep);
            return failWith(&w, SS_ERROR_OPERATION_FAILED, queued.error.message);
        }
    }
    auto closed = history.endBatch();
    // A failed batch has put back the cells it had written.
    if (!closed.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, closed.error.message);
    if (outermost) markRangeWritten(w, rect);
    upkeep.finish();
    return SS_OK;
}

}  // namespace spreadsheet::c_api

extern "C" {

int32_t ss_set_range_value(SS_Spreadsheet* handle, const SS_Range* range, int32_t type, const char* text,
                           double number, bool boolean) {
    return ss_set_ranges_value(handle, range, 1, type, text, number, boolean);
}

int32_t ss_set_ranges_value(SS_Spreadsheet* handle, const SS_Range* ranges, int32_t count, int32_t type,
                            const char* text, double number, bool boolean) {
    if (!handle || !ranges) return SS_ERROR_NULL_POINTER;
    return underDataLock<WriteLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.activeSheet || !w.historyService) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        if (type < SS_VALUE_EMPTY || type > SS_VALUE_BOOLEAN)
            return failWith(&w, SS_ERROR_INVALID_INDEX, "Invalid value type");
        if (type == SS_VALUE_TEXT && !text) return SS_ERROR_NULL_POINTER;
        if (!isValidUtf8Text(text)) return invalidUtf8(&w);
        if (count < 1) return failWith(&w, SS_ERROR_INVALID_RANGE, "No rectangles");
        std::vector<std::pair<int32_t, int32_t>> rows;
        rows.reserve(static_cast<size_t>(count));
        const Rect first = normalised(ranges[0]);
        int64_t cells = 0;
        for (int32_t i = 0; i < count; ++i) {
            const Rect rect = normalised(ranges[i]);
            if (rect.negative()) return failWith(&w, SS_ERROR_INVALID_INDEX, "Negative row/col index");
            if (rect.left != first.left || rect.right != first.right || (!rows.empty() && rect.top <= rows.back().second))
                return failWith(&w, SS_ERROR_INVALID_RANGE, "Rectangles must share their columns and follow each other downwards");
            rows.emplace_back(rect.top, rect.bottom);
            cells += rect.cells();
        }
        const Rect whole{first.top, first.left, rows.back().second, first.right};
        if (!checkWritableRect(&w, whole)) return SS_ERROR_OPERATION_FAILED;
        CellValue value = type == SS_VALUE_TEXT ? CellValue::fromText(text) : fillValue(type, text, number, boolean);
        BulkWrite bulk(*w.activeSheet, cells);
        // One rectangle writes every row of it.
        auto command = count == 1
                           ? std::make_shared<history::SetRangeCommand>(w.activeSheet, whole.range(), value)
                           : std::make_shared<history::SetRangeCommand>(w.activeSheet, whole.range(), value, std::move(rows));
        return runCommand(w, command, whole.columnList());
    });
}

int32_t ss_set_range_values(SS_Spreadsheet* handle, const SS_Range* range, const SS_CellValue* values,
                            int32_t count) {
    if (!handle || !range || !values) return SS_ERROR_NULL_POINTER;
    // The records are the caller's alone: they are checked and made values
    // before the lock is taken (a long paste's values, made under the writer
    // side, held every reader for as long), and the verdict is given under it.
    struct Checked {
        int32_t code = SS_OK;
        std::string message;
        Rect rect{};
        std::vector<CellValue> values;  // row-major
    } checked;
    const auto refuse = [&](int32_t code, std::string message) {
        checked.code = code;
        checked.message = std::move(message);
    };
    try {
        checked.rect = normalised(*range);
        if (checked.rect.negative()) {
            refuse(SS_ERROR_INVALID_INDEX, "Negative row/col index");
        } else if (count < checked.rect.cells()) {
            refuse(SS_ERROR_INVALID_RANGE, "Not enough values for range");
        } else {
            // Every record is checked before anything is written.
            for (int32_t i = 0; i < count && checked.code == SS_OK; ++i) {
                if (values[i].type < SS_VALUE_EMPTY || values[i].type > SS_VALUE_DATETIME)
                    refuse(SS_ERROR_INVALID_INDEX, "Invalid value type");
                else if ((values[i].type == SS_VALUE_TEXT || values[i].type >= SS_VALUE_DATE) &&
                         !core::types::isValidUtf8(recordText(values[i])))
                    refuse(SS_ERROR_PARSE, {});
            }
        }
        if (checked.code == SS_OK) {
            checked.values.reserve(static_cast<size_t>(checked.rect.cells()));
            for (int64_t i = 0; i < checked.rect.cells(); ++i) checked.values.push_back(valueOfRecord(values[i]));
        }
    } catch (const std::exception& e) {
        refuse(SS_ERROR_NOT_INITIALIZED, e.what());
    }
    // The verdict under the lock, the table's own checks first.
    const auto verdict = [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.activeSheet || !w.historyService) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        if (checked.code == SS_ERROR_PARSE) return invalidUtf8(&w);
        if (checked.code != SS_OK) return failWith(&w, checked.code, checked.message);
        return SS_OK;
    };
    const Rect& rect = checked.rect;
    return changeOrQueue(
        handle,
        [&](SpreadsheetWrapper& w) -> int32_t {
            if (int32_t code = verdict(w); code != SS_OK) return code;
            // Checked now, as the cells of a batch are not when it is made.
            if (!checkWritableRect(&w, rect)) return SS_ERROR_OPERATION_FAILED;
            QueuedWrite write;
            write.kind = QueuedWrite::Kind::Range;
            write.values = std::move(checked.values);
            write.top = rect.top;
            write.left = rect.left;
            write.width = static_cast<int32_t>(rect.columns());
            queueWrite(&w, std::move(write));
            return SS_OK;
        },
        [&](SpreadsheetWrapper& w) -> int32_t {
            if (int32_t code = verdict(w); code != SS_OK) return code;
            SliceBreaks breaks(&w, nullptr, rect.columnSet());
            return writeRangeLocked(w, rect.top, rect.left, static_cast<int32_t>(rect.columns()),
                                    std::move(checked.values));
        });
}

int32_t ss_get_range_values(SS_Spreadsheet* handle, const SS_Range* range, SS_CellValue* out, int32_t max,
                            int32_t* count) {
    if (!handle || !range || !out || !count) return SS_ERROR_NULL_POINTER;
    return underDataLock<ReadLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.dataService || !w.activeSheet) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        Rect rect = normalised(*range);
        if (rect.negative()) return failWith(&w, SS_ERROR_INVALID_INDEX, "Negative row/col index");
        const int64_t cells = rect.cells();
        if (max < cells) return failWith(&w, SS_ERROR_OUT_OF_BOUNDS, "Output buffer too small for range");
        auto read = w.dataService->getRangeValues(rect.range());
        if (!read.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, read.error.message);
        const int64_t width = rect.columns();
        std::vector<core::types::CellValue> shown;
        const auto& valuesRead = withQueuedWrites(&w, rect.top, rect.left, width, read.value(), shown);
        // A column's date pattern is looked up once, and only for a date.
        std::vector<std::optional<std::string>> patterns(static_cast<size_t>(width));
        int32_t written = 0;
        size_t offset = 0;
        const std::function<std::string()> patternOfColumn = [&] {
            auto& pattern = patterns[offset];
            if (!pattern) pattern = columnDatePattern(w.activeSheet.get(), rect.left + static_cast<int32_t>(offset));
            return *pattern;
        };
        for (size_t i = 0; i < valuesRead.size() && int64_t(i) < cells; ++i) {
            offset = i % static_cast<size_t>(width);
            fillCellRecord(out[i], valuesRead[i], patternOfColumn);
            ++written;
        }
        *count = written;
        return SS_OK;
    });
}

int32_t ss_clear_range(SS_Spreadsheet* handle, const SS_Range* range) {
    if (!handle || !range) return SS_ERROR_NULL_POINTER;
    return underDataLock<WriteLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.dataService || !w.activeSheet || !w.historyService) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        Rect rect = normalised(*range);
        if (rect.negative()) return failWith(&w, SS_ERROR_INVALID_INDEX, "Negative row/col index");
        if (!checkWritableRect(&w, rect)) return SS_ERROR_OPERATION_FAILED;
        bool queued = w.historyService->isInBatch();
        BulkWrite bulk(*w.activeSheet, rect.cells());
        SliceBreaks breaks(&w, nullptr, rect.columnSet());
        auto result = w.dataService->clearRange(rect.range());
        if (!result.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, result.error.message);
        if (!queued) afterCellsChanged(&w, rect.columnList());
        return SS_OK;
    });
}

int32_t ss_fill_down(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (row1 < 0 || col1 < 0 || row2 < 0 || col2 < 0) return SS_ERROR_INVALID_INDEX;
    if (row1 >= row2) return SS_ERROR_INVALID_RANGE;
    Rect rect = normalised(row1, col1, row2, col2);
    return fillWith(handle, rect, [&](SpreadsheetWrapper& w) {
        return std::make_shared<history::FillDownCommand>(w.activeSheet, rect.range());
    });
}

int32_t ss_fill_right(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (row1 < 0 || col1 < 0 || row2 < 0 || col2 < 0) return SS_ERROR_INVALID_INDEX;
    if (col1 >= col2) return SS_ERROR_INVALID_RANGE;
    Rect rect = normalised(row1, col1, row2, col2);
    return fillWith(handle, rect, [&](SpreadsheetWrapper& w) {
        return std::make_shared<history::FillRightCommand>(w.activeSheet, rect.range());
    });
}

int32_t ss_auto_fill(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2,
                     int32_t direction, int32_t count, int32_t mode) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (row1 < 0 || col1 < 0 || row2 < 0 || col2 < 0) return SS_ERROR_INVALID_INDEX;
    if (count <= 0 || (direction != 0 && direction != 1) || (mode != 0 && mode != 1)) return SS_ERROR_INVALID_RANGE;
    Rect source = normalised(row1, col1, row2, col2);
    // The target starts after the second corner as given; it is counted in 64
    // bits and refused when it reaches past the sheet.
    int64_t first = (direction == 0 ? int64_t(row2) : int64_t(col2)) + 1;
    int64_t last = first + count - 1;
    if (last > INT32_MAX) last = INT32_MAX;
    Rect target = direction == 0 ? normalised(int32_t(std::min<int64_t>(first, INT32_MAX)), col1, int32_t(last), col2)
                                 : normalised(row1, int32_t(std::min<int64_t>(first, INT32_MAX)), row2, int32_t(last));
    return fillWith(handle, target, [&](SpreadsheetWrapper& w) {
        return std::make_shared<history::AutoFillCommand>(w.activeSheet, source.range(), target.range(), mode == 1);
    });
}

int32_t ss_fill_selected(SS_Spreadsheet* handle, int32_t type, const char* text, double number, bool boolean) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return underDataLock<WriteLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.activeSheet) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        if (type < SS_VALUE_EMPTY || type > SS_VALUE_DATETIME)
            return failWith(&w, SS_ERROR_INVALID_INDEX, "Invalid value type");
        if (!isValidUtf8Text(text)) return invalidUtf8(&w);
        CellValue value = fillValue(type, text, number, boolean);
        auto& sheet = *w.activeSheet;
        std::vector<CellRange> selection = sheet.getSelection();
        // A selection reaching past the sheet's limits is refused before
        // any cell is written.
        int64_t cells = 0;
        for (const auto& range : selection) {
            const Rect rect{range.start.row.value, range.start.column.value, range.end.row.value, range.end.column.value};
            if (!checkWritableRect(&w, rect)) return SS_ERROR_OPERATION_FAILED;
            cells += rect.cells();
        }
        BulkWrite bulk(sheet, cells);
        const std::vector<int32_t> columns = selectionColumns(selection);
        // Direct writes around the history: they cannot be undone. A piece is
        // a range write's block: its cells are written one by one.
        const int32_t code = forEachSelectedPiece(w, selection, columns, history::RangeSnapshot::kMemoryBlockCells,
                                                  [&](const CellRange& part) -> int32_t {
            for (int32_t row = part.start.row.value; row <= part.end.row.value; ++row) {
                for (int32_t column = part.start.column.value; column <= part.end.column.value; ++column) {
                    auto written = sheet.setCellValue(CellAddress(row, column), value);
                    if (!written.isOk()) return failWith(&w, SS_ERROR_OPERATION_FAILED, written.error.message);
                }
            }
            return SS_OK;
        });
        // Earlier cells stay written after a failure, and get their upkeep.
        afterCellsChanged(&w, columns.empty() ? std::vector<int32_t>{0} : columns);
        return code;
    });
}

int32_t ss_delete_selected(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return underDataLock<WriteLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        if (!w.activeSheet) return SS_ERROR_NOT_INITIALIZED;
        clearError(&w);
        auto& sheet = *w.activeSheet;
        std::vector<CellRange> selection = sheet.getSelection();
        const std::vector<int32_t> columns = selectionColumns(selection);
        history::IndexUpkeepDeferral deferral(sheet);
        // Cells past the sheet's limits hold nothing to clear.
        const int32_t code = forEachSelectedPiece(w, selection, columns, kSelectionClearPieceCells,
                                                  [&](const CellRange& part) -> int32_t {
            auto cleared = sheet.clearRange(part);
            return cleared.isOk() ? SS_OK : failWith(&w, SS_ERROR_OPERATION_FAILED, cleared.error.message);
        });
        afterCellsChanged(&w, columns.empty() ? std::vector<int32_t>{0} : columns);
        return code;
    });
}

int32_t ss_merge_cells(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2) {
    return changeMerges(handle, row1, col1, row2, col2, true);
}

int32_t ss_unmerge_cells(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2) {
    return changeMerges(handle, row1, col1, row2, col2, false);
}

int32_t ss_is_cell_merged(SS_Spreadsheet* handle, int32_t row, int32_t col) {
    if (!handle || row < 0 || col < 0) return -1;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    ReadLock guard(wrapper->dataLock);
    try {
        auto merges = mergeServiceOf(*wrapper);
        if (!merges) return -1;
        return merges->isMerged(CellAddress(row, col)) ? 1 : 0;
    } catch (const std::exception&) {
        return -1;
    }
}

int32_t ss_get_merged_region(SS_Spreadsheet* handle, int32_t row, int32_t col, SS_Range* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    if (row < 0 || col < 0) return SS_ERROR_INVALID_INDEX;
    return underDataLock<ReadLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        auto merges = mergeServiceOf(w);
        if (!merges) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "MergeService not ready");
        auto region = merges->getMergedRegion(CellAddress(row, col));
        if (!region.isOk()) return SS_ERROR_NO_TYPE_SPEC;
        const CellRange& range = region.value();
        *out = SS_Range{range.start.row.value, range.start.column.value, range.end.row.value, range.end.column.value};
        return SS_OK;
    });
}

int32_t ss_get_merged_regions_count(SS_Spreadsheet* handle) {
    if (!handle) return -1;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    ReadLock guard(wrapper->dataLock);
    try {
        auto merges = mergeServiceOf(*wrapper);
        if (!merges) return -1;
        size_t count = merges->getAllMergedRanges().size();
        return count > size_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
    } catch (const std::exception&) {
        return -1;
    }
}

int32_t ss_get_all_merged_regions(SS_Spreadsheet* handle, SS_Range* out, int32_t max, int32_t* count) {
    if (!handle || !out || !count) return SS_ERROR_NULL_POINTER;
    if (max < 0) return SS_ERROR_INVALID_INDEX;
    return underDataLock<ReadLock>(handle, "", [&](SpreadsheetWrapper& w) -> int32_t {
        *count = 0;
        auto merges = mergeServiceOf(w);
        if (!merges) return failWith(&w, SS_ERROR_NOT_INITIALIZED, "MergeService not ready");
        for (const CellRange& range : merges->getAllMergedRanges()) {
            if (*count >= max) break;
            out[(*count)++] =
                SS_Range{range.start.row.value, range.start.column.value, range.end.row.value, range.end.column.value};
        }
        return SS_OK;
    });
}

}  // extern "C"
