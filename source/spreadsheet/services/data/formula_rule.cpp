/*
 * Checks a candidate cell value against a rule formula, and lets formulas read plain cell storage.
 * The check wraps the sheet in a temporary view that substitutes the candidate for one cell, then
 * evaluates the rule through that view. The result is reduced to accept or refuse.
 */
#include "spreadsheet/services/data/formula_rule.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace spreadsheet::services::data {

namespace {

using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;

// The sheet as formulas read it, except that one cell holds the candidate
// value and no formula.
class CandidateView : public formula::FormulaSheetView {
public:
    CandidateView(formula::FormulaSheetView& sheet, const CellAddress& cell, const CellValue& candidate)
        : sheet(sheet), cell(cell), candidate(candidate) {}

    CellValue getStoredValue(const CellAddress& address) override {
        return address == cell ? candidate : sheet.getStoredValue(address);
    }
    std::string getFormulaText(const CellAddress& address) override {
        return address == cell ? std::string() : sheet.getFormulaText(address);
    }
    std::optional<CellAddress> getLastUsedCell() override {
        std::optional<CellAddress> last = sheet.getLastUsedCell();
        if (candidate.isEmpty()) return last;
        if (!last) return cell;
        // Row and column grow separately: a last used cell of (9, 2) and a candidate at (4, 5)
        // give (9, 5).
        return CellAddress(std::max(last->row.value, cell.row.value), std::max(last->column.value, cell.column.value));
    }

private:
    formula::FormulaSheetView& sheet;
    CellAddress cell;
    // Held by reference, so the candidate must outlive the view.
    const CellValue& candidate;
};

}  // namespace

CellValue CellStorageFormulaView::getStoredValue(const CellAddress& address) {
    if (address.row.value < 0 || address.column.value < 0) return CellValue();
    return cells.getCell(address).getValue();
}

std::optional<CellAddress> CellStorageFormulaView::getLastUsedCell() {
    const auto [row, column] = cells.getUsedExtent();
    // An extent of (0, 0) can mean an empty sheet or one used cell, so the first cell is probed.
    if (row == 0 && column == 0 && !cells.hasValue(CellAddress(0, 0))) return std::nullopt;
    return CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

bool formulaRuleAccepts(FormulaEvaluator& evaluator, formula::FormulaSheetView& sheet, const CellAddress& cell,
                        const CellValue& candidate, const std::string& formula) {
    if (formula.empty()) return true;
    // Without "=", the evaluator would return the formula as text, which is refused below.
    const std::string text = formula.front() == '=' ? formula : "=" + formula;
    try {
        CandidateView view(sheet, cell, candidate);
        const CellValue result = evaluator.evaluate(text, view, cell);
        if (result.type() != CellType::Boolean && result.type() != CellType::Number) return false;
        const double number = result.toNumber();
        // NaN differs from zero, so it needs its own test.
        return number != 0 && !std::isnan(number);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace spreadsheet::services::data
