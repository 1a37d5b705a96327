// Files a user keeps reach the disk before they replace the old ones: a power
// loss right after a write leaves the old content or the new, never an empty
// file. A paged store is a scratch copy of its source file, removed with its
// table: nothing it writes waits for the disk or asks for its writing out.
// Every fsync and sync_file_range of this test binary is recorded with the
// name its file had at that moment. A page file changed once the store is
// in use (readers may be waiting meanwhile) is neither cut to a new size
// nor renamed over an old file (on common file systems either waits for the
// writing out of the old file's bytes, and a rename over one starts that of
// the new file): every ftruncate, and every rename onto an existing file,
// is recorded too.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

namespace {

std::mutex syncedLock;
std::vector<std::string> syncedNames;  // file names, as they were when synced
std::vector<std::string> changedNames;  // files cut, or renamed over (their names)

std::vector<std::string> takeSyncedNames() {
    std::lock_guard lock(syncedLock);
    return std::exchange(syncedNames, {});
}

std::vector<std::string> takeChangedNames() {
    std::lock_guard lock(syncedLock);
    return std::exchange(changedNames, {});
}

void recordName(std::vector<std::string>& names, const std::filesystem::path& path) {
    std::lock_guard lock(syncedLock);
    names.push_back(path.filename());
}

void recordFile(std::vector<std::string>& names, int fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof(target) - 1);
    if (length > 0) recordName(names, std::string(target, static_cast<size_t>(length)));
}

}  // namespace

extern "C" int fsync(int fd) {
    recordFile(syncedNames, fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
    recordFile(syncedNames, fd);
    return static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, count, flags));
}

extern "C" int ftruncate(int fd, off_t length) {
    recordFile(changedNames, fd);
    return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

extern "C" int rename(const char* from, const char* to) {
    struct stat existing {};
    if (::lstat(to, &existing) == 0) recordName(changedNames, to);
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::paged::KeptBytesFile;
using spreadsheet::storage::paged::PagedStorage;
using spreadsheet::storage::paged::readWholeFile;
using spreadsheet::storage::paged::replaceFileContents;
using spreadsheet::storage::paged::overwriteFileUnsynced;
using tamborix::test::TempFolder;

// What the history keeps on the disk comes back as it was put, whether it
// still waits for its write, has been written, or could not be written (a
// disk that fills midway: those bytes stay in memory); the file has no name
// in its folder.
TEST(PagedFileWrites, KeptBytesComeBackAsPutWhetherWrittenYetOrNot) {
    for (const bool fills : {false, true}) {
        SCOPED_TRACE(fills ? "the disk fills midway" : "room for all");
        TempFolder folder;
        std::optional<tamborix::test::FileSizeLimit> limit;
        if (fills) limit.emplace(rlim_t{1} << 20);
        std::shared_ptr<KeptBytesFile> file = KeptBytesFile::open(folder.path());
        ASSERT_NE(file, nullptr);
        std::mt19937 random(11);
        std::vector<std::pair<KeptBytesFile::Place, std::string>> kept;
        std::string out;
        for (int i = 0; i < 160; ++i) {
            std::string bytes(1 + random() % 40000, static_cast<char>('a' + i % 26));
            bytes[0] = static_cast<char>(i);
            const KeptBytesFile::Place place = file->put(bytes);
            kept.emplace_back(place, std::move(bytes));
            const auto& [earlier, expected] = kept[random() % kept.size()];
            file->get(earlier, out);
            ASSERT_EQ(out, expected) << "put " << i;
        }
        for (const auto& [place, expected] : kept) {
            file->get(place, out);
            ASSERT_EQ(out, expected);
        }
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
        file.reset();
    }
}

TEST(PagedFileWrites, AKeptFileIsSyncedUnderItsTemporaryNameBeforeTheRename) {
    TempFolder folder;
    const auto target = folder.path() / "kept.csv";
    replaceFileContents(target, "old");
    takeSyncedNames();
    replaceFileContents(target, "new");
    EXPECT_EQ(takeSyncedNames(), (std::vector<std::string>{"kept.csv.tmp"}));
    EXPECT_EQ(readWholeFile(target), "new");
}

TEST(PagedFileWrites, AStoreWaitsForTheDiskNeitherInWritesNorInFlushes) {
    // Pages evicted, a batch written in place, flushes of pages and meta.bin,
    // and a store reopened from what they left.
    TempFolder folder;
    const std::string source = (folder.path() / "source.csv").string();
    {
        std::ofstream(source) << "a,b\n";
    }
    takeSyncedNames();
    {
        PagedStorage store((folder.path() / "stores").string());
        store.create(source, 2, 2);
        for (int32_t row : {0, 10000, 20000, 30000}) store.setCellValue(row, 0, CellValue::fromInteger(row));
        store.flush();
        const std::vector<std::pair<CellAddress, CellValue>> cells = {
            {CellAddress(1, 0), CellValue::fromText("in memory")}, {CellAddress(20001, 1), CellValue::fromText("on disk")}};
        takeChangedNames();
        store.setCellValues(cells);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(store.getStorageFolder()) / "meta.bin"));
        // A cell of a column emptied in its page file, and a row deleted.
        std::vector<spreadsheet::storage::paged::ColumnRecords> taken;
        store.mapColumn(
            0, 10000, 10000,
            [] {
                return [](int32_t, std::string_view record, std::string_view& replacement) {
                    if (!spreadsheet::storage::paged::isEmptyCellRecord(record))
                        replacement = spreadsheet::storage::paged::emptyCellRecord();
                };
            },
            false, taken);
        size_t emptied = 0;
        for (const auto& records : taken) emptied += records.size();
        EXPECT_EQ(emptied, 1u);
        const spreadsheet::storage::paged::RowSpan deleted{25000, 1};
        store.deleteRowRuns(std::span(&deleted, 1));
        store.flush();
        store.close();
        EXPECT_EQ(takeChangedNames(), std::vector<std::string>{});
    }
    PagedStorage reopened((folder.path() / "stores").string());
    ASSERT_TRUE(reopened.openExisting(source));
    EXPECT_EQ(reopened.getCellValue(1, 0), CellValue::fromText("in memory"));
    EXPECT_EQ(reopened.getCellValue(20001, 1), CellValue::fromText("on disk"));
    EXPECT_EQ(reopened.getCellValue(10000, 0), CellValue());
    EXPECT_EQ(reopened.getCellValue(29999, 0), CellValue::fromInteger(30000));
    EXPECT_EQ(takeSyncedNames(), std::vector<std::string>{});
}

TEST(PagedFileWrites, AnImportWaitsForTheDiskNowhere) {
    TempFolder folder;
    tamborix::test::ScopedTmpdir tmpdir{folder.str()};
    const auto leftover = folder.path() / "leftover.bin";
    overwriteFileUnsynced(leftover, "a much longer older content");
    overwriteFileUnsynced(leftover, "short");
    EXPECT_EQ(readWholeFile(leftover), "short");

    const auto source = folder.path() / "three-pages.csv";
    {
        std::ofstream out(source, std::ios::binary);
        for (int i = 0; i < 25000; ++i) out << i << ",x\n";
    }
    spreadsheet::storage::Sheet sheet("S");
    spreadsheet::services::persistence::CSVDataHandler handler;
    takeSyncedNames();
    handler.importPaged(&sheet, source.string(), 0, 0, {}, nullptr, nullptr);
    EXPECT_EQ(takeSyncedNames(), std::vector<std::string>{});
    PagedStorage* paged = sheet.getPagedStorage();
    ASSERT_NE(paged, nullptr);
    EXPECT_EQ(paged->getRowCount(), 25000);
    EXPECT_EQ(paged->getCellValue(24999, 0).toString(), "24999");
}

TEST(PagedFileWrites, AnImportAgainStartsFromAnEmptyFolder) {
    // The store of an unchanged file goes with its table: imported again, the
    // file gets a folder of the same name with its own pages only (a page file
    // planted in the first one is gone with it).
    TempFolder folder;
    tamborix::test::ScopedTmpdir tmpdir{folder.str()};
    const auto source = folder.path() / "again.csv";
    {
        std::ofstream out(source, std::ios::binary);
        for (int i = 0; i < 35000; ++i) out << i << ",row" << i << "\n";
    }
    auto pageFiles = [](const std::filesystem::path& store) {
        std::vector<std::string> pages;
        for (const auto& entry : std::filesystem::directory_iterator(store)) {
            // Replaced files wait beside the pages under other names until removed.
            const std::string name = entry.path().filename().string();
            if (name.starts_with("page_") && name.ends_with(".bin")) pages.push_back(name);
        }
        std::sort(pages.begin(), pages.end());
        return pages;
    };
    const std::vector<std::string> written{"page_00000.bin", "page_00001.bin", "page_00002.bin", "page_00003.bin"};
    std::filesystem::path store;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            spreadsheet::storage::paged::waitForStoreRemovals();
            EXPECT_FALSE(std::filesystem::exists(store));
        }
        spreadsheet::storage::Sheet sheet("S");
        spreadsheet::services::persistence::CSVDataHandler handler;
        takeSyncedNames();
        handler.importPaged(&sheet, source.string(), 0, 0, {}, nullptr, nullptr);
        const auto names = takeSyncedNames();
        PagedStorage* paged = sheet.getPagedStorage();
        ASSERT_NE(paged, nullptr);
        if (round == 1) {
            EXPECT_EQ(paged->getStorageFolder(), store.string());
        }
        store = paged->getStorageFolder();
        EXPECT_EQ(paged->getRowCount(), 35000);
        for (int row : {0, 9999, 10000, 34999})
            EXPECT_EQ(paged->getCellValue(row, 1), CellValue::fromText("row" + std::to_string(row))) << row;
        EXPECT_EQ(pageFiles(store), written);
        EXPECT_EQ(names, std::vector<std::string>{});
        if (round == 0) std::filesystem::copy_file(store / "page_00000.bin", store / "page_00009.bin");
    }
}

}  // namespace

namespace {

ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The names in the folder other than `kept`.
std::vector<std::string> othersIn(const std::filesystem::path& folder, const std::vector<std::string>& kept) {
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) others.push_back(name);
    }
    return others;
}

}  // namespace

TEST(PagedFileWrites, AReplacedFileIsKeptForALaterOneItFitsAndNeverLeavesBytesBehind) {
    using spreadsheet::storage::paged::releaseSpareFiles;
    using spreadsheet::storage::paged::replaceFileUnsynced;
    TempFolder folder;
    const auto a = folder.path() / "a.bin";
    const auto b = folder.path() / "b.bin";
    replaceFileUnsynced(a, std::string(4000, 'a'));
    const ino_t first = inodeOf(a);
    replaceFileUnsynced(a, std::string(3000, 'b'));
    // The first file, now kept, is too long for 3,000 bytes: a new file took
    // them. 5,000 bytes fit over it.
    EXPECT_NE(inodeOf(a), first);
    replaceFileUnsynced(a, std::string(5000, 'c'));
    EXPECT_EQ(inodeOf(a), first);
    EXPECT_EQ(readWholeFile(a), std::string(5000, 'c'));

    // Sizes up and down over two files of the folder: each holds its last
    // content exactly, no file is ever cut short, and what waits beside
    // them stays within a bound.
    std::mt19937 random(7);
    takeChangedNames();
    size_t mostBeside = 0;
    for (int round = 0; round < 300; ++round) {
        const auto& path = round % 3 == 0 ? b : a;
        const std::string content(random() % 9000, static_cast<char>('d' + round % 20));
        replaceFileUnsynced(path, content);
        ASSERT_EQ(readWholeFile(path), content) << round;
        mostBeside = std::max(mostBeside, othersIn(folder.path(), {"a.bin", "b.bin"}).size());
    }
    EXPECT_EQ(takeChangedNames(), std::vector<std::string>{});
    EXPECT_GT(mostBeside, 0u);
    EXPECT_LE(mostBeside, 64u);

    // A kept file that has gone (its folder removed, say) is passed over.
    for (const std::string& name : othersIn(folder.path(), {"a.bin", "b.bin"}))
        std::filesystem::remove(folder.path() / name);
    replaceFileUnsynced(a, std::string(9000, 'z'));
    EXPECT_EQ(readWholeFile(a), std::string(9000, 'z'));

    // Let go of, the kept files are unlinked.
    releaseSpareFiles(folder.path(), true);
    spreadsheet::storage::paged::waitForStoreRemovals();
    EXPECT_EQ(othersIn(folder.path(), {"a.bin", "b.bin"}), std::vector<std::string>{});
}
