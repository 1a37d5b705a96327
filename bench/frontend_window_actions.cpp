// Six user actions in the window, headless, on a generated table the engine
// keeps in disk pages: the application started in-process, the file opened
// through File > Open (loaded with its indexes as the window loads it), then
//  - File > Save As to a new file;
//  - a paste of 2 x 2 cells into the code column and the next one, until the
//    pasted text is what a paint reads;
//  - a filter typed into the code column's filter box and applied with Enter,
//    until the filter has ended (then cleared, untimed);
//  - an exact search of a rare code in the indexed code column through the
//    search box's search (its button; Enter waits for a fuzzy index in a
//    text column), until its hits are listed;
//  - Build Index (fuzzy) of the code column through the main window's command,
//    until the column has its fuzzy index and its status slot ended;
//  - Replace All of one code in the code column through the replace box,
//    until the window has seen its completion and its status slots ended
//    (the index upkeep after it included), then its undo.
// For each: the time, the growth of the peak resident memory over what the
// process held before it, and the longest gap between two paints requested
// every 50 ms on the window's thread while it runs (a paint composes the
// window, as WM_PAINT does, and reads the visible cells through
// ss_get_range_values, as the viewport cache's loader does after a change).
// Yardsticks on the same handle: ss_save_csv_visible without a filter, and
// ss_replace_all of a code in the code column through the C interface.
//
// Usage: bench_frontend_window_actions [ROWS]   (default 3,000,000; or the
// environment variable TAMBORIX_BENCH_ROWS). Files go below
// $TMPDIR/tamborix_window_actions_<pid>/ and are removed at the end.

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "grid/cell_editor.h"
#include "grid/clipboard.h"
#include "grid/grid.h"
#include "grid/grid_input.h"
#include "grid/text_edit.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "panels/search_execution.h"
#include "panels/text_field.h"
#include "platform/dialogs.h"
#include "platform/headless.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/app_entry.h"
#include "shell/content_area.h"
#include "shell/background_operations.h"
#include "shell/main_window.h"
#include "shell/main_window_commands.h"
#include "shell/main_window_handle.h"
#include "shell/tab_container.h"
#include "shell/table_control.h"
#include "support/process_stats.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The figures go to the standard output as it was before the application
// pointed it at the null device (the engine's diagnostic lines go there).
std::FILE* g_out = stdout;

constexpr int kCodeColumn = 2;
constexpr int kCommonCodes = 300;
constexpr long kRareStride = 2000;  // the rare code's rows
const char kRareCode[] = "QZJ";     // none of the common codes ends in J

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The i-th common code: three letters, distinct for every i below 17,576;
// the last letter is never 'J', so kRareCode is none of them.
std::string codeText(int i) {
    unsigned n = static_cast<unsigned>(i) * 37u + 11u;
    char text[4] = {static_cast<char>('A' + n % 26), static_cast<char>('A' + (n / 26) % 26),
                    static_cast<char>('A' + (n / 676) % 25), 0};
    if (text[2] >= 'J') ++text[2];
    return text;
}

// id, a date, the code, an amount and a short note per row, under a header.
void writeTable(const fs::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::vector<std::string> codes;
    for (int i = 0; i < kCommonCodes; ++i) codes.push_back(codeText(i));
    std::mt19937 random(7);
    std::fputs("id,date,code,amount,note\n", out);
    for (long r = 0; r < rows; ++r) {
        const char* code = r % kRareStride == 7 ? kRareCode : codes[random() % kCommonCodes].c_str();
        std::fprintf(out, "%ld,2024-%02u-%02u,%s,%u.%02u,note %u of the day\n", r + 1, 1 + static_cast<unsigned>(r % 12),
                     1 + static_cast<unsigned>(r % 28), code, static_cast<unsigned>(random() % 100000),
                     static_cast<unsigned>(random() % 100), static_cast<unsigned>(random() % 5000));
    }
    std::fclose(out);
}

// The peak resident size starts again from the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TabContainer* tabs() { return Panel_GetChild(Panel_GetChild(g_mainWindow->contentArea)); }

bool anySlotActive(const ExcelGrid* grid) {
    for (const AsyncOperationSlot& slot : grid->asyncSlots)
        if (slot.active) return true;
    return false;
}

bool settled(TableControl* tc) { return tc->operationCount == 0 && !anySlotActive(tc->grid); }

// The status slots still shown, for a run that did not end.
std::string activeSlots(const ExcelGrid* grid) {
    std::string text;
    for (const AsyncOperationSlot& slot : grid->asyncSlots)
        if (slot.active) text += "[" + platform::ToUtf8(std::u16string(slot.label)) + "] ";
    return text;
}

// The window's thread: messages dispatched with the headless clock following
// the wall clock, and a paint every 50 ms.
struct Window {
    TableControl* tc = nullptr;
    Clock::time_point clockBase = Clock::now();
    double clockMs = 0;
    Clock::time_point lastPaintEnd = Clock::now();
    Clock::time_point lastPaintRequest = Clock::now();
    double longestGapMs = 0;
    std::vector<SS_CellValue> cells = std::vector<SS_CellValue>(40 * 5);

    void advanceClock() {
        const double real = msSince(clockBase);
        if (real - clockMs >= 1) {
            Headless_AdvanceClock(static_cast<DWORD>(real - clockMs));
            clockMs += static_cast<DWORD>(real - clockMs);
        }
    }
    // Composes the window and reads the top rows' cells.
    void paint() {
        lastPaintRequest = Clock::now();
        InvalidateRect(tc->hwnd, nullptr, FALSE);
        cairo_surface_destroy(Headless_Capture(g_mainWindowHwnd));
        SS_Range range{0, 0, 39, 4};
        int32_t count = 0;
        ss_get_range_values(tc->client->handle, &range, cells.data(), static_cast<int32_t>(cells.size()), &count);
        const auto now = Clock::now();
        longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - lastPaintEnd).count());
        lastPaintEnd = now;
    }
    void step() {
        advanceClock();
        Headless_PumpMessages();
        if (msSince(lastPaintRequest) >= 50) paint();
        usleep(1000);
    }
    bool runUntil(const std::function<bool()>& done, double limitMs) {
        const auto start = Clock::now();
        while (!done()) {
            if (msSince(start) > limitMs) return false;
            step();
        }
        return true;
    }
};

struct Figures {
    double ms = -1;
    double handlerMs = 0;  // the window's thread inside the action's handler
    double peakGrowthMiB = 0;
    double longestGapMs = 0;
};

// Runs one action: `start` on the window's thread, then the loop until `done`.
Figures measure(Window& window, const std::function<void()>& start, const std::function<bool()>& done,
                double limitMs = 1800000) {
    window.paint();
    resetPeak();
    const double base = tamborix::bench::processMemoryMiB("VmRSS:");
    window.longestGapMs = 0;
    const auto t0 = Clock::now();
    window.lastPaintEnd = t0;
    start();
    Figures figures;
    figures.handlerMs = msSince(t0);
    if (window.runUntil(done, limitMs)) figures.ms = msSince(t0);
    else std::fprintf(g_out, "(did not end within %.0f s)\n", limitMs / 1000);
    window.paint();
    figures.peakGrowthMiB = tamborix::bench::processMemoryMiB("VmHWM:") - base;
    figures.longestGapMs = window.longestGapMs;
    return figures;
}

void print(const char* name, const Figures& f, const std::string& extra = {}) {
    std::fprintf(g_out, "RESULT %-26s %10.1f ms   peak +%7.1f MiB   longest paint gap %9.1f ms   handler %7.1f ms%s%s\n",
                 name, f.ms, f.peakGrowthMiB, f.longestGapMs, f.handlerMs, extra.empty() ? "" : "   ", extra.c_str());
    std::fflush(g_out);
}

// Lines of a file.
long lineCount(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(size_t{1} << 20);
    long lines = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        lines += std::count(buffer.data(), buffer.data() + in.gcount(), '\n');
    }
    return lines;
}

// Whether a cache folder of the file's entry has been written (meta.json last).
bool cacheEntryWritten(const fs::path& root) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
        if (entry.is_directory() && fs::exists(entry.path() / "meta.json")) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("TAMBORIX_PLATFORM", "headless", 0);
    long rows = 3000000;
    if (const char* env = std::getenv("TAMBORIX_BENCH_ROWS")) rows = std::atol(env);
    if (argc > 1) rows = std::atol(argv[1]);
    if (rows <= 0) rows = 3000000;

    // A folder of this run's own, which the engine's caches live below too.
    const fs::path dir = fs::temp_directory_path() / ("tamborix_window_actions_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("TMPDIR", dir.c_str(), 1);
    const fs::path table = dir / "table.csv";
    writeTable(table, rows);
    std::printf("== %ld rows, %.1f MB; code column %d: %d codes, %s on every %ld-th row\n", rows,
                static_cast<double>(fs::file_size(table)) / 1e6, kCodeColumn, kCommonCodes, kRareCode, kRareStride);

    std::fflush(stdout);
    g_out = fdopen(dup(1), "w");
    Headless_Reset();
    if (App_Start(nullptr, "", SW_SHOW, AppStartOptions{true}) != 0) return 1;
    Headless_PumpMessages();
    Window window;
    window.tc = GetActiveTableControl();

    // File > Open, loaded with its indexes as the window loads it.
    const auto loadStart = Clock::now();
    Headless_ScriptFileDialog(platform::ToUtf16(table.string()));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
    TableControl* tc = window.tc = GetActiveTableControl();
    if (!window.runUntil([&] { return tc->loadedData && !tc->loading && settled(tc); }, 1800000)) {
        std::fprintf(g_out, "the load did not end\n");
        return 1;
    }
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    SS_Range used{};
    ss_get_used_range(handle, &used);
    std::fprintf(g_out, "RESULT load with indexes       %10.1f ms   resident %.0f MiB   used range to row %d, column %d\n",
                 msSince(loadStart), tamborix::bench::processMemoryMiB("VmRSS:"), used.end_row, used.end_col);
    char rootText[1024] = {};
    ss_cache_get_root_dir(handle, rootText, sizeof rootText);
    const fs::path cacheRoot = rootText;
    // Entries of the index cache (the folders with a "meta.json"; the paged
    // table's own files live below the same root) go, so that the save writes one.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cacheRoot, ec))
        if (entry.is_directory() && fs::exists(entry.path() / "meta.json")) fs::remove_all(entry.path(), ec);

    // Save As.
    {
        const fs::path saved = dir / "saved.csv";
        const std::u16string savedWide = platform::ToUtf16(saved.string());
        tc->modified = 1;
        double cacheMs = -1, writtenMs = -1;
        Clock::time_point t0;
        Figures f = measure(
            window,
            [&] {
                t0 = Clock::now();
                Headless_ScriptFileDialog(savedWide);
                SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_SAVE_AS, 0);
            },
            [&] {
                if (cacheMs < 0 && cacheEntryWritten(cacheRoot)) cacheMs = msSince(t0);
                if (writtenMs < 0 && fs::exists(saved)) writtenMs = msSince(t0);
                return tc->modified == 0 && tc->filePath && savedWide == tc->filePath && settled(tc);
            });
        // The index cache may be refreshed after the save has ended.
        Figures cache = measure(window, [] {}, [&] {
            if (cacheMs < 0 && cacheEntryWritten(cacheRoot)) cacheMs = msSince(t0);
            return cacheMs >= 0;
        }, 600000);
        char extra[240];
        std::snprintf(extra, sizeof extra, "(%.1f MB, %ld lines; file in place after %.1f ms; index cache entry after %.1f ms, peak +%.1f MiB "
                      "and longest paint gap %.1f ms after the save)",
                      static_cast<double>(fs::file_size(saved, ec)) / 1e6, lineCount(saved), writtenMs, cacheMs, cache.peakGrowthMiB,
                      cache.longestGapMs);
        print("Save As", f, extra);
        if (std::getenv("TAMBORIX_BENCH_KEEP_SAVED")) {
            std::error_code ignored;
            fs::copy_file(saved, std::getenv("TAMBORIX_BENCH_KEEP_SAVED"), fs::copy_options::overwrite_existing, ignored);
        }
        fs::remove(saved, ec);
    }

    // edit during Save As: a Save As started through the window, then, a
    // quarter into it, a cell of the code column edited through the grid's
    // in-place editor and committed with Enter; timed until the grid and a
    // paint's read show the new text. Afterwards (untimed) the save's end:
    // the file holds the cell's old text or its new one, and the tab stays
    // modified when the edit came after the save had read the table.
    {
        const fs::path saved = dir / "saved_during_edit.csv";
        const std::u16string savedWide = platform::ToUtf16(saved.string());
        const int row = 3;
        tc->modified = 1;
        Headless_ScriptFileDialog(savedWide);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_SAVE_AS, 0);
        window.runUntil([&] { return !tc->saveOperation || ss_async_get_progress(tc->saveOperation) >= 0.25f; }, 600000);
        const bool duringSave = tc->saveOperation != nullptr;
        OpenInlineEditor(grid, kCodeColumn, row);
        const std::u16string before = Grid_GetCellValue(grid, kCodeColumn, row);
        OnInlineEditorKeyDown(grid, VK_END);
        for (char16_t c : std::u16string(u"X7")) OnInlineEditorChar(grid, c);
        const std::string expected = platform::ToUtf8(before) + "X7";
        Figures f = measure(
            window, [&] { OnInlineEditorKeyDown(grid, VK_RETURN); },
            [&] {
                if (platform::ToUtf8(std::u16string(Grid_GetCellValue(grid, kCodeColumn, row))) != expected) return false;
                SS_Range range{row, kCodeColumn, row, kCodeColumn};
                SS_CellValue value{};
                int32_t count = 0;
                ss_get_range_values(handle, &range, &value, 1, &count);
                return count == 1 && expected == value.text;
            },
            600000);
        const bool savedEnded = window.runUntil([&] { return !tc->saveOperation && settled(tc); }, 600000);
        // The edited row's line in the saved file (line `row`, under the header).
        std::string line;
        {
            std::ifstream in(saved);
            for (int i = 0; i <= row && std::getline(in, line); ++i) {
            }
        }
        const std::string code = line.substr(line.find(',', line.find(',') + 1) + 1);
        const std::string held = code.substr(0, code.find(','));
        char extra[240];
        std::snprintf(extra, sizeof extra,
                      "(edit committed while the save ran: %s; file holds the cell's %s text; tab modified after the "
                      "save: %s)",
                      duringSave ? "yes" : "no",
                      !savedEnded                                   ? "(save did not end)"
                      : held == platform::ToUtf8(before) ? "old"
                      : held == expected                            ? "new"
                                                                    : "other",
                      tc->modified ? "yes" : "no");
        print("edit during Save As", f, extra);
        fs::remove(saved, ec);
        // The table as it was for the actions after this one.
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0);
        window.runUntil([&] { return settled(tc); }, 120000);
    }

    // A paste of 2 x 2 cells into the code column and the next one.
    {
        const int row = 5;
        const std::u16string text = u"PA1\t11.5\r\nPA2\t12.5\r\n";
        Figures f = measure(
            window,
            [&] {
                TextEdit_PutClipboard(tc->hwnd, text.c_str(), static_cast<int>(text.size()));
                SetSingleSelection(grid, kCodeColumn, row);
                PasteCells(grid, tc->hwnd);
            },
            [&] {
                SS_Range range{row, kCodeColumn, row + 1, kCodeColumn + 1};
                SS_CellValue values[4] = {};
                int32_t count = 0;
                ss_get_range_values(handle, &range, values, 4, &count);
                return count == 4 && std::strcmp(values[0].text, "PA1") == 0 &&
                       std::strcmp(values[2].text, "PA2") == 0 && std::strcmp(values[3].text, "12.5") == 0;
            });
        print("paste of 4 cells (shown)", f);
        Figures rest = measure(window, [] {}, [&] { return settled(tc); }, 600000);
        char extra[96];
        std::snprintf(extra, sizeof extra, "(after the paste was shown, until its background work ended)");
        print("  paste: background work", rest, extra);
    }

    // A filter typed into the code column's filter box, applied with Enter.
    const std::string filterCode = codeText(17);
    {
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FILTERS, 0);
        Headless_PumpMessages();
        grid->activeFilterColumn = kCodeColumn;
        for (char c : filterCode) Grid_OnChar(grid, static_cast<WCHAR>(c), tc->hwnd);
        Figures f = measure(
            window, [&] { Grid_OnKeyDown(grid, VK_RETURN, tc->hwnd); },
            [&] { return grid->filterActive && settled(tc); }, 600000);
        int32_t visible = 0;
        ss_get_visible_rows(handle, nullptr, 0, &visible);
        char extra[96];
        std::snprintf(extra, sizeof extra, "(\"%s\": %d rows shown)", filterCode.c_str(), static_cast<int>(visible));
        print("column filter", f, extra);
        // Cleared again, untimed.
        grid->activeFilterColumn = kCodeColumn;
        Grid_OnKeyDown(grid, VK_END, tc->hwnd);
        for (size_t i = 0; i < filterCode.size(); ++i) Grid_OnKeyDown(grid, VK_BACK, tc->hwnd);
        Grid_OnKeyDown(grid, VK_RETURN, tc->hwnd);
        if (!window.runUntil([&] { return !grid->filterActive && settled(tc); }, 600000))
            std::fprintf(g_out, "the filter was not cleared\n");
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FILTERS, 0);
        grid->activeFilterColumn = -1;
        Headless_PumpMessages();
    }

    // An exact search of the rare code in the code column, through the search box.
    {
        OpenSearchBox(grid);
        SetSearchColumn(grid, kCodeColumn);
        TextField_SetText(grid->searchBox.searchInput, platform::ToUtf16(kRareCode).c_str());
        Figures f = measure(
            window, [&] { PerformSearch(grid); },
            [&] { return grid->searchBox.searchResultsCount > 0 && !grid->searchBox.asyncSearchHandle; }, 600000);
        char extra[64];
        std::snprintf(extra, sizeof extra, "(%d hits)", grid->searchBox.searchResultsCount);
        print("exact search (indexed)", f, extra);
        CloseSearchBox(grid);
        Headless_PumpMessages();
    }

    // Build Index (fuzzy) of the code column, through the main window's command.
    {
        Figures f = measure(
            window,
            [&] {
                Headless_ScriptMessageBox(IDYES);
                SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_FUZZY_INDEX_FIRST + kCodeColumn, 0);
            },
            [&] { return ss_has_hmt_index(handle, kCodeColumn) == 1 && settled(tc); }, 600000);
        print("Build Index (fuzzy)", f);
    }

    // Replace All of one code in the code column, through the replace box.
    const std::string replaced = codeText(42);
    {
        SetSingleSelection(grid, kCodeColumn, 1);
        OpenReplaceBox(grid);
        LayoutReplaceBox(grid, 1200, 800);
        TextField_SetText(grid->replaceBox.findInput, platform::ToUtf16(replaced).c_str());
        TextField_SetText(grid->replaceBox.replaceInput, u"RPL");
        // Until the status bar shows nothing running: the index upkeep after
        // the replace is part of its road.
        double replacedMs = -1;
        Clock::time_point t0;
        Figures f = measure(
            window,
            [&] {
                t0 = Clock::now();
                PerformReplaceAll(grid);
            },
            [&] {
                if (grid->replaceBox.replaceOperation || grid->replaceBox.replacedCount <= 0) return false;
                if (replacedMs < 0) replacedMs = msSince(t0);
                return settled(tc);
            },
            600000);
        char extra[200];
        std::snprintf(extra, sizeof extra, "(%d cells, seen replaced after %.1f ms; fuzzy index kept: %s)%s%s",
                      grid->replaceBox.replacedCount, replacedMs,
                      ss_has_hmt_index(handle, kCodeColumn) == 1 ? "yes" : "no", f.ms < 0 ? "   still shown: " : "",
                      f.ms < 0 ? activeSlots(grid).c_str() : "");
        print("Replace All", f, extra);
        CloseReplaceBox(grid);
        window.runUntil([&] { return settled(tc); }, 120000);

        // Undo of the Replace All through the main window's command, until
        // the first replaced cell shows its code again.
        auto codeAt = [&](int row) {
            SS_Range range{row, kCodeColumn, row, kCodeColumn};
            SS_CellValue value{};
            int32_t count = 0;
            ss_get_range_values(handle, &range, &value, 1, &count);
            return std::string(count == 1 ? value.text : "");
        };
        int replacedRow = 1;
        while (replacedRow < rows && codeAt(replacedRow) != "RPL") ++replacedRow;
        Figures u = measure(
            window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
            [&] { return settled(tc) && codeAt(static_cast<int>(replacedRow)) == replaced; }, 120000);
        print("undo of the Replace All", u);
    }

    // Yardsticks through the C interface, on the same handle.
    {
        const fs::path visible = dir / "visible.csv";
        Figures f = measure(window, [&] { ss_save_csv_visible(handle, visible.c_str()); }, [] { return true; });
        char lines[64];
        std::snprintf(lines, sizeof lines, "(%ld lines)", lineCount(visible));
        print("yardstick ss_save_csv_visible", f, lines);
        fs::remove(visible, ec);
        const fs::path whole = dir / "whole.csv";
        Figures w = measure(window, [&] { ss_save_csv(handle, whole.c_str()); }, [] { return true; });
        std::snprintf(lines, sizeof lines, "(%ld lines; returns before the index cache refresh ends)", lineCount(whole));
        print("ss_save_csv", w, lines);
        fs::remove(whole, ec);

        SS_SearchOptions options{};
        options.match_entire_cell = true;
        options.search_values = true;
        options.search_range = {0, kCodeColumn, -1, kCodeColumn};
        int count = 0;
        const std::string other = codeText(43);
        Figures r = measure(window, [&] { ss_replace_all(handle, other.c_str(), "RPM", &options, &count); },
                            [] { return true; });
        char extra[64];
        std::snprintf(extra, sizeof extra, "(%d cells)", count);
        print("yardstick ss_replace_all", r, extra);
        window.runUntil([&] { return settled(tc); }, 120000);
    }

    for (int i = 0; i < TabContainer_GetTabCount(tabs()); ++i)
        if (TableControl* t = TabContainer_GetTable(tabs(), i)) t->modified = 0;
    SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
    App_Shutdown(App_RunMessageLoop());
    Headless_Reset();
    fs::remove_all(dir, ec);
    return 0;
}
