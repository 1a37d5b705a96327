// CSVDataHandler: the bulk import of a table-shaped CSV file.
//
// The file is read whole (it is below the paged threshold), one quote-aware
// scan finds where every record ends, and batches of records are split and
// parsed on the worker pool while the calling thread writes finished batches
// into the sheet in file order. A window of batches in flight keeps the pool
// busy while the sheet is written, and bounds the memory of parsed values.
//
// Files at or above the paged threshold are streamed into the sheet's paged
// store a page at a time: the calling thread only takes each page's records
// from the file; the pool splits and parses them, encodes the page file and
// writes it, so no page passes through one thread on its way to the disk.
// The page files are synced once, together, before the store's meta file says
// they hold the table. Never more than a window of pages is in memory.

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/page_scans.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/pool_handoff.h"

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
    // task only touches what `work` refers to when it wins. Every task marks
    // the pool at its end: once pool.wait() returns, joined(pool) orders what
    // the tasks did before what the waiting thread does next.
    template <typename Work>
    void queue(tbb::task_group& pool, Work work) {
        taken_ = std::make_shared<std::atomic<bool>>(false);
        pool.run(spreadsheet::utils::HandedOver(
            [taken = taken_, work] {
                if (!taken->exchange(true, std::memory_order_acq_rel)) work();
            },
            &pool));
    }
    // Keeps `work` for the waiting thread alone: nothing is queued, and
    // takeHere() answers true.
    void keepHere() { taken_ = std::make_shared<std::atomic<bool>>(false); }
    static void joined(tbb::task_group& pool) { spreadsheet::utils::takeOver(&pool); }
    // True when the caller took the work and runs it now; false when a worker
    // has it (running or done), so waiting for its result makes progress.
    bool takeHere() { return !taken_->exchange(true, std::memory_order_acq_rel); }

private:
    std::shared_ptr<std::atomic<bool>> taken_;  // shared with the queued task, which may outlive the work
};

// Where the jobs of an import announce that one moved on a stage, for the
// thread that waits for them in order.
class StageSignal {
public:
    // Sets `stage` and wakes the waiting thread.
    void advance(std::atomic<int>& stage, int to) {
        {
            const std::lock_guard lock(mutex_);
            stage.store(to, std::memory_order_release);
        }
        changed_.notify_all();
    }

    // Waits until `stage` moves on from `pending`. When no worker has started
    // the work within a grace period it is run here instead, as it would never
    // run where the pool has no worker thread; taking it any sooner would leave
    // the workers idle while this thread does their work. Without workers
    // (`alone`) it is taken at once.
    template <typename Work>
    void await(WorkTicket& ticket, const std::atomic<int>& stage, int pending, bool alone, Work&& work) {
        constexpr auto kGrace = std::chrono::milliseconds(20);
        auto moved = [&] { return stage.load(std::memory_order_acquire) != pending; };
        if (moved()) return;
        if (!alone) {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, kGrace, moved)) return;
        }
        if (ticket.takeHere()) {
            work();
            return;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, moved);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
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
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<uint64_t>(info.st_size);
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

    // A batch holds no more lines than the file has records.
    const auto batchRoom = static_cast<size_t>(std::min<uint64_t>(kBatchLines, total));
    std::vector<storage::SparseStorage::RowValues> rowValues;
    rowValues.reserve(batchRoom);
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
        WorkTicket::joined(pool);
        inFlight.clear();
    };

    try {
        auto batch = std::make_unique<Batch>();
        batch->lines.reserve(batchRoom);
        // `last`: no record follows the batch. The last batch with none in
        // flight before it is parsed here as it is written: the pool's workers
        // would have nothing to do beside it, and waking them for a small file
        // costs more than its whole import.
        auto dispatch = [&](bool last) {
            Batch* raw = batch.get();
            inFlight.push_back(std::move(batch));
            if (last && inFlight.size() == 1) raw->parsing.keepHere();
            else raw->parsing.queue(pool, [raw, &parse] { parse(*raw); });
            if (freeBatches.empty()) {
                batch = std::make_unique<Batch>();
                batch->lines.reserve(batchRoom);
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
                dispatch(i + 1 == total);
                while (inFlight.size() >= window && !stopped) stopped = !writeOldest();
            }
        }
        if (!stopped && !batch->lines.empty()) {
            batch->processedAfter = consumed;
            if (cancelled(cancelFlag)) stopped = true;
            else dispatch(true);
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

// One page of records on its way to its file: read on the importing thread,
// split, parsed and encoded into the page file's bytes on the pool, then
// written on the pool. Jobs are reused, their buffers with them.
struct PageJob {
    RecordBlock records;
    int32_t pageId = 0;
    int32_t firstLocalRow = 0;  // the page row of the first record
    int32_t widest = 0;         // the most values one of its rows holds
    std::string bytes;          // the page file's content
    // The columns its rows hold values in.
    storage::paged::PageCache::ColumnsHeld held = storage::paged::PageCache::noColumnsHeld();
    // Its values gathered for the columns' indexes, when the import gathers them.
    std::shared_ptr<indexing::PageScans::Page> scanned;
    std::exception_ptr error;
    std::atomic<int> stage{0};  // 0 queued, 1 encoded, 2 written
    WorkTicket encoding;
    WorkTicket writing;
};

// Removes the page files of `ids` outside [first, end): those of an earlier
// store that an import did not write over.
void removePagesOutside(const storage::paged::PageCache& cache, const std::vector<int32_t>& ids, int32_t first,
                        int32_t end) {
    std::vector<int32_t> doomed;
    for (int32_t id : ids)
        if (id < first || id >= end) doomed.push_back(id);
    spreadsheet::utils::parallelFor(size_t{0}, doomed.size(),
                      [&](size_t i) { std::filesystem::remove(cache.pageFilePath(doomed[i])); });
}

// A span of the columns' index scans whose pages are all parsed, on its way
// to be packed on the pool.
struct SpanJob {
    std::unique_ptr<indexing::PageScans::Span> span;
    std::exception_ptr error;
    std::atomic<int> stage{0};  // 0 queued, 1 packed
    WorkTicket packing;
};

constexpr int32_t kTextType = static_cast<int32_t>(core::types::CellType::Text);

// The most columns whose index scans an import gathers as it parses: each
// page on its way holds its values' entries of every column gathered.
constexpr size_t kMostColumnsGathered = 16;

// What a pool thread splits records in, kept from job to job so that its
// memory is reused.
struct RecordSplitter {
    std::vector<std::string_view> fields;
    std::string scratch;
};

}  // namespace

void CSVDataHandler::importPaged(storage::Sheet* sheet, const std::string& path, uint64_t startRow,
                                 uint64_t startColumn, const std::vector<ColumnParseFormat>& columns,
                                 const CancelFlag* cancelFlag, const ImportProgressCallback& progress) {
    using storage::paged::kRowsPerPage;
    (void)startColumn;  // paged rows always start at column 0
    if (!sheet) throw EngineException("Sheet is null");
    importWarnings_.clear();
    const uint64_t size = fileSizeOrZero(path);

    // The first record decides the column count.
    size_t columnCount = 0;
    {
        CsvRecordReader first(path, delimiter);
        std::string_view record;
        std::vector<std::string_view> fields;
        std::string scratch;
        if (first.next(record)) columnCount = splitRecordViews(record, delimiter, fields, scratch, kSheetColumns);
    }
    CsvRecordReader reader(path, delimiter);
    consoleLine("          Detected " + std::to_string(columnCount) + " columns");
    consoleLine("          Initializing paged storage (max 50 pages in memory)...");
    storage::paged::PagedStorage* store = nullptr;
    std::string failure;
    try {
        // Stores no table holds any more (a process that ended without closing
        // its tables) go before a new one takes room.
        storage::paged::sweepUnheldStores(storage::paged::defaultPagedBaseFolder());
    } catch (const std::exception&) {
        // No private folder: making the store below says why.
    }
    try {
        // The page files of an earlier store of the file are written over
        // where they lie, which is cheaper than removing them and making new ones.
        sheet->enablePagedMode(path, static_cast<int32_t>(columnCount), kPagedImportMaxPages, std::string(), true);
        store = sheet->getPagedStorage();
        if (store == nullptr || !store->isOpen()) failure = "no store was opened";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        consoleLine("          ERROR: Failed to initialize paged storage");
        throw EngineException("Failed to initialize paged storage: " + failure);
    }
    // A failed or cancelled import keeps nothing: the store it was writing
    // goes whole (a full disk above all must not stay full), and the sheet
    // is back in memory.
    struct DropStoreUnlessKept {
        storage::Sheet* sheet;
        bool kept = false;
        ~DropStoreUnlessKept() {
            if (kept) return;
            try {
                sheet->closePagedMode();
            } catch (...) {
            }
        }
    } storeGuard{sheet};

    consoleLine("          Streaming CSV data...");
    console("          Progress: 0%");
    if (startRow > kMaxAddressIndex) throw EngineException("Start row out of range for a paged table: " + path);

    // Every page is written whole, straight to its file, by the job that
    // builds it: the store's cache never holds the rows, so no page passes
    // through one thread on its way to the disk.
    const storage::paged::PageCache* cache = store->getPageCache();
    const std::vector<int32_t> earlierPages = cache->scanPages();
    const auto firstColumns = static_cast<int32_t>(std::min<size_t>(columnCount, storage::paged::kMaxShownColumns));
    const int cores = tbb::this_task_arena::max_concurrency();
    const size_t window = static_cast<size_t>(std::max(4, cores * 2));
    const bool alone = cores <= 1;
    tbb::enumerable_thread_specific<RecordSplitter> splitters;
    StageSignal signal;
    // The columns' index scans, gathered from the values as they are parsed
    // when asked for (the file's first row is the header, row 0).
    indexScans_.clear();
    std::unique_ptr<indexing::PageScans> scans;
    if (gatherIndexScans && startRow == 0 && columnCount > 0 && columnCount <= kMostColumnsGathered)
        scans = std::make_unique<indexing::PageScans>(columnCount);
    tbb::task_group pool;

    // The most fields any record has, counted only for records cut at the sheet's end.
    std::atomic<uint64_t> widest{0};

    // Split and parse one page, each value encoded into the page file as it
    // is read; runs on the pool.
    auto encode = [&](PageJob& job) {
        try {
            RecordSplitter& splitter = splitters.local();
            const auto used = static_cast<int32_t>(static_cast<size_t>(job.firstLocalRow) + job.records.count);
            storage::paged::PageFileWriter page(job.bytes, job.pageId, firstColumns, used);
            for (int32_t k = 0; k < job.firstLocalRow; ++k) page.beginRow(0);
            size_t pageWidest = 0;
            std::fill(job.held.begin(), job.held.end(), 0);
            // The index row of the page's next record: the rows after the header.
            const int64_t firstRow = static_cast<int64_t>(job.pageId) * kRowsPerPage + job.firstLocalRow;
            int64_t indexRow = firstRow - 1;
            indexing::PageScans::Page* scanned = nullptr;
            if (scans) {
                job.scanned = scans->newPage();
                const int64_t firstIndexRow = std::max<int64_t>(firstRow - 1, 0);
                job.scanned->start(static_cast<uint64_t>(firstIndexRow),
                                   static_cast<uint64_t>(firstRow - 1 + static_cast<int64_t>(job.records.count) -
                                                         firstIndexRow));
                scanned = job.scanned.get();
            }
            const size_t gathered = scans ? scans->columns() : 0;
            auto addRow = [&](std::string_view line, const std::vector<std::string_view>& fields) {
                if (fields.size() == kSheetColumns) noteWidth(widest, countFields(line, delimiter));
                page.beginRow(static_cast<uint32_t>(fields.size()));
                const bool gather = scanned != nullptr && indexRow >= 0;
                for (size_t j = 0; j < fields.size(); ++j) {
                    // A field of a text column is its text as written (blanks
                    // kept): it goes to the page, and to its index, as it is.
                    if (j < columns.size() && columns[j].type == kTextType && !fields[j].empty()) {
                        if (gather && j < gathered) scanned->addText(j, static_cast<uint64_t>(indexRow), fields[j]);
                        storage::paged::PageCache::noteColumn(job.held, static_cast<int32_t>(j));
                        page.text(fields[j]);
                        continue;
                    }
                    const CellValue value =
                        j < columns.size() ? parseTypedField(fields[j], columns[j]) : inferFieldValue(fields[j]);
                    if (gather && j < gathered) scanned->add(j, static_cast<uint64_t>(indexRow), value);
                    if (!value.isEmpty()) storage::paged::PageCache::noteColumn(job.held, static_cast<int32_t>(j));
                    page.cell(value);
                }
                ++indexRow;
                pageWidest = std::max(pageWidest, fields.size());
            };
            job.records.forEachSplitRecord(delimiter, kSheetColumns, splitter.fields, splitter.scratch, addRow);
            page.finish();
            job.widest = static_cast<int32_t>(pageWidest);
            if (job.widest > firstColumns) storage::paged::Page::setColumnCountOf(job.bytes, job.widest);
        } catch (...) {
            job.error = std::current_exception();
        }
        signal.advance(job.stage, 1);
    };
    auto write = [&](PageJob& job) {
        try {
            // A plain write, its writing out left to the system: a later
            // change of the page goes to a new file, and never waits for
            // the writing out of this one.
            storage::paged::overwriteFileUnsynced(cache->pageFilePath(job.pageId), job.bytes);
        } catch (...) {
            job.error = std::current_exception();
        }
        signal.advance(job.stage, 2);
    };

    // Jobs in file order: those being encoded, then those being written.
    std::deque<std::unique_ptr<PageJob>> encoding;
    std::deque<std::unique_ptr<PageJob>> writing;
    std::vector<std::unique_ptr<PageJob>> freeJobs;
    // Spans of the index scans being packed, in order.
    std::deque<std::unique_ptr<SpanJob>> packing;
    auto pack = [&](SpanJob& job) {
        try {
            job.span->pack();
        } catch (...) {
            job.error = std::current_exception();
        }
        signal.advance(job.stage, 1);
    };
    // The oldest span packed (here, when no worker has started it) is kept.
    auto finishPacking = [&]() {
        SpanJob* job = packing.front().get();
        signal.await(job->packing, job->stage, 0, alone, [&] { pack(*job); });
        if (job->error) std::rethrow_exception(job->error);
        scans->keep(*job->span);
        packing.pop_front();
    };
    auto startPacking = [&](std::unique_ptr<indexing::PageScans::Span> span) {
        auto job = std::make_unique<SpanJob>();
        job->span = std::move(span);
        SpanJob* raw = job.get();
        packing.push_back(std::move(job));
        raw->packing.queue(pool, [raw, &pack] { pack(*raw); });
        // Spans waiting hold their pages' entries: a few at most.
        while (packing.size() > 2) finishPacking();
    };
    // A page records the widest row up to its own end, the rows of the pages
    // before it included: known only once those are encoded.
    int32_t widestSoFar = firstColumns;
    // The oldest job encoded (here, when no worker has started it) goes on to be written.
    auto startWriting = [&]() {
        PageJob* job = encoding.front().get();
        signal.await(job->encoding, job->stage, 0, alone, [&] { encode(*job); });
        if (job->error) std::rethrow_exception(job->error);
        const int32_t encodedColumns = std::max(firstColumns, job->widest);
        widestSoFar = std::max(widestSoFar, job->widest);
        store->setPageColumnsHeld(job->pageId, job->held);
        if (widestSoFar > encodedColumns) storage::paged::Page::setColumnCountOf(job->bytes, widestSoFar);
        writing.push_back(std::move(encoding.front()));
        encoding.pop_front();
        job->writing.queue(pool, [job, &write] { write(*job); });
        // The page's values go to the spans of the index scans in file order.
        if (scans && job->scanned) {
            for (auto& span : scans->pageDone(std::move(job->scanned))) startPacking(std::move(span));
            job->scanned.reset();
        }
    };
    auto finishWriting = [&]() {
        PageJob* job = writing.front().get();
        signal.await(job->writing, job->stage, 1, alone, [&] { write(*job); });
        if (job->error) std::rethrow_exception(job->error);
        store->notePageFileWritten(job->pageId);
        job->stage.store(0, std::memory_order_relaxed);
        freeJobs.push_back(std::move(writing.front()));
        writing.pop_front();
    };
    auto drain = [&]() {
        while (!encoding.empty()) startWriting();
        while (!writing.empty()) finishWriting();
    };

    // Line i of the file goes to row startRow + i.
    auto row = static_cast<int64_t>(startRow);
    uint64_t bytesRead = 0;
    uint64_t lastPercent = 0;
    uint64_t rowsSinceReclaim = 0;
    bool stopped = false;
    auto percentOf = [&](uint64_t bytes) { return size ? std::min<uint64_t>(bytes * 100 / size, 100) : 100; };
    try {
        for (;;) {
            if (cancelled(cancelFlag)) {
                stopped = true;
                break;
            }
            std::unique_ptr<PageJob> job;
            if (freeJobs.empty()) {
                job = std::make_unique<PageJob>();
            } else {
                job = std::move(freeJobs.back());
                freeJobs.pop_back();
            }
            job->error = nullptr;
            job->pageId = static_cast<int32_t>(row / kRowsPerPage);
            job->firstLocalRow = static_cast<int32_t>(row % kRowsPerPage);
            const size_t got = reader.takeRecords(static_cast<size_t>(kRowsPerPage - job->firstLocalRow), job->records);
            if (got == 0) break;
            if (row + static_cast<int64_t>(got) > static_cast<int64_t>(kMaxAddressIndex))
                throw EngineException("Too many rows for a paged table in " + path);

            // Progress is tallied by the bytes of whole records; a page that may
            // reach a new multiple of 5 % is gone through record by record, as
            // is the cancel request then.
            const uint64_t nextReport = lastPercent / 5 * 5 + 5;
            if (percentOf(bytesRead + job->records.tallyBytes) >= nextReport) {
                int64_t at = row;
                job->records.forEachRecord([&](std::string_view line) {
                    if (stopped || (stopped = cancelled(cancelFlag))) return;
                    ++at;
                    bytesRead += line.size() + 1;
                    const uint64_t percent = percentOf(bytesRead);
                    if (percent <= lastPercent || percent % 5 != 0) return;
                    lastPercent = percent;
                    const uint64_t rowsSoFar = static_cast<uint64_t>(at) - startRow;
                    console(("\r          Progress: " + std::to_string(percent) + "% (" + std::to_string(rowsSoFar) +
                             " rows, " + std::to_string(store->getMemoryUsage() / 1048576) + " MB)   ")
                                .c_str());
                    if (progress)
                        progress(static_cast<uint32_t>(rowsSoFar), 0, static_cast<float>(percent) / 100.0f,
                                 "Loading...");
                });
                if (stopped) break;
            } else {
                bytesRead += job->records.tallyBytes;
            }
            row += static_cast<int64_t>(got);

            PageJob* raw = job.get();
            encoding.push_back(std::move(job));
            raw->encoding.queue(pool, [raw, &encode] { encode(*raw); });
            // Keep the jobs moving in order; wait only when the window is full.
            while (!encoding.empty() && encoding.front()->stage.load(std::memory_order_acquire) != 0) startWriting();
            while (!writing.empty() && writing.front()->stage.load(std::memory_order_acquire) == 2) finishWriting();
            while (encoding.size() + writing.size() >= window) {
                if (!writing.empty()) finishWriting();
                else startWriting();
            }
            rowsSinceReclaim += got;
            if (rowsSinceReclaim >= kReclaimEveryLines) {
                rowsSinceReclaim = 0;
                returnFreeMemoryBeyond(kFreeHeapKeptBytes);
            }
        }
        // Pages already on their way are kept, a cancelled import's too.
        drain();
        if (scans && !stopped) {
            if (auto last = scans->lastSpan()) startPacking(std::move(last));
            while (!packing.empty()) finishPacking();
        }
    } catch (...) {
        pool.wait();
        WorkTicket::joined(pool);
        throw;
    }
    pool.wait();
    WorkTicket::joined(pool);
    splitters.clear();
    if (stopped) {
        storeGuard.kept = true;
        sheet->closePagedMode();  // a cancelled table is not kept
        returnFreeMemory();
        consoleLine("\r          Progress: Cancelled by user");
        return;
    }
    const auto rows = static_cast<uint64_t>(row);
    // The pages this import wrote; those of an earlier store beyond them go.
    const auto firstPage = static_cast<int32_t>(startRow / kRowsPerPage);
    const auto endPage = rows > startRow ? static_cast<int32_t>((rows + kRowsPerPage - 1) / kRowsPerPage) : firstPage;
    removePagesOutside(*cache, earlierPages, firstPage, endPage);
    // The store holds rows up to the last one written; none when none was.
    const auto storedRows = static_cast<int32_t>(rows > startRow ? rows : 0);

    store->adoptWrittenRows(storedRows, widestSoFar);
    if (scans && storedRows > 1) indexScans_ = scans->finish(static_cast<uint64_t>(storedRows) - 1);
    scans.reset();
    returnFreeMemory();

    sheet->setHeaderRow(true, 0);  // the first line is the header in paged mode
    store->flush();
    storeGuard.kept = true;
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
