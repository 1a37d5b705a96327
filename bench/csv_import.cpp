// Imports generated CSV files (a timestamp, two integers and two short text
// codes per row) into an in-memory sheet and prints the wall time, the
// throughput, the peak resident memory and the resident growth per stored
// cell of each, and the minor page faults the detection and import took.
//
// Cases:
//   1M     1,000,000 rows, about 37 MB
//   104MB  2,950,000 rows with narrower integers, about 103 MB: the largest
//          such file that still stays below the paged threshold
// Each case runs in a process of its own, so that its peak is its own. The
// 1M case also prints the figures of the build before whole numbers were read
// straight from their digits, run by run against the build after.
//
// Usage: bench_csv_import            both cases
//        bench_csv_import ROWS       one 1M-shaped case of ROWS rows

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/sheet.h"
#include "support/child_process.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using spreadsheet::services::persistence::CSVDataHandler;

double memoryMiB(const char* key) { return tamborix::bench::processMemoryMiB(key); }

// Minor page faults of this process so far: each is a fresh page the kernel zeroed or mapped.
long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Case {
    const char* name;
    long rows;
    unsigned countRange;   // the first integer column takes values below this
    unsigned amountRange;  // the second one below this
};

void generate(const std::filesystem::path& path, const Case& shape) {
    tamborix::bench::writeGeneratedCsv(path, shape.rows, shape.countRange, shape.amountRange);
}

// The 1M case in the build before: median of runs paired with the build after.
constexpr double kEarlier1MSeconds = 0.298;
constexpr double kEarlier1MPeakMiB = 63;
constexpr const char* kEarlier1MNote = "median of 3 runs; the build after: 0.227 s, 63 MiB; load average 6";

int runCase(const Case& shape) {
    auto path = std::filesystem::temp_directory_path() /
                ("tamborix_bench_csv_import_" + std::to_string(::getpid()) + ".csv");
    generate(path, shape);
    uint64_t fileBytes = std::filesystem::file_size(path);
    double megabytes = static_cast<double>(fileBytes) / 1e6;
    bool paged = fileBytes >= CSVDataHandler::kPagedImportThreshold;
    double before = memoryMiB("VmRSS:");

    const long faultsBefore = minorFaults();
    spreadsheet::storage::Sheet sheet("Sheet1");
    auto start = Clock::now();
    spreadsheet::services::persistence::CSVTypeDetector detector;
    auto detected = detector.detectTypes(path.string(), ',', 100);
    auto detectedAt = Clock::now();
    CSVDataHandler handler;
    handler.importBulk(&sheet, path.string(), 0, 0, detected.columnParseFormats(), nullptr, nullptr);
    auto importedAt = Clock::now();
    detector.applyDetectedTypes(&sheet, detected);
    auto end = Clock::now();
    const long faults = minorFaults() - faultsBefore;

    double detectSeconds = std::chrono::duration<double>(detectedAt - start).count();
    double importSeconds = std::chrono::duration<double>(importedAt - detectedAt).count();
    double totalSeconds = std::chrono::duration<double>(end - start).count();
    std::printf("== %s: %ld rows, %.1f MB (%s); header %s; types", shape.name, shape.rows, megabytes,
                paged ? "PAGED, over the threshold" : "in memory", detected.hasHeader ? "yes" : "no");
    for (int32_t type : detected.types) std::printf(" %d", type);
    std::printf("\ncells stored: %llu\n", static_cast<unsigned long long>(sheet.getCellCount()));
    std::printf("detection: %.3f s; import: %.3f s; total: %.3f s; %.1f MB/s\n", detectSeconds, importSeconds,
                totalSeconds, megabytes / totalSeconds);
    const double after = memoryMiB("VmRSS:");
    std::printf("resident memory: %.0f MiB before, %.0f MiB after, peak %.0f MiB\n", before, after,
                memoryMiB("VmHWM:"));
    std::printf("minor page faults during detection and import: %ld\n", faults);
    if (std::string(shape.name) == "1M")
        std::printf("earlier build: total %.3f s; peak %.0f MiB (%s)\n", kEarlier1MSeconds, kEarlier1MPeakMiB,
                    kEarlier1MNote);
    // What stays resident after the import per stored cell, free heap the import keeps for reuse included.
    std::printf("resident growth per stored cell: %.1f bytes\n",
                (after - before) * 1048576.0 / static_cast<double>(std::max<uint64_t>(sheet.getCellCount(), 1)));
    std::fflush(stdout);
    std::filesystem::remove(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        long rows = std::atol(argv[1]);
        if (rows <= 0) rows = 1000000;
        return runCase(Case{rows == 1000000 ? "1M" : "custom", rows, 1000, 100000});
    }
    bool ok = tamborix::bench::inChild([] { return runCase(Case{"1M", 1000000, 1000, 100000}); });
    ok = tamborix::bench::inChild([] { return runCase(Case{"104MB", 2950000, 100, 10000}); }) && ok;
    return ok ? 0 : 1;
}
