// A range fill and its undo over 1,000,000 rows x 50 columns of an empty
// table (ss_set_range_value, ss_undo, ss_redo), beside the same cells
// written one batch at a time (ss_set_range_values, 1,000 rows a call) on a
// handle of its own; then a fill of nothing (an Empty value) over the same
// area, which held nothing, and its undo. Figures in seconds and as ratios to
// the batched write. Targets: the fill and its undo each within 2x of the
// batched write; the undo of the range that held nothing under 0.1 s.
//
// Usage: bench_c_api_range_fill [rows, default 1000000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kColumns = 50;
constexpr int32_t kBatchRows = 1000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool check(SS_Spreadsheet* handle, int32_t result, const char* what) {
    if (result == 0) return true;
    std::fprintf(stderr, "%s failed: %s\n", what, ss_get_last_error(handle));
    return false;
}

// The text the cell at (row, column) shows, or "<error>".
std::string shown(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    SS_CellValue value{};
    if (ss_get_cell(handle, row, column, &value) != 0) return "<error>";
    return value.text;
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
    if (rows <= 0 || ss_initialize() != 0) return 1;
    const SS_Range area{0, 0, rows - 1, kColumns - 1};

    // The same cells written one batch at a time.
    double batched = 0;
    {
        SS_Spreadsheet* handle = ss_create();
        std::vector<SS_CellValue> values(static_cast<size_t>(kBatchRows) * kColumns);
        for (SS_CellValue& value : values) {
            std::memset(&value, 0, sizeof value);
            value.type = SS_VALUE_NUMBER;
            value.number = 7;
            std::snprintf(value.text, sizeof value.text, "7");
        }
        const auto start = Clock::now();
        for (int32_t top = 0; top < rows; top += kBatchRows) {
            const int32_t bottom = std::min(rows, top + kBatchRows) - 1;
            const SS_Range batch{top, 0, bottom, kColumns - 1};
            if (!check(handle, ss_set_range_values(handle, &batch, values.data(), static_cast<int32_t>(values.size())),
                       "ss_set_range_values"))
                return 1;
        }
        batched = secondsSince(start);
        ss_destroy(handle);
    }

    SS_Spreadsheet* handle = ss_create();
    // Seconds one call takes; negative when it fails.
    auto timed = [&](const char* what, auto&& call) {
        const auto start = Clock::now();
        return check(handle, call(), what) ? secondsSince(start) : -1.0;
    };
    const double fill =
        timed("ss_set_range_value", [&] { return ss_set_range_value(handle, &area, SS_VALUE_NUMBER, nullptr, 7, false); });
    const double undo = timed("ss_undo", [&] { return ss_undo(handle); });
    const bool undone = shown(handle, rows - 1, kColumns - 1).empty();
    const double redo = timed("ss_redo", [&] { return ss_redo(handle); });
    const bool redone = shown(handle, rows - 1, kColumns - 1) == "7";
    // A fill of nothing over the area, which holds nothing once the fill is undone.
    const double undoAgain = timed("ss_undo", [&] { return ss_undo(handle); });
    const double emptyFill =
        timed("ss_set_range_value", [&] { return ss_set_range_value(handle, &area, SS_VALUE_EMPTY, nullptr, 0, false); });
    const double emptyUndo = timed("ss_undo", [&] { return ss_undo(handle); });
    if (fill < 0 || undo < 0 || redo < 0 || undoAgain < 0 || emptyFill < 0 || emptyUndo < 0) return 1;
    ss_destroy(handle);

    std::printf("%d rows x %d columns (%lld cells)\n", rows, kColumns, static_cast<long long>(rows) * kColumns);
    std::printf("batched write (ss_set_range_values, %d rows a call): %.2f s\n", kBatchRows, batched);
    std::printf("fill (ss_set_range_value): %.2f s (%.2fx the batched write)\n", fill, fill / batched);
    std::printf("undo of the fill: %.2f s (%.2fx)%s\n", undo, undo / batched, undone ? "" : "  CELLS LEFT");
    std::printf("redo of the fill: %.2f s (%.2fx)%s\n", redo, redo / batched, redone ? "" : "  CELLS MISSING");
    std::printf("fill of nothing over the area that held nothing: %.4f s; its undo: %.4f s\n", emptyFill, emptyUndo);
    ss_shutdown();
    return undone && redone ? 0 : 1;
}
