// Closing a paged table and ending the process, through the C interface: a
// generated table (id, code of 300, a label unique to each row, an amount),
// loaded in pages with its indexes, optionally with a fuzzy index of the
// label column, then
//  - ss_destroy: the time until it returns, and until the table's store
//    folder is gone from the disk;
//  - in a second process loaded the same way, ss_destroy and ss_shutdown,
//    then exit() (static objects destroyed as when main returns): the time
//    from ss_destroy to the process's end as its parent sees it, what is
//    left of the store then, and when the last of it is gone (the process's
//    end may hand the rest of the removal to a process that outlives it).
// Each case runs in a process of its own.
//
// Usage: bench_c_api_close [ROWS] [fuzzy]   (default 3,000,000 rows; "fuzzy"
// builds the label column's fuzzy index before closing). Files go below
// $TMPDIR/tamborix_close_<pid>/ and are removed at the end.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/process_stats.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Milliseconds on the system-wide monotonic clock, comparable between processes.
double monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void writeTable(const fs::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::mt19937 random(11);
    std::fputs("id,code,label,amount\n", out);
    for (long r = 0; r < rows; ++r)
        std::fprintf(out, "%ld,C%03u,label %ld %08x,%u.%02u\n", r + 1, static_cast<unsigned>(random() % 300), r,
                     static_cast<unsigned>(random()), static_cast<unsigned>(random() % 100000),
                     static_cast<unsigned>(random() % 100));
    std::fclose(out);
}

// Entries below the folder where paged stores live (stores, and stores
// being removed).
int storeEntries(const fs::path& base) {
    int entries = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        (void)entry;
        ++entries;
    }
    return entries;
}

// Loads the table with its indexes (and the label column's fuzzy index when
// asked); null when it failed.
SS_Spreadsheet* loadTable(const fs::path& table, bool fuzzy) {
    if (ss_initialize() != 0) return nullptr;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return nullptr;
    tamborix::bench::LoadMilestones milestones;
    const auto start = Clock::now();
    if (tamborix::bench::loadAndWait(handle, table.string(), 1, milestones) != 0) return nullptr;
    std::printf("  loaded with indexes in %.1f s", msSince(start) / 1000);
    if (fuzzy) {
        const auto fuzzyStart = Clock::now();
        AsyncOperation* op = nullptr;
        if (ss_build_hmt_index_column_async(handle, 2, &op) != 0 || !op) return nullptr;
        while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int32_t result = ss_async_get_result(op);
        ss_async_destroy(op);
        if (result != 0) return nullptr;
        std::printf("; fuzzy index of the labels in %.1f s", msSince(fuzzyStart) / 1000);
    }
    std::printf("; resident %.0f MiB\n", tamborix::bench::processMemoryMiB("VmRSS:"));
    std::fflush(stdout);
    return handle;
}

// ss_destroy, then the store's folder until it is gone.
int closeTable(const fs::path& table, const fs::path& stores, bool fuzzy) {
    SS_Spreadsheet* handle = loadTable(table, fuzzy);
    if (!handle) return 1;
    const int before = storeEntries(stores);
    const auto start = Clock::now();
    ss_destroy(handle);
    const double destroyMs = msSince(start);
    double goneMs = -1;
    while (msSince(start) < 300000) {
        if (storeEntries(stores) == 0) {
            goneMs = msSince(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("RESULT ss_destroy %10.1f ms   store folder gone after %.1f ms (%d entr%s before)\n", destroyMs, goneMs,
                before, before == 1 ? "y" : "ies");
    const auto shutdownStart = Clock::now();
    ss_shutdown();
    std::printf("RESULT ss_shutdown %9.1f ms\n", msSince(shutdownStart));
    std::fflush(stdout);
    return goneMs >= 0 ? 0 : 1;
}

// ss_destroy, ss_shutdown and exit(); the parent times the end.
int destroyAndExit(const fs::path& table, bool fuzzy, int reportFd) {
    SS_Spreadsheet* handle = loadTable(table, fuzzy);
    if (!handle) return 1;
    const double start = monotonicMs();
    (void)!::write(reportFd, &start, sizeof start);
    ss_destroy(handle);
    ss_shutdown();
    std::printf("  ss_destroy and ss_shutdown returned after %.1f ms\n", monotonicMs() - start);
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 3000000;
    bool fuzzy = false;
    if (argc > 1) rows = std::atol(argv[1]);
    if (argc > 2) fuzzy = std::strcmp(argv[2], "fuzzy") == 0;
    if (rows <= 0) rows = 3000000;
    const fs::path dir = fs::temp_directory_path() / ("tamborix_close_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("TMPDIR", dir.c_str(), 1);
    const fs::path table = dir / "table.csv";
    writeTable(table, rows);
    // Where the engine keeps paged stores below $TMPDIR.
    const fs::path stores = dir / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged";
    std::printf("== %ld rows, %.1f MB%s\n", rows, static_cast<double>(fs::file_size(table)) / 1e6,
                fuzzy ? ", fuzzy index of the label column" : "");
    std::fflush(stdout);

    int status = 0;
    pid_t child = ::fork();
    if (child == 0) std::_Exit(closeTable(table, stores, fuzzy));
    ::waitpid(child, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;

    int report[2];
    if (::pipe(report) != 0) return 1;
    child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        destroyAndExit(table, fuzzy, report[1]);
    }
    ::close(report[1]);
    double destroyStart = -1;
    const bool started = ::read(report[0], &destroyStart, sizeof destroyStart) == sizeof destroyStart;
    ::waitpid(child, &status, 0);
    const double endMs = monotonicMs() - destroyStart;
    ok = ok && started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const int leftAtEnd = storeEntries(stores);
    double goneMs = -1;
    while (monotonicMs() - destroyStart < 300000) {
        if (storeEntries(stores) == 0) {
            goneMs = monotonicMs() - destroyStart;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("RESULT ss_destroy to process end %9.1f ms   (exit status %d; %d store entr%s left at the end, "
                "all gone after %.1f ms)\n",
                started ? endMs : -1.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1, leftAtEnd,
                leftAtEnd == 1 ? "y" : "ies", goneMs);
    ok = ok && goneMs >= 0;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return ok ? 0 : 1;
}
