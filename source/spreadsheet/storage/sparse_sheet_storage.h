#pragma once
// The in-memory cell store of a sheet: only cells that hold something are
// stored. Cells live per column in runs of 64 rows; a run keeps a bit per row
// and a dense array of compact entries, so a stored number or short text costs
// about 32 bytes. Entries whose value has no compact form, or that carry a
// style, metadata or formula id, keep a full OptimizedCell on the side.

#include <cstdint>
#include <functional>
#include <map>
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

namespace spreadsheet::storage {

using core::types::CellAddress;
using core::types::CellRange;

using OptimizedCellMap = std::unordered_map<CellAddress, OptimizedCell>;

// Memory of the store's cell runs. A run of 64 cells, the size of every full
// run, comes from large blocks shared by all stores (asked of the system in
// huge pages where it has them): a store of millions of cells would
// otherwise touch fresh memory one small page at a time, which costs more
// than filling it. Other sizes come from the ordinary heap.
void* allocateCellRun(size_t bytes);
void releaseCellRun(void* memory, size_t bytes) noexcept;

template <typename T>
struct CellRunAllocator {
    using value_type = T;
    CellRunAllocator() = default;
    template <typename U>
    CellRunAllocator(const CellRunAllocator<U>&) noexcept {}
    T* allocate(size_t count) { return static_cast<T*>(allocateCellRun(count * sizeof(T))); }
    void deallocate(T* memory, size_t count) noexcept { releaseCellRun(memory, count * sizeof(T)); }
    friend bool operator==(const CellRunAllocator&, const CellRunAllocator&) { return true; }
};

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
    // Visits every entry; stops at the first non-zero visitor result and answers it.
    int forEachCell(const std::function<int(const CellAddress&, const OptimizedCell&)>& visitor) const;
    // The stored addresses of one row (ascending columns) or one column (ascending rows).
    std::vector<CellAddress> getRowCells(uint64_t row) const;
    std::vector<CellAddress> getColumnCells(uint64_t column) const;
    // toRow - fromRow + 1 values of one column, Empty where nothing is stored.
    std::vector<CellValue> getColumnSlice(uint64_t column, uint64_t fromRow, uint64_t toRow) const;
    // The stored values of one column in rows [fromRow, toRow], ascending and
    // read in place (cells holding nothing are not visited); stops at the
    // first non-zero visitor result and answers it.
    int forEachValueInColumn(uint64_t column, uint64_t fromRow, uint64_t toRow,
                             const std::function<int(uint64_t row, const CellValue& value)>& visitor) const;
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
    // Takes out the cells of the listed rows (ascending, without repeats; a
    // list out of order is sorted first) and closes the gaps.
    OptimizedCellMap deleteRowSet(const std::vector<uint64_t>& rows);

private:
    // A compact entry: payload, one text and the value's small fields. When
    // kExtended is set the payload is an index into extended_.
    struct Slot {
        uint64_t payload = 0;
        core::types::SmallText text;
        uint8_t type = 0;
        uint8_t precision = 0;
        uint8_t flags = 0;
        uint8_t coordSystem = 0;
        uint8_t coordType = 0;
        int16_t decimalPlaces = -1;
    };
    static constexpr uint8_t kCurrency = 1;
    static constexpr uint8_t kJson = 2;
    static constexpr uint8_t kExtended = 0x80;

    // Up to 64 consecutive rows of one column.
    using Slots = std::vector<Slot, CellRunAllocator<Slot>>;
    struct Block {
        int32_t blockRow = 0;  // row >> 6
        uint64_t mask = 0;     // bit i: row blockRow * 64 + i is stored
        Slots slots;  // one per set bit, ascending rows
    };
    struct Column {
        std::vector<Block> blocks;  // ascending blockRow
    };
    // A cell lifted out of a column during a re-keying pass.
    struct Lifted {
        int32_t row;
        Slot slot;
    };

    static bool encodeValue(const CellValue& value, Slot& slot);
    static CellValue decodeValue(const Slot& slot);

    const Slot* findSlot(const CellAddress& address) const;
    Slot* findSlot(const CellAddress& address);
    Slot& findOrCreateSlot(const CellAddress& address);
    // Puts a value into a slot as setCell does: the entry keeps its ids.
    void writeValue(Slot& slot, const CellValue& value);
    // setRows for one column: appends below its last cell without a search
    // and takes the general path for anything else.
    void setColumnRows(int32_t column, size_t position, std::span<const RowValues> rows,
                       std::vector<std::pair<size_t, size_t>>& leftAlone);
    CellValue valueOf(const Slot& slot) const;
    OptimizedCell entryOf(const Slot& slot) const;
    void assign(Slot& slot, const OptimizedCell& entry);
    void release(Slot& slot);
    void storeEntry(const CellAddress& address, const OptimizedCell& entry);

    // Removes and answers the cells of a column at rows >= fromRow, ascending.
    std::vector<Lifted> liftFrom(Column& column, int64_t fromRow);
    static void append(Column& column, int32_t row, Slot&& slot);
    // Lifts the cells at rows >= fromRow of every column and puts each back
    // where place(row) says: a row, or nothing to drop it (the drop callback
    // sees it first when given).
    void rekeyRows(int64_t fromRow, const std::function<std::optional<int32_t>(int32_t)>& place,
                   const std::function<void(const CellAddress&, const OptimizedCell&)>& drop);
    void dropColumn(int32_t column, Column& cells, OptimizedCellMap* removed);

    template <typename Visitor>
    int visitColumn(int32_t column, const Column& cells, int64_t fromRow, int64_t toRow, Visitor&& visitor) const;

    std::map<int32_t, Column> columns_;
    std::vector<OptimizedCell> extended_;
    std::vector<uint32_t> freeExtended_;
    size_t cellCount_ = 0;
    CellPoolManager pool_;
};

}  // namespace spreadsheet::storage
