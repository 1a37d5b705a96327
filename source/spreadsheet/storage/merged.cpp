/*
 * Works on a plain vector of regions that each search scans from the front, so a lookup costs time
 * in proportion to the list's length. Adding refuses overlaps, which keeps a cell in at most one
 * region as long as regions enter through it. Row and column edits share one insert and one delete
 * routine, told the axis by a member pointer or a pair of span functions; deleting a scattered set
 * of rows counts instead. Surviving regions keep their order in the list.
 */
#include "spreadsheet/storage/merged.h"

#include <algorithm>
#include <limits>

#include "spreadsheet/core/types/hashing.h"

namespace spreadsheet::storage {

using core::Alignment;
using core::types::Color;
using core::types::ColumnIndex;
using core::types::foldHash;
using core::types::IndexKind;
using core::types::RowIndex;

namespace {

// Positions beyond every index behave alike; capping keeps the sums in range.
constexpr int64_t kBeyondIndexes = int64_t{std::numeric_limits<int32_t>::max()} + 1;

// Without the cap, a value above the int64_t maximum would turn negative in the cast; with it, at
// + count - 1 in deleteOnAxis is at most 4294967295.
int64_t capped(uint64_t value) { return value > uint64_t(kBeyondIndexes) ? kBeyondIndexes : int64_t(value); }

// An index moved forward by count through the validating arithmetic.
template <typename Index>
Index movedForward(Index index, int64_t count) {
    // Such a count does not fit add's int32_t argument, so a step of one past the largest index
    // stands in for it.
    if (count > std::numeric_limits<int32_t>::max()) {
        return Index::unchecked(std::numeric_limits<int32_t>::max()).add(1);  // raises the index's message
    }
    return index.add(static_cast<int32_t>(count));
}

// One axis of a range: start and end row, or start and end column.
struct Span {
    int64_t first;
    int64_t last;
};

Span rowSpan(const CellRange& range) { return Span{range.start.row, range.end.row}; }
Span columnSpan(const CellRange& range) { return Span{range.start.column, range.end.column}; }

// Unchecked construction relies on the callers: both delete paths only lower or clip indices that
// the range already held. A new caller must bring values that fit int32_t.
void setRows(CellRange& range, int64_t first, int64_t last) {
    range.start.row = RowIndex::unchecked(static_cast<int32_t>(first));
    range.end.row = RowIndex::unchecked(static_cast<int32_t>(last));
}

void setColumns(CellRange& range, int64_t first, int64_t last) {
    range.start.column = ColumnIndex::unchecked(static_cast<int32_t>(first));
    range.end.column = ColumnIndex::unchecked(static_cast<int32_t>(last));
}

// Inserting count lines at `at` on one axis: regions at or after move, a
// region spanning the point grows.
template <typename Index>
void insertOnAxis(MergedRegionList& list, uint64_t atValue, uint64_t countValue, Index CellAddress::*axis) {
    int64_t at = capped(atValue);
    int64_t count = capped(countValue);
    // All new ranges first, so that a region moved out of range leaves the list as it was.
    std::vector<CellRange> moved;
    moved.reserve(list.size());
    for (const MergedRegion& region : list) {
        CellRange range = region.range;
        // References into the copy, so assigning them changes range while the list still holds the
        // old one.
        Index& first = range.start.*axis;
        Index& last = range.end.*axis;
        // A region starting exactly at the insertion point moves whole: rows 4 to 6 with 2
        // inserted at 4 become 6 to 8, while inserting at 5 gives 4 to 8.
        if (first >= at) {
            first = movedForward(first, count);
            last = movedForward(last, count);
        } else if (last >= at) {
            last = movedForward(last, count);
        }
        moved.push_back(range);
    }
    for (size_t i = 0; i < list.size(); ++i) list[i].range = moved[i];
}

// Deleting count lines from `at` on one axis.
void deleteOnAxis(MergedRegionList& list, uint64_t atValue, uint64_t countValue, Span (*spanOf)(const CellRange&),
                  void (*setSpan)(CellRange&, int64_t, int64_t)) {
    int64_t at = capped(atValue);
    int64_t count = capped(countValue);
    // With count 0 this is at - 1, so no index lies in the deleted stretch and the spans stay as
    // they are.
    int64_t lastDeleted = at + count - 1;
    MergedRegionList result;
    result.reserve(list.size());
    for (MergedRegion& region : list) {
        Span span = spanOf(region.range);
        // Once these are gone, at least one line of the region survives, so the clipping below
        // cannot put the start after the end.
        if (count > 0 && at <= span.first && span.last <= lastDeleted) continue;  // wholly deleted
        // Deleting rows 3 to 6 from a region on rows 5 to 9 sets the start to 3 here and lowers
        // the end to 5 below: three rows, the old 7, 8 and 9.
        if (span.first >= at && span.first <= lastDeleted) span.first = at;
        // Deleting rows 6 to 10 from rows 3 to 8 leaves 3 to 5.
        if (span.last >= at && span.last <= lastDeleted) span.last = at - 1;
        if (span.first > lastDeleted && span.last > lastDeleted) {
            span.first -= count;
            span.last -= count;
        } else if (span.last > lastDeleted) {
            span.last -= count;
        }
        setSpan(region.range, span.first, span.last);
        result.push_back(std::move(region));
    }
    list = std::move(result);
}

bool isClear(const Color& color) { return color.r == 0 && color.g == 0 && color.b == 0 && color.a == 0; }

template <typename Map>
uint64_t hashEntries(const Map& entries) {
    // Order-free, as equal maps may iterate differently.
    uint64_t sum = entries.size();
    for (const auto& [address, value] : entries) {
        uint64_t valueHash;
        if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>) {
            // Going through uint32_t avoids sign extension: -1 enters as 4294967295.
            valueHash = static_cast<uint32_t>(value);
        } else {
            valueHash = static_cast<uint64_t>(value.toHash());
        }
        // Folding ties each value to its address before the commutative sum, so which address
        // holds which value still counts. Unsigned overflow merely wraps.
        sum += foldHash(static_cast<uint64_t>(address.toHash()), valueHash);
    }
    return sum;
}

}  // namespace

MergedRegion MergedRegion::create(const CellRange& range, const Cell& mainCell, const PreservedCells& preserved,
                                  const PreservedTypes& types) {
    MergedRegion region;
    region.range = range;
    region.mainCell = mainCell;
    if (isClear(region.mainCell.style.textColor)) region.mainCell.style.textColor = Color{0, 0, 0, 255};
    if (isClear(region.mainCell.style.backgroundColor)) {
        region.mainCell.style.backgroundColor = Color{255, 255, 255, 255};
    }
    region.mainCell.style.horizontalAlign = Alignment::CENTER;
    region.mainCell.style.verticalAlign = Alignment::MIDDLE;
    region.preservedData = preserved;
    region.preservedTypes = types;
    return region;
}

int64_t MergedRegion::toHash() const {
    uint64_t h = static_cast<uint64_t>(range.toHash());
    h = foldHash(h, static_cast<uint64_t>(mainCell.toHash()));
    h = foldHash(h, hashEntries(preservedData));
    h = foldHash(h, hashEntries(preservedTypes));
    return static_cast<int64_t>(h);
}

bool mergedRegionsAdd(MergedRegionList& list, const CellRange& range, const Cell& mainCell,
                      const PreservedCells& preserved, const PreservedTypes& types) {
    for (const MergedRegion& region : list) {
        if (region.range.intersects(range)) return false;
    }
    if (!mergedRegionsCanAdd(list, range)) return false;
    list.push_back(MergedRegion::create(range, mainCell, preserved, types));
    return true;
}

bool mergedRegionsCanAdd(const MergedRegionList& list, const CellRange& range) {
    for (const MergedRegion& region : list) {
        // An identical range passes here although mergedRegionsAdd refuses it, so a true answer
        // does not promise that adding will succeed.
        if (region.range.intersects(range) && !(region.range == range)) return false;
    }
    return true;
}

const MergedRegion* mergedRegionsFind(const MergedRegionList& list, const CellAddress& address) {
    for (const MergedRegion& region : list) {
        // The pointer aims into the vector's storage; adding or removing regions, or deleting
        // lines, can leave it dangling.
        if (region.contains(address)) return &region;
    }
    return nullptr;
}

MergedRegion* mergedRegionsFind(MergedRegionList& list, const CellAddress& address) {
    return const_cast<MergedRegion*>(mergedRegionsFind(static_cast<const MergedRegionList&>(list), address));
}

std::optional<PreservedCells> mergedRegionsRemove(MergedRegionList& list, const CellRange& range,
                                                  std::optional<PreservedTypes>* removedTypes) {
    // Cleared before the search, so a caller's old value does not survive when nothing is found.
    if (removedTypes) removedTypes->reset();
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const MergedRegion& region) { return region.range == range; });
    if (found == list.end()) return std::nullopt;
    // Taken out before erase destroys the region. A region that preserved no cells gives an empty
    // map, which differs from the nullopt of a missing range.
    std::optional<PreservedCells> cells = std::move(found->preservedData);
    if (removedTypes) *removedTypes = std::move(found->preservedTypes);
    list.erase(found);
    return cells;
}

void mergedRegionsInsertRows(MergedRegionList& list, uint64_t at, uint64_t count) {
    insertOnAxis(list, at, count, &CellAddress::row);
}

void mergedRegionsInsertColumns(MergedRegionList& list, uint64_t at, uint64_t count) {
    insertOnAxis(list, at, count, &CellAddress::column);
}

void mergedRegionsDeleteRows(MergedRegionList& list, uint64_t at, uint64_t count) {
    deleteOnAxis(list, at, count, rowSpan, setRows);
}

void mergedRegionsDeleteColumns(MergedRegionList& list, uint64_t at, uint64_t count) {
    deleteOnAxis(list, at, count, columnSpan, setColumns);
}

void mergedRegionsDeleteRowSet(MergedRegionList& list, const std::vector<uint64_t>& rows) {
    std::vector<uint64_t> deleted(rows);
    if (!std::is_sorted(deleted.begin(), deleted.end())) std::sort(deleted.begin(), deleted.end());
    // A repeated row would be counted twice below and shrink or shift regions too far.
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    auto countBelow = [&](int64_t row) {
        // A negative row cast to uint64_t would become huge and count every deleted row.
        if (row < 0) return int64_t{0};
        return static_cast<int64_t>(std::lower_bound(deleted.begin(), deleted.end(), uint64_t(row)) - deleted.begin());
    };
    MergedRegionList result;
    result.reserve(list.size());
    for (MergedRegion& region : list) {
        int64_t first = region.range.start.row;
        int64_t last = region.range.end.row;
        int64_t before = countBelow(first);
        // Deleted rows inside the region, both ends included. For rows 4 to 9 with 1, 5, 6 and 20
        // deleted, before is 1 and within is 3 - 1 = 2.
        int64_t within = countBelow(last + 1) - before;
        int64_t height = last - first + 1;
        if (height <= within) continue;
        // The start drops by the rows deleted above it and the height by those inside: in that
        // example 4 to 9 becomes 3 to 6.
        setRows(region.range, first - before, first - before + height - within - 1);
        result.push_back(std::move(region));
    }
    list = std::move(result);
}

}  // namespace spreadsheet::storage
