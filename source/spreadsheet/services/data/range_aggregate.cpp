#include "spreadsheet/services/data/range_aggregate.h"

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "spreadsheet/formula/operand_numbers.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::data {

using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;

namespace {

// Rows read at a time where a block's cells must be put in row order (the
// in-memory store hands them over column by column) or looked up again.
constexpr uint64_t kChunkRows = 4096;

int32_t indexOf(uint64_t value) { return static_cast<int32_t>(std::min<uint64_t>(value, INT32_MAX)); }

// The part of a block inside the sheet's data range, with its columns;
// nothing when the block lies wholly outside.
std::optional<CellBlock> withinData(storage::Sheet& sheet, const CellBlock& block, std::vector<uint64_t>& columns) {
    const CellAddress dataEnd = sheet.getDataRange().end;
    if (dataEnd.row.value < 0 || dataEnd.column.value < 0) return std::nullopt;
    CellBlock inside = block;
    inside.lastRow = std::min(block.lastRow, static_cast<uint64_t>(dataEnd.row.value));
    inside.lastColumn = std::min(block.lastColumn, static_cast<uint64_t>(dataEnd.column.value));
    if (inside.firstRow > inside.lastRow || inside.firstColumn > inside.lastColumn) return std::nullopt;
    columns.clear();
    for (uint64_t column = inside.firstColumn; column <= inside.lastColumn; ++column) columns.push_back(column);
    return inside;
}

// The cells of one page's rows of a block, read as an aggregate takes them.
struct ReadSpan {
    uint64_t firstRow = 0;
    uint64_t lastRow = 0;
    uint64_t filled = 0;          // values that are not empty
    std::vector<double> numbers;  // the numbers among them, in order
};

// Reads a paged table's block a page at a time on the task pool's workers
// (decoding the pages is the cost of a long column) and hands the pages'
// values to `take` one page after another in row order, so that what is
// added up is added in the order a single reader would add it. A page on its
// way holds its numbers only: memory stays a few pages' worth.
void readPagedBlock(storage::Sheet& sheet, const CellBlock& block, const std::vector<uint64_t>& columns,
                    const RowTest& takesPart, bool numbers, const std::function<void(const ReadSpan&)>& take) {
    constexpr auto kPageRows = static_cast<uint64_t>(storage::paged::kRowsPerPage);
    std::vector<ReadSpan> slots(static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())) + 2);
    uint64_t next = block.firstRow;
    size_t taken = 0;
    tbb::parallel_pipeline(
        slots.size(),
        tbb::make_filter<void, ReadSpan*>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& control) -> ReadSpan* {
                                              if (next > block.lastRow) {
                                                  control.stop();
                                                  return nullptr;
                                              }
                                              // At most slots.size() pages are on their way: this
                                              // slot's earlier page has been taken.
                                              ReadSpan& span = slots[taken++ % slots.size()];
                                              span.firstRow = next;
                                              span.lastRow = std::min(block.lastRow, (next / kPageRows + 1) * kPageRows - 1);
                                              next = span.lastRow + 1;
                                              return &span;
                                          }) &
            tbb::make_filter<ReadSpan*, ReadSpan*>(
                tbb::filter_mode::parallel,
                [&](ReadSpan* span) {
                    span->filled = 0;
                    span->numbers.clear();
                    sheet.forEachStoredValueOfColumns(columns, span->firstRow, span->lastRow,
                                                      [&](size_t, uint64_t row, const CellValue& value) {
                                                          if (takesPart && !takesPart(row)) return;
                                                          if (value.type() != CellType::Empty) ++span->filled;
                                                          if (!numbers) return;
                                                          if (std::optional<double> x = formula::argumentNumber(value))
                                                              span->numbers.push_back(*x);
                                                      });
                    return span;
                }) &
            tbb::make_filter<ReadSpan*, void>(tbb::filter_mode::serial_in_order,
                                              [&](ReadSpan* span) { take(*span); }));
}

}  // namespace

void forEachBlockValue(storage::Sheet& sheet, const CellBlock& block, const RowTest& takesPart,
                       const std::function<void(const CellValue&)>& visit) {
    std::vector<uint64_t> columns;
    std::optional<CellBlock> inside = withinData(sheet, block, columns);
    if (!inside) return;

    // A paged table holds no formulas and hands its rows over whole, in
    // order: its values go straight through, without a copy.
    const bool paged = sheet.isPagedMode();
    const bool mayHoldFormulas = !paged && sheet.getMemoryStats().formulaCount != 0;
    if (paged || (columns.size() == 1 && !mayHoldFormulas)) {
        sheet.forEachStoredValueOfColumns(columns, inside->firstRow, inside->lastRow,
                                          [&](size_t, uint64_t row, const CellValue& value) {
                                              if (!takesPart || takesPart(row)) visit(value);
                                          });
        return;
    }

    // In memory a chunk of rows is gathered and put in row order; a cell
    // that may hold a formula is read again through the sheet, which gives
    // its result (outside the store's walk, as evaluating reads the store).
    std::vector<std::tuple<uint64_t, size_t, CellValue>> chunk;
    for (uint64_t first = inside->firstRow; first <= inside->lastRow;) {
        const uint64_t last = std::min(inside->lastRow, first + kChunkRows - 1);
        chunk.clear();
        sheet.forEachStoredValueOfColumns(columns, first, last, [&](size_t which, uint64_t row, const CellValue& value) {
            if (!takesPart || takesPart(row)) chunk.emplace_back(row, which, value);
        });
        std::stable_sort(chunk.begin(), chunk.end(),
                         [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        for (const auto& [row, which, value] : chunk) {
            if (mayHoldFormulas)
                visit(sheet.getCellValue(CellAddress(indexOf(row), indexOf(columns[which]))));
            else
                visit(value);
        }
        if (last == inside->lastRow) break;
        first = last + 1;
    }
}

CellValue aggregateOver(storage::Sheet& sheet, spreadsheet::formula::AggregateKind kind,
                        std::span<const AggregateSource> sources, const RowTest& takesPart) {
    spreadsheet::formula::RunningAggregate aggregate(kind);
    const bool paged = sheet.isPagedMode();
    std::vector<uint64_t> columns;
    auto pass = [&](bool again) {
        for (const AggregateSource& source : sources) {
            if (!source.block) {
                again ? aggregate.addAgain(source.value) : aggregate.add(source.value);
                continue;
            }
            if (!paged) {
                forEachBlockValue(sheet, *source.block, takesPart, [&](const CellValue& value) {
                    again ? aggregate.addAgain(value) : aggregate.add(value);
                });
                continue;
            }
            std::optional<CellBlock> inside = withinData(sheet, *source.block, columns);
            if (!inside) continue;
            readPagedBlock(sheet, *inside, columns, takesPart, aggregate.readsNumbers(), [&](const ReadSpan& span) {
                again ? aggregate.addAgainRead(span.numbers) : aggregate.addRead(span.filled, span.numbers);
            });
        }
    };
    pass(false);
    if (aggregate.needsSecondPass()) pass(true);
    return aggregate.result();
}

}  // namespace spreadsheet::services::data
