#pragma once
// Compact (key, row) lists of one column index. Rows are grouped in spans of
// 65,536 consecutive rows; within a span the entries are sorted by key, each
// row kept as a 16-bit offset from the span's first row and the keys as
// bit-packed deltas in blocks of 128. A lookup binary-searches every span, so
// a column of n values costs about 2 bytes per value plus a few bits for each
// change of key.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/row_shift.h"

namespace spreadsheet::services::indexing {

// Large scratch buffers of a build taken from the system and given straight
// back to it: a build spread over many threads then leaves no freed memory
// behind in the threads' own heaps. Small ones come from the heap: a call to
// the system for each buffer of a small column's build costs more than the build.
template <typename T>
struct ScratchAllocator {
    using value_type = T;
    static constexpr size_t kMappedBytes = size_t{1} << 20;
    ScratchAllocator() = default;
    template <typename U>
    ScratchAllocator(const ScratchAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n * sizeof(T) < kMappedBytes) return static_cast<T*>(::operator new(n * sizeof(T)));
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < kMappedBytes) ::operator delete(p);
        else ::munmap(p, n * sizeof(T));
    }
    template <typename U>
    bool operator==(const ScratchAllocator<U>&) const { return true; }
};

template <typename T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

// Non-decreasing 64-bit keys, bit-packed in blocks: each block keeps its first
// key, and the deltas to the next keys shifted right by their common trailing
// zero bits, in the fewest bits that hold the largest.
class PackedKeys {
public:
    static constexpr size_t kBlock = 128;

    // `keyAt(i)` for i below count must be non-decreasing.
    template <typename KeyAt>
    void assign(size_t count, KeyAt keyAt);
    size_t size() const { return count_; }
    // The first position whose key is not below `key`, and the first above it.
    size_t lowerBound(uint64_t key) const;
    size_t upperBound(uint64_t key) const;
    // Every key, in order, appended to `out`.
    void appendAll(std::vector<uint64_t>& out) const;
    // The keys of the b-th run of kBlock keys into out; answers how many.
    size_t decodeBlock(size_t b, uint64_t* out) const { return decode(b, out); }
    uint64_t memoryUsage() const { return sizeof(Block) * blocks_.size() + 8 * words_.size(); }

private:
    struct Block {
        uint64_t first = 0;
        uint32_t word = 0;  // where its deltas start in words_
        uint8_t width = 0;
        uint8_t shift = 0;
    };
    // The keys of block b into out (at most kBlock); answers how many.
    size_t decode(size_t b, uint64_t* out) const;

    std::vector<Block> blocks_;
    std::vector<uint64_t> words_;
    size_t count_ = 0;
};

// One (key, row offset) entry while a span is gathered.
struct KeyEntry {
    uint64_t key;
    uint16_t offset;
};
using KeyEntries = ScratchVector<KeyEntry>;

// The entries of rows [base, base + kSpanRows) sorted by key, then row. A
// built span starts at a multiple of kSpanRows; once rows were inserted or
// deleted it may start anywhere, the spans of a list always in ascending
// order, each span's rows below the next span's first row.
struct KeySpan {
    uint64_t base = 0;
    std::vector<uint16_t> offsets;
    PackedKeys keys;

    size_t size() const { return offsets.size(); }
    uint64_t memoryUsage() const { return sizeof(KeySpan) + 2 * offsets.capacity() + keys.memoryUsage(); }
};

// Asked between the pieces of a long copy or writing: true when it is to stop.
using StopCheck = std::function<bool()>;

// Asks a StopCheck (when set) once every kEvery calls, so that a loop over
// millions of entries can ask it at each one.
class StopPoll {
public:
    static constexpr unsigned kEvery = 4096;

    explicit StopPoll(const StopCheck& stop) : stop_(stop) {}
    // True once the check has answered true.
    bool operator()() {
        if (!stop_ || stopped_ || ++calls_ % kEvery != 0) return stopped_;
        stopped_ = stop_();
        return stopped_;
    }

private:
    const StopCheck& stop_;
    unsigned calls_ = 0;
    bool stopped_ = false;
};

class SortedKeyRows {
public:
    static constexpr uint64_t kSpanRows = 65536;

    // Sorts the entries of one span (offsets relative to `base`) and packs
    // them; `scratch` is memory the sort may use (its content is lost).
    static KeySpan makeSpan(uint64_t base, KeyEntries& entries, KeyEntries& scratch);
    // Builds from (key, row) pairs of any rows, in any order.
    static SortedKeyRows fromPairs(std::vector<std::pair<uint64_t, uint64_t>> pairs);

    // Spans must come in ascending order of their first rows; empty ones are dropped.
    void addSpan(KeySpan span);
    // One row's new entry for patch(): the row's entry (if any) is dropped
    // and, when `key` is set, (key, row) is added.
    struct RowChange {
        uint64_t row = 0;
        bool hasKey = false;
        uint64_t key = 0;
    };
    // Replaces the entries of the given rows, repacking only the spans they
    // fall in; answers as a build over the changed values would.
    void patch(std::vector<RowChange> changes);
    // Hands each change of the rows [first, end) to `take`, rows ascending,
    // at most one a row.
    using RowChangesIn =
        std::function<void(uint64_t first, uint64_t end, const std::function<void(const RowChange&)>& take)>;
    // A copy with the entries of many rows replaced, made for runs of a few
    // spans side by side: `changesIn` is asked for runs of rows that
    // together cover every row, on several threads at once. Each span is
    // made again from its rows' keys, so the cost follows the spans the
    // changes fall in, not the order of their keys. Answers as patch() of
    // every change would.
    SortedKeyRows patchedInRuns(const RowChangesIn& changesIn) const;
    // Moves every entry's row as the rows of the table move; entries of
    // deleted rows go. A span whose rows all move alike only changes its
    // first row: the cost follows the spans, and the entries of the spans
    // the change falls in.
    // With `taken`, the entries of deleted rows go to it, numbered as before
    // the change: spans whose rows all go move over whole, the others give
    // the entries of their deleted rows.
    void shiftRows(const RowShift& shift, SortedKeyRows* taken = nullptr);
    // Puts back entries shiftRows took, once the rows they name are free
    // again (the deletion undone by an insertion): spans lying between the
    // list's go in as they are, and only spans whose rows overlap are made
    // again, so the cost follows the entries put back.
    void putBack(SortedKeyRows&& taken);
    // Rows [first, end) handed over, in ascending order.
    using RowRunVisit = std::function<void(uint64_t first, uint64_t end)>;
    // How many entries name rows the change deletes (its steps' runs of
    // rows), and (when `unentered` is set) the runs of those rows that hold
    // no entry, ascending. The spans and the runs are walked side by side,
    // once: the cost follows the entries of the spans the runs fall in and
    // the runs, however many.
    uint64_t countInRuns(const RowShift& runs, const RowRunVisit& unentered = {}) const;
    size_t spanCount() const { return spans_.size(); }
    // Becomes a copy of `other` a span at a time, asking `stop` (when set)
    // before each; false, and partly copied, when it answered true.
    bool copySpansFrom(const SortedKeyRows& other, const StopCheck& stop);
    void clear();
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Rows whose key lies in [low, high], ascending.
    std::vector<uint64_t> rowsInRange(uint64_t low, uint64_t high) const;
    // The same entries ordered by key, then row.
    std::vector<std::pair<uint64_t, uint64_t>> entriesInRange(uint64_t low, uint64_t high) const;
    // Every (key, row), span by span, in key order within a span.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        std::vector<uint64_t> keys;
        for (const KeySpan& span : spans_) {
            keys.clear();
            span.keys.appendAll(keys);
            for (size_t i = 0; i < keys.size(); ++i) visit(keys[i], span.base + span.offsets[i]);
        }
    }
    // Every row, ascending.
    std::vector<uint64_t> allRows() const { return rowsInRange(0, UINT64_MAX); }
    // Every (key, row) in the order of entriesInRange(0, UINT64_MAX), merged
    // from the spans as it goes rather than gathered first. Both walks ask
    // `stop` (when set) every StopPoll::kEvery entries and end when it
    // answers true, answering false then (true when every entry was visited).
    bool forEachInKeyOrder(const std::function<void(uint64_t key, uint64_t row)>& visit,
                           const StopCheck& stop = {}) const;
    // Every (row, key), rows ascending, a span at a time.
    bool forEachInRowOrder(const std::function<void(uint64_t row, uint64_t key)>& visit,
                           const StopCheck& stop = {}) const;
    uint64_t memoryUsage() const;

private:
    // Calls visit(span, begin, end) for each span holding keys in [low, high],
    // with the positions of those keys.
    template <typename Visit>
    void forEachSpanInRange(uint64_t low, uint64_t high, Visit&& visit) const {
        for (const KeySpan& span : spans_) {
            const size_t begin = span.keys.lowerBound(low);
            const size_t end = span.keys.upperBound(high);
            if (begin < end) visit(span, begin, end);
        }
    }

    std::vector<KeySpan> spans_;
    size_t count_ = 0;
};

}  // namespace spreadsheet::services::indexing
