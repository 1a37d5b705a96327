// Index upkeep on a long paged table ("id,code,amount,label", a code of a few
// hundred distinct values), loaded into disk pages by ss_load_csv_async with
// every column indexed, as the window loads it. While a "painter" thread
// reads a cell every 50 ms (each read takes the handle's reader lock, as a
// paint does), it runs:
//   - first, while the columns stand as loaded: the contents of the amount
//     column, then of the amount and label columns (the label with a fuzzy
//     index, as the window's search leaves it), cleared as the window's
//     Delete key clears a selection (one batch ended on the worker) and
//     undone on the worker, the clear's columns left dirty as the window
//     leaves them, then once more with a dirty-index rebuild between the
//     clear and the undo: the time and peak growth of the dirty-index
//     rebuild after each undo, the two-column one per column over the
//     one-column one, and whether an exact and a fuzzy search of a label
//     then find its row;
//   - Build Index (fuzzy) of the code column (ss_build_hmt_index_column_async):
//     its time and the growth of the process's peak memory over what it held
//     before;
//   - a paste of 4 cells (ss_set_range_values, 2x2 over the code and amount
//     columns) until a read shows it, then the dirty-index rebuild the grid
//     starts after it (ss_rebuild_dirty_indexes_async) to its end;
//   - row edits as the window's row menu makes them (Insert Row / Delete Row
//     near the start and near the end, and the undo and redo of a delete),
//     each followed by the dirty-index rebuild the grid starts after it:
//     the time from the edit to the indexes being current again, then an
//     exact search of a code (ss_find_in_column) and a fuzzy search of it
//     right after, with the number of hits whose cell does not hold the code;
//   - column moves as the window makes them (Move Column, a swap, the undo
//     and redo of a move), measured the same way, the searches made in the
//     column where the code column is then shown;
// and prints each figure with the longest wait of a paint while it ran.
// Targets: Build Index at most 5 s with at most 256 MiB peak growth; the
// paste readable within 0.1 s; no paint waits more than 100 ms; the rebuild
// after the two-column undo at most the one-column one per column touched,
// with at most 300 MiB peak growth.
//
// Usage: bench_c_api_index_upkeep_paged [rows] [undo]   (rows default
// 3000000; "undo" runs the load and the undo rebuilds alone)
// The table is written under $TMPDIR (or /tmp) and removed at the end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/cell_reader.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Starts the peak memory figure afresh at what the process holds now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool waitFor(AsyncOperation* op) { return tamborix::bench::waitForOperation(op) == 0; }

// The hits of a search whose cell in the column does not hold `code`.
int staleHits(SS_Spreadsheet* handle, const std::vector<SS_SearchResult>& hits, int count, int32_t column,
              const char* code) {
    int stale = 0;
    for (int i = 0; i < count; ++i) {
        SS_CellValue cell{};
        if (ss_get_cell(handle, hits[size_t(i)].row, column, &cell) != 0 || std::strcmp(cell.text, code) != 0) ++stale;
    }
    return stale;
}

// The column the header "code" is shown in (1 until a column moves).
int32_t codeColumn(SS_Spreadsheet* handle) {
    for (int32_t column = 0; column < 4; ++column) {
        SS_CellValue cell{};
        if (ss_get_cell(handle, 0, column, &cell) == 0 && std::strcmp(cell.text, "code") == 0) return column;
    }
    return 1;
}

struct Edit {
    const char* name;
    std::function<int32_t()> run;
};

// Each edit followed by the rebuild of dirty indexes the grid starts, then an
// exact and a fuzzy search of a code in the column that shows the codes.
void measureEdits(SS_Spreadsheet* handle, tamborix::bench::CellReader& painter, long rows, const char* tag, const std::vector<Edit>& actions) {
    const char* code = "K123";
    std::vector<SS_SearchResult> hits(static_cast<size_t>(rows / 300 + 1000));
    for (const auto& action : actions) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        painter.takeLongest();
        auto start = Clock::now();
        if (action.run() != 0) {
            std::fprintf(stderr, "%s failed: %s\n", action.name, ss_get_last_error(handle));
            return;
        }
        const double editMs = msSince(start);
        int32_t dirty = 0;
        ss_has_dirty_indexes(handle, &dirty);
        const int32_t column = codeColumn(handle);
        AsyncOperation* op = nullptr;
        if (ss_rebuild_dirty_indexes_async(handle, &op) != 0 || !waitFor(op)) {
            std::printf("%s %-26s edit %.1f ms   the dirty-index rebuild failed after %.1f ms: %s\n", tag, action.name,
                        editMs, msSince(start), ss_get_last_error(handle));
            return;
        }
        const double usableMs = msSince(start);
        SS_SearchOptions options{};
        options.match_entire_cell = true;
        options.search_values = true;
        int count = 0;
        start = Clock::now();
        ss_find_in_column(handle, code, column, &options, hits.data(), static_cast<int32_t>(hits.size()), &count);
        const double searchMs = msSince(start);
        int fuzzyCount = 0;
        start = Clock::now();
        ss_fuzzy_search_in_column(handle, code, column, 0.0, SS_FUZZY_MODE_EXACT, 0, hits.data(),
                                  static_cast<int32_t>(hits.size()), &fuzzyCount);
        const double fuzzyMs = msSince(start);
        const int fuzzyStale = staleHits(handle, hits, fuzzyCount, column, code);
        // The code pasted earlier stands in one row: a search of it reads one cell.
        int rare = 0;
        start = Clock::now();
        ss_find_in_column(handle, "K777", column, &options, hits.data(), static_cast<int32_t>(hits.size()), &rare);
        const double rareMs = msSince(start);
        ss_find_in_column(handle, code, column, &options, hits.data(), static_cast<int32_t>(hits.size()), &count);
        std::printf("%s %-26s edit %.1f ms   indexes current after %.1f ms (dirty after the edit: %s)   exact search "
                    "%.1f ms, %d hits, %d stale   of a code in %d row(s) %.1f ms   fuzzy search %.1f ms, %d hits, %d stale   "
                    "longest paint wait %.1f ms\n",
                    tag, action.name, editMs, usableMs, dirty ? "yes" : "no", searchMs, count,
                    staleHits(handle, hits, count, column, code), rare, rareMs, fuzzyMs, fuzzyCount, fuzzyStale,
                    painter.takeLongest());
    }
}

// Time and peak growth of the dirty-index rebuild after the undo of a clear
// of the amount column, or of the amount and label columns.
struct UndoRebuild {
    double ms = -1;
    double peakMiB = 0;
    double paintWaitMs = 0;
};

constexpr int32_t kAmountColumn = 2, kLabelColumn = 3;

bool rebuildDirty(SS_Spreadsheet* handle) {
    AsyncOperation* op = nullptr;
    return ss_rebuild_dirty_indexes_async(handle, &op) == 0 && waitFor(op);
}

// The columns [kAmountColumn, last] cleared as the window clears a selection
// (one batch of every row, the header's too, ended on the worker), their
// indexes rebuilt first when `rebuiltBetween` (else left dirty, as the
// window leaves them), then undone; the rebuild after the undo measured.
UndoRebuild clearUndoAndRebuild(SS_Spreadsheet* handle, tamborix::bench::CellReader& painter, long rows, int32_t last,
                                bool rebuiltBetween) {
    UndoRebuild figures;
    const SS_Range run{0, kAmountColumn, static_cast<int32_t>(rows), last};
    AsyncOperation* op = nullptr;
    if (ss_begin_batch(handle, "Delete cells") != 0 ||
        ss_set_ranges_value(handle, &run, 1, SS_VALUE_EMPTY, nullptr, 0, false) != 0 ||
        ss_end_batch_async(handle, &op) != 0 || !waitFor(op) || (rebuiltBetween && !rebuildDirty(handle))) {
        std::fprintf(stderr, "the clear failed: %s\n", ss_get_last_error(handle));
        return figures;
    }
    op = nullptr;
    if (ss_undo_async(handle, &op) != 0 || !waitFor(op)) {
        std::fprintf(stderr, "the undo failed: %s\n", ss_get_last_error(handle));
        return figures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    painter.takeLongest();
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    resetPeak();
    const auto start = Clock::now();
    if (!rebuildDirty(handle)) {
        std::fprintf(stderr, "the rebuild after the undo failed: %s\n", ss_get_last_error(handle));
        return figures;
    }
    figures.ms = msSince(start);
    figures.peakMiB = tamborix::bench::processMemoryMiB("VmHWM:") - before;
    figures.paintWaitMs = painter.takeLongest();
    return figures;
}

// Whether an exact search of a row's label, and a fuzzy one with a letter
// changed, each find that row alone.
const char* labelFound(SS_Spreadsheet* handle, long row) {
    char label[32];
    std::snprintf(label, sizeof label, "label-%012ld", row);
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    SS_SearchResult hits[4];
    int count = 0;
    ss_find_in_column(handle, label, kLabelColumn, &options, hits, 4, &count);
    if (count != 1 || hits[0].row != row) return "exact search WRONG";
    if (ss_has_hmt_index(handle, kLabelColumn) != 1) return "exact search right, no fuzzy index left";
    label[6] = 'x';
    ss_fuzzy_search_in_column(handle, label, kLabelColumn, 0.0, SS_FUZZY_MODE_BALANCED, 1, hits, 4, &count);
    if (count != 1 || hits[0].row != row) return "fuzzy search WRONG";
    return "exact and fuzzy search right";
}

// The rebuild after the undo of a one-column clear and of a two-column one
// whose second column is distinct text with a fuzzy index: with the
// columns left dirty by the clear, as the window leaves them, then rebuilt
// before the undo. The table's columns must stand in their loaded order.
void measureUndoRebuilds(SS_Spreadsheet* handle, tamborix::bench::CellReader& painter, long rows) {
    const auto start = Clock::now();
    AsyncOperation* op = nullptr;
    if (ss_build_hmt_index_column_async(handle, kLabelColumn, &op) != 0 || !waitFor(op)) {
        std::fprintf(stderr, "fuzzy build of the label column failed: %s\n", ss_get_last_error(handle));
        return;
    }
    std::printf("UNDO fuzzy Build Index of the label column: %.2f s\n", msSince(start) / 1000.0);
    for (const bool rebuiltBetween : {false, true}) {
        const char* how = rebuiltBetween ? "rebuilt before the undo" : "left dirty by the clear";
        const UndoRebuild one = clearUndoAndRebuild(handle, painter, rows, kAmountColumn, rebuiltBetween);
        const UndoRebuild two = clearUndoAndRebuild(handle, painter, rows, kLabelColumn, rebuiltBetween);
        const auto line = [&](const char* name, const UndoRebuild& f, const char* found) {
            std::printf("UNDO (%s) rebuild after the undo of a clear of %-16s %9.1f ms   peak +%7.1f MiB   longest "
                        "paint wait %.1f ms   (%s)\n",
                        how, name, f.ms, f.peakMiB, f.paintWaitMs, found);
        };
        line("amount", one, "");
        line("amount and label", two, labelFound(handle, rows / 3));
        if (one.ms >= 0 && two.ms >= 0)
            std::printf("UNDO (%s) two-column rebuild per column over the one-column rebuild: %.2fx, %.1f ms over "
                        "%.1f ms (target: at most 1x, or within 50 ms)\n",
                        how, one.ms > 0 ? two.ms / 2 / one.ms : 0.0, two.ms / 2, one.ms);
    }
}

// Build Index (fuzzy) of the code column, the paste of 4 cells and the
// rebuild after it, then the row edits and the column moves; false when a
// step that the rest needs failed.
bool measureUpkeep(SS_Spreadsheet* handle, tamborix::bench::CellReader& painter, long rows) {
    // Build Index (fuzzy) of the code column.
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    resetPeak();
    auto start = Clock::now();
    AsyncOperation* op = nullptr;
    if (ss_build_hmt_index_column_async(handle, 1, &op) != 0 || !waitFor(op)) {
        std::fprintf(stderr, "fuzzy build failed: %s\n", ss_get_last_error(handle));
        return false;
    }
    const double buildMs = msSince(start);
    const double peak = tamborix::bench::processMemoryMiB("VmHWM:");
    std::printf("fuzzy Build Index of the code column: %.2f s, peak growth %.1f MiB, %.1f MiB kept, longest paint wait %.1f ms\n",
                buildMs / 1000.0, peak - before, tamborix::bench::processMemoryMiB("VmRSS:") - before,
                painter.takeLongest());

    // A paste of four cells halfway down, until a read shows it.
    const int32_t row = static_cast<int32_t>(rows / 2);
    const SS_Range block{row, 1, row + 1, 2};
    SS_CellValue values[4]{};
    for (SS_CellValue& value : values) value.type = SS_VALUE_TEXT;
    std::snprintf(values[0].text, sizeof values[0].text, "K777");
    std::snprintf(values[1].text, sizeof values[1].text, "12");
    std::snprintf(values[2].text, sizeof values[2].text, "K778");
    std::snprintf(values[3].text, sizeof values[3].text, "34");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    painter.takeLongest();
    start = Clock::now();
    if (ss_set_range_values(handle, &block, values, 4) != 0) return false;
    SS_CellValue landed{};
    while (ss_get_cell(handle, row, 1, &landed) != 0 || std::strcmp(landed.text, "K777") != 0) {
    }
    const double pasteMs = msSince(start);
    // A second paste of the same cells, its pages now read.
    std::snprintf(values[0].text, sizeof values[0].text, "K779");
    start = Clock::now();
    if (ss_set_range_values(handle, &block, values, 4) != 0) return false;
    while (ss_get_cell(handle, row, 1, &landed) != 0 || std::strcmp(landed.text, "K779") != 0) {
    }
    const double againMs = msSince(start);
    std::snprintf(values[0].text, sizeof values[0].text, "K777");
    if (ss_set_range_values(handle, &block, values, 4) != 0) return false;
    int32_t dirty = 0;
    ss_has_dirty_indexes(handle, &dirty);
    std::printf("paste of 4 cells readable after %.1f ms (again: %.1f ms), dirty columns left: %s, longest paint wait %.1f ms\n",
                pasteMs, againMs, dirty ? "yes" : "no", painter.takeLongest());

    // The dirty-index rebuild the grid starts after a paste.
    start = Clock::now();
    op = nullptr;
    if (ss_rebuild_dirty_indexes_async(handle, &op) != 0 || !waitFor(op)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    std::printf("dirty-index rebuild after the paste: %.2f s, longest paint wait %.1f ms\n",
                msSince(start) / 1000.0, painter.takeLongest());
    int found = 0;
    SS_SearchResult hits[4];
    start = Clock::now();
    ss_fuzzy_search_in_column(handle, "K777", 1, 0.0, SS_FUZZY_MODE_EXACT, 0, hits, 4, &found);
    std::printf("fuzzy search of the pasted code: %d hits in %.1f ms\n", found, msSince(start));

    // Row edits near the start and the end, and the undo and redo of a delete.
    const auto nearEnd = static_cast<int32_t>(rows - 5);
    measureEdits(handle, painter, rows, "ROW",
                 {{"insert row near start", [&] { return ss_insert_rows(handle, 5, 1); }},
                  {"delete row near start", [&] { return ss_delete_rows(handle, 5, 1); }},
                  {"insert row near end", [&] { return ss_insert_rows(handle, nearEnd, 1); }},
                  {"delete row near end", [&] { return ss_delete_rows(handle, nearEnd, 1); }},
                  {"undo delete row near end", [&] { return ss_undo(handle); }},
                  {"redo delete row near end", [&] { return ss_redo(handle); }}});
    // Column moves: the code column to the end, a swap of the first two,
    // the undo and redo of the move, and the code column moved back.
    measureEdits(handle, painter, rows, "COL",
                 {{"move code column to end", [&] { return ss_move_column(handle, 1, 3); }},
                  {"swap first two columns", [&] { return ss_swap_columns(handle, 0, 1); }},
                  {"undo of the move", [&] { return ss_undo(handle); }},
                  {"redo of the move", [&] { return ss_redo(handle); }},
                  {"move code column back", [&] { return ss_move_column(handle, 3, 1); }}});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 3000000;
    const bool undoOnly = argc > 2 && std::strcmp(argv[2], "undo") == 0;
    const char* tmp = std::getenv("TMPDIR");
    auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "tamborix_bench_index_upkeep_paged";
    std::filesystem::create_directories(dir);
    auto path = dir / "table.csv";
    if (!tamborix::bench::writeCodedCsv(path, rows) || ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    auto start = Clock::now();
    if (!tamborix::bench::loadIntoPagesAndSettle(handle, path.string())) return 1;
    std::printf("loaded and indexed %ld paged rows x 4 columns in %.2f s, %.1f MiB resident\n", rows,
                msSince(start) / 1000.0, tamborix::bench::processMemoryMiB("VmRSS:"));
    {
        // A read of one cell every 50 ms, as a paint reads it.
        tamborix::bench::CellReader painter(handle, 5, 1, std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        painter.takeLongest();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::printf("idle for 1 s: longest paint wait %.1f ms\n", painter.takeLongest());
        // First, while the columns stand in their loaded order.
        measureUndoRebuilds(handle, painter, rows);
        if (!undoOnly && !measureUpkeep(handle, painter, rows)) return 1;
    }
    ss_destroy(handle);
    ss_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
