#include "spreadsheet/storage/paged/page_cache.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "storage_paged/temp_folder.h"
#include "support/messages.h"

namespace {

using spreadsheet::core::types::CellValue;
using spreadsheet::storage::paged::CellWrite;
using spreadsheet::storage::paged::ColumnPageEdit;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PageCache;
using tamborix::test::messageOf;
using tamborix::test::TempFolder;

constexpr int32_t kPage = 10000;

CellValue valueOf(int32_t row, int32_t col) { return CellValue::fromNumberText(row + col * 0.5, std::to_string(row)); }

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PageCache, EvictionAndFlushKeepEveryEdit) {
    TempFolder folder;
    {
        PageCache cache(folder.path(), 3, 2);
        // Ten pages through a cache of three, then edits to pages long evicted.
        for (int32_t page = 0; page < 10; ++page) {
            cache.setRow(page * kPage, {valueOf(page * kPage, 0), valueOf(page * kPage, 1)});
            cache.setCell(page * kPage + 9999, 1, valueOf(page * kPage + 9999, 1));
        }
        for (int32_t page = 0; page < 10; page += 3) cache.setCell(page * kPage + 5, 0, CellValue::fromText("edited"));
        EXPECT_LE(cache.getLoadedPageCount(), 3u);
        EXPECT_EQ(cache.getRowCount(), 9 * kPage + 10000);

        for (int32_t page = 0; page < 10; ++page) {
            SCOPED_TRACE(page);
            EXPECT_EQ(cache.getCell(page * kPage, 1), valueOf(page * kPage, 1));
            EXPECT_EQ(cache.getCell(page * kPage + 9999, 1), valueOf(page * kPage + 9999, 1));
            EXPECT_EQ(cache.getCell(page * kPage + 5, 0).isText(), page % 3 == 0);
        }
        cache.flushAll();
        auto stats = cache.getStats();
        EXPECT_GE(stats.evictions, 7);
        EXPECT_GE(stats.pagesLoaded, 7);
    }
    // A new cache over the same folder sees everything written.
    PageCache reopened(folder.path(), 2, 2);
    EXPECT_EQ(reopened.scanPages(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (int32_t page = 0; page < 10; ++page) {
        EXPECT_EQ(reopened.getCell(page * kPage + 9999, 1), valueOf(page * kPage + 9999, 1));
        EXPECT_EQ(reopened.getCell(page * kPage + 5, 0).isText(), page % 3 == 0);
    }
}

TEST(PageCache, LeastRecentlyUsedPageLeavesFirst) {
    TempFolder folder;
    PageCache cache(folder.path(), 3, 1);
    for (int32_t page = 0; page < 3; ++page) cache.setCell(page * kPage, 0, valueOf(page, 0));
    cache.getCell(0, 0);  // page 0 is now the most recent; page 1 the oldest
    cache.setCell(3 * kPage, 0, valueOf(3, 0));
    EXPECT_TRUE(cache.isRowLoaded(0));
    EXPECT_FALSE(cache.isRowLoaded(kPage));
    EXPECT_TRUE(cache.isRowLoaded(2 * kPage));
    EXPECT_EQ(cache.getStats().evictions, 1);
    EXPECT_EQ(cache.getStats().pagesWritten, 1);

    // Shrinking the limit writes what it evicts.
    cache.setMaxPages(1);
    EXPECT_EQ(cache.getLoadedPageCount(), 1u);
    EXPECT_TRUE(cache.isRowLoaded(3 * kPage));
    EXPECT_EQ(cache.getStats().pagesWritten, 3);
    EXPECT_EQ(cache.getCell(2 * kPage, 0), valueOf(2, 0));
}

TEST(PageCache, MissingPagesAndScans) {
    TempFolder folder;
    PageCache cache(folder.path(), 50, 1);
    EXPECT_TRUE(cache.getCell(25000, 0).isEmpty());
    EXPECT_EQ(cache.getStats().misses, 1);
    EXPECT_EQ(cache.getLoadedPageCount(), 0u);

    cache.setCell(25000, 3, valueOf(1, 1));
    EXPECT_EQ(cache.getRowCount(), 25001);
    EXPECT_EQ(cache.getColumnCount(), 1);
    cache.setRow(25001, std::vector<CellValue>(8, valueOf(2, 2)));
    EXPECT_EQ(cache.getColumnCount(), 8);

    cache.setCell(123456 * kPage, 0, valueOf(3, 3));
    cache.flushAll();
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "page_00002.bin"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "page_123456.bin"));

    PageCache other(folder.path(), 50, 1);
    writeFile(folder.path() / "page_abc.bin", "x");
    writeFile(folder.path() / "page_00001.bin", spreadsheet::storage::paged::Page::create(1, 1).serialize());
    other.setCell(7 * kPage, 0, valueOf(4, 4));
    EXPECT_EQ(other.scanPages(), (std::vector<int32_t>{1, 2, 7, 123456}));
    EXPECT_EQ(other.getCell(123456 * kPage, 0), valueOf(3, 3));

    // Preloading reads each page of the range once and nothing for an empty range.
    PageCache preload(folder.path(), 50, 1);
    preload.preloadRows(0, 0);
    EXPECT_EQ(preload.getStats().pagesLoaded, 0);
    preload.preloadRows(9999, 20001);
    EXPECT_EQ(preload.getStats().pagesLoaded, 2);  // pages 1 and 2; page 0 has no file
}

TEST(PageCache, ClearDropsUnsavedChangesAndFiles) {
    TempFolder folder;
    PageCache cache(folder.path(), 2, 1);
    for (int32_t page = 0; page < 4; ++page) cache.setCell(page * kPage, 0, valueOf(page, 0));
    cache.clear();
    EXPECT_EQ(cache.getLoadedPageCount(), 0u);
    EXPECT_EQ(cache.getRowCount(), 0);
    EXPECT_TRUE(cache.scanPages().empty());
    EXPECT_TRUE(cache.getCell(0, 0).isEmpty());
    EXPECT_TRUE(cache.getCell(3 * kPage, 0).isEmpty());
}

TEST(PageCache, DamagedPageFileReachesTheCaller) {
    TempFolder folder;
    PageCache cache(folder.path(), 4, 1);
    cache.setCell(0, 0, valueOf(0, 0));
    writeFile(folder.path() / "page_00001.bin", std::string("EGAP\x02\0\0\0", 8));
    EXPECT_EQ(messageOf([&] { cache.getCell(kPage, 0); }), "Invalid page format: file is cut short");
    EXPECT_EQ(cache.getCell(0, 0), valueOf(0, 0));
    EXPECT_EQ(cache.getLoadedPageCount(), 1u);
}

// A read of a few cells takes them from the pages' files and leaves the pages
// out of memory; damage reaches the caller; a scan of many cells of a page
// reads the page; a page in memory answers itself, edits unsaved included.
TEST(PageCache, OneCellReadsLeavePagesInTheirFiles) {
    TempFolder folder;
    {
        PageCache written(folder.path(), 4, 3);
        for (int32_t page = 0; page < 3; ++page)
            for (int32_t row : {0, 1, 31, 32, 5000, 9999})
                written.setRow(page * kPage + row, {valueOf(page * kPage + row, 0), CellValue(),
                                                    CellValue::fromText("t" + std::to_string(row))});
        written.flushAll();
    }
    PageCache cache(folder.path(), 4, 3);
    PageCache whole(folder.path(), 4, 3);
    struct Case {
        int32_t row;
        int32_t col;
    };
    const Case cases[] = {{0, 0},        {1, 2},     {32, 0},        {5000, 2}, {kPage + 9999, 0},
                          {2 * kPage + 31, 2}, {kPage + 2, 0}, {kPage + 1, 1},  {kPage + 1, 7}, {2 * kPage + 9999, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
        EXPECT_EQ(cache.readOneCell(c.row, c.col), whole.getCell(c.row, c.col));
        EXPECT_FALSE(cache.isRowLoaded(c.row));
    }
    EXPECT_EQ(cache.getStats().pagesLoaded, 0);

    // The same cell read again and again is no scan.
    for (int k = 0; k < 200; ++k) EXPECT_EQ(cache.readOneCell(5000, 0), valueOf(5000, 0));
    EXPECT_FALSE(cache.isRowLoaded(5000));
    // A damaged file reaches the caller as a page read would give it. (Before
    // any page is read in order: the pages after it are then read ahead.)
    writeFile(folder.path() / "page_00002.bin", std::string("EGAP\x02\0\0\0", 8));
    EXPECT_EQ(messageOf([&] { cache.readOneCell(2 * kPage, 0); }), "Invalid page format: file is cut short");
    // Many cells of one page read one after another: the page is read.
    for (int32_t row = 100; row < 200; ++row) EXPECT_TRUE(cache.readOneCell(row, 0).isEmpty());
    EXPECT_TRUE(cache.isRowLoaded(0));
    EXPECT_EQ(cache.getStats().pagesLoaded, 1);

    // A page in memory with an edit not yet in its file answers with the edit.
    cache.setCell(kPage + 31, 0, CellValue::fromText("edited"));
    EXPECT_EQ(cache.readOneCell(kPage + 31, 0), CellValue::fromText("edited"));
}

// A page file removed behind the cache's back (a cleaner of temporary files,
// another program): the page's cells are lost, not empty. However the page
// came to have its file, a read of it by one cell, by a batch or by the page
// raises naming the file, and so does a write into it, which makes no file;
// a page that never had a file still reads as empty.
TEST(PageCache, APageWhoseFileIsGoneRaisesWhereAPageNeverWrittenReadsEmpty) {
    const auto outOfMemory = [](PageCache& cache) {
        while (cache.getLoadedPageCount() > 0) cache.evictOldest();
    };
    const CellValue value = CellValue::fromText("kept");
    // Each gives page 1 a file, in which row kPage holds `value`.
    struct Case {
        const char* name;
        std::function<void(PageCache&)> make;
    };
    const Case cases[] = {
        {"written as it left memory",
         [&](PageCache& cache) {
             cache.setCell(kPage, 0, value);
             outOfMemory(cache);
         }},
        {"written by a batch of cells",
         [&](PageCache& cache) {
             const CellWrite write{kPage, 0, &value};
             cache.setCells(std::span(&write, 1));
         }},
        // A full page in its file split by a row put in: the second piece is
        // a new page, written to a file of its own.
        {"split off by a row put in",
         [&](PageCache& cache) {
             cache.setCell(kPage - 1, 0, value);
             outOfMemory(cache);
             cache.insertRowsHolding(0, 1, std::vector<std::vector<CellValue>>{{CellValue::fromText("new")}});
         }},
        {"a column written over every row",
         [&](PageCache& cache) {
             cache.setRowCount(2 * kPage);
             const int32_t cols[] = {0};
             std::vector<ColumnPageEdit> edits = {{1, 0, 1, {}, {}}};
             cache.mapColumns(
                 cols, edits,
                 [&](size_t, size_t) -> Page::ColumnChange {
                     return [&, record = std::string()](int32_t, std::string_view, std::string_view& replacement) mutable {
                         record.clear();
                         spreadsheet::storage::paged::appendCellRecord(record, value);
                         replacement = record;
                     };
                 },
                 true, [](const std::function<void()>& build) { build(); });
         }},
        {"found in the folder of a store reopened",
         [&](PageCache& cache) {
             Page page = Page::create(1, 1);
             page.setCell(0, 0, value);
             writeFile(cache.pageFilePath(1), page.serialize());
             cache.noteFilesInFolder();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        PageCache cache(folder.path(), 4, 1);
        c.make(cache);
        outOfMemory(cache);
        // Rows past the pages written: the pages of these have no file.
        cache.setRowCount(5 * kPage);
        const spreadsheet::storage::paged::PageSlot slot = cache.getDirectory().locate(kPage);
        ASSERT_EQ(slot.id, 1);
        ASSERT_EQ(cache.readOneCell(kPage, 0), value);
        const std::string file = cache.pageFilePath(1).string();
        ASSERT_TRUE(std::filesystem::remove(file));

        const std::string missing = "Page file " + file + " is missing: the rows it held cannot be read";
        const int32_t other = slot.first != kPage ? static_cast<int32_t>(slot.first) : kPage + 1;
        const CellWrite read{kPage, 0, nullptr};
        EXPECT_EQ(messageOf([&] { cache.readOneCell(kPage, 0); }), missing);
        EXPECT_EQ(messageOf([&] { cache.getCell(other, 0); }), missing);
        EXPECT_EQ(messageOf([&] { cache.getCells(std::span(&read, 1)); }), missing);
        const int32_t ids[] = {1};
        EXPECT_EQ(messageOf([&] { cache.visitPagesParallel(ids, [](int32_t, const Page&) {}); }), missing);
        const CellWrite write{other, 0, &value};
        EXPECT_EQ(messageOf([&] { cache.setCells(std::span(&write, 1)); }), missing);
        EXPECT_EQ(messageOf([&] { cache.setCell(other, 0, value); }), missing);
        EXPECT_FALSE(std::filesystem::exists(file));

        const int32_t blank = 4 * kPage + 7;
        const CellWrite blankRead{blank, 0, nullptr};
        EXPECT_TRUE(cache.readOneCell(blank, 0).isEmpty());
        EXPECT_TRUE(cache.getCell(blank, 0).isEmpty());
        EXPECT_TRUE(cache.getCells(std::span(&blankRead, 1)).at(0).isEmpty());
    }
}

}  // namespace
