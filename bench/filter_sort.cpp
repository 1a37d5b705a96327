// Filtering and sorting a 1,000,000-row column: a Contains filter over a
// column of short texts through the filter service, and a sort by one numeric
// key through the sort service (read, order and write as one undoable
// command). Reading the column once is the baseline the two compare with.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/api/services/sort_service.h"

namespace {

using spreadsheet::api::services::FilterService;
using spreadsheet::api::services::HistoryService;
using spreadsheet::api::services::SortService;
using spreadsheet::core::services::FilterCriteria;
using spreadsheet::core::services::FilterType;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::SparseStorage;

constexpr int32_t kRows = 1'000'000;

// Column A: random numbers; column B: texts such as "item-123456".
std::shared_ptr<Sheet> makeSheet() {
    auto sheet = std::make_shared<Sheet>("Big");
    sheet->setAutoIndexing(false);  // filled as an import fills it; the sort runs with indexing on
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> number(-1e6, 1e6);
    constexpr int32_t kChunk = 10'000;
    std::vector<CellValue> values(size_t(kChunk) * 2);
    std::vector<SparseStorage::RowValues> rows(kChunk);
    for (int32_t first = 0; first < kRows; first += kChunk) {
        for (int32_t r = 0; r < kChunk; ++r) {
            values[size_t(r) * 2] = CellValue::fromNumberFormatted(number(random));
            values[size_t(r) * 2 + 1] = CellValue::fromText("item-" + std::to_string(random() % 1'000'000));
            rows[r] = {first + r, &values[size_t(r) * 2], 2};
        }
        sheet->setRowValues(0, rows);
    }
    sheet->setAutoIndexing(true);
    return sheet;
}

const CellRange kColumnA(CellAddress(0, 0), CellAddress(kRows - 1, 0));
const CellRange kColumnB(CellAddress(0, 1), CellAddress(kRows - 1, 1));

void BM_ReadColumn(benchmark::State& state) {
    auto sheet = makeSheet();
    auto* cells = sheet->getDataSource();
    for (auto _ : state) {
        size_t texts = 0;
        for (int32_t row = 0; row < kRows; ++row) texts += cells->getCellValue(CellAddress(row, 1)).isText();
        benchmark::DoNotOptimize(texts);
    }
}

void BM_FilterContains(benchmark::State& state) {
    auto sheet = makeSheet();
    FilterService service(nullptr);
    service.initialize();
    service.setActiveSheet(sheet);
    service.setAutoFilter(kColumnB);
    FilterCriteria contains{FilterType::Contains, {CellValue::fromText("ITEM-42")}, {}, true};
    for (auto _ : state) {
        service.clearAllFilters();
        if (!service.setColumnFilter(1, contains).isOk()) state.SkipWithError("filter failed");
    }
    state.counters["visible"] = static_cast<double>(kRows - service.getHiddenRows().size());
}

void BM_SortNumericKey(benchmark::State& state) {
    auto sheet = makeSheet();
    auto history = std::make_shared<HistoryService>(100);
    history->initialize();
    SortService service(history);
    service.initialize();
    service.setActiveSheet(sheet);
    for (auto _ : state) {
        if (!service.sortByColumn(kColumnA, 0, 0).isOk()) state.SkipWithError("sort failed");
        state.PauseTiming();
        history->undo();  // the next round sorts the shuffled column again
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_ReadColumn)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilterContains)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortNumericKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
