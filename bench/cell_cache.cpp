// Reading the visible rectangle of a large sheet through the data service:
// a 60 x 30 viewport of a 1,000,000-row sheet, with the cell value cache warm,
// while scrolling, and without a cache, in one run so the figures compare as
// ratios. The hit ratio counts the cells the cache answered without reading
// the sheet. Then single cold reads of 4,000 and 16,000 cells, per cell.
// The cache's log lines go to /dev/null while the loops run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "spreadsheet/api/services/data_service.h"

namespace {

using spreadsheet::api::services::DataService;
using spreadsheet::api::services::HistoryService;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::services::performance::CacheEngine;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::SparseStorage;

constexpr int32_t kRows = 1'000'000;
constexpr int32_t kColumns = 10;
constexpr int32_t kViewRows = 60;
constexpr int32_t kViewColumns = 30;

// A sheet of 1,000,000 rows x 10 columns: numbers in the even columns,
// short texts in the odd ones.
std::shared_ptr<Sheet> bigSheet() {
    static std::shared_ptr<Sheet> sheet = [] {
        auto made = std::make_shared<Sheet>("Big");
        constexpr int32_t kChunk = 10'000;
        std::vector<CellValue> values(size_t(kChunk) * kColumns);
        std::vector<SparseStorage::RowValues> rows(kChunk);
        for (int32_t first = 0; first < kRows; first += kChunk) {
            for (int32_t r = 0; r < kChunk; ++r) {
                for (int32_t c = 0; c < kColumns; ++c) {
                    int32_t row = first + r;
                    values[size_t(r) * kColumns + c] =
                        c % 2 ? CellValue::fromText("t" + std::to_string(row % 977)) : CellValue::fromInteger(row + c);
                }
                rows[r] = {first + r, &values[size_t(r) * kColumns], size_t(kColumns)};
            }
            made->setRowValues(0, rows);
        }
        return made;
    }();
    return sheet;
}

// The sheet as the cache reads it, counting the reads.
class CountingSheet : public spreadsheet::storage::SheetDataSourceAdapter {
public:
    explicit CountingSheet(Sheet* sheet) : SheetDataSourceAdapter(sheet) {}
    CellValue getCellValue(const CellAddress& address) override {
        ++reads;
        return SheetDataSourceAdapter::getCellValue(address);
    }
    uint64_t reads = 0;
};

// Standard output to /dev/null for its lifetime.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }

private:
    int saved;
};

CellRange viewport(int32_t top) {
    return CellRange(CellAddress(top, 0), CellAddress(top + kViewRows - 1, kViewColumns - 1));
}

// Reads viewports through a data service; `step` rows of scrolling between reads.
void readViewports(benchmark::State& state, bool cached, int32_t step) {
    auto sheet = bigSheet();
    CountingSheet counting(sheet.get());
    auto cache = std::make_shared<CacheEngine>(&counting, 10'000);
    DataService service(std::make_shared<HistoryService>(100));
    service.initialize();
    service.setActiveSheet(sheet);
    if (cached) service.setCellCache(cache);

    int32_t top = kRows / 2;
    uint64_t cells = 0;
    {
        QuietStdout quiet;
        service.getRangeValues(viewport(top));  // warm the cache
        counting.reads = 0;
        for (auto _ : state) {
            auto values = service.getRangeValues(viewport(top));
            benchmark::DoNotOptimize(values);
            cells += uint64_t(kViewRows) * kViewColumns;
            top += step;
            if (top + kViewRows >= kRows) top = kRows / 2;
        }
    }
    if (cached) state.counters["hit_ratio"] = cells ? 1.0 - double(counting.reads) / double(cells) : 0.0;
    state.counters["cells"] = double(kViewRows) * kViewColumns;
}

// One read of a 4,000- or 16,000-cell rectangle (rows x 10 columns) through a
// cold 10,000-entry cache: the larger read is past 1.5 x the capacity, so it
// evicts within the read. Time per cell compares the two as a ratio.
void BM_ColdRangeRead(benchmark::State& state) {
    // A sheet of its own, 20,000 rows x 10 columns, like the big one.
    static const std::shared_ptr<Sheet> sheet = [] {
        auto made = std::make_shared<Sheet>("Small");
        for (int32_t r = 0; r < 20'000; ++r)
            for (int32_t c = 0; c < kColumns; ++c)
                made->setCellValue(CellAddress(r, c), c % 2 ? CellValue::fromText("t" + std::to_string(r % 977))
                                                            : CellValue::fromInteger(r + c));
        return made;
    }();
    spreadsheet::storage::SheetDataSourceAdapter source(sheet.get());
    const auto cells = static_cast<uint64_t>(state.range(0));
    const uint64_t rows = cells / kColumns;
    uint64_t top = 0;
    QuietStdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        CacheEngine cache(&source, 10'000);
        state.ResumeTiming();
        auto values = cache.getCellValuesCachedRange(top, 0, top + rows - 1, kColumns - 1);
        benchmark::DoNotOptimize(values);
        top = (top + rows) % (20'000 - rows);
    }
    state.counters["ns_per_cell"] = benchmark::Counter(double(cells) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ViewportWarmCache(benchmark::State& state) { readViewports(state, true, 0); }
void BM_ViewportScrollingCache(benchmark::State& state) { readViewports(state, true, 3); }
void BM_ViewportWithoutCache(benchmark::State& state) { readViewports(state, false, 0); }

}  // namespace

BENCHMARK(BM_ViewportWarmCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewportScrollingCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewportWithoutCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdRangeRead)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
