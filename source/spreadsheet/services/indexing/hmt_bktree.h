#pragma once
// BK trees inside the leaves of the fuzzy index: conversion of small tight leaves,
// insertion, search, removal and traversal.

#include <cstdint>
#include <vector>

#include "spreadsheet/services/indexing/hmt_core.h"

namespace spreadsheet::services::indexing {

struct HMTTree;
class QueryText;

// Inserts (string id, row) below `root` (none: a new tree) and returns the root.
// An equal text goes down the distance-0 chain, so every row is kept.
uint32_t bkInsert(HMTTree& tree, uint32_t root, uint32_t stringId, uint64_t row);

// Appends every node of the tree within k of the query.
void bkSearch(const HMTTree& tree, uint32_t root, const QueryText& query, uint32_t k,
              const CancellationToken* token, std::vector<HMTSearchResult>& results);

// Entries in collection order: a node, then its near children 0..3, then its far children.
void bkCollect(const HMTTree& tree, uint32_t root, std::vector<HMTEntry>& out);

// Node ids of the tree, in collection order.
void bkCollectNodes(const HMTTree& tree, uint32_t root, std::vector<uint32_t>& out);

uint32_t bkDepth(const HMTTree& tree, uint32_t root);

// Removes every entry at distance 0 from the query from the BK leaf `leafId`; the
// removed nodes go back to the tree's free list. Returns the number removed.
uint64_t bkRemove(HMTTree& tree, uint32_t leafId, const QueryText& query);

// Turns every plain leaf at depth >= 3 with at most 500 entries and radius <= 3 into a BK tree.
void convertLeavesToBK(HMTTree& tree);

}  // namespace spreadsheet::services::indexing
