// Column types and formats through the C interface: type codes, date, time
// and number formats, formatted cells, cell checks and type detection.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "structure_support.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using structure_test::withTable;

// Returns the pattern the column reports. The buffer starts full of 'x', so the text ends only
// where the call wrote its terminator. The size is a parameter so that a caller can ask for less
// than the pattern needs.
std::string dateFormatOf(SS_Spreadsheet* handle, int32_t column, int32_t size = 64) {
    std::vector<char> buffer(static_cast<size_t>(size), 'x');
    EXPECT_EQ(ss_get_column_date_format(handle, column, buffer.data(), size), SS_OK);
    return std::string(buffer.data());
}

// Reads a cell as its column shows it. A refused call fails the test with the stored error text,
// so callers can compare the returned string directly.
std::string formatted(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    char buffer[256];
    EXPECT_EQ(ss_get_cell_formatted(handle, row, column, buffer, sizeof buffer), SS_OK) << ss_get_last_error(handle);
    return buffer;
}

// Stores texts in one column from a row on, as a paste that kept them text would.
void putTexts(SS_Spreadsheet* handle, int32_t column, const std::vector<std::string>& texts, int32_t firstRow = 1) {
    // The texts go straight into the sheet as text values, past the C interface, so "2024-03-05"
    // stays text until a detection or conversion runs. Row 0 is the header, hence the default
    // first row 1. An ASSERT in here leaves only the lambda, not the calling test.
    withTable(handle, [&](SpreadsheetWrapper& w) {
        for (size_t i = 0; i < texts.size(); ++i)
            ASSERT_TRUE(w.activeSheet->setCellValue(CellAddress(firstRow + static_cast<int32_t>(i), column),
                                                    CellValue::fromText(texts[i])).isOk());
    });
}

TEST_F(CApiTest, ColumnTypeCodesAreMappedBothWays) {
    SS_Spreadsheet* handle = loadCsv("a\n1\n");
    // Codes 10, 0, 3 and 7 are reported as they were set. 1, 9, 42 and -5 are all accepted and
    // come back as 2, the code an empty column also gets from detection.
    struct Case {
        int32_t set;
        int32_t reported;
    } cases[] = {{1, 2}, {42, 2}, {10, 10}, {0, 0}, {9, 2}, {3, 3}, {7, 7}, {-5, 2}};
    for (const Case& c : cases) {
        ASSERT_EQ(ss_set_column_type(handle, 0, c.set), SS_OK);
        // Reset on each pass to a value no case expects, so a call that returned SS_OK without
        // writing the type would fail.
        int32_t type = -1;
        ASSERT_EQ(ss_get_column_type(handle, 0, &type), SS_OK);
        EXPECT_EQ(type, c.reported) << "set " << c.set;
    }

    int32_t has = -1;
    int32_t type = -1;
    // After clearing, the two queries differ: asking whether a specification exists succeeds with
    // 0, while asking for the type is an error that is stored on the handle.
    ASSERT_EQ(ss_clear_column_type_spec(handle, 0), SS_OK);
    ASSERT_EQ(ss_column_has_type_spec(handle, 0, &has), SS_OK);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(ss_get_column_type(handle, 0, &type), SS_ERROR_NO_TYPE_SPEC);
    EXPECT_STREQ(ss_get_last_error(handle), "Column has no type specification");
    // Clearing a column that has no specification still succeeds, and the success wipes the error
    // the type query stored just before.
    EXPECT_EQ(ss_clear_column_type_spec(handle, 0), SS_OK);
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
    // Column 702 is refused as a cell address, which is why the message names row 0 although only
    // a column was passed.
    EXPECT_EQ(ss_set_column_type(handle, 702, 3), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid cell address: row=0, col=702");
}

TEST_F(CApiTest, TypeExportsRefuseMisuseWithoutStoringIt) {
    SS_Spreadsheet* handle = loadCsv("a\n1\n");
    int32_t type = 0;
    // Plants a known error on the handle: column 4 has no specification. The end of the test
    // checks that none of the refused calls replaced it.
    ASSERT_EQ(ss_get_column_type(handle, 4, &type), SS_ERROR_NO_TYPE_SPEC);
    char buffer[16];
    SS_ValidationResult result;
    int32_t count = 0;
    // The calls run while this array is being built, in the order written, so all of them are over
    // before the loop compares a single code. A size of 0 has two codes: SS_ERROR_INVALID_RANGE
    // when reading a pattern, SS_ERROR_OUT_OF_BOUNDS when reading a formatted cell.
    struct Case {
        const char* what;
        int32_t result;
        int32_t expected;
    } cases[] = {
        {"null handle", ss_set_column_type(nullptr, 0, 3), SS_ERROR_NULL_POINTER},
        {"null type", ss_get_column_type(handle, 0, nullptr), SS_ERROR_NULL_POINTER},
        {"null pattern", ss_set_column_date_format(handle, 0, nullptr), SS_ERROR_NULL_POINTER},
        {"null kind", ss_set_column_number_format(handle, 0, nullptr, 2, nullptr), SS_ERROR_NULL_POINTER},
        {"null result", ss_validate_cell(handle, 0, 0, nullptr), SS_ERROR_NULL_POINTER},
        {"null detect", ss_detect_all_column_types(nullptr, &count), SS_ERROR_NULL_POINTER},
        {"negative column", ss_set_column_type(handle, -1, 3), SS_ERROR_OUT_OF_BOUNDS},
        {"negative detect", ss_detect_column_type(handle, -1, &type), SS_ERROR_OUT_OF_BOUNDS},
        {"negative format", ss_get_column_date_format(handle, -1, buffer, 16), SS_ERROR_OUT_OF_BOUNDS},
        {"format size 0", ss_get_column_date_format(handle, 0, buffer, 0), SS_ERROR_INVALID_RANGE},
        {"formatted size 0", ss_get_cell_formatted(handle, 0, 0, buffer, 0), SS_ERROR_OUT_OF_BOUNDS},
        {"formatted row -1", ss_get_cell_formatted(handle, -1, 0, buffer, 16), SS_ERROR_OUT_OF_BOUNDS},
        {"validate row -1", ss_validate_cell(handle, -1, 0, &result), SS_ERROR_OUT_OF_BOUNDS},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    // Misuse is told through the return value alone. The planted error must still be the stored
    // one, code and text.
    EXPECT_EQ(ss_get_last_error_code(handle), SS_ERROR_NO_TYPE_SPEC);
    EXPECT_STREQ(ss_get_last_error(handle), "Column has no type specification");
}

TEST_F(CApiTest, DatePatternsShowDatesAndAreReadBack) {
    SS_Spreadsheet* handle = loadCsv("id,when,at\n1,2024-03-05,13:45:10\n2,2024-03-06,14:00:00\n");
    // Without a specification the default pattern; a number column has none.
    EXPECT_EQ(dateFormatOf(handle, 5), "yyyy-MM-dd");
    // A pattern that does not fit is cut and still returns SS_OK: four bytes hold "yyy" and the
    // terminator. Formatted cell text is refused in the same situation.
    EXPECT_EQ(dateFormatOf(handle, 5, 4), "yyy");
    EXPECT_EQ(dateFormatOf(handle, 0), "");

    EXPECT_EQ(ss_set_column_date_format(handle, 1, ""), SS_ERROR_INVALID_FORMAT);
    EXPECT_STREQ(ss_get_last_error(handle), "Format string cannot be empty");
    // The bytes 0xff and 0xfe never occur in UTF-8. The pattern is refused with a parse error, not
    // with the format error that an empty one gets.
    EXPECT_EQ(ss_set_column_date_format(handle, 1, "\xff\xfe"), SS_ERROR_PARSE);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid UTF-8 text");

    ASSERT_EQ(ss_set_column_date_format(handle, 1, "dd.MM.yyyy"), SS_OK);
    EXPECT_EQ(dateFormatOf(handle, 1), "dd.MM.yyyy");
    EXPECT_EQ(formatted(handle, 1, 1), "05.03.2024");
    // Single letters drop the leading zeros and yy keeps two digits of the year, so 2024-03-05
    // changes from "05.03.2024" to "3/5/24".
    ASSERT_EQ(ss_set_column_date_format(handle, 1, "M/d/yy"), SS_OK);
    EXPECT_EQ(formatted(handle, 1, 1), "3/5/24");

    // The date pattern query does not hand back time or date-time patterns. A time column reads as
    // "", and column 0, which gave "" as a number column, gives the default "yyyy-MM-dd" once it
    // has a date-time format.
    ASSERT_EQ(ss_set_column_time_format(handle, 2, "HH:mm"), SS_OK);
    EXPECT_EQ(dateFormatOf(handle, 2), "");
    ASSERT_EQ(ss_set_column_datetime_format(handle, 0, "yyyy/MM/dd HH:mm"), SS_OK);
    EXPECT_EQ(dateFormatOf(handle, 0), "yyyy-MM-dd");
}

// A date column shown as dd.MM.yyyy and saved opens again as a date column
// with that pattern; numbers grouped by points or by commas stay numbers.
TEST_F(CApiTest, DatesSavedWithPointsOpenAgainAsDates) {
    // Written with points, the first two days, 01.01.2012 and 02.01.2012, could be read day first
    // or month first. Only 13.02.2012 and 31.12.2012 settle it, since 13 and 31 are no months. The
    // points column holds digits and points too, but must not be taken for dates.
    SS_Spreadsheet* handle = loadCsv(
        "day,points,commas\n2012-01-01,1.234.567,\"1,234,567\"\n2012-01-02,2.000.001,\"2,000,001\"\n"
        "2012-02-13,3.100.000,\"3,100,000\"\n2012-12-31,4.000.500,\"4,000,500\"\n");
    int32_t type = -1;
    ASSERT_EQ(ss_get_column_type(handle, 0, &type), SS_OK);
    // Nothing has set a type yet: code 5, a date column, comes from loading the file.
    ASSERT_EQ(type, 5);
    ASSERT_EQ(ss_set_column_date_format(handle, 0, "dd.MM.yyyy"), SS_OK);
    ASSERT_EQ(formatted(handle, 3, 0), "13.02.2012");
    const std::string path = (dir_ / "saved.csv").string();
    ASSERT_EQ(ss_save_csv(handle, path.c_str()), SS_OK) << ss_get_last_error(handle);

    SS_Spreadsheet* reopened = ss_create();
    handles_.push_back(reopened);
    ASSERT_EQ(ss_load_csv(reopened, path.c_str()), SS_OK) << ss_get_last_error(reopened);
    // One date column and two number columns. The codes are read from a fresh handle, so they can
    // only come from the saved text.
    const int32_t expected[] = {5, 3, 3};
    for (int32_t column = 0; column < 3; ++column) {
        ASSERT_EQ(ss_get_column_type(reopened, column, &type), SS_OK) << column;
        EXPECT_EQ(type, expected[column]) << "column " << column;
    }
    EXPECT_EQ(dateFormatOf(reopened, 0), "dd.MM.yyyy");
    EXPECT_EQ(formatted(reopened, 3, 0), "13.02.2012");
    SS_CellValue cell{};
    // The type code alone would not show a misread value. Row 2 holds "2.000.001", and its points
    // must be taken as grouping, giving 2000001.
    ASSERT_EQ(ss_get_cell(reopened, 2, 1, &cell), SS_OK);
    EXPECT_EQ(cell.number, 2000001.0);
}

TEST_F(CApiTest, NumberFormatsByKind) {
    SS_Spreadsheet* handle = loadCsv("a,b\n150,42\n20,7\n");
    // Kind names are matched by case: "Decimal" is refused while "decimal" is accepted below.
    EXPECT_EQ(ss_set_column_number_format(handle, 1, "Decimal", 2, nullptr), SS_ERROR_INVALID_FORMAT);
    EXPECT_STREQ(ss_get_last_error(handle),
                 "Invalid format type. Use: integer, decimal, currency, percentage, or scientific");
    // Each kind replaces the one before on the same column, and a currency symbol is accepted with
    // all four. The column is left scientific and still reports the number code 3.
    for (const char* kind : {"decimal", "integer", "currency", "scientific"})
        EXPECT_EQ(ss_set_column_number_format(handle, 1, kind, 2, "$"), SS_OK) << kind;
    int32_t type = 0;
    ASSERT_EQ(ss_get_column_type(handle, 1, &type), SS_OK);
    EXPECT_EQ(type, 3);

    // A percentage holds 0 to 100: 150 fails its column's check.
    ASSERT_EQ(ss_set_column_number_format(handle, 0, "percentage", 1, nullptr), SS_OK);
    SS_ValidationResult result;
    // Filled with a pattern that is not zero, so that a valid flag, message or suggestion flag the
    // call left unwritten would show.
    std::memset(&result, 0x55, sizeof result);
    ASSERT_EQ(ss_validate_cell(handle, 1, 0, &result), SS_OK);
    EXPECT_EQ(result.valid, 0);
    EXPECT_STRNE(result.message, "");
    EXPECT_EQ(result.has_suggestion, 0);
    ASSERT_EQ(ss_validate_cell(handle, 1, 1, &result), SS_OK);
    EXPECT_EQ(result.valid, 1);
    EXPECT_STREQ(result.message, "");
    // Cells beyond the table read as empty, which every column takes.
    ASSERT_EQ(ss_validate_cell(handle, 2000000, 0, &result), SS_OK);
    EXPECT_EQ(result.valid, 1);
}

TEST_F(CApiTest, FormattedTextIsNeverCut) {
    SS_Spreadsheet* handle = loadCsv("a\nten chars!\nmore\n");
    char buffer[16];
    // "ten chars!" has 10 characters and needs 11 bytes with its terminator. With 10 bytes the
    // call fails and names both sizes, so a caller can retry with a larger buffer.
    EXPECT_EQ(ss_get_cell_formatted(handle, 1, 0, buffer, 10), SS_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(ss_get_last_error(handle), "Buffer too small. Need 11 bytes, have 10");
    ASSERT_EQ(ss_get_cell_formatted(handle, 1, 0, buffer, 11), SS_OK);
    EXPECT_STREQ(buffer, "ten chars!");
    // The successful read cleared the stored size error.
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
    // A row far below the data reads as empty text, for which one byte, the terminator, is enough.
    ASSERT_EQ(ss_get_cell_formatted(handle, 1048576, 0, buffer, 1), SS_OK);
    EXPECT_STREQ(buffer, "");
}

TEST_F(CApiTest, ConvertingTheDatePatternCountsCellsThatFitIt) {
    std::string csv = "when\n";
    for (int day = 1; day <= 10; ++day) csv += "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "\n";
    SS_Spreadsheet* handle = loadCsv(csv);
    // Rows 11 and 12, right below the ten days, get texts that are no dates. These are the two
    // cells the conversion must count as invalid.
    putTexts(handle, 0, {"soon", "n/a"}, 11);
    // Rows 1 to 10 are overwritten with real date values, so the count of valid cells does not
    // depend on how the load stored them.
    withTable(handle, [](SpreadsheetWrapper& w) {
        for (int32_t row = 1; row <= 10; ++row)
            ASSERT_TRUE(w.activeSheet->setCellValue(CellAddress(row, 0),
                                                    CellValue::fromDate({2024, 3, row})).isOk());
    });
    int32_t valid = -1;
    int32_t invalid = -1;
    ASSERT_EQ(ss_convert_column_date_format(handle, 0, "dd.MM.yyyy", 1, &valid, &invalid), SS_OK);
    EXPECT_EQ(valid, 10);
    EXPECT_EQ(invalid, 2);
    EXPECT_EQ(formatted(handle, 3, 0), "03.03.2024");

    // A refused conversion changes nothing: the column keeps the pattern of the conversion before.
    // The counts are optional, as the call after it shows by passing null for both.
    EXPECT_EQ(ss_convert_column_date_format(handle, 0, "", 1, &valid, &invalid), SS_ERROR_INVALID_FORMAT);
    EXPECT_EQ(dateFormatOf(handle, 0), "dd.MM.yyyy");
    EXPECT_EQ(ss_convert_column_date_format(handle, 0, "yyyy", 1, nullptr, nullptr), SS_OK);
    EXPECT_EQ(dateFormatOf(handle, 0), "yyyy");
}

TEST_F(CApiTest, DetectionTurnsDateTextsIntoDatesAndReachesCachedCells) {
    // The column is loaded with "x" in each row so that it starts as text. The date texts are put
    // in afterwards, when the detection made by loading can no longer see them.
    SS_Spreadsheet* handle = loadCsv("n,when,blank\n1,x,\n2,x,\n3,x,\n");
    putTexts(handle, 1, {"2024-03-05", "2024-03-06", "2024-03-07"});
    // Warm the cell cache with the texts, and the search cache with a hit.
    withTable(handle, [](SpreadsheetWrapper& w) {
        w.cellCache->getCellValue(CellAddress(2, 1));
        w.searchCache.query = "2024";
        w.searchCache.hits = {CellAddress(2, 1)};
    });

    int32_t type = -1;
    ASSERT_EQ(ss_detect_column_type(handle, 1, &type), SS_OK);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(dateFormatOf(handle, 1), "yyyy-MM-dd");
    // Detection rewrites the stored cells, so both caches must follow: the cached cell (2, 1) was
    // read as text and now has to be a date, and the search hit is dropped. The header in row 0
    // stays the text "when".
    withTable(handle, [](SpreadsheetWrapper& w) {
        CellValue cached = w.cellCache->getCellValue(CellAddress(2, 1));
        EXPECT_EQ(cached.type(), CellType::Date);
        EXPECT_TRUE(w.searchCache.hits.empty());
        EXPECT_EQ(w.activeSheet->getCellValue(CellAddress(3, 1)).type(), CellType::Date);
        EXPECT_EQ(w.activeSheet->getCellValue(CellAddress(0, 1)).toString(), "when");
    });

    ASSERT_EQ(ss_detect_column_type(handle, 0, &type), SS_OK);
    EXPECT_EQ(type, 3);
    ASSERT_EQ(ss_get_column_type(handle, 0, &type), SS_OK);
    EXPECT_EQ(type, 3);

    // An empty column reports text and stores nothing.
    int32_t has = -1;
    // Column 5 lies beyond the three loaded columns. Code 2 is only an answer here, as the query
    // for a specification shows.
    ASSERT_EQ(ss_detect_column_type(handle, 5, &type), SS_OK);
    EXPECT_EQ(type, 2);
    ASSERT_EQ(ss_column_has_type_spec(handle, 5, &has), SS_OK);
    EXPECT_EQ(has, 0);
    // The type output is optional for detection, whereas ss_get_column_type refuses null.
    EXPECT_EQ(ss_detect_column_type(handle, 5, nullptr), SS_OK);
}

TEST_F(CApiTest, BatchDetectionLooksOnlyAtChangedColumns) {
    SS_Spreadsheet* handle = loadCsv("n,when,word\n1,x,a\n2,x,b\n");
    int32_t count = -1;
    // Right after a load no column counts as changed, so both batch calls succeed and report 0.
    ASSERT_EQ(ss_detect_all_column_types(handle, &count), SS_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(ss_convert_text_dates(handle, &count), SS_OK);
    EXPECT_EQ(count, 0);

    // The sheet marks the pasted column changed; column 2 is marked by hand.
    putTexts(handle, 1, {"2024-03-05", "2024-03-06"});
    withTable(handle, [](SpreadsheetWrapper& w) {
        auto* adapter = spreadsheet::c_api::asyncAdapterOf(w.activeSheet.get());
        ASSERT_NE(adapter, nullptr);
        adapter->buildIndex(2, w.activeSheet->getColumnValues(2), 0);
        adapter->markDirty(2);
    });
    // Without its specification, column 2 shows which of the two batch calls gives it one.
    ASSERT_EQ(ss_clear_column_type_spec(handle, 2), SS_OK);
    // Both columns are marked, but only column 1 holds date texts, so one is counted. Column 2,
    // with "a" and "b", is left without a specification.
    ASSERT_EQ(ss_convert_text_dates(handle, &count), SS_OK);
    EXPECT_EQ(count, 1);
    int32_t has = -1;
    ASSERT_EQ(ss_column_has_type_spec(handle, 2, &has), SS_OK);
    EXPECT_EQ(has, 0);
    // The conversion did not use up the marks: detection still finds both columns and counts 2,
    // and this time the word column gets a specification.
    ASSERT_EQ(ss_detect_all_column_types(handle, &count), SS_OK);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(ss_column_has_type_spec(handle, 2, &has), SS_OK);
    EXPECT_EQ(has, 1);
    withTable(handle, [](SpreadsheetWrapper& w) {
        EXPECT_EQ(w.activeSheet->getCellValue(CellAddress(1, 1)).type(), CellType::Date);
    });
}

}  // namespace
