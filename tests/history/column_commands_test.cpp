// The column insert and delete commands on a long column: in memory the
// deleted column's cells leave and come back with it in one go, whatever
// their number; in pages they move no cell and capture nothing, and an undo and redo bring
// back the very stored columns.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/history/command.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::history::DeleteColumnsCommand;
using spreadsheet::history::InsertColumnsCommand;
using spreadsheet::storage::Sheet;

CellValue N(double n) { return CellValue::fromNumberFormatted(n); }

constexpr int32_t kRows = 140000;  // past two slices of a column's cells

// The cells column `column` holds, and whether each holds what it was given
// (row + 1 in column 1, else nothing).
struct ColumnCheck {
    int32_t held = 0;
    bool exact = true;
};
ColumnCheck checkColumn(Sheet& sheet, int32_t column) {
    ColumnCheck check;
    for (int32_t row = 0; row < kRows; ++row) {
        const CellValue value = sheet.getCellValue(CellAddress(row, column));
        if (value.isEmpty()) continue;
        ++check.held;
        if (!(value == N(row + 1))) check.exact = false;
    }
    return check;
}

TEST(ColumnCommands, InMemoryALongColumnLeavesAndComesBackWholeInOneGo) {
    auto sheet = std::make_shared<Sheet>("S");
    sheet->setIndexManager(nullptr);
    for (int32_t row = 0; row < kRows; ++row) {
        sheet->setCellValue(CellAddress(row, 0), N(-row));
        sheet->setCellValue(CellAddress(row, 1), N(row + 1));
        sheet->setCellValue(CellAddress(row, 2), N(7));
    }
    const uint64_t cells = sheet->getCellCount();
    DeleteColumnsCommand command(sheet, 1, 1);
    // The cells go and come back with their column as the store holds them:
    // nothing is left for a break between slices, so no reader can come
    // between two parts of the step.
    int breaks = 0;
    command.setBetweenSlices([&](double) { ++breaks; });
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(command.execute());
        EXPECT_EQ(sheet->getCellValue(CellAddress(9, 1)), N(7));  // column C moved left
        EXPECT_EQ(checkColumn(*sheet, 2).held, 0);
        EXPECT_EQ(sheet->getCellCount(), cells - kRows);

        ASSERT_TRUE(command.undo());
        const ColumnCheck back = checkColumn(*sheet, 1);
        EXPECT_EQ(back.held, kRows);
        EXPECT_TRUE(back.exact);
        EXPECT_EQ(sheet->getCellValue(CellAddress(9, 2)), N(7));
        EXPECT_EQ(sheet->getCellValue(CellAddress(9, 0)), N(-9));
        EXPECT_EQ(sheet->getCellCount(), cells);
    }
    EXPECT_EQ(breaks, 0);
}

TEST(ColumnCommands, InPagesNoCellMovesAndUndoRedoBringBackTheStoredColumns) {
    tamborix::test::TempFolder folder;
    const std::string source = (folder.path() / "t.csv").string();
    { std::ofstream(source) << "x\n"; }
    auto sheet = std::make_shared<Sheet>("P");
    sheet->enablePagedMode(source, 3, 4, (folder.path() / "pages").string());
    for (int32_t row = 0; row < 6; ++row)
        for (int32_t column = 0; column < 3; ++column) sheet->setCellValue(CellAddress(row, column), N(row * 10 + column));
    sheet->setColumnWidth(1, 33.0f);
    sheet->setColumnWidth(5, 44.0f);  // an empty column past the table
    auto* store = sheet->getPagedStorage();
    auto text = [&](int32_t row) {
        std::string out;
        for (int32_t column = 0; column < 4; ++column) out += sheet->getCellValue(CellAddress(row, column)).toString() + ",";
        return out;
    };
    bool broke = false;

    DeleteColumnsCommand remove(sheet, 1, 1);
    remove.setBetweenSlices([&](double) { broke = true; });
    ASSERT_TRUE(remove.execute());
    EXPECT_EQ(text(2), "20,22,,,");
    EXPECT_EQ(store->getCellValue(2, 1), N(21));  // the stored cells stay
    EXPECT_EQ(sheet->getColumnWidth(4), 44.0f);   // the empty column moved left too
    EXPECT_EQ(sheet->getCells().size(), 12u);     // the deleted column is not shown
    InsertColumnsCommand insert(sheet, 0, 1);
    ASSERT_TRUE(insert.execute());
    EXPECT_EQ(text(2), ",20,22,,");
    EXPECT_EQ(sheet->getColumnWidth(5), 44.0f);
    sheet->setCellValue(CellAddress(2, 0), N(99));
    EXPECT_EQ(store->getColumnCount(), 4);  // the new column took the next stored one
    sheet->setCellValue(CellAddress(2, 0), CellValue());
    ASSERT_TRUE(insert.undo());
    EXPECT_EQ(text(2), "20,22,,,");
    EXPECT_EQ(sheet->getColumnWidth(4), 44.0f);
    ASSERT_TRUE(remove.undo());
    EXPECT_EQ(text(2), "20,21,22,,");
    EXPECT_EQ(sheet->getColumnWidth(1), 33.0f);
    EXPECT_EQ(sheet->getColumnWidth(5), 44.0f);
    ASSERT_TRUE(remove.execute());
    ASSERT_TRUE(insert.execute());
    EXPECT_EQ(text(5), ",50,52,,");
    ASSERT_TRUE(insert.undo());
    ASSERT_TRUE(remove.undo());
    EXPECT_EQ(text(5), "50,51,52,,");
    EXPECT_FALSE(broke);
}

}  // namespace
