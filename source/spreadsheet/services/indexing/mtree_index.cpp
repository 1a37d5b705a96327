/*
 * Indexes the non-empty texts of one block of a column by the hash of their lower-cased form.
 * build() collects and sorts the entries, bulkLoadTree() packs them into leaves and stacks routing
 * nodes on top, and build() then records the hash range of each leaf. An exact search uses those
 * ranges to choose leaves, while a prefix search reads them all. Leaves hold positions and hashes
 * but no text, so both searches read the column again through loweredTextAt() before they report a
 * row.
 */
#include "spreadsheet/services/indexing/mtree_index.h"

#include <algorithm>
#include <limits>

#include "spreadsheet/services/indexing/index_text.h"

namespace spreadsheet::services::indexing {

using core::types::CellType;
using core::types::CellValue;

// The bytes are taken as unsigned char because a negative char would be sign-extended and disturb
// the upper 24 bits of the hash. The multiplication wraps modulo 2^32, which is well defined for
// uint32_t. An empty text gives the starting value.
uint32_t fnv1a32(std::string_view text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

namespace {

// What one level of the bulk load knows of a node below it.
struct NodeSummary {
    int32_t id = 0;
    bool isLeaf = true;
    // Handed up unchanged from the leftmost leaf. Since leaves are in hash order, this need not be
    // the lowest position below the node.
    uint32_t firstPosition = 0;
    uint16_t minLength = 0;
    uint16_t maxLength = 0;
};

}  // namespace

void MTreeIndex::build(std::shared_ptr<const ColumnValues> column, size_t begin, size_t count, int32_t firstRow) {
    baseRow_ = firstRow;
    column_ = std::move(column);
    // Both bounds are clamped to the column: with 100 values, begin 90 and count 64 leave a block
    // of 10. A null column gives an empty block.
    begin_ = column_ ? std::min(begin, column_->size()) : 0;
    count_ = column_ ? std::min(count, column_->size() - begin_) : 0;
    routingNodes_.clear();
    leaves_.clear();
    hashRanges_.clear();
    // This state remains if the block has no text, because the function then returns before the
    // tree is loaded.
    rootId_ = -1;
    rootIsLeaf_ = true;
    entryCount_ = 0;

    std::vector<IndexEntry> entries;
    std::string lowered;
    for (uint32_t p = 0; p < count_; ++p) {
        // A skipped value gets no entry, but later entries keep their true offset p, so their row
        // numbers stay right.
        if (!loweredTextAt(p, lowered)) continue;
        IndexEntry entry;
        entry.position = p;
        entry.hash = fnv1a32(lowered);
        // Capped, since a plain cast would wrap and record a text of 65536 bytes as length 0.
        entry.length = static_cast<uint16_t>(std::min<size_t>(lowered.size(), 65535));
        entry.lowered = lowered;
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return;
    // Entries with equal hashes end up in no fixed order, as std::sort is not stable.
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.hash < b.hash; });
    bulkLoadTree(entries);

    for (size_t l = 0; l < leaves_.size(); ++l) {
        const MTreeLeafNode& leaf = leaves_[l];
        if (leaf.used == 0) continue;
        LeafHashRange range{leaf.hashes[0], leaf.hashes[0], static_cast<uint32_t>(l)};
        for (size_t s = 1; s < leaf.used; ++s) {
            range.minHash = std::min(range.minHash, leaf.hashes[s]);
            range.maxHash = std::max(range.maxHash, leaf.hashes[s]);
        }
        hashRanges_.push_back(range);
    }
    // Neighbouring ranges may share a bound, when a run of equal hashes crosses from one leaf into
    // the next.
    std::sort(hashRanges_.begin(), hashRanges_.end(),
              [](const LeafHashRange& a, const LeafHashRange& b) { return a.minHash < b.minHash; });
    entryCount_ = static_cast<int32_t>(entries.size());
}

// Needs at least one entry, since the root is read from level.front() at the end. For example,
// 5000 entries fill 79 leaves; these need 3 routing nodes, and one more above them becomes the
// root. Ids are indexes into leaves_ or routingNodes_, and the isLeaf flag tells which of the two.
void MTreeIndex::bulkLoadTree(const std::vector<IndexEntry>& entries) {
    // Leaves of 64 entries in hash order, each linked to the next.
    std::vector<NodeSummary> level;
    for (size_t start = 0; start < entries.size(); start += MTreeLeafNode::kSlots) {
        MTreeLeafNode leaf;
        NodeSummary summary;
        summary.id = static_cast<int32_t>(leaves_.size());
        // Starts at the largest value so that the first entry always replaces it.
        summary.minLength = std::numeric_limits<uint16_t>::max();
        const size_t end = std::min(entries.size(), start + MTreeLeafNode::kSlots);
        for (size_t i = start; i < end; ++i) {
            leaf.positions[leaf.used] = entries[i].position;
            leaf.hashes[leaf.used] = entries[i].hash;
            leaf.lengths[leaf.used] = entries[i].length;
            ++leaf.used;
            summary.minLength = std::min(summary.minLength, entries[i].length);
            summary.maxLength = std::max(summary.maxLength, entries[i].length);
        }
        summary.firstPosition = leaf.positions[0];
        // The new leaf is not stored yet, but its id is already the index that push_back will give
        // it.
        if (!leaves_.empty()) leaves_.back().next = summary.id;
        leaves_.push_back(leaf);
        level.push_back(summary);
    }
    // Routing levels of 32 children each until one node remains.
    while (level.size() > 1) {
        std::vector<NodeSummary> upper;
        for (size_t start = 0; start < level.size(); start += MTreeRoutingNode::kSlots) {
            MTreeRoutingNode node;
            NodeSummary summary;
            summary.id = static_cast<int32_t>(routingNodes_.size());
            summary.isLeaf = false;
            summary.firstPosition = level[start].firstPosition;
            summary.minLength = std::numeric_limits<uint16_t>::max();
            const size_t end = std::min(level.size(), start + MTreeRoutingNode::kSlots);
            for (size_t i = start; i < end; ++i) {
                MTreeRoutingEntry& entry = node.entries[node.used++];
                entry.firstPosition = level[i].firstPosition;
                entry.child = level[i].id;
                entry.radius = 0.0f;
                entry.minLength = level[i].minLength;
                entry.maxLength = level[i].maxLength;
                entry.childIsLeaf = level[i].isLeaf;
                summary.minLength = std::min(summary.minLength, level[i].minLength);
                summary.maxLength = std::max(summary.maxLength, level[i].maxLength);
            }
            routingNodes_.push_back(node);
            upper.push_back(summary);
        }
        level = std::move(upper);
    }
    // With 64 entries or fewer the loop above never runs, and the root is leaf 0 itself.
    rootId_ = level.front().id;
    rootIsLeaf_ = level.front().isLeaf;
}

const CellValue* MTreeIndex::valueAt(uint32_t position) const {
    if (!column_ || position >= count_ || begin_ + position >= column_->size()) return nullptr;
    return &(*column_)[begin_ + position];
}

// When the position holds no text, `out` keeps whatever an earlier call left in it, so callers
// must test the result before reading it.
bool MTreeIndex::loweredTextAt(uint32_t position, std::string& out) const {
    const CellValue* value = valueAt(position);
    if (value == nullptr || value->type() != CellType::Text || value->textView().empty()) return false;
    out = lowerText(value->textView());
    return !out.empty();
}

// Rows come out in leaf order, which follows the hashes, so they are not sorted by row.
MTreeIndex::RowList MTreeIndex::search(std::string_view text) const {
    RowList out;
    if (text.empty() || entryCount_ == 0) return out;
    const std::string query = lowerText(text);
    const uint32_t hash = fnv1a32(query);
    std::string current;
    for (const LeafHashRange& range : hashRanges_) {
        // The loop goes on after a range that does not fit, because equal texts can lie in more
        // than one leaf.
        if (hash < range.minHash || hash > range.maxHash || range.leaf >= leaves_.size()) continue;
        const MTreeLeafNode& leaf = leaves_[range.leaf];
        for (size_t s = 0; s < leaf.used; ++s) {
            if (leaf.hashes[s] != hash) continue;
            // An equal hash only makes a candidate: different texts can share one, and the text
            // comparison drops those.
            if (loweredTextAt(leaf.positions[s], current) && current == query) {
                out.push_back(static_cast<uint64_t>(static_cast<int64_t>(baseRow_) + leaf.positions[s]));
            }
        }
    }
    return out;
}

// The hash of a whole text tells nothing about its beginning, so no leaf can be ruled out and each
// entry's text is lowered and compared.
MTreeIndex::RowList MTreeIndex::searchPrefix(std::string_view text) const {
    RowList out;
    if (text.empty() || entryCount_ == 0) return out;
    const std::string query = lowerText(text);
    std::string current;
    for (const MTreeLeafNode& leaf : leaves_) {
        for (size_t s = 0; s < leaf.used; ++s) {
            if (loweredTextAt(leaf.positions[s], current) && current.starts_with(query)) {
                out.push_back(static_cast<uint64_t>(static_cast<int64_t>(baseRow_) + leaf.positions[s]));
            }
        }
    }
    return out;
}

}  // namespace spreadsheet::services::indexing
