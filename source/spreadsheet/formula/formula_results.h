#pragma once
// The last result of each formula cell of a sheet, kept between reads, with
// what each formula reads so that a change marks exactly the results that
// depend on it (directly or through other formulas) as stale.

#include <cstdint>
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
        auto it = entries_.find(address);
        return it == entries_.end() ? nullptr : &it->second;
    }
    // Keeps the entry of a formula cell and notes which cells its program reads.
    Entry& add(const core::types::CellAddress& address, Entry entry);

    // The cell's value or formula changed: its own entry goes and every
    // result that reads it, directly or through other formulas, is stale.
    void cellChanged(const core::types::CellAddress& address);
    // Forgets everything (cells moved, or what addresses mean changed).
    void clear();

    size_t size() const { return entries_.size(); }

private:
    struct RangeReader {
        core::types::CellRange range;
        core::types::CellAddress reader;
    };

    void forgetReader(const core::types::CellAddress& reader, const Entry& entry);
    // Calls visit(reader) for each formula cell that reads `address`.
    template <typename Visit>
    void forEachReader(const core::types::CellAddress& address, Visit&& visit);
    std::vector<RangeReader>* rangeBucket(const core::types::CellRange& range, int32_t column);

    bool tracksReaders_;
    std::unordered_map<core::types::CellAddress, Entry> entries_;
    // Cell -> formula cells that name it.
    std::unordered_multimap<core::types::CellAddress, core::types::CellAddress> readers_;
    // Ranges read by formulas, by column (narrow ranges) or all together (wide ones).
    std::unordered_map<int32_t, std::vector<RangeReader>> rangeReadersByColumn_;
    std::vector<RangeReader> wideRangeReaders_;
};

}  // namespace spreadsheet::formula
