/*
 * Loads a CSV file into a disk-backed paged store, or into a sheet by one of two roads chosen by
 * file size. Both roads detect column types first, because the formats found there decide how
 * fields are parsed. The paged road reads records in order, gathers them into batches, parses each
 * batch, possibly on several threads, and stores it at its own row numbers before the next is
 * read. The cancel flag is cleared when a load starts and checked between steps and records.
 * Failures come back as a result with a message, exceptions included.
 */
#include "spreadsheet/services/persistence/streaming_csv_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>

#include <tbb/parallel_for.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::CellAddress;
using storage::paged::PagedStorage;

namespace {

// Lines parsed together before their rows are stored.
constexpr size_t kStreamBatchLines = 1000;
// Batches longer than this are parsed on the worker pool.
constexpr size_t kParallelBatchLines = 100;
// Every this many lines the page just filled is written to its file.
constexpr int32_t kPageSaveEveryLines = storage::paged::kRowsPerPage;

// Used on both roads, so a cancel reads the same to the caller whatever the file's size.
const char* const kCancelledMessage = "Cancelled by user";

// Starts when it is constructed, so it is declared before the work it times. The steady clock
// keeps the reading right when the system time is changed during a load.
class Stopwatch {
public:
    int64_t elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Size of a regular file; an EngineException for anything else, so a
// missing path and a folder are told apart from a file that exists.
bool isFile(const std::string& path) {
    // With an error code the check returns false instead of throwing, so a missing path, a folder
    // and a path that cannot be examined all end as "File not found".
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

uint64_t sizeOf(const std::string& path) {
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(path, ec);
    // On failure file_size returns the largest possible value, which would pass for a large file
    // if the error code were not checked.
    if (ec) throw EngineException("Cannot read the size of " + path + ": " + ec.message());
    return size;
}

// Takes the result by value and changes only the flag and the message, so what was filled in
// before the failure, such as the column count, still reaches the caller.
StreamingLoadResult failure(StreamingLoadResult result, const std::string& message) {
    result.success = false;
    result.errorMessage = message;
    return result;
}

// A header field as the bulk import stores it: its trimmed text, or Empty.
CellValue headerValue(std::string_view field) {
    std::string_view trimmed = trimText(field);
    return trimmed.empty() ? CellValue() : CellValue::fromText(trimmed);
}

}  // namespace

StreamingCSVHandler::StreamingCSVHandler() : typeDetector(std::make_unique<CSVTypeDetector>()) {}

StreamingCSVHandler::~StreamingCSVHandler() = default;

void StreamingCSVHandler::cancel() { cancelled.exchange(1); }

void StreamingCSVHandler::resetCancel() { cancelled.exchange(0); }

// Relaxed order is enough because the flag announces no other data; a load only has to notice it
// at one of its next checks.
bool StreamingCSVHandler::isCancelled() const { return (cancelled.load(std::memory_order_relaxed) & 1u) != 0; }

// Sets the fields before calling back, so a callback that asks getProgress or getStatus sees the
// new values. The callback runs on the loading thread and holds the load up until it returns. Its
// two counts are passed as 0, and percent is used for the console alone.
void StreamingCSVHandler::announce(float fraction, const std::string& text, int percent,
                                   const ImportProgressCallback& callback) {
    progress = fraction;
    status = text;
    if (callback) callback(0, 0, fraction, text);
    if (verbose) {
        // The carriage return rewrites the same console line, and the trailing spaces cover what a
        // slightly longer text left behind.
        std::string line = "\r          " + text + " " + std::to_string(percent) + "%   ";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

std::vector<std::string> StreamingCSVHandler::splitLine(std::string_view line) const {
    return splitRecord(line, delimiter);
}

// Changes no member, which lets processBatch run it on many lines at once; columnFormats must
// therefore stay unchanged while a batch is parsed.
std::vector<CellValue> StreamingCSVHandler::parseLine(std::string_view line) const {
    std::vector<std::string_view> fields;
    // The fields are views, so this buffer, which the split may write into, has to live until the
    // last value is made.
    std::string scratch;
    splitRecordViews(line, delimiter, fields, scratch);
    std::vector<CellValue> values;
    values.reserve(fields.size());
    for (size_t j = 0; j < fields.size(); ++j) {
        // With 3 detected columns and a line of 5 fields, fields 0 to 2 use their column's format
        // and fields 3 and 4 are inferred from their text. A shorter line gives fewer values and
        // is not padded. Before any load there are no formats, so every field is inferred.
        if (j < columnFormats.size()) values.push_back(CSVDataHandler::parseTypedField(fields[j], columnFormats[j]));
        else values.push_back(CSVDataHandler::inferFieldValue(fields[j]));
    }
    return values;
}

StreamingLoadResult StreamingCSVHandler::load(const std::string& path, const ImportProgressCallback& callback) {
    StreamingLoadResult result;
    Stopwatch stopwatch;
    // A cancel counts only from here on; one requested before the load began is dropped.
    resetCancel();
    if (!isFile(path)) return failure(result, "File not found: " + path);
    try {
        const uint64_t fileSize = sizeOf(path);
        result.largeFile = fileSize >= largeFileThreshold;

        announce(0.0f, "Detecting column types...", 0, callback);
        TypeDetectionResult detection = typeDetector->detectTypes(path, delimiter, sampleSize);
        // Checked before the store is created, so a cancel during detection leaves no store to
        // delete.
        if (isCancelled()) return failure(result, kCancelledMessage);
        detectedTypes = detection.types;
        columnFormats = detection.columnParseFormats();
        result.columnCount = static_cast<int32_t>(detectedTypes.size());
        result.headerDetected = detection.hasHeader;

        announce(0.05f, "Initializing storage...", 5, callback);
        PagedStorage store(cacheFolder);
        // The path identifies the table in the cache folder: loadLargeFile opens it again with the
        // same path and folder.
        store.create(path, result.columnCount, maxPages);
        store.setHeader(detection.hasHeader);

        announce(0.1f, "Loading data...", 10, callback);
        result.rowsLoaded = streamRows(path, store, fileSize, callback);
        // streamRows returns normally on a cancel, with only part of the rows stored, so the
        // partial table is deleted here and cannot be reopened as a whole one.
        if (isCancelled()) {
            store.closeAndDelete();
            return failure(result, kCancelledMessage);
        }

        announce(0.95f, "Finalizing...", 95, callback);
        store.flush();
        // Set ahead of the close; if closing raises, the handler below turns it back to false.
        result.success = true;
        result.elapsedMs = stopwatch.elapsedMs();
        result.memoryUsage = store.getMemoryUsage();
        // Closing writes nothing more here, but raises when the store's files
        // cannot be written, which the caller must hear of.
        store.close();
        announce(1.0f, "Complete", 100, callback);
    } catch (const std::exception& e) {
        return failure(result, e.what());
    }
    return result;
}

int32_t StreamingCSVHandler::streamRows(const std::string& path, PagedStorage& store, uint64_t fileSize,
                                        const ImportProgressCallback& callback) {
    CsvRecordReader reader(path, delimiter);
    std::vector<std::string> batch;
    batch.reserve(kStreamBatchLines);
    int32_t i = 0;
    int32_t batchFirstRow = 0;
    uint64_t bytesRead = 0;
    uint64_t lastPercent = 0;
    std::string_view record;
    while (!isCancelled() && reader.next(record)) {
        // Counts the line break that the record does not include. A last line without one makes
        // the sum exceed the file size, hence the cap at 100 below.
        bytesRead += record.size() + 1;
        // Records are trimmed as the bulk import trims them.
        std::string_view line = trimText(record);
        // The header is kept as text in row 0, outside the batches, and is counted: a header and 5
        // data lines return 6.
        if (i == 0 && hasHeader) {
            headerNames = splitLine(line);
            std::vector<CellValue> header;
            header.reserve(headerNames.size());
            for (const std::string& name : headerNames) header.push_back(headerValue(name));
            store.setRow(0, std::move(header));
            i = 1;
            continue;
        }
        // Stops before the increment below could overflow the 32-bit row number.
        if (i == std::numeric_limits<int32_t>::max())
            throw EngineException("Too many rows for a paged table in " + path);
        if (batch.empty()) batchFirstRow = i;
        // Copies the text, so the batch does not depend on the reader's view once the next record
        // is read.
        batch.emplace_back(line);
        const int32_t n = i + 1;
        // A batch also ends at a page boundary, even when short, so that all the page's rows are
        // in the store before the page is saved. With P rows to a page, row P - 1 gives n = P, the
        // batch is stored, and page (P - 1) / P = 0 is written.
        if (batch.size() == kStreamBatchLines || n % kPageSaveEveryLines == 0) {
            processBatch(store, batch, batchFirstRow);
            batch.clear();
        }
        if (n % kPageSaveEveryLines == 0) {
            if (storage::paged::PageCache* cache = store.getPageCache()) cache->savePage(i / kPageSaveEveryLines);
        }
        if (fileSize > 0) {
            const uint64_t percent = std::min<uint64_t>(bytesRead * 100 / fileSize, 100);
            // Reports only when the whole percentage grows, so at most 100 times however many rows
            // there are.
            if (percent > lastPercent) {
                // Maps the file's 0 to 100 percent onto 0.1 to 0.95, between the stages load
                // announces itself: half the file gives 0.1 + 0.425 = 0.525, shown as 52%.
                const float fraction = 0.1f + static_cast<float>(percent) * 0.85f / 100.0f;
                announce(fraction, "Loading row " + std::to_string(n), static_cast<int>(fraction * 100.0f), callback);
                lastPercent = percent;
            }
        }
        i = n;
    }
    // Stores the lines left after the last full batch or page; an empty batch returns at once.
    processBatch(store, batch, batchFirstRow);
    store.flush();
    if (verbose) {
        std::string line = "\r          Loaded " + std::to_string(i) + " rows" + std::string(20, ' ') + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    return i;
}

void StreamingCSVHandler::processBatch(PagedStorage& store, const std::vector<std::string>& lines, int32_t firstRow) {
    if (lines.empty()) return;
    // Sized in advance so each worker fills only its own slot, which keeps file order without a
    // lock.
    std::vector<std::vector<CellValue>> rows(lines.size());
    // A batch of 100 lines is still parsed on this thread; 101 go to the pool.
    if (parallelParsing && lines.size() > kParallelBatchLines) {
        spreadsheet::utils::parallelFor(size_t{0}, lines.size(), [&](size_t k) { rows[k] = parseLine(lines[k]); });
    } else {
        for (size_t k = 0; k < lines.size(); ++k) rows[k] = parseLine(lines[k]);
    }
    // The lines of a batch are consecutive rows, so line k lands in row firstRow + k.
    store.setRowsMoved(firstRow, rows);
}

StreamingLoadResult StreamingCSVHandler::loadIntoSheet(storage::Sheet* sheet, const std::string& path,
                                                       const ImportProgressCallback& callback) {
    StreamingLoadResult result;
    Stopwatch stopwatch;
    resetCancel();
    if (!sheet) return failure(result, "Sheet is null");
    if (!isFile(path)) return failure(result, "File not found: " + path);
    try {
        // Stored in the result at once, so it survives if the load below throws; a normal return
        // replaces the whole result, and the flag is then set again.
        result.largeFile = sizeOf(path) >= largeFileThreshold;
        const bool largeFile = result.largeFile;
        result = largeFile ? loadLargeFile(sheet, path, callback) : loadSmallFile(sheet, path, callback);
        result.largeFile = largeFile;
        // Replaces the time load measured for itself, so the copy into the sheet is included.
        result.elapsedMs = stopwatch.elapsedMs();
    } catch (const std::exception& e) {
        return failure(result, e.what());
    }
    return result;
}

StreamingLoadResult StreamingCSVHandler::loadSmallFile(storage::Sheet* sheet, const std::string& path,
                                                       const ImportProgressCallback& callback) {
    StreamingLoadResult result;
    announce(0.1f, "Detecting types...", 10, callback);
    TypeDetectionResult detection = typeDetector->detectTypes(path, delimiter, sampleSize);
    result.headerDetected = detection.hasHeader;
    result.columnCount = static_cast<int32_t>(detection.types.size());

    announce(0.2f, "Loading data...", 20, callback);
    CSVDataHandler importer;
    // Squeezes the importer's 0 to 1 into 0.2 to 0.9 of the whole, so 0.5 becomes 0.55. Its row
    // counts are dropped.
    auto relay = [&](uint32_t, uint32_t, float fraction, const std::string& text) {
        const float overall = 0.2f + fraction * 0.7f;
        announce(overall, text, static_cast<int>(overall * 100.0f), callback);
    };
    importer.importBulk(sheet, path, 0, 0, detection.columnParseFormats(), &cancelled, relay);
    // Comes before the types and header are applied, so a cancelled import gets neither.
    if (isCancelled()) return failure(result, kCancelledMessage);
    typeDetector->applyDetectedTypes(sheet, detection);
    sheet->setHeaderRow(detection.hasHeader, 0);
    // Caps the 64-bit row count so that it fits the result's 32-bit field.
    result.rowsLoaded = static_cast<int32_t>(std::min<uint64_t>(sheet->getRowCount(), INT32_MAX));
    // Columns past the sheet's last one were left out: the caller hears of it.
    if (!importer.getImportWarnings().empty()) result.errorMessage = importer.getImportWarnings().front();
    result.success = true;
    announce(1.0f, "Complete", 100, callback);
    return result;
}

StreamingLoadResult StreamingCSVHandler::loadLargeFile(storage::Sheet* sheet, const std::string& path,
                                                       const ImportProgressCallback& callback) {
    // load has closed its store by the time it returns, so the table is reopened from disk below.
    // Its failures and cancels are passed on before the sheet is touched.
    StreamingLoadResult result = load(path, callback);
    if (!result.success) return result;

    PagedStorage store(cacheFolder);
    if (!store.openExisting(path))
        return failure(result, "Cannot reopen the paged storage of " + path + " after loading it");

    // The sheet receives the store's first rows; the whole table stays in
    // the store on disk.
    const int32_t firstDataRow = store.hasHeader() ? 1 : 0;
    // The header counts towards the limit: from 25000 stored rows the sheet gets rows 0 to 9999, a
    // header and 9999 data rows, and rowsLoaded becomes 10000. Rows keep the numbers they have in
    // the store.
    const int32_t sheetRows = std::min(kSheetRowsFromLargeFile, store.getRowCount());
    auto copyRow = [&](int32_t row) {
        std::vector<CellValue> values = store.getRow(row);
        for (size_t j = 0; j < values.size(); ++j)
            (void)sheet->setCellValue(CellAddress(row, static_cast<int32_t>(j)), values[j]);
    };
    if (store.hasHeader()) {
        copyRow(0);
        sheet->setHeaderRow(true, 0);
    }
    for (int32_t row = firstDataRow; row < sheetRows; ++row) copyRow(row);
    // The sheet's extent is what it holds, not the whole file's.
    sheet->setDimensions(static_cast<uint64_t>(sheetRows), static_cast<uint64_t>(store.getColumnCount()));
    result.rowsLoaded = sheetRows;
    store.close();
    return result;
}

}  // namespace spreadsheet::services::persistence
