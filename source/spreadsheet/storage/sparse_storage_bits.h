#pragma once
// Small helpers shared by the parts of the in-memory cell store: row and
// run arithmetic, and the tags and text references of cell records.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace spreadsheet::storage::sparse_detail {

constexpr int64_t kMinIndex = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();

// Fixed sizes the memory statistics are reported in: a pooled cell and a full cell.
constexpr uint64_t kPooledCellBytes = 120;
constexpr uint64_t kFullCellBytes = 344;

// Rows and columns beyond the 32-bit range hold no cells; clamp so that
// range arithmetic stays within 64 bits.
inline int64_t clampIndex(uint64_t value) { return value > uint64_t(kMaxIndex) ? kMaxIndex + 1 : int64_t(value); }
inline int64_t clampIndex(int64_t value) { return std::clamp(value, kMinIndex, kMaxIndex + 1); }

inline int32_t blockOf(int64_t row) { return static_cast<int32_t>(row >> 6); }
inline unsigned offsetOf(int64_t row) { return static_cast<unsigned>(row & 63); }

// Bits lo..hi (inclusive) of a 64-bit mask.
inline uint64_t bitsBetween(unsigned lo, unsigned hi) {
    uint64_t upTo = hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
    return upTo & ~((uint64_t{1} << lo) - 1);
}

inline int64_t highestRow(int32_t blockRow, uint64_t mask) {
    return int64_t{blockRow} * 64 + (63 - std::countl_zero(mask));
}

inline int64_t lowestRow(int32_t blockRow, uint64_t mask) { return int64_t{blockRow} * 64 + std::countr_zero(mask); }

// Moves an index forward through the validating arithmetic of addresses.
template <typename Index>
void checkMovable(int64_t value, uint64_t count) {
    if (count > uint64_t(kMaxIndex)) Index::unchecked(int32_t(kMaxIndex)).add(1);  // raises the index's message
    Index::unchecked(static_cast<int32_t>(value)).add(static_cast<int32_t>(count));
}

constexpr uint8_t tagOf(uint8_t kind, unsigned parameter) { return static_cast<uint8_t>(kind | parameter << 4); }
constexpr uint8_t kindOf(uint8_t tag) { return tag & 15; }
constexpr unsigned parameterOf(uint8_t tag) { return tag >> 4; }

// Where a text sits in its run's text area.
inline uint64_t textRef(size_t offset, size_t length) { return uint64_t(offset) | uint64_t(length) << 32; }
inline uint32_t refOffset(uint64_t payload) { return static_cast<uint32_t>(payload); }
inline uint32_t refLength(uint64_t payload) { return static_cast<uint32_t>(payload >> 32); }

// The first run whose rows are at or after blockRow. Run rows strictly
// increase, so the wanted run sits at most (blockRow - first run row)
// places in: a column without gaps is found at once, others by bisecting
// only up to there.
template <typename Blocks>
auto blockAtOrAfter(Blocks& blocks, int32_t blockRow) {
    if (blocks.empty()) return blocks.end();
    int64_t distance = int64_t{blockRow} - blocks.front().blockRow;
    if (distance <= 0) return blocks.begin();
    size_t limit = blocks.size();
    if (uint64_t(distance) < blocks.size()) {
        auto direct = blocks.begin() + distance;
        if (direct->blockRow == blockRow) return direct;
        limit = static_cast<size_t>(distance) + 1;
    }
    return std::lower_bound(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(limit), blockRow,
                            [](const auto& block, int32_t wanted) { return block.blockRow < wanted; });
}

// The place of a row's cell among the cells of its run.
inline unsigned indexOf(uint64_t mask, unsigned bit) {
    return static_cast<unsigned>(std::popcount(mask & ((uint64_t{1} << bit) - 1)));
}

}  // namespace spreadsheet::storage::sparse_detail
