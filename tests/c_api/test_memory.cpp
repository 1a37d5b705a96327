// Cell cache, index memory figures, memory reports and the storage functions
// of the C interface.

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api_fixture.h"
#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/memory_profiler.h"

using c_api_test::CApiTest;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so callers check
// for content and not for a read error.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A bare cast with no check: the handle must be live and not null. It lets a test reach the cache,
// sheet and spreadsheet behind the C functions.
SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// Throws when the active sheet has no background index manager, so the test fails there with a
// reason and does not go on through a null pointer.
spreadsheet::services::indexing::AsyncIndexManager& managerOf(SS_Spreadsheet* handle) {
    auto* adapter = spreadsheet::c_api::asyncAdapterOf(wrapperOf(handle)->activeSheet.get());
    if (!adapter) throw std::runtime_error("no background index manager");
    return adapter->getAsyncManager();
}

int countLines(const std::string& text, const std::string& prefix) {
    int count = 0;
    std::istringstream lines(text);
    // rfind with position 0 can match only at the start of the line, so text that holds the prefix
    // further along is not counted.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) ++count;
    return count;
}

}  // namespace

// Follows one cache through its life: empty, filled by reads, made stale cell by cell and by
// range, shrunk, cleared and at last taken away. Each step starts from the entries the step before
// left, so the order matters.
TEST_F(CApiTest, CellCacheStatisticsFollowSizeInvalidationAndClearing) {
    SS_Spreadsheet* handle = loadCsv("a,b\n1,2\n3,4\n");
    SS_CacheStats stats;
    ASSERT_EQ(ss_get_cache_stats(handle, &stats), 0);
    EXPECT_EQ(stats.total_entries, 0u);
    EXPECT_EQ(stats.stale_entries, 0u);
    // With no entries there is nothing to take a share of, and the ratio is NaN, not 0 or 1. NaN
    // equals nothing, itself included, hence isnan.
    EXPECT_TRUE(std::isnan(stats.valid_ratio));
    EXPECT_EQ(stats.max_entries, 10000u);

    ss_set_cache_size(handle, 500);
    auto cache = wrapperOf(handle)->cellCache;
    // Entries come from reads: two different cells read once each make two entries, both valid.
    cache->getCellValue(CellAddress(1, 0));
    cache->getCellValue(CellAddress(1, 1));
    ASSERT_EQ(ss_get_cache_stats(handle, &stats), 0);
    EXPECT_EQ(stats.max_entries, 500u);
    EXPECT_EQ(stats.total_entries, 2u);
    EXPECT_EQ(stats.valid_entries, 2u);
    EXPECT_DOUBLE_EQ(stats.valid_ratio, 1.0);

    // Invalidating marks an entry stale but keeps it. Of the two entries one stays valid, so the
    // ratio is 1 / 2 = 0.5.
    ss_invalidate_cache_cell(handle, 1, 0);
    ss_invalidate_cache_cell(handle, -1, 1);  // ignored
    ASSERT_EQ(ss_get_cache_stats(handle, &stats), 0);
    EXPECT_EQ(stats.valid_entries, 1u);
    EXPECT_EQ(stats.stale_entries, 1u);
    EXPECT_DOUBLE_EQ(stats.valid_ratio, 0.5);

    // Rows 0 to 5 of column 1, which runs past the table's last row, 2. It covers cell (1, 1), the
    // one entry still valid, so both entries are now stale.
    SS_Range range{0, 1, 5, 1};
    ss_invalidate_cache_range(handle, &range);
    ASSERT_EQ(ss_get_cache_stats(handle, &stats), 0);
    EXPECT_EQ(stats.valid_entries, 0u);
    EXPECT_EQ(stats.stale_entries, 2u);

    // Shrinking evicts down to the new capacity.
    for (uint64_t row = 0; row < 3; ++row) cache->getCellValue(CellAddress(row, 0));
    // The three reads above and the entry for (1, 1) leave up to four entries, more than the new
    // capacity of 1.
    ss_set_cache_size(handle, 1);
    ASSERT_EQ(ss_get_cache_stats(handle, &stats), 0);
    EXPECT_LE(stats.total_entries, 1u);

    ss_clear_cache(handle);
    ASSERT_EQ(ss_get_cache_stats(handle, &stats), 0);
    EXPECT_EQ(stats.total_entries + stats.valid_entries + stats.stale_entries, 0u);

    // Null arguments: neutral answers, nothing stored.
    ss_clear_cache(nullptr);
    ss_set_cache_size(nullptr, 5);
    ss_invalidate_cache_cell(nullptr, 0, 0);
    ss_invalidate_cache_range(handle, nullptr);
    ss_force_gc_collect(nullptr);
    EXPECT_EQ(ss_gc_collect(), 0);
    EXPECT_EQ(ss_get_cache_stats(nullptr, &stats), -1);
    EXPECT_EQ(ss_get_cache_stats(handle, nullptr), -1);
    // A handle without a cache answers -8, apart from the -1 for null arguments, and the call
    // leaves the handle's own error code at 0.
    wrapperOf(handle)->cellCache.reset();
    EXPECT_EQ(ss_get_cache_stats(handle, &stats), -8);
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
}

// Loading this small file builds no index, as the zero figures at the start show, so every count
// further down comes from the builds made by hand here.
TEST_F(CApiTest, IndexMemoryFiguresCountEveryKindOnce) {
    SS_Spreadsheet* handle = loadCsv("n,t,b\n1,apple,true\n2,pear,false\n3,plum,true\n");
    SS_IndexMemoryStats stats;
    ASSERT_EQ(ss_get_index_memory_stats(handle, &stats), 0);
    EXPECT_EQ(stats.total_bytes, 0);
    EXPECT_EQ(ss_get_index_count(handle), 0);

    auto& manager = managerOf(handle);
    // Three values, one for each data row below the header. The integers in column 0 give the
    // range index, and the booleans in column 2 give the boolean one.
    manager.buildIndex(0, {CellValue::fromInteger(1), CellValue::fromInteger(2), CellValue::fromInteger(3)}, 3);
    std::vector<CellValue> texts = {CellValue::fromText("apple"), CellValue::fromText("pear"), CellValue::fromText("plum")};
    // Text key and text blocks, as the text-key build makes them.
    manager.editLiveStore([&](spreadsheet::services::indexing::IndexManager& live) {
        // This one call makes two of column 1's indexes, counted as art and mtree; the
        // buildHMTIndex call after it adds the third.
        live.buildColumnIndexWithBlocks(1, texts, 2);
    });
    ASSERT_TRUE(manager.buildHMTIndex(1, texts));
    manager.buildIndex(2, {CellValue::fromBoolean(true), CellValue::fromBoolean(false), CellValue::fromBoolean(true)}, 4);

    ASSERT_EQ(ss_get_index_memory_stats(handle, &stats), 0);
    EXPECT_EQ(stats.range_count, 1);
    EXPECT_EQ(stats.art_count, 1);
    EXPECT_EQ(stats.bool_count, 1);
    EXPECT_EQ(stats.mtree_count, 1);
    EXPECT_EQ(stats.hmt_count, 1);
    // The two counts differ: index_count is 3 here, while ss_get_index_count returns 5, one for
    // each of the five kinds. One cannot stand in for the other.
    EXPECT_EQ(stats.index_count, 3);
    EXPECT_GT(stats.art_bytes, 32);
    EXPECT_GT(stats.hmt_bytes, 0);
    EXPECT_EQ(stats.total_bytes,
              stats.range_bytes + stats.art_bytes + stats.bool_bytes + stats.mtree_bytes + stats.hmt_bytes);
    EXPECT_EQ(ss_get_index_memory(handle), stats.total_bytes);
    EXPECT_EQ(ss_get_index_count(handle), 5);

    // Column 1 holds a sorted-key, a text-block and a fuzzy index, in that order.
    SS_ColumnIndexMemory entries[4];
    int32_t count = -1;
    ASSERT_EQ(ss_get_column_index_memory(handle, 1, entries, 4, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(entries[0].kind, SS_COLUMN_INDEX_SORTED_KEY);
    EXPECT_EQ(entries[1].kind, SS_COLUMN_INDEX_TEXT_BLOCKS);
    EXPECT_EQ(entries[2].kind, SS_COLUMN_INDEX_FUZZY);
    EXPECT_EQ(entries[0].bytes + entries[1].bytes + entries[2].bytes,
              stats.art_bytes + stats.mtree_bytes + stats.hmt_bytes);
    for (const auto& entry : entries) {
        // The pointer difference is the entry's position. Only three of the four slots were
        // filled, and the last was never initialised, so the loop must stop at count.
        if (&entry - entries >= count) break;
        EXPECT_EQ(entry.column, 1);
        EXPECT_EQ(entry.entries, 3);
        EXPECT_STREQ(entry.column_name, "t");  // the header row's text
    }
    // With room for one entry the call still succeeds, and count tells how many were written (1),
    // not how many exist (3).
    ASSERT_EQ(ss_get_column_index_memory(handle, 1, entries, 1, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(entries[0].kind, SS_COLUMN_INDEX_SORTED_KEY);
    // A null buffer is not an error, whatever capacity is passed: the call returns 0 with a count
    // of 0.
    ASSERT_EQ(ss_get_column_index_memory(handle, 1, nullptr, 4, &count), 0);
    EXPECT_EQ(count, 0);
    // A column past the table's three is answered with no entries, whereas a negative column is
    // refused with -2 below.
    ASSERT_EQ(ss_get_column_index_memory(handle, 9, entries, 4, &count), 0);
    EXPECT_EQ(count, 0);

    // Without a header row the entries carry no name.
    wrapperOf(handle)->activeSheet->setHeaderRow(false, 0);
    ASSERT_EQ(ss_get_column_index_memory(handle, 0, entries, 4, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(entries[0].kind, SS_COLUMN_INDEX_RANGE);
    EXPECT_STREQ(entries[0].column_name, "");

    EXPECT_EQ(ss_get_column_index_memory(handle, -1, entries, 4, &count), -2);
    EXPECT_EQ(ss_get_column_index_memory(handle, 0, entries, 4, nullptr), -1);
    EXPECT_EQ(ss_get_index_memory_stats(nullptr, &stats), -1);
    EXPECT_EQ(ss_get_index_count(nullptr), -1);
    // For a null handle the byte total is 0, which looks the same as a table without indexes; the
    // index count gives -1 instead.
    EXPECT_EQ(ss_get_index_memory(nullptr), 0);
}

TEST_F(CApiTest, MemoryDumpListsFiftyColumnsAndCountsTheRest) {
    std::string header, row;
    for (int column = 0; column < 60; ++column) {
        // Builds the header c0,c1,...,c59 and one data row 0,1000,...,59000, ten columns more than
        // the dump lists.
        header += (column ? ",c" : "c") + std::to_string(column);
        row += (column ? "," : "") + std::to_string(column * 1000);
    }
    SS_Spreadsheet* handle = loadCsv(header + "\n" + row + "\n");
    auto& sheet = *wrapperOf(handle)->activeSheet;
    int typed = 0;
    // Counts only the first 50 columns, the ones the dump may list, since a column gets its line
    // only if it has a type.
    for (uint64_t column = 0; column < 50; ++column) typed += sheet.hasColumnTypeSpec(column) ? 1 : 0;
    // Without a typed column the later comparison of line counts would hold at 0 == 0 and prove
    // nothing.
    ASSERT_GT(typed, 0);

    std::string path = (dir_ / "dump.txt").string();
    ASSERT_EQ(ss_dump_memory_stats(handle, path.c_str()), 0) << ss_get_last_error(handle);
    std::string text = readAll(path);
    // Finding the text at position 0 means the report starts with it. The match ends before the
    // time, which changes with each run.
    EXPECT_EQ(text.rfind(std::string(61, '=') + "\nMEMORY DIAGNOSTICS REPORT\nGenerated: ", 0), 0u);
    // The header counts as a row: 2 rows of 60 columns are 120 cells.
    EXPECT_NE(text.find("  Rows:             2\n  Columns:          60\n  Total cells:      120\n"), std::string::npos);
    EXPECT_NE(text.find("  Non-empty total:  120\n"), std::string::npos);
    EXPECT_NE(text.find("  Empty:            0\n  None:             0\n  Text:             "), std::string::npos);
    // 9,600 bytes are 80 for each of the 120 cells, so this text has to follow any change in the
    // size counted per cell.
    EXPECT_NE(text.find("  CellValue structs:  9,600 bytes (0.01 MB)\n"), std::string::npos);
    EXPECT_EQ(countLines(text, "  Column "), typed);
    EXPECT_NE(text.find("\n  ... and 10 more columns\n"), std::string::npos);
    EXPECT_NE(text.find("\n  - Disable auto-indexing if not needed\n" + std::string(61, '=') + "\n"), std::string::npos);

    // Thousands are grouped.
    SS_Spreadsheet* big = loadCsv("v\n" + std::string("x\n") + [] {
        std::string rows;
        for (int i = 0; i < 1200; ++i) rows += "y\n";
        return rows;
    }(), "big.csv");
    // The header, one x row and 1,200 y rows make 1,202, enough to need a thousands separator.
    ASSERT_EQ(ss_dump_memory_stats(big, path.c_str()), 0);
    EXPECT_NE(readAll(path).find("  Rows:             1,202\n"), std::string::npos);

    EXPECT_EQ(ss_dump_memory_stats(handle, nullptr), -1);
    // The folder "no" does not exist and the dump does not create it, so the write fails with -11.
    EXPECT_EQ(ss_dump_memory_stats(handle, (dir_ / "no" / "dump.txt").string().c_str()), -11);
    wrapperOf(handle)->activeSheet.reset();
    // This failure belongs to another handle. It must not replace the -11 kept on the first one,
    // and neither must the -8 that follows.
    ASSERT_EQ(ss_load_csv(big, (dir_ / "missing.csv").string().c_str()), -4);
    EXPECT_EQ(ss_dump_memory_stats(handle, path.c_str()), -8);
    EXPECT_EQ(ss_get_last_error_code(handle), -11);  // the earlier failure stays
}

TEST_F(CApiTest, MemoryReportsAndSnapshotsGoWhereAsked) {
    SS_Spreadsheet* handle = loadCsv("a,b\n1,2\n");
    // Nothing in this test makes the "reports" folder; the report call has to create it, unlike
    // the dump function.
    std::string report = (dir_ / "reports" / "memory.txt").string();
    ASSERT_EQ(ss_write_memory_report(handle, report.c_str()), 0) << ss_get_last_error(handle);
    EXPECT_FALSE(readAll(report).empty());
    std::string custom = (dir_ / "custom.txt").string();
    ASSERT_EQ(ss_write_memory_report_ex(handle, custom.c_str(), 7, 700, 70), 0);
    EXPECT_FALSE(readAll(custom).empty());

    // No path: logs/memory_report.txt under the current folder.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // The current folder belongs to the whole process, so the result is only stored here and
    // checked after the folder is restored; a check that ended the test earlier would leave later
    // tests in the wrong folder.
    int32_t result = ss_write_memory_report(handle, nullptr);
    std::filesystem::current_path(previous);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "memory_report.txt"));
    EXPECT_EQ(ss_write_memory_report(nullptr, nullptr), -1);
    EXPECT_EQ(ss_write_memory_report_ex(nullptr, nullptr, 0, 0, 0), -1);

    // The profiler logs labelled snapshots only while it is on.
    std::string log = (dir_ / "profile.log").string();
    // Drops any profiler state left on this thread, so that the init below decides where the log
    // goes. The same reset comes before the second init and after it, for the tests that follow.
    spreadsheet::utils::resetMemoryProfilerForThread();
    EXPECT_EQ(ss_memory_profiler_init(log.c_str()), 0);
    EXPECT_EQ(ss_memory_snapshot(handle, "after load"), 0);
    EXPECT_NE(readAll(log).find("=== Memory Snapshot: after load ==="), std::string::npos);
    EXPECT_EQ(ss_memory_profiler_disable(), 0);
    // A snapshot taken while the profiler is off still returns 0, so only the log can show that
    // nothing was written.
    EXPECT_EQ(ss_memory_snapshot(handle, "while off"), 0);
    EXPECT_EQ(readAll(log).find("while off"), std::string::npos);
    spreadsheet::utils::resetMemoryProfilerForThread();
    // An empty path is accepted with 0 but leaves the profiler off.
    EXPECT_EQ(ss_memory_profiler_init(""), 0);
    EXPECT_FALSE(spreadsheet::utils::isMemoryProfilerEnabled());
    spreadsheet::utils::resetMemoryProfilerForThread();
    EXPECT_EQ(ss_memory_snapshot(handle, nullptr), -1);
    EXPECT_EQ(ss_memory_snapshot(nullptr, "x"), -1);
}

TEST_F(CApiTest, StorageModeIsPagedOnlyForTablesPastThePagedThreshold) {
    SS_Spreadsheet* handle = loadCsv("a,b\n1,2\n");
    EXPECT_EQ(ss_get_storage_mode(handle), 0);
    // Closing paged storage on a table held in memory succeeds and has nothing to do.
    EXPECT_EQ(ss_close_paged_storage(handle), 0);

    // A file of the threshold's size: rows past the part that is checked for
    // binary content, then padding up to the threshold (a sparse file, so it
    // costs no disk).
    std::string rows = "a,b\n";
    // These rows and the header come to 84,894 bytes of real text ahead of the padding.
    for (int row = 0; row < 12000; ++row) rows += std::to_string(row) + ",x\n";
    std::string large = writeFile("large.csv", rows);
    // Growing the file fills it with zero bytes. A size equal to the threshold is already enough
    // for paged storage.
    std::filesystem::resize_file(large, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
    SS_Spreadsheet* paged = ss_create();
    ASSERT_NE(paged, nullptr);
    handles_.push_back(paged);
    ASSERT_EQ(ss_load_csv(paged, large.c_str()), 0) << ss_get_last_error(paged);
    EXPECT_EQ(ss_get_storage_mode(paged), 1);
    ASSERT_EQ(ss_load_csv(paged, (dir_ / "missing.csv").string().c_str()), -4);
    // The load just above failed with -4, yet the close succeeds and the handle's error code reads
    // 0 after it.
    EXPECT_EQ(ss_close_paged_storage(paged), 0);
    EXPECT_EQ(ss_get_last_error_code(paged), 0);
    EXPECT_EQ(ss_get_storage_mode(paged), 0);  // the pages are gone with the tab

    EXPECT_EQ(ss_get_storage_mode(nullptr), -1);
    EXPECT_EQ(ss_close_paged_storage(nullptr), -1);
    // The sheet goes first and the spreadsheet second, to tell the two cases apart: without a
    // sheet the mode is 0, without a spreadsheet it is -1.
    wrapperOf(handle)->activeSheet.reset();
    EXPECT_EQ(ss_get_storage_mode(handle), 0);
    wrapperOf(handle)->spreadsheet.reset();
    EXPECT_EQ(ss_get_storage_mode(handle), -1);
    EXPECT_EQ(ss_close_paged_storage(handle), -1);
}
