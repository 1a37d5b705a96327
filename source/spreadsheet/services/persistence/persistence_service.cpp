/*
 * Saves a workbook as one compressed .tbx archive, loads it back, reads its manifest alone, and
 * moves single sheets to and from CSV. Save and load both work through a staging folder: save
 * fills it with cell lists, metadata and manifest and then packs it, while load unpacks it and
 * reads the manifest, the metadata, the cells and at last the merged regions. Each operation
 * replaces the handlers it uses, so import warnings and index scans must be fetched before the
 * next operation that replaces the CSV handler. Because folder and handlers are members,
 * operations on one object must not overlap. Exceptions raised during the work come back as error
 * results.
 */
#include "spreadsheet/services/persistence/persistence_service.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/api/spreadsheet_persistence.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/platform_paths.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/interfaces.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::errors::Result;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string newUuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    // The textual form has 36 characters, and the last place holds the terminating zero.
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

// Reads bytes unchanged, with no line end translation. An empty file gives an empty string:
// inserting nothing sets the fail bit of the buffer, not of the input, which is why the check
// afterwards looks at the input stream.
std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EngineException("Cannot open file: " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw EngineException("Cannot read file: " + path.string());
    return buffer.str();
}

// Removes a folder tree without following links out of it.
void removeTree(const fs::path& folder) noexcept {
    // The overload with an error code reports file system failures here instead of throwing them,
    // which a noexcept function needs. A folder that cannot be removed is left behind without a
    // message.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The result includes the dot and keeps the case: "a/Book.TBX" gives ".TBX" and "a/Book" gives an
// empty string. Callers that accept either case must lower it themselves.
std::string extensionOf(const std::string& path) { return fs::path(path).extension().string(); }

}  // namespace

// Only chooses the staging path; save and load create the folder when they need it. The random
// part of the name keeps several service objects from sharing one folder.
PersistenceService::PersistenceService() {
    replaceHandlers();
    std::string name = "spreadsheet_" + newUuid();
    try {
        stagingFolder = core::privateTempFolder() / name;
    } catch (const std::exception&) {
        // Used only when the per-user folder cannot be made; the failure then
        // comes back from the first save or load.
        stagingFolder = core::sharedTempFolder() / name;
    }
}

// Removes nothing on disk, since save and load clear the staging folder themselves.
PersistenceService::~PersistenceService() = default;

// Gives save and load fresh handlers with known settings, whatever an earlier import or export
// left behind. The warnings and index scans held by the previous CSV handler go away with it.
void PersistenceService::replaceHandlers() {
    csvHandler = std::make_unique<CSVDataHandler>();
    csvHandler->setDelimiter(',');
    csvHandler->setHasHeader(true);
    jsonHandler = std::make_unique<JSONMetadataHandler>();
    // The limits are handed over at construction, so a change to extractionLimits takes effect
    // with the next save, load or readInfo.
    compressionHandler = std::make_unique<CompressionHandler>(extractionLimits);
    compressionHandler->setCompressionMethod(8);
    compressionHandler->setCompressionLevel(6);
}

// Called before the work to drop remains and after it to tidy up, also from catch blocks, so it
// must not throw. If the existence check itself fails, the folder counts as absent and nothing is
// removed.
void PersistenceService::removeStaging() noexcept {
    std::error_code ec;
    if (fs::exists(stagingFolder, ec)) removeTree(stagingFolder);
}

// Builds the whole workbook in the staging folder and touches the target only in the packing step.
// The success path and the catch block both clear the folder, so no staging data is meant to
// outlive the call.
Result<void> PersistenceService::save(const std::string& path, api::Spreadsheet& spreadsheet) {
    try {
        replaceHandlers();
        std::string target = path;
        // The comparison is case-sensitive and appends rather than replaces: "report" becomes
        // "report.tbx", "a.csv" becomes "a.csv.tbx" and "A.TBX" becomes "A.TBX.tbx". The caller is
        // not told the final name.
        if (extensionOf(target) != ".tbx") target += ".tbx";
        // Packing takes the folder as a whole, so a file left from an earlier run, such as the
        // cell list of a sheet that no longer exists, would end up in the new archive.
        removeStaging();
        fs::create_directories(stagingFolder / "data");

        std::vector<std::string> names;
        auto sheets = spreadsheet.getSheets();
        for (size_t i = 0; i < sheets.size(); ++i) {
            // Members are named by position, not by sheet name, so characters in a name that a
            // file system refuses do not matter. Load pairs sheet0.csv with the first entry of
            // sheetNames, sheet1.csv with the second and so on; names must therefore be filled in
            // this same order.
            fs::path file = stagingFolder / "data" / ("sheet" + std::to_string(i) + ".csv");
            std::cout << "[DEBUG] Writing CSV: " << file.string() << std::endl;
            csvHandler->writeCellList(sheets[i].get(), file.string());
            names.push_back(sheets[i]->getSheetName());
        }
        std::cout << "[DEBUG] Saved " << names.size() << " sheets" << std::endl;

        if (includeIndexes) {
            for (const auto& sheet : sheets) {
                auto manager = api::getOrCreateIndexManager(spreadsheet, *sheet);
                if (!manager || manager->isAnyBuilding()) continue;
                for (uint64_t column = 0; column < 100; ++column) {
                    if (!manager->hasIndex(column)) continue;
                    auto info = manager->getIndexInfo(column);
                    if (!info || !info->building) continue;
                    std::unordered_map<uint64_t, indexing::ColumnValues> values;
                    for (uint64_t c = 0; c < 100; ++c) {
                        if (!manager->hasIndex(c)) continue;
                        auto columnValues = sheet->getColumnValues(c);
                        if (!columnValues.empty()) values[c] = std::move(columnValues);
                    }
                    manager->rebuildDirtyIndexes(values);
                    break;
                }
            }
        }

        // Needs the "data" folder made above, because index files go there too, and must run
        // before packing so that they reach the archive.
        jsonHandler->writeMetadata(spreadsheet, stagingFolder / "metadata.json");

        std::string now = cache::timestampText(cache::CacheClock::now());
        bool hasMerged = false;
        // One sheet with a region is enough to set the flag. It only informs readers of the
        // manifest: load restores regions from the metadata without looking at it.
        for (const auto& sheet : sheets) hasMerged = hasMerged || !sheet->getMergedRegions().empty();
        // The count is taken from the names themselves, so the two agree in each file written
        // here. The version text must match the one load compares with, since load refuses any
        // other; change both together.
        json manifest{{"version", "1.0"},
                      {"created", now},
                      {"modified", now},
                      {"application", "RuvuvizazevOzi"},
                      {"sheetCount", names.size()},
                      {"sheetNames", names},
                      {"hasIndexes", includeIndexes},
                      {"hasStyles", true},
                      {"hasMergedCells", hasMerged},
                      {"hasNamedRanges", false}};
        storage::paged::replaceFileContents(stagingFolder / "manifest.json", writeJsonText(manifest, -1));

        // The archive is built whole and renamed over the target, so a failure
        // leaves the previous workbook as it was.
        compressionHandler->compressDirectory(stagingFolder, target);
        removeStaging();
        return Result<void>::ok();
    } catch (const std::exception& e) {
        removeStaging();
        return Result<void>::err(e.what());
    }
}

// Turns the manifest into a FileInfo, used by both load and readInfo. Only sheetCount and
// sheetNames are required. Other absent keys leave the field at its initial value, a key of the
// wrong type raises, and unknown keys are ignored. Whether the count matches the number of names
// is not decided here; load deals with that.
FileInfo PersistenceService::readManifest(const fs::path& path) {
    json root;
    try {
        root = json::parse(readWholeFile(path));
    } catch (const json::exception& e) {
        throw EngineException(std::string("Invalid JSON in manifest: ") + e.what());
    }
    if (!root.is_object()) throw EngineException("Invalid JSON in manifest: the document is not an object");
    FileInfo info;
    info.application = "Unknown";
    auto text = [&](const char* key, std::string& field) {
        // Tested first because indexing a non-const JSON object with a missing key would insert a
        // null member, and the type check would then reject an optional field.
        if (!root.contains(key)) return;
        if (!root[key].is_string()) throw EngineException(std::string("Field '") + key + "' in manifest is not a string");
        field = root[key].get<std::string>();
    };
    text("version", info.version);
    text("created", info.created);
    text("modified", info.modified);
    text("application", info.application);
    if (!root.contains("sheetCount")) throw EngineException("Missing required field 'sheetCount' in manifest");
    const json& count = root["sheetCount"];
    // is_number_integer holds for signed and unsigned values alike, so the sign needs its own
    // test. A parsed 3 is stored as unsigned and passes, -1 is stored as signed and is refused,
    // and 3.0 is a floating-point number and is refused. After this the conversion to uint64_t
    // cannot wrap.
    if (!count.is_number_integer() || (count.is_number_integer() && !count.is_number_unsigned() && count.get<int64_t>() < 0))
        throw EngineException("Invalid sheetCount in manifest: not a non-negative integer");
    info.sheetCount = count.get<uint64_t>();
    if (!root.contains("sheetNames") || !root["sheetNames"].is_array())
        throw EngineException("Missing required field 'sheetNames' in manifest");
    for (const json& name : root["sheetNames"]) {
        if (!name.is_string()) throw EngineException("Invalid sheet name in manifest: not a string");
        info.sheetNames.push_back(name.get<std::string>());
    }
    auto flag = [&](const char* key, bool& field) {
        if (!root.contains(key)) return;
        // Numbers and strings are not converted: 1 or "true" in place of true raises.
        if (!root[key].is_boolean()) throw EngineException(std::string("Field '") + key + "' in manifest is not a boolean");
        field = root[key].get<bool>();
    };
    flag("hasIndexes", info.hasIndexes);
    flag("hasStyles", info.hasStyles);
    flag("hasMergedCells", info.hasMergedCells);
    flag("hasNamedRanges", info.hasNamedRanges);
    return info;
}

namespace {

// The sheet's index file is read before its cells, when the rows they make
// are not known yet: once they are in, and before anything uses the stored
// structures, a column whose structures name a row past the table is left
// to be rebuilt from its cells.
void refuseStoredRowsPastTheTable(storage::Sheet& sheet) {
    // The cast gives null both for a sheet without an index manager and for a manager of another
    // type; in either case there are no stored structures to check here.
    auto* adapter = dynamic_cast<services::indexing::AsyncIndexManagerAdapter*>(sheet.getIndexManager().get());
    if (!adapter) return;
    const uint64_t first = sheet.getFirstDataRow();
    // Turns the last used row into an exclusive end. A last row of 9 gives 10; a negative one is
    // raised to -1 and gives 0, so it cannot wrap into a huge unsigned number.
    const auto last = static_cast<uint64_t>(std::max<int64_t>(sheet.computeDataRange().end.row.value, -1) + 1);
    // Passes the number of data rows, not a sheet row. With an end of 10 and a first data row of 1
    // that is 9. The comparison guards the unsigned subtraction: a sheet holding only its header,
    // with end 1 and first 1, gives 0.
    adapter->getAsyncManager().refuseRowsPast(last > first ? last - first : 0);
}

}  // namespace

// Checks the file cheaply before unpacking anything, then builds a new spreadsheet that the caller
// receives only if the load succeeds. Problems with the archive, manifest or cells fail the load;
// problems with metadata, index checks or merged regions are printed and the load goes on.
Result<std::shared_ptr<api::Spreadsheet>> PersistenceService::load(const std::string& path) {
    using R = Result<std::shared_ptr<api::Spreadsheet>>;
    // For failures once the staging folder may hold files. The checks before extraction return
    // R::err directly, as they have put nothing there.
    auto fail = [&](const std::string& message) {
        removeStaging();
        return R::err(message);
    };
    try {
        replaceHandlers();
        std::error_code ec;
        if (!fs::exists(path, ec)) return R::err("File not found: " + path);
        std::string extension = extensionOf(path);
        // Any case is accepted here, so "Book.TBX" can be opened.
        if (toLowerAscii(extension) != ".tbx")
            return R::err("Invalid file format. Expected .tbx file, got: " + extension);
        uint64_t size = fs::file_size(path);
        if (size == 0) return R::err("File is empty: " + path);
        if (size > kMaxWorkbookBytes) return R::err("File is too large (>1GB). Possibly corrupted: " + path);

        // Remains must go before extraction, or an old metadata.json could be taken for part of an
        // archive that has none.
        removeStaging();
        fs::create_directories(stagingFolder);
        try {
            compressionHandler->extractAll(path, stagingFolder);
        } catch (const std::exception& e) {
            return fail(std::string("Invalid or corrupted TBX file. Not a valid ZIP archive: ") + e.what());
        }
        fs::path manifestPath = stagingFolder / "manifest.json";
        if (!fs::is_regular_file(manifestPath)) return fail("Invalid TBX format: missing manifest.json");
        FileInfo info;
        try {
            info = readManifest(manifestPath);
        } catch (const std::exception& e) {
            return fail(std::string("Corrupted manifest.json: ") + e.what());
        }
        // The count comes from the file and drives the loops below that create sheets, so it is
        // bounded at both ends before use.
        if (info.sheetCount == 0) return fail("Invalid manifest: no sheets defined");
        if (info.sheetCount > kMaxSheets)
            return fail("Invalid manifest: too many sheets (" + std::to_string(info.sheetCount) + ")");
        // A mismatch is tolerated, with the count deciding. For 3 sheets and 2 names the third
        // becomes "Sheet3"; for 1 sheet and 2 names the second name is ignored.
        if (info.sheetCount != info.sheetNames.size())
            std::cout << "[WARNING] Sheet count mismatch in manifest: " << info.sheetCount << " sheets but "
                      << info.sheetNames.size() << " names" << std::endl;
        if (info.version != "1.0") return fail("Incompatible file version: " + info.version + " (expected 1.0)");

        auto spreadsheet = std::make_shared<api::Spreadsheet>();
        std::vector<std::string> names;
        for (uint64_t i = 0; i < info.sheetCount; ++i)
            names.push_back(i < info.sheetNames.size() ? info.sheetNames[i] : "Sheet" + std::to_string(i + 1));
        for (uint64_t i = 0; i < names.size(); ++i) {
            if (i == 0) {
                // The new spreadsheet's active sheet is reused for the first name, and sheets are
                // created only for the others. If the first sheet does not end up with its name,
                // the lookup before its cells are read finds nothing and the load fails.
                if (auto active = spreadsheet->getActiveSheet()) active->rename(names[0]);
                continue;
            }
            if (!api::createSheetForLoad(*spreadsheet, names[i]).isOk()) return fail("Failed to add sheet: " + names[i]);
        }

        // Metadata comes before the cells, so merged regions cannot be applied yet. They wait in
        // this list until all sheets are filled.
        std::vector<PendingMergedCells> pending;
        fs::path metadataPath = stagingFolder / "metadata.json";
        if (fs::exists(metadataPath)) {
            // Losing the layout is accepted where losing cells is not, so an exception here does
            // not fail the load. Nothing undoes settings that were applied before the exception.
            try {
                pending = jsonHandler->readMetadata(*spreadsheet, metadataPath, stagingFolder);
            } catch (const std::exception& e) {
                std::cout << "[ERROR] Exception in readMetadata: " << e.what() << "\n"
                          << "[ERROR] Stack trace: (not available)\n"
                          << "[WARNING] Failed to load some metadata: " << e.what() << "\n"
                          << "         File will be loaded with default settings" << std::endl;
                pending.clear();
            }
        }

        for (uint64_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[i];
            fs::path member = stagingFolder / "data" / ("sheet" + std::to_string(i) + ".csv");
            // A sheet's cells that cannot be read fail the load: opening the
            // workbook with an empty sheet would lose them at the next save.
            if (!fs::is_regular_file(member)) return fail("Missing data file for sheet" + std::to_string(i));
            // Measured before the member is read, so an oversized one is refused without parsing.
            // The message gives whole megabytes, rounded down.
            uint64_t memberSize = fs::file_size(member);
            if (memberSize > kMaxSheetMemberBytes)
                return fail("Sheet" + std::to_string(i) + " data file is too large (" +
                            std::to_string(memberSize / 1048576) + "MB)");
            std::shared_ptr<storage::Sheet> sheet = api::findSheetByName(*spreadsheet, name);
            if (!sheet) return fail("Could not find sheet: " + name);
            // Stays off while the cells go in and until the stored index structures have been
            // checked against the finished table. Both the failure path and the normal path switch
            // it on again; a new exit between them must do the same.
            sheet->setAutoIndexing(false);
            try {
                csvHandler->readCellList(sheet.get(), member.string());
            } catch (const std::exception& e) {
                sheet->setAutoIndexing(true);
                return fail("Failed to load data for sheet '" + name + "': " + e.what());
            }
            refuseStoredRowsPastTheTable(*sheet);
            sheet->setAutoIndexing(true);
            std::cout << "[DEBUG] CSV data loaded for sheet '" << name << "' (auto-indexing was temporarily disabled)"
                      << std::endl;
            // The flag governs only this check and its messages. It is not passed to readMetadata,
            // so it does not decide whether index files are read.
            if (info.hasIndexes) {
                std::cout << "[INFO] Indexes loaded for sheet '" << name << "'" << std::endl;
                try {
                    auto manager = api::getOrCreateIndexManager(*spreadsheet, *sheet);
                    if (manager && !manager->isAnyBuilding())
                        std::cout << "[INFO] Indexes are ready for immediate use" << std::endl;
                } catch (const std::exception& e) {
                    std::cout << "[WARNING] Failed to verify indexes for sheet '" << name << "': " << e.what() << "\n"
                              << "[INFO] Indexes will be rebuilt on first use" << std::endl;
                    if (auto manager = sheet->getIndexManager())
                        for (uint64_t c = 0; c < 10; ++c)
                            if (manager->hasIndex(c)) manager->markDirty(c);
                }
            }
        }

        std::cout << "[DEBUG] Restoring pending merged cells after CSV load..." << std::endl;
        // Runs after the loop so that each sheet has its cells. A failure costs regions at most,
        // and the workbook is still returned.
        try {
            jsonHandler->restorePendingMergedCells(*spreadsheet, pending);
            std::cout << "[DEBUG] Merged cells restoration completed" << std::endl;
            for (const auto& sheet : spreadsheet->getSheets())
                if (!sheet->getMergedRegions().empty())
                    std::cout << "[DEBUG] Sheet '" << sheet->getSheetName() << "' has "
                              << sheet->getMergedRegions().size() << " merged regions after restoration" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "[WARNING] Failed to restore some merged cells: " << e.what() << std::endl;
        }
        // Nothing below needs the extracted files, and with the folder already cleared the last
        // check can return R::err directly.
        removeStaging();
        if (spreadsheet->getSheetCount() == 0) return R::err("No valid data could be loaded from file");
        return R::ok(spreadsheet);
    } catch (const std::exception& e) {
        return fail(std::string("Failed to load file: ") + e.what());
    }
}

// Extracts and reads the manifest alone, so the sheets are neither unpacked nor parsed. Unlike
// load it does not check the extension, the version or the sheet count limits; the caller gets
// what the manifest says.
Result<FileInfo> PersistenceService::readInfo(const std::string& path) {
    // No method or level is set, since this handler only extracts; save replaces it before it
    // compresses.
    compressionHandler = std::make_unique<CompressionHandler>(extractionLimits);
    std::error_code ec;
    if (!fs::exists(path, ec)) return Result<FileInfo>::err("File not found: " + path);
    fs::path folder;
    try {
        // A folder of its own beside the staging folder, so this call neither clears nor mixes
        // with staged files. Each exit after extraction has to remove it.
        folder = stagingFolder.parent_path() / ("info_" + newUuid());
        compressionHandler->extractFile(path, "manifest.json", folder);
        fs::path manifest = folder / "manifest.json";
        if (!fs::is_regular_file(manifest)) {
            removeTree(folder);
            return Result<FileInfo>::err("Invalid file format: missing manifest");
        }
        FileInfo info = readManifest(manifest);
        removeTree(folder);
        return Result<FileInfo>::ok(info);
    } catch (const std::exception& e) {
        // The path is still empty if the exception came before the assignment, and then there is
        // nothing to remove.
        if (!folder.empty()) removeTree(folder);
        return Result<FileInfo>::err(std::string("Failed to read file info: ") + e.what());
    }
}

// Writes the sheet as a grid, not as the cell list that save stores. The path is used as given,
// with no extension added. The new handler replaces the previous one together with its import
// warnings.
Result<void> PersistenceService::exportSheetCSV(storage::Sheet* sheet, const std::string& path) {
    if (!sheet) return Result<void>::err("Sheet is null");
    try {
        csvHandler = std::make_unique<CSVDataHandler>();
        // Set on each new handler, as replacing the handler drops the callback. The three export
        // methods all have to repeat this.
        csvHandler->writeProgress = csvWriteProgress;
        csvHandler->writeGrid(sheet, path);
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to export sheet: ") + e.what());
    }
}

// Writes just the rows listed, within a range of columns. Row and column numbers are passed on
// without checks here, and an error message is returned without the prefix that exportSheetCSV
// adds.
Result<void> PersistenceService::exportRowsCSV(storage::Sheet* sheet, const std::string& path,
                                               const std::vector<int64_t>& rows, int64_t firstColumn,
                                               int64_t lastColumn) {
    if (!sheet) return Result<void>::err("Sheet is null");
    try {
        csvHandler = std::make_unique<CSVDataHandler>();
        csvHandler->writeProgress = csvWriteProgress;
        csvHandler->writeRows(sheet, path, rows, firstColumn, lastColumn);
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(e.what());
    }
}

// Takes a contiguous run of rows as two numbers, so a caller with a large span need not build a
// list for exportRowsCSV.
Result<void> PersistenceService::exportRowSpanCSV(storage::Sheet* sheet, const std::string& path, int64_t firstRow,
                                                  int64_t lastRow, int64_t firstColumn, int64_t lastColumn) {
    if (!sheet) return Result<void>::err("Sheet is null");
    try {
        csvHandler = std::make_unique<CSVDataHandler>();
        csvHandler->writeProgress = csvWriteProgress;
        csvHandler->writeRowSpan(sheet, path, firstRow, lastRow, firstColumn, lastColumn);
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(e.what());
    }
}

// Decides by the first line that is not blank: each path through the loop body returns except the
// one that skips a blank line. A file that cannot be opened, is empty or holds only blank lines
// counts as ordinary CSV.
bool PersistenceService::isInternalFormat(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::string trimmed(trimText(line));
        if (trimmed.empty()) continue;
        std::string upper = toUpperAscii(trimmed);
        // A prefix test in upper case, so "row,col,value,type" matches, as does any longer text
        // that starts this way. The field comparison below catches headers with blanks around the
        // names, such as "Row , Col , Value".
        if (upper.rfind("ROW,COL,VALUE", 0) == 0) return true;
        // The parts are views into trimmed, which must stay alive and unchanged while they are
        // compared.
        std::vector<std::string_view> parts = splitText(trimmed, ',');
        if (parts.size() < 3) return false;
        return toUpperAscii(trimText(parts[0])) == "ROW" && toUpperAscii(trimText(parts[1])) == "COL" &&
               toUpperAscii(trimText(parts[2])) == "VALUE";
    }
    return false;
}

// Fills a sheet from either the cell list format or ordinary CSV, chosen by the header line. The
// handler it creates stays in place afterwards, so that takeIndexScans and getImportWarnings can
// answer for this import.
Result<void> PersistenceService::importCSVToSheet(storage::Sheet* sheet, const std::string& path, bool clearFirst,
                                                  bool detectTypes, const CancelFlag* cancelFlag,
                                                  const ImportProgressCallback* progress) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return Result<void>::err("File not found: " + path);
    try {
        if (!sheet) throw EngineException("Sheet is null");
        checkReadableFile(path);
        uint64_t size = fs::file_size(path);
        char line[256];
        std::snprintf(line, sizeof line, "[importCSVToSheet] File size: %llu bytes (%.2f MB)",
                      static_cast<unsigned long long>(size), static_cast<double>(size) / 1048576.0);
        // Only reports the expected mode from the file size; the result is not passed to the
        // import. The mode the sheet really ended up in is printed after the import.
        std::cout << "[importCSVToSheet] File: " << path << "\n" << line << "\n"
                  << "[importCSVToSheet] Paged mode threshold: 100 MB (104857600 bytes)\n"
                  << "[importCSVToSheet] Should use paged mode: "
                  << (size >= CSVDataHandler::kPagedImportThreshold ? "YES" : "NO") << std::endl;
        // Comes after the checks on the sheet and the file, so a missing or unreadable file leaves
        // the old cells in place. An error later on does not bring them back.
        if (clearFirst) sheet->clearAll();
        bool internal = isInternalFormat(path);
        std::cout << "[importCSVToSheet] Detected format: " << (internal ? "INTERNAL (ROW,COL,VALUE)" : "STANDARD CSV")
                  << std::endl;
        // A reference must bind to something when the caller passes no callback. The static empty
        // one outlives the call.
        static const ImportProgressCallback kNoProgress;
        const ImportProgressCallback& callback = progress ? *progress : kNoProgress;
        if (internal) {
            std::cout << "[importCSVToSheet] WARNING: Internal format detected - paged mode NOT supported!\n"
                      << "[importCSVToSheet] If this is a standard CSV, check if first line looks like 'ROW,COL,VALUE'"
                      << std::endl;
            csvHandler = std::make_unique<CSVDataHandler>();
            // This path takes neither the cancel flag nor the progress callback, and type
            // detection is skipped, so detectTypes has no effect here.
            csvHandler->readCellList(sheet, path);
        } else {
            TypeDetectionResult detected;
            // Detection has to run before the import, because importBulk needs the parse format of
            // each column while it reads the cells.
            if (detectTypes) detected = CSVTypeDetector().detectTypes(path, ',', 100);
            csvHandler = std::make_unique<CSVDataHandler>();
            // Must be set before importBulk runs. The scans then stay in this handler until
            // takeIndexScans fetches them.
            csvHandler->gatherIndexScans = gatherIndexScans;
            if (detectTypes && !detected.types.empty()) {
                csvHandler->importBulk(sheet, path, 0, 0, detected.columnParseFormats(), cancelFlag, callback);
                // The types are put on the columns once the cells are in. Without detection, or
                // when it finds no types, the other branch imports with an empty format list and
                // sets no column types.
                CSVTypeDetector().applyDetectedTypes(sheet, detected);
            } else {
                csvHandler->importBulk(sheet, path, 0, 0, std::vector<int32_t>{}, cancelFlag, callback);
            }
        }
        int32_t mode = sheet->getStorageMode();
        std::cout << "[importCSVToSheet] After import - Sheet storage mode: "
                  << (mode == 1 ? "PAGED" : mode == 2 ? "HYBRID" : "IN_MEMORY") << std::endl;
        if (sheet->isPagedMode()) {
            auto* store = sheet->getPagedStorage();
            std::cout << "[importCSVToSheet] Paged storage active: rows=" << (store ? store->getRowCount() : 0)
                      << ", cols=" << (store ? store->getColumnCount() : 0) << std::endl;
        }
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to import CSV: ") + e.what());
    }
}

// Call this after importCSVToSheet and before another import, export, save or load, each of which
// replaces the handler that holds the scans. Without a handler the answer is an empty list.
std::vector<indexing::ColumnScan> PersistenceService::takeIndexScans() {
    return csvHandler ? csvHandler->takeIndexScans() : std::vector<indexing::ColumnScan>{};
}

// Answers for the current handler only, so an export made after an import hides that import's
// warnings.
std::vector<std::string> PersistenceService::getImportWarnings() const {
    return csvHandler ? csvHandler->getImportWarnings() : std::vector<std::string>{};
}

}  // namespace spreadsheet::services::persistence
