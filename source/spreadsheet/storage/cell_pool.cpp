/*
 * Splits a cell into its value and small ids, and turns ids back into styles, metadata and formula
 * texts. createCell interns the style and the formula, so equal ones share an id, but appends a
 * fresh metadata record on each call. Ids are positions in tables that only grow: styles count
 * from 0, metadata and formulas from 1, which leaves 0 free to mean none. An id outside a table
 * yields the default or nothing.
 */
#include "spreadsheet/storage/cell_pool.h"

#include <algorithm>
#include <functional>

#include "spreadsheet/core/types/hashing.h"

namespace spreadsheet::storage {

using core::types::foldHash;
using core::types::hashOf;

namespace {

// Bytes one style costs in the registry's accounting.
constexpr uint64_t kStyleBytes = 720;

// A formula slot: the id in the low half, the high half of the text's hash above it.
constexpr uint64_t kSlotIdBits = 0xffffffffu;

// Formula ids start at 1, so a filled slot is nonzero even when the hash's high half is 0.
uint64_t slotOf(uint64_t hash, uint32_t id) { return (hash & ~kSlotIdBits) | id; }

}  // namespace

int64_t OptimizedCell::toHash() const {
    // Mixes in the ids, not the style or text behind them, so hashes are comparable only between
    // cells of one pool.
    uint64_t h = static_cast<uint64_t>(value.toHash());
    h = foldHash(h, hashOf(uint64_t{styleId}));
    h = foldHash(h, hashOf(uint64_t{metadataId}));
    h = foldHash(h, hashOf(uint64_t{formulaId}));
    return static_cast<int64_t>(h);
}

// ---- StyleRegistry ----------------------------------------------------------

StyleRegistry::StyleRegistry() : defaultStyle_(CellStyle::createDefault()) { intern(defaultStyle_); }

uint32_t StyleRegistry::intern(const CellStyle& style) {
    auto found = index_.find(style);
    if (found != index_.end()) return found->second;
    // The constructor interns the default style into the empty table, which is what makes it id 0.
    uint32_t id = static_cast<uint32_t>(styles_.size());
    styles_.push_back(style);
    index_.emplace(style, id);
    return id;
}

const CellStyle& StyleRegistry::get(uint32_t id) const {
    return id < styles_.size() ? styles_[id] : defaultStyle_;
}

StyleStats StyleRegistry::getStats() const { return StyleStats{styles_.size(), styles_.size() * kStyleBytes}; }

// ---- MetadataPool -----------------------------------------------------------

uint32_t MetadataPool::add(const CellMetadata& metadata) {
    // The record with id k lands at index k - 1, since nextId_ starts at 1 and moves in step with
    // entries_.
    entries_.push_back(metadata);
    return nextId_++;
}

std::optional<CellMetadata> MetadataPool::get(uint32_t id) const {
    if (id == 0 || id > entries_.size()) return std::nullopt;
    return entries_[id - 1];
}

void MetadataPool::remove(uint32_t id) {
    if (id == 0 || id > entries_.size()) return;
    entries_[id - 1] = CellMetadata::createDefault();
}

// ---- FormulaRegistry ----------------------------------------------------------

uint32_t FormulaRegistry::intern(std::string_view formula) {
    // Kept at most half full, so probes stay short and always end.
    if ((formulas_.size() + 1) * 2 > slots_.size()) grow();
    const uint64_t hash = std::hash<std::string_view>{}(formula);
    const uint64_t tag = hash & ~kSlotIdBits;
    const size_t mask = slots_.size() - 1;
    // The low hash bits pick the first slot and the high half serves as tag, so texts that meet in
    // a slot usually differ in tag.
    size_t slot = hash & mask;
    while (uint64_t entry = slots_[slot]) {
        const auto id = static_cast<uint32_t>(entry & kSlotIdBits);
        if ((entry & ~kSlotIdBits) == tag && formulas_[id - 1] == formula) return id;
        slot = (slot + 1) & mask;
    }
    formulas_.emplace_back(formula);
    hashes_.push_back(hash);
    const auto id = static_cast<uint32_t>(formulas_.size());
    slots_[slot] = slotOf(hash, id);
    return id;
}

// Sizes go 64, 128, 256: the mask needs a power of two. With 32 texts stored, the next intern sees
// 33 * 2 = 66 > 64 and grows, even if its text is already known.
void FormulaRegistry::grow() {
    std::vector<uint64_t> slots(std::max<size_t>(slots_.size() * 2, 64), 0);
    const size_t mask = slots.size() - 1;
    // The stored texts are all different, so reinserting needs only their saved hashes and no
    // comparison.
    for (size_t index = 0; index < hashes_.size(); ++index) {
        size_t slot = hashes_[index] & mask;
        while (slots[slot] != 0) slot = (slot + 1) & mask;
        slots[slot] = slotOf(hashes_[index], static_cast<uint32_t>(index + 1));
    }
    slots_ = std::move(slots);
}

const std::string* FormulaRegistry::find(uint32_t id) const {
    if (id == 0 || id > formulas_.size()) return nullptr;
    return &formulas_[id - 1];
}

std::optional<std::string> FormulaRegistry::get(uint32_t id) const {
    if (const std::string* text = find(id)) return *text;
    return std::nullopt;
}

// ---- CellPoolManager ----------------------------------------------------------

CellMetadata CellPoolManager::getMetadata(uint32_t id) const {
    std::optional<CellMetadata> found = metadata_.get(id);
    return found ? *found : CellMetadata::createDefault();
}

OptimizedCell CellPoolManager::createCell(const CellValue& value, const CellStyle& style,
                                          const CellMetadata& metadata, std::string_view formula) {
    OptimizedCell cell;
    cell.value = value;
    if (!(style == styles_.get(0))) cell.styleId = styles_.intern(style);
    if (!metadata.isDefault()) cell.metadataId = metadata_.add(metadata);
    // An empty text must not be interned: it would get a nonzero id and hasFormula would answer
    // true.
    if (!formula.empty()) cell.formulaId = formulas_.intern(formula);
    return cell;
}

// The divisions round down: 1000 cells give 100 styles, 10 metadata records and 50 formulas, while
// 99 cells give 0 metadata records.
PoolMemoryEstimate CellPoolManager::estimateMemory(uint64_t cellCount) {
    // Fixed ratios: 120 bytes per pooled cell, 224 saved against a full cell.
    return PoolMemoryEstimate{cellCount, cellCount / 10, cellCount / 100, cellCount / 20, cellCount * 120,
                              cellCount * 224};
}

}  // namespace spreadsheet::storage
