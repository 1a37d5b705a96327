#include "spreadsheet/storage/paged/page_cache.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <cstdio>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <tbb/parallel_for.h>

#include "spreadsheet/storage/paged/paged_files.h"

namespace spreadsheet::storage::paged {

using core::types::CellValue;

namespace {

// The page id in a file name "page_<id>.bin", or false.
bool pageIdOfFileName(const std::string& name, int32_t& id) {
    size_t prefix = name.rfind("page_");
    size_t suffix = name.rfind(".bin");
    if (prefix == std::string::npos || suffix == std::string::npos || suffix <= prefix + 5) return false;
    const char* first = name.data() + prefix + 5;
    const char* last = name.data() + suffix;
    if (*first == '+') ++first;
    if (first == last || *first == '+') return false;
    auto [end, error] = std::from_chars(first, last, id);
    return error == std::errc() && end == last;
}

bool isPageFileName(const std::string& name) {
    return name.size() > 9 && name.starts_with("page_") && name.ends_with(".bin");
}

std::filesystem::path pageFileIn(const std::filesystem::path& folder, int32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "page_%05d.bin", id);
    return folder / name;
}


// Page files the system is asked to fetch ahead of a run of pages read in order.
constexpr int32_t kFilesFetchedAhead = 8;

// Pages read ahead at once, one worker thread each.
int32_t readAheadDepth() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 2 ? 2 : 1;
}

// A page's share of a batch of cells: [first, last) of the batch's order.
struct PageRun {
    int32_t id = 0;
    size_t first = 0;
    size_t last = 0;
};

// The cells inside a page's limits, by page in page order and in the order
// given within a page (so that a cell written twice ends with its last
// value): their positions in `order`, and each page's run of them.
std::vector<PageRun> runsByPage(std::span<const CellWrite> cells, std::vector<size_t>& order) {
    order.clear();
    order.reserve(cells.size());
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i].row >= 0 && cells[i].col >= 0 && cells[i].col < kMaxPageColumns) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return cells[a].row / kRowsPerPage < cells[b].row / kRowsPerPage; });
    std::vector<PageRun> runs;
    for (size_t k = 0; k < order.size();) {
        PageRun run{cells[order[k]].row / kRowsPerPage, k, k};
        while (k < order.size() && cells[order[k]].row / kRowsPerPage == run.id) ++k;
        run.last = k;
        runs.push_back(run);
    }
    return runs;
}

// Keeps the first error raised on any worker thread, to raise once all are done.
class FirstError {
public:
    void note() {
        const std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
    }
    void raise() const {
        if (error) std::rethrow_exception(error);
    }

private:
    std::mutex mutex;
    std::exception_ptr error;
};

}  // namespace

// Reads the page files that follow a run of pages read in order, each on a
// worker thread and into a page of its own, so that the next pages are read
// and decoded while the caller works through the current one. What it holds
// is invisible to the cache: a page read ahead enters the cache only through
// loadPage, which counts the load. A page whose file is missing or cannot be
// read or decoded is dropped here, and loadPage then reads it itself, so
// missing files and errors surface exactly as they would without it.
class PageReadAhead {
public:
    PageReadAhead(std::filesystem::path folderPath, int32_t workerCount)
        : folder(std::move(folderPath)), depth(workerCount) {
        try {
            for (int32_t i = 0; i < workerCount; ++i) workers.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~PageReadAhead() { stop(); }
    PageReadAhead(const PageReadAhead&) = delete;
    PageReadAhead& operator=(const PageReadAhead&) = delete;

    int32_t getDepth() const { return depth; }

    // Reads ahead the pages after `id`, up to the depth, except those `held`
    // says the caller has; drops whatever it holds outside that window.
    template <typename Held>
    void request(int32_t id, Held held) {
        std::lock_guard lock(mutex);
        for (auto slot = slots.begin(); slot != slots.end();) {
            bool inWindow = slot->id > id && slot->id - id <= depth;
            slot = slot->cancelled || inWindow ? std::next(slot) : drop(slot);
        }
        bool queued = false;
        for (int32_t k = 1; k <= depth && id <= INT32_MAX - k; ++k) {
            int32_t next = id + k;
            if (held(next) || find(next) != slots.end()) continue;
            slots.push_back(Slot{next, State::Queued, false, Page()});
            queued = true;
        }
        if (queued) wake.notify_all();
    }

    // Moves the page read ahead for `id` into `into` and gives true; false
    // when there is none or it could not be read, which leaves `into` alone.
    // Waits while the page is being read.
    bool take(int32_t id, Page& into) {
        std::unique_lock lock(mutex);
        auto slot = find(id);
        if (slot == slots.end()) return false;
        finished.wait(lock, [&] { return slot->state != State::Reading; });
        bool ready = slot->state == State::Ready;
        if (ready) std::swap(into, slot->page);
        drop(slot);
        return ready;
    }

    // Forgets the page `id`, whose file is about to change.
    void cancel(int32_t id) {
        std::lock_guard lock(mutex);
        if (auto slot = find(id); slot != slots.end()) drop(slot);
    }

    void cancelAll() {
        std::lock_guard lock(mutex);
        for (auto slot = slots.begin(); slot != slots.end();) slot = slot->cancelled ? std::next(slot) : drop(slot);
    }

    // Memory for a later page: an evicted page's rows are reused. A worker
    // reads only into such a page, so that the pages' memory all comes from
    // the caller's thread: memory a worker allocated would stay in that
    // thread's heap, apart from what the caller frees.
    void recycle(Page&& page) {
        {
            std::lock_guard lock(mutex);
            keepSpare(std::move(page));
        }
        wake.notify_one();
    }

    // Pages queued that no spare page is waiting for.
    int32_t sparesWanted() {
        std::lock_guard lock(mutex);
        auto queued = std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.state == State::Queued; });
        return static_cast<int32_t>(std::max<std::ptrdiff_t>(0, queued - static_cast<std::ptrdiff_t>(spares.size())));
    }

private:
    enum class State { Queued, Reading, Ready, Failed };
    struct Slot {
        int32_t id;
        State state = State::Queued;
        // Dropped while a worker reads it: the worker discards it when done.
        bool cancelled = false;
        Page page;
    };
    using SlotIterator = std::list<Slot>::iterator;

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& worker : workers) worker.join();
    }

    SlotIterator find(int32_t id) {
        return std::find_if(slots.begin(), slots.end(), [id](const Slot& s) { return s.id == id && !s.cancelled; });
    }

    // Removes a slot, or marks it for its worker while it is being read.
    SlotIterator drop(SlotIterator slot) {
        if (slot->state == State::Reading) {
            slot->cancelled = true;
            return std::next(slot);
        }
        keepSpare(std::move(slot->page));
        return slots.erase(slot);
    }

    void keepSpare(Page&& page) {
        if (page.rows.capacity() == 0 || spares.size() >= static_cast<size_t>(depth) + 1) return;
        spares.push_back(std::move(page));
    }

    void work() {
        std::string buffer;
        std::unique_lock lock(mutex);
        for (;;) {
            SlotIterator slot;
            wake.wait(lock, [&] {
                if (stopping) return true;
                if (spares.empty()) return false;
                slot = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.state == State::Queued; });
                return slot != slots.end();
            });
            if (stopping) return;
            slot->state = State::Reading;
            Page page = std::move(spares.back());
            spares.pop_back();
            const std::filesystem::path path = pageFileIn(folder, slot->id);
            lock.unlock();
            bool ready = false;
            try {
                std::error_code error;
                if (std::filesystem::exists(path, error)) {
                    readWholeFile(path, buffer);
                    Page::deserialize(buffer, page);
                    ready = true;
                }
            } catch (...) {
                // Read again by the caller, who then sees the error.
            }
            lock.lock();
            if (slot->cancelled || !ready) {
                keepSpare(std::move(page));
                if (slot->cancelled) {
                    slots.erase(slot);
                    continue;
                }
                slot->state = State::Failed;
            } else {
                slot->page = std::move(page);
                slot->state = State::Ready;
            }
            finished.notify_all();
        }
    }

    const std::filesystem::path folder;
    const int32_t depth;
    std::mutex mutex;
    std::condition_variable wake;      // for workers: a page is queued, or stop
    std::condition_variable finished;  // for the caller: a page is read
    std::list<Slot> slots;             // stable positions: workers hold theirs unlocked
    std::vector<Page> spares;
    std::vector<std::thread> workers;
    bool stopping = false;
};

PageCache::PageCache(std::filesystem::path folderPath, int32_t maxPageCount, int32_t columns)
    : maxPages(maxPageCount), folder(std::move(folderPath)), columnCount(columns) {
    std::filesystem::create_directories(folder);
}

PageCache::~PageCache() = default;

std::filesystem::path PageCache::pageFilePath(int32_t id) const { return pageFileIn(folder, id); }

Page* PageCache::getPage(int32_t id) {
    // Runs of lookups of one page, as in a scan, skip the map and the LRU list:
    // the page last returned is still the most recently used.
    if (lastPage != nullptr && lastPageId == id) {
        ++hits;
        return lastPage;
    }
    auto found = pages.find(id);
    if (found != pages.end()) {
        ++hits;
    } else {
        ++misses;
        if (!loadPage(id)) return nullptr;
        found = pages.find(id);
    }
    touch(id);
    lastPageId = id;
    lastPage = &found->second;
    return lastPage;
}

Page& PageCache::getOrCreatePage(int32_t id) {
    if (Page* page = getPage(id)) return *page;
    evictIfFull();
    auto [entry, inserted] = pages.emplace(id, Page::create(id, columnCount));
    touch(id);
    lastPageId = id;
    lastPage = &entry->second;
    return entry->second;
}

CellValue PageCache::getCell(int32_t row, int32_t col) {
    if (row < 0 || col < 0) return CellValue::empty();
    const int32_t id = row / kRowsPerPage;
    // A scan asks for one page many times in a row: counted as getPage would.
    Page* page = lastPage != nullptr && lastPageId == id ? (++hits, lastPage) : getPage(id);
    if (page == nullptr) return CellValue::empty();
    return page->getCell(row % kRowsPerPage, col);
}

void PageCache::setCell(int32_t row, int32_t col, const CellValue& value) {
    if (row < 0 || col < 0) return;
    getOrCreatePage(row / kRowsPerPage).setCell(row % kRowsPerPage, col, value);
    rowCount = std::max(rowCount, row + 1);
}

void PageCache::setRow(int32_t row, std::vector<CellValue> values) {
    if (row < 0) return;
    columnCount = std::max(columnCount, static_cast<int32_t>(values.size()));
    getOrCreatePage(row / kRowsPerPage).setRow(row % kRowsPerPage, std::move(values));
    rowCount = std::max(rowCount, row + 1);
}

std::vector<CellValue> PageCache::setCells(std::span<const CellWrite> cells, bool inPlace) {
    std::vector<CellValue> before(cells.size());
    std::vector<size_t> order;
    const std::vector<PageRun> runs = runsByPage(cells, order);
    for (size_t k : order) rowCount = std::max(rowCount, cells[k].row + 1);
    struct PageBatch {
        int32_t id = 0;
        size_t first = 0;  // into `order`
        size_t last = 0;
        Page* cached = nullptr;
        // A page read from its file whose new content could not be written.
        Page unwritten;
        bool keep = false;
    };
    std::vector<PageBatch> batches(runs.size());
    for (size_t b = 0; b < runs.size(); ++b) {
        PageBatch& batch = batches[b];
        batch.id = runs[b].id;
        batch.first = runs[b].first;
        batch.last = runs[b].last;
        if (auto found = pages.find(batch.id); found != pages.end()) batch.cached = &found->second;
        // Its file is about to change under what was read ahead.
        if (readAhead) readAhead->cancel(batch.id);
    }

    FirstError error;
    std::atomic<int64_t> loaded = 0;
    std::atomic<int64_t> written = 0;
    const auto write = inPlace ? overwriteFileUnsynced : replaceFileUnsynced;
    tbb::parallel_for(size_t{0}, batches.size(), [&](size_t b) {
        PageBatch& batch = batches[b];
        const std::filesystem::path path = pageFilePath(batch.id);
        Page read;
        Page* page = batch.cached;
        std::string bytes;
        if (page == nullptr) {
            try {
                std::error_code missing;
                if (std::filesystem::exists(path, missing)) {
                    readWholeFile(path, bytes);
                    loaded.fetch_add(1, std::memory_order_relaxed);
                    // Most often only the changed cells' records are rewritten.
                    std::vector<CellPatch> patches;
                    patches.reserve(batch.last - batch.first);
                    for (size_t k = batch.first; k < batch.last; ++k) {
                        const CellWrite& cell = cells[order[k]];
                        patches.push_back({cell.row % kRowsPerPage, cell.col, &cell.value, &before[order[k]]});
                    }
                    std::string patched;
                    if (Page::patchCells(bytes, patches, patched)) {
                        try {
                            write(path, patched);
                            written.fetch_add(1, std::memory_order_relaxed);
                        } catch (...) {
                            error.note();
                            Page::deserialize(patched, batch.unwritten);
                            batch.unwritten.dirty = true;
                            batch.keep = true;
                        }
                        return;
                    }
                    Page::deserialize(bytes, read);
                } else {
                    read = Page::create(batch.id, columnCount);
                }
            } catch (...) {
                error.note();
                return;
            }
            page = &read;
        }
        for (size_t k = batch.first; k < batch.last; ++k) {
            const CellWrite& cell = cells[order[k]];
            const int32_t local = cell.row % kRowsPerPage;
            before[order[k]] = page->getCell(local, cell.col);
            page->setCell(local, cell.col, cell.value);
        }
        try {
            page->serializeInto(bytes);
            write(path, bytes);
            page->dirty = false;
            written.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
            error.note();
            if (batch.cached == nullptr) {
                batch.unwritten = std::move(read);
                batch.keep = true;
            }
        }
    });
    pagesLoaded += loaded.load();
    pagesWritten += written.load();
    // Changed pages that are not on the disk stay in memory, to be written
    // when they leave it.
    for (PageBatch& batch : batches) {
        if (!batch.keep) continue;
        pages.emplace(batch.id, std::move(batch.unwritten));
        touch(batch.id);
    }
    error.raise();
    return before;
}

std::vector<CellValue> PageCache::getCells(std::span<const CellWrite> cells) {
    std::vector<CellValue> values(cells.size());
    std::vector<size_t> order;
    const std::vector<PageRun> runs = runsByPage(cells, order);
    std::vector<const Page*> cached(runs.size(), nullptr);
    for (size_t r = 0; r < runs.size(); ++r)
        if (auto found = pages.find(runs[r].id); found != pages.end()) cached[r] = &found->second;
    FirstError error;
    std::atomic<int64_t> loaded = 0;
    tbb::parallel_for(size_t{0}, runs.size(), [&](size_t r) {
        const PageRun& run = runs[r];
        auto readFrom = [&](const Page& page) {
            for (size_t k = run.first; k < run.last; ++k)
                values[order[k]] = page.getCell(cells[order[k]].row % kRowsPerPage, cells[order[k]].col);
        };
        if (cached[r] != nullptr) {
            readFrom(*cached[r]);
            return;
        }
        try {
            const std::filesystem::path path = pageFilePath(run.id);
            // Only the cells asked for are read into values, when the file
            // allows: from the rows around them alone, else from the whole file.
            std::vector<CellPatch> wanted;
            wanted.reserve(run.last - run.first);
            for (size_t k = run.first; k < run.last; ++k)
                wanted.push_back({cells[order[k]].row % kRowsPerPage, cells[order[k]].col, nullptr, &values[order[k]]});
            const Page::FileRead part = Page::readCellsFromFile(path, wanted);
            if (part == Page::FileRead::Missing) return;
            loaded.fetch_add(1, std::memory_order_relaxed);
            if (part == Page::FileRead::Read) return;
            std::error_code missing;
            if (!std::filesystem::exists(path, missing)) return;
            std::string bytes;
            readWholeFile(path, bytes);
            if (Page::readCells(bytes, wanted)) return;
            readFrom(Page::deserialize(bytes));
        } catch (...) {
            error.note();
        }
    });
    pagesLoaded += loaded.load();
    error.raise();
    return values;
}

void PageCache::visitPagesParallel(std::span<const int32_t> ids, const std::function<void(int32_t, const Page&)>& visit) {
    std::vector<const Page*> cached(ids.size(), nullptr);
    for (size_t i = 0; i < ids.size(); ++i) cached[i] = findLoaded(ids[i]);
    FirstError error;
    std::atomic<int64_t> loaded = 0;
    tbb::parallel_for(size_t{0}, ids.size(), [&](size_t i) {
        try {
            if (cached[i] != nullptr) {
                visit(ids[i], *cached[i]);
                return;
            }
            Page page;
            std::string bytes;
            if (!readPageFile(ids[i], page, bytes)) return;
            loaded.fetch_add(1, std::memory_order_relaxed);
            visit(ids[i], page);
        } catch (...) {
            error.note();
        }
    });
    pagesLoaded += loaded.load();
    error.raise();
}

const Page* PageCache::findLoaded(int32_t id) const {
    const auto found = pages.find(id);
    return found == pages.end() ? nullptr : &found->second;
}

bool PageCache::readPageFile(int32_t id, Page& into, std::string& bytes) const {
    if (!readPageBytes(id, bytes)) return false;
    Page::deserialize(bytes, into);
    return true;
}

bool PageCache::readPageBytes(int32_t id, std::string& bytes) const {
    const std::filesystem::path path = pageFilePath(id);
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return false;
    readWholeFile(path, bytes);
    return true;
}

void PageCache::touch(int32_t id) {
    if (id != lastPageId) lastPage = nullptr;
    // Sequential access touches the same page again and again.
    if (!lruOrder.empty() && lruOrder.back() == id) return;
    lruOrder.erase(std::remove(lruOrder.begin(), lruOrder.end(), id), lruOrder.end());
    lruOrder.push_back(id);
}

void PageCache::evictIfFull() {
    while (static_cast<int64_t>(pages.size()) >= maxPages && !lruOrder.empty()) evictOldest();
}

void PageCache::evictOldest() {
    if (lruOrder.empty()) return;
    int32_t id = lruOrder.front();
    auto found = pages.find(id);
    if (found != pages.end()) {
        // Written first: when the write fails the page stays, listed as before.
        if (found->second.dirty) writePageFile(id, found->second);
        if (lastPage == &found->second) lastPage = nullptr;
        if (readAhead && sparePage.rows.capacity() != 0)
            readAhead->recycle(std::move(found->second));
        else
            sparePage = std::move(found->second);
        pages.erase(found);
        ++evictions;
    }
    lruOrder.erase(lruOrder.begin());
}

void PageCache::flushAll() {
    for (auto& [id, page] : pages)
        if (page.dirty) writePageFile(id, page);
}

void PageCache::savePage(int32_t id) {
    auto found = pages.find(id);
    if (found != pages.end() && found->second.dirty) writePageFile(id, found->second);
}

bool PageCache::pageExists(int32_t id) const {
    if (pages.contains(id)) return true;
    std::error_code error;
    return std::filesystem::exists(pageFilePath(id), error);
}

std::vector<int32_t> PageCache::scanPages() const {
    std::vector<int32_t> ids;
    ids.reserve(pages.size());
    for (const auto& entry : pages) ids.push_back(entry.first);
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::string name = entry.path().filename().string();
            int32_t id = 0;
            if (isPageFileName(name) && pageIdOfFileName(name, id) && !pages.contains(id)) ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void PageCache::clear() {
    forgetPages();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return;
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (isPageFileName(entry.path().filename().string())) doomed.push_back(entry.path());
    // Side by side: freeing a page file's blocks takes time, and a store of
    // thousands of pages made again for the same table would wait for them
    // one after the other.
    tbb::parallel_for(size_t{0}, doomed.size(), [&](size_t i) { std::filesystem::remove(doomed[i]); });
}

void PageCache::forgetPages() {
    if (readAhead) readAhead->cancelAll();
    lastLoadedId = -2;
    pages.clear();
    lastPage = nullptr;
    lruOrder.clear();
    sparePage = Page();
    rowCount = 0;
}

void PageCache::preloadRows(int32_t from, int32_t to) {
    if (to <= from || to <= 0) return;
    for (int32_t id = std::max(from, 0) / kRowsPerPage; id <= (to - 1) / kRowsPerPage; ++id) getPage(id);
}

int64_t PageCache::getMemoryUsage() const {
    int64_t total = 0;
    for (const auto& entry : pages) total += entry.second.estimateSize();
    return total;
}

PageCacheStats PageCache::getStats() const { return {hits, misses, evictions, pagesLoaded, pagesWritten}; }

void PageCache::setMaxPages(int32_t n) {
    maxPages = n;
    while (static_cast<int64_t>(pages.size()) > n && !lruOrder.empty()) evictOldest();
}

bool PageCache::isRowLoaded(int32_t row) const { return row >= 0 && pages.contains(row / kRowsPerPage); }

bool PageCache::loadPage(int32_t id) {
    const bool inOrder = id == lastLoadedId + 1;
    Page page = std::move(sparePage);
    sparePage = Page();
    if (readAhead && readAhead->take(id, page)) {
        evictIfFull();
        page.lastAccessMs = currentTimeMs();
    } else {
        std::filesystem::path path = pageFilePath(id);
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            sparePage = std::move(page);
            return false;
        }
        // Room is made first so the new page can reuse the memory of the one leaving.
        evictIfFull();
        if (page.rows.capacity() == 0) std::swap(page, sparePage);
        readWholeFile(path, readBuffer);
        Page::deserialize(readBuffer, page);
    }
    pages.emplace(id, std::move(page));
    ++pagesLoaded;
    lastLoadedId = id;
    if (inOrder) {
        readAheadAfter(id);
    } else {
        fetchedUpTo = id;
        if (readAhead) readAhead->cancelAll();
    }
    return true;
}

void PageCache::readAheadAfter(int32_t id) {
    // Only a way to be faster: when threads or memory for it cannot be had,
    // pages are read when asked for, as without it.
    try {
        if (!readAhead) readAhead = std::make_unique<PageReadAhead>(folder, readAheadDepth());
        readAhead->request(id, [this](int32_t next) { return pages.contains(next); });
        // Until evicted pages come back for reuse, memory to read into is made here.
        for (int32_t n = readAhead->sparesWanted(); n > 0; --n) readAhead->recycle(emptyPageShape());
        // The system is asked to fetch the files after those being read, so
        // that several are on their way from the disk at once.
        const int64_t last = std::min<int64_t>(int64_t{id} + kFilesFetchedAhead, INT32_MAX);
        for (int64_t next = std::max<int64_t>(fetchedUpTo, int64_t{id} + readAhead->getDepth()) + 1; next <= last; ++next)
            adviseWillRead(pageFilePath(static_cast<int32_t>(next)));
        fetchedUpTo = static_cast<int32_t>(last);
    } catch (const std::exception&) {
    }
}

Page PageCache::emptyPageShape() const {
    Page page;
    page.rows.resize(kRowsPerPage);
    if (columnCount > 0)
        for (auto& row : page.rows) row.reserve(static_cast<size_t>(columnCount));
    return page;
}

void PageCache::writePageFile(int32_t id, Page& page) {
    if (readAhead) readAhead->cancel(id);
    replaceFileUnsynced(pageFilePath(id), page.serialize());
    page.dirty = false;
    ++pagesWritten;
}

}  // namespace spreadsheet::storage::paged
