// The search engine against a plain scan of the same sheet, with and without
// column indexes, with hidden rows, a header row and edits after indexing;
// then find-next, find-all, replace and statistics.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

using namespace spreadsheet::services::search;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::services::indexing::AsyncIndexManagerAdapter;
using spreadsheet::services::indexing::lowerText;
using spreadsheet::storage::Sheet;

namespace {

using Addresses = std::vector<CellAddress>;

CellValue text(const std::string& s) { return CellValue::fromText(s); }
CellValue num(double d) { return CellValue::fromNumberFormatted(d); }

// A small sheet of texts (some numbers and empties among them), numbers,
// dates and booleans.
void fill(Sheet& sheet) {
    // Capitals, letters outside ASCII, a "%" and digits kept as text stand side by side, so case
    // folding, patterns and plain comparisons all have something to get wrong.
    const std::vector<std::string> words = {"Report", "report", "airport", "Ölfeld", "straße", "REPO", "x%y",
                                            "abc", "xAbcx", "12", "portal", "r-t"};
    for (int32_t r = 0; r < 48; ++r) {
        // Rows 7, 18, 29 and 40 hold a number among the texts. Rows 5, 31 and 44 stay empty; row
        // 18 would be empty too, but the number test comes first.
        if (r % 11 == 7) {
            sheet.setCellValue(CellAddress(r, 0), num(r));
        } else if (r % 13 != 5) {
            sheet.setCellValue(CellAddress(r, 0), text(words[static_cast<size_t>(r) % words.size()]));
        }
        // Rows give 12, 123 and 1.5 times the row in turn, so row 5 holds 7.5. Row 17 breaks the
        // column with a text.
        sheet.setCellValue(CellAddress(r, 1),
                           r == 17 ? text("n/a") : num(r % 3 == 0 ? 12 : r % 3 == 1 ? 123 : 1.5 * r));
        // The day is at most 28, so it exists in whichever month the row gives. Row 19 holds a
        // text in place of a date.
        sheet.setCellValue(CellAddress(r, 2), r == 19 ? text("n/a report")
                                                      : CellValue::fromDate(Date{2024, 1 + r % 12, 1 + r % 28}));
        if (r % 4 != 0) sheet.setCellValue(CellAddress(r, 3), CellValue::fromBoolean(r % 2 == 0));
        // Rows 0, 12, 24 and 36 hold "Report", rows 6, 18, 30 and 42 the text "12". The same words
        // stand in other columns too, so one query has hits in several columns.
        if (r % 6 == 0) sheet.setCellValue(CellAddress(r, 4), text(r % 12 == 0 ? "Report" : "12"));
    }
    // Numbers that show more than digits, and times.
    using spreadsheet::core::types::NumberPrecision;
    // The display text of this number is more than its digits. Queries such as "kg", "$3" and
    // "e+06" look for the parts that a comparison of bare numbers would miss.
    sheet.setCellValue(CellAddress(5, 5), CellValue::fromNumberText(5, "5 kg"));
    sheet.setCellValue(CellAddress(6, 5), CellValue::fromNumberFormatted(3.5, NumberPrecision::Auto, true, 2));
    sheet.setCellValue(CellAddress(7, 5), CellValue::fromNumberFormatted(1234567, NumberPrecision::Scientific));
    sheet.setCellValue(CellAddress(8, 5), CellValue::fromTime({8, 0, 0}));
    sheet.setCellValue(CellAddress(9, 5), CellValue::fromDateTime({2024, 2, 1, 8, 0, 0}));
}

// What find must answer: every cell of the data range read and tested.
Addresses scan(Sheet& sheet, const std::string& query, bool matchCase, bool entire,
               const SearchEngine::RowFilter& visible) {
    Addresses out;
    const CellRange range = sheet.getDataRange();
    // Without match case both sides are folded with the same lowerText, the query once and the
    // cell texts one by one.
    const std::string q = matchCase ? query : lowerText(query);
    for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
        // An empty filter converts to false, so without one no row is skipped.
        if (visible && !visible(static_cast<uint64_t>(r))) continue;
        for (int32_t c = range.start.column.value; c <= range.end.column.value; ++c) {
            const CellValue value = sheet.getCellValue(CellAddress(r, c));
            // Empty cells are left out before any comparison. Otherwise the empty query, which is
            // contained in every text, would also hit cells that hold nothing.
            if (value.isEmpty()) continue;
            const std::string t = matchCase ? value.toString() : lowerText(value.toString());
            // The order of the tests matters. A whole-cell search compares plainly, so "x%y" then
            // means these three characters; the "%" is a wildcard only when part of a cell may
            // match. Hits are collected row by row and, within a row, by column, and find has to
            // give the same order.
            const bool hit = entire                                 ? t == q
                             : q.find('%') != std::string::npos ? SearchEngine::wildcardMatch(t, q)
                                                                    : t.find(q) != std::string::npos;
            if (hit) out.emplace_back(r, c);
        }
    }
    return out;
}

// The queries run with and without match case and whole-cell search. Pairs that differ in case,
// such as "e+06" and "E+06", show whether match case is respected; "zzz" and the empty text cover
// no hit and the widest one.
const std::vector<std::string> kQueries = {"rep",  "REPORT", "Report", "12",  "1",    "ö",   "%port", "rep%",
                                           "r%t",  "%",      "true",   "",    "zzz",  "x%y", "2024-0", "ab%",
                                           "ÖLFELD", "1.5",  "-",      "r-t", "%e%o%", "18",   "n/a",
                                           "kg", "$3",     "e+06",   "E+06", "t08",  "T08:", "08:00:00"};

// Every hit findInColumn hands over, in its order.
Addresses inColumn(Sheet& sheet, SearchEngine& engine, const std::string& query, bool matchCase, bool entire, uint64_t column) {
    Addresses out;
    // The visitor returns true each time, which asks for the next hit, so the whole column is
    // collected.
    engine.findInColumn(query, matchCase, entire, column, [&](const CellAddress& hit, const CellValue& shown) {
        EXPECT_EQ(shown, sheet.getCellValue(hit)) << "the value handed over is the one the cell shows";
        out.push_back(hit);
        return true;
    });
    return out;
}

// The hits of columns first..last among `hits`.
Addresses ofColumns(const Addresses& hits, int32_t first, int32_t last) {
    Addresses out;
    // Keeps the order of the hits, so the result can be compared with what the engine returns for
    // these columns.
    std::copy_if(hits.begin(), hits.end(), std::back_inserter(out), [&](const CellAddress& hit) {
        return hit.column.value >= first && hit.column.value <= last;
    });
    return out;
}

// find, findInColumns over spans of columns, and findInColumn for each
// column (and one past the data), against the scan.
void expectEqualToScan(Sheet& sheet, SearchEngine& engine, const SearchEngine::RowFilter& visible,
                       const char* setting, const std::vector<std::string>& queries = kQueries) {
    // Read anew on each call, because edits between calls can widen the data. The sheet needs at
    // least two columns, since the span below starts at lastColumn - 1, which is converted to an
    // unsigned number.
    const int32_t lastColumn = sheet.getDataRange().end.column.value;
    for (const std::string& query : queries) {
        for (bool matchCase : {false, true}) {
            for (bool entire : {false, true}) {
                // One scan serves all three searches: find is compared with the full list, the
                // other two with the part that belongs to their columns.
                const Addresses expected = scan(sheet, query, matchCase, entire, visible);
                EXPECT_EQ(engine.find(query, matchCase, entire), expected)
                    << setting << ": '" << query << "' case=" << matchCase << " whole=" << entire;
                // The second span ends three columns past the data. With last column 5 it asks for
                // 4 to 8, and columns 6 to 8 must add nothing.
                for (auto [first, last] : {std::pair{1, 2}, std::pair{lastColumn - 1, lastColumn + 3}}) {
                    EXPECT_EQ(engine.findInColumns(query, matchCase, entire, static_cast<uint64_t>(first),
                                                   static_cast<uint64_t>(last)),
                              ofColumns(expected, first, last))
                        << setting << ": '" << query << "' case=" << matchCase << " whole=" << entire
                        << " columns " << first << "-" << last;
                }
                // The last round asks for a column past the data; ofColumns is empty there, so the
                // engine must hand over no hit.
                for (int32_t column = 0; column <= lastColumn + 1; ++column) {
                    EXPECT_EQ(inColumn(sheet, engine, query, matchCase, entire, static_cast<uint64_t>(column)),
                              ofColumns(expected, column, column))
                        << setting << ": '" << query << "' case=" << matchCase << " whole=" << entire
                        << " column " << column;
                }
            }
        }
    }
}

// Puts an empty sheet of three columns in disk pages below the folder.
void keepInPages(Sheet& sheet, const tamborix::test::TempFolder& folder) {
    // The small source file is written and closed before paging is switched on with its path. The
    // callers add their cells after that.
    const std::string source = (folder.path() / "table.csv").string();
    { std::ofstream(source) << "x\n"; }
    sheet.enablePagedMode(source, 3, 4, (folder.path() / "pages").string());
}

void indexEveryColumn(Sheet& sheet, AsyncIndexManagerAdapter& adapter) {
    // Covers columns 0 to 5, the ones that fill uses. The builds run in the background, so without
    // the wait after the loop a search could come before its index is ready and test the plain
    // reading instead.
    for (uint64_t column = 0; column < 6; ++column) adapter.buildIndex(column, sheet.getColumnValues(column), 4);
    adapter.getAsyncManager().waitForAll();
}

}  // namespace

TEST(SearchEngineTest, FindEqualsAScanWithAndWithoutIndexes) {
    Sheet sheet("Data");
    fill(sheet);
    auto adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    // The cast gives null when the sheet uses another kind of index manager; stopping here avoids
    // using that null below.
    ASSERT_NE(adapter, nullptr);
    // Hides rows 1, 4, 7 and so on, although the name speaks of a third: the rows with remainder 1
    // by 3.
    const SearchEngine::RowFilter everyThirdHidden = [](uint64_t row) { return row % 3 != 1; };

    // Without an adapter the engine has to read the cells, which gives the answers without an
    // index a check of their own first.
    SearchEngine plain(sheet, nullptr);
    expectEqualToScan(sheet, plain, {}, "no index");

    indexEveryColumn(sheet, *adapter);
    SearchEngine indexed(sheet, adapter, everyThirdHidden);
    expectEqualToScan(sheet, indexed, everyThirdHidden, "indexed, hidden rows");
    // The engine keeps its filter but stops applying it, so the scan it is compared with now runs
    // without one.
    indexed.setSearchHiddenRows(true);
    expectEqualToScan(sheet, indexed, {}, "indexed, hidden rows searched");

    // Edits after indexing: the edited columns are read until their rebuild lands.
    sheet.setCellValue(CellAddress(2, 0), text("fresh Report"));
    sheet.setCellValue(CellAddress(3, 1), num(4.25));
    // Row 50 lies below the 48 filled rows, so the indexed engine also has to find a hit outside
    // the range that was indexed.
    sheet.setCellValue(CellAddress(50, 0), text("Report"));
    // There is no wait before this call. The answers have to be right whether a rebuild is still
    // under way or already done.
    expectEqualToScan(sheet, indexed, {}, "after edits");
    // After the wait the rebuilds are done, so the same queries now meet the new indexes.
    adapter->getAsyncManager().waitForAll();
    expectEqualToScan(sheet, indexed, {}, "after rebuilds");
}

TEST(SearchEngineTest, SearchesReadAColumnWhoseIndexIsOutOfDateAndLeaveItSo) {
    Sheet sheet("Data");
    fill(sheet);
    auto adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    indexEveryColumn(sheet, *adapter);
    auto& manager = adapter->getAsyncManager();
    // Automatic indexing is off, so the edit below is not followed by a rebuild that would hide
    // the state under test. The column is marked out of date by hand instead.
    sheet.setAutoIndexing(false);
    sheet.setCellValue(CellAddress(2, 0), text("Report"));
    manager.markDirty(0);
    SearchEngine engine(sheet, adapter);
    // Row 2 changes from "airport" to "Report". An engine that trusted the old index would miss it
    // for "report" and "rep%".
    expectEqualToScan(sheet, engine, {}, "dirty column 0", {"report", "rep%", "12", "zzz"});
    // Searching must not change the index state: the column is still out of date and no build is
    // running or waiting.
    EXPECT_TRUE(manager.isDirty(0));
    EXPECT_FALSE(manager.isBuilding(0)) << "no rebuild was started";
    EXPECT_FALSE(manager.hasQueuedBuild(0));
}

// Literal searches take "%" as an ordinary character, also where the
// column's index answers prefix patterns.
TEST(SearchEngineTest, FindInColumnsWithoutPatternsTakesPercentAsText) {
    Sheet sheet("Data");
    fill(sheet);
    sheet.setCellValue(CellAddress(3, 0), text("rep%ort"));
    auto adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    for (const bool indexed : {false, true}) {
        if (indexed) indexEveryColumn(sheet, *adapter);
        // The first round gives the engine no adapter, the second a built index, and both must
        // give the same hits.
        SearchEngine engine(sheet, indexed ? adapter : nullptr);
        // The last argument switches patterns off. "REP%" then matches just the cell with
        // "rep%ort" in row 3, not the many cells that begin with "rep".
        EXPECT_EQ(engine.findInColumns("REP%", false, false, 0, 5, false), (Addresses{CellAddress(3, 0)}));
        // The scan is asked for whole cells here, because that is the mode in which it takes "%"
        // as plain text. In this data "x%y" fills the cells it occurs in, so both lists agree.
        EXPECT_EQ(engine.findInColumns("x%y", false, false, 0, 5, false),
                  ofColumns(scan(sheet, "x%y", false, true, {}), 0, 5));
        // Without the last argument patterns are on, and the same text finds the cells that start
        // with "rep".
        EXPECT_GT(engine.findInColumns("rep%", false, false, 0, 5).size(), 4u) << "a pattern";
    }
}

TEST(SearchEngineTest, FindInColumnStopsWhenTheVisitorHasEnough) {
    Sheet sheet("Data");
    fill(sheet);
    sheet.setHeaderRow(true, 0);
    auto adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    SearchEngine plain(sheet, nullptr);
    indexEveryColumn(sheet, *adapter);
    SearchEngine indexed(sheet, adapter);
    // "report" whole-cell in column 0 (index candidates) and "12" in column 1 (read whole).
    for (auto [query, column] : {std::pair<const char*, uint64_t>{"report", 0}, {"12", 1}}) {
        for (SearchEngine* engine : {&plain, &indexed}) {
            const Addresses all = inColumn(sheet, *engine, query, false, true, column);
            // More than three hits are needed; with fewer, stopping after the third could not be
            // told from running out of hits.
            ASSERT_GT(all.size(), 3u) << query;
            Addresses taken;
            engine->findInColumn(query, false, true, column, [&](const CellAddress& hit, const CellValue&) {
                taken.push_back(hit);
                // False on the third hit means enough. The list must then hold exactly the first
                // three hits, so no further hit may be handed over after that answer.
                return taken.size() < 3;
            });
            EXPECT_EQ(taken, Addresses(all.begin(), all.begin() + 3)) << query;
        }
    }
}

TEST(SearchEngineTest, HeaderRowsAndFormulaCellsAreFoundWithIndexes) {
    Sheet sheet("Data");
    fill(sheet);
    sheet.setCellValue(CellAddress(0, 0), text("Report"));
    sheet.setHeaderRow(true, 0);
    auto adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    indexEveryColumn(sheet, *adapter);
    SearchEngine engine(sheet, adapter);
    expectEqualToScan(sheet, engine, {}, "header row");

    // The formula is set in row 60, after the indexes were built and below the filled rows.
    sheet.setCellFormula(CellAddress(60, 0), "=1+1");
    expectEqualToScan(sheet, engine, {}, "with a formula");
    // The search sees the result a formula shows, so "2" finds the cell with "=1+1".
    const Addresses twos = engine.find("2", false, true);
    EXPECT_NE(std::find(twos.begin(), twos.end(), CellAddress(60, 0)), twos.end());
}

TEST(SearchEngineTest, ScansReadStoredCellsUnderAColumnOrderHeaderRowAndStyles) {
    Sheet sheet("Data");
    fill(sheet);
    // Styled cells are kept apart from the compact ones in the store.
    spreadsheet::core::CellStyle bold;
    bold.bold = true;
    sheet.setCellStyle(CellAddress(3, 0), bold);
    sheet.setCellStyle(CellAddress(12, 2), bold);
    sheet.setHeaderRow(true, 1);
    // Position 0 now shows stored column 4, position 1 stored column 2, and so on. Hits carry the
    // position shown, and the scan reads the cells by that position as well.
    sheet.setColumnOrder({4, 2, 0, 1, 3, 5});
    // If the order were not in force, the comparison below would pass without testing it.
    ASSERT_TRUE(sheet.isColumnOrderActive());
    // Hides rows 2, 7, 12 and so on, row 42 among them, which is why that row is absent from the
    // last list. Row 12 is also one of the two styled rows.
    SearchEngine engine(sheet, nullptr, [](uint64_t row) { return row % 5 != 2; });
    expectEqualToScan(sheet, engine, [](uint64_t row) { return row % 5 != 2; }, "column order, header row");
    // The column shown first is stored in column 4 ("12" on rows 6, 18, 30 and the hidden 42).
    Addresses firstColumn;
    // Column 0 as stored also holds "12", but it is now shown at position 2, so keeping the hits
    // of position 0 leaves those of stored column 4.
    for (const CellAddress& hit : engine.find("12", true, true)) {
        if (hit.column.value == 0) firstColumn.push_back(hit);
    }
    EXPECT_EQ(firstColumn, (Addresses{CellAddress(6, 0), CellAddress(18, 0), CellAddress(30, 0)}));
}

TEST(SearchEngineTest, PagedSheetsAreScannedFromTheirStore) {
    tamborix::test::TempFolder folder;
    Sheet sheet("Paged");
    keepInPages(sheet, folder);
    ASSERT_TRUE(sheet.isPagedMode());
    const std::vector<std::string> words = {"Report", "airport", "", "12", "Ölfeld", "x%y", "REPO"};
    for (int32_t r = 0; r < 40; ++r) {
        for (int32_t c = 0; c < 3; ++c) {
            // The index runs on from cell to cell, and as seven words do not divide evenly into
            // rows of three, the words shift from row to row and reach every column.
            const std::string& word = words[static_cast<size_t>(r * 3 + c) % words.size()];
            // An empty word leaves its cell unset, also in the number column. Row 39, column 1 has
            // index 39 * 3 + 1 = 118, remainder 6 by 7, which is "REPO", so the number 39 is
            // written and the search below can find it.
            if (!word.empty()) sheet.setCellValue(CellAddress(r, c), c == 1 ? num(r) : text(word));
        }
    }
    sheet.setHeaderRow(true, 0);
    SearchEngine engine(sheet, nullptr);
    expectEqualToScan(sheet, engine, {}, "paged");
    EXPECT_EQ(engine.find("39", false, true), (Addresses{CellAddress(39, 1)}));
}

// Several pages, read a span of rows at a time side by side: the same hits,
// with the filter, and whole-cell searches answered from the code column's index.
TEST(SearchEngineTest, PagedSheetsOfSeveralPagesGiveTheSameAnswers) {
    tamborix::test::TempFolder folder;
    Sheet sheet("P");
    keepInPages(sheet, folder);
    // Keeps the thousands of writes below from starting index builds. The first comparison needs
    // none, and the code column is indexed by hand later.
    sheet.setAutoIndexing(false);
    const char* codes[] = {"PDX", "pdx", "SEA", "PDXA", "Äpfel", ""};
    sheet.setCellValue(CellAddress(0, 0), text("code"));
    constexpr int32_t kRows = 45000;
    for (int32_t row = 1; row < kRows; ++row) {
        // Every sixth row has an empty code and gets no cell, so the index and the scan both meet
        // gaps.
        if (*codes[row % 6]) sheet.setCellValue(CellAddress(row, 0), text(codes[row % 6]));
        sheet.setCellValue(CellAddress(row, 1), num(row % 250));
        sheet.setCellValue(CellAddress(row, 2), text(row % 7 ? "Gate pdx " + std::to_string(row) : "x%"));
    }
    sheet.setHeaderRow(true, 0);
    ASSERT_TRUE(sheet.isPagedMode());
    const std::vector<std::string> queries = {"PDX", "pdx", "äpfel", "12", "p%x", "%DX", "x%", "CODE", "nothing"};
    const SearchEngine::RowFilter visible = [](uint64_t row) { return row % 11 != 3; };
    SearchEngine plain(sheet, nullptr, visible);
    expectEqualToScan(sheet, plain, visible, "paged", queries);

    auto adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    // Only column 0 gets an index. Columns 1 and 2 still have to be read, so one find has to merge
    // hits from both ways into row order.
    adapter->buildIndex(0, sheet.getColumnValues(0), 2);
    adapter->getAsyncManager().waitForAll();
    SearchEngine indexed(sheet, adapter, visible);
    expectEqualToScan(sheet, indexed, visible, "paged, indexed", {"PDX", "äpfel", "sea"});
    // The table holds what the queries look for: the comparisons are not of empty lists.
    EXPECT_GT(indexed.find("PDX", false, true).size(), 12000u);
    // Rows 1 to 44999 hold 6428 multiples of 7. Those hidden by the filter are 14, 91, 168 and so
    // on, one in 77, which makes 585, and 6428 - 585 = 5843. Whole-cell search takes "x%" as plain
    // text.
    EXPECT_EQ(plain.findInColumns("x%", true, true, 2, 2).size(), 5843u);  // every 7th row, less the hidden ones
}

TEST(SearchEngineTest, FindInColumnGivesTheFirstHitsWhateverItIsToldItWants) {
    // A paged, indexed column whose codes share text keys (first, second and
    // middle letter), with hidden rows, cells edited after the build and a
    // header row: whatever the caller says it wants, and however many hits it
    // takes, it gets the first hits a scan finds, in order.
    tamborix::test::TempFolder folder;
    Sheet sheet("P");
    keepInPages(sheet, folder);
    sheet.setAutoIndexing(false);
    // "QZJ" stands in the list twice and "qzj" once, so three of nine rows match it without match
    // case. "Qzj " ends in a blank and is no whole-cell hit.
    const char* codes[] = {"QZJ", "qzj", "QZA", "QZ", "QZJJ", "Qzj ", "QAJ", "abc", "QZJ"};
    sheet.setCellValue(CellAddress(0, 0), text("code"));
    constexpr int32_t kRows = 32000;
    for (int32_t row = 1; row < kRows; ++row) sheet.setCellValue(CellAddress(row, 0), text(codes[row % 9]));
    sheet.setHeaderRow(true, 0);
    ASSERT_TRUE(sheet.isPagedMode());
    auto adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    // Built and awaited before the engine is used, so that the first setting really starts from a
    // finished index.
    adapter->buildIndex(0, sheet.getColumnValues(0), 2);
    adapter->getAsyncManager().waitForAll();
    const SearchEngine::RowFilter visible = [](uint64_t row) { return row % 13 != 4; };
    SearchEngine indexed(sheet, adapter, visible);

    struct Case {
        const char* name;
        std::function<void()> before;
    };
    // The settings build on one another and have to run in this order: the second edits the sheet,
    // the third waits for what those edits started.
    const Case settings[] = {
        {"as built", [] {}},
        // Edits noted as the running program notes them: the index is patched
        // or left out of date (then rebuilt), and answers alike.
        {"edited after the build", [&] {
             // Switched on just before the edits, so these are noted while the first filling was
             // not. Row 9 is written with the text it already holds; rows 10, 18 and 25000 become
             // "zzz", a word the column did not have.
             sheet.setAutoIndexing(true);
             for (int32_t row : {9, 10, 18, 25000})
                 sheet.setCellValue(CellAddress(row, 0), text(row % 2 ? "QZJ" : "zzz"));
         }},
        {"edited, the rebuilds done", [&] { adapter->getAsyncManager().waitForAll(); }},
    };
    for (const Case& setting : settings) {
        setting.before();
        for (const char* query : {"QZJ", "qzj", "QZ", "zzz"}) {
            for (const bool matchCase : {false, true}) {
                // Worked out again for each setting, since the edits change the right answer:
                // "zzz" has no hit before them and three after.
                const Addresses expected = ofColumns(scan(sheet, query, matchCase, true, visible), 0, 0);
                // The wanted number is what the caller announces, the limit is where its visitor
                // really stops. Every pairing is tried, so a caller that announces 1 and takes 500
                // must still get the right hits. The last limit is one more than there are hits
                // and is not reached.
                for (const size_t wanted : {size_t{1}, size_t{7}, size_t{500}, SIZE_MAX}) {
                    for (const size_t limit : {size_t{1}, size_t{7}, size_t{500}, expected.size() + 1}) {
                        Addresses taken;
                        indexed.findInColumn(
                            query, matchCase, true, 0,
                            [&](const CellAddress& hit, const CellValue& shown) {
                                EXPECT_EQ(shown, sheet.getCellValue(hit));
                                taken.push_back(hit);
                                return taken.size() < limit;
                            },
                            wanted);
                        // The smaller of the two numbers keeps the end within the list: with limit
                        // 500 and three hits, three are expected.
                        const Addresses first(expected.begin(),
                                              expected.begin() + static_cast<std::ptrdiff_t>(
                                                                     std::min(limit, expected.size())));
                        EXPECT_EQ(taken, first) << setting.name << ": '" << query << "' case=" << matchCase
                                                << " wanted " << wanted << " limit " << limit;
                    }
                }
            }
        }
    }
    // The queries find what the table holds: the comparisons are not of empty lists.
    EXPECT_GT(indexed.find("QZJ", false, true).size(), 5000u);
}

TEST(SearchEngineTest, WildcardPatterns) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    const std::vector<Case> cases = {
        {"abcdef", "abc%", true},  {"xabc", "abc%", false}, {"xxabc", "%abc", true}, {"abcx", "%abc", false},
        {"xabcx", "%abc%", true},  {"abc", "a%c", true},    {"ac", "a%c", true},     {"a", "a%c", false},
        {"xaybzc", "a%b%c", true}, {"xcybza", "a%b%c", false}, {"", "%", true},      {"aXa", "a%a", true},
        {"a", "a%a", false},
    };
    // "%" stands for any run of characters, also an empty one, so "ac" fits "a%c". With one "%"
    // the text must begin or end as the pattern does, and "a" cannot serve as both ends of "a%a".
    // With "a%b%c" the parts need to come in this order, but text may stand before the first:
    // "xaybzc" matches, "xcybza" does not.
    for (const Case& c : cases) EXPECT_EQ(SearchEngine::wildcardMatch(c.text, c.pattern), c.match) << c.text << " " << c.pattern;
}

TEST(SearchEngineTest, FindNextWalksColumnByColumnAndReportsNothingFound) {
    Sheet sheet("Data");
    sheet.setCellValue(CellAddress(0, 0), text("hit"));
    sheet.setCellValue(CellAddress(2, 0), text("miss"));
    sheet.setCellValue(CellAddress(1, 1), text("hit"));
    sheet.setCellValue(CellAddress(2, 1), text("other"));
    SearchEngine engine(sheet, nullptr);
    const SearchFlags flags;
    // The search starts after the given cell, goes down column 0 past "miss" and then into column
    // 1, where row 1 holds the next hit.
    EXPECT_EQ(engine.findNext("hit", CellAddress(0, 0), flags), CellAddress(1, 1));
    EXPECT_EQ(engine.findNext("hit", CellAddress(1, 1), flags), CellAddress(0, 0));  // wraps
    EXPECT_EQ(engine.findNext("HIT", CellAddress(2, 1), flags), CellAddress(0, 0));
    // The start cell is tested last, after the walk has gone round, so a single hit at the start
    // is still found.
    EXPECT_EQ(engine.findNext("other", CellAddress(2, 1), flags), CellAddress(2, 1));  // only the start
    EXPECT_EQ(engine.findNext("absent", CellAddress(0, 0), flags), std::nullopt);
    // A start far outside the data must neither fail nor loop without end.
    EXPECT_EQ(engine.findNext("absent", CellAddress(900, 40), flags), std::nullopt);  // start outside the range
    SearchFlags whole;
    whole.matchEntireCell = true;
    EXPECT_EQ(engine.findNext("hi", CellAddress(0, 0), whole), std::nullopt);
    engine.setFilterProvider([](uint64_t row) { return row != 1; });
    // With row 1 hidden the hit in column 1 is skipped, and the walk comes back to its own start.
    EXPECT_EQ(engine.findNext("hit", CellAddress(0, 0), flags), CellAddress(0, 0));
}

TEST(SearchEngineTest, FindAllReportsTheMatchedPartOfTheDisplayText) {
    Sheet sheet("Data");
    sheet.setCellValue(CellAddress(0, 0), text("xAbcx"));
    sheet.setCellValue(CellAddress(0, 1), text("ÖLFELD öl"));
    sheet.setCellValue(CellAddress(1, 0), num(1234));
    SearchEngine engine(sheet, nullptr);
    const auto results = engine.findAll("ABC", SearchFlags{});
    ASSERT_EQ(results.size(), 1u);
    // The part is cut from the text as shown, so it keeps the spelling of the cell and not that of
    // the query.
    EXPECT_EQ(results[0].matchedText, "Abc");
    const auto umlauts = engine.findAll("öl", SearchFlags{});
    ASSERT_EQ(umlauts.size(), 1u);
    // The cell holds the query twice but gives one result with the first occurrence. The folded
    // text is compared, yet the capital letters come back.
    EXPECT_EQ(umlauts[0].matchedText, "ÖL");
    SearchFlags whole{true, true};
    EXPECT_EQ(engine.findAll("1234", whole).size(), 1u);
    // An empty query has no matched part to report, so findAll gives nothing, whereas find takes
    // it as contained in every cell that is not empty.
    EXPECT_TRUE(engine.findAll("", SearchFlags{}).empty());
}

TEST(SearchEngineTest, ReplaceChangesOnlyCellsWithOccurrences) {
    Sheet sheet("Data");
    sheet.setCellValue(CellAddress(0, 0), text("xAbCx abc"));
    sheet.setCellValue(CellAddress(1, 0), num(123));
    sheet.setCellValue(CellAddress(2, 0), text("nothing"));
    sheet.setCellValue(CellAddress(3, 0), text("STRASSE straße"));
    SearchEngine engine(sheet, nullptr);
    const CellRange all(CellAddress(0, 0), CellAddress(3, 0));
    // The last argument is match case. "ABC" does not occur in this spelling, so no cell is
    // counted or changed.
    EXPECT_EQ(engine.replaceAll("ABC", "-", all, true), 0);
    EXPECT_EQ(sheet.getCellValue(CellAddress(0, 0)).toString(), "xAbCx abc");
    // The count is of cells, not of occurrences: both parts of "xAbCx abc" are replaced and the
    // answer is 1.
    EXPECT_EQ(engine.replaceAll("ABC", "-", all, false), 1);
    EXPECT_EQ(sheet.getCellValue(CellAddress(0, 0)).toString(), "x-x -");
    EXPECT_EQ(engine.replaceAll("2", "5", all, false), 1);
    // Replacing works on the display text and stores a text, so the number 123 becomes the text
    // "153" and no longer a number.
    EXPECT_EQ(sheet.getCellValue(CellAddress(1, 0)), text("153"));
    EXPECT_EQ(engine.replaceAll("", "5", all, false), 0);

    // Folding the case does not turn "ß" into "ss", so the second word of the cell stays as it is.
    const ReplaceResult result = engine.replaceAllInSheet("STRASSE", "road", false);
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(result.addresses, Addresses{CellAddress(3, 0)});
    EXPECT_EQ(sheet.getCellValue(CellAddress(3, 0)).toString(), "road straße");
}

TEST(SearchEngineTest, StatisticsCountCellsAndOccurrences) {
    Sheet sheet("Data");
    sheet.setCellValue(CellAddress(0, 0), text("ababab"));
    sheet.setCellValue(CellAddress(1, 0), text("AB"));
    sheet.setCellValue(CellAddress(2, 0), text("c"));
    SearchEngine engine(sheet, nullptr);
    const SearchStatistics stats = engine.getSearchStatistics("ab", false);
    EXPECT_EQ(stats.cellsVisited, 3u);
    EXPECT_EQ(stats.nonEmptyCells, 3u);
    EXPECT_EQ(stats.matchingCells, 2u);
    // "ababab" holds the query three times and "AB" once. With match case the second cell drops
    // out and three remain.
    EXPECT_EQ(stats.occurrences, 4u);
    EXPECT_EQ(engine.getSearchStatistics("ab", true).occurrences, 3u);
    const SearchStatistics empty = engine.getSearchStatistics("", false);
    // The empty query matches each cell that is not empty, but has no occurrences to count.
    EXPECT_EQ(empty.matchingCells, 3u);
    EXPECT_EQ(empty.occurrences, 0u);
}

TEST(SearchEngineTest, LargeSheetsGiveTheSameAnswersWhenReadInParallel) {
    Sheet sheet("Large");
    sheet.setAutoIndexing(false);
    for (int32_t r = 0; r < 60000; ++r) {
        sheet.setCellValue(CellAddress(r, 0), text("name " + std::to_string(r % 997)));
        sheet.setCellValue(CellAddress(r, 1), num(r % 1013));
        // Puts "Needle" in rows 7, 20007 and 40007, far apart, so that hits from distant parts of
        // the sheet have to come back in order.
        sheet.setCellValue(CellAddress(r, 2), text(r % 20000 == 7 ? "Needle" : "hay"));
        sheet.setCellValue(CellAddress(r, 3), CellValue::fromBoolean(r % 2 == 0));
    }
    const SearchEngine::RowFilter visible = [](uint64_t row) { return row % 7 != 0; };
    SearchEngine engine(sheet, nullptr, visible);
    for (const std::string query : {"needle", "name 99", "101", "%dle", "true"}) {
        for (bool entire : {false, true}) {
            // "name 99" as a part also hits "name 990" to "name 996", as a whole cell just "name
            // 99". The lists are compared in order, so parts read side by side must be joined by
            // row.
            EXPECT_EQ(engine.find(query, false, entire), scan(sheet, query, false, entire, visible)) << query;
        }
    }
    EXPECT_EQ(engine.find("Needle", true, true), (Addresses{CellAddress(20007, 2), CellAddress(40007, 2)}));  // row 7 is hidden
}

// A column answered by its index reports the share of its candidates read
// after each batch: it moves, never goes back and ends at 1 once all are
// read; told to stop, it stops there with the hits handed over so far.
TEST(SearchEngineTest, AColumnAnsweredByItsIndexReportsItsReadingAndStopsWhenTold) {
    tamborix::test::TempFolder folder;
    Sheet sheet("P");
    keepInPages(sheet, folder);
    sheet.setAutoIndexing(false);
    // "QZJJ" shares its text key with "QZJA" and "qzjx" (first, second and
    // middle letter): many candidates to read for the hits.
    const char* codes[] = {"abc", "QZJJ", "QZJA", "qzjx"};
    sheet.setCellValue(CellAddress(0, 0), text("code"));
    constexpr int32_t kRows = 40000;
    // Three of four rows hold a code that begins with "QZJ" in some case, 30000 in all, of which
    // every fourth row, 1, 5, 9 and so on, is a hit: 10000.
    for (int32_t row = 1; row < kRows; ++row) sheet.setCellValue(CellAddress(row, 0), text(codes[row % 4]));
    sheet.setHeaderRow(true, 0);
    auto adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    adapter->buildIndex(0, sheet.getColumnValues(0), 2);
    adapter->getAsyncManager().waitForAll();
    SearchEngine engine(sheet, adapter);
    const Addresses expected = ofColumns(scan(sheet, "QZJJ", false, true, nullptr), 0, 0);
    ASSERT_EQ(expected.size(), 10000u);

    Addresses taken;
    const auto take = [&](const CellAddress& hit, const CellValue&) {
        taken.push_back(hit);
        return true;
    };
    std::vector<double> reports;
    // Set by the call to tell whether the index gave the answer. Without this check the test could
    // pass on a column that was read in another way.
    bool answered = false;
    EXPECT_TRUE(engine.findInColumnFromIndex(
        "QZJJ", false, true, 0, take, SIZE_MAX,
        [&](double done) {
            reports.push_back(done);
            return true;
        },
        &answered));
    EXPECT_TRUE(answered);
    EXPECT_EQ(taken, expected);
    // At least three reports are needed, so that stopping at the second one below leaves
    // candidates unread.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_GT(reports.front(), 0.0);
    EXPECT_LT(reports.front(), 0.5);
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);

    // Stopped after its second batch: no more is read, findInColumn says so.
    taken.clear();
    int asked = 0;
    // The first report gives 1 < 2 and goes on, the second gives 2 < 2 and stops. The search then
    // returns false, and the count of 2 shows that the listener was not asked again.
    EXPECT_FALSE(engine.findInColumn("QZJJ", false, true, 0, take, SIZE_MAX, [&](double) { return ++asked < 2; }));
    EXPECT_EQ(asked, 2);
    // Fewer hits than expected shows that the search was cut short, and it also keeps the end of
    // the range in the next line within the list.
    ASSERT_LT(taken.size(), expected.size());
    // The hits handed over before the stop are the first ones without a gap, so a caller may keep
    // them.
    EXPECT_EQ(taken, Addresses(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(taken.size())));
}

// A column read whole (no index answers it), in pages and in memory, tells
// how far its reading has come, ending at 1, and hands over the same hits as
// without a listener; a listener that says stop ends the search with nothing
// handed over.
TEST(SearchEngineTest, AColumnReadWholeReportsItsReadingAndStopsWhenTold) {
    tamborix::test::TempFolder folder;
    Sheet paged("P");
    keepInPages(paged, folder);
    Sheet memory("M");
    for (Sheet* sheet : {&paged, &memory}) {
        sheet->setAutoIndexing(false);
        // Two spans of rows at least, whichever way the sheet is read.
        const int32_t rows = sheet == &paged ? 45000 : 270000;
        // Each thousand rows hold 123 once, which gives 45 hits in 45000 rows and 270 in 270000.
        for (int32_t row = 0; row < rows; ++row) sheet->setCellValue(CellAddress(row, 0), num(row % 1000));
    }
    ASSERT_TRUE(paged.isPagedMode());
    ASSERT_FALSE(memory.isPagedMode());
    for (Sheet* sheet : {&paged, &memory}) {
        SCOPED_TRACE(sheet == &paged ? "paged" : "in memory");
        SearchEngine engine(*sheet, nullptr);
        // Searched without a listener first, so that the later search can be compared with it hit
        // for hit.
        const Addresses expected = inColumn(*sheet, engine, "123", false, true, 0);
        ASSERT_EQ(expected.size(), sheet == &paged ? 45u : 270u);

        // The reports may come from several threads at once, so the list is locked. The list of
        // hits has no lock and relies on hits being handed over one at a time.
        std::mutex guard;
        std::vector<double> reports;
        Addresses taken;
        const auto take = [&](const CellAddress& hit, const CellValue&) {
            taken.push_back(hit);
            return true;
        };
        EXPECT_TRUE(engine.findInColumn("123", false, true, 0, take, SIZE_MAX, [&](double done) {
            std::lock_guard lock(guard);
            reports.push_back(done);
            return true;
        }));
        EXPECT_EQ(taken, expected);
        ASSERT_GE(reports.size(), 2u);
        // Reports from spans read side by side can arrive in any order, so the largest is checked
        // and not the last.
        EXPECT_DOUBLE_EQ(*std::max_element(reports.begin(), reports.end()), 1.0);
        for (double done : reports) EXPECT_GT(done, 0.0);

        taken.clear();
        std::atomic<int> asked{0};
        // The listener refuses at its first report. The reading comes before the hits are handed
        // over, so the visitor must not have been called at all.
        EXPECT_FALSE(engine.findInColumn("123", false, true, 0, take, SIZE_MAX, [&](double) {
            ++asked;
            return false;
        }));
        EXPECT_TRUE(taken.empty());
        // Several readers may ask before the stop reaches them, so the number of questions is not
        // fixed; one is the least.
        EXPECT_GE(asked.load(), 1);
    }
}
