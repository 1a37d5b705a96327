#pragma once
// The undoable edit: every change the history can take back is an ICommand.

#include <string>

namespace spreadsheet::core::interfaces {

class ICommand {
public:
    virtual ~ICommand() = default;

    // Applies the change; true when it was applied. A command that answers
    // false has left the sheet as it found it.
    virtual bool execute() = 0;
    // Reverses the change; true when it was reversed.
    virtual bool undo() = 0;
    virtual std::string description() = 0;
    // Whether undo is meaningful now.
    virtual bool canUndo() = 0;
};

// The common state of commands: whether the last execute succeeded.
class BaseCommand : public ICommand {
public:
    bool canUndo() override { return executed && undoable; }

    bool executed = false;
    bool undoable = true;
};

}  // namespace spreadsheet::core::interfaces
