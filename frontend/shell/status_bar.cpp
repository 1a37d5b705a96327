/*
 * Draws a child window with the grid's status text, a row of ten-block progress slots and a size
 * grip, using Direct2D and DirectWrite. A timer and StatusBar_Invalidate compare what a paint
 * would show with the snapshot kept by the last paint, and ask for a repaint only on a difference.
 * Paint takes a new snapshot, draws from it, and makes the render target, brushes and text format
 * when they are missing; size changes, DPI changes and a lost target drop them. The class must be
 * registered before a bar is created, and the factories are borrowed, so they must outlive the
 * bar.
 */
#include "shell/status_bar.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/font_size.h"
#include "shell/graphics_utils.h"
#include "shell/status_bar_pointer.h"

namespace {

constexpr const WCHAR* kStatusBarClassName = u"StatusBarClass";
constexpr UINT_PTR kRepaintTimerId = 1;
constexpr UINT kRepaintIntervalMs = 100;
constexpr int kBlocksPerSlot = 10;

// The limit guards fixed-size arrays: a text that fills its array without a terminator still ends
// there.
size_t TextLength(const WCHAR* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n]) ++n;
    return n;
}

// The brushes belong to the render target, so they are dropped together with it. A missing render
// target is what tells the next Paint to make everything again.
void ReleaseResources(StatusBar* bar) {
    ReleaseAndClear(bar->textFormat);
    ReleaseAndClear(bar->borderBrush);
    ReleaseAndClear(bar->textBrush);
    ReleaseAndClear(bar->renderTarget);
}

// The system's status font for the bar's DPI; false when it cannot be read.
bool ReadStatusFont(UINT dpi, LOGFONTW* font) {
    NONCLIENTMETRICSW metrics{};
    // The size must be filled in before the call, which uses it to tell the structure's version.
    metrics.cbSize = sizeof metrics;
    if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) return false;
    *font = metrics.lfStatusFont;
    return true;
}

// The status font's face, or the fallback when the system names none.
const WCHAR* StatusFontFamily(const LOGFONTW& font, bool haveFont, const WCHAR* fallback) {
    // The result may point into the given font, so that structure must stay alive while the name
    // is used.
    return haveFont && font.lfFaceName[0] ? font.lfFaceName : fallback;
}

// Render target, brushes and the status text format; false when the target
// cannot be made (the paint then ends).
bool CreateResources(StatusBar* bar) {
    RECT rc{};
    GetClientRect(bar->hwnd, &rc);
    // At least one pixel each way, so an empty client area does not ask for a target of size zero.
    UINT32 w = static_cast<UINT32>(std::max<LONG>(rc.right - rc.left, 1));
    UINT32 h = static_cast<UINT32>(std::max<LONG>(rc.bottom - rc.top, 1));
    // Giving the target the window's DPI makes all drawing coordinates DIPs: at 144 DPI a bar 36
    // pixels high is 24 units high.
    FLOAT dpi = static_cast<FLOAT>(bar->dpi);
    HRESULT hr = bar->d2dFactory->CreateHwndRenderTarget(
        D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                     D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi,
                                     dpi),
        D2D1::HwndRenderTargetProperties(bar->hwnd, D2D1::SizeU(w, h), D2D1_PRESENT_OPTIONS_IMMEDIATELY),
        &bar->renderTarget);
    if (FAILED(hr) || !bar->renderTarget) {
        bar->renderTarget = nullptr;
        return false;
    }
    // A brush that cannot be made stays null and does not fail the call; the drawing code tests
    // for it and leaves out that part.
    bar->renderTarget->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &bar->textBrush);
    bar->renderTarget->CreateSolidColorBrush(D2D1::ColorF(0.7f, 0.7f, 0.7f, 1), &bar->borderBrush);

    LOGFONTW font{};
    bool haveFont = ReadStatusFont(bar->dpi, &font);
    DWRITE_FONT_WEIGHT weight =
        haveFont && font.lfWeight >= 700 ? DWRITE_FONT_WEIGHT_BOLD : DWRITE_FONT_WEIGHT_NORMAL;
    DWRITE_FONT_STYLE style = haveFont && font.lfItalic ? DWRITE_FONT_STYLE_ITALIC : DWRITE_FONT_STYLE_NORMAL;
    if (SUCCEEDED(DWrite_CreateTextFormat(bar->dwriteFactory, StatusFontFamily(font, haveFont, u"Open Sans"), nullptr,
                                          weight, style, DWRITE_FONT_STRETCH_NORMAL,
                                          FontSize_GetScaled(bar->dpi, 1.2f), u"", &bar->textFormat))) {
        DWrite_SetTextAlignment(bar->textFormat, DWRITE_TEXT_ALIGNMENT_LEADING);
        // Paragraph alignment works vertically here and centres the single line in the bar's
        // height.
        DWrite_SetParagraphAlignment(bar->textFormat, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    }
    return true;
}

// The slots to draw: active ones with a label, in slot order.
int ShownSlots(const GridStatusInfo& info, const AsyncOperationSlot* shown[kAsyncOperationSlotCount]) {
    if (!info.slots || !info.asyncOperationCount || *info.asyncOperationCount <= 0) return 0;
    int n = 0;
    // All slots are walked because active ones need not be next to each other. The result holds
    // pointers to the grid's slots, not copies, so it is only good within the current paint or
    // comparison.
    for (int i = 0; i < kAsyncOperationSlotCount; ++i) {
        const AsyncOperationSlot& slot = info.slots[i];
        if (slot.active && slot.label[0]) shown[n++] = &slot;
    }
    return n;
}

// The widest label as laid out in the status format, at least 50 DIPs.
float WidestLabel(StatusBar* bar, const AsyncOperationSlot* const* shown, int n, float H) {
    // One width serves every slot, so all slots are equally wide. A label that cannot be measured
    // is passed over and the others still count.
    float widest = 50.0f;
    for (int i = 0; i < n; ++i) {
        IDWriteTextLayout* layout = nullptr;
        const WCHAR* label = shown[i]->label;
        if (FAILED(DWrite_CreateTextLayout(bar->dwriteFactory, label,
                                           static_cast<UINT32>(TextLength(label, kAsyncOperationSlotTextUnits)),
                                           bar->textFormat, 1000.0f, H, &layout)))
            continue;
        DWRITE_TEXT_METRICS metrics{};
        if (SUCCEEDED(DWrite_GetLayoutMetrics(layout, &metrics))) widest = std::max(widest, metrics.width);
        layout->Release();
    }
    return widest;
}

// Filled blocks of ten for a progress: all from 0.95, none below 0.
int FilledBlocks(float progress) {
    if (progress >= 0.95f) return kBlocksPerSlot;
    return std::clamp(static_cast<int>(progress * kBlocksPerSlot), 0, kBlocksPerSlot);
}

// Draws the shown slots; false when the bar is too narrow for any of them.
bool DrawSlots(StatusBar* bar, const AsyncOperationSlot* const* shown, int n, float W, float H) {
    ID2D1RenderTarget* rt = bar->renderTarget;
    float L = WidestLabel(bar, shown, n, H) + 10.0f;
    float b = H * 0.4f;
    float p = 1.25f * b;
    // For H = 24 a block is 9.6 wide with a pitch of 12; with the smallest label width L is 60 and
    // a slot takes 120 + 60 + 5 = 185.
    float S = kBlocksPerSlot * p + L + 5.0f;
    // Slots are packed against the right side, 15 apart, with 35 kept free there, which clears the
    // 20 units of the grip. Two slots of 185 in a width of 800 start at 765 - 385 = 380.
    float x0 = (W - 35.0f) - (n * S + (n - 1) * 15.0f);
    if (x0 < 10.0f) {
        // Slots that do not fit start at the left margin instead, unless the bar is narrower than
        // 95. This exit comes before the format and brushes are made, so there is nothing to
        // release.
        if (W - 35.0f - 10.0f < 50.0f) return false;
        x0 = 10.0f;
    }

    LOGFONTW font{};
    bool haveFont = ReadStatusFont(bar->dpi, &font);
    IDWriteTextFormat* labelFormat = nullptr;
    if (SUCCEEDED(DWrite_CreateTextFormat(bar->dwriteFactory, StatusFontFamily(font, haveFont, u"Segoe UI"), nullptr,
                                          DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                          DWRITE_FONT_STRETCH_NORMAL, FontSize_GetScaled(bar->dpi, 1.2f), u"",
                                          &labelFormat))) {
        // Labels end at the right of their field, so short and long ones stand equally close to
        // their blocks.
        DWrite_SetTextAlignment(labelFormat, DWRITE_TEXT_ALIGNMENT_TRAILING);
        DWrite_SetParagraphAlignment(labelFormat, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    }
    ID2D1SolidColorBrush* filled = nullptr;
    ID2D1SolidColorBrush* empty = nullptr;
    rt->CreateSolidColorBrush(D2D1::ColorF(0, 0.7f, 0, 1), &filled);
    rt->CreateSolidColorBrush(D2D1::ColorF(0.75f, 0.75f, 0.75f, 1), &empty);

    for (int i = 0; i < n; ++i) {
        const AsyncOperationSlot& slot = *shown[i];
        if (labelFormat && bar->textBrush) {
            rt->DrawText(slot.label, static_cast<UINT32>(TextLength(slot.label, kAsyncOperationSlotTextUnits)),
                         labelFormat, D2D1::RectF(x0, 0, x0 + L, H), bar->textBrush);
        }
        int k = FilledBlocks(slot.progress);
        for (int j = 0; j < kBlocksPerSlot; ++j) {
            float left = x0 + L + 5.0f + j * p;
            ID2D1SolidColorBrush* brush = j < k ? filled : empty;
            // Centred on the middle of the bar: for H = 24 a block reaches from 7.2 to 16.8.
            if (brush) rt->FillRectangle(D2D1::RectF(left, H / 2 - b / 2, left + b, H / 2 + b / 2), brush);
        }
        x0 += S + 15.0f;
    }
    // These three are made anew for each paint, so they must be released here or every repaint
    // would leak them.
    ReleaseAndClear(filled);
    ReleaseAndClear(empty);
    ReleaseAndClear(labelFormat);
    return true;
}

// What a paint now would show of the grid and the main window; the slots
// it would draw go to `shown` (slotCount of them).
StatusBarShown CurrentlyShown(StatusBar* bar, const AsyncOperationSlot* shown[kAsyncOperationSlotCount]) {
    // The zeroed start matters: the label copy below writes no terminator and relies on the zeros
    // behind it, and slots not in use look alike in the snapshots that get compared.
    StatusBarShown now{};
    StatusBar_FormatStatusText(bar, now.text, 512);
    GridStatusInfo info{};
    if (GridStatus_Read(bar->grid, &info)) now.slotCount = ShownSlots(info, shown);
    for (int i = 0; i < now.slotCount; ++i) {
        std::copy_n(shown[i]->label, TextLength(shown[i]->label, kAsyncOperationSlotTextUnits - 1), now.labels[i]);
        now.blocks[i] = FilledBlocks(shown[i]->progress);
    }
    // A maximized main window cannot be resized by its corner, so the grip is left out. As part of
    // the snapshot, maximizing or restoring also counts as a change.
    now.grip = !IsZoomed(bar->parent);
    return now;
}

// Whether a paint now would draw something else than the last one: progress
// that does not fill another block, and ticks while nothing changes, repaint
// nothing.
bool ShowsChange(StatusBar* bar) {
    // Nothing valid has been drawn yet, or the last drawing was lost, so there is nothing to
    // compare with and a repaint is due.
    if (!bar->shownValid) return true;
    const AsyncOperationSlot* shown[kAsyncOperationSlotCount] = {};
    const StatusBarShown now = CurrentlyShown(bar, shown);
    return !(now == bar->shown);
}

void DrawGrip(StatusBar* bar, float W, float H) {
    ID2D1RenderTarget* rt = bar->renderTarget;
    ID2D1SolidColorBrush* brush = nullptr;
    if (FAILED(rt->CreateSolidColorBrush(D2D1::ColorF(0.94f, 0.94f, 0.94f, 1), &brush)) || !brush) return;
    rt->FillRectangle(D2D1::RectF(W - 20, H - 20, W, H), brush);
    brush->SetColor(D2D1::ColorF(0.63f, 0.63f, 0.63f, 1));
    // Three parallel diagonals, each shorter than the one before: the first runs from 18 left of
    // the corner to 18 above it, the last from 6 left to 6 above.
    for (int i = 0; i < 3; ++i) {
        rt->DrawLine(D2D1::Point2F(W - 18 + 6.0f * i, H - 2), D2D1::Point2F(W - 2, H - 18 + 6.0f * i), brush, 2.0f);
    }
    brush->Release();
}

void Paint(StatusBar* bar) {
    RECT rc{};
    GetClientRect(bar->hwnd, &rc);
    int cw = rc.right - rc.left;
    int ch = rc.bottom - rc.top;
    // A window without area keeps its old resources and snapshot; nothing could be seen anyway.
    if (cw < 1 || ch < 1) return;
    bar->width = cw;
    bar->height = ch;
    UINT dpi = GetDpiForWindow(bar->hwnd);
    if (dpi == 0) dpi = 96;
    if (dpi != bar->dpi) {
        // Targets and the text format are made for one DPI.
        ReleaseResources(bar);
        bar->dpi = dpi;
        bar->dpiScale = dpi / 96.0f;
    }
    if (!bar->renderTarget && !CreateResources(bar)) return;
    // The target keeps its own pixel size, so it is matched to the client area before drawing. If
    // that fails, everything is made again once before the paint gives up.
    if (FAILED(bar->renderTarget->Resize(D2D1::SizeU(static_cast<UINT32>(cw), static_cast<UINT32>(ch))))) {
        ReleaseResources(bar);
        if (!CreateResources(bar)) return;
    }

    // Read once: what is drawn is what is kept as drawn.
    const AsyncOperationSlot* shown[kAsyncOperationSlotCount] = {};
    // Stored before drawing, so the next comparison is made against exactly the values used below.
    bar->shown = CurrentlyShown(bar, shown);
    bar->shownValid = 1;
    // Pixels become DIPs here, the unit the target draws in.
    float W = bar->width / bar->dpiScale;
    float H = bar->height / bar->dpiScale;
    ID2D1HwndRenderTarget* rt = bar->renderTarget;
    rt->BeginDraw();
    rt->Clear(D2D1::ColorF(0.95f, 0.95f, 0.95f, 1));
    if (bar->borderBrush) rt->DrawLine(D2D1::Point2F(0, 0), D2D1::Point2F(W, 0), bar->borderBrush, 1.0f);

    // A local count: when the slots find no room only this copy drops to 0, while the snapshot
    // keeps the real count. Changing the snapshot would make each tick see a difference and
    // repaint.
    int n = bar->shown.slotCount;
    // Slots that found no room leave the whole width to the text.
    if (n > 0 && !DrawSlots(bar, shown, n, W, H)) n = 0;

    const WCHAR* text = bar->shown.text;
    const size_t length = TextLength(text, 512);
    float R = 10.0f;
    // Width kept free on the right of the text, with a fixed 75 per slot for label and gaps. For H
    // = 24 and two slots it is 195 * 2 + 15 + 45 = 450, so in a width of 800 the text ends at 350.
    if (n > 0) R = ((1.25f * 0.4f * H) * 10 + 75) * n + (n - 1) * 15 + 35 + 10;
    if (bar->textFormat && bar->textBrush) {
        rt->DrawText(text, static_cast<UINT32>(length), bar->textFormat, D2D1::RectF(10, 0, W - R, H), bar->textBrush,
                     D2D1_DRAW_TEXT_OPTIONS_CLIP);
    }

    // Drawn last so that it lies over whatever reaches into the corner.
    if (bar->shown.grip) DrawGrip(bar, W, H);

    if (rt->EndDraw() == D2DERR_RECREATE_TARGET) {
        // Nothing reached the screen: the next tick draws again.
        ReleaseResources(bar);
        bar->shownValid = 0;
    }
}

LRESULT StatusBar_WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Carries the bar from the creation call into the window's extra bytes, so that the messages
    // after this one can find it.
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    auto* bar = reinterpret_cast<StatusBar*>(GetWindowLongPtrW(hwnd, 0));
    // Covers messages that arrive before the pointer is stored and those sent after
    // StatusBar_Destroy has cleared it.
    if (!bar) return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
        case WM_SIZE:
            bar->width = LOWORD(lParam);
            bar->height = HIWORD(lParam);
            ReleaseResources(bar);
            InvalidateRect(hwnd, nullptr, FALSE);
            return 0;
        case WM_PAINT:
            Paint(bar);
            // Paint does not use BeginPaint, so the area must be validated here, also when Paint
            // ended early. Otherwise the system would keep sending WM_PAINT.
            ValidateRect(hwnd, nullptr);
            return 0;
        case WM_ERASEBKGND:
            // Claims the background as erased: Paint clears the whole area itself, and a separate
            // erase would flicker.
            return 1;
        case WM_TIMER:
            // Without a grid the text stays at "Ready", so ticks do nothing until
            // StatusBar_SetGrid supplies one.
            if (bar->grid && ShowsChange(bar)) InvalidateRect(hwnd, nullptr, FALSE);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

bool StatusBar_RegisterClass(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = StatusBar_WindowProc;
    // Room for one 64-bit pointer at offset 0, where WM_NCCREATE stores the bar.
    wc.cbWndExtra = 8;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = nullptr;
    wc.lpszClassName = kStatusBarClassName;
    // A class that is already registered counts as success, so calling this again does no harm.
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

StatusBar* StatusBar_Create(HWND parent, int x, int y, int width, int height, ID2D1Factory* d2dFactory,
                            IDWriteFactory* dwriteFactory) {
    if (!d2dFactory || !dwriteFactory) {
        MessageBoxW(parent, u"StatusBar_Create: NULL D2D factories passed!", u"Error", MB_OK | MB_ICONERROR);
        return nullptr;
    }
    // Zeroed memory means no grid, no drawing resources and no valid snapshot, which is the state
    // Paint and the window procedure start from.
    auto* bar = static_cast<StatusBar*>(std::calloc(1, sizeof(StatusBar)));
    if (!bar) {
        MessageBoxW(parent, u"StatusBar_Create: Failed to allocate memory", u"Error", MB_OK | MB_ICONERROR);
        return nullptr;
    }
    bar->parent = parent;
    bar->d2dFactory = d2dFactory;
    bar->dwriteFactory = dwriteFactory;
    bar->x = x;
    bar->y = y;
    bar->width = width;
    bar->height = height;
    bar->hwnd = CreateWindowExW(0, kStatusBarClassName, u"", WS_CHILD | WS_VISIBLE, x, y, width, height, parent,
                                nullptr, nullptr, bar);
    if (!bar->hwnd) {
        std::free(bar);
        MessageBoxW(parent, u"StatusBar_Create: Failed to create window", u"Error", MB_OK | MB_ICONERROR);
        return nullptr;
    }
    // The DPI is asked of the window itself, so this has to follow its creation; 96 stands in when
    // the answer is 0.
    bar->dpi = GetDpiForWindow(bar->hwnd);
    if (bar->dpi == 0) bar->dpi = 96;
    bar->dpiScale = bar->dpi / 96.0f;
    // No callback is given, so ticks reach the window procedure as WM_TIMER.
    bar->timerId = SetTimer(bar->hwnd, kRepaintTimerId, kRepaintIntervalMs, nullptr);
    return bar;
}

void StatusBar_Destroy(StatusBar* bar) {
    if (!bar) return;
    // Slot changes must not repaint a bar that is gone.
    if (g_statusBar == bar) g_statusBar = nullptr;
    if (bar->hwnd) {
        KillTimer(bar->hwnd, kRepaintTimerId);
        // Cleared before DestroyWindow, whose messages then find no bar and take the default path
        // instead of using one that is being torn down.
        SetWindowLongPtrW(bar->hwnd, 0, 0);
    }
    ReleaseResources(bar);
    if (bar->hwnd) DestroyWindow(bar->hwnd);
    std::free(bar);
}

int32_t StatusBar_GetHeight(const StatusBar* bar) { return bar ? bar->height : kStatusBarDefaultHeight; }

// Only records the size and drops the resources; moving or sizing the window itself is left to the
// caller.
void StatusBar_Resize(StatusBar* bar, int width, int height) {
    if (!bar) return;
    bar->width = width;
    bar->height = height;
    ReleaseResources(bar);
    InvalidateRect(bar->hwnd, nullptr, FALSE);
}

void StatusBar_SetGrid(StatusBar* bar, ExcelGrid* grid) {
    if (!bar) return;
    bar->grid = grid;
    InvalidateRect(bar->hwnd, nullptr, FALSE);
}

void StatusBar_Invalidate(StatusBar* bar) {
    if (!bar || !bar->hwnd || !ShowsChange(bar)) return;
    InvalidateRect(bar->hwnd, nullptr, FALSE);
    // Paints at once instead of waiting for the message queue, so progress shows even while the
    // user-interface thread is busy with longer work.
    UpdateWindow(bar->hwnd);
}

// The capacity counts the terminator and the returned length does not. A missing bar or grid, or a
// grid that cannot be read, gives "Ready".
size_t StatusBar_FormatStatusText(const StatusBar* bar, WCHAR* buffer, size_t capacity) {
    GridStatusInfo info{};
    if (!bar || !bar->grid || !GridStatus_Read(bar->grid, &info)) return CopyAsciiToWide("Ready", buffer, capacity);
    char text[512];
    std::snprintf(text, sizeof text,
                  info.fileLoading ? "Loading... | Zoom: %.0f%% | Rows: %d | Columns: %d"
                                   : "Zoom: %.0f%% | Rows: %d | Columns: %d",
                  static_cast<double>(info.zoom) * 100.0, info.rowCount, info.colCount);
    if (!info.notice || !info.notice[0]) return CopyAsciiToWide(text, buffer, capacity);
    // A notice comes first, where the eye finds it.
    std::u16string shown = info.notice;
    shown += u" | ";
    // Plain widening is enough because the formatted text is ASCII; a notice is UTF-16 already and
    // is taken over unchanged.
    for (const char* c = text; *c; ++c) shown += static_cast<char16_t>(static_cast<unsigned char>(*c));
    if (!buffer || capacity == 0) return 0;
    // Longer texts are cut to leave room for the terminator: a capacity of 512 keeps at most 511
    // units.
    const size_t length = std::min(shown.size(), capacity - 1);
    std::copy_n(shown.c_str(), length, buffer);
    buffer[length] = 0;
    return length;
}
