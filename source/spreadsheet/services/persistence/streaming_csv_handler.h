#pragma once
// Loading a CSV file of any size in stages: the file is streamed line by line
// into a disk-backed paged store, with column type detection, progress
// reports, a cancel flag and console progress lines. For a sheet, files below
// the large-file threshold go through the bulk import instead, and larger
// ones are streamed and their first rows copied into the sheet.
//
// Records are read and fields parsed exactly as the bulk import reads them,
// so a file loaded either way holds the same values.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"

namespace spreadsheet::storage {
class Sheet;
namespace paged {
class PagedStorage;
}
}  // namespace spreadsheet::storage

namespace spreadsheet::services::persistence {

struct StreamingLoadResult {
    bool success = false;
    // Set on failure; on a success, a problem the user should hear of (the
    // bulk import left columns out), else empty.
    std::string errorMessage;
    // Lines streamed into the store, the header line included; for a sheet,
    // the rows the sheet holds.
    int32_t rowsLoaded = 0;
    int32_t columnCount = 0;   // column types found by detection
    bool headerDetected = false;
    int64_t elapsedMs = 0;
    int64_t memoryUsage = 0;   // the paged store's, after its flush
    bool largeFile = false;    // the file's size reached the large-file threshold
};

class StreamingCSVHandler {
public:
    // Rows a sheet receives from a file loaded through the paged road.
    static constexpr int32_t kSheetRowsFromLargeFile = 10000;

    StreamingCSVHandler();
    virtual ~StreamingCSVHandler();
    StreamingCSVHandler(const StreamingCSVHandler&) = delete;
    StreamingCSVHandler& operator=(const StreamingCSVHandler&) = delete;

    // May be called from any thread while a load runs.
    virtual void cancel();
    virtual void resetCancel();
    virtual bool isCancelled() const;
    virtual float getProgress() const { return progress; }
    virtual std::string getStatus() const { return status; }

    // Streams the file into a new paged store under cacheFolder, which stays
    // on disk flushed (PagedStorage::openExisting finds it again).
    virtual StreamingLoadResult load(const std::string& path, const ImportProgressCallback& callback);
    // Fills the sheet: by the bulk import below largeFileThreshold, else by
    // load and a copy of the store's first kSheetRowsFromLargeFile rows.
    virtual StreamingLoadResult loadIntoSheet(storage::Sheet* sheet, const std::string& path,
                                              const ImportProgressCallback& callback);

    // Fields of one line, split as the bulk import splits a record.
    std::vector<std::string> splitLine(std::string_view line) const;
    // Values of one line: each field by its detected column, fields beyond
    // the detected columns by their text.
    std::vector<core::types::CellValue> parseLine(std::string_view line) const;

    // Settings, fixed at construction.
    char delimiter = ',';
    bool hasHeader = true;
    int32_t maxPages = 50;
    std::string cacheFolder = "cache";
    uint64_t sampleSize = 1000;
    bool parallelParsing = true;
    bool verbose = true;
    uint64_t largeFileThreshold = CSVDataHandler::kPagedImportThreshold;

    // Results of the last streaming.
    std::vector<int32_t> detectedTypes;
    std::vector<std::string> headerNames;

private:
    // Sets the progress and status, tells the callback and the console.
    void announce(float fraction, const std::string& text, int percent, const ImportProgressCallback& callback);
    int32_t streamRows(const std::string& path, storage::paged::PagedStorage& store, uint64_t fileSize,
                       const ImportProgressCallback& callback);
    void processBatch(storage::paged::PagedStorage& store, const std::vector<std::string>& lines, int32_t firstRow);
    StreamingLoadResult loadSmallFile(storage::Sheet* sheet, const std::string& path,
                                      const ImportProgressCallback& callback);
    StreamingLoadResult loadLargeFile(storage::Sheet* sheet, const std::string& path,
                                      const ImportProgressCallback& callback);

    std::unique_ptr<CSVTypeDetector> typeDetector;
    // How each detected column is parsed (types, number separators, date patterns).
    std::vector<ColumnParseFormat> columnFormats;
    float progress = 0.0f;
    std::string status;
    std::atomic<uint8_t> cancelled{0};
};

}  // namespace spreadsheet::services::persistence
