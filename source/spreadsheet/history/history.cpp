/*
 * Keeps a linear undo history in two parallel vectors, commands and serials, split by currentIndex
 * into done and redoable. Execute, undo and redo pass through takeStep, which wraps the step in
 * the runner if one is set, to stepWithBreaks, which calls the command. Lists and position change
 * only after the step succeeds.
 */
#include "spreadsheet/history/history.h"

#include <atomic>
#include <iterator>

namespace spreadsheet::history {

namespace {

// Serials of recorded commands, unique in the process (across histories).
std::atomic<uint64_t> g_nextSerial{1};

}  // namespace

bool CommandHistory::execute(const CommandPtr& command) {
    if (!command) return false;
    // Drawn before the command runs, so that the step runner knows it; a
    // command that fails leaves its serial unused.
    const uint64_t serial = g_nextSerial.fetch_add(1, std::memory_order_relaxed);
    if (!takeStep(*command, true, serial)) return false;
    // With five commands and the position at 3, the last two go and the new one becomes the
    // fourth.
    if (currentIndex < commands.size()) {
        commands.resize(currentIndex);
        serials.resize(currentIndex);
    }
    commands.push_back(command);
    serials.push_back(serial);
    ++currentIndex;
    // One command was added, so dropping one is enough: with maxSize 3, a fourth entry pushes out
    // the first and the position is 3 again.
    if (commands.size() > maxSize) {
        commands.erase(commands.begin());
        serials.erase(serials.begin());
        currentIndex = commands.size();
    }
    return true;
}

bool CommandHistory::takeStep(core::interfaces::ICommand& command, bool forward, uint64_t serial) {
    if (!stepRunner) return stepWithBreaks(command, forward);
    return stepRunner(serial, [&] { return stepWithBreaks(command, forward); });
}

bool CommandHistory::stepWithBreaks(core::interfaces::ICommand& command, bool forward) {
    if (!betweenSlices) return forward ? command.execute() : command.undo();
    // The destructor withdraws the callback even when the step throws, so the command does not
    // keep it between steps.
    struct Breaks {
        core::interfaces::ICommand& command;
        ~Breaks() { command.setBetweenSlices({}); }
    } breaks{command};
    command.setBetweenSlices(betweenSlices);
    return forward ? command.execute() : command.undo();
}

bool CommandHistory::undo() {
    if (!canUndo()) return false;
    // The serial drawn in execute is passed again, so the runner sees the same number for a
    // command's undo and redo.
    if (!takeStep(*commands[currentIndex - 1], false, serials[currentIndex - 1])) return false;
    --currentIndex;
    return true;
}

bool CommandHistory::redo() {
    if (!canRedo()) return false;
    if (!takeStep(*commands[currentIndex], true, serials[currentIndex])) return false;
    ++currentIndex;
    return true;
}

std::vector<CommandPtr> CommandHistory::takeRedoSteps() {
    std::vector<CommandPtr> taken;
    if (currentIndex >= commands.size()) return taken;
    taken.assign(std::make_move_iterator(commands.begin() + static_cast<std::ptrdiff_t>(currentIndex)),
                 std::make_move_iterator(commands.end()));
    commands.resize(currentIndex);
    // The serials stay here while the commands leave, so a tail put back keeps its old numbers.
    takenSerials.assign(serials.begin() + static_cast<std::ptrdiff_t>(currentIndex), serials.end());
    serials.resize(currentIndex);
    return taken;
}

void CommandHistory::putBackRedoSteps(std::vector<CommandPtr> steps) {
    // A tail fits only when nothing is redoable and its length matches the kept serials; otherwise
    // the history stays unchanged.
    if (currentIndex != commands.size() || steps.size() != takenSerials.size()) return;
    commands.insert(commands.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
    serials.insert(serials.end(), takenSerials.begin(), takenSerials.end());
    takenSerials.clear();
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
