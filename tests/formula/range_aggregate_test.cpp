// The statistics over blocks of a sheet's cells, read where the sheet keeps
// them: the cells come row by row as the sheet shows them, and every
// aggregate equals the function library's over the same values in a list.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/functions.h"
#include "spreadsheet/formula/running_aggregate.h"
#include "spreadsheet/services/data/range_aggregate.h"
#include "spreadsheet/formula/exact_sum.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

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

// The sum is exact until its answer: numbers that cancel leave what naive
// adding in order would lose, and the answer does not depend on the order.
TEST(RangeAggregate, ExactSumRoundsOnlyItsAnswer) {
    struct Case {
        const char* name;
        std::vector<double> numbers;
        double expected;
    };
    const Case cases[] = {
        {"a small number between two that cancel", {1e16, 1.0, -1e16}, 1.0},
        {"ten tenths", std::vector<double>(10, 0.1), 1.0},
        {"halfway, rounded to even by what lies below", {1.0, std::ldexp(1.0, -53), std::ldexp(1.0, -105)},
         1.0 + std::ldexp(1.0, -52)},
        {"negative zero alone", {-0.0}, 0.0},
        {"nothing", {}, 0.0},
        {"an infinity", {1.0, INFINITY, 5.0}, INFINITY},
        {"past the largest double", {1.7e308, 1.7e308}, INFINITY},
    };
    for (const Case& c : cases) {
        spreadsheet::formula::ExactSum forward, backward, halves, other;
        for (double x : c.numbers) forward.add(x);
        for (auto it = c.numbers.rbegin(); it != c.numbers.rend(); ++it) backward.add(*it);
        for (size_t i = 0; i < c.numbers.size(); ++i) (i < c.numbers.size() / 2 ? halves : other).add(c.numbers[i]);
        halves.add(other);
        for (const auto* sum : {&forward, &backward, &halves}) {
            const double value = sum->value();
            EXPECT_EQ(value, c.expected) << c.name;
            EXPECT_EQ(std::signbit(value), std::signbit(c.expected)) << c.name;
        }
    }
    spreadsheet::formula::ExactSum both;
    both.add(INFINITY);
    both.add(-INFINITY);
    EXPECT_TRUE(std::isnan(both.value()));
}

// A column of numbers of every size and sign (long decimals and negative
// zero among them), empty cells, texts, texts that read as numbers and a
// Boolean, long enough to be read in several blocks side by side: each of
// the aggregates that parts make equals a single pass in row order over the
// same cells, with and without a row test, in memory and in pages (all of
// them in page files, and the same with pages in memory).
TEST(RangeAggregate, ColumnReadSideBySideEqualsOnePassInRowOrder) {
    using spreadsheet::formula::AggregateKind;
    using spreadsheet::formula::RunningAggregate;
    const auto valueOfRow = [](int32_t row) {
        if (row % 11 == 0) return CellValue();
        if (row % 13 == 0) return CellValue::fromText("n/a");
        if (row % 17 == 0) return CellValue::fromText(" " + std::to_string(row) + ".25 ");
        if (row % 19 == 0) return CellValue::fromNumberFormatted(-0.0);
        if (row % 23 == 0) return CellValue::fromBoolean(true);
        const double magnitude = std::ldexp(1.0 + row * 1e-7, row % 90 - 45);
        return CellValue::fromNumberFormatted(row % 2 == 0 ? magnitude : -magnitude / 3.0);
    };
    const auto check = [&](spreadsheet::storage::Sheet& sheet, int32_t rows, const char* store) {
        const CellBlock block{1, static_cast<uint64_t>(rows), 1, 1};
        const spreadsheet::services::data::RowTest everyThird = [](uint64_t row) { return row % 3 != 0; };
        for (const spreadsheet::services::data::RowTest& test : {spreadsheet::services::data::RowTest(), everyThird}) {
            for (AggregateKind kind : {AggregateKind::Sum, AggregateKind::Average, AggregateKind::Count,
                                       AggregateKind::Min, AggregateKind::Max}) {
                ASSERT_TRUE(RunningAggregate::mergeable(kind));
                RunningAggregate onePass(kind);
                spreadsheet::services::data::forEachBlockValue(sheet, block, test,
                                                               [&](const CellValue& v) { onePass.add(v); });
                RunningAggregate sideBySide(kind);
                ASSERT_TRUE(spreadsheet::services::data::aggregateColumnSideBySide(sheet, 1, block.firstRow,
                                                                                   block.lastRow, test, sideBySide));
                const CellValue expected = onePass.result();
                const CellValue got = sideBySide.result();
                const auto name = std::string(store) + " kind " + std::to_string(static_cast<int>(kind)) +
                                  (test ? " every third row left out" : "");
                ASSERT_EQ(got.type(), expected.type()) << name;
                EXPECT_EQ(got.toString(), expected.toString()) << name;
                if (expected.isNumber()) {
                    // To the last bit, the sign of a zero included.
                    const double a = got.asNumber(), b = expected.asNumber();
                    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << name << ": " << a << " against " << b;
                }
                // The formula road (slices, then sides) answers the same.
                const std::vector<AggregateSource> sources = {{block, CellValue()}};
                EXPECT_EQ(spreadsheet::services::data::aggregateOver(sheet, kind, sources, test).toString(),
                          expected.toString())
                    << name;
            }
        }
    };

    constexpr int32_t kMemoryRows = 200000;  // several blocks of runs
    spreadsheet::storage::Sheet memory("M");
    for (int32_t row = 1; row <= kMemoryRows; ++row) memory.setCellValue(CellAddress(row, 1), valueOfRow(row));
    check(memory, kMemoryRows, "in memory");

    constexpr int32_t kPagedRows = 45000;  // five pages, the last one short
    tamborix::test::TempFolder folder;
    const std::string source = (folder.path() / "t.csv").string();
    { std::ofstream(source) << "x\n"; }
    for (int32_t pagesInMemory : {1, 8}) {
        spreadsheet::storage::Sheet paged("P");
        paged.enablePagedMode(source, 2, pagesInMemory, (folder.path() / ("pages" + std::to_string(pagesInMemory))).string());
        for (int32_t row = 1; row <= kPagedRows; ++row) paged.setCellValue(CellAddress(row, 1), valueOfRow(row));
        paged.getPagedStorage()->flush();
        check(paged, kPagedRows, pagesInMemory == 1 ? "in page files" : "in pages in memory");
    }
}

}  // namespace
