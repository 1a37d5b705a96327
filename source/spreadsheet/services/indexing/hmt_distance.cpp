#include "spreadsheet/services/indexing/hmt_distance.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace spreadsheet::services::indexing {

namespace {

constexpr uint32_t kLarge = 1u << 30;  // larger than any distance, safe to add to

uint32_t diff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Optimal string alignment distance limited to the band |i - j| <= k, stopping as
// soon as a whole row exceeds k. Any alignment of cost <= k stays inside the band,
// so min(result, k + 1) is exact. Needs m, n > 0.
uint32_t osaBanded(const char32_t* a, uint32_t m, const char32_t* b, uint32_t n, uint32_t k) {
    thread_local std::vector<uint32_t> buffer;
    buffer.resize(3 * (size_t{n} + 1));
    uint32_t* prev2 = buffer.data();
    uint32_t* prev = prev2 + n + 1;
    uint32_t* cur = prev + n + 1;

    for (uint32_t j = 0; j <= n; ++j) prev[j] = j <= k ? j : kLarge;
    for (uint32_t i = 1; i <= m; ++i) {
        const uint32_t lo = i > k ? i - k : 1;
        const uint32_t hi = std::min(n, i + k);
        cur[lo - 1] = lo == 1 ? i : kLarge;
        if (hi < n) cur[hi + 1] = kLarge;
        uint32_t rowMin = kLarge;
        const char32_t ca = a[i - 1];
        for (uint32_t j = lo; j <= hi; ++j) {
            const char32_t cb = b[j - 1];
            const uint32_t cost = ca == cb ? 0 : 1;
            uint32_t value = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            if (i > 1 && j > 1 && ca == b[j - 2] && a[i - 2] == cb) {
                value = std::min(value, prev2[j - 2] + cost);
            }
            cur[j] = value;
            rowMin = std::min(rowMin, value);
        }
        if (rowMin > k) return k + 1;
        uint32_t* recycled = prev2;
        prev2 = prev;
        prev = cur;
        cur = recycled;
    }
    return std::min(prev[n], k + 1);
}

// Unrestricted transposition distance (two neighbouring characters swapped, even
// when other edits then separate them) limited to the same band and with the same
// early stop as above. A swap reaching row i from row i1 - 1 costs at least as much
// as deleting a[i1..i'] from a cell of row i1 - 1, so once a whole row exceeds k no
// later cell can come back under it. A swap whose characters lie more than k apart
// costs more than k, so only the last k + 2 rows are kept, each as its band: cell
// (i, j) sits at column j + k + 1 - i of row slot i mod (k + 2). Needs m, n > 0.
uint32_t treeBanded(const char32_t* a, uint32_t m, const char32_t* b, uint32_t n, uint32_t k) {
    const size_t width = 2 * size_t{k} + 3;
    const uint32_t slots = k + 2;
    thread_local std::vector<uint32_t> buffer;
    buffer.resize(slots * width);
    auto slot = [&](uint32_t i) { return buffer.data() + (i % slots) * width; };

    uint32_t* first = slot(0);
    std::fill(first, first + width, kLarge);
    for (uint32_t j = 0; j <= std::min(n, k); ++j) first[j + k + 1] = j;
    for (uint32_t i = 1; i <= m; ++i) {
        uint32_t* cur = slot(i);
        const uint32_t* prev = slot(i - 1);
        std::fill(cur, cur + width, kLarge);
        if (i <= k) cur[k + 1 - i] = i;
        const uint32_t lo = i > k ? i - k : 1;
        const uint32_t hi = std::min(n, i + k);
        const char32_t ca = a[i - 1];
        // Last column before j whose character equals a[i - 1], near enough to matter.
        uint32_t lastMatch = 0;
        for (uint32_t j1 = lo - 1; j1 >= 1 && j1 + k >= lo; --j1) {
            if (b[j1 - 1] == ca) {
                lastMatch = j1;
                break;
            }
        }
        uint32_t rowMin = kLarge;
        for (uint32_t j = lo; j <= hi; ++j) {
            const char32_t cb = b[j - 1];
            const uint32_t c = j + k + 1 - i;
            uint32_t value;
            if (ca == cb) {
                value = std::min({prev[c] , prev[c + 1] + 1, cur[c - 1] + 1});
                lastMatch = j;
            } else {
                value = std::min({prev[c] + 1, prev[c + 1] + 1, cur[c - 1] + 1});
                if (lastMatch != 0 && j - lastMatch <= k) {
                    // Swap a[i1], a[i] with b[j1], b[j]: a[i1] = b[j], a[i] = b[j1],
                    // the characters between them deleted or inserted.
                    const uint32_t gapB = j - lastMatch - 1;
                    const uint32_t lowest = i > k - gapB ? i - (k - gapB) : 1;
                    for (uint32_t i1 = i - 1; i1 >= lowest && i1 >= 1; --i1) {
                        if (a[i1 - 1] != cb) continue;
                        const uint32_t column = lastMatch + k + 1 - i1;  // cell (i1 - 1, lastMatch - 1)
                        if (lastMatch + k + 1 >= i1 && column < width) {
                            value = std::min(value, slot(i1 - 1)[column] + (i - i1 - 1) + 1 + gapB);
                        }
                        break;
                    }
                }
            }
            cur[c] = value;
            rowMin = std::min(rowMin, value);
        }
        if (rowMin > k) return k + 1;
    }
    return std::min(slot(m)[n + k + 1 - m], k + 1);
}

// The distance of two decoded texts once the trivial cases are out of the way.
uint8_t distanceOfCodePoints(std::u32string_view a, std::u32string_view b, uint32_t k, bool tree) {
    const auto m = static_cast<uint32_t>(a.size());
    const auto n = static_cast<uint32_t>(b.size());
    if (m == 0) return static_cast<uint8_t>(std::min(n, k + 1));
    if (n == 0) return static_cast<uint8_t>(std::min(m, k + 1));
    if (diff(m, n) > k) return static_cast<uint8_t>(k + 1);
    return static_cast<uint8_t>(tree ? treeBanded(a.data(), m, b.data(), n, k) : osaBanded(a.data(), m, b.data(), n, k));
}

uint8_t distanceOfTexts(std::string_view a, std::string_view b, uint32_t k, bool tree) {
    k = std::min(k, kHMTMaxBound);
    if (a == b) return 0;
    thread_local std::u32string left;
    thread_local std::u32string right;
    decodeUtf8(a, left);
    decodeUtf8(b, right);
    return distanceOfCodePoints(left, right, k, tree);
}

}  // namespace

uint8_t boundedEditDistanceCodePoints(std::u32string_view a, std::u32string_view b, uint32_t k) {
    k = std::min(k, kHMTMaxBound);
    if (a == b) return 0;
    return distanceOfCodePoints(a, b, k, false);
}

uint8_t boundedTreeDistanceCodePoints(std::u32string_view a, std::u32string_view b, uint32_t k) {
    k = std::min(k, kHMTMaxBound);
    if (a == b) return 0;
    return distanceOfCodePoints(a, b, k, true);
}

uint8_t boundedEditDistance(std::string_view a, std::string_view b, uint32_t k) {
    return distanceOfTexts(a, b, k, false);
}

uint8_t boundedTreeDistance(std::string_view a, std::string_view b, uint32_t k) {
    return distanceOfTexts(a, b, k, true);
}

uint32_t profileLowerBound(const StringProfile& a, const StringProfile& b) {
    const uint32_t onlyA = static_cast<uint32_t>(std::popcount(a.signature & ~b.signature));
    const uint32_t onlyB = static_cast<uint32_t>(std::popcount(b.signature & ~a.signature));
    return std::max({diff(a.codePoints, b.codePoints), onlyA, onlyB});
}

uint64_t packProfileKey(const StringProfile& profile) {
    constexpr uint64_t kSignature = (uint64_t{1} << 56) - 1;
    const uint64_t folded = (profile.signature & kSignature) | (profile.signature >> 56);
    return (uint64_t{std::min<uint32_t>(profile.codePoints, 255)} << 56) | folded;
}

bool DistanceCache::lookup(uint64_t key, uint8_t& distance) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    ++clock_;
    found->second.entry.lastUse = clock_;
    useOrder_.splice(useOrder_.end(), useOrder_, found->second.position);
    distance = found->second.entry.distance;
    return true;
}

void DistanceCache::put(uint64_t key, uint8_t distance) {
    auto existing = entries_.find(key);
    if (existing != entries_.end()) {
        ++clock_;
        existing->second.entry = CacheEntry{distance, clock_};
        useOrder_.splice(useOrder_.end(), useOrder_, existing->second.position);
        return;
    }
    if (!entries_.empty() && entries_.size() >= capacity_) {
        // The front of the use order is the pair with the smallest last use.
        entries_.erase(useOrder_.front());
        useOrder_.pop_front();
    }
    ++clock_;
    useOrder_.push_back(key);
    entries_.emplace(key, Slot{CacheEntry{distance, clock_}, std::prev(useOrder_.end())});
}

void DistanceCache::clear() {
    entries_.clear();
    useOrder_.clear();
    clock_ = 0;
}

uint8_t poolTreeDistance(const StringPool& pool, uint32_t a, uint32_t b, uint32_t k) {
    k = std::min(k, kHMTMaxBound);
    if (a == b) return 0;
    if (pool.isKnown(a) && pool.isKnown(b) && profileLowerBound(pool.profile(a), pool.profile(b)) > k) {
        return static_cast<uint8_t>(k + 1);
    }
    return boundedTreeDistance(pool.get(a), pool.get(b), k);
}

uint8_t cachedDistance(DistanceCache& cache, const StringPool& pool, uint32_t a, uint32_t b) {
    if (a == b) return 0;
    const uint64_t key = DistanceCache::pairKey(a, b);
    uint8_t distance = 0;
    if (cache.lookup(key, distance)) return distance;
    distance = poolTreeDistance(pool, a, b, kHMTTreeBound);
    cache.put(key, distance);
    return distance;
}

QueryText::QueryText(std::string normalized) : text_(std::move(normalized)) {
    decodeUtf8(text_, codePoints_);
    profile_ = makeStringProfile(text_);
    key_ = packProfileKey(profile_);
}

uint8_t QueryText::distanceTo(const StringPool& pool, uint32_t id, uint32_t bound) const {
    return measureTo(pool, id, bound, false);
}

uint8_t QueryText::treeDistanceTo(const StringPool& pool, uint32_t id, uint32_t bound) const {
    return measureTo(pool, id, bound, true);
}

uint8_t QueryText::measureTo(const StringPool& pool, uint32_t id, uint32_t bound, bool tree) const {
    bound = std::min(bound, kHMTMaxBound);
    if (pool.isKnown(id) && profileLowerBound(profile_, pool.profile(id)) > bound) {
        return static_cast<uint8_t>(bound + 1);
    }
    const std::string_view other = pool.get(id);
    if (other == text_) return 0;
    thread_local std::u32string decoded;
    decodeUtf8(other, decoded);
    return distanceOfCodePoints(codePoints_, decoded, bound, tree);
}

}  // namespace spreadsheet::services::indexing
