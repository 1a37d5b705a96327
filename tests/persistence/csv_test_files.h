#pragma once
// Files for the CSV tests: fixtures under tests/data/csv and small files
// written to the running test's temporary folder.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/sheet.h"
#include "support/temp_folder.h"

namespace tamborix::test {

inline std::string csvFixture(const char* name) { return std::string(TAMBORIX_TEST_DATA_DIR) + "/csv/" + name; }

// A path of that name in the running test's own folder, removed when the
// test ends.
inline std::string csvTempPath(const std::string& name) { return (runningTestFolder() / name).string(); }

// Writes the bytes to a temporary file of that name and answers its path.
inline std::string writeCsvTemp(const std::string& name, const std::string& bytes) {
    std::string path = csvTempPath(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file opened as the application opens it: types detected from a sample,
// imported in memory or into pages, the detected types applied. The
// detection and the import's warnings go where asked.
inline std::unique_ptr<spreadsheet::storage::Sheet> openAsTheApp(
    const std::string& path, bool paged = false,
    spreadsheet::services::persistence::TypeDetectionResult* detectedOut = nullptr,
    std::vector<std::string>* warnings = nullptr) {
    using namespace spreadsheet::services::persistence;
    auto sheet = std::make_unique<spreadsheet::storage::Sheet>("Sheet1");
    CSVTypeDetector detector;
    TypeDetectionResult detected = detector.detectTypes(path, ',', 100);
    CSVDataHandler handler;
    if (paged) handler.importPaged(sheet.get(), path, 0, 0, detected.columnParseFormats(), nullptr, nullptr);
    else handler.importBulk(sheet.get(), path, 0, 0, detected.columnParseFormats(), nullptr, nullptr);
    detector.applyDetectedTypes(sheet.get(), detected);
    if (detectedOut) *detectedOut = detected;
    if (warnings) *warnings = handler.getImportWarnings();
    return sheet;
}

}  // namespace tamborix::test
