#pragma once
// The distinct texts of a text column held compactly for typo-tolerant search,
// and the value of each of its rows.
//
// A column of millions of distinct texts costs about its text and eight bytes
// per text: every text is stored once, back to back in large blocks, and
// reached through one 32-bit address; the texts are ordered by length in code
// points and then byte by byte, and a text's id is its place in that order.
// Each row holds the id of its text in four bytes. A search reads only the
// lengths within the distance of the query's and walks their texts in order
// with one banded row of the edit-distance table per character, reusing the
// rows of the prefix a text shares with the one before and skipping every text
// that starts with a prefix already too far from the query. The distances
// found are exactly those of boundedEditDistance.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/services/indexing/hmt_core.h"
#include "spreadsheet/services/indexing/row_shift.h"

namespace spreadsheet::services::indexing {

// Texts stored back to back, each after its length, in blocks of 4 MiB (the
// first grows to that size from a few KiB); a text is reached through a 32-bit
// address that stays valid while texts are added. Holds up to 4 GiB.
class TextArena {
public:
    TextArena() = default;
    TextArena(TextArena&&) noexcept = default;
    TextArena& operator=(TextArena&&) noexcept = default;

    // Stores a copy of the text; raises HMTException when the arena is full.
    uint32_t append(std::string_view text);
    std::string_view text(uint32_t address) const;
    // Gives back the unused end of the last block.
    void shrinkToFit();
    size_t memoryBytes() const { return reserved_; }

private:
    static constexpr uint32_t kBlockBits = 22;
    static constexpr size_t kBlockBytes = size_t{1} << kBlockBits;
    static constexpr size_t kFirstBlockBytes = 4096;
    struct Free {
        void operator()(char* bytes) const;
    };
    // Makes room for `need` more bytes in the block being filled; false when it
    // cannot grow that far.
    bool growCurrent(size_t need);

    std::vector<char*> slots_;  // the start of each 4 MiB of the address space
    std::vector<std::unique_ptr<char[], Free>> blocks_;
    size_t current_ = SIZE_MAX;  // slot of the block being filled
    size_t used_ = 0;            // bytes used in it
    size_t capacity_ = 0;        // bytes allocated for it
    size_t reserved_ = 0;        // bytes allocated for all blocks
};

// Frees a hash table of InternedTexts, `bytes` long.
struct FreeSlots {
    size_t bytes = 0;
    void operator()(uint32_t* slots) const;
};

// Distinct texts in the order they were first added, each with an id (its
// place in that order), found again by a hash table of ids.
class InternedTexts {
public:
    // The id of the text, added when new.
    uint32_t intern(std::string_view text);
    // intern() of each text in turn, into ids; the table is read ahead, so
    // that a batch waits for memory once rather than once per text.
    void internAll(const std::string_view* texts, size_t count, uint32_t* ids);
    // Makes room for the addresses of up to `count` texts at once: their
    // memory is touched only as texts come, and never copied as they grow.
    void reserve(size_t count) { addresses_.reserve(std::min<size_t>(count, kHMTNone - 1)); }
    // The id of the text, or kHMTNone.
    uint32_t find(std::string_view text) const;
    std::string_view text(uint32_t id) const { return arena_.text(addresses_[id]); }
    size_t size() const { return addresses_.size(); }
    size_t memoryBytes() const;

private:
    friend class DistinctTexts;
    // Open addressing, linear probing, at most half full. A slot holds
    // id + 1 in its low `idBits` bits and the top bits of the text's hash
    // above them; 0 is empty.
    struct SlotTable {
        std::unique_ptr<uint32_t[], FreeSlots> slots;
        size_t size = 0;
        uint32_t idBits = 0;
    };
    // Texts that move from the old table to the new one with each lookup.
    static constexpr size_t kMovedPerLookup = 4;

    // Makes the table twice as large, or more, when `count` more texts would
    // fill it past half; the texts move over in later lookups.
    void reserveFor(size_t count);
    // Moves up to `count` more texts from the old table to the new one.
    void moveOn(size_t count);
    // Puts the id into the table, in the first free slot from its hash.
    void place(uint32_t id, uint64_t hash);
    // The slot of the table holding the text's id, or the empty slot where it would go.
    size_t slotOf(const SlotTable& table, std::string_view text, uint64_t hash, uint32_t& id) const;
    // The id of the text, added when new (the table has room for it).
    uint32_t internHashed(std::string_view text, uint64_t hash);

    TextArena arena_;
    std::vector<uint32_t> addresses_;
    SlotTable table_;
    // While the table grows: the table before, whose ids below toMove_ move
    // to the new one, those below moved_ already there. A text is looked for
    // in both.
    SlotTable old_;
    size_t moved_ = 0;
    size_t toMove_ = 0;
};

// The value id of each row, kHMTNone for a row without text, in blocks of up
// to 16,384 rows that also know the smallest and largest id they hold (a
// bound: an id may have left the block since). A block (64 KiB) stays under
// the size the allocator maps on its own, so that blocks are served from heap
// memory freed while the column was read. Blocks are filled in row order as a
// column is read; rows inserted or deleted later fill anew only the blocks
// they fall in, the blocks between moving over whole.
class RowValues {
public:
    static constexpr uint32_t kBlockBits = 14;
    static constexpr uint32_t kBlockRows = uint32_t{1} << kBlockBits;

    uint32_t get(uint32_t row) const;
    // Sets the row's value, adding rows (without value) up to it as needed.
    void set(uint32_t row, uint32_t value);
    uint64_t rowCount() const { return rows_; }
    size_t blockCount() const { return blocks_.size(); }
    // The rows of block b: its first row, their values and how many; the
    // range of ids they may hold (low > high when none).
    uint64_t blockFirst(size_t b) const { return firsts_[b]; }
    const uint32_t* block(size_t b) const { return blocks_[b].values.get(); }
    uint32_t blockRows(size_t b) const { return blocks_[b].count; }
    uint32_t blockLow(size_t b) const { return blocks_[b].low; }
    uint32_t blockHigh(size_t b) const { return blocks_[b].high; }
    // The block holding the row (row < rowCount()).
    size_t blockOf(uint64_t row) const;
    // The value at `offset` of block b, and its setting (offset < blockRows(b)).
    uint32_t getAt(size_t b, uint32_t offset) const { return blocks_[b].values[offset]; }
    void setAt(size_t b, uint32_t offset, uint32_t value);
    // The rows moved as the change moves them, in one pass over the blocks
    // from the first it reaches, however many runs it has: rows it deletes
    // leave (their values appended to `taken`, when given, in row order),
    // rows it inserts open without value, or with the next values of `fill`
    // (when given) while it has any. Blocks no run reaches move over whole,
    // and the rows of the others fill blocks anew. Answers how many of the
    // deleted rows held a value.
    uint64_t shiftRuns(const RowShift& shift, RowValues* taken = nullptr, const RowValues* fill = nullptr);
    // Replaces every value v (not kHMTNone) by map[v], block by block in
    // parallel, calling blockDone (from any thread) after each block.
    void remap(const std::vector<uint32_t>& map, const std::function<void()>& blockDone = {});
    size_t memoryBytes() const;

private:
    struct Block {
        std::unique_ptr<uint32_t[]> values;  // room for kBlockRows
        uint32_t count = 0;
        uint32_t low = UINT32_MAX;
        uint32_t high = 0;
    };
    static Block emptyBlock();
    // Appends rows without value until there are `rows`.
    void growTo(uint64_t rows);
    // Appends rows with the given values, and a whole block.
    void appendValues(const uint32_t* values, uint32_t count);
    void appendBlock(Block&& block);

    std::vector<Block> blocks_;
    std::vector<uint64_t> firsts_;
    uint64_t rows_ = 0;
};

// A text found by a search: its id and its distance to the query.
struct TextMatch {
    uint32_t id = 0;
    uint8_t distance = 0;
};

// The distinct texts of a column in search order (length in code points, then
// bytes); a text's id is its place in that order.
class DistinctTexts {
public:
    // Progress of a build: (steps done, steps in all), never going back.
    using Progress = std::function<void(uint64_t, uint64_t)>;

    DistinctTexts() = default;
    DistinctTexts(DistinctTexts&&) noexcept = default;
    DistinctTexts& operator=(DistinctTexts&&) noexcept = default;

    // Takes the gathered texts, puts them in search order and turns the ids
    // the rows hold into ids of that order. Raises OperationCancelledException
    // ("Build cancelled") once `token` is set.
    static DistinctTexts build(InternedTexts&& gathered, RowValues& rows, const CancellationToken& token,
                               const Progress& progress = {});

    size_t size() const { return addresses_.size(); }
    std::string_view text(uint32_t id) const { return arena_.text(addresses_[id]); }
    // The id of a text, or kHMTNone.
    uint32_t find(std::string_view text) const;
    // Appends every text within k (capped at 254) of the decoded query, with
    // its distance, in id order; large searches run on the task pool.
    void search(std::u32string_view query, uint32_t k, std::vector<TextMatch>& out) const;
    size_t memoryBytes() const;

private:
    // The ids [first, end) of the texts `length` code points long.
    struct LengthGroup {
        uint32_t length = 0;
        uint32_t first = 0;
    };
    std::pair<size_t, size_t> idsOfLength(size_t length) const;
    void searchRange(std::u32string_view query, uint32_t k, size_t length, size_t first, size_t end,
                     std::vector<TextMatch>& out) const;
    // The first id in (from, end) whose text does not start with the prefix;
    // every id from `from` up to it does.
    size_t skipPrefix(std::string_view prefix, size_t from, size_t end) const;

    TextArena arena_;
    std::vector<uint32_t> addresses_;  // by id
    std::vector<LengthGroup> groups_;
};

}  // namespace spreadsheet::services::indexing
