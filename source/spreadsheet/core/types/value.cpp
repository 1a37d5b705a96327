/*
 * Builds, reads, prints, compares and hashes the tagged value of a cell, and converts it to and
 * from JSON. The factories set the type tag, fill the payload member that belongs to it and put
 * any text into one shared slot, whose meaning depends on the tag: the text itself, the kept
 * spelling of a number, boolean or date, or the label of a point. Readers check the tag before
 * they touch the payload; the strict accessors throw on another kind, while toNumber and toString
 * fall back to a plain result. The JSON form relies on the name tables and on the printed dates,
 * so writer and reader must change together, as must operator== and toHash.
 */
#include "spreadsheet/core/types/value.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/hashing.h"
#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::core::types {

using errors::EngineException;
using nlohmann::json;

namespace {

// The automatic display of a number: about six significant digits after
// rounding to the first of a ladder of decimal scales that stays close to the
// value, printed with that scale's number of decimals.
std::string automaticNumberTextOf(double x);

// A value that rounds to nothing shows as 0, whatever its sign.
std::string automaticNumberText(double x) {
    // For example -1e-10 rounds to -0.00 on the first scale, and "%.0f" then prints "-0".
    std::string text = automaticNumberTextOf(x);
    return text == "-0" ? "0" : text;
}

// Tries 2, 4, 6 and more decimals and takes the first rounding within a millionth of the value
// plus 1e-8. For 3.14159 the candidates 3.14 and 3.1416 are off by more than about 3.15e-6, so six
// decimals win, "3.141590" is printed and the trailing zero is cut.
std::string automaticNumberTextOf(double x) {
    if (std::fabs(x - std::floor(x)) < 1e-9) return formatText("%.0f", x);
    double rounded = x;
    int decimals = -1;
    double scale = 1.0;
    for (int digits = 2; digits <= 12; digits += 2) {
        scale *= 100.0;
        double b = std::round(x * scale) / scale;
        // The relative part gives about six significant digits. The fixed 1e-8 lets tiny values
        // match early, and it means that a finite value has found its scale by eight decimals at
        // the latest.
        if (std::fabs(b - x) < std::fabs(x) * 1e-6 + 1e-8) {
            rounded = b;
            decimals = digits;
            break;
        }
    }
    // Catches values just below a whole number, which the floor test above lets through:
    // 2.9999999999 has floor 2, rounds to 3.00 and prints as "3".
    if (std::fabs(rounded - std::round(rounded)) < 1e-9) return formatText("%.0f", rounded);
    if (decimals >= 0) return stripTrailingZeros(formatText("%.*f", decimals, rounded));
    // Infinities and NaN end up here, because their differences are NaN and fail each comparison
    // above; printf writes them as words without a point, which the stripping leaves alone.
    return stripTrailingZeros(formatText("%.10f", rounded));
}

// A double truncated toward zero into 64 bits, saturating outside the range.
int64_t truncateToInt64(double x) {
    // NaN needs its own answer: it would fail both range tests below and reach the cast, which is
    // undefined for it.
    if (std::isnan(x)) return 0;
    double t = std::trunc(x);
    // The literal is not representable as a double and becomes 2 to the power 63, one above the
    // largest int64_t. The test therefore has to include equality, as casting that value would be
    // undefined.
    if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
}

// Picks the display by priority: a kept text wins over all formatting, then currency, then a fixed
// precision, and only with Auto does decimalPlaces count on its own. A negative decimalPlaces
// means unset, which gives two decimals for currency and the automatic display otherwise.
std::string numberDisplayText(double x, std::string_view kept, NumberPrecision precision, bool isCurrency,
                              int32_t decimalPlaces) {
    if (!kept.empty()) return std::string(kept);
    if (isCurrency) return formatText("$%.*f", decimalPlaces >= 0 ? decimalPlaces : 2, x);
    switch (precision) {
        case NumberPrecision::Integer:
            // Truncation would turn an infinity into the largest or smallest integer and NaN into
            // 0, so these take the automatic text. Finite values are cut, not rounded: 2.9 shows
            // as "2".
            if (!std::isfinite(x)) return automaticNumberText(x);
            return formatText("%lld", static_cast<long long>(truncateToInt64(x)));
        case NumberPrecision::Decimal2:
            return formatText("%.2f", x);
        case NumberPrecision::Decimal4:
            return formatText("%.4f", x);
        case NumberPrecision::Scientific:
            return formatText("%.6e", x);
        case NumberPrecision::Auto:
            break;
    }
    if (decimalPlaces >= 0) return formatText("%.*f", decimalPlaces, x);
    return automaticNumberText(x);
}

// Comparing and hashing by bits keeps the two in step: a NaN equals another NaN with the same
// bits, while 0.0 and -0.0 count as different.
uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }

// Two parallel arrays link the names and numbers of an enum, so an entry must be added at the same
// position in both and N raised to match. The numbers are listed because they need not be
// consecutive: CellType goes from 8 to 10.
template <typename Enum, size_t N>
struct EnumNames {
    const char* enumName;
    const char* names[N];
    int values[N];

    const char* nameOf(Enum value) const {
        for (size_t i = 0; i < N; ++i)
            if (values[i] == static_cast<int>(value)) return names[i];
        // A value outside the table gives an empty name, whereas parse throws on an unknown name.
        return "";
    }
    // The match is exact, including case, so "number" is not accepted for "Number".
    Enum parse(std::string_view name) const {
        for (size_t i = 0; i < N; ++i)
            if (name == names[i]) return static_cast<Enum>(values[i]);
        throw EngineException(std::string(enumName) + " does not have a member named '" + std::string(name) + "'");
    }
};

constexpr EnumNames<CellType, 11> kCellTypeNames{
    "CellType",
    {"Empty", "None", "Text", "Number", "Boolean", "Date", "Time", "DateTime", "GeoPoint", "Error", "Formula"},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}};
constexpr EnumNames<NumberPrecision, 5> kPrecisionNames{
    "NumberPrecision", {"Auto", "Integer", "Decimal2", "Decimal4", "Scientific"}, {0, 1, 2, 3, 4}};
constexpr EnumNames<ErrorType, 9> kErrorNames{
    "ErrorType", {"REF", "DIV0", "VALUE", "NAME", "NUM", "NA", "NULL", "TYPE", "CYCLE"}, {0, 1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EnumNames<CoordinateSystem, 4> kCoordinateSystemNames{
    "CoordinateSystem", {"WGS84", "GCJ02", "BD09", "UTM"}, {0, 1, 2, 3}};
constexpr EnumNames<GeoCoordinateType, 3> kGeoCoordinateTypeNames{
    "GeoCoordinateType", {"Point", "Latitude", "Longitude"}, {0, 1, 2}};

// --- JSON reading with the reader's own failure texts ---

const json& requireKey(const json& object, const char* key) {
    // The returned reference points into the object passed in, which must therefore outlive its
    // use.
    auto it = object.find(key);
    if (it == object.end()) throw EngineException(std::string("Key not found: ") + key);
    return *it;
}

std::string requireString(const json& value) {
    if (!value.is_string()) throw EngineException("JSONValue is not a string");
    return value.get<std::string>();
}

double requireFloat(const json& value) {
    // An integer literal is refused: 5 throws while 5.0 passes. Values written by toJSON qualify,
    // since it stores a double and the library prints a whole one with ".0".
    if (!value.is_number_float()) throw EngineException("JSONValue is not a floating type");
    return value.get<double>();
}

bool requireBool(const json& value) {
    if (!value.is_boolean()) throw EngineException("JSONValue is not a boolean type");
    return value.get<bool>();
}

int64_t requireInteger(const json& value) {
    if (!value.is_number_integer()) throw EngineException("JSONValue is not an integer");
    return value.get<int64_t>();
}

// Gives one part more than there are separators and keeps empty parts, so an empty text yields one
// empty part. This lets callers test the layout by the number of parts alone.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

int32_t parseInt32(const std::string& text) {
    int32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be one number within 32 bits. from_chars stops quietly at the first
    // foreign character, so "12x" is caught by the pointer test, and it takes neither leading
    // blanks nor a plus sign. Leading zeros are fine: "07" gives 7.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
        throw EngineException("Not a decimal integer: '" + text + "'");
    return value;
}

// Three integers from a text split at the separator; false when the count is wrong.
bool parseTriple(const std::string& text, char separator, int32_t out[3]) {
    auto parts = splitAt(text, separator);
    if (parts.size() != 3) return false;
    for (int i = 0; i < 3; ++i) out[i] = parseInt32(parts[i]);
    return true;
}

}  // namespace

// These functions are the way into the tables above, which are local to this source. The names
// returned are string literals and stay valid for the whole run.
const char* cellTypeName(CellType type) { return kCellTypeNames.nameOf(type); }
const char* numberPrecisionName(NumberPrecision p) { return kPrecisionNames.nameOf(p); }
const char* errorTypeName(ErrorType e) { return kErrorNames.nameOf(e); }
const char* coordinateSystemName(CoordinateSystem s) { return kCoordinateSystemNames.nameOf(s); }
const char* geoCoordinateTypeName(GeoCoordinateType t) { return kGeoCoordinateTypeNames.nameOf(t); }
CellType parseCellTypeName(std::string_view name) { return kCellTypeNames.parse(name); }
NumberPrecision parseNumberPrecisionName(std::string_view name) { return kPrecisionNames.parse(name); }
ErrorType parseErrorTypeName(std::string_view name) { return kErrorNames.parse(name); }
CoordinateSystem parseCoordinateSystemName(std::string_view name) { return kCoordinateSystemNames.parse(name); }
GeoCoordinateType parseGeoCoordinateTypeName(std::string_view name) { return kGeoCoordinateTypeNames.parse(name); }

std::string Date::toString() const { return formatText("%04d-%02d-%02d", year, month, day); }

int64_t Date::toDayNumber() const {
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // The raw month and day are tested first because the chrono types need not preserve numbers
    // above 255, so a wrong value could come out as a valid one. ok() then rejects days that the
    // month lacks, such as 30 February.
    if (month < 1 || month > 12 || day < 1 || day > 31 || !ymd.ok())
        throw EngineException(formatText("Invalid calendar date: %04d-%02d-%02d", year, month, day));
    // 0001-01-01 lies 719162 days before 1970-01-01 and is day 1.
    return static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) + 719163;
}

std::string TimeOfDay::toString() const { return formatText("%02d:%02d:%02d", hour, minute, second); }

// fromJSON splits at this "T" and then at the dashes and colons, so the layout is also a storage
// format.
std::string DateTime::toString() const { return date().toString() + "T" + time().toString(); }

// Kinds without a payload keep this NaN, and toHash folds the same quiet NaN for them.
CellValue::CellValue() noexcept { data_.number = std::numeric_limits<double>::quiet_NaN(); }

CellValue CellValue::none() {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::None);
    return v;
}

CellValue CellValue::error(ErrorType error) {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::Error);
    v.data_.error = error;
    return v;
}

CellValue CellValue::fromInteger(int64_t value) {
    // The integer is stored as a double, so beyond 2 to the power 53 neighbours can merge:
    // 9007199254740993 becomes 9007199254740992.
    return fromNumberFormatted(static_cast<double>(value), NumberPrecision::Integer, false, -1);
}

CellValue CellValue::fromNumberFormatted(double value, NumberPrecision precision, bool isCurrency,
                                         int32_t decimalPlaces) {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::Number);
    v.data_.number = value;
    v.precision_ = static_cast<uint8_t>(precision);
    v.isCurrency_ = isCurrency;
    // The field has 16 bits, so larger requests are clamped instead of wrapping: 40000 becomes
    // 32767. Negative values stay negative and so still mean unset.
    v.decimalPlaces_ = static_cast<int16_t>(
        std::clamp<int32_t>(decimalPlaces, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
    return v;
}

// A text that is not empty is what toString returns from then on, whatever the number is; the
// number still serves calculation and takes part in comparison.
CellValue CellValue::fromNumberText(double value, std::string_view text) {
    CellValue v = fromNumberFormatted(value);
    v.text_ = SmallText(text);
    return v;
}

CellValue CellValue::fromText(std::string_view text, bool isJson) {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::Text);
    v.text_ = SmallText(text);
    v.isJson_ = isJson;
    return v;
}

// Stores a lowercase text, so toString gives "true" here. The uppercase form appears only for a
// boolean made with an empty text, and the two compare as different values.
CellValue CellValue::fromBoolean(bool value) { return fromBooleanText(value, value ? "true" : "false"); }

CellValue CellValue::fromBooleanText(bool value, std::string_view text) {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::Boolean);
    v.data_.boolean = value;
    v.text_ = SmallText(text);
    return v;
}

// The fields are taken as they come, without a calendar check; toDayNumber is where an impossible
// date throws.
CellValue CellValue::fromDate(const Date& date) {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::Date);
    v.data_.date = date;
    return v;
}

CellValue CellValue::fromTime(const TimeOfDay& time) {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::Time);
    v.data_.time = time;
    return v;
}

CellValue CellValue::fromDateTime(const DateTime& dateTime) {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::DateTime);
    v.data_.dateTime = dateTime;
    return v;
}

// The text is stored beside the date and does not alter toString, which prints the fields. It does
// count in operator== and toHash.
CellValue CellValue::fromDateText(const Date& date, std::string_view text) {
    CellValue v = fromDate(date);
    v.text_ = SmallText(text);
    return v;
}

CellValue CellValue::fromTimeText(const TimeOfDay& time, std::string_view text) {
    CellValue v = fromTime(time);
    v.text_ = SmallText(text);
    return v;
}

CellValue CellValue::fromDateTimeText(const DateTime& dateTime, std::string_view text) {
    CellValue v = fromDateTime(dateTime);
    v.text_ = SmallText(text);
    return v;
}

CellValue CellValue::fromGeoPoint(const GeoPoint& point, CoordinateSystem system, GeoCoordinateType coordType) {
    CellValue v;
    v.type_ = static_cast<uint8_t>(CellType::GeoPoint);
    v.data_.geo.lat = point.lat;
    v.data_.geo.lon = point.lon;
    // The label goes into the shared text slot, from which asGeoPoint and toString read it back.
    v.text_ = SmallText(point.label);
    v.coordSystem_ = static_cast<uint8_t>(system);
    v.coordType_ = static_cast<uint8_t>(coordType);
    return v;
}

// The slot is shared by several kinds, so the tag decides whether its text belongs to a number;
// other kinds give an empty view.
std::string_view CellValue::numberText() const noexcept {
    return type() == CellType::Number ? text_.view() : std::string_view();
}

// Prefers the kept text only when it is the shown text with blanks around it. With "2024-01-05"
// shown, a kept " 2024-01-05 " is returned whole, but "2024-01-05 x" gives way to the shown text.
// The result points into this value or into the caller's text, so both must outlive it.
std::string_view CellValue::dateTextOr(std::string_view shown) const noexcept {
    const std::string_view kept = dateText();
    // A kept text that is no longer than the shown one has no room for extra blanks, and this also
    // covers an empty one.
    if (kept.size() <= shown.size()) return shown;
    const size_t at = kept.find(shown);
    if (at == std::string_view::npos) return shown;
    auto blanks = [](std::string_view part) {
        return part.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
    };
    return blanks(kept.substr(0, at)) && blanks(kept.substr(at + shown.size())) ? kept : shown;
}

std::string_view CellValue::boolText() const noexcept {
    return type() == CellType::Boolean ? text_.view() : std::string_view();
}

std::string_view CellValue::textView() const noexcept {
    return type() == CellType::Text ? text_.view() : std::string_view();
}

double CellValue::asNumber() const {
    if (type() != CellType::Number) throw EngineException("CellValue is not a number");
    return data_.number;
}

bool CellValue::asBoolean() const {
    if (type() != CellType::Boolean) throw EngineException("CellValue is not a boolean");
    return data_.boolean;
}

Date CellValue::asDate() const {
    if (type() != CellType::Date) throw EngineException("CellValue is not a date");
    return data_.date;
}

TimeOfDay CellValue::asTime() const {
    if (type() != CellType::Time) throw EngineException("CellValue is not a time");
    return data_.time;
}

DateTime CellValue::asDateTime() const {
    if (type() != CellType::DateTime) throw EngineException("CellValue is not a datetime");
    return data_.dateTime;
}

ErrorType CellValue::asError() const {
    if (type() != CellType::Error) throw EngineException("CellValue is not an error");
    return data_.error;
}

GeoPoint CellValue::asGeoPoint() const {
    if (type() != CellType::GeoPoint) throw EngineException("CellValue is not a geopoint");
    return GeoPoint{data_.geo.lat, data_.geo.lon, text_.str()};
}

template <>
double CellValue::get<double>() const {
    if (type() != CellType::Number) throw EngineException("Type mismatch in CellValue.get: expected Number");
    return data_.number;
}

template <>
long CellValue::get<long>() const {
    if (type() != CellType::Number) throw EngineException("Type mismatch in CellValue.get: expected Number");
    // The fraction is dropped toward zero, so -2.7 gives -2, and NaN gives 0.
    return static_cast<long>(truncateToInt64(data_.number));
}

template <>
bool CellValue::get<bool>() const {
    if (type() != CellType::Boolean) throw EngineException("Type mismatch in CellValue.get: expected Boolean");
    return data_.boolean;
}

template <>
std::string CellValue::get<std::string>() const {
    if (type() != CellType::Text) throw EngineException("Type mismatch in CellValue.get: expected Text");
    return text_.str();
}

template <>
GeoPoint CellValue::get<GeoPoint>() const {
    // Tested here as well, ahead of the same test in asGeoPoint, so that the failure carries the
    // wording of the get family.
    if (type() != CellType::GeoPoint) throw EngineException("Type mismatch in CellValue.get: expected GeoPoint");
    return asGeoPoint();
}

// The date and time members hand out the payload, failing like the strict
// accessors on a value of another kind.
template <>
Date CellValue::get<Date>() const {
    return asDate();
}

template <>
TimeOfDay CellValue::get<TimeOfDay>() const {
    return asTime();
}

template <>
DateTime CellValue::get<DateTime>() const {
    return asDateTime();
}

// Never throws: kinds other than numbers and booleans count as 0, including a text that spells a
// number.
double CellValue::toNumber() const noexcept {
    switch (type()) {
        case CellType::Number:
            return data_.number;
        case CellType::Boolean:
            return data_.boolean ? 1.0 : 0.0;
        default:
            return 0.0;
    }
}

// Accepts every kind, unlike get<std::string>, which throws unless the value is a text.
std::string CellValue::asText() const {
    if (type() == CellType::Text) return text_.str();
    return toString();
}

std::string CellValue::toString() const {
    switch (type()) {
        case CellType::Empty:
        case CellType::None:
        case CellType::Formula:
            return {};
        case CellType::Text:
            return text_.str();
        case CellType::Boolean:
            if (!text_.empty()) return text_.str();
            return data_.boolean ? "TRUE" : "FALSE";
        case CellType::Date:
            return data_.date.toString();
        case CellType::Time:
            return data_.time.toString();
        case CellType::DateTime:
            return data_.dateTime.toString();
        case CellType::GeoPoint:
            if (text_.empty()) return formatText("(%.6f, %.6f)", data_.geo.lat, data_.geo.lon);
            return formatText("%s (%.6f, %.6f)", text_.str().c_str(), data_.geo.lat, data_.geo.lon);
        case CellType::Error:
            // REF, for example, shows as "#REF!".
            return std::string("#") + errorTypeName(data_.error) + "!";
        case CellType::Number:
            return numberDisplayText(data_.number, text_.view(), precision(), isCurrency_, decimalPlaces_);
    }
    return {};
}

// Writes the type name and the payload, with formatting fields only for the kinds that use them.
// Kept spellings and the label of a point are not written, so a value read back can differ from
// its source under operator==.
json CellValue::toJSON() const {
    json object = json::object();
    object["type"] = cellTypeName(type());
    switch (type()) {
        case CellType::Empty:
        case CellType::None:
            object["value"] = nullptr;
            break;
        case CellType::Formula:
            object["value"] = "";
            break;
        case CellType::Text:
            object["value"] = text_.str();
            object["isJson"] = isJson_;
            break;
        case CellType::Number:
            object["value"] = data_.number;
            object["precision"] = numberPrecisionName(precision());
            object["isCurrency"] = isCurrency_;
            // An unset count is left out, and fromJSON puts -1 in its place.
            if (decimalPlaces_ >= 0) object["decimalPlaces"] = decimalPlaces_;
            break;
        case CellType::Boolean:
            object["value"] = data_.boolean;
            break;
        case CellType::Date:
            object["value"] = data_.date.toString();
            break;
        case CellType::Time:
            object["value"] = data_.time.toString();
            break;
        case CellType::DateTime:
            object["value"] = data_.dateTime.toString();
            break;
        case CellType::GeoPoint:
            object["value"] = json{{"lat", data_.geo.lat}, {"lon", data_.geo.lon}};
            object["coordSystem"] = coordinateSystemName(coordSystem());
            object["coordType"] = geoCoordinateTypeName(coordType());
            break;
        case CellType::Error:
            object["value"] = errorTypeName(data_.error);
            break;
    }
    return object;
}

// Fails in two ways. An object without a type, or a date or time with the wrong number of parts,
// gives a default value, whereas unknown names, missing values and values of the wrong JSON kind
// throw. None and Formula also come back as the default value.
CellValue CellValue::fromJSON(const json& object) {
    if (!object.is_object() || !object.contains("type")) return CellValue();
    CellType type = parseCellTypeName(requireString(object["type"]));
    switch (type) {
        case CellType::Empty:
        case CellType::None:
        case CellType::Formula:
            return CellValue();
        case CellType::Text: {
            std::string text = requireString(requireKey(object, "value"));
            // Optional keys are looked up with contains first, because the const operator[] of the
            // library requires the key to exist.
            bool isJson = object.contains("isJson") ? requireBool(object["isJson"]) : false;
            return fromText(text, isJson);
        }
        case CellType::Number: {
            double value = requireFloat(requireKey(object, "value"));
            NumberPrecision precision = object.contains("precision")
                                            ? parseNumberPrecisionName(requireString(object["precision"]))
                                            : NumberPrecision::Auto;
            bool isCurrency = object.contains("isCurrency") ? requireBool(object["isCurrency"]) : false;
            int64_t places = object.contains("decimalPlaces") ? requireInteger(object["decimalPlaces"]) : -1;
            // The clamp has to come before the narrowing cast, or 4294967298 would turn into a
            // plausible 2. fromNumberFormatted then narrows the result further to 16 bits.
            return fromNumberFormatted(value, precision, isCurrency,
                                       static_cast<int32_t>(std::clamp<int64_t>(places, INT32_MIN, INT32_MAX)));
        }
        case CellType::Boolean:
            return fromBoolean(requireBool(requireKey(object, "value")));
        case CellType::Date: {
            int32_t p[3];
            if (!parseTriple(requireString(requireKey(object, "value")), '-', p)) return CellValue();
            return fromDate(Date{p[0], p[1], p[2]});
        }
        case CellType::Time: {
            int32_t p[3];
            if (!parseTriple(requireString(requireKey(object, "value")), ':', p)) return CellValue();
            return fromTime(TimeOfDay{p[0], p[1], p[2]});
        }
        case CellType::DateTime: {
            auto halves = splitAt(requireString(requireKey(object, "value")), 'T');
            // The text must hold exactly one "T", so a date without a time gives the default
            // value.
            if (halves.size() != 2) return CellValue();
            int32_t d[3];
            int32_t t[3];
            if (!parseTriple(halves[0], '-', d) || !parseTriple(halves[1], ':', t)) return CellValue();
            return fromDateTime(DateTime{d[0], d[1], d[2], t[0], t[1], t[2]});
        }
        case CellType::GeoPoint: {
            const json& point = requireKey(object, "value");
            if (!point.is_object()) throw EngineException("JSONValue is not an object");
            double lat = requireFloat(requireKey(point, "lat"));
            double lon = requireFloat(requireKey(point, "lon"));
            CoordinateSystem system = object.contains("coordSystem")
                                          ? parseCoordinateSystemName(requireString(object["coordSystem"]))
                                          : CoordinateSystem::WGS84;
            GeoCoordinateType coordType = object.contains("coordType")
                                              ? parseGeoCoordinateTypeName(requireString(object["coordType"]))
                                              : GeoCoordinateType::Point;
            return fromGeoPoint(GeoPoint{lat, lon, {}}, system, coordType);
        }
        case CellType::Error:
            return error(parseErrorTypeName(requireString(requireKey(object, "value"))));
    }
    return CellValue();
}

// Formatting and kept texts count as well as the payload: the same number with another precision
// is a different value.
bool CellValue::operator==(const CellValue& o) const noexcept {
    if (type_ != o.type_ || precision_ != o.precision_ || isCurrency_ != o.isCurrency_ ||
        decimalPlaces_ != o.decimalPlaces_ || isJson_ != o.isJson_ || coordSystem_ != o.coordSystem_ ||
        coordType_ != o.coordType_ || !(text_ == o.text_))
        return false;
    switch (type()) {
        case CellType::Number:
            return bitsOf(data_.number) == bitsOf(o.data_.number);
        case CellType::Boolean:
            return data_.boolean == o.data_.boolean;
        case CellType::Date:
            return data_.date == o.data_.date;
        case CellType::Time:
            return data_.time == o.data_.time;
        case CellType::DateTime:
            return data_.dateTime == o.data_.dateTime;
        case CellType::GeoPoint:
            return bitsOf(data_.geo.lat) == bitsOf(o.data_.geo.lat) && bitsOf(data_.geo.lon) == bitsOf(o.data_.geo.lon);
        case CellType::Error:
            return data_.error == o.data_.error;
        default:
            // Text ends here with its content already compared above, and the remaining kinds have
            // no payload to compare.
            return true;
    }
}

// Folds the tag, a payload chosen by kind and then the display fields. Anything folded here is
// also compared by operator==; a new field must be added there too, or equal values could get
// different hashes.
int64_t CellValue::toHash() const noexcept {
    uint64_t h = static_cast<uint64_t>(type_);
    uint64_t payload = 0;
    switch (type()) {
        case CellType::Number:
            payload = bitsOf(data_.number);
            break;
        case CellType::Text:
            payload = hashOf(text_.view());
            break;
        case CellType::Boolean:
            payload = data_.boolean ? 1 : 0;
            break;
        case CellType::Date:
            payload = foldHash(foldHash(static_cast<uint32_t>(data_.date.year), static_cast<uint32_t>(data_.date.month)),
                           static_cast<uint32_t>(data_.date.day));
            break;
        case CellType::Time:
            payload = foldHash(foldHash(static_cast<uint32_t>(data_.time.hour), static_cast<uint32_t>(data_.time.minute)),
                           static_cast<uint32_t>(data_.time.second));
            break;
        case CellType::DateTime: {
            const DateTime& d = data_.dateTime;
            for (int32_t part : {d.year, d.month, d.day, d.hour, d.minute, d.second})
                payload = foldHash(payload, static_cast<uint32_t>(part));
            break;
        }
        case CellType::GeoPoint:
            // The label is part of the payload here, because the text folds further down cover
            // only numbers, booleans and dates.
            payload = foldHash(foldHash(bitsOf(data_.geo.lat), bitsOf(data_.geo.lon)), hashOf(text_.view()));
            break;
        case CellType::Error:
            payload = static_cast<uint32_t>(data_.error);
            break;
        default:
            payload = bitsOf(std::numeric_limits<double>::quiet_NaN());
            break;
    }
    h = foldHash(h, payload);
    h = foldHash(h, precision_);
    h = foldHash(h, isCurrency_ ? 1 : 0);
    // The sign is extended to 64 bits first, so -1 enters as the number with all bits set.
    h = foldHash(h, static_cast<uint64_t>(static_cast<int64_t>(decimalPlaces_)));
    // Other kinds give an empty view here, yet its hash is still folded in, so the step is the
    // same for every kind.
    h = foldHash(h, hashOf(numberText()));
    h = foldHash(h, isJson_ ? 1 : 0);
    h = foldHash(h, hashOf(boolText()));
    // Folded only where present, so that every other value hashes as before.
    if (!dateText().empty()) h = foldHash(h, hashOf(dateText()));
    h = foldHash(h, coordSystem_);
    h = foldHash(h, coordType_);
    return static_cast<int64_t>(h);
}

// The text slot takes 16 of these bytes; a new field has to fit into the space left or this stops
// the build.
static_assert(sizeof(CellValue) == 48, "a cell value stays compact: it is stored once per cell");

}  // namespace spreadsheet::core::types
