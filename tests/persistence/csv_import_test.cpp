// Bulk import into memory, and the cell-list and grid writers with the cell-list reader.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "support/messages.h"
#include "persistence/csv_test_files.h"

using namespace spreadsheet::services::persistence;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::ErrorType;
using spreadsheet::core::types::TimeOfDay;
using spreadsheet::storage::Sheet;

namespace {

std::string fixture(const char* name) { return tamborix::test::csvFixture(name); }
std::string tempPath(const std::string& name) { return tamborix::test::csvTempPath(name); }
std::string writeTemp(const std::string& name, const std::string& text) { return tamborix::test::writeCsvTemp(name, text); }

// Row and column both count from 0, so at(sheet, 0, 701) is cell ZZ1 and a header line imported at
// the top sits in row 0.
CellValue at(Sheet& sheet, int row, int column) { return sheet.getCellValue(CellAddress(row, column)); }

// Holds the arguments of one progress callback. The status is copied into a string because the
// callback receives it by reference, and the members stand in callback order so that push_back({p,
// t, f, s}) fills them.
struct ProgressCall {
    uint32_t processed, total;
    float fraction;
    std::string status;
};

}  // namespace

TEST(CsvBulkImport, QuotedLineBreaksBomAndDetectedTypes) {
    CSVTypeDetector detector;
    // Detection has to run first, since its parse formats are an input of the import. The 100 is
    // the number of lines it samples.
    TypeDetectionResult detected = detector.detectTypes(fixture("people.csv"), ',', 100);
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.importBulk(&sheet, fixture("people.csv"), 0, 0, detected.columnParseFormats(), nullptr, nullptr);
    EXPECT_EQ(at(sheet, 0, 0).toString(), "name");
    // The line break inside the quotes belongs to the field and does not end the record, which is
    // why Carol is found in row 3 and not one row lower.
    EXPECT_EQ(at(sheet, 2, 2).toString(), "New\nYork");
    EXPECT_EQ(at(sheet, 3, 0).toString(), "Carol \"CJ\"");
    EXPECT_EQ(at(sheet, 3, 2).toString(), "Rome, Italy");
    EXPECT_EQ(at(sheet, 4, 0).toString(), "Dan");
    // The same column gives a number here and text for its header, so a value that does not fit
    // the detected type is kept as text and not dropped.
    EXPECT_DOUBLE_EQ(at(sheet, 4, 1).asNumber(), 35);
    EXPECT_EQ(at(sheet, 0, 1).type(), CellType::Text);  // the header name stays text

    TypeDetectionResult typed = detector.detectTypes(fixture("typed.csv"), ',', 100);
    Sheet second("T");
    handler.importBulk(&second, fixture("typed.csv"), 0, 0, typed.columnParseFormats(), nullptr, nullptr);
    EXPECT_DOUBLE_EQ(at(second, 1, 1).asNumber(), 1234);
    // The cell keeps the text it was read from beside its value: 1234 for calculation, "1,234" for
    // display.
    EXPECT_EQ(at(second, 1, 1).toString(), "1,234");
    EXPECT_DOUBLE_EQ(at(second, 1, 2).asNumber(), 1200.5);
    EXPECT_EQ(at(second, 1, 3).asDate(), (Date{2024, 1, 13}));
    EXPECT_EQ(at(second, 2, 3).asDate(), (Date{2024, 6, 5}));  // day-first like the rest of its column
}

TEST(CsvBulkImport, InferenceTypesBlankLinesAndRaggedRows) {
    // The four lines have 4, 0, 2 and 5 fields. The blank line still takes up a row, so "x,y"
    // lands in row 2 and the longest record in row 3.
    std::string path = writeTemp("infer.csv", "1234.5,true,male,2024-01-05\n\nx,y\n1,2,3,4,5\n");
    Sheet inferred("S");
    CSVDataHandler handler;
    // With an empty type list each value is typed on its own, so one line can give a number, two
    // booleans and a date.
    handler.importBulk(&inferred, path, 0, 0, std::vector<int32_t>{}, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(at(inferred, 0, 0).asNumber(), 1234.5);
    EXPECT_TRUE(at(inferred, 0, 1).asBoolean());
    // Inference reads "male" as a boolean, here true, just as it does the word "true" beside it.
    EXPECT_TRUE(at(inferred, 0, 2).asBoolean());
    EXPECT_EQ(at(inferred, 0, 3).asDate(), (Date{2024, 1, 5}));
    EXPECT_TRUE(at(inferred, 1, 0).isEmpty());
    EXPECT_EQ(at(inferred, 2, 1).toString(), "y");
    EXPECT_DOUBLE_EQ(at(inferred, 3, 4).asNumber(), 5);

    Sheet text("T");
    // Type 2 is text, so "1234.5" stays text in column 0 although inference would make it a
    // number. The list covers columns 0 and 1.
    handler.importBulk(&text, path, 0, 0, std::vector<int32_t>{2, 2}, nullptr, nullptr);
    EXPECT_EQ(at(text, 0, 0).type(), CellType::Text);
    EXPECT_EQ(at(text, 0, 2).type(), CellType::Boolean);  // beyond the type list: inferred

    Sheet offset("O");
    // The limit counts rows of the sheet, not lines of the file. Starting at row 1, the first line
    // goes to row 1, the blank one to row 2, and "x,y" would go to row 3, which a limit of 3 (rows
    // 0 to 2) excludes. Counting lines instead would have let it in.
    handler.setMaxRows(3);
    handler.importBulk(&offset, path, 1, 2, std::vector<int32_t>{}, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(at(offset, 1, 2).asNumber(), 1234.5);
    EXPECT_TRUE(at(offset, 3, 2).isEmpty());  // row 3 is past the row limit
}

TEST(CsvBulkImport, ManyBatchesOfChangingShapeKeepEveryValue) {
    // Far more batches than are ever in flight, so batches are filled again
    // after being written: wide batches are followed by narrow ones, and
    // quoted fields and blank lines come and go, and no value may leak from
    // one filling into the next.
    const int lines = 40 * static_cast<int>(CSVDataHandler::kBatchLines);
    // Gives the number of fields in a line. Dividing by kBatchLines yields the batch number, so
    // batches 0, 3, 6 and so on have six fields per line, while lines in the others have one field
    // if even and two if odd. Every seventh line is blank in both kinds.
    auto widthOf = [](int line) {
        if (line % 7 == 6) return 0;  // blank
        return (line / static_cast<int>(CSVDataHandler::kBatchLines)) % 3 == 0 ? 6 : 1 + line % 2;
    };
    // Quoting depends on the line and column alone, so the writing loop and the checking loop
    // below agree without storing what was written.
    auto quoted = [](int line, int column) { return column == 1 && line % 5 == 0; };
    std::string text;
    uint64_t cells = 0;
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < widthOf(i); ++j) {
            if (j) text += ',';
            text += quoted(i, j) ? "\"q\"\"" + std::to_string(i) + "\"" : std::to_string(i * 10 + j);
        }
        text += '\n';
        cells += static_cast<uint64_t>(widthOf(i));
    }
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.importBulk(&sheet, writeTemp("batches.csv", text), 0, 0, std::vector<int32_t>{}, nullptr, nullptr);
    // The total is checked first because it covers the whole sheet: a stray cell far to the right
    // would escape the loop below, which looks just one column past each line.
    ASSERT_EQ(sheet.getCellCount(), cells);
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < widthOf(i); ++j) {
            CellValue value = at(sheet, i, j);
            if (quoted(i, j)) ASSERT_EQ(value.toString(), "q\"" + std::to_string(i)) << i;
            else ASSERT_DOUBLE_EQ(value.asNumber(), i * 10 + j) << i << "," << j;
        }
        // The first cell after the line's last field must be empty. This is where a leftover from
        // a wide batch would show in a narrow row, and for a blank line it checks column 0.
        ASSERT_TRUE(at(sheet, i, widthOf(i)).isEmpty()) << i;
    }
}

TEST(CsvBulkImport, FieldsBeyondTheLastColumnAreDropped) {
    // A record far wider than the sheet keeps its first 702 fields (A to ZZ).
    std::string wide;
    // Each number is followed by a comma, so the record has 5001 fields, the last of them empty.
    // Field n holds the number n, which lets the check on column 701 expect 701.
    for (int i = 0; i < 5000; ++i) wide += std::to_string(i) + ",";
    std::string path = writeTemp("wide.csv", wide + "\nlast\n");
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.importBulk(&sheet, path, 0, 0, std::vector<int32_t>{}, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(at(sheet, 0, 701).asNumber(), 701);
    // 702 cells from the wide record plus the one cell "last". The surplus fields neither wrap
    // into the next row nor disturb the record after it.
    EXPECT_EQ(sheet.getCellCount(), 703u);
    EXPECT_EQ(at(sheet, 1, 0).toString(), "last");
}

TEST(CsvBulkImport, ProgressCancellationAndIndexingSetting) {
    std::string text;
    for (int i = 0; i < 2500; ++i) text += std::to_string(i) + ",v\n";
    std::string path = writeTemp("progress.csv", text);
    std::vector<ProgressCall> calls;
    Sheet sheet("S");
    CSVDataHandler handler;
    // Types 3 and 2 make the columns number and text. The null pointer is the cancel flag, so this
    // run cannot be stopped early.
    handler.importBulk(&sheet, path, 0, 0, std::vector<int32_t>{3, 2}, nullptr,
                       [&](uint32_t p, uint32_t t, float f, const std::string& s) { calls.push_back({p, t, f, s}); });
    // 2500 rows give reports at 1000 and 2000 and then a final one at 2500. The last 500 rows get
    // no "Importing data..." report of their own. The count is asserted because the lines below
    // index into the vector.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].processed, 1000u);
    // The full row count is already known at the first report, which makes the fraction 1000 /
    // 2500 = 0.4.
    EXPECT_EQ(calls[0].total, 2500u);
    EXPECT_FLOAT_EQ(calls[0].fraction, 0.4f);
    EXPECT_EQ(calls[0].status, "Importing data...");
    EXPECT_EQ(calls[1].processed, 2000u);
    EXPECT_EQ(calls[2].processed, 2500u);
    EXPECT_EQ(calls[2].total, 2500u);
    EXPECT_EQ(calls[2].status, "Complete");
    EXPECT_DOUBLE_EQ(at(sheet, 2499, 0).asNumber(), 2499);

    // Cancelled after the second batch: what was written stays, no "Complete".
    std::string more;
    for (int i = 0; i < 5000; ++i) more += std::to_string(i) + "\n";
    std::string bigger = writeTemp("cancel.csv", more);
    CancelFlag cancel{0};
    Sheet partial("P");
    // Indexing is switched on explicitly so that the check at the end of the test shows the
    // setting surviving an import that stopped halfway.
    partial.setAutoIndexing(true);
    calls.clear();
    handler.importBulk(&partial, bigger, 0, 0, std::vector<int32_t>{3}, &cancel,
                       [&](uint32_t p, uint32_t t, float f, const std::string& s) {
                           calls.push_back({p, t, f, s});
                           // The flag is set from inside the callback, while the import is still
                           // running. Using >= keeps the test independent of the exact step
                           // between reports.
                           if (p >= 2000) cancel.store(1);
                       });
    // Asserted, since calling back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().status, "Complete");
    // The 2000 reported rows must be in the sheet and the last row must not. Rows 2000 to 4998 are
    // left unchecked, because how far the import gets before it notices the flag is not part of
    // the contract tested here.
    EXPECT_DOUBLE_EQ(at(partial, 1999, 0).asNumber(), 1999);
    EXPECT_TRUE(at(partial, 4999, 0).isEmpty());
    EXPECT_TRUE(partial.isAutoIndexing());
}

TEST(CsvBulkImport, BadInput) {
    CSVDataHandler handler;
    Sheet sheet("S");
    std::vector<int32_t> none;
    EXPECT_NE(tamborix::test::messageOf([&] {
                  handler.importBulk(&sheet, "/nonexistent/file.csv", 0, 0, none, nullptr, nullptr);
              }).find("File not found"),
              std::string::npos);
    // The length 7 is passed explicitly because the data contains zero bytes. Built from the
    // literal alone, the string would end at the first of them, after four characters.
    std::string binary = writeTemp("binary.csv", std::string("PK\x03\x04\0\0\x01", 7));
    EXPECT_NE(tamborix::test::messageOf([&] { handler.importBulk(&sheet, binary, 0, 0, none, nullptr, nullptr); })
                  .find("binary"),
              std::string::npos);
    // Both failed imports must leave automatic indexing on, or later edits to the sheet would go
    // unindexed.
    EXPECT_TRUE(sheet.isAutoIndexing());

    std::vector<ProgressCall> calls;
    // An empty file is a successful import of zero rows, not an error: there is one report, and it
    // is the final one.
    handler.importBulk(&sheet, writeTemp("empty.csv", ""), 0, 0, none, nullptr,
                       [&](uint32_t p, uint32_t t, float f, const std::string& s) { calls.push_back({p, t, f, s}); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, "Complete");
    EXPECT_EQ(calls[0].processed, 0u);

    // An unterminated quote runs to the end of its line; later lines stay rows.
    handler.importBulk(&sheet, writeTemp("unterminated.csv", "a,\"open\nb,c\n"), 0, 0, none, nullptr, nullptr);
    // The opening quote is removed even though no closing one follows, and "b,c" still becomes row
    // 1 and is not swallowed into the field.
    EXPECT_EQ(at(sheet, 0, 1).toString(), "open");
    EXPECT_EQ(at(sheet, 1, 1).toString(), "c");

    // Files past the in-memory limit go to paged storage.
    std::string large = tempPath("large.csv");
    {
        // The inner block closes the stream, so all 80,000 bytes are on disk before the file is
        // resized. Binary mode keeps each row at exactly four bytes.
        std::ofstream out(large, std::ios::binary);
        for (int i = 0; i < 20000; ++i) out << "a,b\n";
    }
    // Growing the file fills the rest with zero bytes, which reaches the threshold without writing
    // that much data. A size exactly equal to the threshold already selects paged storage, and the
    // zero tail must not get the file refused as binary.
    std::filesystem::resize_file(large, CSVDataHandler::kPagedImportThreshold);
    handler.importBulk(&sheet, large, 0, 0, none, nullptr, nullptr);
    EXPECT_TRUE(sheet.isPagedMode());
    EXPECT_EQ(at(sheet, 19999, 1).toString(), "b");
    // Paged cells live outside the sheet's memory, so the test deletes that storage as well as the
    // large source file.
    sheet.getPagedStorage()->closeAndDelete();
    std::filesystem::remove(large);
}

TEST(CsvCellList, WriteThenReadGivesTheSameValues) {
    Sheet sheet("S");
    // The values are picked for what a text format easily loses: a number with a display text, a
    // sum that needs 17 digits, separators, quotes and a line break inside text, a text made of
    // two quote characters, and leading and trailing spaces.
    std::vector<std::pair<CellAddress, CellValue>> cells = {
        {CellAddress(0, 0), CellValue::fromNumberText(1234.5, "$1,234.50")},
        {CellAddress(0, 1), CellValue::fromNumberFormatted(0.1 + 0.2)},
        {CellAddress(0, 2), CellValue::fromBooleanText(true, "yes")},
        {CellAddress(1, 0), CellValue::fromText("a, \"quoted\"\nsecond line")},
        {CellAddress(1, 1), CellValue::fromText("\"\"")},
        {CellAddress(1, 2), CellValue::fromText(",")},
        {CellAddress(2, 0), CellValue::fromDate(Date{2024, 1, 5})},
        {CellAddress(2, 1), CellValue::fromTime(TimeOfDay{13, 5, 9})},
        {CellAddress(2, 2), CellValue::fromDateTime(DateTime{2024, 1, 5, 10, 30, 0})},
        {CellAddress(3, 0), CellValue::error(ErrorType::DIV0)},
        {CellAddress(3, 1), CellValue::error(ErrorType::NA)},
        {CellAddress(3, 2), CellValue::error(ErrorType::NAME)},
        {CellAddress(4, 3), CellValue::fromText("  padded  ")},
    };
    for (const auto& [address, value] : cells) sheet.setCellValue(address, value);
    CSVDataHandler handler;
    std::string path = tempPath("cells.csv");
    handler.writeCellList(&sheet, path);
    std::string written = tamborix::test::readFileBytes(path);
    // Calling rfind with position 0 can match at the very start and nowhere else, so this tests
    // how the file begins. The first cell is written as 1234.5, not as its display text
    // "$1,234.50".
    EXPECT_EQ(written.rfind("ROW,COL,VALUE,FORMULA,TYPE\n0,0,1234.5,,NUMBER\n", 0), 0u);

    Sheet back("B");
    handler.readCellList(&back, path);
    for (const auto& [address, value] : cells) {
        CellValue read = back.getCellValue(address);
        EXPECT_EQ(read.type(), value.type()) << address.toString();
        // Numbers, booleans and errors are compared by their payload, because the display text of
        // a number is not in the file. The doubles are compared without tolerance: 0.1 + 0.2 has
        // to come back exactly.
        switch (value.type()) {
            case CellType::Number: EXPECT_EQ(read.asNumber(), value.asNumber()); break;
            case CellType::Boolean: EXPECT_EQ(read.asBoolean(), value.asBoolean()); break;
            case CellType::Error: EXPECT_EQ(read.asError(), value.asError()); break;
            default: EXPECT_EQ(read, value) << address.toString();
        }
    }
    EXPECT_TRUE(back.getCellValue(CellAddress(4, 0)).isEmpty());
}

TEST(CsvCellList, ReaderSkipsBadLines) {
    // The byte order mark and the lower-case header are accepted, and so is "3,4,abc" without
    // formula and type. "1,1" has no value, "x" is no row number, "x" as a NUMBER does not parse,
    // and a TIME of 12:30 is not taken; each of these leaves its cell empty.
    std::string path = writeTemp("bad.csv",
                                 "\xEF\xBB\xBFrow,col,value,formula,type\n"
                                 "3,4,abc\n"
                                 "1,1\n"
                                 "x,1,v,,TEXT\n"
                                 "2,2,12.5,,NUMBER\n"
                                 "2,3,x,,NUMBER\n"
                                 "5,5,__MERGED__,,TEXT\n"
                                 "4,4,12:30,,TIME\n"
                                 "6,6,\"two\nlines\",,TEXT\n"
                                 "1048577,1,long,,TEXT\n"
                                 "2147483647,0,far,,TEXT\n"
                                 "0,702,wide,,TEXT\n");
    Sheet sheet("S");
    // The cell is filled beforehand so that the __MERGED__ line can be seen to clear it. On an
    // untouched cell the later isEmpty check would prove nothing.
    sheet.setCellValue(CellAddress(5, 5), CellValue::fromText("before"));
    CSVDataHandler handler;
    handler.readCellList(&sheet, path);
    EXPECT_EQ(at(sheet, 3, 4).toString(), "abc");
    EXPECT_DOUBLE_EQ(at(sheet, 2, 2).asNumber(), 12.5);
    EXPECT_TRUE(at(sheet, 2, 3).isEmpty());
    EXPECT_TRUE(at(sheet, 5, 5).isEmpty());
    EXPECT_TRUE(at(sheet, 4, 4).isEmpty());
    EXPECT_EQ(at(sheet, 6, 6).toString(), "two\nlines");
    // A cell past row 1,048,576 is kept; one past the last row an index can
    // name or past the last column is skipped and does not stretch the extent.
    EXPECT_EQ(at(sheet, 1048577, 1).toString(), "long");
    // The extent holds the highest row index and the highest column index, which may come from
    // different cells: 1048577 from "long" and 6 from the two-line text in row 6.
    EXPECT_EQ(sheet.getUsedExtent(), (std::pair<uint64_t, uint64_t>{1048577, 6}));
}

TEST(CsvCellList, FormulasAreWrittenAndRestoredWhateverTheirValue) {
    // "=B5" with B5 blank has an empty value; "=""__MERGED__""" evaluates to
    // the merged-cell marker.
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.readCellList(&sheet, fixture("formula_cells.csv"));
    EXPECT_EQ(sheet.getFormula(CellAddress(0, 0)), "=B5");
    EXPECT_EQ(sheet.getFormula(CellAddress(1, 0)), "=\"__MERGED__\"");
    EXPECT_EQ(at(sheet, 1, 0).toString(), "__MERGED__");
    EXPECT_EQ(sheet.getFormula(CellAddress(2, 0)), "=1+6");
    EXPECT_FALSE(sheet.hasValue(CellAddress(3, 0)));  // the marker without a formula is a merged cell

    const std::string path = tempPath("formulas.csv");
    handler.writeCellList(&sheet, path);
    // The whole file is compared, so the missing row 3 is checked too: the merged cell left
    // nothing to write. Row 0 has an empty value and is still written because of its formula.
    EXPECT_EQ(tamborix::test::readFileBytes(path),
              "ROW,COL,VALUE,FORMULA,TYPE\n"
              "0,0,,=B5,TEXT\n"
              "1,0,__MERGED__,\"=\"\"__MERGED__\"\"\",TEXT\n"
              "2,0,7,=1+6,NUMBER\n");
    Sheet back("B");
    handler.readCellList(&back, path);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(back.getFormula(CellAddress(row, 0)), sheet.getFormula(CellAddress(row, 0))) << row;
}

// Counts the value reads a writer makes.
class CountingSheet : public Sheet {
public:
    using Sheet::Sheet;
    // Counts a read and hands it on to the real sheet. This works because the writer's call is
    // virtual; reads through other members of Sheet are not counted.
    CellValue getCellValue(const CellAddress& address) override {
        ++reads;
        return Sheet::getCellValue(address);
    }
    uint64_t reads = 0;
};

TEST(CsvCellList, TheWriterVisitsOnlyTheStoredCellsInRowOrder) {
    // The rectangle up to ZZ1048576 holds 736 million addresses.
    CountingSheet sheet("S");
    // The cells are stored in reverse order, the last row first and column 5 before column 1, so
    // the sorted output cannot come from the order of insertion.
    sheet.setCellValue(CellAddress(1048575, 701), CellValue::fromText("last"));
    sheet.setCellValue(CellAddress(3, 5), CellValue::fromInteger(2));
    sheet.setCellValue(CellAddress(3, 1), CellValue::fromInteger(1));
    // B4 and F4 are the cells at row 3, columns 1 and 5, so the formula gives 1 + 2 = 3, the value
    // expected in the file.
    sheet.setCellFormula(CellAddress(0, 7), "=B4+F4");
    CSVDataHandler handler;
    const std::string path = tempPath("far.csv");
    // Setting up the formula may itself have read cells, so the count starts again just before the
    // writer runs.
    sheet.reads = 0;
    handler.writeCellList(&sheet, path);
    // Four cells are stored, so one read for each is the most allowed.
    EXPECT_LE(sheet.reads, 4u);
    EXPECT_EQ(tamborix::test::readFileBytes(path),
              "ROW,COL,VALUE,FORMULA,TYPE\n"
              "0,7,3,=B4+F4,NUMBER\n"
              "3,1,1,,NUMBER\n"
              "3,5,2,,NUMBER\n"
              "1048575,701,last,,TEXT\n");
}

TEST(CsvGridWriter, TableFormattedByColumnTypes) {
    Sheet sheet("S");
    sheet.setCellValue(CellAddress(2, 1), CellValue::fromText("x,y"));
    sheet.setCellValue(CellAddress(4, 3), CellValue::fromNumberFormatted(2.5));
    sheet.setCellValue(CellAddress(3, 3), CellValue::fromText("n/a"));
    sheet.setCellValue(CellAddress(4, 0), CellValue::fromDate(Date{2024, 1, 5}));
    sheet.setColumnTypeSpec(3, spreadsheet::data_types::ColumnTypeSpec(CellType::Number));
    spreadsheet::data_types::ColumnTypeSpec date(CellType::Date);
    date.setDateTimeFormat(spreadsheet::data_types::DateTimeFormat::forDate("dd.MM.yyyy"));
    sheet.setColumnTypeSpec(0, date);
    CSVDataHandler handler;
    std::string path = tempPath("grid.csv");
    // The temporary stream is closed at the end of this statement, so the old content is on disk
    // before the writer has to replace it.
    std::ofstream(path) << "previous";
    // The table runs from row 0, column 0 to the last used row and column, here 4 and 3. That
    // makes five lines with three commas each, including the two blank rows at the top.
    handler.writeGrid(&sheet, path);
    // Dates follow their column's pattern; a number is saved so that it reads
    // back as the same double, not by the column's two display decimals.
    const std::string expected = ",,,\n,,,\n,\"x,y\",,\n,,,n/a\n05.01.2024,,,2.5\n";
    EXPECT_EQ(tamborix::test::readFileBytes(path), expected);
    // The null sheet must be refused before the file is opened for writing; otherwise the good
    // file from the previous call would be lost, which the next check would show.
    EXPECT_EQ(tamborix::test::messageOf([&] { handler.writeGrid(nullptr, path); }), "Sheet is null");
    EXPECT_EQ(tamborix::test::readFileBytes(path), expected);
}
