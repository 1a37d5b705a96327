/*
 * Exercises an adapter that puts a paged store and an optional sheet behind one set of cell calls.
 * The fixture gives each test its own folder and builds stores in the cache folder the adapter
 * searches, so a store reaches the adapter either by open() from disk or by attach() as a live
 * object. The tests then follow reads, which prefer a filled sheet cell over the store, and
 * writes, which go to both. They also pin down the refusals when no store is open, the preloading
 * of pages, the counted flush and the deletion of the store.
 */
#include "spreadsheet/storage/paged/sheet_adapter.h"

#include <fstream>

#include <gtest/gtest.h>

#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"
#include "support/messages.h"

namespace {

using namespace spreadsheet::core::types;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::paged::PagedStorage;
using spreadsheet::storage::paged::SheetPagedAdapter;
using tamborix::test::messageOf;
using tamborix::test::TempFolder;

class SheetAdapter : public ::testing::Test {
protected:
    // Declared first because the initialisers of the two paths below call folder.path(). Members
    // are destroyed in reverse order, so the adapter and the store it owns are gone before the
    // folder is.
    TempFolder folder;
    std::string source = (folder.path() / "table.csv").string();
    std::string cache = (folder.path() / "cache").string();
    SheetPagedAdapter adapter;

    void SetUp() override {
        std::ofstream(source) << "id,name\n1,a\n";
        // Must be the folder filledStore() writes to, or open(source) would not find the store
        // left there.
        adapter.cacheFolder = cache;
    }

    // An open store of a header row and `rows` - 1 data rows (id, "r<id>").
    std::unique_ptr<PagedStorage> filledStore(int32_t rows) {
        auto store = std::make_unique<PagedStorage>(cache);
        store->create(source, 2, 50);
        store->setHeader(true);
        store->setRow(0, {CellValue::fromText("id"), CellValue::fromText("name")});
        // The header counts as a row: filledStore(5) holds ids 1 to 4 in rows 1 to 4 and reports
        // five rows.
        for (int32_t row = 1; row < rows; ++row)
            store->setRow(row, {CellValue::fromInteger(row), CellValue::fromText("r" + std::to_string(row))});
        return store;
    }
};

TEST_F(SheetAdapter, WithoutAStoreReadsAreEmptyAndWritesRaise) {
    // Never flushed: there is no store for the file to open.
    EXPECT_FALSE(adapter.open(source));
    EXPECT_FALSE(adapter.isActive());
    EXPECT_EQ(adapter.getLoadProgress(), 0.0f);
    // The path is kept although open() returned false, so it does not show that a store is there;
    // isActive() does.
    EXPECT_EQ(adapter.getSourcePath(), source);
    EXPECT_TRUE(adapter.getCellValue(0, 0).isEmpty());
    EXPECT_FALSE(adapter.hasValue(CellAddress(0, 0)));
    EXPECT_TRUE(adapter.getRow(0).empty());
    EXPECT_EQ(adapter.getRowCount(), 0);

    // A write with nowhere to go is refused, not dropped.
    EXPECT_EQ(messageOf([&] { adapter.setCellValue(0, 0, CellValue::fromInteger(1)); }),
              "Cannot set a cell: no paged storage is open");
    EXPECT_EQ(messageOf([&] { adapter.setRow(0, {CellValue::fromInteger(1)}); }),
              "Cannot set a row: no paged storage is open");
    // The sheet holds 5 at (0, 0), so the copy below has something to move and fails for lack of a
    // store alone.
    Sheet sheet("S");
    adapter.attachSheet(&sheet);
    ASSERT_TRUE(sheet.setCellValue(CellAddress(0, 0), CellValue::fromInteger(5)).isOk());
    EXPECT_EQ(messageOf([&] { adapter.copySheetToStorage(CellRange(CellAddress(0, 0), CellAddress(1, 1))); }),
              "Cannot copy sheet cells: no paged storage is open");
    // The sheet alone does not make the adapter readable.
    EXPECT_TRUE(adapter.getCellValue(0, 0).isEmpty());
}

TEST_F(SheetAdapter, OpensAFlushedStoreAndPreloadsAroundReadRows) {
    {
        auto store = filledStore(30000);
        // The store is closed and, at the end of this block, destroyed before the adapter opens
        // the same files.
        store->close();
    }
    ASSERT_TRUE(adapter.open(source));
    EXPECT_TRUE(adapter.isActive());
    EXPECT_EQ(adapter.getLoadProgress(), 1.0f);
    EXPECT_EQ(adapter.getRowCount(), 30000);
    EXPECT_EQ(adapter.getColumnCount(), 2);
    EXPECT_TRUE(adapter.hasHeader());
    // Opening reads no page in, though progress is already 1 and the row count known; pages come
    // with the first reads.
    EXPECT_EQ(adapter.getLoadedPageCount(), 0u);

    adapter.preloadAround(20);  // rows 0 to 70: page 0
    EXPECT_TRUE(adapter.isRowLoaded(0));
    EXPECT_FALSE(adapter.isRowLoaded(20000));
    EXPECT_EQ(adapter.getCellValue(25000, 1), CellValue::fromText("r25000"));  // preloads rows 24,950 to 25,050
    // With 10,000 rows to a page, rows 24,950 to 25,050 all lie in page 2, which ends at row
    // 29999. Page 1, holding row 10000, is not touched.
    EXPECT_TRUE(adapter.isRowLoaded(29999));
    EXPECT_FALSE(adapter.isRowLoaded(10000));

    // The end row is exclusive: rows 1, 2 and 3 of column 0.
    EXPECT_EQ(adapter.getColumnValues(0, 1, 4).size(), 3u);
    // Takes start row, start column, end row, end column, with both ends exclusive: rows 1 and 2,
    // columns 0 and 1. So range[1][1] is row 2, column 1.
    auto range = adapter.getRange(1, 0, 3, 2);
    ASSERT_EQ(range.size(), 2u);
    EXPECT_EQ(range[1][1], CellValue::fromText("r2"));
}

TEST_F(SheetAdapter, MirrorsWithAnAttachedSheet) {
    adapter.attach(filledStore(5), source);
    EXPECT_TRUE(adapter.isActive());
    // The mode is 1 with a store alone and becomes 2 once a sheet is attached as well.
    EXPECT_EQ(adapter.getMode(), 1);

    Sheet sheet("S");
    adapter.attachSheet(&sheet);
    EXPECT_EQ(adapter.getMode(), 2);
    // Attaching sizes the sheet to the store's five rows and two columns, even though the data
    // rows stay empty in it.
    EXPECT_EQ(sheet.getRowCount(), 5u);
    EXPECT_EQ(sheet.getColumnCount(), 2u);
    EXPECT_TRUE(sheet.hasHeaderRow());
    EXPECT_EQ(sheet.getCellValue(CellAddress(0, 1)), CellValue::fromText("name"));
    EXPECT_TRUE(sheet.getCellValue(CellAddress(1, 0)).isEmpty());  // only the header is copied

    // A value in the sheet hides the store's; an empty sheet cell falls through.
    ASSERT_TRUE(sheet.setCellValue(CellAddress(2, 1), CellValue::fromText("sheet")).isOk());
    EXPECT_EQ(adapter.getCellValue(2, 1), CellValue::fromText("sheet"));
    EXPECT_EQ(adapter.getCellValue(3, 1), CellValue::fromText("r3"));

    // Writes go to both.
    adapter.setCellValueAt(CellAddress(4, 0), CellValue::fromInteger(40));
    EXPECT_EQ(sheet.getCellValue(CellAddress(4, 0)).asNumber(), 40.0);
    EXPECT_EQ(adapter.getPagedStorage()->getCellValue(4, 0).asNumber(), 40.0);

    // Copies between the two, each within its bounds.
    adapter.copyRowsToSheet(-5, 3);
    EXPECT_EQ(sheet.getCellValue(CellAddress(1, 1)), CellValue::fromText("r1"));
    EXPECT_EQ(sheet.getCellValue(CellAddress(2, 1)), CellValue::fromText("r2"));
    EXPECT_TRUE(sheet.getCellValue(CellAddress(3, 1)).isEmpty());
    ASSERT_TRUE(sheet.setCellValue(CellAddress(1, 0), CellValue::fromInteger(100)).isOk());
    ASSERT_TRUE(sheet.setCellValue(CellAddress(3, 0), CellValue::fromInteger(300)).isOk());
    // Unlike the row copy, a CellRange includes its last cell: rows 1 and 2 go to the store, and
    // the 300 in row 3 stays in the sheet only.
    adapter.copySheetToStorage(CellRange(CellAddress(1, 0), CellAddress(2, 1)));
    EXPECT_EQ(adapter.getPagedStorage()->getCellValue(1, 0).asNumber(), 100.0);
    EXPECT_EQ(adapter.getPagedStorage()->getCellValue(3, 0).asNumber(), 3.0);  // outside the range

    EXPECT_EQ(messageOf([&] { adapter.setCellValue(-1, 0, CellValue::fromInteger(1)); }),
              "Invalid cell position (-1, 0)");
}

TEST_F(SheetAdapter, FlushesAfterTheSetNumberOfCellWrites) {
    adapter.autoFlushInterval = 3;
    adapter.attach(filledStore(2), source);
    // Writes out the rows of the fill first, so that the page counts below measure only what the
    // adapter's own writes cause.
    adapter.flush();
    const int64_t written = adapter.getCacheStats().pagesWritten;

    // Row writes count but never flush by themselves.
    for (int i = 0; i < 3; ++i) adapter.setRow(1, {CellValue::fromInteger(i)});
    EXPECT_EQ(adapter.getCacheStats().pagesWritten, written);
    adapter.setCellValue(1, 1, CellValue::fromInteger(7));  // the fourth write reaches the interval
    EXPECT_EQ(adapter.getCacheStats().pagesWritten, written + 1);
    adapter.setCellValue(1, 1, CellValue::fromInteger(8));
    adapter.setCellValue(1, 1, CellValue::fromInteger(9));
    EXPECT_EQ(adapter.getCacheStats().pagesWritten, written + 1);  // the count started again
    // The third write since the flush, after 8 and 9, so the interval is reached again. All writes
    // hit one page, hence one more page written each time.
    adapter.setCellValue(1, 1, CellValue::fromInteger(10));
    EXPECT_EQ(adapter.getCacheStats().pagesWritten, written + 2);
}

TEST_F(SheetAdapter, ClearDeletesTheStoreAndDeactivates) {
    adapter.attach(filledStore(3), source);
    adapter.flush();
    // Copied out now, since after clear() there is no store left to ask.
    const std::string storeFolder = adapter.getPagedStorage()->getStorageFolder();
    // Shows the file was there, so that its absence after clear() means it was deleted.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(storeFolder) / "meta.bin"));
    adapter.clear();
    EXPECT_FALSE(adapter.isActive());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(storeFolder) / "meta.bin"));
    EXPECT_TRUE(adapter.getCellValue(1, 0).isEmpty());
    EXPECT_EQ(messageOf([&] { adapter.setCellValue(1, 0, CellValue::fromInteger(1)); }),
              "Cannot set a cell: no paged storage is open");

    // This store was constructed but neither created nor opened, and attach() refuses it at once
    // instead of leaving it to fail on a later read or write.
    EXPECT_EQ(messageOf([&] { adapter.attach(std::make_unique<PagedStorage>(cache), source); }),
              "Cannot attach a paged store that is not open");
}

}  // namespace
