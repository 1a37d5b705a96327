// Edits of cells past the size where their writes would hold the window (a
// paste, the Delete key on a selection) are made on an engine worker: the
// grid shows each in a status slot until the table control sees it end, then
// the cells, the tab's changed mark and one undo step follow as after the
// same edit made at once. A deletion the engine fails leaves the cells and
// says so in the status bar.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "c_api/spreadsheet_c_full/package.h"
#include "commands_fixture.h"
#include "grid/background_edits.h"
#include "grid/clipboard.h"
#include "grid/context_menu.h"
#include "grid/filter_row.h"
#include "grid/grid_input.h"
#include "grid/structure_edits.h"
#include "grid/text_edit.h"
#include "grid/viewport_cache.h"

namespace commands_test {
namespace {

// Holds a long paste's split on its thread.
struct SplitHold : WorkerHold {
    static void Reached(void* context) { static_cast<SplitHold*>(context)->Reach(); }
};

class BackgroundEditsTest : public CommandsTest {
protected:
    void TearDown() override {
        BackgroundEdits_SetCells(threshold_);
        Clipboard_SetPrepareBytes(prepareBytes_);
        CommandsTest::TearDown();
    }

    // Whether a status slot with the label is shown.
    static bool SlotShown(ExcelGrid* grid, const std::u16string& label) {
        for (const AsyncOperationSlot& slot : grid->asyncSlots)
            if (slot.active && std::u16string(slot.label) == label) return true;
        return false;
    }

    // The clipboard pasted at the table's second row, first column, with the
    // split held on its thread while `meanwhile` runs, then let go and waited
    // for; false when the split was never held there (the window split the
    // text itself).
    bool PasteWhileSplitHeld(TableControl* tc, const std::function<void()>& meanwhile) {
        SplitHold hold;
        Clipboard_SetPrepareHook(&SplitHold::Reached, &hold);
        SetSingleSelection(tc->grid, 0, 1);
        Command(CMD_PASTE);
        const bool held = hold.WaitReached() && Clipboard_PastePending(tc->grid);
        if (held) meanwhile();
        hold.Release();
        Clipboard_SetPrepareHook(nullptr, nullptr);
        // Its thread has left the hold once the window took what it made.
        EXPECT_TRUE(PumpUntil([&] { return !Clipboard_PastePending(tc->grid); }));
        return held;
    }

    // The table of `csv`, its index build ended and its history empty, with
    // `text` on the clipboard and any paste of more than 8 bytes split
    // beside the window.
    TableControl* OpenForSplitPaste(const char* name, const char* csv, const std::u16string& text) {
        TableControl* tc = Open(Write(name, csv));
        if (!tc) return nullptr;
        EXPECT_TRUE(PumpUntil([&] { return !tc->grid->indexRebuildOperation; }));
        ss_clear_history(tc->client->handle);
        Clipboard_SetPrepareBytes(8);
        TextEdit_PutClipboard(tc->hwnd, text.c_str(), static_cast<int>(text.size()));
        return tc;
    }

    int threshold_ = BackgroundEdits_Cells();
    int prepareBytes_ = Clipboard_PrepareBytes();
};

TEST_F(BackgroundEditsTest, ALargePasteRunsOnAWorkerAndIsOneUndoStepOnceItEnded) {
    TableControl* tc = Open(Write("p.csv", "name,city,amount\nann,oslo,5\nbob,rome,7\ncid,oslo,9\ndan,bern,4\n"));
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    ss_clear_history(tc->client->handle);
    tc->modified = 0;
    BackgroundEdits_SetCells(4);
    const std::u16string text = u"x1\ty1\nx2\ty2\nx3\ty3";
    TextEdit_PutClipboard(tc->hwnd, text.c_str(), static_cast<int>(text.size()));
    SetSingleSelection(grid, 0, 1);
    Command(CMD_PASTE);

    // Started and followed: its slot shows until the table control sees it end.
    ASSERT_NE(grid->editOperation, nullptr);
    EXPECT_TRUE(SlotShown(grid, u"Pasting"));
    ASSERT_TRUE(PumpUntil([&] { return grid->editOperation == nullptr; }));
    EXPECT_FALSE(SlotShown(grid, u"Pasting"));
    EXPECT_EQ(Cell(tc, 1, 0), "x1");
    EXPECT_EQ(Cell(tc, 3, 1), "y3");
    EXPECT_EQ(Cell(tc, 4, 0), "dan");
    EXPECT_EQ(tc->modified, 1);

    // One step takes the whole paste back.
    ASSERT_EQ(ss_undo(tc->client->handle), 0);
    EXPECT_EQ(Cell(tc, 1, 0), "ann");
    EXPECT_EQ(Cell(tc, 3, 1), "oslo");
    EXPECT_EQ(ss_can_undo(tc->client->handle), 0);

    // Below the size it is made at once.
    BackgroundEdits_SetCells(7);
    Command(CMD_PASTE);
    EXPECT_EQ(grid->editOperation, nullptr);
    EXPECT_EQ(Cell(tc, 2, 1), "y2");
}

// A long paste's text is split and converted beside the window: the paste
// command returns while the split is held, an edit meanwhile is refused and
// an undo waits behind the paste; once let go, the cells are the text's
// (spaces trimmed, CR LF and a final line break as one row end), one undo
// step takes them back, and the queued undo is that step.
TEST_F(BackgroundEditsTest, ALongPasteIsSplitBesideTheWindowWhileEditsWait) {
    TableControl* tc = OpenForSplitPaste("s.csv", "name,city,amount\nann,oslo,5\nbob,rome,7\ncid,oslo,9\ndan,bern,4\n",
                                         u"x1\ty1\r\nx2\t y2 \nx3\ty3\n");
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;

    // Held while split: the window goes on, edits wait.
    ASSERT_TRUE(PasteWhileSplitHeld(tc, [&] {
        EXPECT_TRUE(SlotShown(grid, u"Pasting"));
        SetSingleSelection(grid, 2, 4);
        Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);
        EXPECT_EQ(Cell(tc, 4, 2), "4");
        Headless_PumpMessages();
        EXPECT_TRUE(Clipboard_PastePending(grid));
        EXPECT_EQ(Cell(tc, 1, 0), "ann");
    })) << "the text was split on the window's thread";
    ASSERT_TRUE(PumpUntil([&] { return !Clipboard_PastePending(grid) && !grid->editOperation; }));
    EXPECT_FALSE(SlotShown(grid, u"Pasting"));
    const std::vector<std::pair<std::string, std::string>> pasted = {{"x1", "y1"}, {"x2", "y2"}, {"x3", "y3"}};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(Cell(tc, r + 1, 0), pasted[r].first) << r;
        EXPECT_EQ(Cell(tc, r + 1, 1), pasted[r].second) << r;
    }
    EXPECT_EQ(Cell(tc, 4, 0), "dan");
    EXPECT_EQ(Cell(tc, 4, 2), "4");
    ASSERT_EQ(ss_undo(handle), 0);
    EXPECT_EQ(Cell(tc, 1, 0), "ann");
    EXPECT_EQ(Cell(tc, 3, 1), "oslo");
    EXPECT_EQ(ss_can_undo(handle), 0);

    // An undo asked while the split runs is made after the paste: it takes
    // the paste back.
    ASSERT_TRUE(PasteWhileSplitHeld(tc, [&] {
        Command(CMD_UNDO);
        EXPECT_EQ(grid->queuedSteps.size(), 1u);
    }));
    ASSERT_TRUE(PumpUntil([&] {
        return !Clipboard_PastePending(grid) && !grid->editOperation && !grid->historyStepOperation &&
               grid->queuedSteps.empty();
    }));
    EXPECT_EQ(Cell(tc, 1, 0), "ann");
    EXPECT_EQ(Cell(tc, 3, 1), "oslo");
    EXPECT_EQ(ss_can_undo(handle), 0);
    EXPECT_EQ(ss_can_redo(handle), 1);
}

// The table is drawn for what changes in it: a modifier pressed on its own
// draws nothing, and a long paste's split draws nothing of the table at the
// status timer's ticks (its slot in the status bar shows it); once the cells
// are in, the view holds them as pasted.
TEST_F(BackgroundEditsTest, ALongPasteDrawsTheTableOnlyOnceItsCellsAreIn) {
    TableControl* tc = OpenForSplitPaste("d.csv", "name,city\nann,oslo\nbob,rome\ncid,bern\n", u"x1\ty1\nx2\ty2\n");
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    const auto settled = [&] {
        return PumpUntil([&] {
            return ViewportCache_RunningLoaders(grid) == 0 && !grid->loaded.present && grid->cacheValid &&
                   !grid->needsFullLoad && !grid->pendingRequest && !GetUpdateRect(tc->hwnd, nullptr, FALSE);
        });
    };
    const auto leftToDraw = [&] { return GetUpdateRect(tc->hwnd, nullptr, FALSE) != FALSE; };

    struct Key {
        UINT key;
        bool drawn;
    };
    const Key keys[] = {{VK_CONTROL, false}, {VK_SHIFT, false}, {VK_MENU, false}, {VK_RIGHT, true}};
    for (const Key& k : keys) {
        ASSERT_TRUE(settled());
        SendMessageW(tc->hwnd, WM_KEYDOWN, k.key, 0);
        EXPECT_EQ(leftToDraw(), k.drawn) << "key " << k.key;
    }

    ASSERT_TRUE(PasteWhileSplitHeld(tc, [&] {
        EXPECT_TRUE(SlotShown(grid, u"Pasting"));
        ASSERT_TRUE(settled());
        SendMessageW(tc->hwnd, WM_TIMER, TIMER_ID_ASYNC_OPERATIONS, 0);
        EXPECT_TRUE(Clipboard_PastePending(grid));
        EXPECT_FALSE(leftToDraw()) << "a tick drew the table while the split ran";
    }));
    ASSERT_TRUE(PumpUntil([&] { return !Clipboard_PastePending(grid) && !grid->editOperation; }));
    ASSERT_TRUE(settled());
    const struct {
        int row, column;
        const char16_t* text;
    } shown[] = {{1, 0, u"x1"}, {1, 1, u"y1"}, {2, 0, u"x2"}, {2, 1, u"y2"}, {3, 0, u"cid"}};
    for (const auto& c : shown) {
        ASSERT_TRUE(ViewportCache_Contains(grid, c.column, c.row)) << c.row << "," << c.column;
        const WCHAR* text = GetFromViewportCache(grid, c.column, c.row);
        EXPECT_EQ(std::u16string(text ? text : u""), c.text) << c.row << "," << c.column;
    }
}

// Whether Paste can be made is asked after every command and when the cell
// menu opens: the clipboard is asked whether it holds text, not for its text,
// which may be megabytes another program holds. The paste alone fetches it,
// once; its text is split beside the window, and what it writes and its
// undo are exact.
TEST_F(BackgroundEditsTest, OnlyThePasteFetchesTheClipboardsText) {
    TableControl* tc = OpenForSplitPaste("c.csv", "name,city,amount\nann,oslo,5\nbob,rome,7\ncid,bern,9\n",
                                         u"p1\t\"q 1\"\r\n p2 \n\t\u00e9\U0001F600\t");
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    SetSingleSelection(grid, 0, 1);
    const auto cellMenuOffersPaste = [&] {
        ContextMenu_BuildCellItems(grid);
        bool offered = false;
        for (int i = 0; i < grid->contextMenu.itemCount; ++i)
            if (grid->contextMenu.items[i].id == kMenuIdPaste) offered = grid->contextMenu.items[i].enabled != 0;
        FreeContextMenuItems(grid);
        return offered;
    };
    const auto editMenuOffersPaste = [&] {
        int canPaste = 0;
        MainWindow_GetEditState(g_mainWindowHwnd, nullptr, &canPaste);
        return canPaste != 0;
    };
    struct Case {
        const char* what;
        std::function<void()> ask;
    };
    const Case asks[] = {
        {"the end of a command", [&] {
             Command(CMD_TOGGLE_SEARCH);
             Command(CMD_TOGGLE_SEARCH);
         }},
        {"the Edit menu", [&] { EXPECT_TRUE(editMenuOffersPaste()); }},
        {"the cell menu", [&] { EXPECT_TRUE(cellMenuOffersPaste()); }},
    };
    for (const Case& c : asks) {
        const int reads = Headless_ClipboardReads();
        c.ask();
        EXPECT_EQ(Headless_ClipboardReads(), reads) << c.what << " fetched the clipboard's text";
    }

    // The paste, and the commands' states after it.
    const int reads = Headless_ClipboardReads();
    ASSERT_TRUE(PasteWhileSplitHeld(tc, [] {})) << "the text was split on the window's thread";
    ASSERT_TRUE(PumpUntil([&] { return !grid->editOperation && !grid->indexRebuildOperation; }));
    EXPECT_EQ(Headless_ClipboardReads(), reads + 1);
    EXPECT_TRUE(editMenuOffersPaste());
    struct Pasted {
        int row, column;
        const char* text;
    };
    const Pasted pasted[] = {
        {1, 0, "p1"}, {1, 1, "\"q 1\""}, {2, 0, "p2"}, {2, 1, ""}, {3, 0, ""},
        {3, 1, "\xC3\xA9\xF0\x9F\x98\x80"}, {3, 2, ""}, {1, 2, ""},
    };
    for (const Pasted& p : pasted) EXPECT_EQ(Cell(tc, p.row, p.column), p.text) << p.row << "," << p.column;
    ASSERT_EQ(ss_undo(handle), 0);
    const Pasted before[] = {
        {1, 0, "ann"}, {1, 1, "oslo"}, {1, 2, "5"}, {2, 0, "bob"}, {2, 1, "rome"}, {3, 1, "bern"}, {3, 2, "9"},
    };
    for (const Pasted& p : before) EXPECT_EQ(Cell(tc, p.row, p.column), p.text) << p.row << "," << p.column;
    EXPECT_EQ(ss_can_undo(handle), 0);
}

// A split text that does not fit is refused once it is known, in the words
// of a paste refused at once, and nothing is written.
TEST_F(BackgroundEditsTest, ALongPasteThatDoesNotFitIsRefusedOnceSplit) {
    TableControl* tc = Open(Write("f.csv", "name,city\nann,oslo\nbob,rome\ncid,bern\n"));
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    Clipboard_SetPrepareBytes(4);
    struct Case {
        const char16_t* text;
        int column, row, lastColumn, lastRow;  // the selection
        const char16_t* message;
    };
    const int last = grid->rowCount - 1;
    const Case cases[] = {
        {u"p\tq\nr\ts\nt\tu", 0, last - 1, 0, last - 1, u"Pasted data exceeds table boundaries."},
        {u"p\tq\nr\ts\nt\tu", 0, 1, 1, 2,
         u"Selection size does not match the size of the data being pasted.\nSelect one cell or a range of the "
         u"required size."},
    };
    for (const Case& c : cases) {
        const std::u16string text = c.text;
        TextEdit_PutClipboard(tc->hwnd, text.c_str(), static_cast<int>(text.size()));
        BeginMultiSelection(grid, c.column, c.row);
        UpdateMultiSelection(grid, c.lastColumn, c.lastRow);
        EndMultiSelection(grid);
        const size_t boxes = Headless_MessageBoxes().size();
        Command(CMD_PASTE);
        ASSERT_TRUE(PumpUntil([&] { return !Clipboard_PastePending(grid); }));
        Headless_PumpMessages();
        EXPECT_EQ(grid->editOperation, nullptr);
        ASSERT_EQ(Headless_MessageBoxes().size(), boxes + 1) << platform::ToUtf8(c.message);
        EXPECT_EQ(Headless_MessageBoxes().back().text, c.message);
        EXPECT_EQ(Cell(tc, 2, 0), "bob");
        EXPECT_EQ(Cell(tc, 3, 1), "bern");
        EXPECT_EQ(Cell(tc, last, 0), "");
    }
}

// What holds the rebuild below: its first report, sent from its worker with
// the table's reader side held, until the paste was handed over.
struct RebuildHold : WorkerHold {
    static void Report(const SS_GlobalIndexingStatus*, void* context) { static_cast<RebuildHold*>(context)->Reach(); }
};

// Behind an index rebuild that reads the table, even a paste of one cell goes
// to a worker of its own: the window does not wait to write. The rebuild is
// held running, reading, until the paste was handed over.
TEST_F(BackgroundEditsTest, ASmallPasteBehindARunningIndexRebuildGoesToAWorker) {
    TableControl* tc = Open(Write("r.csv", "name,city\nann,oslo\nbob,rome\n"));
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    ASSERT_TRUE(PumpUntil([&] { return !grid->indexRebuildOperation; }));
    const std::u16string text = u"zed";
    TextEdit_PutClipboard(tc->hwnd, text.c_str(), static_cast<int>(text.size()));
    SetSingleSelection(grid, 1, 2);

    RebuildHold hold;
    ASSERT_EQ(ss_set_global_indexing_callback(tc->client->handle, &RebuildHold::Report, &hold), 0);
    ASSERT_TRUE(Grid_StartIndexRebuild(grid, "Rebuilding"));
    ASSERT_TRUE(hold.WaitReached());
    EXPECT_TRUE(BackgroundEdits_TableHeldByWorker(grid));
    Command(CMD_PASTE);
    const bool onWorker = grid->editOperation != nullptr;
    hold.Release();
    EXPECT_TRUE(onWorker) << "the paste was made at once, behind the rebuild";
    ASSERT_TRUE(PumpUntil([&] { return !grid->editOperation && !grid->indexRebuildOperation; }));
    ASSERT_TRUE(TableControl_RegisterGlobalIndexingCallback(tc));
    EXPECT_FALSE(BackgroundEdits_TableHeldByWorker(grid));
    EXPECT_EQ(Cell(tc, 2, 1), "zed");
    EXPECT_EQ(Cell(tc, 1, 1), "oslo");

    // With nothing holding the table, the same paste is made at once.
    ASSERT_EQ(ss_undo(tc->client->handle), 0);
    Command(CMD_PASTE);
    EXPECT_EQ(grid->editOperation, nullptr);
    EXPECT_EQ(Cell(tc, 2, 1), "zed");
}

TEST_F(BackgroundEditsTest, DeletingManySelectedCellsRunsOnAWorkerAndIsOneUndoStep) {
    TableControl* tc = Open(Write("d.csv", "name,city,amount\nann,oslo,5\nbob,rome,7\ncid,oslo,9\ndan,bern,4\n"));
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    ss_clear_history(tc->client->handle);
    tc->modified = 0;
    BackgroundEdits_SetCells(4);
    BeginMultiSelection(grid, 1, 1);
    UpdateMultiSelection(grid, 2, 3);
    EndMultiSelection(grid);
    Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);
    ASSERT_NE(grid->editOperation, nullptr);
    EXPECT_TRUE(SlotShown(grid, u"Deleting"));
    ASSERT_TRUE(PumpUntil([&] { return grid->editOperation == nullptr; }));
    EXPECT_FALSE(SlotShown(grid, u"Deleting"));
    // An unsaved change: Exit asks about it.
    ASSERT_TRUE(PumpUntil([&] { return tc->modified == 1; }));
    for (int row = 1; row <= 3; ++row) {
        EXPECT_EQ(Cell(tc, row, 1), "") << row;
        EXPECT_EQ(Cell(tc, row, 2), "") << row;
    }
    EXPECT_EQ(Cell(tc, 2, 0), "bob");
    EXPECT_EQ(Cell(tc, 4, 1), "bern");

    ASSERT_EQ(ss_undo(tc->client->handle), 0);
    EXPECT_EQ(Cell(tc, 1, 1), "oslo");
    EXPECT_EQ(Cell(tc, 3, 2), "9");
    EXPECT_EQ(ss_can_undo(tc->client->handle), 0);

    // A small deletion is made at once, and so is one cell's; each is an
    // unsaved change.
    BackgroundEdits_SetCells(100);
    tc->modified = 0;
    Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);
    EXPECT_EQ(grid->editOperation, nullptr);
    EXPECT_EQ(Cell(tc, 2, 2), "");
    EXPECT_EQ(Cell(tc, 2, 0), "bob");
    ASSERT_TRUE(PumpUntil([&] { return tc->modified == 1; }));
    Grid_ClearSelection(grid);
    SetSingleSelection(grid, 0, 4);
    tc->modified = 0;
    Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);
    EXPECT_EQ(Cell(tc, 4, 0), "");
    ASSERT_TRUE(PumpUntil([&] { return tc->modified == 1; }));
}

TEST_F(BackgroundEditsTest, ADeletionTheWorkerFailsLeavesTheCellsAndSaysSoInTheStatusBar) {
    // Two columns of 20,000 rows: more cells than the engine writes between
    // two of its breaks, so that the worker takes one.
    std::string csv = "name,city\n";
    for (int i = 0; i < 20000; ++i) csv += "n" + std::to_string(i) + ",c" + std::to_string(i % 9) + "\n";
    TableControl* tc = Open(Write("f.csv", csv));
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    ss_clear_history(handle);
    tc->modified = 0;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    wrapper->historyStepBreakHook = [](double) { throw std::runtime_error("refused"); };
    BeginMultiSelection(grid, 0, 1);
    UpdateMultiSelection(grid, 1, 20000);
    EndMultiSelection(grid);
    EXPECT_EQ(Grid_StatusNotice(grid), nullptr);
    Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);
    ASSERT_NE(grid->editOperation, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return grid->editOperation == nullptr; }));
    wrapper->historyStepBreakHook = nullptr;

    // Every cell as it was, no step to undo, and the status bar says why.
    EXPECT_EQ(Cell(tc, 1, 0), "n0");
    EXPECT_EQ(Cell(tc, 1, 1), "c0");
    EXPECT_EQ(Cell(tc, 20000, 0), "n19999");
    EXPECT_EQ(Cell(tc, 20000, 1), "c1");
    EXPECT_EQ(ss_can_undo(handle), 0);
    Headless_PumpMessages();
    EXPECT_EQ(tc->modified, 0);
    ASSERT_NE(Grid_StatusNotice(grid), nullptr);
    EXPECT_EQ(std::u16string(Grid_StatusNotice(grid)), u"Delete failed: the cells were not cleared");

    // The same deletion made: the notice is not repeated.
    Grid_SetStatusNotice(grid, u"");
    Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);
    ASSERT_TRUE(PumpUntil([&] { return grid->editOperation == nullptr; }));
    EXPECT_EQ(Cell(tc, 20000, 1), "");
    EXPECT_EQ(Grid_StatusNotice(grid), nullptr);
}

// A change still running on a worker is an unsaved change though the tab is
// marked only when it ends: closing its tab keeps the tab, and Exit asks;
// its "Yes" writes the table once the change is in.
TEST_F(BackgroundEditsTest, ClosingWhileADeletionRunsOnAWorkerKeepsItAndExitWritesIt) {
    const char table[] = "name,city\nann,oslo\nbob,rome\ncid,oslo\n";
    Open(Write("first.csv", table));
    const fs::path file = Write("d.csv", table);
    TableControl* tc = Open(file);
    ASSERT_EQ(TabContainer_GetTabCount(Tabs()), 2);
    ExcelGrid* grid = tc->grid;
    BackgroundEdits_SetCells(4);
    BeginMultiSelection(grid, 0, 1);
    UpdateMultiSelection(grid, 1, 2);
    EndMultiSelection(grid);
    Key(VK_DELETE);
    // Its end is seen only once the clock moves on.
    ASSERT_NE(grid->editOperation, nullptr);
    ASSERT_EQ(tc->modified, 0);

    ClickTabClose(1);
    ASSERT_EQ(TabContainer_GetTabCount(Tabs()), 2) << "the tab went with its deletion still running";
    ASSERT_NE(grid->editOperation, nullptr);

    Headless_ScriptMessageBox(IDYES);
    Command(CMD_EXIT);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u) << "closed without asking about the deletion still running";
    EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Unsaved Changes");
    ASSERT_TRUE(PumpUntilClosed());
    EXPECT_EQ(ReadFile(file), "name,city\n,\n,\ncid,oslo\n");
}

// Cells of many rows a filter shows are cleared beside the window: the
// window only copies the shown rows from its row map, and while the clear
// is held on its thread the cells stand and edits wait. Once let go the
// shown rows' cells are empty, the hidden rows' cells and the columns
// outside the range are as they were, and one undo step brings them back.
TEST_F(BackgroundEditsTest, CellsOfTheRowsAFilterShowsAreClearedBesideTheWindow) {
    TableControl* tc = Open(Write("f.csv", "name,city,amount\nann,oslo,5\nbob,oslo,7\ncid,rome,9\ndan,oslo,4\n"
                                           "eve,bern,3\nfay,bern,2\ngus,oslo,1\nhal,oslo,8\n"));
    ASSERT_NE(tc, nullptr);
    ExcelGrid* grid = tc->grid;
    SS_Spreadsheet* handle = tc->client->handle;
    ASSERT_TRUE(PumpUntil([&] { return !grid->indexRebuildOperation; }));
    Command(CMD_TOGGLE_FILTERS);
    grid->activeFilterColumn = 1;
    for (char16_t ch : std::u16string(u"oslo")) FilterRow_OnChar(grid, ch, tc->hwnd);
    ASSERT_TRUE(FilterRow_Apply(grid, tc->hwnd));
    ASSERT_TRUE(PumpUntil([&] { return grid->asyncOperationCount == 0 && !Grid_RowMapFetchPending(grid); }));
    const int shown = Grid_GetLogicalRowCount(grid);  // the header and five rows of oslo, in three runs
    ASSERT_EQ(shown, 6);
    ss_clear_history(handle);
    BackgroundEdits_SetCells(4);

    WorkerHold hold;
    BackgroundEdits_SetClearHook([](void* context) { static_cast<WorkerHold*>(context)->Reach(); }, &hold);
    Grid_ClearCellRange(grid, 1, 1, 2, shown - 1);
    const bool held = hold.WaitReached() && grid->rowClear;
    if (held) {
        EXPECT_TRUE(SlotShown(grid, u"Deleting"));
        EXPECT_TRUE(Grid_ChangeRunning(grid));
        SetSingleSelection(grid, 0, 1);
        Grid_OnKeyDown(grid, VK_DELETE, tc->hwnd);  // refused meanwhile
        EXPECT_EQ(Cell(tc, 1, 0), "ann");
        EXPECT_EQ(Cell(tc, 2, 2), "7");  // the second shown row: bob
    }
    hold.Release();
    BackgroundEdits_SetClearHook(nullptr, nullptr);
    ASSERT_TRUE(held) << "the rows' runs were found on the window's thread";
    ASSERT_TRUE(PumpUntil([&] { return !grid->rowClear; }));
    EXPECT_FALSE(SlotShown(grid, u"Deleting"));
    EXPECT_EQ(tc->modified, 1);

    const std::vector<std::vector<std::string>> before = {
        {"ann", "oslo", "5"}, {"bob", "oslo", "7"}, {"cid", "rome", "9"}, {"dan", "oslo", "4"},
        {"eve", "bern", "3"}, {"fay", "bern", "2"}, {"gus", "oslo", "1"}, {"hal", "oslo", "8"}};
    // The table's own rows, whatever the filter shows.
    const auto physical = [&](int row, int column) {
        SS_Range range{row, column, row, column};
        SS_CellValue value{};
        int32_t count = 0;
        return ss_get_range_values(handle, &range, &value, 1, &count) == 0 && count == 1 ? std::string(value.text)
                                                                                         : std::string("<error>");
    };
    const auto expectRows = [&](bool cleared) {
        for (int r = 0; r < 8; ++r) {
            const bool gone = cleared && before[r][1] == "oslo";
            EXPECT_EQ(physical(r + 1, 0), before[r][0]) << r;
            EXPECT_EQ(physical(r + 1, 1), gone ? "" : before[r][1]) << r;
            EXPECT_EQ(physical(r + 1, 2), gone ? "" : before[r][2]) << r;
        }
    };
    expectRows(true);
    ASSERT_EQ(ss_undo(handle), 0);
    expectRows(false);
    EXPECT_EQ(ss_can_undo(handle), 0);
}

}  // namespace
}  // namespace commands_test
