// Default handling of window messages.

#include <cairo.h>

#include "platform/platform_internal.h"

using namespace platform;

namespace {

// The colour a class background brush (a system colour index + 1) paints.
void fillBackground(HWND hwnd, HBRUSH brush, HDC dc) {
    // A device context without a surface gets no paint, yet WM_ERASEBKGND still answers 1.
    if (!dc || !dc->surface) return;
    double grey = 1.0;
    // Such a brush is a number, not an object: COLOR_BTNFACE + 1 gives a light grey (0.941 * 255
    // is about 240), and any other value paints white.
    if (reinterpret_cast<UINT_PTR>(brush) == static_cast<UINT_PTR>(COLOR_BTNFACE + 1)) grey = 0.941;
    RECT rc;
    GetClientRect(hwnd, &rc);
    cairo_t* cr = cairo_create(dc->surface);
    cairo_set_source_rgb(cr, grey, grey, grey);
    // The client rectangle starts at 0,0, so right and bottom serve as width and height; the
    // offsets move it to the client area's place in the surface.
    cairo_rectangle(cr, dc->offsetX, dc->offsetY, rc.right, rc.bottom);
    cairo_fill(cr);
    cairo_destroy(cr);
}

// Opposite edges and corners share a shape. Null means the hit is no sizing border, which
// WM_SETCURSOR turns into an arrow and a FALSE result.
LPCWSTR sizingCursor(LRESULT hit) {
    switch (hit) {
    case HTLEFT:
    case HTRIGHT: return IDC_SIZEWE;
    case HTTOP:
    case HTBOTTOM: return IDC_SIZENS;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT: return IDC_SIZENWSE;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT: return IDC_SIZENESW;
    default: return nullptr;
    }
}

// The range test relies on the eight border hit codes being consecutive.
bool isSizeMoveCode(LRESULT hit) { return hit == HTCAPTION || (hit >= HTLEFT && hit <= HTBOTTOMRIGHT); }

}  // namespace

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages sent below can run handlers that destroy the window, so a case that needs w after
    // sending must look it up again.
    Window* w = window(hwnd);
    if (!w) return 0;
    switch (message) {
    case WM_NCCREATE: return TRUE;
    case WM_NCCALCSIZE: return 0;
    case WM_NCACTIVATE: return TRUE;
    case WM_NCHITTEST: {
        RECT r = screenRect(*w);
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // Right and bottom are exclusive: with a window spanning 100 to 300, x = 299 is inside and
        // x = 300 is HTNOWHERE.
        return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom ? HTCLIENT : HTNOWHERE;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // By Win32 rules BeginPaint validates the update region, so even this empty pair is needed
        // to stop WM_PAINT from coming back.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND:
        if (!w->cls->background) return 0;
        fillBackground(hwnd, w->cls->background, reinterpret_cast<HDC>(wParam));
        return 1;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SETCURSOR: {
        // The parent may decide first; then the class cursor or a sizing cursor.
        if (w->isChild() && SendMessageW(w->parent, WM_SETCURSOR, wParam, lParam)) return TRUE;
        // The hit code is a signed 16-bit value: 0xFFFE must become -2, not 65534.
        LRESULT hit = static_cast<short>(LOWORD(static_cast<DWORD_PTR>(lParam)));
        if (hit == HTCLIENT) {
            // The parent's handler may have destroyed this window.
            if (!(w = window(hwnd))) return FALSE;
            if (w->cls->cursor) {
                SetCursor(w->cls->cursor);
                return TRUE;
            }
            return FALSE;
        }
        LPCWSTR shape = sizingCursor(hit);
        SetCursor(LoadCursorW(nullptr, shape ? shape : IDC_ARROW));
        return shape ? TRUE : FALSE;
    }
    case WM_MOUSEACTIVATE:
        if (w->isChild()) {
            LRESULT r = SendMessageW(w->parent, WM_MOUSEACTIVATE, wParam, lParam);
            // Zero means the parent left the choice open. The question climbs one parent at a time
            // until a top-level window answers.
            if (r) return r;
        }
        return MA_ACTIVATE;
    case WM_MOUSEWHEEL:
        if (w->isChild()) return SendMessageW(w->parent, message, wParam, lParam);
        return 0;
    case WM_ACTIVATE:
        // A nonzero high word marks a minimized window, which gets no focus. Focus already inside
        // this window is kept; otherwise the remembered child, or the window itself, receives it.
        if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) {
            HWND f = GetFocus();
            if (!f || rootOf(f) != hwnd) {
                HWND remembered = rememberedFocus(hwnd);
                SetFocus(remembered ? remembered : hwnd);
            }
        }
        return 0;
    case WM_NCLBUTTONDOWN:
        if (isSizeMoveCode(static_cast<LRESULT>(wParam))) {
            HWND root = rootOf(hwnd);
            Window* rw = window(root);
            // The hit may land on a child, but the root is what moves. Borders work only on a
            // thick-framed window in its normal state, while the caption needs neither.
            bool canSize = rw && (rw->style & WS_THICKFRAME) && rw->showState == ShowState::Normal;
            if (static_cast<LRESULT>(wParam) == HTCAPTION || canSize)
                startSizeMove(root, static_cast<LRESULT>(wParam), POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        }
        return 0;
    case WM_NCLBUTTONDBLCLK:
        if (static_cast<LRESULT>(wParam) == HTCAPTION) {
            HWND root = rootOf(hwnd);
            if (Window* rw = window(root); rw && (rw->style & WS_MAXIMIZEBOX))
                ShowWindow(root, rw->showState == ShowState::Maximized ? SW_RESTORE : SW_MAXIMIZE);
        }
        return 0;
    case WM_SYSKEYDOWN:
        // Posted, so closing starts only after this key message is done; SC_CLOSE then leads to
        // WM_CLOSE.
        if (wParam == VK_F4 && (GetKeyState(VK_MENU) & 0x8000)) PostMessageW(rootOf(hwnd), WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits are reserved for the system, so 0xF063 still counts as SC_CLOSE
        // (0xF060).
        switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessageW(hwnd, WM_CLOSE, 0, 0); break;
        case SC_MAXIMIZE: ShowWindow(hwnd, SW_MAXIMIZE); break;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); break;
        default: break;
        }
        return 0;
    case WM_WINDOWPOSCHANGED: {
        auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (!pos) return 0;
        if (!(pos->flags & SWP_NOMOVE)) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(pos->x, pos->y));
        // WM_MOVE and WM_SIZE come from here, so a procedure that keeps this message to itself
        // gets neither from this code. The WM_MOVE handler may destroy the window, hence the new
        // lookup.
        if (!(pos->flags & SWP_NOSIZE) && (w = window(hwnd))) {
            WPARAM kind = w->showState == ShowState::Maximized ? SIZE_MAXIMIZED
                          : w->showState == ShowState::Minimized ? SIZE_MINIMIZED
                                                                 : SIZE_RESTORED;
            SendMessageW(hwnd, WM_SIZE, kind, MAKELPARAM(pos->cx, pos->cy));
        }
        return 0;
    }
    case WM_GETTEXT: return GetWindowTextW(hwnd, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH: return GetWindowTextLengthW(hwnd);
    case WM_SETTEXT: return SetWindowTextW(hwnd, reinterpret_cast<LPCWSTR>(lParam));
    case WM_SETICON: {
        HICON icon = reinterpret_cast<HICON>(lParam);
        // Any wParam but ICON_SMALL selects the big icon. The old handle goes back to the caller
        // and is not freed here.
        HICON old = wParam == ICON_SMALL ? w->iconSmall : w->iconBig;
        (wParam == ICON_SMALL ? w->iconSmall : w->iconBig) = icon;
        return reinterpret_cast<LRESULT>(old);
    }
    default: return 0;
    }
}
