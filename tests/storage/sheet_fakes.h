/*
 * Stands in for the real index service so that a test can see which index work a sheet asks for.
 * Builds, dirty notices and column shifts are appended to public lists in call order, and a test
 * clears a list before the step it wants to observe. A set of indexed columns follows builds,
 * removals, clears and shifts, and it decides what the sheet hears when it asks whether an index
 * exists. Searches find no rows, so results that depend on an index hit need a subclass.
 */
#pragma once
// A recording index manager for the sheet tests: it keeps what the sheet asks
// of it and answers searches with nothing.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/interfaces.h"

namespace tamborix::test {

using spreadsheet::services::indexing::ColumnValues;
using spreadsheet::services::indexing::RowList;
using spreadsheet::core::types::CellValue;

class RecordingIndexManager : public spreadsheet::services::indexing::IIndexManager {
public:
    // The values are held as a copy, so a record stays readable after the caller's data is gone.
    struct Build {
        uint64_t column;
        ColumnValues values;
        int32_t hint;
    };
    std::vector<Build> builds;
    // A column marked twice appears twice, so tests can check the number and order of notices as
    // well as the columns.
    std::vector<uint64_t> dirtied;
    std::set<uint64_t> indexed;
    int clears = 0;

    void buildIndex(uint64_t column, const ColumnValues& values, int32_t hint) override {
        builds.push_back({column, values, hint});
        indexed.insert(column);
    }
    void rebuildIndex(uint64_t column, const ColumnValues& values, int32_t hint) override {
        // A rebuild is recorded as a build, so the list does not tell the two apart.
        buildIndex(column, values, hint);
    }
    void removeIndex(uint64_t column) override { indexed.erase(column); }
    bool hasIndex(uint64_t column) override { return indexed.count(column) != 0; }
    std::optional<spreadsheet::services::indexing::IndexInfo> getIndexInfo(uint64_t) override { return std::nullopt; }
    spreadsheet::services::indexing::IColumnIndex* getColumnIndex(uint64_t) override { return nullptr; }
    void markDirty(uint64_t column) override { dirtied.push_back(column); }
    RowList searchExact(uint64_t, const CellValue&) override { return {}; }
    RowList searchRange(uint64_t, const CellValue&, const CellValue&) override { return {}; }
    RowList searchPattern(uint64_t, const std::string&) override { return {}; }
    RowList searchPrefix(uint64_t, const std::string&) override { return {}; }
    RowList searchContains(uint64_t, const std::string&) override { return {}; }
    bool buildHMTIndex(uint64_t, const ColumnValues&) override { return false; }
    bool hasHMTIndex(uint64_t) override { return false; }
    void rebuildDirtyIndexes(const std::unordered_map<uint64_t, ColumnValues>&) override {}
    bool isAnyBuilding() override { return false; }
    double getOverallProgress() override { return 1.0; }
    spreadsheet::core::errors::OperationProgress getStatus() override { return {}; }
    void setProgressCallback(ProgressCallback) override {}
    void setStatusCallback(StatusCallback) override {}
    // Only the indexed set is emptied; the recorded builds, notices and shifts stay for the test
    // to read.
    void clearAll() override {
        ++clears;
        indexed.clear();
    }
    std::vector<uint8_t> serialize() override { return {}; }
    void deserialize(const std::vector<uint8_t>&) override {}
    void moveColumn(uint64_t, uint64_t) override {}
    void swapColumns(uint64_t, uint64_t) override {}
    // Columns inserted (delta above 0) or deleted at a column, as told; the
    // indexed columns follow.
    struct ColumnShift {
        uint64_t at;
        int64_t delta;
        bool operator==(const ColumnShift&) const = default;
    };
    std::vector<ColumnShift> columnShifts;
    // The indexes handed in for restoring are ignored and released when the call returns.
    void insertColumns(uint64_t at, uint64_t count,
                       std::unique_ptr<spreadsheet::services::indexing::TakenColumnIndexes>) override {
        columnShifts.push_back({at, static_cast<int64_t>(count)});
        std::set<uint64_t> moved;
        // Columns at or after the insertion point move right. Inserting 2 at column 1 turns {0, 1,
        // 3} into {0, 3, 5}. A new set is filled because the elements of a std::set cannot be
        // changed in place.
        for (uint64_t column : indexed) moved.insert(column < at ? column : column + count);
        indexed = std::move(moved);
    }
    std::unique_ptr<spreadsheet::services::indexing::TakenColumnIndexes> deleteColumns(uint64_t at,
                                                                                        uint64_t count) override {
        // The cast comes before the minus sign, since negating the unsigned count would wrap
        // around.
        columnShifts.push_back({at, -static_cast<int64_t>(count)});
        std::set<uint64_t> moved;
        // Columns inside the deleted span drop out and later ones move left. Deleting 2 at column
        // 1 turns {0, 1, 2, 3} into {0, 1}: 1 and 2 go, and 3 becomes 1.
        for (uint64_t column : indexed)
            if (column < at || column >= at + count) moved.insert(column < at ? column : column - count);
        indexed = std::move(moved);
        // The fake holds no real indexes, so there is nothing to hand back for a later restore.
        return nullptr;
    }
};

}  // namespace tamborix::test
