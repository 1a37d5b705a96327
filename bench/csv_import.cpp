// Imports a generated 1,000,000-row CSV file (a timestamp, two integers and
// two short text codes per row) into an in-memory sheet and prints the wall
// time, the throughput and the peak resident memory.
//
// Usage: bench_csv_import [rows]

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
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

double memoryMiB(const char* key) { return tamborix::bench::processMemoryMiB(key); }

std::string generate(const std::filesystem::path& path, long rows) {
    std::mt19937 random(42);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::fputs("timestamp,count,amount,code,region\n", out);
    const char* regions[] = {"NA", "EU", "AS", "SA", "AF", "OC"};
    long seconds = 0;
    for (long i = 0; i < rows; ++i) {
        seconds += random() % 7;
        long day = 1 + (seconds / 86400) % 28, hour = (seconds / 3600) % 24, minute = (seconds / 60) % 60;
        std::fprintf(out, "2024-%02ld-%02ldT%02ld:%02ld:%02ld,%u,%u,%c%c%u,%s\n", 1 + (seconds / 2419200) % 12, day,
                     hour, minute, seconds % 60, static_cast<unsigned>(random() % 1000),
                     static_cast<unsigned>(random() % 100000), 'A' + static_cast<char>(random() % 26),
                     'A' + static_cast<char>(random() % 26), static_cast<unsigned>(random() % 10),
                     regions[random() % 6]);
    }
    std::fclose(out);
    return path.string();
}

}  // namespace

int main(int argc, char** argv) {
    long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    auto path = std::filesystem::temp_directory_path() / "tamborix_bench_csv_import.csv";
    generate(path, rows);
    double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    double before = memoryMiB("VmRSS:");

    spreadsheet::storage::Sheet sheet("Sheet1");
    auto start = Clock::now();
    spreadsheet::services::persistence::CSVTypeDetector detector;
    auto detected = detector.detectTypes(path.string(), ',', 100);
    auto detectedAt = Clock::now();
    spreadsheet::services::persistence::CSVDataHandler handler;
    handler.importBulk(&sheet, path.string(), 0, 0, detected.columnParseFormats(), nullptr, nullptr);
    auto importedAt = Clock::now();
    detector.applyDetectedTypes(&sheet, detected);
    auto end = Clock::now();

    double detectSeconds = std::chrono::duration<double>(detectedAt - start).count();
    double importSeconds = std::chrono::duration<double>(importedAt - detectedAt).count();
    double totalSeconds = std::chrono::duration<double>(end - start).count();
    std::printf("file: %ld rows, %.1f MB; header %s; types", rows, megabytes, detected.hasHeader ? "yes" : "no");
    for (int32_t type : detected.types) std::printf(" %d", type);
    std::printf("\ncells stored: %llu\n", static_cast<unsigned long long>(sheet.getCellCount()));
    std::printf("detection: %.3f s; import: %.3f s; total: %.3f s; %.1f MB/s\n", detectSeconds, importSeconds,
                totalSeconds, megabytes / totalSeconds);
    std::printf("resident memory: %.0f MiB before, %.0f MiB after, peak %.0f MiB\n", before, memoryMiB("VmRSS:"),
                memoryMiB("VmHWM:"));
    std::filesystem::remove(path);
    return 0;
}
