// The sheet's batch write: many rows of values at once, as a bulk import
// writes them.

#include <algorithm>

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
    const bool notices = (indexManager && autoIndexing) ||
                         (conditionalFormatting && !conditionalFormatting->getAllRules().empty());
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

}  // namespace spreadsheet::storage
