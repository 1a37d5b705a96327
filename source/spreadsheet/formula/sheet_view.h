#pragma once
// What formula evaluation reads from a sheet. The sheet implements it (or an
// adapter over the sheet does); addresses are the ones formulas name.

#include <optional>
#include <string>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/formula_results.h"

namespace spreadsheet::formula {

class FormulaSheetView {
public:
    virtual ~FormulaSheetView();

    // The value stored in the cell, never evaluated; Empty for an absent cell.
    virtual core::types::CellValue getStoredValue(const core::types::CellAddress& address) = 0;
    // The formula text kept for the cell, or empty text when it has none.
    virtual std::string getFormulaText(const core::types::CellAddress& address) = 0;
    // The bottom-right corner of the area that holds stored values or
    // formulas; nothing for a sheet without cells. Ranges are read only up to it.
    virtual std::optional<core::types::CellAddress> getLastUsedCell() = 0;

    // One read for a formula: sets `formula` to the cell's formula text (left
    // empty when it has none) and returns the stored value when it has none.
    virtual core::types::CellValue readCell(const core::types::CellAddress& address, std::string& formula);
    // Where formula results are kept between evaluations, or nothing when
    // they are not. A view that offers one tells it of every change to a
    // cell's value or formula (FormulaResults::cellChanged), and clears it
    // whenever cells move or addresses come to mean other cells.
    virtual FormulaResults* resultCache() { return nullptr; }
};

}  // namespace spreadsheet::formula
