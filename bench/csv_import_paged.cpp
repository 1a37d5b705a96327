// Imports a generated CSV file of about 1 GB (a timestamp, two integers and
// two short text codes per row) into paged storage and prints the wall time,
// the throughput and the peak resident memory. Run it with a smaller size as
// well: the peak should not grow with the file.
//
// Usage: bench_csv_import_paged [megabytes]   (default 1000)
//
// The file and the store are made in the user's private temporary folder and
// deleted at the end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "spreadsheet/core/platform_paths.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

double memoryMiB(const char* key) { return tamborix::bench::processMemoryMiB(key); }

// CPU seconds (user + system) of every thread of this process so far.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Rows are written until the file holds `bytes` bytes; answers the row count.
long generate(const std::filesystem::path& path, uint64_t bytes) {
    std::mt19937 random(42);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof(buffer));
    uint64_t written = static_cast<uint64_t>(std::fprintf(out, "timestamp,count,amount,code,region\n"));
    const char* regions[] = {"NA", "EU", "AS", "SA", "AF", "OC"};
    long seconds = 0;
    long rows = 0;
    while (written < bytes) {
        seconds += random() % 7;
        long day = 1 + (seconds / 86400) % 28, hour = (seconds / 3600) % 24, minute = (seconds / 60) % 60;
        written += static_cast<uint64_t>(std::fprintf(
            out, "2024-%02ld-%02ldT%02ld:%02ld:%02ld,%u,%u,%c%c%u,%s\n", 1 + (seconds / 2419200) % 12, day, hour,
            minute, seconds % 60, static_cast<unsigned>(random() % 1000), static_cast<unsigned>(random() % 100000),
            'A' + static_cast<char>(random() % 26), 'A' + static_cast<char>(random() % 26),
            static_cast<unsigned>(random() % 10), regions[random() % 6]));
        ++rows;
    }
    std::fclose(out);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const auto path = spreadsheet::core::privateTempFolder() / "tamborix_bench_csv_import_paged.csv";
    std::printf("generating %llu MB ...\n", static_cast<unsigned long long>(megabytes));
    std::fflush(stdout);
    long rows = generate(path, megabytes * 1000000);
    // The generated file goes to disk first, so its write-back is not timed with the import.
    ::sync();
    const double fileMB = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    const double before = memoryMiB("VmRSS:");

    spreadsheet::storage::Sheet sheet("Sheet1");
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    spreadsheet::services::persistence::CSVTypeDetector detector;
    auto detected = detector.detectTypes(path.string(), ',', 100);
    spreadsheet::services::persistence::CSVDataHandler handler;
    handler.importBulk(&sheet, path.string(), 0, 0, detected.columnParseFormats(), nullptr, nullptr);
    const auto end = Clock::now();

    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("\nfile: %ld data rows, %.1f MB; paged %s; rows %llu, columns %llu\n", rows, fileMB,
                sheet.isPagedMode() ? "yes" : "NO", static_cast<unsigned long long>(sheet.getRowCount()),
                static_cast<unsigned long long>(sheet.getColumnCount()));
    std::printf("last row: %s | %s | %s\n",
                sheet.getCellValue(spreadsheet::core::types::CellAddress(static_cast<int32_t>(rows), 0)).toString().c_str(),
                sheet.getCellValue(spreadsheet::core::types::CellAddress(static_cast<int32_t>(rows), 2)).toString().c_str(),
                sheet.getCellValue(spreadsheet::core::types::CellAddress(static_cast<int32_t>(rows), 4)).toString().c_str());
    std::printf("import into paged storage: %.3f s, %.1f MB/s, %.1f CPU seconds\n", seconds, fileMB / seconds,
                cpuSeconds() - cpuBefore);
    std::printf("resident memory: %.0f MiB before, %.0f MiB after, peak %.0f MiB\n", before, memoryMiB("VmRSS:"),
                memoryMiB("VmHWM:"));

    if (auto* store = sheet.getPagedStorage()) {
        uint64_t storeBytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(store->getStorageFolder()))
            storeBytes += entry.file_size();
        std::printf("page files: %.1f MB\n", static_cast<double>(storeBytes) / 1e6);
        store->closeAndDelete();
    }
    sheet.closePagedMode();
    std::filesystem::remove(path);
    return 0;
}
