// The row and column service: readiness, zero counts and checks that record
// nothing, edits undone through the history, and the service without one.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "spreadsheet/api/services/rowcolumn_service.h"

namespace {

using spreadsheet::api::services::HistoryService;
using spreadsheet::api::services::RowColumnService;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::Sheet;

std::string errorOf(const auto& result) { return result.isOk() ? "<ok>" : result.error.message; }
CellValue N(int64_t n) { return CellValue::fromInteger(n); }

}  // namespace

TEST(RowColumnService, NotReadyAnswers) {
    auto history = std::make_shared<HistoryService>(100);
    history->initialize();
    RowColumnService service(history);
    service.initialize();
    EXPECT_EQ(errorOf(service.insertRows(0, 1)), "RowColumnService not ready: no active sheet");
    // Readiness is tested before the arguments. On a ready service the width -1 would get its own
    // message, and moving a column onto itself would succeed.
    EXPECT_EQ(errorOf(service.setColumnWidth(0, -1)), "RowColumnService not ready: no active sheet");
    EXPECT_EQ(errorOf(service.moveColumn(1, 1)), "RowColumnService not ready: no active sheet");
    // The getters have no error to return, so without a sheet they answer with fixed sizes.
    EXPECT_EQ(service.getColumnWidth(0), 100.0f);
    EXPECT_EQ(service.getRowHeight(0), 20.0f);
    service.setActiveSheet(std::make_shared<Sheet>("S"));
    EXPECT_TRUE(service.isReady());
    // Disposing makes the service unready again even though a sheet had been set.
    service.dispose();
    EXPECT_EQ(errorOf(service.clearRow(0)), "RowColumnService not ready: no active sheet");
}

TEST(RowColumnService, EditsGoThroughTheHistory) {
    auto sheet = std::make_shared<Sheet>("S");
    // Each row holds its own index, so a shifted row shows in the value read back.
    for (int32_t row = 0; row < 3; ++row) sheet->setCellValue(CellAddress(row, 0), N(row));
    auto history = std::make_shared<HistoryService>(100);
    history->initialize();
    RowColumnService service(history);
    service.initialize();
    service.setActiveSheet(sheet);

    // Nothing to do, or refused before a command is built: nothing recorded.
    EXPECT_TRUE(service.insertRows(0, 0).isOk());
    EXPECT_TRUE(service.deleteColumns(0, 0).isOk());
    EXPECT_TRUE(service.moveColumn(3, 3).isOk());
    EXPECT_EQ(errorOf(service.setColumnWidth(0, -1)), "Column width must be non-negative");
    EXPECT_EQ(errorOf(service.setRowHeight(0, -0.5f)), "Row height must be non-negative");
    EXPECT_EQ(history->getHistorySize(), 0u);

    // Zero is the smallest width allowed, since only negative sizes are refused.
    ASSERT_TRUE(service.setColumnWidth(1, 0).isOk());
    EXPECT_EQ(service.getColumnWidth(1), 0.0f);
    // With row 0 gone, the value 1 from row 1 moves up into A1. The clear that follows then
    // empties the whole column.
    ASSERT_TRUE(service.deleteRows(0, 1).isOk());
    EXPECT_EQ(sheet->getCellValue(CellAddress(0, 0)), N(1));
    ASSERT_TRUE(service.clearColumn(0).isOk());
    EXPECT_TRUE(sheet->isCellEmpty(CellAddress(0, 0)));
    // The width, the deletion and the clear make three entries; the five calls above them made
    // none.
    EXPECT_EQ(history->getHistorySize(), 3u);
    EXPECT_EQ(history->getUndoDescription(), "Clear column A");

    // Undo takes back the clear, then the deletion, then the width, so rows 0 to 2 hold their own
    // indices again and column 1 returns to the default width.
    for (int step = 0; step < 3; ++step) ASSERT_TRUE(history->undo().isOk());
    for (int32_t row = 0; row < 3; ++row) EXPECT_EQ(sheet->getCellValue(CellAddress(row, 0)), N(row));
    EXPECT_EQ(service.getColumnWidth(1), Sheet::kDefaultColumnWidth);

    // Index 800 is column ADU, past ZZ at 701. The move is refused only when the command runs, so
    // the message carries the history's wording and the command's description.
    EXPECT_EQ(errorOf(service.moveColumn(0, 800)), "Failed to execute command: Move column A to ADU");
}

TEST(RowColumnService, WithoutAHistoryEditsRunDirectly) {
    auto sheet = std::make_shared<Sheet>("S");
    // A null history is accepted; edits then act on the sheet at once and cannot be undone through
    // this service.
    RowColumnService service(nullptr);
    service.initialize();
    service.setActiveSheet(sheet);
    sheet->setCellValue(CellAddress(0, 0), N(1));
    // Two rows inserted before row 0 push the value from row 0 down to row 2.
    ASSERT_TRUE(service.insertRows(0, 2).isOk());
    EXPECT_EQ(sheet->getCellValue(CellAddress(2, 0)), N(1));
    ASSERT_TRUE(service.setRowHeight(0, 33.0f).isOk());
    EXPECT_EQ(service.getRowHeight(0), 33.0f);
    // The same impossible move as in the history test, here with the plain message because no
    // command wraps it.
    EXPECT_EQ(errorOf(service.moveColumn(0, 800)), "Failed to move column");
}
