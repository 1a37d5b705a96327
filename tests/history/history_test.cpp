// The bounded command history, batches, groups and the history service with
// its messages; rollback of failed batches and groups on a real sheet.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/history/batch_command.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/history/history.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::api::services::HistoryService;
using spreadsheet::core::interfaces::BaseCommand;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::history::BatchCommand;
using spreadsheet::history::CommandGroup;
using spreadsheet::history::CommandHistory;
using spreadsheet::history::CommandPtr;
using spreadsheet::history::InsertRowsCommand;
using spreadsheet::history::SetValueCommand;
using spreadsheet::storage::Sheet;

// A command that appends "+name" to a log on execute and "-name" on undo,
// and can be told to fail or raise.
struct LoggingCommand : BaseCommand {
    // The log is held by reference, so commands built on the same vector write into one sequence
    // and their relative order can be compared. The vector must outlive each command.
    LoggingCommand(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    bool execute() override {
        // Both failure checks come before the log entry, so the log holds only work that took
        // effect. With both flags set, the exception wins.
        if (throwOnExecute) throw std::runtime_error("boom " + name);
        if (failExecute) return false;
        log.push_back("+" + name);
        // Inherited from BaseCommand and set on success only; undo() leaves it set.
        executed = true;
        return true;
    }
    bool undo() override {
        if (failUndo) return false;
        log.push_back("-" + name);
        return true;
    }
    std::string description() override { return "cmd " + name; }

    std::vector<std::string>& log;
    std::string name;
    bool failExecute = false;
    bool failUndo = false;
    bool throwOnExecute = false;
};

// gtest builds a new fixture for each test, so the log starts empty every time and is shared by
// the commands of one test.
class History : public testing::Test {
protected:
    // Returns the concrete type, so a test can keep the pointer and change the failure flags after
    // the history has taken the command.
    std::shared_ptr<LoggingCommand> make(const std::string& name) { return std::make_shared<LoggingCommand>(log, name); }
    // Success maps to a visible marker, so an unexpected success shows up as a mismatch against
    // the expected message.
    std::string errorOf(const spreadsheet::core::errors::Result<void>& r) { return r.isOk() ? "<ok>" : r.error.message; }

    std::vector<std::string> log;
};

CellAddress A(const char* a1) { return parseCellAddress(a1); }
CellValue N(int64_t n) { return CellValue::fromInteger(n); }

}  // namespace

TEST_F(History, KeepsAtMostMaxSizeCommandsAndDropsTheOldest) {
    CommandHistory history(100);
    // The names run from "0" to "100", one more than the limit, so the last insertion has to push
    // out "0".
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(history.execute(make(std::to_string(i))));
    EXPECT_EQ(history.size(), 100u);
    // The index counts the commands that are currently done. Dropping the oldest has to leave it
    // at 100, the position after the newest, and not at 101.
    EXPECT_EQ(history.getCurrentIndex(), 100u);
    // Every step down to command 1 can be undone; command 0 is gone.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(history.undo());
    EXPECT_FALSE(history.canUndo());
    // The last undo reached command 1, and the same command is now the next one to redo.
    EXPECT_EQ(log.back(), "-1");
    EXPECT_EQ(history.getRedoDescription(), "cmd 1");
}

TEST_F(History, NewCommandDropsTheRedoTailButAFailingOneDoesNot) {
    CommandHistory history(10);
    history.execute(make("a"));
    history.execute(make("b"));
    ASSERT_TRUE(history.undo());
    EXPECT_EQ(history.getRedoDescription(), "cmd b");

    // A failing command is run while "b" is still waiting for redo. The two entries stay, because
    // the tail may only be cut once the new command has succeeded.
    auto failing = make("f");
    failing->failExecute = true;
    EXPECT_FALSE(history.execute(failing));
    EXPECT_TRUE(history.canRedo());
    EXPECT_EQ(history.size(), 2u);

    history.execute(make("c"));
    EXPECT_FALSE(history.canRedo());
    // "c" took the place of "b", so the size is 2 as before; only the description shows that the
    // tail was replaced.
    EXPECT_EQ(history.size(), 2u);
    EXPECT_EQ(history.getUndoDescription(), "cmd c");
}

TEST_F(History, UndoAndRedoMoveThePositionOnlyWhenTheCommandSucceeds) {
    HistoryService service(100);
    service.initialize();
    auto command = make("a");
    ASSERT_TRUE(service.executeCommand(command).isOk());

    // The flag acts on the command already stored. After the refused undo the position must still
    // be behind it: undoable, with nothing to redo.
    command->failUndo = true;
    EXPECT_EQ(errorOf(service.undo()), "Failed to undo: cmd a");
    EXPECT_TRUE(service.canUndo());
    EXPECT_FALSE(service.canRedo());

    command->failUndo = false;
    ASSERT_TRUE(service.undo().isOk());
    // Redo calls execute() again, so the execute flags now decide its outcome.
    command->failExecute = true;
    EXPECT_EQ(errorOf(service.redo()), "Failed to redo: cmd a");
    EXPECT_TRUE(service.canRedo());
    EXPECT_FALSE(service.canUndo());

    command->failExecute = false;
    command->throwOnExecute = true;
    // When the command raises, the message carries the exception's text ("boom a"); when it
    // returns false, it carries the description ("cmd a").
    EXPECT_EQ(errorOf(service.redo()), "Failed to redo: boom a");
    EXPECT_TRUE(service.canRedo());
}

TEST_F(History, ServiceMessages) {
    HistoryService service(100);
    EXPECT_EQ(errorOf(service.executeCommand(make("a"))), "HistoryService not initialized");
    EXPECT_EQ(errorOf(service.undo()), "HistoryService not initialized");
    EXPECT_EQ(errorOf(service.redo()), "HistoryService not initialized");
    EXPECT_FALSE(service.canUndo());
    EXPECT_EQ(service.getHistorySize(), 0u);
    // The rejected call before initialize() must not have run the command either.
    EXPECT_TRUE(log.empty());

    service.initialize();
    EXPECT_EQ(errorOf(service.undo()), "Nothing to undo");
    EXPECT_EQ(errorOf(service.redo()), "Nothing to redo");
    EXPECT_EQ(service.getUndoDescription(), "");

    auto failing = make("f");
    failing->failExecute = true;
    EXPECT_EQ(errorOf(service.executeCommand(failing)), "Failed to execute command: cmd f");
    auto raising = make("r");
    raising->throwOnExecute = true;
    EXPECT_EQ(errorOf(service.executeCommand(raising)), "Exception during command execution: boom r");
    EXPECT_EQ(service.getHistorySize(), 0u);

    ASSERT_TRUE(service.executeCommand(make("a")).isOk());
    EXPECT_EQ(service.getUndoDescription(), "cmd a");
    // One recorded command is present before dispose(), so the size of 0 after the second
    // initialize() shows that history does not survive the cycle.
    service.dispose();
    EXPECT_FALSE(service.isReady());
    service.initialize();
    EXPECT_EQ(service.getHistorySize(), 0u);
}

TEST_F(History, NestedBatchRunsOnceAtTheOutermostEndAsOneStep) {
    HistoryService service(100);
    service.initialize();
    service.beginBatch("outer");
    service.beginBatch("inner");
    EXPECT_EQ(service.getBatchDepth(), 2);
    // Inside a batch, an ok result means only that the command was queued; whether it works is
    // known when the batch runs.
    ASSERT_TRUE(service.executeCommand(make("a")).isOk());
    ASSERT_TRUE(service.executeCommand(make("b")).isOk());
    EXPECT_TRUE(log.empty());  // queued, not run
    // Ending the inner level lowers the depth from 2 to 1 and leaves both commands queued.
    ASSERT_TRUE(service.endBatch().isOk());
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(service.isInBatch());
    ASSERT_TRUE(service.endBatch().isOk());
    EXPECT_EQ(log, (std::vector<std::string>{"+a", "+b"}));
    EXPECT_EQ(service.getHistorySize(), 1u);
    // The step carries the outermost name; "inner" does not appear.
    EXPECT_EQ(service.getUndoDescription(), "outer");

    ASSERT_TRUE(service.undo().isOk());
    EXPECT_EQ(log, (std::vector<std::string>{"+a", "+b", "-b", "-a"}));

    // An unmatched end is reported as an error and must not push the depth below 0.
    EXPECT_EQ(errorOf(service.endBatch()), "No active batch to end");
    EXPECT_EQ(service.getBatchDepth(), 0);
}

TEST_F(History, EmptyBatchRecordsNothing) {
    HistoryService service(100);
    service.initialize();
    service.beginBatch("nothing");
    ASSERT_TRUE(service.endBatch().isOk());
    EXPECT_EQ(service.getHistorySize(), 0u);
    EXPECT_FALSE(service.isInBatch());
}

TEST_F(History, AbandonedBatchLevelRunsNothingItQueued) {
    HistoryService service(100);
    service.initialize();
    service.beginBatch("outer");
    ASSERT_TRUE(service.executeCommand(make("a")).isOk());
    service.beginBatch("inner");
    // The queue length taken right after opening the level marks where that level begins. Here it
    // is 1 for "a"; "b" raises it to 2, and abandoning with the mark cuts it back to 1.
    uint64_t keep = service.queuedCommandCount();
    EXPECT_EQ(keep, 1u);
    ASSERT_TRUE(service.executeCommand(make("b")).isOk());
    service.abandonBatch(keep);
    EXPECT_EQ(service.getBatchDepth(), 1);
    EXPECT_EQ(service.queuedCommandCount(), 1u);
    ASSERT_TRUE(service.endBatch().isOk());
    EXPECT_EQ(log, (std::vector<std::string>{"+a"}));

    service.beginBatch("alone");
    ASSERT_TRUE(service.executeCommand(make("c")).isOk());
    // With a single level open and a mark of 0, abandoning empties the queue and also closes the
    // batch, so "c" leaves no trace in the log.
    service.abandonBatch(0);
    EXPECT_FALSE(service.isInBatch());
    EXPECT_EQ(service.queuedCommandCount(), 0u);
    ASSERT_TRUE(service.executeCommand(make("d")).isOk());  // runs at once again
    EXPECT_EQ(log, (std::vector<std::string>{"+a", "+d"}));
    service.abandonBatch(0);  // no batch: nothing happens
    EXPECT_EQ(service.getBatchDepth(), 0);
}

TEST_F(History, BatchDescriptions) {
    BatchCommand batch;
    // The text depends on the number of commands: none gives a fixed phrase, one gives that
    // command's own description, and several give a count. A custom description overrides these.
    EXPECT_EQ(batch.description(), "Empty batch");
    batch.add(make("a"));
    EXPECT_EQ(batch.description(), "cmd a");
    batch.add(make("b"));
    batch.add(make("c"));
    EXPECT_EQ(batch.description(), "Batch of 3 operations");
    batch.customDescription = "mine";
    EXPECT_EQ(batch.description(), "mine");
    // This batch has not been executed, so there is nothing to take back and undo() must refuse.
    EXPECT_FALSE(batch.canUndo());
    EXPECT_FALSE(batch.undo());
}

TEST_F(History, FailingBatchUndoesWhatRanAndRecordsNothing) {
    for (bool raise : {false, true}) {
        // Both rounds share the fixture's log, so the entries of the first round have to go.
        log.clear();
        HistoryService service(100);
        service.initialize();
        service.beginBatch("b");
        service.executeCommand(make("a"));
        service.executeCommand(make("b"));
        auto failing = make("c");
        (raise ? failing->throwOnExecute : failing->failExecute) = true;
        // Queuing accepts the failing command; the failure surfaces at endBatch().
        service.executeCommand(failing);
        service.executeCommand(make("d"));
        auto result = service.endBatch();
        EXPECT_EQ(errorOf(result), raise ? "Failed to add batch to history: boom c" : "Failed to add batch to history");
        // "c" stopped before logging and "d" was not reached, so only "a" and "b" ran, and they
        // are undone in reverse.
        EXPECT_EQ(log, (std::vector<std::string>{"+a", "+b", "-b", "-a"}));
        EXPECT_EQ(service.getHistorySize(), 0u);
        // A failed end still closes the batch; otherwise later commands would go on being queued.
        EXPECT_FALSE(service.isInBatch());
    }
}

TEST_F(History, GroupRollsBackAndIsUndoneInsideABatch) {
    CommandGroup group("group");
    group.add(make("a"));
    auto failing = make("b");
    failing->failExecute = true;
    group.add(failing);
    group.add(make("c"));
    // "a" runs, "b" refuses, so the group undoes "a" and does not start "c".
    EXPECT_FALSE(group.execute());
    EXPECT_EQ(log, (std::vector<std::string>{"+a", "-a"}));
    EXPECT_FALSE(group.canUndo());

    // A group that succeeded can be undone, so a batch holding it undoes it.
    log.clear();
    HistoryService service(100);
    service.initialize();
    auto ok = std::make_shared<CommandGroup>("ok");
    ok->add(make("x"));
    ok->add(make("y"));
    service.beginBatch("with group");
    service.executeCommand(ok);
    service.executeCommand(make("z"));
    ASSERT_TRUE(service.endBatch().isOk());
    ASSERT_TRUE(service.undo().isOk());
    // The group counts as one member of the batch. Undo takes "z" first, then the group, which
    // reverses its own members: "y" before "x".
    EXPECT_EQ(log, (std::vector<std::string>{"+x", "+y", "+z", "-z", "-y", "-x"}));
}

// On a sheet: a batch whose last write fails leaves every cell as it was,
// and a batch of structural and cell commands is undone completely.
TEST(HistoryOnSheet, BatchesLeaveTheSheetAsItWasOrUndoCompletely) {
    auto sheet = std::make_shared<Sheet>("S");
    // Written directly to the sheet, outside the history, so it is the baseline that rollback and
    // undo must return to.
    sheet->setCellValue(A("A1"), N(1));
    HistoryService service(100);
    service.initialize();

    service.beginBatch("fails");
    // The two accepted writes cover both kinds of restore: A1 must get its old value back, and B1
    // must become empty again.
    service.executeCommand(std::make_shared<SetValueCommand>(sheet, A("A1"), N(10)));
    service.executeCommand(std::make_shared<SetValueCommand>(sheet, A("B1"), N(20)));
    // Column 703 is beyond the sheet: the write is refused.
    service.executeCommand(std::make_shared<SetValueCommand>(sheet, CellAddress(0, 702), N(30)));
    EXPECT_FALSE(service.endBatch().isOk());
    EXPECT_EQ(sheet->getCellValue(A("A1")), N(1));
    EXPECT_TRUE(sheet->isCellEmpty(A("B1")));

    service.beginBatch("rows and cells");
    // Two rows inserted at the top move the 1 from A1 to A3, and the next command writes 5 into
    // the new A1. Undo has to clear that write before removing the rows; the other way round,
    // restoring the empty A1 would wipe out the 1 that had just moved back.
    service.executeCommand(std::make_shared<InsertRowsCommand>(sheet, 0, 2));
    service.executeCommand(std::make_shared<SetValueCommand>(sheet, A("A1"), N(5)));
    ASSERT_TRUE(service.endBatch().isOk());
    EXPECT_EQ(sheet->getCellValue(A("A3")), N(1));
    ASSERT_TRUE(service.undo().isOk());
    EXPECT_EQ(sheet->getCellValue(A("A1")), N(1));
    EXPECT_TRUE(sheet->isCellEmpty(A("A3")));
    // Redo runs the members in their original order, insertion first, which gives 5 in A1 and 1 in
    // A3 again.
    ASSERT_TRUE(service.redo().isOk());
    EXPECT_EQ(sheet->getCellValue(A("A1")), N(5));
    EXPECT_EQ(sheet->getCellValue(A("A3")), N(1));
}
