#pragma once
// Replace-all as one undoable step over many cells: the changed cells are
// written in one batch, with one index notice per column and no index
// built, and put back in one batch on undo. The cells it leaves are those
// ReplaceCommand leaves writing them one by one.

#include <vector>

#include "spreadsheet/history/command.h"

namespace spreadsheet::history {

class ReplaceAllCommand : public ReplaceCommand {
public:
    // The cells are captured now; execute and every redo replace within the
    // captured texts.
    using ReplaceCommand::ReplaceCommand;
    bool execute() override;
    bool undo() override;

private:
    // Puts back the captured cells of `indices`: plain values in one batch,
    // cells that held a formula or a style one by one.
    void restore(const std::vector<size_t>& indices);

    // The positions the last execute changed.
    std::vector<size_t> changed;
};

}  // namespace spreadsheet::history
