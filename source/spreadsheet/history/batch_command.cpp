#include "spreadsheet/history/batch_command.h"

namespace spreadsheet::history {

void undoInReverse(const std::vector<CommandPtr>& commands, size_t count) {
    for (size_t i = count; i-- > 0;)
        if (commands[i]->canUndo()) commands[i]->undo();
}

bool executeAllOrRollBack(const std::vector<CommandPtr>& commands) {
    for (size_t i = 0; i < commands.size(); ++i) {
        bool done = false;
        try {
            done = commands[i]->execute();
        } catch (...) {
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

bool BatchCommand::execute() {
    if (!executeAllOrRollBack(commands)) return false;
    executed = true;
    return true;
}

bool BatchCommand::undo() {
    if (!executed) return false;
    undoInReverse(commands, commands.size());
    return true;
}

std::string BatchCommand::description() {
    if (!customDescription.empty()) return customDescription;
    if (commands.empty()) return "Empty batch";
    if (commands.size() == 1) return commands.front()->description();
    return "Batch of " + std::to_string(commands.size()) + " operations";
}

}  // namespace spreadsheet::history
