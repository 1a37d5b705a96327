/*
 * Keeps live column indexes together with their serialised bytes, found through a two-level map
 * from sheet to column. Each map slot holds an iterator into a recency list whose front is the
 * next victim, so the map, the list and the memory total have to change together. Storing runs
 * through putIndex, which serialises, makes room and appends at the back; a lookup that hits moves
 * its item there again.
 */
#include "spreadsheet/services/persistence/index_cache.h"

#include <zlib.h>

#include <string>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/compact_implementations.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::CellType;

namespace {

constexpr int kCompressionLevel = 6;

// compressBound gives the worst-case length, so the buffer is allocated at that size. compress2
// then sets length to the bytes really produced, and the buffer is cut to it.
std::vector<uint8_t> deflateBytes(const std::vector<uint8_t>& raw) {
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> out(length);
    const int status = compress2(out.data(), &length, raw.data(), static_cast<uLong>(raw.size()), kCompressionLevel);
    if (status != Z_OK) throw EngineException("Index data compression failed: " + std::string(zError(status)));
    out.resize(length);
    return out;
}

std::vector<uint8_t> inflateBytes(const std::vector<uint8_t>& packed, uint64_t originalSize) {
    std::vector<uint8_t> out(originalSize);
    uLongf length = static_cast<uLongf>(originalSize);
    const int status = uncompress(out.data(), &length, packed.data(), static_cast<uLong>(packed.size()));
    if (status != Z_OK) throw EngineException("Index data decompression failed: " + std::string(zError(status)));
    // A stream that unpacks to fewer bytes than recorded still returns Z_OK, so the length needs
    // its own check.
    if (length != originalSize) throw EngineException("Index data decompression failed: length mismatch");
    return out;
}

}  // namespace

// The pointer stays valid while other entries come and go, but not once this entry is removed.
IndexCache::Slot* IndexCache::find(const std::string& sheet, uint64_t column) {
    auto sheetIt = entries_.find(sheet);
    if (sheetIt == entries_.end()) return nullptr;
    auto it = sheetIt->second.find(column);
    return it == sheetIt->second.end() ? nullptr : &it->second;
}

const IndexCacheEntry* IndexCache::peekEntry(const std::string& sheet, uint64_t column) const {
    auto sheetIt = entries_.find(sheet);
    if (sheetIt == entries_.end()) return nullptr;
    auto it = sheetIt->second.find(column);
    return it == sheetIt->second.end() ? nullptr : &it->second.entry;
}

bool IndexCache::expired(const IndexCacheEntry& entry, IndexCacheClock::time_point now) const {
    // The comparison is strict: with an age limit of 1000 ms, an entry made at 5000 ms is still
    // served at 6000 ms and expired at 6001 ms.
    return now - entry.createdAt > maxAge_;
}

void IndexCache::putIndex(const std::string& sheet, uint64_t column, std::shared_ptr<indexing::IColumnIndex> index,
                          CellType type) {
    // Everything that can raise happens before the cache changes.
    IndexCacheEntry entry;
    entry.data = index->serialize();
    entry.originalSize = entry.data.size();
    if (compression_ && entry.data.size() > kCompressionThreshold) {
        entry.data = deflateBytes(entry.data);
        entry.compressed = true;
    }
    // The budget counts the bytes as stored, after any compression; the live index object is not
    // measured.
    entry.size = entry.data.size();
    entry.index = std::move(index);
    entry.type = type;

    // The entry being replaced goes first, so that replacing it never
    // evicts another entry to make room for it.
    removeCachedIndex(sheet, column);
    // With a budget of 100, 80 in use and 30 to add, evicting a front entry of 25 leaves 55 + 30 =
    // 85, which fits. The loop also ends when the list is empty, so an entry larger than the whole
    // budget is still stored, alone.
    while (!recency_.empty() && (currentMemory_ + entry.size > maxMemory_ || recency_.size() >= maxEntries_)) {
        // Copied because the removal erases the list node that holds the sheet name.
        const RecencyItem victim = recency_.front();
        removeCachedIndex(victim.sheet, victim.column);
        ++counters_.evictions;
    }

    const auto current = now();
    entry.lastAccess = current;
    entry.createdAt = current;
    const uint64_t size = entry.size;
    const auto place = recency_.insert(recency_.end(), RecencyItem{sheet, column, current});
    entries_[sheet][column] = Slot{std::move(entry), place};
    currentMemory_ += size;
    ++counters_.insertions;
}

std::shared_ptr<indexing::IColumnIndex> IndexCache::getIndex(const std::string& sheet, uint64_t column) {
    ++counters_.lookups;
    Slot* slot = find(sheet, column);
    if (!slot) {
        ++counters_.misses;
        return nullptr;
    }
    const auto current = now();
    if (expired(slot->entry, current)) {
        removeCachedIndex(sheet, column);
        ++counters_.misses;
        ++counters_.expirations;
        return nullptr;
    }
    // createdAt stays as it was, so hits protect an entry from eviction but do not prolong its
    // age.
    slot->entry.lastAccess = current;
    ++slot->entry.accessCount;
    slot->place->time = current;
    // splice relinks the node without copying it, so the iterator kept in the slot stays valid.
    recency_.splice(recency_.end(), recency_, slot->place);
    ++counters_.hits;
    return slot->entry.index;
}

std::optional<std::vector<uint8_t>> IndexCache::getIndexData(const std::string& sheet, uint64_t column) {
    Slot* slot = find(sheet, column);
    if (!slot) return std::nullopt;
    if (expired(slot->entry, now())) {
        removeCachedIndex(sheet, column);
        return std::nullopt;
    }
    // Each entry says whether its own bytes were compressed: short ones and
    // ones stored while compression was off are kept as they are.
    if (slot->entry.compressed) return inflateBytes(slot->entry.data, slot->entry.originalSize);
    return slot->entry.data;
}

void IndexCache::markIndexDirty(const std::string& sheet, uint64_t column) {
    if (Slot* slot = find(sheet, column)) slot->entry.dirty = true;
}

void IndexCache::removeCachedIndex(const std::string& sheet, uint64_t column) {
    auto sheetIt = entries_.find(sheet);
    if (sheetIt == entries_.end()) return;
    auto it = sheetIt->second.find(column);
    if (it == sheetIt->second.end()) return;
    currentMemory_ -= it->second.entry.size;
    // The list item goes before the slot, because the slot holds the iterator to it.
    recency_.erase(it->second.place);
    sheetIt->second.erase(it);
    // A sheet without columns leaves no empty map behind.
    if (sheetIt->second.empty()) entries_.erase(sheetIt);
}

void IndexCache::removeSheetIndexes(const std::string& sheet) {
    auto sheetIt = entries_.find(sheet);
    if (sheetIt == entries_.end()) return;
    for (auto& [column, slot] : sheetIt->second) {
        currentMemory_ -= slot.entry.size;
        recency_.erase(slot.place);
    }
    entries_.erase(sheetIt);
}

void IndexCache::clearCache() {
    entries_.clear();
    recency_.clear();
    currentMemory_ = 0;
    // The other counters and the limits survive a clear.
    ++counters_.clears;
}

// One recency item per entry.
uint64_t IndexCache::getEntryCount() const { return recency_.size(); }

void IndexCache::putSerializedIndex(const std::string& sheet, uint64_t column, CellType type,
                                    const std::vector<uint8_t>& bytes) {
    std::shared_ptr<indexing::IColumnIndex> index;
    if (type == CellType::Number) {
        index = std::make_shared<indexing::CompactRangeIndex>();
    } else {
        index = std::make_shared<indexing::CompactTextIndex>();
    }
    // Deserialising comes before putIndex, which then serialises the index anew; the stored bytes
    // are that output, not the ones passed in.
    index->deserialize(bytes);
    putIndex(sheet, column, std::move(index), type);
    ++counters_.builds;
}

}  // namespace spreadsheet::services::persistence
