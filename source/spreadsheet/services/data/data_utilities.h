#pragma once
// Bulk row and column operations on one sheet's cells: fills, extending a
// range by copies or a numeric series, splitting and joining columns,
// removing duplicate rows, column statistics and sorting rows by one column.
// They write the sheet directly through its cell storage; nothing here is
// recorded for undo.

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "spreadsheet/core/interfaces/sheet.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::data {

enum class FillDirection { Down = 0, Right = 1 };
// Any value other than Series copies.
enum class ExtendMode : int32_t { Copy = 0, Series = 1 };

struct ColumnStatistics {
    uint64_t rowCount = 0;
    uint64_t emptyCount = 0;
    uint64_t numericCount = 0;
    uint64_t distinctCount = 0;
    double sum = std::numeric_limits<double>::quiet_NaN();
    double sumCopy = std::numeric_limits<double>::quiet_NaN();
    double average = std::numeric_limits<double>::quiet_NaN();
};

class DataOperations {
public:
    // `columnBounds` supplies the column count that bounds the column numbers
    // given to splitColumn and mergeColumns. Both must outlive this object.
    DataOperations(core::interfaces::ICellStorage& storage, storage::Sheet& columnBounds);
    // The sheet's own cell storage, bounded by the sheet's column count.
    explicit DataOperations(storage::Sheet& sheet);
    virtual ~DataOperations() = default;

    // Copies each non-empty cell of the top row into every cell below it.
    virtual void fillDown(const core::types::CellRange& range);
    // Copies each non-empty cell of the left column into every cell right of it.
    virtual void fillRight(const core::types::CellRange& range);
    // Writes `count` cells after the last row (Down) or column (Right) of the
    // range, for each column or row: copies of the last cell, or in Series
    // mode numbers continuing the step of the last two.
    virtual void extendRange(const core::types::CellRange& range, FillDirection direction, uint64_t count,
                             ExtendMode mode);
    // Splits the texts of `sourceColumn` at `delimiter` into the target
    // columns (trimmed; parts past the last target dropped). False, with
    // nothing changed, when there is no target or a column is out of bounds.
    virtual bool splitColumn(uint64_t sourceColumn, const std::string& delimiter,
                             const std::vector<uint64_t>& targetColumns);
    // Joins the non-empty texts of the source columns, row by row, with
    // `separator` into `targetColumn`. False, with nothing changed, when there
    // is no source or a column is out of bounds.
    virtual bool mergeColumns(const std::vector<uint64_t>& sourceColumns, const std::string& separator,
                              uint64_t targetColumn);
    // Keeps the first row of each distinct key (the texts of the key columns
    // inside the range), packed at the top of the range; the number removed.
    virtual uint64_t removeDuplicates(const core::types::CellRange& range, const std::vector<uint64_t>& keyColumns);
    virtual ColumnStatistics getColumnStatistics(uint64_t column);
    // Reorders the rows of the range by their value in `column`; equal keys
    // keep their order, empty keys go last ascending and first descending.
    virtual void sort(const core::types::CellRange& range, uint64_t column, bool ascending);

    // True when a goes before b in the given direction: empties after every
    // value, kinds by their type code, a NaN after every number.
    static bool compareCellValues(const core::types::CellValue& a, const core::types::CellValue& b, bool ascending);

private:
    bool columnInBounds(uint64_t column) const;
    // The sheet when the operations run on its own cell storage: then rows
    // move and columns are rewritten inside the sheet's store in one pass.
    storage::Sheet* ownSheet() const;
    // The sheet whose store can be read directly: the own sheet, its table in memory.
    storage::Sheet* directSheet() const;
    // The cell's value as getCellValue answers it; `empty` tells whether
    // getCell sees the cell empty. Read from `direct`'s store when given.
    core::types::CellValue readCell(storage::Sheet* direct, const core::types::CellAddress& address, bool& empty);
    // Replaces rows [0, lastRow] of the column by the values given for some
    // of them, inside the sheet's store; false, with nothing changed, when
    // that cannot be done (no own sheet, or its table in pages).
    bool replaceColumnInPlace(uint64_t column, int32_t lastRow,
                              const std::vector<std::pair<int32_t, core::types::CellValue>>& values);
    // Runs many writes to the given columns with automatic indexing paused
    // (above the bulk size), marking their indexes out of date afterwards.
    void writeInBulk(const std::set<uint64_t>& columns, uint64_t cells, const std::function<void()>& writes);
    // Rewrites the range's rows so that row (start + i) holds what row
    // order[i] held; rows past order.size() are emptied.
    void moveRows(const core::types::CellRange& range, const std::vector<int32_t>& order);

    core::interfaces::ICellStorage& storage;
    storage::Sheet& columnBounds;
};

}  // namespace spreadsheet::services::data
