/*
 * Keeps the metric tree in shape, either by rebuilding it whole or by local repairs. A rebuild
 * gathers the entries, empties the node array and builds again from depth 0, and it runs once
 * enough changes have piled up. The local passes derive a parent table from the root, then split
 * overfull nodes or merge small ones, updating that table as they go. Both repairs rely on
 * covering radii: a routing radius may be larger than needed but never smaller, so radii are
 * widened up to the root after a change. Node ids stay valid when a node is allocated, but
 * references into the node array may not.
 */
#include "spreadsheet/services/indexing/hmt_rebalance.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "spreadsheet/services/indexing/hmt_bktree.h"
#include "spreadsheet/services/indexing/hmt_mtree.h"

namespace spreadsheet::services::indexing {

namespace {

// Bounds the pairwise search for split pivots: 20 ids give at most 20 * 19 / 2 = 190 distance
// calls, however large the node is.
constexpr size_t kSplitSampleSize = 20;

// Adds in 32 bits and clamps before narrowing, so a radius saturates at kHMTFarDistance instead of
// wrapping around in a byte.
uint8_t capAdd(uint32_t a, uint32_t b) {
    return static_cast<uint8_t>(std::min<uint32_t>(a + b, kHMTFarDistance));
}

// Parent of every node reachable through routing nodes (none for the root and the unreachable).
std::vector<uint32_t> computeParents(const HMTTree& tree) {
    std::vector<uint32_t> parents(tree.nodes.size(), kHMTNone);
    if (tree.root == kHMTNone) return parents;
    std::vector<uint32_t> stack{tree.root};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        // Only routing children are followed, so the BK nodes held inside a leaf get no parent and
        // count as unlinked in the split and merge passes.
        if (tree.nodes[id].kind != HMTNodeKind::Routing) continue;
        for (uint32_t child : tree.nodes[id].children) {
            parents[child] = id;
            stack.push_back(child);
        }
    }
    return parents;
}

// The root has no parent, so it is tested by id. The size check covers nodes appended after the
// table was made.
bool isLinked(const HMTTree& tree, const std::vector<uint32_t>& parents, uint32_t id) {
    return id == tree.root || (id < parents.size() && parents[id] != kHMTNone);
}

// Restores "radius >= child distance + child radius" on the way from a node to the root.
void widenAncestors(HMTTree& tree, const std::vector<uint32_t>& parents, uint32_t id) {
    uint32_t child = id;
    uint32_t parent = parents[id];
    while (parent != kHMTNone) {
        HMTNode& routing = tree.nodes[parent];
        for (size_t i = 0; i < routing.children.size(); ++i) {
            if (routing.children[i] == child) {
                // Radii only grow here. A child at distance 1 with radius 1 needs a routing radius
                // of 2, so a radius of 1 is raised and a radius of 3 stays.
                routing.radius = std::max(routing.radius, capAdd(routing.childDistances[i], tree.nodes[child].radius));
            }
        }
        child = parent;
        parent = parents[parent];
    }
}

// The two ids of a sample of at most 20 that lie farthest apart (first such pair);
// the first two when none are apart.
std::pair<uint32_t, uint32_t> choosePivotPair(HMTTree& tree, std::vector<uint32_t> ids) {
    // A partial shuffle draws the sample without repeating a position. The ids are passed by
    // value, so the caller's order is untouched, but the tree's random state advances.
    if (ids.size() > kSplitSampleSize) {
        for (size_t i = 0; i < kSplitSampleSize; ++i) {
            std::uniform_int_distribution<size_t> pick(i, ids.size() - 1);
            std::swap(ids[i], ids[pick(tree.random)]);
        }
        ids.resize(kSplitSampleSize);
    }
    // Needs at least two ids; both split functions check this before calling.
    std::pair<uint32_t, uint32_t> best{ids[0], ids[1]};
    uint8_t bestDistance = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        for (size_t j = i + 1; j < ids.size(); ++j) {
            const uint8_t distance = tree.distance(ids[i], ids[j]);
            // The strict comparison keeps the first of equally distant pairs and leaves the
            // default pair in place when every distance is 0.
            if (distance > bestDistance) {
                bestDistance = distance;
                best = {ids[i], ids[j]};
            }
        }
    }
    return best;
}

// Puts the new half of a split next to the old one: under the same parent, or under
// a new routing root when the split node was the root.
void linkSplit(HMTTree& tree, std::vector<uint32_t>& parents, uint32_t id, uint32_t created) {
    // The new half may have been appended to the node array, so the table must grow before it is
    // indexed with that id.
    parents.resize(tree.nodes.size(), kHMTNone);
    const uint32_t parent = parents[id];
    // The caller passes only linked nodes, so a missing parent means that this node is the root.
    if (parent == kHMTNone) {
        const uint32_t newRoot = tree.allocateNode(HMTNodeKind::Routing);
        parents.resize(tree.nodes.size(), kHMTNone);
        // The new root borrows the pivot of the old half, which puts that half at distance 0 and
        // leaves only the new half to add distance.
        tree.nodes[newRoot].pivot = tree.nodes[id].pivot;
        tree.root = newRoot;
        // Nodes are reached by index throughout, because allocating the root may have moved the
        // array.
        for (uint32_t child : {id, created}) {
            const uint8_t distance = tree.distance(tree.nodes[newRoot].pivot, tree.nodes[child].pivot);
            tree.nodes[child].distanceToParent = distance;
            tree.nodes[newRoot].children.push_back(child);
            tree.nodes[newRoot].childDistances.push_back(distance);
            tree.nodes[newRoot].radius = std::max(tree.nodes[newRoot].radius, capAdd(distance, tree.nodes[child].radius));
            parents[child] = newRoot;
        }
        return;
    }
    HMTNode& routing = tree.nodes[parent];
    // The split gave the old half a new pivot, so its stored distance to the parent is stale and
    // has to be computed again, in the parent's list as well as in the node.
    const uint8_t oldDistance = tree.distance(routing.pivot, tree.nodes[id].pivot);
    const uint8_t newDistance = tree.distance(routing.pivot, tree.nodes[created].pivot);
    for (size_t i = 0; i < routing.children.size(); ++i) {
        if (routing.children[i] == id) routing.childDistances[i] = oldDistance;
    }
    routing.children.push_back(created);
    routing.childDistances.push_back(newDistance);
    tree.nodes[id].distanceToParent = oldDistance;
    tree.nodes[created].distanceToParent = newDistance;
    parents[created] = parent;
    // Both halves are walked up, since either one can reach beyond the parent's present radius.
    // The parent's own radius is never reduced here.
    widenAncestors(tree, parents, id);
    widenAncestors(tree, parents, created);
}

// Divides the entries between two pivots and gives both leaves exact radii. The new leaf is not
// linked yet, and the old one's distance to its parent is out of date until linkSplit runs.
SplitResult splitLeaf(HMTTree& tree, uint32_t id) {
    SplitResult result{id, kHMTNone, false};
    const HMTNode& leaf = tree.nodes[id];
    if (leaf.isBK || leaf.entries.size() < 2) return result;
    std::vector<uint32_t> ids;
    for (const HMTEntry& entry : leaf.entries) ids.push_back(entry.stringId);
    const auto [first, second] = choosePivotPair(tree, ids);

    std::vector<HMTEntry> keep;
    std::vector<HMTEntry> move;
    uint8_t keepRadius = 0;
    uint8_t moveRadius = 0;
    for (const HMTEntry& entry : tree.nodes[id].entries) {
        const uint8_t toFirst = tree.distance(first, entry.stringId);
        const uint8_t toSecond = tree.distance(second, entry.stringId);
        // Ties stay with the first pivot. Distances of 1 and 3 to the first and second keep an
        // entry, 2 and 2 keep it too, and 3 and 1 move it.
        if (toSecond < toFirst) {
            move.push_back(entry);
            moveRadius = std::max(moveRadius, toSecond);
        } else {
            keep.push_back(entry);
            keepRadius = std::max(keepRadius, toFirst);
        }
    }
    if (move.empty()) return result;  // all entries alike: nothing to separate

    // Allocation may relocate the nodes, so the entries were first sorted into local vectors and
    // the leaf reference is not used from here on.
    const uint32_t created = tree.allocateNode(HMTNodeKind::Leaf);
    tree.nodes[created].pivot = second;
    tree.nodes[created].radius = moveRadius;
    tree.nodes[created].entries = std::move(move);
    tree.nodes[id].pivot = first;
    tree.nodes[id].radius = keepRadius;
    tree.nodes[id].entries = std::move(keep);
    // Entry keys belong to the entry list they were computed from, so both leaves need theirs
    // redone after the division.
    refreshEntryKeys(tree.pool, tree.nodes[id]);
    refreshEntryKeys(tree.pool, tree.nodes[created]);
    return SplitResult{id, created, true};
}

// Splits by the pivots of the children, moving whole subtrees without opening them. As with a
// leaf, linkSplit must follow to attach the new node.
SplitResult splitRouting(HMTTree& tree, std::vector<uint32_t>& parents, uint32_t id) {
    SplitResult result{id, kHMTNone, false};
    if (tree.nodes[id].children.size() < 2) return result;
    std::vector<uint32_t> pivots;
    for (uint32_t child : tree.nodes[id].children) pivots.push_back(tree.nodes[child].pivot);
    const auto [first, second] = choosePivotPair(tree, pivots);

    std::vector<std::pair<uint32_t, uint8_t>> keep;
    std::vector<std::pair<uint32_t, uint8_t>> move;
    for (uint32_t child : tree.nodes[id].children) {
        const uint8_t toFirst = tree.distance(first, tree.nodes[child].pivot);
        const uint8_t toSecond = tree.distance(second, tree.nodes[child].pivot);
        if (toSecond < toFirst) {
            move.emplace_back(child, toSecond);
        } else {
            keep.emplace_back(child, toFirst);
        }
    }
    if (move.empty()) return result;

    const uint32_t created = tree.allocateNode(HMTNodeKind::Routing);
    parents.resize(tree.nodes.size(), kHMTNone);
    // Rewrites one half from its group: child lists, radius, and the back links in the children
    // and the parent table. Clearing the old lists is harmless because the groups hold copies.
    auto fill = [&tree, &parents](uint32_t node, uint32_t pivot,
                                  const std::vector<std::pair<uint32_t, uint8_t>>& group) {
        HMTNode& routing = tree.nodes[node];
        routing.pivot = pivot;
        routing.radius = 0;
        routing.children.clear();
        routing.childDistances.clear();
        for (const auto& [child, distance] : group) {
            routing.children.push_back(child);
            routing.childDistances.push_back(distance);
            // Has to cover the child's whole subtree, not just its pivot, hence distance plus
            // child radius.
            routing.radius = std::max(routing.radius, capAdd(distance, tree.nodes[child].radius));
            tree.nodes[child].distanceToParent = distance;
            parents[child] = node;
        }
    };
    fill(id, first, keep);
    fill(created, second, move);
    return SplitResult{id, created, true};
}

// Merges node b into node a; false when the pair cannot be merged.
bool mergePair(HMTTree& tree, std::vector<uint32_t>& parents, uint32_t a, uint32_t b) {
    // All refusals come before the first change, so a false result leaves the tree as it was.
    if (a >= tree.nodes.size() || b >= tree.nodes.size() || a == b) return false;
    const HMTNode& first = tree.nodes[a];
    const HMTNode& second = tree.nodes[b];
    if (first.kind != second.kind || first.kind == HMTNodeKind::BK) return false;
    if (first.kind == HMTNodeKind::Leaf && (first.isBK || second.isBK)) return false;
    // b leaves its parent, so it must have one, and it must not hold a inside it.
    if (!isLinked(tree, parents, a) || b == tree.root || parents[b] == kHMTNone) return false;
    // If b were an ancestor of a, unlinking b would cut off a together with everything just merged
    // into it.
    for (uint32_t up = parents[a]; up != kHMTNone; up = parents[up]) {
        if (up == b) return false;
    }

    const uint32_t parentOfB = parents[b];
    // Takes the contents out of b while its slot stays in the array. Node a keeps its pivot, so
    // what arrives from b is measured against that pivot.
    HMTNode taken = std::move(tree.nodes[b]);
    HMTNode& target = tree.nodes[a];
    if (target.kind == HMTNodeKind::Leaf) {
        target.entries.insert(target.entries.end(), taken.entries.begin(), taken.entries.end());
        refreshEntryKeys(tree.pool, target);
        target.radius = 0;
        for (const HMTEntry& entry : target.entries) {
            target.radius = std::max(target.radius, tree.distance(target.pivot, entry.stringId));
        }
    } else {
        for (uint32_t child : taken.children) {
            const uint8_t distance = tree.distance(tree.nodes[a].pivot, tree.nodes[child].pivot);
            tree.nodes[child].distanceToParent = distance;
            tree.nodes[a].children.push_back(child);
            tree.nodes[a].childDistances.push_back(distance);
            parents[child] = a;
        }
        HMTNode& routing = tree.nodes[a];
        // Recomputed from zero over old and new children. When a is itself the parent of b, b
        // still counts here, which can only make the radius larger than needed.
        routing.radius = 0;
        for (size_t i = 0; i < routing.children.size(); ++i) {
            routing.radius = std::max(routing.radius, capAdd(routing.childDistances[i], tree.nodes[routing.children[i]].radius));
        }
    }

    // Unlink b and keep its id for reuse.
    HMTNode& oldParent = tree.nodes[parentOfB];
    for (size_t i = 0; i < oldParent.children.size(); ++i) {
        if (oldParent.children[i] == b) {
            oldParent.children.erase(oldParent.children.begin() + static_cast<std::ptrdiff_t>(i));
            // Children and their distances are parallel arrays, so both lose the same index.
            oldParent.childDistances.erase(oldParent.childDistances.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // Makes later pairs in the same pass see b as unlinked.
    parents[b] = kHMTNone;
    tree.releaseNode(b);
    // Node a may now reach further than its ancestors allow for. The former ancestors of b keep
    // their radii, which still cover what is left.
    widenAncestors(tree, parents, a);
    return true;
}

}  // namespace

// Scales with the tree but never drops below the minimum. With a factor of 0.5 and a minimum of
// 100, 1000 entries give 500, while 150 give 75 and so 100.
uint64_t computeRebalanceThreshold(uint64_t entries, const HMTConfig& config) {
    const auto scaled = static_cast<uint64_t>(config.rebalanceFactor * static_cast<double>(entries));
    return std::max(config.rebalanceMinimum, scaled);
}

std::vector<HMTEntry> collectEntries(const HMTTree& tree) {
    std::vector<HMTEntry> entries;
    if (tree.root == kHMTNone) return entries;
    entries.reserve(tree.entryCount);
    std::vector<uint32_t> stack{tree.root};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        const HMTNode& node = tree.nodes[id];
        switch (node.kind) {
            case HMTNodeKind::Routing:
                // Pushed in reverse so that the first child is popped first and entries come out
                // in child order.
                for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) stack.push_back(*it);
                break;
            case HMTNodeKind::Leaf:
                if (node.isBK) {
                    bkCollect(tree, node.bkRoot, entries);
                } else {
                    entries.insert(entries.end(), node.entries.begin(), node.entries.end());
                }
                break;
            case HMTNodeKind::BK:
                bkCollect(tree, id, entries);
                break;
            default:
                std::abort();
        }
    }
    return entries;
}

// Entries must be collected before the nodes are cleared. Their string ids remain usable because
// clearing leaves the pool alone.
void rebuildTree(HMTTree& tree) {
    if (tree.root == kHMTNone) {
        tree.changesSinceRebalance = 0;
        return;
    }
    std::vector<HMTEntry> entries = collectEntries(tree);
    if (entries.empty()) {
        tree.changesSinceRebalance = 0;
        return;
    }
    // Counted before the entries are moved into the build.
    const uint64_t count = entries.size();
    tree.clearNodes();
    tree.root = buildSubtree(tree, std::move(entries), 0);
    convertLeavesToBK(tree);
    tree.entryCount = count;
    tree.changesSinceRebalance = 0;
    tree.rebalanceThreshold = computeRebalanceThreshold(count, tree.config);
}

void rebalanceIfNeeded(HMTTree& tree, std::atomic<uint8_t>& rebalancing) {
    if (tree.changesSinceRebalance < tree.rebalanceThreshold) return;
    uint8_t expected = 0;
    // Only the caller that turns the flag from 0 to 1 rebuilds; others return at once without
    // waiting.
    if (!rebalancing.compare_exchange_strong(expected, 1)) return;
    struct Reset {
        std::atomic<uint8_t>& flag;
        // Runs on scope exit, so the flag is also cleared if the rebuild throws.
        ~Reset() { flag.exchange(0); }
    } reset{rebalancing};
    rebuildTree(tree);
}

uint64_t hmtNodeSize(const HMTTree& tree, uint32_t id) {
    const HMTNode& node = tree.nodes[id];
    switch (node.kind) {
        case HMTNodeKind::Routing:
            return node.children.size();
        case HMTNodeKind::Leaf:
            // A leaf backed by a BK tree counts as 1 whatever it holds, since its entries are not
            // in the entry list.
            return node.isBK ? 1 : node.entries.size();
        case HMTNodeKind::BK: {
            uint64_t size = 1 + node.farChildren.size();
            // Near children are fixed slots that may be vacant, so only the filled ones count.
            for (uint32_t child : node.nearChildren) size += child != kHMTNone ? 1 : 0;
            return size;
        }
        default:
            std::abort();
    }
}

uint64_t splitOverfullNodes(HMTTree& tree, uint64_t limit) {
    if (tree.nodes.empty() || limit == 0) return 0;
    // With a capacity of 100 the limit is 90, so a node of 91 is split and one of 90 is not.
    const auto splitLimit = static_cast<uint64_t>(0.9 * static_cast<double>(tree.config.nodeCapacity));
    std::vector<uint32_t> parents = computeParents(tree);
    uint64_t splits = 0;
    // The size is read again on each round, so halves appended by a split are visited in the same
    // pass. A half that reuses a lower id is not.
    for (uint32_t id = 0; id < tree.nodes.size() && splits < limit; ++id) {
        if (!isLinked(tree, parents, id) || hmtNodeSize(tree, id) <= splitLimit) continue;
        SplitResult result;
        switch (tree.nodes[id].kind) {
            case HMTNodeKind::Leaf:
                result = splitLeaf(tree, id);
                break;
            case HMTNodeKind::Routing:
                result = splitRouting(tree, parents, id);
                break;
            default:
                continue;  // BK nodes are never split
        }
        if (!result.split) continue;
        // Must follow every successful split, before the next node is examined, because it
        // attaches the new half and brings distances and ancestor radii up to date.
        linkSplit(tree, parents, id, result.newNodeId);
        ++splits;
    }
    return splits;
}

uint64_t mergeUnderfullNodes(HMTTree& tree, uint64_t limit) {
    const auto mergeLimit = static_cast<uint64_t>(0.3 * static_cast<double>(tree.config.nodeCapacity));
    std::vector<UnderflowNode> candidates;
    for (uint32_t id = 0; id < tree.nodes.size(); ++id) {
        const uint64_t size = hmtNodeSize(tree, id);
        // With a capacity of 100, sizes 1 to 29 qualify, and a merged pair holds at most 58, well
        // under the split limit of 90.
        if (size > 0 && size < mergeLimit) candidates.push_back(UnderflowNode{id, size, mergeLimit});
    }
    if (candidates.size() < 2 || limit == 0) return 0;
    std::vector<uint32_t> parents = computeParents(tree);
    uint64_t merges = 0;
    // Candidates are paired in id order, not by closeness. Each is tried once, so a refused pair
    // is skipped and its nodes are not offered to other partners.
    for (size_t i = 0; i + 1 < candidates.size() && merges < limit; i += 2) {
        if (mergePair(tree, parents, candidates[i].nodeId, candidates[i + 1].nodeId)) ++merges;
    }
    return merges;
}

}  // namespace spreadsheet::services::indexing
