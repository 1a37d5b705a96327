// Formula cells on a sheet keep their last result between reads; these tests
// check that what a sheet answers after any edit equals a fresh evaluation,
// that chains of any length evaluate, and that cycles and errors come out as
// they do without kept results.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::SheetFormulaView;

namespace {

CellAddress at(const std::string& a1) { return parseCellAddress(a1); }

std::string shown(Sheet& sheet, const std::string& a1) { return sheet.getCellValue(at(a1)).toString(); }

using CellTexts = std::vector<std::pair<std::string, std::string>>;

void setFormulas(Sheet& sheet, const CellTexts& formulas) {
    for (const auto& [cell, text] : formulas) sheet.setCellFormula(at(cell), text);
}

void expectShown(Sheet& sheet, const CellTexts& expected, const std::string& when) {
    for (const auto& [cell, value] : expected) EXPECT_EQ(shown(sheet, cell), value) << cell << " " << when;
}

// A running total down column B over the values in column A, written row by row.
void writeRunningTotal(Sheet& sheet, int rows) {
    for (int r = 0; r < rows; ++r) {
        sheet.setCellValue(CellAddress(r, 0), CellValue::fromInteger(1));
        sheet.setCellFormula(CellAddress(r, 1), r == 0 ? "=A1" : "=B" + std::to_string(r) + "+A" + std::to_string(r + 1));
    }
}

}  // namespace

TEST(FormulaChains, LongRunningTotalsEvaluateAndFollowChanges) {
    Sheet sheet("Totals");
    const int rows = 100000;
    writeRunningTotal(sheet, rows);
    const std::string last = "B" + std::to_string(rows);
    EXPECT_EQ(shown(sheet, last), std::to_string(rows));
    EXPECT_EQ(shown(sheet, "B50000"), "50000");

    sheet.setCellValue(at("A1"), CellValue::fromInteger(101));
    EXPECT_EQ(shown(sheet, last), std::to_string(rows + 100));
    sheet.setCellValue(at("A60000"), CellValue::fromInteger(0));
    EXPECT_EQ(shown(sheet, "B59999"), "60099");
    EXPECT_EQ(shown(sheet, last), std::to_string(rows + 99));
    // A text in the middle: the error flows down the rest of the chain only.
    sheet.setCellValue(at("A70000"), CellValue::fromText("x"));
    EXPECT_EQ(shown(sheet, "B69999"), "70098");
    EXPECT_EQ(shown(sheet, last), "#VALUE!");
    sheet.clearCell(at("A70000"));
    EXPECT_EQ(shown(sheet, last), std::to_string(rows + 98));
}

TEST(FormulaChains, ChainsWrittenBottomUpEvaluateOnFirstRead) {
    // Each formula is written before the one it reads, so every write leaves
    // the results below it stale and the first read computes the whole chain.
    Sheet sheet("Reversed");
    const int rows = 30000;
    for (int r = rows - 1; r >= 0; --r) {
        sheet.setCellValue(CellAddress(r, 0), CellValue::fromInteger(2));
        sheet.setCellFormula(CellAddress(r, 1), r == 0 ? "=A1" : "=B" + std::to_string(r) + "+A" + std::to_string(r + 1));
    }
    EXPECT_EQ(shown(sheet, "B" + std::to_string(rows)), std::to_string(2 * rows));
}

TEST(FormulaChains, ReadersSideBySideSeeTheSameResults) {
    // Readers share the sheet's lock: several may compute stale results at once.
    Sheet sheet("Shared");
    const int rows = 20000;
    writeRunningTotal(sheet, rows);
    for (int round = 1; round <= 3; ++round) {
        sheet.setCellValue(at("A1"), CellValue::fromInteger(round * 10));
        std::vector<std::string> seen(4);
        std::vector<std::thread> readers;
        for (size_t t = 0; t < seen.size(); ++t) {
            readers.emplace_back([&, t] {
                const int row = rows - int(t) * 1000;
                seen[t] = shown(sheet, "B" + std::to_string(row)) + "@" + std::to_string(row);
            });
        }
        for (std::thread& reader : readers) reader.join();
        for (size_t t = 0; t < seen.size(); ++t) {
            const int row = rows - int(t) * 1000;
            EXPECT_EQ(seen[t], std::to_string(row - 1 + round * 10) + "@" + std::to_string(row)) << "round " << round;
        }
    }
}

TEST(FormulaChains, CyclesGiveCycleErrorsUntilBroken) {
    Sheet sheet("Cycles");
    // A ring of 50,000 formulas: every member and every reader of it is a cycle.
    const int ring = 50000;
    for (int r = 0; r < ring; ++r)
        sheet.setCellFormula(CellAddress(r, 0), "=A" + std::to_string((r + 1) % ring + 1) + "+1");
    setFormulas(sheet, {{"B1", "=A1*2"}, {"B2", "=COUNT(A10,5)"}, {"B3", "=SUM(B3:B4)"}});  // B3 reads itself
    expectShown(sheet, {{"A1", "#CYCLE!"}, {"A25000", "#CYCLE!"}, {"A50000", "#CYCLE!"}, {"B1", "#CYCLE!"},
                        {"B2", "#CYCLE!"}, {"B3", "#CYCLE!"}},
                "ring closed");

    // Breaking the ring anywhere makes every member a number again.
    sheet.setCellValue(at("A30000"), CellValue::fromInteger(0));
    expectShown(sheet, {{"A29999", "1"}, {"A1", "29999"}, {"A30001", "49999"}, {"B1", "59998"}, {"B2", "2"},
                        {"B3", "#CYCLE!"}},
                "ring broken");
    sheet.setCellFormula(at("A30000"), "=A30001+1");
    expectShown(sheet, {{"A1", "#CYCLE!"}, {"B2", "#CYCLE!"}}, "ring closed again");
}

TEST(FormulaChains, ErrorsOfReferencedFormulasPropagate) {
    Sheet sheet("Errors");
    setFormulas(sheet, {{"A1", "=1/0"},
                        {"A2", "=$A1"},  // a first token that does not read
                        {"A3", "=99999999999999999999"},
                        {"A4", "plain text"},
                        {"B1", "=A1+1"},
                        {"B2", "=A2+1"},
                        {"B3", "=COUNT(A1:A4)"},
                        {"B4", "=A4"},
                        {"C1", "=B1+B2"}});
    expectShown(sheet, {{"A2", "#VALUE!"}, {"B1", "#DIV0!"}, {"B2", "#VALUE!"}, {"B3", "4"}, {"B4", "plain text"},
                        {"C1", "#DIV0!"}},
                "with errors");
    setFormulas(sheet, {{"A1", "=2"}, {"A2", "=A1*5"}});
    EXPECT_EQ(shown(sheet, "C1"), "14");
    // Without its formula the cell reads as what it stores (nothing here).
    sheet.setCellFormula(at("A2"), "");
    EXPECT_EQ(shown(sheet, "C1"), "4");
}

// A small sheet of chains, ranges and a cycle, read in full before every edit
// (so results are kept), and compared after it with a fresh evaluation of the
// same cells: the sheet's copy, which starts with no kept results.
class KeptResults : public ::testing::Test {
protected:
    static constexpr int kRows = 12;
    static constexpr int kColumns = 8;

    void SetUp() override {
        for (int r = 0; r < 8; ++r) {
            sheet.setCellValue(CellAddress(r, 0), CellValue::fromInteger(r + 1));
            sheet.setCellValue(CellAddress(r, 1), CellValue::fromInteger(10 * (r + 1)));
        }
        sheet.setCellFormula(at("C1"), "=A1");
        for (int r = 2; r <= 8; ++r)
            sheet.setCellFormula(at("C" + std::to_string(r)), "=C" + std::to_string(r - 1) + "+A" + std::to_string(r));
        sheet.setCellFormula(at("D1"), "=SUM(A1:B4)");
        sheet.setCellFormula(at("D2"), "=SUM(C1:C8)+D1");
        sheet.setCellFormula(at("D3"), "=IF(D2>200,C8,B8)");
        sheet.setCellFormula(at("D4"), "=COUNT(A1:H12)");
        sheet.setCellFormula(at("E1"), "=E2+1");
        sheet.setCellFormula(at("E2"), "=E1+1");
        sheet.setCellFormula(at("F1"), "=SUM(A9:A12)+C8");
        sheet.setCellFormula(at("G2"), "=D3*2-F1");
        sheet.setCellFormula(at("H1"), "=G2+A5");
    }

    void readAll() {
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kColumns; ++c) sheet.getCellValue(CellAddress(r, c));
    }

    void expectFresh(const std::string& edit) {
        std::unique_ptr<Sheet> fresh = sheet.copy("Fresh");
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kColumns; ++c) {
                CellAddress cell(r, c);
                EXPECT_EQ(sheet.getCellValue(cell).toString(), fresh->getCellValue(cell).toString())
                    << edit << " at " << cell.toString();
            }
        }
    }

    Sheet sheet{"Kept"};
};

TEST_F(KeptResults, EqualAFreshEvaluationAfterEveryEdit) {
    const std::vector<CellValue> row = {CellValue::fromInteger(7), CellValue::fromInteger(70)};
    const std::vector<CellValue> laterRow = {CellValue::fromInteger(9)};
    spreadsheet::storage::SparseStorage::RowValues rows[] = {{1, row.data(), row.size()},
                                                             {10, laterRow.data(), laterRow.size()}};
    const std::vector<std::pair<std::string, std::function<void()>>> edits = {
        {"value under a chain", [&] { sheet.setCellValue(at("A2"), CellValue::fromInteger(100)); }},
        {"value inside a range only", [&] { sheet.setCellValue(at("B3"), CellValue::fromInteger(-5)); }},
        {"value past the used area, inside a range", [&] { sheet.setCellValue(at("A11"), CellValue::fromInteger(3)); }},
        {"text over a formula", [&] { sheet.setCellValue(at("C4"), CellValue::fromText("4")); }},
        {"formula over a value", [&] { sheet.setCellFormula(at("A6"), "=D1/2"); }},
        {"formula replaced", [&] { sheet.setCellFormula(at("C4"), "=C3*2"); }},
        {"record written", [&] { sheet.setCell(at("A3"), spreadsheet::core::Cell::fromValue(CellValue::fromInteger(30))); }},
        {"record copied", [&] { sheet.setCellRecord(at("A7"), spreadsheet::core::Cell::fromValue(CellValue::fromInteger(1))); }},
        {"cell cleared", [&] { sheet.clearCell(at("A8")); }},
        {"cell deleted", [&] { sheet.deleteCell(at("C2")); }},
        {"range cleared", [&] { sheet.clearRange(CellRange(at("A1"), at("A2"))); }},
        {"cells cleared", [&] { sheet.clearCells(CellRange(at("E2"), at("E2"))); }},
        {"row cleared", [&] { sheet.clearRow(4); }},
        {"column cleared", [&] { sheet.clearColumn(1); }},
        {"rows written at once", [&] { sheet.setRowValues(0, rows); }},
        {"style set on a formula cell", [&] { sheet.setCellStyle(at("C5"), spreadsheet::core::CellStyle()); }},
        {"rows inserted", [&] { sheet.insertRows(2, 2); }},
        {"rows deleted", [&] { sheet.deleteRows(1, 1); }},
        {"row set deleted", [&] { sheet.deleteRowSet({0, 5}); }},
        {"row moved", [&] { sheet.moveRow(0, 6); }},
        {"rows swapped", [&] { sheet.swapRows(1, 3); }},
        {"columns inserted", [&] { sheet.insertColumns(1, 1); }},
        {"columns deleted", [&] { sheet.deleteColumns(0, 1); }},
        {"column shown elsewhere", [&] { sheet.moveColumn(0, 2); }},
        {"columns swapped in the order", [&] { sheet.swapColumns(1, 3); }},
        {"column order set", [&] { sheet.setColumnOrder({2, 0, 1}); }},
        {"column order committed", [&] { sheet.commitColumnOrder(); }},
        {"column order dropped", [&] { sheet.setColumnOrder({}); }},
        {"everything cleared", [&] { sheet.clearAll(); }},
    };
    // The edits run one after another on the same sheet.
    for (const auto& [name, edit] : edits) {
        readAll();
        edit();
        expectFresh(name);
    }
}

TEST_F(KeptResults, ColumnOrderChangesWhatReferencesRead) {
    readAll();
    EXPECT_EQ(shown(sheet, "C8"), "36");
    // Showing column B first: formulas name the columns the user sees.
    sheet.setColumnOrder({1, 0});
    EXPECT_EQ(shown(sheet, "C2"), "30");
    expectFresh("order set");
    sheet.setColumnOrder({});
    EXPECT_EQ(shown(sheet, "C2"), "3");
}

TEST(FormulaChainsColumnOrder, AColumnShownTwiceShowsEachWriteTwice) {
    Sheet sheet("Twice");
    sheet.setCellValue(at("A1"), CellValue::fromInteger(1));
    sheet.setCellFormula(at("Z1"), "=B1*10");
    sheet.setCellFormula(at("Z2"), "=Z1+A1");
    sheet.setColumnOrder({0, 0});  // B shows the stored column A as well
    expectShown(sheet, {{"Z1", "10"}, {"Z2", "11"}}, "order set");
    sheet.setCellValue(at("A1"), CellValue::fromInteger(5));
    expectShown(sheet, {{"Z1", "50"}, {"Z2", "55"}}, "after a write through A");
    sheet.setColumnOrder({});
    sheet.setCellValue(at("B1"), CellValue::fromInteger(2));
    expectShown(sheet, {{"Z1", "20"}, {"Z2", "25"}}, "order dropped");
}

TEST(FormulaChainsPaged, FormulasReadPagedValuesFreshly) {
    tamborix::test::TempFolder folder;
    const std::string source = (folder.path() / "table.csv").string();
    std::ofstream(source) << "a,b\n1,2\n";
    Sheet sheet("Paged");
    sheet.setCellFormula(at("C1"), "=A1*10");
    EXPECT_EQ(shown(sheet, "C1"), "0");  // kept while in memory

    sheet.enablePagedMode(source, 3, 4, (folder.path() / "pages").string());
    sheet.setCellValue(at("A1"), CellValue::fromInteger(3));
    SheetFormulaView view(sheet);
    auto* evaluator = sheet.getFormulaEvaluator();
    EXPECT_EQ(evaluator->evaluate("=C1+1", view, at("Z1")).toString(), "31");
    sheet.setCellValue(at("A1"), CellValue::fromInteger(4));
    EXPECT_EQ(evaluator->evaluate("=C1+1", view, at("Z1")).toString(), "41");

    // Back in memory, the in-memory cells are read again.
    sheet.closePagedMode();
    EXPECT_EQ(shown(sheet, "C1"), "0");
    sheet.setCellValue(at("A1"), CellValue::fromInteger(2));
    EXPECT_EQ(shown(sheet, "C1"), "20");
}

TEST_F(KeptResults, RowFilterResultsAreNotKept) {
    readAll();
    EXPECT_EQ(shown(sheet, "D1"), "110");
    std::vector<bool> hidden(kRows, false);
    hidden[1] = true;
    sheet.getFormulaEvaluator()->setRowFilter([&hidden](int64_t row) { return !hidden[size_t(row)]; });
    EXPECT_EQ(shown(sheet, "D1"), "88");
    // The filter answers differently without being set again.
    hidden[2] = true;
    EXPECT_EQ(shown(sheet, "D1"), "55");
    sheet.getFormulaEvaluator()->setRowFilter(nullptr);
    EXPECT_EQ(shown(sheet, "D1"), "110");
}
