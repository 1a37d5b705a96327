#pragma once
// The undoable edits of one sheet: cells and ranges, rows and columns, and
// the group of commands that succeeds or fails as a whole.
//
// Every command that answers false from execute has left the sheet as it
// found it: a multi-cell command that fails part way puts back the cells it
// had already changed. Every command sets `executed` when its execute
// succeeds, so that batches and groups can undo it.
//
// A command takes what its undo needs when it executes, never when it is
// made: a batch queues its commands and runs them in order at its end, when
// the ones before have already changed the sheet.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/cell.h"
#include "spreadsheet/core/interfaces/commands.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/color.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "spreadsheet/history/history.h"
#include "spreadsheet/storage/metadata.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::history {

using core::Cell;
using core::interfaces::BaseCommand;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using SheetPtr = std::shared_ptr<storage::Sheet>;

// A cell as a command keeps it to put it back: its record and its formula text.
struct CellSnapshot {
    Cell record;
    std::string formula;

    // Nothing is stored there: no value and no formula.
    bool isBlank() const { return record.isEmpty() && formula.empty(); }
};
using CellSnapshots = std::unordered_map<CellAddress, CellSnapshot>;

CellSnapshot captureCell(storage::Sheet& sheet, const CellAddress& address);
// The non-blank cells of the range.
CellSnapshots captureRange(storage::Sheet& sheet, const CellRange& range);
// Writes the snapshot back (a blank one clears the cell).
core::errors::Result<void> restoreCell(storage::Sheet& sheet, const CellAddress& address, const CellSnapshot& cell);

// Runs several commands as one: all of them or none.
class CommandGroup : public BaseCommand {
public:
    explicit CommandGroup(std::string description = {}) : customDescription(std::move(description)) {}

    virtual void add(CommandPtr command) { commands.push_back(std::move(command)); }
    // Runs the commands in order; a failing one rolls back those before it.
    bool execute() override;
    // Undoes the commands from last to first; stops at the first that fails.
    bool undo() override;
    std::string description() override { return customDescription; }
    // The columns of all its commands, when each can tell its own.
    std::optional<std::set<uint64_t>> cellColumns() override;
    // Breaks between its commands and inside each that takes its own, as a batch takes them.
    void setBetweenSlices(BetweenSlices call) override { betweenSlices = std::move(call); }

    std::vector<CommandPtr> commands;
    std::string customDescription;

private:
    BetweenSlices betweenSlices;
};

// ---- cells and ranges ----

class SetValueCommand : public BaseCommand {
public:
    SetValueCommand(SheetPtr sheet, const CellAddress& address, const CellValue& value);
    bool execute() override;
    bool undo() override;
    std::string description() override;
    std::optional<std::set<uint64_t>> cellColumns() override { return std::set<uint64_t>{uint64_t(address.column.value)}; }

private:
    SheetPtr sheet;
    CellAddress address;
    CellValue value;
    CellSnapshot old;
    uint64_t storedColumns = 0;  // before the write (Sheet::storedColumnsUsed)
};

// Stores a formula text in a cell (an empty text removes the cell's formula).
class SetFormulaCommand : public BaseCommand {
public:
    SetFormulaCommand(SheetPtr sheet, const CellAddress& address, std::string formula);
    bool execute() override;
    bool undo() override;
    std::string description() override;

private:
    SheetPtr sheet;
    CellAddress address;
    std::string formula;
    CellSnapshot old;
};

class RangeSnapshot;

// The frame of a command that writes over a rectangle of cells: it works
// through the rectangle a block of rows at a time (RangeSnapshot), taking
// each block's cells the first time it writes it, so that every redo writes
// over the same cells again; its undo puts them back block by block.
// Between two blocks the table is whole, and a caller may let readers in
// (setBetweenSlices). Rectangles of more than kBulkCells cells are written in
// batches, with automatic indexing off; smaller ones cell by cell.
class BlockWriteCommand : public BaseCommand {
public:
    static constexpr uint64_t kBulkCells = 50;

    ~BlockWriteCommand() override;
    bool undo() override;
    std::optional<std::set<uint64_t>> cellColumns() override;
    void setBetweenSlices(BetweenSlices call) override { betweenSlices = std::move(call); }

protected:
    BlockWriteCommand(SheetPtr sheet, const CellRange& written);
    // Whether the rectangle is written cell by cell.
    bool oneByOne() const;
    // Writes the blocks in order with `write` (given each block and its
    // position); a block that fails or raises puts back the blocks written
    // so far. Sets `executed` when all were written.
    bool writeBlocks(const std::function<bool(const CellRange& block, size_t index)>& write);

    SheetPtr sheet;
    // The cells the command writes.
    CellRange written;
    std::unique_ptr<RangeSnapshot> captured;
    BetweenSlices betweenSlices;
    uint64_t storedColumns = 0;  // before the writes (Sheet::storedColumnsUsed)
};

class SetRangeCommand : public BlockWriteCommand {
public:
    SetRangeCommand(SheetPtr sheet, const CellRange& range, const CellValue& value);
    // Writes the rows of `rows` alone: runs of rows [first, last] inside the
    // range's rows, ascending and apart (the rows a filter shows); the
    // range's other rows are neither read nor written.
    SetRangeCommand(SheetPtr sheet, const CellRange& range, const CellValue& value,
                    std::vector<std::pair<int32_t, int32_t>> rows);
    bool execute() override;
    std::string description() override;

private:
    // Whether the write goes over a paged table's columns a page at a
    // time (RangeSnapshot::setWritesByColumns), as writing each cell would.
    bool writesByColumns() const;

    CellValue value;
};

// Writes a rectangle of values, row-major (a paste): each cell as
// setCellValue writes it.
class SetRangeValuesCommand : public BlockWriteCommand {
public:
    // `values` holds one value for each cell of the range.
    SetRangeValuesCommand(SheetPtr sheet, const CellRange& range, std::vector<CellValue> values);
    bool execute() override;
    std::string description() override;

private:
    std::vector<CellValue> values;
};

// Copies the range's top row down (or its left column right).
class FillCommand : public BlockWriteCommand {
public:
    bool execute() override;
    std::string description() override;

protected:
    FillCommand(SheetPtr sheet, const CellRange& range, bool down);

private:
    CellRange range;
    bool down;
};

class FillDownCommand : public FillCommand {
public:
    FillDownCommand(SheetPtr sheet, const CellRange& range) : FillCommand(std::move(sheet), range, true) {}
};

class FillRightCommand : public FillCommand {
public:
    FillRightCommand(SheetPtr sheet, const CellRange& range) : FillCommand(std::move(sheet), range, false) {}
};

// Fills the target from the source: a numeric series continued from the
// source's values, or the source's cells repeated.
class AutoFillCommand : public BlockWriteCommand {
public:
    AutoFillCommand(SheetPtr sheet, const CellRange& source, const CellRange& target, bool series);
    bool execute() override;
    std::string description() override;

private:
    // The first value of the series and its step, when the fill continues a
    // numeric series; nothing when it repeats the source's cells.
    std::optional<std::pair<double, double>> seriesStep();

    CellRange source;
    bool series;
};

// The text `search` replaced by `replacement` everywhere in `text`: byte for
// byte when case-sensitive, else matching lower-cased code points (the parts
// of the text that are not replaced keep their case). An empty search text
// changes nothing; with `firstOnly` only the first match is replaced.
std::string replaceText(const std::string& text, const std::string& search, const std::string& replacement,
                        bool caseSensitive, bool firstOnly = false);

// Where `replaceText` would replace first: byte offset and byte length in
// `text` itself (lower-casing may change byte lengths); nothing without a
// match or with an empty search text.
std::optional<std::pair<size_t, size_t>> locateText(const std::string& text, const std::string& search,
                                                    bool caseSensitive);

class ReplaceCommand : public BaseCommand {
public:
    ReplaceCommand(SheetPtr sheet, std::vector<CellAddress> addresses, std::string search, std::string replacement,
                   bool caseSensitive);
    bool execute() override;
    bool undo() override;
    std::string description() override;
    std::optional<std::set<uint64_t>> cellColumns() override;

    bool rebuildLaunched = false;

private:
    SheetPtr sheet;
    std::vector<CellAddress> addresses;
    std::string search;
    std::string replacement;
    bool caseSensitive;
    std::vector<CellSnapshot> captured;
};

class ReplaceSingleCommand : public BaseCommand {
public:
    ReplaceSingleCommand(SheetPtr sheet, const CellAddress& address, std::string search, std::string replacement,
                         bool caseSensitive);
    bool execute() override;
    bool undo() override;
    std::string description() override;
    std::optional<std::set<uint64_t>> cellColumns() override { return std::set<uint64_t>{uint64_t(address.column.value)}; }

private:
    SheetPtr sheet;
    CellAddress address;
    std::string search;
    std::string replacement;
    bool caseSensitive;
    CellSnapshot captured;
};

class MergeCellsCommand : public BaseCommand {
public:
    MergeCellsCommand(SheetPtr sheet, const CellRange& range) : sheet(std::move(sheet)), range(range) {}
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Merge cells " + range.toString(); }

private:
    SheetPtr sheet;
    CellRange range;
    CellSnapshots captured;
    bool merged = false;
};

class UnmergeCellsCommand : public BaseCommand {
public:
    UnmergeCellsCommand(SheetPtr sheet, const CellRange& range) : sheet(std::move(sheet)), range(range) {}
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Unmerge cells " + range.toString(); }

private:
    SheetPtr sheet;
    CellRange range;
    bool unmerged = false;
};

class SetValidationCommand : public BaseCommand {
public:
    SetValidationCommand(SheetPtr sheet, const CellRange& range, const core::types::ValidationRule& rule)
        : sheet(std::move(sheet)), range(range), rule(rule) {}
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Set validation for " + range.toString(); }

private:
    SheetPtr sheet;
    CellRange range;
    core::types::ValidationRule rule;
    std::unordered_map<CellAddress, core::types::ValidationRule> previousRules;
    std::vector<bool> hadRule;
};

class SelectionCommand : public BaseCommand {
public:
    SelectionCommand(SheetPtr sheet, const CellRange& range) : sheet(std::move(sheet)), range(range) {}
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Selection change"; }

private:
    SheetPtr sheet;
    CellRange range;
    CellRange oldRange;
};

class AddConditionalFormatCommand : public BaseCommand {
public:
    AddConditionalFormatCommand(SheetPtr sheet, const CellRange& range, const CellValue& value,
                                const formatting::ConditionalStyle& style, int32_t priority)
        : sheet(std::move(sheet)), range(range), value(value), style(style), priority(priority) {}
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Add conditional format to " + range.toString(); }

private:
    SheetPtr sheet;
    CellRange range;
    CellValue value;
    formatting::ConditionalStyle style;
    int32_t priority;
    std::string ruleId;
};

// ---- rows and columns ----

// What deleting lines changes beyond the lines themselves: merged regions
// (cut or dropped) and formulas elsewhere (references into the deleted lines
// become errors). Taken before the edit, put back by its undo.
struct StructureSnapshot {
    storage::MergedRegionList mergedRegions;
    std::vector<std::pair<CellAddress, std::string>> formulas;

    static StructureSnapshot capture(storage::Sheet& sheet);
    void restore(storage::Sheet& sheet) const;
};

// The deleted rows of a table in memory, as its store held them, a slice at
// a time: each slice's rows (`first` and `count` counted as the command
// counts its rows) and their cells.
struct MemoryRowSlices {
    struct Slice {
        uint64_t first = 0;
        uint64_t count = 0;
        storage::Sheet::TakenRows cells;
    };
    std::vector<Slice> slices;
};

// The row commands of a table in pages go in slices of a few pages' rows
// each (Sheet::rowsInPages), the table whole between two slices, where the
// call handed to setBetweenSlices is made; a table in memory takes each
// step at once.
class InsertRowsCommand : public BaseCommand {
public:
    InsertRowsCommand(SheetPtr sheet, uint64_t row, uint64_t count) : sheet(std::move(sheet)), row(row), count(count) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;
    uint64_t firstRow() const { return row; }
    uint64_t rowCount() const { return count; }
    void setBetweenSlices(BetweenSlices call) override { betweenSlices = std::move(call); }

private:
    SheetPtr sheet;
    uint64_t row;
    uint64_t count;
    BetweenSlices betweenSlices;
};

class DeleteRowsCommand : public BaseCommand {
public:
    DeleteRowsCommand(SheetPtr sheet, uint64_t row, uint64_t count) : sheet(std::move(sheet)), row(row), count(count) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;
    uint64_t firstRow() const { return row; }
    uint64_t rowCount() const { return count; }
    void setBetweenSlices(BetweenSlices call) override { betweenSlices = std::move(call); }

private:
    // The rows of a table in pages out by whole pages at once, kept in
    // `pagedCut`; those of a table in memory a slice at a time from the
    // last, their cells kept in `memoryRows`.
    void deletePagedRows();
    void deleteMemoryRows();

    SheetPtr sheet;
    StructureSnapshot structure;
    uint64_t row;
    uint64_t count;
    // The deleted rows the table in pages held.
    storage::Sheet::PagedCut pagedCut;
    // The deleted rows of a table in memory (places counted from `row`).
    MemoryRowSlices memoryRows;
    bool paged = false;
    std::unordered_map<uint64_t, storage::RowMetadata> rowMetadata;
    BetweenSlices betweenSlices;
};

class InsertColumnsCommand : public BaseCommand {
public:
    InsertColumnsCommand(SheetPtr sheet, uint64_t column, uint64_t count)
        : sheet(std::move(sheet)), column(column), count(count) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;

    // The first column and the number of columns it inserts.
    uint64_t firstColumn() const { return column; }
    uint64_t columnCount() const { return count; }
    // Whole columns move, their indexes with them: no column's cells change.
    std::optional<std::set<uint64_t>> cellColumns() override { return std::set<uint64_t>{}; }

private:
    SheetPtr sheet;
    uint64_t column;
    uint64_t count;
    // Of a paged table: the stored columns placed, put in again on a redo.
    std::vector<uint64_t> storedColumns;
};

class DeleteColumnsCommand : public BaseCommand {
public:
    DeleteColumnsCommand(SheetPtr sheet, uint64_t column, uint64_t count)
        : sheet(std::move(sheet)), column(column), count(count) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;
    // The first column and the number of columns it deletes.
    uint64_t firstColumn() const { return column; }
    uint64_t columnCount() const;
    // Whole columns go and come back with their indexes: no column's cells change.
    std::optional<std::set<uint64_t>> cellColumns() override { return std::set<uint64_t>{}; }

private:
    // What a deleted column keeps besides its cells.
    struct ColumnRecord {
        storage::ColumnMetadata metadata;
        // The column's type specification, when it had one.
        std::optional<data_types::ColumnTypeSpec> typeSpec;
        // The column's format properties.
        storage::Sheet::ColumnMetadata format;
    };

    SheetPtr sheet;
    StructureSnapshot structure;
    uint64_t column;
    uint64_t count;
    // Of a table in memory: the deleted columns' cells, as its store held
    // them, until the undo puts them back.
    storage::Sheet::TakenColumns cells;
    std::unordered_map<uint64_t, ColumnRecord> columnMetadata;
    // Of a paged table: the stored columns taken out of the order, which
    // keep their cells, width, type and index; nothing is captured.
    std::vector<uint64_t> storedColumns;
};

// Clears one row (or one column) and puts its cells back on undo.
class ClearLineCommand : public BaseCommand {
public:
    bool execute() override;
    bool undo() override;
    std::string description() override;

protected:
    ClearLineCommand(SheetPtr sheet, uint64_t line, bool row) : sheet(std::move(sheet)), line(line), row(row) {}

private:
    SheetPtr sheet;
    uint64_t line;
    bool row;
    CellSnapshots cells;
};

class ClearRowCommand : public ClearLineCommand {
public:
    ClearRowCommand(SheetPtr sheet, uint64_t row) : ClearLineCommand(std::move(sheet), row, true) {}
};

class ClearColumnCommand : public ClearLineCommand {
public:
    ClearColumnCommand(SheetPtr sheet, uint64_t column) : ClearLineCommand(std::move(sheet), column, false) {}
};

class SetColumnWidthCommand : public BaseCommand {
public:
    SetColumnWidthCommand(SheetPtr sheet, uint64_t column, float width)
        : sheet(std::move(sheet)), column(column), newWidth(width) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;

private:
    SheetPtr sheet;
    uint64_t column;
    float newWidth;
    float oldWidth = 0.0f;
};

class SetRowHeightCommand : public BaseCommand {
public:
    SetRowHeightCommand(SheetPtr sheet, uint64_t row, float height)
        : sheet(std::move(sheet)), row(row), newHeight(height) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;

private:
    SheetPtr sheet;
    uint64_t row;
    float newHeight;
    float oldHeight = 0.0f;
};

// Moves a column to another place of the column order, the columns between
// shifting by one (or, with `swap`, exchanges the two columns); undone by
// the reverse move.
class MoveColumnCommand : public BaseCommand {
public:
    MoveColumnCommand(SheetPtr sheet, uint64_t from, uint64_t to, bool swap = false)
        : sheet(std::move(sheet)), from(from), to(to), swap(swap) {}
    // The column's place before and after the move (the two places, for a swap).
    uint64_t fromColumn() const { return from; }
    uint64_t toColumn() const { return to; }
    bool isSwap() const { return swap; }
    bool execute() override;
    bool undo() override;
    std::string description() override;
    // Only the column order changes: no stored cell does.
    std::optional<std::set<uint64_t>> cellColumns() override { return std::set<uint64_t>{}; }

private:
    SheetPtr sheet;
    uint64_t from;
    uint64_t to;
    bool swap;
    bool moved = false;
};

// Moves one row to another place, the rows between shifting by one (or,
// with `swap`, exchanges the two rows); undone by the reverse move.
class MoveRowCommand : public BaseCommand {
public:
    MoveRowCommand(SheetPtr sheet, uint64_t from, uint64_t to, bool swap = false)
        : sheet(std::move(sheet)), from(from), to(to), swap(swap) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;
    uint64_t fromRow() const { return from; }
    uint64_t toRow() const { return to; }
    bool isSwap() const { return swap; }

private:
    // Moves (swaps) the rows one way or back.
    bool reorder(bool forward);

    SheetPtr sheet;
    uint64_t from;
    uint64_t to;
    bool swap;
};

// Deletes a list of rows at once; repeated rows count once. A table in pages
// loses them as runs of adjacent rows, a slice of runs at a time from the
// last (a run of a page's rows or more by whole pages, in a slice of its
// own), and gets them back a slice at a time from the first.
class DeleteRowsBatchCommand : public BaseCommand {
public:
    DeleteRowsBatchCommand(SheetPtr sheet, std::vector<uint64_t> rows);
    bool execute() override;
    bool undo() override;
    std::string description() override;
    void setBetweenSlices(BetweenSlices call) override { betweenSlices = std::move(call); }
    // The rows it deletes, ascending and without repeats.
    const std::vector<uint64_t>& deletedRows() const { return rows; }

private:
    void deletePagedRows();

    SheetPtr sheet;
    StructureSnapshot structure;
    std::vector<uint64_t> rows;
    // The deletion from a table in pages, its old pages kept for the undo.
    storage::Sheet::PagedRowSet pagedRows;
    // The rows a table in pages held before the delete.
    uint64_t heldRows = 0;
    // The cells of the listed rows of a table in memory.
    storage::Sheet::TakenRows memoryRows;
    bool paged = false;
    std::unordered_map<uint64_t, storage::RowMetadata> rowMetadata;
    BetweenSlices betweenSlices;
};

class SetColumnTypeCommand : public BaseCommand {
public:
    SetColumnTypeCommand(SheetPtr sheet, uint64_t column, int32_t type)
        : sheet(std::move(sheet)), column(column), newType(type) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;

private:
    SheetPtr sheet;
    uint64_t column;
    int32_t newType;
    int32_t oldType = 0;
    std::optional<data_types::ColumnTypeSpec> oldSpec;
    CellSnapshots cells;
};

class SetFilterCommand : public BaseCommand {
public:
    SetFilterCommand(SheetPtr sheet, uint64_t column, std::string filter)
        : sheet(std::move(sheet)), column(column), filter(std::move(filter)) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;

    bool hadFilter = false;

private:
    SheetPtr sheet;
    uint64_t column;
    std::string filter;
    std::string previousFilter;
};

class HideCommand : public BaseCommand {
public:
    HideCommand(SheetPtr sheet, std::vector<uint64_t> rows, std::vector<std::string> columns, bool hideRows)
        : sheet(std::move(sheet)), rows(std::move(rows)), columns(std::move(columns)), hideRows(hideRows) {}
    bool execute() override;
    bool undo() override;
    std::string description() override;

private:
    SheetPtr sheet;
    std::vector<uint64_t> rows;
    std::vector<std::string> columns;
    bool hideRows;
    std::unordered_map<uint64_t, core::types::VisibilityInfo> rowVisibility;
    std::unordered_map<uint64_t, core::types::VisibilityInfo> columnVisibility;
};

}  // namespace spreadsheet::history
