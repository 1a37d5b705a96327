/*
 * Gives colours and validation rules their text, equality and hash. A rule's equality and hash
 * must stay in step: bounds that sameBound treats as equal have to hash alike, or equal rules
 * would get lost in hashed containers. A field added to the rule therefore needs a look at both
 * functions.
 */
#include "spreadsheet/core/types/color.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "spreadsheet/core/types/hashing.h"

namespace spreadsheet::core::types {

namespace {

// Bounds compare as numbers, except that two missing (NaN) bounds are equal:
// otherwise a default rule would not even equal itself.
bool sameBound(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Folding in a fixed order keeps swapped numbers apart: month 4, day 3 adds 4 * 33 + 3 = 135,
// month 3, day 4 only 103.
uint64_t hashDate(const Date& d) {
    return foldHash(foldHash(hashOf(d.year), hashOf(d.month)), hashOf(d.day));
}

}  // namespace

std::string Color::toString() const {
    // The longest result, with four three-digit channels, takes 24 characters and a terminator.
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "rgba(%d, %d, %d, %d)", r, g, b, a);
    return buffer;
}

// Distinct colours can share a hash: green 1 with blue 0 folds to the same number as green 0 with
// blue 33.
int64_t Color::toHash() const {
    uint64_t h = r;
    h = foldHash(h, g);
    h = foldHash(h, b);
    h = foldHash(h, a);
    return static_cast<int64_t>(h);
}

// Zero would be a real limit, so absent bounds start as NaN.
ValidationRule::ValidationRule()
    : minValue(std::numeric_limits<double>::quiet_NaN()), maxValue(std::numeric_limits<double>::quiet_NaN()) {}

bool ValidationRule::operator==(const ValidationRule& o) const {
    return type == o.type && allowedValues == o.allowedValues && sameBound(minValue, o.minValue) &&
           sameBound(maxValue, o.maxValue) && minDate == o.minDate && maxDate == o.maxDate &&
           minLength == o.minLength && maxLength == o.maxLength && errorMessage == o.errorMessage &&
           allowBlank == o.allowBlank && formula == o.formula && inputMessage == o.inputMessage;
}

int64_t ValidationRule::toHash() const {
    // All NaNs hash alike, and -0 like 0, matching equality.
    auto boundHash = [](double d) { return std::isnan(d) ? uint64_t{0x7ff8} : hashOf(d == 0.0 ? 0.0 : d); };
    uint64_t h = hashOf(static_cast<int32_t>(type));
    h = foldHash(h, hashOf(allowedValues));
    h = foldHash(h, boundHash(minValue));
    h = foldHash(h, boundHash(maxValue));
    h = foldHash(h, hashDate(minDate));
    h = foldHash(h, hashDate(maxDate));
    h = foldHash(h, minLength);
    h = foldHash(h, maxLength);
    h = foldHash(h, hashOf(errorMessage));
    h = foldHash(h, hashOf(allowBlank));
    h = foldHash(h, hashOf(formula));
    h = foldHash(h, hashOf(inputMessage));
    return static_cast<int64_t>(h);
}

}  // namespace spreadsheet::core::types
