/*
 * Converts between text and typed cell values, alignments and type names, and holds the text
 * helpers behind that work. parseTypedValue picks a reading by type name and sends dates and times
 * through splitTextInto and parseWholeInt32; a part that fails travels back as an empty optional
 * and ends as a Text value. WordSet and NumberSigns look up a text's first byte in a table before
 * they compare whole entries. Split parts and skipped-ahead texts are views into the caller's
 * characters, so those must outlive the results.
 */
#include "spreadsheet/services/persistence/utils.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <optional>
#include <vector>

namespace spreadsheet::services::persistence {

using core::Alignment;
using core::types::CellType;
using core::types::CellValue;
using core::types::Date;
using core::types::DateTime;
using core::types::ErrorType;
using core::types::TimeOfDay;

namespace {

// Needs exactly three parts, so "2024-05-07" gives {2024, 5, 7}. A leading minus makes an empty
// first part and a fourth part, which is refused.
std::optional<Date> dateParts(std::string_view text) {
    std::string_view parts[3];
    if (splitTextInto(text, '-', parts) != 3) return std::nullopt;
    auto y = parseWholeInt32(parts[0]), m = parseWholeInt32(parts[1]), d = parseWholeInt32(parts[2]);
    if (!y || !m || !d) return std::nullopt;
    return Date{*y, *m, *d};
}

// Hour, minute and the optional third part (0 when absent); at least two parts.
std::optional<TimeOfDay> timeParts(std::string_view text) {
    std::string_view parts[3];
    const size_t count = splitTextInto(text, ':', parts);
    if (count < 2) return std::nullopt;
    auto h = parseWholeInt32(parts[0]), m = parseWholeInt32(parts[1]);
    std::optional<int32_t> s = 0;
    // The 0 above stands only while the third part is absent: "12:30" gives 12, 30, 0. A third
    // part that is present but not a whole integer, as in "12:30:x", empties `s` and fails the
    // whole time.
    if (count >= 3) s = parseWholeInt32(parts[2]);
    if (!h || !m || !s) return std::nullopt;
    return TimeOfDay{*h, *m, *s};
}

}  // namespace

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, and a plain char above 127 may be negative.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool WordSet::contains(std::string_view text) const {
    // The empty test must come first because front() needs a byte. The first byte is lowered
    // before the look-up since the table was filled from lower-case words.
    if (text.empty() || text.size() > longest_ || !opens_[static_cast<unsigned char>(lowerAscii(text.front()))])
        return false;
    return std::any_of(words_, words_ + count_, [text](std::string_view word) {
        // Sizes are compared first, so the three-iterator std::equal cannot read past the end of
        // `text`. Only `text` is folded; a set word holding a capital would not match.
        return word.size() == text.size() &&
               std::equal(word.begin(), word.end(), text.begin(), [](char w, char t) { return w == lowerAscii(t); });
    });
}

size_t NumberSigns::signAt(std::string_view text) const {
    if (text.empty() || !opens_[static_cast<unsigned char>(text.front())]) return 0;
    const std::string_view* const end = signs_ + count_;
    // Signs are tried in the order they were given and the first match wins. Where one sign begins
    // another, the longer has to be listed first to be found whole.
    const std::string_view* const sign =
        std::find_if(signs_, end, [&](std::string_view s) { return text.starts_with(s); });
    return sign == end ? 0 : sign->size();
}

// Copies the stretches between signs. With the signs "$" and "%", "$12%" drops byte 0, appends
// "12" on reaching byte 3, and has nothing left to append at the end. When something was dropped,
// the result is a view of `scratch` and lasts only until that string changes.
std::string_view NumberSigns::strip(std::string_view text, std::string& scratch) const {
    size_t kept = 0;  // the start of the run of kept bytes before i
    bool dropped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!opens_[static_cast<unsigned char>(text[i])]) continue;
        const size_t sign = signAt(text.substr(i));
        if (sign == 0) continue;
        // Cleared at the first sign only, so a text without signs leaves `scratch` untouched.
        if (!dropped) scratch.clear();
        dropped = true;
        scratch.append(text.data() + kept, i - kept);
        // Stops on the sign's last byte, since the loop's own ++i takes the final step.
        i += sign - 1;
        kept = i + 1;
    }
    if (!dropped) return text;
    scratch.append(text.data() + kept, text.size() - kept);
    return scratch;
}

std::string_view NumberSigns::skipLeading(std::string_view text, bool blanks) const {
    while (!text.empty()) {
        // Each pass removes at least one byte or leaves the loop, so it ends; a text made up of
        // signs alone comes back empty.
        if (const size_t sign = signAt(text)) text.remove_prefix(sign);
        else if (blanks && isBlankByte(text.front())) text.remove_prefix(1);
        else break;
    }
    return text;
}

std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string_view> splitText(std::string_view text, char separator) {
    // The first pass has no room to write and only counts, which sizes the vector exactly; the
    // second pass fills it.
    std::vector<std::string_view> parts(splitTextInto(text, separator, {}));
    splitTextInto(text, separator, parts);
    return parts;
}

size_t splitTextInto(std::string_view text, char separator, std::span<std::string_view> parts) {
    size_t count = 0;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        const std::string_view part = text.substr(start, at == std::string_view::npos ? at : at - start);
        // Counting goes on after `parts` is full. That is how dateParts, with room for three,
        // learns that "1-2-3-4" has four parts.
        if (count < parts.size()) parts[count] = part;
        ++count;
        if (at == std::string_view::npos) return count;
        // May equal text.size() after a trailing separator. substr allows that start and gives an
        // empty last part, so "a," counts as two.
        start = at + 1;
    }
}

std::optional<double> parseWholeDouble(std::string_view text) {
    // std::from_chars does not accept a leading plus, so it is removed here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    size_t digitAt = !text.empty() && text.front() == '-' ? 1 : 0;
    // Only digits or a point may follow the sign: no "inf", "nan" or second sign.
    if (digitAt >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[digitAt])) || text[digitAt] == '.'))
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for a double sets `ec`, and left-over characters leave `end` short of the
    // text's end; either one refuses the text.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool matchesGroupedNumber(std::string_view s, char group, char dec, bool allowExponent) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '-') ++i;
    size_t run = 0;
    while (i < n && isDigit(s[i])) ++i, ++run;
    if (run == 0) return false;
    if (i < n && s[i] == group) {
        // Grouping may only follow one to three digits: "1234,567" is refused here, and "12,34"
        // below for its group of two. "1,234.5" passes with a run of 1, one full group and one
        // decimal.
        if (run > 3) return false;
        while (i < n && s[i] == group) {
            ++i;
            size_t digits = 0;
            while (i < n && isDigit(s[i])) ++i, ++digits;
            if (digits != 3) return false;
        }
    }
    if (i < n && s[i] == dec) {
        ++i;
        size_t digits = 0;
        while (i < n && isDigit(s[i])) ++i, ++digits;
        if (digits == 0) return false;
    }
    if (allowExponent && i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t digits = 0;
        while (i < n && isDigit(s[i])) ++i, ++digits;
        if (digits == 0) return false;
    }
    return i == n;
}

std::optional<int32_t> parseWholeInt32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A lone "+" is empty by now, and "++5" still opens with a plus; both are refused.
    if (text.empty() || text.front() == '+') return std::nullopt;
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// std::from_chars takes no sign for an unsigned type, so "-1" and "+1" both give nothing, as does
// a value above 64 bits.
std::optional<uint64_t> parseWholeUInt64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string alignmentName(Alignment alignment) { return core::alignmentName(alignment); }

Alignment parseAlignment(std::string_view text) {
    std::string name = toUpperAscii(text);
    for (Alignment a : {Alignment::LEFT, Alignment::CENTER, Alignment::RIGHT, Alignment::JUSTIFY, Alignment::TOP,
                        Alignment::MIDDLE, Alignment::BOTTOM}) {
        // Compares against the same core names that alignmentName returns, so writing and reading
        // an alignment stay in step.
        if (name == core::alignmentName(a)) return a;
    }
    return Alignment::LEFT;
}

std::string cellTypeName(CellType type) {
    switch (type) {
        case CellType::Empty: return "EMPTY";
        case CellType::None: return "NONE";
        case CellType::Text: return "TEXT";
        case CellType::Number: return "NUMBER";
        case CellType::Boolean: return "BOOLEAN";
        case CellType::Date: return "DATE";
        case CellType::Time: return "TIME";
        case CellType::DateTime: return "DATETIME";
        case CellType::GeoPoint: return "GEOPOINT";
        case CellType::Error: return "ERROR";
        case CellType::Formula: return "FORMULA";
    }
    // Reached only by a value outside the listed enumerators.
    return "TEXT";
}

CellValue parseTypedValue(std::string_view text, std::string_view typeName) {
    std::string type = toUpperAscii(typeName);
    if (type == "DATE") {
        if (auto date = dateParts(text)) return CellValue::fromDate(*date);
        return CellValue::fromText(text);
    }
    if (type == "TIME") {
        if (auto time = timeParts(text)) return CellValue::fromTime(*time);
        return CellValue::fromText(text);
    }
    if (type == "DATETIME") {
        size_t blank = text.find(' ');
        // Splits at the first blank. A second blank would stay at the front of the time part,
        // where parseWholeInt32 refuses it, and the whole text is kept as Text.
        if (blank == std::string_view::npos || blank == 0) return CellValue::fromText(text);
        auto date = dateParts(text.substr(0, blank));
        auto time = timeParts(text.substr(blank + 1));
        if (!date || !time) return CellValue::fromText(text);
        return CellValue::fromDateTime(
            DateTime{date->year, date->month, date->day, time->hour, time->minute, time->second});
    }
    if (type == "EMPTY") return CellValue();
    if (type == "ERROR") {
        std::string name = toUpperAscii(text);
        // VALUE is the starting answer, so "#VALUE!" and unknown error names both end here.
        ErrorType error = ErrorType::VALUE;
        if (name == "#N/A") error = ErrorType::NA;
        else if (name == "#NUM!") error = ErrorType::NUM;
        else if (name == "#REF!") error = ErrorType::REF;
        else if (name == "#NAME?") error = ErrorType::NAME;
        else if (name == "#NULL!") error = ErrorType::NULL_;
        else if (name == "#DIV/0!") error = ErrorType::DIV0;
        return CellValue::error(error);
    }
    if (type == "NUMBER") return CellValue::fromNumberFormatted(parseWholeDouble(text).value_or(0.0));
    if (type == "BOOLEAN") {
        // Only "true", in any case, is true; other texts, with the empty one, read as false.
        return CellValue::fromBoolean(toLowerAscii(text) == "true");
    }
    // Besides "TEXT", this takes names without a branch above, such as "NONE", "GEOPOINT" and
    // "FORMULA".
    return CellValue::fromText(text);
}

bool isMergedMarker(std::string_view text) { return text == "__MERGED__"; }

}  // namespace spreadsheet::services::persistence
