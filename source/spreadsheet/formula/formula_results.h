#pragma once
// The last result of each formula cell of a sheet, kept between reads, with
// what each formula reads so that a change marks exactly the results that
// depend on it (directly or through other formulas) as stale.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/formula_program.h"

namespace spreadsheet::formula {

class FormulaResults {
public:
    enum class State : uint8_t {
        Stale,   // to be computed
        Active,  // being computed: reading it again is a cycle
        Fresh,   // `value` holds the result
    };

    struct Entry {
        FormulaProgram program;
        core::types::CellValue value;
        State state = State::Stale;
        // The formula reaches a cycle: a formula that reads it ends in CYCLE as a whole.
        bool cycle = false;
        // The formula text's first token does not read (the cell itself shows VALUE).
        bool unreadable = false;
    };

    // Without `tracksReaders` no reader lists are kept (results of one
    // evaluation, thrown away afterwards).
    explicit FormulaResults(bool tracksReaders = true) : tracksReaders_(tracksReaders) {}

    Entry* find(const core::types::CellAddress& address) {
        const Slot* slot = slotAt(address, false);
        return slot && slot->entry ? &entries_[slot->entry - 1] : nullptr;
    }
    // Keeps the entry of a formula cell and notes which cells its program reads.
    Entry& add(const core::types::CellAddress& address, Entry entry);

    // The cell's value or formula changed: its own entry goes and every
    // result that reads it, directly or through other formulas, is stale.
    void cellChanged(const core::types::CellAddress& address);
    // Forgets everything (cells moved, or what addresses mean changed).
    void clear();

    size_t size() const { return entries_.size() - freeEntries_.size(); }

private:
    // What is kept per cell: its entry and the head of the list of formula
    // cells that name it (1-based indexes, 0 for none).
    struct Slot {
        uint32_t entry = 0;
        uint32_t readers = 0;
    };
    // Slots of 1,024 consecutive rows of one column: neighbouring cells, which
    // chains read one after another, share a block.
    static constexpr int32_t kBlockRows = 1024;
    struct Block {
        Slot slots[kBlockRows];
    };
    struct ReaderLink {
        core::types::CellAddress reader;
        uint32_t next = 0;
    };
    struct RangeReader {
        core::types::CellRange range;
        core::types::CellAddress reader;
    };

    Slot* slotAt(const core::types::CellAddress& address, bool create);
    void addReader(const core::types::CellAddress& input, const core::types::CellAddress& reader);
    void dropReader(const core::types::CellAddress& input, const core::types::CellAddress& reader);
    void forgetReader(const core::types::CellAddress& reader, const Entry& entry);
    void dropEntry(Slot& slot);
    // Calls visit(reader) for each formula cell that reads `address`.
    template <typename Visit>
    void forEachReader(const core::types::CellAddress& address, Visit&& visit);

    bool tracksReaders_;
    std::unordered_map<uint64_t, std::unique_ptr<Block>> blocks_;
    // The blocks used last (a formula and the cell it reads are often in two columns).
    uint64_t recentKeys_[2] = {0, 0};
    Block* recentBlocks_[2] = {nullptr, nullptr};
    std::deque<Entry> entries_;  // stable addresses; freed ones are reused
    std::vector<uint32_t> freeEntries_;
    std::vector<ReaderLink> links_;
    uint32_t freeLinks_ = 0;
    // Ranges read by formulas, by column (narrow ranges) or all together (wide ones).
    std::unordered_map<int32_t, std::vector<RangeReader>> rangeReadersByColumn_;
    std::vector<RangeReader> wideRangeReaders_;
    // Cells still to visit while cellChanged marks readers stale, kept to
    // spare an allocation on every write.
    std::vector<core::types::CellAddress> staleWalk_;
};

}  // namespace spreadsheet::formula
