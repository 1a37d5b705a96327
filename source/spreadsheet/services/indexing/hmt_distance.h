#pragma once
// Bounded distances between UTF-8 texts over code points, and the memo of tree
// distances between pool strings.
//
// Two distances are used. The edit distance (optimal string alignment: insert,
// delete, substitute, swap of two neighbouring characters, no substring edited
// twice) defines what a search finds and the distance it reports. It does not obey
// the triangle inequality ("ca"-"ac" 1, "ac"-"abc" 1, "ca"-"abc" 3), so the trees are
// built and pruned with the tree distance instead: the same operations without that
// restriction. It is a metric and never exceeds the edit distance, so a subtree the
// tree distance rules out cannot hold a match of the edit distance.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "spreadsheet/services/indexing/hmt_core.h"

namespace spreadsheet::services::indexing {

// The largest distance measured: bounds above it are treated as it.
inline constexpr uint32_t kHMTMaxBound = 254;

// The edit distance between two texts, at most k + 1 (k is capped at 254).
uint8_t boundedEditDistance(std::string_view a, std::string_view b, uint32_t k);

// The same over decoded code points.
uint8_t boundedEditDistanceCodePoints(std::u32string_view a, std::u32string_view b, uint32_t k);

// The tree distance between two texts, at most k + 1 (k is capped at 254); never
// above boundedEditDistance with the same bound.
uint8_t boundedTreeDistance(std::string_view a, std::string_view b, uint32_t k);
uint8_t boundedTreeDistanceCodePoints(std::u32string_view a, std::u32string_view b, uint32_t k);

// A lower bound of both distances of two profiled texts: edits needed to fix the
// length difference, and to bring in characters one text has and the other lacks.
uint32_t profileLowerBound(const StringProfile& a, const StringProfile& b);

// A profile packed into 64 bits: the code-point count (capped at 255) in the top
// byte, the signature folded to 56 bits below it.
uint64_t packProfileKey(const StringProfile& profile);

// False when two packed keys prove a distance above K: the length difference, or the
// characters on one side only (each needs an edit), exceed K. Branch-free, for scans.
template <uint32_t K>
inline bool keysWithinFixed(uint64_t a, uint64_t b) {
    constexpr uint64_t kSignature = (uint64_t{1} << 56) - 1;
    const int64_t lengthDifference = static_cast<int64_t>(a >> 56) - static_cast<int64_t>(b >> 56);
    const uint64_t lengthGap = static_cast<uint64_t>(lengthDifference < 0 ? -lengthDifference : lengthDifference);
    uint64_t onlyA = a & ~b & kSignature;
    uint64_t onlyB = b & ~a & kSignature;
    for (uint32_t i = 0; i < K; ++i) {  // clear the lowest K bits of each side
        onlyA &= onlyA - 1;
        onlyB &= onlyB - 1;
    }
    return ((onlyA | onlyB) == 0) & (lengthGap <= K);
}

inline bool keysWithin(uint64_t a, uint64_t b, uint32_t k) {
    switch (k) {
        case 0: return keysWithinFixed<0>(a, b);
        case 1: return keysWithinFixed<1>(a, b);
        case 2: return keysWithinFixed<2>(a, b);
        case 3: return keysWithinFixed<3>(a, b);
        default: break;
    }
    const uint32_t lengthA = static_cast<uint32_t>(a >> 56);
    const uint32_t lengthB = static_cast<uint32_t>(b >> 56);
    if ((lengthA > lengthB ? lengthA - lengthB : lengthB - lengthA) > k) return false;
    constexpr uint64_t kSignature = (uint64_t{1} << 56) - 1;
    uint64_t onlyA = a & ~b & kSignature;
    uint64_t onlyB = b & ~a & kSignature;
    for (uint32_t i = 0; i < k && (onlyA | onlyB); ++i) {
        onlyA &= onlyA - 1;
        onlyB &= onlyB - 1;
    }
    return (onlyA | onlyB) == 0;
}

// Memo of tree distances by pair key, evicting the least recently used pair when full.
class DistanceCache {
public:
    struct CacheEntry {
        uint8_t distance = 0;
        uint64_t lastUse = 0;
    };

    explicit DistanceCache(uint64_t capacity) : capacity_(capacity) {}

    static uint64_t pairKey(uint32_t a, uint32_t b) {
        const uint64_t lo = a < b ? a : b;
        const uint64_t hi = a < b ? b : a;
        return (lo << 32) | hi;
    }

    // A hit refreshes the pair's last use.
    bool lookup(uint64_t key, uint8_t& distance);
    void put(uint64_t key, uint8_t distance);
    void clear();
    size_t size() const { return entries_.size(); }
    uint64_t capacity() const { return capacity_; }

private:
    struct Slot {
        CacheEntry entry;
        std::list<uint64_t>::iterator position;  // place in the use order
    };

    uint64_t capacity_;
    uint64_t clock_ = 0;
    std::unordered_map<uint64_t, Slot> entries_;
    std::list<uint64_t> useOrder_;  // least recently used first
};

// The tree distance between two pool strings with bound 3, through the cache. The
// cache holds tree distances only.
uint8_t cachedDistance(DistanceCache& cache, const StringPool& pool, uint32_t a, uint32_t b);

// The tree distance between two pool strings with bound k, without the cache; pairs
// whose profiles already differ by more than k are answered without a table.
uint8_t poolTreeDistance(const StringPool& pool, uint32_t a, uint32_t b, uint32_t k);

// A normalised search text, decoded once and compared against pool strings.
class QueryText {
public:
    explicit QueryText(std::string normalized);

    const std::string& text() const { return text_; }
    std::u32string_view codePoints() const { return codePoints_; }
    const StringProfile& profile() const { return profile_; }
    uint64_t key() const { return key_; }
    // min(edit distance, bound + 1) to a pool string: what results report.
    uint8_t distanceTo(const StringPool& pool, uint32_t id, uint32_t bound) const;
    // min(tree distance, bound + 1) to a pool string: what pruning uses.
    uint8_t treeDistanceTo(const StringPool& pool, uint32_t id, uint32_t bound) const;

private:
    uint8_t measureTo(const StringPool& pool, uint32_t id, uint32_t bound, bool tree) const;

    std::string text_;
    std::u32string codePoints_;
    StringProfile profile_;
    uint64_t key_ = 0;
};

}  // namespace spreadsheet::services::indexing
