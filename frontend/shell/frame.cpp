// The main window's frame messages and the border hit test of its panels.

#include "shell/frame.h"

namespace {

// Pixels of the sizing border and of the larger bottom-right sizing corner.
constexpr int kBorder = 8;
constexpr int kCorner = 32;

// A screen point relative to the window's rectangle, with the window's size.
struct WindowPoint {
    int x, y, width, height;
};

// Coordinates can be negative or beyond the size when the point lies outside the window.
WindowPoint RelativeToWindow(HWND hwnd, POINT screen) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return {screen.x - r.left, screen.y - r.top, r.right - r.left, r.bottom - r.top};
}

// The sizing code of a point near the window's edges (not maximised), or HTNOWHERE.
LRESULT SizingCode(const WindowPoint& p) {
    // The order decides overlaps, and the large corner comes first. In an 800 by 600 window, (770,
    // 570) gives HTBOTTOMRIGHT although the right border starts only at 792, and (3, 595) gives
    // HTBOTTOMLEFT.
    if (p.x >= p.width - kCorner && p.y >= p.height - kCorner) return HTBOTTOMRIGHT;
    if (p.x < kBorder && p.y < kBorder) return HTTOPLEFT;
    if (p.x >= p.width - kBorder && p.y < kBorder) return HTTOPRIGHT;
    if (p.x < kBorder) return p.y < p.height - kBorder ? HTLEFT : HTBOTTOMLEFT;
    if (p.x >= p.width - kBorder) return HTRIGHT;
    if (p.y < kBorder) return HTTOP;
    if (p.y >= p.height - kBorder) return HTBOTTOM;
    return HTNOWHERE;
}

// Left edges of the caption buttons in window pixels: close, maximise, minimise.
struct ButtonEdges {
    float width;
    float close, maximize, minimize;
};

// Laid out from the right edge: one pixel of margin, then buttons separated by one DIP. If a
// button were 30 pixels wide at scale 1, an 800 pixel window would put them at 769, 738 and 707.
// Hovering and hit testing share these edges.
ButtonEdges CaptionButtons(const TitleBar* bar, int windowWidth) {
    float s = bar->scale;
    float bw = kCaptionButtonWidthDips * s;
    float close = static_cast<float>(windowWidth) - bw - 1.0f;
    float maximize = close - (bw + s);
    float minimize = maximize - (bw + s);
    return {bw, close, maximize, minimize};
}

// The right end is excluded, so the gaps between buttons belong to no button.
bool Within(float x, float left, float width) { return x >= left && x < left + width; }

void Repaint(TitleBar* bar) {
    bar->titleDirty = 1;
    InvalidateRect(bar->hwnd, nullptr, FALSE);
}

// Picks the shape for the same zones as SizingCode, so the two must change together or the cursor
// would promise a different drag from the one that starts. A maximised window has no sizing zones.
LRESULT OnSetCursor(TitleBar* bar, UINT message, WPARAM wParam, LPARAM lParam) {
    if (bar->maximized) return DefWindowProcW(bar->hwnd, message, wParam, lParam);
    POINT cursor{};
    // WM_SETCURSOR carries no position, so it is asked for here.
    GetCursorPos(&cursor);
    WindowPoint p = RelativeToWindow(bar->hwnd, cursor);
    LPCWSTR shape = nullptr;
    bool left = p.x < kBorder, right = p.x >= p.width - kBorder;
    bool top = p.y < kBorder, bottom = p.y >= p.height - kBorder;
    if ((p.x >= p.width - kCorner && p.y >= p.height - kCorner) || (left && top)) shape = IDC_SIZENWSE;
    else if (right && top) shape = IDC_SIZENESW;
    else if (left) shape = bottom ? IDC_SIZENESW : IDC_SIZEWE;
    else if (right) shape = IDC_SIZEWE;
    else if (top || bottom) shape = IDC_SIZENS;
    if (!shape) return DefWindowProcW(bar->hwnd, message, wParam, lParam);
    SetCursor(LoadCursorW(nullptr, shape));
    return TRUE;
}

LRESULT OnNcMouseMove(TitleBar* bar, LPARAM lParam) {
    // TME_NONCLIENT asks for WM_NCMOUSELEAVE. The request is used up when that message comes, so
    // it is renewed on each move; otherwise a button could stay highlighted.
    TRACKMOUSEEVENT tme{sizeof(TRACKMOUSEEVENT), TME_LEAVE | TME_NONCLIENT, bar->hwnd, 0};
    TrackMouseEvent(&tme);
    WindowPoint p = RelativeToWindow(bar->hwnd, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    float s = bar->scale;
    int minimize = 0, maximize = 0, close = 0;
    if (p.y >= 0 && p.y < TitleBar_HeightPixels(bar)) {
        ButtonEdges b = CaptionButtons(bar, p.width);
        // Leaves out the first DIP and everything from 28 DIPs down. At scale 1.5 the rows 2 to 41
        // count.
        bool rowY = p.y >= s && p.y < 28.0f * s;
        close = rowY && Within(static_cast<float>(p.x), b.close, b.width);
        maximize = rowY && Within(static_cast<float>(p.x), b.maximize, b.width);
        minimize = rowY && Within(static_cast<float>(p.x), b.minimize, b.width);
    }
    // Repaints only when a flag changes, since moves arrive in quick succession.
    if (close != bar->closeHovered || maximize != bar->maximizeHovered || minimize != bar->minimizeHovered) {
        bar->closeHovered = close;
        bar->maximizeHovered = maximize;
        bar->minimizeHovered = minimize;
        Repaint(bar);
    }
    return 0;
}

// Clears the pressed flags too, so a press is abandoned once the pointer leaves: a later release
// finds no flag and does nothing special.
LRESULT OnNcMouseLeave(TitleBar* bar) {
    int* flags[] = {&bar->minimizeHovered, &bar->minimizePressed, &bar->maximizeHovered,
                    &bar->maximizePressed, &bar->closeHovered,    &bar->closePressed};
    bool any = false;
    for (int* f : flags) {
        any = any || *f;
        *f = 0;
    }
    if (any) Repaint(bar);
    return 0;
}

// The pressed flag of a caption button's hit code, or null.
int* PressedFlag(TitleBar* bar, LRESULT hit) {
    switch (hit) {
    case HTCLOSE: return &bar->closePressed;
    case HTMAXBUTTON: return &bar->maximizePressed;
    case HTMINBUTTON: return &bar->minimizePressed;
    default: return nullptr;
    }
}

// A button acts only if the press was recorded on that same button; other releases get default
// handling.
LRESULT OnNcButtonUp(TitleBar* bar, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT hit = static_cast<LRESULT>(wParam);
    int* pressed = PressedFlag(bar, hit);
    if (!pressed || !*pressed) return DefWindowProcW(bar->hwnd, message, wParam, lParam);
    *pressed = 0;
    if (hit == HTCLOSE) {
        // Posted rather than sent, so closing starts only after this handler has returned and no
        // longer uses the bar.
        PostMessageW(bar->hwnd, WM_CLOSE, 0, 0);
    } else if (hit == HTMAXBUTTON) {
        ShowWindow(bar->hwnd, bar->maximized ? SW_RESTORE : SW_MAXIMIZE);
        Repaint(bar);
    } else {
        ShowWindow(bar->hwnd, SW_MINIMIZE);
    }
    return 0;
}

LRESULT OnGetMinMaxInfo(TitleBar* bar, LPARAM lParam) {
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    if (!info) return 0;
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (GetMonitorInfoW(MonitorFromWindow(bar->hwnd, MONITOR_DEFAULTTOPRIMARY), &mi)) {
        // The position is relative to the monitor, not the desktop. With a monitor starting at x
        // 1920 and a 60 pixel taskbar on its left, the work area starts at 1980 and the result is
        // 60. Without these values the frameless window would cover the taskbar when maximised.
        info->ptMaxPosition = POINT{mi.rcWork.left - mi.rcMonitor.left, mi.rcWork.top - mi.rcMonitor.top};
        info->ptMaxSize = POINT{mi.rcWork.right - mi.rcWork.left, mi.rcWork.bottom - mi.rcWork.top};
    }
    // Set even when the monitor query fails; in pixels, not scaled by the DPI.
    info->ptMinTrackSize = POINT{400, 300};
    return 0;
}

}  // namespace

void TitleBar_OnSize(TitleBar* bar, WPARAM sizeKind, int width, int height) {
    if (!bar) return;
    // The flag set here switches the sizing borders off in the hit tests and makes the maximise
    // button restore instead.
    bar->maximized = sizeKind == SIZE_MAXIMIZED;
    bar->minimized = !bar->maximized && sizeKind == SIZE_MINIMIZED;
    bar->clientWidth = width;
    bar->clientHeight = height;
    TitleBar_Invalidate(bar);
}

// The bar must not be null. Sizing zones win over the caption buttons, so in a normal window the
// top 8 pixels of a button resize; maximised, the buttons reach up to row 0.
LRESULT TitleBar_HitTest(const TitleBar* bar, POINT screen) {
    WindowPoint p = RelativeToWindow(bar->hwnd, screen);
    if (!bar->maximized) {
        LRESULT sizing = SizingCode(p);
        if (sizing != HTNOWHERE) return sizing;
    } else if (p.y < 0) {
        return HTCLIENT;
    }
    // Below the title bar the point is ordinary client area.
    if (p.y >= TitleBar_HeightPixels(bar)) return HTCLIENT;
    ButtonEdges b = CaptionButtons(bar, p.width);
    float x = static_cast<float>(p.x);
    if (Within(x, b.close, b.width)) return HTCLOSE;
    if (Within(x, b.maximize, b.width)) return HTMAXBUTTON;
    if (Within(x, b.minimize, b.width)) return HTMINBUTTON;
    return HTCAPTION;
}

// True means the message is dealt with and *result is what the window procedure must return. False
// leaves *result untouched and the message to the caller.
bool MainWindow_HandleFrameMessage(TitleBar* bar, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (!bar || !bar->hwnd || !result) return false;
    HWND hwnd = bar->hwnd;
    switch (message) {
    // Answering 0 when wParam is set makes the whole window rectangle client area, which removes
    // the system frame. The title bar and borders then exist only through the hit tests here.
    case WM_NCCALCSIZE:
        *result = wParam ? 0 : DefWindowProcW(hwnd, message, wParam, lParam);
        return true;
    case WM_NCPAINT: *result = 0; return true;
    case WM_ERASEBKGND: *result = 1; return true;
    // TRUE lets the activation change go ahead. DefWindowProcW is not called because it would draw
    // a standard caption over the custom one.
    case WM_NCACTIVATE:
        TitleBar_Invalidate(bar);
        *result = TRUE;
        return true;
    case WM_GETMINMAXINFO: *result = OnGetMinMaxInfo(bar, lParam); return true;
    case WM_NCHITTEST: *result = TitleBar_HitTest(bar, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}); return true;
    case WM_SETCURSOR: *result = OnSetCursor(bar, message, wParam, lParam); return true;
    case WM_NCMOUSEMOVE: *result = OnNcMouseMove(bar, lParam); return true;
    case WM_NCMOUSELEAVE: *result = OnNcMouseLeave(bar); return true;
    case WM_NCLBUTTONDOWN:
        // Presses on the caption buttons are kept from DefWindowProcW, which would run its own
        // tracking loop and swallow the release. Caption and border presses do go there, as it
        // carries out moving and sizing.
        if (int* pressed = PressedFlag(bar, static_cast<LRESULT>(wParam))) {
            *pressed = 1;
            Repaint(bar);
            *result = 0;
        } else {
            *result = DefWindowProcW(hwnd, message, wParam, lParam);
        }
        return true;
    case WM_NCLBUTTONUP: *result = OnNcButtonUp(bar, message, wParam, lParam); return true;
    case WM_NCLBUTTONDBLCLK:
        // Only the empty caption toggles between maximised and restored.
        if (static_cast<LRESULT>(wParam) == HTCAPTION) {
            ShowWindow(hwnd, bar->maximized ? SW_RESTORE : SW_MAXIMIZE);
            *result = 0;
        } else {
            *result = DefWindowProcW(hwnd, message, wParam, lParam);
        }
        return true;
    default: return false;
    }
}

// Meant for child windows that cover the main window's edges. The point is measured against the
// main window, not hwnd, and HTTRANSPARENT makes Windows offer it to the window underneath on the
// same thread, so that TitleBar_HitTest can answer with a sizing code. When maximised there are no
// borders to let through.
LRESULT BorderHitTestSubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                  DWORD_PTR refData) {
    auto* bar = reinterpret_cast<const TitleBar*>(refData);
    if (message == WM_NCHITTEST && bar && bar->hwnd && !bar->maximized) {
        WindowPoint p = RelativeToWindow(bar->hwnd, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        bool corner = p.x >= p.width - kCorner && p.y >= p.height - kCorner;
        bool sideEdge = p.x < kBorder || p.x >= p.width - kBorder;
        bool bottomEdge = p.y >= p.height - kBorder;
        if (corner || sideEdge || bottomEdge) return HTTRANSPARENT;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}
