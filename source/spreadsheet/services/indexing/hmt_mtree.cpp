/*
 * Builds, searches and edits a metric tree over interned strings. A build splits entries into
 * buckets by their distance to a pivot until a bucket is fit to be a leaf, and records radii that
 * bound how far a child's members lie from its pivot. Searches compare the query with those
 * pivots, drop children that cannot reach the bound, and end in a leaf's text index, its packed
 * keys or a BK tree. Inserts and removals must keep three things in step: the radii, the one key
 * per entry, and the text index's positions. Nodes refer to each other by id, since slots are
 * reused through a free list.
 */
#include "spreadsheet/services/indexing/hmt_mtree.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "spreadsheet/services/indexing/hmt_bktree.h"
#include "spreadsheet/services/indexing/hmt_leaftext.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::indexing {

namespace {

// Any node of this many entries or more becomes one leaf.
constexpr size_t kLargeLeafEntries = 50000;
// selectPivot measures each sampled id against the others, so its cost grows with the square of
// this: 50 ids take up to 50 * 49 = 2450 distances.
constexpr size_t kPivotSampleSize = 50;
// A routing node first thins its entries to this many ids; selectPivot then draws its own smaller
// sample from them.
constexpr size_t kRoutingSampleSize = 1000;
// Entries per task when a large leaf is scanned in parallel.
constexpr size_t kParallelScanChunk = 32768;
// Texts per task when a leaf's text index is searched in parallel.
constexpr size_t kParallelTextChunk = 8192;
// A leaf's text index is made again once the entries appended after it outnumber
// this share of those it covers (and LeafTextIndex::kMinEntries).
constexpr size_t kAppendedShareOfTextIndex = 32;

// Saturates at the far distance, so a sum of two capped values stays within the cap and fits the
// byte radii are stored in.
uint8_t capAdd(uint32_t a, uint32_t b) {
    return static_cast<uint8_t>(std::min<uint32_t>(a + b, kHMTFarDistance));
}

// Branching factor of a routing node of n entries at the depth.
size_t branchingFactor(uint64_t depth, size_t n) {
    // Wide near the root, narrow below. At depth 0, 20,000 entries give 20 children; at depth 3,
    // 6,000 give 12. Small nodes would come out at 0 or 1, so the result is raised to 2, which
    // guarantees at least one bucket boundary.
    size_t k;
    if (depth <= 2) {
        k = std::min<size_t>(50, n / 1000);
    } else if (depth <= 5) {
        k = std::min<size_t>(20, n / 500);
    } else {
        k = std::min<size_t>(10, n / 200);
    }
    return std::max<size_t>(k, 2);
}

// Makes a plain leaf: the pivot comes from a sample of the ids, but the radius is taken over the
// entries themselves, because a radius smaller than the farthest member would let a search drop
// the leaf wrongly.
uint32_t buildLeaf(HMTTree& tree, std::vector<HMTEntry> entries) {
    std::vector<uint32_t> ids;
    ids.reserve(entries.size());
    for (const HMTEntry& entry : entries) ids.push_back(entry.stringId);
    const uint32_t pivot = selectPivot(tree, ids);
    uint8_t radius = 0;
    for (uint32_t id : ids) {
        if (radius == kHMTFarDistance) break;  // no distance is larger
        radius = std::max(radius, poolTreeDistance(tree.pool, pivot, id, kHMTTreeBound));
    }
    const uint32_t node = tree.allocateNode(HMTNodeKind::Leaf);
    tree.nodes[node].pivot = pivot;
    tree.nodes[node].radius = radius;
    tree.nodes[node].entries = std::move(entries);
    // Must follow the move of the entries, as keys and text index are derived from what the node
    // now holds.
    refreshEntryKeys(tree.pool, tree.nodes[node]);
    return node;
}

// Splits entries into rings around a pivot and builds a subtree from each ring. If every entry is
// equally far from the pivot, one child receives all of them; the growing leaf capacity and the
// depth limit in buildSubtree then end the recursion.
uint32_t buildRouting(HMTTree& tree, std::vector<HMTEntry> entries, uint64_t depth) {
    const size_t n = entries.size();
    std::vector<uint32_t> sample;
    // The stride spreads the sample over the entries: with 2,500 entries the step is 2 and
    // positions 0, 2, ... 1998 are taken.
    const size_t step = n <= kRoutingSampleSize ? 1 : n / kRoutingSampleSize;
    for (size_t i = 0; i < n && sample.size() < kRoutingSampleSize; i += step) sample.push_back(entries[i].stringId);
    const uint32_t pivot = selectPivot(tree, sample);

    std::vector<uint8_t> distances(n);
    for (size_t i = 0; i < n; ++i) distances[i] = poolTreeDistance(tree.pool, pivot, entries[i].stringId, kHMTTreeBound);

    // Bucket boundaries at the quantiles of the distances.
    const size_t k = branchingFactor(depth, n);
    // A sorted copy is needed because distances[i] must keep matching entries[i] for the bucketing
    // below.
    std::vector<uint8_t> sorted = distances;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint8_t> boundaries;
    // For sorted distances 0 1 1 2 3 4 and k = 2 the single boundary is sorted[3] = 2: distances 0
    // to 2 go to the first bucket, 3 and 4 to the second.
    for (size_t j = 1; j < k; ++j) boundaries.push_back(sorted[(j * n) / k]);
    std::vector<std::vector<HMTEntry>> buckets(k);
    for (size_t i = 0; i < n; ++i) {
        // A distance equal to a boundary falls in the bucket that boundary closes. Distances have
        // few distinct values, so boundaries often repeat; the buckets between equal boundaries
        // stay empty and are skipped below.
        const size_t bucket = static_cast<size_t>(
            std::lower_bound(boundaries.begin(), boundaries.end(), distances[i]) - boundaries.begin());
        buckets[bucket].push_back(entries[i]);
    }
    // The buckets hold copies by now, so the input is freed before recursing; otherwise each level
    // of the recursion would keep its own full copy alive.
    entries.clear();
    entries.shrink_to_fit();

    // The parent gets its slot before its children do. Building a child adds nodes to the tree, so
    // the parent is addressed by id and a reference to it is taken only after the child is
    // complete.
    const uint32_t node = tree.allocateNode(HMTNodeKind::Routing);
    tree.nodes[node].pivot = pivot;
    for (std::vector<HMTEntry>& bucket : buckets) {
        if (bucket.empty()) continue;
        const uint32_t child = buildSubtree(tree, std::move(bucket), depth + 1);
        if (child == kHMTNone) continue;
        // Kept both in the child and in the parent's childDistances, which runs parallel to
        // children: searches read the parent's array, so the two arrays must grow together.
        const uint8_t distance = tree.distance(pivot, tree.nodes[child].pivot);
        tree.nodes[child].distanceToParent = distance;
        HMTNode& routing = tree.nodes[node];
        routing.children.push_back(child);
        routing.childDistances.push_back(distance);
        // Every member of the child lies within distance + child radius of this pivot.
        routing.radius = std::max(routing.radius, capAdd(distance, tree.nodes[child].radius));
    }
    return node;
}

// What one search (or one parallel task of it) works with.
struct SearchContext {
    const HMTTree& tree;
    const QueryText& query;
    uint32_t k;
    const CancellationToken* token;
    bool allowParallel;
    DistanceCache cache;  // query-to-pivot tree distances of this search or task

    // A null token means the search cannot be cancelled.
    bool cancelled() const { return token && token->isCancelled(); }

    // Tree distance of the query to a pivot, capped at 4: enough for pruning.
    uint8_t pivotDistance(uint32_t pivot) {
        // The cache is written during a search, which is why each parallel task has a context of
        // its own.
        uint8_t distance = 0;
        if (cache.lookup(pivot, distance)) return distance;
        distance = query.treeDistanceTo(tree.pool, pivot, kHMTTreeBound);
        cache.put(pivot, distance);
        return distance;
    }

    // By the triangle inequality an entry below the child is at least queryToPivot - childDistance
    // - radius away from the query. With values 4, 1 and 1 that is 2: the child is dropped for k =
    // 1 and kept for k = 2. Capping errs on the side of keeping: a child distance or radius at the
    // cap makes the difference zero or less. The int conversions let it go negative.
    bool childSurvives(uint8_t queryToPivot, uint8_t childDistance, uint32_t child) const {
        const HMTNode& node = tree.nodes[child];
        const int radius = node.kind == HMTNodeKind::BK ? 0 : node.radius;
        return int{queryToPivot} - int{childDistance} - radius <= static_cast<int>(k);
    }
};

// Scans packed keys [begin, end) for the entries that may lie within K; only those
// reach the edit distance. One predictable branch per entry.
template <uint32_t K>
void scanKeys(const SearchContext& context, const HMTNode& leaf, size_t begin, size_t end,
              std::vector<HMTSearchResult>& results) {
    const uint64_t queryKey = context.query.key();
    const uint64_t* keys = leaf.entryKeys.data();
    for (size_t i = begin; i < end; ++i) {
        if (!keysWithinFixed<K>(keys[i], queryKey)) continue;
        const HMTEntry& entry = leaf.entries[i];
        // The key test only rules entries out, so the real distance still decides; a value above K
        // means no match.
        const uint8_t distance = context.query.distanceTo(context.tree.pool, entry.stringId, K);
        if (distance <= K) results.push_back(HMTSearchResult{entry.stringId, entry.row, distance});
    }
}

// Scans entries [begin, end) and appends matches in leaf order. Keys are used only when there is
// exactly one per entry, since keys[i] must describe entries[i].
void scanRange(const SearchContext& context, const HMTNode& leaf, size_t begin, size_t end,
               std::vector<HMTSearchResult>& results) {
    const StringPool& pool = context.tree.pool;
    const uint32_t k = context.k;
    if (leaf.entryKeys.size() == leaf.entries.size()) {
        // For k up to 3 the bound becomes a template constant, so the key comparison in the loop
        // is compiled for that one value.
        switch (k) {
            case 0: return scanKeys<0>(context, leaf, begin, end, results);
            case 1: return scanKeys<1>(context, leaf, begin, end, results);
            case 2: return scanKeys<2>(context, leaf, begin, end, results);
            case 3: return scanKeys<3>(context, leaf, begin, end, results);
            default: break;
        }
    }
    // Larger distances, or a leaf without keys: rule out by the full profile.
    const StringProfile& queryProfile = context.query.profile();
    // A string the pool has no profile for cannot be ruled out early and goes straight to the
    // distance computation.
    for (size_t i = begin; i < end; ++i) {
        const HMTEntry& entry = leaf.entries[i];
        if (pool.isKnown(entry.stringId) && profileLowerBound(queryProfile, pool.profile(entry.stringId)) > k) {
            continue;
        }
        const uint8_t distance = context.query.distanceTo(pool, entry.stringId, k);
        if (distance <= k) results.push_back(HMTSearchResult{entry.stringId, entry.row, distance});
    }
}

// Searches a leaf's text index over the entries it covers; results keep the leaf's
// order.
void searchTextIndex(const SearchContext& context, const HMTNode& leaf, std::vector<HMTSearchResult>& results) {
    const LeafTextIndex& index = *leaf.textIndex;
    const std::u32string_view query = context.query.codePoints();
    const size_t m = query.size();
    // An edit changes the length by at most one, so only lengths within k can match: a query of 5
    // code points with k = 2 reads lengths 3 to 7. Queries shorter than k start at 0 instead of
    // wrapping around.
    const auto [first, end] = index.textsOfLengths(m > context.k ? m - context.k : 0, m + context.k);
    std::vector<LeafTextIndex::Match> matches;
    if (!context.allowParallel || end - first < 2 * kParallelTextChunk) {
        index.search(query, context.k, first, end, matches);
    } else {
        // Rounded up so the remainder gets a chunk: 20,000 texts make 3 chunks, the last one
        // shorter.
        const size_t chunks = (end - first + kParallelTextChunk - 1) / kParallelTextChunk;
        std::vector<std::vector<LeafTextIndex::Match>> parts(chunks);
        // Each chunk appends to its own slot of parts, so no lock is needed. The bindings first
        // and end are copied by name because C++17 lambdas cannot capture structured bindings
        // directly. After a cancellation the remaining chunks add nothing, so the matches may be
        // incomplete.
        spreadsheet::utils::parallelFor(size_t{0}, chunks, [&, first = first, end = end](size_t chunk) {
            if (context.cancelled()) return;
            const size_t begin = first + chunk * kParallelTextChunk;
            index.search(query, context.k, begin, std::min(end, begin + kParallelTextChunk), parts[chunk]);
        });
        for (const auto& part : parts) matches.insert(matches.end(), part.begin(), part.end());
    }
    // In the leaf's order, as a scan finds them; entries are then read in order too.
    LeafTextIndex::sortByPosition(matches, index.coveredEntries());
    // Many matches lie apart in a large leaf: their entries are fetched ahead.
    constexpr size_t kFetchAhead = 16;
    results.reserve(results.size() + matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        if (i + kFetchAhead < matches.size()) __builtin_prefetch(&leaf.entries[matches[i + kFetchAhead].position]);
        const HMTEntry& entry = leaf.entries[matches[i].position];
        results.push_back(HMTSearchResult{entry.stringId, entry.row, matches[i].distance});
    }
}

// A large leaf (any node of 50,000 entries or more is one) is searched through its
// text index, and what was appended since is scanned; without an index the leaf is
// scanned in chunks on the task pool when parallel search is on. Results keep the
// leaf's order.
void scanLeaf(const SearchContext& context, const HMTNode& leaf, std::vector<HMTSearchResult>& results) {
    size_t begin = 0;
    const size_t n = leaf.entries.size();
    // If the index claims more entries than the leaf has, or the query would need too large a
    // table, begin stays 0 and the whole leaf is scanned.
    if (leaf.textIndex && leaf.textIndex->coveredEntries() <= n &&
        LeafTextIndex::canSearch(context.query.codePoints().size(), context.k)) {
        searchTextIndex(context, leaf, results);
        begin = leaf.textIndex->coveredEntries();
    }
    // Below two chunks (65,536 entries) a parallel scan would have a single full chunk at most, so
    // the calling thread does the work.
    if (!context.allowParallel || n - begin < 2 * kParallelScanChunk) {
        scanRange(context, leaf, begin, n, results);
        return;
    }
    const size_t chunks = (n - begin + kParallelScanChunk - 1) / kParallelScanChunk;
    std::vector<std::vector<HMTSearchResult>> parts(chunks);
    spreadsheet::utils::parallelFor(size_t{0}, chunks, [&](size_t chunk) {
        if (context.cancelled()) return;
        const size_t from = begin + chunk * kParallelScanChunk;
        scanRange(context, leaf, from, std::min(n, from + kParallelScanChunk), parts[chunk]);
    });
    // Joining in chunk order, not in order of completion, keeps the results in the leaf's order.
    for (auto& part : parts) results.insert(results.end(), part.begin(), part.end());
}

// Walks the subtree depth first and appends matches in child order. A set token ends the walk with
// whatever was found so far.
void searchSequential(SearchContext& context, uint32_t id, std::vector<HMTSearchResult>& results) {
    if (context.cancelled()) return;
    const HMTNode& node = context.tree.nodes[id];
    switch (node.kind) {
        case HMTNodeKind::Routing: {
            const uint8_t q = context.pivotDistance(node.pivot);
            for (size_t i = 0; i < node.children.size(); ++i) {
                if (context.childSurvives(q, node.childDistances[i], node.children[i])) {
                    searchSequential(context, node.children[i], results);
                }
            }
            break;
        }
        case HMTNodeKind::Leaf:
            // A leaf turned into a BK tree is searched from bkRoot rather than through its
            // entries.
            if (node.isBK) {
                bkSearch(context.tree, node.bkRoot, context.query, context.k, context.token, results);
            } else {
                scanLeaf(context, node, results);
            }
            break;
        case HMTNodeKind::BK:
            bkSearch(context.tree, id, context.query, context.k, context.token, results);
            break;
        default:
            std::abort();
    }
}

// Near the root, surviving children are searched as tasks of a task group; its
// wait takes part in the work, so nested groups cannot starve the pool.
void searchParallel(SearchContext& context, uint32_t id, uint64_t depth, std::vector<HMTSearchResult>& results) {
    const HMTNode& node = context.tree.nodes[id];
    // Below the configured depth, and at nodes that are not routing nodes, the walk goes on in
    // this task.
    if (node.kind != HMTNodeKind::Routing || depth >= context.tree.config.parallelMaxDepth) {
        searchSequential(context, id, results);
        return;
    }
    if (context.cancelled()) return;
    const uint8_t q = context.pivotDistance(node.pivot);
    std::vector<uint32_t> survivors;
    for (size_t i = 0; i < node.children.size(); ++i) {
        if (context.childSurvives(q, node.childDistances[i], node.children[i])) survivors.push_back(node.children[i]);
    }
    // Too few survivors to be worth tasks; they share this context and thus its distance cache.
    if (survivors.size() < context.tree.config.parallelMinChildren) {
        for (uint32_t child : survivors) searchSequential(context, child, results);
        return;
    }
    // Sized before the first task starts, so each task writes to an element that no longer moves.
    std::vector<std::vector<HMTSearchResult>> parts(survivors.size());
    tbb::task_group group;
    // Its value is not read here: the address is given to each task's wrapper and again to
    // takeOver once the wait is over.
    const char finished = 0;
    for (size_t i = 0; i < survivors.size(); ++i) {
        group.run(spreadsheet::utils::HandedOver(
            [&context, &parts, &survivors, i, depth] {
                // A fresh context per task, because the distance cache is not to be written by two
                // threads. The captured references stay valid because this function does not go on
                // before group.wait() returns.
                SearchContext task{context.tree, context.query, context.k, context.token, context.allowParallel,
                                   DistanceCache(context.tree.config.queryCacheCapacity)};
                searchParallel(task, survivors[i], depth + 1, parts[i]);
            },
            &finished));
    }
    group.wait();
    spreadsheet::utils::takeOver(&finished);
    // Joined in child order, giving the same order as searchSequential.
    for (auto& part : parts) results.insert(results.end(), part.begin(), part.end());
}

// Leaves reached by an exact search of the query.
void collectExactLeaves(SearchContext& context, uint32_t id, std::vector<uint32_t>& leaves) {
    const HMTNode& node = context.tree.nodes[id];
    if (node.kind == HMTNodeKind::Leaf) {
        leaves.push_back(id);
        return;
    }
    if (node.kind != HMTNodeKind::Routing) return;
    const uint8_t q = context.pivotDistance(node.pivot);
    for (size_t i = 0; i < node.children.size(); ++i) {
        if (context.childSurvives(q, node.childDistances[i], node.children[i])) {
            collectExactLeaves(context, node.children[i], leaves);
        }
    }
}

}  // namespace

// The random generator starts from a constant, so the same sequence of operations draws the same
// pivot samples on a given standard library.
HMTTree::HMTTree(const HMTConfig& configuration)
    : config(configuration),
      cache(configuration.distanceCacheCapacity),
      rebalanceThreshold(configuration.rebalanceMinimum),
      random(0x484D5431u) {}

// Hands out the most recently released slot first and grows the array only when none is free. A
// reused slot is overwritten whole, so nothing of its former node remains.
uint32_t HMTTree::allocateNode(HMTNodeKind kind) {
    HMTNode fresh;
    fresh.kind = kind;
    if (!freeNodes.empty()) {
        const uint32_t id = freeNodes.back();
        freeNodes.pop_back();
        nodes[id] = std::move(fresh);
        return id;
    }
    // kHMTNone is the mark for "no node" and must never become a real id.
    if (nodes.size() >= kHMTNone) throw HMTException("The fuzzy index has too many nodes");
    nodes.push_back(std::move(fresh));
    return static_cast<uint32_t>(nodes.size() - 1);
}

// Resetting the node drops its content at once. The caller must have unlinked the id and must not
// release it twice, or two later nodes would share one slot.
void HMTTree::releaseNode(uint32_t id) {
    nodes[id] = HMTNode{};
    freeNodes.push_back(id);
}

// Invalidates every node id. The entry count is not touched; that is left to the caller.
void HMTTree::clearNodes() {
    nodes.clear();
    nodes.shrink_to_fit();
    freeNodes.clear();
    root = kHMTNone;
}

// Rebuilds the text index and keys from the entries. Call it after replacing entries wholesale.
// Leaves below kMinEntries have no text index, and build may also return null; such leaves are
// scanned instead.
void refreshEntryKeys(const StringPool& pool, HMTNode& leaf) {
    leaf.textIndex = leaf.entries.size() >= LeafTextIndex::kMinEntries ? LeafTextIndex::build(pool, leaf.entries)
                                                                       : nullptr;
    leaf.entryKeys.clear();
    leaf.entryKeys.reserve(leaf.entries.size());
    for (const HMTEntry& entry : leaf.entries) {
        // A string without a profile still gets a key, that of an empty profile, because keys and
        // entries must stay equal in number.
        leaf.entryKeys.push_back(pool.isKnown(entry.stringId) ? packProfileKey(pool.profile(entry.stringId))
                                                              : packProfileKey(StringProfile{}));
    }
}

// Deeper leaves may be larger, which stops splitting sooner: 150 entries exceed the capacity of 50
// at depth 2 but fit the 200 allowed at depth 5.
uint64_t hmtLeafCapacity(uint64_t depth) {
    if (depth <= 2) return 50;
    if (depth <= 4) return 100;
    if (depth <= 6) return 200;
    return 400;
}

// Picks the sampled id with the smallest sum of distances to the others, a central text that tends
// to keep radii small. Ties go to the earlier candidate. Repeated ids count each time, so frequent
// texts pull the pivot towards them. Empty input gives kHMTNone.
uint32_t selectPivot(HMTTree& tree, const std::vector<uint32_t>& ids) {
    if (ids.empty()) return kHMTNone;
    if (ids.size() == 1) return ids.front();
    std::vector<uint32_t> sample = ids;
    if (sample.size() > kPivotSampleSize) {
        // The first 50 places of a uniform shuffle.
        for (size_t i = 0; i < kPivotSampleSize; ++i) {
            // Drawing from i onwards leaves the places already chosen alone, so no position is
            // sampled twice.
            std::uniform_int_distribution<size_t> pick(i, sample.size() - 1);
            std::swap(sample[i], sample[pick(tree.random)]);
        }
        sample.resize(kPivotSampleSize);
    }
    uint32_t best = sample.front();
    uint64_t bestSum = UINT64_MAX;
    for (uint32_t candidate : sample) {
        uint64_t sum = 0;
        for (uint32_t other : sample) {
            if (other != candidate) sum += tree.distance(candidate, other);
        }
        if (sum < bestSum) {
            bestSum = sum;
            best = candidate;
        }
    }
    return best;
}

// Returns the id of the new subtree's root, or kHMTNone for no entries. One reason is enough to
// make a leaf: the depth limit, a size so large that the text index serves it better, the
// configured threshold, or the capacity at this depth.
uint32_t buildSubtree(HMTTree& tree, std::vector<HMTEntry> entries, uint64_t depth) {
    if (entries.empty()) return kHMTNone;
    const size_t n = entries.size();
    const uint64_t deepest = std::min<uint64_t>(tree.config.maxDepth, kHMTMaxTreeDepth - 1);
    const bool leaf = depth >= deepest || n >= kLargeLeafEntries || n <= tree.config.leafThreshold ||
                      n <= hmtLeafCapacity(depth);
    return leaf ? buildLeaf(tree, std::move(entries)) : buildRouting(tree, std::move(entries), depth);
}

// Results come in tree order, not sorted by distance or row. With a set token the list may be
// incomplete, so the caller has to look at the token before relying on it.
std::vector<HMTSearchResult> searchTree(const HMTTree& tree, const QueryText& query, uint32_t k,
                                        const CancellationToken* token, bool allowParallel) {
    std::vector<HMTSearchResult> results;
    if (tree.root == kHMTNone) return results;
    // Distances are measured up to the cap (255 stands for "more"), so a larger
    // bound means the cap.
    k = std::min(k, kHMTMaxBound);
    const bool parallel = allowParallel && tree.config.parallelSearch;
    SearchContext context{tree, query, k, token, parallel, DistanceCache(tree.config.queryCacheCapacity)};
    // A root that is itself a leaf has no children to hand out, but its scan can still be split,
    // since the context carries the parallel flag.
    if (parallel && tree.nodes[tree.root].kind == HMTNodeKind::Routing) {
        searchParallel(context, tree.root, 0, results);
    } else {
        searchSequential(context, tree.root, results);
    }
    return results;
}

// Adds one entry without restructuring routing nodes: it picks a leaf, appends there, then widens
// radii on the way back up. The string must already be in the pool.
void insertIntoTree(HMTTree& tree, uint32_t stringId, uint64_t row) {
    ++tree.entryCount;
    if (tree.root == kHMTNone) {
        // This leaf starts without keys. The next insert finds 0 + 1 keys against 2 entries and
        // has refreshEntryKeys make both.
        const uint32_t leaf = tree.allocateNode(HMTNodeKind::Leaf);
        tree.nodes[leaf].pivot = stringId;
        tree.nodes[leaf].entries.push_back(HMTEntry{stringId, row});
        tree.root = leaf;
        return;
    }

    // Descend to the child that needs the least widening, remembering the path.
    std::vector<uint32_t> path;
    uint32_t current = tree.root;
    uint8_t distanceToCurrent = tree.distance(tree.nodes[current].pivot, stringId);
    while (tree.nodes[current].kind == HMTNodeKind::Routing) {
        path.push_back(current);
        if (tree.nodes[current].children.empty()) {
            // A routing node emptied by merges takes the entry as a new leaf.
            const uint32_t leaf = tree.allocateNode(HMTNodeKind::Leaf);
            // The leaf is linked while still empty; the common code below appends the entry and
            // its key. The entry is its own pivot, hence the distance of 0 that follows.
            tree.nodes[leaf].pivot = stringId;
            tree.nodes[leaf].distanceToParent = distanceToCurrent;
            tree.nodes[current].children.push_back(leaf);
            tree.nodes[current].childDistances.push_back(distanceToCurrent);
            current = leaf;
            distanceToCurrent = 0;
            break;
        }
        uint32_t best = kHMTNone;
        uint8_t bestDistance = 0;
        int bestScore = 0;
        for (uint32_t child : tree.nodes[current].children) {
            const uint8_t distance = tree.distance(tree.nodes[child].pivot, stringId);
            // The score is how much the child's radius would have to grow: distance 3 with radius
            // 1 scores 2, and an entry already covered scores 0. On equal scores the earlier child
            // wins, even if a later one is nearer.
            const int score = std::max(0, int{distance} - int{tree.nodes[child].radius});
            if (best == kHMTNone || score < bestScore) {
                best = child;
                bestDistance = distance;
                bestScore = score;
            }
        }
        current = best;
        distanceToCurrent = bestDistance;
    }

    HMTNode& leaf = tree.nodes[current];
    if (leaf.kind != HMTNodeKind::Leaf) std::abort();
    if (leaf.isBK) {
        // The insert may return a different root, which has to be stored. The node is looked up
        // again by id, because bkInsert works on the whole tree and the leaf reference may be
        // stale afterwards.
        const uint32_t bkRoot = bkInsert(tree, leaf.bkRoot, stringId, row);
        tree.nodes[current].bkRoot = bkRoot;
    } else {
        leaf.entries.push_back(HMTEntry{stringId, row});
        // Appended entries are scanned after the text index; once they are many, the
        // index is made again over all of them.
        const size_t covered = leaf.textIndex ? leaf.textIndex->coveredEntries() : 0;
        // Without a text index, covered is 0 and the first one is built when the leaf reaches 512
        // entries. With 10,000 covered the share is 312, so 512 applies; with 64,000 covered it
        // takes 2,000 appended entries.
        const size_t appended = leaf.entries.size() - covered;
        if (leaf.entryKeys.size() + 1 != leaf.entries.size() ||
            appended >= std::max(LeafTextIndex::kMinEntries, covered / kAppendedShareOfTextIndex)) {
            refreshEntryKeys(tree.pool, leaf);
        } else {
            leaf.entryKeys.push_back(packProfileKey(tree.pool.profile(stringId)));
        }
    }
    // The leaf's radius must cover the new entry before the loop below carries it upwards.
    tree.nodes[current].radius = std::max(tree.nodes[current].radius, distanceToCurrent);

    // Widen the covering radius of every routing node on the path.
    uint32_t child = current;
    // Runs from the leaf's parent to the root, because each node reads its child's already widened
    // radius. A child at distance 2 whose radius grew to 1 raises its parent's radius to at least
    // 3, up to the cap.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        HMTNode& routing = tree.nodes[*it];
        for (size_t i = 0; i < routing.children.size(); ++i) {
            if (routing.children[i] == child) {
                routing.radius = std::max(routing.radius, capAdd(routing.childDistances[i], tree.nodes[child].radius));
            }
        }
        child = *it;
    }
}

// Removes every entry at distance 0 from the query in the leaves an exact search reaches. Radii of
// plain leaves and routing nodes are not shrunk: they remain valid upper bounds, only looser.
uint64_t removeFromTree(HMTTree& tree, const QueryText& query) {
    if (tree.root == kHMTNone) return 0;
    SearchContext context{tree, query, 0, nullptr, false, DistanceCache(tree.config.queryCacheCapacity)};
    std::vector<uint32_t> leaves;
    collectExactLeaves(context, tree.root, leaves);

    uint64_t removed = 0;
    for (uint32_t id : leaves) {
        if (tree.nodes[id].isBK) {
            removed += bkRemove(tree, id, query);
            continue;
        }
        HMTNode& leaf = tree.nodes[id];
        const bool keyed = leaf.entryKeys.size() == leaf.entries.size();
        // Starts as all removed, so only survivors need to be recorded; left empty when there is
        // no text index to remap.
        std::vector<uint32_t> newPosition(leaf.textIndex ? leaf.entries.size() : 0, LeafTextIndex::kRemoved);
        size_t kept = 0;
        // Compacts in place, which works because kept never passes i. Removing a from a b a c
        // leaves b c and makes newPosition removed, 0, removed, 1.
        for (size_t i = 0; i < leaf.entries.size(); ++i) {
            if (query.distanceTo(tree.pool, leaf.entries[i].stringId, 0) == 0) continue;
            if (leaf.textIndex) newPosition[i] = static_cast<uint32_t>(kept);
            leaf.entries[kept] = leaf.entries[i];
            if (keyed) leaf.entryKeys[kept] = leaf.entryKeys[i];
            ++kept;
        }
        removed += leaf.entries.size() - kept;
        if (leaf.textIndex && kept < leaf.entries.size()) {
            // Entries before the index's end stay before it: the covered part shrinks
            // by the entries removed from it.
            const size_t covered = leaf.textIndex->coveredEntries();
            // Counts survivors within the covered part only. In the example above, with 3 entries
            // covered, only b counts and the index then covers 1 entry.
            size_t coveredKept = 0;
            for (size_t i = 0; i < covered && i < newPosition.size(); ++i) {
                coveredKept += newPosition[i] != LeafTextIndex::kRemoved ? 1 : 0;
            }
            // An index also held elsewhere is copied first, so the other holder's positions keep
            // matching its own entries.
            if (leaf.textIndex.use_count() > 1) leaf.textIndex = std::make_shared<LeafTextIndex>(*leaf.textIndex);
            leaf.textIndex->remap(newPosition, coveredKept);
        }
        // Shrinking comes last, as the remapping above compares kept with the old size.
        leaf.entries.resize(kept);
        if (keyed) leaf.entryKeys.resize(kept);
    }
    // The minimum keeps the unsigned count from wrapping below zero.
    tree.entryCount -= std::min(removed, tree.entryCount);
    // The last removal drops the whole tree, so the next insert starts with a new root leaf.
    // Otherwise emptied leaves stay linked.
    if (tree.entryCount == 0) tree.clearNodes();
    return removed;
}

}  // namespace spreadsheet::services::indexing
