#pragma once
// Custom-formula validation: a rule's formula evaluated as if the candidate
// value already stood in the cell being validated.

#include <optional>
#include <string>

#include "spreadsheet/core/interfaces/sheet.h"

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/sheet_view.h"
#include "spreadsheet/services/data/formula_evaluator.h"

namespace spreadsheet::services::data {

// True when the formula, evaluated in `cell` against `sheet` with `candidate`
// as that cell's value, gives TRUE or a non-zero number. An empty formula
// accepts everything; an error result, any other kind of result and a
// formula that cannot be evaluated refuse. A formula without the leading
// "=" is read as if it had one.
// What formulas read through a cell-storage view: the stored values of its
// cells; formula texts are not reachable through it.
class CellStorageFormulaView : public formula::FormulaSheetView {
public:
    explicit CellStorageFormulaView(core::interfaces::ICellStorage& cells) : cells(cells) {}

    core::types::CellValue getStoredValue(const core::types::CellAddress& address) override;
    std::string getFormulaText(const core::types::CellAddress&) override { return {}; }
    std::optional<core::types::CellAddress> getLastUsedCell() override;

private:
    core::interfaces::ICellStorage& cells;
};

bool formulaRuleAccepts(FormulaEvaluator& evaluator, formula::FormulaSheetView& sheet,
                        const core::types::CellAddress& cell, const core::types::CellValue& candidate,
                        const std::string& formula);

}  // namespace spreadsheet::services::data
