// Indexes taken from stored bytes (a workbook's index file, the index cache)
// that the engine never writes: a column given two structures, or rows past
// the table. Each column keeps one structure, equal to a build over its
// cells, before and after a row delete, its undo and its redo, and finds
// answer what a read of the cells gives.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "column_indexes/store_checks.h"
#include "index_checks.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/services/cache/index_cache.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/persistence/compression_handler.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using namespace c_api_test;
using index_test::recordOf;
using spreadsheet::core::types::CellValue;
using spreadsheet::services::indexing::Bytes;
using spreadsheet::services::indexing::IndexManager;

constexpr int kRows = 3000;
const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};

// id (numbers), name (texts), amount (numbers).
std::string tableText() {
    std::string text = "id,name,amount\n";
    for (int row = 0; row < kRows; ++row)
        text += std::to_string(row) + "," + kWords[row % 6] + "," + std::to_string(row * 7 % 100) + "\n";
    return text;
}

std::vector<CellValue> numbersUpTo(int count) {
    std::vector<CellValue> values;
    for (int i = 0; i < count; ++i) values.push_back(CellValue::fromNumberFormatted(double(i)));
    return values;
}

spreadsheet::services::indexing::AsyncIndexManager& managerOf(SS_Spreadsheet* handle) {
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return spreadsheet::c_api::asyncAdapterOf(wrapper->activeSheet.get())->getAsyncManager();
}

std::vector<CellValue> columnValues(SS_Spreadsheet* handle, int32_t column) {
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return spreadsheet::c_api::storedColumnValues(wrapper->activeSheet.get(), column);
}

// Every column, its dirty ones rebuilt first, holds one structure, the one
// a build over its cells makes; finds of a text and of a number answer the
// rows a read of the cells gives.
void expectIndexesAsBuilt(SS_Spreadsheet* handle) {
    rebuildDirty(handle);
    for (int32_t column = 0; column < 3; ++column) {
        SCOPED_TRACE("column " + std::to_string(column));
        const std::vector<CellValue> values = columnValues(handle, column);
        managerOf(handle).editLiveStore([&](IndexManager& live) {
            const int structures = int{live.rangeIndex(column) != nullptr} +
                                   int{live.textKeyIndex(column) != nullptr} + int{live.boolIndex(column) != nullptr};
            EXPECT_EQ(structures, 1);
            EXPECT_FALSE(live.isDirty(column));
            IndexManager fresh;
            fresh.buildColumnIndex(column, values, live.valueType(column).value_or(0), false);
            if (const auto* range = live.rangeIndex(column)) {
                ASSERT_NE(fresh.rangeIndex(column), nullptr);
                EXPECT_EQ(range->rows(), fresh.rangeIndex(column)->rows());
                EXPECT_EQ(range->values(), fresh.rangeIndex(column)->values());
            }
            if (const auto* keys = live.textKeyIndex(column)) {
                ASSERT_NE(fresh.textKeyIndex(column), nullptr);
                EXPECT_EQ(keys->keys(), fresh.textKeyIndex(column)->keys());
                EXPECT_EQ(keys->rows(), fresh.textKeyIndex(column)->rows());
            }
        });
    }
    for (const auto& [text, column] : {std::pair<const char*, int32_t>{"charlie", 1}, {"42", 2}, {"1700", 0}}) {
        SCOPED_TRACE(text);
        const FoundAndRead both = findAndRead(handle, text, column);
        EXPECT_EQ(both.found, both.read);
        EXPECT_FALSE(both.read.empty());
    }
}

// A row delete kept for its undo, the undo and the redo, each followed by the checks.
void expectIndexesAsBuiltOverADelete(SS_Spreadsheet* handle) {
    {
        SCOPED_TRACE("loaded");
        expectIndexesAsBuilt(handle);
    }
    ASSERT_EQ(ss_delete_rows(handle, 200, 1500), 0) << ss_get_last_error(handle);
    {
        SCOPED_TRACE("after the delete");
        expectIndexesAsBuilt(handle);
    }
    ASSERT_EQ(ss_undo(handle), 0) << ss_get_last_error(handle);
    {
        SCOPED_TRACE("after its undo");
        expectIndexesAsBuilt(handle);
    }
    ASSERT_EQ(ss_redo(handle), 0) << ss_get_last_error(handle);
    {
        SCOPED_TRACE("after its redo");
        expectIndexesAsBuilt(handle);
    }
}

// A saved workbook's index file, read back, to be replaced by other records.
struct WorkbookIndexFile {
    std::string book;
    std::filesystem::path unpacked;
    std::filesystem::path file;
    IndexManager saved;

    WorkbookIndexFile(std::string path, const std::filesystem::path& folder) : book(std::move(path)), unpacked(folder) {
        spreadsheet::services::persistence::CompressionHandler().extractAll(book, unpacked);
        for (const auto& entry : std::filesystem::directory_iterator(unpacked / "data"))
            if (entry.path().extension() == ".idx") file = entry.path();
        if (file.empty()) return;
        std::ifstream in(file, std::ios::binary);
        saved.deserialize(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }

    // The workbook packed again with an index file of these records.
    void replaceRecords(const std::vector<Bytes>& records) const {
        Bytes payload{1, 0, 0, 0, static_cast<uint8_t>(records.size())};
        for (const Bytes& record : records) payload.insert(payload.end(), record.begin(), record.end());
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
        std::filesystem::remove(book);
        spreadsheet::services::persistence::CompressionHandler().compressDirectory(unpacked, book);
    }
};

class StoredIndexesTest : public CApiTest {
protected:
    // The table loaded as the window loads it and every column indexed; with
    // `cacheRoot`, its indexes cached there.
    SS_Spreadsheet* loadTable(const std::filesystem::path& cacheRoot = {}) {
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        if (!cacheRoot.empty())
            static_cast<SpreadsheetWrapper*>(handle)->indexCacheManager->setRootDir(cacheRoot);
        path_ = writeFile("table.csv", tableText());
        EXPECT_EQ(loadWithIndexes(handle, path_), 0) << ss_get_last_error(handle);
        EXPECT_EQ(ss_build_indexes_all_columns(handle), 0) << ss_get_last_error(handle);
        return handle;
    }

    // The table saved as a workbook, whose index file holds the id column's
    // range index and the name column's text keys, read back into index_.
    void saveWorkbook() {
        SS_Spreadsheet* source = loadTable();
        const std::string book = (dir_ / "book.tbx").string();
        ASSERT_EQ(ss_save_file(source, book.c_str()), 0) << ss_get_last_error(source);
        index_.emplace(book, dir_ / "unpacked");
        ASSERT_FALSE(index_->file.empty());
        ASSERT_EQ(index_->saved.valueType(0), 3);
        ASSERT_NE(index_->saved.rangeIndex(0), nullptr);
        ASSERT_EQ(index_->saved.valueType(1), 2);
        ASSERT_NE(index_->saved.textKeyIndex(1), nullptr);
    }

    std::string path_;
    std::optional<WorkbookIndexFile> index_;
};

// The index file of a saved workbook replaced by one whose name column has a
// range record beside its text key record and whose id column's range names
// a row twice.
TEST_F(StoredIndexesTest, AWorkbookIndexFileOfTwoStructuresForAColumnOrARowTwiceIsCheckedBeforeUse) {
    ASSERT_NO_FATAL_FAILURE(saveWorkbook());
    const WorkbookIndexFile& index = *index_;
    const IndexManager& saved = index.saved;

    IndexManager forged;
    forged.buildColumnIndex(1, numbersUpTo(kRows), 3, false);
    // The id column's range with its second row naming the first row again.
    Bytes idRecord = recordOf(saved, 0, 3);
    const uint64_t entries = saved.rangeIndex(0)->size();
    const size_t rows = 10 + 13 + 8 * entries;  // past the record's head, the form's head and its readings
    std::copy(idRecord.begin() + std::ptrdiff_t(rows), idRecord.begin() + std::ptrdiff_t(rows + 4),
              idRecord.begin() + std::ptrdiff_t(rows + 4));
    index.replaceRecords({idRecord, recordOf(saved, 1, 2), recordOf(forged, 1, 3),
                          recordOf(saved, 2, saved.valueType(2).value_or(3))});

    SS_Spreadsheet* handle = ss_create();
    handles_.push_back(handle);
    ASSERT_EQ(ss_load_file(handle, index.book.c_str()), 0) << ss_get_last_error(handle);
    managerOf(handle).editLiveStore([](IndexManager& live) {
        EXPECT_EQ(live.rangeIndex(0), nullptr);
        EXPECT_EQ(live.rangeIndex(1), nullptr);
        EXPECT_EQ(live.textKeyIndex(1), nullptr);
        EXPECT_TRUE(live.isDirty(0));
        EXPECT_TRUE(live.isDirty(1));
        EXPECT_NE(live.rangeIndex(2), nullptr) << "a record as written is taken";
        EXPECT_FALSE(live.isDirty(2));
    });
    expectIndexesAsBuiltOverADelete(handle);
}

// The index file is read before the cells, so the rows of the table are not
// known while it is read. A record naming rows past the table (the header
// row not counted) is refused once the cells are in; the records as the
// engine wrote them, whose last rows are the table's last, are taken.
TEST_F(StoredIndexesTest, AWorkbookIndexFileNamingRowsPastTheTableIsCheckedOnceTheCellsAreIn) {
    ASSERT_NO_FATAL_FAILURE(saveWorkbook());
    const WorkbookIndexFile& index = *index_;
    const IndexManager& saved = index.saved;
    ASSERT_NE(saved.rangeIndex(2), nullptr);
    const int32_t amountType = saved.valueType(2).value_or(3);

    std::vector<CellValue> words;
    for (int row = 0; row < kRows + 400; ++row) words.push_back(CellValue::fromText(kWords[row % 6]));
    IndexManager forged;
    forged.buildColumnIndex(0, numbersUpTo(kRows + 1), 3, false);  // one row past the last
    forged.buildColumnIndex(1, words, 2, false);                   // four hundred rows past it
    struct Case {
        const char* name;
        std::vector<Bytes> records;
        std::vector<int32_t> refused;
    };
    const Case cases[] = {
        {"the id column one row past the table",
         {recordOf(forged, 0, 3), recordOf(saved, 1, 2), recordOf(saved, 2, amountType)},
         {0}},
        {"the name column's text keys far past the table",
         {recordOf(saved, 0, 3), recordOf(forged, 1, 2), recordOf(saved, 2, amountType)},
         {1}},
        {"both", {recordOf(forged, 0, 3), recordOf(forged, 1, 2), recordOf(saved, 2, amountType)}, {0, 1}},
        {"none: the file as written", {recordOf(saved, 0, 3), recordOf(saved, 1, 2), recordOf(saved, 2, amountType)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        index.replaceRecords(c.records);
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        ASSERT_EQ(ss_load_file(handle, index.book.c_str()), 0) << ss_get_last_error(handle);
        managerOf(handle).editLiveStore([&](IndexManager& live) {
            for (int32_t column = 0; column < 3; ++column) {
                SCOPED_TRACE("column " + std::to_string(column));
                const bool refused = std::find(c.refused.begin(), c.refused.end(), column) != c.refused.end();
                EXPECT_EQ(live.isDirty(column), refused);
                EXPECT_EQ(live.rangeIndex(column) != nullptr || live.textKeyIndex(column) != nullptr, !refused);
            }
        });
        // Before any rebuild, a refused column's finds answer from its cells.
        for (const auto& [text, column] : {std::pair<const char*, int32_t>{"1700", 0}, {"charlie", 1}}) {
            SCOPED_TRACE(text);
            const FoundAndRead both = findAndRead(handle, text, column);
            EXPECT_EQ(both.found, both.read);
            EXPECT_FALSE(both.read.empty());
        }
        expectIndexesAsBuiltOverADelete(handle);
    }
}

// The index cache given a range file beside the name column's text key file,
// and an id column range naming rows past the table.
TEST_F(StoredIndexesTest, CachedIndexesOfTwoStructuresForAColumnOrRowsPastTheTableAreCheckedBeforeUse) {
    loadTable(dir_ / "cache");
    // The cache's files changed as a damaged or crafted cache would hold them.
    const std::filesystem::path folder =
        dir_ / "cache" /
        spreadsheet::services::cache::IndexCacheManager::compactHash(spreadsheet::services::cache::fileMD5Text(path_));
    const std::filesystem::path mapFile = folder / "index_map.json";
    nlohmann::json map = nlohmann::json::parse(std::ifstream(mapFile));
    auto& nameIndexes = map["indexes"][map["columnMapping"]["1"].get<std::string>()]["indexes"];
    auto& idIndexes = map["indexes"][map["columnMapping"]["0"].get<std::string>()]["indexes"];
    ASSERT_TRUE(nameIndexes.contains("art"));
    ASSERT_TRUE(idIndexes.contains("range"));
    IndexManager forged;
    forged.buildColumnIndex(0, numbersUpTo(kRows + 500), 3, false);
    forged.buildColumnIndex(1, numbersUpTo(kRows), 3, false);
    auto place = [&](nlohmann::json& entry, const std::string& fileName, const Bytes& bytes) {
        std::ofstream(folder / "indexes" / fileName, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        entry["fileName"] = fileName;
        entry["indexHash"] = spreadsheet::services::cache::md5Text(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        entry["fileSizeBytes"] = bytes.size();
    };
    nameIndexes["range"] = nameIndexes["art"];
    nameIndexes["range"]["indexType"] = "range";
    place(nameIndexes["range"], "name_range.idx", forged.rangeIndex(1)->serialize());
    place(idIndexes["range"], "id_range.idx", forged.rangeIndex(0)->serialize());
    std::ofstream(mapFile, std::ios::trunc) << map.dump(2);

    SS_Spreadsheet* again = ss_create();
    handles_.push_back(again);
    static_cast<SpreadsheetWrapper*>(again)->indexCacheManager->setRootDir(dir_ / "cache");
    ASSERT_EQ(ss_load_csv(again, path_.c_str()), 0) << ss_get_last_error(again);
    SS_IndexCacheStats before{};
    ASSERT_EQ(ss_cache_get_stats(again, &before), 0);
    ASSERT_EQ(ss_build_indexes_all_columns(again), 0) << ss_get_last_error(again);
    SS_IndexCacheStats after{};
    ASSERT_EQ(ss_cache_get_stats(again, &after), 0);
    EXPECT_EQ(after.hits - before.hits, 3) << "every column found in the cache";
    managerOf(again).editLiveStore([&](IndexManager& live) {
        EXPECT_EQ(live.rangeIndex(1), nullptr);
        ASSERT_NE(live.textKeyIndex(1), nullptr);
        ASSERT_NE(live.rangeIndex(0), nullptr);
        EXPECT_EQ(live.rangeIndex(0)->size(), size_t(kRows)) << "built from the cells";
    });
    expectIndexesAsBuiltOverADelete(again);
}

}  // namespace
