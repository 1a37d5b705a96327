// Fills the in-memory cell store with a table of numbers and short texts and
// reports fill time, sequential and random read time (best of three passes),
// and resident memory growth per stored cell.
//
//   bench_sparse_storage [rows]   (default 1,000,000 rows x 10 columns)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "spreadsheet/storage/sparse_sheet_storage.h"

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::SparseStorage;

namespace {

constexpr int kColumns = 10;

// Resident set size in bytes, from /proc/self/statm.
uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The value of one cell: columns 0-2 numbers, 3-4 numbers kept with the text
// they were read from (as the CSV import keeps them), 5-9 short texts.
CellValue cellValue(int row, int column) {
    char text[32];
    if (column < 3) return CellValue::fromNumberFormatted(row * 1.25 + column);
    if (column < 5) {
        std::snprintf(text, sizeof(text), "%d.%02d", row, column);
        return CellValue::fromNumberText(row + column / 100.0, text);
    }
    std::snprintf(text, sizeof(text), "item-%d-%d", row % 100000, column);
    return CellValue::fromText(text);
}

}  // namespace

int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
    if (rows <= 0) rows = 1'000'000;
    uint64_t cells = uint64_t(rows) * kColumns;

    uint64_t before = residentBytes();
    SparseStorage store;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < kColumns; ++c) store.setCell(CellAddress(r, c), cellValue(r, c));
    }
    double fillSeconds = secondsSince(start);
    uint64_t after = residentBytes();

    // Reads are repeated and the best pass is reported: on a shared machine
    // a single pass measures the neighbours as much as the store.
    constexpr int kPasses = 3;
    double checksum = 0;
    // Sequential: row by row, as the grid reads its visible rectangle.
    double sequentialSeconds = 1e300;
    for (int pass = 0; pass < kPasses; ++pass) {
        start = std::chrono::steady_clock::now();
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < kColumns; ++c) {
                CellValue v = store.getValue(CellAddress(r, c));
                checksum += v.isNumber() ? v.asNumber() : double(v.textView().size());
            }
        }
        sequentialSeconds = std::min(sequentialSeconds, secondsSince(start));
    }

    // Random: the same number of reads at pseudo-random addresses.
    double randomSeconds = 1e300;
    for (int pass = 0; pass < kPasses; ++pass) {
        uint64_t state = 88172645463325252ull;
        start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < cells; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            int r = static_cast<int>(state % uint64_t(rows));
            int c = static_cast<int>((state >> 40) % kColumns);
            CellValue v = store.getValue(CellAddress(r, c));
            checksum += v.isNumber() ? v.asNumber() : double(v.textView().size());
        }
        randomSeconds = std::min(randomSeconds, secondsSince(start));
    }

    std::printf("cells stored:          %llu (%d rows x %d columns)\n", static_cast<unsigned long long>(store.getCellCount()),
                rows, kColumns);
    std::printf("fill:                  %.3f s (%.1f ns per cell)\n", fillSeconds, fillSeconds * 1e9 / double(cells));
    std::printf("sequential read:       %.3f s (%.1f ns per cell)\n", sequentialSeconds,
                sequentialSeconds * 1e9 / double(cells));
    std::printf("random read:           %.3f s (%.1f ns per cell)\n", randomSeconds, randomSeconds * 1e9 / double(cells));
    std::printf("resident growth:       %.1f MiB\n", double(after - before) / (1024.0 * 1024.0));
    std::printf("bytes per stored cell: %.1f\n", double(after - before) / double(cells));
    std::printf("(checksum %.0f)\n", checksum);
    return 0;
}
