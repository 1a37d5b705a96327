// Object-style undo and redo: actions, history limits and folding,
// savepoints, transactions and the facade over them, on a real workbook.

#include "spreadsheet/api/undoredo_api.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "object_api_fixture.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using namespace object_api_test;
using spreadsheet::api::ActionHistory;
using spreadsheet::api::CellState;
using spreadsheet::api::CellValueAction;
using spreadsheet::api::IUndoableAction;
using spreadsheet::api::RangeAction;
using spreadsheet::api::UndoRedoAPI;
using spreadsheet::core::WallClockTime;

// A clock the test moves by hand, in 100 ns units.
struct ManualClock {
    int64_t now = 638000000000000000;
    // The returned function reads `now` afresh on each call through `this`, so the ManualClock
    // must outlive whatever holds the function and must not be moved.
    spreadsheet::api::ActionClock fn() {
        return [this] { return WallClockTime{now, {}}; };
    }
    // One second is 10,000,000 units, so 1.5 seconds add 15,000,000; a fraction of a unit is cut
    // off.
    void advanceSeconds(double seconds) { now += static_cast<int64_t>(seconds * 10000000); }
};

// An action that only counts and can be told to fail.
struct Probe : IUndoableAction {
    std::string name;
    uint64_t bytes;
    bool failUndo = false;
    // Points to a counter in the test, which must live as long as the probe can still be undone.
    int* undone;
    Probe(std::string name, uint64_t bytes, int* undone) : name(std::move(name)), bytes(bytes), undone(undone) {}
    // The throw comes before the increment, so a failed undo does not show up in the counter.
    void undo() override {
        if (failUndo) throw std::runtime_error("cannot undo " + name);
        ++*undone;
    }
    void redo() override {}
    std::string getDescription() override { return name; }
    uint64_t getMemoryUsage() override { return bytes; }
    // Refusing to merge keeps each probe a separate history entry, whatever the clock says, so
    // that counts and memory sums stay predictable.
    bool canMergeWith(IUndoableAction&) override { return false; }
    std::shared_ptr<IUndoableAction> mergeWith(const std::shared_ptr<IUndoableAction>& other) override { return other; }
};

class UndoRedoTest : public ::testing::Test {
protected:
    Book book;
    // Must be declared before `api`: members are built in order, and the API receives a function
    // that refers to this clock.
    ManualClock clock;
    UndoRedoAPI api{book.cells, clock.fn()};

    // Changes a cell through the cell interface and records the change.
    void change(const std::string& a1, const CellValue& value) {
        // The old value has to be read before the write, since afterwards the cell no longer holds
        // it. A failed ASSERT below leaves only this helper; the calling test goes on.
        CellValue before = book.at(a1);
        ASSERT_TRUE(book.cells.setCellValue(A(a1), value));
        api.recordCellChange(A(a1), before, value);
    }
    std::string text(const std::string& a1) { return book.at(a1).toString(); }
};

TEST_F(UndoRedoTest, CellChangesFoldWithinTwoSecondsOfTheFirst) {
    change("A1", T("one"));
    clock.advanceSeconds(1.5);
    change("A1", T("two"));  // folds: same cell, 1 whole second
    EXPECT_EQ(api.getHistory().getUndoCount(), 1u);
    EXPECT_EQ(api.getUndoDescription(), "Change formula at A1");
    // The fold replaces the earlier action instead of adding to it, so the total is the size of
    // one action and not two.
    EXPECT_EQ(api.getHistory().getCurrentMemory(), 308u);  // one action held

    // The time is measured from the folded action and counted in whole seconds: exactly 2 is
    // already outside the window, so "three" becomes an entry of its own.
    clock.advanceSeconds(2.0);  // the fold restarted the clock: 2 s after it
    change("A1", T("three"));
    change("B1", T("other"));  // another cell never folds
    EXPECT_EQ(api.getHistory().getUndoCount(), 3u);
    // The list runs from newest to oldest, the order in which undo would take the entries.
    EXPECT_EQ(api.getUndoHistory(), (std::vector<std::string>{"Change formula at B1", "Change formula at A1",
                                                              "Change formula at A1"}));

    // The first undo takes back B1 and the second "three". The third undoes the folded entry,
    // which jumps from "two" to the empty cell without stopping at "one".
    ASSERT_TRUE(api.undo());
    ASSERT_TRUE(api.undo());
    EXPECT_EQ(text("A1"), "two");
    ASSERT_TRUE(api.undo());
    EXPECT_EQ(text("A1"), "");  // back to the first old value
    EXPECT_EQ(api.getRedoHistory().size(), 3u);
    ASSERT_TRUE(api.redo());
    EXPECT_EQ(text("A1"), "two");
    EXPECT_TRUE(api.canUndo());
}

TEST_F(UndoRedoTest, LimitsKeepTheNewestAndTheMemoryOfHeldActions) {
    int undone = 0;
    ActionHistory& history = api.getHistory();
    history.setMaxActions(2);
    // The probes take 10, 11 and 12 bytes. With a limit of two, recording p2 drops the oldest, p0,
    // and 11 + 12 = 23 bytes remain.
    for (int i = 0; i < 3; ++i) api.recordAction(std::make_shared<Probe>("p" + std::to_string(i), 10 + i, &undone));
    EXPECT_EQ(history.getUndoCount(), 2u);
    EXPECT_EQ(history.getCurrentMemory(), 11u + 12u);
    EXPECT_EQ(api.getUndoHistory(), (std::vector<std::string>{"p2", "p1"}));

    // Moving between the stacks keeps the total; a new action discards the
    // redo stack and its memory.
    ASSERT_TRUE(api.undo());
    EXPECT_EQ(history.getCurrentMemory(), 23u);
    EXPECT_TRUE(api.canRedo());
    // p2 was on the redo stack with 12 bytes. Recording p3 discards it, so 23 - 12 + 5 = 16 bytes
    // are left, which is p1 and p3.
    api.recordAction(std::make_shared<Probe>("p3", 5, &undone));
    EXPECT_FALSE(api.canRedo());
    EXPECT_EQ(history.getCurrentMemory(), 11u + 5u);

    // A new limit applies at once, not at the next recording: with 0 bytes allowed, both held
    // actions are dropped.
    api.setMaxMemory(0);
    EXPECT_EQ(history.getUndoCount(), 0u);
    EXPECT_EQ(history.getCurrentMemory(), 0u);
    EXPECT_FALSE(api.undo());
}

TEST_F(UndoRedoTest, SavepointsRollBackToTheirPosition) {
    int undone = 0;
    for (int i = 0; i < 3; ++i) api.recordAction(std::make_shared<Probe>("a", 1, &undone));
    // The savepoint remembers the position after three actions, so rolling back to it undoes only
    // "b" and "c".
    api.createSavepoint("three");
    api.recordAction(std::make_shared<Probe>("b", 1, &undone));
    api.recordAction(std::make_shared<Probe>("c", 1, &undone));
    EXPECT_TRUE(api.rollbackToSavepoint("three"));
    EXPECT_EQ(undone, 2);
    // The savepoint is still there after a rollback. The history already stands at its position,
    // so the call succeeds without undoing anything.
    EXPECT_TRUE(api.rollbackToSavepoint("three"));
    EXPECT_EQ(undone, 2);
    EXPECT_FALSE(api.rollbackToSavepoint("none"));
    api.releaseSavepoint("three");
    api.clearHistory();
    EXPECT_EQ(api.getSavepoints(), std::vector<std::string>{"three"});
}

TEST_F(UndoRedoTest, TransactionsNestAndRecordOneComposite) {
    api.beginTransaction("outer");
    api.beginTransaction("inner");
    change("A1", T("x"));
    clock.advanceSeconds(5);
    change("A2", T("y"));
    // Committing the inner transaction only closes one level. Nothing reaches the history until
    // the outer one is committed, and the single entry carries the outer description.
    api.commitTransaction();
    EXPECT_FALSE(api.canUndo());  // still open
    api.commitTransaction();
    EXPECT_EQ(api.getHistory().getUndoCount(), 1u);
    EXPECT_EQ(api.getUndoDescription(), "outer");
    ASSERT_TRUE(api.undo());
    EXPECT_EQ(text("A1"), "");
    EXPECT_EQ(text("A2"), "");

    // The undo above left "outer" on the redo stack. Recording a new action would discard it, so
    // an empty transaction must not record one.
    api.beginTransaction("empty");
    api.commitTransaction();
    api.commitTransaction();  // without a transaction: nothing
    EXPECT_FALSE(api.canUndo());
    EXPECT_TRUE(api.canRedo());  // the empty one discarded nothing
}

TEST_F(UndoRedoTest, FailedTransactionPutsTheCellsBack) {
    book.put("A1", T("kept"));
    // Both changes are written before the exception. The helper undoes them, passes the exception
    // on to the caller and leaves no history entry.
    EXPECT_THROW(api.executeInTransaction("edit",
                                          [&] {
                                              change("A1", T("half"));
                                              change("B1", T("done"));
                                              throw std::runtime_error("stop");
                                          }),
                 std::runtime_error);
    EXPECT_EQ(text("A1"), "kept");
    EXPECT_EQ(text("B1"), "");
    EXPECT_FALSE(api.canUndo());
    EXPECT_EQ(api.getHistory().getUndoCount(), 0u);

    // A rollback whose undo raises still closes the transaction.
    int undone = 0;
    auto failing = std::make_shared<Probe>("f", 1, &undone);
    failing->failUndo = true;
    api.beginTransaction("t");
    api.recordAction(failing);
    EXPECT_THROW(api.rollbackTransaction(), std::runtime_error);
    // If the transaction were still open, this action would be collected in it and would not
    // appear as the next undo.
    api.recordAction(std::make_shared<Probe>("after", 1, &undone));
    EXPECT_EQ(api.getUndoDescription(), "after");
}

TEST_F(UndoRedoTest, FailingUndoLeavesBothStacks) {
    int undone = 0;
    auto failing = std::make_shared<Probe>("f", 40, &undone);
    failing->failUndo = true;
    api.recordAction(std::make_shared<Probe>("ok", 2, &undone));
    api.recordAction(failing);
    // The failing action is removed from the undo stack but does not reach the redo stack. Its 40
    // bytes go with it, so 42 - 40 = 2 remain for "ok".
    EXPECT_THROW(api.undo(), std::runtime_error);
    EXPECT_FALSE(api.canRedo());
    EXPECT_EQ(api.getHistory().getUndoCount(), 1u);
    EXPECT_EQ(api.getHistory().getCurrentMemory(), 2u);
}

TEST_F(UndoRedoTest, RangeAndMergeActionsPutCellsBack) {
    // Fewer states than cells: only the first cells, row-major.
    book.put("A1", T("a"));
    book.put("B1", T("b"));
    book.put("A2", T("c"));
    // The states come row by row: A1, B1, A2, B2. The actions below assign their states to cells
    // in the same order.
    std::vector<CellState> before = book.cells.getCellStates(R("A1:B2"));
    std::vector<CellState> after(2);
    after[0].value = T("x");
    after[1].value = T("y");
    // One old state and two new ones for four cells: redo writes A1 and B1 and leaves A2 alone,
    // while undo restores A1 only, so B1 keeps "y".
    RangeAction range(book.cells, R("A1:B2"), {before[0]}, after);
    range.redo();
    EXPECT_EQ(text("A1"), "x");
    EXPECT_EQ(text("B1"), "y");
    EXPECT_EQ(text("A2"), "c");
    range.undo();
    EXPECT_EQ(text("A1"), "a");
    EXPECT_EQ(text("B1"), "y");
    EXPECT_EQ(range.getDescription(), "Change range A1:B2");
    // Three states are held, one old and two new: 200 + 232 * 3 = 896 bytes.
    EXPECT_EQ(range.getMemoryUsage(), 200u + 232u * 3u);

    // These texts differ from what the cells held, so the check after the undo proves that the
    // values come from the recorded states.
    std::vector<CellState> preserved(2);
    preserved[0].value = T("p");
    preserved[1].value = T("q");
    ASSERT_TRUE(book.cells.mergeCells(R("A1:B2")).success);
    // The merge has already been carried out; this call only adds it to the history with the
    // values that undo has to put back.
    api.recordMerge(R("A1:B2"), preserved);
    EXPECT_EQ(api.getUndoDescription(), "Merge cells A1:B2");
    ASSERT_TRUE(api.undo());
    EXPECT_FALSE(book.cells.isMerged(A("A1")));
    EXPECT_EQ(text("A1"), "p");
    EXPECT_EQ(text("B1"), "q");
    ASSERT_TRUE(api.redo());
    EXPECT_TRUE(book.cells.isMerged(A("B2")));

    ASSERT_TRUE(book.cells.unmergeCells(A("A1")));
    // The roles are reversed here: undoing an unmerge merges the range again.
    api.recordUnmerge(R("A1:B2"));
    EXPECT_EQ(api.getUndoDescription(), "Unmerge cells A1:B2");
    ASSERT_TRUE(api.undo());
    EXPECT_TRUE(book.cells.isMerged(A("A1")));
}

TEST_F(UndoRedoTest, FormulaChangesUndoToTheFormula) {
    book.put("A1", N(2));
    ASSERT_TRUE(book.cells.setCellFormula(A("B1"), "=A1*2"));
    // The action is built by hand because the change() helper passes only values. It holds an
    // empty old value, the new value 7, the old formula and an empty new formula.
    auto action = std::make_shared<CellValueAction>(book.cells, A("B1"), CellValue(), N(7), "=A1*2", "", clock.fn());
    ASSERT_TRUE(book.cells.setCellValue(A("B1"), N(7)));
    api.recordAction(action);
    // On top of the 308 bytes of a plain cell change come the five characters of "=A1*2".
    EXPECT_EQ(action->getMemoryUsage(), 308u + 5u);
    ASSERT_TRUE(api.undo());
    EXPECT_EQ(book.sheet->getFormula(A("B1")), "=A1*2");
    ASSERT_TRUE(api.redo());
    EXPECT_EQ(text("B1"), "7");
    // Redo writes the plain 7 and must also remove the formula that undo had restored.
    EXPECT_EQ(book.sheet->getFormula(A("B1")), "");
}

}  // namespace
