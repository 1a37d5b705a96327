// Sheet metadata JSON: whatever the document holds, reading it into a
// workbook and writing the workbook's metadata, done over again on what was
// written, settles on one text.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/services/persistence/json_handler.h"

namespace fs = std::filesystem;
using spreadsheet::api::Spreadsheet;
using spreadsheet::services::persistence::JSONMetadataHandler;

namespace {

std::unique_ptr<Spreadsheet> workbook() {
    auto book = std::make_unique<Spreadsheet>();  // starts with "Sheet1"
    book->createSheet("Data");
    return book;
}

// Reads the document at `path` into a fresh workbook and answers the text
// its metadata writes to `written`.
std::string readThenWrite(const fs::path& path, const fs::path& written) {
    JSONMetadataHandler handler;
    auto book = workbook();
    handler.restorePendingMergedCells(*book, handler.readMetadata(*book, path));
    handler.writeMetadata(*book, written);
    return tamborix::fuzz::readFile(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path folder = tamborix::fuzz::scratchFolder() / "metadata";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder / "in");
    fs::create_directories(folder / "first");
    fs::create_directories(folder / "second");
    tamborix::fuzz::writeFile(folder / "in" / "metadata.json",
                              std::string_view(reinterpret_cast<const char*>(data), size));
    std::string first;
    try {
        first = readThenWrite(folder / "in" / "metadata.json", folder / "first" / "metadata.json");
    } catch (const std::exception&) {
        fs::remove_all(folder, ignored);
        return 0;
    }
    // A column listed as "Empty" without a stored type comes back with one
    // stored, so the written text settles only after the second pass.
    const std::string second = readThenWrite(folder / "first" / "metadata.json", folder / "second" / "metadata.json");
    fs::create_directories(folder / "third");
    const std::string third = readThenWrite(folder / "second" / "metadata.json", folder / "third" / "metadata.json");
    FUZZ_CHECK(third == second);
    fs::remove_all(folder, ignored);
    return 0;
}
