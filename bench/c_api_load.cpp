// Loads the CSV-import benchmark's files through the C interface
// (ss_load_csv_async with flags 0 and 1) and compares the time to
// "CSV load complete!" with the engine's own import of the same file into a
// new workbook. Prints the time to "All indexing complete!" for flags 1 and
// the peak resident memory of each run. Each run is a process of its own, so
// that its peak is its own.
//
// Cases:
//   35MB   1,000,000 rows, about 37 MB
//   1GB    28,000,000 rows, about 1 GB (paged import; only when asked)
//
// Usage: bench_c_api_load            the 35MB case
//        bench_c_api_load all        both cases
//        bench_c_api_load ROWS       one case of ROWS rows
//        bench_c_api_load FILE.csv   the synchronous load (ss_load_csv) of that
//                                    file, as many times as asked by RUNS
//                                    (default 1), each in a process of its own

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/services/persistence/persistence_service.h"
#include "spreadsheet/storage/sheet.h"
#include "support/async_load.h"
#include "support/child_process.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// The engine's import alone, as the load does it, into a new workbook.
int runDirect(const std::string& path) {
    auto start = Clock::now();
    spreadsheet::api::Spreadsheet workbook;
    spreadsheet::services::persistence::PersistenceService importer;
    auto result = importer.importCSVToSheet(workbook.getActiveSheet().get(), path, true, true, nullptr, nullptr);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.isOk()) return 1;
    std::printf("RESULT direct import: %.3f s; peak %.0f MiB\n", seconds,
                tamborix::bench::processMemoryMiB("VmHWM:"));
    return 0;
}

// One load through the C interface.
int runInterface(const std::string& path, int32_t flags) {
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    tamborix::bench::LoadMilestones milestones;
    const int32_t result = tamborix::bench::loadAndWait(handle, path, flags, milestones);
    ss_destroy(handle);
    ss_shutdown();
    if (result != 0) return 1;
    std::printf("RESULT flags %d: to \"CSV load complete!\" %.3f s", flags, milestones.loadedMs.load() / 1000.0);
    if (flags & 1) std::printf("; to \"All indexing complete!\" %.3f s", milestones.indexedMs.load() / 1000.0);
    std::printf("; peak %.0f MiB\n", tamborix::bench::processMemoryMiB("VmHWM:"));
    return 0;
}

// One synchronous load of the file through the C interface: its wall time,
// the CPU seconds of the process meanwhile and the peak.
int runSynchronous(const std::string& path) {
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    auto cpuSeconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    };
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    const int32_t result = ss_load_csv(handle, path.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    int32_t rows = 0;
    int32_t columns = 0;
    ss_get_sheet_dimensions(handle, &rows, &columns);
    ss_destroy(handle);
    ss_shutdown();
    if (result != 0) return 1;
    std::printf("RESULT ss_load_csv: %.3f s; %.1f CPU seconds, cpu/wall %.1f; %d rows, %d columns; peak %.0f MiB\n",
                seconds, cpu, cpu / seconds, rows, columns, tamborix::bench::processMemoryMiB("VmHWM:"));
    return 0;
}

bool runCase(const char* name, long rows) {
    auto path = std::filesystem::temp_directory_path() /
                ("tamborix_bench_c_api_load_" + std::to_string(::getpid()) + ".csv");
    tamborix::bench::writeGeneratedCsv(path, rows, 1000, 100000);
    std::printf("== %s: %ld rows, %.1f MB\n", name, rows, static_cast<double>(std::filesystem::file_size(path)) / 1e6);
    std::string file = path.string();
    bool ok = tamborix::bench::inChild([&] { return runDirect(file); });
    ok = tamborix::bench::inChild([&] { return runInterface(file, 0); }) && ok;
    ok = tamborix::bench::inChild([&] { return runInterface(file, 1); }) && ok;
    std::filesystem::remove(path);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode.size() > 4 && mode.ends_with(".csv")) {
        const char* runsText = std::getenv("RUNS");
        const int runs = runsText ? std::max(1, std::atoi(runsText)) : 1;
        std::printf("== %s: %.1f MB\n", mode.c_str(), static_cast<double>(std::filesystem::file_size(mode)) / 1e6);
        bool ok = true;
        for (int run = 0; run < runs; ++run) ok = tamborix::bench::inChild([&] { return runSynchronous(mode); }) && ok;
        return ok ? 0 : 1;
    }
    if (!mode.empty() && mode != "all") {
        long rows = std::atol(mode.c_str());
        return runCase("custom", rows > 0 ? rows : 1000000) ? 0 : 1;
    }
    bool ok = runCase("35MB", 1000000);
    if (mode == "all") ok = runCase("1GB", 28000000) && ok;
    return ok ? 0 : 1;
}
