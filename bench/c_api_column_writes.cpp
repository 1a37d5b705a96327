// Writes that reach every row of a column, through the C interface, on a
// generated table "id,code,amount,label" (bench/support/generated_csv.h;
// every code is "K" and three digits): at 3,000,000 and 30,000,000 rows
// held in pages and at 1,000,001 rows held in memory. For each size, in a
// process of its own, on the table loaded as the window loads it (flag 1,
// its indexes settled):
//   - ss_set_range_value of one text over the whole label column, its undo
//     and its redo (ss_undo_async / ss_redo_async),
//   - ss_replace_all_async of "K" by "X" in the code column, where every
//     cell matches, its undo and its redo,
//   - the amount column emptied (ss_set_range_value of type 0), and the
//     code and amount columns emptied together, each undone after it;
// each with its time, the peak memory above what the step started from, the
// memory it keeps afterwards (heap trimmed) and the longest wait of a
// one-cell read of the written column made meanwhile by another thread
// every 2 ms (target 0.1 s). At 30,000,000 rows the targets of Replace All
// (8 s, peak +1 GiB over the loaded table), of the two columns' clear
// (twice one column's) and of what a clear keeps (+150 MiB) are judged.
// Every answer is checked by reading cells back.
//
// Usage: bench_c_api_column_writes [ROWS...]   (default: 3000000 30000000 1000001)
// A table of 30,000,000 rows needs the shared lock of heavy runs:
//   flock /tmp/tamborix-heavy.lock bench_c_api_column_writes 30000000
// The files and pages go under $TAMBORIX_BENCH_DIR, or a folder of its own
// in the temporary folder; all are removed at the end.

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"
#include "support/cell_reader.h"
#include "support/child_process.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"
#include "support/sized_runs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kCode = 1;
constexpr int32_t kAmount = 2;
constexpr int32_t kLabel = 3;
constexpr const char* kFilled = "filled text";

struct Step {
    double seconds = -1;  // -1: not run
    double riseMiB = 0;   // the peak above the memory the step started from
    double keptMiB = 0;   // resident after the step (heap trimmed) above before it
    double waitMs = 0;    // the longest one-cell read meanwhile
    bool right = false;
};

enum StepId {
    kSetText,
    kSetTextUndo,
    kSetTextRedo,
    kReplace,
    kReplaceUndo,
    kReplaceRedo,
    kClearOne,
    kClearOneUndo,
    kClearTwo,
    kClearTwoUndo,
    kSteps
};

const char* const kNames[kSteps] = {
    "ss_set_range_value of a text, label column", "  its undo", "  its redo",
    "ss_replace_all_async K -> X, code column (every row)", "  its undo", "  its redo",
    "amount column emptied", "  its undo", "code and amount columns emptied", "  its undo",
};

struct Figures {
    bool loaded = false;
    bool paged = false;
    double tableMiB = 0;  // resident once loaded, heap trimmed
    Step steps[kSteps];
};

double trimmedResident() {
    malloc_trim(0);
    return tamborix::bench::processMemoryMiB("VmRSS:");
}

double restartPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return tamborix::bench::processMemoryMiB("VmRSS:");
}

template <typename Work>
void measure(SS_Spreadsheet* handle, int32_t readColumn, long rows, Step& step, Work&& work) {
    const double before = trimmedResident();
    restartPeak();
    tamborix::bench::CellReader reader(handle, static_cast<int32_t>(rows / 2), readColumn, std::chrono::milliseconds(2));
    reader.takeLongest();
    const auto start = Clock::now();
    step.right = work();
    step.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    step.waitMs = reader.takeLongest();
    step.riseMiB = tamborix::bench::processMemoryMiB("VmHWM:") - before;
    step.keptMiB = trimmedResident() - before;
}

bool cellIs(SS_Spreadsheet* handle, int32_t row, int32_t column, const std::string& text) {
    SS_CellValue value{};
    if (ss_get_cell(handle, row, column, &value) != 0) return false;
    if (text.empty()) return value.type == SS_VALUE_EMPTY;
    return value.type == SS_VALUE_TEXT && std::string(value.text) == text;
}

bool amountIs(SS_Spreadsheet* handle, long row) {
    SS_CellValue value{};
    if (ss_get_cell(handle, static_cast<int32_t>(row), kAmount, &value) != 0) return false;
    return value.type == SS_VALUE_NUMBER && value.number == static_cast<double>((row * 37) % 100000);
}

std::string codeOf(long row) {
    char code[8];
    std::snprintf(code, sizeof code, "K%03ld", (row * 7919) % 300);
    return code;
}

// A few rows spread over the table (data rows count from 1).
std::vector<long> sampleRows(long rows) { return {1, 2, rows / 3, rows / 2 + 1, rows - 1, rows}; }

bool labelsAre(SS_Spreadsheet* handle, long rows, bool filled) {
    char label[32];
    for (long row : sampleRows(rows)) {
        std::snprintf(label, sizeof label, "label-%012ld", row);
        if (!cellIs(handle, static_cast<int32_t>(row), kLabel, filled ? kFilled : label)) return false;
    }
    return cellIs(handle, 0, kLabel, "label");
}

bool codesAre(SS_Spreadsheet* handle, long rows, bool replaced) {
    for (long row : sampleRows(rows)) {
        std::string code = codeOf(row);
        if (replaced) code[0] = 'X';
        if (!cellIs(handle, static_cast<int32_t>(row), kCode, code)) return false;
    }
    return cellIs(handle, 0, kCode, "code");
}

bool amountsAre(SS_Spreadsheet* handle, long rows, bool emptied) {
    for (long row : sampleRows(rows))
        if (emptied ? !cellIs(handle, static_cast<int32_t>(row), kAmount, "") : !amountIs(handle, row)) return false;
    return true;
}

bool stepHistory(SS_Spreadsheet* handle, bool forward) {
    AsyncOperation* op = nullptr;
    if ((forward ? ss_redo_async(handle, &op) : ss_undo_async(handle, &op)) != 0) return false;
    return tamborix::bench::waitForOperation(op) == 0;
}

bool setColumns(SS_Spreadsheet* handle, long rows, int32_t first, int32_t last, const char* text) {
    // The data rows; the header row stays.
    const SS_Range range{1, first, static_cast<int32_t>(rows), last};
    return ss_set_range_value(handle, &range, text ? SS_VALUE_TEXT : SS_VALUE_EMPTY, text, 0, false) == 0;
}

bool replaceAll(SS_Spreadsheet* handle, long rows) {
    SS_SearchOptions options;
    std::memset(&options, 0, sizeof options);
    options.match_case = true;
    options.search_values = true;
    options.search_range = SS_Range{0, kCode, -1, kCode};
    AsyncOperation* op = nullptr;
    if (ss_replace_all_async(handle, "K", "X", &options, nullptr, nullptr, &op) != 0) return false;
    while (ss_async_is_complete(op) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int32_t result = ss_async_get_result(op);
    const int32_t replaced = ss_async_get_replace_count(op);
    ss_async_destroy(op);
    if (result != 0 || replaced != rows) std::fprintf(stderr, "replace all: %d, %d cells\n", result, replaced);
    return result == 0 && replaced == rows;
}

int runTable(const fs::path& path, long rows, Figures* out) {
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    tamborix::bench::LoadMilestones milestones;
    const int32_t loaded = tamborix::bench::loadAndWait(handle, path.string(), 1, milestones);
    for (int idle = 0; idle < 50;) {
        idle = ss_is_index_rebuilding(handle) == 1 ? 0 : idle + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out->loaded = loaded == 0;
    out->paged = ss_get_storage_mode(handle) == 1;
    out->tableMiB = trimmedResident();
    if (!out->loaded) return 1;
    Step* s = out->steps;
    measure(handle, kLabel, rows, s[kSetText],
            [&] { return setColumns(handle, rows, kLabel, kLabel, kFilled) && labelsAre(handle, rows, true); });
    measure(handle, kLabel, rows, s[kSetTextUndo],
            [&] { return stepHistory(handle, false) && labelsAre(handle, rows, false); });
    measure(handle, kLabel, rows, s[kSetTextRedo],
            [&] { return stepHistory(handle, true) && labelsAre(handle, rows, true); });
    measure(handle, kCode, rows, s[kReplace], [&] { return replaceAll(handle, rows) && codesAre(handle, rows, true); });
    measure(handle, kCode, rows, s[kReplaceUndo],
            [&] { return stepHistory(handle, false) && codesAre(handle, rows, false); });
    measure(handle, kCode, rows, s[kReplaceRedo],
            [&] { return stepHistory(handle, true) && codesAre(handle, rows, true); });
    // Back to the codes as loaded, for the clears.
    stepHistory(handle, false);
    measure(handle, kAmount, rows, s[kClearOne],
            [&] { return setColumns(handle, rows, kAmount, kAmount, nullptr) && amountsAre(handle, rows, true); });
    measure(handle, kAmount, rows, s[kClearOneUndo],
            [&] { return stepHistory(handle, false) && amountsAre(handle, rows, false); });
    measure(handle, kAmount, rows, s[kClearTwo], [&] {
        return setColumns(handle, rows, kCode, kAmount, nullptr) && amountsAre(handle, rows, true) &&
               cellIs(handle, static_cast<int32_t>(rows / 2), kCode, "");
    });
    measure(handle, kAmount, rows, s[kClearTwoUndo], [&] {
        return stepHistory(handle, false) && amountsAre(handle, rows, false) && codesAre(handle, rows, false);
    });
    ss_destroy(handle);
    ss_shutdown();
    return 0;
}

bool runSize(const fs::path& folder, long rows) {
    const fs::path path = folder / ("coded_" + std::to_string(rows) + ".csv");
    if (!tamborix::bench::writeCodedCsv(path, rows)) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return false;
    }
    auto* figures = static_cast<Figures*>(
        ::mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (figures == MAP_FAILED) return false;
    new (figures) Figures{};
    bool ok = tamborix::bench::inChild([&] { return runTable(path, rows, figures); });
    fs::remove(path);
    std::printf("== %ld rows held %s; loaded table %.0f MiB resident\n", rows, figures->paged ? "in pages" : "in memory",
                figures->tableMiB);
    std::printf("  %-52s %9s %11s %11s %11s\n", "work", "time", "peak rise", "kept", "read wait");
    for (int i = 0; i < kSteps; ++i) {
        const Step& step = figures->steps[i];
        if (step.seconds < 0) {
            std::printf("  %-52s  not run\n", kNames[i]);
            ok = false;
            continue;
        }
        const bool waitMet = step.waitMs <= 100.0;
        std::printf("  %-52s %7.3f s %+7.0f MiB %+7.0f MiB %8.1f ms%s%s\n", kNames[i], step.seconds, step.riseMiB,
                    step.keptMiB, step.waitMs, waitMet ? "" : "  (wait over 100 ms)", step.right ? "" : "  WRONG ANSWER");
        ok = ok && step.right;
    }
    if (rows >= 30000000 && figures->paged) {
        const Step* s = figures->steps;
        const bool replaceMet = s[kReplace].seconds <= 8.0 && s[kReplace].riseMiB <= 1024.0;
        const bool twoMet = s[kClearTwo].seconds <= 2.0 * s[kClearOne].seconds;
        const bool keptMet = s[kClearOne].keptMiB <= 150.0;
        std::printf("  targets: Replace All at most 8 s and +1024 MiB: %s; two columns' clear at most twice one's "
                    "(%.2fx): %s; kept after a clear at most +150 MiB: %s\n",
                    replaceMet ? "met" : "MISSED", s[kClearTwo].seconds / s[kClearOne].seconds, twoMet ? "met" : "MISSED",
                    keptMet ? "met" : "MISSED");
    }
    std::fflush(stdout);
    ::munmap(figures, sizeof(Figures));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    return tamborix::bench::runSizes(argc, argv, {3000000, 30000000, 1000001}, "tamborix_bench_column_writes", runSize);
}
