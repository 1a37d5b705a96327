#pragma once
// A map-backed index manager for the index-backed paths of conditional
// formatting: it answers the searches from values it was handed and counts
// the queries it receives.

#include <map>
#include <set>
#include <string>

#include "spreadsheet/services/indexing/interfaces.h"

namespace tamborix::test {

using spreadsheet::core::types::CellValue;
namespace idx = spreadsheet::services::indexing;

// Searches made on this object find nothing and are not counted; the answers come from the
// manager's own search methods.
class FakeColumnIndex : public idx::IColumnIndex {
public:
    bool dirty = false;
    void build(const idx::ColumnValues&) override {}
    idx::RowList searchExact(const CellValue&) override { return {}; }
    idx::RowList searchRange(const CellValue&, const CellValue&) override { return {}; }
    idx::RowList searchPattern(const std::string&) override { return {}; }
    void markDirty() override { dirty = true; }
    bool isDirty() override { return dirty; }
    void clear() override {}
    idx::ColumnIndexStats getStats() override { return {}; }
    int32_t getValueType() override { return 0; }
    bool supportsRange() override { return true; }
    bool supportsPattern() override { return false; }
    std::vector<uint8_t> serialize() override { return {}; }
    void deserialize(const std::vector<uint8_t>&) override {}
};

class FakeIndexManager : public idx::IIndexManager {
public:
    // column -> row -> value
    std::map<uint64_t, std::map<uint64_t, CellValue>> columns;
    // Nodes of a std::map stay where they are, so a pointer from getColumnIndex() stays valid
    // while other columns are added.
    std::map<uint64_t, FakeColumnIndex> indexes;
    std::map<std::string, int> queries;  // by search kind

    void index(uint64_t column, std::map<uint64_t, CellValue> values) {
        columns[column] = std::move(values);
        // operator[] creates the entry only if it is missing, so seeding a column again replaces
        // its values but leaves a dirty flag that was set before.
        indexes[column];
    }

    bool hasIndex(uint64_t column) override { return columns.count(column) != 0; }
    idx::IColumnIndex* getColumnIndex(uint64_t column) override {
        auto it = indexes.find(column);
        return it == indexes.end() ? nullptr : &it->second;
    }
    // For a column that was never seeded this creates an index object, after which
    // getColumnIndex() returns it while hasIndex() still says false.
    void markDirty(uint64_t column) override { indexes[column].dirty = true; }

    // Two numbers compare by value; any other pair compares by text, so a number and a text that
    // print alike match.
    idx::RowList searchExact(uint64_t column, const CellValue& value) override {
        ++queries["exact"];
        return select(column, [&](const CellValue& v) {
            return v.isNumber() && value.isNumber() ? v.asNumber() == value.asNumber() : v.toString() == value.toString();
        });
    }
    // Both ends are included and values that are not numbers are skipped. The bounds are read as
    // numbers without a check, so the caller has to pass numeric ones.
    idx::RowList searchRange(uint64_t column, const CellValue& low, const CellValue& high) override {
        ++queries["range"];
        return select(column, [&](const CellValue& v) {
            return v.isNumber() && low.asNumber() <= v.asNumber() && v.asNumber() <= high.asNumber();
        });
    }
    // The pattern has no wildcards here: the whole text must equal it.
    idx::RowList searchPattern(uint64_t column, const std::string& pattern) override {
        ++queries["pattern"];
        return select(column, [&](const CellValue& v) { return v.toString() == pattern; });
    }
    idx::RowList searchPrefix(uint64_t column, const std::string& prefix) override {
        ++queries["prefix"];
        return select(column, [&](const CellValue& v) { return v.toString().starts_with(prefix); });
    }
    // An empty fragment is found in every text, so it selects all rows of the column.
    idx::RowList searchContains(uint64_t column, const std::string& fragment) override {
        ++queries["contains"];
        return select(column, [&](const CellValue& v) { return v.toString().find(fragment) != std::string::npos; });
    }

    int totalQueries() const {
        int n = 0;
        // A test that reads a missing kind with queries["exact"] inserts a zero, which leaves this
        // sum unchanged.
        for (const auto& [kind, count] : queries) n += count;
        return n;
    }

    // Not used by conditional formatting.
    void buildIndex(uint64_t, const idx::ColumnValues&, int32_t) override {}
    void rebuildIndex(uint64_t, const idx::ColumnValues&, int32_t) override {}
    void removeIndex(uint64_t) override {}
    std::optional<idx::IndexInfo> getIndexInfo(uint64_t) override { return std::nullopt; }
    bool buildHMTIndex(uint64_t, const idx::ColumnValues&) override { return false; }
    bool hasHMTIndex(uint64_t) override { return false; }
    void rebuildDirtyIndexes(const std::unordered_map<uint64_t, idx::ColumnValues>&) override {}
    bool isAnyBuilding() override { return false; }
    double getOverallProgress() override { return 1.0; }
    spreadsheet::core::errors::OperationProgress getStatus() override { return {}; }
    void setProgressCallback(ProgressCallback) override {}
    void setStatusCallback(StatusCallback) override {}
    void clearAll() override {}
    std::vector<uint8_t> serialize() override { return {}; }
    void deserialize(const std::vector<uint8_t>&) override {}
    void moveColumn(uint64_t, uint64_t) override {}
    void swapColumns(uint64_t, uint64_t) override {}
    void insertColumns(uint64_t, uint64_t, std::unique_ptr<idx::TakenColumnIndexes>) override {}
    std::unique_ptr<idx::TakenColumnIndexes> deleteColumns(uint64_t, uint64_t) override { return nullptr; }

private:
    // The map is walked in key order, so rows come back ascending and tests can compare them with
    // a literal list. An unknown column gives an empty list, although the query has been counted
    // by then.
    template <typename Pred>
    idx::RowList select(uint64_t column, Pred pred) {
        idx::RowList rows;
        auto it = columns.find(column);
        if (it == columns.end()) return rows;
        for (const auto& [row, value] : it->second)
            if (pred(value)) rows.push_back(row);
        return rows;
    }
};

}  // namespace tamborix::test
