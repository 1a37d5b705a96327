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

// Distinct texts in the order they were first added, each with an id (its
// place in that order), found again by a hash table of ids.
class InternedTexts {
public:
    // The id of the text, added when new.
    uint32_t intern(std::string_view text);
    // intern() of each text in turn, into ids; the table is read ahead, so
    // that a batch waits for memory once rather than once per text.
    void internAll(const std::string_view* texts, size_t count, uint32_t* ids);
    // The id of the text, or kHMTNone.
    uint32_t find(std::string_view text) const;
    std::string_view text(uint32_t id) const { return arena_.text(addresses_[id]); }
    size_t size() const { return addresses_.size(); }
    size_t memoryBytes() const;

private:
    friend class DistinctTexts;
    // Doubles the table until `count` more texts fit.
    void reserveFor(size_t count);
    // The slot holding the text's id, or the empty slot where it would go.
    size_t slotOf(std::string_view text, uint64_t hash, uint32_t& id) const;
    // Adds the text at the empty slot found for it.
    uint32_t add(std::string_view text, uint64_t hash, size_t slot);

    TextArena arena_;
    std::vector<uint32_t> addresses_;
    // Open addressing, linear probing, at most half full. A slot holds
    // id + 1 in its low `idBits_` bits and the top bits of the text's hash
    // above them; 0 is empty.
    std::vector<uint32_t> slots_;
    uint32_t idBits_ = 0;
};

// The value id of each row, kHMTNone for a row without text, in blocks of
// 16,384 rows that also know the smallest and largest id they hold. A block
// (64 KiB) stays under the size the allocator maps on its own, so that blocks
// are served from heap memory freed while the column was read.
class RowValues {
public:
    static constexpr uint32_t kBlockBits = 14;
    static constexpr uint32_t kBlockRows = uint32_t{1} << kBlockBits;

    uint32_t get(uint32_t row) const;
    // Sets the row's value, adding rows (without value) up to it as needed.
    void set(uint32_t row, uint32_t value);
    uint64_t rowCount() const { return rows_; }
    size_t blockCount() const { return blocks_.size(); }
    // Rows [first, first + count) of block b and the range of ids they hold
    // (low > high when none).
    const uint32_t* block(size_t b) const { return blocks_[b].values.get(); }
    uint32_t blockRows(size_t b) const;
    uint32_t blockLow(size_t b) const { return blocks_[b].low; }
    uint32_t blockHigh(size_t b) const { return blocks_[b].high; }
    // Replaces every value v (not kHMTNone) by map[v], block by block in
    // parallel, calling blockDone (from any thread) after each block.
    void remap(const std::vector<uint32_t>& map, const std::function<void()>& blockDone = {});
    size_t memoryBytes() const;

private:
    struct Block {
        std::unique_ptr<uint32_t[]> values;
        uint32_t low = UINT32_MAX;
        uint32_t high = 0;
    };
    std::vector<Block> blocks_;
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
