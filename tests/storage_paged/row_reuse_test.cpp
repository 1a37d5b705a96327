// Memory reuse of a streaming write through the page cache: rows of evicted
// pages handed back for reuse, rows stored in bulk, page bytes written into a
// reused buffer.

#include <gtest/gtest.h>

#include "spreadsheet/storage/paged/page_cache.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::types::CellValue;
using spreadsheet::storage::paged::kPageVersionExact;
using spreadsheet::storage::paged::kPageVersionPlain;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PageCache;
using spreadsheet::storage::paged::PagedStorage;
using tamborix::test::TempFolder;

constexpr int32_t kPage = 10000;

std::vector<CellValue> rowOf(int32_t row) {
    return {CellValue::fromNumberText(row, std::to_string(row)), CellValue::fromText("r" + std::to_string(row))};
}

TEST(PagedRowReuse, EvictedRowsAreReusedWithoutTouchingStoredPages) {
    TempFolder folder;
    PageCache cache(folder.path(), 2, 2);
    cache.setRowRecycling(true);
    for (int32_t row = 0; row < 4 * kPage; ++row) cache.setRow(row, rowOf(row));

    // Rows that hold memory already are left alone.
    std::vector<std::vector<CellValue>> rows(3);
    rows[1].reserve(7);
    const CellValue* own = rows[1].data();
    cache.reuseEvictedRows(rows);
    EXPECT_GT(rows[0].capacity(), 0u);
    EXPECT_GT(rows[2].capacity(), 0u);
    EXPECT_EQ(rows[1].data(), own);
    // Writing into a reused row changes no page, in memory or on disk.
    for (auto& row : rows) row.assign(2, CellValue::fromText("scribble"));
    for (int32_t row : {0, 9999, 10000, 25000, 39999}) {
        EXPECT_EQ(cache.getCell(row, 0), rowOf(row)[0]) << row;
        EXPECT_EQ(cache.getCell(row, 1), rowOf(row)[1]) << row;
    }

    // Off: nothing is kept or handed out.
    cache.setRowRecycling(false);
    for (int32_t row = 4 * kPage; row < 6 * kPage; ++row) cache.setRow(row, rowOf(row));
    std::vector<std::vector<CellValue>> none(2);
    cache.reuseEvictedRows(none);
    EXPECT_EQ(none[0].capacity(), 0u);
    EXPECT_EQ(none[1].capacity(), 0u);
}

TEST(PagedRowReuse, RowsStoredInBulkMatchRowByRow) {
    TempFolder one;
    TempFolder two;
    PagedStorage bulk(one.path().string());
    PagedStorage single(two.path().string());
    for (PagedStorage* store : {&bulk, &single}) {
        store->create("source.csv", 2, 2);
        store->setHeader(true);
    }
    // Crosses a page boundary and starts at the header row.
    std::vector<std::vector<CellValue>> rows;
    for (int32_t row = 0; row < kPage + 5; ++row) {
        rows.push_back(rowOf(row));
        single.setRow(row, rowOf(row));
    }
    rows.push_back({CellValue(), CellValue(), CellValue::fromText("wide")});
    single.setRow(kPage + 5, rows.back());
    bulk.setRowsMoved(0, rows);

    EXPECT_EQ(bulk.getRowCount(), single.getRowCount());
    EXPECT_EQ(bulk.getColumnCount(), 3);
    EXPECT_EQ(bulk.getCacheStats().hits, single.getCacheStats().hits);
    EXPECT_EQ(bulk.getCacheStats().misses, single.getCacheStats().misses);
    for (int32_t row : {0, 1, 9999, 10000, 10004, 10005}) EXPECT_EQ(bulk.getRow(row), single.getRow(row)) << row;
}

TEST(PagedRowReuse, BytesWrittenIntoAReusedBufferMatchBothVersions) {
    Page page = Page::create(3, 2);
    page.setRow(0, rowOf(0));
    page.setRow(2, {CellValue::fromBoolean(true)});
    std::string buffer(100000, 'x');
    for (uint32_t version : {kPageVersionPlain, kPageVersionExact}) {
        page.serializeInto(buffer, version);
        EXPECT_EQ(buffer, page.serialize(version)) << version;
    }
}

}  // namespace
