#pragma once
// Formula columns: a column function (=ZSCORE(C1), =PREDICT_LINEAR(A1, B1),
// ...) computed over the rows that filters and the row collection leave
// visible, one result per sheet row, kept in the handle until the formula,
// the sheet's data or the visible rows change.

#include <string>

struct SpreadsheetWrapper;

namespace spreadsheet::c_api {

// The display text of one kept result: "%g" for numbers (nan in rows no
// result reached), "#N/A" for rows without input.
std::string formulaColumnResultText(double number, bool notAvailable);

}  // namespace spreadsheet::c_api
