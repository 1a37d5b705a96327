// Range snapshots taken and put back a block of rows at a time, and the
// copies of source cells the fills write block by block.

#include "spreadsheet/history/range_snapshot.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <unordered_set>

#include "spreadsheet/history/command_support.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/page_cache.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::history {

namespace {

int64_t widthOf(const CellRange& range) { return int64_t{range.end.column.value} - range.start.column.value + 1; }

// The rows of `range` cut into blocks of about `cells` cells; on a paged
// table a block ends where a page does (pages of the store as it was
// written, kRowsPerPage rows each), so that a page is read and written once
// for a whole block where a page's rows are few cells.
std::vector<RowBlock> cutRows(const CellRange& range, bool paged, int64_t cells, int64_t pages = 1) {
    constexpr int64_t kPage = storage::paged::kRowsPerPage;
    int64_t rows = std::max<int64_t>(1, cells / std::max<int64_t>(1, widthOf(range)));
    // At most a page (or the pages asked for, worked on side by side): a
    // page read from its file, taken and written again is as long as readers
    // should wait.
    if (paged && rows >= kPage) rows = kPage * pages;
    std::vector<RowBlock> blocks;
    for (int64_t first = range.start.row.value; first <= range.end.row.value;) {
        int64_t last = first + rows - 1;
        if (paged) {
            const int64_t pageEnd = (first / kPage + std::max<int64_t>(1, rows / kPage)) * kPage - 1;
            last = rows >= kPage ? pageEnd : std::min(last, (first / kPage + 1) * kPage - 1);
        }
        last = std::min<int64_t>(last, range.end.row.value);
        blocks.push_back({static_cast<int32_t>(first), static_cast<int32_t>(last)});
        first = last + 1;
    }
    return blocks;
}

// Writes a block of a paged table in one batch: `values` row-major over the
// block, an Empty one emptying its cell. Cells past the store's rows or
// columns hold nothing: they are left alone when emptied, so that emptying
// never grows the table.
bool writePagedBlock(storage::Sheet& sheet, const CellRange& block, const std::vector<CellValue>& values,
                     const std::function<bool(int32_t row)>& rowWritten = {}) {
    storage::paged::PagedStorage* store = sheet.getPagedStorage();
    const int32_t rows = store->getRowCount();
    const int32_t columns = store->getColumnCount();
    std::vector<std::pair<CellAddress, CellValue>> writes;
    writes.reserve(values.size());
    size_t i = 0;
    for (int32_t row = block.start.row.value; row <= block.end.row.value; ++row) {
        if (rowWritten && !rowWritten(row)) {
            i += static_cast<size_t>(widthOf(block));
            continue;
        }
        for (int32_t column = block.start.column.value; column <= block.end.column.value; ++column, ++i) {
            const CellValue& value = values[i];
            if (value.isEmpty() &&
                (row >= rows || sheet.storedColumnOf(static_cast<uint64_t>(column)) >= static_cast<uint64_t>(columns)))
                continue;
            writes.emplace_back(CellAddress(row, column), value);
        }
    }
    return sheet.setCellValues(writes).isOk();
}

// Whether a stored entry holds more than a value (a style, metadata or a
// formula): writing a value alone over it would keep those.
bool holdsMoreThanAValue(const storage::OptimizedCell& entry) {
    return entry.styleId != 0 || entry.metadataId != 0 || entry.formulaId != 0;
}

// Empties the cells of a block of a table in memory for which `needs` says
// so (given the address and its stored entry), whole: value, style and
// formula. The block's cells are emptied in one step when all of them need
// it; else one by one, so that the cells written again afterwards keep
// their place in the store (emptying and filling a long column's cells
// again costs far more than writing over them).
void emptyWhereNeeded(storage::Sheet& sheet, const CellRange& block,
                      const std::function<bool(const CellAddress&, const storage::OptimizedCell&)>& needs) {
    std::vector<CellAddress> emptied;
    size_t stored = 0;
    sheet.forEachStoredAddress(block, [&](const CellAddress& address) {
        std::optional<storage::OptimizedCell> entry = sheet.getStoredCell(address);
        if (!entry) return 0;
        ++stored;
        if (needs(address, *entry)) emptied.push_back(address);
        return 0;
    });
    if (emptied.empty()) return;
    if (emptied.size() == stored) {
        sheet.clearRange(block);
        return;
    }
    for (const CellAddress& address : emptied) sheet.clearCell(address);
}

// Where `address` lies in the block, row-major.
size_t offsetIn(const CellRange& block, const CellAddress& address) {
    return static_cast<size_t>(int64_t{address.row.value - block.start.row.value} * widthOf(block) +
                               (address.column.value - block.start.column.value));
}

}  // namespace

bool forEachBlock(size_t count, size_t most, const core::interfaces::ICommand::BetweenSlices& breaks,
                  const std::function<bool(size_t block)>& work) {
    return forEachBlockPaced(count, most, breaks, [&](size_t first, size_t end) {
        for (size_t block = first; block < end; ++block)
            if (!work(block)) return false;
        return true;
    });
}

namespace {
std::atomic<size_t> g_blocksTogetherBound{0};
}  // namespace

size_t boundBlocksTogether(size_t most) { return g_blocksTogetherBound.exchange(most); }

bool forEachBlockPaced(size_t count, size_t most, const core::interfaces::ICommand::BetweenSlices& breaks,
                       const std::function<bool(size_t first, size_t end)>& work) {
    using Clock = std::chrono::steady_clock;
    if (const size_t bound = g_blocksTogetherBound.load(); bound > 0) most = std::min(most, bound);
    size_t together = 1;
    for (size_t first = 0; first < count;) {
        if (first > 0 && breaks) breaks(static_cast<double>(first) / static_cast<double>(count));
        const size_t end = first + std::min(together, count - first);
        const auto start = Clock::now();
        {
            // With breaks the table is whole as each slice starts: its pages
            // may be made while readers read (utils::WriterAside).
            const utils::WriterAside::Slice slice(static_cast<bool>(breaks));
            if (!work(first, end)) return false;
        }
        const auto spent = Clock::now() - start;
        if (spent < kSliceAim / 2) together = std::min(together * 2, std::max<size_t>(most, 1));
        // A slow slice (a busy machine) is cut at once to what fits the aim.
        else if (spent > kSliceAim * 2)
            together = std::max<size_t>(
                1, static_cast<size_t>(static_cast<double>(together) *
                                       (kSliceAim / std::chrono::duration<double, std::milli>(spent))));
        first = end;
    }
    return true;
}

bool cellsInPages(storage::Sheet& sheet) {
    storage::paged::PagedStorage* store = sheet.isPagedMode() ? sheet.getPagedStorage() : nullptr;
    return store && store->isOpen();
}

// ---- RangeSnapshot ----

int64_t RangeSnapshot::columnBlockPages() {
    const auto pace = storage::Sheet::pagedRewritePace();
    if (pace.count() <= 0) return kColumnBlockPages;
    const auto fit = std::chrono::duration_cast<std::chrono::nanoseconds>(2 * kSliceAim) / pace;
    return std::clamp<int64_t>(fit, 1, kColumnBlockPages);
}

size_t RangeSnapshot::blocksTogether(storage::Sheet& sheet) { return cellsInPages(sheet) ? 1 : kMemoryBlocksTogether; }

const std::vector<RowBlock>& RangeSnapshot::blocks(storage::Sheet& sheet) {
    if (!blocksDecided) {
        const bool paged = cellsInPages(sheet);
        // By columns: as many pages of all columns together as one column's
        // block has.
        const int64_t columnPages = paged && writesByColumns ? columnBlockPages() : kColumnBlockPages;
        const int64_t pages = std::max<int64_t>(1, columnPages / widthOf(area));
        rowBlocks = writesByColumns && paged
                        ? cutRows(area, paged, pages * storage::paged::kRowsPerPage * widthOf(area), pages)
                        : cutRows(area, paged, paged ? kBlockCells : kMemoryBlockCells);
        blocksDecided = true;
    }
    return rowBlocks;
}

CellRange RangeSnapshot::blockRange(size_t block) const {
    const RowBlock& rows = rowBlocks[block];
    return CellRange(CellAddress(rows.first, area.start.column.value), CellAddress(rows.last, area.end.column.value));
}

bool RangeSnapshot::rowWritten(int32_t row) const {
    if (rowRuns.empty()) return true;
    auto run = std::upper_bound(rowRuns.begin(), rowRuns.end(), row,
                                [](int32_t r, const RowBlock& block) { return r < block.first; });
    return run != rowRuns.begin() && row <= std::prev(run)->last;
}

void RangeSnapshot::addPlain(Taken& cells, const CellRange& block, const CellAddress& address,
                             const CellValue& value) const {
    addAddress(cells, block, address);
    storage::paged::appendCellRecord(cells.plain, value);
}

void RangeSnapshot::addAddress(Taken& cells, const CellRange& block, const CellAddress& address) const {
    storage::paged::ByteWriter out(cells.plain);
    if (cells.plainCount == 0) cells.lastRow = block.start.row.value;
    const int32_t column = address.column.value - area.start.column.value;
    const bool newColumn = column != cells.lastColumn;
    out.varint(storage::paged::zigzag(int64_t{address.row.value} - cells.lastRow) << 1 | (newColumn ? 1 : 0));
    if (newColumn) out.varint(static_cast<uint64_t>(column));
    cells.lastRow = address.row.value;
    cells.lastColumn = column;
    ++cells.plainCount;
}

std::string_view RangeSnapshot::plainBytes(size_t block, std::string& loaded) const {
    const Taken& cells = taken[block];
    if (!cells.kept) return cells.plain;
    keptFile->get(*cells.kept, loaded);
    return loaded;
}

void RangeSnapshot::putOutOfMemory(Taken& cells) {
    if (cells.plain.empty()) return;
    if (!keptFileTried) {
        keptFileTried = true;
        // Where the paged stores live; a folder that cannot be used leaves
        // the records in memory.
        std::filesystem::path folder;
        try {
            folder = storage::paged::defaultPagedBaseFolder();
        } catch (const std::exception&) {
        }
        keptFile = storage::paged::KeptBytesFile::open(folder);
    }
    if (!keptFile) return;
    cells.kept = keptFile->put(std::move(cells.plain));
    std::string().swap(cells.plain);
}

void RangeSnapshot::forEachPlain(
    size_t block, const std::function<void(const CellAddress&, storage::paged::ByteReader& in)>& visit) const {
    std::string loaded;
    forEachPlainIn(block, plainBytes(block, loaded), visit);
}

void RangeSnapshot::forEachPlainIn(
    size_t block, std::string_view bytes,
    const std::function<void(const CellAddress&, storage::paged::ByteReader& in)>& visit) const {
    const Taken& cells = taken[block];
    int32_t row = blockRange(block).start.row.value;
    int32_t column = -1;
    storage::paged::ByteReader in(bytes, "Invalid undo record");
    for (size_t i = 0; i < cells.plainCount; ++i) {
        const uint64_t place = in.varint();
        row += static_cast<int32_t>(storage::paged::unzigzag(place >> 1));
        if (place & 1) column = static_cast<int32_t>(in.varint());
        visit(CellAddress(row, area.start.column.value + column), in);
    }
}

std::vector<std::pair<CellAddress, CellValue>> RangeSnapshot::plainCells(size_t block) const {
    std::vector<std::pair<CellAddress, CellValue>> values;
    values.reserve(taken[block].plainCount);
    forEachPlain(block, [&](const CellAddress& address, storage::paged::ByteReader& in) {
        values.emplace_back(address, storage::paged::readCellRecord(in));
    });
    return values;
}

bool RangeSnapshot::anyRowWritten(const CellRange& range) const {
    return rowRuns.empty() ||
           std::any_of(std::lower_bound(rowRuns.begin(), rowRuns.end(), range.start.row.value,
                                        [](const RowBlock& run, int32_t row) { return run.last < row; }),
                       rowRuns.end(), [&](const RowBlock& run) { return run.first <= range.end.row.value; });
}

void RangeSnapshot::capture(storage::Sheet& sheet, size_t block) {
    const CellRange range = blockRange(block);
    Taken cells;
    // A block none of whose rows are written holds nothing to take.
    const bool anyRow = anyRowWritten(range);
    std::vector<uint64_t> columns;
    for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column)
        columns.push_back(static_cast<uint64_t>(column));
    const auto firstRow = static_cast<uint64_t>(range.start.row.value);
    const auto lastRow = static_cast<uint64_t>(range.end.row.value);
    if (!anyRow || (cellsInPages(sheet) && sheet.columnsHoldNothing(columns, firstRow, lastRow))) {
        // Nothing to take: not a page is read.
    } else if (cellsInPages(sheet)) {
        // Pages hold values alone; only the rectangle's columns are
        // decoded, and a text is kept as its record without being made a value.
        sheet.forEachStoredPageOfColumns(
            columns, firstRow, lastRow,
            [&](uint64_t pageRow, uint64_t rowCount, std::span<const storage::paged::ColumnCell> read) {
                for (uint64_t k = 0; k < rowCount; ++k) {
                    if (!rowWritten(static_cast<int32_t>(pageRow + k))) continue;
                    for (size_t i = 0; i < columns.size(); ++i) {
                        const storage::paged::ColumnCell& cell = read[k * columns.size() + i];
                        if (!cell.isText && cell.value.isEmpty()) continue;
                        const CellAddress address(static_cast<int32_t>(pageRow + k), static_cast<int32_t>(columns[i]));
                        if (cell.isText) {
                            addAddress(cells, range, address);
                            storage::paged::appendTextRecord(cells.plain, cell.text);
                        } else {
                            addPlain(cells, range, address, cell.value);
                        }
                    }
                }
            });
    } else {
        sheet.forEachStoredAddress(range, [&](const CellAddress& address) {
            if (!rowWritten(address.row.value)) return 0;
            std::optional<storage::OptimizedCell> stored = sheet.getStoredCell(address);
            if (!stored || (stored->isEmpty() && stored->formulaId == 0)) return 0;
            if (stored->styleId == 0 && stored->formulaId == 0)
                addPlain(cells, range, address, stored->value);
            else
                cells.whole.emplace_back(address, captureCell(sheet, address));
            return 0;
        });
    }
    cells.plain.shrink_to_fit();
    taken.push_back(std::move(cells));
}

void RangeSnapshot::mapBlock(
    storage::Sheet& sheet, size_t block, bool everyRow,
    const std::function<std::function<storage::Sheet::PagedColumnChange()>(int32_t column)>& changeOf,
    Taken* cells, const std::function<void()>& kept) const {
    const CellRange range = blockRange(block);
    if (!anyRowWritten(range)) return;
    const auto firstRow = static_cast<uint64_t>(range.start.row.value);
    const auto lastRow = static_cast<uint64_t>(range.end.row.value);
    // The columns are rewritten together, each page read and written once.
    std::vector<uint64_t> columns;
    std::vector<std::function<storage::Sheet::PagedColumnChange()>> makers;
    for (int32_t column = area.start.column.value; column <= area.end.column.value; ++column) {
        const auto logical = static_cast<uint64_t>(column);
        if (!everyRow && sheet.columnsHoldNothing(std::span(&logical, 1), firstRow, lastRow)) continue;
        std::function<storage::Sheet::PagedColumnChange()> makeChange = changeOf(column - area.start.column.value);
        if (!makeChange) continue;
        columns.push_back(logical);
        makers.push_back(std::move(makeChange));
    }
    if (columns.empty()) return;
    std::vector<std::vector<storage::paged::ColumnRecords>> pieces;
    // What was written over is kept even when a page failed: as addAddress
    // and the record write them, straight into the buffer, column by column.
    auto keep = [&] {
        if (cells == nullptr) return;
        size_t bytes = 0;
        for (const auto& column : pieces)
            for (const auto& piece : column) bytes += piece.records.size() + 2 * piece.size();
        cells->plain.reserve(cells->plain.size() + bytes + 16);
        for (size_t c = 0; c < pieces.size(); ++c) {
            const auto column = static_cast<int32_t>(columns[c]);
            for (const auto& piece : pieces[c]) {
                for (size_t k = 0; k < piece.size(); ++k) {
                    const std::string_view record = piece.record(k);
                    // A cell that held nothing is put back as empty without a record.
                    if (storage::paged::isEmptyCellRecord(record)) continue;
                    addAddress(*cells, range, CellAddress(piece.rows[k], column));
                    cells->plain.append(record);
                }
            }
        }
    };
    try {
        sheet.mapPagedColumns(columns, firstRow, lastRow, [&](size_t c) { return makers[c]; }, everyRow, pieces);
    } catch (...) {
        keep();
        throw;
    }
    if (cells == nullptr) return;
    // The block is written and the table whole: readers read meanwhile.
    utils::WriterAside::run([&] {
        keep();
        if (kept) kept();
    });
}

std::function<storage::Sheet::PagedColumnChange()> RangeSnapshot::writing() const {
    return [this]() -> storage::Sheet::PagedColumnChange {
        return [this](int32_t row, std::string_view record, std::string_view& replacement) {
            if (!rowWritten(row)) return;
            if (columnRecord.empty()) {
                if (!storage::paged::isEmptyCellRecord(record)) replacement = storage::paged::emptyCellRecord();
            } else if (record != columnRecord) {
                replacement = columnRecord;
            }
        };
    };
}

void RangeSnapshot::takeByColumns(storage::Sheet& sheet, size_t block) {
    taken.emplace_back();
    Taken& cells = taken.back();
    try {
        mapBlock(sheet, block, !columnRecord.empty(), [&](int32_t) { return writing(); }, &cells, [&] {
            putOutOfMemory(cells);
            cells.plain.shrink_to_fit();
        });
    } catch (...) {
        putOutOfMemory(cells);
        throw;
    }
}

void RangeSnapshot::writeAgainByColumns(storage::Sheet& sheet, size_t block) const {
    if (columnRecord.empty() && taken[block].plainCount == 0) return;
    mapBlock(sheet, block, !columnRecord.empty(), [&](int32_t) { return writing(); }, nullptr);
}

void RangeSnapshot::restore(storage::Sheet& sheet, size_t block, bool oneByOne) const {
    if (writesByColumns && !oneByOne && cellsInPages(sheet)) {
        // The records go back as they were taken, without values made of
        // them; the cells not taken held nothing.
        const Taken& cells = taken[block];
        if (columnRecord.empty() && cells.plainCount == 0) return;
        std::vector<std::vector<storage::paged::ColumnRecord>> byColumn(static_cast<size_t>(widthOf(area)));
        std::string loaded;
        // The step's own record, read while readers read the table.
        utils::WriterAside::run([&] {
            const std::string_view bytes = plainBytes(block, loaded);
            forEachPlainIn(block, bytes, [&](const CellAddress& address, storage::paged::ByteReader& in) {
                const size_t from = in.position();
                storage::paged::skipCellRecord(in);
                byColumn[static_cast<size_t>(address.column.value - area.start.column.value)].push_back(
                    {address.row.value, bytes.substr(from, in.position() - from)});
            });
        });
        mapBlock(sheet, block, false, [&](int32_t column) -> std::function<storage::Sheet::PagedColumnChange()> {
            const auto* records = &byColumn[static_cast<size_t>(column)];
            // Emptied cells alone: a column none of which held anything stays.
            if (columnRecord.empty() && records->empty()) return {};
            return [this, records]() -> storage::Sheet::PagedColumnChange {
                size_t next = SIZE_MAX;
                return [this, records, next](int32_t row, std::string_view record,
                                             std::string_view& replacement) mutable {
                    if (!rowWritten(row)) return;
                    // Rows come in order: the first found by search, the others by steps.
                    if (next == SIZE_MAX)
                        next = static_cast<size_t>(
                            std::lower_bound(records->begin(), records->end(), row,
                                             [](const storage::paged::ColumnRecord& cell, int32_t r) { return cell.row < r; }) -
                            records->begin());
                    while (next < records->size() && (*records)[next].row < row) ++next;
                    const bool held = next < records->size() && (*records)[next].row == row;
                    const std::string_view target = held ? (*records)[next].record : storage::paged::emptyCellRecord();
                    if (target == record || (!held && storage::paged::isEmptyCellRecord(record))) return;
                    replacement = target;
                };
            };
        }, nullptr);
        return;
    }
    const CellRange range = blockRange(block);
    const std::vector<std::pair<CellAddress, CellValue>> plainTakenCells = plainCells(block);
    const auto plainCells = std::span(plainTakenCells);
    const auto wholeCells = std::span(taken[block].whole);
    if (oneByOne) {
        // Each cell as a single write's undo puts it back, so that the
        // indexes are told of each change (and can take it as it is).
        range.forEachAddress([&](const CellAddress& address) {
            if (!rowWritten(address.row.value)) return 0;
            auto plainCell = std::find_if(plainCells.begin(), plainCells.end(),
                                          [&](const auto& cell) { return cell.first == address; });
            auto wholeCell = std::find_if(wholeCells.begin(), wholeCells.end(),
                                          [&](const auto& cell) { return cell.first == address; });
            if (wholeCell != wholeCells.end()) return 0;
            restoreCell(sheet, address,
                        plainCell != plainCells.end() ? CellSnapshot{Cell::fromValue(plainCell->second), {}} : CellSnapshot{});
            return 0;
        });
    } else if (cellsInPages(sheet) && writesHeldOnly) {
        // Only the cells that held something were written (emptied).
        if (!plainCells.empty()) sheet.setCellValues(plainCells);
    } else if (cellsInPages(sheet)) {
        std::vector<CellValue> values(static_cast<size_t>(int64_t{range.end.row.value - range.start.row.value + 1} *
                                                          widthOf(range)));
        for (const auto& [address, value] : plainCells) values[offsetIn(range, address)] = value;
        writePagedBlock(sheet, range, values, [&](int32_t row) { return rowWritten(row); });
    } else {
        // Emptied: the cells not taken, and those taken as a plain value
        // that hold more now; the others are written over.
        std::unordered_set<CellAddress> plainTaken;
        std::unordered_set<CellAddress> wholeTaken;
        for (const auto& cell : plainCells) plainTaken.insert(cell.first);
        for (const auto& cell : wholeCells) wholeTaken.insert(cell.first);
        emptyWhereNeeded(sheet, range, [&](const CellAddress& address, const storage::OptimizedCell& entry) {
            if (wholeTaken.contains(address) || !rowWritten(address.row.value)) return false;
            return !plainTaken.contains(address) || holdsMoreThanAValue(entry);
        });
        if (!plainCells.empty()) sheet.setCellValues(plainCells);
    }
    for (const auto& [address, cell] : wholeCells) restoreCell(sheet, address, cell);
}

bool RangeSnapshot::changesNothing() const {
    if (!writesHeldOnly || !blocksDecided || taken.size() != rowBlocks.size()) return false;
    return std::all_of(taken.begin(), taken.end(),
                       [](const Taken& cells) { return cells.plainCount == 0 && cells.whole.empty(); });
}

void RangeSnapshot::restoreBlocks(storage::Sheet& sheet, size_t count, bool oneByOne,
                                  const core::interfaces::ICommand::BetweenSlices& breaks) const {
    {
        // As the write: no missing index is built as indexing comes back on.
        IndexingPause pause(sheet, !oneByOne, false);
        forEachBlock(std::min(count, taken.size()), blocksTogether(sheet), breaks, [&](size_t block) {
            restore(sheet, block, oneByOne);
            return true;
        });
    }
    // Emptying a block gives no index notice of its own.
    if (!changesNothing()) markColumnsDirty(sheet, columnsOf(area));
}

std::vector<CellAddress> RangeSnapshot::heldAddresses(size_t block) const {
    const Taken& cells = taken[block];
    std::vector<CellAddress> addresses;
    addresses.reserve(cells.plainCount + cells.whole.size());
    // The values are stepped over, not made.
    forEachPlain(block, [&](const CellAddress& address, storage::paged::ByteReader& in) {
        addresses.push_back(address);
        storage::paged::skipCellRecord(in);
    });
    for (const auto& cell : cells.whole) addresses.push_back(cell.first);
    return addresses;
}

// ---- copies ----

SourceCells::SourceCells(storage::Sheet& sheet, const CellRange& area) : width(static_cast<int32_t>(widthOf(area))) {
    if (cellsInPages(sheet)) {
        std::vector<CellAddress> addresses;
        area.forEachAddress([&](const CellAddress& address) {
            addresses.push_back(address);
            return 0;
        });
        for (CellValue& value : sheet.getCellValues(addresses))
            cells.push_back(CellSnapshot{value.isEmpty() ? Cell() : Cell::fromValue(value), std::string()});
        return;
    }
    area.forEachAddress([&](const CellAddress& address) {
        cells.push_back(captureCell(sheet, address));
        return 0;
    });
}

bool writeValues(storage::Sheet& sheet, std::span<const std::pair<CellAddress, CellValue>> cells, bool oneByOne) {
    if (!oneByOne) return sheet.setCellValues(cells).isOk();
    for (const auto& [address, value] : cells)
        if (!sheet.setCellValue(address, value).isOk()) return false;
    return true;
}

bool copyOverBlock(storage::Sheet& sheet, const CellRange& block, bool oneByOne,
                   const std::function<const CellSnapshot&(const CellAddress&)>& sourceOf) {
    if (oneByOne) {
        return block.forEachAddress([&](const CellAddress& address) {
                   return restoreCell(sheet, address, sourceOf(address)).isOk() ? 0 : 1;
               }) == 0;
    }
    if (!sheet.isValidAddress(block.start) || !sheet.isValidAddress(block.end)) return false;
    if (cellsInPages(sheet)) {
        std::vector<CellValue> values;
        block.forEachAddress([&](const CellAddress& address) {
            values.push_back(sourceOf(address).record.value);
            return 0;
        });
        return writePagedBlock(sheet, block, values);
    }
    // Every cell of the block takes its source's record: emptied where the
    // source is blank or the cell holds more than the plain value it takes,
    // then the plain values written in one batch and the other cells one by
    // one (restoreCell replaces their records whole).
    std::vector<std::pair<CellAddress, CellValue>> values;
    std::vector<CellAddress> others;
    block.forEachAddress([&](const CellAddress& address) {
        const CellSnapshot& source = sourceOf(address);
        if (source.isBlank()) return 0;
        if (SourceCells::isPlain(source))
            values.emplace_back(address, source.record.value);
        else
            others.push_back(address);
        return 0;
    });
    emptyWhereNeeded(sheet, block, [&](const CellAddress& address, const storage::OptimizedCell& entry) {
        const CellSnapshot& source = sourceOf(address);
        return source.isBlank() || (SourceCells::isPlain(source) && holdsMoreThanAValue(entry));
    });
    if (!sheet.setCellValues(values).isOk()) return false;
    for (const CellAddress& address : others)
        if (!restoreCell(sheet, address, sourceOf(address)).isOk()) return false;
    return true;
}

}  // namespace spreadsheet::history
