/*
 * Rewrites blocks of cells on one sheet and, in one read-only scan, gathers figures about a
 * column. Where a write may land on its own input, that input is read into memory first, as texts,
 * keys or whole rows. Splitting, joining, sorting and duplicate removal first try a rewrite inside
 * the sheet's own store, and fall back to cell-by-cell writes through the storage interface when
 * the sheet refuses or the storage is not its own. The fallback runs through writeInBulk, which
 * pauses indexing for large jobs. Sorting and duplicate removal both end in moveRows, handing it
 * just a list of source rows.
 */
#include "spreadsheet/services/data/data_utilities.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_set>

#include "spreadsheet/api/services/sort_service.h"
#include "spreadsheet/history/command_support.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::data {

using core::Cell;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using core::types::NumberPrecision;

namespace {

// Neither number may be negative: the cast would turn -1 into a huge size.
CellAddress at(int64_t row, int64_t column) {
    return CellAddress::fromSize(static_cast<uint64_t>(row), static_cast<uint64_t>(column));
}

// The finite test is needed because trunc of infinity equals infinity, which would otherwise pass
// as whole.
bool isWhole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

// The value k steps after v: a whole number when v and the step are whole
// (and the result fits 64 bits), else a number of automatic precision.
CellValue seriesValue(double v, double step, uint64_t k) {
    // Computed from v afresh for each k, not added to the previous result, so rounding errors do
    // not pile up along a long series. v = 1, step = 2, k = 3 gives 7.
    const double x = v + static_cast<double>(k) * step;
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The range is checked before the cast, because converting a double outside 64 bits is
    // undefined. With v = 0.5 and step = 0.5, k = 1 gives 1.0 but stays a formatted number, as v
    // is not whole.
    if (isWhole(v) && isWhole(step) && x > -kLimit && x < kLimit) return CellValue::fromInteger(static_cast<int64_t>(x));
    return CellValue::fromNumberFormatted(x, NumberPrecision::Auto, false, -1);
}

// The text parts between the delimiters; an empty delimiter gives the whole text.
std::vector<std::string> splitAt(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> parts;
    // find with an empty delimiter matches right where it starts, so the loop below would never
    // advance.
    if (delimiter.empty()) return {text};
    size_t from = 0;
    for (size_t found; (found = text.find(delimiter, from)) != std::string::npos; from = found + delimiter.size())
        parts.push_back(text.substr(from, found - from));
    parts.push_back(text.substr(from));
    return parts;
}

}  // namespace

DataOperations::DataOperations(core::interfaces::ICellStorage& storage, storage::Sheet& columnBounds)
    : storage(storage), columnBounds(columnBounds) {}

// The sheet's cell storage must exist, as it is dereferenced at once. Passing that very object is
// what lets ownSheet recognise the sheet later.
DataOperations::DataOperations(storage::Sheet& sheet) : DataOperations(*sheet.getCellStorage(), sheet) {}

bool DataOperations::columnInBounds(uint64_t column) const { return column < columnBounds.getColumnCount(); }

// Decided by the identity of the storage object. A wrapper around the sheet's storage counts as
// foreign, so its own interface is used and not bypassed.
storage::Sheet* DataOperations::ownSheet() const {
    return &storage == columnBounds.getCellStorage() ? &columnBounds : nullptr;
}

storage::Sheet* DataOperations::directSheet() const {
    storage::Sheet* sheet = ownSheet();
    return sheet && !sheet->isPagedMode() ? sheet : nullptr;
}

CellValue DataOperations::readCell(storage::Sheet* direct, const CellAddress& address, bool& empty) {
    if (!direct) {
        empty = storage.getCell(address).isEmpty();
        return storage.getCellValue(address);
    }
    // One look into the store; only a formula cell needs the sheet's evaluation.
    const auto stored = direct->getStoredCell(address);
    // Emptiness is judged by the stored value, before any formula is evaluated.
    empty = !stored || stored->value.isEmpty();
    if (!stored) return CellValue();
    return stored->formulaId == 0 ? stored->value : direct->getCellValue(address);
}

// After a false return the caller has to do the same job through writeInBulk. Both callers pass
// the values in ascending row order, at most one for a row.
bool DataOperations::replaceColumnInPlace(uint64_t column, int32_t lastRow,
                                          const std::vector<std::pair<int32_t, CellValue>>& values) {
    storage::Sheet* sheet = ownSheet();
    return sheet && sheet->replaceColumnValues(column, 0, lastRow, values);
}

// The cell count is the caller's estimate and only decides whether this is a bulk job. The column
// set must name each column the callback touches, since only those are marked.
void DataOperations::writeInBulk(const std::set<uint64_t>& columns, uint64_t cells,
                                 const std::function<void()>& writes) {
    const bool bulk = cells > history::SetRangeCommand::kBulkCells;
    {
        // The pause lives just for this inner block, so it has ended before the columns are
        // marked.
        history::IndexingPause pause(columnBounds, bulk);
        writes();
    }
    if (bulk) history::markColumnsDirty(columnBounds, columns);
}

// Works column by column, reading each source cell once and copying the whole cell, not just its
// value.
void DataOperations::fillDown(const CellRange& range) {
    const int32_t top = range.start.row.value;
    if (range.end.row.value == top) return;
    for (int32_t c = range.start.column.value; c <= range.end.column.value; ++c) {
        const Cell source = storage.getCell(CellAddress(top, c));
        // An empty source is skipped, not copied, so whatever stands below it stays.
        if (source.isEmpty()) continue;
        for (int32_t r = top + 1; r <= range.end.row.value; ++r) storage.setCell(CellAddress(r, c), source);
    }
}

void DataOperations::fillRight(const CellRange& range) {
    const int32_t left = range.start.column.value;
    if (range.end.column.value == left) return;
    for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
        const Cell source = storage.getCell(CellAddress(r, left));
        // As in fillDown, an empty source leaves the rest of its row untouched.
        if (source.isEmpty()) continue;
        for (int32_t c = left + 1; c <= range.end.column.value; ++c) storage.setCell(CellAddress(r, c), source);
    }
}

// Each line is extended on its own from its last cell. A column ending in 2 and 5, with a count of
// 2, goes on with 8 and 11 in Series mode and with 5 and 5 in Copy mode.
void DataOperations::extendRange(const CellRange& range, FillDirection direction, uint64_t count, ExtendMode mode) {
    if (count == 0) return;
    const bool down = direction == FillDirection::Down;
    const bool series = mode == ExtendMode::Series;
    // Lines are the columns (Down) or rows (Right); `last` is the position along the line.
    const int32_t firstLine = down ? range.start.column.value : range.start.row.value;
    const int32_t lastLine = down ? range.end.column.value : range.end.row.value;
    const int32_t first = down ? range.start.row.value : range.start.column.value;
    const int32_t last = down ? range.end.row.value : range.end.column.value;
    // Puts position and line into row and column order, so the loop below works the same in both
    // directions.
    auto cellAt = [down](int64_t pos, int64_t line) { return down ? at(pos, line) : at(line, pos); };

    for (int32_t line = firstLine; line <= lastLine; ++line) {
        const CellAddress sourceAddress = cellAt(last, line);
        const Cell source = storage.getCell(sourceAddress);
        if (source.isEmpty()) continue;
        // The step stays 1 when the line has a single cell, the cell before the last is empty, or
        // either value is not a number: a lone 7 goes on as 8, 9.
        double step = 1.0;
        if (series && last > first) {
            const CellAddress p = cellAt(last - 1, line);
            if (!storage.getCell(p).isEmpty()) {
                const CellValue pv = storage.getCellValue(p), qv = storage.getCellValue(sourceAddress);
                if (pv.isNumber() && qv.isNumber()) step = qv.toNumber() - pv.toNumber();
            }
        }
        const CellValue v = storage.getCellValue(sourceAddress);
        for (uint64_t k = 1; k <= count; ++k) {
            // Each target starts as a copy of the source and only a numeric value is then
            // replaced, so Series mode simply repeats text.
            Cell target = source;
            if (series && v.isNumber()) target.setValue(seriesValue(v.toNumber(), step, k));
            // The sum is taken in 64 bits, so it cannot overflow the 32-bit position it starts
            // from.
            storage.setCell(cellAt(static_cast<int64_t>(last) + static_cast<int64_t>(k), line), target);
        }
    }
}

bool DataOperations::splitColumn(uint64_t sourceColumn, const std::string& delimiter,
                                 const std::vector<uint64_t>& targetColumns) {
    if (targetColumns.empty() || !columnInBounds(sourceColumn)) return false;
    if (!std::all_of(targetColumns.begin(), targetColumns.end(), [&](uint64_t c) { return columnInBounds(c); }))
        return false;
    const CellRange used = storage.getDataRange();
    const auto source = static_cast<int32_t>(sourceColumn);

    // Every source text is read before a target is cleared: a target may be the source.
    std::vector<std::pair<int32_t, std::string>> texts;
    for (int32_t r = 0; r <= used.end.row.value; ++r) {
        const CellValue value = storage.getCellValue(CellAddress(r, source));
        if (!value.isEmpty()) texts.emplace_back(r, value.toString());
    }
    // A column named twice appears once here and is rewritten once. targetColumns keeps the order
    // and the repeats that pair parts with columns.
    const std::set<uint64_t> targets(targetColumns.begin(), targetColumns.end());
    // In the sheet's store, a column at a time: a cell gets the last non-empty
    // part meant for its column, as writing the parts in order leaves it.
    std::vector<std::pair<int32_t, CellValue>> values;
    bool inPlace = true;
    for (uint64_t target : targets) {
        values.clear();
        for (const auto& [row, text] : texts) {
            const std::vector<std::string> parts = splitAt(text, delimiter);
            // Searching backwards finds the winning part first. With targets 2, 3, 2 the text
            // "a,b,c" gives column 2 the value c, while "a,b," gives it a, because the empty third
            // part is passed over.
            for (size_t i = std::min(parts.size(), targetColumns.size()); i-- > 0;) {
                if (targetColumns[i] != target) continue;
                const std::string_view part = persistence::trimText(parts[i]);
                if (part.empty()) continue;
                values.emplace_back(row, CellValue::fromText(part));
                break;
            }
        }
        // The sheet refuses the first column or none (its table is in pages or not).
        if (!replaceColumnInPlace(target, used.end.row.value, values)) {
            inPlace = false;
            break;
        }
    }
    if (inPlace) return true;
    writeInBulk(targets, texts.size() * targets.size(), [&] {
        // All targets are cleared before any part is written, so a row with no part for a column
        // ends up empty there, even if it held data.
        for (uint64_t target : targets) {
            const auto c = static_cast<int32_t>(target);
            storage.clearRange(CellRange(CellAddress(0, c), CellAddress(used.end.row.value, c)));
        }
        for (const auto& [row, text] : texts) {
            const std::vector<std::string> parts = splitAt(text, delimiter);
            // Going forwards, a later non-empty part overwrites an earlier one in a repeated
            // column, the same outcome as the backward search above.
            for (size_t i = 0; i < parts.size() && i < targetColumns.size(); ++i) {
                const std::string_view part = persistence::trimText(parts[i]);
                if (part.empty()) continue;
                storage.setCell(CellAddress(row, static_cast<int32_t>(targetColumns[i])),
                                Cell::fromValue(CellValue::fromText(part)));
            }
        }
    });
    return true;
}

// The order of the source columns is the order in the joined text, and a column listed twice adds
// its text twice.
bool DataOperations::mergeColumns(const std::vector<uint64_t>& sourceColumns, const std::string& separator,
                                  uint64_t targetColumn) {
    if (sourceColumns.empty() || !columnInBounds(targetColumn)) return false;
    if (!std::all_of(sourceColumns.begin(), sourceColumns.end(), [&](uint64_t c) { return columnInBounds(c); }))
        return false;
    const CellRange used = storage.getDataRange();
    const auto target = static_cast<int32_t>(targetColumn);
    // With no data there is nothing to read, but the target is still rewritten as empty below.
    const bool hasData = used.cellCount() != 0;

    // The joined texts are made before the target is cleared: it may be a source.
    std::vector<std::pair<int32_t, std::string>> joined;
    if (hasData) {
        for (int32_t r = used.start.row.value; r <= used.end.row.value; ++r) {
            std::string text;
            bool any = false;
            for (uint64_t column : sourceColumns) {
                const std::string part = storage.getCellValue(CellAddress(r, static_cast<int32_t>(column))).toString();
                if (part.empty()) continue;
                // Testing for earlier text, not for the column's position, keeps skipped cells
                // from doubling the separator: a, an empty cell and c joined with "-" give a-c.
                if (any) text += separator;
                text += part;
                any = true;
            }
            // A row without any text gets no entry, so its target cell ends up empty.
            if (any) joined.emplace_back(r, std::move(text));
        }
    }
    std::vector<std::pair<int32_t, CellValue>> values;
    values.reserve(joined.size());
    for (auto& [row, text] : joined) values.emplace_back(row, CellValue::fromText(text));
    // The lower bound of 0 keeps the row span valid should the data range end at a negative row.
    if (replaceColumnInPlace(targetColumn, std::max(used.end.row.value, 0), values)) return true;
    writeInBulk({targetColumn}, joined.size(), [&] {
        storage.clearRange(CellRange(CellAddress(0, target), CellAddress(std::max(used.end.row.value, 0), target)));
        for (const auto& [row, text] : joined)
            storage.setCell(CellAddress(row, target), Cell::fromValue(CellValue::fromText(text)));
    });
    return true;
}

// Keys are compared by text, so a number and a text that print alike count as equal, while a
// difference in letter case keeps rows apart.
uint64_t DataOperations::removeDuplicates(const CellRange& range, const std::vector<uint64_t>& keyColumns) {
    if (keyColumns.empty()) return 0;
    std::vector<int32_t> keys;
    // The bounds are compared in 64 bits before the cast, so a huge column number is left out and
    // does not wrap into the range.
    for (uint64_t column : keyColumns)
        if (column >= static_cast<uint64_t>(range.start.column.value) && column <= static_cast<uint64_t>(range.end.column.value))
            keys.push_back(static_cast<int32_t>(column));

    // Key texts joined with NUL; the first row of each key stays.
    std::unordered_set<std::string> seen;
    std::vector<int32_t> kept;
    uint64_t removed = 0;
    std::string key;
    for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
        key.clear();
        for (size_t i = 0; i < keys.size(); ++i) {
            // The separator keeps the column borders in the key: without it "a" and "bc" would
            // match "ab" and "c".
            if (i) key.push_back('\0');
            key += storage.getCellValue(CellAddress(r, keys[i])).toString();
        }
        // Rows are collected in ascending order, which the packing in moveRows depends on. When
        // nothing repeats, the list names every row.
        if (seen.insert(key).second)
            kept.push_back(r);
        else
            ++removed;
    }
    moveRows(range, kept);
    return removed;
}

// Rows are counted over the sheet's whole used range, not up to the column's own last value. The
// cells 2, x, empty and 4 give 4 rows, 1 empty, 2 numeric, 3 distinct texts, sum 6 and average 3.
ColumnStatistics DataOperations::getColumnStatistics(uint64_t column) {
    ColumnStatistics stats;
    // The field starts as NaN, and adding to NaN would stay NaN.
    stats.sum = 0.0;
    const CellRange used = storage.getDataRange();
    std::unordered_set<std::string> distinct;
    if (column <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        const auto c = static_cast<int32_t>(column);
        storage::Sheet* direct = directSheet();
        // Without this test an inverted range would turn into an enormous reservation once cast to
        // an unsigned size.
        if (used.end.row.value >= used.start.row.value)
            distinct.reserve(static_cast<size_t>(used.end.row.value - used.start.row.value) + 1);
        for (int32_t r = used.start.row.value; r <= used.end.row.value; ++r) {
            ++stats.rowCount;
            bool empty = false;
            const CellValue value = readCell(direct, CellAddress(r, c), empty);
            if (empty) {
                ++stats.emptyCount;
                continue;
            }
            distinct.insert(value.toString());
            if (value.isNumber()) {
                ++stats.numericCount;
                stats.sum += value.toNumber();
            }
        }
    } else {
        // No cell can stand in such a column: every row is empty.
        stats.rowCount = stats.emptyCount = static_cast<uint64_t>(used.end.row.value - used.start.row.value + 1);
    }
    stats.distinctCount = distinct.size();
    stats.sumCopy = stats.sum;
    stats.average = stats.numericCount == 0 ? 0.0 : stats.sum / static_cast<double>(stats.numericCount);
    return stats;
}

// A key column outside the range gives every row an empty key, so the tie rule leaves the rows as
// they are.
void DataOperations::sort(const CellRange& range, uint64_t column, bool ascending) {
    const int32_t first = range.start.row.value;
    const bool keyInRange = column >= static_cast<uint64_t>(range.start.column.value) &&
                            column <= static_cast<uint64_t>(range.end.column.value);
    // Only the keys are held, with their rows; the rows move afterwards.
    std::vector<CellValue> keys;
    keys.reserve(static_cast<size_t>(range.end.row.value - first + 1));
    storage::Sheet* direct = directSheet();
    for (int32_t r = first; r <= range.end.row.value; ++r) {
        bool empty = false;
        keys.push_back(keyInRange ? readCell(direct, CellAddress(r, static_cast<int32_t>(column)), empty) : CellValue());
    }
    // Numbers travel with the entries, so most comparisons of a numeric
    // column never reach the general comparison; ties go by position, which
    // keeps equal keys in their order.
    struct Entry {
        double number;
        bool isNumber;
        int32_t index;
    };
    std::vector<Entry> entries(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        entries[i] = Entry{keys[i].isNumber() ? keys[i].toNumber() : 0.0, keys[i].isNumber(), static_cast<int32_t>(i)};
    // The direction flips only the key order; ties go by ascending position both ways. The
    // comparison looks keys up by index, so they must stay in place until the sort is done.
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        const int order = a.isNumber && b.isNumber
                              ? api::services::compareNumbers(a.number, b.number)
                              : api::services::compareCellValues(keys[a.index], keys[b.index], false);
        if (order != 0) return ascending ? order < 0 : order > 0;
        return a.index < b.index;
    });
    // clear alone keeps the capacity, so shrink_to_fit asks for the memory back before the rows
    // are moved.
    keys.clear();
    keys.shrink_to_fit();
    std::vector<int32_t> order(entries.size());
    // Turns sorted positions into sheet rows. Keys 30, 10, 20 in rows 5 to 7 sort ascending to
    // positions 1, 2, 0, giving the order 6, 7, 5.
    for (size_t i = 0; i < entries.size(); ++i) order[i] = first + entries[i].index;
    entries.clear();
    entries.shrink_to_fit();
    moveRows(range, order);
}

// Equal values give false in both directions, as a strict ordering for sorting requires.
bool DataOperations::compareCellValues(const CellValue& a, const CellValue& b, bool ascending) {
    const int order = api::services::compareCellValues(a, b, false);
    return ascending ? order < 0 : order > 0;
}

// The order must either name each row of the range exactly once, as sort passes it, or be an
// ascending selection of them, as removeDuplicates does. Its length alone decides which routine
// runs.
void DataOperations::moveRows(const CellRange& range, const std::vector<int32_t>& order) {
    if (storage::Sheet* sheet = ownSheet(); sheet && sheet->permuteRangeRows(range, order)) return;
    const int32_t first = range.start.row.value;
    const int32_t c0 = range.start.column.value, c1 = range.end.column.value;
    auto readRow = [&](int32_t row) {
        std::vector<Cell> cells;
        for (int32_t c = c0; c <= c1; ++c) cells.push_back(storage.getCell(CellAddress(row, c)));
        return cells;
    };
    auto writeRow = [&](int32_t row, const std::vector<Cell>& cells) {
        for (int32_t c = c0; c <= c1; ++c) {
            const Cell& cell = cells[static_cast<size_t>(c - c0)];
            // An empty source cell has to clear the target, or the value that stood there would
            // remain in the moved row.
            if (cell.isEmpty())
                storage.clearCell(CellAddress(row, c));
            else
                storage.setCell(CellAddress(row, c), cell);
        }
    };
    const auto rows = static_cast<size_t>(range.end.row.value - first + 1);
    // A permutation: follow each cycle, holding one row aside.
    auto permute = [&] {
        std::vector<bool> done(rows, false);
        for (size_t i = 0; i < rows; ++i) {
            // Skips rows already in the right place and rows moved as part of an earlier cycle.
            if (done[i] || order[i] == first + static_cast<int32_t>(i)) continue;
            const std::vector<Cell> held = readRow(first + static_cast<int32_t>(i));
            size_t j = i;
            while (true) {
                done[j] = true;
                // With first = 5 and the order 6, 7, 5, row 5 is held, row 6 goes to 5 and row 7
                // to 6. The next source is the held row, which ends the loop and is written to row
                // 7.
                const auto from = static_cast<size_t>(order[j] - first);
                if (from == i) break;
                writeRow(first + static_cast<int32_t>(j), readRow(order[j]));
                j = from;
            }
            writeRow(first + static_cast<int32_t>(j), held);
        }
    };
    // Rows kept in their order: each moves up (or stays), so a source is read
    // before anything is written over it; the rows below them are emptied.
    auto compact = [&] {
        // For rows 0 to 4 with 0, 2 and 3 kept, row 0 stays, 2 goes to 1 and 3 to 2, then rows 3
        // and 4 are cleared.
        for (size_t i = 0; i < order.size(); ++i) {
            const int32_t target = first + static_cast<int32_t>(i);
            if (order[i] != target) writeRow(target, readRow(order[i]));
        }
        const int32_t tail = first + static_cast<int32_t>(order.size());
        if (tail <= range.end.row.value) storage.clearRange(CellRange(CellAddress(tail, c0), range.end));
    };
    std::set<uint64_t> columns;
    for (int32_t c = c0; c <= c1; ++c) columns.insert(static_cast<uint64_t>(c));
    // The estimate is the area of the whole range, however few rows really move.
    writeInBulk(columns, rows * columns.size(), [&] { order.size() == rows ? permute() : compact(); });
}

}  // namespace spreadsheet::services::data
