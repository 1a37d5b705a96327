// Cell and range exports of the C interface on a generated table of
// 1,000,000 rows and 10 columns loaded with ss_load_csv:
//   - ss_get_range_values of a 60 x 10 viewport, warm, against the data
//     service's read of the same cells plus their display texts (target:
//     at most 0.3 ms and under 5% over the service);
//   - every row once in 60-row viewports from a cold cache, also under a
//     row filter (target: at most 5 s);
//   - ss_get_cell warm (target: at most 1 us);
//   - ss_set_range_values of 10,000 x 10 cells and its undo (target: at
//     most 1 s each).
// The cell cache traces each rectangle read on standard output; run with
// standard output sent to /dev/null and read the figures on standard error.
//
// Usage: bench_c_api_cells [ROWS] [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/data_service.h"
#include "spreadsheet/services/performance/cache_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

long g_rows = 1000000;
SS_Spreadsheet* g_handle = nullptr;

SpreadsheetWrapper& wrapper() { return *static_cast<SpreadsheetWrapper*>(g_handle); }

// Ten columns: an id, two texts, three numbers, a date, a boolean, a code
// and a decimal.
void writeTable(const std::filesystem::path& path, long rows) {
    std::mt19937 random(7);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::fputs("id,name,city,count,amount,score,day,active,code,ratio\n", out);
    const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Nice", "Baku", "Riga"};
    for (long i = 0; i < rows; ++i) {
        std::fprintf(out, "%ld,name%u,%s,%u,%u,%u,2024-%02u-%02u,%s,C%u,%u.%02u\n", i,
                     static_cast<unsigned>(random() % 50000), cities[random() % 7],
                     static_cast<unsigned>(random() % 1000), static_cast<unsigned>(random() % 100000),
                     static_cast<unsigned>(random() % 100), static_cast<unsigned>(1 + random() % 12),
                     static_cast<unsigned>(1 + random() % 28), random() % 2 ? "true" : "false",
                     static_cast<unsigned>(random() % 500), static_cast<unsigned>(random() % 100),
                     static_cast<unsigned>(random() % 100));
    }
    std::fclose(out);
}

SS_Range viewport(int32_t top) { return SS_Range{top, 0, top + 59, 9}; }

void BM_GetRangeValuesWarm(benchmark::State& state) {
    std::vector<SS_CellValue> out(600);
    SS_Range range = viewport(500000 % static_cast<int32_t>(g_rows - 60));
    int32_t count = 0;
    ss_get_range_values(g_handle, &range, out.data(), 600, &count);
    for (auto _ : state) {
        if (ss_get_range_values(g_handle, &range, out.data(), 600, &count) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
    }
}

// The same cells read from the data service with their display texts.
void BM_DataServiceReadWarm(benchmark::State& state) {
    SS_Range range = viewport(500000 % static_cast<int32_t>(g_rows - 60));
    spreadsheet::core::types::CellRange cells(spreadsheet::core::types::CellAddress(range.start_row, 0),
                                              spreadsheet::core::types::CellAddress(range.end_row, 9));
    std::vector<std::string> texts(600);
    for (auto _ : state) {
        std::shared_lock<spreadsheet::c_api::HandleLock> guard(wrapper().dataLock);
        auto values = wrapper().dataService->getRangeValues(cells);
        const auto& list = values.value();
        for (size_t i = 0; i < list.size(); ++i) texts[i] = list[i].toString();
        benchmark::DoNotOptimize(texts.data());
    }
}

void BM_GetCellWarm(benchmark::State& state) {
    SS_CellValue value;
    ss_get_cell(g_handle, 1000, 3, &value);
    for (auto _ : state) {
        ss_get_cell(g_handle, 1000, 3, &value);
        benchmark::DoNotOptimize(value);
    }
}

// Every row once in 60-row viewports, starting from an empty cache.
double scrollWholeTable() {
    wrapper().cellCache->clear();
    std::vector<SS_CellValue> out(600);
    int32_t count = 0;
    auto start = Clock::now();
    for (long top = 0; top < g_rows; top += 60) {
        SS_Range range{static_cast<int32_t>(top), 0, static_cast<int32_t>(std::min(top + 59, g_rows - 1)), 9};
        if (ss_get_range_values(g_handle, &range, out.data(), 600, &count) != 0) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ScrollEveryRowCold(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(scrollWholeTable());
}

// The same under a row filter that shows every other row.
void BM_ScrollEveryRowColdFiltered(benchmark::State& state) {
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper().dataLock);
        for (long row = 0; row < g_rows; row += 2) wrapper().collectionRows[static_cast<uint64_t>(row)] = true;
        wrapper().collectionFilterActive = true;
        spreadsheet::c_api::reapplyRowFilters(&wrapper());
    }
    for (auto _ : state) state.SetIterationTime(scrollWholeTable());
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper().dataLock);
    wrapper().collectionFilterActive = false;
    wrapper().collectionRows.clear();
    spreadsheet::c_api::reapplyRowFilters(&wrapper());
}

// 10,000 x 10 cells pasted, then undone; each timed on its own.
void BM_SetRangeValues(benchmark::State& state) {
    const int32_t rows = 10000;
    std::vector<SS_CellValue> values(static_cast<size_t>(rows) * 10);
    for (size_t i = 0; i < values.size(); ++i) {
        std::memset(&values[i], 0, sizeof values[i]);
        values[i].type = i % 2 ? SS_VALUE_NUMBER : SS_VALUE_TEXT;
        values[i].number = double(i);
        std::snprintf(values[i].text, sizeof values[i].text, "pasted%zu", i);
    }
    SS_Range range{100000, 0, 100000 + rows - 1, 9};
    double undoSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (ss_set_range_values(g_handle, &range, values.data(), int32_t(values.size())) != 0)
            state.SkipWithError(ss_get_last_error(g_handle));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        auto undoStart = Clock::now();
        if (ss_undo(g_handle) != 0) state.SkipWithError(ss_get_last_error(g_handle));
        undoSeconds = std::chrono::duration<double>(Clock::now() - undoStart).count();
    }
    state.counters["undo_s"] = undoSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        g_rows = std::atol(argv[1]);
        for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
        --argc;
    }
    auto dir = std::filesystem::temp_directory_path() / "tamborix_bench_c_api_cells";
    std::filesystem::create_directories(dir);
    auto path = dir / "table.csv";
    writeTable(path, g_rows);
    if (ss_initialize() != 0 || !(g_handle = ss_create())) return 1;
    auto start = Clock::now();
    if (ss_load_csv(g_handle, path.c_str()) != 0) {
        std::fprintf(stderr, "load failed: %s\n", ss_get_last_error(g_handle));
        return 1;
    }
    std::fprintf(stderr, "loaded %ld rows x 10 columns in %.2f s\n", g_rows,
                 std::chrono::duration<double>(Clock::now() - start).count());

    benchmark::RegisterBenchmark("ss_get_range_values/60x10/warm", BM_GetRangeValuesWarm)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("data_service_read_with_texts/60x10/warm", BM_DataServiceReadWarm)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ss_get_cell/warm", BM_GetCellWarm)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("ss_get_range_values/every_row/cold", BM_ScrollEveryRowCold)
        ->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ss_get_range_values/every_row/cold/filtered", BM_ScrollEveryRowColdFiltered)
        ->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ss_set_range_values/10000x10", BM_SetRangeValues)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    // Figures go to standard error so that the cache's traces can be dropped.
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ss_destroy(g_handle);
    ss_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
