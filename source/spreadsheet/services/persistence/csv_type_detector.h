#pragma once
// Column type detection: from the first lines of a CSV file, whether the
// first line is a header and which type each column holds (Number, Boolean,
// Date, DateTime, Time or Text), with the date pattern of date columns and
// the number format of number columns. Also classifies values already in a
// sheet.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/services/persistence/csv_handler.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::persistence {

struct DetectedNumberFormat {
    bool hasThousandsSeparator = false;
    int32_t decimalPlaces = 0;
    std::string thousandsSeparator = ",";
    std::string decimalSeparator = ".";
    data_types::NumberLocale locale = data_types::NumberLocale::DotDecimal;
};

struct TypeDetectionResult {
    bool hasHeader = false;
    std::vector<int32_t> types;               // one CellType code per column
    std::vector<std::string> dateFormats;     // pattern of Date, DateTime and Time columns, else empty
    std::vector<DetectedNumberFormat> numberFormats;
    std::vector<std::string> headers;         // first-line fields, or "Column1", "Column2", ...
    std::vector<std::string> messages;

    // How the import reads each column: its type, number separators and date pattern.
    std::vector<ColumnParseFormat> columnParseFormats() const;
};

// A compiled regular expression of the detector, and the detector's lists of them.
class DetectorPattern;
struct DetectorPatterns;

class CSVTypeDetector {
public:
    CSVTypeDetector();
    virtual ~CSVTypeDetector();
    CSVTypeDetector(const CSVTypeDetector&) = delete;
    CSVTypeDetector& operator=(const CSVTypeDetector&) = delete;

    // Reads at most max(sampleSize, 10) + 1 non-empty lines. Never raises:
    // problems are reported in the result's messages.
    virtual TypeDetectionResult detectTypes(const std::string& path, char delimiter, size_t sampleSize);
    // Header row and column type specifications onto the sheet.
    virtual void applyDetectedTypes(storage::Sheet* sheet, const TypeDetectionResult& result);
    virtual int32_t classifyValue(std::string_view text);
    // The pattern of a date or date-time text; empty when none fits.
    virtual std::string detectDateTimeFormat(std::string_view text);
    // Fields of a line, each trimmed.
    virtual std::vector<std::string> splitLine(std::string_view line, char delimiter);
    // The kind of at least half of the first sampleSize non-empty texts, else Text.
    virtual int32_t detectColumnType(const std::vector<std::string>& texts, size_t sampleSize);
    virtual int32_t classifyValues(const std::vector<CellValue>& values, size_t sampleSize);
    // A Date from text typed in many shapes; anything else as Text.
    virtual CellValue parseDateValue(std::string_view text);
    virtual std::vector<CellValue> convertDateValues(const std::vector<CellValue>& values, int32_t type);

    // Whether the first of the rows (all of one width) is a header.
    bool detectHeader(std::span<const std::span<const std::string_view>> rows);
    bool isNumericValue(std::string_view text);
    DetectedNumberFormat valueNumberFormat(std::string_view text);

private:
    struct ColumnAnalysis {
        int32_t type = 0;
        std::string datePattern;
        DetectedNumberFormat numberFormat;
    };
    ColumnAnalysis analyzeColumn(const std::vector<std::string_view>& texts);
    bool matchesAny(const std::vector<std::unique_ptr<DetectorPattern>>& patterns, std::string_view text) const;
    bool isDateLike(std::string_view text) const;
    // The kind of a trimmed text of which it is known whether it is a whole
    // number and whether it is number-like.
    int32_t valueKind(std::string_view text, bool whole, bool numberLike) const;
    // The kind of a column from its values' kinds.
    int32_t columnKind(const std::vector<int32_t>& kinds) const;

    // Compiled once for the whole program and shared by every detector.
    const DetectorPatterns& patterns_;
};

}  // namespace spreadsheet::services::persistence
