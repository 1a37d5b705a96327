#pragma once
// The CSV files the import benchmarks load: a timestamp, two integers and two
// short text codes per row, from a fixed seed.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace tamborix::bench {

// Writes `rows` rows under a header; the first integer column takes values
// below countRange, the second below amountRange. Exits on an I/O failure.
inline void writeGeneratedCsv(const std::filesystem::path& path, long rows, unsigned countRange,
                              unsigned amountRange) {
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
                     hour, minute, seconds % 60, static_cast<unsigned>(random() % countRange),
                     static_cast<unsigned>(random() % amountRange), 'A' + static_cast<char>(random() % 26),
                     'A' + static_cast<char>(random() % 26), static_cast<unsigned>(random() % 10),
                     regions[random() % 6]);
    }
    std::fclose(out);
}

// Writes `rows` rows "id,code,amount,label" under a header: the id counts
// from 1, the code is one of 300 ("K000".."K299"), the label is distinct
// (about 38 bytes a row: 3,000,000 rows make a file that loads into pages).
// False on an I/O failure.
inline bool writeCodedCsv(const std::filesystem::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::fputs("id,code,amount,label\n", out);
    for (long row = 1; row <= rows; ++row)
        std::fprintf(out, "%ld,K%03ld,%ld,label-%012ld\n", row, (row * 7919) % 300, (row * 37) % 100000, row);
    return std::fclose(out) == 0;
}

}  // namespace tamborix::bench
