// String pool, result order, cancellation, bounded edit distance and its cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hmt_test_support.h"

using namespace spreadsheet::services::indexing;

// Adding a text that is already present still makes a new entry. The two calls give different ids,
// and the bytes are stored back to back, so the second "abc" begins at offset 3 rather than
// sharing offset 0.
TEST(StringPool, EveryAddStoresItsOwnCopy) {
    StringPool pool;
    const uint32_t first = pool.add("abc");
    const uint32_t second = pool.add("abc");
    EXPECT_NE(first, second);
    EXPECT_NE(pool.refs()[first].offset, pool.refs()[second].offset);
    EXPECT_EQ(pool.get(second), "abc");
    EXPECT_EQ(pool.data(), "abcabc");
}

TEST(StringPool, ReleasedTemporaryIdIsEmptyAndReused) {
    StringPool pool;
    pool.add("keep");
    // A temporary takes an ordinary id that reads back like any other until the release. After
    // that the id reads as empty, and the next add takes it over, so an id kept across the release
    // may come to name another text.
    const uint32_t temporary = pool.addTemporary("x");
    EXPECT_EQ(pool.get(temporary), "x");
    pool.releaseTemporaries();
    EXPECT_EQ(pool.get(temporary), "");
    EXPECT_EQ(pool.add("y"), temporary);
    EXPECT_EQ(pool.get(temporary), "y");
    // An id one past the last entry, or far beyond it, reads as an empty text instead of failing.
    EXPECT_EQ(pool.get(pool.size()), "");
    EXPECT_EQ(pool.get(12345), "");
}

TEST(StringPool, NormalisesToComposedFormAndKeepsLongTextsWhole) {
    StringPool pool;
    // "e" followed by a combining acute accent composes to U+00E9.
    EXPECT_EQ(pool.get(pool.add("caf" "e\xCC\x81")), "caf\xC3\xA9");
    // 70,000 bytes is more than a 16-bit length can hold, so a narrower length field would show up
    // here as a cut text.
    const std::string longText(70000, 'q');
    const uint32_t id = pool.add(longText);
    EXPECT_EQ(pool.get(id).size(), 70000u);
    // Each of the two entries costs 8 bytes on top of its text. The first text counts 5 bytes, not
    // the 6 passed in, because the composed letter takes two bytes where "e" plus its accent took
    // three.
    EXPECT_EQ(pool.memoryUsage(), 8u * 2 + 5 + 70000);
}

TEST(IndexText, LowerCasesFullyAndComposes) {
    EXPECT_EQ(normalizeIndexText("HeLLo"), "hello");
    EXPECT_EQ(normalizeIndexText("\xC3\x84RGER"), "\xC3\xA4rger");          // ÄRGER
    EXPECT_EQ(normalizeIndexText("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");  // ΣΟ
}

TEST(HMTSearchResult, OrdersByDistanceThenRow) {
    // The second value is the row and the third the distance. Row 20 sorts first despite being the
    // highest row, because its distance is 0; rows 4 and 9 tie at distance 1 and fall back to row
    // order.
    std::vector<HMTSearchResult> results{{0, 9, 1}, {0, 4, 1}, {0, 20, 0}};
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results[0].row, 20u);
    EXPECT_EQ(results[1].row, 4u);
    EXPECT_EQ(results[2].row, 9u);
    EXPECT_EQ(results[1].opCmp(results[2]), -1);
    EXPECT_EQ(results[2].opCmp(results[2]), 0);
}

TEST(CancellationToken, CancelTwiceThenReset) {
    CancellationTokenSource source;
    auto token = source.token();
    EXPECT_FALSE(token->isCancelled());
    // The source and the token it handed out share one state: cancelling either shows on the
    // token, a second cancel changes nothing, and a single reset undoes both.
    source.cancel();
    token->cancel();
    EXPECT_TRUE(token->isCancelled());
    token->reset();
    EXPECT_FALSE(token->isCancelled());
}

struct DistanceCase {
    const char* a;
    const char* b;
    uint32_t bound;
    int expected;
};

TEST(BoundedEditDistance, Table) {
    const DistanceCase cases[] = {
        {"horse", "ros", 3, 3},
        {"horse", "ros", 2, 3},                         // capped at bound + 1
        {"ab", "ba", 3, 1},                             // transposition
        {"ca", "abc", 3, 3},                            // no substring edited twice
        {"stra\xC3\x9F" "e", "strasse", 3, 2},          // code points, not bytes
        {"", "\xC3\xA4\xC3\xB6", 3, 2},                 // empty vs two non-ASCII letters
        {"\xC3\xA4\xC3\xB6\xC3\xBC", "", 1, 2},         // empty side capped
        {"caf\xC3\xA9", "cafe", 3, 1},                  // one non-ASCII substitution
        {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE4\xBA\xAC\xE6\x9D\xB1", 3, 1},  // CJK transposition
        {"abc", "abcdefgh", 3, 4},                      // lengths differ by more than k
        {"abc", "abcdefgh", 5, 5},
        {"same", "same", 0, 0},
        {"kitten", "sitting", 3, 3},
        {"kitten", "sitting", 1, 2},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxzy", 3, 1},  // banded, long
        {"a", "b", 0, 1},
    };
    // Each pair is run in both orders, since the distance must not depend on which text comes
    // first, even where one side is empty or the result is capped.
    for (const DistanceCase& c : cases) {
        EXPECT_EQ(boundedEditDistance(c.a, c.b, c.bound), c.expected) << c.a << " / " << c.b << " k=" << c.bound;
        EXPECT_EQ(boundedEditDistance(c.b, c.a, c.bound), c.expected) << c.b << " / " << c.a << " k=" << c.bound;
    }
}

// Full-table optimal string alignment distance, the reference for the bounded forms.
static int referenceDistance(const std::u32string& a, const std::u32string& b) {
    // Cell d[i][j] holds the distance between the first i characters of a and the first j of b.
    // Row and column 0 stand for an empty prefix, so they simply count insertions or deletions.
    const size_t m = a.size(), n = b.size();
    std::vector<std::vector<int>> d(m + 1, std::vector<int>(n + 1));
    for (size_t i = 0; i <= m; ++i) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= n; ++j) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= m; ++i) {
        for (size_t j = 1; j <= n; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours builds on the cell two back in both texts, so the swapped pair
            // cannot be edited again. That is why "ca" to "abc" costs 3, not 2 by swapping and
            // then inserting between. If all four characters are equal, cost is 0 and the swap
            // adds nothing.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + cost);
            }
        }
    }
    return d[m][n];
}

TEST(BoundedEditDistance, MatchesFullTableOnRandomPairsForEveryBound) {
    const auto texts = hmt_test::randomTexts(400, 7, 0, 14);
    std::u32string left, right;
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        decodeUtf8(texts[i], left);
        decodeUtf8(texts[i + 1], right);
        const int exact = referenceDistance(left, right);
        for (uint32_t k : {0u, 1u, 2u, 3u, 5u, 20u}) {
            // A distance above the bound comes back as bound + 1: an exact distance of 4 reads as
            // 3 for k = 2, but as 4 for k = 5.
            EXPECT_EQ(boundedEditDistance(texts[i], texts[i + 1], k), std::min<int>(exact, k + 1))
                << texts[i] << " / " << texts[i + 1] << " k=" << k;
        }
        // The profile bound never exceeds the distance.
        EXPECT_LE(profileLowerBound(makeStringProfile(texts[i]), makeStringProfile(texts[i + 1])),
                  static_cast<uint32_t>(exact));
    }
}

TEST(DistanceCache, PairsAreSymmetricAndMemoised) {
    StringPool pool;
    for (const char* text : {"zero", "one", "two", "three", "four", "five", "six", "seven"}) pool.add(text);
    DistanceCache cache(10);
    // An id compared with itself is 0 without touching the cache, so the size stays 0.
    EXPECT_EQ(cachedDistance(cache, pool, 3, 3), 0);
    EXPECT_EQ(cache.size(), 0u);
    const uint8_t first = cachedDistance(cache, pool, 3, 7);
    EXPECT_EQ(cache.size(), 1u);
    // Swapping the ids finds the same entry, so the size stays at 1.
    EXPECT_EQ(cachedDistance(cache, pool, 7, 3), first);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(first, boundedTreeDistance("three", "seven", 3));
}

TEST(DistanceCache, EvictsTheLeastRecentlyUsedPair) {
    DistanceCache cache(2);
    const uint64_t a = DistanceCache::pairKey(1, 2), b = DistanceCache::pairKey(3, 4), c = DistanceCache::pairKey(5, 6);
    cache.put(a, 1);
    cache.put(b, 2);
    uint8_t distance = 0;
    // This lookup also counts as a use: it makes a the more recent pair, so adding c to the full
    // cache drops b. Without it, a would be the one to go.
    EXPECT_TRUE(cache.lookup(a, distance));
    EXPECT_EQ(distance, 1);
    cache.put(c, 3);
    EXPECT_TRUE(cache.lookup(a, distance));
    EXPECT_FALSE(cache.lookup(b, distance));
    EXPECT_TRUE(cache.lookup(c, distance));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}
