// CSVDataHandler: the bulk import of a table-shaped CSV file.
//
// The file is read whole (it is below the paged threshold), one quote-aware
// scan finds where every record ends, and batches of records are split and
// parsed on the worker pool while the calling thread writes finished batches
// into the sheet in file order. A window of batches in flight keeps the pool
// busy while the sheet is written, and bounds the memory of parsed values.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>

#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::CellAddress;

namespace {

struct BatchLine {
    std::string_view text;  // the trimmed record
    uint64_t row = 0;
    size_t firstValue = 0;  // index of its first value in the batch's values
    size_t valueCount = 0;
};

constexpr uint64_t kMaxAddressIndex = 2147483647;

bool cancelled(const CancelFlag* flag) { return flag && (flag->load(std::memory_order_relaxed) & 1u) != 0; }

void console(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void consoleLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Restores the sheet's automatic indexing on every way out.
class AutoIndexingPause {
public:
    explicit AutoIndexingPause(storage::Sheet& sheet) : sheet_(sheet), was_(sheet.isAutoIndexing()) {
        sheet_.setAutoIndexing(false);
    }
    ~AutoIndexingPause() { sheet_.setAutoIndexing(was_); }

private:
    storage::Sheet& sheet_;
    bool was_;
};

// One batch on its way through the pool: its lines, their parsed values and
// whether the pool is done with it.
struct Batch {
    std::vector<BatchLine> lines;
    std::vector<CellValue> values;
    uint64_t processedAfter = 0;  // records consumed once this batch is written
    std::atomic<int> done{0};     // 1 parsed, 2 abandoned
};

std::vector<ColumnParseFormat> formatsOf(const std::vector<int32_t>& codes) {
    std::vector<ColumnParseFormat> columns(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) columns[i].type = codes[i];
    return columns;
}

uint64_t fileSizeOrZero(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    uint64_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace

void CSVDataHandler::importBulk(storage::Sheet* sheet, const std::string& path, uint64_t startRow,
                                uint64_t startColumn, const std::vector<int32_t>& columnTypes,
                                const CancelFlag* cancelFlag, const ImportProgressCallback& progress) {
    importBulk(sheet, path, startRow, startColumn, formatsOf(columnTypes), cancelFlag, progress);
}

void CSVDataHandler::importBulk(storage::Sheet* sheet, const std::string& path, uint64_t startRow,
                                uint64_t startColumn, const std::vector<ColumnParseFormat>& columns,
                                const CancelFlag* cancelFlag, const ImportProgressCallback& progress) {
    if (!sheet) throw EngineException("Sheet is null");
    uint64_t size = fileSizeOrZero(path);
    if (size >= kPagedImportThreshold) {
        consoleLine("          File size: " + std::to_string(size / 1048576) + " MB - using PAGED STORAGE mode");
        importPaged(sheet, path, startRow, startColumn, columns, cancelFlag, progress);
        return;
    }

    AutoIndexingPause pause(*sheet);
    const std::string bytes = readCsvFile(path, kPagedImportThreshold - 1);
    const std::string_view text = skipByteOrderMark(bytes);

    // Pass 1: where every record starts and ends.
    struct Span {
        uint32_t begin;
        uint32_t end;
    };
    std::vector<Span> records;
    records.reserve(text.size() / 32 + 1);
    if (text.find('"') == std::string_view::npos) {
        // Without quotes every LF ends a record.
        const char* base = text.data();
        for (size_t at = 0; at < text.size();) {
            const void* lf = std::memchr(base + at, '\n', text.size() - at);
            size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : text.size();
            size_t contentEnd = end > at && base[end - 1] == '\r' ? end - 1 : end;
            records.push_back(Span{static_cast<uint32_t>(at), static_cast<uint32_t>(contentEnd)});
            at = lf ? end + 1 : end;
        }
    } else {
        for (size_t at = 0; at < text.size();) {
            RecordBounds bounds = findRecord(text, at, delimiter);
            records.push_back(Span{static_cast<uint32_t>(at), static_cast<uint32_t>(bounds.contentEnd)});
            at = bounds.next;
        }
    }
    const uint64_t total = records.size();

    const int cores = tbb::this_task_arena::max_concurrency();
    consoleLine("          Total rows to import: " + std::to_string(total));
    consoleLine("          Using OPTIMIZED batch import with parallel parsing on " + std::to_string(cores) +
                " CPU cores");
    console("          Progress: 0%");

    const uint64_t columnLimit = maxColumns;  // 0 wraps to "no limit" below
    const size_t window = static_cast<size_t>(std::max(4, cores * 2));
    std::deque<std::unique_ptr<Batch>> inFlight;
    tbb::task_group pool;

    // Split and parse one batch; runs on the pool.
    auto parse = [&, startColumn](Batch& batch) {
        int outcome = 2;
        try {
            if (!cancelled(cancelFlag)) {
                std::vector<std::string_view> fields;
                std::string scratch;
                batch.values.reserve(batch.lines.size() * std::max<size_t>(columns.size(), 1));
                for (BatchLine& line : batch.lines) {
                    splitRecordViews(line.text, delimiter, fields, scratch);
                    line.firstValue = batch.values.size();
                    line.valueCount = fields.size();
                    for (size_t j = 0; j < fields.size(); ++j) {
                        if (columnLimit - 1 < startColumn + j) batch.values.emplace_back();
                        else if (j < columns.size()) batch.values.push_back(parseTypedField(fields[j], columns[j]));
                        else batch.values.push_back(inferFieldValue(fields[j]));
                    }
                }
                if (!cancelled(cancelFlag)) outcome = 1;
            }
        } catch (...) {
            outcome = 2;
        }
        batch.done.store(outcome, std::memory_order_release);
        batch.done.notify_one();
    };

    uint64_t processed = 0;
    uint64_t lastPercent = 0;
    uint64_t reclaimedAt = 0;
    bool stopped = false;

    // Write the oldest batch in flight on this thread; false when cancelled.
    auto writeOldest = [&]() -> bool {
        // The pool may still hold the batch: wait for it before it can go.
        inFlight.front()->done.wait(0, std::memory_order_acquire);
        std::unique_ptr<Batch> batch = std::move(inFlight.front());
        inFlight.pop_front();
        if (batch->done.load(std::memory_order_acquire) != 1 || cancelled(cancelFlag)) {
            if (!cancelled(cancelFlag)) throw EngineException("Failed to parse CSV data: " + path);
            return false;
        }
        for (const BatchLine& line : batch->lines) {
            if (line.row > kMaxAddressIndex) continue;
            for (size_t j = 0; j < line.valueCount; ++j) {
                uint64_t column = startColumn + j;
                if (column > kMaxAddressIndex) break;
                sheet->setCellValue(CellAddress(static_cast<int32_t>(line.row), static_cast<int32_t>(column)),
                                    batch->values[line.firstValue + j]);
            }
        }
        bool full = batch->lines.size() == kBatchLines;
        processed = batch->processedAfter;
        if (processed / kReclaimEveryLines > reclaimedAt) {
            reclaimedAt = processed / kReclaimEveryLines;
            returnFreeMemory();
        }
        uint64_t percent = total ? processed * 100 / total : 100;
        if (full && percent > lastPercent) {
            lastPercent = percent;
            console(("\r          Progress: " + std::to_string(percent) + "%").c_str());
            if (progress) {
                progress(static_cast<uint32_t>(processed), static_cast<uint32_t>(total),
                         static_cast<float>(processed) / static_cast<float>(total), "Importing data...");
            }
        }
        return true;
    };

    auto finishInFlight = [&]() {
        pool.wait();
        inFlight.clear();
    };

    try {
        auto batch = std::make_unique<Batch>();
        batch->lines.reserve(kBatchLines);
        auto dispatch = [&]() {
            Batch* raw = batch.get();
            inFlight.push_back(std::move(batch));
            pool.run([raw, &parse] { parse(*raw); });
            batch = std::make_unique<Batch>();
            batch->lines.reserve(kBatchLines);
        };

        uint64_t consumed = 0;
        for (uint64_t i = 0; i < total && !stopped; ++i) {
            uint64_t row = startRow + i;
            if (maxRows != 0 && row >= maxRows) break;
            ++consumed;
            std::string_view record = trimText(text.substr(records[i].begin, records[i].end - records[i].begin));
            if (record.empty()) continue;  // a blank line leaves its row empty
            batch->lines.push_back(BatchLine{record, row, 0, 0});
            if (batch->lines.size() == kBatchLines) {
                batch->processedAfter = consumed;
                if (cancelled(cancelFlag)) {
                    stopped = true;
                    break;
                }
                dispatch();
                while (inFlight.size() >= window && !stopped) stopped = !writeOldest();
            }
        }
        if (!stopped && !batch->lines.empty()) {
            batch->processedAfter = consumed;
            if (cancelled(cancelFlag)) stopped = true;
            else dispatch();
        }
        while (!inFlight.empty() && !stopped) stopped = !writeOldest();
        if (!stopped) processed = consumed;
    } catch (...) {
        finishInFlight();
        throw;
    }
    finishInFlight();

    if (stopped) {
        consoleLine("\r          Progress: Cancelled by user");
        return;
    }
    consoleLine("\r          Progress: 100% - Imported " + std::to_string(processed) + " rows");
    if (progress) progress(static_cast<uint32_t>(processed), static_cast<uint32_t>(processed), 1.0f, "Complete");
}

void CSVDataHandler::importPaged(storage::Sheet* sheet, const std::string& path, uint64_t startRow,
                                 uint64_t startColumn, const std::vector<ColumnParseFormat>& columns,
                                 const CancelFlag* cancelFlag, const ImportProgressCallback& progress) {
    (void)startRow;
    (void)startColumn;
    (void)columns;
    (void)cancelFlag;
    (void)progress;
    if (!sheet) throw EngineException("Sheet is null");
    CsvRecordReader reader(path, delimiter);
    std::string_view first;
    size_t columnCount = reader.next(first) ? splitRecord(first, delimiter).size() : 0;
    consoleLine("          Detected " + std::to_string(columnCount) + " columns");
    consoleLine("          Initializing paged storage (max 50 pages in memory)...");
    // The sheet has no paged store to stream into yet.
    consoleLine("          ERROR: Failed to initialize paged storage");
    throw EngineException("Failed to initialize paged storage");
}

}  // namespace spreadsheet::services::persistence
