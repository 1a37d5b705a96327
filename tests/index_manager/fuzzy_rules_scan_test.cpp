// A fuzzy search through the manager keeps exactly the cells a plain scan of
// the column keeps with the same rules: the distance limit by the query's
// length in bytes, a common run of characters of half the query, exact matches
// only at distance 0, and the order by distance, then row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "manager_fixture.h"
#include "spreadsheet/services/indexing/hmt_distance.h"

using namespace manager_test;

namespace {

// Row-by-row dynamic programming: current[j] is the length of the common run that ends at a[i - 1]
// and b[j - 1], one more than the diagonal neighbour, or 0 on a mismatch. Column 0 stays 0 in both
// rows, so a run can start at the first character. "abcd" and "xbcy" share "bc" and give 2.
size_t longestCommonRun(const std::u32string& a, const std::u32string& b) {
    size_t best = 0;
    std::vector<size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : 0;
            best = std::max(best, current[j]);
        }
        std::swap(previous, current);
    }
    return best;
}

// The outer loop runs over the distance and the inner one over the rows, so the hits come out by
// distance, then row, without a sort. A row has one distance and is kept at most once.
std::vector<FuzzySearchResult> scanWithRules(const std::vector<std::string>& column, const std::string& query,
                                             int32_t maxDistance) {
    const std::string q = normalizeIndexText(query);
    std::u32string queryPoints, textPoints;
    decodeUtf8(q, queryPoints);
    const int32_t asked = std::clamp(maxDistance, 0, 3);
    const size_t length = q.size();
    // Lengths are bytes of the normalized query: 5 allows 1, 7 allows 2, and 8 allows 3, as 0.3 *
    // 8 = 2.4 rounds up. Longer queries get a higher limit here, but asked is at most 3 and caps
    // it below.
    const int32_t limit = length < 6 ? 1 : length < 8 ? 2 : std::max(1, static_cast<int32_t>(std::ceil(0.3 * length)));
    const int32_t effective = asked == 0 ? 0 : std::min(asked, limit);
    // Half the bytes, rounded up, is compared with a run counted in characters: 7 ASCII letters
    // need a run of 4, while three two-byte letters make 6 bytes and need all 3.
    const size_t minimumRun = asked == 0 ? 0 : std::max<size_t>(1, (length + 1) / 2);
    std::vector<FuzzySearchResult> kept;
    for (int32_t d = 0; d <= effective; ++d) {
        for (size_t row = 0; row < column.size(); ++row) {
            if (column[row].empty()) continue;
            const std::string text = normalizeIndexText(column[row]);
            if (boundedEditDistance(q, text, static_cast<uint32_t>(asked)) != d) continue;
            decodeUtf8(text, textPoints);
            if (longestCommonRun(textPoints, queryPoints) < minimumRun) continue;
            kept.push_back({row, d});
        }
    }
    return kept;
}

TEST(FuzzyRulesScanTest, SearchesKeepWhatAPlainScanWithTheRulesKeeps) {
    std::mt19937 random(17);
    std::vector<std::string> column;
    // The last two letters take two bytes each in UTF-8, so that byte lengths and character counts
    // differ.
    const std::vector<std::string> letters{"a", "b", "c", "d", "\xC3\xA9", "\xC3\x9F"};
    for (int row = 0; row < 3000; ++row) {
        std::string text;
        if (row % 7 == 0) {
            text = "";  // an empty cell
        } else if (row % 5 == 0) {
            char label[16];
            std::snprintf(label, sizeof label, "K%05d", static_cast<int>(random() % 3000));
            text = label;
        } else {
            for (int n = 2 + static_cast<int>(random() % 9); n > 0; --n) text += letters[random() % letters.size()];
        }
        column.push_back(text);
    }
    ColumnValues values;
    // Empty strings become empty cells, the rows that the scan skips.
    for (const std::string& text : column) values.push_back(text.empty() ? CellValue() : CellValue::fromText(text));
    AsyncIndexManager manager(1);
    manager.buildIndex(0, values, 2);
    ASSERT_TRUE(manager.buildHMTIndex(0, values));

    for (int i = 0; i < 150; ++i) {
        std::string query = column[random() % column.size()];
        if (query.empty()) continue;
        // A typo or two, and now and then a cut to the lengths where the rules change.
        for (int edit = static_cast<int>(random() % 3); edit > 0 && query.size() > 1; --edit) {
            query[random() % query.size()] = static_cast<char>('a' + random() % 4);
        }
        // Lengths 5 to 8 lie on both sides of the limit's steps at 6 and 8.
        if (i % 3 == 0 && query.size() > 6) query.resize(5 + random() % 4);
        // 5 is above the cap of 3 and must give the same hits as 3.
        for (int32_t maxDistance : {0, 1, 2, 3, 5}) {
            const auto found = manager.fuzzySearch(0, query, 0.5, 1, maxDistance, 0);
            const auto expected = scanWithRules(column, query, maxDistance);
            ASSERT_EQ(found.size(), expected.size()) << query << " within " << maxDistance;
            for (size_t h = 0; h < found.size(); ++h) {
                ASSERT_EQ(found[h].row, expected[h].row) << query << " within " << maxDistance << " hit " << h;
                ASSERT_EQ(found[h].distance, expected[h].distance) << query << " within " << maxDistance;
            }
        }
    }
}

}  // namespace
