// The main window's commands: files (open, save, save as, exit), the undo
// history, rows and columns, zoom, filters, the panels, the sidebar, the
// publisher's page and the fuzzy indexes, each applied to the active tab.
#include "shell/main_window_commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "grid/cell_editor.h"
#include "grid/clipboard.h"
#include "grid/collections.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "grid/structure_edits.h"
#include "grid/filter_row.h"
#include "grid/viewport_cache.h"
#include "panels/formula_panel.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "platform/dialogs.h"
#include "platform/system.h"
#include "platform/text_convert.h"
#include "shell/background_operations.h"
#include "shell/content_area.h"
#include "shell/fuzzy_index_manager.h"
#include "shell/logger.h"
#include "shell/main_window.h"
#include "shell/tab_bar.h"
#include "shell/tab_container.h"
#include "shell/table_control.h"
#include "shell/table_control_input.h"
#include "shell/toolbar.h"
#include "shell/version_check.h"

namespace {

constexpr int kFileBufferLength = 260;
constexpr UINT kCaretTimerPeriod = 500;
const WCHAR kCsvFilter[] = u"CSV Files (*.csv)\0*.csv\0All Files (*.*)\0*.*\0";

bool g_openDialogShown = false;
bool g_closeApproved = false;

TabContainer* tabsOf(MainWindow* w) { return Panel_GetChild(Panel_GetChild(w->contentArea)); }

void errorBox(MainWindow* w, const WCHAR* text) { MessageBoxW(w->hwnd, text, u"Error", MB_OK | MB_ICONERROR); }

// The engine's reason for the last failed wrapper call, or a plain one.
void reportSaveFailure(MainWindow* w) {
    LPCWSTR reason = SpreadsheetWrapper_GetLastError();
    errorBox(w, reason && reason[0] ? reason : u"The file could not be saved.");
}

// The part of a path after its last '\', else after its last '/'.
const WCHAR* fileNameOf(const WCHAR* path) {
    const WCHAR* name = path;
    for (const WCHAR* p = path; *p; ++p)
        if (*p == u'\\') name = p + 1;
    if (name != path) return name;
    for (const WCHAR* p = path; *p; ++p)
        if (*p == u'/') name = p + 1;
    return name;
}

// Whether two paths name the same file (also when one does not exist yet).
bool sameFile(const WCHAR* a, const WCHAR* b) {
    if (!a || !b) return false;
    const std::filesystem::path pa(platform::ToUtf8(std::u16string(a)));
    const std::filesystem::path pb(platform::ToUtf8(std::u16string(b)));
    std::error_code ea, eb;
    if (std::filesystem::equivalent(pa, pb, ea)) return true;
    const std::filesystem::path ca = std::filesystem::weakly_canonical(pa, ea);
    const std::filesystem::path cb = std::filesystem::weakly_canonical(pb, eb);
    return !ea && !eb && ca == cb;
}

// A load has started and its data is not in the grid yet: the engine still
// holds the previous table, which must not be written over the file. A save
// still running is let end before another starts.
bool refuseWhileLoading(TableControl* tc) {
    if (!tc->loading && !TableControl_IsSaving(tc)) return false;
    MessageBeep(MB_ICONEXCLAMATION);
    return true;
}

bool rowsFiltered(const ExcelGrid* grid) { return grid->filterActive || grid->collectionFilterActive; }

// A text typed into a tab's cell editor and not confirmed yet goes into the
// table before a file command, as a click outside the cell puts it there. A
// refused text stops the command: its tab is shown, the editor open with the
// reason. `stored`: set when a text went into a cell.
bool acceptOpenEdit(MainWindow* w, TableControl* tc, bool* stored = nullptr) {
    if (!tc) return true;
    const uint32_t before = tc->changeCount;
    const bool accepted = TableControl_AcceptOpenEdit(tc);
    if (stored && tc->changeCount != before) *stored = true;
    if (accepted) return true;
    TabContainer* tabs = tabsOf(w);
    for (int i = 0; i < TabContainer_GetTabCount(tabs); ++i)
        if (TabContainer_GetTable(tabs, i) == tc) TabContainer_SetActiveTab(tabs, i);
    MessageBeep(MB_ICONEXCLAMATION);
    return false;
}

// The same for the editors of every tab, in tab order; false at the first refusal.
bool acceptOpenEdits(MainWindow* w, bool* stored = nullptr) {
    TabContainer* tabs = tabsOf(w);
    for (int i = 0; i < TabContainer_GetTabCount(tabs); ++i)
        if (!acceptOpenEdit(w, TabContainer_GetTable(tabs, i), stored)) return false;
    return true;
}

void fillFileDialog(OPENFILENAMEW* ofn, HWND owner, WCHAR* buffer) {
    ofn->lStructSize = sizeof(*ofn);
    ofn->hwndOwner = owner;
    ofn->lpstrFilter = kCsvFilter;
    ofn->nFilterIndex = 1;
    ofn->lpstrFile = buffer;
    ofn->nMaxFile = kFileBufferLength;
}

// After a dialog returned nothing: a path too long for the buffer is told,
// never cut; a cancel is only logged.
void reportDialogEnd(MainWindow* w) {
    const DWORD error = CommDlgExtendedError();
    if (error == FNERR_BUFFERTOOSMALL) {
        errorBox(w, u"The chosen path is too long.");
        return;
    }
    if (error != 0) Log_Write(LOG_LEVEL_WARN, "[MainWindow_OnCommand] File dialog error 0x%lx\n", static_cast<unsigned long>(error));
}

enum class SaveOutcome { Saved, Cancelled, Failed, Started };

// Exit's "Yes": the modified tabs are written one after the other on engine
// workers while the window goes on; it closes once every tab holds no change
// its file lacks. A change made meanwhile is written too (the tab's save runs
// again); a failed save or a cancelled Save As ends the round and the window
// stays. A tab of which only the rows shown were written still holds changes
// that no file has: the round goes on with the other tabs, then ends with the
// window open and that tab shown, still modified.
struct ClosingSaves {
    bool active = false;
    bool busy = false;     // a step of the round runs (its dialogs may dispatch the timer)
    bool failed = false;   // a save ended in failure (already reported)
    HWND window = nullptr;
    HWND writing = nullptr;      // the tab whose save the round started and that has not ended
    uint32_t writingFrom = 0;    // its change count when that save started
    // Tabs written whole by the round, with their change count as the save
    // started: a tab of this list whose count did not move holds nothing
    // more to write.
    std::vector<std::pair<HWND, uint32_t>> written;
    // Tabs of which the round wrote only the rows shown: not asked about
    // again in this round, and the window does not close.
    std::vector<HWND> partlyWritten;
};
ClosingSaves g_closing;
constexpr UINT_PTR kClosingSavesTimer = 0x5A7E;
constexpr UINT kClosingSavesPeriodMs = 50;

// The end of a save while the round runs; `wholeTable`: the file holds
// every row of the table.
void noteClosingSaveEnd(TableControl* tc, int result, bool wholeTable) {
    if (!g_closing.active) return;
    if (result != 0) {
        g_closing.failed = true;
        return;
    }
    if (tc->hwnd != g_closing.writing) return;
    if (wholeTable) g_closing.written.emplace_back(tc->hwnd, g_closing.writingFrom);
    else g_closing.partlyWritten.push_back(tc->hwnd);
    g_closing.writing = nullptr;
}

void afterSave(MainWindow* w, TableControl* tc) {
    tc->modified = tc->modifiedWhileSaving ? 1 : 0;
    tc->modifiedWhileSaving = 0;
    MainWindow_UpdateCommandStates(w, tc);
}

// A save's end: the tab is saved under the path written (Save As gives the
// tab its new path), or the failure is reported.
void saveEnded(TableControl* tc, int result, const WCHAR* path) {
    MainWindow* w = g_mainWindow;
    if (!w) return;
    noteClosingSaveEnd(tc, result, true);
    if (result != 0) {
        reportSaveFailure(w);
        return;
    }
    if (path) TableControl_SetFilePath(tc, path);
    afterSave(w, tc);
    MainWindow_UpdateTitle(w);
}

// The end of a save that wrote only some of the table's rows: the file does
// not hold the table, so the tab keeps its own file and stays as changed as
// it was.
void partSaveEnded(TableControl* tc, int result, const WCHAR*) {
    MainWindow* w = g_mainWindow;
    if (!w) return;
    noteClosingSaveEnd(tc, result, false);
    tc->modifiedWhileSaving = 0;
    if (result != 0) {
        reportSaveFailure(w);
        return;
    }
    MainWindow_UpdateCommandStates(w, tc);
}

// Writes the table to path: on an engine worker with its progress in the
// status bar when `onWorker` (the window goes on meanwhile and the save's
// end is handled when it comes), else here. `partial`: the visible rows are
// fewer than the table's.
SaveOutcome writeTable(MainWindow* w, TableControl* tc, const WCHAR* path, bool visibleOnly, bool partial,
                       bool onWorker) {
    const TableSaveEnded ended = partial ? partSaveEnded : saveEnded;
    if (onWorker && TableControl_StartSave(tc, path, visibleOnly, ended)) return SaveOutcome::Started;
    if (!Grid_SaveCSV(tc->grid, path, visibleOnly)) {
        reportSaveFailure(w);
        return SaveOutcome::Failed;
    }
    ended(tc, 0, path);
    return SaveOutcome::Saved;
}

// Writes the whole table back to the tab's own file.
SaveOutcome saveToOwnFile(MainWindow* w, TableControl* tc, bool onWorker) {
    return writeTable(w, tc, tc->filePath, false, false, onWorker);
}

// A count with its thousands grouped: "1,462".
std::string groupedCount(int64_t count) {
    const std::string digits = std::to_string(count < 0 ? 0 : count);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

enum class RowsShownAnswer { Whole, Part, Cancelled };

// Before the visible rows are written: when they are fewer than the table's
// rows, the user is told how many of how many go into the file and may stop.
RowsShownAnswer askAboutRowsShown(MainWindow* w, TableControl* tc) {
    int64_t shown = 0;
    int64_t total = 0;
    if (!SpreadsheetWrapper_CountRowsToSave(tc->client, &shown, &total)) {
        reportSaveFailure(w);
        return RowsShownAnswer::Cancelled;
    }
    if (shown >= total) return RowsShownAnswer::Whole;
    char text[512];
    std::snprintf(text, sizeof text,
                  "Only the rows shown will be saved: %s of %s rows.\n\nThe other rows will not be in this "
                  "file.\n\nSave the rows shown?",
                  groupedCount(shown).c_str(), groupedCount(total).c_str());
    const int answer = MessageBoxW(w->hwnd, platform::ToUtf16(text).c_str(), u"Save Visible Rows",
                                   MB_OKCANCEL | MB_ICONWARNING);
    return answer == IDOK ? RowsShownAnswer::Part : RowsShownAnswer::Cancelled;
}

SaveOutcome saveAs(MainWindow* w, TableControl* tc, bool onWorker) {
    if (!tc->grid || refuseWhileLoading(tc)) return SaveOutcome::Failed;
    if (!acceptOpenEdit(w, tc)) return SaveOutcome::Cancelled;
    WCHAR buffer[kFileBufferLength] = {};
    // The current path, or its file name when the whole path does not fit:
    // a cut path would offer another file.
    if (tc->filePath) {
        const WCHAR* initial = tc->filePath;
        if (platform::WideLength(initial) >= static_cast<size_t>(kFileBufferLength)) initial = fileNameOf(initial);
        const size_t length = platform::WideLength(initial);
        if (length < static_cast<size_t>(kFileBufferLength)) std::copy_n(initial, length, buffer);
    }
    OPENFILENAMEW ofn{};
    fillFileDialog(&ofn, w->hwnd, buffer);
    ofn.lpstrDefExt = u"csv";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    if (!GetSaveFileNameW(&ofn)) {
        reportDialogEnd(w);
        return SaveOutcome::Cancelled;
    }
    // A view of some rows goes out as shown, except over the tab's own file,
    // which keeps every row.
    const bool visibleOnly = Grid_ShowsRowSubset(tc->grid) && !sameFile(buffer, tc->filePath);
    bool partial = false;
    if (visibleOnly) {
        const RowsShownAnswer answer = askAboutRowsShown(w, tc);
        if (answer == RowsShownAnswer::Cancelled) return SaveOutcome::Cancelled;
        partial = answer == RowsShownAnswer::Part;
    }
    return writeTable(w, tc, buffer, visibleOnly, partial, onWorker);
}

void save(MainWindow* w, TableControl* tc) {
    ExcelGrid* grid = tc->grid;
    if (!grid || refuseWhileLoading(tc) || !acceptOpenEdit(w, tc)) return;
    if (!rowsFiltered(grid) && !tc->modified && tc->filePath && tc->filePath[0]) {
        saveToOwnFile(w, tc, true);
        return;
    }
    PostMessageW(w->hwnd, WM_COMMAND, CMD_SAVE_AS, 0);
}

void endClosingSaves() {
    if (g_closing.window) KillTimer(g_closing.window, kClosingSavesTimer);
    g_closing = ClosingSaves{};
}

// A change of the table that waits for a save or runs on a worker and is
// not in the table yet (undo or redo, Replace All, an edit of many cells,
// Delete Selected Rows, steps queued behind them): the tab is written once
// it is in.
bool changePending(const TableControl* tc) { return Grid_ChangeRunning(tc->grid); }

bool partlyWrittenByTheRound(const TableControl* tc) {
    return std::find(g_closing.partlyWritten.begin(), g_closing.partlyWritten.end(), tc->hwnd) !=
           g_closing.partlyWritten.end();
}

// Whether the tab holds a change that no save of the round has written and
// the round is to write (a tab of which the user had only the rows shown
// written is left as it is).
bool needsWriting(const TableControl* tc) {
    if (!tc->modified || partlyWrittenByTheRound(tc)) return false;
    for (const auto& [hwnd, from] : g_closing.written)
        if (hwnd == tc->hwnd && from == tc->changeCount) return false;
    return true;
}

// The name the user knows a tab's table by: its file's, else its tab's.
std::u16string tableName(TabContainer* tabs, int index, const TableControl* tc) {
    if (tc->filePath && tc->filePath[0]) return fileNameOf(tc->filePath);
    const TabBar* bar = tabs ? tabs->tabBar : nullptr;
    if (bar && index >= 0 && index < bar->entryCount && bar->entries[index].name[0]) return bar->entries[index].name;
    return u"Untitled";
}

// Why Exit's round ends with the window open: only the rows shown of the
// table went into a file, and its other changes are in none.
void tellChangesNotAllSaved(MainWindow* w, const std::u16string& name) {
    const std::u16string text = u"Not all changes of \"" + name +
                                u"\" are saved: only the rows shown went into the file.\n\nThe window stays open; "
                                u"show all rows and save the table to keep the other changes.";
    MessageBoxW(w->hwnd, text.c_str(), u"Unsaved Changes", MB_OK | MB_ICONWARNING);
}

// One step of the round: waits while a save or a pending change runs in
// any tab; otherwise starts the save of the first tab that needs one (a tab
// without a file, or showing some of its rows, through Save As as Save
// does), or closes the window when none does.
void stepClosingSaves(MainWindow* w) {
    if (!g_closing.active || g_closing.busy || !w) return;
    if (g_closing.failed) {
        endClosingSaves();
        return;
    }
    TabContainer* tabs = tabsOf(w);
    const int count = TabContainer_GetTabCount(tabs);
    for (int i = 0; i < count; ++i) {
        const TableControl* tc = TabContainer_GetTable(tabs, i);
        if (tc && (TableControl_IsSaving(tc) || changePending(tc))) return;
    }
    for (int i = 0; i < count; ++i) {
        TableControl* tc = TabContainer_GetTable(tabs, i);
        if (!tc || !needsWriting(tc)) continue;
        if (!tc->grid || tc->loading) {
            MessageBeep(MB_ICONEXCLAMATION);
            endClosingSaves();
            return;
        }
        // The tab being written is shown, with its save's progress.
        TabContainer_SetActiveTab(tabs, i);
        g_closing.busy = true;
        g_closing.writing = tc->hwnd;
        g_closing.writingFrom = tc->changeCount;
        const SaveOutcome outcome = tc->filePath && tc->filePath[0] && !rowsFiltered(tc->grid)
                                        ? saveToOwnFile(w, tc, true)
                                        : saveAs(w, tc, true);
        g_closing.busy = false;
        // Written here when no worker could take it: its end was noted.
        if (outcome != SaveOutcome::Started && outcome != SaveOutcome::Saved) endClosingSaves();
        return;
    }
    // A tab still holding changes that only part of it went out with keeps
    // the window open, and is shown, with the reason.
    for (int i = 0; i < count; ++i) {
        const TableControl* tc = TabContainer_GetTable(tabs, i);
        if (!tc || !tc->modified || !partlyWrittenByTheRound(tc)) continue;
        TabContainer_SetActiveTab(tabs, i);
        endClosingSaves();
        tellChangesNotAllSaved(w, tableName(tabs, i, tc));
        return;
    }
    // A text typed into a cell editor while the saves ran is written by the
    // round's next step before the window closes; a refused one keeps it.
    bool stored = false;
    if (!acceptOpenEdits(w, &stored)) {
        endClosingSaves();
        return;
    }
    if (stored) return;
    const HWND window = w->hwnd;
    endClosingSaves();
    g_closeApproved = true;
    SendMessageW(window, WM_CLOSE, 0, 0);
}

void closingSavesTick(HWND, UINT, UINT_PTR, DWORD) { stepClosingSaves(g_mainWindow); }

void startClosingSaves(MainWindow* w) {
    endClosingSaves();
    g_closing.active = true;
    g_closing.window = w->hwnd;
    SetTimer(w->hwnd, kClosingSavesTimer, kClosingSavesPeriodMs, closingSavesTick);
    stepClosingSaves(w);
}

void forEachTable(MainWindow* w, void (*visit)(TableControl*)) {
    TabContainer* tabs = tabsOf(w);
    for (int i = 0; i < TabContainer_GetTabCount(tabs); ++i)
        if (TableControl* tc = TabContainer_GetTable(tabs, i)) visit(tc);
}

void stopCaretTimer(TableControl* tc) {
    if (!tc->caretTimerId) return;
    KillTimer(tc->hwnd, IDT_CARET);
    tc->caretTimerId = 0;
}

void startCaretTimer(TableControl* tc) {
    if (!tc->caretTimerId) tc->caretTimerId = SetTimer(tc->hwnd, IDT_CARET, kCaretTimerPeriod, nullptr);
}

void syncCollectionCommand(MainWindow* w, ExcelGrid* grid) {
    Toolbar_SetEnabled(w->toolbar, CMD_TOGGLE_COLLECTION_FILTER, grid->collectionSize > 0);
    Toolbar_SetChecked(w->toolbar, CMD_TOGGLE_COLLECTION_FILTER, grid->collectionFilterActive != 0);
}

void openFile(MainWindow* w) {
    if (g_openDialogShown) {
        Log_Write(LOG_LEVEL_INFO, "[MainWindow_OnCommand] The open dialog is already shown\n");
        return;
    }
    // The active tab's unconfirmed cell text is in the table first: a tab
    // holding it is no longer empty, and the file gets a tab of its own.
    if (!acceptOpenEdit(w, TabContainer_GetActiveTable(tabsOf(w)))) return;
    // Nothing repaints or takes the focus while the dialog is shown.
    forEachTable(w, stopCaretTimer);
    MSG pending{};
    while (PeekMessageW(&pending, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    }
    if (!IsWindow(w->hwnd)) {
        forEachTable(w, startCaretTimer);
        return;
    }
    WCHAR buffer[kFileBufferLength] = {};
    OPENFILENAMEW ofn{};
    fillFileDialog(&ofn, w->hwnd, buffer);
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    g_openDialogShown = true;
    const BOOL chosen = GetOpenFileNameW(&ofn);
    g_openDialogShown = false;
    forEachTable(w, startCaretTimer);
    if (!chosen) {
        reportDialogEnd(w);
        return;
    }

    TabContainer* tabs = tabsOf(w);
    TableControl* target = TabContainer_GetActiveTable(tabs);
    int targetIndex = tabs->activeTab;
    // A tab holding changes of its own keeps them: the file gets a new tab.
    if (!target || (target->filePath && target->filePath[0]) || target->loadedData || target->modified) {
        HWND before = target ? target->hwnd : nullptr;
        targetIndex = TabContainer_CreateTab(tabs, fileNameOf(buffer));
        target = TabContainer_GetTable(tabs, targetIndex);
        if (!target) return;
        target->openedFrom = before;
    }
    TableControl_SetFilePath(target, buffer);
    target->modified = 0;
    if (!TableControl_LoadFileAsync(target, buffer)) return;
    if (targetIndex >= 0) TabContainer_SetActiveTab(tabs, targetIndex);
    MainWindow_UpdateCommandStates(w, target);
    if (target->grid) syncCollectionCommand(w, target->grid);
}

void newTab(MainWindow* w) {
    TabContainer* tabs = tabsOf(w);
    const int count = TabContainer_GetTabCount(tabs);
    if (count >= TAB_CONTAINER_MAX_TABS) return;
    WCHAR name[32];
    char ascii[32];
    std::snprintf(ascii, sizeof ascii, "Sheet%d", count + 1);
    const std::u16string wide = platform::ToUtf16(ascii);
    std::copy_n(wide.c_str(), wide.size() + 1, name);
    const int index = TabContainer_CreateTab(tabs, name);
    TableControl* tc = TabContainer_GetTable(tabs, index);
    if (!tc) return;
    std::free(tc->filePath);
    tc->filePath = nullptr;
    tc->modified = 0;
    TabContainer_SetActiveTab(tabs, index);
    MainWindow_UpdateCommandStates(w, tc);
}

// The end of every command that changed the table.
void tableChanged(MainWindow* w, TableControl* tc) {
    TableControl_MarkModified(tc);
    MainWindow_UpdateCommandStates(w, tc);
    TableControl_Invalidate(tc);
}

void toggleFilterRow(MainWindow* w, TableControl* tc, ExcelGrid* grid) {
    if (grid->spreadsheet && Grid_RefuseWhileSaving(grid)) return;
    // The rows shown change under the cell editor: a typed text goes into
    // its row first, as a click outside the cell puts it there (left open,
    // the editor would sit on a row out of sight or hidden, where the text
    // can no longer be stored). A refused text keeps the filters as they are.
    if (!acceptOpenEdit(w, tc)) return;
    const double scrollX = grid->scrollX;
    grid->filtersVisible = grid->filtersVisible ? 0 : 1;
    // A hidden box gives the keyboard back to the grid.
    if (!grid->filtersVisible) FilterRow_Deactivate(grid);
    // The rows shown change under the selection: it goes with the current cell.
    Grid_DropSelection(grid);
    if (grid->spreadsheet) {
        if (grid->filtersVisible) {
            FilterRow_ReapplyAll(grid);
        } else {
            // The typed texts stay in the grid for the next show.
            SpreadsheetWrapper_ClearAllFilters(grid->spreadsheet);
            FilterRow_ForgetHeldFilters(grid);
        }
        UpdateRowMapping(grid);
        grid->scrollY = 0;
        grid->vScrollbar.position = 0;
        InvalidateViewportCache(grid);
        RECT client{};
        GetClientRect(tc->hwnd, &client);
        const float scale = tc->scaleX > 0 ? tc->scaleX : 1.0f;
        UpdateD2DScrollbars(grid, static_cast<float>(client.right) / scale, static_cast<float>(client.bottom) / scale);
        grid->scrollX = scrollX;
    }
    Toolbar_SetChecked(w->toolbar, CMD_TOGGLE_FILTERS, grid->filtersVisible != 0);
    MainWindow_UpdateCommandStates(w, tc);
    TableControl_Invalidate(tc);
}

void toggleCollectionFilter(MainWindow* w, TableControl* tc, ExcelGrid* grid) {
    if (grid->collectionSize <= 0) {
        MessageBeep(MB_ICONEXCLAMATION);
        return;
    }
    // As the filter row's toggle: a typed text goes into its row first.
    if (!acceptOpenEdit(w, tc)) return;
    Collection_ToggleFilter(grid);
    InvalidateViewportCache(grid);
    syncCollectionCommand(w, grid);
    MainWindow_UpdateCommandStates(w, tc);
    TableControl_Invalidate(tc);
}

void toggleSidebar(MainWindow* w) {
    const bool show = !ContentArea_IsSidebarVisible(w->contentArea);
    ContentArea_SetSidebarVisible(w->contentArea, show);
    Toolbar_SetChecked(w->toolbar, CMD_TOGGLE_SIDEBAR, show);
}

void fuzzyIndex(MainWindow* w, TableControl* tc, int column) {
    HMTManager* manager = w->hmtManager;
    if (!manager || !tc || !tc->client) return;
    HMTColumnState state{};
    if (!HMTManager_GetColumnState(manager, column, &state)) return;
    const std::string letters = platform::ToUtf8(std::u16string(state.label));
    char text[256];
    if (state.hasIndex) {
        std::snprintf(text, sizeof text, "Column %s already has an HMT index.\n\nRemove it?", letters.c_str());
        if (MessageBoxW(w->hwnd, platform::ToUtf16(text).c_str(), u"Remove HMT Index", MB_YESNO | MB_ICONQUESTION) ==
                IDYES &&
            HMTManager_RemoveIndex(manager, column))
            MessageBoxW(w->hwnd, u"HMT index removed.", u"Success", MB_OK | MB_ICONINFORMATION);
        return;
    }
    std::snprintf(text, sizeof text,
                  "Build HMT index for column %s?\n\nThis will enable advanced fuzzy search but may take 5-10 "
                  "seconds\nand use approximately 80 MB of memory.",
                  letters.c_str());
    if (MessageBoxW(w->hwnd, platform::ToUtf16(text).c_str(), u"Build HMT Index", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    ExcelGrid* grid = tc->grid;
    if (!grid) {
        MessageBoxW(w->hwnd, u"Cannot build HMT index: No active table.", u"Error", MB_OK | MB_ICONERROR);
        return;
    }
    AsyncOperation* operation = nullptr;
    int slot = -1;
    int builtColumn = -1;
    if (!HMTManager_StartBuild(manager, column, grid, &operation, &slot, &builtColumn)) {
        MessageBoxW(w->hwnd, u"Failed to start HMT index building.", u"Error", MB_OK | MB_ICONERROR);
        return;
    }
    if (!TableControl_RegisterOperation(tc, operation, slot)) {
        // Nobody would follow or destroy it: end it here and free what it took.
        ss_async_cancel(operation);
        ss_async_destroy(operation);
        FreeSlot(grid, slot);
        HMTManager_EndBuild(manager, builtColumn);
        TableControl_Invalidate(tc);
        MessageBoxW(w->hwnd, u"Cannot start HMT build: Too many operations running.", u"Error",
                    MB_OK | MB_ICONWARNING);
    }
}

// A "Success" box, or an "Error" box on failure.
void reportOutcome(MainWindow* w, bool ok, const WCHAR* success, const WCHAR* failure) {
    if (ok)
        MessageBoxW(w->hwnd, success, u"Success", MB_OK | MB_ICONINFORMATION);
    else
        errorBox(w, failure);
}

void rebuildIndexes(MainWindow* w, TableControl* tc) {
    if (!tc || !tc->client || !tc->client->handle) return;
    MessageBoxW(w->hwnd, u"Rebuilding all indexes...\nThis may take a few seconds.", u"Rebuilding Indexes",
                MB_OK | MB_ICONINFORMATION);
    reportOutcome(w, ss_build_indexes_all_columns(tc->client->handle) == 0, u"All indexes rebuilt successfully!",
                  u"Failed to rebuild indexes.");
}

void clearFuzzyIndexes(MainWindow* w) {
    if (!w->hmtManager) return;
    if (MessageBoxW(w->hwnd, u"Clear all HMT indexes?\nThis will free memory but fuzzy search will be slower.",
                    u"Clear HMT Indexes", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    reportOutcome(w, HMTManager_ClearAll(w->hmtManager), u"All HMT indexes cleared.", u"Failed to clear HMT indexes.");
}

// The three docked panels: one opens, the others close. The search box stays
// open while the collection holds rows (its collection buttons are in use).
void togglePanel(TableControl* tc, ExcelGrid* grid, int id) {
    const bool searchOpen = grid->searchBox.isActive != 0;
    const bool replaceOpen = grid->replaceBox.isActive != 0;
    const bool formulasOpen = FormulaPanel_IsOpen(grid) != 0;
    if (id != CMD_TOGGLE_FORMULAS && formulasOpen) CloseFormulaPanel(grid);
    if (id != CMD_TOGGLE_REPLACE && replaceOpen) CloseReplaceBox(grid);
    if (id != CMD_TOGGLE_SEARCH && searchOpen) CloseSearchBox(grid);
    const float width = static_cast<float>(tc->width) / (tc->scaleX > 0 ? tc->scaleX : 1.0f);
    const float height = static_cast<float>(tc->height) / (tc->scaleY > 0 ? tc->scaleY : 1.0f);
    switch (id) {
    case CMD_TOGGLE_SEARCH:
        if (!searchOpen)
            OpenSearchBox(grid);
        else if (grid->collectionSize <= 0)
            CloseSearchBox(grid);
        break;
    case CMD_TOGGLE_REPLACE:
        if (replaceOpen) {
            CloseReplaceBox(grid);
        } else {
            LayoutReplaceBox(grid, width, height);
            OpenReplaceBox(grid);
        }
        break;
    default:
        if (formulasOpen) {
            CloseFormulaPanel(grid);
        } else {
            LayoutFormulaPanel(grid, width, height);
            OpenFormulaPanel(grid);
        }
        break;
    }
}

// One row or column in or out at the current cell.
bool editStructure(ExcelGrid* grid, int id, int column, int row) {
    switch (id) {
    case CMD_INSERT_ROW:
        return Grid_InsertRows(grid, row, 1) != 0;
    case CMD_DELETE_ROW:
        return Grid_DeleteRows(grid, row, 1) != 0;
    case CMD_INSERT_COLUMN:
        return Grid_InsertColumns(grid, column, 1) != 0;
    default:
        return Grid_DeleteColumns(grid, column, 1) != 0;
    }
}

// Commands on the active table's grid; false when the id is not one of them.
bool gridCommand(MainWindow* w, TableControl* tc, ExcelGrid* grid, int id) {
    int column = -1;
    int row = -1;
    switch (id) {
    case CMD_UNDO:
    case CMD_REDO:
        // The step runs on an engine worker; the grid follows it when it ends.
        if (Grid_StartHistoryStep(grid, id == CMD_REDO)) tableChanged(w, tc);
        return true;
    case CMD_INSERT_ROW:
    case CMD_DELETE_ROW:
    case CMD_INSERT_COLUMN:
    case CMD_DELETE_COLUMN:
        if (Grid_GetCurrentCell(grid, &column, &row) && editStructure(grid, id, column, row)) tableChanged(w, tc);
        return true;
    case CMD_AUTOFIT_COLUMN:
        if (Grid_GetCurrentCell(grid, &column, &row))
            Grid_AutoFitColumn(grid, column);
        else
            Grid_AutoFitAllColumns(grid);
        TableControl_Invalidate(tc);
        return true;
    case CMD_AUTOFIT_ALL:
        Grid_AutoFitAllColumns(grid);
        TableControl_Invalidate(tc);
        return true;
    case CMD_COPY:
        Clipboard_CopySelection(grid, w->hwnd);
        return true;
    case CMD_CUT:
        if (Clipboard_CutSelection(grid, w->hwnd)) tableChanged(w, tc);
        return true;
    case CMD_PASTE:
        if (PasteCells(grid, w->hwnd)) tableChanged(w, tc);
        return true;
    case CMD_COPY_MARKDOWN:
        Clipboard_CopyAsMarkdown(grid, w->hwnd);
        return true;
    case CMD_EDIT_CELL:
        if (Grid_GetCurrentCell(grid, &column, &row)) OpenInlineEditor(grid, column, row);
        return true;
    case CMD_ZOOM_IN:
        Grid_ZoomIn(grid);
        TableControl_Invalidate(tc);
        return true;
    case CMD_ZOOM_OUT:
        Grid_ZoomOut(grid);
        TableControl_Invalidate(tc);
        return true;
    case CMD_ZOOM_RESET:
        Grid_SetZoom(grid, 1.0f);
        TableControl_Invalidate(tc);
        return true;
    case CMD_TOGGLE_FILTERS:
        toggleFilterRow(w, tc, grid);
        return true;
    case CMD_TOGGLE_COLLECTION_FILTER:
        toggleCollectionFilter(w, tc, grid);
        return true;
    case CMD_TOGGLE_SEARCH:
    case CMD_TOGGLE_REPLACE:
    case CMD_TOGGLE_FORMULAS:
        togglePanel(tc, grid, id);
        MainWindow_UpdateCommandStates(w, tc);
        TableControl_Invalidate(tc);
        return true;
    default:
        return false;
    }
}

}  // namespace

bool MainWindow_IsOpenDialogShown() { return g_openDialogShown; }

void MainWindow_OnLoadFailed(MainWindow* w, HWND table) {
    if (!w) return;
    TabContainer* tabs = tabsOf(w);
    if (!tabs) return;
    for (int i = 0; i < TabContainer_GetTabCount(tabs); ++i) {
        if (TabContainer_GetTableWindow(tabs, i) != table) continue;
        TableControl* tc = TabContainer_GetTable(tabs, i);
        // Only a tab that still holds nothing: another load may have started in it meanwhile.
        if (!tc || !tc->openedFrom || tc->loading || tc->loadedData || tc->modified) break;
        const HWND back = tc->openedFrom;
        const bool wasActive = tabs->activeTab == i;
        if (!TabContainer_CloseTab(tabs, i)) break;
        // The user may have gone to another tab meanwhile: only the failed tab's place is given back.
        for (int j = 0; wasActive && j < TabContainer_GetTabCount(tabs); ++j)
            if (TabContainer_GetTableWindow(tabs, j) == back) TabContainer_SetActiveTab(tabs, j);
        break;
    }
    MainWindow_UpdateTitle(w);
    MainWindow_UpdateCommandStates(w, TabContainer_GetActiveTable(tabs));
}

const WCHAR* MainWindow_PublisherPage() {
    static const std::u16string page = std::u16string(u"https://") + TAMBORIX_PUBLISHER_HOST + u"/";
    return page.c_str();
}

bool MainWindow_TakeCloseApproval() {
    const bool approved = g_closeApproved;
    g_closeApproved = false;
    return approved;
}

bool MainWindow_ConfirmClose(MainWindow* w) {
    if (!w) return true;
    // A round of another window (an application started again) is over.
    if (g_closing.active && g_closing.window != w->hwnd) endClosingSaves();
    // Texts typed into cell editors count as changes, or keep the window
    // when one is refused.
    if (!acceptOpenEdits(w)) return false;
    TabContainer* tabs = tabsOf(w);
    if (!TabContainer_HasUnsavedChanges(tabs)) {
        endClosingSaves();
        return true;
    }
    // Exit's saves already run: the window closes when they end.
    if (g_closing.active) {
        MessageBeep(MB_ICONEXCLAMATION);
        return false;
    }
    const int answer = MessageBoxW(w->hwnd, u"You have unsaved changes. Do you want to save before exiting?",
                                   u"Unsaved Changes", MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDCANCEL) return false;
    if (answer != IDYES) return true;
    startClosingSaves(w);
    return false;
}

bool MainWindow_IsClosingAfterSaves() { return g_closing.active; }

void MainWindow_OnCommand(MainWindow* w, WPARAM wParam, LPARAM) {
    if (!w) return;
    const int id = LOWORD(wParam);
    WorkArea* workArea = Panel_GetChild(w->contentArea);
    if (!workArea) {
        if (id == CMD_EXIT) PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
        return;
    }
    TabContainer* tabs = Panel_GetChild(workArea);
    if (!tabs) return;
    TableControl* tc = TabContainer_GetActiveTable(tabs);
    ExcelGrid* grid = tc ? tc->grid : nullptr;
    if (id >= CMD_FUZZY_INDEX_FIRST && id <= CMD_FUZZY_INDEX_LAST) {
        fuzzyIndex(w, tc, id - CMD_FUZZY_INDEX_FIRST);
        return;
    }
    switch (id) {
    case CMD_NEW_TAB:
        newTab(w);
        return;
    case IDM_FILE_OPEN:
        openFile(w);
        return;
    case CMD_SAVE:
        if (tc) save(w, tc);
        return;
    case CMD_SAVE_AS:
        if (tc) saveAs(w, tc, true);
        return;
    case CMD_EXIT:
        if (!MainWindow_ConfirmClose(w)) return;
        g_closeApproved = true;
        PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
        return;
    case CMD_TOGGLE_SIDEBAR:
        toggleSidebar(w);
        return;
    case CMD_ABOUT:
    case CMD_WEB_PAGE:
        ShellExecuteW(nullptr, u"open", MainWindow_PublisherPage(), nullptr, nullptr, SW_SHOWNORMAL);
        return;
    case CMD_DEFAULT_APP:
        OpenDefaultAppsSettings();
        return;
    case CMD_REBUILD_INDEXES:
        rebuildIndexes(w, tc);
        return;
    case CMD_CLEAR_FUZZY_INDEXES:
        clearFuzzyIndexes(w);
        return;
    default:
        break;
    }
    if (tc && grid) gridCommand(w, tc, grid, id);
}
