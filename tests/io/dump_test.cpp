// The sheet text dump: header, headings, cell parts with their notes and
// kinds, merged blocks and the region list, through the facade's dumpSheet.

#include "spreadsheet/io/dump.h"

#include <gtest/gtest.h>

#include <sstream>

#include "spreadsheet/api/spreadsheet.h"

namespace {

using spreadsheet::api::Spreadsheet;
using spreadsheet::core::types::CellValue;
using spreadsheet::io::AsciiDumper;

// Splits a dump at its newlines and drops them. Blank lines inside are kept, but the newline that
// ends the text adds no empty last line, so line counts and the zero-based indexes used below are
// exact.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The row line of a one-row sheet with columns A.. (line 6 of the dump).
std::string rowLine(Spreadsheet& book) { return linesOf(book.dumpSheet(-1, false)).at(6); }

// The separator of a one-column sheet: 4 dashes under the row label, then 16 for the cell, which
// are its 14 characters and a space on either side.
const std::string kSeparator1 = "----+----------------+";

}  // namespace

TEST(SheetDumpTest, EmptySheetGivesHeaderOneHeadingAndOneEmptyRow) {
    Spreadsheet book;
    EXPECT_EQ(book.dumpSheet(-1, false),
              "Sheet: \"Sheet1\"\n"
              "Font Size: 11.0pt\n"
              "Active: A1\n"
              "\n"
              "    | A[80px,Arial] |\n" +
                  kSeparator1 + "\n" +
                  "   1 | type:Empty     |\n" + kSeparator1 + "\n");
}

TEST(SheetDumpTest, CellPartsShowKindsNotesAndCuts) {
    struct Case {
        const char* name;
        CellValue value;
        std::string part;  // the 14 characters between "| " and " |"
    };
    // The texts of 14 and 15 bytes stand on the two sides of the limit: the first fills the cell,
    // the second keeps 11 characters and gets three dots, 14 again.
    const Case cases[] = {
        {"number right-aligned", CellValue::fromInteger(42), "            42"},
        {"text left-aligned, no kind", CellValue::fromText("hello"), "hello         "},
        {"text of 14 bytes whole", CellValue::fromText("abcdefghijklmn"), "abcdefghijklmn"},
        {"text of 15 bytes cut", CellValue::fromText("abcdefghijklmno"), "abcdefghijk..."},
        {"boolean with its kind", CellValue::fromBoolean(false),
         CellValue::fromBoolean(false).toString() + " type:Boolean"},
        {"multi-byte text counted by characters", CellValue::fromText("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9           "},
    };
    for (const Case& c : cases) {
        Spreadsheet book;
        ASSERT_TRUE(book.setCellValueA1("A1", c.value).isOk());
        // Only the boolean's part is written uncut in the table, as its length depends on
        // toString(), so it is cut here. The size counts bytes: the accented text takes 16 bytes
        // for its 14 characters, and the test for "type:" keeps it from being cut.
        std::string expected = c.part.size() <= 14 || c.part.find("type:") == std::string::npos
                                   ? c.part
                                   : c.part.substr(0, 11) + "...";
        EXPECT_EQ(rowLine(book), "   1 | " + expected + " |") << c.name;
    }
}

// Notes share the 14 characters with the value and are cut with it, so each expected line shows
// just the start of the first notes: "x color:rgb" is 11 characters, then the dots.
TEST(SheetDumpTest, StyleNotesFollowTheValue) {
    Spreadsheet book;
    ASSERT_TRUE(book.setCellValueA1("A1", CellValue::fromText("x")).isOk());
    EXPECT_EQ(rowLine(book), "   1 | x              |");  // default style: no notes
    book.setCellTextColorA1("A1", 0xFFFF0000);
    EXPECT_EQ(rowLine(book), "   1 | x color:rgb... |");

    Spreadsheet aligned;
    ASSERT_TRUE(aligned.setCellValueA1("A1", CellValue::fromText("a")).isOk());
    aligned.setCellAlignmentA1("A1", 1, 6);  // Center, Bottom
    EXPECT_EQ(rowLine(aligned), "   1 | a Center Bo... |");
    auto sheet = aligned.getActiveSheet();
    auto cell = sheet->getCellAt(spreadsheet::core::types::parseCellAddress("A1"));
    // Left and top give no note: the background note comes straight after the value, where
    // "Center" stood before.
    cell.style.horizontalAlign = spreadsheet::core::Alignment::LEFT;
    cell.style.verticalAlign = spreadsheet::core::Alignment::TOP;
    cell.style.backgroundColor = {0, 0, 255, 255};
    sheet->setCellStyle(spreadsheet::core::types::parseCellAddress("A1"), cell.style);
    EXPECT_EQ(rowLine(aligned), "   1 | a bg:rgba(0... |");
}

// The 16 lines are 6 up to the first separator, 3 for row 1 (label, value line, separator), 2 each
// for rows 2 and 3, a blank line, the list's title and its one region.
TEST(SheetDumpTest, MergedBlocksGetLabelsInfoLinesAndTheRegionList) {
    Spreadsheet book;
    ASSERT_TRUE(book.setCellValueA1("A1", CellValue::fromText("x")).isOk());
    ASSERT_TRUE(book.setCellValueA1("B2", CellValue::fromText("y")).isOk());
    ASSERT_TRUE(book.mergeCells("A1:B2").isOk());
    ASSERT_TRUE(book.setCellValueA1("B3", CellValue::fromText("z")).isOk());  // keeps the block in the data range
    auto lines = linesOf(book.dumpSheet(-1, false));
    ASSERT_EQ(lines.size(), 16u);
    const std::string separator = "----+----------------+----------------+";
    EXPECT_EQ(lines[4], "    | A[80px,Arial] | B[80px,Arial] |");
    EXPECT_EQ(lines[5], separator);
    // The label is centred between the brackets in 29 characters: "Merged A1:B2" takes 12, and of
    // the 17 left over 8 go before it and 9 after.
    EXPECT_EQ(lines[6], "   1 | [" + std::string(8, ' ') + "Merged A1:B2" + std::string(9, ' ') + "]|" +
                            std::string(15, ' ') + "|");
    EXPECT_EQ(lines[7], "    | value:\"x\"      |                |");
    EXPECT_EQ(lines[8], separator);
    // Covered cells are blank in the grid, without even a "type:Empty". The "y" that B2 held
    // before the merge shows up only in the region list.
    EXPECT_EQ(lines[9], "   2 |" + std::string(15, ' ') + "|" + std::string(15, ' ') + "|");
    EXPECT_EQ(lines[10], separator);
    EXPECT_EQ(lines[11], "   3 | type:Empty     | z              |");
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(lines[14], "Merged Regions:");
    // The list line: preserved cells in the map's order, ",  " between them.
    std::string regionLine = book.dumpSheet(-1, false);
    // The title and its newline are 16 characters, so the rest starts at the region's own line and
    // runs to the end of the dump.
    regionLine = regionLine.substr(regionLine.find("Merged Regions:\n") + 16);
    // With position 0, rfind looks at the start of the text only, so this checks a prefix. The
    // cells after it are searched for one by one, because their order is not fixed.
    EXPECT_EQ(regionLine.rfind("  A1:B2 -> \"x\" (original: ", 0), 0u) << regionLine;
    EXPECT_NE(regionLine.find("B2=\"y\""), std::string::npos);
    EXPECT_EQ(std::count(regionLine.begin(), regionLine.end(), '='), 4);  // all four cells
    EXPECT_NE(regionLine.find("\",  "), std::string::npos);
    EXPECT_EQ(regionLine.substr(regionLine.size() - 2), ")\n");
}

// In a block one column wide the label has 13 characters for a field of 12 and pushes the bracket
// out instead of being cut. The value line below is still cut to 14, with the colour note
// following the value.
TEST(SheetDumpTest, NarrowRegionLabelIsWrittenWholeAndMainCellColourIsNoted) {
    Spreadsheet book;
    ASSERT_TRUE(book.setCellValueA1("A1", CellValue::fromText("t")).isOk());
    book.setCellTextColorA1("A1", 0xFFFF0000);
    ASSERT_TRUE(book.mergeCells("A1:A10").isOk());
    ASSERT_TRUE(book.setCellValueA1("A11", CellValue::fromText("end")).isOk());
    auto lines = linesOf(book.dumpSheet(-1, false));
    EXPECT_EQ(lines[6], "   1 | [Merged A1:A10]|");  // 12-character field, longer label kept
    EXPECT_EQ(lines[7], "    | value:\"t\" c... |");
    EXPECT_EQ(lines[9], "   2 |" + std::string(15, ' ') + "|");
}

// Every row up to the last one used is written, empty or not, as a row line and a separator, so
// row n is at 6 + 2 * (n - 1). The label of row 10000 is five characters wide and moves only its
// own line; row 9999 keeps the usual four.
TEST(SheetDumpTest, LongRowNumbersWidenTheirLabels) {
    Spreadsheet book;
    ASSERT_TRUE(book.setCellValueA1("A10000", CellValue::fromInteger(1)).isOk());
    auto lines = linesOf(book.dumpSheet(-1, false));
    ASSERT_EQ(lines.size(), 6u + 2 * 10000);
    EXPECT_EQ(lines[6 + 2 * 9998], "9999 | type:Empty     |");
    EXPECT_EQ(lines[6 + 2 * 9999], "10000 |              1 |");
}

TEST(SheetDumpTest, FacadeChoosesTheSheetAndReportsMissingOnes) {
    Spreadsheet book;
    ASSERT_TRUE(book.createSheet("Two").isOk());
    book.setActiveSheetIndex(1);
    EXPECT_EQ(linesOf(book.dumpSheet(-1, false)).at(0), "Sheet: \"Two\"");  // -1: the active sheet
    EXPECT_EQ(linesOf(book.dumpSheet(0, false)).at(0), "Sheet: \"Sheet1\"");

    // The book has two sheets, so index 5 names none. The answer is a message in the returned
    // text, and the size check asks for some reason after the prefix.
    std::string missing = book.dumpSheet(5, false);
    EXPECT_EQ(missing.rfind("No sheet found: ", 0), 0u) << missing;
    EXPECT_GT(missing.size(), std::string("No sheet found: ").size());

    // The second argument decides whether the text is also printed; it is returned either way. The
    // checks search the captured output instead of comparing it whole, so other output around the
    // dump does not matter.
    testing::internal::CaptureStdout();
    std::string text = book.dumpSheet(1, true);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(text), std::string::npos);
    testing::internal::CaptureStdout();
    book.dumpSheet(1, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Sheet: "), std::string::npos);
}

// The first number is the full cell width, the spaces at both sides included: 20 dashes in the
// separator, and 18 characters for the value, here 17 spaces and the 7.
TEST(SheetDumpTest, WiderCellsWidenEveryPart) {
    Spreadsheet book;
    ASSERT_TRUE(book.setCellValueA1("A1", CellValue::fromInteger(7)).isOk());
    std::string text = AsciiDumper(20, 4).dump(*book.getActiveSheet());
    auto lines = linesOf(text);
    // The heading's left bar is part of the centred text: "| A[80px,Arial]" has 15 characters, so
    // 2 of the 5 spare spaces go before the bar, after the 4 of the row label, and 3 go behind the
    // text.
    EXPECT_EQ(lines[4], "      | A[80px,Arial]   |");  // the heading text centred in 20
    EXPECT_EQ(lines[5], "----+--------------------+");
    EXPECT_EQ(lines[6], "   1 | " + std::string(17, ' ') + "7 |");
    // A width too small for a cell is refused by the constructor, before anything is dumped.
    EXPECT_THROW(AsciiDumper(4, 4), std::invalid_argument);
}
