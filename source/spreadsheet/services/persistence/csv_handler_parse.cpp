// The field parsers of CSVDataHandler: text of one CSV field to a typed value.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/utils.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::Date;
using core::types::DateTime;
using core::types::ErrorType;
using core::types::TimeOfDay;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Text without currency signs, percent signs and blanks (the no-break blanks
// used as digit-group marks included): the text itself when it holds none,
// else its kept bytes in `scratch`.
std::string_view stripNumberDecor(std::string_view text, std::string& scratch) {
    static constexpr NumberSigns decor{"$",
                                   "%",
                                   " ",
                                   "\xE2\x82\xAC",   // euro
                                   "\xE2\x82\xBD",   // rouble
                                   "\xE2\x80\xAF",   // narrow no-break blank
                                   "\xC2\xA0"};      // no-break blank
    return decor.strip(text, scratch);
}

// A whole integer that every display shows as its own text ("76", not "007"
// or "-0"), so it needs no kept text where a column shows no decimals.
bool isPlainInteger(std::string_view s) {
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    size_t digits = s.size() - i;
    if (digits == 0 || digits > 15) return false;
    if (s[i] == '0' && (digits > 1 || i == 1)) return false;
    for (; i < s.size(); ++i)
        if (!isDigit(s[i])) return false;
    return true;
}

// The value of a plain integer: exact, as it has at most 15 digits.
double plainIntegerValue(std::string_view s) {
    const bool negative = s[0] == '-';
    int64_t value = 0;
    for (size_t i = negative ? 1 : 0; i < s.size(); ++i) value = value * 10 + (s[i] - '0');
    return static_cast<double>(negative ? -value : value);
}

// The number of a grouped text: groups dropped, the decimal mark made a point.
std::optional<double> convertGrouped(std::string_view s, char group, char dec) {
    std::string plain;
    plain.reserve(s.size());
    for (char c : s) {
        if (c == group) continue;
        plain.push_back(c == dec ? '.' : c);
    }
    return parseWholeDouble(plain);
}

bool validDate(int32_t y, int32_t m, int32_t d) { return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= 31; }

int32_t twoDigitYear(int32_t yy) { return yy >= 50 ? 1900 + yy : 2000 + yy; }

// Reads 1 to `maxDigits` digits (exactly `maxDigits` when `exact`).
bool readNumber(std::string_view text, size_t& pos, size_t maxDigits, bool exact, int32_t& out) {
    size_t start = pos;
    int32_t value = 0;
    while (pos < text.size() && pos - start < maxDigits && isDigit(text[pos])) value = value * 10 + (text[pos++] - '0');
    size_t count = pos - start;
    if (count == 0 || (exact && count != maxDigits)) return false;
    out = value;
    return true;
}

bool validTime(int32_t h, int32_t m, int32_t s) { return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59; }

// Date and time parts read by a pattern of the detector's kind ("dd/MM/yyyy",
// "M-d-yy", "yyyy-MM-ddTHH:mm:ss", "h:mm tt"). The whole text must follow the
// pattern: a blank in the pattern takes one or more blanks (or none before
// the AM/PM mark), and the parts must make a real date and time of day.
std::optional<DateTime> readByPattern(std::string_view text, std::string_view pattern) {
    DateTime out{0, 1, 1, 0, 0, 0};
    bool pm = false, hasMeridiem = false, twelveHour = false, hasDate = false;
    size_t pos = 0, p = 0;
    auto token = [&](std::string_view t) { return pattern.substr(p, t.size()) == t; };
    while (p < pattern.size()) {
        if (token("yyyy")) {
            if (!readNumber(text, pos, 4, true, out.year)) return std::nullopt;
            p += 4;
            hasDate = true;
        } else if (token("yy")) {
            if (!readNumber(text, pos, 2, true, out.year)) return std::nullopt;
            out.year = twoDigitYear(out.year);
            p += 2;
            hasDate = true;
        } else if (pattern[p] == 'M' || pattern[p] == 'd' || pattern[p] == 'H' || pattern[p] == 'h' ||
                   pattern[p] == 'm' || pattern[p] == 's') {
            char c = pattern[p];
            int32_t* field = c == 'M' ? &out.month : c == 'd' ? &out.day : (c == 'H' || c == 'h') ? &out.hour
                             : c == 'm'                         ? &out.minute
                                                                : &out.second;
            if (c == 'h') twelveHour = true;
            if (c == 'M' || c == 'd') hasDate = true;
            while (p < pattern.size() && pattern[p] == c) ++p;
            if (!readNumber(text, pos, 2, false, *field)) return std::nullopt;
        } else if (token("tt")) {
            std::string mark = toLowerAscii(text.substr(pos, 2));
            if (mark != "am" && mark != "pm") return std::nullopt;
            hasMeridiem = true;
            pm = mark == "pm";
            pos += 2;
            p += 2;
        } else if (pattern[p] == ' ') {
            bool beforeMark = pattern.substr(p + 1, 2) == "tt";
            if (!beforeMark && (pos >= text.size() || !isBlankByte(text[pos]))) return std::nullopt;
            while (pos < text.size() && isBlankByte(text[pos])) ++pos;
            ++p;
        } else {
            if (pos >= text.size() || text[pos] != pattern[p]) return std::nullopt;
            ++pos;
            ++p;
        }
    }
    if (pos != text.size()) return std::nullopt;
    if (twelveHour) {
        if (!hasMeridiem || out.hour < 1 || out.hour > 12) return std::nullopt;
        out.hour = out.hour % 12 + (pm ? 12 : 0);
    }
    if (hasDate && !validDate(out.year, out.month, out.day)) return std::nullopt;
    if (!validTime(out.hour, out.minute, out.second)) return std::nullopt;
    return out;
}

bool patternHasTime(std::string_view pattern) {
    return pattern.find('H') != std::string_view::npos || pattern.find('h') != std::string_view::npos;
}

bool patternHasDate(std::string_view pattern) {
    return pattern.find('y') != std::string_view::npos || pattern.find('M') != std::string_view::npos ||
           pattern.find('d') != std::string_view::npos;
}

// A number written with its currency, percent sign and separators of either
// kind; nothing for text that is not one. An import meets such text in number
// columns often (a word among the numbers): it costs no exception.
std::optional<double> readNumberText(std::string_view text) {
    std::string scratch;
    std::string s(trimText(stripNumberDecor(text, scratch)));
    if (s.empty()) return 0.0;
    size_t lastDot = s.rfind('.'), lastComma = s.rfind(',');
    auto removeAll = [&](char c) { s.erase(std::remove(s.begin(), s.end(), c), s.end()); };
    bool hasDot = lastDot != std::string::npos, hasComma = lastComma != std::string::npos;
    if (hasDot && hasComma) {
        if (lastDot > lastComma) {
            removeAll(',');
        } else {
            removeAll('.');
            std::replace(s.begin(), s.end(), ',', '.');
        }
    } else if (hasComma) {
        if (std::count(s.begin(), s.end(), ',') >= 2) removeAll(',');
        else std::replace(s.begin(), s.end(), ',', '.');
    } else if (hasDot) {
        if (std::count(s.begin(), s.end(), '.') >= 2) removeAll('.');
    }
    return parseWholeDouble(s);
}

// A number of a Number column; `field` is the text as written, `trimmed`
// the same without the blanks around it.
CellValue parseColumnNumber(std::string_view field, std::string_view trimmed, const ColumnParseFormat& column) {
    // Most fields are plain integers: read at once, as the general reading
    // below reads them whatever the separators (none can be a digit or a sign).
    const bool plainShown = column.decimalPlaces <= 0 && field.size() == trimmed.size() && isPlainInteger(trimmed);
    auto separator = [](char c) { return !isDigit(c) && c != '-'; };
    if (plainShown && separator(column.decimalSeparator) && separator(column.groupingSeparator))
        return CellValue::fromNumberFormatted(plainIntegerValue(trimmed));
    std::string scratch;
    const std::string_view cleaned = stripNumberDecor(trimmed, scratch);
    std::optional<double> number;
    char group = column.groupingSeparator ? column.groupingSeparator : '\x01';
    if (matchesGroupedNumber(cleaned, group, column.decimalSeparator, true)) {
        number = convertGrouped(cleaned, group, column.decimalSeparator);
    }
    if (!number) number = readNumberText(trimmed);
    if (!number) return CellValue::fromText(field);
    // The source text is kept, so the cell shows and saves what the file said
    // whatever the column's display format; only a plain whole number in a
    // column shown without decimals already shows as written.
    if (plainShown) return CellValue::fromNumberFormatted(*number);
    return CellValue::fromNumberText(*number, field);
}

// A date, time or date-time read from the trimmed field, keeping the field
// as written when blanks stand around it so that it shows and saves as it
// was; what was read as none stays as written.
CellValue keptAsWritten(const CellValue& value, std::string_view field, std::string_view trimmed) {
    if (field.size() == trimmed.size()) return value;
    switch (value.type()) {
        case CellType::Date: return CellValue::fromDateText(value.asDate(), field);
        case CellType::Time: return CellValue::fromTimeText(value.asTime(), field);
        case CellType::DateTime: return CellValue::fromDateTimeText(value.asDateTime(), field);
        case CellType::Text: return CellValue::fromText(field);
        default: return value;
    }
}

// A date read from the trimmed text, or the field as written when it is none.
CellValue dateOrField(std::string_view field, std::string_view trimmed) {
    return keptAsWritten(CSVDataHandler::parseDateText(trimmed), field, trimmed);
}

}  // namespace

const char* CSVDataHandler::errorName(ErrorType error) {
    switch (error) {
        case ErrorType::NA: return "#N/A";
        case ErrorType::NUM: return "#NUM!";
        case ErrorType::REF: return "#REF!";
        case ErrorType::NAME: return "#NAME?";
        case ErrorType::NULL_: return "#NULL!";
        case ErrorType::TYPE: return "#TYPE!";
        case ErrorType::CYCLE: return "#CYCLE!";
        case ErrorType::DIV0: return "#DIV/0!";
        case ErrorType::VALUE: return "#VALUE!";
    }
    return "#VALUE!";
}

CellValue CSVDataHandler::parseErrorName(std::string_view text) {
    for (ErrorType error : {ErrorType::NA, ErrorType::NUM, ErrorType::REF, ErrorType::NAME, ErrorType::NULL_,
                            ErrorType::TYPE, ErrorType::CYCLE, ErrorType::DIV0}) {
        if (text == errorName(error)) return CellValue::error(error);
    }
    // The display spellings of three errors, as older cell lists hold them.
    if (text == "#NA!") return CellValue::error(ErrorType::NA);
    if (text == "#NAME!") return CellValue::error(ErrorType::NAME);
    if (text == "#DIV0!") return CellValue::error(ErrorType::DIV0);
    return CellValue::error(ErrorType::VALUE);
}

CellValue CSVDataHandler::parseCellListValue(std::string_view text, std::string_view typeName) {
    if (typeName == "DATE") return parseDateText(text);
    if (typeName == "TIME") return parseTimeText(text);
    if (typeName == "EMPTY") return CellValue();
    if (typeName == "ERROR") return parseErrorName(text);
    if (typeName == "NUMBER") {
        // Only finite decimal numbers: "nan" and "inf" are refused like any other word.
        std::optional<double> number = parseWholeDouble(text);
        if (!number) throw EngineException("Invalid number: " + std::string(text));
        return CellValue::fromNumberFormatted(*number);
    }
    if (typeName == "BOOLEAN") return CellValue::fromBoolean(toLowerAscii(text) == "true");
    if (typeName == "DATETIME") return parseDateTimeText(text);
    return CellValue::fromText(text);
}

CellValue CSVDataHandler::parseTypedField(std::string_view text, int32_t typeCode) {
    ColumnParseFormat column;
    column.type = typeCode;
    return parseTypedField(text, column);
}

CellValue CSVDataHandler::parseTypedField(std::string_view text, const ColumnParseFormat& column) {
    // Blanks are part of a field: what is read as text keeps them (a field of
    // blanks included), and numbers, Booleans, dates and times, read without
    // them, keep the field as written so that it shows and saves as it was.
    if (text.empty()) return CellValue();
    std::string_view trimmed = trimText(text);
    if (trimmed.empty()) return CellValue::fromText(text);
    try {
        switch (static_cast<CellType>(column.type)) {
            case CellType::Empty: return CellValue();
            case CellType::None: return CellValue::none();
            case CellType::Number: return parseColumnNumber(text, trimmed, column);
            case CellType::Boolean: return CellValue::fromBooleanText(isTrueWord(trimmed), text);
            // With the column's pattern known, a value is read by it alone: one
            // that does not fit stays as written rather than being guessed
            // another way (13/01/2024 in a month-first column is not a date).
            case CellType::Date:
                if (column.datePattern.empty()) return dateOrField(text, trimmed);
                if (auto parts = readByPattern(trimmed, column.datePattern)) {
                    if (!patternHasTime(column.datePattern))
                        return keptAsWritten(CellValue::fromDate(parts->date()), text, trimmed);
                }
                return CellValue::fromText(text);
            case CellType::Time:
                if (column.datePattern.empty()) return keptAsWritten(parseTimeText(trimmed), text, trimmed);
                if (auto parts = readByPattern(trimmed, column.datePattern)) {
                    if (!patternHasDate(column.datePattern))
                        return keptAsWritten(CellValue::fromTime(parts->time()), text, trimmed);
                }
                return CellValue::fromText(text);
            case CellType::DateTime:
                if (column.datePattern.empty()) return keptAsWritten(parseDateTimeText(trimmed), text, trimmed);
                if (auto parts = readByPattern(trimmed, column.datePattern))
                    return keptAsWritten(CellValue::fromDateTime(*parts), text, trimmed);
                return CellValue::fromText(text);
            case CellType::Error: return parseErrorName(trimmed);
            default:
                // Text, GeoPoint, Formula, and codes that name no type.
                return CellValue::fromText(text);
        }
    } catch (const std::exception&) {
        return CellValue::fromText(text);
    }
}

CellValue CSVDataHandler::inferFieldValue(std::string_view text) {
    // Blanks are kept as parseTypedField keeps them.
    if (text.empty()) return CellValue();
    std::string_view trimmed = trimText(text);
    if (trimmed.empty()) return CellValue::fromText(text);
    static constexpr WordSet yes{"true", "yes", "y", "on", "male"};
    static constexpr WordSet no{"false", "no", "n", "off", "female"};
    if (yes.contains(trimmed)) return CellValue::fromBooleanText(true, text);
    if (no.contains(trimmed)) return CellValue::fromBooleanText(false, text);
    if (matchesGroupedNumber(trimmed, ',', '.', true)) {
        if (auto number = convertGrouped(trimmed, ',', '.')) return CellValue::fromNumberText(*number, text);
    } else if (trimmed.find(',') != std::string_view::npos && matchesGroupedNumber(trimmed, '.', ',', false)) {
        if (auto number = convertGrouped(trimmed, '.', ',')) return CellValue::fromNumberText(*number, text);
    }
    if (trimmed.size() == 10 && trimmed[4] == '-' && trimmed[7] == '-' &&
        std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return isDigit(c) || c == '-'; })) {
        return dateOrField(text, trimmed);
    }
    return CellValue::fromText(text);
}

double CSVDataHandler::parseNumberText(std::string_view text) {
    std::optional<double> number = readNumberText(text);
    if (!number) throw EngineException("Invalid number: " + std::string(text));
    return *number;
}

bool CSVDataHandler::isTrueWord(std::string_view text) {
    static constexpr WordSet yes{"true", "yes", "y", "1", "on", "t", "male"};
    return yes.contains(trimText(text));
}

CellValue CSVDataHandler::parseDateText(std::string_view text) {
    std::string_view trimmed = trimText(text);
    if (trimmed.empty()) return CellValue::fromText("");
    char separator = 0;
    for (char candidate : {'/', '-', '.'}) {
        if (trimmed.find(candidate) != std::string_view::npos) {
            separator = candidate;
            break;
        }
    }
    if (separator == 0) {
        if (trimmed.size() == 8 && std::all_of(trimmed.begin(), trimmed.end(), isDigit)) {
            auto y = parseWholeInt32(trimmed.substr(0, 4)), m = parseWholeInt32(trimmed.substr(4, 2)),
                 d = parseWholeInt32(trimmed.substr(6, 2));
            if (y && m && d && validDate(*y, *m, *d)) return CellValue::fromDate(Date{*y, *m, *d});
        }
        return CellValue::fromText(trimmed);
    }
    std::string_view parts[3];
    if (splitTextInto(trimmed, separator, parts) != 3) return CellValue::fromText(trimmed);
    auto a = parseWholeInt32(parts[0]), b = parseWholeInt32(parts[1]), c = parseWholeInt32(parts[2]);
    if (!a || !b || !c) return CellValue::fromText(trimmed);
    int32_t year = 0, month = 0, day = 0;
    if (parts[0].size() == 4) {
        year = *a, month = *b, day = *c;
    } else if (separator == '/' && parts[2].size() == 4) {
        if (*a >= 13 && *b < 13) day = *a, month = *b;
        else month = *a, day = *b;
        year = *c;
    } else if (separator == '-' && parts[2].size() == 4) {
        if (*b >= 13 && *a < 13) month = *a, day = *b;
        else day = *a, month = *b;
        year = *c;
    } else if (separator == '.') {
        day = *a, month = *b, year = *c;
    } else {
        return CellValue::fromText(trimmed);
    }
    if (!validDate(year, month, day)) return CellValue::fromText(trimmed);
    return CellValue::fromDate(Date{year, month, day});
}

CellValue CSVDataHandler::parseTimeText(std::string_view text) {
    std::string_view parts[3];
    if (splitTextInto(text, ':', parts) != 3) throw EngineException("Invalid time format");
    auto h = parseWholeInt32(parts[0]), m = parseWholeInt32(parts[1]), s = parseWholeInt32(parts[2]);
    if (!h || !m || !s) throw EngineException("Invalid time format");
    return CellValue::fromTime(TimeOfDay{*h, *m, *s});
}

CellValue CSVDataHandler::parseDateTimeText(std::string_view text) {
    std::string_view parts[2];
    if (splitTextInto(text, 'T', parts) != 2 && splitTextInto(text, ' ', parts) != 2)
        throw EngineException("Invalid datetime format");
    Date date = parseDateText(parts[0]).asDate();
    TimeOfDay time = parseTimeText(parts[1]).asTime();
    return CellValue::fromDateTime(DateTime{date.year, date.month, date.day, time.hour, time.minute, time.second});
}

}  // namespace spreadsheet::services::persistence
