// The grid view over a 1,000,000-row x 20-column table loaded through the C
// interface, painted on a 1920 x 1080 DIP image surface (headless backend):
//  - full repaint with a warm cache at 96 and 144 DPI, also with every row
//    selected (targets: median <= 8 ms);
//  - 200 page-down steps with the real loaders: UI-thread time per step
//    (scroll, paints until the buffer arrives, cells read singly meanwhile)
//    as p99 and max (target <= 16 ms), and the time until the padded range
//    arrives (target <= 100 ms);
//  - the grid's own memory for the table (target <= 40 MB);
//  - over a 30,000,000-row table held in disk pages: full repaint with a warm
//    cache at the top and at the end of the table (target: median <= 8 ms at
//    both), and clicks on the last rows, each of which must select the row
//    drawn under it (the run fails otherwise).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "grid/grid_input.h"
#include "grid/grid_scrollbars.h"
#include "support/grid_bench_view.h"

namespace {

using namespace grid_bench;

void BM_FullRepaintWarm(benchmark::State& state) {
    View view(static_cast<float>(state.range(0)));
    SS_Range none = {-1, -1, 0, 0};
    ss_set_selection(view.grid->spreadsheet->handle, &none);
    if (state.range(1)) {
        SS_Range all = {0, 0, kRows - 1, 701};
        ss_set_selection(view.grid->spreadsheet->handle, &all);
    }
    Grid_RefreshSelectionRanges(view.grid);
    view.Warm();
    for (auto _ : state) view.Paint();
    state.SetLabel("dpi " + std::to_string(state.range(0)) + (state.range(1) ? ", every row selected" : ""));
    ss_set_selection(view.grid->spreadsheet->handle, &none);
}
BENCHMARK(BM_FullRepaintWarm)
    ->Args({96, 0})
    ->Args({144, 0})
    ->Args({96, 1})
    ->Args({144, 1})
    ->Unit(benchmark::kMillisecond);

// What a frame costs while the cache does not hold the view yet: every
// visible cell read singly from the engine (about 37 rows x 20 columns).
void BM_VisibleCellsReadSingly(benchmark::State& state) {
    View view(96.0f);
    int row = 500000;
    for (auto _ : state) {
        for (int r = row; r < row + 37; ++r)
            for (int c = 0; c < kColumns; ++c) benchmark::DoNotOptimize(GetCellValue(view.grid, c, r));
        row += 37;
    }
}
BENCHMARK(BM_VisibleCellsReadSingly)->Unit(benchmark::kMillisecond);

// Page-down steps: a page is the content height less one row.
void BM_PageDown(benchmark::State& state) {
    View view(96.0f);
    view.Warm();
    GridContentRect content = Grid_GetContentRect(view.grid, kWidth, kHeight);
    const float page = std::floor(content.height / 29.0f) * 29.0f - 29.0f;
    std::vector<double> stepMs, paddedMs;
    for (auto _ : state) {
        for (int step = 0; step < 200; ++step) {
            Grid_SetScrollPosition(view.grid, true, static_cast<int>(view.grid->scrollY + page));
            auto start = Clock::now();
            double uiMs = 0;
            bool visible = false;
            // Frames of 16 ms until the view's rows are cached and the padded range is in.
            for (int frame = 0; frame < 400; ++frame) {
                Headless_AdvanceClock(16);
                auto paintStart = Clock::now();
                view.Paint();
                double paintMs = Ms(Clock::now() - paintStart);
                int first = Grid_LogicalRowAt(view.grid, view.grid->scrollY);
                bool covered = view.grid->cacheValid && view.grid->cacheStartRow <= first &&
                               view.grid->cacheEndRow > first + 30;
                if (!visible) uiMs = std::max(uiMs, paintMs);
                if (covered) visible = true;
                if (covered && !view.grid->needsFullLoad && !view.grid->asyncActive.load()) break;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            stepMs.push_back(uiMs);
            paddedMs.push_back(Ms(Clock::now() - start));
        }
    }
    auto percentile = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    };
    state.counters["ui_p99_ms"] = percentile(stepMs, 0.99);
    state.counters["ui_max_ms"] = *std::max_element(stepMs.begin(), stepMs.end());
    state.counters["padded_p99_ms"] = percentile(paddedMs, 0.99);
    state.counters["padded_max_ms"] = *std::max_element(paddedMs.begin(), paddedMs.end());
}
BENCHMARK(BM_PageDown)->Iterations(1)->Unit(benchmark::kMillisecond);

// Clicks on the middle of each of the last whole rows in view: the row a
// click selects must be the row drawn there. An error text, empty when all hit.
std::string ClickTheLastRows(ExcelGrid* grid) {
    const GridContentRect content = Grid_GetContentRect(grid, kWidth, kHeight);
    const int rows = Grid_GetLogicalRowCount(grid);
    for (int row = rows - 1; row >= rows - 20; --row) {
        const double top = content.top + Grid_LogicalRowOffset(grid, row) - grid->scrollY;
        if (top < content.top) break;
        const float x = grid->rowHeaderWidth + 50.0f;
        const float y = static_cast<float>(top + Grid_GetLogicalRowHeight(grid, row) / 2.0);
        Grid_OnMouseDown(grid, x, y);
        OnColumnHeaderClick(grid, x, y);
        int column = -1, selected = -1;
        if (!Grid_GetCurrentCell(grid, &column, &selected) || selected != row || column != 0)
            return "a click on row " + std::to_string(row) + " selected row " + std::to_string(selected);
    }
    return {};
}

// A warm repaint of the paged table at its top (0) or its end (1).
void BM_PagedRepaintWarm(benchmark::State& state) {
    SpreadsheetClient* client = PagedTable();
    if (!client) {
        state.SkipWithError("the paged table could not be made");
        return;
    }
    View view(96.0f, client, kPagedColumns);
    const bool end = state.range(0) != 0;
    UpdateD2DScrollbars(view.grid, kWidth, kHeight);
    if (end)
        Grid_SetScrollPosition(view.grid, true, view.grid->vScrollbar.contentSize - view.grid->vScrollbar.viewportSize);
    view.Warm();
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        view.Paint();
        ms.push_back(Ms(Clock::now() - start));
    }
    state.counters["median_ms"] = Median(ms);
    state.counters["rows"] = Grid_GetLogicalRowCount(view.grid);
    state.SetLabel(end ? "paged, at the end" : "paged, at the top");
    if (end) {
        const std::string miss = ClickTheLastRows(view.grid);
        if (!miss.empty()) state.SkipWithError(miss.c_str());
    }
}
BENCHMARK(BM_PagedRepaintWarm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The grid's own memory: rows, columns, checkpoints, row maps and the cache.
void BM_GridMemory(benchmark::State& state) {
    View view(96.0f);
    view.Warm();
    Grid_SetRowHeight(view.grid, 500000, 60);  // checkpoints are built for mixed heights
    Grid_BuildRowCheckpoints(view.grid);
    double bytes = 0;
    for (auto _ : state) {
        const ExcelGrid* g = view.grid;
        bytes = sizeof(ExcelGrid) + static_cast<double>(g->rowCount) * sizeof(GridRow) +
                static_cast<double>(g->colCount) * (sizeof(GridColumn) + sizeof(WCHAR*)) +
                static_cast<double>(g->checkpoints.capacity()) * sizeof(int64_t);
        // Row maps as a filter keeping every row would need them.
        bytes += static_cast<double>(g->rowCount) * 2 * sizeof(int32_t);
        for (int r = 0; r < g->cache.rows; ++r) {
            bytes += sizeof(WCHAR*) * static_cast<double>(g->cache.cols);
            for (int c = 0; c < g->cache.cols; ++c) {
                const WCHAR* text = g->cache.cells[r][c];
                if (text) bytes += sizeof(WCHAR) * (std::char_traits<char16_t>::length(text) + 1);
            }
        }
        bytes += static_cast<double>(g->valueBuffer.capacity()) * sizeof(SS_CellValue);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["grid_MB"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_GridMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return grid_bench::RunHeadlessBenchmarks(argc, argv); }
