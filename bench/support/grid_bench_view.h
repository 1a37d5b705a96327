#pragma once
// The grid benchmarks' shared tables and view: a 1,000,000-row x 20-column
// table loaded once through the C interface, a 30,000,000-row table that the
// engine keeps in disk pages, and a grid painted on a 1920 x 1080 DIP image
// surface (headless backend).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "grid/grid.h"
#include "grid/grid_paint.h"
#include "grid/grid_rows.h"
#include "grid/viewport_cache.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/headless.h"

namespace grid_bench {

constexpr int kRows = 1000000;
constexpr int kColumns = 20;
constexpr int kPagedRows = 30000000;  // data rows under a header line
constexpr int kPagedColumns = 3;
constexpr float kWidth = 1920.0f;
constexpr float kHeight = 1080.0f;

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A benchmark program's main on the headless backend.
inline int RunHeadlessBenchmarks(int argc, char** argv) {
    setenv("TAMBORIX_PLATFORM", "headless", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// One shared engine handle with the table (loading it takes seconds).
inline SpreadsheetClient* Table() {
    static SpreadsheetClient* client = [] {
        SpreadsheetWrapper_GlobalInit();
        SpreadsheetClient* c = SpreadsheetWrapper_Create();
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tamborix_grid_bench_" + std::to_string(::getpid()) + ".csv");
        {
            std::ofstream out(path);
            std::string line;
            for (int r = 0; r < kRows; ++r) {
                line.clear();
                for (int col = 0; col < kColumns; ++col) {
                    if (col) line += ',';
                    line += (col % 4 == 0) ? "item" + std::to_string(r % 9973) : std::to_string((r * 7 + col) % 100000);
                }
                line += '\n';
                out << line;
            }
        }
        if (ss_load_csv(c->handle, path.string().c_str()) != 0) std::fprintf(stderr, "load failed\n");
        std::filesystem::remove(path);
        c->hasData = 1;
        return c;
    }();
    return client;
}

// One shared engine handle with a 30,000,000-row table of about 1 GB
// ("id,label,amount"), written at start and loaded into disk pages; null when
// the load failed or the table is not paged.
inline SpreadsheetClient* PagedTable() {
    static SpreadsheetClient* client = []() -> SpreadsheetClient* {
        SpreadsheetWrapper_GlobalInit();
        SpreadsheetClient* c = SpreadsheetWrapper_Create();
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("tamborix_grid_bench_paged_" + std::to_string(::getpid()) + ".csv");
        {
            std::FILE* out = std::fopen(path.c_str(), "wb");
            if (!out) return nullptr;
            std::vector<char> buffer(1 << 20);
            size_t used = 0;
            auto put = [&](std::string_view text) {
                if (used + text.size() > buffer.size()) {
                    std::fwrite(buffer.data(), 1, used, out);
                    used = 0;
                }
                std::copy(text.begin(), text.end(), buffer.data() + used);
                used += text.size();
            };
            auto number = [&](long value) {
                char digits[24];
                auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
                put(std::string_view(digits, static_cast<size_t>(end - digits)));
            };
            put("id,label,amount\n");
            for (long row = 1; row <= kPagedRows; ++row) {
                number(row);
                put(",label-");
                number(row);
                put(",");
                number((row * 37) % 100000);
                put("\n");
            }
            std::fwrite(buffer.data(), 1, used, out);
            std::fclose(out);
        }
        const bool loaded = ss_load_csv(c->handle, path.string().c_str()) == 0;
        std::filesystem::remove(path);
        if (!loaded || ss_get_storage_mode(c->handle) != 1) {
            std::fprintf(stderr, "the paged table did not load into pages\n");
            return nullptr;
        }
        c->hasData = 1;
        return c;
    }();
    return client;
}

struct View {
    cairo_surface_t* surface = nullptr;
    ID2D1RenderTarget* target = nullptr;
    IDWriteFactory* factory = nullptr;
    ExcelGrid* grid = nullptr;

    // A view of the shared table, or of another client's table of the given
    // columns (the client is not destroyed here).
    explicit View(float dpi, SpreadsheetClient* client = nullptr, int columns = kColumns) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth * dpi / 96),
                                             static_cast<int>(kHeight * dpi / 96));
        PlatformD2D_CreateSurfaceRenderTarget(surface, dpi, &target);
        IUnknown* f = nullptr;
        DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, &f);
        factory = static_cast<IDWriteFactory*>(f);
        if (!client) client = Table();
        grid = CreateGrid(columns, GetRowCount(client));
        InitGridMetrics(grid, dpi / 96.0f);
        InitGridResources(grid, target, factory);
        grid->spreadsheet = client;
        Debouncing_UpdateMode(grid);
    }
    ~View() {
        grid->spreadsheet = nullptr;  // shared: not destroyed here
        Grid_ReleaseDeviceResources(grid);
        DestroyGrid(grid);
        factory->Release();
        target->Release();
        cairo_surface_destroy(surface);
    }
    void Paint() {
        target->BeginDraw();
        target->SetTransform(D2D1::Matrix3x2F::Identity());
        target->Clear(D2D1::ColorF(1, 1, 1));
        DrawGrid(target, grid, kWidth, kHeight);
        target->EndDraw();
    }
    void Warm() {
        GridContentRect content = Grid_GetContentRect(grid, kWidth, kHeight);
        grid->lastUpdateTick = 0;
        UpdateViewportCache(grid, content.width, content.height);
        Paint();
    }
};

}  // namespace grid_bench
