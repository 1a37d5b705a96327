// A replace-all over a paged table whose write fails on one page leaves no
// cell of the table changed, though the other pages were written.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spreadsheet/history/replace_all_command.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::history::ReplaceAllCommand;
using spreadsheet::storage::Sheet;
using tamborix::test::TempFolder;

TEST(PagedReplaceAll, AFailedWriteLeavesEveryCellAsItWas) {
    constexpr int32_t kRows = 25000;
    TempFolder folder;
    const std::string source = (folder.path() / "t.csv").string();
    { std::ofstream(source) << "x\n"; }
    auto sheet = std::make_shared<Sheet>("P");
    sheet->enablePagedMode(source, 1, 1, (folder.path() / "pages").string());
    std::vector<CellAddress> cells;
    for (int32_t row = 0; row < kRows; ++row) {
        sheet->setCellValue(CellAddress(row, 0), CellValue::fromText("PDX" + std::to_string(row)));
        cells.emplace_back(row, 0);
    }
    auto& store = *sheet->getPagedStorage();
    store.flush();
    // The last page stays in memory; its file cannot be written over.
    ASSERT_TRUE(store.isRowLoaded(kRows - 1));
    const auto lastPage = std::filesystem::path(store.getStorageFolder()) / "page_00002.bin";
    std::filesystem::remove(lastPage);
    std::filesystem::create_directory(lastPage);

    ReplaceAllCommand command(sheet, cells, "PDX", "PDQ", true);
    EXPECT_ANY_THROW(command.execute());
    // The page kept in memory can be written again once the path is free.
    std::filesystem::remove(lastPage);
    for (int32_t row = 0; row < kRows; row += 997)
        ASSERT_EQ(store.getCellValue(row, 0), CellValue::fromText("PDX" + std::to_string(row))) << row;
}

}  // namespace
