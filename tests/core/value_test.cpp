/*
 * Fixes the behaviour of CellValue, a tagged value that holds a number, text, boolean, date, time,
 * place, error or nothing, together with formatting flags and sometimes the text it was read from.
 * Values are built by the from... factories, then displayed, read back through strict or lenient
 * accessors, sent through JSON, compared, hashed and copied. Display, equality and JSON treat the
 * kept text differently: it can replace the display of a number or boolean, it counts in equality,
 * and JSON drops it. The last test covers the day numbers of Date alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "spreadsheet/core/errors/exceptions.h"
#include "support/messages.h"
#include "spreadsheet/core/types/value.h"

using namespace spreadsheet::core::types;
using spreadsheet::core::errors::EngineException;
using tamborix::test::messageOf;
using nlohmann::json;

namespace {

// Leaves the precision at its automatic default, so number(1) is not the same value as
// CellValue::fromInteger(1).
CellValue number(double x) { return CellValue::fromNumberFormatted(x); }

}  // namespace

TEST(CellValueDisplay, AutomaticNumbers) {
    struct Case {
        double x;
        const char* text;
    };
    // The number of decimals is not fixed: 1.0 / 3.0 keeps six, 123456.789 keeps two, and 1e-7 is
    // written out with seven instead of an exponent. Tiny deviations from a whole number vanish,
    // so 3 - 1e-10 shows as 3, and a result that rounds to zero loses its minus sign.
    const Case cases[] = {
        {7.0, "7"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3.0, "0.333333"},
        {2.0 / 3.0, "0.666667"},
        {123456.789, "123456.79"},
        {M_PI, "3.141593"},
        {3 - 1e-10, "3"},
        {2 + 1e-10, "2"},
        {-2.5, "-2.5"},
        {1e-7, "0.0000001"},
        {1.5e-9, "0"},
        {1234567.891, "1234567.89"},  // printed at the scale that qualified, not as the nearest double
        {-0.125, "-0.125"},
        {1e15 + 0.5, "1000000000000000.5"},
        {0.3 - 0.1 - 0.2, "0"},  // rounds to nothing: no "-0"
        {1 - 1.0000000001, "0"},
        {-0.0, "0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.x).toString(), c.text) << c.x;
}

TEST(CellValueDisplay, FormattedNumbers) {
    EXPECT_EQ(CellValue::fromInteger(7).toString(), "7");
    // Integer precision cuts toward zero instead of rounding: 2.9 gives 2, and -2.9 gives -2
    // rather than -3.
    EXPECT_EQ(CellValue::fromNumberFormatted(2.9, NumberPrecision::Integer).toString(), "2");
    EXPECT_EQ(CellValue::fromNumberFormatted(-2.9, NumberPrecision::Integer).toString(), "-2");
    // A decimal count of -1 means unset, and currency then shows two places; an explicit 3 on the
    // next line yields three.
    EXPECT_EQ(CellValue::fromNumberFormatted(1234.5, NumberPrecision::Auto, true, -1).toString(), "$1234.50");
    EXPECT_EQ(CellValue::fromNumberFormatted(1234.5, NumberPrecision::Auto, true, 3).toString(), "$1234.500");
    EXPECT_EQ(CellValue::fromNumberFormatted(1234.5, NumberPrecision::Decimal4).toString(), "1234.5000");
    EXPECT_EQ(CellValue::fromNumberFormatted(1234.5, NumberPrecision::Decimal2).toString(), "1234.50");
    EXPECT_EQ(CellValue::fromNumberFormatted(1234.5, NumberPrecision::Scientific).toString(), "1.234500e+03");
    EXPECT_EQ(CellValue::fromNumberFormatted(1234.5, NumberPrecision::Auto, false, 1).toString(), "1234.5");
    // A number kept with its source text displays that text exactly, including the blank and the
    // comma.
    EXPECT_EQ(CellValue::fromNumberText(1234.5, "1 234,50").toString(), "1 234,50");
}

TEST(CellValueDisplay, OtherKinds) {
    EXPECT_EQ(CellValue().toString(), "");
    EXPECT_EQ(CellValue::none().toString(), "");
    EXPECT_EQ(CellValue::fromText("héllo").toString(), "héllo");
    EXPECT_EQ(CellValue::fromBoolean(true).toString(), "true");
    EXPECT_EQ(CellValue::fromBooleanText(true, "yes").toString(), "yes");
    // An empty kept text counts as absent, and this factory then falls back to capitals, unlike
    // the lower-case "true" of fromBoolean.
    EXPECT_EQ(CellValue::fromBooleanText(false, "").toString(), "FALSE");
    EXPECT_EQ(CellValue::fromDate(Date::fromParts(2024, 1, 5)).toString(), "2024-01-05");
    EXPECT_EQ(CellValue::fromTime(TimeOfDay{7, 5, 9}).toString(), "07:05:09");
    EXPECT_EQ(CellValue::fromDateTime(DateTime::fromParts(2024, 12, 31, 23, 59, 0)).toString(), "2024-12-31T23:59:00");
    EXPECT_EQ(CellValue::fromGeoPoint(GeoPoint::fromCoordinates(52.5, 13.4, "Home")).toString(),
              "Home (52.500000, 13.400000)");
    EXPECT_EQ(CellValue::fromGeoPoint(GeoPoint::fromCoordinates(52.5, 13.4)).toString(), "(52.500000, 13.400000)");
    // The display is the enumerator's name between # and !, so DIV0 has no slash; NULL_ drops its
    // underscore.
    const std::pair<ErrorType, const char*> errors[] = {
        {ErrorType::REF, "#REF!"},   {ErrorType::DIV0, "#DIV0!"}, {ErrorType::VALUE, "#VALUE!"},
        {ErrorType::NAME, "#NAME!"}, {ErrorType::NUM, "#NUM!"},   {ErrorType::NA, "#NA!"},
        {ErrorType::NULL_, "#NULL!"}, {ErrorType::TYPE, "#TYPE!"}, {ErrorType::CYCLE, "#CYCLE!"},
    };
    for (const auto& [e, text] : errors) EXPECT_EQ(CellValue::error(e).toString(), text);
}

TEST(CellValueAccess, StrictAndLenientReaders) {
    CellValue text = CellValue::fromText("abc");
    // The strict readers throw on a wrong kind instead of converting. The as... methods name the
    // kind that is missing, while get names the kind it expected.
    EXPECT_EQ(messageOf([&] { text.asNumber(); }), "CellValue is not a number");
    EXPECT_EQ(messageOf([&] { text.asBoolean(); }), "CellValue is not a boolean");
    EXPECT_EQ(messageOf([&] { text.asDate(); }), "CellValue is not a date");
    EXPECT_EQ(messageOf([&] { text.asTime(); }), "CellValue is not a time");
    EXPECT_EQ(messageOf([&] { text.asDateTime(); }), "CellValue is not a datetime");
    EXPECT_EQ(messageOf([&] { text.get<long>(); }), "Type mismatch in CellValue.get: expected Number");
    EXPECT_EQ(messageOf([&] { number(1).get<bool>(); }), "Type mismatch in CellValue.get: expected Boolean");
    EXPECT_EQ(messageOf([&] { number(1).get<std::string>(); }), "Type mismatch in CellValue.get: expected Text");
    EXPECT_EQ(messageOf([&] { number(1).get<GeoPoint>(); }), "Type mismatch in CellValue.get: expected GeoPoint");
    // Reading a fractional number as an integer type cuts toward zero, so -2.7 becomes -2.
    EXPECT_EQ(number(-2.7).get<long>(), -2);
    EXPECT_EQ(text.get<std::string>(), "abc");
    // The date members hand out their payload.
    EXPECT_EQ(CellValue::fromDate(Date{2024, 2, 29}).get<Date>(), (Date{2024, 2, 29}));
    EXPECT_EQ(CellValue::fromTime(TimeOfDay{1, 2, 3}).get<TimeOfDay>(), (TimeOfDay{1, 2, 3}));
    EXPECT_EQ(CellValue::fromDateTime(DateTime{2024, 1, 2, 3, 4, 5}).get<DateTime>(), (DateTime{2024, 1, 2, 3, 4, 5}));
    // For dates get reports the wording of asDate, not the "Type mismatch" text used for numbers,
    // booleans, text and places.
    EXPECT_EQ(messageOf([&] { text.get<Date>(); }), "CellValue is not a date");

    // toNumber does not throw for these kinds: empty and non-numeric text count as 0, and true
    // counts as 1.
    EXPECT_EQ(CellValue().toNumber(), 0.0);
    EXPECT_EQ(CellValue::fromBoolean(true).toNumber(), 1.0);
    EXPECT_EQ(text.toNumber(), 0.0);
    EXPECT_EQ(number(2.5).asText(), "2.5");
    EXPECT_EQ(text.asText(), "abc");
}

TEST(CellValueJson, WritesEachKind) {
    EXPECT_EQ(CellValue().toJSON(), json::parse(R"({"type":"Empty","value":null})"));
    EXPECT_EQ(CellValue::error(ErrorType::DIV0).toJSON(), json::parse(R"({"type":"Error","value":"DIV0"})"));
    EXPECT_EQ(CellValue::fromText("x", true).toJSON(), json::parse(R"({"type":"Text","value":"x","isJson":true})"));
    // This compares the dumped text, because the value must be written as 42.0: the reader refuses
    // a Number whose value is the JSON integer 42. The keys stand in alphabetical order, as
    // nlohmann::json sorts them by default.
    EXPECT_EQ(CellValue::fromNumberFormatted(42, NumberPrecision::Decimal2, true, 3).toJSON().dump(),
              R"({"decimalPlaces":3,"isCurrency":true,"precision":"Decimal2","type":"Number","value":42.0})");
    // An unset decimal count is left out of the object rather than written as -1.
    EXPECT_FALSE(number(1).toJSON().contains("decimalPlaces"));
    // The label "L" does not appear in the expected object, so a labelled place loses its label
    // when written.
    json geo = CellValue::fromGeoPoint(GeoPoint::fromCoordinates(1.5, 2.5, "L"), CoordinateSystem::BD09,
                                       GeoCoordinateType::Latitude)
                   .toJSON();
    EXPECT_EQ(geo, json::parse(R"({"type":"GeoPoint","value":{"lat":1.5,"lon":2.5},"coordSystem":"BD09","coordType":"Latitude"})"));
}

TEST(CellValueJson, RoundTripsAndReadsLeniently) {
    // These values carry no kept text and the place has no label, since neither is written to JSON
    // and the result could not equal the original.
    const CellValue values[] = {
        CellValue(),
        CellValue::fromText("τ text", true),
        CellValue::fromNumberFormatted(-12.25, NumberPrecision::Decimal4, true, 2),
        CellValue::fromBoolean(false),
        CellValue::fromDate(Date{2024, 1, 5}),
        CellValue::fromTime(TimeOfDay{23, 0, 1}),
        CellValue::fromDateTime(DateTime{1999, 12, 31, 8, 30, 0}),
        CellValue::fromGeoPoint(GeoPoint::fromCoordinates(-33.9, 151.2), CoordinateSystem::UTM),
        CellValue::error(ErrorType::NULL_),
    };
    // Dumping and parsing again sends the value through real JSON text, so number formatting and
    // non-ASCII characters are exercised too.
    for (const auto& v : values) EXPECT_EQ(CellValue::fromJSON(json::parse(v.toJSON().dump())), v) << v.toString();

    // Kept texts are not written: the number comes back with its plain display.
    EXPECT_EQ(CellValue::fromJSON(CellValue::fromNumberText(1234.5, "1 234,50").toJSON()).toString(), "1234.5");
    EXPECT_TRUE(CellValue::fromJSON(CellValue::none().toJSON()).isEmpty());
    // A Formula entry with an empty value and an object without a type both read as empty instead
    // of raising an error.
    EXPECT_TRUE(CellValue::fromJSON(json::parse(R"({"type":"Formula","value":""})")).isEmpty());
    EXPECT_TRUE(CellValue::fromJSON(json::parse(R"({"value":1.0})")).isEmpty());
    // Date parts may lack leading zeros and are padded on display. Slashes in place of dashes give
    // an empty value, not an exception.
    EXPECT_EQ(CellValue::fromJSON(json::parse(R"({"type":"Date","value":"2024-1-5"})")).toString(), "2024-01-05");
    EXPECT_TRUE(CellValue::fromJSON(json::parse(R"({"type":"Date","value":"2024/01/05"})")).isEmpty());
}

TEST(CellValueJson, RefusesMalformedObjects) {
    struct Case {
        const char* document;
        const char* message;
    };
    // Messages are compared word for word. Wrong JSON types, unknown enumerator names and missing
    // keys are refused, and the optional fields are checked as strictly as the value: an isJson of
    // 1 is not taken for true.
    const Case cases[] = {
        {R"({"type":"Bogus"})", "CellType does not have a member named 'Bogus'"},
        {R"({"type":"Number","value":42})", "JSONValue is not a floating type"},
        {R"({"type":"Number"})", "Key not found: value"},
        {R"({"type":"Number","value":1.0,"precision":"Huge"})", "NumberPrecision does not have a member named 'Huge'"},
        {R"({"type":"Text","value":3})", "JSONValue is not a string"},
        {R"({"type":"Text","value":"a","isJson":1})", "JSONValue is not a boolean type"},
        {R"({"type":"Number","value":1.0,"decimalPlaces":1.5})", "JSONValue is not an integer"},
        {R"({"type":"Boolean","value":"true"})", "JSONValue is not a boolean type"},
        {R"({"type":"GeoPoint","value":{"lat":1.0}})", "Key not found: lon"},
        {R"({"type":"Error","value":"DIV/0"})", "ErrorType does not have a member named 'DIV/0'"},
        {R"({"type":7})", "JSONValue is not a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf([&] { CellValue::fromJSON(json::parse(c.document)); }), c.message) << c.document;
    // With the dashes in place, a part that is not a number throws, unlike the slashed date above.
    // The wording is left open.
    EXPECT_NE(messageOf([] { CellValue::fromJSON(json::parse(R"({"type":"Date","value":"2024-x-5"})")); }),
              "<no exception>");
}

TEST(CellValueEquality, ComparesEveryFieldByContent) {
    std::string a = "same text";
    std::string b = "same text";
    EXPECT_EQ(CellValue::fromText(a), CellValue::fromText(b));
    // A hundred characters cannot fit inside the 48-byte CellValue, so the two texts live in
    // separate buffers and comparing pointers would call them different.
    std::string longA(100, 'x');
    std::string longB(100, 'x');
    EXPECT_EQ(CellValue::fromText(longA), CellValue::fromText(longB)) << "heap texts compare by content";
    EXPECT_NE(CellValue::fromText("a"), CellValue::fromText("a", true));
    EXPECT_NE(number(5), CellValue::fromNumberText(5, "5.0"));
    EXPECT_NE(number(5), CellValue::fromInteger(5)) << "precision differs";
    // Comparing bits keeps 0.0 and -0.0 apart, and it also lets the same NaN equal itself on the
    // next line, which the == of doubles would deny. ValidationRule, by contrast, treats the two
    // zeros as equal.
    EXPECT_NE(number(0.0), number(-0.0)) << "numbers compare as stored bits";
    EXPECT_EQ(number(std::nan("")), number(std::nan("")));
    EXPECT_NE(CellValue::fromBoolean(true), CellValue::fromBooleanText(true, "yes"));
    // Both display as empty text, yet they are distinct values.
    EXPECT_NE(CellValue(), CellValue::none());

    // The two equal texts collapse into one entry, while the automatic 1 and the integer 1 stay
    // apart, which leaves three.
    std::unordered_set<CellValue> set{CellValue::fromText(a), CellValue::fromText(b), number(1), CellValue::fromInteger(1)};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(CellValue::fromText(longA).toHash(), CellValue::fromText(longB).toHash());
}

// A date read with blanks around it keeps that text beside the value: the
// value alone is its display text; the kept text counts in equality and the
// hash, and stands for the date only where the same form is shown.
TEST(CellValueDateText, KeepsTheFieldBesideTheValue) {
    const CellValue plain = CellValue::fromDate(Date{2024, 1, 5});
    const CellValue kept = CellValue::fromDateText(Date{2024, 1, 5}, " 2024-01-05 ");
    EXPECT_EQ(kept.asDate(), plain.asDate());
    EXPECT_EQ(kept.toString(), "2024-01-05");
    EXPECT_EQ(kept.dateText(), " 2024-01-05 ");
    EXPECT_NE(kept, plain);
    EXPECT_EQ(kept, CellValue::fromDateText(Date{2024, 1, 5}, " 2024-01-05 "));
    // A std::string argument must give the same hash as the literal used for kept.
    EXPECT_EQ(CellValue::fromDateText(Date{2024, 1, 5}, std::string(" 2024-01-05 ")).toHash(), kept.toHash());
    EXPECT_NE(kept.toHash(), plain.toHash());
    EXPECT_TRUE(plain.dateText().empty());
    // dateText answers for date and time kinds; the text kept with a number is not returned here.
    EXPECT_TRUE(CellValue::fromNumberText(5, " 5").dateText().empty());
    EXPECT_EQ(CellValue::fromTimeText(TimeOfDay{12, 30, 0}, "  12:30").toString(), "12:30:00");
    // The kept text is not checked against the value: "x" is accepted and the date-time stays as
    // given.
    EXPECT_EQ(CellValue::fromDateTimeText(DateTime{2024, 1, 5, 9, 0, 0}, "x").asDateTime(),
              (DateTime{2024, 1, 5, 9, 0, 0}));

    // Each row holds the kept text, the form the column shows and the expected result. The kept
    // text wins when removing the blanks around it leaves exactly the form: " 2024-01-05 " matches
    // "2024-01-05", but against "2024-01-0" a 5 is left over, so the form is returned. Texts are
    // compared, not values, which is why a time can be tried on a date value.
    const std::tuple<const char*, const char*, const char*> shown[] = {
        {" 2024-01-05 ", "2024-01-05", " 2024-01-05 "},
        {"\t12:30", "12:30", "\t12:30"},
        {" 2024-01-05 ", "05/01/2024", "05/01/2024"},   // the column shows another form
        {" 2024-01-05 ", "2024-01-0", "2024-01-0"},     // a part of it is not the same form
        {"x 2024-01-05", "2024-01-05", "2024-01-05"},   // only blanks may stand around it
    };
    for (const auto& [text, form, expected] : shown)
        EXPECT_EQ(CellValue::fromDateText(Date{2024, 1, 5}, text).dateTextOr(form), expected) << text << " as " << form;
    // Without a kept text the requested form comes back unchanged.
    EXPECT_EQ(plain.dateTextOr("05/01/2024"), "05/01/2024");
}

TEST(CellValueCopy, CopiesOwnTheirText) {
    CellValue original = CellValue::fromText(std::string(40, 'q'));
    CellValue copy = original;
    // Replacing the original's text would damage the copy if both shared one buffer.
    original = CellValue::fromText("changed");
    EXPECT_EQ(copy.toString(), std::string(40, 'q'));
    CellValue moved = std::move(copy);
    EXPECT_EQ(moved.toString(), std::string(40, 'q'));
    // Pins the size of the object; a new field that enlarges it fails here.
    EXPECT_EQ(sizeof(CellValue), 48u);
}

TEST(DateDayNumber, CountsProlepticGregorianDays) {
    // Day 1 is 1 January of year 1, so the count starts at one and not at zero.
    EXPECT_EQ((Date{1, 1, 1}).toDayNumber(), 1);
    EXPECT_EQ((Date{1, 1, 2}).toDayNumber(), 2);
    EXPECT_EQ((Date{2024, 2, 1}).toDayNumber() - (Date{2024, 1, 31}).toDayNumber(), 1);
    // 29 February lies between the two dates in 2024, giving 2; in a common year the difference
    // would be 1.
    EXPECT_EQ((Date{2024, 3, 1}).toDayNumber() - (Date{2024, 2, 28}).toDayNumber(), 2) << "leap year";
    // A day or month that does not exist throws instead of rolling over into the next month or
    // year. The parentheses around Date keep the macro from splitting its argument at the commas
    // in the braces.
    EXPECT_NE(messageOf([] { (Date{2023, 2, 29}).toDayNumber(); }), "<no exception>");
    EXPECT_NE(messageOf([] { (Date{2023, 13, 1}).toDayNumber(); }), "<no exception>");
}
