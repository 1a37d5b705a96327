// Rectangles, fills, selection edits and merged regions of the C interface,
// the upkeep after every kind of edit, and viewport reads during edits.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellType;
namespace data_types = spreadsheet::data_types;

// The cast is unchecked, so the handle must be one that really belongs to a SpreadsheetWrapper. It
// gives the tests below access to state behind the C interface.
SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// State without exports of its own yet is set through the handle.
template <typename Change>
void underWriter(SS_Spreadsheet* handle, Change change) {
    auto* wrapper = wrapperOf(handle);
    // Held exclusively until the callback returns, so a change to several fields is seen by other
    // lock holders as a whole, and the guard releases it even if the callback throws.
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    change(*wrapper);
}

void select(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2) {
    SS_Range range{row1, col1, row2, col2};
    // A failed ASSERT leaves only this helper; the calling test goes on with whatever selection
    // was there before.
    ASSERT_EQ(ss_set_selection(handle, &range), 0) << ss_get_last_error(handle);
}

// Hides one row through the row collection (every other row collected).
void hideRow(SS_Spreadsheet* handle, int32_t hidden, int32_t rows) {
    // The filter goes off and the collection is emptied first, so rows collected by an earlier
    // call in the same test don't stay shown. With hidden 1 and rows 3 the new collection is rows
    // 0 and 2.
    ss_collection_toggle_filter(handle, false);
    ss_collection_clear(handle);
    std::vector<int32_t> shown;
    for (int32_t row = 0; row < rows; ++row)
        if (row != hidden) shown.push_back(row);
    ASSERT_EQ(ss_select_rows(handle, shown.data(), int32_t(shown.size())), 0);
    ss_collection_add_selected(handle);
    ss_collection_toggle_filter(handle, true);
}

SS_CellValue textRecord(const char* text, int32_t type = SS_VALUE_TEXT) {
    SS_CellValue record;
    // Zeroing the whole record gives number and boolean a defined value for types that don't use
    // them, and supplies the terminator that strncpy leaves out when the text fills its limit.
    std::memset(&record, 0, sizeof record);
    record.type = type;
    std::strncpy(record.text, text, sizeof record.text - 1);
    return record;
}

std::string textAt(SS_Spreadsheet* handle, int32_t row, int32_t col) {
    SS_CellValue value;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so can't be used in a
    // function that returns a string.
    EXPECT_EQ(ss_get_cell(handle, row, col, &value), 0) << ss_get_last_error(handle);
    return value.text;
}

// The first `rows` x `cols` texts, row by row, joined by spaces.
std::string grid(SS_Spreadsheet* handle, int32_t rows, int32_t cols) {
    std::string out;
    // The separator is left out only before cell (0, 0). An empty cell still gets its space, so a
    // cleared 2 x 2 block reads as three spaces and the position of a blank can be checked.
    for (int32_t row = 0; row < rows; ++row)
        for (int32_t col = 0; col < cols; ++col) out += (row + col == 0 ? "" : " ") + textAt(handle, row, col);
    return out;
}

TEST_F(CApiTest, SetRangeValuesNeedsEnoughRecords) {
    SS_Spreadsheet* h = loadCsv("a,b,c,d\ne,f,g,h\ni,j,k,l\n");
    std::vector<SS_CellValue> records;
    for (const char* text : {"1", "2", "3", "4", "5", "6", "7", "8"}) records.push_back(textRecord(text));
    SS_Range range{0, 0, 1, 2};
    // Two rows by three columns need six records. Five are refused before anything is written,
    // which the unchanged grid shows.
    EXPECT_EQ(ss_set_range_values(h, &range, records.data(), 5), -3);
    EXPECT_STREQ(ss_get_last_error(h), "Not enough values for range");
    EXPECT_EQ(grid(h, 2, 3), "a b c e f g");
    // More records than cells is allowed: the first six are used row by row, "7" and "8" are
    // ignored, and column 3 keeps d and h.
    ASSERT_EQ(ss_set_range_values(h, &range, records.data(), 8), 0) << ss_get_last_error(h);
    EXPECT_EQ(grid(h, 3, 4), "1 2 3 d 4 5 6 h i j k l");
    // A single undo brings back all six cells, so the range write is one history step.
    ASSERT_EQ(ss_undo(h), 0);
    EXPECT_EQ(grid(h, 2, 3), "a b c e f g");

    // Corners in either order name the same rectangle.
    SS_Range reversed{1, 2, 0, 0};
    // Records still run from the top left corner: "1" lands in (0, 0) although the range names (1,
    // 2) first. Six records are exactly enough.
    ASSERT_EQ(ss_set_range_values(h, &reversed, records.data(), 6), 0);
    EXPECT_EQ(grid(h, 2, 3), "1 2 3 4 5 6");
    SS_Range negative{-1, 0, 0, 0};
    EXPECT_EQ(ss_set_range_values(h, &negative, records.data(), 8), -2);
    EXPECT_EQ(ss_set_range_values(h, &range, nullptr, 6), -1);
}

TEST_F(CApiTest, SetRangeValuesTypes) {
    SS_Spreadsheet* h = loadCsv("a,b,c\n");
    SS_Range row{0, 0, 0, 2};
    SS_CellValue records[3] = {textRecord("2024-03-05", SS_VALUE_DATE), textRecord("", SS_VALUE_NUMBER),
                               textRecord("", SS_VALUE_BOOLEAN)};
    records[1].number = 7.25;
    records[2].boolean = true;
    ASSERT_EQ(ss_set_range_values(h, &row, records, 3), 0);
    SS_CellValue out[3];
    int32_t count = 0;
    ASSERT_EQ(ss_get_range_values(h, &row, out, 3, &count), 0);
    // The date record comes back as text with its characters unchanged; here the DATE type doesn't
    // make a date cell.
    EXPECT_EQ(out[0].type, SS_VALUE_TEXT);
    EXPECT_STREQ(out[0].text, "2024-03-05");
    EXPECT_EQ(out[1].number, 7.25);
    EXPECT_TRUE(out[2].boolean);

    // The unknown type sits in the middle record, and one bad record refuses the whole call.
    records[1].type = 9;
    EXPECT_EQ(ss_set_range_values(h, &row, records, 3), -2);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid value type");
    EXPECT_EQ(textAt(h, 0, 0), "2024-03-05");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is
    // malformed and gets its own code, -6.
    records[1] = textRecord("bad \xC3\x28");
    EXPECT_EQ(ss_set_range_values(h, &row, records, 3), -6);

    // A cell past the sheet fails the whole write; nothing changes.
    SS_Range edge{1048574, 0, 1048576, 0};
    SS_CellValue three[3] = {textRecord("x"), textRecord("y"), textRecord("z")};
    // The range covers rows 1048574 to 1048576, one record each. Only the end lies outside, so the
    // empty first row checked below proves that no part of the write stayed.
    EXPECT_EQ(ss_set_range_values(h, &edge, three, 3), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Failed to add batch to history");
    EXPECT_EQ(textAt(h, 1048574, 0), "");
    // The failed write must not turn up as a step that could be redone.
    EXPECT_EQ(ss_can_redo(h), 0);
    ASSERT_EQ(ss_undo(h), 0);  // the first write is still the last step
    EXPECT_EQ(textAt(h, 0, 0), "a");
}

TEST_F(CApiTest, GetRangeValuesSizesAndDates) {
    // A header and nine data rows make rows 0 to 9. Stopping at 9 keeps the day at two digits with
    // the fixed "0" in front.
    std::string csv = "d,e,n\n";
    for (int row = 1; row < 10; ++row) csv += "2024-03-0" + std::to_string(row) + ",2024-03-05,x\n";
    SS_Spreadsheet* h = loadCsv(csv);
    underWriter(h, [](SpreadsheetWrapper& w) {
        data_types::ColumnTypeSpec spec(CellType::Date);
        spec.setDateTimeFormat(data_types::DateTimeFormat::forDate("dd.MM.yyyy"));
        w.activeSheet->setColumnTypeSpec(0, spec);
        spec.setDateTimeFormat(data_types::DateTimeFormat::forDate("m/d/yy"));
        w.activeSheet->setColumnTypeSpec(1, spec);
    });
    // Row 9 is entered again once both columns have their date type; the checks below read this
    // row in each column's own format.
    for (int32_t col = 0; col < 2; ++col) ASSERT_EQ(ss_set_cell_with_validation(h, 9, col, "2024-03-05", 0), 0);

    SS_Range range{0, 0, 9, 2};
    // Marker texts, and -5 as the count, show whether a refused read touched the caller's memory.
    std::vector<SS_CellValue> out(30, textRecord("untouched"));
    int32_t count = -5;
    // Ten rows by three columns need 30 records, so 29 is one short and nothing may be written,
    // not even the part that would fit.
    EXPECT_EQ(ss_get_range_values(h, &range, out.data(), 29, &count), -12);
    EXPECT_STREQ(ss_get_last_error(h), "Output buffer too small for range");
    EXPECT_EQ(count, -5);
    for (const SS_CellValue& record : out) EXPECT_STREQ(record.text, "untouched");
    ASSERT_EQ(ss_get_range_values(h, &range, out.data(), 30, &count), 0);
    EXPECT_EQ(count, 30);
    // Records are row by row, so row 9 starts at 9 * 3 = 27, followed by its second and third
    // columns at 28 and 29.
    EXPECT_EQ(out[27].type, SS_VALUE_DATE);
    EXPECT_STREQ(out[27].text, "05.03.2024");
    EXPECT_STREQ(out[28].text, "3/5/24");
    EXPECT_STREQ(out[29].text, "x");

    // An end column one left of the start is a rectangle of two columns.
    SS_Range twoColumns{0, 2, 1, 1};
    // Columns 1 and 2 of two rows make four records. A width taken as end - start + 1 would be 0
    // here and would let a buffer that is too small pass, which the call with 3 guards against.
    ASSERT_EQ(ss_get_range_values(h, &twoColumns, out.data(), 4, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_STREQ(out[0].text, "e");
    EXPECT_STREQ(out[1].text, "n");
    EXPECT_EQ(ss_get_range_values(h, &twoColumns, out.data(), 3, &count), -12);
    SS_Range negative{0, -1, 0, 0};
    EXPECT_EQ(ss_get_range_values(h, &negative, out.data(), 30, &count), -2);
    EXPECT_STREQ(ss_get_last_error(h), "Negative row/col index");
    // Cells past the sheet read Empty.
    SS_Range far{2000000, 700, 2000000, 703};
    ASSERT_EQ(ss_get_range_values(h, &far, out.data(), 4, &count), 0);
    EXPECT_EQ(out[3].type, SS_VALUE_EMPTY);
}

TEST_F(CApiTest, SetRangeValueAndClearRange) {
    SS_Spreadsheet* h = loadCsv("a,b\nc,d\n");
    SS_Range range{0, 0, 1, 1};
    ASSERT_EQ(ss_set_range_value(h, &range, SS_VALUE_NUMBER, nullptr, 3, false), 0);
    EXPECT_EQ(grid(h, 2, 2), "3 3 3 3");
    // A date is refused as a single fill value, although ss_set_range_values takes date records.
    EXPECT_EQ(ss_set_range_value(h, &range, SS_VALUE_DATE, "x", 0, false), -2);
    // The text pointer may be null for a number, as above, but not for text.
    EXPECT_EQ(ss_set_range_value(h, &range, SS_VALUE_TEXT, nullptr, 0, false), -1);
    ASSERT_EQ(ss_clear_range(h, &range), 0);
    EXPECT_EQ(grid(h, 2, 2), "   ");
    // Fill and clear are one step each. Two undos reach the loaded values only because the two
    // refused calls between them added no step.
    ASSERT_EQ(ss_undo(h), 0);
    ASSERT_EQ(ss_undo(h), 0);
    EXPECT_EQ(grid(h, 2, 2), "a b c d");
}

TEST_F(CApiTest, Fills) {
    SS_Spreadsheet* h = loadCsv("1,x\n2,y\n,\n,\n,\n");
    // The calls run in order while the array is built, on the sheet as loaded. Code -3 covers a
    // shape or option that can't be filled: one row for down, one column for right, a count of 0,
    // an unknown direction or mode. A negative index gives -2 and a null handle -1.
    struct BadCall {
        int32_t code;
        int32_t result;
    } bad[] = {
        {-3, ss_fill_down(h, 1, 0, 1, 1)},          {-3, ss_fill_right(h, 0, 1, 0, 1)},
        {-2, ss_fill_down(h, -1, 0, 1, 0)},         {-3, ss_auto_fill(h, 0, 0, 1, 0, 0, 0, 0)},
        {-3, ss_auto_fill(h, 0, 0, 1, 0, 2, 3, 0)}, {-3, ss_auto_fill(h, 0, 0, 1, 0, 0, 3, 2)},
        {-2, ss_auto_fill(h, 0, -1, 1, 0, 0, 3, 0)}, {-1, ss_fill_right(nullptr, 0, 0, 0, 1)},
    };
    for (const BadCall& call : bad) EXPECT_EQ(call.result, call.code);

    // The source is rows 0 and 1 of column 0, the direction 0 goes down for three cells, and the
    // last argument 1 continues the series: 1, 2 becomes 3, 4, 5.
    ASSERT_EQ(ss_auto_fill(h, 0, 0, 1, 0, 0, 3, 1), 0) << ss_get_last_error(h);
    EXPECT_EQ(grid(h, 5, 1), "1 2 3 4 5");
    ASSERT_EQ(ss_undo(h), 0);
    // With a last argument of 0 the source is repeated instead, starting over when it runs out: 1,
    // 2, then 1, 2, 1.
    ASSERT_EQ(ss_auto_fill(h, 0, 0, 1, 0, 0, 3, 0), 0);
    EXPECT_EQ(grid(h, 5, 1), "1 2 1 2 1");
    // Direction 1 extends to the right, so each source row is copied into columns 1 to 3 and row 1
    // ends in "2", replacing y on the way.
    ASSERT_EQ(ss_auto_fill(h, 0, 0, 1, 0, 1, 3, 0), 0);
    EXPECT_EQ(textAt(h, 1, 3), "2");
    // The top row of the range is the source: the "2" just put in (1, 2) is copied to rows 2 and
    // 3.
    ASSERT_EQ(ss_fill_down(h, 1, 2, 3, 2), 0);
    EXPECT_EQ(textAt(h, 3, 2), "2");
    ASSERT_EQ(ss_fill_right(h, 4, 0, 4, 2), 0);
    EXPECT_EQ(textAt(h, 4, 2), "1");
    ASSERT_EQ(ss_undo(h), 0);
    EXPECT_EQ(textAt(h, 4, 2), "");
    // A target past the last row of the sheet is refused.
    EXPECT_EQ(ss_auto_fill(h, 1048570, 0, 1048575, 0, 0, 10, 0), -11);
}

TEST_F(CApiTest, SelectionEditsSkipHiddenRowsAndStayOutOfHistory) {
    SS_Spreadsheet* h = loadCsv("a,b\nc,d\ne,f\n");
    select(h, 0, 0, 2, 1);
    EXPECT_EQ(ss_fill_selected(h, 9, "x", 0, false), -2);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid value type");
    EXPECT_EQ(grid(h, 3, 2), "a b c d e f");

    // Logical rows 0-1 under the filter are physical rows 0-2 around the
    // hidden row 1, which is left alone.
    hideRow(h, 1, 3);
    select(h, 0, 0, 1, 1);
    // An error fill needs no text; a null pointer gives "#VALUE!".
    ASSERT_EQ(ss_fill_selected(h, SS_VALUE_ERROR, nullptr, 0, false), 0);
    ss_collection_toggle_filter(h, false);
    EXPECT_EQ(grid(h, 3, 2), "#VALUE! #VALUE! c d #VALUE! #VALUE!");
    // The fill succeeded, yet there is nothing to undo: edits through the selection are not
    // recorded.
    EXPECT_EQ(ss_undo(h), -11);

    select(h, 0, 0, 2, 1);
    ASSERT_EQ(ss_fill_selected(h, SS_VALUE_DATE, "2024-03-05", 0, false), 0);
    SS_CellValue value;
    ASSERT_EQ(ss_get_cell(h, 0, 0, &value), 0);
    EXPECT_EQ(value.type, SS_VALUE_TEXT);
    hideRow(h, 2, 3);
    // With row 2 hidden, logical rows 0 and 1 are the same physical rows, and only column 0 is
    // selected. The expected text therefore has blanks at the start of the first two rows and a
    // full third row.
    select(h, 0, 0, 1, 0);
    ASSERT_EQ(ss_delete_selected(h), 0);
    ss_collection_toggle_filter(h, false);
    EXPECT_EQ(grid(h, 3, 2), " 2024-03-05  2024-03-05 2024-03-05 2024-03-05");
    EXPECT_EQ(ss_can_undo(h), 0);
}

TEST_F(CApiTest, MergedRegions) {
    SS_Spreadsheet* h = loadCsv("a,b,c\nd,e,f\ng,h,i\n");
    // Unlike the range writes, a merge doesn't reorder its corners: start row 1 above end row 0 is
    // an invalid range.
    EXPECT_EQ(ss_merge_cells(h, 1, 0, 0, 1), -2);
    ASSERT_EQ(ss_merge_cells(h, 0, 0, 1, 1), 0) << ss_get_last_error(h);
    EXPECT_EQ(ss_merge_cells(h, 0, 0, 1, 1), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Range overlaps with existing merged cells");
    EXPECT_EQ(ss_is_cell_merged(h, 1, 1), 1);
    EXPECT_EQ(ss_is_cell_merged(h, 2, 2), 0);
    EXPECT_EQ(ss_is_cell_merged(h, -1, 0), -1);

    SS_Range region{};
    // Any cell inside a region finds it; asking for (1, 1) returns the full rectangle from (0, 0).
    ASSERT_EQ(ss_get_merged_region(h, 1, 1, &region), 0);
    EXPECT_EQ(region.start_row, 0);
    EXPECT_EQ(region.end_col, 1);
    EXPECT_EQ(ss_get_merged_region(h, 2, 2, &region), -13);
    // The message is still the one from the failed merge, so after -13 callers must go by the code
    // and not by the last error text.
    EXPECT_STREQ(ss_get_last_error(h), "Range overlaps with existing merged cells");
    EXPECT_EQ(ss_get_merged_region(h, -1, 2, &region), -2);

    EXPECT_EQ(ss_get_merged_regions_count(h), 1);
    int32_t count = -1;
    // A capacity of 0 is valid, and count tells how many regions were written, not how many exist:
    // it is 0 here while the sheet has one. A negative capacity is an error.
    EXPECT_EQ(ss_get_all_merged_regions(h, &region, 0, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ss_get_all_merged_regions(h, &region, -1, &count), -2);
    ASSERT_EQ(ss_get_all_merged_regions(h, &region, 4, &count), 0);
    EXPECT_EQ(count, 1);

    // Naming one cell of the region is enough to remove all of it, so the second call finds
    // nothing.
    ASSERT_EQ(ss_unmerge_cells(h, 1, 1, 1, 1), 0);
    EXPECT_EQ(ss_get_merged_regions_count(h), 0);
    EXPECT_EQ(ss_unmerge_cells(h, 0, 0, 1, 1), -11);
    EXPECT_STREQ(ss_get_last_error(h), "No merged cells found in the specified range");
    EXPECT_EQ(ss_get_merged_regions_count(nullptr), -1);
}

// Every kind of edit leaves no cached value, search hit or formula-row
// total behind.
TEST_F(CApiTest, UpkeepAfterEveryEdit) {
    SS_Spreadsheet* h = loadCsv("1,a\n2,b\n3,c\n");
    // Sets up everything an edit has to invalidate: cached cell values, a stored search with one
    // hit, and a formula-row cell marked as up to date.
    auto plant = [&] {
        for (int32_t row = 0; row < 3; ++row) textAt(h, row, 0);  // cache the old values
        underWriter(h, [](SpreadsheetWrapper& w) {
            w.searchCache.query = "old";
            w.searchCache.hits.push_back(CellAddress(0, 0));
            w.formulaRowCells[0].needsRecalc = false;
        });
    };
    // True if even one of the three markers survived the edit; the cached values are checked
    // separately by reading column A again.
    auto planted = [&] {
        bool clean = false;
        underWriter(h, [&](SpreadsheetWrapper& w) {
            clean = w.searchCache.query.empty() && w.searchCache.hits.empty() && w.formulaRowCells[0].needsRecalc;
        });
        return !clean;
    };
    // The steps build on each other, since the sheet is not reloaded between them. "delete
    // selected", for example, empties row 1 because the step before it left that row selected.
    struct Step {
        const char* name;
        std::function<int32_t()> edit;
        const char* column;  // column A afterwards
    } steps[] = {
        {"fill down", [&] { return ss_fill_down(h, 0, 0, 2, 0); }, "1 1 1"},
        {"undo", [&] { return ss_undo(h); }, "1 2 3"},
        {"redo", [&] { return ss_redo(h); }, "1 1 1"},
        {"undo again", [&] { return ss_undo(h); }, "1 2 3"},
        {"auto fill", [&] { return ss_auto_fill(h, 0, 0, 0, 0, 0, 2, 0); }, "1 1 1"},
        {"fill selected", [&] { select(h, 1, 0, 1, 0); return ss_fill_selected(h, SS_VALUE_NUMBER, nullptr, 9, false); },
         "1 9 1"},
        {"delete selected", [&] { return ss_delete_selected(h); }, "1  1"},
        {"range value", [&] { SS_Range r{0, 0, 2, 0}; return ss_set_range_value(h, &r, SS_VALUE_TEXT, "t", 0, false); },
         "t t t"},
        {"cell", [&] { return ss_set_cell_number(h, 2, 0, 4); }, "t t 4"},
        {"batch", [&] {
             // The clear is only queued until the batch ends. Reading the cell in between caches a
             // value that ending the batch must drop, or column A would not start blank.
             ss_begin_batch(h, "Delete cells");
             ss_clear_cell(h, 0, 0);
             textAt(h, 0, 0);  // cached while queued
             return ss_end_batch(h);
         }, " t 4"},
    };
    for (const Step& step : steps) {
        // Planted anew for each step, because the edit before it has already cleared the markers.
        plant();
        ASSERT_EQ(step.edit(), 0) << step.name << ": " << ss_get_last_error(h);
        EXPECT_FALSE(planted()) << step.name;
        std::string column = textAt(h, 0, 0) + " " + textAt(h, 1, 0) + " " + textAt(h, 2, 0);
        EXPECT_EQ(column, step.column) << step.name;
    }
}

// Loader threads read viewports while another thread edits and undoes: each
// record is the value before or after an edit, never anything else.
TEST_F(CApiTest, ViewportReadsDuringEdits) {
    std::string csv;
    for (int row = 0; row < 200; ++row) csv += "old" + std::to_string(row) + ",x,1\n";
    SS_Spreadsheet* h = loadCsv(csv);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    // Each reader asks for 60 rows of three columns, 180 records. Starting at 0 and 40, the two
    // cover rows 0 to 99 and overlap in 40 to 59. Problems are only counted here and checked by
    // the main thread after the join.
    auto reader = [&](int32_t firstRow) {
        std::vector<SS_CellValue> out(60 * 3);
        while (!stop) {
            SS_Range range{firstRow, 0, firstRow + 59, 2};
            int32_t count = 0;
            if (ss_get_range_values(h, &range, out.data(), int32_t(out.size()), &count) != 0 || count != 180) {
                ++bad;
                // A failed read is not added to reads, so that counter stands for complete
                // viewports only.
                continue;
            }
            // Steps over whole rows to check column 0, the only one edited. For the reader
            // starting at 40, i = 30 is row 50 and must hold "old50" or "new".
            for (int32_t i = 0; i < count; i += 3) {
                std::string text = out[size_t(i)].text;
                std::string old = "old" + std::to_string(firstRow + i / 3);
                if (text != old && text != "new") ++bad;
            }
            ++reads;
        }
    };
    std::thread first(reader, 0), second(reader, 40);
    // The handle's lock lets a waiting writer in first: on a loaded machine
    // the edits can all pass before a reader's turn, so they go on until the
    // readers have read beside them (or far past any real schedule).
    for (int round = 0; round < 200 || (reads.load() < 2 && round < 200000); ++round) {
        // Rows 20 to 79 reach into both viewports, and round % 100 below stays within the rows the
        // readers cover.
        SS_Range range{20, 0, 79, 0};
        ASSERT_EQ(ss_set_range_value(h, &range, SS_VALUE_TEXT, "new", 0, false), 0);
        ASSERT_EQ(ss_set_cell_text(h, round % 100, 0, "new"), 0);
        // The two undos take back the single cell and then the range, so each round ends with the
        // loaded texts and the next one changes them again.
        ASSERT_EQ(ss_undo(h), 0);
        ASSERT_EQ(ss_undo(h), 0);
    }
    // Must be set before the joins, as the readers loop until they see it.
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // Row 50 lies in the edited range, so its loaded text shows that the last round was fully
    // undone.
    EXPECT_EQ(textAt(h, 50, 0), "old50");
}

}  // namespace
