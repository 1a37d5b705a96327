// CSV files: type detection and the bulk import of any file. The import is
// checked against the file: no row beyond its records, no column beyond ZZ,
// and detection answers the same twice.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/sheet.h"

using spreadsheet::core::types::CellAddress;
using spreadsheet::services::persistence::CSVDataHandler;
using spreadsheet::services::persistence::CSVTypeDetector;
using spreadsheet::storage::Sheet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the delimiter, the rest is the file.
    const char delimiters[] = {',', ';', '\t', '|'};
    const char delimiter = delimiters[data[0] % 4];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // One scratch path for every input, made once.
    static const std::filesystem::path path = tamborix::fuzz::scratchFile("input.csv");
    static const std::string pathText = path.string();
    tamborix::fuzz::writeFile(path, text);

    // One detector for every input: its patterns are compiled once, and it
    // keeps nothing from one file to the next (each file is detected twice).
    static CSVTypeDetector detector;
    const auto detected = detector.detectTypes(pathText, delimiter, 100);
    const auto twice = detector.detectTypes(pathText, delimiter, 100);
    FUZZ_CHECK(detected.types == twice.types && detected.hasHeader == twice.hasHeader &&
               detected.headers == twice.headers && detected.dateFormats == twice.dateFormats);

    // The sheet builds no indexes of its typed columns once the import ends:
    // nothing here reads them.
    Sheet sheet("S");
    sheet.setAutoIndexing(false);
    detector.applyDetectedTypes(&sheet, detected);
    CSVDataHandler handler;
    handler.setDelimiter(delimiter);
    try {
        handler.importBulk(&sheet, pathText, 0, 0, detected.columnParseFormats(), nullptr, {});
    } catch (const spreadsheet::core::errors::EngineException&) {
        return 0;  // not a text file: refused as a whole
    }

    const auto records = static_cast<int32_t>(std::count(text.begin(), text.end(), '\n'));
    for (const CellAddress& address : sheet.getStoredCellAddresses()) {
        FUZZ_CHECK(address.row.value <= records);
        FUZZ_CHECK(address.column.value < static_cast<int32_t>(Sheet::kMaxColumns));
    }
    return 0;
}
