// Commands on the active table: undo and redo, rows and columns, auto-fit,
// zoom, the filter row, the collection filter, tabs, the publisher's page and
// the fuzzy indexes.

#include "frontend/followed_edit.h"
#include "commands_fixture.h"

#include "grid/clipboard.h"
#include "grid/collections.h"
#include "grid/context_menu.h"
#include "grid/filter_row.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/structure_edits.h"
#include "grid/text_edit.h"
#include "panels/formula_panel.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "shell/background_operations.h"
#include "shell/fuzzy_index_manager.h"
#include "shell/status_bar.h"

namespace commands_test {
namespace {

const char kTable[] = "name,city\nann,oslo\nbob,rome\ncid,oslo\n";

class TableCommandsTest : public CommandsTest {
protected:
    TableControl* OpenTable() {
        tc_ = Open(Write("t.csv", kTable));
        grid_ = tc_->grid;
        return tc_;
    }
    // Undo, redo or a row or column edit: the step runs on an engine worker;
    // waits for the grid to follow it.
    void HistoryCommand(int id) {
        Command(id);
        EXPECT_TRUE(PumpUntil([&] { return grid_->historyStepOperation == nullptr; }));
    }
    TableControl* tc_ = nullptr;
    ExcelGrid* grid_ = nullptr;
};

TEST_F(TableCommandsTest, UndoAndRedoStepThroughTheHistoryAndMarkTheTab) {
    OpenTable();
    // A fresh load has nothing to undo.
    HistoryCommand(CMD_UNDO);
    EXPECT_EQ(tc_->modified, 0);

    Edit(0, 1, u"amy");
    tc_->modified = 0;
    SetSingleSelection(grid_, 0, 1);
    HistoryCommand(CMD_UNDO);
    EXPECT_EQ(Cell(tc_, 1, 0), "ann");
    EXPECT_EQ(tc_->modified, 1);
    EXPECT_TRUE(Button(CMD_SAVE)->accent);
    int column = -1, row = -1;
    EXPECT_FALSE(Grid_GetCurrentCell(grid_, &column, &row));  // the view's selection was dropped
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 0, 1)), u"ann");

    HistoryCommand(CMD_REDO);
    EXPECT_EQ(Cell(tc_, 1, 0), "amy");
    HistoryCommand(CMD_REDO);  // nothing left to redo
    EXPECT_EQ(Cell(tc_, 1, 0), "amy");
}

// Taking back a row deletion brings the row back into the view: the row
// count, the numbers and, under a filter, the shown rows follow the engine.
TEST_F(TableCommandsTest, UndoAndRedoOfARowDeletionKeepTheRowsInStep) {
    OpenTable();
    const int rows = grid_->rowCount;
    Command(CMD_TOGGLE_FILTERS);
    grid_->activeFilterColumn = 1;
    for (char16_t ch : std::u16string(u"oslo")) FilterRow_OnChar(grid_, ch, tc_->hwnd);
    ASSERT_TRUE(FilterRow_Apply(grid_, tc_->hwnd));
    const int shown = Grid_GetLogicalRowCount(grid_);  // the header, ann and cid
    ASSERT_EQ(shown, 3);

    SetSingleSelection(grid_, 0, 1);  // ann
    HistoryCommand(CMD_DELETE_ROW);
    ASSERT_EQ(grid_->rowCount, rows - 1);
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), shown - 1);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HistoryCommand(CMD_UNDO);
        EXPECT_EQ(grid_->rowCount, rows);
        EXPECT_EQ(Grid_GetLogicalRowCount(grid_), shown);
        EXPECT_EQ(Cell(tc_, 1, 0), "ann");
        EXPECT_EQ(std::u16string(GetCellValue(grid_, 0, Grid_LogicalToPhysicalRow(grid_, 1))), u"ann");
        for (int r = 0; r < grid_->rowCount; ++r) EXPECT_EQ(grid_->rows[r].displayNumber, r + 1);

        HistoryCommand(CMD_REDO);
        EXPECT_EQ(grid_->rowCount, rows - 1);
        EXPECT_EQ(Grid_GetLogicalRowCount(grid_), shown - 1);
        EXPECT_EQ(std::u16string(GetCellValue(grid_, 0, Grid_LogicalToPhysicalRow(grid_, 1))), u"cid");
    }
}

// While an undo runs on its worker a row edit is refused, so the grid's rows
// follow the undo alone.
TEST_F(TableCommandsTest, ARowEditWhileAnUndoRunsIsRefused) {
    OpenTable();
    const int rows = grid_->rowCount;
    SetSingleSelection(grid_, 0, 1);
    HistoryCommand(CMD_DELETE_ROW);
    ASSERT_EQ(grid_->rowCount, rows - 1);
    SetSingleSelection(grid_, 0, 1);
    Command(CMD_UNDO);
    ASSERT_NE(grid_->historyStepOperation, nullptr);  // followed by timer 4, which has not run
    Command(CMD_INSERT_ROW);
    EXPECT_TRUE(PumpUntil([&] { return grid_->historyStepOperation == nullptr; }));
    EXPECT_EQ(grid_->rowCount, rows);
    EXPECT_EQ(Cell(tc_, 1, 0), "ann");
    EXPECT_EQ(Cell(tc_, 2, 0), "bob");
}

TEST_F(TableCommandsTest, RowAndColumnEditsAtTheCurrentCell) {
    struct Case {
        int id;
        int row, column;
        const char* text;  // what the cell holds afterwards
    };
    const Case cases[] = {
        {CMD_INSERT_ROW, 2, 0, "ann"},
        {CMD_DELETE_ROW, 1, 0, "bob"},
        {CMD_INSERT_COLUMN, 1, 1, "ann"},
        {CMD_DELETE_COLUMN, 1, 0, "oslo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        OpenTable();
        // Without a current cell nothing happens.
        SetSingleSelection(grid_, -1, -1);
        Command(c.id);
        EXPECT_EQ(Cell(tc_, 1, 0), "ann");
        EXPECT_EQ(tc_->modified, 0);

        SetSingleSelection(grid_, 0, 1);
        // Column edits run on the engine's worker, as an undo does.
        HistoryCommand(c.id);
        EXPECT_EQ(Cell(tc_, c.row, c.column), c.text);
        EXPECT_EQ(tc_->modified, 1);
        EXPECT_TRUE(Button(CMD_SAVE)->accent);
        tc_->modified = 0;
    }
}

// A column dragged by its header to another place, then the move undone and
// done again: every column keeps its own width (a hand-set one included),
// as the columns go back and forth.
TEST_F(TableCommandsTest, ColumnWidthsFollowTheColumnsThroughTheUndoAndRedoOfAMove) {
    tc_ = Open(Write("w.csv", "date,n,note\nJan 1 2020 10:00:00,1,a\nJan 2 2020 10:00:00,2,b\n"));
    grid_ = tc_->grid;
    const auto headerX = [&](int column) {
        return static_cast<int>(grid_->rowHeaderWidth + Grid_ColumnLeft(grid_, column) - grid_->scrollX +
                                Grid_GetColumnWidth(grid_, column) / 2);
    };
    const int headerY = static_cast<int>(grid_->headerTop + grid_->columnHeaderHeight / 2);
    const auto at = [&](int x) { return Headless_ClientToScreen(tc_->hwnd, x, headerY); };
    const int from = headerX(0), to = headerX(2);
    Headless_MouseDown(0, at(from));
    Headless_PumpMessages();
    Headless_MouseMove(at(from + 20));
    Headless_PumpMessages();
    Headless_MouseMove(at(to));
    Headless_PumpMessages();
    Headless_MouseUp(0, at(to));
    Headless_PumpMessages();
    // The move runs on the engine's worker; the grid's columns follow its end.
    ASSERT_TRUE(PumpUntil([&] { return grid_->historyStepOperation == nullptr; }));
    ASSERT_EQ(Cell(tc_, 0, 2), "date") << "the drag moved no column";
    const auto widths = [&] {
        return std::vector<float>{grid_->columns[0].width, grid_->columns[1].width, grid_->columns[2].width};
    };
    // The date column made narrow by hand after the move, the others apart.
    grid_->columns[0].width = 111.0f;
    grid_->columns[1].width = 122.0f;
    grid_->columns[2].width = 61.0f;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HistoryCommand(CMD_UNDO);
        ASSERT_EQ(Cell(tc_, 0, 0), "date");
        EXPECT_EQ(widths(), (std::vector<float>{61.0f, 111.0f, 122.0f}));
        HistoryCommand(CMD_REDO);
        ASSERT_EQ(Cell(tc_, 0, 2), "date");
        EXPECT_EQ(widths(), (std::vector<float>{111.0f, 122.0f, 61.0f}));
    }
}

TEST_F(TableCommandsTest, AutoFitTakesTheCurrentColumnOrAllAndZoomStepsAndResets) {
    OpenTable();
    for (int c = 0; c < grid_->colCount; ++c) grid_->columns[c].width = 7.0f;
    SetSingleSelection(grid_, 1, 1);
    Command(CMD_AUTOFIT_COLUMN);
    EXPECT_NE(grid_->columns[1].width, 7.0f);
    EXPECT_EQ(grid_->columns[0].width, 7.0f);
    SetSingleSelection(grid_, -1, -1);
    Command(CMD_AUTOFIT_COLUMN);
    EXPECT_NE(grid_->columns[0].width, 7.0f);
    grid_->columns[0].width = 7.0f;
    Command(CMD_AUTOFIT_ALL);
    EXPECT_NE(grid_->columns[0].width, 7.0f);

    Command(CMD_ZOOM_IN);
    EXPECT_GT(grid_->zoom, 1.0f);
    Command(CMD_ZOOM_RESET);
    EXPECT_EQ(grid_->zoom, 1.0f);
    Command(CMD_ZOOM_OUT);
    EXPECT_LT(grid_->zoom, 1.0f);
}

// On a table past the size where it pays, Enter in a filter box applies the
// pattern on an engine worker: its slot shows in the status bar until the
// table control sees it end, then the slot is gone, the view shows the rows
// the filter keeps and the status bar counts them. A pattern the engine
// refuses is reported when it ends, and the view stays as it was.
TEST_F(TableCommandsTest, AFilterOnAWorkerEndsWithItsSlotGoneAndTheKeptRowsCounted) {
    tc_ = Open(Write("n.csv", "name,city,amount\nann,oslo,5\nbob,rome,7\ncid,oslo,9\n"));
    grid_ = tc_->grid;
    const int threshold = FilterRow_BackgroundRows();
    FilterRow_SetBackgroundRows(1);
    Command(CMD_TOGGLE_FILTERS);
    grid_->activeFilterColumn = 1;
    for (char16_t ch : std::u16string(u"oslo")) FilterRow_OnChar(grid_, ch, tc_->hwnd);
    ASSERT_TRUE(FilterRow_Apply(grid_, tc_->hwnd));
    // Started, not yet taken in: the view is unchanged and the slot shows.
    EXPECT_EQ(grid_->asyncOperationCount, 1);
    EXPECT_EQ(std::u16string(grid_->asyncSlots[0].label), u"Filtering");
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), grid_->rowCount);

    ASSERT_TRUE(PumpUntil([&] { return grid_->asyncOperationCount == 0; }));
    EXPECT_EQ(tc_->operationCount, 0);
    EXPECT_EQ(grid_->asyncSlots[0].active, 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 3);  // the header, ann and cid
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, 2), 3);
    EXPECT_TRUE(FilterRow_IsFilterHeld(grid_, 1));
    WCHAR text[256] = {};
    StatusBar_FormatStatusText(MainWindow_GetStatusBar(g_mainWindow), text, 256);
    EXPECT_NE(std::u16string(text).find(u"| Rows: 3 |"), std::u16string::npos) << platform::ToUtf8(text);

    // A number column refuses a word: the message comes at the end and the
    // rows shown stay those of the city filter.
    grid_->activeFilterColumn = 2;
    for (char16_t ch : std::u16string(u"abc")) FilterRow_OnChar(grid_, ch, tc_->hwnd);
    const size_t boxes = Headless_MessageBoxes().size();
    ASSERT_TRUE(FilterRow_Apply(grid_, tc_->hwnd));
    EXPECT_EQ(Headless_MessageBoxes().size(), boxes);
    ASSERT_TRUE(PumpUntil([&] { return grid_->asyncOperationCount == 0; }));
    ASSERT_EQ(Headless_MessageBoxes().size(), boxes + 1);
    EXPECT_EQ(Headless_MessageBoxes().back().text, u"Invalid number format: abc");
    EXPECT_FALSE(FilterRow_IsFilterHeld(grid_, 2));
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 3);

    // Two columns filtered, then the city box emptied: with the amount
    // filter still held, the rows are judged again on the worker too.
    auto typeInto = [&](int column, const std::u16string& text) {
        grid_->activeFilterColumn = column;
        WCHAR*& box = grid_->filterTexts[column];
        ASSERT_TRUE(TextEdit_Replace(&box, 0, TextEdit_Length(box), text.c_str(), static_cast<int>(text.size())));
        ASSERT_TRUE(FilterRow_Apply(grid_, tc_->hwnd));
        EXPECT_EQ(grid_->asyncOperationCount, 1) << platform::ToUtf8(text);
        ASSERT_TRUE(PumpUntil([&] { return grid_->asyncOperationCount == 0; }));
    };
    typeInto(2, u">=7");
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 2);  // the header and cid
    typeInto(1, u"");
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 3);  // the header, bob and cid
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, 1), 2);
    EXPECT_FALSE(FilterRow_IsFilterHeld(grid_, 1));
    EXPECT_TRUE(FilterRow_IsFilterHeld(grid_, 2));
    FilterRow_SetBackgroundRows(threshold);
}

// Holds the row map's read on its thread.
struct MapReadHold : WorkerHold {
    static void Reached(void* context) { static_cast<MapReadHold*>(context)->Reach(); }
};

// A long row map is read beside the window once the filter's worker ended:
// the window goes on with its messages meanwhile, draws no cells, refuses
// edits and keeps the filter's slot; when the map arrives it is the
// engine's, and the slot is gone.
TEST_F(TableCommandsTest, ALongRowMapIsReadBesideTheWindowAndPutInPlaceWhenItArrives) {
    tc_ = Open(Write("m.csv", "name,city,amount\nann,oslo,5\nbob,rome,7\ncid,oslo,9\ndan,oslo,3\n"));
    grid_ = tc_->grid;
    const int filterRows = FilterRow_BackgroundRows();
    const int mapRows = Grid_RowMapFetchRows();
    FilterRow_SetBackgroundRows(1);
    Grid_SetRowMapFetchRows(2);
    MapReadHold hold;
    Grid_SetRowMapFetchHook(&MapReadHold::Reached, &hold);
    Command(CMD_TOGGLE_FILTERS);
    grid_->activeFilterColumn = 1;
    for (char16_t ch : std::u16string(u"oslo")) FilterRow_OnChar(grid_, ch, tc_->hwnd);
    ASSERT_TRUE(FilterRow_Apply(grid_, tc_->hwnd));
    const bool pending = PumpUntil([&] { return Grid_RowMapFetchPending(grid_) && hold.reached; });
    if (pending) {
        // The filter's worker ended; the read is held on its thread.
        EXPECT_EQ(tc_->operationCount, 0);
        EXPECT_EQ(grid_->asyncOperationCount, 1);
        ASSERT_GE(Grid_RowMapFetchSlot(grid_), 0);
        EXPECT_EQ(std::u16string(grid_->asyncSlots[Grid_RowMapFetchSlot(grid_)].label), u"Filtering");
        EXPECT_EQ(Grid_GetLogicalRowCount(grid_), grid_->rowCount);  // the map in place until then
        EXPECT_TRUE(Grid_RefuseWhileChanging(grid_));
        EXPECT_EQ(Grid_DeleteRows(grid_, 1, 1), 0);
        EXPECT_EQ(Cell(tc_, 1, 0), "ann");
        Headless_PumpMessages();
        EXPECT_TRUE(Grid_RowMapFetchPending(grid_));
    }
    hold.Release();
    Grid_SetRowMapFetchHook(nullptr, nullptr);
    ASSERT_TRUE(pending) << "the map was read on the window's thread";

    ASSERT_TRUE(PumpUntil([&] { return !Grid_RowMapFetchPending(grid_) && grid_->asyncOperationCount == 0; }));
    EXPECT_EQ(Grid_RowMapFetchSlot(grid_), -1);
    EXPECT_FALSE(Grid_RefuseWhileChanging(grid_));
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), 4);  // the header, ann, cid and dan
    for (int logical = 0; logical < 4; ++logical)
        EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, logical), ss_logical_to_physical_row(tc_->client->handle, logical));
    EXPECT_TRUE(FilterRow_IsFilterHeld(grid_, 1));

    // A short map is put in place at once, as the filter's worker ends.
    Grid_SetRowMapFetchRows(mapRows);
    WCHAR*& box = grid_->filterTexts[1];
    ASSERT_TRUE(TextEdit_Replace(&box, 0, TextEdit_Length(box), u"", 0));
    ASSERT_TRUE(FilterRow_Apply(grid_, tc_->hwnd));
    ASSERT_TRUE(PumpUntil([&] { return grid_->asyncOperationCount == 0; }));
    EXPECT_FALSE(Grid_RowMapFetchPending(grid_));
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), grid_->rowCount);
    FilterRow_SetBackgroundRows(filterRows);
}

// Rows deleted under a filter, one by Delete Row and a block by Delete
// Selected Rows: the long map of the rows still shown is read beside the
// window, which draws no cells and refuses edits until it arrives; then it
// is the engine's, and the rows past the deleted ones keep their places.
TEST_F(TableCommandsTest, TheRowMapAfterRowsDeletedUnderAFilterIsReadBesideTheWindow) {
    tc_ = Open(Write("d.csv", "name,city\nann,oslo\nbob,rome\ncid,oslo\ndan,oslo\neve,rome\nfay,oslo\n"));
    grid_ = tc_->grid;
    SS_Spreadsheet* handle = tc_->client->handle;
    const int mapRows = Grid_RowMapFetchRows();
    Command(CMD_TOGGLE_FILTERS);
    grid_->activeFilterColumn = 1;
    for (char16_t ch : std::u16string(u"oslo")) FilterRow_OnChar(grid_, ch, tc_->hwnd);
    ASSERT_TRUE(FilterRow_Apply(grid_, tc_->hwnd));
    ASSERT_TRUE(PumpUntil([&] { return grid_->asyncOperationCount == 0 && !Grid_RowMapFetchPending(grid_); }));
    ASSERT_EQ(Grid_GetLogicalRowCount(grid_), 5);  // the header, ann, cid, dan and fay
    Grid_SetRowMapFetchRows(2);
    struct Case {
        const char* name;
        std::function<void()> remove;  // deletes the row shown second (logical row 1)
        std::vector<std::string> shown;  // the names shown after it
    };
    const Case cases[] = {
        {"Delete Row", [&] { ASSERT_EQ(tamborix::test::FollowedEdit(grid_, Grid_DeleteRows(grid_, 1, 1)), 1); }, {"cid", "dan", "fay"}},
        {"Delete Selected Rows",
         [&] {
             int32_t row = 1;
             ASSERT_EQ(ss_select_rows(handle, &row, 1), 0);
             ASSERT_EQ(Grid_DeleteSelectedRows(grid_), 1);
         },
         {"dan", "fay"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapReadHold hold;
        Grid_SetRowMapFetchHook(&MapReadHold::Reached, &hold);
        c.remove();
        const bool pending = PumpUntil([&] { return Grid_RowMapFetchPending(grid_) && hold.reached; });
        if (pending) {
            EXPECT_TRUE(Grid_RefuseWhileChanging(grid_));
            for (int logical = 0; logical < Grid_GetLogicalRowCount(grid_); ++logical)
                EXPECT_LT(Grid_LogicalToPhysicalRow(grid_, logical), grid_->rowCount) << logical;
            Headless_PumpMessages();
            EXPECT_TRUE(Grid_RowMapFetchPending(grid_));
        }
        hold.Release();
        Grid_SetRowMapFetchHook(nullptr, nullptr);
        ASSERT_TRUE(pending) << "the map was read on the window's thread";
        ASSERT_TRUE(PumpUntil([&] {
            return !Grid_RowMapFetchPending(grid_) && !grid_->rowDeleteOperation && grid_->asyncOperationCount == 0;
        }));
        ASSERT_EQ(Grid_GetLogicalRowCount(grid_), static_cast<int>(c.shown.size()) + 1);
        for (int logical = 0; logical <= static_cast<int>(c.shown.size()); ++logical)
            EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, logical), ss_logical_to_physical_row(handle, logical));
        // The engine's one-cell reads take the rows shown while a filter holds.
        for (size_t i = 0; i < c.shown.size(); ++i) EXPECT_EQ(Cell(tc_, static_cast<int>(i) + 1, 0), c.shown[i]);
    }
    Grid_SetRowMapFetchRows(mapRows);
}

TEST_F(TableCommandsTest, HidingTheFilterRowClearsTheEngineFiltersAndShowingAppliesTheTextsAgain) {
    OpenTable();
    Command(CMD_TOGGLE_FILTERS);
    ASSERT_EQ(grid_->filtersVisible, 1);
    EXPECT_TRUE(Button(CMD_TOGGLE_FILTERS)->checked);
    grid_->activeFilterColumn = 1;
    for (char16_t ch : std::u16string(u"rome")) FilterRow_OnChar(grid_, ch, tc_->hwnd);
    ASSERT_TRUE(FilterRow_Apply(grid_, tc_->hwnd));
    const int shown = Grid_GetLogicalRowCount(grid_);
    ASSERT_LT(shown, grid_->rowCount);

    SS_FilterStats stats{};
    Command(CMD_TOGGLE_FILTERS);
    ASSERT_EQ(ss_filter_get_stats(tc_->client->handle, &stats), 0);
    EXPECT_FALSE(stats.any_active);
    EXPECT_EQ(grid_->filtersVisible, 0);
    EXPECT_EQ(grid_->filterActive, 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), grid_->rowCount);
    EXPECT_EQ(std::u16string(grid_->filterTexts[1]), u"rome");
    EXPECT_FALSE(FilterRow_IsFilterHeld(grid_, 1));
    EXPECT_FALSE(Button(CMD_TOGGLE_FILTERS)->checked);

    grid_->scrollY = 40.0f;
    Command(CMD_TOGGLE_FILTERS);
    ASSERT_EQ(ss_filter_get_stats(tc_->client->handle, &stats), 0);
    EXPECT_TRUE(stats.any_active);
    EXPECT_EQ(grid_->filterActive, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), shown);
    EXPECT_TRUE(FilterRow_IsFilterHeld(grid_, 1));
    EXPECT_EQ(grid_->scrollY, 0.0f);
    EXPECT_TRUE(Button(CMD_TOGGLE_FILTERS)->checked);
}

TEST_F(TableCommandsTest, CollectionFilterBeepsWhenEmptyAndOtherwiseShowsTheCollectedRows) {
    OpenTable();
    const int beeps = Headless_BeepCount();
    Command(CMD_TOGGLE_COLLECTION_FILTER);
    EXPECT_EQ(Headless_BeepCount(), beeps + 1);
    EXPECT_EQ(grid_->collectionFilterActive, 0);

    SelectRow(grid_, 2);
    Collection_AddSelected(grid_);
    ASSERT_EQ(grid_->collectionSize, 1);
    Command(CMD_TOGGLE_COLLECTION_FILTER);
    EXPECT_EQ(grid_->collectionFilterActive, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 1);
    EXPECT_TRUE(Button(CMD_SAVE)->accent);
    Command(CMD_TOGGLE_COLLECTION_FILTER);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(Headless_BeepCount(), beeps + 1);
}

TEST_F(TableCommandsTest, CopyAndPasteFollowTheSelectionAndTheClipboard) {
    OpenTable();
    int canCopy = -1, canPaste = -1;
    SetSingleSelection(grid_, -1, -1);
    MainWindow_GetEditState(g_mainWindowHwnd, &canCopy, &canPaste);
    EXPECT_EQ(canCopy, 0);
    EXPECT_EQ(canPaste, 0);

    OpenClipboard(g_mainWindowHwnd);
    EmptyClipboard();
    CloseClipboard();
    SetSingleSelection(grid_, 0, 1);
    MainWindow_GetEditState(g_mainWindowHwnd, &canCopy, &canPaste);
    EXPECT_EQ(canCopy, 1);
    EXPECT_EQ(canPaste, 0);

    Command(CMD_COPY);
    EXPECT_EQ(tc_->modified, 0);
    MainWindow_GetEditState(g_mainWindowHwnd, &canCopy, &canPaste);
    EXPECT_EQ(canPaste, 1);
    SetSingleSelection(grid_, 0, 2);
    Command(CMD_PASTE);
    EXPECT_EQ(Cell(tc_, 2, 0), "ann");
    EXPECT_EQ(tc_->modified, 1);
}

TEST_F(TableCommandsTest, PanelTogglesOpenOnePanelAndCloseTheOthers) {
    OpenTable();
    struct Step {
        int id;
        bool search, replace, formulas;
    };
    const Step steps[] = {
        {CMD_TOGGLE_SEARCH, true, false, false},   {CMD_TOGGLE_REPLACE, false, true, false},
        {CMD_TOGGLE_FORMULAS, false, false, true}, {CMD_TOGGLE_FORMULAS, false, false, false},
        {CMD_TOGGLE_SEARCH, true, false, false},   {CMD_TOGGLE_SEARCH, false, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.id);
        Command(step.id);
        EXPECT_EQ(grid_->searchBox.isActive != 0, step.search);
        EXPECT_EQ(grid_->replaceBox.isActive != 0, step.replace);
        EXPECT_EQ(FormulaPanel_IsOpen(grid_) != 0, step.formulas);
        EXPECT_EQ(Button(CMD_TOGGLE_SEARCH)->checked != 0, step.search);
        EXPECT_EQ(Button(CMD_TOGGLE_REPLACE)->checked != 0, step.replace);
        EXPECT_EQ(Button(CMD_TOGGLE_FORMULAS)->checked != 0, step.formulas);
    }
    // With rows collected the search toggle leaves the open box open.
    Command(CMD_TOGGLE_SEARCH);
    SelectRow(grid_, 1);
    Collection_AddSelected(grid_);
    ASSERT_GT(grid_->collectionSize, 0);
    Command(CMD_TOGGLE_SEARCH);
    EXPECT_EQ(grid_->searchBox.isActive, 1);
    EXPECT_TRUE(Button(CMD_TOGGLE_SEARCH)->checked);
}

TEST_F(TableCommandsTest, APressOutsideTheOpenGridMenusClosesThemInEveryTab) {
    TableControl* first = OpenTable();
    TableControl* second = Open(Write("u.csv", kTable));
    ASSERT_NE(first, second);
    OpenContextMenu(first->grid, 100, 100, first->hwnd);
    OpenContextMenu(second->grid, 100, 100, second->hwnd);
    ASSERT_TRUE(first->grid->contextMenu.isActive && second->grid->contextMenu.isActive);
    // A press inside the active tab's menu leaves both open.
    ContextMenu& menu = second->grid->contextMenu;
    const POINT inside = Headless_ClientToScreen(second->hwnd, static_cast<int>(menu.menuX + 4),
                                                 static_cast<int>(menu.menuY + 2));
    MSLLHOOKSTRUCT hook{};
    hook.pt = inside;
    MainWindow_MouseHookProc(HC_ACTION, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&hook));
    EXPECT_TRUE(first->grid->contextMenu.isActive && second->grid->contextMenu.isActive);
    // A press far from both, off the main window.
    hook.pt = POINT{1900, 1030};
    MainWindow_MouseHookProc(HC_ACTION, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&hook));
    EXPECT_FALSE(first->grid->contextMenu.isActive);
    EXPECT_FALSE(second->grid->contextMenu.isActive);
}

TEST_F(TableCommandsTest, NewTabsUpToSixtyFourAndTheSidebarToggle) {
    Command(CMD_NEW_TAB);
    ASSERT_EQ(TabContainer_GetTabCount(Tabs()), 2);
    EXPECT_EQ(Tabs()->activeTab, 1);
    EXPECT_EQ(TabName(1), u"Sheet2");
    EXPECT_EQ(Active()->filePath, nullptr);
    while (TabContainer_GetTabCount(Tabs()) < TAB_CONTAINER_MAX_TABS) {
        const int before = TabContainer_GetTabCount(Tabs());
        Command(CMD_NEW_TAB);
        ASSERT_EQ(TabContainer_GetTabCount(Tabs()), before + 1);
    }
    Command(CMD_NEW_TAB);
    EXPECT_EQ(TabContainer_GetTabCount(Tabs()), TAB_CONTAINER_MAX_TABS);
    EXPECT_EQ(TabName(63), u"Sheet64");

    const bool shown = ContentArea_IsSidebarVisible(g_mainWindow->contentArea);
    Command(CMD_TOGGLE_SIDEBAR);
    EXPECT_NE(ContentArea_IsSidebarVisible(g_mainWindow->contentArea), shown);
    Command(CMD_TOGGLE_SIDEBAR);
    EXPECT_EQ(ContentArea_IsSidebarVisible(g_mainWindow->contentArea), shown);
}

TEST_F(TableCommandsTest, AboutOpensThePublisherPageAndUnknownIdsDoNothing) {
    Command(CMD_ABOUT);
    Command(CMD_WEB_PAGE);
    ASSERT_EQ(Headless_OpenedUrls().size(), 2u);
    EXPECT_EQ(Headless_OpenedUrls()[0], MainWindow_PublisherPage());
    EXPECT_EQ(Headless_OpenedUrls()[0].rfind(u"https://", 0), 0u);
    for (int id : {0, 100, 204, 399, 503, 702, 0xFFFF}) Command(id);
    EXPECT_TRUE(Headless_MessageBoxes().empty());
    EXPECT_EQ(Headless_OpenedUrls().size(), 2u);
    EXPECT_EQ(TabContainer_GetTabCount(Tabs()), 1);
    EXPECT_EQ(Active()->modified, 0);
}

// A fuzzy-index command's column state in the main window's manager.
HMTColumnState ColumnState(int column) {
    HMTColumnState state{};
    HMTManager_GetColumnState(g_mainWindow->hmtManager, column, &state);
    return state;
}

TEST_F(TableCommandsTest, FuzzyIndexIsBuiltInASlotAndRemovedOnTheSecondAsk) {
    OpenTable();
    ASSERT_TRUE(PumpUntil([] { return ColumnState(0).isTextColumn == 1; }));
    Headless_ScriptMessageBox(IDYES);
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_FUZZY_INDEX_FIRST, 0);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Build HMT Index");
    EXPECT_EQ(Headless_MessageBoxes()[0].text,
              u"Build HMT index for column A?\n\nThis will enable advanced fuzzy search but may take 5-10 "
              u"seconds\nand use approximately 80 MB of memory.");
    ASSERT_EQ(tc_->operationCount, 1);
    bool labelled = false;
    for (const AsyncOperationSlot& slot : grid_->asyncSlots)
        labelled = labelled || (slot.active && std::u16string(slot.label) == u"HMT Col A");
    EXPECT_TRUE(labelled);
    ASSERT_TRUE(PumpUntil([&] { return tc_->operationCount == 0 && grid_->asyncOperationCount == 0; }));
    ASSERT_TRUE(PumpUntil([] { return ColumnState(0).hasIndex == 1; }));

    Headless_ScriptMessageBox(IDYES);
    Command(CMD_FUZZY_INDEX_FIRST);
    ASSERT_EQ(Headless_MessageBoxes().size(), 3u);
    EXPECT_EQ(Headless_MessageBoxes()[1].caption, u"Remove HMT Index");
    EXPECT_EQ(Headless_MessageBoxes()[1].text, u"Column A already has an HMT index.\n\nRemove it?");
    EXPECT_EQ(Headless_MessageBoxes()[2].text, u"HMT index removed.");
    EXPECT_EQ(ColumnState(0).hasIndex, 0);

    // A column beyond the table asks nothing.
    Command(CMD_FUZZY_INDEX_FIRST + 40);
    EXPECT_EQ(Headless_MessageBoxes().size(), 3u);
}

TEST_F(TableCommandsTest, FuzzyBuildWithEveryOperationSlotTakenLeavesNothingBehind) {
    OpenTable();
    ASSERT_TRUE(PumpUntil([] { return ColumnState(0).isTextColumn == 1; }));
    for (int i = 0; i < kTableOperationCount; ++i) {
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_rebuild_all_indexes_async(tc_->client->handle, &op), 0);
        ASSERT_TRUE(TableControl_RegisterOperation(tc_, op, -1));
    }
    Headless_ScriptMessageBox(IDYES);
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_FUZZY_INDEX_FIRST, 0);
    ASSERT_EQ(Headless_MessageBoxes().size(), 2u);
    EXPECT_EQ(Headless_MessageBoxes()[1].text, u"Cannot start HMT build: Too many operations running.");
    EXPECT_EQ(Headless_MessageBoxes()[1].type, MB_OK | MB_ICONWARNING);
    EXPECT_EQ(tc_->operationCount, kTableOperationCount);
    EXPECT_EQ(grid_->asyncOperationCount, 0);
    for (const AsyncOperationSlot& slot : grid_->asyncSlots) EXPECT_FALSE(slot.active);
    EXPECT_EQ(ColumnState(0).building, 0);
    EXPECT_TRUE(PumpUntil([&] { return tc_->operationCount == 0; }));
}

TEST_F(TableCommandsTest, RebuildAndClearIndexesShowTheirBoxes) {
    OpenTable();
    Command(CMD_REBUILD_INDEXES);
    ASSERT_EQ(Headless_MessageBoxes().size(), 2u);
    EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Rebuilding Indexes");
    EXPECT_EQ(Headless_MessageBoxes()[0].text, u"Rebuilding all indexes...\nThis may take a few seconds.");
    EXPECT_EQ(Headless_MessageBoxes()[1].text, u"All indexes rebuilt successfully!");

    Headless_ScriptMessageBox(IDNO);
    Command(CMD_CLEAR_FUZZY_INDEXES);
    ASSERT_EQ(Headless_MessageBoxes().size(), 3u);
    EXPECT_EQ(Headless_MessageBoxes()[2].caption, u"Clear HMT Indexes");
    // Yes with no fuzzy index to clear.
    Headless_ScriptMessageBox(IDYES);
    Command(CMD_CLEAR_FUZZY_INDEXES);
    ASSERT_EQ(Headless_MessageBoxes().size(), 5u);
    EXPECT_EQ(Headless_MessageBoxes()[4].caption, u"Error");
    EXPECT_EQ(Headless_MessageBoxes()[4].text, u"Failed to clear HMT indexes.");
}

}  // namespace
}  // namespace commands_test
