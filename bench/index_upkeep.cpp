// What a sheet's automatic index upkeep costs the editing thread: a column of
// running totals written value by value with the upkeep on and off, single
// edits of a 1,000,000-row text column that holds a clean index, and the
// upkeep of a deletion of many rows apart (its count of what the column
// loses, the deletion, its undo, its redo and the undo again) on a
// 3,000,000- and a 30,000,000-row column of each structure.
//
// Usage: bench_index_upkeep [rows] [benchmark flags]   (rows default 1000000)
//
// The write cases run at rows / 10 and at rows; the edit cases report the
// slowest single edit as "max_ms" next to the mean. The deletion cases
// (ManyRunDeletion/rows/kind/every: kind 0 numbers, 1 flags, 2 text keys,
// 3 fuzzy; `every` 2 for every other row of the first 20,000, else every
// `every`-th row of the column) report each step's time in ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "spreadsheet/services/indexing/column_scan.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/pool_handoff.h"

using namespace spreadsheet;
using core::types::CellAddress;
using core::types::CellValue;
using services::indexing::AsyncIndexManager;
using services::indexing::AsyncIndexManagerAdapter;
using services::indexing::ColumnRowRuns;
using services::indexing::ColumnScan;
using services::indexing::FuzzyColumnIndex;
using services::indexing::IndexManager;
using services::indexing::KeyEntries;
using services::indexing::RemovedColumnValues;
using services::indexing::RowShift;
using services::indexing::TakenIndexRows;
using Clock = std::chrono::steady_clock;

namespace {

int64_t rowsArgument = 1'000'000;

AsyncIndexManager& managerOf(storage::Sheet& sheet) {
    return dynamic_cast<AsyncIndexManagerAdapter&>(*sheet.getIndexManager()).getAsyncManager();
}

// Writes a running total down column A, one cell at a time. Argument 0 is
// the row count, argument 1 whether the sheet keeps its indexes up to date.
void BM_WriteRunningTotal(benchmark::State& state) {
    const int64_t rows = state.range(0);
    const bool upkeep = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto sheet = std::make_unique<storage::Sheet>("Totals");
        sheet->setAutoIndexing(upkeep);
        state.ResumeTiming();
        int64_t total = 0;
        for (int64_t r = 0; r < rows; ++r) {
            total += r % 7 + 1;
            sheet->setCellValue(CellAddress(static_cast<int32_t>(r), 0), CellValue::fromInteger(total));
        }
        state.PauseTiming();
        // Until the last queued build lands: reported apart, not timed.
        const auto settle = Clock::now();
        sheet->flushIndexChanges();
        managerOf(*sheet).waitForAll();
        state.counters["settle_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - settle).count();
        if (upkeep && !managerOf(*sheet).hasIndex(0)) state.SkipWithError("column not indexed");
        sheet.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

std::unique_ptr<storage::Sheet> textSheet;

// A sheet with rows texts in column A and a clean, current index of it.
storage::Sheet& indexedTextSheet() {
    if (textSheet) return *textSheet;
    textSheet = std::make_unique<storage::Sheet>("Texts");
    textSheet->setAutoIndexing(false);
    for (int64_t r = 0; r < rowsArgument; ++r) {
        textSheet->setCellValue(CellAddress(static_cast<int32_t>(r), 0),
                                CellValue::fromText("customer " + std::to_string(r * 7919 % 100003)));
    }
    textSheet->getIndexManager()->buildIndex(0, textSheet->getColumnValues(0), 2);
    textSheet->setAutoIndexing(true);
    return *textSheet;
}

// One edit of the indexed column, each the first change after the column's
// index landed (so each asks for a rebuild), followed by a flush.
void BM_EditIndexedTextColumn(benchmark::State& state) {
    storage::Sheet& sheet = indexedTextSheet();
    AsyncIndexManager& manager = managerOf(sheet);
    double slowest = 0;
    int32_t row = 0;
    for (auto _ : state) {
        state.PauseTiming();
        manager.waitForAll();
        state.ResumeTiming();
        const auto start = Clock::now();
        sheet.setCellValue(CellAddress(row, 0), CellValue::fromText("edited " + std::to_string(row)));
        sheet.flushIndexChanges();
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        row = (row + 9973) % static_cast<int32_t>(rowsArgument);
    }
    state.counters["max_ms"] = slowest;
    manager.waitForAll();
}

// A burst of edits of the indexed column without waiting between them.
void BM_EditBurstIndexedTextColumn(benchmark::State& state) {
    storage::Sheet& sheet = indexedTextSheet();
    double slowest = 0;
    int32_t row = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        sheet.setCellValue(CellAddress(row, 0), CellValue::fromText("burst " + std::to_string(row)));
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        row = (row + 7919) % static_cast<int32_t>(rowsArgument);
    }
    state.counters["max_ms"] = slowest;
    managerOf(sheet).waitForAll();
}

// The value of a row of the deletion cases' column of `kind`.
CellValue upkeepValue(int kind, uint64_t row) {
    if (kind == 0) return CellValue::fromInteger(static_cast<int64_t>(row * 7919 % 100003));
    if (kind == 1) return CellValue::fromBoolean(row % 3 == 0);
    return CellValue::fromText("C" + std::to_string(row * 13 % 1000));
}

// A store holding one column of `rows` values of `kind`: its basic structure
// (numbers, flags or text keys) gathered span by span on the pool, or its
// fuzzy index alone.
std::unique_ptr<IndexManager> upkeepStore(int kind, uint64_t rows) {
    auto store = std::make_unique<IndexManager>();
    if (kind == 3) {
        FuzzyColumnIndex::Builder builder;
        builder.reserve(rows);
        for (uint64_t row = 0; row < rows; ++row) builder.add(row, upkeepValue(kind, row));
        store->setFuzzyIndex(0, builder.finish());
        return store;
    }
    ColumnScan scan(rows);
    utils::parallelFor(size_t{0}, scan.spanCount(), [&](size_t span) {
        ColumnScan::SpanGatherer gatherer;
        KeyEntries scratch;
        const uint64_t first = span * ColumnScan::kSpanRows;
        const uint64_t count = std::min<uint64_t>(ColumnScan::kSpanRows, rows - first);
        gatherer.start(span, count);
        for (uint64_t offset = 0; offset < count; ++offset)
            gatherer.add(static_cast<uint32_t>(offset), upkeepValue(kind, first + offset));
        scan.finishSpan(gatherer, scratch);
    });
    const int32_t type = kind == 0 ? 3 : kind == 1 ? 4 : 2;
    store->adoptColumn(0, type, scan.take(type));
    return store;
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The index upkeep of one deletion of many rows apart on one column:
// arguments rows, kind, every (see the usage above).
void BM_ManyRunDeletion(benchmark::State& state) {
    const auto rows = static_cast<uint64_t>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    const auto every = static_cast<uint64_t>(state.range(2));
    std::vector<uint64_t> deleted;
    const uint64_t end = every == 2 ? std::min<uint64_t>(rows, 20000) : rows;
    for (uint64_t row = every == 2 ? 1 : 0; row < end; row += every) deleted.push_back(row);
    const RowShift deletion = RowShift::deletionOf(deleted);
    const auto read = [kind](uint64_t, uint64_t row) { return upkeepValue(kind, row); };
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<IndexManager> store = upkeepStore(kind, rows);
        state.ResumeTiming();
        TakenIndexRows taken;
        double counting = 0;
        const auto deleteStep = [&] {
            auto start = Clock::now();
            ColumnRowRuns unentered;
            const RemovedColumnValues removed = store->countDeletedEntries(deletion, unentered);
            counting = msSince(start);
            store->shiftRows(deletion, &removed, read, &taken);
            return msSince(start);
        };
        const auto undoStep = [&] {
            const auto start = Clock::now();
            const bool dirty = !store->putBackRows(std::move(taken), read).empty();
            taken = TakenIndexRows();
            if (dirty) state.SkipWithError("a column did not take its entries back");
            return msSince(start);
        };
        state.counters["delete_ms"] = deleteStep();
        state.counters["count_ms"] = counting;
        state.counters["undo_ms"] = undoStep();
        state.counters["redo_ms"] = deleteStep();
        state.counters["undo2_ms"] = undoStep();
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["runs"] = static_cast<double>(deletion.steps().size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        rowsArgument = std::max<int64_t>(1000, std::atoll(argv[1]));
        for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
        --argc;
    }
    benchmark::RegisterBenchmark("WriteRunningTotal", BM_WriteRunningTotal)
        ->Args({rowsArgument / 10, 0})
        ->Args({rowsArgument / 10, 1})
        ->Args({rowsArgument, 0})
        ->Args({rowsArgument, 1})
        ->ArgNames({"rows", "upkeep"})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("EditIndexedTextColumn", BM_EditIndexedTextColumn)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("EditBurstIndexedTextColumn", BM_EditBurstIndexedTextColumn)
        ->Iterations(20000)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ManyRunDeletion", BM_ManyRunDeletion)
        ->ArgsProduct({{3'000'000, 30'000'000}, {0, 1, 2, 3}, {2, 300, 30}})
        ->ArgNames({"rows", "kind", "every"})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    textSheet.reset();
    return 0;
}
