#pragma once
// Bounded edit distance between UTF-8 texts (optimal string alignment over code
// points) and the memo of distances between pool strings.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "spreadsheet/services/indexing/hmt_core.h"

namespace spreadsheet::services::indexing {

// The distance between two texts, at most k + 1 (k is capped at 254).
uint8_t boundedEditDistance(std::string_view a, std::string_view b, uint32_t k);

// The same over decoded code points.
uint8_t boundedEditDistanceCodePoints(std::u32string_view a, std::u32string_view b, uint32_t k);

// A lower bound of the edit distance of two profiled texts: edits needed to fix the
// length difference, and to bring in characters one text has and the other lacks.
uint32_t profileLowerBound(const StringProfile& a, const StringProfile& b);

// Memo of distances by pair key, evicting the least recently used pair when full.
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

// The distance between two pool strings with bound 3, through the cache.
uint8_t cachedDistance(DistanceCache& cache, const StringPool& pool, uint32_t a, uint32_t b);

// The distance between two pool strings with bound k, without the cache; pairs whose
// profiles already differ by more than k are answered without a table.
uint8_t poolDistance(const StringPool& pool, uint32_t a, uint32_t b, uint32_t k);

// A normalised search text, decoded once and compared against pool strings.
class QueryText {
public:
    explicit QueryText(std::string normalized);

    const std::string& text() const { return text_; }
    const StringProfile& profile() const { return profile_; }
    // min(distance, bound + 1) to a pool string.
    uint8_t distanceTo(const StringPool& pool, uint32_t id, uint32_t bound) const;

private:
    std::string text_;
    std::u32string codePoints_;
    StringProfile profile_;
};

}  // namespace spreadsheet::services::indexing
