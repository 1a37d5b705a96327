#include "spreadsheet/history/batch_command.h"

namespace spreadsheet::history {

void undoInReverse(const std::vector<CommandPtr>& commands, size_t count, const BeforeCommand& before) {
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

void BatchCommand::breakBefore(size_t position, size_t step) {
    const double total = static_cast<double>(commands.size());
    if (step > 0) betweenSlices(static_cast<double>(step) / total);
    commands[position]->setBetweenSlices([this, step, total](double done) {
        betweenSlices((static_cast<double>(step) + done) / total);
    });
}

void BatchCommand::endBreaks() {
    for (const CommandPtr& command : commands) command->setBetweenSlices({});
}

BatchCommand::SlicedRun::SlicedRun(BatchCommand& batch, bool forward) : batch(batch) {
    if (!batch.betweenSlices) return;
    const size_t last = batch.commands.size() - 1;
    before = [&batch, forward, last](size_t position) { batch.breakBefore(position, forward ? position : last - position); };
}

BatchCommand::SlicedRun::~SlicedRun() {
    if (before) batch.endBreaks();
}

bool BatchCommand::execute() {
    SlicedRun run(*this, true);
    if (!executeAllOrRollBack(commands, run.before)) return false;
    executed = true;
    return true;
}

bool BatchCommand::undo() {
    if (!executed) return false;
    SlicedRun run(*this, false);
    undoInReverse(commands, commands.size(), run.before);
    return true;
}

std::optional<std::set<uint64_t>> cellColumnsOfAll(const std::vector<CommandPtr>& commands) {
    std::set<uint64_t> columns;
    for (const CommandPtr& command : commands) {
        std::optional<std::set<uint64_t>> own = command->cellColumns();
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
