#pragma once
// Commands gathered while a batch of the history is open, run and undone as
// one step.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "spreadsheet/history/history.h"

namespace spreadsheet::history {

// Runs the commands in order. When one fails (answers false or raises), the
// ones before it are undone from last to first, so nothing of the run stays
// applied; answers whether all succeeded (an exception passes on after the
// roll-back).
bool executeAllOrRollBack(const std::vector<CommandPtr>& commands);
// Undoes the first `count` commands from last to first, each one that can be undone.
void undoInReverse(const std::vector<CommandPtr>& commands, size_t count);

class BatchCommand : public core::interfaces::BaseCommand {
public:
    explicit BatchCommand(std::string description = {}) : customDescription(std::move(description)) {}

    bool canUndo() override { return executed && !commands.empty(); }
    virtual void add(CommandPtr command) { commands.push_back(std::move(command)); }
    virtual uint64_t count() { return commands.size(); }
    virtual bool isEmpty() { return commands.empty(); }
    // All queued commands or none: a failing one rolls back those before it.
    bool execute() override;
    // Undoes the queued commands from last to first; false when not executed.
    bool undo() override;
    std::string description() override;

    std::vector<CommandPtr> commands;
    std::string customDescription;
};

}  // namespace spreadsheet::history
