// The formula row (one aggregate formula per column, computed over the rows
// the filters leave visible and cached until the table changes) and the
// header-row judgement of the active sheet.

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/formula/functions.h"
#include "spreadsheet/formula/parser.h"
#include "spreadsheet/formula/running_aggregate.h"
#include "spreadsheet/services/data/formula_evaluator.h"
#include "spreadsheet/services/data/range_aggregate.h"
#include "spreadsheet/services/formula/formula_history.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;
using core::types::ErrorType;
using formula::ASTNode;
using formula::NodeType;

namespace {

// The header-row tests, and the holds of the lock after the first one in a
// calculation, leave the last error as it was.
constexpr bool kKeepError = true;

// Rows of a column an aggregate reads under one hold of the reader side
// (some milliseconds of a column scan): an edit waits for no more.
constexpr uint64_t kSliceRows = 262144;

// Names that make a formula an aggregate, each directly followed by "(".
constexpr std::string_view kAggregatePrefixes[] = {
    "SUM(",   "AVG(",    "AVERAGE(", "COUNT(",   "MAX(",     "MIN(",    "VARIANCE(", "VAR(",
    "STDEV(", "STDDEV(", "MEDIAN(",  "CORREL(",  "PEARSON(", "SLOPE(",  "INTERCEPT(", "RSQ(",
};

void aggregateLog(const std::string& line) { logLine("[evaluateAggregateFormula] " + line); }

bool isAggregateFormula(const std::string& formula) {
    std::string body = services::persistence::toUpperAscii(formula::trimFormulaSpace(formula));
    if (!body.empty() && body.front() == '=') body = std::string(formula::trimFormulaSpace(body.substr(1)));
    return std::any_of(std::begin(kAggregatePrefixes), std::end(kAggregatePrefixes),
                       [&](std::string_view prefix) { return body.starts_with(prefix); });
}

// What the formula row shows for a value.
std::string resultText(const CellValue& value) { return value.isError() ? "#ERROR" : value.toString(); }

// One side of a range such as "B12": upper-case letters, then the 1-based
// row. Rows past `rowLimit` (the rows the sheet can reach) are taken as its
// last one.
struct RangeCorner {
    int32_t column = 0;
    int32_t row = 0;
};

std::optional<RangeCorner> parseCorner(std::string_view text, uint64_t rowLimit) {
    text = formula::trimFormulaSpace(text);
    size_t letters = 0;
    while (letters < text.size() && text[letters] >= 'A' && text[letters] <= 'Z') ++letters;
    if (letters == 0 || letters > 3 || letters == text.size()) return std::nullopt;
    const auto lastRow = static_cast<int64_t>(std::min(rowLimit, storage::Sheet::kAddressableRows));
    int64_t row = 0;
    for (size_t i = letters; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        row = std::min<int64_t>(row * 10 + (text[i] - '0'), lastRow);
    }
    if (row < 1) return std::nullopt;
    int64_t column = 0;
    for (size_t i = 0; i < letters; ++i) column = column * 26 + (text[i] - 'A' + 1);
    if (column > static_cast<int64_t>(storage::Sheet::kMaxColumns)) return std::nullopt;
    return RangeCorner{static_cast<int32_t>(column - 1), static_cast<int32_t>(row - 1)};
}

// The source text of each argument of the call that makes up `body` (a
// formula without its "="), cut at the call's own commas; the lexer skips
// commas inside strings and nested calls.
std::vector<std::string> argumentTexts(const std::string& body) {
    std::vector<std::string> arguments;
    formula::Lexer lexer(body);
    int depth = 0;
    size_t start = 0;
    for (formula::FormulaToken token = lexer.currentToken(); token.type != formula::TokenType::Eof;
         token = lexer.advance()) {
        if (token.type == formula::TokenType::LeftParen) {
            if (++depth == 1) start = token.position + 1;
        } else if (token.type == formula::TokenType::RightParen) {
            if (--depth == 0) {
                arguments.push_back(body.substr(start, token.position - start));
                break;
            }
        } else if (token.type == formula::TokenType::Comma && depth == 1) {
            arguments.push_back(body.substr(start, token.position - start));
            start = token.position + 1;
        }
    }
    return arguments;
}

// What an aggregate works on, argument by argument: blocks of cells are
// read when the aggregate runs, never gathered.
struct AggregateInput {
    std::vector<services::data::AggregateSource> sources;
    // A range with a visible row, or an argument that is not a range.
    bool anyTarget = false;
};

// The first row of [first, last] the filter leaves visible. Each row looked
// at in vain is a hidden one, so the search ends after at most as many rows
// as the filter hides.
std::optional<uint64_t> firstVisibleRow(api::services::FilterService* filter, uint64_t first, uint64_t last) {
    if (!filter || !filter->anyRowHidden()) return first;
    for (uint64_t row = first; row <= last; ++row)
        if (filter->isRowVisible(row)) return row;
    return std::nullopt;
}

// Adds the block of a range such as "B2:C40" (every column of it, its
// visible rows). Rows the sheet cannot reach are cut off.
bool addRange(SpreadsheetWrapper* wrapper, const std::string& text, AggregateInput& input) {
    aggregateLog("RangeRef detected, parsing range...");
    auto& sheet = *wrapper->activeSheet;
    const uint64_t rowLimit = sheet.getRowLimit();
    size_t colon = text.find(':');
    std::optional<RangeCorner> first =
        colon == std::string::npos ? std::nullopt : parseCorner(std::string_view(text).substr(0, colon), rowLimit);
    std::optional<RangeCorner> second =
        colon == std::string::npos ? std::nullopt : parseCorner(std::string_view(text).substr(colon + 1), rowLimit);
    aggregateLog(std::string("Range parse isValid: ") + (first && second ? "true" : "false"));
    if (!first || !second) {
        aggregateLog("ERROR: Range parse failed");
        return false;
    }
    services::data::CellBlock block;
    block.firstRow = static_cast<uint64_t>(std::min(first->row, second->row));
    block.lastRow = static_cast<uint64_t>(std::max(first->row, second->row));
    block.firstColumn = static_cast<uint64_t>(std::min(first->column, second->column));
    block.lastColumn = static_cast<uint64_t>(std::max(first->column, second->column));
    aggregateLog("Range rows count: " + std::to_string(block.lastRow - block.firstRow + 1));
    aggregateLog("Columns: " + core::types::columnIndexToLetters(block.firstColumn) + " to " +
                 core::types::columnIndexToLetters(block.lastColumn));
    std::optional<uint64_t> visible = firstVisibleRow(wrapper->filterService.get(), block.firstRow, block.lastRow);
    if (!visible) {
        aggregateLog("Filtered " + std::to_string(block.lastRow - block.firstRow + 1) + " rows → 0 visible");
        return true;
    }
    aggregateLog("First visible row: " + std::to_string(*visible + 1));
    input.sources.push_back({block, CellValue()});
    input.anyTarget = true;
    return true;
}

// A formula-row formula before the table's rows are read: its value, or an
// aggregate still to be run over blocks of cells (without the rows
// `leftOut`, ascending, whose cells are among its sources as values).
struct PreparedFormula {
    PreparedFormula(CellValue value, std::optional<services::data::AggregateRun> run,
                    std::vector<uint64_t> leftOut = {})
        : value(std::move(value)), run(std::move(run)), leftOut(std::move(leftOut)) {}
    CellValue value;
    std::optional<services::data::AggregateRun> run;
    std::vector<uint64_t> leftOut;
};

// The rows the filters leave visible, as the row test of an aggregate; the
// test holds the handle's filter service, so it is taken anew under each
// hold of the data lock.
services::data::RowTest visibleRowTest(SpreadsheetWrapper* wrapper) {
    auto* filter = wrapper->filterService.get();
    if (!filter || !filter->anyRowHidden()) return {};
    return [filter](uint64_t row) { return filter->isRowVisible(row); };
}

// The row test of an aggregate that leaves out the rows `leftOut` besides.
services::data::RowTest rowTestWithout(services::data::RowTest visible, const std::vector<uint64_t>& leftOut) {
    if (leftOut.empty()) return visible;
    return [visible = std::move(visible), &leftOut](uint64_t row) {
        return (!visible || visible(row)) && !std::binary_search(leftOut.begin(), leftOut.end(), row);
    };
}

// While edits are queued during a save, an aggregate counts the pending
// cells of its blocks with their queued values, as readers are shown them:
// the visible rows holding one are left out of the blocks (`leftOut`) and
// every non-empty cell of the blocks in those rows, queued or stored, comes
// among the sources as a value of its own.
void countPendingCells(SpreadsheetWrapper* wrapper, std::vector<services::data::AggregateSource>& sources,
                       std::vector<uint64_t>& leftOut) {
    int32_t firstColumn = std::numeric_limits<int32_t>::max(), lastColumn = -1;
    for (const auto& source : sources) {
        if (!source.block) continue;
        firstColumn = std::min(firstColumn, static_cast<int32_t>(source.block->firstColumn));
        lastColumn = std::max(lastColumn, static_cast<int32_t>(source.block->lastColumn));
    }
    const std::vector<QueuedCell> pending = queuedCellsOf(wrapper, firstColumn, lastColumn);
    if (pending.empty()) return;
    const services::data::RowTest visible = visibleRowTest(wrapper);
    const auto inBlock = [](const services::data::CellBlock& block, uint64_t row, uint64_t column) {
        return row >= block.firstRow && row <= block.lastRow && column >= block.firstColumn &&
               column <= block.lastColumn;
    };
    for (const QueuedCell& cell : pending) {
        const auto row = static_cast<uint64_t>(cell.row);
        if (visible && !visible(row)) continue;
        const bool inAny = std::any_of(sources.begin(), sources.end(), [&](const auto& source) {
            return source.block && inBlock(*source.block, row, static_cast<uint64_t>(cell.column));
        });
        if (inAny && (leftOut.empty() || leftOut.back() != row)) leftOut.push_back(row);
    }
    if (leftOut.empty()) return;
    const size_t given = sources.size();
    size_t next = 0;  // the pending cells are in row-major order, as the rows left out
    for (uint64_t row : leftOut) {
        const size_t rowStart = next;
        while (next < pending.size() && static_cast<uint64_t>(pending[next].row) == row) ++next;
        for (size_t i = 0; i < given; ++i) {
            if (!sources[i].block) continue;
            const services::data::CellBlock block = *sources[i].block;
            if (row < block.firstRow || row > block.lastRow) continue;
            for (uint64_t column = block.firstColumn; column <= block.lastColumn; ++column) {
                CellValue value;
                auto queued = std::find_if(pending.begin() + static_cast<std::ptrdiff_t>(rowStart),
                                           pending.begin() + static_cast<std::ptrdiff_t>(next),
                                           [&](const QueuedCell& cell) { return cell.column == static_cast<int32_t>(column); });
                if (queued != pending.begin() + static_cast<std::ptrdiff_t>(next)) {
                    value = queued->value;
                } else {
                    value = wrapper->activeSheet->getCellValue(
                        CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column)));
                }
                if (!value.isEmpty()) sources.push_back({std::nullopt, std::move(value)});
            }
        }
    }
}

// An aggregate such as =SUM(B2:B9, C2:C9, 10): every argument counts; a range
// over its visible rows, anything else evaluated once as a formula of row 0
// of `column`. Reads the sheet only (either side of the data lock); the
// ranges' cells are left to the run.
PreparedFormula prepareAggregate(SpreadsheetWrapper* wrapper, const std::string& stored, int32_t column) {
    aggregateLog("START");
    aggregateLog("Formula: " + stored);
    std::string body(formula::trimFormulaSpace(stored));
    if (!body.empty() && body.front() == '=') body = std::string(formula::trimFormulaSpace(body.substr(1)));
    formula::FormulaParser parser;
    ASTNode root = parser.parse(body);
    aggregateLog("AST type: " + std::to_string(static_cast<int32_t>(root.type)));
    if (root.type != NodeType::Function) {
        aggregateLog("ERROR: Not a function, returning VALUE error");
        return {CellValue::error(ErrorType::VALUE), std::nullopt};
    }
    const std::string name = services::persistence::toUpperAscii(root.value);
    aggregateLog("Function name: " + name);
    if (root.children.empty()) {
        aggregateLog("ERROR: No children, returning VALUE error");
        return {CellValue::error(ErrorType::VALUE), std::nullopt};
    }
    aggregateLog("Children count: " + std::to_string(root.children.size()));
    aggregateLog("First child type: " + std::to_string(static_cast<int32_t>(root.children[0]->type)));
    aggregateLog("First child value: " + root.children[0]->value);

    std::vector<std::string> texts = argumentTexts(body);
    if (texts.size() != root.children.size()) {
        aggregateLog("ERROR: Arguments could not be separated, returning VALUE error");
        return {CellValue::error(ErrorType::VALUE), std::nullopt};
    }
    auto& sheet = *wrapper->activeSheet;
    AggregateInput input;
    for (size_t i = 0; i < texts.size(); ++i) {
        const ASTNode& argument = *root.children[i];
        if (argument.type == NodeType::Range) {
            if (!addRange(wrapper, argument.value, input)) return {CellValue::error(ErrorType::VALUE), std::nullopt};
            continue;
        }
        aggregateLog(argument.type == NodeType::CellRef ? "CellRef detected" : "Other expression type");
        aggregateLog("Inner expression: " + std::string(formula::trimFormulaSpace(texts[i])));
        storage::SheetFormulaView view(sheet);
        CellValue value = sheet.getFormulaEvaluator()->evaluate("=" + texts[i], view, CellAddress(0, column));
        input.sources.push_back({std::nullopt, std::move(value)});
        input.anyTarget = true;
    }
    if (!input.anyTarget) {
        aggregateLog("ERROR: No target rows!");
        return {CellValue::fromInteger(0), std::nullopt};
    }
    if (std::optional<formula::AggregateKind> kind = formula::aggregateKindOf(name)) {
        std::vector<uint64_t> leftOut;
        countPendingCells(wrapper, input.sources, leftOut);
        return {CellValue(), services::data::AggregateRun(*kind, std::move(input.sources)), std::move(leftOut)};
    }
    // The two-column statistics have no form over one list of values: the
    // library names them without the cells being read.
    CellValue result = formula::FunctionLibrary::builtIn().call(name, {});
    aggregateLog("Function result: " + result.toString());
    aggregateLog("END");
    return {result, std::nullopt};
}

// The cached text of the column, when it can be answered without computing:
// the empty text without formula, the result while it is current. While
// edits are queued the row's cache holds the table as stored: the result
// worked out over the table as shown answers instead, while it holds.
std::optional<std::string> cachedAnswer(SpreadsheetWrapper* wrapper, int32_t column) {
    auto found = wrapper->formulaRowCells.find(column);
    if (found == wrapper->formulaRowCells.end()) return std::string();
    const FormulaRowCell& cell = found->second;
    ExportEdits& edits = wrapper->exportEdits;
    if (edits.queued.load()) {
        std::lock_guard<std::mutex> guard(edits.queueMutex);
        auto shown = edits.shownResults.find(column);
        if (shown == edits.shownResults.end()) return std::nullopt;
        const ExportEdits::ShownResult& result = shown->second;
        const bool holds = result.formula == cell.formula && result.version == wrapper->formulaRowVersion &&
                           result.staleMarks == wrapper->formulaRowStaleMarks && result.changes == edits.changes;
        if (holds) return resultText(result.value);
        return std::nullopt;
    }
    if (!cell.needsRecalc && !cell.cachedResult.isEmpty()) return resultText(cell.cachedResult);
    return std::nullopt;
}

// A formula-row formula made ready to compute; reads the sheet only.
PreparedFormula prepareFormula(SpreadsheetWrapper* wrapper, const std::string& formula, int32_t column) {
    if (isAggregateFormula(formula)) return prepareAggregate(wrapper, formula, column);
    storage::SheetFormulaView view(*wrapper->activeSheet);
    return {wrapper->activeSheet->getFormulaEvaluator()->evaluate(formula, view, CellAddress(0, column)), std::nullopt};
}

// What a computation of a column's formula started from: a result belongs
// in the row only while the formula row and the table are still as they were.
// `queueChanges` is not 0 when it was worked out over edits queued during a save.
struct ComputedFrom {
    std::string formula;
    int32_t version = 0;
    uint64_t staleMarks = 0;
    uint64_t queueChanges = 0;
};

ComputedFrom computedFromNow(SpreadsheetWrapper* wrapper, int32_t column) {
    return {wrapper->formulaRowCells.at(column).formula, wrapper->formulaRowVersion, wrapper->formulaRowStaleMarks,
            queuedChanges(wrapper)};
}

bool stillAsItWas(SpreadsheetWrapper* wrapper, int32_t column, const ComputedFrom& state) {
    auto found = wrapper->formulaRowCells.find(column);
    return found != wrapper->formulaRowCells.end() && found->second.formula == state.formula &&
           wrapper->formulaRowVersion == state.version && wrapper->formulaRowStaleMarks == state.staleMarks &&
           queuedChanges(wrapper) == state.queueChanges;
}

// Keeps a result worked out over queued edits until they change or are
// made, under the reader side (a save holds the table); true when it still
// held.
bool keepShownResult(SpreadsheetWrapper* wrapper, int32_t column, const ComputedFrom& from, const CellValue& value) {
    if (!stillAsItWas(wrapper, column, from)) return false;
    ExportEdits& edits = wrapper->exportEdits;
    std::lock_guard<std::mutex> guard(edits.queueMutex);
    if (edits.changes != from.queueChanges) return false;
    edits.shownResults[column] = {from.formula, from.version, from.staleMarks, from.queueChanges, value};
    return true;
}

// The column name a formula-row formula is remembered under: the text in
// row 0 of the column, when there is one.
std::string headerNameOf(SpreadsheetWrapper* wrapper, int32_t column) {
    auto& sheet = wrapper->activeSheet;
    if (!sheet || column > sheet->getDataRange().end.column.value) return {};
    CellValue value = sheet->getCellValue(CellAddress(0, column));
    return value.isText() ? value.toString() : std::string();
}

// ---- header row

bool isFilled(const CellValue& value) { return value.type() != CellType::Empty; }

// The stored value of a cell (formulas not evaluated).
CellValue storedValue(storage::Sheet& sheet, int32_t row, int32_t column) {
    return sheet.getCell(CellAddress(row, column)).getValue();
}

// Text in row 0 over numbers in the rows below (at most ten of them).
bool looksLikeHeader(storage::Sheet& sheet) {
    const auto range = sheet.getDataRange();
    const int32_t lastRow = range.end.row.value;
    if (lastRow <= 0) return false;
    const int32_t sampleEnd = std::min(lastRow, 10);
    int64_t headerFilled = 0, headerText = 0, dataFilled = 0, dataNumbers = 0;
    for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column) {
        CellValue head = storedValue(sheet, 0, column);
        if (isFilled(head)) ++headerFilled;
        if (head.isText()) ++headerText;
        for (int32_t row = 1; row <= sampleEnd; ++row) {
            CellValue value = storedValue(sheet, row, column);
            if (!isFilled(value)) continue;
            ++dataFilled;
            if (value.isNumber()) ++dataNumbers;
        }
    }
    if (headerFilled == 0 || dataFilled == 0) return false;
    const double textShare = static_cast<double>(headerText) / static_cast<double>(headerFilled);
    const double numberShare = static_cast<double>(dataNumbers) / static_cast<double>(dataFilled);
    return (textShare > 0.0 && numberShare > 0.3) || textShare > 0.7;
}

}  // namespace

extern "C" {

int32_t ss_formula_row_set(SS_Spreadsheet* handle, int32_t column, const char* formula) {
    if (!handle || !formula) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<WriteGuard>(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to set formula row: ", [&] {
        if (!isValidUtf8Text(formula)) return invalidUtf8(wrapper);
        wrapper->formulaRowCells[column] = FormulaRowCell{formula, CellValue(), true, 0};
        ++wrapper->formulaRowVersion;
        if (wrapper->formulaHistory) {
            try {
                wrapper->formulaHistory->addFormulaRowFormula(column, headerNameOf(wrapper, column), formula, "", "");
            } catch (const std::exception& e) {
                logLine(std::string("[FormulaRow] Warning: Failed to add to history: ") + e.what());
            }
        }
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_formula_row_calculate(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t bufferSize) {
    if (!handle || !buffer) return SS_ERROR_NULL_POINTER;
    if (bufferSize < 1) return SS_ERROR_INVALID_RANGE;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    constexpr const char* kPrefix = "Failed to calculate formula row: ";
    const size_t capacity = static_cast<size_t>(bufferSize);
    // The result is computed under the reader side, beside the grid's reads
    // of the table, an aggregate's rows a slice per hold so that edits wait
    // for one slice at most. It goes into the row under the writer side once
    // computed. A change of the table or of the formula row meanwhile makes
    // the computation start again: the answer is always that of the row and
    // the table as they were when it went in.
    for (bool first = true;; first = false) {
        bool answered = false;
        ComputedFrom from;
        std::optional<PreparedFormula> prepared;
        int32_t code = runLocked<ReadGuard>(wrapper, SS_ERROR_OPERATION_FAILED, kPrefix, [&] {
            answered = true;
            if (std::optional<std::string> cached = cachedAnswer(wrapper, column)) {
                copyTextOut(buffer, capacity, *cached);
                return static_cast<int32_t>(SS_OK);
            }
            if (!wrapper->activeSheet) {
                copyTextOut(buffer, capacity, "#ERROR: No active sheet");
                return static_cast<int32_t>(SS_ERROR_NOT_INITIALIZED);
            }
            from = computedFromNow(wrapper, column);
            try {
                prepared = prepareFormula(wrapper, from.formula, column);
            } catch (const std::exception& e) {
                // The entry is left as it was.
                copyTextOut(buffer, capacity, std::string("#ERROR: ") + e.what());
                return static_cast<int32_t>(SS_OK);
            }
            answered = false;
            return static_cast<int32_t>(SS_OK);
        }, !first);
        if (answered || code != SS_OK) return code;
        bool current = true;
        while (current && prepared->run && !prepared->run->done()) {
            ReadGuard guard(wrapper->dataLock);
            current = stillAsItWas(wrapper, column, from);
            if (!current) break;
            try {
                prepared->run->step(*wrapper->activeSheet, rowTestWithout(visibleRowTest(wrapper), prepared->leftOut),
                                    kSliceRows);
            } catch (const std::exception& e) {
                copyTextOut(buffer, capacity, std::string("#ERROR: ") + e.what());
                return static_cast<int32_t>(SS_OK);
            }
        }
        if (!current) continue;
        if (prepared->run) {
            prepared->value = prepared->run->result();
            aggregateLog("Function result: " + prepared->value.toString());
            aggregateLog("END");
        }
        bool installed = false;
        if (from.queueChanges != 0) {
            // Over edits queued during a save: kept beside the row's cache
            // without waiting for the save; the edits once made mark the row
            // stale, and it is computed again over the table then.
            ReadGuard guard(wrapper->dataLock);
            if (!keepShownResult(wrapper, column, from, prepared->value)) continue;
            copyTextOut(buffer, capacity, resultText(prepared->value));
            return static_cast<int32_t>(SS_OK);
        }
        code = runLocked<WriteGuard>(wrapper, SS_ERROR_OPERATION_FAILED, kPrefix, [&] {
            if (!stillAsItWas(wrapper, column, from)) return static_cast<int32_t>(SS_OK);
            FormulaRowCell& cell = wrapper->formulaRowCells.at(column);
            cell.cachedResult = prepared->value;
            cell.needsRecalc = false;
            cell.lastEvaluatedMs = wallClockMs();
            copyTextOut(buffer, capacity, resultText(prepared->value));
            installed = true;
            return static_cast<int32_t>(SS_OK);
        }, kKeepError);
        if (installed || code != SS_OK) return code;
    }
}

int32_t ss_formula_row_get_result(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t bufferSize,
                                  int32_t* current) {
    if (!handle || !buffer || !current) return SS_ERROR_NULL_POINTER;
    if (bufferSize < 1) return SS_ERROR_INVALID_RANGE;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    *current = 0;
    return runLocked<ReadGuard>(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to get formula row result: ", [&] {
        std::optional<std::string> cached;
        if (wrapper->formulaRowCells.contains(column)) cached = cachedAnswer(wrapper, column);
        *current = cached ? 1 : 0;
        copyTextOut(buffer, static_cast<size_t>(bufferSize), cached.value_or(std::string()));
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_formula_row_get(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t bufferSize) {
    if (!handle || !buffer) return SS_ERROR_NULL_POINTER;
    if (bufferSize < 1) return SS_ERROR_INVALID_RANGE;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<ReadGuard>(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to get formula row: ", [&] {
        auto found = wrapper->formulaRowCells.find(column);
        copyTextOut(buffer, static_cast<size_t>(bufferSize),
                    found == wrapper->formulaRowCells.end() ? std::string() : found->second.formula);
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_formula_row_clear(SS_Spreadsheet* handle, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<WriteGuard>(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to clear formula row: ", [&] {
        wrapper->formulaRowCells.erase(column);
        ++wrapper->formulaRowVersion;
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_formula_row_clear_all(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<WriteGuard>(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to clear all formula rows: ", [&] {
        wrapper->formulaRowCells.clear();
        ++wrapper->formulaRowVersion;
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_formula_row_has_formula(SS_Spreadsheet* handle, int32_t column, int32_t* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<ReadGuard>(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to check formula row: ", [&] {
        *out = wrapper->formulaRowCells.contains(column) ? 1 : 0;
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_detect_header_row(SS_Spreadsheet* handle, int32_t* isHeader) {
    if (!handle || !isHeader) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    *isHeader = 0;
    return runLocked<ReadGuard>(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to detect header: ", [&] {
        if (wrapper->activeSheet && looksLikeHeader(*wrapper->activeSheet)) *isHeader = 1;
        return static_cast<int32_t>(SS_OK);
    }, kKeepError);
}

int32_t ss_get_first_data_row(SS_Spreadsheet* handle, int32_t* firstDataRow) {
    if (!handle || !firstDataRow) return SS_ERROR_NULL_POINTER;
    int32_t isHeader = 0;
    int32_t code = ss_detect_header_row(handle, &isHeader);
    if (code != SS_OK) return code;
    *firstDataRow = isHeader ? 1 : 0;
    return SS_OK;
}

int32_t ss_is_header_row(SS_Spreadsheet* handle, int32_t row, int32_t* isHeader) {
    if (!handle || !isHeader) return SS_ERROR_NULL_POINTER;
    if (row < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    *isHeader = 0;
    return runLocked<ReadGuard>(wrapper, SS_ERROR_OPERATION_FAILED, "Failed to check header row: ", [&] {
        if (!wrapper->activeSheet) return static_cast<int32_t>(SS_OK);
        auto& sheet = *wrapper->activeSheet;
        const auto range = sheet.getDataRange();
        if (row > range.end.row.value) return static_cast<int32_t>(SS_ERROR_OUT_OF_BOUNDS);
        int64_t filled = 0, text = 0;
        for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column) {
            CellValue value = storedValue(sheet, row, column);
            if (!isFilled(value)) continue;
            ++filled;
            if (value.isText()) ++text;
        }
        if (filled > 0 && text > filled / 2) *isHeader = 1;
        return static_cast<int32_t>(SS_OK);
    }, kKeepError);
}

}  // extern "C"
