// Memory reuse of a streaming write through the page cache: rows stored in
// bulk, page bytes written into a reused buffer.

#include <gtest/gtest.h>

#include "spreadsheet/storage/paged/paged_storage.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::types::CellValue;
using spreadsheet::storage::paged::kPageVersionCompact;
using spreadsheet::storage::paged::kPageVersionExact;
using spreadsheet::storage::paged::kPageVersionPlain;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PagedStorage;
using tamborix::test::TempFolder;

// The row counts and checked rows below rest on this being the number of rows a store page holds.
constexpr int32_t kPage = 10000;

// Row 7 gives the number 7 made from the text "7", and the text "r7", so a row read from the wrong
// place shows.
std::vector<CellValue> rowOf(int32_t row) {
    return {CellValue::fromNumberText(row, std::to_string(row)), CellValue::fromText("r" + std::to_string(row))};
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
    // Row 10005 has three cells where the stores were created with two columns, so the column
    // count must grow to 3.
    rows.push_back({CellValue(), CellValue(), CellValue::fromText("wide")});
    single.setRow(kPage + 5, rows.back());
    // Comes last because this call may move the cells out of the vector, while the row-by-row
    // store still needs rows.back() above.
    bulk.setRowsMoved(0, rows);

    EXPECT_EQ(bulk.getRowCount(), single.getRowCount());
    EXPECT_EQ(bulk.getColumnCount(), 3);
    EXPECT_EQ(bulk.getCacheStats().hits, single.getCacheStats().hits);
    EXPECT_EQ(bulk.getCacheStats().misses, single.getCacheStats().misses);
    for (int32_t row : {0, 1, 9999, 10000, 10004, 10005}) EXPECT_EQ(bulk.getRow(row), single.getRow(row)) << row;
}

TEST(PagedRowReuse, BytesWrittenIntoAReusedBufferMatchEveryVersion) {
    Page page = Page::create(3, 2);
    // Row 1 is never set and row 2 gets one cell for two columns, so each version also has to
    // write gaps.
    page.setRow(0, rowOf(0));
    page.setRow(2, {CellValue::fromBoolean(true)});
    // Filled beforehand so that leftovers show: the comparison covers length as well as content,
    // and each later version starts from the previous one's bytes.
    std::string buffer(100000, 'x');
    for (uint32_t version : {kPageVersionPlain, kPageVersionExact, kPageVersionCompact}) {
        page.serializeInto(buffer, version);
        EXPECT_EQ(buffer, page.serialize(version)) << version;
    }
}

}  // namespace
