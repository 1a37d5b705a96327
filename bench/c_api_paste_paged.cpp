// A 2x2 paste into a paged table of 5,000,000 rows ("id,label,amount",
// about 140 MB, loaded into disk pages by ss_load_csv_async with every column
// indexed, as the window loads it), run as the grid runs it: the range write
// (ss_set_range_values), then the re-detection of the changed columns' types
// (ss_detect_all_column_types). Each call is timed on its own, at row 10 and
// at row 4,000,000, after a pause as a user's pastes come; each paste is
// undone afterwards, untimed. Target: a paste costs milliseconds at any
// table length: neither call reads whole columns.
//
// Usage: bench_c_api_paste_paged [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRows = 5000000;
// Longer than the sheet's interval between two upkeep rebuilds of a column.
constexpr std::chrono::milliseconds kPause{600};
SS_Spreadsheet* g_handle = nullptr;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

SS_CellValue textRecord(const std::string& text) {
    SS_CellValue value;
    std::memset(&value, 0, sizeof value);
    value.type = SS_VALUE_TEXT;
    std::snprintf(value.text, sizeof value.text, "%s", text.c_str());
    return value;
}

bool writeTable(const std::filesystem::path& path) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::fputs("id,label,amount\n", out);
    for (long row = 1; row <= kRows; ++row) std::fprintf(out, "%ld,label-%ld,%ld\n", row, row, (row * 37) % 100000);
    return std::fclose(out) == 0;
}

// state.range(0): the top row of the block; state.range(1): 0 times the
// range write, 1 the type detection after it.
void BM_Paste(benchmark::State& state) {
    const auto row = static_cast<int32_t>(state.range(0));
    const bool timeDetection = state.range(1) == 1;
    const SS_Range block{row, 1, row + 1, 2};
    long i = 0;
    for (auto _ : state) {
        const std::string text = "pasted" + std::to_string(i++);
        SS_CellValue values[4] = {textRecord(text), textRecord("12"), textRecord(text + "b"), textRecord("34")};
        std::this_thread::sleep_for(kPause);
        auto start = Clock::now();
        if (ss_set_range_values(g_handle, &block, values, 4) != 0) state.SkipWithError(ss_get_last_error(g_handle));
        const double write = secondsSince(start);
        start = Clock::now();
        int32_t detected = 0;
        if (ss_detect_all_column_types(g_handle, &detected) != 0) state.SkipWithError(ss_get_last_error(g_handle));
        const double detection = secondsSince(start);
        state.counters["columns_detected"] = detected;
        SS_CellValue landed{};
        if (ss_get_cell(g_handle, row, 1, &landed) != 0 || text != landed.text) state.SkipWithError("the paste did not land");
        if (ss_undo(g_handle) != 0) state.SkipWithError(ss_get_last_error(g_handle));
        state.SetIterationTime(timeDetection ? detection : write);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto dir = std::filesystem::temp_directory_path() / "tamborix_bench_paste_paged";
    std::filesystem::create_directories(dir);
    auto path = dir / "table.csv";
    if (!writeTable(path) || ss_initialize() != 0 || !(g_handle = ss_create())) return 1;
    auto start = Clock::now();
    tamborix::bench::LoadMilestones milestones;
    const int32_t loaded = tamborix::bench::loadAndWait(g_handle, path.string(), 1, milestones);
    // The indexes of the load are built in the background: wait until no
    // build has run for a second.
    for (int idle = 0; idle < 50;) {
        idle = ss_is_index_rebuilding(g_handle) == 1 ? 0 : idle + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (loaded != 0 || ss_get_storage_mode(g_handle) != 1) {
        std::fprintf(stderr, "the table did not load into pages: %s\n", ss_get_last_error(g_handle));
        return 1;
    }
    std::fprintf(stderr, "loaded and indexed %ld paged rows x 3 columns in %.2f s\n", kRows, secondsSince(start));

    for (int64_t detection : {0, 1}) {
        for (int64_t row : {10, 4000000}) {
            std::string name = detection ? "ss_detect_all_column_types" : "ss_set_range_values";
            benchmark::RegisterBenchmark((name + "/paged_5000000_rows").c_str(), BM_Paste)
                ->Args({row, detection})
                ->ArgNames({"row", "detection"})
                ->UseManualTime()
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    ss_destroy(g_handle);
    ss_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
