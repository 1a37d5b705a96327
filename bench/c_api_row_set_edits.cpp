// Row-set edits of a long table kept in disk pages, through the C interface:
//   - ss_delete_rows_batch of 4 rows near the start (rows 5-8, as the window
//     deletes rows picked by their headers) and of 1,000 rows scattered over
//     the table, each with its undo and its redo;
//   - ss_delete_rows(1, 500000) (rows 2 to 500,001) with its undo and redo;
//   - a yardstick: the same 4 rows as 4 single deletes (ss_delete_rows).
// The table is loaded by ss_load_csv_async with its indexes, as the window
// loads it. Each edit runs on a worker (the undo and redo are the engine's
// own background steps, ss_undo_async and ss_redo_async; a batch is deleted
// by ss_delete_rows_batch_async, the row span by ss_delete_rows on a thread
// of this program) while another thread reads one cell in a loop, every
// 10 ms (each read takes the handle's reader lock, as a paint does); printed
// per edit: its
// time, the longest a read waited while it ran, and whether the table reads
// as expected afterwards (the row after the deleted ones in their place, and
// back after the undo).
// Targets: the 4-row batch at 30,000,000 rows at most 20 ms; ss_delete_rows(1,
// 500000) at 3,000,000 rows at most 2 s.
//
// Usage: bench_c_api_row_set_edits [ROWS] [CSV]   (ROWS default 3,000,000; a
// table "id,code,amount,label" of that many rows is written under $TMPDIR
// and removed at the end, unless CSV names a table to load whose first
// column is distinct per row and which has ROWS rows).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/cell_reader.h"
#include "support/generated_csv.h"
#include "support/run_end.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The id cell of a row ("" when it cannot be read).
std::string idAt(SS_Spreadsheet* handle, int32_t row) {
    SS_CellValue value{};
    return ss_get_cell(handle, row, 0, &value) == 0 ? std::string(value.text) : std::string();
}

// A background operation started by `start`, run to its end.
int32_t runAsync(const std::function<int32_t(AsyncOperation**)>& start, float* progressSeen) {
    AsyncOperation* op = nullptr;
    const int32_t started = start(&op);
    if (started != 0 || !op) return started != 0 ? started : -1;
    return tamborix::bench::waitForOperation(op, progressSeen);
}

// A synchronous call on a thread of its own.
int32_t runOnThread(const std::function<int32_t()>& call) {
    int32_t result = -1;
    std::thread worker([&] { result = call(); });
    worker.join();
    return result;
}

struct Edit {
    std::string name;
    std::function<int32_t(float* progressSeen)> run;
    std::function<bool()> expected;
};

void measure(SS_Spreadsheet* handle, tamborix::bench::CellReader& reader, const char* tag, const Edit& edit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.takeLongest();
    float progress = 0;
    const auto start = Clock::now();
    const int32_t result = edit.run(&progress);
    const double ms = msSince(start);
    const double waited = reader.takeLongest();
    const bool good = result == 0 && edit.expected();
    std::printf("RESULT %s %-34s %10.1f ms   longest read wait %8.1f ms   progress seen %.2f   %s\n", tag,
                edit.name.c_str(), ms, waited, static_cast<double>(progress),
                good ? "as expected" : (std::string("WRONG: ") + std::to_string(result) + " " + ss_get_last_error(handle)).c_str());
    std::fflush(stdout);
}

int32_t deleteBatchAsync(SS_Spreadsheet* handle, const std::vector<int32_t>& rows, float* progress) {
    return runAsync([&](AsyncOperation** op) { return ss_delete_rows_batch_async(handle, rows.data(), int32_t(rows.size()), op); },
                    progress);
}

int32_t undoAsync(SS_Spreadsheet* handle, float* progress) {
    return runAsync([&](AsyncOperation** op) { return ss_undo_async(handle, op); }, progress);
}

int32_t redoAsync(SS_Spreadsheet* handle, float* progress) {
    return runAsync([&](AsyncOperation** op) { return ss_redo_async(handle, op); }, progress);
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 3000000;
    if (rows < 600000) {
        std::fprintf(stderr, "at least 600000 rows\n");
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    const auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("tamborix_bench_row_set_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::path path = argc > 2 ? std::filesystem::path(argv[2]) : dir / "table.csv";
    if (argc <= 2 && !tamborix::bench::writeCodedCsv(path, rows)) return 1;
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    const auto loadStart = Clock::now();
    if (!tamborix::bench::loadIntoPagesAndSettle(handle, path.string())) return 1;
    char tag[32];
    std::snprintf(tag, sizeof tag, "[%ldM]", rows / 1000000);
    std::printf("== %ld rows in pages, loaded with indexes in %.1f s\n", rows, msSince(loadStart) / 1000);

    // A read every 10 ms, as often as a window paints.
    tamborix::bench::CellReader reader(handle, 3, 1, std::chrono::milliseconds(10));
    // Rows 5-8 (the sixth to the ninth row under the header).
    const std::vector<int32_t> four = {5, 6, 7, 8};
    const std::string id5 = idAt(handle, 5), id9 = idAt(handle, 9);
    const auto fourGone = [&] { return idAt(handle, 5) == id9; };
    const auto fourBack = [&] { return idAt(handle, 5) == id5 && idAt(handle, 9) == id9; };
    measure(handle, reader, tag,
            {"4 single deletes (yardstick)",
             [&](float*) {
                 for (int i = 0; i < 4; ++i)
                     if (int32_t code = ss_delete_rows(handle, 5, 1); code != 0) return code;
                 return 0;
             },
             fourGone});
    measure(handle, reader, tag,
            {"  their undo (4 x ss_undo)",
             [&](float*) {
                 for (int i = 0; i < 4; ++i)
                     if (int32_t code = ss_undo(handle); code != 0) return code;
                 return 0;
             },
             fourBack});
    ss_clear_history(handle);

    measure(handle, reader, tag, {"batch of 4 rows near the start", [&](float* p) { return deleteBatchAsync(handle, four, p); }, fourGone});
    measure(handle, reader, tag, {"  its undo", [&](float* p) { return undoAsync(handle, p); }, fourBack});
    measure(handle, reader, tag, {"  its redo", [&](float* p) { return redoAsync(handle, p); }, fourGone});
    measure(handle, reader, tag, {"  undo again", [&](float* p) { return undoAsync(handle, p); }, fourBack});

    // 1,000 rows spread over the table, from a fixed seed.
    std::vector<int32_t> scattered;
    {
        std::mt19937 random(11);
        std::uniform_int_distribution<int32_t> pick(1, static_cast<int32_t>(rows - 1));
        while (scattered.size() < 1000) {
            scattered.push_back(pick(random));
            std::sort(scattered.begin(), scattered.end());
            scattered.erase(std::unique(scattered.begin(), scattered.end()), scattered.end());
        }
    }
    const int32_t lastScattered = scattered.back();
    // The row after the last deleted one moves up by 1,000.
    const std::string afterLast = idAt(handle, lastScattered + 1), lastId = idAt(handle, lastScattered);
    const auto scatteredGone = [&] { return idAt(handle, lastScattered + 1 - 1000) == afterLast; };
    const auto scatteredBack = [&] { return idAt(handle, lastScattered) == lastId && idAt(handle, lastScattered + 1) == afterLast; };
    measure(handle, reader, tag,
            {"batch of 1,000 scattered rows", [&](float* p) { return deleteBatchAsync(handle, scattered, p); }, scatteredGone});
    measure(handle, reader, tag, {"  its undo", [&](float* p) { return undoAsync(handle, p); }, scatteredBack});
    measure(handle, reader, tag, {"  its redo", [&](float* p) { return redoAsync(handle, p); }, scatteredGone});
    measure(handle, reader, tag, {"  undo again", [&](float* p) { return undoAsync(handle, p); }, scatteredBack});

    // Rows 2 to 500,001 (physical 1 .. 500,000).
    const std::string id1 = idAt(handle, 1), idAfter = idAt(handle, 500001);
    const auto spanGone = [&] { return idAt(handle, 1) == idAfter; };
    const auto spanBack = [&] { return idAt(handle, 1) == id1 && idAt(handle, 500001) == idAfter; };
    measure(handle, reader, tag,
            {"ss_delete_rows(1, 500000)", [&](float*) { return runOnThread([&] { return ss_delete_rows(handle, 1, 500000); }); },
             spanGone});
    measure(handle, reader, tag, {"  its undo", [&](float* p) { return undoAsync(handle, p); }, spanBack});
    measure(handle, reader, tag, {"  its redo", [&](float* p) { return redoAsync(handle, p); }, spanGone});
    measure(handle, reader, tag, {"  undo again", [&](float* p) { return undoAsync(handle, p); }, spanBack});

    tamborix::bench::endRun(handle, dir);
    return 0;
}
