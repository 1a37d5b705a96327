// Queries over a 1,000,000-row sheet: two selective sorts, a large sort with
// a limit and a join against 1,000 cities, each with the time of its stages.
// Two plain loops do comparable work by hand: testing column B cell by cell,
// and probing a hash map of city names once per data row.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/dsl/dsl_interpreter.h"
#include "spreadsheet/storage/sheet.h"
#include "support/process_stats.h"

namespace {

using spreadsheet::api::Spreadsheet;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::dsl::DSLInterpreter;
using spreadsheet::storage::SparseStorage;

constexpr int32_t kRows = 1'000'000;
constexpr int32_t kCities = 1'000;

std::string cityName(int32_t i) { return i == 0 ? "New York" : "City " + std::to_string(i) + (i % 7 ? "" : " Town"); }

// "Data": A row number, B 0..999,999 (a permutation), C a city, D a price,
// E digits as text, F a boolean. "Cities": A name, B region.
Spreadsheet& workbook() {
    static Spreadsheet* book = [] {
        auto* created = new Spreadsheet();
        auto data = created->createSheet("Data").value();
        data->setAutoIndexing(false);
        constexpr int32_t kChunk = 10'000;
        constexpr size_t kColumns = 6;
        std::vector<CellValue> values(kChunk * kColumns);
        std::vector<SparseStorage::RowValues> rows(kChunk);
        for (int32_t first = 0; first < kRows; first += kChunk) {
            for (int32_t r = 0; r < kChunk; ++r) {
                int32_t row = first + r;
                CellValue* v = &values[size_t(r) * kColumns];
                v[0] = CellValue::fromNumberFormatted(row);
                v[1] = CellValue::fromNumberFormatted(static_cast<double>((int64_t(row) * 7919) % kRows));
                v[2] = CellValue::fromText(cityName(row % kCities));
                v[3] = CellValue::fromNumberFormatted((row % 10'000) / 100.0);
                v[4] = CellValue::fromText(std::to_string(row * 3));
                v[5] = CellValue::fromBoolean(row % 2 == 0);
                rows[r] = {row, v, kColumns};
            }
            data->setRowValues(0, rows);
        }
        auto cities = created->createSheet("Cities").value();
        for (int32_t i = 0; i < kCities; ++i) {
            cities->setCellValue(CellAddress(i, 0), CellValue::fromText(cityName(i)));
            cities->setCellValue(CellAddress(i, 1), CellValue::fromText("Region " + std::to_string(i % 10)));
        }
        return created;
    }();
    return *book;
}

void report(benchmark::State& state, const DSLInterpreter& interpreter, double baseMiB) {
    const auto& t = interpreter.lastStageTimes();
    state.counters["parse_ms"] = t.parse;
    state.counters["load_filter_ms"] = t.load;
    state.counters["join_sort_ms"] = t.combine;
    state.counters["write_ms"] = t.write;
    state.counters["peak_added_MiB"] = tamborix::bench::processMemoryMiB("VmHWM:") - baseMiB;
}

void runQuery(benchmark::State& state, const std::string& query) {
    Spreadsheet& book = workbook();
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from the current size
    double base = tamborix::bench::processMemoryMiB("VmRSS:");
    DSLInterpreter interpreter(book);
    for (auto _ : state) {
        state.PauseTiming();
        book.deleteSheet(book.getSheetIndex("Out").isOk() ? book.getSheetIndex("Out").value() : 999999);
        state.ResumeTiming();
        interpreter.run(query);
    }
    report(state, interpreter, base);
}

void BM_SortSelectiveNumber(benchmark::State& state) {
    runQuery(state, "sort [\n s: Data.B >= 990000\n to: Out.A1\n]");
}
void BM_SortSelectiveText(benchmark::State& state) {
    runQuery(state, "sort [\n s: Data.C = \"New York\"\n to: Out.A1\n]");
}
void BM_SortHalfWithLimit(benchmark::State& state) {
    runQuery(state, "sort [\n s: Data.B >= 500000\n sort: s.D desc\n limit: 100000\n to: Out.A1\n]");
}
void BM_JoinCities(benchmark::State& state) {
    runQuery(state, "join [\n d: Data.C\n c: Cities.A\n on: d.C = c.A\n limit: 100000\n to: Out.A1\n]");
}

// By hand: test column B cell by cell.
void BM_LoopFilterColumnB(benchmark::State& state) {
    auto sheet = workbook().getSheetByName("Data").value();
    for (auto _ : state) {
        std::vector<int32_t> kept;
        for (int32_t row = 0; row < kRows; ++row) {
            CellValue value = sheet->getCellValue(CellAddress(row, 1));
            if (value.isNumber() && value.asNumber() >= 990000) kept.push_back(row);
        }
        benchmark::DoNotOptimize(kept.data());
    }
}

// By hand: probe a hash map of city names per data row.
void BM_LoopProbeCities(benchmark::State& state) {
    Spreadsheet& book = workbook();
    auto data = book.getSheetByName("Data").value();
    auto cities = book.getSheetByName("Cities").value();
    for (auto _ : state) {
        std::unordered_set<std::string> names;
        for (int32_t i = 0; i < kCities; ++i) names.insert(cities->getCellValue(CellAddress(i, 0)).asText());
        size_t matched = 0;
        for (int32_t row = 0; row < kRows; ++row)
            matched += names.count(std::string(data->getCellValue(CellAddress(row, 2)).textView()));
        benchmark::DoNotOptimize(matched);
    }
}

}  // namespace

BENCHMARK(BM_LoopFilterColumnB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoopProbeCities)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortSelectiveNumber)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortSelectiveText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortHalfWithLimit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JoinCities)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
