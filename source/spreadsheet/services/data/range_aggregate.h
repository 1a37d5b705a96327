#pragma once
// The statistical functions over blocks of a sheet's cells, read where the
// sheet stores them (run by run in memory, page by page in a paged table)
// and aggregated as they go by: a column of any length costs one pass over
// its cells (two for the variance) and no copy of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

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

// The first pass of a mergeable aggregate (RunningAggregate::mergeable)
// over one column's cells in the rows [firstRow, lastRow] `takesPart` lets
// through, as forEachBlockValue would hand them: the rows are read in blocks
// side by side on the worker pool (a paged table's pages with no value made
// of a number or a text), each block aggregated apart and the blocks merged
// in row order into `aggregate`, which the result then equals that of one
// pass. `takesPart` is called from the pool's threads. False, reading
// nothing, for a table in memory that holds formulas (their results are
// read through the sheet, in row order). Nothing may write to the sheet
// meanwhile.
bool aggregateColumnSideBySide(storage::Sheet& sheet, uint64_t column, uint64_t firstRow, uint64_t lastRow,
                               const RowTest& takesPart, spreadsheet::formula::RunningAggregate& aggregate);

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

// aggregateOver a slice of rows at a time, so that a caller reading beside
// writers can let them in between two steps. Every step must see the sheet
// and the row test as the first one did: after a change the run is worth
// nothing and a new one starts.
class AggregateRun {
public:
    AggregateRun(spreadsheet::formula::AggregateKind kind, std::vector<AggregateSource> sources);

    // Reads the next slice: at most `rows` rows of a block (at least one), or
    // a source's own value. False once both passes are over.
    bool step(storage::Sheet& sheet, const RowTest& takesPart, uint64_t rows);
    bool done() const { return pass_ >= passes_; }
    core::types::CellValue result() const { return aggregate_.result(); }

private:
    spreadsheet::formula::RunningAggregate aggregate_;
    std::vector<AggregateSource> sources_;
    int passes_ = 1;
    int pass_ = 0;
    size_t source_ = 0;
    uint64_t nextRow_ = 0;  // in the current block
};

}  // namespace spreadsheet::services::data
