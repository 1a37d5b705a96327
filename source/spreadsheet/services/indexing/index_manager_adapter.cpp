/*
 * Turns a type hint and a column's values into a value kind, then has an AsyncIndexManager build,
 * search or rearrange the column indexes. Builds of the basic index record their hint in
 * hintTable_, and rebuildDirtyIndexes reads it back so a stale column is rebuilt under the same
 * hint. Index objects returned as plain pointers are owned by handedOut_. Both tables are keyed by
 * column number, so a move, swap, insertion or deletion of columns goes to the manager first and
 * then to the tables. Each table has its own mutex; neither is held during a manager call, and the
 * two are never held together.
 */
#include "spreadsheet/services/indexing/index_manager_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "spreadsheet/services/indexing/column_scan.h"

namespace spreadsheet::services::indexing {

using core::types::CellType;
using core::types::cellTypeName;

namespace {
// Outside the hints 1 to 3, so the values decide. Hints and kinds are numbered differently:
// numeric is hint 1 but kind 3 in getIndexInfo.
constexpr int32_t kHintAutomatic = 4;
}  // namespace

int32_t detectValueType(const ColumnValues& values, int32_t hint) {
    ValueKindCounts counts;
    counts.rows = values.size();
    for (const CellValue& value : values) counts.add(value);
    // Besides the counts, the choice gets a copy of the first values; the min keeps the end
    // iterator inside a column shorter than kLeadingValues.
    counts.leading.assign(values.begin(), values.begin() + static_cast<ptrdiff_t>(std::min(values.size(), ValueKindCounts::kLeadingValues)));
    return chooseValueKind(counts, hint);
}

AsyncIndexManagerAdapter::AsyncIndexManagerAdapter(size_t workers)
    : manager_(std::make_unique<AsyncIndexManager>(workers)) {}

void AsyncIndexManagerAdapter::setDataProvider(AsyncIndexManager::DataProvider provider) {
    manager_->setDataProvider(std::move(provider));
}

void AsyncIndexManagerAdapter::rememberHint(uint64_t column, int32_t typeHint) {
    std::lock_guard lock(hintMutex_);
    hintTable_[column] = typeHint;
}

int32_t AsyncIndexManagerAdapter::prepareBuild(uint64_t column, const ColumnValues& values, int32_t typeHint) {
    const int32_t kind = detectValueType(values, typeHint);
    rememberHint(column, typeHint);
    return kind;
}

void AsyncIndexManagerAdapter::queueIndexBuild(uint64_t column, ColumnValues values, int32_t typeHint) {
    rememberHint(column, typeHint);
    // The kind is detected when the manager calls the lambda with the values it took, so the hint
    // is captured by value: this call may have returned by then.
    manager_->queueRebuild(column, std::make_shared<const ColumnValues>(std::move(values)),
                           [typeHint](const ColumnValues& taken) { return detectValueType(taken, typeHint); });
}

bool AsyncIndexManagerAdapter::buildColumnsFromSpans(uint64_t columns, uint64_t rows,
                                                     AsyncIndexManager::SpanReader read, uint64_t together,
                                                     int32_t typeHint,
                                                     AsyncIndexManager::CancelFlag cancel,
                                                     const AsyncIndexManager::SpanProgress& progress) {
    // The hints are stored before reading starts, so they stay remembered even when the build
    // returns false.
    for (uint64_t column = 0; column < columns; ++column) rememberHint(column, typeHint);
    return manager_->buildColumnsFromSpans(
        columns, rows, std::move(read), together,
        [typeHint](const ValueKindCounts& counts) { return chooseValueKind(counts, typeHint); }, cancel, progress);
}

AsyncIndexManager::ScannedColumns AsyncIndexManagerAdapter::scanColumns(std::vector<ColumnScan>& scans,
                                                                        int32_t typeHint) {
    return AsyncIndexManager::scanColumns(
        scans, [typeHint](const ValueKindCounts& counts) { return chooseValueKind(counts, typeHint); });
}

void AsyncIndexManagerAdapter::installScannedColumns(AsyncIndexManager::ScannedColumns made,
                                                     const std::vector<uint64_t>& stamps, int32_t typeHint) {
    // Scan i becomes column i: three scanned columns give targets 0, 1, 2. The size has to be read
    // here, before `made` is moved into the manager.
    std::vector<uint64_t> targets(made.columns.size());
    for (uint64_t column = 0; column < targets.size(); ++column) {
        targets[column] = column;
        rememberHint(column, typeHint);
    }
    manager_->installScanned(targets, std::move(made), stamps);
}

bool AsyncIndexManagerAdapter::buildColumnFromCells(uint64_t column, uint64_t rows,
                                                    const AsyncIndexManager::ColumnSpanSource& cells,
                                                    int32_t typeHint) {
    rememberHint(column, typeHint);
    auto read = [&cells](uint64_t, uint64_t firstRow, uint64_t count, std::span<ColumnScan::SpanGatherer> gatherers) {
        cells(firstRow, count, [&](uint64_t row, const CellValue& value) {
            // The reader serves a single column, hence the one gatherer at index 0. Rows are
            // passed on relative to the span: row 1005 in a span starting at 1000 is added as 5.
            gatherers[0].add(static_cast<uint32_t>(row - firstRow), value);
        });
    };
    return manager_->buildColumnListFromSpans(
        {column}, rows, read, 1, [typeHint](const ValueKindCounts& counts) { return chooseValueKind(counts, typeHint); },
        nullptr, {});
}

void AsyncIndexManagerAdapter::buildIndex(uint64_t column, const ColumnValues& values, int32_t typeHint) {
    const int32_t kind = prepareBuild(column, values, typeHint);
    manager_->buildIndex(column, values, kind);
}

void AsyncIndexManagerAdapter::buildIndexAsync(uint64_t column, const ColumnValues& values, int32_t typeHint) {
    // These counts serve only the log line; prepareBuild goes over the values again to decide the
    // kind, on the calling thread, before the build is queued.
    int dates = 0, texts = 0, numbers = 0, others = 0;
    for (const CellValue& value : values) {
        switch (value.type()) {
            case CellType::Date: ++dates; break;
            case CellType::Text: ++texts; break;
            case CellType::Number: ++numbers; break;
            default: ++others; break;
        }
    }
    std::printf("[buildIndexAsync] Column %d: values=%d, Date=%d, Text=%d, Number=%d, Other=%d\n",
                static_cast<int>(column), static_cast<int>(values.size()), dates, texts, numbers, others);
    const int32_t kind = prepareBuild(column, values, typeHint);
    std::printf("[buildIndexAsync] Column %d: determined type = %s\n", static_cast<int>(column),
                cellTypeName(static_cast<CellType>(kind)));
    manager_->forceAsyncBuild(column, values, kind);
}

void AsyncIndexManagerAdapter::rebuildIndex(uint64_t column, const ColumnValues& values, int32_t typeHint) {
    // Removes the index through the manager alone; the remembered hint needs no erasing because
    // buildIndex overwrites it.
    if (hasIndex(column)) manager_->removeIndex(column);
    buildIndex(column, values, typeHint);
}

void AsyncIndexManagerAdapter::removeIndex(uint64_t column) {
    manager_->removeIndex(column);
    // Without its hint, the column would be rebuilt by rebuildDirtyIndexes under kHintAutomatic.
    std::lock_guard lock(hintMutex_);
    hintTable_.erase(column);
}

std::optional<IndexInfo> AsyncIndexManagerAdapter::getIndexInfo(uint64_t column) {
    if (!hasIndex(column)) return std::nullopt;
    IndexInfo info;
    // No lookup times are measured here, so the average is NaN rather than a misleading zero.
    info.averageLookupMs = std::numeric_limits<double>::quiet_NaN();
    info.building = manager_->isBuilding(column);
    const int32_t kind = manager_->getIndexType(column);
    info.kindName = kind == 2 ? "TEXT" : kind == 3 ? "NUMERIC" : kind == 4 ? "BOOLEAN" : "HASH";
    const uint64_t estimate = manager_->estimateIndexMemory(column);
    // A rough size from the manager's estimate: at 100, a text index reports 16 * 100 + 256 = 1856
    // bytes and a numeric one 8 * 100 + 64 = 864. Other kinds report a flat 128.
    info.estimatedBytes = kind == 2 ? 16 * estimate + 256 : kind == 3 ? 8 * estimate + 64 : 128;
    return info;
}

IColumnIndex* AsyncIndexManagerAdapter::getColumnIndex(uint64_t column) {
    if (!hasIndex(column)) return nullptr;
    std::unique_ptr<IColumnIndex> index = manager_->getColumnIndex(column);
    std::lock_guard lock(handedOutMutex_);
    if (!index) {
        // The manager has no object for the column any more, so the one handed out earlier is
        // destroyed and its pointer becomes invalid.
        handedOut_.erase(column);
        return nullptr;
    }
    IColumnIndex* raw = index.get();
    // Replacing the entry destroys the column's previous object, so a caller must not keep an
    // older pointer across this call. `raw` is read first because the move empties `index`.
    handedOut_[column] = std::move(index);
    return raw;
}

RowList AsyncIndexManagerAdapter::searchExact(uint64_t column, const CellValue& value) {
    std::printf("[DEBUG] AsyncIndexManagerAdapter.searchExact - column=%d, value=%s\n", static_cast<int>(column),
                value.toString().c_str());
    return manager_->searchExact(column, value);
}

RowList AsyncIndexManagerAdapter::searchPattern(uint64_t column, const std::string& pattern) {
    if (!pattern.empty() && pattern.front() == '%') {
        std::string fragment = pattern.substr(1);
        // At most one '%' is taken from each end: "%ab" and "%ab%" both search for "ab", while
        // "%a%b%" searches for "a%b". A lone "%" leaves an empty fragment.
        if (!fragment.empty() && fragment.back() == '%') fragment.pop_back();
        return manager_->searchContains(column, fragment);
    }
    if (!pattern.empty() && pattern.back() == '%') {
        return manager_->searchPrefix(column, pattern.substr(0, pattern.size() - 1));
    }
    return manager_->searchExact(column, CellValue::fromText(pattern));
}

void AsyncIndexManagerAdapter::rebuildDirtyIndexes(const std::unordered_map<uint64_t, ColumnValues>& columns) {
    for (const auto& [column, values] : columns) {
        // Only columns present in the map are considered; a dirty column without values here stays
        // as it is.
        if (!manager_->isDirty(column)) continue;
        int32_t hint = kHintAutomatic;
        {
            // The lock must end with this block: buildIndex below calls rememberHint, which takes
            // the same non-recursive mutex and would otherwise deadlock.
            std::lock_guard lock(hintMutex_);
            if (auto it = hintTable_.find(column); it != hintTable_.end()) hint = it->second;
        }
        buildIndex(column, values, hint);
    }
}

void AsyncIndexManagerAdapter::clearAll() {
    manager_->clearAll();
    std::lock_guard lock(hintMutex_);
    hintTable_.clear();
}

// `rearrange` is called once per table, and the tables hold different value types, so callers pass
// a generic lambda. The first lock is released before the second is taken.
template <typename Rearrange>
void AsyncIndexManagerAdapter::rearrangeColumns(Rearrange&& rearrange) {
    {
        std::lock_guard lock(hintMutex_);
        rearrange(hintTable_);
    }
    std::lock_guard lock(handedOutMutex_);
    rearrange(handedOut_);
}

// The columns between move along with their indexes: their hints go too.
void AsyncIndexManagerAdapter::moveColumn(uint64_t from, uint64_t to) {
    manager_->moveColumn(from, to);
    rearrangeColumns([&](auto& table) { moveColumnEntry(table, from, to); });
}

void AsyncIndexManagerAdapter::swapColumns(uint64_t a, uint64_t b) {
    manager_->swapColumns(a, b);
    rearrangeColumns([&](auto& table) { swapColumnEntries(table, a, b); });
}

namespace {

// What the adapter takes of deleted columns: the manager's part and the
// hints. Objects handed out for them stay alive as long as this does.
struct AdapterTakenColumns : TakenColumnIndexes {
    // deleteColumns fills this and insertColumns can take it back to undo the deletion.
    AsyncIndexManager::TakenColumns columns;
    std::unordered_map<uint64_t, int32_t> hints;
    std::unordered_map<uint64_t, std::unique_ptr<IColumnIndex>> handedOut;
};

}  // namespace

void AsyncIndexManagerAdapter::insertColumns(uint64_t at, uint64_t count,
                                             std::unique_ptr<TakenColumnIndexes> restored) {
    // Null when nothing is restored or the object is of another type; the insertion then brings
    // back neither indexes nor hints.
    auto* taken = dynamic_cast<AdapterTakenColumns*>(restored.get());
    manager_->insertColumns(at, count, taken ? &taken->columns : nullptr);
    rearrangeColumns([&](auto& table) { insertColumnEntries(table, at, count); });
    if (!taken) return;
    std::lock_guard lock(hintMutex_);
    // Runs after the existing entries have been rearranged for the insertion, so the restored
    // hints go in at `at` without meeting the old ones. The handed-out objects are not put back:
    // they are destroyed with `restored`, and pointers to them end there.
    placeColumnEntries(hintTable_, at, std::move(taken->hints));
}

std::unique_ptr<TakenColumnIndexes> AsyncIndexManagerAdapter::deleteColumns(uint64_t at, uint64_t count) {
    auto taken = std::make_unique<AdapterTakenColumns>();
    taken->columns = manager_->deleteColumns(at, count);
    {
        std::lock_guard lock(hintMutex_);
        deleteColumnEntries(hintTable_, at, count, &taken->hints);
    }
    std::lock_guard lock(handedOutMutex_);
    // Moves ownership of the deleted columns' objects into the result, so plain pointers callers
    // still hold stay valid until it is destroyed.
    deleteColumnEntries(handedOut_, at, count, &taken->handedOut);
    return taken;
}

}  // namespace spreadsheet::services::indexing
