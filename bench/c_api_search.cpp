// Search and replace through the C interface on a generated table of
// 1,000,000 rows and 5 columns, each next to the engine call it wraps:
//   find-all (max 10,000) and find-in-column against SearchEngine.find,
//   without and with a row filter hiding every other row;
//   find-next stepping through cached hits (time per step);
//   fuzzy search in the indexed text column at distances 1 and 2 against the
//   index manager's fuzzySearch;
//   replace-all of 100,000 cells and its undo; the background form's
//   callbacks per 100 cells.
//
// Usage: bench_c_api_search [ROWS] [benchmark flags]   (default 1,000,000)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"

namespace {

namespace fs = std::filesystem;
using spreadsheet::c_api::HandleLock;

long gRows = 1000000;
constexpr int kMax = 10000;
// Every tenth row is tagged "hit": the replace benchmark's 100,000 cells.
constexpr int kTagEvery = 10;
constexpr int kCodeColumn = 3;
constexpr int kTagColumn = 4;

// id, name, amount, a three-character code (6,760 distinct) and a tag.
void writeTable(const fs::path& path) {
    std::mt19937 random(7);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::fputs("id,name,amount,code,tag\n", out);
    for (long i = 0; i < gRows; ++i) {
        std::fprintf(out, "%ld,name%ld,%ld,%c%c%u,%s\n", i, i % 5000, (i * 37) % 100000,
                     'A' + static_cast<char>(random() % 26), 'A' + static_cast<char>(random() % 26),
                     static_cast<unsigned>(random() % 10), i % kTagEvery == 0 ? "hit" : "miss");
    }
    std::fclose(out);
}

// The loaded table, shared by every benchmark (loaded and indexed once).
struct Table {
    SS_Spreadsheet* handle = nullptr;
    SpreadsheetWrapper* wrapper = nullptr;

    Table() {
        const fs::path path = fs::temp_directory_path() / ("tamborix_bench_search_" + std::to_string(gRows) + ".csv");
        if (!fs::exists(path)) writeTable(path);
        if (ss_initialize() != 0) std::exit(1);
        handle = ss_create();
        if (!handle || ss_load_csv(handle, path.c_str()) != 0) {
            std::fprintf(stderr, "load failed\n");
            std::exit(1);
        }
        wrapper = static_cast<SpreadsheetWrapper*>(handle);
        auto& manager = manager_();
        const auto values = wrapper->activeSheet->getColumnValues(kCodeColumn);
        manager.buildIndex(kCodeColumn, values, 2);
        manager.waitForAll();
        if (!manager.buildHMTIndex(kCodeColumn, values)) std::exit(1);
    }
    spreadsheet::services::indexing::AsyncIndexManager& manager_() {
        return spreadsheet::c_api::asyncAdapterOf(wrapper->activeSheet.get())->getAsyncManager();
    }
    // Every other row hidden (an active row collection of the even rows), or none.
    void filterHalf(bool on) {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        wrapper->collectionRows.clear();
        if (on)
            for (long row = 0; row <= gRows; row += 2) wrapper->collectionRows[static_cast<uint64_t>(row)] = true;
        wrapper->collectionFilterActive = on;
        spreadsheet::c_api::reapplyRowFilters(wrapper);
    }
};

Table& table() {
    static Table instance;
    return instance;
}

std::vector<SS_SearchResult>& buffer() {
    static std::vector<SS_SearchResult> results(kMax);
    return results;
}

// The engine's find under the reader side, as the export runs it.
void BM_EngineFind(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(state.range(0) != 0);
    size_t hits = 0;
    for (auto _ : state) {
        std::shared_lock<HandleLock> guard(t.wrapper->dataLock);
        hits = t.wrapper->searchEngine->find("name12", false, false).size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_FindAll(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(state.range(0) != 0);
    int count = 0;
    for (auto _ : state) {
        if (ss_find_all(t.handle, "name12", nullptr, buffer().data(), kMax, &count) != 0) state.SkipWithError("find");
    }
    state.counters["results"] = count;
}

void BM_FindInColumn(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(state.range(0) != 0);
    int count = 0;
    for (auto _ : state) {
        if (ss_find_in_column(t.handle, "name12", 1, nullptr, buffer().data(), kMax, &count) != 0)
            state.SkipWithError("find");
    }
    state.counters["results"] = count;
}

// 1,000 steps of find-next after the first call filled the cache.
void BM_FindNextStep(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(false);
    SS_SearchResult hit{};
    ss_find_next(t.handle, "name12", -1, -1, nullptr, &hit);
    for (auto _ : state) {
        int row = -1, col = -1;
        for (int step = 0; step < 1000; ++step) {
            if (ss_find_next(t.handle, "name12", row, col, nullptr, &hit) != 0) break;
            row = hit.row;
            col = hit.col;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}

void BM_EngineFuzzy(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(false);
    size_t hits = 0;
    for (auto _ : state) {
        std::shared_lock<HandleLock> guard(t.wrapper->dataLock);
        hits = t.manager_()
                   .fuzzySearch(kCodeColumn, "KQ7", 0.6, SS_FUZZY_MODE_BALANCED, static_cast<int32_t>(state.range(0)),
                                UINT64_MAX)
                   .size();
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_FuzzyInColumn(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(false);
    int count = 0;
    for (auto _ : state) {
        if (ss_fuzzy_search_in_column(t.handle, "KQ7", kCodeColumn, 0.6, SS_FUZZY_MODE_BALANCED,
                                      static_cast<int32_t>(state.range(0)), buffer().data(), kMax, &count) != 0)
            state.SkipWithError("fuzzy");
    }
    state.counters["results"] = count;
}

void undoLast(Table& t) {
    std::unique_lock<HandleLock> guard(t.wrapper->dataLock);
    if (!t.wrapper->historyService->undo().isOk()) std::exit(1);
    spreadsheet::c_api::afterSheetChanged(t.wrapper);
}

// Replace-all of the 100,000 tagged cells (timed) and its undo (not timed).
void BM_ReplaceAll(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(false);
    int count = 0;
    for (auto _ : state) {
        if (ss_replace_all(t.handle, "hit", "got", nullptr, &count) != 0) state.SkipWithError("replace");
        state.PauseTiming();
        undoLast(t);
        state.ResumeTiming();
    }
    state.counters["cells"] = count;
}

// The undo of that replace (timed); the replace itself is not.
void BM_ReplaceAllUndo(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(false);
    int count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (ss_replace_all(t.handle, "hit", "got", nullptr, &count) != 0) state.SkipWithError("replace");
        state.ResumeTiming();
        undoLast(t);
    }
    state.counters["cells"] = count;
}

// The background replace-all: callbacks per 100 cells.
void BM_ReplaceAllAsync(benchmark::State& state) {
    Table& t = table();
    t.filterHalf(false);
    struct Calls {
        int count = 0;
    } calls;
    int32_t replaced = 0;
    for (auto _ : state) {
        calls.count = 0;
        AsyncOperation* op = nullptr;
        auto count = [](const SS_ReplaceProgress*, void* user) { ++static_cast<Calls*>(user)->count; };
        if (ss_replace_all_async(t.handle, "hit", "got", nullptr, count, &calls, &op) != 0) {
            state.SkipWithError("start");
            break;
        }
        while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        replaced = ss_async_get_replace_count(op);
        ss_async_destroy(op);
        state.PauseTiming();
        undoLast(t);
        state.ResumeTiming();
    }
    state.counters["cells"] = replaced;
    state.counters["callbacks_per_100_cells"] = replaced > 0 ? calls.count * 100.0 / replaced : 0.0;
}

}  // namespace

BENCHMARK(BM_EngineFind)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindInColumn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindNextStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineFuzzy)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FuzzyInColumn)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplaceAll)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplaceAllUndo)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplaceAllAsync)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        gRows = std::atol(argv[1]);
        for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
