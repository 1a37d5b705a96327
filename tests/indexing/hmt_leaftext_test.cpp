// Large leaves searched through their sorted distinct texts: every distance found
// equals the edit distance, from any starting text, and name columns (short,
// similar, repeated texts) search exactly like a brute-force scan through builds,
// inserts and removes.

#include <gtest/gtest.h>

#include "hmt_test_support.h"
#include "spreadsheet/services/indexing/hmt_leaftext.h"

using namespace spreadsheet::services::indexing;
using namespace hmt_test;

namespace {

// A name column: a few common names and random one- or two-letter variants of
// them, drawn with very uneven frequencies, in mixed case.
std::vector<std::string> nameColumn(size_t rows, uint32_t seed) {
    static const std::vector<std::string> common{
        "james", "mary",   "john",    "jon",    "joan",  "robert",  "roberta", "michael", "michelle", "linda",
        "lisa",  "elisa",  "anna",    "ann",    "anne",  "hannah",  "sarah",   "sara",    "karen",    "caren",
        "emma",  "emily",  "emilie",  "daniel", "danielle", "ole", "\xC3\xA9lise", "zo\xC3\xAB", "li", "jo"};
    std::mt19937 random(seed);
    std::vector<std::string> distinct = common;
    while (distinct.size() < 1500) {
        std::string name = distinct[std::uniform_int_distribution<size_t>(0, common.size() - 1)(random)];
        for (int edits = std::uniform_int_distribution<int>(1, 2)(random); edits > 0 && name.size() > 1; --edits) {
            const size_t at = std::uniform_int_distribution<size_t>(0, name.size() - 1)(random);
            const char letter = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 7)(random));
            switch (std::uniform_int_distribution<int>(0, 2)(random)) {
                case 0: name[at] = letter; break;
                case 1: name.insert(at, 1, letter); break;
                default: name += letter; break;
            }
        }
        distinct.push_back(name);
    }
    std::vector<double> weights;
    for (size_t i = 0; i < distinct.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<size_t> draw(weights.begin(), weights.end());
    std::vector<std::string> column;
    for (size_t i = 0; i < rows; ++i) {
        std::string name = distinct[draw(random)];
        if (i % 3 == 0 && !name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
        column.push_back(std::move(name));
    }
    return column;
}

// (position, distance) pairs, ascending.
std::vector<std::pair<uint32_t, int>> sortedMatches(const std::vector<LeafTextIndex::Match>& matches) {
    std::vector<std::pair<uint32_t, int>> out;
    for (const auto& match : matches) out.emplace_back(match.position, match.distance);
    std::sort(out.begin(), out.end());
    return out;
}

// Compares every query at distances 0..4 with brute force in each index; one
// distance with bound 4 per row gives the brute-force answer of every bound.
void expectSameAsBruteForce(const std::vector<HMTIndex*>& indexes,
                            const std::vector<std::pair<uint64_t, std::string>>& rows,
                            const std::vector<std::string>& queries, const char* stage) {
    std::vector<std::string> stored;
    for (const auto& row : rows) stored.push_back(normalizeIndexText(row.second));
    for (const std::string& query : queries) {
        const std::string normalized = normalizeIndexText(query);
        std::vector<int> distances;
        for (const std::string& text : stored) distances.push_back(boundedEditDistance(normalized, text, 4));
        for (uint32_t k = 0; k <= 4; ++k) {
            Hits expected;
            for (size_t i = 0; i < rows.size(); ++i) {
                if (distances[i] <= static_cast<int>(k)) expected.emplace_back(rows[i].first, distances[i]);
            }
            std::sort(expected.begin(), expected.end());
            for (HMTIndex* index : indexes) {
                const auto results = index->searchFuzzy(query, k);
                EXPECT_EQ(hitsOf(results), expected)
                    << stage << ": " << query << " k=" << k << " parallel=" << index->tree().config.parallelSearch;
                // Ordered by distance, then row.
                EXPECT_TRUE(std::is_sorted(results.begin(), results.end())) << stage << ": " << query << " k=" << k;
            }
        }
    }
}

}  // namespace

TEST(LeafTextIndex, DistancesEqualTheEditDistanceFromAnyStartingText) {
    // Neighbours in sorted order share prefixes of every length, across the points
    // where a text is stored whole; duplicates, the empty text, non-ASCII, invalid
    // bytes (each decodes to U+FFFD) and texts far longer than any query included.
    auto texts = randomTexts(1500, 31, 0, 9);
    const auto abc = randomTexts(300, 32, 6, 14);
    texts.insert(texts.end(), abc.begin(), abc.end());
    for (const char* extra : {"", "", "abcabcabc", "abcabcabd", "\xFF", "\xFE\xFF", "a\xFF" "b", "\xEF\xBF\xBD",
                              "\xC3\xA9\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87",
                              "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}) {
        texts.push_back(extra);
    }
    StringPool pool;
    std::vector<HMTEntry> entries;
    for (size_t i = 0; i < texts.size(); ++i) entries.push_back(HMTEntry{pool.add(texts[i]), i});
    entries.push_back(HMTEntry{kHMTNone - 1, texts.size()});  // an unknown id reads as the empty text
    const auto index = LeafTextIndex::build(pool, entries);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->coveredEntries(), entries.size());
    ASSERT_GT(index->textCount(), 2 * LeafTextIndex::kRestartInterval);
    ASSERT_LT(index->textCount(), entries.size());  // duplicates share one text

    auto queries = randomTexts(12, 33, 0, 8);
    for (const char* extra : {"", "abcabcab", "\xFF", "\xC3\xA9", "bbbbbbbb"}) queries.push_back(extra);
    std::u32string decoded;
    for (const std::string& query : queries) {
        decodeUtf8(query, decoded);
        for (uint32_t k : {0u, 1u, 2u, 3u, 6u}) {
            std::vector<std::pair<uint32_t, int>> expected;
            for (size_t i = 0; i < entries.size(); ++i) {
                const int d = boundedEditDistance(query, pool.get(entries[i].stringId), k);
                if (d <= static_cast<int>(k)) expected.emplace_back(static_cast<uint32_t>(i), d);
            }
            std::vector<LeafTextIndex::Match> whole;
            index->search(decoded, k, 0, index->textCount(), whole);
            EXPECT_EQ(sortedMatches(whole), expected) << query << " k=" << k;

            // Ranges starting anywhere (not only where a text is stored whole) add up
            // to the same matches, searched last to first so that no range follows
            // the one before it.
            std::vector<LeafTextIndex::Match> pieces;
            const size_t cuts[] = {0, 1, 63, 64, 65, 200, 701, index->textCount()};
            for (size_t c = std::size(cuts) - 1; c-- > 0;) index->search(decoded, k, cuts[c], cuts[c + 1], pieces);
            EXPECT_EQ(sortedMatches(pieces), expected) << query << " k=" << k << " in pieces";
        }
    }
    EXPECT_TRUE(LeafTextIndex::canSearch(100, 3));
    EXPECT_FALSE(LeafTextIndex::canSearch(20000, 254));
}

TEST(LeafTextIndex, APrefixTooFarForOneLengthStaysOpenForTheNext) {
    // "zzz" is the last text of length 3, "zzzab" the first of length 5: "zzz" is out
    // of reach of "zzzab" at distance 1 from its first row on, "zzzab" itself is not.
    StringPool pool;
    std::vector<HMTEntry> entries;
    for (const char* text : {"zzzab", "zzz", "abc", "zzzax"}) {
        entries.push_back(HMTEntry{pool.add(text), entries.size()});
    }
    const auto index = LeafTextIndex::build(pool, entries);
    std::vector<LeafTextIndex::Match> matches;
    index->search(U"zzzab", 1, 0, index->textCount(), matches);
    EXPECT_EQ(sortedMatches(matches), (std::vector<std::pair<uint32_t, int>>{{0, 0}, {3, 1}}));
    // Only lengths 4 to 6 can lie within 1 of a 5-letter query.
    const auto [first, end] = index->textsOfLengths(4, 6);
    EXPECT_EQ(end - first, 2u);
}

TEST(LeafTextIndex, RemapFollowsRemovedEntries) {
    StringPool pool;
    std::vector<HMTEntry> entries;
    for (const char* text : {"anna", "ann", "anna", "bob", "anna", "ann"}) {
        entries.push_back(HMTEntry{pool.add(text), entries.size()});
    }
    auto index = LeafTextIndex::build(pool, entries);
    // Entries 0 and 3 go, the rest close up.
    index->remap({LeafTextIndex::kRemoved, 0, 1, LeafTextIndex::kRemoved, 2, 3}, 4);
    EXPECT_EQ(index->coveredEntries(), 4u);
    std::vector<LeafTextIndex::Match> matches;
    index->search(U"anna", 1, 0, index->textCount(), matches);
    EXPECT_EQ(sortedMatches(matches), (std::vector<std::pair<uint32_t, int>>{{0, 1}, {1, 0}, {2, 0}, {3, 1}}));
    matches.clear();
    index->search(U"bob", 0, 0, index->textCount(), matches);
    EXPECT_TRUE(matches.empty());
}

TEST(HMTNameColumn, SearchesEqualBruteForceThroughInsertsAndRemoves) {
    // 52,000 rows make one leaf searched through its texts; 40,000 rows make the
    // routing chain that real names build, ending in a large leaf.
    for (size_t size : {52000u, 40000u}) {
        auto names = nameColumn(size, 41 + static_cast<uint32_t>(size));
        names[7] = "unique";
        HMTConfig sequentialConfig;
        sequentialConfig.parallelSearch = false;
        HMTIndex sequential(sequentialConfig);
        HMTIndex parallel;
        const std::vector<HMTIndex*> indexes{&sequential, &parallel};
        for (HMTIndex* index : indexes) buildFrom(*index, names);
        size_t indexedLeaves = 0;
        for (const HMTNode& node : sequential.tree().nodes) indexedLeaves += node.textIndex ? 1 : 0;
        ASSERT_GT(indexedLeaves, 0u) << size;
        if (size > 50000) {
            ASSERT_EQ(sequential.tree().nodes.size(), 1u);
        }

        auto rows = numbered(names);
        std::vector<std::string> queries{"jmaes", "Mary", "mihcael", "an", "", "danniele", "\xC3\x89lise", "jamie"};
        for (size_t i = 0; i < 4; ++i) queries.push_back(names[i * 997] + "x");
        expectSameAsBruteForce(indexes, rows, queries, "built");
        // Exact searches keep the leaf's order: rows ascending in a single leaf.
        if (size > 50000) {
            const auto exact = parallel.search("anna");
            ASSERT_FALSE(exact.empty());
            EXPECT_TRUE(std::is_sorted(exact.begin(), exact.end(),
                                       [](const auto& a, const auto& b) { return a.row < b.row; }));
        }

        // Inserted rows land after the indexed part, which is made again over them
        // once they are many; removed texts leave it.
        const size_t inserts = size > 50000 ? 4100 : 300;
        for (size_t i = 0; i < inserts; ++i) {
            const std::string text = i % 2 ? names[i] + "e" : "jamie";
            for (HMTIndex* index : indexes) index->insert(text, 900000 + i);
            rows.emplace_back(900000 + i, text);
        }
        if (size > 50000) {
            const HMTNode& root = sequential.tree().nodes[sequential.tree().root];
            ASSERT_TRUE(root.textIndex);
            EXPECT_GT(root.textIndex->coveredEntries(), names.size());
            EXPECT_LT(root.textIndex->coveredEntries(), root.entries.size());
        }
        auto removeText = [&](const std::string& text) {
            const std::string normalized = normalizeIndexText(text);
            const auto before = rows.size();
            std::erase_if(rows, [&](const auto& row) { return normalizeIndexText(row.second) == normalized; });
            for (HMTIndex* index : indexes) EXPECT_EQ(index->remove(text), before - rows.size()) << text;
        };
        // One built row goes: the inserted rows move down across the end of the
        // indexed part.
        removeText("unique");
        expectSameAsBruteForce(indexes, rows, queries, "inserted, one removed");
        for (const std::string& text : std::vector<std::string>{"mary", "lisa", "jamie", names[5]}) removeText(text);
        for (HMTIndex* index : indexes) index->validate();
        expectSameAsBruteForce(indexes, rows, queries, "updated");
    }
}

TEST(HMTNameColumn, QueriesTooLongForTheTableAreScanned) {
    // Past two chunks of entries the scan runs in parallel.
    auto names = nameColumn(70000, 7);
    names.push_back(std::string(9900, 'a'));
    HMTIndex index;
    buildFrom(index, names);
    ASSERT_TRUE(index.tree().nodes[index.tree().root].textIndex);
    const std::string query(10000, 'a');
    ASSERT_FALSE(LeafTextIndex::canSearch(query.size(), 254));
    EXPECT_EQ(hitsOf(index.searchFuzzy(query, 254)), (Hits{{70000, 100}}));
    EXPECT_EQ(hitsOf(index.searchFuzzy(query, 120)), (Hits{{70000, 100}}));  // through the table
}
