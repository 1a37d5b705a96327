// CSVDataHandler: the cell-list, grid and range writers and the cell-list reader.

#include "spreadsheet/services/persistence/csv_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <variant>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/csv_writer.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellRange;

namespace {

// The shortest text that converts back to exactly the same double.
std::string roundTripNumber(double number) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), number);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// The cell-list VALUE of a value: a form that the reader turns back into it.
std::string cellListValueText(const CellValue& value) {
    switch (value.type()) {
        case CellType::Number: return roundTripNumber(value.asNumber());
        case CellType::Boolean: return value.asBoolean() ? "true" : "false";
        case CellType::Error: return CSVDataHandler::errorName(value.asError());
        default: return value.toString();
    }
}

const char* cellListTypeName(CellType type) {
    switch (type) {
        case CellType::Number: return "NUMBER";
        case CellType::Boolean: return "BOOLEAN";
        case CellType::Date: return "DATE";
        case CellType::Time: return "TIME";
        case CellType::DateTime: return "DATETIME";
        case CellType::Error: return "ERROR";
        case CellType::Formula: return "FORMULA";
        default: return "TEXT";
    }
}

storage::Sheet& requireSheet(storage::Sheet* sheet) {
    if (!sheet) throw EngineException("Sheet is null");
    return *sheet;
}

CellAddress addressAt(int64_t row, int64_t column) {
    return CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

bool containsUpper(std::string_view text, std::string_view word) {
    return toUpperAscii(text).find(word) != std::string::npos;
}

bool isBlankRecord(std::string_view record) {
    for (char c : record)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::vector<std::string> CSVDataHandler::splitFields(std::string_view line) const {
    return splitRecord(line, delimiter);
}

std::vector<std::string> CSVDataHandler::splitCellListLine(std::string_view line) { return splitRecord(line, ','); }

void CSVDataHandler::writeCellList(storage::Sheet* sheet, const std::string& path) {
    storage::Sheet& target = requireSheet(sheet);
    ReplacingFileWriter out(path);
    if (hasHeader) out.write("ROW,COL,VALUE,FORMULA,TYPE\n");
    std::string line;
    auto writeCell = [&](const CellAddress& address) {
        CellValue value = target.getCellValue(address);
        // A formula cell is written even when its result is empty ("=B5" with
        // B5 blank): its text travels in FORMULA so that reading restores it.
        const bool formula = target.hasFormula(address);
        if (value.isEmpty() && !formula) return;
        line.clear();
        line.append(std::to_string(address.row.value)).push_back(',');
        line.append(std::to_string(address.column.value)).push_back(',');
        appendCsvField(line, cellListValueText(value), ',');
        line.push_back(',');
        if (formula) appendCsvField(line, target.getFormula(address), ',');
        line.push_back(',');
        line.append(cellListTypeName(value.type()));
        line.push_back('\n');
        out.write(line);
    };
    if (target.isPagedMode()) {
        // Pages hold their rows whole: the table's rectangle is what is stored.
        CellRange range = target.getDataRange();
        for (int64_t row = 0; row <= range.end.row.value; ++row)
            for (int64_t column = 0; column <= range.end.column.value; ++column) writeCell(addressAt(row, column));
    } else {
        // Only the stored cells, in row-major order: a lone cell at ZZ1048576
        // costs one line, not a walk over the whole rectangle.
        for (const CellAddress& address : target.getStoredCellAddresses()) writeCell(address);
    }
    out.commit();
}

void CSVDataHandler::writeGrid(storage::Sheet* sheet, const std::string& path) {
    storage::Sheet& target = requireSheet(sheet);
    CellRange range = target.getDataRange();
    TableSelection selection;
    selection.firstColumn = 0;
    selection.lastColumn = range.end.column.value;
    selection.firstRow = 0;
    selection.lastRow = range.end.row.value;
    selection.delimiter = delimiter;
    selection.progress = writeProgress;
    writeTable(target, path, selection);
}

void CSVDataHandler::writeRows(storage::Sheet* sheet, const std::string& path, const std::vector<int64_t>& rows,
                               int64_t firstColumn, int64_t lastColumn) {
    storage::Sheet& target = requireSheet(sheet);
    TableSelection selection;
    selection.firstColumn = firstColumn;
    selection.lastColumn = lastColumn;
    selection.rows = &rows;
    selection.delimiter = delimiter;
    selection.progress = writeProgress;
    writeTable(target, path, selection);
}

void CSVDataHandler::writeRowSpan(storage::Sheet* sheet, const std::string& path, int64_t firstRow, int64_t lastRow,
                                  int64_t firstColumn, int64_t lastColumn) {
    storage::Sheet& target = requireSheet(sheet);
    TableSelection selection;
    selection.firstColumn = firstColumn;
    selection.lastColumn = lastColumn;
    selection.firstRow = firstRow;
    selection.lastRow = lastRow;
    selection.delimiter = delimiter;
    selection.progress = writeProgress;
    writeTable(target, path, selection);
}

void CSVDataHandler::writeRange(storage::Sheet* sheet, const std::string& path) {
    storage::Sheet& target = requireSheet(sheet);
    CellRange range = target.getDataRange();
    TableSelection selection;
    selection.firstColumn = range.start.column.value;
    selection.lastColumn = range.end.column.value;
    selection.firstRow = range.start.row.value;
    selection.lastRow = range.end.row.value;
    selection.delimiter = delimiter;
    selection.columnFormats = false;
    writeTable(target, path, selection);
}

void CSVDataHandler::readCellList(storage::Sheet* sheet, const std::string& path) {
    storage::Sheet& target = requireSheet(sheet);
    CsvRecordReader reader(path, ',');
    bool headerDone = false;
    std::vector<std::string> fields;
    std::string_view record;
    // Once a cell too far down is seen nothing more is stored: the list is
    // only read on to name the last row it reaches.
    std::optional<uint64_t> farthest;
    while (reader.next(record)) {
        if (isBlankRecord(record)) continue;
        if (!headerDone && hasHeader && containsUpper(record, "ROW") && containsUpper(record, "COL")) {
            headerDone = true;
            continue;
        }
        splitRecord(record, ',', fields);
        if (fields.size() < 3) continue;
        try {
            std::optional<uint64_t> row = parseWholeUInt64(fields[0]);
            std::optional<uint64_t> column = parseWholeUInt64(fields[1]);
            if (!row || !column) continue;
            const std::string& valueText = fields[2];
            std::string formula = fields.size() >= 4 ? fields[3] : std::string();
            std::string typeName = fields.size() >= 5 ? fields[4] : std::string("TEXT");
            if (maxRows - 1 < *row || maxColumns - 1 < *column) continue;
            // A cell list holds one sheet: a cell outside its columns, or on a
            // row past the last one an index can name, is skipped. Rows past
            // 1,048,575 are kept: a long table is saved and read back whole.
            if (*row >= storage::Sheet::kAddressableRows || *column >= target.getMaxColumns()) continue;
            if (*row >= kMaxListedRows) farthest = std::max(farthest.value_or(0), *row);
            if (farthest) continue;
            CellAddress address = addressAt(static_cast<int64_t>(*row), static_cast<int64_t>(*column));
            // A formula is restored whatever its saved result reads as (even
            // the merged-cell marker).
            if (!formula.empty()) {
                target.setCellFormula(address, formula);
                continue;
            }
            if (typeName == "MERGED" || isMergedMarker(valueText)) {
                target.setCellValue(address, CellValue());
                continue;
            }
            target.setCellValue(address, parseCellListValue(valueText, typeName));
        } catch (const std::exception&) {
            // A bad line is skipped; reading goes on.
        }
    }
    if (farthest)
        throw EngineException(core::types::formatText(
            "This table reaches row %llu, past row %llu. The file was not opened.",
            static_cast<unsigned long long>(*farthest + 1), static_cast<unsigned long long>(kMaxListedRows)));
}

}  // namespace spreadsheet::services::persistence
