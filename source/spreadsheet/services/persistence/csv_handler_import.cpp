// CSVDataHandler: the bulk import of a table-shaped CSV file.
//
// The file is read whole (it is below the paged threshold), one quote-aware
// scan finds where every record ends, and batches of records are split and
// parsed on the worker pool while the calling thread writes finished batches
// into the sheet in file order. A window of batches in flight keeps the pool
// busy while the sheet is written, and bounds the memory of parsed values.
//
// Files at or above the paged threshold are streamed record by record into
// the sheet's paged store the same way: parsed in batches on the pool, stored
// in file order from the calling thread, never more than a window of batches
// and the page cache in memory.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>

#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::CellAddress;

namespace {

struct BatchLine {
    std::string_view text;  // the record, without its line end
    uint64_t row = 0;
    size_t firstValue = 0;  // index of its first value in the batch's values
    size_t valueCount = 0;
};

constexpr uint64_t kMaxAddressIndex = 2147483647;
// The sheet's columns end at ZZ.
constexpr uint64_t kSheetColumns = 702;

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

// Work queued on the pool that the thread waiting for its result may run
// itself: whoever takes it first runs it. With one CPU in the process's
// affinity mask the pool has no worker thread at all, so the loading thread
// must never just wait for a task; it takes the work over when no worker
// has started it.
class WorkTicket {
public:
    // Queues `work`; it runs on the pool unless takeHere() wins first. The
    // task only touches what `work` refers to when it wins.
    template <typename Work>
    void queue(tbb::task_group& pool, Work work) {
        taken_ = std::make_shared<std::atomic<bool>>(false);
        pool.run([taken = taken_, work] {
            if (!taken->exchange(true, std::memory_order_acq_rel)) work();
        });
    }
    // True when the caller took the work and runs it now; false when a worker
    // has it (running or done), so waiting for its result makes progress.
    bool takeHere() { return !taken_->exchange(true, std::memory_order_acq_rel); }

private:
    std::shared_ptr<std::atomic<bool>> taken_;  // shared with the queued task, which may outlive the work
};

// One batch on its way through the pool: its lines, their parsed values and
// whether the pool is done with it. Written batches are cleared and reused,
// their buffers with them, so the import touches their memory once.
struct Batch {
    std::vector<BatchLine> lines;
    std::vector<CellValue> values;
    std::vector<std::string_view> fields;  // the record being split
    std::string scratch;                   // unquoted field texts of that record
    uint64_t processedAfter = 0;  // records consumed once this batch is written
    std::atomic<int> done{0};     // 1 parsed, 2 abandoned
    WorkTicket parsing;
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

// Raises `widest` to `fields` when that is more; called from parse tasks.
void noteWidth(std::atomic<uint64_t>& widest, uint64_t fields) {
    uint64_t seen = widest.load(std::memory_order_relaxed);
    while (fields > seen && !widest.compare_exchange_weak(seen, fields, std::memory_order_relaxed)) {
    }
}

// Unused heap an import keeps for reuse at its reclamation points.
constexpr size_t kFreeHeapKeptBytes = size_t{64} << 20;

// Returns free memory only when the heap holds more than `bytes` unused: a
// streaming import frees and reuses pages all the time, and handing memory
// back just to fault it in again costs more than the import itself.
void returnFreeMemoryBeyond(size_t bytes) {
    if (::mallinfo2().fordblks > bytes) returnFreeMemory();
}

}  // namespace

void CSVDataHandler::importBulk(storage::Sheet* sheet, const std::string& path, uint64_t startRow,
                                uint64_t startColumn, const std::vector<int32_t>& columnTypes,
                                const CancelFlag* cancelFlag, const ImportProgressCallback& progress) {
    importBulk(sheet, path, startRow, startColumn, formatsOf(columnTypes), cancelFlag, progress);
}

std::string CSVDataHandler::columnsNotImportedMessage(uint64_t fileColumns, uint64_t keptColumns) {
    return "CSV file has " + std::to_string(fileColumns) + " columns: only the first " + std::to_string(keptColumns) +
           " are imported (the sheet ends at column ZZ); " + std::to_string(fileColumns - keptColumns) +
           " columns are not imported";
}

void CSVDataHandler::importBulk(storage::Sheet* sheet, const std::string& path, uint64_t startRow,
                                uint64_t startColumn, const std::vector<ColumnParseFormat>& columns,
                                const CancelFlag* cancelFlag, const ImportProgressCallback& progress) {
    if (!sheet) throw EngineException("Sheet is null");
    importWarnings_.clear();
    uint64_t size = fileSizeOrZero(path);
    if (size >= kPagedImportThreshold) {
        consoleLine("          File size: " + std::to_string(size / 1048576) + " MB - using PAGED STORAGE mode");
        importPaged(sheet, path, startRow, startColumn, columns, cancelFlag, progress);
        return;
    }

    AutoIndexingPause pause(*sheet);
    LargeArray<char> bytes = readCsvFile(path, kPagedImportThreshold - 1);
    const std::string_view text = skipByteOrderMark(std::string_view(bytes.data(), bytes.size()));

    // Pass 1: where every record starts and ends.
    struct Span {
        uint32_t begin;
        uint32_t end;
    };
    // Every record ends at a line feed or at the end of the text.
    LargeArray<Span> records(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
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

    // Fields beyond the sheet's last column (ZZ) are never split out or parsed:
    // a record of millions of delimiters must not cost memory per field.
    const size_t fieldsWithinSheet =
        startColumn >= kSheetColumns ? 0 : static_cast<size_t>(kSheetColumns - startColumn);

    // Finished batches are announced on this counter, which outlives every
    // task: a batch may be freed the moment its result is seen, so a task
    // must not touch it after storing that result.
    std::atomic<uint64_t> batchesFinished{0};
    // The most fields any record has, counted only for records cut at the sheet's end.
    std::atomic<uint64_t> widest{0};

    // Split and parse one batch; runs on the pool.
    auto parse = [&, startColumn](Batch& batch) {
        int outcome = 2;
        try {
            if (!cancelled(cancelFlag)) {
                std::vector<std::string_view>& fields = batch.fields;
                std::string& scratch = batch.scratch;
                batch.values.reserve(batch.lines.size() * std::max<size_t>(columns.size(), 1));
                for (BatchLine& line : batch.lines) {
                    splitRecordViews(line.text, delimiter, fields, scratch, fieldsWithinSheet);
                    if (fields.size() == fieldsWithinSheet) noteWidth(widest, countFields(line.text, delimiter));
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
        batchesFinished.fetch_add(1, std::memory_order_release);
        batchesFinished.notify_all();
    };

    uint64_t processed = 0;
    uint64_t lastPercent = 0;
    uint64_t reclaimedAt = 0;
    bool stopped = false;

    std::vector<storage::SparseStorage::RowValues> rowValues;
    rowValues.reserve(kBatchLines);
    // Written batches waiting to be filled again.
    std::vector<std::unique_ptr<Batch>> freeBatches;
    // Write the oldest batch in flight on this thread; false when cancelled.
    auto writeOldest = [&]() -> bool {
        // Parsed here when no worker has started it; otherwise the pool may
        // still hold the batch: wait for it before it can go.
        if (inFlight.front()->parsing.takeHere()) parse(*inFlight.front());
        while (inFlight.front()->done.load(std::memory_order_acquire) == 0) {
            uint64_t seen = batchesFinished.load(std::memory_order_acquire);
            if (inFlight.front()->done.load(std::memory_order_acquire) != 0) break;
            batchesFinished.wait(seen, std::memory_order_acquire);
        }
        std::unique_ptr<Batch> batch = std::move(inFlight.front());
        inFlight.pop_front();
        if (batch->done.load(std::memory_order_acquire) != 1 || cancelled(cancelFlag)) {
            if (!cancelled(cancelFlag)) throw EngineException("Failed to parse CSV data: " + path);
            return false;
        }
        if (startColumn <= kMaxAddressIndex) {
            const uint64_t columnsLeft = kMaxAddressIndex - startColumn + 1;
            rowValues.clear();
            for (const BatchLine& line : batch->lines) {
                if (line.row > kMaxAddressIndex) continue;
                rowValues.push_back({static_cast<int32_t>(line.row), batch->values.data() + line.firstValue,
                                     static_cast<size_t>(std::min<uint64_t>(line.valueCount, columnsLeft))});
            }
            sheet->setRowValues(static_cast<int32_t>(startColumn), rowValues);
        }
        bool full = batch->lines.size() == kBatchLines;
        processed = batch->processedAfter;
        batch->lines.clear();
        batch->values.clear();
        batch->done.store(0, std::memory_order_relaxed);
        freeBatches.push_back(std::move(batch));
        // Later batches only read records after this one's.
        bytes.discardBelow(static_cast<size_t>(text.data() - bytes.data()) + records[processed - 1].end);
        records.discardBelow(processed);
        if (processed / kReclaimEveryLines > reclaimedAt) {
            reclaimedAt = processed / kReclaimEveryLines;
            returnFreeMemoryBeyond(kFreeHeapKeptBytes);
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
            raw->parsing.queue(pool, [raw, &parse] { parse(*raw); });
            if (freeBatches.empty()) {
                batch = std::make_unique<Batch>();
                batch->lines.reserve(kBatchLines);
            } else {
                batch = std::move(freeBatches.back());
                freeBatches.pop_back();
            }
        };

        uint64_t consumed = 0;
        for (uint64_t i = 0; i < total && !stopped; ++i) {
            uint64_t row = startRow + i;
            if (maxRows != 0 && row >= maxRows) break;
            ++consumed;
            std::string_view record = text.substr(records[i].begin, records[i].end - records[i].begin);
            // A blank line leaves its row empty; other records keep their
            // blanks, which belong to their first and last fields.
            if (trimText(record).empty()) continue;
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
    if (widest.load() > fieldsWithinSheet) {
        importWarnings_.push_back(columnsNotImportedMessage(widest.load(), fieldsWithinSheet));
        consoleLine("          WARNING: " + importWarnings_.back());
    }
    if (progress) progress(static_cast<uint32_t>(processed), static_cast<uint32_t>(processed), 1.0f, "Complete");
}

namespace {

// Pages the paged import keeps in memory.
constexpr int32_t kPagedImportMaxPages = 50;

// One batch of records on its way to the paged store: the records' bytes
// (copied out of the reader's buffer), the parsed rows and whether the pool
// is done with it. Batches are reused, their memory with them: the rows'
// lists are refilled from the rows of pages the cache evicts.
struct PagedBatch {
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;  // (offset, length) of each record in text
    int32_t firstRow = 0;
    std::vector<std::vector<CellValue>> rows;
    std::atomic<int> done{0};  // 1 parsed, 2 failed
    WorkTicket parsing;
};

// A page the import has filled, being written to its file on the pool while
// the import goes on with the next pages.
struct PageSave {
    storage::paged::Page* page = nullptr;
    std::filesystem::path file;
    std::string bytes;  // reused from page to page
    std::exception_ptr error;
    std::atomic<int> done{0};
    WorkTicket writing;
};

// Row recycling of the store's cache, on while the import runs.
class RowRecycling {
public:
    explicit RowRecycling(storage::paged::PageCache* cache) : cache_(cache) {
        if (cache_) cache_->setRowRecycling(true);
    }
    ~RowRecycling() { end(); }
    RowRecycling(const RowRecycling&) = delete;
    RowRecycling& operator=(const RowRecycling&) = delete;
    void end() {
        if (cache_) cache_->setRowRecycling(false);
        cache_ = nullptr;
    }

private:
    storage::paged::PageCache* cache_;
};

// Page writes in flight at most; the cache holds far more pages than this,
// so a page being written is never the one evicted.
constexpr size_t kPageSavesInFlight = 2;

}  // namespace

void CSVDataHandler::importPaged(storage::Sheet* sheet, const std::string& path, uint64_t startRow,
                                 uint64_t startColumn, const std::vector<ColumnParseFormat>& columns,
                                 const CancelFlag* cancelFlag, const ImportProgressCallback& progress) {
    (void)startColumn;  // paged rows always start at column 0
    if (!sheet) throw EngineException("Sheet is null");
    importWarnings_.clear();
    const uint64_t size = fileSizeOrZero(path);
    CsvRecordReader reader(path, delimiter);

    // The first record decides the column count.
    std::string_view record;
    bool more = reader.next(record);
    std::vector<std::string_view> firstFields;
    std::string firstScratch;
    const size_t columnCount = more ? splitRecordViews(record, delimiter, firstFields, firstScratch, kSheetColumns) : 0;
    consoleLine("          Detected " + std::to_string(columnCount) + " columns");
    consoleLine("          Initializing paged storage (max 50 pages in memory)...");
    storage::paged::PagedStorage* store = nullptr;
    std::string failure;
    try {
        sheet->enablePagedMode(path, static_cast<int32_t>(columnCount), kPagedImportMaxPages, std::string());
        store = sheet->getPagedStorage();
        if (store == nullptr || !store->isOpen()) failure = "no store was opened";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        consoleLine("          ERROR: Failed to initialize paged storage");
        throw EngineException("Failed to initialize paged storage: " + failure);
    }

    consoleLine("          Streaming CSV data...");
    console("          Progress: 0%");
    if (startRow > kMaxAddressIndex) throw EngineException("Start row out of range for a paged table: " + path);

    const int cores = tbb::this_task_arena::max_concurrency();
    const size_t window = static_cast<size_t>(std::max(4, cores * 2));
    std::deque<std::unique_ptr<PagedBatch>> inFlight;
    tbb::task_group pool;

    // The most fields any record has, counted only for records cut at the sheet's end.
    std::atomic<uint64_t> widest{0};

    // Split and parse one batch; runs on the pool.
    auto parse = [&](PagedBatch& batch) {
        int outcome = 2;
        try {
            std::vector<std::string_view> fields;
            std::string scratch;
            batch.rows.resize(batch.spans.size());
            for (size_t k = 0; k < batch.spans.size(); ++k) {
                std::string_view line(batch.text.data() + batch.spans[k].first, batch.spans[k].second);
                splitRecordViews(line, delimiter, fields, scratch, kSheetColumns);
                if (fields.size() == kSheetColumns) noteWidth(widest, countFields(line, delimiter));
                std::vector<CellValue>& values = batch.rows[k];
                values.clear();
                values.reserve(fields.size());
                for (size_t j = 0; j < fields.size(); ++j) {
                    if (j < columns.size()) values.push_back(parseTypedField(fields[j], columns[j]));
                    else values.push_back(inferFieldValue(fields[j]));
                }
            }
            outcome = 1;
        } catch (...) {
            outcome = 2;
        }
        batch.done.store(outcome, std::memory_order_release);
        batch.done.notify_one();
    };

    // Rows only go forward, so a page the rows have moved past is complete and
    // nothing touches it again: it is written on the pool instead of by the
    // eviction that would otherwise write it on this thread.
    storage::paged::PageCache* cache = store->getPageCache();
    RowRecycling recycling(cache);
    std::deque<std::unique_ptr<PageSave>> saves;
    std::vector<std::unique_ptr<PageSave>> freeSaves;
    int32_t pageToSave = static_cast<int32_t>(startRow) / storage::paged::kRowsPerPage;
    auto writePage = [](PageSave& save) {
        try {
            save.page->serializeInto(save.bytes);
            storage::paged::replaceFileContents(save.file, save.bytes);
        } catch (...) {
            save.error = std::current_exception();
        }
        save.done.store(1, std::memory_order_release);
        save.done.notify_one();
    };
    auto finishOldestSave = [&]() {
        PageSave& save = *saves.front();
        if (save.writing.takeHere()) writePage(save);
        save.done.wait(0, std::memory_order_acquire);
        if (save.error) std::rethrow_exception(save.error);
        save.page->dirty = false;
        save.done.store(0, std::memory_order_relaxed);
        freeSaves.push_back(std::move(saves.front()));
        saves.pop_front();
    };
    auto saveCompletedPages = [&](int32_t nextRow) {
        for (; pageToSave < nextRow / storage::paged::kRowsPerPage; ++pageToSave) {
            storage::paged::Page* page = cache->getPage(pageToSave);
            if (page == nullptr || !page->dirty) continue;
            while (saves.size() >= kPageSavesInFlight) finishOldestSave();
            std::unique_ptr<PageSave> save;
            if (freeSaves.empty()) {
                save = std::make_unique<PageSave>();
            } else {
                save = std::move(freeSaves.back());
                freeSaves.pop_back();
            }
            save->page = page;
            save->file = cache->pageFilePath(pageToSave);
            PageSave* raw = save.get();
            saves.push_back(std::move(save));
            raw->writing.queue(pool, [raw, &writePage] { writePage(*raw); });
        }
    };

    uint64_t rowsSinceReclaim = 0;
    std::vector<std::unique_ptr<PagedBatch>> freeBatches;
    // Store the oldest batch in flight, in file order, on this thread.
    auto writeOldest = [&]() {
        if (inFlight.front()->parsing.takeHere()) parse(*inFlight.front());
        inFlight.front()->done.wait(0, std::memory_order_acquire);
        std::unique_ptr<PagedBatch> batch = std::move(inFlight.front());
        inFlight.pop_front();
        if (batch->done.load(std::memory_order_acquire) != 1) throw EngineException("Failed to parse CSV data: " + path);
        store->setRowsMoved(batch->firstRow, batch->rows);
        saveCompletedPages(batch->firstRow + static_cast<int32_t>(batch->rows.size()));
        rowsSinceReclaim += batch->rows.size();
        if (rowsSinceReclaim >= kReclaimEveryLines) {
            rowsSinceReclaim = 0;
            returnFreeMemoryBeyond(kFreeHeapKeptBytes);
        }
        cache->reuseEvictedRows(batch->rows);
        batch->text.clear();
        batch->spans.clear();
        batch->done.store(0, std::memory_order_relaxed);
        freeBatches.push_back(std::move(batch));
    };

    // Line i of the file goes to row startRow + i.
    auto row = static_cast<int64_t>(startRow);
    uint64_t bytesRead = 0;
    uint64_t lastPercent = 0;
    uint64_t nextPercentAt = 0;
    bool stopped = false;
    try {
        auto batch = std::make_unique<PagedBatch>();
        batch->firstRow = static_cast<int32_t>(row);
        auto dispatch = [&]() {
            PagedBatch* raw = batch.get();
            const size_t textBytes = raw->text.size();
            inFlight.push_back(std::move(batch));
            raw->parsing.queue(pool, [raw, &parse] { parse(*raw); });
            while (inFlight.size() >= window) writeOldest();
            if (freeBatches.empty()) {
                batch = std::make_unique<PagedBatch>();
                // The next batch is likely as long as this one: no regrowing its text.
                batch->text.reserve(textBytes + textBytes / 8);
                batch->spans.reserve(kBatchLines);
            } else {
                batch = std::move(freeBatches.back());
                freeBatches.pop_back();
            }
            batch->firstRow = static_cast<int32_t>(row);
        };
        for (; more; more = reader.next(record)) {
            if (cancelled(cancelFlag)) {
                stopped = true;
                break;
            }
            if (row >= static_cast<int64_t>(kMaxAddressIndex))
                throw EngineException("Too many rows for a paged table in " + path);
            batch->spans.emplace_back(batch->text.size(), record.size());
            batch->text.append(record);
            ++row;
            bytesRead += record.size() + 1;
            if (batch->spans.size() == kBatchLines) dispatch();

            // The percentage only changes once the bytes read reach the next one.
            if (bytesRead < nextPercentAt) continue;
            uint64_t percent = size ? std::min<uint64_t>(bytesRead * 100 / size, 100) : 100;
            nextPercentAt = size && percent < 100 ? ((percent + 1) * size + 99) / 100 : UINT64_MAX;
            if (percent > lastPercent && percent % 5 == 0) {
                lastPercent = percent;
                uint64_t rowsSoFar = static_cast<uint64_t>(row) - startRow;
                console(("\r          Progress: " + std::to_string(percent) + "% (" + std::to_string(rowsSoFar) +
                         " rows, " + std::to_string(store->getMemoryUsage() / 1048576) + " MB)   ")
                            .c_str());
                if (progress)
                    progress(static_cast<uint32_t>(rowsSoFar), 0, static_cast<float>(percent) / 100.0f, "Loading...");
            }
        }
        if (!stopped) {
            if (!batch->spans.empty()) dispatch();
            while (!inFlight.empty()) writeOldest();
            while (!saves.empty()) finishOldestSave();
        }
    } catch (...) {
        pool.wait();
        throw;
    }
    pool.wait();
    recycling.end();
    returnFreeMemory();
    if (stopped) {
        // Rows not yet stored are dropped; the store is left as it is.
        consoleLine("\r          Progress: Cancelled by user");
        return;
    }

    const auto rows = static_cast<uint64_t>(row);
    sheet->setHeaderRow(true, 0);  // the first line is the header in paged mode
    store->flush();
    sheet->setDimensions(rows, columnCount);
    const uint64_t loaded = rows - startRow;
    consoleLine("\r          Progress: 100% - Loaded " + std::to_string(loaded) + " rows                    ");
    char memoryLine[96];
    std::snprintf(memoryLine, sizeof(memoryLine), "          Final memory: %d MB, Pages in cache: %d",
                  static_cast<int>(store->getMemoryUsage() / 1048576), static_cast<int>(store->getLoadedPageCount()));
    consoleLine(memoryLine);
    if (widest.load() > kSheetColumns) {
        importWarnings_.push_back(columnsNotImportedMessage(widest.load(), kSheetColumns));
        consoleLine("          WARNING: " + importWarnings_.back());
    }
    if (progress) progress(static_cast<uint32_t>(loaded), static_cast<uint32_t>(loaded), 1.0f, "Complete");
}

}  // namespace spreadsheet::services::persistence
