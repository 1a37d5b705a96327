// Pages read in order are read ahead on worker threads; what a reader sees
// must be exactly what reading each page when asked would give.

#include <fstream>

#include <gtest/gtest.h>

#include "spreadsheet/storage/paged/page_cache.h"
#include "storage_paged/temp_folder.h"
#include "support/messages.h"

namespace {

using spreadsheet::core::types::CellValue;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PageCache;
using tamborix::test::messageOf;
using tamborix::test::TempFolder;

constexpr int32_t kPage = 10000;
constexpr int32_t kPages = 8;

// Pages of different shapes, so that memory reused from one page for the
// next must not show through: page p has rows of p % 4 cells (every fifth
// row left empty), and fewer rows the higher p is; one text is too long to
// be kept inline.
int32_t rowsOf(int32_t page) { return kPage - page * 1000; }
int32_t widthOf(int32_t page) { return page % 4; }
CellValue valueAt(int32_t page, int32_t row, int32_t col) {
    if (col == 1) return CellValue::fromText(row % 7 == 0 ? "a text longer than fifteen bytes" : "t" + std::to_string(row));
    if (col == 2) return CellValue::fromBoolean((row + page) % 2 == 0);
    return CellValue::fromNumberText(page * kPage + row, std::to_string(page * kPage + row));
}

void writePages(const std::filesystem::path& folder) {
    PageCache writer(folder, 3, 0);
    for (int32_t page = 0; page < kPages; ++page) {
        for (int32_t row = 0; row < rowsOf(page); ++row) {
            std::vector<CellValue> values;
            if (row % 5 != 0)
                for (int32_t col = 0; col < widthOf(page); ++col) values.push_back(valueAt(page, row, col));
            writer.setRow(page * kPage + row, std::move(values));
        }
    }
    writer.flushAll();
}

// Every cell of pages [0, count), read in order.
void expectPagesInOrder(PageCache& cache, int32_t count) {
    for (int32_t page = 0; page < count; ++page) {
        SCOPED_TRACE(page);
        Page* read = cache.getPage(page);
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->rowCount, rowsOf(page));
        ASSERT_EQ(read->rows.size(), static_cast<size_t>(rowsOf(page)));
        EXPECT_FALSE(read->dirty);
        for (int32_t row = 0; row < rowsOf(page); ++row) {
            const auto& cells = read->rows[static_cast<size_t>(row)];
            ASSERT_EQ(cells.size(), row % 5 == 0 ? 0u : static_cast<size_t>(widthOf(page))) << row;
            for (int32_t col = 0; col < static_cast<int32_t>(cells.size()); ++col)
                ASSERT_EQ(cells[static_cast<size_t>(col)], valueAt(page, row, col)) << row << "," << col;
        }
    }
}

TEST(PageCacheReadAhead, ScansInOrderSeeEveryPageAsWrittenAndCountAsBefore) {
    TempFolder folder;
    writePages(folder.path());
    PageCache cache(folder.path(), 2, 3);
    for (int pass = 0; pass < 2; ++pass) expectPagesInOrder(cache, kPages);
    auto stats = cache.getStats();
    EXPECT_EQ(stats.pagesLoaded, 2 * kPages);
    EXPECT_EQ(stats.misses, 2 * kPages);
    EXPECT_EQ(stats.evictions, 2 * kPages - 2);
    EXPECT_EQ(stats.pagesWritten, 0);
    EXPECT_EQ(cache.getLoadedPageCount(), 2u);
}

TEST(PageCacheReadAhead, EditsAndClearWinOverPagesReadAhead) {
    TempFolder folder;
    writePages(folder.path());
    PageCache cache(folder.path(), 2, 3);
    // Pages 0-2 in order start reading 3 and 4 ahead.
    expectPagesInOrder(cache, 3);
    cache.setCell(4 * kPage + 1, 0, CellValue::fromText("edited"));
    EXPECT_EQ(cache.getCell(3 * kPage + 1, 0), valueAt(3, 1, 0));
    cache.getCell(5 * kPage + 1, 0);  // page 4 is evicted, and written
    EXPECT_EQ(cache.getCell(4 * kPage + 1, 0), CellValue::fromText("edited"));

    expectPagesInOrder(cache, 3);
    cache.clear();
    EXPECT_EQ(cache.getCell(3 * kPage + 1, 0), CellValue::empty());
    EXPECT_EQ(cache.getPage(4), nullptr);
    EXPECT_TRUE(cache.scanPages().empty());
}

TEST(PageCacheReadAhead, DamagedOrMissingPageAheadIsFoundWhenAskedFor) {
    TempFolder folder;
    writePages(folder.path());
    PageCache cache(folder.path(), 2, 3);
    std::ofstream(cache.pageFilePath(3), std::ios::binary) << "EGAP";
    std::filesystem::remove(cache.pageFilePath(4));

    expectPagesInOrder(cache, 3);
    EXPECT_EQ(messageOf([&] { cache.getCell(3 * kPage, 0); }), "Unsupported page format version: 0");
    EXPECT_EQ(cache.getPage(4), nullptr);
    EXPECT_EQ(cache.getCell(5 * kPage + 1, 0), valueAt(5, 1, 0));
    EXPECT_EQ(cache.getStats().pagesLoaded, 4);
}

}  // namespace
