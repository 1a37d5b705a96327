#pragma once
// The compact value structures of number-like and boolean columns, and the
// per-sheet store that keeps one structure per column and writes all of them
// as one big-endian payload.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "spreadsheet/services/indexing/art_index.h"
#include "spreadsheet/services/indexing/index_bytes.h"
#include "spreadsheet/services/indexing/interfaces.h"
#include "spreadsheet/services/indexing/mtree_index.h"
#include "spreadsheet/services/indexing/row_shift.h"
#include "spreadsheet/services/indexing/sorted_keys.h"

namespace spreadsheet::services::indexing {

class FuzzyColumnIndex;
struct FuzzyTakenRows;
struct ValueKindCounts;

// Moves the entry of column `from` to `to`, shifting the columns between by
// one place towards `from`; a position whose incoming column had no entry
// ends with none.
template <typename Map>
void moveColumnEntry(Map& table, uint64_t from, uint64_t to) {
    if (from == to) return;
    std::optional<typename Map::mapped_type> moving;
    if (auto it = table.find(from); it != table.end()) {
        moving = std::move(it->second);
        table.erase(it);
    }
    auto shift = [&](uint64_t source, uint64_t target) {
        auto it = table.find(source);
        if (it == table.end()) {
            table.erase(target);
            return;
        }
        table.insert_or_assign(target, std::move(it->second));
        table.erase(source);
    };
    if (from < to) {
        for (uint64_t c = from + 1; c <= to; ++c) shift(c, c - 1);
    } else {
        for (uint64_t c = from; c-- > to;) shift(c, c + 1);
    }
    if (moving) {
        table.insert_or_assign(to, std::move(*moving));
    } else {
        table.erase(to);
    }
}

// Exchanges the entries of two columns; an entry on one side only moves over.
template <typename Map>
void swapColumnEntries(Map& table, uint64_t a, uint64_t b) {
    if (a == b) return;
    auto ia = table.find(a);
    auto ib = table.find(b);
    if (ia != table.end() && ib != table.end()) {
        std::swap(ia->second, ib->second);
    } else if (ia != table.end()) {
        table.insert_or_assign(b, std::move(ia->second));
        table.erase(a);
    } else if (ib != table.end()) {
        table.insert_or_assign(a, std::move(ib->second));
        table.erase(b);
    }
}

// Columns inserted before `at`: the entry of every column from `at` on moves
// `count` places right.
template <typename Map>
void insertColumnEntries(Map& table, uint64_t at, uint64_t count) {
    if (count == 0) return;
    std::vector<typename Map::node_type> moving;
    for (auto it = table.begin(); it != table.end();) {
        auto next = std::next(it);
        if (it->first >= at) moving.push_back(table.extract(it));
        it = next;
    }
    for (auto& node : moving) {
        node.key() += count;
        table.insert(std::move(node));
    }
}

// Columns [at, at + count) deleted: their entries go to `taken` (when given),
// keyed from 0 by their place among the deleted, and the entry of every
// column after them moves `count` places left.
template <typename Map>
void deleteColumnEntries(Map& table, uint64_t at, uint64_t count, std::type_identity_t<Map>* taken) {
    if (count == 0) return;
    std::vector<typename Map::node_type> moving;
    for (auto it = table.begin(); it != table.end();) {
        auto next = std::next(it);
        if (it->first >= at) {
            auto node = table.extract(it);
            if (node.key() >= at + count) {
                node.key() -= count;
                moving.push_back(std::move(node));
            } else if (taken) {
                node.key() -= at;
                taken->insert(std::move(node));
            }
        }
        it = next;
    }
    for (auto& node : moving) table.insert(std::move(node));
}

// The entries deleteColumnEntries took put back at `at`, `at` + 1, ...: the
// inverse of the deletion once insertColumnEntries opened their places.
template <typename Map>
void placeColumnEntries(Map& table, uint64_t at, Map&& taken) {
    while (!taken.empty()) {
        auto node = taken.extract(taken.begin());
        node.key() += at;
        table.erase(node.key());
        table.insert(std::move(node));
    }
}

// The number a range index keeps for a value of the given column type:
// Number its number, Date its day number, Time its seconds, DateTime the day
// number plus the fraction of the day. Other kinds, and impossible dates,
// have none.
std::optional<double> rangeReading(const CellValue& value, int32_t valueType);
// The same for a search value, whatever the column type: Number, Date, Time
// and DateTime by the rule above.
std::optional<double> searchReading(const CellValue& value);

// Rows and numeric readings of a number, date, time or date-time column, with
// summary fields carried in the byte form. The readings are kept as
// order-preserving 64-bit keys with their rows (sorted_keys.h): a lookup is a
// binary search, and answers its rows ascending.
class RangeIndex {
public:
    // Starts from the initial state, then indexes every value of the type.
    void build(const ColumnValues& values, int32_t valueType);
    // Starts from the initial state, takes entries keyed by orderKey of their
    // readings and fills the summary fields from them.
    void adopt(SortedKeyRows entries, int32_t valueType);
    // Replaces the entries of a few rows (keys by orderKey). The summary
    // fields, which only the byte form carries, stay as the last build left them.
    void patch(std::vector<SortedKeyRows::RowChange> changes) { entries_.patch(std::move(changes)); }
    // The entries with the keys of many rows replaced (SortedKeyRows::patchedInRuns), for adopt().
    SortedKeyRows patchedEntries(const SortedKeyRows::RowChangesIn& changesIn) const {
        return entries_.patchedInRuns(changesIn);
    }
    // Moves the entries' rows as the table's rows move (summary fields stay).
    void shiftRows(const RowShift& shift, SortedKeyRows* taken = nullptr) { entries_.shiftRows(shift, taken); }
    // Entries a deletion took (shiftRows) put back in the rows opened for them.
    void putBack(SortedKeyRows&& taken) { entries_.putBack(std::move(taken)); }
    const SortedKeyRows& entries() const { return entries_; }
    void reset() { *this = RangeIndex(); }
    // Becomes a copy of `other` in pieces, asking `stop` between them; false
    // when it stopped.
    bool copyFrom(const RangeIndex& other, const StopCheck& stop);

    // Rows whose reading equals the value's (a value without a reading finds nothing).
    RowList searchExact(const CellValue& value) const;
    // Rows whose reading lies in [low, high]; a bound without a reading
    // counts as its plain number (booleans 1 or 0, everything else 0).
    RowList searchRange(const CellValue& low, const CellValue& high) const;

    // 13 + 12 x n bytes, big-endian.
    Bytes serialize() const;
    // The same bytes handed to a sink in pieces, never held whole; `stop`
    // as for ARTIndex::serializeTo.
    uint64_t serializedSize() const { return 13 + 12 * uint64_t{entries_.size()}; }
    bool serializeTo(const ByteSink& sink, const StopCheck& stop = {}) const;
    // Reads into this index, which should be in its initial state; never raises.
    void deserialize(const uint8_t* data, size_t size);
    void deserialize(const Bytes& bytes) { deserialize(bytes.data(), bytes.size()); }

    // What the uncompressed readings and rows would take.
    uint64_t memoryUsage() const { return 56 + 16 * entries_.size(); }
    // What the compact form takes.
    uint64_t residentBytes() const { return sizeof(RangeIndex) + entries_.memoryUsage(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The indexed rows ascending, and the reading of each (copies).
    RowList rows() const;
    std::vector<double> values() const;

    // A reading as stored in the summary fields: x 1000, truncated, 32 bits.
    static uint32_t scaled(double reading);
    // A key whose unsigned order is the order of the readings (-0 just below
    // +0, NaNs beyond the infinities), and its inverse.
    static uint64_t orderKey(double reading);
    static double readingOf(uint64_t key);

    uint32_t minScaled = 4294967295u;
    uint32_t maxScaled = 0;
    uint16_t bucketMask = 0;
    int32_t valueType = 3;

private:
    // Every (row, reading), ascending by row.
    std::vector<std::pair<uint64_t, double>> byRow() const;

    SortedKeyRows entries_;
};

// Rows of true and of false values of a boolean column.
class BoolIndex {
public:
    // Starts empty, then adds every boolean value's row.
    void build(const ColumnValues& values);
    void clear();
    RowList search(const CellValue& value) const;
    // Drops the row from both lists, then adds it to the list of `value` when it is set.
    void patchRow(uint64_t row, std::optional<bool> value);
    // patchRow of many rows (ascending, distinct) in one pass over the lists.
    void patchRows(const std::vector<std::pair<uint64_t, std::optional<bool>>>& rows);
    // Moves the rows of both lists as the table's rows move; with `taken`,
    // the rows of both that a deletion removes go to its lists, numbered as
    // before it.
    void shiftRows(const RowShift& shift, BoolIndex* taken = nullptr);

    // Little-endian 32-bit words: count, t, true rows, f, false rows.
    Bytes serialize() const;
    // The same bytes handed to a sink in pieces, never held whole; `stop`
    // as for ARTIndex::serializeTo.
    uint64_t serializedSize() const { return 12 + 4 * uint64_t{trueRows.size() + falseRows.size()}; }
    bool serializeTo(const ByteSink& sink, const StopCheck& stop = {}) const;
    // Raises an EngineException on a malformed form and leaves the index as it was.
    void deserialize(const uint8_t* data, size_t size);
    void deserialize(const Bytes& bytes) { deserialize(bytes.data(), bytes.size()); }

    uint64_t rowCount() const { return trueRows.size() + falseRows.size(); }
    uint64_t memoryUsage() const { return 40 + 8 * rowCount(); }

    RowList trueRows;
    RowList falseRows;
    uint32_t valueCount = 0;
};

// The structures one column's values give under one kind; what the kind
// does not use stays empty. `unindexed` is set for text and range kinds.
struct ScannedColumn {
    std::optional<RangeIndex> range;
    std::optional<ARTIndex> textKey;
    std::optional<BoolIndex> boolean;
    std::optional<RowList> unindexed;
    // How many values of each kind the column held (what its kind was chosen from).
    std::shared_ptr<const ValueKindCounts> counts;
};

// One structure of an index store with its memory estimate and entries.
// Kinds: 1 range, 2 text key, 3 boolean, 4 text blocks (all blocks of the
// column), 5 fuzzy. A fuzzy index is handed over as such; its figures are
// read from it once the store's owner has released its lock.
struct IndexFootprint {
    uint64_t column = 0;
    int32_t kind = 0;
    uint64_t bytes = 0;
    uint64_t entries = 0;
    std::shared_ptr<FuzzyColumnIndex> fuzzy;
};

// Values of a column at index rows after a row edit, read from the table.
using ColumnValueReader = std::function<CellValue(uint64_t column, uint64_t row)>;
// What each column lost in a row edit, by column: its non-empty values
// counted by kind (ValueKindCounts::add of each), which is all the counts
// that follow the edit take back.
using RemovedColumnValues = std::unordered_map<uint64_t, ValueKindCounts>;
// The non-empty values of rows a row edit put back, by column: (sheet row, value).
using FilledColumnValues = std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, CellValue>>>;

// Moves the rows of an ascending row list as the table's rows move; rows
// deleted leave it (for `taken`, when given, numbered as before the change).
// Rows before the first one the change touches stay put.
void shiftRowList(RowList& rows, const RowShift& shift, RowList* taken = nullptr);
// Puts rows shiftRowList took back into the list, once their places are free.
void putBackRowList(RowList& rows, RowList&& taken);

// What a deletion of rows took out of one column's structures, rows
// numbered as before it, for its undo (IndexManager::putBackRows).
struct TakenColumnRows {
    int32_t valueType = 0;
    // The column was current when its rows were taken.
    bool current = false;
    std::optional<SortedKeyRows> keys;  // of its range or text key index
    std::optional<BoolIndex> flags;
    std::optional<RowList> unindexed;
    // The counts its kind was chosen from, before the deletion.
    std::shared_ptr<const ValueKindCounts> counts;
    std::shared_ptr<FuzzyColumnIndex> fuzzy;
    std::shared_ptr<FuzzyTakenRows> fuzzyRows;
};
struct TakenIndexRows {
    // The deletion in index rows, and the table rows above index row 0 then.
    RowShift deletion;
    uint64_t firstRow = 0;
    std::unordered_map<uint64_t, TakenColumnRows> columns;
};
// By column, runs of rows (first, count).
using ColumnRowRuns = std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>;

// One changed cell of a column: its index row and its values before and after.
struct CellChange {
    uint64_t row = 0;
    CellValue before;
    CellValue after;
};

// The changed cells of a write that changed many cells of a column at
// once, read a run of rows at a time from the write's own record of them.
class ColumnChanges {
public:
    virtual ~ColumnChanges() = default;
    // Within one call of forEachIn, cells given the same `id` below kNoId
    // changed from equal values to equal values.
    static constexpr uint32_t kNoId = UINT32_MAX;
    using Visit = std::function<void(uint64_t row, uint32_t id, const CellValue& before, const CellValue& after)>;
    // Each changed cell of the index rows [first, end), rows ascending, one
    // a row; the values are valid during the visit only. It may be called
    // on several threads at once.
    virtual void forEachIn(uint64_t first, uint64_t end, const Visit& visit) const = 0;
    // How many cells changed, when known.
    virtual std::optional<size_t> count() const { return std::nullopt; }
};

// The per-sheet store of column indexes. Not synchronised: its owner
// serialises every call.
// Structures of one column read back from stored bytes (an index payload's
// records, the index cache's files), not yet taken.
struct StoredColumnStructures {
    std::optional<RangeIndex> range;
    std::optional<ARTIndex> textKey;
    std::optional<BoolIndex> boolean;
    bool blocks = false;   // a record of text blocks (which hold no bytes)
    uint32_t records = 0;  // records that named the column
};
// Why stored structures cannot serve a column of type `type` in a table of
// `tableRows` rows (IndexManager::kAnyRowCount: not known); empty when they
// can. A column takes at most one record, of the kind its type picks as the
// engine writes it: a range index of the column's own type for a number,
// date, time or date-time column, a text key index (or text blocks) for a
// text column, a boolean index for a boolean column; and a structure holds
// each row of the table at most once.
std::string storedStructuresFault(int32_t type, const StoredColumnStructures& stored, uint64_t tableRows);

class IndexManager {
public:
    using ValuesPtr = std::shared_ptr<const ColumnValues>;

    // (Re)builds one column from scratch. Text columns get a key index and,
    // when asked, text blocks of 64 values that answer verified exact searches.
    void buildColumnIndex(uint64_t column, ValuesPtr values, int32_t valueType, bool withBlocks);
    void buildColumnIndex(uint64_t column, const ColumnValues& values, int32_t valueType, bool withBlocks);
    void buildColumnIndexWithBlocks(uint64_t column, const ColumnValues& values, int32_t valueType) {
        buildColumnIndex(column, values, valueType, true);
    }

    // Searches answer rows of the column's structure; a value of another kind
    // than the structure holds finds nothing. Text key answers are candidates
    // (rows sharing a key) for the caller to verify.
    RowList searchExact(uint64_t column, const CellValue& value) const;
    // Candidates that include every row whose text starts with the prefix.
    RowList searchPrefix(uint64_t column, const std::string& prefix) const;
    // Every keyed row of the column (candidates for any fragment).
    RowList searchContains(uint64_t column, const std::string& fragment) const;
    RowList searchRange(uint64_t column, const CellValue& low, const CellValue& high) const;

    // A column's fuzzy index answers for its cells while the column is clean
    // and the fuzzy index is not behind them. Changes mark the column dirty;
    // what clears the mark decides where the fuzzy index stands: a patch of
    // the structures brings the fuzzy index along (patchColumn, shiftRows)
    // and leaves it where it stood, while a build of the structures from the
    // column's values (builtClean) leaves it behind, unless it was itself
    // built after the column's last change.
    void markDirty(uint64_t column);
    bool isDirty(uint64_t column) const;
    // Drops every structure, flag and type of one column (its fuzzy index too).
    void removeColumn(uint64_t column);
    // Drops the column's structures and type; its fuzzy index and dirty flag stay.
    void removeIndexes(uint64_t column);
    // Copies the range, text key and boolean structures and the type of a
    // column of another store (what a rebuild keeps answering from).
    void copyColumnFrom(const IndexManager& other, uint64_t column);
    // Moves every structure of `fromColumn` of another store into `column`,
    // replacing what the column held, and records the type.
    void installColumnFrom(IndexManager& other, uint64_t fromColumn, uint64_t column, int32_t valueType);
    // Marks the column dirty, or clean after a patch of its structures (or
    // a step taken back that puts them back as they were): its fuzzy index
    // stands where it stood.
    void setDirty(uint64_t column, bool dirty);
    // Marks the column clean after its structures were built from its values
    // as they are: its fuzzy index, which the build did not touch, is left
    // behind the cells when the column was dirty and the fuzzy index was not
    // built after its last change.
    void builtClean(uint64_t column);
    // Brings a column's structures (its fuzzy index included) up to date
    // with a few changed cells without reading the column: the entries of the
    // changed rows are replaced, and the column answers as one built afresh
    // over its new values would. Answers false, changing nothing, when such a
    // build could choose another kind for the column (a leading row changed,
    // or the counts of each kind of value now choose another kind; without
    // counts, any value not of the column's kind), or when the column keeps
    // text blocks; the caller then leaves the column to a rebuild.
    bool patchColumn(uint64_t column, const std::vector<CellChange>& changes);
    // The same for changes of a text or number-like column's rows read
    // from `changes` in runs side by side, its fuzzy index's rows too: each
    // span of rows the changes fall in is made again from its old keys and
    // the changes (no cell is read), by merging when few of its rows changed,
    // so the cost follows the changes and the spans they touch. The record
    // is read once for the structures and the fuzzy index, whose rows take
    // their new texts even when the structures refuse the changes.
    bool patchColumn(uint64_t column, const ColumnChanges& changes);
    // Moves the rows of every column's structures (fuzzy indexes included)
    // as rows of the table are inserted or deleted, without reading a
    // column: each column answers as one built over its moved values would.
    // The counts a column's kind was chosen from follow the values of its
    // deleted rows (`removed`) and the first values read after the change
    // (`readValue`); a column whose removed values are not given forgets
    // its counts. A column with text blocks cannot follow: it is marked
    // dirty. Answers the columns that moved.
    // With `taken` (a change that only deletes) every column's entries of
    // the deleted rows are kept there, for putBackRows.
    std::vector<uint64_t> shiftRows(const RowShift& shift, const RemovedColumnValues* removed,
                                    const ColumnValueReader& readValue, TakenIndexRows* taken = nullptr);
    // shiftRows and putBackRows in two parts: the bookkeeping (flags, counts,
    // records, made by beginShiftRows and beginPutBackRows, reading values
    // on the calling thread), and the moves of the structures' rows
    // (RowMove::run), which touch nothing of the store but the structures,
    // so that a store's owner may let others read the table meanwhile. No
    // other call of the store may come between the two. The shift given to
    // beginShiftRows (and its `taken`) must outlive run().
    struct RowMove {
        std::vector<std::function<void()>> moves;  // made side by side
        std::vector<std::function<void()>> after;  // side by side, once the moves are made
        // shiftRows: the columns that moved; putBackRows: those left dirty.
        std::vector<uint64_t> columns;
        std::shared_ptr<const RowShift> shift;
        std::shared_ptr<TakenIndexRows> taken;
        void run();
    };
    RowMove beginShiftRows(const RowShift& shift, const RemovedColumnValues* removed,
                           const ColumnValueReader& readValue, TakenIndexRows* taken = nullptr);
    // Before rows are deleted: what the columns whose counts follow the
    // change lose, counted from their own entries of the deleted rows (no
    // cell read), and in `unentered` by column the deleted rows that hold no
    // entry, whose values (empty, or of a kind the structure does not keep)
    // the caller adds to the counts.
    RemovedColumnValues countDeletedEntries(const RowShift& deletion, ColumnRowRuns& unentered) const;
    // Undoes the deletion `taken` was kept from: every column's rows open
    // again, and each column whose structures are those the rows were taken
    // from (same kind and structures, current then and now, the same fuzzy
    // index) takes back its entries and the counts it had, without a cell
    // read; any other column is left dirty. Answers the dirty ones.
    std::vector<uint64_t> putBackRows(TakenIndexRows&& taken, const ColumnValueReader& readValue);
    RowMove beginPutBackRows(TakenIndexRows&& taken, const ColumnValueReader& readValue);
    // How many times a column's structures were built (read whole) here.
    uint64_t columnBuilds() const { return columnBuilds_; }
    // Installs the structures of a scanned column (column_scan.h) as the
    // column's, replacing its range, text key and boolean structures, and
    // records the type, clean (builtClean). Text blocks stay unless `dropBlocks`.
    void adoptColumn(uint64_t column, int32_t valueType, ScannedColumn scanned, bool dropBlocks = true);
    // Rows of non-empty values the column's structure does not answer for:
    // values of another kind (and non-finite numbers). Known only for columns
    // built here since the last payload was read; null otherwise.
    const RowList* unindexedRows(uint64_t column) const;
    void clear();

    Bytes serialize() const;
    // Reads a payload serialize() wrote for a table of `tableRows` rows
    // (kAnyRowCount: not known). Each record is checked before its structure
    // is taken (storedStructuresFault): a column named by more than one
    // record, or whose structure is not the one its type picks or names a
    // row past the table or a row twice, keeps no structure and is left
    // dirty (rebuilt from its cells), with a line in the log.
    void deserialize(const Bytes& bytes, uint64_t tableRows = kAnyRowCount);
    static constexpr uint64_t kAnyRowCount = std::numeric_limits<uint64_t>::max();
    // The rest of that check for a payload read before the table's row count
    // was known, made once it is, before anything uses the structures: each
    // column whose structures name a row past the table's `tableRows` rows
    // (or a row twice) keeps none and is left dirty, with a line in the log.
    // Answers those columns.
    std::vector<uint64_t> refuseRowsPast(uint64_t tableRows);
    // The bytes of serialize() in pieces: the header for `count` columns,
    // then each column's record (its structure as `type` picks it) at
    // `offset`; each answers the offset after what it wrote. A column's
    // record asks `stop` (when set) every few thousand entries of its
    // structure and ends there, incomplete, when it answers true (the answer
    // is then of no use: the caller, whose check it is, drops the bytes).
    static uint64_t serializeHeaderTo(uint32_t count, const ByteSink& sink);
    uint64_t serializeColumnTo(uint64_t column, int32_t type, const ByteSink& sink, uint64_t offset,
                               const StopCheck& stop = {}) const;
    // A store holding what serializeColumnTo writes of one column (its
    // structures in their compact forms, and as many empty text blocks as it
    // has), so that the column is written out while this store goes on. The
    // copy of a long column takes long: it is made in pieces, asking `stop`
    // (when set) between them, and is nothing when that answered true.
    std::optional<IndexManager> copyForWriting(uint64_t column, const StopCheck& stop = {}) const;
    // The same copy made into `into`, an empty store; false when `stop`
    // answered true, `into` then holding part of it (for its owner to free
    // where that suits it: a long column's copy takes a while to free).
    bool copyForWriting(uint64_t column, IndexManager& into, const StopCheck& stop) const;

    void moveColumn(uint64_t from, uint64_t to);
    void swapColumns(uint64_t a, uint64_t b);
    // Columns inserted before `at`: everything kept of each column from `at`
    // on moves `count` places right.
    void insertColumns(uint64_t at, uint64_t count);
    // Columns [at, at + count) deleted: everything kept of them goes to
    // `taken` (when given), as its columns 0 .. count - 1, and what is kept
    // of the columns after them moves `count` places left.
    void deleteColumns(uint64_t at, uint64_t count, IndexManager* taken);
    // What deleteColumns took put back as columns `at`, `at` + 1, ..., whose
    // places insertColumns opened; `taken` is left empty.
    void placeColumns(uint64_t at, IndexManager&& taken);

    // What the background manager reads of one column.
    std::optional<int32_t> valueType(uint64_t column) const;
    bool hasStructure(uint64_t column) const;
    const RangeIndex* rangeIndex(uint64_t column) const;
    const ARTIndex* textKeyIndex(uint64_t column) const;
    const BoolIndex* boolIndex(uint64_t column) const;
    size_t textBlockCount(uint64_t column) const;
    const std::vector<MTreeIndex>* textBlocks(uint64_t column) const;
    uint64_t memoryUsage(uint64_t column) const;
    std::vector<uint64_t> recordedColumns() const;

    // Drops one structure of a column; its recorded type and other structures
    // stay. What the column's structure left unanswered goes too, so searches
    // read the column itself until it is built again.
    void removeRangeIndex(uint64_t column);
    void removeTextKeyIndex(uint64_t column);
    void removeBoolIndex(uint64_t column);
    // Forgets the recorded type of a column; its structures stay.
    void forgetValueType(uint64_t column) { types_.erase(column); }
    // Installs structures read back from their byte forms (the index cache)
    // and records the column's type, clean (builtClean).
    void setRangeIndex(uint64_t column, RangeIndex index);
    void setTextKeyIndex(uint64_t column, ARTIndex index);
    void setBoolIndex(uint64_t column, BoolIndex index);
    void recordValueType(uint64_t column, int32_t valueType);

    // Installs a fuzzy index built from the column's values as they are now.
    void setFuzzyIndex(uint64_t column, std::shared_ptr<FuzzyColumnIndex> index);
    std::shared_ptr<FuzzyColumnIndex> fuzzyIndex(uint64_t column) const;
    // Whether the column's fuzzy index misses changes of its cells that the
    // column's dirty flag no longer tells of (see markDirty).
    bool fuzzyIndexBehind(uint64_t column) const;
    void removeFuzzyIndex(uint64_t column);
    size_t fuzzyIndexCount() const { return fuzzy_.size(); }
    void clearFuzzyIndexes();
    // Every structure of the store, by column and then kind.
    std::vector<IndexFootprint> footprints() const;
    // What the store's basic structures take in memory as they are held
    // (compact forms, row lists and text blocks; fuzzy indexes not counted).
    uint64_t residentBytes() const;

private:
    // Where a fuzzy index stands apart from what its column's dirty flag
    // tells: Behind the cells although the column may be clean, or Fresh
    // (built after the column's last change) although the column is dirty.
    // A column not listed: its fuzzy index is current while the column is clean.
    enum class FuzzyStanding : uint8_t { Behind, Fresh };
    bool fuzzyStands(uint64_t column, FuzzyStanding standing) const;
    void removeStructures(uint64_t column);
    // Applies `action` to every table.
    template <typename Action>
    void forEachTable(Action&& action);
    // Applies `action` to every table and the same table of `other`.
    template <typename Action>
    void forEachTableWith(IndexManager& other, Action&& action);
    // Applies `action` to each table of the stores at once (one argument a store).
    template <typename Action, typename... Stores>
    static void forEachTableOf(Action&& action, Stores&... stores);

    std::unordered_map<uint64_t, RangeIndex> range_;
    std::unordered_map<uint64_t, ARTIndex> textKey_;
    std::unordered_map<uint64_t, BoolIndex> bool_;
    std::unordered_map<uint64_t, std::vector<MTreeIndex>> blocks_;
    std::unordered_map<uint64_t, std::shared_ptr<FuzzyColumnIndex>> fuzzy_;
    std::unordered_map<uint64_t, FuzzyStanding> fuzzyStanding_;
    std::unordered_map<uint64_t, bool> dirty_;
    std::unordered_map<uint64_t, int32_t> types_;
    std::unordered_map<uint64_t, RowList> unindexed_;
    // The kind counts of columns built here (ScannedColumn::counts).
    std::unordered_map<uint64_t, std::shared_ptr<const ValueKindCounts>> counts_;
    uint64_t columnBuilds_ = 0;
};

}  // namespace spreadsheet::services::indexing
