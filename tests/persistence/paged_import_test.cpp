// The import of very large CSV files into paged storage, run on small files
// through importPaged itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

using namespace spreadsheet::services::persistence;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::paged::kRowsPerPage;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::readWholeFile;

namespace {

struct ProgressCall {
    uint32_t processed, total;
    float fraction;
    std::string status;
};

// Stores go to the default folder below a $TMPDIR of the test's own.
class PagedImport : public ::testing::Test {
protected:
    tamborix::test::TempFolder folder;
    tamborix::test::ScopedTmpdir tmpdir{folder.str()};

    std::string write(const std::string& name, const std::string& text) {
        std::string path = (folder.path() / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

std::string at(Sheet& sheet, int row, int column) { return sheet.getCellValue(CellAddress(row, column)).toString(); }

}  // namespace

TEST_F(PagedImport, EveryRecordLandsOnItsOwnRow) {
    // 2500 records, one of them with a quoted line break, behind a byte-order mark.
    std::string text = "\xEF\xBB\xBFid,label,amount\r\n";
    for (int i = 1; i < 2500; ++i) {
        if (i == 1500) text += "1500,\"two\nlines\",15.5\r\n";
        else text += std::to_string(i) + ",item" + std::to_string(i) + "," + std::to_string(i) + ".5\n";
    }
    const std::string path = write("big.csv", text);
    std::vector<ColumnParseFormat> types(3);
    types[0].type = types[2].type = static_cast<int32_t>(CellType::Number);
    types[1].type = static_cast<int32_t>(CellType::Text);
    std::vector<ProgressCall> calls;
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.importPaged(&sheet, path, 0, 0, types, nullptr,
                        [&](uint32_t p, uint32_t t, float f, const std::string& s) { calls.push_back({p, t, f, s}); });

    ASSERT_TRUE(sheet.isPagedMode());
    EXPECT_EQ(sheet.getRowCount(), 2500u);
    EXPECT_EQ(sheet.getColumnCount(), 3u);
    EXPECT_TRUE(sheet.hasHeaderRow());
    EXPECT_EQ(sheet.getHeaderNames(), (std::vector<std::string>{"id", "label", "amount"}));
    EXPECT_EQ(at(sheet, 1, 1), "item1");
    EXPECT_EQ(at(sheet, 1001, 0), "1001");  // a row per line, across batches
    EXPECT_EQ(sheet.getCellValue(CellAddress(1001, 0)).type(), CellType::Number);
    EXPECT_EQ(at(sheet, 1500, 1), "two\nlines");
    EXPECT_EQ(at(sheet, 1501, 1), "item1501");
    EXPECT_EQ(at(sheet, 2499, 2), "2499.5");
    EXPECT_EQ(at(sheet, 2500, 0), "");

    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].status, "Loading...");
        EXPECT_EQ(static_cast<int>(calls[i].fraction * 100 + 0.5) % 5, 0);
        if (i > 0) {
            EXPECT_GT(calls[i].fraction, calls[i - 1].fraction);
        }
    }
    EXPECT_EQ(calls.back().status, "Complete");
    EXPECT_EQ(calls.back().processed, 2500u);
    EXPECT_EQ(calls.back().total, 2500u);

    // The store was flushed: its meta file is written. Once the sheet lets go
    // of it the folder is removed, so nothing is left to reopen.
    const std::string folder = sheet.getPagedStorage()->getStorageFolder();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "meta.bin"));
    sheet.closePagedMode();
    EXPECT_FALSE(std::filesystem::exists(folder));
    Sheet reopened("R");
    EXPECT_FALSE(reopened.openPagedMode(path));
}

TEST_F(PagedImport, PagesHoldWhatTheInMemoryImportHolds) {
    // Three pages of quoted fields (some across lines), CRLF lines, leading
    // zeros, a blank line, a row wider than the header on the second page and
    // no line end after the last record.
    std::string text = "id,name,amount\n";
    for (int i = 1; i < 25000; ++i) {
        const std::string n = std::to_string(i);
        if (i == 12345) text += n + ",wide,1,extra,more\n";
        else if (i == 20000) text += "\n";
        else if (i % 997 == 0) text += n + ",\"q " + n + "\nline\",\"1,5\"\n";
        else if (i % 101 == 0) text += n + ",crlf,-" + n + ".25\r\n";
        else text += n + ",n" + n + ",00" + std::to_string(i % 50) + "\n";
    }
    text += "25000,last,7";
    const std::string path = write("mixed.csv", text);
    std::vector<ColumnParseFormat> types(3);
    types[0].type = types[2].type = static_cast<int32_t>(CellType::Number);
    types[1].type = static_cast<int32_t>(CellType::Text);

    Sheet paged("P");
    Sheet inMemory("M");
    CSVDataHandler handler;
    handler.importPaged(&paged, path, 0, 0, types, nullptr, nullptr);
    handler.importBulk(&inMemory, path, 0, 0, types, nullptr, nullptr);
    ASSERT_TRUE(paged.isPagedMode());
    ASSERT_FALSE(inMemory.isPagedMode());
    EXPECT_EQ(paged.getRowCount(), 25001u);
    int mismatches = 0;
    for (int row = 0; row <= 25000 && mismatches < 10; ++row) {
        for (int column = 0; column < 6; ++column) {
            const auto expected = inMemory.getCellValue(CellAddress(row, column));
            const auto seen = paged.getCellValue(CellAddress(row, column));
            if (seen.type() == expected.type() && seen.toString() == expected.toString()) continue;
            ++mismatches;
            ADD_FAILURE() << "row " << row << " column " << column << ": " << seen.toString() << " vs "
                          << expected.toString();
        }
    }
    EXPECT_EQ(at(paged, 997, 1), "q 997\nline");
    EXPECT_EQ(at(paged, 12345, 4), "more");

    // A page file records the widest row up to its own end.
    const auto folder = std::filesystem::path(paged.getPagedStorage()->getStorageFolder());
    const int32_t pageColumns[] = {3, 5, 5};
    for (int id = 0; id < 3; ++id) {
        char name[32];
        std::snprintf(name, sizeof(name), "page_%05d.bin", id);
        auto page = Page::deserialize(readWholeFile(folder / name));
        EXPECT_EQ(page.columnCount, pageColumns[id]) << name;
        EXPECT_EQ(page.rowCount, id < 2 ? kRowsPerPage : 5001) << name;
    }
}

TEST_F(PagedImport, StartRowAndBlankLines) {
    const std::string path = write("small.csv", "a,b\n\n1,2\n");
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.importPaged(&sheet, path, 3, 0, {}, nullptr, nullptr);
    EXPECT_EQ(sheet.getRowCount(), 6u);
    EXPECT_EQ(at(sheet, 3, 0), "a");
    EXPECT_EQ(at(sheet, 4, 0), "");
    EXPECT_EQ(at(sheet, 5, 1), "2");
}

TEST_F(PagedImport, RecordsAcrossAPageBoundary) {
    // The page the rows move past is written on the pool while the import goes
    // on (and by the loading thread when the pool has no worker).
    const std::string path = write("boundary.csv", "a\nb\nc\nd\n");
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.importPaged(&sheet, path, 9998, 0, {}, nullptr, nullptr);
    const char* expected[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(at(sheet, 9998 + i, 0), expected[i]);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(sheet.getPagedStorage()->getStorageFolder()) /
                                        "page_00000.bin"));
}

TEST_F(PagedImport, CancellationStopsWithoutCompleting) {
    // The request is seen at the next record: no further report, no "Complete"
    // call, and the store written so far is removed whole, the sheet back in
    // memory.
    struct Case {
        const char* name;
        int records;
        float cancelAt;  // the fraction of the progress call that asks to stop
        size_t calls;
    };
    const Case cases[] = {
        {"at the first report, in the first page", 5001, 0.0f, 1},
        {"at 50 %, in the third page", 40000, 0.5f, 10},
    };
    for (const Case& c : cases) {
        std::string text = "n\n";
        for (int i = 1; i < c.records; ++i) text += std::to_string(i) + "\n";
        const std::string path = write("cancel.csv", text);
        CancelFlag cancel{0};
        std::vector<std::string> statuses;
        Sheet sheet("S");
        CSVDataHandler handler;
        std::filesystem::path storeFolder;
        handler.importPaged(&sheet, path, 0, 0, {}, &cancel,
                            [&](uint32_t, uint32_t, float fraction, const std::string& s) {
                                statuses.push_back(s);
                                storeFolder = sheet.getPagedStorage()->getStorageFolder();
                                if (fraction >= c.cancelAt) cancel.store(1);
                            });
        ASSERT_EQ(statuses.size(), c.calls) << c.name;
        EXPECT_EQ(statuses.back(), "Loading...") << c.name;
        EXPECT_EQ(sheet.getRowCount(), 1000u) << c.name;  // dimensions are not set
        EXPECT_FALSE(sheet.isPagedMode()) << c.name;
        EXPECT_EQ(sheet.getPagedStorage(), nullptr) << c.name;
        ASSERT_FALSE(storeFolder.empty()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(storeFolder)) << c.name;
    }
}

// A disk that fills up during the import (here: no file may grow past a few
// KiB) fails it with the reason, and leaves none of its pages behind.
TEST_F(PagedImport, AFailedImportLeavesNoPagesBehind) {
    std::string text = "n,label\n";
    for (int i = 1; i < 30000; ++i) text += std::to_string(i) + ",item" + std::to_string(i) + "\n";
    const std::string path = write("full.csv", text);
    const std::filesystem::path stores =
        folder.path() / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged";
    Sheet sheet("S");
    CSVDataHandler handler;
    std::string message;
    {
        tamborix::test::FileSizeLimit limit(4096);
        try {
            handler.importPaged(&sheet, path, 0, 0, {}, nullptr, nullptr);
        } catch (const spreadsheet::core::errors::EngineException& e) {
            message = e.what();
        }
    }
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_FALSE(sheet.isPagedMode());
    EXPECT_EQ(sheet.getPagedStorage(), nullptr);
    spreadsheet::storage::paged::waitForStoreRemovals();
    ASSERT_TRUE(std::filesystem::exists(stores));
    EXPECT_TRUE(std::filesystem::is_empty(stores));
}

TEST_F(PagedImport, FailsWhenNoPagedStoreCanBeMade) {
    const std::string path = write("data.csv", "a,b\n1,2\n");
    // The private temporary folder cannot be made below a plain file.
    tamborix::test::ScopedTmpdir broken(path);
    Sheet sheet("S");
    CSVDataHandler handler;
    try {
        handler.importPaged(&sheet, path, 0, 0, {}, nullptr, nullptr);
        FAIL() << "the import answered success";
    } catch (const spreadsheet::core::errors::EngineException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to initialize paged storage", 0), 0u) << e.what();
    }
    EXPECT_FALSE(sheet.isPagedMode());
}

TEST_F(PagedImport, ColumnsBeyondTheSheetAreReported) {
    std::string wide;
    for (int column = 0; column < 750; ++column) wide += std::to_string(column) + (column < 749 ? "," : "\n");
    const std::string path = write("wide.csv", "a,b,c\n" + wide + "x,y,z\n");
    Sheet sheet("S");
    CSVDataHandler handler;
    handler.importPaged(&sheet, path, 0, 0, {}, nullptr, nullptr);
    EXPECT_EQ(handler.getImportWarnings(), std::vector<std::string>{CSVDataHandler::columnsNotImportedMessage(750)});
    EXPECT_EQ(at(sheet, 1, 701), "701");
    EXPECT_EQ(at(sheet, 2, 2), "z");

    // A table within the sheet's columns imports without a warning.
    handler.importPaged(&sheet, write("narrow.csv", "a,b\n1,2\n"), 0, 0, {}, nullptr, nullptr);
    EXPECT_TRUE(handler.getImportWarnings().empty());
}

// The index scans gathered as the pages are parsed are those a scan of the
// stored table gives, across pages that straddle two spans and a last span
// cut short: the same kind counts, structures and rows left out, for numbers
// with and without a kept text, texts with empty and missing cells, dates
// and Booleans, and a column a short row leaves out.
TEST_F(PagedImport, GatheredIndexScansEqualAScanOfTheStoredTable) {
    using spreadsheet::services::indexing::ColumnScan;
    constexpr int kRows = 140000;  // three spans, the last partial
    std::string text = "id,amount,label,day,flag\n";
    for (int i = 1; i <= kRows; ++i) {
        const std::string n = std::to_string(i);
        if (i % 4099 == 0) {
            text += n + ",7\n";  // a short row
            continue;
        }
        text += n + "," + (i % 13 == 0 ? "" : i % 7 == 0 ? "1,5" : std::to_string(i % 977) + ".25") + ",";
        text += (i % 11 == 0 ? "" : i % 5 == 0 ? "K" + std::to_string(i % 300) : "label-" + n) + ",";
        text += (i % 17 == 0 ? "soon" : "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10)) + ",";
        text += std::string(i % 3 == 0 ? "yes" : "no") + "\n";
    }
    const std::string path = write("scanned.csv", text);
    std::vector<ColumnParseFormat> types(5);
    types[0].type = types[1].type = static_cast<int32_t>(CellType::Number);
    types[2].type = static_cast<int32_t>(CellType::Text);
    types[3].type = static_cast<int32_t>(CellType::Date);
    types[4].type = static_cast<int32_t>(CellType::Boolean);

    Sheet sheet("S");
    CSVDataHandler handler;
    handler.gatherIndexScans = true;
    handler.importPaged(&sheet, path, 0, 0, types, nullptr, nullptr);
    std::vector<ColumnScan> gathered = handler.takeIndexScans();
    ASSERT_EQ(gathered.size(), 5u);
    EXPECT_TRUE(handler.takeIndexScans().empty());

    for (uint64_t column = 0; column < 5; ++column) {
        SCOPED_TRACE("column " + std::to_string(column));
        std::vector<spreadsheet::core::types::CellValue> values;
        for (int row = 1; row <= kRows; ++row)
            values.push_back(sheet.getCellValue(CellAddress(row, static_cast<int32_t>(column))));
        ColumnScan read(values.size());
        read.scanAll(values);
        ASSERT_EQ(gathered[column].rowCount(), read.rowCount());
        const auto counts = read.counts();
        const auto seen = gathered[column].counts();
        EXPECT_EQ(seen.nonEmpty, counts.nonEmpty);
        EXPECT_EQ(seen.text, counts.text);
        EXPECT_EQ(seen.number, counts.number);
        EXPECT_EQ(seen.boolean, counts.boolean);
        EXPECT_EQ(seen.date, counts.date);
        EXPECT_EQ(seen.firstNumberLike, counts.firstNumberLike);
        EXPECT_EQ(seen.leading, counts.leading);
        // Every kind's structures, so that each part of the scans is compared.
        for (int32_t kind : {2, 3, 4, 5}) {
            ColumnScan fromPages = gathered[column];
            ColumnScan fromTable = read;
            const auto a = fromPages.take(kind);
            const auto b = fromTable.take(kind);
            ASSERT_EQ(a.range.has_value(), b.range.has_value());
            ASSERT_EQ(a.textKey.has_value(), b.textKey.has_value());
            ASSERT_EQ(a.boolean.has_value(), b.boolean.has_value());
            if (a.range) {
                EXPECT_EQ(a.range->serialize(), b.range->serialize()) << "kind " << kind;
            }
            if (a.textKey) {
                EXPECT_EQ(a.textKey->serialize(), b.textKey->serialize()) << "kind " << kind;
            }
            if (a.boolean) {
                EXPECT_EQ(a.boolean->serialize(), b.boolean->serialize()) << "kind " << kind;
            }
            EXPECT_EQ(a.unindexed, b.unindexed) << "kind " << kind;
        }
    }

    // Not asked, or from a later row than the first, nothing is gathered.
    CSVDataHandler plain;
    Sheet other("O");
    plain.importPaged(&other, path, 0, 0, types, nullptr, nullptr);
    EXPECT_TRUE(plain.takeIndexScans().empty());
    handler.importPaged(&other, path, 3, 0, types, nullptr, nullptr);
    EXPECT_TRUE(handler.takeIndexScans().empty());
}
