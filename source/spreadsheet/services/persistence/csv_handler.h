#pragma once
// Writing a sheet as CSV text (the cell list a workbook stores, the grid the
// user exports, the data range) and reading it back: the cell-list reader,
// the bulk import of table-shaped files in parallel batches, and the parsers
// that turn one field's text into a typed value.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/column_scan.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::persistence {

using core::types::CellType;
using core::types::CellValue;

// How the text of one column is read: its type code and, for numbers and
// dates, the form the column's values were found to use.
struct ColumnParseFormat {
    int32_t type = 0;
    // Number columns: the decimal separator, and the grouping separator, which
    // is accepted only between groups of three digits.
    char decimalSeparator = '.';
    char groupingSeparator = ',';
    // Date, date-time and time columns: the pattern the values follow
    // ("dd/MM/yyyy", "yyyy-MM-dd HH:mm:ss", "h:mm tt"); empty when unknown.
    std::string datePattern;
    // Number columns: the decimals the column shows a number with when it
    // keeps no text. Above 0, whole numbers keep their text too, so that 76
    // shows as 76 and not 76.00.
    int32_t decimalPlaces = 0;
};

// (processed, total, fraction from 0 to 1, status text), on the importing thread.
using ImportProgressCallback = std::function<void(uint32_t, uint32_t, float, const std::string&)>;
// Bit 0 set asks an import to stop; written by another thread.
using CancelFlag = std::atomic<uint8_t>;

class CSVDataHandler {
public:
    // Files of this size or more are imported into paged storage.
    static constexpr uint64_t kPagedImportThreshold = 104857600;
    // Lines parsed together on the worker pool and then written.
    static constexpr size_t kBatchLines = 1000;
    // Free memory is returned to the system after this many lines.
    static constexpr uint64_t kReclaimEveryLines = 50000;

    virtual ~CSVDataHandler() = default;

    // One line per non-empty cell after the header "ROW,COL,VALUE,FORMULA,TYPE".
    virtual void writeCellList(storage::Sheet* sheet, const std::string& path);
    // The sheet as a table from A1 to the data range's last cell, formatted by
    // the columns' type specifications.
    virtual void writeGrid(storage::Sheet* sheet, const std::string& path);
    // The listed rows only, in the given order, columns firstColumn ..
    // lastColumn, formatted as writeGrid formats them.
    virtual void writeRows(storage::Sheet* sheet, const std::string& path, const std::vector<int64_t>& rows,
                           int64_t firstColumn, int64_t lastColumn);
    // Rows firstRow .. lastRow, columns firstColumn .. lastColumn, formatted
    // as writeGrid formats them.
    void writeRowSpan(storage::Sheet* sheet, const std::string& path, int64_t firstRow, int64_t lastRow,
                      int64_t firstColumn, int64_t lastColumn);
    // A cell list names cells on rows below this many: the index upkeep of a
    // column gathers a value for every row down to its last cell, so a tiny
    // list naming a cell billions of rows down would take gigabytes.
    static constexpr uint64_t kMaxListedRows = 100000000;

    // Stores every cell of a cell list; bad lines are skipped. Raises when
    // the list names a cell on a row past kMaxListedRows (the sheet may then
    // hold some of the other cells).
    virtual void readCellList(storage::Sheet* sheet, const std::string& path);
    // The data range exactly, display texts without column formatting.
    virtual void writeRange(storage::Sheet* sheet, const std::string& path);
    // Loads a whole CSV file into the sheet from (startRow, startColumn); each
    // field is parsed by its column's type code, fields past the list are
    // inferred. Raises when the file cannot be read.
    virtual void importBulk(storage::Sheet* sheet, const std::string& path, uint64_t startRow, uint64_t startColumn,
                            const std::vector<int32_t>& columnTypes, const CancelFlag* cancelFlag,
                            const ImportProgressCallback& progress);
    virtual void setDelimiter(char delimiter) { this->delimiter = delimiter; }
    virtual void setHasHeader(bool hasHeader) { this->hasHeader = hasHeader; }
    virtual void setMaxRows(uint64_t maxRows) { this->maxRows = maxRows; }
    virtual void setMaxColumns(uint64_t maxColumns) { this->maxColumns = maxColumns; }

    // importBulk with each column's detected number form and date pattern.
    void importBulk(storage::Sheet* sheet, const std::string& path, uint64_t startRow, uint64_t startColumn,
                    const std::vector<ColumnParseFormat>& columns, const CancelFlag* cancelFlag,
                    const ImportProgressCallback& progress);
    // The import of files of kPagedImportThreshold bytes or more.
    void importPaged(storage::Sheet* sheet, const std::string& path, uint64_t startRow, uint64_t startColumn,
                     const std::vector<ColumnParseFormat>& columns, const CancelFlag* cancelFlag,
                     const ImportProgressCallback& progress);

    // Problems of the last import that the caller should show the user (the
    // import still completed): columns beyond the sheet's last one, which
    // were not imported. Empty when there were none.
    const std::vector<std::string>& getImportWarnings() const { return importWarnings_; }
    // "CSV file has N columns: ..." naming how many of a file's columns an
    // import leaves out when it keeps the first `keptColumns`.
    static std::string columnsNotImportedMessage(uint64_t fileColumns, uint64_t keptColumns = 702);

    // With it on, a paged import (from the file's first row) also gathers the
    // basic-index scans of the columns of the file's first record from the
    // values as it parses them, so that they need no second reading.
    bool gatherIndexScans = false;
    // The scans the last paged import gathered (index rows count from the
    // row after the header, one scan a column), or none; given away.
    std::vector<indexing::ColumnScan> takeIndexScans() { return std::move(indexScans_); }

    // ---- splitting ----
    std::vector<std::string> splitFields(std::string_view line) const;
    static std::vector<std::string> splitCellListLine(std::string_view line);

    // ---- field parsers (pure) ----
    // A cell-list VALUE by its TYPE name; raises on a NUMBER, TIME or DATETIME
    // text of the wrong shape.
    static CellValue parseCellListValue(std::string_view text, std::string_view typeName);
    // A field of a column of the given type; what does not parse is Text.
    static CellValue parseTypedField(std::string_view text, int32_t typeCode);
    static CellValue parseTypedField(std::string_view text, const ColumnParseFormat& column);
    // A field of no known column type: the kind is read from the text.
    static CellValue inferFieldValue(std::string_view text);
    // Raises on text that is not a number.
    static double parseNumberText(std::string_view text);
    static bool isTrueWord(std::string_view text);
    // A Date, or the trimmed text as Text.
    static CellValue parseDateText(std::string_view text);
    // Raises "Invalid time format".
    static CellValue parseTimeText(std::string_view text);
    // Raises "Invalid datetime format".
    static CellValue parseDateTimeText(std::string_view text);
    // An Error value by its name; unknown names are VALUE.
    static CellValue parseErrorName(std::string_view text);
    // The name under which an error is written so that it reads back.
    static const char* errorName(core::types::ErrorType error);

    char delimiter = ',';
    bool hasHeader = true;
    // Told the share of the rows written so far by the table writes (may be empty).
    std::function<void(double)> writeProgress;
    uint64_t maxRows = 0;
    uint64_t maxColumns = 0;

private:
    std::vector<std::string> importWarnings_;
    std::vector<indexing::ColumnScan> indexScans_;
};

}  // namespace spreadsheet::services::persistence
