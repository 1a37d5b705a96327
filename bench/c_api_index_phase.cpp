// The index phase of a load through the C interface: loads generated files of
// the import benchmark's shape (a date-time, two integers, two short codes)
// with ss_load_csv_async, flag 0 (no indexes) and flag 1 (every column
// indexed after the load), each in a process of its own, and prints
//   - the load time (start to "CSV load complete!"),
//   - the index phase (from "CSV load complete!" to "All indexing complete!"),
//     and its ratio to the load time of the same run and to that of flag 0,
//   - the peak resident memory, and the resident memory once done,
//   - the indexes' bytes per indexed cell: the memory their structures hold
//     as the index manager measures them (not through the process, so the
//     paged store's page cache and the heap's slack are left out); beside it
//     the growth of resident memory once done with flag 1 over that with
//     flag 0, over rows x columns, which counts whatever else the index
//     phase left in memory (pages included).
// A table of one column of distinct texts is measured the same way.
//
// Usage: bench_c_api_index_phase           1,000,000 and 3,000,000 rows
//        bench_c_api_index_phase ROWS      one size
//        bench_c_api_index_phase 30m       also the 30,000,000-row file (paged; about 1 GB on disk
//                                          and a few minutes); TAMBORIX_BENCH_30M=1 does the same

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "support/async_load.h"
#include "support/child_process.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"

namespace {


// What one child reports to the parent.
struct Figures {
    double loadSeconds = -1;
    double indexSeconds = -1;
    double peakMiB = 0;
    double residentMiB = 0;
    double indexBytes = 0;
};

int runLoad(const std::string& path, int32_t flags, Figures* out) {
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    tamborix::bench::LoadMilestones milestones;
    const int32_t result = tamborix::bench::loadAndWait(handle, path, flags, milestones);
    if (result != 0) return 1;
    // What stays resident with the table (and its indexes) open.
    malloc_trim(0);
    out->residentMiB = tamborix::bench::processMemoryMiB("VmRSS:");
    out->peakMiB = tamborix::bench::processMemoryMiB("VmHWM:");
    {
        auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
        std::shared_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
        if (auto* adapter = spreadsheet::c_api::asyncAdapterOf(wrapper->activeSheet.get()))
            out->indexBytes = static_cast<double>(adapter->getAsyncManager().liveResidentBytes());
    }
    out->loadSeconds = static_cast<double>(milestones.loadedMs.load()) / 1000.0;
    if (flags & 1) out->indexSeconds = static_cast<double>(milestones.indexedMs.load() - milestones.loadedMs.load()) / 1000.0;
    ss_destroy(handle);
    ss_shutdown();
    return 0;
}

// Runs one load in a child process; its figures land in shared memory.
bool loadInChild(const std::string& path, int32_t flags, Figures& figures) {
    auto* shared = static_cast<Figures*>(
        ::mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return false;
    *shared = Figures{};
    const bool ok = tamborix::bench::inChild([&] { return runLoad(path, flags, shared); });
    figures = *shared;
    ::munmap(shared, sizeof(Figures));
    return ok;
}

// One column of distinct texts of about the flights codes' length and more.
void writeDistinctTexts(const std::filesystem::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) std::exit(1);
    std::fputs("name\n", out);
    for (long i = 0; i < rows; ++i) std::fprintf(out, "customer-%08ld-%c\n", (i * 7919) % rows, 'a' + static_cast<char>(i % 26));
    std::fclose(out);
}

bool runCase(const char* shape, const std::filesystem::path& path, long rows, int columns) {
    std::printf("== %s: %ld rows x %d columns, %.1f MB\n", shape, rows, columns,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6);
    Figures plain;
    Figures indexed;
    bool ok = loadInChild(path.string(), 0, plain);
    ok = loadInChild(path.string(), 1, indexed) && ok;
    if (!ok) {
        std::printf("RESULT %s %ld: a load failed\n", shape, rows);
        return false;
    }
    const double cells = static_cast<double>(rows) * columns;
    std::printf("RESULT %s %ld rows flag 0: load %.3f s; peak %.0f MiB; resident %.0f MiB\n", shape, rows,
                plain.loadSeconds, plain.peakMiB, plain.residentMiB);
    std::printf(
        "RESULT %s %ld rows flag 1: load %.3f s; index phase %.3f s (%.2f x load, %.2f x flag 0's load); "
        "peak %.0f MiB; resident %.0f MiB; index %.1f bytes per cell (resident growth over flag 0: %.1f bytes per "
        "cell)\n",
        shape, rows, indexed.loadSeconds, indexed.indexSeconds, indexed.indexSeconds / indexed.loadSeconds,
        indexed.indexSeconds / plain.loadSeconds, indexed.peakMiB, indexed.residentMiB, indexed.indexBytes / cells,
        (indexed.residentMiB - plain.residentMiB) * 1024.0 * 1024.0 / cells);
    return true;
}

bool runSize(long rows, bool withTexts) {
    const auto folder = std::filesystem::temp_directory_path();
    const auto flights = folder / ("tamborix_bench_index_phase_" + std::to_string(::getpid()) + ".csv");
    tamborix::bench::writeGeneratedCsv(flights, rows, 1000, 100000);
    bool ok = runCase("flights", flights, rows, 5);
    std::filesystem::remove(flights);
    if (withTexts) {
        const auto texts = folder / ("tamborix_bench_index_phase_texts_" + std::to_string(::getpid()) + ".csv");
        writeDistinctTexts(texts, rows);
        ok = runCase("distinct texts", texts, rows, 1) && ok;
        std::filesystem::remove(texts);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const char* big = std::getenv("TAMBORIX_BENCH_30M");
    const bool with30m = mode == "30m" || (big != nullptr && std::strcmp(big, "1") == 0);
    if (!mode.empty() && mode != "30m") {
        const long rows = std::atol(mode.c_str());
        return runSize(rows > 0 ? rows : 1000000, true) ? 0 : 1;
    }
    bool ok = runSize(1000000, true);
    ok = runSize(3000000, true) && ok;
    if (with30m) ok = runSize(30000000, false) && ok;
    return ok ? 0 : 1;
}
