/*
 * Answers exact and fuzzy text searches over one tree of nodes and a pool of texts, and keeps that
 * tree built, changed, measured, saved and loaded. Texts are normalized before they reach the
 * tree, both when stored by insert and when queried, so the two sides compare alike. Methods that
 * change the tree take mutationMutex_ first and then lock_ exclusively; methods that read it share
 * lock_. Cancelling and asking whether a rebalance runs take no lock, so they get through while
 * another thread holds it. The tree algorithms are free functions working on tree_; the methods
 * here add locking, progress, counters and the order of steps.
 */
#include "spreadsheet/services/indexing/hmt_index.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "spreadsheet/services/indexing/hmt_bktree.h"
#include "spreadsheet/services/indexing/hmt_distance.h"
#include "spreadsheet/services/indexing/hmt_rebalance.h"
#include "spreadsheet/services/indexing/hmt_serialization.h"

namespace spreadsheet::services::indexing {

namespace {

// Node counts and entries of the reachable tree.
struct TreeCensus {
    uint64_t routing = 0;
    uint64_t leaves = 0;
    uint64_t bkNodes = 0;
    // One for each entry of a plain leaf and one for each BK node.
    uint64_t entries = 0;
    uint64_t bytes = 0;  // node part of the memory estimate
};

// Walks down from the root, so only reachable nodes are counted; a tree without a root gives all
// zeros. The byte figures are fixed estimates per node, child and entry, not measured allocations.
TreeCensus takeCensus(const HMTTree& tree) {
    TreeCensus census;
    if (tree.root == kHMTNone) return census;
    std::vector<uint32_t> stack{tree.root};
    std::vector<uint32_t> bkNodes;
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        const HMTNode& node = tree.nodes[id];
        census.bytes += 48;
        switch (node.kind) {
            case HMTNodeKind::Routing:
                ++census.routing;
                census.bytes += 5 * uint64_t{node.children.size()};
                for (uint32_t child : node.children) stack.push_back(child);
                break;
            case HMTNodeKind::Leaf:
                ++census.leaves;
                if (node.isBK) {
                    // The vector is reused from node to node, so it is emptied before each
                    // collection.
                    bkNodes.clear();
                    bkCollectNodes(tree, node.bkRoot, bkNodes);
                    census.bkNodes += bkNodes.size();
                    census.entries += bkNodes.size();
                    census.bytes += 48 * uint64_t{bkNodes.size()};
                } else {
                    census.entries += node.entries.size();
                    census.bytes += 16 * uint64_t{node.entries.size()};
                }
                break;
            case HMTNodeKind::BK:
                bkNodes.clear();
                bkCollectNodes(tree, id, bkNodes);
                census.bkNodes += bkNodes.size();
                census.entries += bkNodes.size();
                // The node itself was already charged 48 bytes when popped, hence the minus one: a
                // BK tree of 3 nodes costs 48 + 48 * 2 = 144.
                census.bytes += 48 * (uint64_t{bkNodes.size()} - 1);
                break;
            default:
                std::abort();
        }
    }
    return census;
}

// Levels below and including a node, BK chains counted; walked with an explicit
// stack, as a tree read from a file may be deep.
uint32_t subtreeDepth(const HMTTree& tree, uint32_t id) {
    uint32_t deepest = 0;
    std::vector<std::pair<uint32_t, uint32_t>> stack{{id, 1}};
    while (!stack.empty()) {
        const auto [current, depth] = stack.back();
        stack.pop_back();
        const HMTNode& node = tree.nodes[current];
        switch (node.kind) {
            case HMTNodeKind::Routing:
                deepest = std::max(deepest, depth);
                for (uint32_t child : node.children) stack.emplace_back(child, depth + 1);
                break;
            case HMTNodeKind::Leaf:
                // A BK tree hangs below its leaf, so its depth adds to the leaf's own level: a
                // leaf at level 3 over a BK tree 2 deep reaches level 5.
                deepest = std::max(deepest, depth + (node.isBK ? bkDepth(tree, node.bkRoot) : 0));
                break;
            case HMTNodeKind::BK:
                // Here the node is itself the first BK level, so it must not count twice: at level
                // 3 with a BK depth of 2 it reaches level 4.
                deepest = std::max(deepest, depth - 1 + bkDepth(tree, current));
                break;
            default:
                std::abort();
        }
    }
    return deepest;
}

// Orders results by distance, then row. One pass by distance keeps their order,
// which for a leaf holding its rows in order is already by row; only groups that
// are not get sorted.
void sortResults(std::vector<HMTSearchResult>& results) {
    if (results.size() < 64) {
        std::sort(results.begin(), results.end());
        return;
    }
    // One slot more than the 256 possible distances, because counts are stored one place up. After
    // summing, start[d] is the number of results nearer than d, which is where group d begins.
    // Distances 1, 0, 1 give starts 0 for distance 0 and 1 for distance 1, so the results land at
    // places 1, 0 and 2.
    std::array<size_t, 257> start{};
    for (const HMTSearchResult& result : results) ++start[size_t{result.distance} + 1];
    for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    std::vector<HMTSearchResult> sorted(results.size());
    for (const HMTSearchResult& result : results) sorted[start[result.distance]++] = result;
    const auto byRow = [](const HMTSearchResult& a, const HMTSearchResult& b) { return a.row < b.row; };
    for (auto begin = sorted.begin(); begin != sorted.end();) {
        const uint8_t distance = begin->distance;
        const auto end = std::find_if(begin, sorted.end(), [&](const auto& r) { return r.distance != distance; });
        if (!std::is_sorted(begin, end, byRow)) std::sort(begin, end, byRow);
        begin = end;
    }
    results.swap(sorted);
}

// An empty callback is allowed. During a build it runs with both locks held, so it must not call
// back into methods of this index that take them.
void report(const HMTIndex::ProgressCallback& progress, uint64_t done, uint64_t total, int32_t phase) {
    if (progress) progress(HMTBuildProgress{std::string(), done, total, phase});
}

}  // namespace

HMTIndex::HMTIndex(HMTConfig config) : tree_(config) {}

// Replaces the whole tree, while the pool stays: the entries name texts by ids the pool must
// already know. The old tree is dropped before the entries are checked, so a cancelled or rejected
// build does not bring it back. An empty list ends early, leaving the rebalance threshold as it
// was.
void HMTIndex::build(const std::vector<HMTEntry>& entries, const ProgressCallback& progress) {
    std::lock_guard mutation(mutationMutex_);
    std::unique_lock writer(lock_);
    tree_.clearNodes();
    tree_.cache.clear();
    tree_.changesSinceRebalance = 0;
    tree_.entryCount = 0;
    if (entries.empty()) return;

    const uint64_t total = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (token_.isCancelled()) throw OperationCancelledException("Build cancelled");
        if (!tree_.pool.isKnown(entries[i].stringId)) {
            throw HMTException("Fuzzy index build: unknown string id " + std::to_string(entries[i].stringId));
        }
        // Reports the first entry, every thousandth index and the last: 2500 entries report 1,
        // 1001, 2001 and 2500 done.
        if (i == 0 || i % 1000 == 0 || i + 1 == entries.size()) report(progress, i + 1, total, 0);
    }

    report(progress, 0, total, 1);
    tree_.root = buildSubtree(tree_, entries, 0);
    tree_.entryCount = total;
    report(progress, 0, total, 2);
    // Works on the leaves buildSubtree has made, so it has to follow it.
    convertLeavesToBK(tree_);
    report(progress, total, total, 4);
    tree_.rebalanceThreshold = computeRebalanceThreshold(total, tree_.config);
}

std::vector<HMTSearchResult> HMTIndex::search(std::string_view text) {
    const QueryText query(normalizeIndexText(text));
    std::shared_lock reader(lock_);
    return searchTree(tree_, query, 0, &token_, false);
}

std::vector<HMTSearchResult> HMTIndex::searchFuzzy(std::string_view text, uint32_t maxDistance) {
    const QueryText query(normalizeIndexText(text));
    std::vector<HMTSearchResult> results;
    {
        std::shared_lock reader(lock_);
        results = searchTree(tree_, query, maxDistance, &token_, true);
    }
    // The results are this call's own by now, so sorting them need not hold up writers.
    sortResults(results);
    return results;
}

void HMTIndex::insert(std::string_view text, uint64_t row) {
    const std::string normalized = normalizeIndexText(text);
    std::lock_guard mutation(mutationMutex_);
    std::unique_lock writer(lock_);
    // The text enters the pool first, since the tree refers to it by id.
    const uint32_t id = tree_.pool.add(normalized);
    insertIntoTree(tree_, id, row);
    ++tree_.changesSinceRebalance;
    rebalanceIfNeeded(tree_, rebalancing_);
}

uint64_t HMTIndex::remove(std::string_view text) {
    const QueryText query(normalizeIndexText(text));
    std::lock_guard mutation(mutationMutex_);
    std::unique_lock writer(lock_);
    // The removed texts stay in the pool: pivots may still refer to them.
    const uint64_t removed = removeFromTree(tree_, query);
    // One call counts as one change, however many entries it removes.
    ++tree_.changesSinceRebalance;
    return removed;
}

// Takes no lock, as the build or search to be stopped is holding it. build does not clear the
// token itself, so resetCancellation has to come before the next one.
void HMTIndex::cancel() { token_.cancel(); }

void HMTIndex::resetCancellation() { token_.reset(); }

uint64_t HMTIndex::memoryUsage() {
    std::shared_lock reader(lock_);
    return tree_.pool.memoryUsage() + takeCensus(tree_).bytes;
}

std::string HMTIndex::getStats() {
    std::shared_lock reader(lock_);
    const TreeCensus census = takeCensus(tree_);
    const uint64_t memory = tree_.pool.memoryUsage() + census.bytes;
    // An empty tree reports 0 bytes per entry instead of dividing by zero.
    const double perEntry = census.entries ? static_cast<double>(memory) / static_cast<double>(census.entries) : 0.0;
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "HMT Index Stats:\n  Total nodes: %llu\n  - M-tree internal: %llu\n  - M-tree leaf: %llu\n"
                  "  - BK nodes: %llu\n  Total entries: %llu\n  Memory usage: %.2f KB (%.1f bytes/entry)\n"
                  "  Changes since rebalance: %llu / %llu",
                  static_cast<unsigned long long>(census.routing + census.leaves + census.bkNodes),
                  static_cast<unsigned long long>(census.routing), static_cast<unsigned long long>(census.leaves),
                  static_cast<unsigned long long>(census.bkNodes), static_cast<unsigned long long>(census.entries),
                  static_cast<double>(memory) / 1024.0, perEntry,
                  static_cast<unsigned long long>(tree_.changesSinceRebalance),
                  static_cast<unsigned long long>(tree_.rebalanceThreshold));
    return buffer;
}

uint32_t HMTIndex::depth() {
    std::shared_lock reader(lock_);
    return tree_.root == kHMTNone ? 0 : subtreeDepth(tree_, tree_.root);
}

uint64_t HMTIndex::changesSinceRebalance() const {
    std::shared_lock reader(lock_);
    return tree_.changesSinceRebalance;
}

uint64_t HMTIndex::rebalanceThreshold() const {
    std::shared_lock reader(lock_);
    return tree_.rebalanceThreshold;
}

uint64_t HMTIndex::entryCount() const {
    std::shared_lock reader(lock_);
    return tree_.entryCount;
}

void HMTIndex::saveToFile(const std::filesystem::path& path) {
    std::vector<uint8_t> image;
    {
        std::shared_lock reader(lock_);
        // Only the image is made under the lock; the slower file write follows without it, so the
        // file shows the tree as it was at this moment.
        image = serializeHMT(tree_);
    }
    writeHMTFile(path, image);
}

void HMTIndex::validate() {
    std::shared_lock reader(lock_);
    validateHMTIndex(tree_);
}

void HMTIndex::rebuild() {
    std::lock_guard mutation(mutationMutex_);
    std::unique_lock writer(lock_);
    rebuildTree(tree_);
}

uint64_t HMTIndex::splitOverfullNodes(uint64_t limit) {
    std::lock_guard mutation(mutationMutex_);
    std::unique_lock writer(lock_);
    // The namespace is spelled out because the method of the same name hides the free function.
    return indexing::splitOverfullNodes(tree_, limit);
}

uint64_t HMTIndex::mergeUnderfullNodes(uint64_t limit) {
    std::lock_guard mutation(mutationMutex_);
    std::unique_lock writer(lock_);
    return indexing::mergeUnderfullNodes(tree_, limit);
}

bool HMTIndex::isRebalancing() const { return rebalancing_.load() != 0; }

// Reads and checks the file in a separate tree before taking any lock, so a file that fails leaves
// the current index untouched and searches go on meanwhile. The index keeps its own configuration,
// from which the new threshold is computed.
void HMTIndex::loadFromFile(const std::filesystem::path& path) {
    HMTFileImage image = readHMTFile(path);
    HMTTree loaded(tree_.config);
    loaded.pool = StringPool::fromParts(std::move(image.strings), std::move(image.data));
    loaded.nodes = std::move(image.nodes);
    loaded.root = image.root;
    // Needs the pool and nodes in place, as the keys of plain leaf entries are refreshed from the
    // pool's texts.
    for (HMTNode& node : loaded.nodes) {
        if (node.kind == HMTNodeKind::Leaf && !node.isBK) refreshEntryKeys(loaded.pool, node);
    }
    try {
        validateHMTIndex(loaded);
    } catch (const ValidationException& e) {
        throw CorruptedIndexException(std::string("Fuzzy index file holds an invalid tree: ") + e.what());
    }
    // Entries are collected only once validation has accepted the tree.
    loaded.entryCount = collectEntries(loaded).size();
    loaded.rebalanceThreshold = computeRebalanceThreshold(loaded.entryCount, loaded.config);

    std::lock_guard mutation(mutationMutex_);
    std::unique_lock writer(lock_);
    tree_.pool = std::move(loaded.pool);
    tree_.nodes = std::move(loaded.nodes);
    // The free list and the cache belong to the replaced nodes and must not outlive them.
    tree_.freeNodes.clear();
    tree_.root = loaded.root;
    tree_.entryCount = loaded.entryCount;
    tree_.cache.clear();
    tree_.changesSinceRebalance = 0;
    tree_.rebalanceThreshold = loaded.rebalanceThreshold;
}

}  // namespace spreadsheet::services::indexing
