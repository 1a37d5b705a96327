// Structural edits of a sheet: inserting and deleting rows and columns,
// deleting a set of rows, moving and swapping rows, and the column order with
// its commit. Cells move in the store; heights, widths, merged regions and
// formula references follow.

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/formula/formula_updater.h"
#include "spreadsheet/services/indexing/column_scan.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::storage {

namespace {

using formula::FormulaUpdater;

constexpr uint64_t kLargestIndex = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Positions and counts as the formula updater takes them. A position past the
// largest index names no reference, so callers skip the rewrite for it.
int32_t toFormulaIndex(uint64_t value) { return static_cast<int32_t>(std::min(value, kLargestIndex)); }

// The keys of a per-row or per-column map after `count` lines are inserted at `at`.
template <typename Map>
void shiftKeysForInsert(Map& map, uint64_t at, uint64_t count) {
    Map shifted;
    for (auto& [key, value] : map) {
        if (key < at) {
            shifted.emplace(key, std::move(value));
        } else if (key <= std::numeric_limits<uint64_t>::max() - count) {
            shifted.emplace(key + count, std::move(value));
        }
    }
    map = std::move(shifted);
}

// The keys after lines [at, at + count) are deleted: their entries go, later ones move up.
template <typename Map>
void shiftKeysForDelete(Map& map, uint64_t at, uint64_t count) {
    uint64_t end = count > std::numeric_limits<uint64_t>::max() - at ? std::numeric_limits<uint64_t>::max() : at + count;
    Map shifted;
    for (auto& [key, value] : map) {
        if (key < at) {
            shifted.emplace(key, std::move(value));
        } else if (key >= end) {
            shifted.emplace(key - count, std::move(value));
        }
    }
    map = std::move(shifted);
}

// Re-keys the type specifications of a manager with an edit of its column map.
template <typename Edit>
void rekeyTypeSpecs(data_types::ColumnTypeManager& manager, Edit edit) {
    data_types::ColumnTypeManager::SpecMap specs = manager.getColumns();
    edit(specs);
    manager.clear();
    for (auto& [column, spec] : specs) manager.setSpec(column, spec);
}

// The position a line takes when line `from` moves to `to` and the lines between shift by one.
uint64_t positionAfterMove(uint64_t line, uint64_t from, uint64_t to) {
    if (line == from) return to;
    if (from < to && line > from && line <= to) return line - 1;
    if (from > to && line >= to && line < from) return line + 1;
    return line;
}

// Re-keys a per-column map for a column move.
template <typename Map>
void moveKeys(Map& map, uint64_t from, uint64_t to) {
    Map moved;
    for (auto& [key, value] : map) moved.emplace(positionAfterMove(key, from, to), std::move(value));
    map = std::move(moved);
}

// Exchanges the entries of keys `a` and `b` of a per-column map.
template <typename Map>
void swapKeys(Map& map, uint64_t a, uint64_t b) {
    auto first = map.extract(a);
    auto second = map.extract(b);
    if (first) {
        first.key() = b;
        map.insert(std::move(first));
    }
    if (second) {
        second.key() = a;
        map.insert(std::move(second));
    }
}

// The row extent of a table read from a file (its extent hint, in use past
// 1,000 rows or 26 columns) follows the rows inserted or deleted inside it:
// rows pushed down stay inside the table, and deleted ones leave it.
bool extentHintInUse(uint64_t rows, uint64_t columns) { return rows > 1000 || columns > 26; }

uint64_t extentAfterInsert(uint64_t extent, uint64_t at, uint64_t count) {
    if (at > extent) return extent;
    const uint64_t room = std::numeric_limits<uint64_t>::max() - extent;
    return count > room ? std::numeric_limits<uint64_t>::max() : extent + count;
}

uint64_t extentAfterDelete(uint64_t extent, uint64_t at, uint64_t count) {
    if (at >= extent) return extent;
    return extent - std::min(count, extent - at);
}

// The end of the rows a table in memory holds past its last cell
// (Sheet::appendedRowEnd, 0 for none) once `count` rows went in at `at`;
// `cellRows` the rows up to the last cell after the insert. Rows put after
// the last row, taking the table past the fixed limit, start such rows (an
// undo puts back rows that were); rows put in before their end push it down.
uint64_t appendedEndAfterInsert(uint64_t appended, uint64_t cellRows, uint64_t at, uint64_t count) {
    if (appended > 0) return extentAfterInsert(appended, at, count);
    const bool pastLimit = count > Sheet::kMaxRows || at > Sheet::kMaxRows - count;
    return at >= cellRows && pastLimit ? at + count : 0;
}

CellAddress at(int64_t row, int64_t column) {
    return CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

// Every row from `first` to `last`, across every column the store can hold.
CellRange rowSpan(uint64_t first, uint64_t last) { return CellRange(at(int64_t(first), 0), at(int64_t(last), int64_t(kLargestIndex))); }

// ---- index upkeep of row edits ----

using services::indexing::AsyncIndexManagerAdapter;
using services::indexing::FilledColumnValues;
using services::indexing::RemovedColumnValues;
using services::indexing::RowShift;
using services::indexing::TakenIndexRows;
using services::indexing::ValueKindCounts;

AsyncIndexManagerAdapter* indexAdapterOf(Sheet& sheet) {
    return dynamic_cast<AsyncIndexManagerAdapter*>(sheet.getIndexManager().get());
}

// The stored columns that have an index (a paged table's may lie past the
// 702 shown ones).
std::vector<uint64_t> indexedColumns(Sheet& sheet) {
    std::vector<uint64_t> columns;
    auto manager = sheet.getIndexManager();
    if (!manager) return columns;
    for (uint64_t column = 0; column < uint64_t(paged::kMaxPageColumns); ++column)
        if (manager->hasIndex(column)) columns.push_back(column);
    return columns;
}

// Visits the non-empty values indexed (stored) columns hold in the runs of
// rows (first, count), with the stored column and the row.
template <typename Visit>
void forEachIndexedValue(Sheet& sheet, const std::vector<std::pair<uint64_t, uint64_t>>& runs, Visit&& visit) {
    if (!indexAdapterOf(sheet)) return;
    const std::vector<uint64_t> columns = indexedColumns(sheet);
    if (columns.empty()) return;
    const std::vector<uint64_t> shown = sheet.shownColumnsOf(columns);
    for (const auto& [first, count] : runs) {
        if (count == 0) continue;
        const uint64_t room = std::numeric_limits<uint64_t>::max() - first;
        const uint64_t last = count > room ? std::numeric_limits<uint64_t>::max() : first + count - 1;
        sheet.forEachStoredValueOfColumns(shown, first, last, [&](size_t which, uint64_t row, const CellValue& value) {
            if (!value.isEmpty()) visit(columns[which], row, value);
        });
    }
}

// A column's value at an index row (rows counted from the first data row),
// for the indexes' counts to read the first values after a row edit.
services::indexing::ColumnValueReader valueReaderOf(Sheet& sheet) {
    return [&sheet, first = sheet.getFirstDataRow()](uint64_t column, uint64_t row) {
        CellValue found;
        const uint64_t columns[] = {sheet.shownColumnOf(column)};
        sheet.forEachStoredValueOfColumns(columns, first + row, first + row,
                                          [&](size_t, uint64_t, const CellValue& value) { found = value; });
        return found;
    };
}

// What the indexes' counts lose to a deletion, before the rows go: each
// column counts its own entries of the deleted rows (one walk over its
// entries beside the deletion's runs), and only the deleted rows it holds
// no entry for (empty, or of a kind its structure does not keep) are read
// from the table, so that a dense column reads none. Those rows of every
// column are read together, in stretches where runs lie near one another:
// the pages of a stretch are read once for all its columns, and the rows
// between stretches not at all.
RemovedColumnValues indexedValuesOfDeletedRows(Sheet& sheet, const RowShift& shift) {
    AsyncIndexManagerAdapter* adapter = indexAdapterOf(sheet);
    const uint64_t first = sheet.getFirstDataRow();
    if (!adapter || shift.empty() || shift.firstTouched() < first) return {};
    services::indexing::ColumnRowRuns unentered;
    RemovedColumnValues removed = adapter->countDeletedEntries(shift.lowered(first), unentered);
    struct Reading {
        const std::vector<std::pair<uint64_t, uint64_t>>* runs;  // (first, count), index rows, ascending
        ValueKindCounts* kinds;
        size_t at = 0;  // the first run not yet passed
    };
    std::vector<Reading> readings;
    std::vector<uint64_t> shown;
    for (auto& [column, runs] : unentered) {
        if (runs.empty()) continue;
        readings.push_back({&runs, &removed[column]});
        shown.push_back(sheet.shownColumnOf(column));
    }
    if (readings.empty()) return removed;
    // Rows between two runs closer than this are read through.
    constexpr uint64_t kGapReadThrough = 4096;
    std::vector<size_t> next(readings.size(), 0);
    uint64_t from = 0;
    uint64_t end = 0;  // the stretch [from, end) being gathered; empty when from == end
    const auto readStretch = [&] {
        if (from == end) return;
        sheet.forEachStoredValueOfColumns(shown, first + from, first + end - 1,
                                          [&](size_t which, uint64_t sheetRow, const CellValue& value) {
            Reading& reading = readings[which];
            const auto& runs = *reading.runs;
            const uint64_t row = sheetRow - first;
            while (reading.at < runs.size() && runs[reading.at].first + runs[reading.at].second <= row) ++reading.at;
            if (reading.at < runs.size() && row >= runs[reading.at].first) reading.kinds->add(value);
        });
    };
    while (true) {
        // The lowest run not yet gathered, of whichever column holds it.
        size_t lowest = readings.size();
        for (size_t k = 0; k < readings.size(); ++k)
            if (next[k] < readings[k].runs->size() &&
                (lowest == readings.size() || (*readings[k].runs)[next[k]].first < (*readings[lowest].runs)[next[lowest]].first))
                lowest = k;
        if (lowest == readings.size()) break;
        const auto [at, count] = (*readings[lowest].runs)[next[lowest]++];
        if (from == end || at > end + kGapReadThrough) {
            readStretch();
            from = at;
            end = at + count;
        } else {
            end = std::max(end, at + count);
        }
    }
    readStretch();
    return removed;
}

// The values indexed columns hold in rows an edit opened and put cells back
// into (the return of deleted rows whose indexes' entries were not kept, a
// redo of an insertion), as the indexes take them: the rows alone are read.
FilledColumnValues valuesOfFilledRows(Sheet& sheet, const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    FilledColumnValues filled;
    forEachIndexedValue(sheet, runs, [&](uint64_t column, uint64_t row, const CellValue& value) {
        filled[column].emplace_back(row, value);
    });
    return filled;
}

// The indexes take the values put back in place, as the deletion took them
// out: no column is read again. The rows must be the data rows the indexes
// already moved apart for them.
void fillIndexesOfRows(Sheet& sheet, const FilledColumnValues& filled) {
    AsyncIndexManagerAdapter* adapter = indexAdapterOf(sheet);
    if (!adapter) return;
    // Told even of no values: the change counts with those it records.
    adapter->fillRows(filled, sheet.getFirstDataRow());
}

// Rows put back where a deletion took them from (`opening` the change in
// table rows): the indexes take back the entries they kept of them
// (`taken`, consumed), reading no cell. False when nothing was kept, or it
// is of no use now (the table's first data row moved since, or other rows
// open): the caller then moves the indexes and fills the rows in.
bool putBackIndexRows(Sheet& sheet, std::shared_ptr<TakenIndexRows>& taken, const RowShift& opening) {
    std::shared_ptr<TakenIndexRows> rows = std::move(taken);
    AsyncIndexManagerAdapter* adapter = indexAdapterOf(sheet);
    const uint64_t first = sheet.getFirstDataRow();
    if (!rows || !adapter || rows->firstRow != first || opening.firstTouched() < first ||
        !opening.reopens(rows->deletion, first))
        return false;
    adapter->putBackRows(std::move(*rows), valueReaderOf(sheet), first);
    return true;
}

// Rows ascending without repeats as runs of adjacent rows (first row,
// count), lowest first.
std::vector<std::pair<uint64_t, uint64_t>> runsOfRows(std::span<const uint64_t> rows) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t row : rows) {
        if (!runs.empty() && runs.back().first + runs.back().second == row) {
            ++runs.back().second;
        } else {
            runs.emplace_back(row, 1);
        }
    }
    return runs;
}

std::vector<uint64_t> ascendingDistinct(const std::vector<uint64_t>& rows) {
    std::vector<uint64_t> sorted(rows);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return sorted;
}

// After rows were inserted or deleted (`shift` numbers sheet rows; the
// cells have moved) the indexes move their rows along, and the first column
// whose index is left out of date is answered: none (kMaxColumns) when all
// moved. They cannot when the edit reaches above the first data row (rows
// move into or out of the header, which only a rebuild follows), nor with
// another manager: then every index is out of date (0).
// With `taken` (a deletion) the indexes keep the entries of the deleted rows
// there, for the rows' return to put back; it is left empty when they could
// not move.
uint64_t firstStaleColumn(Sheet& sheet, const RowShift& shift, const RemovedColumnValues& removed,
                          std::shared_ptr<TakenIndexRows>* taken = nullptr) {
    AsyncIndexManagerAdapter* adapter = indexAdapterOf(sheet);
    const uint64_t first = sheet.getFirstDataRow();
    if (shift.empty()) return Sheet::kMaxColumns;
    if (!adapter || shift.firstTouched() < first) return 0;
    if (taken) {
        *taken = std::make_shared<TakenIndexRows>();
        (*taken)->firstRow = first;
    }
    adapter->shiftRows(shift.lowered(first), &removed, valueReaderOf(sheet), first, taken ? taken->get() : nullptr);
    return Sheet::kMaxColumns;
}

}  // namespace

// ---- column order ----

void Sheet::beginColumnOrder() {
    if (!columnOrder.empty()) return;
    columnOrder.resize(kMaxColumns);
    std::iota(columnOrder.begin(), columnOrder.end(), uint64_t{0});
    orderListed = orderTailBase = 0;
}

void Sheet::listShownColumns(uint64_t upTo) {
    upTo = std::min(upTo, kMaxColumns);
    if (upTo <= orderListed) return;
    // The entries there already show the tail's stored columns.
    orderTailBase += upTo - orderListed;
    orderListed = upTo;
}

void Sheet::settleColumnOrder() {
    formulaResults.clear();
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    // Listed entries at the end that the tail would show anyway are let go,
    // so that the listed part stays as short as the edits made it.
    while (orderListed > 0 && orderTailBase > 0 && columnOrder[orderListed - 1] == orderTailBase - 1) {
        --orderListed;
        --orderTailBase;
    }
    if (orderListed == 0 && orderTailBase == 0 && columnOrder.size() == kMaxColumns) {
        columnOrder.clear();
        columnOrderActive = false;
        columnsShownOnce = true;
        return;
    }
    // Only parked columns left: every place shows its own stored column.
    columnOrderActive = orderListed != 0 || orderTailBase != 0;
    for (uint64_t position = orderListed; position < kMaxColumns; ++position)
        columnOrder[position] = orderTailBase + (position - orderListed);
    std::vector<bool> shown;
    columnsShownOnce = true;
    for (uint64_t stored : columnOrder) {
        if (stored >= shown.size()) shown.resize(stored + 1, false);
        if (shown[stored]) columnsShownOnce = false;
        shown[stored] = true;
    }
}

bool Sheet::moveColumn(uint64_t from, uint64_t to) {
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    if (from == to) return true;
    if (from >= kMaxColumns || to >= kMaxColumns) return false;
    beginColumnOrder();
    listShownColumns(std::max(from, to) + 1);
    uint64_t moved = columnOrder[from];
    columnOrder.erase(columnOrder.begin() + static_cast<std::ptrdiff_t>(from));
    columnOrder.insert(columnOrder.begin() + static_cast<std::ptrdiff_t>(to), moved);
    columnOrderActive = true;
    settleColumnOrder();
    return true;
}

bool Sheet::swapColumns(uint64_t a, uint64_t b) {
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    if (a == b) return true;
    if (a >= kMaxColumns || b >= kMaxColumns) return false;
    beginColumnOrder();
    listShownColumns(std::max(a, b) + 1);
    std::swap(columnOrder[a], columnOrder[b]);
    columnOrderActive = true;
    settleColumnOrder();
    return true;
}

bool Sheet::commitColumnOrder() {
    if (!columnOrderActive) return true;
    if (activePagedStore()) refuseInPagedMode("Laying out the column order");
    // Only a permutation of the columns can be laid out without losing or
    // copying a column; anything else leaves the order and the cells as they are.
    std::vector<uint64_t> target(kMaxColumns);
    std::iota(target.begin(), target.end(), uint64_t{0});
    for (uint64_t j = 0; j < std::min<uint64_t>(columnOrder.size(), kMaxColumns); ++j) target[j] = columnOrder[j];
    std::vector<bool> seen(kMaxColumns, false);
    for (uint64_t physical : target) {
        if (physical >= kMaxColumns || seen[physical]) return false;
        seen[physical] = true;
    }

    // content[p]: the original physical column now stored at p.
    std::vector<uint64_t> content(kMaxColumns);
    std::iota(content.begin(), content.end(), uint64_t{0});
    for (uint64_t j = 0; j < kMaxColumns; ++j) {
        auto found = std::find(content.begin() + static_cast<std::ptrdiff_t>(j), content.end(), target[j]);
        auto p = static_cast<uint64_t>(found - content.begin());
        if (p == j) continue;
        // Formulas name the columns the user sees, which the layout keeps as
        // they are: their references must not be rewritten.
        if (!moveColumnData(p, j, false)) return false;
        content.erase(found);
        content.insert(content.begin() + static_cast<std::ptrdiff_t>(j), target[j]);
    }
    columnOrder.clear();
    orderListed = orderTailBase = 0;
    parkedEmptyColumns.clear();
    columnOrderActive = false;
    formulaResults.clear();
    return true;
}

bool Sheet::moveColumnData(uint64_t from, uint64_t to, bool formulasFollow) {
    if (from == to) return true;
    if (activePagedStore()) refuseInPagedMode("Moving a column's cells");
    if (from >= kMaxColumns || to >= kMaxColumns) return false;

    // Take column `from` out, close its gap, open one at `to`: the columns
    // between shift by one and every column outside the span ends where it was.
    OptimizedCellMap saved = storage.removeColumns(from, 1);
    storage.shiftColumnsLeft(from, 1);
    storage.insertColumns(to, 1);
    for (const auto& [address, entry] : saved) storage.setEntry(at(address.row.value, int64_t(to)), entry);
    formulaResults.clear();

    moveKeys(columnWidths, from, to);
    moveKeys(columnTypes, from, to);
    moveKeys(columnMetadata, from, to);
    rekeyTypeSpecs(columnTypeManager, [&](auto& specs) { moveKeys(specs, from, to); });

    if (indexManager) indexManager->moveColumn(from, to);
    if (formulasFollow) updateFormulasForMoveColumn(from, to);
    return true;
}

// ---- rows and columns ----

void Sheet::insertRows(uint64_t at, uint64_t count) { openRows(at, count, {}); }

// Kept rows hold their cells by stored column. A column order laid out
// between a delete and its undo would move the stored columns under them, so
// both lay out an active order first: the shown columns, which the history
// brings back as they were, are then the stored ones each time.
void Sheet::layOutColumnOrderForKeptRows() {
    if (columnOrderActive) commitColumnOrder();
}

Sheet::TakenRows Sheet::deleteRowsKeeping(uint64_t at, uint64_t count) {
    requireRowsInMemory();
    layOutColumnOrderForKeptRows();
    TakenRows kept;
    removeRows(at, count, &kept);
    return kept;
}

void Sheet::insertRowsKeeping(uint64_t at, uint64_t count, TakenRows&& cells) {
    requireRowsInMemory();
    layOutColumnOrderForKeptRows();
    openRows(at, count, {}, &cells);
}

Sheet::TakenRows Sheet::deleteRowSetKeeping(const std::vector<uint64_t>& rows) {
    requireRowsInMemory();
    layOutColumnOrderForKeptRows();
    TakenRows kept;
    if (!rows.empty()) removeRowSet(ascendingDistinct(rows), nullptr, &kept);
    return kept;
}

void Sheet::insertRowSetKeeping(const std::vector<uint64_t>& rows, TakenRows&& cells) {
    requireRowsInMemory();
    layOutColumnOrderForKeptRows();
    openRowSet(ascendingDistinct(rows), {}, &cells);
}

void Sheet::openRows(uint64_t at, uint64_t count, std::span<const std::vector<CellValue>> cells, TakenRows* kept,
                     const PagedCut* cut) {
    const bool paged = activePagedStore() != nullptr;
    const bool filled = (paged && (!cells.empty() || (cut && *cut))) || (kept && kept->cellCount() > 0);
    // What the indexes kept of rows put back where a deletion took them from.
    std::shared_ptr<TakenIndexRows> keptEntries =
        cut && *cut ? std::move((*cut)->indexRows) : kept ? std::move(kept->indexRows) : nullptr;
    if (paged && cut && *cut) {
        activePagedStore()->putBackCut(**cut);
    } else if (paged) {
        insertPagedRuns({{at, count}}, cells);
    } else if (kept) {
        storage.placeRowSpans({{at, count}}, std::move(*kept));
    } else {
        storage.insertRows(at, count);
    }
    if (extentHintInUse(rowCount, columnCount)) rowCount = extentAfterInsert(rowCount, at, count);
    if (!paged) followAppendedRows(appendedEndAfterInsert(appendedRowEnd, rowsUpToLastCell(), at, count));
    shiftKeysForInsert(rowHeights, at, count);
    mergedRegionsInsertRows(mergedRegions, at, count);
    updateFormulasForInsertRows(at, count);
    formulaResults.clear();
    // Rows put back where a deletion took them from get back the entries
    // the indexes kept of them; other values put back are one change of the
    // data, which the indexes take in place (the rows' values read for that
    // alone).
    const RowShift opening = RowShift::insertion(at, count);
    if (putBackIndexRows(*this, keptEntries, opening)) {
        // One change of the data, as the indexes count it.
        markIndexesStale(kMaxColumns);
        return;
    }
    const FilledColumnValues values = filled ? valuesOfFilledRows(*this, {{at, count}}) : FilledColumnValues();
    markIndexesStale(firstStaleColumn(*this, opening, {}));
    if (filled) {
        dataVersion.fetch_add(1, std::memory_order_relaxed);
        fillIndexesOfRows(*this, values);
    }
}

void Sheet::deleteRows(uint64_t at, uint64_t count) { removeRows(at, count); }

void Sheet::removeRows(uint64_t at, uint64_t count, TakenRows* kept, PagedCut* cut) {
    const RowShift shift = RowShift::deletion(at, count);
    // What the indexes' counts lose, counted before the rows go.
    const RemovedColumnValues removed = indexedValuesOfDeletedRows(*this, shift);
    if (activePagedStore() && cut) {
        constexpr uint64_t kLargestRow = std::numeric_limits<int32_t>::max();
        if (at <= kLargestRow)
            *cut = activePagedStore()->cutRows(static_cast<int32_t>(at), static_cast<int32_t>(std::min(count, kLargestRow)));
    } else if (activePagedStore()) {
        deletePagedRuns({{at, count}}, nullptr);
    } else {
        SparseStorage::TakenRows rows = storage.takeRowSpans({{at, count}});
        if (kept) *kept = std::move(rows);
    }
    if (extentHintInUse(rowCount, columnCount)) rowCount = extentAfterDelete(rowCount, at, count);
    if (!activePagedStore()) followAppendedRows(extentAfterDelete(appendedRowEnd, at, count));
    shiftKeysForDelete(rowHeights, at, count);
    mergedRegionsDeleteRows(mergedRegions, at, count);
    updateFormulasForDeleteRows(at, count);
    formulaResults.clear();
    // The indexes keep their entries of the rows with the rows, for the
    // rows' return to put back.
    std::shared_ptr<TakenIndexRows>* keptEntries = cut && *cut ? &(*cut)->indexRows : kept ? &kept->indexRows : nullptr;
    markIndexesStale(firstStaleColumn(*this, shift, removed, keptEntries));
}

// In memory the stored cells move; a column order is laid out first, so
// that the stored columns are the shown ones. A paged table moves none: its
// column order takes the edit (insertShownColumns, removeShownColumns).
void Sheet::layOutColumnOrderForEdit() {
    if (columnOrderActive && !commitColumnOrder())
        throw core::errors::EngineException("Columns cannot be inserted or deleted while a column is shown twice");
}

void Sheet::insertColumns(uint64_t at, uint64_t count) {
    if (activePagedStore()) {
        insertShownColumns(at, count);
        return;
    }
    openColumns(at, count, nullptr);
}

void Sheet::deleteColumns(uint64_t at, uint64_t count) {
    if (activePagedStore()) {
        removeShownColumns(at, count);
        return;
    }
    closeColumns(at, count, nullptr);
}

Sheet::TakenColumns Sheet::deleteColumnsTaking(uint64_t at, uint64_t count) {
    if (activePagedStore()) refuseInPagedMode("Taking columns' cells");
    TakenColumns taken;
    closeColumns(at, count, &taken);
    return taken;
}

void Sheet::insertColumnsHolding(uint64_t at, uint64_t count, TakenColumns&& cells) {
    if (activePagedStore()) refuseInPagedMode("Putting columns' cells back");
    openColumns(at, count, &cells);
}

void Sheet::openColumns(uint64_t at, uint64_t count, TakenColumns* cells) {
    layOutColumnOrderForEdit();
    storage.insertColumns(at, count);
    // Everything kept per column moves with the cells.
    shiftKeysForInsert(columnWidths, at, count);
    shiftKeysForInsert(columnTypes, at, count);
    shiftKeysForInsert(columnMetadata, at, count);
    rekeyTypeSpecs(columnTypeManager, [&](auto& specs) { shiftKeysForInsert(specs, at, count); });
    mergedRegionsInsertColumns(mergedRegions, at, count);
    updateFormulasForInsertColumns(at, count);
    // Cells put back come after the rewrite of the references: theirs are
    // as they were when the cells were taken.
    const bool filled = cells && cells->cellCount() > 0;
    if (cells) storage.placeColumns(at, std::move(cells->cells));
    formulaResults.clear();
    // The indexes move with their columns' cells, and those taken with the
    // cells come back with them.
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    if (indexManager) indexManager->insertColumns(at, count, cells ? std::move(cells->indexes) : nullptr);
    if (filled) {
        dataVersion.fetch_add(1, std::memory_order_relaxed);
        if (conditionalFormatting) {
            const uint64_t first = std::min(at, kLargestIndex);
            const uint64_t last = std::min(kLargestIndex, first + std::min(count, kLargestIndex) - 1);
            const uint64_t lastRow = std::min(storage.getBounds().first, kLargestIndex);
            conditionalFormatting->onRangeChanged(
                CellRange(CellAddress(0, static_cast<int32_t>(first)),
                          CellAddress(static_cast<int32_t>(lastRow), static_cast<int32_t>(last))));
        }
    }
}

void Sheet::closeColumns(uint64_t at, uint64_t count, TakenColumns* taken) {
    layOutColumnOrderForEdit();
    // Without `taken` the shift drops the deleted columns' cells itself,
    // without listing them.
    if (taken)
        taken->cells = storage.takeColumns(at, count);
    else
        storage.shiftColumnsLeft(at, count);
    shiftKeysForDelete(columnWidths, at, count);
    shiftKeysForDelete(columnTypes, at, count);
    shiftKeysForDelete(columnMetadata, at, count);
    rekeyTypeSpecs(columnTypeManager, [&](auto& specs) { shiftKeysForDelete(specs, at, count); });
    mergedRegionsDeleteColumns(mergedRegions, at, count);
    updateFormulasForDeleteColumns(at, count);
    formulaResults.clear();
    // The indexes of the deleted columns leave with their cells; the others
    // move with theirs.
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    if (indexManager) {
        auto indexes = indexManager->deleteColumns(at, count);
        if (taken) taken->indexes = std::move(indexes);
    }
    if (taken && taken->cellCount() > 0) dataVersion.fetch_add(1, std::memory_order_relaxed);
}

// ---- column edits of a paged table ----

uint64_t Sheet::deletableShownColumns() const {
    // The last shown column shows stored column tailBase - listed + 701;
    // each deleted column raises that by one.
    const uint64_t spread = columnOrder.empty() ? 0 : orderTailBase - std::min(orderTailBase, orderListed);
    const auto room = static_cast<uint64_t>(paged::kMaxPageColumns) - kMaxColumns;
    return spread >= room ? 0 : room - spread;
}

std::vector<uint64_t> Sheet::removeShownColumns(uint64_t at, uint64_t count) {
    if (at >= kMaxColumns || count == 0) return {};
    count = std::min(count, kMaxColumns - at);
    if (count > deletableShownColumns())
        throw core::errors::EngineException(
            "No more columns can be deleted until the table is saved and opened again");
    beginColumnOrder();
    listShownColumns(at + count);
    const auto first = columnOrder.begin() + static_cast<std::ptrdiff_t>(at);
    std::vector<uint64_t> removed(first, first + static_cast<std::ptrdiff_t>(count));
    columnOrder.erase(first, first + static_cast<std::ptrdiff_t>(count));
    if (activePagedStore()) {
        const uint64_t used = storedColumnsUsed();
        for (uint64_t column : removed)
            if (column >= used) parkedEmptyColumns.insert(column);
    }
    orderListed -= count;
    // The shown columns close up and the tail gives the new last ones;
    // the removed columns are parked after the shown places.
    columnOrder.insert(columnOrder.begin() + static_cast<std::ptrdiff_t>(kMaxColumns - count), count, 0);
    columnOrder.insert(columnOrder.end(), removed.begin(), removed.end());
    columnOrderActive = true;
    mergedRegionsDeleteColumns(mergedRegions, at, count);
    updateFormulasForDeleteColumns(at, count);
    settleColumnOrder();
    return removed;
}

uint64_t Sheet::storedColumnsUsed() const {
    const paged::PagedStorage* store = activePagedStore();
    return store ? static_cast<uint64_t>(std::max(store->getColumnCount(), 0)) : uint64_t{0};
}

void Sheet::takeBackStoredColumns(uint64_t count) {
    paged::PagedStorage* store = activePagedStore();
    if (!store || count >= storedColumnsUsed()) return;
    try {
        store->takeBackColumns(static_cast<int32_t>(count));
    } catch (const std::exception&) {
        // A page that cannot be read may hold something: the store stays as wide.
    }
}

uint64_t Sheet::takeEmptyStoredColumns(uint64_t count) {
    // The tail's first stored columns, past every one the store has used, so
    // that they hold nothing; the tail moves on to the next ones, and what
    // is kept per column goes with it.
    const uint64_t used = storedColumnsUsed();
    if (orderTailBase < used) listShownColumns(orderListed + (used - orderTailBase));
    if (orderListed == kMaxColumns) orderTailBase = std::max(orderTailBase, used);
    const uint64_t first = orderTailBase;
    shiftKeysForInsert(columnWidths, first, count);
    shiftKeysForInsert(columnTypes, first, count);
    shiftKeysForInsert(columnMetadata, first, count);
    rekeyTypeSpecs(columnTypeManager, [&](auto& specs) { shiftKeysForInsert(specs, first, count); });
    if (indexManager) {
        // Indexes of the tail's columns, which hold nothing, are let go.
        for (uint64_t column = first; column < static_cast<uint64_t>(paged::kMaxPageColumns); ++column)
            if (indexManager->hasIndex(column)) indexManager->removeIndex(column);
    }
    orderTailBase += count;
    return first;
}

void Sheet::swapStoredColumnKeys(uint64_t a, uint64_t b) {
    swapKeys(columnWidths, a, b);
    swapKeys(columnTypes, a, b);
    swapKeys(columnMetadata, a, b);
    rekeyTypeSpecs(columnTypeManager, [&](auto& specs) { swapKeys(specs, a, b); });
    if (indexManager && (indexManager->hasIndex(a) || indexManager->hasIndex(b))) indexManager->swapColumns(a, b);
}

std::vector<uint64_t> Sheet::insertShownColumns(uint64_t at, uint64_t count, const std::vector<uint64_t>& stored) {
    if (at >= kMaxColumns || count == 0) return {};
    count = std::min(count, kMaxColumns - at);
    beginColumnOrder();
    listShownColumns(at);
    std::vector<uint64_t> placed = stored;
    if (placed.empty()) {
        const uint64_t first = takeEmptyStoredColumns(count);
        for (uint64_t k = 0; k < count; ++k) placed.push_back(first + k);
    } else {
        count = placed.size();
        // Columns put back leave their parking place. One that held nothing
        // when it was deleted, and that the store has grown past since (a
        // cell written further right, then taken back), would now count as
        // one of the table's columns: a new empty column takes its place,
        // with what it had of its own.
        const uint64_t used = storedColumnsUsed();
        std::vector<size_t> grownOver;
        for (size_t k = 0; k < placed.size(); ++k) {
            const uint64_t column = placed[k];
            auto parked = std::find(columnOrder.begin() + static_cast<std::ptrdiff_t>(kMaxColumns), columnOrder.end(), column);
            if (parked == columnOrder.end()) continue;
            columnOrder.erase(parked);
            if (parkedEmptyColumns.erase(column) != 0 && column < used) grownOver.push_back(k);
        }
        if (!grownOver.empty()) {
            const uint64_t first = takeEmptyStoredColumns(grownOver.size());
            for (size_t k = 0; k < grownOver.size(); ++k) {
                swapStoredColumnKeys(placed[grownOver[k]], first + k);
                placed[grownOver[k]] = first + k;
            }
        }
    }
    if (orderListed + count > kMaxColumns)
        throw core::errors::EngineException("Inserting columns would push the last columns' cells off the table");
    columnOrder.insert(columnOrder.begin() + static_cast<std::ptrdiff_t>(at), placed.begin(), placed.end());
    orderListed += count;
    // The last shown places were the tail's: they fall off the end.
    columnOrder.erase(columnOrder.begin() + static_cast<std::ptrdiff_t>(kMaxColumns),
                      columnOrder.begin() + static_cast<std::ptrdiff_t>(kMaxColumns + count));
    columnOrderActive = true;
    mergedRegionsInsertColumns(mergedRegions, at, count);
    updateFormulasForInsertColumns(at, count);
    settleColumnOrder();
    return placed;
}

std::optional<OptimizedCellMap> Sheet::deleteRowSet(const std::vector<uint64_t>& rows) {
    if (rows.empty()) return std::nullopt;
    return removeRowSet(ascendingDistinct(rows), nullptr);
}

Sheet::RowCells Sheet::deleteRowSetTaking(const std::vector<uint64_t>& rows) {
    requireRowsInPages();
    RowCells taken;
    if (!rows.empty()) removeRowSet(ascendingDistinct(rows), &taken);
    return taken;
}

Sheet::PagedRowSet Sheet::beginPagedRowSetDeletion(const std::vector<uint64_t>& rows, int64_t pages) {
    return beginPagedRunsDeletion(runsOfRows(rows), pages);
}

void Sheet::notePagedRowsAhead(std::span<const uint64_t> rows, bool inserting) {
    if (activePagedStore()) notePagedRunsAhead(runsOfRows(rows), inserting);
}

OptimizedCellMap Sheet::removeRowSet(const std::vector<uint64_t>& deleted, RowCells* taken, TakenRows* kept,
                                     paged::RowSetDeletion* aside) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    RowShift shift;
    // What the indexes' counts lose, counted before the rows go: where the
    // caller lets readers in, they read the table meanwhile, unchanged yet.
    RemovedColumnValues removedIndexed;
    utils::WriterAside::run([&] {
        runs = runsOfRows(deleted);
        shift = RowShift::deletionOf(deleted);
        removedIndexed = indexedValuesOfDeletedRows(*this, shift);
    });
    OptimizedCellMap removed;
    const bool paged = activePagedStore() != nullptr;
    RowCells cells;
    {
        // A caller may let readers in while the indexes move (a marked
        // slice): the table is whole again only once the rows have gone.
        const utils::WriterAside::Slice changing(false);
        if (paged && aside) {
            activePagedStore()->finishRowSetDeletion(*aside);
        } else if (paged) {
            deletePagedRuns(runs, &cells);
        } else if (kept) {
            *kept = storage.takeRowSpans(runs);
        } else {
            removed = storage.deleteRowSet(deleted);
        }
    }
    if (extentHintInUse(rowCount, columnCount))
        rowCount -= static_cast<uint64_t>(std::lower_bound(deleted.begin(), deleted.end(), rowCount) - deleted.begin());
    if (!paged) {
        const auto below = std::lower_bound(deleted.begin(), deleted.end(), appendedRowEnd) - deleted.begin();
        followAppendedRows(appendedRowEnd - static_cast<uint64_t>(below));
    }

    std::map<uint64_t, float> heights;
    for (const auto& [row, height] : rowHeights) {
        auto below = std::lower_bound(deleted.begin(), deleted.end(), row);
        if (below != deleted.end() && *below == row) continue;
        heights.emplace(row - static_cast<uint64_t>(below - deleted.begin()), height);
    }
    rowHeights = std::move(heights);
    mergedRegionsDeleteRowSet(mergedRegions, deleted);

    // References follow as if the rows were deleted one by one from the
    // highest to the lowest; a run of adjacent rows goes in one step.
    rewriteFormulas([&runs](const std::string& text) {
        std::string result = text;
        for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
            if (run->first > kLargestIndex) continue;
            result = FormulaUpdater::updateFormulaForDeleteRows(result, toFormulaIndex(run->first), toFormulaIndex(run->second));
        }
        return result;
    });
    formulaResults.clear();
    // Rows kept for their return keep the indexes' entries of them too.
    std::shared_ptr<TakenIndexRows>* keptEntries = aside ? &aside->indexRows : kept ? &kept->indexRows : nullptr;
    markIndexesStale(firstStaleColumn(*this, shift, removedIndexed, keptEntries));
    if (!paged || aside) return removed;
    if (taken) {
        cells.resize(deleted.size());
        *taken = std::move(cells);
        return removed;
    }
    for (size_t k = 0; k < cells.size(); ++k)
        for (size_t column = 0; column < cells[k].size(); ++column) {
            if (cells[k][column].isEmpty()) continue;
            OptimizedCell entry;
            entry.value = std::move(cells[k][column]);
            removed.emplace(at(int64_t(deleted[k]), int64_t(column)), std::move(entry));
        }
    return removed;
}

void Sheet::insertRowSet(const std::vector<uint64_t>& rows) { openRowSet(ascendingDistinct(rows), {}); }

void Sheet::insertRowSetHolding(const std::vector<uint64_t>& rows, std::span<const std::vector<CellValue>> cells) {
    requireRowsInPages();
    openRowSet(ascendingDistinct(rows), cells);
}

void Sheet::openRowSet(const std::vector<uint64_t>& added, std::span<const std::vector<CellValue>> cells,
                       TakenRows* kept, paged::RowSetDeletion* aside) {
    if (added.empty()) return;
    // Runs of adjacent new rows, lowest first: opening them in this order
    // puts each at its final position. Each new row opens at its final
    // position less the new rows before it (`steps`). Worked out while
    // readers read the table as it stands yet, where the caller lets them in.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::vector<int64_t> steps;
    RowShift opening;
    utils::WriterAside::run([&] {
        runs = runsOfRows(added);
        steps.resize(added.size());
        for (size_t j = 0; j < added.size(); ++j) steps[j] = static_cast<int64_t>(added[j]) - static_cast<int64_t>(j);
        opening = RowShift::insertionAt(added);
    });
    const bool paged = activePagedStore() != nullptr;
    const bool filled = (paged && (!cells.empty() || aside)) || (kept && kept->cellCount() > 0);
    // What the indexes kept of rows put back where a deletion took them from.
    std::shared_ptr<TakenIndexRows> keptEntries =
        aside ? std::move(aside->indexRows) : kept ? std::move(kept->indexRows) : nullptr;
    {
        // As in removeRowSet: no reader before the rows are in.
        const utils::WriterAside::Slice changing(false);
        if (paged && aside) {
            activePagedStore()->undoRowSetDeletion(*aside);
        } else if (paged) {
            insertPagedRuns(runs, cells);
        } else if (kept) {
            storage.placeRowSpans(runs, std::move(*kept));
        } else {
            storage.insertRowSet(added);
        }
    }
    const auto opensInside = [&steps](uint64_t extent) {
        return static_cast<uint64_t>(std::upper_bound(steps.begin(), steps.end(), static_cast<int64_t>(extent)) - steps.begin());
    };
    if (extentHintInUse(rowCount, columnCount)) rowCount = extentAfterInsert(rowCount, 0, opensInside(rowCount));
    if (!paged) {
        const uint64_t last = added.back();
        followAppendedRows(appendedRowEnd > 0 ? extentAfterInsert(appendedRowEnd, 0, opensInside(appendedRowEnd))
                                              : appendedEndAfterInsert(0, rowsUpToLastCell(), last, 1));
    }

    std::map<uint64_t, float> heights;
    for (const auto& [row, height] : rowHeights) {
        auto k = std::upper_bound(steps.begin(), steps.end(), static_cast<int64_t>(row)) - steps.begin();
        heights.emplace(row + static_cast<uint64_t>(k), height);
    }
    rowHeights = std::move(heights);
    for (const auto& [first, count] : runs) mergedRegionsInsertRows(mergedRegions, first, count);
    rewriteFormulas([&runs](const std::string& text) {
        std::string result = text;
        for (const auto& [first, count] : runs) {
            if (first > kLargestIndex) break;
            result = FormulaUpdater::updateFormulaForInsertRows(result, toFormulaIndex(first), toFormulaIndex(count));
        }
        return result;
    });
    formulaResults.clear();
    if (putBackIndexRows(*this, keptEntries, opening)) {
        // One change of the data, as the indexes count it.
        markIndexesStale(kMaxColumns);
        return;
    }
    // The indexes move and then take the rows' values: no reader between.
    const utils::WriterAside::Slice filling(false);
    const FilledColumnValues values = filled ? valuesOfFilledRows(*this, runs) : FilledColumnValues();
    markIndexesStale(firstStaleColumn(*this, opening, {}));
    if (filled) {
        dataVersion.fetch_add(1, std::memory_order_relaxed);
        fillIndexesOfRows(*this, values);
    }
}

std::optional<core::interfaces::CellMap> Sheet::deleteRowSetAsCells(const std::vector<uint64_t>& rows) {
    std::optional<OptimizedCellMap> removed = deleteRowSet(rows);
    if (!removed) return std::nullopt;
    core::interfaces::CellMap cells;
    cells.reserve(removed->size());
    for (const auto& [address, entry] : *removed) cells.emplace(address, recordOf(entry));
    return cells;
}

bool Sheet::moveRow(uint64_t from, uint64_t to) {
    if (from == to) return true;
    if (activePagedStore()) return movePagedRow(from, to);
    const uint64_t limit = getRowLimit();
    if (from >= limit || to >= limit) return false;
    uint64_t first = std::min(from, to);
    uint64_t last = std::max(from, to);
    // Every cell of the rows concerned is lifted and put back at its new row.
    OptimizedCellMap lifted = storage.getCellsInRange(rowSpan(first, last));
    storage.removeRange(rowSpan(first, last));
    for (const auto& [address, entry] : lifted) {
        uint64_t row = positionAfterMove(static_cast<uint64_t>(address.row.value), from, to);
        storage.setEntry(at(int64_t(row), address.column.value), entry);
    }
    formulaResults.clear();
    markIndexesStale(0);
    return true;
}

bool Sheet::swapRows(uint64_t a, uint64_t b) {
    if (a == b) return true;
    if (activePagedStore()) return swapPagedRows(a, b);
    const uint64_t limit = getRowLimit();
    if (a >= limit || b >= limit) return false;
    OptimizedCellMap rowA = storage.getCellsInRange(rowSpan(a, a));
    OptimizedCellMap rowB = storage.getCellsInRange(rowSpan(b, b));
    storage.removeRange(rowSpan(a, a));
    storage.removeRange(rowSpan(b, b));
    for (const auto& [address, entry] : rowA) storage.setEntry(at(int64_t(b), address.column.value), entry);
    for (const auto& [address, entry] : rowB) storage.setEntry(at(int64_t(a), address.column.value), entry);
    formulaResults.clear();
    markIndexesStale(0);
    return true;
}

void Sheet::markIndexesStale(uint64_t fromColumn) {
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    if (!indexManager) return;
    for (uint64_t column = fromColumn; column < uint64_t(paged::kMaxPageColumns); ++column)
        if (indexManager->hasIndex(column)) indexManager->markDirty(column);
}

// ---- formula rewriting ----

void Sheet::rewriteFormulas(const std::function<std::string(const std::string&)>& rewrite) {
    // Without a formula anywhere there is nothing to look for in the cells.
    if (cellPool->getFormulaCount() == 0) return;
    struct CellUpdate {
        CellAddress address;
        CellValue value;
        CellStyle style;
        CellMetadata metadata;
        std::string formula;
    };
    std::vector<CellUpdate> updates;
    storage.forEachCell([&](const CellAddress& address, const OptimizedCell& entry) {
        if (entry.formulaId == 0) return 0;
        std::string text = formulaTextOf(entry);
        std::string rewritten = rewrite(text);
        if (rewritten == text) return 0;
        updates.push_back({address, entry.value, cellPool->getStyle(entry.styleId),
                           cellPool->getMetadata(entry.metadataId), std::move(rewritten)});
        return 0;
    });
    for (const CellUpdate& update : updates)
        storage.setCellWithStyle(update.address, update.value, update.style, update.metadata, update.formula);
    if (!updates.empty()) formulaResults.clear();
}

void Sheet::rewriteFormulasWith(FormulaRewrite update, uint64_t a, uint64_t b) {
    // A position past the largest index names no reference.
    if (a > kLargestIndex) return;
    rewriteFormulas([&](const std::string& text) { return update(text, toFormulaIndex(a), toFormulaIndex(b)); });
}

void Sheet::updateFormulasForInsertRows(uint64_t at, uint64_t count) {
    if (count != 0) rewriteFormulasWith(&FormulaUpdater::updateFormulaForInsertRows, at, count);
}

void Sheet::updateFormulasForDeleteRows(uint64_t at, uint64_t count) {
    if (count != 0) rewriteFormulasWith(&FormulaUpdater::updateFormulaForDeleteRows, at, count);
}

void Sheet::updateFormulasForInsertColumns(uint64_t at, uint64_t count) {
    if (count != 0) rewriteFormulasWith(&FormulaUpdater::updateFormulaForInsertColumns, at, count);
}

void Sheet::updateFormulasForDeleteColumns(uint64_t at, uint64_t count) {
    if (count != 0) rewriteFormulasWith(&FormulaUpdater::updateFormulaForDeleteColumns, at, count);
}

void Sheet::updateFormulasForMoveColumn(uint64_t from, uint64_t to) {
    if (from != to && to <= kLargestIndex) rewriteFormulasWith(&FormulaUpdater::updateFormulaForMoveColumn, from, to);
}

}  // namespace spreadsheet::storage
