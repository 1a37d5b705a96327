/*
 * Builds, searches, saves, loads and edits the per-column indexes of a table. IndexManager keeps
 * side tables keyed by column: a build scans the values and adopts the structure that fits the
 * recorded type, and a search uses whichever structure the column has. Cell edits go through
 * patchColumn, and row insertions and deletions through a RowMove that is prepared first and then
 * run. A change that cannot be followed exactly is refused or marks the column dirty, so it can be
 * built again. The dirty flag and the fuzzy standing together tell whether the structures and the
 * fuzzy index hold the current cells.
 */
#include "spreadsheet/services/indexing/compact_indexes.h"

#include <algorithm>
#include <numeric>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/column_scan.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::indexing {

using core::errors::EngineException;
using core::types::CellType;

namespace {

// IndexManager::deserialize takes a payload of exactly this version; for another one it returns
// before it has touched the store.
constexpr uint8_t kPayloadVersion = 1;
// These codes are stored in the column records, so renumbering them would make payloads already
// written read back as other structures. A record carries at most one structure; kKindNone marks a
// column of which just the type is kept.
constexpr uint8_t kKindRange = 0;
constexpr uint8_t kKindTextBlocks = 1;
constexpr uint8_t kKindTextKey = 2;
constexpr uint8_t kKindBool = 3;
constexpr uint8_t kKindNone = 255;
// Rows per text block. Each block is told its first row, so 130 values give blocks that start at
// rows 0, 64 and 128.
constexpr size_t kBlockSize = 64;

// The codes are CellType values, which rangeReading compares directly: 3 is a number, and 5, 6 and
// 7 are date, time and date-time. Text (2) and boolean (4) columns have structures of their own.
bool isRangeType(int32_t type) { return type == 3 || type == 5 || type == 6 || type == 7; }

double secondsOfDay(int32_t hour, int32_t minute, int32_t second) {
    return hour * 3600.0 + minute * 60.0 + second;
}

// The reading of a date-like value; none for an impossible calendar date.
std::optional<double> temporalReading(const CellValue& value) {
    // Each kind has its own scale: a date is a count of days, a time is seconds since midnight,
    // and a date-time is days plus a fraction of a day. Noon reads as 43200 for a time but adds
    // 0.5 to the day number of a date-time, so one index has to keep to one kind.
    try {
        switch (value.type()) {
            case CellType::Date:
                return static_cast<double>(value.asDate().toDayNumber());
            case CellType::Time: {
                const auto t = value.asTime();
                return secondsOfDay(t.hour, t.minute, t.second);
            }
            case CellType::DateTime: {
                const auto dt = value.asDateTime();
                return static_cast<double>(dt.date().toDayNumber()) + secondsOfDay(dt.hour, dt.minute, dt.second) / 86400.0;
            }
            default:
                return std::nullopt;
        }
    } catch (const EngineException&) {
        return std::nullopt;
    }
}

void debugLine(const std::string& line) { std::printf("[DEBUG] %s\n", line.c_str()); }

// Little-endian 32-bit words of the boolean form.
uint32_t readLittleEndian32(const uint8_t* p) {
    // Bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513. Each byte is widened to unsigned before its shift,
    // so a high bit in p[3] does not run into the sign of an int.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Rows found through keys come in key order, and callers of the prefix and fragment searches get
// them ascending and distinct instead.
RowList sortedUnique(RowList rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

}  // namespace

// The strict reading: the value must have exactly the column's type, so a date gives none for a
// number column. searchReading makes no such comparison.
std::optional<double> rangeReading(const CellValue& value, int32_t valueType) {
    if (static_cast<int32_t>(value.type()) != valueType) return std::nullopt;
    return searchReading(value);
}

std::optional<double> searchReading(const CellValue& value) {
    if (value.type() == CellType::Number) return value.asNumber();
    return temporalReading(value);
}

// ---- RangeIndex ----

uint32_t RangeIndex::scaled(double reading) {
    // Thousandths, cut toward zero: 1.2345 becomes 1234. A negative result keeps its two's
    // complement bits, so -2.5 becomes -2500 and is stored as 4294964796. Between -0.001 and 0 the
    // cut gives -0.0, which passes the first test and becomes 0. Each range is tested before its
    // cast because converting an out-of-range double to an integer is undefined.
    const double t = std::trunc(reading * 1000.0);
    if (t >= 0.0 && t <= 4294967295.0) return static_cast<uint32_t>(t);
    if (t >= -2147483648.0 && t <= -1.0) return static_cast<uint32_t>(static_cast<int32_t>(t));
    return 2147483648u;  // out of range and NaN
}

uint64_t RangeIndex::orderKey(double reading) {
    // Turns a double into an unsigned key that sorts as the number does. Positive values get the
    // top bit set, which puts them above the negative ones; negative values have all bits
    // inverted, because their magnitude bits grow as the number falls. So 1.0 gives
    // 0xBFF0000000000000 and -1.0 gives 0x400FFFFFFFFFFFFF. The two zeros get different but
    // adjacent keys, which is why searches treat zero apart.
    const auto bits = std::bit_cast<uint64_t>(reading);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

double RangeIndex::readingOf(uint64_t key) {
    // The exact inverse of orderKey: a key with the top bit set was a non-negative reading and
    // loses that bit, any other is inverted back. No precision is lost, so the index can give its
    // readings back from the keys alone.
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key);
}

void RangeIndex::build(const ColumnValues& values, int32_t type) {
    // The scan decides whether the values yield a range index of this type. When they do not, the
    // index ends up empty but still records the type, so nothing of an earlier build remains.
    ColumnScan scan(values.size());
    scan.scanAll(values);
    ScannedColumn scanned = scan.take(type);
    if (scanned.range) {
        *this = std::move(*scanned.range);
        return;
    }
    reset();
    valueType = type;
}

bool RangeIndex::copyFrom(const RangeIndex& other, const StopCheck& stop) {
    // The summary fields are set before the entries are copied, so after a false result the index
    // looks filled in but may lack rows; the caller has to drop it.
    reset();
    minScaled = other.minScaled;
    maxScaled = other.maxScaled;
    bucketMask = other.bucketMask;
    valueType = other.valueType;
    return entries_.copySpansFrom(other.entries_, stop);
}

void RangeIndex::adopt(SortedKeyRows entries, int32_t type) {
    // Takes over a complete set of entries and works out the minimum, maximum and bucket mask from
    // it again. The entries already stored are dropped, so a caller must hand over all rows and
    // not just the changed ones.
    reset();
    valueType = type;
    entries_ = std::move(entries);
    if (entries_.empty()) return;
    // NaN readings take part in no comparison, as in a plain scan.
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = lo;
    entries_.forEach([&](uint64_t key, uint64_t) {
        const double v = readingOf(key);
        if (std::isnan(v)) return;
        if (std::isnan(lo) || v < lo) lo = v;
        if (std::isnan(hi) || v > hi) hi = v;
    });
    minScaled = scaled(lo);
    maxScaled = scaled(hi);
    const double span = hi - lo;
    // With one distinct reading, or none that is a number, there is no span to divide and bucket 0
    // alone is set. The test is negated so that a NaN span lands here too.
    if (!(span > 0.0)) {
        bucketMask = 1;
        return;
    }
    // Marks which sixteenths of the span are in use. With readings from 0 to 30, a 15 gives 15 /
    // 30 * 15 = 7.5, cut to bit 7; the lowest reading sets bit 0 and the highest bit 15. A NaN, as
    // an infinite reading over an infinite span gives, fails both comparisons and sets no bit,
    // which also keeps it out of the integer cast.
    entries_.forEach([&](uint64_t key, uint64_t) {
        const double b = std::trunc((readingOf(key) - lo) / span * 15.0);
        if (b >= 0.0 && b <= 15.0) bucketMask = static_cast<uint16_t>(bucketMask | (1u << static_cast<int>(b)));
    });
}

RowList RangeIndex::searchExact(const CellValue& value) const {
    // The search value's own type is not compared with valueType: the number 43200 finds noon in a
    // column of times. Text, booleans and NaN have no usable reading and find nothing.
    if (entries_.empty()) return {};
    const auto wanted = searchReading(value);
    if (!wanted || std::isnan(*wanted)) return {};
    // Zero equals both zeros.
    if (*wanted == 0.0) return entries_.rowsInRange(orderKey(-0.0), orderKey(0.0));
    return entries_.rowsInRange(orderKey(*wanted), orderKey(*wanted));
}

RowList RangeIndex::searchRange(const CellValue& low, const CellValue& high) const {
    if (entries_.empty()) return {};
    // Both bounds are inclusive. A bound without a reading of its own falls back to toNumber(),
    // and a NaN or reversed pair finds nothing. A zero bound is widened to the outer one of the
    // two zeros, -0.0 below and 0.0 above, since a range that starts at 0.0 would otherwise miss
    // rows that hold -0.0.
    const double lo = searchReading(low).value_or(low.toNumber());
    const double hi = searchReading(high).value_or(high.toNumber());
    if (std::isnan(lo) || std::isnan(hi) || lo > hi) return {};
    return entries_.rowsInRange(orderKey(lo == 0.0 ? -0.0 : lo), orderKey(hi == 0.0 ? 0.0 : hi));
}

std::vector<std::pair<uint64_t, double>> RangeIndex::byRow() const {
    // The entries are kept by key, so the pairs are gathered first and then sorted by row. rows()
    // and values() both go through here, which makes position i of one belong to position i of the
    // other.
    std::vector<std::pair<uint64_t, double>> out;
    out.reserve(entries_.size());
    entries_.forEach([&](uint64_t key, uint64_t row) { out.emplace_back(row, readingOf(key)); });
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

RowList RangeIndex::rows() const {
    RowList out;
    for (const auto& entry : byRow()) out.push_back(entry.first);
    return out;
}

std::vector<double> RangeIndex::values() const {
    std::vector<double> out;
    for (const auto& entry : byRow()) out.push_back(entry.second);
    return out;
}

Bytes RangeIndex::serialize() const { return wholeForm(*this); }

bool RangeIndex::serializeTo(const ByteSink& sink, const StopCheck& stop) const {
    const uint64_t n = entries_.size();
    // The form is a 13-byte head, then all readings at 8 bytes each, then all rows at 4 bytes
    // each, both in row order. For three entries the readings start at 13, the rows at 13 + 24 =
    // 37, and the form ends at 49. The head's second word holds the low 28 bits of maxScaled above
    // the top four bits of bucketMask.
    SinkWriter head(sink, 0);
    head.putBig<uint32_t>(minScaled);
    head.putBig<uint32_t>(((maxScaled & 0x0FFFFFFFu) << 4) | ((bucketMask >> 12) & 0xFu));
    head.putBig<uint8_t>(static_cast<uint8_t>(valueType));
    head.putBig<uint32_t>(static_cast<uint32_t>(n));
    head.flush();
    SinkWriter readings(sink, 13);
    SinkWriter rows(sink, 13 + 8 * n);
    // Two writers at separate offsets let one pass in row order fill both areas. On a stop their
    // buffers are left unflushed and the result is false, so the bytes sent so far are not a
    // usable form.
    const bool whole = entries_.forEachInRowOrder(
        [&](uint64_t row, uint64_t key) {
            readings.putBig<uint64_t>(std::bit_cast<uint64_t>(readingOf(key)));
            rows.putBig<uint32_t>(static_cast<uint32_t>(row));
        },
        stop);
    if (!whole) return false;
    readings.flush();
    rows.flush();
    return true;
}

void RangeIndex::deserialize(const uint8_t* data, size_t size) {
    // Fewer than 8 bytes leave the index as it was. Exactly 8 bytes are the short form, which has
    // a summary but no type or entries and reads as an empty index of type 3. Otherwise a type
    // byte, a count and the entries follow.
    BigEndianReader in(data, size);
    if (!in.fits(8)) return;
    minScaled = in.read<uint32_t>();
    const uint32_t packed = in.read<uint32_t>();
    maxScaled = packed >> 4;
    bucketMask = static_cast<uint16_t>((packed & 0xFu) << 12);
    entries_.clear();
    if (size == 8) {
        valueType = 3;
        return;
    }
    valueType = in.read<uint8_t>();
    if (!in.fits(4)) return;
    const uint32_t n = in.read<uint32_t>();
    // A count the bytes cannot hold leaves the index empty.
    if (n > in.remaining() / 12) return;
    std::vector<std::pair<uint64_t, uint64_t>> pairs(n);
    // All readings come before all rows, so the pairs are filled in two passes in the same order.
    // Stored readings are plain doubles and must be turned back into order keys before they are
    // sorted.
    for (auto& pair : pairs) pair.first = orderKey(std::bit_cast<double>(in.read<uint64_t>()));
    for (auto& pair : pairs) pair.second = in.read<uint32_t>();
    entries_ = SortedKeyRows::fromPairs(std::move(pairs));
}

// ---- BoolIndex ----

void BoolIndex::build(const ColumnValues& values) {
    clear();
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].type() != CellType::Boolean) continue;
        (values[i].asBoolean() ? trueRows : falseRows).push_back(i);
    }
    // Counts all values scanned, not just the booleans, so it can exceed the two row lists
    // together.
    valueCount = static_cast<uint32_t>(values.size());
}

void BoolIndex::clear() {
    trueRows.clear();
    falseRows.clear();
    valueCount = 0;
}

RowList BoolIndex::search(const CellValue& value) const {
    if (value.type() != CellType::Boolean) return {};
    return value.asBoolean() ? trueRows : falseRows;
}

Bytes BoolIndex::serialize() const { return wholeForm(*this); }

bool BoolIndex::serializeTo(const ByteSink& sink, const StopCheck& stop) const {
    // The form is a run of 32-bit little-endian words: valueCount, the number of true rows and
    // those rows, then the number of false rows and those rows. Two true rows and one false row
    // take 4 + 4 + 8 + 4 + 4 = 24 bytes. Rows are cut to 32 bits.
    SinkWriter out(sink, 0);
    StopPoll stopped(stop);
    auto putRows = [&](const RowList& rows) {
        out.putLittle32(static_cast<uint32_t>(rows.size()));
        for (uint64_t row : rows) {
            if (stopped()) return false;
            out.putLittle32(static_cast<uint32_t>(row));
        }
        return true;
    };
    out.putLittle32(valueCount);
    if (!putRows(trueRows) || !putRows(falseRows)) return false;
    out.flush();
    return true;
}

void BoolIndex::deserialize(const uint8_t* data, size_t size) {
    // Twelve bytes are the three counts of an index without rows, the shortest form there is. The
    // lists are read into locals and moved in at the end, so an exception leaves the index
    // unchanged.
    if (size < 12) throw EngineException("Invalid BoolIndex data: too short");
    size_t pos = 0;
    auto word = [&] {
        const uint32_t v = readLittleEndian32(data + pos);
        pos += 4;
        return v;
    };
    auto readRows = [&](RowList& rows, const char* message) {
        const uint32_t count = word();
        // The remaining bytes are divided rather than the count multiplied, so a huge count cannot
        // overflow its way past the check. It also has to come before resize, which would
        // otherwise allocate whatever the count asks for.
        if (count > (size - pos) / 4) throw EngineException(message);
        rows.resize(count);
        for (auto& row : rows) row = word();
    };
    const uint32_t count = word();
    RowList trues;
    RowList falses;
    readRows(trues, "Invalid BoolIndex data: unexpected end while reading true rows");
    if (size - pos < 4) throw EngineException("Invalid BoolIndex data: unexpected end while reading false count");
    readRows(falses, "Invalid BoolIndex data: unexpected end while reading false rows");
    valueCount = count;
    trueRows = std::move(trues);
    falseRows = std::move(falses);
}

// ---- IndexManager ----

void IndexManager::removeStructures(uint64_t column) {
    // The recorded type, the dirty flag and the fuzzy index are not touched, so the column stays
    // known to recordedColumns() and can be built again.
    range_.erase(column);
    textKey_.erase(column);
    bool_.erase(column);
    blocks_.erase(column);
    unindexed_.erase(column);
    counts_.erase(column);
}

// The list of rows left out describes this structure's gaps and has no meaning without it, so both
// go together. The type and the dirty flag stay.
void IndexManager::removeRangeIndex(uint64_t column) {
    range_.erase(column);
    unindexed_.erase(column);
}

void IndexManager::removeTextKeyIndex(uint64_t column) {
    textKey_.erase(column);
    unindexed_.erase(column);
}

void IndexManager::removeBoolIndex(uint64_t column) {
    bool_.erase(column);
    unindexed_.erase(column);
}

// A structure set from outside comes without the rows it leaves out, and the old list would
// describe another build. Without that list patchColumn refuses the column unless it is boolean,
// so later edits need a build first.
void IndexManager::setRangeIndex(uint64_t column, RangeIndex index) {
    range_.insert_or_assign(column, std::move(index));
    unindexed_.erase(column);
}

void IndexManager::setTextKeyIndex(uint64_t column, ARTIndex index) {
    textKey_.insert_or_assign(column, std::move(index));
    unindexed_.erase(column);
}

void IndexManager::setBoolIndex(uint64_t column, BoolIndex index) {
    bool_.insert_or_assign(column, std::move(index));
    unindexed_.erase(column);
}

namespace {

// Copies the rows a span's worth at a time, asking `stop` (when set) before
// each piece; false when it answered true.
bool copyInPieces(const RowList& from, RowList& into, const StopCheck& stop) {
    into.clear();
    into.reserve(from.size());
    for (size_t start = 0; start < from.size(); start += SortedKeyRows::kSpanRows) {
        if (stop && stop()) return false;
        const size_t end = std::min<size_t>(from.size(), start + SortedKeyRows::kSpanRows);
        into.insert(into.end(), from.begin() + static_cast<std::ptrdiff_t>(start),
                    from.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return true;
}

}  // namespace

// Records a build that gave no structure to store. It settles the dirty flag and the fuzzy
// standing as adoptColumn does, but leaves the structures in place.
void IndexManager::recordValueType(uint64_t column, int32_t valueType) {
    types_[column] = valueType;
    builtClean(column);
}

void IndexManager::removeIndexes(uint64_t column) {
    removeStructures(column);
    types_.erase(column);
}

// Takes over the searchable structure and the type only. Text blocks, the rows left out and the
// value counts do not come along, so patchColumn refuses a copied range or text column until it is
// built.
void IndexManager::copyColumnFrom(const IndexManager& other, uint64_t column) {
    removeStructures(column);
    if (const auto* r = other.rangeIndex(column)) range_[column] = *r;
    if (const auto* t = other.textKeyIndex(column)) textKey_[column] = *t;
    if (const auto* b = other.boolIndex(column)) bool_[column] = *b;
    if (const auto type = other.valueType(column)) types_[column] = *type;
}

std::optional<IndexManager> IndexManager::copyForWriting(uint64_t column, const StopCheck& stop) const {
    IndexManager copy;
    if (!copyForWriting(column, copy, stop)) return std::nullopt;
    return copy;
}

// Copies just what serializeColumnTo reads, and asks `stop` along the way because a long column
// takes time. On false, `copy` may hold part of the column and must not be written. The blocks put
// into the copy are default-constructed placeholders that cannot be searched.
bool IndexManager::copyForWriting(uint64_t column, IndexManager& copy, const StopCheck& stop) const {
    if (const auto* r = rangeIndex(column); r && !copy.range_[column].copyFrom(*r, stop)) return false;
    if (const auto* t = textKeyIndex(column); t && !copy.textKey_[column].copyFrom(*t, stop)) return false;
    if (const auto* b = boolIndex(column)) {
        BoolIndex& into = copy.bool_[column];
        into.valueCount = b->valueCount;
        if (!copyInPieces(b->trueRows, into.trueRows, stop) || !copyInPieces(b->falseRows, into.falseRows, stop))
            return false;
    }
    if (const auto type = valueType(column)) copy.types_[column] = *type;
    // Only the count of text blocks is written.
    if (const auto it = blocks_.find(column); it != blocks_.end())
        copy.blocks_[column] = std::vector<MTreeIndex>(it->second.size());
    return true;
}

// Moves the column out of `other`, which no longer has these entries afterwards; the two column
// numbers may differ. The value counts are not carried over, so patchColumn works by its stricter
// rules for columns without counts. The type comes from the argument, not from `other`.
void IndexManager::installColumnFrom(IndexManager& other, uint64_t fromColumn, uint64_t column, int32_t valueType) {
    removeStructures(column);
    auto take = [&](auto& mine, auto& theirs) {
        if (auto it = theirs.find(fromColumn); it != theirs.end()) {
            mine.insert_or_assign(column, std::move(it->second));
            theirs.erase(it);
        }
    };
    take(range_, other.range_);
    take(textKey_, other.textKey_);
    take(bool_, other.bool_);
    take(blocks_, other.blocks_);
    take(unindexed_, other.unindexed_);
    types_[column] = valueType;
    ++columnBuilds_;
}

// Null and an empty list differ: null says that the rows left out are not known, an empty list
// that there are none. patchColumn and countDeletedEntries depend on the difference.
const RowList* IndexManager::unindexedRows(uint64_t column) const {
    const auto it = unindexed_.find(column);
    return it == unindexed_.end() ? nullptr : &it->second;
}

void IndexManager::buildColumnIndex(uint64_t column, const ColumnValues& values, int32_t valueType, bool withBlocks) {
    // Only text blocks keep the values; other builds read them in place.
    if (valueType == 2 && withBlocks) {
        buildColumnIndex(column, std::make_shared<const ColumnValues>(values), valueType, true);
        return;
    }
    // A shared pointer that owns nothing and only points at the caller's values, which avoids
    // copying the whole column. It must not be kept beyond this call, and withBlocks is passed as
    // false here so that no block takes hold of it.
    buildColumnIndex(column, ValuesPtr(ValuesPtr(), &values), valueType, false);
}

void IndexManager::buildColumnIndex(uint64_t column, ValuesPtr values, int32_t valueType, bool withBlocks) {
    // Every structure of an earlier build goes, blocks included: a block left
    // from an earlier build would answer exact searches with its old rows.
    removeStructures(column);
    const ColumnValues& column_values = *values;
    if (valueType == 2 && withBlocks) {
        auto& blocks = blocks_[column];
        for (size_t begin = 0; begin < column_values.size(); begin += kBlockSize) {
            blocks.emplace_back().build(values, begin, kBlockSize, static_cast<int32_t>(begin));
        }
        if (blocks.empty()) blocks_.erase(column);
    }
    ColumnScan scan(column_values.size());
    scan.scanAll(column_values);
    // The blocks were just built above, so adoptColumn is told not to drop them.
    adoptColumn(column, valueType, scan.take(valueType), false);
}

// Replaces what the column had by what a scan found. The old entries are erased first because the
// scan may bring fewer parts than the last one, and a leftover part would go on answering with old
// rows. The values scanned must be the column's current ones, as builtClean then clears the dirty
// flag.
void IndexManager::adoptColumn(uint64_t column, int32_t valueType, ScannedColumn scanned, bool dropBlocks) {
    range_.erase(column);
    textKey_.erase(column);
    bool_.erase(column);
    unindexed_.erase(column);
    if (dropBlocks) blocks_.erase(column);
    if (scanned.range) range_.insert_or_assign(column, std::move(*scanned.range));
    if (scanned.textKey) textKey_.insert_or_assign(column, std::move(*scanned.textKey));
    if (scanned.boolean) bool_.insert_or_assign(column, std::move(*scanned.boolean));
    // What the structure does not answer for, so a search can read those rows itself.
    if (scanned.unindexed) unindexed_.insert_or_assign(column, std::move(*scanned.unindexed));
    if (scanned.counts) counts_.insert_or_assign(column, std::move(scanned.counts));
    else counts_.erase(column);
    types_[column] = valueType;
    builtClean(column);
    ++columnBuilds_;
}

// One structure answers, tried in a fixed order: booleans, text blocks, text keys, then readings.
// Blocks come before keys because a text column can have both. A column without a structure gives
// the same empty list as a value that is not found, so a caller that needs to tell them apart asks
// hasStructure() first.
RowList IndexManager::searchExact(uint64_t column, const CellValue& value) const {
    if (auto it = bool_.find(column); it != bool_.end()) return it->second.search(value);
    if (auto it = blocks_.find(column); it != blocks_.end()) {
        if (value.type() != CellType::Text) return {};
        RowList out;
        for (const MTreeIndex& block : it->second) {
            // Blocks are visited in the order of their first rows, so the answers of earlier rows
            // come first.
            const RowList rows = block.search(value.textView());
            out.insert(out.end(), rows.begin(), rows.end());
        }
        return out;
    }
    if (auto it = textKey_.find(column); it != textKey_.end()) {
        if (value.type() != CellType::Text) return {};
        return it->second.searchText(value.textView());
    }
    if (auto it = range_.find(column); it != range_.end() && !it->second.empty()) {
        return it->second.searchExact(value);
    }
    return {};
}

// Looks up a range of keys and not the texts themselves. Text blocks are not consulted, and an
// empty prefix finds nothing instead of everything.
RowList IndexManager::searchPrefix(uint64_t column, const std::string& prefix) const {
    const auto it = textKey_.find(column);
    if (it == textKey_.end() || prefix.empty()) return {};
    const auto [low, high] = ARTIndex::prefixKeyRange(prefix);
    return sortedUnique(it->second.rowsWithKeysIn(low, high));
}

// A fragment can sit anywhere in a text, so it gives no range of keys to narrow by. The result is
// every row that has a key, as candidates whose texts are still to be compared.
RowList IndexManager::searchContains(uint64_t column, const std::string& fragment) const {
    const auto it = textKey_.find(column);
    if (it == textKey_.end() || fragment.empty()) return {};
    return sortedUnique(it->second.rowsWithKeysIn(0, UINT64_MAX));
}

RowList IndexManager::searchRange(uint64_t column, const CellValue& low, const CellValue& high) const {
    const auto it = range_.find(column);
    if (it == range_.end()) return {};
    return it->second.searchRange(low, high);
}

bool IndexManager::isDirty(uint64_t column) const {
    const auto it = dirty_.find(column);
    return it != dirty_.end() && it->second;
}

// A standing is stored only where the fuzzy index and the structures differ in age. Fresh means
// the fuzzy index was built while the column was dirty and so is newer; Behind means the
// structures were built again and the fuzzy index was not.
bool IndexManager::fuzzyStands(uint64_t column, FuzzyStanding standing) const {
    const auto it = fuzzyStanding_.find(column);
    return it != fuzzyStanding_.end() && it->second == standing;
}

void IndexManager::markDirty(uint64_t column) {
    dirty_[column] = true;
    // Built before this change: it no longer holds the cells.
    if (fuzzyStands(column, FuzzyStanding::Fresh)) fuzzyStanding_.erase(column);
}

void IndexManager::setDirty(uint64_t column, bool dirty) {
    // Marking goes through markDirty so that a Fresh standing is dropped in one place only.
    if (dirty) return markDirty(column);
    dirty_[column] = false;
    // A fuzzy index built after the column's last change holds its cells.
    if (fuzzyStands(column, FuzzyStanding::Fresh)) fuzzyStanding_.erase(column);
}

void IndexManager::builtClean(uint64_t column) {
    // Called when the structures have caught up with the cells. A Fresh fuzzy index is then level
    // with them and needs no standing. If the column was dirty and its fuzzy index was not Fresh,
    // that index missed the changes and becomes Behind. If the column was already clean, a Behind
    // standing stays as it is. The old dirty flag decides between these cases, so it must be read
    // before it is cleared below.
    if (fuzzyStands(column, FuzzyStanding::Fresh)) {
        fuzzyStanding_.erase(column);
    } else if (isDirty(column) && fuzzy_.contains(column)) {
        // The changes the dirty flag told of are in the structures only.
        fuzzyStanding_[column] = FuzzyStanding::Behind;
    }
    dirty_[column] = false;
}

void IndexManager::setFuzzyIndex(uint64_t column, std::shared_ptr<FuzzyColumnIndex> index) {
    fuzzy_[column] = std::move(index);
    // A new index holds the present cells. Over a dirty column that puts it ahead of the
    // structures, which is recorded as Fresh; over a clean one both agree, and an earlier Behind
    // is dropped.
    if (isDirty(column)) {
        fuzzyStanding_[column] = FuzzyStanding::Fresh;
    } else {
        fuzzyStanding_.erase(column);
    }
}

bool IndexManager::fuzzyIndexBehind(uint64_t column) const { return fuzzyStands(column, FuzzyStanding::Behind); }

void IndexManager::removeFuzzyIndex(uint64_t column) {
    fuzzy_.erase(column);
    fuzzyStanding_.erase(column);
}

void IndexManager::clearFuzzyIndexes() {
    fuzzy_.clear();
    fuzzyStanding_.clear();
}

void IndexManager::removeColumn(uint64_t column) {
    removeStructures(column);
    removeFuzzyIndex(column);
    dirty_.erase(column);
    types_.erase(column);
}

void IndexManager::clear() {
    // Empties the fuzzy indexes as well, unlike deserialize, which carries them over.
    forEachTable([](auto& table) { table.clear(); });
}

// The one list of all per-column tables. With one store the action gets each table alone, with two
// it gets the same table of both side by side. A new per-column table has to be added here, or
// moving, deleting or clearing columns would leave its entries under the wrong column number.
template <typename Action, typename... Stores>
void IndexManager::forEachTableOf(Action&& action, Stores&... stores) {
    action(stores.range_...);
    action(stores.textKey_...);
    action(stores.bool_...);
    action(stores.blocks_...);
    action(stores.fuzzy_...);
    action(stores.fuzzyStanding_...);
    action(stores.dirty_...);
    action(stores.types_...);
    action(stores.unindexed_...);
    action(stores.counts_...);
}

template <typename Action>
void IndexManager::forEachTable(Action&& action) {
    forEachTableOf(action, *this);
}

template <typename Action>
void IndexManager::forEachTableWith(IndexManager& other, Action&& action) {
    forEachTableOf(action, *this, other);
}

// Sorted, so that a payload does not depend on the order of the table. The result is a copy, which
// lets callers change the tables while they walk it.
std::vector<uint64_t> IndexManager::recordedColumns() const {
    std::vector<uint64_t> columns;
    columns.reserve(types_.size());
    for (const auto& [column, type] : types_) columns.push_back(column);
    std::sort(columns.begin(), columns.end());
    return columns;
}

Bytes IndexManager::serialize() const {
    Bytes out;
    // The writers send pieces to offsets that need not ascend, as a range index fills its readings
    // and rows in turn. The buffer grows to the furthest end seen, and a later piece may fill a
    // gap before it.
    const ByteSink sink = [&](uint64_t offset, const uint8_t* data, size_t size) {
        if (out.size() < offset + size) out.resize(offset + size);
        std::copy(data, data + size, out.begin() + static_cast<ptrdiff_t>(offset));
    };
    const std::vector<uint64_t> columns = recordedColumns();
    uint64_t offset = serializeHeaderTo(static_cast<uint32_t>(columns.size()), sink);
    for (uint64_t column : columns) offset = serializeColumnTo(column, types_.at(column), sink, offset);
    return out;
}

uint64_t IndexManager::serializeHeaderTo(uint32_t count, const ByteSink& sink) {
    // One byte of version and four of count make the five bytes returned, which is where the first
    // column record starts.
    SinkWriter out(sink, 0);
    out.putBig<uint8_t>(kPayloadVersion);
    out.putBig<uint32_t>(count);
    out.flush();
    return 5;
}

uint64_t IndexManager::serializeColumnTo(uint64_t column, int32_t type, const ByteSink& sink, uint64_t offset,
                                         const StopCheck& stop) const {
    // A record starts with four bytes of column and one of type, followed by one byte of kind. A
    // structure adds four bytes of length, so its bytes start at offset + 10; a block count makes
    // the record 8 bytes long and no structure makes it 6.
    SinkWriter out(sink, offset);
    out.putBig<uint32_t>(static_cast<uint32_t>(column));
    out.putBig<uint8_t>(static_cast<uint8_t>(type));
    // A structure goes after its kind and length, at its own offset.
    auto putStructure = [&](uint8_t kind, const auto& structure) -> uint64_t {
        // The length and the returned offset come from serializedSize(), not from what was
        // written. They are the same when `stop` cuts the structure short, so a caller that passes
        // one has to ask it again before it uses the bytes.
        const uint64_t size = structure.serializedSize();
        out.putBig<uint8_t>(kind);
        out.putBig<uint32_t>(static_cast<uint32_t>(size));
        out.flush();
        const uint64_t start = offset + 10;
        structure.serializeTo([&](uint64_t at, const uint8_t* data, size_t length) { sink(start + at, data, length); },
                              stop);
        return start + size;
    };
    // Keys win when a text column has both keys and blocks. The structure must also fit the type
    // given, or the record is written without one.
    if (type == 2 && textKey_.contains(column)) return putStructure(kKindTextKey, textKey_.at(column));
    if (isRangeType(type) && range_.contains(column)) return putStructure(kKindRange, range_.at(column));
    if (type == 2 && blocks_.contains(column) && !blocks_.at(column).empty()) {
        // Blocks are not written: the count alone says the column had them.
        out.putBig<uint8_t>(kKindTextBlocks);
        out.putBig<uint16_t>(static_cast<uint16_t>(std::min<size_t>(blocks_.at(column).size(), 0xFFFF)));
        out.flush();
        return offset + 8;
    }
    if (type == 4 && bool_.contains(column)) return putStructure(kKindBool, bool_.at(column));
    out.putBig<uint8_t>(kKindNone);
    out.flush();
    return offset + 6;
}

namespace {

// The rows of one column's stored structures, told apart from a row past the
// table's or a row named twice.
class RowTally {
public:
    // With a known table size one flag per row finds a fault as soon as it is added. Without one
    // there is no limit to check or to size the flags by, so the rows are collected and fault()
    // looks for duplicates.
    explicit RowTally(uint64_t tableRows) : tableRows_(tableRows) {
        if (known()) seen_.assign(tableRows, false);
    }
    void add(uint64_t row) {
        // The first fault is kept and later rows are ignored, so the message names the row where
        // the trouble began.
        if (!fault_.empty()) return;
        if (!known()) return rows_.push_back(row);
        if (row >= tableRows_) {
            fault_ = "row " + std::to_string(row) + " past the table's " + std::to_string(tableRows_) + " rows";
        } else if (seen_[row]) {
            fault_ = twice(row);
        } else {
            seen_[row] = true;
        }
    }
    std::string fault() {
        if (fault_.empty() && !known()) {
            // Equal rows become neighbours once sorted, which finds a duplicate without a set.
            std::sort(rows_.begin(), rows_.end());
            if (const auto it = std::adjacent_find(rows_.begin(), rows_.end()); it != rows_.end()) fault_ = twice(*it);
        }
        return fault_;
    }

private:
    bool known() const { return tableRows_ != IndexManager::kAnyRowCount; }
    static std::string twice(uint64_t row) { return "row " + std::to_string(row) + " named twice"; }

    uint64_t tableRows_;
    std::vector<bool> seen_;
    RowList rows_;
    std::string fault_;
};

// Why the structures of one column (any of them null) cannot serve a table
// of `tableRows` rows: a row past the table or a row named twice; empty
// when they can.
std::string rowsFault(const RangeIndex* range, const ARTIndex* textKey, const BoolIndex* boolean, uint64_t tableRows) {
    RowTally rows(tableRows);
    const auto addEntry = [&rows](uint64_t, uint64_t row) { rows.add(row); };
    if (range) range->entries().forEach(addEntry);
    if (textKey) textKey->entries().forEach(addEntry);
    if (boolean) {
        for (uint64_t row : boolean->trueRows) rows.add(row);
        for (uint64_t row : boolean->falseRows) rows.add(row);
    }
    return rows.fault();
}

void logRefusedColumn(uint64_t column, const std::string& fault) {
    std::printf("[WARNING] Stored index of column %llu not taken (%s): the column is rebuilt from its cells\n",
                static_cast<unsigned long long>(column), fault.c_str());
}

}  // namespace

std::string storedStructuresFault(int32_t type, const StoredColumnStructures& stored, uint64_t tableRows) {
    // The cheap checks on records, structures and types come before the walk over all rows. A
    // range index of type 5 stored for a column of type 3 gives "a range index of type 5 for a
    // column of type 3".
    if (stored.records > 1) return std::to_string(stored.records) + " records name the column";
    const int structures = int{stored.range.has_value()} + int{stored.textKey.has_value()} +
                           int{stored.boolean.has_value()} + int{stored.blocks};
    if (structures > 1) return std::to_string(structures) + " structures for the column";
    const std::string ofType = " for a column of type " + std::to_string(type);
    // An empty range index (the older eight-byte form among them) is left to
    // the reader, which rebuilds its column.
    if (stored.range && !(isRangeType(type) && (stored.range->empty() || stored.range->valueType == type)))
        return "a range index of type " + std::to_string(stored.range->valueType) + ofType;
    if (stored.textKey && type != 2) return "a text key index" + ofType;
    if (stored.blocks && type != 2) return "text blocks" + ofType;
    if (stored.boolean && type != 4) return "a boolean index" + ofType;
    return rowsFault(stored.range ? &*stored.range : nullptr, stored.textKey ? &*stored.textKey : nullptr,
                     stored.boolean ? &*stored.boolean : nullptr, tableRows);
}

void IndexManager::deserialize(const Bytes& bytes, uint64_t tableRows) {
    // Payloads too short for the header, or of another version, return here with the store
    // unchanged. Past the header, a record cut short ends the reading, and the columns read until
    // then are still checked and taken.
    const size_t size = bytes.size();
    debugLine("IndexManager.deserialize called with " + std::to_string(size) + " bytes");
    if (size < 5) {
        debugLine("Not enough data for header (" + std::to_string(size) + " < 5)");
        return;
    }
    BigEndianReader in(bytes);
    const uint8_t version = in.read<uint8_t>();
    debugLine("Version: " + std::to_string(version));
    if (version != kPayloadVersion) {
        debugLine("Unsupported version: " + std::to_string(version));
        return;
    }
    const uint32_t count = in.read<uint32_t>();
    debugLine("Column count: " + std::to_string(count));

    // The payload replaces the whole store; only the fuzzy indexes, which the
    // payload never holds, stay. A payload refused part-way leaves the store
    // as it was.
    auto readColumns = [&] {
        range_.clear();
        textKey_.clear();
        bool_.clear();
        blocks_.clear();
        dirty_.clear();
        types_.clear();
        unindexed_.clear();

        // Each column's records, taken once all are read and checked.
        std::map<uint64_t, StoredColumnStructures> stored;
        for (uint32_t i = 0; i < count && in.remaining() > 0; ++i) {
            debugLine("Deserializing column index " + std::to_string(i + 1) + " of " + std::to_string(count));
            const size_t start = in.position();
            if (!in.fits(4)) {
                debugLine("Not enough data for column number at offset " + std::to_string(start));
                break;
            }
            const uint64_t column = in.read<uint32_t>();
            debugLine("Column number: " + std::to_string(column));
            if (!in.fits(1)) {
                debugLine("Not enough data for column type at offset " + std::to_string(start + 4));
                break;
            }
            const int32_t type = in.read<uint8_t>();
            debugLine("Column type from index: " + std::to_string(type));
            // The first record of a column sets its type. A further one is read all the same and
            // counted in held.records, and that count makes storedStructuresFault refuse the
            // column.
            if (auto it = types_.find(column); it != types_.end()) {
                debugLine("Column type actual: " + std::to_string(it->second));
            } else {
                types_[column] = type;
            }
            if (!in.fits(1)) {
                debugLine("Not enough data for index type at offset " + std::to_string(start + 5));
                break;
            }
            const uint8_t kind = in.read<uint8_t>();
            debugLine("Index type: " + std::to_string(kind));
            StoredColumnStructures& held = stored[column];
            ++held.records;

            if (kind == kKindRange || kind == kKindTextKey || kind == kKindBool) {
                const char* name = kind == kKindRange ? "RangeIndex" : kind == kKindBool ? "BoolIndex" : "ARTIndex";
                if (!in.fits(4)) {
                    debugLine(std::string("Not enough data for ") + name + " length");
                    break;
                }
                const uint32_t length = in.read<uint32_t>();
                debugLine(std::string(name) + " data length: " + std::to_string(length) + " bytes");
                if (!in.fits(length)) {
                    debugLine(std::string("Not enough data for ") + name + " content (need " + std::to_string(length) +
                              ", have " + std::to_string(in.remaining()) + ")");
                    break;
                }
                const uint8_t* form = in.here();
                // The reader moves on by the stated length before the structure is read from its
                // own bytes, so a structure that uses fewer of them does not throw off the records
                // after it.
                in.skip(length);
                if (kind == kKindRange) {
                    RangeIndex index;
                    index.deserialize(form, length);
                    debugLine("Loaded RangeIndex for column " + std::to_string(column) + " with " +
                              std::to_string(index.size()) + " values");
                    held.range = std::move(index);
                } else if (kind == kKindBool) {
                    BoolIndex index;
                    index.deserialize(form, length);
                    debugLine("Loaded BoolIndex for column " + std::to_string(column));
                    held.boolean = std::move(index);
                } else {
                    ARTIndex index;
                    index.deserialize(form, length);
                    held.textKey = std::move(index);
                }
            } else if (kind == kKindTextBlocks) {
                if (!in.fits(2)) break;
                // The number of blocks is read only to move past it; that the record exists is
                // what matters.
                in.read<uint16_t>();
                held.blocks = true;
            } else if (kind == kKindNone) {
                debugLine("No index data for column " + std::to_string(column));
            }
        }

        // A record that disagrees with another of its column, with the
        // column's type or with the table leaves the column to be rebuilt
        // from its cells: no column holds two structures, whose upkeep would
        // then write one record twice, nor a row the table does not have.
        for (auto& [column, held] : stored) {
            const std::string fault = storedStructuresFault(types_.at(column), held, tableRows);
            if (!fault.empty()) {
                logRefusedColumn(column, fault);
                dirty_[column] = true;
                continue;
            }
            if (held.range) range_[column] = std::move(*held.range);
            if (held.textKey) textKey_[column] = std::move(*held.textKey);
            if (held.boolean) bool_[column] = std::move(*held.boolean);
            // Blocks hold no bytes of their own: the column is rebuilt.
            if (held.blocks) dirty_[column] = true;
        }

        const std::vector<uint64_t> columns = recordedColumns();
        debugLine("Deserialization complete. Loaded indexes for " + std::to_string(columns.size()) + " columns");
        for (uint64_t column : columns) debugLine("  Column " + std::to_string(column) + ": " + std::to_string(types_[column]));

        // A range index without values (the older eight-byte form, or a build
        // over no values) answers nothing: the column is rebuilt instead.
        for (uint64_t column : columns) {
            const int32_t type = types_[column];
            const auto it = range_.find(column);
            if (!isRangeType(type) || it == range_.end()) continue;
            const std::string head = "RangeIndex for column " + std::to_string(column) + " (" + std::to_string(type) + ")";
            if (!it->second.empty()) {
                debugLine(head + " loaded with " + std::to_string(it->second.size()) + " values");
                continue;
            }
            debugLine(head + " has no data (old format), marking as dirty");
            dirty_[column] = true;
            range_.erase(it);
        }
    };
    // The old store is set aside whole, which gives the handler below everything it needs to undo
    // a refused payload.
    IndexManager before = std::move(*this);
    // Copied and not moved: if reading throws, `before` is moved back and must still have its
    // fuzzy indexes. The entries are shared pointers, so the copy is cheap.
    fuzzy_ = before.fuzzy_;
    try {
        readColumns();
    } catch (...) {
        *this = std::move(before);
        throw;
    }
    // The fuzzy indexes stay as current as they were: one that did not hold
    // its column's cells is behind them, whatever the payload says of the column.
    fuzzyStanding_.clear();
    for (const auto& [column, index] : fuzzy_) {
        // A fuzzy index was current if it was Fresh, or if its column was clean and the index not
        // Behind. A dirty column without a standing had changed since its fuzzy index was built,
        // so that index becomes Behind here.
        const bool current = before.fuzzyStands(column, FuzzyStanding::Fresh) ||
                             (!before.isDirty(column) && !before.fuzzyIndexBehind(column));
        if (!current) fuzzyStanding_[column] = FuzzyStanding::Behind;
    }
}

// Drops the structures that name a row outside the table or a row twice, and returns their columns
// for rebuilding. The types stay recorded, so the columns remain known. Columns that have text
// blocks alone pass, as rowsFault is not given the blocks.
std::vector<uint64_t> IndexManager::refuseRowsPast(uint64_t tableRows) {
    std::vector<uint64_t> refused;
    for (uint64_t column : recordedColumns()) {
        const std::string fault = rowsFault(rangeIndex(column), textKeyIndex(column), boolIndex(column), tableRows);
        if (fault.empty()) continue;
        logRefusedColumn(column, fault);
        removeStructures(column);
        markDirty(column);
        refused.push_back(column);
    }
    return refused;
}

void IndexManager::moveColumn(uint64_t from, uint64_t to) {
    // All tables change in one call, so a column's structures, type, flags and counts stay under
    // the same number.
    forEachTable([&](auto& table) { moveColumnEntry(table, from, to); });
}

void IndexManager::swapColumns(uint64_t a, uint64_t b) {
    forEachTable([&](auto& table) { swapColumnEntries(table, a, b); });
}

void IndexManager::insertColumns(uint64_t at, uint64_t count) {
    forEachTable([&](auto& table) { insertColumnEntries(table, at, count); });
}

void IndexManager::deleteColumns(uint64_t at, uint64_t count, IndexManager* taken) {
    // With `taken`, the removed columns' entries are handed to the same tables of that manager,
    // and placeColumns can later bring them back from there. Without it they are dropped.
    if (taken) {
        forEachTableWith(*taken, [&](auto& table, auto& into) { deleteColumnEntries(table, at, count, &into); });
    } else {
        forEachTable([&](auto& table) { deleteColumnEntries(table, at, count, nullptr); });
    }
}

void IndexManager::placeColumns(uint64_t at, IndexManager&& taken) {
    forEachTableWith(taken, [&](auto& table, auto& from) { placeColumnEntries(table, at, std::move(from)); });
}

std::optional<int32_t> IndexManager::valueType(uint64_t column) const {
    const auto it = types_.find(column);
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

// Looks at the searchable structures only: a column may have a recorded type, a fuzzy index or a
// dirty flag and still give false.
bool IndexManager::hasStructure(uint64_t column) const {
    return range_.contains(column) || textKey_.contains(column) || bool_.contains(column) || blocks_.contains(column);
}

const RangeIndex* IndexManager::rangeIndex(uint64_t column) const {
    const auto it = range_.find(column);
    return it == range_.end() ? nullptr : &it->second;
}

const ARTIndex* IndexManager::textKeyIndex(uint64_t column) const {
    const auto it = textKey_.find(column);
    return it == textKey_.end() ? nullptr : &it->second;
}

const BoolIndex* IndexManager::boolIndex(uint64_t column) const {
    const auto it = bool_.find(column);
    return it == bool_.end() ? nullptr : &it->second;
}

const std::vector<MTreeIndex>* IndexManager::textBlocks(uint64_t column) const {
    const auto it = blocks_.find(column);
    return it == blocks_.end() ? nullptr : &it->second;
}

size_t IndexManager::textBlockCount(uint64_t column) const {
    const auto* blocks = textBlocks(column);
    return blocks ? blocks->size() : 0;
}

// Covers the searchable structures only. The rows left out are added by residentBytes(), and a
// fuzzy index is counted in neither.
uint64_t IndexManager::memoryUsage(uint64_t column) const {
    uint64_t bytes = 0;
    if (const auto* r = rangeIndex(column)) bytes += r->memoryUsage();
    if (const auto* t = textKeyIndex(column)) bytes += t->memoryUsage();
    if (const auto* b = boolIndex(column)) bytes += b->memoryUsage();
    if (const auto* blocks = textBlocks(column)) {
        for (const auto& block : *blocks) bytes += block.memoryUsage();
    }
    return bytes;
}

// One entry for each structure, so a text column with both keys and blocks appears twice. The
// kinds are 1 range, 2 text keys, 3 boolean, 4 blocks and 5 fuzzy; these numbers differ from the
// payload's. A fuzzy entry has zero sizes and hands over the index itself, so a caller can ask it
// for them.
std::vector<IndexFootprint> IndexManager::footprints() const {
    std::vector<IndexFootprint> out;
    for (const auto& [column, index] : range_) out.push_back({column, 1, index.memoryUsage(), index.size(), nullptr});
    for (const auto& [column, index] : textKey_) out.push_back({column, 2, index.memoryUsage(), index.size(), nullptr});
    for (const auto& [column, index] : bool_) out.push_back({column, 3, index.memoryUsage(), index.rowCount(), nullptr});
    for (const auto& [column, blocks] : blocks_) {
        IndexFootprint entry{column, 4, 0, 0, nullptr};
        for (const auto& block : blocks) {
            entry.bytes += block.memoryUsage();
            entry.entries += static_cast<uint64_t>(block.entryCount());
        }
        out.push_back(entry);
    }
    for (const auto& [column, index] : fuzzy_) out.push_back({column, 5, 0, 0, index});
    std::sort(out.begin(), out.end(), [](const IndexFootprint& a, const IndexFootprint& b) {
        return a.column != b.column ? a.column < b.column : a.kind < b.kind;
    });
    return out;
}

uint64_t IndexManager::residentBytes() const {
    // Uses the capacity and not the size, because a list that has shrunk keeps its memory.
    auto rowBytes = [](const RowList& rows) { return sizeof(uint64_t) * rows.capacity(); };
    uint64_t bytes = 0;
    for (const auto& [column, index] : range_) bytes += index.residentBytes();
    for (const auto& [column, index] : textKey_) bytes += index.residentBytes();
    for (const auto& [column, index] : bool_) bytes += rowBytes(index.trueRows) + rowBytes(index.falseRows);
    for (const auto& [column, rows] : unindexed_) bytes += rowBytes(rows);
    for (const auto& [column, blocks] : blocks_) {
        for (const auto& block : blocks) bytes += block.memoryUsage();
    }
    return bytes;
}

// The caller shares ownership, so the index it got stays alive when the manager replaces or drops
// its own entry.
std::shared_ptr<FuzzyColumnIndex> IndexManager::fuzzyIndex(uint64_t column) const {
    const auto it = fuzzy_.find(column);
    return it == fuzzy_.end() ? nullptr : it->second;
}

// ---- patching a column ----

namespace {

// The hint under which a build detects a column's kind from its values.
constexpr int32_t kDetectedKindHint = 4;

// What a build of a column of `kind` keeps for one value: its key in the
// column's structure, and whether its row is among those the structure
// leaves to a read of the column (as ColumnScan gathers and takes them).
struct PatchEntry {
    std::optional<uint64_t> key;
    bool unindexed = false;
};

PatchEntry patchEntry(const CellValue& value, int32_t kind) {
    // An empty cell gives neither a key nor a row left out, and so does an empty text in a text
    // column. In a number column 2.5 gives a key, a text only a row left out, and an infinite
    // number both. An impossible date has no reading and is left out. These answers must match
    // what a full build does, or a patched column would answer differently from a rebuilt one.
    PatchEntry entry;
    const CellType type = value.type();
    if (type == CellType::Empty) return entry;
    if (type == CellType::Text) {
        const std::string_view text = value.textView();
        if (kind == 2) {
            if (!text.empty()) entry.key = textKey(text);
        } else {
            entry.unindexed = true;
        }
        return entry;
    }
    if (type == CellType::Boolean) {
        if (kind == 4) entry.key = value.asBoolean() ? 1 : 0;
        else entry.unindexed = true;
        return entry;
    }
    const int32_t code = static_cast<int32_t>(type);
    const bool numberLike = code == 3 || code == 5 || code == 6 || code == 7;
    const auto reading = numberLike ? searchReading(value) : std::nullopt;
    if (reading && code == kind) {
        entry.key = RangeIndex::orderKey(*reading);
        entry.unindexed = !std::isfinite(*reading);
    } else {
        entry.unindexed = true;
    }
    return entry;
}

// Whether counts choose a column's kind from its first values (the branch of
// chooseValueKind for columns of mostly texts).
bool choosesFromLeadingValues(const ValueKindCounts& counts) {
    // The text count must pass half of the filled cells, and no date-like count may: with 10
    // filled cells it takes 6 texts, with 5 it takes 3, as the half is cut to a whole number.
    if (counts.rows == 0 || counts.nonEmpty == 0) return false;
    const uint64_t half = counts.nonEmpty / 2;
    return counts.date <= half && counts.time <= half && counts.dateTime <= half && counts.text > half;
}

// Whether new counts choose the same kind as the old ones under detection.
// While the first values are the same for both, two columns of mostly texts
// choose alike without asking the detector.
bool sameKindChoice(const ValueKindCounts& before, const ValueKindCounts& after, bool leadingChanged) {
    const bool leadingBefore = choosesFromLeadingValues(before);
    if (leadingBefore != choosesFromLeadingValues(after)) return false;
    if (leadingBefore && !leadingChanged) return true;
    return chooseValueKind(before, kDetectedKindHint) == chooseValueKind(after, kDetectedKindHint);
}

// Whether a value is one a column of `kind` indexes as its own (or empty).
bool ofKind(const CellValue& value, int32_t kind) {
    // Stricter than having a key: an infinite number has one but is also left out, so it does not
    // count. An empty text has neither and fails as well, while an empty cell passes.
    const PatchEntry entry = patchEntry(value, kind);
    if (entry.unindexed) return false;
    return entry.key.has_value() || value.type() == CellType::Empty;
}

}  // namespace

void BoolIndex::patchRow(uint64_t row, std::optional<bool> value) {
    // The row is first taken out of both lists, since its old value is not known here; that also
    // makes a repeated call harmless. Without a value it stays in neither. The lists must ascend
    // for the binary searches, and the insertion keeps them so.
    for (RowList* rows : {&trueRows, &falseRows}) {
        auto at = std::lower_bound(rows->begin(), rows->end(), row);
        if (at != rows->end() && *at == row) rows->erase(at);
    }
    if (value) {
        RowList& rows = *value ? trueRows : falseRows;
        rows.insert(std::lower_bound(rows.begin(), rows.end(), row), row);
    }
    // The count only grows: patching row 7 of 3 values makes it 8, and emptying the last row does
    // not shorten it.
    valueCount = static_cast<uint32_t>(std::max<uint64_t>(valueCount, row + 1));
}

namespace {

// Rows (ascending, distinct) each kept in or left out of an ascending row
// list, in one pass over it.
void patchRowList(RowList& list, const std::vector<std::pair<uint64_t, bool>>& rows) {
    if (rows.empty()) return;
    RowList out;
    out.reserve(list.size() + rows.size());
    // With the list 2, 5, 9 and the changes 5 out and 7 in: 2 is copied, 5 is skipped, 7 is added,
    // and the rest, 9, is copied at the end, which gives 2, 7, 9. A row that is already listed and
    // stays listed is skipped and then added once, so it is not doubled.
    auto kept = list.begin();
    for (const auto& [row, listed] : rows) {
        while (kept != list.end() && *kept < row) out.push_back(*kept++);
        if (kept != list.end() && *kept == row) ++kept;
        if (listed) out.push_back(row);
    }
    out.insert(out.end(), kept, list.end());
    list = std::move(out);
}

}  // namespace

void BoolIndex::patchRows(const std::vector<std::pair<uint64_t, std::optional<bool>>>& rows) {
    if (rows.empty()) return;
    // Each row goes into both change lists, marked in for at most one of them. That is how a row
    // that turned from true to false leaves the true list, and how an emptied one leaves both.
    std::vector<std::pair<uint64_t, bool>> trues, falses;
    trues.reserve(rows.size());
    falses.reserve(rows.size());
    for (const auto& [row, value] : rows) {
        trues.emplace_back(row, value && *value);
        falses.emplace_back(row, value && !*value);
    }
    patchRowList(trueRows, trues);
    patchRowList(falseRows, falses);
    // Relies on the rows ascending, so that the last one is the highest.
    valueCount = static_cast<uint32_t>(std::max<uint64_t>(valueCount, rows.back().first + 1));
}

namespace {

// What changes of a column's cells did to the counts its kind was chosen
// from: the values they took away and put, and the changes of the first
// rows, which the choice may read.
struct CountChanges {
    ValueKindCounts removed;
    ValueKindCounts added;
    std::vector<CellChange> leading;
    // One past the last row changed.
    uint64_t rows = 0;

    void add(const CellChange& change) { add(change.row, change.before, change.after); }
    void add(uint64_t row, const CellValue& before, const CellValue& after) {
        removed.add(before);
        added.add(after);
        // Only these first rows are kept as whole changes, because the choice of kind reads their
        // values and not just their number; for later rows the counts are enough.
        if (row < ValueKindCounts::kLeadingValues) leading.push_back({row, before, after});
        rows = std::max(rows, row + 1);
    }
    // The counts of `one` change taken `times` times.
    void addTimes(const CountChanges& one, uint64_t times) {
        // Multiplies the counts of one change, so 1000 rows with the same change cost one
        // addition. The first rows and the last row changed are not carried over; the caller has
        // to record those for the actual rows.
        for (auto [into, from] : {std::pair(&removed, &one.removed), std::pair(&added, &one.added)}) {
            ValueKindCounts scaled = *from;
            for (uint64_t* count : {&scaled.nonEmpty, &scaled.text, &scaled.number, &scaled.boolean, &scaled.date,
                                    &scaled.time, &scaled.dateTime})
                *count *= times;
            into->addCounts(scaled);
        }
    }
    void add(CountChanges&& other) {
        removed.addCounts(other.removed);
        added.addCounts(other.added);
        leading.insert(leading.end(), std::make_move_iterator(other.leading.begin()),
                       std::make_move_iterator(other.leading.end()));
        rows = std::max(rows, other.rows);
    }
};

// The counts after the changes, when a build over the changed values
// would choose the column's kind as one over the values before did;
// nothing otherwise.
std::optional<ValueKindCounts> countsAfter(const ValueKindCounts& counts, CountChanges& changes) {
    // Works on a copy, so a refusal leaves the column's counts as they were. The leading changes
    // are put in order in place; the sort is stable because among changes of one row the later one
    // must be applied last.
    ValueKindCounts updated = counts;
    // The first values: only for a value of the same kind, or one written
    // into an empty row (a row just inserted, or put back by an undo), the
    // choice checked with the new one; the last change of a row holds.
    std::stable_sort(changes.leading.begin(), changes.leading.end(),
                     [](const CellChange& a, const CellChange& b) { return a.row < b.row; });
    for (const CellChange& change : changes.leading) {
        const bool sameKind = change.before.type() == change.after.type() || change.before.isEmpty();
        // A first row beyond the stored ones has no place to go, and a value replaced by one of
        // another type could turn the choice. Both are left to a full build.
        if (change.row >= updated.leading.size() || !sameKind) return std::nullopt;
        updated.leading[change.row] = change.after;
    }
    updated.removeCounts(changes.removed);
    updated.addCounts(changes.added);
    updated.rows = std::max(updated.rows, changes.rows);
    // A column left without any value gives a build nothing to choose by, so it is refused as
    // well.
    if (!sameKindChoice(counts, updated, !changes.leading.empty()) || updated.nonEmpty == 0) return std::nullopt;
    return updated;
}

}  // namespace

// Applies a few cell changes in place and gives false when a full build is needed. All checks come
// before the first write, so a refusal leaves the structures, counts and fuzzy index untouched.
// The dirty flag is not changed in either case. The before values must be what the column held,
// since the counts and the fuzzy index subtract them.
bool IndexManager::patchColumn(uint64_t column, const std::vector<CellChange>& changes) {
    const auto kind = valueType(column);
    if (!kind || blocks_.contains(column)) return false;
    RangeIndex* range = nullptr;
    ARTIndex* textKey = nullptr;
    BoolIndex* boolean = nullptr;
    uint64_t held = 0;
    if (*kind == 2) {
        if (auto it = textKey_.find(column); it != textKey_.end()) textKey = &it->second, held = textKey->size();
    } else if (*kind == 4) {
        if (auto it = bool_.find(column); it != bool_.end()) boolean = &it->second, held = boolean->rowCount();
    } else if (auto it = range_.find(column); it != range_.end()) {
        range = &it->second, held = range->size();
    }
    if (!range && !textKey && !boolean) return false;
    RowList* others = nullptr;
    if (auto it = unindexed_.find(column); it != unindexed_.end()) others = &it->second;
    // Rows of other kinds must be known to be kept (a boolean column keeps none).
    if (!others && *kind != 4) return false;

    // A build chooses the kind from the counts of each kind of value and from
    // the first rows: the changes must leave that choice as it was.
    std::shared_ptr<const ValueKindCounts> counts;
    if (auto it = counts_.find(column); it != counts_.end()) counts = it->second;
    std::optional<ValueKindCounts> updated;
    if (counts) {
        CountChanges counted;
        for (const CellChange& change : changes) counted.add(change);
        updated = countsAfter(*counts, counted);
        if (!updated) return false;
    } else {
        // Without counts only values of the column's own kind may come and
        // go, and none of the first rows, which the choice may read.
        int64_t net = 0;
        for (const CellChange& change : changes) {
            if (change.row < ValueKindCounts::kLeadingValues || !ofKind(change.before, *kind) ||
                !ofKind(change.after, *kind))
                return false;
            // Filling an empty cell adds one and emptying a filled one takes one away; a replaced
            // value leaves the balance alone.
            net += (change.after.isEmpty() ? 0 : 1) - (change.before.isEmpty() ? 0 : 1);
        }
        // With an even balance the counts that decide the kind do not move. Otherwise the column
        // must hold nothing but its own kind and keep at least one entry: one entry held and a
        // balance of -1 leaves 0 and is refused. The boolean test comes first because `others` may
        // be null for such a column.
        if (net != 0 && (*kind == 4 || !others->empty() || static_cast<int64_t>(held) + net <= 0)) return false;
    }

    // Every change in order, the last of a row holding; the row lists take
    // them in one pass each, whatever their number.
    std::vector<size_t> order(changes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return changes[a].row < changes[b].row; });
    std::vector<SortedKeyRows::RowChange> keyed;
    std::vector<std::pair<uint64_t, std::optional<bool>>> flags;
    std::vector<std::pair<uint64_t, bool>> otherRows;
    for (size_t k = 0; k < order.size(); ++k) {
        const CellChange& change = changes[order[k]];
        if (k + 1 < order.size() && changes[order[k + 1]].row == change.row) continue;
        const PatchEntry entry = patchEntry(change.after, *kind);
        if (boolean) {
            // Key 1 means true and 0 false; a cell without a key is in neither list.
            flags.emplace_back(change.row, entry.key ? std::optional<bool>(*entry.key == 1) : std::nullopt);
        } else {
            // The middle field says whether the row has a key afterwards. When it has none, the 0
            // is only a filler and not a key to store.
            keyed.push_back({change.row, entry.key.has_value(), entry.key.value_or(0)});
        }
        if (others) otherRows.emplace_back(change.row, entry.unindexed);
    }
    if (boolean) boolean->patchRows(flags);
    if (others) patchRowList(*others, otherRows);
    if (textKey) textKey->patch(std::move(keyed));
    if (range) range->patch(std::move(keyed));
    if (updated) counts_[column] = std::make_shared<const ValueKindCounts>(std::move(*updated));
    if (auto fuzzy = fuzzyIndex(column)) {
        // Here all changes are passed on in their given order, not just the last of each row: each
        // step names the value it replaces, and leaving one out would break that chain.
        for (const CellChange& change : changes) fuzzy->replaceRow(change.row, change.before, change.after);
    }
    return true;
}

// The form for large changes, read in runs that may go side by side. It is stricter than the other
// one: boolean columns, and columns without counts or without a list of rows left out, are refused
// at once.
bool IndexManager::patchColumn(uint64_t column, const ColumnChanges& changes) {
    const auto kind = valueType(column);
    if (!kind || *kind == 4 || blocks_.contains(column)) return false;
    ARTIndex* textKey = nullptr;
    RangeIndex* range = nullptr;
    if (auto it = textKey_.find(column); *kind == 2 && it != textKey_.end()) textKey = &it->second;
    if (auto it = range_.find(column); *kind != 2 && it != range_.end()) range = &it->second;
    const auto others = unindexed_.find(column);
    const auto counts = counts_.find(column);
    if ((!textKey && !range) || others == unindexed_.end() || counts == counts_.end()) return false;

    // Each run of rows gives its keys, its rows of other kinds and what it
    // changed of the counts; what a value gives, and its counts, are worked
    // out once for each id the changes give it.
    struct Given {
        PatchEntry after;
        bool wasUnindexed = false;
        CountChanges counted;
        uint64_t uses = 0;
    };
    // Guards `counted` and `otherRows`, the two results the runs share. Everything else a run
    // gathers is its own until it ends.
    std::mutex merging;
    CountChanges counted;
    std::vector<std::pair<uint64_t, bool>> otherRows;
    // The fuzzy index's rows take their new texts in the same pass: the
    // step's record is read once for both. They are exact whatever the
    // counts below decide, so a refused patch leaves them right too.
    static_assert(FuzzyColumnIndex::kNoId == ColumnChanges::kNoId);
    std::optional<FuzzyColumnIndex::Batch> fuzzyRows;
    if (auto fuzzy = fuzzyIndex(column)) fuzzyRows.emplace(*fuzzy);
    const auto readRun = [&](uint64_t first, uint64_t end,
                             const std::function<void(const SortedKeyRows::RowChange&)>& take, auto&& alsoTake) {
        CountChanges runCounted;
        std::vector<std::pair<uint64_t, bool>> runOthers;
        std::vector<std::optional<Given>> byId;
        changes.forEachIn(first, end, [&](uint64_t row, uint32_t id, const CellValue& before, const CellValue& after) {
            alsoTake(row, id, after);
            std::optional<Given> fresh;
            std::optional<Given>* known = &fresh;
            if (id != ColumnChanges::kNoId) {
                // Ids are used as positions, so the table grows to the highest id met in this run.
                // All rows of one id must have the same value before and the same value after,
                // since only the first of them is looked at.
                if (id >= byId.size()) byId.resize(size_t{id} + 1);
                known = &byId[id];
            }
            // Row 0 stands in for the row here, as the result serves all rows of the id. The
            // leading entry it creates is therefore dropped, and the real rows record theirs
            // below.
            if (!*known) {
                known->emplace(Given{patchEntry(after, *kind), patchEntry(before, *kind).unindexed, {}, 0});
                (*known)->counted.add(0, before, after);
                (*known)->counted.leading.clear();
            }
            Given& given = **known;
            ++given.uses;
            if (row < ValueKindCounts::kLeadingValues) runCounted.leading.push_back({row, before, after});
            runCounted.rows = std::max(runCounted.rows, row + 1);
            take({row, given.after.key.has_value(), given.after.key.value_or(0)});
            // A row that was not left out before and is not now needs no entry, which keeps the
            // list short when a column's values are nearly all of its own kind.
            if (given.after.unindexed || given.wasUnindexed) runOthers.emplace_back(row, given.after.unindexed);
            // A value without an id is counted on the spot, as nothing keeps it after this row.
            // Values with an id are counted once at the end of the run, times their uses.
            if (known == &fresh) runCounted.addTimes(given.counted, 1);
        });
        for (const std::optional<Given>& given : byId)
            if (given) runCounted.addTimes(given->counted, given->uses);
        // Taken once for each run and not for each row, so runs wait for each other only while
        // they merge.
        std::lock_guard lock(merging);
        counted.add(std::move(runCounted));
        otherRows.insert(otherRows.end(), runOthers.begin(), runOthers.end());
    };
    const auto changesIn = [&](uint64_t first, uint64_t end,
                               const std::function<void(const SortedKeyRows::RowChange&)>& take) {
        if (!fuzzyRows) return readRun(first, end, take, [](uint64_t, uint32_t, const CellValue&) {});
        // Each run gets its own part of the batch, so runs do not share one while they read.
        FuzzyColumnIndex::Batch::Run run = fuzzyRows->run(first, end);
        readRun(first, end, take, [&](uint64_t row, uint32_t id, const CellValue& after) { run.take(row, id, after); });
    };
    // Isolated: this thread holds its manager's lock, and must not take up
    // other work meanwhile that may wait for it.
    SortedKeyRows entries;
    tbb::this_task_arena::isolate(
        [&] { entries = textKey ? textKey->patchedEntries(changesIn) : range->patchedEntries(changesIn); });
    fuzzyRows.reset();
    // Can be asked only now, since the counts are gathered by the same pass that builds the
    // entries.
    std::optional<ValueKindCounts> updated = countsAfter(*counts->second, counted);
    if (!updated) return false;
    // The runs merge in the order they finish, while patchRowList needs the rows ascending.
    std::sort(otherRows.begin(), otherRows.end());
    patchRowList(others->second, otherRows);
    if (textKey) textKey->adopt(std::move(entries));
    // adopt resets the index first; the type survives because it is passed by value and read
    // before that.
    if (range) range->adopt(std::move(entries), range->valueType);
    // A new object is stored and the old one is not edited, because a record of deleted rows may
    // still share it.
    counts->second = std::make_shared<const ValueKindCounts>(std::move(*updated));
    return true;
}

}  // namespace spreadsheet::services::indexing

namespace spreadsheet::services::indexing {

// ---- moving rows ----

void shiftRowList(RowList& rows, const RowShift& shift, RowList* taken) {
    if (shift.empty()) return;
    // Rows below the first step keep their numbers and are skipped by a binary search. The rest is
    // rewritten in place, which works because a deletion only ever leaves the write position at or
    // behind the read position.
    auto first = std::lower_bound(rows.begin(), rows.end(), shift.firstTouched());
    auto out = first;
    // The rows ascend: the steps are walked once beside them.
    RowShift::Cursor cursor(shift);
    // With the rows 2, 5, 9 and rows 4 and 5 deleted: 2 stays, 5 has no place and goes to `taken`,
    // and 9 becomes 7. Deleted rows are recorded under their old numbers and in ascending order,
    // as putBackRowList expects them.
    for (auto it = first; it != rows.end(); ++it) {
        if (const auto placed = cursor.place(*it)) {
            *out++ = *placed;
        } else if (taken) {
            taken->push_back(*it);
        }
    }
    rows.erase(out, rows.end());
}

void putBackRowList(RowList& rows, RowList&& taken) {
    if (taken.empty()) return;
    // Rows of one place go in at once; rows of several are merged.
    const auto at = std::lower_bound(rows.begin(), rows.end(), taken.front());
    // The rows must already have been opened again. Putting 5, 6 into 2, 9 fits before the 9 in
    // one insertion. Putting 5, 8 into 2, 6, 9 does not, as 6 lies between them; the rows are then
    // appended and merged into 2, 5, 6, 8, 9.
    if (at == rows.end() || *at > taken.back()) {
        rows.insert(at, taken.begin(), taken.end());
    } else {
        const auto middle = static_cast<std::ptrdiff_t>(rows.size());
        rows.insert(rows.end(), taken.begin(), taken.end());
        std::inplace_merge(rows.begin(), rows.begin() + middle, rows.end());
    }
    // Assigning a new list gives the memory back, which clear() would not do.
    taken = RowList();
}

void BoolIndex::shiftRows(const RowShift& shift, BoolIndex* taken) {
    shiftRowList(trueRows, shift, taken ? &taken->trueRows : nullptr);
    shiftRowList(falseRows, shift, taken ? &taken->falseRows : nullptr);
    // Only changes within the counted rows matter: 10 values with rows 4 and 5 deleted leave 10 +
    // 0 - 2 = 8, and deletions past the last value change nothing.
    const uint64_t rows = valueCount;
    valueCount = static_cast<uint32_t>(rows + shift.addedWithin(rows) - shift.deletedBelow(rows));
}

namespace {

// How many rows of ascending row lists the change deletes (its steps' runs
// of rows), handing each such row to `listedRow` (when set) and the runs of
// deleted rows none of the lists holds to `unentered` (when set), ascending.
// Each list is searched from where the last run left it: the cost follows
// the runs and the rows they hold.
uint64_t countListedInRuns(const std::vector<const RowList*>& lists, const RowShift& deletion,
                           const SortedKeyRows::RowRunVisit& unentered,
                           const std::function<void(uint64_t row)>& listedRow = {}) {
    uint64_t count = 0;
    std::vector<RowList::const_iterator> at;
    for (const RowList* list : lists) at.push_back(list->begin());
    for (const RowShift::Step& step : deletion.steps()) {
        // A step that deletes nothing has no run of rows to look through.
        if (step.gone == 0) continue;
        const uint64_t first = step.at;
        const uint64_t end = step.at + step.gone;
        // Moves each list on from its last position, so the steps must come in ascending order.
        for (size_t l = 0; l < lists.size(); ++l) at[l] = std::lower_bound(at[l], lists[l]->end(), first);
        uint64_t next = first;  // the first row of the run not yet handed on
        while (true) {
            // The lowest listed row left in the run, of whichever list holds it.
            size_t lowest = lists.size();
            for (size_t l = 0; l < lists.size(); ++l)
                if (at[l] != lists[l]->end() && *at[l] < end && (lowest == lists.size() || *at[l] < *at[lowest]))
                    lowest = l;
            // With the lists 3, 8 and 5 and a run of rows 3 to 7, the rows 3 and 5 are listed and
            // the count is 2. The gaps handed on are 4 to 5 and 6 to 8, each with its end left
            // out; row 8 lies past the run and waits for a later step.
            if (lowest == lists.size()) break;
            const uint64_t row = *at[lowest]++;
            ++count;
            if (listedRow) listedRow(row);
            if (unentered && row > next) unentered(next, row);
            next = row + 1;
        }
        if (unentered && next < end) unentered(next, end);
    }
    return count;
}

}  // namespace

// Finishes a prepared move. All tasks of the first phase end before the second starts, because
// rows can only be put back once the lists have been opened for them. Within a phase the tasks run
// side by side, each on a list or index of its own. The tasks are cleared afterwards, so a second
// call does nothing.
void IndexManager::RowMove::run() {
    // Isolated: the caller may hold its manager's lock, and must not take up
    // other work meanwhile that may wait for it.
    for (auto* phase : {&moves, &after})
        tbb::this_task_arena::isolate(
            [&] { spreadsheet::utils::parallelFor(size_t{0}, phase->size(), [&](size_t k) { (*phase)[k](); }); });
    moves.clear();
    after.clear();
    // Set only for a move that puts rows back; its records have been used up by then.
    if (taken) taken->columns.clear();
}

// Prepares and runs the move in one go, so `shift` and `taken` need to live only as long as the
// call. The columns returned are those whose structures moved with the rows.
std::vector<uint64_t> IndexManager::shiftRows(const RowShift& shift, const RemovedColumnValues* removed,
                                              const ColumnValueReader& readValue, TakenIndexRows* taken) {
    RowMove move = beginShiftRows(shift, removed, readValue, taken);
    move.run();
    return move.columns;
}

// Prepares the tasks but moves no row list yet, while counts, types and dirty flags are already
// settled on return. The tasks point at `shift`, at the structures and at the records in `taken`,
// so these must stay alive and in place until run() has ended, and no column may be built, removed
// or replaced in between.
IndexManager::RowMove IndexManager::beginShiftRows(const RowShift& shift, const RemovedColumnValues* removed,
                                                   const ColumnValueReader& readValue, TakenIndexRows* taken) {
    RowMove move;
    std::vector<uint64_t>& moved = move.columns;
    if (shift.empty()) return move;
    // Entries can be recorded for a pure deletion only. For another shift the caller's record is
    // left unfilled.
    if (taken && !shift.onlyDeletes()) taken = nullptr;
    if (taken) taken->deletion = shift;
    std::vector<uint64_t> columns = recordedColumns();
    for (const auto& [column, index] : fuzzy_) columns.push_back(column);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    static const ValueKindCounts kNothing;
    // The row lists of the columns' structures move side by side: each
    // structure is one column's own, and a long table's take the most time.
    std::vector<std::function<void()>>& shifts = move.moves;
    // With `taken`, each column's entries of the deleted rows go to its record there.
    TakenColumnRows none;
    // Notes the type, the dirtiness and the counts as they stand before the shift.
    // beginPutBackRows compares the first two with the column's state at that time and puts the
    // counts back.
    const auto recordOf = [&](uint64_t column) -> TakenColumnRows& {
        if (!taken) return none;
        TakenColumnRows& record = taken->columns[column];
        record.valueType = valueType(column).value_or(0);
        record.current = !isDirty(column);
        if (auto it = counts_.find(column); it != counts_.end()) record.counts = it->second;
        return record;
    };
    const auto shiftFuzzy = [&](uint64_t column, TakenColumnRows* record) {
        auto fuzzy = fuzzyIndex(column);
        if (!fuzzy) return;
        // Without a record the deleted rows' texts are simply dropped.
        if (!record) {
            shifts.emplace_back([fuzzy, &shift] { fuzzy->shiftRows(shift); });
            return;
        }
        record->fuzzy = fuzzy;
        record->fuzzyRows = std::make_shared<FuzzyTakenRows>();
        shifts.emplace_back([fuzzy, &shift, into = record->fuzzyRows.get()] { *into = fuzzy->takeRows(shift); });
    };
    // Records are made before any shift runs: the table of them stays put meanwhile.
    if (taken) taken->columns.reserve(columns.size());
    for (uint64_t column : columns) {
        if (blocks_.contains(column)) {
            // Text blocks hold their values by position: the column is built again.
            removeStructures(column);
            shiftFuzzy(column, nullptr);
            // Such a column is not added to move.columns and gets no record, so a later put-back
            // finds nothing for it and marks it dirty again.
            markDirty(column);
            continue;
        }
        TakenColumnRows* record = taken ? &recordOf(column) : nullptr;
        if (auto it = range_.find(column); it != range_.end()) {
            // The presence of `keys` also tells a put-back which structure the column had, so it
            // is created even if no deleted row has an entry.
            SortedKeyRows* keys = record ? &record->keys.emplace() : nullptr;
            shifts.emplace_back([index = &it->second, &shift, keys] { index->shiftRows(shift, keys); });
        }
        if (auto it = textKey_.find(column); it != textKey_.end()) {
            SortedKeyRows* keys = record ? &record->keys.emplace() : nullptr;
            shifts.emplace_back([index = &it->second, &shift, keys] { index->shiftRows(shift, keys); });
        }
        if (auto it = bool_.find(column); it != bool_.end()) {
            BoolIndex* flags = record ? &record->flags.emplace() : nullptr;
            shifts.emplace_back([index = &it->second, &shift, flags] { index->shiftRows(shift, flags); });
        }
        if (auto it = unindexed_.find(column); it != unindexed_.end()) {
            RowList* others = record ? &record->unindexed.emplace() : nullptr;
            shifts.emplace_back([rows = &it->second, &shift, others] { shiftRowList(*rows, shift, others); });
        }
        shiftFuzzy(column, record);
        moved.push_back(column);
    }
    // The counts read values through `readValue`, on this thread alone; they
    // follow the values, not the structures, so they move before them.
    for (uint64_t column : moved) {
        if (auto it = counts_.find(column); it != counts_.end()) {
            // Null means that the caller did not say which values the deletion removed. The counts
            // cannot be kept right then and are dropped. A column merely absent from `removed`
            // lost no values.
            const ValueKindCounts* lost = nullptr;
            if (removed) {
                const auto found = removed->find(column);
                lost = found == removed->end() ? &kNothing : &found->second;
            }
            ValueKindCounts counts = *it->second;
            const auto read = readValue ? std::function<CellValue(uint64_t)>(
                                              [&](uint64_t row) { return readValue(column, row); })
                                        : std::function<CellValue(uint64_t)>();
            if (lost && counts.shiftRows(shift, *lost, read)) {
                // Values gone may make a build choose another kind: the
                // column is then built again.
                const bool leadingChanged = !std::equal(counts.leading.begin(), counts.leading.end(),
                                                        it->second->leading.begin(), it->second->leading.end());
                // The flag is set directly and not through markDirty, which would drop a Fresh
                // standing although the fuzzy index moves its rows with this same shift.
                if (!sameKindChoice(*it->second, counts, leadingChanged)) dirty_[column] = true;
                it->second = std::make_shared<const ValueKindCounts>(std::move(counts));
            } else {
                // Without counts later patches fall back to the stricter rules, until a build
                // brings new ones.
                counts_.erase(it);
            }
        }
    }
    return move;
}

// Works out which values a deletion takes away, as far as the entries tell, without reading cells.
// Rows it cannot answer for go into `unentered` as a first row and a length, and their values
// still have to be read and added. It uses the row lists as they stand, so it has to come before
// the rows are shifted.
RemovedColumnValues IndexManager::countDeletedEntries(const RowShift& deletion, ColumnRowRuns& unentered) const {
    RemovedColumnValues removed;
    for (const auto& [column, counts] : counts_) {
        const auto type = valueType(column);
        if (!type || blocks_.contains(column)) continue;
        const SortedKeyRows* keys = nullptr;
        const BoolIndex* flags = nullptr;
        if (auto it = textKey_.find(column); *type == 2 && it != textKey_.end()) keys = &it->second.entries();
        if (auto it = range_.find(column); *type != 2 && *type != 4 && it != range_.end()) keys = &it->second.entries();
        if (auto it = bool_.find(column); *type == 4 && it != bool_.end()) flags = &it->second;
        const RowList* others = unindexedRows(column);
        // When the entries and the rows of other values hold every value the
        // counts count, the other rows are empty: only those of other values
        // are read.
        const uint64_t listed = (keys ? keys->size() : 0) + (flags ? flags->rowCount() : 0) + (others ? others->size() : 0);
        // With 100 filled cells, 95 keys and 5 rows left out, nothing filled is unaccounted for,
        // so a deleted row in neither list must be empty. If the sums differ, all deleted rows
        // without an entry have to be read.
        const bool othersAlone = counts->nonEmpty == listed;
        auto& runs = unentered[column];
        // Joins runs that touch: row 4 followed by row 5 becomes one run of two, since 4 + 1 = 5.
        // The runs therefore have to arrive in ascending order.
        const auto addRun = [&runs](uint64_t first, uint64_t end) {
            if (!runs.empty() && runs.back().first + runs.back().second == first) runs.back().second += end - first;
            else runs.emplace_back(first, end - first);
        };
        // The deleted rows without an entry go to `runs`, unless only the
        // rows of other values are read.
        SortedKeyRows::RowRunVisit gaps;
        if (!othersAlone) gaps = addRun;
        uint64_t count = 0;
        if (keys) {
            count = keys->countInRuns(deletion, gaps);
        } else if (flags) {
            const std::vector<const RowList*> lists{&flags->trueRows, &flags->falseRows};
            count = countListedInRuns(lists, deletion, gaps);
        } else if (gaps) {
            // No structure can name any row here, so each deleted run is handed on whole.
            for (const RowShift::Step& step : deletion.steps())
                if (step.gone != 0) gaps(step.at, step.at + step.gone);
        }
        // Entries in the structure all belong to the column's own kind, so their number goes to
        // that one counter and to the total without a look at the values.
        ValueKindCounts& lost = removed[column];
        uint64_t* kind = *type == 2 ? &lost.text
                       : *type == 4 ? &lost.boolean
                       : *type == 5 ? &lost.date
                       : *type == 6 ? &lost.time
                       : *type == 7 ? &lost.dateTime
                                    : &lost.number;
        *kind += count;
        lost.nonEmpty += count;
        if (othersAlone && others) {
            const std::vector<const RowList*> lists{others};
            countListedInRuns(lists, deletion, {}, [&](uint64_t row) { addRun(row, row + 1); });
        }
        // A column missing from `unentered` means that no cell of it has to be read.
        if (runs.empty()) unentered.erase(column);
    }
    return removed;
}

// The columns returned are those that could not take their entries back and need a build, not
// those that did.
std::vector<uint64_t> IndexManager::putBackRows(TakenIndexRows&& taken, const ColumnValueReader& readValue) {
    RowMove move = beginPutBackRows(std::move(taken), readValue);
    move.run();
    return move.columns;
}

// Undoes a recorded deletion in two phases: the rows are opened again by a shift, then each
// column's recorded entries go back into the gaps. A column takes its entries only if it is in the
// state the record describes; the others are marked dirty. Until run() has ended, no structure may
// be replaced, as the tasks point at them.
IndexManager::RowMove IndexManager::beginPutBackRows(TakenIndexRows&& takenRows, const ColumnValueReader& readValue) {
    // The record and the reopening stay with the move until it has run.
    auto owned = std::make_shared<TakenIndexRows>(std::move(takenRows));
    TakenIndexRows& taken = *owned;
    auto reopening = std::make_shared<const RowShift>(taken.deletion.reopening());
    if (reopening->empty()) return RowMove();
    // Which columns take their entries back.
    std::unordered_map<uint64_t, TakenColumnRows*> taking;
    for (auto& [column, record] : taken.columns) {
        // The column must have been clean then and be clean now, with the same type, the same
        // fuzzy object and the same set of structures. Equal types alone would not do: a fuzzy
        // index built since the deletion knows nothing of the removed rows, and a structure
        // without a record would keep a gap.
        const bool same = record.current && !isDirty(column) && valueType(column).value_or(0) == record.valueType &&
                          !blocks_.contains(column) && fuzzyIndex(column) == record.fuzzy &&
                          record.keys.has_value() == (range_.contains(column) || textKey_.contains(column)) &&
                          record.flags.has_value() == bool_.contains(column) &&
                          record.unindexed.has_value() == unindexed_.contains(column) &&
                          (!record.fuzzy || record.fuzzyRows);
        if (same) taking.emplace(column, &record);
    }
    // Every column's rows open again; the fuzzy indexes of the columns that
    // take their rows back open them as they take them.
    std::vector<std::pair<uint64_t, std::shared_ptr<FuzzyColumnIndex>>> fuzzyAside;
    for (const auto& [column, record] : taking)
        if (auto it = fuzzy_.find(column); it != fuzzy_.end()) {
            fuzzyAside.emplace_back(column, std::move(it->second));
            fuzzy_.erase(it);
        }
    // Opening rows removes no values. An empty table says so, whereas a null one would make
    // beginShiftRows drop the counts.
    const RemovedColumnValues nothing;
    RowMove move = beginShiftRows(*reopening, &nothing, readValue);
    // The shift listed the columns it moves; from here on the list holds the columns to build
    // again.
    move.columns.clear();
    // The shift's tasks refer to this object and the put-back tasks to the records, so the move
    // keeps both alive until it has run.
    move.shift = reopening;
    move.taken = owned;
    for (auto& [column, fuzzy] : fuzzyAside) fuzzy_[column] = std::move(fuzzy);
    // Once the rows are open, the entries go back in.
    std::vector<std::function<void()>>& puts = move.after;
    // Each task moves its part out of the record, so the record serves one put-back only.
    for (auto& [column, record] : taking) {
        if (record->keys) {
            if (auto it = range_.find(column); it != range_.end())
                puts.emplace_back([index = &it->second, record] { index->putBack(std::move(*record->keys)); });
            if (auto it = textKey_.find(column); it != textKey_.end())
                puts.emplace_back([index = &it->second, record] { index->putBack(std::move(*record->keys)); });
        }
        if (record->flags) {
            // at() and not [] here and below: the entry is known to exist from the check above,
            // and a new one must not appear while tasks point into the table.
            BoolIndex& flags = bool_.at(column);
            puts.emplace_back([&flags, record] {
                putBackRowList(flags.trueRows, std::move(record->flags->trueRows));
                putBackRowList(flags.falseRows, std::move(record->flags->falseRows));
            });
        }
        if (record->unindexed)
            puts.emplace_back([rows = &unindexed_.at(column), record] { putBackRowList(*rows, std::move(*record->unindexed)); });
        if (record->fuzzy)
            puts.emplace_back([record] { record->fuzzy->putBackRows(std::move(*record->fuzzyRows)); });
        // With the counts it had, the column chooses its kind as before.
        if (record->counts) counts_[column] = record->counts;
        else counts_.erase(column);
        // beginShiftRows may have set the flag when the opened rows seemed to change the choice of
        // kind. With the old counts and all entries back, the column is as current as before the
        // deletion.
        dirty_[column] = false;
    }
    // A column indexed since, or changed in kind or structures, lacks the
    // rows' entries: it is built again.
    std::vector<uint64_t> columns = recordedColumns();
    for (const auto& [column, index] : fuzzy_) columns.push_back(column);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    // Goes by all recorded and fuzzy columns and not by the records, so that columns indexed only
    // after the deletion are caught too.
    for (uint64_t column : columns) {
        if (taking.contains(column)) continue;
        markDirty(column);
        move.columns.push_back(column);
    }
    return move;
}

}  // namespace spreadsheet::services::indexing
