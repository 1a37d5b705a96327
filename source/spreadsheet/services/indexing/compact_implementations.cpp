/*
 * Wraps the compact range, boolean and text structures as column index objects and creates the one
 * that fits a value type. Building fills the structure from the whole column, notes how many
 * values there were and clears the dirty flag. Range and boolean searches go straight to the
 * structure, while the text index also keeps the column's texts, to check exact matches and to
 * scan for ranges and patterns. Each byte form is a short header followed by the structure's own
 * bytes. A text index read back has no texts, so its range and pattern searches find nothing until
 * it is built or given texts again.
 */
#include "spreadsheet/services/indexing/compact_implementations.h"

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/index_text.h"

namespace spreadsheet::services::indexing {

using core::errors::EngineException;
using core::types::CellType;

namespace {

// First byte of all three byte forms, so raising it makes every kind of index refuse blobs written
// before.
constexpr uint8_t kBlobVersion = 1;

ColumnIndexStats makeStats(uint64_t unique, uint64_t total, uint64_t memory, bool dirty, const char* type) {
    ColumnIndexStats stats;
    stats.uniqueValues = unique;
    stats.totalRows = total;
    // 50 unique values in 200 rows give 0.25; an empty column gives 0 instead of dividing by zero.
    stats.selectivity = total == 0 ? 0.0 : static_cast<double>(unique) / static_cast<double>(total);
    stats.memoryBytes = memory;
    stats.dirty = dirty;
    stats.indexType = type;
    return stats;
}

// Checks a blob's length and version byte.
void checkBlob(const std::vector<uint8_t>& bytes, size_t minimum, const char* tooShortMessage) {
    // The length is tested first so that reading the version byte stays in bounds; `minimum` must
    // be at least 1.
    if (bytes.size() < minimum) throw EngineException(tooShortMessage);
    if (bytes[0] != kBlobVersion) throw EngineException("Unsupported index version");
}

}  // namespace

// ---- CompactRangeIndex ----

void CompactRangeIndex::setFromStruct(const RangeIndex& index) {
    index_ = index;
    // Counts what the structure holds, whereas build counts every value passed in, whatever its
    // kind.
    valueCount_ = index.size();
}

void CompactRangeIndex::build(const ColumnValues& values) {
    valueCount_ = values.size();
    index_.build(values, valueType_);
    dirty_ = false;
}

RowList CompactRangeIndex::searchExact(const CellValue& value) { return index_.searchExact(value); }

RowList CompactRangeIndex::searchRange(const CellValue& low, const CellValue& high) {
    return index_.searchRange(low, high);
}

void CompactRangeIndex::clear() {
    index_.reset();
    valueCount_ = 0;
    dirty_ = false;
}

// The unique count and the memory figure are constants, not measurements, so selectivity follows
// from the row count alone: 16 / 1000 = 0.016 for 1000 values.
ColumnIndexStats CompactRangeIndex::getStats() { return makeStats(16, valueCount_, 8, dirty_, "RANGE64"); }

std::vector<uint8_t> CompactRangeIndex::serialize() {
    Bytes out{kBlobVersion, static_cast<uint8_t>(valueType_), static_cast<uint8_t>(reservedFlag_ ? 1 : 0)};
    const Bytes form = index_.serialize();
    out.insert(out.end(), form.begin(), form.end());
    return out;
}

void CompactRangeIndex::deserialize(const std::vector<uint8_t>& bytes) {
    // 11 bytes are the 3 header bytes written by serialize plus at least 8 for the structure.
    checkBlob(bytes, 11, "Invalid compact range index data");
    // The blob's type replaces the one the object was created with.
    valueType_ = bytes[1];
    reservedFlag_ = bytes[2] != 0;
    // Read into a local first, so that index_ keeps its entries if the bytes turn out to be
    // malformed and the read throws.
    RangeIndex index;
    index.deserialize(bytes.data() + 3, bytes.size() - 3);
    index_ = std::move(index);
    valueCount_ = index_.size();
    dirty_ = false;
}

// ---- CompactBoolIndex ----

void CompactBoolIndex::build(const ColumnValues& values) {
    valueCount_ = values.size();
    index_.build(values);
    dirty_ = false;
}

void CompactBoolIndex::clear() {
    index_.clear();
    valueCount_ = 0;
    dirty_ = false;
}

ColumnIndexStats CompactBoolIndex::getStats() {
    // A rowCount() of 100 is reported as 812 bytes.
    return makeStats(2, valueCount_, 8 * index_.rowCount() + 12, dirty_, "BOOL");
}

std::vector<uint8_t> CompactBoolIndex::serialize() {
    // The second byte is the boolean kind code, which deserialize insists on.
    Bytes out{kBlobVersion, 4};
    const Bytes form = index_.serialize();
    out.insert(out.end(), form.begin(), form.end());
    return out;
}

void CompactBoolIndex::deserialize(const std::vector<uint8_t>& bytes) {
    checkBlob(bytes, 2, "Invalid compact bool index data");
    if (bytes[1] != 4) throw EngineException("Invalid index type for BoolIndex");
    index_.deserialize(bytes.data() + 2, bytes.size() - 2);
    valueCount_ = index_.valueCount;
    dirty_ = false;
}

// ---- CompactTextIndex ----

void CompactTextIndex::setTexts(const ColumnValues& values) {
    valueCount_ = values.size();
    texts_.clear();
    texts_.reserve(values.size());
    // Every value gets an entry, an empty one if it is not a text, because the searches use the
    // position in texts_ as the row number. Skipping a value would shift all later rows.
    for (const CellValue& value : values) {
        texts_.emplace_back(value.type() == CellType::Text ? value.textView() : std::string_view());
    }
}

void CompactTextIndex::build(const ColumnValues& values) {
    setTexts(values);
    index_.build(values);
    dirty_ = false;
}

RowList CompactTextIndex::searchExact(const CellValue& value) {
    if (value.type() != CellType::Text) return {};
    const std::string_view text = value.textView();
    RowList verified;
    for (uint64_t row : index_.searchText(text)) {
        // Different texts can share a key, so each candidate is compared in full. The bounds test
        // covers an index whose texts were not set, such as one just read back.
        if (row < texts_.size() && texts_[row] == text) verified.push_back(row);
    }
    if (!verified.empty()) return verified;
    // Callers can thus receive rows whose text differs from the value, for instance after
    // deserialize, when there are no texts to check against.
    return index_.searchTextKey(text);
}

RowList CompactTextIndex::searchRange(const CellValue& low, const CellValue& high) {
    if (low.type() != CellType::Text || high.type() != CellType::Text) return {};
    const std::string_view lo = low.textView();
    const std::string_view hi = high.textView();
    RowList out;
    for (size_t i = 0; i < texts_.size(); ++i) {
        // Compares bytes and so, unlike searchPattern, minds case. From "b" to "d", "cat" is found
        // but "dog" is not, as it sorts after "d". Bounds in reverse order find nothing.
        if (lo <= texts_[i] && std::string_view(texts_[i]) <= hi) out.push_back(i);
    }
    return out;
}

RowList CompactTextIndex::searchPattern(const std::string& pattern) {
    RowList out;
    // An empty pattern matches no row; without this test the fragment search would match every
    // one.
    if (pattern.empty()) return out;
    // Key candidates are no superset of the matches (the pattern may match
    // anywhere in a text), so every stored text is tested.
    if (hasWildcardChars(pattern)) {
        const WildcardPattern wildcard(pattern);
        for (size_t i = 0; i < texts_.size(); ++i) {
            if (wildcard.matches(texts_[i])) out.push_back(i);
        }
        return out;
    }
    // Lowered once before the loop; "AP" finds both "apple" and "Grape".
    const std::string fragment = lowerText(pattern);
    for (size_t i = 0; i < texts_.size(); ++i) {
        if (lowerText(texts_[i]).find(fragment) != std::string::npos) out.push_back(i);
    }
    return out;
}

void CompactTextIndex::clear() {
    index_.clear();
    texts_.clear();
    valueCount_ = 0;
    dirty_ = false;
}

ColumnIndexStats CompactTextIndex::getStats() {
    uint64_t nonEmpty = 0;
    // Repeats are counted each time, so the texts "a", "a" and "" report 2 unique values in 3
    // rows, and 20 * 3 + 10 = 70 bytes.
    for (const auto& text : texts_) nonEmpty += text.empty() ? 0 : 1;
    return makeStats(nonEmpty, valueCount_, 20 * texts_.size() + 10, dirty_, "TEXT80");
}

std::vector<uint8_t> CompactTextIndex::serialize() {
    Bytes out{kBlobVersion};
    // The count takes 4 bytes after the version byte, so it is cut to 32 bits.
    putBigEndian<uint32_t>(out, static_cast<uint32_t>(valueCount_));
    const Bytes form = index_.serialize();
    out.insert(out.end(), form.begin(), form.end());
    out.push_back(texts_.empty() ? 0 : 1);
    return out;
}

void CompactTextIndex::deserialize(const std::vector<uint8_t>& bytes) {
    checkBlob(bytes, 15, "Invalid compact text index data");
    BigEndianReader in(bytes);
    in.skip(1);
    const uint32_t count = in.read<uint32_t>();
    ARTIndex index;
    // Leaves out the 5 header bytes and the final byte that tells whether texts were held: a blob
    // of 15 bytes passes on 9. That final byte is not read back.
    index.deserialize(bytes.data() + 5, bytes.size() - 6);
    index_ = std::move(index);
    valueCount_ = count;
    // The texts that verify answers are not in the byte form: nothing is
    // verified until the next build, which the dirty flag asks for.
    texts_.clear();
    dirty_ = true;
}

// ---- CompactIndexFactory ----

std::unique_ptr<IColumnIndex> CompactIndexFactory::create(int32_t valueType) {
    switch (valueType) {
        case 3:
        case 5:
        case 6:
        case 7:
            return std::make_unique<CompactRangeIndex>(valueType);
        case 4:
            return std::make_unique<CompactBoolIndex>();
        // Unknown codes, 0 among them, get a text index, so the result is never null.
        default:
            return std::make_unique<CompactTextIndex>();
    }
}

}  // namespace spreadsheet::services::indexing
