#include "spreadsheet/services/indexing/hmt_distinct.h"

#include <sys/mman.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "spreadsheet/services/indexing/hmt_distance.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::indexing {

namespace {

// Blocks of the address space a TextArena may use (4 GiB in all).
constexpr size_t kMaxSlots = size_t{1} << 10;
// Texts one search task walks.
constexpr size_t kSearchChunk = 16384;
// Most cells a search table may hold; longer queries compare text by text.
constexpr size_t kMaxTableCells = size_t{1} << 24;
// Tables up to this size stay allocated per thread between searches.
constexpr size_t kKeptTableBytes = size_t{1} << 16;
// Runs of texts with equal sort keys at least this long are sorted on the task pool.
constexpr size_t kParallelRun = size_t{1} << 16;
// Parts of a sort this small are sorted by one task at once.
constexpr size_t kSortLeaf = size_t{1} << 14;
// Records or rows one step of a build handles between two progress reports.
constexpr size_t kBuildChunk = size_t{1} << 16;

uint64_t hashText(std::string_view text) {
    uint64_t h = std::hash<std::string_view>{}(text);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

size_t writeLength(size_t length, uint8_t* out) {
    size_t n = 0;
    while (length >= 0x80) {
        out[n++] = static_cast<uint8_t>(length | 0x80);
        length >>= 7;
    }
    out[n++] = static_cast<uint8_t>(length);
    return n;
}

// Code points of a text as decodeUtf8 counts them.
size_t codePointCount(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    size_t count = 0;
    int32_t i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            ++i;
        } else {
            UChar32 c;
            U8_NEXT_OR_FFFD(bytes, i, length, c);
            (void)c;
        }
        ++count;
    }
    return count;
}

// A text decoded as decodeUtf8 does, with the byte end of each code point and
// the first code point that came from an ill-formed sequence (its size when none).
struct Decoded {
    std::u32string points;
    std::vector<uint32_t> ends;
    size_t firstIllFormed = 0;
};

void decode(std::string_view text, Decoded& out) {
    out.points.clear();
    out.ends.clear();
    out.firstIllFormed = SIZE_MAX;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            out.points.push_back(bytes[i++]);
        } else {
            const int32_t start = i;
            UChar32 c;
            U8_NEXT_OR_FFFD(bytes, i, length, c);
            if (c == 0xFFFD && out.firstIllFormed == SIZE_MAX &&
                !(i - start == 3 && bytes[start] == 0xEF && bytes[start + 1] == 0xBF && bytes[start + 2] == 0xBD)) {
                out.firstIllFormed = out.points.size();
            }
            out.points.push_back(static_cast<char32_t>(c));
        }
        out.ends.push_back(static_cast<uint32_t>(i));
    }
    if (out.firstIllFormed == SIZE_MAX) out.firstIllFormed = out.points.size();
}

// Four bytes of a text from `offset` as a big-endian number, zeros past its end:
// comparing them orders texts as their bytes do, up to texts equal but for
// trailing zero bytes.
uint32_t wordAt(std::string_view text, size_t offset) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t at = offset + i;
        word = (word << 8) | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0u);
    }
    return word;
}

void throwIfCancelled(const CancellationToken& token) {
    if (token.isCancelled()) throw OperationCancelledException("Build cancelled");
}

// ---- ordering the gathered texts ----

// The sort record of one text: a key and the text's id. Level 0's key is the
// length in code points and the first 4 bytes; level L > 0's is the 8 bytes
// from 4 + 8 (L - 1).
struct SortRecord {
    uint32_t high;
    uint32_t low;
    uint32_t id;
};

bool keyLess(const SortRecord& a, const SortRecord& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

bool keyEqual(const SortRecord& a, const SortRecord& b) { return a.high == b.high && a.low == b.low; }

size_t levelEnd(uint32_t level) { return 4 + 8 * size_t{level}; }

// The progress of a build in units of work, counted from any thread and
// reported from one at a time, never going back. A build runs in stretches,
// one after the other, each of a known number of units.
class BuildMeter {
public:
    BuildMeter(const DistinctTexts::Progress& progress, uint64_t total)
        : progress_(progress), total_(std::max<uint64_t>(total, 1)) {}

    // Ends the stretch under way and starts one of `units` units.
    void begin(uint64_t units) {
        {
            std::lock_guard lock(mutex_);
            start_ += units_;
            units_ = units;
            done_.store(0, std::memory_order_relaxed);
        }
        report(true);
    }
    // `units` more units of the stretch are done (never past its end).
    void add(uint64_t units) {
        done_.fetch_add(units, std::memory_order_relaxed);
        report(false);
    }
    void finish() {
        begin(0);
        std::lock_guard lock(mutex_);
        if (progress_ && reported_ < static_cast<int64_t>(total_)) progress_(total_, total_);
        reported_ = static_cast<int64_t>(total_);
    }

private:
    void report(bool wait) {
        if (!progress_) return;
        std::unique_lock lock(mutex_, std::defer_lock);
        if (wait) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return;  // another thread is reporting
        }
        const uint64_t value = std::min(total_, start_ + std::min(done_.load(std::memory_order_relaxed), units_));
        if (static_cast<int64_t>(value) <= reported_) return;
        reported_ = static_cast<int64_t>(value);
        progress_(value, total_);
    }

    const DistinctTexts::Progress& progress_;
    const uint64_t total_;
    std::mutex mutex_;
    uint64_t start_ = 0;
    uint64_t units_ = 0;
    std::atomic<uint64_t> done_{0};
    int64_t reported_ = -1;  // none yet
};

// Sorts records by key on the task pool: a quicksort whose halves run in
// parallel, each part reporting as it is split and sorted, so that a long
// sort moves the bar steadily. Every record counts two units: one spread over
// the splits, one when its part is sorted.
class RecordSort {
public:
    RecordSort(BuildMeter& meter, const CancellationToken& token) : meter_(meter), token_(token) {}

    void sort(SortRecord* records, size_t count) {
        if (count < 2) {
            meter_.add(2 * count);
            return;
        }
        if (sorted(records, count)) {
            meter_.add(2 * count);
            return;
        }
        levels_ = 1;
        for (size_t part = count; part > kSortLeaf; part /= 2) ++levels_;
        sortPart(records, count, 2 * levels_ + 8);
    }

private:
    // Whether the records are already in order (a column gathered in order
    // often is), checked on the task pool.
    bool sorted(const SortRecord* records, size_t count) const {
        std::atomic<bool> inOrder{true};
        spreadsheet::utils::parallelFor(tbb::blocked_range<size_t>(1, count, kBuildChunk), [&](const tbb::blocked_range<size_t>& range) {
            if (!inOrder.load(std::memory_order_relaxed)) return;
            for (size_t i = range.begin(); i < range.end(); ++i) {
                if (keyLess(records[i], records[i - 1])) {
                    inOrder.store(false, std::memory_order_relaxed);
                    return;
                }
            }
        });
        return inOrder.load();
    }

    void sortPart(SortRecord* records, size_t count, size_t depthLeft) {
        if (token_.isCancelled()) return;
        if (count <= kSortLeaf || depthLeft == 0) {
            std::sort(records, records + count, keyLess);
            meter_.add(count + (depthLeft == 0 ? count : 0));
            return;
        }
        const size_t split = partition(records, count);
        meter_.add(count / levels_);
        spreadsheet::utils::parallelInvoke([&] { sortPart(records, split, depthLeft - 1); },
                             [&] { sortPart(records + split, count - split, depthLeft - 1); });
    }

    // Splits the records around the median of three into [0, s) and [s, count),
    // neither empty, every key of the first no greater than any of the second.
    static size_t partition(SortRecord* records, size_t count) {
        SortRecord* a = records;
        SortRecord* b = records + count / 2;
        SortRecord* c = records + count - 1;
        if (keyLess(*b, *a)) std::swap(a, b);
        if (keyLess(*c, *b)) b = keyLess(*c, *a) ? a : c;
        std::swap(records[0], *b);
        const SortRecord pivot = records[0];
        size_t i = 0;
        size_t j = count;
        for (;;) {
            while (keyLess(records[i], pivot)) ++i;
            do --j;
            while (keyLess(pivot, records[j]));
            if (i >= j) return j + 1;
            std::swap(records[i], records[j]);
            ++i;
        }
    }

    BuildMeter& meter_;
    const CancellationToken& token_;
    size_t levels_ = 1;
};

// Puts records sorted at level 0 in search order, reporting one unit per
// record whose place is settled, and the units of the sorts of long runs.
class TextOrder {
public:
    TextOrder(const InternedTexts& texts, BuildMeter& meter, const CancellationToken& token)
        : texts_(texts), meter_(meter), token_(token) {}

    // Orders records[begin, end), all sorted and equal at `level`, past it.
    void settleRuns(SortRecord* records, size_t begin, size_t end, uint32_t level) {
        std::vector<std::pair<size_t, size_t>> runs;
        size_t alone = 0;
        for (size_t i = begin; i < end;) {
            size_t j = i + 1;
            while (j < end && keyEqual(records[i], records[j])) ++j;
            if (j - i > 1) {
                runs.emplace_back(i, j);
            } else {
                ++alone;
            }
            i = j;
        }
        meter_.add(alone);
        spreadsheet::utils::parallelFor(size_t{0}, runs.size(), [&](size_t r) {
            if (token_.isCancelled()) return;
            settle(records, runs[r].first, runs[r].second, level + 1);
        });
    }

private:
    // Orders records[begin, end), whose texts agree on every byte before
    // levelEnd(level - 1), from `level` on.
    void settle(SortRecord* records, size_t begin, size_t end, uint32_t level) {
        if (end - begin >= kParallelRun) {
            if (!refill(records, begin, end, level)) {
                meter_.add(end - begin);
                return;
            }
            RecordSort(meter_, token_).sort(records + begin, end - begin);
            settleRuns(records, begin, end, level);
            return;
        }
        // Small runs: one task, with a stack of the runs still to settle.
        std::vector<std::tuple<size_t, size_t, uint32_t>> stack{{begin, end, level}};
        size_t settled = 0;
        while (!stack.empty()) {
            const auto [b, e, l] = stack.back();
            stack.pop_back();
            if (!refill(records, b, e, l)) {
                settled += e - b;
                continue;
            }
            std::sort(records + b, records + e, keyLess);
            for (size_t i = b; i < e;) {
                size_t j = i + 1;
                while (j < e && keyEqual(records[i], records[j])) ++j;
                if (j - i > 1) {
                    stack.emplace_back(i, j, l + 1);
                } else {
                    ++settled;
                }
                i = j;
            }
        }
        meter_.add(settled);
    }

    // Gives the records their key at the level; false when every text has
    // ended before it, in which case they are put in order of byte length (the
    // texts differ, and agree on all their bytes, so only that tells them apart).
    bool refill(SortRecord* records, size_t begin, size_t end, uint32_t level) const {
        const size_t from = levelEnd(level - 1);
        bool longer = false;
        for (size_t i = begin; i < end && !longer; ++i) longer = texts_.text(records[i].id).size() > from;
        if (!longer) {
            std::sort(records + begin, records + end, [&](const SortRecord& a, const SortRecord& b) {
                return texts_.text(a.id).size() < texts_.text(b.id).size();
            });
            return false;
        }
        auto fill = [&](size_t i) {
            const std::string_view text = texts_.text(records[i].id);
            records[i].high = wordAt(text, from);
            records[i].low = wordAt(text, from + 4);
        };
        if (end - begin >= kParallelRun) {
            spreadsheet::utils::parallelFor(tbb::blocked_range<size_t>(begin, end), [&](const tbb::blocked_range<size_t>& range) {
                for (size_t i = range.begin(); i < range.end(); ++i) fill(i);
            });
        } else {
            for (size_t i = begin; i < end; ++i) fill(i);
        }
        return true;
    }

    const InternedTexts& texts_;
    BuildMeter& meter_;
    const CancellationToken& token_;
};

struct FreeRecords {
    void operator()(void* records) const { std::free(records); }
};

}  // namespace

// ---- TextArena ----

void TextArena::Free::operator()(char* bytes) const { std::free(bytes); }

bool TextArena::growCurrent(size_t need) {
    if (used_ + need <= capacity_) return true;
    if (used_ + need > kBlockBytes) return false;
    size_t capacity = std::max(capacity_, kFirstBlockBytes);
    while (capacity < used_ + need) capacity *= 2;
    capacity = std::min(capacity, kBlockBytes);
    auto& block = blocks_.back();
    char* grown = static_cast<char*>(std::realloc(block.get(), capacity));
    if (!grown) throw std::bad_alloc();
    (void)block.release();
    block.reset(grown);
    slots_[current_] = grown;
    reserved_ += capacity - capacity_;
    capacity_ = capacity;
    return true;
}

uint32_t TextArena::append(std::string_view text) {
    uint8_t header[10];
    const size_t headerBytes = writeLength(text.size(), header);
    const size_t need = headerBytes + text.size();
    if (need > kBlockBytes) {
        // A text longer than a block gets a block of its own over the slots it spans.
        const size_t spans = (need + kBlockBytes - 1) / kBlockBytes;
        if (slots_.size() + spans > kMaxSlots) throw HMTException("The fuzzy index string pool is full (4 GiB of text)");
        char* bytes = static_cast<char*>(std::malloc(need));
        if (!bytes) throw std::bad_alloc();
        std::memcpy(bytes, header, headerBytes);
        std::memcpy(bytes + headerBytes, text.data(), text.size());
        // The block being filled stays last among the blocks.
        blocks_.emplace(blocks_.end() - (current_ == SIZE_MAX ? 0 : 1), bytes);
        const size_t slot = slots_.size();
        for (size_t i = 0; i < spans; ++i) slots_.push_back(bytes + i * kBlockBytes);
        reserved_ += need;
        return static_cast<uint32_t>(slot << kBlockBits);
    }
    if (current_ == SIZE_MAX || !growCurrent(need)) {
        if (slots_.size() + 1 > kMaxSlots) throw HMTException("The fuzzy index string pool is full (4 GiB of text)");
        const size_t capacity = current_ == SIZE_MAX ? std::max(kFirstBlockBytes, need) : kBlockBytes;
        char* bytes = static_cast<char*>(std::malloc(capacity));
        if (!bytes) throw std::bad_alloc();
        blocks_.emplace_back(bytes);
        current_ = slots_.size();
        slots_.push_back(bytes);
        used_ = 0;
        capacity_ = capacity;
        reserved_ += capacity;
        growCurrent(need);
    }
    char* at = slots_[current_] + used_;
    std::memcpy(at, header, headerBytes);
    std::memcpy(at + headerBytes, text.data(), text.size());
    const auto address = static_cast<uint32_t>((current_ << kBlockBits) | used_);
    used_ += need;
    return address;
}

std::string_view TextArena::text(uint32_t address) const {
    const auto* at = reinterpret_cast<const uint8_t*>(slots_[address >> kBlockBits] + (address & (kBlockBytes - 1)));
    size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        const uint8_t byte = *at++;
        length |= size_t{byte & 0x7Fu} << shift;
        if (byte < 0x80) break;
    }
    return {reinterpret_cast<const char*>(at), length};
}

void TextArena::shrinkToFit() {
    if (current_ == SIZE_MAX || used_ == capacity_ || used_ == 0) return;
    auto& block = blocks_.back();
    char* shrunk = static_cast<char*>(std::realloc(block.get(), used_));
    if (!shrunk) return;
    (void)block.release();
    block.reset(shrunk);
    slots_[current_] = shrunk;
    reserved_ -= capacity_ - used_;
    capacity_ = used_;
}

// ---- InternedTexts ----

namespace {

// Tables of at least this many bytes are mapped on their own, in large pages
// where the system offers them: a table is filled at random places, and
// touching each small page of it one by one costs more than the filling.
constexpr size_t kMappedTableBytes = size_t{8} << 20;

}  // namespace

void FreeSlots::operator()(uint32_t* slots) const {
    if (bytes >= kMappedTableBytes) {
        ::munmap(slots, bytes);
    } else {
        std::free(slots);
    }
}

size_t InternedTexts::slotOf(const SlotTable& table, std::string_view text, uint64_t hash, uint32_t& id) const {
    const size_t mask = table.size - 1;
    const uint32_t idMask = (uint32_t{1} << table.idBits) - 1;
    const auto tag = static_cast<uint32_t>(hash >> (32 + table.idBits));
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t slot = table.slots[i];
        if (slot == 0) {
            id = kHMTNone;
            return i;
        }
        if ((slot >> table.idBits) == tag) {
            const uint32_t candidate = (slot & idMask) - 1;
            if (this->text(candidate) == text) {
                id = candidate;
                return i;
            }
        }
    }
}

void InternedTexts::place(uint32_t id, uint64_t hash) {
    const size_t mask = table_.size - 1;
    size_t at = hash & mask;
    while (table_.slots[at] != 0) at = (at + 1) & mask;
    table_.slots[at] = (static_cast<uint32_t>(hash >> (32 + table_.idBits)) << table_.idBits) | (id + 1);
}

void InternedTexts::reserveFor(size_t count) {
    if ((addresses_.size() + count) * 2 <= table_.size) return;
    moveOn(SIZE_MAX);
    size_t size = table_.size == 0 ? 16 : table_.size;
    while ((addresses_.size() + count) * 2 > size) size *= 2;
    uint32_t bits = 0;
    while ((size_t{1} << bits) < size) ++bits;
    if (bits > 31) throw HMTException("The fuzzy index string pool is full (ids)");
    // The texts move to the new table a few at a time with each later
    // lookup, so that no call waits for all of them; the new table's memory
    // is zero as it comes and is touched only as it fills.
    const size_t bytes = size * sizeof(uint32_t);
    uint32_t* slots = nullptr;
    if (bytes >= kMappedTableBytes) {
        void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        ::madvise(mapped, bytes, MADV_HUGEPAGE);
        slots = static_cast<uint32_t*>(mapped);
    } else {
        slots = static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t)));
        if (!slots) throw std::bad_alloc();
    }
    old_ = std::move(table_);
    table_ = SlotTable{std::unique_ptr<uint32_t[], FreeSlots>(slots, FreeSlots{bytes}), size, bits};
    moved_ = 0;
    toMove_ = old_.size == 0 ? 0 : addresses_.size();
    if (toMove_ == 0) old_ = SlotTable();
}

void InternedTexts::moveOn(size_t count) {
    if (old_.size == 0) return;
    const size_t end = count >= toMove_ - moved_ ? toMove_ : moved_ + count;
    for (; moved_ < end; ++moved_) place(static_cast<uint32_t>(moved_), hashText(text(static_cast<uint32_t>(moved_))));
    if (moved_ == toMove_) old_ = SlotTable();
}

uint32_t InternedTexts::internHashed(std::string_view text, uint64_t hash) {
    uint32_t id;
    const size_t at = slotOf(table_, text, hash, id);
    if (id == kHMTNone && old_.size != 0) slotOf(old_, text, hash, id);
    if (id == kHMTNone) {
        if (addresses_.size() >= kHMTNone - 1) throw HMTException("The fuzzy index string pool is full (ids)");
        const uint32_t address = arena_.append(text);
        id = static_cast<uint32_t>(addresses_.size());
        addresses_.push_back(address);
        table_.slots[at] = (static_cast<uint32_t>(hash >> (32 + table_.idBits)) << table_.idBits) | (id + 1);
    }
    moveOn(kMovedPerLookup);
    return id;
}

uint32_t InternedTexts::intern(std::string_view text) {
    reserveFor(1);
    return internHashed(text, hashText(text));
}

void InternedTexts::internAll(const std::string_view* texts, size_t count, uint32_t* ids) {
    reserveFor(count);
    constexpr size_t kBatch = 64;
    uint64_t hashes[kBatch];
    const size_t mask = table_.size - 1;
    for (size_t first = 0; first < count; first += kBatch) {
        const size_t n = std::min(kBatch, count - first);
        for (size_t i = 0; i < n; ++i) {
            hashes[i] = hashText(texts[first + i]);
            __builtin_prefetch(&table_.slots[hashes[i] & mask]);
        }
        for (size_t i = 0; i < n; ++i) ids[first + i] = internHashed(texts[first + i], hashes[i]);
    }
}

uint32_t InternedTexts::find(std::string_view text) const {
    if (table_.size == 0) return kHMTNone;
    const uint64_t hash = hashText(text);
    uint32_t id;
    slotOf(table_, text, hash, id);
    if (id == kHMTNone && old_.size != 0) slotOf(old_, text, hash, id);
    return id;
}

size_t InternedTexts::memoryBytes() const {
    return arena_.memoryBytes() + 4 * (addresses_.capacity() + table_.size + old_.size);
}

// ---- RowValues ----

RowValues::Block RowValues::emptyBlock() {
    Block block;
    block.values.reset(new uint32_t[kBlockRows]);
    return block;
}

size_t RowValues::blockOf(uint64_t row) const {
    // Rows are mostly met in order, in the last block.
    if (row >= firsts_.back()) return blocks_.size() - 1;
    return static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), row) - firsts_.begin()) - 1;
}

uint32_t RowValues::get(uint32_t row) const {
    if (row >= rows_) return kHMTNone;
    const size_t b = blockOf(row);
    return blocks_[b].values[row - firsts_[b]];
}

void RowValues::growTo(uint64_t rows) {
    while (rows_ < rows) {
        if (blocks_.empty() || blocks_.back().count == kBlockRows) {
            blocks_.push_back(emptyBlock());
            firsts_.push_back(rows_);
        }
        Block& last = blocks_.back();
        const auto added = static_cast<uint32_t>(std::min<uint64_t>(kBlockRows - last.count, rows - rows_));
        std::fill(last.values.get() + last.count, last.values.get() + last.count + added, kHMTNone);
        last.count += added;
        rows_ += added;
    }
}

void RowValues::set(uint32_t row, uint32_t value) {
    growTo(uint64_t{row} + 1);
    const size_t b = blockOf(row);
    setAt(b, static_cast<uint32_t>(row - firsts_[b]), value);
}

void RowValues::setAt(size_t b, uint32_t offset, uint32_t value) {
    Block& block = blocks_[b];
    block.values[offset] = value;
    if (value != kHMTNone) {
        block.low = std::min(block.low, value);
        block.high = std::max(block.high, value);
    }
}

void RowValues::appendValues(const uint32_t* values, uint32_t count) {
    while (count > 0) {
        if (blocks_.empty() || blocks_.back().count == kBlockRows) {
            blocks_.push_back(emptyBlock());
            firsts_.push_back(rows_);
        }
        Block& last = blocks_.back();
        const uint32_t added = std::min(kBlockRows - last.count, count);
        for (uint32_t i = 0; i < added; ++i) {
            const uint32_t value = values[i];
            last.values[last.count + i] = value;
            if (value == kHMTNone) continue;
            last.low = std::min(last.low, value);
            last.high = std::max(last.high, value);
        }
        last.count += added;
        rows_ += added;
        values += added;
        count -= added;
    }
}

void RowValues::appendBlock(Block&& block) {
    firsts_.push_back(rows_);
    rows_ += block.count;
    blocks_.push_back(std::move(block));
}

uint64_t RowValues::shiftRuns(const RowShift& shift, RowValues* taken, const RowValues* fill) {
    const std::vector<RowShift::Step>& steps = shift.steps();
    uint64_t held = 0;
    if (steps.empty() || (steps.front().at >= rows_ && !fill)) return 0;
    // The values of `fill` handed out in order, then none.
    size_t fillBlock = 0;
    uint32_t fillAt = 0;
    uint64_t fillLeft = fill ? fill->rows_ : 0;
    RowValues out;
    const auto open = [&](uint64_t count) {
        while (count > 0 && fill && fillBlock < fill->blocks_.size()) {
            const Block& from = fill->blocks_[fillBlock];
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, from.count - fillAt));
            out.appendValues(from.values.get() + fillAt, n);
            fillAt += n;
            fillLeft -= n;
            count -= n;
            if (fillAt == from.count) {
                ++fillBlock;
                fillAt = 0;
            }
        }
        out.growTo(out.rows_ + count);
    };
    const auto take = [&](const uint32_t* values, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) held += values[i] != kHMTNone ? 1 : 0;
        if (taken) taken->appendValues(values, count);
    };
    size_t step = 0;
    uint64_t goneUntil = 0;  // the end of the deletion the walk is in
    for (size_t b = 0; b < blocks_.size(); ++b) {
        Block& block = blocks_[b];
        const uint64_t first = firsts_[b];
        const uint64_t end = first + block.count;
        if (goneUntil <= first && (step == steps.size() || steps[step].at >= end)) {
            out.appendBlock(std::move(block));
            continue;
        }
        const uint32_t* values = block.values.get();
        for (uint64_t row = first; row < end;) {
            if (goneUntil > row) {
                const uint64_t to = std::min(end, goneUntil);
                take(values + (row - first), static_cast<uint32_t>(to - row));
                row = to;
            } else if (step < steps.size() && steps[step].at < end) {
                const RowShift::Step& at = steps[step++];
                out.appendValues(values + (row - first), static_cast<uint32_t>(at.at - row));
                open(at.added);
                row = at.at;
                goneUntil = at.at + at.gone;
            } else {
                out.appendValues(values + (row - first), static_cast<uint32_t>(end - row));
                row = end;
            }
        }
        block.values.reset();
    }
    // Steps past the last row: only rows opened with values of `fill` need
    // a place, where the rows before them put them; rows without value past
    // the last are not kept.
    for (; fill && fillLeft > 0 && step < steps.size(); ++step) {
        if (steps[step].added == 0) continue;
        const int64_t before = step == 0 ? 0 : steps[step - 1].shiftAfter;
        out.growTo(static_cast<uint64_t>(static_cast<int64_t>(steps[step].at) + before));
        open(std::min(steps[step].added, fillLeft));
    }
    *this = std::move(out);
    return held;
}

void RowValues::remap(const std::vector<uint32_t>& map, const std::function<void()>& blockDone) {
    spreadsheet::utils::parallelFor(size_t{0}, blocks_.size(), [&](size_t b) {
        Block& block = blocks_[b];
        block.low = UINT32_MAX;
        block.high = 0;
        for (uint32_t i = 0; i < block.count; ++i) {
            uint32_t& value = block.values[i];
            if (value == kHMTNone) continue;
            value = map[value];
            block.low = std::min(block.low, value);
            block.high = std::max(block.high, value);
        }
        if (blockDone) blockDone();
    });
}

size_t RowValues::memoryBytes() const {
    return blocks_.size() * (sizeof(Block) + sizeof(uint32_t) * size_t{kBlockRows});
}

// ---- DistinctTexts: building ----

DistinctTexts DistinctTexts::build(InternedTexts&& gathered, RowValues& rows, const CancellationToken& token,
                                   const Progress& progress) {
    const size_t n = gathered.size();
    // Units of work: the level-0 keys (n), their sort (2n), settling the
    // texts' places with the sorts of long runs (3n), the addresses in order
    // (n) and the rows' blocks.
    BuildMeter meter(progress, 7 * uint64_t{n} + rows.blockCount());
    gathered.table_ = {};  // the lookup is not needed any more
    gathered.old_ = {};
    throwIfCancelled(token);
    meter.begin(n);

    // Level 0: length in code points and the first bytes.
    std::unique_ptr<SortRecord[], FreeRecords> records(static_cast<SortRecord*>(std::malloc(n * sizeof(SortRecord) + 1)));
    if (!records) throw std::bad_alloc();
    spreadsheet::utils::parallelFor(tbb::blocked_range<size_t>(0, n, kBuildChunk), [&](const tbb::blocked_range<size_t>& range) {
        if (token.isCancelled()) return;
        for (size_t i = range.begin(); i < range.end(); ++i) {
            const std::string_view text = gathered.text(static_cast<uint32_t>(i));
            records[i] = SortRecord{static_cast<uint32_t>(std::min<size_t>(codePointCount(text), UINT32_MAX)),
                                    wordAt(text, 0), static_cast<uint32_t>(i)};
        }
        meter.add(range.size());
    });
    throwIfCancelled(token);
    meter.begin(2 * uint64_t{n});
    RecordSort(meter, token).sort(records.get(), n);
    throwIfCancelled(token);

    DistinctTexts result;
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || records[i].high != records[i - 1].high) {
            result.groups_.push_back(LengthGroup{records[i].high, static_cast<uint32_t>(i)});
        }
    }
    meter.begin(3 * uint64_t{n});
    TextOrder(gathered, meter, token).settleRuns(records.get(), 0, n, 0);
    throwIfCancelled(token);
    meter.begin(n);

    // The ids in search order, in place of the records.
    auto* order = reinterpret_cast<uint32_t*>(records.get());
    for (size_t i = 0; i < n; ++i) {
        uint32_t id;
        std::memcpy(&id, reinterpret_cast<const char*>(records.get()) + i * sizeof(SortRecord) + offsetof(SortRecord, id),
                    sizeof id);
        std::memcpy(reinterpret_cast<char*>(order) + i * sizeof id, &id, sizeof id);
    }
    if (auto* shrunk = std::realloc(records.get(), n * sizeof(uint32_t) + 1)) {
        (void)records.release();
        records.reset(static_cast<SortRecord*>(shrunk));
        order = static_cast<uint32_t*>(shrunk);
    }
    result.addresses_.resize(n);
    spreadsheet::utils::parallelFor(tbb::blocked_range<size_t>(0, n, kBuildChunk), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i < range.end(); ++i) result.addresses_[i] = gathered.addresses_[order[i]];
        meter.add(range.size());
    });
    throwIfCancelled(token);
    meter.begin(rows.blockCount());

    // The rows' ids become places in the order; the gathered addresses turn
    // into the map from old id to new.
    std::vector<uint32_t> newId = std::move(gathered.addresses_);
    spreadsheet::utils::parallelFor(size_t{0}, n, [&](size_t i) { newId[order[i]] = static_cast<uint32_t>(i); });
    records.reset();
    rows.remap(newId, [&] { meter.add(1); });
    newId = std::vector<uint32_t>();
    throwIfCancelled(token);

    result.arena_ = std::move(gathered.arena_);
    result.arena_.shrinkToFit();
    meter.finish();
    return result;
}

// ---- DistinctTexts: searching ----

std::pair<size_t, size_t> DistinctTexts::idsOfLength(size_t length) const {
    const auto group = std::lower_bound(groups_.begin(), groups_.end(), length,
                                        [](const LengthGroup& g, size_t value) { return g.length < value; });
    if (group == groups_.end() || group->length != length) return {0, 0};
    const auto next = group + 1;
    return {group->first, next == groups_.end() ? size() : size_t{next->first}};
}

uint32_t DistinctTexts::find(std::string_view text) const {
    const auto [first, end] = idsOfLength(codePointCount(text));
    size_t lo = first, hi = end;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (this->text(static_cast<uint32_t>(mid)) < text) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < end && this->text(static_cast<uint32_t>(lo)) == text ? static_cast<uint32_t>(lo) : kHMTNone;
}

size_t DistinctTexts::skipPrefix(std::string_view prefix, size_t from, size_t end) const {
    auto starts = [&](size_t id) { return text(static_cast<uint32_t>(id)).substr(0, prefix.size()) == prefix; };
    // Gallop to a text past the prefix, then halve the gap.
    size_t good = from;
    size_t bad = end;
    for (size_t step = 1;; step *= 2) {
        const size_t probe = good + step;
        if (probe >= end) break;
        if (!starts(probe)) {
            bad = probe;
            break;
        }
        good = probe;
    }
    while (bad - good > 1) {
        const size_t mid = good + (bad - good) / 2;
        if (starts(mid)) {
            good = mid;
        } else {
            bad = mid;
        }
    }
    return bad;
}

void DistinctTexts::searchRange(std::u32string_view query, uint32_t k, size_t n, size_t first, size_t end,
                                std::vector<TextMatch>& out) const {
    const size_t m = query.size();
    const uint32_t over = k + 1;  // "more than k": every cell saturates here
    const size_t width = 2 * size_t{k} + 3;
    thread_local Decoded current;
    thread_local Decoded previous;
    if ((n + 1) * width > kMaxTableCells) {
        // A table this large is not kept: each text is measured on its own.
        for (size_t id = first; id < end; ++id) {
            decode(text(static_cast<uint32_t>(id)), current);
            const uint8_t distance = boundedEditDistanceCodePoints(query, current.points, k);
            if (distance <= k) out.push_back(TextMatch{static_cast<uint32_t>(id), distance});
        }
        return;
    }
    // Row r of the table holds the cells (r, j) for r - k - 1 <= j <= r + k + 1
    // at column j + k + 1 - r; text[r - 1] is the character of row r.
    thread_local std::vector<uint8_t> table;
    if (table.size() < (n + 1) * width) table.resize((n + 1) * width);
    // Row 0: cell (0, j) is j, for the columns c = j + k + 1 with 0 <= j <= min(m, k).
    for (size_t c = 0; c < width; ++c) {
        const bool inRow = c >= k + 1 && c - (k + 1) <= std::min<size_t>(m, k);
        table[c] = static_cast<uint8_t>(inRow ? c - (k + 1) : over);
    }
    previous.points.clear();
    size_t valid = 0;  // rows 1..valid belong to the previous text
    size_t deadRow = 0;  // when not 0: row at which the previous text was given up
    const auto distanceLeft = [&](size_t r, size_t j) {
        const size_t textLeft = n - r;
        const size_t queryLeft = m - j;
        return static_cast<uint32_t>(textLeft > queryLeft ? textLeft - queryLeft : queryLeft - textLeft);
    };
    size_t id = first;
    while (id < end) {
        const std::string_view bytes = text(static_cast<uint32_t>(id));
        decode(bytes, current);
        const std::u32string& s = current.points;
        size_t shared = 0;
        const size_t limit = std::min(previous.points.size(), s.size());
        while (shared < limit && previous.points[shared] == s[shared]) ++shared;
        size_t r = std::min(shared, valid);
        bool dead = deadRow != 0 && r >= deadRow;
        if (!dead) {
            deadRow = 0;
            while (r < n) {
                ++r;
                uint8_t* cur = table.data() + r * width;
                const uint8_t* prev = cur - width;
                const uint8_t* prev2 = r >= 2 ? cur - 2 * width : nullptr;
                const size_t lo = r > k ? r - k : 1;
                const size_t hi = std::min(m, r + k);
                uint32_t rowBound = over;
                if (r <= k) {
                    cur[k + 1 - r] = static_cast<uint8_t>(r);
                    rowBound = static_cast<uint32_t>(r) + distanceLeft(r, 0);
                } else {
                    cur[0] = static_cast<uint8_t>(over);
                }
                cur[hi + k + 2 - r] = static_cast<uint8_t>(over);
                const char32_t c = s[r - 1];
                for (size_t j = lo; j <= hi; ++j) {
                    const size_t column = j + k + 1 - r;
                    const uint32_t cost = query[j - 1] == c ? 0 : 1;
                    uint32_t value = std::min({uint32_t{prev[column + 1]} + 1, uint32_t{cur[column - 1]} + 1,
                                               uint32_t{prev[column]} + cost});
                    if (prev2 && j >= 2 && c == query[j - 2] && s[r - 2] == query[j - 1]) {
                        value = std::min(value, uint32_t{prev2[column]} + cost);
                    }
                    value = std::min(value, over);
                    cur[column] = static_cast<uint8_t>(value);
                    rowBound = std::min(rowBound, value + distanceLeft(r, j));
                }
                if (rowBound > k) {
                    dead = true;
                    deadRow = r;
                    break;
                }
            }
            valid = r;
        }
        if (dead) {
            // No text of this length starting with these deadRow code points
            // comes within k: those that follow in order are skipped at once
            // (when their bytes are well-formed, sharing the bytes means
            // sharing the code points).
            size_t next = id + 1;
            if (current.firstIllFormed >= deadRow) {
                next = skipPrefix(bytes.substr(0, current.ends[deadRow - 1]), id, end);
            }
            std::swap(previous, current);
            id = next;
            continue;
        }
        const uint32_t distance = table[n * width + m + k + 1 - n];
        if (distance <= k) out.push_back(TextMatch{static_cast<uint32_t>(id), static_cast<uint8_t>(distance)});
        std::swap(previous, current);
        ++id;
    }
    if (table.size() > kKeptTableBytes) {
        // A long query's table is not kept by the worker thread.
        table = std::vector<uint8_t>();
        current = Decoded();
        previous = Decoded();
    }
}

void DistinctTexts::search(std::u32string_view query, uint32_t k, std::vector<TextMatch>& out) const {
    k = std::min(k, kHMTMaxBound);
    const size_t m = query.size();
    const size_t shortest = std::max<size_t>(1, m > k ? m - k : 0);
    const size_t longest = m + k;
    struct Piece {
        size_t length, first, end;
    };
    std::vector<Piece> pieces;
    size_t total = 0;
    auto group = std::lower_bound(groups_.begin(), groups_.end(), shortest,
                                  [](const LengthGroup& g, size_t value) { return g.length < value; });
    for (; group != groups_.end() && group->length <= longest; ++group) {
        const size_t end = group + 1 == groups_.end() ? size() : size_t{(group + 1)->first};
        for (size_t first = group->first; first < end; first += kSearchChunk) {
            pieces.push_back(Piece{group->length, first, std::min(end, first + kSearchChunk)});
        }
        total += end - group->first;
    }
    if (total < 2 * kSearchChunk) {
        for (const Piece& piece : pieces) searchRange(query, k, piece.length, piece.first, piece.end, out);
        return;
    }
    std::vector<std::vector<TextMatch>> parts(pieces.size());
    spreadsheet::utils::parallelFor(size_t{0}, pieces.size(), [&](size_t i) {
        searchRange(query, k, pieces[i].length, pieces[i].first, pieces[i].end, parts[i]);
    });
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
}

size_t DistinctTexts::memoryBytes() const {
    return arena_.memoryBytes() + 4 * addresses_.capacity() + sizeof(LengthGroup) * groups_.capacity();
}

}  // namespace spreadsheet::services::indexing
