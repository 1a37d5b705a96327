/*
 * Builds, searches and stores pairs of a 64-bit text key and a row. Search texts are lowered to
 * UTF-16 units before a key or key range is made from them, so letter case does not matter, and
 * every lookup ends in the sorted entries. The answers are candidates that share a key or fall in
 * a key range. The stored form is a 16-byte header followed by the block of keys and the block of
 * rows.
 */
#include "spreadsheet/services/indexing/art_index.h"

#include <algorithm>
#include <utility>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/column_scan.h"
#include "spreadsheet/services/indexing/index_text.h"

namespace spreadsheet::services::indexing {

using core::errors::EngineException;
using core::types::CellType;

namespace {
constexpr uint32_t kMagic = 0x41525400;  // "ART\0"
constexpr uint32_t kVersion = 1;

ARTIndex::RowList rowsOf(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    ARTIndex::RowList rows;
    rows.reserve(entries.size());
    for (const auto& entry : entries) rows.push_back(entry.second);
    return rows;
}
}  // namespace

void ARTIndex::build(const std::vector<core::types::CellValue>& values) {
    ColumnScan scan(values.size());
    scan.scanAll(values);
    *this = std::move(*scan.take(2).textKey);
}

std::pair<uint64_t, uint64_t> ARTIndex::prefixKeyRange(std::string_view text) {
    if (text.empty()) return {0, UINT64_MAX};
    const std::u16string lowered = lowerUtf16(text);
    // A text starting with the prefix shares its first unit and, when the
    // prefix has two, its second one; the key's middle unit says nothing.
    uint64_t low = uint64_t{lowered[0]} << 48;
    // The prefix "a" (unit 0x61) gives 0x0061000000000000 to 0x0061FFFFFFFF0000: the two units
    // after the first run over all their values.
    uint64_t high = low + 0xFFFFFFFF0000ull;
    if (lowered.size() >= 2) {
        // "ab" narrows this to 0x0061006200000000 to 0x00610062FFFF0000. Units past the second do
        // not narrow the range.
        low |= uint64_t{lowered[1]} << 32;
        high = low + 0xFFFF0000ull;
    }
    return {low, high};
}

ARTIndex::RowList ARTIndex::searchText(std::string_view text) const {
    if (entries_.empty() || text.empty()) return {};
    const std::u16string lowered = lowerUtf16(text);
    if (lowered.size() == 1) {
        const uint64_t first = uint64_t{lowered[0]} << 48;
        return searchKeyRange(first, first + 0xFFFFFFFF0000ull);
    }
    return searchKey(textKeyOfLowered(lowered));
}

// With both bounds equal the range is one key. The rows come back ascending here, where
// searchKeyRange gives them in key order.
ARTIndex::RowList ARTIndex::searchKey(uint64_t key) const { return entries_.rowsInRange(key, key); }

ARTIndex::RowList ARTIndex::searchKeyRange(uint64_t low, uint64_t high) const {
    return rowsOf(entries_.entriesInRange(low, high));
}

ARTIndex::RowList ARTIndex::searchTextKey(std::string_view text) const {
    if (entries_.empty()) return {};
    return searchKey(textKey(text));
}

ARTIndex::RowList ARTIndex::allRows(std::string_view text) const {
    if (entries_.empty() || text.empty()) return {};
    return rows();
}

std::vector<uint64_t> ARTIndex::keys() const {
    std::vector<uint64_t> keys;
    keys.reserve(entries_.size());
    for (const auto& entry : ordered()) keys.push_back(entry.first);
    return keys;
}

ARTIndex::RowList ARTIndex::rows() const { return rowsOf(ordered()); }

Bytes ARTIndex::serialize() const { return wholeForm(*this); }

bool ARTIndex::serializeTo(const ByteSink& sink, const StopCheck& stop) const {
    const uint64_t n = entries_.size();
    SinkWriter head(sink, 0);
    head.putBig<uint32_t>(kMagic);
    head.putBig<uint32_t>(kVersion);
    head.putBig<uint64_t>(n);
    head.flush();
    SinkWriter keys(sink, 16);
    // One pass fills two blocks through two writers: with n = 3 the keys start at byte 16 and the
    // rows at 16 + 24 = 40.
    SinkWriter rows(sink, 16 + 8 * n);
    const bool whole = entries_.forEachInKeyOrder(
        [&](uint64_t key, uint64_t row) {
            keys.putBig<uint64_t>(key);
            rows.putBig<uint64_t>(row);
        },
        stop);
    if (!whole) return false;
    keys.flush();
    rows.flush();
    return true;
}

void ARTIndex::deserialize(const Bytes& bytes) { deserialize(bytes.data(), bytes.size()); }

void ARTIndex::deserialize(const uint8_t* data, size_t size) {
    BigEndianReader in(data, size);
    if (!in.fits(16)) throw EngineException("Invalid ART index data: too short");
    if (in.read<uint32_t>() != kMagic) throw EngineException("Invalid ART index data: bad magic number");
    if (in.read<uint32_t>() != kVersion) throw EngineException("Unsupported ART index version");
    const uint64_t n = in.read<uint64_t>();
    // Counts come from outside: compare against what remains before allocating.
    if (n > in.remaining() / 8) throw EngineException("Invalid ART index data: truncated keys");
    std::vector<std::pair<uint64_t, uint64_t>> pairs(n);
    for (auto& pair : pairs) pair.first = in.read<uint64_t>();
    // The rows need another 8 bytes each. With n = 2 and 24 bytes after the header the first check
    // passes (2 <= 3), 8 bytes remain after the keys, and this one throws (2 > 1). Dividing keeps
    // a huge n from overflowing the comparison.
    if (n > in.remaining() / 8) throw EngineException("Invalid ART index data: truncated rows");
    for (auto& pair : pairs) pair.second = in.read<uint64_t>();
    // Assigned last, so a form refused above leaves the old entries in place.
    entries_ = SortedKeyRows::fromPairs(std::move(pairs));
}

}  // namespace spreadsheet::services::indexing
