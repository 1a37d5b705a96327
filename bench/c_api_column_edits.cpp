// Column inserts and deletes through the C interface on a generated table
// ("id,date,code,amount,note", about 50 bytes a row) stored in disk pages,
// loaded with its indexes as the window loads it: ss_delete_columns and
// ss_insert_columns with their ss_undo and ss_redo, each timed; then the same
// steps through their async forms (ss_delete_columns_async,
// ss_insert_columns_async, ss_undo_async, ss_redo_async) while another thread
// reads one cell in a loop, with the longest wait of one read. A table kept in
// memory (a deleted column's cells handed over with it as stored, and taken
// back so by the undo) follows, with the same figures.
//
// Usage: bench_c_api_column_edits [PAGED_ROWS [MEMORY_ROWS]]   (defaults
// 3,000,000 and 1,000,000; or TAMBORIX_BENCH_ROWS for the first). Files go
// below $TMPDIR/tamborix_column_edits_<pid>/ and are removed at the end.
// Targets: on the paged table every step costs milliseconds at any number of
// rows, and no read waits longer than 100 ms; on the table in memory no read
// waits longer than about 50 ms.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void writeTable(const fs::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::mt19937 random(7);
    std::fputs("id,date,code,amount,note\n", out);
    for (long r = 0; r < rows; ++r)
        std::fprintf(out, "%ld,2024-%02u-%02u,C%03u,%u.%02u,note %u of the day\n", r + 1, 1 + unsigned(r % 12),
                     1 + unsigned(r % 28), unsigned(random() % 300), unsigned(random() % 100000),
                     unsigned(random() % 100), unsigned(random() % 5000));
    std::fclose(out);
}

std::string cellText(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    return ss_get_cell(handle, row, column, &value) == 0 ? std::string(value.text) : std::string("?");
}

// One step through the sync call: its time, and whether it answered 0.
void timeSync(const char* name, const std::function<int32_t()>& step, SS_Spreadsheet* handle) {
    const auto start = Clock::now();
    const int32_t result = step();
    const double ms = msSince(start);
    std::printf("RESULT %-34s %10.2f ms%s%s\n", name, ms, result == 0 ? "" : "   failed: ",
                result == 0 ? "" : ss_get_last_error(handle));
    std::fflush(stdout);
}

// One step through its async form while another thread reads one cell in a
// loop: the time until the operation completed and the longest single read.
void timeAsync(const char* name, const std::function<int32_t(AsyncOperation**)>& start, SS_Spreadsheet* handle,
               int32_t readRow) {
    std::atomic<bool> running{true};
    std::atomic<double> longest{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        SS_CellValue value{};
        while (running.load()) {
            const auto t0 = Clock::now();
            ss_get_cell(handle, readRow, 0, &value);
            const double ms = msSince(t0);
            if (ms > longest.load()) longest.store(ms);
            ++reads;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AsyncOperation* op = nullptr;
    const auto t0 = Clock::now();
    int32_t result = start(&op);
    if (result == 0 && op) {
        while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        result = ss_async_get_result(op);
    }
    const double ms = msSince(t0);
    if (op) ss_async_destroy(op);
    running = false;
    reader.join();
    std::printf("RESULT %-34s %10.2f ms   longest one-cell read %8.2f ms   (%ld reads)%s%s\n", name, ms, longest.load(),
                reads.load(), result == 0 ? "" : "   failed: ", result == 0 ? "" : ss_get_last_error(handle));
    std::fflush(stdout);
}

// The edits on one table: sync, then async with a reader beside them.
void runEdits(SS_Spreadsheet* handle, const char* kind, long rows) {
    const int32_t column = 2;  // code
    const int32_t readRow = static_cast<int32_t>(rows / 2);
    const std::string code = cellText(handle, 1, column), amount = cellText(handle, 1, column + 1);
    std::printf("-- %s, %ld rows: row 1 shows code %s, amount %s\n", kind, rows, code.c_str(), amount.c_str());
    timeSync("ss_delete_columns", [&] { return ss_delete_columns(handle, column, 1); }, handle);
    timeSync("  undo (ss_undo)", [&] { return ss_undo(handle); }, handle);
    timeSync("  redo (ss_redo)", [&] { return ss_redo(handle); }, handle);
    timeSync("  undo again", [&] { return ss_undo(handle); }, handle);
    timeSync("ss_insert_columns", [&] { return ss_insert_columns(handle, column, 1); }, handle);
    timeSync("  undo (ss_undo)", [&] { return ss_undo(handle); }, handle);
    timeSync("  redo (ss_redo)", [&] { return ss_redo(handle); }, handle);
    timeSync("  undo again", [&] { return ss_undo(handle); }, handle);
    std::printf("   after the sync steps row 1 shows code %s (%s)\n", cellText(handle, 1, column).c_str(),
                cellText(handle, 1, column) == code ? "as before" : "CHANGED");

    timeAsync("ss_delete_columns_async", [&](AsyncOperation** op) { return ss_delete_columns_async(handle, column, 1, op); },
              handle, readRow);
    timeAsync("  ss_undo_async", [&](AsyncOperation** op) { return ss_undo_async(handle, op); }, handle, readRow);
    timeAsync("  ss_redo_async", [&](AsyncOperation** op) { return ss_redo_async(handle, op); }, handle, readRow);
    timeAsync("  ss_undo_async again", [&](AsyncOperation** op) { return ss_undo_async(handle, op); }, handle, readRow);
    timeAsync("ss_insert_columns_async", [&](AsyncOperation** op) { return ss_insert_columns_async(handle, column, 1, op); },
              handle, readRow);
    timeAsync("  ss_undo_async", [&](AsyncOperation** op) { return ss_undo_async(handle, op); }, handle, readRow);
    timeAsync("  ss_redo_async", [&](AsyncOperation** op) { return ss_redo_async(handle, op); }, handle, readRow);
    timeAsync("  ss_undo_async again", [&](AsyncOperation** op) { return ss_undo_async(handle, op); }, handle, readRow);
    std::printf("   after the async steps row 1 shows code %s (%s)\n", cellText(handle, 1, column).c_str(),
                cellText(handle, 1, column) == code ? "as before" : "CHANGED");
}

SS_Spreadsheet* load(const fs::path& path) {
    SS_Spreadsheet* handle = ss_create();
    tamborix::bench::LoadMilestones milestones;
    const auto start = Clock::now();
    if (!handle || tamborix::bench::loadAndWait(handle, path.string(), 1, milestones) != 0) {
        std::printf("the load of %s failed\n", path.c_str());
        std::exit(1);
    }
    std::printf("   loaded with indexes in %.0f ms, storage mode %d\n", msSince(start), ss_get_storage_mode(handle));
    return handle;
}

}  // namespace

int main(int argc, char** argv) {
    long pagedRows = 3000000, memoryRows = 1000000;
    if (const char* env = std::getenv("TAMBORIX_BENCH_ROWS")) pagedRows = std::atol(env);
    if (argc > 1) pagedRows = std::atol(argv[1]);
    if (argc > 2) memoryRows = std::atol(argv[2]);
    if (ss_initialize() != 0) return 1;
    const fs::path dir = fs::temp_directory_path() / ("tamborix_column_edits_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("TMPDIR", dir.c_str(), 1);

    const fs::path paged = dir / "paged.csv";
    writeTable(paged, pagedRows);
    std::printf("== paged table: %ld rows, %.1f MB\n", pagedRows, static_cast<double>(fs::file_size(paged)) / 1e6);
    SS_Spreadsheet* handle = load(paged);
    runEdits(handle, "in pages", pagedRows);
    ss_destroy(handle);
    fs::remove(paged);

    if (memoryRows > 0) {
        const fs::path memory = dir / "memory.csv";
        writeTable(memory, memoryRows);
        std::printf("== table in memory: %ld rows, %.1f MB\n", memoryRows, static_cast<double>(fs::file_size(memory)) / 1e6);
        handle = load(memory);
        runEdits(handle, "in memory", memoryRows);
        ss_destroy(handle);
    }
    ss_shutdown();
    std::error_code ec;
    for (int attempt = 0; attempt < 50 && fs::exists(dir); ++attempt) {
        fs::remove_all(dir, ec);
        if (fs::exists(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
