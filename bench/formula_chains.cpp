// Chains of formula cells on a sheet: a running total down a column
// (B1 = A1, B2 = B1 + A2, ...) written row by row, the read of its last cell,
// a change to its first value followed by that read, and 2,000 chained
// formulas written against 2,000 independent ones (median of 15), in one run.
//
//   bench_formula_chains [rows] [short chain]   (defaults 1,000,000 and 2,000)
//
// The sheets run without automatic index upkeep: rebuilding column indexes
// while values are written is the index benchmarks' concern, and here it
// would hide the cost of the formulas.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "spreadsheet/storage/sheet.h"

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::Sheet;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes rows 1..rows of the running total: A holds 1 in every row, B the total so far.
void writeRunningTotal(Sheet& sheet, int rows) {
    sheet.setAutoIndexing(false);
    for (int r = 0; r < rows; ++r) {
        sheet.setCellValue(CellAddress(r, 0), CellValue::fromInteger(1));
        std::string row = std::to_string(r + 1);
        sheet.setCellFormula(CellAddress(r, 1), r == 0 ? "=A1" : "=B" + std::to_string(r) + "+A" + row);
    }
}

// Writes rows formulas that each read only their own row's value.
void writeIndependent(Sheet& sheet, int rows) {
    sheet.setAutoIndexing(false);
    for (int r = 0; r < rows; ++r) {
        sheet.setCellValue(CellAddress(r, 0), CellValue::fromInteger(1));
        sheet.setCellFormula(CellAddress(r, 1), "=A" + std::to_string(r + 1) + "+1");
    }
}

std::string shown(const CellValue& value) { return value.toString(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
    int shortChain = argc > 2 ? std::atoi(argv[2]) : 2'000;
    if (rows <= 0) rows = 1'000'000;
    if (shortChain <= 0) shortChain = 2'000;

    // The short runs take milliseconds: each is repeated and its median kept.
    constexpr int kRepeats = 15;
    std::vector<double> independentRuns, chainedRuns;
    std::string shortLast;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        {
            Sheet sheet("Independent");
            auto start = Clock::now();
            writeIndependent(sheet, shortChain);
            independentRuns.push_back(secondsSince(start));
        }
        Sheet sheet("Chained");
        auto start = Clock::now();
        writeRunningTotal(sheet, shortChain);
        chainedRuns.push_back(secondsSince(start));
        shortLast = shown(sheet.getCellValue(CellAddress(shortChain - 1, 1)));
    }
    const double independentSeconds = median(independentRuns);
    const double chainedSeconds = median(chainedRuns);
    std::printf("%d independent formulas written: %.4f s\n", shortChain, independentSeconds);
    std::printf("%d chained formulas written:     %.4f s (last cell %s, expected %d)\n", shortChain, chainedSeconds,
                shortLast.c_str(), shortChain);
    std::printf("chained / independent: %.2fx (target at most 2x)\n", chainedSeconds / independentSeconds);

    Sheet sheet("Running total");
    auto start = Clock::now();
    writeRunningTotal(sheet, rows);
    double writeSeconds = secondsSince(start);
    const CellAddress last(rows - 1, 1);

    start = Clock::now();
    std::string total = shown(sheet.getCellValue(last));
    double readSeconds = secondsSince(start);

    start = Clock::now();
    sheet.setCellValue(CellAddress(0, 0), CellValue::fromInteger(2));
    std::string changed = shown(sheet.getCellValue(last));
    double changeSeconds = secondsSince(start);

    std::printf("running total of %d rows written row by row: %.3f s (target at most 2 s)\n", rows, writeSeconds);
    std::printf("last cell read: %.3f ms (target at most 1 ms), value %s, expected %d\n", readSeconds * 1000.0,
                total.c_str(), rows);
    std::printf("first value changed, last cell read: %.3f s (target at most 0.5 s), value %s, expected %d\n",
                changeSeconds, changed.c_str(), rows + 1);
    bool right = total == std::to_string(rows) && changed == std::to_string(rows + 1) &&
                 shortLast == std::to_string(shortChain);
    if (!right) std::printf("WRONG RESULTS\n");
    return right ? 0 : 1;
}
