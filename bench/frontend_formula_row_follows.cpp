// The formula row following its column in the window, headless, on a long
// table (held in disk pages from 100 MB on): the application started
// in-process, the file opened through File > Open, the formula panel opened
// and =SUM(B) of the nonfarm column calculated; then
//  - B2 typed over in the cell editor (Edit Cell's editor, the old text
//    erased, "0", Enter; the formula panel, which the editor closed, opened
//    again), and
//  - the toolbar's Undo of it,
// each until the band shows the new total, which is checked against the sum
// worked out from the file. For each: whether the old total was drawn out of
// date right after the handler (the result's text drawn grey, read from the
// composed window), the handler's time on the window's thread, the time until
// the new total was in, and the longest stretch the window's thread spent in
// one turn of its loop (one message dispatched, or a paint requested every
// 50 ms) meanwhile, with what it was.
//
// Usage: bench_frontend_formula_row_follows [ROWS | FILE]
//   ROWS (default 1,000,000): a table "month,nonfarm,construction" of that
//   many rows is written below $TMPDIR and removed at the end;
//   FILE: an existing table of that shape (row r, 1-based, holds nonfarm
//   100000 + r % 50000), left in place.

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "frontend/platform_drawing/pixels.h"
#include "grid/formula_row.h"
#include "grid/grid.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "panels/formula_panel.h"
#include "platform/dialogs.h"
#include "platform/headless.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/app_entry.h"
#include "shell/main_window.h"
#include "shell/main_window_commands.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"
#include "support/window_loop.h"

namespace fs = std::filesystem;

namespace {

using Clock = tamborix::bench::WindowClock;
using tamborix::bench::msSince;

std::FILE* g_out = stdout;


long long nonfarmOfRow(long long row) { return 100000 + row % 50000; }

// Answers the sum of the nonfarm column.
long long writeTable(const fs::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::fputs("month,nonfarm,construction\n", out);
    long long total = 0;
    for (long long r = 1; r <= rows; ++r) {
        total += nonfarmOfRow(r);
        std::fprintf(out, "%04lld-%02lld,%lld,%lld\n", 1939 + (r - 1) / 12, 1 + (r - 1) % 12, nonfarmOfRow(r), 7000 + r % 900);
    }
    std::fclose(out);
    return total;
}

// The window's thread: messages dispatched with the headless clock following
// the wall clock, a paint every 50 ms; the longest single turn is kept.
struct Window {
    TableControl* tc = nullptr;
    tamborix::bench::HeadlessClockFollower clock;
    tamborix::bench::WindowPicture picture;
    Clock::time_point lastPaint = Clock::now();
    double longestTurnMs = 0;
    std::string longestTurn;  // what the longest turn was: a message or a paint

    void paint() {
        lastPaint = Clock::now();
        InvalidateRect(tc->hwnd, nullptr, FALSE);
        picture.compose(g_mainWindowHwnd);
    }
    void note(const auto& start, const std::string& what) {
        const double ms = msSince(start);
        if (ms <= longestTurnMs) return;
        longestTurnMs = ms;
        longestTurn = what;
    }
    // Each message dispatched on its own, timed.
    void step() {
        clock.advance();
        MSG msg{};
        for (;;) {
            const auto start = Clock::now();
            if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) break;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            char what[64];
            std::snprintf(what, sizeof what, "message 0x%x (wParam %lu)", msg.message,
                          static_cast<unsigned long>(msg.wParam));
            note(start, what);
        }
        if (msSince(lastPaint) >= 50) {
            const auto start = Clock::now();
            paint();
            note(start, "paint");
        }
        usleep(1000);
    }
    bool runUntil(const std::function<bool()>& done, double limitMs) {
        return tamborix::bench::runTurnsUntil(done, limitMs, [this] { step(); });
    }
};

// The darkest pixel (mean of its channels) inside the nonfarm column's
// result cell as the window composes it now.
int darkestOfResult(TableControl* tc) {
    ExcelGrid* grid = tc->grid;
    InvalidateRect(tc->hwnd, nullptr, FALSE);
    UpdateWindow(tc->hwnd);
    cairo_surface_t* picture = Headless_Capture(g_mainWindowHwnd);
    POINT origin{0, 0};
    MapWindowPoints(tc->hwnd, g_mainWindowHwnd, &origin, 1);
    const float bottom = grid->formulaPanelViewHeight - grid->dockedPanelHeight - grid->scrollbarSize - 2;
    const float top = bottom - grid->formulaLineHeight;
    const float left = static_cast<float>(grid->rowHeaderWidth + Grid_ColumnLeft(grid, 1) - grid->scrollX);
    const float right = left + grid->columns[1].width;
    int darkest = 255;
    for (int y = static_cast<int>(top + 4); y < static_cast<int>(bottom - 4); ++y)
        for (int x = static_cast<int>(left + 4); x < static_cast<int>(right - 4); ++x) {
            const Pixel p = PixelAt(picture, origin.x + x, origin.y + y);
            darkest = std::min(darkest, (p.r + p.g + p.b) / 3);
        }
    cairo_surface_destroy(picture);
    return darkest;
}

std::string shownResult(ExcelGrid* grid) {
    const WCHAR* text = grid->formulaResults[1];
    return text ? platform::ToUtf8(std::u16string(text)) : "";
}

bool resultIs(ExcelGrid* grid, long long expected) {
    return grid->formulaHasResult[1] == kFormulaResultCurrent && !FormulaRow_IsCalculating(grid) &&
           shownResult(grid) == std::to_string(expected);
}

// One change: `handler` on the window's thread, then the loop until the band
// shows `expected`.
void measure(Window& window, const char* name, const std::function<void()>& handler, long long expected) {
    ExcelGrid* grid = window.tc->grid;
    window.paint();
    window.longestTurnMs = 0;
    window.longestTurn.clear();
    const std::string before = shownResult(grid);
    const auto t0 = Clock::now();
    handler();
    const double handlerMs = msSince(t0);
    const bool markedAtOnce = FormulaRow_ResultOutOfDate(grid, 1);
    const int drawn = darkestOfResult(window.tc);
    const bool oldTextKept = shownResult(grid) == before;
    const bool done = window.runUntil([&] { return resultIs(grid, expected); }, 600000);
    const double totalMs = msSince(t0);
    std::fprintf(g_out,
                 "RESULT %-14s handler %7.1f ms   out of date at once: %s (old text kept: %s, drawn darkest %d)   "
                 "new total after %8.1f ms: %s   longest turn of the window's thread %6.1f ms (%s)   drawn darkest %d\n",
                 name, handlerMs, markedAtOnce ? "yes" : "NO", oldTextKept ? "yes" : "NO", drawn, totalMs,
                 done ? shownResult(grid).c_str() : "NOT IN", window.longestTurnMs, window.longestTurn.c_str(),
                 darkestOfResult(window.tc));
    std::fflush(g_out);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("TAMBORIX_PLATFORM", "headless", 0);
    long rows = 1000000;
    fs::path table;
    bool generated = false;
    const fs::path dir = fs::temp_directory_path() / ("tamborix_formula_follows_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    long long total = 0;
    if (argc > 1 && fs::exists(argv[1])) {
        table = argv[1];
        // The file's own sum, read back as it was written.
        std::FILE* in = std::fopen(table.c_str(), "rb");
        char line[256];
        rows = 0;
        if (in && std::fgets(line, sizeof line, in))
            while (std::fgets(line, sizeof line, in)) {
                const char* comma = std::strchr(line, ',');
                if (comma) total += std::atoll(comma + 1);
                ++rows;
            }
        if (in) std::fclose(in);
    } else {
        if (argc > 1) rows = std::atol(argv[1]);
        table = dir / "employment.csv";
        total = writeTable(table, rows);
        generated = true;
    }
    setenv("TMPDIR", dir.c_str(), 1);
    std::printf("== %ld rows, %.1f MB, nonfarm total %lld\n", rows, static_cast<double>(fs::file_size(table)) / 1e6, total);
    std::fflush(stdout);
    g_out = fdopen(dup(1), "w");

    Headless_Reset();
    if (App_Start(nullptr, "", SW_SHOW, AppStartOptions{true}) != 0) return 1;
    Headless_PumpMessages();
    Window window;
    Headless_ScriptFileDialog(platform::ToUtf16(table.string()));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
    TableControl* tc = window.tc = GetActiveTableControl();
    const auto loadStart = Clock::now();
    if (!window.runUntil([&] { return tc->loadedData && !tc->loading && tc->operationCount == 0; }, 3600000)) {
        std::fprintf(g_out, "the table did not load\n");
        return 1;
    }
    ExcelGrid* grid = tc->grid;
    std::fprintf(g_out, "loaded in %.1f s, %s\n", msSince(loadStart) / 1000,
                 ss_get_storage_mode(tc->client->handle) == 1 ? "in pages" : "in memory");

    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FORMULAS, 0);
    Headless_PumpMessages();
    grid->formulaSelectedColumn = 1;
    FormulaPanel_SetInputText(grid, u"=SUM(B)");
    const auto first = Clock::now();
    FormulaRow_SetFormula(grid);
    FormulaRow_ClearSelection(grid);
    grid->formulaSelectedColumn = -1;
    window.runUntil([&] { return resultIs(grid, total); }, 600000);
    std::fprintf(g_out, "first SUM in %.1f ms: %s\n", msSince(first), shownResult(grid).c_str());

    SS_CellValue b2{};
    ss_get_cell(tc->client->handle, 1, 1, &b2);
    const long long oldB2 = static_cast<long long>(b2.number);
    measure(window, "cell edit", [&] {
        SetSingleSelection(grid, 1, 1);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_EDIT_CELL, 0);
        SendMessageW(tc->hwnd, WM_KEYDOWN, VK_END, 0);
        for (int i = 0; i < 10; ++i) SendMessageW(tc->hwnd, WM_KEYDOWN, VK_BACK, 0);
        SendMessageW(tc->hwnd, WM_CHAR, u'0', 0);
        SendMessageW(tc->hwnd, WM_KEYDOWN, VK_RETURN, 0);
        // The editor closed the formula panel: opened again to see the band.
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FORMULAS, 0);
    }, total - oldB2);
    measure(window, "undo", [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); }, total);

    for (TableControl* t = GetActiveTableControl(); t; t = nullptr) t->modified = 0;
    SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
    App_Shutdown(App_RunMessageLoop());
    Headless_Reset();
    if (generated) fs::remove(table);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
