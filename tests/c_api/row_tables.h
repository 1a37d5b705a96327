#pragma once
// Tables for the tests of row edits: rows "r<i>", "c<i % 7>", "<i * 3>" under
// a header, loaded in memory or in pages, and read back whole.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Trailing empty rows are the table's end, whatever the used range says.
inline void trimEmptyRows(Rows& rows) {
    const auto empty = [](const std::vector<std::string>& row) {
        return std::all_of(row.begin(), row.end(), [](const std::string& cell) { return cell.empty(); });
    };
    while (!rows.empty() && empty(rows.back())) rows.pop_back();
}

class RowTableTest : public CApiTest {
protected:
    // The table of `rows` data rows, in memory or in pages (the file padded
    // to the paged size with bytes that cost no disk; the padding's one cell
    // is cleared), with no step to undo.
    SS_Spreadsheet* table(bool paged, int rows = 12000) {
        if (!paged) return loadCsv(rowTableText(rows));
        return loadPaged(writeFile("paged.csv", rowTableText(rows)));
    }

    // A CSV file loaded in pages: padded to the paged size with bytes that
    // cost no disk, the padding's one cell cleared, no step to undo. A file
    // shorter than the load's probe for binary content first gets empty
    // lines (rows past the table's end) up to it.
    SS_Spreadsheet* loadPaged(const std::string& path) {
        constexpr std::uintmax_t kProbe = 64 * 1024;
        if (const std::uintmax_t size = std::filesystem::file_size(path); size <= kProbe)
            std::ofstream(path, std::ios::binary | std::ios::app) << std::string(kProbe + 1 - size, '\n');
        std::ifstream in(path, std::ios::binary);
        const auto lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
        std::filesystem::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        EXPECT_EQ(ss_load_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
        EXPECT_EQ(ss_get_storage_mode(handle), 1);
        EXPECT_EQ(ss_clear_cell(handle, int32_t(lines), 0), 0);
        ss_clear_history(handle);
        return handle;
    }

    // Every cell of the table's first `columns` columns, header included, up
    // to the last used row; trailing empty rows left out.
    static Rows read(SS_Spreadsheet* handle, int32_t columns = kRowTableColumns) {
        SS_Range used{};
        EXPECT_EQ(ss_get_used_range(handle, &used), 0);
        Rows rows;
        constexpr int32_t kBlock = 4096;
        std::vector<SS_CellValue> cells(size_t{kBlock} * size_t(columns));
        for (int32_t first = 0; first <= used.end_row; first += kBlock) {
            SS_Range range{first, 0, std::min(first + kBlock - 1, used.end_row), columns - 1};
            int32_t count = 0;
            EXPECT_EQ(ss_get_range_values(handle, &range, cells.data(), int32_t(cells.size()), &count), 0);
            for (int32_t i = 0; i < count; i += columns) {
                std::vector<std::string> row;
                for (int32_t c = 0; c < columns; ++c) row.emplace_back(cells[size_t(i + c)].text);
                rows.push_back(std::move(row));
            }
        }
        trimEnd(rows);
        return rows;
    }

    static void trimEnd(Rows& rows) { trimEmptyRows(rows); }
};

}  // namespace c_api_test
