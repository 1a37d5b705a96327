#pragma once
// Evaluation of cell formulas against a sheet. Formula errors are values
// (#DIV/0-style error values flow through operators and functions); a
// reference to a cell that holds a formula yields that formula's result.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/functions.h"
#include "spreadsheet/formula/parser.h"
#include "spreadsheet/formula/sheet_view.h"

namespace spreadsheet::services::data {

using RowFilter = std::function<bool(int64_t row)>;
using ValidationCallback = std::function<bool(const core::types::CellValue&)>;

// Nested evaluation (tree levels, through referenced formulas too) deeper
// than this ends the formula with the VALUE error instead of exhausting the stack.
inline constexpr int kMaxEvaluationDepth = 4096;

// The state of one evaluate call.
class EvaluationContext {
public:
    EvaluationContext(formula::FormulaSheetView& sheet, const core::types::CellAddress& cell, RowFilter rowFilter)
        : sheet(sheet), cell(cell), rowFilter(std::move(rowFilter)) {}
    virtual ~EvaluationContext() = default;

    // The row filter's answer; true when there is none.
    virtual bool isRowVisible(int64_t row) const;
    virtual bool isEvaluating(const core::types::CellAddress& address) const;
    virtual void markEvaluating(const core::types::CellAddress& address);
    virtual void unmarkEvaluating(const core::types::CellAddress& address);

    formula::FormulaSheetView& sheet;
    // Cells whose formulas are being evaluated, by A1 text.
    std::unordered_map<std::string, core::types::CellAddress> evaluating;
    core::types::CellAddress cell;
    RowFilter rowFilter;
    // Results of referenced formula cells already computed in this call.
    std::unordered_map<core::types::CellAddress, core::types::CellValue> computed;
    int depth = 0;
};

class FormulaEvaluator {
public:
    FormulaEvaluator() = default;
    virtual ~FormulaEvaluator() = default;

    virtual void setRowFilter(RowFilter predicate) { rowFilter = std::move(predicate); }

    // Evaluates the formula as the formula of `cell`. A text that does not
    // begin with "=" comes back as text. Raises only the parser's first-token
    // error; every other failure is an error value (a cycle gives CYCLE).
    virtual core::types::CellValue evaluate(std::string_view formula, formula::FormulaSheetView& sheet,
                                            const core::types::CellAddress& cell);

    // Stored for the sheet's validation hook, replacing an earlier one.
    void setValidationCallback(ValidationCallback callback) { validationCallback = std::move(callback); }

    formula::FormulaParser parser;
    formula::FunctionLibrary library;
    RowFilter rowFilter;
    ValidationCallback validationCallback;

private:
    core::types::CellValue evaluateNode(const formula::ASTNode& node, EvaluationContext& context);
    core::types::CellValue evaluateChain(const formula::ASTNode& node, EvaluationContext& context);
    core::types::CellValue evaluateFunction(const formula::ASTNode& node, EvaluationContext& context);
    core::types::CellValue evaluateUnary(const formula::ASTNode& node, EvaluationContext& context);
    void appendRange(const std::string& rangeText, EvaluationContext& context,
                     std::vector<core::types::CellValue>& out);
    // The value a formula reads from a cell: a formula cell's result, else the stored value.
    core::types::CellValue cellValue(const core::types::CellAddress& address, EvaluationContext& context);
};

}  // namespace spreadsheet::services::data
