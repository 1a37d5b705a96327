#pragma once
// Evaluation of cell formulas against a sheet. Formula errors are values
// (#DIV/0-style error values flow through operators and functions); a
// reference to a cell that holds a formula yields that formula's result.
//
// Formulas are parsed once into flat programs and evaluated without
// recursion: a formula that reads formula cells whose results are not known
// yet has those computed first, on an explicit stack, so a chain of any
// length evaluates. When the sheet keeps results between reads (see
// FormulaSheetView::resultCache), only results marked stale are computed again.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/formula_program.h"
#include "spreadsheet/formula/formula_results.h"
#include "spreadsheet/formula/functions.h"
#include "spreadsheet/formula/parser.h"
#include "spreadsheet/formula/sheet_view.h"

namespace spreadsheet::services::data {

using RowFilter = std::function<bool(int64_t row)>;
using ValidationCallback = std::function<bool(const core::types::CellValue&)>;

// The state of one evaluate call.
class EvaluationContext {
public:
    EvaluationContext(formula::FormulaSheetView& sheet, const core::types::CellAddress& cell, RowFilter rowFilter,
                      formula::FormulaResults& results)
        : sheet(sheet), cell(cell), rowFilter(std::move(rowFilter)), results(results) {}
    virtual ~EvaluationContext() = default;

    // The row filter's answer; true when there is none.
    virtual bool isRowVisible(int64_t row) const;
    // Whether the cell's formula is being computed (reading it again is a cycle).
    virtual bool isEvaluating(const core::types::CellAddress& address) const;
    virtual void markEvaluating(const core::types::CellAddress& address);
    virtual void unmarkEvaluating(const core::types::CellAddress& address);

    formula::FormulaSheetView& sheet;
    // Cells marked by hand that hold no kept result (formula cells being
    // computed are marked in their results).
    std::unordered_set<core::types::CellAddress> evaluating;
    core::types::CellAddress cell;
    RowFilter rowFilter;
    // Results of formula cells: the sheet's kept ones, or this call's own.
    formula::FormulaResults& results;
};

class FormulaEvaluator {
public:
    FormulaEvaluator() = default;
    virtual ~FormulaEvaluator() = default;

    // While a row filter is set, results are computed for each call and not
    // kept: the filter may answer differently from one call to the next.
    virtual void setRowFilter(RowFilter predicate) { rowFilter = std::move(predicate); }

    // Evaluates the formula as the formula of `cell`. A text that does not
    // begin with "=" comes back as text. Raises only the parser's first-token
    // error; every other failure is an error value (a cycle gives CYCLE).
    virtual core::types::CellValue evaluate(std::string_view formula, formula::FormulaSheetView& sheet,
                                            const core::types::CellAddress& cell);
    // The same for the formula text stored at `cell` (the caller has read it there).
    core::types::CellValue evaluateStored(std::string_view formula, formula::FormulaSheetView& sheet,
                                          const core::types::CellAddress& cell);
    // The kept result of the formula stored at `cell` when it is current;
    // nothing when it has to be evaluated.
    std::optional<core::types::CellValue> keptResult(formula::FormulaSheetView& sheet,
                                                     const core::types::CellAddress& cell);

    // Stored for the sheet's validation hook, replacing an earlier one.
    void setValidationCallback(ValidationCallback callback) { validationCallback = std::move(callback); }

    formula::FormulaParser parser;
    const formula::FunctionLibrary& library = formula::FunctionLibrary::builtIn();
    RowFilter rowFilter;
    ValidationCallback validationCallback;

private:
    friend class Evaluation;
    // Working lists of evaluations, kept to spare allocations on each call.
    struct Scratch {
        std::vector<core::types::CellAddress> stack;
        std::vector<core::types::CellAddress> missing;
        std::vector<core::types::CellValue> values;
        std::vector<size_t> calls;
        std::string formulaText;
    };
    // Where results are kept for this call: the sheet's, or `own` (made
    // here) when the sheet keeps none or a row filter is set.
    formula::FormulaResults& resultsFor(formula::FormulaSheetView& sheet,
                                        std::optional<formula::FormulaResults>& own);
    core::types::CellValue evaluateStoredLocked(std::string_view formula, formula::FormulaSheetView& sheet,
                                                const core::types::CellAddress& cell);

    // Reads of a sheet may run side by side (readers share the sheet's
    // lock), and evaluating writes kept results and the working lists: one
    // evaluation at a time.
    std::mutex mutex_;
    Scratch scratch_;
    // The kept form of a formula cell's text: a program to run, or a final value.
    formula::FormulaResults::Entry entryFor(const std::string& text) const;
};

}  // namespace spreadsheet::services::data
