#include "spreadsheet/formula/sheet_view.h"

namespace spreadsheet::formula {

FormulaSheetView::~FormulaSheetView() = default;

}  // namespace spreadsheet::formula
