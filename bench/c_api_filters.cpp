// Row filters through the C interface on a generated 1,000,000-row table
// (timestamp, two integers, two short texts) loaded with ss_load_csv:
// typed patterns against the filter service's own column filter, taken in
// turn on the same table, the visible-row cache rebuild, the visible-row list, both row
// mappings and the collection filter switched on and off.
//
// The Paged benchmarks take a column filter as the window takes it on a paged
// table loaded with its indexes as the window loads it (ss_load_csv_async):
// a code column of a few hundred distinct codes filtered for one of them,
// cell by cell on the calling thread, and on a worker (ss_filter_apply_async)
// while a painter reads the table every 50 ms. Each prints the time, the
// growth of peak memory over the loaded table and the longest gap between
// the painter's reads.
//
// Usage: bench_c_api_filters [--benchmark_filter=...]; BENCH_ROWS=N shrinks
// the table; BENCH_PAGED_ROWS=N sizes the paged table (3,000,000) and
// BENCH_PAGED_ITERATIONS=N repeats each of its filters N times (2).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/filter_service.h"
#include "support/async_load.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"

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

// ---- A paged table as the window holds it.

constexpr int32_t kPagedCodeColumn = 1;

long pagedRows() {
    const char* rows = std::getenv("BENCH_PAGED_ROWS");
    return rows ? std::atol(rows) : 3'000'000;
}

// Rows of an id, a code among 676 three-letter codes, an amount and a note;
// about 45 bytes a row, so that 3,000,000 rows pass the paged threshold.
void writePagedCsv(const std::filesystem::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) std::exit(1);
    std::fprintf(out, "id,code,amount,note\n");
    unsigned long state = 12345;
    for (long r = 0; r < rows; ++r) {
        state = state * 6364136223846793005UL + 1442695040888963407UL;
        const unsigned pick = static_cast<unsigned>(state >> 33) % 676;
        std::fprintf(out, "%ld,A%c%c,%lu,note-%07ld-abcdefgh\n", r, 'A' + pick / 26, 'A' + pick % 26,
                     (state >> 20) % 100000, r % 9999999);
    }
    if (std::fclose(out) != 0) std::exit(1);
}

SS_Spreadsheet* pagedTable() {
    static SS_Spreadsheet* handle = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("tamborix_bench_paged_filters_" + std::to_string(::getpid()) + ".csv");
        writePagedCsv(path, pagedRows());
        if (ss_initialize() != 0) std::exit(1);
        SS_Spreadsheet* h = ss_create();
        tamborix::bench::LoadMilestones milestones;
        if (!h || tamborix::bench::loadAndWait(h, path.string(), 1, milestones) != 0) std::exit(1);
        std::filesystem::remove(path);
        return h;
    }();
    return handle;
}

// Forgets the peak so far: VmHWM starts again from the current figure.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reads the table every 50 ms as the window's paints do, from start to
// stop, and keeps the longest gap between two reads' ends.
class Painter {
public:
    explicit Painter(SS_Spreadsheet* h) : thread_([this, h] {
        auto last = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            SS_FilterStats stats{};
            ss_filter_get_stats(h, &stats);
            benchmark::DoNotOptimize(ss_logical_to_physical_row(h, 0));
            const auto now = std::chrono::steady_clock::now();
            longestMs_ = std::max(longestMs_, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }) {}
    double stop() {
        stop_.store(true);
        thread_.join();
        return longestMs_;
    }

private:
    std::atomic<bool> stop_{false};
    double longestMs_ = 0;
    std::thread thread_;
};

// Arg 0: the pattern applied cell by cell on the calling thread; arg 1: on
// a worker as the filter row applies it, polled every 10 ms.
void BM_PagedCodeFilter(benchmark::State& state) {
    SS_Spreadsheet* h = pagedTable();
    const bool onWorker = state.range(0) != 0;
    wrapperOf(h)->filterService->setJudgeCellByCell(!onWorker);
    double seconds = 0, growth = 0, gap = 0, cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ss_filter_clear_all(h);
        const double before = tamborix::bench::processMemoryMiB("VmRSS:");
        resetPeak();
        Painter painter(h);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = tamborix::bench::processCpuSeconds();
        if (onWorker) {
            AsyncOperation* op = nullptr;
            if (ss_filter_apply_async(h, kPagedCodeColumn, "AKQ", &op) != 0) state.SkipWithError("not started");
            while (op && !ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (op && ss_async_get_result(op) != 0) state.SkipWithError(ss_get_last_error(h));
            ss_async_destroy(op);
        } else if (ss_filter_apply_pattern(h, kPagedCodeColumn, "AKQ", false) != 0) {
            state.SkipWithError(ss_get_last_error(h));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += tamborix::bench::processCpuSeconds() - cpuStart;
        state.PauseTiming();
        gap = std::max(gap, painter.stop());
        growth = std::max(growth, tamborix::bench::processMemoryMiB("VmHWM:") - before);
        state.ResumeTiming();
    }
    SS_FilterStats stats{};
    ss_filter_get_stats(h, &stats);
    state.counters["filter_ms"] = seconds / static_cast<double>(state.iterations()) * 1000;
    // The processor time of every thread of the process meanwhile: the
    // work done, less subject to other programs than the time it took.
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations()) * 1000;
    state.counters["peak_growth_MiB"] = growth;
    state.counters["longest_gap_ms"] = gap;
    state.counters["kept"] = stats.visible_rows;
    state.counters["rows"] = static_cast<double>(pagedRows());
    wrapperOf(h)->filterService->setJudgeCellByCell(false);
    ss_filter_clear_all(h);
}

BENCHMARK(BM_PagedCodeFilter)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::getenv("BENCH_PAGED_ITERATIONS") ? std::atol(std::getenv("BENCH_PAGED_ITERATIONS")) : 2);

BENCHMARK(BM_ContainsText)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_AtLeastNumber)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_VisibleRowCacheRebuild)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GetVisibleRows)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LogicalToPhysicalWarm);
BENCHMARK(BM_PhysicalToLogical);
BENCHMARK(BM_CollectionToggle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
