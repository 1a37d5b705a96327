#pragma once
// The statistical functions over blocks of a sheet's cells, read where the
// sheet stores them (run by run in memory, page by page in a paged table)
// and aggregated as they go by: a column of any length costs one pass over
// its cells (two for the variance) and no copy of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/running_aggregate.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::data {

// A block of cells; rows and columns 0-based, both ends included.
struct CellBlock {
    uint64_t firstRow = 0;
    uint64_t lastRow = 0;
    uint64_t firstColumn = 0;
    uint64_t lastColumn = 0;
};

// Whether a row takes part (a filter's visible rows); an empty test lets
// every row take part.
using RowTest = std::function<bool(uint64_t row)>;

// Hands `visit` the value of every non-empty cell of the block in the rows
// `takesPart` lets through, row by row and from left to right in a row, each
// as Sheet::getCellValue answers it (a formula cell gives its result). Rows
// and columns past the sheet's data range hold nothing and are not read.
// Nothing may write to the sheet meanwhile; reads may go on beside it. For a
// paged table `visit` may be called on the worker pool's threads, one call
// at a time.
void forEachBlockValue(storage::Sheet& sheet, const CellBlock& block, const RowTest& takesPart,
                       const std::function<void(const core::types::CellValue&)>& visit);

// One argument of an aggregate: a block of cells, or a value of its own.
struct AggregateSource {
    std::optional<CellBlock> block;
    core::types::CellValue value;
};

// The aggregate of the sources' values, taken in the order of the sources
// (the cells of a block as forEachBlockValue hands them): the result the
// function library gives for the same values in one list.
core::types::CellValue aggregateOver(storage::Sheet& sheet, spreadsheet::formula::AggregateKind kind,
                                     std::span<const AggregateSource> sources, const RowTest& takesPart);

}  // namespace spreadsheet::services::data
