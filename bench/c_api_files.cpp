// The CSV exports of the C interface on a generated table of 1,000,000 rows
// (a timestamp, two integers, two short texts):
//   ExportCsv               ss_export_csv of every row          target <= 1.5 s
//   SaveCsvVisibleHalfHidden ss_save_csv_visible, every other
//                            row hidden by the filter            target <= 1.0 s
// Usage: bench_c_api_files [ROWS] [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/filter_service.h"
#include "support/generated_csv.h"

namespace {

// Data rows to generate. main may replace it before the benchmarks run, since the table is written
// only once, at the first prepare.
long g_rows = 1000000;
std::filesystem::path g_folder;
// Null until the first prepare. Both benchmarks then share this one loaded table, and main
// destroys it.
SS_Spreadsheet* g_handle = nullptr;

// Loads the generated table once; hides every other row when asked.
void prepare(bool halfHidden) {
    // Loading waits for whichever benchmark runs first, so a run filtered to one of them still
    // gets its table, outside the timed loop.
    if (!g_handle) {
        g_folder = std::filesystem::temp_directory_path() / ("tamborix_bench_files_" + std::to_string(::getpid()));
        std::filesystem::create_directories(g_folder);
        auto csv = g_folder / "table.csv";
        tamborix::bench::writeGeneratedCsv(csv, g_rows, 1000, 100000);
        if (ss_initialize() != 0 || !(g_handle = ss_create()) || ss_load_csv(g_handle, csv.c_str()) != 0) {
            std::fprintf(stderr, "cannot load the generated table\n");
            std::exit(1);
        }
    }
    auto* wrapper = static_cast<SpreadsheetWrapper*>(g_handle);
    // Held over all the row changes and the invalidation after them, and released when prepare
    // returns, before the timed loop starts.
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    // Visits rows 1, 3, 5 and so on, so 1,000,000 rows give 500,000 hidden. Showing walks the same
    // odd rows, which undoes an earlier hide whichever benchmark ran first.
    for (long row = 1; row <= g_rows; row += 2) {
        if (halfHidden) wrapper->filterService->hideRow(static_cast<uint64_t>(row));
        else wrapper->filterService->showRow(static_cast<uint64_t>(row));
    }
    spreadsheet::c_api::invalidateVisibleRows(wrapper);
}

void ExportCsv(benchmark::State& state) {
    prepare(false);
    std::string out = (g_folder / "export.csv").string();
    for (auto _ : state)
        if (ss_export_csv(g_handle, out.c_str()) != 0) state.SkipWithError(ss_get_last_error(g_handle));
    // Size of the file left by the last iteration, as each one writes to the same path; 1048576
    // bytes count as 1.
    state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(out)) / 1048576.0;
}

void SaveCsvVisibleHalfHidden(benchmark::State& state) {
    prepare(true);
    std::string out = (g_folder / "visible.csv").string();
    for (auto _ : state)
        if (ss_save_csv_visible(g_handle, out.c_str()) != 0) state.SkipWithError(ss_get_last_error(g_handle));
    state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(out)) / 1048576.0;
}

// A fixed count of 3 keeps the library from choosing the number of exports itself.
BENCHMARK(ExportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SaveCsvVisibleHalfHidden)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        g_rows = std::atol(argv[1]);
        // Shifts the row count out before the library parses its flags: "5000
        // --benchmark_filter=X" leaves only the flag, with argc down from 3 to 2.
        for (int k = 1; k + 1 < argc; ++k) argv[k] = argv[k + 1];
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Still null when the flags selected no benchmark.
    if (g_handle) ss_destroy(g_handle);
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
    return 0;
}
