/*
 * Checks, converts and displays cell values by the type and format assigned to their column. A
 * manager maps column numbers to shared specs and hands a cell to its column's spec, which chooses
 * the rules by column type; a column without a spec accepts any value and shows the value's own
 * text. Checking reports a message and sometimes a suggested replacement but changes nothing,
 * while converting returns a value and reports nothing, so a caller that needs both calls both.
 * Number parsing signals failure by NaN, which the text check of a number format builds on. Text
 * patterns run through one process-wide, mutex-guarded cache of compiled PCRE2 expressions.
 */
#include "spreadsheet/data_types/column_types.h"

// Must come before the include: pcre2.h maps its generic names, such as pcre2_match, to the
// functions for this code unit width, here 8-bit units to suit UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/hashing.h"
#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::data_types {

using core::types::cutUtf8;

using core::errors::EngineException;
using core::types::Date;
using core::types::DateTime;
using core::types::formatText;
using core::types::stripTrailingZeros;
using core::types::TimeOfDay;

namespace {

// Folds one field hash into a record hash the way every record of the engine does.
int64_t fold(int64_t h, uint64_t field) {
    return static_cast<int64_t>(core::types::foldHash(static_cast<uint64_t>(h), field));
}

// -0 equals 0, so it hashes alike.
uint64_t hashDouble(double value) { return core::types::hashOf(value == 0.0 ? 0.0 : value); }

// A fixed ASCII set, so the result does not depend on the C locale, and negative char values
// (bytes of UTF-8 text where char is signed) are well defined, which std::isspace does not offer.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument's storage. Callers that trim a value's display text
// therefore keep that text in a named local for as long as the view is used.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Thousands grouping of the integer part: right to left, a separator only
// after exactly three digits, the leftmost group of one to three digits.
bool followsGrouping(std::string_view part, char separator) {
    // Counts the digits since the last separator. "1,234" counts three, resets at the comma and
    // ends with one, so it passes; "1234,567" fails because a fourth digit stands left of the
    // first group, and ",234" fails because it ends with none.
    int digits = 0;
    for (size_t i = part.size(); i-- > 0;) {
        char c = part[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == separator && digits == 3) {
            digits = 0;
        } else {
            return false;
        }
    }
    return digits >= 1 && digits <= 3;
}

// The text before the last occurrence of `separator`, or all of it.
std::string_view beforeLast(std::string_view text, char separator) {
    size_t at = text.rfind(separator);
    return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string withoutChar(std::string_view text, char removed) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != removed) out.push_back(c);
    }
    return out;
}

// Rounds half away from zero at `places` decimal places, working on the
// shortest decimal text of the number so that 2.675 rounds as written.
double roundHalfAwayFromZero(double value, int32_t places) {
    // Infinities and NaN have no decimal digits to work on and are returned as they are.
    if (!std::isfinite(value)) return value;
    char buffer[800];
    auto written = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    if (written.ec != std::errc()) return value;
    std::string_view text(buffer, static_cast<size_t>(written.ptr - buffer));
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    size_t point = text.find('.');
    // With no more decimals than asked for there is nothing to round. The test also guarantees
    // that the digit after the last kept one exists, which is read below.
    if (point == std::string_view::npos || text.size() - point - 1 <= static_cast<size_t>(places)) return value;

    // The kept digits are joined without the point so that a carry can run through it. For 2.675
    // at 2 places they are "267"; the next digit is 5, so they become "268" and are split again
    // into 2.68. Rounding the binary value, which lies slightly below 2.675, would give 2.67.
    std::string digits(text.substr(0, point));
    digits.append(text.substr(point + 1, static_cast<size_t>(places)));
    if (text[point + 1 + static_cast<size_t>(places)] >= '5') {
        // The carry turns trailing nines into zeros. For 9.995 at 2 places "999" becomes "000",
        // the index reaches 0, and a leading 1 makes "1000", which is split into 10.00.
        size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        if (i == 0) {
            digits.insert(digits.begin(), '1');
        } else {
            ++digits[i - 1];
        }
    }
    // The split is counted from the right, because a carry may have made the integer part one
    // digit longer.
    std::string rounded = digits.substr(0, digits.size() - static_cast<size_t>(places));
    if (places > 0) rounded += "." + digits.substr(digits.size() - static_cast<size_t>(places));
    double result = 0.0;
    std::from_chars(rounded.data(), rounded.data() + rounded.size(), result);
    return negative ? -result : result;
}

// The search resumes after the inserted text, so a replacement that contains the token cannot
// cause an endless loop. The token must not be empty, since an empty one would be found at every
// position.
void replaceAll(std::string& text, std::string_view token, std::string_view replacement) {
    size_t at = 0;
    while ((at = text.find(token, at)) != std::string::npos) {
        text.replace(at, token.size(), replacement);
        at += replacement.size();
    }
}

std::string twoDigits(int32_t value) { return formatText("%02d", value); }

// ---- User patterns --------------------------------------------------------
// Patterns come from users: compiled once each, matched under limits so that
// a catastrophic pattern fails instead of hanging.

constexpr uint32_t kPatternMatchLimit = 1'000'000;
// Bounds how deeply PCRE2 may nest its backtracking, separately from the total amount of matching
// work bounded above.
constexpr uint32_t kPatternDepthLimit = 10'000;
// PCRE2 takes this limit in kibibytes, so the value allows 16 MiB for one match.
constexpr uint32_t kPatternHeapLimitKiB = 16 * 1024;
// Counted in code units, which are bytes here; a longer pattern fails to compile and so never
// matches.
constexpr size_t kPatternMaxLength = 64 * 1024;
// When this many patterns are held, the next new one empties the whole cache instead of evicting a
// single entry.
constexpr size_t kPatternCacheSize = 64;

// Owns one compiled expression and frees it on destruction; freeing a null pointer does nothing in
// PCRE2. Keep it behind its shared_ptr, because a copy of the struct would free the same code a
// second time.
struct CompiledPattern {
    pcre2_code* code = nullptr;
    ~CompiledPattern() { pcre2_code_free(code); }
};

// Keeps compiled patterns by their source text. The mutex guards only the map: the contexts are
// set up in the constructor and only read afterwards, and each match has its own match data, so
// several threads can match at once, even with the same pattern.
class PatternCache {
public:
    PatternCache() {
        matchContext_ = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(matchContext_, kPatternMatchLimit);
        pcre2_set_depth_limit(matchContext_, kPatternDepthLimit);
        pcre2_set_heap_limit(matchContext_, kPatternHeapLimitKiB);
        compileContext_ = pcre2_compile_context_create(nullptr);
        pcre2_set_max_pattern_length(compileContext_, kPatternMaxLength);
    }
    ~PatternCache() {
        pcre2_match_context_free(matchContext_);
        pcre2_compile_context_free(compileContext_);
    }

    // Whether the text contains a match; a pattern that does not compile or a
    // match that exceeds the limits counts as no match.
    bool contains(const std::string& pattern, std::string_view text) {
        // The shared pointer keeps the expression alive during the match even if another thread
        // empties the cache meanwhile.
        std::shared_ptr<CompiledPattern> compiled = lookup(pattern);
        if (!compiled) return false;
        pcre2_match_data* match = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
        if (!match) return false;
        // The search starts at offset 0 and is not anchored, so a match anywhere in the text is
        // enough; a pattern that must cover the whole text needs its own anchors.
        int rc = pcre2_match(compiled->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match,
                             matchContext_);
        pcre2_match_data_free(match);
        // PCRE2 reports both "no match" and errors, exceeded limits included, as negative codes,
        // so one comparison covers them all.
        return rc >= 0;
    }

private:
    // Compiles under the lock, so two threads asking for the same new pattern do not compile it
    // twice. Returns null for a pattern that does not compile.
    std::shared_ptr<CompiledPattern> lookup(const std::string& pattern) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = entries_.find(pattern);
        if (found != entries_.end()) return found->second;
        std::shared_ptr<CompiledPattern> compiled;
        int error = 0;
        PCRE2_SIZE offset = 0;
        // The second option lets the subject hold invalid UTF-8: PCRE2 then matches within the
        // valid stretches instead of failing with an error for the whole text.
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                         PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, compileContext_);
        if (code) {
            compiled = std::make_shared<CompiledPattern>();
            compiled->code = code;
        }
        // Clearing drops only the map's references. It happens before the insertion, so the new
        // entry survives and the map never holds more than the limit.
        if (entries_.size() >= kPatternCacheSize) entries_.clear();
        // A failed compilation is stored as a null entry, so a broken pattern is not compiled
        // again for every cell.
        entries_.emplace(pattern, compiled);
        return compiled;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<CompiledPattern>> entries_;
    pcre2_match_context* matchContext_ = nullptr;
    pcre2_compile_context* compileContext_ = nullptr;
};

bool patternFoundIn(const std::string& pattern, std::string_view text) {
    // Created on first use, which C++ makes thread-safe for a local static, and shared by all
    // columns.
    static PatternCache cache;
    return cache.contains(pattern, text);
}

// ---- Boolean words --------------------------------------------------------

std::optional<bool> booleanWord(std::string_view lowered) {
    // Compares exactly, so the caller has to trim and lower the text first. Words in neither list
    // yield no value rather than false.
    for (std::string_view word : {"true", "1", "yes", "y", "on"}) {
        if (lowered == word) return true;
    }
    for (std::string_view word : {"false", "0", "no", "n", "off"}) {
        if (lowered == word) return false;
    }
    return std::nullopt;
}

// A bracketed list of quoted texts: ["a", "b"].
std::string quotedList(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : values[i]) {
            // Quotes and backslashes inside a value are escaped, so that the ends of each listed
            // text stay recognisable in the message.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

ColumnValidationResult valid() { return ColumnValidationResult{true, {}, CellValue()}; }

// An empty suggestion means that there is no replacement to offer.
ColumnValidationResult invalid(std::string message, CellValue suggestion = CellValue()) {
    return ColumnValidationResult{false, std::move(message), std::move(suggestion)};
}

}  // namespace

// ---- NumberFormat -----------------------------------------------------------

NumberFormat NumberFormat::integerFormat() {
    NumberFormat format;
    format.decimalPlaces = 0;
    return format;
}

NumberFormat NumberFormat::decimalFormat(int32_t places) {
    NumberFormat format;
    format.decimalPlaces = places;
    return format;
}

// The bounds act in both directions of use: a check rejects 120, while a column's convert turns it
// into 100.
NumberFormat NumberFormat::percentageFormat(int32_t places) {
    NumberFormat format;
    format.decimalPlaces = places;
    format.minValue = 0.0;
    format.maxValue = 100.0;
    return format;
}

NumberFormat NumberFormat::currencyFormat(std::string_view /*symbol*/, int32_t places) {
    NumberFormat format;
    format.decimalPlaces = places;
    format.useThousandsSeparator = true;
    return format;
}

// Accepts a comma or a dot as decimal separator, so "1,5" and "1.5" both read as 1.5. Output uses
// the dot, since only the comma locale replaces it.
NumberFormat NumberFormat::anySeparatorFormat(int32_t places) {
    NumberFormat format;
    format.decimalPlaces = places;
    format.useThousandsSeparator = false;
    format.locale = NumberLocale::AnyDecimal;
    return format;
}

// Brings the text into the plain dot-decimal form that std::from_chars reads, whatever the C
// locale. Failure is reported as NaN and never by an exception, so callers must test with
// std::isnan; text of blanks only counts as a failure too.
double NumberFormat::parse(std::string_view input) const {
    constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
    std::string_view text = trim(input);
    if (text.empty()) return kNotANumber;
    bool negative = false;
    // The sign is taken off here and applied at the end, because std::from_chars does not accept a
    // leading "+" and the grouping check expects digits only.
    if (text.front() == '-' || text.front() == '+') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // One sign only: the conversion below would accept a second "-".
    if (text.empty() || text.front() == '-' || text.front() == '+') return kNotANumber;

    size_t dots = static_cast<size_t>(std::count(text.begin(), text.end(), '.'));
    size_t commas = static_cast<size_t>(std::count(text.begin(), text.end(), ','));
    std::string plain;
    switch (locale) {
        // There is no thousands grouping in this mode, because a single separator would be
        // ambiguous: "1,234" reads as 1.234, and a text with two separators is refused.
        case NumberLocale::AnyDecimal: {
            if ((dots > 0 && commas > 0) || dots > 1 || commas > 1) return kNotANumber;
            plain = std::string(text);
            std::replace(plain.begin(), plain.end(), ',', '.');
            break;
        }
        case NumberLocale::CommaDecimal: {
            if (commas > 1) return kNotANumber;
            if (dots > 0) {
                // Dots group thousands: they must all come before the decimal
                // comma, in groups of three ("1.5" is not fifteen).
                std::string_view integerPart = beforeLast(text, ',');
                if (commas == 1 && text.rfind('.') > text.find(',')) return kNotANumber;
                if (integerPart.empty() || !followsGrouping(integerPart, '.')) return kNotANumber;
            }
            // Example: "1.234,56" has the integer part "1.234", which is grouped correctly.
            // Dropping the dots gives "1234,56", and the replacement below gives "1234.56".
            plain = withoutChar(text, '.');
            std::replace(plain.begin(), plain.end(), ',', '.');
            break;
        }
        case NumberLocale::DotDecimal:
        default: {
            if (dots > 1) return kNotANumber;
            if (commas > 0) {
                // A comma behind the decimal point cannot group thousands, so "1.234,5" is refused
                // here instead of being read as 1.2345.
                if (dots == 1 && text.rfind(',') > text.find('.')) return kNotANumber;
                std::string_view integerPart = beforeLast(text, '.');
                if (integerPart.empty() || !followsGrouping(integerPart, ',')) return kNotANumber;
            }
            plain = withoutChar(text, ',');
            break;
        }
    }
    double value = 0.0;
    const char* end = plain.data() + plain.size();
    auto parsed = std::from_chars(plain.data(), end, value);
    // The whole text must be consumed, so "12abc" fails although its start is a number. A
    // magnitude outside the range of double, such as 1e999, sets the error code and fails as well.
    if (parsed.ec != std::errc() || parsed.ptr != end) return kNotANumber;
    return negative ? -value : value;
}

// The order of the tests matters: NaN always shows as empty text, then a kept text wins over any
// formatting, and only after that do the decimal places and the locale apply.
std::string NumberFormat::formatValue(double number, std::string_view keptText) const {
    if (std::isnan(number)) return {};
    if (keepNumberText && !keptText.empty()) return std::string(keptText);
    std::string text;
    if (!std::isfinite(number)) {
        text = CellValue::fromNumberFormatted(number).toString();
    } else if (decimalPlaces == 0) {
        // Digits after the point are cut off, not rounded: 2.9 shows as "2" and -2.9 as "-2".
        double whole = std::trunc(number);
        // Beyond 64 bits the double is already whole: print it as such.
        if (std::fabs(whole) < 9.2e18) {
            // The bound lies just below 2^63, about 9.223e18, so the cast cannot overflow.
            text = formatText("%lld", static_cast<long long>(whole));
        } else {
            text = formatText("%.0f", whole);
        }
    } else if (decimalPlaces < 0) {
        // A negative count means no fixed number of places. A tiny excess over a whole number is
        // dropped, so 3.0000000001 shows as "3"; otherwise up to ten decimals are written and
        // trailing zeros removed, so 1.25 shows as "1.25".
        if (std::fabs(number - std::trunc(number)) < 1e-9) {
            text = formatText("%.0f", number);
        } else {
            text = stripTrailingZeros(formatText("%.10f", number));
        }
    } else {
        text = formatText("%.*f", decimalPlaces, number);
    }
    // A value that rounds to nothing (a negative zero among them) has no sign.
    if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);
    // Has to follow the sign removal above, which recognises a zero by digits and dots only:
    // -0.004 at 2 places is "-0.00", then "0.00", and only then "0,00".
    if (locale == NumberLocale::CommaDecimal) std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// Returns the message to show, or empty text when the input is acceptable; blank input is
// acceptable. The lower bound is tested before the sign rule, so a negative number below the
// minimum is reported as too small.
std::string NumberFormat::validate(std::string_view text) const {
    if (trim(text).empty()) return {};
    double number = parse(text);
    if (std::isnan(number)) {
        switch (locale) {
            case NumberLocale::DotDecimal:
                return "Invalid number format. Use dot (.) as decimal separator, e.g. 1234.56";
            case NumberLocale::CommaDecimal:
                return "Invalid number format. Use comma (,) as decimal separator, e.g. 1234,56";
            default:
                return "Invalid number format";
        }
    }
    if (number < minValue) return "Number is too small";
    if (number > maxValue) return "Number is too large";
    if (number < 0 && !allowNegative) return "Negative numbers are not allowed";
    return {};
}

// Compares the same fields that toHash folds. A new field belongs in both, since equal formats
// must have equal hashes.
bool NumberFormat::operator==(const NumberFormat& other) const {
    return decimalPlaces == other.decimalPlaces && useThousandsSeparator == other.useThousandsSeparator &&
           thousandsSeparator == other.thousandsSeparator && decimalSeparator == other.decimalSeparator &&
           allowNegative == other.allowNegative && minValue == other.minValue && maxValue == other.maxValue &&
           locale == other.locale && keepNumberText == other.keepNumberText;
}

int64_t NumberFormat::toHash() const {
    int64_t h = static_cast<int64_t>(decimalPlaces);
    h = fold(h, useThousandsSeparator);
    h = fold(h, core::types::hashOf(thousandsSeparator));
    h = fold(h, core::types::hashOf(decimalSeparator));
    h = fold(h, allowNegative);
    h = fold(h, hashDouble(minValue));
    h = fold(h, hashDouble(maxValue));
    h = fold(h, static_cast<uint64_t>(locale));
    return fold(h, keepNumberText);
}

// ---- Date and time formats ------------------------------------------------

DateTimeFormat DateTimeFormat::forDate(std::string_view pattern) {
    // Only one pattern is set; the other two keep their defaults, here and in the two factories
    // below.
    DateTimeFormat format;
    format.dateFormat = std::string(pattern);
    return format;
}

DateTimeFormat DateTimeFormat::forTime(std::string_view pattern) {
    DateTimeFormat format;
    format.timeFormat = std::string(pattern);
    return format;
}

DateTimeFormat DateTimeFormat::forDateTime(std::string_view pattern) {
    DateTimeFormat format;
    format.dateTimeFormat = std::string(pattern);
    return format;
}

int64_t DateTimeFormat::toHash() const {
    auto hashTime = [](const std::optional<DateTime>& time) -> uint64_t {
        if (!time) return 0;
        int64_t h = time->year;
        for (int32_t part : {time->month, time->day, time->hour, time->minute, time->second}) {
            h = fold(h, static_cast<uint64_t>(part));
        }
        // Adding one keeps a moment whose parts hash to 0 apart from an absent one, which hashes
        // as 0.
        return static_cast<uint64_t>(h) + 1;
    };
    int64_t h = static_cast<int64_t>(core::types::hashOf(dateFormat));
    h = fold(h, core::types::hashOf(timeFormat));
    h = fold(h, core::types::hashOf(dateTimeFormat));
    h = fold(h, reservedFlag1);
    h = fold(h, reservedFlag2);
    h = fold(h, hashTime(reservedTime1));
    return fold(h, hashTime(reservedTime2));
}

int64_t BooleanFormat::toHash() const {
    int64_t h = static_cast<int64_t>(core::types::hashOf(trueValue));
    h = fold(h, core::types::hashOf(falseValue));
    return fold(h, caseSensitive);
}

int64_t TextFormat::toHash() const {
    int64_t h = maxLength;
    h = fold(h, core::types::hashOf(pattern));
    // The multiplication makes the order of the allowed values count, and the list enters the
    // record hash as a single field.
    uint64_t list = 0;
    for (const std::string& value : allowedValues) list = list * 33u + core::types::hashOf(value);
    h = fold(h, list);
    h = fold(h, trimWhitespace);
    return fold(h, allowEmpty);
}

// Longer tokens are replaced before their shorter forms: were "M" handled first, "MM" would give
// "33" for March instead of "03". Inserted texts consist of digits, so later passes find no tokens
// in them. 2024-03-05 with "dd/MM/yy" gives "05/03/24".
std::string formatDatePattern(std::string_view pattern, const Date& date) {
    std::string text(pattern);
    replaceAll(text, "yyyy", formatText("%04d", date.year));
    replaceAll(text, "yy", twoDigits(date.year % 100));
    replaceAll(text, "MM", twoDigits(date.month));
    replaceAll(text, "M", std::to_string(date.month));
    replaceAll(text, "dd", twoDigits(date.day));
    replaceAll(text, "d", std::to_string(date.day));
    return text;
}

std::string formatTimePattern(std::string_view pattern, const TimeOfDay& time) {
    // Hours 0 and 12 both become 12, and 13 becomes 1.
    int32_t hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;
    std::string text(pattern);
    // Case decides the meaning: H is the 24-hour clock, h the 12-hour clock and m the minute.
    // Double letters go first, as in the date patterns. 13:05 with "h:mm tt" gives "1:05 PM", and
    // the last pass for a single "t" finds none in "AM" or "PM".
    replaceAll(text, "HH", twoDigits(time.hour));
    replaceAll(text, "H", std::to_string(time.hour));
    replaceAll(text, "hh", twoDigits(hour12));
    replaceAll(text, "h", std::to_string(hour12));
    replaceAll(text, "mm", twoDigits(time.minute));
    replaceAll(text, "m", std::to_string(time.minute));
    replaceAll(text, "ss", twoDigits(time.second));
    replaceAll(text, "s", std::to_string(time.second));
    replaceAll(text, "tt", time.hour < 12 ? "AM" : "PM");
    replaceAll(text, "t", time.hour < 12 ? "A" : "P");
    return text;
}

// ---- ColumnTypeSpec ---------------------------------------------------------

ColumnTypeSpec::ColumnTypeSpec(CellType type) : type_(type), format_(TextFormat{}) {
    // The format record has to suit the type, as the checks below ask for it by type. Kinds
    // without a record of their own, such as GeoPoint, keep the text format set above.
    switch (type) {
        case CellType::Number:
            format_ = NumberFormat{};
            break;
        case CellType::Boolean:
            format_ = BooleanFormat{};
            break;
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            format_ = DateTimeFormat{};
            break;
        default:
            break;
    }
}

ColumnValidationResult ColumnTypeSpec::validate(const CellValue& value) const {
    // Empty cells are settled before the dispatch, so the checks per type never see one. Only a
    // text column whose format forbids empty values refuses them.
    if (value.isEmpty()) {
        const TextFormat* text = std::get_if<TextFormat>(&format_);
        if (type_ == CellType::Text && text && !text->allowEmpty) {
            return invalid("Empty values are not allowed in this column");
        }
        return valid();
    }
    switch (type_) {
        case CellType::Text:
            return validateText(value);
        case CellType::Number:
            return validateNumber(value);
        case CellType::Boolean:
            return validateBoolean(value);
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            if (value.type() == type_) return valid();
            // The accessors are called only for their exception: a value they can deliver is
            // accepted, otherwise the exception's text becomes part of the message. The value
            // itself is discarded.
            try {
                if (type_ == CellType::Date) {
                    value.asDate();
                } else if (type_ == CellType::Time) {
                    value.asTime();
                } else {
                    value.asDateTime();
                }
            } catch (const EngineException& e) {
                return invalid(std::string("Invalid date/time: ") + e.what());
            }
            return valid();
        default:
            return valid();
    }
}

// Works on the display text, so values of other kinds are checked as they would be shown. The
// rules run in the order length, pattern, allowed values, and the first one broken supplies the
// message.
ColumnValidationResult ColumnTypeSpec::validateText(const CellValue& value) const {
    TextFormat rules = formatOr<TextFormat>();
    std::string display = value.toString();
    std::string_view text = rules.trimWhitespace ? trim(display) : std::string_view(display);
    // A negative maximum switches the length check off.
    if (rules.maxLength >= 0 && text.size() > static_cast<uint64_t>(rules.maxLength)) {
        return invalid(formatText("Text exceeds maximum length of %lld characters", static_cast<long long>(rules.maxLength)));
    }
    if (!rules.pattern.empty() && !patternFoundIn(rules.pattern, text)) {
        return invalid("Text does not match required pattern");
    }
    // The comparison is exact, including case, but uses the trimmed text when trimming is on.
    if (!rules.allowedValues.empty() &&
        std::find(rules.allowedValues.begin(), rules.allowedValues.end(), text) == rules.allowedValues.end()) {
        return invalid("Value must be one of: " + quotedList(rules.allowedValues));
    }
    return valid();
}

ColumnValidationResult ColumnTypeSpec::validateNumber(const CellValue& value) const {
    NumberFormat rules = formatOr<NumberFormat>();
    double number = 0.0;
    try {
        number = value.asNumber();
    } catch (const EngineException& e) {
        return invalid(std::string("Invalid number format: ") + e.what());
    }
    // Must come before the range test: comparisons with NaN are false, so it would pass both
    // bounds.
    if (std::isnan(number)) return invalid("Invalid number");
    if (number < rules.minValue || number > rules.maxValue) {
        return invalid(formatText("Number must be between %g and %g", rules.minValue, rules.maxValue));
    }
    if (number < 0 && !rules.allowNegative) return invalid("Negative numbers are not allowed");
    // Only columns with zero decimal places object to a fraction; elsewhere surplus decimals are
    // accepted here and left for convert to round.
    if (rules.decimalPlaces != 0 || number == std::trunc(number)) return valid();
    // A strict column refuses without an alternative. Otherwise the result is still invalid but
    // carries the whole part as a suggestion: 2.9 yields "Rounding 2.9 to 2" and the value 2.
    if (strict_) return invalid("Only integer values are allowed");
    // A fraction is finite and below 2^53, so its whole part fits 64 bits.
    long long whole = static_cast<long long>(std::trunc(number));
    return invalid(formatText("Rounding %g to %lld", number, whole), CellValue::fromInteger(whole));
}

ColumnValidationResult ColumnTypeSpec::validateBoolean(const CellValue& value) const {
    if (value.isBoolean()) return valid();
    if (!value.isText()) return invalid("Expected a boolean value");
    BooleanFormat rules = formatOr<BooleanFormat>();
    std::string display = value.toString();
    std::string_view text = trim(display);
    // In this mode only the two configured spellings count, and the general word list is not
    // consulted.
    if (rules.caseSensitive) {
        if (text == rules.trueValue || text == rules.falseValue) return valid();
        return invalid("Expected a boolean value");
    }
    std::string lowered = lowerAscii(text);
    std::optional<bool> word = booleanWord(lowered);
    if (!word) return invalid(formatText("Cannot interpret '%s' as boolean", lowered.c_str()));
    // A recognised word is still reported as invalid, because the cell holds a text and not yet a
    // Boolean; the suggestion carries the Boolean to store. " Yes " is trimmed and lowered to
    // "yes" and suggests true.
    const std::string& canonical = *word ? rules.trueValue : rules.falseValue;
    return invalid(formatText("Interpreting '%s' as '%s'", lowered.c_str(), canonical.c_str()),
                   CellValue::fromBoolean(*word));
}

// Never reports a problem: a value that the column type cannot take over comes back unchanged, and
// the caller learns about it only through validate.
CellValue ColumnTypeSpec::convert(const CellValue& value) const {
    if (value.isEmpty()) return value;
    switch (type_) {
        case CellType::Text: {
            TextFormat rules = formatOr<TextFormat>();
            std::string display = value.toString();
            // Trims under the same setting as validateText, so both work on the same text.
            std::string_view text = rules.trimWhitespace ? trim(display) : std::string_view(display);
            return CellValue::fromText(cutUtf8(text, rules.maxLength));
        }
        case CellType::Number: {
            // Texts that look like numbers are not parsed here; they stay texts.
            if (!value.isNumber()) return value;
            NumberFormat rules = formatOr<NumberFormat>();
            double number = value.asNumber();
            if (rules.decimalPlaces >= 0) number = roundHalfAwayFromZero(number, rules.decimalPlaces);
            // Clamping comes after rounding, since rounding can leave the range: with a maximum of
            // 9.99 and one decimal place, 9.97 rounds to 10 and is brought back to 9.99. The
            // minimum must not exceed the maximum, as std::clamp is undefined for such bounds.
            number = std::clamp(number, rules.minValue, rules.maxValue);
            // Builds a fresh value, so the kept number text, the currency flag and the precision
            // of the input are not carried over.
            return CellValue::fromNumberFormatted(number);
        }
        case CellType::Boolean: {
            std::string display = value.toString();
            std::optional<bool> word = booleanWord(lowerAscii(trim(display)));
            return word ? CellValue::fromBoolean(*word) : value;
        }
        default:
            return value;
    }
}

std::string ColumnTypeSpec::format(const CellValue& value) const {
    if (value.isEmpty()) return {};
    switch (type_) {
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime: {
            DateTimeFormat patterns = formatOr<DateTimeFormat>();
            std::string shown;
            // The pattern follows the kind of the value, not that of the column: a Time in a Date
            // column is written with the time pattern. Kinds other than these three show their own
            // text.
            switch (value.type()) {
                case CellType::Date:
                    shown = formatDatePattern(patterns.dateFormat, value.asDate());
                    break;
                case CellType::Time:
                    shown = formatTimePattern(patterns.timeFormat, value.asTime());
                    break;
                case CellType::DateTime: {
                    DateTime moment = value.asDateTime();
                    shown = formatDatePattern(patterns.dateFormat, moment.date()) + " " +
                            formatTimePattern(patterns.timeFormat, moment.time());
                    break;
                }
                default:
                    return value.toString();
            }
            // Shown as read (blanks included) while the column keeps the form it was read in.
            return std::string(value.dateTextOr(shown));
        }
        case CellType::Number: {
            NumberFormat rules = formatOr<NumberFormat>();
            // The kept text is returned before any number is read, so it appears exactly as it was
            // entered, whatever the decimal places and locale of the column.
            if (rules.keepNumberText && !value.numberText().empty()) return std::string(value.numberText());
            if (!value.isNumber() || std::isnan(value.asNumber())) return value.toString();
            return rules.formatValue(value.asNumber(), value.numberText());
        }
        case CellType::Boolean: {
            if (!value.isBoolean()) return value.toString();
            BooleanFormat rules = formatOr<BooleanFormat>();
            return value.asBoolean() ? rules.trueValue : rules.falseValue;
        }
        default:
            return value.toString();
    }
}

// ---- ColumnTypeManager ------------------------------------------------------

void ColumnTypeManager::setSpec(uint64_t column, std::shared_ptr<ColumnTypeSpec> spec) {
    // A null spec removes the column's entry, so stored pointers are never null and toJSON can
    // dereference them unchecked.
    if (!spec) {
        specs_.erase(column);
        return;
    }
    specs_[column] = std::move(spec);
}

std::shared_ptr<ColumnTypeSpec> ColumnTypeManager::getSpec(uint64_t column) const {
    auto found = specs_.find(column);
    return found == specs_.end() ? nullptr : found->second;
}

ColumnValidationResult ColumnTypeManager::validateCell(uint64_t column, const CellValue& value) const {
    std::shared_ptr<ColumnTypeSpec> spec = getSpec(column);
    if (!spec) return valid();
    ColumnValidationResult result = spec->validate(value);
    // The callback runs synchronously before the result is returned, for valid results as well as
    // invalid ones, but not for columns without a spec.
    if (validationCallback_) validationCallback_(column, result);
    return result;
}

CellValue ColumnTypeManager::convertCell(uint64_t column, const CellValue& value) const {
    std::shared_ptr<ColumnTypeSpec> spec = getSpec(column);
    return spec ? spec->convert(value) : value;
}

std::string ColumnTypeManager::formatCell(uint64_t column, const CellValue& value) const {
    std::shared_ptr<ColumnTypeSpec> spec = getSpec(column);
    return spec ? spec->format(value) : value.toString();
}

// JSON keys must be strings, so column numbers are written as decimal text: a Date column 3 gives
// {"3": {"type": 5}}. Only the type code is stored; number, text and date formats are not part of
// this form.
nlohmann::json ColumnTypeManager::toJSON() const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [column, spec] : specs_) {
        object[std::to_string(column)] = nlohmann::json{{"type", static_cast<int32_t>(spec->getType())}};
    }
    return object;
}

void ColumnTypeManager::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return;
    // Entries are collected first and applied only after the last one has been checked, so an
    // exception leaves the existing specs unchanged.
    std::vector<std::pair<uint64_t, CellType>> read;
    for (auto member = object.begin(); member != object.end(); ++member) {
        const std::string& name = member.key();
        uint64_t column = 0;
        auto parsed = std::from_chars(name.data(), name.data() + name.size(), column);
        // The whole key has to be an unsigned decimal number: "-1", "12x" and a number beyond 64
        // bits are all refused.
        if (name.empty() || parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) {
            throw EngineException("Invalid column number: " + name);
        }
        const nlohmann::json& entry = member.value();
        if (!entry.is_object() || !entry.contains("type")) throw EngineException("Key not found: type");
        const nlohmann::json& code = entry["type"];
        if (!code.is_number_integer()) throw EngineException("JSONValue is not an integer");
        int64_t value = code.get<int64_t>();
        // Ensures that the cast below does not cut off bits, since the enum is stored in 32 bits.
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
            throw EngineException("Invalid column type code: " + std::to_string(value));
        }
        read.emplace_back(column, static_cast<CellType>(value));
    }
    // Replaces the specs of the named columns with new ones in the default format of their type;
    // columns the object does not mention keep theirs.
    for (const auto& [column, type] : read) setSpec(column, std::make_shared<ColumnTypeSpec>(type));
}

}  // namespace spreadsheet::data_types
