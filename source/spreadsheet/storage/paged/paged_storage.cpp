#include "spreadsheet/storage/paged/paged_storage.h"

#include <algorithm>
#include <optional>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/platform_paths.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/utils/background_queue.h"
#include "spreadsheet/utils/memory_return.h"
#include "spreadsheet/utils/pool_handoff.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::storage::paged {

using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellValue;

namespace {

constexpr const char* kMetaFileName = "meta.bin";

// Size and modification time of the source file, both 0 when it is missing.
void sourceFileStamp(const std::string& path, int64_t& size, int64_t& modified) {
    size = 0;
    modified = 0;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return;
    auto bytes = std::filesystem::file_size(path, error);
    if (error) return;
    size = static_cast<int64_t>(bytes);
    try {
        modified = fileModifiedTicks(path);
    } catch (const std::filesystem::filesystem_error&) {
        modified = 0;
    }
}

// Values beyond the last column a page can hold are not stored.
void dropColumnsBeyondLast(std::vector<CellValue>& values) {
    if (values.size() > static_cast<size_t>(kMaxPageColumns)) values.resize(static_cast<size_t>(kMaxPageColumns));
}

bool sourceExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

std::filesystem::path defaultPagedBaseFolder() { return core::privateTempFolder() / "tamborix" / "paged"; }

std::string pagedStorageKey(const std::string& sourcePath) {
    int64_t size = 0;
    int64_t modified = 0;
    sourceFileStamp(sourcePath, size, modified);
    std::string text = sourcePath + "|" + std::to_string(size) + "|" + std::to_string(modified);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_md5(), nullptr) != 1 || digestLength < 8)
        throw EngineException("Cannot compute the digest of " + sourcePath);
    static const char kHex[] = "0123456789ABCDEF";
    std::string key;
    for (int i = 0; i < 8; ++i) {
        key.push_back(kHex[digest[i] >> 4]);
        key.push_back(kHex[digest[i] & 0x0F]);
    }
    return key;
}

PagedStorage::PagedStorage(const std::string& base)
    : baseFolder(base.empty() ? defaultPagedBaseFolder().string() : base) {
    std::filesystem::create_directories(baseFolder);
}

PagedStorage::~PagedStorage() {
    try {
        close();
    } catch (const std::exception&) {
        // Nothing can be reported from here; the folder is let go all the same.
    }
    releaseFolder();
}

namespace {

constexpr int kMaxSiblingFolders = 64;
constexpr const char* kLockFileName = ".lock";

// The lock file's descriptor still names the file at that path: a sweep may
// have removed the folder between our open and our lock.
bool stillInPlace(int fd, const std::filesystem::path& lockPath) {
    struct stat held {};
    struct stat current {};
    if (::fstat(fd, &held) != 0 || ::lstat(lockPath.c_str(), &current) != 0) return false;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

// An exclusive lock on the folder's lock file, or -1 while another holds it.
// The lock file is made when missing; with `create` the folder too, without
// it a missing folder gives -1.
int lockFolder(const std::filesystem::path& folder, bool create = true) {
    const std::filesystem::path lockPath = folder / kLockFileName;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (create) std::filesystem::create_directories(folder);
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const bool folderGone = errno == ENOENT || errno == ENOTDIR;
            if (!create && folderGone) return -1;
            // A sweep of another store (here or in another process) found the
            // folder just made, with no lock taken yet, and moved it away:
            // make it again.
            if (folderGone) continue;
            throw EngineException("Cannot open the lock file of " + folder.string());
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        if (stillInPlace(fd, lockPath)) return fd;
        // Locked a file that a sweep has just taken away: start again.
        ::close(fd);
        if (!create) return -1;
    }
    return -1;
}

// A descriptor of the folder holding a shared lock on it, or -1 when the
// folder cannot be opened or locked (the store works all the same).
int holdFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A folder name a store is given: 16 upper-case hex digits, then "-<n>" for
// a sibling of a file opened more than once.
bool isStoreFolderName(const std::string& name) {
    if (name.size() < 16) return false;
    for (size_t i = 0; i < 16; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'A' || name[i] > 'F')) return false;
    if (name.size() == 16) return true;
    if (name[16] != '-' || name.size() == 17 || name.size() > 20) return false;
    return std::all_of(name.begin() + 17, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the store's meta.bin away (freed on another thread), so that
// nothing trusts the pages written after it until a flush writes it again.
void removeMetaFile(const std::filesystem::path& meta) { removeFileLater(meta); }

}  // namespace

void PagedStorage::useFolderOf(const std::string& path) {
    releaseFolder();
    sourcePath = path;
    const std::string key = pagedStorageKey(path);
    for (int attempt = 0; attempt < kMaxSiblingFolders; ++attempt) {
        std::string name = attempt == 0 ? key : key + "-" + std::to_string(attempt + 1);
        std::filesystem::path folder = std::filesystem::path(baseFolder) / name;
        // Registered as in use as it is locked: should the process end with
        // the store open, its end removes the folder too.
        const auto taken = utils::BackgroundQueue::takeFolderInUse(folder, kLockFileName,
                                                                   [&folder] { return lockFolder(folder); });
        if (taken.ending) throw EngineException("No paged store is made while the process ends: " + path);
        folderLock = taken.lockFd;
        folderTicket = taken.ticket;
        if (folderLock >= 0) {
            storageFolder = folder.string();
            folderHeld = holdFolder(folder);
            return;
        }
    }
    throw EngineException("Too many open paged stores of " + path);
}

bool PagedStorage::letGoOfFolder() {
    return utils::BackgroundQueue::folderLetGo(std::exchange(folderTicket, 0));
}

void PagedStorage::releaseFolder() {
    letGoOfFolder();
    if (folderLock >= 0) ::close(folderLock);
    folderLock = -1;
    if (folderHeld >= 0) ::close(folderHeld);
    folderHeld = -1;
}

namespace {

constexpr const char* kRemovalPrefix = "removing-";

// A store folder moved out of the way for its removal: "removing-<process>-<n>-"
// before the store's own name.
bool isRemovalFolderName(const std::string& name) { return name.starts_with(kRemovalPrefix); }

std::string removalFolderName(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    return std::string(kRemovalPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
           name;
}

// Removes a store folder that nothing else reaches any more. Its lock file
// goes last, so that a process ending midway leaves a folder whose lock is
// free (or no lock file at all) for the next sweep. At the process's end it
// stops between two files and leaves the folder, still registered under
// `ticket`, to the process that finishes the removals.
void removeStoreFolder(const std::filesystem::path& folder, uint64_t ticket) {
    if (utils::BackgroundQueue::removalsStopping()) return;
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename() != kLockFileName) entries.push_back(entry.path());
    removeFilesSideBySide(entries, 4);
    if (utils::BackgroundQueue::removalsStopping()) return;
    std::filesystem::remove(folder / kLockFileName, error);
    std::filesystem::remove_all(folder, error);
    utils::BackgroundQueue::folderRemoved(ticket);
}

// Frees what a closed store held, its memory handed back to the system.
void releaseReturningMemory(std::shared_ptr<void>& released) {
    if (!released) return;
    const utils::MemoryReturnScope returning;
    released.reset();
}

// Hands a store folder, already moved out of the way or named for removal,
// to the removals' thread with the descriptor that holds its lock (and what
// goes before it).
void queueStoreFolderRemoval(std::filesystem::path folder, int lockFd, std::shared_ptr<void> releasedFirst) {
    utils::BackgroundQueue::waitForRemovalsAtExit();
    const uint64_t ticket = utils::BackgroundQueue::folderRemovalStarted(folder, lockFd, kLockFileName);
    utils::BackgroundQueue::removals().post([folder = std::move(folder), ticket, releasedFirst]() mutable {
        // The memory goes with the process once its end has begun.
        if (!utils::BackgroundQueue::removalsStopping()) releaseReturningMemory(releasedFirst);
        removeStoreFolder(folder, ticket);
    });
}

}  // namespace

void removeStoreInBackground(const std::filesystem::path& folder, int lockFd, std::shared_ptr<void> releasedFirst) {
    std::filesystem::path doomed = folder;
    const std::string name = folder.filename().string();
    if (!isRemovalFolderName(name)) {
        // Under its old name a new store of the same file may start at once;
        // the lock still held keeps sweeps away from the moved folder.
        std::error_code error;
        const std::filesystem::path moved = folder.parent_path() / removalFolderName(name);
        std::filesystem::rename(folder, moved, error);
        if (!error) {
            doomed = moved;
        } else if (!std::filesystem::exists(folder, error)) {
            if (lockFd >= 0) ::close(lockFd);
            if (releasedFirst)
                utils::BackgroundQueue::releases().post(
                    [releasedFirst]() mutable { releaseReturningMemory(releasedFirst); });
            return;
        }
        // Not moved: removed where it is. The lock, held until then, sends a
        // new store of the file to a sibling folder meanwhile.
    }
    queueStoreFolderRemoval(std::move(doomed), lockFd, std::move(releasedFirst));
}

void waitForStoreRemovals() { utils::BackgroundQueue::removals().waitIdle(); }

int sweepUnheldStores(const std::filesystem::path& base) {
    std::error_code error;
    std::filesystem::directory_iterator entries(base, error);
    if (error) return 0;
    std::vector<std::filesystem::path> candidates;
    for (const auto& entry : entries) {
        std::error_code kindError;
        if (entry.is_symlink(kindError) || !entry.is_directory(kindError)) continue;
        const std::string name = entry.path().filename().string();
        if (isStoreFolderName(name) || isRemovalFolderName(name)) candidates.push_back(entry.path());
    }
    int removed = 0;
    for (const auto& folder : candidates) {
        int fd = -1;
        try {
            fd = lockFolder(folder, false);
        } catch (const std::exception&) {
            fd = -1;
        }
        // Held by a live store or a live removal, or gone meanwhile. (A folder
        // without a lock file, as a removal that ended midway may leave, gets
        // one here, held by nothing else.)
        if (fd < 0) continue;
        // Moved away while the lock is held, so no store can take it meanwhile.
        removeStoreInBackground(folder, fd);
        ++removed;
    }
    return removed;
}

void sweepUnheldStoresInBackground() {
    utils::BackgroundQueue::waitForRemovalsAtExit();
    utils::BackgroundQueue::removals().post([] {
        try {
            const std::filesystem::path base = defaultPagedBaseFolder();
            std::error_code error;
            if (std::filesystem::is_directory(base, error)) sweepUnheldStores(base);
        } catch (const std::exception&) {
            // No private folder: nothing of ours to sweep.
        }
    });
}

std::filesystem::path PagedStorage::metaPath() const { return std::filesystem::path(storageFolder) / kMetaFileName; }

void PagedStorage::create(const std::string& path, int32_t columns, int32_t maxPages, bool keepPageFiles) {
    const Guard guard(access);
    if (opened) close();
    useFolderOf(path);
    renewKeptFiles();
    std::filesystem::create_directories(storageFolder);
    // An earlier store of the same file must not show through the new one.
    columns = std::clamp(columns, 0, kMaxPageColumns);
    auto fresh = std::make_unique<PageCache>(storageFolder, maxPages, columns);
    std::filesystem::remove(metaPath());
    if (keepPageFiles)
        fresh->forgetPages();
    else
        fresh->clear();

    cache = std::move(fresh);
    columnCount = columns;
    rowCount = 0;
    headerNames.clear();
    sourceSize = 0;
    sourceModified = 0;
    opened = true;
}

bool PagedStorage::openExisting(const std::string& path) {
    const Guard guard(access);
    if (opened) close();
    useFolderOf(path);
    renewKeptFiles();
    std::error_code error;
    if (!std::filesystem::exists(metaPath(), error)) return false;
    try {
        readPagedMeta();
        if (!validatePagedMeta()) return false;
        cache = std::make_unique<PageCache>(storageFolder, kReopenedMaxPages, columnCount);
        if (pagesListed) cache->setDirectory(std::move(pagesRead));
        cache->setRowCount(rowCount);
        cache->setColumnCount(columnCount);
        cache->noteFilesInFolder();
    } catch (const std::exception&) {
        cache.reset();
        return false;
    }
    opened = true;
    return true;
}

CellValue PagedStorage::getCellValue(int32_t row, int32_t col) { return cellValue(row, col, false); }

CellValue PagedStorage::readOneCellValue(int32_t row, int32_t col) { return cellValue(row, col, true); }

CellValue PagedStorage::cellValue(int32_t row, int32_t col, bool oneCell) {
    const Guard guard(access);
    if (!opened || row < 0 || col < 0 || row >= rowCount || col >= columnCount) return CellValue::empty();
    if (row == 0 && headerRow && static_cast<size_t>(col) < headerNames.size())
        return headerNames[static_cast<size_t>(col)];
    return oneCell ? cache->readOneCell(row, col) : cache->getCell(row, col);
}

CellValue PagedStorage::getCellValueAt(const CellAddress& address) {
    const Guard guard(access);
    return getCellValue(address.row.value, address.column.value);
}

void PagedStorage::setCellValue(int32_t row, int32_t col, const CellValue& value) {
    const Guard guard(access);
    constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
    if (!opened || row < 0 || col < 0 || row == kLargest || col >= kMaxPageColumns) return;
    rowCount = std::max(rowCount, row + 1);
    columnCount = std::max(columnCount, col + 1);
    if (row == 0 && headerRow) {
        // The names not kept yet are those row 0 holds (its page need not be
        // in memory): a name written must not blank the others.
        for (auto c = static_cast<int32_t>(headerNames.size()); c < columnCount; ++c) headerNames.push_back(cache->getCell(0, c));
        headerNames[static_cast<size_t>(col)] = value;
    }
    cache->setCell(row, col, value);
}

void PagedStorage::setCellValueAt(const CellAddress& address, const CellValue& value) {
    const Guard guard(access);
    setCellValue(address.row.value, address.column.value, value);
}

std::vector<CellValue> PagedStorage::setCellValues(std::span<const std::pair<CellAddress, CellValue>> cells,
                                                  bool befores) {
    const Guard guard(access);
    std::vector<CellValue> before(cells.size());
    if (!opened) return before;
    constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
    std::vector<CellWrite> writes;
    std::vector<size_t> positions;  // of `writes` in `cells`
    writes.reserve(cells.size());
    positions.reserve(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        const int32_t row = cells[i].first.row.value;
        const int32_t col = cells[i].first.column.value;
        if (row < 0 || col < 0 || row == kLargest || col >= kMaxPageColumns) continue;
        if (row == 0 && headerRow) {
            // The header's names are kept beside its page: one by one.
            before[i] = getCellValue(row, col);
            setCellValue(row, col, cells[i].second);
            continue;
        }
        writes.push_back({row, col, &cells[i].second});
        positions.push_back(i);
        rowCount = std::max(rowCount, row + 1);
        columnCount = std::max(columnCount, col + 1);
    }
    if (writes.empty()) return before;
    // The pages are written over in place: meta.bin no longer vouches for
    // them until a flush writes it again.
    removeMetaFile(metaPath());
    std::vector<CellValue> stored = cache->setCells(writes, befores);
    for (size_t k = 0; k < positions.size(); ++k) before[positions[k]] = std::move(stored[k]);
    return before;
}

void PagedStorage::mapColumn(int32_t col, int32_t fromRow, int32_t toRow,
                             const std::function<Page::ColumnChange()>& makeChange, bool everyRow,
                             std::vector<ColumnRecords>& taken) {
    std::vector<std::vector<ColumnRecords>> byColumn(1);
    const int32_t cols[] = {col};
    try {
        mapColumns(cols, fromRow, toRow, [&](size_t) { return makeChange(); }, everyRow, byColumn);
    } catch (...) {
        for (ColumnRecords& piece : byColumn[0]) taken.push_back(std::move(piece));
        throw;
    }
    for (ColumnRecords& piece : byColumn[0]) taken.push_back(std::move(piece));
}

void PagedStorage::mapColumns(std::span<const int32_t> cols, int32_t fromRow, int32_t toRow,
                              const std::function<Page::ColumnChange(size_t column)>& makeChange, bool everyRow,
                              std::vector<std::vector<ColumnRecords>>& taken,
                              std::span<const std::vector<int32_t>> onlyRows) {
    std::unique_lock<std::recursive_mutex> held(access);
    taken.resize(cols.size());
    if (!opened || fromRow < 0) return;
    // The columns worked on (by their place in `cols`): those the store can
    // hold and, without `everyRow`, those it has.
    std::vector<size_t> worked;
    for (size_t c = 0; c < cols.size(); ++c)
        if (cols[c] >= 0 && cols[c] < kMaxPageColumns && (everyRow || cols[c] < columnCount)) worked.push_back(c);
    toRow = std::min(toRow, rowCount - 1);
    if (toRow < fromRow || worked.empty()) return;
    const bool listed = !onlyRows.empty();
    // The rows of column `c` (by its place in `cols`) listed in [from, end).
    const auto listedIn = [&](size_t c, int64_t from, int64_t end) {
        const std::vector<int32_t>& rows = onlyRows[c];
        return std::pair(std::lower_bound(rows.begin(), rows.end(), from), std::lower_bound(rows.begin(), rows.end(), end));
    };
    // Whether readers would find part of the change made before the pages
    // are: then the pages are not made while they read.
    bool shownMidway = false;
    if (fromRow == 0 && headerRow) {
        // The header's names are kept beside its page. A name not kept is
        // read from the page's file alone: the writer holds the table, and
        // its first page is not decoded whole for a cell or two.
        for (size_t c : worked) {
            if (listed) {
                const auto [first, last] = listedIn(c, 0, 1);
                if (first == last) continue;
            }
            std::string record;
            appendCellRecord(record, readOneCellValue(0, cols[c]));
            std::string_view replacement = record;
            makeChange(c)(0, record, replacement);
            if (replacement.data() != record.data()) {
                ByteReader in(replacement, "Invalid page format: file is cut short");
                setCellValue(0, cols[c], readCellRecord(in));
                shownMidway = true;
                taken[c].emplace_back().add(0, record);
            }
        }
        if (++fromRow > toRow) return;
    }
    std::vector<int32_t> columns;
    for (size_t c : worked) columns.push_back(cols[c]);
    if (everyRow) {
        const int32_t count = std::max(columnCount, *std::max_element(columns.begin(), columns.end()) + 1);
        shownMidway = shownMidway || count != columnCount;
        columnCount = count;
    }
    const PageDirectory& directory = cache->getDirectory();
    std::vector<ColumnPageEdit> edits;
    std::vector<int64_t> firsts;  // each edited page's first row
    // Whether edit i changes column k of `columns` (one flag per column).
    std::vector<uint8_t> changesColumn;
    for (int64_t row = fromRow; row <= toRow;) {
        const PageSlot slot = directory.locate(row);
        if (slot.rows <= 0) break;
        const int64_t end = std::min<int64_t>(slot.end(), int64_t{toRow} + 1);
        bool any = false;
        const size_t at = changesColumn.size();
        // With rows listed, a page holding none of a column's is not read for it.
        std::vector<std::vector<int32_t>> locals(listed ? columns.size() : 0);
        for (size_t k = 0; k < columns.size(); ++k) {
            bool changes = everyRow || !cache->holdsNothingIn(slot.id, std::span(&columns[k], 1));
            if (listed && changes) {
                const auto [first, last] = listedIn(worked[k], row, end);
                for (auto it = first; it != last; ++it) locals[k].push_back(slot.local(*it));
                changes = first != last;
            }
            changesColumn.push_back(changes ? 1 : 0);
            any = any || changes;
        }
        if (any) {
            edits.push_back({slot.id, slot.local(row), slot.local(end), {}, std::move(locals)});
            firsts.push_back(slot.first);
        } else {
            changesColumn.resize(at);
        }
        row = end;
    }
    if (edits.empty()) return;
    removeMetaFile(metaPath());
    auto handBack = [&] {
        for (size_t i = 0; i < edits.size(); ++i) {
            for (size_t k = 0; k < edits[i].taken.size(); ++k) {
                ColumnRecords& cells = edits[i].taken[k];
                if (cells.size() == 0) continue;
                for (int32_t& row : cells.rows) row = static_cast<int32_t>(firsts[i] + row);
                taken[worked[k]].push_back(std::move(cells));
            }
        }
    };
    try {
        cache->mapColumns(
            columns, edits,
            [&](size_t i, size_t k) -> Page::ColumnChange {
                if (!changesColumn[i * columns.size() + k]) return {};
                const auto first = static_cast<int32_t>(firsts[i]);
                return [first, change = makeChange(worked[k])](int32_t row, std::string_view record,
                                                               std::string_view& replacement) {
                    change(first + row, record, replacement);
                };
            },
            everyRow,
            [&](const std::function<void()>& build) {
                // The pages are made while readers read (the writer's
                // offer), this store's other users among them.
                if (shownMidway || !utils::WriterAside::available()) {
                    build();
                    return;
                }
                held.unlock();
                try {
                    utils::WriterAside::run(build);
                } catch (...) {
                    held.lock();
                    throw;
                }
                held.lock();
            });
    } catch (...) {
        handBack();
        throw;
    }
    handBack();
}

void PagedStorage::forgetMetaBeforeWrites() {
    std::filesystem::path meta;
    {
        const Guard guard(access);
        if (!opened) return;
        meta = metaPath();
    }
    removeMetaFile(meta);
}

std::vector<CellValue> PagedStorage::getCellValues(std::span<const CellAddress> cells) {
    const Guard guard(access);
    std::vector<CellValue> values(cells.size());
    if (!opened) return values;
    std::vector<CellWrite> reads;
    std::vector<size_t> positions;  // of `reads` in `cells`
    reads.reserve(cells.size());
    positions.reserve(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        const int32_t row = cells[i].row.value;
        const int32_t col = cells[i].column.value;
        if (row < 0 || col < 0 || row >= rowCount || col >= columnCount) continue;
        // A header cell the store keeps by name; any other is read from its page file.
        if (row == 0 && headerRow && static_cast<size_t>(col) < headerNames.size()) {
            values[i] = headerNames[static_cast<size_t>(col)];
            continue;
        }
        reads.push_back({row, col, nullptr});
        positions.push_back(i);
    }
    std::vector<CellValue> stored = cache->getCells(reads);
    for (size_t k = 0; k < positions.size(); ++k) values[positions[k]] = std::move(stored[k]);
    return values;
}

void PagedStorage::setRow(int32_t row, std::vector<CellValue> values) {
    const Guard guard(access);
    if (!opened || row < 0 || row == std::numeric_limits<int32_t>::max()) return;
    dropColumnsBeyondLast(values);
    rowCount = std::max(rowCount, row + 1);
    columnCount = std::max(columnCount, static_cast<int32_t>(values.size()));
    if (row == 0 && headerRow) headerNames = values;
    cache->setRow(row, std::move(values));
}

void PagedStorage::setRowsMoved(int32_t firstRow, std::vector<std::vector<CellValue>>& rows) {
    const Guard guard(access);
    for (size_t k = 0; k < rows.size(); ++k) {
        const int64_t row = int64_t{firstRow} + static_cast<int64_t>(k);
        if (!opened || row < 0 || row >= std::numeric_limits<int32_t>::max()) continue;
        const auto at = static_cast<int32_t>(row);
        dropColumnsBeyondLast(rows[k]);
        rowCount = std::max(rowCount, at + 1);
        columnCount = std::max(columnCount, static_cast<int32_t>(rows[k].size()));
        if (at == 0 && headerRow) headerNames = rows[k];
        cache->setRow(at, std::move(rows[k]));
    }
}

void PagedStorage::takeBackColumns(int32_t columns) {
    const Guard guard(access);
    if (!opened || columns < 0 || columns >= columnCount) return;
    // The columns kept: up to the last one past `columns` holding something.
    int32_t kept = columns;
    const auto widen = [&](std::span<const CellValue> row) {
        for (size_t col = std::min(row.size(), static_cast<size_t>(columnCount)); col > static_cast<size_t>(kept); --col)
            if (!row[col - 1].isEmpty()) kept = static_cast<int32_t>(col);
    };
    widen(headerNames);
    std::vector<int32_t> past;
    for (int32_t col = columns; col < columnCount; ++col) past.push_back(col);
    const PageDirectory& pages = cache->getDirectory();
    for (int64_t row = 0; row < rowCount && kept < columnCount;) {
        const PageSlot slot = pages.locate(row);
        row = std::max<int64_t>(slot.end(), row + 1);
        if (cache->holdsNothingIn(slot.id, past)) continue;
        const Page* page = cache->getPage(slot.id);
        if (page == nullptr) continue;  // a page never stored holds nothing
        for (const auto& cells : page->rows) widen(cells);
    }
    columnCount = kept;
    if (headerNames.size() > static_cast<size_t>(kept)) headerNames.resize(static_cast<size_t>(kept));
}

bool PagedStorage::columnsHoldNothing(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns) const {
    const Guard guard(access);
    if (!opened || fromRow < 0 || toRow < fromRow) return false;
    // The header row's names are kept beside its page.
    if (fromRow == 0 && headerRow) return false;
    const PageDirectory& pages = cache->getDirectory();
    for (int64_t row = fromRow; row <= toRow;) {
        const PageSlot slot = pages.locate(row);
        if (!cache->holdsNothingIn(slot.id, columns)) return false;
        row = std::max<int64_t>(slot.end(), row + 1);
    }
    return true;
}

void PagedStorage::setPageColumnsHeld(int32_t pageId, PageCache::ColumnsHeld held) {
    const Guard guard(access);
    if (cache) cache->setColumnsHeld(pageId, std::move(held));
}

void PagedStorage::notePageFileWritten(int32_t pageId) {
    const Guard guard(access);
    if (cache) cache->noteFileWritten(pageId);
}

void PagedStorage::adoptWrittenRows(int32_t rows, int32_t columns) {
    const Guard guard(access);
    if (!opened) return;
    rowCount = std::max(rowCount, rows);
    columnCount = std::max(columnCount, std::clamp(columns, 0, kMaxPageColumns));
    cache->setRowCount(std::max(cache->getRowCount(), rowCount));
    cache->setColumnCount(std::max(cache->getColumnCount(), columnCount));
    refreshHeaderNames();
}

std::vector<CellValue> PagedStorage::getRow(int32_t row) {
    const Guard guard(access);
    if (!opened || row < 0 || row >= rowCount) return {};
    if (row == 0 && headerRow && !headerNames.empty()) return headerNames;
    std::vector<CellValue> values;
    values.reserve(static_cast<size_t>(columnCount));
    for (int32_t col = 0; col < columnCount; ++col) values.push_back(cache->getCell(row, col));
    return values;
}

void PagedStorage::visitRows(int32_t from, int32_t to, const RowsVisitor& visit) {
    const Guard guard(access);
    if (!opened) return;
    from = std::max(from, 0);
    to = std::min(to, rowCount);
    while (from < to) {
        const PageSlot slot = cache->getDirectory().locate(from);
        const auto end = static_cast<int32_t>(std::min<int64_t>(to, slot.end()));
        visit(from, end - from, storedRows(cache->getPage(slot.id), slot, from, end));
        from = end;
    }
}

void PagedStorage::visitRowsParallel(int32_t from, int32_t to, const RowsVisitor& visit) {
    const Guard guard(access);
    if (!opened) return;
    from = std::max(from, headerRow ? 1 : 0);
    to = std::min(to, rowCount);
    if (from >= to) return;
    std::vector<int32_t> ids;
    std::unordered_map<int32_t, PageSlot> slots;
    for (int64_t row = from; row < to;) {
        const PageSlot slot = cache->getDirectory().locate(row);
        ids.push_back(slot.id);
        slots.emplace(slot.id, slot);
        row = slot.end();
    }
    cache->visitPagesParallel(ids, [&](int32_t id, const Page& page) {
        const PageSlot& slot = slots.at(id);
        const auto first = static_cast<int32_t>(std::max<int64_t>(from, slot.first));
        const auto end = static_cast<int32_t>(std::min<int64_t>(to, slot.end()));
        visit(first, end - first, storedRows(&page, slot, first, end));
    });
}

void PagedStorage::visitRowCells(int32_t fromRow, int32_t toRow, const RowVisitor& visit) {
    const Guard guard(access);
    if (!opened) return;
    int32_t row = std::max(fromRow, 0);
    const int32_t end = std::min(toRow, rowCount);
    if (row < end && row == 0 && headerRow) {
        // The header row's names stand before what its page holds.
        std::vector<CellValue> header;
        for (int32_t col = 0; col < columnCount; ++col) header.push_back(getCellValue(0, col));
        visit(0, header);
        ++row;
    }
    while (row < end) {
        const PageSlot slot = cache->getDirectory().locate(row);
        const auto pageEnd = static_cast<int32_t>(std::min<int64_t>(slot.end(), end));
        visitPageRowCells(cache->getPage(slot.id), slot, row, pageEnd, columnCount, visit);
        row = pageEnd;
    }
}

bool PagedStorage::beginScan(int32_t fromRow, int32_t toRow, const RowVisitor& header, int32_t& row, int32_t& end,
                             int32_t& width) {
    row = std::max(fromRow, 0);
    const Guard guard(access);
    if (!opened) return false;
    end = std::min(toRow, rowCount);
    width = columnCount;
    if (row < end && row == 0 && headerRow) {
        visitRowCells(0, 1, header);
        ++row;
    }
    return true;
}

void PagedStorage::scanRowCells(int32_t fromRow, int32_t toRow, const RowVisitor& visit) {
    int32_t row = 0;
    int32_t end = 0;
    int32_t width = 0;
    if (!beginScan(fromRow, toRow, visit, row, end, width)) return;
    std::string bytes;
    std::vector<CellValue> cells;
    while (row < end) {
        PageSlot slot;
        int32_t pageEnd = 0;
        {
            const Guard guard(access);
            if (!opened) return;
            slot = cache->getDirectory().locate(row);
            pageEnd = static_cast<int32_t>(std::min<int64_t>(slot.end(), end));
            if (const Page* page = cache->findLoaded(slot.id)) {
                visitPageRowCells(page, slot, row, pageEnd, width, visit);
                row = pageEnd;
                continue;
            }
        }
        // Not in memory, so its file holds what the page does, and no writer
        // may change that while this runs. Its rows are decoded one at a
        // time, so that scans side by side hold a row each, not a page.
        if (!cache->readPageBytes(slot.id, bytes)) {
            visitPageRowCells(nullptr, slot, row, pageEnd, width, visit);
            row = pageEnd;
            continue;
        }
        PageFileRows rows(bytes);
        const auto shown = static_cast<size_t>(std::max(0, std::min(rows.columnCount(), width)));
        int32_t decoded = 0;  // rows of the page read so far
        bool stored = true;
        for (; row < pageEnd; ++row) {
            const int32_t local = slot.local(row);
            while (stored && decoded <= local) {
                stored = rows.next(cells);
                if (stored) ++decoded;
            }
            visit(row, stored ? std::span<const CellValue>(cells.data(), std::min(cells.size(), shown))
                              : std::span<const CellValue>());
        }
    }
}

namespace {

// The cells of `columns` in one row as a row visitor has them, those holding
// something handed to `visit` with their position in `columns`.
void visitCellsOfColumns(std::span<const int32_t> columns, int32_t at, std::span<const CellValue> cells,
                         const PagedStorage::ColumnCellVisitor& visit) {
    for (size_t which = 0; which < columns.size(); ++which) {
        const int32_t col = columns[which];
        if (col >= 0 && static_cast<size_t>(col) < cells.size() && !cells[static_cast<size_t>(col)].isEmpty())
            visit(at, which, cells[static_cast<size_t>(col)]);
    }
}

}  // namespace

namespace {

template <typename Cell>
void clearColumnCells(std::vector<Cell>& cells) {
    for (Cell& cell : cells) cell = Cell();
}

void assignColumnCell(CellValue& cell, const CellValue& value) { cell = value; }
void assignColumnCell(ColumnCell& cell, const CellValue& value) { cell.value = value; }
void assignColumnCell(NumericCell& cell, const CellValue& value) {
    if (value.isNumber()) {
        cell.kind = NumericCell::Kind::Number;
        cell.number = value.asNumber();
        return;
    }
    cell.kind = value.isEmpty() ? NumericCell::Kind::Empty : NumericCell::Kind::Other;
    cell.value = value;
}

int32_t readFileColumns(PageFileRows& file, std::span<const int32_t> columns, std::span<CellValue> cells) {
    return file.nextColumns(columns, cells);
}
int32_t readFileColumns(PageFileRows& file, std::span<const int32_t> columns, std::span<ColumnCell> cells) {
    return file.nextColumnCells(columns, cells);
}
int32_t readFileColumns(PageFileRows& file, std::span<const int32_t> columns, std::span<NumericCell> cells) {
    return file.nextNumericCells(columns, cells);
}

}  // namespace

template <typename Cell>
void PagedStorage::gatherColumnCells(std::span<const int32_t> columns, int32_t width, ColumnCellsOfPage<Cell>& page) {
    const size_t n = columns.size();
    const auto rows = static_cast<size_t>(page.end - page.first);
    // Every cell is written below: those a file holds by its reading, the
    // rest emptied; only a page in memory is copied over empty cells.
    page.values.resize(rows * n);
    {
        const Guard guard(access);
        if (!opened) return clearColumnCells(page.values);
        if (const Page* loaded = cache->findLoaded(page.slot.id)) {
            clearColumnCells(page.values);
            visitPageRowCells(loaded, page.slot, page.first, page.end, width, [&](int32_t at, std::span<const CellValue> cells) {
                Cell* out = page.values.data() + static_cast<size_t>(at - page.first) * n;
                for (size_t which = 0; which < n; ++which) {
                    const int32_t col = columns[which];
                    if (col >= 0 && static_cast<size_t>(col) < cells.size())
                        assignColumnCell(out[which], cells[static_cast<size_t>(col)]);
                }
            });
            return;
        }
    }
    // Not in memory: its file holds what the page does (see scanRowCells).
    if (!cache->readPageBytes(page.slot.id, page.bytes)) return clearColumnCells(page.values);
    PageFileRows file(page.bytes);
    const int32_t shown = std::max(0, std::min(file.columnCount(), width));
    for (int32_t skipped = page.slot.local(page.first); skipped > 0;) {
        const auto batch = std::min<size_t>(rows, static_cast<size_t>(skipped));
        const int32_t read = readFileColumns(file, columns, std::span(page.values).first(batch * n));
        if (read == 0) break;
        skipped -= read;
    }
    const size_t read = readFileColumns(file, columns, page.values);
    for (size_t k = read * n; k < page.values.size(); ++k) page.values[k] = Cell();
    for (size_t which = 0; which < n; ++which) {
        if (columns[which] >= shown)
            for (size_t k = 0; k < read; ++k) page.values[k * n + which] = Cell();
    }
}

void PagedStorage::visitCellRows(int32_t first, int32_t end, std::span<const CellValue> cells, size_t columns,
                                 const ColumnCellVisitor& visit) {
    const CellValue* cell = cells.data();
    for (int32_t at = first; at < end; ++at)
        for (size_t which = 0; which < columns; ++which, ++cell)
            if (!cell->isEmpty()) visit(at, which, *cell);
}

void PagedStorage::readColumnCells(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns,
                                   const ColumnCellVisitor& visit) {
    if (columns.empty()) return;
    const auto header = [&](int32_t at, std::span<const CellValue> cells) { visitCellsOfColumns(columns, at, cells, visit); };
    readColumnBatchesOf<CellValue>(fromRow, toRow, columns, header,
                                   [&](int32_t first, int32_t rows, std::span<const CellValue> cells) {
                                       visitCellRows(first, first + rows, cells, columns.size(), visit);
                                   },
                                   nullptr, true);
}

void PagedStorage::readColumnPages(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns,
                                   const ColumnPageVisitor& visit, ColumnPageScratch* scratch) {
    if (columns.empty()) return;
    const auto header = [&](int32_t at, std::span<const CellValue> cells) {
        std::vector<ColumnCell> row(columns.size());
        for (size_t which = 0; which < columns.size(); ++which) {
            const int32_t col = columns[which];
            if (col >= 0 && static_cast<size_t>(col) < cells.size()) row[which].value = cells[static_cast<size_t>(col)];
        }
        visit(at, 1, row);
    };
    readColumnBatchesOf<ColumnCell>(fromRow, toRow, columns, header, visit, scratch ? &scratch->page : nullptr);
}

template <typename Cell, typename Visit>
void PagedStorage::readColumnBatchesOf(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns,
                                       const RowVisitor& header, Visit&& visit, ColumnCellsOfPage<Cell>* kept,
                                       bool skipBlankPages) {
    int32_t row = 0;
    int32_t end = 0;
    int32_t width = 0;
    if (!beginScan(fromRow, toRow, header, row, end, width)) return;
    // A page read from its file is handed over a batch of rows at a time,
    // which the processor's caches hold while it is visited; one in memory
    // is copied whole (gatherColumnCells).
    constexpr size_t kBatchRows = 512;
    const size_t n = columns.size();
    std::vector<Cell> batch(kBatchRows * n);
    std::optional<ColumnCellsOfPage<Cell>> own;
    ColumnCellsOfPage<Cell>& page = kept ? *kept : own.emplace();
    while (row < end) {
        placeGathered(page, row, end);
        bool inMemory = false;
        {
            const Guard guard(access);
            inMemory = opened && cache->findLoaded(page.slot.id) != nullptr;
        }
        if (inMemory || !cache->readPageBytes(page.slot.id, page.bytes)) {
            // A page of rows that never held a cell has no file: nothing to hand over.
            if (!inMemory && skipBlankPages) {
                row = page.end;
                continue;
            }
            gatherColumnCells(columns, width, page);
            visit(page.first, page.end - page.first, std::span<const Cell>(page.values));
            row = page.end;
            continue;
        }
        // Not in memory: its file holds what the page does (see scanRowCells).
        PageFileRows file(page.bytes);
        const int32_t shown = std::max(0, std::min(file.columnCount(), width));
        for (int32_t skipped = page.slot.local(page.first); skipped > 0;) {
            const auto rows = std::min<size_t>(kBatchRows, static_cast<size_t>(skipped));
            const int32_t read = readFileColumns(file, columns, std::span(batch).first(rows * n));
            if (read == 0) break;
            skipped -= read;
        }
        // Rows past those the file stores hold nothing and are not handed over.
        for (int32_t at = page.first; at < page.end;) {
            const auto rows = std::min<size_t>(kBatchRows, static_cast<size_t>(page.end - at));
            const int32_t read = readFileColumns(file, columns, std::span(batch).first(rows * n));
            if (read == 0) break;
            const auto cells = static_cast<size_t>(read) * n;
            for (size_t which = 0; which < n; ++which)
                if (columns[which] >= shown)
                    for (size_t k = which; k < cells; k += n) batch[k] = Cell();
            visit(at, read, std::span<const Cell>(batch).first(cells));
            at += read;
        }
        row = page.end;
    }
}

void PagedStorage::readNumericPages(int32_t fromRow, int32_t toRow, int32_t column, const NumericPageVisitor& visit) {
    const int32_t columns[] = {column};
    const auto header = [&](int32_t at, std::span<const CellValue> cells) {
        NumericCell cell;
        if (column >= 0 && static_cast<size_t>(column) < cells.size())
            assignColumnCell(cell, cells[static_cast<size_t>(column)]);
        visit(at, 1, std::span<const NumericCell>(&cell, 1));
    };
    readColumnBatchesOf<NumericCell>(fromRow, toRow, columns, header, visit);
}

void PagedStorage::scanColumnCells(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns,
                                   const ColumnCellVisitor& visit) {
    if (columns.empty()) return;
    const size_t n = columns.size();
    int32_t row = 0;
    int32_t end = 0;
    int32_t width = 0;
    const auto header = [&](int32_t at, std::span<const CellValue> cells) { visitCellsOfColumns(columns, at, cells, visit); };
    if (!beginScan(fromRow, toRow, header, row, end, width) || row >= end) return;
    using GatheredPage = ColumnCellsOfPage<>;
    auto gather = [&](GatheredPage& page) { gatherColumnCells(columns, width, page); };

    // Pages are gathered on the worker pool a few ahead of the one visited;
    // those on their way are consecutive, so page n takes slot n modulo
    // their number, whose page is visited by then.
    const auto workers = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    std::vector<GatheredPage> slots(std::min<size_t>(workers, 4) + 2);
    size_t taken = 0;
    // Isolated, so that a thread waiting here takes no other work of the
    // pool, which might wait for what the caller holds.
    // The pool runs the serial filters on whichever worker comes and passes
    // the slots between the filters: each hand-off is marked for the thread
    // checker (pool_handoff.h), and every run marks `finished` at its end.
    const char finished = 0;
    const char visiting = 0;
    try {
    tbb::this_task_arena::isolate([&] {
    tbb::parallel_pipeline(
        slots.size(),
        tbb::make_filter<void, GatheredPage*>(tbb::filter_mode::serial_in_order,
                                              utils::HandedOver([&](tbb::flow_control& control) -> GatheredPage* {
                                                  const utils::InTurn turn(&row);
                                                  if (row >= end) {
                                                      control.stop();
                                                      return nullptr;
                                                  }
                                                  GatheredPage& page = slots[taken++ % slots.size()];
                                                  const utils::InTurn passed(&page);
                                                  placeGathered(page, row, end);
                                                  row = page.end;
                                                  return &page;
                                              }, &finished)) &
            tbb::make_filter<GatheredPage*, GatheredPage*>(tbb::filter_mode::parallel,
                                                           utils::HandedOver([&](GatheredPage* page) {
                                                               const utils::InTurn passed(page);
                                                               gather(*page);
                                                               return page;
                                                           }, &finished)) &
            tbb::make_filter<GatheredPage*, void>(tbb::filter_mode::serial_in_order,
                                                  utils::HandedOver([&](GatheredPage* page) {
                const utils::InTurn turn(&visiting);
                const utils::InTurn passed(page);
                visitCellRows(page->first, page->end, page->values, n, visit);
            }, &finished)));
    });
    } catch (...) {
        utils::takeOver(&finished);
        throw;
    }
    utils::takeOver(&finished);
}

void PagedStorage::visitPageRowCells(const Page* page, const PageSlot& slot, int32_t row, int32_t end,
                                     int32_t storeColumns, const RowVisitor& visit) {
    const auto width = page == nullptr ? size_t{0}
                                       : static_cast<size_t>(std::max(0, std::min(page->columnCount, storeColumns)));
    for (; row < end; ++row) {
        std::span<const CellValue> cells;
        const int32_t local = slot.local(row);
        if (page != nullptr && local < page->rowCount && static_cast<size_t>(local) < page->rows.size()) {
            const auto& stored = page->rows[static_cast<size_t>(local)];
            cells = std::span<const CellValue>(stored.data(), std::min(stored.size(), width));
        }
        visit(row, cells);
    }
}

std::vector<CellValue> PagedStorage::getColumnValues(int32_t col, int32_t fromRow, int32_t toRow) {
    const Guard guard(access);
    if (!opened || col < 0 || col >= columnCount) return {};
    int32_t end = (toRow >= 0 && toRow < rowCount) ? toRow : rowCount;
    int32_t start = std::max(fromRow, 0);
    std::vector<CellValue> values;
    if (start >= end) return values;
    values.reserve(static_cast<size_t>(end - start));
    for (int32_t row = start; row < end; ++row) values.push_back(getCellValue(row, col));
    return values;
}

std::vector<std::vector<CellValue>> PagedStorage::getRange(int32_t row0, int32_t col0, int32_t row1, int32_t col1) {
    const Guard guard(access);
    std::vector<std::vector<CellValue>> result;
    if (!opened) return result;
    row0 = std::max(row0, 0);
    col0 = std::max(col0, 0);
    row1 = std::min(row1, rowCount);
    col1 = std::min(col1, columnCount);
    if (row0 >= row1 || col0 >= col1) return result;
    result.reserve(static_cast<size_t>(row1 - row0));
    for (int32_t row = row0; row < row1; ++row) {
        std::vector<CellValue> values;
        values.reserve(static_cast<size_t>(col1 - col0));
        for (int32_t col = col0; col < col1; ++col) values.push_back(getCellValue(row, col));
        result.push_back(std::move(values));
    }
    return result;
}

void PagedStorage::setRows(int32_t startRow, int32_t startCol, const std::vector<std::vector<CellValue>>& rows) {
    const Guard guard(access);
    if (!opened || rows.empty()) return;
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < rows[i].size(); ++j)
            setCellValue(startRow + static_cast<int32_t>(i), startCol + static_cast<int32_t>(j), rows[i][j]);
}

std::span<const std::vector<CellValue>> PagedStorage::storedRows(const Page* page, const PageSlot& slot, int32_t from,
                                                                  int32_t end) {
    if (page == nullptr) return {};
    const int64_t stored = std::min(page->rowCount, static_cast<int32_t>(page->rows.size()));
    const int64_t first = from - slot.first;
    const int64_t last = std::min<int64_t>(end - slot.first, stored);
    if (last <= first) return {};
    return std::span(page->rows).subspan(static_cast<size_t>(first), static_cast<size_t>(last - first));
}

template <typename Cell>
void PagedStorage::placeGathered(ColumnCellsOfPage<Cell>& page, int32_t row, int32_t end) {
    const Guard guard(access);
    page.first = row;
    page.slot = opened ? cache->getDirectory().locate(row) : PageSlot{};
    page.end = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(page.slot.end(), row + 1), end));
}

void PagedStorage::coverRows() {
    if (cache->getRowCount() < rowCount) cache->setRowCount(rowCount);
}

void PagedStorage::refreshHeaderNames() {
    if (!headerRow) return;
    headerNames.clear();
    if (Page* page = cache->getPage(cache->getDirectory().locate(0).id); page != nullptr && !page->rows.empty())
        headerNames = page->rows[0];
}

void PagedStorage::insertRows(int32_t at, int32_t count) {
    const Guard guard(access);
    if (!opened || at < 0 || count <= 0) return;
    if (count > std::numeric_limits<int32_t>::max() - rowCount)
        throw EngineException("Cannot insert " + std::to_string(count) + " rows: the table would exceed " +
                              std::to_string(std::numeric_limits<int32_t>::max()) + " rows");
    insertRowsHolding(at, count, {});
}

void PagedStorage::deleteRows(int32_t at, int32_t count) {
    const Guard guard(access);
    if (!opened || at < 0 || count <= 0 || at >= rowCount) return;
    removeMetaFile(metaPath());
    coverRows();
    cache->deleteRows(at, count);
    rowCount -= std::min(count, rowCount - at);
    if (at == 0) refreshHeaderNames();
}

void PagedStorage::deleteRowRuns(std::span<const RowSpan> runs, std::vector<std::vector<CellValue>>* taken) {
    const Guard guard(access);
    if (taken) taken->clear();
    if (!opened) return;
    std::vector<RowSpan> inside;
    int64_t deleted = 0;
    for (const RowSpan& run : runs) {
        const int64_t first = std::max(run.first, 0);
        const int64_t end = std::min<int64_t>(rowCount, int64_t{run.first} + std::max(run.count, 0));
        if (first >= end) continue;
        inside.push_back({static_cast<int32_t>(first), static_cast<int32_t>(end - first)});
        deleted += end - first;
    }
    if (inside.empty()) return;
    removeMetaFile(metaPath());
    coverRows();
    // meta.bin is gone: the pages' files may be written over in place.
    cache->deleteRowRuns(inside, taken);
    rowCount -= static_cast<int32_t>(deleted);
    if (inside.front().first == 0) refreshHeaderNames();
}

void PagedStorage::notePagesAhead(std::span<const RowSpan> runs, bool inserting) {
    const Guard guard(access);
    filesAhead.clear();
    if (!opened) return;
    coverRows();
    for (int32_t id : cache->pagesReadBy(runs, inserting)) filesAhead.push_back(cache->pageFilePath(id));
}

std::vector<std::filesystem::path> PagedStorage::takeFilesAhead() {
    const Guard guard(access);
    return std::exchange(filesAhead, {});
}

void PagedStorage::insertRowRuns(std::span<const RowSpan> runs, std::span<const std::vector<CellValue>> cells) {
    const Guard guard(access);
    if (!opened) return;
    int64_t added = 0;
    for (const RowSpan& run : runs) added += std::max(run.count, 0);
    if (added > std::numeric_limits<int32_t>::max() - int64_t{rowCount})
        throw EngineException("Cannot insert " + std::to_string(added) + " rows: the table would exceed " +
                              std::to_string(std::numeric_limits<int32_t>::max()) + " rows");
    size_t next = 0;
    for (const RowSpan& run : runs) {
        if (run.first < 0 || run.count <= 0) continue;
        const size_t held = std::min(cells.size() - std::min(next, cells.size()), static_cast<size_t>(run.count));
        insertRowsHolding(run.first, run.count, cells.subspan(std::min(next, cells.size()), held));
        next += static_cast<size_t>(run.count);
    }
}

void PagedStorage::insertRowsHolding(int32_t at, int32_t count, std::span<const std::vector<CellValue>> cells,
                                     bool intoPageBefore) {
    // The pages change in memory and files are dropped: meta.bin no longer
    // vouches for them until a flush writes it again.
    if (at < rowCount) removeMetaFile(metaPath());
    coverRows();
    // Rows in before the end change files meta.bin no longer vouches for:
    // those may be written over in place.
    cache->insertRowsHolding(at, count, cells, intoPageBefore);
    rowCount += count;
    for (const auto& row : cells)
        columnCount = std::max(columnCount, static_cast<int32_t>(std::min<size_t>(row.size(), kMaxPageColumns)));
    if (at == 0) refreshHeaderNames();
}

// ---- rows cut by whole pages ----

void KeptPageFiles::remove(std::span<const PageDirectory::Entry> pages) {
    const std::lock_guard lock(mutex);
    if (!held || folder.empty()) return;
    std::vector<std::filesystem::path> files;
    files.reserve(pages.size());
    for (const auto& [id, rows] : pages) files.push_back(pageFileIn(folder, id));
    removeFilesQuietly(files);
}

void KeptPageFiles::release() {
    const std::lock_guard lock(mutex);
    held = false;
}

CutRows::~CutRows() {
    if (!files || pages.empty()) return;
    // A cut of many pages (rows inserted empty by the billion) names as many
    // files: they go on the removals' thread, not on the caller's, which
    // may hold the table.
    utils::BackgroundQueue::waitForRemovalsAtExit();
    utils::BackgroundQueue::removals().post(
        [files = std::move(files), gone = std::move(pages.pages)] { files->remove(gone); });
}

namespace {

std::vector<PageDirectory::Entry> entriesOfIds(const std::vector<AsidePage>& pages, bool made) {
    std::vector<PageDirectory::Entry> entries;
    for (const AsidePage& page : pages) {
        if (!made) entries.emplace_back(page.cut.slot.id, page.cut.slot.rows);
        else if (page.newId >= 0) entries.emplace_back(page.newId, 0);
    }
    return entries;
}

}  // namespace

RowSetDeletion::~RowSetDeletion() {
    if (!files) return;
    // The new pages of a deletion never made, or the old pages of one made.
    std::vector<PageDirectory::Entry> gone =
        swapped ? entriesOfIds(swapped->pages, false) : entriesOfIds(aside, true);
    if (gone.empty()) return;
    utils::BackgroundQueue::waitForRemovalsAtExit();
    utils::BackgroundQueue::removals().post([files = std::move(files), gone = std::move(gone)] { files->remove(gone); });
}

std::unique_ptr<RowSetDeletion> PagedStorage::beginRowSetDeletion(std::span<const RowSpan> runs) {
    const Guard guard(access);
    auto deletion = std::make_unique<RowSetDeletion>();
    deletion->files = keptFiles;
    if (!opened) return deletion;
    for (const RowSpan& run : runs) {
        const int64_t first = std::max(run.first, 0);
        const int64_t end = std::min<int64_t>(rowCount, int64_t{run.first} + std::max(run.count, 0));
        if (first >= end) continue;
        deletion->runs.push_back({static_cast<int32_t>(first), static_cast<int32_t>(end - first)});
        deletion->rows += end - first;
    }
    coverRows();
    deletion->cuts = cache->pagesCutBy(deletion->runs);
    return deletion;
}

bool PagedStorage::writeRowSetAside(RowSetDeletion& deletion, int64_t pages) {
    const Guard guard(access);
    if (deletion.files != keptFiles) throw EngineException("These rows were deleted from another table");
    const size_t end = std::min(deletion.cuts.size(), deletion.written + static_cast<size_t>(std::max<int64_t>(pages, 1)));
    cache->writeAside(std::span(deletion.cuts).subspan(deletion.written, end - deletion.written), deletion.aside);
    deletion.written = end;
    noteAsideAhead(deletion, pages);
    return deletion.allWritten();
}

void PagedStorage::noteAsideAhead(const RowSetDeletion& deletion, int64_t pages) {
    const Guard guard(access);
    filesAhead.clear();
    const size_t ahead = std::min(deletion.cuts.size(), deletion.written + static_cast<size_t>(std::max<int64_t>(pages, 1)));
    for (size_t k = deletion.written; k < ahead; ++k)
        if (!deletion.cuts[k].whole() && !cache->isPageLoaded(deletion.cuts[k].slot.id))
            filesAhead.push_back(cache->pageFilePath(deletion.cuts[k].slot.id));
}

void PagedStorage::finishRowSetDeletion(RowSetDeletion& deletion) {
    const Guard guard(access);
    while (!deletion.allWritten()) writeRowSetAside(deletion, static_cast<int64_t>(deletion.cuts.size()));
    filesAhead.clear();
    if (deletion.aside.empty()) return;
    removeMetaFile(metaPath());
    deletion.swapped = cache->swapInAside(std::move(deletion.aside));
    deletion.aside.clear();
    rowCount -= static_cast<int32_t>(deletion.rows);
    if (deletion.runs.front().first == 0) refreshHeaderNames();
}

void PagedStorage::undoRowSetDeletion(RowSetDeletion& deletion) {
    const Guard guard(access);
    if (!deletion.swapped) return;
    if (deletion.files != keptFiles) throw EngineException("These rows were deleted from another table");
    removeMetaFile(metaPath());
    coverRows();
    std::vector<PageDirectory::Entry> made = entriesOfIds(deletion.swapped->pages, true);
    if (!cache->swapBack(*deletion.swapped)) {
        // The pages changed since (and changed back): the rows go in as cells.
        const std::vector<std::vector<CellValue>> cells = cache->deletedCellsOf(*deletion.swapped);
        size_t next = 0;
        for (const RowSpan& run : deletion.runs) {
            insertRowsHolding(run.first, run.count, std::span(cells).subspan(next, static_cast<size_t>(run.count)));
            next += static_cast<size_t>(run.count);
        }
        deletion.files->remove(entriesOfIds(deletion.swapped->pages, false));
        deletion.swapped.reset();
        return;
    }
    deletion.swapped.reset();
    // The new pages' files go on the removals' thread, not on this one,
    // which holds the table.
    if (!made.empty()) {
        utils::BackgroundQueue::waitForRemovalsAtExit();
        utils::BackgroundQueue::removals().post(
            [files = deletion.files, made = std::move(made)] { files->remove(made); });
    }
    rowCount += static_cast<int32_t>(deletion.rows);
    if (deletion.runs.front().first == 0) refreshHeaderNames();
}

void PagedStorage::renewKeptFiles() {
    keptFiles->release();
    keptFiles = std::make_shared<KeptPageFiles>(storageFolder);
}

void PagedStorage::wholePagesWithin(int32_t first, int32_t end, int64_t& firstWhole, int64_t& lastWhole) const {
    const PageDirectory& pages = cache->getDirectory();
    const PageSlot head = pages.locate(first);
    const PageSlot tail = pages.locate(end - 1);
    firstWhole = head.first == first ? head.index : head.index + 1;
    lastWhole = tail.end() == end ? tail.index + 1 : tail.index;
    if (lastWhole < firstWhole) lastWhole = firstWhole;
}

std::unique_ptr<CutRows> PagedStorage::cutRows(int32_t first, int32_t count) {
    const Guard guard(access);
    if (!opened || first < 0 || count <= 0 || first >= rowCount) return nullptr;
    const auto end = static_cast<int32_t>(std::min<int64_t>(rowCount, int64_t{first} + count));
    removeMetaFile(metaPath());
    coverRows();
    auto cut = std::make_unique<CutRows>();
    cut->first = first;
    cut->files = keptFiles;
    int64_t firstWhole = 0, lastWhole = 0;
    wholePagesWithin(first, end, firstWhole, lastWhole);
    if (firstWhole == lastWhole) {
        // No page lies whole inside: the rows are taken as cells.
        const RowSpan rows{first, end - first};
        cache->deleteRowRuns(std::span(&rows, 1), &cut->head);
    } else {
        const PageDirectory& pages = cache->getDirectory();
        const auto headEnd = static_cast<int32_t>(pages.slotAt(firstWhole).first);
        const auto tailFirst = static_cast<int32_t>(pages.slotAt(lastWhole - 1).end());
        // From the last rows, so that the places of the earlier ones hold.
        const RowSpan tail{tailFirst, end - tailFirst};
        if (tail.count > 0) cache->deleteRowRuns(std::span(&tail, 1), &cut->tail);
        try {
            cut->pages = cache->takePages(firstWhole, lastWhole);
            const RowSpan head{first, headEnd - first};
            if (head.count > 0) cache->deleteRowRuns(std::span(&head, 1), &cut->head);
        } catch (...) {
            // The pages and the tail's rows go back, so that the table is as it was.
            cache->putPages(firstWhole, cut->pages);
            if (tail.count > 0) cache->insertRowsHolding(tailFirst, tail.count, cut->tail);
            throw;
        }
    }
    rowCount -= end - first;
    if (first == 0) refreshHeaderNames();
    return cut;
}

void PagedStorage::putBackCut(CutRows& cut) {
    const Guard guard(access);
    if (!cut.pages.empty() && cut.files != keptFiles)
        throw EngineException("The deleted rows cannot be put back: the table's pages were replaced");
    if (!opened || cut.rows() == 0) return;
    const int32_t at = cut.first;
    if (at > rowCount) throw EngineException("The deleted rows cannot be put back past the table's end");
    if (cut.rows() > std::numeric_limits<int32_t>::max() - int64_t{rowCount})
        throw EngineException("Cannot insert " + std::to_string(cut.rows()) + " rows: the table would exceed " +
                              std::to_string(std::numeric_limits<int32_t>::max()) + " rows");
    removeMetaFile(metaPath());
    coverRows();
    const auto tailRows = static_cast<int32_t>(cut.tail.size());
    const auto pageRows = static_cast<int32_t>(cut.pages.rows());
    // The tail's rows go back first, where the page after the place starts;
    // then the pages, then the head's rows at the end of the page before.
    bool tailIn = false;
    int64_t index = -1;
    size_t pagesPut = 0;
    try {
        if (tailRows > 0) {
            insertRowsHolding(at, tailRows, cut.tail);
            tailIn = true;
        }
        if (pageRows > 0) {
            cache->splitAt(at);
            const PageDirectory& pages = cache->getDirectory();
            index = at >= pages.rowCount() ? pages.pageCount() : pages.locate(at).index;
            pagesPut = cut.pages.pages.size();
            cache->putPages(index, cut.pages);
            rowCount += pageRows;
        }
        if (!cut.head.empty()) insertRowsHolding(at, static_cast<int32_t>(cut.head.size()), cut.head, true);
    } catch (...) {
        // What went back comes out again, so that the table is as it was.
        if (pagesPut > 0) {
            cut.pages = cache->takePages(index, index + static_cast<int64_t>(pagesPut));
            rowCount -= pageRows;
        }
        if (tailIn) {
            const RowSpan tail{at, tailRows};
            cache->deleteRowRuns(std::span(&tail, 1), nullptr);
            rowCount -= tailRows;
        }
        throw;
    }
    cut.pages = TakenPages();
    cut.head.clear();
    cut.tail.clear();
    if (at == 0) refreshHeaderNames();
}

bool PagedStorage::storesMoreRowsThan(int32_t first, int64_t count, int64_t limit) {
    const Guard guard(access);
    if (!opened || first < 0 || count <= 0 || first >= rowCount) return false;
    coverRows();
    const PageDirectory& pages = cache->getDirectory();
    const int64_t end = std::min<int64_t>(rowCount, int64_t{first} + count);
    int64_t stored = 0;
    for (int64_t row = first; row < end;) {
        const PageSlot slot = pages.locate(row);
        const int64_t stop = std::min(end, slot.end());
        std::error_code missing;
        if (cache->findLoaded(slot.id) || std::filesystem::exists(cache->pageFilePath(slot.id), missing))
            stored += stop - row;
        if (stored > limit) return true;
        row = stop;
    }
    return false;
}

void PagedStorage::notePagesAheadOfCut(int32_t first, int32_t count, bool putting) {
    const Guard guard(access);
    filesAhead.clear();
    if (!opened || first < 0 || count <= 0) return;
    coverRows();
    std::vector<int32_t> ids;
    const PageDirectory& pages = cache->getDirectory();
    if (putting) {
        // The pages next to the place: the rows go into them.
        if (first > 0 && first <= pages.rowCount()) ids.push_back(pages.locate(first - 1).id);
        if (first < pages.rowCount()) ids.push_back(pages.locate(first).id);
    } else if (first < rowCount) {
        const auto end = static_cast<int32_t>(std::min<int64_t>(rowCount, int64_t{first} + count));
        ids.push_back(pages.locate(first).id);
        ids.push_back(pages.locate(end - 1).id);
    }
    for (int32_t id : ids)
        if (!cache->findLoaded(id) && (filesAhead.empty() || filesAhead.back() != cache->pageFilePath(id)))
            filesAhead.push_back(cache->pageFilePath(id));
}

void PagedStorage::flush() {
    const Guard guard(access);
    if (!opened) return;
    coverRows();
    cache->flushAll();
    writePagedMeta();
}

void PagedStorage::clear() {
    const Guard guard(access);
    renewKeptFiles();
    if (cache) cache->clear();
    rowCount = 0;
    columnCount = 0;
    headerNames.clear();
    std::error_code error;
    if (!storageFolder.empty()) std::filesystem::remove(metaPath(), error);
}

void PagedStorage::close() {
    const Guard guard(access);
    renewKeptFiles();
    if (!opened) {
        releaseFolder();
        return;
    }
    flush();
    cache.reset();
    opened = false;
    // The folder stays for a later open: the old page files kept for reuse go.
    if (!storageFolder.empty()) releaseSpareFiles(storageFolder, true);
    releaseFolder();
}

void PagedStorage::closeAndDelete() {
    const Guard guard(access);
    renewKeptFiles();
    // The folder is moved away at once and removed on another thread, the
    // pages held in memory freed there first: neither a table of thousands
    // of pages nor its cache is waited for.
    std::shared_ptr<PageCache> pages(std::move(cache));
    opened = false;
    // Once the process's end has handed the folder over (a table let go as
    // the process's static objects are destroyed), it is removed where it
    // stands after that end, and must not be moved away meanwhile.
    const bool removedHere = letGoOfFolder();
    if (!storageFolder.empty()) releaseSpareFiles(storageFolder, false);
    if (!storageFolder.empty() && removedHere)
        removeStoreInBackground(storageFolder, std::exchange(folderLock, -1), std::move(pages));
    else if (pages)
        utils::BackgroundQueue::releases().post([released = std::shared_ptr<void>(std::move(pages))]() mutable {
            releaseReturningMemory(released);
        });
    releaseFolder();
}

void PagedStorage::readPagedMeta() {
    const std::string bytes = readWholeFile(metaPath());
    ByteReader in(bytes, "Invalid metadata file: file is cut short");
    if (!in.fits(4) || in.u32() != kMetaMagic) throw EngineException("Invalid metadata file");
    uint32_t version = in.fits(4) ? in.u32() : 0;
    if (version != 1 && version != 2 && version != kMetaVersionWithPages)
        throw EngineException("Unsupported metadata version");

    int32_t rows = in.i32();
    int32_t columns = in.i32();
    if (rows < 0 || columns < 0) throw EngineException("Invalid metadata file: negative row or column count");
    if (columns > kMaxPageColumns)
        throw EngineException("Invalid metadata file: bad column count " + std::to_string(columns));
    bool header = in.u8() != 0;
    std::string path(in.text());
    int64_t size = 0;
    int64_t modified = 0;
    if (version >= 2) {
        size = in.i64();
        modified = in.i64();
    }
    uint32_t nameCount = in.u32();
    // Every name carries at least its 4-byte length.
    if (nameCount > in.remaining() / 4) throw EngineException("Invalid metadata file: bad header name count");
    std::vector<CellValue> names;
    names.reserve(nameCount);
    for (uint32_t i = 0; i < nameCount; ++i) {
        std::string_view name = in.text();
        names.push_back(name.empty() ? CellValue::empty() : CellValue::fromText(name));
    }
    PageDirectory listed;
    if (version == kMetaVersionWithPages) {
        const uint32_t pageCount = in.u32();
        const int32_t nextId = in.i32();
        // Every page carries its id and row count.
        if (pageCount > in.remaining() / 8) throw EngineException("Invalid metadata file: bad page count");
        std::vector<PageDirectory::Entry> entries(pageCount);
        for (auto& [id, pageRows] : entries) {
            id = in.i32();
            pageRows = in.i32();
        }
        if (!listed.assign(entries, nextId, rows)) throw EngineException("Invalid metadata file: bad page directory");
    }

    rowCount = rows;
    columnCount = columns;
    headerRow = header;
    if (!path.empty()) sourcePath = std::move(path);
    sourceSize = size;
    sourceModified = modified;
    headerNames = std::move(names);
    pagesListed = version == kMetaVersionWithPages;
    pagesRead = std::move(listed);
}

bool PagedStorage::validatePagedMeta() const {
    if (!sourceExists(sourcePath)) return true;
    int64_t size = 0;
    int64_t modified = 0;
    sourceFileStamp(sourcePath, size, modified);
    if (sourceSize != 0 && sourceSize != size) {
        std::printf("[PagedStorage] Cache invalidated: file size changed (%" PRId64 " -> %" PRId64 ")\n", sourceSize,
                    size);
        return false;
    }
    if (sourceModified > 0 && sourceModified != modified) {
        std::printf("[PagedStorage] Cache invalidated: file modified\n");
        return false;
    }
    return true;
}

void PagedStorage::writePagedMeta() {
    if (sourceExists(sourcePath)) sourceFileStamp(sourcePath, sourceSize, sourceModified);
    // A store filled in order needs no list of its pages: version 2 implies it.
    const PageDirectory* pages = cache ? &cache->getDirectory() : nullptr;
    const bool listPages = pages != nullptr && !pages->isUniform();
    std::string bytes;
    ByteWriter out(bytes);
    out.u32(kMetaMagic);
    out.u32(listPages ? kMetaVersionWithPages : kMetaVersion);
    out.i32(rowCount);
    out.i32(columnCount);
    out.u8(headerRow ? 1 : 0);
    out.text(sourcePath);
    out.i64(sourceSize);
    out.i64(sourceModified);
    const bool withNames = headerRow && !headerNames.empty();
    out.u32(withNames ? static_cast<uint32_t>(headerNames.size()) : 0);
    if (withNames)
        for (const CellValue& name : headerNames) out.text(name.toString());
    if (listPages) {
        const std::vector<PageDirectory::Entry> entries = pages->entries();
        out.u32(static_cast<uint32_t>(entries.size()));
        out.i32(pages->nextId());
        for (const auto& [id, pageRows] : entries) {
            out.i32(id);
            out.i32(pageRows);
        }
    }
    replaceFileUnsynced(metaPath(), bytes);
}

}  // namespace spreadsheet::storage::paged
