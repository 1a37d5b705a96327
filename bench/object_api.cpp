// Delivery cost of the two event buses and the batch flush of the events
// interface: one cell change emitted outside a batch to 20 subscriptions of
// which 5 match, one event published to 20 listeners, and a flush of 100,000
// held-back range changes of one scope, once none overlapping and once all
// overlapping the first (which merges them into one event).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "spreadsheet/api/events_api.h"
#include "spreadsheet/core/events.h"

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

}  // namespace

BENCHMARK_MAIN();
