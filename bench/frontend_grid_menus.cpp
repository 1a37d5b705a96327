// The grid's menus over the 1,000,000-row x 20-column benchmark table
// (headless, 1920 x 1080 DIP), every row selected by Ctrl+A:
//  - opening the row-header menu, which counts the selected rows (target:
//    median <= 16 ms, one frame), without a filter (one whole-row range) and
//    under a filter that keeps about a tenth of the rows (a range per row);
//  - the same count asked row by row with ss_is_row_selected over the first
//    10,000 rows, for comparison: the counters give the ratio per row.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "grid/context_menu.h"
#include "grid/grid_input.h"
#include "support/grid_bench_view.h"

namespace {

using namespace grid_bench;

void RowMenuOpen(benchmark::State& state, bool filtered) {
    View view(96.0f);
    SS_Spreadsheet* handle = view.grid->spreadsheet->handle;
    if (filtered) {
        ss_filter_apply_pattern(handle, 0, "item1%", false);
        UpdateRowMapping(view.grid);
    }
    view.Warm();
    SelectAll(view.grid);
    std::vector<double> ms;
    int items = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        OpenRowHeaderContextMenu(view.grid, 30, 200, 5, nullptr);
        ms.push_back(Ms(Clock::now() - start));
        items = view.grid->contextMenu.itemCount;
        CloseContextMenu(view.grid);
    }
    state.counters["median_ms"] = Median(ms);
    state.counters["selected_rows"] = ContextMenu_CountSelectedRows(view.grid);
    state.counters["items"] = items;
    // Row by row over a slice, for the per-row cost of the old way.
    constexpr int kSlice = 10000;
    auto start = Clock::now();
    int selected = 0;
    for (int r = 0; r < kSlice; ++r) {
        int32_t flag = 0;
        if (ss_is_row_selected(handle, r, &flag) == 0) selected += flag;
    }
    double sliceMs = Ms(Clock::now() - start);
    state.counters["per_row_ms_for_10k_rows"] = sliceMs;
    state.counters["per_row_rows_found"] = selected;
    Grid_ClearSelection(view.grid);
    if (filtered) {
        ss_filter_clear_all(handle);
        UpdateRowMapping(view.grid);
    }
}

void BM_RowHeaderMenuAllSelected(benchmark::State& state) { RowMenuOpen(state, false); }
BENCHMARK(BM_RowHeaderMenuAllSelected)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_RowHeaderMenuAllSelectedFiltered(benchmark::State& state) { RowMenuOpen(state, true); }
BENCHMARK(BM_RowHeaderMenuAllSelectedFiltered)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return grid_bench::RunHeadlessBenchmarks(argc, argv); }
