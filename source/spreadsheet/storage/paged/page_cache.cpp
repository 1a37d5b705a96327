#include "spreadsheet/storage/paged/page_cache.h"

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <tbb/parallel_for.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/page_row_directory.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/utils/background_queue.h"
#include "spreadsheet/utils/pool_handoff.h"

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

// The ids of the page files in `folder`, in no set order.
std::vector<int32_t> pageFileIds(const std::filesystem::path& folder) {
    std::vector<int32_t> ids;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return ids;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        int32_t id = 0;
        if (isPageFileName(name) && pageIdOfFileName(name, id)) ids.push_back(id);
    }
    return ids;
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
// value): their positions in `order`, each page's run of them, and each
// cell's row within its page (`locals`, by position in `cells`).
std::vector<PageRun> runsByPage(const PageDirectory& directory, std::span<const CellWrite> cells,
                                std::vector<size_t>& order, std::vector<int32_t>& locals) {
    order.clear();
    order.reserve(cells.size());
    locals.assign(cells.size(), 0);
    std::vector<PageSlot> slots(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].row < 0 || cells[i].col < 0 || cells[i].col >= kMaxPageColumns) continue;
        order.push_back(i);
        slots[i] = directory.locate(cells[i].row);
        locals[i] = slots[i].local(cells[i].row);
    }
    const auto byPage = [&](size_t a, size_t b) { return slots[a].index < slots[b].index; };
    // A batch most often comes in row order already.
    if (!std::is_sorted(order.begin(), order.end(), byPage)) std::stable_sort(order.begin(), order.end(), byPage);
    std::vector<PageRun> runs;
    for (size_t k = 0; k < order.size();) {
        PageRun run{slots[order[k]].id, k, k};
        while (k < order.size() && slots[order[k]].id == run.id) ++k;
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

// What a file's content was made from: a file put in its place, or
// written over, changes it. Zero for a missing file.
struct FileStamp {
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp fileStamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {static_cast<uint64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
            int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

using WriteFile = std::function<void(const std::filesystem::path&, std::string_view)>;

// Buffers a page rewrite uses, those its thread keeps unless they are in
// use further up its stack.
class ThreadBuffers {
public:
    ThreadBuffers() : borrowed(!inUse) { inUse = true; }
    ~ThreadBuffers() {
        if (borrowed) inUse = false;
    }
    ThreadBuffers(const ThreadBuffers&) = delete;
    ThreadBuffers& operator=(const ThreadBuffers&) = delete;
    std::string& read() { return borrowed ? kept[0] : own[0]; }
    std::string& made() { return borrowed ? kept[1] : own[1]; }
    std::string& next() { return borrowed ? kept[2] : own[2]; }

private:
    static thread_local bool inUse;
    static thread_local std::string kept[3];
    const bool borrowed;
    std::string own[3];
};
thread_local bool ThreadBuffers::inUse = false;
thread_local std::string ThreadBuffers::kept[3];

// Writes the bytes of a page file made from its old ones. When that fails
// the error is noted and the page they hold goes to `kept`, changed, for
// memory to keep: false then.
bool writeMadeFile(const std::filesystem::path& path, const std::string& made, const WriteFile& write, FirstError& error,
                   std::atomic<int64_t>& written, Page& kept) {
    try {
        write(path, made);
        written.fetch_add(1, std::memory_order_relaxed);
        return true;
    } catch (...) {
        error.note();
        Page::deserialize(made, kept);
        kept.dirty = true;
        return false;
    }
}

// Writes a page changed in memory to its file through `bytes`; false, the
// error noted and the page still changed, when that fails.
bool writeChangedPage(Page& page, const std::filesystem::path& path, std::string& bytes, const WriteFile& write,
                      FirstError& error, std::atomic<int64_t>& written) {
    try {
        page.serializeInto(bytes);
        write(path, bytes);
        page.dirty = false;
        written.fetch_add(1, std::memory_order_relaxed);
        return true;
    } catch (...) {
        error.note();
        return false;
    }
}

// Frees the pages on the releases' thread: freeing the values of a page
// takes milliseconds, for which a writer would hold its readers.
void freeAside(std::vector<Page> pages) {
    if (pages.empty()) return;
    auto held = std::make_shared<std::vector<Page>>(std::move(pages));
    try {
        utils::BackgroundQueue::releases().post([held] { held->clear(); });
    } catch (...) {
        // Freed here instead.
    }
}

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

    // Reads ahead the pages `ahead` (those that follow the page just read,
    // up to the depth), except those `held` says the caller has; drops
    // whatever it holds outside them.
    template <typename Held>
    void request(std::span<const int32_t> ahead, Held held) {
        std::lock_guard lock(mutex);
        for (auto slot = slots.begin(); slot != slots.end();) {
            bool inWindow = std::find(ahead.begin(), ahead.end(), slot->id) != ahead.end();
            slot = slot->cancelled || inWindow ? std::next(slot) : drop(slot);
        }
        bool queued = false;
        for (int32_t next : ahead) {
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

// The old files of pages whose new files a change of columns has put in
// their places while readers read, each open, until the change shows the
// new content (PageCache::mapColumns): until then readers open a page's old
// file here rather than by its name. A page that had no file is kept as
// none. Readers and the change's thread use it at once.
class OldPageFiles {
public:
    OldPageFiles() = default;
    OldPageFiles(const OldPageFiles&) = delete;
    OldPageFiles& operator=(const OldPageFiles&) = delete;
    ~OldPageFiles() { closeAll(take()); }

    // The page's file as a reader opens it (see PageCache::openPageFile).
    // The name is opened with the lock held, so that a file kept here before
    // its page's new file takes its place is the one every later reader reads.
    int open(const std::filesystem::path& path, int32_t id) const {
        std::lock_guard lock(mutex);
        if (const auto found = files.find(id); found != files.end()) {
            if (found->second >= 0) return ::fcntl(found->second, F_DUPFD_CLOEXEC, 0);
            errno = ENOENT;
            return -1;
        }
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    bool holds(int32_t id) const {
        std::lock_guard lock(mutex);
        return files.contains(id);
    }
    // Readers read `fd` (owned from now on; negative: no file) for the page.
    void keep(int32_t id, int fd) {
        std::lock_guard lock(mutex);
        if (const auto found = files.find(id); found != files.end() && found->second >= 0) ::close(found->second);
        files.insert_or_assign(id, fd);
    }
    // Readers read the pages' files by their names again; the old files
    // are answered, to be closed (closeAll).
    std::vector<int> take() {
        std::vector<int> fds;
        std::lock_guard lock(mutex);
        for (const auto& [id, fd] : files)
            if (fd >= 0) fds.push_back(fd);
        files.clear();
        return fds;
    }
    static void closeAll(const std::vector<int>& fds) {
        for (int fd : fds) ::close(fd);
    }

private:
    mutable std::mutex mutex;
    std::unordered_map<int32_t, int> files;
};

int PageCache::openPageFile(int32_t id) const { return oldFiles->open(pageFilePath(id), id); }

PageCache::PageCache(std::filesystem::path folderPath, int32_t maxPageCount, int32_t columns)
    : maxPages(maxPageCount), folder(std::move(folderPath)), columnCount(columns),
      oldFiles(std::make_unique<OldPageFiles>()) {
    std::filesystem::create_directories(folder);
}

PageCache::~PageCache() = default;

std::filesystem::path pageFileIn(const std::filesystem::path& folder, int32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "page_%05d.bin", id);
    return folder / name;
}

void removeFilesQuietly(std::span<const std::filesystem::path> files) {
    auto remove = [&](size_t i) {
        std::error_code ignored;
        std::filesystem::remove(files[i], ignored);
    };
    if (files.size() < 8) {
        for (size_t i = 0; i < files.size(); ++i) remove(i);
    } else {
        utils::parallelFor(size_t{0}, files.size(), remove);
    }
}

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
    const PageSlot slot = directory.locate(row);
    // A scan asks for one page many times in a row: counted as getPage would.
    Page* page = lastPage != nullptr && lastPageId == slot.id ? (++hits, lastPage) : getPage(slot.id);
    if (page == nullptr) return CellValue::empty();
    return page->getCell(slot.local(row), col);
}

CellValue PageCache::readOneCell(int32_t row, int32_t col) {
    if (row < 0 || col < 0) return CellValue::empty();
    const PageSlot slot = directory.locate(row);
    if (!pages.contains(slot.id))
        if (std::optional<CellValue> value = readCellBeside(slot.id, slot.local(row), col)) return std::move(*value);
    return getCell(row, col);
}

std::optional<CellValue> PageCache::readCellBeside(int32_t id, int32_t localRow, int32_t col) {
    // A scan reads a page's cells one after another: past this many cells
    // read so, it reads the page. The same cell read again (a view waiting
    // for a change to end reads it between the change's steps) counts once.
    constexpr int32_t kCellsReadBeside = 64;
    ReadBeside& last = readBeside;
    if (last.page != id) last = ReadBeside{id, -1, -1, 0};
    if (last.row != localRow || last.col != col) {
        if (++last.count > kCellsReadBeside) return std::nullopt;
        last.row = localRow;
        last.col = col;
    }
    const int fd = openPageFile(id);
    const int openError = errno;
    // A missing or unreadable file is the page read's to answer.
    if (fd < 0) return std::nullopt;
    FileRangeReader file(fd, openError);
    CellValue value;
    const CellPatch cell{localRow, col, nullptr, &value};
    if (Page::readCellsFromFile(file, std::span(&cell, 1)) != Page::FileRead::Read) return std::nullopt;
    return value;
}

bool PageCache::hasFile(int32_t id) const {
    const std::lock_guard lock(filedMutex);
    return filed.contains(id);
}

void PageCache::noteFileWritten(int32_t id) {
    const std::lock_guard lock(filedMutex);
    filed.insert(id);
}

void PageCache::noteFilesInFolder() {
    const std::vector<int32_t> ids = pageFileIds(folder);
    const std::lock_guard lock(filedMutex);
    filed.insert(ids.begin(), ids.end());
}

void PageCache::forgetFiles(std::span<const int32_t> ids) {
    const std::lock_guard lock(filedMutex);
    for (int32_t id : ids) filed.erase(id);
}

void PageCache::forgetFiles() {
    const std::lock_guard lock(filedMutex);
    filed.clear();
}

void PageCache::fileMissing(int32_t id) const {
    throw core::errors::EngineException("Page file " + pageFilePath(id).string() +
                                        " is missing: the rows it held cannot be read");
}

bool PageCache::noFile(int32_t id, int error) const {
    if (error != ENOENT) return false;
    if (hasFile(id)) fileMissing(id);
    return true;
}

WriteFile PageCache::fileWriter(int32_t id) {
    return [this, id](const std::filesystem::path& path, std::string_view content) {
        replaceFileUnsynced(path, content);
        noteFileWritten(id);
    };
}

bool PageCache::holdsNothingIn(int32_t id, std::span<const int32_t> columns) const {
    auto found = columnsHeld.find(id);
    if (found == columnsHeld.end()) return false;
    for (int32_t col : columns) {
        if (col < 0) continue;
        if (col >= kMaxPageColumns) return false;
        if (found->second[static_cast<size_t>(col) / 64] & (uint64_t{1} << (col % 64))) return false;
    }
    return true;
}

void PageCache::noteWritten(int32_t id, int32_t col, const CellValue& value) {
    if (value.isEmpty()) return;
    if (auto found = columnsHeld.find(id); found != columnsHeld.end()) noteColumn(found->second, col);
}

void PageCache::setCell(int32_t row, int32_t col, const CellValue& value) {
    if (row < 0 || col < 0 || row == std::numeric_limits<int32_t>::max()) return;
    directory.growTo(row + 1);
    const PageSlot slot = directory.locate(row);
    noteWritten(slot.id, col, value);
    getOrCreatePage(slot.id).setCell(slot.local(row), col, value);
}

void PageCache::setRow(int32_t row, std::vector<CellValue> values) {
    if (row < 0 || row == std::numeric_limits<int32_t>::max()) return;
    columnCount = std::max(columnCount, static_cast<int32_t>(values.size()));
    directory.growTo(row + 1);
    const PageSlot slot = directory.locate(row);
    for (size_t col = 0; col < values.size(); ++col) noteWritten(slot.id, static_cast<int32_t>(col), values[col]);
    getOrCreatePage(slot.id).setRow(slot.local(row), std::move(values));
}

std::vector<CellValue> PageCache::setCells(std::span<const CellWrite> cells, bool befores) {
    std::vector<CellValue> before(cells.size());
    int32_t rows = directory.rowCount();
    for (const CellWrite& cell : cells)
        if (cell.row >= 0 && cell.col >= 0 && cell.col < kMaxPageColumns && cell.row < std::numeric_limits<int32_t>::max())
            rows = std::max(rows, cell.row + 1);
    directory.growTo(rows);
    std::vector<size_t> order;
    std::vector<int32_t> locals;
    const std::vector<PageRun> runs = runsByPage(directory, cells, order, locals);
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
        for (size_t k = batch.first; k < batch.last; ++k) noteWritten(batch.id, cells[order[k]].col, *cells[order[k]].value);
        if (auto found = pages.find(batch.id); found != pages.end()) batch.cached = &found->second;
        // Its file is about to change under what was read ahead.
        if (readAhead) readAhead->cancel(batch.id);
    }

    FirstError error;
    std::atomic<int64_t> loaded = 0;
    std::atomic<int64_t> written = 0;
    utils::parallelFor(size_t{0}, batches.size(), [&](size_t b) {
        PageBatch& batch = batches[b];
        const std::filesystem::path path = pageFilePath(batch.id);
        const WriteFile write = fileWriter(batch.id);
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
                        patches.push_back({locals[order[k]], cell.col, cell.value, befores ? &before[order[k]] : nullptr});
                    }
                    std::string patched;
                    if (Page::patchCells(bytes, patches, patched)) {
                        if (!writeMadeFile(path, patched, write, error, written, batch.unwritten)) batch.keep = true;
                        return;
                    }
                    Page::deserialize(bytes, read);
                } else {
                    if (hasFile(batch.id)) fileMissing(batch.id);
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
            const int32_t local = locals[order[k]];
            before[order[k]] = page->getCell(local, cell.col);
            page->setCell(local, cell.col, *cell.value);
        }
        if (!writeChangedPage(*page, path, bytes, write, error, written) && batch.cached == nullptr) {
            batch.unwritten = std::move(read);
            batch.keep = true;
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

void PageCache::mapColumns(std::span<const int32_t> cols, std::span<ColumnPageEdit> edits,
                           const std::function<Page::ColumnChange(size_t edit, size_t column)>& changeFor,
                           bool everyRow, const std::function<void(const std::function<void()>& build)>& aside) {
    for (int32_t col : cols)
        if (col < 0 || col >= kMaxPageColumns) return;
    const size_t width = cols.size();
    // changes[i * width + c]: edit i's change of column c (none: left alone).
    std::vector<Page::ColumnChange> changes(edits.size() * width);
    // Pages written from their files whose new content could not be written.
    std::vector<Page> unwritten(edits.size());
    std::vector<uint8_t> keep(edits.size(), 0);
    // The pages not in memory, or held there unchanged, are made from their
    // files (handed to `aside`), the others afterwards.
    std::vector<size_t> fromFiles;
    std::vector<size_t> inMemory;
    // A page in memory as its file holds it is made from its file too, and
    // readers go on reading it as it is meanwhile. One of the
    // kPagesKeptReady used last is also decoded from its new file there
    // (`ready`), and takes the old one's place in memory as that file is put
    // in place: its readers neither wait for it to be read again nor read it
    // again while the writer waits for them.
    std::vector<uint8_t> ready(edits.size(), 0);
    const auto usedLately = [&](int32_t id) {
        const size_t shown = std::min(lruOrder.size(), kPagesKeptReady);
        return std::find(lruOrder.end() - static_cast<std::ptrdiff_t>(shown), lruOrder.end(), id) != lruOrder.end();
    };
    for (size_t i = 0; i < edits.size(); ++i) {
        const int32_t id = edits[i].id;
        if (everyRow)
            if (auto found = columnsHeld.find(id); found != columnsHeld.end())
                for (int32_t col : cols) noteColumn(found->second, col);
        const auto found = pages.find(id);
        if (found == pages.end() || (aside && !found->second.dirty)) {
            fromFiles.push_back(i);
            ready[i] = found != pages.end() && usedLately(id);
        } else {
            inMemory.push_back(i);
        }
        if (readAhead) readAhead->cancel(id);
        for (size_t c = 0; c < width; ++c) changes[i * width + c] = changeFor(i, c);
    }
    FirstError error;
    std::atomic<int64_t> loaded = 0;
    std::atomic<int64_t> written = 0;
    // Edit i's page: `cached` when in memory, else read from its file; its
    // new content goes to its file through `write`.
    const auto rewrite = [&](size_t i, Page* cached, const WriteFile& write) {
        ColumnPageEdit& edit = edits[i];
        edit.taken.assign(width, ColumnRecords());
        const auto changeOf = [&](size_t c) -> const Page::ColumnChange& { return changes[i * width + c]; };
        const auto anyTaken = [&] {
            return std::any_of(edit.taken.begin(), edit.taken.end(), [](const ColumnRecords& t) { return t.size() > 0; });
        };
        const std::filesystem::path path = pageFilePath(edit.id);
        Page read;
        Page* page = cached;
        // A file is read, and its new bytes made, in memory each thread
        // keeps for its next page: fresh memory for each page would cost
        // more to clear and touch than the copies themselves. (A thread
        // that takes up another page while a change runs uses its own.)
        ThreadBuffers buffers;
        std::string& fileBytes = buffers.read();
        std::string& made = buffers.made();
        std::string& next = buffers.next();
        std::string bytes;
        // The columns from this one on are changed on the page's values.
        size_t firstOnValues = 0;
        if (page == nullptr) {
            try {
                std::error_code missing;
                if (!std::filesystem::exists(path, missing)) {
                    if (hasFile(edit.id)) fileMissing(edit.id);
                    if (!everyRow) return;
                    read = Page::create(edit.id, columnCount);
                } else {
                    readWholeFile(path, fileBytes);
                    loaded.fetch_add(1, std::memory_order_relaxed);
                    // The file's records copied through once for each
                    // column, the bytes of one column's pass the next's
                    // input; written once at the end.
                    std::string_view current = fileBytes;
                    for (; firstOnValues < width; ++firstOnValues) {
                        const size_t c = firstOnValues;
                        if (!changeOf(c)) continue;
                        const bool mapped =
                            edit.rows.empty()
                                ? Page::mapColumn(current, cols[c], edit.from, edit.to, everyRow, changeOf(c), next,
                                                  edit.taken[c])
                                : Page::mapColumnRows(current, cols[c], edit.rows[c], everyRow, changeOf(c), next,
                                                      edit.taken[c]);
                        if (!mapped) {
                            edit.taken[c] = ColumnRecords();
                            break;
                        }
                        if (edit.taken[c].size() == 0) continue;
                        made.swap(next);
                        current = made;
                    }
                    if (firstOnValues == width) {
                        if (!anyTaken()) return;
                        if (!writeMadeFile(path, made, write, error, written, unwritten[i])) keep[i] = 1;
                        return;
                    }
                    Page::deserialize(current, read);
                }
            } catch (...) {
                error.note();
                return;
            }
            page = &read;
        }
        // A page in memory, or a file the records cannot be copied through
        // (or that lacks cells to write): the values themselves.
        try {
            for (size_t c = firstOnValues; c < width; ++c) {
                if (!changeOf(c)) continue;
                if (edit.rows.empty())
                    page->mapColumn(cols[c], edit.from, edit.to, everyRow, changeOf(c), edit.taken[c]);
                else
                    page->mapColumnRows(cols[c], edit.rows[c], everyRow, changeOf(c), edit.taken[c]);
            }
        } catch (...) {
            error.note();
        }
        if (!anyTaken()) return;
        if (!writeChangedPage(*page, path, bytes, write, error, written) && cached == nullptr) {
            unwritten[i] = std::move(read);
            keep[i] = 1;
        }
    };
    // A page made from its file goes to a new file beside it, and the
    // file it was made from is noted. The new file then takes its page's
    // place at once, readers reading the old one meanwhile (OldPageFiles),
    // so that no file is put in place while readers wait.
    struct Made {
        std::filesystem::path beside;
        FileStamp from;
        // What the new file holds, for a page kept ready.
        std::optional<Page> page;
        // In its page's place already; or found changed since it was made
        // from it, or failed to take its place (made again either way).
        bool placed = false;
        bool overtaken = false;
        bool failed = false;
    };
    std::vector<Made> made(edits.size());
    // Files out of their pages' places, kept for later files once no
    // reader reads them.
    std::vector<ReplacedFile> replaced;
    // The pages whose new files are in place: they have files once readers
    // no longer read the old ones (a page that had none reads as none till then).
    std::vector<int32_t> placed;
    const auto placeBeside = [&](size_t i) {
        Made& page = made[i];
        if (page.beside.empty()) return;
        const int32_t id = edits[i].id;
        const std::filesystem::path path = pageFilePath(id);
        if (fileStamp(path) != page.from) {
            ::unlink(page.beside.c_str());
            page.beside.clear();
            page.overtaken = true;
            return;
        }
        const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A file that cannot be kept open for readers is put in place
        // while they wait, as the change ends.
        if (old < 0 && errno != ENOENT) return;
        oldFiles->keep(id, old);
        try {
            replaced.push_back(exchangeFileInPlace(path, page.beside));
            page.placed = true;
            placed.push_back(id);
        } catch (...) {
            page.failed = true;
        }
        page.beside.clear();
    };
    const auto makeFromFiles = [&] {
        utils::parallelFor(size_t{0}, fromFiles.size(), [&](size_t k) {
            const size_t i = fromFiles[k];
            made[i].from = fileStamp(pageFilePath(edits[i].id));
            rewrite(i, nullptr, [&made, &ready, i](const std::filesystem::path& path, std::string_view content) {
                made[i].beside = writeFileBeside(path, content);
                if (!ready[i]) return;
                // Only a way to be faster: a page that cannot be had so is let go.
                try {
                    Page::deserialize(content, made[i].page.emplace());
                } catch (...) {
                    made[i].page.reset();
                }
            });
        });
        for (size_t i : fromFiles) placeBeside(i);
    };
    // The old files readers read go once the new content shows.
    const auto showNewFiles = [&] {
        OldPageFiles::closeAll(oldFiles->take());
        for (ReplacedFile& file : replaced) keepReplacedFile(std::move(file));
        replaced.clear();
        for (int32_t id : placed) noteFileWritten(id);
        placed.clear();
    };
    try {
        if (aside && !fromFiles.empty())
            aside(makeFromFiles);
        else
            makeFromFiles();
    } catch (...) {
        for (const Made& page : made)
            if (!page.beside.empty()) ::unlink(page.beside.c_str());
        // The pages whose new files are in place show them.
        for (size_t i : fromFiles) {
            if (!made[i].placed) continue;
            if (readAhead) readAhead->cancel(edits[i].id);
            if (made[i].page && pages.contains(edits[i].id))
                pages[edits[i].id] = std::move(*made[i].page);
            else
                forgetLoaded(edits[i].id);
        }
        showNewFiles();
        throw;
    }
    // Shown: a page a reader brought in meanwhile holds its old content and
    // is forgotten. A page whose file changed meanwhile is made again from
    // what it holds now, with the others held in memory; so is a page whose
    // new file could not be put in place, from its old file, which then
    // still holds it (a second failure keeps it in memory). The pages let
    // go are freed once the change is shown.
    std::vector<Page> letGo;
    const auto makeAgain = [&](size_t i) {
        made[i] = Made();
        unwritten[i] = Page();
        keep[i] = 0;
        for (size_t c = 0; c < width; ++c) changes[i * width + c] = changeFor(i, c);
        inMemory.push_back(i);
    };
    for (size_t i : fromFiles) {
        const int32_t id = edits[i].id;
        if (readAhead) readAhead->cancel(id);
        const auto found = pages.find(id);
        Made& page = made[i];
        bool overtaken = page.overtaken || (found != pages.end() && found->second.dirty);
        if (!overtaken && !page.placed && !page.beside.empty())
            overtaken = fileStamp(pageFilePath(id)) != page.from;
        if (overtaken) {
            if (!page.beside.empty()) ::unlink(page.beside.c_str());
            makeAgain(i);
            continue;
        }
        bool failed = page.failed;
        if (!page.placed && !page.beside.empty()) {
            try {
                putFileInPlace(pageFilePath(id), page.beside);
                placed.push_back(id);
            } catch (...) {
                failed = true;
            }
        } else if (!page.placed && !failed) {
            // Its file unchanged, a page in memory still holds it.
            continue;
        }
        if (failed) {
            written.fetch_sub(1, std::memory_order_relaxed);
            makeAgain(i);
            continue;
        }
        if (found == pages.end()) continue;
        letGo.push_back(std::move(found->second));
        if (page.page) {
            found->second = std::move(*page.page);
            page.page.reset();
        } else {
            forgetLoaded(id);
        }
    }
    showNewFiles();
    freeAside(std::move(letGo));
    std::vector<Page*> cached(edits.size(), nullptr);
    for (size_t i : inMemory)
        if (auto found = pages.find(edits[i].id); found != pages.end()) cached[i] = &found->second;
    utils::parallelFor(size_t{0}, inMemory.size(), [&](size_t k) {
        const size_t i = inMemory[k];
        rewrite(i, cached[i], fileWriter(edits[i].id));
    });
    pagesLoaded += loaded.load();
    pagesWritten += written.load();
    for (size_t i = 0; i < edits.size(); ++i) {
        if (!keep[i]) continue;
        pages.insert_or_assign(edits[i].id, std::move(unwritten[i]));
        touch(edits[i].id);
    }
    error.raise();
}

void PageCache::forgetLoaded(int32_t id) {
    auto found = pages.find(id);
    if (found == pages.end()) return;
    if (lastPage == &found->second) lastPage = nullptr;
    pages.erase(found);
    lruOrder.erase(std::remove(lruOrder.begin(), lruOrder.end(), id), lruOrder.end());
}

std::vector<CellValue> PageCache::getCells(std::span<const CellWrite> cells) {
    std::vector<CellValue> values(cells.size());
    std::vector<size_t> order;
    std::vector<int32_t> locals;
    const std::vector<PageRun> runs = runsByPage(directory, cells, order, locals);
    std::vector<const Page*> cached(runs.size(), nullptr);
    for (size_t r = 0; r < runs.size(); ++r)
        if (auto found = pages.find(runs[r].id); found != pages.end()) cached[r] = &found->second;
    FirstError error;
    std::atomic<int64_t> loaded = 0;
    utils::parallelFor(size_t{0}, runs.size(), [&](size_t r) {
        const PageRun& run = runs[r];
        auto readFrom = [&](const Page& page) {
            for (size_t k = run.first; k < run.last; ++k)
                values[order[k]] = page.getCell(locals[order[k]], cells[order[k]].col);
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
                wanted.push_back({locals[order[k]], cells[order[k]].col, nullptr, &values[order[k]]});
            const int fd = openPageFile(run.id);
            const int openError = errno;
            if (fd < 0 && noFile(run.id, openError)) return;
            FileRangeReader file(fd, openError);
            std::string bytes;
            if (!file.isOpen()) readWholeFile(path, bytes);  // raises, naming the file
            const Page::FileRead part = Page::readCellsFromFile(file, wanted);
            loaded.fetch_add(1, std::memory_order_relaxed);
            if (part == Page::FileRead::Read) return;
            readWholeFileAt(file.descriptor(), path, bytes);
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

void PageCache::setRowCount(int32_t count) {
    const int32_t rows = directory.rowCount();
    if (count > rows) directory.growTo(count);
    else if (count >= 0 && count < rows) deleteRows(count, rows - count);
}

void PageCache::setDirectory(PageDirectory pages) {
    columnsHeld.clear();
    forgetFiles();
    directory = std::move(pages);
    forgetOrder();
}

void PageCache::forgetOrder() {
    if (readAhead) readAhead->cancelAll();
    lastLoadedIndex = -2;
    fetchedUpTo = -1;
}

void PageCache::keepPage(int32_t id, Page page, bool changed) {
    page.pageId = id;
    page.dirty = page.dirty || changed;
    page.lastAccessMs = currentTimeMs();
    // In first, so that a page whose file cannot be written on the way out
    // stays in memory rather than being lost.
    pages.insert_or_assign(id, std::move(page));
    touch(id);
    while (static_cast<int64_t>(pages.size()) > maxPages && !lruOrder.empty()) evictOldest();
}

void PageCache::dropPages(std::span<const int32_t> ids, bool removeFiles) {
    std::vector<std::filesystem::path> files;
    if (removeFiles) files.reserve(ids.size());
    for (int32_t id : ids) {
        if (auto found = pages.find(id); found != pages.end()) {
            if (lastPage == &found->second) lastPage = nullptr;
            pages.erase(found);
            lruOrder.erase(std::remove(lruOrder.begin(), lruOrder.end(), id), lruOrder.end());
        }
        if (readAhead) readAhead->cancel(id);
        if (removeFiles) files.push_back(pageFilePath(id));
    }
    // A file that stays behind is harmless: its id is never given out again.
    removeFilesQuietly(files);
    forgetFiles(ids);
}

namespace {

// The rows [first, end) of a page after `inserted` rows went in at row `at`
// and `removed` rows went out from there, as runs of the `stored` rows it
// held before; rows past its last stored one are left out. The new rows are
// empty, or, with `insertedFrom`, the source's rows from there on.
RowRuns runsAfterEdit(int64_t first, int64_t end, int64_t at, int64_t inserted, int64_t removed, int64_t stored,
                      int64_t insertedFrom = -1) {
    RowRuns runs;
    for (int64_t row = first; row < end;) {
        int64_t stop = end;
        int64_t source = -1;
        if (row < at) {
            stop = std::min(end, at);
            source = row;
        } else if (row < at + inserted) {
            stop = std::min(end, at + inserted);
            if (insertedFrom >= 0) {
                runs.push_back({insertedFrom + (row - at), insertedFrom + (stop - at), 0});
                row = stop;
                continue;
            }
        } else {
            source = row - inserted + removed;
        }
        if (source >= stored) source = -1;
        if (source >= 0) {
            stop = std::min(stop, row + (stored - source));
            runs.push_back({source, source + (stop - row), 0});
        } else if (!runs.empty() && runs.back().empty > 0) {
            runs.back().empty += stop - row;
        } else {
            runs.push_back({0, 0, stop - row});
        }
        row = stop;
    }
    while (!runs.empty() && runs.back().empty > 0) runs.pop_back();
    return runs;
}

// A page of the rows the runs name, moved out of `source`.
Page pageOfRuns(Page& source, int32_t id, const RowRuns& runs) {
    Page page = Page::create(id, source.columnCount);
    for (const RowRun& run : runs) {
        if (run.empty > 0) page.rows.resize(page.rows.size() + static_cast<size_t>(run.empty));
        for (int64_t row = run.from; row < run.to; ++row)
            page.rows.push_back(std::move(source.rows[static_cast<size_t>(row)]));
    }
    page.rowCount = static_cast<int32_t>(page.rows.size());
    return page;
}

// The fixed fields that open every page file: magic, version, id, column and row counts.
constexpr size_t kPageHeaderBytes = 20;

// Where each stored row of a page file starts, and last where its rows end,
// found by stepping over the records without making values of them.
std::vector<size_t> rowStartsOf(std::string_view bytes) {
    PageFileRows rows(bytes);
    std::vector<size_t> starts;
    starts.reserve(static_cast<size_t>(rows.rowCount()) + 1);
    starts.push_back(rows.position());
    // A column no row holds: every record is stepped over.
    const int32_t none[] = {kMaxPageColumns};
    CellValue unused[1];
    while (rows.nextColumns(none, unused) == 1) starts.push_back(rows.position());
    return starts;
}

// The bytes of a page file of the rows the runs name, taken as they are from
// the bytes of another (of the same version and width). A file that keeps a
// row directory gets one of its own rows.
std::string pageBytesOfRuns(std::string_view bytes, const std::vector<size_t>& starts, int32_t id, const RowRuns& runs) {
    ByteReader header(bytes, "Invalid page format: file is cut short");
    header.u32();
    const uint32_t version = header.u32();
    header.i32();
    const int32_t columns = header.i32();
    int64_t rows = 0;
    for (const RowRun& run : runs) rows += run.empty + (run.to - run.from);
    std::string out;
    out.reserve(bytes.size());
    ByteWriter writer(out);
    writer.u32(kPageMagic);
    writer.u32(version);
    writer.i32(id);
    writer.i32(columns);
    writer.i32(static_cast<int32_t>(rows));
    const bool indexed = version == kPageVersionIndexed;
    if (indexed) appendRowDirectorySpace(out, static_cast<int32_t>(rows));
    std::vector<size_t> rowStarts;
    int64_t written = 0;
    auto beginRow = [&] {
        if (indexed && written % kRowDirectoryStride == 0) rowStarts.push_back(out.size());
        ++written;
    };
    // An empty row is its cell count, 0: a one-byte varint from the compact version on.
    const std::string emptyRow(version >= kPageVersionCompact ? 1 : 4, '\0');
    for (const RowRun& run : runs) {
        for (int64_t k = 0; k < run.empty; ++k) {
            beginRow();
            out += emptyRow;
        }
        for (int64_t row = run.from; row < run.to; ++row) {
            beginRow();
            const size_t from = starts[static_cast<size_t>(row)];
            out.append(bytes.substr(from, starts[static_cast<size_t>(row) + 1] - from));
        }
    }
    if (indexed) fillRowDirectory(out, rowStarts, static_cast<int32_t>(rows));
    return out;
}

}  // namespace

// A page about to be rewritten by a row edit: taken out of memory, or read
// as the bytes of its file (not decoded), or holding nothing.
struct PageCache::EditedPage {
    PageSlot slot;
    Page page;
    bool inMemory = false;
    std::string bytes;
    std::vector<size_t> starts;
    bool inFile = false;
    int64_t stored = 0;
};

void PageCache::openForEdit(const PageSlot& slot, EditedPage& edited) {
    edited.slot = slot;
    if (auto found = pages.find(slot.id); found != pages.end()) {
        if (lastPage == &found->second) lastPage = nullptr;
        edited.page = std::move(found->second);
        pages.erase(found);
        lruOrder.erase(std::remove(lruOrder.begin(), lruOrder.end(), slot.id), lruOrder.end());
        // A page may keep rows past the table's end: they would come into view.
        if (edited.page.rows.size() > static_cast<size_t>(slot.rows)) edited.page.rows.resize(static_cast<size_t>(slot.rows));
        edited.inMemory = true;
        edited.stored = static_cast<int64_t>(edited.page.rows.size());
        return;
    }
    if (!readPageBytes(slot.id, edited.bytes)) return;
    ++pagesLoaded;
    edited.starts = rowStartsOf(edited.bytes);
    edited.inFile = true;
    // A file may keep rows past the table's end: they would come into view.
    edited.stored = std::min<int64_t>(static_cast<int64_t>(edited.starts.size()) - 1, slot.rows);
}

std::vector<std::string> PageCache::filesOfPieces(const EditedPage& edited, std::span<const int32_t> ids,
                                                  std::span<const RowRuns> pieces) const {
    std::vector<std::string> files(pieces.size());
    for (size_t j = 0; j < pieces.size(); ++j)
        if (j == 0 || !pieces[j].empty()) files[j] = pageBytesOfRuns(edited.bytes, edited.starts, ids[j], pieces[j]);
    return files;
}

void PageCache::writePieces(std::span<const int32_t> ids, std::span<const std::string> files) {
    // The new pages first, the page's own file last, replaced whole, so that
    // a write that fails leaves the page as it was.
    std::vector<size_t> written;
    try {
        for (size_t j = files.size(); j-- > 0;) {
            if (j != 0 && files[j].empty()) continue;
            if (readAhead) readAhead->cancel(ids[j]);
            replaceFileUnsynced(pageFilePath(ids[j]), files[j]);
            ++pagesWritten;
            written.push_back(j);
        }
    } catch (...) {
        for (size_t j : written) {
            std::error_code ignored;
            std::filesystem::remove(pageFilePath(ids[j]), ignored);
        }
        throw;
    }
    // Only now: the new pages' ids are given out again when a write fails.
    for (size_t j : written) noteFileWritten(ids[j]);
}

void PageCache::keepPieces(EditedPage& edited, std::span<const int32_t> ids, std::span<const RowRuns> pieces) {
    for (size_t j = 0; j < pieces.size(); ++j)
        if (j == 0 || !pieces[j].empty()) keepPage(ids[j], pageOfRuns(edited.page, ids[j], pieces[j]), true);
}

void PageCache::insertRows(int32_t at, int32_t count) { insertRowsHolding(at, count, {}); }

void PageCache::insertRowsHolding(int32_t at, int32_t count, std::span<const std::vector<CellValue>> cells,
                                  bool intoPageBefore) {
    const int32_t rows = directory.rowCount();
    if (at < 0 || count <= 0) return;
    count = std::min(count, std::numeric_limits<int32_t>::max() - rows);
    cells = cells.first(std::min(cells.size(), static_cast<size_t>(count)));
    // The new rows' cells, each cut at the last column a page holds.
    auto newRow = [&](size_t k) {
        std::vector<CellValue> row = k < cells.size() ? cells[k] : std::vector<CellValue>();
        if (row.size() > static_cast<size_t>(kMaxPageColumns)) row.resize(static_cast<size_t>(kMaxPageColumns));
        return row;
    };
    if (at >= rows) {
        directory.growTo(rows + count);
        for (size_t k = 0; k < cells.size(); ++k)
            if (!cells[k].empty()) setRow(rows + static_cast<int32_t>(k), newRow(k));
        return;
    }
    PageSlot into = directory.locate(at);
    if (intoPageBefore && at > 0 && into.first == at) into = directory.locate(at - 1);
    EditedPage edited;
    openForEdit(into, edited);
    const PageSlot& slot = edited.slot;
    forgetOrder();
    // New rows holding cells come after the page's stored rows, as rows of
    // the page (in memory) or of its file's bytes: the pieces take them from
    // there like the others.
    int64_t insertedFrom = -1;
    int32_t width = 0;
    for (const auto& row : cells) width = std::max(width, static_cast<int32_t>(std::min<size_t>(row.size(), kMaxPageColumns)));
    if (!cells.empty()) {
        if (!edited.inMemory && !edited.inFile) {
            edited.page = Page::create(slot.id, columnCount);
            edited.inMemory = true;
        }
        insertedFrom = edited.stored;
        if (edited.inMemory) {
            edited.page.rows.resize(static_cast<size_t>(edited.stored));
            for (int32_t k = 0; k < count; ++k) edited.page.rows.push_back(newRow(static_cast<size_t>(k)));
            edited.page.columnCount = std::max(edited.page.columnCount, width);
        } else {
            ByteReader header(edited.bytes, "Invalid page format: file is cut short");
            header.u32();
            const uint32_t version = header.u32();
            edited.starts.resize(static_cast<size_t>(edited.stored) + 1);
            edited.bytes.resize(edited.starts.back());
            // Written as the file's version writes them, a page's worth at a time.
            for (int32_t from = 0; from < count; from += kRowsPerPage) {
                Page added = Page::create(slot.id, width);
                for (int32_t k = from; k < std::min(count, from + kRowsPerPage); ++k)
                    added.rows.push_back(newRow(static_cast<size_t>(k)));
                added.rowCount = static_cast<int32_t>(added.rows.size());
                const std::string addedBytes = added.serialize(version);
                const std::vector<size_t> addedStarts = rowStartsOf(addedBytes);
                const size_t offset = edited.bytes.size() - addedStarts.front();
                edited.bytes.append(addedBytes, addedStarts.front());
                for (size_t k = 1; k < addedStarts.size(); ++k) edited.starts.push_back(addedStarts[k] + offset);
            }
        }
    }
    // The page's rows with the new ones among them, spread evenly over as
    // few pages as hold them: past kRowsPerPage rows the page splits.
    const int64_t total = int64_t{slot.rows} + count;
    const int64_t pieceCount = (total + kRowsPerPage - 1) / kRowsPerPage;
    std::vector<int32_t> sizes(static_cast<size_t>(pieceCount));
    std::vector<int32_t> ids(sizes.size(), slot.id);
    std::vector<RowRuns> pieces(sizes.size());
    int64_t first = 0;
    for (size_t j = 0; j < sizes.size(); ++j) {
        sizes[j] = static_cast<int32_t>(total / pieceCount + (static_cast<int64_t>(j) < total % pieceCount ? 1 : 0));
        // The ids split() gives the new pages.
        if (j > 0) ids[j] = directory.nextId() + static_cast<int32_t>(j) - 1;
        pieces[j] = runsAfterEdit(first, first + sizes[j], slot.local(at), count, 0, edited.stored, insertedFrom);
        first += sizes[j];
    }
    if (edited.inFile) {
        std::vector<std::string> files = filesOfPieces(edited, ids, pieces);
        // Rows wider than the page's columns widen the pages they land in.
        if (width > 0) {
            ByteReader header(edited.bytes, "Invalid page format: file is cut short");
            header.u32();
            header.u32();
            header.i32();
            if (const int32_t columns = header.i32(); width > columns)
                for (std::string& file : files)
                    if (!file.empty()) Page::setColumnCountOf(file, width);
        }
        writePieces(ids, files);
    }
    if (pieceCount == 1) directory.resize(slot.index, static_cast<int32_t>(total));
    else directory.split(slot.index, sizes);
    if (edited.inMemory) keepPieces(edited, ids, pieces);
    // The pages the page became hold what it held and the new rows' cells.
    if (auto found = columnsHeld.find(slot.id); found != columnsHeld.end()) {
        ColumnsHeld held = found->second;
        for (const auto& row : cells)
            for (size_t col = 0; col < row.size() && col < static_cast<size_t>(kMaxPageColumns); ++col)
                if (!row[col].isEmpty()) noteColumn(held, static_cast<int32_t>(col));
        for (int32_t id : ids) columnsHeld.insert_or_assign(id, held);
    }
    columnCount = std::max(columnCount, width);
}

void PageCache::deleteRows(int32_t at, int32_t count) {
    const RowSpan run{at, count};
    deleteRowRuns(std::span(&run, 1), nullptr);
}

namespace {

// Local stretches [from, to) of a page as runs of its `stored` rows: a row
// past them as an empty row; empty rows at the end are left out unless
// `keepTrailing` (a page need not store its last empty rows).
RowRuns runsOfStretches(const std::vector<std::pair<int64_t, int64_t>>& stretches, int64_t stored, bool keepTrailing) {
    RowRuns runs;
    for (const auto& [from, to] : stretches) {
        if (from < stored) runs.push_back({from, std::min(to, stored), 0});
        const int64_t empty = to - std::max(from, stored);
        if (empty <= 0) continue;
        if (!runs.empty() && runs.back().empty > 0) runs.back().empty += empty;
        else runs.push_back({0, 0, empty});
    }
    if (!keepTrailing)
        while (!runs.empty() && runs.back().empty > 0) runs.pop_back();
    return runs;
}

// The stretches of [0, rows) outside the ascending stretches `gone`.
std::vector<std::pair<int64_t, int64_t>> stretchesKept(const std::vector<std::pair<int64_t, int64_t>>& gone, int64_t rows) {
    std::vector<std::pair<int64_t, int64_t>> kept;
    int64_t row = 0;
    for (const auto& [from, to] : gone) {
        if (from > row) kept.emplace_back(row, from);
        row = std::max(row, to);
    }
    if (row < rows) kept.emplace_back(row, rows);
    return kept;
}

}  // namespace

std::vector<PageCut> PageCache::pagesCutBy(std::span<const RowSpan> runs) const {
    const int64_t rows = directory.rowCount();
    std::vector<PageCut> cuts;
    for (const RowSpan& run : runs) {
        int64_t row = std::max<int64_t>(run.first, 0);
        const int64_t end = std::min<int64_t>(rows, int64_t{run.first} + std::max(run.count, 0));
        while (row < end) {
            const PageSlot slot = directory.locate(row);
            const int64_t stop = std::min(end, slot.end());
            if (cuts.empty() || cuts.back().slot.index != slot.index) {
                cuts.emplace_back();
                cuts.back().slot = slot;
            }
            PageCut& page = cuts.back();
            if (!page.gone.empty() && page.gone.back().second == slot.local(row)) page.gone.back().second = slot.local(stop);
            else page.gone.emplace_back(slot.local(row), slot.local(stop));
            page.goneRows += stop - row;
            row = stop;
        }
    }
    return cuts;
}

void PageCache::deleteRowRuns(std::span<const RowSpan> runs, std::vector<std::vector<CellValue>>* taken) {
    // A page that keeps some of its rows holds no column it did not hold
    // before: its record of them stays.
    // A page the rows fall in: its deleted stretches (rows within it) and,
    // for one that keeps rows, the page opened for the edit.
    struct Touched {
        PageSlot slot;
        std::vector<std::pair<int64_t, int64_t>> gone;
        int64_t goneRows = 0;
        size_t takenAt = 0;
        EditedPage edited;
        // A page left without rows whose cells are taken, read from its file.
        Page read;
        bool whole() const { return goneRows == slot.rows; }
    };
    std::vector<Touched> touched;
    size_t takenRows = 0;
    for (PageCut& cut : pagesCutBy(runs)) {
        touched.emplace_back();
        Touched& page = touched.back();
        page.slot = cut.slot;
        page.gone = std::move(cut.gone);
        page.goneRows = cut.goneRows;
        page.takenAt = takenRows;
        takenRows += static_cast<size_t>(cut.goneRows);
    }
    if (taken) taken->assign(takenRows, {});
    if (touched.empty()) return;

    // Read: the pages that keep rows are taken out of memory or read as the
    // bytes of their files (several at once); the rows taken from a file are
    // decoded alone; a page left without rows is read only for its cells.
    std::vector<size_t> fromFiles;
    for (size_t i = 0; i < touched.size(); ++i) {
        Touched& page = touched[i];
        EditedPage& edited = page.edited;
        edited.slot = page.slot;
        if (page.whole()) {
            if (taken && !findLoaded(page.slot.id)) fromFiles.push_back(i);
            continue;
        }
        if (auto found = pages.find(page.slot.id); found != pages.end()) {
            if (lastPage == &found->second) lastPage = nullptr;
            edited.page = std::move(found->second);
            pages.erase(found);
            lruOrder.erase(std::remove(lruOrder.begin(), lruOrder.end(), page.slot.id), lruOrder.end());
            // A page may keep rows past the table's end: they would come into view.
            if (edited.page.rows.size() > static_cast<size_t>(page.slot.rows))
                edited.page.rows.resize(static_cast<size_t>(page.slot.rows));
            edited.inMemory = true;
            edited.stored = static_cast<int64_t>(edited.page.rows.size());
        } else {
            fromFiles.push_back(i);
        }
    }
    const auto putBackTaken = [&] {
        for (Touched& page : touched)
            if (page.edited.inMemory) keepPage(page.slot.id, std::move(page.edited.page), false);
    };
    FirstError error;
    std::atomic<int64_t> loaded = 0;
    utils::parallelFor(size_t{0}, fromFiles.size(), [&](size_t k) {
        Touched& page = touched[fromFiles[k]];
        try {
            if (page.whole()) {
                std::string bytes;
                if (readPageFile(page.slot.id, page.read, bytes)) loaded.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            EditedPage& edited = page.edited;
            if (!readPageBytes(page.slot.id, edited.bytes)) return;
            loaded.fetch_add(1, std::memory_order_relaxed);
            edited.starts = rowStartsOf(edited.bytes);
            edited.inFile = true;
            // A file may keep rows past the table's end: they would come into view.
            edited.stored = std::min<int64_t>(static_cast<int64_t>(edited.starts.size()) - 1, page.slot.rows);
            if (!taken) return;
            Page gone = Page::deserialize(pageBytesOfRuns(edited.bytes, edited.starts, page.slot.id,
                                                          runsOfStretches(page.gone, edited.stored, true)));
            for (size_t r = 0; r < gone.rows.size() && r < static_cast<size_t>(page.goneRows); ++r)
                (*taken)[page.takenAt + r] = std::move(gone.rows[r]);
        } catch (...) {
            error.note();
        }
    });
    pagesLoaded += loaded.load();
    try {
        error.raise();
    } catch (...) {
        putBackTaken();
        throw;
    }

    // Write: each page in a file that keeps rows gets a file of those rows;
    // when a write fails the files already written get their old bytes back.
    std::vector<size_t> rewritten;
    std::vector<RowRuns> kept(touched.size());
    for (size_t i = 0; i < touched.size(); ++i) {
        Touched& page = touched[i];
        if (page.whole()) continue;
        kept[i] = runsOfStretches(stretchesKept(page.gone, page.slot.rows), page.edited.stored, false);
        if (page.edited.inFile) {
            rewritten.push_back(i);
            if (readAhead) readAhead->cancel(page.slot.id);
        }
    }
    std::vector<char> written(rewritten.size(), 0), touchedFile(rewritten.size(), 0);
    const auto write = replaceFileUnsynced;
    utils::parallelFor(size_t{0}, rewritten.size(), [&](size_t k) {
        Touched& page = touched[rewritten[k]];
        try {
            const int32_t ids[] = {page.slot.id};
            const std::vector<std::string> files = filesOfPieces(page.edited, ids, std::span(&kept[rewritten[k]], 1));
            touchedFile[k] = 1;
            write(pageFilePath(page.slot.id), files[0]);
            written[k] = 1;
        } catch (...) {
            error.note();
        }
    });
    pagesWritten += std::count(written.begin(), written.end(), 1);
    try {
        error.raise();
    } catch (...) {
        for (size_t k = 0; k < rewritten.size(); ++k) {
            if (!touchedFile[k]) continue;
            const Touched& page = touched[rewritten[k]];
            try {
                write(pageFilePath(page.slot.id), page.edited.bytes);
            } catch (...) {
            }
        }
        putBackTaken();
        throw;
    }

    // Change: the rows taken from memory, then the directory from the last
    // page to the first (so that the places of the earlier ones hold).
    forgetOrder();
    if (taken) {
        for (Touched& page : touched) {
            Page* source = page.whole() ? nullptr : (page.edited.inMemory ? &page.edited.page : nullptr);
            if (page.whole()) {
                auto found = pages.find(page.slot.id);
                source = found != pages.end() ? &found->second : &page.read;
            }
            if (!source) continue;
            size_t r = page.takenAt;
            for (const auto& [from, to] : page.gone)
                for (int64_t local = from; local < to; ++local, ++r)
                    if (static_cast<size_t>(local) < source->rows.size())
                        (*taken)[r] = std::move(source->rows[static_cast<size_t>(local)]);
        }
    }
    std::vector<int32_t> dropped;
    int64_t dropFirst = -1, dropEnd = -1;
    const auto eraseDropped = [&] {
        if (dropFirst >= 0) directory.erase(dropFirst, dropEnd);
        dropFirst = dropEnd = -1;
    };
    for (size_t i = touched.size(); i-- > 0;) {
        Touched& page = touched[i];
        if (page.whole()) {
            dropped.push_back(page.slot.id);
            if (dropFirst != page.slot.index + 1) {
                eraseDropped();
                dropEnd = page.slot.index + 1;
            }
            dropFirst = page.slot.index;
            continue;
        }
        eraseDropped();
        directory.resize(page.slot.index, static_cast<int32_t>(page.slot.rows - page.goneRows));
        if (page.edited.inMemory) {
            const int32_t ids[] = {page.slot.id};
            keepPieces(page.edited, ids, std::span(&kept[i], 1));
        }
    }
    eraseDropped();
    dropPages(dropped);
    for (int32_t id : dropped) columnsHeld.erase(id);
}

namespace {

// A page of the rows the runs name, copied out of `source`.
Page pageCopyOfRuns(const Page& source, int32_t id, const RowRuns& runs) {
    Page page = Page::create(id, source.columnCount);
    for (const RowRun& run : runs) {
        if (run.empty > 0) page.rows.resize(page.rows.size() + static_cast<size_t>(run.empty));
        page.rows.insert(page.rows.end(), source.rows.begin() + run.from, source.rows.begin() + run.to);
    }
    page.rowCount = static_cast<int32_t>(page.rows.size());
    return page;
}

}  // namespace

void PageCache::writeAside(std::span<const PageCut> cuts, std::vector<AsidePage>& aside) {
    const size_t from = aside.size();
    int64_t keeping = 0;
    for (const PageCut& cut : cuts) keeping += cut.whole() ? 0 : 1;
    const std::vector<int32_t> ids = directory.reserveIds(keeping);
    std::vector<const Page*> loaded(cuts.size(), nullptr);
    size_t nextId = 0;
    for (size_t k = 0; k < cuts.size(); ++k) {
        aside.push_back({cuts[k], -1, std::nullopt});
        if (cuts[k].whole()) continue;
        aside.back().newId = ids[nextId++];
        loaded[k] = findLoaded(cuts[k].slot.id);
    }
    // Each page that keeps rows is read (from memory, or its file's bytes,
    // not decoded) and its kept rows written as the new page's file, or
    // kept as a page in memory; side by side.
    FirstError error;
    std::atomic<int64_t> read = 0, written = 0;
    std::vector<char> wrote(cuts.size(), 0);
    utils::parallelFor(size_t{0}, cuts.size(), [&](size_t k) {
        AsidePage& page = aside[from + k];
        if (page.newId < 0) return;
        try {
            const PageSlot& slot = page.cut.slot;
            const auto kept = stretchesKept(page.cut.gone, slot.rows);
            if (const Page* source = loaded[k]) {
                // A page may keep rows past the table's end: they would come into view.
                const auto stored = std::min<int64_t>(static_cast<int64_t>(source->rows.size()), slot.rows);
                page.page = pageCopyOfRuns(*source, page.newId, runsOfStretches(kept, stored, false));
                page.page->dirty = true;
                return;
            }
            std::string bytes;
            if (!readPageBytes(slot.id, bytes)) return;
            read.fetch_add(1, std::memory_order_relaxed);
            const std::vector<size_t> starts = rowStartsOf(bytes);
            const int64_t stored = std::min<int64_t>(static_cast<int64_t>(starts.size()) - 1, slot.rows);
            replaceFileUnsynced(pageFilePath(page.newId),
                                pageBytesOfRuns(bytes, starts, page.newId, runsOfStretches(kept, stored, false)));
            wrote[k] = 1;
            written.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
            error.note();
        }
    });
    pagesLoaded += read.load();
    pagesWritten += written.load();
    for (size_t k = 0; k < cuts.size(); ++k)
        if (wrote[k]) noteFileWritten(aside[from + k].newId);
    try {
        error.raise();
    } catch (...) {
        std::vector<int32_t> made;
        for (size_t k = from; k < aside.size(); ++k)
            if (aside[k].newId >= 0) made.push_back(aside[k].newId);
        dropPages(made);
        aside.resize(from);
        throw;
    }
}

void PageCache::writeChangedPages(std::span<const int32_t> ids) {
    std::vector<std::pair<int32_t, Page*>> changed;
    for (int32_t id : ids)
        if (auto found = pages.find(id); found != pages.end() && found->second.dirty)
            changed.emplace_back(found->first, &found->second);
    FirstError error;
    std::atomic<int64_t> written = 0;
    utils::parallelFor(size_t{0}, changed.size(), [&](size_t k) {
        std::string bytes;
        writeChangedPage(*changed[k].second, pageFilePath(changed[k].first), bytes, fileWriter(changed[k].first), error,
                         written);
    });
    pagesWritten += written.load();
    error.raise();
}

SwappedPages PageCache::swapInAside(std::vector<AsidePage> aside) {
    SwappedPages swapped;
    if (aside.empty()) return swapped;
    forgetOrder();
    // The old pages changed in memory are written first, so that their
    // files hold them for the swap back: if that fails nothing has changed.
    std::vector<int32_t> ids;
    ids.reserve(aside.size());
    for (const AsidePage& page : aside) ids.push_back(page.cut.slot.id);
    writeChangedPages(ids);

    swapped.before = directory.entries();
    std::unordered_map<int32_t, const AsidePage*> byId;
    byId.reserve(aside.size());
    for (const AsidePage& page : aside) byId.emplace(page.cut.slot.id, &page);
    std::vector<PageDirectory::Entry> after;
    after.reserve(swapped.before.size());
    int64_t rows = 0;
    for (const auto& [id, count] : swapped.before) {
        const auto found = byId.find(id);
        if (found == byId.end()) {
            after.emplace_back(id, count);
            rows += count;
        } else if (found->second->newId >= 0) {
            const auto left = static_cast<int32_t>(count - found->second->cut.goneRows);
            after.emplace_back(found->second->newId, left);
            rows += left;
        }
    }
    if (!directory.assign(after, directory.nextId(), static_cast<int32_t>(rows)))
        throw core::errors::EngineException("The pages of the deleted rows do not fit the table's order");
    swapped.after = std::move(after);
    for (AsidePage& page : aside) {
        const int32_t id = page.cut.slot.id;
        if (auto found = pages.find(id); found != pages.end()) {
            if (lastPage == &found->second) lastPage = nullptr;
            pages.erase(found);
            lruOrder.erase(std::remove(lruOrder.begin(), lruOrder.end(), id), lruOrder.end());
        }
        if (readAhead) readAhead->cancel(id);
        // A page that keeps some of its rows holds no column it did not hold before.
        if (auto held = columnsHeld.find(id); held != columnsHeld.end()) {
            if (page.newId >= 0) columnsHeld.insert_or_assign(page.newId, held->second);
            swapped.columnsHeld.emplace(id, std::move(held->second));
            columnsHeld.erase(held);
        }
        if (page.page) {
            keepPage(page.newId, std::move(*page.page), true);
            page.page.reset();
        }
    }
    swapped.pages = std::move(aside);
    return swapped;
}

bool PageCache::swapBack(SwappedPages& swapped) {
    if (swapped.pages.empty()) return true;
    if (directory.entries() != swapped.after) return false;
    int64_t rows = 0;
    for (const auto& [id, count] : swapped.before) rows += count;
    forgetOrder();
    std::vector<int32_t> made;
    for (const AsidePage& page : swapped.pages)
        if (page.newId >= 0) made.push_back(page.newId);
    if (!directory.assign(swapped.before, directory.nextId(), static_cast<int32_t>(rows))) return false;
    dropPages(made, false);
    for (int32_t id : made) columnsHeld.erase(id);
    for (auto& [id, held] : swapped.columnsHeld) columnsHeld.insert_or_assign(id, std::move(held));
    swapped = SwappedPages();
    return true;
}

std::vector<std::vector<CellValue>> PageCache::deletedCellsOf(const SwappedPages& swapped) const {
    std::vector<size_t> at(swapped.pages.size() + 1, 0);
    for (size_t k = 0; k < swapped.pages.size(); ++k) at[k + 1] = at[k] + static_cast<size_t>(swapped.pages[k].cut.goneRows);
    std::vector<std::vector<CellValue>> cells(at.back());
    FirstError error;
    utils::parallelFor(size_t{0}, swapped.pages.size(), [&](size_t k) {
        try {
            const PageCut& cut = swapped.pages[k].cut;
            Page page;
            std::string bytes;
            if (!readPageFile(cut.slot.id, page, bytes)) return;
            size_t row = at[k];
            for (const auto& [first, end] : cut.gone)
                for (int64_t local = first; local < end; ++local, ++row)
                    if (static_cast<size_t>(local) < page.rows.size()) cells[row] = std::move(page.rows[static_cast<size_t>(local)]);
        } catch (...) {
            error.note();
        }
    });
    error.raise();
    return cells;
}

int64_t TakenPages::rows() const {
    int64_t total = 0;
    for (const auto& [id, rows] : pages) total += rows;
    return total;
}

TakenPages PageCache::takePages(int64_t first, int64_t last) {
    TakenPages taken;
    last = std::min(last, directory.pageCount());
    if (first >= last) return taken;
    forgetOrder();
    // Changed pages in memory are written first, so that their files hold
    // them: that is the only write, and if it fails nothing has changed.
    std::vector<int32_t> ids;
    ids.reserve(static_cast<size_t>(last - first));
    for (int64_t index = first; index < last; ++index) ids.push_back(directory.slotAt(index).id);
    writeChangedPages(ids);
    taken.pages = directory.take(first, last);
    for (const auto& [id, rows] : taken.pages) {
        if (auto found = pages.find(id); found != pages.end()) {
            if (lastPage == &found->second) lastPage = nullptr;
            pages.erase(found);
            lruOrder.erase(std::remove(lruOrder.begin(), lruOrder.end(), id), lruOrder.end());
        }
        if (auto held = columnsHeld.find(id); held != columnsHeld.end()) {
            taken.columnsHeld.emplace(id, std::move(held->second));
            columnsHeld.erase(held);
        }
    }
    return taken;
}

void PageCache::putPages(int64_t index, TakenPages& taken) {
    if (taken.empty()) return;
    forgetOrder();
    directory.put(index, taken.pages);
    for (auto& [id, held] : taken.columnsHeld) columnsHeld.insert_or_assign(id, std::move(held));
    taken = TakenPages();
}

void PageCache::splitAt(int32_t row) {
    if (row <= 0 || row >= directory.rowCount()) return;
    const PageSlot slot = directory.locate(row);
    if (slot.first == row) return;
    EditedPage edited;
    openForEdit(slot, edited);
    forgetOrder();
    const int32_t local = slot.local(row);
    const std::vector<int32_t> sizes{local, slot.rows - local};
    // The id split() gives the second piece.
    const std::vector<int32_t> ids{slot.id, directory.nextId()};
    const std::vector<RowRuns> pieces{runsAfterEdit(0, local, 0, 0, 0, edited.stored),
                                      runsAfterEdit(local, slot.rows, 0, 0, 0, edited.stored)};
    if (edited.inFile) writePieces(ids, filesOfPieces(edited, ids, pieces));
    directory.split(slot.index, sizes);
    if (edited.inMemory) keepPieces(edited, ids, pieces);
    if (auto found = columnsHeld.find(slot.id); found != columnsHeld.end()) columnsHeld.insert_or_assign(ids[1], found->second);
}

std::vector<int32_t> PageCache::pagesReadBy(std::span<const RowSpan> runs, bool inserting) const {
    const int64_t rows = directory.rowCount();
    std::vector<int32_t> ids;
    const auto add = [&](const PageSlot& slot) {
        if (!pages.contains(slot.id) && (ids.empty() || ids.back() != slot.id)) ids.push_back(slot.id);
    };
    int64_t before = 0;
    for (const RowSpan& run : runs) {
        if (run.first < 0 || run.count <= 0) continue;
        if (inserting) {
            // The run goes in before the row that now has its place, less
            // the rows the earlier runs bring; past the end no page is read.
            const int64_t at = int64_t{run.first} - before;
            before += run.count;
            if (at < rows) add(directory.locate(at));
            continue;
        }
        const int64_t end = std::min<int64_t>(rows, int64_t{run.first} + run.count);
        for (int64_t row = run.first; row < end;) {
            const PageSlot slot = directory.locate(row);
            add(slot);
            row = slot.end();
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

void PageCache::visitPagesParallel(std::span<const int32_t> ids, const std::function<void(int32_t, const Page&)>& visit) {
    std::vector<const Page*> cached(ids.size(), nullptr);
    for (size_t i = 0; i < ids.size(); ++i) cached[i] = findLoaded(ids[i]);
    FirstError error;
    std::atomic<int64_t> loaded = 0;
    utils::parallelFor(size_t{0}, ids.size(), [&](size_t i) {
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
    const OpenedFile file(openPageFile(id));
    if (file.get() < 0) {
        if (noFile(id, errno)) return false;
        readWholeFile(path, bytes);  // raises, naming the file
        return true;
    }
    readWholeFileAt(file.get(), path, bytes);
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
    for (int32_t id : pageFileIds(folder))
        if (!pages.contains(id)) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

void PageCache::clear() {
    columnsHeld.clear();
    forgetPages();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return;
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (isPageFileName(entry.path().filename().string())) doomed.push_back(entry.path());
    // Side by side: freeing a page file's blocks takes time, and a store of
    // thousands of pages made again for the same table would wait for them
    // one after the other.
    utils::parallelFor(size_t{0}, doomed.size(), [&](size_t i) { std::filesystem::remove(doomed[i]); });
}

void PageCache::forgetPages() {
    columnsHeld.clear();
    forgetFiles();
    if (readAhead) readAhead->cancelAll();
    lastLoadedIndex = -2;
    pages.clear();
    lastPage = nullptr;
    lruOrder.clear();
    sparePage = Page();
    directory.clear();
}

void PageCache::preloadRows(int32_t from, int32_t to) {
    if (to <= from || to <= 0) return;
    for (int64_t row = std::max(from, 0); row < to;) {
        const PageSlot slot = directory.locate(row);
        getPage(slot.id);
        row = slot.end();
    }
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

bool PageCache::isRowLoaded(int32_t row) const { return row >= 0 && pages.contains(directory.locate(row).id); }

bool PageCache::loadPage(int32_t id) {
    const int64_t index = directory.indexOf(id);
    const bool inOrder = index >= 0 && index == lastLoadedIndex + 1;
    Page page = std::move(sparePage);
    sparePage = Page();
    // A page read ahead may hold the new content of a file put in place
    // beside readers: such a page is read from its old file.
    const bool old = oldFiles->holds(id);
    if (old && readAhead) readAhead->cancel(id);
    if (!old && readAhead && readAhead->take(id, page)) {
        evictIfFull();
        page.lastAccessMs = currentTimeMs();
    } else {
        const std::filesystem::path path = pageFilePath(id);
        const OpenedFile file(openPageFile(id));
        if (file.get() < 0) {
            const int error = errno;
            sparePage = std::move(page);
            if (noFile(id, error)) return false;
            readWholeFile(path, readBuffer);  // raises, naming the file
            return false;
        }
        // Room is made first so the new page can reuse the memory of the one leaving.
        evictIfFull();
        if (page.rows.capacity() == 0) std::swap(page, sparePage);
        readWholeFileAt(file.get(), path, readBuffer);
        Page::deserialize(readBuffer, page);
    }
    pages.emplace(id, std::move(page));
    ++pagesLoaded;
    lastLoadedIndex = index;
    if (inOrder) {
        readAheadAfter(index);
    } else {
        fetchedUpTo = index;
        if (readAhead) readAhead->cancelAll();
    }
    return true;
}

void PageCache::readAheadAfter(int64_t index) {
    // Only a way to be faster: when threads or memory for it cannot be had,
    // pages are read when asked for, as without it.
    try {
        if (!readAhead) readAhead = std::make_unique<PageReadAhead>(folder, readAheadDepth());
        std::vector<int32_t> ahead;
        for (int32_t k = 1; k <= readAhead->getDepth(); ++k) ahead.push_back(directory.slotAt(index + k).id);
        readAhead->request(ahead, [this](int32_t next) { return pages.contains(next); });
        // Until evicted pages come back for reuse, memory to read into is made here.
        for (int32_t n = readAhead->sparesWanted(); n > 0; --n) readAhead->recycle(emptyPageShape());
        // The system is asked to fetch the files after those being read, so
        // that several are on their way from the disk at once.
        const int64_t last = index + kFilesFetchedAhead;
        for (int64_t next = std::max(fetchedUpTo, index + readAhead->getDepth()) + 1; next <= last; ++next)
            adviseWillRead(pageFilePath(directory.slotAt(next).id));
        fetchedUpTo = last;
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
    noteFileWritten(id);
    page.dirty = false;
    ++pagesWritten;
}

}  // namespace spreadsheet::storage::paged
