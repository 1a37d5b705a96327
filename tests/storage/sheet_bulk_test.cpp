// The sheet's batch write must leave the sheet exactly as writing the same
// values one by one with setCellValue does: values, kept texts, JSON marks,
// styles and formulas of cells already there, bounds and notices.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sheet_fakes.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::CellStyle;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::NumberPrecision;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::formatting::ConditionalCondition;
using spreadsheet::formatting::ConditionalFormatChangedEvent;
using spreadsheet::formatting::ConditionalStyle;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::SparseStorage;
using tamborix::test::RecordingIndexManager;

struct Batch {
    std::vector<int32_t> rows;
    std::vector<std::vector<CellValue>> values;  // one list per row, ragged allowed
};

// Rows across block boundaries (63/64, 127/128) with a gap, a ragged row and
// every kind of value the import produces, Empty ones over stored cells.
Batch sampleBatch() {
    Batch batch;
    auto add = [&](int32_t row, std::vector<CellValue> values) {
        batch.rows.push_back(row);
        batch.values.push_back(std::move(values));
    };
    for (int32_t row = 0; row < 140; ++row) {
        if (row == 70) continue;  // a blank line leaves its row alone
        add(row, {CellValue::fromText("r" + std::to_string(row)), CellValue::fromNumberFormatted(row * 1.5),
                  row % 9 == 0 ? CellValue() : CellValue::fromNumberText(1234.5, "1,234.50"),
                  CellValue::fromDate(Date{2024, 1, 1 + row % 28})});
    }
    add(150, {CellValue::fromText("{\"a\": 1}"), CellValue::fromText(" [1, 2] "), CellValue::fromText("{x"),
              CellValue::fromBooleanText(true, "yes"), CellValue::fromNumberFormatted(3, NumberPrecision::Auto, true, 2)});
    add(151, {CellValue(), CellValue(), CellValue(), CellValue()});  // empties over stored cells
    add(152, {CellValue::fromText("short")});                        // fewer values than the others
    add(900, {CellValue(), CellValue::fromText(std::string(40, 'x'))});
    return batch;
}

// Cells a sheet may already hold: values, a style, a formula.
void prefill(Sheet& sheet) {
    sheet.setCellValue(CellAddress(3, 1), CellValue::fromText("old"));
    sheet.setCellValue(CellAddress(151, 0), CellValue::fromInteger(7));
    sheet.setCellValue(CellAddress(151, 2), CellValue::fromText("[kept?]"));
    sheet.setCellValue(CellAddress(500, 3), CellValue::fromInteger(9));  // beyond the batch in its column
    CellStyle bold;
    bold.bold = true;
    sheet.setCellStyle(CellAddress(10, 2), bold);
    sheet.setCellValue(CellAddress(10, 2), CellValue::fromInteger(1));
    sheet.setCellValue(CellAddress(20, 3), CellValue::fromInteger(2));
    sheet.setCellFormula(CellAddress(20, 3), "=1+1");
    sheet.setCellValue(CellAddress(151, 1), CellValue::fromInteger(3));
    sheet.setCellFormula(CellAddress(151, 1), "=2+2");
}

void writeOneByOne(Sheet& sheet, int32_t firstColumn, const Batch& batch) {
    for (size_t k = 0; k < batch.rows.size(); ++k)
        for (size_t j = 0; j < batch.values[k].size(); ++j)
            sheet.setCellValue(CellAddress(batch.rows[k], firstColumn + static_cast<int32_t>(j)), batch.values[k][j]);
}

void writeAsBatch(Sheet& sheet, int32_t firstColumn, const Batch& batch) {
    std::vector<SparseStorage::RowValues> rows;
    for (size_t k = 0; k < batch.rows.size(); ++k)
        rows.push_back({batch.rows[k], batch.values[k].data(), batch.values[k].size()});
    sheet.setRowValues(firstColumn, rows);
}

void expectSameSheets(Sheet& expected, Sheet& actual) {
    EXPECT_EQ(actual.getCellCount(), expected.getCellCount());
    EXPECT_EQ(actual.getUsedExtent(), expected.getUsedExtent());
    auto want = expected.getCells();
    auto got = actual.getCells();
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [address, cell] : want) {
        auto found = got.find(address);
        ASSERT_NE(found, got.end()) << address.row.value << "," << address.column.value;
        EXPECT_TRUE(found->second.value == cell.value) << address.row.value << "," << address.column.value;
        EXPECT_EQ(found->second.value.isJson(), cell.value.isJson());
        EXPECT_TRUE(found->second.style == cell.style) << address.row.value << "," << address.column.value;
        EXPECT_EQ(actual.getFormula(address), expected.getFormula(address));
    }
}

struct Arrangement {
    const char* name;
    std::function<void(Sheet&)> prepare;
    int32_t firstColumn;
};

TEST(SheetBulkWrite, LeavesTheSheetAsSingleWritesDo) {
    const std::vector<Arrangement> setups = {
        {"empty sheet", [](Sheet&) {}, 0},
        {"cells already stored", prefill, 0},
        {"from column C", prefill, 2},
        {"reordered columns", [](Sheet& s) { s.setColumnOrder({3, 0, 2, 1}); prefill(s); }, 0},
        {"two columns shown from one", [](Sheet& s) { s.setColumnOrder({1, 1, 0}); prefill(s); }, 0},
    };
    const Batch batch = sampleBatch();
    for (const Arrangement& setup : setups) {
        SCOPED_TRACE(setup.name);
        Sheet expected("E"), actual("A");
        for (Sheet* sheet : {&expected, &actual}) {
            sheet->setAutoIndexing(false);
            setup.prepare(*sheet);
        }
        writeOneByOne(expected, setup.firstColumn, batch);
        writeAsBatch(actual, setup.firstColumn, batch);
        expectSameSheets(expected, actual);
        // A second batch over the first one (values replaced, cleared, kept).
        writeOneByOne(expected, setup.firstColumn, batch);
        writeAsBatch(actual, setup.firstColumn, batch);
        expectSameSheets(expected, actual);
    }
}

// A sheet whose notices are kept: the columns its index manager is told
// are dirty, and the ranges a formatting rule over `ruled` is told changed.
struct Watched {
    Sheet sheet{"S"};
    std::shared_ptr<RecordingIndexManager> index = std::make_shared<RecordingIndexManager>();
    std::vector<CellRange> changes;

    void watch(const char* ruled) {
        sheet.setIndexManager(index);
        ConditionalCondition condition;
        condition.operator_ = ConditionalCondition::Operator::IsNotEmpty;
        sheet.getConditionalFormatting()->addRule(parseCellRange(ruled), condition, ConditionalStyle(), "", 0);
        sheet.getConditionalFormatting()->setChangeHandler(
            [this](const ConditionalFormatChangedEvent& e) { changes.push_back(e.getRange()); });
    }
    void forgetNotices() {
        changes.clear();
        index->dirtied.clear();
    }
};

TEST(SheetBulkWrite, SendsTheNoticesOfSingleWrites) {
    Watched expected, actual;
    for (Watched* w : {&expected, &actual}) {
        w->watch("A1:B200");
        prefill(w->sheet);
        w->forgetNotices();
    }
    const Batch batch = sampleBatch();
    writeOneByOne(expected.sheet, 0, batch);
    writeAsBatch(actual.sheet, 0, batch);
    EXPECT_FALSE(expected.changes.empty());
    EXPECT_EQ(actual.changes, expected.changes);
    EXPECT_EQ(actual.index->dirtied, expected.index->dirtied);
    expectSameSheets(expected.sheet, actual.sheet);
}

// Many cells emptied in one setCellValues (the clearing of a selection) go
// out of the store together: the sheet, the columns marked dirty and the
// cells the formatting is told of are those of the cells emptied one call
// each; a formula's cell keeps its style as a single write leaves it.
TEST(SheetBulkWrite, EmptyingManyCellsAtOnceLeavesWhatEmptyingEachLeaves) {
    for (bool reordered : {false, true}) {
        SCOPED_TRACE(reordered ? "reordered columns" : "stored order");
        Watched expected, actual;
        for (Watched* w : {&expected, &actual}) {
            w->watch("A1:D1000");
            if (reordered) w->sheet.setColumnOrder({3, 0, 2, 1});
            prefill(w->sheet);
            writeOneByOne(w->sheet, 0, sampleBatch());
            w->sheet.setCellFormula(CellAddress(30, 0), "=1+2");
            w->forgetNotices();
        }
        // Whole runs, parts of runs, cells holding nothing (row 70, rows past
        // 160), a styled cell and formulas' cells; not in the store's order.
        std::vector<std::pair<CellAddress, CellValue>> cells;
        for (int32_t column : {2, 0, 3, 1})
            for (int32_t row = column * 5; row < 170; row += column == 1 ? 3 : 1)
                cells.emplace_back(CellAddress(row, column), CellValue());
        for (const auto& cell : cells) expected.sheet.setCellValues(std::span(&cell, 1));
        actual.sheet.setCellValues(cells);
        expectSameSheets(expected.sheet, actual.sheet);
        EXPECT_TRUE(expected.sheet.getCellStyle(CellAddress(151, 1)) == actual.sheet.getCellStyle(CellAddress(151, 1)));
        const auto ordered = [](std::vector<CellRange> ranges) {
            std::vector<std::string> texts;
            for (const CellRange& range : ranges) texts.push_back(range.toString());
            std::sort(texts.begin(), texts.end());
            return texts;
        };
        EXPECT_FALSE(expected.changes.empty());
        EXPECT_EQ(ordered(actual.changes), ordered(expected.changes));
        EXPECT_EQ(std::set<uint64_t>(actual.index->dirtied.begin(), actual.index->dirtied.end()),
                  std::set<uint64_t>(expected.index->dirtied.begin(), expected.index->dirtied.end()));
    }
}

TEST(SheetBulkWrite, RowsOutsideTheSheetAreRefusedAsSingleWritesRefuseThem) {
    Sheet expected("E"), actual("A");
    const std::vector<CellValue> values = {CellValue::fromInteger(1), CellValue::fromInteger(2)};
    std::vector<SparseStorage::RowValues> rows = {{-1, values.data(), values.size()}, {4, values.data(), values.size()}};
    for (const auto& row : rows)
        for (size_t j = 0; j < row.count; ++j)
            expected.setCellValue(CellAddress(row.row, static_cast<int32_t>(j)), values[j]);
    actual.setRowValues(0, rows);
    expectSameSheets(expected, actual);
    EXPECT_EQ(actual.getCellCount(), 2u);
}

// Full runs of many stores share large blocks of memory: stores built,
// dropped and rebuilt side by side must keep their own values.
TEST(SheetBulkWrite, LargeStoresKeepTheirValuesWhileOthersComeAndGo) {
    constexpr int32_t kRows = 70000;
    auto fill = [](Sheet& sheet, int32_t seed) {
        std::vector<CellValue> values;
        for (int32_t row = 0; row < kRows; ++row)
            for (int32_t j = 0; j < 3; ++j) values.push_back(CellValue::fromInteger(seed + row * 3 + j));
        std::vector<SparseStorage::RowValues> rows;
        for (int32_t row = 0; row < kRows; ++row) rows.push_back({row, values.data() + row * 3, 3});
        sheet.setAutoIndexing(false);
        sheet.setRowValues(0, rows);
    };
    auto intact = [](Sheet& sheet, int32_t seed) {
        for (int32_t row = 0; row < kRows; row += 97)
            for (int32_t j = 0; j < 3; ++j)
                if (!(sheet.getCellValue(CellAddress(row, j)) == CellValue::fromInteger(seed + row * 3 + j))) return false;
        return sheet.getCellCount() == 3u * kRows;
    };
    Sheet kept("K");
    fill(kept, 0);
    for (int32_t round = 1; round <= 3; ++round) {
        auto other = std::make_unique<Sheet>("O");
        fill(*other, round * 1000000);
        other->clearRange(CellRange(CellAddress(0, 1), CellAddress(kRows - 1, 1)));  // frees runs in the middle
        EXPECT_EQ(other->getCellCount(), 2u * kRows);
        other.reset();
        EXPECT_TRUE(intact(kept, 0)) << "round " << round;
    }
}

}  // namespace
