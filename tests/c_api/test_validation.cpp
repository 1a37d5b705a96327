// Checks of text typed into cells of typed columns (ss_validate_cell_input).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"

namespace {

using c_api_test::CApiTest;

// What one check returned: the call's code, the valid flag and the message, which is kept only
// when the code is SS_OK.
struct Verdict {
    int32_t code;
    int32_t valid;
    std::string message;
};

Verdict check(SS_Spreadsheet* handle, int32_t column, const char* text) {
    char message[256];
    // Filling with 'x' leaves no terminator in the buffer beforehand, so the search below finds
    // one only if the call wrote it. The flag starts at -1, neither valid nor invalid, for the
    // same reason.
    std::memset(message, 'x', sizeof message);
    int32_t valid = -1;
    int32_t code = ss_validate_cell_input(handle, column, text, message, &valid);
    // Whatever the verdict, the message ends within the buffer.
    EXPECT_NE(std::memchr(message, '\0', sizeof message), nullptr);
    return {code, valid, code == SS_OK ? std::string(message) : std::string()};
}

// Number and percentage columns share this message. A percentage out of range, such as 150, gets
// it too, although its decimal separator is not the trouble.
const char* const kDotNumber = "Invalid number.\nUse dot (.) as decimal separator.\nExample: 1234.56";

class ValidationTest : public CApiTest {
protected:
    // Columns: 0 date "dd.MM.yyyy", 1 boolean, 2 number, 3 percentage, 4 text,
    // 5 time, 6 without a specification.
    SS_Spreadsheet* table() {
        // Loading may give the columns types of its own, so each one is set or cleared explicitly.
        // The checks are EXPECT because an ASSERT cannot be used in a function that returns a
        // value.
        SS_Spreadsheet* handle = loadCsv("d,b,n,p,t,tm,free\n2024-01-17,yes,1,5,a,10:00,x\n2024-01-18,no,2,6,b,11:00,y\n");
        EXPECT_EQ(ss_set_column_date_format(handle, 0, "dd.MM.yyyy"), SS_OK);
        EXPECT_EQ(ss_set_column_type(handle, 1, 4), SS_OK);
        EXPECT_EQ(ss_set_column_type(handle, 2, 3), SS_OK);
        EXPECT_EQ(ss_set_column_number_format(handle, 3, "percentage", 0, nullptr), SS_OK);
        EXPECT_EQ(ss_set_column_type(handle, 4, 2), SS_OK);
        EXPECT_EQ(ss_set_column_time_format(handle, 5, "HH:mm"), SS_OK);
        EXPECT_EQ(ss_clear_column_type_spec(handle, 6), SS_OK);
        return handle;
    }
};

TEST_F(ValidationTest, TypedColumnsJudgeTheirText) {
    SS_Spreadsheet* handle = table();
    // The date pattern takes a day or month of one digit, "1.1.2024", but wants four digits for
    // the year, so "17.01.24" fails. Booleans ignore case and outer spaces. A comma is accepted as
    // grouping in "1,234.56" and refused as a decimal sign in "1,5". Percentages end at 0 and 100.
    // Text, time and untyped columns take what they are given, as does column 42, which is beyond
    // the table.
    struct Case {
        int32_t column;
        const char* text;
        int32_t valid;
        const char* message;
    } cases[] = {
        {0, "17.01.2024", 1, ""},
        {0, "1.1.2024", 1, ""},
        {0, "2024-01-17", 0, "Invalid date format.\nExpected: dd.MM.yyyy\nExample: 17.01.2024"},
        {0, "17.01.24", 0, "Invalid date format.\nExpected: dd.MM.yyyy\nExample: 17.01.2024"},
        {1, " YES ", 1, ""},
        {1, "off", 1, ""},
        {1, "maybe", 0, "Invalid boolean value.\nUse: true/false, yes/no, 1/0"},
        {2, "0", 1, ""},
        {2, "-12.5", 1, ""},
        {2, "1,234.56", 1, ""},
        {2, "abc", 0, kDotNumber},
        {2, "1,5", 0, kDotNumber},
        {3, "100", 1, ""},
        {3, "150", 0, kDotNumber},
        {3, "-1", 0, kDotNumber},
        {4, "anything at all", 1, ""},
        {5, "not a time", 1, ""},
        {6, "abc", 1, ""},
        {42, "abc", 1, ""},
    };
    for (const Case& c : cases) {
        Verdict verdict = check(handle, c.column, c.text);
        EXPECT_EQ(verdict.code, SS_OK) << c.text;
        EXPECT_EQ(verdict.valid, c.valid) << "column " << c.column << ": " << c.text;
        EXPECT_EQ(verdict.message, c.message) << "column " << c.column << ": " << c.text;
    }
}

TEST_F(ValidationTest, BlankTextPassesEveryColumn) {
    SS_Spreadsheet* handle = table();
    // Blank input passes even where the type would refuse other text, so a typed cell can be
    // emptied. Spaces and a tab count as blank just as "" does.
    for (int32_t column = 0; column <= 6; ++column) {
        for (const char* blank : {"", "   ", "\t"}) {
            Verdict verdict = check(handle, column, blank);
            EXPECT_EQ(verdict.valid, 1) << column;
            EXPECT_EQ(verdict.message, "") << column;
        }
    }
}

TEST_F(ValidationTest, DatePatternsDecideTheShape) {
    SS_Spreadsheet* handle = table();
    // "yyyy-MM-dd" is strict about two-digit months and a trailing space, while "MM/dd/yyyy" takes
    // "1/17/2024". Patterns under the general rule do not compare separators: "2024-01-17" passes
    // for "yyyy.MM.dd", and "20240-1-17" fails on its five leading digits. Their message repeats
    // the pattern as the example instead of showing a date.
    struct Case {
        const char* pattern;
        const char* text;
        int32_t valid;
        const char* message;
    } cases[] = {
        {"yyyy-MM-dd", "2024-01-17", 1, ""},
        {"yyyy-MM-dd", "2024-01-17 ", 0, "Invalid date format.\nExpected: yyyy-MM-dd\nExample: 2024-01-17"},
        {"yyyy-MM-dd", "2024-1-17", 0, "Invalid date format.\nExpected: yyyy-MM-dd\nExample: 2024-01-17"},
        {"yyyy/MM/dd", "2024/01/17", 1, ""},
        {"MM/dd/yyyy", "1/17/2024", 1, ""},
        {"dd-MM-yyyy", "17-01-2024", 1, ""},
        {"dd-MM-yyyy", "17/01/2024", 0, "Invalid date format.\nExpected: dd-MM-yyyy\nExample: 17-01-2024"},
        // Any other pattern: one to four digits, one or two, one to four.
        {"d/m/yy", "5.3.24", 1, ""},
        {"d/m/yy", "5.3.2024x", 0, "Invalid date format.\nExpected: d/m/yy\nExample: d/m/yy"},
        {"yyyy.MM.dd", "2024-01-17", 1, ""},
        {"yyyy.MM.dd", "20240-1-17", 0, "Invalid date format.\nExpected: yyyy.MM.dd\nExample: yyyy.MM.dd"},
    };
    for (const Case& c : cases) {
        // Each case replaces the pattern of column 0, so the verdict belongs to the pattern set
        // just before it.
        ASSERT_EQ(ss_set_column_date_format(handle, 0, c.pattern), SS_OK);
        Verdict verdict = check(handle, 0, c.text);
        EXPECT_EQ(verdict.valid, c.valid) << c.pattern << " / " << c.text;
        EXPECT_EQ(verdict.message, c.message) << c.pattern << " / " << c.text;
    }

    // A long pattern fills the message, cut within the buffer.
    std::string longPattern(400, 'y');
    ASSERT_EQ(ss_set_column_date_format(handle, 0, longPattern.c_str()), SS_OK);
    // "1-2" has two groups of digits where three are needed, so it fails and the message has to
    // quote the whole 400-character pattern.
    Verdict verdict = check(handle, 0, "1-2");
    EXPECT_EQ(verdict.valid, 0);
    // The buffer has 256 bytes: 255 characters of message and the terminator. The start of the
    // message must survive the cut.
    EXPECT_EQ(verdict.message.size(), 255u);
    EXPECT_EQ(verdict.message.rfind("Invalid date format.\nExpected: yyy", 0), 0u);
}

TEST_F(ValidationTest, MisuseIsReturnedAndNotStored) {
    SS_Spreadsheet* handle = table();
    // The refused empty pattern leaves SS_ERROR_INVALID_FORMAT stored. The five misuses that
    // follow must return their own codes without replacing it.
    ASSERT_EQ(ss_set_column_date_format(handle, 0, ""), SS_ERROR_INVALID_FORMAT);
    char message[256];
    int32_t valid = -1;
    EXPECT_EQ(ss_validate_cell_input(nullptr, 0, "a", message, &valid), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_validate_cell_input(handle, 0, nullptr, message, &valid), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_validate_cell_input(handle, 0, "a", nullptr, &valid), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_validate_cell_input(handle, 0, "a", message, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_validate_cell_input(handle, -1, "a", message, &valid), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_get_last_error_code(handle), SS_ERROR_INVALID_FORMAT);

    // Text that is not UTF-8 is refused, with the reason in both places.
    EXPECT_EQ(ss_validate_cell_input(handle, 6, "caf\xc3", message, &valid), SS_ERROR_PARSE);
    EXPECT_EQ(valid, 0);
    EXPECT_STREQ(message, "Invalid UTF-8 text");
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid UTF-8 text");
    // The next check clears it.
    EXPECT_EQ(check(handle, 6, "ok").valid, 1);
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
}

// "-0" typed into a number column shows, formats and saves as one text, which
// stays the same over saving and opening again.
TEST_F(ValidationTest, NegativeZeroKeepsOneTextOverSaveAndOpen) {
    SS_Spreadsheet* handle = table();
    ASSERT_EQ(ss_set_cell_with_validation(handle, 1, 2, "-0", 0), SS_OK);
    auto shown = [](SS_Spreadsheet* h) {
        // A range of one cell, row 1 and column 2, with both ends included.
        SS_Range cell{1, 2, 1, 2};
        SS_CellValue value{};
        int32_t count = 0;
        EXPECT_EQ(ss_get_range_values(h, &cell, &value, 1, &count), SS_OK);
        return std::string(value.text);
    };
    // Cuts the third field out of the first data row. Looking for plain commas is enough, because
    // the date and the boolean before it contain none.
    auto savedField = [](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        std::getline(in, line);  // row 1: d,b,n,...
        size_t first = line.find(',');
        size_t second = line.find(',', first + 1);
        size_t third = line.find(',', second + 1);
        return line.substr(second + 1, third - second - 1);
    };
    const std::string text = shown(handle);
    EXPECT_EQ(text, "0");
    char formatted[64];
    ASSERT_EQ(ss_get_cell_formatted(handle, 1, 2, formatted, sizeof formatted), SS_OK);
    // The formatted text carries two decimals and, like the plain "0", no minus sign.
    EXPECT_STREQ(formatted, "0.00");
    const std::string saved = (dir_ / "saved.csv").string();
    ASSERT_EQ(ss_save_csv(handle, saved.c_str()), SS_OK);
    EXPECT_EQ(savedField(saved), text);
    // Each round opens the file the previous save wrote and saves over it, so the second round
    // reads what a reopened table produced. A text that changed a little with each save would show
    // up here.
    for (int round = 0; round < 2; ++round) {
        SS_Spreadsheet* reopened = ss_create();
        ASSERT_NE(reopened, nullptr);
        handles_.push_back(reopened);
        ASSERT_EQ(ss_load_csv(reopened, saved.c_str()), SS_OK);
        EXPECT_EQ(shown(reopened), text) << "round " << round;
        ASSERT_EQ(ss_save_csv(reopened, saved.c_str()), SS_OK);
        EXPECT_EQ(savedField(saved), text) << "round " << round;
    }
}

}  // namespace
