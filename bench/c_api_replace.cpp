// Replace-all through the C interface on a generated flights table: one
// three-letter airport code, replaced as a whole cell wherever it is the
// origin or the destination (about 1.8% of the rows), then undone and redone;
// and on the worker, as the window's Replace All runs, every "1" of the
// first six columns (dates, carriers, flight and tail numbers, airports:
// most rows change in several of them) replaced by "Z", then undone and
// redone on the worker, while another thread reads a cell every 2 ms as a
// paint does (the longest wait of such a read is given).
// 1,000,000 rows load into memory, 3,000,000 rows (over 100 MiB) into pages.
//
// Each figure is the wall time of one call on a freshly loaded table, the
// median of three loads. On a paged table the store is then flushed, as a
// save or close does, which makes the pages the edits wrote safe on the disk
// and writes its meta file again: that too is timed.
//
// Usage: bench_c_api_replace [ROWS...] [benchmark flags]
//        (default: 1000000 3000000)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/core/platform_paths.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "support/cell_reader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 110 codes drawn evenly for origin and destination: one code is then in
// 2/110 of the rows, as a busy airport is.
constexpr int kCodes = 110;
constexpr const char* kFind = "PDX";
constexpr const char* kReplacement = "PDQ";

std::vector<std::string> airportCodes() {
    std::vector<std::string> codes{kFind};
    std::mt19937 random(11);
    while (static_cast<int>(codes.size()) < kCodes) {
        std::string code{static_cast<char>('A' + random() % 26), static_cast<char>('A' + random() % 26),
                         static_cast<char>('A' + random() % 26)};
        if (code != kFind && code != kReplacement) codes.push_back(code);
    }
    return codes;
}

// date, carrier, flight number, tail number, origin, destination, departure
// delay, distance: about 42 bytes a row.
void writeFlights(const fs::path& path, long rows) {
    const std::vector<std::string> codes = airportCodes();
    const char* carriers[] = {"AA", "DL", "UA", "WN", "AS", "B6", "NK", "F9"};
    std::mt19937 random(5);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::fputs("fl_date,carrier,flight,tail,origin,dest,dep_delay,distance\n", out);
    for (long i = 0; i < rows; ++i) {
        const long day = i * 365 / rows;
        std::fprintf(out, "2024-%02ld-%02ld,%s,%u,N%u%c%c,%s,%s,%d,%u\n", 1 + day / 31 % 12, 1 + day % 28,
                     carriers[random() % 8], static_cast<unsigned>(random() % 9000 + 100),
                     static_cast<unsigned>(random() % 900 + 100), static_cast<char>('A' + random() % 26),
                     static_cast<char>('A' + random() % 26),
                     codes[random() % kCodes].c_str(), codes[random() % kCodes].c_str(),
                     static_cast<int>(random() % 120) - 20, static_cast<unsigned>(random() % 2800 + 70));
    }
    std::fclose(out);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A table freshly loaded from the generated file of `rows` rows.
struct Table {
    SS_Spreadsheet* handle = nullptr;
    bool paged = false;

    explicit Table(long rows) {
        const fs::path path =
            spreadsheet::core::privateTempFolder() / ("tamborix_bench_replace_" + std::to_string(rows) + ".csv");
        if (!fs::exists(path)) writeFlights(path, rows);
        handle = ss_create();
        if (!handle || ss_load_csv(handle, path.c_str()) != 0) {
            std::fprintf(stderr, "load of %s failed\n", path.c_str());
            std::exit(1);
        }
        paged = static_cast<SpreadsheetWrapper*>(handle)->activeSheet->isPagedMode();
    }
    ~Table() { ss_destroy(handle); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
};

// The times of a replace, its undo and its redo, one of each a load.
struct StepTimes {
    std::vector<double> replace, undo, redo;
};

// The counters both benchmarks give: the cells replaced, the store, and
// the median time of each step.
void countSteps(benchmark::State& state, int count, bool paged, const StepTimes& times) {
    state.counters["cells"] = count;
    state.counters["paged"] = paged ? 1 : 0;
    state.counters["replace_s"] = median(times.replace);
    state.counters["undo_s"] = median(times.undo);
    state.counters["redo_s"] = median(times.redo);
}

// On a table just loaded, as a user meets it: the replace (the figure), its
// undo and its redo, each timed alone.
void BM_ReplaceAllWholeCell(benchmark::State& state) {
    SS_SearchOptions opts{};
    opts.match_entire_cell = true;
    opts.search_range = {-1, -1, -1, -1};
    int count = 0;
    bool paged = false;
    StepTimes times;
    std::vector<double> flush;
    for (auto _ : state) {
        state.PauseTiming();
        auto t = std::make_unique<Table>(state.range(0));
        paged = t->paged;
        state.ResumeTiming();
        auto start = Clock::now();
        if (ss_replace_all(t->handle, kFind, kReplacement, &opts, &count) != 0) state.SkipWithError("replace");
        times.replace.push_back(secondsSince(start));
        start = Clock::now();
        if (ss_undo(t->handle) != 0) state.SkipWithError("undo");
        times.undo.push_back(secondsSince(start));
        start = Clock::now();
        if (ss_redo(t->handle) != 0) state.SkipWithError("redo");
        times.redo.push_back(secondsSince(start));
        if (paged) {
            start = Clock::now();
            static_cast<SpreadsheetWrapper*>(t->handle)->activeSheet->getPagedStorage()->flush();
            flush.push_back(secondsSince(start));
        }
        state.SetIterationTime(times.replace.back());
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    countSteps(state, count, paged, times);
    if (paged) state.counters["flush_s"] = median(flush);
}

// Replace All on the worker over six columns, its undo and its redo on
// the worker, with a paint's reads meanwhile.
void BM_ReplaceAllOverColumnsOnTheWorker(benchmark::State& state) {
    SS_SearchOptions opts{};
    opts.search_values = true;
    opts.match_case = true;
    opts.search_range = {0, 0, -1, 5};
    int32_t count = 0;
    bool paged = false;
    double waitMs = 0;
    StepTimes times;
    // Waits for the step's end; its time goes to `times`.
    const auto finish = [&](AsyncOperation* op, Clock::time_point began, std::vector<double>& times) {
        while (ss_async_is_complete(op) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        times.push_back(secondsSince(began));
        if (ss_async_get_result(op) != 0) state.SkipWithError("step failed");
    };
    for (auto _ : state) {
        state.PauseTiming();
        auto t = std::make_unique<Table>(state.range(0));
        paged = t->paged;
        auto reader = std::make_unique<tamborix::bench::CellReader>(t->handle, static_cast<int32_t>(state.range(0) / 2),
                                                                    0, std::chrono::milliseconds(2));
        reader->takeLongest();
        state.ResumeTiming();
        AsyncOperation* op = nullptr;
        auto began = Clock::now();
        if (ss_replace_all_async(t->handle, "1", "Z", &opts, nullptr, nullptr, &op) != 0) state.SkipWithError("replace");
        finish(op, began, times.replace);
        count = ss_async_get_replace_count(op);
        ss_async_destroy(op);
        state.SetIterationTime(times.replace.back());
        began = Clock::now();
        if (ss_undo_async(t->handle, &op) != 0) state.SkipWithError("undo");
        finish(op, began, times.undo);
        ss_async_destroy(op);
        began = Clock::now();
        if (ss_redo_async(t->handle, &op) != 0) state.SkipWithError("redo");
        finish(op, began, times.redo);
        ss_async_destroy(op);
        waitMs = std::max(waitMs, reader->takeLongest());
        state.PauseTiming();
        reader.reset();
        t.reset();
        state.ResumeTiming();
    }
    countSteps(state, count, paged, times);
    state.counters["read_wait_ms"] = waitMs;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            sizes.push_back(std::atol(argv[i]));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (sizes.empty()) sizes = {1000000, 3000000};
    if (ss_initialize() != 0) return 1;
    auto* bench = benchmark::RegisterBenchmark("BM_ReplaceAllWholeCell", BM_ReplaceAllWholeCell);
    for (long rows : sizes) bench->Arg(rows);
    bench->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    auto* worker = benchmark::RegisterBenchmark("BM_ReplaceAllOverColumnsOnTheWorker", BM_ReplaceAllOverColumnsOnTheWorker);
    for (long rows : sizes) worker->Arg(rows);
    worker->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
