/*
 * Keeps the entries of small, tight leaves in a tree of their own, where a child hangs in the slot
 * of its capped tree distance from its parent's text. convertLeavesToBK moves a qualifying leaf's
 * entries over by repeated bkInsert and stores the root in the leaf, from which bkRemove starts.
 * Nodes live in tree.nodes and refer to each other by index, so a reference into it must not be
 * held across an insertion. Insertion, search and removal must use the same tree distance and
 * bound, or they would follow different edges.
 */
#include "spreadsheet/services/indexing/hmt_bktree.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "spreadsheet/services/indexing/hmt_distance.h"
#include "spreadsheet/services/indexing/hmt_mtree.h"

namespace spreadsheet::services::indexing {

namespace {

// Leaves qualify for a BK tree from this depth, up to this size and radius.
constexpr uint64_t kBKMinDepth = 3;
constexpr size_t kBKMaxEntries = 500;
constexpr uint8_t kBKMaxRadius = 3;

// The child in the slot of an edge distance, or none.
uint32_t childAt(const HMTNode& node, uint8_t distance) {
    if (distance < node.nearChildren.size()) return node.nearChildren[distance];
    for (const auto& [edge, child] : node.farChildren) {
        if (edge == distance) return child;
    }
    return kHMTNone;
}

// Adds, replaces or removes an edge. A far edge is erased rather than set to kHMTNone, which is
// why the walks below test near slots for that value but follow far ones unchecked.
void setChildAt(HMTNode& node, uint8_t distance, uint32_t child) {
    if (distance < node.nearChildren.size()) {
        node.nearChildren[distance] = child;
        return;
    }
    for (auto it = node.farChildren.begin(); it != node.farChildren.end(); ++it) {
        if (it->first == distance) {
            if (child == kHMTNone) {
                node.farChildren.erase(it);
            } else {
                it->second = child;
            }
            return;
        }
    }
    if (child != kHMTNone) node.farChildren.emplace_back(distance, child);
}

// Children in collection order (near 0..3, then far), pushed reversed so that a
// stack pops them in that order.
void pushChildrenReversed(const HMTNode& node, std::vector<uint32_t>& stack) {
    for (auto it = node.farChildren.rbegin(); it != node.farChildren.rend(); ++it) stack.push_back(it->second);
    for (auto it = node.nearChildren.rbegin(); it != node.nearChildren.rend(); ++it) {
        if (*it != kHMTNone) stack.push_back(*it);
    }
}

uint32_t newBKNode(HMTTree& tree, uint32_t stringId, uint64_t row) {
    const uint32_t id = tree.allocateNode(HMTNodeKind::BK);
    tree.nodes[id].pivot = stringId;
    tree.nodes[id].row = row;
    return id;
}

}  // namespace

// Goes down the edge equal to the new text's distance from each pivot until that slot is free. A
// second text at distance 2 from the root thus lands under the first one there. An equal text
// takes edge 0, so duplicates form a chain and each keeps its own row. The root changes just when
// the tree was empty, so the caller must store what is returned.
uint32_t bkInsert(HMTTree& tree, uint32_t root, uint32_t stringId, uint64_t row) {
    if (root == kHMTNone) return newBKNode(tree, stringId, row);
    uint32_t current = root;
    while (true) {
        const uint8_t distance = poolTreeDistance(tree.pool, tree.nodes[current].pivot, stringId, kHMTTreeBound);
        const uint32_t next = childAt(tree.nodes[current], distance);
        if (next != kHMTNone) {
            current = next;
            continue;
        }
        const uint32_t created = newBKNode(tree, stringId, row);
        setChildAt(tree.nodes[current], distance, created);
        return root;
    }
}

void bkSearch(const HMTTree& tree, uint32_t root, const QueryText& query, uint32_t k,
              const CancellationToken* token, std::vector<HMTSearchResult>& results) {
    if (root == kHMTNone) return;
    // Edges hold tree distances capped at 4; navigation uses the query's tree distance
    // (a lower bound of its edit distance), results the edit distance. From k = 4 on
    // every edge lies in range, so only the edit distance is needed.
    const bool prune = k < kHMTFarDistance;
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        if (token && token->isCancelled()) return;
        const HMTNode& node = tree.nodes[stack.back()];
        stack.pop_back();
        const uint32_t treeDistance = prune ? query.treeDistanceTo(tree.pool, node.pivot, kHMTTreeBound) : 0;
        // Beyond k the lower bound already rules the text out, without the edit distance.
        if (treeDistance <= k) {
            const uint8_t distance = query.distanceTo(tree.pool, node.pivot, k);
            if (distance <= k) results.push_back(HMTSearchResult{node.pivot, node.row, distance});
        }
        // By the triangle inequality, a text within k hangs on an edge within k of treeDistance: k
        // = 1 and treeDistance 3 give edges 2 to 4. The test keeps the unsigned subtraction from
        // wrapping below 0. Without pruning the range is open and every child is pushed.
        const uint32_t lo = prune && treeDistance > k ? treeDistance - k : 0;
        const uint32_t hi = prune ? treeDistance + k : UINT32_MAX;
        for (auto it = node.farChildren.rbegin(); it != node.farChildren.rend(); ++it) {
            if (it->first >= lo && it->first <= hi) stack.push_back(it->second);
        }
        for (uint32_t edge = node.nearChildren.size(); edge-- > 0;) {
            if (node.nearChildren[edge] != kHMTNone && edge >= lo && edge <= hi) {
                stack.push_back(node.nearChildren[edge]);
            }
        }
    }
}

void bkCollectNodes(const HMTTree& tree, uint32_t root, std::vector<uint32_t>& out) {
    if (root == kHMTNone) return;
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        out.push_back(id);
        pushChildrenReversed(tree.nodes[id], stack);
    }
}

void bkCollect(const HMTTree& tree, uint32_t root, std::vector<HMTEntry>& out) {
    std::vector<uint32_t> ids;
    bkCollectNodes(tree, root, ids);
    for (uint32_t id : ids) out.push_back(HMTEntry{tree.nodes[id].pivot, tree.nodes[id].row});
}

// The root alone counts as depth 1. An explicit stack is used, so a long chain of duplicates does
// not deepen the call stack.
uint32_t bkDepth(const HMTTree& tree, uint32_t root) {
    if (root == kHMTNone) return 0;
    uint32_t deepest = 0;
    std::vector<std::pair<uint32_t, uint32_t>> stack{{root, 1}};
    while (!stack.empty()) {
        const auto [id, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        const HMTNode& node = tree.nodes[id];
        for (uint32_t child : node.nearChildren) {
            if (child != kHMTNone) stack.emplace_back(child, depth + 1);
        }
        for (const auto& far : node.farChildren) stack.emplace_back(far.second, depth + 1);
    }
    return deepest;
}

// Cuts out the subtree under the first equal text and inserts its other entries again. Equal texts
// follow the same edges, so none lies outside that subtree. Returns how many entries went; 0
// leaves the tree as it was.
uint64_t bkRemove(HMTTree& tree, uint32_t leafId, const QueryText& query) {
    // Follow the query down to the first node of equal text.
    uint32_t parent = kHMTNone;
    uint8_t parentSlot = 0;
    uint32_t current = tree.nodes[leafId].bkRoot;
    while (current != kHMTNone) {
        const uint8_t distance = query.treeDistanceTo(tree.pool, tree.nodes[current].pivot, kHMTTreeBound);
        if (distance == 0) break;
        parent = current;
        parentSlot = distance;
        current = childAt(tree.nodes[current], distance);
    }
    if (current == kHMTNone) return 0;

    // Detach that node's subtree, then put back every entry of it that stays.
    std::vector<uint32_t> subtree;
    bkCollectNodes(tree, current, subtree);
    std::vector<HMTEntry> kept;
    uint64_t removed = 0;
    for (uint32_t id : subtree) {
        const HMTNode& node = tree.nodes[id];
        if (query.distanceTo(tree.pool, node.pivot, 0) == 0) {
            ++removed;
        } else {
            kept.push_back(HMTEntry{node.pivot, node.row});
        }
    }
    // Unhooked before the nodes are released, so that no edge is left pointing to a released one.
    if (parent == kHMTNone) {
        tree.nodes[leafId].bkRoot = kHMTNone;
    } else {
        setChildAt(tree.nodes[parent], parentSlot, kHMTNone);
    }
    for (uint32_t id : subtree) tree.releaseNode(id);
    // Entries go in from the leaf's root and follow the same edges as before down to the freed
    // slot, where the first one kept becomes the new top.
    for (const HMTEntry& entry : kept) {
        const uint32_t root = bkInsert(tree, tree.nodes[leafId].bkRoot, entry.stringId, entry.row);
        tree.nodes[leafId].bkRoot = root;
    }
    if (tree.nodes[leafId].bkRoot == kHMTNone) {
        // Nothing left: the leaf goes back to an empty plain leaf.
        tree.nodes[leafId].isBK = 0;
        tree.nodes[leafId].entries.clear();
        tree.nodes[leafId].entryKeys.clear();
        tree.nodes[leafId].textIndex.reset();
    }
    return removed;
}

void convertLeavesToBK(HMTTree& tree) {
    if (tree.root == kHMTNone) return;
    std::vector<std::pair<uint32_t, uint64_t>> stack{{tree.root, 0}};
    while (!stack.empty()) {
        const auto [id, depth] = stack.back();
        stack.pop_back();
        switch (tree.nodes[id].kind) {
            case HMTNodeKind::Routing:
                for (uint32_t child : tree.nodes[id].children) stack.emplace_back(child, depth + 1);
                break;
            case HMTNodeKind::Leaf: {
                HMTNode& leaf = tree.nodes[id];
                // Depth counts from 0 at the root, so leaves three levels below it are the first
                // to qualify; 500 entries and radius 3 still do.
                if (leaf.isBK || depth < kBKMinDepth || leaf.entries.empty() ||
                    leaf.entries.size() > kBKMaxEntries || leaf.radius > kBKMaxRadius) {
                    break;
                }
                // Moved to a local because bkInsert allocates nodes, after which the reference to
                // the leaf may no longer be valid; the lines after the loop look the node up by id
                // again.
                std::vector<HMTEntry> entries = std::move(leaf.entries);
                leaf.entries.clear();
                leaf.entryKeys.clear();
                leaf.textIndex.reset();
                uint32_t bkRoot = kHMTNone;
                for (const HMTEntry& entry : entries) bkRoot = bkInsert(tree, bkRoot, entry.stringId, entry.row);
                tree.nodes[id].isBK = 1;
                tree.nodes[id].bkRoot = bkRoot;
                break;
            }
            case HMTNodeKind::BK:
                break;
            default:
                std::abort();
        }
    }
}

}  // namespace spreadsheet::services::indexing
