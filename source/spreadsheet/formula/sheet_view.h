#pragma once
// What formula evaluation reads from a sheet. The sheet implements it (or an
// adapter over the sheet does); addresses are the ones formulas name.

#include <optional>
#include <string>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"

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
};

}  // namespace spreadsheet::formula
