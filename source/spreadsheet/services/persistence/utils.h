#pragma once
// Small helpers of the sheet metadata files: upper-case names of alignments
// and cell types, a lenient typed-value parser keyed by a type name, and the
// merged-cell placeholder test; and the text helpers that the CSV readers
// share (trimming, whole-text numbers, number signs, yes/no words).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/core/cell_style.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::services::persistence {

// "LEFT", "CENTER", "RIGHT", "JUSTIFY", "TOP", "MIDDLE", "BOTTOM".
std::string alignmentName(core::Alignment alignment);
// Any case of those names; anything else is LEFT.
core::Alignment parseAlignment(std::string_view text);
// "EMPTY", "NONE", "TEXT", "NUMBER", ... "FORMULA".
std::string cellTypeName(core::types::CellType type);
// A value of the named type (any case) read from its text; never fails: what
// does not fit comes back as Text (a NUMBER that does not convert as 0).
core::types::CellValue parseTypedValue(std::string_view text, std::string_view typeName);
// Text without leading and trailing white space.
std::string_view trimText(std::string_view text);
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);
// A few words, matched whole in any case of their ASCII letters. Made once
// for each set: most texts are told apart by their size or first byte.
class WordSet {
public:
    // The words in lower case; they must outlive the set (string literals).
    WordSet(std::initializer_list<std::string_view> lowerWords);

    bool contains(std::string_view text) const;

private:
    bool opens_[256] = {};  // the first bytes of the words
    size_t longest_ = 0;
    std::vector<std::string_view> words_;
};
// The parts between the separators (one part when there is none).
std::vector<std::string_view> splitText(std::string_view text, char separator);

// Whole-text conversions: an optional sign, digits, a decimal point and an
// exponent (for the double), nothing else, no blanks around.
std::optional<double> parseWholeDouble(std::string_view text);
std::optional<int32_t> parseWholeInt32(std::string_view text);
std::optional<uint64_t> parseWholeUInt64(std::string_view text);

// True when the text is -?INT(dec DIGITS)?(exponent)?, INT being plain digits
// or 1 to 3 digits followed by groups of `group` and three digits ("1,234.5"
// with "," and "."; "1.234,5" with "." and ",").
bool matchesGroupedNumber(std::string_view text, char group, char decimal, bool allowExponent);

// Signs that a number's text may carry around its digits and that a reading
// drops (currency and percent signs, blanks), each of one or more bytes. Made
// once for each set: most bytes are passed by one look-up.
class NumberSigns {
public:
    // The signs must outlive the set (string literals).
    NumberSigns(std::initializer_list<std::string_view> signs);

    // The text without any of the signs: the text itself when it holds none,
    // else its kept bytes, written to `scratch` (which `text` must not lie in).
    std::string_view strip(std::string_view text, std::string& scratch) const;

private:
    bool opens_[256] = {};  // the first bytes of the signs
    std::vector<std::string_view> signs_;
};

// The placeholder text of a cell covered by a merged region.
bool isMergedMarker(std::string_view text);

}  // namespace spreadsheet::services::persistence
