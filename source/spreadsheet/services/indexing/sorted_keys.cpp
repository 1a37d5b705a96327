#include "spreadsheet/services/indexing/sorted_keys.h"

#include <algorithm>
#include <bit>

namespace spreadsheet::services::indexing {

namespace {

uint64_t lowBits(uint64_t value, unsigned width) { return width >= 64 ? value : value & ((uint64_t{1} << width) - 1); }

}  // namespace

// ---- PackedKeys ----

void PackedKeys::assign(const uint64_t* keys, size_t count) {
    blocks_.clear();
    words_.clear();
    count_ = count;
    blocks_.reserve((count + kBlock - 1) / kBlock);
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t n = std::min(kBlock, count - start);
        uint64_t anyBits = 0;
        for (size_t j = 1; j < n; ++j) anyBits |= keys[start + j] - keys[start + j - 1];
        const unsigned shift = anyBits == 0 ? 0 : static_cast<unsigned>(std::countr_zero(anyBits));
        uint64_t largest = 0;
        for (size_t j = 1; j < n; ++j) largest = std::max(largest, (keys[start + j] - keys[start + j - 1]) >> shift);
        const unsigned width = largest == 0 ? 0 : static_cast<unsigned>(64 - std::countl_zero(largest));
        Block block;
        block.first = keys[start];
        block.word = static_cast<uint32_t>(words_.size());
        block.width = static_cast<uint8_t>(width);
        block.shift = static_cast<uint8_t>(shift);
        blocks_.push_back(block);
        if (width == 0) continue;
        const size_t firstWord = words_.size();
        words_.resize(firstWord + ((n - 1) * width + 63) / 64, 0);
        uint64_t* words = words_.data() + firstWord;
        size_t bit = 0;
        for (size_t j = 1; j < n; ++j, bit += width) {
            const uint64_t v = (keys[start + j] - keys[start + j - 1]) >> shift;
            const size_t w = bit / 64;
            const unsigned off = bit % 64;
            words[w] |= v << off;
            if (off + width > 64) words[w + 1] |= v >> (64 - off);
        }
    }
    words_.shrink_to_fit();
}

size_t PackedKeys::decode(size_t b, uint64_t* out) const {
    const Block& block = blocks_[b];
    const size_t n = std::min(kBlock, count_ - b * kBlock);
    out[0] = block.first;
    if (block.width == 0) {
        std::fill(out + 1, out + n, block.first);
        return n;
    }
    const uint64_t* words = words_.data() + block.word;
    const unsigned width = block.width;
    size_t bit = 0;
    for (size_t j = 1; j < n; ++j, bit += width) {
        const size_t w = bit / 64;
        const unsigned off = bit % 64;
        uint64_t v = words[w] >> off;
        if (off + width > 64) v |= words[w + 1] << (64 - off);
        out[j] = out[j - 1] + (lowBits(v, width) << block.shift);
    }
    return n;
}

size_t PackedKeys::lowerBound(uint64_t key) const {
    const auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.first < key; });
    const auto b = static_cast<size_t>(it - blocks_.begin());
    if (b == 0) return 0;
    uint64_t keys[kBlock];
    const size_t n = decode(b - 1, keys);
    return (b - 1) * kBlock + static_cast<size_t>(std::lower_bound(keys, keys + n, key) - keys);
}

size_t PackedKeys::upperBound(uint64_t key) const {
    const auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.first <= key; });
    const auto b = static_cast<size_t>(it - blocks_.begin());
    if (b == 0) return 0;
    uint64_t keys[kBlock];
    const size_t n = decode(b - 1, keys);
    return (b - 1) * kBlock + static_cast<size_t>(std::upper_bound(keys, keys + n, key) - keys);
}

void PackedKeys::appendAll(std::vector<uint64_t>& out) const {
    const size_t start = out.size();
    out.resize(start + count_);
    for (size_t b = 0; b < blocks_.size(); ++b) decode(b, out.data() + start + b * kBlock);
}

// ---- SortedKeyRows ----

namespace {

// Packs entries already sorted by key, then offset.
KeySpan packSorted(uint64_t base, const std::vector<KeyEntry>& entries) {
    KeySpan span;
    span.base = base;
    span.offsets.reserve(entries.size());
    std::vector<uint64_t> keys;
    keys.reserve(entries.size());
    for (const KeyEntry& entry : entries) {
        span.offsets.push_back(entry.offset);
        keys.push_back(entry.key);
    }
    span.keys.assign(keys.data(), keys.size());
    return span;
}

}  // namespace

KeySpan SortedKeyRows::makeSpan(uint64_t base, std::vector<KeyEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const KeyEntry& a, const KeyEntry& b) {
        return a.key != b.key ? a.key < b.key : a.offset < b.offset;
    });
    return packSorted(base, entries);
}

SortedKeyRows SortedKeyRows::fromPairs(std::vector<std::pair<uint64_t, uint64_t>> pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        const uint64_t sa = a.second / kSpanRows;
        const uint64_t sb = b.second / kSpanRows;
        if (sa != sb) return sa < sb;
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    SortedKeyRows out;
    std::vector<KeyEntry> entries;
    for (size_t i = 0; i < pairs.size();) {
        const uint64_t span = pairs[i].second / kSpanRows;
        entries.clear();
        for (; i < pairs.size() && pairs[i].second / kSpanRows == span; ++i) {
            entries.push_back({pairs[i].first, static_cast<uint16_t>(pairs[i].second % kSpanRows)});
        }
        out.addSpan(packSorted(span * kSpanRows, entries));
    }
    return out;
}

void SortedKeyRows::addSpan(KeySpan span) {
    if (span.offsets.empty()) return;
    count_ += span.offsets.size();
    spans_.push_back(std::move(span));
}

void SortedKeyRows::clear() {
    spans_.clear();
    count_ = 0;
}

std::vector<uint64_t> SortedKeyRows::rowsInRange(uint64_t low, uint64_t high) const {
    std::vector<uint64_t> out;
    if (low > high) return out;
    std::vector<uint16_t> hits;
    forEachSpanInRange(low, high, [&](const KeySpan& span, size_t begin, size_t end) {
        hits.assign(span.offsets.begin() + static_cast<ptrdiff_t>(begin), span.offsets.begin() + static_cast<ptrdiff_t>(end));
        std::sort(hits.begin(), hits.end());
        for (uint16_t offset : hits) out.push_back(span.base + offset);
    });
    return out;
}

std::vector<std::pair<uint64_t, uint64_t>> SortedKeyRows::entriesInRange(uint64_t low, uint64_t high) const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (low > high) return out;
    std::vector<uint64_t> keys;
    forEachSpanInRange(low, high, [&](const KeySpan& span, size_t begin, size_t end) {
        keys.clear();
        span.keys.appendAll(keys);
        for (size_t i = begin; i < end; ++i) out.emplace_back(keys[i], span.base + span.offsets[i]);
    });
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

uint64_t SortedKeyRows::memoryUsage() const {
    uint64_t bytes = sizeof(SortedKeyRows) + sizeof(KeySpan) * (spans_.capacity() - spans_.size());
    for (const KeySpan& span : spans_) bytes += span.memoryUsage();
    return bytes;
}

}  // namespace spreadsheet::services::indexing
