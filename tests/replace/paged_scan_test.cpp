// The row-block scan of paged tables finds what the search engine finds,
// over queries of every kind and with hidden rows.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/services/replace/paged_scan.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::services::replace::findInPages;
using spreadsheet::services::search::SearchEngine;
using spreadsheet::storage::Sheet;

// Two pages of rows, one kept in memory, (a code, a number, a mixed-case text, a date) under a header.
constexpr int32_t kRows = 15000;

std::shared_ptr<Sheet> pagedTable(const tamborix::test::TempFolder& folder) {
    const std::string source = (folder.path() / "t.csv").string();
    { std::ofstream(source) << "x\n"; }
    auto sheet = std::make_shared<Sheet>("P");
    // Paging is switched on while the sheet is still empty, so the cells set below are written to
    // a sheet that already keeps its rows in pages.
    sheet->enablePagedMode(source, 4, 1, (folder.path() / "pages").string());
    const char* codes[] = {"PDX", "pdx", "SEA", "PDXA", "Äpfel", ""};
    sheet->setCellValue(CellAddress(0, 0), CellValue::fromText("code"));
    for (int32_t row = 1; row < kRows; ++row) {
        // The last code is empty and its first character is the terminating zero, so rows 5, 11,
        // 17 and so on get no cell in this column. The scan has to step over such gaps.
        if (*codes[row % 6]) sheet->setCellValue(CellAddress(row, 0), CellValue::fromText(codes[row % 6]));
        sheet->setCellValue(CellAddress(row, 1), CellValue::fromNumberFormatted(row % 250));
        sheet->setCellValue(CellAddress(row, 2), CellValue::fromText(row % 7 ? "Gate pdx " + std::to_string(row) : "x"));
        // row % 9 + 1 stays between 1 and 9, which keeps the day at two digits: row 5 gets
        // "2024-01-06".
        if (row % 5 == 0) sheet->setCellValue(CellAddress(row, 3), CellValue::fromText("2024-01-0" + std::to_string(row % 9 + 1)));
    }
    sheet->setHeaderRow(true, 0);
    return sheet;
}

TEST(PagedScan, FindsWhatTheSearchEngineFinds) {
    tamborix::test::TempFolder folder;
    auto sheet = pagedTable(folder);
    // Hides rows 3, 14, 25 and so on. An empty filter, used in the first round, hides nothing.
    auto hidden = [](uint64_t row) { return row % 11 != 3; };
    struct Query {
        const char* text;
        bool matchCase;
        bool entireCell;
    } queries[] = {
        {"PDX", false, true}, {"PDX", true, true},   {"pdx", false, false}, {"pdx", true, false},
        {"äpfel", false, true}, {"12", false, false}, {"12", false, true},   {"p%x", false, false},
        {"%DX", true, false},  {"2024-01", false, false}, {"nothing", false, false}, {"CODE", false, true},
    };
    for (bool filtered : {false, true}) {
        SearchEngine engine(*sheet, nullptr, filtered ? SearchEngine::RowFilter(hidden) : SearchEngine::RowFilter());
        for (const Query& q : queries) {
            SCOPED_TRACE(std::string(q.text) + (q.matchCase ? " case" : "") + (q.entireCell ? " whole" : "") +
                         (filtered ? " filtered" : ""));
            const auto expected = engine.find(q.text, q.matchCase, q.entireCell);
            // The scan asks the engine which rows may be searched, so both sides leave out the
            // same rows and a difference can only come from the matching.
            const auto found = findInPages(*sheet, q.text, q.matchCase, q.entireCell,
                                           [&](uint64_t row) { return engine.isRowSearchable(row); });
            // An empty optional means that the scan did not take the table on, which is not the
            // same as finding no hits. The check has to come before the result is read.
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, expected);
        }
    }
    // The table holds what the queries look for: the comparisons are not of empty lists.
    SearchEngine engine(*sheet, nullptr);
    // Rows with remainder 0 or 1 by 6 hold "PDX" or "pdx": 2499 + 2500 = 4999 cells in rows 1 to
    // 14999.
    EXPECT_GT(engine.find("PDX", false, true).size(), 4000u);
    EXPECT_GT(engine.find("12", false, false).size(), 1000u);
}

TEST(PagedScan, LeavesTablesInMemoryToTheEngine) {
    Sheet sheet("M");
    sheet.setCellValue(CellAddress(0, 0), CellValue::fromText("PDX"));
    // The sheet does hold "PDX", so an empty list would be a wrong answer. No value at all tells
    // the caller to use the engine instead.
    EXPECT_FALSE(findInPages(sheet, "PDX", false, true, [](uint64_t) { return true; }).has_value());
}

}  // namespace
