// Opening real CSV files the way the application does (type detection, bulk
// import, detected types applied) and saving them again with the grid writer:
// small files that each once lost or corrupted data, and a check that every
// CSV fixture saves back to its own cells.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <sstream>

#include "persistence/csv_test_files.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/sheet.h"
#include "support/messages.h"

using namespace spreadsheet::services::persistence;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::TimeOfDay;
using spreadsheet::storage::Sheet;

namespace {

// A file opened as the application opens it.
struct Opened {
    std::unique_ptr<Sheet> sheet;
    TypeDetectionResult detected;
    std::vector<std::string> warnings;

    // Can be const although the sheet's own read is not, because a const unique_ptr still gives
    // access to a non-const Sheet.
    CellValue at(int row, int column) const { return sheet->getCellValue(CellAddress(row, column)); }
    // What the grid shows for the cell.
    std::string shown(int row, int column) const { return sheet->formatCellForColumn(CellAddress(row, column)); }
};

// The false asks for a sheet in memory and not in pages. Detection results and import warnings
// come back through the two pointers, so a check can look at them beside the cells.
Opened openAsTheApp(const std::string& path) {
    Opened opened;
    opened.sheet = tamborix::test::openAsTheApp(path, false, &opened.detected, &opened.warnings);
    return opened;
}

// The cells of a CSV text: trailing empty fields and trailing empty records
// dropped (the writer pads rows to the table's width and stops at its last
// row).
std::vector<std::vector<std::string>> cellsOf(const std::string& bytes) {
    std::vector<std::vector<std::string>> records;
    // The view points into the caller's bytes, and the offsets below count from after the byte
    // order mark.
    std::string_view text = skipByteOrderMark(bytes);
    for (size_t at = 0; at < text.size();) {
        // Record ends come from the scanner and not from a search for newlines, so a line break
        // inside quotes stays in its field. contentEnd leaves out the line ending, and next is
        // where the following record starts.
        RecordBounds bounds = findRecord(text, at, ',');
        std::vector<std::string> fields;
        for (const std::string& field : splitRecord(text.substr(at, bounds.contentEnd - at), ','))
            fields.push_back(field);
        while (!fields.empty() && fields.back().empty()) fields.pop_back();
        // A record with no text left is kept as an empty list, so row numbers still match between
        // two files. For example "a,,", a blank line and "b" give {a}, {} and {b}.
        records.push_back(std::move(fields));
        at = bounds.next;
    }
    while (!records.empty() && records.back().empty()) records.pop_back();
    return records;
}

// Ends each row with a newline, the last one too, so the texts built here close like ordinary
// saved files.
std::string lines(std::initializer_list<const char*> rows) {
    std::string text;
    for (const char* row : rows) text += std::string(row) + "\n";
    return text;
}

}  // namespace

// One small file per fault once found in real files; each check failed before it was mended.
TEST(CsvOpenFaults, SmallFilesKeepTheirData) {
    // Months run from 1 to 12 and days from 1 to 28, so the sample contains dates such as
    // 01/13/2024 that can be read month-first alone. With the header in row 0 and 130 dates after
    // it, the two late dates land in rows 131 and 132.
    std::string lateDates = "when\n";
    for (int i = 0; i < 130; ++i) {
        char date[16];
        std::snprintf(date, sizeof(date), "%02d/%02d/2024", i % 12 + 1, i % 28 + 1);
        lateDates += std::string(date) + "\n";
    }
    lateDates += "13/01/2024\n02/03/2024\n";  // beyond the 100 sampled lines
    std::string wide;
    // Each field holds row * 1000 + column, so a value shows where it came from: row 2, column 701
    // must read 2701.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 800; ++column)
            wide += std::to_string(row * 1000 + column) + (column < 799 ? "," : "\n");
    }

    // The checks return void, as gtest needs for ASSERT macros. A failed ASSERT leaves that one
    // check, and the loop goes on to the next case.
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const Opened&)> check;
    } cases[] = {
        {"a quote inside an unquoted field is a character",
         lines({"item,material,qty", "12\" pipe,steel,5", "3/4\" valve,brass,12", "bolt,zinc,100",
                "site 37\xC2\xB0" "36'37.8\"N 121\xC2\xB0" "2'17.9\"W,concrete,1"}),
         [](const Opened& o) {
             // Type 2 is text and 3 is number. If the quote in 12" pipe opened a quoted field, the
             // commas after it would be swallowed and qty would no longer be a clean number
             // column.
             EXPECT_EQ(o.detected.types, (std::vector<int32_t>{2, 2, 3}));
             EXPECT_EQ(o.at(1, 0).toString(), "12\" pipe");
             EXPECT_EQ(o.at(1, 1).toString(), "steel");
             EXPECT_DOUBLE_EQ(o.at(1, 2).asNumber(), 5);
             EXPECT_EQ(o.at(2, 0).toString(), "3/4\" valve");
             // The literal is split after each degree sign because a hex escape takes in all hex
             // digits that follow, and would otherwise absorb the digits of the minutes.
             EXPECT_EQ(o.at(4, 0).toString(), "site 37\xC2\xB0" "36'37.8\"N 121\xC2\xB0" "2'17.9\"W");
             EXPECT_DOUBLE_EQ(o.at(4, 2).asNumber(), 1);
         }},
        {"columns past ZZ are reported, not dropped silently", wide,
         [](const Opened& o) {
             const std::string message = CSVDataHandler::columnsNotImportedMessage(800);
             EXPECT_NE(message.find("800 columns"), std::string::npos);
             EXPECT_NE(message.find("98 columns are not imported"), std::string::npos);
             // Detection stops at the same 702 columns as the import, which leaves 800 - 702 = 98
             // to report.
             EXPECT_EQ(o.detected.types.size(), 702u);
             EXPECT_NE(std::find(o.detected.messages.begin(), o.detected.messages.end(), message),
                       o.detected.messages.end());
             // The whole list is compared, so the message must appear exactly once and with no
             // other warning beside it.
             EXPECT_EQ(o.warnings, std::vector<std::string>{message});
             EXPECT_DOUBLE_EQ(o.at(2, 701).asNumber(), 2701);
             EXPECT_EQ(o.sheet->getCellCount(), 3u * 702u);
         }},
        {"a text header over date-times",
         lines({"user,login", "alice,2024-01-05 10:30:00", "bob,2024-02-11 08:15:00", "carol,2024-03-02 17:45:30"}),
         [](const Opened& o) {
             EXPECT_TRUE(o.detected.hasHeader);
             // Type 7 is date-time. The header does not fit it but must not pull the column down
             // to text; it is kept as a text cell of its own.
             EXPECT_EQ(o.detected.types, (std::vector<int32_t>{2, 7}));
             EXPECT_EQ(o.at(0, 1).toString(), "login");
             EXPECT_EQ(o.at(1, 1).asDateTime(), (DateTime{2024, 1, 5, 10, 30, 0}));
         }},
        {"a text header over times",
         lines({"event,at", "start,10:30", "lunch,12:15", "end,17:45"}),
         [](const Opened& o) {
             EXPECT_TRUE(o.detected.hasHeader);
             EXPECT_EQ(o.detected.types, (std::vector<int32_t>{2, 6}));
             EXPECT_EQ(o.at(1, 1).asTime(), (TimeOfDay{10, 30, 0}));
             // The column shows hours and minutes as in the file, although the stored time also
             // has seconds.
             EXPECT_EQ(o.shown(3, 1), "17:45");
         }},
        {"a date after the sample is read with the column's pattern", lateDates,
         [](const Opened& o) {
             EXPECT_EQ(o.detected.dateFormats, std::vector<std::string>{"MM/dd/yyyy"});
             // Read with MM/dd/yyyy this would need a month 13, so it stays text. Reading it
             // day-first would mix two date orders in one column.
             EXPECT_EQ(o.at(131, 0), CellValue::fromText("13/01/2024"));
             EXPECT_EQ(o.shown(131, 0), "13/01/2024");
             // The same pattern makes 02/03/2024 the third of February, not the second of March.
             EXPECT_EQ(o.at(132, 0).asDate(), (Date{2024, 2, 3}));
         }},
        {"a column is a date column only when its dates can be read",
         lines({"born", "Jan 1 2000", "Feb 2 2001", "Mar 3 2002", "Apr 4 2003", "May 5 2004", "Jun 6 2005"}),
         [](const Opened& o) {
             // The values look like dates, but no reader takes this form. Calling it a date column
             // would promise a type that none of its cells has.
             EXPECT_EQ(o.detected.types, std::vector<int32_t>{2});
             EXPECT_EQ(o.at(1, 0), CellValue::fromText("Jan 1 2000"));
         }},
        {"whole numbers in a decimal column show as written",
         lines({"price", "57.63", "76", "1.5"}),
         [](const Opened& o) {
             ASSERT_EQ(o.detected.numberFormats.size(), 1u);
             // The two places come from 57.63, the longest fraction in the column. They must not
             // pad the cells that were read with fewer, so 76 does not become 76.00 nor 1.5 become
             // 1.50.
             EXPECT_EQ(o.detected.numberFormats[0].decimalPlaces, 2);
             EXPECT_EQ(o.shown(2, 0), "76");
             EXPECT_EQ(o.shown(3, 0), "1.5");
         }},
        {"a decimal-comma column reads 1,500 as one and a half",
         lines({"rainfall", "\"1,5\"", "\"2,75\"", "\"0,25\"", "\"1,500\""}),
         [](const Opened& o) {
             EXPECT_DOUBLE_EQ(o.at(1, 0).asNumber(), 1.5);
             // Taken alone, "1,500" could mean fifteen hundred. The other values, such as "2,75",
             // settle that the comma is the decimal sign for the whole column.
             EXPECT_DOUBLE_EQ(o.at(4, 0).asNumber(), 1.5);
             EXPECT_EQ(o.shown(4, 0), "1,500");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Each case overwrites the same file, so a case must be opened and checked before the
            // next one is written.
            c.check(openAsTheApp(tamborix::test::writeCsvTemp("fault.csv", c.text)));
        } catch (const std::exception& e) {
            // An exception is turned into a failure of this case, so the remaining cases still
            // run.
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(CsvOpenFaults, NamedPipesAreRefusedWithoutBlocking) {
    const std::string pipe = tamborix::test::csvTempPath("pipe.csv");
    // A pipe left by an earlier run would make mkfifo fail, because it does not replace an
    // existing name.
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    CSVTypeDetector detector;
    // Opening a pipe for reading waits until someone opens it for writing, and here nobody does.
    // The call runs on another thread so that the test can time out and not hang with it.
    auto detection = std::async(std::launch::async, [&] { return detector.detectTypes(pipe, ',', 100); });
    if (detection.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open go, so the test fails instead of hanging.
        int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening the write end releases a reader that is stuck in open, and closing it lets that
        // reader see the end of the data. If no reader is waiting, the non-blocking open fails and
        // there is nothing to close.
        if (fd >= 0) ::close(fd);
        // The task uses the detector and the path by reference, so it has to finish before this
        // function returns.
        detection.wait();
        std::filesystem::remove(pipe);
        FAIL() << "type detection blocked on a named pipe";
    }
    TypeDetectionResult result = detection.get();
    // Detection does not throw for a bad file but puts the reason in its messages. The reader and
    // the import below throw the same reason without the prefix.
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0], "Failed to read CSV file: Not a regular file: " + pipe);

    Sheet sheet("S");
    CSVDataHandler handler;
    EXPECT_EQ(tamborix::test::messageOf([&] { handler.readCellList(&sheet, pipe); }), "Not a regular file: " + pipe);
    EXPECT_EQ(tamborix::test::messageOf([&] {
                  handler.importBulk(&sheet, pipe, 0, 0, std::vector<int32_t>{}, nullptr, nullptr);
              }),
              "Not a regular file: " + pipe);
    std::filesystem::remove(pipe);
    // A folder is not a regular file either, but it gets a message of its own that names the
    // cause.
    const std::string folder = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(tamborix::test::messageOf([&] { handler.readCellList(&sheet, folder); }),
              "Cannot open file: " + folder + ": Is a folder, not a file");
}

TEST(CsvOpenFaults, CellListRefusesNanAndInfAndSplitsLikeTheImport) {
    std::string path = tamborix::test::writeCsvTemp(
        "specials.csv", lines({"ROW,COL,VALUE,FORMULA,TYPE", "0,0,nan,,NUMBER", "0,1,inf,,NUMBER", "0,2,-inf,,NUMBER",
                               "0,3,-nan,,NUMBER", "1,0,12\" pipe,,TEXT", "1,1,2.5,,NUMBER"}));
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.readCellList(&sheet, path);
    // The four words are ones that common number parsers accept. A cell declared NUMBER must hold
    // a finite value, so these lines leave their cells empty.
    for (int column = 0; column < 4; ++column)
        EXPECT_TRUE(sheet.getCellValue(CellAddress(0, column)).isEmpty()) << column;
    EXPECT_EQ(sheet.getCellValue(CellAddress(1, 0)), CellValue::fromText("12\" pipe"));
    EXPECT_DOUBLE_EQ(sheet.getCellValue(CellAddress(1, 1)).asNumber(), 2.5);
}

// Numbers without a kept text (typed or computed ones) are saved so that
// they read back as the same double, in a number column or not.
TEST(CsvSaveFaults, NumbersReadBackAsTheSameDouble) {
    // The set covers very small and very large magnitudes, fractions with no exact binary form, a
    // negative sum and a whole number that a short form might write with an exponent.
    const double numbers[] = {1.5e-9, 1.0 / 3.0, 2.5, 123456789.123456789, -0.1 - 0.2, 1e300, 10000000};
    Sheet sheet("S");
    sheet.setColumnTypeSpec(0, spreadsheet::data_types::ColumnTypeSpec(CellType::Number));
    for (int row = 0; row < 7; ++row) {
        // Column 0 has a number type and column 1 has none, and both get the same value, so the
        // column's display format cannot change what is saved.
        sheet.setCellValue(CellAddress(row, 0), CellValue::fromNumberFormatted(numbers[row]));
        sheet.setCellValue(CellAddress(row, 1), CellValue::fromNumberFormatted(numbers[row]));
    }
    // Row 7 has a value in column 1 alone, which is why the saved record is expected to start with
    // an empty field.
    sheet.setCellValue(CellAddress(7, 1), CellValue::fromNumberText(1234.5, "1 234,50"));
    CSVDataHandler handler;
    std::string path = tamborix::test::csvTempPath("numbers_saved.csv");
    handler.writeGrid(&sheet, path);
    auto cells = cellsOf(tamborix::test::readFileBytes(path));
    ASSERT_EQ(cells.size(), 8u);
    for (int row = 0; row < 7; ++row) {
        // Asserted before indexing, since a missing field would otherwise be read out of range.
        ASSERT_EQ(cells[row].size(), 2u);
        for (int column = 0; column < 2; ++column)
            EXPECT_EQ(parseWholeDouble(cells[row][column]), numbers[row]) << row << "," << column;
    }
    EXPECT_EQ(cells[6][0], "10000000");                              // whole numbers as digits
    EXPECT_EQ(cells[7], (std::vector<std::string>{"", "1 234,50"}));  // a kept text is saved as read

    // Writes over the same file. Row 0 shows that this writer too uses the short form 1.5e-09 and
    // not a rounded 0.00.
    handler.writeRange(&sheet, path);
    EXPECT_EQ(cellsOf(tamborix::test::readFileBytes(path))[0], (std::vector<std::string>{"1.5e-09", "1.5e-09"}));
}

// Long decimals, read from a file or written in their shortest round-trip
// form for numbers that have no text of their own, open as numbers, and a
// saved table reopens with the same column types and values, in memory and
// in pages.
TEST(CsvSaveFaults, LongDecimalsKeepTheirTypeAndValueOverSaveAndReopen) {
    const std::string read = lines({"measured,ratio,label", "0.30000000000000004,0.1234567890123,a",
                                    "37.774929123456789,0.5,b", "-122.41941550000001,2,c", "1.5e-9,7,d"});
    // Both storage modes must give the same results, and the mode is used for the first opening
    // and for the reopening alike.
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        auto sheet = tamborix::test::openAsTheApp(tamborix::test::writeCsvTemp("long_decimals.csv", read), paged);
        for (int column : {0, 1}) EXPECT_EQ(sheet->getColumnType(column), 3) << column;
        // This is the double next to 0.3 that 0.1 + 0.2 produces. A tolerant comparison would not
        // notice if it had been rounded to 0.3.
        EXPECT_EQ(sheet->getCellValue(CellAddress(1, 0)).asNumber(), 0.30000000000000004);
        EXPECT_EQ(sheet->getCellValue(CellAddress(2, 0)).asNumber(), 37.774929123456789);

        // Computed values: the writer gives them their shortest form.
        for (int row = 1; row <= 4; ++row)
            sheet->setCellValue(CellAddress(row, 1), CellValue::fromNumberFormatted(row / 3.0));
        // Column 1 now holds 1/3, 2/3, 1 and 4/3 without any text from the file, while column 0 is
        // saved from what was read. The two columns therefore test both ways a number gets
        // written.
        std::string saved = tamborix::test::csvTempPath("long_decimals_saved.csv");
        CSVDataHandler().writeGrid(sheet.get(), saved);
        EXPECT_NE(tamborix::test::readFileBytes(saved).find("0.3333333333333333"), std::string::npos);
        auto reopened = tamborix::test::openAsTheApp(saved, paged);
        // The types are detected afresh from the saved file, so the written form of the computed
        // values must still be recognised as numbers.
        for (int column : {0, 1, 2}) EXPECT_EQ(reopened->getColumnType(column), sheet->getColumnType(column)) << column;
        for (int row = 1; row <= 4; ++row) {
            EXPECT_EQ(reopened->getCellValue(CellAddress(row, 0)).asNumber(),
                      sheet->getCellValue(CellAddress(row, 0)).asNumber()) << row;
            EXPECT_EQ(reopened->getCellValue(CellAddress(row, 1)).asNumber(), row / 3.0) << row;
        }
    }
}

// Every CSV fixture, opened and saved with the grid writer without edits,
// saves back the cells it was read from.
TEST(CsvOpenAndSave, EveryFixtureSavesItsOwnCells) {
    // Fixtures whose columns must come back typed, so that their values go
    // through the typed readers and writers rather than as text.
    const std::map<std::string, std::vector<int32_t>> typed = {
        {"parts.csv", {2, 2, 3, 4}},        {"measurements.csv", {2, 3, 3, 3}}, {"logins.csv", {2, 7, 6}},
        {"comma_decimals.csv", {2, 3}},     {"events.csv", {2, 7, 6}},          {"typed.csv", {3, 3, 3, 5}},
    };
    // Counts the fixtures visited, because an empty or wrong directory would run the loop zero
    // times and pass without testing anything.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TAMBORIX_TEST_DATA_DIR)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".csv") continue;
        SCOPED_TRACE(entry.path().string());
        ++files;
        Opened opened = openAsTheApp(entry.path().string());
        // Looked up by file name without its folder. A fixture that is not in the map is still
        // opened, saved and compared, just without a check on its types.
        if (auto found = typed.find(entry.path().filename().string()); found != typed.end()) {
            EXPECT_EQ(opened.detected.types, found->second);
        }
        std::string saved = tamborix::test::csvTempPath("saved.csv");
        CSVDataHandler().writeGrid(opened.sheet.get(), saved);
        // Both files go through cellsOf, so differences in quoting, line endings, byte order mark
        // and padding do not count, but any change in a field's text does.
        auto original = cellsOf(tamborix::test::readFileBytes(entry.path().string()));
        auto written = cellsOf(tamborix::test::readFileBytes(saved));
        // Asserted because the loop indexes the written rows by the original's row count. A
        // mismatch ends the test at this fixture.
        ASSERT_EQ(written.size(), original.size());
        for (size_t row = 0; row < original.size(); ++row) EXPECT_EQ(written[row], original[row]) << "row " << row;
    }
    EXPECT_GT(files, 0u);  // the fixtures were found
}
