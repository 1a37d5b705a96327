// Tables of more rows than 1,048,576, in memory and in disk pages, through the
// C interface: their last rows read, convert, validate, re-detect, find and
// replace like the first ones, and a row no index can name is refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "paged_table.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/sheet.h"
#include "structure_support.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using structure_test::withTable;

// Data rows under the header: the last one is row kRows, past the fixed 1,048,576.
constexpr int32_t kRows = 1048576 + 1024;

// A data row's date as the generator writes it ("yyyy/MM/dd", which a load
// keeps as text), as a date value shows it, and in the pattern "dd.MM.yyyy".
enum class DateText { Written, Stored, DayFirst };
std::string dateOf(int32_t row, DateText form) {
    const int year = 2000 + row % 20, month = 1 + row % 12, day = 1 + row % 28;
    char text[16];
    switch (form) {
        case DateText::Written: std::snprintf(text, sizeof text, "%04d/%02d/%02d", year, month, day); break;
        case DateText::Stored: std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day); break;
        case DateText::DayFirst: std::snprintf(text, sizeof text, "%02d.%02d.%04d", day, month, year); break;
    }
    return text;
}

// The first data rows hold a word in place of a date, so that the load
// keeps the date column as text.
constexpr int32_t kUndatedRows = 100;

// id, a date text (a word on the first rows), a word; `padding` bytes more
// on each row make the file long enough for disk pages.
std::string writeTable(const std::filesystem::path& path, size_t padding) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return {};
    const std::string pad(padding, 'p');
    std::fputs(padding ? "id,when,word,pad\n" : "id,when,word\n", file);
    for (int32_t row = 1; row <= kRows; ++row) {
        std::fprintf(file, "%d,%s,w%d", row, row <= kUndatedRows ? "pending" : dateOf(row, DateText::Written).c_str(),
                     row);
        if (padding) std::fprintf(file, ",%s", pad.c_str());
        std::fputc('\n', file);
    }
    std::fclose(file);
    return path.string();
}

std::string formatted(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    char buffer[256];
    EXPECT_EQ(ss_get_cell_formatted(handle, row, column, buffer, sizeof buffer), SS_OK) << ss_get_last_error(handle);
    return buffer;
}

SS_CellValue cellAt(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    EXPECT_EQ(ss_get_cell(handle, row, column, &value), SS_OK) << ss_get_last_error(handle);
    return value;
}

SS_CellValue textRecord(const char* text) {
    SS_CellValue value{};
    value.type = SS_VALUE_TEXT;
    std::snprintf(value.text, sizeof value.text, "%s", text);
    return value;
}

// Everything the table's last rows must do as its first ones do.
void checkLastRows(SS_Spreadsheet* handle) {
    const int32_t last = kRows;
    EXPECT_EQ(formatted(handle, last, 0), std::to_string(last));
    EXPECT_EQ(formatted(handle, last, 2), "w" + std::to_string(last));
    EXPECT_EQ(formatted(handle, 1048576, 2), "w1048576");

    // A paste of date texts over the first rows of the indexed text column:
    // the re-detection that follows converts the whole column, its last rows too.
    ASSERT_EQ(ss_build_basic_index_column(handle, 1), SS_OK) << ss_get_last_error(handle);
    std::vector<SS_CellValue> pasted;
    for (int32_t row = 1; row <= kUndatedRows; ++row)
        pasted.push_back(textRecord(dateOf(row, DateText::Written).c_str()));
    const SS_Range top{1, 1, kUndatedRows, 1};
    ASSERT_EQ(ss_set_range_values(handle, &top, pasted.data(), kUndatedRows), SS_OK) << ss_get_last_error(handle);
    int32_t detected = -1;
    ASSERT_EQ(ss_detect_all_column_types(handle, &detected), SS_OK) << ss_get_last_error(handle);
    // The values stored, not only shown through the column's pattern.
    withTable(handle, [&](SpreadsheetWrapper& w) {
        for (int32_t row : {kUndatedRows + 1, 1048575, 1048576, last}) {
            CellValue value = w.activeSheet->getCellValue(CellAddress(row, 1));
            EXPECT_EQ(value.type(), CellType::Date) << row;
            EXPECT_EQ(value.toString(), dateOf(row, DateText::Stored)) << row;
        }
    });

    // A new date pattern counts every cell of the column and shows it on
    // the last row; a text near the end fails it.
    ASSERT_EQ(ss_set_cell_text(handle, last - 1, 1, "soon"), SS_OK) << ss_get_last_error(handle);
    int32_t valid = -1;
    int32_t invalid = -1;
    ASSERT_EQ(ss_convert_column_date_format(handle, 1, "dd.MM.yyyy", 1, &valid, &invalid), SS_OK)
        << ss_get_last_error(handle);
    EXPECT_EQ(valid, kRows - 1);
    EXPECT_EQ(invalid, 1);
    EXPECT_EQ(formatted(handle, last, 1), dateOf(last, DateText::DayFirst));
    SS_ValidationResult check{};
    ASSERT_EQ(ss_validate_cell(handle, last - 1, 1, &check), SS_OK);
    EXPECT_FALSE(check.valid);
    ASSERT_EQ(ss_validate_cell(handle, last, 1, &check), SS_OK);
    EXPECT_TRUE(check.valid) << check.message;

    // Find-next and replace-next keep to a range that ends at the last row,
    // though an earlier hit lies in another column.
    ASSERT_EQ(ss_set_cell_text(handle, 5, 0, "needle"), SS_OK);
    ASSERT_EQ(ss_set_cell_text(handle, last, 2, "needle"), SS_OK);
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = SS_Range{1, 2, last, 2};
    SS_SearchResult hit{};
    ASSERT_EQ(ss_find_next(handle, "needle", 0, 0, &options, &hit), SS_OK) << ss_get_last_error(handle);
    EXPECT_EQ(hit.row, last);
    EXPECT_EQ(hit.col, 2);
    ASSERT_EQ(ss_replace_next(handle, "needle", "pin", 0, 0, &options, &hit), SS_OK) << ss_get_last_error(handle);
    EXPECT_EQ(hit.row, last);
    EXPECT_EQ(hit.col, 2);
    EXPECT_STREQ(cellAt(handle, last, 2).text, "pin");
    EXPECT_STREQ(cellAt(handle, 5, 0).text, "needle");
    EXPECT_EQ(ss_find_next(handle, "needle", last, 2, &options, &hit), SS_ERROR_OPERATION_FAILED);

    // A row no index can name is refused with the address, not dropped as a success.
    const int32_t beyond = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(ss_set_cell_text(handle, beyond, 0, "x"), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid cell address: row=2147483647, col=0");
    EXPECT_EQ(std::string(cellAt(handle, beyond, 0).text), "");
}

TEST_F(CApiTest, LastRowsOfATallTableInMemoryBehaveAsTheFirst) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    handles_.push_back(handle);
    const std::string path = writeTable(dir_ / "tall.csv", 0);
    ASSERT_EQ(ss_load_csv(handle, path.c_str()), SS_OK) << ss_get_last_error(handle);
    ASSERT_EQ(ss_get_storage_mode(handle), 0);
    checkLastRows(handle);
}

TEST_F(CApiTest, LastRowsOfATallPagedTableBehaveAsTheFirst) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    handles_.push_back(handle);
    const std::string path = writeTable(dir_ / "paged.csv", 76);
    using spreadsheet::services::persistence::CSVDataHandler;
    ASSERT_GE(std::filesystem::file_size(path), CSVDataHandler::kPagedImportThreshold);
    ASSERT_EQ(ss_load_csv(handle, path.c_str()), SS_OK) << ss_get_last_error(handle);
    ASSERT_EQ(ss_get_storage_mode(handle), 1);
    checkLastRows(handle);
    EXPECT_EQ(ss_close_paged_storage(handle), SS_OK);
}

// A workbook stores a sheet as a list of its cells: one far down comes back
// on its row.
TEST_F(CApiTest, AWorkbookKeepsACellPastRow1048576) {
    SS_Spreadsheet* handle = loadCsv("id,name\n1,alpha\n");
    const int32_t far = 1048600;
    withTable(handle, [&](SpreadsheetWrapper& w) {
        ASSERT_TRUE(w.activeSheet->setCellValue(CellAddress(far, 1), CellValue::fromText("far")).isOk());
    });
    const std::string workbook = (dir_ / "book.tbx").string();
    ASSERT_EQ(ss_save_file(handle, workbook.c_str()), SS_OK) << ss_get_last_error(handle);

    SS_Spreadsheet* other = loadCsv("x\n9\n", "other.csv");
    ASSERT_EQ(ss_load_file(other, workbook.c_str()), SS_OK) << ss_get_last_error(other);
    EXPECT_STREQ(cellAt(other, far, 1).text, "far");
    EXPECT_STREQ(cellAt(other, 1, 1).text, "alpha");
    int32_t lastRow = -1;
    ASSERT_EQ(ss_get_last_row(other, &lastRow), SS_OK);
    EXPECT_EQ(lastRow, far);
}

// As many empty rows as the interface allows go into a table in pages in
// one insert, and out again with its undo, at a cost that follows their
// count; an insert past the rows the store can hold is refused at once,
// naming the first row it cannot make, and one that just fits is made.
TEST_F(CApiTest, BillionsOfRowsGoIntoAPagedTableAndOutAgain) {
    // More than the leading 64 KiB a load checks for text.
    constexpr int32_t kData = 10000;
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    handles_.push_back(handle);
    std::string csv = "id,word\n";
    for (int32_t row = 1; row <= kData; ++row) csv += std::to_string(row) + ",w" + std::to_string(row) + "\n";
    c_api_test::loadPadded(handle, writeFile("paged.csv", csv), kData + 1);
    // The header, the data rows and the padding's row.
    const int32_t rows = kData + 2;
    const auto lastRow = [&] {
        int32_t last = -1;
        EXPECT_EQ(ss_get_last_row(handle, &last), SS_OK);
        return last;
    };
    const auto text = [&](int32_t row, int32_t column) { return std::string(cellAt(handle, row, column).text); };
    ASSERT_EQ(lastRow(), rows - 1);

    constexpr int32_t kInserted = 2000000000;
    ASSERT_EQ(ss_insert_rows(handle, 1, kInserted), SS_OK) << ss_get_last_error(handle);
    EXPECT_EQ(lastRow(), rows - 1 + kInserted);
    EXPECT_EQ(text(0, 0), "id");
    for (int32_t row : {1, 2, 10001, 1000000000, kInserted - 1, kInserted}) {
        EXPECT_EQ(text(row, 0), "") << row;
        EXPECT_EQ(text(row, 1), "") << row;
    }
    EXPECT_EQ(text(kInserted + 1, 0), "1");
    EXPECT_EQ(text(kInserted + 1, 1), "w1");
    EXPECT_EQ(text(kInserted + kData, 1), "w" + std::to_string(kData));
    EXPECT_EQ(text(kInserted + kData + 1, 0), "");

    // The store holds 2,147,483,647 rows at most.
    const int32_t room = std::numeric_limits<int32_t>::max() - (rows + kInserted);
    EXPECT_EQ(ss_insert_rows(handle, 1, room + 1), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid cell address: row=2147483647, col=0");
    EXPECT_EQ(lastRow(), rows - 1 + kInserted);
    ASSERT_EQ(ss_insert_rows(handle, 2, room), SS_OK) << ss_get_last_error(handle);
    EXPECT_EQ(lastRow(), std::numeric_limits<int32_t>::max() - 1);
    EXPECT_EQ(text(std::numeric_limits<int32_t>::max() - 2, 1), "w" + std::to_string(kData));

    ASSERT_EQ(ss_undo(handle), SS_OK) << ss_get_last_error(handle);
    EXPECT_EQ(lastRow(), rows - 1 + kInserted);
    ASSERT_EQ(ss_undo(handle), SS_OK) << ss_get_last_error(handle);
    EXPECT_EQ(lastRow(), rows - 1);
    EXPECT_EQ(text(1, 0), "1");
    EXPECT_EQ(text(kData, 1), "w" + std::to_string(kData));
    EXPECT_EQ(text(kData + 2, 0), "");
}

}  // namespace
