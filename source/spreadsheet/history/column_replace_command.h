#pragma once
// Replace-all over whole columns: the area is searched and written a slice
// of rows at a time, a few pages side by side (or, held in memory, runs of
// rows), every column of a slice together, each page read and written once
// for all of them; the step keeps the records the replaced cells held as
// the page files hold them, not a value for each cell.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/history/command.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::storage::paged {
struct ColumnRecords;
struct ColumnRecord;
}  // namespace spreadsheet::storage::paged

namespace spreadsheet::history {

// Records of cells of one column a step replaced, a block of rows at a time:
// for each cell the step from the row before (the block's first row for the
// first, as a varint), then its record as a page file holds it.
class KeptColumnRecords {
public:
    // Where the records of one piece given to add() begin in a block: its
    // first row, the row its first step counts from, and the byte.
    struct Mark {
        int32_t row = 0;
        int32_t previous = 0;
        size_t at = 0;
    };
    struct Block {
        int32_t first = 0;
        int32_t last = 0;
        size_t count = 0;
        std::string bytes;
        std::vector<Mark> marks;
    };
    // Appends the records of rows [first, last], ascending, given in pieces.
    void add(int32_t first, int32_t last, const std::vector<storage::paged::ColumnRecords>& pieces);
    const std::vector<Block>& blocks() const { return kept; }
    size_t count() const { return total; }
    size_t bytes() const;

    // The kept records of the blocks [firstBlock, lastBlock], met by rows
    // ascending (as one page's change meets them): each lookup goes on from
    // where the one before ended, and a lookup of a row before it, or far
    // past it, starts again from the piece that holds the row. Nothing is
    // decoded beyond the rows asked for.
    class Cursor {
    public:
        Cursor(const KeptColumnRecords& records, size_t firstBlock, size_t lastBlock);
        // The record kept for `row`, or nothing.
        std::optional<std::string_view> at(int32_t row);

    private:
        // Stands on the first record at or after the piece holding `row`.
        void seek(int32_t row);
        // Decodes the record where `in` stands, if any is left in the block.
        bool step();

        const std::vector<Block>& kept;
        size_t firstBlock;
        size_t lastBlock;
        size_t block = 0;
        // The bytes being read from, and where.
        std::string_view source;
        std::optional<storage::paged::ByteReader> in;
        // The record decoded last (its row; INT32_MIN before the first).
        int32_t row = INT32_MIN;
        std::string_view record;
        bool ended = true;
    };

private:
    std::vector<Block> kept;
    size_t total = 0;
};

// What a replace over whole columns changed, apart from its step: the
// records the replaced cells held, column by column (counted from the
// area's first), and what the replace makes of a record. The indexes'
// upkeep reads a step's changes from here after the step ran: what it
// keeps holds nothing of the step or its table, so that closing the table
// frees it whatever upkeep is pending.
class ColumnReplaceChanges {
public:
    // A column's conversion of a new text (none: kept as text).
    using Conversion = std::function<CellValue(const CellValue&)>;
    ColumnReplaceChanges(std::string search, std::string replacement, bool matchCase,
                         std::vector<Conversion> conversions);

    // The record the replace makes of a cell's record of the column
    // `column`, into `out`; false when it changes nothing.
    bool replaced(size_t column, std::string_view record, std::string& out) const;
    // The cells it changed in the column `column`, rows ascending, each
    // with its value before and after the replace (`forward`) or the other
    // way round (its undo).
    void forEachChangeOf(size_t column, bool forward,
                         const std::function<void(int32_t row, CellValue before, CellValue after)>& visit) const;
    // The same for the cells of rows [first, end), each with an id that is
    // the same for cells changed from and to equal values (kNoId tells
    // nothing); the values are valid during the visit only. It may run on
    // several threads at once.
    static constexpr uint32_t kNoId = UINT32_MAX;
    using ChangeVisit =
        std::function<void(int32_t row, uint32_t id, const CellValue& before, const CellValue& after)>;
    void forEachChangeIn(size_t column, bool forward, int32_t first, int32_t end, const ChangeVisit& visit) const;
    // The first row where it changed a cell of the column `column`.
    std::optional<int32_t> firstChangedRowOf(size_t column) const;
    // How many cells it changed in the column `column`.
    size_t changedCountOf(size_t column) const { return column < kept.size() ? kept[column].count() : 0; }

    // The records of each column, kept by the first execute.
    std::vector<KeptColumnRecords> kept;

private:
    std::string search;
    std::string replacement;
    bool matchCase;
    std::vector<Conversion> conversions;
};

class ColumnReplaceCommand : public BaseCommand {
public:
    // Replaces `search` with `replacement` in every cell of `area` whose
    // text the search finds (matchCase, wholeCell as a search takes them; a
    // "%" is no pattern), on the rows `shown` lets through (all when unset)
    // other than the header row: what ReplaceAllCommand leaves for the
    // cells a search of the area finds.
    ColumnReplaceCommand(SheetPtr sheet, const CellRange& area, std::string search, std::string replacement,
                         bool matchCase, bool wholeCell, std::function<bool(uint64_t row)> shown);
    // Whether a replace of the area is best made so: every column's
    // conversion may be made on any thread, every cell of the area is
    // reached a page or a run of rows at a time (a paged table's, none kept
    // in memory beside the pages; a table in memory's, none holding a
    // formula or a style), and the search is no pattern.
    static bool serves(storage::Sheet& sheet, const CellRange& area, const std::string& search, bool wholeCell);

    // What an index tells of a column (as the user sees it): the rows that
    // may hold a cell the search finds, ascending, or nothing when every
    // row must be read.
    using CandidateRows = std::function<std::optional<std::vector<uint64_t>>(uint64_t column)>;
    // Given before the first execute, it searches only the candidate rows
    // of the columns when every column has them: pages holding none of them
    // are neither read nor written.
    void setCandidateRows(CandidateRows rows) { candidateRows = std::move(rows); }
    void setBetweenSlices(BetweenSlices call) override { betweenSlices = std::move(call); }
    bool execute() override;
    bool undo() override;
    std::string description() override;
    std::optional<std::set<uint64_t>> cellColumns() override;

    // The cells the first execute found (as a search would) and those it
    // changed: a cell found may keep its text. An execute that finds none
    // answers false, and is no step.
    size_t foundCount() const;
    size_t changedCount() const;
    // Whether the first execute failed (raised, or the table turned unfit),
    // rather than changing nothing.
    bool failed() const { return failure; }
    // The changed cells, column by column, rows ascending, each with its
    // place in that order counted from 1: of them only every `every`-th and
    // the one at `last` go to `visit`, until it answers false. A progress
    // report takes a cell in a hundred: the others are counted, not decoded.
    void forEachChanged(int32_t every, int32_t last,
                        const std::function<bool(int32_t place, const CellAddress&)>& visit) const;
    // The columns (as the user sees them) where it changed cells.
    std::set<uint64_t> columnsChanged() const;
    // The cells it changed, by the area's columns (counted from its first).
    std::shared_ptr<const ColumnReplaceChanges> changes() const { return cells; }
    // The area's first column (as the user sees it).
    uint64_t firstColumn() const { return static_cast<uint64_t>(area.start.column.value); }
    // The bytes the step keeps to undo and redo itself.
    size_t keptBytes() const;

private:
    using Change = storage::Sheet::PagedColumnChange;
    // The change of a first execute over the rows [first, last] of a column;
    // `shownRows` covers those rows (empty: all shown).
    std::function<Change()> replacing(size_t column, int32_t first, const std::vector<uint8_t>& shownRows) const;
    // The rows of the kept cells of the blocks [firstBlock, lastBlock] of a column, ascending.
    std::vector<int32_t> keptRows(size_t column, size_t firstBlock, size_t lastBlock) const;
    // The change that writes each kept cell of those blocks again as the
    // replace left it (`redo`) or as it was.
    std::function<Change()> rewriting(size_t column, size_t firstBlock, size_t lastBlock, bool redo) const;
    // Goes over the kept blocks, a block's columns rewritten together; with
    // breaks between steps.
    void rewriteAll(bool redo);
    // The area's columns (as the user sees them), in order.
    std::vector<uint64_t> areaColumns() const;

    SheetPtr sheet;
    CellRange area;
    std::string search;
    std::string replacement;
    bool matchCase;
    bool wholeCell;
    std::function<bool(uint64_t row)> shown;
    // The cells changed, made anew by a first execute.
    std::shared_ptr<ColumnReplaceChanges> cells;
    bool captured = false;
    bool failure = false;
    // This execute's round (what threads worked out of records in an
    // earlier one is not used).
    uint64_t round = 0;
    // Cells found whose text the replace left as it was.
    mutable std::atomic<size_t> unchanged = 0;
    BetweenSlices betweenSlices;
    CandidateRows candidateRows;
};

}  // namespace spreadsheet::history
