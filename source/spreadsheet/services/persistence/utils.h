#pragma once
// Small helpers of the sheet metadata files: upper-case names of alignments
// and cell types, a lenient typed-value parser keyed by a type name, and the
// merged-cell placeholder test; and the text helpers that the CSV readers
// share (trimming, whole-text numbers, number signs, yes/no words).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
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
// The blanks that trimming drops: the space and the bytes from tab to
// carriage return.
inline bool isBlankByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' && (u == ' ' || (u >= '\t' && u <= '\r'));
}
// Text without leading and trailing white space.
inline std::string_view trimText(std::string_view text) {
    while (!text.empty() && isBlankByte(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlankByte(text.back())) text.remove_suffix(1);
    return text;
}
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);
// A few words, matched whole in any case of their ASCII letters. Made at
// compile time where it is declared constexpr: most texts are told apart by
// their size or first byte.
class WordSet {
public:
    static constexpr size_t kMostWords = 8;

    // The words in lower case, at most kMostWords; they must outlive the set
    // (string literals).
    constexpr WordSet(std::initializer_list<std::string_view> lowerWords) {
        if (lowerWords.size() > kMostWords) throw std::length_error("WordSet holds at most 8 words");
        for (std::string_view word : lowerWords) {
            opens_[static_cast<unsigned char>(word.front())] = true;
            if (word.size() > longest_) longest_ = word.size();
            words_[count_++] = word;
        }
    }

    bool contains(std::string_view text) const;

private:
    bool opens_[256] = {};  // the first bytes of the words
    size_t longest_ = 0;
    std::string_view words_[kMostWords] = {};
    size_t count_ = 0;
};
// The parts between the separators (one part when there is none).
std::vector<std::string_view> splitText(std::string_view text, char separator);
// How many parts splitText would give; the first of them (as many as `parts`
// holds) are written to `parts`, without allocating.
size_t splitTextInto(std::string_view text, char separator, std::span<std::string_view> parts);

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
    static constexpr size_t kMostSigns = 8;

    // At most kMostSigns signs; they must outlive the set (string literals).
    constexpr NumberSigns(std::initializer_list<std::string_view> signs) {
        if (signs.size() > kMostSigns) throw std::length_error("NumberSigns holds at most 8 signs");
        for (std::string_view sign : signs) {
            opens_[static_cast<unsigned char>(sign.front())] = true;
            signs_[count_++] = sign;
        }
    }

    // The text without any of the signs: the text itself when it holds none,
    // else its kept bytes, written to `scratch` (which `text` must not lie in).
    std::string_view strip(std::string_view text, std::string& scratch) const;
    // The text past the signs that open it, and past blanks between them
    // when `blanks` is set: its first byte is the first one that strip(), and
    // a trim after it when `blanks` is set, would keep. No copy is made.
    std::string_view skipLeading(std::string_view text, bool blanks) const;

private:
    // The size of the sign the text opens with; 0 when none.
    size_t signAt(std::string_view text) const;

    bool opens_[256] = {};  // the first bytes of the signs
    std::string_view signs_[kMostSigns] = {};
    size_t count_ = 0;
};

// The placeholder text of a cell covered by a merged region.
bool isMergedMarker(std::string_view text);

}  // namespace spreadsheet::services::persistence
