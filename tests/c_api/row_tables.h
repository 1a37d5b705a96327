#pragma once
// Tables for the tests of row edits: rows "r<i>", "c<i % 7>", "<i * 3>" under
// a header, loaded in memory or in pages, and read back whole.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "spreadsheet/services/persistence/csv_handler.h"

namespace c_api_test {

inline constexpr int kRowTableColumns = 3;
using Rows = std::vector<std::vector<std::string>>;

inline std::string rowTableText(int rows) {
    std::string text = "id,code,amount\n";
    for (int i = 0; i < rows; ++i)
        text += "r" + std::to_string(i) + ",c" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
    return text;
}

class RowTableTest : public CApiTest {
protected:
    // The table of `rows` data rows, in memory or in pages (the file padded
    // to the paged size with bytes that cost no disk; the padding's one cell
    // is cleared), with no step to undo.
    SS_Spreadsheet* table(bool paged, int rows = 12000) {
        if (!paged) return loadCsv(rowTableText(rows));
        std::string path = writeFile("paged.csv", rowTableText(rows));
        std::filesystem::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        EXPECT_EQ(ss_load_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
        EXPECT_EQ(ss_get_storage_mode(handle), 1);
        EXPECT_EQ(ss_clear_cell(handle, rows + 1, 0), 0);
        ss_clear_history(handle);
        return handle;
    }

    // Every cell of the table's columns, header included, up to the last
    // used row; trailing empty rows left out.
    static Rows read(SS_Spreadsheet* handle) {
        SS_Range used{};
        EXPECT_EQ(ss_get_used_range(handle, &used), 0);
        Rows rows;
        constexpr int32_t kBlock = 4096;
        std::vector<SS_CellValue> cells(size_t{kBlock} * kRowTableColumns);
        for (int32_t first = 0; first <= used.end_row; first += kBlock) {
            SS_Range range{first, 0, std::min(first + kBlock - 1, used.end_row), kRowTableColumns - 1};
            int32_t count = 0;
            EXPECT_EQ(ss_get_range_values(handle, &range, cells.data(), int32_t(cells.size()), &count), 0);
            for (int32_t i = 0; i < count; i += kRowTableColumns) {
                std::vector<std::string> row;
                for (int32_t c = 0; c < kRowTableColumns; ++c) row.emplace_back(cells[size_t(i + c)].text);
                rows.push_back(std::move(row));
            }
        }
        trimEnd(rows);
        return rows;
    }

    // Trailing empty rows are the table's end, whatever the used range says.
    static void trimEnd(Rows& rows) {
        while (!rows.empty() && rows.back() == std::vector<std::string>(kRowTableColumns)) rows.pop_back();
    }
};

}  // namespace c_api_test
