// The sheet in paged mode: switching on and off, reads and writes through the
// paged store, writes routed there, and writes refused there.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::Cell;
using spreadsheet::core::CellStyle;
using spreadsheet::core::errors::EngineException;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::OptimizedCell;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::paged::PagedStorage;
using tamborix::test::TempFolder;

CellValue text(const char* t) { return CellValue::fromText(t); }
CellValue number(double n) { return CellValue::fromNumberFormatted(n); }

// Creates the file a paged store is keyed to and returns its path. The stream is a temporary, so
// it is flushed and closed at the end of its statement and the file is complete before a sheet
// gets the path. The one line in it is never expected back as cell data; the tests write their
// cells themselves.
std::string makeSource(const TempFolder& folder, const std::string& name) {
    std::string path = (folder.path() / name).string();
    std::ofstream(path) << "source of " << name << "\n";
    return path;
}

// A paged sheet over a store of `rows` x 3 values "r<row>c<col>".
struct PagedSheet {
    // The order of the members matters. The initialisers of source and base both use folder, so it
    // has to come first, and members are destroyed in reverse, so the sheet lets go of its store
    // while the folder around it still exists.
    TempFolder folder;
    std::string source = makeSource(folder, "table.csv");
    std::string base = (folder.path() / "pages").string();
    Sheet sheet{"Paged"};

    explicit PagedSheet(int rows = 5) {
        // Paged mode has to be on before the loop below, or the values would go to the in-memory
        // store. The arguments are 3 columns and a cache of 4 pages.
        sheet.enablePagedMode(source, 3, 4, base);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 3; ++c)
                sheet.setCellValue(CellAddress(r, c), text(("r" + std::to_string(r) + "c" + std::to_string(c)).c_str()));
    }
    // Reads through the sheet, so the column is a logical one and follows the column order; an
    // empty cell gives "". Tests that need the stored column ask store() instead.
    std::string at(int r, int c) { return sheet.getCellValue(CellAddress(r, c)).toString(); }
    PagedStorage& store() { return *sheet.getPagedStorage(); }
};

}  // namespace

TEST(SheetPaged, ReadsComeFromThePagedStore) {
    PagedSheet paged(5);
    Sheet& sheet = paged.sheet;
    ASSERT_TRUE(sheet.isPagedMode());
    EXPECT_EQ(sheet.getStorageMode(), 1);

    EXPECT_EQ(paged.at(2, 1), "r2c1");
    EXPECT_EQ(sheet.getCell(CellAddress(2, 1)).value, text("r2c1"));
    // Row 9 lies past the five stored rows. Reading there gives a default cell, not an error.
    EXPECT_EQ(sheet.getCell(CellAddress(9, 1)), Cell());
    EXPECT_TRUE(sheet.hasValue(CellAddress(4, 2)));
    EXPECT_TRUE(sheet.isCellEmpty(CellAddress(5, 0)));
    // Nothing reached the in-memory store.
    EXPECT_EQ(sheet.getCellRecord(CellAddress(2, 1)), Cell());

    EXPECT_EQ(sheet.getCellCount(), 15u);
    // The extent names the last used row and column counted from zero, so 5 rows by 3 columns give
    // {4, 2}.
    EXPECT_EQ(sheet.getUsedExtent(), (std::pair<uint64_t, uint64_t>{4, 2}));
    EXPECT_EQ(sheet.getDataRange(), CellRange(CellAddress(0, 0), CellAddress(4, 2)));
    EXPECT_EQ(sheet.computeDataRange(), CellRange(CellAddress(0, 0), CellAddress(4, 2)));
    EXPECT_EQ(sheet.getCells().size(), 15u);

    // With row 0 as the header, the column values start at row 1: five rows leave four values, the
    // first of them r1c1.
    sheet.setHeaderRow(true, 0);
    std::vector<CellValue> column = sheet.getColumnValues(1);
    ASSERT_EQ(column.size(), 4u);
    EXPECT_EQ(column.front(), text("r1c1"));
    // The second argument is a sheet row, not an offset into the data values: from row 3 on there
    // are rows 3 and 4, so two values.
    EXPECT_EQ(sheet.getColumnValuesFrom(0, 3).size(), 2u);
    EXPECT_EQ(sheet.getHeaderNames(), (std::vector<std::string>{"r0c0", "r0c1", "r0c2"}));

    // Columns are mapped through the column order before the store is reached.
    ASSERT_TRUE(sheet.moveColumn(0, 2));
    EXPECT_EQ(paged.at(1, 2), "r1c0");
    EXPECT_EQ(paged.at(1, 0), "r1c1");
}

TEST(SheetPaged, ValueWritesAndClearsReachThePagedStore) {
    PagedSheet paged(5);
    Sheet& sheet = paged.sheet;

    ASSERT_TRUE(sheet.setCell(CellAddress(0, 0), Cell::fromValue(number(7))).isOk());
    sheet.setCellRecord(CellAddress(0, 1), Cell::fromValue(text("record")));
    // Checked in the store itself, so a value that only reached the in-memory records would fail
    // here.
    EXPECT_EQ(paged.store().getCellValue(0, 0), number(7));
    EXPECT_EQ(paged.at(0, 1), "record");

    ASSERT_TRUE(sheet.clearCell(CellAddress(1, 0)).isOk());
    sheet.deleteCell(CellAddress(1, 1));
    EXPECT_TRUE(paged.store().getCellValue(1, 0).isEmpty());
    EXPECT_TRUE(paged.store().getCellValue(1, 1).isEmpty());

    // Clears A3:B3 only, which is why r2c2 in the same row has to survive.
    ASSERT_TRUE(sheet.clearRange(CellRange(CellAddress(2, 0), CellAddress(2, 1))).isOk());
    EXPECT_EQ(paged.at(2, 0), "");
    EXPECT_EQ(paged.at(2, 2), "r2c2");
    sheet.clearCells(CellRange(CellAddress(3, 2), CellAddress(4, 2)));
    EXPECT_EQ(paged.at(4, 2), "");
    sheet.clearRow(0);
    EXPECT_EQ(paged.at(0, 0), "");
    // Rows 1 to 3 of this column are partly empty by now, so the check uses row 4, which still
    // held r4c0, and its neighbour r4c1 shows that only the one column went.
    sheet.clearColumn(0);
    EXPECT_EQ(paged.at(4, 0), "");
    EXPECT_EQ(paged.at(4, 1), "r4c1");
    // Clearing past the table does not grow it.
    sheet.clearRange(CellRange(CellAddress(0, 0), CellAddress(500, 100)));
    EXPECT_EQ(paged.store().getRowCount(), 5);
    EXPECT_EQ(paged.store().getColumnCount(), 3);

    // Fills copy values within the store.
    sheet.setCellValue(CellAddress(0, 0), text("top"));
    // The first row of the range is the source: "top" from row 0 is copied to rows 1 to 3.
    sheet.createDataOpsStub()->fillDown(CellRange(CellAddress(0, 0), CellAddress(3, 0)));
    EXPECT_EQ(paged.at(3, 0), "top");

    // A cell map (as an undo puts removed cells back) lands there too.
    std::unordered_map<CellAddress, OptimizedCell> cells;
    // Only a value is set here. An entry that carries a formula makes setCells throw on a paged
    // sheet, as WhatPagesCannotHoldIsRefused shows.
    cells[CellAddress(4, 2)].value = text("back");
    sheet.setCells(&cells);
    EXPECT_EQ(paged.at(4, 2), "back");

    // A batch of values goes to the stored columns the column order names.
    const std::vector<std::pair<CellAddress, CellValue>> inPlace{{CellAddress(3, 0), text("b0")},
                                                                 {CellAddress(4, 1), text("b1")}};
    ASSERT_TRUE(sheet.setCellValues(inPlace).isOk());
    EXPECT_EQ(paged.store().getCellValue(3, 0), text("b0"));
    EXPECT_EQ(paged.store().getCellValue(4, 1), text("b1"));
    // Moving column 0 to position 2 makes the order {1, 2, 0}: logical column 2 now shows stored
    // column 0, and logical column 1 shows stored column 2. The batch below names logical columns.
    ASSERT_TRUE(sheet.moveColumn(0, 2));
    const std::vector<std::pair<CellAddress, CellValue>> moved{{CellAddress(3, 2), text("m0")},
                                                               {CellAddress(4, 1), text("m2")}};
    ASSERT_TRUE(sheet.setCellValues(moved).isOk());
    EXPECT_EQ(paged.store().getCellValue(3, 0), text("m0"));
    EXPECT_EQ(paged.store().getCellValue(4, 2), text("m2"));
    // Stored column 1 still holds b1. Had the batch used the logical column number as the stored
    // one, m2 would have replaced it.
    EXPECT_EQ(paged.store().getCellValue(4, 1), text("b1"));
    EXPECT_EQ(sheet.getCell(CellAddress(4, 1)).value, text("m2"));
    // An empty order puts every column back in its stored place, so the checks after clearAll read
    // unmapped columns.
    sheet.setColumnOrder({});

    sheet.clearAll();
    EXPECT_EQ(paged.store().getRowCount(), 0);
    EXPECT_EQ(paged.at(3, 0), "");
}

TEST(SheetPaged, RowEditsShiftThePagedRows) {
    PagedSheet paged(6);
    Sheet& sheet = paged.sheet;

    // Two empty rows go in before row 1, so the old row 1 is found at row 3 and the count grows
    // from 6 to 8. The deletion below takes out the same two rows and restores the start.
    sheet.insertRows(1, 2);
    EXPECT_EQ(paged.store().getRowCount(), 8);
    EXPECT_EQ(paged.at(1, 0), "");
    EXPECT_EQ(paged.at(3, 0), "r1c0");
    sheet.deleteRows(1, 2);
    EXPECT_EQ(paged.at(1, 0), "r1c0");
    EXPECT_EQ(paged.store().getRowCount(), 6);

    // Row 0 ends up at index 3 and the rows between move up by one, which gives the order r1, r2,
    // r3, r0, r4, r5. The move from 3 to 0 below undoes it before the swap.
    ASSERT_TRUE(sheet.moveRow(0, 3));
    EXPECT_EQ(paged.at(0, 0), "r1c0");
    EXPECT_EQ(paged.at(2, 2), "r3c2");
    EXPECT_EQ(paged.at(3, 1), "r0c1");
    ASSERT_TRUE(sheet.moveRow(3, 0));
    ASSERT_TRUE(sheet.swapRows(0, 5));
    EXPECT_EQ(paged.at(0, 0), "r5c0");
    EXPECT_EQ(paged.at(5, 0), "r0c0");
    EXPECT_FALSE(sheet.moveRow(0, 6));  // past the table

    // At this point the rows are r5, r1, r2, r3, r4, r0. Both indexes refer to this state, not to
    // the state after the first removal, so r1 and r3 go and r5, r2, r4, r0 remain.
    std::optional<spreadsheet::storage::OptimizedCellMap> removed = sheet.deleteRowSet({1, 3});
    ASSERT_TRUE(removed.has_value());
    // Two rows of three cells are handed back, keyed by the addresses they had before the
    // deletion, so r3c2 is found at (3, 2).
    EXPECT_EQ(removed->size(), 6u);
    EXPECT_EQ(removed->at(CellAddress(3, 2)).value, text("r3c2"));
    EXPECT_EQ(paged.store().getRowCount(), 4);
    EXPECT_EQ(paged.at(1, 0), "r2c0");
    EXPECT_EQ(paged.at(2, 0), "r4c0");
    EXPECT_EQ(paged.at(3, 0), "r0c0");
}

TEST(SheetPaged, MergeAndUnmergeKeepThePagedValues) {
    PagedSheet paged(3);
    Sheet& sheet = paged.sheet;
    CellRange block(CellAddress(0, 0), CellAddress(1, 1));
    // Only the top left value of the block stays in the store. The other three are emptied, and
    // unmergeAndRestore has to bring them back from what the sheet kept at the merge.
    ASSERT_TRUE(sheet.mergeCellsAndClear(block));
    EXPECT_EQ(paged.at(0, 0), "r0c0");
    EXPECT_EQ(paged.at(1, 1), "");
    ASSERT_TRUE(sheet.unmergeAndRestore(block));
    EXPECT_EQ(paged.at(1, 1), "r1c1");
    EXPECT_EQ(paged.at(0, 1), "r0c1");
}

TEST(SheetPaged, WhatPagesCannotHoldIsRefused) {
    PagedSheet paged(3);
    Sheet& sheet = paged.sheet;
    CellStyle bold;
    bold.bold = true;
    Cell styled = Cell::fromValue(text("styled"));
    styled.style = bold;

    // setCell reports the refusal in its result, while the operations in the table below throw.
    // The value must not be written without its style, so the cell keeps r0c0.
    EXPECT_FALSE(sheet.setCell(CellAddress(0, 0), styled).isOk());
    EXPECT_EQ(paged.at(0, 0), "r0c0");
    // A row past the last one an index can name answers a failure, not a success.
    auto far = sheet.setCellValue(CellAddress(2147483647, 0), text("far"));
    ASSERT_FALSE(far.isOk());
    EXPECT_EQ(far.error.message, "Invalid cell address: row=2147483647, col=0");
    EXPECT_EQ(paged.store().getRowCount(), 3);

    // The operations run in this order on the same sheet, and what one of them leaves behind is
    // still there for the next.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"setCellRecord with a style", [&] { sheet.setCellRecord(CellAddress(0, 0), styled); }},
        {"setCellStyle", [&] { sheet.setCellStyle(CellAddress(0, 0), bold); }},
        {"setCellFormula", [&] { sheet.setCellFormula(CellAddress(0, 0), "=1+1"); }},
        {"commitColumnOrder", [&] {
             // The move itself is allowed in paged mode, because it only changes the mapping;
             // committing it is what is refused. The changed order therefore outlives the
             // exception.
             sheet.moveColumn(0, 1);
             sheet.commitColumnOrder();
         }},
        {"setCells with a formula", [&] {
             std::unordered_map<CellAddress, OptimizedCell> cells;
             // A plain value that pages could hold sits beside the entry with a formula. The map
             // has no fixed order, so the refusal has to come before the first entry is written
             // for r2c2 to survive.
             cells[CellAddress(2, 2)].value = text("x");
             cells[CellAddress(0, 0)].formulaId = 1;
             sheet.setCells(&cells);
         }},
    };
    for (const auto& [name, operation] : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW(operation(), EngineException);
    }
    // Undoes the column move left over from the commitColumnOrder case; otherwise the checks of
    // r0c0 and r0c1 below would read swapped columns.
    sheet.setColumnOrder({});
    // Nothing of the refused writes arrived anywhere.
    EXPECT_EQ(paged.at(0, 0), "r0c0");
    EXPECT_EQ(paged.at(2, 2), "r2c2");
    EXPECT_EQ(paged.at(0, 1), "r0c1");
    EXPECT_EQ(sheet.getCellRecord(CellAddress(0, 0)), Cell());
    EXPECT_FALSE(sheet.hasFormula(CellAddress(0, 0)));
}

// Every way of taking up another store first closes the held one, so rows it
// had only in memory reach its files and it reopens complete.
// A store belongs to its sheet: whatever makes the sheet let it go (another
// store, closing paged mode, the sheet's end) removes its folder, pages
// written and pages only in memory alike.
TEST(SheetPaged, AStoreLetGoIsRemoved) {
    TempFolder folder;
    const std::string base = (folder.path() / "pages").string();
    const std::string first = makeSource(folder, "first.csv");
    const std::string second = makeSource(folder, "second.csv");

    struct Switch {
        const char* name;
        // Takes the owning pointer by reference, so that a case can also destroy the sheet.
        std::function<void(std::unique_ptr<Sheet>&)> takeOver;
        size_t storesLeft;  // the one that took over
    };
    // The number at the end counts the stores left under base. Only enablePagedMode leaves one,
    // for the second file. The attached PagedStorage was never opened and adds no folder, and
    // opening a file that was never paged fails but still lets the held store go.
    const Switch switches[] = {
        {"enablePagedMode", [&](std::unique_ptr<Sheet>& s) { s->enablePagedMode(second, 2, 2, base); }, 1},
        {"openPagedMode", [&](std::unique_ptr<Sheet>& s) { EXPECT_FALSE(s->openPagedMode(second + ".none", base)); },
         0},
        {"attachPagedStorage",
         [&](std::unique_ptr<Sheet>& s) { s->attachPagedStorage(std::make_shared<PagedStorage>(base)); }, 0},
        {"closePagedMode", [&](std::unique_ptr<Sheet>& s) { s->closePagedMode(); }, 0},
        {"the sheet's end", [&](std::unique_ptr<Sheet>& s) { s.reset(); }, 0},
    };
    for (const auto& [name, takeOver, storesLeft] : switches) {
        SCOPED_TRACE(name);
        auto sheet = std::make_unique<Sheet>("Writer");
        sheet->setHeaderRow(true, 0);
        sheet->enablePagedMode(first, 2, 1, base);
        // Three pages through a one-page cache: two on disk, one only in memory.
        for (int row : {1, 10000, 25000}) sheet->setCellValue(CellAddress(row, 1), number(row + 1));
        // The path is copied before the takeover, since afterwards the store, or the sheet itself,
        // may be gone.
        const std::filesystem::path held = sheet->getPagedStorage()->getStorageFolder();
        ASSERT_TRUE(std::filesystem::exists(held));
        takeOver(sheet);
        EXPECT_FALSE(std::filesystem::exists(held));
        Sheet reader("Reader");
        // With the store removed there is nothing to reopen for the first file, even though the
        // file itself still exists.
        EXPECT_FALSE(reader.openPagedMode(first, base));
        // Pending removals have to finish before the entries are counted. This also covers the
        // store of the previous round, which was let go when that round's sheet was destroyed
        // under the same base.
        spreadsheet::storage::paged::waitForStoreRemovals();
        const auto left = std::distance(std::filesystem::directory_iterator(base), std::filesystem::directory_iterator());
        EXPECT_EQ(static_cast<size_t>(left), storesLeft);
    }
}

TEST(SheetPaged, ModeChangesAndTheirEdges) {
    TempFolder folder;
    const std::string base = (folder.path() / "pages").string();
    const std::string source = makeSource(folder, "data.csv");
    Sheet sheet("S");

    // A file never paged has nothing to reopen.
    EXPECT_FALSE(sheet.openPagedMode(source, base));
    EXPECT_FALSE(sheet.isPagedMode());
    EXPECT_EQ(sheet.getPagedStorage(), nullptr);

    sheet.enablePagedMode(source, 2, 3, base);
    sheet.setCellValue(CellAddress(0, 0), text("paged"));
    // Memory use is above zero once a page is held, and zero again after closing.
    EXPECT_GT(sheet.getPagedMemoryUsage(), 0);
    sheet.closePagedMode();
    EXPECT_EQ(sheet.getStorageMode(), 0);
    EXPECT_EQ(sheet.getPagedMemoryUsage(), 0);
    EXPECT_EQ(sheet.getCellValue(CellAddress(0, 0)), CellValue());  // memory mode reads memory

    // A closed store keeps the mode as it was and takes no writes for it.
    sheet.attachPagedStorage(std::make_shared<PagedStorage>(base));
    // The attached store was never opened, so a sheet in memory mode stays there. The next lines
    // do the same to a paged sheet, which stays at mode 1 while its writes land in memory.
    EXPECT_EQ(sheet.getStorageMode(), 0);
    sheet.enablePagedMode(source, 2, 3, base);
    auto closed = std::make_shared<PagedStorage>(base);
    sheet.attachPagedStorage(closed);
    EXPECT_EQ(sheet.getStorageMode(), 1);
    ASSERT_TRUE(sheet.setCellValue(CellAddress(0, 0), text("memory")).isOk());
    EXPECT_EQ(sheet.getCellRecord(CellAddress(0, 0)).value, text("memory"));

    // A store that cannot be made leaves the sheet in memory mode.
    const std::string notAFolder = makeSource(folder, "plain-file");
    // The base path names a regular file, so no store folder can be created in it. The sheet was
    // still at mode 1 before this call, and the failure must bring it down to 0.
    EXPECT_ANY_THROW(sheet.enablePagedMode(source, 2, 3, notAFolder));
    EXPECT_FALSE(sheet.isPagedMode());
    EXPECT_EQ(sheet.getStorageMode(), 0);
}

TEST(SheetPaged, DefaultFolderIsThePrivateTemporaryFolder) {
    TempFolder folder;
    // The temporary directory has to be redirected before paged mode is enabled, because the call
    // below passes no base folder and the default is derived from it.
    tamborix::test::ScopedTmpdir tmpdir(folder.str());
    const std::string source = makeSource(folder, "data.csv");
    Sheet sheet("S");
    sheet.enablePagedMode(source, 1, 2);
    std::filesystem::path storeFolder = sheet.getPagedStorage()->getStorageFolder();
    // The store gets a folder of its own below this one. The effective user id in the path keeps
    // the default folders of different users apart.
    EXPECT_EQ(storeFolder.parent_path(),
              folder.path() / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged");
    sheet.getPagedStorage()->closeAndDelete();
}

// The head of a column is the start of its data values, on paged and
// in-memory sheets, with and without a header row; a column past the data
// reads nothing.
TEST(SheetPaged, ColumnHeadIsTheStartOfTheColumnValues) {
    PagedSheet paged(6);
    Sheet memory("Memory");
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 3; ++c)
            memory.setCellValue(CellAddress(r, c), text(("r" + std::to_string(r) + "c" + std::to_string(c)).c_str()));
    // Both sheets hold the same 18 values, so the same expectations apply whichever store answers.
    for (Sheet* sheet : {&paged.sheet, &memory}) {
        for (bool header : {false, true}) {
            sheet->setHeaderRow(header, 0);
            const std::vector<CellValue> whole = sheet->getColumnValues(1);
            ASSERT_EQ(whole.size(), header ? 5u : 6u);
            // The counts lie around both lengths: 5 is exactly the column with a header and 6 the
            // one without, while 0 and 20 cover asking for nothing and for more than there is. The
            // expected head is cut to the shorter of count and length.
            for (uint64_t count : {uint64_t(0), uint64_t(1), uint64_t(4), uint64_t(5), uint64_t(6), uint64_t(20)}) {
                SCOPED_TRACE(sheet->getName() + (header ? " with header, " : ", ") + std::to_string(count));
                const size_t expected = std::min<size_t>(count, whole.size());
                EXPECT_EQ(sheet->getColumnHead(1, count), std::vector<CellValue>(whole.begin(), whole.begin() + expected));
            }
        }
    }
    memory.setHeaderRow(false, 0);
    EXPECT_TRUE(memory.getColumnHead(7, 20).empty());
}
