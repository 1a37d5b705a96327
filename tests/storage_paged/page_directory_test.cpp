// Rows in and out of a paged table anywhere: the pages they fall in grow,
// split and empty, and every way of reading the table (row by row, a page at
// a time from memory or from the files, a column scan, a batch of cells)
// answers what a reference kept in memory holds, also after the store is
// written and opened again.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/page_directory.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "storage_paged/temp_folder.h"

namespace {

using namespace spreadsheet::core::types;
using spreadsheet::storage::paged::CellPatch;
using spreadsheet::storage::paged::kRowsPerPage;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PageDirectory;
using spreadsheet::storage::paged::PagedStorage;
using spreadsheet::storage::paged::readWholeFile;
using spreadsheet::storage::paged::RowSpan;
using tamborix::test::TempFolder;

namespace fs = std::filesystem;

// The cells of original row n: rows of one, two or three cells, every
// eleventh row empty.
std::vector<CellValue> originalRow(int32_t n) {
    if (n % 11 == 5) return {};
    std::vector<CellValue> cells{CellValue::fromInteger(n), CellValue::fromText("t" + std::to_string(n % 97))};
    if (n % 3 == 0) cells.push_back(CellValue::fromNumberText(n * 0.5, std::to_string(n) + "e-1"));
    if (n % 7 == 0) cells.resize(1);
    return cells;
}

// A row of the reference: the original row it holds, or -1 for a row
// inserted since; `written`, when set, was written into its third cell.
struct ReferenceRow {
    int32_t original = -1;
    CellValue written;
    CellValue cell(int32_t col) const {
        if (col == 2 && !written.isEmpty()) return written;
        if (original < 0) return CellValue();
        const auto cells = originalRow(original);
        return static_cast<size_t>(col) < cells.size() ? cells[static_cast<size_t>(col)] : CellValue();
    }
};

class PageDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = (folder.path() / "long.csv").string();
        std::ofstream(source) << "a,b,c\n";
        base = (folder.path() / "stores").string();
    }

    void fill(PagedStorage& store, int32_t rows) {
        store.create(source, 3, 2);
        for (int32_t row = 0; row < rows; ++row) store.setRow(row, originalRow(row));
        reference.assign(static_cast<size_t>(rows), ReferenceRow{});
        for (int32_t row = 0; row < rows; ++row) reference[static_cast<size_t>(row)].original = row;
    }

    void insert(PagedStorage& store, int32_t at, int32_t count) {
        store.insertRows(at, count);
        const auto place = std::min<size_t>(static_cast<size_t>(at), reference.size());
        reference.insert(reference.begin() + static_cast<std::ptrdiff_t>(place), static_cast<size_t>(count), ReferenceRow{});
    }

    void erase(PagedStorage& store, int32_t at, int32_t count) {
        store.deleteRows(at, count);
        const auto first = reference.begin() + at;
        reference.erase(first, first + std::min<std::ptrdiff_t>(count, reference.end() - first));
    }

    // Every read of the store against the reference; the first row out of
    // place as "row r" ("" when none).
    std::string compare(PagedStorage& store) {
        const auto rows = static_cast<int32_t>(reference.size());
        if (store.getRowCount() != rows) return "row count " + std::to_string(store.getRowCount());
        for (int32_t row = 0; row < rows; ++row) {
            const std::vector<CellValue> cells = store.getRow(row);
            for (int32_t col = 0; col < 3; ++col)
                if (cells.at(static_cast<size_t>(col)) != reference[static_cast<size_t>(row)].cell(col))
                    return "getRow " + std::to_string(row);
        }
        // A page at a time: from memory or decoded from its file.
        std::string wrong;
        auto visitRow = [&](const char* how, int32_t row, std::span<const CellValue> cells) {
            for (int32_t col = 0; col < 3 && wrong.empty(); ++col) {
                const CellValue got = static_cast<size_t>(col) < cells.size() ? cells[static_cast<size_t>(col)] : CellValue();
                if (got != reference[static_cast<size_t>(row)].cell(col)) wrong = std::string(how) + " " + std::to_string(row);
            }
        };
        int32_t next = 0;
        store.scanRowCells(0, rows, [&](int32_t row, std::span<const CellValue> cells) {
            if (row != next++ && wrong.empty()) wrong = "scanRowCells skipped to " + std::to_string(row);
            visitRow("scanRowCells", row, cells);
        });
        if (!wrong.empty()) return wrong;
        if (next != rows) return "scanRowCells ended at " + std::to_string(next);
        // One column, its non-empty cells, as search and filter read it.
        std::map<int32_t, CellValue> column;
        const std::vector<int32_t> second{1};
        store.scanColumnCells(0, rows, second, [&](int32_t row, size_t, const CellValue& value) { column[row] = value; });
        std::map<int32_t, CellValue> expected;
        for (int32_t row = 0; row < rows; ++row)
            if (!reference[static_cast<size_t>(row)].cell(1).isEmpty()) expected[row] = reference[static_cast<size_t>(row)].cell(1);
        if (column != expected) return "scanColumnCells";
        // Whole pages side by side (a page holding nothing is passed over).
        std::vector<std::vector<CellValue>> visited(reference.size());
        store.visitRowsParallel(0, rows, [&](int32_t first, int32_t, std::span<const std::vector<CellValue>> held) {
            for (size_t k = 0; k < held.size(); ++k) visited[static_cast<size_t>(first) + k] = held[k];
        });
        for (int32_t row = 0; row < rows && wrong.empty(); ++row)
            visitRow("visitRowsParallel", row, visited[static_cast<size_t>(row)]);
        return wrong;
    }

    // Each page file belongs to a listed page and holds no more rows than a page may.
    std::string checkFiles(PagedStorage& store) {
        const PageDirectory& pages = store.getPageCache()->getDirectory();
        std::set<int32_t> listed;
        for (const auto& [id, rows] : pages.entries()) listed.insert(id);
        for (const auto& entry : fs::directory_iterator(store.getStorageFolder())) {
            const std::string name = entry.path().filename().string();
            // A file the store replaced waits beside it under another name
            // until a background thread removes it: only page files count.
            if (!name.starts_with("page_") || !name.ends_with(".bin")) continue;
            const Page page = Page::deserialize(readWholeFile(entry.path()));
            if (!listed.contains(page.pageId)) return name + " is no listed page's";
            if (page.rowCount > kRowsPerPage) return name + " holds " + std::to_string(page.rowCount) + " rows";
        }
        return "";
    }

    // A table of 45,000 rows whose pages 0 and 3 are in memory (the cache
    // holds two) and the others on disk, and runs of rows over every kind of page.
    std::vector<RowSpan> fillForRuns(PagedStorage& store) {
        fill(store, 45000);
        store.flush();
        (void)store.getRow(30001);
        (void)store.getRow(3);
        return {
            {2, 3},          {7, 1},      // page 0, in memory: two stretches
            {9998, 4},                    // from page 0 into page 1, on disk
            {15000, 1},      {15002, 2},  // page 1 again
            {20000, 10000},               // page 2 whole, on disk
            {30000, 10000},               // page 3 whole, in memory
            {40000, 5000},                // the last page to the table's end
        };
    }

    TempFolder folder;
    std::string source;
    std::string base;
    std::vector<ReferenceRow> reference;
};

TEST_F(PageDirectoryTest, RowsInAndOutAnywhereReadAsTheReferenceAndSurviveReopening) {
    PagedStorage store(base);
    fill(store, 30000);
    struct Step {
        const char* name;
        bool insertRows;
        bool fromEnd;  // `at` counted back from the row count
        int32_t at;
        int32_t count;
    };
    const Step steps[] = {
        {"insert at the start", true, false, 0, 2},
        {"delete at the start", false, false, 0, 3},
        {"insert in the middle", true, false, 15000, 5},
        {"delete across a page boundary", false, false, 9990, 30},
        {"insert after the last row", true, true, 0, 4},
        {"delete the last rows", false, true, 6, 6},
        {"insert past the last row", true, false, 40000, 3},
        {"many rows at once", true, false, 12345, 25000},
        {"delete more rows than remain", false, true, 2, 10},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int32_t at = step.fromEnd ? static_cast<int32_t>(reference.size()) - step.at : step.at;
        if (step.insertRows) {
            insert(store, at, step.count);
        } else {
            erase(store, at, step.count);
        }
        ASSERT_EQ(compare(store), "");
    }

    // One page grown by inserts until it splits, then emptied pages dropped.
    const PageDirectory& pages = store.getPageCache()->getDirectory();
    const int64_t before = pages.pageCount();
    for (int i = 0; i < 12; ++i) insert(store, 20000, 900);
    ASSERT_EQ(compare(store), "");
    EXPECT_GT(pages.pageCount(), before);
    const int64_t grown = pages.pageCount();
    erase(store, 5000, 30000);
    ASSERT_EQ(compare(store), "");
    EXPECT_LT(pages.pageCount(), grown - 1);

    // Cells written into inserted rows, one at a time and as a batch.
    insert(store, 7, 2);
    store.setCellValue(7, 2, CellValue::fromText("one"));
    reference[7].written = CellValue::fromText("one");
    const std::vector<std::pair<CellAddress, CellValue>> batch{{CellAddress(8, 2), CellValue::fromText("two")},
                                                               {CellAddress(20001, 2), CellValue::fromText("far")}};
    store.setCellValues(batch);
    reference[8].written = CellValue::fromText("two");
    reference[20001].written = CellValue::fromText("far");
    const std::vector<CellAddress> asked{CellAddress(7, 2), CellAddress(8, 2), CellAddress(20001, 2), CellAddress(9, 0)};
    const std::vector<CellValue> answered = store.getCellValues(asked);
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(answered[i], reference[static_cast<size_t>(asked[i].row.value)].cell(asked[i].column.value)) << i;
    ASSERT_EQ(compare(store), "");

    store.flush();
    EXPECT_EQ(checkFiles(store), "");
    store.close();
    PagedStorage reopened(base);
    ASSERT_TRUE(reopened.openExisting(source));
    EXPECT_EQ(compare(reopened), "");
    // Edits go on from the directory read back.
    erase(reopened, 0, 1);
    insert(reopened, 9999, 3);
    EXPECT_EQ(compare(reopened), "");
}

// Rows go in and out of a page on disk by copying its file's rows as they
// stand: files keep their version, and a file with a row directory gets one
// that leads to its new rows.
TEST_F(PageDirectoryTest, PageFilesOfEveryVersionTakeRowsInAndOut) {
    for (uint32_t version : {spreadsheet::storage::paged::kPageVersionPlain, spreadsheet::storage::paged::kPageVersionExact,
                             spreadsheet::storage::paged::kPageVersionCompact,
                             spreadsheet::storage::paged::kPageVersionIndexed}) {
        SCOPED_TRACE(version);
        PagedStorage store(base);
        fill(store, 25000);
        store.flush();
        // The plain version keeps kinds and payloads only: the reference is
        // what the store reads back from such files.
        for (int32_t id = 0; id < 3; ++id) {
            const fs::path file = store.getPageCache()->pageFilePath(id);
            const Page page = Page::deserialize(readWholeFile(file));
            std::ofstream(file, std::ios::binary | std::ios::trunc) << page.serialize(version);
        }
        store.close();
        PagedStorage reopened(base);
        ASSERT_TRUE(reopened.openExisting(source));
        // Read without bringing a page into memory, so that the edits find them on disk.
        std::vector<std::vector<CellValue>> before;
        reopened.scanRowCells(0, 25000, [&](int32_t, std::span<const CellValue> cells) {
            before.emplace_back(cells.begin(), cells.end());
            before.back().resize(3);
        });
        ASSERT_EQ(reopened.getLoadedPageCount(), 0u);
        reopened.insertRows(3, 2);
        reopened.deleteRows(9999, 4);
        reopened.insertRows(15000, 9000);
        EXPECT_EQ(reopened.getLoadedPageCount(), 0u);
        before.insert(before.begin() + 3, 2, std::vector<CellValue>(3));
        before.erase(before.begin() + 9999, before.begin() + 10003);
        before.insert(before.begin() + 15000, 9000, std::vector<CellValue>(3));
        ASSERT_EQ(reopened.getRowCount(), static_cast<int32_t>(before.size()));
        for (int32_t row = 0; row < reopened.getRowCount(); ++row)
            ASSERT_EQ(reopened.getRow(row), before[static_cast<size_t>(row)]) << row;
        // The first page split in two halves of 5,001 rows, both in files of
        // its version; the second half then lost its last three to the delete.
        for (auto [id, rows] : {std::pair{0, 5001}, std::pair{3, 4998}}) {
            const std::string bytes = readWholeFile(reopened.getPageCache()->pageFilePath(id));
            EXPECT_EQ(Page::deserialize(bytes).rowCount, rows) << id;
            EXPECT_EQ(static_cast<uint8_t>(bytes[4]), version) << id;
        }
        if (version != spreadsheet::storage::paged::kPageVersionIndexed) continue;
        // Cells read through the directories of the edited files, at block
        // seams and around the rows that went in and out.
        for (auto [id, first] : {std::pair{0, 0}, std::pair{3, 5001}}) {
            const Page page = Page::deserialize(readWholeFile(reopened.getPageCache()->pageFilePath(id)));
            std::vector<CellPatch> wanted;
            std::vector<CellValue> got(static_cast<size_t>(page.rowCount) * 3);
            for (int32_t local = 0; local < page.rowCount; local += (local % 32 == 31 || local < 8) ? 1 : 29)
                for (int32_t col = 0; col < 3; ++col)
                    wanted.push_back({local, col, nullptr, &got[static_cast<size_t>(local) * 3 + static_cast<size_t>(col)]});
            ASSERT_EQ(Page::readCellsFromFile(reopened.getPageCache()->pageFilePath(id), wanted), Page::FileRead::Read)
                << id;
            for (const CellPatch& cell : wanted)
                ASSERT_EQ(*cell.before, before[static_cast<size_t>(first + cell.localRow)][static_cast<size_t>(cell.col)])
                    << id << " row " << cell.localRow << " column " << cell.col;
        }
    }
}

TEST_F(PageDirectoryTest, AHeaderRowFollowsRowsInAndOutBeforeIt) {
    PagedStorage store(base);
    fill(store, 12000);
    store.setHeader(true);
    store.setRow(0, {CellValue::fromText("id"), CellValue::fromText("code")});
    store.insertRows(0, 1);
    EXPECT_EQ(store.getCellValue(0, 0), CellValue::empty());
    EXPECT_EQ(store.getCellValue(1, 0), CellValue::fromText("id"));
    store.deleteRows(0, 1);
    EXPECT_EQ(store.getCellValue(0, 1), CellValue::fromText("code"));
    store.deleteRows(0, 1);
    EXPECT_EQ(store.getCellValue(0, 0), CellValue::fromInteger(1));
}

// Runs of rows out at once: each page they fall in (in memory or on disk,
// kept in part or emptied) is read and written once, the cells of the
// deleted rows come back in row order, and the same runs put back with those
// cells give back the table.
TEST_F(PageDirectoryTest, RowRunsGoOutWithTheirCellsAndComeBack) {
    PagedStorage store(base);
    const std::vector<RowSpan> runs = fillForRuns(store);
    std::vector<int32_t> deleted;
    for (const RowSpan& run : runs)
        for (int32_t k = 0; k < run.count; ++k) deleted.push_back(run.first + k);
    const auto padded = [](std::vector<CellValue> cells) {
        cells.resize(3);
        return cells;
    };
    const std::vector<ReferenceRow> before = reference;

    std::vector<std::vector<CellValue>> taken;
    store.deleteRowRuns(runs, &taken);
    ASSERT_EQ(taken.size(), deleted.size());
    for (size_t k = 0; k < deleted.size(); ++k) {
        const auto row = static_cast<size_t>(deleted[k]);
        ASSERT_EQ(padded(taken[k]), padded(originalRow(before[row].original))) << "row " << deleted[k];
    }
    for (auto row = deleted.rbegin(); row != deleted.rend(); ++row) reference.erase(reference.begin() + *row);
    ASSERT_EQ(compare(store), "");
    store.flush();
    EXPECT_EQ(checkFiles(store), "");

    store.insertRowRuns(runs, taken);
    reference = before;
    ASSERT_EQ(compare(store), "");
    store.flush();
    EXPECT_EQ(checkFiles(store), "");
}

// The files noted ahead of a row edit are those of the pages it reads: the
// files on disk it rewrites or removes, no more; pages in memory are not noted.
TEST_F(PageDirectoryTest, PagesNotedAheadOfRowRunsAreThoseTheyRead) {
    PagedStorage store(base);
    const std::vector<RowSpan> runs = fillForRuns(store);
    // The files noted, and the files of pages not in memory the edit changed.
    const auto notedAndEdited = [&](bool inserting, const std::function<void()>& edit) {
        auto* cache = store.getPageCache();
        std::map<fs::path, std::string> before;
        for (int32_t id : cache->scanPages())
            if (!cache->findLoaded(id)) before.emplace(cache->pageFilePath(id), readWholeFile(cache->pageFilePath(id)));
        store.notePagesAhead(runs, inserting);
        const std::vector<fs::path> noted = store.takeFilesAhead();
        EXPECT_TRUE(store.takeFilesAhead().empty());
        edit();
        std::set<fs::path> edited;
        for (const auto& [file, bytes] : before)
            if (!fs::exists(file) || readWholeFile(file) != bytes) edited.insert(file);
        return std::make_pair(std::set<fs::path>(noted.begin(), noted.end()), edited);
    };
    std::vector<std::vector<CellValue>> taken;
    const auto [notedOut, editedOut] = notedAndEdited(false, [&] { store.deleteRowRuns(runs, &taken); });
    EXPECT_EQ(notedOut, editedOut);
    EXPECT_EQ(notedOut.size(), 3u);  // pages 1, 2 and 4
    store.flush();
    const auto [notedIn, editedIn] = notedAndEdited(true, [&] { store.insertRowRuns(runs, taken); });
    EXPECT_EQ(notedIn, editedIn);
    EXPECT_FALSE(notedIn.empty());
    EXPECT_EQ(compare(store), "");
}

// A page that cannot be read stops the runs before anything changed, the
// page taken out of memory for the edit included.
TEST_F(PageDirectoryTest, RowRunsWithADamagedPageLeaveTheTableAsItWas) {
    PagedStorage store(base);
    fill(store, 30000);
    store.flush();
    (void)store.getRow(3);
    const fs::path damaged = store.getPageCache()->pageFilePath(1);
    const std::string bytes = readWholeFile(damaged);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << "not a page";
    const std::vector<RowSpan> runs = {{5, 2}, {12000, 3}};
    std::vector<std::vector<CellValue>> taken;
    EXPECT_ANY_THROW(store.deleteRowRuns(runs, &taken));
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(compare(store), "");
}

TEST(PageDirectory, PagesOfATableFilledInOrderAndPastTheListedOnes) {
    PageDirectory pages;
    pages.growTo(25000);
    EXPECT_TRUE(pages.isUniform());
    EXPECT_EQ(pages.pageCount(), 3);
    const struct {
        int64_t row;
        int32_t id;
        int64_t first;
        int32_t rows;
    } cases[] = {
        {0, 0, 0, kRowsPerPage},          {9999, 0, 0, kRowsPerPage},         {10000, 1, 10000, kRowsPerPage},
        {24999, 2, 20000, 5000},          {25000, 2, 20000, kRowsPerPage},    {29999, 2, 20000, kRowsPerPage},
        {30000, 3, 30000, kRowsPerPage},  {71234, 7, 70000, kRowsPerPage},
    };
    for (const auto& c : cases) {
        const auto slot = pages.locate(c.row);
        EXPECT_EQ(slot.id, c.id) << c.row;
        EXPECT_EQ(slot.first, c.first) << c.row;
        EXPECT_EQ(slot.rows, c.rows) << c.row;
        EXPECT_EQ(pages.indexOf(slot.id), slot.index) << c.row;
    }

    // A split gives new ids, after which rows past the end take ids after those.
    const std::vector<int32_t> halves{5001, 5000};
    EXPECT_EQ(pages.split(0, halves), (std::vector<int32_t>{0, 3}));
    EXPECT_FALSE(pages.isUniform());
    EXPECT_EQ(pages.rowCount(), 25001);
    EXPECT_EQ(pages.locate(5001).id, 3);
    EXPECT_EQ(pages.locate(10001).id, 1);
    EXPECT_EQ(pages.locate(30001).id, 4);
    pages.erase(1, 2);
    EXPECT_EQ(pages.indexOf(3), -1);
    EXPECT_EQ(pages.locate(5001).id, 1);
    EXPECT_EQ(pages.rowCount(), 20001);

    // Read back only as a sound order of the rows.
    const std::vector<PageDirectory::Entry> listed = pages.entries();
    PageDirectory read;
    EXPECT_FALSE(read.assign(listed, pages.nextId(), 20000));
    EXPECT_FALSE(read.assign(listed, 2, 20001));
    ASSERT_TRUE(read.assign(listed, pages.nextId(), 20001));
    EXPECT_EQ(read.entries(), listed);
    EXPECT_EQ(read.locate(15001).id, 2);
}

}  // namespace
