/*
 * Supplies the default combined cell read, which asks for the formula first and fetches the stored
 * value only without one.
 */
#include "spreadsheet/formula/sheet_view.h"

namespace spreadsheet::formula {

FormulaSheetView::~FormulaSheetView() = default;

core::types::CellValue FormulaSheetView::readCell(const core::types::CellAddress& address, std::string& formula) {
    formula = getFormulaText(address);
    return formula.empty() ? getStoredValue(address) : core::types::CellValue();
}

}  // namespace spreadsheet::formula
