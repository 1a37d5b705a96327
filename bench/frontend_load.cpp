// A file load into a table control, headless: the 1,000,000-row, 5-column
// file of the CSV-import benchmark loaded by a table control in a plain
// top-level window, with a message loop that times every dispatch. The
// headless clock follows the wall clock so that the timers run as they would.
//
// Prints the times (from the start of the load) of the data reaching the grid,
// the first paint showing rows, the load's slot ending ("All indexing
// complete!" handled) and the timers stopping, the longest dispatch and the
// peak resident memory. Targets: no dispatch above 16 ms; first rows painted
// within 50 ms of the data arriving; the time to the end of indexing within 5%
// of bench_c_api_load's figure for flags 1 (run it in the same session).
//
// Usage: bench_frontend_load [ROWS]   (default 1,000,000)

#include <cairo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/headless.h"
#include "platform/messages.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"
#include "support/generated_csv.h"
#include "support/process_stats.h"
#include "support/window_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

double g_loadCompleteMs = -1;
Clock::time_point g_start;

double sinceStart() { return std::chrono::duration<double, std::milli>(Clock::now() - g_start).count(); }

LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TABLE_LOAD_COMPLETE && g_loadCompleteMs < 0 && g_start != Clock::time_point{})
        g_loadCompleteMs = sinceStart();
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Dark pixels in the first data rows: the loaded texts are on screen.
bool rowsPainted(HWND host) {
    cairo_surface_t* picture = Headless_Capture(host);
    cairo_surface_flush(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    int dark = 0;
    for (int y = 30; y < 80; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
        for (int x = 70; x < 400; ++x) {
            const uint32_t v = row[x];
            if (((v >> 16) & 0xFF) < 120 && ((v >> 8) & 0xFF) < 120 && (v & 0xFF) < 120) ++dark;
        }
    }
    cairo_surface_destroy(picture);
    return dark > 50;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("TAMBORIX_PLATFORM", "headless", 0);
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const auto path = std::filesystem::temp_directory_path() /
                      ("tamborix_bench_frontend_load_" + std::to_string(::getpid()) + ".csv");
    tamborix::bench::writeGeneratedCsv(path, rows > 0 ? rows : 1000000, 1000, 100000);
    std::printf("== %ld rows, %.1f MB\n", rows, static_cast<double>(std::filesystem::file_size(path)) / 1e6);

    Headless_Reset();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = u"BenchLoadHost";
    RegisterClassExW(&wc);
    if (!TableControl_RegisterClass(nullptr)) return 1;
    HWND host = CreateWindowExW(0, u"BenchLoadHost", u"load", WS_POPUP | WS_VISIBLE, 0, 0, 1200, 800, nullptr, nullptr,
                                nullptr, nullptr);
    g_mainWindowHwnd = host;
    TableControl* tc = TableControl_Create(host, 0, 0, 1200, 800);
    if (!tc) return 1;
    Headless_PumpMessages();

    const std::u16string widePath = platform::ToUtf16(path.string());
    tamborix::bench::HeadlessClockFollower clock;
    g_start = Clock::now();
    if (!TableControl_LoadFileAsync(tc, widePath.c_str())) return 1;
    const double startCallMs = sinceStart();

    double longest = 0, longestAt = 0;
    UINT longestMessage = 0;
    double dataMs = -1, paintedMs = -1, slotEndMs = -1, idleMs = -1;
    long dispatches = 0;
    while (sinceStart() < 600000) {
        clock.advance();
        MSG msg;
        bool any = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            any = true;
            const auto before = Clock::now();
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            const double took = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
            ++dispatches;
            if (took > longest) {
                longest = took;
                longestAt = sinceStart();
                longestMessage = msg.message;
            }
        }
        if (dataMs < 0 && tc->loadedData) dataMs = sinceStart();
        if (dataMs >= 0 && paintedMs < 0 && any && rowsPainted(host)) paintedMs = sinceStart();
        if (slotEndMs < 0 && tc->loadedData && tc->operationCount == 0) slotEndMs = sinceStart();
        if (slotEndMs >= 0 && paintedMs >= 0 && tc->pollingTimerId == 0 && tc->queueTimerId == 0) {
            idleMs = sinceStart();
            break;
        }
        if (!any) usleep(1000);
    }
    std::printf("RESULT start call %.1f ms; data in grid %.1f ms; first rows painted %.1f ms (+%.1f ms); "
                "load complete message %.1f ms; slot ended %.1f ms; timers stopped %.1f ms\n",
                startCallMs, dataMs, paintedMs, paintedMs - dataMs, g_loadCompleteMs, slotEndMs, idleMs);
    std::printf("RESULT dispatches %ld; longest dispatch %.1f ms (message 0x%04X at %.0f ms; target 16 ms); "
                "peak %.0f MiB\n",
                dispatches, longest, longestMessage, longestAt, tamborix::bench::processMemoryMiB("VmHWM:"));
    TableControl_Destroy(tc);
    Headless_Reset();
    std::filesystem::remove(path);
    return idleMs >= 0 ? 0 : 1;
}
