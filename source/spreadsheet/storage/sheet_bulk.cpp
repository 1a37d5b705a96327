// The sheet's bulk edits: many rows of values at once, as a bulk import
// writes them, and the reordering and rewriting of whole ranges inside the
// store, each with one round of notices.

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::storage {

void Sheet::setRowValues(int32_t firstColumn, std::span<const SparseStorage::RowValues> rows) {
    size_t width = 0;
    bool rowsValid = true;
    for (const SparseStorage::RowValues& row : rows) {
        width = std::max(width, row.count);
        if (row.row < 0) rowsValid = false;
    }
    auto writeEach = [&] {
        for (const SparseStorage::RowValues& row : rows)
            for (size_t j = 0; j < row.count; ++j)
                setCellValue(CellAddress(row.row, firstColumn + static_cast<int32_t>(j)), row.values[j]);
    };
    if (width == 0) return;
    // The same columns the single write accepts: none beyond ZZ.
    const bool columnsValid = firstColumn >= 0 && static_cast<uint64_t>(firstColumn) + width <= kMaxColumns;
    // Someone to tell about each change, or an address the single write must
    // refuse: every value goes through setCellValue.
    const bool notices = (indexManager && autoIndexing) || formatRulesSet();
    if (activePagedStore() || notices || !rowsValid || !columnsValid) {
        writeEach();
        return;
    }
    std::vector<int32_t> physical(width);
    for (size_t j = 0; j < width; ++j)
        physical[j] = static_cast<int32_t>(physicalColumn(static_cast<uint64_t>(firstColumn) + j));
    std::vector<int32_t> sorted = physical;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        // Two columns shown from one stored column: order matters, go one by one.
        writeEach();
        return;
    }
    // A value written over a formula replaces the formula, which the store
    // leaves to the single write.
    std::vector<std::pair<size_t, size_t>> formulaCells;
    storage.setRows(physical, rows, formulaCells);
    formulaResults.clear();
    for (auto [k, j] : formulaCells)
        setCellValue(CellAddress(rows[k].row, firstColumn + static_cast<int32_t>(j)), rows[k].values[j]);
}

Result<void> Sheet::setCellValues(std::span<const std::pair<CellAddress, CellValue>> cells) {
    for (const auto& [address, value] : cells) {
        if (!isValidAddress(address)) {
            return Result<void>::err("Invalid cell address: row=" + std::to_string(address.row.value) +
                                     ", col=" + std::to_string(address.column.value));
        }
    }
    std::set<uint64_t> changedColumns;
    auto noteChange = [&](const CellAddress& address, const CellValue& before, const CellValue& value) {
        if (before == value) return;
        notifyCellChanged(address, before, value);
        changedColumns.insert(static_cast<uint64_t>(toPhysical(address).column.value));
    };
    if (paged::PagedStorage* store = activePagedStore()) {
        // A page at a time, each page changed read and written once. The
        // values are copied only where a column is shown elsewhere than
        // where it is stored.
        const bool moved = std::any_of(cells.begin(), cells.end(),
                                       [&](const auto& cell) { return toPhysical(cell.first) != cell.first; });
        std::vector<std::pair<CellAddress, CellValue>> physical;
        if (moved) {
            physical.reserve(cells.size());
            for (const auto& [address, value] : cells) physical.emplace_back(toPhysical(address), value);
        }
        // The values written over are read only for the indexes to keep;
        // else each written cell is told of as changed (what else listens
        // looks at the cell alone).
        const bool befores = indexManager && indexManager->keepsCellValueChanges();
        const std::vector<CellValue> before = store->setCellValues(
            moved ? std::span<const std::pair<CellAddress, CellValue>>(physical) : cells, befores);
        for (size_t i = 0; i < cells.size(); ++i) {
            if (befores) {
                noteChange(cells[i].first, before[i], cells[i].second);
            } else {
                notifyCellChanged(cells[i].first, before[i], cells[i].second);
                changedColumns.insert(static_cast<uint64_t>(toPhysical(cells[i].first).column.value));
            }
        }
    } else if (!emptyStoredCells(cells, noteChange)) {
        for (const auto& [address, value] : cells) noteChange(address, storeValue(address, value), value);
    }
    if (indexManager)
        for (uint64_t column : changedColumns) indexManager->markDirty(column);
    return Result<void>::ok();
}

bool Sheet::emptyStoredCells(std::span<const std::pair<CellAddress, CellValue>> cells,
                             const std::function<void(const CellAddress&, const CellValue&, const CellValue&)>& noteChange) {
    if (cells.size() < 2 ||
        !std::all_of(cells.begin(), cells.end(), [](const auto& cell) { return cell.second.isEmpty(); }))
        return false;
    // Each cell once, so that taking every cell's value first and removing
    // them all afterwards leaves what writing them in turn leaves.
    std::vector<CellAddress> physical;
    physical.reserve(cells.size());
    for (const auto& cell : cells) physical.push_back(toPhysical(cell.first));
    // Repeats stand side by side in the removal's order; a column's cells
    // come in that order most often, and are not copied to be sorted.
    std::vector<CellAddress> sorted;
    const std::vector<CellAddress>* ordered = &physical;
    if (!std::is_sorted(physical.begin(), physical.end(), SparseStorage::inColumnOrder)) {
        sorted = physical;
        std::sort(sorted.begin(), sorted.end(), SparseStorage::inColumnOrder);
        ordered = &sorted;
    }
    if (std::adjacent_find(ordered->begin(), ordered->end()) != ordered->end()) return false;
    // A cell holding a formula keeps its style when emptied: written alone.
    std::vector<CellAddress> removed;
    std::vector<std::pair<size_t, CellValue>> changed;
    removed.reserve(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        const CellAddress& address = cells[i].first;
        std::optional<OptimizedCell> stored = storage.getCell(physical[i]);
        if (!stored) continue;
        if (stored->formulaId != 0) {
            noteChange(address, storeValue(address, CellValue()), CellValue());
            continue;
        }
        CellValue before = currentValueOf(*stored, address);
        removed.push_back(physical[i]);
        formulaResults.cellChanged(address);
        if (!before.isEmpty()) changed.emplace_back(i, std::move(before));
    }
    storage.removeCells(std::move(removed));
    for (const auto& [i, before] : changed) noteChange(cells[i].first, before, CellValue());
    return true;
}

std::vector<CellValue> Sheet::getCellValues(std::span<const CellAddress> cells) {
    if (paged::PagedStorage* store = activePagedStore()) {
        std::vector<CellAddress> physical;
        physical.reserve(cells.size());
        for (const CellAddress& address : cells) physical.push_back(toPhysical(address));
        return store->getCellValues(physical);
    }
    std::vector<CellValue> values;
    values.reserve(cells.size());
    for (const CellAddress& address : cells) values.push_back(getCellValue(address));
    return values;
}

void Sheet::noteBulkChange(const CellRange& range, std::span<const int32_t> physical) {
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    // Cells moved or changed under formulas that read them: no kept result holds.
    formulaResults.clear();
    if (indexManager)
        for (int32_t column : physical) indexManager->markDirty(static_cast<uint64_t>(column));
    if (conditionalFormatting) conditionalFormatting->onRangeChanged(range);
}

bool Sheet::permuteRangeRows(const CellRange& range, std::span<const int32_t> sources) {
    if (activePagedStore() || range.start.row.value < 0 || range.start.column.value < 0) return false;
    if (range.end.row.value < range.start.row.value || range.end.column.value < range.start.column.value) return true;
    // Columns past the last stored one hold nothing to move.
    const auto lastColumn = static_cast<int32_t>(std::min<int64_t>(
        range.end.column.value, std::max<int64_t>(kMaxColumns - 1, static_cast<int64_t>(storage.getBounds().second))));
    std::vector<int32_t> physical;
    for (int32_t c = range.start.column.value; c <= lastColumn; ++c)
        physical.push_back(static_cast<int32_t>(physicalColumn(static_cast<uint64_t>(c))));
    storage.permuteRows(physical, range.start.row.value, range.end.row.value, sources);
    noteBulkChange(range, physical);
    return true;
}

bool Sheet::replaceColumnValues(uint64_t column, int32_t firstRow, int32_t lastRow,
                                std::span<const std::pair<int32_t, CellValue>> values) {
    if (activePagedStore() || firstRow < 0) return false;
    int32_t previous = firstRow - 1;
    for (const auto& [row, value] : values) {
        if (row <= previous || row > lastRow) throw std::invalid_argument("rows must ascend inside the span");
        previous = row;
    }
    if (lastRow < firstRow) return true;
    const auto stored = static_cast<int32_t>(physicalColumn(column));
    storage.removeRange(CellRange(CellAddress(firstRow, stored), CellAddress(lastRow, stored)));
    std::vector<SparseStorage::RowValues> rows;
    rows.reserve(values.size());
    for (const auto& [row, value] : values) rows.push_back({row, &value, 1});
    // The span was just emptied, so no formula is left for the store to leave alone.
    std::vector<std::pair<size_t, size_t>> formulaCells;
    const int32_t columns[] = {stored};
    storage.setRows(columns, rows, formulaCells);
    const auto logical = static_cast<int32_t>(column);
    noteBulkChange(CellRange(CellAddress(firstRow, logical), CellAddress(lastRow, logical)), columns);
    return true;
}

}  // namespace spreadsheet::storage
