// The workbook facade: construction and wiring, operations from A1 text, the
// messages users see, exports, and the import-export service.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "spreadsheet/api/services/import_export_service.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "spreadsheet/macros/sheet_macro_manager.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/services/persistence/persistence_service.h"

namespace {

namespace fs = std::filesystem;
using spreadsheet::api::Spreadsheet;
using spreadsheet::api::services::ExportOptions;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;

// The folder name holds the test's own word and the process id, so two runs of the test program at
// the same time do not share files. Leftovers under that name are deleted first, because several
// tests check that a file does not exist. Within one process each caller needs its own word: a
// second call with the same one would wipe the first folder. The caller deletes the folder at its
// end, and a failed ASSERT returns before that and leaves it behind.
fs::path freshFolder(const std::string& name) {
    fs::path folder = fs::temp_directory_path() / ("facade_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Binary mode keeps line ends as they are, so results can be compared byte for byte. A file that
// cannot be opened gives an empty string and no error, so comparing with non-empty text also
// proves that the file exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(SpreadsheetFacade, StartsWithOneSheetAndBindsServicesToTheActiveSheet) {
    Spreadsheet book;
    EXPECT_EQ(book.getSheetNames(), std::vector<std::string>{"Sheet1"});
    EXPECT_FALSE(book.canUndo());
    EXPECT_TRUE(book.getDataService()->isReady());
    EXPECT_TRUE(book.getSearchService()->isReady());
    EXPECT_TRUE(book.getImportExportService()->isReady());
    // Two calls must give the same object: the workbook keeps one persistence service and does not
    // build one per call.
    EXPECT_EQ(&book.getPersistence(), &book.getPersistence());
    ASSERT_NE(book.getMacroManager(), nullptr);
    ASSERT_NE(book.getDatabaseMacroAPI(), nullptr);

    // Both sheets are held directly, so the checks below can look at each one whichever sheet is
    // active.
    auto first = book.getActiveSheet();
    auto second = book.createSheet("Two").value();
    book.setActiveSheetIndex(1);
    // The data service follows at once; the row-and-column service keeps the first sheet.
    ASSERT_TRUE(book.setCellValueA1("B2", CellValue::fromInteger(7)).isOk());
    EXPECT_EQ(second->getCellValue(parseCellAddress("B2")).toNumber(), 7.0);
    EXPECT_TRUE(first->getCellValue(parseCellAddress("B2")).isEmpty());
    EXPECT_EQ(book.getCellValueA1("B2").toNumber(), 7.0);
    // This service still works on the first sheet. Had it followed the switch, the new row at the
    // top of "Two" would have pushed the 7 from B2 down to B3, and the next check would fail.
    book.getRowColumnService()->insertRows(0, 1);
    EXPECT_EQ(second->getCellValue(parseCellAddress("B2")).toNumber(), 7.0);

    // Undo goes backwards through one history shared by both sheets: the first step takes back the
    // row on "Sheet1" and leaves the 7 alone, the second one clears it.
    book.undo();  // the row insert
    EXPECT_EQ(second->getCellValue(parseCellAddress("B2")).toNumber(), 7.0);
    book.undo();  // the value
    EXPECT_TRUE(second->getCellValue(parseCellAddress("B2")).isEmpty());
    book.dispose();
    // Disposing twice must do no harm. Afterwards the service getters answer null, so callers have
    // to check what they get.
    book.dispose();
    EXPECT_TRUE(book.isDisposed());
    EXPECT_EQ(book.getSheetService(), nullptr);
}

// The messages are compared as whole strings, in the language users see, so a change of wording in
// the facade has to be made here too.
TEST(SpreadsheetFacade, SheetOperationsAnswerTheirMessages) {
    Spreadsheet book;
    auto deleted = book.deleteSheet(0);
    ASSERT_FALSE(deleted.isOk());
    EXPECT_EQ(deleted.error.message, "Нельзя удалить последний лист");
    EXPECT_EQ(book.getSheetCount(), 1u);

    ASSERT_TRUE(book.createSheet("Data").isOk());
    ASSERT_TRUE(book.createSheet("Data2").isOk());
    // "Data" and "Data2" are both taken, so the search for a free name goes on to "Data3".
    auto unique = book.createSheetUnique("Data");
    ASSERT_TRUE(unique.isOk());
    EXPECT_EQ(unique.value()->getSheetName(), "Data3");

    // The check only answers whether a rename would work. The name list read right after it still
    // starts with "Sheet1".
    EXPECT_TRUE(book.checkSheetRename(0, "Free").isOk());
    EXPECT_EQ(book.getSheetNames()[0], "Sheet1");
    // Four sheets exist by now, with indexes 0 to 3, so 9 is out of range.
    EXPECT_EQ(book.checkSheetRename(9, "Free").error.message, "Лист с индексом 9 не найден");
    EXPECT_EQ(book.checkSheetRename(0, "Data").error.message, "Лист с именем 'Data' уже существует");

    auto invalid = book.setCellValueA1("not an address", CellValue::fromInteger(1));
    ASSERT_FALSE(invalid.isOk());
    // Finding the text at position 0 means the message starts with it; what follows the prefix is
    // left open.
    EXPECT_EQ(invalid.error.message.rfind("Invalid address: ", 0), 0u);

    fs::path folder = freshFolder("load");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded. It exists and holds valid CSV, and the load still has to fail with a message
    // that names the path.
    std::ofstream(folder / "data.CSV") << "a,b\n";
    auto load = book.loadFile((folder / "data.CSV").string());
    ASSERT_FALSE(load.isOk());
    EXPECT_EQ(load.error.message, "Ошибка при загрузке файла " + (folder / "data.CSV").string());
    auto missing = book.loadFile((folder / "none.csv").string());
    // The reason for a missing file is expected in the error's details, not in its message.
    EXPECT_EQ(missing.error.details.rfind("Файл не найден: ", 0), 0u);
    // Operations that have no effect say so instead of reporting success.
    EXPECT_FALSE(book.setActiveCellA1("C3").isOk());
    EXPECT_FALSE(book.hideRows({1, 2}).isOk());
    // The refused move to C3 must leave the active cell at A1, which is row 0, column 0.
    EXPECT_EQ(book.getActiveCell(), CellAddress(0, 0));
    fs::remove_all(folder);
}

TEST(SpreadsheetFacade, MergesSelectionColumnsAndHighlightsFromA1Text) {
    Spreadsheet book;
    auto sheet = book.getActiveSheet();
    sheet->setCellValue(parseCellAddress("B2"), CellValue::fromText("top"));
    ASSERT_TRUE(book.mergeCells("B2:C3").isOk());
    EXPECT_TRUE(book.isCellMergedA1("C3"));
    // A covered cell answers with the text of its whole region, and a cell outside every region
    // answers with its own address.
    EXPECT_EQ(book.getMergedRegionTextA1("C3"), "B2:C3");
    EXPECT_EQ(book.getMergedRegionTextA1("D4"), "D4");
    // The two ranges share just the cell C3, which is enough to refuse the merge.
    EXPECT_EQ(book.mergeCells("C3:D4").error.message, "Cannot merge cells: range intersects with existing merged cells");
    EXPECT_FALSE(book.isRangeFreeOfMerges("C3:D4"));
    EXPECT_EQ(book.checkMergeRange("A1:A1"), "Range must contain at least 2 cells");
    // The range A1:B2 touches the region only at B2 and still finds it. The value reported is the
    // one in the region's first cell.
    auto areas = book.getMergedRegionsIn("A1:B2");
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].value.toString(), "top");
    // Only the region's first cell counts for unmerging.
    EXPECT_EQ(book.unmergeCells("A1:C3").error.message, "No merged cells found in the specified range");
    EXPECT_TRUE(book.unmergeCells("B2:B2").isOk());
    EXPECT_FALSE(book.isCellMergedA1("C3"));

    // Rows are counted from 1 here, as in A1 text: row 3 covers ZZ3 and not A4. CellAddress counts
    // from 0.
    book.selectRow(3);
    EXPECT_TRUE(book.isCellSelectedA1("ZZ3"));
    EXPECT_FALSE(book.isCellSelectedA1("A4"));
    book.selectRangeA1("B2:C4");
    EXPECT_EQ(book.getFirstSelectedRange(), std::vector<std::string>{"B2:C4"});

    sheet->setCellValue(parseCellAddress("C1"), CellValue::fromText("third"));
    // Lower-case column letters are accepted. The text in C1 ends up in A1, which the row checks
    // further down build on.
    EXPECT_TRUE(book.moveColumn("c", "A"));
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("A1")).toString(), "third");
    EXPECT_EQ(book.getUsedRangeA1(), sheet->getDataRange().toString());
    book.setColumnTypeByLetters("D", 3);
    // The two threes differ in meaning: the argument is the index of column D, counted from 0, and
    // the result is the type number set one line earlier.
    EXPECT_EQ(sheet->getColumnType(3), 3);
    EXPECT_EQ(book.getColumnTypeByLetters("D"), 3);

    // The operator text "=>" is expected to give Equal, while "<=" gives LessThanOrEqual. The
    // value "5" is stored as the number 5, and "abc" stays text.
    std::string id = book.addValueHighlight("A1:A5", "=>", "5", 0xff000000u, 0xffff0000u);
    std::string less = book.addValueHighlight("A1:A5", "<=", "abc", 0xff000000u, 0xffff0000u);
    auto rules = sheet->getConditionalFormatting()->getAllRules();
    ASSERT_EQ(rules.size(), 2u);
    // Rules are matched by id, so the test does not depend on the order in which they are listed.
    for (const auto& rule : rules) {
        if (rule.id == id) {
            EXPECT_EQ(rule.condition.operator_, spreadsheet::formatting::ConditionalCondition::Operator::Equal);
            EXPECT_EQ(rule.condition.values[0].toNumber(), 5.0);
        } else {
            EXPECT_EQ(rule.id, less);
            EXPECT_EQ(rule.condition.operator_, spreadsheet::formatting::ConditionalCondition::Operator::LessThanOrEqual);
            EXPECT_EQ(rule.condition.values[0].toString(), "abc");
        }
    }
    EXPECT_TRUE(book.removeConditionalFormatRule(id));

    // Two rows go in before row 1, counted from 1, so the text moves from A1 to A3.
    book.insertRows(1, 2);
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("A3")).toString(), "third");
    // Inside a batch the deletion is held back: A3 still has its text after deleteRows, and the
    // rows go away when endBatch runs. Code that reads cells between the two calls sees the old
    // state.
    book.getHistoryService()->beginBatch("batch");
    book.deleteRows(1, 2);
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("A3")).toString(), "third");
    book.getHistoryService()->endBatch();
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("A1")).toString(), "third");
}

TEST(SpreadsheetFacade, ReplaceAndPasteKeepAnAttachedCacheRight) {
    Spreadsheet book;
    auto sheet = book.getActiveSheet();
    auto cache = std::make_shared<spreadsheet::services::performance::CacheEngine>(sheet.get(), 100);
    book.setCellCache(cache);
    ASSERT_TRUE(book.setCellValueA1("A1", CellValue::fromText("old text")).isOk());
    EXPECT_EQ(book.getCellValueA1("A1").toString(), "old text");  // now cached
    // One cell is changed, and its cached copy has to go with it. Otherwise the next read would
    // still answer "old text".
    EXPECT_EQ(book.replaceInSheet("old", "new", false), 1);
    EXPECT_EQ(book.getCellValueA1("A1").toString(), "new text");

    // This read must come before the paste. It puts the empty answer for C1 into the cache, so a
    // paste that forgot the cache would show up as an empty cell.
    EXPECT_TRUE(book.getCellValueA1("C1").isEmpty());  // cached as empty
    book.copyRange("A1:A1");
    book.pasteAt("C1", 0);
    EXPECT_EQ(book.getCellValueA1("C1").toString(), "new text");
    // Cutting clears the source at once, without waiting for a paste, and the cached "new text"
    // must not survive it.
    book.cutRange("C1:C1");
    EXPECT_TRUE(book.getCellValueA1("C1").isEmpty());
}

TEST(SpreadsheetFacade, ExportsEverySheetUnderASafeFileName) {
    fs::path folder = freshFolder("export");
    fs::path outside = folder.parent_path() / "x_escape.csv";
    fs::remove(outside);
    Spreadsheet book;
    book.getActiveSheet()->setCellValue(CellAddress(0, 0), CellValue::fromText("one"));
    auto second = book.createSheet("Two").value();
    // The name is set on the sheet itself, which accepts a slash. The export therefore has to make
    // it fit for a file name, and "../x" becomes ".._x".
    second->rename("../x");
    second->setCellValue(CellAddress(0, 0), CellValue::fromText("two"));

    // A path without an extension gets ".csv", and each sheet's name is added after an underscore:
    // "report" gives "report_Sheet1.csv".
    ASSERT_TRUE(book.exportCSV((folder / "report").string(), false).isOk());
    EXPECT_TRUE(fs::exists(folder / "report_Sheet1.csv"));
    EXPECT_TRUE(fs::exists(folder / "report_.._x.csv"));
    EXPECT_FALSE(fs::exists(folder.parent_path() / "x.csv"));
    EXPECT_NE(readFile(folder / "report_.._x.csv").find("two"), std::string::npos);

    // An extension already given is kept, and the sheet name goes in front of it: "data.txt" gives
    // "data_Sheet1.txt".
    ASSERT_TRUE(book.exportCSV((folder / "data.txt").string(), false).isOk());
    EXPECT_TRUE(fs::exists(folder / "data_Sheet1.txt"));
    // A sheet named just ".." is not rewritten like the one above; the whole export reports
    // failure.
    second->rename("..");
    EXPECT_FALSE(book.exportCSV((folder / "data.csv").string(), false).isOk());
    fs::remove_all(folder);
}

TEST(SpreadsheetFacade, WorkbookSavedThroughTheFacadeKeepsNamedRangesAndImportsCsv) {
    fs::path folder = freshFolder("import");
    std::ofstream(folder / "in.csv") << "name,amount\nx,1.5\ny,2\n";
    Spreadsheet book;
    ASSERT_TRUE(book.importCSV((folder / "in.csv").string(), true).isOk());
    auto sheet = book.getActiveSheet();
    // The header line takes up row 1, so the first amount, 1.5, is in B2 and the second in B3. The
    // named range below covers just these two.
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("B2")).toNumber(), 1.5);
    ASSERT_TRUE(book.addNamedRange("Amounts", "B2:B3"));
    ASSERT_TRUE(book.saveWorkbook((folder / "book.tbx").string()).isOk());
    auto info = book.getWorkbookInfo((folder / "book.tbx").string());
    ASSERT_TRUE(info.isOk());
    EXPECT_EQ(info.value().sheetNames, std::vector<std::string>{"Sheet1"});
    // Loading gives back a separate workbook, so the next checks read what the file holds and not
    // what is still in memory.
    auto loaded = book.getPersistence().load((folder / "book.tbx").string());
    ASSERT_TRUE(loaded.isOk()) << loaded.error.toString();
    EXPECT_EQ(loaded.value()->getNamedRange("Amounts"), "B2:B3");
    EXPECT_EQ(loaded.value()->getCellValueA1("A3").toString(), "y");
    fs::remove_all(folder);
}

TEST(ImportExportService, CsvTextAndHtmlOfTheActiveSheet) {
    Spreadsheet book;
    auto sheet = book.getActiveSheet();
    auto service = book.getImportExportService();
    sheet->setCellValue(parseCellAddress("B1"), CellValue::fromText("a,b"));
    sheet->setCellValue(parseCellAddress("C1"), CellValue::fromText("say \"hi\""));
    sheet->setCellValue(parseCellAddress("B2"), CellValue::fromText("<b>&"));
    sheet->setCellValue(parseCellAddress("C2"), CellValue::fromInteger(3));

    ExportOptions options;
    options.includeHeaders = true;
    options.range = parseCellRange("B1:C2");
    // The format name is matched without regard to case, and the three spellings must give the
    // same text.
    for (const char* format : {"csv", "CSV", "Csv"}) {
        auto text = service->exportToFormat(format, options);
        ASSERT_TRUE(text.isOk()) << format;
        // A field with a comma is put in quotes, and quotes inside a field are doubled. The angle
        // brackets and the ampersand need no quoting in CSV. The last row has no line end after
        // it.
        EXPECT_EQ(text.value(), "Column B,Column C\n\"a,b\",\"say \"\"hi\"\"\"\n<b>&,3");
    }
    EXPECT_EQ(service->exportToFormat("xlsx", options).error.message, "Unsupported export format: xlsx");
    // An all-zero range stands for the data range.
    options.includeHeaders = false;
    options.delimiter = ";";
    options.range = CellRange();
    // The copy is made after the delimiter and header options are set, so the two exports differ
    // only in their range.
    ExportOptions explicitRange = options;
    explicitRange.range = sheet->getDataRange();
    ASSERT_EQ(explicitRange.range.end, parseCellAddress("C2"));
    EXPECT_EQ(service->exportToFormat("csv", options).value(), service->exportToFormat("csv", explicitRange).value());
    // Two empty results would also be equal, so this makes sure that real cells were written, with
    // the semicolon between them.
    EXPECT_NE(service->exportToFormat("csv", options).value().find("<b>&;3"), std::string::npos);

    // The first row of the range becomes header cells and the rest plain cells. Angle brackets,
    // ampersands and quotes are escaped, so cell text cannot act as markup.
    auto html = service->exportHTML(parseCellRange("B1:C2"));
    ASSERT_TRUE(html.isOk());
    EXPECT_EQ(html.value(),
              "<table border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
              "  <tr>\n    <th>a,b</th>\n    <th>say &quot;hi&quot;</th>\n  </tr>\n"
              "  <tr>\n    <td>&lt;b&gt;&amp;</td>\n    <td>3</td>\n  </tr>\n</table>");

    fs::path folder = freshFolder("ie");
    options.delimiter = ",";
    options.range = parseCellRange("A1:C2");
    ASSERT_TRUE(service->exportCSV((folder / "out.csv").string(), options).isOk());
    // Column A is empty but within the range, so each line starts with an empty field and its
    // comma.
    EXPECT_EQ(readFile(folder / "out.csv"), ",\"a,b\",\"say \"\"hi\"\"\"\n,<b>&,3");
    EXPECT_EQ(service->importCSV((folder / "missing.csv").string()).error.message,
              "File not found: " + (folder / "missing.csv").string());
    EXPECT_EQ(service->importExcel().error.message, "Excel import not implemented yet");
    service->dispose();
    // The same call gave another message before dispose, so readiness is checked before anything
    // else.
    EXPECT_EQ(service->importExcel().error.message, "ImportExportService not ready");
    fs::remove_all(folder);
}

TEST(SheetMacros, StoredLoadedRunAndExportedBySheetName) {
    fs::path folder = freshFolder("macro");
    Spreadsheet book;
    // No sheet is named here: the macro goes to the active one, which is "Sheet1".
    const std::string id = book.saveSheetMacro("greeting", "MESSAGE hello");
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(book.hasSheetMacro("Sheet1"));
    book.exportSheetMacro("Sheet1", (folder / "m.txt").string());
    EXPECT_EQ(readFile(folder / "m.txt"), "MESSAGE hello");
    std::ofstream(folder / "other.txt") << "other code";
    // The file exists but the sheet does not yet, so the call throws. It works once the sheet is
    // created.
    EXPECT_THROW(book.loadSheetMacro("Other", (folder / "other.txt").string()), std::exception);
    ASSERT_TRUE(book.createSheet("Other").isOk());
    book.loadSheetMacro("Other", (folder / "other.txt").string());
    auto sheets = book.listSheetMacros();
    // The test sorts the names first and so does not rely on their order.
    std::sort(sheets.begin(), sheets.end());
    EXPECT_EQ(sheets, (std::vector<std::string>{"Other", "Sheet1"}));
    // Here the sheet exists and the file does not, which has to throw as well.
    EXPECT_THROW(book.loadSheetMacro("Other", (folder / "none.txt").string()), std::exception);

    book.runNamedSheetMacro("Sheet1");
    // The macro was run by sheet name, and its result is looked up by the id that saving it
    // returned.
    auto last = book.getMacroManager()->getLastResult(id);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->success);
    EXPECT_EQ(last->output, "[Message shown: hello]\n");
    book.getMacroManager()->setMacroEnabled(id, false);
    // A disabled macro is refused through the error in its result, not by an exception.
    EXPECT_EQ(book.getMacroManager()->executeMacro("Sheet1").error, "Macro is disabled");
    // Exporting from a sheet that has no macro must neither throw, which would fail this test, nor
    // leave an empty file.
    book.exportSheetMacro("Nowhere", (folder / "n.txt").string());
    EXPECT_FALSE(fs::exists(folder / "n.txt"));
    fs::remove_all(folder);
}

}  // namespace

namespace {

// No database is opened here, so the missing sheet has to be reported before anything needs one.
// Both directions, import and export, give the same message.
TEST(SpreadsheetFacade, DatabaseImportByNameFindsTheSheet) {
    Spreadsheet book;
    auto query = spreadsheet::api::services::DatabaseQuery::select("people");
    auto missing = book.importQueryToNamedSheet("Nowhere", query, CellAddress(0, 0), true, "");
    ASSERT_FALSE(missing.isOk());
    EXPECT_EQ(missing.error.message, "Sheet not found: Nowhere");
    EXPECT_EQ(book.exportNamedSheetToTable("Nowhere", parseCellRange("A1:B2"), "t", 0, "").error.message,
              "Sheet not found: Nowhere");
}

}  // namespace
