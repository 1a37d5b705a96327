#pragma once
// The metric tree of the fuzzy index: its state, pivot choice, recursive build,
// exact and fuzzy search (parallel near the root), insertion and removal.

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "spreadsheet/services/indexing/hmt_core.h"
#include "spreadsheet/services/indexing/hmt_distance.h"

namespace spreadsheet::services::indexing {

// Everything the tree algorithms work on; the index wraps it with its locks.
struct HMTTree {
    explicit HMTTree(const HMTConfig& configuration = HMTConfig{});

    HMTConfig config;
    StringPool pool;
    std::vector<HMTNode> nodes;
    std::vector<uint32_t> freeNodes;  // unreachable node ids, reused by later nodes
    uint32_t root = kHMTNone;
    uint64_t entryCount = 0;
    DistanceCache cache;
    uint64_t changesSinceRebalance = 0;
    uint64_t rebalanceThreshold = 0;
    std::mt19937_64 random;

    // A fresh node of the kind, taken from the free list or appended.
    uint32_t allocateNode(HMTNodeKind kind);
    // Clears a node that is no longer linked and keeps its id for reuse.
    void releaseNode(uint32_t id);
    // Empties the node array (not the pool).
    void clearNodes();
    // Bounded (3) tree distance of two pool strings through the index's cache: what
    // radii, parent and child distances and BK edges hold.
    uint8_t distance(uint32_t a, uint32_t b) { return cachedDistance(cache, pool, a, b); }
};

// Recomputes a plain leaf's entry keys, and its text index when it is large, from
// the pool.
void refreshEntryKeys(const StringPool& pool, HMTNode& leaf);

// Leaf capacity by depth: 50 up to depth 2, 100 for 3-4, 200 for 5-6, 400 deeper.
uint64_t hmtLeafCapacity(uint64_t depth);

// The medoid of (a sample of at most 50 of) the ids; none for an empty list.
uint32_t selectPivot(HMTTree& tree, const std::vector<uint32_t>& ids);

// Builds a subtree of the entries at the depth and returns its node id (none when empty).
uint32_t buildSubtree(HMTTree& tree, std::vector<HMTEntry> entries, uint64_t depth);

// Exact (k = 0) and fuzzy search from the root; results in tree order.
std::vector<HMTSearchResult> searchTree(const HMTTree& tree, const QueryText& query, uint32_t k,
                                        const CancellationToken* token, bool allowParallel);

// Adds an entry whose string is in the pool, widening covering radii along its path.
void insertIntoTree(HMTTree& tree, uint32_t stringId, uint64_t row);

// Removes every entry at distance 0 from the query; returns how many.
uint64_t removeFromTree(HMTTree& tree, const QueryText& query);

}  // namespace spreadsheet::services::indexing
