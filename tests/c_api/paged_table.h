#pragma once
// A short table the engine keeps in disk pages, for tests of paged tables
// that need no long file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "spreadsheet/services/persistence/csv_handler.h"

namespace c_api_test {

// Loads the CSV file at path into the handle in pages: the file is padded
// to the paged size with bytes that cost no disk, and the one cell the
// padding makes (row `paddingRow`, column 0) is cleared. `withIndexes`:
// loaded as the window loads it (loadWithIndexes), else by ss_load_csv.
inline void loadPadded(SS_Spreadsheet* handle, const std::string& path, int paddingRow, bool withIndexes = false) {
    std::filesystem::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
    EXPECT_EQ(withIndexes ? loadWithIndexes(handle, path) : ss_load_csv(handle, path.c_str()), 0)
        << ss_get_last_error(handle);
    EXPECT_EQ(ss_get_storage_mode(handle), 1);
    EXPECT_EQ(ss_clear_cell(handle, paddingRow, 0), 0);
}

}  // namespace c_api_test
