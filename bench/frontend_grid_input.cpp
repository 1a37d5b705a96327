// Grid input over the 1,000,000-row x 20-column benchmark table (headless,
// 1920 x 1080 DIP):
//  - a character typed into a filter box and the repaint after it (typing
//    does not filter; target: median <= 8 ms);
//  - Enter in a filter box to the first frame showing the filtered rows: the
//    total, and the grid's own part (row maps, scrollbars, visible-range
//    load, paint; target: median <= 60 ms);
//  - Ctrl+A, and the repaint after it (target: the 8 ms of a warm repaint).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "grid/filter_row.h"
#include "grid/grid_input.h"
#include "grid/grid_scrollbars.h"
#include "platform/input.h"
#include "support/grid_bench_view.h"

namespace {

using namespace grid_bench;

void ActivateBox(ExcelGrid* grid, int column) {
    grid->filtersVisible = 1;
    grid->activeFilterColumn = column;
    grid->filterCaret = 0;
    grid->filterSelAnchor = grid->filterSelEnd = -1;
}

void BM_FilterBoxTypingRepaint(benchmark::State& state) {
    View view(96.0f);
    ActivateBox(view.grid, 0);
    view.Warm();
    std::vector<double> ms;
    const char16_t typed[] = u"item12";
    int i = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        Grid_OnChar(view.grid, typed[i % 6], nullptr);
        view.Paint();
        ms.push_back(Ms(Clock::now() - start));
        // Keep the box's text short: start over after six characters.
        if (++i % 6 == 0) {
            delete[] view.grid->filterTexts[0];
            view.grid->filterTexts[0] = nullptr;
            view.grid->filterCaret = 0;
        }
    }
    state.counters["median_ms"] = Median(ms);
}
BENCHMARK(BM_FilterBoxTypingRepaint)->Unit(benchmark::kMillisecond);

void BM_FilterEnterToFirstFrame(benchmark::State& state) {
    View view(96.0f);
    view.Warm();
    GridContentRect content = Grid_GetContentRect(view.grid, kWidth, kHeight);
    std::vector<double> totalMs, gridMs;
    for (auto _ : state) {
        ActivateBox(view.grid, 0);
        delete[] view.grid->filterTexts[0];
        view.grid->filterTexts[0] = new WCHAR[8]{u'i', u't', u'e', u'm', u'1', u'2', u'%', 0};
        auto start = Clock::now();
        Grid_OnKeyDown(view.grid, VK_RETURN, nullptr);
        view.grid->lastUpdateTick = 0;
        UpdateViewportCache(view.grid, content.width, content.height);
        view.Paint();
        totalMs.push_back(Ms(Clock::now() - start));
        // The grid's own part again with the engine's filter in place.
        auto gridStart = Clock::now();
        UpdateRowMapping(view.grid);
        UpdateD2DScrollbars(view.grid, kWidth, kHeight);
        InvalidateViewportCache(view.grid);
        view.grid->lastUpdateTick = 0;
        UpdateViewportCache(view.grid, content.width, content.height);
        view.Paint();
        gridMs.push_back(Ms(Clock::now() - gridStart));
        state.counters["rows_shown"] = Grid_GetLogicalRowCount(view.grid);
        state.PauseTiming();
        ss_filter_clear_all(view.grid->spreadsheet->handle);
        UpdateRowMapping(view.grid);
        state.ResumeTiming();
    }
    state.counters["total_median_ms"] = Median(totalMs);
    state.counters["grid_median_ms"] = Median(gridMs);
}
BENCHMARK(BM_FilterEnterToFirstFrame)->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_SelectAllThenRepaint(benchmark::State& state) {
    View view(96.0f);
    view.Warm();
    std::vector<double> selectMs, repaintMs;
    for (auto _ : state) {
        auto start = Clock::now();
        SelectAll(view.grid);
        selectMs.push_back(Ms(Clock::now() - start));
        auto paintStart = Clock::now();
        view.Paint();
        repaintMs.push_back(Ms(Clock::now() - paintStart));
        state.PauseTiming();
        Grid_ClearSelection(view.grid);
        state.ResumeTiming();
    }
    state.counters["select_all_median_ms"] = Median(selectMs);
    state.counters["repaint_median_ms"] = Median(repaintMs);
}
BENCHMARK(BM_SelectAllThenRepaint)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return grid_bench::RunHeadlessBenchmarks(argc, argv); }
