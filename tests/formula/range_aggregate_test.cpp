// The statistics over blocks of a sheet's cells, read where the sheet keeps
// them: the cells come row by row as the sheet shows them, and every
// aggregate equals the function library's over the same values in a list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/functions.h"
#include "spreadsheet/formula/running_aggregate.h"
#include "spreadsheet/services/data/range_aggregate.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::services::data::AggregateSource;
using spreadsheet::services::data::CellBlock;

TEST(RangeAggregate, BlockValuesComeRowByRowAsTheSheetShowsThem) {
    spreadsheet::storage::Sheet sheet("S");
    // Rows 1-4 of columns A-C; B3 is a formula, C2 empty, row 3 left out.
    sheet.setCellValue(CellAddress(1, 0), CellValue::fromInteger(1));
    sheet.setCellValue(CellAddress(1, 1), CellValue::fromText("two"));
    sheet.setCellValue(CellAddress(2, 0), CellValue::fromInteger(3));
    sheet.setCellFormula(CellAddress(2, 1), "=A2+A3*10");
    sheet.setCellValue(CellAddress(2, 2), CellValue::fromInteger(5));
    sheet.setCellValue(CellAddress(3, 0), CellValue::fromInteger(6));
    sheet.setCellValue(CellAddress(3, 2), CellValue::fromInteger(7));
    sheet.setCellValue(CellAddress(4, 1), CellValue::fromInteger(8));
    sheet.setCellValue(CellAddress(0, 1), CellValue::fromText("header"));

    struct Case {
        const char* name;
        CellBlock block;
        bool skipRowThree;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"whole block", {1, 4, 0, 2}, false, {"1", "two", "3", "31", "5", "6", "7", "8"}},
        {"a row left out", {1, 4, 0, 2}, true, {"1", "two", "3", "31", "5", "8"}},
        {"rows and columns past the data", {2, 5000, 1, 40}, false, {"31", "5", "7", "8"}},
        {"one column", {0, 9, 1, 1}, false, {"header", "two", "31", "8"}},
        {"nothing stored", {10, 20, 0, 2}, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        spreadsheet::services::data::RowTest takesPart;
        if (c.skipRowThree) takesPart = [](uint64_t row) { return row != 3; };
        spreadsheet::services::data::forEachBlockValue(sheet, c.block, takesPart,
                                                       [&](const CellValue& v) { seen.push_back(v.toString()); });
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

// Numbers in columns B and Q of a block 16 columns wide, over more rows than
// are read at a time, a formula among them, every seventh row left out and a
// value of its own after the block: each aggregate is the library's over the
// values listed by hand in row order.
TEST(RangeAggregate, EveryAggregateEqualsTheLibraryOverTheSameValues) {
    spreadsheet::storage::Sheet sheet("S");
    constexpr int32_t kLastRow = 9000;
    for (int32_t row = 1; row <= kLastRow; ++row) {
        sheet.setCellValue(CellAddress(row, 1), CellValue::fromNumberFormatted(row * 0.1));
        if (row % 3 != 0) sheet.setCellValue(CellAddress(row, 16), CellValue::fromNumberFormatted(1.0 / (row + 1)));
    }
    sheet.setCellFormula(CellAddress(5000, 1), "=Q5003*2");
    sheet.setCellValue(CellAddress(4500, 16), CellValue::fromText("n/a"));

    std::vector<CellValue> listed;
    for (int32_t row = 1; row <= kLastRow; ++row) {
        if (row % 7 == 0) continue;
        listed.push_back(row == 5000 ? CellValue::fromNumberFormatted(2 * (1.0 / 5003)) : CellValue::fromNumberFormatted(row * 0.1));
        if (row == 4500)
            listed.push_back(CellValue::fromText("n/a"));
        else if (row % 3 != 0)
            listed.push_back(CellValue::fromNumberFormatted(1.0 / (row + 1)));
    }

    // The block's values come in exactly that order, across the chunks.
    std::vector<std::string> seen, expectedOrder;
    spreadsheet::services::data::forEachBlockValue(sheet, CellBlock{1, kLastRow + 5, 1, 16},
                                                   [](uint64_t row) { return row % 7 != 0; },
                                                   [&](const CellValue& v) { seen.push_back(v.toString()); });
    for (const CellValue& value : listed) expectedOrder.push_back(value.toString());
    EXPECT_EQ(seen, expectedOrder);

    listed.push_back(CellValue::fromNumberFormatted(3.5));

    const std::vector<AggregateSource> sources = {{CellBlock{1, kLastRow + 5, 1, 16}, CellValue()},
                                                  {std::nullopt, CellValue::fromNumberFormatted(3.5)}};
    const auto takesPart = [](uint64_t row) { return row % 7 != 0; };
    spreadsheet::formula::FunctionLibrary library;
    for (const auto& named : spreadsheet::formula::namedAggregates()) {
        const std::string name(named.name);
        const CellValue expected = library.call(name, listed);
        ASSERT_FALSE(expected.isError()) << name;
        EXPECT_EQ(spreadsheet::services::data::aggregateOver(sheet, named.kind, sources, takesPart).toString(),
                  expected.toString())
            << name;
        // A slice of rows at a time, the slices ending anywhere in the
        // block (and a step of no rows reading one), gives the same.
        for (uint64_t rows : {0u, 1u, 7u, 1000u}) {
            spreadsheet::services::data::AggregateRun run(named.kind, sources);
            size_t steps = 0;
            while (run.step(sheet, takesPart, rows)) ++steps;
            EXPECT_TRUE(run.done());
            EXPECT_FALSE(run.step(sheet, takesPart, rows)) << "a finished run reads nothing more";
            EXPECT_EQ(run.result().toString(), expected.toString()) << name << " in slices of " << rows << " rows";
            if (rows == 1000) {
                EXPECT_GE(steps, 9u) << name;
            }
        }
    }
    // Nothing to read: the result of no values.
    spreadsheet::services::data::AggregateRun none(spreadsheet::formula::AggregateKind::Sum, {});
    EXPECT_FALSE(none.step(sheet, {}, 10));
    EXPECT_EQ(none.result().toString(), "0");
}

}  // namespace
