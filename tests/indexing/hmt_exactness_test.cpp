// Searches find exactly what a brute-force edit-distance scan finds, also on data
// where the edit distance breaks the triangle inequality: the trees are built and
// pruned with the tree distance, a metric never above it.

#include <gtest/gtest.h>

#include <map>

#include "hmt_test_support.h"
#include "spreadsheet/services/indexing/hmt_bktree.h"

using namespace spreadsheet::services::indexing;
using namespace hmt_test;

namespace {

// Full-table unrestricted transposition distance (characters may be swapped and
// then separated by further edits), the reference for the bounded tree distance.
int referenceTreeDistance(const std::u32string& a, const std::u32string& b) {
    const size_t m = a.size(), n = b.size();
    const int large = static_cast<int>(m + n + 1);
    std::vector<std::vector<int>> d(m + 2, std::vector<int>(n + 2, 0));
    d[0][0] = large;
    for (size_t i = 0; i <= m; ++i) {
        d[i + 1][0] = large;
        d[i + 1][1] = static_cast<int>(i);
    }
    for (size_t j = 0; j <= n; ++j) {
        d[0][j + 1] = large;
        d[1][j + 1] = static_cast<int>(j);
    }
    std::map<char32_t, size_t> lastRow;
    for (size_t i = 1; i <= m; ++i) {
        size_t lastColumn = 0;
        for (size_t j = 1; j <= n; ++j) {
            const size_t i1 = lastRow.count(b[j - 1]) ? lastRow[b[j - 1]] : 0;
            const size_t j1 = lastColumn;
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            if (cost == 0) lastColumn = j;
            d[i + 1][j + 1] = std::min({d[i][j] + cost, d[i + 1][j] + 1, d[i][j + 1] + 1,
                                        d[i1][j1] + static_cast<int>(i - i1 - 1) + 1 + static_cast<int>(j - j1 - 1)});
        }
        lastRow[a[i - 1]] = i;
    }
    return d[m + 1][n + 1];
}

// Random texts over {a, b, c}: short texts over three letters differ in the two
// distances often.
std::vector<std::string> abcTexts(size_t count, uint32_t seed, int minLength, int maxLength) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(minLength, maxLength);
    std::uniform_int_distribution<int> letter(0, 2);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += static_cast<char>('a' + letter(random));
        texts.push_back(text);
    }
    return texts;
}

// Compares every query at distances 0..3 with brute force, in every index given;
// returns the mismatches.
int mismatches(const std::vector<HMTIndex*>& indexes, const std::vector<std::pair<uint64_t, std::string>>& rows,
               const std::vector<std::string>& queries) {
    int wrong = 0;
    for (const std::string& query : queries) {
        for (uint32_t k = 0; k <= 3; ++k) {
            const Hits expected = bruteForce(rows, query, k);
            for (HMTIndex* index : indexes) {
                const Hits found = hitsOf(index->searchFuzzy(query, k));
                if (found == expected) continue;
                ++wrong;
                ADD_FAILURE() << query << " k=" << k << " parallel=" << index->tree().config.parallelSearch << ": "
                              << found.size() << " found, " << expected.size() << " expected";
            }
        }
    }
    return wrong;
}

}  // namespace

TEST(TreeDistance, IsAMetricBelowTheEditDistance) {
    struct Case {
        const char* a;
        const char* b;
        int edit;
        int tree;
    };
    const Case cases[] = {
        {"ca", "abc", 3, 2},  // swap, then insert between the swapped letters
        {"ca", "ac", 1, 1},
        {"ac", "abc", 1, 1},
        {"abcdef", "badcfe", 3, 3},
        {"\xC3\xA9x", "xy\xC3\xA9", 3, 2},  // the same over non-ASCII code points
        {"", "ab", 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(boundedEditDistance(c.a, c.b, 3), c.edit) << c.a << " / " << c.b;
        EXPECT_EQ(boundedTreeDistance(c.a, c.b, 3), c.tree) << c.a << " / " << c.b;
        EXPECT_EQ(boundedTreeDistance(c.b, c.a, 3), c.tree) << c.b << " / " << c.a;
    }

    // Random texts: the bounded form equals the full table at every bound, never
    // exceeds the edit distance, and triples obey the triangle inequality.
    auto texts = abcTexts(300, 3, 0, 9);
    const auto mixed = randomTexts(300, 4, 0, 12);
    texts.insert(texts.end(), mixed.begin(), mixed.end());
    std::u32string left, right;
    int differing = 0;
    for (size_t i = 0; i + 2 < texts.size(); i += 3) {
        const std::string& a = texts[i];
        const std::string& b = texts[i + 1];
        const std::string& c = texts[i + 2];
        decodeUtf8(a, left);
        decodeUtf8(b, right);
        const int exact = referenceTreeDistance(left, right);
        for (uint32_t k : {0u, 1u, 2u, 3u, 5u, 20u}) {
            EXPECT_EQ(boundedTreeDistance(a, b, k), std::min<int>(exact, k + 1)) << a << " / " << b << " k=" << k;
        }
        EXPECT_LE(exact, boundedEditDistance(a, b, 20)) << a << " / " << b;
        differing += exact != boundedEditDistance(a, b, 20) ? 1 : 0;
        EXPECT_LE(boundedTreeDistance(a, c, 20), boundedTreeDistance(a, b, 20) + boundedTreeDistance(b, c, 20))
            << a << " / " << b << " / " << c;
    }
    EXPECT_GT(differing, 0);  // the data does reach the case where the two differ
}

TEST(TreeDistance, TheCacheHoldsTreeDistances) {
    StringPool pool;
    const uint32_t ca = pool.add("ca"), abc = pool.add("abc");
    DistanceCache cache(10);
    EXPECT_EQ(cachedDistance(cache, pool, ca, abc), 2);
    EXPECT_EQ(cachedDistance(cache, pool, abc, ca), 2);
    const QueryText query("ca");
    EXPECT_EQ(query.distanceTo(pool, abc, 3), 3);
    EXPECT_EQ(query.treeDistanceTo(pool, abc, 3), 2);
}

TEST(HMTExactness, BKTreeReachesAMatchBehindAnEdgeTheEditDistanceWouldSkip) {
    HMTTree tree;
    const uint32_t ca = tree.pool.add("ca"), abc = tree.pool.add("abc");
    uint32_t root = bkInsert(tree, kHMTNone, ca, 0);
    root = bkInsert(tree, root, abc, 1);
    std::vector<HMTSearchResult> results;
    bkSearch(tree, root, QueryText("ac"), 1, nullptr, results);
    EXPECT_EQ(hitsOf(results), (Hits{{0, 1}, {1, 1}}));
    // Results report the edit distance, not the tree distance.
    results.clear();
    bkSearch(tree, root, QueryText("ca"), 3, nullptr, results);
    EXPECT_EQ(hitsOf(results), (Hits{{0, 0}, {1, 3}}));
}

TEST(HMTExactness, ShortTextsOverThreeLettersEqualBruteForceThroughUpdates) {
    const auto texts = abcTexts(20000, 7, 3, 9);
    const auto queries = abcTexts(40, 8, 2, 9);
    HMTConfig sequentialConfig;
    sequentialConfig.parallelSearch = false;
    HMTConfig parallelConfig;
    parallelConfig.parallelMinChildren = 2;
    HMTIndex sequential(sequentialConfig);
    HMTIndex parallel(parallelConfig);
    const std::vector<HMTIndex*> indexes{&sequential, &parallel};
    for (HMTIndex* index : indexes) buildFrom(*index, texts);
    auto rows = numbered(texts);
    const KindCount kinds = countKinds(sequential.tree());
    ASSERT_GT(kinds.routing, 0u);
    ASSERT_GT(kinds.bkLeaves, 0u);
    ASSERT_GT(kinds.leaves, kinds.bkLeaves);
    EXPECT_EQ(mismatches(indexes, rows, queries), 0) << "built";

    // Inserts (below the rebalance threshold) and removes.
    const auto added = abcTexts(1500, 9, 2, 10);
    for (size_t i = 0; i < added.size(); ++i) {
        for (HMTIndex* index : indexes) index->insert(added[i], 100000 + i);
        rows.emplace_back(100000 + i, added[i]);
    }
    for (size_t i = 0; i < 30; ++i) {
        const std::string& text = i % 2 ? texts[i * 97] : added[i * 13];
        std::erase_if(rows, [&](const auto& row) { return row.second == text; });
        for (HMTIndex* index : indexes) index->remove(text);
    }
    for (HMTIndex* index : indexes) {
        index->validate();
        EXPECT_EQ(index->entryCount(), rows.size());
    }
    EXPECT_EQ(mismatches(indexes, rows, queries), 0) << "updated";

    // Splits and merges, then a full rebuild.
    for (HMTIndex* index : indexes) {
        EXPECT_GT(index->splitOverfullNodes(2000), 0u);
        EXPECT_GT(index->mergeUnderfullNodes(2000), 0u);
        index->validate();
    }
    EXPECT_EQ(mismatches(indexes, rows, queries), 0) << "split and merged";
    for (HMTIndex* index : indexes) index->rebuild();
    EXPECT_EQ(mismatches(indexes, rows, queries), 0) << "rebuilt";
}
