#pragma once
// A text block: case-insensitive exact and prefix search over at most a few
// dozen consecutive values of a text column. Entries are grouped in leaves of
// 64 by the FNV-1a hash of their lower-cased text; every hit is verified
// against the block's values at search time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::services::indexing {

struct MTreeLeafNode {
    static constexpr size_t kSlots = 64;
    std::array<uint32_t, kSlots> positions{};
    std::array<uint32_t, kSlots> hashes{};
    std::array<uint16_t, kSlots> lengths{};
    int32_t parent = -1;
    int32_t next = -1;
    uint16_t used = 0;
};

struct MTreeRoutingEntry {
    uint32_t firstPosition = 0;
    int32_t child = -1;
    float radius = 0.0f;
    uint16_t minLength = 0;
    uint16_t maxLength = 0;
    bool childIsLeaf = true;
};

struct MTreeRoutingNode {
    static constexpr size_t kSlots = 32;
    std::array<MTreeRoutingEntry, kSlots> entries{};
    uint16_t used = 0;
    int32_t parent = -1;
};

struct LeafHashRange {
    uint32_t minHash = 0;
    uint32_t maxHash = 0;
    uint32_t leaf = 0;
};

class MTreeIndex {
public:
    using ColumnValues = std::vector<core::types::CellValue>;
    using RowList = std::vector<uint64_t>;

    struct IndexEntry {
        uint32_t position = 0;
        std::string lowered;
        uint32_t hash = 0;
        uint16_t length = 0;
    };

    // Indexes values[begin, begin + count) of the shared column; the block
    // keeps the column alive and reads it at search time. Rows found are
    // firstRow + position in the block.
    void build(std::shared_ptr<const ColumnValues> column, size_t begin, size_t count, int32_t firstRow);

    RowList search(std::string_view text) const;
    RowList searchPrefix(std::string_view text) const;

    uint64_t memoryUsage() const {
        return 648 * routingNodes_.size() + 652 * leaves_.size() + 12 * hashRanges_.size();
    }
    int32_t entryCount() const { return entryCount_; }
    int32_t baseRow() const { return baseRow_; }
    int32_t rootId() const { return rootId_; }
    bool rootIsLeaf() const { return rootIsLeaf_; }
    size_t leafCount() const { return leaves_.size(); }
    size_t routingNodeCount() const { return routingNodes_.size(); }

private:
    // The block's current value at a position, or null beyond the block.
    const core::types::CellValue* valueAt(uint32_t position) const;
    // The lower-cased text at a position when it is a non-empty text.
    bool loweredTextAt(uint32_t position, std::string& out) const;
    void bulkLoadTree(const std::vector<IndexEntry>& entries);

    std::vector<MTreeRoutingNode> routingNodes_;
    std::vector<MTreeLeafNode> leaves_;
    int32_t rootId_ = -1;
    bool rootIsLeaf_ = true;
    std::vector<LeafHashRange> hashRanges_;
    int32_t entryCount_ = 0;
    int32_t baseRow_ = 0;
    std::shared_ptr<const ColumnValues> column_;
    size_t begin_ = 0;
    size_t count_ = 0;
};

// 32-bit FNV-1a over the bytes of a text.
uint32_t fnv1a32(std::string_view text);

}  // namespace spreadsheet::services::indexing
