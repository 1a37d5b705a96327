/*
 * Keeps formula results in a sparse grid of blocks and follows reader lists outward from a changed
 * cell to the results that depend on it. Adding an entry files its cell under the inputs its
 * program reads: single cells in linked lists hanging off their slots, ranges in per-column lists
 * or one shared list. A change removes the cell's own entry and registrations, then turns fresh
 * dependents stale without computing anything.
 */
#include "spreadsheet/formula/formula_results.h"

#include <algorithm>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::formula {

using core::types::CellAddress;
using core::types::CellRange;

namespace {

// Ranges over more columns than this are kept in one list, not per column.
constexpr int32_t kNarrowRangeColumns = 64;

bool isNarrow(const CellRange& range) {
    // Both ends count, so a difference of 63 means 64 columns and is still narrow. Widening to 64
    // bits first keeps the subtraction from overflowing.
    return int64_t(range.end.column.value) - range.start.column.value < kNarrowRangeColumns;
}

}  // namespace

FormulaResults::Slot* FormulaResults::slotAt(const CellAddress& address, bool create) {
    const int32_t row = address.row.value;
    const int32_t column = address.column.value;
    if (row < 0 || column < 0) return nullptr;
    // The column fills the high half and the block number the low half: row 2500 of column 2 falls
    // in block 2, at slot 452.
    const uint64_t key = (uint64_t(uint32_t(column)) << 32) | uint64_t(row / kBlockRows);
    if (recentBlocks_[0] && recentKeys_[0] == key) return &recentBlocks_[0]->slots[row % kBlockRows];
    if (!recentBlocks_[1] || recentKeys_[1] != key) {
        auto it = blocks_.find(key);
        if (it == blocks_.end()) {
            if (!create) return nullptr;
            it = blocks_.emplace(key, std::make_unique<Block>()).first;
        }
        // Overwrites the older of the two remembered blocks; the swap below then puts the block in
        // use first, so reads alternating between two blocks stay off the map.
        recentKeys_[1] = key;
        recentBlocks_[1] = it->second.get();
    }
    std::swap(recentKeys_[0], recentKeys_[1]);
    std::swap(recentBlocks_[0], recentBlocks_[1]);
    return &recentBlocks_[0]->slots[row % kBlockRows];
}

void FormulaResults::addReader(const CellAddress& input, const CellAddress& reader) {
    Slot* slot = slotAt(input, true);
    if (!slot) return;
    uint32_t link = freeLinks_;
    if (link) {
        freeLinks_ = links_[link - 1].next;
    } else {
        links_.push_back({});
        link = uint32_t(links_.size());
    }
    links_[link - 1] = ReaderLink{reader, slot->readers};
    slot->readers = link;
}

void FormulaResults::dropReader(const CellAddress& input, const CellAddress& reader) {
    Slot* slot = slotAt(input, false);
    if (!slot) return;
    uint32_t* at = &slot->readers;
    while (*at) {
        ReaderLink& link = links_[*at - 1];
        if (link.reader == reader) {
            // The index is saved before unlinking overwrites it, and the successor is copied out
            // before the link joins the free list. The cursor then stays put to test that
            // successor, so repeated links to one reader all go.
            uint32_t freed = *at;
            *at = link.next;
            link.next = freeLinks_;
            freeLinks_ = freed;
        } else {
            at = &link.next;
        }
    }
}

FormulaResults::Entry& FormulaResults::add(const CellAddress& address, Entry entry) {
    Slot* slot = slotAt(address, true);
    if (!slot) throw core::errors::EngineException("Invalid cell address: " + address.toString());
    if (slot->entry) dropEntry(*slot);
    uint32_t index = 0;
    if (!freeEntries_.empty()) {
        index = freeEntries_.back();
        freeEntries_.pop_back();
        entries_[index] = std::move(entry);
    } else {
        index = uint32_t(entries_.size());
        entries_.push_back(std::move(entry));
    }
    slot->entry = index + 1;  // blocks never move: the slot is still valid
    // Growing a deque at its end leaves references to its elements valid, so entries handed out
    // earlier survive this.
    Entry& added = entries_[index];
    if (tracksReaders_) {
        forEachInput(
            added.program, [&](const CellAddress& input) { addReader(input, address); },
            [&](const CellRange& range) {
                if (!isNarrow(range)) {
                    wideRangeReaders_.push_back({range, address});
                    return;
                }
                for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column)
                    rangeReadersByColumn_[column].push_back({range, address});
            });
    }
    return added;
}

void FormulaResults::dropEntry(Slot& slot) {
    uint32_t index = slot.entry - 1;
    // The slot's reader list stays, since other formulas may still name this cell and must be
    // reached when it changes.
    slot.entry = 0;
    entries_[index] = Entry();
    freeEntries_.push_back(index);
}

// Mirrors the registration in add, so it needs the same program and must run before dropEntry
// blanks it. The narrow test has to pick the same list here as there.
void FormulaResults::forgetReader(const CellAddress& reader, const Entry& entry) {
    auto dropFrom = [&](std::vector<RangeReader>& list) {
        std::erase_if(list, [&](const RangeReader& r) { return r.reader == reader; });
    };
    forEachInput(
        entry.program, [&](const CellAddress& input) { dropReader(input, reader); },
        [&](const CellRange& range) {
            if (!isNarrow(range)) return dropFrom(wideRangeReaders_);
            for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column) {
                auto bucket = rangeReadersByColumn_.find(column);
                if (bucket == rangeReadersByColumn_.end()) continue;
                dropFrom(bucket->second);
                if (bucket->second.empty()) rangeReadersByColumn_.erase(bucket);
            }
        });
}

// A reader that names the cell and also covers it with a range is visited twice, so visit must
// tolerate repeats. It must not alter these lists while they are being iterated.
template <typename Visit>
void FormulaResults::forEachReader(const CellAddress& address, Visit&& visit) {
    if (const Slot* slot = slotAt(address, false)) {
        for (uint32_t link = slot->readers; link; link = links_[link - 1].next) visit(links_[link - 1].reader);
    }
    auto scan = [&](const std::vector<RangeReader>& list) {
        for (const RangeReader& r : list)
            if (r.range.contains(address)) visit(r.reader);
    };
    if (!rangeReadersByColumn_.empty()) {
        auto bucket = rangeReadersByColumn_.find(address.column.value);
        if (bucket != rangeReadersByColumn_.end()) scan(bucket->second);
    }
    scan(wideRangeReaders_);
}

void FormulaResults::cellChanged(const CellAddress& address) {
    if (size() == 0) return;
    if (Slot* slot = slotAt(address, false); slot && slot->entry) {
        if (tracksReaders_) forgetReader(address, entries_[slot->entry - 1]);
        dropEntry(*slot);
    }
    // A fresh result reads only fresh results, so the walk stops at results
    // that are already stale.
    std::vector<CellAddress>& changed = staleWalk_;
    changed.assign(1, address);
    while (!changed.empty()) {
        CellAddress cell = changed.back();
        changed.pop_back();
        forEachReader(cell, [&](const CellAddress& reader) {
            Entry* entry = find(reader);
            if (!entry || entry->state != State::Fresh) return;
            // Marked before it is pushed, so a result enters the walk at most once, even in a loop
            // of formulas. With B1 reading A1 and C1 reading B1, a change to A1 marks B1, then C1
            // through B1.
            entry->state = State::Stale;
            changed.push_back(reader);
        });
    }
}

void FormulaResults::clear() {
    blocks_.clear();
    // These point into the blocks just freed; left set, slotAt would return dead memory on a
    // matching key.
    recentBlocks_[0] = recentBlocks_[1] = nullptr;
    entries_.clear();
    freeEntries_.clear();
    links_.clear();
    freeLinks_ = 0;
    rangeReadersByColumn_.clear();
    wideRangeReaders_.clear();
}

}  // namespace spreadsheet::formula
