// Window geometry, visibility, z-order, coordinates, backing surfaces and
// their composition.

#include <algorithm>
#include <cairo.h>

#include "platform/platform_internal.h"

namespace platform {

// Child rectangles are in the parent's client pixels, so each parent's left and top is added on
// the way up, and the walk ends after adding the top-level window, whose rectangle is already in
// screen pixels. A child at (10, 20) in a window at (100, 50) gives a top-left of (110, 70).
RECT screenRect(const Window& w) {
    RECT r = w.rect;
    for (Window* p = w.isChild() ? window(w.parent) : nullptr; p; p = p->isChild() ? window(p->parent) : nullptr) {
        r.left += p->rect.left;
        r.right += p->rect.left;
        r.top += p->rect.top;
        r.bottom += p->rect.top;
    }
    return r;
}

// Makes the backing surface match the window's size. The old pixels are painted into the new
// surface at (0, 0), so what was drawn survives a resize until the window repaints. The record
// owns the surface and the old one is destroyed here, so a pointer obtained earlier must not be
// used after a size change.
void resizeSurface(Window& w) {
    int width = std::max<LONG>(0, w.width());
    int height = std::max<LONG>(0, w.height());
    if (w.surface && cairo_image_surface_get_width(w.surface) == width &&
        cairo_image_surface_get_height(w.surface) == height)
        return;
    cairo_surface_t* fresh = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (w.surface) {
        cairo_t* cr = cairo_create(fresh);
        cairo_set_source_surface(cr, w.surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(w.surface);
    }
    w.surface = fresh;
    w.opaque = false;  // what the old surface did not cover is transparent
}

// Offset of a window's client origin inside its root window.
static POINT offsetInRoot(HWND hwnd) {
    // Unlike screenRect, this leaves out the root's own position, because the loop stops at the
    // first window that is not a child. For a root window the result is (0, 0).
    POINT off{0, 0};
    for (Window* w = window(hwnd); w && w->isChild(); w = window(w->parent)) {
        off.x += w->rect.left;
        off.y += w->rect.top;
    }
    return off;
}

// A child's rectangle is already in its parent's client pixels, so the area is passed on
// unconverted. Does nothing for a top-level window.
static void invalidateParentArea(Window& w, const RECT& area) {
    if (w.isChild()) {
        InvalidateRect(w.parent, &area, TRUE);
    }
}

// Common path for geometry changes from callers and from the backend. With notify set,
// WM_WINDOWPOSCHANGED is sent even when the rectangle is unchanged. The message goes out last,
// after rectangle, surface and backend are up to date, so the window procedure sees the new state
// and nothing here touches the window afterwards.
void setWindowRect(HWND hwnd, const RECT& rect, bool notify) {
    std::shared_ptr<Window> w = findWindow(hwnd);
    if (!w) return;
    RECT old = w->rect;
    bool moved = old.left != rect.left || old.top != rect.top;
    bool sized = w->width() != rect.right - rect.left || w->height() != rect.bottom - rect.top;
    if (!moved && !sized && !notify) return;
    {
        // The lock covers only the assignment. It must be released before the message below, since
        // a window procedure that moves a window comes back here and would lock the same
        // non-recursive mutex again.
        std::lock_guard<std::mutex> lock(state().mutex);
        w->rect = rect;
    }
    if (sized) {
        resizeSurface(*w);
        InvalidateRect(hwnd, nullptr, TRUE);
    }
    // The old rectangle is used because that is the part of the parent the child may have
    // uncovered.
    if ((moved || sized) && w->visible()) invalidateParentArea(*w, old);
    if (!w->isChild() && (moved || sized)) backend().topLevelGeometryChanged(*w);
    if (notify) {
        WINDOWPOS pos{};
        pos.hwnd = hwnd;
        pos.x = static_cast<int>(rect.left);
        pos.y = static_cast<int>(rect.top);
        pos.cx = static_cast<int>(rect.right - rect.left);
        pos.cy = static_cast<int>(rect.bottom - rect.top);
        // The flags tell the receiver what really changed: a window moved from (0, 0) to (10, 0)
        // at the same size gets SWP_NOSIZE but not SWP_NOMOVE.
        pos.flags = SWP_NOZORDER | SWP_NOACTIVATE | (moved ? 0 : SWP_NOMOVE) | (sized ? 0 : SWP_NOSIZE);
        SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    }
}

void topLevelChangedByBackend(HWND hwnd, const RECT& screen) {
    Window* w = window(hwnd);
    if (!w || w->isChild()) return;
    RECT old = w->rect;
    // setWindowRect is called with notify set and would send its message even for an equal
    // rectangle, so a report that changes nothing has to end here.
    if (old.left == screen.left && old.top == screen.top && old.right == screen.right && old.bottom == screen.bottom)
        return;
    setWindowRect(hwnd, screen, true);
}

void windowStateChangedByBackend(HWND hwnd, ShowState st) {
    Window* w = window(hwnd);
    // ShowWindow stores the new state before it tells the backend, so a backend that reports the
    // same state back is stopped by this test instead of looping.
    if (!w || w->showState == st) return;
    if (st == ShowState::Minimized) ShowWindow(hwnd, SW_MINIMIZE);
    else if (st == ShowState::Maximized) ShowWindow(hwnd, SW_MAXIMIZE);
    else ShowWindow(hwnd, SW_RESTORE);
}

}  // namespace platform

using namespace platform;

namespace {

// Lists run from top to bottom: the front of the list is the topmost window. The topmost flag is
// changed before the position is chosen, because the search below depends on it. With A and B
// topmost in the list A, B, C, D, raising D with HWND_TOP gives A, B, D, C.
void moveInZOrder(Window& w, HWND insertAfter) {
    State& s = state();
    std::vector<HWND>* list = &s.topLevels;
    if (w.isChild()) {
        Window* p = window(w.parent);
        if (!p) return;
        list = &p->children;
    }
    if (insertAfter == HWND_TOPMOST) w.exStyle |= WS_EX_TOPMOST;
    if (insertAfter == HWND_NOTOPMOST) w.exStyle &= ~WS_EX_TOPMOST;
    std::erase(*list, w.handle);
    auto pos = list->begin();
    if (insertAfter == HWND_BOTTOM) {
        pos = list->end();
    } else if (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST) {
        if (!w.isChild() && !(w.exStyle & WS_EX_TOPMOST)) {
            while (pos != list->end()) {
                Window* t = window(*pos);
                if (!t || !(t->exStyle & WS_EX_TOPMOST)) break;
                ++pos;
            }
        }
    } else {
        auto after = std::find(list->begin(), list->end(), insertAfter);
        // An insertAfter that is not among the siblings, or is the window itself (just erased),
        // puts the window at the front.
        pos = after == list->end() ? list->begin() : after + 1;
    }
    list->insert(pos, w.handle);
    if (w.visible()) InvalidateRect(w.handle, nullptr, FALSE);
}

// Every call that can run a window procedure may destroy the window: the
// record is looked up again after each one, and the work stops once it is gone.
void setVisible(HWND hwnd, bool visible, bool activate) {
    Window* w = window(hwnd);
    if (!w || w->visible() == visible) return;
    // The style bit changes before WM_SHOWWINDOW is sent, so the procedure sees the new
    // visibility, and a nested call asking for the same state returns at once.
    if (visible) w->style |= WS_VISIBLE;
    else w->style &= ~WS_VISIBLE;
    SendMessageW(hwnd, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
    if (!(w = window(hwnd))) return;
    if (visible) InvalidateRect(hwnd, nullptr, TRUE);
    else invalidateParentArea(*w, w->rect);
    if (!visible) {
        dropInputState(hwnd);  // WM_KILLFOCUS, WM_CAPTURECHANGED
        if (!(w = window(hwnd))) return;
    }
    if (!w->isChild()) {
        backend().topLevelVisibilityChanged(*w, activate);
        if (visible && activate) SetActiveWindow(hwnd);
    }
}

}  // namespace

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    Window* w = window(hwnd);
    if (!w || !rect) return FALSE;
    *rect = screenRect(*w);
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
    Window* w = window(hwnd);
    if (!w || !rect) return FALSE;
    *rect = RECT{0, 0, std::max<LONG>(0, w->width()), std::max<LONG>(0, w->height())};
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* pt) {
    Window* w = window(hwnd);
    if (!w || !pt) return FALSE;
    RECT r = screenRect(*w);
    pt->x += r.left;
    pt->y += r.top;
    return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* pt) {
    Window* w = window(hwnd);
    if (!w || !pt) return FALSE;
    RECT r = screenRect(*w);
    pt->x -= r.left;
    pt->y -= r.top;
    return TRUE;
}

// A null window stands for the screen, with origin (0, 0). Both origins are taken in screen pixels
// and their difference is added to each point: from (100, 50) to (30, 20) moves (5, 5) to (75,
// 35). The result packs dx in the low word and dy in the high word, so 0 means either failure or
// no offset.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
    POINT a{0, 0}, b{0, 0};
    if (from && !ClientToScreen(from, &a)) return 0;
    if (to && !ClientToScreen(to, &b)) return 0;
    LONG dx = a.x - b.x, dy = a.y - b.y;
    for (UINT i = 0; i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    return static_cast<int>(MAKELPARAM(static_cast<int>(dx), static_cast<int>(dy)));
}

// Applies the steps in a fixed order: z-order, frame message, rectangle, then visibility, so a
// window being shown already has its new place and size. Steps that can run a window procedure are
// followed by a fresh lookup, here or inside setVisible.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    Window* w = window(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!(flags & SWP_NOZORDER)) moveInZOrder(*w, insertAfter);
    if (flags & SWP_FRAMECHANGED) {
        NCCALCSIZE_PARAMS nc{};
        nc.rgrc[0] = w->rect;
        SendMessageW(hwnd, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&nc));
        if (!(w = window(hwnd))) return FALSE;
    }
    RECT r = w->rect;
    // The move keeps the size, and the resize then works from the moved corner. From (10, 10, 110,
    // 60), a move to (30, 40) gives (30, 40, 130, 90), and a size of 200 by 80 then gives (30, 40,
    // 230, 120). Negative sizes become 0.
    if (!(flags & SWP_NOMOVE)) {
        r.right = x + (r.right - r.left);
        r.bottom = y + (r.bottom - r.top);
        r.left = x;
        r.top = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + std::max(0, cx);
        r.bottom = r.top + std::max(0, cy);
    }
    setWindowRect(hwnd, r, true);
    if (flags & SWP_SHOWWINDOW) setVisible(hwnd, true, !(flags & SWP_NOACTIVATE));
    if (flags & SWP_HIDEWINDOW) setVisible(hwnd, false, false);
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Returns whether the window was visible before the call, not whether the command succeeded.
// Commands that break out of the switch, such as maximizing a child, end up simply showing the
// window.
BOOL ShowWindow(HWND hwnd, int command) {
    Window* w = window(hwnd);
    if (!w) return FALSE;
    BOOL wasVisible = w->visible();
    bool activate = !(w->exStyle & WS_EX_NOACTIVATE) && command != SW_SHOWNA && command != SW_SHOWNOACTIVATE &&
                    command != SW_SHOWMINNOACTIVE;
    switch (command) {
    case SW_HIDE: setVisible(hwnd, false, false); return wasVisible;
    case SW_MAXIMIZE: {
        if (w->isChild()) break;
        RECT mon = backend().monitorRect(), work = backend().workArea();
        MINMAXINFO mmi{};
        mmi.ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
        // The position is relative to the monitor and the monitor origin is added back below. With
        // a monitor at (1920, 0) and a work area of (1920, 30, 3840, 1080), the defaults are
        // position (0, 30) and size 1920 by 1050. The window procedure may change them while
        // handling WM_GETMINMAXINFO.
        mmi.ptMaxPosition = POINT{work.left - mon.left, work.top - mon.top};
        mmi.ptMinTrackSize = POINT{1, 1};
        mmi.ptMaxTrackSize = mmi.ptMaxSize;
        SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        if (!(w = window(hwnd))) return wasVisible;
        // Only a normal rectangle is saved, so going from minimized to maximized keeps the one to
        // restore.
        if (w->showState == ShowState::Normal) w->restoreRect = w->rect;
        w->showState = ShowState::Maximized;
        setVisible(hwnd, true, activate);
        if (!(w = window(hwnd))) return wasVisible;
        RECT r{mon.left + mmi.ptMaxPosition.x, mon.top + mmi.ptMaxPosition.y, 0, 0};
        r.right = r.left + mmi.ptMaxSize.x;
        r.bottom = r.top + mmi.ptMaxSize.y;
        backend().topLevelStateChanged(*w);
        setWindowRect(hwnd, r, true);
        return wasVisible;
    }
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE: {
        if (w->isChild() || w->showState == ShowState::Minimized) break;
        if (w->showState == ShowState::Normal) w->restoreRect = w->rect;
        w->showState = ShowState::Minimized;
        // A minimized window keeps WS_VISIBLE and its rectangle; only showState and the backend
        // tell it apart, so WM_SIZE is sent by hand.
        setVisible(hwnd, true, false);
        if (!(w = window(hwnd))) return wasVisible;
        backend().topLevelStateChanged(*w);
        SendMessageW(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
        return wasVisible;
    }
    case SW_RESTORE:
    case SW_SHOWNORMAL:
    case SW_SHOWDEFAULT:
        if (!w->isChild() && w->showState != ShowState::Normal) {
            bool fromMinimized = w->showState == ShowState::Minimized;
            RECT back = w->restoreRect;
            w->showState = ShowState::Normal;
            setVisible(hwnd, true, activate);
            if (!(w = window(hwnd))) return wasVisible;
            backend().topLevelStateChanged(*w);
            setWindowRect(hwnd, back, true);
            // Minimizing left the rectangle alone, so setWindowRect may find no size change and
            // invalidate nothing; the repaint is requested here.
            if (fromMinimized) InvalidateRect(hwnd, nullptr, TRUE);
            return wasVisible;
        }
        break;
    default: break;
    }
    setVisible(hwnd, true, activate);
    return wasVisible;
}

BOOL IsWindowVisible(HWND hwnd) { return reallyVisible(hwnd) ? TRUE : FALSE; }

BOOL IsZoomed(HWND hwnd) {
    Window* w = window(hwnd);
    return w && w->showState == ShowState::Maximized;
}

BOOL IsIconic(HWND hwnd) {
    Window* w = window(hwnd);
    return w && w->showState == ShowState::Minimized;
}

// Looks at direct children only, front to back, so the topmost visible one wins. Right and bottom
// edges are exclusive. A point inside the parent but on no child returns the parent, and one
// outside returns null.
HWND ChildWindowFromPoint(HWND parent, POINT pt) {
    Window* p = window(parent);
    if (!p) return nullptr;
    if (pt.x < 0 || pt.y < 0 || pt.x >= p->width() || pt.y >= p->height()) return nullptr;
    for (HWND c : p->children) {
        Window* cw = window(c);
        if (cw && cw->visible() && pt.x >= cw->rect.left && pt.x < cw->rect.right && pt.y >= cw->rect.top &&
            pt.y < cw->rect.bottom)
            return c;
    }
    return parent;
}

// The surface is created on first request. It stays owned by the window record, so the caller must
// not destroy it.
cairo_surface_t* Platform_GetWindowSurface(HWND hwnd) {
    Window* w = window(hwnd);
    if (!w || w->destroying) return nullptr;
    if (!w->surface) resizeSurface(*w);
    return w->surface;
}

// The backend presents whole top-level windows, so the area is shifted into root coordinates: (0,
// 0, 5, 5) in a child at (10, 20) becomes (10, 20, 15, 25).
void Platform_MarkWindowPresented(HWND hwnd, const RECT& area) {
    if (!reallyVisible(hwnd)) return;
    HWND root = rootOf(hwnd);
    Window* rw = window(root);
    if (!rw) return;
    POINT off = offsetInRoot(hwnd);
    RECT r{area.left + off.x, area.top + off.y, area.right + off.x, area.bottom + off.y};
    backend().present(*rw, r);
}

UINT GetDpiForWindow(HWND hwnd) {
    Window* root = window(rootOf(hwnd));
    return root ? root->dpi : 0;
}

// A clear with a see-through colour ends opacity even if partial, while an opaque colour
// establishes it only when it fills the whole surface. A partial opaque clear leaves the flag as
// it was.
void Platform_NoteWindowCleared(HWND hwnd, bool wholeSurface, bool opaqueColour) {
    Window* w = window(hwnd);
    if (!w) return;
    if (!opaqueColour) w->opaque = false;
    else if (wholeSurface) w->opaque = true;
}

// Whether a visible child, opaque or itself hidden under an opaque child of
// its own, covers the whole of an area (in the window's coordinates).
static bool hiddenUnderChild(const Window& w, double x1, double y1, double x2, double y2) {
    // One child must cover the area alone; two children covering half each do not count. For the
    // recursion the area moves into the child's coordinates: (10, 10, 50, 50) under a child at (5,
    // 5) becomes (5, 5, 45, 45).
    for (HWND h : w.children) {
        const Window* c = window(h);
        if (!c || !c->visible() || x1 < c->rect.left || y1 < c->rect.top || x2 > c->rect.right ||
            y2 > c->rect.bottom)
            continue;
        if ((c->opaque && c->surface) ||
            hiddenUnderChild(*c, x1 - c->rect.left, y1 - c->rect.top, x2 - c->rect.left, y2 - c->rect.top))
            return true;
    }
    return false;
}

// Whether the window's own surface is opaque and reaches over the whole window.
static bool opaqueOverWindow(const Window& w) {
    // The size test matters to the composer: copying with the SOURCE operator would write
    // transparent pixels wherever the surface falls short of the window.
    return w.opaque && w.surface && cairo_surface_get_type(w.surface) == CAIRO_SURFACE_TYPE_IMAGE &&
           cairo_image_surface_get_width(w.surface) >= w.width() &&
           cairo_image_surface_get_height(w.surface) >= w.height();
}

bool Platform_WindowCoversOpaque(HWND hwnd, double x1, double y1, double x2, double y2) {
    const Window* w = window(hwnd);
    if (!w || !w->visible()) return false;
    return opaqueOverWindow(*w) || hiddenUnderChild(*w, x1, y1, x2, y2);
}

void Platform_ComposeWindow(HWND hwnd, cairo_t* cr) {
    Window* w = window(hwnd);
    if (!w) return;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // The extents come in the current coordinates, so after the translate and clip below, each
    // nested call gets the area in its own window's pixels.
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    // A surface wholly under an opaque child is not drawn: the child covers it.
    if (w->surface && !hiddenUnderChild(*w, x1, y1, x2, y2)) {
        cairo_set_source_surface(cr, w->surface, 0, 0);
        // An opaque surface hides what lies under it: its pixels are copied
        // rather than blended over it, with the same result.
        const bool copy = opaqueOverWindow(*w);
        if (copy) cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        if (copy) cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    // Reverse order draws the bottom child first, so children nearer the front end up on top. The
    // save and restore pair confines each child's offset and clip to that child.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
        Window* c = window(*it);
        if (!c || !c->visible()) continue;
        cairo_save(cr);
        cairo_translate(cr, c->rect.left, c->rect.top);
        cairo_rectangle(cr, 0, 0, c->width(), c->height());
        cairo_clip(cr);
        Platform_ComposeWindow(*it, cr);
        cairo_restore(cr);
    }
}
