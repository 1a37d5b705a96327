#pragma once
// The in-memory cell store of a sheet: only cells that hold something are
// stored. Cells live per column in runs of 64 rows; a run keeps a bit per row
// and, per stored cell, a record of 8 payload bytes and a tag byte. Numbers,
// dates, Booleans and texts of up to 8 bytes fit the payload; runs that hold
// texts of 9 to 16 bytes use records of 16 payload bytes; longer texts, and
// numbers kept with a text that is not their plain decimal form, put their
// bytes in a text area of the run. Values with no compact form, and entries
// that carry a style, metadata or formula id, keep a full OptimizedCell on
// the side.

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/small_text.h"
#include "spreadsheet/storage/cell_pool.h"

namespace spreadsheet::services::indexing {
struct TakenIndexRows;
}  // namespace spreadsheet::services::indexing

namespace spreadsheet::storage {

using core::types::CellAddress;
using core::types::CellRange;

using OptimizedCellMap = std::unordered_map<CellAddress, OptimizedCell>;

// Memory of the store's cell runs. A run with room for all its 64 cells
// comes from large blocks shared by all stores (asked of the system in huge
// pages where it has them): a store of millions of cells would otherwise
// touch fresh memory one small page at a time, which costs more than filling
// it. Other sizes come from the ordinary heap.
void* allocateCellRun(size_t bytes);
void releaseCellRun(void* memory, size_t bytes) noexcept;

struct SparseMemoryStats {
    uint64_t cells = 0;
    uint64_t capacity = 0;
    double sparsity = 0.0;  // NaN when the capacity is 0
    uint64_t memoryBytes = 0;
    uint64_t savedBytes = 0;
};

// Directions of findNext.
enum FindDirection : int32_t { FindUp = 0, FindDown = 1, FindLeft = 2, FindRight = 3 };

class SparseStorage {
public:
    SparseStorage() = default;
    SparseStorage(const SparseStorage&) = delete;
    SparseStorage& operator=(const SparseStorage&) = delete;

    CellPoolManager& getPool() { return pool_; }
    const CellPoolManager& getPool() const { return pool_; }

    // ---- writes ----
    // An Empty value removes the cell; an existing cell keeps its ids. A text
    // that looks like a JSON object or array is marked as JSON.
    void setCell(const CellAddress& address, const CellValue& value);
    // Replaces the whole entry with one built by the pool.
    void setCellWithStyle(const CellAddress& address, const CellValue& value, const CellStyle& style,
                          const CellMetadata& metadata, std::string_view formula);
    void setEntry(const CellAddress& address, const OptimizedCell& entry);
    // Stores every non-empty entry (empty ones are skipped); answers how many were given.
    size_t setCells(const OptimizedCellMap& entries);
    // Give a cell a style or formula, creating an empty entry when needed; answer the id.
    uint32_t setStyle(const CellAddress& address, const CellStyle& style);
    uint32_t setFormula(const CellAddress& address, std::string_view formula);
    bool removeCell(const CellAddress& address);
    // One row of a row-major batch: `count` values for the batch's columns in order.
    struct RowValues {
        int32_t row = 0;
        const CellValue* values = nullptr;
        size_t count = 0;
    };
    // Leaves the store as setCell of every value would, Empty ones included;
    // `columns` names the column of each position in a row (values beyond it
    // are not written) and must not name a column twice. A cell that holds a
    // formula is left as it is and its (row position, value position) is
    // added to `leftAlone`, for a writer that must handle the formula.
    void setRows(std::span<const int32_t> columns, std::span<const RowValues> rows,
                 std::vector<std::pair<size_t, size_t>>& leftAlone);
    void removeRange(const CellRange& range);
    // Each stored cell of the column in rows [fromRow, toRow], ascending,
    // handed in place to change(row, value) with its value, a run of 64
    // rows at a time: when it answers true the cell takes the value it left
    // in `value` (written as setCell writes it, the entry keeping its ids;
    // an Empty value removes the cell). Nothing else is looked up or moved:
    // a long column is rewritten in one pass over its runs.
    void mapColumnValues(uint64_t column, uint64_t fromRow, uint64_t toRow,
                         const std::function<bool(int32_t row, CellValue& value)>& change);

    // Removes the cells at the addresses, as removeCell of each would, the
    // cells of one run of 64 rows in one step and the runs left empty in
    // one pass per column: emptying a long column's cells one at a time
    // moves each run's records and the column's later runs again and again.
    void removeCells(std::vector<CellAddress> addresses);
    // The order removeCells works in: by column, then by row.
    static bool inColumnOrder(const CellAddress& a, const CellAddress& b) {
        return a.column.value != b.column.value ? a.column.value < b.column.value : a.row.value < b.row.value;
    }
    // Removes every cell; the pool keeps its tables.
    void clear();

    // ---- reads ----
    CellValue getValue(const CellAddress& address) const;
    std::optional<OptimizedCell> getCell(const CellAddress& address) const;
    const CellStyle& getStyle(const CellAddress& address) const;
    std::optional<std::string> getFormula(const CellAddress& address) const;
    bool hasCell(const CellAddress& address) const;
    size_t getCellCount() const { return cellCount_; }
    size_t countCells() const { return cellCount_; }
    // Every stored address, column by column; the order carries no meaning.
    std::vector<CellAddress> getAddresses() const;
    std::vector<CellAddress> getAllAddresses() const { return getAddresses(); }
    OptimizedCellMap getAllCells() const;
    OptimizedCellMap getCellsInRange(const CellRange& range) const;
    // The stored addresses inside the range, column by column in ascending
    // rows, without copying their cells; stops at the first non-zero visitor
    // result and answers it. The visitor must not change the store.
    int forEachAddressInRange(const CellRange& range, const std::function<int(const CellAddress&)>& visitor) const;
    // Visits every entry; stops at the first non-zero visitor result and answers it.
    int forEachCell(const std::function<int(const CellAddress&, const OptimizedCell&)>& visitor) const;
    // The stored addresses of one row (ascending columns) or one column (ascending rows).
    std::vector<CellAddress> getRowCells(uint64_t row) const;
    std::vector<CellAddress> getColumnCells(uint64_t column) const;
    // At most `limit` stored addresses of one column from row fromRow on, ascending.
    std::vector<CellAddress> getColumnCells(uint64_t column, uint64_t fromRow, size_t limit) const;
    // toRow - fromRow + 1 values of one column, Empty where nothing is stored.
    std::vector<CellValue> getColumnSlice(uint64_t column, uint64_t fromRow, uint64_t toRow) const;
    // The stored values of one column in rows [fromRow, toRow], ascending and
    // read in place (cells holding nothing are not visited); stops at the
    // first non-zero visitor result and answers it.
    int forEachValueInColumn(uint64_t column, uint64_t fromRow, uint64_t toRow,
                             const std::function<int(uint64_t row, const CellValue& value)>& visitor) const;
    // Whether a stored cell of the column in rows [fromRow, toRow] holds
    // more than a value (a style, metadata or a formula).
    bool holdsMoreThanValues(uint64_t column, uint64_t fromRow, uint64_t toRow) const;
    // (largest row, largest column) over all cells; (0, 0) when empty.
    std::pair<uint64_t, uint64_t> getBounds() const;
    // (0, 0) to the bounds; both corners (-1, -1) when empty.
    CellRange getUsedRange() const;
    // The nearest stored cell strictly beyond the address in the direction, on
    // its column (up, down) or row (left, right); the address itself when none.
    CellAddress findNext(const CellAddress& address, int32_t direction) const;
    SparseMemoryStats getMemoryStats() const;
    // The row and column orders are kept with every write; nothing is deferred.
    void rebuildIndexes() {}

    // ---- structure edits (cells keep their ids) ----
    void insertRows(uint64_t at, uint64_t count);      // rows >= at move down by count
    void shiftRowsUp(uint64_t at, uint64_t count);     // drops [at, at+count), moves later rows up
    void insertColumns(uint64_t at, uint64_t count);
    void shiftColumnsLeft(uint64_t at, uint64_t count);
    // Take out the cells of [at, at+count), keyed by their addresses; nothing moves.
    OptimizedCellMap removeRows(uint64_t at, uint64_t count);
    OptimizedCellMap removeColumns(uint64_t at, uint64_t count);
    // The cells of whole columns held out of the store as it stored them, to
    // be put back by placeColumns: taking and placing cost a step per run of
    // 64 rows (and one per cell of the rare kinds kept in full), not the
    // copy of each cell.
    class TakenColumns;
    // Takes out the cells of columns [at, at+count) and closes the gap, as
    // shiftColumnsLeft does.
    TakenColumns takeColumns(uint64_t at, uint64_t count);
    // Puts taken cells back into the columns from `at` on, each where it was
    // taken from relative to the first column taken; those columns must hold
    // nothing (std::logic_error, nothing changed, otherwise). `taken` is left
    // empty.
    void placeColumns(uint64_t at, TakenColumns&& taken);
    // Takes out the cells of the listed rows (ascending, without repeats; a
    // list out of order is sorted first) and closes the gaps.
    OptimizedCellMap deleteRowSet(const std::vector<uint64_t>& rows);
    // The inverse of deleteRowSet: empty rows open at the listed positions
    // (where they stand afterwards; ascending, without repeats) in one pass,
    // and every other row moves down by the number of new rows above it.
    void insertRowSet(const std::vector<uint64_t>& rows);
    // Runs of rows, (first row, count) each, ascending and apart.
    using RowSpans = std::vector<std::pair<uint64_t, uint64_t>>;
    // The cells of spans of rows held out of the store as it stored them,
    // to be put back by placeRowSpans. Taking and placing move whole runs of
    // 64 rows where the spans cover them, and the rows after the spans move
    // as runs (a row count that is a multiple of 64) or as the runs' bytes:
    // no cell is copied as an object either way.
    class TakenRows;
    // Takes out the cells of the spans and closes the gaps: every later row
    // moves up by the number of rows taken above it.
    TakenRows takeRowSpans(const RowSpans& spans);
    // Opens the spans (where they stand afterwards) as empty rows, every
    // other row moving down by the number of new rows above it, and puts
    // cells taken by takeRowSpans of the same spans back into them. `taken`
    // is left empty.
    void placeRowSpans(const RowSpans& spans, TakenRows&& taken);
    // Whether the store holds enough cells for its columns' work (rows taken,
    // placed or moved) to be shared among threads, a column a thread.
    bool sharesColumnWork() const;
    // The taken cells as entries under their addresses.
    OptimizedCellMap cellsOf(const TakenRows& taken) const;
    // Reorders rows [firstRow, lastRow] of the listed columns in one pass per
    // column: row firstRow + i receives the cells row sources[i] held, ids
    // (style, metadata, formula) included; rows of the span past
    // sources.size() are emptied. `sources` are distinct rows of the span
    // (else std::invalid_argument, nothing changed); rows outside it stay.
    void permuteRows(std::span<const int32_t> columns, int32_t firstRow, int32_t lastRow,
                     std::span<const int32_t> sources);

private:
    // What a cell's payload holds: the tag's low four bits name the kind,
    // the high four a small parameter of it.
    enum Kind : uint8_t {
        kEmpty = 0,      // a cell just made, or let go of
        kNone = 1,
        kNumber = 2,     // parameter: precision; payload: the double
        kDecimal = 3,    // a number kept with its plain decimal text; parameter: decimals; payload: the digits
        kShortText = 4,  // parameter: length (up to 8); payload: the bytes
        kLongText = 5,   // parameter: 1 when JSON; payload: offset and length in the run's text area
        // A number, date, time or date-time kept with the text it was read
        // from; parameter: the kind of the value (kNumber, kDate, kTime,
        // kDateTime); payload: offset and length of the text in the run's
        // text area, the value's own 8-byte payload before it.
        kKeptText = 6,
        kBoolean = 7,    // parameter: text length (up to 7); payload: the value byte, then the text
        kDate = 8,
        kTime = 9,
        kDateTime = 10,
        kError = 11,
        kExtended = 12,  // payload: index into extended_
        kMediumText = 13,  // in wide records only; parameter: length - 9; the 16 payload bytes: the text
    };

    // Bytes of the longer texts of one run, handed out in order. Texts that
    // are overwritten or removed leave garbage, which is squeezed out once it
    // is half the area.
    struct TextArea {
        uint32_t size = 0;
        uint32_t capacity = 0;
        uint32_t garbage = 0;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
        const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    };

    // Bytes of a cell record: 8 payload bytes and the tag, or 16 and the tag
    // in runs that hold texts of 9 to 16 bytes.
    static constexpr uint8_t kNarrowRecord = sizeof(uint64_t) + 1;
    static constexpr uint8_t kWideRecord = 2 * sizeof(uint64_t) + 1;

    // Up to 64 consecutive rows of one column: a record per set bit of the
    // mask, ascending, in room for `capacity` records. Aligned so that a
    // run's fields never straddle two cache lines.
    struct alignas(32) Run {
        int32_t blockRow = 0;  // row >> 6
        uint8_t capacity = 0;
        uint8_t width = kNarrowRecord;
        uint8_t size = 0;      // cells stored: the bits set in mask
        uint64_t mask = 0;     // bit i: row blockRow * 64 + i is stored
        char* cells = nullptr;
        TextArea* texts = nullptr;

        Run(int32_t row, size_t room, uint8_t recordWidth = kNarrowRecord);
        Run(Run&& other) noexcept;
        Run& operator=(Run&& other) noexcept;
        ~Run();

        char* record(unsigned index) { return cells + size_t{index} * width; }
        const char* record(unsigned index) const { return cells + size_t{index} * width; }
        uint64_t payload(unsigned index) const {
            uint64_t value;
            std::memcpy(&value, record(index), sizeof(value));
            return value;
        }
        void setPayload(unsigned index, uint64_t value) { std::memcpy(record(index), &value, sizeof(value)); }
        uint8_t tag(unsigned index) const { return static_cast<uint8_t>(record(index)[width - 1]); }
        void setTag(unsigned index, uint8_t value) { record(index)[width - 1] = static_cast<char>(value); }
        unsigned count() const { return size; }
        // Room for at least `room` cells (at most 64), keeping the cells.
        void reserve(size_t room);
        // Turns the records wide, keeping the cells.
        void widen();
        // Opens an empty entry at `index` (the later ones move up) for a cell at `bit`.
        void insertAt(unsigned index, unsigned bit);
        // Opens an empty entry after the last for a cell at `bit`, above every stored one; answers its index.
        unsigned append(unsigned bit);
    };
    struct Column {
        std::vector<Run> blocks;  // ascending blockRow
    };
    // A cell out of its run, carrying its own text, during a re-keying pass.
    struct Detached {
        uint64_t payload = 0;
        uint8_t tag = 0;
        core::types::SmallText text;  // the text of the kinds that keep it in the text area
    };
    struct Lifted {
        int32_t row;
        Detached cell;
    };
    // A cell in its run.
    struct SlotRef {
        Run* run = nullptr;
        unsigned index = 0;
    };
    struct ConstSlotRef {
        const Run* run = nullptr;
        unsigned index = 0;
    };

    // Puts the value's compact form into the cell (whose old contents must
    // already be released); false, with the cell untouched, when it has none.
    static bool encodeValue(const CellValue& value, Run& run, unsigned index);
    // Room for `bytes` more in the run's text area; answers where they go.
    static uint32_t reserveText(Run& run, size_t bytes);
    // Squeezes the garbage out of a run's text area into a new one of the
    // live texts' size (none when there are none).
    static void compactTexts(Run& run);
    // Squeezes the garbage out of a run's text area where it lies, keeping its room.
    static void squeezeTexts(Run& run);
    // Room for `capacity` text bytes in all.
    static void growTexts(Run& run, size_t capacity);
    static void settleAfterFullRun(std::vector<Run>& blocks, std::vector<Run>::iterator run);
    // Keeps a full record on the side; answers its index.
    uint32_t keepFull(const OptimizedCell& entry);
    // The full records of a run taken out of the store move to `full`, the
    // run's cells then naming their places there (the store's list no longer
    // reaches them); and back into the store's list.
    void lendFullRecords(Run& run, std::vector<OptimizedCell>& full);
    void takeBackFullRecords(Run& run, std::vector<OptimizedCell>& full);
    // Text bytes of one cell of a kind that keeps them in the text area.
    static size_t textBytes(const Run& run, unsigned index);
    // Puts a value's 8-byte payload and then its kept text into the run's
    // text area; answers the cell's payload that refers to them.
    static uint64_t placeKeptText(Run& run, uint64_t payload, std::string_view text);
    // Puts a text into the cell in the most compact of the text kinds.
    static void placeText(Run& run, unsigned index, std::string_view text, bool json);
    // The text of a cell of the medium or long text kind.
    static std::string_view textAt(const Run& run, unsigned index);

    ConstSlotRef findSlot(const CellAddress& address) const;
    SlotRef findSlot(const CellAddress& address);
    SlotRef findOrCreateSlot(const CellAddress& address);
    // The cell's full record, or nothing when it is held in compact form (or absent).
    const OptimizedCell* fullRecord(ConstSlotRef slot) const;
    bool hasFormulaAt(ConstSlotRef slot) const;
    // Puts a value into a cell as setCell does: the entry keeps its ids.
    void writeValue(Run& run, unsigned index, const CellValue& value);
    // setRows for one column: appends below its last cell without a search
    // and takes the general path for anything else.
    void setColumnRows(int32_t column, size_t position, std::span<const RowValues> rows,
                       std::vector<std::pair<size_t, size_t>>& leftAlone);
    CellValue valueOf(const Run& run, unsigned index) const;
    OptimizedCell entryOf(const Run& run, unsigned index) const;
    void assign(Run& run, unsigned index, const OptimizedCell& entry);
    // Lets go of what the cell holds outside its payload (its full record or
    // its text bytes) and leaves it empty.
    void release(Run& run, unsigned index);
    void storeEntry(const CellAddress& address, const OptimizedCell& entry);
    // Removes the cells whose bits are in `removed` from a run.
    void removeFromRun(Run& run, uint64_t removed);

    Detached detach(Run& run, unsigned index);
    static void attach(Run& run, unsigned index, Detached&& cell);

    // One stretch of rows of a row edit: rows from `from` up to the next
    // stretch's move by `delta`.
    struct RowMove {
        int64_t from = 0;
        int64_t delta = 0;
    };
    // The stretches that close the gaps of taken spans, and that open them.
    static std::vector<RowMove> closingMoves(const RowSpans& spans);
    static std::vector<RowMove> openingMoves(const RowSpans& spans);
    // Moves the cells of a column as `moves` (ascending) say; rows before
    // the first stretch stay. The moves keep the order of the rows and put
    // no cell on a row that holds one. `inParts`: a long column's runs may
    // move in parts side by side (the caller isolates the task pool's work).
    static void moveColumnRows(Column& column, const std::vector<RowMove>& moves, bool inParts);
    // Puts a run of moved cells after `blocks`, merged with the last one when
    // that holds rows of the same 64 (all below the run's own); answers the
    // run the merge emptied, its room kept (none without a merge).
    static Run putAfter(std::vector<Run>& blocks, Run&& run);
    // Moves the runs `sources` (ascending, all at or after the first
    // stretch's run) as `moves` say, appending them to `blocks`, whose runs
    // lie below the rows they take.
    static void moveRuns(std::span<Run> sources, const std::vector<RowMove>& moves, std::vector<Run>& blocks);
    // moveColumnRows of each column, side by side for a long table.
    void moveRowsOfColumns(const std::vector<Column*>& columns, const std::vector<RowMove>& moves);
    // Runs work(k) for k below `count`, each on one column's own runs, side
    // by side when the store shares its columns' work (sharesColumnWork).
    void forEachColumnAlone(size_t count, const std::function<void(size_t)>& work) const;
    // Opens the spans as empty rows (the moves of placeRowSpans).
    void openRowSpans(const RowSpans& spans);
    // Puts the records [first, end) of `from` into `to` at `bits`, copying
    // their texts (ids stay): before the records `to` holds (at 0, `bits`
    // all below its rows) or after them (at its count, all above).
    static void insertRecords(Run& to, unsigned at, const Run& from, unsigned first, unsigned end, uint64_t bits);
    static void appendRecords(Run& to, const Run& from, unsigned first, unsigned end, uint64_t bits) {
        insertRecords(to, to.count(), from, first, end, bits);
    }
    // Takes the records [first, end) out of a run, and their rows, `bits`;
    // their texts are left as the area's garbage, squeezed out once half of it.
    static void eraseRecords(Run& run, unsigned first, unsigned end, uint64_t bits);
    // Counts `garbage` more text bytes of the run as unused.
    static void addTextGarbage(Run& run, uint32_t garbage);
    // Moves the cells at `bits` of a run (some, not all) to a new run of the same rows.
    static Run splitRun(Run& run, uint64_t bits);
    // Moves the cells of `from` into `to`, a run of the same rows holding none of them.
    static void mergeRun(Run& to, Run&& from);

    using Placement = std::function<std::optional<int32_t>(int32_t)>;
    using DropVisitor = std::function<void(const CellAddress&, const OptimizedCell&)>;
    // Removes the cells of a column at rows >= fromRow and answers, ascending,
    // those that place(row) gives a new row; the others are dropped (the drop
    // callback sees each first when given).
    std::vector<Lifted> liftFrom(int32_t column, Column& cells, int64_t fromRow, const Placement& place,
                                 const DropVisitor& drop);
    static void append(Column& column, int32_t row, Detached&& cell);
    void dropColumn(int32_t column, Column& cells, OptimizedCellMap* removed);

    template <typename Visitor>
    int visitColumn(int32_t column, const Column& cells, int64_t fromRow, int64_t toRow, Visitor&& visitor) const;

    std::map<int32_t, Column> columns_;
    std::vector<OptimizedCell> extended_;
    std::vector<uint32_t> freeExtended_;
    size_t cellCount_ = 0;
    CellPoolManager pool_;
};

class SparseStorage::TakenColumns {
public:
    TakenColumns();
    ~TakenColumns();
    TakenColumns(TakenColumns&& other) noexcept;
    TakenColumns& operator=(TakenColumns&& other) noexcept;
    TakenColumns(const TakenColumns&) = delete;
    TakenColumns& operator=(const TakenColumns&) = delete;

    size_t cellCount() const { return cells_; }

private:
    friend class SparseStorage;
    // Each column with its place counted from the first column taken. The
    // cells kept in full carry, instead of their index in the store's list,
    // their index in full_.
    std::vector<std::pair<uint64_t, Column>> columns_;
    std::vector<OptimizedCell> full_;
    size_t cells_ = 0;
};

class SparseStorage::TakenRows {
public:
    // What the sheet's indexes took out with the rows, for the rows' return
    // to put back (none when they could not keep it).
    std::shared_ptr<services::indexing::TakenIndexRows> indexRows;

    TakenRows();
    ~TakenRows();
    TakenRows(TakenRows&& other) noexcept;
    TakenRows& operator=(TakenRows&& other) noexcept;
    TakenRows(const TakenRows&) = delete;
    TakenRows& operator=(const TakenRows&) = delete;

    size_t cellCount() const { return cells_; }
    // Bytes held: the runs' records and texts, and the cells kept in full.
    uint64_t memoryBytes() const;

private:
    friend class SparseStorage;
    // Each column's taken runs at the rows they were taken from, ascending.
    // The cells kept in full carry their index in full_.
    std::vector<std::pair<int32_t, Column>> columns_;
    std::vector<OptimizedCell> full_;
    size_t cells_ = 0;
};

}  // namespace spreadsheet::storage
