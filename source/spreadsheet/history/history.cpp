#include "spreadsheet/history/history.h"

namespace spreadsheet::history {

bool CommandHistory::execute(const CommandPtr& command) {
    if (!command || !command->execute()) return false;
    if (currentIndex < commands.size()) commands.resize(currentIndex);
    commands.push_back(command);
    ++currentIndex;
    if (commands.size() > maxSize) {
        commands.erase(commands.begin());
        currentIndex = commands.size();
    }
    return true;
}

bool CommandHistory::undo() {
    if (!canUndo()) return false;
    if (!commands[currentIndex - 1]->undo()) return false;
    --currentIndex;
    return true;
}

bool CommandHistory::redo() {
    if (!canRedo()) return false;
    if (!commands[currentIndex]->execute()) return false;
    ++currentIndex;
    return true;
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
