// Long spans of rows deleted from a table in pages through the C interface,
// with their undo and redo: ss_delete_rows of 500,000, 2,000,000 and
// 10,000,000 contiguous rows from row 1, the same rows listed through
// ss_delete_rows_batch, and the delete of 10,000,000 and 100,000,000 empty
// rows just inserted at row 1 (beside the insert's own time).
//
// Each line gives the call's wall time, the process's peak resident memory
// during it (and its resident memory before), and the longest wait of one
// ss_get_cell made meanwhile from another thread, as the window's paints
// read. After each step the table's rows are checked: the row count and the
// ids of the rows at and past the cut.
//
// Targets on a quiet machine: 2,000,000 rows of the 3,000,001-row table
// deleted in at most 0.3 s; 10,000,000 rows of the 30,000,001-row table in
// at most 1 s; a delete of rows just inserted within 10x of their insert;
// each undo and redo within 2x of its delete; no read waits over 0.1 s.
//
// The tables (`id,code,label,amount,note`, 3,000,000 and 30,000,000 data
// rows under a header) are generated under $TAMBORIX_BENCH_DIR or the
// temporary folder (the larger takes about 1.5 GB) and removed at the end;
// they are loaded with ss_load_csv_async as the window loads them, without
// its index phase unless `indexed` is given.
//
// With `apart`, rows apart are deleted instead, each delete undone, redone
// and undone again, on tables loaded with their indexes and a fuzzy index
// on the label column: at 3,000,000 rows every other row of 1..20,000
// (10,000 listed rows, ss_delete_rows_batch) and every 30th row (100,000
// one-row spans, ss_delete_row_spans_async, as the window deletes selected
// rows); at 30,000,000 rows every 300th row (100,000 rows, as a filter
// shows them) and every 30th row (1,000,000 rows) as spans; on a
// 1,000,000-row table held in memory every other row of 1..20,000 and every
// 30th row (33,333 spans); on each table, the rows a filter on the code
// C079 shows (every 300th row) as spans with the filter standing, as the
// window deletes them. After each step the ids of rows around the
// deleted ones are checked, and a find through the label column's index of
// a kept row's and of a deleted row's label. Targets: 0.3 s each step of
// the 10,000 rows (in memory too), 2 s of the 100,000 spans at 3,000,000
// rows, 3 s of the 100,000 rows and 15 s of the 1,000,000 rows at
// 30,000,000, 1 s of the 33,333 spans in memory; no read wait over 0.1 s.
//
// Usage: bench_c_api_paged_row_cuts [3m|30m|both|memory|all, default both] [indexed] [apart]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/cell_reader.h"
#include "support/process_stats.h"
#include "support/run_end.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tamborix::support::resetMemoryPeak;

bool g_indexed = false;
bool g_apart = false;
bool g_allRight = true;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `rows` data rows under a header, about 50 bytes a row, so that 3,000,000
// rows make a file that loads into pages.
bool writeTable(const fs::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::vector<char> buffer(1 << 20);
    std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
    std::fputs("id,code,label,amount,note\n", out);
    for (long id = 1; id <= rows; ++id)
        std::fprintf(out, "%ld,C%03ld,label %ld,%ld.%02ld,note %ld\n", id, id % 300, id, id % 100000, id % 100,
                     id % 7919);
    return std::fclose(out) == 0;
}

struct Figure {
    double seconds = -1;
    double peakMiB = 0;
    double beforeMiB = 0;
    double longestReadMs = 0;
};

void print(const std::string& what, const Figure& figure, const std::string& note = {}) {
    if (figure.seconds < 0) {
        std::printf("  %-52s FAILED\n", what.c_str());
        return;
    }
    std::printf("  %-52s %8.3f s   peak %6.0f MiB (from %6.0f)   longest read %7.1f ms%s\n", what.c_str(),
                figure.seconds, figure.peakMiB, figure.beforeMiB, figure.longestReadMs, note.c_str());
    std::fflush(stdout);
}

// A call with a reader of one cell running beside it.
Figure timed(SS_Spreadsheet* handle, const std::string& what, const std::function<int32_t()>& call) {
    Figure figure;
    figure.beforeMiB = tamborix::bench::processMemoryMiB("VmRSS:");
    resetMemoryPeak();
    int32_t result = 0;
    {
        tamborix::bench::CellReader reader(handle, 3, 2, std::chrono::milliseconds(5));
        const auto start = Clock::now();
        result = call();
        figure.seconds = secondsSince(start);
        figure.longestReadMs = reader.takeLongest();
    }
    figure.peakMiB = tamborix::bench::processMemoryMiB("VmHWM:");
    if (result != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", what.c_str(), result, ss_get_last_error(handle));
        figure.seconds = -1;
        g_allRight = false;
    }
    return figure;
}

std::string shown(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    if (ss_get_cell(handle, row, column, &value) != 0) return "<error>";
    return value.text;
}

int64_t rowCount(SS_Spreadsheet* handle) {
    SS_Range range{};
    if (ss_get_used_range(handle, &range) != 0) return -1;
    return int64_t{range.end_row} + 1;
}

// The table as it should stand: `rows` rows, with the ids (column 0) given
// at the rows given; a mismatch is printed and fails the run.
void expect(SS_Spreadsheet* handle, const std::string& when, int64_t rows,
            const std::vector<std::pair<int32_t, std::string>>& ids) {
    std::string wrong;
    if (const int64_t counted = rowCount(handle); counted != rows)
        wrong += " rows " + std::to_string(counted) + " (not " + std::to_string(rows) + ")";
    for (const auto& [row, id] : ids)
        if (const std::string seen = shown(handle, row, 0); seen != id)
            wrong += " row " + std::to_string(row) + " shows \"" + seen + "\" (not \"" + id + "\")";
    if (wrong.empty()) return;
    std::printf("  WRONG after %s:%s\n", when.c_str(), wrong.c_str());
    g_allRight = false;
}

std::string idOf(int64_t dataRow) { return std::to_string(dataRow); }

// Rows 1..count deleted by `remove`, undone and redone, then undone again
// so that the table is as it was.
void cutUndoRedo(SS_Spreadsheet* handle, int64_t rows, int32_t count, const std::string& how,
                 const std::function<int32_t()>& remove) {
    const std::string what = how + " of " + std::to_string(count) + " rows";
    const Figure cut = timed(handle, what, remove);
    print(what, cut);
    if (cut.seconds < 0) return;
    const int32_t last = static_cast<int32_t>(rows - count - 1);
    const std::vector<std::pair<int32_t, std::string>> after{
        {0, "id"}, {1, idOf(count + 1)}, {2, idOf(count + 2)}, {last, idOf(rows - 1)}};
    const std::vector<std::pair<int32_t, std::string>> whole{
        {0, "id"}, {1, "1"}, {count, idOf(count)}, {count + 1, idOf(count + 1)}, {static_cast<int32_t>(rows - 1), idOf(rows - 1)}};
    expect(handle, what, rows - count, after);
    const Figure undo = timed(handle, "its undo", [&] { return ss_undo(handle); });
    print("  its undo (ss_undo)", undo, undo.seconds >= 0 && cut.seconds > 0 ? "   " + std::to_string(undo.seconds / cut.seconds).substr(0, 4) + "x the delete" : "");
    expect(handle, what + " undone", rows, whole);
    const Figure redo = timed(handle, "its redo", [&] { return ss_redo(handle); });
    print("  its redo (ss_redo)", redo, redo.seconds >= 0 && cut.seconds > 0 ? "   " + std::to_string(redo.seconds / cut.seconds).substr(0, 4) + "x the delete" : "");
    expect(handle, what + " redone", rows - count, after);
    if (ss_undo(handle) != 0) g_allRight = false;
    expect(handle, what + " undone again", rows, whole);
}

// `count` empty rows inserted at row 1, then deleted, the delete undone and
// redone; the insert is undone at the end.
void emptyRowsCut(SS_Spreadsheet* handle, int64_t rows, int32_t count) {
    const std::string what = std::to_string(count) + " empty rows";
    const Figure insert = timed(handle, "insert", [&] { return ss_insert_rows(handle, 1, count); });
    print("insert of " + what + " at row 1 (ss_insert_rows)", insert);
    if (insert.seconds < 0) return;
    expect(handle, "the insert of " + what, rows + count, {{1, ""}, {count, ""}, {count + 1, "1"}});
    const Figure cut = timed(handle, "delete", [&] { return ss_delete_rows(handle, 1, count); });
    print("  their delete (ss_delete_rows)", cut,
          cut.seconds >= 0 && insert.seconds > 0 ? "   " + std::to_string(cut.seconds / insert.seconds).substr(0, 5) + "x the insert" : "");
    expect(handle, "the delete of " + what, rows, {{1, "1"}, {static_cast<int32_t>(rows - 1), idOf(rows - 1)}});
    const Figure undo = timed(handle, "its undo", [&] { return ss_undo(handle); });
    print("  its undo (ss_undo)", undo);
    expect(handle, "the undo of the delete of " + what, rows + count, {{1, ""}, {count + 1, "1"}});
    const Figure redo = timed(handle, "its redo", [&] { return ss_redo(handle); });
    print("  its redo (ss_redo)", redo);
    expect(handle, "the redo of the delete of " + what, rows, {{1, "1"}});
    // The delete and the insert taken back.
    if (ss_undo(handle) != 0 || ss_undo(handle) != 0) g_allRight = false;
    expect(handle, "the insert of " + what + " undone", rows, {{1, "1"}, {static_cast<int32_t>(rows - 1), idOf(rows - 1)}});
}

bool runSize(const fs::path& dir, long dataRows) {
    const fs::path path = dir / ("rows_" + std::to_string(dataRows) + ".csv");
    auto start = Clock::now();
    if (!writeTable(path, dataRows)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%ld data rows (%.0f MiB file, written in %.1f s)\n", dataRows,
                static_cast<double>(fs::file_size(path)) / 1048576.0, secondsSince(start));
    SS_Spreadsheet* handle = ss_create();
    tamborix::bench::LoadMilestones milestones;
    start = Clock::now();
    if (tamborix::bench::loadAndWait(handle, path.string(), g_indexed ? 1 : 0, milestones) != 0 ||
        ss_get_storage_mode(handle) != 1) {
        std::fprintf(stderr, "%s did not load into pages: %s\n", path.c_str(), ss_get_last_error(handle));
        ss_destroy(handle);
        return false;
    }
    if (g_indexed) {
        for (int idle = 0; idle < 50;) {
            idle = ss_is_index_rebuilding(handle) == 1 ? 0 : idle + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The file is in pages now: its space goes back before the edits.
    std::error_code ignored;
    fs::remove(path, ignored);
    const int64_t rows = dataRows + 1;
    std::printf("loaded into pages%s in %.1f s: %lld rows; load average %s", g_indexed ? " and indexed" : "",
                secondsSince(start), static_cast<long long>(rowCount(handle)), [] {
                    static char line[64] = "?\n";
                    if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
                        if (!std::fgets(line, sizeof line, load)) std::strcpy(line, "?\n");
                        std::fclose(load);
                    }
                    return line;
                }());
    expect(handle, "the load", rows, {{0, "id"}, {1, "1"}, {static_cast<int32_t>(rows - 1), idOf(dataRows)}});

    for (int32_t count : {500000, 2000000, 10000000}) {
        if (count >= dataRows) {
            std::printf("  (%d rows: more than the table's data rows, not run)\n", count);
            continue;
        }
        cutUndoRedo(handle, rows, count, "ss_delete_rows", [&] { return ss_delete_rows(handle, 1, count); });
        std::vector<int32_t> listed(static_cast<size_t>(count));
        std::iota(listed.begin(), listed.end(), 1);
        cutUndoRedo(handle, rows, count, "ss_delete_rows_batch",
                    [&] { return ss_delete_rows_batch(handle, listed.data(), count); });
    }
    for (int32_t count : {10000000, 100000000}) emptyRowsCut(handle, rows, count);
    std::printf("== peak resident over the run %.0f MiB\n", tamborix::bench::processMemoryMiB("VmHWM:"));
    ss_destroy(handle);
    return true;
}

// ---- rows apart ----

constexpr int32_t kLabelColumn = 2;

// The table rows deleted: every `step`-th data row from `first` up to `last`.
std::vector<int32_t> rowsEvery(int64_t first, int64_t last, int64_t step) {
    std::vector<int32_t> rows;
    for (int64_t row = first; row <= last; row += step) rows.push_back(static_cast<int32_t>(row));
    return rows;
}

// The id the table row `at` shows once the (ascending) `deleted` rows are gone.
int64_t idAfterDelete(const std::vector<int32_t>& deleted, int64_t at) {
    // Rows below the first deleted one keep their ids; past it, each kept
    // row moves up by the deleted rows before it.
    int64_t id = at;
    size_t below = 0;
    while (true) {
        while (below < deleted.size() && deleted[below] <= id) ++below;
        if (id - static_cast<int64_t>(below) == at) {
            if (below == 0 || deleted[below - 1] != id) return id;
        }
        id = at + static_cast<int64_t>(below);
    }
}

// Whether a find through the label column's index of `id`'s label answers
// the row `row` (-1: no row).
std::string indexFind(SS_Spreadsheet* handle, int64_t id, int64_t row) {
    const std::string label = "label " + std::to_string(id);
    SS_SearchOptions options{};
    options.match_case = true;
    options.match_entire_cell = true;
    options.search_values = true;
    SS_SearchResult hits[4];
    int count = 0;
    const int32_t result = ss_find_in_column_from_index(handle, label.c_str(), kLabelColumn, &options, hits, 4, &count);
    if (result == -11) return "not answered by the index";
    if (result != 0) return "failed";
    if (row < 0) return count == 0 ? "" : "WRONG: found a deleted row's label";
    if (count != 1 || hits[0].row != row) return "WRONG: " + std::to_string(count) + " hit(s)";
    return "";
}

// The code a filter stands on through the steps (none when empty): the
// checks read the table's rows, so it is cleared for them and put back.
std::string g_filterCode;

void expectApartUnfiltered(SS_Spreadsheet* handle, const std::string& when, int64_t rows,
                           const std::vector<int32_t>& deleted, bool done);

void expectApart(SS_Spreadsheet* handle, const std::string& when, int64_t rows, const std::vector<int32_t>& deleted,
                 bool done) {
    if (g_filterCode.empty()) return expectApartUnfiltered(handle, when, rows, deleted, done);
    ss_filter_clear_all(handle);
    expectApartUnfiltered(handle, when, rows, deleted, done);
    if (ss_filter_apply_pattern(handle, 1, g_filterCode.c_str(), true) != 0) {
        std::printf("  the filter on %s could not be put back after %s\n", g_filterCode.c_str(), when.c_str());
        g_allRight = false;
    }
}

void expectApartUnfiltered(SS_Spreadsheet* handle, const std::string& when, int64_t rows,
                           const std::vector<int32_t>& deleted, bool done) {
    const int64_t left = done ? rows - static_cast<int64_t>(deleted.size()) : rows;
    std::vector<std::pair<int32_t, std::string>> ids{{0, "id"}};
    for (int64_t at : {int64_t{1}, int64_t{deleted.front()}, int64_t{deleted.front()} + 1, left / 2, left - 1}) {
        if (at <= 0 || at >= left) continue;
        ids.emplace_back(static_cast<int32_t>(at), idOf(done ? idAfterDelete(deleted, at) : at));
    }
    expect(handle, when, left, ids);
    std::string found = indexFind(handle, deleted.front(), done ? -1 : deleted.front());
    const int64_t kept = deleted.front() + 1;
    if (found.empty()) found = indexFind(handle, kept, done ? kept - 1 : kept);
    if (found.empty()) return;
    std::printf("  index find after %s: %s\n", when.c_str(), found.c_str());
    if (found.find("WRONG") != std::string::npos) g_allRight = false;
}

// Rows apart deleted by `remove`, undone, redone and undone again.
void apartSteps(SS_Spreadsheet* handle, int64_t rows, const std::string& what, const std::vector<int32_t>& deleted,
                const std::function<int32_t()>& remove) {
    const Figure cut = timed(handle, what, remove);
    print(what, cut);
    if (cut.seconds < 0) return;
    expectApart(handle, what, rows, deleted, true);
    const Figure undo = timed(handle, "its undo", [&] { return ss_undo(handle); });
    print("  its undo (ss_undo)", undo);
    expectApart(handle, what + " undone", rows, deleted, false);
    const Figure redo = timed(handle, "its redo", [&] { return ss_redo(handle); });
    print("  its redo (ss_redo)", redo);
    expectApart(handle, what + " redone", rows, deleted, true);
    const Figure again = timed(handle, "undo again", [&] { return ss_undo(handle); });
    print("  undo again (ss_undo)", again);
    expectApart(handle, what + " undone again", rows, deleted, false);
}

void listedApart(SS_Spreadsheet* handle, int64_t rows, const std::vector<int32_t>& deleted, const std::string& how) {
    apartSteps(handle, rows, how + ", " + std::to_string(deleted.size()) + " listed rows", deleted, [&] {
        return ss_delete_rows_batch(handle, deleted.data(), static_cast<int32_t>(deleted.size()));
    });
}

void spansApart(SS_Spreadsheet* handle, int64_t rows, const std::vector<int32_t>& deleted, const std::string& how) {
    std::vector<SS_RowSpan> spans;
    spans.reserve(deleted.size());
    for (int32_t row : deleted) spans.push_back({row, 1});
    apartSteps(handle, rows, how + ", " + std::to_string(spans.size()) + " one-row spans", deleted, [&] {
        AsyncOperation* op = nullptr;
        const int32_t started = ss_delete_row_spans_async(handle, spans.data(), static_cast<int32_t>(spans.size()), &op);
        return started != 0 ? started : tamborix::bench::waitForOperation(op);
    });
}

bool runApart(const fs::path& dir, long dataRows, bool inPages) {
    const fs::path path = dir / ("apart_" + std::to_string(dataRows) + ".csv");
    if (!writeTable(path, dataRows)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    SS_Spreadsheet* handle = ss_create();
    tamborix::bench::LoadMilestones milestones;
    auto start = Clock::now();
    const bool loaded = tamborix::bench::loadAndWait(handle, path.string(), 1, milestones) == 0;
    for (int idle = 0; loaded && idle < 50;) {
        idle = ss_is_index_rebuilding(handle) == 1 ? 0 : idle + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!loaded || ss_get_storage_mode(handle) != (inPages ? 1 : 0)) {
        std::fprintf(stderr, "%s did not load %s: %s\n", path.c_str(), inPages ? "into pages" : "into memory",
                     ss_get_last_error(handle));
        ss_destroy(handle);
        return false;
    }
    const double loadSeconds = secondsSince(start);
    start = Clock::now();
    AsyncOperation* op = nullptr;
    if (ss_build_hmt_index_column_async(handle, kLabelColumn, &op) != 0 || tamborix::bench::waitForOperation(op) != 0) {
        std::fprintf(stderr, "the fuzzy index of the label column failed: %s\n", ss_get_last_error(handle));
        ss_destroy(handle);
        return false;
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    const int64_t rows = dataRows + 1;
    std::printf("%ld data rows %s: loaded with indexes in %.1f s, fuzzy index of the labels in %.1f s\n", dataRows,
                inPages ? "in pages" : "in memory", loadSeconds, secondsSince(start));
    expectApart(handle, "the load", rows, {1}, false);
    if (dataRows <= 3000000) {
        listedApart(handle, rows, rowsEvery(1, 20000, 2), "every other row of 1..20,000");
        spansApart(handle, rows, rowsEvery(30, dataRows, 30), "every 30th row");
    } else {
        spansApart(handle, rows, rowsEvery(300, dataRows, 300), "every 300th row");
        spansApart(handle, rows, rowsEvery(30, dataRows, 30), "every 30th row");
    }
    // As the window deletes the rows a filter shows: the filter on the code
    // C079 (every 300th row) stands through the steps, judged again after each.
    if (ss_filter_apply_pattern(handle, 1, "C079", true) == 0) {
        g_filterCode = "C079";
        spansApart(handle, rows, rowsEvery(79, dataRows, 300), "the rows a filter on C079 shows");
        g_filterCode.clear();
        ss_filter_clear_all(handle);
    } else {
        std::fprintf(stderr, "the filter on C079 failed: %s\n", ss_get_last_error(handle));
        g_allRight = false;
    }
    std::printf("== peak resident over the run %.0f MiB\n", tamborix::bench::processMemoryMiB("VmHWM:"));
    start = Clock::now();
    ss_destroy(handle);
    std::printf("== ss_destroy %.2f s\n", secondsSince(start));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sizes = "both";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "indexed") == 0) g_indexed = true;
        else if (std::strcmp(argv[i], "apart") == 0) g_apart = true;
        else sizes = argv[i];
    }
    std::vector<long> rows;
    const bool all = sizes == "all";
    if (sizes == "3m" || sizes == "both" || all) rows.push_back(3000000);
    if (sizes == "30m" || sizes == "both" || all) rows.push_back(30000000);
    const bool memory = g_apart && (sizes == "memory" || all);
    if (rows.empty() && !memory) {
        std::fprintf(stderr, "usage: %s [3m|30m|both|memory|all] [indexed] [apart]\n", argv[0]);
        return 2;
    }
    // The run's own folder, the engine's temporary folder (its pages) in it;
    // removed once the engine has shut down and its stores are gone.
    const char* given = std::getenv("TAMBORIX_BENCH_DIR");
    const fs::path dir = (given && *given ? fs::path(given) : fs::temp_directory_path()) /
                         ("tamborix_bench_paged_row_cuts_" + std::to_string(::getpid()));
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    bool ok = ss_initialize() == 0;
    if (g_apart) {
        if (memory) ok = ok && runApart(dir, 1000000, false);
        for (long count : rows) ok = ok && runApart(dir, count, true);
    } else {
        for (long count : rows) ok = ok && runSize(dir, count);
    }
    ss_shutdown();
    tamborix::bench::removeRunFolder(dir);
    return ok && g_allRight ? 0 : 1;
}
