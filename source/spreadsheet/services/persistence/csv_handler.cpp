// CSVDataHandler: the cell-list, grid and range writers and the cell-list reader.

#include "spreadsheet/services/persistence/csv_handler.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <variant>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellRange;

namespace {

// Writes a file through a temporary file in the same folder that replaces
// the target only once everything is written, so a failed write never
// destroys the previous file.
class ReplacingFileWriter {
public:
    explicit ReplacingFileWriter(const std::string& path) : target_(path) {
        std::filesystem::path folder = target_.parent_path();
        if (folder.empty()) folder = ".";
        std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) throw EngineException("Cannot create file in " + folder.string() + " for " + path);
        temp_ = pattern;
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            ::close(fd);
            std::filesystem::remove(temp_);
            throw EngineException("Cannot write file: " + path);
        }
        buffer_.reserve(kFlushBytes + 4096);
    }
    ~ReplacingFileWriter() {
        if (file_) {
            std::fclose(file_);
            std::error_code ec;
            std::filesystem::remove(temp_, ec);
        }
    }

    void write(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= kFlushBytes) flush();
    }
    void commit() {
        flush();
        bool failed = std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0;
        failed = std::fclose(file_) != 0 || failed;
        file_ = nullptr;
        std::error_code ec;
        if (failed) {
            std::filesystem::remove(temp_, ec);
            throw EngineException("Cannot write file: " + target_.string());
        }
        // The temporary file was made private; the result gets the usual mode.
        std::filesystem::permissions(temp_,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                     ec);
        std::filesystem::rename(temp_, target_, ec);
        if (ec) {
            std::filesystem::remove(temp_, ec);
            throw EngineException("Cannot replace file: " + target_.string());
        }
    }

private:
    static constexpr size_t kFlushBytes = 1 << 20;

    void flush() {
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            throw EngineException("Cannot write file: " + target_.string());
        }
        buffer_.clear();
    }

    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::FILE* file_ = nullptr;
    std::string buffer_;
};

// Appends the field, quoted when it holds the delimiter, a quote or a line break.
void appendField(std::string& out, std::string_view text, char delimiter) {
    bool quote = false;
    for (char c : text) {
        if (c == delimiter || c == '"' || c == '\n' || c == '\r') {
            quote = true;
            break;
        }
    }
    if (!quote) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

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

// The text a grid or range save writes for a number: the text it was read
// from when it kept one, else the shortest text that reads back as the same
// double (a display text such as "0" for 1.5e-9 would lose it).
std::string savedNumberText(const CellValue& value) {
    if (!value.numberText().empty()) return std::string(value.numberText());
    double number = value.asNumber();
    if (!std::isfinite(number)) return value.toString();
    // Whole numbers as digits (10000000, not 1e+07).
    if (std::trunc(number) == number && std::fabs(number) < 1e15) {
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed);
        if (ec == std::errc()) return std::string(buffer, end);
    }
    return roundTripNumber(number);
}

// The field a grid save writes for a value in a column with a type
// specification of the same kind: what the file held where the value keeps
// it (numbers, Booleans), date-times in the column's date-time pattern (the
// form they were read in), everything else as the column shows it.
std::string gridFieldText(const CellValue& value, const data_types::ColumnTypeSpec& spec) {
    switch (value.type()) {
        case CellType::Number: return savedNumberText(value);
        case CellType::Boolean:
            if (!value.boolText().empty()) return std::string(value.boolText());
            break;
        case CellType::DateTime: {
            data_types::ColumnFormat format = spec.getFormat();
            if (const auto* patterns = std::get_if<data_types::DateTimeFormat>(&format)) {
                core::types::DateTime moment = value.asDateTime();
                return data_types::formatTimePattern(
                    data_types::formatDatePattern(patterns->dateTimeFormat, moment.date()), moment.time());
            }
            break;
        }
        default: break;
    }
    return spec.format(value);
}

// The field of a value without column formatting.
std::string plainFieldText(const CellValue& value) {
    return value.isNumber() ? savedNumberText(value) : value.toString();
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
        appendField(line, cellListValueText(value), ',');
        line.push_back(',');
        if (formula) appendField(line, target.getFormula(address), ',');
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

namespace {

// Writes the rows that `rowAt` gives (count of them), columns firstColumn ..
// lastColumn, each value formatted by its column's type specification when
// the kinds agree, else in its plain form.
template <typename RowAt>
void writeFormattedRows(storage::Sheet& target, const std::string& path, char delimiter, int64_t firstColumn,
                        int64_t lastColumn, size_t count, RowAt&& rowAt) {
    // The columns' specifications, looked up once.
    size_t width = lastColumn >= firstColumn ? static_cast<size_t>(lastColumn - firstColumn + 1) : 0;
    std::vector<std::optional<data_types::ColumnTypeSpec>> specs(width);
    for (size_t k = 0; k < width; ++k) {
        uint64_t column = static_cast<uint64_t>(firstColumn) + k;
        if (target.hasColumnTypeSpec(column)) specs[k] = target.getColumnTypeSpec(column);
    }
    ReplacingFileWriter out(path);
    std::string line;
    for (size_t index = 0; index < count; ++index) {
        int64_t row = rowAt(index);
        line.clear();
        for (size_t k = 0; k < width; ++k) {
            if (k > 0) line.push_back(delimiter);
            CellValue value = target.getCellValue(addressAt(row, firstColumn + static_cast<int64_t>(k)));
            if (value.isEmpty() || value.isNone()) continue;
            const auto& spec = specs[k];
            if (spec && spec->getType() == value.type()) appendField(line, gridFieldText(value, *spec), delimiter);
            else appendField(line, plainFieldText(value), delimiter);
        }
        line.push_back('\n');
        out.write(line);
    }
    out.commit();
}

}  // namespace

void CSVDataHandler::writeGrid(storage::Sheet* sheet, const std::string& path) {
    storage::Sheet& target = requireSheet(sheet);
    CellRange range = target.getDataRange();
    writeFormattedRows(target, path, delimiter, 0, range.end.column.value,
                       static_cast<size_t>(range.end.row.value + 1), [](size_t index) { return static_cast<int64_t>(index); });
}

void CSVDataHandler::writeRows(storage::Sheet* sheet, const std::string& path, const std::vector<int64_t>& rows,
                               int64_t firstColumn, int64_t lastColumn) {
    storage::Sheet& target = requireSheet(sheet);
    writeFormattedRows(target, path, delimiter, firstColumn, lastColumn, rows.size(),
                       [&rows](size_t index) { return rows[index]; });
}

void CSVDataHandler::writeRange(storage::Sheet* sheet, const std::string& path) {
    storage::Sheet& target = requireSheet(sheet);
    CellRange range = target.getDataRange();
    ReplacingFileWriter out(path);
    std::string line;
    for (int64_t row = range.start.row.value; row <= range.end.row.value; ++row) {
        line.clear();
        for (int64_t column = range.start.column.value; column <= range.end.column.value; ++column) {
            if (column > range.start.column.value) line.push_back(delimiter);
            appendField(line, plainFieldText(target.getCell(addressAt(row, column)).value), delimiter);
        }
        line.push_back('\n');
        out.write(line);
    }
    out.commit();
}

void CSVDataHandler::readCellList(storage::Sheet* sheet, const std::string& path) {
    storage::Sheet& target = requireSheet(sheet);
    CsvRecordReader reader(path, ',');
    bool headerDone = false;
    std::vector<std::string> fields;
    std::string_view record;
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
            // A cell list holds one sheet: a cell outside the sheet's limits is
            // skipped, never allowed to stretch the sheet's extent.
            if (*row >= target.getMaxRows() || *column >= target.getMaxColumns()) continue;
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
}

}  // namespace spreadsheet::services::persistence
