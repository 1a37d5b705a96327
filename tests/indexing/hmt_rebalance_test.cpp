// Rebalancing the fuzzy index: the change threshold, and split and merge passes
// that keep the tree linked, valid and searchable.

#include <gtest/gtest.h>

#include "hmt_test_support.h"
#include "spreadsheet/services/indexing/hmt_rebalance.h"

using namespace spreadsheet::services::indexing;
using namespace hmt_test;

// The expected threshold is a tenth of the entry count, rounded down, with a floor of 1000. 5000
// entries would give 500 and are lifted to 1000, 20000 give 2000, and 123456 give 12345 because
// the fraction is dropped.
TEST(HMTRebalance, ThresholdFollowsTheEntryCount) {
    const HMTConfig config;
    EXPECT_EQ(computeRebalanceThreshold(0, config), 1000u);
    EXPECT_EQ(computeRebalanceThreshold(5000, config), 1000u);
    EXPECT_EQ(computeRebalanceThreshold(20000, config), 2000u);
    EXPECT_EQ(computeRebalanceThreshold(123456, config), 12345u);
}

// The threshold stays at 1000 throughout, since a tenth of 6000 entries is still below the floor.
// The new rows start at 50000, clear of the rows 0 to 4999 that the build used.
TEST(HMTRebalance, TheThousandthChangeRebuildsTheTree) {
    const auto texts = randomTexts(5000, 41);
    HMTIndex index;
    buildFrom(index, texts);
    EXPECT_EQ(index.rebalanceThreshold(), 1000u);
    auto rows = numbered(texts);
    const auto added = randomTexts(1000, 42);
    for (size_t i = 0; i < 999; ++i) {
        index.insert(added[i], 50000 + i);
        rows.emplace_back(50000 + i, added[i]);
    }
    EXPECT_EQ(index.changesSinceRebalance(), 999u);
    // Taken right before the insert that reaches the threshold, so that a different node count
    // afterwards points to the rebuild as well as the reset counter does.
    const size_t nodesBefore = index.tree().nodes.size();
    index.insert(added[999], 50999);
    rows.emplace_back(50999, added[999]);
    EXPECT_EQ(index.changesSinceRebalance(), 0u);
    EXPECT_FALSE(index.isRebalancing());
    EXPECT_NE(index.tree().nodes.size(), nodesBefore);
    EXPECT_EQ(index.entryCount(), 6000u);
    index.validate();
    for (const auto& query : randomTexts(10, 43)) {
        EXPECT_EQ(hitsOf(index.searchFuzzy(query, 2)), bruteForce(rows, query, 2)) << query;
    }
}

TEST(HMTRebalance, ExplicitRebuildKeepsEveryEntry) {
    const auto texts = randomTexts(3000, 44);
    HMTIndex index;
    buildFrom(index, texts);
    // The random texts use only the letters a to e and é, and rows 0 to 2999, so this entry can be
    // the only exact hit for its text.
    index.insert("zzzz", 7777);
    index.rebuild();
    EXPECT_EQ(index.changesSinceRebalance(), 0u);
    EXPECT_EQ(index.entryCount(), 3001u);
    index.validate();
    EXPECT_EQ(hitsOf(index.search("zzzz")), (Hits{{7777, 0}}));
}

// The bound is strict: 45 is 90 percent of a capacity of 50, so a leaf of 45 entries stays whole
// and one of 46 splits.
TEST(HMTSplit, OnlyLeavesAboveNinetyPercentOfCapacitySplit) {
    for (size_t size : {45u, 46u}) {
        HMTIndex index;
        buildFrom(index, randomTexts(size, 45));
        // With an argument of 0 nothing may split even at 46 entries, so the next call still meets
        // the untouched leaf.
        EXPECT_EQ(index.splitOverfullNodes(0), 0u);
        EXPECT_EQ(index.splitOverfullNodes(10), size == 46 ? 1u : 0u) << size;
    }
}

TEST(HMTSplit, SplitHalvesAreLinkedAndSearchable) {
    const auto texts = randomTexts(1800, 46);
    HMTIndex index;
    buildFrom(index, texts);
    const auto rows = numbered(texts);
    // Each pass visits every node once; repeated passes keep splitting the big leaves.
    uint64_t splits = 0;
    // A half can itself be too large and need a later pass: with even halves, 400 entries go to
    // 200, 100, 50 and then 25, as 50 is still above 45.
    for (int pass = 0; pass < 20; ++pass) splits += index.splitOverfullNodes(200);
    EXPECT_GT(splits, 20u);
    index.validate();
    EXPECT_EQ(index.entryCount(), texts.size());
    for (const auto& query : randomTexts(15, 47)) {
        for (uint32_t k = 0; k <= 3; ++k) {
            EXPECT_EQ(hitsOf(index.searchFuzzy(query, k)), bruteForce(rows, query, k)) << query << " k=" << k;
        }
    }
    // A split root gets a new routing root above its two halves.
    HMTIndex single;
    buildFrom(single, randomTexts(60, 48));
    EXPECT_EQ(single.splitOverfullNodes(1), 1u);
    const HMTTree& tree = single.tree();
    EXPECT_EQ(tree.nodes[tree.root].kind, HMTNodeKind::Routing);
    EXPECT_EQ(tree.nodes[tree.root].children.size(), 2u);
    single.validate();
}

TEST(HMTMerge, MergedNodesLeaveTheirParentAndNothingIsLost) {
    HMTConfig config;
    config.nodeCapacity = 200;  // merge limit 60: the small leaves below qualify
    HMTIndex index(config);
    const auto texts = randomTexts(1800, 49);
    buildFrom(index, texts);
    // An ASSERT, because the merge below needs the leaves that these splits produce.
    ASSERT_GT(index.splitOverfullNodes(1000), 0u);  // many small leaves
    const auto rows = numbered(texts);
    const uint64_t merges = index.mergeUnderfullNodes(1000);
    EXPECT_GT(merges, 0u);
    index.validate();
    for (const auto& query : randomTexts(15, 50)) {
        for (uint32_t k = 0; k <= 3; ++k) {
            EXPECT_EQ(hitsOf(index.searchFuzzy(query, k)), bruteForce(rows, query, k)) << query << " k=" << k;
        }
    }
    // No entry is reachable twice.
    EXPECT_EQ(collectEntries(index.tree()).size(), texts.size());
}

// Three short texts fit in a single leaf, which has no sibling to be merged with.
TEST(HMTMerge, NeedsTwoCandidates) {
    HMTIndex index;
    buildFrom(index, {"alpha", "beta", "gamma"});
    EXPECT_EQ(index.mergeUnderfullNodes(5), 0u);
    index.validate();
}

// The tree is wired by hand and passed to the free functions, so its shape does not depend on what
// a build would choose. Node 0 is the root, 1 and 2 are the leaves, and 3 and 4 are their BK
// nodes.
TEST(HMTRebalance, BKLeavesAreNeitherSplitNorMerged) {
    HMTTree tree;
    for (const char* text : {"root", "a1", "a2", "b1", "b2"}) tree.pool.add(text);
    // A routing root over two BK leaves of one BK node each.
    tree.nodes.resize(5);
    tree.root = 0;
    tree.nodes[0].kind = HMTNodeKind::Routing;
    tree.nodes[0].pivot = 0;
    tree.nodes[0].radius = 4;
    for (uint32_t leaf : {1u, 2u}) {
        tree.nodes[leaf].pivot = leaf == 1 ? 1 : 3;
        tree.nodes[leaf].isBK = 1;
        tree.nodes[leaf].bkRoot = leaf + 2;
        // "root" shares no character with "a1" or "b1", so the edit distance is 4, the length of
        // the longer text. The parent's radius and childDistances must agree with it.
        tree.nodes[leaf].distanceToParent = 4;
        tree.nodes[0].children.push_back(leaf);
        tree.nodes[0].childDistances.push_back(4);
        tree.nodes[leaf + 2].kind = HMTNodeKind::BK;
        tree.nodes[leaf + 2].pivot = leaf == 1 ? 1 : 3;
    }
    tree.entryCount = 2;
    EXPECT_EQ(splitOverfullNodes(tree, 10), 0u);
    // Both leaves have empty entry lists and the same parent, so by size alone they would look
    // like a pair to merge; the isBK flag has to rule them out.
    EXPECT_EQ(mergeUnderfullNodes(tree, 10), 0u);
    EXPECT_EQ(tree.nodes[0].children.size(), 2u);
    EXPECT_TRUE(tree.nodes[1].isBK && tree.nodes[2].isBK);
}
