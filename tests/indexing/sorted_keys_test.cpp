// A span's (key, row) entries come out ordered by key, then row, whatever the
// keys look like: the sort that orders them takes different roads for long
// lists gathered row by row, for lists in any other order and for short ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/sorted_keys.h"

namespace {

using spreadsheet::services::indexing::KeyEntries;
using spreadsheet::services::indexing::KeyEntry;
using spreadsheet::services::indexing::SortedKeyRows;

// One kind of key list. The key function gets the entry's place in gathering order and the
// generator shared by the whole test, so a shape can build its keys from either.
struct KeyShape {
    const char* name;
    size_t count;
    bool shuffled;  // entries not gathered by ascending row
    std::function<uint64_t(size_t i, std::mt19937_64& random)> key;
};

TEST(SortedKeysTest, ASpanListsItsEntriesByKeyThenRow) {
    // Repeated keys put the row half of the order to the test: i / 3 gives the same key to three
    // entries running, and r() % 5 spreads 65536 entries over five keys. A count of 65536 uses
    // every 16-bit offset once.
    const KeyShape shapes[] = {
        {"random keys", 65536, false, [](size_t, std::mt19937_64& r) { return r(); }},
        {"few keys, many repeats", 65536, false, [](size_t, std::mt19937_64& r) { return r() % 5 * 0x0101010101010101; }},
        {"only the top byte differs", 40000, false, [](size_t, std::mt19937_64& r) { return (r() % 7) << 56 | 0xABCDEF; }},
        {"only the low byte differs", 40000, false, [](size_t, std::mt19937_64& r) { return 0x4000000000000000 | r() % 3; }},
        {"descending", 20000, false, [](size_t i, std::mt19937_64&) { return ~uint64_t{0} - i * 977; }},
        {"ascending", 20000, false, [](size_t i, std::mt19937_64&) { return i / 3; }},
        {"rows in any order", 30000, true, [](size_t, std::mt19937_64& r) { return r() % 100; }},
        {"short", 300, false, [](size_t, std::mt19937_64& r) { return r() % 10; }},
        {"one", 1, false, [](size_t, std::mt19937_64& r) { return r(); }},
    };
    // A base other than zero shows that listed rows are the base plus the offset, not the bare
    // offset.
    constexpr uint64_t kBase = 3 * SortedKeyRows::kSpanRows;
    std::mt19937_64 random(11);
    // Declared outside the loop, so each span is made with the scratch list as the shape before
    // left it, after longer lists as well as shorter ones.
    KeyEntries scratch;
    for (const KeyShape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<uint16_t> offsets(shape.count);
        // Evenly spaced, distinct offsets that fit 16 bits: 300 entries lie 218 apart and the last
        // is at 299 * 218 = 65182.
        for (size_t i = 0; i < shape.count; ++i) offsets[i] = static_cast<uint16_t>(i * (65536 / shape.count));
        if (shape.shuffled) std::shuffle(offsets.begin(), offsets.end(), random);
        KeyEntries entries;
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        for (size_t i = 0; i < shape.count; ++i) {
            entries.push_back({shape.key(i, random), offsets[i]});
            // The key is read back from the entry, since a second call of shape.key would draw
            // another random number.
            expected.emplace_back(entries.back().key, kBase + offsets[i]);
        }
        // Pairs compare by key, then row. No two rows are equal, so only one order is right and
        // the lists can be compared whole.
        std::sort(expected.begin(), expected.end());

        SortedKeyRows rows;
        rows.addSpan(SortedKeyRows::makeSpan(kBase, entries, scratch));
        std::vector<std::pair<uint64_t, uint64_t>> listed;
        rows.forEach([&](uint64_t key, uint64_t row) { listed.emplace_back(key, row); });
        EXPECT_EQ(listed, expected);
    }
}

}  // namespace
