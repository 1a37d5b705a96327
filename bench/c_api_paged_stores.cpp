// Disk left under the private temporary folder by paged tables: ten paged
// files (one generated table of about 114 MB, reached under ten names, so
// each has a store of its own) opened one after another, first in one
// process and one handle (each load replaces the table before), then in ten
// processes, one file each, of which every other one ends without closing
// its table (as a process that is killed). Figures: the disk one store takes,
// the most the folder held after any load, and what it holds once the tables
// are closed. Target: never more than one store per open table, nothing once
// closed; after the ten processes at most one store (the last killed one's,
// which the next load sweeps).
//
// Usage: bench_c_api_paged_stores [work folder, default /tmp/bench-paged-stores]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr long kRows = 4200000;  // about 114 MB: past the paged threshold
constexpr int kFiles = 10;

// Bytes the files below the folder take on the disk.
uint64_t diskUsed(const fs::path& folder) {
    uint64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            bytes += static_cast<uint64_t>(info.st_blocks) * 512;
    }
    return bytes;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

bool writeTable(const fs::path& path) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::fputs("id,label,amount\n", out);
    for (long row = 1; row <= kRows; ++row) std::fprintf(out, "%ld,label-%ld,%ld\n", row, row, (row * 37) % 100000);
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/bench-paged-stores");
    fs::remove_all(work);
    fs::create_directories(work / "tmp");
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    const fs::path stores = work / "tmp" / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged";

    std::vector<std::string> files;
    if (!writeTable(work / "table0.csv")) return 1;
    files.push_back((work / "table0.csv").string());
    for (int i = 1; i < kFiles; ++i) {
        const fs::path name = work / ("table" + std::to_string(i) + ".csv");
        fs::create_hard_link(files.front(), name);
        files.push_back(name.string());
    }
    std::printf("source file: %.1f MiB, %d names\n", mib(fs::file_size(files.front())), kFiles);
    if (ss_initialize() != 0) return 1;

    // One process, one handle: each load replaces the table before it.
    uint64_t oneStore = 0;
    uint64_t most = 0;
    {
        SS_Spreadsheet* handle = ss_create();
        for (const std::string& file : files) {
            if (ss_load_csv(handle, file.c_str()) != 0 || ss_get_storage_mode(handle) != 1) {
                std::fprintf(stderr, "no paged load: %s\n", ss_get_last_error(handle));
                return 1;
            }
            const uint64_t used = diskUsed(stores);
            if (oneStore == 0) oneStore = used;
            most = std::max(most, used);
        }
        ss_destroy(handle);
    }
    const uint64_t afterOneProcess = diskUsed(stores);
    std::printf("one store: %.1f MiB\n", mib(oneStore));
    std::printf("one process, ten loads: at most %.1f MiB after a load (%.2f stores), %.1f MiB once closed\n",
                mib(most), oneStore ? static_cast<double>(most) / static_cast<double>(oneStore) : 0.0,
                mib(afterOneProcess));

    // Ten processes, one file each; every other one ends without closing.
    uint64_t mostAcross = 0;
    for (int i = 0; i < kFiles; ++i) {
        const bool closes = i % 2 == 0;
        const bool ran = tamborix::bench::inChild([&] {
            SS_Spreadsheet* handle = ss_create();
            if (!handle || ss_load_csv(handle, files[static_cast<size_t>(i)].c_str()) != 0) return 1;
            if (ss_get_storage_mode(handle) != 1) return 1;
            if (closes) {
                ss_destroy(handle);
                ss_shutdown();
            }
            return 0;
        });
        if (!ran) {
            std::fprintf(stderr, "process %d failed\n", i);
            return 1;
        }
        mostAcross = std::max(mostAcross, diskUsed(stores));
    }
    const uint64_t afterProcesses = diskUsed(stores);
    std::printf("ten processes (five killed): at most %.1f MiB between them, %.1f MiB after the last (%.2f stores)\n",
                mib(mostAcross), mib(afterProcesses),
                oneStore ? static_cast<double>(afterProcesses) / static_cast<double>(oneStore) : 0.0);
    ss_shutdown();
    fs::remove_all(work);
    return 0;
}
