#pragma once
// The typed value of one cell, with its kind tag, display text, JSON form,
// equality and hash. Copied by value everywhere.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "spreadsheet/core/types/small_text.h"

namespace spreadsheet::core::types {

enum class CellType : int32_t {
    Empty = 0,
    None = 1,
    Text = 2,
    Number = 3,
    Boolean = 4,
    Date = 5,
    Time = 6,
    DateTime = 7,
    GeoPoint = 8,
    Error = 10,
    Formula = 11,
};

enum class NumberPrecision : int32_t { Auto = 0, Integer = 1, Decimal2 = 2, Decimal4 = 3, Scientific = 4 };

enum class ErrorType : int32_t { REF = 0, DIV0 = 1, VALUE = 2, NAME = 3, NUM = 4, NA = 5, NULL_ = 6, TYPE = 7, CYCLE = 8 };

enum class CoordinateSystem : int32_t { WGS84 = 0, GCJ02 = 1, BD09 = 2, UTM = 3 };

enum class GeoCoordinateType : int32_t { Point = 0, Latitude = 1, Longitude = 2 };

// Names as they appear in JSON and messages ("Number", "DIV0", "NULL", "WGS84").
const char* cellTypeName(CellType type);
const char* numberPrecisionName(NumberPrecision precision);
const char* errorTypeName(ErrorType error);
const char* coordinateSystemName(CoordinateSystem system);
const char* geoCoordinateTypeName(GeoCoordinateType type);
// Name to member; a name that is no member raises
// "<Enum> does not have a member named '<name>'".
CellType parseCellTypeName(std::string_view name);
NumberPrecision parseNumberPrecisionName(std::string_view name);
ErrorType parseErrorTypeName(std::string_view name);
CoordinateSystem parseCoordinateSystemName(std::string_view name);
GeoCoordinateType parseGeoCoordinateTypeName(std::string_view name);

struct Date {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;

    static Date fromParts(int32_t y, int32_t m, int32_t d) { return Date{y, m, d}; }
    std::string toString() const;  // "%04d-%02d-%02d"
    // Proleptic Gregorian day number, 0001-01-01 being day 1; an impossible
    // calendar date raises.
    int64_t toDayNumber() const;
    bool operator==(const Date&) const = default;
};

struct TimeOfDay {
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;

    std::string toString() const;  // "%02d:%02d:%02d"
    bool operator==(const TimeOfDay&) const = default;
};

struct DateTime {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;

    static DateTime fromParts(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s) {
        return DateTime{y, mo, d, h, mi, s};
    }
    Date date() const { return Date{year, month, day}; }
    TimeOfDay time() const { return TimeOfDay{hour, minute, second}; }
    std::string toString() const;  // date "T" time
    bool operator==(const DateTime&) const = default;
};

struct GeoPoint {
    double lat = 0.0;
    double lon = 0.0;
    std::string label;

    static GeoPoint fromCoordinates(double lat, double lon, std::string label = {}) {
        return GeoPoint{lat, lon, std::move(label)};
    }
};

class CellValue {
public:
    CellValue() noexcept;

    // Factories: each starts from the default value and sets only its own fields.
    static CellValue empty() { return CellValue(); }
    static CellValue none();
    static CellValue error(ErrorType error);
    static CellValue fromError(ErrorType error) { return CellValue::error(error); }
    static CellValue fromInteger(int64_t value);
    static CellValue fromNumberFormatted(double value, NumberPrecision precision = NumberPrecision::Auto,
                                         bool isCurrency = false, int32_t decimalPlaces = -1);
    static CellValue fromNumberText(double value, std::string_view text);
    static CellValue fromText(std::string_view text, bool isJson = false);
    static CellValue fromBoolean(bool value);
    static CellValue fromBooleanText(bool value, std::string_view text);
    static CellValue fromDate(const Date& date);
    static CellValue fromTime(const TimeOfDay& time);
    static CellValue fromDateTime(const DateTime& dateTime);
    // A date, time or date-time with the text it was read from, when that is
    // not the value's own form (blanks around it), so that it saves as it was.
    static CellValue fromDateText(const Date& date, std::string_view text);
    static CellValue fromTimeText(const TimeOfDay& time, std::string_view text);
    static CellValue fromDateTimeText(const DateTime& dateTime, std::string_view text);
    static CellValue fromGeoPoint(const GeoPoint& point, CoordinateSystem system = CoordinateSystem::WGS84,
                                  GeoCoordinateType coordType = GeoCoordinateType::Point);

    CellType type() const noexcept { return static_cast<CellType>(type_); }
    NumberPrecision precision() const noexcept { return static_cast<NumberPrecision>(precision_); }
    bool isCurrency() const noexcept { return isCurrency_; }
    int32_t decimalPlaces() const noexcept { return decimalPlaces_; }
    CoordinateSystem coordSystem() const noexcept { return static_cast<CoordinateSystem>(coordSystem_); }
    GeoCoordinateType coordType() const noexcept { return static_cast<GeoCoordinateType>(coordType_); }
    bool isJson() const noexcept { return isJson_; }
    void setIsJson(bool value) noexcept { isJson_ = value; }
    // The text a Number was read from (empty for other kinds).
    std::string_view numberText() const noexcept;
    // The text a Date, Time or DateTime was read from (empty for other kinds).
    std::string_view dateText() const noexcept {
        return type_ >= static_cast<uint8_t>(CellType::Date) && type_ <= static_cast<uint8_t>(CellType::DateTime)
                   ? text_.view()
                   : std::string_view();
    }
    // The text such a value shows and saves as where its column shows it as
    // `shown`: the kept text when that is `shown` with blanks around it,
    // else `shown` (the column's form changed since the value was read).
    std::string_view dateTextOr(std::string_view shown) const noexcept;
    // The display text of a Boolean (empty for other kinds).
    std::string_view boolText() const noexcept;
    // The stored text of a Text value without copying (empty for other kinds).
    std::string_view textView() const noexcept;

    bool isEmpty() const noexcept { return type() == CellType::Empty; }
    bool isNone() const noexcept { return type() == CellType::None; }
    bool isText() const noexcept { return type() == CellType::Text; }
    bool isNumber() const noexcept { return type() == CellType::Number; }
    bool isBoolean() const noexcept { return type() == CellType::Boolean; }
    bool isDateTime() const noexcept { return type() == CellType::DateTime; }
    bool isError() const noexcept { return type() == CellType::Error; }

    // Strict accessors: raise when the kind differs.
    double asNumber() const;
    bool asBoolean() const;
    Date asDate() const;
    TimeOfDay asTime() const;
    DateTime asDateTime() const;
    ErrorType asError() const;  // the error code of an Error value
    GeoPoint asGeoPoint() const;

    template <typename T>
    T get() const;

    // Lenient readers, which never fail.
    double toNumber() const noexcept;
    std::string asText() const;
    std::string toString() const;
    std::string toDisplayString() const { return toString(); }

    nlohmann::json toJSON() const;
    static CellValue fromJSON(const nlohmann::json& object);

    // Every field equal; numbers compare as stored bits, texts by content.
    bool operator==(const CellValue& other) const noexcept;
    bool opEquals(const CellValue& other) const noexcept { return *this == other; }
    int64_t toHash() const noexcept;

    // Heap bytes this value owns beyond its own record (long texts).
    size_t heapBytes() const noexcept { return text_.heapBytes(); }

private:
    // Payload shared by all kinds; which member is meaningful depends on type_.
    union DataUnion {
        DataUnion() : number(0.0) {}
        double number;
        bool boolean;
        Date date;
        TimeOfDay time;
        DateTime dateTime;
        struct {
            double lat;
            double lon;
        } geo;
        ErrorType error;
    };

    DataUnion data_;
    // One text slot: the Text payload, a Number's or a date's kept text, a
    // Boolean's display text or a GeoPoint's label, by kind.
    SmallText text_;
    // The enums are 32-bit in every interface but a byte each here: the value
    // is stored once per cell. Decimal places beyond what a double can show
    // are saturated to the 16-bit range.
    int16_t decimalPlaces_ = -1;
    uint8_t type_ = 0;
    uint8_t precision_ = 0;
    uint8_t coordSystem_ = 0;
    uint8_t coordType_ = 0;
    bool isCurrency_ = false;
    bool isJson_ = false;
};

template <> double CellValue::get<double>() const;
template <> long CellValue::get<long>() const;
template <> bool CellValue::get<bool>() const;
template <> std::string CellValue::get<std::string>() const;
template <> GeoPoint CellValue::get<GeoPoint>() const;
template <> Date CellValue::get<Date>() const;
template <> TimeOfDay CellValue::get<TimeOfDay>() const;
template <> DateTime CellValue::get<DateTime>() const;

}  // namespace spreadsheet::core::types

template <>
struct std::hash<spreadsheet::core::types::CellValue> {
    size_t operator()(const spreadsheet::core::types::CellValue& v) const noexcept {
        return static_cast<size_t>(v.toHash());
    }
};
