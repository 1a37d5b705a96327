// Cells written many at a time: a page file changed in place must hold the
// bytes the page read, changed cell by cell and written whole would give, and
// a batch over many pages must leave the store as the same writes one by one.

#include <deque>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string_view>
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
using spreadsheet::storage::paged::ColumnPageEdit;
using spreadsheet::storage::paged::ColumnRecords;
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

// Several columns rewritten together: each page's file is read and written
// once for all of them, and every page and record handed back is what the
// same values written cell by cell give. Page 0 has rows stored narrower
// than the columns (with every row asked for, its file's records cannot be
// copied through for the last column: the page's values take over midway),
// page 1 is stored wide and the last column changes nothing on it, page 2 is
// in memory, changed.
TEST(PageCacheColumns, SeveralColumnsAtOnceWriteEachPageOnceAsCellByCell) {
    static constexpr int32_t kColumns = 4;
    const auto made = [](const std::filesystem::path& folder) {
        {
            PageCache cache(folder, 2, kColumns);
            for (int32_t row = 0; row < 3 * kPage; ++row) {
                std::vector<CellValue> values = {CellValue::fromText("a" + std::to_string(row % 50)),
                                                 CellValue::fromNumberText(row % 9, std::to_string(row % 9))};
                if (row >= kPage || row % 3 == 0) {
                    values.push_back(CellValue::fromText("c"));
                    values.push_back(CellValue::fromNumberText(row % 5, std::to_string(row % 5)));
                }
                cache.setRow(row, std::move(values));
            }
            cache.flushAll();
        }
        auto cache = std::make_unique<PageCache>(folder, 2, kColumns);
        cache->setCell(2 * kPage + 5, 1, CellValue::fromText("in memory"));
        return cache;
    };
    const CellValue written = CellValue::fromText("W");
    const int32_t cols[] = {1, 3};
    // Column 1 emptied where it holds something other than 0; column 3
    // written over where it holds no 0 (every row asked for), and on page 1
    // left alone.
    const auto wanted = [&](int32_t page, size_t column, const CellValue& before) -> std::optional<CellValue> {
        if (column == 0) {
            if (before.isEmpty() || before == CellValue::fromNumberText(0, "0")) return std::nullopt;
            return CellValue();
        }
        if (page == 1 || before == CellValue::fromNumberText(0, "0")) return std::nullopt;
        return written;
    };

    for (const bool everyRow : {false, true}) {
        SCOPED_TRACE(everyRow ? "every row" : "stored cells");
        TempFolder modelFolder;
        TempFolder columnsFolder;
        std::unique_ptr<PageCache> model = made(modelFolder.path());
        // The records each column hands back, by table row, as the model had them.
        std::vector<std::vector<std::pair<int32_t, CellValue>>> expectedTaken(2);
        for (size_t c = 0; c < (everyRow ? 2u : 1u); ++c) {
            for (int32_t row = 0; row < 3 * kPage; ++row) {
                const CellValue before = model->getCell(row, cols[c]);
                if (!everyRow && before.isEmpty()) continue;
                const std::optional<CellValue> after = wanted(row / kPage, c, before);
                if (!after) continue;
                expectedTaken[c].emplace_back(row, before);
                model->setCell(row, cols[c], *after);
            }
        }

        std::unique_ptr<PageCache> columns = made(columnsFolder.path());
        const int64_t writtenBefore = columns->getStats().pagesWritten;
        std::vector<ColumnPageEdit> edits = {{0, 0, kPage, {}, {}}, {1, 0, kPage, {}, {}}, {2, 0, kPage, {}, {}}};
        columns->mapColumns(
            cols, edits,
            [&](size_t edit, size_t column) -> Page::ColumnChange {
                // Without every row the last column is left alone.
                if (column == 1 && !everyRow) return {};
                const auto page = static_cast<int32_t>(edit);
                return [&wanted, page, column, record = std::string()](int32_t, std::string_view old,
                                                                     std::string_view& replacement) mutable {
                    spreadsheet::storage::paged::ByteReader in(old, "cut short");
                    const std::optional<CellValue> after =
                        wanted(page, column, spreadsheet::storage::paged::readCellRecord(in));
                    if (!after) return;
                    record.clear();
                    spreadsheet::storage::paged::appendCellRecord(record, *after);
                    replacement = record;
                };
            },
            everyRow);
        // Each page written to its file once for both columns.
        EXPECT_EQ(columns->getStats().pagesWritten - writtenBefore, 3);
        for (size_t c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            std::vector<std::pair<int32_t, CellValue>> taken;
            for (size_t i = 0; i < edits.size(); ++i) {
                ASSERT_EQ(edits[i].taken.size(), 2u);
                const ColumnRecords& records = edits[i].taken[c];
                for (size_t k = 0; k < records.size(); ++k) {
                    spreadsheet::storage::paged::ByteReader in(records.record(k), "cut short");
                    taken.emplace_back(static_cast<int32_t>(i) * kPage + records.rows[k],
                                       spreadsheet::storage::paged::readCellRecord(in));
                }
            }
            EXPECT_EQ(taken, expectedTaken[c]);
        }
        // Read again from the files.
        columns.reset();
        PageCache reread(columnsFolder.path(), 2, kColumns);
        for (int32_t row = 0; row < 3 * kPage; ++row)
            for (int32_t col = 0; col < kColumns; ++col)
                ASSERT_EQ(reread.getCell(row, col), model->getCell(row, col)) << "row " << row << ", column " << col;
    }
}

// Pages made from their files while others use the cache (mapColumns's
// aside): each new file takes its page's place there, and until the change
// ends readers read the old files, whether they bring a page in or read a
// few cells of it; a page a reader brought in meanwhile gives way to the
// new one. A write to a page file after that lands on the change: the
// records handed back are the cells the change replaced.
TEST(PageCacheColumns, PagesMadeAsideTakeTheirPlacesWhileReadersReadTheOldFiles) {
    constexpr int32_t kColumns = 2;
    const auto text = [](int32_t row) { return CellValue::fromText("t" + std::to_string(row % 7)); };
    TempFolder folder;
    {
        PageCache cache(folder.path(), 4, kColumns);
        for (int32_t row = 0; row < 3 * kPage; ++row)
            cache.setRow(row, {text(row), CellValue::fromNumberText(row % 5, std::to_string(row % 5))});
        cache.flushAll();
    }
    PageCache cache(folder.path(), 4, kColumns);
    ASSERT_EQ(cache.getLoadedPageCount(), 0u);
    // Row kPage + 1 of page 1 is written "t3" once the pages are made.
    constexpr int32_t kWrittenAfter = kPage + 1;
    // Rows of pages 1 and 2 that hold "t3".
    constexpr int32_t kT3InPage1 = kPage + (3 - kPage % 7 + 7) % 7;
    constexpr int32_t kT3InPage2 = 2 * kPage + (3 - 2 * kPage % 7 + 7) % 7;
    const CellValue target = CellValue::fromText("t3");
    const CellValue replaced = CellValue::fromText("X");
    std::string targetRecord;
    spreadsheet::storage::paged::appendCellRecord(targetRecord, target);
    std::string replacedRecord;
    spreadsheet::storage::paged::appendCellRecord(replacedRecord, replaced);

    const int32_t cols[] = {0};
    std::vector<ColumnPageEdit> edits = {{0, 0, kPage, {}, {}}, {1, 0, kPage, {}, {}}, {2, 0, kPage, {}, {}}};
    bool madeAside = false;
    cache.mapColumns(
        cols, edits,
        [&](size_t, size_t) -> Page::ColumnChange {
            return [&](int32_t, std::string_view record, std::string_view& replacement) {
                if (record == targetRecord) replacement = replacedRecord;
            };
        },
        false,
        [&](const std::function<void()>& build) {
            build();
            madeAside = true;
            // The new files are in their places already...
            PageCache byName(folder.path(), 1, kColumns);
            EXPECT_EQ(byName.getCell(3, 0), replaced);
            EXPECT_EQ(byName.getCell(kT3InPage2, 0), replaced);
            // ...and readers read the old ones: a page brought in, a few
            // cells of a page, a page's bytes.
            EXPECT_EQ(cache.getCell(3, 0), target);
            const CellWrite reads[] = {{kT3InPage2, 0, nullptr}, {kT3InPage2 + 7, 0, nullptr}};
            const std::vector<CellValue> values = cache.getCells(reads);
            EXPECT_EQ(values, (std::vector<CellValue>{target, target}));
            Page page;
            std::string bytes;
            ASSERT_TRUE(cache.readPageFile(1, page, bytes));
            EXPECT_EQ(page.getCell(kT3InPage1 - kPage, 0), target);
            // Another change writes page 1's file.
            const CellWrite write{kWrittenAfter, 0, &target};
            cache.setCells(std::span(&write, 1));
        });
    ASSERT_TRUE(madeAside);

    // Every "t3" replaced but the one written after, and the records
    // handed back are the cells replaced.
    const auto expected = [&](int32_t row) {
        if (row == kWrittenAfter) return target;
        return row % 7 == 3 ? replaced : text(row);
    };
    std::vector<int32_t> taken;
    for (size_t i = 0; i < edits.size(); ++i) {
        ASSERT_EQ(edits[i].taken.size(), 1u);
        const ColumnRecords& records = edits[i].taken[0];
        for (size_t k = 0; k < records.size(); ++k) {
            EXPECT_EQ(records.record(k), targetRecord);
            taken.push_back(static_cast<int32_t>(i) * kPage + records.rows[k]);
        }
    }
    std::vector<int32_t> expectedTaken;
    for (int32_t row = 0; row < 3 * kPage; ++row)
        if (row % 7 == 3) expectedTaken.push_back(row);
    EXPECT_EQ(taken, expectedTaken);
    for (int32_t row = 0; row < 3 * kPage; ++row) ASSERT_EQ(cache.getCell(row, 0), expected(row)) << "row " << row;
    // The files hold the same.
    PageCache reread(folder.path(), 1, kColumns);
    for (int32_t row = 0; row < 3 * kPage; ++row) {
        ASSERT_EQ(reread.getCell(row, 0), expected(row)) << "row " << row;
        ASSERT_EQ(reread.getCell(row, 1), CellValue::fromNumberText(row % 5, std::to_string(row % 5))) << "row " << row;
    }
}

}  // namespace

// Pages held in memory as their files hold them, when a change of a column
// makes them from their files beside readers: readers meanwhile read them
// as they were without reading them again, and afterwards the
// kPagesKeptReady used last hold the change in memory, not read again
// either; the others are let go and read from their new files.
TEST(PageCacheColumns, PagesHeldAreReadAsTheyWereMeanwhileAndTheLastUsedKeptReady) {
    constexpr int32_t kPages = static_cast<int32_t>(PageCache::kPagesKeptReady) + 2;
    constexpr int32_t kColumns = 2;
    const auto text = [](int32_t row) { return CellValue::fromText("t" + std::to_string(row % 7)); };
    const auto number = [](int32_t row) { return CellValue::fromNumberText(row % 5, std::to_string(row % 5)); };
    TempFolder folder;
    {
        PageCache cache(folder.path(), 4, kColumns);
        for (int32_t row = 0; row < kPages * kPage; ++row) cache.setRow(row, {text(row), number(row)});
        cache.flushAll();
    }
    PageCache cache(folder.path(), kPages + 4, kColumns);
    // Every page read once, page 0 first: pages 0 and 1 are the least recently used.
    for (int32_t page = 0; page < kPages; ++page) ASSERT_EQ(cache.getCell(page * kPage, 0), text(page * kPage));
    ASSERT_EQ(cache.getLoadedPageCount(), static_cast<size_t>(kPages));
    const int64_t loadedBefore = cache.getStats().pagesLoaded;

    const CellValue replaced = CellValue::fromText("X");
    std::string replacedRecord;
    spreadsheet::storage::paged::appendCellRecord(replacedRecord, replaced);
    const int32_t cols[] = {0};
    std::vector<ColumnPageEdit> edits;
    for (int32_t page = 0; page < kPages; ++page) edits.push_back({page, 0, kPage, {}, {}});
    bool madeAside = false;
    cache.mapColumns(
        cols, edits,
        [&](size_t, size_t) -> Page::ColumnChange {
            return [&](int32_t, std::string_view, std::string_view& replacement) { replacement = replacedRecord; };
        },
        false,
        [&](const std::function<void()>& build) {
            build();
            madeAside = true;
            // The new files are beside the old ones: readers read the table as it was.
            for (int32_t page = 0; page < kPages; ++page) {
                EXPECT_EQ(cache.getCell(page * kPage + 3, 0), text(page * kPage + 3)) << "page " << page;
                EXPECT_EQ(cache.getCell(page * kPage + 4, 1), number(page * kPage + 4)) << "page " << page;
            }
            EXPECT_EQ(cache.getStats().pagesLoaded, loadedBefore);
        });
    ASSERT_TRUE(madeAside);
    // (The change's own reads of the files count as loads.)
    const int64_t loadedAfter = cache.getStats().pagesLoaded;

    // The pages used last hold the change without being read again.
    for (int32_t row = 2 * kPage; row < kPages * kPage; ++row) {
        ASSERT_EQ(cache.getCell(row, 0), replaced) << "row " << row;
        ASSERT_EQ(cache.getCell(row, 1), number(row)) << "row " << row;
    }
    EXPECT_EQ(cache.getStats().pagesLoaded, loadedAfter);
    // The two used before them are read from their new files.
    for (int32_t row = 0; row < 2 * kPage; ++row) ASSERT_EQ(cache.getCell(row, 0), replaced) << "row " << row;
    EXPECT_EQ(cache.getStats().pagesLoaded, loadedAfter + 2);
    // What memory holds is what the files hold: nothing is left to write.
    const int64_t writtenBefore = cache.getStats().pagesWritten;
    cache.flushAll();
    EXPECT_EQ(cache.getStats().pagesWritten, writtenBefore);
    PageCache reread(folder.path(), 1, kColumns);
    for (int32_t row = 0; row < kPages * kPage; ++row) {
        ASSERT_EQ(reread.getCell(row, 0), replaced) << "row " << row;
        ASSERT_EQ(reread.getCell(row, 1), number(row)) << "row " << row;
    }
}
