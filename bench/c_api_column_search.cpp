// The search box's "Search" path through the C interface on a generated
// table of 1,000,000 rows x 5 columns, loaded as the front end loads it
// (ss_load_csv_async with every column indexed, disk-paged when the file is
// past the paged threshold) and with the searched column's basic index:
//   ss_find_in_column, whole-cell and case-insensitive, at most 500 results,
//   for a rare value (10 hits) and a common one (over 500 hits), next to the
//   engine's find over the whole sheet (what the export ran before it searched
//   the one column only), so the two compare as a ratio in one run.
//
// Usage: bench_c_api_column_search [ROWS] [benchmark flags]   (default 1,000,000)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/services/search/search_engine.h"

namespace {

namespace fs = std::filesystem;
using spreadsheet::c_api::HandleLock;

long gRows = 1000000;
constexpr int kMax = 500;
constexpr int kColumn = 1;
constexpr const char* kFiller = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor";

// id, name (100,000 distinct: each 10 times), amount, city (50 distinct) and
// a long note, so that 1,000,000 rows pass the 100 MB paged threshold.
void writeTable(const fs::path& path) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::fputs("id,name,amount,city,note\n", out);
    for (long i = 0; i < gRows; ++i)
        std::fprintf(out, "%ld,Name%ld,%ld.25,city%ld,note %ld %s\n", i, i % 100000, (i * 37) % 100000, i % 50, i % 997,
                     kFiller);
    std::fclose(out);
}

struct Table {
    SS_Spreadsheet* handle = nullptr;
    SpreadsheetWrapper* wrapper = nullptr;
    int storageMode = -1;

    Table() {
        const fs::path path =
            fs::temp_directory_path() / ("tamborix_bench_column_search_v2_" + std::to_string(gRows) + ".csv");
        if (!fs::exists(path)) writeTable(path);
        if (ss_initialize() != 0) std::exit(1);
        handle = ss_create();
        SS_CSVLoadParams params{};
        const std::string file = path.string();
        params.file_path = file.c_str();
        params.flags = 1;
        AsyncOperation* op = nullptr;
        if (!handle || ss_load_csv_async(handle, &params, &op) != 0) {
            std::fprintf(stderr, "load failed\n");
            std::exit(1);
        }
        while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ss_async_get_result(op) != 0) {
            std::fprintf(stderr, "load failed\n");
            std::exit(1);
        }
        ss_async_destroy(op);
        for (int column : {kColumn, 3}) {
            if (ss_has_column_index(handle, column) != 1 && ss_build_basic_index_column(handle, column) != 0) {
                std::fprintf(stderr, "index build failed\n");
                std::exit(1);
            }
        }
        storageMode = ss_get_storage_mode(handle);
        wrapper = static_cast<SpreadsheetWrapper*>(handle);
    }
};

Table& table() {
    static Table instance;
    return instance;
}

SS_SearchOptions wholeCell(int column) {
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, column, -1, column};
    return options;
}

// Arg 0: a rare name (10 hits in column 1); arg 1: a common city (20,000 hits
// in column 3, capped at 500).
int columnOf(const benchmark::State& state) { return state.range(0) ? 3 : kColumn; }
const char* queryOf(const benchmark::State& state) { return state.range(0) ? "CITY7" : "name4321"; }

void BM_FindInColumn(benchmark::State& state) {
    Table& t = table();
    std::vector<SS_SearchResult> out(kMax);
    const int column = columnOf(state);
    const SS_SearchOptions options = wholeCell(column);
    const char* text = queryOf(state);
    int count = 0;
    for (auto _ : state) {
        if (ss_find_in_column(t.handle, text, column, &options, out.data(), kMax, &count) != 0)
            state.SkipWithError("find");
    }
    state.counters["results"] = count;
    state.counters["paged"] = t.storageMode;
}

// The engine's find over the whole sheet: what ss_find_in_column used to run
// before keeping the hits of its column.
void BM_EngineFindWholeSheet(benchmark::State& state) {
    Table& t = table();
    const std::string text = queryOf(state);
    size_t hits = 0;
    for (auto _ : state) {
        std::shared_lock<HandleLock> guard(t.wrapper->dataLock);
        hits = t.wrapper->searchEngine->find(text, false, true).size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

}  // namespace

BENCHMARK(BM_FindInColumn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineFindWholeSheet)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        gRows = std::atol(argv[1]);
        --argc;
        ++argv;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
