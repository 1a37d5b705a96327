#include "spreadsheet/services/indexing/fuzzy_column_index.h"

#include <algorithm>
#include <mutex>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::services::indexing {

using core::types::CellType;
using core::types::CellValue;

namespace {

// Raw texts remembered during a build; past this many distinct ones every
// further new text is normalised as it comes.
constexpr size_t kRawCacheLimit = 1u << 20;

// The row as kept: rows of a sheet fit 32 bits.
uint32_t keptRow(uint64_t row) {
    if (row > UINT32_MAX) throw core::errors::EngineException("Row beyond the fuzzy index's range");
    return static_cast<uint32_t>(row);
}

bool holdsText(const CellValue& value) { return value.type() == CellType::Text && !value.textView().empty(); }

}  // namespace

// ---- rows of one value ----

void FuzzyColumnIndex::ValueRows::append(uint32_t row) {
    if (chunks.empty() || chunks.back().size() >= kChunk) {
        chunks.emplace_back();
        chunks.back().reserve(std::min<size_t>(kChunk, 16));
    }
    chunks.back().push_back(row);
    ++count;
}

void FuzzyColumnIndex::ValueRows::insert(uint32_t row) {
    // The first chunk whose last row lies beyond the row takes it.
    auto at = std::lower_bound(chunks.begin(), chunks.end(), row,
                               [](const std::vector<uint32_t>& chunk, uint32_t r) { return chunk.back() < r; });
    if (at == chunks.end()) return append(row);
    auto pos = std::lower_bound(at->begin(), at->end(), row);
    if (pos != at->end() && *pos == row) return;
    at->insert(pos, row);
    ++count;
    if (at->size() > 2 * kChunk) {
        std::vector<uint32_t> upper(at->begin() + static_cast<ptrdiff_t>(kChunk), at->end());
        at->resize(kChunk);
        chunks.insert(at + 1, std::move(upper));
    }
}

bool FuzzyColumnIndex::ValueRows::erase(uint32_t row) {
    auto at = std::lower_bound(chunks.begin(), chunks.end(), row,
                               [](const std::vector<uint32_t>& chunk, uint32_t r) { return chunk.back() < r; });
    if (at == chunks.end()) return false;
    auto pos = std::lower_bound(at->begin(), at->end(), row);
    if (pos == at->end() || *pos != row) return false;
    at->erase(pos);
    if (at->empty()) chunks.erase(at);
    --count;
    return true;
}

// ---- building ----

FuzzyColumnIndex::Builder::Builder() : index_(std::make_shared<FuzzyColumnIndex>()) {}

void FuzzyColumnIndex::Builder::add(uint64_t row, const CellValue& value) {
    if (!holdsText(value)) return;
    const std::string_view raw = value.textView();
    uint32_t id;
    // Heterogeneous lookup is not available for this map: a probe string is
    // reused so that a known text costs no allocation.
    thread_local std::string probe;
    probe.assign(raw);
    if (auto it = rawValues_.find(probe); it != rawValues_.end()) {
        id = it->second;
    } else {
        id = index_->valueOf(normalizeIndexText(raw), false);
        if (rawValues_.size() < kRawCacheLimit) rawValues_.emplace(probe, id);
    }
    index_->values_[id].append(keptRow(row));
    ++index_->rowCount_;
    ++rows_;
}

std::shared_ptr<FuzzyColumnIndex> FuzzyColumnIndex::Builder::finish(const HMTIndex::ProgressCallback& progress) {
    rawValues_ = {};
    if (index_->rowCount_ == 0) return nullptr;
    std::vector<HMTEntry> entries;
    entries.reserve(index_->values_.size());
    for (size_t id = 0; id < index_->values_.size(); ++id)
        entries.push_back(HMTEntry{index_->values_[id].stringId, id});
    index_->tree_.build(entries, progress);
    return std::move(index_);
}

// ---- the index ----

FuzzyColumnIndex::FuzzyColumnIndex() = default;

uint32_t FuzzyColumnIndex::valueOf(const std::string& normalized, bool intoTree) {
    if (auto it = valueIds_.find(normalized); it != valueIds_.end()) return it->second;
    const auto id = static_cast<uint32_t>(values_.size());
    ValueRows rows;
    // A build interns the text for its entry; later texts go into the tree
    // (whose own rebalancing may move them: results take the string of the hit).
    if (intoTree) {
        tree_.insert(normalized, id);
    } else {
        rows.stringId = tree_.stringPool().add(normalized);
    }
    values_.push_back(std::move(rows));
    valueIds_.emplace(normalized, id);
    return id;
}

std::vector<HMTSearchResult> FuzzyColumnIndex::expand(const std::vector<HMTSearchResult>& hits) const {
    std::vector<HMTSearchResult> out;
    for (const HMTSearchResult& hit : hits) {
        if (hit.row >= values_.size()) continue;
        const ValueRows& rows = values_[hit.row];
        for (const auto& chunk : rows.chunks)
            for (uint32_t row : chunk) out.push_back(HMTSearchResult{hit.stringId, row, hit.distance});
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<HMTSearchResult> FuzzyColumnIndex::search(std::string_view normalized) {
    std::shared_lock lock(lock_);
    return expand(tree_.search(normalized));
}

std::vector<HMTSearchResult> FuzzyColumnIndex::searchFuzzy(std::string_view normalized, uint32_t maxDistance) {
    std::shared_lock lock(lock_);
    return expand(tree_.searchFuzzy(normalized, maxDistance));
}

std::string_view FuzzyColumnIndex::textOf(uint32_t stringId) const {
    std::shared_lock lock(lock_);
    return tree_.stringPool().get(stringId);
}

void FuzzyColumnIndex::replaceRow(uint64_t row, const CellValue& before, const CellValue& after) {
    std::unique_lock lock(lock_);
    const uint32_t kept = keptRow(row);
    if (holdsText(before)) {
        if (auto it = valueIds_.find(normalizeIndexText(before.textView())); it != valueIds_.end()) {
            if (values_[it->second].erase(kept)) --rowCount_;
        }
    }
    if (holdsText(after)) {
        ValueRows& rows = values_[valueOf(normalizeIndexText(after.textView()), true)];
        const uint64_t held = rows.count;
        rows.insert(kept);
        rowCount_ += rows.count - held;
    }
}

uint64_t FuzzyColumnIndex::entryCount() const {
    std::shared_lock lock(lock_);
    return rowCount_;
}

uint64_t FuzzyColumnIndex::distinctCount() const {
    std::shared_lock lock(lock_);
    return values_.size();
}

uint64_t FuzzyColumnIndex::memoryUsage() {
    std::shared_lock lock(lock_);
    uint64_t bytes = tree_.memoryUsage() + sizeof(ValueRows) * values_.capacity();
    for (const ValueRows& rows : values_)
        for (const auto& chunk : rows.chunks) bytes += sizeof(chunk) + 4 * chunk.capacity();
    for (const auto& [text, id] : valueIds_) bytes += sizeof(id) + sizeof(text) + text.capacity();
    return bytes;
}

}  // namespace spreadsheet::services::indexing
