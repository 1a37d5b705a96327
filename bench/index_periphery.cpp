// The optional index components on a 1,000,000-row, 5-column sheet
// (integers, prices, short texts): the index-first search engine against the
// base engine's scan, range finds on an indexed number column, recording
// cell changes that never lead to a rebuild, and the in-memory index cache
// (hits among 10,000 entries, compressing a text index of every row).
//
// Usage: bench_index_periphery [rows] [benchmark flags]    (rows default 1000000)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "spreadsheet/services/indexing/auto_index_manager.h"
#include "spreadsheet/services/indexing/compact_implementations.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/persistence/index_cache.h"
#include "spreadsheet/services/search/search_engine_enhanced.h"
#include "spreadsheet/storage/sheet.h"
#include "support/process_stats.h"

using namespace spreadsheet;
using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;
using services::indexing::AsyncIndexManagerAdapter;
using services::indexing::AutoIndexConfig;
using services::indexing::AutoIndexManager;
using services::search::EnhancedSearchEngine;
using services::search::SearchEngine;
using Clock = std::chrono::steady_clock;

namespace {

// Each code text occurs about 50 times per text column: about 100 hits over both.
constexpr int32_t kDistinctCodes = 20000;
// The cells hold an upper-case K, so this text can only match where letter case is ignored. Codes
// stay below 20000, so "K4711" is the only code that contains it ("K14711" does not), and the
// whole-cell and the contains find should hit the same cells.
const std::string kQuery = "k4711";
// baseScanOfTextColumns repeats these two numbers as literals, so both places must change
// together.
const std::vector<uint64_t> kTextColumns = {2, 3};

int32_t rowCount = 1000000;
// Static objects are destroyed in reverse order of declaration, so the engine goes before the
// index manager and the sheet it was built on. Keep this order.
std::unique_ptr<storage::Sheet> sheet;
std::shared_ptr<AsyncIndexManagerAdapter> indexes;
std::unique_ptr<EnhancedSearchEngine> enhanced;

// Fills the shared sheet, then builds the indexes and the engine over it. The seed is fixed, so
// runs with the same row count search the same values.
void fillSheet() {
    std::mt19937_64 random(7);
    sheet = std::make_unique<storage::Sheet>("Bench");
    sheet->setAutoIndexing(false);
    for (int32_t r = 0; r < rowCount; ++r) {
        // Column 0 holds its own row number, so a range of values is also a range of rows;
        // BM_FindInRangeIndexed relies on this.
        sheet->setCellValue(CellAddress(r, 0), CellValue::fromNumberFormatted(r));
        sheet->setCellValue(CellAddress(r, 1), CellValue::fromNumberFormatted(static_cast<double>(random() % 100000) / 100.0));
        sheet->setCellValue(CellAddress(r, 2), CellValue::fromText("K" + std::to_string(random() % kDistinctCodes)));
        sheet->setCellValue(CellAddress(r, 3), CellValue::fromText("K" + std::to_string(random() % kDistinctCodes)));
        sheet->setCellValue(CellAddress(r, 4), CellValue::fromNumberFormatted(static_cast<double>(random() % 1000)));
    }
    // The cast gives null for a different kind of index manager, and the wait below dereferences
    // the result.
    indexes = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet->getIndexManager());
    enhanced = std::make_unique<EnhancedSearchEngine>(*sheet, nullptr, SearchEngine::RowFilter{}, indexes, *sheet);
    const auto start = Clock::now();
    enhanced->buildColumnIndex(0, 0);
    for (uint64_t column : kTextColumns) enhanced->buildColumnIndex(column, 0);
    // The clock is read only after this wait, so the printed time includes builds still running
    // when the calls above return.
    indexes->getAsyncManager().waitForAll();
    std::printf("index builds of columns 0, 2, 3: %.2f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    // Column 0 is built but left out of this list: it serves the range find, which clears the list
    // first.
    enhanced->setIndexedColumns(kTextColumns);
}

// Reads the whole sheet without an index manager, then reduces and reorders the hits until they
// can be compared with the enhanced engine's. In the scan benchmarks, creating the engine,
// filtering and sorting are all part of the measured time.
std::vector<CellAddress> baseScanOfTextColumns(bool entireCell) {
    SearchEngine base(*sheet, nullptr);
    std::vector<CellAddress> hits = base.find(kQuery, false, entireCell);
    std::erase_if(hits, [](const CellAddress& a) { return a.column.value != 2 && a.column.value != 3; });
    // Column after column, as the enhanced engine answers.
    std::stable_sort(hits.begin(), hits.end(), [](const CellAddress& a, const CellAddress& b) {
        // Row 9 of column 2 therefore comes before row 1 of column 3.
        return a.column.value != b.column.value ? a.column.value < b.column.value : a.row.value < b.row.value;
    });
    return hits;
}

// Compares the hit lists element by element, so a different order counts as a difference too. The
// outcome is only printed; the benchmarks run either way.
void checkEqualResults() {
    for (bool entireCell : {true, false}) {
        const auto byIndex = enhanced->find(kQuery, false, entireCell);
        const auto byScan = baseScanOfTextColumns(entireCell);
        std::printf("%s find of '%s': %zu hits by index, %zu by the base scan: %s\n",
                    entireCell ? "whole-cell" : "contains", kQuery.c_str(), byIndex.size(), byScan.size(),
                    byIndex == byScan ? "equal" : "DIFFERENT");
    }
}

void BM_EnhancedWholeCellFindIndexed(benchmark::State& state) {
    size_t found = 0;
    // Each pass overwrites the count, so the counter shows the hits of one find, not a sum over
    // the iterations.
    for (auto _ : state) found = enhanced->find(kQuery, false, true).size();
    state.counters["hits"] = static_cast<double>(found);
}

void BM_BaseWholeCellFindScan(benchmark::State& state) {
    size_t found = 0;
    for (auto _ : state) found = baseScanOfTextColumns(true).size();
    state.counters["hits"] = static_cast<double>(found);
}

void BM_EnhancedContainsFindIndexed(benchmark::State& state) {
    size_t found = 0;
    for (auto _ : state) found = enhanced->find(kQuery, false, false).size();
    state.counters["hits"] = static_cast<double>(found);
}

void BM_BaseContainsFindScan(benchmark::State& state) {
    size_t found = 0;
    for (auto _ : state) found = baseScanOfTextColumns(false).size();
    state.counters["hits"] = static_cast<double>(found);
}

void BM_FindInRangeIndexed(benchmark::State& state) {
    // The text-column list would otherwise still apply to this find, whose values lie in column 0.
    enhanced->clearIndexedColumns();
    const double low = rowCount / 2.0;
    // With 1,000,000 rows the bounds are 500000 and 509999, which span 10,000 row numbers of
    // column 0. The values of columns 1 and 4 stay below 1000, far outside them.
    const double high = low + rowCount / 100.0 - 1;
    size_t found = 0;
    for (auto _ : state) {
        found = enhanced->findInRange(true, CellValue::fromNumberFormatted(low), CellValue::fromNumberFormatted(high)).size();
    }
    state.counters["hits"] = static_cast<double>(found);
    // The engine is shared with the text finds, which may run after this one and need their column
    // list back.
    enhanced->setIndexedColumns(kTextColumns);
}

// Changes that never lead to a rebuild: the sheet has fewer rows than minValues.
void BM_OnCellChangedNeverQualifying(benchmark::State& state) {
    AutoIndexConfig config;
    // Widened before the addition, so that even the largest row count cannot overflow.
    config.minValues = static_cast<uint64_t>(rowCount) + 1;
    config.batchSize = 1000;
    AutoIndexManager manager(indexes, *sheet, config);
    const CellValue before = CellValue::fromNumberFormatted(1);
    const CellValue after = CellValue::fromNumberFormatted(2);
    // Read once the manager exists, so the growth reported below comes from recording the changes.
    const double memoryBefore = tamborix::bench::processMemoryMiB("VmRSS:");
    constexpr int32_t kCalls = 1000000;
    for (auto _ : state) {
        // Only the notification is measured; no cell is written. With 1,000,000 rows each call
        // names a different cell, since the row never repeats within the loop. The row count must
        // not be zero here.
        for (int32_t i = 0; i < kCalls; ++i) manager.onCellChanged(CellAddress(i % rowCount, i % 5), before, after);
    }
    // The rate is calls per second and kInvert turns it into seconds per call: 1,000,000 calls in
    // 0.05 s give 5e-8, which the console prints as 50n.
    state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(kCalls) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert) ;
    state.counters["rss_growth_MiB"] = tamborix::bench::processMemoryMiB("VmRSS:") - memoryBefore;
    state.counters["pending_left"] = static_cast<double>(manager.getPendingUpdateCount());
}

void BM_IndexCacheHit(benchmark::State& state) {
    services::persistence::IndexCache cache;
    // The operand must be 64 bits wide, as shifting a 32-bit int by 32 is undefined. The entry
    // limit below is twice the number of entries put in.
    cache.setMaxMemory(uint64_t{1} << 32);
    cache.setMaxEntries(20000);
    cache.setMaxAge(std::chrono::hours(1));
    // One tiny index is shared by all entries, so the benchmark measures the lookup and not the
    // size of the index.
    auto index = std::make_shared<services::indexing::CompactRangeIndex>();
    index->build({CellValue::fromNumberFormatted(1), CellValue::fromNumberFormatted(2)});
    for (uint64_t column = 0; column < 10000; ++column) {
        cache.putIndex("Sheet" + std::to_string(column % 10), column, index, CellType::Number);
    }
    // Prepared ahead so that building the names is not timed. The lookup must pair name and column
    // as the puts did: column 7919 belongs to "Sheet9".
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("Sheet" + std::to_string(i));
    uint64_t column = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.getIndex(names[column % 10], column));
        // 7919 has no common factor with 10000, so the walk (0, 7919, 5838, 3757 and so on) visits
        // every entry once before it repeats.
        column = (column + 7919) % 10000;
    }
    state.counters["hits"] = static_cast<double>(cache.getCacheCounters().hits);
}

// Puts one large index into a compressing cache and reads it back, timing each step once, outside
// the benchmark library.
void compressTextIndex() {
    auto index = std::make_shared<services::indexing::CompactTextIndex>();
    index->build(sheet->getColumnValues(2));
    services::persistence::IndexCache cache;
    cache.setMaxMemory(uint64_t{1} << 34);
    cache.setMaxEntries(10);
    cache.setMaxAge(std::chrono::hours(1));
    cache.setCompressionEnabled(true);
    const auto start = Clock::now();
    cache.putIndex("Bench", 2, index, CellType::Text);
    const double putSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The entry's sizes are read in the printout after the read-back, so the entry has to stay in
    // the cache until then.
    const auto* entry = cache.peekEntry("Bench", 2);
    const auto readStart = Clock::now();
    const auto data = cache.getIndexData("Bench", 2);
    const double readSeconds = std::chrono::duration<double>(Clock::now() - readStart).count();
    // A ratio of 0.25 means a quarter of the original size. The closing check compares lengths
    // only, not the bytes.
    std::printf("text index of %d rows: %llu bytes, compressed to %llu (ratio %.3f); put with compression %.1f ms, "
                "read back %.1f ms, %s\n",
                rowCount, static_cast<unsigned long long>(entry->originalSize),
                static_cast<unsigned long long>(entry->size),
                static_cast<double>(entry->size) / static_cast<double>(entry->originalSize), putSeconds * 1000,
                readSeconds * 1000, data && data->size() == entry->originalSize ? "same length" : "LENGTH DIFFERS");
}

}  // namespace

BENCHMARK(BM_EnhancedWholeCellFindIndexed)->Unit(benchmark::kMillisecond)->UseRealTime();
// The pass count is fixed because every pass reads the whole sheet; without it the library picks
// the number itself.
BENCHMARK(BM_BaseWholeCellFindScan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EnhancedContainsFindIndexed)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BaseContainsFindScan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FindInRangeIndexed)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration already makes a million calls, and the memory and pending counters then describe
// exactly that batch.
BENCHMARK(BM_OnCellChangedNeverQualifying)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IndexCacheHit)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
    // The row count has to come before any flags. Moving argv on by one puts it in the program
    // name's place, which the library does not parse as a flag.
    if (argc > 1 && argv[1][0] != '-') {
        rowCount = std::atoi(argv[1]);
        --argc;
        ++argv;
    }
    // These three steps run before the flags are parsed, so they take place even when a filter
    // selects a single benchmark.
    fillSheet();
    checkEqualResults();
    compressTextIndex();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
