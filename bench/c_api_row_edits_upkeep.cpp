// Row and column edits through the C interface, their cost in time and memory
// and what they leave readers waiting:
//   - a table held in memory, "id,code,amount,label,region" of 1,000,001
//     rows (about 45 MB, below the size at which tables go to pages), loaded
//     by ss_load_csv_async with its indexes as the window loads it:
//     ss_delete_rows(1, 500000) (rows 2 to 500,001) with the growth of the
//     process's peak memory, its undo and redo on the worker (ss_undo_async,
//     ss_redo_async); a 4-row ss_delete_rows_batch (rows 5-8) with its undo
//     and redo; ss_delete_columns of one column and its undo; a whole
//     column of numbers emptied as the window's Delete empties it (a batch of
//     ss_set_ranges_value ended on the worker, ss_end_batch_async), and the
//     same column written with one text, each with its undo and redo on the
//     worker;
//   - a table in pages of ROWS rows ("id,code,amount,label", every column
//     indexed): ss_delete_rows(1, 500000), then its undo on the worker and
//     the index upkeep after it (the dirty-index rebuild the grid starts, to
//     its end): the time from the undo's start to the indexes being current,
//     and the growth of the peak memory over it; then the redo the same way.
// Meanwhile another thread reads one cell every 10 ms (each read takes the
// handle's reader lock, as a paint does); printed per edit: its time, the
// longest a read waited while it ran, the peak growth, and whether the table
// reads as expected afterwards.
// Targets: in memory the 500,000-row delete at most 0.5 s and +300 MiB, the
// 4-row batch at most 20 ms, every read wait at most 100 ms; the index upkeep
// after the undo at most 3 s and +200 MiB at 30,000,000 rows.
//
// Usage: bench_c_api_row_edits_upkeep [ROWS] [memory|paged]   (ROWS, the paged
// table's rows, default 3,000,000; both parts unless one is named). The
// tables are written under $TMPDIR (or /tmp) and removed at the end.

#include <unistd.h>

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

// "id,code,amount,label,region": the id counts from 1; about 45 bytes a row.
// The labels are distinct texts of 17 bytes or more, which the store keeps
// in each run's text area (shorter ones sit in the cell records), so that a
// row edit shows what moving rows with their texts costs.
bool writeFiveColumnCsv(const std::filesystem::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    static const char* regions[] = {"north", "south", "east", "west", "centre"};
    std::fputs("id,code,amount,label,region\n", out);
    for (long row = 1; row <= rows; ++row)
        std::fprintf(out, "%ld,K%03ld,%ld.%02ld,label %ld %08lx,%s\n", row, (row * 7919) % 300, (row * 37) % 10000,
                     row % 100, row, static_cast<unsigned long>(row * 2654435761UL) & 0xffffffffUL, regions[row % 5]);
    return std::fclose(out) == 0;
}

// The cell as text ("" when it cannot be read).
std::string textAt(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    return ss_get_cell(handle, row, column, &value) == 0 ? std::string(value.text) : std::string();
}

int32_t runAsync(const std::function<int32_t(AsyncOperation**)>& start) {
    AsyncOperation* op = nullptr;
    const int32_t started = start(&op);
    if (started != 0 || !op) return started != 0 ? started : -1;
    return tamborix::bench::waitForOperation(op);
}

int32_t undoAsync(SS_Spreadsheet* handle) { return runAsync([&](AsyncOperation** op) { return ss_undo_async(handle, op); }); }
int32_t redoAsync(SS_Spreadsheet* handle) { return runAsync([&](AsyncOperation** op) { return ss_redo_async(handle, op); }); }

// A synchronous call on a thread of its own, as the window's worker makes it.
int32_t onThread(const std::function<int32_t()>& call) {
    int32_t result = -1;
    std::thread worker([&] { result = call(); });
    worker.join();
    return result;
}

// The window's Delete of a whole column (its rows 0 to lastRow): the cells
// emptied by ss_set_ranges_value in a batch ended on the worker; with
// `text`, the column written with it the same way.
int32_t writeColumnOnWorker(SS_Spreadsheet* handle, int32_t column, int32_t lastRow, const char* text) {
    if (int32_t code = ss_begin_batch(handle, "Delete cells")) return code;
    const SS_Range run{0, column, lastRow, column};
    if (int32_t code = ss_set_ranges_value(handle, &run, 1, text ? SS_VALUE_TEXT : SS_VALUE_EMPTY, text, 0, false)) {
        ss_end_batch(handle);
        return code;
    }
    return runAsync([&](AsyncOperation** op) { return ss_end_batch_async(handle, op); });
}

// The dirty-index rebuild the grid starts after an edit, to its end.
int32_t rebuildDirty(SS_Spreadsheet* handle) {
    return runAsync([&](AsyncOperation** op) { return ss_rebuild_dirty_indexes_async(handle, op); });
}

struct Edit {
    const char* name;
    std::function<int32_t()> run;
    std::function<bool()> expected;
    // Made after `run` and counted in its time (the index upkeep).
    std::function<int32_t()> after;
};

void measure(SS_Spreadsheet* handle, tamborix::bench::CellReader& reader, const char* tag, const Edit& edit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    reader.takeLongest();
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    resetPeak();
    const auto start = Clock::now();
    int32_t result = edit.run();
    const double editMs = msSince(start);
    int32_t dirty = 0;
    if (edit.after) {
        ss_has_dirty_indexes(handle, &dirty);
        if (result == 0) result = edit.after();
    }
    const double totalMs = msSince(start);
    const double waited = reader.takeLongest();
    const double peak = tamborix::bench::processMemoryMiB("VmHWM:") - before;
    const bool good = result == 0 && edit.expected();
    if (edit.after) {
        std::printf("RESULT %s %-30s %9.1f ms, indexes current after %9.1f ms (dirty after it: %s)   peak growth %7.1f MiB   "
                    "longest read wait %7.1f ms   %s\n",
                    tag, edit.name, editMs, totalMs, dirty ? "yes" : "no", peak, waited,
                    good ? "as expected" : (std::string("WRONG: ") + std::to_string(result) + " " + ss_get_last_error(handle)).c_str());
    } else {
        std::printf("RESULT %s %-30s %9.1f ms   peak growth %7.1f MiB   longest read wait %7.1f ms   %s\n", tag,
                    edit.name, editMs, peak, waited,
                    good ? "as expected" : (std::string("WRONG: ") + std::to_string(result) + " " + ss_get_last_error(handle)).c_str());
    }
    std::fflush(stdout);
}

// Loads with indexes as the window does and waits until no index is built for a second.
bool loadAndSettle(SS_Spreadsheet* handle, const std::string& path, int32_t mode) {
    tamborix::bench::LoadMilestones milestones;
    const int32_t loaded = tamborix::bench::loadAndWait(handle, path, 1, milestones);
    for (int idle = 0; idle < 50;) {
        idle = ss_is_index_rebuilding(handle) == 1 ? 0 : idle + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (loaded == 0 && ss_get_storage_mode(handle) == mode) return true;
    std::fprintf(stderr, "the table did not load as expected: %s\n", ss_get_last_error(handle));
    return false;
}

void inMemory(const std::filesystem::path& dir) {
    constexpr long kRows = 1000001;
    const auto path = dir / "memory.csv";
    if (!writeFiveColumnCsv(path, kRows) || ss_initialize() != 0) return;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return;
    const auto loadStart = Clock::now();
    if (!loadAndSettle(handle, path.string(), 0)) return;
    std::printf("== %ld rows x 5 columns in memory, loaded with indexes in %.1f s, %.0f MiB resident\n", kRows,
                msSince(loadStart) / 1000, tamborix::bench::processMemoryMiB("VmRSS:"));
    {
        tamborix::bench::CellReader reader(handle, 3, 1, std::chrono::milliseconds(10));
        const char* tag = "[memory]";
        const std::string id1 = textAt(handle, 1, 0), idAfter = textAt(handle, 500001, 0);
        const auto spanGone = [&] { return textAt(handle, 1, 0) == idAfter && textAt(handle, 500000, 4).size() > 0; };
        const auto spanBack = [&] { return textAt(handle, 1, 0) == id1 && textAt(handle, 500001, 0) == idAfter; };
        measure(handle, reader, tag,
                {"ss_delete_rows(1, 500000)", [&] { return onThread([&] { return ss_delete_rows(handle, 1, 500000); }); },
                 spanGone, {}});
        measure(handle, reader, tag, {"  its undo (worker)", [&] { return undoAsync(handle); }, spanBack, {}});
        measure(handle, reader, tag, {"  its redo (worker)", [&] { return redoAsync(handle); }, spanGone, {}});
        measure(handle, reader, tag, {"  undo again (worker)", [&] { return undoAsync(handle); }, spanBack, {}});
        ss_clear_history(handle);

        const std::vector<int32_t> four = {5, 6, 7, 8};
        const std::string id5 = textAt(handle, 5, 0), id9 = textAt(handle, 9, 0);
        const auto fourGone = [&] { return textAt(handle, 5, 0) == id9; };
        const auto fourBack = [&] { return textAt(handle, 5, 0) == id5 && textAt(handle, 9, 0) == id9; };
        measure(handle, reader, tag,
                {"ss_delete_rows_batch of 4 rows",
                 [&] { return onThread([&] { return ss_delete_rows_batch(handle, four.data(), 4); }); }, fourGone, {}});
        measure(handle, reader, tag, {"  its undo (worker)", [&] { return undoAsync(handle); }, fourBack, {}});
        measure(handle, reader, tag, {"  its redo (worker)", [&] { return redoAsync(handle); }, fourGone, {}});
        measure(handle, reader, tag, {"  undo again (worker)", [&] { return undoAsync(handle); }, fourBack, {}});
        ss_clear_history(handle);

        const std::string label3 = textAt(handle, 3, 3), region3 = textAt(handle, 3, 4);
        const auto columnGone = [&] { return textAt(handle, 3, 3) == region3; };
        const auto columnBack = [&] { return textAt(handle, 3, 3) == label3 && textAt(handle, 3, 4) == region3; };
        measure(handle, reader, tag,
                {"ss_delete_columns (the label)", [&] { return onThread([&] { return ss_delete_columns(handle, 3, 1); }); },
                 columnGone, {}});
        measure(handle, reader, tag, {"  its undo (worker)", [&] { return undoAsync(handle); }, columnBack, {}});
        measure(handle, reader, tag, {"  its redo (worker)", [&] { return redoAsync(handle); }, columnGone, {}});
        measure(handle, reader, tag, {"  undo again (worker)", [&] { return undoAsync(handle); }, columnBack, {}});
        ss_clear_history(handle);

        // The amount column, every row a number: emptied, then written with one text.
        const auto lastRow = static_cast<int32_t>(kRows);
        const std::string amount1 = textAt(handle, 1, 2), amountLast = textAt(handle, lastRow, 2);
        const auto amountIs = [&](const std::string& text) {
            return textAt(handle, 1, 2) == text && textAt(handle, lastRow, 2) == text && textAt(handle, 1, 1).size() > 0;
        };
        const auto amountBack = [&] { return textAt(handle, 1, 2) == amount1 && textAt(handle, lastRow, 2) == amountLast; };
        for (const char* text : {static_cast<const char*>(nullptr), "filled"}) {
            const std::string shows = text ? text : "";
            measure(handle, reader, tag,
                    {text ? "column written (worker)" : "column of numbers emptied (worker)",
                     [&] { return writeColumnOnWorker(handle, 2, lastRow, text); }, [&] { return amountIs(shows); }, {}});
            measure(handle, reader, tag, {"  its undo (worker)", [&] { return undoAsync(handle); }, amountBack, {}});
            measure(handle, reader, tag,
                    {"  its redo (worker)", [&] { return redoAsync(handle); }, [&] { return amountIs(shows); }, {}});
            measure(handle, reader, tag, {"  undo again (worker)", [&] { return undoAsync(handle); }, amountBack, {}});
            ss_clear_history(handle);
        }
    }
    std::printf("== peak resident %.0f MiB\n", tamborix::bench::processMemoryMiB("VmHWM:"));
    ss_destroy(handle);
}

void inPages(const std::filesystem::path& dir, long rows) {
    const auto path = dir / "paged.csv";
    if (!tamborix::bench::writeCodedCsv(path, rows) || ss_initialize() != 0) return;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return;
    const auto loadStart = Clock::now();
    if (!loadAndSettle(handle, path.string(), 1)) return;
    std::printf("== %ld rows in pages, loaded with indexes in %.1f s, %.0f MiB resident\n", rows, msSince(loadStart) / 1000,
                tamborix::bench::processMemoryMiB("VmRSS:"));
    {
        tamborix::bench::CellReader reader(handle, 3, 1, std::chrono::milliseconds(10));
        char tag[32];
        std::snprintf(tag, sizeof tag, "[%ldM paged]", rows / 1000000);
        const std::string id1 = textAt(handle, 1, 0), idAfter = textAt(handle, 500001, 0);
        const auto spanGone = [&] { return textAt(handle, 1, 0) == idAfter; };
        const auto spanBack = [&] { return textAt(handle, 1, 0) == id1 && textAt(handle, 500001, 0) == idAfter; };
        const auto upkeep = [&] { return rebuildDirty(handle); };
        measure(handle, reader, tag,
                {"ss_delete_rows(1, 500000)", [&] { return onThread([&] { return ss_delete_rows(handle, 1, 500000); }); },
                 spanGone, upkeep});
        measure(handle, reader, tag, {"  its undo (worker)", [&] { return undoAsync(handle); }, spanBack, upkeep});
        measure(handle, reader, tag, {"  its redo (worker)", [&] { return redoAsync(handle); }, spanGone, upkeep});
        measure(handle, reader, tag, {"  undo again (worker)", [&] { return undoAsync(handle); }, spanBack, upkeep});
    }
    std::printf("== peak resident %.0f MiB\n", tamborix::bench::processMemoryMiB("VmHWM:"));
    ss_destroy(handle);
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 3000000;
    const std::string only = argc > 2 ? argv[2] : "";
    if (rows < 600000) {
        std::fprintf(stderr, "at least 600000 rows\n");
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    const auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("tamborix_bench_row_edits_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (only != "paged") inMemory(dir);
    if (only != "memory") inPages(dir, rows);
    ss_shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
