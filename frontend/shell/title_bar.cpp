// The title band: geometry, colours and painting.

#include "shell/title_bar.h"

#include <algorithm>
#include <string>

#include "shell/graphics_utils.h"

namespace {

// The window text is read whole: a title holds at most 511 units.
constexpr int kWindowTextCapacity = 512;
// Caption buttons lie between y 1 and 28 (DIPs), spaced one button width and 1 apart.
constexpr float kButtonTop = 1.0f;
constexpr float kButtonBottom = 28.0f;
constexpr float kCloseOffset = kCaptionButtonWidthDips + 1.0f;  // Wd − 31.6

D2D1_COLOR_F Rgb(float r, float g, float b) { return D2D1::ColorF(r, g, b, 1.0f); }

const D2D1_COLOR_F kGradientLeft = Rgb(0.055f, 0.184f, 0.345f);
// Also the colour the target is cleared with, so when the gradient brush cannot be made the band
// is still filled with its right-hand shade.
const D2D1_COLOR_F kGradientRight = Rgb(0.043f, 0.141f, 0.267f);
const D2D1_COLOR_F kTitleText = Rgb(0.976f, 0.980f, 0.984f);
const D2D1_COLOR_F kNoticeText = Rgb(1.0f, 0.55f, 0.55f);
const D2D1_COLOR_F kButtonRest = Rgb(0.898f, 0.906f, 0.922f);
const D2D1_COLOR_F kButtonPressed = Rgb(0.612f, 0.639f, 0.686f);
const D2D1_COLOR_F kCloseHover = Rgb(0.988f, 0.647f, 0.647f);
const D2D1_COLOR_F kMaximizeHover = Rgb(0.655f, 0.953f, 0.816f);
const D2D1_COLOR_F kMinimizeHover = Rgb(0.996f, 0.941f, 0.541f);
const D2D1_COLOR_F kGlyph = Rgb(0.067f, 0.094f, 0.153f);
const D2D1_COLOR_F kBottomLine = Rgb(0.008f, 0.024f, 0.090f);
const D2D1_COLOR_F kMarkOutline = Rgb(0.0f, 0.0f, 0.0f);

// The mark's squares, row by row (3, 5 and 7 of them).
const D2D1_COLOR_F kMarkRow1[] = {Rgb(0.698f, 0.275f, 0.275f), Rgb(0.604f, 0.227f, 0.227f),
                                  Rgb(0.498f, 0.176f, 0.176f)};
const D2D1_COLOR_F kMarkRow2[] = {Rgb(0.925f, 0.486f, 0.486f), Rgb(0.871f, 0.400f, 0.400f),
                                  Rgb(0.804f, 0.329f, 0.329f), Rgb(0.718f, 0.275f, 0.275f),
                                  Rgb(0.659f, 0.239f, 0.239f)};
const D2D1_COLOR_F kMarkRow3[] = {Rgb(1.0f, 0.922f, 0.922f),   Rgb(1.0f, 0.824f, 0.824f),
                                  Rgb(0.984f, 0.729f, 0.729f), Rgb(0.969f, 0.635f, 0.635f),
                                  Rgb(0.941f, 0.541f, 0.541f), Rgb(0.925f, 0.486f, 0.486f),
                                  Rgb(0.871f, 0.400f, 0.400f)};

// A "Segoe UI" format for the band, or null when it cannot be made.
IDWriteTextFormat* BandFormat(IDWriteFactory* factory, FLOAT size, DWRITE_FONT_WEIGHT weight,
                              DWRITE_TEXT_ALIGNMENT alignment) {
    IDWriteTextFormat* format = nullptr;
    if (FAILED(DWrite_CreateTextFormat(factory, u"Segoe UI", nullptr, weight, DWRITE_FONT_STYLE_NORMAL,
                                       DWRITE_FONT_STRETCH_NORMAL, size, u"", &format)))
        return nullptr;
    DWrite_SetTextAlignment(format, alignment);
    DWrite_SetParagraphAlignment(format, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    return format;
}

// Draws text in its own format and colour; a format that cannot be made skips the text.
void DrawBandText(ID2D1RenderTarget* target, IDWriteFactory* factory, ID2D1SolidColorBrush* brush,
                  const std::u16string& text, FLOAT size, DWRITE_FONT_WEIGHT weight, DWRITE_TEXT_ALIGNMENT alignment,
                  const D2D1_RECT_F& rect, const D2D1_COLOR_F& colour) {
    if (text.empty() || !brush) return;
    IDWriteTextFormat* format = BandFormat(factory, size, weight, alignment);
    if (!format) return;
    // One brush serves the texts, the mark, the buttons and the bottom line, so its user sets the
    // colour first and leaves it changed.
    brush->SetColor(colour);
    target->DrawText(text.c_str(), static_cast<UINT32>(text.size()), format, rect, brush);
    format->Release();
}

// A press wins over hover, as both flags can be set at once; only the hover colour differs from
// button to button.
const D2D1_COLOR_F& ButtonColour(int pressed, int hovered, const D2D1_COLOR_F& hover) {
    if (pressed) return kButtonPressed;
    if (hovered) return hover;
    return kButtonRest;
}

// The background gradient over the band; skipped when its brush cannot be made.
void FillGradient(ID2D1RenderTarget* target, float wd, float hd) {
    D2D1_GRADIENT_STOP stops[2] = {{0.0f, kGradientLeft}, {1.0f, kGradientRight}};
    ID2D1GradientStopCollection* collection = nullptr;
    if (FAILED(target->CreateGradientStopCollection(stops, 2, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP, &collection)))
        return;
    ID2D1LinearGradientBrush* gradient = nullptr;
    if (SUCCEEDED(target->CreateLinearGradientBrush(
            D2D1::LinearGradientBrushProperties(D2D1::Point2F(0, 0), D2D1::Point2F(wd, 0)), collection, &gradient))) {
        target->FillRectangle(D2D1::RectF(0, 0, wd, hd), gradient);
        gradient->Release();
    }
    // The gradient brush holds its own reference to the stops, so this one is given up whether or
    // not the brush was made.
    collection->Release();
}

void DrawMark(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, float wd, float hd) {
    const D2D1_COLOR_F* rows[3] = {kMarkRow1, kMarkRow2, kMarkRow3};
    // The pointers in rows carry no length, so these counts must match the kMarkRow arrays; a
    // larger count would read past an array's end.
    const int counts[3] = {3, 5, 7};
    float d = (hd - 8.0f) / 3.0f;
    float p = d + 2.0f;
    float right = wd - 101.8f;
    for (int i = 0; i < 3; ++i) {
        int n = counts[i];
        for (int j = 0; j < n; ++j) {
            // A row of n squares is n · p − 2 wide, as no gap follows the last one. At hd 28 the
            // rows are 24, 41.3 and 58.7 wide; they share the right edge and step out to the left.
            float left = right - (n * p - 2.0f) + j * p;
            float top = 2.0f + i * p;
            D2D1_RECT_F square = D2D1::RectF(left, top, left + d, top + d);
            brush->SetColor(rows[i][j]);
            target->FillRectangle(square, brush);
            brush->SetColor(kMarkOutline);
            target->DrawRectangle(square, brush, 1.0f);
        }
    }
}

// Works from right to left and carries left from one button to the next, so the order of the
// blocks matters: the left edges fall at wd − 31.6, wd − 63.2 and wd − 94.8. The brush must not be
// null.
void DrawCaptionButtons(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, const TitleBar* bar, float wd) {
    // Close.
    float left = wd - kCloseOffset;
    float cx = left + kCaptionButtonWidthDips / 2.0f;
    brush->SetColor(ButtonColour(bar->closePressed, bar->closeHovered, kCloseHover));
    target->FillRectangle(D2D1::RectF(left, kButtonTop, left + kCaptionButtonWidthDips, kButtonBottom), brush);
    brush->SetColor(kGlyph);
    target->DrawLine(D2D1::Point2F(cx - 5, 9.5f), D2D1::Point2F(cx + 5, 19.5f), brush, 2.0f);
    target->DrawLine(D2D1::Point2F(cx + 5, 9.5f), D2D1::Point2F(cx - 5, 19.5f), brush, 2.0f);

    // Maximise or restore.
    left -= kCloseOffset;
    cx = left + kCaptionButtonWidthDips / 2.0f;
    brush->SetColor(ButtonColour(bar->maximizePressed, bar->maximizeHovered, kMaximizeHover));
    target->FillRectangle(D2D1::RectF(left, kButtonTop, left + kCaptionButtonWidthDips, kButtonBottom), brush);
    brush->SetColor(kGlyph);
    if (bar->maximized) {
        target->DrawRectangle(D2D1::RectF(cx - 5.5f, 10.5f, cx + 3.5f, 19.5f), brush, 2.0f);
        target->DrawRectangle(D2D1::RectF(cx - 4.0f, 9.0f, cx + 5.0f, 18.0f), brush, 2.0f);
    } else {
        target->DrawRectangle(D2D1::RectF(cx - 5.0f, 9.5f, cx + 5.0f, 19.5f), brush, 2.0f);
    }

    // Minimise.
    left -= kCloseOffset;
    cx = left + kCaptionButtonWidthDips / 2.0f;
    brush->SetColor(ButtonColour(bar->minimizePressed, bar->minimizeHovered, kMinimizeHover));
    target->FillRectangle(D2D1::RectF(left, kButtonTop, left + kCaptionButtonWidthDips, kButtonBottom), brush);
    brush->SetColor(kGlyph);
    target->DrawLine(D2D1::Point2F(cx - 5, 14.5f), D2D1::Point2F(cx + 5, 14.5f), brush, 2.0f);
}

}  // namespace

// Overwrites the whole record, so a render target still held must go through TitleBar_Release
// first or its pointer is lost. Flags, client size, icons and newerVersion start at zero or null
// and are for the caller to fill in afterwards. No target is made here: until
// TitleBar_CreateRenderTarget succeeds, MainWindow_DrawTitleBar returns without painting.
void TitleBar_Init(TitleBar* bar, HWND hwnd, UINT dpi, ID2D1Factory* d2dFactory, IDWriteFactory* dwriteFactory) {
    *bar = TitleBar{};
    bar->hwnd = hwnd;
    bar->scale = static_cast<float>(dpi ? dpi : 96) / 96.0f;
    bar->titleBarHeight = kTitleBarHeightDips;
    bar->titleDirty = 1;
    bar->d2dFactory = d2dFactory;
    bar->dwriteFactory = dwriteFactory;
}

void TitleBar_Release(TitleBar* bar) {
    if (!bar) return;
    SafeRelease(bar->dcRenderTarget);
    // The null pointer makes MainWindow_DrawTitleBar skip painting and keeps a second release from
    // touching the old target.
    bar->dcRenderTarget = nullptr;
}

bool TitleBar_CreateRenderTarget(TitleBar* bar) {
    if (!bar || !bar->d2dFactory) return false;
    // The old target goes first, so after a failed creation the band stays unpainted until a later
    // call succeeds.
    TitleBar_Release(bar);
    FLOAT dpi = bar->scale * 96.0f;
    // The target carries the window's dpi, which lets the drawing code work in DIPs; a DC target
    // needs its pixel format named explicitly.
    D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
        dpi, dpi);
    return SUCCEEDED(bar->d2dFactory->CreateDCRenderTarget(props, &bar->dcRenderTarget));
}

// Rounds down: 28 pixels at scale 1 and 43 at scale 1.5 (from 43.2). Invalidation, the paint test
// and the drawing take the height from here, so they agree on the band's last pixel row. A null
// bar counts as scale 1.
int TitleBar_HeightPixels(const TitleBar* bar) {
    return static_cast<int>(kTitleBarHeightDips * (bar ? bar->scale : 1.0f));
}

void TitleBar_SplitWindowText(const WCHAR* text, WCHAR* fileName, int fileNameCapacity, WCHAR* title,
                              int titleCapacity) {
    std::u16string_view whole(text ? text : u"");
    std::u16string_view file, rest = whole;
    // For "a - b - App" the last separator is at 5, which gives the file "a - b" and the title
    // "App".
    size_t at = whole.rfind(u" - ");
    if (at != std::u16string_view::npos) {
        file = whole.substr(0, at);
        rest = whole.substr(at + 3);
    }
    auto copy = [](std::u16string_view from, WCHAR* to, int capacity) {
        if (!to || capacity <= 0) return;
        // One unit is kept for the terminator, so a capacity of 8 takes at most 7 units of text.
        size_t n = std::min(from.size(), static_cast<size_t>(capacity - 1));
        // Never end on the first half of a surrogate pair.
        if (n > 0 && n < from.size() && from[n - 1] >= 0xD800 && from[n - 1] <= 0xDBFF) --n;
        from.copy(to, n);
        to[n] = 0;
    };
    copy(file, fileName, fileNameCapacity);
    copy(rest, title, titleCapacity);
}

void TitleBar_Invalidate(TitleBar* bar) {
    if (!bar) return;
    bar->titleDirty = 1;
    // While clientWidth is still 0 this rectangle is empty and only the dirty flag records the
    // request.
    RECT band{0, 0, bar->clientWidth, TitleBar_HeightPixels(bar)};
    InvalidateRect(bar->hwnd, &band, FALSE);
}

bool TitleBar_NeedsPaint(const TitleBar* bar, const RECT& update) {
    if (!bar) return false;
    if (bar->titleDirty) return true;
    bool empty = update.right <= update.left || update.bottom <= update.top;
    // With a 28-pixel band an update starting at y 27 touches it, one starting at y 28 does not.
    return !empty && update.top < TitleBar_HeightPixels(bar);
}

// Draws with Direct2D between BeginDraw and EndDraw, then adds the icon with GDI to the same
// device context. That context comes from GetDC, so painting here does not validate the update
// region; once obtained, it is released on each way out.
void MainWindow_DrawTitleBar(TitleBar* bar) {
    if (!bar || !bar->hwnd || !bar->dcRenderTarget || bar->minimized || !IsWindowVisible(bar->hwnd)) return;

    // 1-2: bind the target to the whole client area.
    HDC dc = GetDC(bar->hwnd);
    if (!dc) return;
    RECT client{};
    GetClientRect(bar->hwnd, &client);
    int w = client.right - client.left;
    int h = client.bottom - client.top;
    if (w <= 0 || h <= 0) {
        ReleaseDC(bar->hwnd, dc);
        return;
    }
    RECT bind{0, 0, w, h};
    ID2D1DCRenderTarget* target = bar->dcRenderTarget;
    if (FAILED(target->BindDC(dc, &bind))) {
        ReleaseDC(bar->hwnd, dc);
        return;
    }
    float s = bar->scale;
    int bandPixels = TitleBar_HeightPixels(bar);
    float wd = static_cast<float>(w) / s;
    // Taken back from whole pixels instead of from 28.8, so the band ends on a pixel edge: at
    // scale 1 hd is 28.0 and the bottom line around hd − 0.5 fills the last row.
    float hd = static_cast<float>(bandPixels) / s;

    target->BeginDraw();
    // 3: background.
    target->Clear(kGradientRight);
    // Clear reaches the whole bound client area, while the gradient covers just the top hd DIPs.
    FillGradient(target, wd, hd);

    ID2D1SolidColorBrush* brush = nullptr;
    target->CreateSolidColorBrush(kTitleText, &brush);

    // 4-6: title at the left, file name (or the notice) centred.
    WCHAR text[kWindowTextCapacity] = {};
    GetWindowTextW(bar->hwnd, text, kWindowTextCapacity);
    WCHAR fileName[kWindowTextCapacity] = {};
    WCHAR title[kWindowTextCapacity] = {};
    TitleBar_SplitWindowText(text, fileName, kWindowTextCapacity, title, kWindowTextCapacity);
    D2D1_RECT_F centred = D2D1::RectF(0, 0, wd - 111.8f, hd);
    DrawBandText(target, bar->dwriteFactory, brush, title, 13.0f, DWRITE_FONT_WEIGHT_NORMAL,
                 DWRITE_TEXT_ALIGNMENT_LEADING, D2D1::RectF(34.0f, 0, wd * 0.4f, hd), kTitleText);
    if (fileName[0]) {
        DrawBandText(target, bar->dwriteFactory, brush, fileName, 13.0f, DWRITE_FONT_WEIGHT_SEMI_BOLD,
                     DWRITE_TEXT_ALIGNMENT_CENTER, centred, kTitleText);
    } else if (bar->newerVersion) {
        WCHAR version[128] = {};
        if (bar->newerVersion(version, 128) && version[0]) {
            std::u16string notice = u"\u2B06 New version " + std::u16string(version) + u" available!";
            DrawBandText(target, bar->dwriteFactory, brush, notice, 14.5f, DWRITE_FONT_WEIGHT_SEMI_BOLD,
                         DWRITE_TEXT_ALIGNMENT_CENTER, centred, kNoticeText);
        }
    }

    if (brush) {
        // 7-9: the mark, the caption buttons and the bottom line.
        DrawMark(target, brush, wd, hd);
        DrawCaptionButtons(target, brush, bar, wd);
        brush->SetColor(kBottomLine);
        target->DrawLine(D2D1::Point2F(0, hd - 0.5f), D2D1::Point2F(wd, hd - 0.5f), brush, 1.0f);
        brush->Release();
    }

    // 10: a lost device gets a new target for the next paint.
    if (target->EndDraw() == D2DERR_RECREATE_TARGET) TitleBar_CreateRenderTarget(bar);

    // 11: the icon, over the band.
    HICON icon = bar->titleBarIcon ? bar->titleBarIcon : bar->smallIcon;
    // Has to follow EndDraw, which puts the Direct2D picture into the device context and would
    // cover an icon drawn before. DrawIconEx takes pixels: at scale 1 with hd 28 the icon is 20
    // wide at (8, 4).
    if (icon) {
        int size = static_cast<int>(s * 20.0f);
        DrawIconEx(dc, static_cast<int>(s * 8.0f), static_cast<int>((hd - 20.0f) * 0.5f * s), icon, size, size, 0,
                   nullptr, DI_NORMAL);
    }
    ReleaseDC(bar->hwnd, dc);
}
