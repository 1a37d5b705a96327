// Header and column type detection.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "persistence/csv_test_files.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet::services::persistence;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;

namespace {

std::string fixture(const char* name) { return tamborix::test::csvFixture(name); }
std::string writeTemp(const std::string& name, const std::string& text) { return tamborix::test::writeCsvTemp(name, text); }

}  // namespace

TEST(CsvTypeDetection, TextHeaderOverTypedColumnsIsAHeader) {
    CSVTypeDetector detector;
    TypeDetectionResult r = detector.detectTypes(fixture("people.csv"), ',', 100);
    EXPECT_TRUE(r.hasHeader);
    EXPECT_EQ(r.headers, (std::vector<std::string>{"name", "age", "city"}));  // the byte-order mark is gone
    // The numbers are type codes: 2 is text and 3 is a number. ValueClassification below shows 4
    // for yes and no words, 5 for dates, 6 for times and 7 for date-times.
    EXPECT_EQ(r.types, (std::vector<int32_t>{2, 3, 2}));

    // Only the age column sets the first row apart from the rest, text over numbers. With five
    // data rows that is enough to call it a header.
    std::string lines = "name,age,city\n";
    const char* rows[] = {"Alice,30,Paris", "Bob,25,Berlin", "Carol,41,Rome", "Dan,35,Oslo", "Eve,29,Lima"};
    for (const char* row : rows) lines += std::string(row) + "\n";
    EXPECT_TRUE(detector.detectTypes(writeTemp("plain.csv", lines), ',', 100).hasHeader);
}

TEST(CsvTypeDetection, FilesWithoutHeader) {
    CSVTypeDetector detector;
    TypeDetectionResult r = detector.detectTypes(fixture("no_header.csv"), ',', 100);
    EXPECT_FALSE(r.hasHeader);
    // Without a header the first row counts as data, and the columns get made-up names numbered
    // from 1.
    EXPECT_EQ(r.headers, (std::vector<std::string>{"Column1", "Column2", "Column3"}));
    EXPECT_EQ(r.types, (std::vector<int32_t>{3, 2, 3}));

    // The same kind of header as in the test above, but over a single data row. That is too little
    // to go by, so the real names are not taken up.
    TypeDetectionResult two = detector.detectTypes(writeTemp("two.csv", "name,age\nAlice,30\n"), ',', 100);
    EXPECT_FALSE(two.hasHeader);
    EXPECT_EQ(two.headers, (std::vector<std::string>{"Column1", "Column2"}));

    // Text over text says nothing of a header.
    TypeDetectionResult words =
        detector.detectTypes(writeTemp("words.csv", "a,b,c\nd,e,f\ng,h,i\nj,k,l\n"), ',', 100);
    EXPECT_FALSE(words.hasHeader);
}

TEST(CsvTypeDetection, EarlyStopsAndMessages) {
    CSVTypeDetector detector;
    // The first text has one row, since the blank line does not count, and the second has none.
    // The third has four rows, but those after the first have two or one fields against its three,
    // so fewer than two valid rows remain.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"only,one,line\n\n", "CSV file has less than 2 rows, cannot determine types"},
        {"", "CSV file has less than 2 rows, cannot determine types"},
        {"a,b,c\n1,2\n3,4\n5\n", "CSV file has less than 2 valid rows"},
    };
    for (const auto& c : cases) {
        TypeDetectionResult r = detector.detectTypes(writeTemp("early.csv", c.text), ',', 100);
        EXPECT_EQ(r.messages, std::vector<std::string>{c.message}) << c.text;
        EXPECT_TRUE(r.types.empty());
        EXPECT_FALSE(r.hasHeader);
    }
    // A file that cannot be read is reported through messages and not by an exception, so callers
    // have to look there. Only the start of the message is fixed.
    TypeDetectionResult missing = detector.detectTypes("/nonexistent/file.csv", ',', 100);
    ASSERT_EQ(missing.messages.size(), 1u);
    EXPECT_EQ(missing.messages[0].rfind("Failed to read CSV file: ", 0), 0u);

    // Column b has a header but no values. It falls back to text, and the message counts columns
    // from 1 and adds the header in brackets.
    TypeDetectionResult blank = detector.detectTypes(writeTemp("blank.csv", "a,b\n1,\n2,\n3,\n"), ',', 100);
    EXPECT_EQ(blank.types, (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(blank.messages,
              std::vector<std::string>{"Column 2 (b): Could not determine type, defaulting to Text"});
}

TEST(CsvTypeDetection, ValueClassification) {
    CSVTypeDetector detector;
    struct Case {
        std::string text;
        // The code expected from classifyValue. Some close pairs mark the edges: "1." is text but
        // "1.e5" is a number, and seventeen digits after the point still make a number while
        // eighteen make text.
        int32_t kind;
    } cases[] = {
        {"1e5", 3},         {"$1,200", 3},     {"1", 3},          {"0", 3},
        {"yes", 4},         {"Off", 4},        {"1.12345678901", 3}, {"1.", 2},
        {"0.30000000000000004", 3}, {"1.2345678901234567e-20", 3}, {"0,1234567890123", 3},
        {"1.234567890123456789", 2}, {"1.e5", 3}, {"1E-05", 3}, {"-1e+5", 3},
        {"1e", 2}, {"e5", 2}, {"--1", 2}, {"1e5.0", 2}, {"-", 2}, {"1,2x", 2},
        // Grouped only in groups of three digits after the first: a date
        // with points is a date.
        {"1.234.567", 3}, {"1,234,567", 3}, {"-12.345.678", 3}, {"01.01.2012", 5}, {"5.6.2024", 5},
        {"1.23.456", 2}, {"1234.567.890", 2},
        {"2024-01-05T10:30:00", 7}, {"10:30", 6}, {"Jan 5, 2024", 5}, {"hello", 2},
        // Dates, times and date-times by their first byte and colon.
        {"5 March 2024", 5}, {"March 5 2024", 5}, {"9:05 pm", 6}, {"2024-01-05 10:30:00.123", 7},
        {"a10:30", 2}, {"-10:30", 2}, {"Jan 5, 2024 10:30", 2}, {"(5 March 2024)", 2},
        // Yes and no words in any case of their letters, and nothing longer or shorter.
        {"TRUE", 4}, {"oN", 4}, {"N", 4}, {" fAlSe ", 4}, {"tru", 2}, {"yess", 2}, {"o", 2}, {"offf", 2},
        {"true1", 2}, {"\xC3\xBD" "es", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(detector.classifyValue(c.text), c.kind) << c.text;

    // The day or month is settled by a part above 12: 13/01 is day first and 01/13 month first.
    // When both fit, the separator decides, so 05/06/2024 is month first and 05-06-2024 day first.
    // "Jan 5, 2024" counts as a date above but has no pattern, so the result is empty.
    struct FormatCase {
        std::string text;
        std::string pattern;
    } formats[] = {
        {"2024-01-05T10:30:00", "yyyy-MM-ddTHH:mm:ss"}, {"Jan 5, 2024", ""},
        {"13/01/2024", "dd/MM/yyyy"}, {"01/13/2024", "MM/dd/yyyy"}, {"05/06/2024", "MM/dd/yyyy"},
        {"05-13-2024", "MM-dd-yyyy"}, {"05-06-2024", "dd-MM-yyyy"}, {"5/6/24", "M/d/yy"},
    };
    for (const auto& c : formats) EXPECT_EQ(detector.detectDateTimeFormat(c.text), c.pattern) << c.text;

    // Currency signs go before the number's shape is read, wherever they
    // stand; the rouble and percent signs only where the number is classified.
    struct StripCase {
        std::string text;
        bool numeric;
        // Counts what stands after the decimal mark once currency signs are gone. In the rouble
        // case the digit 5 and the three bytes of the sign make 4; with the cut-off euro sign, two
        // digits and two stray bytes also make 4.
        int32_t decimalPlaces;
    } stripped[] = {
        {"\xE2\x82\xAC" "1.25 $", true, 2},   {"$1.5\xE2\x82\xAC\xE2\x82\xAC", true, 1},
        {"12,5 %", true, 2},                  {"1.5\xE2\x82\xBD", true, 4},
        {"1.25\xE2\x82", false, 4},           {"\xE2" "1.5", false, 1},
    };
    for (const auto& c : stripped) {
        EXPECT_EQ(detector.isNumericValue(c.text), c.numeric) << c.text;
        EXPECT_EQ(detector.valueNumberFormat(c.text).decimalPlaces, c.decimalPlaces) << c.text;
    }

    // Five numbers among eight values, 62.5 percent, are enough here. In the next line numbers and
    // yes or no words have three each and times two, so no kind prevails and the column is text.
    EXPECT_EQ(detector.detectColumnType({"1", "2", "3", "4", "5", "a", "b", "c"}, 100), 3);
    EXPECT_EQ(detector.detectColumnType({"1", "2", "3", "yes", "no", "y", "10:30", "11:00"}, 100), 2);
    // The empty cell is passed over, and the text "2" counts by what it reads as, so the column is
    // numeric.
    EXPECT_EQ(detector.classifyValues({CellValue::fromNumberFormatted(1), CellValue(), CellValue::fromText("2")}, 20),
              3);
}

// Detectors share their compiled patterns: detectors on several threads at
// once answer what one alone does.
TEST(CsvTypeDetection, DetectorsOnSeveralThreadsAgree) {
    const std::string path = writeTemp("threads.csv",
                                       "when,at,n,ok\n2024-01-05,10:30,1,yes\n05/06/2024,11:00,2,no\n"
                                       "2024-02-29 10:00:00,9:05 pm,3,true\n13/01/2024,23:59:59,4,off\n");
    const TypeDetectionResult alone = CSVTypeDetector().detectTypes(path, ',', 100);
    // Sized before the threads start and not resized afterwards. Each thread keeps a reference to
    // its own element, which growth of the vector would leave dangling, and separate elements need
    // no lock.
    std::vector<TypeDetectionResult> results(4);
    std::vector<std::thread> threads;
    for (TypeDetectionResult& result : results) {
        threads.emplace_back([&path, &result] {
            CSVTypeDetector detector;
            // Repeated so that the threads really overlap; a single short run could be over before
            // the next thread has begun.
            for (int round = 0; round < 50; ++round) result = detector.detectTypes(path, ',', 100);
        });
    }
    // The results may be read only after the join, as the threads write to them until then.
    for (std::thread& thread : threads) thread.join();
    for (const TypeDetectionResult& result : results) {
        EXPECT_EQ(result.types, alone.types);
        EXPECT_EQ(result.dateFormats, alone.dateFormats);
        EXPECT_EQ(result.hasHeader, alone.hasHeader);
    }
}

TEST(CsvTypeDetection, ColumnShareNumberFormatsAndDatePatterns) {
    CSVTypeDetector detector;
    // Eight numbers in ten values make a number column and seven do not. This is stricter than
    // detectColumnType, which accepted five of eight in the test above.
    std::string eight = "1\n2\n3\n4\n5\n6\n7\n8\nx\ny\n";
    std::string seven = "1\n2\n3\n4\n5\n6\n7\nx\ny\nz\n";
    EXPECT_EQ(detector.detectTypes(writeTemp("eight.csv", eight), ',', 100).types, std::vector<int32_t>{3});
    EXPECT_EQ(detector.detectTypes(writeTemp("seven.csv", seven), ',', 100).types, std::vector<int32_t>{2});

    TypeDetectionResult r = detector.detectTypes(fixture("typed.csv"), ',', 100);
    ASSERT_TRUE(r.hasHeader);
    EXPECT_EQ(r.types, (std::vector<int32_t>{3, 3, 3, 5}));
    EXPECT_EQ(r.numberFormats[2].decimalPlaces, 2);
    // One value can only be day-first, so the whole column is.
    EXPECT_EQ(r.dateFormats[3], "dd/MM/yyyy");

    // Values only a decimal comma reads make a comma-decimal column.
    TypeDetectionResult single = detector.detectTypes(writeTemp("single.csv", "v\n\"12,5\"\n\"12,5\"\n"), ',', 100);
    ASSERT_EQ(single.numberFormats.size(), 1u);
    EXPECT_FALSE(single.numberFormats[0].hasThousandsSeparator);
    EXPECT_EQ(single.numberFormats[0].decimalPlaces, 1);
    EXPECT_EQ(single.numberFormats[0].thousandsSeparator, ".");
    EXPECT_EQ(single.numberFormats[0].decimalSeparator, ",");
    EXPECT_EQ(single.numberFormats[0].locale, spreadsheet::data_types::NumberLocale::CommaDecimal);
    // Either mark alone, or values of both kinds: the point stays the decimal mark.
    for (const char* text : {"v\n\"1,500\"\n\"2,000\"\n", "v\n\"1,5\"\n2.5\n3\n"}) {
        TypeDetectionResult r = detector.detectTypes(writeTemp("points.csv", text), ',', 100);
        ASSERT_EQ(r.types, std::vector<int32_t>{3}) << text;
        EXPECT_EQ(r.numberFormats[0].decimalSeparator, ".") << text;
    }

    // A comma followed by three digits and then a point settles both marks: the comma groups, the
    // point is decimal, and two digits follow it.
    TypeDetectionResult grouped =
        detector.detectTypes(writeTemp("grouped.csv", "v\n\"1,234.50\"\n\"2,000.00\"\n"), ',', 100);
    ASSERT_EQ(grouped.numberFormats.size(), 1u);
    EXPECT_TRUE(grouped.numberFormats[0].hasThousandsSeparator);
    EXPECT_EQ(grouped.numberFormats[0].decimalPlaces, 2);
    EXPECT_EQ(grouped.numberFormats[0].thousandsSeparator, ",");
    EXPECT_EQ(grouped.numberFormats[0].decimalSeparator, ".");
}

TEST(CsvTypeDetection, DateValuesTypedIntoCells) {
    CSVTypeDetector detector;
    // Two-digit years turn at 50: 49 becomes 2049 and 50 becomes 1950. With slashes the month
    // comes first, so 5/6 is the sixth of May.
    EXPECT_EQ(detector.parseDateValue("5/6/49").asDate(), (Date{2049, 5, 6}));
    EXPECT_EQ(detector.parseDateValue("5/6/50").asDate(), (Date{1950, 5, 6}));
    EXPECT_EQ(detector.parseDateValue("13.05.2024").asDate(), (Date{2024, 5, 13}));
    EXPECT_EQ(detector.parseDateValue("05-13-2024").asDate(), (Date{2024, 5, 13}));
    // Text that is no valid date stays a text value, so what was typed is kept and nothing is
    // thrown. Month 13 shows that the right shape alone is not enough.
    EXPECT_EQ(detector.parseDateValue("2024-13-01").type(), CellType::Text);
    EXPECT_EQ(detector.parseDateValue("hello").type(), CellType::Text);
    // The 5 is the type code for dates. Only the text cell is converted; the cell that already
    // holds a number passes through unchanged.
    auto converted = detector.convertDateValues({CellValue::fromText("2024-01-05"), CellValue::fromInteger(3)}, 5);
    EXPECT_EQ(converted[0].asDate(), (Date{2024, 1, 5}));
    EXPECT_EQ(converted[1].type(), CellType::Number);
}

TEST(CsvTypeDetection, AppliedTypesGoOntoTheSheet) {
    CSVTypeDetector detector;
    TypeDetectionResult r = detector.detectTypes(fixture("typed.csv"), ',', 100);
    spreadsheet::storage::Sheet sheet("S");
    detector.applyDetectedTypes(&sheet, r);
    EXPECT_TRUE(sheet.hasHeaderRow());
    // Columns count from 0 here, so 3 is the fourth column, the one found to be day first.
    ASSERT_TRUE(sheet.hasColumnTypeSpec(3));
    EXPECT_EQ(sheet.getColumnTypeSpec(3)->getType(), CellType::Date);
    // The pattern detected for the column is carried into its type spec: the fifth of January
    // prints with the day in front.
    EXPECT_EQ(sheet.getColumnTypeSpec(3)->format(CellValue::fromDate(Date{2024, 1, 5})), "05/01/2024");
    auto number = sheet.getColumnTypeSpec(1);
    ASSERT_TRUE(number);
    // A detected number type must not limit the range, so a negative value is still valid.
    EXPECT_TRUE(number->validate(CellValue::fromNumberFormatted(-5)).isValid);
}
