// Tables longer than 1,048,576 rows, in memory and in disk pages: row edits,
// the auto filter, navigation, fills and pastes reach every row the table
// holds, and a row past the table is refused with an error, never dropped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/clipboard_service.h"
#include "spreadsheet/api/services/selection_service.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/sheet.h"
#include "row_tables.h"
#include "structure_support.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::storage::Sheet;
using structure_test::cellText;
using structure_test::withTable;
using Texts = std::vector<std::string>;

// Data rows under the header: physical rows 1 .. kRows, past the fixed limit.
constexpr int32_t kRows = 1048576 + 1024;
constexpr int32_t kLast = kRows;  // the last physical row
constexpr int32_t kPastFixedLimit = 1048580;

// What the generator wrote at a physical row (1 .. kRows) in columns 0 and 1.
std::string numberAt(int64_t row) { return std::to_string(row); }
std::string keyAt(int64_t row) { return "k" + std::to_string(row % 10); }

// Writes "n,key[,pad]" and kRows rows; a padded file passes the paged
// import's size threshold.
void writeTable(const std::filesystem::path& path, bool padded) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string pad(padded ? 96 : 0, 'x');
    std::fputs(padded ? "n,key,pad\n" : "n,key\n", out);
    for (int32_t row = 1; row <= kRows; ++row) {
        if (padded)
            std::fprintf(out, "%d,k%d,%s\n", row, row % 10, pad.c_str());
        else
            std::fprintf(out, "%d,k%d\n", row, row % 10);
    }
    std::fclose(out);
}

enum class Storage { Memory, Paged };

class LongTable : public ::testing::TestWithParam<Storage> {
protected:
    static std::filesystem::path folder() {
        return std::filesystem::temp_directory_path() / ("tamborix_long_tables_" + std::to_string(::getpid()));
    }
    static std::filesystem::path fileFor(Storage storage) {
        return folder() / (storage == Storage::Paged ? "paged.csv" : "memory.csv");
    }

    static void SetUpTestSuite() {
        std::filesystem::create_directories(folder());
        writeTable(fileFor(Storage::Memory), false);
        writeTable(fileFor(Storage::Paged), true);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(folder(), ec);
    }

    void SetUp() override {
        ASSERT_EQ(ss_initialize(), 0);
        ASSERT_GE(std::filesystem::file_size(fileFor(Storage::Paged)),
                  spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        handle_ = ss_create();
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(ss_load_csv(handle_, fileFor(GetParam()).c_str()), SS_OK) << ss_get_last_error(handle_);
        ASSERT_EQ(ss_get_storage_mode(handle_), GetParam() == Storage::Paged ? 1 : 0);
    }
    void TearDown() override {
        if (handle_) ss_destroy(handle_);
    }

    // Column 0 of physical rows first .. last.
    Texts numbers(int32_t first, int32_t last) {
        Texts texts;
        for (int32_t row = first; row <= last; ++row) texts.push_back(cellText(handle_, row, 0));
        return texts;
    }
    // The generator's column 0 of the given rows ("" for 0: a row with nothing).
    static Texts expected(std::initializer_list<int64_t> rows) {
        Texts texts;
        for (int64_t row : rows) texts.push_back(row == 0 ? "" : numberAt(row));
        return texts;
    }
    int32_t lastRow() {
        int32_t last = -1;
        EXPECT_EQ(ss_get_last_row(handle_, &last), SS_OK) << ss_get_last_error(handle_);
        return last;
    }
    Sheet& sheet() { return *structure_test::wrapperOf(handle_)->activeSheet; }

    SS_Spreadsheet* handle_ = nullptr;
};

TEST_P(LongTable, RowEditsPastTheFixedLimitKeepEveryRowAndUndo) {
    ASSERT_EQ(lastRow(), kLast);
    const int32_t at = kPastFixedLimit;

    // Insert below row 1,048,576: the rows under it move down, none is lost.
    ASSERT_EQ(ss_insert_rows(handle_, at, 2), SS_OK) << ss_get_last_error(handle_);
    EXPECT_EQ(numbers(at - 1, at + 2), expected({at - 1, 0, 0, at}));
    EXPECT_EQ(numbers(kLast + 1, kLast + 2), expected({kLast - 1, kLast}));
    EXPECT_EQ(lastRow(), kLast + 2);
    ASSERT_EQ(ss_undo(handle_), SS_OK);
    EXPECT_EQ(numbers(at - 1, at), expected({at - 1, at}));
    EXPECT_EQ(numbers(kLast - 1, kLast + 1), expected({kLast - 1, kLast, 0}));

    // An insert above the fixed limit pushes the last rows past it and keeps them.
    ASSERT_EQ(ss_insert_rows(handle_, 10, 3), SS_OK) << ss_get_last_error(handle_);
    EXPECT_EQ(numbers(kLast + 2, kLast + 3), expected({kLast - 1, kLast}));
    EXPECT_EQ(lastRow(), kLast + 3);
    ASSERT_EQ(ss_undo(handle_), SS_OK);
    EXPECT_EQ(lastRow(), kLast);

    // Delete below row 1,048,576, and its undo.
    ASSERT_EQ(ss_delete_rows(handle_, at, 3), SS_OK) << ss_get_last_error(handle_);
    EXPECT_EQ(numbers(at - 1, at), expected({at - 1, at + 3}));
    EXPECT_EQ(numbers(kLast - 3, kLast), expected({kLast, 0, 0, 0}));
    EXPECT_EQ(lastRow(), kLast - 3);
    ASSERT_EQ(ss_undo(handle_), SS_OK);
    EXPECT_EQ(numbers(at, at + 3), expected({at, at + 1, at + 2, at + 3}));
    EXPECT_EQ(numbers(kLast, kLast), expected({kLast}));

    // A batch delete of rows on both sides of the fixed limit, the last row included.
    const int32_t batch[] = {kLast, 5, at, -1};
    ASSERT_EQ(ss_delete_rows_batch(handle_, batch, 4), SS_OK) << ss_get_last_error(handle_);
    EXPECT_EQ(numbers(4, 5), expected({4, 6}));
    EXPECT_EQ(numbers(at - 2, at - 1), expected({at - 1, at + 1}));
    EXPECT_EQ(numbers(kLast - 3, kLast - 2), expected({kLast - 1, 0}));
    EXPECT_EQ(lastRow(), kLast - 3);
    ASSERT_EQ(ss_undo(handle_), SS_OK);
    EXPECT_EQ(numbers(5, 5), expected({5}));
    EXPECT_EQ(numbers(at, at), expected({at}));
    EXPECT_EQ(numbers(kLast - 1, kLast), expected({kLast - 1, kLast}));
    EXPECT_EQ(lastRow(), kLast);
    EXPECT_EQ(cellText(handle_, kLast, 1), keyAt(kLast));
}

TEST_P(LongTable, RowsPastTheTableAreRefusedWithAnErrorAndNothingChanges) {
    const int32_t past = kLast + 1;
    const int32_t batch[] = {3, past + 5};
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        const char* message;
    };
    const Case cases[] = {
        {"insert past the end", [&] { return ss_insert_rows(handle_, past + 4, 1); },
         "Invalid cell address: row=1049605, col=0"},
        {"delete past the end", [&] { return ss_delete_rows(handle_, past, 1); },
         "Invalid cell address: row=1049601, col=0"},
        {"insert past what a row can name", [&] { return ss_insert_rows(handle_, 0, 2147483647); },
         "Invalid cell address: row=2147483647, col=0"},
        {"move past the end", [&] { return ss_move_row(handle_, kLast, past); }, "Failed to move row"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), SS_ERROR_OPERATION_FAILED) << c.what;
        EXPECT_STREQ(ss_get_last_error(handle_), c.message) << c.what;
    }
    EXPECT_EQ(numbers(2, 3), expected({2, 3}));
    EXPECT_EQ(lastRow(), kLast);
    EXPECT_EQ(ss_can_undo(handle_), 0);

    // A listed-row delete skips the rows past the end and deletes the others.
    ASSERT_EQ(ss_delete_rows_batch(handle_, batch, 2), SS_OK) << ss_get_last_error(handle_);
    EXPECT_EQ(numbers(2, 3), expected({2, 4}));
    EXPECT_EQ(lastRow(), kLast - 1);
    ASSERT_EQ(ss_undo(handle_), SS_OK);
    EXPECT_EQ(numbers(2, 3), expected({2, 3}));

    // Appending at the last row grows the table; moves and swaps reach its rows.
    ASSERT_EQ(ss_insert_rows(handle_, kLast, 2), SS_OK) << ss_get_last_error(handle_);
    EXPECT_EQ(numbers(kLast, kLast + 2), expected({0, 0, kLast}));
    ASSERT_EQ(ss_undo(handle_), SS_OK);
    ASSERT_EQ(ss_move_row(handle_, kLast, kPastFixedLimit), SS_OK) << ss_get_last_error(handle_);
    EXPECT_EQ(numbers(kPastFixedLimit, kPastFixedLimit + 1), expected({kLast, kPastFixedLimit}));
    EXPECT_EQ(numbers(kLast, kLast), expected({kLast - 1}));
    ASSERT_EQ(ss_swap_rows(handle_, 1, kLast), SS_OK) << ss_get_last_error(handle_);
    EXPECT_EQ(numbers(1, 1), expected({kLast - 1}));
    EXPECT_EQ(numbers(kLast, kLast), expected({1}));
}

TEST_P(LongTable, TheAutoFilterKeepsJudgingTheRowsPushedPastTheFixedLimit) {
    ASSERT_EQ(ss_filter_apply_pattern(handle_, 1, "k3", false), SS_OK) << ss_get_last_error(handle_);
    SS_FilterStats before{};
    ASSERT_EQ(ss_filter_get_stats(handle_, &before), SS_OK);
    const int32_t lastThree = kLast - (kLast % 10 + 7) % 10;  // the last row whose key is k3
    ASSERT_EQ(keyAt(lastThree), "k3");
    ASSERT_EQ(ss_logical_to_physical_row(handle_, before.visible_rows - 1), lastThree);

    ASSERT_EQ(ss_insert_rows(handle_, 10, 1), SS_OK) << ss_get_last_error(handle_);
    SS_FilterStats after{};
    ASSERT_EQ(ss_filter_get_stats(handle_, &after), SS_OK);
    EXPECT_EQ(after.visible_rows, before.visible_rows);
    EXPECT_EQ(ss_logical_to_physical_row(handle_, after.visible_rows - 1), lastThree + 1);
    EXPECT_EQ(cellText(handle_, lastThree + 1, 1), "k3");
    EXPECT_EQ(cellText(handle_, lastThree + 1, 0), numberAt(lastThree));
}

TEST_P(LongTable, CtrlArrowsAndTheDataEdgeReachTheLastRow) {
    EXPECT_EQ(lastRow(), kLast);
    withTable(handle_, [&](SpreadsheetWrapper&) {
        auto& navigation = *sheet().getNavigationEngine();
        const auto down = spreadsheet::services::navigation::NavigationEngine::kDown;
        EXPECT_EQ(navigation.findNextNonEmpty(CellAddress(0, 0), down), CellAddress(kLast, 0));
        EXPECT_EQ(navigation.findNextNonEmpty(CellAddress(kPastFixedLimit, 1), down), CellAddress(kLast, 1));
        EXPECT_EQ(navigation.getCurrentRegion(CellAddress(kPastFixedLimit, 0)),
                  CellRange(CellAddress(0, 0), CellAddress(kLast, 1 + (GetParam() == Storage::Paged))));
        EXPECT_EQ(navigation.getLastCell().row.value, kLast);
    });

    // The handle's selection: a whole column reaches the last row, and a
    // range ending at row 1,048,575 is not a whole column.
    int32_t selected = -1;
    withTable(handle_, [&](SpreadsheetWrapper& w) { w.selectionService->selectColumn(1); });
    ASSERT_EQ(ss_is_column_selected(handle_, 1, &selected), SS_OK);
    EXPECT_EQ(selected, 1);
    withTable(handle_, [&](SpreadsheetWrapper& w) {
        EXPECT_EQ(w.selectionService->getSelection().end, CellAddress(kLast, 1));
        w.selectionService->setSelection(CellRange(CellAddress(0, 1), CellAddress(1048575, 1)));
    });
    ASSERT_EQ(ss_is_column_selected(handle_, 1, &selected), SS_OK);
    EXPECT_EQ(selected, 0);
}

TEST_P(LongTable, AFillAndAPasteEndAtTheLastRow) {
    // A series of two numbers filled down over the table's last ten rows.
    const int32_t column = 1;
    ASSERT_EQ(ss_set_cell_number(handle_, kLast - 11, column, 1), SS_OK) << ss_get_last_error(handle_);
    ASSERT_EQ(ss_set_cell_number(handle_, kLast - 10, column, 2), SS_OK) << ss_get_last_error(handle_);
    ASSERT_EQ(ss_auto_fill(handle_, kLast - 11, column, kLast - 10, column, 0, 10, 1), SS_OK)
        << ss_get_last_error(handle_);
    EXPECT_EQ(cellText(handle_, kLast - 9, column), "3");
    EXPECT_EQ(cellText(handle_, kLast, column), "12");

    withTable(handle_, [&](SpreadsheetWrapper& w) {
        // The facade's fill of a series stops at the table's last row, not before.
        const CellRange source(CellAddress(kLast - 11, column), CellAddress(kLast - 10, column));
        ASSERT_TRUE(sheet().clearRange(CellRange(CellAddress(kLast - 9, column), CellAddress(kLast, column))).isOk());
        ASSERT_TRUE(w.spreadsheet->autoFill(source, false, 20, spreadsheet::storage::DataOpsStub::kSeries).isOk());
        EXPECT_EQ(sheet().getCellValue(CellAddress(kLast, column)).toString(), "12");
        EXPECT_TRUE(sheet().getCellValue(CellAddress(kLast + 1, column)).isEmpty());

        // A copy of three rows pasted so that it ends at the last row.
        auto clipboard = w.spreadsheet->getClipboardService();
        ASSERT_TRUE(clipboard->copy(CellRange(CellAddress(4, 0), CellAddress(6, 1))).isOk());
        auto pasted = clipboard->paste(CellAddress(kLast - 2, 0), spreadsheet::api::services::PasteValues);
        ASSERT_TRUE(pasted.isOk()) << pasted.error.message;
        EXPECT_EQ(sheet().getCellValue(CellAddress(kLast, 0)).toString(), numberAt(6));
        EXPECT_EQ(sheet().getCellValue(CellAddress(kLast, 1)).toString(), keyAt(6));
        // One row further reaches past the table.
        EXPECT_FALSE(clipboard->paste(CellAddress(kLast - 1, 0), spreadsheet::api::services::PasteValues).isOk());
    });
}

// A short table grown past the fixed limit by one insert, in memory and in
// pages: rows appended after its last row (the insert's row is the table's
// row count) go in for any count that fits, up to two billion, take cells,
// and their undo and redo take them out and back; a row past the end and a
// count past what a row index can name are refused with the engine's
// message, nothing changed.
class GrownTable : public c_api_test::RowTableTest {};

TEST_F(GrownTable, RowsAppendAfterTheLastRowAndTheirUndoTakesThemBack) {
    constexpr int32_t kGrowth = 1048000;
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = table(paged, 1200);
        ASSERT_EQ(ss_insert_rows(h, 1, kGrowth), SS_OK) << ss_get_last_error(h);
        SS_Range used{};
        ASSERT_EQ(ss_get_used_range(h, &used), SS_OK);
        const int32_t rows = used.end_row + 1;
        ASSERT_GT(rows, 1048576);
        ASSERT_EQ(ss_set_cell_text(h, rows - 1, 0, "last"), SS_OK) << ss_get_last_error(h);
        ss_clear_history(h);
        const auto rowCount = [&] {
            SS_Range range{};
            EXPECT_EQ(ss_get_used_range(h, &range), SS_OK);
            return range.end_row + 1;
        };

        for (int32_t count : {1, 5, 1000, 2000000000}) {
            SCOPED_TRACE(count);
            ASSERT_EQ(ss_insert_rows(h, rows, count), SS_OK) << ss_get_last_error(h);
            EXPECT_EQ(rowCount(), rows + count);
            EXPECT_EQ(cellText(h, rows - 1, 0), "last");
            EXPECT_EQ(cellText(h, rows + count - 1, 0), "");
            // The new rows take cells like any other.
            ASSERT_EQ(ss_set_cell_text(h, rows + count - 1, 1, "appended"), SS_OK) << ss_get_last_error(h);
            ASSERT_EQ(ss_undo(h), SS_OK) << ss_get_last_error(h);
            ASSERT_EQ(ss_undo(h), SS_OK) << ss_get_last_error(h);
            EXPECT_EQ(rowCount(), rows);
            EXPECT_EQ(cellText(h, rows - 1, 0), "last");
            EXPECT_EQ(cellText(h, rows, 1), "");
            ASSERT_EQ(ss_redo(h), SS_OK) << ss_get_last_error(h);
            EXPECT_EQ(rowCount(), rows + count);
            ASSERT_EQ(ss_undo(h), SS_OK) << ss_get_last_error(h);
            EXPECT_EQ(rowCount(), rows);
        }

        const struct {
            int32_t row, count;
            std::string message;
        } refused[] = {
            {rows + 1, 5, "Invalid cell address: row=" + std::to_string(rows + 1) + ", col=0"},
            {rows, 2147483647 - rows + 1, "Invalid cell address: row=2147483647, col=0"},
            {rows, 2147483647, "Invalid cell address: row=2147483647, col=0"},
        };
        for (const auto& r : refused) {
            ss_clear_error(h);
            EXPECT_EQ(ss_insert_rows(h, r.row, r.count), SS_ERROR_OPERATION_FAILED) << r.row << "," << r.count;
            EXPECT_EQ(ss_get_last_error(h), r.message);
        }
        ss_clear_error(h);
        EXPECT_EQ(ss_delete_rows(h, rows, 1), SS_ERROR_OPERATION_FAILED);
        EXPECT_EQ(ss_get_last_error(h), "Invalid cell address: row=" + std::to_string(rows) + ", col=0");
        EXPECT_EQ(rowCount(), rows);
        EXPECT_EQ(cellText(h, rows - 1, 0), "last");
        EXPECT_EQ(ss_can_undo(h), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndPaged, LongTable, ::testing::Values(Storage::Memory, Storage::Paged),
                         [](const ::testing::TestParamInfo<Storage>& info) {
                             return info.param == Storage::Paged ? "Paged" : "InMemory";
                         });

}  // namespace
