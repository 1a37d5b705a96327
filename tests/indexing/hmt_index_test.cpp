// The fuzzy index: build shapes, exact and fuzzy search against brute force,
// inserts, removes, cancellation and statistics.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hmt_test_support.h"

using namespace spreadsheet::services::indexing;
using namespace hmt_test;

namespace {

// The multiplier scatters the numbers while the modulus, a prime, keeps them distinct for any
// count up to 100003. Row 1 becomes "item7919", and row 13 wraps around: 13 * 7919 = 102947, which
// leaves "item2944". Tests that look up one text rely on it having exactly one row.
std::vector<std::string> distinctTexts(size_t count) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        std::string text = "item";
        text += std::to_string(i * 7919 % 100003);
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

// With no root to start from, searches have to return nothing and validate() has to accept the
// tree.
TEST(HMTIndexShape, EmptyBuildLeavesAnEmptyIndex) {
    HMTIndex index;
    index.build({});
    EXPECT_EQ(index.tree().root, kHMTNone);
    EXPECT_EQ(index.entryCount(), 0u);
    EXPECT_EQ(index.depth(), 0u);
    EXPECT_TRUE(index.search("anything").empty());
    EXPECT_TRUE(index.searchFuzzy("anything", 3).empty());
    index.validate();
}

TEST(HMTIndexShape, SizesDecideBetweenLeafAndRoutingRoot) {
    struct Case {
        size_t entries;
        HMTNodeKind rootKind;
    };
    // 1000 entries still fit one leaf and one more makes the root route. The last size shows that
    // the rule is not monotonic: a large enough build goes back to a single leaf.
    for (const Case c : {Case{1000, HMTNodeKind::Leaf}, Case{1001, HMTNodeKind::Routing},
                         Case{60000, HMTNodeKind::Leaf}}) {
        HMTIndex index;
        buildFrom(index, distinctTexts(c.entries));
        const HMTTree& tree = index.tree();
        // Asserted rather than expected, because kHMTNone is no valid position in tree.nodes and
        // the next line indexes with the root.
        ASSERT_NE(tree.root, kHMTNone);
        const HMTNode& root = tree.nodes[tree.root];
        EXPECT_EQ(root.kind, c.rootKind) << c.entries;
        if (c.rootKind == HMTNodeKind::Leaf) {
            EXPECT_EQ(root.entries.size(), c.entries);
            EXPECT_EQ(tree.nodes.size(), 1u);
        } else {
            // Branching factor 2: at most two buckets.
            EXPECT_GE(root.children.size(), 1u);
            EXPECT_LE(root.children.size(), 2u);
        }
        EXPECT_EQ(index.entryCount(), c.entries);
        index.validate();
        EXPECT_EQ(hitsOf(index.search("item7919")), (Hits{{1, 0}})) << c.entries;
    }
}

// 1500 entries are too many for a small leaf, yet equal texts are all at distance 0 from each
// other, so no split by distance can separate them and the root gets one child instead of two. The
// upper-case query still finds every row because case is folded.
TEST(HMTIndexShape, IdenticalTextsChainSingleChildrenUpToTheDepthLimit) {
    HMTIndex index;
    buildFrom(index, std::vector<std::string>(1500, "same"));
    index.validate();
    EXPECT_EQ(index.tree().nodes[index.tree().root].children.size(), 1u);
    EXPECT_EQ(index.search("SAME").size(), 1500u);
}

TEST(HMTIndexSearch, FindsNeighboursWithinTheDistance) {
    HMTIndex index;
    buildFrom(index, {"hello", "help", "world"});
    // "helo" becomes "hello" by one insertion and "help" by one substitution, so both lie at
    // distance 1; "world" is out of reach.
    EXPECT_EQ(hitsOf(index.searchFuzzy("helo", 1)), (Hits{{0, 1}, {1, 1}}));
    EXPECT_EQ(hitsOf(index.search("Hello")), (Hits{{0, 0}}));
    EXPECT_TRUE(index.search("helo").empty());
    const auto sorted = index.searchFuzzy("hello", 3);
    // Results order by distance before row, so the exact match at distance 0 has to come first,
    // ahead of "help" at distance 2.
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    EXPECT_EQ(sorted.front().row, 0u);
}

TEST(HMTIndexSearch, EqualsBruteForceOnRandomDataForEachDistance) {
    const auto texts = randomTexts(12000, 11);
    for (bool parallel : {true, false}) {
        HMTConfig config;
        config.parallelSearch = parallel;
        HMTIndex index(config);
        buildFrom(index, texts);
        index.validate();
        const KindCount kinds = countKinds(index.tree());
        // The data reaches every kind of node, so every search path is exercised.
        ASSERT_GT(kinds.routing, 0u);
        ASSERT_GT(kinds.bkLeaves, 0u);
        // Strictly more leaves than BK leaves means that plain leaves exist as well.
        ASSERT_GT(kinds.leaves, kinds.bkLeaves);
        const auto queries = randomTexts(25, 99, 2, 8);
        const auto rows = numbered(texts);
        for (const std::string& query : queries) {
            for (uint32_t k = 0; k <= 4; ++k) {
                EXPECT_EQ(hitsOf(index.searchFuzzy(query, k)), bruteForce(rows, query, k)) << query << " k=" << k;
            }
            EXPECT_EQ(hitsOf(index.search(query)), bruteForce(rows, query, 0)) << query;
        }
    }
}

// The bounds include values that turn negative when cast to int and one where k + 1 wraps to 0, so
// the cap has to apply before any such arithmetic. The query reaches the 200-letter text by 200
// insertions, while the text of 400 b's needs 400 substitutions.
TEST(HMTIndexSearch, BoundsAboveTheDistanceCapCountAsTheCap) {
    HMTIndex index;
    buildFrom(index, {std::string(400, 'b'), std::string(200, 'a'), "hello"});
    const std::string query(400, 'a');
    for (uint32_t k : {254u, 255u, 300u, 0x80000000u, 0xFFFFFFFFu}) {
        // 400 apart: beyond any bound; 200 apart: within the cap; "hello": 396 apart.
        EXPECT_EQ(hitsOf(index.searchFuzzy(query, k)), (Hits{{1, 200}})) << k;
    }
    EXPECT_EQ(hitsOf(index.searchFuzzy("help", 0xFFFFFFFFu)), (Hits{{1, 200}, {2, 2}}));
}

TEST(HMTIndexSearch, DuplicateTextsKeepEveryRowInBKLeaves) {
    // Many copies of few texts: leaves are small and tight and become BK trees.
    auto texts = randomTexts(3000, 5, 4, 5);
    // The copy is needed because a vector must not be given its own range to insert: growing it
    // could invalidate the iterators being read. Afterwards row i and row i + 3000 hold the same
    // text.
    const std::vector<std::string> copies = texts;
    texts.insert(texts.end(), copies.begin(), copies.end());
    HMTIndex index;
    buildFrom(index, texts);
    ASSERT_GT(countKinds(index.tree()).bkLeaves, 0u);
    const auto rows = numbered(texts);
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(hitsOf(index.search(texts[i])), bruteForce(rows, texts[i], 0));
        EXPECT_EQ(hitsOf(index.searchFuzzy(texts[i], 1)), bruteForce(rows, texts[i], 1));
    }
}

TEST(HMTIndexUpdate, InsertsAndRemovesShowInSearches) {
    auto texts = randomTexts(6000, 21);
    HMTIndex index;
    buildFrom(index, texts);
    auto rows = numbered(texts);

    // Inserts land in plain and BK leaves alike and widen the radii on their way.
    const auto added = randomTexts(600, 22, 2, 9);
    for (size_t i = 0; i < added.size(); ++i) {
        // Rows from 100000 on cannot collide with the built rows 0 to 5999, so a hit shows which
        // of the two groups it came from.
        index.insert(added[i], 100000 + i);
        rows.emplace_back(100000 + i, added[i]);
    }
    index.validate();
    EXPECT_EQ(index.entryCount(), rows.size());

    // Remove a mix of built and inserted texts.
    std::vector<std::string> removed;
    for (size_t i = 0; i < 60; ++i) removed.push_back(i % 2 ? texts[i * 50] : added[i * 5]);
    for (const std::string& text : removed) {
        const auto before = rows.size();
        // A remove takes out every row whose normalized text matches, built or inserted, so the
        // model drops the same rows and their number is the expected return value. A text listed
        // twice gives 0 the second time on both sides.
        std::erase_if(rows, [&](const auto& row) { return normalizeIndexText(row.second) == normalizeIndexText(text); });
        EXPECT_EQ(index.remove(text), before - rows.size()) << text;
    }
    EXPECT_EQ(index.remove("not in the index"), 0u);
    EXPECT_EQ(index.entryCount(), rows.size());
    index.validate();

    for (const std::string& query : removed) EXPECT_TRUE(index.search(query).empty()) << query;
    for (const std::string& query : randomTexts(20, 23, 3, 7)) {
        for (uint32_t k = 0; k <= 3; ++k) {
            EXPECT_EQ(hitsOf(index.searchFuzzy(query, k)), bruteForce(rows, query, k)) << query << " k=" << k;
        }
    }
}

TEST(HMTIndexUpdate, InsertIntoEmptyAndRemoveEverything) {
    HMTIndex index;
    index.insert("Alpha", 4);
    index.insert("alpha", 9);
    EXPECT_EQ(hitsOf(index.search("ALPHA")), (Hits{{4, 0}, {9, 0}}));
    EXPECT_EQ(index.changesSinceRebalance(), 2u);
    EXPECT_EQ(index.remove("alpha"), 2u);
    EXPECT_EQ(index.entryCount(), 0u);
    EXPECT_TRUE(index.searchFuzzy("alpha", 2).empty());
    // An index emptied by removes has to take inserts again; "betas" is one deletion away from
    // "beta".
    index.insert("beta", 1);
    EXPECT_EQ(hitsOf(index.searchFuzzy("betas", 1)), (Hits{{1, 1}}));
}

TEST(HMTIndexCancel, CancelledBuildThrowsAndSearchesStop) {
    HMTIndex index;
    buildFrom(index, distinctTexts(2000));
    // Cancellation stays set until resetCancellation(): searches then return nothing, while a
    // build throws and leaves no tree, not even the earlier one of 2000 entries.
    index.cancel();
    EXPECT_TRUE(index.searchFuzzy("item1", 2).empty());
    // String ids 0 and 1 are still in the pool from the first build, so the same entries serve
    // both the cancelled build and the one after the reset.
    std::vector<HMTEntry> entries{{0, 0}, {1, 1}};
    EXPECT_THROW(index.build(entries), OperationCancelledException);
    EXPECT_EQ(index.tree().root, kHMTNone);
    index.resetCancellation();
    index.build(entries);
    EXPECT_EQ(index.entryCount(), 2u);
}

TEST(HMTIndexBuild, ReportsPhasesAndRefusesUnknownStrings) {
    HMTIndex index;
    std::vector<HMTEntry> entries;
    for (uint64_t i = 0; i < 2500; ++i) {
        entries.push_back({index.stringPool().add(std::string("t").append(std::to_string(i))), i});
    }
    std::vector<HMTBuildProgress> reports;
    // The callback appends without a lock, so this relies on build() reporting from one thread at
    // a time.
    index.build(entries, [&](const HMTBuildProgress& p) { reports.push_back(p); });
    std::vector<std::pair<int, uint64_t>> seen;
    for (const auto& p : reports) seen.emplace_back(p.phase, p.done);
    // Phase 0 reports at the first entry and every 1000 after it, then once more at the total: 1,
    // 1001, 2001, 2500. No report carries phase 3.
    const std::vector<std::pair<int, uint64_t>> expected{{0, 1}, {0, 1001}, {0, 2001}, {0, 2500},
                                                         {1, 0}, {2, 0},    {4, 2500}};
    EXPECT_EQ(seen, expected);
    // The pool holds 2500 strings, so id 999999 names none of them.
    EXPECT_THROW(index.build({{999999, 0}}), HMTException);
}

TEST(HMTIndexStats, ReportsNodesEntriesAndCounters) {
    HMTIndex index;
    buildFrom(index, {"one", "two", "three"});
    const std::string stats = index.getStats();
    EXPECT_NE(stats.find("Total nodes: 1\n  - M-tree internal: 0\n  - M-tree leaf: 1\n  - BK nodes: 0\n"
                         "  Total entries: 3\n"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("Changes since rebalance: 0 / 1000"), std::string::npos) << stats;
    // Pool: 3 ids x 8 + 11 bytes; one node of 48; three plain entries of 16.
    EXPECT_EQ(index.memoryUsage(), 24u + 11 + 48 + 48);
    // Depth counts levels of nodes: a lone root leaf is 1, an empty index 0.
    EXPECT_EQ(index.depth(), 1u);
}

TEST(HMTIndexConcurrency, ParallelReadersAgreeWithEachOther) {
    const auto texts = randomTexts(8000, 31);
    HMTIndex index;
    buildFrom(index, texts);
    const auto queries = randomTexts(8, 32);
    std::vector<Hits> expected;
    // The answers are taken before any reader starts, so they come from searches that ran alone.
    for (const auto& q : queries) expected.push_back(hitsOf(index.searchFuzzy(q, 2)));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (size_t i = 0; i < queries.size(); ++i) {
                // Readers only count differences, in an atomic since four threads share it; the
                // check itself waits until all have joined.
                if (hitsOf(index.searchFuzzy(queries[i], 2)) != expected[i]) ++mismatches;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(HMTIndexSearch, LargeLeafScannedInChunksEqualsBruteForce) {
    // Above 50,000 entries the root is one leaf; past two chunks it is scanned in parallel.
    auto texts = randomTexts(140000, 71, 3, 9);
    // The literal is split because a hex escape takes in every hex digit that follows, and the C
    // of "COLE" is one. Being the last row, it also tests the end of the final chunk.
    texts[139999] = "\xC3\x89" "COLE";  // upper-case non-ASCII, lower-cased on the way in
    HMTIndex index;
    buildFrom(index, texts);
    ASSERT_EQ(index.tree().nodes.size(), 1u);
    const auto rows = numbered(texts);
    auto queries = randomTexts(4, 72, 3, 8);
    queries.push_back("\xC3\xA9" "coles");
    for (const auto& query : queries) {
        for (uint32_t k = 0; k <= 3; ++k) {
            EXPECT_EQ(hitsOf(index.searchFuzzy(query, k)), bruteForce(rows, query, k)) << query << " k=" << k;
        }
    }
    // hitsOf orders by row, so the highest row must come last; dropping the final s costs the
    // distance of 1.
    EXPECT_EQ(hitsOf(index.searchFuzzy("\xC3\xA9" "coles", 1)).back(), (std::pair<uint64_t, int>{139999, 1}));
}
