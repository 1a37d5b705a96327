// Formula columns through the C interface on the CSV-import benchmark's
// generated file (1,000,000 rows by default): calculate_all for ZSCORE,
// RANK, PREDICT_LINEAR and DISTANCE, then get_cell for every row, beside a
// plain z-score loop over Sheet::getColumnValues in the same run; the same
// with half the rows hidden; and the dependency graph over chained formulas
// and formulas reading ranges.
//
// Usage: bench_formula_columns [ROWS]

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/formula/dependency.h"
#include "spreadsheet/storage/sheet.h"
#include "support/generated_csv.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of calculate_all for a fresh formula in column 20.
double calculate(SS_Spreadsheet* handle, const char* formula) {
    // Setting the formula happens before the clock starts, so the figure covers the calculation
    // alone.
    if (ss_formula_column_set(handle, 20, formula) != 0) std::exit(1);
    auto start = Clock::now();
    if (ss_formula_column_calculate_all(handle, 20) != 0) {
        std::fprintf(stderr, "%s: %s\n", formula, ss_get_last_error(handle));
        std::exit(1);
    }
    return msSince(start);
}

// The plain loop: z-scores of a column read whole from the sheet.
double plainZScores(SpreadsheetWrapper* wrapper, uint64_t column) {
    // The clock also covers copying the column out of the sheet, so the ratio printed later sets
    // calculate_all against reading plus arithmetic.
    auto start = Clock::now();
    std::vector<spreadsheet::core::types::CellValue> values = wrapper->activeSheet->getColumnValues(column);
    double sum = 0, squares = 0;
    size_t count = 0;
    for (const auto& value : values)
        if (value.isNumber()) {
            sum += value.toNumber();
            ++count;
        }
    double mean = sum / static_cast<double>(count);
    // A second pass is needed because the squared distances depend on the finished mean.
    for (const auto& value : values)
        if (value.isNumber()) squares += (value.toNumber() - mean) * (value.toNumber() - mean);
    // Divides by the count, not the count less one: values 1, 2 and 3 give mean 2, squares 2 and
    // deviation sqrt(2/3), about 0.816, so 3 scores about 1.22.
    double deviation = std::sqrt(squares / static_cast<double>(count));
    // One slot per value read, with NAN for those that are not numbers, so a score keeps the index
    // of its value.
    std::vector<double> scores(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        scores[i] = values[i].isNumber() ? (values[i].toNumber() - mean) / deviation : NAN;
    double elapsed = msSince(start);
    if (scores.empty()) std::exit(1);
    return elapsed;
}

// Every calculate call puts its formula in the same column 20, so the cell reads and the memory
// figure at the end describe the last one, DISTANCE.
void runColumns(SS_Spreadsheet* handle, long rows, const char* label) {
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::printf("-- %s\n", label);
    // Column 1 counted from zero is B, the column the ZSCORE formula names, so both work on the
    // same data.
    double plain = plainZScores(wrapper, 1);
    double zscore = calculate(handle, "=ZSCORE(B1)");
    std::printf("ZSCORE           %8.1f ms   plain loop %8.1f ms   ratio %.2f   (target <= 250 ms, <= 2x)\n", zscore,
                plain, zscore / plain);
    std::printf("RANK             %8.1f ms   (target <= 400 ms)\n", calculate(handle, "=RANK(B1)"));
    std::printf("PREDICT_LINEAR   %8.1f ms   (target <= 400 ms)\n", calculate(handle, "=PREDICT_LINEAR(B1, C1)"));
    std::printf("DISTANCE         %8.1f ms   (target <= 400 ms)\n", calculate(handle, "=DISTANCE(B1, C1)"));

    char text[64];
    auto start = Clock::now();
    // Runs through row `rows` itself, since the header takes row 0: 1,000,000 data rows make
    // 1,000,001 calls, the number the average below divides by.
    for (long row = 0; row <= rows; ++row)
        if (ss_formula_column_get_cell(handle, 20, static_cast<int32_t>(row), text, sizeof text) != 0) std::exit(1);
    std::printf("get_cell         %8.3f us per call   (target <= 1 us)\n", msSince(start) * 1000.0 / (rows + 1));
    const auto& cell = wrapper->formulaColumnCells.at(20);
    // Counts reserved capacity rather than used size; the flags are taken as one bit per row,
    // hence the division by 8.
    double bytes = static_cast<double>(cell.results.capacity() * sizeof(double) + cell.notAvailable.capacity() / 8);
    std::printf("kept results     %8.1f MB   (target <= 64 MB)\n", bytes / 1e6);
}

void runGraph() {
    std::printf("-- dependency graph\n");
    using spreadsheet::core::types::CellAddress;
    spreadsheet::formula::DependencyGraph chain;
    auto start = Clock::now();
    // Addresses count from zero and names from one, so row 1 gets "=A1+1" and reads the cell just
    // above it. The 99,999 formulas link 100,000 cells, the first holding none.
    for (int32_t row = 1; row < 100000; ++row)
        chain.addFormula(CellAddress(row, 0), "=A" + std::to_string(row) + "+1");
    double add = msSince(start);
    start = Clock::now();
    size_t order = chain.getEvaluationOrder().size();
    double sort = msSince(start);
    start = Clock::now();
    // Starts from the head of the chain, which every formula depends on, directly or through the
    // rows between.
    size_t dependents = chain.getAllDependents(CellAddress(0, 0)).size();
    double walk = msSince(start);
    std::printf("100,000 chained  add %.1f ms, order %.1f ms (%zu), dependents %.1f ms (%zu)   (targets <= 500 ms)\n",
                add, sort, order, walk, dependents);

    spreadsheet::formula::DependencyGraph ranges;
    start = Clock::now();
    // Row 0 sums A1:A100 and row 999 sums A1000:A1099. Neighbouring ranges overlap in 99 cells,
    // but the formulas sit in column F, so none reads another.
    for (int32_t row = 0; row < 1000; ++row)
        ranges.addFormula(CellAddress(row, 5), "=SUM(A" + std::to_string(row + 1) + ":A" + std::to_string(row + 100) + ")");
    add = msSince(start);
    start = Clock::now();
    order = ranges.getEvaluationOrder().size();
    sort = msSince(start);
    start = Clock::now();
    // A1 lies only in the first range, as the next begins at A2, so a single formula depends on
    // it.
    dependents = ranges.getAllDependents(CellAddress(0, 0)).size();
    walk = msSince(start);
    std::printf("1,000 x 100-cell add %.1f ms, order %.1f ms (%zu), dependents %.1f ms (%zu)   (targets <= 500 ms)\n",
                add, sort, order, walk, dependents);
}

}  // namespace

int main(int argc, char** argv) {
    long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    // The process id in the name keeps runs at the same time from sharing a file.
    auto path = std::filesystem::temp_directory_path() /
                ("tamborix_bench_formula_columns_" + std::to_string(::getpid()) + ".csv");
    tamborix::bench::writeGeneratedCsv(path, rows, 1000000, 100000);
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    auto start = Clock::now();
    if (!handle || ss_load_csv(handle, path.c_str()) != 0) return 1;
    std::printf("loaded %ld rows in %.0f ms\n", rows, msSince(start));

    runColumns(handle, rows, "every row visible");
    {
        auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
        // The rows are hidden through the filter service directly, so the handle's lock is taken
        // here; the block releases it before the second round.
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
        // Hides rows 1, 3, 5 and so on, leaving the header in row 0 visible.
        for (long row = 1; row <= rows; row += 2) wrapper->filterService->hideRow(static_cast<uint64_t>(row));
        // Comes after the last hideRow and under the same lock, so the next calculation does not
        // work from the rows visible before.
        spreadsheet::c_api::invalidateVisibleRows(wrapper);
    }
    runColumns(handle, rows, "half the rows hidden");
    runGraph();

    ss_destroy(handle);
    std::filesystem::remove(path);
    return 0;
}
