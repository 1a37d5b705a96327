// Clipboard copies and the gathering of selected rows (headless):
//  - copying 100,000 cells (10,000 displayed rows x 10 columns of texts and
//    numbers) as tab-separated text and as a Markdown table, without and with
//    a filter that shows every other row (target: median <= 100 ms each);
//  - the selected rows of the 1,000,000-row benchmark table with every row
//    selected, turned into physical rows as a deletion of the selected rows
//    gathers them (target: median <= 50 ms; the engine's deletion apart).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "grid/clipboard.h"
#include "grid/grid_input.h"
#include "grid/structure_edits.h"
#include "platform/windows.h"
#include "support/grid_bench_view.h"

namespace {

using namespace grid_bench;

constexpr int kCopyRows = 20000;  // every other one shows under the filter
constexpr int kCopyColumns = 10;
constexpr int kCopiedRows = 10000;

// A grid over a 20,000 x 10 table: column 0 "odd"/"even", then texts and numbers.
struct CopyTable {
    SpreadsheetClient* client = nullptr;
    ExcelGrid* grid = nullptr;
    HWND window = nullptr;

    CopyTable() {
        SpreadsheetWrapper_GlobalInit();
        client = SpreadsheetWrapper_Create();
        SpreadsheetWrapper_SetCacheSize(client, 10000);  // as in a tab
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tamborix_copy_bench_" + std::to_string(::getpid()) + ".csv");
        {
            std::ofstream out(path);
            for (int r = 0; r < kCopyRows; ++r) {
                out << (r % 2 ? "odd" : "even");
                for (int c = 1; c < kCopyColumns; ++c)
                    out << ',' << (c % 2 ? "text" + std::to_string(r * c) : std::to_string(r * 0.25 + c));
                out << '\n';
            }
        }
        if (ss_load_csv(client->handle, path.string().c_str()) != 0) std::fprintf(stderr, "load failed\n");
        std::filesystem::remove(path);
        client->hasData = 1;
        grid = CreateGrid(kCopyColumns, GetRowCount(client));
        grid->spreadsheet = client;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"CopyBenchHost";
        RegisterClassExW(&wc);
        window = CreateWindowExW(0, u"CopyBenchHost", u"copy", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                 nullptr);
    }
    ~CopyTable() {
        Grid_DestroySpreadsheet(grid);
        DestroyGrid(grid);
    }
    void Filter(bool on) {
        if (on) ss_filter_apply_pattern(client->handle, 0, "odd", false);
        else ss_filter_clear_all(client->handle);
        UpdateRowMapping(grid);
        BeginMultiSelection(grid, 0, 0);
        UpdateMultiSelection(grid, kCopyColumns - 1, kCopiedRows - 1);
        EndMultiSelection(grid);
    }
};

void BM_Copy(benchmark::State& state) {
    static CopyTable table;
    const bool markdown = state.range(0) != 0;
    table.Filter(state.range(1) != 0);
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        int ok = markdown ? Clipboard_CopyAsMarkdown(table.grid, table.window)
                          : Clipboard_CopySelection(table.grid, table.window);
        ms.push_back(Ms(Clock::now() - start));
        if (!ok) state.SkipWithError("copy failed");
    }
    state.counters["median_ms"] = Median(ms);
}
BENCHMARK(BM_Copy)
    ->ArgNames({"markdown", "filter"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

void BM_GatherSelectedRows(benchmark::State& state) {
    View view(96.0f);
    SelectAll(view.grid);
    std::vector<double> ms;
    size_t rows = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::vector<int32_t> logical = Grid_GetSelectedLogicalRows(view.grid);
        std::vector<int32_t> physical;
        physical.reserve(logical.size());
        for (int32_t row : logical) physical.push_back(Grid_DisplayedToPhysicalRow(view.grid, row));
        ms.push_back(Ms(Clock::now() - start));
        rows = physical.size();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["median_ms"] = Median(ms);
}
BENCHMARK(BM_GatherSelectedRows)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return grid_bench::RunHeadlessBenchmarks(argc, argv); }
