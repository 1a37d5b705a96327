#include "spreadsheet/services/data/range_aggregate.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::data {

using core::types::CellAddress;
using core::types::CellValue;

namespace {

// Cells read at a time (whole rows of the block, at least one) where a
// block's cells must be put in row order (the in-memory store hands them
// over column by column) or looked up again.
constexpr uint64_t kChunkCells = 65536;

// Columns a block of a paged table may span to be read column by column
// (each page's cells of them gathered whole, a few pages ahead).
constexpr size_t kFewColumns = 4;

int32_t indexOf(uint64_t value) { return static_cast<int32_t>(std::min<uint64_t>(value, INT32_MAX)); }

// Rows of one column a task of the pool aggregates at least: a page of a
// paged table, some runs of a column in memory.
constexpr uint64_t kPagedTaskRows = storage::paged::kRowsPerPage;
constexpr uint64_t kMemoryTaskRows = 65536;
// Tasks a worker of the pool takes on average, so that one slowed down by
// other work of the machine holds the others up little.
constexpr uint64_t kTasksPerWorker = 2;

using spreadsheet::formula::RunningAggregate;
using storage::paged::NumericCell;

// A table in memory that holds formulas has their results read through the
// sheet, in row order.
bool readsSideBySide(storage::Sheet& sheet) {
    return sheet.isPagedMode() || sheet.getMemoryStats().formulaCount == 0;
}

uint64_t poolWorkers() { return static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

// The cells of a page of a paged column into an aggregate.
void addNumericCells(RunningAggregate& part, uint64_t firstRow, std::span<const NumericCell> cells,
                     const RowTest& takesPart) {
    for (size_t k = 0; k < cells.size(); ++k) {
        const NumericCell& cell = cells[k];
        if (cell.kind == NumericCell::Kind::Empty || (takesPart && !takesPart(firstRow + k))) continue;
        switch (cell.kind) {
            case NumericCell::Kind::Number:
                part.addNumberCell(cell.number);
                break;
            case NumericCell::Kind::Text:
                part.addTextCell(cell.text);
                break;
            default:
                part.add(cell.value);
                break;
        }
    }
}

}  // namespace

bool aggregateColumnSideBySide(storage::Sheet& sheet, uint64_t column, uint64_t firstRow, uint64_t lastRow,
                               const RowTest& takesPart, RunningAggregate& aggregate) {
    if (!readsSideBySide(sheet)) return false;
    const bool paged = sheet.isPagedMode();
    const CellAddress dataEnd = sheet.getDataRange().end;
    if (dataEnd.row.value < 0 || dataEnd.column.value < 0) return true;
    lastRow = std::min(lastRow, static_cast<uint64_t>(dataEnd.row.value));
    if (firstRow > lastRow || column > static_cast<uint64_t>(dataEnd.column.value)) return true;
    // Tasks end where pages (or runs) do, the first and last cut to the
    // rows; a task of several reuses its memory from one to the next.
    const uint64_t unit = paged ? kPagedTaskRows : kMemoryTaskRows;
    const uint64_t units = lastRow / unit - firstRow / unit + 1;
    const uint64_t unitsPerTask = std::max<uint64_t>(1, units / (poolWorkers() * kTasksPerWorker));
    const uint64_t taskRows = unit * unitsPerTask;
    const uint64_t firstTask = firstRow / taskRows;
    const auto tasks = static_cast<size_t>(lastRow / taskRows - firstTask + 1);
    std::vector<RunningAggregate> parts(tasks, RunningAggregate(aggregate.kind()));
    const auto run = [&](size_t i) {
        const uint64_t from = std::max(firstRow, (firstTask + i) * taskRows);
        const uint64_t to = std::min(lastRow, (firstTask + i + 1) * taskRows - 1);
        RunningAggregate& part = parts[i];
        if (paged) {
            sheet.forEachStoredPageOfNumbers(column, from, to,
                                             [&](uint64_t first, uint64_t, std::span<const NumericCell> cells) {
                                                 addNumericCells(part, first, cells, takesPart);
                                             });
            return;
        }
        sheet.forEachStoredValue(column, from, to, [&](uint64_t row, const CellValue& value) {
            if (!takesPart || takesPart(row)) part.add(value);
        });
    };
    // Isolated, so that the caller waiting here takes no other work of the
    // pool, which might wait for what the caller holds.
    tbb::this_task_arena::isolate([&] { utils::parallelFor(size_t{0}, tasks, run); });
    for (const RunningAggregate& part : parts) aggregate.merge(part);
    return true;
}

void forEachBlockValue(storage::Sheet& sheet, const CellBlock& block, const RowTest& takesPart,
                       const std::function<void(const CellValue&)>& visit) {
    const CellAddress dataEnd = sheet.getDataRange().end;
    if (dataEnd.row.value < 0 || dataEnd.column.value < 0) return;
    const uint64_t lastRow = std::min(block.lastRow, static_cast<uint64_t>(dataEnd.row.value));
    const uint64_t lastColumn = std::min(block.lastColumn, static_cast<uint64_t>(dataEnd.column.value));
    if (block.firstRow > lastRow || block.firstColumn > lastColumn) return;
    std::vector<uint64_t> columns;
    for (uint64_t column = block.firstColumn; column <= lastColumn; ++column) columns.push_back(column);

    const auto pass = [&](size_t, uint64_t row, const CellValue& value) {
        if (!takesPart || takesPart(row)) visit(value);
    };
    // A paged table holds no formulas and hands its rows over in order: its
    // values go straight through, of a few columns with only theirs decoded.
    const bool paged = sheet.isPagedMode();
    if (paged && columns.size() <= kFewColumns) {
        sheet.forEachStoredValueOfFewColumns(columns, block.firstRow, lastRow, pass);
        return;
    }
    const bool mayHoldFormulas = !paged && sheet.getMemoryStats().formulaCount != 0;
    if (paged || (columns.size() == 1 && !mayHoldFormulas)) {
        sheet.forEachStoredValueOfColumns(columns, block.firstRow, lastRow, pass);
        return;
    }

    // In memory a chunk of rows is gathered and put in row order; a cell
    // that may hold a formula is read again through the sheet, which gives
    // its result (outside the store's walk, as evaluating reads the store).
    const uint64_t chunkRows = std::max<uint64_t>(1, kChunkCells / columns.size());
    std::vector<std::tuple<uint64_t, size_t, CellValue>> chunk;
    for (uint64_t first = block.firstRow; first <= lastRow;) {
        const uint64_t last = std::min(lastRow, first + chunkRows - 1);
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
        if (last == lastRow) break;
        first = last + 1;
    }
}

CellValue aggregateOver(storage::Sheet& sheet, spreadsheet::formula::AggregateKind kind, std::span<const AggregateSource> sources,
                        const RowTest& takesPart) {
    AggregateRun run(kind, std::vector<AggregateSource>(sources.begin(), sources.end()));
    while (run.step(sheet, takesPart, UINT64_MAX)) {
    }
    return run.result();
}

AggregateRun::AggregateRun(spreadsheet::formula::AggregateKind kind, std::vector<AggregateSource> sources)
    : aggregate_(kind), sources_(std::move(sources)), passes_(aggregate_.needsSecondPass() ? 2 : 1) {
    if (sources_.empty()) pass_ = passes_;
    else if (sources_.front().block) nextRow_ = sources_.front().block->firstRow;
}

bool AggregateRun::step(storage::Sheet& sheet, const RowTest& takesPart, uint64_t rows) {
    if (done()) return false;
    const auto take = [&](const CellValue& value) {
        if (pass_ == 0) aggregate_.add(value);
        else aggregate_.addAgain(value);
    };
    const AggregateSource& source = sources_[source_];
    bool sourceDone = true;
    if (!source.block) {
        take(source.value);
    } else {
        // Rows past the data hold nothing: the block ends with the data.
        const CellBlock& block = *source.block;
        const int32_t dataEnd = sheet.getDataRange().end.row.value;
        const uint64_t lastRow = dataEnd < 0 ? 0 : std::min(block.lastRow, static_cast<uint64_t>(dataEnd));
        if (dataEnd >= 0 && nextRow_ <= lastRow) {
            // One column of an aggregate that parts of it can make is read
            // side by side, as many rows at a time as the pool's workers
            // read together in the time one reads `rows`; anything else in
            // row order.
            const bool sideBySide = pass_ == 0 && block.firstColumn == block.lastColumn &&
                                    RunningAggregate::mergeable(aggregate_.kind()) && readsSideBySide(sheet);
            uint64_t count = std::max<uint64_t>(rows, 1);
            if (sideBySide) count = count > UINT64_MAX / poolWorkers() ? UINT64_MAX : count * poolWorkers();
            const uint64_t sliceLast = lastRow - nextRow_ < count ? lastRow : nextRow_ + count - 1;
            if (!sideBySide ||
                !aggregateColumnSideBySide(sheet, block.firstColumn, nextRow_, sliceLast, takesPart, aggregate_))
                forEachBlockValue(sheet, CellBlock{nextRow_, sliceLast, block.firstColumn, block.lastColumn}, takesPart, take);
            nextRow_ = sliceLast + 1;
            sourceDone = sliceLast == lastRow;
        }
    }
    if (sourceDone) {
        if (++source_ == sources_.size()) {
            source_ = 0;
            ++pass_;
        }
        if (sources_[source_].block) nextRow_ = sources_[source_].block->firstRow;
    }
    return !done();
}

}  // namespace spreadsheet::services::data
