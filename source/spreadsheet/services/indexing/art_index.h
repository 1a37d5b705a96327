#pragma once
// The text key index of one text column: each non-empty text's 64-bit key
// (index_text.h) with its row, as two parallel arrays sorted by key. Searches
// answer candidate rows that share a key; callers verify them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/index_bytes.h"

namespace spreadsheet::services::indexing {

class ARTIndex {
public:
    using RowList = std::vector<uint64_t>;

    // Replaces the content with the keys of the non-empty texts of `values`.
    void build(const std::vector<core::types::CellValue>& values);
    void clear();

    // Candidates for a text: a one-unit text gives every row whose text starts
    // with that unit, a longer one the rows sharing its key.
    RowList searchText(std::string_view text) const;
    RowList searchKey(uint64_t key) const;
    RowList searchKeyRange(uint64_t low, uint64_t high) const;
    RowList searchTextKey(std::string_view text) const;
    // Every row, in key order, when the index and the text are not empty.
    RowList allRows(std::string_view text) const;

    // 16 + 16 x n bytes, big-endian: magic "ART\0", version 1, n, keys, rows.
    Bytes serialize() const;
    // Replaces the content; raises an EngineException on a malformed form.
    void deserialize(const Bytes& bytes);
    void deserialize(const uint8_t* data, size_t size);

    uint64_t memoryUsage() const { return 8 * (keys_.size() + rows_.size()); }
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    const std::vector<uint64_t>& keys() const { return keys_; }
    const RowList& rows() const { return rows_; }

private:
    std::vector<uint64_t> keys_;
    RowList rows_;
};

}  // namespace spreadsheet::services::indexing
