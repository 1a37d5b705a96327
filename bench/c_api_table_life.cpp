// A long table's life in disk pages through the C interface, in one run on a
// generated table (bench/support/generated_csv.h: a timestamp, two integers
// and two short codes a row; 30,000,000 rows make about 1 GB):
//  - the plain load (ss_load_csv_async, flag 0) in process, and the whole
//    process that makes it, from its start to its end as its parent sees it
//    (ss_initialize, the load, ss_destroy, ss_shutdown, exit);
//  - the end: ss_destroy, then ss_shutdown, each timed in process, and the
//    process's end after them (exit(), its static objects destroyed as when
//    main returns) as its parent sees it, with what is left of the table's
//    store for the next start's sweep;
//  - in a process of its own, after the same load, a full column emptied as
//    the window's Delete key does it (ss_begin_batch, ss_set_ranges_value of
//    Empty over the column, ss_end_batch_async), then its undo
//    (ss_undo_async) and redo (ss_redo_async), each with the longest gap
//    between two paints: a thread reads the 40 x 5 cells of a screen
//    (ss_get_range_values) every 50 ms while the step runs, and the gap is
//    the longest time between the ends of two reads; then the end again.
// Each process is measured alone; the table is made once.
//
// Usage: bench_c_api_table_life [ROWS]   (default 30,000,000; or
// TAMBORIX_BENCH_ROWS). TAMBORIX_BENCH_CSV names a table to use instead of
// generating one (it is left in place). Files go below
// $TMPDIR/tamborix_table_life_<pid>/ (the engine's stores with them) and
// are removed at the end.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/generated_csv.h"

namespace fs = std::filesystem;

namespace {

// Milliseconds on the system-wide monotonic clock, comparable between processes.
double monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Entries below the folder where paged stores live.
int storeEntries(const fs::path& base) {
    int entries = 0;
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) ++entries;
    return entries;
}

// Bytes of the files below a folder.
double folderMB(const fs::path& folder) {
    uintmax_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) bytes += it->file_size(sizeError);
    }
    return static_cast<double>(bytes) / 1e6;
}

// The plain load; null when it failed.
SS_Spreadsheet* plainLoad(const fs::path& table) {
    if (ss_initialize() != 0) return nullptr;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return nullptr;
    tamborix::bench::LoadMilestones milestones;
    const double start = monotonicMs();
    const int32_t result = tamborix::bench::loadAndWait(handle, table.string(), 0, milestones);
    const double ms = monotonicMs() - start;
    if (result != 0 || ss_get_storage_mode(handle) != 1) {
        std::fprintf(stderr, "the table did not load into pages: %s\n", ss_get_last_error(handle));
        return nullptr;
    }
    SS_Range used{};
    (void)ss_get_used_range(handle, &used);
    std::printf("RESULT plain load in process   %9.1f ms   (%d rows with the header)\n", ms, used.end_row + 1);
    std::fflush(stdout);
    return handle;
}

// Reads a screen of cells every 50 ms and keeps the longest time between
// the ends of two reads while it is watching.
class Painter {
public:
    explicit Painter(SS_Spreadsheet* handle) : handle_(handle), thread_([this] { run(); }) {}
    ~Painter() {
        stop_ = true;
        thread_.join();
    }
    // Starts watching afresh from now.
    void watch() {
        longest_ = 0;
        last_ = monotonicMs();
        watching_ = true;
    }
    // Stops watching; the longest gap, the time since the last paint included.
    double longestGap() {
        watching_ = false;
        return std::max(longest_.load(), monotonicMs() - last_.load());
    }

private:
    void run() {
        std::vector<SS_CellValue> cells(200);
        while (!stop_) {
            const SS_Range screen{1000, 0, 1039, 4};
            int32_t count = 0;
            (void)ss_get_range_values(handle_, &screen, cells.data(), static_cast<int32_t>(cells.size()), &count);
            const double now = monotonicMs();
            if (watching_) {
                longest_ = std::max(longest_.load(), now - last_.load());
                last_ = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    SS_Spreadsheet* handle_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> watching_{false};
    std::atomic<double> longest_{0};
    std::atomic<double> last_{0};
    std::thread thread_;
};

// Runs an asynchronous step to its end with the painter watching: false
// when it failed.
template <typename Start>
bool stepWithPaints(SS_Spreadsheet* handle, Painter& painter, const char* name, Start start) {
    painter.watch();
    const double begun = monotonicMs();
    AsyncOperation* op = nullptr;
    if (start(&op) != 0 || !op) {
        std::fprintf(stderr, "%s did not start: %s\n", name, ss_get_last_error(handle));
        return false;
    }
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    const double ms = monotonicMs() - begun;
    std::printf("RESULT %-24s %9.1f ms   longest paint gap %7.1f ms\n", name, ms, painter.longestGap());
    std::fflush(stdout);
    return result == 0;
}

// ss_destroy and ss_shutdown, timed; the moment before them goes to the
// parent through `reportFd`, and the process ends with exit().
[[noreturn]] void endAndExit(SS_Spreadsheet* handle, int reportFd) {
    const double start = monotonicMs();
    (void)!::write(reportFd, &start, sizeof start);
    ss_destroy(handle);
    const double destroyed = monotonicMs();
    ss_shutdown();
    const double shutDown = monotonicMs();
    std::printf("RESULT ss_destroy              %9.1f ms\nRESULT ss_shutdown             %9.1f ms\n",
                destroyed - start, shutDown - destroyed);
    std::fflush(stdout);
    std::exit(0);
}

// Runs `body` (which ends with endAndExit) in a child process: the child's
// whole life and its end after ss_destroy as the parent sees them.
template <typename Body>
bool inMeasuredChild(const char* what, const fs::path& stores, Body body) {
    int report[2];
    if (::pipe(report) != 0) return false;
    std::fflush(nullptr);
    const double started = monotonicMs();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        body(report[1]);
        std::_Exit(1);
    }
    ::close(report[1]);
    double endStart = -1;
    const bool reported = ::read(report[0], &endStart, sizeof endStart) == sizeof endStart;
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const double ended = monotonicMs();
    const bool ok = reported && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("RESULT process end after ss_destroy %7.1f ms   (%s; %d store entr%s left for the next sweep, %.0f MB)\n",
                reported ? ended - endStart : -1.0, what, storeEntries(stores),
                storeEntries(stores) == 1 ? "y" : "ies", folderMB(stores));
    std::printf("RESULT whole process           %9.1f ms   (%s; exit status %d)\n", ended - started, what,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 30000000;
    if (const char* env = std::getenv("TAMBORIX_BENCH_ROWS")) rows = std::atol(env);
    if (argc > 1) rows = std::atol(argv[1]);
    if (rows <= 0) rows = 30000000;
    const fs::path dir = fs::temp_directory_path() / ("tamborix_table_life_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("TMPDIR", dir.c_str(), 1);
    fs::path table = dir / "table.csv";
    if (const char* given = std::getenv("TAMBORIX_BENCH_CSV"); given && *given) {
        table = given;
    } else {
        tamborix::bench::writeGeneratedCsv(table, rows, 1000, 100000);
        // As a table opened some time after it was written: on the disk, and
        // read from the system's cache.
        ::sync();
    }
    // Where the engine keeps paged stores below $TMPDIR.
    const fs::path stores = dir / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged";
    std::printf("== %s, %.1f MB\n", table.c_str(), static_cast<double>(fs::file_size(table)) / 1e6);
    std::fflush(stdout);

    // The file read once, so that the loads read it from memory alike.
    {
        std::FILE* in = std::fopen(table.c_str(), "rb");
        std::vector<char> buffer(1 << 20);
        while (in && std::fread(buffer.data(), 1, buffer.size(), in) > 0) {
        }
        if (in) std::fclose(in);
    }

    bool ok = inMeasuredChild("the plain load", stores, [&](int reportFd) {
        SS_Spreadsheet* handle = plainLoad(table);
        if (!handle) std::_Exit(1);
        endAndExit(handle, reportFd);
    });

    ok = inMeasuredChild("the plain load, a column emptied, undone and redone", stores, [&](int reportFd) {
        SS_Spreadsheet* handle = plainLoad(table);
        if (!handle) std::_Exit(1);
        SS_Range used{};
        if (ss_get_used_range(handle, &used) != 0) std::_Exit(1);
        const int32_t last = used.end_row;
        // The column's last cell, as each step leaves it.
        const auto lastAmount = [&] {
            SS_CellValue cell{};
            (void)ss_get_cell(handle, last, 2, &cell);
            return cell.type;
        };
        bool stepped = true;
        {
            Painter painter(handle);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // The amount column, every row below the header.
            const SS_Range column{1, 2, last, 2};
            stepped = ss_begin_batch(handle, "Delete cells") == 0 &&
                      ss_set_ranges_value(handle, &column, 1, SS_VALUE_EMPTY, nullptr, 0, false) == 0;
            stepped = stepped && stepWithPaints(handle, painter, "clear of a full column", [&](AsyncOperation** op) {
                          return ss_end_batch_async(handle, op);
                      }) && lastAmount() == SS_VALUE_EMPTY;
            stepped = stepped && stepWithPaints(handle, painter, "its undo", [&](AsyncOperation** op) {
                          return ss_undo_async(handle, op);
                      }) && lastAmount() != SS_VALUE_EMPTY;
            stepped = stepped && stepWithPaints(handle, painter, "its redo", [&](AsyncOperation** op) {
                          return ss_redo_async(handle, op);
                      }) && lastAmount() == SS_VALUE_EMPTY;
        }
        if (!stepped) {
            std::fprintf(stderr, "a step failed or left the column wrong\n");
            std::_Exit(1);
        }
        endAndExit(handle, reportFd);
    }) && ok;

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return ok ? 0 : 1;
}
