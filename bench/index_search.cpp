// Column indexes and the search engine on a 1,000,000-row, 5-column sheet:
// the time and memory of building every column's basic index, and finds of a
// rare text as a whole cell and as a prefix pattern, through the indexes and
// by reading every cell.
//
// Usage: bench_index_search [rows] [benchmark flags]    (rows default 1000000)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "support/process_stats.h"

using namespace spreadsheet;
using core::types::CellAddress;
using core::types::CellValue;
using services::indexing::AsyncIndexManagerAdapter;
using services::search::SearchEngine;
using Clock = std::chrono::steady_clock;

namespace {

// No other city starts with "Zanzi", so both the exact and the prefix find should give one hit.
constexpr const char* kRareText = "Zanzibar Quay";
// Must match the number of columns fillSheet writes, as buildIndexes walks columns 0 to 4 by it.
constexpr int32_t kColumns = 5;

std::unique_ptr<storage::Sheet> sheet;
std::shared_ptr<AsyncIndexManagerAdapter> indexes;

// Columns: a name, a city, an amount, a date and a short code; the rare
// text sits once in the city column.
void fillSheet(int32_t rows) {
    // The remainders used below (8, 6 and 8) are the lengths of these three arrays; a changed list
    // needs its remainder changed too.
    static const char* first[] = {"Anna", "Boris", "Clara", "Dmitri", "Elena", "Fedor", "Galina", "Ivan"};
    static const char* last[] = {"Ivanova", "Petrov", "Smirnova", "Kuznetsov", "Popova", "Volkov"};
    static const char* cities[] = {"Moscow", "Kazan", "Samara", "Omsk", "Perm", "Tver", "Ufa", "Sochi"};
    std::mt19937_64 random(42);
    sheet = std::make_unique<storage::Sheet>("Bench");
    sheet->setAutoIndexing(false);
    for (int32_t r = 0; r < rows; ++r) {
        sheet->setCellValue(CellAddress(r, 0),
                            CellValue::fromText(std::string(first[random() % 8]) + " " + last[random() % 6]));
        // With 1,000,000 rows the rare text lands in row 777777. The product is formed first, so
        // rows * 7 must fit in 32 bits. Other cities get a number, as in "Kazan 217", which makes
        // up to 4000 different texts.
        const std::string city = r == rows * 7 / 9 ? kRareText : std::string(cities[random() % 8]) + " " + std::to_string(random() % 500);
        sheet->setCellValue(CellAddress(r, 1), CellValue::fromText(city));
        sheet->setCellValue(CellAddress(r, 2), CellValue::fromNumberFormatted(static_cast<double>(random() % 100000) / 100.0));
        // Days stop at 28, so every combination is a real date, February included.
        sheet->setCellValue(CellAddress(r, 3), CellValue::fromDate({2000 + static_cast<int32_t>(random() % 25),
                                                                     1 + static_cast<int32_t>(random() % 12),
                                                                     1 + static_cast<int32_t>(random() % 28)}));
        sheet->setCellValue(CellAddress(r, 4), CellValue::fromText("C" + std::to_string(random() % 90000)));
    }
}

// Needs the filled sheet. Memory is first read after the filling, so the growth leaves out the
// cells already stored.
void buildIndexes() {
    indexes = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet->getIndexManager());
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    const auto start = Clock::now();
    // Fetching each column's values from the sheet is part of the measured time.
    for (int32_t c = 0; c < kColumns; ++c) indexes->buildIndex(static_cast<uint64_t>(c), sheet->getColumnValues(c), 4);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double after = tamborix::bench::processMemoryMiB("VmRSS:");
    std::printf("index build, %d columns: %.2f s, resident growth %.1f MiB\n", kColumns, seconds, after - before);
}

// Shared body of the four benchmarks. Without an index manager the engine reads every cell, so the
// same query can be timed both ways. The engine is created before the loop and is not timed.
void findWith(benchmark::State& state, bool indexed, const char* query, bool entireCell) {
    SearchEngine engine(*sheet, indexed ? std::shared_ptr<services::indexing::IIndexManager>(indexes) : nullptr);
    size_t found = 0;
    for (auto _ : state) {
        const auto hits = engine.find(query, false, entireCell);
        found = hits.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(found);
}

void BM_ExactFindIndexed(benchmark::State& state) { findWith(state, true, kRareText, true); }
void BM_ExactFindScan(benchmark::State& state) { findWith(state, false, kRareText, true); }
// The lower-case pattern can only reach "Zanzibar Quay" where letter case is ignored.
void BM_PrefixFindIndexed(benchmark::State& state) { findWith(state, true, "zanzi%", false); }
void BM_PrefixFindScan(benchmark::State& state) { findWith(state, false, "zanzi%", false); }

}  // namespace

// Process CPU time counts the work of all threads, so a find spread over several threads shows its
// full cost beside the elapsed time.
BENCHMARK(BM_ExactFindIndexed)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ExactFindScan)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PrefixFindIndexed)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PrefixFindScan)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv) {
    int32_t rows = 1000000;
    // Only a leading argument without a dash is taken as the row count; it is removed before the
    // library parses the rest.
    if (argc > 1 && argv[1][0] != '-') {
        rows = std::atoi(argv[1]);
        --argc;
        ++argv;
    }
    fillSheet(rows);
    // Must come before the benchmarks: with a null index manager the indexed cases would read
    // every cell like the scans.
    buildIndexes();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
