// The replace box's work on the UI thread, headless: the 1,000,000-row,
// 5-column file of the CSV-import benchmark loaded by a table control, then
//  - one "Replace" (replace, find the next match, centring), over the whole
//    table, timed for several steps (each also ends the previous step's
//    index rebuild);
//  - closing the box while a rebuild of every index runs (target: 16 ms; the
//    rebuild is handed to the table control's polling, not waited for);
//  - CheckReplaceCompletion once a "Replace All" of about 100,000 cells (the
//    code column's texts holding "5") has finished in the background.
// Every figure is measured in this one run.
//
// Usage: bench_frontend_replace_box [ROWS]   (default 1,000,000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "grid/grid_input.h"
#include "panels/replace_box.h"
#include "panels/text_field.h"
#include "platform/headless.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"
#include "support/generated_csv.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double timed(const std::function<void()>& action) {
    const auto start = Clock::now();
    action();
    return msSince(start);
}

// Runs the loop with the headless clock following the wall clock until the condition holds.
bool pumpUntil(const std::function<bool()>& condition, double limitMs) {
    const auto start = Clock::now();
    double clockMs = 0;
    while (msSince(start) < limitMs) {
        const double real = msSince(start);
        if (real - clockMs >= 1) {
            Headless_AdvanceClock(static_cast<DWORD>(real - clockMs));
            clockMs += static_cast<DWORD>(real - clockMs);
        }
        Headless_PumpMessages();
        if (condition()) return true;
        usleep(1000);
    }
    return condition();
}

bool anySlotActive(const ExcelGrid* grid) {
    for (const AsyncOperationSlot& slot : grid->asyncSlots)
        if (slot.active) return true;
    return false;
}

void setTexts(ExcelGrid* grid, const char16_t* find, const char16_t* replacement) {
    TextField_SetText(grid->replaceBox.findInput, find);
    TextField_SetText(grid->replaceBox.replaceInput, replacement);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("TAMBORIX_PLATFORM", "headless", 0);
    const long rows = argc > 1 && std::atol(argv[1]) > 0 ? std::atol(argv[1]) : 1000000;
    const auto path = std::filesystem::temp_directory_path() /
                      ("tamborix_bench_replace_box_" + std::to_string(::getpid()) + ".csv");
    tamborix::bench::writeGeneratedCsv(path, rows, 1000, 100000);
    std::printf("== %ld rows\n", rows);

    Headless_Reset();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"BenchReplaceHost";
    RegisterClassExW(&wc);
    if (!TableControl_RegisterClass(nullptr)) return 1;
    HWND host = CreateWindowExW(0, u"BenchReplaceHost", u"replace", WS_POPUP | WS_VISIBLE, 0, 0, 1200, 800, nullptr,
                                nullptr, nullptr, nullptr);
    g_mainWindowHwnd = host;
    TableControl* tc = TableControl_Create(host, 0, 0, 1200, 800);
    if (!tc) return 1;
    const std::u16string widePath = platform::ToUtf16(path.string());
    if (!TableControl_LoadFileAsync(tc, widePath.c_str())) return 1;
    ExcelGrid* grid = tc->grid;
    if (!pumpUntil([&] { return tc->loadedData && tc->operationCount == 0 && !anySlotActive(grid); }, 600000)) {
        std::printf("the load did not end\n");
        return 1;
    }

    // One "Replace" over the whole table: replace, find next, centre.
    OpenReplaceBox(grid);
    LayoutReplaceBox(grid, 1200, 800);
    setTexts(grid, u"EU", u"EX");
    SetSingleSelection(grid, 0, 1);
    std::vector<double> steps;
    for (int i = 0; i < 7; ++i) steps.push_back(timed([&] { PerformReplaceNext(grid); }));
    const int replaced = grid->replaceBox.replacedCount;
    std::vector<double> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    std::printf("RESULT replace step: median %.2f ms, first %.2f ms, max %.2f ms (%d replaced)\n", sorted[sorted.size() / 2],
                steps[0], sorted.back(), replaced);

    // Closing while a rebuild of every index runs.
    grid->replaceBox.indexesDirty = 1;
    RebuildIndexesIfDirty(grid);
    AsyncOperation* rebuild = grid->replaceBox.rebuildOperation;
    const bool running = rebuild && !ss_async_is_complete(rebuild);
    const double closeMs = timed([&] { CloseReplaceBox(grid); });
    std::printf("RESULT close during a rebuild of all indexes: %.2f ms (rebuild %s; target 16 ms)\n", closeMs,
                running ? "running, handed over" : "already done");
    const auto handedAt = Clock::now();
    pumpUntil([&] { return tc->operationCount == 0; }, 600000);
    std::printf("RESULT the handed-over rebuild ended %.0f ms later\n", msSince(handedAt));

    // "Replace All" in the code column (texts like "AB5"): about a tenth of the rows.
    SetSingleSelection(grid, 3, 1);
    OpenReplaceBox(grid);
    LayoutReplaceBox(grid, 1200, 800);
    setTexts(grid, u"5", u"five");
    const auto replaceAllStart = Clock::now();
    PerformReplaceAll(grid);
    AsyncOperation* all = grid->replaceBox.replaceOperation;
    if (!all) return 1;
    while (!ss_async_is_complete(all)) usleep(1000);
    const double workerMs = msSince(replaceAllStart);
    const double completionMs = timed([&] { CheckReplaceCompletion(grid); });
    std::printf("RESULT CheckReplaceCompletion after Replace All of %d cells: %.2f ms (worker %.0f ms)\n",
                grid->replaceBox.replacedCount, completionMs, workerMs);

    CloseReplaceBox(grid);
    pumpUntil([&] { return tc->operationCount == 0; }, 600000);
    TableControl_Destroy(tc);
    Headless_Reset();
    std::filesystem::remove(path);
    return 0;
}
