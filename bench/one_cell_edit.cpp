// One cell written through ss_set_cell_text and undone through ss_undo, at
// row 10 and at row 1,000,000, on two tables loaded with ss_load_csv: a
// generated table of 1,000,100 rows and 5 columns, and one of 20 rows, whose
// row 1,000,000 lies far past its end. Each write and each undo comes after
// a pause, as a user's edits do, and is timed on its own. Target: at most
// 1 ms each, at either row of either table, in a release build: the cost of
// a one-cell edit and of its undo does not grow with the row number (nor
// with the length of the column).
//
// Usage: bench_one_cell_edit [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/generated_csv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRows = 1000100;
// Longer than the sheet's interval between two upkeep rebuilds of a column.
constexpr std::chrono::milliseconds kPause{600};
// The large table, and a table of 20 rows whose row 1,000,000 lies far past its end.
SS_Spreadsheet* g_large = nullptr;
SS_Spreadsheet* g_small = nullptr;

// The text of the edited cell (column 3) of the row.
std::string textAt(SS_Spreadsheet* handle, int32_t row) {
    SS_CellValue value{};
    ss_get_cell(handle, row, 3, &value);
    return value.text;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// state.range(0): the row; state.range(1): 0 times the write, 1 the undo;
// state.range(2): 1 on the large table, 0 on the small one.
void BM_OneCellEdit(benchmark::State& state) {
    const auto row = static_cast<int32_t>(state.range(0));
    const bool timeUndo = state.range(1) == 1;
    SS_Spreadsheet* g_handle = state.range(2) ? g_large : g_small;
    const std::string original = textAt(g_handle, row);
    long i = 0;
    for (auto _ : state) {
        const std::string text = "edited" + std::to_string(i++);
        // A user's edits come seconds apart: each one comes when the upkeep
        // of the column's index would be due again.
        std::this_thread::sleep_for(kPause);
        auto start = Clock::now();
        if (ss_set_cell_text(g_handle, row, 3, text.c_str()) != 0) state.SkipWithError(ss_get_last_error(g_handle));
        const double write = secondsSince(start);
        if (textAt(g_handle, row) != text) state.SkipWithError("the write did not land");
        std::this_thread::sleep_for(kPause);
        start = Clock::now();
        if (ss_undo(g_handle) != 0) state.SkipWithError(ss_get_last_error(g_handle));
        const double undo = secondsSince(start);
        if (textAt(g_handle, row) != original) state.SkipWithError("the undo did not restore the cell");
        state.SetIterationTime(timeUndo ? undo : write);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto dir = std::filesystem::temp_directory_path() / "tamborix_bench_one_cell_edit";
    std::filesystem::create_directories(dir);
    auto path = dir / "table.csv";
    auto smallPath = dir / "small.csv";
    tamborix::bench::writeGeneratedCsv(path, kRows, 1000, 100000);
    tamborix::bench::writeGeneratedCsv(smallPath, 20, 1000, 100000);
    if (ss_initialize() != 0 || !(g_large = ss_create()) || !(g_small = ss_create())) return 1;
    auto start = Clock::now();
    if (ss_load_csv(g_large, path.c_str()) != 0 || ss_load_csv(g_small, smallPath.c_str()) != 0) {
        std::fprintf(stderr, "load failed: %s / %s\n", ss_get_last_error(g_large), ss_get_last_error(g_small));
        return 1;
    }
    std::fprintf(stderr, "loaded %ld rows x 5 columns in %.2f s\n", kRows, secondsSince(start));

    for (int64_t large : {1, 0}) {
        for (int64_t row : {10, 1000000}) {
            for (int64_t undo : {0, 1}) {
                std::string name = std::string(undo ? "ss_undo" : "ss_set_cell_text") +
                                   (large ? "/table_1000100_rows" : "/table_20_rows");
                benchmark::RegisterBenchmark(name.c_str(), BM_OneCellEdit)
                    ->Args({row, undo, large})
                    ->ArgNames({"row", "undo", "large"})
                    ->UseManualTime()
                    ->Iterations(5)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    ss_destroy(g_large);
    ss_destroy(g_small);
    ss_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
