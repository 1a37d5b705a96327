// Replace-all over whole columns of a table held in memory, a run of rows
// at a time: on mixed columns (texts, numbers, a typed column, empty cells,
// cells that match and keep their text), with and without a header row and
// rows a filter hides, it leaves the cells a replace of the found cells one
// by one leaves, and its undo and redo put them back; it keeps the replaced
// cells compactly, and leaves columns holding styles or formulas to the
// value-by-value road.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/history/column_replace_command.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/storage/sheet.h"
#include "storage/sheet_fakes.h"

namespace {

using spreadsheet::core::Cell;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::data_types::ColumnTypeSpec;
using spreadsheet::history::ColumnReplaceCommand;
using spreadsheet::history::ReplaceCommand;
using spreadsheet::storage::Sheet;

constexpr int32_t kRows = 300;
constexpr int32_t kColumns = 4;

// Every cell of the block as kind and text.
std::string state(Sheet& sheet) {
    std::ostringstream out;
    for (int32_t row = 0; row < kRows; ++row) {
        for (int32_t column = 0; column < kColumns; ++column) {
            const CellAddress address(row, column);
            if (!sheet.getStoredCell(address)) continue;
            const CellValue value = sheet.getCellValue(address);
            out << address.toString() << '=' << static_cast<int>(value.type()) << ':' << value.toString() << ' ';
        }
    }
    return out.str();
}

// A: texts of every case (some empty), B: numbers, C: a number-typed
// column, D: a text-typed column; runs of 64 rows left out here and there.
std::shared_ptr<Sheet> mixedSheet() {
    auto sheet = std::make_shared<Sheet>("M");
    const char* texts[] = {"apple pie", "Apple", "APPLE", "pineapple", "", "Äpfel äpfel", "banana", "a1"};
    sheet->setColumnTypeSpec(2, ColumnTypeSpec(CellType::Number));
    sheet->setColumnTypeSpec(3, ColumnTypeSpec(CellType::Text));
    for (int32_t row = 0; row < kRows; ++row) {
        if (row >= 128 && row < 192) continue;
        if (*texts[row % 8]) sheet->setCellValue(CellAddress(row, 0), CellValue::fromText(texts[row % 8]));
        if (row % 5 != 2) sheet->setCellValue(CellAddress(row, 1), CellValue::fromNumberFormatted(row * 11 + 1));
        if (row % 3 == 0)
            sheet->setCellValueForColumn(CellAddress(row, 2), CellValue::fromText(std::to_string(row + 1)), true);
        sheet->setCellValueForColumn(CellAddress(row, 3), CellValue::fromText(std::string(texts[(row + 3) % 8]) + "1"),
                                     true);
    }
    return sheet;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Case {
    const char* search;
    const char* replacement;
    bool matchCase;
    bool wholeCell;
    bool header;
    bool filtered;  // every third row from row 1 hidden
};

// Substrings either case, digits in texts, numbers and a number-typed
// column (which takes a number back as a number), texts a number column
// cannot take, whole cells, replacements that leave a found cell as it was,
// non-ASCII text, and nothing found.
const Case kCases[] = {
    {"apple", "pear", false, false, false, false}, {"apple", "pear", true, false, true, true},
    {"1", "9", true, false, true, false},          {"1", "x", false, false, false, true},
    {"APPLE", "Apple", false, true, false, false}, {"a", "a", false, false, true, true},
    {"ä", "ae", true, false, false, false},        {"zzz", "y", true, false, true, false},
};

TEST(ColumnReplaceInMemory, LeavesWhatReplacingTheFoundCellsOneByOneLeavesAndUndoesAndRedoes) {
    const CellRange area(CellAddress(0, 0), CellAddress(kRows - 1, kColumns - 1));
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.search) + " -> " + c.replacement + (c.matchCase ? " case" : "") +
                     (c.wholeCell ? " whole" : "") + (c.header ? " header" : "") + (c.filtered ? " filtered" : ""));
        auto sheet = mixedSheet();
        auto model = mixedSheet();
        if (c.header) {
            sheet->setHeaderRow(true, 0);
            model->setHeaderRow(true, 0);
        }
        const auto shown = [&](uint64_t row) { return !c.filtered || row % 3 != 1; };
        // The model: the cells a search finds on the rows replaced, each
        // replaced on its own.
        std::vector<CellAddress> found;
        for (int32_t row = c.header ? 1 : 0; row < kRows; ++row) {
            if (!shown(static_cast<uint64_t>(row))) continue;
            for (int32_t column = 0; column < kColumns; ++column) {
                const CellValue value = model->getCellValue(CellAddress(row, column));
                if (value.isEmpty()) continue;
                const std::string text = c.matchCase ? value.toString() : lower(value.toString());
                const std::string search = c.matchCase ? c.search : lower(c.search);
                if (c.wholeCell ? text == search : text.find(search) != std::string::npos) found.emplace_back(row, column);
            }
        }
        ReplaceCommand oneByOne(model, found, c.search, c.replacement, c.matchCase);
        ASSERT_TRUE(oneByOne.execute());

        ASSERT_TRUE(ColumnReplaceCommand::serves(*sheet, area, c.search, c.wholeCell));
        const std::string before = state(*sheet);
        const uint64_t version = sheet->getDataVersion();
        ColumnReplaceCommand command(sheet, area, c.search, c.replacement, c.matchCase, c.wholeCell, shown);
        EXPECT_EQ(command.execute(), !found.empty());
        EXPECT_EQ(command.foundCount(), found.size());
        const std::string after = state(*model);
        EXPECT_EQ(state(*sheet), after);
        if (found.empty()) continue;
        EXPECT_EQ(sheet->getDataVersion() > version, command.changedCount() > 0);
        ASSERT_TRUE(command.undo());
        EXPECT_EQ(state(*sheet), before);
        ASSERT_TRUE(command.execute());
        EXPECT_EQ(state(*sheet), after);
    }
}

TEST(ColumnReplaceInMemory, TellsTheIndexOfEachChangedColumnAndBuildsNone) {
    auto sheet = mixedSheet();
    auto manager = std::make_shared<tamborix::test::RecordingIndexManager>();
    sheet->setIndexManager(manager);
    sheet->setAutoIndexing(true);
    manager->builds.clear();
    manager->dirtied.clear();
    const CellRange area(CellAddress(0, 0), CellAddress(kRows - 1, kColumns - 1));
    ColumnReplaceCommand command(sheet, area, "apple", "pear", false, false, {});
    ASSERT_TRUE(command.execute());
    EXPECT_EQ(command.columnsChanged(), (std::set<uint64_t>{0, 3}));
    EXPECT_TRUE(std::set<uint64_t>(manager->dirtied.begin(), manager->dirtied.end()).contains(3));
    EXPECT_TRUE(manager->builds.empty());
}

// A long column of short codes: the step keeps less than the column's
// cells take in the store (a record of 9 bytes each), not a value each.
TEST(ColumnReplaceInMemory, KeepsTheReplacedCellsInLessThanTheColumnTakes) {
    constexpr int32_t kLong = 200000;
    auto sheet = std::make_shared<Sheet>("L");
    // Written straight into the store, no index told of each cell.
    sheet->setAutoIndexing(false);
    std::vector<CellValue> values;
    values.reserve(kLong);
    for (int32_t row = 0; row < kLong; ++row) values.push_back(CellValue::fromText("K" + std::to_string(row % 1000)));
    std::vector<spreadsheet::storage::SparseStorage::RowValues> rows;
    rows.reserve(kLong);
    for (int32_t row = 0; row < kLong; ++row) rows.push_back({row, &values[static_cast<size_t>(row)], 1});
    sheet->setRowValues(0, rows);
    const CellRange area(CellAddress(0, 0), CellAddress(kLong - 1, 0));
    ASSERT_TRUE(ColumnReplaceCommand::serves(*sheet, area, "K", false));
    ColumnReplaceCommand command(sheet, area, "K", "X", true, false, {});
    ASSERT_TRUE(command.execute());
    EXPECT_EQ(command.changedCount(), size_t{kLong});
    EXPECT_LT(command.keptBytes(), size_t{kLong} * 9);
    EXPECT_EQ(sheet->getCellValue(CellAddress(kLong - 1, 0)).toString(), "X999");
    ASSERT_TRUE(command.undo());
    EXPECT_EQ(sheet->getCellValue(CellAddress(kLong - 1, 0)).toString(), "K999");
    EXPECT_EQ(sheet->getCellValue(CellAddress(0, 0)).toString(), "K0");
}

TEST(ColumnReplaceInMemory, LeavesColumnsHoldingStylesOrFormulasToTheCellByCellRoad) {
    const CellRange area(CellAddress(0, 0), CellAddress(kRows - 1, kColumns - 1));
    auto styled = mixedSheet();
    Cell bold = Cell::fromValue(CellValue::fromText("apple"));
    bold.style.bold = true;
    styled->setCell(CellAddress(5, 1), bold);
    EXPECT_FALSE(ColumnReplaceCommand::serves(*styled, area, "apple", false));
    auto withFormula = mixedSheet();
    withFormula->setCellFormula(CellAddress(7, 2), "=B1+1");
    EXPECT_FALSE(ColumnReplaceCommand::serves(*withFormula, area, "apple", false));
    // Outside the area they are no hindrance; a pattern is.
    EXPECT_TRUE(ColumnReplaceCommand::serves(*withFormula, CellRange(CellAddress(0, 0), CellAddress(kRows - 1, 1)),
                                             "apple", false));
    EXPECT_FALSE(ColumnReplaceCommand::serves(*mixedSheet(), area, "ap%", false));
}

}  // namespace
