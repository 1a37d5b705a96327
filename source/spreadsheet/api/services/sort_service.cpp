#include "spreadsheet/api/services/sort_service.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <string_view>
#include <tuple>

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
        case CellType::Number: {
            // A NaN goes after every number, so the order stays strict and weak.
            const double a = x.toNumber();
            const double b = y.toNumber();
            if (std::isnan(a) || std::isnan(b)) return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
            return threeWay(a, b);
        }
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

// The rows in the order the keys give; rows with equal keys keep their order.
std::vector<RowData> orderByKeys(std::vector<RowData> rows, const CellRange& range,
                                 const std::vector<SortCriteria>& criteria) {
    // Each key's texts are made once per row, not once per comparison.
    struct Key {
        size_t offset;
        bool descending;
        std::vector<std::string> texts;
    };
    const auto firstColumn = static_cast<uint64_t>(range.start.column.value);
    std::vector<Key> keys;
    for (const auto& key : criteria) {
        Key prepared{static_cast<size_t>(key.column - firstColumn), key.order != 0, {}};
        prepared.texts.reserve(rows.size());
        for (const auto& row : rows)
            prepared.texts.push_back(prepared.offset < row.cells.size()
                                         ? sortText(row.cells[prepared.offset].value, key.ignoreCase)
                                         : std::string());
        keys.push_back(std::move(prepared));
    }

    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const RowData& ra = rows[a];
        const RowData& rb = rows[b];
        for (const auto& key : keys) {
            if (key.offset >= std::min(ra.cells.size(), rb.cells.size())) continue;
            const int c = compareWithTexts(ra.cells[key.offset].value, rb.cells[key.offset].value, key.texts[a],
                                           key.texts[b]);
            if (c != 0) return key.descending ? c > 0 : c < 0;
        }
        return ra.rowIndex < rb.rowIndex;
    });

    std::vector<RowData> sorted;
    sorted.reserve(rows.size());
    for (size_t index : order) sorted.push_back(std::move(rows[index]));
    return sorted;
}

}  // namespace

int compareCellValues(const CellValue& x, const CellValue& y, bool ignoreCase) {
    return compareWithTexts(x, y, sortText(x, ignoreCase), sortText(y, ignoreCase));
}

// ---- SortCommand ----

SortCommand::SortCommand(std::shared_ptr<storage::Sheet> sheet, const CellRange& range, std::vector<RowData> rows)
    : sheet(std::move(sheet)), range(range), rows(std::move(rows)) {}

bool SortCommand::execute() {
    // The rows are a permutation of the range's rows: backing up the range
    // backs up exactly the cells written below.
    backup.clear();
    range.forEachAddress([&](const CellAddress& address) {
        backup.push_back(history::captureCell(*sheet, address));
        return 0;
    });
    const auto firstColumn = static_cast<uint64_t>(range.start.column.value);
    const auto width = static_cast<uint64_t>(range.end.column.value) - firstColumn + 1;
    for (size_t k = 0; k < rows.size(); ++k) {
        const uint64_t target = static_cast<uint64_t>(range.start.row.value) + k;
        const auto& cells = rows[k].cells;
        for (uint64_t offset = 0; offset < width && offset < cells.size(); ++offset)
            sheet->setCell(CellAddress::fromSize(target, firstColumn + offset), cells[offset]);
    }
    executed = true;
    return true;
}

bool SortCommand::undo() {
    if (!canUndo()) return false;
    size_t next = 0;
    range.forEachAddress([&](const CellAddress& address) {
        if (next < backup.size()) history::restoreCell(*sheet, address, backup[next++]);
        return 0;
    });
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

Result<void> SortService::run(const CellRange& range, std::vector<RowData> rows, const std::string& failure) {
    auto command = std::make_shared<SortCommand>(sheet, range, std::move(rows));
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
        return run(range, orderByKeys(readRows(range), range, criteria), "Failed to execute sort: ");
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
        return run(range, std::move(rows), "Failed to execute custom sort: ");
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Custom sort failed: ") + e.what());
    }
}

}  // namespace spreadsheet::api::services
