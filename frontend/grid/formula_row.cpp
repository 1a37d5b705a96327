/*
 * Keeps a two-line band near the foot of the grid, a function name above its result for each
 * column, and calculates the results on a worker thread. FormulaRow_SetFormula hands the formula
 * to the engine and queues a job; the worker calculates it and posts a message, and
 * FormulaRow_OnCalculated copies the engine's cached result into the grid. Jobs cross between the
 * threads under one mutex, while the worker leaves the grid's texts, flags and selection alone.
 * FormulaRow_RecalculateAll marks results out of date, and FormulaRow_AfterEdits queues those a
 * running edit held back. The worker keeps the engine handle, so FormulaRow_StopCalculations must
 * run before that engine goes away.
 */
#include "grid/formula_row.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grid/grid_input.h"
#include "grid/structure_edits.h"
#include "grid/text_edit.h"
#include "panels/formula_panel.h"
#include "platform/dialogs.h"
#include "platform/input.h"
#include "platform/messages.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"

namespace {

// Together with the terminating zero this fills a buffer of kResultBuffer, 512 bytes, which
// ShowColumnFormula uses to read a formula back.
constexpr int kFormulaBytes = 511;
constexpr int kResultBuffer = 512;
constexpr size_t kNameUnits = 63;

// The columns the band works on: the grid's, within the per-column arrays.
int Columns(const ExcelGrid* grid) { return std::clamp(grid->colCount, 0, kFormulaRowColumns); }

// GetKeyState sets the high bit of its SHORT for a key that is down, which makes the value
// negative.
bool KeyHeld(int vk) { return GetKeyState(vk) < 0; }

// The band changed: the main window and the grid's own window repaint.
void Invalidate(ExcelGrid* grid) {
    InvalidateMainWindow();
    Grid_InvalidateWindow(grid);
}

// The slot owns its array and frees it with delete[], so a text put there must be a fresh copy and
// never a borrowed pointer.
void Replace(WCHAR** slot, const std::u16string& text) {
    delete[] *slot;
    *slot = TextEdit_Duplicate(text);
}

void Box(const std::u16string& text, const WCHAR* caption, UINT type) {
    MessageBoxW(g_mainWindowHwnd, text.c_str(), caption, type);
}

// The engine's last error, or the fallback when it has none.
std::u16string LastError(SS_Spreadsheet* handle, const char* fallback) {
    // An empty message counts as none, so the user never sees a blank box.
    const char* error = handle ? ss_get_last_error(handle) : nullptr;
    return platform::ToUtf16(error && error[0] ? error : fallback);
}

// Edges from top to bottom: names lie between top and middle, results between middle and bottom.
struct BandGeometry {
    float top, middle, bottom;
};

// Measures upwards from the bottom of the view, leaving 2 units free. A view of 600 with a docked
// panel of 100, a scroll bar of 16 and lines of 20 gives bottom 482, middle 462 and top 442. A
// height of zero or less stands for the one stored in the grid.
BandGeometry Band(const ExcelGrid* grid, float viewHeight) {
    if (viewHeight <= 0) viewHeight = grid->formulaPanelViewHeight;
    float bottom = viewHeight - grid->dockedPanelHeight - grid->scrollbarSize - 2;
    float h = grid->formulaLineHeight;
    return {bottom - 2 * h, bottom - h, bottom};
}

// The function name shown in the upper line: after a leading "=", up to the
// first "(", at most 63 units, ASCII letters upper-cased.
std::u16string FunctionName(const std::u16string& formula) {
    // "=sum(A1:A9)" gives "SUM". Without a parenthesis the whole rest is taken, so "=A1+B1" gives
    // "A1+B1".
    size_t start = !formula.empty() && formula[0] == u'=' ? 1 : 0;
    size_t end = formula.find(u'(', start);
    if (end == std::u16string::npos) end = formula.size();
    std::u16string name = formula.substr(start, std::min(end - start, kNameUnits));
    for (char16_t& c : name)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return name;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bounds are the outermost selected columns, not a promise that all between are selected:
// flags on 1 and 4 give 1 and 4. Both are -1 when nothing is selected.
void RecomputeBounds(ExcelGrid* grid) {
    grid->formulaSelStart = grid->formulaSelEnd = -1;
    for (int c = 0; c < Columns(grid); ++c) {
        if (!grid->formulaSelFlags[c]) continue;
        if (grid->formulaSelStart < 0) grid->formulaSelStart = c;
        grid->formulaSelEnd = c;
    }
}

// The selected column's formula from the engine into the panel's input.
void ShowColumnFormula(ExcelGrid* grid, int column) {
    std::u16string text;
    if (SS_Spreadsheet* handle = Grid_Engine(grid)) {
        std::vector<char> buffer(kResultBuffer, 0);
        // When the engine is absent or the call fails, the text stays empty and the panel's input
        // is cleared, so it can't go on showing another column's formula.
        if (ss_formula_row_get(handle, column, buffer.data(), kResultBuffer) == 0)
            text = platform::ToUtf16(buffer.data());
    }
    FormulaPanel_SetInputText(grid, text.c_str());
}

const char16_t kCalculating[] = u"Calculating\u2026";

}  // namespace

// The grid's calculation thread and its queue. The UI thread queues columns
// and takes what is finished; the thread calculates one column at a time
// through the engine, which lets edits in while it reads the table and
// starts again after one.
struct FormulaRowCalculations {
    struct Job {
        int column = -1;
        // Set by the formula panel: a failure is reported in a box and the
        // cell's texts from before come back.
        bool report = false;
        // The texts the cell had before the formula was set; no value means the slot was null,
        // which is restored as null and not as an empty text.
        std::optional<std::u16string> oldName, oldResult;
        // Stamped by QueueCalculation under the mutex and compared in FormulaRow_OnCalculated.
        uint64_t generation = 0;
    };
    // Carries no result text: FormulaRow_OnCalculated asks the engine for it, and learns at the
    // same time whether it is still current.
    struct Finished {
        Job job;
        int code = 0;
        std::string error;
    };

    // Guards the queue, the running state, the finished list, the generation and the stop flag.
    // The handle and the window are set before the thread starts and only read afterwards, so they
    // need no lock.
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    SS_Spreadsheet* handle = nullptr;
    HWND window = nullptr;
    std::deque<Job> pending;
    bool running = false;
    int runningColumn = -1;
    std::vector<Finished> finished;
    // Raised by a cancel: jobs of an earlier generation are dropped.
    uint64_t generation = 0;
    bool stopping = false;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Checking the condition under the mutex means a job queued, or a stop asked for,
            // before the wait begins is not missed.
            wake.wait(lock, [&] { return stopping || !pending.empty(); });
            if (stopping) return;
            Job job = std::move(pending.front());
            pending.pop_front();
            running = true;
            runningColumn = job.column;
            // The mutex is free during the calculation, so the UI thread can queue, cancel or ask
            // for the state without waiting for a long sum.
            lock.unlock();
            std::vector<char> buffer(kResultBuffer, 0);
            // The text written to this buffer is not used further; only the return code matters
            // here.
            const int code = ss_formula_row_calculate(handle, job.column, buffer.data(), kResultBuffer);
            std::string error;
            if (code != 0) {
                // Copied into a string right after the failing call, because the engine's last
                // error may change with later calls.
                const char* text = ss_get_last_error(handle);
                error = text ? text : "";
            }
            lock.lock();
            // Leaving the running state and entering the finished list happen under one lock, so
            // FormulaRow_IsCalculating and CalculationUnderWay never see the job in neither place.
            running = false;
            runningColumn = -1;
            finished.push_back({std::move(job), code, std::move(error)});
            // Posting does not wait for the UI thread, which may itself be waiting for the mutex
            // held here; sending the message could lock both up. One call of
            // FormulaRow_OnCalculated takes all finished jobs, so a later message may find none.
            if (window) PostMessageW(window, WM_FORMULA_ROW_CALCULATED, 0, 0);
        }
    }
};

namespace {

// Queues a column, once: a column already waiting keeps its place.
void QueueCalculation(ExcelGrid* grid, FormulaRowCalculations::Job job) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle) return;
    // The thread starts with the first job, so a grid without formulas has none. It keeps this
    // engine handle until FormulaRow_StopCalculations ends it.
    if (!grid->formulaCalculations) {
        auto* calculations = new FormulaRowCalculations;
        calculations->handle = handle;
        calculations->window = grid->hwnd;
        calculations->thread = std::thread([calculations] {
            // Sums over millions of rows must not take the processors from painting.
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
            calculations->run();
        });
        grid->formulaCalculations = calculations;
    }
    FormulaRowCalculations& c = *grid->formulaCalculations;
    std::lock_guard<std::mutex> lock(c.mutex);
    job.generation = c.generation;
    // Only waiting jobs are compared. A column being calculated right now can be queued again, so
    // a formula changed meanwhile gets its own run.
    for (FormulaRowCalculations::Job& waiting : c.pending)
        if (waiting.column == job.column) {
            // A reporting job takes over the place of a silent one, so its failure is still shown.
            // A waiting job that already reports stays as it is and keeps its older texts to
            // restore. No wake-up is needed, as the entry was announced when first queued.
            if (job.report && !waiting.report) waiting = std::move(job);
            return;
        }
    c.pending.push_back(std::move(job));
    c.wake.notify_one();
}

// An edit of the table running on a worker, which the grid follows when it ends.
// A change on a worker, or one queued behind it, changes the table until it ends.
bool EditRunning(const ExcelGrid* grid) { return Grid_ChangeRunning(grid); }

// Whether the column waits for, or is in, a calculation, or its result waits
// for the window.
bool CalculationUnderWay(const ExcelGrid* grid, int column) {
    // The pointer itself is set and cleared on the UI thread only; the mutex protects what it
    // points to.
    FormulaRowCalculations* c = grid->formulaCalculations;
    if (!c) return false;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->running && c->runningColumn == column) return true;
    for (const FormulaRowCalculations::Job& job : c->pending)
        if (job.column == column) return true;
    for (const FormulaRowCalculations::Finished& done : c->finished)
        if (done.job.column == column) return true;
    return false;
}

std::optional<std::u16string> TextOf(const WCHAR* text) {
    return text ? std::optional<std::u16string>(text) : std::nullopt;
}

// Counterpart of TextOf: a missing value leaves the slot null.
void ReplaceOrClear(WCHAR** slot, const std::optional<std::u16string>& text) {
    delete[] *slot;
    *slot = text ? TextEdit_Duplicate(*text) : nullptr;
}

}  // namespace

// Turns a column named alone in a call's parentheses into its range of data rows: with rows 2 to
// 101, "=SUM(A)" becomes "=SUM(A2:A101)". Text that does not fit this pattern is copied unchanged,
// as "=AVG(A+B)" is.
std::string FormulaRow_ExpandColumnShorthand(const std::string& formula, int firstRow, int lastRow) {
    std::string out;
    out.reserve(formula.size() + 24);
    size_t i = 0;
    while (i < formula.size()) {
        char c = formula[i];
        // The letter before the parenthesis marks a function call, so plain grouping as in
        // "=2*(A)" is left alone.
        if (c == '(' && i > 0 && IsAsciiLetter(formula[i - 1])) {
            size_t j = i + 1;
            while (j < formula.size() && j - i <= 3 && IsAsciiLetter(formula[j])) ++j;
            // The scan stops after three letters. With four, the next character is a letter and
            // not ")", so the text is not taken for a column.
            size_t letters = j - i - 1;
            if (letters >= 1 && letters <= 3 && j < formula.size() && formula[j] == ')') {
                std::string column = formula.substr(i + 1, letters);
                out += "(" + column + std::to_string(firstRow) + ":" + column + std::to_string(lastRow) + ")";
                i = j + 1;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// Returns 1 once the formula is accepted and queued, not when it is calculated. On each refusal it
// returns 0 before the cell's texts are touched.
int FormulaRow_SetFormula(ExcelGrid* grid) {
    if (!grid || !grid->formulaRowVisible || Grid_RefuseWhileSaving(grid)) return 0;
    int column = grid->formulaSelectedColumn;
    if (column < 0 || column >= Columns(grid)) {
        Box(u"Please select a Formula Row cell first.", u"No Cell Selected", MB_ICONINFORMATION);
        return 0;
    }
    std::u16string input = FormulaPanel_GetInputText(grid);
    if (input.empty()) {
        Box(u"Please enter a formula first.\n\nExamples:\n  =SUM(A)\n  =AVG(A+B)\n  =A1+B1", u"No Formula",
            MB_ICONINFORMATION);
        return 0;
    }
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle) {
        Box(u"Spreadsheet not initialized.", u"Error", MB_ICONERROR);
        return 0;
    }
    std::string formula = platform::ToUtf8(input);
    int32_t firstRow = 0, lastRow = 0;
    // Rows count from 0 in the engine and from 1 in a formula, hence the + 1 below. If the calls
    // fail, the range falls back to the first row alone.
    if (ss_get_first_data_row(handle, &firstRow) != 0) firstRow = 0;
    if (ss_get_last_row(handle, &lastRow) != 0) lastRow = firstRow;
    formula = FormulaRow_ExpandColumnShorthand(formula, firstRow + 1, lastRow + 1);
    // The engine takes at most 511 bytes: a longer formula is refused, never cut.
    if (formula.size() > static_cast<size_t>(kFormulaBytes)) {
        Box(u"The formula is too long: at most 511 bytes (UTF-8) are allowed.", u"Formula Error", MB_ICONERROR);
        return 0;
    }
    if (ss_formula_row_set(handle, column, formula.c_str()) != 0) {
        Box(LastError(handle, "Unknown error setting formula"), u"Formula Error", MB_ICONERROR);
        return 0;
    }
    // The calculation runs on the grid's thread; the cell shows that it is
    // under way until its result comes back.
    FormulaRowCalculations::Job job;
    job.column = column;
    job.report = true;
    // Both texts must be saved before the replacements below free them.
    job.oldName = TextOf(grid->formulaNames[column]);
    job.oldResult = TextOf(grid->formulaResults[column]);
    Replace(&grid->formulaNames[column], FunctionName(platform::ToUtf16(formula)));
    Replace(&grid->formulaResults[column], kCalculating);
    QueueCalculation(grid, std::move(job));
    Invalidate(grid);
    return 1;
}

void FormulaRow_ClearTexts(ExcelGrid* grid) {
    if (!grid) return;
    // Cancelling comes first, so that no waiting job runs for a formula that is about to go, and
    // one already running has its outcome dropped.
    FormulaRow_CancelCalculations(grid);
    if (SS_Spreadsheet* handle = Grid_Engine(grid)) ss_formula_row_clear_all(handle);
    // Goes over the full arrays, not just the columns in use, so texts left beyond a reduced
    // column count are freed too.
    for (int c = 0; c < kFormulaRowColumns; ++c) {
        delete[] grid->formulaResults[c];
        delete[] grid->formulaNames[c];
        grid->formulaResults[c] = grid->formulaNames[c] = nullptr;
        grid->formulaHasResult[c] = grid->formulaSelFlags[c] = 0;
    }
    grid->formulaSelStart = grid->formulaSelEnd = -1;
    grid->formulaSelectedColumn = -1;
}

void FormulaRow_ClearAll(ExcelGrid* grid) {
    if (!grid) return;
    FormulaRow_ClearTexts(grid);
    FormulaPanel_SetInputText(grid, u"");
    Invalidate(grid);
}

void FormulaRow_RecalculateAll(ExcelGrid* grid) {
    if (!Grid_Engine(grid)) return;
    // While an edit runs on a worker a calculation would only race it for the
    // table: the results wait, out of date, for its end (FormulaRow_AfterEdits).
    const bool editRunning = EditRunning(grid);
    bool any = false;
    for (int c = 0; c < Columns(grid); ++c) {
        // A column whose first calculation has not come back has no result yet and is passed over.
        if (!grid->formulaHasResult[c]) continue;
        // The mark is set even when nothing can be queued now; it is what FormulaRow_AfterEdits
        // looks for later.
        grid->formulaHasResult[c] = kFormulaResultOutOfDate;
        any = true;
        if (editRunning) continue;
        FormulaRowCalculations::Job job;
        job.column = c;
        QueueCalculation(grid, std::move(job));
    }
    if (any) Invalidate(grid);
}

void FormulaRow_AfterEdits(ExcelGrid* grid) {
    if (!Grid_Engine(grid) || EditRunning(grid)) return;
    for (int c = 0; c < Columns(grid); ++c) {
        // A column still under way is skipped because FormulaRow_OnCalculated queues it again
        // itself if its result turns out stale.
        if (grid->formulaHasResult[c] != kFormulaResultOutOfDate || CalculationUnderWay(grid, c)) continue;
        FormulaRowCalculations::Job job;
        job.column = c;
        QueueCalculation(grid, std::move(job));
    }
}

bool FormulaRow_ResultOutOfDate(const ExcelGrid* grid, int column) {
    if (!grid || column < 0 || column >= kFormulaRowColumns || !grid->formulaHasResult[column]) return false;
    // An edit on a worker changes the table until it ends, and the grid
    // learns of it only then.
    return grid->formulaHasResult[column] == kFormulaResultOutOfDate || EditRunning(grid);
}

void FormulaRow_OnCalculated(ExcelGrid* grid) {
    FormulaRowCalculations* c = grid ? grid->formulaCalculations : nullptr;
    if (!c) return;
    std::vector<FormulaRowCalculations::Finished> finished;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        // Taking the list in one swap keeps the lock short. It also matters for the message box
        // below, which handles messages while open: a nested call finds only jobs finished since.
        finished.swap(c->finished);
        generation = c->generation;
    }
    SS_Spreadsheet* handle = Grid_Engine(grid);
    bool changed = false;
    for (FormulaRowCalculations::Finished& done : finished) {
        FormulaRowCalculations::Job& job = done.job;
        // Drops outcomes from before a cancel, and those of columns the grid no longer has.
        if (job.generation != generation || !handle || job.column >= Columns(grid)) continue;
        if (done.code != 0) {
            // A failure keeps the result from before.
            if (!job.report) continue;
            ReplaceOrClear(&grid->formulaNames[job.column], job.oldName);
            ReplaceOrClear(&grid->formulaResults[job.column], job.oldResult);
            changed = true;
            Box(platform::ToUtf16(done.error.empty() ? "Unknown error calculating formula" : done.error),
                u"Calculation Error", MB_ICONERROR);
            continue;
        }
        // The engine's cached result is shown only while it is current: an
        // edit after the calculation ended makes it out of date, and the
        // column is calculated again.
        std::vector<char> result(kResultBuffer, 0);
        int32_t current = 0, hasFormula = 0;
        if (ss_formula_row_get_result(handle, job.column, result.data(), kResultBuffer, &current) != 0) continue;
        if (current) {
            Replace(&grid->formulaResults[job.column], platform::ToUtf16(result.data()));
            grid->formulaHasResult[job.column] = kFormulaResultCurrent;
            // Asking for the formula first ends the cycle for a column whose formula was removed.
            // The job is moved as a whole, so a reporting one still reports and restores its texts
            // in the next run.
            changed = true;
        } else if (ss_formula_row_has_formula(handle, job.column, &hasFormula) == 0 && hasFormula) {
            QueueCalculation(grid, std::move(job));
        }
    }
    if (changed) Invalidate(grid);
}

bool FormulaRow_IsCalculating(const ExcelGrid* grid) {
    FormulaRowCalculations* c = grid ? grid->formulaCalculations : nullptr;
    if (!c) return false;
    std::lock_guard<std::mutex> lock(c->mutex);
    // Finished jobs count too, since their results are not in the grid until
    // FormulaRow_OnCalculated has taken them.
    return c->running || !c->pending.empty() || !c->finished.empty();
}

void FormulaRow_CancelCalculations(ExcelGrid* grid) {
    FormulaRowCalculations* c = grid ? grid->formulaCalculations : nullptr;
    if (!c) return;
    std::lock_guard<std::mutex> lock(c->mutex);
    // A running calculation is not interrupted. If it was stamped 3 and the count is now 4,
    // FormulaRow_OnCalculated ignores it when it ends.
    ++c->generation;
    c->pending.clear();
    c->finished.clear();
}

void FormulaRow_StopCalculations(ExcelGrid* grid) {
    FormulaRowCalculations* c = grid ? grid->formulaCalculations : nullptr;
    if (!c) return;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        // Set together with emptying the queue, so the thread starts no further job after the
        // current one.
        c->stopping = true;
        c->pending.clear();
        running = c->running;
        c->wake.notify_one();
    }
    // Without its formula the engine's calculation ends at its next slice.
    if (running) ss_formula_row_clear_all(c->handle);
    // The mutex must be free here, because the thread takes it again to record its job before it
    // can end. Only after the join may the object be deleted; a message still in the queue then
    // finds a null pointer and does nothing.
    c->thread.join();
    grid->formulaCalculations = nullptr;
    delete c;
}

// Tells only whether the point is in the band; right of the last column it still gives 1, so
// callers check the column as well.
int FormulaRow_HitTest(ExcelGrid* grid, float x, float y, float viewHeight) {
    if (!grid || !grid->formulaRowVisible || x < grid->rowHeaderWidth) return 0;
    BandGeometry band = Band(grid, viewHeight);
    return y >= band.top && y < band.bottom ? 1 : 0;
}

// 0 is the line of names, 1 the line of results, -1 neither. The lower edge of each line is
// excluded, so the middle belongs to the results.
int FormulaRow_HitTestLine(ExcelGrid* grid, float y, float viewHeight) {
    if (!grid) return -1;
    BandGeometry band = Band(grid, viewHeight);
    if (y >= band.top && y < band.middle) return 0;
    if (y >= band.middle && y < band.bottom) return 1;
    return -1;
}

int FormulaRow_HitTestColumn(ExcelGrid* grid, float x) {
    if (!grid || x < grid->rowHeaderWidth) return -1;
    // Columns scrolled to the left start at negative positions. With a header of 40, a scroll of
    // 100 and widths of 80, column 0 covers -60 to 20 and column 1 covers 20 to 100, so x = 50
    // gives 1.
    float left = static_cast<float>(grid->rowHeaderWidth - grid->scrollX);
    for (int c = 0; c < Columns(grid); ++c) {
        if (grid->columns[c].isHidden) continue;
        float right = left + grid->columns[c].width;
        if (x >= left && x < right) return c;
        left = right;
    }
    return -1;
}

int FormulaRow_HasSelection(const ExcelGrid* grid) {
    if (!grid) return 0;
    for (int c = 0; c < Columns(grid); ++c)
        if (grid->formulaSelFlags[c]) return 1;
    return 0;
}

void FormulaRow_ClearSelection(ExcelGrid* grid) {
    if (!grid) return;
    std::fill(grid->formulaSelFlags, grid->formulaSelFlags + kFormulaRowColumns, 0);
    grid->formulaSelStart = grid->formulaSelEnd = -1;
}

// A column out of range leaves the selection as it was.
void FormulaRow_SelectColumn(ExcelGrid* grid, int column, int clearOthers) {
    if (!grid || column < 0 || column >= Columns(grid)) return;
    if (clearOthers) FormulaRow_ClearSelection(grid);
    grid->formulaSelFlags[column] = 1;
    grid->formulaSelStart = grid->formulaSelEnd = column;
}

// Takes the ends in either order and cuts them to the columns in use: with ten columns, 99 and 2
// select 2 to 9. If nothing remains, the selection is empty.
void FormulaRow_SelectRange(ExcelGrid* grid, int columnA, int columnB) {
    if (!grid) return;
    FormulaRow_ClearSelection(grid);
    int first = std::max(0, std::min(columnA, columnB));
    int last = std::min(Columns(grid) - 1, std::max(columnA, columnB));
    if (first > last) return;
    for (int c = first; c <= last; ++c) grid->formulaSelFlags[c] = 1;
    grid->formulaSelStart = first;
    grid->formulaSelEnd = last;
}

void FormulaRow_ToggleColumn(ExcelGrid* grid, int column) {
    if (!grid || column < 0 || column >= Columns(grid)) return;
    grid->formulaSelFlags[column] = grid->formulaSelFlags[column] ? 0 : 1;
    if (grid->formulaSelFlags[column]) {
        // A start of -1 needs its own case, as the minimum would keep it; for the end, the maximum
        // replaces -1 by itself.
        grid->formulaSelStart = grid->formulaSelStart < 0 ? column : std::min(grid->formulaSelStart, column);
        grid->formulaSelEnd = std::max(grid->formulaSelEnd, column);
    } else {
        // The column switched off may have been an outer one, so the bounds must be found anew.
        RecomputeBounds(grid);
    }
}

void FormulaRow_SelectAll(ExcelGrid* grid) {
    if (!grid || Columns(grid) < 1) return;
    FormulaRow_SelectRange(grid, 0, Columns(grid) - 1);
    // The mode tells which lines are selected: 1 the names, 2 the results, 3 both.
    grid->formulaSelMode = 3;
}

// The column and line stored here are the fixed end of the drag, from which FormulaRow_OnDragMove
// builds the selection. The grid's own range and drag end, so the two don't run together.
void FormulaRow_BeginDrag(ExcelGrid* grid, int column, int line) {
    if (!grid) return;
    grid->formulaDragging = 1;
    grid->formulaDragColumn = column;
    grid->formulaDragLine = line;
    grid->formulaSelMode = line == 1 ? 2 : 1;
    FormulaRow_SelectColumn(grid, column, 1);
    grid->rangeSelected = 0;
    grid->selectionDragging = 0;
}

int FormulaRow_OnClick(ExcelGrid* grid, float x, float y, float viewHeight) {
    if (!FormulaRow_HitTest(grid, x, y, viewHeight)) return 0;
    int column = FormulaRow_HitTestColumn(grid, x);
    if (column < 0) return 0;
    int line = FormulaRow_HitTestLine(grid, y, viewHeight) == 0 ? 0 : 1;
    // Dropping the cell selection also forgets the band's selected column.
    int selected = grid->formulaSelectedColumn;
    Grid_ClearSelection(grid);
    SetSingleSelection(grid, -1, -1);
    if (KeyHeld(VK_SHIFT) && selected >= 0) {
        // The earlier column stays the fixed end, so several Shift-clicks in turn all extend from
        // it.
        FormulaRow_SelectRange(grid, selected, column);
        grid->formulaSelMode = 3;
        grid->formulaSelectedColumn = selected;
    } else {
        // A Ctrl-click changes one column and starts no drag, since a drag would first clear the
        // others.
        if (KeyHeld(VK_CONTROL)) FormulaRow_ToggleColumn(grid, column);
        else FormulaRow_BeginDrag(grid, column, line);
        grid->formulaSelectedColumn = column;
    }
    // The panel works on the selected column, which a Shift-click keeps.
    SetFormulaPanelColumn(grid, grid->formulaSelectedColumn);
    if (SS_Spreadsheet* handle = Grid_Engine(grid)) {
        // Replaces the cell selection the engine held, to match the one dropped in the grid.
        SS_Range none = {-1, -1, -1, -1};
        ss_set_selection(handle, &none);
    }
    ShowColumnFormula(grid, grid->formulaSelectedColumn);
    Invalidate(grid);
    return 1;
}

void FormulaRow_OnDragMove(ExcelGrid* grid, float x, float y, float viewHeight) {
    if (!grid || !grid->formulaDragging || Columns(grid) < 1) return;
    BandGeometry band = Band(grid, viewHeight);
    // Lets the pointer leave the band during a drag. Above it, y counts as the names line; at the
    // bottom edge FormulaRow_HitTestLine gives -1 and the mode below keeps its last value.
    y = std::clamp(y, band.top, band.bottom);
    int column = FormulaRow_HitTestColumn(grid, x);
    if (column < 0) {
        // Right of the last column: the last visible one; left of the first: column 0.
        if (x < grid->rowHeaderWidth) {
            column = 0;
        } else {
            column = 0;
            for (int c = Columns(grid) - 1; c >= 0; --c)
                if (!grid->columns[c].isHidden) {
                    column = c;
                    break;
                }
        }
    }
    // Rebuilt from the fixed end on each move, so the selection also shrinks: from column 3,
    // moving to 1 selects 1 to 3, and then to 5 selects 3 to 5.
    std::fill(grid->formulaSelFlags, grid->formulaSelFlags + kFormulaRowColumns, 0);
    int first = std::min(grid->formulaDragColumn, column), last = std::max(grid->formulaDragColumn, column);
    first = std::max(first, 0);
    for (int c = first; c <= last && c < Columns(grid); ++c) grid->formulaSelFlags[c] = 1;
    RecomputeBounds(grid);
    int line = FormulaRow_HitTestLine(grid, y, viewHeight);
    if (line >= 0) grid->formulaSelMode = line != grid->formulaDragLine ? 3 : (line == 1 ? 2 : 1);
    Invalidate(grid);
}

void FormulaRow_EndDrag(ExcelGrid* grid) {
    if (grid) grid->formulaDragging = 0;
}

// Names and results become two tab-separated lines. SUM with 10 and AVG with 2.5 give "SUM\tAVG",
// a line break and "10\t2.5", with no break at the end.
std::u16string FormulaRow_SelectionText(const ExcelGrid* grid) {
    if (!FormulaRow_HasSelection(grid)) return {};
    std::u16string names, results;
    bool first = true;
    for (int c = 0; c < Columns(grid); ++c) {
        if (!grid->formulaSelFlags[c]) continue;
        // A flag and not a test for empty text, because an empty first field still needs its tab.
        // Columns without a text thus keep their place in both lines.
        if (!first) {
            names += u'\t';
            results += u'\t';
        }
        first = false;
        if (const WCHAR* name = grid->formulaNames[c]) names += name;
        if (const WCHAR* result = grid->formulaResults[c]) results += result;
    }
    return names + u"\r\n" + results;
}

// 0 means that nothing is selected or the clipboard did not take the text.
int FormulaRow_CopySelection(ExcelGrid* grid, HWND window) {
    if (!FormulaRow_HasSelection(grid)) return 0;
    std::u16string text = FormulaRow_SelectionText(grid);
    return TextEdit_PutClipboard(window, text.c_str(), static_cast<int>(text.size())) ? 1 : 0;
}

int FormulaRow_OnKeyDown(ExcelGrid* grid, UINT key, HWND window) {
    if (!grid || !grid->formulaRowVisible || grid->formulaSelectedColumn < 0) return 0;
    int column = grid->formulaSelectedColumn;
    bool ctrl = KeyHeld(VK_CONTROL);
    if (ctrl && key == 'A') {
        FormulaRow_SelectAll(grid);
        Invalidate(grid);
        return 1;
    }
    if (ctrl && key == 'C') {
        if (FormulaRow_HasSelection(grid)) return FormulaRow_CopySelection(grid, window);
        // With nothing selected, the current column is selected just for the copy and released
        // afterwards.
        FormulaRow_SelectColumn(grid, column, 1);
        int copied = FormulaRow_CopySelection(grid, window);
        FormulaRow_ClearSelection(grid);
        return copied;
    }
    // At the first or last column the key is not handled and 0 is returned.
    if ((key == VK_LEFT && column > 0) || (key == VK_RIGHT && column < Columns(grid) - 1)) {
        grid->formulaSelectedColumn = column + (key == VK_LEFT ? -1 : 1);
        FormulaRow_SelectColumn(grid, grid->formulaSelectedColumn, 1);
        Invalidate(grid);
        return 1;
    }
    return 0;
}

int FormulaRow_OnRightClick(ExcelGrid* grid, float x, float y, float viewHeight, HWND window) {
    if (!FormulaRow_HitTest(grid, x, y, viewHeight)) return 0;
    int column = FormulaRow_HitTestColumn(grid, x);
    // A click on a column already selected keeps the whole selection, so the menu acts on all of
    // it.
    if (column >= 0 && !grid->formulaSelFlags[column]) {
        FormulaRow_SelectColumn(grid, column, 1);
        grid->formulaSelectedColumn = column;
        Invalidate(grid);
    }
    HMENU menu = CreatePopupMenu();
    // The click was in the band, so it counts as handled even without a menu.
    if (!menu) return 1;
    AppendMenuW(menu, grid->formulaSelectedColumn >= 0 ? MF_STRING : MF_STRING | MF_GRAYED, 1, u"Copy\tCtrl+C");
    AppendMenuW(menu, MF_STRING, 2, u"Select All\tCtrl+A");
    UINT dpi = window ? GetDpiForWindow(window) : 96;
    if (dpi == 0) dpi = 96;
    // The position comes in DIPs, 96 to the inch, and the menu needs screen pixels: x = 200 at 144
    // dpi becomes 300, which is then moved by the window's origin.
    POINT at = {static_cast<LONG>(x * dpi / 96.0f), static_cast<LONG>(y * dpi / 96.0f)};
    if (window) ClientToScreen(window, &at);
    // TPM_RETURNCMD makes the call return the chosen item's number, or 0 when the menu is
    // dismissed, in which case neither branch below runs.
    int chosen = TrackPopupMenu(menu, TPM_RETURNCMD, at.x, at.y, 0, window, nullptr);
    DestroyMenu(menu);
    if (chosen == 1 && grid->formulaSelectedColumn >= 0) {
        FormulaRow_CopySelection(grid, window);
    } else if (chosen == 2) {
        FormulaRow_SelectAll(grid);
        Invalidate(grid);
    }
    return 1;
}
