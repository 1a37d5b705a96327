#pragma once
// Small records that travel with cells: colours, the per-cell validation rule,
// and the result records of validation, search and visibility.

#include <cstdint>
#include <string>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::core::types {

struct Color {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 255;

    static Color fromRGBA(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return Color{r, g, b, a}; }
    // As one 0xAARRGGBB number, and back.
    uint32_t toArgb() const { return (uint32_t{a} << 24) | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b; }
    static Color fromArgb(uint32_t argb) {
        return Color{static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8), static_cast<uint8_t>(argb),
                     static_cast<uint8_t>(argb >> 24)};
    }
    std::string toString() const;  // "rgba(%d, %d, %d, %d)"
    bool operator==(const Color&) const = default;
    int64_t toHash() const;
};

struct ValidationRule {
    enum Type : int32_t {
        AnyValue = 0,
        ListValue = 1,
        NumberRange = 2,
        DateValue = 3,
        TimeValue = 4,
        TextLength = 5,
        CustomFormula = 6,
    };

    Type type = AnyValue;
    std::vector<std::string> allowedValues;
    double minValue;  // NaN: no lower bound
    double maxValue;  // NaN: no upper bound
    Date minDate;
    Date maxDate;
    uint64_t minLength = 0;
    uint64_t maxLength = UINT64_MAX;
    std::string errorMessage;
    bool allowBlank = true;
    std::string formula;
    std::string inputMessage;

    ValidationRule();
    // Every field equal; two missing (NaN) bounds count as equal.
    bool operator==(const ValidationRule& other) const;
    int64_t toHash() const;
};

struct ValidationResult {
    bool isValid = false;
    std::string message;
    std::vector<std::string> suggestions;

    bool operator==(const ValidationResult&) const = default;
};

struct SearchResult {
    CellAddress address{0, 0};
    std::string matchedText;
    bool exactMatch = false;
    int32_t score = 0;

    bool operator==(const SearchResult&) const = default;
};

struct VisibilityInfo {
    bool visible = true;
    std::string reason;

    bool operator==(const VisibilityInfo&) const = default;
};

}  // namespace spreadsheet::core::types
