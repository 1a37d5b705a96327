/*
 * Turns cell values into numbers in two ways that share the same text and calendar conversions.
 * Operands come back as cell values, with blanks counting as 0 and unusable input as an error.
 * Function arguments come back as plain doubles, with nothing for blanks, errors and unusable
 * input. Dates become day counts and times fractions of a day, so a date with a time is their sum.
 */
#include "spreadsheet/formula/operand_numbers.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/formula/parser.h"

namespace spreadsheet::formula {

using core::types::CellType;
using core::types::CellValue;
using core::types::ErrorType;

namespace {

// A text read completely as a number: without a point a signed 64-bit integer,
// with one a decimal floating-point number.
std::optional<CellValue> readTextNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // The point decides the parser: "1.5e3" reads as 1500, while "1e3" stops at the e and is
    // refused.
    if (text.find('.') == std::string_view::npos) {
        int64_t value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        // Leftover characters, a leading space or plus sign, and integers outside 64 bits all give
        // nothing.
        if (ec != std::errc() || ptr != last) return std::nullopt;
        return integerNumber(value);
    }
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return automaticNumber(value);
}

double timeFraction(const core::types::TimeOfDay& t) {
    // 18:00:00 gives 18 / 24 = 0.75; the floating divisors keep minutes and seconds from being cut
    // to whole hours.
    return (t.hour + t.minute / 60.0 + t.second / 3600.0) / 24.0;
}

// The number of a date or time kind; an impossible date raises.
std::optional<CellValue> calendarNumber(const CellValue& value) {
    switch (value.type()) {
        case CellType::Date:
            return integerNumber(dateSerial(value.asDate()));
        case CellType::Time:
            return automaticNumber(timeFraction(value.asTime()));
        case CellType::DateTime: {
            auto dt = value.asDateTime();
            return automaticNumber(static_cast<double>(dateSerial(dt.date())) + timeFraction(dt.time()));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

CellValue integerNumber(int64_t value) { return CellValue::fromInteger(value); }

CellValue automaticNumber(double value) { return CellValue::fromNumberFormatted(value); }

// 3.0 gives 3 and 2.5 gives nothing. The range test is negated so that NaN fails it too, and it
// must precede the cast, which is undefined for values that do not fit.
std::optional<int64_t> wholeValue(double x) {
    // [-2^63, 2^63) holds every double that converts to int64 exactly.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return std::nullopt;
    if (std::trunc(x) != x) return std::nullopt;
    return static_cast<int64_t>(x);
}

int64_t dateSerial(const core::types::Date& date) {
    // Serial 0 is 1899-12-30.
    static const int64_t epoch = core::types::Date{1899, 12, 30}.toDayNumber();
    // 1900-01-01 gives 2, and noon on that day becomes 2.5 in calendarNumber; dates before the
    // epoch are negative.
    return date.toDayNumber() - epoch;
}

CellValue operandNumber(const CellValue& value) {
    switch (value.type()) {
        case CellType::Empty:
        case CellType::None:
            return integerNumber(0);
        case CellType::Number:
        case CellType::Error:
            return value;
        case CellType::Boolean:
            return integerNumber(value.asBoolean() ? 1 : 0);
        case CellType::Text:
            // Unlike textArgumentNumber, this passes the text untrimmed, so " 5" ends in VALUE.
            return readTextNumber(value.textView()).value_or(CellValue::error(ErrorType::VALUE));
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            try {
                // These three kinds yield a number or raise, so the optional is filled whenever it
                // is dereferenced.
                return *calendarNumber(value);
            } catch (const core::errors::EngineException&) {
                return CellValue::error(ErrorType::VALUE);
            }
        case CellType::GeoPoint:
        case CellType::Formula:
            break;
    }
    return CellValue::error(ErrorType::VALUE);
}

std::optional<double> textArgumentNumber(std::string_view text) {
    auto number = readTextNumber(trimFormulaSpace(text));
    if (!number) return std::nullopt;
    return number->asNumber();
}

std::optional<double> argumentNumber(const CellValue& value) {
    switch (value.type()) {
        case CellType::Number:
            return value.asNumber();
        case CellType::Boolean:
            return value.asBoolean() ? 1.0 : 0.0;
        case CellType::Text:
            return textArgumentNumber(value.textView());
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            try {
                return calendarNumber(value)->asNumber();
            } catch (const core::errors::EngineException&) {
                return std::nullopt;
            }
        default:
            // Blanks land here and give nothing, where operandNumber counts them as 0.
            return std::nullopt;
    }
}

}  // namespace spreadsheet::formula
