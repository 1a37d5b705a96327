#pragma once
// The sheet's index manager: the one implementation of IIndexManager. It
// wraps an AsyncIndexManager, picks each column's value kind from its values
// and a hint, and remembers the hint of each column's last build.

#include <memory>
#include <mutex>
#include <unordered_map>

#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/interfaces.h"

namespace spreadsheet::services::indexing {

// Hints: 1 numeric, 2 text, 3 boolean, anything else decided from the values.
int32_t detectValueType(const ColumnValues& values, int32_t hint);

class AsyncIndexManagerAdapter : public IIndexManager {
public:
    // `workers` 0: one less than the processors, at least one.
    explicit AsyncIndexManagerAdapter(size_t workers = 0);

    virtual AsyncIndexManager& getAsyncManager() { return *manager_; }
    virtual void setDataProvider(AsyncIndexManager::DataProvider provider);
    virtual void startBatchBuild(uint64_t columns) { manager_->startBatchBuild(columns); }
    // Always queued on the manager's workers.
    virtual void buildIndexAsync(uint64_t column, const ColumnValues& values, int32_t typeHint);
    // The sheet's index upkeep after edits: takes the values, remembers the
    // hint and queues the build (kind detection included) on the workers, so
    // the caller never waits for it. A build of the column still waiting in
    // the queue takes these values instead.
    virtual void queueIndexBuild(uint64_t column, ColumnValues values, int32_t typeHint);
    // The basic index of columns 0 .. columns - 1 built from their values read
    // span by span (AsyncIndexManager::buildColumnsFromSpans), each column's
    // kind chosen from its values under the hint, which is remembered.
    virtual bool buildColumnsFromSpans(uint64_t columns, uint64_t rows, AsyncIndexManager::SpanReader read,
                                       uint64_t together, int32_t typeHint, AsyncIndexManager::CancelFlag cancel,
                                       const AsyncIndexManager::SpanProgress& progress);
    // The structures of scans gathered elsewhere (as a paged import parses the
    // values), each column's kind chosen from its values under the hint
    // (AsyncIndexManager::scanColumns); no lock is held.
    static AsyncIndexManager::ScannedColumns scanColumns(std::vector<ColumnScan>& scans, int32_t typeHint);
    // Installs them as the basic indexes of columns 0, 1, ..., remembering
    // the hint, as AsyncIndexManager::installScanned does.
    virtual void installScannedColumns(AsyncIndexManager::ScannedColumns made, const std::vector<uint64_t>& stamps,
                                       int32_t typeHint);
    // The basic index of one column of `rows` rows built here, on the calling
    // thread and the workers, from the non-empty values `cells` visits, its
    // kind chosen from them under the hint (which is remembered). No array of
    // the column's rows is made: memory follows the cells. False when reading failed.
    virtual bool buildColumnFromCells(uint64_t column, uint64_t rows, const AsyncIndexManager::ColumnSpanSource& cells,
                                      int32_t typeHint);
    // True while a build of the column waits in the queue and has not started:
    // the upkeep may then skip gathering values.
    virtual bool hasQueuedBuild(uint64_t column) { return manager_->hasQueuedBuild(column); }
    // Rows inserted into or deleted from the table (`shift` in index rows,
    // counted from `firstDataRow`), the cells already moved: every index
    // moves its rows along and stays as current as it was
    // (AsyncIndexManager::shiftRows).
    virtual void shiftRows(const RowShift& shift, const RemovedColumnValues* removed, const ColumnValueReader& readValue,
                           uint64_t firstDataRow, TakenIndexRows* taken = nullptr) {
        manager_->shiftRows(shift, removed, readValue, firstDataRow, taken);
    }
    // What the indexes' counts lose to a deletion (AsyncIndexManager::countDeletedEntries).
    RemovedColumnValues countDeletedEntries(const RowShift& deletion, ColumnRowRuns& unentered) {
        return manager_->countDeletedEntries(deletion, unentered);
    }
    // The undo of a deletion whose entries `taken` kept (AsyncIndexManager::putBackRows).
    virtual void putBackRows(TakenIndexRows&& taken, const ColumnValueReader& readValue, uint64_t firstDataRow) {
        manager_->putBackRows(std::move(taken), readValue, firstDataRow);
    }

    // Values of rows a row edit put back (AsyncIndexManager::fillRows).
    virtual void fillRows(const FilledColumnValues& filled, uint64_t firstDataRow) {
        manager_->fillRows(filled, firstDataRow);
    }

    void buildIndex(uint64_t column, const ColumnValues& values, int32_t typeHint) override;
    void rebuildIndex(uint64_t column, const ColumnValues& values, int32_t typeHint) override;
    void removeIndex(uint64_t column) override;
    bool hasIndex(uint64_t column) override { return manager_->hasIndex(column); }
    std::optional<IndexInfo> getIndexInfo(uint64_t column) override;
    IColumnIndex* getColumnIndex(uint64_t column) override;
    void markDirty(uint64_t column) override { manager_->markDirty(column); }
    void noteCellValueChange(uint64_t column, uint64_t row, const CellValue& before, const CellValue& after) override {
        manager_->recordCellChange(column, row, before, after);
    }
    bool keepsCellValueChanges() override { return manager_->isRecordingCellChanges(); }
    RowList searchExact(uint64_t column, const CellValue& value) override;
    RowList searchRange(uint64_t column, const CellValue& low, const CellValue& high) override {
        return manager_->searchRange(column, low, high);
    }
    // "%text" or "%text%": contains; "text%": prefix; anything else: the whole text.
    RowList searchPattern(uint64_t column, const std::string& pattern) override;
    RowList searchPrefix(uint64_t column, const std::string& prefix) override {
        return manager_->searchPrefix(column, prefix);
    }
    RowList searchContains(uint64_t column, const std::string& fragment) override {
        return manager_->searchContains(column, fragment);
    }
    bool buildHMTIndex(uint64_t column, const ColumnValues& values) override {
        return manager_->buildHMTIndex(column, values);
    }
    virtual bool buildHMTIndexWithCancellation(uint64_t column, const ColumnValues& values,
                                               AsyncIndexManager::CancelFlag cancel) {
        return manager_->buildHMTIndexWithCancellation(column, values, cancel);
    }
    virtual bool buildHMTIndexWithProgress(uint64_t column, const ColumnValues& values,
                                           AsyncIndexManager::CancelFlag cancel,
                                           const AsyncIndexManager::FuzzyProgress& progress) {
        return manager_->buildHMTIndexWithProgress(column, values, cancel, progress);
    }
    bool hasHMTIndex(uint64_t column) override { return manager_->hasHMTIndex(column); }
    void rebuildDirtyIndexes(const std::unordered_map<uint64_t, ColumnValues>& columns) override;
    bool isAnyBuilding() override { return manager_->isAnyBuilding(); }
    double getOverallProgress() override { return manager_->getOverallProgress(); }
    core::errors::OperationProgress getStatus() override { return manager_->getStatus(); }
    void setProgressCallback(ProgressCallback callback) override { manager_->setProgressCallback(std::move(callback)); }
    void setStatusCallback(StatusCallback callback) override { manager_->setStatusCallback(std::move(callback)); }
    void clearAll() override;
    std::vector<uint8_t> serialize() override { return manager_->serialize(); }
    void deserialize(const std::vector<uint8_t>& bytes) override { manager_->deserialize(bytes); }
    void moveColumn(uint64_t from, uint64_t to) override;
    void swapColumns(uint64_t a, uint64_t b) override;
    void insertColumns(uint64_t at, uint64_t count, std::unique_ptr<TakenColumnIndexes> restored) override;
    std::unique_ptr<TakenColumnIndexes> deleteColumns(uint64_t at, uint64_t count) override;

    virtual void submitAsyncHMTBuild(uint64_t column, const ColumnValues& values) {
        manager_->submitAsyncHMTBuild(column, values);
    }
    virtual void removeHMTIndex(uint64_t column) { manager_->removeHMTIndex(column); }
    virtual RowList searchHMT(uint64_t column, const std::string& query, int32_t maxDistance) {
        return manager_->searchHMT(column, query, maxDistance);
    }
    virtual uint64_t hmtIndexCount() { return manager_->hmtIndexCount(); }
    virtual void clearHMTIndexes() { manager_->clearHMTIndexes(); }

private:
    // Decides the kind and remembers the hint; the caller then builds.
    int32_t prepareBuild(uint64_t column, const ColumnValues& values, int32_t typeHint);
    // Applies a move of columns to the hints and the objects handed out.
    template <typename Rearrange>
    void rearrangeColumns(Rearrange&& rearrange);
    void rememberHint(uint64_t column, int32_t typeHint);

    std::unique_ptr<AsyncIndexManager> manager_;
    std::mutex hintMutex_;
    std::unordered_map<uint64_t, int32_t> hintTable_;
    // The index objects handed out, one per column (the interface answers a
    // plain pointer); a column's object lives until the next one of that column.
    std::mutex handedOutMutex_;
    std::unordered_map<uint64_t, std::unique_ptr<IColumnIndex>> handedOut_;
};

}  // namespace spreadsheet::services::indexing
