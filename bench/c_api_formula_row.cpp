// The formula row over a generated 1,000,000-row, 5-column table:
// ss_formula_row_calculate of =SUM(B2:B1000001) computed (target at most
// 0.2 s) and answered from the cache (target at most 10 µs), with and without
// a filter hiding every second row, beside the engine's own sum of the same
// cells read one by one.
//
// Usage: bench_c_api_formula_row [ROWS] [google benchmark flags]
// The aggregate's trace lines go to standard output; pass
// --benchmark_out=FILE to keep the figures apart from them.
//
// bench_c_api_formula_row ROWS --whole-column[=memory]: the formula row's
// =SUM over the whole amount column of a generated "id,label,amount" table of
// ROWS data rows, held in pages (labels padded so that the file reaches the
// paged size) or, with =memory, in memory: the time of the computation
// (target at most 1.5 s for 30,000,000 paged rows), how much it raised the
// process's peak memory (target at most 64 MiB) and whether the sum is exact;
// the computation runs three times and the best time is the figure.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/storage/sheet.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"

namespace {

long g_rows = 1000000;
SS_Spreadsheet* g_handle = nullptr;
std::string g_formula;

SpreadsheetWrapper* wrapper() { return static_cast<SpreadsheetWrapper*>(g_handle); }

// Loads the generated table once.
void loadTable() {
    if (g_handle) return;
    auto path = std::filesystem::temp_directory_path() / ("tamborix_formula_row_" + std::to_string(g_rows) + ".csv");
    if (!std::filesystem::exists(path)) tamborix::bench::writeGeneratedCsv(path, g_rows, 1000, 100000);
    if (ss_initialize() != 0 || !(g_handle = ss_create()) || ss_load_csv(g_handle, path.c_str()) != 0) {
        std::fprintf(stderr, "could not load %s\n", path.c_str());
        std::exit(1);
    }
    g_formula = "=SUM(B2:B" + std::to_string(g_rows + 1) + ")";
}

// Hides every second data row, or shows every row again.
void hideHalf(bool hide) {
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper()->dataLock);
    auto& filter = *wrapper()->filterService;
    for (long row = 2; row <= g_rows; row += 2) {
        if (hide)
            filter.hideRow(static_cast<uint64_t>(row));
        else
            filter.showRow(static_cast<uint64_t>(row));
    }
    spreadsheet::c_api::invalidateVisibleRows(wrapper());
}

void calculateOnce(benchmark::State& state) {
    char buffer[64];
    if (ss_formula_row_calculate(g_handle, 1, buffer, sizeof buffer) != 0) state.SkipWithError("calculate failed");
    benchmark::DoNotOptimize(buffer);
}

// `filtered`: every second row hidden.
void BM_FormulaRowComputed(benchmark::State& state) {
    loadTable();
    hideHalf(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        ss_formula_row_set(g_handle, 1, g_formula.c_str());
        state.ResumeTiming();
        calculateOnce(state);
    }
    hideHalf(false);
}
BENCHMARK(BM_FormulaRowComputed)->Arg(0)->Arg(1)->ArgName("filtered")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FormulaRowCached(benchmark::State& state) {
    loadTable();
    ss_formula_row_set(g_handle, 1, g_formula.c_str());
    calculateOnce(state);
    for (auto _ : state) calculateOnce(state);
}
BENCHMARK(BM_FormulaRowCached)->Unit(benchmark::kMicrosecond);

// The same cells summed straight from the sheet, as the reference.
void BM_SheetSumReference(benchmark::State& state) {
    loadTable();
    for (auto _ : state) {
        std::shared_lock<spreadsheet::c_api::HandleLock> guard(wrapper()->dataLock);
        auto& sheet = *wrapper()->activeSheet;
        double total = 0;
        for (long row = 1; row <= g_rows; ++row)
            total += sheet.getCellValue(spreadsheet::core::types::CellAddress(static_cast<int32_t>(row), 1)).toNumber();
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_SheetSumReference)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- the whole column of a long table

constexpr uint64_t kPagedFileBytes = 104857600;

// Data row r (1-based) holds the amount (r * 7919) % 100003 - 50001.
long long amountOfRow(long long row) { return (row * 7919) % 100003 - 50001; }

// Writes the table (labels of `labelLength` characters) and answers the sum
// of its amounts.
long long writeLongTable(const std::filesystem::path& path, long rows, size_t labelLength) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    const std::string label(labelLength, 'x');
    long long total = 0;
    std::fputs("id,label,amount\n", out);
    for (long long row = 1; row <= rows; ++row) {
        total += amountOfRow(row);
        std::fprintf(out, "%lld,%s,%lld\n", row, label.c_str(), amountOfRow(row));
    }
    std::fclose(out);
    return total;
}

int runWholeColumn(long rows, bool paged) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tamborix_formula_row_whole_" + std::to_string(rows) + (paged ? "_paged" : "") + ".csv");
    // A paged table needs a file of kPagedFileBytes or more: labels alone
    // that long, when the rows are too few to get there without them.
    size_t labelLength = 1;
    if (paged && static_cast<uint64_t>(rows) * 16 < kPagedFileBytes)
        labelLength = static_cast<size_t>(kPagedFileBytes / static_cast<uint64_t>(rows)) + 1;
    const long long expected = writeLongTable(path, rows, labelLength);
    if (ss_initialize() != 0 || !(g_handle = ss_create()) || ss_load_csv(g_handle, path.c_str()) != 0) {
        std::fprintf(stderr, "could not load %s\n", path.c_str());
        return 1;
    }
    std::filesystem::remove(path);
    const int32_t mode = paged ? 1 : 0;
    if ((wrapper()->activeSheet->isPagedMode() ? 1 : 0) != mode) {
        std::fprintf(stderr, "the table is not held %s\n", paged ? "in pages" : "in memory");
        return 1;
    }
    const std::string formula = "=SUM(C2:C" + std::to_string(rows + 1) + ")";
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the current size
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    // On a machine shared with other work one run says little: the best of
    // a few, each computed anew, is the figure.
    constexpr int kRuns = 3;
    double best = 0, bestCpu = 0;
    bool exact = true;
    for (int run = 0; run < kRuns; ++run) {
        char buffer[64] = {};
        ss_formula_row_set(g_handle, 2, formula.c_str());
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpuStart = std::clock();
        const int32_t code = ss_formula_row_calculate(g_handle, 2, buffer, sizeof buffer);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        const bool right = code == 0 && std::string(buffer) == std::to_string(expected);
        exact = exact && right;
        if (run == 0 || seconds < best) best = seconds;
        if (run == 0 || cpuSeconds < bestCpu) bestCpu = cpuSeconds;
        std::printf("formula row SUM of a whole column, run %d: %.3f s (%.3f s of processor time), result %s (%s)\n",
                    run + 1, seconds, cpuSeconds, buffer, right ? "exact" : ("expected " + std::to_string(expected)).c_str());
    }
    const double growth = tamborix::bench::processMemoryMiB("VmHWM:") - before;
    std::printf("formula row SUM of a whole column: %ld rows %s: best %.3f s (best %.3f s of processor time), "
                "peak +%.1f MiB, %s\n",
                rows, paged ? "in pages" : "in memory", best, bestCpu, growth, exact ? "exact" : "NOT EXACT");
    ss_destroy(g_handle);
    g_handle = nullptr;
    return exact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        g_rows = std::atol(argv[1]);
        --argc;
        ++argv;
        argv[0] = argv[-1];
    }
    if (argc > 1 && std::strncmp(argv[1], "--whole-column", 14) == 0)
        return runWholeColumn(g_rows, std::strcmp(argv[1], "--whole-column=memory") != 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_handle) ss_destroy(g_handle);
    return 0;
}
