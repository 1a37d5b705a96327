#include "spreadsheet/formula/formula_results.h"

#include <algorithm>

namespace spreadsheet::formula {

using core::types::CellAddress;
using core::types::CellRange;

namespace {

// Ranges over more columns than this are kept in one list, not per column.
constexpr int32_t kNarrowRangeColumns = 64;

bool isNarrow(const CellRange& range) {
    return int64_t(range.end.column.value) - range.start.column.value < kNarrowRangeColumns;
}

}  // namespace

std::vector<FormulaResults::RangeReader>* FormulaResults::rangeBucket(const CellRange& range, int32_t column) {
    if (!isNarrow(range)) return &wideRangeReaders_;
    return &rangeReadersByColumn_[column];
}

FormulaResults::Entry& FormulaResults::add(const CellAddress& address, Entry entry) {
    if (auto old = entries_.find(address); old != entries_.end()) {
        if (tracksReaders_) forgetReader(address, old->second);
        entries_.erase(old);
    }
    auto it = entries_.emplace(address, std::move(entry)).first;
    if (tracksReaders_) {
        forEachInput(
            it->second.program, [&](const CellAddress& input) { readers_.emplace(input, address); },
            [&](const CellRange& range) {
                if (!isNarrow(range)) {
                    wideRangeReaders_.push_back({range, address});
                    return;
                }
                for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column)
                    rangeReadersByColumn_[column].push_back({range, address});
            });
    }
    return it->second;
}

void FormulaResults::forgetReader(const CellAddress& reader, const Entry& entry) {
    auto dropFrom = [&](std::vector<RangeReader>& list) {
        std::erase_if(list, [&](const RangeReader& r) { return r.reader == reader; });
    };
    forEachInput(
        entry.program,
        [&](const CellAddress& input) {
            auto [first, last] = readers_.equal_range(input);
            while (first != last) first = first->second == reader ? readers_.erase(first) : std::next(first);
        },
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

template <typename Visit>
void FormulaResults::forEachReader(const CellAddress& address, Visit&& visit) {
    auto [first, last] = readers_.equal_range(address);
    for (; first != last; ++first) visit(first->second);
    auto scan = [&](const std::vector<RangeReader>& list) {
        for (const RangeReader& r : list)
            if (r.range.contains(address)) visit(r.reader);
    };
    if (auto bucket = rangeReadersByColumn_.find(address.column.value); bucket != rangeReadersByColumn_.end())
        scan(bucket->second);
    scan(wideRangeReaders_);
}

void FormulaResults::cellChanged(const CellAddress& address) {
    if (auto it = entries_.find(address); it != entries_.end()) {
        if (tracksReaders_) forgetReader(address, it->second);
        entries_.erase(it);
    }
    if (entries_.empty()) return;
    // A fresh result reads only fresh results, so the walk stops at results
    // that are already stale.
    std::vector<CellAddress> changed{address};
    while (!changed.empty()) {
        CellAddress cell = changed.back();
        changed.pop_back();
        forEachReader(cell, [&](const CellAddress& reader) {
            Entry* entry = find(reader);
            if (!entry || entry->state != State::Fresh) return;
            entry->state = State::Stale;
            changed.push_back(reader);
        });
    }
}

void FormulaResults::clear() {
    entries_.clear();
    readers_.clear();
    rangeReadersByColumn_.clear();
    wideRangeReaders_.clear();
}

}  // namespace spreadsheet::formula
