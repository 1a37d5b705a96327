// Whole-column work on a long table through the C interface as the window
// calls it, beside the floor of any reader of the same file: a count of its
// line ends by 4 threads reading it in parallel chunks.
//
// The table is generated ("id,code,amount,label": numbers, one of 300 codes,
// distinct texts; bench/support/generated_csv.h) at 3,000,000 and at
// 30,000,000 rows, both held in pages. For each size it prints, with the
// peak memory of each step (the process's peak restarted before the step,
// and how far it rose above the memory the step started from):
//   - the plain load (ss_load_csv_async, flag 0),
//   - the load with every column's index built (flag 1, the window's load),
//     to "All indexing complete!", and the memory the table then keeps,
//   - the formula row's =SUM(C2:C...) over the whole amount column,
//   - a filter of the code column to one code (ss_filter_apply_async and the
//     first visible row, as the window maps rows after it),
//   - Replace All of that code in its column (ss_replace_all_async with the
//     window's options),
//   - Save As as the window does it (ss_save_csv_async, which refreshes the
//     file's index-cache entry), and ss_save_csv beside it,
// each as a ratio to the line-end count, against its target. The steps
// after the loads run three times each (Replace All undone in between) and
// the best time is the figure, as the floor's is. The formula
// row, the filter and Replace All run on the table with its indexes (the
// window's case) and again, in the plain load's process, on the table
// without them. Every answer is checked: the sum, the filtered rows, the
// replaced cells and the saved file's size.
//
// Usage: bench_c_api_whole_column [ROWS...]   (default: 3000000 30000000)
// The files, the pages and the index cache go under $TAMBORIX_BENCH_DIR, or
// a folder of its own in the temporary folder; all are removed at the end.

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/child_process.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"
#include "support/sized_runs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kCodeColumn = 1;
constexpr int32_t kAmountColumn = 2;
constexpr const char* kCode = "K007";
constexpr const char* kReplacement = "ZZZ";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the floor: line ends counted by 4 threads, each reading its own chunk

long long countLineEnds(const fs::path& path, int threads) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto size = static_cast<long long>(fs::file_size(path));
    const long long chunk = (size + threads - 1) / threads;
    std::vector<long long> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            constexpr size_t kBuffer = 1 << 20;
            std::vector<char> buffer(kBuffer);
            long long position = chunk * t;
            const long long end = std::min(size, position + chunk);
            long long count = 0;
            while (position < end) {
                const auto want = static_cast<size_t>(std::min<long long>(kBuffer, end - position));
                const ssize_t got = ::pread(fd, buffer.data(), want, position);
                if (got <= 0) break;
                count += std::count(buffer.data(), buffer.data() + got, '\n');
                position += got;
            }
            counts[static_cast<size_t>(t)] = count;
        });
    }
    for (auto& worker : workers) worker.join();
    ::close(fd);
    long long total = 0;
    for (long long count : counts) total += count;
    return total;
}

// ---- one step's figures

struct Step {
    double seconds = -1;  // -1: not run or failed
    double peakMiB = 0;   // the process's peak during the step
    double riseMiB = 0;   // that peak above the memory the step started with
    bool right = false;   // the answer was checked and is right
};

// Restarts the process's peak from its current size and answers that size.
double restartPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return tamborix::bench::processMemoryMiB("VmRSS:");
}

template <typename Work>
void measure(Step& step, Work&& work) {
    const double before = restartPeak();
    const auto start = Clock::now();
    step.right = work();
    step.seconds = secondsSince(start);
    step.peakMiB = tamborix::bench::processMemoryMiB("VmHWM:");
    step.riseMiB = step.peakMiB - before;
}

// On a machine shared with other work one run says little: a step that can
// be run again runs kRuns times, `again` putting the table back between two
// runs (not timed); the best time is the figure, the highest peak its memory,
// and every run's answer must be right.
constexpr int kRuns = 3;

template <typename Work, typename Again>
void measureBest(Step& step, Work&& work, Again&& again) {
    Step best;
    for (int run = 0; run < kRuns; ++run) {
        if (run > 0 && !again()) {
            step.right = false;
            return;
        }
        Step one;
        measure(one, work);
        if (run == 0 || one.seconds < best.seconds) best.seconds = one.seconds;
        best.peakMiB = std::max(best.peakMiB, one.peakMiB);
        best.riseMiB = std::max(best.riseMiB, one.riseMiB);
        best.right = (run == 0 || best.right) && one.right;
    }
    step = best;
}

// What the file's rows hold, to check the answers.
struct Expected {
    long rows = 0;
    long long amountSum = 0;
    int32_t codeRows = 0;
    uintmax_t fileBytes = 0;
};

// What a child hands back to the parent, in shared memory.
struct Figures {
    Step load;
    double residentMiB = 0;  // after the load (its indexes built), heap trimmed
    Step sum;
    Step filter;
    Step replace;
    Step saveAs;
    Step saveCsv;
};

bool waitFor(AsyncOperation* op, int32_t* result) {
    if (!op) return false;
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *result = ss_async_get_result(op);
    return true;
}

bool formulaRowSum(SS_Spreadsheet* handle, const Expected& expected) {
    const std::string formula = "=SUM(C2:C" + std::to_string(expected.rows + 1) + ")";
    char buffer[64] = {};
    if (ss_formula_row_set(handle, kAmountColumn, formula.c_str()) != 0) return false;
    if (ss_formula_row_calculate(handle, kAmountColumn, buffer, sizeof buffer) != 0) return false;
    return std::string(buffer) == std::to_string(expected.amountSum);
}

bool filterOneCode(SS_Spreadsheet* handle, const Expected& expected) {
    AsyncOperation* op = nullptr;
    int32_t result = -1;
    if (ss_filter_apply_async(handle, kCodeColumn, kCode, &op) != 0 || !waitFor(op, &result)) return false;
    ss_async_destroy(op);
    // The window maps its rows afresh once the filter has changed; the
    // header row stays visible above the matching rows.
    const int32_t first = ss_logical_to_physical_row(handle, 1);
    SS_FilterStats stats{};
    ss_filter_get_stats(handle, &stats);
    return result == 0 && first > 0 && stats.visible_rows == expected.codeRows + 1;
}

bool replaceAllOfCode(SS_Spreadsheet* handle, const Expected& expected) {
    SS_SearchOptions options;
    std::memset(&options, 0, sizeof options);
    options.search_values = true;
    options.search_range = SS_Range{0, kCodeColumn, -1, kCodeColumn};
    AsyncOperation* op = nullptr;
    int32_t result = -1;
    if (ss_replace_all_async(handle, kCode, kReplacement, &options, nullptr, nullptr, &op) != 0 || !waitFor(op, &result))
        return false;
    const int32_t replaced = ss_async_get_replace_count(op);
    ss_async_destroy(op);
    return result == 0 && replaced == expected.codeRows;
}

// The saved file is the source with every code replaced: one byte shorter each.
bool savedRight(const fs::path& saved, const Expected& expected) {
    std::error_code error;
    const uintmax_t bytes = fs::file_size(saved, error);
    const uintmax_t shorter = std::strlen(kCode) - std::strlen(kReplacement);
    return !error && bytes == expected.fileBytes - shorter * static_cast<uintmax_t>(expected.codeRows);
}

// Loads the file with `flags`, then runs the whole-column steps on the table.
int runTable(const fs::path& path, const Expected& expected, int32_t flags, Figures* out) {
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    tamborix::bench::LoadMilestones milestones;
    measure(out->load, [&] {
        return tamborix::bench::loadAndWait(handle, path.string(), flags, milestones) == 0 &&
               ss_get_storage_mode(handle) == 1;
    });
    if ((flags & 1) && milestones.indexedMs.load() >= 0) out->load.seconds = milestones.indexedMs.load() / 1000.0;
    malloc_trim(0);
    out->residentMiB = tamborix::bench::processMemoryMiB("VmRSS:");
    if (!out->load.right) return 1;
    const auto nothing = [] { return true; };
    measureBest(out->sum, [&] { return formulaRowSum(handle, expected); }, nothing);
    measureBest(out->filter, [&] { return filterOneCode(handle, expected); },
                [&] { return ss_filter_clear(handle, kCodeColumn) == 0; });
    ss_filter_clear(handle, kCodeColumn);
    measureBest(out->replace, [&] { return replaceAllOfCode(handle, expected); },
                [&] { return ss_undo(handle) == 0; });
    if (flags & 1) {
        const fs::path saved = path.string() + ".saved.csv";
        measureBest(out->saveAs, [&] {
            AsyncOperation* op = nullptr;
            int32_t result = -1;
            if (ss_save_csv_async(handle, saved.c_str(), 0, &op) != 0 || !waitFor(op, &result)) return false;
            ss_async_destroy(op);
            return result == 0 && savedRight(saved, expected);
        }, nothing);
        measureBest(out->saveCsv,
                    [&] { return ss_save_csv(handle, saved.c_str()) == 0 && savedRight(saved, expected); }, nothing);
        fs::remove(saved);
    }
    ss_destroy(handle);
    ss_shutdown();
    return 0;
}

bool runInChild(const fs::path& path, const Expected& expected, int32_t flags, Figures& figures) {
    auto* shared = static_cast<Figures*>(
        ::mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return false;
    new (shared) Figures{};
    const bool ok = tamborix::bench::inChild([&] { return runTable(path, expected, flags, shared); });
    figures = *shared;
    ::munmap(shared, sizeof(Figures));
    return ok;
}

// ---- the report

bool printStep(const char* work, const Step& step, double floorSeconds, double target) {
    if (step.seconds < 0) {
        std::printf("  %-44s  not run\n", work);
        return false;
    }
    const double ratio = step.seconds / floorSeconds;
    const bool met = target <= 0 || ratio <= target;
    std::printf("  %-44s %8.3f s  peak %6.0f MiB (+%5.0f)  %6.2fx", work, step.seconds, step.peakMiB, step.riseMiB,
                ratio);
    if (target > 0) std::printf("  target %4.1fx %s", target, met ? "met" : "MISSED");
    std::printf("%s\n", step.right ? "" : "  WRONG ANSWER");
    return step.right;
}

bool runSize(const fs::path& folder, long rows) {
    const fs::path path = folder / ("coded_" + std::to_string(rows) + ".csv");
    if (!tamborix::bench::writeCodedCsv(path, rows)) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return false;
    }
    Expected expected;
    expected.rows = rows;
    expected.fileBytes = fs::file_size(path);
    for (long row = 1; row <= rows; ++row) {
        expected.amountSum += (row * 37) % 100000;
        if ((row * 7919) % 300 == 7) ++expected.codeRows;
    }
    // The floor: the best of three counts of the (cached) file.
    double floorSeconds = 0;
    long long lineEnds = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        lineEnds = countLineEnds(path, 4);
        const double seconds = secondsSince(start);
        if (run == 0 || seconds < floorSeconds) floorSeconds = seconds;
    }
    std::printf("== %ld rows, %.1f MB; line ends counted by 4 threads: %lld in %.3f s (the floor)\n", rows,
                static_cast<double>(expected.fileBytes) / 1e6, lineEnds, floorSeconds);
    Figures plain, indexed;
    bool ok = runInChild(path, expected, 0, plain);
    ok = runInChild(path, expected, 1, indexed) && ok;
    std::printf("  %-44s %10s  %-25s %7s\n", "work", "time", "memory", "ratio");
    ok = printStep("plain load (flag 0)", plain.load, floorSeconds, 9) && ok;
    ok = printStep("load with every column's index (flag 1)", indexed.load, floorSeconds, 18) && ok;
    std::printf("  %-44s resident %.0f MiB after its indexes (limit 600 MiB: %s)\n", "", indexed.residentMiB,
                indexed.residentMiB < 600 ? "kept" : "EXCEEDED");
    ok = printStep("formula row =SUM(C2:C...), indexed table", indexed.sum, floorSeconds, 2) && ok;
    ok = printStep("filter code = K007, indexed table", indexed.filter, floorSeconds, 1.5) && ok;
    ok = printStep("Replace All K007 -> ZZZ, indexed table", indexed.replace, floorSeconds, 3) && ok;
    ok = printStep("Save As (ss_save_csv_async, index cache)", indexed.saveAs, floorSeconds, 15) && ok;
    ok = printStep("ss_save_csv of the same table", indexed.saveCsv, floorSeconds, 0) && ok;
    ok = printStep("formula row =SUM(C2:C...), no index", plain.sum, floorSeconds, 2) && ok;
    ok = printStep("filter code = K007, no index", plain.filter, floorSeconds, 1.5) && ok;
    ok = printStep("Replace All K007 -> ZZZ, no index", plain.replace, floorSeconds, 3) && ok;
    std::printf("  (%d rows hold %s; the sum of the amounts is %lld)\n", expected.codeRows, kCode, expected.amountSum);
    std::fflush(stdout);
    fs::remove(path);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    return tamborix::bench::runSizes(argc, argv, {3000000, 30000000}, "tamborix_bench_whole_column", runSize);
}
