#pragma once
// Whole workbooks as "tbx" files (a ZIP archive of "manifest.json",
// "metadata.json" and one cell-list CSV per sheet), the manifest alone, one
// sheet exported as a CSV grid, and CSV files imported into a sheet.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/services/persistence/compression_handler.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/json_handler.h"

namespace spreadsheet::api {
class Spreadsheet;
}

namespace spreadsheet::services::persistence {

struct FileInfo {
    std::string version = "1.0";
    std::string created;
    std::string modified;
    std::string application = "RuvuvizazevOzi";
    uint64_t sheetCount = 0;
    std::vector<std::string> sheetNames;
    bool hasIndexes = false;
    bool hasStyles = false;
    bool hasMergedCells = false;
    bool hasNamedRanges = false;
};

class PersistenceService {
public:
    static constexpr uint64_t kMaxWorkbookBytes = 1073741824;
    static constexpr uint64_t kMaxSheetMemberBytes = 104857600;
    static constexpr uint64_t kMaxSheets = 1000;

    PersistenceService();
    virtual ~PersistenceService();
    PersistenceService(const PersistenceService&) = delete;
    PersistenceService& operator=(const PersistenceService&) = delete;

    // Writes the workbook; ".tbx" is appended unless the path ends in exactly
    // that. The archive replaces the target only once it is complete.
    virtual core::errors::Result<void> save(const std::string& path, api::Spreadsheet& spreadsheet);
    virtual core::errors::Result<std::shared_ptr<api::Spreadsheet>> load(const std::string& path);
    virtual core::errors::Result<void> exportSheetCSV(storage::Sheet* sheet, const std::string& path);
    // Only the listed rows of the sheet, columns firstColumn .. lastColumn,
    // formatted as exportSheetCSV formats them; the file is replaced whole.
    virtual core::errors::Result<void> exportRowsCSV(storage::Sheet* sheet, const std::string& path,
                                                     const std::vector<int64_t>& rows, int64_t firstColumn,
                                                     int64_t lastColumn);
    // Rows firstRow .. lastRow of the sheet, as exportRowsCSV writes them.
    core::errors::Result<void> exportRowSpanCSV(storage::Sheet* sheet, const std::string& path, int64_t firstRow,
                                                int64_t lastRow, int64_t firstColumn, int64_t lastColumn);
    virtual core::errors::Result<void> importCSVToSheet(storage::Sheet* sheet, const std::string& path,
                                                        bool clearFirst, bool detectTypes,
                                                        const CancelFlag* cancelFlag,
                                                        const ImportProgressCallback* progress);
    // With it on, a CSV import into paged storage also gathers the basic-index
    // scans of the columns as it parses them (CSVDataHandler::gatherIndexScans).
    void setGatherIndexScans(bool on) { gatherIndexScans = on; }
    // The scans the last CSV import gathered, or none; given away.
    std::vector<indexing::ColumnScan> takeIndexScans();
    // Warnings of the last CSV import (such as columns left out); empty before one.
    virtual std::vector<std::string> getImportWarnings() const;
    // Whether the file's first non-blank line starts "ROW,COL,VALUE".
    virtual bool isInternalFormat(const std::string& path);
    virtual void setIncludeIndexes(bool include) { includeIndexes = include; }
    virtual void setArchiveOption(bool option) { archiveOption = option; }
    virtual core::errors::Result<FileInfo> readInfo(const std::string& path);

    const std::filesystem::path& getStagingFolder() const { return stagingFolder; }
    // The manifest's fields; raises with the reason when they are not usable.
    static FileInfo readManifest(const std::filesystem::path& path);
    // Told the share of the rows written so far by the CSV exports (may be empty).
    void setCsvWriteProgress(std::function<void(double)> progress) { csvWriteProgress = std::move(progress); }
    // The handler that unpacks workbooks; tests narrow its limits.
    void setExtractionLimits(const ExtractionLimits& limits) { extractionLimits = limits; }

private:
    void replaceHandlers();
    void removeStaging() noexcept;

    std::unique_ptr<CSVDataHandler> csvHandler;
    bool gatherIndexScans = false;
    std::unique_ptr<JSONMetadataHandler> jsonHandler;
    std::unique_ptr<CompressionHandler> compressionHandler;
    std::filesystem::path stagingFolder;
    bool includeIndexes = true;
    bool archiveOption = false;
    ExtractionLimits extractionLimits;
    std::function<void(double)> csvWriteProgress;
};

}  // namespace spreadsheet::services::persistence
