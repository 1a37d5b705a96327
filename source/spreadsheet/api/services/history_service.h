#pragma once
// The workbook's undo history: executes commands, records the successful
// ones, undoes and redoes them, and gathers the commands of several calls
// into one batch that is undone and redone as a single step.

#include <cstdint>
#include <memory>
#include <string>

#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/history/batch_command.h"
#include "spreadsheet/history/history.h"

namespace spreadsheet::api::services {

using core::errors::Result;
using history::CommandPtr;

class HistoryService : public core::services::IHistoryService {
public:
    explicit HistoryService(uint64_t maxSize) : history(maxSize) {}

    void initialize() override { initialized = true; }
    // Forgets every step; an open batch stays open.
    void dispose() override;
    bool isReady() override { return initialized; }
    // Outside a batch runs and records the command; inside one only queues it.
    Result<void> executeCommand(CommandPtr command) override;
    // A failed undo or redo is reported and leaves the position where it was.
    Result<void> undo() override { return step(false); }
    Result<void> redo() override { return step(true); }
    bool canUndo() override { return initialized && history.canUndo(); }
    bool canRedo() override { return initialized && history.canRedo(); }
    std::string getUndoDescription() override;
    std::string getRedoDescription() override;
    void clear() override;
    void reserved() override {}
    uint64_t getHistorySize() override { return initialized ? history.size() : 0; }
    // Opens a batch, or counts one more level of an open batch (whose
    // description stays the outermost one's).
    virtual void beginBatch(const std::string& description);
    // Closes one level; the outermost level runs the queued commands and
    // records them as one step, or records nothing and undoes them when one fails.
    virtual Result<void> endBatch();
    // Closes one level as endBatch does, but hands the outermost level's
    // batch back instead of running it (null when a level stays open or it
    // queued nothing): for a caller that runs it elsewhere with runBatch.
    Result<std::shared_ptr<history::BatchCommand>> takeBatch();
    // Runs a batch takeBatch handed back and records it, as endBatch does
    // (with the breaks of setBetweenSlices).
    Result<void> runBatch(const std::shared_ptr<history::BatchCommand>& batch);
    // Closes one level without running anything: the commands queued since
    // the open batch held `keep` of them are dropped, and at the outermost
    // level the batch is forgotten. For callers that give up half-way.
    virtual void abandonBatch(uint64_t keep);
    // Commands queued in the open batch (0 without one).
    virtual uint64_t queuedCommandCount() { return currentBatch ? currentBatch->count() : 0; }
    // The columns of the cells the open batch's commands change, when each
    // can tell its own (none queued: no columns).
    std::optional<std::set<uint64_t>> queuedCellColumns() {
        return currentBatch ? currentBatch->cellColumns() : std::set<uint64_t>{};
    }
    // Makes a change already made part of the last step, so that its undo
    // and redo take the change too: only when that step is the newest one,
    // is done and gathers commands (a batch), and no batch is open. False
    // when there is no such step (the change stays outside the history).
    bool joinLastStep(CommandPtr done);
    virtual bool isInBatch() { return batchDepth > 0; }
    virtual int32_t getBatchDepth() { return batchDepth; }
    virtual void clearHistory() { clear(); }
    // The command the next redo (undo) would take; null when there is none.
    CommandPtr nextStep(bool forward) { return initialized ? history.nextStep(forward) : nullptr; }
    // Its serial (CommandHistory::nextStepSerial); 0 when there is none.
    uint64_t nextStepSerial(bool forward) { return initialized ? history.nextStepSerial(forward) : 0; }
    // The redo tail taken out of the history (CommandHistory::takeRedoSteps).
    std::vector<CommandPtr> takeRedoSteps() { return initialized ? history.takeRedoSteps() : std::vector<CommandPtr>{}; }
    void putBackRedoSteps(std::vector<CommandPtr> steps) { history.putBackRedoSteps(std::move(steps)); }
    // Breaks for the commands of the undos, redos and runs (CommandHistory::setBetweenSlices).
    void setBetweenSlices(core::interfaces::ICommand::BetweenSlices call) { history.setBetweenSlices(std::move(call)); }
    // What runs each step of the history (CommandHistory::setStepRunner).
    void setStepRunner(history::CommandHistory::StepRunner runner) { history.setStepRunner(std::move(runner)); }

private:
    Result<void> step(bool forward);

    history::CommandHistory history;
    bool initialized = false;
    std::shared_ptr<history::BatchCommand> currentBatch;
    int32_t batchDepth = 0;
};

}  // namespace spreadsheet::api::services
