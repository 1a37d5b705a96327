#pragma once
// Replace-all as one undoable step over many cells: the changed cells are
// written in batches, with one index notice per column and no index built,
// and put back in one batch on undo. The cells it leaves are those
// ReplaceCommand leaves writing them one by one.

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/history/command.h"

namespace spreadsheet::storage::paged {
class PagedStorage;
}

namespace spreadsheet::history {

class ReplaceAllCommand : public BaseCommand {
public:
    // The cells are captured by the first execute, a block of rows at a
    // time just before the block is written: a paged table then reads each
    // page once for both. Every redo replaces within the captured texts.
    ReplaceAllCommand(SheetPtr sheet, std::vector<CellAddress> addresses, std::string search, std::string replacement,
                      bool caseSensitive);
    // Captures every cell now, so that the first execute only writes: for a
    // caller that reads the table under a shared hold and executes under an
    // exclusive one, with no change to the table in between. A paged table's
    // store is readied for the writes too.
    void captureNow();
    // captureNow with the values the cells hold, as the caller read them
    // (one for each address, in order), for a table of pages, whose cells
    // hold nothing but a value: nothing more is read. Any other table is
    // read as captureNow reads it.
    void captureNow(std::vector<CellValue> values);
    // Called between two blocks of cells an execute or an undo writes, the
    // table whole after each (for a caller that lets readers in meanwhile).
    // With a call set, the cells are written in blocks even when captured,
    // those of a paged table a few hundred pages at a time.
    void setBetweenSlices(BetweenSlices call) override { betweenBlocks = std::move(call); }
    void setBetweenBlocks(std::function<void()> call) {
        setBetweenSlices(call ? BetweenSlices([call = std::move(call)](double) { call(); }) : BetweenSlices());
    }
    bool execute() override;
    bool undo() override;
    std::string description() override;
    std::optional<std::set<uint64_t>> cellColumns() override;

private:
    // The table's pages when cells are best read and written in batches of
    // many pages (the store's columns are the sheet's); nullptr otherwise.
    storage::paged::PagedStorage* pagesReadInBatches() const;
    // Captures the cells from the first not yet captured up to `last`.
    void capture(size_t last);
    // Keeps what a cell held: its value, and its whole record when it held
    // more (a formula or a style).
    void keepCaptured(CellSnapshot snapshot);
    // The end of the block of cells that starts at `first` of the cells
    // `order` lists (positions in `addresses`; all of them in turn when
    // empty).
    size_t blockEnd(size_t first, const std::vector<size_t>& order = {}) const;
    // Captures (the first time) and writes the cells [first, last); adds
    // the positions it changed. False when the sheet refused the block.
    bool replaceBlock(size_t first, size_t last, std::vector<size_t>& positions);
    // Puts back the captured cells of `indices`: plain values in one batch,
    // cells that held a formula or a style one by one.
    void restore(const std::vector<size_t>& indices);

    SheetPtr sheet;
    std::vector<CellAddress> addresses;
    std::string search;
    std::string replacement;
    bool caseSensitive;
    // Whether the addresses are in row order without repeats.
    bool inRowOrder = true;
    // What each captured cell held, in order: its value, and apart (by its
    // position) the whole record of a cell that held a formula or a style,
    // so that a replace of many plain cells keeps little more than their
    // values.
    std::vector<CellValue> capturedValues;
    std::unordered_map<size_t, CellSnapshot> capturedRecords;
    BetweenSlices betweenBlocks;
    // The positions the last execute changed.
    std::vector<size_t> changed;
};

}  // namespace spreadsheet::history
