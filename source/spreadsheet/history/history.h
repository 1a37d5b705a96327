#pragma once
// The bounded list of done and undone commands of one workbook.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/interfaces/commands.h"

namespace spreadsheet::history {

using CommandPtr = std::shared_ptr<core::interfaces::ICommand>;

// Commands oldest first; the first `currentIndex` of them are done, the rest
// can be redone. Holds at most `maxSize` commands: the oldest one is dropped.
class CommandHistory {
public:
    explicit CommandHistory(uint64_t maxSize) : maxSize(maxSize) {}
    virtual ~CommandHistory() = default;

    // Runs the command and records it when it succeeds (dropping the redo
    // tail); a failing command leaves the history as it was.
    virtual bool execute(const CommandPtr& command);
    // Undoes the command below the current position. The position moves only
    // when the command's undo succeeds.
    virtual bool undo();
    // Executes the command at the current position again. The position moves
    // only when it succeeds.
    virtual bool redo();
    virtual bool canUndo() { return currentIndex != 0; }
    virtual bool canRedo() { return currentIndex < commands.size(); }
    virtual void clear();
    // Takes the redo tail out of the history, as the next execute would drop
    // it, and hands it to the caller: a tail that put back millions of cells
    // can then be freed after the caller let the table go.
    std::vector<CommandPtr> takeRedoSteps();
    // Puts a taken tail back (the change it was taken for was not made).
    void putBackRedoSteps(std::vector<CommandPtr> steps);
    // The description of the command an undo (a redo) would take; empty when there is none.
    virtual std::string getUndoDescription();
    virtual std::string getRedoDescription();
    virtual uint64_t size() { return commands.size(); }
    virtual uint64_t getCurrentIndex() { return currentIndex; }
    // The command the next redo (undo) would take; null when there is none.
    CommandPtr nextStep(bool forward) {
        if (forward) return canRedo() ? commands[currentIndex] : nullptr;
        return canUndo() ? commands[currentIndex - 1] : nullptr;
    }
    // The serial of that command: a number no other recorded command of the
    // process has had, so that a caller can tell a step it noted from any
    // later one; 0 when there is none.
    uint64_t nextStepSerial(bool forward) {
        if (forward) return canRedo() ? serials[currentIndex] : 0;
        return canUndo() ? serials[currentIndex - 1] : 0;
    }
    // Handed to the command of each execute, undo and redo while it runs
    // (see ICommand::setBetweenSlices); an empty call ends the breaks.
    void setBetweenSlices(core::interfaces::ICommand::BetweenSlices call) { betweenSlices = std::move(call); }
    // Runs every step a command takes here (its execute, undo or redo) in
    // place of taking it directly: told the serial of the step's command,
    // it calls `take` and answers what that answered. For an owner that
    // notes what stood before and after each step; none by default.
    using StepRunner = std::function<bool(uint64_t serial, const std::function<bool()>& take)>;
    void setStepRunner(StepRunner runner) { stepRunner = std::move(runner); }

private:
    // Runs one step of `command` with the breaks handed to it, through the
    // step runner when there is one.
    bool takeStep(core::interfaces::ICommand& command, bool forward, uint64_t serial);
    bool stepWithBreaks(core::interfaces::ICommand& command, bool forward);

    core::interfaces::ICommand::BetweenSlices betweenSlices;
    StepRunner stepRunner;
    std::vector<CommandPtr> commands;
    std::vector<uint64_t> serials;  // one per command, in the same order
    std::vector<uint64_t> takenSerials;  // those of the tail takeRedoSteps took last
    uint64_t currentIndex = 0;
    uint64_t maxSize;
};

}  // namespace spreadsheet::history
