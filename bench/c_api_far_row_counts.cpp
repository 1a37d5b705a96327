// Row edits whose counts reach far past a table, through the C interface:
//   - the listed row delete, ss_delete_rows_batch and
//     ss_delete_rows_batch_async, of 1,000,000 and of 20,000,000 rows past
//     the end of a 3-row table held in memory (its rows 0 and 2 among them):
//     the time until the call returns, until the table has lost the two rows
//     (the async one's operation ended), and how far the process's peak
//     memory rose beyond the list;
//   - ss_insert_rows(h, 1, N) on a table of ROWS rows kept in disk pages, N
//     = 10,000,000 and 100,000,000, each followed by its ss_undo: the time
//     of each, and the ratio of the larger insert's time to the smaller's.
// Targets: every listed delete within 0.1 s and 20 MiB beyond its list; the
// insert of 100,000,000 rows at most 15 times as long as the insert of
// 10,000,000 (a cost that follows the rows inserted).
//
// Usage: bench_c_api_far_row_counts [ROWS] [--far]   (ROWS default 2,800,000;
// a table "id,code,amount,label" of that many rows is written under $TMPDIR
// and removed at the end; --far also inserts 2,000,000,000 rows, which the
// interface allows, and undoes them.)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"
#include "support/run_end.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string textAt(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    return ss_get_cell(handle, row, column, &value) == 0 ? std::string(value.text) : std::string("?");
}

// A list of `count` rows from the first row past the fixed 1,048,576, with
// rows 0 and 2 of the table among them.
std::vector<int32_t> farList(int32_t count) {
    std::vector<int32_t> rows(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) rows[static_cast<size_t>(k)] = 1048576 + k;
    rows[static_cast<size_t>(count / 3)] = 2;
    rows[static_cast<size_t>(2 * count / 3)] = 0;
    return rows;
}

void listedDelete(const std::filesystem::path& dir, int32_t count, bool async) {
    SS_Spreadsheet* handle = ss_create();
    const std::filesystem::path path = dir / "three.csv";
    { std::FILE* out = std::fopen(path.c_str(), "wb"); std::fputs("a,b\nx,1\ny,2\n", out); std::fclose(out); }
    if (!handle || ss_load_csv(handle, path.c_str()) != 0) {
        tamborix::bench::endRun(handle, dir);
        std::exit(1);
    }
    const std::vector<int32_t> rows = farList(count);
    tamborix::support::resetMemoryPeak();
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    const auto start = Clock::now();
    double returned = 0;
    int32_t result = -1;
    if (async) {
        AsyncOperation* op = nullptr;
        result = ss_delete_rows_batch_async(handle, rows.data(), count, &op);
        returned = msSince(start);
        if (result == 0 && op) {
            while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::microseconds(200));
            result = ss_async_get_result(op);
            ss_async_destroy(op);
        }
    } else {
        result = ss_delete_rows_batch(handle, rows.data(), count);
        returned = msSince(start);
    }
    const double done = msSince(start);
    const double rose = tamborix::bench::processMemoryMiB("VmHWM:") - before;
    const bool good = result == 0 && textAt(handle, 0, 0) == "x" && textAt(handle, 1, 0) == "";
    std::printf("RESULT %-11s of %9d rows past the table: returned %8.1f ms, done %8.1f ms, peak +%6.1f MiB   %s\n",
                async ? "async" : "sync", count, returned, done, rose, good ? "as expected" : "WRONG");
    std::fflush(stdout);
    ss_destroy(handle);
}

// An insert and its undo; the insert's time in ms, or a negative number
// when either went wrong.
double insertAndUndo(SS_Spreadsheet* handle, int32_t count, int32_t rows) {
    const std::string first = textAt(handle, 1, 0), last = textAt(handle, rows - 1, 0);
    const auto start = Clock::now();
    const int32_t result = ss_insert_rows(handle, 1, count);
    const double ms = msSince(start);
    int32_t lastRow = -1;
    ss_get_last_row(handle, &lastRow);
    const bool inserted = result == 0 && lastRow == rows - 1 + count && textAt(handle, 1, 0).empty() &&
                          textAt(handle, 1 + count, 0) == first && textAt(handle, rows - 1 + count, 0) == last;
    const auto undoStart = Clock::now();
    const bool undone = ss_undo(handle) == 0 && textAt(handle, 1, 0) == first;
    const double undoMs = msSince(undoStart);
    std::printf("RESULT insert of %10d rows at row 1: %9.1f ms, its undo %9.1f ms   %s\n", count, ms, undoMs,
                inserted && undone ? "as expected" : (std::string("WRONG ") + ss_get_last_error(handle)).c_str());
    std::fflush(stdout);
    return inserted && undone ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 2800000;
    bool far = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--far") == 0) far = true;
        else rows = std::atol(argv[i]);
    }
    const char* tmp = std::getenv("TMPDIR");
    const auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("tamborix_bench_far_rows_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (ss_initialize() != 0) return 1;

    for (bool async : {false, true})
        for (int32_t count : {1000000, 20000000}) listedDelete(dir, count, async);

    const auto path = dir / "table.csv";
    SS_Spreadsheet* handle = ss_create();
    if (!handle || !tamborix::bench::writeCodedCsv(path, rows) || ss_load_csv(handle, path.c_str()) != 0 ||
        ss_get_storage_mode(handle) != 1) {
        std::fprintf(stderr, "the table did not load into pages: %s\n", handle ? ss_get_last_error(handle) : "");
        tamborix::bench::endRun(handle, dir);
        return 1;
    }
    const int32_t tableRows = static_cast<int32_t>(rows) + 1;
    std::printf("== %d rows in pages\n", tableRows);
    const double small = insertAndUndo(handle, 10000000, tableRows);
    const double large = insertAndUndo(handle, 100000000, tableRows);
    if (small > 0 && large > 0)
        std::printf("RESULT ratio of the 100,000,000-row insert to the 10,000,000-row one: %.1f (target at most 15)\n",
                    large / small);
    if (far) insertAndUndo(handle, 2000000000, tableRows);
    tamborix::bench::endRun(handle, dir);
    return 0;
}
