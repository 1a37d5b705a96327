#pragma once
// The text key index of one text column: each non-empty text's 64-bit key
// (index_text.h) with its row, kept compactly (sorted_keys.h). Searches
// answer candidate rows that share a key; callers verify them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/index_bytes.h"
#include "spreadsheet/services/indexing/sorted_keys.h"

namespace spreadsheet::services::indexing {

class ARTIndex {
public:
    using RowList = std::vector<uint64_t>;

    // Replaces the content with the keys of the non-empty texts of `values`.
    void build(const std::vector<core::types::CellValue>& values);
    // Replaces the content with entries gathered elsewhere.
    void adopt(SortedKeyRows entries) { entries_ = std::move(entries); }
    void clear() { entries_.clear(); }
    // Becomes a copy of `other` in pieces, asking `stop` between them; false
    // when it stopped.
    bool copyFrom(const ARTIndex& other, const StopCheck& stop) { return entries_.copySpansFrom(other.entries_, stop); }
    // Replaces the keys of a few rows (keys by textKey).
    void patch(std::vector<SortedKeyRows::RowChange> changes) { entries_.patch(std::move(changes)); }
    // The entries with the keys of many rows replaced (SortedKeyRows::patchedInRuns), for adopt().
    SortedKeyRows patchedEntries(const SortedKeyRows::RowChangesIn& changesIn) const {
        return entries_.patchedInRuns(changesIn);
    }
    // Moves the entries' rows as the table's rows move.
    void shiftRows(const RowShift& shift, SortedKeyRows* taken = nullptr) { entries_.shiftRows(shift, taken); }
    // Entries a deletion took (shiftRows) put back in the rows opened for them.
    void putBack(SortedKeyRows&& taken) { entries_.putBack(std::move(taken)); }
    const SortedKeyRows& entries() const { return entries_; }

    // Candidates for a text: a one-unit text gives every row whose text starts
    // with that unit, a longer one the rows sharing its key; in key order.
    RowList searchText(std::string_view text) const;
    RowList searchKey(uint64_t key) const;
    RowList searchKeyRange(uint64_t low, uint64_t high) const;
    RowList searchTextKey(std::string_view text) const;
    // Every row, in key order, when the index and the text are not empty.
    RowList allRows(std::string_view text) const;
    // Rows whose key lies in [low, high], ascending.
    RowList rowsWithKeysIn(uint64_t low, uint64_t high) const { return entries_.rowsInRange(low, high); }
    // The key range holding every text that starts with `text`, or of every
    // text when `text` is empty.
    static std::pair<uint64_t, uint64_t> prefixKeyRange(std::string_view text);

    // 16 + 16 x n bytes, big-endian: magic "ART\0", version 1, n, keys, rows.
    Bytes serialize() const;
    // The same bytes handed to a sink in pieces, never held whole; asks
    // `stop` (when set) every few thousand entries and ends there, the form
    // left incomplete, when it answers true (false is answered then).
    uint64_t serializedSize() const { return 16 + 16 * uint64_t{entries_.size()}; }
    bool serializeTo(const ByteSink& sink, const StopCheck& stop = {}) const;
    // Replaces the content; raises an EngineException on a malformed form.
    void deserialize(const Bytes& bytes);
    void deserialize(const uint8_t* data, size_t size);

    // What the uncompressed pairs would take: 16 bytes a text.
    uint64_t memoryUsage() const { return 16 * entries_.size(); }
    // What the compact form takes.
    uint64_t residentBytes() const { return entries_.memoryUsage(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The keys and their rows in key order (copies).
    std::vector<uint64_t> keys() const;
    RowList rows() const;

private:
    std::vector<std::pair<uint64_t, uint64_t>> ordered() const { return entries_.entriesInRange(0, UINT64_MAX); }

    SortedKeyRows entries_;
};

}  // namespace spreadsheet::services::indexing
