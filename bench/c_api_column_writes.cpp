// Writes that reach every row of a column, through the C interface, on a
// generated table "id,code,amount,label" (bench/support/generated_csv.h;
// every code is "K" and three digits, every label distinct): at 3,000,000
// and 30,000,000 rows held in pages and at 1,000,001 rows held in memory.
// Each size is loaded twice, each load in a process of its own: by
// ss_load_csv on the caller's thread (no indexes), and as the window loads
// it (ss_load_csv_async with flag 1, its indexes settled). On each table,
// once as sync calls (ss_set_range_value, ss_undo, ss_redo) and once on the
// worker (the write as a batch ended by ss_end_batch_async, ss_undo_async,
// ss_redo_async; Replace All as ss_replace_all or ss_replace_all_async):
//   - one text written over the whole label column,
//   - Replace All of "K" by "X" in the code column, where every cell matches,
//   - Replace All of the whole cell "K007" by "X007" in the code column: one
//     code of the 300, a third of a percent of the rows, found among all
//     (a find in the codes hits one code or ten, none hits three),
//   - the amount column emptied,
//   - the amount and label columns emptied together,
// each with its undo and its redo, each with its time, the peak memory
// above what the step started from, the memory it keeps afterwards (heap
// trimmed) and the longest wait of a one-cell read of the written column
// made meanwhile by another thread every 2 ms (target 0.1 s). Then, per
// step, the time after the plain load as a multiple of the time after the
// window's load (target: the same road and pace, at most 1.5x). At
// 30,000,000 rows the targets of Replace All (8 s, peak +1 GiB over the
// loaded table), of the two columns' clear (twice one column's) and of what
// a clear keeps (+150 MiB) are judged on the window's load. Every answer is
// checked by reading cells back. Last, a summary of every size: one line
// per road, write and phase, the figures after both loads side by side.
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
constexpr long kSomeCode = 7;  // the code of the sparse Replace All, "K007"

struct Step {
    double seconds = -1;  // -1: not run
    double riseMiB = 0;   // the peak above the memory the step started from
    double keptMiB = 0;   // resident after the step (heap trimmed) above before it
    double waitMs = 0;    // the longest one-cell read meanwhile
    bool right = false;
};

// The writes, each followed by its undo and its redo.
enum WriteId { kSetText, kReplace, kReplaceSome, kClearOne, kClearTwo, kWrites };
enum Phase { kDo, kUndo, kRedo, kPhases };
enum Road { kSync, kWorker, kRoads };
enum Load { kPlainLoad, kWindowLoad, kLoads };

const char* const kWriteNames[kWrites] = {
    "one text over the label column",
    "Replace All K -> X, code column (every row)",
    "Replace All K007 -> X007 (1 row in 300)",
    "amount column emptied",
    "amount and label columns emptied",
};
const char* const kPhaseNames[kPhases] = {"", "  its undo", "  its redo"};
const char* const kRoadNames[kRoads] = {"sync calls", "on the worker"};
const char* const kLoadNames[kLoads] = {"ss_load_csv", "ss_load_csv_async, flag 1"};
// Short names for the summary's columns.
const char* const kWriteKeys[kWrites] = {"text over label", "replace every row", "replace 1 in 300",
                                         "amount emptied", "amount+label emptied"};
const char* const kRoadKeys[kRoads] = {"sync", "worker"};

struct Figures {
    bool loaded = false;
    bool paged = false;
    double loadSeconds = 0;
    double tableMiB = 0;  // resident once loaded, heap trimmed
    Step steps[kRoads][kWrites][kPhases];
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

long codeNumber(long row) { return (row * 7919) % 300; }

std::string codeOf(long row) {
    char code[8];
    std::snprintf(code, sizeof code, "K%03ld", codeNumber(row));
    return code;
}

// The data rows whose code is the sparse Replace All's.
long someCodeRows(long rows) {
    long count = 0;
    for (long row = 1; row <= rows; ++row) count += codeNumber(row) == kSomeCode;
    return count;
}

// A few rows spread over the table (data rows count from 1).
std::vector<long> sampleRows(long rows) { return {1, 2, rows / 3, rows / 2 + 1, rows - 1, rows}; }

// The sample rows and, for the sparse Replace All, the first row with its
// code, the first in the table's second half and the last.
std::vector<long> codeRows(long rows) {
    std::vector<long> checked = sampleRows(rows);
    auto firstFrom = [](long row, long end, long step) {
        for (; row != end; row += step)
            if (codeNumber(row) == kSomeCode) return row;
        return 0L;
    };
    for (long row : {firstFrom(1, rows + 1, 1), firstFrom(rows / 2, rows + 1, 1), firstFrom(rows, 0, -1)})
        if (row > 0) checked.push_back(row);
    return checked;
}

// The label column holds `text` in every data row, or its labels as loaded
// when `text` is null; an empty text: emptied.
bool labelsAre(SS_Spreadsheet* handle, long rows, const char* text) {
    char label[32];
    for (long row : sampleRows(rows)) {
        std::snprintf(label, sizeof label, "label-%012ld", row);
        if (!cellIs(handle, static_cast<int32_t>(row), kLabel, text ? text : label)) return false;
    }
    return cellIs(handle, 0, kLabel, "label");
}

// The code column as loaded, or after the Replace All of every code (all)
// or of the one code (!all): its "K" became "X".
bool codesAre(SS_Spreadsheet* handle, long rows, bool replaced, bool all) {
    for (long row : codeRows(rows)) {
        std::string code = codeOf(row);
        if (replaced && (all || codeNumber(row) == kSomeCode)) code[0] = 'X';
        if (!cellIs(handle, static_cast<int32_t>(row), kCode, code)) return false;
    }
    return cellIs(handle, 0, kCode, "code");
}

bool amountsAre(SS_Spreadsheet* handle, long rows, bool emptied) {
    for (long row : sampleRows(rows))
        if (emptied ? !cellIs(handle, static_cast<int32_t>(row), kAmount, "") : !amountIs(handle, row)) return false;
    return cellIs(handle, 0, kAmount, "amount");
}

bool stepHistory(SS_Spreadsheet* handle, Road road, bool forward) {
    if (road == kSync) return (forward ? ss_redo(handle) : ss_undo(handle)) == 0;
    AsyncOperation* op = nullptr;
    if ((forward ? ss_redo_async(handle, &op) : ss_undo_async(handle, &op)) != 0) return false;
    return tamborix::bench::waitForOperation(op) == 0;
}

// One value over the data rows of the columns (the header row stays): a
// text, or nothing when `text` is null.
bool setColumns(SS_Spreadsheet* handle, Road road, long rows, int32_t first, int32_t last, const char* text) {
    const SS_Range range{1, first, static_cast<int32_t>(rows), last};
    const int32_t type = text ? SS_VALUE_TEXT : SS_VALUE_EMPTY;
    if (road == kSync) return ss_set_range_value(handle, &range, type, text, 0, false) == 0;
    if (ss_begin_batch(handle, "Column write") != 0) return false;
    if (ss_set_range_value(handle, &range, type, text, 0, false) != 0) {
        ss_end_batch(handle);
        return false;
    }
    AsyncOperation* op = nullptr;
    if (ss_end_batch_async(handle, &op) != 0) return false;
    return tamborix::bench::waitForOperation(op) == 0;
}

// Replace All in the code column, which must change `expected` cells.
bool replaceAll(SS_Spreadsheet* handle, Road road, const char* find, const char* replacement, bool wholeCell,
                long expected) {
    SS_SearchOptions options;
    std::memset(&options, 0, sizeof options);
    options.match_case = true;
    options.match_entire_cell = wholeCell;
    options.search_values = true;
    options.search_range = SS_Range{0, kCode, -1, kCode};
    int32_t result = 0;
    int replaced = 0;
    if (road == kSync) {
        result = ss_replace_all(handle, find, replacement, &options, &replaced);
    } else {
        AsyncOperation* op = nullptr;
        if (ss_replace_all_async(handle, find, replacement, &options, nullptr, nullptr, &op) != 0) return false;
        while (ss_async_is_complete(op) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result = ss_async_get_result(op);
        replaced = ss_async_get_replace_count(op);
        ss_async_destroy(op);
    }
    if (result != 0 || replaced != expected)
        std::fprintf(stderr, "replace all %s: %d, %d cells of %ld\n", find, result, replaced, expected);
    return result == 0 && replaced == expected;
}

// What the written columns hold after the write (true) or as loaded.
bool writtenAre(SS_Spreadsheet* handle, WriteId write, long rows, bool done) {
    switch (write) {
        case kSetText: return labelsAre(handle, rows, done ? kFilled : nullptr);
        case kReplace: return codesAre(handle, rows, done, true);
        case kReplaceSome: return codesAre(handle, rows, done, false);
        case kClearOne: return amountsAre(handle, rows, done);
        default: return amountsAre(handle, rows, done) && labelsAre(handle, rows, done ? "" : nullptr);
    }
}

bool write(SS_Spreadsheet* handle, Road road, WriteId which, long rows, long someRows) {
    switch (which) {
        case kSetText: return setColumns(handle, road, rows, kLabel, kLabel, kFilled);
        case kReplace: return replaceAll(handle, road, "K", "X", false, rows);
        case kReplaceSome: return replaceAll(handle, road, "K007", "X007", true, someRows);
        case kClearOne: return setColumns(handle, road, rows, kAmount, kAmount, nullptr);
        default: return setColumns(handle, road, rows, kAmount, kLabel, nullptr);
    }
}

bool load(SS_Spreadsheet* handle, Load how, const fs::path& path) {
    if (how == kPlainLoad) return ss_load_csv(handle, path.c_str()) == 0;
    tamborix::bench::LoadMilestones milestones;
    const int32_t loaded = tamborix::bench::loadAndWait(handle, path.string(), 1, milestones);
    for (int idle = 0; idle < 50;) {
        idle = ss_is_index_rebuilding(handle) == 1 ? 0 : idle + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return loaded == 0;
}

int runTable(const fs::path& path, long rows, Load how, Figures* out) {
    if (ss_initialize() != 0) return 1;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 1;
    const auto start = Clock::now();
    out->loaded = load(handle, how, path);
    out->loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    out->paged = ss_get_storage_mode(handle) == 1;
    out->tableMiB = trimmedResident();
    if (!out->loaded) return 1;
    const int32_t readColumn[kWrites] = {kLabel, kCode, kCode, kAmount, kLabel};
    const long someRows = someCodeRows(rows);
    for (int road = 0; road < kRoads; ++road) {
        const Road r = static_cast<Road>(road);
        for (int which = 0; which < kWrites; ++which) {
            const WriteId w = static_cast<WriteId>(which);
            Step* s = out->steps[road][which];
            measure(handle, readColumn[w], rows, s[kDo],
                    [&] { return write(handle, r, w, rows, someRows) && writtenAre(handle, w, rows, true); });
            measure(handle, readColumn[w], rows, s[kUndo],
                    [&] { return stepHistory(handle, r, false) && writtenAre(handle, w, rows, false); });
            measure(handle, readColumn[w], rows, s[kRedo],
                    [&] { return stepHistory(handle, r, true) && writtenAre(handle, w, rows, true); });
            // Back to the table as loaded for the next write.
            if (!stepHistory(handle, kWorker, false) || !writtenAre(handle, w, rows, false)) return 1;
        }
    }
    ss_destroy(handle);
    ss_shutdown();
    return 0;
}

bool printLoad(long rows, Load how, const Figures& figures) {
    bool ok = figures.loaded;
    std::printf("== %ld rows held %s, loaded by %s in %.1f s; loaded table %.0f MiB resident\n", rows,
                figures.paged ? "in pages" : "in memory", kLoadNames[how], figures.loadSeconds, figures.tableMiB);
    for (int road = 0; road < kRoads; ++road) {
        std::printf("  %-48s %9s %11s %11s %11s\n", kRoadNames[road], "time", "peak rise", "kept", "read wait");
        for (int which = 0; which < kWrites; ++which) {
            for (int phase = 0; phase < kPhases; ++phase) {
                const Step& step = figures.steps[road][which][phase];
                const std::string name = phase == kDo ? std::string("  ") + kWriteNames[which] : kPhaseNames[phase];
                if (step.seconds < 0) {
                    std::printf("  %-48s  not run\n", name.c_str());
                    ok = false;
                    continue;
                }
                std::printf("  %-48s %7.3f s %+7.0f MiB %+7.0f MiB %8.1f ms%s%s\n", name.c_str(), step.seconds,
                            step.riseMiB, step.keptMiB, step.waitMs, step.waitMs <= 100.0 ? "" : "  (wait over 100 ms)",
                            step.right ? "" : "  WRONG ANSWER");
                ok = ok && step.right;
            }
        }
    }
    return ok;
}

// Each step's time after the plain load over its time after the window's;
// steps under 50 ms are noise either way and count as met.
double timeRatio(const Step& plain, const Step& window, bool& met) {
    if (plain.seconds < 0 || window.seconds <= 0) {
        met = false;
        return -1;
    }
    const double ratio = plain.seconds / window.seconds;
    met = ratio <= 1.5 || plain.seconds < 0.05;
    return ratio;
}

void printComparison(const Figures& plain, const Figures& window) {
    std::printf("  plain load's time / window load's time (target at most 1.5x):\n");
    for (int road = 0; road < kRoads; ++road) {
        std::printf("    %s:", kRoadNames[road]);
        for (int which = 0; which < kWrites; ++which) {
            for (int phase = 0; phase < kPhases; ++phase) {
                bool met = false;
                const double ratio = timeRatio(plain.steps[road][which][phase], window.steps[road][which][phase], met);
                if (ratio < 0)
                    std::printf(" -");
                else
                    std::printf(" %.2fx%s", ratio, met ? "" : "!");
            }
            std::printf(which + 1 < kWrites ? " |" : "\n");
        }
    }
    std::printf("    (per write: the write, its undo, its redo; ! marks a miss)\n");
}

// What every size measured, for the summary at the end.
struct SizeFigures {
    long rows;
    Figures loads[kLoads];
};
std::vector<SizeFigures> measured;

void printStepCells(const Step& step) {
    if (step.seconds < 0) {
        std::printf(" %27s", "not run");
        return;
    }
    std::printf(" %7.3f %+6.0f %+6.0f %6.1f%s", step.seconds, step.riseMiB, step.keptMiB, step.waitMs,
                !step.right ? "X" : step.waitMs <= 100.0 ? " " : "!");
}

// One line per size, road, write and phase: the figures after each load
// side by side, and the ratio of their times.
void printSummary() {
    std::printf("\n== summary: time s, peak rise MiB, kept MiB, longest read wait ms (! over 100 ms, X wrong "
                "answer); plain/window: time after ss_load_csv over time after ss_load_csv_async flag 1 (! over "
                "1.5x)\n");
    std::printf("%9s %-6s %-20s %-5s |%-30s |%-30s |\n", "", "", "", "", " after ss_load_csv",
                " after the window's load");
    const char* const cells = "    time   peak   kept   wait ";
    std::printf("%9s %-6s %-20s %-5s |%s |%s | %s\n", "rows", "road", "write", "phase", cells, cells,
                "plain/window");
    const char* const phaseKeys[kPhases] = {"do", "undo", "redo"};
    for (const SizeFigures& size : measured) {
        for (int road = 0; road < kRoads; ++road) {
            for (int which = 0; which < kWrites; ++which) {
                for (int phase = 0; phase < kPhases; ++phase) {
                    const Step& plain = size.loads[kPlainLoad].steps[road][which][phase];
                    const Step& window = size.loads[kWindowLoad].steps[road][which][phase];
                    std::printf("%9ld %-6s %-20s %-5s |", size.rows, kRoadKeys[road], kWriteKeys[which],
                                phaseKeys[phase]);
                    printStepCells(plain);
                    std::printf(" |");
                    printStepCells(window);
                    bool met = false;
                    const double ratio = timeRatio(plain, window, met);
                    if (ratio < 0)
                        std::printf(" | -\n");
                    else
                        std::printf(" | %.2fx%s\n", ratio, met ? "" : "!");
                }
            }
        }
    }
    std::fflush(stdout);
}

bool runSize(const fs::path& folder, long rows) {
    const fs::path path = folder / ("coded_" + std::to_string(rows) + ".csv");
    if (!tamborix::bench::writeCodedCsv(path, rows)) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return false;
    }
    auto* figures = static_cast<Figures*>(
        ::mmap(nullptr, sizeof(Figures) * kLoads, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (figures == MAP_FAILED) return false;
    bool ok = true;
    for (int how = 0; how < kLoads; ++how) {
        new (&figures[how]) Figures{};
        ok = tamborix::bench::inChild([&] { return runTable(path, rows, static_cast<Load>(how), &figures[how]); }) && ok;
        ok = printLoad(rows, static_cast<Load>(how), figures[how]) && ok;
        std::fflush(stdout);
    }
    fs::remove(path);
    printComparison(figures[kPlainLoad], figures[kWindowLoad]);
    const Figures& window = figures[kWindowLoad];
    if (rows >= 30000000 && window.paged) {
        const auto& s = window.steps[kWorker];
        const bool replaceMet = s[kReplace][kDo].seconds <= 8.0 && s[kReplace][kDo].riseMiB <= 1024.0;
        const bool keptMet = s[kClearOne][kDo].keptMiB <= 150.0;
        const bool twoMet = s[kClearTwo][kDo].seconds <= 2.0 * s[kClearOne][kDo].seconds;
        std::printf("  targets (window's load, on the worker): Replace All at most 8 s and +1024 MiB: %s; kept after "
                    "a clear at most +150 MiB: %s; two columns emptied in at most twice one column's time: %s\n",
                    replaceMet ? "met" : "MISSED", keptMet ? "met" : "MISSED", twoMet ? "met" : "MISSED");
    }
    std::fflush(stdout);
    SizeFigures& kept = measured.emplace_back();
    kept.rows = rows;
    std::copy(figures, figures + kLoads, kept.loads);
    ::munmap(figures, sizeof(Figures) * kLoads);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int code =
        tamborix::bench::runSizes(argc, argv, {3000000, 30000000, 1000001}, "tamborix_bench_column_writes", runSize);
    printSummary();
    return code;
}
