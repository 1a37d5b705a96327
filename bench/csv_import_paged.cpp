// Imports generated CSV files (a timestamp, two integers and two short text
// codes per row) that are over the paged threshold into paged storage, and
// prints for each the wall time of detection and import, the CPU seconds the
// process spent (with their ratio to the wall time: how well the cores are
// used), the peak resident memory and the size of the page files. The peak
// should not grow with the file.
//
// Cases:
//   3M     3,000,000 rows, about 110 MB
//   30M    30,000,000 rows, about 1.1 GB; run when TAMBORIX_BENCH_LARGE=1
// Each case runs in a process of its own, so that its peak is its own.
// Each case also prints the figures of the build before page files took their
// compact form and values were encoded as they are parsed, measured on the
// same file and machine, run by run against the build after.
//
// Usage: bench_csv_import_paged              the cases above
//        bench_csv_import_paged ROWS         one case of ROWS rows
//
// The files are made in the user's private temporary folder and deleted at
// the end, unless TAMBORIX_BENCH_CSV_DIR names a folder: there they are kept
// and reused by later runs (named by their row count).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "spreadsheet/core/platform_paths.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "support/child_process.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using spreadsheet::core::types::CellAddress;

// CPU seconds (user + system) of every thread of this process so far.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The case's file, generated unless a kept one is there; true when it is to be deleted afterwards.
bool prepareFile(long rows, std::filesystem::path& path) {
    const char* keep = std::getenv("TAMBORIX_BENCH_CSV_DIR");
    const std::string name = "tamborix_bench_paged_" + std::to_string(rows) + ".csv";
    path = keep && *keep ? std::filesystem::path(keep) / name : spreadsheet::core::privateTempFolder() / name;
    const bool kept = keep && *keep;
    if (!kept || !std::filesystem::exists(path)) {
        std::printf("generating %ld rows ...\n", rows);
        std::fflush(stdout);
        tamborix::bench::writeGeneratedCsv(path, rows, 1000, 100000);
        // On the disk first, so its write-back is not timed with the import.
        ::sync();
    }
    return !kept;
}

// The build before: median of runs paired with the build after, as noted.
struct EarlierFigures {
    const char* name;
    double seconds;
    double peakMiB;
    double pageFileMB;
    const char* measured;
};
constexpr EarlierFigures kEarlier[] = {
    {"3M", 0.299, 49, 204.0, "median of 3 runs; the build after: 0.197 s, 32 MiB; load average 6"},
    {"30M", 2.852, 49, 2040.1, "median of 3 runs; the build after: 1.604 s, 32 MiB; load average 6"},
};

void printEarlier(const char* name) {
    for (const EarlierFigures& earlier : kEarlier) {
        if (std::string(earlier.name) != name) continue;
        std::printf("earlier build: load %.3f s; peak %.0f MiB; page files %.1f MB (%s)\n", earlier.seconds,
                    earlier.peakMiB, earlier.pageFileMB, earlier.measured);
    }
}

int runCase(const char* name, long rows) {
    std::filesystem::path path;
    const bool temporary = prepareFile(rows, path);
    const double fileMB = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");

    spreadsheet::storage::Sheet sheet("Sheet1");
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    spreadsheet::services::persistence::CSVTypeDetector detector;
    auto detected = detector.detectTypes(path.string(), ',', 100);
    spreadsheet::services::persistence::CSVDataHandler handler;
    handler.importBulk(&sheet, path.string(), 0, 0, detected.columnParseFormats(), nullptr, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;

    std::printf("\n== %s: %ld data rows, %.1f MB; paged %s; rows %llu, columns %llu\n", name, rows, fileMB,
                sheet.isPagedMode() ? "yes" : "NO", static_cast<unsigned long long>(sheet.getRowCount()),
                static_cast<unsigned long long>(sheet.getColumnCount()));
    const auto last = static_cast<int32_t>(rows);
    std::printf("last row: %s | %s | %s\n", sheet.getCellValue(CellAddress(last, 0)).toString().c_str(),
                sheet.getCellValue(CellAddress(last, 2)).toString().c_str(),
                sheet.getCellValue(CellAddress(last, 4)).toString().c_str());
    std::printf("RESULT %s load: %.3f s, %.1f MB/s; %.1f CPU seconds, cpu/wall %.1f; peak %.0f MiB\n", name, seconds,
                fileMB / seconds, cpu, cpu / seconds, tamborix::bench::processMemoryMiB("VmHWM:"));
    std::printf("resident memory: %.0f MiB before, %.0f MiB after\n", before,
                tamborix::bench::processMemoryMiB("VmRSS:"));
    if (auto* store = sheet.getPagedStorage()) {
        uint64_t storeBytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(store->getStorageFolder()))
            storeBytes += entry.file_size();
        std::printf("page files: %.1f MB\n", static_cast<double>(storeBytes) / 1e6);
        printEarlier(name);
        store->closeAndDelete();
    }
    sheet.closePagedMode();
    std::fflush(stdout);
    if (temporary) std::filesystem::remove(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        long rows = std::atol(argv[1]);
        if (rows <= 0) rows = 3000000;
        const char* name = rows == 3000000 ? "3M" : rows == 30000000 ? "30M" : "custom";
        return tamborix::bench::inChild([&] { return runCase(name, rows); }) ? 0 : 1;
    }
    bool ok = tamborix::bench::inChild([] { return runCase("3M", 3000000); });
    const char* large = std::getenv("TAMBORIX_BENCH_LARGE");
    if (large && std::string(large) == "1") ok = tamborix::bench::inChild([] { return runCase("30M", 30000000); }) && ok;
    else std::printf("\n(30M case skipped: set TAMBORIX_BENCH_LARGE=1 to run it)\n");
    return ok ? 0 : 1;
}
