// Structural edits of a sheet: inserting and deleting rows and columns,
// deleting a set of rows, moving and swapping rows, and the column order with
// its commit. Cells, heights, widths, merged regions and formulas move together.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sheet_fakes.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::Cell;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::Sheet;

CellAddress A(const char* a1) { return parseCellAddress(a1); }
CellValue N(int64_t n) { return CellValue::fromInteger(n); }

// Everything a structural edit moves, as one text: cells (value or formula)
// in address order, then heights, widths and merged regions.
std::string snapshot(Sheet& sheet) {
    // Column by column, then by row, so that a column reads as one run.
    std::map<std::pair<int32_t, int32_t>, std::string> cells;
    for (const auto& [address, cell] : sheet.getCells())
        cells[{address.column.value, address.row.value}] = cell.getValue().toString();
    // Formula cells are listed by their formula text.
    for (int32_t row = 0; row < 12; ++row)
        for (int32_t column = 0; column < 8; ++column)
            if (sheet.hasFormula(CellAddress(row, column)))
                cells[{column, row}] = sheet.getFormula(CellAddress(row, column));
    std::ostringstream out;
    for (const auto& [position, text] : cells)
        out << CellAddress(position.second, position.first).toString() << '=' << text << ' ';
    out << "| h";
    for (const auto& [row, height] : sheet.getRowHeights()) out << ' ' << row << ':' << height;
    out << " | w";
    for (const auto& [column, width] : sheet.getColumnWidths()) out << ' ' << column << ':' << width;
    out << " | m";
    for (const auto& region : sheet.getMergedRegions()) out << ' ' << region.range.toString();
    return out.str();
}

// A small sheet: values in A1:A5 and C2, a formula reading A3 and A5, a
// height on row 3, a width on column C and a merged region over B4:C5.
class SheetStructure : public testing::Test {
protected:
    void SetUp() override {
        for (int64_t row = 0; row < 5; ++row) sheet.setCellValue(CellAddress(int32_t(row), 0), N(row + 1));
        sheet.setCellValue(A("C2"), CellValue::fromText("c"));
        sheet.setCellFormula(A("D1"), "=A3+A5");
        sheet.setRowHeight(2, 30.0f);
        sheet.setColumnWidth(2, 120.0f);
        ASSERT_TRUE(sheet.mergeCells(parseCellRange("B4:C5"), Cell()));
    }

    Sheet sheet{"S"};
};

TEST_F(SheetStructure, RowInsertAndDeleteMoveEverythingTogether) {
    const std::string before = snapshot(sheet);
    EXPECT_EQ(before, "A1=1 A2=2 A3=3 A4=4 A5=5 C2=c D1==A3+A5 | h 2:30 | w 2:120 | m B4:C5");
    EXPECT_EQ(sheet.getCellValue(A("D1")).toNumber(), 8.0);

    sheet.insertRows(2, 3);
    EXPECT_EQ(snapshot(sheet), "A1=1 A2=2 A6=3 A7=4 A8=5 C2=c D1==A6+A8 | h 5:30 | w 2:120 | m B7:C8");
    EXPECT_EQ(sheet.getCellValue(A("D1")).toNumber(), 8.0);

    sheet.deleteRows(2, 3);
    EXPECT_EQ(snapshot(sheet), before);

    // Deleting a referenced row breaks the reference; a region losing rows shrinks.
    sheet.deleteRows(4, 1);
    EXPECT_EQ(snapshot(sheet), "A1=1 A2=2 A3=3 A4=4 C2=c D1==A3+#REF! | h 2:30 | w 2:120 | m B4:C4");
}

TEST_F(SheetStructure, ColumnInsertAndDeleteMoveEverythingTogether) {
    const std::string before = snapshot(sheet);
    sheet.insertColumns(1, 2);
    EXPECT_EQ(snapshot(sheet), "A1=1 A2=2 A3=3 A4=4 A5=5 E2=c F1==A3+A5 | h 2:30 | w 4:120 | m D4:E5");

    sheet.deleteColumns(1, 2);
    EXPECT_EQ(snapshot(sheet), before);

    sheet.deleteColumns(0, 1);
    EXPECT_EQ(snapshot(sheet), "B2=c C1==#REF!+#REF! | h 2:30 | w 1:120 | m A4:B5");
}

// Columns deleted taking their cells leave the sheet as a plain delete does;
// put back by the matching insert, the cells are as they were, and a formula
// among them reads the columns right of them as before the delete.
TEST_F(SheetStructure, ColumnsDeletedTakingTheirCellsComeBackAsTheyWere) {
    sheet.setCellFormula(A("C3"), "=A1+D1");
    ASSERT_EQ(sheet.getCellValue(A("C3")).toNumber(), 9.0);
    const uint64_t version = sheet.getDataVersion();
    Sheet::TakenColumns taken = sheet.deleteColumnsTaking(1, 2);
    EXPECT_EQ(taken.cellCount(), 2u);
    EXPECT_EQ(snapshot(sheet), "A1=1 A2=2 A3=3 A4=4 A5=5 B1==A3+A5 | h 2:30 | w | m");
    EXPECT_GT(sheet.getDataVersion(), version);

    sheet.insertColumnsHolding(1, 2, std::move(taken));
    EXPECT_EQ(taken.cellCount(), 0u);
    EXPECT_EQ(snapshot(sheet), "A1=1 A2=2 A3=3 A4=4 A5=5 C2=c C3==A1+D1 D1==A3+A5 | h 2:30 | w | m");
    EXPECT_EQ(sheet.getCellValue(A("C3")).toNumber(), 9.0);
    EXPECT_EQ(sheet.getCellValue(A("D1")).toNumber(), 8.0);
}

TEST_F(SheetStructure, RowSetDeletionAnswersOldAddressesAndRewritesFormulas) {
    sheet.setCellFormula(A("D6"), "=SUM(A1:A5)");
    auto removed = sheet.deleteRowSet({1, 3});
    ASSERT_TRUE(removed.has_value());
    std::vector<std::string> taken;
    for (const auto& [address, entry] : *removed) taken.push_back(address.toString() + "=" + entry.value.toString());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{"A2=2", "A4=4", "C2=c"}));

    // Rows 1 and 3 (0-based) are gone; A3 moved to A2 and A5 to A3; the
    // height of row 2 moved to row 1 and the region lost row 3.
    EXPECT_EQ(snapshot(sheet), "A1=1 A2=3 A3=5 D1==A2+A3 D4==SUM(A1:A3) | h 1:30 | w 2:120 | m B3:C3");
    EXPECT_EQ(sheet.getCellValue(A("D1")).toNumber(), 8.0);
    EXPECT_EQ(sheet.getCellValue(A("D4")).toNumber(), 9.0);

    // The undo path: re-insert the rows ascending and put the cells back.
    sheet.insertRows(1, 1);
    sheet.insertRows(3, 1);
    sheet.setCells(&*removed);
    EXPECT_EQ(sheet.getCellValue(A("A4")), N(4));
    EXPECT_EQ(sheet.getCellValue(A("C2")).toString(), "c");

    EXPECT_FALSE(sheet.deleteRowSet({}).has_value());
    auto asCells = sheet.deleteRowSetAsCells({0});
    ASSERT_TRUE(asCells.has_value());
    EXPECT_EQ(asCells->at(A("A1")).getValue(), N(1));
}

TEST_F(SheetStructure, RowSetInsertionUndoesARowSetDeletion) {
    sheet.setCellFormula(A("D6"), "=SUM(A1:A5)");
    // Merged regions are put back from a copy by the undo; the rest must follow the rows.
    auto withoutMerges = [](const std::string& text) { return text.substr(0, text.find(" | m")); };
    const std::string before = withoutMerges(snapshot(sheet));
    auto removed = sheet.deleteRowSet({3, 1});
    ASSERT_TRUE(removed.has_value());
    sheet.insertRowSet({3, 1, 3});
    sheet.setCells(&*removed);
    EXPECT_EQ(withoutMerges(snapshot(sheet)), before);
    EXPECT_EQ(sheet.getCellValue(A("D6")).toNumber(), 15.0);

    sheet.insertRowSet({});
    EXPECT_EQ(withoutMerges(snapshot(sheet)), before);
}

TEST_F(SheetStructure, MoveAndSwapRowsMoveOnlyCells) {
    const std::string heightsAndMerges = " | h 2:30 | w 2:120 | m B4:C5";
    EXPECT_TRUE(sheet.moveRow(0, 2));
    EXPECT_EQ(snapshot(sheet), "A1=2 A2=3 A3=1 A4=4 A5=5 C1=c D3==A3+A5" + heightsAndMerges);
    EXPECT_TRUE(sheet.moveRow(2, 0));
    EXPECT_TRUE(sheet.swapRows(0, 4));
    EXPECT_EQ(snapshot(sheet), "A1=5 A2=2 A3=3 A4=4 A5=1 C2=c D5==A3+A5" + heightsAndMerges);

    EXPECT_TRUE(sheet.moveRow(5, 5));
    EXPECT_TRUE(sheet.swapRows(5, 5));
    EXPECT_FALSE(sheet.moveRow(0, Sheet::kMaxRows));
    EXPECT_FALSE(sheet.swapRows(Sheet::kMaxRows, 0));
    // A row far down moves like any other.
    sheet.setCellValue(CellAddress(1000000, 3), N(7));
    EXPECT_TRUE(sheet.moveRow(1000000, 10));
    EXPECT_EQ(sheet.getCellValue(CellAddress(10, 3)), N(7));
    EXPECT_TRUE(sheet.getCellValue(CellAddress(1000000, 3)).isEmpty());
}

TEST(SheetColumnOrder, MoveSwapAndSetEditOnlyTheOrder) {
    Sheet sheet("S");
    sheet.setDimensions(1000, 30);  // so getColumnOrder answers a prefix
    sheet.setCellValue(A("A1"), N(1));
    EXPECT_TRUE(sheet.moveColumn(0, 2));
    EXPECT_TRUE(sheet.isColumnOrderActive());
    std::vector<uint64_t> order = sheet.getColumnOrder();
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(std::vector<uint64_t>(order.begin(), order.begin() + 4), (std::vector<uint64_t>{1, 2, 0, 3}));
    EXPECT_EQ(sheet.getCellValue(A("C1")), N(1));
    EXPECT_TRUE(sheet.getCellValue(A("A1")).isEmpty());

    struct Case {
        uint64_t a, b;
        bool answer;
        std::vector<uint64_t> start;
    };
    for (const Case& c : {Case{0, 1, true, {1, 0, 2}}, Case{5, 5, true, {}}, Case{0, 702, false, {}}}) {
        Sheet fresh("S");
        fresh.setDimensions(1000, 30);
        EXPECT_EQ(fresh.swapColumns(c.a, c.b), c.answer);
        order = fresh.getColumnOrder();
        EXPECT_EQ(std::vector<uint64_t>(order.begin(), order.begin() + std::min(order.size(), c.start.size())), c.start);
        EXPECT_EQ(fresh.isColumnOrderActive(), !c.start.empty());
    }
    EXPECT_FALSE(sheet.moveColumn(702, 0));

    sheet.setColumnOrder({0, 1, 2});
    EXPECT_FALSE(sheet.isColumnOrderActive());
    sheet.setColumnOrder({1, 0});
    EXPECT_TRUE(sheet.isColumnOrderActive());
    EXPECT_EQ(sheet.getColumnOrder().size(), 129u);  // last used column 29, plus 100
    sheet.setColumnOrder({});
    EXPECT_FALSE(sheet.isColumnOrderActive());
    EXPECT_TRUE(sheet.getColumnOrder().empty());
}

// Remembers column moves on top of the recording fake.
class MoveRecordingIndexManager : public tamborix::test::RecordingIndexManager {
public:
    std::vector<std::pair<uint64_t, uint64_t>> moves;
    void moveColumn(uint64_t from, uint64_t to) override { moves.emplace_back(from, to); }
};

TEST(SheetColumnOrder, CommitLaysOutTheShownOrderAndCarriesColumnState) {
    Sheet sheet("S");
    auto index = std::make_shared<MoveRecordingIndexManager>();
    sheet.setIndexManager(index);
    for (int32_t column = 0; column < 6; ++column)
        for (int32_t row = 0; row < 3; ++row) sheet.setCellValue(CellAddress(row, column), N(column * 10 + row));
    sheet.setColumnWidth(0, 55.0f);
    sheet.setColumnType(0, static_cast<int32_t>(spreadsheet::core::types::CellType::Number));
    sheet.setColumnFormatProperty(0, "precision", "4");

    sheet.setColumnOrder({3, 0, 5, 1, 4, 2});
    std::vector<std::string> shown;
    for (int32_t column = 0; column < 6; ++column) shown.push_back(sheet.getCellValue(CellAddress(2, column)).toString());
    index->moves.clear();

    ASSERT_TRUE(sheet.commitColumnOrder());
    EXPECT_FALSE(sheet.isColumnOrderActive());
    EXPECT_TRUE(sheet.getColumnOrder().empty());
    for (int32_t column = 0; column < 6; ++column)
        EXPECT_EQ(sheet.getCellValue(CellAddress(2, column)).toString(), shown[column]) << column;
    // Old column A now sits at B, with its width, type and metadata.
    EXPECT_EQ(sheet.getColumnWidth(1), 55.0f);
    EXPECT_EQ(sheet.getColumnWidth(0), Sheet::kDefaultColumnWidth);
    EXPECT_EQ(sheet.getColumnType(1), static_cast<int32_t>(spreadsheet::core::types::CellType::Number));
    EXPECT_TRUE(sheet.hasColumnTypeSpec(1));
    EXPECT_FALSE(sheet.hasColumnTypeSpec(0));
    EXPECT_EQ(sheet.getColumnMetadata(1).precision, 4);
    EXPECT_FALSE(index->moves.empty());

    // Nothing active: nothing to do.
    EXPECT_TRUE(sheet.commitColumnOrder());
}

TEST(SheetColumnOrder, CommitOfADuplicatingOrderRefusesAndKeepsEverything) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), N(1));
    sheet.setCellValue(A("B1"), N(2));
    sheet.setColumnOrder({1, 1});
    EXPECT_FALSE(sheet.commitColumnOrder());
    EXPECT_TRUE(sheet.isColumnOrderActive());
    EXPECT_EQ(sheet.getCellValue(A("A1")), N(2));
    sheet.setColumnOrder({});
    EXPECT_EQ(sheet.getCellValue(A("A1")), N(1));
}

TEST(SheetColumnOrder, MovedColumnDataTakesFormulaReferencesAlong) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), N(1));
    sheet.setCellValue(A("B1"), N(2));
    sheet.setCellFormula(A("D1"), "=A1*10");
    ASSERT_TRUE(sheet.moveColumnData(0, 2));
    // A1's data is now in C1 and B1's in A1; the formula follows its data.
    EXPECT_EQ(sheet.getCellValue(A("A1")), N(2));
    EXPECT_EQ(sheet.getCellValue(A("C1")), N(1));
    EXPECT_EQ(sheet.getFormula(A("D1")), "=C1*10");
    EXPECT_EQ(sheet.getCellValue(A("D1")).toNumber(), 10.0);
    EXPECT_FALSE(sheet.moveColumnData(0, 702));
    EXPECT_TRUE(sheet.moveColumnData(3, 3));
}

}  // namespace

TEST(SheetStructureIndexes, EditsThatMoveCellsMarkTheIndexesOutOfDateOrMoveThem) {
    // After rows move, an index built before the edit would answer with old
    // row numbers: every index from the first moved column on is dirty.
    // Whole columns move with their cells: the manager is told of the shift,
    // marks nothing out of date, and its indexes follow their columns.
    using Shift = tamborix::test::RecordingIndexManager::ColumnShift;
    struct Case {
        const char* name;
        std::function<void(Sheet&)> edit;
        std::vector<uint64_t> dirty;
        std::vector<Shift> shifts;
        std::set<uint64_t> indexed;
    };
    const Case cases[] = {
        {"insertRows", [](Sheet& s) { s.insertRows(1, 2); }, {0, 3}, {}, {0, 3}},
        {"deleteRows", [](Sheet& s) { s.deleteRows(1, 1); }, {0, 3}, {}, {0, 3}},
        {"deleteRowSet", [](Sheet& s) { s.deleteRowSet({1, 2}); }, {0, 3}, {}, {0, 3}},
        {"moveRow", [](Sheet& s) { s.moveRow(0, 2); }, {0, 3}, {}, {0, 3}},
        {"swapRows", [](Sheet& s) { s.swapRows(0, 2); }, {0, 3}, {}, {0, 3}},
        {"insertColumns", [](Sheet& s) { s.insertColumns(2, 1); }, {}, {{2, 1}}, {0, 4}},
        {"deleteColumns", [](Sheet& s) { s.deleteColumns(1, 1); }, {}, {{1, -1}}, {0, 2}},
        {"deleteColumns of an indexed one", [](Sheet& s) { s.deleteColumns(3, 2); }, {}, {{3, -2}}, {0}},
    };
    for (const auto& c : cases) {
        Sheet sheet("S");
        auto index = std::make_shared<tamborix::test::RecordingIndexManager>();
        index->indexed = {0, 3};
        sheet.setIndexManager(index);
        index->dirtied.clear();
        c.edit(sheet);
        EXPECT_EQ(index->dirtied, c.dirty) << c.name;
        EXPECT_EQ(index->columnShifts, c.shifts) << c.name;
        EXPECT_EQ(index->indexed, c.indexed) << c.name;
    }
}

TEST(SheetStructureState, StylingAFormulaCellKeepsItsFormula) {
    Sheet sheet("S");
    sheet.setCellValue(A("B1"), N(5));
    sheet.setCellFormula(A("A1"), "=B1*2");
    spreadsheet::core::CellStyle bold;
    bold.bold = true;
    sheet.setCellStyle(A("A1"), bold);
    EXPECT_EQ(sheet.getFormula(A("A1")), "=B1*2");
    EXPECT_EQ(sheet.getCellValue(A("A1")).toNumber(), 10.0);
    EXPECT_TRUE(sheet.getCellStyle(A("A1")).bold);
}

TEST(SheetStructureState, CommittingTheOrderKeepsWhatFormulasShow) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), N(1));
    sheet.setCellValue(A("B1"), N(2));
    sheet.setCellFormula(A("C1"), "=A1*10");
    ASSERT_TRUE(sheet.swapColumns(0, 1));
    EXPECT_EQ(sheet.getCellValue(A("C1")).toNumber(), 20.0);
    ASSERT_TRUE(sheet.commitColumnOrder());
    EXPECT_EQ(sheet.getCellValue(A("A1")).toNumber(), 2.0);
    EXPECT_EQ(sheet.getCellValue(A("B1")).toNumber(), 1.0);
    EXPECT_EQ(sheet.getFormula(A("C1")), "=A1*10");
    EXPECT_EQ(sheet.getCellValue(A("C1")).toNumber(), 20.0);
}

TEST(SheetStructureState, ExtentCoversColumnsShownElsewhereByTheOrder) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), CellValue::fromText("x"));
    sheet.setCellValue(A("B1"), CellValue::fromText("y"));
    ASSERT_TRUE(sheet.moveColumn(0, 5));
    EXPECT_EQ(sheet.getCellValue(A("F1")).toString(), "x");
    EXPECT_EQ(sheet.getUsedExtent().second, 5u);
    EXPECT_EQ(sheet.computeDataRange().toString(), "A1:F1");
    EXPECT_EQ(sheet.getDataRange().toString(), "A1:F1");
}

TEST(SheetStructureState, ColumnEditsTakeTypesAndMetadataAlong) {
    using spreadsheet::data_types::ColumnTypeSpec;
    Sheet sheet("S");
    sheet.setColumnTypeSpec(1, ColumnTypeSpec(spreadsheet::core::types::CellType::Number));
    sheet.setColumnType(1, 3);
    sheet.insertColumns(0, 1);
    EXPECT_FALSE(sheet.hasColumnTypeSpec(1));
    EXPECT_TRUE(sheet.hasColumnTypeSpec(2));
    EXPECT_EQ(sheet.getColumnType(2), 3);
    sheet.deleteColumns(0, 2);
    EXPECT_TRUE(sheet.hasColumnTypeSpec(0));
    EXPECT_EQ(sheet.getColumnType(0), 3);
    EXPECT_FALSE(sheet.hasColumnTypeSpec(2));
}

TEST(SheetStructureState, WritesOutsideTheColumnLimitAreRefused) {
    Sheet sheet("S");
    auto result = sheet.setCellValue(CellAddress(0, 702), N(1));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error.message, "Invalid cell address: row=0, col=702");
    EXPECT_EQ(sheet.getCellCount(), 0u);

    // The batch write refuses the same cells: what lies within the columns is
    // written, what lies beyond them is not.
    std::vector<CellValue> values{N(1), N(2), N(3)};
    std::vector<spreadsheet::storage::SparseStorage::RowValues> rows{{4, values.data(), values.size()}};
    sheet.setRowValues(700, rows);
    EXPECT_EQ(sheet.getCellCount(), 2u);
    EXPECT_EQ(sheet.getCellValue(CellAddress(4, 701)).toNumber(), 2.0);
}
