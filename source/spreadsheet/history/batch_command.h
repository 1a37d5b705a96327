#pragma once
// Commands gathered while a batch of the history is open, run and undone as
// one step.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "spreadsheet/history/history.h"

namespace spreadsheet::history {

// Called before the command at a position runs, for a caller that takes
// breaks between commands.
using BeforeCommand = std::function<void(size_t position)>;

// Runs the commands in order. When one fails (answers false or raises), the
// ones before it are undone from last to first, so nothing of the run stays
// applied; answers whether all succeeded (an exception passes on after the
// roll-back).
bool executeAllOrRollBack(const std::vector<CommandPtr>& commands, const BeforeCommand& before = {});
// Undoes the first `count` commands from last to first, each one that can be undone.
void undoInReverse(const std::vector<CommandPtr>& commands, size_t count, const BeforeCommand& before = {});
// The columns of the cells all the commands change, when each can tell its own.
std::optional<std::set<uint64_t>> cellColumnsOfAll(const std::vector<CommandPtr>& commands);

// The breaks of one run through a list of commands (forward: executing them
// first to last; else undoing them last to first), for a caller that takes
// breaks between slices: one before each command but the first when the run
// is long (more than kWholeRunCommands commands), and each command's own
// breaks scaled into its share of the run, so that the share done only
// grows. A short run is one slice: its few commands are made together, no
// break between them, so that whoever reads at a break sees all of them or
// none (a command of it that takes breaks of its own, a long one, still
// takes them). The commands' own breaks end with the run however it ends.
// Nothing happens without `breaks`.
class CommandRunBreaks {
public:
    // Runs of at most this many commands take no break between them.
    static constexpr size_t kWholeRunCommands = 16;

    CommandRunBreaks(const std::vector<CommandPtr>& commands, const core::interfaces::ICommand::BetweenSlices& breaks,
                     bool forward);
    ~CommandRunBreaks();
    CommandRunBreaks(const CommandRunBreaks&) = delete;
    CommandRunBreaks& operator=(const CommandRunBreaks&) = delete;
    // Called before the command at a position runs; empty without breaks.
    const BeforeCommand& before() const { return beforeCommand; }

private:
    const std::vector<CommandPtr>& commands;
    BeforeCommand beforeCommand;
};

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
    // Breaks are taken between the queued commands and inside each that
    // takes its own, the share done counted over the whole batch.
    void setBetweenSlices(BetweenSlices call) override { betweenSlices = std::move(call); }
    // The columns of all the queued commands, when each can tell its own.
    std::optional<std::set<uint64_t>> cellColumns() override;

    std::vector<CommandPtr> commands;
    std::string customDescription;

private:
    BetweenSlices betweenSlices;
};

}  // namespace spreadsheet::history
