/*
 * Stores cells by column, each column an ascending list of runs that cover 64 rows and keep packed
 * records for just the rows set in a bit mask. A write finds or makes a slot, then encodeValue
 * packs the value into a tagged payload or the run's text area; what does not fit, or carries a
 * style, metadata or formula id, becomes a full record in extended_. Reads go back through
 * findSlot to valueOf or entryOf. Removals must erase emptied runs and columns, keep cellCount_ in
 * step with the masks, and count abandoned text bytes as garbage. Memory of full-sized runs comes
 * from per-thread caches over shared pools.
 */
#include "spreadsheet/storage/sparse_sheet_storage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/sparse_storage_bits.h"

namespace spreadsheet::storage {

using core::types::CellType;
using core::types::ColumnIndex;
using core::types::CoordinateSystem;
using core::types::Date;
using core::types::DateTime;
using core::types::ErrorType;
using core::types::GeoCoordinateType;
using core::types::NumberPrecision;
using core::types::RowIndex;
using core::types::SmallText;
using core::types::TimeOfDay;
using namespace sparse_detail;

namespace {

// A text whose trimmed form is a braced object or a bracketed array.
bool looksLikeJson(std::string_view text) {
    // The blanks are listed by hand, so the answer does not depend on the locale.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Also keeps front() and back() off an empty view. Just the two ends are compared and nothing
    // is parsed: " {a} " passes, "{a]" does not.
    if (text.size() < 2) return false;
    return (text.front() == '{' && text.back() == '}') || (text.front() == '[' && text.back() == ']');
}

// Must hold before a field goes to pack16, whose casts would otherwise cut off high bits without a
// sign of it.
bool fits16(int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; }
bool fits8(int32_t v) { return v >= INT8_MIN && v <= INT8_MAX; }

// Each part is narrowed to an unsigned 16-bit value first, so the sign bits of a negative part
// cannot spill into its neighbours: -1 becomes 0xFFFF in its own field.
uint64_t pack16(int32_t a, int32_t b, int32_t c) {
    return uint64_t(uint16_t(a)) | uint64_t(uint16_t(b)) << 16 | uint64_t(uint16_t(c)) << 32;
}

// The cast to int16_t brings the sign back, so 0xFFFF reads as -1 again.
int32_t unpack16(uint64_t payload, int index) { return int16_t(uint16_t(payload >> (16 * index))); }

// A date-time packed as a 16-bit year and five 8-bit fields.
uint64_t packDateTime(const DateTime& t) {
    // The year takes bits 0 to 15, then month, day, hour, minute and second take a byte each up to
    // bit 55; the top byte stays zero. unpackDateTime must use the same shifts.
    return uint64_t(uint16_t(t.year)) | uint64_t(uint8_t(t.month)) << 16 | uint64_t(uint8_t(t.day)) << 24 |
           uint64_t(uint8_t(t.hour)) << 32 | uint64_t(uint8_t(t.minute)) << 40 | uint64_t(uint8_t(t.second)) << 48;
}

DateTime unpackDateTime(uint64_t p) {
    // Goes through int8_t so that a negative field gets its sign back.
    auto byte = [p](int shift) { return int32_t(int8_t(uint8_t(p >> shift))); };
    return DateTime{int32_t(int16_t(uint16_t(p))), byte(16), byte(24), byte(32), byte(40), byte(48)};
}

}  // namespace

// ---- memory of cell runs -----------------------------------------------------

namespace {

// Full runs are carved from 2 MiB blocks aligned to their size, so the block
// of a run is found from its address. The first chunk of a block holds its
// bookkeeping; chunks are handed out in order and freed ones are reused first.
// Each record width has its own pool.
constexpr size_t kRunBlockBytes = size_t{2} << 20;
// A chunk holds 64 records of an 8-byte payload and a tag byte, 576 bytes; a wide one has two
// payload words per record, 1088 bytes.
constexpr size_t kNarrowRunBytes = 64 * (sizeof(uint64_t) + 1);
constexpr size_t kWideRunBytes = 64 * (2 * sizeof(uint64_t) + 1);

// Sits at the start of its own block, so it must fit in one chunk. A block is in the list exactly
// while it has a chunk to hand out; a full one has both links null and is reached again through
// the address of a returned chunk.
struct RunBlock {
    void* freeChunks = nullptr;  // freed chunks, each holding the next one's address
    // Chunks that are out of the pool, including those waiting in a thread's RunCache.
    uint32_t used = 0;
    uint32_t carved = 0;  // chunks handed out at least once
    RunBlock* previous = nullptr;
    RunBlock* next = nullptr;  // blocks with room, both ways
};

class RunPool {
public:
    // One chunk is given up for the bookkeeping: 2 MiB holds 3640 narrow chunks, which leaves 3639
    // for runs, and 1927 wide ones, which leaves 1926.
    explicit RunPool(size_t chunkBytes)
        : chunkBytes_(chunkBytes), chunksPerBlock_(static_cast<uint32_t>(kRunBlockBytes / chunkBytes) - 1) {}

    void* take() {
        std::lock_guard lock(mutex_);
        // The head of the list has room by the list's own rule, so no search is needed.
        RunBlock* block = withRoom_ ? withRoom_ : newBlock();
        void* chunk;
        if (block->freeChunks) {
            chunk = block->freeChunks;
            // A free chunk's first bytes hold the link to the next one, so it must be read before
            // the chunk is handed out and overwritten.
            block->freeChunks = *static_cast<void**>(chunk);
        } else {
            // The added 1 skips the bookkeeping chunk: a new narrow block hands out byte 576
            // first, then byte 1152.
            chunk = reinterpret_cast<char*>(block) + chunkBytes_ * (1 + block->carved++);
        }
        // The last chunk takes the block out of the list, which keeps withRoom_ free of full
        // blocks.
        if (++block->used == chunksPerBlock_) unlink(block);
        return chunk;
    }

    void give(void* chunk) noexcept {
        std::lock_guard lock(mutex_);
        // Clearing the low 21 bits gives the block's start. This works only because blocks are
        // aligned to their own size and no chunk crosses a block's end.
        auto* block = reinterpret_cast<RunBlock*>(reinterpret_cast<uintptr_t>(chunk) & ~(kRunBlockBytes - 1));
        // Read before the count falls. Only a full block is missing from the list, and linking one
        // that is already in it would break the links.
        bool wasFull = block->used == chunksPerBlock_;
        *static_cast<void**>(chunk) = block->freeChunks;
        block->freeChunks = chunk;
        --block->used;
        if (wasFull) link(block);
        // A neighbour on either side proves that another block with room exists. Without one this
        // block is alone in the list and stays, so a store that takes and gives a single run does
        // not map and unmap each time.
        if (block->used == 0 && (block->previous || block->next)) {
            // Keep one empty block for the next store; hand the others back.
            unlink(block);
            ::munmap(block, kRunBlockBytes);
        }
    }

private:
    RunBlock* newBlock() {
        // Twice the size, trimmed to an aligned block.
        void* mapped = ::mmap(nullptr, 2 * kRunBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        auto start = reinterpret_cast<uintptr_t>(mapped);
        // Rounds up to the next multiple of 2 MiB. If the 4 MiB mapping starts at 5 MiB, the block
        // is 6 to 8 MiB, and the pieces 5 to 6 and 8 to 9 go back to the system.
        uintptr_t aligned = (start + kRunBlockBytes - 1) & ~(kRunBlockBytes - 1);
        if (aligned > start) ::munmap(mapped, aligned - start);
        uintptr_t end = start + 2 * kRunBlockBytes;
        if (end > aligned + kRunBlockBytes) ::munmap(reinterpret_cast<void*>(aligned + kRunBlockBytes), end - aligned - kRunBlockBytes);
        ::madvise(reinterpret_cast<void*>(aligned), kRunBlockBytes, MADV_HUGEPAGE);
        auto* block = new (reinterpret_cast<void*>(aligned)) RunBlock();
        link(block);
        return block;
    }
    // The block goes to the front, so the next take draws from it. Like unlink and newBlock, this
    // needs the mutex held by the caller.
    void link(RunBlock* block) noexcept {
        block->previous = nullptr;
        block->next = withRoom_;
        if (withRoom_) withRoom_->previous = block;
        withRoom_ = block;
    }
    // A block without a predecessor is the head, so withRoom_ has to move on.
    void unlink(RunBlock* block) noexcept {
        if (block->previous) block->previous->next = block->next;
        else withRoom_ = block->next;
        if (block->next) block->next->previous = block->previous;
        block->previous = block->next = nullptr;
    }

    const size_t chunkBytes_;
    const uint32_t chunksPerBlock_;
    std::mutex mutex_;
    // Head of the list of blocks with a free or uncarved chunk.
    RunBlock* withRoom_ = nullptr;
};

// The pool for runs of that many bytes, or none.
RunPool* runPool(size_t bytes) {
    // Never destroyed: runs may outlive static destruction.
    static RunPool* narrow = new RunPool(kNarrowRunBytes);
    static RunPool* wide = new RunPool(kWideRunBytes);
    // The match is by exact size. A release must name the same byte count as the allocation, or
    // the memory would go back to the wrong allocator.
    if (bytes == kNarrowRunBytes) return narrow;
    if (bytes == kWideRunBytes) return wide;
    return nullptr;
}

// The chunks a thread let go of lately, kept for its next runs: moving a
// long column's rows makes one run and lets one go per 64 rows, on several
// threads at once (a column each), and each would otherwise wait on its
// pool's lock twice per run. Handed back to their pools when the thread ends.
class RunCache {
public:
    ~RunCache() {
        // Runs let go of after this (by objects the thread's exit destroys
        // later) go straight to their pools.
        closed_ = true;
        for (Kept& kept : kept_)
            while (kept.count > 0) kept.pool->give(kept.chunks[--kept.count]);
    }
    void* take(RunPool* pool) {
        if (closed_) return pool->take();
        Kept& kept = keptFor(pool);
        // The chunk given last goes out first; the pool and its lock are needed only when none is
        // kept.
        return kept.count > 0 ? kept.chunks[--kept.count] : pool->take();
    }
    void give(RunPool* pool, void* chunk) noexcept {
        if (closed_) return pool->give(chunk);
        Kept& kept = keptFor(pool);
        // The bound limits what an idle thread holds on to: 32 chunks are 18,432 bytes for narrow
        // runs and 34,816 for wide ones.
        if (kept.count < kKeptChunks) kept.chunks[kept.count++] = chunk;
        else pool->give(chunk);
    }

private:
    static constexpr unsigned kKeptChunks = 32;
    struct Kept {
        RunPool* pool = nullptr;
        void* chunks[kKeptChunks] = {};
        unsigned count = 0;
    };
    Kept& keptFor(RunPool* pool) noexcept {
        // One slot per width, narrow first. The pool is noted on each use so that the destructor
        // knows where the chunks belong; a slot never used has count 0 and its null pool is not
        // touched.
        Kept& kept = kept_[pool == runPool(kNarrowRunBytes) ? 0 : 1];
        kept.pool = pool;
        return kept;
    }
    Kept kept_[2];
    bool closed_ = false;
};

// A chunk may be taken on one thread and given on another. It then joins the second thread's
// cache, which works because the pool finds the block from the address and not from the thread.
thread_local RunCache runCache;

}  // namespace

// The bytes come uninitialised, and a reused chunk still carries old records or a link. insertAt
// and append therefore set the tag of a new record before anything reads it.
void* allocateCellRun(size_t bytes) {
    if (RunPool* pool = runPool(bytes)) return runCache.take(pool);
    return ::operator new(bytes);
}

void releaseCellRun(void* memory, size_t bytes) noexcept {
    if (RunPool* pool = runPool(bytes)) runCache.give(pool, memory);
    else ::operator delete(memory);
}

// ---- runs ---------------------------------------------------------------------

namespace {

// Texts of up to 16 bytes sit in the 16 payload bytes of a wide record.
// Wide records cost every cell of a run 8 more bytes, so a run turns wide
// only once this many of its cells have such texts; until then they go to
// the text area.
constexpr size_t kShortestMediumText = sizeof(uint64_t) + 1;
constexpr size_t kLongestMediumText = 2 * sizeof(uint64_t);
// Widening a full run costs 512 bytes more, 64 times 8, so a few such texts do not justify it.
constexpr unsigned kMediumTextsForWideRuns = 8;

// Texts that make a run wide.
bool isMediumText(std::string_view text) {
    return text.size() >= kShortestMediumText && text.size() <= kLongestMediumText;
}

// Longer texts keep a full record, so that a text area stays well within 32-bit offsets.
constexpr size_t kLongestAreaText = size_t{16} << 20;

// Powers of ten that a double holds exactly.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Compares with the plain digits, so no locale counts and a negative char is harmless.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal text: an optional minus, digits without a leading zero
// (a lone 0 before the point is fine) and optionally a point followed by up
// to 15 digits, all digits together at most 2^53. Answers those digits as
// one integer, negative for a minus, and how many follow the point.
bool parsePlainDecimal(std::string_view text, int64_t& digits, unsigned& decimals) {
    // Accepts just the spellings that formatPlainDecimal writes back letter for letter, since the
    // text itself is then not stored. "-12.50" gives digits -1250 and decimals 2.
    size_t at = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (negative) ++at;
    const size_t integerStart = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    const size_t integerDigits = at - integerStart;
    // A leading zero would vanish in the integer: "0.5" has a single zero and passes, "05" and
    // "00.5" are refused.
    if (integerDigits == 0 || (integerDigits > 1 && text[integerStart] == '0')) return false;
    size_t fractionDigits = 0;
    if (at < text.size() && text[at] == '.') {
        const size_t fractionStart = ++at;
        while (at < text.size() && isDigit(text[at])) ++at;
        fractionDigits = at - fractionStart;
        // A point with nothing after it, as in "5.", could not be told from "5" later.
        if (fractionDigits == 0) return false;
    }
    // Sixteen digits cannot overflow the 64-bit sum below, and 15 decimals is the last power in
    // kPowersOfTen. Stopping before the end of the text means a character that does not belong.
    if (at != text.size() || fractionDigits > 15 || integerDigits + fractionDigits > 16) return false;
    uint64_t value = 0;
    for (char c : text.substr(integerStart))
        if (c != '.') value = value * 10 + static_cast<uint64_t>(c - '0');
    // Up to 2^53 each integer has an exact double, which the later division relies on. "-0" and
    // "-0.00" are refused because an integer zero cannot carry the minus.
    if (value > (uint64_t{1} << 53) || (negative && value == 0)) return false;
    digits = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    decimals = static_cast<unsigned>(fractionDigits);
    return true;
}

// "00" to "99".
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    // The pair for n starts at 2n, so 47 is found at places 94 and 95.
    for (int i = 0; i < 100; ++i) {
        pairs[size_t(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[size_t(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// The plain decimal text of parsePlainDecimal's digits and decimals, written
// to end at `end` (room for 24 before it), two digits at a time; answers
// where it starts.
char* formatPlainDecimal(int64_t digits, unsigned decimals, char* end) {
    // Negating as an unsigned number is defined for every input, the smallest int64_t included.
    uint64_t value = digits < 0 ? uint64_t(0) - static_cast<uint64_t>(digits) : static_cast<uint64_t>(digits);
    char* at = end;
    auto putPair = [&at](uint64_t pair) {
        at -= 2;
        std::memcpy(at, &kDigitPairs[2 * pair], 2);
    };
    unsigned left = decimals;
    // Digits are written from the right. For 12345 with 3 decimals this puts 45, the odd step
    // below puts 3, then come the point and 12: "12.345".
    for (; left >= 2; left -= 2) {
        putPair(value % 100);
        value /= 100;
    }
    if (left != 0) {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    if (decimals > 0) *--at = '.';
    for (; value >= 100; value /= 100) putPair(value % 100);
    // The last one or two digits. When the decimals have used up the value, this writes the lone
    // zero before the point: 5 with 2 decimals becomes "0.05".
    if (value >= 10) putPair(value);
    else *--at = static_cast<char>('0' + value);
    if (digits < 0) *--at = '-';
    return at;
}

}  // namespace

// A room of 0 allocates nothing; memory then comes with the first cell or an explicit reserve.
SparseStorage::Run::Run(int32_t row, size_t room, uint8_t recordWidth) : blockRow(row), width(recordWidth) {
    reserve(room);
}

// Takes over both allocations and leaves the source empty with null pointers, so its destructor
// frees nothing. Being noexcept lets a vector of runs move its elements when it grows.
SparseStorage::Run::Run(Run&& other) noexcept
    : blockRow(other.blockRow), capacity(other.capacity), width(other.width), size(other.size), mask(other.mask),
      cells(other.cells), texts(other.texts) {
    other.capacity = 0;
    other.size = 0;
    other.mask = 0;
    other.cells = nullptr;
    other.texts = nullptr;
}

// Destroys this run and builds it anew from the other. Without the self-check a run would free its
// own memory first; and since the move constructor cannot throw, no destroyed run is left behind.
SparseStorage::Run& SparseStorage::Run::operator=(Run&& other) noexcept {
    if (this != &other) {
        this->~Run();
        new (this) Run(std::move(other));
    }
    return *this;
}

SparseStorage::Run::~Run() {
    // The size is worked out from capacity and width, so it must equal the size allocated. That is
    // why width may change only while cells is null or together with a new allocation, as in
    // widen. The text area comes from malloc or realloc and so goes to free.
    if (cells) releaseCellRun(cells, size_t{capacity} * width);
    std::free(texts);
}

void SparseStorage::Run::reserve(size_t room) {
    // A run has 64 rows, so more room is never needed, and the capacity must fit in its byte.
    room = std::min<size_t>(room, 64);
    if (room <= capacity) return;
    auto* fresh = static_cast<char*>(allocateCellRun(room * width));
    if (cells) {
        // Only the records counted so far are copied, so callers reserve before they add to mask
        // and size. Records are plain bytes and can be copied as such; texts stay where they are,
        // since records refer to them by offset.
        std::memcpy(fresh, cells, size_t{count()} * width);
        releaseCellRun(cells, size_t{capacity} * width);
    }
    cells = fresh;
    capacity = static_cast<uint8_t>(room);
}

void SparseStorage::Run::widen() {
    if (width == kWideRecord) return;
    // Without memory no size depends on the width yet, and setting it is enough.
    if (!cells) {
        width = kWideRecord;
        return;
    }
    const size_t room = std::max<size_t>(capacity, 1);
    auto* fresh = static_cast<char*>(allocateCellRun(room * kWideRecord));
    const unsigned stored = count();
    // Copies the payload word to the front of the wider record and the tag to its last byte. The
    // second word stays unset until a medium text is placed there. Texts already in the text area
    // remain there.
    for (unsigned i = 0; i < stored; ++i) {
        std::memcpy(fresh + size_t{i} * kWideRecord, record(i), sizeof(uint64_t));
        fresh[size_t{i} * kWideRecord + kWideRecord - 1] = static_cast<char>(tag(i));
    }
    if (cells) releaseCellRun(cells, size_t{capacity} * width);
    cells = fresh;
    capacity = static_cast<uint8_t>(room);
    width = kWideRecord;
}

// Opens a record for a row in the middle of a run. The index must be the number of stored rows
// below bit: with offsets 3 and 9 stored, offset 5 gets index 1 and the record of 9 moves to index
// 2. The caller makes sure the bit is not yet set.
void SparseStorage::Run::insertAt(unsigned index, unsigned bit) {
    const unsigned stored = count();
    // Room grows 4, 8, 16, 32, 64. It must come before the move, since reserve replaces the memory
    // the record pointers lead into.
    if (stored == capacity) reserve(capacity < 4 ? 4 : size_t{capacity} * 2);
    std::memmove(record(index + 1), record(index), size_t{stored - index} * width);
    // The shifted-over record still holds old bytes. Tagged empty, it owns nothing, so a following
    // release will not free something twice.
    setTag(index, tagOf(kEmpty, 0));
    mask |= uint64_t{1} << bit;
    ++size;
}

// Like insertAt without the shift, so bit must lie above all stored ones; otherwise records and
// mask would no longer be in the same order.
unsigned SparseStorage::Run::append(unsigned bit) {
    const unsigned index = count();
    if (index == capacity) reserve(capacity < 4 ? 4 : size_t{capacity} * 2);
    setTag(index, tagOf(kEmpty, 0));
    mask |= uint64_t{1} << bit;
    ++size;
    return index;
}

// The bytes a record owns in the text area, on which all garbage counts rest. A kept text owns 8
// more than its length, for the payload stored in front of it; texts held in the record itself own
// none.
size_t SparseStorage::textBytes(const Run& run, unsigned index) {
    const uint8_t kind = kindOf(run.tag(index));
    if (kind == kLongText) return refLength(run.payload(index));
    if (kind == kKeptText) return sizeof(uint64_t) + refLength(run.payload(index));
    return 0;
}

void SparseStorage::compactTexts(Run& run) {
    TextArea* old = run.texts;
    if (!old) return;
    // The new area gets exactly the bytes still in use: size 100 with garbage 60 is copied into
    // 40. With none left the run ends up without an area.
    const size_t live = old->size - old->garbage;
    run.texts = nullptr;
    if (live != 0) {
        auto* fresh = static_cast<TextArea*>(std::malloc(sizeof(TextArea) + live));
        if (!fresh) {
            // Puts the old area back before throwing, so the run is unchanged when memory runs
            // out.
            run.texts = old;
            throw std::bad_alloc();
        }
        *fresh = TextArea{0, static_cast<uint32_t>(live), 0};
        const unsigned cells = run.count();
        for (unsigned i = 0; i < cells; ++i) {
            const size_t bytes = textBytes(run, i);
            if (bytes == 0) continue;
            const uint64_t payload = run.payload(i);
            std::memcpy(fresh->bytes() + fresh->size, old->bytes() + refOffset(payload), bytes);
            // Only the offset changes. The old payload was read above, before this line overwrites
            // it.
            run.setPayload(i, textRef(fresh->size, refLength(payload)));
            fresh->size += static_cast<uint32_t>(bytes);
        }
        run.texts = fresh;
    }
    std::free(old);
}

void SparseStorage::squeezeTexts(Run& run) {
    // Unlike compactTexts this allocates nothing and keeps the capacity, so the room won is there
    // for the next text.
    TextArea* area = run.texts;
    if (!area || area->garbage == 0) return;
    // The texts in the order they lie in the area (mostly the records'
    // order already): each moves down to the end of those before it, which
    // never reaches a text not yet moved; neighbours move together.
    std::array<std::pair<uint32_t, uint8_t>, 64> placed;
    size_t texts = 0;
    const unsigned cells = run.count();
    for (unsigned i = 0; i < cells; ++i)
        if (textBytes(run, i) != 0) placed[texts++] = {refOffset(run.payload(i)), static_cast<uint8_t>(i)};
    // Moving downward is right only in ascending order of offset, or a text could overwrite one
    // still to be moved.
    if (!std::is_sorted(placed.begin(), placed.begin() + texts)) std::sort(placed.begin(), placed.begin() + texts);
    char* bytes = area->bytes();
    uint32_t end = 0;         // where the next text goes
    uint32_t pendingFrom = 0;  // the texts read but not yet moved: [pendingFrom, pendingFrom + pending)
    uint32_t pending = 0;
    for (size_t k = 0; k < texts; ++k) {
        const auto [offset, index] = placed[k];
        const auto length = static_cast<uint32_t>(textBytes(run, index));
        // A gap before this text means garbage, so the collected stretch is moved first. With
        // texts at 0 to 10, 10 to 15 and 40 to 50, the first two stay as one stretch of 15; the
        // third then moves from 40 to 15, and the size becomes 25.
        if (pending != 0 && offset != pendingFrom + pending) {
            std::memmove(bytes + end, bytes + pendingFrom, pending);
            end += pending;
            pending = 0;
        }
        if (pending == 0) pendingFrom = offset;
        // The payload gets the new offset before the bytes arrive there. That is harmless because
        // the later move reads from pendingFrom, not from the payload.
        run.setPayload(index, textRef(end + pending, refLength(run.payload(index))));
        pending += length;
    }
    if (pending != 0 && pendingFrom != end) std::memmove(bytes + end, bytes + pendingFrom, pending);
    area->size = end + pending;
    area->garbage = 0;
}

void SparseStorage::growTexts(Run& run, size_t capacity) {
    TextArea* area = run.texts;
    if (area && area->capacity >= capacity) return;
    // realloc of a null area acts as malloc, hence the fresh header below. The area may move, so
    // pointers and views into it are void afterwards; on failure the old one still belongs to the
    // run.
    auto* grown = static_cast<TextArea*>(std::realloc(area, sizeof(TextArea) + capacity));
    if (!grown) throw std::bad_alloc();
    if (!area) *grown = TextArea{};
    grown->capacity = static_cast<uint32_t>(capacity);
    run.texts = grown;
}

uint32_t SparseStorage::reserveText(Run& run, size_t bytes) {
    TextArea* area = run.texts;
    // Garbage is squeezed out in place once it is half the area, or when
    // that makes the room: rows moving through a run leave about as many
    // bytes as they bring, and growing the area for them every time would
    // take fresh memory for every run they pass.
    if (area && area->capacity - area->size < bytes &&
        (size_t{area->garbage} * 2 >= area->size || area->capacity - (area->size - area->garbage) >= bytes))
        squeezeTexts(run);
    // Tested again after a squeeze, which may have made enough room.
    if (!area || area->capacity - area->size < bytes) {
        const size_t used = area ? area->size : 0;
        // A new area guesses that the run's other empty places hold texts of this size.
        const size_t guess =
            area ? size_t{area->capacity} + area->capacity / 2
                 : std::min(bytes * (1 + size_t{run.capacity} - std::min<size_t>(run.count(), run.capacity)),
                            std::max<size_t>(bytes, 4096));
        const size_t capacity = std::min<size_t>(std::max(used + bytes, guess), UINT32_MAX);
        // Offsets have 32 bits, so an area may not outgrow them.
        if (used + bytes > capacity) throw std::length_error("cell texts too long");
        growTexts(run, capacity);
        area = run.texts;
    }
    const uint32_t at = area->size;
    // The bytes count as used from here on, so the caller must fill them and point a record at
    // them. A text to be stored may not be a view into this same area, which may just have moved.
    area->size += static_cast<uint32_t>(bytes);
    return at;
}

namespace {

// Gives back the unused room of a run's text area once the run is full.
template <typename Area>
void fitTexts(Area*& area) {
    if (!area || area->capacity == area->size) return;
    // With nothing in use the header goes too; the next text starts a new area.
    if (area->size == 0) {
        std::free(area);
        area = nullptr;
        return;
    }
    // A failed shrink loses nothing: the larger area stays valid and is kept.
    if (auto* fitted = static_cast<Area*>(std::realloc(area, sizeof(Area) + area->size))) {
        area = fitted;
        area->capacity = area->size;
    }
}

}  // namespace

void SparseStorage::placeText(Run& run, unsigned index, std::string_view text, bool json) {
    // Up to 8 bytes fit in the payload, with the length in the tag. JSON text skips this and the
    // wide form, because only the tag of a long text has a place for the flag.
    if (text.size() < kShortestMediumText && !json) {
        uint64_t payload = 0;
        std::memcpy(&payload, text.data(), text.size());
        run.setPayload(index, payload);
        run.setTag(index, tagOf(kShortText, static_cast<unsigned>(text.size())));
        return;
    }
    // Counts the medium texts that sit in the text area, this one included. With seven stored, the
    // eighth widens the run; the earlier seven stay in the area until they are written again.
    if (text.size() <= kLongestMediumText && !json && run.width != kWideRecord) {
        unsigned medium = 1;  // this one
        for (unsigned i = 0, stored = run.count(); i < stored; ++i) {
            medium += kindOf(run.tag(i)) == kLongText && refLength(run.payload(i)) <= kLongestMediumText;
        }
        if (medium >= kMediumTextsForWideRuns) run.widen();
    }
    if (text.size() <= kLongestMediumText && !json && run.width == kWideRecord) {
        std::memcpy(run.record(index), text.data(), text.size());
        // The tag holds the length less 9, so 9 to 16 bytes become 0 to 7. textAt adds the 9 back.
        run.setTag(index, tagOf(kMediumText, static_cast<unsigned>(text.size() - kShortestMediumText)));
        return;
    }
    const uint32_t at = reserveText(run, text.size());
    // run.texts is read after reserveText, which may have replaced the area.
    std::memcpy(run.texts->bytes() + at, text.data(), text.size());
    run.setPayload(index, textRef(at, text.size()));
    run.setTag(index, tagOf(kLongText, json ? 1 : 0));
}

// For long and medium texts only. The view points into the record or the text area and holds until
// the run's records or texts change.
std::string_view SparseStorage::textAt(const Run& run, unsigned index) {
    if (kindOf(run.tag(index)) == kMediumText)
        return std::string_view(run.record(index), kShortestMediumText + parameterOf(run.tag(index)));
    const uint64_t payload = run.payload(index);
    return std::string_view(run.texts->bytes() + refOffset(payload), refLength(payload));
}

// ---- compact values -----------------------------------------------------------

bool SparseStorage::encodeValue(const CellValue& value, Run& run, unsigned index) {
    // Tries to write the value into the record and answers false when no compact form would give
    // it back exactly. On false the record's tag and payload are untouched, which assign relies on
    // when it goes on using the full record. No tag has a place for another coordinate system or
    // coordinate type.
    if (value.coordSystem() != CoordinateSystem::WGS84 || value.coordType() != GeoCoordinateType::Point) return false;
    if (value.isJson() && value.type() != CellType::Text) return false;
    // Only what the value's factories can rebuild has a compact form.
    const bool plain = value.precision() == NumberPrecision::Auto && !value.isCurrency() && value.decimalPlaces() == -1;
    if (value.type() != CellType::Number && !plain) return false;
    uint64_t payload = 0;
    uint8_t tag = 0;
    switch (value.type()) {
        case CellType::None:
            tag = tagOf(kNone, 0);
            break;
        case CellType::Number: {
            // Currency and a fixed number of decimals have no compact form.
            if (value.isCurrency() || value.decimalPlaces() != -1) return false;
            const double number = value.asNumber();
            const std::string_view text = value.numberText();
            if (text.empty()) {
                const auto precision = static_cast<unsigned>(value.precision());
                // The precision travels as the tag's parameter and must fit in 0 to 15.
                if (precision > 15) return false;
                tag = tagOf(kNumber, precision);
                payload = std::bit_cast<uint64_t>(number);
                break;
            }
            // With a text the parameter is needed for other things, so a precision besides it
            // cannot be kept.
            if (!plain) return false;
            int64_t digits = 0;
            unsigned decimals = 0;
            // Stores the digits instead of the text, provided that dividing them gives the very
            // same double. "12.50" with 12.5 becomes 1250 with 2 decimals. Comparing bits rather
            // than values tells -0.0 from 0.0, so a minus on zero is not lost.
            if (parsePlainDecimal(text, digits, decimals) &&
                std::bit_cast<uint64_t>(static_cast<double>(digits) / kPowersOfTen[decimals]) ==
                    std::bit_cast<uint64_t>(number)) {
                tag = tagOf(kDecimal, decimals);
                payload = static_cast<uint64_t>(digits);
                break;
            }
            if (text.size() > kLongestAreaText) return false;
            // Other spellings, such as "1e3", keep their text with the double's bits in front; the
            // parameter says which kind of value it is.
            tag = tagOf(kKeptText, kNumber);
            payload = placeKeptText(run, std::bit_cast<uint64_t>(number), text);
            break;
        }
        case CellType::Text: {
            const std::string_view text = value.textView();
            if (text.size() > kLongestAreaText) return false;
            placeText(run, index, text, value.isJson());
            return true;
        }
        case CellType::Boolean: {
            const std::string_view text = value.boolText();
            // Byte 0 holds the truth value, so at most 7 bytes of text fit after it. A longer
            // spelling gets a full record.
            if (text.size() >= sizeof(payload)) return false;
            char bytes[sizeof(payload)] = {value.asBoolean() ? char{1} : char{0}};
            std::memcpy(bytes + 1, text.data(), text.size());
            std::memcpy(&payload, bytes, sizeof(payload));
            tag = tagOf(kBoolean, static_cast<unsigned>(text.size()));
            break;
        }
        case CellType::Date: {
            Date d = value.asDate();
            // A field outside 16 bits would be cut by pack16, so such a date becomes a full
            // record.
            if (!fits16(d.year) || !fits16(d.month) || !fits16(d.day)) return false;
            tag = tagOf(kDate, 0);
            payload = pack16(d.year, d.month, d.day);
            break;
        }
        case CellType::Time: {
            TimeOfDay t = value.asTime();
            if (!fits16(t.hour) || !fits16(t.minute) || !fits16(t.second)) return false;
            tag = tagOf(kTime, 0);
            payload = pack16(t.hour, t.minute, t.second);
            break;
        }
        case CellType::DateTime: {
            DateTime t = value.asDateTime();
            if (!fits16(t.year) || !fits8(t.month) || !fits8(t.day) || !fits8(t.hour) || !fits8(t.minute) ||
                !fits8(t.second)) {
                return false;
            }
            tag = tagOf(kDateTime, 0);
            payload = packDateTime(t);
            break;
        }
        case CellType::Error:
            tag = tagOf(kError, 0);
            payload = static_cast<uint32_t>(value.asError());
            break;
        default:
            return false;
    }
    // A date or time that came with its own text changes to the kept form: the payload built above
    // moves in front of the text, and the kind moves from the tag's kind to its parameter, where
    // valueOf looks it up.
    if (const std::string_view kept = value.dateText(); !kept.empty()) {
        if (kept.size() > kLongestAreaText) return false;
        tag = tagOf(kKeptText, kindOf(tag));
        payload = placeKeptText(run, payload, kept);
    }
    run.setPayload(index, payload);
    run.setTag(index, tag);
    return true;
}

// Lays out 8 bytes of payload followed by the text. The reference counts the text alone, and
// textBytes adds the 8. The caller stores the answer as the record's payload.
uint64_t SparseStorage::placeKeptText(Run& run, uint64_t payload, std::string_view text) {
    const uint32_t at = reserveText(run, sizeof(payload) + text.size());
    char* bytes = run.texts->bytes() + at;
    std::memcpy(bytes, &payload, sizeof(payload));
    std::memcpy(bytes + sizeof(payload), text.data(), text.size());
    return textRef(at, text.size());
}

// Reverses encodeValue, so a new tag or layout must be added in both. For an extended record the
// payload is an index into extended_.
CellValue SparseStorage::valueOf(const Run& run, unsigned index) const {
    const uint64_t payload = run.payload(index);
    const uint8_t tag = run.tag(index);
    switch (kindOf(tag)) {
        case kExtended:
            return extended_[payload].value;
        case kNone:
            return CellValue::none();
        case kNumber:
            return CellValue::fromNumberFormatted(std::bit_cast<double>(payload),
                                                  static_cast<NumberPrecision>(parameterOf(tag)));
        case kDecimal: {
            const auto digits = static_cast<int64_t>(payload);
            const unsigned decimals = parameterOf(tag);
            char text[24];
            // Writes from the end of the buffer backwards. Digits 1250 with 2 decimals give
            // "12.50" and, divided by 100, 12.5, the same double that encodeValue compared.
            char* start = formatPlainDecimal(digits, decimals, std::end(text));
            return CellValue::fromNumberText(static_cast<double>(digits) / kPowersOfTen[decimals],
                                             std::string_view(start, static_cast<size_t>(std::end(text) - start)));
        }
        case kShortText: {
            char text[sizeof(payload)];
            std::memcpy(text, &payload, sizeof(payload));
            return CellValue::fromText(std::string_view(text, parameterOf(tag)));
        }
        case kLongText:
        case kMediumText: {
            // The parameter of a medium text is its length, so it may be read as the JSON flag for
            // a long text only.
            return CellValue::fromText(textAt(run, index), kindOf(tag) == kLongText && parameterOf(tag) != 0);
        }
        case kKeptText: {
            const char* bytes = run.texts->bytes() + refOffset(payload);
            uint64_t own;
            // Copied byte by byte because a kept text can start at any offset, aligned or not.
            std::memcpy(&own, bytes, sizeof(own));
            const std::string_view text(bytes + sizeof(own), refLength(payload));
            switch (parameterOf(tag)) {
                case kDate:
                    return CellValue::fromDateText(Date{unpack16(own, 0), unpack16(own, 1), unpack16(own, 2)}, text);
                case kTime:
                    return CellValue::fromTimeText(TimeOfDay{unpack16(own, 0), unpack16(own, 1), unpack16(own, 2)},
                                                   text);
                case kDateTime:
                    return CellValue::fromDateTimeText(unpackDateTime(own), text);
                default:
                    return CellValue::fromNumberText(std::bit_cast<double>(own), text);
            }
        }
        case kBoolean: {
            char bytes[sizeof(payload)];
            std::memcpy(bytes, &payload, sizeof(payload));
            return CellValue::fromBooleanText(bytes[0] != 0, std::string_view(bytes + 1, parameterOf(tag)));
        }
        case kDate:
            return CellValue::fromDate(Date{unpack16(payload, 0), unpack16(payload, 1), unpack16(payload, 2)});
        case kTime:
            return CellValue::fromTime(TimeOfDay{unpack16(payload, 0), unpack16(payload, 1), unpack16(payload, 2)});
        case kDateTime:
            return CellValue::fromDateTime(unpackDateTime(payload));
        case kError:
            return CellValue::fromError(static_cast<ErrorType>(payload));
        // Reached for a record tagged empty, such as the one setStyle or setFormula has just made
        // for an absent cell.
        default:
            return CellValue();
    }
}

// A compact record stands for an entry without style, metadata or formula, so a default entry plus
// the value is complete.
OptimizedCell SparseStorage::entryOf(const Run& run, unsigned index) const {
    if (kindOf(run.tag(index)) == kExtended) return extended_[run.payload(index)];
    OptimizedCell entry;
    entry.value = valueOf(run, index);
    return entry;
}

uint32_t SparseStorage::keepFull(const OptimizedCell& entry) {
    // Freed places are filled first. Records hold an index and not a pointer, because push_back
    // may move the whole vector.
    if (!freeExtended_.empty()) {
        uint32_t index = freeExtended_.back();
        freeExtended_.pop_back();
        extended_[index] = entry;
        return index;
    }
    extended_.push_back(entry);
    return static_cast<uint32_t>(extended_.size() - 1);
}

// Replaces what a record holds, whatever it held before, and picks between the compact and the
// full form. Only an entry with all three ids at 0 may be compact, which lets hasFormulaAt and
// holdsMoreThanValues skip compact records.
void SparseStorage::assign(Run& run, unsigned index, const OptimizedCell& entry) {
    const bool plainEntry = entry.styleId == 0 && entry.metadataId == 0 && entry.formulaId == 0;
    if (kindOf(run.tag(index)) == kExtended) {
        // Saved first, since a successful encodeValue overwrites the payload that names the full
        // record, and its place would then be lost.
        const uint64_t full = run.payload(index);
        if (plainEntry && encodeValue(entry.value, run, index)) {
            extended_[full] = OptimizedCell{};
            freeExtended_.push_back(static_cast<uint32_t>(full));
            return;
        }
        // Still needs a full record, so the one it has is overwritten and the payload stays right.
        extended_[full] = entry;
        return;
    }
    // Frees the old text before the new one is placed, so reserveText can already count it as
    // garbage.
    release(run, index);
    if (plainEntry && encodeValue(entry.value, run, index)) return;
    run.setPayload(index, keepFull(entry));
    run.setTag(index, tagOf(kExtended, 0));
}

// Gives back what a record owns and tags it empty. The record stays in the run, with its mask bit
// and cellCount_ unchanged, so the caller must refill or remove it. A second call does nothing.
void SparseStorage::release(Run& run, unsigned index) {
    const uint8_t kind = kindOf(run.tag(index));
    if (kind == kEmpty) return;
    if (kind == kExtended) {
        const uint64_t full = run.payload(index);
        // Overwriting drops the old entry's own memory now rather than when the place is used
        // again.
        extended_[full] = OptimizedCell{};
        freeExtended_.push_back(static_cast<uint32_t>(full));
    } else if (const size_t bytes = textBytes(run, index)) {
        TextArea* area = run.texts;
        area->garbage += static_cast<uint32_t>(bytes);
        // When nothing in the area is in use, it starts over at offset 0 without moving a byte.
        if (area->garbage == area->size) area->garbage = area->size = 0;
    }
    run.setPayload(index, 0);
    run.setTag(index, tagOf(kEmpty, 0));
}

// Makes a cell independent of its run so that attach can put it in another. Only cells with text
// are released here. For the rest, an extended index included, the record is left as it is; the
// caller must overwrite or drop it without release, or the full record would be freed while the
// detached cell still names it.
SparseStorage::Detached SparseStorage::detach(Run& run, unsigned index) {
    Detached cell;
    cell.tag = run.tag(index);
    cell.payload = run.payload(index);
    const uint8_t kind = kindOf(cell.tag);
    if (kind == kLongText || kind == kMediumText) {
        // The text is copied before release, after which its bytes may be reused.
        cell.text = core::types::SmallText(textAt(run, index));
        release(run, index);
    } else if (kind == kKeptText) {
        const char* bytes = run.texts->bytes() + refOffset(cell.payload);
        std::memcpy(&cell.payload, bytes, sizeof(cell.payload));
        cell.text =
            core::types::SmallText(std::string_view(bytes + sizeof(cell.payload), refLength(run.payload(index))));
        release(run, index);
    }
    return cell;
}

// Expects a record that owns nothing, as nothing is released. Texts go through placeText again
// because the target run may have another width: a medium text from a wide run can end up in a
// narrow run's text area.
void SparseStorage::attach(Run& run, unsigned index, Detached&& cell) {
    const uint8_t kind = kindOf(cell.tag);
    uint64_t payload = cell.payload;
    if (kind == kLongText || kind == kMediumText) {
        placeText(run, index, cell.text.view(), kind == kLongText && parameterOf(cell.tag) != 0);
        return;
    }
    if (kind == kKeptText) payload = placeKeptText(run, cell.payload, cell.text.view());
    run.setPayload(index, payload);
    run.setTag(index, cell.tag);
}

void SparseStorage::removeFromRun(Run& run, uint64_t removed) {
    // Rows not stored are masked out, so the subtraction from cellCount_ below counts real cells
    // only.
    removed &= run.mask;
    if (!removed) return;
    uint64_t mask = run.mask;
    const unsigned cells = run.count();
    unsigned kept = 0;
    // Walks the records and mask bits together and closes gaps in one pass. With offsets 2, 5 and
    // 9 stored and 5 removed, record 0 stays, record 1 is released, and record 2 moves to place 1.
    for (unsigned i = 0; i < cells; ++i) {
        const unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
        mask &= mask - 1;
        if ((removed >> bit) & 1) {
            release(run, i);
            continue;
        }
        // The record moves as plain bytes together with what it owns, so the old place must not be
        // released.
        if (kept != i) std::memcpy(run.record(kept), run.record(i), run.width);
        ++kept;
    }
    // The run may end up with an empty mask; it is left to the caller to erase it from the column.
    run.mask &= ~removed;
    run.size = static_cast<uint8_t>(kept);
    cellCount_ -= static_cast<size_t>(std::popcount(removed));
    // Comes after the records have closed up and size is right, since compactTexts walks those
    // records. It starts when more than half the area is garbage.
    if (run.texts && size_t{run.texts->garbage} * 2 > run.texts->size) compactTexts(run);
}

// ---- locating entries -------------------------------------------------------------

// A run right after a full one is likely to fill up too: it gets room for
// all its rows at once, wide records when a good part of the full one's
// cells needed them, and the full one gives back the room its texts no
// longer need.
void SparseStorage::settleAfterFullRun(std::vector<Run>& blocks, std::vector<Run>::iterator run) {
    if (run == blocks.begin()) return;
    auto previous = std::prev(run);
    // Full means all 64 bits set, and the two runs must cover neighbouring stretches of rows.
    if (previous->mask != ~uint64_t{0} || previous->blockRow + 1 != run->blockRow) return;
    if (previous->width == kWideRecord) {
        unsigned medium = 0;
        for (unsigned i = 0; i < 64; ++i) medium += kindOf(previous->tag(i)) == kMediumText;
        // The mark is 16 of 64 cells, twice what widens a run by itself, as this is a guess about
        // cells still to come. Widening before the reserve below means the 64 records are
        // allocated once at their final width.
        if (medium >= 2 * kMediumTextsForWideRuns) run->widen();
    }
    run->reserve(64);
    fitTexts(previous->texts);
}

SparseStorage::ConstSlotRef SparseStorage::findSlot(const CellAddress& address) const {
    auto column = columns_.find(address.column.value);
    if (column == columns_.end()) return {};
    const std::vector<Run>& blocks = column->second.blocks;
    int32_t row = address.row.value;
    auto block = blockAtOrAfter(blocks, blockOf(row));
    // The search answers the first run at or after the wanted one, so a gap between runs gives a
    // later run that has to be ruled out.
    if (block == blocks.end() || block->blockRow != blockOf(row)) return {};
    unsigned bit = offsetOf(row);
    if (!((block->mask >> bit) & 1)) return {};
    // Records lie in row order without gaps, so the index follows from the stored bits below this
    // one. Row 130 is offset 2 of run 2; if that run also holds row 128 but not 129, its index is
    // 1. The slot is valid until the column's runs or this run's records change.
    return {&*block, indexOf(block->mask, bit)};
}

SparseStorage::SlotRef SparseStorage::findSlot(const CellAddress& address) {
    ConstSlotRef found = static_cast<const SparseStorage*>(this)->findSlot(address);
    // The cast is sound because this overload is called on a store that is not const.
    return {const_cast<Run*>(found.run), found.index};
}

// A new slot already counts as a cell but is tagged empty, so each caller must store something in
// it. Adding a run or a record moves others, which makes slots found earlier in this column
// unusable.
SparseStorage::SlotRef SparseStorage::findOrCreateSlot(const CellAddress& address) {
    std::vector<Run>& blocks = columns_[address.column.value].blocks;
    int32_t row = address.row.value;
    auto block = blockAtOrAfter(blocks, blockOf(row));
    if (block == blocks.end() || block->blockRow != blockOf(row)) {
        block = blocks.insert(block, Run(blockOf(row), 0));
        settleAfterFullRun(blocks, block);
    }
    unsigned bit = offsetOf(row);
    unsigned index = indexOf(block->mask, bit);
    if ((block->mask >> bit) & 1) return {&*block, index};
    block->insertAt(index, bit);
    ++cellCount_;
    return {&*block, index};
}

// Null for an absent cell and for a compact one. The pointer holds until extended_ grows.
const OptimizedCell* SparseStorage::fullRecord(ConstSlotRef slot) const {
    if (!slot.run || kindOf(slot.run->tag(slot.index)) != kExtended) return nullptr;
    return &extended_[slot.run->payload(slot.index)];
}

bool SparseStorage::hasFormulaAt(ConstSlotRef slot) const {
    const OptimizedCell* full = fullRecord(slot);
    return full && full->formulaId != 0;
}

template <typename Visitor>
int SparseStorage::visitColumn(int32_t column, const Column& cells, int64_t fromRow, int64_t toRow,
                               Visitor&& visitor) const {
    // Calls the visitor for stored rows from fromRow to toRow, both included and ascending. An
    // answer other than 0 ends the walk and is passed on. The visitor may not add or remove cells,
    // since the walk goes on with the mask and records as they were.
    fromRow = clampIndex(fromRow);
    toRow = std::min(toRow, kMaxIndex);
    if (toRow < fromRow) return 0;
    for (auto block = blockAtOrAfter(cells.blocks, blockOf(fromRow));
         block != cells.blocks.end() && block->blockRow <= blockOf(toRow); ++block) {
        int64_t base = int64_t{block->blockRow} * 64;
        // Cuts the range to this run. For rows 70 to 200, the run that starts at 64 gives offsets
        // 6 to 63, and the one that starts at 192 gives 0 to 8.
        uint64_t wanted = bitsBetween(offsetOf(std::max(fromRow, base)), offsetOf(std::min(toRow, base + 63)));
        uint64_t mask = block->mask;
        unsigned index = 0;
        while (mask) {
            unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            if ((wanted >> bit) & 1) {
                int result = visitor(CellAddress(static_cast<int32_t>(base + bit), column), *block, index);
                if (result != 0) return result;
            }
            // Counts unwanted rows too, because a record's index is its place among all stored
            // rows of the run.
            ++index;
        }
    }
    return 0;
}

// ---- writes -----------------------------------------------------------------------

void SparseStorage::writeValue(Run& run, unsigned index, const CellValue& value) {
    // The flag is set on a copy, so the caller's value stays as it was. It also decides where the
    // text goes: {"a":1} has 7 bytes and would fit in the payload, but as JSON it goes to the text
    // area.
    CellValue marked;
    const CellValue* stored = &value;
    if (value.isText() && !value.isJson() && looksLikeJson(value.textView())) {
        marked = value;
        marked.setIsJson(true);
        stored = &marked;
    }
    // A compact record has no ids to preserve, so it can be released and written anew without
    // reading the old entry.
    if (kindOf(run.tag(index)) != kExtended) {
        release(run, index);
        if (encodeValue(*stored, run, index)) return;
        OptimizedCell entry;
        entry.value = *stored;
        run.setPayload(index, keepFull(entry));
        run.setTag(index, tagOf(kExtended, 0));
        return;
    }
    // The entry keeps its ids; only the value changes.
    OptimizedCell entry = extended_[run.payload(index)];
    entry.value = *stored;
    // When the ids are all 0 and the new value packs, assign frees the full record here.
    assign(run, index, entry);
}

// Writing an empty value takes away the whole cell, its style and formula included.
void SparseStorage::setCell(const CellAddress& address, const CellValue& value) {
    if (value.isEmpty()) {
        removeCell(address);
        return;
    }
    SlotRef slot = findOrCreateSlot(address);
    writeValue(*slot.run, slot.index, value);
}

void SparseStorage::setRows(std::span<const int32_t> columns, std::span<const RowValues> rows,
                            std::vector<std::pair<size_t, size_t>>& leftAlone) {
    // Column by column: every cell is written once, so the order between
    // columns leaves the same store as the order of the rows.
    for (size_t position = 0; position < columns.size(); ++position)
        setColumnRows(columns[position], position, rows, leftAlone);
}

void SparseStorage::setColumnRows(int32_t column, size_t position, std::span<const RowValues> rows,
                                  std::vector<std::pair<size_t, size_t>>& leftAlone) {
    // Keeps a pointer to the column's runs through the whole batch, so rows that go below the last
    // cell need no lookup. The pointer survives changes to other columns and must be fetched again
    // only when the column itself may have been erased.
    auto found = columns_.find(column);
    std::vector<Run>* blocks = found == columns_.end() ? nullptr : &found->second.blocks;
    for (size_t k = 0; k < rows.size(); ++k) {
        // Rows may differ in length; a short one has nothing to say about this column.
        if (position >= rows[k].count) continue;
        const CellValue& value = rows[k].values[position];
        const int32_t row = rows[k].row;
        const CellAddress address(row, column);
        const int32_t blockRow = blockOf(row);
        const unsigned bit = offsetOf(row);
        // True when no stored cell lies at or below this row. With offsets 0 to 9 in the last run,
        // offset 10 shifts all bits out and is past the end, while offset 9 is not.
        bool pastEnd = blocks == nullptr || blocks->empty() || blocks->back().blockRow < blockRow ||
                       (blocks->back().blockRow == blockRow && (blocks->back().mask >> bit) == 0);
        if (value.isEmpty()) {
            // Nothing is stored below the column's last cell.
            if (pastEnd) continue;
            // A cell with a formula is not overwritten. Its place in the batch, row first and
            // position second, is reported so the caller can deal with it.
            if (hasFormulaAt(static_cast<const SparseStorage*>(this)->findSlot(address))) {
                leftAlone.emplace_back(k, position);
                continue;
            }
            removeCell(address);
            // Removing the last cell erases the column, so the old pointer may be dead.
            found = columns_.find(column);
            blocks = found == columns_.end() ? nullptr : &found->second.blocks;
            continue;
        }
        if (!pastEnd) {
            SlotRef slot = findSlot(address);
            if (hasFormulaAt(ConstSlotRef{slot.run, slot.index})) {
                leftAlone.emplace_back(k, position);
                continue;
            }
            // The column exists on this path, so adding a run changes the list that blocks points
            // to but not where that list is.
            if (!slot.run) slot = findOrCreateSlot(address);
            writeValue(*slot.run, slot.index, value);
            continue;
        }
        // Below the column's last cell: append.
        if (blocks == nullptr) blocks = &columns_[column].blocks;
        if (blocks->empty() || blocks->back().blockRow != blockRow) {
            // Room for this run's cells of the batch, and for the rest of
            // the run when the batch ends inside it with every row filled;
            // room for their longer texts too.
            size_t cells = 0;
            size_t longTexts = 0;
            size_t mediumTexts = 0;
            unsigned medium = 0;
            int32_t lastRow = row;
            size_t next = k;
            // Looks ahead over the rows of this run as long as they do not go back; a batch in
            // another order just gets a smaller guess.
            for (; next < rows.size() && blockOf(rows[next].row) == blockRow && rows[next].row >= lastRow; ++next) {
                if (position < rows[next].count && !rows[next].values[position].isEmpty()) {
                    ++cells;
                    std::string_view text = rows[next].values[position].textView();
                    if (isMediumText(text)) {
                        ++medium;
                        mediumTexts += text.size();
                    } else if (text.size() > kLongestMediumText && text.size() <= kLongestAreaText) {
                        longTexts += text.size();
                    }
                }
                lastRow = rows[next].row;
            }
            // Dense means that each row from the first to the last seen has a value. If the batch
            // ends there too, more rows probably follow: rows at offsets 0 to 20 give 21 cells,
            // and 63 less 20 adds 43, which makes 64.
            bool dense = cells == static_cast<size_t>(lastRow - row + 1);
            if (next == rows.size() && dense) cells += 63 - offsetOf(lastRow);
            const bool wide = medium >= kMediumTextsForWideRuns;
            // Starts without memory, so that settleAfterFullRun can still choose the width and the
            // full room. The reserve below then adds only what is lacking.
            blocks->emplace_back(blockRow, 0, wide ? kWideRecord : kNarrowRecord);
            settleAfterFullRun(*blocks, std::prev(blocks->end()));
            blocks->back().reserve(cells);
            // In a wide run medium texts sit in their records, so only longer ones need the area;
            // in a narrow run both do.
            if (size_t texts = longTexts + (wide ? 0 : mediumTexts)) growTexts(blocks->back(), texts);
        }
        Run& run = blocks->back();
        // Allowed because pastEnd has shown that no stored bit is at or above this one.
        const unsigned index = run.append(bit);
        ++cellCount_;
        writeValue(run, index, value);
    }
}

void SparseStorage::storeEntry(const CellAddress& address, const OptimizedCell& entry) {
    SlotRef slot = findOrCreateSlot(address);
    assign(*slot.run, slot.index, entry);
}

void SparseStorage::setCellWithStyle(const CellAddress& address, const CellValue& value, const CellStyle& style,
                                     const CellMetadata& metadata, std::string_view formula) {
    // A formula keeps a cell with an empty value alive; a style or metadata alone does not.
    if (formula.empty() && value.isEmpty()) {
        removeCell(address);
        return;
    }
    storeEntry(address, pool_.createCell(value, style, metadata, formula));
}

void SparseStorage::setEntry(const CellAddress& address, const OptimizedCell& entry) {
    if (entry.isEmpty()) {
        removeCell(address);
        return;
    }
    storeEntry(address, entry);
}

size_t SparseStorage::setCells(const OptimizedCellMap& entries) {
    for (const auto& [address, entry] : entries) {
        // Empty entries are passed over and do not remove a cell already there, yet the returned
        // count includes them.
        if (!entry.isEmpty()) storeEntry(address, entry);
    }
    return entries.size();
}

// Reads the entry, changes one id and assigns it back, so value, formula and metadata survive. An
// absent cell is created, which lets an empty cell carry a style.
uint32_t SparseStorage::setStyle(const CellAddress& address, const CellStyle& style) {
    SlotRef slot = findOrCreateSlot(address);
    OptimizedCell entry = entryOf(*slot.run, slot.index);
    entry.styleId = pool_.getStyleRegistry().intern(style);
    assign(*slot.run, slot.index, entry);
    return entry.styleId;
}

uint32_t SparseStorage::setFormula(const CellAddress& address, std::string_view formula) {
    SlotRef slot = findOrCreateSlot(address);
    OptimizedCell entry = entryOf(*slot.run, slot.index);
    entry.formulaId = pool_.getFormulaRegistry().intern(formula);
    assign(*slot.run, slot.index, entry);
    return entry.formulaId;
}

bool SparseStorage::removeCell(const CellAddress& address) {
    auto column = columns_.find(address.column.value);
    if (column == columns_.end()) return false;
    std::vector<Run>& blocks = column->second.blocks;
    int32_t row = address.row.value;
    auto block = blockAtOrAfter(blocks, blockOf(row));
    unsigned bit = offsetOf(row);
    if (block == blocks.end() || block->blockRow != blockOf(row) || !((block->mask >> bit) & 1)) return false;
    removeFromRun(*block, uint64_t{1} << bit);
    // Runs and columns without cells must go: getBounds takes a column's last run and findNext a
    // run's highest or lowest row without checking for emptiness.
    if (block->mask == 0) blocks.erase(block);
    if (blocks.empty()) columns_.erase(column);
    return true;
}

void SparseStorage::removeRange(const CellRange& range) {
    int64_t fromRow = range.start.row;
    int64_t toRow = range.end.row;
    auto column = columns_.lower_bound(range.start.column.value);
    while (column != columns_.end() && column->first <= range.end.column.value) {
        std::vector<Run>& blocks = column->second.blocks;
        auto first = blockAtOrAfter(blocks, blockOf(fromRow));
        auto block = first;
        for (; block != blocks.end() && block->blockRow <= blockOf(toRow); ++block) {
            int64_t base = int64_t{block->blockRow} * 64;
            // Removing cells leaves the list of runs itself alone, so first and block stay valid
            // until the erase after the loop.
            removeFromRun(*block, bitsBetween(offsetOf(std::max(fromRow, base)), offsetOf(std::min(toRow, base + 63))));
        }
        // Only the runs visited here can have become empty, so the rest are not tested.
        blocks.erase(std::remove_if(first, block, [](const Run& b) { return b.mask == 0; }), block);
        column = blocks.empty() ? columns_.erase(column) : std::next(column);
    }
}

// Hands each stored value in the range to change and writes it back only on true, with style and
// formula kept by writeValue. A value made empty removes the cell. The callback may not edit this
// column itself.
void SparseStorage::mapColumnValues(uint64_t column, uint64_t fromRow, uint64_t toRow,
                                    const std::function<bool(int32_t row, CellValue& value)>& change) {
    if (toRow < fromRow || column > uint64_t(kMaxIndex) || fromRow > uint64_t(kMaxIndex)) return;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return;
    const int64_t first = clampIndex(fromRow);
    const int64_t last = std::min(clampIndex(toRow), kMaxIndex);
    std::vector<Run>& blocks = cells->second.blocks;
    bool emptied = false;
    for (auto block = blockAtOrAfter(blocks, blockOf(first)); block != blocks.end() && block->blockRow <= blockOf(last);
         ++block) {
        const int64_t base = int64_t{block->blockRow} * 64;
        const uint64_t wanted = bitsBetween(offsetOf(std::max(first, base)), offsetOf(std::min(last, base + 63)));
        uint64_t mask = block->mask;
        uint64_t removed = 0;
        for (unsigned index = 0; mask; ++index) {
            const auto bit = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            if (!((wanted >> bit) & 1)) continue;
            CellValue value = valueOf(*block, index);
            if (!change(static_cast<int32_t>(base + bit), value)) continue;
            if (value.isEmpty()) {
                // Removals are collected until the run has been walked, because removing a record
                // at once would shift the later ones away from index.
                removed |= uint64_t{1} << bit;
            } else {
                writeValue(*block, index, value);
            }
        }
        if (removed) {
            removeFromRun(*block, removed);
            emptied = emptied || block->mask == 0;
        }
    }
    // Runs are erased after the loop, since erasing within it would invalidate block.
    if (emptied)
        blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](const Run& b) { return b.mask == 0; }), blocks.end());
    if (blocks.empty()) columns_.erase(cells);
}

void SparseStorage::removeCells(std::vector<CellAddress> addresses) {
    // A column's cells come in order most often (a column emptied).
    if (!std::is_sorted(addresses.begin(), addresses.end(), inColumnOrder))
        std::sort(addresses.begin(), addresses.end(), inColumnOrder);
    for (size_t i = 0; i < addresses.size();) {
        const int32_t columnIndex = addresses[i].column.value;
        size_t end = i;
        while (end < addresses.size() && addresses[end].column.value == columnIndex) ++end;
        auto column = columns_.find(columnIndex);
        if (column == columns_.end() || addresses[i].row.value < 0) {
            i = end;
            continue;
        }
        std::vector<Run>& blocks = column->second.blocks;
        bool emptied = false;
        auto block = blocks.begin();
        while (i < end) {
            const int32_t blockRow = blockOf(addresses[i].row.value);
            uint64_t bits = 0;
            // Gathers all rows of one run into a mask, so that its records close up once. Rows 64,
            // 65, 65 and 127 become offsets 0, 1 and 63, and the duplicate has no effect.
            for (; i < end && blockOf(addresses[i].row.value) == blockRow; ++i)
                bits |= uint64_t{1} << offsetOf(addresses[i].row.value);
            // Runs ascend: the search goes on from the last run found.
            std::span<Run> rest(block, blocks.end());
            block += blockAtOrAfter(rest, blockRow) - rest.begin();
            // No run is left at or after this one, so the column's later addresses cannot be
            // stored either.
            if (block == blocks.end()) break;
            // The run found lies further down. i has already passed these rows, so the loop goes
            // on with the next group and may still use this run.
            if (block->blockRow != blockRow) continue;
            removeFromRun(*block, bits);
            emptied = emptied || block->mask == 0;
        }
        i = end;
        if (emptied)
            blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](const Run& b) { return b.mask == 0; }),
                         blocks.end());
        if (blocks.empty()) columns_.erase(column);
    }
}

void SparseStorage::clear() {
    columns_.clear();
    // Swapping with an empty vector gives the memory back, which clear() would not do. The pool is
    // left alone, so interned styles and formulas remain.
    std::vector<OptimizedCell>().swap(extended_);
    std::vector<uint32_t>().swap(freeExtended_);
    cellCount_ = 0;
}

// ---- reads ------------------------------------------------------------------------

CellValue SparseStorage::getValue(const CellAddress& address) const {
    ConstSlotRef slot = findSlot(address);
    return slot.run ? valueOf(*slot.run, slot.index) : CellValue();
}

std::optional<OptimizedCell> SparseStorage::getCell(const CellAddress& address) const {
    ConstSlotRef slot = findSlot(address);
    if (!slot.run) return std::nullopt;
    return entryOf(*slot.run, slot.index);
}

const CellStyle& SparseStorage::getStyle(const CellAddress& address) const {
    const OptimizedCell* full = fullRecord(findSlot(address));
    // Id 0 stands for absent and compact cells alike, so the answer is a reference into the pool
    // in each case.
    uint32_t id = full ? full->styleId : 0;
    return pool_.getStyle(id);
}

std::optional<std::string> SparseStorage::getFormula(const CellAddress& address) const {
    const OptimizedCell* full = fullRecord(findSlot(address));
    if (!full) return std::nullopt;
    uint32_t id = full->formulaId;
    // A cell without a formula and an absent cell give the same answer.
    if (id == 0) return std::nullopt;
    return pool_.getFormula(id);
}

bool SparseStorage::hasCell(const CellAddress& address) const { return findSlot(address).run != nullptr; }

std::vector<CellAddress> SparseStorage::getAddresses() const {
    std::vector<CellAddress> addresses;
    addresses.reserve(cellCount_);
    // Columns come in ascending order and rows ascend within each, so the result is sorted by
    // column first.
    for (const auto& [column, cells] : columns_) {
        visitColumn(column, cells, kMinIndex, kMaxIndex, [&](const CellAddress& address, const Run&, unsigned) {
            addresses.push_back(address);
            return 0;
        });
    }
    return addresses;
}

OptimizedCellMap SparseStorage::getAllCells() const {
    OptimizedCellMap all;
    all.reserve(cellCount_);
    forEachCell([&](const CellAddress& address, const OptimizedCell& entry) {
        all.emplace(address, entry);
        return 0;
    });
    return all;
}

OptimizedCellMap SparseStorage::getCellsInRange(const CellRange& range) const {
    OptimizedCellMap found;
    for (auto column = columns_.lower_bound(range.start.column.value);
         column != columns_.end() && column->first <= range.end.column.value; ++column) {
        visitColumn(column->first, column->second, range.start.row, range.end.row,
                    [&](const CellAddress& address, const Run& run, unsigned index) {
                        found.emplace(address, entryOf(run, index));
                        return 0;
                    });
    }
    return found;
}

int SparseStorage::forEachAddressInRange(const CellRange& range,
                                         const std::function<int(const CellAddress&)>& visitor) const {
    for (auto column = columns_.lower_bound(range.start.column.value);
         column != columns_.end() && column->first <= range.end.column.value; ++column) {
        const int result = visitColumn(column->first, column->second, range.start.row, range.end.row,
                                       [&](const CellAddress& address, const Run&, unsigned) { return visitor(address); });
        if (result != 0) return result;
    }
    return 0;
}

int SparseStorage::forEachCell(const std::function<int(const CellAddress&, const OptimizedCell&)>& visitor) const {
    for (const auto& [column, cells] : columns_) {
        // Each entry is built for the call, so a visitor that needs it later must copy it.
        int result = visitColumn(column, cells, kMinIndex, kMaxIndex, [&](const CellAddress& address, const Run& run, unsigned index) {
            return visitor(address, entryOf(run, index));
        });
        if (result != 0) return result;
    }
    return 0;
}

std::vector<CellAddress> SparseStorage::getRowCells(uint64_t row) const {
    std::vector<CellAddress> addresses;
    // Checked before the cast, which would turn a large row into some other one.
    if (row > uint64_t(kMaxIndex)) return addresses;
    for (const auto& [column, cells] : columns_) {
        // Rows have no index of their own, so this looks the row up in each stored column.
        CellAddress address(static_cast<int32_t>(row), column);
        if (findSlot(address).run) addresses.push_back(address);
    }
    return addresses;
}

std::vector<CellAddress> SparseStorage::getColumnCells(uint64_t column) const {
    std::vector<CellAddress> addresses;
    if (column > uint64_t(kMaxIndex)) return addresses;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return addresses;
    visitColumn(cells->first, cells->second, kMinIndex, kMaxIndex,
                [&](const CellAddress& address, const Run&, unsigned) {
                    addresses.push_back(address);
                    return 0;
                });
    return addresses;
}

std::vector<CellAddress> SparseStorage::getColumnCells(uint64_t column, uint64_t fromRow, size_t limit) const {
    std::vector<CellAddress> addresses;
    // The limit is tested after an address has been added, so 0 has to be caught here or one would
    // be returned.
    if (column > uint64_t(kMaxIndex) || fromRow > uint64_t(kMaxIndex) || limit == 0) return addresses;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return addresses;
    visitColumn(cells->first, cells->second, static_cast<int64_t>(fromRow), kMaxIndex,
                [&](const CellAddress& address, const Run&, unsigned) {
                    addresses.push_back(address);
                    return addresses.size() >= limit ? 1 : 0;
                });
    return addresses;
}

std::vector<CellValue> SparseStorage::getColumnSlice(uint64_t column, uint64_t fromRow, uint64_t toRow) const {
    if (toRow < fromRow) return {};
    // The length is the difference plus 1, which would wrap to 0 for the full 64-bit span.
    if (toRow - fromRow == UINT64_MAX) throw std::length_error("column slice too long");
    std::vector<CellValue> values(toRow - fromRow + 1);
    if (column > uint64_t(kMaxIndex)) return values;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return values;
    visitColumn(cells->first, cells->second, clampIndex(fromRow), clampIndex(toRow),
                [&](const CellAddress& address, const Run& run, unsigned index) {
                    // Counted from fromRow: for rows 10 to 12 the result has three places and row
                    // 11 lands in the second. Rows without a cell keep an empty value, so the
                    // length does not depend on what is stored.
                    values[static_cast<uint64_t>(address.row.value) - fromRow] = valueOf(run, index);
                    return 0;
                });
    return values;
}

int SparseStorage::forEachValueInColumn(uint64_t column, uint64_t fromRow, uint64_t toRow,
                                        const std::function<int(uint64_t row, const CellValue& value)>& visitor) const {
    if (toRow < fromRow || column > uint64_t(kMaxIndex) || fromRow > uint64_t(kMaxIndex)) return 0;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return 0;
    return visitColumn(cells->first, cells->second, clampIndex(fromRow), clampIndex(toRow),
                       [&](const CellAddress& address, const Run& run, unsigned index) {
                           return visitor(static_cast<uint64_t>(address.row.value), valueOf(run, index));
                       });
}

bool SparseStorage::holdsMoreThanValues(uint64_t column, uint64_t fromRow, uint64_t toRow) const {
    if (toRow < fromRow || column > uint64_t(kMaxIndex) || fromRow > uint64_t(kMaxIndex)) return false;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return false;
    return visitColumn(cells->first, cells->second, clampIndex(fromRow), clampIndex(toRow),
                       [&](const CellAddress&, const Run& run, unsigned index) {
                           // Compact records cannot carry ids, so they need no further look. A
                           // full record can still have all ids at 0 when its value did not pack.
                           // The first hit ends the walk.
                           if (kindOf(run.tag(index)) != kExtended) return 0;
                           const OptimizedCell& entry = extended_[run.payload(index)];
                           return entry.styleId != 0 || entry.metadataId != 0 || entry.formulaId != 0 ? 1 : 0;
                       }) != 0;
}

std::pair<uint64_t, uint64_t> SparseStorage::getBounds() const {
    // An empty store and one with just the first cell both answer zeros; getUsedRange tells them
    // apart by cellCount_.
    if (columns_.empty()) return {0, 0};
    int64_t maxRow = 0;
    for (const auto& [column, cells] : columns_) {
        // Runs ascend and none is empty, so the highest bit of the last one is the column's last
        // row.
        const Run& last = cells.blocks.back();
        maxRow = std::max(maxRow, highestRow(last.blockRow, last.mask));
    }
    int64_t maxColumn = std::max<int64_t>(0, columns_.rbegin()->first);
    return {static_cast<uint64_t>(maxRow), static_cast<uint64_t>(maxColumn)};
}

CellRange SparseStorage::getUsedRange() const {
    // The -1 corners make height and width come to 0 in getMemoryStats, which adds 1 to each.
    if (cellCount_ == 0) return CellRange(CellAddress(-1, -1), CellAddress(-1, -1));
    auto [maxRow, maxColumn] = getBounds();
    return CellRange(CellAddress(0, 0), CellAddress(static_cast<int32_t>(maxRow), static_cast<int32_t>(maxColumn)));
}

// Looks for the nearest stored cell in one direction, and answers the given address itself when
// there is none.
CellAddress SparseStorage::findNext(const CellAddress& address, int32_t direction) const {
    int32_t row = address.row.value;
    int32_t col = address.column.value;
    if (direction == FindUp || direction == FindDown) {
        auto cells = columns_.find(col);
        if (cells == columns_.end()) return address;
        const std::vector<Run>& blocks = cells->second.blocks;
        auto block = blockAtOrAfter(blocks, blockOf(row));
        bool sameBlock = block != blocks.end() && block->blockRow == blockOf(row);
        unsigned bit = offsetOf(row);
        if (direction == FindUp) {
            if (sameBlock) {
                // Keeps the bits below this row: for offset 5 the mask is 11111 in binary, offsets
                // 0 to 4.
                uint64_t above = block->mask & ((uint64_t{1} << bit) - 1);
                if (above) return CellAddress(static_cast<int32_t>(highestRow(block->blockRow, above)), col);
            }
            if (block == blocks.begin()) return address;
            // The run reached first is at or after the row's own, so the one before it holds the
            // nearest cell above, in its highest bit.
            --block;
            return CellAddress(static_cast<int32_t>(highestRow(block->blockRow, block->mask)), col);
        }
        if (sameBlock) {
            // Starting from 2 instead of 1 clears the row's own bit as well: offset 5 drops 0 to
            // 5. At offset 63 nothing can follow within the run.
            uint64_t below = bit == 63 ? 0 : block->mask & ~((uint64_t{2} << bit) - 1);
            if (below) return CellAddress(static_cast<int32_t>(lowestRow(block->blockRow, below)), col);
            // Needed only if the search found the row's own run; otherwise block is already the
            // next one down.
            ++block;
        }
        if (block == blocks.end()) return address;
        return CellAddress(static_cast<int32_t>(lowestRow(block->blockRow, block->mask)), col);
    }
    if (direction == FindLeft) {
        // The reversed lower bound starts at the nearest column left of col, which itself need not
        // be stored.
        for (auto column = std::make_reverse_iterator(columns_.lower_bound(col)); column != columns_.rend();
             ++column) {
            if (findSlot(CellAddress(row, column->first)).run) return CellAddress(row, column->first);
        }
    } else if (direction == FindRight) {
        for (auto column = columns_.upper_bound(col); column != columns_.end(); ++column) {
            if (findSlot(CellAddress(row, column->first)).run) return CellAddress(row, column->first);
        }
    }
    return address;
}

SparseMemoryStats SparseStorage::getMemoryStats() const {
    SparseMemoryStats stats;
    stats.cells = cellCount_;
    CellRange used = getUsedRange();
    // The area of the used range. Cells at (0, 0) and (9, 9) give a capacity of 100 and a sparsity
    // of 0.98; an empty store gives 0, and NaN for the sparsity.
    stats.capacity = static_cast<uint64_t>(int64_t{used.end.row} + 1) * static_cast<uint64_t>(int64_t{used.end.column} + 1);
    stats.sparsity = stats.capacity != 0 ? 1.0 - double(stats.cells) / double(stats.capacity)
                                         : std::numeric_limits<double>::quiet_NaN();
    // The byte figures are estimates from fixed sizes per cell, not measured memory.
    stats.memoryBytes = stats.cells * kPooledCellBytes;
    uint64_t full = stats.capacity * kFullCellBytes;
    // The comparison keeps the unsigned difference from wrapping for dense sheets.
    stats.savedBytes = full > stats.memoryBytes ? full - stats.memoryBytes : 0;
    return stats;
}


// ---- structure edits (the others: sparse_sheet_storage_rows.cpp) ----------------------

void SparseStorage::lendFullRecords(Run& run, std::vector<OptimizedCell>& full) {
    // Moves a run's full records from extended_ into the given list and makes its payloads
    // positions in that list. The run can then exist apart from the store, but valueOf and entryOf
    // may not be used on it until takeBackFullRecords has run.
    for (unsigned index = 0; index < run.count(); ++index) {
        if (kindOf(run.tag(index)) != kExtended) continue;
        const uint64_t kept = run.payload(index);
        // Set before the push, when the list's size is the position the record is about to get.
        run.setPayload(index, full.size());
        full.push_back(std::move(extended_[kept]));
        extended_[kept] = OptimizedCell{};
        freeExtended_.push_back(static_cast<uint32_t>(kept));
    }
}

void SparseStorage::takeBackFullRecords(Run& run, std::vector<OptimizedCell>& full) {
    // Turns positions in the list back into indexes in extended_, usually other ones than before.
    for (unsigned index = 0; index < run.count(); ++index)
        if (kindOf(run.tag(index)) == kExtended) run.setPayload(index, keepFull(std::move(full[run.payload(index)])));
}

OptimizedCellMap SparseStorage::removeRows(uint64_t at, uint64_t count) {
    OptimizedCellMap removed;
    if (count == 0 || at > uint64_t(kMaxIndex)) return removed;
    // The last row counts as part of the span: at 10 with count 3 ends at 12. Rows below are not
    // renumbered here; the span is just emptied.
    int64_t lastRow = std::min<int64_t>(clampIndex(at) + clampIndex(count) - 1, kMaxIndex);
    for (const auto& [column, cells] : columns_) {
        visitColumn(column, cells, clampIndex(at), lastRow,
                    [&](const CellAddress& address, const Run& run, unsigned index) {
                        removed.emplace(address, entryOf(run, index));
                        return 0;
                    });
    }
    // The cells were copied out above, before this frees their texts and full records.
    removeRange(CellRange(CellAddress(static_cast<int32_t>(at), static_cast<int32_t>(kMinIndex)),
                          CellAddress(static_cast<int32_t>(lastRow), static_cast<int32_t>(kMaxIndex))));
    return removed;
}

SparseStorage::TakenColumns::TakenColumns() = default;
SparseStorage::TakenColumns::~TakenColumns() = default;
SparseStorage::TakenColumns::TakenColumns(TakenColumns&& other) noexcept = default;
SparseStorage::TakenColumns& SparseStorage::TakenColumns::operator=(TakenColumns&& other) noexcept = default;

// Lifts whole columns out without decoding their cells; only full records need work one by one.
// Offsets count from the first column taken, so with at 3 column 5 is kept as 2 and can be placed
// elsewhere.
SparseStorage::TakenColumns SparseStorage::takeColumns(uint64_t at, uint64_t count) {
    TakenColumns taken;
    if (count == 0) return taken;
    const int64_t first = clampIndex(at);
    const int64_t end = first + clampIndex(count);
    // The start is capped to fit an int32_t, so for a first beyond the largest index the loop's
    // last test turns away a column that lies before it.
    for (auto column = columns_.lower_bound(static_cast<int32_t>(std::min(first, kMaxIndex)));
         column != columns_.end() && column->first < end && column->first >= first;) {
        for (Run& run : column->second.blocks) {
            lendFullRecords(run, taken.full_);
            taken.cells_ += run.count();
        }
        taken.columns_.emplace_back(static_cast<uint64_t>(column->first - first), std::move(column->second));
        column = columns_.erase(column);
    }
    // The cells leave the count along with their columns, and placeColumns adds the same number
    // back.
    cellCount_ -= taken.cells_;
    // The span holds nothing now: the later columns close the gap.
    shiftColumnsLeft(at, count);
    return taken;
}

void SparseStorage::placeColumns(uint64_t at, TakenColumns&& taken) {
    const int64_t first = clampIndex(at);
    // All targets are checked before any column moves, so a throw leaves the store and the taken
    // columns as they were. Room is not made here: the target columns must be empty already.
    for (const auto& [offset, cells] : taken.columns_) {
        // Capping the offset keeps the sum within 64 bits; a target too large is still refused on
        // the next line.
        const int64_t target = first + static_cast<int64_t>(std::min<uint64_t>(offset, uint64_t(kMaxIndex)));
        if (target > kMaxIndex || columns_.count(static_cast<int32_t>(target)) != 0)
            throw std::logic_error("Taken columns can only go back into empty columns");
    }
    for (auto& [offset, cells] : taken.columns_) {
        if (cells.blocks.empty()) continue;
        // Must come before the columns can be read through the store, as their payloads still
        // count positions in taken.full_.
        for (Run& run : cells.blocks) takeBackFullRecords(run, taken.full_);
        columns_.emplace(static_cast<int32_t>(first + static_cast<int64_t>(offset)), std::move(cells));
    }
    cellCount_ += taken.cells_;
    // Emptied, so placing the same object again adds no cells and no count.
    taken = TakenColumns();
}

OptimizedCellMap SparseStorage::removeColumns(uint64_t at, uint64_t count) {
    OptimizedCellMap removed;
    if (count == 0) return removed;
    int64_t first = clampIndex(at);
    int64_t end = first + clampIndex(count);
    for (auto column = columns_.lower_bound(static_cast<int32_t>(std::min(first, kMaxIndex)));
         column != columns_.end() && column->first < end && column->first >= first;) {
        // The entries are gathered in removed before the column is erased. Later columns keep
        // their numbers here, unlike in takeColumns.
        dropColumn(column->first, column->second, &removed);
        column = columns_.erase(column);
    }
    return removed;
}

}  // namespace spreadsheet::storage
