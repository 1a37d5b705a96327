// Index builds through the C interface on a generated table of 1,000,000 rows
// and 5 typed columns (a timestamp, two integers, two short texts), each
// compared in the same run with the work it should cost:
//   - ss_build_indexes_all_columns from an empty index cache and again from
//     the filled cache (target: the second at least twice as fast);
//   - ss_rebuild_dirty_indexes_async after one edit against that column's own
//     build (target: at most 1.1 times);
//   - ss_build_hmt_index_column_async against the manager's own fuzzy build
//     of the same values, gathering included (target: under 5% more), and how
//     long an edit and a read of a 30 x 60 rectangle take while it builds
//     (target: within 10 ms).
// The edits while the fuzzy index builds are ss_set_cell_text, the reads
// ss_get_range_values.
//
// Usage: bench_c_api_indexes [ROWS] [benchmark flags]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"
#include "support/generated_csv.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;

long rowsArgument = 1000000;
SS_Spreadsheet* handle = nullptr;
// Fastest time of each measured step, in milliseconds.
std::map<std::string, double> fastest;

constexpr int32_t kIntegerColumn = 1;
constexpr int32_t kTextColumn = 3;

SpreadsheetWrapper* wrapper() { return static_cast<SpreadsheetWrapper*>(handle); }

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void note(const std::string& name, double ms) {
    auto found = fastest.find(name);
    if (found == fastest.end() || ms < found->second) fastest[name] = ms;
}

void waitFor(AsyncOperation* op) {
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Marks the columns' indexes out of date as an edit of them does.
void markChanged(const std::vector<int32_t>& columns) {
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper()->dataLock);
    spreadsheet::c_api::afterCellsChanged(wrapper(), columns);
}

// One cell written as the cell exports write it.
void editCell(int32_t row, int32_t column, const CellValue& value) {
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper()->dataLock);
    (void)wrapper()->activeSheet->setCellValue(CellAddress(row, column), value);
    spreadsheet::c_api::afterCellsChanged(wrapper(), {column});
}

// A 30-row by 60-column rectangle read through ss_get_range_values.
void readRectangle(int32_t top) {
    static std::vector<SS_CellValue> cells(30 * 60);
    SS_Range range{top, 0, top + 29, 59};
    int32_t count = 0;
    ss_get_range_values(handle, &range, cells.data(), static_cast<int32_t>(cells.size()), &count);
    benchmark::DoNotOptimize(count);
}

void BM_BuildAllColumns(benchmark::State& state) {
    const bool fromCache = state.range(0) != 0;
    if (fromCache) {
        // One build fills the cache for the timed ones.
        markChanged({});
        ss_build_indexes_all_columns(handle);
    }
    for (auto _ : state) {
        if (!fromCache) ss_cache_clear(handle);
        markChanged({});
        auto start = Clock::now();
        if (ss_build_indexes_all_columns(handle) != 0) state.SkipWithError(ss_get_last_error(handle));
        double ms = msSince(start);
        state.SetIterationTime(ms / 1000.0);
        note(fromCache ? "build all, from cache" : "build all, cache empty", ms);
    }
    SS_IndexCacheStats stats{};
    ss_cache_get_stats(handle, &stats);
    state.counters["cache_hits"] = stats.hits;
}

void BM_ColumnOwnBuild(benchmark::State& state) {
    int64_t value = 0;
    for (auto _ : state) {
        // The same edit as before the rebuild: both pay for reading the
        // column after a write.
        editCell(5, kIntegerColumn, CellValue::fromInteger(--value));
        auto start = Clock::now();
        ss_build_basic_index_column(handle, kIntegerColumn);
        double ms = msSince(start);
        state.SetIterationTime(ms / 1000.0);
        note("column's own build", ms);
    }
}

void BM_RebuildDirtyAfterOneEdit(benchmark::State& state) {
    int64_t value = 0;
    for (auto _ : state) {
        editCell(5, kIntegerColumn, CellValue::fromInteger(++value));
        auto start = Clock::now();
        AsyncOperation* op = nullptr;
        ss_rebuild_dirty_indexes_async(handle, &op);
        waitFor(op);
        double ms = msSince(start);
        ss_async_destroy(op);
        state.SetIterationTime(ms / 1000.0);
        note("dirty rebuild after one edit", ms);
    }
    int32_t dirty = -1;
    ss_has_dirty_indexes(handle, &dirty);
    state.counters["dirty_after"] = dirty;
}

void BM_ManagerFuzzyBuild(benchmark::State& state) {
    for (auto _ : state) {
        ss_remove_hmt_index(handle, kTextColumn);
        auto start = Clock::now();
        spreadsheet::services::indexing::ColumnValues values;
        {
            std::shared_lock<spreadsheet::c_api::HandleLock> guard(wrapper()->dataLock);
            values = wrapper()->activeSheet->getColumnValues(kTextColumn);
        }
        bool built = spreadsheet::c_api::asyncAdapterOf(wrapper()->activeSheet.get())->buildHMTIndex(kTextColumn, values);
        double ms = msSince(start);
        if (!built) state.SkipWithError("fuzzy build refused");
        state.SetIterationTime(ms / 1000.0);
        note("manager's fuzzy build", ms);
    }
}

void BM_FuzzyBuildAsync(benchmark::State& state) {
    double slowestEdit = 0.0;
    double slowestRead = 0.0;
    for (auto _ : state) {
        ss_remove_hmt_index(handle, kTextColumn);
        auto start = Clock::now();
        AsyncOperation* op = nullptr;
        ss_build_hmt_index_column_async(handle, kTextColumn, &op);
        waitFor(op);
        double ms = msSince(start);
        if (ss_async_get_result(op) != 0) state.SkipWithError(ss_get_last_error(handle));
        ss_async_destroy(op);
        state.SetIterationTime(ms / 1000.0);
        note("interface's fuzzy build", ms);

        // Edits and reads while a second build runs, once its values are gathered.
        ss_remove_hmt_index(handle, kTextColumn);
        ss_build_hmt_index_column_async(handle, kTextColumn, &op);
        while (!ss_async_is_complete(op) && ss_async_get_progress(op) < 0.16f)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (int i = 0; !ss_async_is_complete(op); ++i) {
            auto edit = Clock::now();
            ss_set_cell_text(handle, 10 + i % 100, 2, std::to_string(i).c_str());
            slowestEdit = std::max(slowestEdit, msSince(edit));
            auto read = Clock::now();
            readRectangle(i % 1000);
            slowestRead = std::max(slowestRead, msSince(read));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ss_async_destroy(op);
    }
    state.counters["slowest_edit_ms"] = slowestEdit;
    state.counters["slowest_read_ms"] = slowestRead;
    note("slowest edit during fuzzy build", slowestEdit);
    note("slowest read during fuzzy build", slowestRead);
}

void printRatio(const char* what, const std::string& a, const std::string& b, const char* target) {
    if (!fastest.count(a) || !fastest.count(b)) return;
    std::printf("RESULT %s: %.1f ms vs %.1f ms = %.2fx (target %s)\n", what, fastest[a], fastest[b],
                fastest[a] / fastest[b], target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        rowsArgument = std::max(1000L, std::atol(argv[1]));
        for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
        --argc;
    }
    // A temporary folder of the run's own: the generated file and the index cache.
    fs::path folder = fs::temp_directory_path() / ("tamborix_bench_indexes_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
    fs::path csv = folder / "table.csv";
    tamborix::bench::writeGeneratedCsv(csv, rowsArgument, 1000, 100000);
    if (ss_initialize() != 0 || !(handle = ss_create()) || ss_load_csv(handle, csv.c_str()) != 0) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper()->dataLock);
        // Only the interface's rebuilds touch the indexes while measuring.
        wrapper()->activeSheet->setAutoIndexing(false);
    }
    ss_build_basic_indexes_all_columns(handle);

    auto timed = [](const char* name, auto function, int iterations) {
        return benchmark::RegisterBenchmark(name, function)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    };
    timed("BuildAllColumns", BM_BuildAllColumns, 3)->Arg(0)->Arg(1)->ArgName("from_cache");
    timed("ColumnOwnBuild", BM_ColumnOwnBuild, 5);
    timed("RebuildDirtyAfterOneEdit", BM_RebuildDirtyAfterOneEdit, 5);
    timed("ManagerFuzzyBuild", BM_ManagerFuzzyBuild, 3);
    timed("FuzzyBuildAsync", BM_FuzzyBuildAsync, 3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printRatio("build all, cache empty / from cache", "build all, cache empty", "build all, from cache", ">= 2");
    printRatio("dirty rebuild after one edit / column's own build", "dirty rebuild after one edit",
               "column's own build", "<= 1.1");
    printRatio("interface's fuzzy build / manager's", "interface's fuzzy build", "manager's fuzzy build", "< 1.05");
    for (const char* name : {"slowest edit during fuzzy build", "slowest read during fuzzy build"})
        if (fastest.count(name)) std::printf("RESULT %s: %.2f ms (target 10 ms)\n", name, fastest[name]);

    ss_destroy(handle);
    ss_shutdown();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
