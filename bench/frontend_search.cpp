// The search box over the 1,000,000-row x 20-column benchmark table
// (headless, 1920 x 1080 DIP), UI-thread time only:
//  - taking the results of a finished "Search All" with 10,000 hits (row
//    conversion, selection, highlights, scroll; target: median <= 30 ms);
//  - a "Search" of an indexed text column (target: median <= 50 ms), and the
//    first "Search" of a column without index, which builds it first;
//  - a keystroke in an input holding 100,000 characters and the box's
//    repaint (target: median <= 16 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "grid/grid_animations.h"
#include "panels/search_box.h"
#include "platform/input.h"
#include "panels/search_execution.h"
#include "support/grid_bench_view.h"

namespace {

using namespace grid_bench;

constexpr int kNeedleColumn = 8;
constexpr int kNeedleStride = 100;  // 10,000 hits over 1,000,000 rows

// Column 8 holds "needle" on every 100th row (once per process).
void PlantNeedles(SS_Spreadsheet* handle) {
    static bool planted = [&] {
        for (int r = 0; r < kRows; r += kNeedleStride) ss_set_cell_text(handle, r, kNeedleColumn, "needle");
        return true;
    }();
    (void)planted;
}

void Open(View& view, int column, const char16_t* text) {
    OpenSearchBox(view.grid);
    SetSearchColumn(view.grid, column);
    TextField_SetText(view.grid->searchBox.searchInput, text);
}

void BM_SearchAllCompletion(benchmark::State& state) {
    View view(96.0f);
    view.Warm();
    PlantNeedles(view.grid->spreadsheet->handle);
    Open(view, kNeedleColumn, u"needle");
    std::vector<double> ms;
    int results = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SearchAll(view.grid);
        while (view.grid->searchBox.asyncSearchHandle && !ss_async_is_complete(view.grid->searchBox.asyncSearchHandle))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        AnimationSystem_Cleanup(view.grid);
        AnimationSystem_Init(view.grid);
        view.grid->scrollX = view.grid->scrollY = 0;
        state.ResumeTiming();
        auto start = Clock::now();
        OnAsyncSearchComplete(view.grid);
        ms.push_back(Ms(Clock::now() - start));
        results = view.grid->searchBox.searchResultsCount;
    }
    state.counters["median_ms"] = Median(ms);
    state.counters["results"] = results;
    CloseSearchBox(view.grid);
}
BENCHMARK(BM_SearchAllCompletion)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_SearchIndexedTextColumn(benchmark::State& state) {
    View view(96.0f);
    view.Warm();
    SS_Spreadsheet* handle = view.grid->spreadsheet->handle;
    if (ss_has_column_index(handle, 0) != 1) ss_build_basic_index_column(handle, 0);
    Open(view, 0, u"item12");
    const char16_t* texts[] = {u"item12", u"item345", u"item9000"};
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        TextField_SetText(view.grid->searchBox.searchInput, texts[i++ % 3]);  // a new search each time
        auto start = Clock::now();
        PerformSearch(view.grid);
        ms.push_back(Ms(Clock::now() - start));
    }
    state.counters["median_ms"] = Median(ms);
    state.counters["results"] = view.grid->searchBox.searchResultsCount;
    state.counters["indexed"] = ss_has_column_index(handle, 0);
    // Where the time goes: the engine's column search alone.
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, 0, -1, 0};
    std::vector<SS_SearchResult> found(kSearchResultLimit);
    int count = 0;
    auto start = Clock::now();
    ss_find_in_column(handle, "item4321", 0, &options, found.data(), kSearchResultLimit, &count);
    state.counters["engine_find_ms"] = Ms(Clock::now() - start);
    start = Clock::now();
    SS_Range used{};
    ss_get_used_range(handle, &used);
    state.counters["used_range_ms"] = Ms(Clock::now() - start);
    CloseSearchBox(view.grid);
}
BENCHMARK(BM_SearchIndexedTextColumn)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_FirstSearchOfUnindexedColumn(benchmark::State& state) {
    View view(96.0f);
    view.Warm();
    SS_Spreadsheet* handle = view.grid->spreadsheet->handle;
    Open(view, 16, u"item77");
    state.counters["indexed_before"] = ss_has_column_index(handle, 16);
    for (auto _ : state) PerformSearch(view.grid);
    state.counters["results"] = view.grid->searchBox.searchResultsCount;
    CloseSearchBox(view.grid);
}
BENCHMARK(BM_FirstSearchOfUnindexedColumn)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_KeystrokeInLongInput(benchmark::State& state) {
    View view(96.0f);
    view.Warm();
    Open(view, 0, std::u16string(100000, u'x').c_str());
    TextField* input = view.grid->searchBox.searchInput;
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        OnSearchBoxChar(view.grid, u'y');
        view.target->BeginDraw();
        DrawSearchBox(view.target, view.grid);
        view.target->EndDraw();
        ms.push_back(Ms(Clock::now() - start));
        state.PauseTiming();
        TextField_OnKeyDown(input, VK_BACK);
        state.ResumeTiming();
    }
    state.counters["median_ms"] = Median(ms);
    CloseSearchBox(view.grid);
}
BENCHMARK(BM_KeystrokeInLongInput)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
