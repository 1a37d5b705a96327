// Cells, typed input and the undo history of the C interface, driven through
// the exported functions on small tables.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "cells_flow.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
namespace data_types = spreadsheet::data_types;

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// Column types are set through the handle's sheet until their exports land.
void setColumnType(SS_Spreadsheet* handle, int32_t column, CellType type, const std::string& datePattern = {}) {
    auto* wrapper = wrapperOf(handle);
    // The sheet is changed directly and not through an export, so the helper takes the writer side
    // of the handle's lock itself.
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    data_types::ColumnTypeSpec spec(type);
    // Without a pattern the spec keeps the format its type starts with.
    if (!datePattern.empty()) spec.setDateTimeFormat(data_types::DateTimeFormat::forDate(datePattern));
    wrapper->activeSheet->setColumnTypeSpec(static_cast<uint64_t>(column), spec);
}

// Shows only the listed rows through the row collection (no filter is on
// when it is called, so logical rows are physical).
void showOnlyRows(SS_Spreadsheet* handle, const std::vector<int32_t>& rows) {
    // The filter goes off and the old collection is emptied first; otherwise earlier picks would
    // stay visible beside the new rows.
    ss_collection_toggle_filter(handle, false);
    ss_collection_clear(handle);
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with the
    // rows as they are.
    ASSERT_EQ(ss_select_rows(handle, rows.data(), int32_t(rows.size())), 0);
    ss_collection_add_selected(handle);
    ss_collection_toggle_filter(handle, true);
}

SS_CellValue read(SS_Spreadsheet* handle, int32_t row, int32_t col) {
    SS_CellValue value;
    // Zeroed first, so a failed read hands back an empty text and not stray bytes. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::memset(&value, 0, sizeof value);
    EXPECT_EQ(ss_get_cell(handle, row, col, &value), 0) << ss_get_last_error(handle);
    return value;
}

std::string textAt(SS_Spreadsheet* handle, int32_t row, int32_t col) { return read(handle, row, col).text; }

// ---- reads

TEST_F(CApiTest, DateCellsReadInTheirColumnsPattern) {
    // The same date is typed into four columns. "m/d/yy" shows a two-digit year but "MM/dd/yy"
    // shows four digits, and the text column gives back exactly what was typed.
    SS_Spreadsheet* h = loadCsv("a,b,c,d\nx,x,x,x\n");
    struct Case {
        int32_t column;
        const char* pattern;
        const char* shown;
    } cases[] = {{0, "dd.mm.yyyy", "05.03.2024"}, {1, "m/d/yy", "3/5/24"}, {2, "MM/dd/yy", "03/05/2024"},
                 {3, nullptr, "2024-03-05"}};
    for (const Case& c : cases) {
        if (c.pattern) setColumnType(h, c.column, CellType::Date, c.pattern);
        else setColumnType(h, c.column, CellType::Text);
        ASSERT_EQ(ss_set_cell_with_validation(h, 1, c.column, "2024-03-05", 0), 0) << ss_get_last_error(h);
    }
    for (const Case& c : cases) {
        SS_CellValue value = read(h, 1, c.column);
        // A column with a pattern must report a date, and the one without must report text,
        // although both were given the same input.
        EXPECT_EQ(value.type, c.pattern ? SS_VALUE_DATE : SS_VALUE_TEXT) << c.column;
        EXPECT_STREQ(value.text, c.shown) << c.column;
    }
}

// Formats 5 March 2024 without a table. A "yy" does not fix the year's length: "d/m/yy" gives 24,
// while "dd/mm/yy" and "m-d-yy" give 2024. Upper-case letters work as well, and "dd MMM yyyy"
// comes out as 2024-03-05.
TEST_F(CApiTest, DatePatternsCoverEveryKnownShape) {
    struct Case {
        const char* pattern;
        const char* shown;
    } cases[] = {{"m/d/yyyy", "3/5/2024"},     {"m-d-yy", "3-5-2024"},     {"mm-dd-yyyy", "03-05-2024"},
                 {"d/m/yy", "5/3/24"},         {"dd/mm/yy", "05/03/2024"}, {"d-m-yyyy", "5-3-2024"},
                 {"dd-mm-yy", "05-03-2024"},   {"d.m.yy", "5.3.24"},       {"YYYY/MM/DD", "2024/03/05"},
                 {"yyyy.mm.dd", "2024.03.05"}, {"yy-mm-dd", "24-03-05"},   {"yy/mm/dd", "24/03/05"},
                 {"yyyy/m/d", "2024/3/5"},     {"yyyy-m-d", "2024-3-5"},   {"d/mm/yyyy", "5/03/2024"},
                 {"dd/m/yyyy", "05/3/2024"},   {"yyyymmdd", "20240305"},   {"yymmdd", "240305"},
                 {"ddmmyyyy", "05032024"},     {"mmddyyyy", "03052024"},   {"dd MMM yyyy", "2024-03-05"}};
    for (const Case& c : cases)
        EXPECT_EQ(spreadsheet::c_api::formatDateForPattern(2024, 3, 5, c.pattern), c.shown) << c.pattern;
}

TEST_F(CApiTest, ValueKindsReadWithTheirTexts) {
    SS_Spreadsheet* h = loadCsv("a,b\n1,2\n");
    setColumnType(h, 0, CellType::Boolean);
    // The cell reads as true but keeps the typed spelling "Yes" as its text.
    ASSERT_EQ(ss_set_cell_with_validation(h, 1, 0, "Yes", 0), 0);
    SS_CellValue flag = read(h, 1, 0);
    EXPECT_EQ(flag.type, SS_VALUE_BOOLEAN);
    EXPECT_TRUE(flag.boolean);
    EXPECT_STREQ(flag.text, "Yes");

    ASSERT_EQ(ss_set_cell_number(h, 1, 1, 2.5), 0);
    SS_CellValue number = read(h, 1, 1);
    EXPECT_EQ(number.type, SS_VALUE_NUMBER);
    EXPECT_EQ(number.number, 2.5);
    EXPECT_STREQ(number.text, "2.5");

    {
        auto* wrapper = wrapperOf(h);
        // The error value is stored straight in the sheet under the writer lock. The surrounding
        // braces release the lock before read() goes through the exports again.
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
        wrapper->activeSheet->setCellValue(CellAddress(2, 0),
                                           CellValue::error(spreadsheet::core::types::ErrorType::VALUE));
    }
    // An error has no kind of its own in the record: it reads as text with the error's name.
    SS_CellValue error = read(h, 2, 0);
    EXPECT_EQ(error.type, SS_VALUE_TEXT);
    EXPECT_STREQ(error.text, "#VALUE!");

    ASSERT_EQ(ss_clear_cell(h, 1, 1), 0);
    EXPECT_EQ(read(h, 1, 1).type, SS_VALUE_EMPTY);
    EXPECT_STREQ(read(h, 1, 1).text, "");
}

TEST_F(CApiTest, LongTextIsCutOnACharacterBoundary) {
    SS_Spreadsheet* h = loadCsv("a\nx\n");
    std::string text;
    while (text.size() < 300) text += "\xD0\xB6";  // two-byte letter: byte 255 falls inside one
    ASSERT_EQ(ss_set_cell_text(h, 0, 0, text.c_str()), 0);
    SS_CellValue value = read(h, 0, 0);
    // 127 whole two-byte letters make 254 bytes; one byte more would leave half a letter at the
    // end.
    EXPECT_EQ(std::strlen(value.text), 254u);
    EXPECT_EQ(std::string(value.text), text.substr(0, 254));
}

TEST_F(CApiTest, BadCellArgumentsKeepTheLastError) {
    SS_Spreadsheet* h = loadCsv("a\nx\n");
    // The failed undo puts a known code and message in place. The argument errors that follow
    // return their own codes but must leave that record alone, which is checked after them.
    ASSERT_EQ(ss_undo(h), -11);
    SS_CellValue value;
    EXPECT_EQ(ss_get_cell(h, -1, 0, &value), -2);
    EXPECT_EQ(ss_get_cell(h, 0, -1, &value), -2);
    EXPECT_EQ(ss_get_cell(h, 0, 0, nullptr), -1);
    EXPECT_EQ(ss_get_cell(nullptr, 0, 0, &value), -1);
    EXPECT_EQ(ss_set_cell_text(h, 0, 0, nullptr), -1);
    EXPECT_EQ(ss_set_cell_text(nullptr, 0, 0, "x"), -1);
    EXPECT_EQ(ss_get_last_error_code(h), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Nothing to undo");

    // Cells past the sheet's limits read Empty and refuse writes.
    EXPECT_EQ(read(h, 2000000, 0).type, SS_VALUE_EMPTY);
    // read() also expects code 0, so a cell past the limits is an empty answer and not an error.
    EXPECT_EQ(read(h, 0, 800).type, SS_VALUE_EMPTY);
    EXPECT_EQ(ss_set_cell_text(h, 2000000, 0, "x"), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid cell address: row=2000000, col=0");
    EXPECT_EQ(ss_set_cell_number(h, 0, 702, 1.0), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid cell address: row=0, col=702");
    // Negative addresses answer -8 on writes, but -2 on the reads above.
    EXPECT_EQ(ss_set_cell_text(h, -1, 0, "x"), -8);
    EXPECT_EQ(ss_clear_cell(h, 0, -1), -8);

    // The byte C3 opens a two-byte UTF-8 letter and 28 cannot continue it, so the whole text is
    // refused and the cell keeps "a".
    EXPECT_EQ(ss_set_cell_text(h, 0, 0, "bad \xC3\x28"), -6);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid UTF-8 text");
    EXPECT_STREQ(textAt(h, 0, 0).c_str(), "a");
    // None of the refused writes above may leave a step to undo.
    EXPECT_EQ(ss_can_undo(h), 0);
}

TEST_F(CApiTest, LogicalRowsSkipHiddenRows) {
    SS_Spreadsheet* h = loadCsv("r0\nr1\nr2\nr3\nr4\nr5\n");
    // Physical row 3 is hidden, so logical row 3 is physical 4 and logical row 4 is physical 5.
    showOnlyRows(h, {0, 1, 2, 4, 5});
    EXPECT_EQ(textAt(h, 3, 0), "r4");
    EXPECT_EQ(textAt(h, 4, 0), "r5");
    SS_CellValue value;
    ASSERT_EQ(ss_set_cell_text(h, 0, 0, "x"), 0);
    // Five rows are visible, numbered 0 to 4, so logical row 5 has no physical row behind it.
    EXPECT_EQ(ss_get_cell(h, 5, 0, &value), -2);
    EXPECT_STREQ(ss_get_last_error(h), "Row is hidden by filters");
    EXPECT_EQ(ss_set_cell_text(h, 5, 0, "x"), -2);
    EXPECT_STREQ(ss_get_last_error(h), "Row is hidden by filters");

    // Writes land on the row the user sees.
    ASSERT_EQ(ss_set_cell_text(h, 3, 0, "edited"), 0);
    EXPECT_EQ(textAt(h, 3, 0), "edited");
    // With the filter off, logical and physical rows agree again. The edit made at logical row 3
    // now shows at row 4, and the hidden row 3 still holds "r3".
    ss_collection_toggle_filter(h, false);
    EXPECT_EQ(textAt(h, 3, 0), "r3");
    EXPECT_EQ(textAt(h, 4, 0), "edited");
}

TEST_F(CApiTest, GetRangeStopsAtMax) {
    SS_Spreadsheet* h = loadCsv("a,b,c\nd,e,f\ng,h,i\n");
    SS_Range range{0, 0, 2, 2};
    SS_CellValue out[9];
    int32_t count = -1;
    // Cells come row by row, so a limit of 5 gives all of the first row and two cells of the
    // second. The count is the number written, not the nine in the range.
    ASSERT_EQ(ss_get_range(h, &range, out, 5, &count), 0);
    ASSERT_EQ(count, 5);
    const char* expected[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(out[i].text, expected[i]);
    // Room for no cells is a valid request that answers 0 cells, whereas a null buffer is an
    // argument error.
    EXPECT_EQ(ss_get_range(h, &range, out, 0, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ss_get_range(h, &range, nullptr, 5, &count), -1);
}

TEST_F(CApiTest, ExtentQueries) {
    SS_Spreadsheet* h = ss_create();
    ASSERT_NE(h, nullptr);
    handles_.push_back(h);
    SS_Range used{};
    ASSERT_EQ(ss_get_used_range(h, &used), 0);
    // An empty sheet answers -1 for its used range, which tells it apart from a sheet whose only
    // cell is row 0, column 0.
    EXPECT_EQ(used.start_row, -1);
    EXPECT_EQ(used.end_col, -1);

    h = loadCsv("a,b,c\n1,2,3\n4,5,6\n");
    ASSERT_EQ(ss_get_used_range(h, &used), 0);
    EXPECT_EQ(used.start_row, 0);
    // The extents are last indexes and not counts: three lines with the header end at row 2.
    EXPECT_EQ(used.end_row, 2);
    EXPECT_EQ(used.end_col, 2);
    int32_t last = -1;
    ASSERT_EQ(ss_get_last_row(h, &last), 0);
    EXPECT_EQ(last, 2);
    ASSERT_EQ(ss_get_last_column(h, &last), 0);
    EXPECT_EQ(last, 2);
    int32_t rows = 0, cols = 0;
    ASSERT_EQ(ss_get_sheet_dimensions(h, &rows, &cols), 0);
    EXPECT_GT(rows, 0);
    EXPECT_GT(cols, 0);
    EXPECT_EQ(ss_get_last_row(h, nullptr), -1);
    EXPECT_EQ(ss_get_sheet_dimensions(h, &rows, nullptr), -1);
}

// ---- typed input

TEST_F(CApiTest, TypedInputIsReadByTheColumnsType) {
    SS_Spreadsheet* h = loadCsv("n,t\n0,00:00\n");
    setColumnType(h, 0, CellType::Number);
    setColumnType(h, 1, CellType::Time);
    // With both separators present, the last one marks the decimals: "1.234,56" and "1,234.56" are
    // both 1234.56. A lone comma is decimal, repeated dots are grouping, and "12 %" stays 12. For
    // times, "12:15 am" is 00:15, "12:30 PM" stays 12:30, and "13:00 pm" is refused.
    struct Case {
        int32_t column;
        const char* input;
        int32_t code;
        const char* shown;  // the text read back after a success
        double number;
    } cases[] = {
        {0, "1.234,56", 0, nullptr, 1234.56}, {0, "1,234.56", 0, nullptr, 1234.56}, {0, "1,5", 0, nullptr, 1.5},
        {0, "1.234.567", 0, nullptr, 1234567}, {0, "12 %", 0, nullptr, 12},        {0, "$ 7", 0, nullptr, 7},
        {0, "abc", -16, nullptr, 0},           {1, "2:30 pm", 0, "14:30:00", 0},   {1, "12:15 am", 0, "00:15:00", 0},
        {1, "12:30", 0, "12:30:00", 0},        {1, "12:30 PM", 0, "12:30:00", 0},  {1, "9:05:07", 0, "09:05:07", 0},
        {1, "25:00", -16, nullptr, 0},         {1, "10:60", -16, nullptr, 0},      {1, "13:00 pm", -16, nullptr, 0},
        {1, "1:2:x", -16, nullptr, 0},         {1, "noon", -16, nullptr, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from the same text, so a refused input can be shown to leave the cell
        // unchanged. Plain text goes in whatever the column's type is.
        ASSERT_EQ(ss_set_cell_text(h, 1, c.column, "before"), 0);
        EXPECT_EQ(ss_set_cell_with_validation(h, 1, c.column, c.input, 0), c.code) << c.input;
        if (c.code != 0) {
            // The message repeats the input exactly as typed, after a prefix that depends on the
            // column's type.
            EXPECT_EQ(std::string(ss_get_last_error(h)),
                      std::string(c.column == 0 ? "Invalid number format: " : "Invalid time format: ") + c.input);
        }
        SS_CellValue value = read(h, 1, c.column);
        if (c.code != 0) {
            EXPECT_STREQ(value.text, "before") << c.input;
        } else if (c.column == 0) {
            EXPECT_EQ(value.type, SS_VALUE_NUMBER) << c.input;
            EXPECT_DOUBLE_EQ(value.number, c.number) << c.input;
        } else {
            EXPECT_EQ(value.type, SS_VALUE_TIME) << c.input;
            EXPECT_STREQ(value.text, c.shown) << c.input;
        }
    }
    // With the fallback, what cannot be read is kept as text.
    ASSERT_EQ(ss_set_cell_with_validation(h, 1, 0, "abc", 1), 0);
    // The cell is text although its column is still typed as a number.
    EXPECT_EQ(read(h, 1, 0).type, SS_VALUE_TEXT);
    EXPECT_STREQ(read(h, 1, 0).text, "abc");
}

TEST_F(CApiTest, TypedInputOfOtherKinds) {
    SS_Spreadsheet* h = loadCsv("b,d,dt,g\nx,x,x,x\n");
    setColumnType(h, 0, CellType::Boolean);
    setColumnType(h, 1, CellType::Date);
    setColumnType(h, 2, CellType::DateTime);
    setColumnType(h, 3, CellType::GeoPoint);
    // Blanks around the word are ignored, and "off" counts as false.
    EXPECT_EQ(ss_set_cell_with_validation(h, 1, 0, " off ", 0), 0);
    EXPECT_FALSE(read(h, 1, 0).boolean);
    EXPECT_EQ(ss_set_cell_with_validation(h, 1, 0, "maybe", 0), -16);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid boolean value: maybe");
    EXPECT_EQ(ss_set_cell_with_validation(h, 1, 1, "soon", 0), -16);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid date format: soon");
    EXPECT_EQ(ss_set_cell_with_validation(h, 1, 2, "2024-03-05 2:30 pm", 0), 0) << ss_get_last_error(h);
    EXPECT_EQ(read(h, 1, 2).type, SS_VALUE_DATETIME);
    // The afternoon time is turned into the 24-hour form and joined to the date with a T.
    EXPECT_STREQ(read(h, 1, 2).text, "2024-03-05T14:30:00");
    // Each input spoils one part: the first has no time, the second has an hour past 23, and the
    // third has a date that cannot be read.
    for (const char* bad : {"2024-03-05", "2024-03-05 25:00", "x 10:00"}) {
        EXPECT_EQ(ss_set_cell_with_validation(h, 1, 2, bad, 0), -16) << bad;
        EXPECT_EQ(std::string(ss_get_last_error(h)), std::string("Invalid datetime format: ") + bad);
    }
    // A typed pair of numbers is refused for this column type, with a message naming the calls to
    // use. With the fallback on, the same input is stored as text.
    EXPECT_EQ(ss_set_cell_with_validation(h, 1, 3, "1,2", 0), -16);
    EXPECT_STREQ(ss_get_last_error(h), "GeoPoint must be set using ss_set_cell_geopoint() or ss_parse_geopoint()");
    EXPECT_EQ(ss_set_cell_with_validation(h, 1, 3, "1,2", 1), 0);
    EXPECT_EQ(read(h, 1, 3).type, SS_VALUE_TEXT);
}

TEST_F(CApiTest, UntypedInputIsClassified) {
    SS_Spreadsheet* h = ss_create();
    ASSERT_NE(h, nullptr);
    handles_.push_back(h);
    struct Case {
        const char* input;
        int32_t type;
    } cases[] = {{"2024-03-05", SS_VALUE_DATE}, {"yes", SS_VALUE_BOOLEAN}, {"1,234.5", SS_VALUE_NUMBER},
                 {"hello", SS_VALUE_TEXT}};
    for (const Case& c : cases) {
        // The column has no type set, so the input alone decides the kind. All cases share one
        // cell, and the kind of an earlier one must not carry over to the next.
        ASSERT_EQ(ss_set_cell_with_validation(h, 0, 0, c.input, 0), 0) << c.input;
        EXPECT_EQ(read(h, 0, 0).type, c.type) << c.input;
    }
    // The comma operator runs the write first and then yields the number read back; the write's
    // own code is dropped here. The comma is grouping in this input because a dot follows it.
    EXPECT_DOUBLE_EQ((ss_set_cell_with_validation(h, 0, 0, "1,234.5", 0), read(h, 0, 0).number), 1234.5);
}

// ---- history

TEST_F(CApiTest, UndoAndRedoOfCellEdits) {
    SS_Spreadsheet* h = loadCsv("a\nold\n");
    EXPECT_EQ(ss_can_undo(h), 0);
    EXPECT_EQ(ss_undo(h), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Nothing to undo");
    EXPECT_EQ(ss_redo(h), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Nothing to redo");

    ASSERT_EQ(ss_set_cell_text(h, 1, 0, "x"), 0);
    EXPECT_EQ(textAt(h, 1, 0), "x");  // cached now: undo must not answer it
    ASSERT_EQ(ss_undo(h), 0);
    EXPECT_EQ(textAt(h, 1, 0), "old");
    EXPECT_EQ(ss_can_redo(h), 1);
    ASSERT_EQ(ss_redo(h), 0);
    EXPECT_EQ(textAt(h, 1, 0), "x");
    ASSERT_EQ(ss_undo(h), 0);
    // A new edit after an undo discards the step that could have been redone.
    ASSERT_EQ(ss_set_cell_number(h, 1, 0, 5), 0);
    EXPECT_EQ(ss_can_redo(h), 0);
    ASSERT_EQ(ss_undo(h), 0);
    // Undo brings back the kind of the cell too: the number 5 becomes text again.
    EXPECT_EQ(read(h, 1, 0).type, SS_VALUE_TEXT);
    EXPECT_EQ(textAt(h, 1, 0), "old");

    EXPECT_EQ(ss_can_undo(nullptr), 0);
    EXPECT_EQ(ss_undo(nullptr), -1);
    // This call returns no code, so the test only needs it to come back from a null handle.
    ss_clear_history(nullptr);
}

TEST_F(CApiTest, HistoryKeepsTheLastHundredSteps) {
    SS_Spreadsheet* h = loadCsv("a\n0\n");
    // One edit more than the history holds. The oldest step, from the loaded 0 to 1, is dropped,
    // so undoing everything stops at 1.
    for (int i = 1; i <= 101; ++i) ASSERT_EQ(ss_set_cell_number(h, 1, 0, i), 0);
    int undone = 0;
    while (ss_can_undo(h)) {
        ASSERT_EQ(ss_undo(h), 0);
        ++undone;
    }
    EXPECT_EQ(undone, 100);
    EXPECT_EQ(read(h, 1, 0).number, 1);
    // After the loop the undone steps are waiting to be redone; clearing the history must remove
    // those as well.
    ss_clear_history(h);
    EXPECT_EQ(ss_can_redo(h), 0);
}

TEST_F(CApiTest, BatchChangesCellsAtItsEndAndUndoesAsOne) {
    SS_Spreadsheet* h = loadCsv("a,b,c\n1,2,3\n");
    ASSERT_EQ(ss_begin_batch(h, "Delete cells"), 0);
    for (int col = 0; col < 3; ++col) {
        ASSERT_EQ(ss_set_cell_text(h, 1, col, ""), 0);
        // Until the batch ends, reads give the loaded values "1", "2" and "3". Ending it must then
        // replace these cached answers.
        EXPECT_EQ(textAt(h, 1, col), std::to_string(col + 1));  // queued, and now cached
    }
    // Queued edits are not yet a step to undo; the step appears when the batch ends.
    EXPECT_EQ(ss_can_undo(h), 0);
    ASSERT_EQ(ss_end_batch(h), 0);
    for (int col = 0; col < 3; ++col) EXPECT_EQ(textAt(h, 1, col), "") << col;
    ASSERT_EQ(ss_undo(h), 0);
    for (int col = 0; col < 3; ++col) EXPECT_EQ(textAt(h, 1, col), std::to_string(col + 1));
    // One undo restored all three cells, so nothing is left to undo.
    EXPECT_EQ(ss_can_undo(h), 0);
    ASSERT_EQ(ss_redo(h), 0);
    EXPECT_EQ(textAt(h, 1, 2), "");
}

TEST_F(CApiTest, NestedAndEmptyBatches) {
    SS_Spreadsheet* h = loadCsv("a\n1\n");
    EXPECT_EQ(ss_end_batch(h), -11);
    EXPECT_STREQ(ss_get_last_error(h), "No active batch to end");
    // A batch may have no name, and one that ends without edits adds nothing to the history.
    ASSERT_EQ(ss_begin_batch(h, nullptr), 0);
    ASSERT_EQ(ss_end_batch(h), 0);
    EXPECT_EQ(ss_can_undo(h), 0);

    ASSERT_EQ(ss_begin_batch(h, "outer"), 0);
    ASSERT_EQ(ss_begin_batch(h, "inner"), 0);
    ASSERT_EQ(ss_set_cell_text(h, 1, 0, "x"), 0);
    // Ending the inner batch runs nothing: the cell still reads "1" until the outer batch ends
    // too.
    ASSERT_EQ(ss_end_batch(h), 0);
    EXPECT_EQ(textAt(h, 1, 0), "1");
    ASSERT_EQ(ss_end_batch(h), 0);
    EXPECT_EQ(textAt(h, 1, 0), "x");
    EXPECT_EQ(ss_can_undo(h), 1);
    EXPECT_EQ(ss_begin_batch(nullptr, "x"), -1);
    EXPECT_EQ(ss_end_batch(nullptr), -1);
}

TEST_F(CApiTest, FailingBatchLeavesEveryCell) {
    SS_Spreadsheet* h = loadCsv("a\n1\n");
    ASSERT_EQ(ss_begin_batch(h, "paste"), 0);
    ASSERT_EQ(ss_set_cell_text(h, 0, 0, "changed"), 0);
    ASSERT_EQ(ss_set_cell_text(h, 2000000, 0, "x"), 0);  // queued: refused when the batch runs
    ASSERT_EQ(ss_set_cell_text(h, 1, 0, "changed"), 0);
    // The bad address was queued with code 0, so its refusal shows up here, for the batch as a
    // whole. The valid edits queued before and after it must not remain either.
    EXPECT_EQ(ss_end_batch(h), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Failed to add batch to history");
    EXPECT_EQ(textAt(h, 0, 0), "a");
    EXPECT_EQ(textAt(h, 1, 0), "1");
    EXPECT_EQ(ss_can_undo(h), 0);
    // The batch is over: the next edit runs at once.
    ASSERT_EQ(ss_set_cell_text(h, 1, 0, "now"), 0);
    EXPECT_EQ(textAt(h, 1, 0), "now");
}

// The three records as a C caller fills and reads them.
TEST_F(CApiTest, CCallerEditsAndReadsBack) {
    SS_Spreadsheet* h = loadCsv("a,b\n1,2\n");
    // Zeroed, so the failure output stays a proper empty string if the C function writes no
    // message.
    char message[256] = {};
    EXPECT_EQ(cells_flow_round_trip(h, message, sizeof message), 0) << message;
}

}  // namespace
