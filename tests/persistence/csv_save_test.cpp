// Saving tables exactly: a table of every column type and odd field, opened
// as the application opens it (in memory and in pages) and saved again, comes
// back byte for byte; the writer gives the same bytes on one worker as on
// many; blanks at the ends of fields survive opening and saving.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "persistence/csv_test_files.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/services/persistence/csv_writer.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"
#include "support/file_fault.h"

using namespace spreadsheet::services::persistence;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::TimeOfDay;
using spreadsheet::storage::Sheet;
using tamborix::test::openAsTheApp;

namespace {

// Columns: a number column with leading zeros, blanks and a negative zero;
// text with commas, blanks, quotes, line breaks and non-ASCII text; numbers
// kept as written; a date, a time, a date-time and a Boolean column; free
// text. Quotes stand only where the writer puts them.
const char* const kHeader = "id,name,amount,price,day,at,stamp,flag,note\n";
const char* const kRecords[] = {
    "007,\"Smith, John\",1234,3.50,2024-01-05,10:30:00,2024-01-05 10:30:00,yes,\"said \"\"hi\"\"\"\n",
    "12,  indented,-0,0.10,2024-02-29,23:59:59,2023-12-31 00:00:00,no,\"two\nlines\"\n",
    "000,Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC,,\"1,234.50\",,,,,\n",
    "3,trailing  , 42 ,7,2024-12-31,00:00:01,2024-07-04 12:00:00, yes,   \n",
    ",   ,5,1.000,2024-01-01,12:00:00,2024-01-01 23:59:59,TRUE,\"\"\"quoted\"\" start\"\n",
    "44,plain,-17,-2.25,1999-09-09,09:09:09,1999-09-09 09:09:09,No,x\n",
};

std::string table(int rows) {
    std::string text = kHeader;
    for (int row = 0; row < rows; ++row) text += kRecords[row % std::size(kRecords)];
    return text;
}

// The records of a CSV text, each with its line end.
std::vector<std::string> recordsOf(const std::string& text) {
    std::vector<std::string> records;
    for (size_t at = 0; at < text.size();) {
        RecordBounds bounds = findRecord(text, at, ',');
        records.push_back(text.substr(at, bounds.next - at));
        at = bounds.next;
    }
    return records;
}

// Paged stores go to the default folder below a $TMPDIR of the test's own.
class CsvSave : public ::testing::Test {
protected:
    tamborix::test::TempFolder folder;
    tamborix::test::ScopedTmpdir tmpdir{folder.str()};

    std::string path(const std::string& name) const { return (folder.path() / name).string(); }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    // The bytes a save writes, on the default workers or on one.
    template <typename Save>
    std::string saved(Save&& save, bool oneWorker = false) {
        const std::string target = path("saved.csv");
        if (oneWorker) tbb::task_arena(1).execute([&] { save(target); });
        else save(target);
        return tamborix::test::readFileBytes(target);
    }
};

}  // namespace

// Enough rows for several blocks of the writer and three pages of the paged store.
TEST_F(CsvSave, EveryKindOfFieldSavesByteForByte) {
    const std::string source = table(25000);
    const std::string file = write("table.csv", source);
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        TypeDetectionResult detected;
        std::unique_ptr<Sheet> sheet = openAsTheApp(file, paged, &detected);
        ASSERT_EQ(sheet->isPagedMode(), paged);
        // Every column type is read typed, so its values go through the typed writers.
        EXPECT_EQ(detected.types, (std::vector<int32_t>{3, 2, 3, 3, 5, 6, 7, 4, 2}));
        auto grid = [&](const std::string& target) { CSVDataHandler().writeGrid(sheet.get(), target); };
        const std::string many = saved(grid);
        EXPECT_TRUE(many == source) << "first difference at byte "
                                    << std::mismatch(many.begin(), many.end(), source.begin(), source.end()).first -
                                           many.begin();
        EXPECT_EQ(saved(grid, true), many);

        // Every third row, as the visible-rows save writes them.
        std::vector<int64_t> rows;
        std::string expected;
        const std::vector<std::string> records = recordsOf(source);
        for (size_t row = 0; row < records.size(); row += 3) {
            rows.push_back(static_cast<int64_t>(row));
            expected += records[row];
        }
        auto some = [&](const std::string& target) { CSVDataHandler().writeRows(sheet.get(), target, rows, 0, 8); };
        EXPECT_EQ(saved(some), expected);
        EXPECT_EQ(saved(some, true), expected);
        // Rows past the table's end are written empty, not as rows written before.
        const std::vector<int64_t> pastEnd = {1, 25001, 40000};
        EXPECT_EQ(saved([&](const std::string& target) {
                      CSVDataHandler().writeRows(sheet.get(), target, pastEnd, 0, 8);
                  }),
                  records[1] + ",,,,,,,,\n,,,,,,,,\n");
        if (paged) sheet->closePagedMode();
    }
}

// A paged save reads the pages held in memory as they stand (edits not yet
// on disk included) and the others from their files, without keeping them:
// a table larger than the cache is saved without filling it.
TEST_F(CsvSave, PagedSaveTakesEditedPagesAndLeavesTheCacheAsItWas) {
    const std::string source = table(60000);
    std::unique_ptr<Sheet> sheet = openAsTheApp(write("table.csv", source), true);
    ASSERT_TRUE(sheet->isPagedMode());
    auto* store = sheet->getPagedStorage();
    ASSERT_NE(store, nullptr);
    // Opening leaves every page in memory: they are written out and let go,
    // so that the save finds some pages only in their files.
    auto* cache = store->getPageCache();
    const int32_t room = cache->getMaxPages();
    ASSERT_GT(room, 7);
    cache->setMaxPages(0);
    cache->setMaxPages(room);
    // Rows on the second and third page, whose names hold no comma or quote.
    std::vector<std::string> records = recordsOf(source);
    for (int64_t row : {12000, 24999}) {
        store->setCellValue(static_cast<int32_t>(row), 1, CellValue::fromText("edited"));
        std::string& record = records[static_cast<size_t>(row)];
        const size_t first = record.find(',') + 1;
        record.replace(first, record.find(',', first) - first, "edited");
    }
    std::string expected;
    for (const std::string& record : records) expected += record;
    const size_t held = store->getLoadedPageCount();
    ASSERT_LT(held, 7u);
    const std::string once = saved([&](const std::string& target) { CSVDataHandler().writeGrid(sheet.get(), target); });
    EXPECT_TRUE(once == expected) << "first difference at byte "
                                  << std::mismatch(once.begin(), once.end(), expected.begin(), expected.end()).first -
                                         once.begin();
    // At most the first page comes in, for the header row read as a cell.
    EXPECT_LE(store->getLoadedPageCount(), held + 1);
    sheet->closePagedMode();
}

// A table ends at its last row holding a value, in pages as in memory: rows
// left empty at the end (inserted there, or cleared) are not saved as empty
// lines, empty rows between values are; both stores save the same bytes, and
// the saved file opens as the table it was saved from.
TEST_F(CsvSave, RowsLeftEmptyAtTheEndAreNotSavedInEitherStore) {
    const int rows = 25000;
    const std::string source = table(rows);
    const std::string file = write("table.csv", source);
    const std::vector<std::string> records = recordsOf(source);
    const std::string emptyLine = ",,,,,,,,\n";
    auto clearRow = [](Sheet& sheet, int64_t row) {
        for (int32_t column = 0; column < 9; ++column) sheet.clearCell(CellAddress(static_cast<int32_t>(row), column));
    };
    auto join = [&](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += records[i];
        return text;
    };
    struct Case {
        const char* name;
        std::function<void(Sheet&)> edit;
        std::string expected;
    };
    const Case cases[] = {
        {"rows inserted at the end", [&](Sheet& sheet) { sheet.insertRows(rows + 1, 3); }, source},
        {"last rows cleared",
         [&](Sheet& sheet) {
             clearRow(sheet, rows);
             clearRow(sheet, rows - 1);
         },
         join(records.size() - 2)},
        {"rows inserted at the end, a value in the last",
         [&](Sheet& sheet) {
             sheet.insertRows(rows + 1, 3);
             sheet.setCellValue(CellAddress(rows + 3, 8), CellValue::fromText("z"));
         },
         source + emptyLine + emptyLine + ",,,,,,,,z\n"},
        {"rows inserted in the middle",
         [&](Sheet& sheet) { sheet.insertRows(2, 2); },
         records[0] + records[1] + emptyLine + emptyLine + join(records.size()).substr(records[0].size() + records[1].size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes[2];
        for (bool paged : {false, true}) {
            SCOPED_TRACE(paged ? "paged" : "in memory");
            std::unique_ptr<Sheet> sheet = openAsTheApp(file, paged);
            ASSERT_EQ(sheet->isPagedMode(), paged);
            c.edit(*sheet);
            bytes[paged] = saved([&](const std::string& target) { CSVDataHandler().writeGrid(sheet.get(), target); });
            EXPECT_TRUE(bytes[paged] == c.expected)
                << "first difference at byte "
                << std::mismatch(bytes[paged].begin(), bytes[paged].end(), c.expected.begin(), c.expected.end()).first -
                       bytes[paged].begin();
            // The visible-rows save of a table without hidden rows writes the same span.
            const auto range = sheet->getDataRange();
            EXPECT_TRUE(saved([&](const std::string& target) {
                            CSVDataHandler().writeRowSpan(sheet.get(), target, 0, range.end.row.value, 0,
                                                          range.end.column.value);
                        }) == bytes[paged]);
            if (paged) sheet->closePagedMode();
        }
        EXPECT_TRUE(bytes[0] == bytes[1]);
        // Opened again and saved, the file comes back as it was.
        std::unique_ptr<Sheet> reopened = openAsTheApp(write("reopened.csv", bytes[1]), false);
        EXPECT_TRUE(saved([&](const std::string& target) { CSVDataHandler().writeGrid(reopened.get(), target); }) ==
                    bytes[1]);
    }
}

// A page file that cannot be read fails the save: the error is raised, the
// file saved over stays as it was and no temporary file is left.
TEST_F(CsvSave, ADamagedPageFailsThePagedSaveAndLeavesTheTargetAsItWas) {
    std::unique_ptr<Sheet> sheet = openAsTheApp(write("table.csv", table(60000)), true);
    ASSERT_TRUE(sheet->isPagedMode());
    auto* cache = sheet->getPagedStorage()->getPageCache();
    const int32_t room = cache->getMaxPages();
    cache->setMaxPages(0);
    cache->setMaxPages(room);
    ASSERT_EQ(cache->findLoaded(3), nullptr);
    const std::string pageFile = cache->pageFilePath(3).string();
    std::string bytes = tamborix::test::readFileBytes(pageFile);
    ASSERT_GT(bytes.size(), 1000u);
    std::ofstream(pageFile, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
    const std::string target = write("saved.csv", "before\n");
    EXPECT_ANY_THROW(CSVDataHandler().writeGrid(sheet.get(), target));
    EXPECT_EQ(tamborix::test::readFileBytes(target), "before\n");
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".saved.csv", 0), std::string::npos) << entry.path();
    sheet->closePagedMode();
}

// Blanks belong to the field: text keeps them, numbers and Booleans are read
// without them and show and save as written.
TEST_F(CsvSave, BlanksAtFieldEndsAreKept) {
    const std::string source =
        "name,count,flag\n\"  indented\",1,yes\ntrailing  ,2 ,no\n   ,  3,  yes \n\"   \",4,no\n";
    std::unique_ptr<Sheet> sheet = openAsTheApp(write("blanks.csv", source), false);
    auto at = [&](int row, int column) { return sheet->getCellValue(CellAddress(row, column)); };
    EXPECT_EQ(at(1, 0), CellValue::fromText("  indented"));
    EXPECT_EQ(at(2, 0), CellValue::fromText("trailing  "));
    EXPECT_EQ(at(3, 0), CellValue::fromText("   "));
    EXPECT_EQ(at(4, 0), CellValue::fromText("   "));
    EXPECT_DOUBLE_EQ(at(2, 1).asNumber(), 2);
    EXPECT_DOUBLE_EQ(at(3, 1).asNumber(), 3);
    EXPECT_EQ(sheet->formatCellForColumn(CellAddress(3, 1)), "  3");
    EXPECT_TRUE(at(3, 2).asBoolean());
    EXPECT_EQ(at(3, 2).toString(), "  yes ");
    // Saved as read, except the quotes that only kept the blanks.
    EXPECT_EQ(saved([&](const std::string& target) { CSVDataHandler().writeGrid(sheet.get(), target); }),
              "name,count,flag\n  indented,1,yes\ntrailing  ,2 ,no\n   ,  3,  yes \n   ,4,no\n");

    // Fields read without a column type keep their blanks the same way.
    EXPECT_EQ(CSVDataHandler::inferFieldValue("  x "), CellValue::fromText("  x "));
    EXPECT_EQ(CSVDataHandler::inferFieldValue("  "), CellValue::fromText("  "));
    EXPECT_EQ(CSVDataHandler::inferFieldValue(" 12").toString(), " 12");
    EXPECT_EQ(CSVDataHandler::inferFieldValue(" 12").asNumber(), 12);
    EXPECT_TRUE(CSVDataHandler::inferFieldValue("").isEmpty());
}

// Dates, times and date-times are read without the blanks around them and
// keep the field as written: a save gives the file back (less the quotes
// that only kept blanks), in memory and in pages, while finding, filtering
// and type detection see the values, as in the same file without blanks.
TEST_F(CsvSave, DatesAndTimesKeepTheBlanksOfTheirFields) {
    const std::string source =
        "id,day,at,short,stamp\n"
        "1, 2024-01-05 ,10:30:00,12:30,2024-01-05 10:30:00\n"
        "2,2024-01-06,\"  12:00:00\",\"  12:30\", 2024-01-06 08:00:00\n"
        "3,\"2024-01-05  \",09:00:00 ,09:15,\"2024-01-07 09:15:00 \"\n"
        "4,2024-01-07,\t23:59:59,18:05 ,2024-01-05 10:30:00\n";
    const std::string unquoted =
        "id,day,at,short,stamp\n"
        "1, 2024-01-05 ,10:30:00,12:30,2024-01-05 10:30:00\n"
        "2,2024-01-06,  12:00:00,  12:30, 2024-01-06 08:00:00\n"
        "3,2024-01-05  ,09:00:00 ,09:15,2024-01-07 09:15:00 \n"
        "4,2024-01-07,\t23:59:59,18:05 ,2024-01-05 10:30:00\n";
    const std::string trimmed =
        "id,day,at,short,stamp\n"
        "1,2024-01-05,10:30:00,12:30,2024-01-05 10:30:00\n"
        "2,2024-01-06,12:00:00,12:30,2024-01-06 08:00:00\n"
        "3,2024-01-05,09:00:00,09:15,2024-01-07 09:15:00\n"
        "4,2024-01-07,23:59:59,18:05,2024-01-05 10:30:00\n";
    const std::string file = write("dates.csv", source);
    TypeDetectionResult plainTypes;
    std::unique_ptr<Sheet> plain = openAsTheApp(write("trimmed.csv", trimmed), false, &plainTypes);
    ASSERT_EQ(plainTypes.types, (std::vector<int32_t>{3, 5, 6, 6, 7}));
    auto grid = [](Sheet* sheet) {
        return [sheet](const std::string& target) { CSVDataHandler().writeGrid(sheet, target); };
    };
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        TypeDetectionResult detected;
        std::unique_ptr<Sheet> sheet = openAsTheApp(file, paged, &detected);
        ASSERT_EQ(sheet->isPagedMode(), paged);
        if (paged) {
            // The pages are written out and let go, so that their cells are read back from the files.
            auto* cache = sheet->getPagedStorage()->getPageCache();
            const int32_t room = cache->getMaxPages();
            cache->setMaxPages(0);
            ASSERT_EQ(sheet->getPagedStorage()->getLoadedPageCount(), 0u);
            cache->setMaxPages(room);
        }
        EXPECT_EQ(detected.types, plainTypes.types);
        EXPECT_EQ(saved(grid(sheet.get())), unquoted);
        EXPECT_EQ(saved(grid(sheet.get()), true), unquoted);

        auto at = [&](Sheet& table, int row, int column) { return table.getCellValue(CellAddress(row, column)); };
        EXPECT_EQ(at(*sheet, 1, 1).asDate(), (Date{2024, 1, 5}));
        EXPECT_EQ(at(*sheet, 2, 3).asTime(), (TimeOfDay{12, 30, 0}));
        EXPECT_EQ(at(*sheet, 3, 4).asDateTime(), (DateTime{2024, 1, 7, 9, 15, 0}));
        EXPECT_EQ(sheet->formatCellForColumn(CellAddress(2, 2)), "  12:00:00");
        for (int row = 1; row <= 4; ++row)
            for (int column = 1; column <= 4; ++column)
                EXPECT_EQ(at(*sheet, row, column).toString(), at(*plain, row, column).toString()) << row << ":" << column;

        using spreadsheet::services::search::SearchEngine;
        for (const auto& [query, entire] : std::vector<std::pair<std::string, bool>>{
                 {"2024-01-05", true}, {"2024-01-05", false}, {"12:30", false}, {"12:30:00", true}, {":00", false}}) {
            SCOPED_TRACE(query);
            EXPECT_EQ(SearchEngine(*sheet, nullptr).find(query, false, entire),
                      SearchEngine(*plain, nullptr).find(query, false, entire));
        }
        using spreadsheet::api::services::FilterService;
        using spreadsheet::core::services::FilterCriteria;
        using spreadsheet::core::services::FilterType;
        const FilterCriteria filters[] = {
            {FilterType::Equals, {CellValue::fromText("2024-01-05")}, {}},
            {FilterType::GreaterThan, {CellValue::fromDate(Date{2024, 1, 5})}, {}},
            {FilterType::StartsWith, {CellValue::fromText("12")}, {}},
            {FilterType::EndsWith, {CellValue::fromText("00")}, {}},
        };
        for (const FilterCriteria& filter : filters) {
            for (int column = 1; column <= 4; ++column) {
                for (int row = 1; row <= 4; ++row) {
                    EXPECT_EQ(FilterService::passes(at(*sheet, row, column), filter),
                              FilterService::passes(at(*plain, row, column), filter))
                        << static_cast<int>(filter.type) << " at " << row << ":" << column;
                }
            }
        }
        if (paged) sheet->closePagedMode();
    }

    // A column shown in another form shows and saves its dates in that form;
    // an edited cell saves as written.
    std::unique_ptr<Sheet> sheet = openAsTheApp(file, false);
    spreadsheet::data_types::ColumnTypeSpec days(CellType::Date);
    days.setDateTimeFormat(spreadsheet::data_types::DateTimeFormat::forDate("dd/MM/yyyy"));
    sheet->setColumnTypeSpec(1, days);
    sheet->setCellValue(CellAddress(2, 2), CellValue::fromTime(TimeOfDay{7, 0, 0}));
    EXPECT_EQ(sheet->formatCellForColumn(CellAddress(1, 1)), "05/01/2024");
    EXPECT_EQ(saved(grid(sheet.get())),
              "id,day,at,short,stamp\n"
              "1,05/01/2024,10:30:00,12:30,2024-01-05 10:30:00\n"
              "2,06/01/2024,07:00:00,  12:30, 2024-01-06 08:00:00\n"
              "3,05/01/2024,09:00:00 ,09:15,2024-01-07 09:15:00 \n"
              "4,07/01/2024,\t23:59:59,18:05 ,2024-01-05 10:30:00\n");
}

// Date, time and date-time patterns of every shape give the same text in a
// save as the column's own formatting gives.
TEST_F(CsvSave, DatePatternsFormatAsTheColumnFormatsThem) {
    const char* const patterns[] = {"yyyy-MM-dd HH:mm:ss", "dd/MM/yy h:mm tt", "M/d/yyyy H:m:s", "yyy.MMM.ddd t",
                                     "yyyy-MM-ddTHH:mm",    "hh 'at' d",        "s",              ""};
    const DateTime moments[] = {{2024, 1, 5, 0, 0, 0}, {5, 12, 31, 12, 5, 9}, {1999, 7, 4, 23, 59, 59},
                                {2024, 10, 10, 11, 30, 0}};
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        Sheet sheet("S");
        spreadsheet::data_types::ColumnTypeSpec spec(CellType::DateTime);
        spec.setDateTimeFormat(spreadsheet::data_types::DateTimeFormat::forDateTime(pattern));
        sheet.setColumnTypeSpec(0, spec);
        std::string expected;
        for (size_t row = 0; row < std::size(moments); ++row) {
            sheet.setCellValue(CellAddress(static_cast<int32_t>(row), 0), CellValue::fromDateTime(moments[row]));
            std::string field = spreadsheet::data_types::formatTimePattern(
                spreadsheet::data_types::formatDatePattern(pattern, moments[row].date()), moments[row].time());
            std::string quoted;
            appendCsvField(quoted, field, ',');
            expected += quoted + "\n";
        }
        EXPECT_EQ(saved([&](const std::string& target) { CSVDataHandler().writeGrid(&sheet, target); }), expected);
    }
}

// A table save takes no digest of what it writes (the caches take it after
// the save, from the file): one taken of the file as it was saved is known
// until the file changes, one stopped or of a file changed since is not.
// Large enough for the digest to be read in many chunks.
TEST_F(CsvSave, ASavedFilesDigestIsTakenFromTheFileAndKnownUntilItChanges) {
    using namespace spreadsheet::services::cache;
    Sheet sheet("S");
    for (int row = 0; row < 5000; ++row)
        sheet.setCellValue(CellAddress(row, 0), CellValue::fromText("row " + std::to_string(row) + std::string(600, 'x')));
    const std::string target = path("digest.csv");
    CSVDataHandler().writeGrid(&sheet, target);
    EXPECT_FALSE(knownFileDigest(target));
    const std::optional<FileStamp> saved = fileStamp(target);
    ASSERT_TRUE(saved);

    int asked = 0;
    EXPECT_FALSE(fileMD5TextUnless(target, *saved, [&] { return ++asked > 3; }));
    EXPECT_EQ(asked, 4);
    EXPECT_FALSE(knownFileDigest(target));
    const std::string whole = md5Text(tamborix::test::readFileBytes(target));
    EXPECT_EQ(fileMD5TextUnless(target, *saved, {}), whole);
    EXPECT_EQ(knownFileDigest(target), whole);

    std::ofstream(target, std::ios::binary | std::ios::app) << "more\n";
    EXPECT_FALSE(knownFileDigest(target));
    const std::string longer = md5Text(tamborix::test::readFileBytes(target));
    EXPECT_EQ(fileMD5Text(target), longer);
    EXPECT_NE(fileStamp(target), saved);
    EXPECT_EQ(fileMD5TextUnless(target, *saved, {}), longer);
    EXPECT_FALSE(knownFileDigest(target));
}

// The replacing file, whether what it holds fits in one of its write buffers
// (written at commit, on the saving thread) or runs over many (written by its
// own thread as they fill): committed, the target holds every byte; dropped
// without commit, or after a failed write, the earlier file stays as it was
// and no temporary file is left beside it.
TEST_F(CsvSave, AReplacingFileIsWrittenWholeOrNotAtAll) {
    using tamborix::test::FileFault;
    for (const size_t bytes : {size_t{100}, size_t{3} << 20}) {
        SCOPED_TRACE(bytes);
        std::string text(bytes, ' ');
        for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + i % 23);
        const std::string target = write("replaced.csv", "before");
        auto writeAll = [&](ReplacingFileWriter& out) {
            for (size_t at = 0; at < bytes; at += 1000) out.write(std::string_view(text).substr(at, 1000));
        };
        {
            ReplacingFileWriter dropped(target);
            writeAll(dropped);
        }
        EXPECT_EQ(tamborix::test::readFileBytes(target), "before");
        {
            FileFault full(FileFault::FileCall::Write, ENOSPC);
            ReplacingFileWriter failing(target);
            EXPECT_THROW(
                {
                    writeAll(failing);
                    failing.commit();
                },
                spreadsheet::core::errors::EngineException);
        }
        EXPECT_EQ(tamborix::test::readFileBytes(target), "before");

        ReplacingFileWriter out(target);
        writeAll(out);
        out.commit();
        EXPECT_EQ(tamborix::test::readFileBytes(target), text);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"replaced.csv"});
    }
}
