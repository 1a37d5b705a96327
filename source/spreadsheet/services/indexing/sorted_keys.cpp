#include "spreadsheet/services/indexing/sorted_keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::indexing {

namespace {

uint64_t lowBits(uint64_t value, unsigned width) { return width >= 64 ? value : value & ((uint64_t{1} << width) - 1); }

}  // namespace

// ---- PackedKeys ----

template <typename KeyAt>
void PackedKeys::assign(size_t count, KeyAt keyAt) {
    blocks_.clear();
    words_.clear();
    count_ = count;
    // First the shape of every block, so the words are allocated once.
    blocks_.resize((count + kBlock - 1) / kBlock);
    size_t totalWords = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
        const size_t start = b * kBlock;
        const size_t n = std::min(kBlock, count - start);
        uint64_t anyBits = 0;
        for (size_t j = 1; j < n; ++j) anyBits |= keyAt(start + j) - keyAt(start + j - 1);
        const unsigned shift = anyBits == 0 ? 0 : static_cast<unsigned>(std::countr_zero(anyBits));
        uint64_t largest = 0;
        for (size_t j = 1; j < n; ++j) largest = std::max(largest, (keyAt(start + j) - keyAt(start + j - 1)) >> shift);
        const unsigned width = largest == 0 ? 0 : static_cast<unsigned>(64 - std::countl_zero(largest));
        Block& block = blocks_[b];
        block.first = keyAt(start);
        block.word = static_cast<uint32_t>(totalWords);
        block.width = static_cast<uint8_t>(width);
        block.shift = static_cast<uint8_t>(shift);
        totalWords += ((n - 1) * width + 63) / 64;
    }
    words_.assign(totalWords, 0);
    for (size_t b = 0; b < blocks_.size(); ++b) {
        const Block& block = blocks_[b];
        if (block.width == 0) continue;
        const size_t start = b * kBlock;
        const size_t n = std::min(kBlock, count - start);
        uint64_t* words = words_.data() + block.word;
        size_t bit = 0;
        for (size_t j = 1; j < n; ++j, bit += block.width) {
            const uint64_t v = (keyAt(start + j) - keyAt(start + j - 1)) >> block.shift;
            const size_t w = bit / 64;
            const unsigned off = bit % 64;
            words[w] |= v << off;
            if (off + block.width > 64) words[w + 1] |= v >> (64 - off);
        }
    }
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
KeySpan packSorted(uint64_t base, const KeyEntry* entries, size_t count) {
    KeySpan span;
    span.base = base;
    span.offsets.resize(count);
    for (size_t i = 0; i < count; ++i) span.offsets[i] = entries[i].offset;
    span.keys.assign(count, [entries](size_t i) { return entries[i].key; });
    return span;
}

bool byKeyThenOffset(const KeyEntry& a, const KeyEntry& b) {
    return a.key != b.key ? a.key < b.key : a.offset < b.offset;
}

// Sorts entries by key, then offset. Entries gathered by ascending offset,
// as a span's are, take a radix sort on the key's bytes, which keeps the
// order of equal keys and passes over the bytes every key shares; any other
// order, and short lists, take a comparison sort.
void sortEntries(KeyEntries& entries, KeyEntries& scratch) {
    constexpr size_t kRadixFrom = 512;
    const size_t n = entries.size();
    if (n < 2 || std::is_sorted(entries.begin(), entries.end(), byKeyThenOffset)) return;
    bool offsetsAscend = n >= kRadixFrom;
    for (size_t i = 1; i < n && offsetsAscend; ++i) offsetsAscend = entries[i - 1].offset < entries[i].offset;
    if (!offsetsAscend) {
        std::sort(entries.begin(), entries.end(), byKeyThenOffset);
        return;
    }
    std::array<std::array<uint32_t, 256>, 8> counts{};
    for (const KeyEntry& entry : entries) {
        for (size_t b = 0; b < 8; ++b) ++counts[b][(entry.key >> (8 * b)) & 0xFF];
    }
    scratch.resize(n);
    KeyEntry* from = entries.data();
    KeyEntry* to = scratch.data();
    for (size_t b = 0; b < 8; ++b) {
        const unsigned shift = 8 * static_cast<unsigned>(b);
        if (counts[b][(from[0].key >> shift) & 0xFF] == n) continue;  // every key shares this byte
        std::array<uint32_t, 256> next;
        uint32_t at = 0;
        for (size_t digit = 0; digit < 256; ++digit) {
            next[digit] = at;
            at += counts[b][digit];
        }
        for (size_t i = 0; i < n; ++i) to[next[(from[i].key >> shift) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != entries.data()) std::copy(from, from + n, entries.data());
}

}  // namespace

KeySpan SortedKeyRows::makeSpan(uint64_t base, KeyEntries& entries, KeyEntries& scratch) {
    sortEntries(entries, scratch);
    return packSorted(base, entries.data(), entries.size());
}

SortedKeyRows SortedKeyRows::fromPairs(std::vector<std::pair<uint64_t, uint64_t>> pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        const uint64_t sa = a.second / kSpanRows;
        const uint64_t sb = b.second / kSpanRows;
        if (sa != sb) return sa < sb;
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    SortedKeyRows out;
    KeyEntries entries;
    for (size_t i = 0; i < pairs.size();) {
        const uint64_t span = pairs[i].second / kSpanRows;
        entries.clear();
        for (; i < pairs.size() && pairs[i].second / kSpanRows == span; ++i) {
            entries.push_back({pairs[i].first, static_cast<uint16_t>(pairs[i].second % kSpanRows)});
        }
        out.addSpan(packSorted(span * kSpanRows, entries.data(), entries.size()));
    }
    return out;
}

void SortedKeyRows::addSpan(KeySpan span) {
    if (span.offsets.empty()) return;
    count_ += span.offsets.size();
    spans_.push_back(std::move(span));
}

namespace {

// Up to this share of a span's rows changed (one in kSparseShare), the span
// is patched by merging: its entries of unchanged rows, already in order,
// are kept and the changed rows' new entries merged in, so the work beyond
// reading the span follows the changes. Past it the span is sorted afresh.
constexpr size_t kSparseShare = 8;

// The changes of one span's rows as they come, rows ascending, at most one
// a row: the new key of each changed offset, whether it has one, and the
// changed offsets in order. A thread keeps one for all the spans it patches
// (fresh memory for each would cost more than a span's work): each span's
// marks carry a stamp of their own, so nothing is cleared between spans.
class SpanChanges {
public:
    void add(uint64_t offset, bool hasKey, uint64_t key) {
        if (offsets_.empty()) open();
        keyAt_[offset] = key;
        stamp_[offset] = hasKey ? current_ : 0;
        offsets_.push_back(static_cast<uint16_t>(offset));
    }
    bool empty() const { return offsets_.empty(); }
    size_t size() const { return offsets_.size(); }
    const std::vector<uint16_t>& offsets() const { return offsets_; }
    // Whether the offset holds a key once the span is patched, and which;
    // keep() marks an unchanged offset's old key as held.
    bool held(size_t offset) const { return stamp_[offset] == current_; }
    uint64_t key(size_t offset) const { return keyAt_[offset]; }
    void keep(size_t offset, uint64_t key) {
        keyAt_[offset] = key;
        stamp_[offset] = current_;
    }
    void clear() { offsets_.clear(); }

private:
    void open() {
        if (keyAt_.empty()) {
            keyAt_.resize(SortedKeyRows::kSpanRows);
            stamp_.assign(SortedKeyRows::kSpanRows, 0);
        }
        if (++current_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            current_ = 1;
        }
    }

    std::vector<uint64_t> keyAt_;
    std::vector<uint32_t> stamp_;
    std::vector<uint16_t> offsets_;
    uint32_t current_ = 0;
};

// Entries of one span that stay together through a rekey: consecutive
// entries of one old key that all take the same new key, their offsets
// ascending, at [begin, end) of SpanScratch::pieceOffsets.
struct KeyPiece {
    uint64_t key = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
};

// A bit for each offset of a span.
using OffsetBits = std::vector<uint64_t>;
void markOffset(OffsetBits& bits, uint16_t offset) { bits[offset / 64] |= uint64_t{1} << (offset % 64); }
bool offsetMarked(const OffsetBits& bits, uint16_t offset) { return (bits[offset / 64] >> (offset % 64)) & 1; }
// How many offsets of [from, to) are marked.
uint64_t countMarked(const OffsetBits& bits, size_t from, size_t to) {
    uint64_t count = 0;
    while (from < to) {
        const size_t word = from / 64;
        const size_t upto = std::min(to, (word + 1) * 64);
        uint64_t value = bits[word] >> (from % 64);
        if (upto - from < 64) value &= (uint64_t{1} << (upto - from)) - 1;
        count += static_cast<uint64_t>(std::popcount(value));
        from = upto;
    }
    return count;
}
// The first offset of [from, to) marked (`marked`) or not, or `to`.
size_t nextMark(const OffsetBits& bits, size_t from, size_t to, bool marked) {
    while (from < to) {
        const size_t word = from / 64;
        uint64_t value = (marked ? bits[word] : ~bits[word]) >> (from % 64);
        if (value != 0) return std::min(to, from + static_cast<size_t>(std::countr_zero(value)));
        from = (word + 1) * 64;
    }
    return to;
}

// Scratch memory of one thread's span patches, kept for its next span.
struct SpanScratch {
    SpanChanges changes;
    OffsetBits changed;  // the changed offsets
    OffsetBits seen;     // the changed offsets the span held
    KeyEntries entries;
    KeyEntries added;
    KeyEntries merged;
    KeyEntries scratch;
    std::vector<KeyPiece> pieces;
    std::vector<uint16_t> pieceOffsets;
    std::vector<uint16_t> groupOffsets;
};

SpanScratch& spanScratch() {
    thread_local SpanScratch scratch;
    return scratch;
}

// A rekey gives up past one piece for this many entries of the span: with
// more, sorting the entries afresh costs less.
constexpr size_t kEntriesPerPiece = 16;

// A span where many rows changed, made again when the changes move the
// entries of each old key to few new keys, as a replace of a text many cells
// hold does: the span's entries, in order, fall into pieces (KeyPiece); the
// pieces are put in order of their new keys and the offsets of pieces that
// share a key merged, so the entries are never sorted one by one. Rows the
// span did not hold that take a key come in as pieces of their own. Answers
// false, having made nothing, when the pieces come too many.
bool rekeyedSpan(const KeySpan& span, uint64_t base, const SpanChanges& changes, KeySpan& out) {
    SpanScratch& s = spanScratch();
    const size_t held = span.size();
    const size_t most = std::max<size_t>(64, held / kEntriesPerPiece);
    s.seen.assign(SortedKeyRows::kSpanRows / 64, 0);
    s.pieces.clear();
    s.pieceOffsets.clear();
    uint64_t keys[PackedKeys::kBlock];
    uint64_t lastOld = 0;
    for (size_t b = 0, at = 0; at < held; ++b) {
        const size_t n = span.keys.decodeBlock(b, keys);
        for (size_t j = 0; j < n; ++j, ++at) {
            const uint16_t offset = span.offsets[at];
            uint64_t key = keys[j];
            if (offsetMarked(s.changed, offset)) {
                markOffset(s.seen, offset);
                if (!changes.held(offset)) continue;
                key = changes.key(offset);
            }
            if (s.pieces.empty() || keys[j] != lastOld || key != s.pieces.back().key) {
                if (s.pieces.size() == most) return false;
                const auto begin = static_cast<uint32_t>(s.pieceOffsets.size());
                s.pieces.push_back({key, begin, begin});
                lastOld = keys[j];
            }
            s.pieceOffsets.push_back(offset);
            ++s.pieces.back().end;
        }
    }
    // Rows that come to hold a key: by key, then offset, a piece for each key.
    s.added.clear();
    for (const uint16_t offset : changes.offsets())
        if (changes.held(offset) && !offsetMarked(s.seen, offset))
            s.added.push_back({changes.key(offset), offset});
    sortEntries(s.added, s.scratch);
    for (size_t i = 0; i < s.added.size(); ++i) {
        if (i == 0 || s.added[i].key != s.added[i - 1].key) {
            if (s.pieces.size() == most) return false;
            const auto begin = static_cast<uint32_t>(s.pieceOffsets.size());
            s.pieces.push_back({s.added[i].key, begin, begin});
        }
        s.pieceOffsets.push_back(s.added[i].offset);
        ++s.pieces.back().end;
    }
    std::stable_sort(s.pieces.begin(), s.pieces.end(), [](const KeyPiece& a, const KeyPiece& b) { return a.key < b.key; });
    s.merged.resize(s.pieceOffsets.size());
    size_t written = 0;
    for (size_t p = 0; p < s.pieces.size();) {
        size_t q = p + 1;
        while (q < s.pieces.size() && s.pieces[q].key == s.pieces[p].key) ++q;
        const uint64_t key = s.pieces[p].key;
        const uint16_t* from = s.pieceOffsets.data() + s.pieces[p].begin;
        size_t count = s.pieces[p].end - s.pieces[p].begin;
        if (q > p + 1) {
            // Pieces of one new key: their offsets in one ascending list.
            s.groupOffsets.clear();
            for (size_t k = p; k < q; ++k)
                s.groupOffsets.insert(s.groupOffsets.end(), s.pieceOffsets.begin() + s.pieces[k].begin,
                                      s.pieceOffsets.begin() + s.pieces[k].end);
            std::sort(s.groupOffsets.begin(), s.groupOffsets.end());
            from = s.groupOffsets.data();
            count = s.groupOffsets.size();
        }
        for (size_t i = 0; i < count; ++i) s.merged[written++] = {key, from[i]};
        p = q;
    }
    out = packSorted(base, s.merged.data(), written);
    return true;
}

// The span at `base` (an existing one, or null for rows no span held) with
// the entries of the changed rows replaced (`changes`: offsets from `base`).
KeySpan patchedSpan(const KeySpan* span, uint64_t base, SpanChanges& changes) {
    SpanScratch& s = spanScratch();
    const size_t held = span ? span->size() : 0;
    s.changed.assign(SortedKeyRows::kSpanRows / 64, 0);
    for (const uint16_t offset : changes.offsets()) markOffset(s.changed, offset);
    const auto isChanged = [&](uint16_t offset) { return offsetMarked(s.changed, offset); };
    uint64_t keys[PackedKeys::kBlock];
    if (span && changes.size() * kSparseShare > held) {
        KeySpan rekeyed;
        if (rekeyedSpan(*span, base, changes, rekeyed)) return rekeyed;
        // Many rows changed: the unchanged rows' keys put beside the new
        // ones, then all gathered by row and sorted afresh.
        for (size_t b = 0, at = 0; at < held; ++b) {
            const size_t n = span->keys.decodeBlock(b, keys);
            for (size_t j = 0; j < n; ++j, ++at)
                if (!isChanged(span->offsets[at])) changes.keep(span->offsets[at], keys[j]);
        }
        // Gathered by row: the sort keeps rows ascending within a key.
        s.entries.clear();
        for (size_t offset = 0; offset < SortedKeyRows::kSpanRows; ++offset)
            if (changes.held(offset)) s.entries.push_back({changes.key(offset), static_cast<uint16_t>(offset)});
        return SortedKeyRows::makeSpan(base, s.entries, s.scratch);
    }
    // Few rows changed: the entries of the other rows stay in (key, offset)
    // order; the new ones are sorted among themselves and merged in.
    s.added.clear();
    for (const uint16_t offset : changes.offsets())
        if (changes.held(offset)) s.added.push_back({changes.key(offset), offset});
    sortEntries(s.added, s.scratch);
    s.entries.clear();
    s.entries.reserve(held);
    for (size_t b = 0, at = 0; at < held; ++b) {
        const size_t n = span->keys.decodeBlock(b, keys);
        for (size_t j = 0; j < n; ++j, ++at)
            if (!isChanged(span->offsets[at])) s.entries.push_back({keys[j], span->offsets[at]});
    }
    s.merged.resize(s.entries.size() + s.added.size());
    std::merge(s.entries.begin(), s.entries.end(), s.added.begin(), s.added.end(), s.merged.begin(), byKeyThenOffset);
    return packSorted(base, s.merged.data(), s.merged.size());
}

}  // namespace

void SortedKeyRows::patch(std::vector<RowChange> changes) {
    std::stable_sort(changes.begin(), changes.end(), [](const RowChange& a, const RowChange& b) { return a.row < b.row; });
    for (size_t i = 0; i < changes.size();) {
        const uint64_t row = changes[i].row;
        // The span holding the row: the last one starting at or before it,
        // when the row lies within its reach; otherwise a new span starts at
        // the row (an aligned start where that stays clear of the span before).
        auto next = std::upper_bound(spans_.begin(), spans_.end(), row,
                                     [](uint64_t value, const KeySpan& span) { return value < span.base; });
        auto at = spans_.end();
        uint64_t base = row / kSpanRows * kSpanRows;
        if (next != spans_.begin()) {
            auto before = std::prev(next);
            if (row - before->base < kSpanRows) {
                at = before;
                base = before->base;
            } else {
                base = std::max(base, before->base + kSpanRows);
            }
        }
        uint64_t limit = base + kSpanRows;
        if (next != spans_.end()) limit = std::min(limit, next->base);
        // The last change of a row holds.
        SpanChanges& inSpan = spanScratch().changes;
        inSpan.clear();
        for (; i < changes.size() && changes[i].row < limit; ++i) {
            if (i + 1 < changes.size() && changes[i + 1].row == changes[i].row) continue;
            inSpan.add(changes[i].row - base, changes[i].hasKey, changes[i].key);
        }
        KeySpan span = patchedSpan(at != spans_.end() ? &*at : nullptr, base, inSpan);
        if (at != spans_.end()) count_ -= at->offsets.size();
        count_ += span.offsets.size();
        if (at != spans_.end()) {
            if (span.offsets.empty()) spans_.erase(at);
            else *at = std::move(span);
        } else if (!span.offsets.empty()) {
            spans_.insert(next, std::move(span));
        }
    }
}

SortedKeyRows SortedKeyRows::patchedInRuns(const RowChangesIn& changesIn) const {
    constexpr size_t kSpansPerRun = 4;
    const size_t runs = std::max<size_t>(1, (spans_.size() + kSpansPerRun - 1) / kSpansPerRun);
    std::vector<std::vector<KeySpan>> made(runs);
    // Changes of rows no span reaches, left to patch().
    std::vector<std::vector<RowChange>> outside(runs);
    spreadsheet::utils::parallelFor(size_t{0}, runs, [&](size_t run) {
        const size_t firstSpan = run * kSpansPerRun;
        const size_t endSpan = std::min(spans_.size(), firstSpan + kSpansPerRun);
        const uint64_t first = run == 0 ? 0 : spans_[firstSpan].base;
        const uint64_t end = endSpan < spans_.size() ? spans_[endSpan].base : UINT64_MAX;
        const auto limitOf = [&](size_t s) {
            const uint64_t limit = spans_[s].base + kSpanRows;
            return s + 1 < spans_.size() ? std::min(limit, spans_[s + 1].base) : limit;
        };
        // The span the changes are in now, and its changes (offsets from its first row).
        size_t at = firstSpan;
        uint64_t limit = at < endSpan ? limitOf(at) : 0;
        SpanChanges& changes = spanScratch().changes;
        changes.clear();
        const auto close = [&] {
            const KeySpan& span = spans_[at++];
            limit = at < endSpan ? limitOf(at) : 0;
            if (changes.empty()) {
                made[run].push_back(span);
                return;
            }
            made[run].push_back(patchedSpan(&span, span.base, changes));
            changes.clear();
        };
        changesIn(first, end, [&](const RowChange& change) {
            while (at < endSpan && change.row >= limit) close();
            if (at == endSpan || change.row < spans_[at].base) {
                outside[run].push_back(change);
                return;
            }
            changes.add(change.row - spans_[at].base, change.hasKey, change.key);
        });
        while (at < endSpan) close();
    });
    SortedKeyRows out;
    std::vector<RowChange> rest;
    for (size_t run = 0; run < runs; ++run) {
        for (KeySpan& span : made[run]) out.addSpan(std::move(span));
        rest.insert(rest.end(), outside[run].begin(), outside[run].end());
    }
    if (!rest.empty()) out.patch(std::move(rest));
    return out;
}

namespace {

uint64_t lastRowOf(const KeySpan& span) {
    return span.base + *std::max_element(span.offsets.begin(), span.offsets.end());
}

constexpr uint64_t kGone = UINT64_MAX;

// Scratch memory of one span's move, kept for the next one. Columns move
// side by side, each taking its own from a shared pool: an edit made on a
// thread of its own (an undo, a redo) then finds memory already touched,
// whose first touch would cost more than a small move itself.
struct ShiftScratch {
    OffsetBits present = OffsetBits(SortedKeyRows::kSpanRows / 64);
    std::vector<uint64_t> placed = std::vector<uint64_t>(SortedKeyRows::kSpanRows);
    std::vector<uint64_t> rows;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> bases;
    std::vector<std::vector<KeyEntry>> windows;
    std::vector<KeyEntry> gone;
    // putBack's: entries by row, and a span's entries with their sort's room.
    std::vector<std::pair<uint64_t, uint64_t>> rowKeys;
    KeyEntries window;
    KeyEntries sortRoom;
};

class ShiftScratchPool {
public:
    std::unique_ptr<ShiftScratch> take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<ShiftScratch>();
        auto scratch = std::move(free_.back());
        free_.pop_back();
        return scratch;
    }
    void give(std::unique_ptr<ShiftScratch> scratch) {
        // Room a rare long run of spans took is not kept.
        constexpr size_t kKeptPairs = size_t{1} << 20;
        if (scratch->rowKeys.capacity() > kKeptPairs) scratch->rowKeys = {};
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(scratch));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ShiftScratch>> free_;
};

ShiftScratchPool& shiftScratchPool() {
    static ShiftScratchPool pool;
    return pool;
}

// Where the entries of a span the change falls in go: the new row of each
// entry in s.rows (kGone for a deleted one), and in s.bases the first rows
// of the spans of kSpanRows rows from the lowest that the kept ones fill.
// The span's rows are walked in ascending order once, with the steps beside
// them (`cursor`, which the spans after it go on with); answers how many stay.
size_t placeSpan(const KeySpan& span, RowShift::Cursor& cursor, ShiftScratch& s) {
    const size_t n = span.size();
    for (uint16_t offset : span.offsets) markOffset(s.present, offset);
    s.bases.clear();
    size_t kept = 0;
    for (size_t word = 0; word < s.present.size(); ++word) {
        for (uint64_t bits = s.present[word]; bits != 0; bits &= bits - 1) {
            const uint64_t offset = word * 64 + static_cast<unsigned>(std::countr_zero(bits));
            const auto row = cursor.place(span.base + offset);
            s.placed[offset] = row.value_or(kGone);
            if (!row) continue;
            ++kept;
            if (s.bases.empty() || *row - s.bases.back() >= SortedKeyRows::kSpanRows) s.bases.push_back(*row);
        }
        s.present[word] = 0;
    }
    s.rows.resize(n);
    for (size_t i = 0; i < n; ++i) s.rows[i] = s.placed[span.offsets[i]];
    return kept;
}

// The entries of a span the change falls in, moved as placeSpan placed
// them: appended to `out` as one span, or as several when their rows no
// longer fit one, and those of deleted rows to `gone` (when given) in key
// order, offsets as before. The entries stay in key order, as the move keeps
// the order of rows; nothing is sorted.
void shiftSpan(KeySpan& span, size_t kept, ShiftScratch& s, std::vector<KeySpan>& out, std::vector<KeyEntry>* gone) {
    const size_t n = span.size();
    if (kept == n && s.bases.size() == 1) {
        // Every entry stays, in one span: the keys as they are.
        KeySpan moved;
        moved.base = s.bases.front();
        moved.offsets.resize(n);
        for (size_t i = 0; i < n; ++i) moved.offsets[i] = static_cast<uint16_t>(s.rows[i] - moved.base);
        moved.keys = std::move(span.keys);
        out.push_back(std::move(moved));
        return;
    }
    s.keys.clear();
    span.keys.appendAll(s.keys);
    const std::vector<uint64_t>& bases = s.bases;
    if (s.windows.size() < bases.size()) s.windows.resize(bases.size());
    for (size_t w = 0; w < bases.size(); ++w) s.windows[w].clear();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t row = s.rows[i];
        if (row == kGone) {
            if (gone) gone->push_back({s.keys[i], span.offsets[i]});
            continue;
        }
        const size_t w =
            bases.size() == 1 ? 0 : static_cast<size_t>(std::upper_bound(bases.begin(), bases.end(), row) - bases.begin()) - 1;
        s.windows[w].push_back({s.keys[i], static_cast<uint16_t>(row - bases[w])});
    }
    for (size_t w = 0; w < bases.size(); ++w) out.push_back(packSorted(bases[w], s.windows[w].data(), s.windows[w].size()));
}

// The (row, key) of every entry of a span appended to `out`, rows ascending.
void appendByRow(const KeySpan& span, ShiftScratch& s, std::vector<std::pair<uint64_t, uint64_t>>& out) {
    s.keys.clear();
    span.keys.appendAll(s.keys);
    for (size_t i = 0; i < s.keys.size(); ++i) {
        markOffset(s.present, span.offsets[i]);
        s.placed[span.offsets[i]] = s.keys[i];
    }
    for (size_t word = 0; word < s.present.size(); ++word) {
        for (uint64_t bits = s.present[word]; bits != 0; bits &= bits - 1) {
            const uint64_t offset = word * 64 + static_cast<unsigned>(std::countr_zero(bits));
            out.emplace_back(span.base + offset, s.placed[offset]);
        }
        s.present[word] = 0;
    }
}

// One span of two neighbours whose rows together lie within kSpanRows.
KeySpan mergeSpans(const KeySpan& first, const KeySpan& second) {
    std::vector<uint64_t> a;
    std::vector<uint64_t> b;
    first.keys.appendAll(a);
    second.keys.appendAll(b);
    const uint64_t lift = second.base - first.base;
    std::vector<KeyEntry> merged;
    merged.reserve(a.size() + b.size());
    size_t i = 0;
    size_t j = 0;
    // Equal keys: the first span's rows lie below the second's.
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i] <= b[j])) {
            merged.push_back({a[i], first.offsets[i]});
            ++i;
        } else {
            merged.push_back({b[j], static_cast<uint16_t>(second.offsets[j] + lift)});
            ++j;
        }
    }
    return packSorted(first.base, merged.data(), merged.size());
}

}  // namespace

void SortedKeyRows::shiftRows(const RowShift& shift, SortedKeyRows* taken) {
    if (shift.empty() || spans_.empty()) return;
    std::unique_ptr<ShiftScratch> scratch = shiftScratchPool().take();
    ShiftScratch& s = *scratch;
    // The spans' rows ascend from span to span: one walk over the steps
    // serves them all, however many runs the change has.
    RowShift::Cursor cursor(shift);
    std::vector<KeySpan> out;
    out.reserve(spans_.size() + 2);
    std::vector<bool> rebuilt;
    rebuilt.reserve(spans_.size() + 2);
    count_ = 0;
    for (size_t k = 0; k < spans_.size(); ++k) {
        KeySpan& span = spans_[k];
        // The rows the span may hold: up to the next span's first row.
        uint64_t last = span.base + (kSpanRows - 1);
        if (k + 1 < spans_.size()) last = std::min(last, spans_[k + 1].base - 1);
        if (const auto delta = shift.uniformShift(span.base, last)) {
            span.base = static_cast<uint64_t>(static_cast<int64_t>(span.base) + *delta);
            count_ += span.size();
            out.push_back(std::move(span));
            rebuilt.push_back(false);
            continue;
        }
        if (taken && (shift.deletesAll(span.base, last) || shift.deletesAll(span.base, lastRowOf(span)))) {
            taken->addSpan(std::move(span));
            continue;
        }
        // The change falls in this span: each entry is placed on its own,
        // those of deleted rows left out (and kept in `taken`, in key
        // order as the span keeps them).
        const size_t kept = placeSpan(span, cursor, s);
        s.gone.clear();
        const size_t from = out.size();
        shiftSpan(span, kept, s, out, taken ? &s.gone : nullptr);
        if (taken && !s.gone.empty()) taken->addSpan(packSorted(span.base, s.gone.data(), s.gone.size()));
        for (size_t j = from; j < out.size(); ++j) {
            rebuilt.push_back(true);
            count_ += out[j].size();
        }
    }
    shiftScratchPool().give(std::move(scratch));

    // Spans cut by the change join their neighbours where the rows of both
    // fit one span, so that edits in one place do not leave ever more
    // spans: one pass from the first.
    spans_.clear();
    bool lastRebuilt = false;
    for (size_t k = 0; k < out.size(); ++k) {
        if (!spans_.empty() && (lastRebuilt || rebuilt[k]) && lastRowOf(out[k]) - spans_.back().base < kSpanRows) {
            spans_.back() = mergeSpans(spans_.back(), out[k]);
            lastRebuilt = true;
            continue;
        }
        spans_.push_back(std::move(out[k]));
        lastRebuilt = rebuilt[k];
    }
}

void SortedKeyRows::putBack(SortedKeyRows&& taken) {
    if (taken.empty()) return;
    // Both lists' spans by first row; runs of spans whose rows overlap are
    // made again together, the others kept as they are.
    std::vector<KeySpan> all;
    all.reserve(spans_.size() + taken.spans_.size());
    std::merge(std::make_move_iterator(spans_.begin()), std::make_move_iterator(spans_.end()),
               std::make_move_iterator(taken.spans_.begin()), std::make_move_iterator(taken.spans_.end()),
               std::back_inserter(all), [](const KeySpan& a, const KeySpan& b) { return a.base < b.base; });
    const size_t count = count_ + taken.count_;
    taken.clear();
    clear();
    std::unique_ptr<ShiftScratch> scratchSpan = shiftScratchPool().take();
    std::vector<std::pair<uint64_t, uint64_t>>& rowKeys = scratchSpan->rowKeys;  // (row, key)
    KeyEntries& window = scratchSpan->window;
    KeyEntries& scratch = scratchSpan->sortRoom;
    for (size_t s = 0; s < all.size();) {
        // A span's rows lie within kSpanRows of its first: its last row is
        // looked for only when the next span starts within that.
        size_t end = s + 1;
        uint64_t last = all[s].base + (kSpanRows - 1);
        if (end < all.size() && all[end].base <= last) last = lastRowOf(all[s]);
        while (end < all.size() && all[end].base <= last) last = std::max(last, lastRowOf(all[end++]));
        if (end == s + 1) {
            addSpan(std::move(all[s]));
            s = end;
            continue;
        }
        // Each span's entries by row (its offsets walked in order), merged
        // into the rows before: a run of a deletion's many cuts holds a few
        // spans, each merge passing over what the run gathered so far.
        constexpr size_t kMergedSpans = 8;
        const bool merging = end - s <= kMergedSpans;
        rowKeys.clear();
        for (; s < end; ++s) {
            const auto middle = static_cast<std::ptrdiff_t>(rowKeys.size());
            appendByRow(all[s], *scratchSpan, rowKeys);
            if (merging) std::inplace_merge(rowKeys.begin(), rowKeys.begin() + middle, rowKeys.end());
        }
        if (!merging) std::sort(rowKeys.begin(), rowKeys.end());
        // Spans of kSpanRows rows from the lowest.
        for (size_t i = 0; i < rowKeys.size();) {
            const uint64_t base = rowKeys[i].first;
            window.clear();
            for (; i < rowKeys.size() && rowKeys[i].first - base < kSpanRows; ++i)
                window.push_back({rowKeys[i].second, static_cast<uint16_t>(rowKeys[i].first - base)});
            // Gathered by ascending offset: sorted by key on its bytes.
            sortEntries(window, scratch);
            addSpan(packSorted(base, window.data(), window.size()));
        }
    }
    shiftScratchPool().give(std::move(scratchSpan));
    count_ = count;
}

uint64_t SortedKeyRows::countInRuns(const RowShift& runs, const RowRunVisit& unentered) const {
    uint64_t count = 0;
    std::unique_ptr<ShiftScratch> scratch;
    size_t marked = SIZE_MAX;  // the span whose offsets scratch->present holds
    const auto unmark = [&] {
        if (marked == SIZE_MAX) return;
        for (uint16_t offset : spans_[marked].offsets) scratch->present[offset / 64] = 0;
        marked = SIZE_MAX;
    };
    // Rows [base, reach) are those span k may hold.
    const auto reachOf = [&](size_t k) {
        const uint64_t reach = spans_[k].base + kSpanRows;
        return k + 1 < spans_.size() ? std::min(reach, spans_[k + 1].base) : reach;
    };
    size_t k = 0;
    for (const RowShift::Step& step : runs.steps()) {
        if (step.gone == 0) continue;
        uint64_t at = step.at;
        const uint64_t end = step.at + step.gone;
        // The first span reaching past the run's first row: the runs and
        // the spans ascend, so both are walked once.
        if (k + 1 < spans_.size() && spans_[k + 1].base <= at)
            k = static_cast<size_t>(std::upper_bound(spans_.begin() + static_cast<std::ptrdiff_t>(k), spans_.end(), at,
                                                     [](uint64_t row, const KeySpan& span) { return row < span.base; }) -
                                    spans_.begin()) - 1;
        while (at < end) {
            while (k < spans_.size() && reachOf(k) <= at) ++k;
            if (k == spans_.size() || spans_[k].base >= end) {
                if (unentered) unentered(at, end);
                break;
            }
            const KeySpan& span = spans_[k];
            if (span.base > at) {
                if (unentered) unentered(at, span.base);
                at = span.base;
            }
            const uint64_t to = std::min(end, reachOf(k));
            if (!unentered && at == span.base && to == reachOf(k)) {
                // Every row the span may hold goes.
                count += span.size();
            } else {
                if (marked != k) {
                    if (!scratch) scratch = shiftScratchPool().take();
                    unmark();
                    for (uint16_t offset : span.offsets) markOffset(scratch->present, offset);
                    marked = k;
                }
                const OffsetBits& bits = scratch->present;
                const size_t from = at - span.base;
                const size_t stop = to - span.base;
                count += countMarked(bits, from, stop);
                if (unentered)
                    for (size_t p = nextMark(bits, from, stop, false); p < stop;) {
                        const size_t q = nextMark(bits, p, stop, true);
                        unentered(span.base + p, span.base + q);
                        p = nextMark(bits, q, stop, false);
                    }
            }
            at = to;
        }
    }
    if (scratch) {
        unmark();
        shiftScratchPool().give(std::move(scratch));
    }
    return count;
}

void SortedKeyRows::clear() {
    spans_.clear();
    count_ = 0;
}

bool SortedKeyRows::copySpansFrom(const SortedKeyRows& other, const StopCheck& stop) {
    clear();
    spans_.reserve(other.spans_.size());
    for (const KeySpan& span : other.spans_) {
        if (stop && stop()) return false;
        spans_.push_back(span);
        count_ += span.size();
    }
    return true;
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

bool SortedKeyRows::forEachInKeyOrder(const std::function<void(uint64_t key, uint64_t row)>& visit,
                                      const StopCheck& stop) const {
    // One cursor a span, holding the decoded block of keys it stands in.
    struct Cursor {
        const KeySpan* span = nullptr;
        size_t position = 0;
        size_t block = SIZE_MAX;
        uint64_t keys[PackedKeys::kBlock];

        uint64_t key() {
            const size_t b = position / PackedKeys::kBlock;
            if (b != block) {
                span->keys.decodeBlock(b, keys);
                block = b;
            }
            return keys[position % PackedKeys::kBlock];
        }
    };
    std::vector<Cursor> cursors;
    cursors.reserve(spans_.size());
    for (const KeySpan& span : spans_) {
        cursors.emplace_back();
        cursors.back().span = &span;
    }
    // Smallest key first; equal keys in span order, as a stable sort of the
    // spans' concatenation leaves them.
    using Head = std::pair<uint64_t, size_t>;
    std::vector<Head> heap;
    heap.reserve(cursors.size());
    for (size_t i = 0; i < cursors.size(); ++i) heap.emplace_back(cursors[i].key(), i);
    auto later = [](const Head& a, const Head& b) { return a > b; };
    std::make_heap(heap.begin(), heap.end(), later);
    StopPoll stopped(stop);
    while (!heap.empty()) {
        if (stopped()) return false;
        std::pop_heap(heap.begin(), heap.end(), later);
        const size_t i = heap.back().second;
        Cursor& cursor = cursors[i];
        visit(heap.back().first, cursor.span->base + cursor.span->offsets[cursor.position]);
        if (++cursor.position < cursor.span->size()) {
            heap.back().first = cursor.key();
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            heap.pop_back();
        }
    }
    return true;
}

bool SortedKeyRows::forEachInRowOrder(const std::function<void(uint64_t row, uint64_t key)>& visit,
                                      const StopCheck& stop) const {
    // A span's entries are put in row order by counting their offsets (each
    // offset's entries keep their key order), in time linear in the span. A
    // span of few entries is sorted instead: counting would clear a count for
    // every row a span can hold, whatever the number of its entries.
    constexpr size_t kCountedEntries = kSpanRows / 64;
    std::vector<uint64_t> keys;
    std::vector<uint32_t> firstOf;
    std::vector<std::pair<uint16_t, uint64_t>> byOffset;
    StopPoll stopped(stop);
    for (const KeySpan& span : spans_) {
        if (stopped()) return false;
        keys.clear();
        span.keys.appendAll(keys);
        byOffset.resize(keys.size());
        if (keys.size() < kCountedEntries) {
            for (size_t i = 0; i < keys.size(); ++i) byOffset[i] = {span.offsets[i], keys[i]};
            std::stable_sort(byOffset.begin(), byOffset.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        } else {
            firstOf.assign(size_t{kSpanRows} + 1, 0);
            for (uint16_t offset : span.offsets) ++firstOf[size_t{offset} + 1];
            for (size_t o = 1; o < firstOf.size(); ++o) firstOf[o] += firstOf[o - 1];
            for (size_t i = 0; i < keys.size(); ++i) byOffset[firstOf[span.offsets[i]]++] = {span.offsets[i], keys[i]};
        }
        for (const auto& [offset, key] : byOffset) {
            if (stopped()) return false;
            visit(span.base + offset, key);
        }
    }
    return true;
}

uint64_t SortedKeyRows::memoryUsage() const {
    uint64_t bytes = sizeof(SortedKeyRows) + sizeof(KeySpan) * (spans_.capacity() - spans_.size());
    for (const KeySpan& span : spans_) bytes += span.memoryUsage();
    return bytes;
}

}  // namespace spreadsheet::services::indexing
