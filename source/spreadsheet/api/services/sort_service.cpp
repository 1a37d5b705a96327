#include "spreadsheet/api/services/sort_service.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <string_view>
#include <tuple>

#include "spreadsheet/history/command_support.h"
#include "spreadsheet/services/indexing/index_text.h"

namespace spreadsheet::api::services {

using core::types::CellAddress;
using core::types::CellType;

namespace {

const char* const kNotReady = "SortService not ready: no active sheet";

// The text a value is compared by: texts (lower-cased when ignoring case),
// geographic points and formulas by their display text; other kinds by none.
std::string sortText(const CellValue& value, bool ignoreCase) {
    switch (value.type()) {
        case CellType::Text:
            return ignoreCase ? spreadsheet::services::indexing::lowerText(value.toString()) : value.toString();
        case CellType::GeoPoint:
        case CellType::Formula:
            return value.toString();
        default:
            return {};
    }
}

template <typename T>
int threeWay(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// compareCellValues with the texts of both values already made by sortText.
int compareWithTexts(const CellValue& x, const CellValue& y, std::string_view xText, std::string_view yText) {
    if (x.isEmpty() || y.isEmpty()) return x.isEmpty() == y.isEmpty() ? 0 : (x.isEmpty() ? 1 : -1);
    if (x.type() != y.type()) return threeWay(static_cast<int32_t>(x.type()), static_cast<int32_t>(y.type()));
    switch (x.type()) {
        case CellType::Text:
        case CellType::GeoPoint:
        case CellType::Formula:
            return threeWay(xText, yText);
        case CellType::Number:
            return compareNumbers(x.toNumber(), y.toNumber());
        case CellType::Boolean:
            return threeWay(x.asBoolean(), y.asBoolean());
        case CellType::Date: {
            const auto a = x.asDate(), b = y.asDate();
            return threeWay(std::tie(a.year, a.month, a.day), std::tie(b.year, b.month, b.day));
        }
        case CellType::Time: {
            const auto a = x.asTime(), b = y.asTime();
            return threeWay(std::tie(a.hour, a.minute, a.second), std::tie(b.hour, b.minute, b.second));
        }
        case CellType::DateTime: {
            const auto a = x.asDateTime(), b = y.asDateTime();
            return threeWay(std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second),
                            std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second));
        }
        default:  // None and Error values do not compare
            return 0;
    }
}

// The key columns must lie inside the range; the first that does not is named.
std::string keyOutsideRange(const CellRange& range, const std::vector<SortCriteria>& criteria) {
    const auto first = static_cast<uint64_t>(range.start.column.value);
    const auto last = static_cast<uint64_t>(range.end.column.value);
    for (const auto& key : criteria)
        if (key.column < first || key.column > last)
            return "Sort column " + std::to_string(key.column) + " is outside the range";
    return {};
}

// A key cell's value as getCellValue answers it, read straight from the
// store unless the cell holds a formula or lives in pages.
CellValue keyValue(storage::Sheet& sheet, const CellAddress& address, bool paged) {
    if (!paged) {
        const auto stored = sheet.getStoredCell(address);
        if (!stored) return CellValue();
        if (stored->formulaId == 0) return stored->value;
    }
    return sheet.getCellValue(address);
}

// The range's rows in the order the keys give, as sheet rows; rows with equal
// keys keep their order.
std::vector<uint64_t> orderByKeys(storage::Sheet& sheet, const CellRange& range,
                                  const std::vector<SortCriteria>& criteria) {
    const auto firstRow = static_cast<uint64_t>(range.start.row.value);
    const size_t count = static_cast<size_t>(range.end.row.value - range.start.row.value) + 1;
    // Each key column is read once, with its texts made once per row.
    struct Key {
        bool descending;
        std::vector<CellValue> values;
        std::vector<std::string> texts;
    };
    const bool paged = sheet.isPagedMode();
    std::vector<Key> keys;
    for (const auto& key : criteria) {
        Key prepared{key.order != 0, {}, {}};
        prepared.values.reserve(count);
        prepared.texts.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            prepared.values.push_back(keyValue(sheet, CellAddress::fromSize(firstRow + i, key.column), paged));
            prepared.texts.push_back(sortText(prepared.values.back(), key.ignoreCase));
        }
        keys.push_back(std::move(prepared));
    }

    // The first key's numbers travel with the entries: most comparisons end there.
    struct Entry {
        double number;
        bool isNumber;
        uint32_t index;
    };
    std::vector<Entry> entries(count);
    for (size_t i = 0; i < count; ++i) {
        const CellValue& value = keys[0].values[i];
        entries[i] = Entry{value.isNumber() ? value.toNumber() : 0.0, value.isNumber(), static_cast<uint32_t>(i)};
    }
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        for (size_t k = 0; k < keys.size(); ++k) {
            const Key& key = keys[k];
            const int c = k == 0 && a.isNumber && b.isNumber
                              ? compareNumbers(a.number, b.number)
                              : compareWithTexts(key.values[a.index], key.values[b.index], key.texts[a.index],
                                                 key.texts[b.index]);
            if (c != 0) return key.descending ? c > 0 : c < 0;
        }
        return a.index < b.index;
    });

    std::vector<uint64_t> sourceRows;
    sourceRows.reserve(count);
    for (const Entry& entry : entries) sourceRows.push_back(firstRow + entry.index);
    return sourceRows;
}

}  // namespace

// Numbers in order, a NaN after every number and equal to another NaN.
int compareNumbers(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareCellValues(const CellValue& x, const CellValue& y, bool ignoreCase) {
    return compareWithTexts(x, y, sortText(x, ignoreCase), sortText(y, ignoreCase));
}

// ---- SortCommand ----

SortCommand::SortCommand(std::shared_ptr<storage::Sheet> sheet, const CellRange& range, std::vector<uint64_t> sourceRows)
    : sheet(std::move(sheet)), range(range), sourceRows(std::move(sourceRows)) {}

SortCommand::SavedCell SortCommand::save(const CellAddress& address, bool paged) {
    // Pages hold values only.
    if (paged) return SavedCell{sheet->getCellValue(address), nullptr};
    const auto stored = sheet->getStoredCell(address);
    if (!stored) return SavedCell{};
    if (stored->styleId == 0 && stored->metadataId == 0 && stored->formulaId == 0) return SavedCell{stored->value, nullptr};
    auto full = std::make_unique<history::CellSnapshot>(history::captureCell(*sheet, address));
    // A formula cell moves as the result it shows.
    if (stored->formulaId != 0) full->record.value = sheet->getCellValue(address);
    return SavedCell{{}, std::move(full)};
}

// Writes the source cell over the current one: its value and style, or on
// undo the whole saved cell. Plain values go through setCellValue, which
// leaves index upkeep to the pause around the writes.
void SortCommand::write(const CellAddress& address, const SavedCell& source, const SavedCell& current, bool undoing) {
    if (source.full) {
        if (undoing)
            history::restoreCell(*sheet, address, *source.full);
        else
            sheet->setCell(address, source.full->record);
    } else if (current.full) {
        sheet->setCell(address, core::Cell::fromValue(source.value));
    } else if (source.value != current.value) {
        sheet->setCellValue(address, source.value);
    }
}

bool SortCommand::execute() {
    const bool paged = sheet->isPagedMode();
    const auto firstRow = static_cast<uint64_t>(range.start.row.value);
    const auto firstColumn = static_cast<uint64_t>(range.start.column.value);
    const auto width = static_cast<uint64_t>(range.end.column.value) - firstColumn + 1;
    // Every row of the range exactly once, or nothing is written.
    const size_t height = static_cast<size_t>(range.end.row.value - range.start.row.value) + 1;
    std::vector<bool> seen(height, false);
    if (sourceRows.size() != height) return false;
    for (uint64_t row : sourceRows) {
        if (row < firstRow || row - firstRow >= height || seen[row - firstRow]) return false;
        seen[row - firstRow] = true;
    }
    backup.clear();
    backup.reserve(sourceRows.size() * width);
    for (size_t k = 0; k < sourceRows.size(); ++k)
        for (uint64_t offset = 0; offset < width; ++offset)
            backup.push_back(save(CellAddress::fromSize(firstRow + k, firstColumn + offset), paged));
    writeWithIndexingPaused([&] { moveRows(paged, false); });
    executed = true;
    return true;
}

void SortCommand::moveRows(bool paged, bool undoing) {
    const auto firstRow = static_cast<uint64_t>(range.start.row.value);
    const auto firstColumn = static_cast<uint64_t>(range.start.column.value);
    const auto width = static_cast<uint64_t>(range.end.column.value) - firstColumn + 1;
    // Rows whose cells are plain values, before and after, are written in one
    // batch; the others cell by cell.
    std::vector<CellValue> batchValues;
    std::vector<size_t> batchRows;
    batchValues.reserve(backup.size());
    batchRows.reserve(sourceRows.size());
    for (size_t k = 0; k < sourceRows.size(); ++k) {
        // The rows are read in permuted order: ask for one a little ahead.
        if (k + 16 < sourceRows.size()) {
            const uint64_t ahead = undoing ? k + 16 : sourceRows[k + 16] - firstRow;
            __builtin_prefetch(&backup[(undoing ? sourceRows[k + 16] - firstRow : k + 16) * width]);
            __builtin_prefetch(&backup[ahead * width]);
        }
        if (sourceRows[k] == firstRow + k) continue;  // the row stays where it is
        // Execute brings the source row to row k; undo brings row k's own cells back.
        const uint64_t moved = sourceRows[k] - firstRow;
        const SavedCell* source = &backup[(undoing ? k : moved) * width];
        const SavedCell* current = &backup[(undoing ? moved : k) * width];
        const auto isFull = [](const SavedCell& c) { return c.full != nullptr; };
        const bool plain = !paged && std::none_of(source, source + width, isFull) &&
                           std::none_of(current, current + width, isFull);
        if (plain) {
            for (uint64_t offset = 0; offset < width; ++offset) batchValues.push_back(source[offset].value);
            batchRows.push_back(k);
            continue;
        }
        for (uint64_t offset = 0; offset < width; ++offset)
            write(CellAddress::fromSize(firstRow + k, firstColumn + offset), source[offset], current[offset], undoing);
    }
    std::vector<storage::SparseStorage::RowValues> batch;
    batch.reserve(batchRows.size());
    for (size_t i = 0; i < batchRows.size(); ++i)
        batch.push_back({static_cast<int32_t>(firstRow + batchRows[i]), &batchValues[i * width], static_cast<size_t>(width)});
    if (!batch.empty()) sheet->setRowValues(static_cast<int32_t>(firstColumn), batch);
}

void SortCommand::writeWithIndexingPaused(const std::function<void()>& writes) {
    // Indexes are not rebuilt after every one of many writes; the range's
    // columns are marked out of date once at the end.
    const bool bulk = backup.size() > history::SetRangeCommand::kBulkCells;
    {
        history::IndexingPause pause(*sheet, bulk);
        writes();
    }
    if (bulk) history::markColumnsDirty(*sheet, history::columnsOf(range));
}

bool SortCommand::undo() {
    if (!canUndo()) return false;
    writeWithIndexingPaused([&] { moveRows(sheet->isPagedMode(), true); });
    executed = false;
    return true;
}

// ---- SortService ----

void SortService::dispose() {
    sheet.reset();
    initialized = false;
}

std::vector<RowData> SortService::readRows(const CellRange& range) {
    const auto firstColumn = static_cast<uint64_t>(range.start.column.value);
    const auto lastColumn = static_cast<uint64_t>(range.end.column.value);
    std::vector<RowData> rows;
    rows.reserve(static_cast<size_t>(range.end.row.value - range.start.row.value) + 1);
    for (auto row = static_cast<uint64_t>(range.start.row.value); row <= static_cast<uint64_t>(range.end.row.value);
         ++row) {
        RowData data;
        data.rowIndex = row;
        data.cells.reserve(static_cast<size_t>(lastColumn - firstColumn + 1));
        for (uint64_t column = firstColumn; column <= lastColumn; ++column)
            data.cells.push_back(sheet->getCellAt(CellAddress::fromSize(row, column)));
        rows.push_back(std::move(data));
    }
    return rows;
}

Result<void> SortService::run(const CellRange& range, std::vector<uint64_t> sourceRows, const std::string& failure) {
    auto command = std::make_shared<SortCommand>(sheet, range, std::move(sourceRows));
    if (!history) return command->execute() ? Result<void>::ok() : Result<void>::err(failure);
    Result<void> done = history->executeCommand(std::move(command));
    if (!done.isOk()) return Result<void>::err(failure + done.error.message);
    return done;
}

Result<void> SortService::sortByColumn(const CellRange& range, uint64_t column, int32_t order) {
    if (!isReady()) return Result<void>::err(kNotReady);
    const std::vector<SortCriteria> keys{SortCriteria{column, order, true}};
    if (std::string outside = keyOutsideRange(range, keys); !outside.empty()) return Result<void>::err(outside);
    return sortRange(range, keys);
}

Result<void> SortService::sortRange(const CellRange& range, const std::vector<SortCriteria>& criteria) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (criteria.empty()) return Result<void>::err("No sort criteria provided");
    if (std::string outside = keyOutsideRange(range, criteria); !outside.empty()) return Result<void>::err(outside);
    try {
        return run(range, orderByKeys(*sheet, range, criteria), "Failed to execute sort: ");
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Sort failed: ") + e.what());
    }
}

Result<void> SortService::sortRows(uint64_t startRow, uint64_t endRow, uint64_t column, int32_t order) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (startRow > endRow) return Result<void>::err("Invalid row range: start row > end row");
    try {
        const CellRange data = sheet->getDataRange();
        const CellRange range(CellAddress::fromSize(startRow, static_cast<uint64_t>(data.start.column.value)),
                              CellAddress::fromSize(endRow, static_cast<uint64_t>(data.end.column.value)));
        return sortByColumn(range, column, order);
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Sort rows failed: ") + e.what());
    }
}

Result<void> SortService::sortCustom(const CellRange& range, const RowComparator& comparator) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (!comparator) return Result<void>::err("Comparator function cannot be null");
    try {
        std::vector<RowData> rows = readRows(range);
        // A merge sort stays inside the list even when the comparator is inconsistent.
        std::stable_sort(rows.begin(), rows.end(), comparator);
        std::vector<uint64_t> sourceRows;
        sourceRows.reserve(rows.size());
        for (const auto& row : rows) sourceRows.push_back(row.rowIndex);
        return run(range, std::move(sourceRows), "Failed to execute custom sort: ");
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Custom sort failed: ") + e.what());
    }
}

}  // namespace spreadsheet::api::services
