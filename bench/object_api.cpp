// Delivery cost of the two event buses and the batch flush of the events
// interface: one cell change emitted outside a batch to 20 subscriptions of
// which 5 match, one event published to 20 listeners, and a flush of 100,000
// held-back range changes of one scope, once none overlapping and once all
// overlapping the first (which merges them into one event).
//
// The cell interface over a workbook of 1,000,000 rows x 5 columns in memory:
// a 60 x 30 viewport of states cold and warm beside the bare sheet reads the
// states are built from (compare them as ratios), the used range, a column
// analysis, the two jumps down an empty column to the sheet's edge and a find
// of a missing text over the data range.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "spreadsheet/api/cell_api.h"
#include "spreadsheet/api/events_api.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/api/validation_api.h"
#include "spreadsheet/core/events.h"
#include "spreadsheet/services/data/data_utilities.h"
#include "spreadsheet/storage/sheet.h"
#include "support/process_stats.h"

namespace {

using namespace spreadsheet;

constexpr int kBatch = 100'000;

void EmitCellChangeTo20Subscriptions(benchmark::State& state) {
    api::EventManager manager;
    int64_t delivered = 0;
    // 5 subscriptions match a cell change (3 typed, 2 wildcard); 15 wait for other types.
    const char* types[] = {"RangeChanged", "SelectionChanged", "StructureChanged", "FormatChanged"};
    for (int i = 0; i < 15; ++i) manager.subscribe(types[i % 4], [&](api::SpreadsheetEvent&) { ++delivered; }, i % 7);
    for (int i = 0; i < 3; ++i) manager.subscribe("CellChanged", [&](api::SpreadsheetEvent&) { ++delivered; }, i);
    for (int i = 0; i < 2; ++i) manager.subscribe("*", [&](api::SpreadsheetEvent&) { ++delivered; }, 10 + i);
    auto event = std::make_shared<api::CellChangedEvent>();
    event->address = api::CellAddress(3, 4);
    for (auto _ : state) manager.emit(event);
    if (delivered != static_cast<int64_t>(state.iterations()) * 5) state.SkipWithError("wrong number of deliveries");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EmitCellChangeTo20Subscriptions);

class CountingListener : public core::BaseEventListener {
public:
    explicit CountingListener(int32_t p, int64_t& count) : count_(count) { priority = p; }
    void onEvent(core::ISpreadsheetEvent&) override { ++count_; }

private:
    int64_t& count_;
};

void PublishTo20Listeners(benchmark::State& state) {
    core::EventService service;
    int64_t delivered = 0;
    for (int i = 0; i < 10; ++i) service.subscribeGlobal(std::make_shared<CountingListener>(i, delivered));
    for (int i = 0; i < 10; ++i)
        service.subscribe(core::EventType::ZoomChanged, std::make_shared<CountingListener>(i, delivered));
    core::ZoomChangedEvent event(false, 1.0f, 1.5f);
    for (auto _ : state) service.publish(event);
    if (delivered != static_cast<int64_t>(state.iterations()) * 20) state.SkipWithError("wrong number of deliveries");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishTo20Listeners);

std::shared_ptr<api::RangeChangedEvent> rangeChange(int32_t r0, int32_t c0, int32_t r1, int32_t c1) {
    auto e = std::make_shared<api::RangeChangedEvent>();
    e->range = api::CellRange(api::CellAddress(r0, c0), api::CellAddress(r1, c1));
    e->cellCount = static_cast<uint64_t>(e->range.cellCount());
    e->changeType = "edit";
    return e;
}

// Emits the batch (not timed) and times the endBatch that merges and delivers it.
void flushBatch(benchmark::State& state, const std::vector<std::shared_ptr<api::SpreadsheetEvent>>& events,
                size_t expectedDeliveries) {
    for (auto _ : state) {
        state.PauseTiming();
        api::EventManager manager;
        size_t delivered = 0;
        manager.subscribe("RangeChanged", [&](api::SpreadsheetEvent&) { ++delivered; }, 0);
        manager.beginBatch();
        for (const auto& e : events) manager.emit(e);
        state.ResumeTiming();
        manager.endBatch();
        state.PauseTiming();
        if (delivered != expectedDeliveries) state.SkipWithError("wrong number of merged events");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}

void FlushNoneOverlapping(benchmark::State& state) {
    // Small ranges of mixed shapes on a shuffled grid, none sharing a cell.
    std::vector<std::shared_ptr<api::SpreadsheetEvent>> events;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> height(0, 2), width(0, 2);
    for (int i = 0; i < kBatch; ++i) {
        const int32_t r = (i / 300) * 4, c = (i % 300) * 4;
        events.push_back(rangeChange(r, c, r + height(rng), c + width(rng)));
    }
    std::shuffle(events.begin(), events.end(), rng);
    flushBatch(state, events, events.size());
}
BENCHMARK(FlushNoneOverlapping)->Unit(benchmark::kMillisecond)->Iterations(3);

void FlushAllOverlappingTheFirst(benchmark::State& state) {
    std::vector<std::shared_ptr<api::SpreadsheetEvent>> events;
    events.push_back(rangeChange(0, 0, 999, 25));
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> row(0, 5000), col(0, 60);
    for (int i = 1; i < kBatch; ++i) {
        // Each one reaches into the first range's area (its corner at most at 999, 25).
        const int32_t r = row(rng) % 1000, c = col(rng) % 26;
        events.push_back(rangeChange(r, c, r + row(rng) % 50, c + col(rng) % 10));
    }
    flushBatch(state, events, 1);
}
BENCHMARK(FlushAllOverlappingTheFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int32_t kBookRows = 1'000'000;
constexpr int32_t kBookColumns = 5;

// One workbook for every case: numbers in the even columns, short texts in the odd ones.
api::Spreadsheet& bigBook() {
    static api::Spreadsheet* book = [] {
        auto* made = new api::Spreadsheet();
        auto sheet = made->getActiveSheet();
        sheet->setAutoIndexing(false);  // no index upkeep while the data goes in
        constexpr int32_t kChunk = 10'000;
        std::vector<api::CellValue> values(size_t(kChunk) * kBookColumns);
        std::vector<storage::SparseStorage::RowValues> rows(kChunk);
        for (int32_t first = 0; first < kBookRows; first += kChunk) {
            for (int32_t r = 0; r < kChunk; ++r) {
                for (int32_t c = 0; c < kBookColumns; ++c) {
                    int32_t row = first + r;
                    values[size_t(r) * kBookColumns + c] = c % 2 ? api::CellValue::fromText("t" + std::to_string(row % 977))
                                                                 : api::CellValue::fromInteger(row + c);
                }
                rows[r] = {first + r, &values[size_t(r) * kBookColumns], size_t(kBookColumns)};
            }
            sheet->setRowValues(0, rows);
        }
        return made;
    }();
    return *book;
}

const api::CellRange kViewport(api::CellAddress(500'000, 0), api::CellAddress(500'059, 29));

// What building a state reads from the sheet, without the interface around it.
void ViewportSheetReads(benchmark::State& state) {
    auto sheet = bigBook().getActiveSheet();
    for (auto _ : state) {
        for (int32_t row = kViewport.start.row; row <= kViewport.end.row; ++row) {
            for (int32_t column = 0; column <= kViewport.end.column; ++column) {
                api::CellAddress address(row, column);
                benchmark::DoNotOptimize(sheet->getCellValue(address));
                benchmark::DoNotOptimize(sheet->getCell(address));
                benchmark::DoNotOptimize(sheet->getFormula(address));
                benchmark::DoNotOptimize(sheet->isCellMerged(address));
            }
        }
    }
}
BENCHMARK(ViewportSheetReads)->Unit(benchmark::kMicrosecond);

// A fresh interface per iteration: every state is built (target at most 1 ms).
void ViewportStatesCold(benchmark::State& state) {
    api::Spreadsheet& book = bigBook();
    for (auto _ : state) {
        state.PauseTiming();
        auto cells = std::make_unique<api::CellAPI>(book);
        state.ResumeTiming();
        auto states = cells->getCellStates(kViewport);
        state.PauseTiming();
        if (states.size() != 1800 || states[1].displayText != "t" + std::to_string(500'000 % 977)) {
            state.SkipWithError("wrong states");
        }
        cells.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(ViewportStatesCold)->Unit(benchmark::kMicrosecond);

// The same viewport again from the state cache (target at most 0.2 ms).
void ViewportStatesWarm(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    cells.getCellStates(kViewport);
    for (auto _ : state) benchmark::DoNotOptimize(cells.getCellStates(kViewport));
}
BENCHMARK(ViewportStatesWarm)->Unit(benchmark::kMicrosecond);

// Target at most 10 ms.
void UsedRange(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    for (auto _ : state) {
        api::CellRange used = cells.getUsedRange();
        if (used.end != api::CellAddress(kBookRows - 1, kBookColumns - 1)) state.SkipWithError("wrong used range");
    }
}
BENCHMARK(UsedRange)->Unit(benchmark::kMillisecond);

// Target at most 100 ms.
void AnalyzeColumn(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    for (auto _ : state) {
        auto info = cells.analyzeColumn(1);
        if (info.dominantType != api::CellType::Text || info.mixedTypes) state.SkipWithError("wrong analysis");
    }
}
BENCHMARK(AnalyzeColumn)->Unit(benchmark::kMillisecond);

// Both jumps down the empty column F to the sheet's edge (target at most 50 ms each).
void JumpsDownAnEmptyColumn(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    const api::CellAddress from(0, kBookColumns);
    for (auto _ : state) {
        auto next = cells.jumpToNextData(from, api::NavigationDirection::Down);
        auto edge = cells.jumpToDataEdge(from, api::NavigationDirection::Down);
        if (next.success || !edge.success || edge.target.row.value != 1'048'575) state.SkipWithError("wrong jumps");
    }
}
BENCHMARK(JumpsDownAnEmptyColumn)->Unit(benchmark::kMillisecond);

// Both jumps from the last data row of column A down past the data.
void JumpsPastTheData(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    const api::CellAddress from(kBookRows - 1, 0);
    for (auto _ : state) {
        auto next = cells.jumpToNextData(from, api::NavigationDirection::Down);
        auto edge = cells.jumpToDataEdge(from, api::NavigationDirection::Down);
        if (next.success || !edge.success || edge.target != from) state.SkipWithError("wrong jumps");
    }
}
BENCHMARK(JumpsPastTheData)->Unit(benchmark::kMillisecond);

// Every cell of the data range is read and searched (target at most 1.5 s).
void FindMissingText(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    for (auto _ : state) {
        auto found = cells.findText("missing", api::CellAddress(0, 0), true);
        if (found.success) state.SkipWithError("found a missing text");
    }
}
BENCHMARK(FindMissingText)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// ---- Data utilities on 1,000,000 rows x 5 columns ----
// Each case builds its own sheet (not timed) and runs once: the sort by one
// numeric column, de-duplication on one key column, the split of one column
// into three and the statistics of one column. Each reports its figures
// beside its targets: "seconds" against "target_s", and "peak_growth_MiB"
// (the resident peak during the operation above the resident size before
// it) against "target_MiB" where there is one.
//
// Validation over the same workbook as the cell interface cases: a rule over
// the whole of column A, then hasRule (target 1 ms a call) and the memory the
// rule took (target 10 MB); getValidationInfo over 1,000,000 covered cells
// (target 2 s).

namespace data_bench {

using namespace spreadsheet;

using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using services::data::DataOperations;

constexpr int32_t kRows = 1'000'000;
constexpr int32_t kColumns = 5;

// Column A random numbers, B keys with about half repeated, C "a,b,c" texts,
// D and E numbers. The sheet's extent covers 8 columns, leaving F:H free.
std::unique_ptr<storage::Sheet> buildSheet() {
    auto sheet = std::make_unique<storage::Sheet>("bench");
    sheet->setAutoIndexing(false);  // the cases time the data operations, not index builds
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> number(-1e6, 1e6);
    std::uniform_int_distribution<int> key(0, kRows / 2);
    std::vector<CellValue> values;
    values.reserve(static_cast<size_t>(kRows) * kColumns);
    std::vector<storage::SparseStorage::RowValues> rows;
    rows.reserve(kRows);
    for (int32_t r = 0; r < kRows; ++r) {
        values.push_back(CellValue::fromNumberFormatted(number(rng)));
        values.push_back(CellValue::fromText("k" + std::to_string(key(rng))));
        values.push_back(CellValue::fromText("a" + std::to_string(r % 97) + ", b" + std::to_string(r % 13) + ",c"));
        values.push_back(CellValue::fromInteger(r));
        values.push_back(CellValue::fromNumberFormatted(number(rng)));
    }
    for (int32_t r = 0; r < kRows; ++r)
        rows.push_back({r, values.data() + static_cast<size_t>(r) * kColumns, static_cast<size_t>(kColumns)});
    sheet->setRowValues(0, rows);
    sheet->setDimensions(kRows, 8);
    return sheet;
}

// Runs `operation` once under the timer and reports its time and peak memory
// growth beside the targets (a memory target of 0: none).
template <typename Operation>
void runOnce(benchmark::State& state, double targetSeconds, double targetMiB, Operation operation) {
    for (auto _ : state) {
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the resident peak to now
        const double before = tamborix::bench::processMemoryMiB("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        operation();
        state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["peak_growth_MiB"] = tamborix::bench::processMemoryMiB("VmHWM:") - before;
    }
    state.counters["target_s"] = targetSeconds;
    if (targetMiB > 0) state.counters["target_MiB"] = targetMiB;
}

void DataSortOneNumericColumn(benchmark::State& state) {
    auto sheet = buildSheet();
    DataOperations ops(*sheet);
    runOnce(state, 3, 300,
            [&] { ops.sort(CellRange(CellAddress(0, 0), CellAddress(kRows - 1, kColumns - 1)), 0, true); });
    for (int32_t r = 1; r < kRows; r += 997)
        if (sheet->getCellValue(CellAddress(r - 1, 0)).toNumber() > sheet->getCellValue(CellAddress(r, 0)).toNumber())
            state.SkipWithError("rows out of order");
    // Every cell is still there.
    if (sheet->getCellCount() != static_cast<uint64_t>(kRows) * kColumns) state.SkipWithError("cells lost");
}
BENCHMARK(DataSortOneNumericColumn)->Unit(benchmark::kMillisecond)->Iterations(1);

void DataRemoveDuplicatesOneKey(benchmark::State& state) {
    auto sheet = buildSheet();
    DataOperations ops(*sheet);
    uint64_t removed = 0;
    runOnce(state, 3, 300, [&] {
        removed = ops.removeDuplicates(CellRange(CellAddress(0, 0), CellAddress(kRows - 1, kColumns - 1)), {1});
    });
    state.counters["removed"] = static_cast<double>(removed);
    if (removed == 0 || sheet->getCellValue(CellAddress(kRows - 1, 1)).isEmpty() == false)
        state.SkipWithError("duplicates were not removed");
    if (sheet->getCellCount() != (kRows - removed) * kColumns) state.SkipWithError("wrong number of cells kept");
}
BENCHMARK(DataRemoveDuplicatesOneKey)->Unit(benchmark::kMillisecond)->Iterations(1);

void DataSplitColumnIntoThree(benchmark::State& state) {
    auto sheet = buildSheet();
    DataOperations ops(*sheet);
    bool split = false;
    runOnce(state, 3, 0, [&] { split = ops.splitColumn(2, ",", {5, 6, 7}); });
    if (!split || sheet->getCellValue(CellAddress(kRows - 1, 7)).toString() != "c") state.SkipWithError("not split");
}
BENCHMARK(DataSplitColumnIntoThree)->Unit(benchmark::kMillisecond)->Iterations(1);

void DataColumnStatistics(benchmark::State& state) {
    auto sheet = buildSheet();
    DataOperations ops(*sheet);
    services::data::ColumnStatistics stats;
    runOnce(state, 1, 0, [&] { stats = ops.getColumnStatistics(3); });
    if (stats.numericCount != static_cast<uint64_t>(kRows)) state.SkipWithError("wrong count");
}
BENCHMARK(DataColumnStatistics)->Unit(benchmark::kMillisecond)->Iterations(1);

const CellRange kWholeColumnA(CellAddress(0, 0), CellAddress(1'048'575, 0));

// The rule's memory once, then hasRule timed per call on cells inside and outside it.
void ValidationHasRuleOverAWholeColumn(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    api::ValidationAPI validation(cells);
    const double before = tamborix::bench::processMemoryMiB("VmRSS:");
    validation.setWholeNumberRule(kWholeColumnA, 0, 10, "");
    state.counters["growth_MiB"] = tamborix::bench::processMemoryMiB("VmRSS:") - before;
    state.counters["target_MiB"] = 10;
    int32_t row = 0;
    for (auto _ : state) {
        row = (row + 7919) % 1'048'576;
        if (!validation.hasRule(CellAddress(row, 0)) || validation.hasRule(CellAddress(row, 1)))
            state.SkipWithError("wrong answer");
    }
    state.counters["target_ms"] = 1;
}
BENCHMARK(ValidationHasRuleOverAWholeColumn)->Unit(benchmark::kMicrosecond);

// Column A holds row + 0: a rule allowing 0 to 499,999 finds half the cells invalid.
void ValidationInfoOverAMillionCells(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    api::ValidationAPI validation(cells);
    validation.setWholeNumberRule(CellRange(CellAddress(0, 0), CellAddress(kBookRows - 1, 0)), 0, kBookRows / 2 - 1, "");
    for (auto _ : state) {
        auto info = validation.getValidationInfo();
        if (info.size() != 1 || info[0].totalCells != static_cast<uint64_t>(kBookRows) ||
            info[0].invalidCount != static_cast<uint64_t>(kBookRows / 2))
            state.SkipWithError("wrong validation info");
    }
    state.counters["target_s"] = 2;
}
BENCHMARK(ValidationInfoOverAMillionCells)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace data_bench

BENCHMARK_MAIN();

// ---------------------------------------------------------------------------
// Search and performance interfaces over the same workbook of 1,000,000 rows
// x 5 columns: hits of a state table holding 50,000 states and the memory
// they take, a warm 60 x 30 viewport from a table, 100,000 cells read
// through a table in parallel beside one by one, case-insensitive searches
// of a 100,000 x 5 range and of the default range, a repeat answered from
// the result cache, and 100,000 raw blocks freed in random order.

#include <malloc.h>

#include "spreadsheet/api/performance_api.h"
#include "spreadsheet/api/search_api.h"

namespace {

using namespace spreadsheet;

constexpr int32_t kTableRows = 10'000;  // x 5 columns = 50,000 states

api::VirtualTableConfig tableConfig(uint64_t size) {
    api::VirtualTableConfig config;
    config.maxCacheSize = size;
    config.enablePrefetch = false;
    return config;
}

// Bytes in use on the heap.
int64_t heapBytes() { return static_cast<int64_t>(mallinfo2().uordblks); }

// Target at most 0.5 us per hit.
void VirtualTableHit(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    api::PerformanceAPI perf(cells);
    api::VirtualTable& table = perf.createVirtualTable(tableConfig(50'000));
    table.getRange(api::CellRange(api::CellAddress(0, 0), api::CellAddress(kTableRows - 1, 4)));
    if (table.size() != 50'000) state.SkipWithError("table not full");
    uint32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.getCell(api::CellAddress(static_cast<int32_t>(k % kTableRows), static_cast<int32_t>(k % 5))));
        ++k;
    }
    if (table.getMetrics().cacheMisses != 50'000) state.SkipWithError("a read missed");
}
BENCHMARK(VirtualTableHit);

// Target at most 40 MB for the full table (reported as a counter).
void VirtualTableMemory(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    for (auto _ : state) {
        api::PerformanceAPI perf(cells);
        const int64_t before = heapBytes();
        api::VirtualTable& table = perf.createVirtualTable(tableConfig(50'000));
        table.getRange(api::CellRange(api::CellAddress(100'000, 0), api::CellAddress(100'000 + kTableRows - 1, 4)));
        state.counters["MB"] = static_cast<double>(heapBytes() - before) / 1e6;
    }
}
BENCHMARK(VirtualTableMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Target at most 1 ms.
void VirtualTableViewportWarm(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    api::PerformanceAPI perf(cells);
    api::VirtualTable& table = perf.createVirtualTable(tableConfig(50'000));
    table.getRange(kViewport);
    for (auto _ : state) {
        auto states = table.getRange(kViewport);
        if (states.size() != 1800) state.SkipWithError("wrong viewport");
    }
}
BENCHMARK(VirtualTableViewportWarm)->Unit(benchmark::kMicrosecond);

const api::CellRange kHundredThousand(api::CellAddress(200'000, 0), api::CellAddress(219'999, 4));

void TableRangeParallel(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    api::PerformanceAPI perf(cells);
    api::VirtualTable& table = perf.createVirtualTable(tableConfig(100'000));
    for (auto _ : state) {
        auto states = table.getRange(kHundredThousand);
        if (states.size() != 100'000) state.SkipWithError("wrong range");
    }
}
BENCHMARK(TableRangeParallel)->Unit(benchmark::kMillisecond);

void TableRangeSequential(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    api::PerformanceAPI perf(cells);
    api::VirtualTable& table = perf.createVirtualTable(tableConfig(100'000));
    for (auto _ : state) {
        std::vector<api::CellState> states;
        states.reserve(100'000);
        for (int32_t r = kHundredThousand.start.row.value; r <= kHundredThousand.end.row.value; ++r)
            for (int32_t c = 0; c < 5; ++c) states.push_back(table.getCell(api::CellAddress(r, c)));
        benchmark::DoNotOptimize(states);
    }
}
BENCHMARK(TableRangeSequential)->Unit(benchmark::kMillisecond);

void searchOnce(benchmark::State& state, const api::CellRange& range) {
    api::CellAPI cells(bigBook());
    api::SearchOptions options;
    options.range = range;
    for (auto _ : state) {
        api::SearchAPI search(cells);
        auto results = search.search("T976", options);
        if (results.empty()) state.SkipWithError("nothing found");
    }
}

// Target at most 1 s.
void SearchHundredThousandRows(benchmark::State& state) {
    searchOnce(state, api::CellRange(api::CellAddress(0, 0), api::CellAddress(99'999, 4)));
}
BENCHMARK(SearchHundredThousandRows)->Unit(benchmark::kMillisecond)->Iterations(2);

// Target at most 0.2 s.
void SearchDefaultRange(benchmark::State& state) { searchOnce(state, api::CellRange()); }
BENCHMARK(SearchDefaultRange)->Unit(benchmark::kMillisecond)->Iterations(3);

// Target at most 1 ms.
void SearchRepeatFromCache(benchmark::State& state) {
    api::CellAPI cells(bigBook());
    api::SearchAPI search(cells);
    const api::SearchOptions options;
    search.search("T976", options);
    for (auto _ : state) benchmark::DoNotOptimize(search.search("T976", options));
}
BENCHMARK(SearchRepeatFromCache)->Unit(benchmark::kMicrosecond);

// Target at most 20 ms for all the frees (counter free_ms; the time also
// holds the allocations and the shuffle).
void MemoryManagerRandomFrees(benchmark::State& state) {
    std::vector<void*> blocks(100'000);
    std::mt19937 random(7);
    double freeSeconds = 0;
    for (auto _ : state) {
        api::MemoryManager manager;
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = manager.allocate(64, "bench");
        std::shuffle(blocks.begin(), blocks.end(), random);
        const auto started = std::chrono::steady_clock::now();
        for (void* block : blocks) manager.deallocate(block);
        freeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (manager.getMemoryStats().regionCount != 0) state.SkipWithError("regions left");
    }
    state.counters["free_ms"] = freeSeconds * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(MemoryManagerRandomFrees)->Unit(benchmark::kMillisecond);

}  // namespace
