#include "spreadsheet/services/indexing/art_index.h"

#include <algorithm>
#include <utility>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/index_text.h"

namespace spreadsheet::services::indexing {

using core::errors::EngineException;
using core::types::CellType;

namespace {
constexpr uint32_t kMagic = 0x41525400;  // "ART\0"
constexpr uint32_t kVersion = 1;
}  // namespace

void ARTIndex::build(const std::vector<core::types::CellValue>& values) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].type() != CellType::Text || values[i].textView().empty()) continue;
        pairs.emplace_back(textKey(values[i].textView()), i);
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    keys_.clear();
    rows_.clear();
    keys_.reserve(pairs.size());
    rows_.reserve(pairs.size());
    for (const auto& [key, row] : pairs) {
        keys_.push_back(key);
        rows_.push_back(row);
    }
}

void ARTIndex::clear() {
    keys_.clear();
    rows_.clear();
}

ARTIndex::RowList ARTIndex::searchText(std::string_view text) const {
    if (keys_.empty() || text.empty()) return {};
    const std::u16string lowered = lowerUtf16(text);
    if (lowered.size() == 1) {
        const uint64_t first = uint64_t{lowered[0]} << 48;
        return searchKeyRange(first, first + 0xFFFFFFFF0000ull);
    }
    return searchKey(textKeyOfLowered(lowered));
}

ARTIndex::RowList ARTIndex::searchKey(uint64_t key) const {
    RowList out;
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    for (; it != keys_.end() && *it == key; ++it) out.push_back(rows_[static_cast<size_t>(it - keys_.begin())]);
    return out;
}

ARTIndex::RowList ARTIndex::searchKeyRange(uint64_t low, uint64_t high) const {
    RowList out;
    if (low > high) return out;
    const auto begin = std::lower_bound(keys_.begin(), keys_.end(), low);
    const auto end = std::upper_bound(begin, keys_.end(), high);
    for (auto it = begin; it != end; ++it) out.push_back(rows_[static_cast<size_t>(it - keys_.begin())]);
    return out;
}

ARTIndex::RowList ARTIndex::searchTextKey(std::string_view text) const {
    if (keys_.empty()) return {};
    return searchKey(textKey(text));
}

ARTIndex::RowList ARTIndex::allRows(std::string_view text) const {
    if (keys_.empty() || text.empty()) return {};
    return rows_;
}

Bytes ARTIndex::serialize() const {
    Bytes out;
    out.reserve(16 + 16 * keys_.size());
    putBigEndian<uint32_t>(out, kMagic);
    putBigEndian<uint32_t>(out, kVersion);
    putBigEndian<uint64_t>(out, keys_.size());
    for (uint64_t key : keys_) putBigEndian(out, key);
    for (uint64_t row : rows_) putBigEndian(out, row);
    return out;
}

void ARTIndex::deserialize(const Bytes& bytes) { deserialize(bytes.data(), bytes.size()); }

void ARTIndex::deserialize(const uint8_t* data, size_t size) {
    BigEndianReader in(data, size);
    if (!in.fits(16)) throw EngineException("Invalid ART index data: too short");
    if (in.read<uint32_t>() != kMagic) throw EngineException("Invalid ART index data: bad magic number");
    if (in.read<uint32_t>() != kVersion) throw EngineException("Unsupported ART index version");
    const uint64_t n = in.read<uint64_t>();
    // Counts come from outside: compare against what remains before allocating.
    if (n > in.remaining() / 8) throw EngineException("Invalid ART index data: truncated keys");
    std::vector<uint64_t> keys(n);
    for (auto& key : keys) key = in.read<uint64_t>();
    if (n > in.remaining() / 8) throw EngineException("Invalid ART index data: truncated rows");
    RowList rows(n);
    for (auto& row : rows) row = in.read<uint64_t>();
    keys_ = std::move(keys);
    rows_ = std::move(rows);
}

}  // namespace spreadsheet::services::indexing
