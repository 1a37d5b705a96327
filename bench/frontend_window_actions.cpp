// Six user actions in the window, headless, on a generated table the engine
// keeps in disk pages: the application started in-process, the file opened
// through File > Open (loaded with its indexes as the window loads it), then
//  - File > Save As to a new file;
//  - File > Save As opened and cancelled, the question about the rows shown
//    under a filter, and Save As until the saved file's index cache entry is
//    written (saveAsDialogAndCacheEntry);
//  - a paste of 2 x 2 cells into the code column and the next one, until the
//    pasted text is what a paint reads;
//  - a filter typed into the code column's filter box and applied with Enter,
//    until the filter has ended (then cleared, untimed);
//  - three cell edits, then the same filter again, and its clearing;
//  - an exact search of a rare code in the indexed code column through the
//    search box's search (its button; Enter waits for a fuzzy index in a
//    text column), until its hits are listed;
//  - Build Index (fuzzy) of the code column through the main window's command,
//    until the column has its fuzzy index and its status slot ended;
//  - Replace All of one code in the code column through the replace box,
//    until the window has seen its completion and its status slots ended
//    (the index upkeep after it included), then its undo and its redo;
//  - Insert Row and Delete Row near the end of the table (measureRedoAndRowEdits),
//    and near its start (measureRowEditsNearStart);
//  - Insert Column and Delete Column through the column header menu, and the
//    undo of the delete (columnHeaderMenuEdits);
//  - Delete Selected Rows of rows picked by their headers (rows 5-8, rows
//    2 to 500,001 and, on 30,000,000 rows, rows 2 to 10,000,001), with the
//    toolbar's Undo and Redo of each (rowSetEdits);
//  - a whole column's contents (the amount column, then the spare column,
//    which holds nothing) deleted with the Delete key and undone, under a
//    filter too, and during a Save As (columnContentsActions);
//  - Replace All where every cell of a column matches, the contents of two
//    columns deleted, and a column header dragged and dropped after another,
//    each undone with the toolbar's Undo, then one column cleared three
//    times with an undo after each, and the memory each clear kept
//    (wholeColumnActions);
//  - at the end, Exit with an edit and "Yes", in the application started
//    again (exitWithSaving);
//  - "close tab memory": a long table's tab closed beside a small table's,
//    in the application started again (closeTabMemory);
//  - first of all, large edits (largeEditActions): a paste of 300,000 cells,
//    its undo and redo, the Delete key on them and its undo, and the date
//    column's date-format change.
// For each: the time, the growth of the peak resident memory over what the
// process held before it, and the longest gap between two paints requested
// every 50 ms on the window's thread while it runs (a paint composes the
// window, as WM_PAINT does; the cells it draws are read by the grid's
// loaders beside the window's thread).
// Yardsticks on the same handle: ss_save_csv_visible without a filter, and
// ss_replace_all of a code in the code column through the C interface.
//
// Usage: bench_frontend_window_actions [ROWS]   (default 3,000,000; or the
// environment variable TAMBORIX_BENCH_ROWS; TAMBORIX_BENCH_ONLY="exit with
// saving", "exit without saving", "close tab memory" or "save as" (the Save As dialog, the Save As with
// its index cache entry and the exit with saving) runs that action alone,
// TAMBORIX_BENCH_ONLY="search" the search box's actions after the load,
// ="replace all" Build Index (fuzzy), Replace All of one code, its undo and redo,
// ="column edits" the load and the column header menu's edits alone, "large
// edits", "row set edits", "replace and rows", "column contents" and "whole columns" those alone). Files go below
// $TMPDIR/tamborix_window_actions_<pid>/ and are removed at the end.

#include <cairo.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "grid/cell_editor.h"
#include "grid/background_edits.h"
#include "grid/clipboard.h"
#include "grid/context_menu.h"
#include "grid/formula_row.h"
#include "grid/grid.h"
#include "grid/grid_input.h"
#include "grid/structure_edits.h"
#include "grid/grid_rows.h"
#include "grid/text_edit.h"
#include "panels/formula_panel.h"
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
#include "support/cell_reader.h"
#include "support/process_stats.h"
#include "support/window_loop.h"

namespace fs = std::filesystem;

namespace {

using Clock = tamborix::bench::WindowClock;
using tamborix::bench::cellText;
using tamborix::bench::msSince;

// The figures go to the standard output as it was before the application
// pointed it at the null device (the engine's diagnostic lines go there).
std::FILE* g_out = stdout;

constexpr int kCodeColumn = 2;
constexpr int kCommonCodes = 300;
constexpr long kRareStride = 2000;  // the rare code's rows
const char kRareCode[] = "QZJ";     // none of the common codes ends in J

// The i-th common code: three letters, distinct for every i below 17,576;
// the last letter is never 'J', so kRareCode is none of them.
std::string codeText(int i) {
    unsigned n = static_cast<unsigned>(i) * 37u + 11u;
    char text[4] = {static_cast<char>('A' + n % 26), static_cast<char>('A' + (n / 26) % 26),
                    static_cast<char>('A' + (n / 676) % 25), 0};
    if (text[2] >= 'J') ++text[2];
    return text;
}

// The grade of an engine row: "C" and a common code, so that every cell of
// the grade column holds a C (four characters).
std::string gradeText(long row) { return "C" + codeText(static_cast<int>(row % kCommonCodes)); }

// id, a date, the code, an amount, a short note per row (distinct: it
// names the row), an empty spare column and the grade, under a header.
void writeTable(const fs::path& path, long rows) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror("fopen");
        std::exit(1);
    }
    std::vector<std::string> codes;
    for (int i = 0; i < kCommonCodes; ++i) codes.push_back(codeText(i));
    std::mt19937 random(7);
    std::fputs("id,date,code,amount,note,spare,grade\n", out);
    for (long r = 0; r < rows; ++r) {
        const char* code = r % kRareStride == 7 ? kRareCode : codes[random() % kCommonCodes].c_str();
        std::fprintf(out, "%ld,2024-%02u-%02u,%s,%u.%02u,note %ld of the day,,%s\n", r + 1, 1 + static_cast<unsigned>(r % 12),
                     1 + static_cast<unsigned>(r % 28), code, static_cast<unsigned>(random() % 100000),
                     static_cast<unsigned>(random() % 100), r + 1, gradeText(r + 1).c_str());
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
    tamborix::bench::HeadlessClockFollower clock;
    tamborix::bench::WindowPicture picture;
    Clock::time_point lastPaintEnd = Clock::now();
    Clock::time_point lastPaintRequest = Clock::now();
    double longestGapMs = 0;
    // The window's own processor time in one turn of its messages, and in one paint.
    double longestTurnCpuMs = 0;
    double longestPaintCpuMs = 0;
    // The same in wall time: a turn or paint much longer than its processor
    // time waited (for a lock, say) rather than worked.
    double longestTurnMs = 0;
    double longestPaintMs = 0;

    // Composes the window, as its paint does. The grid draws the cells its
    // loaders read beside the window's thread; the engine's waits for a
    // read are measured by the C interface's benchmarks.
    void paint() {
        lastPaintRequest = Clock::now();
        const double cpu = tamborix::bench::threadCpuMs();
        InvalidateRect(tc->hwnd, nullptr, FALSE);
        picture.compose(g_mainWindowHwnd);
        longestPaintCpuMs = std::max(longestPaintCpuMs, tamborix::bench::threadCpuMs() - cpu);
        const auto now = Clock::now();
        longestPaintMs = std::max(longestPaintMs, std::chrono::duration<double, std::milli>(now - lastPaintRequest).count());
        longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - lastPaintEnd).count());
        lastPaintEnd = now;
    }
    void step() {
        clock.advance();
        const double cpu = tamborix::bench::threadCpuMs();
        const auto start = Clock::now();
        Headless_PumpMessages();
        longestTurnCpuMs = std::max(longestTurnCpuMs, tamborix::bench::threadCpuMs() - cpu);
        longestTurnMs = std::max(longestTurnMs, msSince(start));
        if (msSince(lastPaintRequest) >= 50) paint();
        usleep(1000);
    }
    bool runUntil(const std::function<bool()>& done, double limitMs) {
        return tamborix::bench::runTurnsUntil(done, limitMs, [this] { step(); });
    }
};

struct Figures {
    double ms = -1;
    double handlerMs = 0;  // the window's thread inside the action's handler
    double peakGrowthMiB = 0;
    double longestGapMs = 0;
    double handlerCpuMs = 0;   // the window's own processor time in the handler
    double turnCpuMs = 0;      // the most of it in one turn of messages or one paint after it
    double turnMs = 0;         // the longest turn of messages, and the longest paint, in wall time
    double paintMs = 0;
};

// Runs one action: `start` on the window's thread, then the loop until `done`.
Figures measure(Window& window, const std::function<void()>& start, const std::function<bool()>& done,
                double limitMs = 1800000) {
    window.paint();
    resetPeak();
    const double base = tamborix::bench::processMemoryMiB("VmRSS:");
    window.longestGapMs = 0;
    window.longestTurnCpuMs = window.longestPaintCpuMs = 0;
    window.longestTurnMs = window.longestPaintMs = 0;
    const auto t0 = Clock::now();
    window.lastPaintEnd = t0;
    const double cpu0 = tamborix::bench::threadCpuMs();
    start();
    Figures figures;
    figures.handlerMs = msSince(t0);
    figures.handlerCpuMs = tamborix::bench::threadCpuMs() - cpu0;
    if (window.runUntil(done, limitMs)) figures.ms = msSince(t0);
    else std::fprintf(g_out, "(did not end within %.0f s)\n", limitMs / 1000);
    window.paint();
    figures.peakGrowthMiB = tamborix::bench::processMemoryMiB("VmHWM:") - base;
    figures.longestGapMs = window.longestGapMs;
    figures.turnCpuMs = std::max(window.longestTurnCpuMs, window.longestPaintCpuMs);
    figures.turnMs = window.longestTurnMs;
    figures.paintMs = window.longestPaintMs;
    return figures;
}

void print(const char* name, const Figures& f, const std::string& extra = {}) {
    std::fprintf(g_out,
                 "RESULT %-26s %10.1f ms   peak +%7.1f MiB   longest paint gap %9.1f ms   handler %7.1f ms   "
                 "window cpu: handler %6.1f ms, most in a turn %6.1f ms; longest turn %6.1f ms, paint %6.1f ms%s%s\n",
                 name, f.ms, f.peakGrowthMiB, f.longestGapMs, f.handlerMs, f.handlerCpuMs, f.turnCpuMs, f.turnMs, f.paintMs,
                 extra.empty() ? "" : "   ", extra.c_str());
    std::fflush(g_out);
}

// One action timed until `ended` and `shown` hold, then the index rebuild it
// leaves timed apart, as background work, until `idle`.
void timedWithBackground(Window& window, const char* name, const std::function<void()>& start,
                         const std::function<bool()>& ended, const std::function<bool()>& shown,
                         const std::function<bool()>& idle, const std::string& note) {
    Figures f = measure(window, start, [&] { return ended() && shown(); }, 1800000);
    print(name, f, note);
    Figures rest = measure(window, [] {}, idle, 1800000);
    print("  background work", rest, "(until the index rebuild it left ended)");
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

// The formula row's =SUM and =AVERAGE of the amount column, typed into the
// panel's input for the band cell of that column and applied with the
// panel's Calculate, until the band shows the right result (worked out from
// the file). The band is cleared and the panel closed again afterwards.
void formulaRowActions(Window& window, TableControl* tc, const fs::path& table) {
    constexpr int kAmountColumn = 3;
    double total = 0;
    long count = 0;
    {
        std::ifstream in(table, std::ios::binary);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            size_t field = 0;
            for (int commas = 0; commas < kAmountColumn && field != std::string::npos; ++commas)
                field = line.find(',', field) == std::string::npos ? std::string::npos : line.find(',', field) + 1;
            if (field == std::string::npos) continue;
            total += std::strtod(line.c_str() + field, nullptr);
            ++count;
        }
    }
    ExcelGrid* grid = tc->grid;
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FORMULAS, 0);
    Headless_PumpMessages();
    window.paint();
    const float x = static_cast<float>(grid->rowHeaderWidth - grid->scrollX + Grid_ColumnLeft(grid, kAmountColumn) +
                                       grid->columns[kAmountColumn].width / 2);
    const float y = grid->formulaPanelViewHeight - grid->dockedPanelHeight - grid->scrollbarSize - 2 -
                    grid->formulaLineHeight / 2;
    const auto shows = [&](double expected) {
        const WCHAR* text = grid->formulaResults[kAmountColumn];
        if (!text) return false;
        char* end = nullptr;
        const std::string shown = platform::ToUtf8(std::u16string(text));
        const double value = std::strtod(shown.c_str(), &end);
        // The band shows numbers rounded to a few decimals.
        return end != shown.c_str() && std::abs(value - expected) <= 0.006 + 1e-12 * std::abs(expected);
    };
    const struct {
        const char* name;
        const char16_t* formula;
        double expected;
    } actions[] = {{"formula row SUM", u"=SUM(D)", total}, {"formula row AVERAGE", u"=AVERAGE(D)", total / count}};
    for (const auto& action : actions) {
        if (!FormulaRow_OnClick(grid, x, y, 0)) {
            std::fprintf(g_out, "(%s: the band cell of the amount column was not hit)\n", action.name);
            continue;
        }
        FormulaRow_EndDrag(grid);
        FormulaPanel_SetInputText(grid, action.formula);
        Figures f = measure(window, [&] { ApplyFormulaPanelFormula(grid); }, [&] { return shows(action.expected); }, 120000);
        const WCHAR* shown = grid->formulaResults[kAmountColumn];
        char extra[128];
        std::snprintf(extra, sizeof extra, "(shows %s over %ld rows)", shown ? platform::ToUtf8(std::u16string(shown)).c_str() : "nothing",
                      count);
        print(action.name, f, extra);
    }
    FormulaRow_ClearAll(grid);
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FORMULAS, 0);
    Headless_PumpMessages();
}

// The id column's (or another column's) text of a row ("?" when it cannot be read).
std::string idCellAt(SS_Spreadsheet* handle, int row, int column = 0) {
    SS_Range range{row, column, row, column};
    SS_CellValue value{};
    int32_t count = 0;
    ss_get_range_values(handle, &range, &value, 1, &count);
    return std::string(count == 1 ? value.text : "?");
}

// After the undo of the Replace All: its redo through the main window's
// command, until the replaced cell shows the replacement again; then one row
// inserted near the end of the table at the current cell (Insert Row), until
// the new empty row is shown there, and deleted again (Delete Row), until the
// row below it is back in its place; the index rebuild a deletion starts is
// timed apart, as background work.
void measureRedoAndRowEdits(Window& window, int replacedRow, const std::function<std::string(int)>& codeAt) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    Figures redo = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_REDO, 0); },
        [&] { return settled(tc) && codeAt(replacedRow) == "RPL"; }, 120000);
    print("redo Replace All", redo);

    auto idAt = [&](int row) { return idCellAt(handle, row); };
    const int row = grid->rowCount - 10;
    const int rowsBefore = grid->rowCount;
    const std::string id = idAt(row);
    SetSingleSelection(grid, 0, row);
    Figures insert = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_INSERT_ROW, 0); },
        [&] { return grid->rowCount == rowsBefore + 1 && idAt(row).empty() && idAt(row + 1) == id; }, 120000);
    char extra[96];
    std::snprintf(extra, sizeof extra, "(before row %d of %d)", row + 1, rowsBefore);
    print("insert row near end", insert, extra);

    SetSingleSelection(grid, 0, row);
    Figures remove = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_DELETE_ROW, 0); },
        [&] { return grid->rowCount == rowsBefore && idAt(row) == id; }, 120000);
    std::snprintf(extra, sizeof extra, "(row %d of %d)", row + 1, rowsBefore + 1);
    print("delete row near end", remove, extra);
    Figures rest = measure(window, [] {}, [&] { return settled(tc); }, 600000);
    print("  delete: background work", rest, "(after the row was gone, until its index rebuild ended)");
}

// Searches of the search box whose hits are many or not in an index: Search
// All of the rare code (one row in 2,000) and of a common code, until the
// window has taken their hits; and Search of an amount in the amount column,
// whose number index cannot answer a text search, until its hits are listed.
void searchBoxActions(Window& window, TableControl* tc) {
    constexpr int kAmountColumn = 3;
    ExcelGrid* grid = tc->grid;
    SearchBox& box = grid->searchBox;
    const auto searchDone = [&] {
        return box.searchResultsCount > 0 && !box.asyncSearchHandle && !box.columnSearchOperation;
    };
    const struct {
        const char* name;
        std::string code;
    } all[] = {{"Search All", kRareCode}, {"Search All common code", codeText(5)}};
    for (const auto& action : all) {
        OpenSearchBox(grid);
        SetSearchColumn(grid, kCodeColumn);
        TextField_SetText(box.searchInput, platform::ToUtf16(action.code).c_str());
        Figures f = measure(window, [&] { SearchAll(grid); }, searchDone, 600000);
        char extra[64];
        std::snprintf(extra, sizeof extra, "(\"%s\": %d hits taken)", action.code.c_str(), box.searchResultsCount);
        print(action.name, f, extra);
        CloseSearchBox(grid);
        Headless_PumpMessages();
        window.runUntil([&] { return settled(tc); }, 120000);
    }
    const std::string amount = idCellAt(tc->client->handle, 1, kAmountColumn);
    OpenSearchBox(grid);
    SetSearchColumn(grid, kAmountColumn);
    ClearSearchResults(grid);
    TextField_SetText(box.searchInput, platform::ToUtf16(amount).c_str());
    Figures f = measure(window, [&] { PerformSearch(grid); }, searchDone, 600000);
    char extra[64];
    std::snprintf(extra, sizeof extra, "(\"%s\": %d hits)", amount.c_str(), box.searchResultsCount);
    print("exact search not indexed", f, extra);
    CloseSearchBox(grid);
    Headless_PumpMessages();
    window.runUntil([&] { return settled(tc); }, 120000);
}

// ---- Searches of the distinct note column, and the progress of Search All.

constexpr int kNoteColumn = 4;

// The note of an engine row (row 0 is the header).
std::string noteText(long row) { return "note " + std::to_string(row) + " of the day"; }

bool searchSettled(const SearchBox& box) {
    return !box.asyncSearchHandle && !box.columnSearchOperation && !box.columnIndexOperation;
}

// exact search label: the note of a row five sixths down the table (one
// cell in the column holds it), through the search box's "Search" of the
// note column, indexed at the load, until its hit is listed. typo search
// label: the same note with one letter changed, searched with one typo, once
// the column's fuzzy index is built (untimed, the box's "Build Index").
void searchNoteActions(Window& window, TableControl* tc, long rows) {
    ExcelGrid* grid = tc->grid;
    SearchBox& box = grid->searchBox;
    const long row = rows - rows / 6;
    const std::string note = noteText(row);
    const auto listed = [&] { return box.hasSearchResults && box.searchResultsCount > 0 && searchSettled(box); };
    const auto found = [&] {
        char text[96];
        std::snprintf(text, sizeof text, "(%d hit%s, first on row %d, expected %ld)", box.searchResultsCount,
                      box.searchResultsCount == 1 ? "" : "s", box.searchResultsCount > 0 ? box.searchResults[0].row : -1,
                      row);
        return std::string(text);
    };
    OpenSearchBox(grid);
    SetSearchColumn(grid, kNoteColumn);
    box.typoCount = 0;
    ClearSearchResults(grid);
    TextField_SetText(box.searchInput, platform::ToUtf16(note).c_str());
    Figures exact = measure(window, [&] { PerformSearch(grid); }, listed, 600000);
    print("exact search label", exact, found());

    if (!box.hmtIndexExists) {
        const auto start = Clock::now();
        StartSearchColumnIndexBuild(grid);
        window.runUntil([&] { return !box.hmtIndexBuilding; }, 1800000);
        std::fprintf(g_out, "(fuzzy index of the note column: %s after %.1f ms)\n",
                     box.hmtIndexExists ? "built" : "not built", msSince(start));
    }
    std::string typo = note;
    typo.back() = 'x';  // "... of the dax": one letter from its note, two or more from every other
    box.typoCount = 1;
    ClearSearchResults(grid);
    TextField_SetText(box.searchInput, platform::ToUtf16(typo).c_str());
    Figures fuzzy = measure(window, [&] { PerformSearch(grid); }, listed, 600000);
    print("typo search label", fuzzy, found());
    box.typoCount = 0;
    CloseSearchBox(grid);
    Headless_PumpMessages();
    window.runUntil([&] { return settled(tc); }, 120000);
}

// Search All of a common code again, its status slot watched at every step
// of the window's loop: the longest time its progress stood still while it
// ran, whether it ever went back, and where it stood last.
void searchAllProgress(Window& window, TableControl* tc) {
    ExcelGrid* grid = tc->grid;
    SearchBox& box = grid->searchBox;
    OpenSearchBox(grid);
    SetSearchColumn(grid, kCodeColumn);
    box.typoCount = 0;
    TextField_SetText(box.searchInput, platform::ToUtf16(codeText(5)).c_str());
    float last = -1;
    bool wentBack = false;
    int moves = 0;
    Clock::time_point lastMove;
    double longestStillMs = 0;
    Figures f = measure(
        window,
        [&] {
            SearchAll(grid);
            lastMove = Clock::now();
        },
        [&] {
            if (box.asyncSearchHandle && box.asyncSearchSlot >= 0) {
                const float now = grid->asyncSlots[box.asyncSearchSlot].progress;
                if (now < last) wentBack = true;
                if (now != last) {
                    longestStillMs = std::max(longestStillMs, msSince(lastMove));
                    lastMove = Clock::now();
                    if (last >= 0) ++moves;
                    last = now;
                }
            }
            if (!searchSettled(box)) return false;
            longestStillMs = std::max(longestStillMs, msSince(lastMove));
            return true;
        },
        600000);
    char extra[200];
    std::snprintf(extra, sizeof extra,
                  "(%d hits taken; the bar moved %d times, stood still at most %.1f ms, last at %.0f%%, went back: %s)",
                  box.searchResultsCount, moves, longestStillMs, 100.0 * last, wentBack ? "yes" : "no");
    print("  Search All: progress", f, extra);
    CloseSearchBox(grid);
    Headless_PumpMessages();
    window.runUntil([&] { return settled(tc); }, 120000);
}

// Insert Row and Delete Row near the start of the table: one row inserted
// before the sixth row at the current cell (Insert Row), until the new empty
// row is shown there and the row that stood there is one lower; then deleted
// again (Delete Row), until that row is back in its place. Every later row
// moves, so what either costs beyond the rows it changes grows with the
// table. The index rebuild a deletion starts is timed apart, as background
// work.
void measureRowEditsNearStart(Window& window) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    const auto firstCellOf = [&](int row) { return idCellAt(handle, row); };
    window.runUntil([&] { return settled(tc); }, 600000);
    const int row = 5;
    const int rowsBefore = grid->rowCount;
    const std::string id = firstCellOf(row);
    const std::string last = firstCellOf(rowsBefore - 1);
    SetSingleSelection(grid, 0, row);
    Figures insert = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_INSERT_ROW, 0); },
        [&] { return grid->rowCount == rowsBefore + 1 && firstCellOf(row).empty() && firstCellOf(row + 1) == id; },
        120000);
    char extra[128];
    std::snprintf(extra, sizeof extra, "(before row %d of %d; last row still last: %s)", row + 1, rowsBefore,
                  firstCellOf(rowsBefore) == last ? "yes" : "no");
    print("insert row near start", insert, extra);

    SetSingleSelection(grid, 0, row);
    Figures remove = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_DELETE_ROW, 0); },
        [&] { return grid->rowCount == rowsBefore && firstCellOf(row) == id; }, 120000);
    std::snprintf(extra, sizeof extra, "(row %d of %d; last row back in place: %s)", row + 1, rowsBefore + 1,
                  firstCellOf(rowsBefore - 1) == last ? "yes" : "no");
    print("delete row near start", remove, extra);
    Figures rest = measure(window, [] {}, [&] { return settled(tc); }, 600000);
    print("  delete near start: background work", rest, "(after the row was gone, until its index rebuild ended)");
}

// Three rows near the end selected through their row headers (a click and a
// Shift+click), then deleted through the row menu's Delete Selected Rows,
// until the row after them is in their place; the index rebuild the deletion
// starts is timed apart, as background work.
void deleteSelectedRowsNearEnd(Window& window) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    auto idAt = [&](int row) { return idCellAt(handle, row); };
    const int first = grid->rowCount - 20;
    const int rowsBefore = grid->rowCount;
    const std::string after = idAt(first + 3);
    OnRowHeaderClick(grid, first, false, false);
    OnRowHeaderClick(grid, first + 2, true, false);
    window.step();
    Figures f = measure(
        window,
        [&] {
            Grid_DeleteSelectedRows(grid);
            Grid_InvalidateWindow(grid);
        },
        [&] { return grid->rowCount == rowsBefore - 3 && idAt(first) == after; }, 120000);
    char extra[96];
    std::snprintf(extra, sizeof extra, "(rows %d-%d of %d)", first + 1, first + 3, rowsBefore);
    print("delete selected rows", f, extra);
    Figures rest = measure(window, [] {}, [&] { return settled(tc); }, 600000);
    print("  delete selected: background", rest, "(after the rows were gone, until its index rebuild ended)");
}

// ---- Column edits through the column header menu.

// Opens the column header menu of `column` as a right-click on its header
// does and chooses its `index`-th item, as the release of a click on it does.
void chooseColumnHeaderItem(ExcelGrid* grid, int column, int index) {
    OpenColumnHeaderContextMenu(grid, 200, 40, column, grid->hwnd);
    const ContextMenu& menu = grid->contextMenu;
    float y = menu.menuY;
    for (int i = 0; i < index; ++i) y += menu.items[i].isSeparator ? grid->dpiScale : menu.itemHeight;
    Headless_AdvanceClock(300);  // past the opening click's guard time
    OnContextMenuClick(grid, menu.menuX + menu.menuWidth / 2, y + menu.itemHeight / 2, grid->hwnd);
}

// "insert column": Insert Column Before on the amount column, until the grid
// has the new empty column and the amount shows one to the right; "delete
// column": Delete Column on the amount column, until the column after it
// shows in its place; "undo delete column": the toolbar's Undo, until the
// amount column is back. The insert is taken back afterwards, untimed.
void columnHeaderMenuEdits(Window& window) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    window.runUntil([&] { return settled(tc); }, 600000);
    const int column = 3;  // amount
    const int columnsBefore = grid->colCount;
    const std::string amount = idCellAt(handle, 1, column), note = idCellAt(handle, 1, column + 1);
    const auto idle = [&] { return !grid->historyStepOperation; };
    Figures insert = measure(
        window, [&] { chooseColumnHeaderItem(grid, column, 0); },
        [&] {
            return idle() && grid->colCount == columnsBefore + 1 && idCellAt(handle, 1, column).empty() &&
                   idCellAt(handle, 1, column + 1) == amount;
        },
        120000);
    print("insert column", insert, "(before the amount column, through its header menu)");
    Figures remove = measure(
        window, [&] { chooseColumnHeaderItem(grid, column + 1, 2); },
        [&] { return idle() && grid->colCount == columnsBefore && idCellAt(handle, 1, column + 1) == note; }, 120000);
    print("delete column", remove, "(the amount column, through its header menu)");
    Figures undo = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
        [&] { return idle() && grid->colCount == columnsBefore + 1 && idCellAt(handle, 1, column + 1) == amount; },
        120000);
    print("undo delete column", undo, "(the toolbar's Undo)");
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0);
    if (!window.runUntil([&] { return idle() && grid->colCount == columnsBefore && idCellAt(handle, 1, column) == amount; },
                         120000))
        std::fprintf(g_out, "the undo of the column insert did not end\n");
    window.runUntil([&] { return settled(tc); }, 600000);
}

// The filter after a few cell edits, then its clearing: three cells of the
// code column, far apart, are given the filtered code through the in-place
// editor, then the same code is typed into the code column's filter box and
// applied with Enter ("filter after edits", until the rows are shown), and
// the box is emptied and Enter pressed ("filter clear", until every row is
// shown again).
void filterAfterEditsAndClear(Window& window, TableControl* tc, const std::string& code) {
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    auto visibleRows = [&] {
        int32_t visible = 0;
        ss_get_visible_rows(handle, nullptr, 0, &visible);
        return static_cast<int>(visible);
    };
    const int edited[] = {3, grid->rowCount / 2 + 1, grid->rowCount - 2};
    for (int row : edited) {
        OpenInlineEditor(grid, kCodeColumn, row);
        for (int i = 0; i < 8; ++i) OnInlineEditorKeyDown(grid, VK_DELETE);
        for (char c : code) OnInlineEditorChar(grid, static_cast<WCHAR>(c));
        CloseInlineEditor(grid, true);
        window.step();
    }
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FILTERS, 0);
    Headless_PumpMessages();
    grid->activeFilterColumn = kCodeColumn;
    for (char c : code) Grid_OnChar(grid, static_cast<WCHAR>(c), tc->hwnd);
    Figures f = measure(
        window, [&] { Grid_OnKeyDown(grid, VK_RETURN, tc->hwnd); },
        [&] { return grid->filterActive && settled(tc); }, 600000);
    char extra[128];
    std::snprintf(extra, sizeof extra, "(\"%s\" after 3 edits: %d rows shown, %d in the row map)", code.c_str(),
                  visibleRows(), Grid_GetLogicalRowCount(grid));
    print("filter after edits", f, extra);

    grid->activeFilterColumn = kCodeColumn;
    Grid_OnKeyDown(grid, VK_END, tc->hwnd);
    for (size_t i = 0; i < code.size(); ++i) Grid_OnKeyDown(grid, VK_BACK, tc->hwnd);
    Figures c = measure(
        window, [&] { Grid_OnKeyDown(grid, VK_RETURN, tc->hwnd); },
        [&] { return !grid->filterActive && settled(tc); }, 600000);
    std::snprintf(extra, sizeof extra, "(%d rows shown)", Grid_GetLogicalRowCount(grid));
    print("filter clear", c, extra);
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FILTERS, 0);
    grid->activeFilterColumn = -1;
    Headless_PumpMessages();
}

// Entries of the folder where the engine keeps paged stores (stores, and
// stores being removed), below the run's $TMPDIR.
int pagedStoreEntries(const fs::path& dir) {
    int entries = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged", ec)) {
        (void)entry;
        ++entries;
    }
    return entries;
}

// File > Exit with `answer` to the question about unsaved changes: a paint
// first, the peak memory started afresh (what the process holds now into
// `base`), and the Exit command's handler timed into `f`; answers when it started.
Clock::time_point startExit(Window& window, int answer, Figures& f, double& base) {
    window.paint();
    resetPeak();
    base = tamborix::bench::processMemoryMiB("VmRSS:");
    window.longestGapMs = 0;
    const auto t0 = Clock::now();
    window.lastPaintEnd = t0;
    Headless_ScriptMessageBox(answer);
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_EXIT, 0);
    f.handlerMs = msSince(t0);
    return t0;
}

// File > Exit answered "No" with a tab modified, measured: the handler is
// the Exit command's; the longest paint gap runs, with paints every 50 ms,
// until the window is no longer shown (hidden or destroyed): what is left
// to free after that goes on without a window. Printed besides: when the
// window was gone and when the shut-down was complete (the message loop
// returned and the application shut down).
void exitAnsweredNo(Window& window) {
    Figures f;
    double base = 0;
    const auto t0 = startExit(window, IDNO, f, base);
    const auto shown = [] { return IsWindow(g_mainWindowHwnd) && IsWindowVisible(g_mainWindowHwnd); };
    // The window's thread while the window is shown; nothing paints after.
    bool quit = false;
    while (shown() && !quit && msSince(t0) < 600000) {
        window.clock.advance();
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = true;
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
            if (!shown()) break;
        }
        if (!shown() || quit) break;
        if (msSince(window.lastPaintRequest) >= 50) window.paint();
        usleep(1000);
    }
    const double goneMs = msSince(t0);
    f.longestGapMs = std::max(window.longestGapMs, msSince(window.lastPaintEnd));
    App_Shutdown(quit ? 0 : App_RunMessageLoop());
    f.ms = msSince(t0);
    f.peakGrowthMiB = tamborix::bench::processMemoryMiB("VmHWM:") - base;
    char extra[200];
    std::snprintf(extra, sizeof extra, "(window gone after %.1f ms; shut-down complete after %.1f ms)", goneMs, f.ms);
    print("exit without saving", f, extra);
}

// The last two actions: "close tab", a second tab that File > Open loaded
// with the same table closed as its tab's close button does, until its
// paged store is gone from the disk; then "exit without saving", File >
// Exit with a tab modified and "No" to the question (exitAnsweredNo).
void closeTabAndExit(Window& window, const fs::path& table, const fs::path& dir) {
    TableControl* first = window.tc;
    auto shutDown = [] {
        for (int i = 0; i < TabContainer_GetTabCount(tabs()); ++i)
            if (TableControl* t = TabContainer_GetTable(tabs(), i)) t->modified = 0;
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        App_Shutdown(App_RunMessageLoop());
    };
    Headless_ScriptFileDialog(platform::ToUtf16(table.string()));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
    TableControl* second = GetActiveTableControl();
    const int secondIndex = TabContainer_GetTabCount(tabs()) - 1;
    if (second == first || TabContainer_GetTable(tabs(), secondIndex) != second) {
        std::fprintf(g_out, "the table did not open in a tab of its own\n");
        return shutDown();
    }
    window.tc = second;
    if (!window.runUntil([&] { return second->loadedData && !second->loading && settled(second); }, 1800000)) {
        std::fprintf(g_out, "the second load did not end\n");
        return shutDown();
    }
    const int storesBefore = pagedStoreEntries(dir);
    window.tc = first;
    Figures f = measure(
        window, [&] { TabContainer_CloseTab(tabs(), secondIndex); },
        [&] { return pagedStoreEntries(dir) < storesBefore; }, 600000);
    char extra[96];
    std::snprintf(extra, sizeof extra, "(until its paged store was gone; %d tab%s left)", TabContainer_GetTabCount(tabs()),
                  TabContainer_GetTabCount(tabs()) == 1 ? "" : "s");
    print("close tab", f, extra);

    first->modified = 1;
    exitAnsweredNo(window);
}


// "exit with saving": the application started again with the table opened
// through File > Open and settled, one cell of the code column edited, then
// File > Exit answered "Yes": the tab is written back to its own file. Timed
// until the message loop has returned and the shut-down is complete; paints
// go on every 50 ms while the window is there. Afterwards (untimed) the file
// is checked: its line count and the edited cell.
void exitWithSaving(const fs::path& table) {
    Headless_Reset();
    if (App_Start(nullptr, "", SW_SHOW, AppStartOptions{true}) != 0) {
        std::fprintf(g_out, "the application did not start again\n");
        return;
    }
    Headless_PumpMessages();
    Window window;
    window.tc = GetActiveTableControl();
    const long linesBefore = lineCount(table);
    Headless_ScriptFileDialog(platform::ToUtf16(table.string()));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
    TableControl* tc = window.tc = GetActiveTableControl();
    const bool loaded = window.runUntil([&] { return tc->loadedData && !tc->loading && settled(tc); }, 1800000);
    const int row = 5;  // the file's line row + 1
    const std::u16string edited = u"SAVEDX";
    if (!loaded || !Grid_SetCellValue(tc->grid, kCodeColumn, row, edited.c_str())) {
        std::fprintf(g_out, "exit with saving: the table did not load or take the edit\n");
        tc->modified = 0;
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        App_Shutdown(App_RunMessageLoop());
        return;
    }
    SendMessageW(g_mainWindowHwnd, WM_GRID_DATA_CHANGED, 1, 0);
    Headless_PumpMessages();

    Figures f;
    double base = 0;
    const auto t0 = startExit(window, IDYES, f, base);
    // The window's thread until the window is gone; nothing paints after.
    while (IsWindow(g_mainWindowHwnd) && msSince(t0) < 1800000) {
        window.clock.advance();
        Headless_PumpMessages();
        if (!IsWindow(g_mainWindowHwnd)) break;
        if (msSince(window.lastPaintRequest) >= 50) window.paint();
        usleep(1000);
    }
    const bool closed = !IsWindow(g_mainWindowHwnd);
    const double closedMs = msSince(t0);
    const double gapWhileOpenMs = window.longestGapMs;
    if (!closed) {
        std::fprintf(g_out, "exit with saving: the window did not close\n");
        for (int i = 0; i < TabContainer_GetTabCount(tabs()); ++i)
            if (TableControl* t = TabContainer_GetTable(tabs(), i)) t->modified = 0;
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
    }
    App_Shutdown(App_RunMessageLoop());
    f.ms = closed ? msSince(t0) : -1;
    f.longestGapMs = std::max(window.longestGapMs, msSince(window.lastPaintEnd));
    f.peakGrowthMiB = tamborix::bench::processMemoryMiB("VmHWM:") - base;

    std::string line;
    {
        std::ifstream in(table);
        for (int i = 0; i <= row && std::getline(in, line); ++i) {
        }
    }
    const bool holdsEdit = line.find("," + platform::ToUtf8(edited) + ",") != std::string::npos;
    char extra[320];
    std::snprintf(extra, sizeof extra,
                  "(until the shut-down was complete; window gone after %.1f ms, longest paint gap until then %.1f "
                  "ms; file %ld lines, was %ld; edited cell in the file: %s)",
                  closedMs, gapWhileOpenMs, lineCount(table), linesBefore, holdsEdit ? "yes" : "no");
    print("exit with saving", f, extra);
}

// "exit without saving": the application started again with the table
// opened through File > Open and settled, one cell of the code column
// edited, then File > Exit answered "No". The handler is the Exit command's;
// the longest paint gap runs, with paints every 50 ms, until the window is
// no longer shown (hidden or destroyed): what is left to free after that
// goes on without a window. Printed besides: when the window was gone and
// when the shut-down was complete (the message loop returned and the
// application shut down).
void exitWithoutSaving(const fs::path& table) {
    Headless_Reset();
    if (App_Start(nullptr, "", SW_SHOW, AppStartOptions{true}) != 0) {
        std::fprintf(g_out, "exit without saving: the application did not start again\n");
        return;
    }
    Headless_PumpMessages();
    Window window;
    window.tc = GetActiveTableControl();
    Headless_ScriptFileDialog(platform::ToUtf16(table.string()));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
    TableControl* tc = window.tc = GetActiveTableControl();
    const bool loaded = window.runUntil([&] { return tc->loadedData && !tc->loading && settled(tc); }, 1800000);
    if (!loaded || !Grid_SetCellValue(tc->grid, kCodeColumn, 5, u"NOTSAVED")) {
        std::fprintf(g_out, "exit without saving: the table did not load or take the edit\n");
        tc->modified = 0;
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        App_Shutdown(App_RunMessageLoop());
        return;
    }
    SendMessageW(g_mainWindowHwnd, WM_GRID_DATA_CHANGED, 1, 0);
    window.runUntil([&] { return settled(tc); }, 600000);

    exitAnsweredNo(window);
}

}  // namespace

// ---- Row-set edits: rows picked by their headers (a click, a Shift+click)
// and deleted through the row menu's Delete Selected Rows, then the toolbar's
// Undo and Redo of the deletion. Each is timed until the grid shows its
// result (the rows gone or back in their places, the operation ended); the
// index rebuild each leaves is background work and is waited for, untimed,
// before the next. TAMBORIX_BENCH_ONLY="row set edits" runs the load and
// these actions alone.

// The row menu of a row header opened (as a right click on it opens it) and
// its item `id` clicked.
bool clickRowMenuItem(TableControl* tc, int row, int32_t id) {
    ExcelGrid* grid = tc->grid;
    OpenRowHeaderContextMenu(grid, 10, 100, row, tc->hwnd);
    const ContextMenu& menu = grid->contextMenu;
    float top = menu.menuY;
    for (int i = 0; i < menu.itemCount; ++i) {
        const float band = menu.items[i].isSeparator ? grid->dpiScale : menu.itemHeight;
        if (menu.items[i].id == id && !menu.items[i].isSeparator) {
            // Past the moment in which a release over a just-opened menu is ignored.
            Headless_AdvanceClock(300);
            OnContextMenuClick(grid, menu.menuX + menu.menuWidth / 2, top + band / 2, tc->hwnd);
            return true;
        }
        top += band;
    }
    CloseContextMenu(grid);
    return false;
}

// Rows [first, last] picked by their headers and deleted with Delete
// Selected Rows, then the toolbar's Undo and Redo, printed as "delete
// <deleted>", "undo delete <rows>" and "redo delete <rows>".
void deleteRowsByHeadersUndoRedo(Window& window, int first, int last, const char* deleted, const char* rows) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    const auto idAt = [&](int row) { return idCellAt(handle, row); };
    window.runUntil([&] { return settled(tc); }, 600000);
    const int count = last - first + 1;
    const int rowsBefore = grid->rowCount;
    const std::string firstId = idAt(first), afterId = idAt(last + 1);
    const auto gone = [&] {
        return !grid->rowDeleteOperation && !grid->historyStepOperation && grid->rowCount == rowsBefore - count &&
               idAt(first) == afterId;
    };
    const auto back = [&] {
        return !grid->historyStepOperation && grid->rowCount == rowsBefore && idAt(first) == firstId &&
               idAt(last + 1) == afterId;
    };
    // The rows picked: a click on the first one's header, a Shift+click on the last one's.
    Figures picked = measure(
        window,
        [&] {
            OnRowHeaderClick(grid, first, false, false);
            OnRowHeaderClick(grid, last, true, false);
        },
        [&] { return Grid_CountSelectedLogicalRows(grid) == count; }, 60000);
    char extra[128];
    std::snprintf(extra, sizeof extra, "(rows %d-%d of %d)", first + 1, last + 1, rowsBefore);
    print((std::string("  pick by headers: ") + rows).c_str(), picked, extra);
    const struct {
        std::string name;
        std::function<void()> start;
        std::function<bool()> done;
    } steps[] = {
        {std::string("delete ") + deleted, [&] { clickRowMenuItem(tc, last, kMenuIdDeleteSelectedRows); }, gone},
        {std::string("undo delete ") + rows, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); }, back},
        {std::string("redo delete ") + rows, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_REDO, 0); }, gone},
    };
    for (const auto& step : steps) {
        Figures f = measure(window, step.start, step.done, 600000);
        print(step.name.c_str(), f, extra);
        Figures rest = measure(window, [] {}, [&] { return settled(tc); }, 600000);
        print("  background work", rest, "(until the index rebuild it left ended)");
    }
    // The table as it was, untimed.
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0);
    window.runUntil([&] { return back() && settled(tc); }, 600000);
}

// Rows 5-8 (the sixth to the ninth row), then rows 2 to 500,001, and on a
// table long enough rows 2 to 10,000,001.
void rowSetEdits(Window& window) {
    deleteRowsByHeadersUndoRedo(window, 5, 8, "selected rows near start", "selected rows");
    if (window.tc->grid->rowCount > 500002) deleteRowsByHeadersUndoRedo(window, 1, 500000, "500000 rows", "500000 rows");
    if (window.tc->grid->rowCount > 10000002)
        deleteRowsByHeadersUndoRedo(window, 1, 10000000, "10000000 rows", "10000000 rows");
}

// ---- Writes during a Save As other than a cell edit.

// Starts a Save As of the table through the window and runs until a quarter
// of it is written; false when the save had already ended by then.
bool startSaveAsToAQuarter(Window& window, TableControl* tc, const fs::path& saved) {
    tc->modified = 1;
    Headless_ScriptFileDialog(platform::ToUtf16(saved.string()));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_SAVE_AS, 0);
    window.runUntil([&] { return !tc->saveOperation || ss_async_get_progress(tc->saveOperation) >= 0.25f; }, 600000);
    return tc->saveOperation != nullptr;
}

// The code column's text of a row in a saved file (line `row` under the header).
std::string savedCode(const fs::path& saved, int row) {
    std::string line;
    std::ifstream in(saved);
    for (int i = 0; i <= row && std::getline(in, line); ++i) {
    }
    const std::string code = line.substr(line.find(',', line.find(',') + 1) + 1);
    return code.substr(0, code.find(','));
}

// Puts tab-separated text on the clipboard and pastes it at a cell through the grid.
void pasteText(TableControl* tc, int row, const std::u16string& text) {
    TextEdit_PutClipboard(tc->hwnd, text.c_str(), static_cast<int>(text.size()));
    SetSingleSelection(tc->grid, kCodeColumn, row);
    PasteCells(tc->grid, tc->hwnd);
}


// paste during Save As: a paste of 2 x 2 cells a quarter into a Save As,
// timed until a paint's read shows the pasted cells; then (untimed) the
// save's end: the file holds the cells as they were when it started, the
// table the pasted ones. undo during Save As: the undo (toolbar) of a cell
// edit made just before the Save As, asked a quarter into it; timed until
// the cell reads its old text again, which the undo makes once the save
// ended; the file holds the edited text.
void saveWriteActions(Window& window, TableControl* tc, const fs::path& dir) {
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    std::error_code ec;
    const fs::path saved = dir / "saved_during_writes.csv";
    {
        const int row = 9;
        const std::string before = cellText(handle, row, kCodeColumn);
        const bool duringSave = startSaveAsToAQuarter(window, tc, saved);
        const std::u16string text = u"PS1\t21.5\r\nPS2\t22.5\r\n";
        Figures f = measure(
            window,
            [&] { pasteText(tc, row, text); },
            [&] { return cellText(handle, row, kCodeColumn) == "PS1" && cellText(handle, row + 1, kCodeColumn) == "PS2"; },
            600000);
        const bool ended = window.runUntil([&] { return !tc->saveOperation && settled(tc); }, 600000);
        const std::string held = ended ? savedCode(saved, row) : std::string();
        char extra[240];
        std::snprintf(extra, sizeof extra,
                      "(paste while the save ran: %s; file holds the cells' %s text; table holds the pasted cells "
                      "after the save: %s)",
                      duringSave ? "yes" : "no", !ended ? "(save did not end)" : held == before ? "old" : held == "PS1" ? "new" : "other",
                      cellText(handle, row + 1, kCodeColumn) == "PS2" ? "yes" : "no");
        print("paste during Save As", f, extra);
        fs::remove(saved, ec);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0);
        window.runUntil([&] { return settled(tc) && cellText(handle, row, kCodeColumn) == before; }, 120000);
    }
    {
        const int row = 11;
        const std::string before = cellText(handle, row, kCodeColumn);
        OpenInlineEditor(grid, kCodeColumn, row);
        OnInlineEditorKeyDown(grid, VK_END);
        for (char16_t c : std::u16string(u"U9")) OnInlineEditorChar(grid, c);
        OnInlineEditorKeyDown(grid, VK_RETURN);
        window.runUntil([&] { return settled(tc); }, 120000);
        const std::string edited = before + "U9";
        const bool duringSave = startSaveAsToAQuarter(window, tc, saved);
        double saveEndMs = -1;
        Clock::time_point t0 = Clock::now();
        Figures f = measure(
            window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
            [&] {
                if (saveEndMs < 0 && !tc->saveOperation) saveEndMs = msSince(t0);
                return cellText(handle, row, kCodeColumn) == before && settled(tc);
            },
            600000);
        const bool ended = window.runUntil([&] { return !tc->saveOperation && settled(tc); }, 600000);
        const std::string held = ended ? savedCode(saved, row) : std::string();
        char extra[240];
        std::snprintf(extra, sizeof extra,
                      "(undo of an edit made before the save, asked while it ran: %s; save ended after %.1f ms; file "
                      "holds the cell's %s text)",
                      duringSave ? "yes" : "no", saveEndMs,
                      !ended ? "(save did not end)" : held == edited ? "edited" : held == before ? "old" : "other");
        print("undo during Save As", f, extra);
        fs::remove(saved, ec);
    }
}

// ---- Memory after closing a long table's tab.

// The window's thread's time on a processor and waiting for one, from
// the system's scheduler figures (nanoseconds in /proc/thread-self/schedstat).
struct ThreadTimes {
    double runMs = 0;
    double waitMs = 0;
    ThreadTimes operator-(const ThreadTimes& o) const { return {runMs - o.runMs, waitMs - o.waitMs}; }
};

ThreadTimes windowThreadTimes() {
    std::ifstream in("/proc/thread-self/schedstat");
    double run = 0, wait = 0;
    in >> run >> wait;
    return {run / 1e6, wait / 1e6};
}

// The tab at `index` closed as its close button does, measured until `done`;
// the window's thread's times inside the close's handler go to `handler`.
Figures measureTabClose(Window& window, int index, ThreadTimes& handler, const std::function<bool()>& done) {
    return measure(
        window,
        [&] {
            const ThreadTimes start = windowThreadTimes();
            TabContainer_CloseTab(tabs(), index);
            handler = windowThreadTimes() - start;
        },
        done, 600000);
}

// Every tab's changes dropped, then the window closed and the application
// shut down.
void shutDownApplication() {
    for (int i = 0; i < TabContainer_GetTabCount(tabs()); ++i)
        if (TableControl* t = TabContainer_GetTable(tabs(), i)) t->modified = 0;
    SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
    App_Shutdown(App_RunMessageLoop());
}

// File > Open of `path` (into the active tab when it is empty, else a new
// one) until it is loaded with its indexes; the tab, or null.
TableControl* openTableThroughWindow(Window& window, const fs::path& path) {
    Headless_ScriptFileDialog(platform::ToUtf16(path.string()));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
    TableControl* tc = window.tc = GetActiveTableControl();
    return window.runUntil([&] { return tc->loadedData && !tc->loading && settled(tc); }, 1800000) ? tc : nullptr;
}

// The application started again with a small table (2,000 rows) in its
// first tab; that tab, or null (what failed is said under `action`'s name,
// and the application is shut down again).
TableControl* startWithSmallTable(Window& window, const fs::path& dir, const char* action) {
    const fs::path small = dir / "small.csv";
    {
        std::ofstream out(small, std::ios::binary);
        out << "id,name,amount\n";
        for (int r = 1; r <= 2000; ++r) out << r << ",name " << r << "," << r % 97 << "\n";
    }
    Headless_Reset();
    if (App_Start(nullptr, "", SW_SHOW, AppStartOptions{true}) != 0) {
        std::fprintf(g_out, "%s: the application did not start again\n", action);
        return nullptr;
    }
    Headless_PumpMessages();
    window.tc = GetActiveTableControl();
    TableControl* first = openTableThroughWindow(window, small);
    if (!first) {
        std::fprintf(g_out, "%s: the small table did not load\n", action);
        shutDownApplication();
    }
    return first;
}

// "close tab memory": the application started again with a small table
// (2,000 rows) in its first tab; the generated table opened through File >
// Open into a second tab, loaded with its indexes and used (Search All of a
// common code, Build Index (fuzzy) of the code column, Save As with its
// index cache entry); then that tab closed as its close button does. Timed
// until its paged store is gone from the disk and the resident memory has
// stopped falling (no fall of 4 MiB within 3 s). Printed: the resident
// memory before the long table was opened, after its load, before and after
// the close, the allocator's figures after it, the longest paint gap, and
// the handler of the close with its time on a processor and waiting for one.
void closeTabMemory(const fs::path& table, const fs::path& dir) {
    Window window;
    TableControl* first = startWithSmallTable(window, dir, "close tab memory");
    if (!first) return;
    auto shutDown = shutDownApplication;
    auto openTable = [&](const fs::path& path) { return openTableThroughWindow(window, path); };
    // The resident memory once the window has painted the small table a while.
    window.runUntil([start = Clock::now()] { return msSince(start) > 1000; }, 2000);
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    TableControl* second = openTable(table);
    const int secondIndex = TabContainer_GetTabCount(tabs()) - 1;
    if (!second || second == first || TabContainer_GetTable(tabs(), secondIndex) != second) {
        std::fprintf(g_out, "close tab memory: the long table did not load in a tab of its own\n");
        return shutDown();
    }
    const double loaded = tamborix::bench::processMemoryMiB("VmRSS:");
    // The table used as a user would before closing it (untimed): Search All
    // of a common code, Build Index (fuzzy) of the code column, and Save As
    // with its index cache entry.
    {
        ExcelGrid* grid = second->grid;
        OpenSearchBox(grid);
        SetSearchColumn(grid, kCodeColumn);
        TextField_SetText(grid->searchBox.searchInput, platform::ToUtf16(codeText(5)).c_str());
        SearchAll(grid);
        window.runUntil([&] { return grid->searchBox.searchResultsCount > 0 && !grid->searchBox.asyncSearchHandle &&
                                     !grid->searchBox.columnSearchOperation; }, 600000);
        CloseSearchBox(grid);
        Headless_ScriptMessageBox(IDYES);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_FUZZY_INDEX_FIRST + kCodeColumn, 0);
        window.runUntil([&] { return ss_has_hmt_index(second->client->handle, kCodeColumn) == 1 && settled(second); },
                        600000);
        char rootText[1024] = {};
        ss_cache_get_root_dir(second->client->handle, rootText, sizeof rootText);
        const fs::path cacheRoot = rootText;
        const fs::path saved = dir / "closed_table_saved.csv";
        const std::u16string savedWide = platform::ToUtf16(saved.string());
        second->modified = 1;
        Headless_ScriptFileDialog(savedWide);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_SAVE_AS, 0);
        window.runUntil([&] { return second->modified == 0 && second->filePath && savedWide == second->filePath &&
                                     settled(second) && cacheEntryWritten(cacheRoot); }, 1800000);
    }
    const double used = tamborix::bench::processMemoryMiB("VmRSS:");
    const int storesBefore = pagedStoreEntries(dir);
    window.tc = first;
    double lowest = loaded;
    Clock::time_point lastFall = Clock::now();
    ThreadTimes handlerTimes;
    Figures f = measureTabClose(
        window, secondIndex, handlerTimes,
        [&] {
            const double now = tamborix::bench::processMemoryMiB("VmRSS:");
            if (now < lowest - 4) {
                lowest = now;
                lastFall = Clock::now();
            }
            return pagedStoreEntries(dir) < storesBefore && msSince(lastFall) > 3000;
        });
    const double after = tamborix::bench::processMemoryMiB("VmRSS:");
    const struct mallinfo2 heap = mallinfo2();
    char extra[512];
    std::snprintf(extra, sizeof extra,
                  "(resident %.0f MiB before the table was opened, %.0f MiB after its load, %.0f MiB before the close, "
                  "%.0f MiB after the close: "
                  "%+.0f MiB, of it %.0f MiB anonymous and %.0f MiB of files; heap in use %.0f MiB, free kept %.0f MiB; "
                  "%d tab%s left; the handler ran %.1f ms, waited %.1f ms for a processor)",
                  before, loaded, used, after, after - before, tamborix::bench::processMemoryMiB("RssAnon:"),
                  tamborix::bench::processMemoryMiB("RssFile:"), static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0,
                  static_cast<double>(heap.fordblks) / 1048576.0, TabContainer_GetTabCount(tabs()),
                  TabContainer_GetTabCount(tabs()) == 1 ? "" : "s", handlerTimes.runMs, handlerTimes.waitMs);
    print("close tab memory", f, extra);
    shutDown();
}

// ---- Save As: its dialog, and the save with the index cache entry after it.

// Entries of the index cache go, so that the next save writes one.
void removeCacheEntries(const fs::path& cacheRoot) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cacheRoot, ec))
        if (entry.is_directory() && fs::exists(entry.path() / "meta.json")) fs::remove_all(entry.path(), ec);
}

// ---- A tab closed while its saved file's index cache entry is written.

// Bytes of the index cache entry being streamed below the cache's root (a
// file ".indexes.idx.XXXXXX" in a data file folder); -1 when none is.
long long streamedEntryBytes(const fs::path& root) {
    std::error_code ec;
    for (const auto& folder : fs::directory_iterator(root, ec)) {
        if (!folder.is_directory(ec)) continue;
        for (const auto& file : fs::directory_iterator(folder.path(), ec))
            if (file.path().filename().string().rfind(".indexes.idx.", 0) == 0)
                return static_cast<long long>(file.file_size(ec));
    }
    return -1;
}

// "close tab during cache entry": the application started again with a
// small table in its first tab; the generated table opened through File >
// Open into a second tab (loaded with its indexes), saved with Save As
// and, while the saved file's index cache entry is written after the save,
// that tab closed as its close button does. Timed: the close's handler on
// the window's thread (its time on a processor and waiting for one), at
// points of the entry's writing given by the share of its bytes written
// (the whole entry's size is learnt first from a Save As left to finish,
// whose tab is closed as the entry's "meta.json" appears; 100% is the flush
// of the written file). Afterwards (untimed) the cache is checked to hold no
// entry of the abandoned writing, and the file given up to be removed.
void closeTabDuringCacheEntry(const fs::path& table, const fs::path& dir) {
    Window window;
    TableControl* first = startWithSmallTable(window, dir, "close tab during cache entry");
    if (!first) return;
    auto shutDown = shutDownApplication;
    auto openTable = [&](const fs::path& path) { return openTableThroughWindow(window, path); };
    char rootText[1024] = {};
    ss_cache_get_root_dir(first->client->handle, rootText, sizeof rootText);
    const fs::path cacheRoot = rootText;
    const fs::path saved = dir / "saved_then_closed.csv";
    const std::u16string savedWide = platform::ToUtf16(saved.string());
    // Opens the long table in a second tab and saves it; answers the tab
    // once the save has ended (its index cache entry then being written).
    auto openAndSave = [&]() -> TableControl* {
        TableControl* tc = openTable(table);
        if (!tc || tc == first) return nullptr;
        removeCacheEntries(cacheRoot);
        tc->modified = 1;
        Headless_ScriptFileDialog(savedWide);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_SAVE_AS, 0);
        const bool ended = window.runUntil(
            [&] { return tc->modified == 0 && tc->filePath && savedWide == tc->filePath && settled(tc); }, 1800000);
        return ended ? tc : nullptr;
    };
    // The whole entry, written to its end.
    long long entryBytes = -1;
    {
        TableControl* tc = openAndSave();
        if (!tc) {
            std::fprintf(g_out, "close tab during cache entry: the long table did not load or save\n");
            return shutDown();
        }
        const auto t0 = Clock::now();
        window.runUntil([&] {
            entryBytes = std::max(entryBytes, streamedEntryBytes(cacheRoot));
            return cacheEntryWritten(cacheRoot);
        }, 1800000);
        std::fprintf(g_out, "RESULT index cache entry after the save %10.1f ms   (%.1f MB)\n", msSince(t0),
                     static_cast<double>(entryBytes) / 1e6);
        // Closed as soon as the entry's "meta.json" is there: its register
        // may still be being written.
        window.tc = first;
        ThreadTimes handlerTimes;
        Figures f = measureTabClose(window, TabContainer_GetTabCount(tabs()) - 1, handlerTimes, [] { return true; });
        char extra[160];
        std::snprintf(extra, sizeof extra, "(the handler ran %.1f ms, waited %.1f ms for a processor)",
                      handlerTimes.runMs, handlerTimes.waitMs);
        print("close tab as entry is done", f, extra);
    }
    for (const int percent : {1, 50, 100}) {
        TableControl* tc = openAndSave();
        if (!tc) {
            std::fprintf(g_out, "close tab during cache entry: the long table did not load or save\n");
            return shutDown();
        }
        const long long wanted = std::max(1LL, entryBytes * percent / 100);
        long long reached = -1;
        window.runUntil([&] {
            reached = streamedEntryBytes(cacheRoot);
            return reached >= wanted || cacheEntryWritten(cacheRoot);
        }, 1800000);
        const int index = TabContainer_GetTabCount(tabs()) - 1;
        window.tc = first;
        ThreadTimes handlerTimes;
        Figures f = measureTabClose(window, index, handlerTimes, [] { return true; });
        const bool finished = cacheEntryWritten(cacheRoot);
        // The file given up is removed in the background (untimed).
        const auto closed = Clock::now();
        window.runUntil([&] { return streamedEntryBytes(cacheRoot) < 0; }, 60000);
        const double removedMs = msSince(closed);
        char name[64];
        std::snprintf(name, sizeof name, "close tab at %d%% of entry", percent);
        char extra[320];
        std::snprintf(extra, sizeof extra,
                      "(%.1f of %.1f MB written as it closed%s; the handler ran %.1f ms, waited %.1f ms for a "
                      "processor; entry written: %s, file given up %s %.0f ms after the close)",
                      static_cast<double>(std::max(0LL, reached)) / 1e6, static_cast<double>(entryBytes) / 1e6,
                      finished && reached < wanted ? ", entry already finished" : "", handlerTimes.runMs,
                      handlerTimes.waitMs, cacheEntryWritten(cacheRoot) ? "yes" : "no",
                      streamedEntryBytes(cacheRoot) < 0 ? "gone" : "still there", removedMs);
        print(name, f, extra);
    }
    std::error_code ec;
    fs::remove(saved, ec);
    shutDown();
}

// The code column's filter box given `code` (or emptied when `code` is
// empty) and applied with Enter, as the user does; the filter row is shown
// first when `showRow`.
void typeCodeFilter(TableControl* tc, const std::string& code, bool showRow) {
    ExcelGrid* grid = tc->grid;
    if (showRow) {
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FILTERS, 0);
        Headless_PumpMessages();
    }
    grid->activeFilterColumn = kCodeColumn;
    Grid_OnKeyDown(grid, VK_END, tc->hwnd);
    for (int i = 0; i < 8; ++i) Grid_OnKeyDown(grid, VK_BACK, tc->hwnd);
    for (char c : code) Grid_OnChar(grid, static_cast<WCHAR>(c), tc->hwnd);
}

// ---- Column contents: a whole column selected by its header (the handler
// of a click on it) and cleared with the Delete key, then the toolbar's Undo;
// the same on the spare column, which holds nothing; the amount column's
// contents under a filter of one code; and the Delete of a column while a
// Save As runs. Each is timed until the grid shows its result with its
// status slots ended; the index rebuild an edit leaves is waited for,
// untimed, before the next. TAMBORIX_BENCH_ONLY="column contents" runs the
// load and these actions alone.

constexpr int kAmountColumnOfTable = 3;
constexpr int kSpareColumn = 5;

// The column selected by its header and the Delete key pressed.
void deleteColumnByHeader(TableControl* tc, int column) {
    SelectColumn(tc->grid, column);
    Grid_OnKeyDown(tc->grid, VK_DELETE, tc->hwnd);
}

void columnContentsActions(Window& window) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    const int last = grid->rowCount - 1;
    // The grid follows no edit or step of the history any more.
    const auto ended = [&] { return !grid->editOperation && !grid->historyStepOperation && tc->operationCount == 0; };
    const auto idle = [&] { return settled(tc) && ended(); };
    const auto text = [&](int row) { return cellText(handle, row, kAmountColumnOfTable); };
    const std::string firstAmount = text(1), lastAmount = text(last);
    window.runUntil(idle, 600000);
    char extra[200];
    // Each action timed until its result shows; the index rebuild it leaves
    // timed apart, as background work.
    const auto timed = [&](const char* name, const std::function<void()>& start, const std::function<bool()>& shown,
                           const std::string& note = {}) { timedWithBackground(window, name, start, ended, shown, idle, note); };
    std::snprintf(extra, sizeof extra, "(the amount column, %d rows)", grid->rowCount);
    timed("delete column contents", [&] { deleteColumnByHeader(tc, kAmountColumnOfTable); },
          [&] { return text(1).empty() && text(last).empty(); }, extra);
    timed("undo delete column contents", [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
          [&] { return text(1) == firstAmount && text(last) == lastAmount; });
    // Nothing shows a change: timed until the step is in the history (its
    // undo possible, no redo left) and the grid follows no work.
    timed("delete empty column contents", [&] { deleteColumnByHeader(tc, kSpareColumn); },
          [&] { return ss_can_undo(handle) == 1 && ss_can_redo(handle) == 0; }, "(the spare column, empty)");
    timed("undo delete empty column contents", [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
          [&] { return ss_can_redo(handle) == 1; });
    {
        // The rows of one code shown; the amount column selected by its
        // header (every shown row) and cleared.
        const std::string code = cellText(handle, 1, kCodeColumn);
        typeCodeFilter(tc, code, true);
        Grid_OnKeyDown(grid, VK_RETURN, tc->hwnd);
        window.runUntil([&] { return grid->filterActive && idle(); }, 1800000);
        const int shown = Grid_GetLogicalRowCount(grid);
        const int lastShown = Grid_LogicalToPhysicalRow(grid, shown - 1);
        const std::string hidden = text(2);
        const bool otherCode = cellText(handle, 2, kCodeColumn) != code;
        Figures d = measure(
            window, [&] { deleteColumnByHeader(tc, kAmountColumnOfTable); },
            [&] { return ended() && text(1).empty() && text(lastShown).empty(); }, 1800000);
        std::snprintf(extra, sizeof extra, "(\"%s\": %d rows shown; a hidden row's amount %s)", code.c_str(), shown,
                      !otherCode ? "(row 2 shown too)" : text(2) == hidden ? "kept" : "LOST");
        print("delete column contents under filter", d, extra);
        Figures rest = measure(window, [] {}, idle, 1800000);
        print("  background work", rest, "(until the index rebuild it left ended)");
        timed("undo delete under filter", [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
              [&] { return text(1) == firstAmount; });
        typeCodeFilter(tc, "", false);
        Grid_OnKeyDown(grid, VK_RETURN, tc->hwnd);
        window.runUntil([&] { return !grid->filterActive && idle(); }, 1800000);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FILTERS, 0);
        grid->activeFilterColumn = -1;
        Headless_PumpMessages();
    }
    {
        // The Delete of 1,000 cells and of a whole column a quarter into a
        // Save As: timed until the grid has made, queued or refused it.
        const fs::path saved = fs::temp_directory_path() / "saved_during_delete.csv";
        std::error_code ec;
        for (const bool column : {false, true}) {
            const bool duringSave = startSaveAsToAQuarter(window, tc, saved);
            const int64_t changesBefore = tc->changeCount;
            Figures d = measure(
                window,
                [&] {
                    if (column) {
                        deleteColumnByHeader(tc, kAmountColumnOfTable);
                        return;
                    }
                    BeginMultiSelection(grid, kAmountColumnOfTable, 1);
                    UpdateMultiSelection(grid, kAmountColumnOfTable, 1000);
                    EndMultiSelection(grid);
                    Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);
                },
                [&] { return !grid->editOperation && (text(1).empty() || !tc->saveOperation || tc->changeCount == changesBefore); },
                1800000);
            const bool cleared = text(1).empty();
            window.runUntil([&] { return !tc->saveOperation && idle(); }, 1800000);
            std::snprintf(extra, sizeof extra, "(while the save ran: %s; %s; after the save: %s)",
                          duringSave ? "yes" : "no", cleared ? "cleared at once" : "not cleared at once",
                          text(1).empty() ? "cleared" : "kept");
            print(column ? "delete column during Save As" : "delete 1,000 cells during Save As", d, extra);
            fs::remove(saved, ec);
            if (text(1).empty()) {
                SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0);
                window.runUntil([&] { return idle() && text(1) == firstAmount; }, 1800000);
            }
        }
    }
}

// ---- Whole columns: Replace All where every cell of the grade column
// matches, the contents of two columns deleted, and a column header dragged
// and dropped after another, each with the toolbar's Undo, and one column
// cleared three times with an undo after each. Each is timed until the grid
// shows its result with its status slots ended; the index rebuild it leaves
// is waited for, untimed, before the next.
// TAMBORIX_BENCH_ONLY="whole columns" runs the load and these actions alone.

constexpr int kGradeColumn = 6;
constexpr int kNoteColumnOfTable = 4;

// The header of `column` pressed, dragged past the move threshold and over
// the header of `position`, and released there, through the grid's handlers.
void dragColumnHeader(TableControl* tc, int column, int position) {
    ExcelGrid* grid = tc->grid;
    const auto centre = [&](int c) {
        return static_cast<float>(grid->rowHeaderWidth - grid->scrollX + Grid_ColumnLeft(grid, c) + grid->columns[c].width / 2);
    };
    const float y = grid->headerTop + grid->columnHeaderHeight / 2;
    Headless_KeyDown(VK_LBUTTON);
    Headless_PumpMessages();
    Grid_OnMouseDown(grid, centre(column), y);
    Grid_OnMouseMove(grid, centre(column) + 10, y, tc->hwnd);
    Grid_OnMouseMove(grid, centre(position), y, tc->hwnd);
    OnColumnHeaderClick(grid, centre(position), y);
    Headless_KeyUp(VK_LBUTTON);
    Headless_PumpMessages();
}

// The one-minute load average, printed beside CPU figures.
double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The yardstick of Replace All of a whole column: the table's UPDATE of the
// same column in DuckDB (its node package, 4 threads), through the script
// support/duckdb_update.js, with the package's folder from
// TAMBORIX_YARDSTICK_DIR (default /var/tmp/yardstick); its time beside ours
// (`oursMs`). Says so when the package is not there.
void duckdbYardstick(const std::string& csv, const char* column, const char* find, const char* replacement,
                     double oursMs) {
    const char* dirText = std::getenv("TAMBORIX_YARDSTICK_DIR");
    const fs::path dir = dirText && *dirText ? dirText : "/var/tmp/yardstick";
    const fs::path script = fs::path(TAMBORIX_BENCH_SUPPORT_DIR) / "duckdb_update.js";
    std::error_code ec;
    if (!fs::exists(dir / "node_modules" / "@duckdb" / "node-api", ec) || !fs::exists(script, ec) || csv.empty()) {
        std::fprintf(g_out, "RESULT yardstick DuckDB UPDATE   missing (%s)\n",
                     csv.empty()                ? "the table's file is not known"
                     : !fs::exists(script, ec) ? ("no script " + script.string()).c_str()
                                                : ("no @duckdb/node-api below " + dir.string()).c_str());
        std::fflush(g_out);
        return;
    }
    const auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    const std::string command = "node " + quoted(script.string()) + " " + quoted(dir.string()) + " " + quoted(csv) + " " +
                                quoted(column) + " " + quoted(find) + " " + quoted(replacement) + " 4 2>&1";
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) output += line;
        ::pclose(pipe);
    }
    double loadMs = -1, updateMs = -1, cpuMs = -1;
    long rows = -1;
    if (std::sscanf(output.c_str(), "load_ms %lf update_ms %lf rows %ld cpu_ms %lf", &loadMs, &updateMs, &rows, &cpuMs) != 4) {
        while (!output.empty() && output.back() == '\n') output.pop_back();
        std::fprintf(g_out, "RESULT yardstick DuckDB UPDATE   missing (%s)\n", output.c_str());
    } else {
        std::fprintf(g_out,
                     "RESULT yardstick DuckDB UPDATE %10.1f ms   CPU %.1f ms, %ld rows, 4 threads (its load %.1f ms; load %.1f); "
                     "replace all every row %.1f ms = %.2fx\n",
                     updateMs, cpuMs, rows, loadMs, loadAverage(), oursMs, updateMs > 0 ? oursMs / updateMs : 0.0);
    }
    std::fflush(g_out);
}

void wholeColumnActions(Window& window) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    const int last = grid->rowCount - 1;
    // The grid follows no change and has none queued.
    const auto ended = [&] {
        return !grid->editOperation && !grid->historyStepOperation && !grid->replaceBox.replaceOperation &&
               grid->queuedSteps.empty() && tc->operationCount == 0;
    };
    const auto idle = [&] { return settled(tc) && ended(); };
    const auto text = [&](int row, int column) { return cellText(handle, row, column); };
    window.runUntil(idle, 1800000);
    const auto timed = [&](const char* name, const std::function<void()>& start, const std::function<bool()>& shown,
                           const std::string& note = {}) { timedWithBackground(window, name, start, ended, shown, idle, note); };
    char extra[200];
    {
        const std::string first = text(1, kGradeColumn), lastGrade = text(last, kGradeColumn);
        std::string replacedFirst = first, replacedLast = lastGrade;
        std::replace(replacedFirst.begin(), replacedFirst.end(), 'C', 'X');
        std::replace(replacedLast.begin(), replacedLast.end(), 'C', 'X');
        SetSingleSelection(grid, kGradeColumn, 1);
        OpenReplaceBox(grid);
        LayoutReplaceBox(grid, 1200, 800);
        TextField_SetText(grid->replaceBox.findInput, u"C");
        TextField_SetText(grid->replaceBox.replaceInput, u"X");
        std::snprintf(extra, sizeof extra, "(\"C\" by \"X\" in the grade column, every one of %d rows)", last);
        // Each step with the process's CPU (user + system, every thread)
        // beside its time, and the same for the index upkeep after it.
        double replaceMs = -1;
        const auto timedCpu = [&](const char* name, const std::function<void()>& start, const std::function<bool()>& shown,
                                  const std::string& note = {}) {
            const double cpu = tamborix::bench::processCpuSeconds();
            Figures f = measure(window, start, [&] { return ended() && shown(); }, 1800000);
            const double stepCpu = tamborix::bench::processCpuSeconds();
            char cpuNote[120];
            std::snprintf(cpuNote, sizeof cpuNote, "   CPU %.1f ms (load %.1f)", (stepCpu - cpu) * 1000.0, loadAverage());
            print(name, f, note + cpuNote);
            Figures rest = measure(window, [] {}, idle, 1800000);
            std::snprintf(cpuNote, sizeof cpuNote, "(until the index rebuild it left ended)   CPU %.1f ms",
                          (tamborix::bench::processCpuSeconds() - stepCpu) * 1000.0);
            print("  background work", rest, cpuNote);
            return f.ms;
        };
        // Ends too when the window took nothing on (no count, nothing running).
        replaceMs = timedCpu("replace all every row", [&] { PerformReplaceAll(grid); },
                             [&] {
                                 return grid->replaceBox.replacedCount <= 0 ||
                                        (text(1, kGradeColumn) == replacedFirst && text(last, kGradeColumn) == replacedLast);
                             },
                             extra);
        const bool replaced = text(1, kGradeColumn) == replacedFirst;
        std::fprintf(g_out, "  (%d cells replaced)\n", grid->replaceBox.replacedCount);
        if (!replaced) {
            // What the window said instead: its notice, its last message box.
            const auto& boxes = Headless_MessageBoxes();
            std::fprintf(g_out, "  (not replaced; notice \"%s\"; last message box \"%s\")\n",
                         platform::ToUtf8(grid->statusNotice).c_str(),
                         boxes.empty() ? "" : platform::ToUtf8(boxes.back().text).c_str());
        }
        std::fflush(g_out);
        CloseReplaceBox(grid);
        window.runUntil(idle, 1800000);
        if (replaced) {
            timedCpu("undo replace all every row", [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
                     [&] { return text(1, kGradeColumn) == first && text(last, kGradeColumn) == lastGrade; });
            timedCpu("redo replace all every row", [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_REDO, 0); },
                     [&] { return text(1, kGradeColumn) == replacedFirst && text(last, kGradeColumn) == replacedLast; });
            // Back as the table was, untimed, for the actions after.
            SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0);
            window.runUntil([&] { return idle() && text(1, kGradeColumn) == first; }, 1800000);
        }
        // The yardstick, in the same minutes: the same table's UPDATE of the
        // same column in DuckDB (4 threads), where its package is installed.
        duckdbYardstick(tc->filePath ? platform::ToUtf8(tc->filePath) : std::string(), "grade", "C", "X", replaceMs);
    }
    {
        const std::string amount = text(1, kAmountColumnOfTable), note = text(last, kNoteColumnOfTable);
        std::snprintf(extra, sizeof extra, "(the amount and note columns, %d rows, selected as one range)", grid->rowCount);
        timed("delete two columns contents",
              [&] {
                  BeginMultiSelection(grid, kAmountColumnOfTable, 0);
                  UpdateMultiSelection(grid, kNoteColumnOfTable, last);
                  EndMultiSelection(grid);
                  Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);
              },
              [&] { return text(1, kAmountColumnOfTable).empty() && text(last, kNoteColumnOfTable).empty(); }, extra);
        timed("undo delete two columns contents", [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
              [&] { return text(1, kAmountColumnOfTable) == amount && text(last, kNoteColumnOfTable) == note; });
    }
    {
        // The code column dropped on the note column's header: it goes to
        // the note's place, the two between shift left.
        const std::string code = text(1, kCodeColumn), amount = text(1, kAmountColumnOfTable);
        timed("move column", [&] { dragColumnHeader(tc, kCodeColumn, kNoteColumnOfTable); },
              [&] { return text(1, kNoteColumnOfTable) == code && text(1, kCodeColumn) == amount; },
              "(the code column's header dropped on the note column's)");
        timed("undo move column", [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
              [&] { return text(1, kCodeColumn) == code && text(1, kAmountColumnOfTable) == amount; });
    }
    {
        // The amount column selected by its header and cleared three times,
        // each clear undone before the next (the next clear drops the undone
        // one from the history). Kept: the resident memory once the clear
        // and the work it left ended, over what the process held before the
        // first clear.
        const std::string first = text(1, kAmountColumnOfTable), lastAmount = text(last, kAmountColumnOfTable);
        const double base = tamborix::bench::processMemoryMiB("VmRSS:");
        for (int round = 1; round <= 3; ++round) {
            char name[64];
            std::snprintf(name, sizeof name, "clear column %d of 3", round);
            Figures f = measure(
                window, [&] { deleteColumnByHeader(tc, kAmountColumnOfTable); },
                [&] { return ended() && text(1, kAmountColumnOfTable).empty() && text(last, kAmountColumnOfTable).empty(); });
            Figures rest = measure(window, [] {}, idle, 1800000);
            std::snprintf(extra, sizeof extra, "(the amount column, %d rows; kept %+.1f MiB)", grid->rowCount,
                          tamborix::bench::processMemoryMiB("VmRSS:") - base);
            print(name, f, extra);
            print("  background work", rest, "(until the index rebuild it left ended)");
            std::snprintf(name, sizeof name, "undo clear column %d of 3", round);
            timed(name, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
                  [&] { return text(1, kAmountColumnOfTable) == first && text(last, kAmountColumnOfTable) == lastAmount; });
        }
    }
}

// File > Save As answered with `path` (nullopt cancels the dialog).
void chooseSaveAs(std::optional<std::u16string> path) {
    Headless_ScriptFileDialog(std::move(path));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_SAVE_AS, 0);
}

// "open Save As dialog": File > Save As until its dialog is shown and
// answered Cancel (the headless dialog answers at once, so the handler is
// what the window's thread does around the dialog). "Save As rows shown
// question": with a filter applied, Save As to a new file until the question
// "Only the rows shown will be saved: N of M rows" is asked and answered
// Cancel. "Save As with index cache entry": Save As to a new file, from the
// command to the end of the index cache entry of the saved file; its paint
// gap spans both. Afterwards (untimed) the file's lines and the entry are
// checked.
void saveAsDialogAndCacheEntry(Window& window, TableControl* tc, const fs::path& dir, const fs::path& cacheRoot) {
    ExcelGrid* grid = tc->grid;
    const size_t dialogsBefore = Headless_FileDialogs().size();
    Figures open = measure(window, [&] { chooseSaveAs(std::nullopt); }, [] { return true; });
    char extra[200];
    std::snprintf(extra, sizeof extra, "(dialog shown: %s)", Headless_FileDialogs().size() > dialogsBefore ? "yes" : "no");
    print("open Save As dialog", open, extra);

    std::error_code ec;
    const fs::path saved = dir / "saved_with_cache_entry.csv";
    const std::u16string savedWide = platform::ToUtf16(saved.string());
    const std::string code = codeText(17);
    typeCodeFilter(tc, code, true);
    Grid_OnKeyDown(grid, VK_RETURN, tc->hwnd);
    window.runUntil([&] { return grid->filterActive && settled(tc); }, 600000);
    const size_t boxesBefore = Headless_MessageBoxes().size();
    Headless_ScriptMessageBox(IDCANCEL);
    Figures question = measure(window, [&] { chooseSaveAs(savedWide); }, [] { return true; });
    const bool asked = Headless_MessageBoxes().size() > boxesBefore;
    std::snprintf(extra, sizeof extra, "(\"%s\" shown; asked: %s; file written: %s)", code.c_str(), asked ? "yes" : "no",
                  fs::exists(saved, ec) ? "yes" : "no");
    print("Save As rows shown question", question, extra);
    typeCodeFilter(tc, "", false);
    Grid_OnKeyDown(grid, VK_RETURN, tc->hwnd);
    window.runUntil([&] { return !grid->filterActive && settled(tc); }, 600000);
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_TOGGLE_FILTERS, 0);
    grid->activeFilterColumn = -1;
    Headless_PumpMessages();

    removeCacheEntries(cacheRoot);
    tc->modified = 1;
    double savedMs = -1;
    const auto t0 = Clock::now();
    Figures f = measure(
        window, [&] { chooseSaveAs(savedWide); },
        [&] {
            if (savedMs < 0 && tc->modified == 0 && tc->filePath && savedWide == tc->filePath && settled(tc))
                savedMs = msSince(t0);
            return savedMs >= 0 && cacheEntryWritten(cacheRoot);
        },
        1800000);
    std::snprintf(extra, sizeof extra, "(%.1f MB, %ld lines; save ended after %.1f ms; index cache entry written: %s)",
                  static_cast<double>(fs::file_size(saved, ec)) / 1e6, lineCount(saved), savedMs,
                  cacheEntryWritten(cacheRoot) ? "yes" : "no");
    print("Save As with index cache entry", f, extra);
    fs::remove(saved, ec);
}

// Removes the run's folder. The engine's background threads (a closed
// table's store removal, an index cache entry written after the last save)
// may still be writing below it as the run ends, so the removal is tried
// again until the folder is gone or a few seconds have passed.
void removeRunFolder(const fs::path& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!fs::exists(dir, ec)) return;
        usleep(50000);
    }
    std::fprintf(g_out, "the run's folder %s could not be removed\n", dir.c_str());
}

// ---- large edits: made, undone and redone while the window paints

// A paste of 150,000 rows x 2 cells into the code column and the next one
// ("paste of 300,000 cells", until the last pasted cell shows and the
// background work after it ended), its undo and redo through the main
// window's commands, the same cells selected and deleted with the Delete
// key and that undone; then the date column's date-format change through
// its header menu, its undo and its redo (largeEditDateFormat).
void largeEditDateFormat(Window& window);

void largeEditActions(Window& window) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    constexpr int kRows = 150000;
    auto textAt = [&](int row, int column) { return idCellAt(handle, row, column); };
    const std::string lastBefore = textAt(kRows, kCodeColumn);
    std::u16string text;
    for (int r = 0; r < kRows; ++r) text += u"PL" + platform::ToUtf16(std::to_string(r)) + u"\t" + platform::ToUtf16(std::to_string(r % 977)) + u".5\r\n";
    const std::string lastPasted = "PL" + std::to_string(kRows - 1);
    auto shown = [&](const std::string& last) { return settled(tc) && !grid->editOperation && textAt(kRows, kCodeColumn) == last; };
    // The text is on the clipboard before the user's Ctrl+V.
    TextEdit_PutClipboard(tc->hwnd, text.c_str(), static_cast<int>(text.size()));
    Figures f = measure(
        window,
        [&] {
            SetSingleSelection(grid, kCodeColumn, 1);
            PasteCells(grid, tc->hwnd);
        },
        [&] { return shown(lastPasted); }, 600000);
    print("paste of 300,000 cells", f, "(until shown and its background work ended)");
    Figures u = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); }, [&] { return shown(lastBefore); },
        600000);
    print("undo paste of 300,000", u);
    Figures r = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_REDO, 0); }, [&] { return shown(lastPasted); },
        600000);
    print("redo paste of 300,000", r);

    // The same cells selected and deleted with the Delete key.
    BeginMultiSelection(grid, kCodeColumn, 1);
    UpdateMultiSelection(grid, kCodeColumn + 1, kRows);
    EndMultiSelection(grid);
    Figures d = measure(
        window, [&] { Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd); }, [&] { return shown(""); }, 600000);
    print("delete 300,000 cells", d, "(the Delete key on the selection)");
    Figures du = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); }, [&] { return shown(lastPasted); },
        600000);
    print("undo delete 300,000 cells", du);
    // The table as it was, untimed.
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0);
    window.runUntil([&] { return shown(lastBefore); }, 600000);

    largeEditDateFormat(window);
}

// "date format change": "dd.MM.yyyy" chosen in the date column's header
// menu (its "Date Format" submenu), until the first date shows with it and
// the change's status slot ended; then the toolbar's Undo and Redo of it.
void largeEditDateFormat(Window& window) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    constexpr int kDateColumn = 1;
    const std::string before = cellText(handle, 1, kDateColumn);
    auto choose = [&] {
        OpenColumnHeaderContextMenu(grid, 200, 40, kDateColumn, grid->hwnd);
        const ContextMenu& menu = grid->contextMenu;
        float y = menu.menuY;
        for (int i = 0; i < 4; ++i) y += menu.items[i].isSeparator ? grid->dpiScale : menu.itemHeight;
        ContextMenu_OnMouseMove(grid, menu.menuX + menu.menuWidth / 2, y + menu.itemHeight / 2);
        Headless_AdvanceClock(300);  // past the opening click's guard time
        // "dd.MM.yyyy" is the submenu's second format.
        OnContextMenuClick(grid, menu.submenuX + 50, menu.submenuY + 1.5f * menu.itemHeight, grid->hwnd);
    };
    auto idle = [&] { return settled(tc) && !grid->editOperation && !grid->historyStepOperation; };
    std::string after;
    Figures c = measure(window, choose, [&] {
        if (!idle()) return false;
        after = cellText(handle, 1, kDateColumn);
        return after != before;
    }, 600000);
    print("date format change", c, "(" + before + " shows as " + after + ")");
    Figures u = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
        [&] { return idle() && cellText(handle, 1, kDateColumn) == before; }, 600000);
    print("undo date format change", u);
    Figures r = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_REDO, 0); },
        [&] { return idle() && cellText(handle, 1, kDateColumn) == after; }, 600000);
    print("redo date format change", r);
}

// The code column's text at a row, read through the C interface.
std::string codeCellAt(SS_Spreadsheet* handle, int row) {
    SS_Range range{row, kCodeColumn, row, kCodeColumn};
    SS_CellValue value{};
    int32_t count = 0;
    ss_get_range_values(handle, &range, &value, 1, &count);
    return std::string(count == 1 ? value.text : "");
}

// Build Index (fuzzy) of the code column through the main window's
// command, then Replace All of one code in it through the replace box and
// the undo of the Replace All; answers the first replaced row.
int fuzzyIndexAndReplaceAll(Window& window, long rows) {
    TableControl* tc = window.tc;
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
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
    auto codeAt = [&](int row) { return codeCellAt(handle, row); };
    int replacedRow = 1;
    while (replacedRow < rows && codeAt(replacedRow) != "RPL") ++replacedRow;
    Figures u = measure(
        window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_UNDO, 0); },
        [&] { return settled(tc) && codeAt(static_cast<int>(replacedRow)) == replaced; }, 120000);
    print("undo Replace All", u);
    return replacedRow;
}

// The fuzzy index build, Replace All with its undo and redo, and the row
// edits after them (measureRedoAndRowEdits and on).
void replaceAndRowEdits(Window& window, long rows) {
    SS_Spreadsheet* handle = window.tc->client->handle;
    const int replacedRow = fuzzyIndexAndReplaceAll(window, rows);
    measureRedoAndRowEdits(window, replacedRow, [&](int row) { return codeCellAt(handle, row); });
    measureRowEditsNearStart(window);
    deleteSelectedRowsNearEnd(window);
}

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
    // TAMBORIX_BENCH_ONLY="exit with saving": that action alone (a long
    // table's whole run takes long).
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "exit with saving") {
        exitWithSaving(table);
        Headless_Reset();
        removeRunFolder(dir);
        return 0;
    }
    // TAMBORIX_BENCH_ONLY="exit without saving": that action alone.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "exit without saving") {
        exitWithoutSaving(table);
        Headless_Reset();
        removeRunFolder(dir);
        return 0;
    }
    // TAMBORIX_BENCH_ONLY="close tab during cache entry": that action alone.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "close tab during cache entry") {
        closeTabDuringCacheEntry(table, dir);
        Headless_Reset();
        removeRunFolder(dir);
        return 0;
    }
    // TAMBORIX_BENCH_ONLY="close tab memory": that action alone.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "close tab memory") {
        closeTabMemory(table, dir);
        Headless_Reset();
        removeRunFolder(dir);
        return 0;
    }
    Headless_Reset();
    if (App_Start(nullptr, "", SW_SHOW, AppStartOptions{true}) != 0) return 1;
    Headless_PumpMessages();
    Window window;
    window.tc = GetActiveTableControl();

    // File > Open, loaded with its indexes as the window loads it; the
    // window paints all along.
    const auto loadStart = Clock::now();
    window.longestGapMs = 0;
    window.lastPaintEnd = loadStart;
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
    std::fprintf(g_out,
                 "RESULT load with indexes       %10.1f ms   resident %.0f MiB   longest paint gap %9.1f ms   used range to "
                 "row %d, column %d\n",
                 msSince(loadStart), tamborix::bench::processMemoryMiB("VmRSS:"), window.longestGapMs, used.end_row,
                 used.end_col);
    // TAMBORIX_BENCH_ONLY="search": the search box's actions alone.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "search") {
        searchBoxActions(window, tc);
        searchNoteActions(window, tc, rows);
        searchAllProgress(window, tc);
        tc->modified = 0;
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        App_Shutdown(App_RunMessageLoop());
        Headless_Reset();
        removeRunFolder(dir);
        return 0;
    }
    // TAMBORIX_BENCH_ONLY="row set edits": those actions alone, after the load.
    // The application closed without saving and the run's folder removed,
    // after actions run alone.
    const auto endAlone = [&] {
        tc->modified = 0;
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        App_Shutdown(App_RunMessageLoop());
        Headless_Reset();
        removeRunFolder(dir);
        return 0;
    };
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "row set edits") {
        rowSetEdits(window);
        return endAlone();
    }
    // TAMBORIX_BENCH_ONLY="replace all": Build Index (fuzzy) of the code
    // column, Replace All of one code in it, its undo and its redo alone.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "replace all") {
        const int replacedRow = fuzzyIndexAndReplaceAll(window, rows);
        Figures redo = measure(
            window, [&] { SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_REDO, 0); },
            [&] { return settled(tc) && codeCellAt(handle, replacedRow) == "RPL"; }, 120000);
        print("redo Replace All", redo);
        return endAlone();
    }
    // TAMBORIX_BENCH_ONLY="replace and rows": the fuzzy index build, Replace
    // All with its undo and redo, and the row edits after them, alone.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "replace and rows") {
        replaceAndRowEdits(window, rows);
        return endAlone();
    }
    char rootText[1024] = {};
    ss_cache_get_root_dir(handle, rootText, sizeof rootText);
    const fs::path cacheRoot = rootText;
    // Entries of the index cache (the folders with a "meta.json"; the paged
    // table's own files live below the same root) go, so that the save writes one.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cacheRoot, ec))
        if (entry.is_directory() && fs::exists(entry.path() / "meta.json")) fs::remove_all(entry.path(), ec);

    // TAMBORIX_BENCH_ONLY="column contents": a column's contents deleted and
    // undone (columnContentsActions) alone, after the load.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "column contents") {
        columnContentsActions(window);
        return endAlone();
    }
    // TAMBORIX_BENCH_ONLY="whole columns": the writes over whole columns alone.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "whole columns") {
        wholeColumnActions(window);
        return endAlone();
    }
    // TAMBORIX_BENCH_ONLY="column edits": the column header menu's edits alone.
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "column edits") {
        columnHeaderMenuEdits(window);
        Headless_Reset();
        removeRunFolder(dir);
        return 0;
    }
    // Large edits (largeEditActions); TAMBORIX_BENCH_ONLY="large edits": they alone.
    {
        const char* only = std::getenv("TAMBORIX_BENCH_ONLY");
        const bool alone = only && std::string(only) == "large edits";
        largeEditActions(window);
        if (alone) {
            tc->modified = 0;
            SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
            App_Shutdown(App_RunMessageLoop());
            Headless_Reset();
            removeRunFolder(dir);
            return 0;
        }
    }
    // Save As: its dialog, and the save with its index cache entry.
    saveAsDialogAndCacheEntry(window, tc, dir, cacheRoot);
    if (const char* only = std::getenv("TAMBORIX_BENCH_ONLY"); only && std::string(only) == "save as") {
        tc->modified = 0;
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        App_Shutdown(App_RunMessageLoop());
        exitWithSaving(table);
        Headless_Reset();
        removeRunFolder(dir);
        return 0;
    }

    formulaRowActions(window, tc, table);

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
    saveWriteActions(window, tc, dir);

    // A paste of 2 x 2 cells into the code column and the next one.
    {
        const int row = 5;
        const std::u16string text = u"PA1\t11.5\r\nPA2\t12.5\r\n";
        Figures f = measure(
            window,
            [&] { pasteText(tc, row, text); },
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
    filterAfterEditsAndClear(window, tc, filterCode);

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

    // The same exact search while the index cache refresh after a save runs:
    // the save (Save As to a new file) ends first, then the search starts at
    // once, the refresh still writing every column's indexes.
    {
        for (const auto& entry : fs::directory_iterator(cacheRoot, ec))
            if (entry.is_directory() && fs::exists(entry.path() / "meta.json")) fs::remove_all(entry.path(), ec);
        const fs::path saved = dir / "refreshed.csv";
        const std::u16string savedWide = platform::ToUtf16(saved.string());
        tc->modified = 1;
        Headless_ScriptFileDialog(savedWide);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_SAVE_AS, 0);
        const bool savedOk = window.runUntil(
            [&] { return tc->modified == 0 && tc->filePath && savedWide == tc->filePath && settled(tc); }, 600000);
        const bool refreshingBefore = !cacheEntryWritten(cacheRoot);
        OpenSearchBox(grid);
        SetSearchColumn(grid, kCodeColumn);
        ClearSearchResults(grid);
        TextField_SetText(grid->searchBox.searchInput, platform::ToUtf16(kRareCode).c_str());
        Figures f = measure(
            window, [&] { PerformSearch(grid); },
            [&] { return grid->searchBox.searchResultsCount > 0 && !grid->searchBox.asyncSearchHandle; }, 600000);
        const bool refreshingAfter = !cacheEntryWritten(cacheRoot);
        char extra[160];
        std::snprintf(extra, sizeof extra, "(%d hits; %s; refresh running at its start: %s, at its end: %s)",
                      grid->searchBox.searchResultsCount, savedOk ? "saved" : "the save did not end",
                      refreshingBefore ? "yes" : "no", refreshingAfter ? "yes" : "no");
        print("exact search during cache refresh", f, extra);
        CloseSearchBox(grid);
        Headless_PumpMessages();
        // The refresh ends before the next action, untimed.
        if (!window.runUntil([&] { return cacheEntryWritten(cacheRoot); }, 600000))
            std::fprintf(g_out, "the index cache refresh did not end\n");
        // The saved file is the table's own file from here on (the whole
        // column yardstick reads it): it goes with the run's folder.
    }

    searchBoxActions(window, tc);

    // Searches of the distinct note column and Search All's progress.
    searchNoteActions(window, tc, rows);
    searchAllProgress(window, tc);

    // Build Index (fuzzy) of the code column, Replace All of one code in it,
    // its undo and redo, and the row edits after them.
    replaceAndRowEdits(window, rows);

    // Writes over whole columns, and a column move, each undone.
    wholeColumnActions(window);

    // Column edits through the column header menu, and the undo of a delete.
    columnHeaderMenuEdits(window);

    // Rows picked by their headers and deleted with Delete Selected Rows,
    // and the toolbar's Undo and Redo of it: rows 5-8 and rows 2 to 500,001.
    rowSetEdits(window);

    // A column's contents deleted with the Delete key and undone.
    columnContentsActions(window);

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

    closeTabAndExit(window, table, dir);
    exitWithSaving(table);

    // Memory after closing a long table's tab, in the application started again.
    closeTabMemory(table, dir);

    Headless_Reset();
    removeRunFolder(dir);
    return 0;
}
