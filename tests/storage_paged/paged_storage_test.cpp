#include "spreadsheet/storage/paged/paged_storage.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spreadsheet/services/cache/index_cache.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/utils/background_queue.h"
#include "storage_paged/temp_folder.h"
#include "support/messages.h"

namespace {

using namespace spreadsheet::core::types;
using spreadsheet::storage::paged::ByteWriter;
using spreadsheet::storage::paged::kMaxPageColumns;
using spreadsheet::storage::paged::PagedStorage;
using spreadsheet::storage::paged::pagedStorageKey;
using tamborix::test::messageOf;
using tamborix::test::TempFolder;

namespace fs = std::filesystem;

// The value stored in a data row: kinds whose display hangs on more than the payload.
std::vector<CellValue> dataRow(int32_t row) {
    return {CellValue::fromInteger(row), CellValue::fromNumberText(row + 0.5, std::to_string(row) + ".50"),
            row % 2 ? CellValue::fromBooleanText(true, "yes") : CellValue::error(ErrorType::NA)};
}

std::vector<CellValue> headerRow() {
    return {CellValue::fromText("id"), CellValue::fromText("amount"), CellValue::fromText("flag")};
}

class PagedStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = (folder.path() / "big.csv").string();
        std::ofstream(source) << "id,amount,flag\n1,1.50,yes\n";
        base = (folder.path() / "stores").string();
    }

    // A store of `rows` rows (header included) in pages of which at most
    // `maxPages` stay in memory.
    void fill(PagedStorage& store, int32_t rows, int32_t maxPages) {
        store.create(source, 3, maxPages);
        store.setHeader(true);
        store.setRow(0, headerRow());
        for (int32_t row = 1; row < rows; ++row) store.setRow(row, dataRow(row));
    }

    // The store flushed, closed and opened again: every row as `original`.
    std::unique_ptr<PagedStorage> reopen(PagedStorage& store, const std::vector<int32_t>& original) {
        store.flush();
        store.close();
        auto reopened = std::make_unique<PagedStorage>(base);
        EXPECT_TRUE(reopened->openExisting(source));
        expectRows(*reopened, original);
        return reopened;
    }

    // The files of the pages a cut took.
    static std::vector<fs::path> filesOf(PagedStorage& store, const spreadsheet::storage::paged::CutRows& cut) {
        std::vector<fs::path> files;
        for (const auto& [id, rows] : cut.pages.pages) files.push_back(store.getPageCache()->pageFilePath(id));
        return files;
    }

    // Every data row of the store holds the row of the given original number.
    void expectRows(PagedStorage& store, const std::vector<int32_t>& original) {
        ASSERT_EQ(store.getRowCount(), static_cast<int32_t>(original.size()));
        for (size_t row = 1; row < original.size(); ++row) {
            auto values = store.getRow(static_cast<int32_t>(row));
            auto expected = original[row] < 0 ? std::vector<CellValue>(3) : dataRow(original[row]);
            ASSERT_EQ(values, expected) << "row " << row;
        }
    }

    TempFolder folder;
    std::string source;
    std::string base;
};

TEST(PagedStorageKey, IsTheDigestOfPathSizeAndTime) {
    // MD5 of "/nonexistent/tamborix/source.csv|0|0" begins b078cb40fbb8b9c3.
    EXPECT_EQ(pagedStorageKey("/nonexistent/tamborix/source.csv"), "B078CB40FBB8B9C3");

    TempFolder folder;
    std::string file = (folder.path() / "a.csv").string();
    std::ofstream(file) << "a\n";
    std::string before = pagedStorageKey(file);
    EXPECT_EQ(pagedStorageKey(file), before);
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_NE(pagedStorageKey(file), before);
}

TEST_F(PagedStorageTest, UnchangedSourceReopensWithEveryValue) {
    std::string storeFolder;
    {
        PagedStorage store(base);
        fill(store, 25000, 2);
        store.flush();
        storeFolder = store.getStorageFolder();
        EXPECT_EQ(fs::path(storeFolder).parent_path(), fs::path(base));
        store.close();
        EXPECT_FALSE(store.isOpen());
    }
    PagedStorage reopened(base);
    ASSERT_TRUE(reopened.openExisting(source));
    EXPECT_EQ(reopened.getStorageFolder(), storeFolder);
    EXPECT_TRUE(reopened.hasHeader());
    EXPECT_EQ(reopened.getColumnCount(), 3);
    EXPECT_EQ(reopened.getRow(0), headerRow());
    std::vector<int32_t> original(25000);
    for (int32_t row = 0; row < 25000; ++row) original[row] = row;
    expectRows(reopened, original);
    EXPECT_EQ(reopened.getCellValue(24999, 1).toString(), "24999.50");
    EXPECT_EQ(reopened.getCellValue(24999, 2).toString(), "yes");
    EXPECT_EQ(reopened.getCellValue(24998, 2).toString(), "#NA!");

    reopened.closeAndDelete();
    EXPECT_FALSE(fs::exists(storeFolder));
}

TEST_F(PagedStorageTest, ChangedSourceRebuilds) {
    std::string oldFolder;
    {
        PagedStorage store(base);
        fill(store, 10, 50);
        store.close();
        oldFolder = store.getStorageFolder();
    }
    std::ofstream(source, std::ios::app) << "2,2.50,no\n";
    PagedStorage reopened(base);
    EXPECT_FALSE(reopened.openExisting(source));
    EXPECT_FALSE(reopened.isOpen());

    // A meta file that names another size is refused even in the right folder.
    fs::create_directories(reopened.getStorageFolder());
    fs::copy_file(fs::path(oldFolder) / "meta.bin", fs::path(reopened.getStorageFolder()) / "meta.bin");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(reopened.openExisting(source));
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("[PagedStorage] Cache invalidated: file size changed ("), std::string::npos) << said;
}

TEST_F(PagedStorageTest, CloseKeepsGrownCountsAndEditedHeader) {
    {
        PagedStorage store(base);
        fill(store, 10, 50);
        store.flush();
        store.setCellValue(0, 1, CellValue::fromText("total"));
        store.setCellValue(40000, 4, CellValue::fromText("far"));
        store.close();
    }
    PagedStorage reopened(base);
    ASSERT_TRUE(reopened.openExisting(source));
    EXPECT_EQ(reopened.getRowCount(), 40001);
    EXPECT_EQ(reopened.getColumnCount(), 5);
    EXPECT_EQ(reopened.getCellValue(0, 1), CellValue::fromText("total"));
    EXPECT_EQ(reopened.getCellValue(40000, 4), CellValue::fromText("far"));
}

TEST_F(PagedStorageTest, CreateOverAnOldStoreStartsEmpty) {
    {
        PagedStorage store(base);
        fill(store, 30000, 50);
        store.close();
    }
    PagedStorage store(base);
    store.create(source, 3, 50);
    store.setCellValue(29999, 0, CellValue::fromText("new"));
    EXPECT_TRUE(store.getCellValue(5, 0).isEmpty());
    EXPECT_TRUE(store.getCellValue(15000, 1).isEmpty());
    EXPECT_EQ(store.getCellValue(29999, 0), CellValue::fromText("new"));
    EXPECT_FALSE(fs::exists(fs::path(store.getStorageFolder()) / "meta.bin"));
}

TEST_F(PagedStorageTest, TwoOpenStoresOfOneFileKeepTheirOwnPages) {
    // The same large file opened twice: the second store must not clear or
    // overwrite the pages the first one has written out.
    PagedStorage first(base);
    fill(first, 30000, 1);
    PagedStorage second(base);
    second.create(source, 3, 50);
    EXPECT_NE(second.getStorageFolder(), first.getStorageFolder());
    second.setRow(5, {CellValue::fromText("other")});
    second.close();
    expectRows(first, [] {
        std::vector<int32_t> rows(30000);
        for (int32_t i = 0; i < 30000; ++i) rows[static_cast<size_t>(i)] = i;
        return rows;
    }());

    // Once the first store is closed, its folder is free again and reopens.
    std::string firstFolder = first.getStorageFolder();
    first.close();
    PagedStorage again(base);
    ASSERT_TRUE(again.openExisting(source));
    EXPECT_EQ(again.getStorageFolder(), firstFolder);
    EXPECT_EQ(again.getRow(7), dataRow(7));
}

// A sweep removes the stores nothing holds (closed ones, and leftovers of a
// process that ended: their lock file is free), and the folders a removal
// that ended midway left, and never a store that is open, or a folder being
// removed, in this process or another; folders not named like stores stay.
TEST_F(PagedStorageTest, ASweepRemovesOnlyStoresNoOneHolds) {
    using spreadsheet::storage::paged::sweepUnheldStores;
    using spreadsheet::storage::paged::waitForStoreRemovals;
    PagedStorage held(base);
    fill(held, 30000, 1);  // pages on disk and in memory
    PagedStorage closed(base);
    closed.create((folder.path() / "other.csv").string(), 3, 50);
    closed.setRow(1, dataRow(1));
    closed.close();
    const fs::path leftover = fs::path(base) / "0123456789ABCDEF-2";
    fs::create_directories(leftover);
    std::ofstream(leftover / "page_00000.bin") << "pages";
    const fs::path notAStore = fs::path(base) / "notes";
    fs::create_directories(notAStore);
    // Removals a process that ended left midway: with a free lock file, and
    // without one (it goes last but one).
    const fs::path halfRemoved = fs::path(base) / "removing-1-0-0123456789ABCDEF";
    fs::create_directories(halfRemoved);
    std::ofstream(halfRemoved / ".lock");
    std::ofstream(halfRemoved / "page_00003.bin") << "pages";
    const fs::path emptied = fs::path(base) / "removing-1-1-0123456789ABCDEF-3";
    fs::create_directories(emptied);

    // Another process holding a store, and removing another: its locks are taken there.
    const fs::path elsewhere = fs::path(base) / "FEDCBA9876543210";
    fs::create_directories(elsewhere);
    const fs::path removingElsewhere = fs::path(base) / "removing-2-0-FEDCBA9876543211";
    fs::create_directories(removingElsewhere);
    std::ofstream(removingElsewhere / "page_00000.bin") << "pages";
    // Nothing is allocated after the fork.
    const std::string lockFile = (elsewhere / ".lock").string();
    const std::string removalLockFile = (removingElsewhere / ".lock").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        const int removalFd = ::open(removalLockFile.c_str(), O_RDWR | O_CREAT, 0600);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && removalFd >= 0 && ::flock(removalFd, LOCK_EX) == 0;
        char byte = locked ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);

    EXPECT_EQ(sweepUnheldStores(base), 4);
    waitForStoreRemovals();
    EXPECT_FALSE(fs::exists(closed.getStorageFolder()));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(halfRemoved));
    EXPECT_FALSE(fs::exists(emptied));
    EXPECT_TRUE(fs::exists(notAStore));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(removingElsewhere / "page_00000.bin"));
    ASSERT_TRUE(fs::exists(held.getStorageFolder()));
    expectRows(held, [] {
        std::vector<int32_t> rows(30000);
        for (int32_t i = 0; i < 30000; ++i) rows[static_cast<size_t>(i)] = i;
        return rows;
    }());

    // Once the other process has ended, its store goes too.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(sweepUnheldStores(base), 2);
    waitForStoreRemovals();
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(removingElsewhere));
    EXPECT_TRUE(fs::exists(held.getStorageFolder()));
    // Nothing is left of what was removed: the held store and the other folder alone.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{fs::path(held.getStorageFolder()).filename().string(), "notes"}));
    EXPECT_EQ(sweepUnheldStores(folder.path() / "missing"), 0);
}

// A sweep of another table, as at its load in another process, finds the
// folder of a store being made before the store has locked it, and moves it
// away: the store makes its folder again and opens. Stores made and closed
// over and over meet a sweep running alongside at every step of their start.
TEST_F(PagedStorageTest, AStoreMadeDuringASweepElsewhereOpens) {
    using spreadsheet::storage::paged::sweepUnheldStores;
    std::atomic<bool> done{false};
    std::atomic<int> sweeps{0};
    std::thread sweeper([&] {
        while (!done.load()) sweeps += sweepUnheldStores(base);
    });
    int failures = 0;
    // On a busy machine the sweeper can miss the first few hundred starts:
    // stores go on being made until it has moved at least one folder away.
    for (int i = 0; (i < 300 || (sweeps.load() == 0 && i < 100000)) && failures < 3; ++i) {
        PagedStorage store(base);
        try {
            store.create(source, 3, 1);
            store.setCellValue(1, 0, CellValue::fromInteger(i));
            EXPECT_EQ(store.getCellValue(1, 0), CellValue::fromInteger(i));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "store " << i << ": " << e.what();
            ++failures;
        }
    }
    done = true;
    sweeper.join();
    EXPECT_GT(sweeps.load(), 0);
    sweepUnheldStores(base);
    spreadsheet::storage::paged::waitForStoreRemovals();
    EXPECT_TRUE(fs::is_empty(base));
}

// A store closed and deleted is moved out of the way at once and removed in
// the background; a new store of the same file made meanwhile takes the
// folder's name and keeps its own pages whatever the removal does.
TEST_F(PagedStorageTest, AStoreRemovedInTheBackgroundAndANewOneOfTheFileStayApart) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The removals wait until the new store is written.
    spreadsheet::utils::BackgroundQueue::removals().post([released] { released.wait(); });
    std::string firstFolder;
    {
        PagedStorage first(base);
        fill(first, 30000, 1);
        first.flush();
        firstFolder = first.getStorageFolder();
        first.closeAndDelete();
    }
    EXPECT_FALSE(fs::exists(firstFolder));
    PagedStorage second(base);
    second.create(source, 3, 1);
    EXPECT_EQ(second.getStorageFolder(), firstFolder);
    for (int32_t row = 0; row < 25000; ++row) second.setRow(row, {CellValue::fromText("new " + std::to_string(row))});
    second.flush();
    release.set_value();
    spreadsheet::storage::paged::waitForStoreRemovals();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{fs::path(firstFolder).filename().string()});
    EXPECT_EQ(second.getRowCount(), 25000);
    for (int32_t row : {0, 9999, 10000, 24999})
        EXPECT_EQ(second.getCellValue(row, 0), CellValue::fromText("new " + std::to_string(row))) << row;
    EXPECT_EQ(second.getCellValue(24999, 1), CellValue::empty());
    second.closeAndDelete();
    spreadsheet::storage::paged::waitForStoreRemovals();
    EXPECT_TRUE(fs::is_empty(base));
}

TEST_F(PagedStorageTest, AStoreThatFailsToWriteStillLetsGoOfItsFolder) {
    std::string folder;
    {
        PagedStorage store(base);
        store.create(source, 3, 50);
        store.setCellValue(0, 0, CellValue::fromText("x"));
        folder = store.getStorageFolder();
        // The page file cannot be replaced: closing fails.
        fs::create_directories(fs::path(folder) / "page_00000.bin" / "blocker");
    }
    fs::remove_all(fs::path(folder) / "page_00000.bin");
    PagedStorage next(base);
    next.create(source, 3, 50);
    EXPECT_EQ(next.getStorageFolder(), folder);
}

TEST_F(PagedStorageTest, InsertAndDeleteShiftRowsThroughThePages) {
    PagedStorage store(base);
    fill(store, 30000, 2);
    std::vector<int32_t> original(30000);
    for (int32_t row = 0; row < 30000; ++row) original[row] = row;

    // Across a page boundary, with a cache of two pages.
    store.insertRows(9998, 3);
    original.insert(original.begin() + 9998, 3, -1);
    expectRows(store, original);

    store.deleteRows(19990, 20);
    original.erase(original.begin() + 19990, original.begin() + 20010);
    expectRows(store, original);

    // Deleting past the end removes only the rows that exist.
    store.deleteRows(29970, 100);
    original.resize(29970);
    store.insertRows(29970, 1);
    original.push_back(-1);
    expectRows(store, original);

    std::unique_ptr<PagedStorage> reopened = reopen(store, original);
    // Deleting row 0 of a table with a header row promotes row 1.
    reopened->deleteRows(0, 1);
    EXPECT_EQ(reopened->getRow(0), dataRow(1));
    EXPECT_EQ(messageOf([&] { reopened->insertRows(5, 2147483647); }).rfind("Cannot insert 2147483647 rows", 0), 0u);
}

// Long spans of rows cut by whole pages: the pages inside a span are
// neither read nor written (only the two edge pages are), their files stay
// while the cut is held, and the rows go back as they were, through a
// flush and a reopen too; a held cut let go removes its pages' files. The
// spans: from inside a page to inside another, whole pages, one page's
// inside, and through the table's end.
TEST_F(PagedStorageTest, RowsCutByWholePagesLeaveThosePagesUnreadAndComeBackAsTheyWere) {
    constexpr int32_t kRows = 45000;
    struct Span {
        int32_t first, count;
    };
    for (const Span span : {Span{3, 33333}, Span{10000, 20000}, Span{12345, 500}, Span{25000, 100000}}) {
        SCOPED_TRACE(std::to_string(span.first) + " +" + std::to_string(span.count));
        PagedStorage store(base);
        fill(store, kRows, 2);
        store.flush();
        std::vector<int32_t> original(kRows);
        for (int32_t row = 0; row < kRows; ++row) original[row] = row;
        std::vector<int32_t> after = original;
        after.erase(after.begin() + span.first, after.begin() + std::min(kRows, span.first + span.count));

        const auto before = store.getCacheStats();
        std::unique_ptr<spreadsheet::storage::paged::CutRows> cut = store.cutRows(span.first, span.count);
        ASSERT_TRUE(cut);
        const auto cutStats = store.getCacheStats();
        EXPECT_LE(cutStats.pagesLoaded - before.pagesLoaded, 2);
        EXPECT_LE(cutStats.pagesWritten - before.pagesWritten, 2);
        EXPECT_EQ(cut->rows(), static_cast<int64_t>(original.size() - after.size()));
        const std::vector<fs::path> files = filesOf(store, *cut);
        for (const fs::path& file : files) EXPECT_TRUE(fs::exists(file)) << file;
        expectRows(store, after);

        store.putBackCut(*cut);
        EXPECT_TRUE(cut->pages.empty());
        expectRows(store, original);
        std::unique_ptr<PagedStorage> reopened = reopen(store, original);

        // Cut again and let go: the pages' files go with the cut.
        cut = reopened->cutRows(span.first, span.count);
        const std::vector<fs::path> again = filesOf(*reopened, *cut);
        cut.reset();
        spreadsheet::storage::paged::waitForStoreRemovals();
        for (const fs::path& file : again) EXPECT_FALSE(fs::exists(file)) << file;
        expectRows(*reopened, after);
    }
}

// A cut put back after edits that left the same rows in other pages: a
// delete just before the cut's place, undone into the page after it, so
// that no page starts there any more; and a cut held across a store made
// anew over the same folder, whose pages take the same ids: putting it back
// is refused and letting it go leaves the new store's files.
TEST_F(PagedStorageTest, ACutGoesBackWhereNoPageStartsAndOutlivesNoStore) {
    constexpr int32_t kRows = 45000;
    PagedStorage store(base);
    fill(store, kRows, 2);
    std::vector<int32_t> original(kRows);
    for (int32_t row = 0; row < kRows; ++row) original[row] = row;

    std::unique_ptr<spreadsheet::storage::paged::CutRows> cut = store.cutRows(20000, 10000);
    ASSERT_FALSE(cut->pages.empty());
    // Rows 15000-19999 out of the page before and back at the start of the page after.
    std::vector<std::vector<CellValue>> taken;
    const spreadsheet::storage::paged::RowSpan before{15000, 5000};
    store.deleteRowRuns(std::span(&before, 1), &taken);
    store.insertRowRuns(std::span(&before, 1), taken);
    store.putBackCut(*cut);
    expectRows(store, original);

    cut = store.cutRows(10000, 20000);
    fill(store, kRows, 2);
    EXPECT_EQ(messageOf([&] { store.putBackCut(*cut); }).rfind("The deleted rows cannot be put back", 0), 0u);
    cut.reset();
    expectRows(store, original);
}

// meta.bin bytes: version, counts, header flag, path, [size, time], names,
// then `pages` as they stand (a version 3 file's page directory).
std::string metaFile(uint32_t version, int32_t rows, int32_t columns, uint32_t nameCount,
                     const std::vector<std::string>& names, const std::string& pages = {}) {
    std::string bytes;
    ByteWriter out(bytes);
    out.u32(0x50534D54);
    out.u32(version);
    out.i32(rows);
    out.i32(columns);
    out.u8(1);
    out.text("/elsewhere/source.csv");
    if (version >= 2) {
        out.i64(0);
        out.i64(0);
    }
    out.u32(nameCount);
    for (const auto& name : names) out.text(name);
    return bytes + pages;
}

// A version 3 page directory: the page count (as given, or the pages'),
// the next free id and each page's id and rows.
std::string pageList(int32_t nextId, const std::vector<std::pair<int32_t, int32_t>>& pages, int64_t count = -1) {
    std::string bytes;
    ByteWriter out(bytes);
    out.u32(static_cast<uint32_t>(count < 0 ? static_cast<int64_t>(pages.size()) : count));
    out.i32(nextId);
    for (const auto& [id, rows] : pages) {
        out.i32(id);
        out.i32(rows);
    }
    return bytes;
}

// Readers of one sheet may run at once (a search beside the load's index
// phase): with two pages in memory, every read loads and evicts pages.
TEST_F(PagedStorageTest, ConcurrentReadersSeeEveryValue) {
    PagedStorage store(base);
    fill(store, 50000, 2);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Each reader walks the pages in its own order.
            for (int32_t i = 0; i < 400; ++i) {
                const int32_t row = 1 + (i * 7919 + t * 12347) % 49999;
                if (store.getCellValue(row, 0) != CellValue::fromInteger(row)) ++wrong;
                if (i % 50 == 0 && store.getRow(row) != dataRow(row)) ++wrong;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Page files rewritten by a column emptied and put back (a clear, its undo
// and redo) and by cells written over (a Replace All, its undo and redo),
// with one page in memory, so that every read comes from the files: each
// step reads back exact, and a thread that reads the table all along finds
// each cell as one of the steps left it.
TEST_F(PagedStorageTest, PagesRewrittenByAClearAndAReplaceAllReadBackExactAlsoToAReaderMeanwhile) {
    constexpr int32_t kRows = 35000;
    PagedStorage store(base);
    fill(store, kRows, 1);
    store.flush();
    using Table = std::vector<std::vector<CellValue>>;
    const auto readAll = [&] {
        Table rows;
        for (int32_t row = 1; row < kRows; ++row) rows.push_back(store.getRow(row));
        return rows;
    };
    const Table loaded = readAll();
    Table cleared = loaded, replaced = loaded;
    std::vector<std::pair<CellAddress, CellValue>> replacing, restoring;
    for (int32_t row = 1; row < kRows; ++row) {
        cleared[size_t(row - 1)][1] = CellValue();
        if (row % 3 != 0) continue;
        const CellValue text = CellValue::fromText("R" + std::to_string(row));
        replaced[size_t(row - 1)][0] = text;
        replacing.emplace_back(CellAddress(row, 0), text);
        restoring.emplace_back(CellAddress(row, 0), loaded[size_t(row - 1)][0]);
    }

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string torn;  // the first row read in none of the steps' states
    std::thread reader([&] {
        while (!done.load() && torn.empty()) {
            for (int32_t row = 1; row < kRows && torn.empty(); row += 7) {
                const auto seen = store.getRow(row);
                const size_t i = size_t(row - 1);
                if (seen != loaded[i] && seen != cleared[i] && seen != replaced[i]) torn = "row " + std::to_string(row);
            }
            reads.fetch_add(1);
        }
    });
    while (reads.load() == 0) std::this_thread::yield();

    const auto expectTable = [&](const Table& expected, const char* after) {
        const Table seen = readAll();
        ASSERT_EQ(seen.size(), expected.size()) << after;
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], expected[i]) << after << ", row " << i + 1;
    };
    // The column's records as a clear hands them over, to be put back.
    std::vector<spreadsheet::storage::paged::ColumnRecords> taken;
    const auto clear = [&] {
        taken.clear();
        store.mapColumn(
            1, 1, kRows - 1,
            [] {
                return [](int32_t, std::string_view record, std::string_view& replacement) {
                    if (!spreadsheet::storage::paged::isEmptyCellRecord(record))
                        replacement = spreadsheet::storage::paged::emptyCellRecord();
                };
            },
            false, taken);
    };
    const auto putBack = [&] {
        std::map<int32_t, std::string> records;
        for (const auto& piece : taken)
            for (size_t k = 0; k < piece.size(); ++k) records[piece.rows[k]] = std::string(piece.record(k));
        std::vector<spreadsheet::storage::paged::ColumnRecords> overwritten;
        store.mapColumn(
            1, 1, kRows - 1,
            [&] {
                return [&](int32_t row, std::string_view, std::string_view& replacement) {
                    if (auto found = records.find(row); found != records.end()) replacement = found->second;
                };
            },
            true, overwritten);
    };
    clear();
    expectTable(cleared, "the clear");
    putBack();
    expectTable(loaded, "its undo");
    clear();
    expectTable(cleared, "its redo");
    putBack();
    expectTable(loaded, "its undo again");

    store.setCellValues(replacing);
    expectTable(replaced, "Replace All");
    store.setCellValues(restoring);
    expectTable(loaded, "its undo");
    store.setCellValues(replacing);
    expectTable(replaced, "its redo");

    done = true;
    reader.join();
    EXPECT_EQ(torn, "");
    // What the steps left is what the files hold.
    store.flush();
    store.close();
    ASSERT_TRUE(store.openExisting(source));
    expectTable(replaced, "reopened");
}

TEST_F(PagedStorageTest, DamagedMetaFilesAreRefused) {
    const std::string missing = (folder.path() / "gone.csv").string();
    const fs::path metaPath = fs::path(base) / pagedStorageKey(missing) / "meta.bin";
    fs::create_directories(metaPath.parent_path());
    auto openWith = [&](const std::string& bytes, PagedStorage& store) {
        std::ofstream(metaPath, std::ios::binary | std::ios::trunc) << bytes;
        return store.openExisting(missing);
    };

    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"bad magic", std::string("XXXX\2\0\0\0", 8), "Invalid metadata file"},
        {"version 4", metaFile(4, 1, 1, 0, {}), "Unsupported metadata version"},
        {"pages beyond bytes", metaFile(3, 1, 1, 0, {}, pageList(1, {{0, 1}}, 1000)),
         "Invalid metadata file: bad page count"},
        {"pages cut short", metaFile(3, 1, 1, 0, {}).append(std::string("\1\0\0\0\1\0", 6)),
         "Invalid metadata file: file is cut short"},
        {"pages short of the rows", metaFile(3, 30000, 1, 0, {}, pageList(2, {{0, 10000}, {1, 10000}})),
         "Invalid metadata file: bad page directory"},
        {"a page listed twice", metaFile(3, 20000, 1, 0, {}, pageList(2, {{1, 10000}, {1, 10000}})),
         "Invalid metadata file: bad page directory"},
        {"a page id not below the next", metaFile(3, 20000, 1, 0, {}, pageList(1, {{0, 10000}, {1, 10000}})),
         "Invalid metadata file: bad page directory"},
        {"a page too long", metaFile(3, 20001, 1, 0, {}, pageList(2, {{0, 10001}, {1, 10000}})),
         "Invalid metadata file: bad page directory"},
        {"a page of no rows", metaFile(3, 10000, 1, 0, {}, pageList(2, {{0, 10000}, {1, 0}})),
         "Invalid metadata file: bad page directory"},
        {"negative rows", metaFile(2, -1, 1, 0, {}), "Invalid metadata file: negative row or column count"},
        {"columns beyond the stored ones", metaFile(2, 1, kMaxPageColumns + 1, 0, {}),
         "Invalid metadata file: bad column count " + std::to_string(kMaxPageColumns + 1)},
        {"cut short", metaFile(2, 1, 1, 0, {}).substr(0, 30), "Invalid metadata file: file is cut short"},
        {"name count beyond bytes", metaFile(2, 1, 1, 1000000000, {}), "Invalid metadata file: bad header name count"},
        {"name beyond bytes", metaFile(2, 1, 1, 1, {}) + std::string("\xff\xff\0\0", 4),
         "Invalid metadata file: file is cut short"},
    };
    for (const auto& c : cases) {
        PagedStorage store(base);
        EXPECT_FALSE(openWith(c.bytes, store)) << c.name;
        EXPECT_FALSE(store.isOpen()) << c.name;
        EXPECT_EQ(messageOf([&] { store.readPagedMeta(); }), c.message) << c.name;
    }

    // Version 1 has no size and time; its header names read as texts.
    PagedStorage store(base);
    ASSERT_TRUE(openWith(metaFile(1, 12, 2, 2, {"name", ""}), store));
    EXPECT_EQ(store.getRowCount(), 12);
    EXPECT_EQ(store.getCellValue(0, 0), CellValue::fromText("name"));
    EXPECT_TRUE(store.getCellValue(0, 1).isEmpty());
    EXPECT_TRUE(store.getCellValue(11, 1).isEmpty());
}

TEST_F(PagedStorageTest, AMetaFileWiderThanTheSheetIsRefusedAndWritesStayWithinIt) {
    const std::string missing = (folder.path() / "wide.csv").string();
    const fs::path metaPath = fs::path(base) / pagedStorageKey(missing) / "meta.bin";
    fs::create_directories(metaPath.parent_path());
    fs::copy_file(std::string(TAMBORIX_TEST_DATA_DIR) + "/damaged/meta_2147483647_columns.bin", metaPath);
    PagedStorage store(base);
    EXPECT_FALSE(store.openExisting(missing));
    EXPECT_EQ(messageOf([&] { store.readPagedMeta(); }), "Invalid metadata file: bad column count 2147483647");
    EXPECT_EQ(store.getColumnCount(), 0);

    // A store never takes columns beyond its stored ones, so its meta file always reads back.
    store.create(missing, 5000, 4);
    EXPECT_EQ(store.getColumnCount(), kMaxPageColumns);
    store.setCellValue(0, kMaxPageColumns, CellValue::fromInteger(1));
    store.setRow(1, std::vector<CellValue>(kMaxPageColumns + 100, CellValue::fromInteger(2)));
    EXPECT_EQ(store.getColumnCount(), kMaxPageColumns);
    EXPECT_EQ(store.getCellValue(1, kMaxPageColumns - 1), CellValue::fromInteger(2));
    store.close();
    PagedStorage reopened(base);
    ASSERT_TRUE(reopened.openExisting(missing));
    EXPECT_EQ(reopened.getColumnCount(), kMaxPageColumns);
    EXPECT_EQ(reopened.getCellValue(1, kMaxPageColumns - 1), CellValue::fromInteger(2));
}

// The folders that make up `path` below `top`, from the outermost, that do
// not exist yet: what a test that makes `path` has to remove afterwards.
std::vector<fs::path> missingFolders(const fs::path& top, const fs::path& path) {
    std::vector<fs::path> missing;
    fs::path at = top;
    for (const auto& part : path.lexically_relative(top)) {
        at /= part;
        if (!fs::exists(at)) missing.push_back(at);
    }
    return missing;
}

// A table's store and the index cache go to the user's private folder below
// $TMPDIR, or below /var/tmp (on disk, kept across restarts) without it.
TEST(PagedStorageFolder, DefaultsToThePrivateFolderBelowTmpdirOrVarTmp) {
    const std::string user = "tamborix-" + std::to_string(geteuid());
    TempFolder given;
    for (const bool set : {true, false}) {
        SCOPED_TRACE(set ? "TMPDIR set" : "TMPDIR unset");
        tamborix::test::ScopedTmpdir tmpdir(given.str());
        if (!set) ::unsetenv("TMPDIR");
        const fs::path shared = set ? given.path() : fs::path("/var/tmp");
        const fs::path privateFolder = shared / user;
        // What this test makes below /var/tmp goes with it (the user's own
        // folders there, should they exist, are left as they are).
        std::vector<fs::path> made = missingFolders(shared, privateFolder / "tamborix" / "paged");
        {
            PagedStorage store;
            store.create("/nonexistent/tamborix/source.csv", 1, 4);
            const fs::path expected = privateFolder / "tamborix" / "paged" / "B078CB40FBB8B9C3";
            EXPECT_EQ(fs::path(store.getStorageFolder()), expected);
            EXPECT_TRUE(fs::is_directory(expected));
            store.setCellValue(0, 0, CellValue::fromInteger(1));
            store.flush();
            EXPECT_TRUE(fs::exists(expected / "meta.bin"));
            store.closeAndDelete();
            spreadsheet::storage::paged::waitForStoreRemovals();
            EXPECT_FALSE(fs::exists(expected));
        }
        EXPECT_EQ(spreadsheet::services::cache::defaultIndexCacheRoot(), privateFolder / "tamborix");
        for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
            std::error_code error;
            fs::remove(*folder, error);
            EXPECT_FALSE(error) << *folder << ": " << error.message();
        }
    }
}

// An open store holds its folder with a shared lock, which the system's
// cleaning of old temporary files respects (it takes such folders
// exclusively, or passes over them); the lock goes with the store.
TEST_F(PagedStorageTest, AnOpenStoreHoldsItsFolderWithASharedLock) {
    const auto lockedByOthers = [](const fs::path& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << folder;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        const bool sharable = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        ::close(fd);
        return held && sharable;
    };
    fs::path folder;
    {
        PagedStorage store(base);
        fill(store, 30000, 1);
        folder = store.getStorageFolder();
        EXPECT_TRUE(lockedByOthers(folder));
        store.flush();
        store.close();
        EXPECT_FALSE(lockedByOthers(folder));
        ASSERT_TRUE(store.openExisting(source));
        EXPECT_TRUE(lockedByOthers(folder));
        EXPECT_EQ(store.getRow(20001), dataRow(20001));
    }
    EXPECT_FALSE(lockedByOthers(folder));
}

}  // namespace
