// The large steps of the history through the C interface, made, undone and
// redone, with a second thread reading one cell at a time as the window's
// paints do: a range write of 300,000 cells (ss_set_range_value), a paste of
// 300,000 cells as the window makes one (a batch of ss_set_range_values
// blocks), a fill down of 300,000 cells (ss_fill_down), and the conversion
// of a whole column of date texts (ss_detect_column_type) with the window's
// date-format change of it (ss_convert_column_date_format). Undo and redo
// run on the worker (ss_undo_async, ss_redo_async).
//
// Each line gives the wall time of the call (for a worker step, from its
// start to its end; the range write's yardstick is as many cells written
// around the history with ss_fill_selected), the longest wait of one ss_get_cell made meanwhile from
// the other thread, and for a worker step how often its progress moved
// before the end and whether it ever went back.
//
// The table: `id,code,label,amount` rows; in pages (a file of 100 MiB or
// more: /work/data/big30m.csv at 30,000,000 rows, else a generated one) or
// in memory (/work/data/big3m.csv at 3,000,000 rows, else generated), loaded
// as the window loads it, indexes built.
//
// Then the label column as a whole written with one text, and emptied, each
// made, undone and redone (TAMBORIX_BENCH_COLUMN_ONLY set: these and the
// 300,000 cells' write alone).
//
// Usage: bench_c_api_sliced_steps [ROWS, default 3000000] [paged|memory|both, default both]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/async_load.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPagedBytes = 104857600;
// The window's paste writes blocks of this many cells.
constexpr int32_t kPasteBlockCells = 262144;
// 150,000 rows of two columns.
constexpr int32_t kStepRows = 150000;
// How often the reading thread reads a cell: about a paint's pace.
constexpr auto kReadEvery = std::chrono::milliseconds(10);

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `rows` data rows shaped as the shared tables are; with `padTo`,
// each label is padded so that the file reaches that many bytes.
bool writeTable(const fs::path& path, long rows, uint64_t padTo) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::string pad;
    if (padTo > 0) pad.assign(static_cast<size_t>(padTo / static_cast<uint64_t>(rows)) + 1, 'x');
    std::fputs("id,code,label,amount\n", out);
    for (long id = 1; id <= rows; ++id)
        std::fprintf(out, "%ld,C%03ld,label %ld%s%s,%ld\n", id, id % 300, id, pad.empty() ? "" : " ", pad.c_str(),
                     id % 100000);
    return std::fclose(out) == 0;
}

// A thread that reads one cell every few milliseconds and keeps the longest
// time a read took.
class Reader {
public:
    explicit Reader(SS_Spreadsheet* handle) : handle(handle), thread([this] { run(); }) {}
    ~Reader() { finish(); }
    // Stops the reading (a read still waiting ends first) and gives the longest wait.
    double finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        return longestNs.load() / 1e6;
    }

private:
    void run() {
        int32_t row = 1;
        while (!stop) {
            SS_CellValue value{};
            const auto start = Clock::now();
            ss_get_cell(handle, row, 2, &value);
            const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            if (took > longestNs.load()) longestNs = took;
            row = row % 100000 + 1;
            std::this_thread::sleep_for(kReadEvery);
        }
    }

    SS_Spreadsheet* handle;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> longestNs{0};
    std::thread thread;
};

struct Figure {
    double seconds = -1;
    double longestReadMs = 0;
    int progressMoves = -1;  // worker steps only
    bool wentBack = false;
};

void print(const char* what, const Figure& figure) {
    if (figure.seconds < 0) {
        std::printf("  %-44s FAILED\n", what);
        return;
    }
    std::printf("  %-44s %8.3f s   longest read %8.1f ms", what, figure.seconds, figure.longestReadMs);
    if (figure.progressMoves >= 0)
        std::printf("   progress moved %d times%s", figure.progressMoves, figure.wentBack ? ", WENT BACK" : "");
    std::printf("\n");
    std::fflush(stdout);
}

// A call on this thread with the reader running.
Figure timedCall(SS_Spreadsheet* handle, const char* what, const std::function<int32_t()>& call) {
    Figure figure;
    Reader reader(handle);
    const auto start = Clock::now();
    const int32_t result = call();
    figure.seconds = secondsSince(start);
    figure.longestReadMs = reader.finish();
    if (result != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", what, result, ss_get_last_error(handle));
        figure.seconds = -1;
    }
    return figure;
}

// An undo or redo on the worker, polled as the window polls it.
Figure workerStep(SS_Spreadsheet* handle, bool redo) {
    Figure figure;
    Reader reader(handle);
    AsyncOperation* op = nullptr;
    const auto start = Clock::now();
    if ((redo ? ss_redo_async(handle, &op) : ss_undo_async(handle, &op)) != 0 || !op) return figure;
    float last = 0.0f;
    figure.progressMoves = 0;
    while (!ss_async_is_complete(op)) {
        const float progress = ss_async_get_progress(op);
        if (progress < last) figure.wentBack = true;
        if (progress != last && progress < 1.0f) ++figure.progressMoves;
        last = progress;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    figure.seconds = secondsSince(start);
    figure.longestReadMs = reader.finish();
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    if (result != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", redo ? "ss_redo_async" : "ss_undo_async", result,
                     ss_get_last_error(handle));
        figure.seconds = -1;
    }
    return figure;
}

// The text a cell shows.
std::string shown(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    if (ss_get_cell(handle, row, column, &value) != 0) return "<error>";
    return value.text;
}

// The window's paste of a table of `rows` x 2 text cells at (top, 1).
int32_t pasteAsTheWindowDoes(SS_Spreadsheet* handle, int32_t top, int32_t rows) {
    constexpr int32_t kWidth = 2;
    const int32_t blockRows = kPasteBlockCells / kWidth;
    if (int32_t code = ss_begin_batch(handle, "Paste")) return code;
    std::vector<SS_CellValue> values;
    for (int32_t first = 0; first < rows; first += blockRows) {
        const int32_t count = std::min(blockRows, rows - first);
        values.assign(static_cast<size_t>(count) * kWidth, SS_CellValue{});
        for (int32_t r = 0; r < count; ++r) {
            for (int32_t c = 0; c < kWidth; ++c) {
                SS_CellValue& value = values[static_cast<size_t>(r) * kWidth + c];
                value.type = SS_VALUE_TEXT;
                std::snprintf(value.text, sizeof value.text, "pasted %d", first + r);
            }
        }
        SS_Range range{top + first, 1, top + first + count - 1, 1 + kWidth - 1};
        if (int32_t code = ss_set_range_values(handle, &range, values.data(), static_cast<int32_t>(values.size()))) {
            ss_end_batch(handle);
            return code;
        }
    }
    return ss_end_batch(handle);
}

// The step made, undone and redone on the worker, then undone again on the
// worker (leaving the table as it was); `check` reads whether the step's
// cells are there.
void makeUndoRedo(SS_Spreadsheet* handle, const char* name, const std::function<int32_t()>& make,
                  const std::function<bool()> check) {
    const Figure made = timedCall(handle, name, make);
    print(name, made);
    if (made.seconds < 0) return;
    const bool landed = check();
    const Figure undo = workerStep(handle, false);
    const bool undone = !check();
    const Figure redo = workerStep(handle, true);
    const bool redone = check();
    print("  its undo (ss_undo_async)", undo);
    print("  its redo (ss_redo_async)", redo);
    if (!landed || !undone || !redone)
        std::printf("  WRONG CELLS: made %s, undone %s, redone %s\n", landed ? "yes" : "no", undone ? "yes" : "no",
                    redone ? "yes" : "no");
    workerStep(handle, false);
}

bool runTable(long rows, bool paged, const fs::path& dir) {
    fs::path path;
    if (paged && rows == 30000000) path = "/work/data/big30m.csv";
    if (!paged && rows == 3000000) path = "/work/data/big3m.csv";
    if (path.empty() || !fs::exists(path)) {
        path = dir / (paged ? "paged.csv" : "memory.csv");
        if (!writeTable(path, rows, paged ? kPagedBytes : 0)) return false;
    }
    SS_Spreadsheet* handle = ss_create();
    tamborix::bench::LoadMilestones milestones;
    const auto start = Clock::now();
    if (tamborix::bench::loadAndWait(handle, path.string(), 1, milestones) != 0 ||
        ss_get_storage_mode(handle) != (paged ? 1 : 0)) {
        std::fprintf(stderr, "%s did not load %s: %s\n", path.c_str(), paged ? "into pages" : "into memory",
                     ss_get_last_error(handle));
        ss_destroy(handle);
        return false;
    }
    for (int idle = 0; idle < 50;) {
        idle = ss_is_index_rebuilding(handle) == 1 ? 0 : idle + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("%ld rows %s (loaded and indexed in %.1f s)\n", rows, paged ? "in pages" : "in memory",
                secondsSince(start));

    const SS_Range area{1, 1, kStepRows, 2};
    makeUndoRedo(
        handle, "range write of 300,000 cells (ss_set_range_value)",
        [&] { return ss_set_range_value(handle, &area, SS_VALUE_TEXT, "filled", 0, false); },
        [&] { return shown(handle, kStepRows, 2) == "filled"; });
    // A whole column: the label column written with one text, then emptied
    // (its undo puts the labels back), each made, undone and redone.
    const auto lastRow = static_cast<int32_t>(rows);
    const SS_Range column{1, 2, lastRow, 2};
    const std::string lastLabel = shown(handle, lastRow, 2);
    makeUndoRedo(
        handle, "range write of a whole column (ss_set_range_value)",
        [&] { return ss_set_range_value(handle, &column, SS_VALUE_TEXT, "filled", 0, false); },
        [&] { return shown(handle, lastRow, 2) == "filled" && shown(handle, 1, 2) == "filled"; });
    makeUndoRedo(
        handle, "a whole column emptied (ss_set_range_value)",
        [&] { return ss_set_range_value(handle, &column, SS_VALUE_EMPTY, nullptr, 0, false); },
        [&] { return shown(handle, lastRow, 2).empty() && shown(handle, 1, 2).empty(); });
    if (shown(handle, lastRow, 2) != lastLabel) std::printf("  WRONG CELLS: the last label is not back\n");
    if (std::getenv("TAMBORIX_BENCH_COLUMN_ONLY")) {
        ss_destroy(handle);
        return true;
    }
    // A yardstick: as many cells (the next rows) written around the history, one by one.
    const SS_Range next{kStepRows + 1, 1, 2 * kStepRows, 2};
    print("  plain write of as many (ss_fill_selected)", timedCall(handle, "ss_fill_selected", [&] {
              if (int32_t code = ss_set_selection(handle, &next)) return code;
              return ss_fill_selected(handle, SS_VALUE_TEXT, "plain", 0, false);
          }));
    makeUndoRedo(
        handle, "paste of 300,000 cells (window's batch)", [&] { return pasteAsTheWindowDoes(handle, 1, kStepRows); },
        [&] { return shown(handle, kStepRows, 2) == "pasted " + std::to_string(kStepRows - 1); });
    makeUndoRedo(
        handle, "fill down of 300,000 cells (ss_fill_down)", [&] { return ss_fill_down(handle, 1, 1, kStepRows, 2); },
        [&] { return shown(handle, kStepRows, 2) == shown(handle, 1, 2); });

    // A column of date texts as long as the table, converted to dates; on a
    // longer table than 3,000,000 rows not run (the conversion reads the
    // whole column into memory at once).
    if (rows > 3000000) {
        std::printf("  (the date column's conversion is measured up to 3,000,000 rows)\n");
        ss_destroy(handle);
        return true;
    }
    const SS_Range dates{1, 4, static_cast<int32_t>(rows), 4};
    const Figure written = timedCall(handle, "date texts", [&] {
        return ss_set_range_value(handle, &dates, SS_VALUE_TEXT, "2024-03-15", 0, false);
    });
    print("date texts over the whole column (ss_set_range_value)", written);
    int32_t type = 0;
    print("its conversion to dates (ss_detect_column_type)",
          timedCall(handle, "ss_detect_column_type", [&] { return ss_detect_column_type(handle, 4, &type); }));
    int32_t valid = 0, invalid = 0;
    print("date format change (ss_convert_column_date_format)", timedCall(handle, "ss_convert_column_date_format", [&] {
              return ss_convert_column_date_format(handle, 4, "dd.MM.yyyy", 1, &valid, &invalid);
          }));
    std::printf("  (type %d, %d valid, %d invalid; row 2 shows \"%s\")\n", type, valid, invalid,
                shown(handle, 2, 4).c_str());
    print("  undo of the date texts (ss_undo_async)", workerStep(handle, false));
    print("  redo of the date texts (ss_redo_async)", workerStep(handle, true));
    ss_destroy(handle);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 3000000;
    const std::string modes = argc > 2 ? argv[2] : "both";
    if (rows < 2 * kStepRows + 2 || ss_initialize() != 0) return 1;
    const fs::path dir = fs::temp_directory_path() / ("tamborix_bench_sliced_steps_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("load average at start: ");
    if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, load)) std::printf("%s", line);
        std::fclose(load);
    }
    bool ok = true;
    if (modes != "memory") ok = runTable(rows, true, dir) && ok;
    if (modes != "paged") ok = runTable(rows, false, dir) && ok;
    ss_shutdown();
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
