/*
 * Decides whether a cell value satisfies a validation rule. validateValue settles ignored blanks
 * first, then picks the check by rule type. The number and text length checks parse the rule's
 * bounds from text on each call and share one comparison template. A value or bound that cannot be
 * read makes the check fail rather than raise an error.
 */
#include "spreadsheet/api/validation.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "spreadsheet/services/persistence/utils.h"

namespace spreadsheet::api {

using core::types::CellType;
using core::types::CellValue;

namespace {

// The whole text read as a decimal number; none for anything else.
std::optional<double> readDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // std::from_chars does not accept a leading plus sign, so it is removed first. A lone "+"
    // leaves empty text, which fails to parse.
    if (text.front() == '+') text.remove_prefix(1);
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The end check rejects trailing text such as "12abc", and a number out of range, such as
    // "1e999", comes back as an error.
    if (error != std::errc() || end != text.data() + text.size() || std::isnan(number)) return std::nullopt;
    return number;
}

// The value as a number for a number rule; none when it is not one.
std::optional<double> numericValue(const CellValue& value) {
    switch (value.type()) {
        case CellType::Number:
            return value.toNumber();
        case CellType::Boolean:
            return value.toNumber();
        case CellType::Text:
            return readDecimal(value.toString());
        default:
            return std::nullopt;
    }
}

template <typename T>
bool compare(ValidationOperator comparison, T v, T a, T b) {
    // Between includes both bounds: 1 to 10 accepts 1 and 10, and NotBetween rejects them. The
    // other operators ignore b.
    switch (comparison) {
        case ValidationOperator::Between:
            return a <= v && v <= b;
        case ValidationOperator::NotBetween:
            return v < a || v > b;
        case ValidationOperator::Equal:
            return v == a;
        case ValidationOperator::NotEqual:
            return v != a;
        case ValidationOperator::GreaterThan:
            return v > a;
        case ValidationOperator::LessThan:
            return v < a;
        case ValidationOperator::GreaterThanOrEqual:
            return v >= a;
        case ValidationOperator::LessThanOrEqual:
            return v <= a;
    }
    return false;
}

}  // namespace

bool checkNumber(const ValidationRule& rule, const CellValue& value, bool wholeOnly) {
    std::optional<double> v = numericValue(value);
    if (!v || std::isnan(*v)) return false;
    // 3.0 counts as whole and 3.5 does not. The magnitude limit is 2 to the power 63; it also
    // stops infinity, which equals its own trunc.
    if (wholeOnly && (*v != std::trunc(*v) || std::fabs(*v) >= 9.2233720368547758e18)) return false;
    std::optional<double> a = readDecimal(rule.formula1);
    if (!a) return false;
    // Comparisons with NaN are false, so without a second bound Between accepts nothing and
    // NotBetween tests only v < a.
    double b = std::nan("");
    if (!rule.formula2.empty()) {
        std::optional<double> second = readDecimal(rule.formula2);
        if (!second) return false;
        b = *second;
    }
    return compare(rule.comparison, *v, *a, b);
}

bool checkTextLength(const ValidationRule& rule, const CellValue& value) {
    // The length is that of the value's text form in bytes, so numbers are measured by their
    // printed text.
    uint64_t n = value.toString().size();
    std::optional<uint64_t> a = services::persistence::parseWholeUInt64(rule.formula1);
    if (!a) return false;
    uint64_t b = 0;
    if (!rule.formula2.empty()) {
        std::optional<uint64_t> second = services::persistence::parseWholeUInt64(rule.formula2);
        if (!second) return false;
        b = *second;
    }
    return compare(rule.comparison, n, *a, b);
}

bool validateValue(const ValidationRule& rule, const CellValue& value) {
    // Must come before the switch: a blank value that reaches a number rule has no numeric reading
    // and is refused.
    if (rule.ignoreBlank && value.isEmpty()) return true;
    switch (rule.type) {
        case ValidationType::WholeNumber:
            return checkNumber(rule, value, true);
        case ValidationType::Decimal:
            return checkNumber(rule, value, false);
        case ValidationType::List: {
            const std::string text = value.toString();
            // The match is exact, including case, and an empty list refuses every value.
            for (const auto& item : rule.listItems)
                if (item == text) return true;
            return false;
        }
        case ValidationType::TextLength:
            return checkTextLength(rule, value);
        default:
            return true;
    }
}

}  // namespace spreadsheet::api
