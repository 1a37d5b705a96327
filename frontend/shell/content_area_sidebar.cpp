// The sidebar: a drawn panel at the content area's left with a header, a
// close button and a draggable right edge (200..300 pixels).

#include <algorithm>
#include <cstdlib>

#include "shell/content_area.h"
#include "shell/font_size.h"
#include "shell/graphics_utils.h"

namespace {

const WCHAR kSidebarClass[] = u"SidebarClass";
constexpr float kHeaderHeight = 28.0f;
constexpr float kCloseWidth = 29.9f;
constexpr int kEdgeGrip = 5;
constexpr UINT kCommandToggleSidebar = 306;

// The record pointer lives in the window's extra bytes. It is null until Sidebar_Create stores it
// as its last step, and null again once Sidebar_Destroy clears it, so callers must test it.
Sidebar* recordOf(HWND hwnd) { return reinterpret_cast<Sidebar*>(GetWindowLongPtrW(hwnd, 0)); }

// Mouse positions and the stored width are in pixels, while drawing uses DIPs: 375 pixels at scale
// 1.5 give 250 DIPs. A scale that is not positive counts as 1, which avoids a division by zero.
float widthInDips(const Sidebar* s) { return static_cast<float>(s->width) / (s->dpiScale > 0 ? s->dpiScale : 1.0f); }

// Left edge of the close button in DIPs.
float closeLeft(const Sidebar* s) { return widthInDips(s) - kCloseWidth - 5 - 1; }

// Takes DIPs and must match the rectangle that paint fills. For a width of 250 DIPs the button
// spans x 214.1 to 244, which at scale 1 ends just short of the resize grip at 245.
bool onCloseButton(const Sidebar* s, float x, float y) {
    const float x0 = closeLeft(s);
    return x >= x0 && x <= x0 + kCloseWidth && y >= 1 && y <= 27;
}

// Works in unscaled pixels, unlike the close button test: a 250 pixel panel is gripped from 245 to
// 250.
bool onRightEdge(const Sidebar* s, int px) { return px >= s->width - kEdgeGrip && px <= s->width; }

// Used at creation and again on a DPI change, because the font size depends on the DPI. The field
// is nulled before the new format is made, so after a failure paint finds null and leaves the
// title out.
bool createTitleFormat(Sidebar* s) {
    Com_Release(s->titleFormat);
    s->titleFormat = nullptr;
    if (FAILED(DWrite_CreateTextFormat(s->dwriteFactory, u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_SEMI_BOLD,
                                       DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                       FontSize_GetScaled(s->dpi, 1.2f), u"", &s->titleFormat)))
        return false;
    DWrite_SetTextAlignment(s->titleFormat, DWRITE_TEXT_ALIGNMENT_LEADING);
    DWrite_SetParagraphAlignment(s->titleFormat, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    return true;
}

// Needs the window and s->dpi to be set already. The target is created with the window's DPI, so
// paint can use DIPs. On failure, whatever was made stays in the record for Sidebar_Destroy to
// release.
bool createDrawing(Sidebar* s) {
    RECT rc{};
    GetClientRect(s->hwnd, &rc);
    const float dpi = static_cast<float>(s->dpi);
    if (FAILED(s->d2dFactory->CreateHwndRenderTarget(
            D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                         D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
                                         dpi, dpi),
            D2D1::HwndRenderTargetProperties(s->hwnd, D2D1::SizeU(std::max<LONG>(rc.right, 1),
                                                                  std::max<LONG>(rc.bottom, 1))),
            &s->renderTarget)))
        return false;
    if (FAILED(s->renderTarget->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &s->brush))) return false;
    return createTitleFormat(s);
}

void paint(Sidebar* s) {
    PAINTSTRUCT ps;
    // BeginPaint and EndPaint run even when there is nothing to draw with. They validate the
    // update region; without them Windows would keep sending WM_PAINT.
    BeginPaint(s->hwnd, &ps);
    ID2D1HwndRenderTarget* rt = s->renderTarget;
    if (rt && s->brush) {
        const float w = widthInDips(s);
        rt->BeginDraw();
        rt->SetTransform(D2D1::Matrix3x2F::Identity());
        rt->Clear(D2D1::ColorF(0.98f, 0.98f, 0.98f, 1));

        const D2D1_GRADIENT_STOP stops[2] = {{0.0f, D2D1::ColorF(0.078f, 0.227f, 0.42f, 1)},
                                             {1.0f, D2D1::ColorF(0.043f, 0.141f, 0.267f, 1)}};
        // The gradient ends at the current width, so it is rebuilt on each paint. If either
        // creation step fails, the header strip just keeps the clear colour.
        ID2D1GradientStopCollection* collection = nullptr;
        ID2D1LinearGradientBrush* gradient = nullptr;
        if (SUCCEEDED(rt->CreateGradientStopCollection(stops, 2, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP, &collection)) &&
            SUCCEEDED(rt->CreateLinearGradientBrush(
                D2D1::LinearGradientBrushProperties(D2D1::Point2F(0, 0), D2D1::Point2F(w, 0)), collection, &gradient)))
            rt->FillRectangle(D2D1::RectF(0, 0, w, kHeaderHeight), gradient);
        Com_Release(gradient);
        Com_Release(collection);

        if (s->titleFormat) {
            static const WCHAR title[] = u"Side Bar";
            s->brush->SetColor(D2D1::ColorF(0.976f, 0.98f, 0.984f, 1));
            // The 8 is the length of the title text. The text box ends at w - 39.9, 4 DIPs left of
            // the close button.
            rt->DrawText(title, 8, s->titleFormat, D2D1::RectF(12, 0, w - kCloseWidth - 10, kHeaderHeight), s->brush);
        }

        const float x0 = closeLeft(s);
        s->brush->SetColor(s->closeHover ? D2D1::ColorF(0.988f, 0.647f, 0.647f, 1)
                                         : D2D1::ColorF(0.898f, 0.906f, 0.922f, 1));
        rt->FillRectangle(D2D1::RectF(x0, 1, x0 + kCloseWidth, 27), s->brush);
        // Half of kCloseWidth, so c is the button's centre. The cross reaches 6 DIPs to each side,
        // and its 8 to 20 is centred in the button's height of 1 to 27.
        const float c = x0 + 14.95f;
        s->brush->SetColor(D2D1::ColorF(0, 0, 0, 1));
        rt->DrawLine(D2D1::Point2F(c - 6, 8), D2D1::Point2F(c + 6, 20), s->brush, 2);
        rt->DrawLine(D2D1::Point2F(c + 6, 8), D2D1::Point2F(c - 6, 20), s->brush, 2);
        rt->EndDraw();
    }
    EndPaint(s->hwnd, &ps);
}

void onMouseMove(Sidebar* s, int px, int py) {
    if (s->resizing) {
        // Measured from where the drag began, not from the last move, so clamping builds up no
        // error. A drag begun at x 248 with width 250 and now at x 320 asks for 322 and gets 300;
        // coming back to x 258 gives 260.
        const float wanted = s->dragStartWidth + static_cast<float>(px - s->dragStartX);
        const int width = static_cast<int>(std::clamp(wanted, s->minWidth, s->maxWidth));
        if (width != s->width) {
            s->width = width;
            // Sends WM_SIZE before it returns, and that runs Sidebar_Resize, which fits the render
            // target to the new width and repaints.
            SetWindowPos(s->hwnd, nullptr, 0, 0, width, s->height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        SendMessageW(s->parent, WM_SIDEBAR_RESIZED, 0, 0);
        return;
    }
    // The class cursor is an arrow, so the sizing shape has to be set again as the mouse moves
    // over the grip.
    SetCursor(LoadCursorW(nullptr, onRightEdge(s, px) ? IDC_SIZEWE : IDC_ARROW));
    const float scale = s->dpiScale > 0 ? s->dpiScale : 1.0f;
    const BOOL hover = onCloseButton(s, px / scale, py / scale) ? TRUE : FALSE;
    // Repaints only when the hover state flips, not on each mouse move.
    if (hover != s->closeHover) {
        s->closeHover = hover;
        InvalidateRect(s->hwnd, nullptr, FALSE);
    }
    // A leave request is used up once WM_MOUSELEAVE has been sent, so it is renewed on each move.
    // Without it the button would stay highlighted after the pointer has gone.
    TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, s->hwnd, 0};
    TrackMouseEvent(&tme);
}

// The grip is tested first, so a press there starts a drag and never toggles the sidebar. The
// start position and width saved here are what onMouseMove measures against.
void onLeftDown(Sidebar* s, int px, int py) {
    if (onRightEdge(s, px)) {
        s->resizing = TRUE;
        s->dragStartX = px;
        s->dragStartWidth = static_cast<float>(s->width);
        // Capture keeps the moves and the button release coming here while the pointer is outside
        // the panel, as it is when dragging wider.
        SetCapture(s->hwnd);
        return;
    }
    const float scale = s->dpiScale > 0 ? s->dpiScale : 1.0f;
    if (onCloseButton(s, px / scale, py / scale)) {
        // The main window (the content area's parent) toggles the sidebar.
        SendMessageW(GetParent(s->parent), WM_COMMAND, kCommandToggleSidebar, 0);
    }
}

LRESULT SidebarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Sidebar* s = recordOf(hwnd);
    // Messages sent while the window is being created or destroyed arrive without a record and get
    // default handling.
    if (!s) return DefWindowProcW(hwnd, message, wParam, lParam);
    // These macros keep the sign, which matters during a captured drag, when the pointer can be
    // left of or above the panel. The values mean something only for mouse messages.
    const int px = GET_X_LPARAM(lParam), py = GET_Y_LPARAM(lParam);
    switch (message) {
        case WM_PAINT:
            paint(s);
            return 0;
        case WM_ERASEBKGND:
            // Claims the background as erased, since paint clears the whole panel itself; a
            // separate erase would flicker.
            return 1;
        case WM_SIZE:
            Sidebar_Resize(s, LOWORD(static_cast<DWORD_PTR>(lParam)), HIWORD(static_cast<DWORD_PTR>(lParam)));
            return 0;
        case WM_MOUSEMOVE:
            onMouseMove(s, px, py);
            return 0;
        case WM_LBUTTONDOWN:
            onLeftDown(s, px, py);
            return 0;
        case WM_LBUTTONUP:
            if (s->resizing) {
                s->resizing = FALSE;
                ReleaseCapture();
                // Tells the parent once more, after resizing is cleared, that the width is final.
                SendMessageW(s->parent, WM_SIDEBAR_RESIZED, 0, 0);
            }
            return 0;
        case WM_MOUSELEAVE:
            SetCursor(LoadCursorW(nullptr, IDC_ARROW));
            if (s->closeHover) {
                s->closeHover = FALSE;
                InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// Leaves the fields null, so a second call or a late paint finds nothing to use. The factory
// references released here are the ones Sidebar_Create added.
void releaseAll(Sidebar* s) {
    Com_Release(s->titleFormat);
    Com_Release(s->brush);
    Com_Release(s->renderTarget);
    Com_Release(s->d2dFactory);
    Com_Release(s->dwriteFactory);
    s->titleFormat = nullptr;
    s->brush = nullptr;
    s->renderTarget = nullptr;
    s->d2dFactory = nullptr;
    s->dwriteFactory = nullptr;
}

void debugBox(const WCHAR* text) { MessageBoxW(nullptr, text, u"Debug", MB_OK | MB_ICONERROR); }

}  // namespace

BOOL Sidebar_RegisterClass(HINSTANCE instance) { return Panel_RegisterClass(instance, kSidebarClass, SidebarProc); }

Sidebar* Sidebar_Create(HWND parent, int x, int y, int width, int height, ID2D1Factory* d2dFactory,
                        IDWriteFactory* dwriteFactory) {
    if (!d2dFactory || !dwriteFactory) {
        debugBox(u"Sidebar_Create: NULL D2D factories passed!");
        return nullptr;
    }
    auto* s = static_cast<Sidebar*>(std::calloc(1, sizeof(Sidebar)));
    if (!s) {
        debugBox(u"Sidebar_Create: Failed to allocate memory");
        return nullptr;
    }
    s->parent = parent;
    s->x = x;
    s->y = y;
    s->width = width;
    s->height = height;
    // These limits bind only edge drags; the width given here or to Sidebar_Resize is taken as it
    // is.
    s->minWidth = 200;
    s->maxWidth = 300;
    // The sidebar holds its own references, so the caller may release its factories independently.
    // From here on, each failure path must give them back.
    d2dFactory->AddRef();
    dwriteFactory->AddRef();
    s->d2dFactory = d2dFactory;
    s->dwriteFactory = dwriteFactory;
    s->hwnd = CreateWindowExW(0, kSidebarClass, u"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, x, y,
                              width, height, parent, nullptr, nullptr, nullptr);
    if (!s->hwnd) {
        debugBox(u"Sidebar_Create: Failed to create window");
        releaseAll(s);
        std::free(s);
        return nullptr;
    }
    // The DPI can be asked for only once the window exists, and createDrawing depends on it. 144
    // gives a scale of 1.5; a failed query falls back to 96 and scale 1.
    s->dpi = GetDpiForWindow(s->hwnd);
    if (s->dpi == 0) s->dpi = 96;
    s->dpiScale = static_cast<float>(s->dpi) / 96.0f;
    if (!createDrawing(s)) {
        debugBox(u"Sidebar_Create: Failed to initialize D2D");
        Sidebar_Destroy(s);
        return nullptr;
    }
    // Stored last, so SidebarProc never works on a half-built record.
    SetWindowLongPtrW(s->hwnd, 0, reinterpret_cast<LONG_PTR>(s));
    return s;
}

void Sidebar_Destroy(Sidebar* s) {
    if (!s) return;
    releaseAll(s);
    if (s->hwnd) {
        // Detaching the record first sends the messages that DestroyWindow triggers to default
        // handling instead of to a record about to be freed.
        SetWindowLongPtrW(s->hwnd, 0, 0);
        DestroyWindow(s->hwnd);
    }
    std::free(s);
}

float Sidebar_GetWidth(Sidebar* s) { return s ? static_cast<float>(s->width) : 0.0f; }

// Adjusts the record and the render target but not the window itself; it is the response to
// WM_SIZE. The target is kept at least 1 by 1 pixel, even when the panel is collapsed to zero.
void Sidebar_Resize(Sidebar* s, int width, int height) {
    if (!s) return;
    s->width = width;
    s->height = height;
    if (s->renderTarget) {
        s->renderTarget->Resize(D2D1::SizeU(std::max(width, 1), std::max(height, 1)));
        s->renderTarget->SetTransform(D2D1::Matrix3x2F::Identity());
    }
    InvalidateRect(s->hwnd, nullptr, FALSE);
}

void Sidebar_SetDpi(Sidebar* s, UINT dpi) {
    if (!s) return;
    s->dpi = dpi ? dpi : 96;
    s->dpiScale = static_cast<float>(s->dpi) / 96.0f;
    createTitleFormat(s);
    InvalidateRect(s->hwnd, nullptr, FALSE);
}
