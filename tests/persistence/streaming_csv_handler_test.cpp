// Loading CSV files in stages into paged storage, and into a sheet.

#include "spreadsheet/services/persistence/streaming_csv_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

using namespace spreadsheet::services::persistence;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::paged::PagedStorage;
using spreadsheet::storage::paged::pagedStorageKey;

namespace fs = std::filesystem;

namespace {

// One progress report kept by value, so a test can check the whole sequence after the load has
// returned.
struct Stage {
    uint32_t processed, total;
    float fraction;
    std::string status;
};

// Gives each test its own temporary folder, with the store cache inside it. The member order
// matters: the initializer of cache calls folder.path(), so folder must be declared first.
class StreamingLoad : public ::testing::Test {
protected:
    tamborix::test::TempFolder folder;
    std::string cache = (folder.path() / "cache").string();
    StreamingCSVHandler handler;

    void SetUp() override {
        // reopen and storeFolderExists look under this same folder, so the handler has to write
        // its stores here.
        handler.cacheFolder = cache;
        handler.verbose = false;
    }

    std::string write(const std::string& name, const std::string& text) {
        std::string path = (folder.path() / name).string();
        // Binary mode keeps the bytes as given; a text stream on Windows would turn each \n into
        // \r\n and blur the CR case. The unnamed stream is closed at the end of this statement, so
        // the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The store a load left on disk for the file, reopened.
    std::unique_ptr<PagedStorage> reopen(const std::string& path) {
        auto store = std::make_unique<PagedStorage>(cache);
        // An ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded here and the store is returned all the same.
        EXPECT_TRUE(store->openExisting(path));
        return store;
    }

    // Looks only at the disk: the folder is named by the key derived from the file's path, so the
    // path must be the same string that was loaded.
    bool storeFolderExists(const std::string& path) { return fs::exists(fs::path(cache) / pagedStorageKey(path)); }
};

// A header line and `dataLines` lines of an id, a name, an amount with
// grouping, a yes/no flag and an ISO date; some lines carry the awkward
// cases: a quoted delimiter with a doubled quote, a blank line, a CR line end
// and a field beyond the detected columns.
std::string mixedFile(int dataLines) {
    // The header takes row 0, so data line k ends up at row k, which is how the tests find the
    // special lines.
    std::string text = "id,name,amount,flag,day\n";
    for (int k = 1; k <= dataLines; ++k) {
        // Ordinary lines use day 10 + k % 18, which runs from 10 to 27 and so is a valid February
        // date for any k; k = 17 gives 2024-02-27.
        const std::string id = std::to_string(k);
        // The month and day have no leading zeros here, yet the value must read back as
        // 2024-03-07.
        if (k == 7) text += "7,\"Smith, \"\"Jr\"\"\",\"1,234.5\",Yes,2024-3-7\n";
        else if (k == 8) text += "\n";
        else if (k == 9) text += "9,crlf,12,no,2024-01-09\r\n";
        else if (k == 10) text += "10,extra,3.5,y,2024-01-10,\"1,5\",no,N/A\n";
        else text += id + ",name" + id + "," + id + ".25," + (k % 2 ? "yes" : "no") + ",2024-02-" +
                     std::to_string(10 + k % 18) + "\n";
    }
    return text;
}

}  // namespace

TEST_F(StreamingLoad, StoresEveryLineAtItsRowAndReadsBackAsTheBulkImport) {
    // 25,000 data lines: three pages, batches parsed in parallel, a page
    // written every 10,000 lines.
    const std::string path = write("mixed.csv", mixedFile(25000));
    StreamingLoadResult result = handler.load(path, nullptr);
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_EQ(result.rowsLoaded, 25001);
    EXPECT_EQ(result.columnCount, 5);
    EXPECT_TRUE(result.headerDetected);
    EXPECT_FALSE(result.largeFile);
    EXPECT_GT(result.memoryUsage, 0);
    EXPECT_EQ(handler.headerNames, (std::vector<std::string>{"id", "name", "amount", "flag", "day"}));

    // Reading through a newly opened store checks what reached the disk, not what the handler
    // still has in memory.
    auto store = reopen(path);
    ASSERT_EQ(store->getRowCount(), 25001);
    EXPECT_TRUE(store->hasHeader());
    EXPECT_EQ(store->getRow(0)[1], CellValue::fromText("name"));

    std::vector<CellValue> quoted = store->getRow(7);
    EXPECT_EQ(quoted[1], CellValue::fromText("Smith, \"Jr\""));
    EXPECT_EQ(quoted[2].asNumber(), 1234.5);
    EXPECT_TRUE(quoted[3].asBoolean());
    EXPECT_EQ(quoted[4].asDate().toString(), "2024-03-07");
    std::vector<CellValue> blank = store->getRow(8);
    // all_of is also true for an empty vector, so the blank line may come back as empty values or
    // as no values.
    EXPECT_TRUE(std::all_of(blank.begin(), blank.end(), [](const CellValue& v) { return v.isEmpty(); }));
    EXPECT_EQ(store->getRow(9)[4].asDate().toString(), "2024-01-09");  // CR is not part of the field
    std::vector<CellValue> extra = store->getRow(10);
    // Five detected columns plus three extra fields. This has to stop the test on failure, since
    // indexes 5 to 7 are read next.
    ASSERT_EQ(extra.size(), 8u);
    ASSERT_TRUE(extra[5].isNumber());
    EXPECT_EQ(extra[5].asNumber(), 1.5);  // a decimal comma, not 15
    EXPECT_FALSE(extra[6].asBoolean());
    EXPECT_EQ(extra[7], CellValue::fromText("N/A"));
    EXPECT_EQ(store->getRow(25000)[0].asNumber(), 25000.0);

    // The bulk import of the same file, with the same detection.
    Sheet sheet("Bulk");
    TypeDetectionResult detection = CSVTypeDetector().detectTypes(path, ',', 1000);
    // Importing at row 0, column 0 gives both copies the same addresses, so cells can be compared
    // one to one.
    CSVDataHandler().importBulk(&sheet, path, 0, 0, detection.columnParseFormats(), nullptr, nullptr);
    // The import reads header words by their column's type (a Boolean that
    // keeps its text); the stream keeps them as Text: the same words.
    for (int32_t col = 0; col < 5; ++col)
        EXPECT_EQ(store->getRow(0)[col].toString(), sheet.getCellValue(CellAddress(0, col)).toString());
    for (int32_t row = 1; row < store->getRowCount(); ++row) {
        std::vector<CellValue> values = store->getRow(row);
        for (int32_t col = 0; col < 8; ++col) {
            // A stored row may be shorter than eight values; a value past its end is treated as
            // empty, which must equal a cell the import never set.
            CellValue streamed = col < static_cast<int32_t>(values.size()) ? values[col] : CellValue();
            // ASSERT stops at the first difference; with EXPECT a shifted row could report up to
            // 200,000 failures.
            ASSERT_EQ(streamed, sheet.getCellValue(CellAddress(row, col))) << "row " << row << " column " << col;
        }
    }
}

TEST_F(StreamingLoad, FirstLineWithoutHeaderIsStillKeptAsTextAtRowZero) {
    std::string text;
    // Line k holds k and 2k, so row 1 has 2 in its second column and the last row, 2499, starts
    // with 2499.
    for (int k = 0; k < 2500; ++k) text += std::to_string(k) + "," + std::to_string(k * 2) + "\n";
    const std::string path = write("numbers.csv", text);
    StreamingLoadResult result = handler.load(path, nullptr);
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_FALSE(result.headerDetected);
    EXPECT_EQ(result.rowsLoaded, 2500);

    auto store = reopen(path);
    EXPECT_FALSE(store->hasHeader());
    // The column is numeric, but the first line is stored as text whether or not it was taken for
    // a header.
    EXPECT_EQ(store->getRow(0)[1], CellValue::fromText("0"));
    EXPECT_EQ(store->getRow(1)[1].asNumber(), 2.0);
    EXPECT_EQ(store->getRow(2499)[0].asNumber(), 2499.0);
}

TEST_F(StreamingLoad, StagesReachTheCallbackInOrder) {
    const std::string path = write("mixed.csv", mixedFile(3000));
    std::vector<Stage> stages;
    StreamingLoadResult result = handler.load(path, [&](uint32_t p, uint32_t t, float f, const std::string& s) {
        stages.push_back({p, t, f, s});
    });
    ASSERT_TRUE(result.success) << result.errorMessage;
    // Six is the least a full run gives: two detection reports, the start of loading, one row
    // report, Finalizing and Complete. The fixed indexes below depend on it.
    ASSERT_GE(stages.size(), 6u);
    EXPECT_EQ(stages[0].fraction, 0.0f);
    EXPECT_EQ(stages[0].status, "Detecting column types...");
    EXPECT_EQ(stages[1].fraction, 0.05f);
    EXPECT_EQ(stages[2].status, "Loading data...");
    EXPECT_EQ(stages[stages.size() - 2].status, "Finalizing...");
    EXPECT_EQ(stages.back().fraction, 1.0f);
    EXPECT_EQ(stages.back().status, "Complete");
    // Covers just the row reports, between the first three and the last two. The first of them is
    // compared with "Loading data...", so progress must rise strictly from there on.
    for (size_t i = 3; i + 2 < stages.size(); ++i) {
        EXPECT_GT(stages[i].fraction, stages[i - 1].fraction);
        EXPECT_LE(stages[i].fraction, 0.95f);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(stages[i].status.rfind("Loading row ", 0), 0u);
    }
    // load reports progress by fraction alone and leaves both row counts at zero.
    for (const Stage& stage : stages) EXPECT_EQ(stage.processed + stage.total, 0u);
    EXPECT_EQ(handler.getProgress(), 1.0f);
    EXPECT_EQ(handler.getStatus(), "Complete");
}

TEST_F(StreamingLoad, CancelIsAFailureAndLeavesNoStore) {
    const std::string path = write("mixed.csv", mixedFile(5000));
    // Asked for while streaming: the store's folder is deleted.
    StreamingLoadResult streaming = handler.load(path, [&](uint32_t, uint32_t, float f, const std::string&) {
        // The callback runs during load, so cancel takes effect on the run in progress. A fraction
        // above 0.3 is well past the 0.05 of detection.
        if (f > 0.3f) handler.cancel();
    });
    EXPECT_FALSE(streaming.success);
    EXPECT_EQ(streaming.errorMessage, "Cancelled by user");
    EXPECT_FALSE(storeFolderExists(path));
    EXPECT_TRUE(handler.isCancelled());  // stays set until the next load

    // Asked for during detection: no store is made.
    StreamingLoadResult early = handler.load(path, [&](uint32_t, uint32_t, float, const std::string&) {
        // Cancels at the first report, the one with fraction 0.
        handler.cancel();
    });
    EXPECT_EQ(early.errorMessage, "Cancelled by user");
    EXPECT_FALSE(storeFolderExists(path));

    // The next load starts afresh.
    EXPECT_TRUE(handler.load(path, nullptr).success);
    // The cancel flag was still set after the previous run, so this success shows that load clears
    // it when it starts.
    EXPECT_TRUE(storeFolderExists(path));
}

TEST_F(StreamingLoad, FailuresAreReportedAsFailures) {
    const std::string missing = (folder.path() / "missing.csv").string();
    StreamingLoadResult result = handler.load(missing, nullptr);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errorMessage, "File not found: " + missing);

    Sheet sheet("S");
    // Both arguments are bad here; the message shows that the sheet is checked before the file.
    EXPECT_EQ(handler.loadIntoSheet(nullptr, missing, nullptr).errorMessage, "Sheet is null");
    EXPECT_EQ(handler.loadIntoSheet(&sheet, missing, nullptr).errorMessage, "File not found: " + missing);

    // Reading the file fails partway: binary content.
    const std::string binary = write("binary.csv", std::string("a,b\n1,\0\0\0,2\n", 13));
    result = handler.load(binary, nullptr);
    EXPECT_FALSE(result.success);
    // Only the presence of a message is required, not its wording.
    EXPECT_FALSE(result.errorMessage.empty());
}

TEST_F(StreamingLoad, SmallFileGoesThroughTheBulkImport) {
    const std::string path = write("mixed.csv", mixedFile(50));
    Sheet sheet("S");
    std::vector<Stage> stages;
    StreamingLoadResult result = handler.loadIntoSheet(&sheet, path, [&](uint32_t p, uint32_t t, float f,
                                                                           const std::string& s) {
        stages.push_back({p, t, f, s});
    });
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_FALSE(result.largeFile);
    EXPECT_TRUE(result.headerDetected);
    EXPECT_EQ(result.columnCount, 5);
    // The small-file route puts the cells in the sheet itself, and no store folder may be left
    // behind for the path.
    EXPECT_FALSE(sheet.isPagedMode());
    EXPECT_TRUE(sheet.hasHeaderRow());
    EXPECT_EQ(sheet.getCellValue(CellAddress(7, 2)).asNumber(), 1234.5);
    EXPECT_EQ(sheet.getCellValue(CellAddress(50, 0)).asNumber(), 50.0);
    EXPECT_FALSE(storeFolderExists(path));
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front().status, "Detecting types...");
    for (const Stage& stage : stages) {
        // This route starts its fractions at 0.1, whereas load starts at 0.
        EXPECT_GE(stage.fraction, 0.1f);
        EXPECT_LE(stage.fraction, 1.0f);
    }
    EXPECT_EQ(stages.back().status, "Complete");
}

TEST_F(StreamingLoad, LargeFileFillsTheSheetWithTheFirstRowsAndReportsWhatItHolds) {
    handler.largeFileThreshold = 1000;  // every file here counts as large
    const std::string path = write("mixed.csv", mixedFile(12000));
    Sheet sheet("S");
    StreamingLoadResult result = handler.loadIntoSheet(&sheet, path, nullptr);
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_TRUE(result.largeFile);
    // Counts the rows placed in the sheet, header included, not the 12,001 rows of the store. Rows
    // 0 to 9999 are filled, so the last id is 9999 and row 10000 is empty.
    EXPECT_EQ(result.rowsLoaded, 10000);
    EXPECT_EQ(sheet.getRowCount(), 10000u);
    EXPECT_EQ(sheet.getColumnCount(), 8u);
    EXPECT_TRUE(sheet.hasHeaderRow());
    EXPECT_EQ(sheet.getCellValue(CellAddress(0, 2)), CellValue::fromText("amount"));
    EXPECT_EQ(sheet.getCellValue(CellAddress(9999, 0)).asNumber(), 9999.0);
    EXPECT_TRUE(sheet.getCellValue(CellAddress(10000, 0)).isEmpty());
    // The whole table stays in the store.
    EXPECT_EQ(reopen(path)->getRowCount(), 12001);
}

TEST_F(StreamingLoad, LargeFileWhoseStoreCannotBeReopenedFails) {
    handler.largeFileThreshold = 1000;
    const std::string path = write("mixed.csv", mixedFile(200));
    Sheet sheet("S");
    // The file changes once loading ends, so its store no longer matches it.
    StreamingLoadResult result = handler.loadIntoSheet(&sheet, path, [&](uint32_t, uint32_t, float f,
                                                                          const std::string&) {
        // Fraction 1 is reported when the store is finished but before loadIntoSheet reopens it,
        // so the appended line falls exactly between the two steps.
        if (f == 1.0f) std::ofstream(path, std::ios::app) << "201,late,1,no,2024-01-01\n";
    });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errorMessage, "Cannot reopen the paged storage of " + path + " after loading it");
    // The failure must come before any rows are copied; row 1 would otherwise hold id 1.
    EXPECT_TRUE(sheet.getCellValue(CellAddress(1, 0)).isEmpty());
}

TEST_F(StreamingLoad, SmallFileWiderThanTheSheetSucceedsWithAWarning) {
    std::string line;
    // Each field holds its own column index, so the last cell that fits shows whether columns were
    // cut at the right place.
    for (int j = 0; j < 710; ++j) line += (j ? "," : "") + std::to_string(j);
    const std::string path = write("wide.csv", line + "\n" + line + "\n");
    Sheet sheet("S");
    StreamingLoadResult result = handler.loadIntoSheet(&sheet, path, nullptr);
    EXPECT_TRUE(result.success);
    // A successful result can still carry a message. The sheet ends at column ZZ, 26 + 26 * 26 =
    // 702 columns, so 8 of the 710 are dropped and index 701 is the last one kept.
    EXPECT_EQ(result.errorMessage, CSVDataHandler::columnsNotImportedMessage(710, 702));
    EXPECT_EQ(sheet.getCellValue(CellAddress(1, 701)).asNumber(), 701.0);
}
