// Row filters through the C interface on a generated 1,000,000-row table
// (timestamp, two integers, two short texts) loaded with ss_load_csv:
// typed patterns against the filter service's own column filter, taken in
// turn on the same table, the visible-row cache rebuild, the visible-row list, both row
// mappings and the collection filter switched on and off.
//
// Usage: bench_c_api_filters [--benchmark_filter=...]; BENCH_ROWS=N shrinks
// the table.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/filter_service.h"
#include "support/generated_csv.h"

namespace {

using spreadsheet::core::services::FilterCriteria;
using spreadsheet::core::services::FilterType;
using spreadsheet::core::types::CellValue;

constexpr int32_t kCountColumn = 1;  // integers below 1,000
constexpr int32_t kCodeColumn = 3;   // texts such as "QK123"

long tableRows() {
    const char* rows = std::getenv("BENCH_ROWS");
    return rows ? std::atol(rows) : 1'000'000;
}

// The loaded table, shared by every benchmark of the run.
SS_Spreadsheet* table() {
    static SS_Spreadsheet* handle = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("tamborix_bench_c_api_filters_" + std::to_string(::getpid()) + ".csv");
        tamborix::bench::writeGeneratedCsv(path, tableRows(), 1000, 100000);
        if (ss_initialize() != 0) std::exit(1);
        SS_Spreadsheet* h = ss_create();
        if (!h || ss_load_csv(h, path.c_str()) != 0) std::exit(1);
        std::filesystem::remove(path);
        return h;
    }();
    return handle;
}

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* h) { return static_cast<SpreadsheetWrapper*>(h); }

// The pattern through the interface and the same condition handed straight
// to the filter service, taken in turn on the same table so that both meet
// the same state; the counters give each one's mean and the interface's
// overhead in percent.
void patternAgainstService(benchmark::State& state, int32_t column, const char* pattern, FilterCriteria criteria) {
    using Clock = std::chrono::steady_clock;
    SS_Spreadsheet* h = table();
    ss_filter_clear_all(h);
    auto& service = *wrapperOf(h)->filterService;
    double interfaceSeconds = 0, serviceSeconds = 0;
    bool interfaceFirst = true;
    auto timed = [](auto&& run) {
        auto start = Clock::now();
        run();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto viaInterface = [&] {
        if (ss_filter_apply_pattern(h, column, pattern, false) != 0) state.SkipWithError(ss_get_last_error(h));
    };
    auto viaService = [&] {
        if (!service.setColumnFilter(static_cast<uint64_t>(column), criteria).isOk()) state.SkipWithError("refused");
    };
    for (auto _ : state) {
        // Taken in alternating order, so that neither always meets the
        // other's leftovers.
        if (interfaceFirst) {
            interfaceSeconds += timed(viaInterface);
            serviceSeconds += timed(viaService);
        } else {
            serviceSeconds += timed(viaService);
            interfaceSeconds += timed(viaInterface);
        }
        interfaceFirst = !interfaceFirst;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["interface_ms"] = interfaceSeconds / n * 1000;
    state.counters["service_ms"] = serviceSeconds / n * 1000;
    state.counters["overhead_pct"] = (interfaceSeconds / serviceSeconds - 1) * 100;
    SS_FilterStats stats{};
    ss_filter_get_stats(h, &stats);
    state.counters["visible"] = stats.visible_rows;
    ss_filter_clear_all(h);
}

void BM_ContainsText(benchmark::State& state) {
    patternAgainstService(state, kCodeColumn, "%ab%",
                          FilterCriteria{FilterType::Contains, {CellValue::fromText("ab")}, "", true});
}
void BM_AtLeastNumber(benchmark::State& state) {
    patternAgainstService(state, kCountColumn, ">=500",
                          FilterCriteria{FilterType::GreaterOrEqual, {CellValue::fromNumberFormatted(500)}, "", true});
}

// Half the rows visible, for the list and mapping benchmarks.
void halfVisible(SS_Spreadsheet* h) {
    ss_filter_clear_all(h);
    ss_filter_apply_pattern(h, kCountColumn, ">=500", false);
}

void BM_VisibleRowCacheRebuild(benchmark::State& state) {
    SS_Spreadsheet* h = table();
    halfVisible(h);
    SpreadsheetWrapper* w = wrapperOf(h);
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::unique_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
            spreadsheet::c_api::invalidateVisibleRows(w);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(ss_logical_to_physical_row(h, 0));
    }
}

void BM_GetVisibleRows(benchmark::State& state) {
    SS_Spreadsheet* h = table();
    halfVisible(h);
    std::vector<int32_t> rows(static_cast<size_t>(tableRows()) + 1);
    int32_t count = 0;
    for (auto _ : state) {
        ss_get_visible_rows(h, rows.data(), static_cast<int32_t>(rows.size()), &count);
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows"] = count;
}

void BM_LogicalToPhysicalWarm(benchmark::State& state) {
    SS_Spreadsheet* h = table();
    halfVisible(h);
    int32_t logical = 0;
    ss_logical_to_physical_row(h, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ss_logical_to_physical_row(h, logical));
        logical = (logical + 7919) % 400000;
    }
}

void BM_PhysicalToLogical(benchmark::State& state) {
    SS_Spreadsheet* h = table();
    halfVisible(h);
    int32_t physical = 0;
    ss_physical_to_logical_row(h, 0);
    const int32_t rows = static_cast<int32_t>(tableRows());
    for (auto _ : state) {
        benchmark::DoNotOptimize(ss_physical_to_logical_row(h, physical));
        physical = (physical + 7919) % rows;
    }
}

// A collection of 1,000 rows spread over the table, switched on and off.
void BM_CollectionToggle(benchmark::State& state) {
    SS_Spreadsheet* h = table();
    ss_filter_clear_all(h);
    ss_collection_toggle_filter(h, false);
    ss_collection_clear(h);
    std::vector<int32_t> rows;
    const long step = std::max(1L, tableRows() / 1000);
    for (long r = 1; r <= tableRows() && rows.size() < 1000; r += step) rows.push_back(static_cast<int32_t>(r));
    ss_select_rows(h, rows.data(), static_cast<int32_t>(rows.size()));
    ss_collection_add_selected(h);
    const bool on = state.range(0) != 0;
    for (auto _ : state) {
        if (!on) {
            state.PauseTiming();
            ss_collection_toggle_filter(h, true);
            state.ResumeTiming();
        }
        ss_collection_toggle_filter(h, on);
        if (on) {
            state.PauseTiming();
            ss_collection_toggle_filter(h, false);
            state.ResumeTiming();
        }
    }
    state.counters["collected"] = static_cast<double>(ss_collection_size(h));
    ss_collection_clear(h);
}

BENCHMARK(BM_ContainsText)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_AtLeastNumber)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_VisibleRowCacheRebuild)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GetVisibleRows)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LogicalToPhysicalWarm);
BENCHMARK(BM_PhysicalToLogical);
BENCHMARK(BM_CollectionToggle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
