#pragma once
// Helpers shared by the fuzzy index tests: building an index from texts and the
// brute-force answer a search must reproduce.

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/hmt_distance.h"
#include "spreadsheet/services/indexing/hmt_index.h"

namespace hmt_test {

using namespace spreadsheet::services::indexing;

// (row, distance) pairs in ascending order.
using Hits = std::vector<std::pair<uint64_t, int>>;

// Interns the texts (row = position) and builds the index from them.
inline void buildFrom(HMTIndex& index, const std::vector<std::string>& texts) {
    std::vector<HMTEntry> entries;
    for (size_t row = 0; row < texts.size(); ++row) {
        entries.push_back(HMTEntry{index.stringPool().add(normalizeIndexText(texts[row])), row});
    }
    index.build(entries);
}

inline Hits hitsOf(const std::vector<HMTSearchResult>& results) {
    Hits hits;
    for (const HMTSearchResult& r : results) hits.emplace_back(r.row, r.distance);
    std::sort(hits.begin(), hits.end());
    return hits;
}

// Every (row, text) whose distance to the normalised query is at most k.
inline Hits bruteForce(const std::vector<std::pair<uint64_t, std::string>>& rows, const std::string& query,
                       uint32_t k) {
    const std::string q = normalizeIndexText(query);
    Hits hits;
    for (const auto& [row, text] : rows) {
        const int d = boundedEditDistance(q, normalizeIndexText(text), k);
        if (d <= static_cast<int>(k)) hits.emplace_back(row, d);
    }
    std::sort(hits.begin(), hits.end());
    return hits;
}

// Random texts over a small alphabet (with one non-ASCII letter), so that many
// texts lie within a few edits of each other.
inline std::vector<std::string> randomTexts(size_t count, uint32_t seed, int minLength = 3, int maxLength = 7) {
    static const std::vector<std::string> letters{"a", "b", "c", "d", "e", "\xC3\xA9"};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(minLength, maxLength);
    std::uniform_int_distribution<size_t> letter(0, letters.size() - 1);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += letters[letter(random)];
        texts.push_back(text);
    }
    return texts;
}

inline std::vector<std::pair<uint64_t, std::string>> numbered(const std::vector<std::string>& texts) {
    std::vector<std::pair<uint64_t, std::string>> rows;
    for (size_t i = 0; i < texts.size(); ++i) rows.emplace_back(i, texts[i]);
    return rows;
}

// Counts reachable nodes by kind: routing, leaf, BK.
struct KindCount {
    size_t routing = 0, leaves = 0, bkLeaves = 0, bkNodes = 0;
};
inline KindCount countKinds(const HMTTree& tree) {
    KindCount count;
    for (const HMTNode& node : tree.nodes) {
        if (node.kind == HMTNodeKind::Routing) ++count.routing;
        if (node.kind == HMTNodeKind::Leaf) {
            ++count.leaves;
            if (node.isBK) ++count.bkLeaves;
        }
        if (node.kind == HMTNodeKind::BK) ++count.bkNodes;
    }
    return count;
}

}  // namespace hmt_test
