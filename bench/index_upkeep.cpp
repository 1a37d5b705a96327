// What a sheet's automatic index upkeep costs the editing thread: a column of
// running totals written value by value with the upkeep on and off, and single
// edits of a 1,000,000-row text column that holds a clean index.
//
// Usage: bench_index_upkeep [rows] [benchmark flags]   (rows default 1000000)
//
// The write cases run at rows / 10 and at rows; the edit cases report the
// slowest single edit as "max_ms" next to the mean.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using core::types::CellAddress;
using core::types::CellValue;
using services::indexing::AsyncIndexManager;
using services::indexing::AsyncIndexManagerAdapter;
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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    textSheet.reset();
    return 0;
}
