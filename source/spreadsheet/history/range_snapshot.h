#pragma once
// What a command that writes over a rectangle of cells keeps to put them
// back, taken and put back a block of rows at a time: the commands that
// write many cells (range writes, fills) work through their rectangle block
// by block, so that between two blocks the table is whole and readers may
// read it, and they take each block's cells just before they first write it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/core/interfaces/commands.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/sheet.h"


namespace spreadsheet::history {

// Rows [first, last] of a rectangle, worked on at once.
struct RowBlock {
    int32_t first = 0;
    int32_t last = 0;
};

// Works through `count` blocks in order, a slice of up to `most` of them
// between two breaks as forEachBlockPaced groups them; between two slices
// `breaks` (when set) is called with the share of the blocks done. Stops at
// the first block `work` answers false for, and answers false.
bool forEachBlock(size_t count, size_t most, const core::interfaces::ICommand::BetweenSlices& breaks,
                  const std::function<bool(size_t block)>& work);

// The same, `work` taking the blocks [first, end) together, as many as
// keep a slice (the work between two breaks) short: one at first, twice as
// many after a slice that took under half of kSliceAim, as many as would
// have fit the aim after one that took over twice it (at least one), never
// more than `most`. A slice's blocks run
// side by side, and a slice of a few cheap blocks leaves the threads
// waiting on each other longer than they work; what the work does does not
// depend on how the blocks are grouped.
inline constexpr std::chrono::milliseconds kSliceAim{16};
bool forEachBlockPaced(size_t count, size_t most, const core::interfaces::ICommand::BetweenSlices& breaks,
                       const std::function<bool(size_t first, size_t end)>& work);
// Bounds what forEachBlockPaced takes together, whatever it is asked, in
// this process (1: each block alone, as a test that reads between every
// two blocks needs); 0 lifts the bound. Gives the bound it replaces.
size_t boundBlocksTogether(size_t most);

// Whether the sheet's cells are in pages (read and written a page at a time).
bool cellsInPages(storage::Sheet& sheet);

class RangeSnapshot {
public:
    // Blocks of about this many cells; on a paged table whole pages where a
    // page's rows of the rectangle are fewer cells.
    static constexpr int64_t kBlockCells = 32768;
    // Blocks of a table in memory: well under a millisecond of work on an idle
    // machine, which a busy one stretches many times over. Cheap blocks go
    // together between two breaks (forEachBlockPaced), up to
    // kMemoryBlocksTogether, as many as keep a slice within kSliceAim; a
    // slow slice is cut back to one block at once, so that a reader waits
    // for a block's work, not for a long block's.
    static constexpr int64_t kMemoryBlockCells = 2048;
    static constexpr size_t kMemoryBlocksTogether = 4;
    // The blocks a slice takes together at most on the sheet: one on a
    // paged table (whose blocks are sized by the pace of its pages).
    static size_t blocksTogether(storage::Sheet& sheet);
    // Pages of a block of a column written by columns (setWritesByColumns),
    // worked on side by side, at most.
    static constexpr int64_t kColumnBlockPages = 8;
    // The pages of such a block for a write starting now: as many as take
    // about two kSliceAim at the pace pages were rewritten lately
    // (Sheet::pagedRewritePace), from one to kColumnBlockPages. A block is
    // made whole between two breaks, so on a busy machine, where a page
    // takes many times its time on an idle one, blocks are cut smaller.
    static int64_t columnBlockPages();

    explicit RangeSnapshot(const CellRange& area) : area(area) {}

    // The rectangle's rows in blocks, decided at the first call (a paged
    // table's follow its pages).
    const std::vector<RowBlock>& blocks(storage::Sheet& sheet);
    CellRange blockRange(size_t block) const;
    // Whether the block's cells were taken; blocks are taken in order.
    bool holds(size_t block) const { return block < taken.size(); }
    // Takes the cells of the next block not taken yet: a plain value (no
    // style, no formula) as the value, any other cell whole; blank cells
    // (no value, no formula) are not kept, and are not even read where the
    // store can step over them (a paged table's cells are read a page at a
    // time, only the rectangle's columns decoded).
    void capture(storage::Sheet& sheet, size_t block);
    // The command writes over the cells that held something alone (it
    // empties them): putting a block back then writes those cells alone.
    void setWritesHeldOnly(bool heldOnly) { writesHeldOnly = heldOnly; }
    // The command writes one value over the rectangle of a paged table
    // (`record`: its record as a page file holds it; empty: it empties the
    // cells), column by column: each block is taken and written at once
    // (takeByColumns), a page at a time, the page files' records of the
    // cells written over kept as they are (not those of cells that held
    // nothing), and put back the same way; blocks then span several pages,
    // worked on side by side.
    void setWritesByColumns(bool byColumns, std::string record = {}) {
        writesByColumns = byColumns;
        columnRecord = std::move(record);
    }
    bool writingByColumns() const { return writesByColumns; }
    // Takes the next block not taken yet and writes it (with
    // writingByColumns). A block whose pages could not all be read or
    // written raises, holding what was written over.
    void takeByColumns(storage::Sheet& sheet, size_t block);
    // Writes a block taken before again (a redo).
    void writeAgainByColumns(storage::Sheet& sheet, size_t block) const;
    // The command writes these runs of the rectangle's rows alone (ascending
    // and apart); the other rows are neither taken nor put back. Unset: every row.
    void setRows(std::vector<RowBlock> runs) { rowRuns = std::move(runs); }
    // Whether the command writes every row of the rectangle.
    bool wholeRows() const { return rowRuns.empty(); }
    // Whether the command writes the row.
    bool rowWritten(int32_t row) const;
    // Puts the block's cells back as they were taken, and empties the rest
    // of the block. `oneByOne`: cell by cell as a single undo writes them
    // (for a few cells); else in batches, a page at a time on a paged table.
    void restore(storage::Sheet& sheet, size_t block, bool oneByOne) const;
    // Puts back the first `count` blocks taken, with the breaks between
    // them, automatic indexing off for a batch; then marks the rectangle's
    // columns' indexes out of date.
    void restoreBlocks(storage::Sheet& sheet, size_t count, bool oneByOne,
                       const core::interfaces::ICommand::BetweenSlices& breaks = {}) const;
    size_t blocksTaken() const { return taken.size(); }
    // The command empties only cells that held something, and every block
    // was taken holding nothing: it changes no cell, nor does its undo.
    bool changesNothing() const;
    // The addresses of the cells the block held when it was taken.
    std::vector<CellAddress> heldAddresses(size_t block) const;

private:
    // A block's cells as taken. Kept per block, so that taking a block
    // never moves (nor touches fresh memory for) what earlier blocks took:
    // one growing list of a long rectangle's cells moved all of them at
    // once, under the writer's hold. The plain values are held in one flat
    // buffer, not as a value object each: for each cell in the order taken,
    // its row counted from the block's first row and its column from the
    // rectangle's first, then its value as a page file holds it. The place
    // is one varint for most cells: the step from the row of the cell
    // before (the block's first row for the first; zigzagged), shifted up
    // one bit, the low bit set when the column differs from the cell
    // before's, which then follows as a varint.
    struct Taken {
        std::string plain;
        // Where `plain` went when it was put out of memory (it is empty then).
        std::optional<storage::paged::KeptBytesFile::Place> kept;
        size_t plainCount = 0;
        std::vector<std::pair<CellAddress, CellSnapshot>> whole;
        // The place of the last cell added, for the next one's.
        int32_t lastRow = 0;
        int32_t lastColumn = -1;
    };
    // Hands each plain cell of a block, in the order taken, to
    // visit(address, in), which reads or steps over its record from `in`.
    void forEachPlain(size_t block,
                      const std::function<void(const CellAddress&, storage::paged::ByteReader& in)>& visit) const;
    // The same over `bytes`, the block's plain bytes (plainBytes).
    void forEachPlainIn(size_t block, std::string_view bytes,
                        const std::function<void(const CellAddress&, storage::paged::ByteReader& in)>& visit) const;
    // A block's plain bytes: as held, or read back into `loaded` from the
    // file they were put in.
    std::string_view plainBytes(size_t block, std::string& loaded) const;
    // Puts a block's plain bytes taken by columns out of memory, into a file
    // of the step's own; kept in memory when that fails.
    void putOutOfMemory(Taken& cells);
    void addPlain(Taken& cells, const CellRange& block, const CellAddress& address, const CellValue& value) const;
    // The cell's place, ahead of its record, counted as one more plain value.
    void addAddress(Taken& cells, const CellRange& block, const CellAddress& address) const;
    // Rewrites each column of a block of a paged table through the
    // change `changeOf` makes for the column (by its offset in the
    // rectangle); the records of the cells changed go to `taken` when given,
    // then `kept` is called. Once the block is written, that record is made
    // while readers read (utils::WriterAside): it is the step's own.
    void mapBlock(storage::Sheet& sheet, size_t block, bool everyRow,
                  const std::function<std::function<storage::Sheet::PagedColumnChange()>(int32_t column)>& changeOf,
                  Taken* taken, const std::function<void()>& kept = {}) const;
    // The change a block's write by columns makes: the value's record over
    // each written row's cell that holds another.
    std::function<storage::Sheet::PagedColumnChange()> writing() const;
    // Whether any row of the range is one the command writes.
    bool anyRowWritten(const CellRange& range) const;
    // The plain values a block took, as addresses and values.
    std::vector<std::pair<CellAddress, CellValue>> plainCells(size_t block) const;

    CellRange area;
    std::vector<RowBlock> rowBlocks;
    bool blocksDecided = false;
    bool writesHeldOnly = false;
    bool writesByColumns = false;
    std::string columnRecord;
    std::vector<RowBlock> rowRuns;
    std::vector<Taken> taken;
    // Where the blocks taken by columns keep their bytes (opened at the
    // first); none when no file could be made.
    std::shared_ptr<storage::paged::KeptBytesFile> keptFile;
    bool keptFileTried = false;
};

// The cells of a rectangle a command copies from, read once: what
// restoreCell would write from each of them.
class SourceCells {
public:
    SourceCells(storage::Sheet& sheet, const CellRange& area);
    // The cell at a position of the rectangle (its rows and columns counted from its start).
    const CellSnapshot& at(int32_t row, int32_t column) const {
        return cells[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column)];
    }
    // Whether writing the cell is writing its value alone.
    static bool isPlain(const CellSnapshot& cell) { return cell.formula.empty() && cell.record.style == core::CellStyle(); }

private:
    int32_t width;
    std::vector<CellSnapshot> cells;
};

// Writes each value to its cell as setCellValue does: one by one for a few
// cells (stopping at the first the sheet refuses), else in one batch (a page
// at a time on a paged table; nothing written when the sheet refuses one).
bool writeValues(storage::Sheet& sheet, std::span<const std::pair<CellAddress, CellValue>> cells, bool oneByOne);

// Writes copies of source cells over a block of a rectangle, each as
// restoreCell writes a snapshot (a blank one empties the cell): one by one
// for a few cells, else the block emptied and the values written in a batch.
// `sourceOf` gives the cell copied to an address. False when the sheet
// refused an address (nothing of the block written then).
bool copyOverBlock(storage::Sheet& sheet, const CellRange& block, bool oneByOne,
                   const std::function<const CellSnapshot&(const CellAddress&)>& sourceOf);

}  // namespace spreadsheet::history
