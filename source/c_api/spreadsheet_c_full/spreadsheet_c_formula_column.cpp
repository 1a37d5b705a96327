/*
 * Keeps one formula per column in the handle and turns it into a number or #N/A per sheet row on
 * demand. Setting a formula checks only its UTF-8 and leading =, so parse and argument errors
 * surface at the first calculation or cell read. computeResults parses the text, collects the
 * visible rows, has dispatch feed the columns' numbers to the named function and spreads the
 * answers back over the sheet rows. needsCompute decides whether kept results still serve. Results
 * are replaced only under the writer side of dataLock, while reading fresh ones takes the shared
 * side.
 */
#include "c_api/spreadsheet_c_full/spreadsheet_c_formula_column.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/formula/column_functions.h"
#include "spreadsheet/formula/parser.h"
#include "spreadsheet/services/formula/formula_history.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;
using formula::ASTNode;
using formula::NodeType;

namespace {

// A failure of a formula column's computation; the export stores -8 and the message.
struct ColumnFormulaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The noreturn mark lets functions with a return value, such as resolveColumn and dispatch, end a
// path in fail without a return statement.
[[noreturn]] void fail(const std::string& message) { throw ColumnFormulaError(message); }


const char* boolText(bool value) { return value ? "true" : "false"; }

// What one computation works on: the sheet, its rows and the visible ones.
struct ComputeContext {
    storage::Sheet& sheet;
    int64_t rowCount = 0;
    // Zero-based sheet rows in ascending order without duplicates. columnNumbers and
    // computeResults both rely on this order to pair the k-th number with the k-th visible row.
    std::vector<int32_t> visible;
};

// In paged mode the store's own count is used; without a store, or outside that mode, the count is
// the last row of the data range plus one, so a last row of 9 gives 10.
int64_t sheetRowCount(storage::Sheet& sheet) {
    if (sheet.isPagedMode())
        if (storage::paged::PagedStorage* store = sheet.getPagedStorage()) return store->getRowCount();
    return static_cast<int64_t>(sheet.getDataRange().end.row.value) + 1;
}

// Filters and the collection are combined: a row must pass both to be listed. An active collection
// with no entries is ignored, so it does not hide the whole sheet.
std::vector<int32_t> visibleRowsFor(SpreadsheetWrapper& w, int64_t rowCount) {
    const bool collection = w.collectionFilterActive && !w.collectionRows.empty();
    const bool filters = w.filterService != nullptr;
    core::types::printLine("[FormulaColumn] Filters active: %s, Collection active: %s", boolText(filters),
                           boolText(collection));
    std::vector<int32_t> rows;
    rows.reserve(static_cast<size_t>(rowCount));
    for (int64_t row = 0; row < rowCount; ++row) {
        if (filters && !w.filterService->isRowVisible(static_cast<uint64_t>(row))) continue;
        // A row without an entry in the collection counts as hidden, just like one mapped to
        // false. With entries 2 → true and 3 → false, only row 2 can be listed.
        if (collection) {
            auto found = w.collectionRows.find(static_cast<uint64_t>(row));
            if (found == w.collectionRows.end() || !found->second) continue;
        }
        rows.push_back(static_cast<int32_t>(row));
    }
    return rows;
}

// Supplies the type word for requireNumeric's message; codes outside the listed cases take their
// name from cellTypeName.
std::string typeNameOf(int32_t code) {
    switch (static_cast<CellType>(code)) {
        case CellType::Text:
            return "Text";
        case CellType::Boolean:
            return "Boolean";
        case CellType::Date:
            return "Date";
        case CellType::Time:
            return "Time";
        case CellType::DateTime:
            return "DateTime";
        default:
            return core::types::cellTypeName(static_cast<CellType>(code));
    }
}

// The column a `Number`, `CellRef` or `String` argument names.
int32_t resolveColumn(storage::Sheet& sheet, const ASTNode& node) {
    // The limit is widened to 64 bits so that column arithmetic below can pass it without
    // overflowing before it is compared.
    const auto columns = static_cast<int64_t>(sheet.getMaxColumns());
    // Shared bounds test for numeric and letter arguments. It takes the original text along so
    // that the message shows what the formula said and not the computed index.
    auto checked = [&](int64_t column, const std::string& text) {
        if (column < 0 || column >= columns)
            fail("Column out of range: " + text + " (the sheet has " + std::to_string(columns) + " columns)");
        return static_cast<int32_t>(column);
    };
    switch (node.type) {
        case NodeType::Number: {
            double number = std::strtod(node.value.c_str(), nullptr);
            // The range is tested before the cast because converting a double that does not fit
            // into int32_t is undefined behaviour. Numbers are zero-based columns, and the cast
            // drops a fraction, so 2.7 means column 2.
            if (!std::isfinite(number) || number < std::numeric_limits<int32_t>::min() ||
                number > std::numeric_limits<int32_t>::max())
                fail("Column out of range: " + node.value);
            return checked(static_cast<int32_t>(number), node.value);
        }
        case NodeType::CellRef: {
            // Letters are read as base-26 digits from 1 to 26, then shifted to a zero-based index.
            // For AB7, A gives 1, B gives 1 * 26 + 2 = 28, and the result is column 27. Dollar
            // signs are skipped and reading stops at the row digits, so the row has no effect.
            int64_t column = 0;
            for (char c : node.value) {
                if (c == '$') continue;
                if (!std::isalpha(static_cast<unsigned char>(c))) break;
                column = column * 26 + (std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
                // Stopping as soon as the limit is passed keeps a long run of letters from
                // overflowing the accumulator.
                if (column > columns) fail("Column out of range: " + node.value);
            }
            // A reference without leading letters leaves column at 0, so -1 is checked here and
            // refused as out of range.
            return checked(column - 1, node.value);
        }
        case NodeType::String: {
            // Names are matched against row 0 exactly, including case. Only Text cells count, and
            // the leftmost match wins when headers repeat. This lookup does not ask hasHeaderRow.
            if (sheet.getMaxRows() != 0) {
                for (int64_t column = 0; column < columns; ++column) {
                    CellValue header = sheet.getCellValue(CellAddress(0, static_cast<int32_t>(column)));
                    if (header.type() == CellType::Text && header.toString() == node.value)
                        return static_cast<int32_t>(column);
                }
            }
            fail("Column not found: " + node.value);
        }
        default:
            fail("Invalid column argument type");
    }
}

// Refuses a column by its declared type before any value is read. Type code 0 passes along with
// Number; stray non-numeric cells in such a column are turned into NaN later by columnNumbers.
void requireNumeric(storage::Sheet& sheet, const std::string& function, int32_t column) {
    int32_t type = sheet.getColumnType(static_cast<uint64_t>(column));
    if (type == 0 || type == static_cast<int32_t>(CellType::Number)) return;
    // The message names the column by its row 0 text when the sheet has a header row, otherwise by
    // index, for example "Column 3".
    std::string name = sheet.hasHeaderRow() ? sheet.getCellValue(CellAddress(0, column)).toString()
                                            : core::types::formatText("Column %d", column);
    fail(function + " requires numeric column. '" + name + "' has type " + typeNameOf(type) +
         ". Formula cannot be applied to non-numeric data.");
}

int32_t numericColumn(ComputeContext& context, const std::string& function, const ASTNode& node) {
    int32_t column = resolveColumn(context.sheet, node);
    requireNumeric(context.sheet, function, column);
    return column;
}

// One number per visible row; anything but a Number reads as NaN. The
// column's stored values are walked once, which skips empty cells and costs
// far less than reading every row's value.
std::vector<double> columnNumbers(ComputeContext& context, int32_t column) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Starting from NaN means that rows the walk skips, and rows holding something other than a
    // Number, need no separate handling. The row count must be above 0, since the last row passed
    // below is rowCount - 1 converted to unsigned; computeResults calls dispatch only in that
    // case.
    std::vector<double> byRow(static_cast<size_t>(context.rowCount), nan);
    context.sheet.forEachStoredValue(static_cast<uint64_t>(column), 0, static_cast<uint64_t>(context.rowCount - 1),
                                     [&](uint64_t row, const CellValue& value) {
                                         if (value.type() == CellType::Number && row < byRow.size())
                                             byRow[row] = value.toNumber();
                                     });
    // Visible rows are distinct and ascending, so equal sizes can only mean the same rows, and the
    // compacting copy can be skipped.
    if (context.visible.size() == byRow.size()) return byRow;  // every row visible, in order
    std::vector<double> numbers;
    numbers.reserve(context.visible.size());
    for (int32_t row : context.visible) numbers.push_back(byRow[static_cast<size_t>(row)]);
    return numbers;
}

// Picks the function by its upper-case name, checks the argument count and column types, and hands
// over numbers already reduced to the visible rows. The returned values follow the order of
// context.visible, not sheet row numbers; computeResults maps them back.
std::vector<CellValue> dispatch(ComputeContext& context, const std::string& name, const ASTNode& root) {
    const auto& args = root.children;
    const auto visibleCount = static_cast<int>(context.visible.size());
    // Shared path of the functions with one column argument: the count is checked before args[0]
    // is touched, then the column is resolved and its type tested.
    auto single = [&](const char* usage) {
        if (args.size() != 1) fail(usage);
        return numericColumn(context, name, *args[0]);
    };
    if (name == "PREDICT_LINEAR") {
        if (args.size() != 2) fail("PREDICT_LINEAR requires 2 arguments: x_column, y_column");
        // Both columns are resolved before either type is tested, so an unknown second column is
        // reported ahead of a non-numeric first one.
        int32_t x = resolveColumn(context.sheet, *args[0]);
        int32_t y = resolveColumn(context.sheet, *args[1]);
        requireNumeric(context.sheet, name, x);
        requireNumeric(context.sheet, name, y);
        core::types::printLine("[PREDICT_LINEAR] X column: %d, Y column: %d, Visible rows: %d", x, y, visibleCount);
        return formula::computePredictLinear(columnNumbers(context, x), columnNumbers(context, y));
    }
    if (name == "NORMALIZE") {
        int32_t column = single("NORMALIZE requires 1 argument: column");
        core::types::printLine("[NORMALIZE] Column: %d, Visible rows: %d", column, visibleCount);
        return formula::computeNormalize(columnNumbers(context, column));
    }
    if (name == "ZSCORE") {
        int32_t column = single("ZSCORE requires 1 argument: column");
        core::types::printLine("[ZSCORE] Column: %d, Visible rows: %d", column, visibleCount);
        return formula::computeZScore(columnNumbers(context, column));
    }
    if (name == "PERCENTILE") {
        if (args.size() != 2) fail("PERCENTILE requires 2 arguments: column, percentile");
        int32_t column = numericColumn(context, name, *args[0]);
        // The percentile must be a plain number node in the parsed tree; a column reference or a
        // nested call in its place is refused.
        if (args[1]->type != NodeType::Number) fail("Expected numeric value");
        double fraction = std::strtod(args[1]->value.c_str(), nullptr);
        core::types::printLine("[PERCENTILE] Column: %d, Percentile: %.2f, Visible rows: %d", column, fraction,
                               visibleCount);
        return formula::computePercentile(columnNumbers(context, column), fraction);
    }
    if (name == "RANK") {
        int32_t column = single("RANK requires 1 argument: column");
        core::types::printLine("[RANK] Column: %d, Visible rows: %d", column, visibleCount);
        return formula::computeRank(columnNumbers(context, column));
    }
    if (name == "DISTANCE") {
        if (args.empty()) fail("DISTANCE requires at least 1 column argument");
        std::vector<std::vector<double>> columns;
        // Each argument is checked and read in turn, so an invalid later column ends the call with
        // an exception after the earlier ones were read. The vectors share one length, the number
        // of visible rows.
        for (const auto& arg : args) columns.push_back(columnNumbers(context, numericColumn(context, name, *arg)));
        core::types::printLine("[DISTANCE] Computing distance for %d columns, %d visible rows",
                               static_cast<int>(columns.size()), visibleCount);
        return formula::computeDistance(columns);
    }
    fail("Unknown column function: " + name);
}

// Computes the entry's results; the caller holds the writer side.
void computeResults(SpreadsheetWrapper& w, FormulaColumnCell& cell) {
    // These checks come first because the sheet is dereferenced right after them. Everything that
    // can fail in the parse or in dispatch happens before the first field of the cell is written.
    if (!w.spreadsheet) fail("No spreadsheet loaded");
    if (!w.activeSheet) fail("No active sheet");
    storage::Sheet& sheet = *w.activeSheet;
    ASTNode root = formula::FormulaParser().parse(cell.formula);
    if (root.type != NodeType::Function) fail("Formula Column must be a function call");
    std::string name = root.value;
    // dispatch compares upper-case names, so =zscore(C1) and =ZSCORE(C1) select the same function.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    core::types::printLine("[FormulaColumn] Evaluating function: %s", name.c_str());

    ComputeContext context{sheet, sheetRowCount(sheet), {}};
    std::vector<double> results;
    std::vector<bool> notAvailable;
    // With no rows, or none visible, the function is not called and both vectors stay empty.
    // Column arguments are then not checked either, and the cell still ends up marked as computed.
    if (context.rowCount > 0) {
        context.visible = visibleRowsFor(w, context.rowCount);
        core::types::printLine("[FormulaColumn] Total rows: %d, Visible rows: %d", static_cast<int>(context.rowCount),
                               static_cast<int>(context.visible.size()));
        if (context.visible.empty()) {
            core::types::printLine("[FormulaColumn] No visible rows after filtering");
        } else {
            std::vector<CellValue> values = dispatch(context, name, root);
            // Results are sized by sheet row, not by visible row. With 5 rows and rows 1, 3 and 4
            // visible, values[1] lands in results[3], while rows 0 and 2 stay NaN with
            // notAvailable false.
            results.assign(static_cast<size_t>(context.rowCount), std::numeric_limits<double>::quiet_NaN());
            notAvailable.assign(static_cast<size_t>(context.rowCount), false);
            for (size_t k = 0; k < values.size() && k < context.visible.size(); ++k) {
                auto row = static_cast<size_t>(context.visible[k]);
                if (values[k].type() == CellType::Number)
                    results[row] = values[k].toNumber();
                else
                    notAvailable[row] = true;
            }
        }
    }
    cell.results = std::move(results);
    cell.notAvailable = std::move(notAvailable);
    // The sheet's identity and data version are recorded with the results so that needsCompute can
    // detect a switch of sheet or an edit. The caller's exclusive lock is held from reading the
    // rows up to this point.
    cell.dirty = false;
    cell.computedForSheet = &sheet;
    cell.computedAtVersion = sheet.getDataVersion();
}

// Results are fresh only if they are not dirty, not empty, and were made for the active sheet at
// its current data version. Empty results count as stale, so a column without visible rows is
// computed again on each request. Without an active sheet the answer is true, which leads to
// computeResults and its error message instead of an old value.
bool needsCompute(SpreadsheetWrapper& w, const FormulaColumnCell& cell) {
    if (cell.dirty || cell.results.empty()) return true;
    if (!w.activeSheet) return true;
    return cell.computedForSheet != w.activeSheet.get() || cell.computedAtVersion != w.activeSheet->getDataVersion();
}

using Writer = std::unique_lock<HandleLock>;

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

}  // namespace

namespace spreadsheet::c_api {

// %g keeps six significant digits, so 1234567 becomes 1.23457e+06. notAvailable is tested first
// because the number kept for such a row is just the NaN filler.
std::string formulaColumnResultText(double number, bool notAvailable) {
    if (notAvailable) return "#N/A";
    char text[64];
    std::snprintf(text, sizeof text, "%g", number);
    return text;
}

}  // namespace spreadsheet::c_api

extern "C" {

int32_t ss_formula_column_set(SS_Spreadsheet* handle, int32_t column, const char* formula) {
    if (!handle || !formula) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = wrapperOf(handle);
    return runLocked<Writer>(wrapper, SS_ERROR_NOT_INITIALIZED, "", [&] {
        // Both text checks precede any change, so a refused formula leaves the column's previous
        // entry in place.
        if (!isValidUtf8Text(formula)) return invalidUtf8(wrapper);
        std::string text(formula);
        if (text.empty() || text[0] != '=') {
            storeError(wrapper, SS_ERROR_INVALID_FORMAT, "Formula must start with =");
            return static_cast<int32_t>(SS_ERROR_INVALID_FORMAT);
        }
        auto& w = *wrapper;
        FormulaColumnCell cell;
        cell.formula = text;
        cell.column = column;
        // Replacing the whole entry also drops the old formula's results. The new entry has none,
        // which makes needsCompute ask for a calculation at the next read.
        w.formulaColumnCells[column] = std::move(cell);
        ++w.formulaColumnVersion;
        if (w.formulaHistory) {
            // The history gets a generated name such as Column_3, or an empty one when no sheet is
            // active.
            std::string name = w.spreadsheet && w.activeSheet ? "Column_" + std::to_string(column) : std::string();
            w.formulaHistory->addFormulaColumnFormula(column, name, text, "", "column_formula");
        }
        core::types::printLine("[FormulaColumn] Set formula for column %d: %s", column, text.c_str());
        return static_cast<int32_t>(SS_OK);
    });
}

// Brings the column's results up to date without returning them; fresh results are left alone, so
// repeated calls are cheap. A missing formula is reported before any computing starts.
int32_t ss_formula_column_calculate_all(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = wrapperOf(handle);
    return runLocked<Writer>(wrapper, SS_ERROR_NOT_INITIALIZED, "", [&] {
        auto found = wrapper->formulaColumnCells.find(column);
        if (found == wrapper->formulaColumnCells.end()) {
            storeError(wrapper, SS_ERROR_NO_TYPE_SPEC, "No formula set for this column");
            return static_cast<int32_t>(SS_ERROR_NO_TYPE_SPEC);
        }
        if (needsCompute(*wrapper, found->second)) {
            FormulaColumnCell computed = found->second;  // a failure keeps the entry as it was
            computeResults(*wrapper, computed);
            found->second = std::move(computed);
            core::types::printLine("[FormulaColumn] Calculated %d results for column %d",
                                   static_cast<int>(found->second.results.size()), column);
        }
        return static_cast<int32_t>(SS_OK);
    });
}

// Tries the shared lock first so that readers of fresh results do not block one another, and falls
// back to the exclusive lock only when there is something to compute or report.
int32_t ss_formula_column_get_cell(SS_Spreadsheet* handle, int32_t column, int32_t row, char* buffer,
                                   int32_t bufferSize) {
    if (!handle || !buffer) return SS_ERROR_NULL_POINTER;
    if (bufferSize < 1) return SS_ERROR_INVALID_RANGE;
    if (column < 0 || row < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = wrapperOf(handle);
    // Copies the kept result of the row out; the caller holds either side.
    auto answer = [&](const FormulaColumnCell& cell) {
        // The results are indexed by sheet row, so hidden rows within the sheet still answer, with
        // the NaN text. Empty results make every row out of bounds.
        if (static_cast<size_t>(row) >= cell.results.size()) {
            storeError(wrapper, SS_ERROR_OUT_OF_BOUNDS, "Row index out of bounds");
            return static_cast<int32_t>(SS_ERROR_OUT_OF_BOUNDS);
        }
        std::string text = formulaColumnResultText(cell.results[static_cast<size_t>(row)],
                                                   cell.notAvailable[static_cast<size_t>(row)]);
        // The terminating NUL needs a byte as well: "#N/A" has 4 characters and requires a
        // bufferSize of at least 5.
        if (text.size() >= static_cast<size_t>(bufferSize)) {
            storeError(wrapper, SS_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
            return static_cast<int32_t>(SS_ERROR_BUFFER_TOO_SMALL);
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<int32_t>(SS_OK);
    };
    auto missing = [&] {
        storeError(wrapper, SS_ERROR_NO_TYPE_SPEC, "No formula set for this column");
        return static_cast<int32_t>(SS_ERROR_NO_TYPE_SPEC);
    };
    {
        std::shared_lock<HandleLock> reader(wrapper->dataLock);
        auto found = wrapper->formulaColumnCells.find(column);
        if (found != wrapper->formulaColumnCells.end() && !needsCompute(*wrapper, found->second)) {
            clearError(wrapper);
            return answer(found->second);
        }
    }
    // The results must be computed: the writer side for the whole rest of the call.
    return runLocked<Writer>(wrapper, SS_ERROR_NOT_INITIALIZED, "", [&] {
        // The shared lock was released before this one was taken, so another thread may have
        // cleared, replaced or computed the entry meanwhile. The lookup and the freshness test are
        // therefore repeated.
        auto found = wrapper->formulaColumnCells.find(column);
        if (found == wrapper->formulaColumnCells.end()) return missing();
        if (needsCompute(*wrapper, found->second)) {
            FormulaColumnCell computed = found->second;
            computeResults(*wrapper, computed);
            found->second = std::move(computed);
        }
        return answer(found->second);
    });
}

// Clearing a column that has no formula succeeds, and the version then stays as it was. The
// column's formula history is not touched.
int32_t ss_formula_column_clear(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = wrapperOf(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    clearError(wrapper);
    if (wrapper->formulaColumnCells.erase(column) != 0) {
        ++wrapper->formulaColumnVersion;
        core::types::printLine("[FormulaColumn] Cleared formula for column %d", column);
    }
    return SS_OK;
}

// Unlike the single clear, this raises the version even when there was nothing to remove.
int32_t ss_formula_column_clear_all(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = wrapperOf(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    clearError(wrapper);
    // The count is taken before the map is emptied, since the log line needs it afterwards.
    auto count = static_cast<int>(wrapper->formulaColumnCells.size());
    wrapper->formulaColumnCells.clear();
    ++wrapper->formulaColumnVersion;
    core::types::printLine("[FormulaColumn] Cleared all formulas (%d columns)", count);
    return SS_OK;
}

// Reports only whether an entry is stored, without computing it, so a formula that cannot be
// evaluated still answers 1.
int32_t ss_formula_column_has_formula(SS_Spreadsheet* handle, int32_t column, int32_t* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = wrapperOf(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    clearError(wrapper);
    *out = wrapper->formulaColumnCells.contains(column) ? 1 : 0;
    return SS_OK;
}

}  // extern "C"
