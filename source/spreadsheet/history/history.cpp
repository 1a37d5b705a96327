#include "spreadsheet/history/history.h"

#include <iterator>

namespace spreadsheet::history {

bool CommandHistory::execute(const CommandPtr& command) {
    if (!command || !stepWithBreaks(*command, true)) return false;
    if (currentIndex < commands.size()) commands.resize(currentIndex);
    commands.push_back(command);
    ++currentIndex;
    if (commands.size() > maxSize) {
        commands.erase(commands.begin());
        currentIndex = commands.size();
    }
    return true;
}

bool CommandHistory::stepWithBreaks(core::interfaces::ICommand& command, bool forward) {
    if (!betweenSlices) return forward ? command.execute() : command.undo();
    struct Breaks {
        core::interfaces::ICommand& command;
        ~Breaks() { command.setBetweenSlices({}); }
    } breaks{command};
    command.setBetweenSlices(betweenSlices);
    return forward ? command.execute() : command.undo();
}

bool CommandHistory::undo() {
    if (!canUndo()) return false;
    if (!stepWithBreaks(*commands[currentIndex - 1], false)) return false;
    --currentIndex;
    return true;
}

bool CommandHistory::redo() {
    if (!canRedo()) return false;
    if (!stepWithBreaks(*commands[currentIndex], true)) return false;
    ++currentIndex;
    return true;
}

std::vector<CommandPtr> CommandHistory::takeRedoSteps() {
    std::vector<CommandPtr> taken;
    if (currentIndex >= commands.size()) return taken;
    taken.assign(std::make_move_iterator(commands.begin() + static_cast<std::ptrdiff_t>(currentIndex)),
                 std::make_move_iterator(commands.end()));
    commands.resize(currentIndex);
    return taken;
}

void CommandHistory::putBackRedoSteps(std::vector<CommandPtr> steps) {
    if (currentIndex != commands.size()) return;
    commands.insert(commands.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
}

void CommandHistory::clear() {
    commands.clear();
    currentIndex = 0;
}

std::string CommandHistory::getUndoDescription() {
    return canUndo() ? commands[currentIndex - 1]->description() : std::string();
}

std::string CommandHistory::getRedoDescription() {
    return canRedo() ? commands[currentIndex]->description() : std::string();
}

}  // namespace spreadsheet::history
