// A scan of a few columns of a paged store decodes only their records: it
// must still hand over exactly what getCellValue answers cell by cell, for
// pages on file in every format version, pages in memory newer than their
// files, the header's names, short rows and cells beyond a page's width;
// also when its texts are handed as views of the page files' bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "storage_paged/temp_folder.h"

namespace {

using namespace spreadsheet::core::types;
using spreadsheet::storage::paged::ColumnCell;
using spreadsheet::storage::paged::kRowsPerPage;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PagedStorage;
using tamborix::test::TempFolder;

using Seen = std::vector<std::tuple<int32_t, size_t, CellValue>>;

constexpr int32_t kColumns = 6;
constexpr int32_t kRows = 45001;  // five pages, the last partial

// Mixed kinds, values keeping the text they were read from, and empty cells.
CellValue cellOf(int32_t row, int32_t col) {
    const auto k = static_cast<uint32_t>(row) * 2654435761u + static_cast<uint32_t>(col) * 40503u;
    if ((k >> 9) % 11 == 0) return CellValue();
    switch (col) {
        case 0: return CellValue::fromInteger(row);
        case 1: return k % 3 ? CellValue::fromNumberText(row + 0.25, " " + std::to_string(row) + ".250")
                             : CellValue::fromNumberFormatted(-(row / 8.0), NumberPrecision::Auto, true, 2);
        case 2:
            if (k % 5 == 0) return CellValue::fromText("");
            if (k % 7 == 1) return CellValue::fromText("{\"tag\": " + std::to_string(k % 9) + "}", true);
            return CellValue::fromText((k % 3 ? "label " : "Ünïcode ") + std::string(k % 40, 'x'));
        case 3:
            switch (k % 3) {
                case 0: return CellValue::fromDateText(Date{2024, 1 + int32_t(k % 12), 3}, " 2024-01-03 ");
                case 1: return CellValue::fromTime(TimeOfDay{int32_t(k % 24), 30, 5});
                default: return CellValue::fromDateTime(DateTime{2023, 7, 1 + int32_t(k % 28), 10, 0, 0});
            }
        case 4:
            switch (k % 4) {
                case 0: return CellValue::fromBooleanText(true, "Yes");
                case 1: return CellValue::error(ErrorType::NA);
                case 2: return CellValue::fromGeoPoint(GeoPoint::fromCoordinates(51.5, -0.1, "here"));
                default: return CellValue::none();
            }
        default: return row > 30000 ? CellValue::fromText("late " + std::to_string(row)) : CellValue();
    }
}

class ColumnScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = (folder.path() / "big.csv").string();
        std::ofstream(source) << "a,b,c,d,e,f\n";
        // Two pages in memory at most, so most pages are on file only.
        store.create(source, kColumns, 2);
        store.setHeader(true);
        store.setRow(0, {CellValue::fromText("a"), CellValue::fromText("b")});  // the header names two columns
        for (int32_t row = 1; row < kRows; ++row) {
            std::vector<CellValue> values;
            // Every ninth row stops early.
            for (int32_t col = 0; col < (row % 9 ? kColumns : 3); ++col) values.push_back(cellOf(row, col));
            store.setRow(row, std::move(values));
        }
        store.flush();
        // Pages 1 and 2 on file in the older formats.
        rewriteInVersion(1, spreadsheet::storage::paged::kPageVersionPlain);
        rewriteInVersion(2, spreadsheet::storage::paged::kPageVersionExact);
        // Pages 0 and 4 edited after their files were written; the second
        // edit widens the store past what the other pages hold.
        for (int32_t row : {5, 9999, 40001}) {
            store.setCellValue(row, 0, CellValue::fromText("edited"));
            store.setCellValue(row, 2, CellValue());
        }
        store.setCellValue(40002, 7, CellValue::fromInteger(77));
        EXPECT_TRUE(store.isRowLoaded(5) && store.isRowLoaded(40001));
        EXPECT_FALSE(store.isRowLoaded(10000) || store.isRowLoaded(20000) || store.isRowLoaded(30000));
    }

    void rewriteInVersion(int32_t id, uint32_t version) {
        ASSERT_FALSE(store.isRowLoaded(id * kRowsPerPage));
        const auto path = store.getPageCache()->pageFilePath(id);
        const Page page = Page::deserialize(spreadsheet::storage::paged::readWholeFile(path));
        spreadsheet::storage::paged::replaceFileContents(path, page.serialize(version));
    }

    TempFolder folder;
    std::string source;
    PagedStorage store{(folder.path() / "stores").string()};
};

TEST_F(ColumnScanTest, GivesWhatCellReadsGive) {
    struct Case {
        const char* name;
        std::vector<int32_t> columns;
        int32_t from, to;
    };
    const Case cases[] = {
        {"one column, every row", {1}, 0, kRows},
        {"texts from the middle of a page", {2}, 15003, 32001},
        {"several columns out of order", {5, 0, 3}, 0, kRows},
        {"a column asked for twice", {4, 4}, 9990, 20010},
        {"columns beyond most pages' width", {7, 6}, 0, kRows},
        {"beyond the store's width, and negative", {9, -1}, 0, kRows},
        {"the header row alone", {0, 2}, 0, 1},
        {"past the last row", {0}, kRows - 5, kRows + 100},
    };
    // Every scan runs before any cell is read, as reads load and evict pages.
    // Each is read three ways: on the pool, on this thread, and a page at a
    // time with texts left in the files' bytes.
    const auto loadedBefore = store.getCacheStats().pagesLoaded;
    std::vector<Seen> scanned, read, paged;
    for (const Case& c : cases) {
        Seen& seen = scanned.emplace_back();
        store.scanColumnCells(c.from, c.to, c.columns,
                              [&](int32_t row, size_t which, const CellValue& value) { seen.emplace_back(row, which, value); });
        Seen& readSeen = read.emplace_back();
        store.readColumnCells(c.from, c.to, c.columns, [&](int32_t row, size_t which, const CellValue& value) {
            readSeen.emplace_back(row, which, value);
        });
        Seen& pagedSeen = paged.emplace_back();
        int32_t next = std::max(c.from, 0);
        store.readColumnPages(c.from, c.to, c.columns,
                              [&](int32_t first, int32_t rows, std::span<const ColumnCell> cells) {
                                  EXPECT_EQ(first, next) << c.name;
                                  next = first + rows;
                                  ASSERT_EQ(cells.size(), static_cast<size_t>(rows) * c.columns.size()) << c.name;
                                  for (size_t k = 0; k < cells.size(); ++k) {
                                      const ColumnCell& cell = cells[k];
                                      const int32_t row = first + static_cast<int32_t>(k / c.columns.size());
                                      if (cell.isText)
                                          pagedSeen.emplace_back(row, k % c.columns.size(), CellValue::fromText(cell.text));
                                      else if (!cell.value.isEmpty())
                                          pagedSeen.emplace_back(row, k % c.columns.size(), cell.value);
                                  }
                              });
    }
    // Pages read from their files for the scans did not enter the cache.
    EXPECT_EQ(store.getCacheStats().pagesLoaded, loadedBefore);
    EXPECT_TRUE(store.isRowLoaded(5) && store.isRowLoaded(40001));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Seen expected;
        for (int32_t row = std::max(c.from, 0); row < std::min(c.to, store.getRowCount()); ++row) {
            for (size_t which = 0; which < c.columns.size(); ++which) {
                CellValue value = store.getCellValue(row, c.columns[which]);
                if (!value.isEmpty()) expected.emplace_back(row, which, std::move(value));
            }
        }
        EXPECT_FALSE(c.columns[0] < kColumns && expected.empty()) << c.name;
        EXPECT_EQ(scanned[i], expected) << c.name;
        EXPECT_EQ(read[i], expected) << c.name;
        EXPECT_EQ(paged[i], expected) << c.name;
    }
}

// A damaged page file is reported, not read as nothing.
TEST_F(ColumnScanTest, ADamagedPageFileRaises) {
    const auto path = store.getPageCache()->pageFilePath(3);
    std::string bytes = spreadsheet::storage::paged::readWholeFile(path);
    bytes.resize(bytes.size() / 2);
    spreadsheet::storage::paged::replaceFileContents(path, bytes);
    EXPECT_THROW(store.scanColumnCells(0, kRows, std::vector<int32_t>{1}, [](int32_t, size_t, const CellValue&) {}),
                 std::exception);
}

}  // namespace
