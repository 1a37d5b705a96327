/*
 * Checks how numbers are read, shown and judged under a NumberFormat, then how a ColumnTypeSpec
 * applies formats to cell values, and last how a ColumnTypeManager keeps a spec per column id. The
 * layers build on each other: a spec answers with a verdict, a message and sometimes a suggested
 * value, and the manager hands a cell to the spec of its column. Several number tests walk a table
 * of cases and label a failure with its row. Messages are compared word for word, so rewording one
 * in the library means changing it here too.
 */
#include "spreadsheet/data_types/column_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

using namespace spreadsheet::data_types;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::TimeOfDay;

namespace {

// Serves both as an input value and as the mark for "no number expected". NaN compares unequal
// even to itself, so results are tested with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the format by value, so a factory result can be passed straight in and the caller's own
// format stays unchanged.
NumberFormat withLocale(NumberFormat format, NumberLocale locale) {
    format.locale = locale;
    return format;
}

struct ParseCase {
    const char* name;
    NumberFormat format;
    const char* text;
    double expected;  // NaN: not a number
};

}  // namespace

// Groups must be whole: after the first one, each thousands group needs three digits, so
// "1,234.56" reads as 1234.56 but "1,23.4" is refused. Outer blanks and one leading sign are
// accepted, and so is an exponent: "1e3" gives 1000.
TEST(NumberFormatTest, ParsesByLocale) {
    const NumberFormat dot;
    // Swaps the two roles: the comma starts the fraction and the dot groups thousands. Hence
    // "1.234" is 1234 here, while "1.5" is refused because a single digit is no full group.
    const NumberFormat comma = withLocale(NumberFormat{}, NumberLocale::CommaDecimal);
    // Either character may start the fraction, but there is no grouping, so a text may hold only
    // one separator. "1,234.5" is therefore refused here although the dot format would read it as
    // 1234.5.
    const NumberFormat any = NumberFormat::anySeparatorFormat(2);
    const ParseCase cases[] = {
        {"dot grouped", dot, "1,234.56", 1234.56},
        {"dot bad grouping", dot, "1,23.4", kNaN},
        {"dot comma decimal", dot, "1.234,56", kNaN},
        {"dot negative", dot, "-5", -5},
        {"dot plus and blanks", dot, "  +7.25 ", 7.25},
        {"dot two dots", dot, "1.2.3", kNaN},
        {"dot grouping no fraction", dot, "12,345,678", 12345678},
        {"dot empty group", dot, ",123", kNaN},
        {"dot sign only", dot, "-", kNaN},
        {"dot double sign", dot, "--5", kNaN},
        {"dot mixed sign", dot, "+-5", kNaN},
        {"dot empty", dot, "   ", kNaN},
        {"dot letters", dot, "12a", kNaN},
        {"dot exponent", dot, "1e3", 1000},
        {"comma grouped", comma, "1.234,56", 1234.56},
        {"comma dot after comma", comma, "1,234.56", kNaN},
        {"comma decimal", comma, "1,5", 1.5},
        {"comma two commas", comma, "1,2,3", kNaN},
        {"comma grouping only", comma, "1.234", 1234},
        {"comma lone dot is no separator", comma, "1.5", kNaN},
        {"comma bad grouping", comma, "12.34,5", kNaN},
        {"any comma", any, "12,5", 12.5},
        {"any dot", any, "12.5", 12.5},
        {"any both", any, "1,234.5", kNaN},
        {"any two dots", any, "1.2.3", kNaN},
        {"any negative", any, "-0,5", -0.5},
    };
    for (const ParseCase& c : cases) {
        double got = c.format.parse(c.text);
        // An expected NaN needs its own branch, since an equality check on NaN would fail even
        // when the parser is right.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
        } else {
            EXPECT_DOUBLE_EQ(got, c.expected) << c.name;
        }
    }
}

// The number is printed by the format unless a kept text is given and the format honours it. Rows
// with an empty kept text show the plain number path.
TEST(NumberFormatTest, FormatsValues) {
    NumberFormat twoPlaces;
    // Formatting with this format drops the fraction instead of rounding, so 2.5 shows as 2 and
    // -2.7 as -2. The rows with 5e9 and -1e20 would break if the value went through a 32-bit or
    // 64-bit integer on the way.
    NumberFormat integer = NumberFormat::integerFormat();
    // A negative count of places means as many decimals as the value needs, with trailing zeros
    // removed. One third stops after ten decimals, and 0.3 - 0.1 - 0.2, about -2.8e-17 in doubles,
    // must come out as 0 without a minus sign.
    NumberFormat free = NumberFormat::decimalFormat(-1);
    NumberFormat comma = withLocale(NumberFormat{}, NumberLocale::CommaDecimal);
    NumberFormat noKeep;
    // With this off the number itself is printed, so 1234.5 gives "1234.50" even though "1.234,50"
    // was kept.
    noKeep.keepNumberText = false;
    const double inf = std::numeric_limits<double>::infinity();
    // The kept field is the text the number was typed as. A NaN yields an empty string even when
    // such a text exists, so the last row passes "x" and expects nothing. The value 1.25 is exact
    // in binary and thus a true tie at one place; it goes to the even digit, 1.2.
    struct Case {
        const char* name;
        NumberFormat format;
        double number;
        const char* kept;
        const char* expected;
    } cases[] = {
        {"two places", twoPlaces, 3, "", "3.00"},
        {"integer truncates", integer, 2.5, "", "2"},
        {"integer truncates negatives toward zero", integer, -2.7, "", "-2"},
        {"integer beyond 32 bits", integer, 5e9, "", "5000000000"},
        {"integer beyond 64 bits", integer, -1e20, "", "-100000000000000000000"},
        {"integer infinity", integer, inf, "", "inf"},
        {"integer minus infinity", integer, -inf, "", "-inf"},
        {"free whole", free, 3.0, "", "3"},
        {"free fraction", free, 0.1, "", "0.1"},
        {"free third", free, 1.0 / 3.0, "", "0.3333333333"},
        {"free rounds tiny negatives to 0", free, 0.3 - 0.1 - 0.2, "", "0"},
        {"comma locale", comma, 1.5, "", "1,50"},
        {"any locale keeps dot", NumberFormat::anySeparatorFormat(1), 1.25, "", "1.2"},
        {"kept text wins", twoPlaces, 1234.5, "1.234,50", "1.234,50"},
        {"kept text ignored when off", noKeep, 1234.5, "1.234,50", "1234.50"},
        {"NaN", twoPlaces, kNaN, "x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.format.formatValue(c.number, c.kept), c.expected) << c.name;

    // Equal formats hash alike: a bound of -0 equals a bound of 0.
    NumberFormat zero;
    zero.minValue = 0.0;
    NumberFormat negativeZero;
    // The two zeros compare equal but differ in their sign bit, so a hash taken over the raw bits
    // would give equal formats different hashes.
    negativeZero.minValue = -0.0;
    EXPECT_TRUE(zero == negativeZero);
    EXPECT_EQ(zero.toHash(), negativeZero.toHash());
}

// An empty message means the text is accepted. Blank text passes here although parse returns NaN
// for it, so validate has to deal with blanks apart from unreadable numbers.
TEST(NumberFormatTest, ValidatesWithMessages) {
    NumberFormat nonNegative;
    nonNegative.allowNegative = false;
    // The percentage rows rely on the bounds 0 and 100 that the factory sets: 150 is over, -1 is
    // under. The last row shows that the number of decimal places is not checked at this level;
    // the column spec deals with fractions in integer columns.
    struct Case {
        const char* name;
        NumberFormat format;
        const char* text;
        const char* message;
    } cases[] = {
        {"zero", NumberFormat{}, "0", ""},
        {"negative", NumberFormat{}, "-5", ""},
        {"blank", NumberFormat{}, "  ", ""},
        {"dot locale", NumberFormat{}, "1.234,5",
         "Invalid number format. Use dot (.) as decimal separator, e.g. 1234.56"},
        {"comma locale", withLocale(NumberFormat{}, NumberLocale::CommaDecimal), "1,234.5",
         "Invalid number format. Use comma (,) as decimal separator, e.g. 1234,56"},
        {"any locale", NumberFormat::anySeparatorFormat(2), "1.2.3", "Invalid number format"},
        {"percentage in range", NumberFormat::percentageFormat(0), "50", ""},
        {"percentage too large", NumberFormat::percentageFormat(0), "150", "Number is too large"},
        {"percentage too small", NumberFormat::percentageFormat(0), "-1", "Number is too small"},
        {"no negatives", nonNegative, "-0.5", "Negative numbers are not allowed"},
        {"currency", NumberFormat::currencyFormat("$", 2), "1,000.25", ""},
        {"integer kind accepts fractions as text", NumberFormat::integerFormat(), "2.5", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.format.validate(c.text), c.message) << c.name;
}

// Pins the fields that callers rely on without setting them, such as the 0 to 100 bounds of a
// percentage.
TEST(NumberFormatTest, FactoriesSetTheirFields) {
    EXPECT_EQ(NumberFormat::integerFormat().decimalPlaces, 0);
    EXPECT_EQ(NumberFormat::decimalFormat(4).decimalPlaces, 4);
    NumberFormat percent = NumberFormat::percentageFormat(1);
    EXPECT_EQ(percent.minValue, 0.0);
    EXPECT_EQ(percent.maxValue, 100.0);
    NumberFormat any = NumberFormat::anySeparatorFormat(3);
    EXPECT_FALSE(any.useThousandsSeparator);
    EXPECT_EQ(any.locale, NumberLocale::AnyDecimal);
    // Equality with a default format shows two things: the default has two decimal places, and the
    // currency symbol makes no difference to the comparison.
    EXPECT_EQ(NumberFormat::currencyFormat("EUR", 2), NumberFormat{});
    EXPECT_FALSE(NumberFormat::decimalFormat(3) == NumberFormat{});
}

// The spec judges cell values rather than text, so the kind of the value is checked as well as the
// number in it.
TEST(ColumnTypeSpecTest, NumberColumn) {
    ColumnTypeSpec spec(CellType::Number);
    spec.setNumberFormat(NumberFormat::integerFormat());

    // Outside strict mode a fraction in an integer column is still reported as invalid, but the
    // result carries a replacement the caller can offer: 2.7 comes with 2.
    ColumnValidationResult rounding = spec.validate(CellValue::fromNumberFormatted(2.7));
    EXPECT_FALSE(rounding.isValid);
    EXPECT_EQ(rounding.message, "Rounding 2.7 to 2");
    EXPECT_EQ(rounding.suggestedValue.asNumber(), 2.0);
    EXPECT_TRUE(spec.validate(CellValue::fromInteger(4)).isValid);

    // Strict mode turns the same 2.7 from an offer to round into a plain refusal.
    spec.setStrict(true);
    EXPECT_EQ(spec.validate(CellValue::fromNumberFormatted(2.7)).message, "Only integer values are allowed");
    EXPECT_EQ(spec.validate(CellValue::fromText("x")).message, "Invalid number format: CellValue is not a number");
    // NaN has a message of its own and is not reported as a fraction, even though this column is
    // strict and takes integers only.
    EXPECT_EQ(spec.validate(CellValue::fromNumberFormatted(kNaN)).message, "Invalid number");

    ColumnTypeSpec percent(CellType::Number);
    percent.setNumberFormat(NumberFormat::percentageFormat(0));
    // The column names both bounds in one message, unlike NumberFormat::validate, which says only
    // that the number is too large or too small.
    EXPECT_EQ(percent.validate(CellValue::fromNumberFormatted(120)).message, "Number must be between 0 and 100");
    NumberFormat positive;
    positive.allowNegative = false;
    // This format sets no bounds, so -1 is refused for its sign and not for being outside a range.
    percent.setNumberFormat(positive);
    EXPECT_EQ(percent.validate(CellValue::fromNumberFormatted(-1)).message, "Negative numbers are not allowed");
}

TEST(ColumnTypeSpecTest, NumberConversionRoundsHalfAwayFromZero) {
    struct Case {
        int32_t places;
        double input;
        double expected;
    } cases[] = {
        {0, 2.7, 3}, {0, -2.2, -2}, {0, -2.5, -3}, {0, 2.5, 3}, {2, 2.675, 2.68},
        {2, -1.005, -1.01}, {1, 0.04, 0.0}, {0, 9.5, 10}, {2, 1e300, 1e300},
    };
    for (const Case& c : cases) {
        ColumnTypeSpec spec(CellType::Number);
        spec.setNumberFormat(NumberFormat::decimalFormat(c.places));
        CellValue converted = spec.convert(CellValue::fromNumberFormatted(c.input));
        EXPECT_DOUBLE_EQ(converted.asNumber(), c.expected) << c.input << " at " << c.places;
    }
    ColumnTypeSpec percent(CellType::Number);
    percent.setNumberFormat(NumberFormat::percentageFormat(0));
    // Conversion pulls a number outside the bounds to the nearest one: 150.4 ends at 100, where
    // validate would only report it.
    EXPECT_EQ(percent.convert(CellValue::fromNumberFormatted(150.4)).asNumber(), 100.0);
    // Text that is no number comes back as it was, so converting a column does not lose what the
    // user typed.
    EXPECT_EQ(percent.convert(CellValue::fromText("abc")), CellValue::fromText("abc"));
}

// A number read from text shows that text by default; one without it shows two decimals. Values of
// another kind pass through as their own text, and an empty cell shows nothing.
TEST(ColumnTypeSpecTest, NumberColumnDisplay) {
    ColumnTypeSpec spec(CellType::Number);
    EXPECT_EQ(spec.format(CellValue::fromNumberText(1234.5, "1.234,50")), "1.234,50");
    EXPECT_EQ(spec.format(CellValue::fromNumberFormatted(3)), "3.00");
    EXPECT_EQ(spec.format(CellValue::fromText("n/a")), "n/a");
    EXPECT_EQ(spec.format(CellValue()), "");
    NumberFormat noKeep;
    noKeep.keepNumberText = false;
    spec.setNumberFormat(noKeep);
    EXPECT_EQ(spec.format(CellValue::fromNumberText(1234.5, "1.234,50")), "1234.50");
}

// Rules are tried in a fixed order, which matters when a value breaks several: "purple" is both
// too long and not in the list, and the length is what gets reported.
TEST(ColumnTypeSpecTest, TextColumn) {
    ColumnTypeSpec spec(CellType::Text);
    TextFormat rules;
    rules.maxLength = 5;
    rules.allowedValues = {"red", "green"};
    rules.allowEmpty = false;
    spec.setTextFormat(rules);
    EXPECT_EQ(spec.validate(CellValue()).message, "Empty values are not allowed in this column");
    EXPECT_EQ(spec.validate(CellValue::fromText("purple")).message, "Text exceeds maximum length of 5 characters");
    EXPECT_EQ(spec.validate(CellValue::fromText("blue")).message, "Value must be one of: [\"red\", \"green\"]");
    // Blanks are trimmed before the rules run. Untrimmed, this text has six characters and would
    // fail both the limit of 5 and the list.
    EXPECT_TRUE(spec.validate(CellValue::fromText("  red ")).isValid);

    // The cut never splits a character: "aé" is 3 bytes, 2 bytes would halve é.
    rules = TextFormat{};
    rules.maxLength = 2;
    spec.setTextFormat(rules);
    EXPECT_EQ(spec.convert(CellValue::fromText(" a\xC3\xA9 ")), CellValue::fromText("a"));
    // With one more byte the é fits whole, so the cut falls right after it and drops only "xyz".
    rules.maxLength = 3;
    spec.setTextFormat(rules);
    EXPECT_EQ(spec.convert(CellValue::fromText("a\xC3\xA9xyz")), CellValue::fromText("a\xC3\xA9"));
    // A number is turned into text first and then cut like any other text, so 12345 becomes the
    // text "123".
    EXPECT_EQ(spec.convert(CellValue::fromInteger(12345)), CellValue::fromText("123"));
}

// A failed search, a pattern that does not compile and a search that is given up all end in the
// same message, so a bad pattern makes a value invalid and does not raise.
TEST(ColumnTypeSpecTest, TextPatternsFromUsersAreSafe) {
    ColumnTypeSpec spec(CellType::Text);
    TextFormat rules;
    // The pattern is searched for inside the text, so the anchors are what bind it to the whole
    // value.
    rules.pattern = "^[A-Z]{2}\\d+$";
    spec.setTextFormat(rules);
    EXPECT_TRUE(spec.validate(CellValue::fromText("AB12")).isValid);
    EXPECT_EQ(spec.validate(CellValue::fromText("ab12")).message, "Text does not match required pattern");

    rules.pattern = "\\d";  // contains a match somewhere
    spec.setTextFormat(rules);
    EXPECT_TRUE(spec.validate(CellValue::fromText("abc7def")).isValid);

    rules.pattern = "([a-";  // does not compile
    spec.setTextFormat(rules);
    EXPECT_EQ(spec.validate(CellValue::fromText("a")).message, "Text does not match required pattern");

    rules.pattern = "^(a+)+$";  // catastrophic backtracking: stopped by the limits
    spec.setTextFormat(rules);
    // The final "!" keeps the anchored pattern from matching, and the 40 letters can be split
    // between the two nested repeats in 2^39 ways. Without a limit the matcher could try them all.
    EXPECT_EQ(spec.validate(CellValue::fromText(std::string(40, 'a') + "!")).message,
              "Text does not match required pattern");

    rules.pattern = "\\w";  // invalid UTF-8 in the subject is no failure
    spec.setTextFormat(rules);
    // The literal is split in two because a hex escape takes every hex digit that follows, and b
    // is one.
    EXPECT_TRUE(spec.validate(CellValue::fromText("\xFF" "b")).isValid);
}

// Text is trimmed and lowered before it is looked up, and the messages quote that form: " off " is
// reported as 'off'. A recognised word is still invalid as it stands, but comes with the boolean
// as a suggestion.
TEST(ColumnTypeSpecTest, BooleanColumn) {
    ColumnTypeSpec spec(CellType::Boolean);
    ColumnValidationResult yes = spec.validate(CellValue::fromText("YES"));
    EXPECT_FALSE(yes.isValid);
    EXPECT_EQ(yes.message, "Interpreting 'yes' as 'true'");
    EXPECT_EQ(yes.suggestedValue, CellValue::fromBoolean(true));
    ColumnValidationResult off = spec.validate(CellValue::fromText(" off "));
    EXPECT_EQ(off.message, "Interpreting 'off' as 'false'");
    EXPECT_EQ(off.suggestedValue, CellValue::fromBoolean(false));
    EXPECT_EQ(spec.validate(CellValue::fromText("maybe")).message, "Cannot interpret 'maybe' as boolean");
    // Only text is interpreted, so the number 1 is refused without an offer to read it as true.
    EXPECT_EQ(spec.validate(CellValue::fromInteger(1)).message, "Expected a boolean value");
    EXPECT_TRUE(spec.validate(CellValue::fromBoolean(false)).isValid);
    // Convert applies the reading that validate only suggests, and leaves a word it cannot read
    // unchanged.
    EXPECT_EQ(spec.convert(CellValue::fromText("YES")), CellValue::fromBoolean(true));
    EXPECT_EQ(spec.convert(CellValue::fromText("maybe")), CellValue::fromText("maybe"));

    // Under this format the words are matched exactly: "ja" is valid as text, while "Ja" is
    // refused with no suggestion. The same words are used for display, so false shows as "nein".
    BooleanFormat words{"ja", "nein", true};
    spec.setBooleanFormat(words);
    EXPECT_TRUE(spec.validate(CellValue::fromText("ja")).isValid);
    EXPECT_EQ(spec.validate(CellValue::fromText("Ja")).message, "Expected a boolean value");
    EXPECT_EQ(spec.format(CellValue::fromBoolean(false)), "nein");
}

// Validation goes by the kind of the value. Text that looks like a date is not parsed, and a real
// date fits neither a time column nor a datetime column.
TEST(ColumnTypeSpecTest, DateAndTimeColumns) {
    ColumnTypeSpec date(CellType::Date);
    CellValue jan5 = CellValue::fromDate(Date{2024, 1, 5});
    EXPECT_TRUE(date.validate(jan5).isValid);
    EXPECT_EQ(date.validate(CellValue::fromText("2024-01-05")).message, "Invalid date/time: CellValue is not a date");
    EXPECT_EQ(ColumnTypeSpec(CellType::Time).validate(jan5).message, "Invalid date/time: CellValue is not a time");
    EXPECT_EQ(ColumnTypeSpec(CellType::DateTime).validate(jan5).message,
              "Invalid date/time: CellValue is not a datetime");

    EXPECT_EQ(date.format(jan5), "2024-01-05");
    date.setDateTimeFormat(DateTimeFormat::forDate("dd.MM.yyyy"));
    EXPECT_EQ(date.format(jan5), "05.01.2024");
    // Single letters drop the leading zero and yy keeps the last two digits of the year, so 5
    // January 2024 becomes 1/5/24.
    date.setDateTimeFormat(DateTimeFormat::forDate("M/d/yy"));
    EXPECT_EQ(date.format(jan5), "1/5/24");

    ColumnTypeSpec time(CellType::Time);
    // h counts on the 12-hour clock and tt adds AM or PM: hour 13 shows as 1 PM, and hour 0 must
    // show as 12 AM, not 0.
    time.setDateTimeFormat(DateTimeFormat::forTime("h:mm tt"));
    EXPECT_EQ(time.format(CellValue::fromTime(TimeOfDay{13, 5, 9})), "1:05 PM");
    EXPECT_EQ(time.format(CellValue::fromTime(TimeOfDay{0, 7, 0})), "12:07 AM");
    // A datetime in a time column keeps its date, written year first, and only its time part
    // follows the column's pattern.
    EXPECT_EQ(time.format(CellValue::fromDateTime(DateTime{2024, 1, 5, 9, 3, 0})), "2024-01-05 9:03 AM");
    EXPECT_EQ(time.format(CellValue::fromText("x")), "x");
}

TEST(ColumnTypeSpecTest, DefaultFormatsByType) {
    EXPECT_TRUE(std::holds_alternative<NumberFormat>(ColumnTypeSpec(CellType::Number).getFormat()));
    EXPECT_TRUE(std::holds_alternative<BooleanFormat>(ColumnTypeSpec(CellType::Boolean).getFormat()));
    EXPECT_TRUE(std::holds_alternative<DateTimeFormat>(ColumnTypeSpec(CellType::Time).getFormat()));
    // A type without a format of its own falls back to TextFormat, so getFormat has an alternative
    // to return here too.
    EXPECT_TRUE(std::holds_alternative<TextFormat>(ColumnTypeSpec(CellType::GeoPoint).getFormat()));
    // Types without rules accept anything.
    EXPECT_TRUE(ColumnTypeSpec(CellType::GeoPoint).validate(CellValue::fromText("x")).isValid);
}

// A column without a spec accepts the value and shows it in its own form, 2.5. Once a Number spec
// is set, the same value shows as 2.50.
TEST(ColumnTypeManagerTest, DelegatesAndReportsToCallback) {
    ColumnTypeManager manager;
    EXPECT_TRUE(manager.validateCell(3, CellValue::fromText("x")).isValid);
    EXPECT_EQ(manager.formatCell(3, CellValue::fromNumberFormatted(2.5)), "2.5");

    manager.setSpec(3, ColumnTypeSpec(CellType::Number));
    std::vector<std::pair<uint64_t, std::string>> seen;
    // The callback captures the local list by reference, so the list must stay alive as long as
    // the manager may call back.
    manager.setValidationCallback(
        [&](uint64_t column, const ColumnValidationResult& result) { seen.emplace_back(column, result.message); });
    EXPECT_FALSE(manager.validateCell(3, CellValue::fromText("x")).isValid);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 3u);
    EXPECT_EQ(seen[0].second, "Invalid number format: CellValue is not a number");
    EXPECT_EQ(manager.formatCell(3, CellValue::fromNumberFormatted(2.5)), "2.50");

    auto columns = manager.getColumns();
    EXPECT_EQ(columns.at(3), manager.getSpec(3));  // shared, not copied
    EXPECT_TRUE(manager.removeSpec(3));
    // The return value tells whether there was a spec to remove, so a second removal answers false
    // and does not raise.
    EXPECT_FALSE(manager.removeSpec(3));
    EXPECT_FALSE(manager.hasSpec(3));
}

// Display name and number format are set on purpose before saving, to show that they do not
// survive: the column read back has a default format and an empty name.
TEST(ColumnTypeManagerTest, JsonRoundTripKeepsOnlyTypes) {
    ColumnTypeManager manager;
    ColumnTypeSpec number(CellType::Number);
    number.setNumberFormat(NumberFormat::integerFormat());
    number.setDisplayName("Amount");
    manager.setSpec(2, number);
    manager.setSpec(5, ColumnTypeSpec(CellType::Date));
    nlohmann::json json = manager.toJSON();
    // The type is saved as the number of its CellType member, so renumbering that enum would
    // change the meaning of saved data. Column ids become strings because JSON object keys must be
    // strings.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"2":{"type":3},"5":{"type":5}})"));

    ColumnTypeManager read;
    // This column is not in the JSON and must outlast the read, since fromJSON adds to what is
    // there and does not clear it first.
    read.setSpec(9, ColumnTypeSpec(CellType::Boolean));
    read.fromJSON(json);
    ASSERT_TRUE(read.hasSpec(2));
    EXPECT_EQ(read.getSpec(2)->getType(), CellType::Number);
    EXPECT_EQ(std::get<NumberFormat>(read.getSpec(2)->getFormat()), NumberFormat{});
    EXPECT_EQ(read.getSpec(2)->getDisplayName(), "");
    EXPECT_EQ(read.getSpec(5)->getType(), CellType::Date);
    EXPECT_TRUE(read.hasSpec(9));

    read.fromJSON(nlohmann::json::array());  // ignored
    // Columns 2, 5 and 9 remain.
    EXPECT_EQ(read.getColumns().size(), 3u);
    // Unlike a wrong top-level value, a bad entry raises: here a key that is no number, then an
    // entry without a type, then a type given by name.
    EXPECT_ANY_THROW(read.fromJSON(nlohmann::json::parse(R"({"x":{"type":3}})")));
    EXPECT_ANY_THROW(read.fromJSON(nlohmann::json::parse(R"({"4":{}})")));
    EXPECT_ANY_THROW(read.fromJSON(nlohmann::json::parse(R"({"4":{"type":"Number"}})")));
    // Neither failed read of column 4 may leave a half-made spec behind.
    EXPECT_FALSE(read.hasSpec(4));
}
