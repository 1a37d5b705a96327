#pragma once
// One page of a paged table: 10,000 consecutive rows of cells in memory, and
// the byte form of its page file.
//
// Page file (little-endian): magic 0x50414745, version, pageId, columnCount,
// rowCount, then per row a uint32 cell count and that many cell records (a
// kind byte and its payload). Version 1 records keep only kind and payload;
// version 2 records keep everything a value shows: the texts numbers and
// booleans were read from, number formatting, error kinds, the JSON flag of
// texts and the coordinate settings of points. Version 3 has version 2's
// fields in the short forms of CompactWriter (counts, lengths and integers as
// varints, whole numbers as integers), about half the bytes for typical
// tables. Version 4, which is written now, is version 3 with a row directory
// between the header and the rows: a uint32 stride, a uint32 entry count and
// that many uint32 file offsets, the first byte of every stride-th row
// (rows 0, stride, 2 x stride ...), so that a reader of a few cells reads
// only the rows around them; a stride of 0 says the offsets are not to be
// used. The header is the same in every version.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/storage/paged/column_cell.h"
#include "spreadsheet/storage/paged/paged_files.h"

namespace spreadsheet::storage::paged {

inline constexpr int32_t kRowsPerPage = 10000;
// The sheet shows 702 columns (to ZZ); its stored columns may reach as far
// again: a column deleted from a paged table keeps its stored column until
// the table is dropped, and the shown columns after it take stored columns
// further right. No page or store is wider, and a file that declares more
// columns is damaged.
inline constexpr int32_t kMaxShownColumns = 702;
inline constexpr int32_t kMaxPageColumns = 2 * kMaxShownColumns;
inline constexpr uint32_t kPageMagic = 0x50414745;
inline constexpr uint32_t kPageVersionPlain = 1;
inline constexpr uint32_t kPageVersionExact = 2;
inline constexpr uint32_t kPageVersionCompact = 3;
inline constexpr uint32_t kPageVersionIndexed = 4;
inline constexpr uint32_t kPageVersionCurrent = kPageVersionIndexed;
// Rows between two entries of a version-4 page's row directory.
inline constexpr int32_t kRowDirectoryStride = 32;

// One cell of a page to change in place (Page::patchCells), or to read
// (Page::readCells): its row within the page, its column, the new value
// (unused by a read) and where the value it held goes.
struct CellPatch {
    int32_t localRow = 0;
    int32_t col = 0;
    const core::types::CellValue* value = nullptr;
    core::types::CellValue* before = nullptr;
};

// A record of one row's cell of a column in a page file, as
// appendCellRecord writes it (Page::mapColumn): its row
// within the page, or in the table where the caller says so.
struct ColumnRecord {
    int32_t row = 0;
    std::string_view record;
};

// Records of cells of one column, by row, held: `rows` ascending, the
// record of rows[k] in records[ends[k - 1], ends[k]).
struct ColumnRecords {
    std::vector<int32_t> rows;
    std::string records;
    std::vector<uint32_t> ends;

    size_t size() const { return rows.size(); }
    std::string_view record(size_t k) const {
        const uint32_t from = k == 0 ? 0 : ends[k - 1];
        return std::string_view(records).substr(from, ends[k] - from);
    }
    void add(int32_t row, std::string_view record) {
        rows.push_back(row);
        records.append(record);
        ends.push_back(static_cast<uint32_t>(records.size()));
    }
};

struct Page {
    int32_t pageId = 0;
    int32_t columnCount = 0;
    int32_t rowCount = 0;
    // Always rowCount entries; a row may hold no cells, or fewer than columnCount.
    std::vector<std::vector<core::types::CellValue>> rows;
    bool dirty = false;
    int64_t lastAccessMs = 0;

    // An empty page, not dirty, stamped with the current time.
    static Page create(int32_t pageId, int32_t columnCount);

    // The stored value, or Empty outside the stored rows and cells.
    core::types::CellValue getCell(int32_t localRow, int32_t col) const {
        if (localRow < 0 || localRow >= rowCount || col < 0 || col >= columnCount) return core::types::CellValue();
        if (static_cast<size_t>(localRow) >= rows.size()) return core::types::CellValue();
        const auto& row = rows[static_cast<size_t>(localRow)];
        if (static_cast<size_t>(col) >= row.size()) return core::types::CellValue();
        return row[static_cast<size_t>(col)];
    }
    // Positions outside the page (negative, from kRowsPerPage rows or
    // kMaxPageColumns columns on) are ignored.
    void setCell(int32_t localRow, int32_t col, const core::types::CellValue& value);
    // The same limits; values beyond the last column are dropped.
    void setRow(int32_t localRow, std::vector<core::types::CellValue> values);
    // Takes a whole row out, leaving it without cells; the page turns dirty
    // when the row held any. An empty list for rows the page does not hold.
    std::vector<core::types::CellValue> takeRow(int32_t localRow);

    // The page file's content in the given format version (1 to 4).
    std::string serialize(uint32_t version = kPageVersionCurrent) const;
    // The same bytes into `out`, replacing what it held; its memory is reused.
    void serializeInto(std::string& out, uint32_t version = kPageVersionCurrent) const;
    // Sets the column count recorded in a page file's bytes, as serialize
    // made them.
    static void setColumnCountOf(std::string& bytes, int32_t columnCount);
    // Reads a page file of version 1 to 4. A bad magic number, an unknown
    // version, counts that are negative, exceed the bytes present or the
    // page's limits (rows, columns), an unknown
    // kind code or a cut-short file raise an EngineException; nothing is kept.
    static Page deserialize(std::string_view bytes);
    // The same into a page whose rows' memory is reused; on error the page
    // holds no meaningful content.
    static void deserialize(std::string_view bytes, Page& into);

    // The bytes of a version 2, 3 or 4 page file in which the cells were written in
    // turn, as setCell on the page read from `bytes` and serialize would
    // make them, without reading the page's other cells into values; each
    // cell's value before its write goes to its `before` (where it has one). False, with `out`
    // and the befores unspecified, when the file is of neither version, is
    // damaged, or a cell is not stored yet (beyond its row's cells or the
    // page's rows): deserialize, setCell and serialize then do the work. The
    // cells are written in the file's own version.
    static bool patchCells(std::string_view bytes, std::span<const CellPatch> cells, std::string& out);
    // The values of the cells, each to its `before`, read from the bytes of a
    // version 2, 3 or 4 page file as getCell answers them on the page deserialized;
    // false as patchCells (cells not stored read as Empty, not false).
    static bool readCells(std::string_view bytes, std::span<const CellPatch> cells);
    // What readCells answers, read from a version-4 page file on the disk
    // through its row directory: only the header, the directory and the
    // blocks of rows that hold the cells are read, so that the cost follows
    // the cells asked for rather than the page. Unusable when the file is of
    // another version, its directory is switched off or disagrees with its
    // rows, or a read fails: the caller then reads the whole file (which
    // reports any damage). The befores are unspecified unless Read.
    enum class FileRead { Read, Missing, Unusable };
    static FileRead readCellsFromFile(const std::filesystem::path& path, std::span<const CellPatch> cells);
    // The same from a file opened already.
    static FileRead readCellsFromFile(FileRangeReader& file, std::span<const CellPatch> cells);

    // Each cell of column `col` on the rows [fromRow, toRow) that stores
    // a record handed to `change`(row, record, replacement), which leaves
    // `replacement` as it is to keep the cell or points it at the record
    // that takes its place (valid until its next call); the records of the
    // cells changed are appended to `held`, by row. In one pass over a
    // version 3 or 4 page file, as setCell of each new value and serialize
    // would make it, no value made; false, `out` and `held` unspecified,
    // when the file is of another version or damaged, and with `everyRow`
    // also when a row of them does not store the column (beyond its stored
    // cells or the page's rows): deserialize and the page's own mapColumn
    // then do the work.
    using ColumnChange = std::function<void(int32_t row, std::string_view record, std::string_view& replacement)>;
    static bool mapColumn(std::string_view bytes, int32_t col, int32_t fromRow, int32_t toRow, bool everyRow,
                          const ColumnChange& change, std::string& out, ColumnRecords& held);
    // The same on the page in memory, an Empty cell's record handed for a
    // cell not stored; with `everyRow` the rows up to toRow are reached
    // even past the page's rows.
    void mapColumn(int32_t col, int32_t fromRow, int32_t toRow, bool everyRow, const ColumnChange& change,
                   ColumnRecords& held);
    // mapColumn over the rows `rows` alone (local, ascending, none twice),
    // for a change known to leave every other row as it is: in a file their
    // records are found through the page's row directory, so that the cost
    // follows the rows rather than the page, and only the records changed
    // are written anew. A row that does not store the column is passed over;
    // with `everyRow` the file variant then answers false, as mapColumn.
    static bool mapColumnRows(std::string_view bytes, int32_t col, std::span<const int32_t> rows, bool everyRow,
                              const ColumnChange& change, std::string& out, ColumnRecords& held);
    void mapColumnRows(int32_t col, std::span<const int32_t> rows, bool everyRow, const ColumnChange& change,
                       ColumnRecords& held);

    // Memory estimate: 48 + 16 per row entry + 104 per cell.
    int64_t estimateSize() const;

    bool operator==(const Page& other) const;
    int64_t toHash() const;
};

// One value in the short form a page file of the current version holds it
// in, everything the value shows kept, appended to `out`; and read back from
// where `in` stands (a damaged record raises as a damaged page does).
void appendCellRecord(std::string& out, const core::types::CellValue& value);
// The record of a plain text (not marked JSON), as appendCellRecord writes
// the text's value, without making the value.
void appendTextRecord(std::string& out, std::string_view text);
// Whether a record shows nothing: an Empty value's, or a formula's kind,
// which a page file's reader takes as Empty.
bool isEmptyCellRecord(std::string_view record);
// The record of an Empty value.
std::string_view emptyCellRecord();
// The text of a record appendTextRecord wrote (a plain text's); false for any other record.
bool plainTextOfRecord(std::string_view record, std::string_view& text);
core::types::CellValue readCellRecord(ByteReader& in);
// Steps over such a record without making a value of it.
void skipCellRecord(ByteReader& in);

// Reads the rows of a page file of any version one at a time, each into a
// row whose memory is reused, so that a reader of a whole page never holds
// all its values at once. The values are those deserialize gives, and the
// header and each row are checked as it checks them; damage in a row is
// only seen when that row is read.
class PageFileRows {
public:
    // `bytes` must outlive the reader. A bad header raises an EngineException.
    explicit PageFileRows(std::string_view bytes);
    PageFileRows(const PageFileRows&) = delete;
    PageFileRows& operator=(const PageFileRows&) = delete;

    int32_t columnCount() const { return columnCount_; }
    int32_t rowCount() const { return rowCount_; }
    // Where in the bytes the next row starts (past the last: where the rows end).
    size_t position() const { return in_.position(); }
    // The next row's cells into `row`, replacing what it held; false, with
    // `row` as it was, once every row is read. A damaged row raises.
    bool next(std::vector<core::types::CellValue>& row);
    // The next rows' cells of the given columns only, as many rows as
    // `values` holds columns.size() values for (or as remain): the cell of
    // columns[i] in the k-th of them into values[k * columns.size() + i]
    // (Empty where the row holds no such cell). The records of the other
    // cells are stepped over without values made of them; the columns may
    // come in any order. Gives the number of rows read, 0 once every row is
    // read. A damaged row raises, though a stepped-over record is checked
    // only as far as its length.
    int32_t nextColumns(std::span<const int32_t> columns, std::span<core::types::CellValue> values);
    // nextColumns with the texts left in the bytes: no value is made of a
    // text cell, whose text is handed as a view (ColumnCell).
    int32_t nextColumnCells(std::span<const int32_t> columns, std::span<ColumnCell> cells);
    // nextColumns with the numbers and texts left in the bytes (NumericCell).
    int32_t nextNumericCells(std::span<const int32_t> columns, std::span<NumericCell> cells);

private:
    template <typename Cell>
    int32_t readColumns(std::span<const int32_t> columns, std::span<Cell> cells);

    // Positions of nextColumns' columns ordered by column, kept between rows.
    std::vector<size_t> order_;
    std::vector<int32_t> orderedFor_;
    ByteReader in_;
    uint32_t version_ = 0;
    int32_t columnCount_ = 0;
    int32_t rowCount_ = 0;
    int32_t read_ = 0;
};

// Writes a page file of the current version row by row, without the rows
// being held as values: the bytes are those serialize gives for a page of the
// same id, column count and rows. Each row's cell count comes first.
class PageFileWriter {
public:
    // Starts `out`, whose memory is reused, with the header of a page of
    // `rowCount` rows; exactly that many rows are to follow.
    PageFileWriter(std::string& out, int32_t pageId, int32_t columnCount, int32_t rowCount);
    void beginRow(uint32_t cellCount) {
        if (rowsBegun_++ % kRowDirectoryStride == 0) rowStarts_.push_back(out_.position());
        compact_.u32(cellCount);
    }
    void cell(const core::types::CellValue& value);
    // The cell of a plain (not JSON) text value holding `text`, as cell()
    // writes it, without a value made of it.
    void text(std::string_view text);
    // Cuts `out` to what was written and fills in its row directory.
    void finish();

private:
    std::string& bytes_;
    BufferWriter out_;
    CompactWriter<BufferWriter> compact_;
    int32_t rowsBegun_ = 0;
    size_t directoryEntries_ = 0;
    std::vector<size_t> rowStarts_;
};

}  // namespace spreadsheet::storage::paged
