// Cell and range commands, the command group and the cell snapshots that
// every command restores from.

#include "spreadsheet/history/command.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <exception>
#include <functional>
#include <set>

#include "spreadsheet/history/batch_command.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_storage.h"

namespace spreadsheet::history {

using core::errors::Result;

// ---- snapshots ----

CellSnapshot captureCell(storage::Sheet& sheet, const CellAddress& address) {
    // The formula is read apart from the record because restoreCell writes the two with separate
    // calls. A snapshot without its formula would bring a formula cell back as a plain value.
    return CellSnapshot{sheet.getCellAt(address), sheet.getFormula(address)};
}

// Visits stored cells alone and drops blank ones, so an address missing from the result held
// nothing when captured. Whoever restores from the map must not expect an entry for each cell of
// the range.
CellSnapshots captureRange(storage::Sheet& sheet, const CellRange& range) {
    CellSnapshots cells;
    sheet.forEachStoredAddress(range, [&](const CellAddress& address) {
        CellSnapshot cell = captureCell(sheet, address);
        if (!cell.isBlank()) cells.emplace(address, std::move(cell));
        return 0;
    });
    return cells;
}

// Puts a cell back as captureCell found it: a blank snapshot clears the cell, otherwise the record
// goes in first and then the formula, if there was one. The result tells of the clearing or of the
// record's write; a failed record write skips the formula.
Result<void> restoreCell(storage::Sheet& sheet, const CellAddress& address, const CellSnapshot& cell) {
    if (cell.isBlank()) return sheet.clearCell(address);
    Result<void> written = sheet.setCell(address, cell.record);
    if (written.isOk() && !cell.formula.empty()) sheet.setCellFormula(address, cell.formula);
    return written;
}

// ---- CommandGroup ----

bool CommandGroup::execute() {
    CommandRunBreaks breaks(commands, betweenSlices, true);
    if (!executeAllOrRollBack(commands, breaks.before())) return false;
    executed = true;
    return true;
}

// Undoes the commands last to first, so that each one meets the table as it stood right after its
// own execute.
bool CommandGroup::undo() {
    CommandRunBreaks breaks(commands, betweenSlices, false);
    // The index is tested before it is lowered, so the unsigned counter stops at 0 without
    // wrapping: three commands are undone as 2, 1, 0.
    for (size_t i = commands.size(); i-- > 0;) {
        // A command with nothing to undo is passed over and does not count as a failure, unlike
        // one whose undo answers false, which ends the walk with the earlier commands still
        // applied.
        if (!commands[i]->canUndo()) continue;
        if (breaks.before()) breaks.before()(i);
        if (!commands[i]->undo()) return false;
    }
    return true;
}

std::optional<std::set<uint64_t>> CommandGroup::cellColumns() { return cellColumnsOfAll(commands); }

// ---- SetValueCommand ----

SetValueCommand::SetValueCommand(SheetPtr sheet, const CellAddress& address, const CellValue& value)
    : sheet(std::move(sheet)), address(address), value(value) {}

bool SetValueCommand::execute() {
    old = captureCell(*sheet, address);
    // Read before the write, which may make the table use more stored columns; undo hands this
    // figure back to takeBackStoredColumns.
    storedColumns = sheet->storedColumnsUsed();
    if (!sheet->setCellValue(address, value).isOk()) return false;
    executed = true;
    return true;
}

bool SetValueCommand::undo() {
    // The cell is restored before the stored columns are taken back, as the cell itself may lie in
    // one of the columns the write added.
    if (!restoreCell(*sheet, address, old).isOk()) return false;
    sheet->takeBackStoredColumns(storedColumns);
    return true;
}

std::string SetValueCommand::description() { return "Set value at " + address.toString(); }

// ---- SetFormulaCommand ----

SetFormulaCommand::SetFormulaCommand(SheetPtr sheet, const CellAddress& address, std::string formula)
    : sheet(std::move(sheet)), address(address), formula(std::move(formula)) {}

bool SetFormulaCommand::execute() {
    // The address is checked up front because the call that sets the formula reports nothing here.
    // A refused address leaves both the snapshot and the executed flag as they were.
    if (!sheet->isValidAddress(address)) return false;
    old = captureCell(*sheet, address);
    sheet->setCellFormula(address, formula);
    executed = true;
    return true;
}

bool SetFormulaCommand::undo() { return restoreCell(*sheet, address, old).isOk(); }

std::string SetFormulaCommand::description() { return "Set formula at " + address.toString(); }

// ---- BlockWriteCommand ----

namespace {

// Counts cells with both ends included: rows 2 to 4 by columns 1 to 2 give 3 * 2 = 6. Each side is
// widened to 64 bits before subtracting, since large ranges exceed 32 bits: 1,048,576 rows by
// 4,096 columns are 4,294,967,296 cells.
int64_t cellsOf(const CellRange& range) {
    return (int64_t{range.end.row.value} - range.start.row.value + 1) *
           (int64_t{range.end.column.value} - range.start.column.value + 1);
}

}  // namespace

// The snapshot gets the range but no sheet, so it holds no cells yet; writeBlocks fills it block
// by block during the first execute.
BlockWriteCommand::BlockWriteCommand(SheetPtr sheet, const CellRange& written)
    : sheet(std::move(sheet)), written(written), captured(std::make_unique<RangeSnapshot>(written)) {}

// Defaulted here, where RangeSnapshot is a complete type, as the unique_ptr holding it needs in
// order to delete it.
BlockWriteCommand::~BlockWriteCommand() = default;

// Depends on the written range alone, so execute, its rollback and undo all take the same route
// for a given command.
bool BlockWriteCommand::oneByOne() const { return cellsOf(written) <= int64_t{kBulkCells}; }

// Shared by the range commands: for each block it first makes sure the snapshot holds the old
// cells, then has `write` fill the block. A block already held, as on a redo, is not captured
// again, so the snapshot goes on showing the cells from before the first execute. When a write
// fails, the blocks reached so far are restored and the answer is false.
bool BlockWriteCommand::writeBlocks(const std::function<bool(const CellRange& block, size_t index)>& write) {
    const bool single = oneByOne();
    // The number of blocks the rollback has to restore, counted from the first.
    size_t reached = 0;
    bool done = false;
    storedColumns = sheet->storedColumnsUsed();
    {
        // Indexing comes back on without building the indexes the table
        // lacks: gathering whole columns here would make the write's cost
        // depend on whether the table was loaded with its indexes.
        IndexingPause pause(*sheet, !single, false);
        done = applyOrRestore(
            [&] {
                return forEachBlock(captured->blocks(*sheet).size(), RangeSnapshot::blocksTogether(*sheet),
                                    betweenSlices, [&](size_t block) {
                    if (!captured->holds(block) && captured->writingByColumns()) {
                        // Taken and written at once.
                        reached = block + 1;
                        // The block was counted as reached just before this call, because taking
                        // and writing happen together: a failure halfway may already have changed
                        // cells, and the rollback must include them.
                        captured->takeByColumns(*sheet, block);
                        return true;
                    }
                    if (!captured->holds(block)) captured->capture(*sheet, block);
                    // Raised after the capture but before the write. If capturing block 2 raises,
                    // `reached` is still 2 and blocks 0 and 1 are restored; if writing block 2
                    // fails, it is 3 and block 2 is restored too.
                    reached = block + 1;
                    return write(captured->blockRange(block), block);
                });
            },
            [&] {
                captured->restoreBlocks(*sheet, reached, single);
                sheet->takeBackStoredColumns(storedColumns);
            });
    }
    // Cells written in batches left the column indexes behind.
    if (!single && !captured->changesNothing()) markColumnsDirty(*sheet, columnsOf(written));
    if (done) executed = true;
    return done;
}

// Restores as many blocks as the snapshot took, by the same single or bulk route as the write, and
// then gives back the stored columns noted when the write began.
bool BlockWriteCommand::undo() {
    captured->restoreBlocks(*sheet, captured->blocksTaken(), oneByOne(), betweenSlices);
    sheet->takeBackStoredColumns(storedColumns);
    return true;
}

std::optional<std::set<uint64_t>> BlockWriteCommand::cellColumns() {
    // Made over cells that all held nothing, it changed none.
    if (executed && captured->changesNothing()) return std::set<uint64_t>{};
    // Also the answer before the first execute, when it is not yet known whether any cell of the
    // range holds something.
    return columnsOf(written);
}

// ---- SetRangeCommand ----

SetRangeCommand::SetRangeCommand(SheetPtr sheet, const CellRange& range, const CellValue& value)
    : BlockWriteCommand(std::move(sheet), range), value(value) {}

// Writes some rows of the range only. The base still works with the whole range, and the snapshot
// is told the runs of rows; execute asks it through rowWritten which rows to leave alone.
SetRangeCommand::SetRangeCommand(SheetPtr sheet, const CellRange& range, const CellValue& value,
                                 std::vector<std::pair<int32_t, int32_t>> rows)
    : BlockWriteCommand(std::move(sheet), range), value(value) {
    std::vector<RowBlock> runs;
    runs.reserve(rows.size());
    for (const auto& [first, last] : rows) runs.push_back({first, last});
    captured->setRows(std::move(runs));
}

bool SetRangeCommand::execute() {
    // Writing nothing changes only the cells that held something, and its
    // undo puts back those alone: empty cells cost nothing either way.
    const bool heldOnly = value.isEmpty();
    // The snapshot is told so in bulk only. A small range still empties just its held cells,
    // through `heldOnly` in the write below.
    captured->setWritesHeldOnly(heldOnly && !oneByOne());
    // A range reaching past the sheet fails as writing each of its cells would.
    if (heldOnly && (!sheet->isValidAddress(written.start) || !sheet->isValidAddress(written.end))) return false;
    // A paged table's columns written a page at a time, the records written
    // over kept as the pages hold them.
    if (!captured->holds(0)) {
        // Decided only while block 0 is not held, that is before the first capture. A redo must
        // keep the route its snapshot was taken by, even if the table would now allow another.
        const bool byColumns = !oneByOne() && writesByColumns();
        std::string record;
        // The value is encoded once for the whole range. When the command empties cells, the
        // record stays an empty string.
        if (byColumns && !heldOnly) storage::paged::appendCellRecord(record, value);
        captured->setWritesByColumns(byColumns, std::move(record));
    }
    return writeBlocks([&](const CellRange& block, size_t index) {
        // Reached on a redo only: on the first run writeBlocks takes and writes such blocks itself
        // and never calls this function for them.
        if (captured->writingByColumns()) {
            captured->writeAgainByColumns(*sheet, index);
            return true;
        }
        std::vector<std::pair<CellAddress, CellValue>> cells;
        if (heldOnly) {
            for (const CellAddress& address : captured->heldAddresses(index)) cells.emplace_back(address, value);
            // A block where nothing was held has nothing to empty, and counts as written.
            if (cells.empty()) return true;
        } else {
            cells.reserve(static_cast<size_t>(cellsOf(block)));
            block.forEachAddress([&](const CellAddress& address) {
                // Rows outside the chosen runs are left out, so the space reserved above is an
                // upper bound.
                if (captured->rowWritten(address.row.value)) cells.emplace_back(address, value);
                return 0;
            });
        }
        return writeValues(*sheet, cells, oneByOne());
    });
}

// Tells whether the range can be written a page at a time. Emptying needs only that the cells lie
// in pages; a value also needs each row and column of the range to exist there already.
bool SetRangeCommand::writesByColumns() const {
    // Must come first, as the paged storage fetched below is used without a null check.
    if (!cellsInPages(*sheet)) return false;
    if (value.isEmpty()) return true;
    // A value goes by columns only into cells the pages hold: written past
    // them, the table would grow.
    storage::paged::PagedStorage* store = sheet->getPagedStorage();
    // Rows count from 0, so the last row has to be below the row count: with 100 stored rows, a
    // range ending at row 99 passes and one ending at row 100 does not.
    if (!sheet->isValidAddress(written.start) || !sheet->isValidAddress(written.end) ||
        written.end.row.value >= store->getRowCount())
        return false;
    // Each column is looked up on its own, because a column's place in the sheet need not be its
    // place in the store, and checking the two ends would say nothing of those between.
    for (int32_t column = written.start.column.value; column <= written.end.column.value; ++column)
        if (sheet->storedColumnOf(static_cast<uint64_t>(column)) >= static_cast<uint64_t>(store->getColumnCount()))
            return false;
    return true;
}

std::string SetRangeCommand::description() { return "Set range " + written.toString(); }

// ---- SetRangeValuesCommand ----

SetRangeValuesCommand::SetRangeValuesCommand(SheetPtr sheet, const CellRange& range, std::vector<CellValue> values)
    : BlockWriteCommand(std::move(sheet), range), values(std::move(values)) {}

// Writes a list of values laid out row by row over the range. Values beyond the range are ignored,
// and cells beyond the list are written as empty.
bool SetRangeValuesCommand::execute() {
    const int64_t width = int64_t{written.end.column.value} - written.start.column.value + 1;
    return writeBlocks([&](const CellRange& block, size_t) {
        std::vector<std::pair<CellAddress, CellValue>> cells;
        cells.reserve(static_cast<size_t>(cellsOf(block)));
        block.forEachAddress([&](const CellAddress& address) {
            // The place is counted from the start of the whole range, not of the block, so later
            // blocks go on where earlier ones ended. In a range 3 columns wide starting at row 2,
            // column 1, the cell at row 3, column 2 takes value 1 * 3 + 1 = 4.
            const auto at = static_cast<size_t>((int64_t{address.row.value} - written.start.row.value) * width +
                                                (address.column.value - written.start.column.value));
            cells.emplace_back(address, at < values.size() ? values[at] : CellValue());
            return 0;
        });
        return writeValues(*sheet, cells, oneByOne());
    });
}

std::string SetRangeValuesCommand::description() { return "Set range values " + written.toString(); }

// ---- FillDownCommand and FillRightCommand ----

namespace {

// The range but its first row (down) or column (right).
CellRange filledPart(const CellRange& range, bool down) {
    // Filling rows 3 to 7 down leaves rows 4 to 7. For a single row the new start would lie past
    // the end, which is why execute answers before it makes any block of a one-line fill.
    return down ? CellRange(CellAddress(range.start.row.value + 1, range.start.column.value), range.end)
                : CellRange(CellAddress(range.start.row.value, range.start.column.value + 1), range.end);
}

}  // namespace

// The base gets the filled part only, so neither the snapshot nor undo touches the source row or
// column; the full range is kept for finding the source and for the description.
FillCommand::FillCommand(SheetPtr sheet, const CellRange& range, bool down)
    : BlockWriteCommand(std::move(sheet), filledPart(range, down)), range(range), down(down) {}

bool FillCommand::execute() {
    // A one-line fill copies nothing.
    if (down ? range.start.row.value == range.end.row.value : range.start.column.value == range.end.column.value)
        return true;
    // The source column of a fill to the right, and the column that offsets into the top row are
    // counted from in a fill down.
    const int32_t left = range.start.column.value;
    // Down: the top row, read once. Right: the first column's cells of each block.
    std::optional<SourceCells> sources;
    if (down) sources.emplace(*sheet, CellRange(range.start, CellAddress(range.start.row.value, range.end.column.value)));
    return writeBlocks([&](const CellRange& block, size_t) {
        const int32_t first = block.start.row.value;
        // Replaced for each block, so only one block's source cells are held at a time; rows are
        // therefore counted from the block's first row.
        if (!down) sources.emplace(*sheet, CellRange(CellAddress(first, left), CellAddress(block.end.row.value, left)));
        return copyOverBlock(*sheet, block, oneByOne(), [&](const CellAddress& address) -> const CellSnapshot& {
            // The source is one row or one column, so one index is always 0. Filling down with
            // `left` at 2, a cell in column 5 copies the top row's cell 3.
            return down ? sources->at(0, address.column.value - left) : sources->at(address.row.value - first, 0);
        });
    });
}

std::string FillCommand::description() { return (down ? "Fill down " : "Fill right ") + range.toString(); }

// ---- AutoFillCommand ----

AutoFillCommand::AutoFillCommand(SheetPtr sheet, const CellRange& source, const CellRange& target, bool series)
    : BlockWriteCommand(std::move(sheet), target), source(source), series(series) {}

// Gives the series' first value and its step, or nothing when the cells are to be copied instead:
// no series asked for, a single source cell, or a first or second cell that is no number. Only
// those two cells count: a source of 10, 15, 40 gives 10 and a step of 5.
std::optional<std::pair<double, double>> AutoFillCommand::seriesStep() {
    if (!series || source.cellCount() <= 1) return std::nullopt;
    // A source of more than one row counts as vertical, however many columns it has, and its step
    // then comes from its first column. execute applies the same test, and the two must agree.
    const bool vertical = source.end.row.value > source.start.row.value;
    CellValue first = sheet->getCellAt(source.start).value;
    CellValue second = sheet->getCellAt(vertical ? CellAddress(source.start.row.value + 1, source.start.column.value)
                                                 : CellAddress(source.start.row.value, source.start.column.value + 1))
                           .value;
    if (!first.isNumber() || !second.isNumber()) return std::nullopt;
    return std::make_pair(first.asNumber(), second.asNumber() - first.asNumber());
}

bool AutoFillCommand::execute() {
    const bool vertical = source.end.row.value > source.start.row.value;
    // The source is read before anything is written.
    const std::optional<std::pair<double, double>> step = seriesStep();
    std::optional<SourceCells> sources;
    // The source's cells are gathered only when they are to be copied; a series needs no more than
    // its two numbers.
    if (!step) sources.emplace(*sheet, source);
    const int32_t rows = source.end.row.value - source.start.row.value + 1;
    const int32_t columns = source.end.column.value - source.start.column.value + 1;
    return writeBlocks([&](const CellRange& block, size_t) {
        if (!step) {
            // The source's cells repeated over the target.
            return copyOverBlock(*sheet, block, oneByOne(), [&](const CellAddress& address) -> const CellSnapshot& {
                // Offsets are counted from the start of the target, not of the block, so the
                // pattern does not restart at each block. With a source of 3 rows, the target's
                // row 7 (from 0) takes source row 7 % 3 = 1.
                return sources->at((address.row.value - written.start.row.value) % rows,
                                   (address.column.value - written.start.column.value) % columns);
            });
        }
        // Each target cell takes the series value of its position counted
        // from the source's first cell, so the series goes on past the
        // source's last value (and runs backwards before its first one).
        std::vector<std::pair<CellAddress, CellValue>> cells;
        block.forEachAddress([&](const CellAddress& address) {
            // Only one direction counts, so in a vertical series all the cells of a row get the
            // same value. With 10 and 15 in rows 5 and 6, row 8 has position 3 and gets 25, and
            // row 4 has position -1 and gets 5.
            const int64_t position = vertical ? int64_t(address.row.value) - source.start.row.value
                                              : int64_t(address.column.value) - source.start.column.value;
            cells.emplace_back(address, CellValue::fromNumberFormatted(step->first + double(position) * step->second));
            return 0;
        });
        return writeValues(*sheet, cells, oneByOne());
    });
}

std::string AutoFillCommand::description() {
    return std::string("Auto fill (") + (series ? "series" : "copy") + ") " + source.toString() + " to " +
           written.toString();
}

// ---- replacing text ----

namespace {

// The text lower-cased code point by code point (simple case mapping), with,
// for every byte of the lowered text, the offset in the original text of the
// code point it belongs to when it starts one, else npos; one more entry
// maps the end. Bytes that are not valid UTF-8 are kept as they are.
struct LoweredText {
    std::string text;
    // One entry longer than `text`. For "Éa", three bytes before and after lowering, it holds 0,
    // npos, 2, 3.
    std::vector<size_t> originalOffset;
};

// The macro does not check the code point, so callers must pass a valid one; here it comes from
// mapping one that was decoded without error. The buffer has room for the longest UTF-8 sequence.
void appendCodePoint(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), length, c);
    out.append(buffer, static_cast<size_t>(length));
}

LoweredText lowerWithOffsets(const std::string& text) {
    LoweredText lowered;
    lowered.text.reserve(text.size());
    lowered.originalOffset.reserve(text.size() + 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        // ASCII lowers to ASCII of the same length, as the case mapping
        // below would lower it, without a lookup per letter.
        if (bytes[i] < 0x80) {
            const char c = static_cast<char>(bytes[i]);
            lowered.text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            lowered.originalOffset.push_back(static_cast<size_t>(start));
            ++i;
            continue;
        }
        UChar32 c = 0;
        // Moves `i` past the whole sequence and sets `c` negative when the bytes are ill-formed.
        // Either way, `start` to `i` are the original bytes this step stands for.
        U8_NEXT(bytes, i, length, c);
        const size_t before = lowered.text.size();
        if (c < 0) {
            lowered.text.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
        } else {
            appendCodePoint(lowered.text, u_tolower(c));
        }
        lowered.originalOffset.push_back(static_cast<size_t>(start));
        // The first lowered byte got its offset above; the others are marked npos, so that a match
        // cannot begin or end inside a code point.
        for (size_t k = before + 1; k < lowered.text.size(); ++k) lowered.originalOffset.push_back(std::string::npos);
    }
    // Gives a match that reaches the end of the text an end offset to read.
    lowered.originalOffset.push_back(text.size());
    return lowered;
}

}  // namespace

// Answers the offset and length of the first match, both in bytes of the original text. Without
// case the length may differ from the search's: "k" finds the Kelvin sign (U+212A), which lowers
// to "k" but takes 3 bytes.
std::optional<std::pair<size_t, size_t>> locateText(const std::string& text, const std::string& search,
                                                    bool caseSensitive) {
    // An empty search would otherwise match at offset 0 of any text.
    if (search.empty()) return std::nullopt;
    if (caseSensitive) {
        const size_t found = text.find(search);
        if (found == std::string::npos) return std::nullopt;
        return std::make_pair(found, search.size());
    }
    const LoweredText lowered = lowerWithOffsets(text);
    const std::string needle = lowerWithOffsets(search).text;
    // A hit off code point boundaries, as a search of stray continuation bytes can give, is
    // skipped by going on one byte further.
    for (size_t found = lowered.text.find(needle); found != std::string::npos;
         found = lowered.text.find(needle, found + 1)) {
        const size_t start = lowered.originalOffset[found];
        const size_t end = lowered.originalOffset[found + needle.size()];
        if (start != std::string::npos && end != std::string::npos) return std::make_pair(start, end - start);
    }
    return std::nullopt;
}

std::string replaceText(const std::string& text, const std::string& search, const std::string& replacement,
                        bool caseSensitive, bool firstOnly) {
    // An empty search matches without moving the cursor on, so the loops below would never end.
    if (search.empty()) return text;
    std::string result;
    if (caseSensitive) {
        size_t cursor = 0;
        // The search goes on in the original text behind the match, so a replacement is never
        // searched itself: "a" to "aa" turns "aba" into "aabaa". Matches do not overlap either:
        // "aa" is found once in "aaa".
        for (size_t found = text.find(search); found != std::string::npos; found = text.find(search, cursor)) {
            result.append(text, cursor, found - cursor);
            result += replacement;
            cursor = found + search.size();
            if (firstOnly) break;
        }
        // Adds what follows the last match, or the whole text when there was none.
        result.append(text, cursor, std::string::npos);
        return result;
    }
    // Matches are found in the lowered text and spliced at the offsets they
    // have in the original, which lower-casing may have changed.
    const LoweredText lowered = lowerWithOffsets(text);
    const std::string needle = lowerWithOffsets(search).text;
    size_t cursor = 0;  // in the original text
    size_t from = 0;    // in the lowered text
    while (from <= lowered.text.size()) {
        size_t found = lowered.text.find(needle, from);
        if (found == std::string::npos) break;
        const size_t start = lowered.originalOffset[found];
        const size_t end = lowered.originalOffset[found + needle.size()];
        if (start == std::string::npos || end == std::string::npos) {
            // Not on code point boundaries: no match here.
            from = found + 1;
            continue;
        }
        // The two cursors move by different lengths. Replacing "k" by "kg" in "5", Kelvin sign,
        // "1": the match is at byte 1 of the lowered text and covers bytes 1 to 4 of the original,
        // so `cursor` becomes 4 and `from` 2, and the result is "5kg1".
        result.append(text, cursor, start - cursor);
        result += replacement;
        cursor = end;
        from = found + needle.size();
        if (firstOnly) break;
    }
    result.append(text, cursor, std::string::npos);
    return result;
}

ReplaceCommand::ReplaceCommand(SheetPtr sheet, std::vector<CellAddress> addresses, std::string search,
                               std::string replacement, bool caseSensitive)
    : sheet(std::move(sheet)),
      addresses(std::move(addresses)),
      search(std::move(search)),
      replacement(std::move(replacement)),
      caseSensitive(caseSensitive) {}

bool ReplaceCommand::execute() {
    captured.clear();
    captured.reserve(addresses.size());
    // All cells are captured before any is written, so an address listed twice has the same
    // snapshot both times: its text is replaced once, not twice, and undo brings back the
    // original.
    for (const CellAddress& address : addresses) captured.push_back(captureCell(*sheet, address));
    std::set<uint64_t> touched;
    // Places in `addresses` that were written, for the rollback to restore those cells alone.
    std::vector<size_t> changed;
    bool done = false;
    {
        IndexingPause pause(*sheet, addresses.size() >= 2);
        done = applyOrRestore(
            [&] {
                for (size_t i = 0; i < addresses.size(); ++i) {
                    if (captured[i].record.isEmpty()) continue;
                    std::string before = captured[i].record.value.toString();
                    std::string after = replaceText(before, search, replacement, caseSensitive);
                    // A cell whose text stays the same is not written. Writing it would turn a
                    // number without a match into text.
                    if (after == before) continue;
                    if (!sheet->setCellValueForColumn(addresses[i], CellValue::fromText(after), true).isOk())
                        return false;
                    changed.push_back(i);
                    // A negative column would wrap to a huge number when made unsigned, so it is
                    // counted as column 0.
                    touched.insert(static_cast<uint64_t>(std::max(addresses[i].column.value, 0)));
                }
                return true;
            },
            [&] {
                for (size_t i : changed) restoreCell(*sheet, addresses[i], captured[i]);
            });
    }
    // Done once the pause has ended, and after a rollback too, since cells were then written and
    // restored while indexing was paused.
    markColumnsDirty(*sheet, touched);
    if (done) executed = true;
    return done;
}

// Restores every address, also those the replace left alone, so the columns of all of them are
// marked.
bool ReplaceCommand::undo() {
    std::set<uint64_t> touched;
    {
        IndexingPause pause(*sheet, addresses.size() >= 2);
        for (size_t i = 0; i < addresses.size(); ++i) {
            restoreCell(*sheet, addresses[i], captured[i]);
            touched.insert(static_cast<uint64_t>(std::max(addresses[i].column.value, 0)));
        }
    }
    markColumnsDirty(*sheet, touched);
    return true;
}

std::optional<std::set<uint64_t>> ReplaceCommand::cellColumns() { return columnsOfCells(addresses); }

std::string ReplaceCommand::description() {
    return "Replace '" + search + "' with '" + replacement + "' (" + std::to_string(addresses.size()) + " cells)";
}

ReplaceSingleCommand::ReplaceSingleCommand(SheetPtr sheet, const CellAddress& address, std::string search,
                                           std::string replacement, bool caseSensitive)
    : sheet(std::move(sheet)),
      address(address),
      search(std::move(search)),
      replacement(std::move(replacement)),
      caseSensitive(caseSensitive) {}

// An empty cell makes the command fail, whereas a cell without a match succeeds and is left
// unwritten, as replacing it would turn a number into text.
bool ReplaceSingleCommand::execute() {
    captured = captureCell(*sheet, address);
    if (captured.record.isEmpty()) return false;
    std::string before = captured.record.value.toString();
    std::string after = replaceText(before, search, replacement, caseSensitive);
    if (after != before && !sheet->setCellValueForColumn(address, CellValue::fromText(after), true).isOk())
        return false;
    executed = true;
    return true;
}

bool ReplaceSingleCommand::undo() { return restoreCell(*sheet, address, captured).isOk(); }

std::string ReplaceSingleCommand::description() {
    return "Replace '" + search + "' with '" + replacement + "' at [" + std::to_string(address.row.value) + "," +
           std::to_string(address.column.value) + "]";
}

// ---- merging, validation, selection, conditional formats ----

bool MergeCellsCommand::execute() {
    // Must come before the merge, which clears cells; undo has only this copy to restore them
    // from.
    captured = captureRange(*sheet, range);
    merged = sheet->mergeCellsAndClear(range);
    if (merged) executed = true;
    return merged;
}

bool MergeCellsCommand::undo() {
    if (!merged) return false;
    // The merge is lifted first and the captured cells are written last, so they decide what the
    // range ends up holding.
    sheet->unmergeAndRestore(range);
    restoreCells(*sheet, captured);
    return true;
}

bool UnmergeCellsCommand::execute() {
    unmerged = sheet->unmergeAndRestore(range);
    if (unmerged) executed = true;
    return unmerged;
}

bool UnmergeCellsCommand::undo() {
    // If execute unmerged nothing, merging here would make a merge that was not there before.
    if (!unmerged) return false;
    sheet->mergeCellsAndClear(range);
    return true;
}

bool SetValidationCommand::execute() {
    previousRules.clear();
    hadRule.clear();
    std::optional<storage::Sheet::ValidationRuleMap> rules = sheet->getValidationRules();
    range.forEachAddress([&](const CellAddress& address) {
        bool found = false;
        if (rules) {
            auto rule = rules->find(address);
            if (rule != rules->end()) {
                previousRules[address] = rule->second;
                found = true;
            }
        }
        // One entry for each address, with or without a rule, in the order forEachAddress visits
        // them; undo walks the range the same way and relies on that order.
        hadRule.push_back(found);
        return 0;
    });
    sheet->setRangeValidation(range, rule);
    executed = true;
    return true;
}

bool SetValidationCommand::undo() {
    // The whole range is cleared first, so cells that had no rule end without one; the others then
    // get their own rule back, a cell at a time.
    sheet->removeValidationRules(range);
    size_t i = 0;
    range.forEachAddress([&](const CellAddress& address) {
        if (i < hadRule.size() && hadRule[i]) {
            auto found = previousRules.find(address);
            if (found != previousRules.end()) sheet->setRangeValidation(CellRange(address, address), found->second);
        }
        // Counts cells without a rule too, or the flags would fall out of step with the addresses.
        ++i;
        return 0;
    });
    return true;
}

bool SelectionCommand::execute() {
    // Read before the selection changes, and read again on a redo, so undo returns to the range
    // that was active just before the latest execute.
    oldRange = sheet->getActiveRange();
    sheet->setSelection(range);
    executed = true;
    return true;
}

bool SelectionCommand::undo() {
    sheet->setSelection(oldRange);
    return true;
}

bool AddConditionalFormatCommand::execute() {
    // The call adds the rule and answers its id, which undo needs to remove it; an empty id means
    // none was added. Each execute overwrites the id, so undo removes the rule added last.
    ruleId = sheet->newUniqueId(range, value, style, priority);
    if (ruleId.empty()) return false;
    executed = true;
    return true;
}

bool AddConditionalFormatCommand::undo() {
    if (!ruleId.empty()) sheet->removeConditionalFormat(ruleId);
    return true;
}

}  // namespace spreadsheet::history
