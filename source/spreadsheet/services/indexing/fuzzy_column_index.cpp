/*
 * Gives each distinct normalised text an id and each row the id of its text, and answers searches
 * from the two. The builder lower-cases ASCII texts in batches, normalises the others one at a
 * time, and hands the finished index over once. A search first finds the text ids within the
 * allowed distance, then scans the rows for those ids and orders the hits. Texts first seen after
 * the build get the ids that follow and are compared one by one. Searches share lock_, row changes
 * hold it exclusively, and rowCount_ must follow each row that gains or loses a text.
 */
#include "spreadsheet/services/indexing/fuzzy_column_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <tbb/parallel_for.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/hmt_distance.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::indexing {

using core::types::CellType;
using core::types::CellValue;

namespace {

// Raw non-ASCII texts remembered during a build; past this many distinct ones
// every further new text is normalised as it comes.
constexpr size_t kRawCacheLimit = 1u << 16;
// ASCII texts gathered are interned in batches of this many, or of this many bytes.
constexpr size_t kBatchTexts = 512;
constexpr size_t kBatchBytes = size_t{1} << 20;
// Texts added after the build that one task of a search compares.
constexpr size_t kAddedChunk = 16384;
// Up to this many value ids, a search marks the distance of each in a table of
// one byte per id; beyond it, one bit per id.
constexpr size_t kDenseDistanceIds = size_t{1} << 22;
constexpr uint8_t kNoDistance = 0xFF;

// The row as kept: rows of a sheet fit 32 bits.
uint32_t keptRow(uint64_t row) {
    if (row >= kHMTNone) throw core::errors::EngineException("Row beyond the fuzzy index's range");
    return static_cast<uint32_t>(row);
}

bool holdsText(const CellValue& value) { return value.type() == CellType::Text && !value.textView().empty(); }

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace

// ---- building ----

FuzzyColumnIndex::Builder::Builder() : index_(std::make_shared<FuzzyColumnIndex>()) {}

void FuzzyColumnIndex::Builder::add(uint64_t row, const CellValue& value) {
    if (!holdsText(value)) return;
    const uint32_t kept = keptRow(row);
    const std::string_view raw = value.textView();
    ++rows_;
    if (isAscii(raw)) {
        // The index form of an ASCII text is its lower case.
        const size_t start = batchChars_.size();
        batchChars_.append(raw);
        for (size_t i = start; i < batchChars_.size(); ++i) {
            char& c = batchChars_[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // Records where the text ends, its start being the end before it: texts of 3 and 4 bytes
        // give ends 3 and 7.
        batchEnds_.push_back(static_cast<uint32_t>(batchChars_.size()));
        batchRows_.push_back(kept);
        if (batchRows_.size() >= kBatchTexts || batchChars_.size() >= kBatchBytes) flush();
        return;
    }
    // Heterogeneous lookup is not available for this map: a probe string is
    // reused so that a known text costs no allocation.
    thread_local std::string probe;
    probe.assign(raw);
    uint32_t id;
    if (auto it = rawValues_.find(probe); it != rawValues_.end()) {
        id = it->second;
    } else {
        id = gathered_.intern(normalizeIndexText(raw));
        if (rawValues_.size() < kRawCacheLimit) rawValues_.emplace(probe, id);
    }
    place(kept, id);
}

void FuzzyColumnIndex::Builder::place(uint32_t row, uint32_t id) {
    RowValues& rows = index_->rows_;
    // Must look before setting: a row counts once, when it had no text yet.
    if (rows.get(row) == kHMTNone) ++index_->rowCount_;
    rows.set(row, id);
}

void FuzzyColumnIndex::Builder::flush() {
    const size_t count = batchRows_.size();
    if (count == 0) return;
    // These views point into batchChars_, which therefore stays untouched until internAll has
    // returned.
    std::vector<std::string_view> texts(count);
    for (size_t i = 0, start = 0; i < count; start = batchEnds_[i], ++i) {
        texts[i] = std::string_view(batchChars_).substr(start, batchEnds_[i] - start);
    }
    std::vector<uint32_t> ids(count);
    gathered_.internAll(texts.data(), count, ids.data());
    for (size_t i = 0; i < count; ++i) place(batchRows_[i], ids[i]);
    batchChars_.clear();
    batchEnds_.clear();
    batchRows_.clear();
}

std::shared_ptr<FuzzyColumnIndex> FuzzyColumnIndex::Builder::finish(const HMTIndex::ProgressCallback& progress) {
    // Texts still waiting in the batch have no ids or rows yet, so they go in before the row count
    // is tested: a column of 10 short ASCII texts has placed nothing until here.
    flush();
    rawValues_ = {};
    batchChars_ = std::string();
    if (index_->rowCount_ == 0) return nullptr;
    const auto report = [&](uint64_t done, uint64_t total) {
        if (progress) progress(HMTBuildProgress{std::string(), done, total, 1});
    };
    index_->base_ = DistinctTexts::build(std::move(gathered_), index_->rows_, index_->control_.token(), report);
    gathered_ = InternedTexts();
    // The builder gives up its pointer, so neither add nor index may be called after this.
    return std::move(index_);
}

// ---- the index ----

FuzzyColumnIndex::FuzzyColumnIndex() = default;

// Changes added_ when the text is new, so the caller must keep out readers and other adders:
// replaceRow holds lock_ exclusively, and a Run takes adding_ under its batch's lock. With 100
// texts from the build, the third text added gets id 102.
uint32_t FuzzyColumnIndex::valueOf(std::string_view normalized) {
    const uint32_t id = base_.find(normalized);
    if (id != kHMTNone) return id;
    const uint64_t added = added_.intern(normalized);
    // Summed in 64 bits, so the test sees the true value. kHMTNone itself is refused because a row
    // holding it counts as having no text.
    if (added + base_.size() >= kHMTNone) throw HMTException("The fuzzy index string pool is full (ids)");
    return static_cast<uint32_t>(added + base_.size());
}

std::vector<TextMatch> FuzzyColumnIndex::matchesOf(std::u32string_view query, uint32_t k) const {
    std::vector<TextMatch> matches;
    base_.search(query, k, matches);
    const size_t added = added_.size();
    if (added == 0) return matches;
    const auto base = static_cast<uint32_t>(base_.size());
    auto scan = [&](size_t first, size_t end, std::vector<TextMatch>& out) {
        std::u32string text;
        for (size_t i = first; i < end; ++i) {
            decodeUtf8(added_.text(static_cast<uint32_t>(i)), text);
            const uint8_t distance = boundedEditDistanceCodePoints(query, text, k);
            if (distance <= k) out.push_back(TextMatch{base + static_cast<uint32_t>(i), distance});
        }
    };
    if (added < 2 * kAddedChunk) {
        scan(0, added, matches);
        return matches;
    }
    // Rounded up, as the last chunk may be short: 40000 texts make 3 parts, the last from 32768 to
    // 40000. Each task writes just its own part, so no lock is needed.
    std::vector<std::vector<TextMatch>> parts((added + kAddedChunk - 1) / kAddedChunk);
    spreadsheet::utils::parallelFor(size_t{0}, parts.size(), [&](size_t part) {
        scan(part * kAddedChunk, std::min(added, (part + 1) * kAddedChunk), parts[part]);
    });
    for (const auto& part : parts) matches.insert(matches.end(), part.begin(), part.end());
    return matches;
}

std::vector<HMTSearchResult> FuzzyColumnIndex::rowsOf(std::vector<TextMatch> matches) const {
    if (matches.empty()) return {};
    // Both the block test and the sparse lookup below search by id in halves.
    std::sort(matches.begin(), matches.end(), [](const TextMatch& a, const TextMatch& b) { return a.id < b.id; });
    const size_t ids = base_.size() + added_.size();
    const bool dense = ids <= kDenseDistanceIds;
    // Just one of the two tables is given a size. Id 130 is byte 130 of this one, or bit 2 of word
    // 2 in the other, which holds no distance and so needs the lookup in matches.
    std::vector<uint8_t> distanceOf(dense ? ids : 0, kNoDistance);
    std::vector<uint64_t> marked(dense ? 0 : (ids + 63) / 64, 0);
    for (const TextMatch& match : matches) {
        if (dense) {
            distanceOf[match.id] = match.distance;
        } else {
            marked[match.id >> 6] |= uint64_t{1} << (match.id & 63);
        }
    }
    const auto distance = [&](uint32_t id) -> uint8_t {
        // Tested first, as this value would index past either table.
        if (id == kHMTNone) return kNoDistance;
        if (dense) return distanceOf[id];
        // The bit turns away unmatched ids without a binary search; once it is set, lower_bound is
        // sure to find the id.
        if (!((marked[id >> 6] >> (id & 63)) & 1)) return kNoDistance;
        const auto at = std::lower_bound(matches.begin(), matches.end(), id,
                                         [](const TextMatch& m, uint32_t value) { return m.id < value; });
        return at->distance;
    };

    // Each block of rows is read when the ids it holds may include a match;
    // its hits come in row order.
    const size_t blocks = rows_.blockCount();
    std::vector<std::vector<HMTSearchResult>> parts(blocks);
    spreadsheet::utils::parallelFor(size_t{0}, blocks, [&](size_t b) {
        const uint32_t low = rows_.blockLow(b);
        const uint32_t high = rows_.blockHigh(b);
        if (low > high) return;
        const auto first = std::lower_bound(matches.begin(), matches.end(), low,
                                            [](const TextMatch& m, uint32_t value) { return m.id < value; });
        // The first match not below the block's lowest id decides: with ids 10 to 20 and matches 5
        // and 25 it is 25, past the highest, and the block is skipped unread.
        if (first == matches.end() || first->id > high) return;
        const uint32_t* values = rows_.block(b);
        const uint32_t count = rows_.blockRows(b);
        const uint64_t firstRow = rows_.blockFirst(b);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t d = distance(values[i]);
            if (d != kNoDistance) parts[b].push_back(HMTSearchResult{values[i], firstRow + i, d});
        }
    });

    // By distance, each distance's rows in order.
    std::array<size_t, 257> start{};
    size_t total = 0;
    for (const auto& part : parts) {
        // A counting sort: each distance is counted one slot up, so that after the running sum
        // start[d] is where distance d begins. Two hits at 0 and three at 1 give starts 0, 2 and
        // 5. The 257 slots leave room for distance 255 plus one.
        for (const HMTSearchResult& result : part) ++start[size_t{result.distance} + 1];
        total += part.size();
    }
    for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    std::vector<HMTSearchResult> results(total);
    for (const auto& part : parts) {
        // Moves the slot on after each copy; taking the parts in block order keeps equal distances
        // in row order.
        for (const HMTSearchResult& result : part) results[start[result.distance]++] = result;
    }
    return results;
}

std::vector<HMTSearchResult> FuzzyColumnIndex::search(std::string_view normalized) {
    return searchFuzzy(normalized, 0);
}

std::vector<HMTSearchResult> FuzzyColumnIndex::searchFuzzy(std::string_view normalized, uint32_t maxDistance) {
    std::u32string query;
    decodeUtf8(normalizeIndexText(normalized), query);
    std::shared_lock lock(lock_);
    return rowsOf(matchesOf(query, std::min(maxDistance, kHMTMaxBound)));
}

std::string FuzzyColumnIndex::textOf(uint32_t stringId) const {
    std::shared_lock lock(lock_);
    if (stringId < base_.size()) return std::string(base_.text(stringId));
    const size_t added = stringId - base_.size();
    return added < added_.size() ? std::string(added_.text(static_cast<uint32_t>(added))) : std::string();
}

void FuzzyColumnIndex::replaceRow(uint64_t row, const CellValue&, const CellValue& after) {
    const uint32_t kept = keptRow(row);
    // Worked out before the lock is taken, to hold it briefly. A value without text, or whose
    // normalised form is empty, clears the row.
    const std::string normalized = holdsText(after) ? normalizeIndexText(after.textView()) : std::string();
    std::unique_lock lock(lock_);
    const uint32_t before = rows_.get(kept);
    const uint32_t value = normalized.empty() ? kHMTNone : valueOf(normalized);
    if (before == value) return;
    rows_.set(kept, value);
    if (before != kHMTNone) --rowCount_;
    if (value != kHMTNone) ++rowCount_;
}

// Keeps lock_ exclusively for the batch's life, so the thread owning it must not call the index's
// locking methods meanwhile; they would wait for this very lock.
FuzzyColumnIndex::Batch::Batch(FuzzyColumnIndex& index) : index_(index), lock_(index.lock_) {}

// Runs write to the batch as they end, so they must all be gone by now. The waiting rows are set
// here on one thread, since blocks shared between runs and rows past the end could not be set side
// by side.
FuzzyColumnIndex::Batch::~Batch() {
    RowValues& rows = index_.rows_;
    int64_t change = change_;
    for (const auto& held : later_) {
        for (const auto& [row, value] : held) {
            const uint32_t before = rows.get(row);
            if (before == value) continue;
            rows.set(row, value);
            change += (value != kHMTNone ? 1 : 0) - (before != kHMTNone ? 1 : 0);
        }
    }
    index_.rowCount_ = static_cast<uint64_t>(static_cast<int64_t>(index_.rowCount_) + change);
}

// The row count read here holds for the whole run, as the batch puts in rows past it no sooner
// than its destructor.
FuzzyColumnIndex::Batch::Run::Run(Batch& batch, uint64_t first, uint64_t end)
    : batch_(&batch), first_(first), end_(end), rowsHeld_(batch.index_.rows_.rowCount()) {}

FuzzyColumnIndex::Batch::Run::~Run() {
    std::lock_guard handing(batch_->handing_);
    batch_->change_ += change_;
    if (!later_.empty()) batch_->later_.push_back(std::move(later_));
}

void FuzzyColumnIndex::Batch::Run::take(uint64_t row, uint32_t id, const CellValue& after) {
    const uint32_t kept = keptRow(row);
    FuzzyColumnIndex& index = batch_->index_;
    uint32_t value = kHMTNone;
    // An id met before skips both the normalising and the adding_ lock, and the cell value is not
    // read. The table stores the value plus one, so value 7 is kept as 8.
    if (id != kNoId && id < known_.size() && known_[id] != 0) {
        value = known_[id] - 1;
    } else {
        normalized_ = holdsText(after) ? normalizeIndexText(after.textView()) : std::string();
        if (!normalized_.empty()) {
            std::lock_guard adding(batch_->adding_);
            value = index.valueOf(normalized_);
        }
        if (id != kNoId) {
            if (id >= known_.size()) known_.resize(size_t{id} + 1, 0);
            known_[id] = value + 1;
        }
    }
    RowValues& rows = index.rows_;
    if (kept >= rowsHeld_) {
        later_.emplace_back(kept, value);
        return;
    }
    // Rows come ascending: the row's block is the last one's or one after it.
    if (!placed_ || kept < rows.blockFirst(block_)) {
        block_ = rows.blockOf(kept);
        // Makes the ownership test below run again even when the block number comes out unchanged.
        placed_ = false;
    }
    const size_t was = block_;
    while (kept >= rows.blockFirst(block_) + rows.blockRows(block_)) ++block_;
    if (!placed_ || block_ != was) {
        const uint64_t blockFirst = rows.blockFirst(block_);
        // A block of rows 100 to 199 is owned by the run [50, 250) but not by [150, 250), where a
        // neighbour may have changes for the same block.
        owned_ = blockFirst >= first_ && blockFirst + rows.blockRows(block_) <= end_;
        placed_ = true;
    }
    if (!owned_) {
        later_.emplace_back(kept, value);
        return;
    }
    const auto offset = static_cast<uint32_t>(kept - rows.blockFirst(block_));
    const uint32_t before = rows.getAt(block_, offset);
    if (before == value) return;
    // Needs no lock: runs do not overlap, so no other run owns this block.
    rows.setAt(block_, offset, value);
    change_ += (value != kHMTNone ? 1 : 0) - (before != kHMTNone ? 1 : 0);
}

void FuzzyColumnIndex::shiftRows(const RowShift& shift) {
    std::unique_lock lock(lock_);
    rowCount_ -= rows_.shiftRuns(shift);
}

FuzzyColumnIndex::TakenRows FuzzyColumnIndex::takeRows(const RowShift& deletion) {
    std::unique_lock lock(lock_);
    TakenRows taken;
    taken.held = rows_.shiftRuns(deletion, &taken.rows);
    taken.opening = deletion.reopening();
    rowCount_ -= taken.held;
    return taken;
}

void FuzzyColumnIndex::putBackRows(TakenRows&& taken) {
    std::unique_lock lock(lock_);
    // Shifts by the reverse change, with the taken rows as the source for the gaps it opens.
    rows_.shiftRuns(taken.opening, nullptr, &taken.rows);
    rowCount_ += taken.held;
    taken = TakenRows();
}

uint64_t FuzzyColumnIndex::entryCount() const {
    std::shared_lock lock(lock_);
    return rowCount_;
}

uint64_t FuzzyColumnIndex::distinctCount() const {
    std::shared_lock lock(lock_);
    // Includes texts that no row holds any more, as replacing or deleting rows does not remove a
    // text.
    return base_.size() + added_.size();
}

uint64_t FuzzyColumnIndex::memoryUsage() {
    std::shared_lock lock(lock_);
    return base_.memoryBytes() + added_.memoryBytes() + rows_.memoryBytes();
}

}  // namespace spreadsheet::services::indexing
