// The sheet's hooks to its services: the validation callback, the macro
// hooks, and which column indexes are rebuilt after edits and when.

#include <cstdio>
#include <exception>
#include <set>

#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::storage {

namespace {

using core::types::CellType;

// A column edit is rebuilt at once when this many changes piled up, or when
// this long has passed since the column's last rebuild.
constexpr uint64_t kChangesBeforeRebuild = 100;
constexpr std::chrono::milliseconds kRebuildInterval{500};
// processPendingIndexUpdates rebuilds at most this many columns per call.
constexpr int kPendingRebuildsPerCall = 5;
// The hint that lets the index manager decide the kind from the values.
constexpr int32_t kHintFromValues = 4;

// Index kind hint of a column when pending updates are processed; dates and
// times index as numbers here, and a column without a type lets the values decide.
int32_t pendingUpdateHint(const std::map<uint64_t, int32_t>& types, uint64_t column) {
    auto found = types.find(column);
    if (found == types.end()) return kHintFromValues;
    switch (static_cast<CellType>(found->second)) {
        case CellType::Text:
            return 2;
        case CellType::Number:
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            return 1;
        case CellType::Boolean:
            return 3;
        default:
            return 0;
    }
}

// A column spanning at least this many rows, with fewer stored cells than
// one in kSparseColumnShare of them, is indexed from its cells: gathering
// its values whole would take an empty value for every row.
constexpr uint64_t kSparseColumnRows = 65536;
constexpr uint64_t kSparseColumnShare = 16;

// Hands a column's current values to the index manager after edits. The
// sheet's own manager queues the build on its workers, so an edit never waits
// for it; any other manager gets the plain build request.
void requestUpkeepBuild(services::indexing::IIndexManager& manager, uint64_t column, std::vector<CellValue> values,
                        int32_t hint) {
    if (auto* adapter = dynamic_cast<services::indexing::AsyncIndexManagerAdapter*>(&manager)) {
        adapter->queueIndexBuild(column, std::move(values), hint);
    } else {
        manager.buildIndex(column, values, hint);
    }
}

}  // namespace

// ---- validation and macro hooks ----

void Sheet::setValidationCallback(ValidationCallback callback) {
    validationCallback = callback;
    formulaEvaluator->setValidationCallback(std::move(callback));
}

bool Sheet::runValidationCallback(const CellValue& value) {
    if (!validationCallback) return true;
    try {
        return validationCallback(value);
    } catch (const std::exception&) {
        return true;
    }
}

void Sheet::runSheetMacro() {
    if (macroContext && hasMacroHandler()) std::printf("Executing macro for sheet: %s\n", name.c_str());
}

// ---- index hooks ----

Sheet::ColumnValuesProvider Sheet::getDataProvider() {
    std::weak_ptr<const bool> alive = providerToken;
    return [this, alive](uint64_t column) -> std::vector<CellValue> {
        if (alive.expired()) return {};
        return indexValues(column);
    };
}

Sheet::IndexManagerPtr Sheet::makeIndexManager() {
    auto manager = std::make_shared<services::indexing::AsyncIndexManagerAdapter>();
    manager->setDataProvider(getDataProvider());
    return manager;
}

void Sheet::setIndexManager(IndexManagerPtr manager) {
    indexManager = std::move(manager);
    if (auto* adapter = dynamic_cast<services::indexing::AsyncIndexManagerAdapter*>(indexManager.get())) {
        adapter->setDataProvider(getDataProvider());
    }
    if (autoIndexing) indexTypedColumns();
}

void Sheet::indexTypedColumns() {
    if (!indexManager || indexingBusy) return;
    indexingBusy = true;
    try {
        for (const auto& [column, code] : columnTypes) {
            indexColumn(column, services::indexing::indexHintForColumnType(code), false);
        }
    } catch (...) {
        indexingBusy = false;
        throw;
    }
    indexingBusy = false;
}

bool Sheet::indexColumnFromCells(uint64_t physical, int32_t hint) {
    auto* adapter = dynamic_cast<services::indexing::AsyncIndexManagerAdapter*>(indexManager.get());
    if (!adapter || isPagedMode()) return false;
    const CellRange range = computeDataRange();
    if (static_cast<uint64_t>(range.end.column.value) < physical) return false;
    const uint64_t first = getFirstDataRow();
    const auto last = static_cast<uint64_t>(std::max(range.end.row.value, 0));
    if (last < first || last - first + 1 < kSparseColumnRows) return false;
    const uint64_t rows = last - first + 1;
    // Counted only up to the share: a column holding more is gathered whole.
    const uint64_t enough = rows / kSparseColumnShare;
    uint64_t cells = 0;
    storage.forEachValueInColumn(physical, first, last, [&](uint64_t, const CellValue&) { return ++cells >= enough; });
    if (cells >= enough) return false;
    adapter->buildColumnFromCells(physical, rows, [this, physical, first](uint64_t firstRow, uint64_t count,
                                                                          const auto& visit) {
        storage.forEachValueInColumn(physical, first + firstRow, first + firstRow + count - 1,
                                     [&](uint64_t row, const CellValue& value) {
                                         visit(row - first, value);
                                         return 0;
                                     });
    }, hint);
    return true;
}

void Sheet::indexColumn(uint64_t physical, int32_t hint, bool queued) {
    if (indexColumnFromCells(physical, hint)) return;
    std::vector<CellValue> values = indexValues(physical);
    if (values.empty()) return;
    if (queued) requestUpkeepBuild(*indexManager, physical, std::move(values), hint);
    else indexManager->buildIndex(physical, values, hint);
}

void Sheet::setAutoIndexing(bool on) {
    autoIndexing = on;
    if (!on || !indexManager || indexUpkeepDeferred) return;
    for (const auto& [column, code] : columnTypes) {
        if (!indexManager->hasIndex(column)) indexColumn(column, services::indexing::indexHintForColumnType(code), false);
    }
}

void Sheet::noteColumnChange(uint64_t column) {
    uint64_t count = ++columnChangeCounts[column];
    auto now = std::chrono::system_clock::now();
    auto last = lastIndexRebuild.find(column);
    if (count < kChangesBeforeRebuild && last != lastIndexRebuild.end() && now - last->second < kRebuildInterval) {
        return;
    }
    if (!indexManager) return;
    auto* adapter = dynamic_cast<services::indexing::AsyncIndexManagerAdapter*>(indexManager.get());
    // A build of the column still waits in the queue: no values are gathered
    // now. The count stays, so the first edit after that build starts (or a
    // flush) hands over newer values.
    if (adapter && adapter->hasQueuedBuild(column)) return;
    indexColumn(column, kHintFromValues, true);
    columnChangeCounts[column] = 0;
    lastIndexRebuild[column] = now;
}

void Sheet::flushIndexChanges() {
    if (!indexManager) return;
    if (!columnChangeCounts.empty()) {
        for (const auto& [column, count] : columnChangeCounts) {
            if (count > 0) indexColumn(column, kHintFromValues, true);
        }
        columnChangeCounts.clear();
        return;
    }
    if (!indexingBusy) indexTypedColumns();
}

void Sheet::processPendingIndexUpdates() {
    if (pendingIndexUpdates.empty() || !indexManager) return;
    std::set<uint64_t> columns;
    for (const CellAddress& address : pendingIndexUpdates) columns.insert(static_cast<uint64_t>(address.column.value));

    int rebuilt = 0;
    for (auto it = columns.begin(); it != columns.end(); ++it) {
        if (rebuilt >= kPendingRebuildsPerCall) {
            // Leave the rest for the next call.
            std::vector<CellAddress> kept;
            for (const CellAddress& address : pendingIndexUpdates)
                if (columns.count(static_cast<uint64_t>(address.column.value))) kept.push_back(address);
            pendingIndexUpdates = std::move(kept);
            return;
        }
        uint64_t column = *it;
        if (!indexManager->hasIndex(column) || indexManager->isAnyBuilding()) continue;
        indexColumn(column, pendingUpdateHint(columnTypes, column), true);
        ++rebuilt;
    }
    pendingIndexUpdates.clear();
}

}  // namespace spreadsheet::storage
