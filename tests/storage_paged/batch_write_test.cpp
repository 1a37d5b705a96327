// Cells written many at a time: a page file changed in place must hold the
// bytes the page read, changed cell by cell and written whole would give, and
// a batch over many pages must leave the store as the same writes one by one.

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/page_cache.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::TimeOfDay;
using spreadsheet::storage::paged::CellPatch;
using spreadsheet::storage::paged::CellWrite;
using spreadsheet::storage::paged::kPageVersionCompact;
using spreadsheet::storage::paged::kPageVersionExact;
using spreadsheet::storage::paged::kPageVersionIndexed;
using spreadsheet::storage::paged::kPageVersionPlain;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PageCache;
using spreadsheet::storage::paged::readWholeFile;
using tamborix::test::TempFolder;

constexpr int32_t kPage = 10000;

// Three rows of every kind of record; row 1 is stored narrower than the page.
Page mixedPage() {
    Page page = Page::create(4, 4);
    page.setRow(0, {CellValue::fromText("PDX"), CellValue::fromNumberText(7, "007"), CellValue::fromBooleanText(true, "yes"),
                    CellValue::fromDate(Date{2024, 2, 29})});
    page.setRow(1, {CellValue::fromText("x"), CellValue()});
    page.setRow(2, {CellValue::fromTimeText(TimeOfDay{8, 0, 0}, " 08:00:00 "), CellValue::fromText("héllo\n\"q\""),
                    CellValue::fromNumberFormatted(1.5), CellValue::fromText("PDX")});
    return page;
}

struct Edit {
    int32_t row;
    int32_t col;
    CellValue value;
};

// Files of version 2, written before the compact version, are patched in their own version.
class PagePatch : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PagePatch, GivesTheBytesOfTheWholePageWrittenAgain) {
    const uint32_t version = GetParam();
    const std::string bytes = mixedPage().serialize(version);
    const std::vector<std::vector<Edit>> cases = {
        {{0, 0, CellValue::fromText("PDQ")}},
        // Longer, shorter and emptied records, out of order, first and last cells.
        {{2, 3, CellValue::fromText("a much longer text than before")},
         {0, 1, CellValue::fromNumberText(8, "0008")},
         {0, 0, CellValue()},
         {1, 1, CellValue::fromDate(Date{2000, 1, 1})}},
        // One cell twice: the last value stays, the second sees the first.
        {{2, 1, CellValue::fromText("one")}, {2, 1, CellValue::fromText("two")}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        Page expected = mixedPage();
        std::vector<CellValue> expectedBefore;
        for (const Edit& edit : cases[c]) {
            expectedBefore.push_back(expected.getCell(edit.row, edit.col));
            expected.setCell(edit.row, edit.col, edit.value);
        }
        std::vector<CellValue> before(cases[c].size());
        std::vector<CellPatch> patches;
        for (size_t i = 0; i < cases[c].size(); ++i)
            patches.push_back({cases[c][i].row, cases[c][i].col, &cases[c][i].value, &before[i]});
        std::string patched;
        ASSERT_TRUE(Page::patchCells(bytes, patches, patched));
        EXPECT_EQ(patched, expected.serialize(version));
        EXPECT_EQ(before, expectedBefore);

        // Reading the same cells in place answers as the page does.
        std::vector<CellValue> read(cases[c].size());
        for (size_t i = 0; i < patches.size(); ++i) patches[i].before = &read[i];
        ASSERT_TRUE(Page::readCells(bytes, patches));
        const Page original = mixedPage();
        for (size_t i = 0; i < patches.size(); ++i)
            EXPECT_EQ(read[i], original.getCell(patches[i].localRow, patches[i].col));
    }
}

TEST_P(PagePatch, DeclinesWhatItCannotChangeInPlace) {
    const CellValue value = CellValue::fromText("v");
    CellValue before;
    std::string out;
    const std::string bytes = mixedPage().serialize(GetParam());
    // Beyond row 1's two stored cells, beyond the page's rows.
    for (auto [row, col] : {std::pair{1, 3}, std::pair{3, 0}}) {
        const CellPatch patch{row, col, &value, &before};
        EXPECT_FALSE(Page::patchCells(bytes, {&patch, 1}, out)) << row << "," << col;
        before = CellValue::fromText("stale");
        EXPECT_TRUE(Page::readCells(bytes, {&patch, 1}));
        EXPECT_EQ(before, CellValue());
    }
    const CellPatch patch{0, 0, &value, &before};
    EXPECT_FALSE(Page::patchCells(mixedPage().serialize(kPageVersionPlain), {&patch, 1}, out));
    EXPECT_FALSE(Page::readCells(mixedPage().serialize(kPageVersionPlain), {&patch, 1}));
    std::string cut = bytes.substr(0, bytes.size() - 3);
    EXPECT_FALSE(Page::patchCells(cut, {&patch, 1}, out));
}

INSTANTIATE_TEST_SUITE_P(CompactOrExact, PagePatch,
                         ::testing::Values(kPageVersionIndexed, kPageVersionCompact, kPageVersionExact));

// Files rewritten by a batch (shorter and longer than before): the same
// bytes as writing the cells one at a time.
TEST(PageCacheBatch, WritesLikeOneCellAtATimeAndReadsBackFromTheFiles) {
    TempFolder batchFolder;
    TempFolder singleFolder;
    const auto fill = [](PageCache& cache) {
        for (int32_t row = 0; row < 6 * kPage; row += 997)
            cache.setRow(row, {CellValue::fromText("r" + std::to_string(row)), CellValue::fromNumberText(row, std::to_string(row))});
        cache.flushAll();
        cache.setCell(4 * kPage + 1, 0, CellValue::fromText("dirty in memory"));
    };
    // Pages in memory (dirty and clean), on disk only, a narrow row, a page
    // not yet made and a cell written twice.
    // The writes point at their values, kept here.
    std::deque<CellValue> values;
    std::vector<CellWrite> writes;
    const auto write = [&](int32_t row, int32_t col, CellValue value) {
        values.push_back(std::move(value));
        writes.push_back({row, col, &values.back()});
    };
    for (int32_t row = 0; row < 6 * kPage; row += 997 * 3) write(row, 0, CellValue::fromText("PDQ"));
    write(5 * kPage + 3, 1, CellValue::fromNumberText(1, "01"));
    write(8 * kPage + 1, 2, CellValue::fromText("new page"));
    write(997, 1, CellValue::fromText("first"));
    write(997, 1, CellValue::fromText("second"));

    std::vector<CellValue> expectedBefore;
    {
        PageCache single(singleFolder.path(), 2, 2);
        fill(single);
        for (const CellWrite& write : writes) {
            expectedBefore.push_back(single.getCell(write.row, write.col));
            single.setCell(write.row, write.col, *write.value);
        }
        single.flushAll();
    }
    PageCache batch(batchFolder.path(), 2, 2);
    fill(batch);
    ASSERT_TRUE(batch.isRowLoaded(4 * kPage));
    const size_t inMemory = batch.getLoadedPageCount();
    EXPECT_EQ(batch.setCells(writes), expectedBefore);
    // The same batch, the values written over not asked for.
    TempFolder quietFolder;
    PageCache quiet(quietFolder.path(), 2, 2);
    fill(quiet);
    quiet.setCells(writes, false);
    quiet.flushAll();
    EXPECT_EQ(batch.getRowCount(), 8 * kPage + 2);
    // No page came into memory for the batch.
    EXPECT_EQ(batch.getLoadedPageCount(), inMemory);
    batch.flushAll();

    // Every page file, read again, holds what the one-by-one writes left.
    PageCache reread(batchFolder.path(), 2, 2);
    PageCache expected(singleFolder.path(), 2, 2);
    // Read back many at a time, from memory and from files, stored or not.
    write(4 * kPage + 1, 0, CellValue());
    write(3 * kPage + 2, 1, CellValue());
    write(9 * kPage, 0, CellValue());
    reread.getPage(5);
    std::vector<CellValue> stored;
    for (const CellWrite& write : writes) stored.push_back(expected.getCell(write.row, write.col));
    EXPECT_EQ(reread.getCells(writes), stored);
    ASSERT_EQ(reread.scanPages(), expected.scanPages());
    for (int32_t id : expected.scanPages()) {
        SCOPED_TRACE(id);
        EXPECT_EQ(readWholeFile(reread.pageFilePath(id)), readWholeFile(expected.pageFilePath(id)));
        EXPECT_EQ(readWholeFile(quiet.pageFilePath(id)), readWholeFile(expected.pageFilePath(id)));
    }
}

}  // namespace
