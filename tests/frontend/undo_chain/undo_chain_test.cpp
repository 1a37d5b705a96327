// A long chain of the window's own actions (cell edits in the editor, row
// and column inserts and deletes from the header menus, a column dragged by
// its header, a paste, Delete of ranges and of whole columns, Replace All,
// Save As), then undone and redone one click at a time against a model: the
// table's whole content after each action. Each undo must take back exactly
// one action and each redo bring back exactly one, also when the clicks come
// faster than the steps run, on a table in memory and on one in disk pages.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/lock_steps.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/step_serial.h"
#include "frontend/commands/commands_fixture.h"
#include "grid/background_edits.h"
#include "grid/cell_editor.h"
#include "grid/context_menu.h"
#include "grid/formula_row.h"
#include "grid/grid_input.h"
#include "grid/structure_edits.h"
#include "panels/formula_panel.h"

namespace commands_test {
namespace {

constexpr int kRows = 30;  // the header and 29 rows
constexpr int kColumns = 14;

// Reports of bird strikes: 14 columns, "Medium" among the sizes and the
// damages, costs in M.
std::string StrikesTable() {
    static const char* const kAirlines[] = {"UNITED", "DELTA", "SOUTHWEST", "AMERICAN", "ALASKA"};
    static const char* const kStates[] = {"Texas", "Ohio", "Utah", "Maine", "Iowa", "Idaho"};
    static const char* const kSizes[] = {"Small", "Medium", "Large"};
    static const char* const kDamages[] = {"None", "Minor", "Medium", "Substantial"};
    static const char* const kPhases[] = {"Climb", "Approach", "Landing Roll", "Take-off run"};
    std::string csv =
        "id,airline,aircraft,date,state,phase,height,speed,effect,damage,species,size,cost,remarks\n";
    for (int i = 1; i < kRows; ++i) {
        csv += std::to_string(1000 + i) + "," + kAirlines[i % 5] + ",B-7" + std::to_string(30 + i % 7) + ",2000-01-" +
               (i < 10 ? "0" : "") + std::to_string(i) + "," + kStates[i % 6] + "," + kPhases[i % 4] + "," +
               std::to_string(i * 150) + "," + std::to_string(120 + i) + "," + (i % 3 ? "None" : "Aborted Take-off") +
               "," + kDamages[i % 4] + ",Gull " + std::to_string(i % 4) + "," + kSizes[i % 3] + "," +
               std::to_string(i * 1000) + "," + (i % 2 ? "none" : "Medium flock") + "\n";
    }
    return csv;
}

// What the table holds: every cell's text up to its last row and column
// that hold any, and the rows and columns the grid shows.
struct Snapshot {
    int rows = 0, columns = 0;
    std::vector<std::string> cells;  // row-major
    int gridRows = 0, gridColumns = 0;
    bool operator==(const Snapshot&) const = default;
};

std::string Describe(const Snapshot& s) {
    std::ostringstream out;
    out << s.rows << " x " << s.columns << " cells, grid " << s.gridRows << " x " << s.gridColumns << "\n";
    for (int r = 0; r < std::min(s.rows, 8); ++r) {
        for (int c = 0; c < s.columns; ++c) out << (c ? "," : "") << s.cells[static_cast<size_t>(r * s.columns + c)];
        out << "\n";
    }
    return out.str();
}

// The first cells in which two snapshots differ.
std::string Difference(const Snapshot& want, const Snapshot& got) {
    std::ostringstream out;
    if (want.rows != got.rows || want.columns != got.columns || want.gridRows != got.gridRows ||
        want.gridColumns != got.gridColumns)
        out << "want " << want.rows << " x " << want.columns << " (grid " << want.gridRows << " x " << want.gridColumns
            << "), got " << got.rows << " x " << got.columns << " (grid " << got.gridRows << " x " << got.gridColumns
            << ")\n";
    int shown = 0;
    for (int r = 0; r < std::max(want.rows, got.rows) && shown < 6; ++r)
        for (int c = 0; c < std::max(want.columns, got.columns) && shown < 6; ++c) {
            auto at = [&](const Snapshot& s) {
                return r < s.rows && c < s.columns ? s.cells[static_cast<size_t>(r * s.columns + c)] : "<none>";
            };
            if (at(want) == at(got)) continue;
            out << "row " << r << " column " << c << ": want \"" << at(want) << "\", got \"" << at(got) << "\"\n";
            ++shown;
        }
    return out.str();
}

enum class Store { Memory, Paged };

struct ChainCase {
    Store store;
    bool onWorkers;  // pastes and Deletes of more than a few cells made on engine workers
};

class UndoChainTest : public CommandsTest, public ::testing::WithParamInterface<ChainCase> {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        if (GetParam().onWorkers) BackgroundEdits_SetCells(4);
        const fs::path path = Write("strikes.csv", StrikesTable());
        if (GetParam().store == Store::Paged) PadToPagedSize(path);
        tc_ = Open(path);
        ASSERT_NE(tc_, nullptr);
        grid_ = tc_->grid;
        handle_ = tc_->client->handle;
        ASSERT_EQ(ss_get_storage_mode(handle_), GetParam().store == Store::Paged ? 1 : 0);
        ASSERT_TRUE(Settle());
        states_ = {Read()};
        ASSERT_GE(states_[0].rows, kRows);
        ASSERT_GE(states_[0].columns, kColumns);
    }

    void TearDown() override {
        BackgroundEdits_SetCells(threshold_);
        if (grid_) CloseInlineEditor(grid_, false);
        CommandsTest::TearDown();
    }

    // Nothing of the window's runs any more: no step, edit, save or
    // rebuild, nothing queued, no editor open.
    // While a save is held (saveHeld_), only the window's own changes are
    // waited for: what waits for the save stays.
    // A paged Replace All and its index upkeep can take minutes on a
    // machine running several suites: the wait returns as soon as all ended.
    static constexpr int kSettleMs = 600000;
    bool Settle() {
        const bool settled = PumpUntil([&] {
            if (saveHeld_) return !Grid_ChangeRunning(grid_) && !grid_->editor.isActive;
            return !Grid_ChangeRunning(grid_) && !TableControl_IsSaving(tc_) && !grid_->indexRebuildOperation &&
                   !grid_->editor.isActive && !grid_->replaceBox.rebuildOperation;
        }, kSettleMs);
        Headless_PumpMessages();
        return settled;
    }

    // The table as the engine holds it; each cell of the rows the chain
    // reaches also as the grid shows it (a paged table holds blank rows
    // below them).
    Snapshot Read() {
        SS_Range used{};
        EXPECT_EQ(ss_get_used_range(handle_, &used), 0);
        const int rows = used.end_row + 1, columns = used.end_col + 1;
        std::vector<SS_CellValue> values(static_cast<size_t>(rows) * columns);
        const SS_Range all{0, 0, used.end_row, used.end_col};
        int32_t read = 0;
        EXPECT_EQ(ss_get_range_values(handle_, &all, values.data(), static_cast<int32_t>(values.size()), &read), 0);
        std::vector<std::string> cells;
        int lastRow = -1, lastColumn = -1;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                cells.emplace_back(values[static_cast<size_t>(r * columns + c)].text);
                if (r < kRows + 10) {
                    const WCHAR* shown = GetCellValue(grid_, c, r);
                    EXPECT_EQ(shown ? platform::ToUtf8(shown) : std::string(), cells.back())
                        << "the grid shows another text at row " << r << " column " << c;
                }
                if (cells.back().empty()) continue;
                lastRow = std::max(lastRow, r);
                lastColumn = std::max(lastColumn, c);
            }
        Snapshot s;
        s.rows = lastRow + 1;
        s.columns = lastColumn + 1;
        s.gridRows = grid_->rowCount;
        s.gridColumns = grid_->colCount;
        for (int r = 0; r < s.rows; ++r)
            for (int c = 0; c < s.columns; ++c) s.cells.push_back(cells[static_cast<size_t>(r * columns + c)]);
        return s;
    }

    // The step the next undo would take back (0: none).
    uint64_t NewestStep() {
        uint64_t serial = 0;
        EXPECT_EQ(ss_get_step_serial(handle_, 0, &serial), 0);
        return serial;
    }

    // ---- the model

    // Noted before each action: the history's newest step.
    void Acting() { stepBefore_ = NewestStep(); }

    // The action just made is one more state when it made a step of the
    // history (the redo tail is then gone); one that made none (the Delete
    // of empty cells, say) must have left the table as it was. While a save
    // is held the edits queued beside it have no serial: there an action
    // that changed the table made a step.
    void Acted(const std::string& what) {
        if (undoAtOnce_) {
            // Undo clicked while the action may still run: it takes back that
            // action alone, and a redo brings it back.
            undoAtOnce_ = false;
            Command(CMD_UNDO);
            ASSERT_TRUE(Settle()) << what << " and its undo did not end";
            ExpectAt("an undo clicked right after " + what);
            Command(CMD_REDO);
        }
        ASSERT_TRUE(Settle()) << what << " did not end";
        if (saveHeld_ ? Read() == states_[position_] : NewestStep() == stepBefore_) {
            ExpectAt(what + ", which made no step of the history,");
            ExpectHistoryMatches(what);
            return;
        }
        states_.resize(position_ + 1);
        names_.resize(position_);
        states_.push_back(Read());
        names_.push_back(what);
        ++position_;
        ExpectHistoryMatches(what);
    }

    // The action the model's state is the state after.
    std::string LastAction() const {
        return position_ == 0 || position_ > names_.size() ? std::string("the load") : names_[position_ - 1];
    }

    // A state the model holds: the one it should be at, or where it is instead.
    void ExpectAt(const std::string& what) {
        const Snapshot now = Read();
        if (now == states_[position_]) return;
        std::string instead = "no state of the chain";
        for (size_t i = 0; i < states_.size(); ++i)
            if (states_[i] == now) instead = "the state after " + (i ? names_[i - 1] : std::string("the load")) +
                                             " (" + std::to_string(i) + ")";
        ADD_FAILURE() << what << ": want the state after " << LastAction() << " (" << position_
                      << "), the table is " << instead << "\n"
                      << Difference(states_[position_], now) << "now:\n"
                      << Describe(now);
    }

    void ExpectHistoryMatches(const std::string& what) {
        EXPECT_EQ(ss_can_undo(handle_), position_ > 0 ? 1 : 0) << what;
        EXPECT_EQ(ss_can_redo(handle_), position_ + 1 < states_.size() ? 1 : 0) << what;
    }

    // `count` clicks of Undo (Redo), each followed to its end before the next
    // when `waitEach`, else all sent at once as fast clicks come.
    void Steps(bool redo, int count, bool waitEach = true) {
        const std::string what = std::to_string(count) + (redo ? " redo" : " undo") + (waitEach ? "" : " (fast)");
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(redo ? position_ + 1 < states_.size() : position_ > 0) << "the model has no step left";
            position_ += redo ? 1 : -1;
            Command(redo ? CMD_REDO : CMD_UNDO);
            if (!waitEach) continue;
            ASSERT_TRUE(Settle());
            ExpectAt(what + ", click " + std::to_string(i + 1));
        }
        ASSERT_TRUE(Settle());
        ExpectAt(what);
        ExpectHistoryMatches(what);
    }

    // ---- the actions, as a hand makes them

    // A column's header middle and the header band's height, in the table
    // control's client pixels.
    int HeaderX(int column) {
        return static_cast<int>(grid_->rowHeaderWidth + Grid_ColumnLeft(grid_, column) - grid_->scrollX +
                                Grid_GetColumnWidth(grid_, column) / 2);
    }
    int HeaderY() { return static_cast<int>(grid_->headerTop + grid_->columnHeaderHeight / 2); }
    POINT AtHeader(int x) { return Headless_ClientToScreen(tc_->hwnd, x, HeaderY()); }

    static UINT KeyOf(char16_t unit) {
        if (unit >= u'a' && unit <= u'z') return unit - u'a' + 'A';
        if (unit >= u'A' && unit <= u'Z') return unit;
        if (unit == u' ') return VK_SPACE;
        return unit == u'.' ? VK_OEM_PERIOD : static_cast<UINT>(unit);
    }
    static void Type(const std::u16string& text) {
        for (char16_t unit : text) Key(KeyOf(unit), {}, {unit});
    }

    // The cell editor opened on the cell, its text replaced, Enter. A text
    // the column refuses (`mayBeRefused`) is given up with Escape: no step.
    void EditCell(int column, int row, const std::u16string& text, bool mayBeRefused = false) {
        Acting();
        SetSingleSelection(grid_, column, row);
        Command(CMD_EDIT_CELL);
        ASSERT_EQ(grid_->editor.isActive, 1) << "the editor did not open";
        Key('A', {VK_CONTROL});
        Type(text);
        Key(VK_RETURN);
        if (mayBeRefused && grid_->editor.isActive && grid_->editor.validationFailed) Key(VK_ESCAPE);
        ASSERT_EQ(grid_->editor.isActive, 0) << "the editor did not take the text";
        Acted("edit of " + std::string(1, static_cast<char>('A' + column)) + std::to_string(row + 1));
    }

    // An item of the menu open now, clicked after the opening click's guard time.
    void ClickMenuItem(int32_t id) {
        ContextMenu& menu = grid_->contextMenu;
        float top = menu.menuY;
        for (int i = 0; i < menu.itemCount; ++i) {
            const float band = menu.items[i].isSeparator ? grid_->dpiScale : menu.itemHeight;
            if (menu.items[i].id == id && !menu.items[i].isSeparator) {
                ASSERT_TRUE(menu.items[i].enabled) << "menu item " << id << " is grey";
                Headless_AdvanceClock(300);
                OnContextMenuClick(grid_, menu.menuX + menu.menuWidth / 2, top + band / 2, tc_->hwnd);
                Headless_PumpMessages();
                return;
            }
            top += band;
        }
        FAIL() << "no menu item " << id;
    }

    void RowMenu(int row, int32_t item, const std::string& what) {
        Acting();
        SelectRow(grid_, row);
        OpenRowHeaderContextMenu(grid_, 30, 100, row, tc_->hwnd);
        ClickMenuItem(item);
        Acted(what + " " + std::to_string(row + 1));
    }

    // Two rows selected, then "Delete selected rows" from the row header's menu.
    void DeleteSelectedRows(int row1, int row2) {
        Acting();
        int32_t rows[] = {row1, row2};
        ASSERT_EQ(ss_select_rows(handle_, rows, 2), 0);
        OpenRowHeaderContextMenu(grid_, 30, 100, row1, tc_->hwnd);
        ClickMenuItem(kMenuIdDeleteSelectedRows);
        Acted("delete of rows " + std::to_string(row1 + 1) + " and " + std::to_string(row2 + 1));
    }

    void ColumnMenu(int column, int32_t item, const std::string& what) {
        Acting();
        OpenColumnHeaderContextMenu(grid_, 200, 40, column, tc_->hwnd);
        ClickMenuItem(item);
        Acted(what + " " + std::string(1, static_cast<char>('A' + column)));
    }

    // The column's header dragged onto another column's, the view first
    // scrolled to show both when it does not (wide columns of a real file).
    void DragColumn(int from, int onto) {
        Acting();
        RECT client{};
        GetClientRect(tc_->hwnd, &client);
        const double view = client.right - grid_->rowHeaderWidth;
        const double left = std::min(Grid_ColumnLeft(grid_, from), Grid_ColumnLeft(grid_, onto));
        const double right = std::max(Grid_ColumnLeft(grid_, from) + Grid_GetColumnWidth(grid_, from),
                                      Grid_ColumnLeft(grid_, onto) + Grid_GetColumnWidth(grid_, onto));
        if (left < grid_->scrollX || right > grid_->scrollX + view) {
            Grid_SetScrollPosition(grid_, false, static_cast<int>(std::max(0.0, left - 10)));
            Headless_PumpMessages();
        }
        const int x = HeaderX(from), to = HeaderX(onto);
        ASSERT_LT(std::max(x, to), client.right) << "the columns do not both show";
        Headless_MouseDown(0, AtHeader(x));
        Headless_PumpMessages();
        Headless_MouseMove(AtHeader(x + (to > x ? 20 : -20)));
        Headless_PumpMessages();
        Headless_MouseMove(AtHeader(to));
        Headless_PumpMessages();
        Headless_MouseUp(0, AtHeader(to));
        Headless_PumpMessages();
        Acted("drag of " + std::string(1, static_cast<char>('A' + from)) + " onto " +
              std::string(1, static_cast<char>('A' + onto)));
        EXPECT_NE(NewestStep(), stepBefore_) << "the drag moved no column";
    }

    void SelectCells(int column1, int row1, int column2, int row2) {
        BeginMultiSelection(grid_, column1, row1);
        UpdateMultiSelection(grid_, column2, row2);
        EndMultiSelection(grid_);
    }

    void CopyAndPaste(int column1, int row1, int column2, int row2, int column, int row) {
        Acting();
        SelectCells(column1, row1, column2, row2);
        Key('C', {VK_CONTROL});
        Grid_ClearSelection(grid_);
        SetSingleSelection(grid_, column, row);
        Key('V', {VK_CONTROL});
        Acted("paste at " + std::string(1, static_cast<char>('A' + column)) + std::to_string(row + 1));
    }

    void DeleteCells(int column1, int row1, int column2, int row2) {
        Acting();
        SelectCells(column1, row1, column2, row2);
        Key(VK_DELETE);
        Acted("Delete of a range at " + std::string(1, static_cast<char>('A' + column1)) + std::to_string(row1 + 1));
    }

    // The column selected by a click on its header, then Delete.
    void DeleteWholeColumn(int column) {
        Acting();
        Headless_Click(0, AtHeader(HeaderX(column)));
        Headless_PumpMessages();
        Key(VK_DELETE);
        Acted("Delete of column " + std::string(1, static_cast<char>('A' + column)));
    }

    // Replace All over every column through the replace box; `mustFind`:
    // the text is in the table.
    void ReplaceAll(const std::u16string& find, const std::u16string& with, bool mustFind = true) {
        Acting();
        Grid_ClearSelection(grid_);
        SetSingleSelection(grid_, -1, -1);
        Command(CMD_TOGGLE_REPLACE);
        ASSERT_TRUE(grid_->replaceBox.isActive);
        grid_->replaceBox.selectedColumn = -1;
        Type(find);
        Key(VK_TAB);
        Type(with);
        Key(VK_RETURN, {VK_CONTROL});
        if (!undoAtOnce_) {
            ASSERT_TRUE(Settle());
            if (mustFind) {
                EXPECT_GT(grid_->replaceBox.replacedCount, 0) << "nothing was replaced";
            }
        }
        Acted("Replace All");
        if (grid_->replaceBox.isActive) Command(CMD_TOGGLE_REPLACE);
    }

    // Save As to a new file: no step of the history.
    void SaveAs() {
        const fs::path target = dir_ / ("saved" + std::to_string(++saves_) + ".csv");
        Headless_ScriptFileDialog(U16(target.string()));
        Command(CMD_SAVE_AS);
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(fs::exists(target));
        ExpectAt("Save As");
        ExpectHistoryMatches("Save As");
    }

    // A sum in the formula row over a column: no step of the history.
    void FormulaRow(int column) {
        if (!grid_->formulaRowVisible) Command(CMD_TOGGLE_FORMULAS);
        ASSERT_EQ(grid_->formulaRowVisible, 1);
        grid_->formulaSelectedColumn = column;
        const std::u16string formula = u"=SUM(" + std::u16string(1, static_cast<char16_t>(u'A' + column)) + u")";
        FormulaPanel_SetInputText(grid_, formula.c_str());
        ASSERT_EQ(FormulaRow_SetFormula(grid_), 1);
        FormulaRow_ClearSelection(grid_);
        grid_->formulaSelectedColumn = -1;
        ASSERT_TRUE(PumpUntil([&] { return !FormulaRow_IsCalculating(grid_); }));
        ASSERT_TRUE(Settle());
        ExpectAt("the formula row");
        ExpectHistoryMatches("the formula row");
    }

    // The user's chain's row and column edits after the edit of M2: row 5
    // deleted, a row inserted before row 3 and typed into, column H
    // deleted, a column inserted after I and typed into twice, M dragged
    // onto F, G4:I6 copied to G20, J5:M7 and the whole of column L deleted.
    void RowsAndColumnsOfTheChain() {
        RowMenu(4, kMenuIdDeleteRow, "delete of row");
        RowMenu(2, kMenuIdInsertRowBefore, "insert of a row before");
        EditCell(4, 2, u"Texas");
        ColumnMenu(7, kMenuIdDeleteColumn, "delete of column");
        ColumnMenu(8, kMenuIdInsertColumnAfter, "insert of a column after");
        EditCell(9, 0, u"Note");
        EditCell(9, 5, u"x");
        DragColumn(12, 5);
        CopyAndPaste(6, 3, 8, 5, 6, 19);
        DeleteCells(9, 4, 12, 6);
        DeleteWholeColumn(11);
    }

    // All the way back, then all the way forward again, one click at a time.
    void UndoAllAndRedoAll() {
        const int done = static_cast<int>(position_);
        Steps(false, done);
        Steps(true, done);
    }

    TableControl* tc_ = nullptr;
    ExcelGrid* grid_ = nullptr;
    SS_Spreadsheet* handle_ = nullptr;
    std::vector<Snapshot> states_;   // states_[i]: after i actions
    std::vector<std::string> names_;  // names_[i]: the action that made states_[i + 1]
    size_t position_ = 0;
    int saves_ = 0;
    uint64_t stepBefore_ = 0;
    bool saveHeld_ = false;
    bool undoAtOnce_ = false;  // the next action is followed by an undo at once
    int threshold_ = BackgroundEdits_Cells();
};

// Holds every save of the process once it has taken the table to read it,
// until let go: the steps asked meanwhile run as they do beside a long save.
class SaveHold {
public:
    SaveHold() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = true;
            arrived_ = false;
        }
        spreadsheet::c_api::setLockStepHook(&SaveHold::atStep);
    }
    ~SaveHold() {
        letGo();
        spreadsheet::c_api::setLockStepHook(nullptr);
    }
    static bool arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }
    static void letGo() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }

private:
    static void atStep(spreadsheet::c_api::LockStep step) {
        if (step != spreadsheet::c_api::LockStep::SaveReading) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!holding_) return;
        arrived_ = true;
        changed_.wait(lock, [] { return !holding_; });
    }
    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline bool holding_ = false;
    static inline bool arrived_ = false;
};

// The chain as a user made it on a table of bird strikes: Replace All, Save
// As, undo and redo; the formula row; an edit of M2, undone and redone; row
// and column edits with typing; a column drag; a paste; Delete of a range and
// of a whole column; Save As, two undos, Save As, nine undos: back at the M2
// edit; then the redos one at a time, and all the way back and forth.
TEST_P(UndoChainTest, EachClickTakesBackOrBringsBackOneAction) {
    ReplaceAll(u"Medium", u"Mid");
    SaveAs();
    Steps(false, 1);
    Steps(true, 1);
    FormulaRow(12);
    EditCell(12, 1, u"1000000");
    Steps(false, 1);
    Steps(true, 1);
    RowsAndColumnsOfTheChain();
    SaveAs();
    Steps(false, 2);
    SaveAs();
    Steps(false, 9);
    ASSERT_EQ(LastAction(), "edit of M2");
    Steps(true, 1);
    Steps(true, 10);
    UndoAllAndRedoAll();
}

// The same chain's undos clicked faster than they run: each waits behind the
// one before it, and none takes two steps or is lost.
TEST_P(UndoChainTest, FastClicksTakeOneStepEach) {
    ReplaceAll(u"Medium", u"Mid");
    EditCell(12, 1, u"1000000");
    RowsAndColumnsOfTheChain();
    SaveAs();
    // Undo clicked while each of these still runs on its worker.
    undoAtOnce_ = true;
    ColumnMenu(2, kMenuIdDeleteColumn, "delete of column");
    undoAtOnce_ = true;
    ReplaceAll(u"Mid", u"Medium");
    undoAtOnce_ = true;
    DragColumn(1, 4);
    undoAtOnce_ = true;
    DeleteSelectedRows(6, 8);
    undoAtOnce_ = true;
    EditCell(4, 7, u"Kansas");
    Steps(false, 8, false);
    Steps(true, 5, false);
    Steps(false, 13, false);
    ASSERT_EQ(LastAction(), "edit of M2");
    Steps(true, 16, false);
    Steps(false, static_cast<int>(position_), false);
}

// Edits made while a Save As reads the table wait beside it as steps of
// their own, and undos and redos of them are taken at once; an undo past
// them waits for the save. Each click stays one step through the save's end
// and after it.
TEST_P(UndoChainTest, StepsBesideARunningSaveAreOneEach) {
    // Edits beside a save are made at once, none on a worker.
    BackgroundEdits_SetCells(threshold_);
    ReplaceAll(u"Medium", u"Mid");
    EditCell(12, 1, u"1000000");
    SaveHold hold;
    const fs::path target = dir_ / "held.csv";
    Headless_ScriptFileDialog(U16(target.string()));
    Command(CMD_SAVE_AS);
    ASSERT_TRUE(PumpUntil([] { return SaveHold::arrived(); })) << "the save did not start";
    saveHeld_ = true;
    EditCell(1, 4, u"held1");
    EXPECT_EQ(NewestStep(), 0u) << "the edit was not queued beside the save";
    EditCell(4, 5, u"held2");
    Steps(false, 1);
    Steps(true, 1);
    DeleteCells(9, 4, 12, 6);
    // A paste made while an index rebuild reads the table goes to a worker,
    // which would wait for the held save: the rebuild the delete started
    // ends first, so that the paste too is made at once.
    ASSERT_TRUE(PumpUntil([&] { return !BackgroundEdits_TableHeldByWorker(grid_); }, kSettleMs));
    CopyAndPaste(6, 3, 8, 5, 6, 19);
    Steps(false, 1);
    EditCell(5, 6, u"held3");
    ASSERT_TRUE(TableControl_IsSaving(tc_));
    // Four steps beside the save and one before it, clicked at once.
    for (int i = 0; i < 5; ++i) Command(CMD_UNDO);
    position_ -= 5;
    SaveHold::letGo();
    saveHeld_ = false;
    ASSERT_TRUE(Settle());
    ExpectAt("5 undos across the save's end");
    ExpectHistoryMatches("5 undos across the save's end");
    EXPECT_EQ(ReadFile(target).find("held"), std::string::npos) << "the file holds an edit made after the save began";
    Steps(true, 5);
    UndoAllAndRedoAll();
}

// Random orders of the same kinds of actions, undos and redos between them,
// from a few fixed seeds.
TEST_P(UndoChainTest, SeededOrdersOfActions) {
    // A paged table's steps take longer: one seed there.
    const std::vector<unsigned> seeds =
        GetParam().store == Store::Paged ? std::vector<unsigned>{11u} : std::vector<unsigned>{11u, 23u, 42u};
    for (unsigned seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
        const std::vector<std::string> words = {"Mid", "x", "Texas", "Note", "1000000", "Gull", "", "7"};
        int edits = 0;
        for (int step = 0; step < 24 && !HasFatalFailure(); ++step) {
            const int columns = std::min(grid_->colCount, kColumns + 1);
            const int rows = std::min(grid_->rowCount, kRows - 2);
            const int column = pick(columns), row = 1 + pick(rows - 1);
            switch (pick(12)) {
            case 0: {
                const std::string& word = words[static_cast<size_t>(pick(static_cast<int>(words.size())))];
                EditCell(column, row, U16(word + std::to_string(++edits)), true);
                break;
            }
            case 1:
                RowMenu(row, pick(2) ? kMenuIdDeleteRow : kMenuIdInsertRowBefore, "row edit at");
                break;
            case 2:
                ColumnMenu(column, pick(2) && grid_->colCount > 8 ? kMenuIdDeleteColumn : kMenuIdInsertColumnAfter,
                           "column edit at");
                break;
            case 3:
                DragColumn(column, (column + 1 + pick(columns - 1)) % columns);
                break;
            case 4:
                CopyAndPaste(column, row, column, std::min(row + 2, rows - 1), (column + 3) % columns,
                             std::min(row + 4, rows - 1));
                break;
            case 5:
                DeleteCells(column, row, std::min(column + 2, columns - 1), std::min(row + 2, rows - 1));
                break;
            case 6:
                DeleteWholeColumn(column);
                break;
            case 7:
                SaveAs();
                break;
            case 8:
                if (position_ > 0) Steps(false, 1 + pick(std::min<int>(3, static_cast<int>(position_))), pick(2));
                break;
            case 9:
                if (position_ + 1 < states_.size())
                    Steps(true, 1 + pick(static_cast<int>(states_.size() - position_ - 1)), pick(2));
                break;
            case 10:
                EditCell(column, 0, u"h" + U16(std::to_string(++edits)), true);
                break;
            default:
                if (pick(2)) {
                    const bool hawks = pick(2);
                    ReplaceAll(hawks ? u"Hawk" : u"Gull", hawks ? u"Gull" : u"Hawk", false);
                } else {
                    RowMenu(row, kMenuIdInsertRowAfter, "insert of a row after");
                    EditCell(column, row + 1, U16(std::to_string(++edits)), true);
                }
                break;
            }
        }
        UndoAllAndRedoAll();
        // The next seed goes on from the table as it stands.
        states_ = {states_[position_]};
        names_.clear();
        position_ = 0;
        ss_clear_history(handle_);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, UndoChainTest,
                         ::testing::Values(ChainCase{Store::Memory, false}, ChainCase{Store::Memory, true},
                                           ChainCase{Store::Paged, false}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                             return std::string(info.param.store == Store::Paged ? "Paged" : "Memory") +
                                    (info.param.onWorkers ? "OnWorkers" : "");
                         });

}  // namespace
}  // namespace commands_test
