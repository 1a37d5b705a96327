// A full grid repaint on an image surface: 1750 x 900 DIPs, 60 rows x 30
// columns of short mixed cell texts in one format, each clipped to its cell,
// plus grid lines. Target: at most 8 ms per repaint.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/d2d.h"
#include "platform/dwrite.h"

namespace {

constexpr int kRows = 60;
constexpr int kColumns = 30;
constexpr float kWidth = 1750.0f;
constexpr float kHeight = 900.0f;

std::u16string Ascii(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

// Short texts of the kinds a table holds: numbers, words, dates, codes.
std::u16string CellText(int row, int column) {
    char buf[32];
    switch ((row * 7 + column) % 6) {
        case 0: std::snprintf(buf, sizeof buf, "%d", row * 1000 + column * 37); break;
        case 1: std::snprintf(buf, sizeof buf, "%.2f", row * 3.14159 + column); break;
        case 2: std::snprintf(buf, sizeof buf, "Item %c%d", 'A' + column % 26, row); break;
        case 3: std::snprintf(buf, sizeof buf, "2024-%02d-%02d", 1 + row % 12, 1 + column % 28); break;
        case 4: return u"K\u00f6ln-" + Ascii(std::to_string(row).c_str());
        default: std::snprintf(buf, sizeof buf, "%s", column % 2 ? "true" : "a longer text that overflows"); break;
    }
    return Ascii(buf);
}

struct Grid {
    cairo_surface_t* surface = nullptr;
    ID2D1RenderTarget* target = nullptr;
    ID2D1SolidColorBrush* lineBrush = nullptr;
    ID2D1SolidColorBrush* textBrush = nullptr;
    IDWriteFactory* factory = nullptr;
    IDWriteTextFormat* format = nullptr;
    std::vector<std::u16string> texts;

    explicit Grid(float dpi) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth * dpi / 96),
                                             static_cast<int>(kHeight * dpi / 96));
        PlatformD2D_CreateSurfaceRenderTarget(surface, dpi, &target);
        target->CreateSolidColorBrush(D2D1::ColorF(0.85f, 0.85f, 0.85f), &lineBrush);
        target->CreateSolidColorBrush(D2D1::ColorF(0.1f, 0.1f, 0.1f), &textBrush);
        IUnknown* f = nullptr;
        DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, &f);
        factory = static_cast<IDWriteFactory*>(f);
        factory->CreateTextFormat(u"PT Mono", nullptr, DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                  DWRITE_FONT_STRETCH_NORMAL, 11.0f, u"en-us", &format);
        format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
        format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    }
    ~Grid() {
        format->Release();
        factory->Release();
        textBrush->Release();
        lineBrush->Release();
        target->Release();
        cairo_surface_destroy(surface);
    }

    // One frame; firstRow shifts the texts as scrolling would.
    void Paint(int firstRow) {
        const float cellWidth = kWidth / kColumns;
        const float cellHeight = kHeight / kRows;
        target->BeginDraw();
        target->SetTransform(D2D1::Matrix3x2F::Identity());
        target->Clear(D2D1::ColorF(1, 1, 1));
        target->PushAxisAlignedClip(D2D1::RectF(0, 0, kWidth, kHeight), D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
        for (int r = 0; r < kRows; ++r) {
            float top = r * cellHeight;
            for (int c = 0; c < kColumns; ++c) {
                float left = c * cellWidth;
                D2D1_RECT_F cell = D2D1::RectF(left, top, left + cellWidth, top + cellHeight);
                target->DrawLine(D2D1::Point2F(cell.right - 0.5f, cell.top), D2D1::Point2F(cell.right - 0.5f, cell.bottom),
                                 lineBrush, 1.0f);
                target->DrawLine(D2D1::Point2F(cell.left, cell.bottom - 0.5f),
                                 D2D1::Point2F(cell.right, cell.bottom - 0.5f), lineBrush, 1.0f);
                const std::u16string text = CellText(firstRow + r, c);
                target->DrawText(text.data(), static_cast<UINT32>(text.size()), format,
                                 D2D1::RectF(cell.left + 4, cell.top + 4, cell.right - 4, cell.bottom - 4),
                                 textBrush, D2D1_DRAW_TEXT_OPTIONS_CLIP, DWRITE_MEASURING_MODE_NATURAL);
            }
        }
        target->PopAxisAlignedClip();
        target->EndDraw();
    }
};

// The same view repainted (hover, caret blink, selection changes).
void BM_GridRepaint(benchmark::State& state) {
    Grid grid(static_cast<float>(state.range(0)));
    grid.Paint(0);
    for (auto _ : state) grid.Paint(0);
    state.SetLabel("dpi " + std::to_string(state.range(0)));
}
BENCHMARK(BM_GridRepaint)->Arg(96)->Arg(144)->Unit(benchmark::kMillisecond);

// Scrolling one row per frame: one new row of texts is laid out each frame.
void BM_GridScroll(benchmark::State& state) {
    Grid grid(96.0f);
    int firstRow = 0;
    grid.Paint(firstRow);
    for (auto _ : state) grid.Paint(++firstRow);
}
BENCHMARK(BM_GridScroll)->Unit(benchmark::kMillisecond);

// A jump to an unseen part of the table: every text is laid out anew.
void BM_GridJump(benchmark::State& state) {
    Grid grid(96.0f);
    int firstRow = 0;
    for (auto _ : state) {
        firstRow += kRows;
        grid.Paint(firstRow);
    }
}
BENCHMARK(BM_GridJump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
