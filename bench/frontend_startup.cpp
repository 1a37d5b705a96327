// Start-up of the whole front end in-process on the headless backend:
//  - from the start of the entry to the end of the main window's first paint
//    with the empty "Sheet1" (target 300 ms, aim 150 ms);
//  - the longest single UI-thread dispatch from then until the queue is idle
//    (target 16 ms).
// No file is named on the command line.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/headless.h"
#include "platform/windows.h"
#include "shell/app_entry.h"
#include "shell/main_window.h"
#include "shell/main_window_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_StartToFirstPaint(benchmark::State& state) {
    double worstStart = 0, worstDispatch = 0, sumStart = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Headless_Reset();
        char commandLine[] = "";
        state.ResumeTiming();
        const Clock::time_point begin = Clock::now();
        // Creation shows the window and paints it before returning.
        if (App_Start(nullptr, commandLine, SW_SHOW, AppStartOptions{false}) != 0) {
            state.SkipWithError("start-up failed");
            break;
        }
        const double startMs = Ms(Clock::now() - begin);
        // Then every message already waiting, one dispatch at a time.
        MSG msg{};
        double longest = 0;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) break;
            const Clock::time_point t = Clock::now();
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            longest = std::max(longest, Ms(Clock::now() - t));
        }
        state.PauseTiming();
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        App_Shutdown(App_RunMessageLoop());
        state.ResumeTiming();
        sumStart += startMs;
        worstStart = std::max(worstStart, startMs);
        worstDispatch = std::max(worstDispatch, longest);
        ++runs;
    }
    if (runs) {
        state.counters["start_to_paint_mean_ms"] = sumStart / runs;
        state.counters["start_to_paint_max_ms"] = worstStart;
        state.counters["longest_dispatch_ms"] = worstDispatch;
    }
}
BENCHMARK(BM_StartToFirstPaint)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("TAMBORIX_PLATFORM", "headless", 0);
    setenv("TAMBORIX_UPDATE_SERVER", "off", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
