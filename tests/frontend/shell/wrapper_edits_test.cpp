// The engine client against the real engine: edits (also under a filter),
// undo and redo, and CSV exports.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/shell/wrapper_engine_fixture.h"

using namespace wrapper_test;

// Edits cells through the client, then checks the result by reading cells, by the modified flag,
// by undo and redo, and by the lines of exported CSV files. The flag is only ever raised by the
// calls tested here, so tests set it to 0 before the step they want to observe. Row arguments are
// logical: under a filter they count visible rows, and without one they equal the physical rows.
TEST_F(WrapperEngine, SetAndClearRoundTripAndMarkModified) {
    LoadFixture();
    ASSERT_EQ(SpreadsheetWrapper_SetCellText(client_, 0, 2, u"Ünïcødé ✓ \U0001F600"), 1) << LastErrorUtf8();
    EXPECT_EQ(client_->modified, 1);
    EXPECT_EQ(Cell(0, 2), u"Ünïcødé ✓ \U0001F600");

    // A long text reads back as whole characters (the engine's cell record
    // holds 255 bytes), never as nothing.
    std::u16string accents(200, u'é');
    ASSERT_EQ(SpreadsheetWrapper_SetCellText(client_, 0, 3, accents.c_str()), 1);
    std::u16string read = Cell(0, 3);
    EXPECT_FALSE(read.empty());
    // The 200 accented letters take 400 bytes in UTF-8, so at most 127 of them fit into 255 bytes.
    // Comparing with a prefix of the same length accepts any cut between characters and rejects a
    // half character at the end.
    EXPECT_EQ(read, accents.substr(0, read.size()));

    client_->modified = 0;
    ASSERT_EQ(SpreadsheetWrapper_ClearCell(client_, 0, 2), 1);
    EXPECT_EQ(client_->modified, 1);
    EXPECT_EQ(Cell(0, 2), u"");
    // Null text is a valid edit that empties the cell, not an error.
    ASSERT_EQ(SpreadsheetWrapper_SetCellText(client_, 0, 1, nullptr), 1);
    EXPECT_EQ(Cell(0, 1), u"");
}

TEST_F(WrapperEngine, BadEditsChangeNothing) {
    LoadFixture();
    const char16_t loneSurrogate[] = {u'x', 0xD800, 0};
    EXPECT_EQ(SpreadsheetWrapper_SetCellText(client_, 0, 1, loneSurrogate), 0);
    EXPECT_EQ(LastError(), u"Failed to convert text to UTF-8");
    EXPECT_EQ(Cell(0, 1), u"tenth");
    // The conversion fails before the engine is called, so there is no undo step either.
    EXPECT_FALSE(SpreadsheetWrapper_CanUndo(client_)) << "nothing reached the engine";
    EXPECT_EQ(client_->modified, 0);

    EXPECT_EQ(SpreadsheetWrapper_SetCellText(nullptr, 0, 1, u"x"), 0);
    EXPECT_EQ(LastError(), u"Invalid wrapper for SetCellText");
    EXPECT_EQ(SpreadsheetWrapper_ClearCell(nullptr, 0, 1), 0);
    EXPECT_EQ(LastError(), u"Invalid wrapper for ClearCell");
    // A client record without an engine handle is refused with the same message as a null client.
    SpreadsheetClient noHandle{};
    EXPECT_EQ(SpreadsheetWrapper_SetCellText(&noHandle, 0, 1, u"x"), 0);
    EXPECT_EQ(LastError(), u"Invalid wrapper for SetCellText");

    EXPECT_EQ(SpreadsheetWrapper_SetCellText(client_, -1, 1, u"x"), 0);
    EXPECT_EQ(client_->modified, 0);
}

TEST_F(WrapperEngine, EditsUnderAFilterTakeTheLogicalRow) {
    LoadFixture();
    ASSERT_EQ(SpreadsheetWrapper_ApplyTextFilter(client_, 1, u">1"), 1) << LastErrorUtf8();
    EXPECT_EQ(client_->modified, 1);
    int32_t visibleCount = 0;
    // Two calls: the first, with no buffer, gets the count that sizes the vector, and the second
    // fills it.
    ASSERT_EQ(ss_get_visible_rows(client_->handle, nullptr, 0, &visibleCount), 0);
    std::vector<int32_t> visible(static_cast<size_t>(visibleCount));
    ASSERT_EQ(ss_get_visible_rows(client_->handle, visible.data(), visibleCount, &visibleCount), 0);
    ASSERT_GE(visibleCount, 2);
    ASSERT_EQ(visible[visibleCount - 1], 4) << "the last row (7.5) passes the filter";
    // Logical and physical row must differ here, or the edit below would pass without any
    // translation. The values 5 and 7.5 in rows 3 and 4 pass the filter while 0.1 and 0.25 do not,
    // so the last two visible rows are 3 and 4 at smaller logical positions.
    ASSERT_NE(visible[visibleCount - 2], visibleCount - 2) << "rows before it are hidden";

    // Logical row visibleCount - 1 is physical row 4.
    client_->modified = 0;
    ASSERT_EQ(SpreadsheetWrapper_SetCellText(client_, 0, visibleCount - 1, u"edited"), 1) << LastErrorUtf8();
    EXPECT_EQ(client_->modified, 1);
    EXPECT_EQ(Cell(0, visibleCount - 1), u"edited");
    // Clears another column of the same row, so that both the edit and the clear can be checked
    // once the filter is gone.
    ASSERT_EQ(SpreadsheetWrapper_ClearCell(client_, 2, visibleCount - 1), 1) << LastErrorUtf8();

    // Past the visible rows: hidden by the filter.
    client_->modified = 0;
    // Logical rows run from 0 to visibleCount - 1, so this is the first one with no visible row
    // behind it.
    EXPECT_EQ(SpreadsheetWrapper_SetCellText(client_, 0, visibleCount, u"lost"), 0);
    EXPECT_EQ(LastError(), u"Row is hidden by filters");
    EXPECT_EQ(SpreadsheetWrapper_ClearCell(client_, 0, visibleCount), 0);
    EXPECT_EQ(LastError(), u"Row is hidden by filters");
    EXPECT_EQ(client_->modified, 0);

    ASSERT_EQ(SpreadsheetWrapper_ClearAllFilters(client_), 1);
    EXPECT_EQ(client_->modified, 1);
    // With the filter gone, row numbers are physical again: both edits must show up in row 4, and
    // row 1 must be untouched.
    EXPECT_EQ(Cell(0, 4), u"edited");
    EXPECT_EQ(Cell(2, 4), u"");
    EXPECT_EQ(Cell(0, 1), u"tenth");
}

TEST_F(WrapperEngine, UndoAndRedo) {
    LoadFixture();
    // Loading a table leaves no undo step, so undo and redo both refuse and do not mark the
    // client.
    EXPECT_FALSE(SpreadsheetWrapper_CanUndo(client_));
    EXPECT_EQ(SpreadsheetWrapper_Undo(client_), 0);
    EXPECT_EQ(LastError(), u"Nothing to undo");
    EXPECT_EQ(SpreadsheetWrapper_Redo(client_), 0);
    EXPECT_EQ(LastError(), u"Nothing to redo");
    EXPECT_EQ(client_->modified, 0);

    ASSERT_EQ(SpreadsheetWrapper_SetCellText(client_, 0, 1, u"new"), 1);
    EXPECT_EQ(Cell(0, 1), u"new");  // now in the engine's cell cache
    client_->modified = 0;
    ASSERT_TRUE(SpreadsheetWrapper_CanUndo(client_));
    ASSERT_EQ(SpreadsheetWrapper_Undo(client_), 1) << LastErrorUtf8();
    EXPECT_EQ(client_->modified, 1);
    // The cell was read after the edit, so the old text appears only if undo also gets rid of the
    // cached one.
    EXPECT_EQ(Cell(0, 1), u"tenth");
    ASSERT_TRUE(SpreadsheetWrapper_CanRedo(client_));
    ASSERT_EQ(SpreadsheetWrapper_Redo(client_), 1) << LastErrorUtf8();
    EXPECT_EQ(Cell(0, 1), u"new");
    EXPECT_FALSE(SpreadsheetWrapper_CanRedo(client_));

    EXPECT_EQ(SpreadsheetWrapper_Undo(nullptr), 0);
    EXPECT_EQ(LastError(), u"Invalid wrapper for Undo");
    EXPECT_EQ(SpreadsheetWrapper_Redo(nullptr), 0);
    EXPECT_EQ(LastError(), u"Invalid wrapper for Redo");
    EXPECT_FALSE(SpreadsheetWrapper_CanUndo(nullptr));
    EXPECT_FALSE(SpreadsheetWrapper_CanRedo(nullptr));
}

TEST_F(WrapperEngine, ExportsToANonAsciiPath) {
    LoadFixture();
    std::u16string longText(10000, u'ß');
    ASSERT_EQ(SpreadsheetWrapper_SetCellText(client_, 0, 2, longText.c_str()), 1);

    std::filesystem::path all = dir_ / "ausgabe äöü 東京.csv";
    ASSERT_EQ(SpreadsheetWrapper_ExportCSV(client_, Wide(all.string()).c_str()), 1) << LastErrorUtf8();
    std::vector<std::string> lines = Lines(ReadFile(all));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "tenth,0.1,true,2024-01-17");
    // The 10000 letters take 20000 bytes, far more than the 255 of a cell record, so the export
    // cannot take its text from there.
    EXPECT_EQ(lines[2], platform::ToUtf8(longText) + ",0.25,no,2024-02-29") << "the long text is stored whole";
    EXPECT_EQ(lines[4], "Grüße 東京,7.5,yes,2024-03-01");

    ASSERT_EQ(SpreadsheetWrapper_ApplyTextFilter(client_, 1, u">1"), 1);
    std::filesystem::path filtered = dir_ / "gefiltert ñ.csv";
    ASSERT_EQ(SpreadsheetWrapper_ExportCSVFiltered(client_, Wide(filtered.string()).c_str()), 1) << LastErrorUtf8();
    std::vector<std::string> visibleLines = Lines(ReadFile(filtered));
    ASSERT_FALSE(visibleLines.empty());
    EXPECT_EQ(visibleLines.back(), "Grüße 東京,7.5,yes,2024-03-01");
    for (const std::string& line : visibleLines) {
        EXPECT_EQ(line.find("tenth"), std::string::npos) << "0.1 is filtered out";
        EXPECT_EQ(line.find("0.25"), std::string::npos) << "0.25 is filtered out";
    }
}

TEST_F(WrapperEngine, FailedExportsReportAndKeepTheOldFile) {
    LoadFixture();
    // A folder that does not exist.
    std::filesystem::path missing = dir_ / "no such folder" / "out.csv";
    EXPECT_EQ(SpreadsheetWrapper_ExportCSV(client_, Wide(missing.string()).c_str()), 0);
    EXPECT_EQ(LastErrorUtf8(), ss_get_last_error(client_->handle));
    // Needed beside the comparison above, which two empty messages would also pass.
    EXPECT_FALSE(LastError().empty());
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A name at the length limit: the old file stays when the write fails.
    std::filesystem::path old = dir_ / (std::string(250, 'n') + ".csv");
    // The name has 250 + 4 = 254 bytes, one below the usual limit of 255 on Linux file systems.
    // The file itself can be created, but a name two bytes longer could not.
    std::ofstream(old, std::ios::binary) << "old content\n";
    for (auto exportFunction : {SpreadsheetWrapper_ExportCSV, SpreadsheetWrapper_ExportCSVFiltered}) {
        EXPECT_EQ(exportFunction(client_, Wide(old.string()).c_str()), 0);
        EXPECT_EQ(LastErrorUtf8(), ss_get_last_error(client_->handle));
        EXPECT_EQ(ReadFile(old), "old content\n");
    }

    // One row per export function, since the messages carry the function's name. A null client or
    // path gives invalidWide, and a client record without an engine handle gives invalidHandle.
    struct Case {
        int (*exportFunction)(SpreadsheetClient*, LPCWSTR);
        const char16_t* invalidWide;
        const char16_t* invalidHandle;
    };
    const Case cases[] = {
        {SpreadsheetWrapper_ExportCSV, u"Invalid parameters for ExportCSVW", u"Invalid parameters for ExportCSV"},
        {SpreadsheetWrapper_ExportCSVFiltered, u"Invalid parameters for ExportCSVFilteredW",
         u"Invalid parameters for ExportCSVFiltered"},
    };
    const char16_t loneSurrogate[] = {u'a', 0xD800, 0};
    SpreadsheetClient noHandle{};
    for (const Case& c : cases) {
        EXPECT_EQ(c.exportFunction(nullptr, u"x.csv"), 0);
        EXPECT_EQ(LastError(), c.invalidWide);
        EXPECT_EQ(c.exportFunction(client_, nullptr), 0);
        EXPECT_EQ(LastError(), c.invalidWide);
        EXPECT_EQ(c.exportFunction(client_, loneSurrogate), 0);
        EXPECT_EQ(LastError(), u"Failed to convert filepath to UTF-8");
        EXPECT_EQ(c.exportFunction(&noHandle, u"x.csv"), 0);
        EXPECT_EQ(LastError(), c.invalidHandle);
    }
}
