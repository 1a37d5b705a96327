#pragma once
// The undoable edit: every change the history can take back is an ICommand.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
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

    // Called by a long execute or undo between two slices of its work, the
    // table whole after each, with the share of the work done (0..1): a
    // caller may let readers in there. Commands whose work is short take no
    // breaks and ignore it; an empty call ends the breaks.
    using BetweenSlices = std::function<void(double done)>;
    virtual void setBetweenSlices(BetweenSlices call) { (void)call; }

    // The columns (as the command addresses them) of the cells its execute
    // and undo change, for a command that changes nothing but cells of
    // these; nothing when it may change anything else (rows, columns,
    // layout) or cannot tell.
    virtual std::optional<std::set<uint64_t>> cellColumns() { return std::nullopt; }
};

// The common state of commands: whether the last execute succeeded.
class BaseCommand : public ICommand {
public:
    bool canUndo() override { return executed && undoable; }

    bool executed = false;
    bool undoable = true;
};

}  // namespace spreadsheet::core::interfaces
