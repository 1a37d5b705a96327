#pragma once
// Checks a planned structural operation (a sort, inserting or deleting rows or
// columns, acting on one column) against a list of merged regions, says which
// regions are affected and which resolutions to offer, and carries out the
// chosen resolution on the list.

#include <cstdint>
#include <string>
#include <vector>

#include "spreadsheet/storage/merged.h"

namespace spreadsheet::storage {

struct MergeConflictResolution {
    enum Action : int32_t { Cancel = 0, Unmerge = 1, Split = 3, Extend = 4 };

    std::string id;  // "cancel", "unmerge", "split" or "extend"
    std::string label;
    bool recommended = false;
    Action action = Cancel;

    bool operator==(const MergeConflictResolution&) const = default;
    int64_t toHash() const;
};

struct MergeConflictAnalysis {
    enum ConflictType : int32_t { None = 0, Cut = 1, Inside = 2, Spans = 3 };

    bool hasConflict = false;
    bool canProceed = true;
    int32_t conflictType = None;
    std::vector<CellRange> affectedRanges;
    std::string message;
    std::vector<MergeConflictResolution> options;
};

class MergeConflictAnalyzer {
public:
    // 0 block and offer cancel, 1 unmerge automatically, 2 let it proceed,
    // 3 ask the user.
    enum Strategy : int32_t { Block = 0, AutoUnmerge = 1, Proceed = 2, AskUser = 3 };

    MergeConflictAnalyzer(MergedRegionList regions, int32_t strategy)
        : regions(std::move(regions)), strategy(strategy) {}
    virtual ~MergeConflictAnalyzer() = default;

    virtual MergeConflictAnalysis analyzeColumn(uint64_t column) const;
    virtual MergeConflictAnalysis analyzeSort(const CellRange& range) const;
    virtual MergeConflictAnalysis analyzeInsertRows(uint64_t at) const;
    virtual MergeConflictAnalysis analyzeInsertColumns(uint64_t at) const;
    virtual MergeConflictAnalysis analyzeDeleteRows(uint64_t at, uint64_t count) const;
    virtual MergeConflictAnalysis analyzeDeleteColumns(uint64_t at, uint64_t count) const;

private:
    MergeConflictAnalysis analyzeInsert(uint64_t at, bool rows) const;
    MergeConflictAnalysis analyzeDelete(uint64_t at, uint64_t count, bool rows) const;
    void applyStrategy(MergeConflictAnalysis& analysis) const;

    MergedRegionList regions;
    int32_t strategy;
};

class MergeConflictResolver {
public:
    explicit MergeConflictResolver(MergedRegionList regions) : regions(std::move(regions)) {}
    virtual ~MergeConflictResolver() = default;

    // Unmerge removes the region with exactly each listed range (a range no
    // region has is passed over) and answers true; extend answers true and
    // changes nothing; cancel, split and anything else answer false.
    virtual bool resolve(const MergeConflictResolution& resolution, const std::vector<CellRange>& ranges);

    const MergedRegionList& getRegions() const { return regions; }
    // The regions an unmerge took out, with the cells they preserved, so that
    // the caller can put the covered cells back; emptied by the call.
    MergedRegionList takeRemovedRegions();

private:
    MergedRegionList regions;
    MergedRegionList removed;
};

}  // namespace spreadsheet::storage
