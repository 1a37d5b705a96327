// Replace-all in one batch against the command that replaces cell by cell:
// on the same sheet and cells both leave the same table after execute, undo
// and redo, in memory and in pages; and the batch tells the indexes once per
// column without building any.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/history/replace_all_command.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage/sheet_fakes.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::Cell;
using spreadsheet::core::CellStyle;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::data_types::ColumnTypeSpec;
using spreadsheet::history::ReplaceAllCommand;
using spreadsheet::history::ReplaceCommand;
using spreadsheet::storage::Sheet;

constexpr int32_t kRows = 7;
constexpr int32_t kColumns = 5;

// Every cell of the block as kind, text, boldness and formula.
std::string state(Sheet& sheet, int32_t rows, int32_t columns) {
    std::ostringstream out;
    for (int32_t row = 0; row < rows; ++row) {
        for (int32_t column = 0; column < columns; ++column) {
            const CellAddress address(row, column);
            const Cell cell = sheet.getCellAt(address);
            const std::string formula = sheet.getFormula(address);
            if (cell.isEmpty() && formula.empty() && cell.style == CellStyle()) continue;
            out << address.toString() << '=' << static_cast<int>(cell.value.type()) << ':' << cell.value.toString()
                << (cell.style.bold ? "[b]" : "") << (formula.empty() ? "" : "{" + formula + "}") << ' ';
        }
    }
    return out.str();
}

// Texts of every case and a non-ASCII one in A, numbers in B, a number-typed
// column C, a bold cell and a formula in D, a text-typed column E; a few
// cells left empty.
std::shared_ptr<Sheet> mixedSheet() {
    auto sheet = std::make_shared<Sheet>("R");
    const char* texts[] = {"apple pie", "Apple", "APPLE", "pineapple", "", "Äpfel äpfel", "banana"};
    for (int32_t row = 0; row < kRows; ++row) {
        if (*texts[row]) sheet->setCellValue(CellAddress(row, 0), CellValue::fromText(texts[row]));
        sheet->setCellValue(CellAddress(row, 1), CellValue::fromNumberFormatted(row * 11 + 1));
    }
    sheet->setColumnTypeSpec(2, ColumnTypeSpec(CellType::Number));
    for (int32_t row = 0; row < 4; ++row)
        sheet->setCellValueForColumn(CellAddress(row, 2), CellValue::fromText(std::to_string(row * 10 + 1)), true);
    Cell bold = Cell::fromValue(CellValue::fromText("apple"));
    bold.style.bold = true;
    sheet->setCell(CellAddress(0, 3), bold);
    sheet->setCellValue(CellAddress(1, 3), CellValue::fromText("apple"));
    sheet->setCellFormula(CellAddress(1, 3), "=B1+1");
    sheet->setColumnTypeSpec(4, ColumnTypeSpec(CellType::Text));
    sheet->setCellValueForColumn(CellAddress(2, 4), CellValue::fromText("1 apple"), true);
    return sheet;
}

// Every address of the block, empty ones included, row by row.
std::vector<CellAddress> everyCell(int32_t rows, int32_t columns) {
    std::vector<CellAddress> cells;
    for (int32_t row = 0; row < rows; ++row)
        for (int32_t column = 0; column < columns; ++column) cells.emplace_back(row, column);
    return cells;
}

struct ReplaceCase {
    const char* search;
    const char* replacement;
    bool caseSensitive;
};

// Substrings either case, whole texts emptied (a bold one too), digits in
// plain and typed number columns, replacements a number column cannot take,
// non-ASCII case folding, an empty search text and no match.
const ReplaceCase kCases[] = {
    {"apple", "pear", false}, {"apple", "pear", true}, {"APPLE", "", false}, {"apple", "", true},
    {"1", "9", true},         {"1", "x", false},       {"ä", "ae", false},   {"Ä", "AE", true},
    {"", "x", false},         {"zzz", "y", true},
};

TEST(ReplaceAllCommand, LeavesTheSameTableAsReplacingCellByCell) {
    for (const ReplaceCase& c : kCases) {
        SCOPED_TRACE(std::string(c.search) + " -> " + c.replacement + (c.caseSensitive ? " (case)" : ""));
        auto batchSheet = mixedSheet();
        auto cellSheet = mixedSheet();
        const std::string before = state(*batchSheet, kRows, kColumns);
        ASSERT_EQ(before, state(*cellSheet, kRows, kColumns));
        const auto cells = everyCell(kRows, kColumns);
        ReplaceAllCommand batch(batchSheet, cells, c.search, c.replacement, c.caseSensitive);
        ReplaceCommand oneByOne(cellSheet, cells, c.search, c.replacement, c.caseSensitive);

        ASSERT_TRUE(batch.execute());
        ASSERT_TRUE(oneByOne.execute());
        const std::string after = state(*cellSheet, kRows, kColumns);
        EXPECT_EQ(state(*batchSheet, kRows, kColumns), after);
        ASSERT_TRUE(batch.canUndo());

        ASSERT_TRUE(batch.undo());
        ASSERT_TRUE(oneByOne.undo());
        EXPECT_EQ(state(*batchSheet, kRows, kColumns), before);
        EXPECT_EQ(state(*cellSheet, kRows, kColumns), before);

        ASSERT_TRUE(batch.execute());
        EXPECT_EQ(state(*batchSheet, kRows, kColumns), after);
    }
}

// Cells far apart are written a block of rows at a time; cells out of order
// or repeated are each replaced within what they held before the command.
TEST(ReplaceAllCommand, SpreadOutOfOrderAndRepeatedCellsMatchReplacingCellByCell) {
    const int32_t rows[] = {0, 99999, 100000, 250001};
    auto sheetOf = [&] {
        auto sheet = std::make_shared<Sheet>("B");
        for (int32_t row : rows) sheet->setCellValue(CellAddress(row, 1), CellValue::fromText("a-A"));
        return sheet;
    };
    auto texts = [&](Sheet& sheet) {
        std::string out;
        for (int32_t row : rows) out += sheet.getCellValue(CellAddress(row, 1)).toString() + ';';
        return out;
    };
    const std::vector<std::vector<CellAddress>> lists = {
        {{0, 1}, {99999, 1}, {100000, 1}, {250001, 1}},
        {{0, 1}, {250001, 1}, {0, 1}, {100000, 1}, {99999, 1}},
    };
    for (const auto& cells : lists) {
        auto batchSheet = sheetOf();
        auto cellSheet = sheetOf();
        const std::string before = texts(*batchSheet);
        ReplaceAllCommand batch(batchSheet, cells, "a", "aa", false);
        ReplaceCommand oneByOne(cellSheet, cells, "a", "aa", false);
        ASSERT_TRUE(batch.execute());
        ASSERT_TRUE(oneByOne.execute());
        const std::string after = texts(*cellSheet);
        EXPECT_EQ(texts(*batchSheet), after);
        ASSERT_TRUE(batch.undo());
        EXPECT_EQ(texts(*batchSheet), before);
        ASSERT_TRUE(batch.execute());
        EXPECT_EQ(texts(*batchSheet), after);
    }
    EXPECT_EQ(texts(*sheetOf()), "a-A;a-A;a-A;a-A;");
}

TEST(ReplaceAllCommand, ReplacesAsExpectedOnTheMixedSheet) {
    // The comparison above holds only if the cases change something: pin a few results.
    auto sheet = mixedSheet();
    ReplaceAllCommand command(sheet, everyCell(kRows, kColumns), "apple", "pear", false);
    ASSERT_TRUE(command.execute());
    EXPECT_EQ(sheet->getCellValue(CellAddress(0, 0)).toString(), "pear pie");
    EXPECT_EQ(sheet->getCellValue(CellAddress(2, 0)).toString(), "pear");
    EXPECT_EQ(sheet->getCellValue(CellAddress(3, 0)).toString(), "pinepear");
    EXPECT_EQ(sheet->getCellAt(CellAddress(0, 3)).value.toString(), "pear");
    EXPECT_TRUE(sheet->getCellAt(CellAddress(0, 3)).style.bold);
    EXPECT_EQ(sheet->getCellValue(CellAddress(6, 0)).toString(), "banana");
}

TEST(ReplaceAllCommand, TellsTheIndexesOncePerColumnAndBuildsNone) {
    auto sheet = mixedSheet();
    auto manager = std::make_shared<tamborix::test::RecordingIndexManager>();
    sheet->setIndexManager(manager);
    sheet->setAutoIndexing(true);
    manager->builds.clear();
    manager->indexed.clear();
    ReplaceAllCommand command(sheet, everyCell(kRows, kColumns), "apple", "pear", false);
    ASSERT_TRUE(command.execute());
    ASSERT_TRUE(command.undo());
    // Columns A, D and E changed; the typed columns without an index were
    // not built meanwhile, nor was any rebuild asked for.
    const std::set<uint64_t> dirty(manager->dirtied.begin(), manager->dirtied.end());
    EXPECT_EQ(dirty, (std::set<uint64_t>{0, 3, 4}));
    EXPECT_TRUE(manager->builds.empty());
    EXPECT_TRUE(sheet->isAutoIndexing());
}

// A paged table of two pages of which one stays in memory: every write
// and every undo goes through page loads and evictions.
TEST(ReplaceAllCommand, PagedTableMatchesReplacingCellByCell) {
    constexpr int32_t kPagedRows = 12000;
    auto pagedSheet = [](const tamborix::test::TempFolder& folder) {
        const std::string source = (folder.path() / "t.csv").string();
        { std::ofstream(source) << "x\n"; }
        auto sheet = std::make_shared<Sheet>("P");
        sheet->enablePagedMode(source, 2, 1, (folder.path() / "pages").string());
        for (int32_t row = 0; row < kPagedRows; ++row) {
            sheet->setCellValue(CellAddress(row, 0), CellValue::fromText(row % 3 ? "PDX" : "pdx-" + std::to_string(row)));
            sheet->setCellValue(CellAddress(row, 1), CellValue::fromNumberFormatted(row));
        }
        return sheet;
    };
    auto pagedState = [](Sheet& sheet) {
        std::string out;
        auto& store = *sheet.getPagedStorage();
        for (int32_t row = 0; row < kPagedRows; ++row)
            out += store.getCellValue(row, 0).toString() + ',' + store.getCellValue(row, 1).toString() + '\n';
        return out;
    };
    tamborix::test::TempFolder batchFolder, cellFolder;
    auto batchSheet = pagedSheet(batchFolder);
    auto cellSheet = pagedSheet(cellFolder);
    const std::string before = pagedState(*batchSheet);
    std::vector<CellAddress> cells;
    for (int32_t row = 0; row < kPagedRows; row += 2) cells.emplace_back(row, 0);

    ReplaceAllCommand batch(batchSheet, cells, "pdx", "PDQ", false);
    ReplaceCommand oneByOne(cellSheet, cells, "pdx", "PDQ", false);
    ASSERT_TRUE(batch.execute());
    ASSERT_TRUE(oneByOne.execute());
    const std::string after = pagedState(*cellSheet);
    ASSERT_NE(after, before);
    EXPECT_EQ(pagedState(*batchSheet), after);
    ASSERT_TRUE(batch.undo());
    EXPECT_EQ(pagedState(*batchSheet), before);
    ASSERT_TRUE(batch.execute());
    EXPECT_EQ(pagedState(*batchSheet), after);
}

// With someone waiting between blocks, the cells are written in blocks
// even when captured beforehand (as the interface does under its reader
// hold), and put back in blocks by the undo, the table whole at each wait:
// the cells before the wait changed, none after, and every row whole (a
// bold cell, which the undo puts back whole, with its row). The end, undo
// and redo are those of one batch.
TEST(ReplaceAllCommand, WritesInBlocksWithTheTableWholeBetweenThem) {
    constexpr int32_t kRows = 12000;
    constexpr int32_t kColumns = 6;
    const CellAddress boldCell(5461, 2);
    auto sheetOf = [&](const tamborix::test::TempFolder* folder) {
        auto sheet = std::make_shared<Sheet>("B");
        if (folder) {
            const std::string source = (folder->path() / "t.csv").string();
            { std::ofstream(source) << "x\n"; }
            sheet->enablePagedMode(source, kColumns, 1, (folder->path() / "pages").string());
        }
        std::vector<std::pair<CellAddress, CellValue>> values;
        for (int32_t row = 0; row < kRows; ++row)
            for (int32_t column = 0; column < kColumns; ++column)
                values.emplace_back(CellAddress(row, column), CellValue::fromText(row % 3 ? "PDX" : "pdx-" + std::to_string(row)));
        EXPECT_TRUE(sheet->setCellValues(values).isOk());
        if (!folder) {
            Cell bold = sheet->getCellAt(boldCell);
            bold.style.bold = true;
            sheet->setCell(boldCell, bold);
        }
        return sheet;
    };
    auto stateOf = [&](Sheet& sheet) { return state(sheet, kRows, kColumns); };
    for (const bool paged : {true, false}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        tamborix::test::TempFolder blockFolder, batchFolder;
        auto blockSheet = sheetOf(paged ? &blockFolder : nullptr);
        auto batchSheet = sheetOf(paged ? &batchFolder : nullptr);
        const std::string before = stateOf(*blockSheet);
        const std::vector<CellAddress> cells = everyCell(kRows, kColumns);

        ReplaceAllCommand blocks(blockSheet, cells, "pdx", "PDQ", false);
        bool undoing = false;
        auto changed = [&](const CellAddress& cell) {
            return blockSheet->getCellAt(cell).value.toString().starts_with("PDQ") != undoing;
        };
        std::vector<size_t> firstUnchanged;
        blocks.setBetweenBlocks([&] {
            size_t first = 0;
            while (first < cells.size() && changed(cells[first])) ++first;
            for (size_t later = first; later < cells.size(); ++later)
                if (changed(cells[later])) {
                    ADD_FAILURE() << cells[later].toString() << " changed before " << cells[first].toString();
                    break;
                }
            firstUnchanged.push_back(first);
        });
        blocks.captureNow();
        ASSERT_TRUE(blocks.execute());
        ReplaceAllCommand batch(batchSheet, cells, "pdx", "PDQ", false);
        ASSERT_TRUE(batch.execute());
        const std::string after = stateOf(*batchSheet);
        ASSERT_NE(after, before);
        EXPECT_EQ(stateOf(*blockSheet), after);
        // 72,000 cells in blocks of about 32,768 (in memory, of about a
        // range write's block there), each ending with its last row.
        const size_t blockCells = paged ? 32768 : size_t(spreadsheet::history::RangeSnapshot::kMemoryBlockCells);
        const size_t blockEnd = (blockCells + kColumns - 1) / kColumns * kColumns;
        std::vector<size_t> rowEnds;
        for (size_t end = blockEnd; end < cells.size(); end += blockEnd) rowEnds.push_back(end);
        EXPECT_EQ(firstUnchanged, rowEnds);

        firstUnchanged.clear();
        undoing = true;
        ASSERT_TRUE(blocks.undo());
        EXPECT_EQ(stateOf(*blockSheet), before);
        EXPECT_EQ(firstUnchanged, rowEnds);

        blocks.setBetweenBlocks({});
        ASSERT_TRUE(blocks.execute());
        EXPECT_EQ(stateOf(*blockSheet), after);
    }
}

}  // namespace
