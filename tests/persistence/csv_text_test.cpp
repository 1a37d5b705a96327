// Splitting records into fields, finding record ends, and parsing field text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "persistence/csv_test_files.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/utils.h"
#include "support/messages.h"

using namespace spreadsheet::services::persistence;
using spreadsheet::core::Alignment;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::ErrorType;
using spreadsheet::core::types::TimeOfDay;

namespace {

// Cuts the whole text with findRecord, one record after another, and is the reference the
// streaming reader's output is compared with. Empty text gives no record at all, and a line end at
// the very end of the text opens no further empty record, since the loop stops once the position
// reaches the size.
std::vector<std::string> recordsOf(std::string_view text) {
    std::vector<std::string> out;
    text = skipByteOrderMark(text);
    for (size_t at = 0; at < text.size();) {
        RecordBounds b = findRecord(text, at, ',');
        out.emplace_back(text.substr(at, b.contentEnd - at));
        // The content end leaves out the line end and the next position lies past it: in
        // "a,b\r\nc,d" the first record is bytes 0 to 2 and the second starts at 5. The loop ends
        // only because the next position is always beyond the current one.
        at = b.next;
    }
    return out;
}

std::string writeTemp(const std::string& name, const std::string& bytes) { return tamborix::test::writeCsvTemp(name, bytes); }

}  // namespace

// Each line goes through splitRecord, countFields and splitRecordViews, which must agree on the
// quoting rules. Delimiters outside quotes separate fields, so n of them give n + 1 fields, and an
// empty line is one empty field rather than none.
TEST(CsvSplit, FieldsFollowTheDialect) {
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"", {""}},
        {",,", {"", "", ""}},
        {"\"a,b\",c", {"a,b", "c"}},
        {"\"he said \"\"hi\"\"\",x", {"he said \"hi\"", "x"}},
        {"\"\"\"quoted\"\"\"", {"\"quoted\""}},
        {"\",\"", {","}},
        {" a , b ", {" a ", " b "}},
        {"ab\"c,d\"e", {"ab\"c", "d\"e"}},  // a quote inside a field is an ordinary character
        {"12\" pipe,steel,5", {"12\" pipe", "steel", "5"}},
        {"\"a\"b\"c,d", {"ab\"c", "d"}},      // after a closed quote, quotes are ordinary again
        {"x, \"y,z\"", {"x", " y,z"}},        // blanks may stand before an opening quote
        {"\"open,never closed", {"open,never closed"}},
        {"\"line\nbreak\",2", {"line\nbreak", "2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitRecord(c.line, ','), c.fields) << c.line;
        EXPECT_EQ(countFields(c.line, ','), c.fields.size()) << c.line;
        std::vector<std::string_view> views;
        // Unescaped text such as ab"c from "a"b"c is not contiguous in the line, so such a field
        // needs a buffer to lie in. The scratch string must therefore live, unchanged, as long as
        // the views are read.
        std::string scratch;
        splitRecordViews(c.line, ',', views, scratch);
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.fields) << c.line;
    }
    // With another delimiter the comma is ordinary text, so "b,c" stays one field without quotes.
    EXPECT_EQ(splitRecord("a;b,c", ';'), (std::vector<std::string>{"a", "b,c"}));

    // A field limit stops the split: the rest of the record is not looked at.
    std::vector<std::string_view> views;
    std::string scratch;
    // The result counts the fields produced, 2, and not the 4 that the record holds.
    EXPECT_EQ(splitRecordViews("a,b,c,d", ',', views, scratch, 2), 2u);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), (std::vector<std::string>{"a", "b"}));
    // A delimiter inside quotes does not use up the limit: "a,x" is the first field and b the
    // second. The views vector still holds the two fields of the call before, so the split has to
    // replace them, not append.
    EXPECT_EQ(splitRecordViews("\"a,x\",b,c", ',', views, scratch, 2), 2u);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), (std::vector<std::string>{"a,x", "b"}));
}

// Finding record ends leaves the quotes and the line breaks between them in the record; removing
// them is the split's work. An opening quote that is never closed does not swallow the rest of the
// text: its record ends at the first line end, and "b,c" and "d,e" follow as records of their own.
TEST(CsvSplit, RecordsHonourQuotedLineBreaksAndLineEnds) {
    struct Case {
        std::string text;
        std::vector<std::string> records;
    } cases[] = {
        {"a,b\nc,d\n", {"a,b", "c,d"}},
        {"a,b\r\nc,d", {"a,b", "c,d"}},
        {"\xEF\xBB\xBFh1,h2\n1,2\n", {"h1,h2", "1,2"}},
        {"1,\"two\nlines\",3\n4,5,6\n", {"1,\"two\nlines\",3", "4,5,6"}},
        {"1,\"a\r\nb\"\r\n2,x\r\n", {"1,\"a\r\nb\"", "2,x"}},
        {"x, \"q\nq\",y\nz\n", {"x, \"q\nq\",y", "z"}},
        {"1,\"a\"\"\nb\"\n2\n", {"1,\"a\"\"\nb\"", "2"}},  // the doubled quote stays inside
        {"5\" screen,10\nnext,1\n", {"5\" screen,10", "next,1"}},  // a quote inside a field
        {"a,\"never closed\nb,c\nd,e\n", {"a,\"never closed", "b,c", "d,e"}},
        {"\n\nx\n", {"", "", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(recordsOf(c.text), c.records) << c.text;
}

// Reads files through CsvRecordReader and expects the records recordsOf finds in the same bytes,
// then checks the messages for a record over the limit, binary content and a missing file.
TEST(CsvSplit, StreamingReaderAgreesAndBoundsRecords) {
    std::string text = "\xEF\xBB\xBFh,v\n1,\"a\nb\"\n";
    for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ",\"x,y\"\r\n";
    auto path = writeTemp("stream.csv", text);
    CsvRecordReader reader(path, ',');
    std::string_view record;
    std::vector<std::string> seen;
    while (reader.next(record)) seen.emplace_back(record);
    EXPECT_EQ(seen, recordsOf(text));
    // One header, one record with a quoted line break and 3000 generated lines make 3002. Breaking
    // at the quoted line end would give 3003.
    EXPECT_EQ(seen.size(), 3002u);

    // A file that grows between the reader's opening and its first read is
    // read to its new end, past the size it had when opened.
    auto growing = writeTemp("growing.csv", "h,v\n1,a\n");
    CsvRecordReader grown(growing, ',');
    std::string added;
    // The 19998 added lines come to about 149 KB, against the 8 bytes the file had when the reader
    // opened it.
    for (int i = 2; i < 20000; ++i) added += std::to_string(i) + ",b\n";
    // The stream is a temporary, destroyed at the end of this statement, so the added bytes are
    // flushed and the file closed before the first read below.
    std::ofstream(growing, std::ios::app) << added;
    std::vector<std::string> read;
    while (grown.next(record)) read.emplace_back(record);
    EXPECT_EQ(read, recordsOf("h,v\n1,a\n" + added));

    // The second line of defence is the length: the record is 5004 bytes with its quotes, well
    // over the limit of 1024 given to the reader.
    auto longPath = writeTemp("long.csv", "a,\"" + std::string(5000, 'z') + "\"\n");
    CsvRecordReader capped(longPath, ',', 1024);
    EXPECT_NE(tamborix::test::messageOf([&] { capped.next(record); }).find("CSV record longer than 1024 bytes"),
              std::string::npos);

    // The length of 7 is needed because the literal holds a zero byte; built from the pointer
    // alone, the string would end after "a,b\n" and have nothing binary in it.
    auto binary = writeTemp("binary.csv", std::string("a,b\n\0\x01\x02", 7));
    EXPECT_NE(tamborix::test::messageOf([&] { CsvRecordReader r(binary, ','); r.next(record); }).find("binary"),
              std::string::npos);
    // No record is asked for here, so the missing file has to be reported by the constructor
    // itself.
    EXPECT_NE(tamborix::test::messageOf([&] { CsvRecordReader r("/nonexistent/x.csv", ','); }).find("File not found"),
              std::string::npos);
}

// Reads each text once with next() for the expected records, then again in blocks of several
// sizes. The blocks must give the same records, the same counts and the same fields as the
// record-by-record path, wherever a block happens to end.
TEST(CsvSplit, RecordBlocksAgreeWithTheRecordByRecordReader) {
    // Lines longer than the reader's 1 MiB read chunk make blocks cross its refills.
    const std::string longLine(1500000, 'w');
    struct Case {
        const char* name;
        std::string text;
    };
    // Thousands of CRLF lines of varied length put line ends on every side of the scanner's 16-byte groups.
    std::string manyLines = "h,v\r\n";
    // The numbers run from one to six digits, which shifts the line ends about. Every third line
    // has a single field and ends in a bare LF, so both kinds of line end are mixed within one
    // block.
    for (int i = 0; i < 5000; ++i) manyLines += std::to_string(i * 7919 % 100003) + (i % 3 ? ",ab\r\n" : "\n");
    std::vector<Case> cases = {
        {"many lines", manyLines},
        {"plain", "h,v\n1,a\n2,b\n3,c\n4,d\n5,e\n6,f\n"},
        {"crlf and a bare CR", "h,v\r\n1,a\r\n2,b\rc\r\n\r\n3,d\r\n"},
        {"last record without a line end", "h\n1\n2\n3\r"},
        {"blank lines", "\n\nh\n\n1\n\n"},
        {"quotes in some lines", "h,v\n1,\"a\nb\"\n2,\"x,y\"\r\n3,5\" pipe\n4,z\n5,\"open\n6,q\n"},
        {"quote in the last record", "h\n1\n\"2\n3\""},
        {"byte-order mark", "\xEF\xBB\xBFh,v\r\n1,a\r\n2,b\n"},
        {"long lines", "h\n" + longLine + "\r\n" + longLine + "\n1\n" + longLine},
        {"empty file", ""},
    };
    // Texts thick with line ends, CRs and quotes, from a fixed seed.
    std::mt19937 random(55);
    // The standard fixes the output of mt19937 for a given seed, and the values are reduced with %
    // rather than by a distribution, so each platform tests the same 100 texts.
    for (int n = 0; n < 100; ++n) {
        std::string text;
        // The length runs from 0 to 399, so an empty text is possible too.
        const size_t length = random() % 400;
        // The literal has nine characters, so % 9 never picks its terminating zero. Commas and
        // line feeds stand in it twice and are drawn twice as often as the others.
        for (size_t i = 0; i < length; ++i) text += "ab,,\n\n\r\" "[random() % 9];
        // Some of them without any quote, so that their blocks are taken whole.
        if (n % 2 == 0) std::erase(text, '"');
        cases.push_back({"random", text});
    }
    for (const Case& c : cases) {
        const std::string path = writeTemp("blocks.csv", c.text);
        std::vector<std::string> expected;
        {
            CsvRecordReader reader(path, ',');
            std::string_view record;
            while (reader.next(record)) expected.emplace_back(record);
        }
        // Blocks of 1, 2 and 3 records put block ends at many places in a text, while 1000 is more
        // than any of these texts holds except the one with many lines.
        for (size_t wanted : {1, 2, 3, 1000}) {
            CsvRecordReader reader(path, ',');
            std::vector<std::string> seen;
            RecordBlock block;
            // A record read alone first, as an import reads its header.
            std::string_view first;
            // In the empty file this first read finds nothing, and takeRecords must then answer 0
            // at once.
            if (reader.next(first)) seen.emplace_back(first);
            // Only 0 means the end. A block may hold fewer records than wanted, so a short block
            // must not stop the loop.
            while (reader.takeRecords(wanted, block) != 0) {
                size_t count = 0;
                uint64_t tally = 0;
                block.forEachRecord([&](std::string_view record) {
                    seen.emplace_back(record);
                    ++count;
                    // Each record counts its own bytes plus one for its line end, whether that was
                    // LF, CRLF or missing at the end of the file. The records "1,a" and "2,b" make
                    // 4 + 4 = 8.
                    tally += record.size() + 1;
                });
                EXPECT_EQ(count, block.count) << c.name << " / " << wanted;
                // Split with the records, as each record alone splits, below and at the field cap.
                for (size_t maxFields : {size_t{1}, size_t{2}, size_t{702}}) {
                    std::vector<std::string> records;
                    // This is the second walk over the same block: walking it does not use it up,
                    // and the split walk below starts from its first record again.
                    block.forEachRecord([&](std::string_view record) { records.emplace_back(record); });
                    size_t k = 0;
                    std::vector<std::string_view> fields;
                    std::vector<std::string_view> alone;
                    std::string scratch;
                    std::string aloneScratch;
                    block.forEachSplitRecord(',', maxFields, fields, scratch,
                                             [&](std::string_view record, const std::vector<std::string_view>& got) {
                                                 // ASSERT_LT returns from this lambda only, so the
                                                 // walk goes on with the next record. It guards the
                                                 // indexing below when the split yields more records
                                                 // than the plain walk.
                                                 ASSERT_LT(k, records.size());
                                                 EXPECT_EQ(record, records[k]);
                                                 // The index moves on only here, after the record
                                                 // itself has been compared. The lone split has a
                                                 // scratch string of its own, so it cannot overwrite
                                                 // the fields being checked.
                                                 splitRecordViews(records[k++], ',', alone, aloneScratch, maxFields);
                                                 // Views compare by their characters, so it does not
                                                 // matter that the two splits keep their fields in
                                                 // different memory.
                                                 EXPECT_EQ(got, alone) << c.name << " / " << maxFields;
                                             });
                    // Catches a split walk that stops early, which the checks inside the lambda
                    // cannot see.
                    EXPECT_EQ(k, records.size()) << c.name;
                }
                EXPECT_LE(count, wanted) << c.name << " / " << wanted;
                EXPECT_EQ(block.tallyBytes, tally) << c.name << " / " << wanted;
            }
            EXPECT_EQ(seen, expected) << c.name << " / " << wanted;
            // The reader's count covers the record taken alone with next() as well as those taken
            // in blocks.
            EXPECT_EQ(reader.recordCount(), expected.size()) << c.name << " / " << wanted;
        }
    }

    // A record over the reader's limit is refused as next() refuses it.
    const std::string capped = writeTemp("capped.csv", "a\n" + std::string(5000, 'z') + "\nb\n");
    CsvRecordReader reader(capped, ',', 1024);
    RecordBlock block;
    // The short record "a" comes before the long one, yet the very first call throws instead of
    // handing back a block with just "a".
    EXPECT_NE(tamborix::test::messageOf([&] { reader.takeRecords(10, block); }).find("CSV record longer than 1024 bytes"),
              std::string::npos);
}

// Parses a field for a column of a given type. Where the text does not fit, the outcome depends on
// the type: in number and time columns it becomes Text, while in a Boolean column "maybe" stays a
// Boolean that shows its text.
TEST(CsvFieldParsing, TypedFields) {
    struct Case {
        std::string text;
        // The column's type code: in this table 3 is for numbers, 4 Booleans, 5 dates, 6 times, 7
        // date-times and 10 errors, while 2 and 9 give text.
        int32_t type;
        CellType kind;
        // Not always the text as read: times and date-times are written out in full, so "7:5:9"
        // shows as "07:05:09", and "#N/A" shows as "#NA!".
        std::string shown;
    } cases[] = {
        {" 42 ", 3, CellType::Number, " 42 "},  // read without its blanks, shown as written
        {"abc", 3, CellType::Text, "abc"},
        {" n/a ", 3, CellType::Text, " n/a "},  // a word in a number column is kept as written
        {"1.2.3x", 3, CellType::Text, "1.2.3x"},
        {"", 3, CellType::Empty, ""},
        {"Yes", 4, CellType::Boolean, "Yes"},
        {"maybe", 4, CellType::Boolean, "maybe"},
        {"2024-01-05", 5, CellType::Date, "2024-01-05"},
        {"7:5:9", 6, CellType::Time, "07:05:09"},
        {"12:30", 6, CellType::Text, "12:30"},
        {"2024-01-05 10:30:00", 7, CellType::DateTime, "2024-01-05T10:30:00"},
        {"#N/A", 10, CellType::Error, "#NA!"},
        {" keep ", 2, CellType::Text, " keep "},
        {"   ", 3, CellType::Text, "   "},
        {"x", 9, CellType::Text, "x"},
    };
    for (const auto& c : cases) {
        CellValue v = CSVDataHandler::parseTypedField(c.text, c.type);
        EXPECT_EQ(v.type(), c.kind) << c.text;
        EXPECT_EQ(v.toString(), c.shown) << c.text;
    }
    // A Boolean shows its original word, so the table above cannot tell true from false; the value
    // has to be asked for.
    EXPECT_FALSE(CSVDataHandler::parseTypedField("no", 4).asBoolean());
    EXPECT_DOUBLE_EQ(CSVDataHandler::parseTypedField(" 42 ", 3).asNumber(), 42);
}

// Checks the number and the shown text separately, because a column's marks decide the value while
// the user still sees what the file had.
TEST(CsvFieldParsing, NumberColumnsUseTheirFormatAndKeepTheText) {
    // The first mark is the decimal mark, the second the grouping mark: "1,234.50" is 1234.5 under
    // dot, and "1.234,56" is 1234.56 under comma.
    ColumnParseFormat dot{3, '.', ',', ""};
    ColumnParseFormat comma{3, ',', '.', ""};
    struct Case {
        std::string text;
        const ColumnParseFormat* column;
        // A percent sign is dropped without scaling: "12%" gives 12, not 0.12.
        double number;
        std::string shown;
    } cases[] = {
        {"1,234", &dot, 1234, "1,234"},
        {"$1,200", &dot, 1200, "$1,200"},
        {"1,234.50", &dot, 1234.5, "1,234.50"},
        {"12,5", &dot, 12.5, "12,5"},  // not grouped: read as a decimal comma
        {"-7", &dot, -7, "-7"},
        {"007", &dot, 7, "007"},
        {"1e5", &dot, 100000, "1e5"},
        {"1.234,56", &comma, 1234.56, "1.234,56"},
        {"12%", &dot, 12, "12%"},
    };
    for (const auto& c : cases) {
        CellValue v = CSVDataHandler::parseTypedField(c.text, *c.column);
        ASSERT_EQ(v.type(), CellType::Number) << c.text;
        EXPECT_DOUBLE_EQ(v.asNumber(), c.number) << c.text;
        EXPECT_EQ(v.toString(), c.shown) << c.text;
    }
    // In a column shown with decimals, whole numbers keep their text too, so
    // 76 shows as 76; where no decimals are shown they need none.
    ColumnParseFormat decimals = dot;
    decimals.decimalPlaces = 2;
    EXPECT_EQ(CSVDataHandler::parseTypedField("76", decimals).numberText(), "76");
    EXPECT_TRUE(CSVDataHandler::parseTypedField("76", dot).numberText().empty());
    // Negative zero keeps its text even in a column without decimals, unlike the whole numbers
    // below.
    EXPECT_EQ(CSVDataHandler::parseTypedField("-0", dot).numberText(), "-0");
    // Whole numbers of up to 15 digits are exact and keep no text; longer ones keep theirs.
    for (const char* text : {"0", "999999999999999", "-123456789012345"}) {
        const CellValue v = CSVDataHandler::parseTypedField(text, dot);
        // Compared exactly, not within a tolerance: a double holds every whole number up to 2^53,
        // about 9.007e15, so 15 digits always fit.
        EXPECT_EQ(v.asNumber(), std::stod(text)) << text;
        EXPECT_TRUE(v.numberText().empty()) << text;
    }
    // This value is still below 2^53, so the rule goes by the number of digits and not by whether
    // the double is exact.
    EXPECT_EQ(CSVDataHandler::parseTypedField("1234567890123456", dot).numberText(), "1234567890123456");
}

// A column's pattern alone decides the reading: "05/06/2024" is 5 June in the day-first column and
// 6 May in the month-first one.
TEST(CsvFieldParsing, DateColumnsUseTheirPattern) {
    ColumnParseFormat dayFirst{5, '.', ',', "dd/MM/yyyy"};
    ColumnParseFormat monthFirst{5, '.', ',', "MM/dd/yyyy"};
    ColumnParseFormat stamps{7, '.', ',', "yyyy-MM-ddTHH:mm:ss"};
    EXPECT_EQ(CSVDataHandler::parseTypedField("13/01/2024", dayFirst).asDate(), (Date{2024, 1, 13}));
    EXPECT_EQ(CSVDataHandler::parseTypedField("05/06/2024", dayFirst).asDate(), (Date{2024, 6, 5}));
    EXPECT_EQ(CSVDataHandler::parseTypedField("05/06/2024", monthFirst).asDate(), (Date{2024, 5, 6}));
    EXPECT_EQ(CSVDataHandler::parseTypedField("2024-01-05T10:30:00", stamps).asDateTime(),
              (DateTime{2024, 1, 5, 10, 30, 0}));
    ColumnParseFormat clock{6, '.', ',', "h:mm tt"};
    // The pattern has a twelve-hour clock: 9 pm is 9 + 12 = 21 and 12 AM is 0. The case of the
    // marker and a missing blank before it do not matter.
    EXPECT_EQ(CSVDataHandler::parseTypedField("9:05 pm", clock).asTime(), (TimeOfDay{21, 5, 0}));
    EXPECT_EQ(CSVDataHandler::parseTypedField("12:00AM", clock).asTime(), (TimeOfDay{0, 0, 0}));
    // A value that does not follow the pattern stays as written: no other
    // reading is guessed, and nothing (milliseconds) is dropped.
    for (const char* text : {"2024-02-01", "soon", "13/13/2024", "32/01/2024"})
        EXPECT_EQ(CSVDataHandler::parseTypedField(text, dayFirst), CellValue::fromText(text)) << text;
    // Refused for the milliseconds, for hour 24, and for a blank where the pattern has a T.
    for (const char* text : {"2024-01-05T10:30:00.250", "2024-01-05T24:00:00", "2024-01-05 10:30:00"})
        EXPECT_EQ(CSVDataHandler::parseTypedField(text, stamps), CellValue::fromText(text)) << text;
    // Refused for an hour above 12, for minute 61, and for the missing am or pm.
    for (const char* text : {"13:00 pm", "9:61 am", "9:05"})
        EXPECT_EQ(CSVDataHandler::parseTypedField(text, clock), CellValue::fromText(text)) << text;
}

// Infers the type from the text alone. "1" is a number and not a Boolean, a day and month of
// unclear order stay text, and "12,34,56" is text because its commas do not group by threes. A
// date's day is not held against the length of its month, so 2024-02-30 is a Date, but month 13
// makes it text.
TEST(CsvFieldParsing, InferredFields) {
    struct Case {
        std::string text;
        CellType kind;
        std::string shown;
    } cases[] = {
        {"Female", CellType::Boolean, "Female"}, {"N", CellType::Boolean, "N"},
        {"1", CellType::Number, "1"},            {"007", CellType::Number, "007"},
        {"1.234", CellType::Number, "1.234"},    {"1.234,5", CellType::Number, "1.234,5"},
        {"1,5", CellType::Number, "1,5"},        {"12,34,56", CellType::Text, "12,34,56"},
        {"2024-02-30", CellType::Date, "2024-02-30"}, {"2024-13-01", CellType::Text, "2024-13-01"},
        {"05/06/2024", CellType::Text, "05/06/2024"}, {"  ", CellType::Text, "  "},
        {"", CellType::Empty, ""},
    };
    for (const auto& c : cases) {
        CellValue v = CSVDataHandler::inferFieldValue(c.text);
        EXPECT_EQ(v.type(), c.kind) << c.text;
        EXPECT_EQ(v.toString(), c.shown) << c.text;
    }
    EXPECT_FALSE(CSVDataHandler::inferFieldValue("Female").asBoolean());
    EXPECT_DOUBLE_EQ(CSVDataHandler::inferFieldValue("1.234,5").asNumber(), 1234.5);
}

TEST(CsvFieldParsing, NumberDateAndTimeTexts) {
    struct NumberCase {
        std::string text;
        double number;
    } numbers[] = {{"$1,234.56", 1234.56}, {"1.234,56 \xE2\x82\xAC", 1234.56}, {"12,5%", 12.5},
                   {"1.234.567", 1234567}, {"1,234", 1.234},                    {"1 000", 1000}};
    for (const auto& c : numbers) EXPECT_DOUBLE_EQ(CSVDataHandler::parseNumberText(c.text), c.number) << c.text;
    EXPECT_THROW(CSVDataHandler::parseNumberText("abc"), std::exception);

    // Slashes mean month first and dashes day first, each swapped when the month would exceed 12:
    // "25/06/2024" is 25 June and "05-25-2024" is 25 May. A two-digit year is kept as it is, 24
    // and not 2024.
    struct DateCase {
        std::string text;
        Date date;
    } dates[] = {{"05/06/2024", {2024, 5, 6}}, {"25/06/2024", {2024, 6, 25}}, {"05-06-2024", {2024, 6, 5}},
                 {"05-25-2024", {2024, 5, 25}}, {"5.6.24", {24, 6, 5}},      {"20240105", {2024, 1, 5}},
                 {"2024/1/5", {2024, 1, 5}}};
    for (const auto& c : dates) EXPECT_EQ(CSVDataHandler::parseDateText(c.text).asDate(), c.date) << c.text;
    // Neither order gives a valid month, so the answer is a text value, not an exception as for
    // numbers.
    EXPECT_EQ(CSVDataHandler::parseDateText("13/13/2024").type(), CellType::Text);

    // The number of parts decides: three are stored as given, while two throw.
    EXPECT_EQ(CSVDataHandler::parseTimeText("25:99:99").asTime(), (TimeOfDay{25, 99, 99}));
    EXPECT_EQ(tamborix::test::messageOf([] { CSVDataHandler::parseTimeText("12:30"); }), "Invalid time format");
    EXPECT_EQ(CSVDataHandler::parseDateTimeText("2024-01-05 10:30:00"),
              CSVDataHandler::parseDateTimeText("2024-01-05T10:30:00"));
    EXPECT_EQ(tamborix::test::messageOf([] { CSVDataHandler::parseDateTimeText("2024-01-05"); }),
              "Invalid datetime format");
}

// Signs and blanks dropped from number texts at either end, side by side and
// between digits; a lone lead byte of a sign, or a sign cut short, stays.
TEST(CsvFieldParsing, NumberDecorAnywhereInTheText) {
    // The literals are split after some hex escapes because an escape takes in every hex digit
    // that follows; "\xA0" and "1" in one literal would be read as a single escape too large for a
    // byte.
    struct Case {
        std::string text;
        double number;
    } numbers[] = {{"\xE2\x82\xAC\xC2\xA0" "1\xE2\x80\xAF" "234$%", 1234},
                   {"$$5$", 5},
                   {" 1 2 3 ", 123},
                   {"%\xE2\x82\xBD" "7.5\xE2\x82\xAC\xE2\x82\xAC", 7.5},
                   {"1\xC2\xA0" "234,5\xE2\x80\xAF", 1234.5},
                   {"$%", 0}};
    // Signs alone leave nothing to read and give 0, whereas letters throw.
    for (const auto& c : numbers) EXPECT_DOUBLE_EQ(CSVDataHandler::parseNumberText(c.text), c.number) << c.text;
    // A sign is dropped only when all its bytes match. The last text shares two bytes with the
    // euro sign but ends in another, so it stays and the number is refused.
    for (const char* kept : {"5\xE2\x82", "5\xC2", "\xE2" "5", "5\xE2\x82\xAD"})
        EXPECT_THROW(CSVDataHandler::parseNumberText(kept), std::exception) << kept;
}

// The control bytes tried lie right beside the blanks in ASCII: 0x08 is just below tab, 0x0E just
// above carriage return and 0x1F just below space, so a range check that is off by one shows here.
TEST(PersistenceUtils, TrimDropsOnlyAsciiBlanks) {
    EXPECT_EQ(trimText(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
    EXPECT_EQ(trimText(" \t\n "), "");
    EXPECT_EQ(trimText(""), "");
    // Control bytes next to the blanks, and bytes above 0x7F, are kept.
    for (const std::string kept : {"\x08" "a\x0E", "\x1F" "a\x1F", "\xA0" "a\x80", "\xFF" "a\xE2"})
        EXPECT_EQ(trimText(kept), kept);
}

TEST(PersistenceUtils, SplittingCountsEveryPartAndKeepsTheFirstOnes) {
    const struct {
        const char* text;
        std::vector<std::string_view> parts;
    } cases[] = {{"", {""}}, {"-", {"", ""}}, {"2024-01-05", {"2024", "01", "05"}}, {"1-2-3-4", {"1", "2", "3", "4"}},
                 {"x--", {"x", "", ""}}};
    for (const auto& c : cases) {
        EXPECT_EQ(splitText(c.text, '-'), c.parts) << c.text;
        std::string_view firstThree[3];
        // The return value counts all parts though only three are stored: "1-2-3-4" gives 4 and
        // keeps 1, 2 and 3. A caller can thus tell a text with too many parts from one that fits.
        EXPECT_EQ(splitTextInto(c.text, '-', firstThree), c.parts.size()) << c.text;
        for (size_t i = 0; i < std::min<size_t>(3, c.parts.size()); ++i) EXPECT_EQ(firstThree[i], c.parts[i]) << c.text;
    }
}

// What skipLeading leaves opens with the byte that strip() (and a trim after
// it, with blanks) would keep first: the readers turn a text away by that byte
// before stripping it.
TEST(PersistenceUtils, SkippingOpeningSignsAgreesWithStripping) {
    // The space is itself a sign here but the tab is not, which is what separates the two modes of
    // skipLeading.
    constexpr NumberSigns signs{"$", " ", "%", "\xE2\x82\xAC"};
    const std::string texts[] = {"",          "$",         "$ % ",          "5",           "$5",
                                 "\t$5",      "$\t5",      "$\t\v$ 5",      "% \r\n%x",    "\xE2\x82\xAC" "12",
                                 "\xE2\x82" "5", "\xE2$5", " \xE2\x82\xAC\t-1", "abc $5",      "$$$,5"};
    for (const std::string& text : texts) {
        std::string scratch;
        const std::string_view stripped = signs.strip(text, scratch);
        const std::string_view trimmed = trimText(stripped);
        const std::string_view skipped = signs.skipLeading(text, false);
        const std::string_view skippedBlanks = signs.skipLeading(text, true);
        // Taking substr(0, 1) also works on an empty view, as "$" leaves, where indexing the first
        // byte would read past the end.
        EXPECT_EQ(skipped.substr(0, 1), stripped.substr(0, 1)) << text;
        EXPECT_EQ(skippedBlanks.substr(0, 1), trimmed.substr(0, 1)) << text;
    }
    // Nothing is copied: what is left lies in the text.
    const std::string text = "$ \t7 $";
    // The 7 stands at index 3. Skipping blanks reaches it; without them the skip stops at the tab,
    // index 2.
    EXPECT_EQ(signs.skipLeading(text, true).data(), text.data() + 3);
    EXPECT_EQ(signs.skipLeading(text, false).data(), text.data() + 2);
}

TEST(CsvFieldParsing, CellListValuesAndErrorNames) {
    EXPECT_DOUBLE_EQ(CSVDataHandler::parseCellListValue("12.5", "NUMBER").asNumber(), 12.5);
    EXPECT_THROW(CSVDataHandler::parseCellListValue("x", "NUMBER"), std::exception);
    EXPECT_THROW(CSVDataHandler::parseCellListValue("1", "TIME"), std::exception);
    EXPECT_EQ(CSVDataHandler::parseCellListValue("123", "TEXT").type(), CellType::Text);
    EXPECT_EQ(CSVDataHandler::parseCellListValue("x", "EMPTY").type(), CellType::Empty);
    EXPECT_FALSE(CSVDataHandler::parseCellListValue("yes", "BOOLEAN").asBoolean());
    for (ErrorType e : {ErrorType::REF, ErrorType::DIV0, ErrorType::VALUE, ErrorType::NAME, ErrorType::NUM,
                        ErrorType::NA, ErrorType::NULL_, ErrorType::TYPE, ErrorType::CYCLE}) {
        // Each name written must read back as the same error, so a changed name has to be changed
        // on both sides.
        EXPECT_EQ(CSVDataHandler::parseErrorName(CSVDataHandler::errorName(e)).asError(), e);
    }
    // An unknown name falls back to VALUE, so a VALUE read back does not prove that the name was
    // recognised.
    EXPECT_EQ(CSVDataHandler::parseErrorName("#BOGUS").asError(), ErrorType::VALUE);
}

TEST(PersistenceUtils, NamesAndTypedValues) {
    EXPECT_EQ(parseAlignment("middle"), Alignment::MIDDLE);
    // An unknown name gives LEFT rather than an exception.
    EXPECT_EQ(parseAlignment("centre"), Alignment::LEFT);
    EXPECT_EQ(spreadsheet::services::persistence::alignmentName(Alignment::JUSTIFY), "JUSTIFY");
    EXPECT_EQ(spreadsheet::services::persistence::cellTypeName(CellType::DateTime), "DATETIME");
    // A decimal comma is not read here: the result is 0, neither 1.5 nor an exception as from
    // parseNumberText.
    EXPECT_EQ(parseTypedValue("1,5", "number").asNumber(), 0.0);
    // Seconds may be left out here and become 0, whereas CSVDataHandler::parseTimeText throws for
    // the same text.
    EXPECT_EQ(parseTypedValue("12:30", "TIME").asTime(), (TimeOfDay{12, 30, 0}));
    EXPECT_EQ(parseTypedValue("2024-01-05 10:30", "DATETIME").asDateTime(), (DateTime{2024, 1, 5, 10, 30, 0}));
    // Without seconds only the form with a blank is read; the one with T stays text.
    EXPECT_EQ(parseTypedValue("2024-01-05T10:30", "DATETIME").type(), CellType::Text);
    EXPECT_EQ(parseTypedValue("#div/0!", "error").asError(), ErrorType::DIV0);
    EXPECT_TRUE(isMergedMarker("__MERGED__"));
    EXPECT_FALSE(isMergedMarker("__merged__"));
}
