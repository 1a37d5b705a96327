#pragma once
// How formula operators and functions read values as numbers, and the two
// number forms that formulas produce.

#include <cstdint>
#include <optional>
#include <string_view>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::formula {

// A number of precision Integer.
core::types::CellValue integerNumber(int64_t value);
// A number of precision Auto, not currency, with no fixed decimal places.
core::types::CellValue automaticNumber(double value);

// The 64-bit integer equal to x, when there is one (NaN and values beyond the
// 64-bit range are not whole).
std::optional<int64_t> wholeValue(double x);

// Days since 1899-12-30 on the Gregorian calendar (1900-03-01 is 61,
// 2024-03-15 is 45366). An impossible calendar date raises.
int64_t dateSerial(const core::types::Date& date);

// The number an operator reads from a value: a Number (integer or automatic)
// or an Error value. Texts must read completely as a number, untrimmed;
// everything that is not a number gives the VALUE error.
core::types::CellValue operandNumber(const core::types::CellValue& value);

// The number a statistical function reads from an argument: as operandNumber,
// but texts are trimmed first, and whatever is not a number is skipped.
std::optional<double> argumentNumber(const core::types::CellValue& value);
// argumentNumber of a Text value of this text.
std::optional<double> textArgumentNumber(std::string_view text);

}  // namespace spreadsheet::formula
