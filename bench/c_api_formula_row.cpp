// The formula row over a generated 1,000,000-row, 5-column table:
// ss_formula_row_calculate of =SUM(B2:B1000001) computed (target at most
// 0.2 s) and answered from the cache (target at most 10 µs), with and without
// a filter hiding every second row, beside the engine's own sum of the same
// cells read one by one.
//
// Usage: bench_c_api_formula_row [ROWS] [google benchmark flags]
// The aggregate's trace lines go to standard output; pass
// --benchmark_out=FILE to keep the figures apart from them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/storage/sheet.h"
#include "support/generated_csv.h"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        g_rows = std::atol(argv[1]);
        --argc;
        ++argv;
        argv[0] = argv[-1];
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_handle) ss_destroy(g_handle);
    return 0;
}
