// Replace All of a whole-cell text in one column of a CSV file given on the
// command line, through the C interface as the window calls it: the file is
// loaded (plain ss_load_csv, and ss_load_csv_async with flag 1 as the window
// loads, its indexes let settle), then ss_replace_all of FIND by REPLACE in
// COLUMN (whole cell, case kept), its ss_undo and its ss_redo are timed one
// after the other. A file over 100 MiB loads into pages, so this measures the
// paged store's writing of the pages a change of some rows touches.
//
// For each load it prints the cells replaced and, per step, its wall time,
// the growth of the resident-memory peak over the memory in use before the
// step, and whether an index of the table is being built as the step ends.
// The loads run one after the other in this process, each table closed
// before the next; --load picks one of them, so that two builds can be run
// alternately each in a fresh process. --part replaces FIND wherever it is
// a part of a cell, as the window's Replace All does without "whole cell";
// --worker makes the replace, its undo and its redo on the worker, as the
// window makes them (ss_replace_all_async, ss_undo_async, ss_redo_async);
// --any-case finds FIND in any case, as the window's box does by default.
//
// Usage: bench_c_api_replace_file FILE COLUMN FIND REPLACE [--load=plain|async|both] [--part] [--worker] [--any-case]
//        COLUMN: a 0-based column number or the text of its header cell.
// Example: bench_c_api_replace_file flights.csv origin PDX ZZZ

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The column a number or a header text names, or -1.
int32_t findColumn(SS_Spreadsheet* handle, const char* column) {
    char* end = nullptr;
    const long number = std::strtol(column, &end, 10);
    if (end != column && *end == '\0') return static_cast<int32_t>(number);
    SS_CellValue cell{};
    for (int32_t col = 0; col < 4096 && ss_get_cell(handle, 0, col, &cell) == 0; ++col)
        if (std::strcmp(cell.text, column) == 0) return col;
    return -1;
}

// Times one step and prints its line (with whether an index is being built
// as it ends: such a build shares the cores with the next step); false when
// the step failed.
template <typename Step>
bool timeStep(SS_Spreadsheet* handle, const char* name, Step step) {
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    tamborix::support::resetMemoryPeak();
    const auto start = Clock::now();
    const bool ok = step();
    const double seconds = secondsSince(start);
    const double growth = tamborix::bench::processMemoryMiB("VmHWM:") - before;
    std::printf("  %-8s %8.3f s  peak +%.0f MiB  indexing %d%s\n", name, seconds, growth,
                ss_is_index_rebuilding(handle) == 1 ? 1 : 0, ok ? "" : "  FAILED");
    std::fflush(stdout);
    return ok;
}

// Loads the file one way, then replaces, undoes and redoes; false on a failure.
bool run(const char* path, const char* column, const char* find, const char* replace, bool async, bool wholeCell,
         bool worker, bool matchCase) {
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return false;
    std::printf("%s load of %s\n", async ? "ss_load_csv_async (flag 1)" : "ss_load_csv", path);
    const auto loadStart = Clock::now();
    bool ok = async ? tamborix::bench::loadIntoPagesAndSettle(handle, path) : ss_load_csv(handle, path) == 0;
    std::printf("  load     %8.3f s  paged %d\n", secondsSince(loadStart), ss_get_storage_mode(handle));
    std::fflush(stdout);
    const int32_t col = ok ? findColumn(handle, column) : -1;
    if (ok && col < 0) std::fprintf(stderr, "no column %s\n", column);
    ok = ok && col >= 0;
    SS_SearchOptions opts{};
    opts.match_case = matchCase;
    opts.match_entire_cell = wholeCell;
    opts.search_range = {0, col, -1, col};
    int count = 0;
    // A step on the worker, to its end (the replaced cells into count):
    // whether it succeeded.
    const auto onWorker = [&](int32_t started, AsyncOperation* op) {
        if (!op) return false;
        while (ss_async_is_complete(op) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool done = started == 0 && ss_async_get_result(op) == 0;
        count = ss_async_get_replace_count(op);
        ss_async_destroy(op);
        return done;
    };
    ok = ok && timeStep(handle, "replace", [&] {
             if (!worker) return ss_replace_all(handle, find, replace, &opts, &count) == 0;
             AsyncOperation* op = nullptr;
             const int32_t started = ss_replace_all_async(handle, find, replace, &opts, nullptr, nullptr, &op);
             return onWorker(started, op);
         });
    if (ok) std::printf("  cells    %d\n", count);
    std::fflush(stdout);
    ok = ok && timeStep(handle, "undo", [&] {
             if (!worker) return ss_undo(handle) == 0;
             AsyncOperation* op = nullptr;
             const int32_t started = ss_undo_async(handle, &op);
             return onWorker(started, op);
         });
    ok = ok && timeStep(handle, "redo", [&] {
             if (!worker) return ss_redo(handle) == 0;
             AsyncOperation* op = nullptr;
             const int32_t started = ss_redo_async(handle, &op);
             return onWorker(started, op);
         });
    if (!ok) std::fprintf(stderr, "failed: %s\n", ss_get_last_error(handle));
    ss_destroy(handle);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s FILE COLUMN FIND REPLACE [--load=plain|async|both] [--part] [--worker] [--any-case]\n",
                     argv[0]);
        return 2;
    }
    std::string load = "--load=both";
    bool wholeCell = true;
    bool worker = false;
    bool matchCase = true;
    for (int i = 5; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--load=plain" || option == "--load=async" || option == "--load=both") {
            load = option;
        } else if (option == "--part") {
            wholeCell = false;
        } else if (option == "--worker") {
            worker = true;
        } else if (option == "--any-case") {
            matchCase = false;
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (ss_initialize() != 0) return 1;
    bool ok = true;
    if (load != "--load=async") ok = run(argv[1], argv[2], argv[3], argv[4], false, wholeCell, worker, matchCase) && ok;
    if (load != "--load=plain") ok = run(argv[1], argv[2], argv[3], argv[4], true, wholeCell, worker, matchCase) && ok;
    ss_shutdown();
    return ok ? 0 : 1;
}
