// Writes a paged table of 5 columns, then reads it back sequentially and at
// random rows, and reports the time of each step, the time to merely read the
// page files' bytes, and the peak resident memory. Each table size runs in a
// child process of its own so that the peak memory figures are its own.
//
//   bench_paged_storage [rows...]   (default: 1,000,000 then 10,000,000 rows)
//
// The store lives in the user's private temporary folder and is deleted at the end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spreadsheet/core/platform_paths.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "support/process_stats.h"

using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::storage::paged::PagedStorage;

namespace fs = std::filesystem;

namespace {

constexpr int32_t kColumns = 5;
constexpr int32_t kMaxPages = 50;
constexpr int kRandomReads = 200'000;

// Peak resident set size in MiB.
double peakResidentMiB() { return tamborix::bench::processMemoryMiB("VmHWM:"); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One row as a CSV import fills it: a whole number, a number kept with its
// text, a short text, a boolean and a date.
std::vector<CellValue> rowValues(int32_t row) {
    char text[32];
    std::snprintf(text, sizeof(text), "%d.%02d", row / 100, row % 100);
    std::vector<CellValue> values;
    values.reserve(kColumns);
    values.push_back(CellValue::fromInteger(row));
    values.push_back(CellValue::fromNumberText(row / 100.0, text));
    std::snprintf(text, sizeof(text), "item-%d", row % 100000);
    values.push_back(CellValue::fromText(text));
    values.push_back(CellValue::fromBoolean(row % 3 == 0));
    values.push_back(CellValue::fromDate(Date{2000 + row % 25, 1 + row % 12, 1 + row % 28}));
    return values;
}

// Something of every value read, so the reads cannot be optimised away.
uint64_t digestOf(const CellValue& value) { return static_cast<uint64_t>(value.type()) + value.textView().size(); }

bool isPageFile(const fs::path& path) { return path.filename().string().rfind("page_", 0) == 0; }

size_t countPageFiles(const fs::path& folder) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += isPageFile(entry.path());
    return count;
}

// Writes the page files out and asks the system to forget their cached
// contents, so the next read comes from the disk.
void dropFromFileCache(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!isPageFile(entry.path())) continue;
        int fd = open(entry.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

double timeReadingPageFiles(const fs::path& folder, uint64_t& bytes) {
    bytes = 0;
    std::string buffer;
    auto start = std::chrono::steady_clock::now();
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!isPageFile(entry.path())) continue;
        spreadsheet::storage::paged::readWholeFile(entry.path(), buffer);
        bytes += buffer.size();
    }
    return secondsSince(start);
}

int runTable(int32_t rows) {
    fs::path base = spreadsheet::core::privateTempFolder() / ("bench-paged-" + std::to_string(getpid()));
    fs::path source = base / "source.csv";
    fs::create_directories(base);
    std::ofstream(source) << "a,b,c,d,e\n";

    std::printf("== %d rows x %d columns, page cache of %d pages ==\n", rows, kColumns, kMaxPages);

    // Write.
    auto start = std::chrono::steady_clock::now();
    {
        PagedStorage store(base.string());
        store.create(source.string(), kColumns, kMaxPages);
        for (int32_t row = 0; row < rows; ++row) store.setRow(row, rowValues(row));
        store.close();
    }
    double writeSeconds = secondsSince(start);
    std::printf("write:            %7.2f s  %12.0f rows/s\n", writeSeconds, rows / writeSeconds);

    PagedStorage store(base.string());
    if (!store.openExisting(source.string())) {
        std::fprintf(stderr, "reopening the store failed\n");
        return 1;
    }
    const fs::path folder = store.getStorageFolder();

    // The page files' bytes alone, read whole: first from the disk, then
    // again from the system's file cache.
    dropFromFileCache(folder);
    uint64_t fileBytes = 0;
    double rawDiskSeconds = timeReadingPageFiles(folder, fileBytes);
    double rawCachedSeconds = timeReadingPageFiles(folder, fileBytes);
    std::printf("page file bytes:  %.1f MiB in %zu files; read from disk %.2f s, from the file cache %.2f s\n",
                fileBytes / 1048576.0, countPageFiles(folder), rawDiskSeconds, rawCachedSeconds);

    // Sequential scans of every cell, from the disk and from the file cache.
    // The first pages fill the page cache, whose memory is then touched for
    // the first time; their share of the time is shown apart.
    uint64_t digest = 0;
    const int32_t cacheRows = std::min(rows, kMaxPages * 10000);
    double scanSeconds[2];
    double fillSeconds[2];
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0) dropFromFileCache(folder);
        store.close();
        if (!store.openExisting(source.string())) return 1;
        start = std::chrono::steady_clock::now();
        for (int32_t row = 0; row < rows; ++row) {
            if (row == cacheRows) fillSeconds[pass] = secondsSince(start);
            for (int32_t col = 0; col < kColumns; ++col) digest += digestOf(store.getCellValue(row, col));
        }
        scanSeconds[pass] = secondsSince(start);
        if (cacheRows == rows) fillSeconds[pass] = scanSeconds[pass];
    }
    // What a scan costs beyond reading the files: decoding a page, and
    // reading every cell of pages already in memory.
    std::string pageBytes;
    spreadsheet::storage::paged::readWholeFile(folder / "page_00000.bin", pageBytes);
    spreadsheet::storage::paged::Page decoded;
    constexpr int kDecodes = 20;
    // Into memory a page already had, as the cache reuses evicted pages.
    spreadsheet::storage::paged::Page::deserialize(pageBytes, decoded);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDecodes; ++i) spreadsheet::storage::paged::Page::deserialize(pageBytes, decoded);
    double decodeSeconds = secondsSince(start) / kDecodes;
    const int32_t inMemoryFirst = rows - cacheRows;
    store.preloadRows(inMemoryFirst, rows);
    const auto loadsBefore = store.getCacheStats().pagesLoaded;
    start = std::chrono::steady_clock::now();
    for (int32_t row = inMemoryFirst; row < rows; ++row)
        for (int32_t col = 0; col < kColumns; ++col) digest += digestOf(store.getCellValue(row, col));
    double inMemorySeconds = secondsSince(start);
    if (store.getCacheStats().pagesLoaded != loadsBefore) std::printf("(the in-memory scan loaded pages)\n");

    const char* names[2] = {"from disk:      ", "from file cache:"};
    const double raw[2] = {rawDiskSeconds, rawCachedSeconds};
    for (int pass = 0; pass < 2; ++pass) {
        std::printf("sequential scan %s %6.2f s  %11.0f rows/s  (%.2fx the file read; first %d rows %.2f s)\n",
                    names[pass], scanSeconds[pass], rows / scanSeconds[pass], scanSeconds[pass] / raw[pass],
                    cacheRows, fillSeconds[pass]);
    }

    std::printf("decode of one page: %.2f ms; scan of pages in memory: %.2f s per %d rows\n", decodeSeconds * 1e3,
                inMemorySeconds / cacheRows * rows, rows);

    // Random rows within the pages in memory.
    std::mt19937 random(42);
    int32_t lastRow = rows - 1;
    int32_t warmFirst = std::max(0, lastRow - kMaxPages * 10000 / 2);
    std::uniform_int_distribution<int32_t> warmRows(warmFirst, lastRow);
    store.preloadRows(warmFirst, rows);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRandomReads; ++i) digest += digestOf(store.getCellValue(warmRows(random), i % kColumns));
    double warmSeconds = secondsSince(start);
    std::printf("random, warm:     %7.3f s  %12.0f reads/s\n", warmSeconds, kRandomReads / warmSeconds);

    // Random rows anywhere: most reads load a page from its file.
    std::uniform_int_distribution<int32_t> anyRow(0, lastRow);
    auto statsBefore = store.getCacheStats();
    int coldReads = kRandomReads / 100;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < coldReads; ++i) digest += digestOf(store.getCellValue(anyRow(random), i % kColumns));
    double coldSeconds = secondsSince(start);
    auto statsAfter = store.getCacheStats();
    std::printf("random, cold:     %7.3f s  %12.0f reads/s  (%lld of %d reads loaded a page)\n", coldSeconds,
                coldReads / coldSeconds, static_cast<long long>(statsAfter.misses - statsBefore.misses), coldReads);

    std::printf("page cache:       %zu pages, estimate %.1f MiB\n", store.getLoadedPageCount(),
                store.getMemoryUsage() / 1048576.0);
    std::printf("peak resident:    %.1f MiB\n", peakResidentMiB());
    std::printf("(digest %llx)\n\n", static_cast<unsigned long long>(digest));

    store.closeAndDelete();
    fs::remove_all(base);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1'000'000, 10'000'000};
    for (int32_t rows : sizes) {
        if (rows <= 0) continue;
        std::fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            int code = runTable(rows);
            std::fflush(stdout);
            _exit(code);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}
