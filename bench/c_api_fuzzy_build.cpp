// Build Index of a text column through the C interface, as the search panel
// starts it (ss_build_hmt_index_column_async), on a generated paged table
// loaded with indexes as the window loads it (ss_load_csv_async, flag 1). Two
// columns are built in turn: labels "K%08d", each once, and one of 300 codes
// per row. For each it prints
//   - the build time, and whether the operation's progress ever went back,
//     with the longest stretch in which it did not move and where it stood,
//   - the growth of peak resident memory over the resident memory before the
//     build, and the resident memory the build left behind,
//   - one-typo searches as the panel runs them (ss_fuzzy_search_in_column_async
//     with 1 typo): mean and slowest time, and whether each found the row of
//     the label or code it was typed from.
// The table is written under the system's temporary folder (or $TAMBORIX_BENCH_DIR)
// once per size and kept for reruns; remove it when done.
//
// Usage: bench_c_api_fuzzy_build [ROWS] [labels|codes|both]   (default 3000000 both)
//        a ROWS of "30m" stands for 30,000,000.

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kLabelColumn = 0;
constexpr int32_t kCodeColumn = 1;
constexpr int kCodeCount = 300;
constexpr int kSearches = 20;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string labelOf(long row) {
    char text[16];
    std::snprintf(text, sizeof text, "K%08ld", row);
    return text;
}

// Code i of the 300: three letters and a digit, e.g. "BQX7".
std::string codeOf(int i) {
    std::string code;
    code += static_cast<char>('A' + (i * 7) % 26);
    code += static_cast<char>('A' + (i / 26) % 26);
    code += static_cast<char>('A' + (i * 11 + 3) % 26);
    code += static_cast<char>('0' + i % 10);
    return code;
}

int codeAt(long row) { return static_cast<int>((static_cast<unsigned long>(row) * 2654435761u >> 7) % kCodeCount); }

// label, code, amount, note: about 44 bytes a row, so 3,000,000 rows already
// make a paged table (100 MiB or more).
void writeTable(const std::filesystem::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::fputs("label,code,amount,note\n", out);
    std::mt19937 random(7);
    for (long row = 0; row < rows; ++row) {
        std::fprintf(out, "K%08ld,%s,%u,note about item %u\n", row, codeOf(codeAt(row)).c_str(),
                     static_cast<unsigned>(random() % 1000000), static_cast<unsigned>(random() % 100000));
    }
    std::fclose(out);
}

// One typo: a digit or letter replaced by another.
std::string withTypo(std::string text, std::mt19937& random) {
    const size_t at = 1 + random() % (text.size() - 1);
    const char original = text[at];
    char replacement = original;
    while (replacement == original) {
        replacement = std::isdigit(static_cast<unsigned char>(original)) ? static_cast<char>('0' + random() % 10)
                                                                           : static_cast<char>('A' + random() % 26);
    }
    text[at] = replacement;
    return text;
}

// Longest run of characters two ASCII texts share, case ignored.
size_t longestCommonRun(const std::string& a, const std::string& b) {
    size_t best = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j) {
            size_t n = 0;
            while (i + n < a.size() && j + n < b.size() &&
                   std::tolower(static_cast<unsigned char>(a[i + n])) == std::tolower(static_cast<unsigned char>(b[j + n])))
                ++n;
            best = std::max(best, n);
        }
    }
    return best;
}

void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct BuildFigures {
    double ms = 0;
    double peakGrowthMiB = 0;
    double keptMiB = 0;
    int progressSteps = 0;
    int backwardSteps = 0;
    double longestStillMs = 0;
    float stillAt = 0;  // the progress the longest stretch stood at
    int result = -1;
};

BuildFigures buildColumn(SS_Spreadsheet* handle, int32_t column) {
    BuildFigures figures;
    malloc_trim(0);
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    resetPeak();
    const auto start = Clock::now();
    AsyncOperation* op = nullptr;
    if (ss_build_hmt_index_column_async(handle, column, &op) != 0 || !op) return figures;
    float last = -1.0f;
    auto lastMove = Clock::now();
    while (!ss_async_is_complete(op)) {
        const float progress = ss_async_get_progress(op);
        if (progress != last) {
            if (progress < last) ++figures.backwardSteps;
            ++figures.progressSteps;
            if (msSince(lastMove) > figures.longestStillMs) {
                figures.longestStillMs = msSince(lastMove);
                figures.stillAt = std::max(last, 0.0f);
            }
            lastMove = Clock::now();
            last = progress;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    figures.ms = msSince(start);
    if (msSince(lastMove) > figures.longestStillMs) {
        figures.longestStillMs = msSince(lastMove);
        figures.stillAt = std::max(last, 0.0f);
    }
    figures.result = ss_async_get_result(op);
    ss_async_destroy(op);
    figures.peakGrowthMiB = tamborix::bench::processMemoryMiB("VmHWM:") - before;
    figures.keptMiB = tamborix::bench::processMemoryMiB("VmRSS:") - before;
    return figures;
}

// A one-typo search as the panel runs it; the rows found through `rows`.
double searchOnce(SS_Spreadsheet* handle, int32_t column, const std::string& query, std::vector<SS_SearchResult>& found,
                  int& count) {
    const auto start = Clock::now();
    AsyncOperation* op = nullptr;
    count = 0;
    if (ss_fuzzy_search_in_column_async(handle, query.c_str(), column, -1.0, SS_FUZZY_MODE_EXACT, 1, &op) != 0 || !op)
        return -1;
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double ms = msSince(start);
    ss_async_get_search_results(op, found.data(), static_cast<int32_t>(found.size()), &count);
    ss_async_destroy(op);
    return ms;
}

bool runColumn(SS_Spreadsheet* handle, const char* name, int32_t column, long rows) {
    const BuildFigures build = buildColumn(handle, column);
    std::printf("RESULT %s %ld rows: build %.0f ms   peak +%.0f MiB   kept +%.0f MiB   progress %d steps, %d back, "
                "longest still %.0f ms at %.1f%%   result %d\n",
                name, rows, build.ms, build.peakGrowthMiB, build.keptMiB, build.progressSteps, build.backwardSteps,
                build.longestStillMs, 100.0 * build.stillAt, build.result);
    if (build.result != 0) return false;

    std::mt19937 random(11);
    std::vector<SS_SearchResult> found(20000);
    double total = 0, slowest = 0;
    long hits = 0;
    int missed = 0;
    for (int i = 0; i < kSearches; ++i) {
        const long row = static_cast<long>(random() % static_cast<unsigned long>(rows));
        const std::string source = column == kLabelColumn ? labelOf(row) : codeOf(codeAt(row));
        const std::string query = withTypo(source, random);
        int count = 0;
        const double ms = searchOnce(handle, column, query, found, count);
        total += ms;
        slowest = std::max(slowest, ms);
        hits += count;
        // The row typed from is among the hits (the header is sheet row 0),
        // unless the typo leaves it no run of half the query's length.
        if (longestCommonRun(source, query) < std::max<size_t>(1, (query.size() + 1) / 2)) continue;
        bool seen = false;
        for (int r = 0; r < count && !seen; ++r) seen = found[static_cast<size_t>(r)].row == row + 1;
        if (!seen && count < static_cast<int>(found.size())) ++missed;
    }
    std::printf("RESULT %s %ld rows: one-typo search mean %.1f ms   slowest %.1f ms   %.1f hits/search   %d of %d "
                "searches missed a row they should find\n",
                name, rows, total / kSearches, slowest, static_cast<double>(hits) / kSearches, missed, kSearches);
    return missed == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string size = argc > 1 ? argv[1] : "3000000";
    const long rows = size == "30m" ? 30000000 : std::atol(size.c_str());
    const std::string which = argc > 2 ? argv[2] : "both";
    if (rows <= 0) return 2;
    const char* dirEnv = std::getenv("TAMBORIX_BENCH_DIR");
    const std::filesystem::path folder =
        dirEnv ? std::filesystem::path(dirEnv) : std::filesystem::temp_directory_path() / "tamborix_bench_fuzzy_build";
    std::filesystem::create_directories(folder);
    const auto path = folder / ("fuzzy_build_" + std::to_string(rows) + ".csv");
    if (!std::filesystem::exists(path)) writeTable(path, rows);
    std::printf("table %s: %.1f MB\n", path.c_str(), static_cast<double>(std::filesystem::file_size(path)) / 1e6);

    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    tamborix::bench::LoadMilestones milestones;
    if (tamborix::bench::loadAndWait(handle, path.string(), 1, milestones) != 0) return 1;
    std::printf("RESULT load %ld rows: %.1f s (indexed %.1f s)   resident %.0f MiB\n", rows,
                static_cast<double>(milestones.loadedMs.load()) / 1000.0,
                static_cast<double>(milestones.indexedMs.load()) / 1000.0,
                tamborix::bench::processMemoryMiB("VmRSS:"));

    bool ok = true;
    if (which != "codes") ok = runColumn(handle, "labels", kLabelColumn, rows) && ok;
    if (which != "labels") ok = runColumn(handle, "codes", kCodeColumn, rows) && ok;
    ss_destroy(handle);
    ss_shutdown();
    return ok ? 0 : 1;
}
