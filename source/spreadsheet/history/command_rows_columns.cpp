// Row and column commands: inserting, deleting and clearing lines, layout,
// moving and swapping columns and rows, and the column type, filter and visibility commands.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "spreadsheet/history/command.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::history {

using core::types::columnIndexToLetters;
using storage::Sheet;

namespace {

constexpr uint64_t kLastIndex = std::numeric_limits<int32_t>::max();
// Every row a column holds, imported rows past the sheet's limit included.
constexpr uint64_t kAllRows = std::numeric_limits<uint64_t>::max();

// The last of `count` lines from `first`, without overflow.
uint64_t lastOfSpan(uint64_t first, uint64_t count) {
    return count > std::numeric_limits<uint64_t>::max() - first ? std::numeric_limits<uint64_t>::max()
                                                                 : first + count - 1;
}

// Every stored cell of rows [firstRow, lastRow] x columns [firstColumn,
// lastColumn] (clipped to the sheet's addresses). The extent hints of a sheet
// can be smaller than what it stores, so the whole rectangle is looked at:
// cell by cell, or through the list of all stored cells when that is shorter.
CellSnapshots captureLines(Sheet& sheet, uint64_t firstRow, uint64_t lastRow, uint64_t firstColumn,
                           uint64_t lastColumn) {
    lastRow = std::min({lastRow, std::max(sheet.getRowLimit() - 1, sheet.getUsedExtent().first), kLastIndex});
    lastColumn = std::min<uint64_t>(lastColumn, Sheet::kMaxColumns - 1);
    if (firstRow > lastRow || firstColumn > lastColumn) return {};
    const uint64_t area = (lastRow - firstRow + 1) * (lastColumn - firstColumn + 1);
    const uint64_t stored = sheet.getCellCount();
    if (stored < area && stored <= Sheet::kMaxCellsForGetCells) {
        CellSnapshots cells;
        for (auto& [address, record] : sheet.getCells()) {
            auto row = static_cast<uint64_t>(address.row.value);
            auto column = static_cast<uint64_t>(address.column.value);
            if (row < firstRow || row > lastRow || column < firstColumn || column > lastColumn) continue;
            cells.emplace(address, CellSnapshot{std::move(record), sheet.getFormula(address)});
        }
        return cells;
    }
    return captureRange(sheet, CellRange(CellAddress(int32_t(firstRow), int32_t(firstColumn)),
                                         CellAddress(int32_t(lastRow), int32_t(lastColumn))));
}

// Heights of the rows in [first, last] that are not the default (NaN included).
void captureHeights(Sheet& sheet, uint64_t first, uint64_t last,
                    std::unordered_map<uint64_t, storage::RowMetadata>& heights) {
    const auto& stored = sheet.getRowHeights();
    for (auto it = stored.lower_bound(first); it != stored.end() && it->first <= last; ++it) {
        float height = sheet.getRowHeight(it->first);
        if (height != Sheet::kDefaultRowHeight || std::isnan(height))
            heights[it->first] = storage::RowMetadata{height, false};
    }
}

// The same for the rows of an ascending list: one walk over the stored heights.
void captureHeightsOfRows(Sheet& sheet, const std::vector<uint64_t>& rows,
                          std::unordered_map<uint64_t, storage::RowMetadata>& heights) {
    for (const auto& [row, stored] : sheet.getRowHeights())
        if (std::binary_search(rows.begin(), rows.end(), row)) captureHeights(sheet, row, row, heights);
}

void restoreHeights(Sheet& sheet, const std::unordered_map<uint64_t, storage::RowMetadata>& heights) {
    for (const auto& [row, metadata] : heights) sheet.setRowHeight(row, metadata.height);
}

// Writes captured cells back, with automatic indexing off above the bulk size.
void putBack(Sheet& sheet, const CellSnapshots& cells) {
    IndexingPause pause(sheet, cells.size() > SetRangeCommand::kBulkCells);
    restoreCells(sheet, cells);
}

// Writes a column's format properties back through the sheet's property setter.
void restoreFormat(Sheet& sheet, uint64_t column, const Sheet::ColumnMetadata& format) {
    sheet.setColumnFormatProperty(column, "timezone", format.timezone);
    sheet.setColumnFormatProperty(column, "precision", std::to_string(format.precision));
    sheet.setColumnFormatProperty(column, "dateFormat", format.dateFormat);
    sheet.setColumnFormatProperty(column, "projection", format.projection);
    sheet.setColumnFormatProperty(column, "numberFormat", format.numberFormat);
    sheet.setColumnFormatProperty(column, "currencySymbol", format.currencySymbol);
    sheet.setColumnFormatProperty(column, "thousandsSeparator", format.thousandsSeparator ? "true" : "false");
    for (const auto& [key, value] : format.properties) sheet.setColumnFormatProperty(column, key, value);
}

std::string rowText(uint64_t row) { return std::to_string(row + 1); }

// ---- slices of the row edits of a table in pages ----

// A slice reaches at most this many rows, so that it takes a few tens of
// milliseconds.
constexpr uint64_t kSliceRows = storage::paged::kRowsPerPage;

// Rows deleted apart from a table in pages are written aside this many pages
// at a time (each page read and written once), readers let in between.
constexpr int64_t kAsidePages = 32;

// The rows of the next slice of empty rows going into (or, for an undo, out
// of) a table in pages, `done` of `count` made. Such a slice reads and
// writes only the page the rows go in, but the page directory's upkeep
// follows every page of the table: each slice is as long as all before it,
// so that the directory is worked over a number of times that grows with
// the logarithm of the count, and the whole edit costs what its rows do.
uint64_t emptyRowsSlice(uint64_t done, uint64_t count) { return std::min(std::max(kSliceRows, done), count - done); }

// Between two slices: the share done so far to the breaks' call, if any.
void sliceDone(const core::interfaces::ICommand::BetweenSlices& call, uint64_t done, uint64_t total) {
    if (call && total > 0 && done < total) call(static_cast<double>(done) / static_cast<double>(total));
}

// The rows [first, first + count) of the table, past its end included, and
// the part of them it holds, [first, heldEnd).
struct RowSpanOfTable {
    uint64_t end = 0;
    uint64_t heldEnd = 0;
};

RowSpanOfTable spanOfTable(Sheet& sheet, uint64_t first, uint64_t count) {
    RowSpanOfTable span;
    span.end = count > std::numeric_limits<uint64_t>::max() - first ? std::numeric_limits<uint64_t>::max() : first + count;
    const auto held = static_cast<uint64_t>(std::max(sheet.getPagedStorage()->getRowCount(), 0));
    span.heldEnd = std::clamp(held, first, span.end);
    return span;
}

// A slice of a row edit of a table in memory reaches at most this many rows:
// whole runs of the store's rows, so that the rows after all but one slice
// move as runs, and a slice takes a few milliseconds.
constexpr uint64_t kMemorySliceRows = 16384;

// Column letters; a column past the letters' range is written as its number.
std::string columnText(uint64_t column) {
    return column <= kLastIndex ? columnIndexToLetters(column) : std::to_string(column);
}

}  // namespace

StructureSnapshot StructureSnapshot::capture(Sheet& sheet) {
    StructureSnapshot snapshot;
    snapshot.mergedRegions = sheet.getMergedRegions();
    // Walking every cell is needed only when the sheet holds formulas.
    if (sheet.getMemoryStats().formulaCount != 0) {
        for (const auto& entry : sheet.getCells()) {
            std::string formula = sheet.getFormula(entry.first);
            if (!formula.empty()) snapshot.formulas.emplace_back(entry.first, std::move(formula));
        }
    }
    return snapshot;
}

void StructureSnapshot::restore(Sheet& sheet) const {
    sheet.setMergedRegions(mergedRegions);
    for (const auto& [address, formula] : formulas)
        if (sheet.getFormula(address) != formula) sheet.setCellFormula(address, formula);
}

// ---- inserting and deleting rows ----

bool InsertRowsCommand::execute() {
    if (!sheet->rowsInPages()) {
        sheet->insertRows(row, count);
    } else {
        // New empty rows at the same place, a slice at a time.
        for (uint64_t done = 0; done < count;) {
            const uint64_t rows = emptyRowsSlice(done, count);
            sheet->insertRows(row, rows);
            done += rows;
            sliceDone(betweenSlices, done, count);
        }
    }
    executed = true;
    return true;
}

bool InsertRowsCommand::undo() {
    if (!sheet->rowsInPages()) {
        sheet->deleteRows(row, count);
        return true;
    }
    // The new rows go by whole pages, as a delete of them would (their pages
    // hold nothing to keep), after a break in which readers may read while
    // the pages at the span's edges are brought from the disk.
    const RowSpanOfTable span = spanOfTable(*sheet, row, count);
    sheet->notePagedCutAhead(row, span.heldEnd - row, false);
    sliceDone(betweenSlices, 0, 1);
    if (span.end > span.heldEnd) sheet->deleteRows(span.heldEnd, span.end - span.heldEnd);
    if (span.heldEnd > row) sheet->deleteRowsCutting(row, span.heldEnd - row);
    return true;
}

std::string InsertRowsCommand::description() {
    return "Insert " + std::to_string(count) + " row(s) at " + rowText(row);
}

bool DeleteRowsCommand::execute() {
    if (count == 0) return true;
    const uint64_t last = lastOfSpan(row, count);
    structure = StructureSnapshot::capture(*sheet);
    rowMetadata.clear();
    captureHeights(*sheet, row, last, rowMetadata);
    paged = sheet->rowsInPages();
    if (paged) {
        memoryRows.slices.clear();
        deletePagedRows();
    } else {
        pagedCut.reset();
        deleteMemoryRows();
    }
    executed = true;
    return true;
}

void DeleteRowsCommand::deleteMemoryRows() {
    // The rows past the last one holding cells go first, at once.
    const uint64_t end = count > std::numeric_limits<uint64_t>::max() - row ? std::numeric_limits<uint64_t>::max()
                                                                            : row + count;
    const uint64_t heldEnd = std::clamp(sheet->getUsedExtent().first + 1, row, end);
    auto& slices = memoryRows.slices;
    slices.clear();
    sliceDone(betweenSlices, 0, heldEnd - row);
    try {
        if (end > heldEnd) slices.push_back({heldEnd - row, end - heldEnd, sheet->deleteRowsKeeping(heldEnd, end - heldEnd)});
        // From the last rows, so that the rows still to go keep their numbers.
        for (uint64_t top = heldEnd; top > row;) {
            const uint64_t first = top - std::min(top - row, kMemorySliceRows);
            slices.push_back({first - row, top - first, sheet->deleteRowsKeeping(first, top - first)});
            top = first;
            sliceDone(betweenSlices, heldEnd - top, heldEnd - row);
        }
    } catch (...) {
        // The rows taken so far go back, so that the table is as it was.
        for (auto slice = slices.rbegin(); slice != slices.rend(); ++slice)
            sheet->insertRowsKeeping(row + slice->first, slice->count, std::move(slice->cells));
        slices.clear();
        throw;
    }
}

void DeleteRowsCommand::deletePagedRows() {
    const RowSpanOfTable span = spanOfTable(*sheet, row, count);
    // The rows go by whole pages, in one slice that reads and writes only
    // the pages at the span's two edges: before it, readers may read the
    // table while those pages are brought from the disk.
    pagedCut.reset();
    sheet->notePagedCutAhead(row, span.heldEnd - row, false);
    sliceDone(betweenSlices, 0, 1);
    // The rows past the table's end hold nothing: they go first, at once.
    if (span.end > span.heldEnd) sheet->deleteRows(span.heldEnd, span.end - span.heldEnd);
    try {
        if (span.heldEnd > row) pagedCut = sheet->deleteRowsCutting(row, span.heldEnd - row);
    } catch (...) {
        // The rows past the end come back, so that the table is as it was.
        if (span.end > span.heldEnd) sheet->insertRowsPastEnd(span.heldEnd, span.end - span.heldEnd);
        throw;
    }
}

bool DeleteRowsCommand::undo() {
    if (!paged) {
        // The rows back from the first, a slice at a time.
        uint64_t done = 0;
        sliceDone(betweenSlices, 0, count);
        for (auto slice = memoryRows.slices.rbegin(); slice != memoryRows.slices.rend(); ++slice) {
            sheet->insertRowsKeeping(row + slice->first, slice->count, std::move(slice->cells));
            done += slice->count;
            sliceDone(betweenSlices, done, count);
        }
        memoryRows.slices.clear();
    } else if (count != 0) {
        // The rows back as they were cut, the pages next to their place
        // brought from the disk before, while readers may read.
        const uint64_t held = Sheet::rowsOfCut(pagedCut);
        sheet->notePagedCutAhead(row, held, true);
        sliceDone(betweenSlices, 0, 1);
        if (held > 0) sheet->insertRowsCut(pagedCut);
        pagedCut.reset();
        // The rows past the table's end the delete took held nothing: the
        // table does not grow by them.
        if (count > held) sheet->insertRowsPastEnd(row + held, count - held);
    }
    restoreHeights(*sheet, rowMetadata);
    structure.restore(*sheet);
    return true;
}

std::string DeleteRowsCommand::description() {
    return "Delete " + std::to_string(count) + " row(s) from " + rowText(row);
}

// ---- inserting and deleting columns ----

bool InsertColumnsCommand::execute() {
    if (sheet->isPagedMode()) {
        // No stored cell moves: an empty stored column goes into the order.
        storedColumns = sheet->insertShownColumns(column, count, storedColumns);
    } else {
        sheet->insertColumns(column, count);
    }
    executed = true;
    return true;
}

bool InsertColumnsCommand::undo() {
    if (sheet->isPagedMode()) {
        sheet->removeShownColumns(column, storedColumns.size());
    } else {
        sheet->deleteColumns(column, count);
    }
    return true;
}

std::string InsertColumnsCommand::description() {
    return "Insert " + std::to_string(count) + " column(s) at " + columnText(column);
}

bool DeleteColumnsCommand::execute() {
    if (count == 0) return true;
    const uint64_t last = std::min<uint64_t>(lastOfSpan(column, count), Sheet::kMaxColumns - 1);
    structure = StructureSnapshot::capture(*sheet);
    if (sheet->isPagedMode()) {
        // The columns leave the order with everything kept per stored
        // column: nothing to capture, whatever the number of rows.
        storedColumns = sheet->removeShownColumns(column, last - column + 1);
        executed = true;
        return true;
    }
    columnMetadata.clear();
    for (uint64_t c = column; c <= last; ++c) {
        ColumnRecord record;
        record.metadata.width = sheet->getColumnWidth(c);
        record.metadata.fontFamily = sheet->getDefaultFontName();
        record.metadata.dataType = static_cast<core::types::CellType>(sheet->getColumnType(c));
        record.typeSpec = sheet->getColumnTypeSpec(c);
        record.format = sheet->getColumnMetadata(c);
        columnMetadata[c] = std::move(record);
    }
    // The cells leave with the columns as the store holds them, whatever
    // their number: no step of the command copies them one by one.
    cells = sheet->deleteColumnsTaking(column, count);
    executed = true;
    return true;
}

bool DeleteColumnsCommand::undo() {
    if (sheet->isPagedMode()) {
        if (!storedColumns.empty()) sheet->insertShownColumns(column, storedColumns.size(), storedColumns);
        structure.restore(*sheet);
        return true;
    }
    sheet->insertColumnsHolding(column, count, std::move(cells));
    for (const auto& [c, record] : columnMetadata) {
        // Only what the column had of its own: a default width stays unset,
        // and a type found by looking at the values is not made a stored type.
        if (record.metadata.width != Sheet::kDefaultColumnWidth) sheet->setColumnWidth(c, record.metadata.width);
        sheet->setColumnFontName(c, record.metadata.fontFamily);
        if (record.typeSpec) sheet->setColumnTypeSpec(c, *record.typeSpec);
        if (record.format != Sheet::ColumnMetadata()) restoreFormat(*sheet, c, record.format);
    }
    structure.restore(*sheet);
    return true;
}

uint64_t DeleteColumnsCommand::columnCount() const {
    return column >= Sheet::kMaxColumns ? 0 : std::min(count, Sheet::kMaxColumns - column);
}

std::string DeleteColumnsCommand::description() {
    return "Delete " + std::to_string(count) + " column(s) from " + columnText(column);
}

// ---- clearing a row or a column ----

bool ClearLineCommand::execute() {
    if (row) {
        cells = captureLines(*sheet, line, line, 0, Sheet::kMaxColumns - 1);
        sheet->clearRow(line);
    } else {
        cells = captureLines(*sheet, 0, kAllRows, line, line);
        sheet->clearColumn(line);
    }
    executed = true;
    return true;
}

bool ClearLineCommand::undo() {
    putBack(*sheet, cells);
    return true;
}

std::string ClearLineCommand::description() {
    return row ? "Clear row " + rowText(line) : "Clear column " + columnText(line);
}

// ---- layout ----

bool SetColumnWidthCommand::execute() {
    oldWidth = sheet->getColumnWidth(column);
    sheet->setColumnWidth(column, newWidth);
    executed = true;
    return true;
}

bool SetColumnWidthCommand::undo() {
    sheet->setColumnWidth(column, oldWidth);
    return true;
}

std::string SetColumnWidthCommand::description() { return "Resize column " + columnText(column); }

bool SetRowHeightCommand::execute() {
    oldHeight = sheet->getRowHeight(row);
    sheet->setRowHeight(row, newHeight);
    executed = true;
    return true;
}

bool SetRowHeightCommand::undo() {
    sheet->setRowHeight(row, oldHeight);
    return true;
}

std::string SetRowHeightCommand::description() { return "Resize row " + rowText(row); }

bool MoveColumnCommand::execute() {
    moved = swap ? sheet->swapColumns(from, to) : sheet->moveColumn(from, to);
    if (moved) executed = true;
    return moved;
}

bool MoveColumnCommand::undo() {
    if (!moved) return false;
    if (swap)
        sheet->swapColumns(from, to);
    else
        sheet->moveColumn(to, from);
    return true;
}

std::string MoveColumnCommand::description() {
    if (swap) return "Swap columns " + columnText(from) + " and " + columnText(to);
    return "Move column " + columnText(from) + " to " + columnText(to);
}

// ---- moving and swapping rows ----

bool MoveRowCommand::reorder(bool forward) {
    if (swap) return sheet->swapRows(from, to);
    return forward ? sheet->moveRow(from, to) : sheet->moveRow(to, from);
}

bool MoveRowCommand::execute() {
    if (!reorder(true)) return false;
    executed = true;
    return true;
}

bool MoveRowCommand::undo() { return reorder(false); }

std::string MoveRowCommand::description() {
    return (swap ? "Swap rows " + rowText(from) + " and " : "Move row " + rowText(from) + " to ") + rowText(to);
}

// ---- deleting a set of rows ----

DeleteRowsBatchCommand::DeleteRowsBatchCommand(SheetPtr sheet, std::vector<uint64_t> rows)
    : sheet(std::move(sheet)), rows(std::move(rows)) {
    // The sheet takes the rows ascending and without repeats.
    if (!std::is_sorted(this->rows.begin(), this->rows.end())) std::sort(this->rows.begin(), this->rows.end());
    this->rows.erase(std::unique(this->rows.begin(), this->rows.end()), this->rows.end());
}

bool DeleteRowsBatchCommand::execute() {
    structure = StructureSnapshot::capture(*sheet);
    rowMetadata.clear();
    captureHeightsOfRows(*sheet, rows, rowMetadata);
    paged = sheet->rowsInPages();
    if (paged) {
        memoryRows = {};
        heldRows = static_cast<uint64_t>(std::max(sheet->getPagedStorage()->getRowCount(), 0));
        deletePagedRows();
    } else {
        pagedRows.reset();
        // In one pass over the store, the indexes following the whole
        // deletion at once; readers read the table as it was before, and
        // as it is while the indexes move.
        sliceDone(betweenSlices, 0, rows.size());
        const utils::WriterAside::Slice indexesAside(static_cast<bool>(betweenSlices));
        memoryRows = sheet->deleteRowSetKeeping(rows);
    }
    executed = true;
    return true;
}

void DeleteRowsBatchCommand::deletePagedRows() {
    // The pages the rows fall in are written aside a few at a time, readers
    // reading the table as it was (cells and indexes) between; then they
    // take the old pages' places at once, and the indexes follow the whole
    // deletion. A deletion left unfinished takes its files with it.
    pagedRows.reset();
    storage::Sheet::PagedRowSet deletion = sheet->beginPagedRowSetDeletion(rows, kAsidePages);
    // Before each group of pages (the first too), whose files were noted
    // for the break to bring from the disk; the swap and the indexes' upkeep
    // take the last share.
    double share = 0;
    do {
        if (betweenSlices) betweenSlices(share * 0.9);
    } while (!sheet->writePagedRowSetAside(deletion, kAsidePages, &share));
    // The indexes move while readers read the table as the deletion left it.
    const utils::WriterAside::Slice indexesAside(static_cast<bool>(betweenSlices));
    sheet->finishPagedRowSetDeletion(deletion, rows);
    pagedRows = std::move(deletion);
}

bool DeleteRowsBatchCommand::undo() {
    if (rows.empty()) return true;
    // Readers read the table as the delete left it before the rows go back
    // at once, and as they left it while the indexes take them back.
    sliceDone(betweenSlices, 0, rows.size());
    if (paged) {
        // The listed rows the table held (places in `rows` below `held`)
        // go back with their cells, as the pages they left; those past its
        // end held nothing, and the table does not grow by them.
        const auto held = static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), heldRows) - rows.begin());
        if (pagedRows) {
            const utils::WriterAside::Slice indexesAside(static_cast<bool>(betweenSlices));
            sheet->undoPagedRowSetDeletion(
                pagedRows, held == rows.size() ? rows : std::vector<uint64_t>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(held)));
            pagedRows.reset();
        }
        for (size_t first = held; first < rows.size();) {
            size_t end = first + 1;
            while (end < rows.size() && rows[end] == rows[end - 1] + 1) ++end;
            sheet->insertRowsPastEnd(rows[first], end - first);
            first = end;
        }
    } else {
        // Each row goes back to the number it had.
        const utils::WriterAside::Slice indexesAside(static_cast<bool>(betweenSlices));
        sheet->insertRowSetKeeping(rows, std::move(memoryRows));
        memoryRows = {};
    }
    restoreHeights(*sheet, rowMetadata);
    structure.restore(*sheet);
    return true;
}

std::string DeleteRowsBatchCommand::description() {
    return "Delete " + std::to_string(rows.size()) + " row(s) batch";
}

// ---- column type, filter and visibility ----

bool SetColumnTypeCommand::execute() {
    oldType = sheet->getColumnType(column);
    oldSpec = sheet->getColumnTypeSpec(column);
    cells = captureLines(*sheet, 0, kAllRows, column, column);
    sheet->setColumnType(column, newType);
    executed = true;
    return true;
}

bool SetColumnTypeCommand::undo() {
    // The column gets back the specification it had, or none.
    if (oldSpec) {
        sheet->setColumnTypeSpec(column, *oldSpec);
    } else {
        sheet->removeColumnTypeSpec(column);
    }
    for (const auto& [address, cell] : cells)
        if (sheet->getCellAt(address).value.isError()) restoreCell(*sheet, address, cell);
    return true;
}

std::string SetColumnTypeCommand::description() {
    return "Change column " + columnText(column) + " type to " +
           core::types::cellTypeName(static_cast<core::types::CellType>(newType));
}

bool SetFilterCommand::execute() {
    if (std::optional<Sheet::ColumnFilterMap> filters = sheet->getColumnFilters()) {
        auto found = filters->find(column);
        if (found != filters->end()) {
            previousFilter = found->second;
            hadFilter = true;
        }
    }
    sheet->setColumnFilter(column, filter);
    executed = true;
    return true;
}

bool SetFilterCommand::undo() {
    if (hadFilter) {
        sheet->setColumnFilter(column, previousFilter);
    } else {
        sheet->removeColumnFilter(column);
    }
    return true;
}

std::string SetFilterCommand::description() { return "Set filter on column " + columnText(column); }

bool HideCommand::execute() {
    const core::types::VisibilityInfo hidden{false, "manual"};
    if (hideRows) {
        for (uint64_t row : rows) {
            rowVisibility[row] = sheet->getRowVisibility(row);
            sheet->setRowVisibility(row, hidden);
        }
    } else {
        for (const std::string& letters : columns) {
            auto column = static_cast<uint64_t>(core::types::parseColumnLetters(letters));
            columnVisibility[column] = sheet->getColumnVisibility(column);
            sheet->setColumnVisibility(column, hidden);
        }
    }
    executed = true;
    return true;
}

bool HideCommand::undo() {
    for (const auto& [row, info] : rowVisibility) sheet->setRowVisibility(row, info);
    for (const auto& [column, info] : columnVisibility) sheet->setColumnVisibility(column, info);
    return true;
}

std::string HideCommand::description() {
    return hideRows ? "Hide " + std::to_string(rows.size()) + " row(s)"
                    : "Hide " + std::to_string(columns.size()) + " column(s)";
}

}  // namespace spreadsheet::history
