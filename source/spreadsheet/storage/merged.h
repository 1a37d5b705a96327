#pragma once
// Merged regions: one block of merged cells with a copy of its top-left cell
// and of the cells it covered, and the operations a sheet applies to its list
// of regions (add with an overlap test, find, remove, re-position on row and
// column edits).

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/cell.h"
#include "spreadsheet/core/types/address.h"

namespace spreadsheet::storage {

using core::Cell;
using core::types::CellAddress;
using core::types::CellRange;

using PreservedCells = std::unordered_map<CellAddress, Cell>;
// A CellType code per preserved address.
using PreservedTypes = std::unordered_map<CellAddress, int32_t>;

struct MergedRegion {
    CellRange range;
    Cell mainCell;
    PreservedCells preservedData;
    PreservedTypes preservedTypes;

    // A region over the range; the main cell is shown centred, and colours
    // left all zero become black text on white.
    static MergedRegion create(const CellRange& range, const Cell& mainCell, const PreservedCells& preserved,
                               const PreservedTypes& types);

    bool contains(const CellAddress& address) const { return range.contains(address); }
    bool isMainCell(const CellAddress& address) const { return address == range.start; }

    bool operator==(const MergedRegion&) const = default;
    int64_t toHash() const;
};

using MergedRegionList = std::vector<MergedRegion>;

// Appends a region unless its range shares a cell with one already listed.
bool mergedRegionsAdd(MergedRegionList& list, const CellRange& range, const Cell& mainCell,
                      const PreservedCells& preserved, const PreservedTypes& types);
// True unless some region overlaps the range without having exactly that range.
bool mergedRegionsCanAdd(const MergedRegionList& list, const CellRange& range);
// The first region containing the address, or null.
const MergedRegion* mergedRegionsFind(const MergedRegionList& list, const CellAddress& address);
MergedRegion* mergedRegionsFind(MergedRegionList& list, const CellAddress& address);
// Removes the first region with exactly that range and answers what it
// preserved; nothing (and no change) when no region has that range.
std::optional<PreservedCells> mergedRegionsRemove(MergedRegionList& list, const CellRange& range,
                                                  std::optional<PreservedTypes>* removedTypes = nullptr);

// Re-positioning after structure edits; only the ranges change. Moving a
// region beyond the largest index raises the index messages of addresses.
void mergedRegionsInsertRows(MergedRegionList& list, uint64_t at, uint64_t count);
void mergedRegionsInsertColumns(MergedRegionList& list, uint64_t at, uint64_t count);
void mergedRegionsDeleteRows(MergedRegionList& list, uint64_t at, uint64_t count);
void mergedRegionsDeleteColumns(MergedRegionList& list, uint64_t at, uint64_t count);
// rows: the deleted rows, ascending without repeats (a list out of order is sorted first).
void mergedRegionsDeleteRowSet(MergedRegionList& list, const std::vector<uint64_t>& rows);

}  // namespace spreadsheet::storage
