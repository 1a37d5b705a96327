// The sheet: construction, identity, the column mapping, and reading and
// writing cells.

#include "spreadsheet/storage/sheet.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <set>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_set>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/paged_storage.h"

namespace spreadsheet::storage {

namespace {

// The slow-read warnings only care about tens of milliseconds, and every
// cell read takes a reading: the coarse monotonic clock (a few milliseconds
// of resolution) is read without the cost of the precise one.
struct Clock {
    using time_point = int64_t;  // milliseconds
    static time_point now() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        // Fractions of a millisecond are cut off: 5 s and 7,999,999 ns give 5007.
        return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
};

// Whole milliseconds since a start point.
int32_t millisecondsSince(Clock::time_point start) { return static_cast<int32_t>(Clock::now() - start); }

// Sheet ids: 1,000,000 up to but not including 9,999,999, from an unpredictably seeded generator.
// Sheets are created on several threads at once (background loads).
int64_t drawSheetId() {
    static std::mutex generatorMutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<int64_t> distribution(1000000, 9999998);
    // A draw changes the generator's state, which threads must not do at the same time. The
    // distribution is local to the call and needs no guard.
    std::lock_guard<std::mutex> guard(generatorMutex);
    return distribution(generator);
}

// Narrows without checking, so both indexes must already fit in 32 bits.
CellAddress at(uint64_t row, uint64_t column) {
    return CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

// The last index of a count, 0 for none.
uint64_t lastOf(uint64_t count) { return count == 0 ? 0 : count - 1; }

// Positions in a paged store are 32-bit.
constexpr uint64_t kLargestPagedIndex = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// Clamps instead of wrapping: a row past 2147483647 becomes 2147483647, not a negative number.
int32_t pagedRow(uint64_t row) { return static_cast<int32_t>(std::min(row, kLargestPagedIndex)); }

constexpr const char* kNoPagedStyles = "Cell styles cannot be stored while the table is stored in pages";

}  // namespace

Sheet::Sheet(std::string sheetName) : name(std::move(sheetName)), id(drawSheetId()) {
    // Borrowed from storage, so it is valid just as long as storage is.
    cellPool = &storage.getPool();
    // Must exist before the navigation and validation engines, which are given its raw pointer.
    dataSource = std::make_unique<SheetDataSourceAdapter>(this);
    navigationEngine = std::make_unique<services::navigation::NavigationEngine>(dataSource.get());
    formulaEvaluator = std::make_unique<services::data::FormulaEvaluator>();
    validationEngine = std::make_unique<services::data::ValidationEngine>(dataSource.get());
    // No index manager yet: conditional formatting starts without one.
    conditionalFormatting = std::make_unique<formatting::ConditionalFormattingManager>(this, nullptr);
    formulaView = std::make_unique<SheetFormulaView>(*this);
}

Sheet::~Sheet() {
    // A paged table's pages are of no use to anyone once the table is gone.
    try {
        // A destructor is noexcept by default, so an exception leaving it would end the program.
        releasePagedStorage();
    } catch (const std::exception&) {
        // Nothing can be reported from here; a sweep at a later load removes what is left.
    }
}

// Takes any name, including an empty one or one already used elsewhere, and reports success.
Result<void> Sheet::rename(const std::string& newName) {
    name = newName;
    return Result<void>::ok();
}

// ---- column mapping ----

uint64_t Sheet::physicalColumn(uint64_t logical) const {
    // columnOrder holds, at each shown position, the stored column that appears there. Past its
    // end, or when it is empty, a column stands for itself: with {2, 0, 1}, logical 0 gives 2 and
    // logical 5 gives 5.
    return logical < columnOrder.size() ? columnOrder[logical] : logical;
}

CellAddress Sheet::toPhysical(const CellAddress& address) const {
    if (address.column.value < 0) return address;
    return CellAddress(address.row.value, static_cast<int32_t>(physicalColumn(static_cast<uint64_t>(address.column.value))));
}

// The inverse of physicalColumn by linear search. A stored column shown twice answers with its
// first position, and one not shown answers with its own index. For many columns at once,
// shownColumnsOf builds the inverse a single time.
uint64_t Sheet::shownColumnOf(uint64_t stored) const {
    const auto named = std::find(columnOrder.begin(), columnOrder.end(), stored);
    return named == columnOrder.end() ? stored : static_cast<uint64_t>(named - columnOrder.begin());
}

std::vector<uint64_t> Sheet::shownColumnsOf(std::span<const uint64_t> stored) const {
    if (columnOrder.empty()) return {stored.begin(), stored.end()};
    const std::vector<uint64_t> shown = logicalColumns();
    std::vector<uint64_t> columns;
    columns.reserve(stored.size());
    for (uint64_t column : stored) columns.push_back(column < shown.size() ? shown[column] : column);
    return columns;
}

std::vector<uint64_t> Sheet::logicalColumns() const {
    // A paged table's order may name stored columns past the 702.
    uint64_t stored = kMaxColumns;
    // The table must reach the largest stored column named, or the writes by physical index below
    // would run past its end.
    for (uint64_t physical : columnOrder) stored = std::max(stored, physical + 1);
    std::vector<uint64_t> logical(stored);
    std::vector<bool> named(stored, false);
    for (uint64_t c = 0; c < stored; ++c) logical[c] = c;
    for (uint64_t position = 0; position < columnOrder.size(); ++position) {
        uint64_t physical = columnOrder[position];
        // The first position wins, as in shownColumnOf. The result need not be one-to-one: if the
        // order begins {1, 1, 0} and does not name 2, stored column 1 answers 0, while stored
        // columns 0 and 2 both answer 2.
        if (!named[physical]) {
            logical[physical] = position;
            named[physical] = true;
        }
    }
    return logical;
}

std::vector<uint64_t> Sheet::getColumnOrder() {
    if (columnOrder.empty() || !columnOrderActive) return {};
    // This is a last index, so 0 covers a sheet with one used column as well as an empty one; both
    // return no order.
    uint64_t lastColumn = getUsedExtent().second;
    if (lastColumn == 0) return {};
    // Gives the order up to 100 columns beyond the used ones, within the limit: last column 5
    // returns 105 entries. The copy below relies on columnOrder being at least this long, which
    // setColumnOrder ensures by filling kMaxColumns places.
    uint64_t length = std::min<uint64_t>(lastColumn + 100, kMaxColumns);
    return std::vector<uint64_t>(columnOrder.begin(), columnOrder.begin() + static_cast<std::ptrdiff_t>(length));
}

void Sheet::setColumnOrder(const std::vector<uint64_t>& order) {
    // Relaxed order is enough for the count itself to be exact; it does not publish the other
    // changes to other threads.
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    // Formulas name logical columns: each may now read another stored column.
    formulaResults.clear();
    // A new order drops the parked columns with the old one.
    parkedEmptyColumns.clear();
    // An empty order removes the mapping altogether: columns go back to their stored places, each
    // shown once.
    if (order.empty()) {
        columnOrder.clear();
        orderListed = orderTailBase = 0;
        columnOrderActive = false;
        columnsShownOnce = true;
        return;
    }
    columnOrder.resize(kMaxColumns);
    // Starts from the identity so that a short order leaves the remaining columns in place: {1, 0}
    // becomes 1, 0, 2, 3 and so on. Entries beyond kMaxColumns are ignored.
    for (uint64_t c = 0; c < kMaxColumns; ++c) columnOrder[c] = c;
    bool differs = false;
    uint64_t given = std::min<uint64_t>(order.size(), kMaxColumns);
    for (uint64_t c = 0; c < given; ++c) {
        columnOrder[c] = order[c];
        if (order[c] != c) differs = true;
    }
    // Every place is listed; a tail, were one made by an edit, starts past them all.
    orderListed = kMaxColumns;
    // One past the largest stored column named: an order whose highest entry is 900 gives 901.
    orderTailBase = *std::max_element(columnOrder.begin(), columnOrder.end()) + 1;
    // An order that merely lists the columns in place stays filled in but inactive, so
    // getColumnOrder reports none and lastShownColumn skips its scan.
    columnOrderActive = differs;
    // The extra last slot is shared by the stored columns at or past kMaxColumns, which have none
    // of their own. Two of those, say 800 and 900, therefore count as a repeat and make
    // columnsShownOnce false.
    std::vector<bool> shown(kMaxColumns + 1, false);
    columnsShownOnce = std::all_of(columnOrder.begin(), columnOrder.end(), [&](uint64_t physical) {
        size_t slot = std::min<uint64_t>(physical, kMaxColumns);
        if (shown[slot]) return false;
        shown[slot] = true;
        return true;
    });
}

// ---- notices ----

void Sheet::notifyCellChanged(const CellAddress& address, const CellValue& before, const CellValue& after) {
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    // Indexes are kept by stored column, so the logical address is translated for them, whereas
    // conditional formatting below receives it as shown. Negative positions are kept from the
    // index because the unsigned casts would turn them into huge numbers.
    if (indexManager && address.column.value >= 0 && address.row.value >= 0) {
        indexManager->noteCellValueChange(physicalColumn(static_cast<uint64_t>(address.column.value)),
                                          static_cast<uint64_t>(address.row.value), before, after);
    }
    if (conditionalFormatting) conditionalFormatting->onCellChanged(address, before, after);
}

void Sheet::noteIndexedChange(uint64_t column) {
    // Expects a stored column, not a shown one, and an index manager that exists; callers test for
    // it first.
    indexManager->markDirty(column);
    // While automatic indexing is off (a bulk write) or the upkeep is deferred
    // (a one-cell edit, an undo) the index is only marked out of date:
    // gathering the column for a rebuild would cost a read of the whole
    // column for every few cells written.
    if (autoIndexing && !indexUpkeepDeferred) noteColumnChange(column);
}

// ---- reading cells ----

Cell Sheet::recordOf(const OptimizedCell& stored) const {
    // Takes the value as stored, without evaluating a formula, so for a formula cell it can differ
    // from what getCellValue returns. Style id 0 leaves the record's default style in place.
    Cell cell = Cell::fromValue(stored.value);
    if (stored.styleId != 0) cell.style = cellPool->getStyle(stored.styleId);
    return cell;
}

CellValue Sheet::evaluateFormula(const std::string& formula, const CellAddress& address) {
    Clock::time_point start = Clock::now();
    CellValue result;
    try {
        result = formulaEvaluator->evaluateStored(formula, *formulaView, address);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[SHEET ERROR] Formula evaluation failed at [%d,%d]: %s\n", address.row.value,
                     address.column.value, e.what());
        // A failed evaluation becomes an error value rather than an exception, so one bad formula
        // does not stop a read that covers many cells.
        return CellValue::error(core::types::ErrorType::VALUE);
    }
    int32_t elapsed = millisecondsSince(start);
    if (elapsed > 100) {
        std::fprintf(stderr, "[SHEET WARNING] Formula evaluation at [%d,%d] took %d ms: %s\n", address.row.value,
                     address.column.value, elapsed, formula.c_str());
    }
    return result;
}

CellValue Sheet::getCellValue(const CellAddress& address) {
    Clock::time_point callStart = Clock::now();
    // Both stores are keyed by stored columns, but the original address is kept for formulas and
    // messages, which use shown positions.
    CellAddress physical = toPhysical(address);
    if (paged::PagedStorage* store = activePagedStore())
        return store->getCellValue(physical.row.value, physical.column.value);

    // Both warnings time from the call's start: a plain value is returned
    // right after the read, so one reading after it serves both.
    auto stored = storage.getCell(physical);
    int32_t readMs = millisecondsSince(callStart);
    if (readMs > 10) {
        std::fprintf(stderr, "[SHEET WARNING] storage.getCell([%d,%d]) took %d ms\n", address.row.value,
                     address.column.value, readMs);
    }
    if (!stored) return CellValue();
    // A formula cell leaves here, and evaluateFormula does its own timing. For plain values a read
    // of 60 ms prints both warnings, and one of 20 ms only the first.
    if (stored->formulaId != 0) return currentValueOf(*stored, address);

    if (readMs > 50) {
        std::fprintf(stderr, "[SHEET WARNING] getCellValue([%d,%d]) took %d ms total\n", address.row.value,
                     address.column.value, readMs);
    }
    return stored->value;
}

CellValue Sheet::readOneCellValue(const CellAddress& address) {
    paged::PagedStorage* store = activePagedStore();
    if (!store) return getCellValue(address);
    const CellAddress physical = toPhysical(address);
    return store->readOneCellValue(physical.row.value, physical.column.value);
}

CellValue Sheet::currentValueOf(const OptimizedCell& stored, const CellAddress& address) {
    if (stored.formulaId != 0) {
        // The address is the logical one. A kept result is used before anything is evaluated, so
        // every write must tell formulaResults of the change before a value is read back through
        // here. If the formula's text cannot be found, the value stored with the cell is the
        // answer.
        if (std::optional<CellValue> kept = formulaEvaluator->keptResult(*formulaView, address)) return *kept;
        const std::string* formula = cellPool->findFormula(stored.formulaId);
        if (formula && !formula->empty()) return evaluateFormula(*formula, address);
    }
    return stored.value;
}

Cell Sheet::getCell(const CellAddress& address) {
    if (paged::PagedStorage* store = activePagedStore()) {
        CellAddress physical = toPhysical(address);
        CellValue value = store->getCellValue(physical.row.value, physical.column.value);
        // Pages hold values only, so the cell built here has a value and no style from the sheet.
        return value.isEmpty() ? Cell() : Cell::fromValue(value);
    }
    return getCellRecord(address);
}

Cell Sheet::getCellRecord(const CellAddress& address) {
    // Reads the in-memory storage directly and returns the value as stored. getCell comes here
    // when no paged store is active.
    auto stored = storage.getCell(toPhysical(address));
    if (!stored) return Cell();
    return recordOf(*stored);
}

bool Sheet::hasValue(const CellAddress& address) {
    if (paged::PagedStorage* store = activePagedStore()) {
        CellAddress physical = toPhysical(address);
        return !store->getCellValue(physical.row.value, physical.column.value).isEmpty();
    }
    auto stored = storage.getCell(toPhysical(address));
    return stored && !stored->isEmpty();
}

CellStyle Sheet::getCellStyle(const CellAddress& address) {
    auto stored = storage.getCell(toPhysical(address));
    if (!stored) return CellStyle();
    return cellPool->getStyle(stored->styleId);
}

std::string Sheet::formulaTextOf(const OptimizedCell& stored) const {
    // Id 0 means the cell has no formula. An id the pool does not know also gives empty text, so
    // callers see no difference between the two.
    if (stored.formulaId == 0) return {};
    return cellPool->getFormula(stored.formulaId).value_or(std::string());
}

std::string Sheet::getFormula(const CellAddress& address) {
    auto stored = storage.getCell(toPhysical(address));
    return stored ? formulaTextOf(*stored) : std::string();
}

bool Sheet::hasFormula(const CellAddress& address) {
    auto stored = storage.getCell(toPhysical(address));
    return stored && stored->formulaId != 0;
}

core::interfaces::CellMap Sheet::getCells() {
    if (paged::PagedStorage* store = activePagedStore()) return getPagedCells(*store);
    std::vector<CellAddress> addresses = storage.getAllAddresses();
    // Tested before any record is built. The count covers every stored address, including cells
    // that turn out empty and are left out below.
    if (addresses.size() > kMaxCellsForGetCells) throw core::errors::EngineException("Sheet has too many cells");
    // Keys are logical, like every address a caller probes with.
    std::vector<uint64_t> logical;
    if (!columnOrder.empty()) logical = logicalColumns();
    core::interfaces::CellMap result;
    result.reserve(addresses.size());
    for (const CellAddress& physical : addresses) {
        auto stored = storage.getCell(physical);
        if (!stored || stored->isEmpty()) continue;
        CellAddress key = physical;
        auto column = static_cast<uint64_t>(physical.column.value);
        // Storage speaks of stored columns. With an order beginning {2, 0, 1}, a cell stored in
        // column 2 is keyed under column 0. A column beyond the table keeps its own number.
        if (!logical.empty() && column < logical.size()) key = at(physical.row.value, logical[column]);
        result[key] = recordOf(*stored);
    }
    return result;
}

std::vector<CellAddress> Sheet::getStoredCellAddresses() const {
    std::vector<CellAddress> addresses = storage.getAllAddresses();
    if (!columnOrder.empty()) {
        const std::vector<uint64_t> logical = logicalColumns();
        for (CellAddress& address : addresses) {
            auto column = static_cast<uint64_t>(address.column.value);
            if (column < logical.size()) address = at(address.row.value, logical[column]);
        }
    }
    // Sorted after the translation, because moving columns disturbs any order the stored addresses
    // had. Unlike getCells, this list keeps addresses whose cell is empty.
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

uint64_t Sheet::getCellCount() {
    // In pages this is the full rectangle, blank cells included, whereas in memory it is the
    // number of stored cells. The counts are widened before multiplying: 1,000,000 rows by 5,000
    // columns is past 32 bits.
    if (paged::PagedStorage* store = activePagedStore())
        return static_cast<uint64_t>(store->getRowCount()) * static_cast<uint64_t>(store->getColumnCount());
    return storage.getCellCount();
}

// Returns the last row and column indexes, not counts, so {0, 0} stands for an empty sheet as well
// as for one cell.
std::pair<uint64_t, uint64_t> Sheet::getUsedExtent() {
    if (paged::PagedStorage* store = activePagedStore()) {
        return {lastOf(static_cast<uint64_t>(store->getRowCount())),
                lastOf(static_cast<uint64_t>(store->getColumnCount()))};
    }
    // The declared size is used as soon as either side is large, and then for both sides: 1001
    // rows by 5 columns gives {1000, 4} whatever the cells hold. Below that the stored cells
    // decide. These are the same limits as > 1000 and > 26 in getDataRange and must stay in step
    // with them.
    if (rowCount >= 1001 || columnCount >= 27) {
        return {lastOf(rowCount), lastOf(columnCount)};
    }
    return shownBounds();
}

std::pair<uint64_t, uint64_t> Sheet::shownBounds() const {
    if (storage.getCellCount() == 0) return {lastOf(appendedRowEnd), 0};
    auto [maxRow, maxColumn] = storage.getBounds();
    // Appended rows may lie past the last stored cell: with the last cell in row 9 and
    // appendedRowEnd 15, the last row is 14.
    return {std::max(maxRow, lastOf(appendedRowEnd)), lastShownColumn(maxColumn)};
}

uint64_t Sheet::rowsUpToLastCell() const { return storage.getCellCount() == 0 ? 0 : storage.getBounds().first + 1; }

// Remembers the end only while it lies past the stored cells; 0 means the cells alone set the
// extent. With the last cell in row 9, an end of 12 is kept and an end of 10 becomes 0.
void Sheet::followAppendedRows(uint64_t end) { appendedRowEnd = end > rowsUpToLastCell() ? end : 0; }

uint64_t Sheet::getRowLimit() {
    uint64_t held = getUsedExtent().first + 1;
    // getUsedExtent ignores small declared sizes, so rowCount is taken into account here. The
    // limit then grows from kMaxRows with the rows held, and stops at kAddressableRows.
    if (!isPagedMode()) held = std::max(held, rowCount);
    return std::min(std::max(kMaxRows, held), kAddressableRows);
}

// Finds the last shown position whose stored column is at or before physicalLast. If the order is
// {0, 5, 1, 3, 4, 2} and storage ends at column 1, the answer is 2, where column 1 is shown. The
// test compares indexes only, so the column found may itself be blank.
uint64_t Sheet::lastShownColumn(uint64_t physicalLast) const {
    if (!columnOrderActive) return physicalLast;
    uint64_t last = 0;
    for (uint64_t logical = 0; logical < kMaxColumns; ++logical) {
        uint64_t physical = logical < columnOrder.size() ? columnOrder[logical] : logical;
        if (physical <= physicalLast) last = logical;
    }
    return last;
}

CellRange Sheet::getDataRange() {
    if (std::optional<CellRange> range = pagedDataRange()) return *range;
    if (rowCount > 1000 || columnCount > 26) return extentHintRange();
    if (navigationEngine) return navigationEngine->getDataRange();
    return computeDataRange();
}

// Answers like getDataRange but leaves out the navigation engine; the in-memory column readers
// below use this one. The range starts at (0, 0), and an empty sheet gives that single cell.
CellRange Sheet::computeDataRange() {
    if (std::optional<CellRange> range = pagedDataRange()) return *range;
    if (rowCount > 1000 || columnCount > 26) return extentHintRange();
    auto [maxRow, maxColumn] = shownBounds();
    return CellRange(at(0, 0), at(maxRow, maxColumn));
}

CellAddress Sheet::findNextNonEmpty(const CellAddress& address, int32_t direction) {
    return storage.findNext(address, direction);
}

CellRange Sheet::getCurrentRegion(const CellAddress& address) {
    // The walk runs in logical positions and translates only to look a cell up, so cells are
    // neighbours when they are shown side by side.
    auto stored = [&](const CellAddress& logical) { return storage.hasCell(toPhysical(logical)); };
    if (!stored(address)) return CellRange(address, address);
    int32_t minRow = address.row.value, maxRow = minRow;
    int32_t minColumn = address.column.value, maxColumn = minColumn;
    // Spreads from cell to cell through the four sides, not the corners, and returns the box
    // around what it reached. Cells (0,0), (0,1) and (1,1) give (0,0) to (1,1) even though (1,0)
    // is blank. An explicit stack keeps a large region from exhausting the call stack.
    std::vector<CellAddress> stack{address};
    std::unordered_set<CellAddress> visited{address};
    // The region may reach every row the table holds.
    const uint64_t rowLimit = getRowLimit();
    auto visit = [&](const CellAddress& cell, int32_t row, int32_t column) {
        CellAddress next(row, column);
        if (next == cell || visited.count(next)) return;
        if (static_cast<uint64_t>(row) >= rowLimit || static_cast<uint64_t>(column) >= getMaxColumns()) return;
        // Marked before the lookup, so a blank cell touched from several sides is looked up once.
        visited.insert(next);
        if (!stored(next)) return;
        stack.push_back(next);
        minRow = std::min(minRow, row);
        maxRow = std::max(maxRow, row);
        minColumn = std::min(minColumn, column);
        maxColumn = std::max(maxColumn, column);
    };
    while (!stack.empty()) {
        CellAddress cell = stack.back();
        stack.pop_back();
        int32_t row = cell.row.value, column = cell.column.value;
        // At row 0 this passes the cell itself, which visit drops, so no negative index reaches
        // the unsigned comparison. Column 0 is treated the same way below.
        visit(cell, row == 0 ? 0 : row - 1, column);
        visit(cell, row + 1, column);
        visit(cell, row, column == 0 ? 0 : column - 1);
        visit(cell, row, column + 1);
    }
    return CellRange(CellAddress(minRow, minColumn), CellAddress(maxRow, maxColumn));
}

CellRange Sheet::extentHintRange() const { return CellRange(at(0, 0), at(lastOf(rowCount), lastOf(columnCount))); }

// Takes the column twice: the shown one is compared with the data range, which is in shown
// positions, and the stored one is used for reading. The limit counts data rows, starting at the
// first data row.
std::vector<CellValue> Sheet::columnDataValues(uint64_t column, uint64_t physical, uint64_t limit) {
    if (limit == 0) return {};
    if (paged::PagedStorage* store = activePagedStore()) {
        if (physical > kLargestPagedIndex) return {};
        const int64_t first = pagedRow(getFirstDataRow());
        // The sum is made in 64 bits because the limit can be as large as INT32_MAX, and adding
        // the first row to that would overflow 32 bits.
        const int64_t end = std::min<int64_t>(store->getRowCount(),
                                              first + static_cast<int64_t>(std::min<uint64_t>(limit, INT32_MAX)));
        return store->getColumnValues(static_cast<int32_t>(physical), static_cast<int32_t>(first),
                                      static_cast<int32_t>(end));
    }
    CellRange range = computeDataRange();
    if (static_cast<uint64_t>(range.end.column.value) < column) return {};
    const uint64_t first = getFirstDataRow();
    uint64_t last = static_cast<uint64_t>(range.end.row.value);
    // The first test keeps the unsigned subtraction from wrapping when there are no data rows.
    // With first 1, last 500 and limit 10, last becomes 10, so rows 1 to 10 are read.
    if (last >= first && last - first >= limit) last = first + limit - 1;
    return storage.getColumnSlice(physical, first, last);
}

std::vector<CellValue> Sheet::getColumnValues(uint64_t column) { return columnDataValues(column, physicalColumn(column)); }

std::vector<CellValue> Sheet::getColumnHead(uint64_t column, uint64_t count) {
    return columnDataValues(column, physicalColumn(column), count);
}

std::vector<CellValue> Sheet::getColumnValuesFrom(uint64_t column, uint64_t startRow) {
    if (paged::PagedStorage* store = activePagedStore()) {
        uint64_t physical = physicalColumn(column);
        if (physical > kLargestPagedIndex) return {};
        return store->getColumnValues(static_cast<int32_t>(physical), pagedRow(startRow), store->getRowCount());
    }
    CellRange range = computeDataRange();
    if (static_cast<uint64_t>(range.end.column.value) < column) return {};
    if (hasHeader) startRow = getFirstDataRow();
    auto lastRow = static_cast<uint64_t>(range.end.row.value);
    // Also protects the reserve below, whose unsigned subtraction would otherwise wrap to an
    // enormous size.
    if (lastRow < startRow) return {};
    std::vector<CellValue> values;
    values.reserve(lastRow - startRow + 1);
    for (uint64_t row = startRow; row <= lastRow; ++row) values.push_back(getCellValue(at(row, column)));
    return values;
}

void Sheet::forEachStoredValue(uint64_t column, uint64_t fromRow, uint64_t toRow,
                               const std::function<void(uint64_t row, const CellValue& value)>& visitor) {
    const uint64_t physical = physicalColumn(column);
    if (paged::PagedStorage* store = activePagedStore()) {
        if (physical > kLargestPagedIndex || store->getRowCount() <= 0) return;
        const auto last = std::min(toRow, static_cast<uint64_t>(store->getRowCount() - 1));
        // A page's values of the column at a time, read in one hold of the
        // store (not one a cell, which threads reading side by side contend
        // for) and visited after it, so the visitor may use the store.
        std::vector<std::pair<uint64_t, CellValue>> values;
        for (uint64_t row = fromRow; row <= last;) {
            // The last row of the page that holds this row, cut to the last row wanted. Were a
            // page 100 rows, row 250 would give (2 + 1) * 100 - 1 = 299, and the next round would
            // start at 300.
            const uint64_t pageLast = std::min(last, (row / paged::kRowsPerPage + 1) * paged::kRowsPerPage - 1);
            values.clear();
            store->visitRowCells(pagedRow(row), pagedRow(pageLast) + 1,
                                 [&](int32_t at, std::span<const CellValue> cells) {
                                     // A row's cells may end before this column, so the width is
                                     // checked before indexing.
                                     if (physical < cells.size() && !cells[physical].isEmpty())
                                         values.emplace_back(static_cast<uint64_t>(at), cells[physical]);
                                 });
            for (const auto& [at, value] : values) visitor(at, value);
            row = pageLast + 1;
        }
        return;
    }
    storage.forEachValueInColumn(physical, fromRow, toRow, [&](uint64_t row, const CellValue& value) {
        visitor(row, value);
        return 0;
    });
}

void Sheet::forEachStoredValueOfColumns(
    std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow,
    const std::function<void(size_t which, uint64_t row, const CellValue& value)>& visitor) {
    paged::PagedStorage* store = activePagedStore();
    if (store == nullptr) {
        // In memory the columns are visited one after another, so the row numbers start again with
        // each column. A visitor must not count on receiving whole rows.
        for (size_t which = 0; which < columns.size(); ++which)
            forEachStoredValue(columns[which], fromRow, toRow,
                               [&](uint64_t row, const CellValue& value) { visitor(which, row, value); });
        return;
    }
    // Only the columns' own cells are decoded: the cost follows them, not
    // the width of the table.
    readPagedColumns(*store, columns, fromRow, toRow, false, visitor);
}

bool Sheet::forEachStoredPageOfColumns(std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow,
                                       const ColumnPageVisitor& visitor) {
    paged::PagedStorage* store = activePagedStore();
    // False means no paged store is active and the visitor was not called, so the caller has to
    // read some other way. True with no visits means there was nothing to read.
    if (store == nullptr) return false;
    if (store->getRowCount() <= 0 || fromRow > toRow || columns.empty()) return true;
    std::vector<int32_t> physical;  // -1 for a column no page holds
    for (uint64_t column : columns) {
        const uint64_t at = physicalColumn(column);
        // A column out of reach keeps its place as -1 instead of being dropped, so positions in
        // this list still match the caller's columns.
        physical.push_back(at > kLargestPagedIndex ? -1 : static_cast<int32_t>(at));
    }
    const auto last = std::min(toRow, static_cast<uint64_t>(store->getRowCount() - 1));
    // The end is exclusive. As last is below the 32-bit row count, adding 1 cannot overflow.
    store->readColumnPages(pagedRow(fromRow), pagedRow(last) + 1, physical,
                           [&](int32_t first, int32_t count, std::span<const paged::ColumnCell> cells) {
                               visitor(static_cast<uint64_t>(first), static_cast<uint64_t>(count), cells);
                           });
    return true;
}

bool Sheet::forEachStoredPageOfNumbers(uint64_t column, uint64_t fromRow, uint64_t toRow,
                                       const NumericPageVisitor& visitor) {
    paged::PagedStorage* store = activePagedStore();
    // As in forEachStoredPageOfColumns, false means not paged, and true covers an empty range too.
    if (store == nullptr) return false;
    if (store->getRowCount() <= 0 || fromRow > toRow) return true;
    const uint64_t at = physicalColumn(column);
    const auto last = std::min(toRow, static_cast<uint64_t>(store->getRowCount() - 1));
    store->readNumericPages(pagedRow(fromRow), pagedRow(last) + 1, at > kLargestPagedIndex ? -1 : static_cast<int32_t>(at),
                            [&](int32_t first, int32_t count, std::span<const paged::NumericCell> cells) {
                                visitor(static_cast<uint64_t>(first), static_cast<uint64_t>(count), cells);
                            });
    return true;
}

bool Sheet::columnsHoldNothing(std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow) {
    paged::PagedStorage* store = activePagedStore();
    // False does not mean that values exist: it is also the answer when no paged store is active
    // or the range is empty. Only true says something about the cells.
    if (store == nullptr || fromRow > toRow) return false;
    std::vector<int32_t> physical;  // -1 for a column no page holds
    for (uint64_t column : columns) {
        const uint64_t at = physicalColumn(column);
        physical.push_back(at > kLargestPagedIndex ? -1 : static_cast<int32_t>(at));
    }
    // Rows past the table's end hold nothing. The max keeps a negative count from turning into a
    // huge one in the cast.
    if (fromRow >= static_cast<uint64_t>(std::max(0, store->getRowCount()))) return true;
    const auto last = std::min(toRow, static_cast<uint64_t>(store->getRowCount() - 1));
    // The last row is passed as it is here, without the + 1 that the page readers above take for
    // their exclusive end.
    return store->columnsHoldNothing(pagedRow(fromRow), pagedRow(last), physical);
}

void Sheet::forEachStoredValueOfFewColumns(
    std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow,
    const std::function<void(size_t which, uint64_t row, const CellValue& value)>& visitor) {
    paged::PagedStorage* store = activePagedStore();
    if (store == nullptr) {
        forEachStoredValueOfColumns(columns, fromRow, toRow, visitor);
        return;
    }
    // The one difference from forEachStoredValueOfColumns is the true, which makes
    // readPagedColumns use scanColumnCells.
    readPagedColumns(*store, columns, fromRow, toRow, true, visitor);
}

void Sheet::readPagedColumns(paged::PagedStorage& store, std::span<const uint64_t> columns, uint64_t fromRow,
                             uint64_t toRow, bool onPool,
                             const std::function<void(size_t which, uint64_t row, const CellValue& value)>& visitor) {
    if (store.getRowCount() <= 0 || fromRow > toRow) return;
    // Columns out of reach are dropped here, so the slot the store reports is no longer the
    // caller's position. If the second of {3, too large, 5} is dropped, slot 1 stands for position
    // 2, and positions turns it back.
    std::vector<size_t> positions;  // in columns
    std::vector<int32_t> physical;
    for (size_t which = 0; which < columns.size(); ++which) {
        const uint64_t column = physicalColumn(columns[which]);
        if (column > kLargestPagedIndex) continue;
        positions.push_back(which);
        physical.push_back(static_cast<int32_t>(column));
    }
    if (physical.empty()) return;
    const auto last = std::min(toRow, static_cast<uint64_t>(store.getRowCount() - 1));
    const auto visit = [&](int32_t at, size_t which, const CellValue& value) {
        visitor(positions[which], static_cast<uint64_t>(at), value);
    };
    if (onPool)
        store.scanColumnCells(pagedRow(fromRow), pagedRow(last) + 1, physical, visit);
    else
        store.readColumnCells(pagedRow(fromRow), pagedRow(last) + 1, physical, visit);
}

std::vector<CellValue> Sheet::getColumnValuesFromTop(uint64_t column) {
    // Includes any header row, so element i is the value of row i. Values come through
    // getCellValue, which means that formulas give their current result and blanks keep their
    // place.
    CellRange range = computeDataRange();
    if (static_cast<uint64_t>(range.end.column.value) < column) return {};
    auto lastRow = static_cast<uint64_t>(range.end.row.value);
    std::vector<CellValue> values;
    values.reserve(lastRow + 1);
    for (uint64_t row = 0; row <= lastRow; ++row) values.push_back(getCellValue(at(row, column)));
    return values;
}

// ---- writing cells ----

Result<void> Sheet::setCellValue(const CellAddress& address, const CellValue& value) {
    if (!isValidAddress(address)) {
        return Result<void>::err("Invalid cell address: row=" + std::to_string(address.row.value) +
                                 ", col=" + std::to_string(address.column.value));
    }
    if (activePagedStore()) {
        writePagedValue(address, value, autoIndexing);
        return Result<void>::ok();
    }
    const CellValue before = storeValue(address, value);
    // The write has already happened. An equal value, such as the number a formula was showing
    // typed over that formula, changes what is stored but sends no notice.
    if (before == value) return Result<void>::ok();
    notifyCellChanged(address, before, value);
    if (indexManager && autoIndexing) noteIndexedChange(static_cast<uint64_t>(toPhysical(address).column.value));
    return Result<void>::ok();
}

// Writes and drops affected formula results, but raises neither the data version nor any notice:
// the caller does that with the value returned.
CellValue Sheet::storeValue(const CellAddress& address, const CellValue& value) {
    CellAddress physical = toPhysical(address);
    if (paged::PagedStorage* store = activePagedStore()) {
        CellValue before = store->getCellValue(physical.row.value, physical.column.value);
        store->setCellValue(physical.row.value, physical.column.value, value);
        return before;
    }
    // One read of the stored cell gives both the value before the write (as
    // getCellValue answers it) and the ids the write must respect.
    auto stored = storage.getCell(physical);
    // Must be worked out before the write, since a formula cell's old value can no longer be
    // obtained once its formula is replaced.
    CellValue before = stored ? currentValueOf(*stored, address) : CellValue();
    if (stored && stored->formulaId != 0) {
        // A value typed over a formula replaces the formula.
        storage.setCellWithStyle(physical, value, cellPool->getStyle(stored->styleId),
                                 cellPool->getMetadata(stored->metadataId), std::string());
    } else {
        storage.setCell(physical, value);
    }
    formulaResults.cellChanged(address);
    return before;
}

Result<void> Sheet::setCell(const CellAddress& address, const Cell& cell) {
    if (activePagedStore()) {
        // Refused before anything is written. setCellRecord throws in the same case, whereas this
        // method returns an error.
        if (cell.style != CellStyle()) return Result<void>::err(kNoPagedStyles);
        writePagedValue(address, cell.value, true);
        return Result<void>::ok();
    }
    CellValue before = getCellValue(address);
    CellAddress physical = toPhysical(address);
    // Replaces the whole record: the given value and style are stored, and any earlier metadata
    // and formula are gone.
    storage.setCellWithStyle(physical, cell.value, cell.style, CellMetadata(), std::string());
    formulaResults.cellChanged(address);
    // A change of style alone ends here, as the notices below concern values.
    if (before == cell.value) return Result<void>::ok();
    notifyCellChanged(address, before, cell.value);
    if (indexManager) noteIndexedChange(static_cast<uint64_t>(physical.column.value));
    return Result<void>::ok();
}

// Writes like setCell but does not mark the column's index out of date. When the value changes,
// the index still hears of it through notifyCellChanged.
void Sheet::setCellRecord(const CellAddress& address, const Cell& cell) {
    if (activePagedStore()) {
        if (cell.style != CellStyle()) throw core::errors::EngineException(kNoPagedStyles);
        writePagedValue(address, cell.value, false);
        return;
    }
    CellValue before = getCellValue(address);
    storage.setCellWithStyle(toPhysical(address), cell.value, cell.style, CellMetadata(), std::string());
    formulaResults.cellChanged(address);
    if (before != cell.value) notifyCellChanged(address, before, cell.value);
}

void Sheet::writeRecord(const CellAddress& address, const CellValue& value, const CellStyle& style,
                        const CellMetadata& metadata, const std::string& formula) {
    CellValue before = getCellValue(address);
    CellAddress physical = toPhysical(address);
    storage.setCellWithStyle(physical, value, style, metadata, formula);
    formulaResults.cellChanged(address);
    // A formula cell's new value is whatever it evaluates to, not the value stored beside it. The
    // results were told of the change just above; otherwise this read could return the result kept
    // from before.
    CellValue after = formula.empty() ? value : getCellValue(address);
    if (before == after) return;
    notifyCellChanged(address, before, after);
    if (indexManager) noteIndexedChange(static_cast<uint64_t>(physical.column.value));
}

void Sheet::copyStoredCell(const CellAddress& from, const CellAddress& to) {
    if (activePagedStore()) {
        // Pages hold values only: the value is what there is to copy.
        writePagedValue(to, getCellValue(from), true);
        return;
    }
    auto stored = storage.getCell(toPhysical(from));
    if (!stored) {
        // Copying from a cell that is not stored clears the target, and a target that is not
        // stored either is left alone so that no needless notices go out.
        if (storage.hasCell(toPhysical(to))) clearCell(to);
        return;
    }
    // The formula's text is copied unchanged: its references are not moved to suit the new place.
    writeRecord(to, stored->value, cellPool->getStyle(stored->styleId), cellPool->getMetadata(stored->metadataId),
                formulaTextOf(*stored));
}

void Sheet::setCellStyle(const CellAddress& address, const CellStyle& style) {
    if (activePagedStore()) throw core::errors::EngineException(kNoPagedStyles);
    // A stored cell keeps its value, formula and metadata: only the style changes.
    if (auto stored = storage.getCell(toPhysical(address))) {
        writeRecord(address, stored->value, style, cellPool->getMetadata(stored->metadataId), formulaTextOf(*stored));
        return;
    }
    // Nothing is stored here, so this is an empty default record. Saving it with the style creates
    // a cell that has a style but no value.
    Cell record = getCellRecord(address);
    record.style = style;
    setCellRecord(address, record);
}

void Sheet::setCellFormula(const CellAddress& address, const std::string& formula) {
    if (activePagedStore()) {
        // No formula can be stored in pages, so there is none to remove either.
        if (formula.empty()) return;
        refuseInPagedMode("Storing a formula");
    }
    CellValue before = getCellValue(address);
    CellAddress physical = toPhysical(address);
    if (!formula.empty()) {
        // Carries just the formula id, which is what currentValueOf needs to find the text. The
        // results are told before that call so that an older kept result is not returned.
        OptimizedCell written;
        written.formulaId = storage.setFormula(physical, formula);
        formulaResults.cellChanged(address);
        // The cell now holds this formula, so its value is the formula's: no
        // second read of the store.
        CellValue after = currentValueOf(written, address);
        if (after != before) notifyCellChanged(address, before, after);
        return;
    }
    auto stored = storage.getCell(physical);
    // Removing a formula leaves the value stored beside it, together with style and metadata, as a
    // plain cell. A cell without a formula is not rewritten.
    if (stored && stored->formulaId != 0) {
        storage.setCellWithStyle(physical, stored->value, cellPool->getStyle(stored->styleId),
                                 cellPool->getMetadata(stored->metadataId), std::string());
    }
    formulaResults.cellChanged(address);
    CellValue after = getCellValue(address);
    if (after != before) notifyCellChanged(address, before, after);
}

// Addresses here name stored columns and are not translated, unlike those of the single-cell
// writers.
void Sheet::setCells(const std::unordered_map<CellAddress, OptimizedCell>* cells) {
    if (!cells || cells->empty()) return;
    // Each value changed counts as one change of the data, and the index of
    // its (stored) column is told of it as of any single write, so that the
    // cells put back by an undo are taken into the indexes one by one.
    std::set<uint64_t> changedColumns;
    auto noteChange = [&](const CellAddress& address, const CellValue& before, const CellValue& after) {
        if (before == after) return;
        dataVersion.fetch_add(1, std::memory_order_relaxed);
        if (!indexManager || address.row.value < 0 || address.column.value < 0) return;
        const auto column = static_cast<uint64_t>(address.column.value);
        indexManager->noteCellValueChange(column, static_cast<uint64_t>(address.row.value), before, after);
        changedColumns.insert(column);
    };
    if (paged::PagedStorage* store = activePagedStore()) {
        // Checked first, so a refused map writes nothing.
        for (const auto& [address, entry] : *cells) {
            if (entry.formulaId != 0) refuseInPagedMode("Storing a formula");
            if (entry.styleId != 0) throw core::errors::EngineException(kNoPagedStyles);
        }
        for (const auto& [address, entry] : *cells) {
            const CellValue before = store->getCellValue(address.row.value, address.column.value);
            store->setCellValue(address.row.value, address.column.value, entry.value);
            noteChange(address, before, entry.value);
        }
    } else {
        for (const auto& [address, entry] : *cells) {
            const auto stored = storage.getCell(address);
            // The old values are compared in a pass of their own because setCells below overwrites
            // them all. They are the stored values, so no formula is evaluated.
            noteChange(address, stored ? stored->value : CellValue(), entry.value);
        }
        storage.setCells(*cells);
        formulaResults.clear();
    }
    // The set names each changed column once, however many of its cells changed. It stays empty
    // without an index manager, so the pointer is not used when null.
    for (uint64_t column : changedColumns) indexManager->markDirty(column);
}

Result<void> Sheet::clearCell(const CellAddress& address) {
    if (activePagedStore()) {
        CellValue before = clearPagedValue(address);
        // A negative column is counted as 0, since the unsigned cast would turn it into a huge
        // index.
        if (indexManager) noteIndexedChange(physicalColumn(static_cast<uint64_t>(std::max(address.column.value, 0))));
        if (!before.isEmpty()) notifyCellChanged(address, before, CellValue());
        return Result<void>::ok();
    }
    CellValue before = getCellValue(address);
    CellAddress physical = toPhysical(address);
    // Removes the whole record, with style, metadata and formula, so the old value has to be read
    // first. The index is marked even if the cell was already blank.
    storage.removeCell(physical);
    formulaResults.cellChanged(address);
    if (indexManager) noteIndexedChange(static_cast<uint64_t>(physical.column.value));
    if (!before.isEmpty()) notifyCellChanged(address, before, CellValue());
    return Result<void>::ok();
}

// Removes like clearCell without marking the column's index out of date; the index is told only
// through notifyCellChanged.
void Sheet::deleteCell(const CellAddress& address) {
    if (activePagedStore()) {
        CellValue before = clearPagedValue(address);
        if (!before.isEmpty()) notifyCellChanged(address, before, CellValue());
        return;
    }
    CellValue before = getCellValue(address);
    storage.removeCell(toPhysical(address));
    formulaResults.cellChanged(address);
    if (!before.isEmpty()) notifyCellChanged(address, before, CellValue());
}

// In memory this visits stored cells only, but with an active paged store or a negative start it
// goes through every address of the range. The visitor receives shown positions; a non-zero answer
// stops the walk and is returned.
int Sheet::forEachStoredAddress(const CellRange& range, const std::function<int(const CellAddress&)>& visitor) {
    if (activePagedStore()) return range.forEachAddress(visitor);
    if (range.start.column.value < 0 || range.start.row.value < 0) return range.forEachAddress(visitor);
    if (columnOrder.empty()) return storage.forEachAddressInRange(range, visitor);
    // Each logical column lives in its physical one.
    for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column) {
        const auto physical = static_cast<int32_t>(physicalColumn(static_cast<uint64_t>(column)));
        const CellRange slice(CellAddress(range.start.row.value, physical), CellAddress(range.end.row.value, physical));
        const int result = storage.forEachAddressInRange(
            slice, [&](const CellAddress& stored) { return visitor(CellAddress(stored.row.value, column)); });
        if (result != 0) return result;
    }
    return 0;
}

void Sheet::removeStoredRange(const CellRange& range, const std::function<bool(const CellAddress&)>& changed) {
    // Reading a cell may evaluate its formula: done before the results are told.
    const bool anyChanged = forEachStoredAddress(range, [&](const CellAddress& address) { return changed(address) ? 1 : 0; }) != 0;
    // Skips a second walk over the range when no results are kept.
    if (formulaResults.size() != 0) {
        forEachStoredAddress(range, [&](const CellAddress& address) {
            formulaResults.cellChanged(address);
            return 0;
        });
    }
    if (range.start.column.value < 0 || range.start.row.value < 0) {
        range.forEachAddress([&](const CellAddress& address) {
            storage.removeCell(toPhysical(address));
            return 0;
        });
    } else if (columnOrder.empty()) {
        storage.removeRange(range);
    } else {
        // Neighbouring shown columns may be stored far apart, so each is removed as a one-column
        // range of its own.
        for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column) {
            const auto physical = static_cast<int32_t>(physicalColumn(static_cast<uint64_t>(column)));
            storage.removeRange(
                CellRange(CellAddress(range.start.row.value, physical), CellAddress(range.end.row.value, physical)));
        }
    }
    if (anyChanged && conditionalFormatting) conditionalFormatting->onRangeChanged(range);
}

Result<void> Sheet::clearRange(const CellRange& range) {
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    if (activePagedStore()) {
        if (clearPagedRange(range) && conditionalFormatting) conditionalFormatting->onRangeChanged(range);
        return Result<void>::ok();
    }
    // Only cells that show a value count as changed here, whereas clearCells asks isCellEmpty. The
    // data version goes up in both, even if the range was blank.
    removeStoredRange(range, [&](const CellAddress& address) { return !getCellValue(address).isEmpty(); });
    return Result<void>::ok();
}

void Sheet::clearCells(const CellRange& range) {
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    if (activePagedStore()) {
        if (clearPagedRange(range) && conditionalFormatting) conditionalFormatting->onRangeChanged(range);
        return;
    }
    removeStoredRange(range, [&](const CellAddress& address) { return !isCellEmpty(address); });
}

void Sheet::clearAll() {
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    // Empties pages and memory alike. The declared size, header setting, column order and merged
    // regions stay as they are.
    if (paged::PagedStorage* store = activePagedStore()) store->clear();
    storage.clear();
    appendedRowEnd = 0;
    formulaResults.clear();
    // Waiting updates refer to cells that no longer exist, so they are dropped along with the
    // index contents.
    pendingIndexUpdates.clear();
    if (indexManager) indexManager->clearAll();
}

// ---- header row, limits, merged cells ----

void Sheet::setHeaderRow(bool present, uint64_t index) {
    hasHeader = present;
    headerRowIndex = index;
    // The store keeps a header only as its row 0.
    if (pagedStorage) pagedStorage->setHeader(present && index == 0);
}

std::vector<std::string> Sheet::getHeaderNames() {
    std::vector<std::string> names;
    if (!hasHeader) return names;
    for (uint64_t column = 0; column < kMaxColumns; ++column) {
        CellValue value = getCellValue(at(headerRowIndex, column));
        // Names end at the first blank header cell: "A", "B", blank, "D" gives two names.
        if (value.isEmpty()) break;
        names.push_back(value.toString());
    }
    return names;
}

// Columns end at ZZ. Rows are not capped at kMaxRows: an imported table keeps
// every row of its file, in memory or in pages, up to the last row an index
// can name (pages cannot hold the one past it).
bool Sheet::isValidAddress(const CellAddress& address) {
    if (address.row.value < 0 || address.column.value < 0) return false;
    return static_cast<uint64_t>(address.row.value) < kAddressableRows &&
           static_cast<uint64_t>(address.column.value) < kMaxColumns;
}

// Records a declared size without touching any cells. The used extent follows it only from 1001
// rows or 27 columns on; below that the stored cells decide.
void Sheet::setDimensions(uint64_t rows, uint64_t columns) {
    rowCount = rows;
    columnCount = columns;
}

bool Sheet::isCellMerged(const CellAddress& address) { return mergedRegionsFind(mergedRegions, address) != nullptr; }

CellRange Sheet::getMergedRange(const CellAddress& address) {
    const MergedRegion* region = mergedRegionsFind(mergedRegions, address);
    // A cell outside every merged region is answered as a range of just itself, so callers need no
    // separate case.
    return region ? region->range : CellRange(address, address);
}

CellAddress Sheet::getMergeMainCell(const CellAddress& address) {
    const MergedRegion* region = mergedRegionsFind(mergedRegions, address);
    return region ? region->range.start : address;
}

// ---- whole sheet ----

std::unique_ptr<Sheet> Sheet::copy(const std::string& newName) {
    auto result = std::make_unique<Sheet>(newName.empty() ? name + "_Copy" : newName);
    // The copy is laid out as this sheet shows itself: logical positions, no column order.
    std::vector<uint64_t> logical;
    // Widths and cells are kept by stored column, so both go through this table, while row heights
    // are copied as they are.
    if (!columnOrder.empty()) logical = logicalColumns();
    for (const CellAddress& physical : storage.getAllAddresses()) {
        auto stored = storage.getCell(physical);
        if (!stored) continue;
        CellAddress target = physical;
        auto column = static_cast<uint64_t>(physical.column.value);
        if (!logical.empty() && column < logical.size()) target = at(physical.row.value, logical[column]);
        // Written straight into the copy's storage, so no notices are sent and no formula is
        // evaluated. Styles, metadata and formulas are passed in full because their ids belong to
        // this sheet's pool and mean nothing in the copy's.
        result->storage.setCellWithStyle(target, stored->value, cellPool->getStyle(stored->styleId),
                                         cellPool->getMetadata(stored->metadataId), formulaTextOf(*stored));
    }
    for (const auto& [column, width] : columnWidths)
        result->columnWidths[!logical.empty() && column < logical.size() ? logical[column] : column] = width;
    result->rowHeights = rowHeights;
    return result;
}

void Sheet::clearCaches() {
    cellPool->clear();
    formulaResults.clear();
}

SheetMemoryStats Sheet::getMemoryStats() {
    SheetMemoryStats stats;
    stats.cellCount = storage.getCellCount();
    // A flat 32 bytes a cell, so 1,000 cells report 32,000; long texts, styles and formulas are
    // not measured.
    stats.estimatedBytes = stats.cellCount * 32;
    stats.styleCount = cellPool->getStyleCount();
    stats.formulaCount = cellPool->getFormulaCount();
    return stats;
}

// The arguments play no part: the id is a random UUID. Its text is 36 characters, and the buffer
// has one more for the terminating zero.
std::string Sheet::newUniqueId(const CellRange&, const CellValue&, const formatting::ConditionalStyle&, int32_t) {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

}  // namespace spreadsheet::storage
