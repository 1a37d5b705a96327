#pragma once
// The per-column index object and the per-sheet index manager, as the sheet,
// its services, the search engine and the C interface see them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::services::indexing {

using core::types::CellValue;
using RowList = std::vector<uint64_t>;
using ColumnValues = std::vector<CellValue>;

struct ColumnIndexStats {
    uint64_t uniqueValues = 0;
    uint64_t totalRows = 0;
    double selectivity = 0.0;
    uint64_t memoryBytes = 0;
    bool dirty = false;
    std::string indexType;
};

// One column's index. Rows are 0-based positions in the values it was built from.
class IColumnIndex {
public:
    virtual ~IColumnIndex() = default;

    virtual void build(const ColumnValues& values) = 0;
    virtual RowList searchExact(const CellValue& value) = 0;
    virtual RowList searchRange(const CellValue& low, const CellValue& high) = 0;
    // "*" any run, "?" one character, case-insensitive; only text indexes support it.
    virtual RowList searchPattern(const std::string& pattern) = 0;
    virtual void markDirty() = 0;
    virtual bool isDirty() = 0;
    virtual void clear() = 0;
    virtual ColumnIndexStats getStats() = 0;
    virtual int32_t getValueType() = 0;
    virtual bool supportsRange() = 0;
    virtual bool supportsPattern() = 0;
    virtual std::vector<uint8_t> serialize() = 0;
    virtual void deserialize(const std::vector<uint8_t>& bytes) = 0;
};

// Makes an empty column index suited to a column type.
class IIndexFactory {
public:
    virtual ~IIndexFactory() = default;
    virtual std::unique_ptr<IColumnIndex> create(int32_t valueType) = 0;
    virtual bool isAvailable() = 0;
};

struct IndexInfo {
    uint64_t lookups = 0;
    uint64_t updates = 0;
    double averageLookupMs = 0.0;
    uint64_t estimatedBytes = 0;
    bool building = false;
    bool hasFuzzy = false;
    int32_t reserved = 0;
    std::string kindName;
    bool available = true;
};

// The index manager's kind hint for a stored column type: 1 numbers (and dates), 2 texts,
// 3 Booleans, 0 to decide from the values.
inline int32_t indexHintForColumnType(int32_t columnType) {
    switch (static_cast<core::types::CellType>(columnType)) {
        case core::types::CellType::Text:
            return 2;
        case core::types::CellType::Number:
            return 1;
        case core::types::CellType::Boolean:
            return 3;
        default:
            return 0;
    }
}

// What an index manager keeps of the columns a column delete takes out, for
// the columns' return (the delete's undo) to bring back as they were.
class TakenColumnIndexes {
public:
    virtual ~TakenColumnIndexes() = default;
};

// The per-sheet gateway to the column indexes. Columns are physical, 0-based.
class IIndexManager {
public:
    using ProgressCallback = std::function<void(const core::errors::OperationProgress&)>;
    using StatusCallback = std::function<void(int32_t oldState, int32_t newState, const core::errors::OperationProgress&)>;

    virtual ~IIndexManager() = default;

    virtual void buildIndex(uint64_t column, const ColumnValues& values, int32_t typeHint) = 0;
    virtual void rebuildIndex(uint64_t column, const ColumnValues& values, int32_t typeHint) = 0;
    virtual void removeIndex(uint64_t column) = 0;
    virtual bool hasIndex(uint64_t column) = 0;
    virtual std::optional<IndexInfo> getIndexInfo(uint64_t column) = 0;
    virtual IColumnIndex* getColumnIndex(uint64_t column) = 0;
    virtual void markDirty(uint64_t column) = 0;
    // Told of every change of a cell's value (physical column, sheet row),
    // before the column is marked dirty; a manager that keeps its indexes up
    // to date through small writes records it.
    virtual void noteCellValueChange(uint64_t, uint64_t, const CellValue&, const CellValue&) {}
    // Whether noteCellValueChange keeps what it is told now: while not, a
    // long write need not read the values it writes over to tell them.
    virtual bool keepsCellValueChanges() { return true; }
    virtual RowList searchExact(uint64_t column, const CellValue& value) = 0;
    virtual RowList searchRange(uint64_t column, const CellValue& low, const CellValue& high) = 0;
    virtual RowList searchPattern(uint64_t column, const std::string& pattern) = 0;
    virtual RowList searchPrefix(uint64_t column, const std::string& prefix) = 0;
    virtual RowList searchContains(uint64_t column, const std::string& fragment) = 0;
    virtual bool buildHMTIndex(uint64_t column, const ColumnValues& values) = 0;
    virtual bool hasHMTIndex(uint64_t column) = 0;
    virtual void rebuildDirtyIndexes(const std::unordered_map<uint64_t, ColumnValues>& columns) = 0;
    virtual bool isAnyBuilding() = 0;
    virtual double getOverallProgress() = 0;
    virtual core::errors::OperationProgress getStatus() = 0;
    virtual void setProgressCallback(ProgressCallback callback) = 0;
    virtual void setStatusCallback(StatusCallback callback) = 0;
    virtual void clearAll() = 0;
    virtual std::vector<uint8_t> serialize() = 0;
    virtual void deserialize(const std::vector<uint8_t>& bytes) = 0;
    virtual void moveColumn(uint64_t from, uint64_t to) = 0;
    virtual void swapColumns(uint64_t a, uint64_t b) = 0;
    // Columns inserted before `at`, their cells already moved: every index
    // from `at` on moves `count` places right with its column, as current as
    // it was. `restored`, when given, is what deleteColumns took of the same
    // columns, which come back with them.
    virtual void insertColumns(uint64_t at, uint64_t count, std::unique_ptr<TakenColumnIndexes> restored) = 0;
    // Columns [at, at + count) deleted, their cells already moved: their
    // indexes leave, handed back for the columns' return, and those of the
    // columns after them move `count` places left, as current as they were.
    virtual std::unique_ptr<TakenColumnIndexes> deleteColumns(uint64_t at, uint64_t count) = 0;
};

}  // namespace spreadsheet::services::indexing
