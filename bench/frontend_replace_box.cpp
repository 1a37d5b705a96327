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
// With "roads" the same generated table (paged from about 2,500,000 rows on)
// is loaded with its indexes as the window loads it, and the window's own
// handlers are timed on its code column (6,760 codes, about ROWS / 6,760
// rows each), with the growth of the resident peak over the loaded table
// and the longest gap between paints asked for every 50 ms meanwhile:
//  - "Search" of one code in the search box (the column is indexed), and
//    the engine's column search behind it with up to 10,000 results;
//  - "Search All" of one code, to its results;
//  - "Replace All" of one code in the replace box, until its status slots
//    are gone (its index rebuild included), then the box's engine call
//    ss_replace_all_async alone and ss_replace_all through the C interface,
//    each on another code.
//
// Usage: bench_frontend_replace_box [ROWS] [roads]   (default 1,000,000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fstream>

#include "grid/grid_input.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "panels/search_execution.h"
#include "panels/text_field.h"
#include "platform/headless.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"
#include "support/window_loop.h"

namespace {

using Clock = tamborix::bench::WindowClock;
using tamborix::bench::msSince;

double timed(const std::function<void()>& action) {
    const auto start = Clock::now();
    action();
    return msSince(start);
}

// Runs the loop with the headless clock following the wall clock until the condition holds.
bool pumpUntil(const std::function<bool()>& condition, double limitMs) {
    const auto start = Clock::now();
    tamborix::bench::HeadlessClockFollower clock;
    while (msSince(start) < limitMs) {
        clock.advance();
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

// Runs the loop like pumpUntil and asks for a paint of the table control
// every 50 ms; the longest time between the ends of two paints (or of the
// last paint and the end) in ms.
double paintGapsUntil(TableControl* tc, const std::function<bool()>& condition, double limitMs) {
    const auto start = Clock::now();
    tamborix::bench::HeadlessClockFollower clock;
    auto lastPaint = Clock::now();
    auto nextAsk = lastPaint;
    double longest = 0;
    while (msSince(start) < limitMs && !condition()) {
        clock.advance();
        Headless_PumpMessages();
        if (Clock::now() >= nextAsk) {
            InvalidateRect(tc->hwnd, nullptr, FALSE);
            UpdateWindow(tc->hwnd);
            const auto painted = Clock::now();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(painted - lastPaint).count());
            lastPaint = painted;
            nextAsk = painted + std::chrono::milliseconds(50);
        }
        usleep(1000);
    }
    return std::max(longest, msSince(lastPaint));
}

// Restarts the resident peak from the current size; the current size in MiB.
double restartPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return tamborix::bench::processMemoryMiB("VmRSS:");
}

double peakGrowthSince(double baseMiB) { return tamborix::bench::processMemoryMiB("VmHWM:") - baseMiB; }

// The window's search and replace roads on the loaded table (see the top).
int runRoads(TableControl* tc, long rows) {
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = grid->spreadsheet->handle;
    constexpr int kCodeColumn = 3;
    std::printf("RESULT loaded %ld rows: %.0f MiB resident, code column indexed: %d\n", rows,
                tamborix::bench::processMemoryMiB("VmRSS:"), ss_has_column_index(handle, kCodeColumn));

    // "Search" in the search box: a new code each time.
    OpenSearchBox(grid);
    SetSearchColumn(grid, kCodeColumn);
    const char16_t* codes[] = {u"QK7", u"BD2", u"ZA9", u"MM0", u"TX4"};
    std::vector<double> searches;
    int hits = 0;
    double base = restartPeak();
    for (const char16_t* code : codes) {
        TextField_SetText(grid->searchBox.searchInput, code);
        searches.push_back(timed([&] { PerformSearch(grid); }));
        hits = grid->searchBox.searchResultsCount;
    }
    std::sort(searches.begin(), searches.end());
    std::printf("RESULT search box Search of a code: median %.1f ms, max %.1f ms (%d results shown), peak +%.0f MiB\n",
                searches[searches.size() / 2], searches.back(), hits, peakGrowthSince(base));
    SS_SearchOptions whole{};
    whole.match_entire_cell = true;
    whole.search_values = true;
    whole.search_range = {0, kCodeColumn, -1, kCodeColumn};
    std::vector<SS_SearchResult> found(kSearchAllResultLimit);
    int count = 0;
    const double engineMs = timed([&] {
        ss_find_in_column(handle, "KQ3", kCodeColumn, &whole, found.data(), kSearchAllResultLimit, &count);
    });
    std::printf("RESULT ss_find_in_column of a code (max 10,000): %.1f ms, %d hits\n", engineMs, count);

    // "Search All": from the click to the results taken.
    TextField_SetText(grid->searchBox.searchInput, u"PL5");
    base = restartPeak();
    const auto searchAllStart = Clock::now();
    SearchAll(grid);
    const double searchAllGap =
        paintGapsUntil(tc, [&] { return !grid->searchBox.searchRunning && !grid->searchBox.asyncSearchHandle; }, 900000);
    std::printf("RESULT search box Search All of a code: %.1f ms (%d results), peak +%.0f MiB, longest paint gap %.0f ms\n",
                msSince(searchAllStart), grid->searchBox.searchResultsCount, peakGrowthSince(base), searchAllGap);
    CloseSearchBox(grid);

    // "Replace All" of one code in the code column, until its status is gone.
    SetSingleSelection(grid, kCodeColumn, 1);
    OpenReplaceBox(grid);
    LayoutReplaceBox(grid, 1200, 800);
    setTexts(grid, u"WE1", u"we-1");
    base = restartPeak();
    const auto replaceStart = Clock::now();
    PerformReplaceAll(grid);
    double replaceMs = 0;
    // How long to wait for the status to go (it never went before it was followed).
    const char* limit = std::getenv("BENCH_STATUS_LIMIT_MS");
    const double statusLimitMs = limit && std::atof(limit) > 0 ? std::atof(limit) : 900000;
    const double replaceGap = paintGapsUntil(
        tc,
        [&] {
            if (!grid->replaceBox.replaceOperation && replaceMs == 0) replaceMs = msSince(replaceStart);
            return !grid->replaceBox.replaceOperation && !grid->replaceBox.rebuildOperation && tc->operationCount == 0 &&
                   !anySlotActive(grid);
        },
        statusLimitMs);
    const double settledMs = msSince(replaceStart);
    std::printf("RESULT replace box Replace All of a code: %.1f ms (%d cells), status gone after %.0f ms, "
                "peak +%.0f MiB, longest paint gap %.0f ms, slots active after: %s\n",
                replaceMs, grid->replaceBox.replacedCount, settledMs, peakGrowthSince(base), replaceGap,
                anySlotActive(grid) ? "yes" : "no");
    CloseReplaceBox(grid);
    pumpUntil([&] { return tc->operationCount == 0; }, 600000);

    // The box's engine call alone (no index rebuild after it), on another
    // code, with the window painting meanwhile.
    SS_SearchOptions inColumn{};
    inColumn.search_values = true;
    inColumn.search_range = {0, kCodeColumn, -1, kCodeColumn};
    AsyncOperation* operation = nullptr;
    base = restartPeak();
    const auto asyncStart = Clock::now();
    if (ss_replace_all_async(handle, "JV6", "jv-6", &inColumn, nullptr, nullptr, &operation) != 0 || !operation) return 1;
    const double asyncGap = paintGapsUntil(tc, [&] { return ss_async_is_complete(operation) != 0; }, 900000);
    const double asyncMs = msSince(asyncStart);
    const int asyncCount = ss_async_get_replace_count(operation);
    ss_async_destroy(operation);
    std::printf("RESULT ss_replace_all_async of a code: %.1f ms (%d cells), peak +%.0f MiB, longest paint gap %.0f ms\n",
                asyncMs, asyncCount, peakGrowthSince(base), asyncGap);

    // The same through the C interface, on another code.
    int replaced = 0;
    base = restartPeak();
    const double capiMs = timed([&] { ss_replace_all(handle, "HN8", "hn-8", &inColumn, &replaced); });
    std::printf("RESULT ss_replace_all of a code: %.1f ms (%d cells), peak +%.0f MiB; Replace All / ss_replace_all = %.2f, "
                "ss_replace_all_async / ss_replace_all = %.2f\n",
                capiMs, replaced, peakGrowthSince(base), replaceMs / std::max(capiMs, 0.001),
                asyncMs / std::max(capiMs, 0.001));
    return 0;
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

    if (argc > 2 && std::string(argv[2]) == "roads") {
        const int code = runRoads(tc, rows);
        TableControl_Destroy(tc);
        Headless_Reset();
        std::filesystem::remove(path);
        return code;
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
