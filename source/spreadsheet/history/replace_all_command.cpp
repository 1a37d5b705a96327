// Replace-all's command: cells captured and written a block of rows at a
// time, and put back in one batch.

#include "spreadsheet/history/replace_all_command.h"

#include <algorithm>
#include <span>
#include <utility>

#include "spreadsheet/history/command_support.h"
#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_storage.h"

namespace spreadsheet::history {

namespace {

// Rows per block: ten pages of a paged table, well inside its page cache.
constexpr int32_t kBlockRows = 100000;
// Rows per block of a paged table written with readers let in between
// blocks: each page is read and written whole, so a block is a few dozen of
// them, whatever the number of cells in it (a hold of a few tens of
// milliseconds, written side by side).
constexpr int32_t kPagedBlockRows = 32 * storage::paged::kRowsPerPage;
// At most this many cells a block.
constexpr size_t kBlockCells = 32768;

}  // namespace

ReplaceAllCommand::ReplaceAllCommand(SheetPtr sheet, std::vector<CellAddress> addresses, std::string search,
                                     std::string replacement, bool caseSensitive)
    : sheet(std::move(sheet)), addresses(std::move(addresses)), search(std::move(search)),
      replacement(std::move(replacement)), caseSensitive(caseSensitive) {
    for (size_t i = 1; i < this->addresses.size() && inRowOrder; ++i) {
        const CellAddress& a = this->addresses[i - 1];
        const CellAddress& b = this->addresses[i];
        inRowOrder = a.row.value < b.row.value || (a.row.value == b.row.value && a.column.value < b.column.value);
    }
}

bool ReplaceAllCommand::execute() {
    std::vector<size_t> positions;
    // A refused address leaves every cell as it was; a write that raises
    // puts back the cells written before it.
    const bool done = applyOrRestore(
        [&] {
            for (size_t first = 0; first < addresses.size();) {
                if (first > 0 && betweenBlocks) betweenBlocks(double(first) / double(addresses.size()));
                const size_t last = blockEnd(first);
                if (!replaceBlock(first, last, positions)) return false;
                first = last;
            }
            return true;
        },
        [&] { restore(positions); });
    if (!done) return false;
    changed = std::move(positions);
    executed = true;
    return true;
}

storage::paged::PagedStorage* ReplaceAllCommand::pagesReadInBatches() const {
    storage::paged::PagedStorage* store = sheet->isPagedMode() ? sheet->getPagedStorage() : nullptr;
    if (!store || !store->isOpen() || sheet->isColumnOrderActive()) return nullptr;
    return store;
}

void ReplaceAllCommand::captureNow() {
    capture(addresses.size());
    if (storage::paged::PagedStorage* store = pagesReadInBatches()) store->forgetMetaBeforeWrites();
}

size_t ReplaceAllCommand::blockEnd(size_t first, const std::vector<size_t>& order) const {
    const size_t size = order.empty() ? addresses.size() : order.size();
    auto rowAt = [&](size_t i) { return int64_t{addresses[order.empty() ? i : order[i]].row.value}; };
    // Cells in any other order, or one cell twice, are captured all before
    // any is written, and written in one batch.
    if (!inRowOrder) return size;
    // Unless someone waits between blocks, captured cells (a redo, an undo)
    // are written in one batch, and so are pages read and written in
    // batches, which are read once for each anyway.
    const bool paged = pagesReadInBatches() != nullptr;
    if (!betweenBlocks && (paged || capturedValues.size() == addresses.size())) return size;
    const int64_t rows = paged ? kPagedBlockRows : kBlockRows;
    const int64_t end = (rowAt(first) / rows + 1) * rows;
    // In memory, with readers let in between blocks, a block is a range
    // write's: its work, stretched on a busy machine, is what they wait for.
    const size_t mostCells = paged ? kBlockCells : static_cast<size_t>(RangeSnapshot::kMemoryBlockCells);
    size_t last = first + 1;
    // A block ends with a row's last cell: a reader let in between two
    // blocks sees each row whole.
    while (last < size && rowAt(last) < end &&
           (!betweenBlocks || last - first < mostCells || rowAt(last) == rowAt(last - 1)))
        ++last;
    return last;
}

bool ReplaceAllCommand::replaceBlock(size_t first, size_t last, std::vector<size_t>& positions) {
    capture(last);
    // The new values, as the column's typing stores them.
    std::vector<std::pair<CellAddress, CellValue>> writes;
    std::vector<size_t> written;
    for (size_t i = first; i < last; ++i) {
        const CellValue& value = capturedValues[i];
        if (value.isEmpty()) continue;
        const std::string before = value.toString();
        std::string after = replaceText(before, search, replacement, caseSensitive);
        if (after == before) continue;
        writes.emplace_back(addresses[i], sheet->convertForColumn(addresses[i], CellValue::fromText(std::move(after))));
        written.push_back(i);
    }
    try {
        if (!sheet->setCellValues(writes).isOk()) return false;
    } catch (...) {
        // Part of the block may be written (a paged table writes the pages
        // it can): all of it is put back.
        positions.insert(positions.end(), written.begin(), written.end());
        throw;
    }
    positions.insert(positions.end(), written.begin(), written.end());
    return true;
}

void ReplaceAllCommand::captureNow(std::vector<CellValue> values) {
    if (!pagesReadInBatches() || !capturedValues.empty() || values.size() != addresses.size()) return captureNow();
    for (size_t i = 0; i < values.size(); ++i)
        keepCaptured(CellSnapshot{Cell::fromValue(std::move(values[i])), sheet->getFormula(addresses[i])});
    pagesReadInBatches()->forgetMetaBeforeWrites();
}

void ReplaceAllCommand::keepCaptured(CellSnapshot snapshot) {
    if (!snapshot.formula.empty() || !(snapshot.record.style == core::CellStyle()))
        capturedRecords.emplace(capturedValues.size(), snapshot);
    capturedValues.push_back(std::move(snapshot.record.value));
}

void ReplaceAllCommand::capture(size_t last) {
    const size_t first = capturedValues.size();
    if (first >= last) return;
    if (pagesReadInBatches()) {
        // As captureCell answers for a cell of pages, a page at a time.
        std::vector<CellValue> values = sheet->getCellValues(std::span(addresses).subspan(first, last - first));
        for (size_t i = first; i < last; ++i) {
            CellValue& value = values[i - first];
            keepCaptured(CellSnapshot{value.isEmpty() ? Cell() : Cell::fromValue(std::move(value)), sheet->getFormula(addresses[i])});
        }
        return;
    }
    for (size_t i = first; i < last; ++i) keepCaptured(captureCell(*sheet, addresses[i]));
}

bool ReplaceAllCommand::undo() {
    restore(changed);
    return true;
}

void ReplaceAllCommand::restore(const std::vector<size_t>& indices) {
    // The replace wrote values only: a plain cell gets its old value back in
    // a batch, a block of rows at a time when someone waits between blocks.
    // A formula, or a style that an emptied cell lost, is put back cell by
    // cell, with its block.
    std::vector<std::pair<CellAddress, CellValue>> values;
    std::vector<size_t> whole;
    // As in the batch, the indexes are only marked out of date.
    IndexingPause pause(*sheet, std::any_of(indices.begin(), indices.end(),
                                            [&](size_t i) { return capturedRecords.contains(i); }),
                        false);
    for (size_t first = 0; first < indices.size();) {
        if (first > 0 && betweenBlocks) betweenBlocks(double(first) / double(indices.size()));
        const size_t last = blockEnd(first, indices);
        values.clear();
        whole.clear();
        for (size_t k = first; k < last; ++k) {
            const size_t i = indices[k];
            if (capturedRecords.contains(i)) {
                whole.push_back(i);
            } else {
                values.emplace_back(addresses[i], capturedValues[i]);
            }
        }
        sheet->setCellValues(values);
        for (size_t i : whole) restoreCell(*sheet, addresses[i], capturedRecords.at(i));
        first = last;
    }
}

std::optional<std::set<uint64_t>> ReplaceAllCommand::cellColumns() { return columnsOfCells(addresses); }

std::string ReplaceAllCommand::description() {
    return "Replace '" + search + "' with '" + replacement + "' (" + std::to_string(addresses.size()) + " cells)";
}

}  // namespace spreadsheet::history
