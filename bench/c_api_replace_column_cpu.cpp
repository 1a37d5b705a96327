// Replace All of a whole column through the C interface as the window makes
// it (ss_replace_all_async over the column's range, its undo and redo on the
// worker), each followed by the dirty-index rebuild the window starts after
// it, on a CSV table loaded with its indexes as the window loads it (a long
// table goes into disk pages, a shorter one stays in memory). For each step:
// its wall time and the CPU (user + system, every thread of the process) it
// took, and the same for the index upkeep after it. Two replaces: one of a
// text every cell of the column holds, and one of a text that about 1% of
// its rows hold; after each the index must still find what the table holds
// (an exact search of a replaced and of an untouched value is checked).
//
// Usage: bench_c_api_replace_column_cpu CSV COLUMN EVERY_FIND EVERY_REPLACE SOME_FIND SOME_REPLACE
//   e.g. bench_c_api_replace_column_cpu t30m.csv 1 C X C00 Q00
// Set TAMBORIX_BENCH_ONLY=every or =some to run one of the two replaces, and
// TAMBORIX_BENCH_FUZZY=1 to give the column a fuzzy index first (as the
// window's Build Index (fuzzy) does); the fuzzy index's hits of a replaced
// value are then printed beside the text index's.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/cell_reader.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using tamborix::bench::processCpuSeconds;

// The figures go to the standard output as it was before it was pointed at
// the null device (the engine's diagnostic lines go there).
std::FILE* g_out = stdout;

struct Cost {
    double wallMs = 0;
    double cpuMs = 0;
};

template <typename Body>
Cost measure(Body&& body) {
    const double cpu = processCpuSeconds();
    const auto t0 = Clock::now();
    body();
    Cost cost;
    cost.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cost.cpuMs = (processCpuSeconds() - cpu) * 1000.0;
    return cost;
}

double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void print(const char* name, const Cost& step, const Cost& upkeep, const char* note) {
    std::fprintf(g_out, "RESULT %-26s %9.1f ms wall %9.1f ms CPU | upkeep %9.1f ms wall %9.1f ms CPU | total CPU %9.1f ms  "
                "(load %.1f) %s\n",
                name, step.wallMs, step.cpuMs, upkeep.wallMs, upkeep.cpuMs, step.cpuMs + upkeep.cpuMs, loadAverage(),
                note);
    std::fflush(g_out);
}

using tamborix::bench::cellText;

bool waitFor(AsyncOperation* op) { return tamborix::bench::waitForOperation(op) == 0; }

// The dirty-index rebuild the window starts after a change, to its end.
bool rebuildDirty(SS_Spreadsheet* handle) {
    int32_t dirty = 0;
    if (ss_has_dirty_indexes(handle, &dirty) != 0 || !dirty) return true;
    AsyncOperation* op = nullptr;
    return ss_rebuild_dirty_indexes_async(handle, &op) == 0 && waitFor(op);
}

// Rows (logical) whose cell of `column` holds exactly `text`, found through
// the column's index alone; -1 when the index does not answer.
int hitsFromIndex(SS_Spreadsheet* handle, const std::string& text, int column) {
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    std::vector<SS_SearchResult> out(200000);
    int count = 0;
    if (ss_find_in_column_from_index(handle, text.c_str(), column, &options, out.data(), static_cast<int32_t>(out.size()),
                                     &count) != 0)
        return -1;
    return count;
}

// Rows the column's fuzzy index finds holding `text` exactly; -1 without one.
int hitsFromFuzzy(SS_Spreadsheet* handle, const std::string& text, int column) {
    if (ss_has_hmt_index(handle, column) != 1) return -1;
    std::vector<SS_SearchResult> out(200000);
    int count = 0;
    if (ss_fuzzy_search_in_column(handle, text.c_str(), column, -1, SS_FUZZY_MODE_EXACT, 0, out.data(),
                                  static_cast<int32_t>(out.size()), &count) != 0)
        return -1;
    return count;
}

// One replace with its undo and redo, each followed by the upkeep.
void replaceRun(SS_Spreadsheet* handle, int column, const std::string& find, const std::string& replacement,
                const char* label) {
    // A row the replace changes, among the first ones.
    int row = 1;
    while (row < 100000 && cellText(handle, row, column).find(find) == std::string::npos) ++row;
    std::string before = cellText(handle, row, column);
    std::string after = before;
    for (size_t at = after.find(find); at != std::string::npos; at = after.find(find, at + replacement.size()))
        after.replace(at, find.size(), replacement);
    const int beforeHits = hitsFromIndex(handle, before, column);
    SS_SearchOptions options{};
    options.search_values = true;
    options.search_range = SS_Range{0, column, -1, column};
    int replaced = 0;
    const Cost replace = measure([&] {
        AsyncOperation* op = nullptr;
        if (ss_replace_all_async(handle, find.c_str(), replacement.c_str(), &options, nullptr, nullptr, &op) != 0) return;
        while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        replaced = ss_async_get_replace_count(op);
        ss_async_destroy(op);
    });
    const Cost replaceUpkeep = measure([&] { rebuildDirty(handle); });
    char note[300];
    std::snprintf(note, sizeof note,
                  "(%d cells; row %d \"%s\" -> \"%s\"; index finds \"%s\" in %d rows, \"%s\" in %d; fuzzy %d, %d)",
                  replaced, row, before.c_str(), cellText(handle, row, column).c_str(), before.c_str(),
                  hitsFromIndex(handle, before, column), after.c_str(), hitsFromIndex(handle, after, column),
                  hitsFromFuzzy(handle, before, column), hitsFromFuzzy(handle, after, column));
    print((std::string(label) + " replace").c_str(), replace, replaceUpkeep, note);
    const auto step = [&](bool redo) {
        AsyncOperation* op = nullptr;
        if ((redo ? ss_redo_async(handle, &op) : ss_undo_async(handle, &op)) == 0) waitFor(op);
    };
    const Cost undo = measure([&] { step(false); });
    const Cost undoUpkeep = measure([&] { rebuildDirty(handle); });
    std::snprintf(note, sizeof note,
                  "(row %d \"%s\"; index finds \"%s\" in %d rows as before the replace: %s; fuzzy %d)", row,
                  cellText(handle, row, column).c_str(), before.c_str(), hitsFromIndex(handle, before, column),
                  hitsFromIndex(handle, before, column) == beforeHits ? "yes" : "NO",
                  hitsFromFuzzy(handle, before, column));
    print((std::string(label) + " undo").c_str(), undo, undoUpkeep, note);
    const Cost redo = measure([&] { step(true); });
    const Cost redoUpkeep = measure([&] { rebuildDirty(handle); });
    std::snprintf(note, sizeof note, "(row %d \"%s\"; index finds \"%s\" in %d rows; fuzzy %d)", row,
                  cellText(handle, row, column).c_str(), after.c_str(), hitsFromIndex(handle, after, column),
                  hitsFromFuzzy(handle, after, column));
    print((std::string(label) + " redo").c_str(), redo, redoUpkeep, note);
    // Back as loaded for the next run.
    step(false);
    rebuildDirty(handle);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s CSV COLUMN EVERY_FIND EVERY_REPLACE SOME_FIND SOME_REPLACE\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int column = std::atoi(argv[2]);
    const char* only = std::getenv("TAMBORIX_BENCH_ONLY");
    // The engine's diagnostic lines go to the null device.
    std::fflush(stdout);
    g_out = fdopen(dup(1), "w");
    if (!g_out || !std::freopen("/dev/null", "w", stdout)) return 1;
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    tamborix::bench::LoadMilestones milestones;
    const Cost load = measure([&] {
        tamborix::bench::loadAndWait(handle, path, 1, milestones);
        for (int idle = 0; idle < 50;) {
            idle = ss_is_index_rebuilding(handle) == 1 ? 0 : idle + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::fprintf(g_out, "== %s: %s, column %d, loaded with indexes in %.0f ms (%.0f ms CPU)\n", path.c_str(),
                ss_get_storage_mode(handle) == 1 ? "paged" : "in memory", column, load.wallMs, load.cpuMs);
    std::fflush(g_out);
    if (const char* fuzzy = std::getenv("TAMBORIX_BENCH_FUZZY"); fuzzy && std::strcmp(fuzzy, "1") == 0) {
        AsyncOperation* op = nullptr;
        const Cost built = measure([&] {
            if (ss_build_hmt_index_column_async(handle, column, &op) == 0) waitFor(op);
        });
        std::fprintf(g_out, "== fuzzy index of column %d: %s in %.0f ms\n", column,
                     ss_has_hmt_index(handle, column) == 1 ? "built" : "NOT built", built.wallMs);
        std::fflush(g_out);
    }
    if (!only || std::strcmp(only, "every") == 0) replaceRun(handle, column, argv[3], argv[4], "every row");
    if (!only || std::strcmp(only, "some") == 0) replaceRun(handle, column, argv[5], argv[6], "some rows");
    ss_destroy(handle);
    return 0;
}
