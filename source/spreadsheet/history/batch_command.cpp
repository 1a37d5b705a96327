/*
 * Runs a list of commands as one step: they execute first to last, and when one fails, those
 * before it are undone last to first. While a batch runs, it can install a temporary hook on its
 * commands, so that the progress of each is reported as a share of the whole. A batch can be
 * undone only after an execute that succeeded in full.
 */
#include "spreadsheet/history/batch_command.h"

#include "spreadsheet/history/command.h"

namespace spreadsheet::history {

void undoInReverse(const std::vector<CommandPtr>& commands, size_t count, const BeforeCommand& before) {
    // The count is the number of leading commands to undo. Testing before decrementing lets the
    // unsigned index stop at 0.
    for (size_t i = count; i-- > 0;) {
        if (!commands[i]->canUndo()) continue;
        if (before) before(i);
        commands[i]->undo();
    }
}

bool executeAllOrRollBack(const std::vector<CommandPtr>& commands, const BeforeCommand& before) {
    for (size_t i = 0; i < commands.size(); ++i) {
        if (before) before(i);
        bool done = false;
        try {
            done = commands[i]->execute();
        } catch (...) {
            // The command that failed is not undone itself, only those before it: a failure at
            // index 3 undoes 2, 1 and 0. The rollback passes no hook.
            undoInReverse(commands, i);
            throw;
        }
        if (!done) {
            undoInReverse(commands, i);
            return false;
        }
    }
    return true;
}

CommandRunBreaks::CommandRunBreaks(const std::vector<CommandPtr>& commands,
                                   const core::interfaces::ICommand::BetweenSlices& breaks, bool forward)
    : commands(commands) {
    if (!breaks || commands.empty()) return;
    const size_t last = commands.size() - 1;
    const double total = static_cast<double>(commands.size());
    const bool between = commands.size() > kWholeRunCommands;
    beforeCommand = [&commands, &breaks, forward, last, total, between](size_t position) {
        // Undo walks the positions downwards, so its steps are counted from the end. With 4
        // commands, undoing position 1 is step 2, and half of it done reports (2+0.5)/4 = 0.625.
        const size_t step = forward ? position : last - position;
        if (between && step > 0) breaks(static_cast<double>(step) / total);
        commands[position]->setBetweenSlices(
            [&breaks, step, total](double done) { breaks((static_cast<double>(step) + done) / total); });
    };
}

CommandRunBreaks::~CommandRunBreaks() {
    if (!beforeCommand) return;
    // The installed functions hold a reference to the breaks function, so they are removed when
    // the run ends, also by an exception.
    for (const CommandPtr& command : commands) command->setBetweenSlices({});
}

bool BatchCommand::execute() {
    CommandRunBreaks breaks(commands, betweenSlices, true);
    if (!executeAllOrRollBack(commands, breaks.before())) return false;
    executed = true;
    return true;
}

bool BatchCommand::undo() {
    if (!executed) return false;
    CommandRunBreaks breaks(commands, betweenSlices, false);
    undoInReverse(commands, commands.size(), breaks.before());
    return true;
}

std::optional<std::set<uint64_t>> cellColumnsOfAll(const std::vector<CommandPtr>& commands) {
    std::set<uint64_t> columns;
    for (const CommandPtr& command : commands) {
        // Columns inserted or deleted renumber the columns the other
        // commands name: together they name no set of columns.
        const bool shifts = dynamic_cast<InsertColumnsCommand*>(command.get()) != nullptr ||
                            dynamic_cast<DeleteColumnsCommand*>(command.get()) != nullptr;
        if (shifts && commands.size() > 1) return std::nullopt;
        std::optional<std::set<uint64_t>> own = command->cellColumns();
        // One command without an answer leaves the whole list without one, whereas an empty list
        // gives an empty set.
        if (!own) return std::nullopt;
        columns.insert(own->begin(), own->end());
    }
    return columns;
}

std::optional<std::set<uint64_t>> BatchCommand::cellColumns() { return cellColumnsOfAll(commands); }

std::string BatchCommand::description() {
    if (!customDescription.empty()) return customDescription;
    if (commands.empty()) return "Empty batch";
    if (commands.size() == 1) return commands.front()->description();
    return "Batch of " + std::to_string(commands.size()) + " operations";
}

}  // namespace spreadsheet::history
