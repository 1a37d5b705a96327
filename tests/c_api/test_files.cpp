// File exports through the C interface: opening by extension, workbook save
// and summary, CSV of the whole sheet and of the visible rows, and what a
// failed save or load says.

#include <cerrno>
#include <cmath>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <sstream>

#include "c_api/spreadsheet_c_full/index_cache_refresh.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "c_api_fixture.h"
#include "files_flow.h"
#include "load_flow.h"
#include "paged_table.h"
#include "search_support.h"
#include "support/file_fault.h"
#include "support/process_memory.h"
#include "support/wide_csv.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/services/cache/index_cache.h"
#include "spreadsheet/services/persistence/compression_handler.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/background_queue.h"

using c_api_test::CApiTest;
using spreadsheet::services::persistence::FileCall;
using tamborix::test::FileFault;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// Files in a folder whose names start with a dot: temporary files of a write.
int hiddenFilesIn(const std::filesystem::path& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().front() == '.') ++count;
    return count;
}

constexpr const char* kTable = "id,name\n1,alpha\n2,beta\n";

constexpr const char* kOtherCallsText = "Column has no type specification";

// Makes another call fail on the handle, so that its last error is that
// call's text and not the save's or load's.
void failAnotherCall(SS_Spreadsheet* handle) {
    int32_t type = 0;
    ASSERT_EQ(ss_get_column_type(handle, 600, &type), -13);
    ASSERT_STREQ(ss_get_last_error(handle), kOtherCallsText);
}

std::string errorOf(AsyncOperation* op) {
    char text[1024];
    EXPECT_EQ(ss_async_get_error(op, text, sizeof text), 0);
    return text;
}

// How a case's target is laid out before the save.
enum class Target { NewFile, ExistingFile, InMissingFolder, Folder };

struct SaveCase {
    const char* name;
    Target target;
    std::optional<FileCall> call;  // the call made to fail, when the condition is not real
    int error;
    const char* reason;
    // The folder is the cause (the temporary file is made there): the
    // message names it after the reason.
    bool namesFolder = false;
};

}  // namespace

TEST_F(CApiTest, LoadFileChoosesTheLoaderByExtension) {
    struct Case {
        const char* name;
        int32_t code;
        std::string message;  // empty: no error
    };
    const Case cases[] = {
        {"upper.CSV", 0, ""},
        {"plain.txt", 0, ""},
        {"sheet.xlsx", -5, "Unsupported file format: .xlsx. Supported: .csv, .tbx"},
        {"noextension", -5, "Unsupported file format: . Supported: .csv, .tbx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SS_Spreadsheet* handle = loadCsv("keep\n1\n", "old.csv");
        std::string path = writeFile(c.name, kTable);
        EXPECT_EQ(ss_load_file(handle, path.c_str()), c.code);
        EXPECT_EQ(std::string(ss_get_last_error(handle)), c.message);
        std::string out = (dir_ / "out.csv").string();
        ASSERT_EQ(ss_export_csv(handle, out.c_str()), 0);
        // A refused file leaves the table as it was.
        EXPECT_EQ(readAll(out), c.code == 0 ? std::string(kTable) : std::string("keep\n1\n"));
    }

    SS_Spreadsheet* handle = loadCsv("keep\n1\n", "old.csv");
    std::string missing = (dir_ / "missing.csv").string();
    EXPECT_EQ(ss_load_file(handle, missing.c_str()), -4);
    EXPECT_EQ(std::string(ss_get_last_error(handle)), "File not found: " + missing);
}

// Fields past the table's last column are left out of the loaded table; the
// load says so, through either road, until another table comes in.
TEST_F(CApiTest, ALoadTellsTheColumnsItLeftOut) {
    const std::string wide = writeFile("wide.csv", tamborix::test::wideCsv(750));
    const std::string narrow = writeFile("narrow.csv", kTable);
    const std::string expected =
        "CSV file has 750 columns: only the first 702 are imported (the sheet ends at column ZZ); 48 columns are not "
        "imported";
    SS_Spreadsheet* handle = loadCsv(kTable);
    char text[512];
    EXPECT_EQ(ss_get_load_warnings(handle, text, sizeof text), 0);
    EXPECT_STREQ(text, "");

    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "in the background" : "at once");
        if (async) {
            SS_CSVLoadParams params{};
            params.file_path = wide.c_str();
            AsyncOperation* op = nullptr;
            ASSERT_EQ(ss_load_csv_async(handle, &params, &op), 0);
            EXPECT_EQ(load_flow_wait(op), 0);
            ss_async_destroy(op);
        } else {
            ASSERT_EQ(ss_load_csv(handle, wide.c_str()), 0);
        }
        EXPECT_EQ(ss_get_load_warnings(handle, text, sizeof text), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(std::string(text), expected);
        // Cut to the buffer, the whole length still answered.
        char small[9];
        EXPECT_EQ(ss_get_load_warnings(handle, small, sizeof small), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(std::string(small), expected.substr(0, 8));
        ASSERT_EQ(ss_load_csv(handle, narrow.c_str()), 0);
        EXPECT_EQ(ss_get_load_warnings(handle, text, sizeof text), 0);
    }
    EXPECT_EQ(ss_get_load_warnings(nullptr, text, sizeof text), -1);
    EXPECT_EQ(ss_get_load_warnings(handle, nullptr, 4), -1);
    EXPECT_EQ(ss_get_load_warnings(handle, nullptr, 0), 0);
}

// A workbook of the table `source` holds (kTable: a number column and a text
// column, both typed) whose cell list is replaced by `list`.
std::string workbookWithCellList(SS_Spreadsheet* source, const std::filesystem::path& dir, const std::string& list) {
    namespace persistence = spreadsheet::services::persistence;
    const std::string path = (dir / "far.tbx").string();
    EXPECT_EQ(ss_save_file(source, path.c_str()), 0) << ss_get_last_error(source);
    const std::filesystem::path unpacked = dir / "unpacked";
    std::filesystem::remove_all(unpacked);
    persistence::CompressionHandler zip;
    zip.extractAll(path, unpacked);
    std::ofstream(unpacked / "data" / "sheet0.csv", std::ios::binary | std::ios::trunc) << list;
    std::filesystem::remove(path);
    zip.compressDirectory(unpacked, path);
    return path;
}

// A list of cells naming a cell far down (a few bytes in a CSV cell list or
// in a workbook) is refused with the row it reaches and the limit, before
// any index gathers the column down to that row; the table stays as it was.
TEST_F(CApiTest, ACellListReachingPastAHundredMillionRowsIsRefused) {
    auto cellList = [](const char* farRow) {
        return std::string("ROW,COL,VALUE,FORMULA,TYPE\n0,0,near,,Text\n") + farRow + ",1,far,,Text\n3,0,after,,Text\n";
    };
    auto workbook = [&](const std::string& list) {
        return workbookWithCellList(loadCsv(kTable, "source.csv"), dir_, list);
    };
    struct Case {
        const char* name;
        std::string path;
        const char* row;  // the row named in the refusal
    };
    const Case cases[] = {
        {"list in a CSV", writeFile("far.csv", cellList("2000000000")), "reaches row 2000000001,"},
        {"list in a CSV, first row past the limit", writeFile("edge.csv", cellList("100000000")), "reaches row 100000001,"},
        {"list in a workbook", workbook(cellList("2000000000")), "reaches row 2000000001,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SS_Spreadsheet* handle = loadCsv("keep\n1\n", "old.csv");
        tamborix::support::resetMemoryPeak();
        const double before = tamborix::support::processMemoryMiB("VmRSS:");
        EXPECT_NE(ss_load_file(handle, c.path.c_str()), 0);
        // A gathered column of a hundred million rows alone takes gigabytes.
        EXPECT_LT(tamborix::support::processMemoryMiB("VmHWM:") - before, 256.0);
        const std::string error = ss_get_last_error(handle);
        EXPECT_NE(error.find(c.row), std::string::npos) << error;
        EXPECT_NE(error.find(", past row 100000000. The file was not opened."), std::string::npos) << error;
        const std::string out = (dir_ / "out.csv").string();
        ASSERT_EQ(ss_export_csv(handle, out.c_str()), 0);
        EXPECT_EQ(readAll(out), "keep\n1\n");
    }
}

// A cell just under that limit opens: the indexes of its columns are built
// from the cells present, at load and after an edit, so memory follows the
// few cells rather than the hundred million rows down to the last one.
TEST_F(CApiTest, ACellListWithACellJustUnderTheRowLimitOpensInLittleMemory) {
    using spreadsheet::core::types::CellValue;
    const std::string list =
        "ROW,COL,VALUE,FORMULA,TYPE\n0,0,id,,TEXT\n0,1,name,,TEXT\n1,0,5,,NUMBER\n1,1,near,,TEXT\n"
        "99999999,0,7,,NUMBER\n99999999,1,far,,TEXT\n";
    const std::string path = workbookWithCellList(loadCsv(kTable, "source.csv"), dir_, list);
    SS_Spreadsheet* handle = loadCsv("keep\n1\n", "old.csv");
    tamborix::support::resetMemoryPeak();
    const double before = tamborix::support::processMemoryMiB("VmRSS:");
    ASSERT_EQ(ss_load_file(handle, path.c_str()), 0) << ss_get_last_error(handle);
    SS_CellValue far{};
    ASSERT_EQ(ss_get_cell(handle, 99999999, 1, &far), 0);
    EXPECT_STREQ(far.text, "far");

    auto* sheet = wrapperOf(handle)->activeSheet.get();
    auto manager = sheet->getIndexManager();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->hasIndex(0));
    // Index rows count from the first row under the header.
    EXPECT_EQ(manager->searchExact(0, CellValue::fromInteger(7)), (std::vector<uint64_t>{99999998}));
    EXPECT_EQ(manager->searchRange(0, CellValue::fromInteger(1), CellValue::fromInteger(9)),
              (std::vector<uint64_t>{0, 99999998}));

    // The upkeep after edits of the column takes the same road.
    sheet->setCellValue(spreadsheet::core::types::CellAddress(6, 0), CellValue::fromInteger(8));
    sheet->flushIndexChanges();
    dynamic_cast<spreadsheet::services::indexing::AsyncIndexManagerAdapter&>(*manager).getAsyncManager().waitForAll();
    EXPECT_EQ(manager->searchRange(0, CellValue::fromInteger(1), CellValue::fromInteger(9)),
              (std::vector<uint64_t>{0, 5, 99999998}));
    // A column of a hundred million gathered values alone takes gigabytes.
    EXPECT_LT(tamborix::support::processMemoryMiB("VmHWM:") - before, 256.0);
}

TEST_F(CApiTest, NullArgumentsOfFileExportsLeaveTheLastError) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    std::string missing = (dir_ / "missing.csv").string();
    ASSERT_EQ(ss_load_csv(handle, missing.c_str()), -4);
    SS_FileInfo info;
    EXPECT_EQ(ss_load_file(nullptr, "a.csv"), -1);
    EXPECT_EQ(ss_load_file(handle, nullptr), -1);
    EXPECT_EQ(ss_save_file(handle, nullptr), -1);
    EXPECT_EQ(ss_export_csv(nullptr, "a.csv"), -1);
    EXPECT_EQ(ss_save_csv(handle, nullptr), -1);
    EXPECT_EQ(ss_save_csv_visible(handle, nullptr), -1);
    EXPECT_EQ(ss_export_csv_filtered(nullptr, "a.csv"), -1);
    EXPECT_EQ(ss_get_file_info(handle, "a.tbx", nullptr), -1);
    EXPECT_EQ(ss_get_file_info(handle, nullptr, &info), -1);
    EXPECT_EQ(ss_get_last_error_code(handle), -4);
    EXPECT_EQ(std::string(ss_get_last_error(handle)), "File not found: " + missing);

    // Without an active sheet the exports answer -8 and store nothing.
    std::string out = (dir_ / "out.csv").string();
    wrapperOf(handle)->activeSheet.reset();
    EXPECT_EQ(ss_export_csv(handle, out.c_str()), -8);
    EXPECT_EQ(ss_save_csv_visible(handle, out.c_str()), -8);
    EXPECT_EQ(ss_get_last_error_code(handle), -4);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(CApiTest, WorkbookSavedLoadsBackAndReportsItsSummary) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    std::string workbook = (dir_ / "book.tbx").string();
    ASSERT_EQ(ss_save_file(handle, workbook.c_str()), 0) << ss_get_last_error(handle);

    SS_FileInfo info;
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(ss_get_file_info(handle, workbook.c_str(), &info), 0) << ss_get_last_error(handle);
    EXPECT_EQ(std::string(info.path), workbook);
    EXPECT_FALSE(std::string(info.version).empty());
    EXPECT_EQ(info.sheet_count, 1);
    EXPECT_EQ(info.reserved_value, 0);
    EXPECT_FALSE(info.reserved_flag);

    SS_Spreadsheet* other = loadCsv("x\n9\n", "other.csv");
    ASSERT_EQ(ss_load_file(other, workbook.c_str()), 0) << ss_get_last_error(other);
    std::string out = (dir_ / "back.csv").string();
    ASSERT_EQ(ss_export_csv(other, out.c_str()), 0) << ss_get_last_error(other);
    EXPECT_EQ(readAll(out), kTable);

    // Not a workbook, and no file at all.
    std::string text = writeFile("fake.tbx", "not an archive");
    EXPECT_EQ(ss_load_file(other, text.c_str()), -5);
    EXPECT_EQ(ss_get_file_info(other, text.c_str(), &info), -5);
    std::string missing = (dir_ / "none.tbx").string();
    EXPECT_EQ(ss_get_file_info(other, missing.c_str(), &info), -5);
    EXPECT_EQ(std::string(ss_get_last_error(other)), "File not found: " + missing);
    ASSERT_EQ(ss_export_csv(other, out.c_str()), 0);
    EXPECT_EQ(readAll(out), kTable);

    // A path longer than the record's field is cut and NUL-terminated.
    std::string longName = std::string(300, 'p') + ".tbx";
    std::filesystem::path longPath = dir_ / std::string(200, 'd') / std::string(120, 'e');
    std::filesystem::create_directories(longPath);
    std::string deep = (longPath / "b.tbx").string();
    ASSERT_GT(deep.size(), 255u);
    ASSERT_EQ(ss_save_file(handle, deep.c_str()), 0) << ss_get_last_error(handle);
    ASSERT_EQ(ss_get_file_info(handle, deep.c_str(), &info), 0);
    EXPECT_EQ(std::string(info.path), deep.substr(0, 255));
}

TEST_F(CApiTest, CsvExportWritesTheShownColumnOrderAndRefreshesTheIndexCache) {
    SS_Spreadsheet* handle = loadCsv("a,b,c\n1,2,3\n4,5,6\n");
    auto* wrapper = wrapperOf(handle);
    // Column a shown last, then the index of the new first column built.
    ASSERT_TRUE(wrapper->activeSheet->moveColumn(0, 2));
    auto* adapter = spreadsheet::c_api::asyncAdapterOf(wrapper->activeSheet.get());
    ASSERT_NE(adapter, nullptr);
    adapter->getAsyncManager().buildIndex(
        0, {spreadsheet::core::types::CellValue::fromText("b"), spreadsheet::core::types::CellValue::fromInteger(2),
            spreadsheet::core::types::CellValue::fromInteger(5)},
        3);
    ASSERT_TRUE(adapter->hasIndex(0));

    auto& cache = *wrapper->indexCacheManager;
    cache.setRootDir(dir_ / "cache");
    std::string out = (dir_ / "ordered.csv").string();
    ASSERT_EQ(ss_save_csv(handle, out.c_str()), 0) << ss_get_last_error(handle);
    EXPECT_EQ(readAll(out), "b,c,a\n2,3,1\n5,6,4\n");
    EXPECT_FALSE(wrapper->activeSheet->isColumnOrderActive());

    // The entry, written after the save, holds what the whole store
    // serialises to, and reads back into a store that answers as the live one.
    spreadsheet::c_api::waitForIndexCacheRefresh(wrapper);
    const auto stored = cache.loadIndexesOldFormat(out);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored, wrapper->activeSheet->getIndexManager()->serialize());
    spreadsheet::services::indexing::IndexManager back;
    back.deserialize(stored);
    size_t answered = 0;
    for (uint64_t column : back.recordedColumns()) {
        for (int64_t number : {2, 5}) {
            const auto value = spreadsheet::core::types::CellValue::fromInteger(number);
            const auto rows = back.searchExact(column, value);
            EXPECT_EQ(rows, adapter->getAsyncManager().searchExact(column, value)) << column << " " << number;
            answered += rows.size();
        }
    }
    EXPECT_EQ(answered, 2u);

    // The same table saved again under another name has the same digest:
    // its entry is only marked used.
    const std::filesystem::path folder =
        cache.getRootDir() / spreadsheet::services::cache::IndexCacheManager::compactHash(
                                 spreadsheet::services::cache::fileMD5Text(out));
    const std::string indexFile = readAll((folder / "indexes.idx").string());
    const std::string meta = readAll((folder / "meta.json").string());
    std::string again = (dir_ / "again.csv").string();
    ASSERT_EQ(ss_export_csv(handle, again.c_str()), 0) << ss_get_last_error(handle);
    spreadsheet::c_api::waitForIndexCacheRefresh(wrapper);
    EXPECT_EQ(readAll((folder / "indexes.idx").string()), indexFile);
    EXPECT_NE(readAll((folder / "meta.json").string()), meta);
}

// The refresh after a save writes the cache's files (the entry's file put in
// place, its "meta.json", the register) holding no side of the handle's data
// lock: held inside that write, it leaves the writer side free, so neither a
// paint nor an edit waits for the disk. The entry is complete afterwards.
TEST_F(CApiTest, IndexCacheEntryIsWrittenWithoutTheHandlesLock) {
    SS_Spreadsheet* handle = loadCsv("a,b\n1,x\n2,y\n");
    auto* wrapper = wrapperOf(handle);
    auto* adapter = spreadsheet::c_api::asyncAdapterOf(wrapper->activeSheet.get());
    ASSERT_NE(adapter, nullptr);
    adapter->getAsyncManager().buildIndex(
        0, {spreadsheet::core::types::CellValue::fromText("a"), spreadsheet::core::types::CellValue::fromInteger(1),
            spreadsheet::core::types::CellValue::fromInteger(2)},
        3);

    // The cache's clock is read as the entry's "meta.json" is made: on the
    // refresh's thread it stops there until released.
    const std::thread::id testThread = std::this_thread::get_id();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    wrapper->indexCacheManager = std::make_unique<spreadsheet::services::cache::IndexCacheManager>(
        dir_ / "cache", [&] {
            if (std::this_thread::get_id() != testThread && !held.exchange(true)) {
                entered.set_value();
                released.wait();
            }
            return spreadsheet::services::cache::CacheClock::now();
        });

    const std::string out = (dir_ / "saved.csv").string();
    ASSERT_EQ(ss_save_csv(handle, out.c_str()), 0) << ss_get_last_error(handle);
    auto inside = entered.get_future();
    ASSERT_EQ(inside.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the refresh wrote no entry";
    const bool writerSideFree = wrapper->dataLock.try_lock();
    if (writerSideFree) wrapper->dataLock.unlock();
    release.set_value();
    spreadsheet::c_api::waitForIndexCacheRefresh(wrapper);
    EXPECT_TRUE(writerSideFree);

    auto& cache = *wrapper->indexCacheManager;
    const auto stored = cache.loadIndexesOldFormat(out);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored, wrapper->activeSheet->getIndexManager()->serialize());
    EXPECT_EQ(cache.getStats().entryCount, 1u);
}

// A refresh stopped while it takes the saved file's digest, copies a column,
// works out a structure's byte form, writes or flushes the file ends right there: held at its first ask
// at that point until the stop comes (from the test's thread), it asks
// nothing more and writes no further byte, and the entry it began is gone
// once the removals' thread has removed it.
// A later save's refresh then writes the whole entry, which reads back.
TEST_F(CApiTest, StoppedIndexCacheRefreshEndsWhereItWasAndLeavesNoEntry) {
    namespace fs = std::filesystem;
    using spreadsheet::core::types::CellValue;
    constexpr int kRows = 10000;  // a structure's byte form asks twice inside
    std::string table = "id,name\n";
    std::vector<CellValue> ids, names;
    for (int row = 0; row < kRows; ++row) {
        table += std::to_string(row) + ",name " + std::to_string(row) + "\n";
        ids.push_back(CellValue::fromInteger(row));
        names.push_back(CellValue::fromText("name " + std::to_string(row)));
    }
    SS_Spreadsheet* handle = loadCsv(table);
    auto* wrapper = wrapperOf(handle);
    auto* adapter = spreadsheet::c_api::asyncAdapterOf(wrapper->activeSheet.get());
    ASSERT_NE(adapter, nullptr);
    adapter->getAsyncManager().buildIndex(0, ids, 3);
    adapter->getAsyncManager().buildIndex(1, names, 2);
    auto& cache = *wrapper->indexCacheManager;
    cache.setRootDir(dir_ / "cache");
    const auto whole = wrapper->activeSheet->getIndexManager()->serialize();

    // The entry's folder, and the bytes of the file streamed into it (-1 when none).
    const fs::path folder = cache.getRootDir() / spreadsheet::services::cache::IndexCacheManager::compactHash(
                                                     spreadsheet::services::cache::fileMD5Text(writeFile("same.csv", table)));
    auto streamedBytes = [&]() -> long long {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.path().filename().string().starts_with(".indexes.idx.")) return entry.file_size(ec);
        return -1;
    };
    for (const std::string point : {"digest", "copy", "serialize", "write", "flush"}) {
        SCOPED_TRACE(point);
        std::promise<long long> held;
        std::atomic<bool> holding{false};
        std::atomic<int> asksAfter{0};
        spreadsheet::c_api::setIndexCacheRefreshHook([&](std::string_view at, const std::atomic<bool>& stopping) {
            if (holding.load()) {
                ++asksAfter;
                return;
            }
            if (at != point) return;
            holding = true;
            held.set_value(streamedBytes());
            stopping.wait(false);
        });
        const std::string out = (dir_ / ("saved_" + point + ".csv")).string();
        ASSERT_EQ(ss_save_csv(handle, out.c_str()), 0) << ss_get_last_error(handle);
        auto reached = held.get_future();
        ASSERT_EQ(reached.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the refresh never got there";
        const long long bytesHeld = reached.get();
        spreadsheet::c_api::stopIndexCacheRefresh(wrapper);
        EXPECT_EQ(asksAfter.load(), 0);
        // Held before the flush, the file was whole; anywhere else the
        // structure, and so the file, was left unfinished where it was held.
        if (point == "flush") {
            EXPECT_EQ(bytesHeld, static_cast<long long>(whole.size()));
        } else {
            EXPECT_LT(bytesHeld, static_cast<long long>(whole.size()));
        }
        EXPECT_TRUE(cache.loadIndexesOldFormat(out).empty());
        // The file given up, and its folder, are removed on the removals' thread.
        spreadsheet::utils::BackgroundQueue::removals().waitIdle();
        EXPECT_FALSE(fs::exists(folder)) << "an entry was left";
    }

    // While the removal of a file given up waits (the removals' thread held
    // here), a save of the same table makes no entry, and leaves nothing in
    // the folder that would keep it from going.
    // (The refresh is stopped once it writes: before, it takes the file's digest.)
    std::promise<void> writing;
    std::atomic<bool> wrote{false};
    spreadsheet::c_api::setIndexCacheRefreshHook([&](std::string_view at, const std::atomic<bool>& stopping) {
        if (at != "write") return;
        if (!wrote.exchange(true)) writing.set_value();
        stopping.wait(false);
    });
    std::promise<void> open;
    spreadsheet::utils::BackgroundQueue::removals().post([gate = open.get_future().share()] { gate.wait(); });
    const std::string given = (dir_ / "given_up.csv").string();
    ASSERT_EQ(ss_save_csv(handle, given.c_str()), 0) << ss_get_last_error(handle);
    ASSERT_EQ(writing.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
    spreadsheet::c_api::stopIndexCacheRefresh(wrapper);
    spreadsheet::c_api::setIndexCacheRefreshHook({});
    ASSERT_EQ(ss_save_csv(handle, given.c_str()), 0) << ss_get_last_error(handle);
    spreadsheet::c_api::waitForIndexCacheRefresh(wrapper);
    EXPECT_TRUE(cache.loadIndexesOldFormat(given).empty());
    open.set_value();
    spreadsheet::utils::BackgroundQueue::removals().waitIdle();
    EXPECT_FALSE(fs::exists(folder));

    const std::string out = (dir_ / "saved.csv").string();
    ASSERT_EQ(ss_save_csv(handle, out.c_str()), 0) << ss_get_last_error(handle);
    spreadsheet::c_api::waitForIndexCacheRefresh(wrapper);
    const auto stored = cache.loadIndexesOldFormat(out);
    EXPECT_EQ(stored, whole);
    spreadsheet::services::indexing::IndexManager back;
    back.deserialize(stored);
    EXPECT_EQ(back.searchExact(0, CellValue::fromInteger(9876)), (std::vector<uint64_t>{9876}));
    // Text keys answer candidates that share the key.
    const auto candidates = back.searchExact(1, CellValue::fromText("name 4321"));
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), 4321u), candidates.end());

    // Saved again over the same file after an edit: the entry of what it
    // held goes (from the disk on the removals' thread), the new one comes.
    ASSERT_EQ(ss_set_cell_text(handle, 1, 1, "changed"), SS_OK);
    ASSERT_EQ(ss_save_csv(handle, out.c_str()), 0) << ss_get_last_error(handle);
    spreadsheet::c_api::waitForIndexCacheRefresh(wrapper);
    spreadsheet::utils::BackgroundQueue::removals().waitIdle();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(cache.loadIndexesOldFormat(out).empty());
}

// Dates and times with blanks around them open and save as they were; the
// editor shows the field, and a new date form for the column, or an edit,
// gives the value in the new form.
// Closing a table whose index cache refresh is held in a write (as a write
// waiting for the disk holds it) tells the refresh to stop and returns
// without waiting for it; the process's end waits for it to end, and the
// entry it began is removed.
TEST_F(CApiTest, ClosingATableLeavesItsIndexCacheRefreshToEndBehindIt) {
    namespace fs = std::filesystem;
    using spreadsheet::core::types::CellValue;
    std::string table = "id\n";
    std::vector<CellValue> ids;
    for (int row = 0; row < 2000; ++row) {
        table += std::to_string(row) + "\n";
        ids.push_back(CellValue::fromInteger(row));
    }
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(ss_load_csv(handle, writeFile("closed.csv", table).c_str()), 0) << ss_get_last_error(handle);
    auto* wrapper = wrapperOf(handle);
    auto* adapter = spreadsheet::c_api::asyncAdapterOf(wrapper->activeSheet.get());
    ASSERT_NE(adapter, nullptr);
    adapter->getAsyncManager().buildIndex(0, ids, 3);
    wrapper->indexCacheManager->setRootDir(dir_ / "cache");

    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<bool> stoppedWhileHeld{false};
    spreadsheet::c_api::setIndexCacheRefreshHook([&](std::string_view at, const std::atomic<bool>& stopping) {
        if (at != "write" || held.exchange(true)) return;
        reached.set_value();
        released.wait();
        stoppedWhileHeld = stopping.load();
    });
    ASSERT_EQ(ss_save_csv(handle, (dir_ / "saved.csv").string().c_str()), 0) << ss_get_last_error(handle);
    spreadsheet::c_api::setIndexCacheRefreshHook({});
    ASSERT_TRUE(fs::exists(dir_ / "cache"));
    auto inWrite = reached.get_future();
    ASSERT_EQ(inWrite.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the refresh never wrote";

    auto closing = std::async(std::launch::async, [handle] { ss_destroy(handle); });
    const bool closedWhileHeld = closing.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    release.set_value();
    closing.get();
    EXPECT_TRUE(closedWhileHeld) << "the close waited for the refresh's write";
    spreadsheet::c_api::waitForStoppedIndexCacheRefreshes();
    EXPECT_TRUE(stoppedWhileHeld.load());
    spreadsheet::c_api::waitForBackgroundReleases();
    spreadsheet::utils::BackgroundQueue::removals().waitIdle();
    const fs::path entry = dir_ / "cache" / spreadsheet::services::cache::IndexCacheManager::compactHash(
                                               spreadsheet::services::cache::fileMD5Text((dir_ / "saved.csv").string()));
    EXPECT_FALSE(fs::exists(entry)) << "the refresh's entry was left";
}

TEST_F(CApiTest, DatesWithBlanksSaveAsReadUntilTheirFormChanges) {
    SS_Spreadsheet* handle = loadCsv("id,when,at\n1, 2024-01-05 ,\"  12:30\"\n2,2024-01-06,09:15 \n3,2024-01-07,10:00\n");
    std::string out = (dir_ / "dates.csv").string();
    ASSERT_EQ(ss_save_csv(handle, out.c_str()), 0) << ss_get_last_error(handle);
    EXPECT_EQ(readAll(out), "id,when,at\n1, 2024-01-05 ,  12:30\n2,2024-01-06,09:15 \n3,2024-01-07,10:00\n");
    char shown[64];
    ASSERT_EQ(ss_get_cell_formatted(handle, 1, 1, shown, sizeof shown), SS_OK);
    EXPECT_STREQ(shown, " 2024-01-05 ");

    ASSERT_EQ(ss_convert_column_date_format(handle, 1, "dd.MM.yyyy", 1, nullptr, nullptr), SS_OK);
    ASSERT_EQ(ss_set_cell_text(handle, 2, 2, "11:45"), 0) << ss_get_last_error(handle);
    ASSERT_EQ(ss_get_cell_formatted(handle, 1, 1, shown, sizeof shown), SS_OK);
    EXPECT_STREQ(shown, "05.01.2024");
    ASSERT_EQ(ss_save_csv(handle, out.c_str()), 0) << ss_get_last_error(handle);
    EXPECT_EQ(readAll(out), "id,when,at\n1,05.01.2024,  12:30\n2,06.01.2024,11:45\n3,07.01.2024,10:00\n");
}

TEST_F(CApiTest, VisibleRowsExportWritesOnlyShownRowsAndQuotesSpecialTexts) {
    SS_Spreadsheet* handle =
        loadCsv("r0,x,keep\nr1,\"a,b\",keep\nr2,x,drop\nr3,\"say \"\"hi\"\"\",keep\nr4,x,drop\n");
    auto* wrapper = wrapperOf(handle);
    ASSERT_EQ(ss_set_cell_text(handle, 0, 1, "cr\rinside"), 0) << ss_get_last_error(handle);
    ASSERT_EQ(ss_filter_apply_pattern(handle, 2, "keep", false), 0) << ss_get_last_error(handle);
    std::string out = (dir_ / "visible.csv").string();
    ASSERT_EQ(ss_save_csv_visible(handle, out.c_str()), 0) << ss_get_last_error(handle);
    EXPECT_EQ(readAll(out), "r0,\"cr\rinside\",keep\nr1,\"a,b\",keep\nr3,\"say \"\"hi\"\"\",keep\n");

    // An active collection narrows the rows to its own, in row order.
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(wrapper->dataLock);
        wrapper->collectionRows = {{3, true}, {1, true}, {2, true}};
        wrapper->collectionFilterActive = true;
        spreadsheet::c_api::syncRowFilters(wrapper);
        spreadsheet::c_api::invalidateVisibleRows(wrapper);
    }
    ASSERT_EQ(ss_export_csv_filtered(handle, out.c_str()), 0) << ss_get_last_error(handle);
    EXPECT_EQ(readAll(out), "r1,\"a,b\",keep\nr3,\"say \"\"hi\"\"\",keep\n");
}

TEST_F(CApiTest, FailedWritesLeaveTheTargetAndNoTemporaryFile) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    // The target is a folder with a file in it: the write is renamed over
    // nothing and the folder stays as it was.
    std::string target = writeFile("taken/inside.txt", "old");
    std::string folder = (dir_ / "taken").string();
    EXPECT_EQ(ss_export_csv(handle, folder.c_str()), -5);
    EXPECT_FALSE(std::string(ss_get_last_error(handle)).empty());
    EXPECT_EQ(ss_save_csv_visible(handle, folder.c_str()), -5);
    EXPECT_EQ(std::string(ss_get_last_error(handle)).rfind("Failed to write CSV file: ", 0), 0u);
    EXPECT_EQ(readAll(target), "old");
    EXPECT_EQ(hiddenFilesIn(dir_), 0);

    std::string nowhere = (dir_ / "no" / "such" / "out.csv").string();
    EXPECT_EQ(ss_save_csv_visible(handle, nowhere.c_str()), -5);
    EXPECT_EQ(ss_export_csv(handle, nowhere.c_str()), -5);
    EXPECT_EQ(ss_save_file(handle, (dir_ / "no" / "such" / "book.tbx").string().c_str()), -5);

    // A successful export replaces an older file whole.
    std::string out = writeFile("out.csv", std::string(1000, 'z'));
    ASSERT_EQ(ss_export_csv(handle, out.c_str()), 0);
    EXPECT_EQ(readAll(out), kTable);
    EXPECT_EQ(hiddenFilesIn(dir_), 0);
}

TEST_F(CApiTest, FileAndMemoryRecordsFromC) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    handles_.push_back(handle);
    std::string csv = writeFile("c.csv", "n,t\n1,one\n2,two\n3,three\n");
    std::string exported = (dir_ / "c_all.csv").string();
    std::string visible = (dir_ / "c_visible.csv").string();
    std::string missing = (dir_ / "c_missing.tbx").string();
    FilesFlowReport report;
    files_flow_run(handle, csv.c_str(), exported.c_str(), visible.c_str(), missing.c_str(), &report);
    EXPECT_EQ(report.load_result, 0);
    EXPECT_GE(report.callback_calls, 1);
    EXPECT_EQ(report.export_result, 0);
    EXPECT_EQ(report.visible_result, 0);
    EXPECT_EQ(readAll(exported), "n,t\n1,one\n2,two\n3,three\n");
    EXPECT_EQ(readAll(visible), readAll(exported));
    EXPECT_EQ(report.info_result, -5);
    EXPECT_EQ(report.cache_result, 0);
    EXPECT_EQ(report.cache.max_entries, 500u);
    EXPECT_EQ(report.index_result, 0);
    EXPECT_EQ(report.index.total_bytes, 0);
    EXPECT_EQ(report.column_result, 0);
    EXPECT_EQ(report.column_count, 0);
}

// Each way of saving (the whole table, the visible rows, on a worker) fails
// with -5 and a message naming the file and the reason; the previous file
// stays and no temporary file is left.
TEST_F(CApiTest, FailedSavesNameTheFileAndTheReason) {
    const SaveCase cases[] = {
        {"read-only file", Target::ExistingFile, FileCall::CheckTarget, EACCES, "Permission denied"},
        {"file on a read-only file system", Target::ExistingFile, FileCall::CheckTarget, EROFS,
         "Read-only file system"},
        {"read-only folder", Target::NewFile, FileCall::CreateTemporary, EACCES, "Permission denied", true},
        {"folder the process may not change", Target::ExistingFile, FileCall::CreateTemporary, EPERM,
         "Permission denied", true},
        {"folder on a read-only file system", Target::NewFile, FileCall::CreateTemporary, EROFS,
         "Read-only file system"},
        {"missing folder", Target::InMissingFolder, std::nullopt, 0, "No such folder"},
        {"full disk", Target::NewFile, FileCall::Write, ENOSPC, "No space left on device"},
        {"full disk at the end", Target::ExistingFile, FileCall::Sync, ENOSPC, "No space left on device"},
        {"a folder given as the file", Target::Folder, std::nullopt, 0, "Is a folder, not a file"},
        {"file that cannot be replaced", Target::ExistingFile, FileCall::Rename, EACCES, "Permission denied", true},
    };
    SS_Spreadsheet* handle = loadCsv(kTable);
    int number = 0;
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir_ / ("case" + std::to_string(++number));
        std::filesystem::create_directories(folder);
        std::filesystem::path target = folder / "out.csv";
        if (c.target == Target::ExistingFile) std::ofstream(target) << "old";
        if (c.target == Target::Folder) std::filesystem::create_directories(target / "inside");
        if (c.target == Target::InMissingFolder) target = folder / "gone" / "out.csv";
        std::string needle = target.string() + ": " + c.reason;
        if (c.namesFolder) needle += " for the folder " + folder.string() + ", where the save writes a temporary file";
        std::optional<FileFault> fault;
        if (c.call) fault.emplace(*c.call, c.error);

        for (int visible : {0, 1}) {
            SCOPED_TRACE(visible ? "visible rows" : "whole table");
            failAnotherCall(handle);
            const int32_t code = visible ? ss_save_csv_visible(handle, target.string().c_str())
                                         : ss_save_csv(handle, target.string().c_str());
            EXPECT_EQ(code, -5);
            EXPECT_EQ(ss_get_last_error_code(handle), -5);
            const std::string message = ss_get_last_error(handle);
            EXPECT_NE(message.find(needle), std::string::npos) << message;

            // On a worker: the operation keeps its own message after
            // another call has replaced the handle's.
            AsyncOperation* op = nullptr;
            ASSERT_EQ(ss_save_csv_async(handle, target.string().c_str(), visible, &op), 0);
            EXPECT_EQ(c_api_test::waitFor(op), -5);
            failAnotherCall(handle);
            const std::string own = errorOf(op);
            EXPECT_NE(own.find(needle), std::string::npos) << own;
            ss_async_destroy(op);
        }
        fault.reset();
        switch (c.target) {
        case Target::ExistingFile:
            EXPECT_EQ(readAll(target), "old");
            break;
        case Target::Folder:
            EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
            break;
        case Target::InMissingFolder:
            EXPECT_FALSE(std::filesystem::exists(target.parent_path()));
            break;
        case Target::NewFile:
            EXPECT_FALSE(std::filesystem::exists(target));
            break;
        }
        EXPECT_EQ(hiddenFilesIn(folder), 0);
    }

    // A save that succeeds on a worker has no failure to tell.
    const std::string out = (dir_ / "fine.csv").string();
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_save_csv_async(handle, out.c_str(), 0, &op), 0);
    EXPECT_EQ(c_api_test::waitFor(op), 0);
    EXPECT_EQ(errorOf(op), "");
    ss_async_destroy(op);
    EXPECT_EQ(readAll(out), kTable);
}

// Loads that cannot read their file fail naming it and the reason, on the
// caller's thread and on a worker, and leave the table as it was.
TEST_F(CApiTest, FailedLoadsNameTheFileAndTheReason) {
    struct LoadCase {
        const char* name;
        bool folder;                   // the path names a folder
        bool exists;                   // the file is there when the load is asked for
        std::optional<FileCall> call;  // the call made to fail
        int error;
        int32_t syncCode;
        int32_t asyncCode;  // the start's refusal, or the worker's result
        const char* reason;
    };
    const LoadCase cases[] = {
        // Removed between the choice of the file and the load.
        {"file removed before the load", false, false, std::nullopt, 0, -4, -4, nullptr},
        // Removed once the load has looked for it.
        {"file removed as the load opens it", false, true, FileCall::OpenForRead, ENOENT, -6, -6, "File not found"},
        {"unreadable file", false, true, FileCall::OpenForRead, EACCES, -6, -6, "Permission denied"},
        {"a folder given as the file", true, true, std::nullopt, 0, -6, -6, "Is a folder, not a file"},
    };
    SS_Spreadsheet* handle = loadCsv(kTable);
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir_ / (std::string(c.name) + ".csv");
        if (c.exists && c.folder) std::filesystem::create_directories(path);
        if (c.exists && !c.folder) std::ofstream(path) << "x,y\n1,2\n";
        const std::string needle = c.reason ? path.string() + ": " + c.reason : "File not found: " + path.string();
        std::optional<FileFault> fault;
        if (c.call) fault.emplace(*c.call, c.error);

        failAnotherCall(handle);
        EXPECT_EQ(ss_load_csv(handle, path.string().c_str()), c.syncCode);
        std::string message = ss_get_last_error(handle);
        EXPECT_NE(message.find(needle), std::string::npos) << message;

        failAnotherCall(handle);
        const std::string text = path.string();
        SS_CSVLoadParams params{};
        params.file_path = text.c_str();
        AsyncOperation* op = nullptr;
        const int32_t started = ss_load_csv_async(handle, &params, &op);
        if (started != 0) {
            EXPECT_EQ(started, c.asyncCode);
            message = ss_get_last_error(handle);
        } else {
            EXPECT_EQ(c_api_test::waitFor(op), c.asyncCode);
            failAnotherCall(handle);
            message = errorOf(op);
            ss_async_destroy(op);
        }
        EXPECT_NE(message.find(needle), std::string::npos) << message;

        SS_CellValue cell{};
        ASSERT_EQ(ss_get_cell(handle, 1, 1, &cell), 0);
        EXPECT_STREQ(cell.text, "alpha");
    }
}

// Save As (the window's save, on a worker, whose index cache entry follows
// it) writes the bytes of the synchronous save, of a table in pages as of
// the same table in memory: quoted fields, empty cells, numbers and dates
// kept as they were read, over several pages, and a cell edited after the
// load.
TEST_F(CApiTest, SaveAsWritesTheBytesOfTheSynchronousSave) {
    constexpr int kRows = 25000;
    std::string text = "id,name,amount,day\n";
    for (int row = 1; row <= kRows; ++row) {
        const std::string n = std::to_string(row);
        text += n + ",";
        text += row % 7 == 0 ? "\"a, \"\"quoted\"\" name\"" : row % 5 == 0 ? "" : "name " + n;
        text += "," + (row % 3 == 0 ? "007" : n + ".50") + ",";
        text += (row % 11 == 0 ? " 2024-01-05 " : "2024-02-0" + std::to_string(1 + row % 9)) + "\n";
    }
    std::vector<std::string> saved;
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "in pages" : "in memory");
        SS_Spreadsheet* handle = ss_create();
        ASSERT_NE(handle, nullptr);
        handles_.push_back(handle);
        const std::string source = writeFile(paged ? "paged.csv" : "memory.csv", text);
        if (paged) {
            c_api_test::loadPadded(handle, source, kRows + 1);
        } else {
            ASSERT_EQ(ss_load_csv(handle, source.c_str()), 0) << ss_get_last_error(handle);
        }
        ASSERT_EQ(ss_set_cell_text(handle, 100, 1, "edited, with \"quotes\""), 0) << ss_get_last_error(handle);
        const std::string plain = (dir_ / (paged ? "paged_plain.csv" : "memory_plain.csv")).string();
        const std::string saveAs = (dir_ / (paged ? "paged_save_as.csv" : "memory_save_as.csv")).string();
        ASSERT_EQ(ss_save_csv(handle, plain.c_str()), 0) << ss_get_last_error(handle);
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_save_csv_async(handle, saveAs.c_str(), 0, &op), 0);
        EXPECT_EQ(c_api_test::waitFor(op), 0);
        ss_async_destroy(op);
        spreadsheet::c_api::waitForIndexCacheRefresh(wrapperOf(handle));
        saved.push_back(readAll(plain));
        EXPECT_EQ(readAll(saveAs), saved.back());
        EXPECT_NE(saved.back().find("\n100,\"edited, with \"\"quotes\"\"\",100.50,"), std::string::npos);
        EXPECT_NE(saved.back().find("\n231,\"a, \"\"quoted\"\" name\",007, 2024-01-05 \n"), std::string::npos);
    }
    EXPECT_EQ(saved[1], saved[0]);
}
