// Saves a loaded table through the C interface (ss_load_csv, then
// ss_save_csv of the whole table and ss_save_csv_visible) and prints the
// save's own time, the peak resident memory of the load and the save's own
// peak (the peak restarted from the size the load left), which is to be no
// higher than the load's, and whether the saved file equals the loaded one
// byte for byte. Each case runs in a process of its own, so that its peak
// is its own.
//
// Cases:
//   1M   1,000,000 rows x 5 columns, about 37 MB (in memory)
//   3M   3,000,000 rows x 5 columns, about 111 MB (paged)
//
// Usage: bench_c_api_save            both cases
//        bench_c_api_save ROWS       one case of ROWS rows
//        bench_c_api_save ROWS RUNS  the same with RUNS saves (the median is printed)

#include <tbb/task_arena.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/child_process.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

bool sameBytes(const std::string& a, const std::string& b) {
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(left), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(right), std::istreambuf_iterator<char>());
}

// CPU seconds of every thread of the process so far, user and system.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The build before: medians of runs paired with the build after, as noted.
struct EarlierFigures {
    long rows;
    double saveSeconds;
    double savePeakMiB;
    const char* measured;
};
constexpr EarlierFigures kEarlier[] = {
    {1000000, 0.119, 65, "median of 3 runs; the build after: 0.102 s, 65 MiB; load peak 62 MiB; load average 1.5"},
    {3000000, 0.405, 52, "median of 3 runs; the build after: 0.294 s, 28 MiB; load peak 33 MiB; load average 1.1"},
};

void printEarlier(long rows) {
    for (const EarlierFigures& earlier : kEarlier) {
        if (earlier.rows != rows) continue;
        std::printf("earlier build: ss_save_csv %.3f s, its own peak %.0f MiB (%s)\n", earlier.saveSeconds,
                    earlier.savePeakMiB, earlier.measured);
    }
}

// Loads the file, saves it `runs` times each way and prints the figures.
int runSaves(const std::string& source, int runs) {
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    auto start = Clock::now();
    if (ss_load_csv(handle, source.c_str()) != 0) return 1;
    double loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    double loadPeak = tamborix::bench::processMemoryMiB("VmHWM:");
    const std::string saved = source + ".saved.csv";
    std::vector<double> whole, visible, wholeCpu;
    bool exact = true;
    double wholePeak = 0;
    for (int run = 0; run < runs; ++run) {
        if (run == 0) std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the current size
        start = Clock::now();
        double cpuStart = processCpuSeconds();
        if (ss_save_csv(handle, saved.c_str()) != 0) return 1;
        whole.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        wholeCpu.push_back(processCpuSeconds() - cpuStart);
        if (run == 0) wholePeak = tamborix::bench::processMemoryMiB("VmHWM:");
        exact = exact && sameBytes(source, saved);
        start = Clock::now();
        if (ss_save_csv_visible(handle, saved.c_str()) != 0) return 1;
        visible.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        exact = exact && sameBytes(source, saved);
    }
    double savePeak = tamborix::bench::processMemoryMiB("VmHWM:");
    // The same save on one worker: what the parallel formatting gains.
    start = Clock::now();
    int32_t single = 0;
    tbb::task_arena(1).execute([&] { single = ss_save_csv(handle, saved.c_str()); });
    double singleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (single != 0) return 1;
    std::printf("RESULT load %.3f s, peak %.1f MiB | ss_save_csv %.3f s (cpu %.3f s), its own peak %.1f MiB (%s the load's) | "
                "ss_save_csv_visible %.3f s, peak of every save %.0f MiB | ss_save_csv on one worker %.3f s | saved file %s the source\n",
                loadSeconds, loadPeak, medianOf(whole), medianOf(wholeCpu), wholePeak,
                wholePeak <= loadPeak ? "within" : "ABOVE", medianOf(visible), savePeak, singleSeconds,
                exact ? "equals" : "DIFFERS FROM");
    std::filesystem::remove(saved);
    ss_destroy(handle);
    ss_shutdown();
    return exact ? 0 : 1;
}

bool runCase(const char* name, long rows, int runs) {
    auto path = std::filesystem::temp_directory_path() /
                ("tamborix_bench_c_api_save_" + std::to_string(::getpid()) + ".csv");
    tamborix::bench::writeGeneratedCsv(path, rows, 1000, 100000);
    std::printf("== %s: %ld rows x 5 columns, %.1f MB\n", name, rows,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6);
    const std::string source = path.string();
    std::fflush(stdout);
    bool ok = tamborix::bench::inChild([&] { return runSaves(source, runs); });
    printEarlier(rows);
    std::filesystem::remove(path);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (argc > 1) {
        long rows = std::atol(argv[1]);
        return runCase("custom", rows > 0 ? rows : 1000000, runs) ? 0 : 1;
    }
    bool ok = runCase("1M (in memory)", 1000000, runs);
    ok = runCase("3M (paged)", 3000000, runs) && ok;
    return ok ? 0 : 1;
}
