// Row edits, date-format conversion and typed-input checks through the C
// interface, on a generated table of 1,000,000 rows by 10 columns loaded with
// ss_load_csv.
//
// Targets: ss_insert_rows(h, 0, 1) and ss_delete_rows_batch of 10,000
// scattered rows at most 1 s each, and each undo likewise;
// ss_convert_column_date_format over the 1,000,000 rows at most 0.5 s;
// ss_validate_cell_input at most 5 us.
//
// Usage: bench_c_api_structure [ROWS] [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/services/history_service.h"

namespace {

// Set by main before any benchmark runs. It fixes the table's size, its file name and the range
// scatteredRows draws from.
long g_rows = 1000000;
SS_Spreadsheet* g_handle = nullptr;

// Ten columns: an id, a date, numbers, short texts and a yes/no flag.
void writeTable(const std::filesystem::path& path, long rows) {
    // The fixed seed starts the same number sequence on every run.
    std::mt19937 random(7);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::fputs("id,day,amount,count,code,region,price,score,flag,note\n", out);
    const char* regions[] = {"NA", "EU", "AS", "SA", "AF", "OC"};
    for (long i = 0; i < rows; ++i) {
        // Days stop at 28, so each generated date exists in every month. The casts match %u, since
        // the generator's result type can be wider than unsigned. Row i lands at sheet row i + 1,
        // below the header.
        std::fprintf(out, "%ld,2024-%02u-%02u,%u,%u,%c%c%u,%s,%u.%02u,%u,%s,note %u\n", i,
                     1 + static_cast<unsigned>(random() % 12), 1 + static_cast<unsigned>(random() % 28),
                     static_cast<unsigned>(random() % 100000), static_cast<unsigned>(random() % 1000),
                     'A' + static_cast<char>(random() % 26), 'A' + static_cast<char>(random() % 26),
                     static_cast<unsigned>(random() % 10), regions[random() % 6],
                     static_cast<unsigned>(random() % 1000), static_cast<unsigned>(random() % 100),
                     static_cast<unsigned>(random() % 100), random() % 2 ? "yes" : "no",
                     static_cast<unsigned>(random() % 5000));
    }
    std::fclose(out);
}

// One handle with the table, loaded on first use and kept for every case.
SS_Spreadsheet* table() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (ss_initialize() != 0) std::exit(1);
        // The row count is part of the name, so each table size has its own file. An existing file
        // is loaded as it stands, so a change to writeTable shows only after the old file is
        // deleted.
        auto path = std::filesystem::temp_directory_path() / ("tamborix_bench_structure_" + std::to_string(g_rows) + ".csv");
        if (!std::filesystem::exists(path)) writeTable(path, g_rows);
        g_handle = ss_create();
        if (!g_handle || ss_load_csv(g_handle, path.c_str()) != 0) {
            std::fprintf(stderr, "load failed: %s\n", g_handle ? ss_get_last_error(g_handle) : "no handle");
            std::exit(1);
        }
    });
    return g_handle;
}

// Undoes the last step as the interface's undo does: the history steps back
// and the handle's caches learn that any cell may have changed.
void undo(SS_Spreadsheet* handle) {
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // Held to the end of the function, so the history step and both refreshes happen under one
    // lock.
    std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
    // A failed undo ends the run, because later iterations would measure a table that was not put
    // back.
    if (!wrapper->historyService->undo().isOk()) std::exit(1);
    spreadsheet::c_api::reapplyRowFilters(wrapper);
    spreadsheet::c_api::afterSheetChanged(wrapper);
}

// 10,000 distinct rows spread over the table.
std::vector<int32_t> scatteredRows() {
    std::vector<int32_t> rows;
    std::mt19937 random(11);
    // One slot more than there are rows, because row numbers run from 1 to g_rows and index 0
    // stays unused.
    std::vector<bool> taken(static_cast<size_t>(g_rows) + 1, false);
    while (rows.size() < 10000) {
        // The added 1 keeps the header, row 0, out of the draw: with 1,000,000 rows a draw of
        // 2,500,000 gives row 500,001.
        auto row = static_cast<int32_t>(1 + random() % static_cast<unsigned>(g_rows));
        if (taken[static_cast<size_t>(row)]) continue;
        taken[static_cast<size_t>(row)] = true;
        rows.push_back(row);
    }
    return rows;
}

void insertRowAtTop(benchmark::State& state) {
    SS_Spreadsheet* handle = table();
    for (auto _ : state) {
        if (ss_insert_rows(handle, 0, 1) != 0) state.SkipWithError(ss_get_last_error(handle));
        // The undo is kept out of the figure, yet it must run so that the next insert meets the
        // same table.
        state.PauseTiming();
        undo(handle);
        state.ResumeTiming();
    }
}

void undoInsertRowAtTop(benchmark::State& state) {
    SS_Spreadsheet* handle = table();
    for (auto _ : state) {
        // The mirror of insertRowAtTop: the insert only prepares the step, and the undo alone is
        // timed.
        state.PauseTiming();
        if (ss_insert_rows(handle, 0, 1) != 0) state.SkipWithError(ss_get_last_error(handle));
        state.ResumeTiming();
        undo(handle);
    }
}

void deleteScatteredRows(benchmark::State& state) {
    SS_Spreadsheet* handle = table();
    // Drawn before the loop, so not timed. The fixed seed gives undoDeleteScatteredRows the same
    // rows.
    const std::vector<int32_t> rows = scatteredRows();
    for (auto _ : state) {
        if (ss_delete_rows_batch(handle, rows.data(), static_cast<int32_t>(rows.size())) != 0)
            state.SkipWithError(ss_get_last_error(handle));
        state.PauseTiming();
        undo(handle);
        state.ResumeTiming();
    }
}

void undoDeleteScatteredRows(benchmark::State& state) {
    SS_Spreadsheet* handle = table();
    const std::vector<int32_t> rows = scatteredRows();
    for (auto _ : state) {
        state.PauseTiming();
        if (ss_delete_rows_batch(handle, rows.data(), static_cast<int32_t>(rows.size())) != 0)
            state.SkipWithError(ss_get_last_error(handle));
        state.ResumeTiming();
        undo(handle);
    }
}

void convertDateFormat(benchmark::State& state) {
    SS_Spreadsheet* handle = table();
    int32_t valid = 0;
    int32_t invalid = 0;
    bool flip = false;
    for (auto _ : state) {
        // Alternating the target leaves each call a real conversion to do. The first asks for
        // dd.MM.yyyy, and the fourth ends on yyyy-MM-dd, the form writeTable wrote.
        flip = !flip;
        if (ss_convert_column_date_format(handle, 1, flip ? "dd.MM.yyyy" : "yyyy-MM-dd", 1, &valid, &invalid) != 0)
            state.SkipWithError(ss_get_last_error(handle));
    }
    // Read after the loop, so the counters show what the last call left.
    state.counters["valid"] = valid;
    state.counters["invalid"] = invalid;
}

void validateInput(benchmark::State& state) {
    SS_Spreadsheet* handle = table();
    if (ss_set_column_date_format(handle, 1, "dd.MM.yyyy") != 0) state.SkipWithError("date format");
    char message[256];
    int32_t accepted = 0;
    const char* texts[] = {"17.01.2024", "2024-01-17", " yes "};
    size_t next = 0;
    for (auto _ : state) {
        // Text and column move together: next = 4 checks "2024-01-17" against the day column, 1,
        // and next = 5 checks " yes " against the flag column, 8.
        int32_t column = next % 3 == 2 ? 8 : 1;
        ss_validate_cell_input(handle, column, texts[next % 3], message, &accepted);
        benchmark::DoNotOptimize(accepted);
        ++next;
    }
}

}  // namespace

// A fixed count bounds the run. Otherwise the library would add iterations until the timed part
// alone was long enough, with the paused edits on top.
BENCHMARK(insertRowAtTop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(undoInsertRowAtTop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(deleteScatteredRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(undoDeleteScatteredRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(convertDateFormat)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(validateInput)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9') {
        g_rows = std::atol(argv[1]);
        // Closes the gap left by ROWS before the library parses its flags: with "5000 --flag", the
        // flag moves to argv[1] and argc drops from 3 to 2.
        for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Still null when no selected benchmark called table(), for instance when a filter matches
    // nothing.
    if (g_handle) ss_destroy(g_handle);
    ss_shutdown();
    return 0;
}
