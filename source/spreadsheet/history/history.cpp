#include "spreadsheet/history/history.h"

#include <atomic>

namespace spreadsheet::history {

namespace {

// Serials of recorded commands, unique in the process (across histories).
std::atomic<uint64_t> g_nextSerial{1};

}  // namespace

bool CommandHistory::execute(const CommandPtr& command) {
    if (!command || !stepWithBreaks(*command, true)) return false;
    if (currentIndex < commands.size()) {
        commands.resize(currentIndex);
        serials.resize(currentIndex);
    }
    commands.push_back(command);
    serials.push_back(g_nextSerial.fetch_add(1, std::memory_order_relaxed));
    ++currentIndex;
    if (commands.size() > maxSize) {
        commands.erase(commands.begin());
        serials.erase(serials.begin());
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

void CommandHistory::clear() {
    commands.clear();
    serials.clear();
    currentIndex = 0;
}

std::string CommandHistory::getUndoDescription() {
    return canUndo() ? commands[currentIndex - 1]->description() : std::string();
}

std::string CommandHistory::getRedoDescription() {
    return canRedo() ? commands[currentIndex]->description() : std::string();
}

}  // namespace spreadsheet::history
