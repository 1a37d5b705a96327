#pragma once
// Keeping the fuzzy index in shape: rebuilds after many changes, and explicit
// rebuild, split and merge passes. Callers hold the index's mutation and writer locks.

#include <atomic>
#include <cstdint>
#include <vector>

#include "spreadsheet/services/indexing/hmt_core.h"

namespace spreadsheet::services::indexing {

struct HMTTree;

struct UnderflowNode {
    uint32_t nodeId = 0;
    uint64_t nodeSize = 0;
    uint64_t mergeLimit = 0;
};

struct SplitResult {
    uint32_t nodeId = kHMTNone;
    uint32_t newNodeId = kHMTNone;
    bool split = false;
};

// max(minimum, factor x entries), as a whole number.
uint64_t computeRebalanceThreshold(uint64_t entries, const HMTConfig& config);

// Every entry of the tree, depth first from the root.
std::vector<HMTEntry> collectEntries(const HMTTree& tree);

// Rebuilds the tree from its entries once enough changes accumulated; a rebuild
// already running (flag set) is not started twice.
void rebalanceIfNeeded(HMTTree& tree, std::atomic<uint8_t>& rebalancing);

// Rebuilds the tree from its entries, resets the change counter and the threshold.
void rebuildTree(HMTTree& tree);

// Splits nodes larger than 90% of the node capacity, at most `limit` of them; the
// new halves are linked into the tree. Returns the number of splits.
uint64_t splitOverfullNodes(HMTTree& tree, uint64_t limit);

// Merges pairs of nodes smaller than 30% of the node capacity, at most `limit`
// merges; the merged-away node is unlinked. Returns the number of merges.
uint64_t mergeUnderfullNodes(HMTTree& tree, uint64_t limit);

// Size of a node for the split and merge rules.
uint64_t hmtNodeSize(const HMTTree& tree, uint32_t id);

}  // namespace spreadsheet::services::indexing
