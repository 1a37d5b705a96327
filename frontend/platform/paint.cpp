// Invalid regions, WM_PAINT, BeginPaint/EndPaint and device contexts.
// The update region of a window is kept as one bounding rectangle.

#include <algorithm>
#include <cairo.h>
#include <cstring>

#include "platform/platform_internal.h"

namespace platform {

namespace {

// Smallest rectangle around both, gaps included: {10,10,20,20} with {50,50,60,60} gives
// {10,10,60,60}. An empty RECT{} is not ignored but pulls the result to the origin.
RECT unite(const RECT& a, const RECT& b) {
    return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

// Right and bottom are exclusive. Inverted rectangles, which intersecting disjoint ones produces,
// count as empty too.
bool isEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

// Adds a clipped rectangle, or the whole area for null, to the window's pending update. Takes the
// state mutex, which is not recursive, so a caller must not hold it.
void invalidateWindow(HWND hwnd, const RECT* rect, bool erase) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end()) return;
        Window& w = *it->second;
        RECT client{0, 0, std::max<LONG>(0, w.width()), std::max<LONG>(0, w.height())};
        RECT r = client;
        if (rect) {
            r = RECT{std::max(rect->left, client.left), std::max(rect->top, client.top),
                     std::min(rect->right, client.right), std::min(rect->bottom, client.bottom)};
        }
        // Leaving before the flag is set keeps the rule that an invalid window has a non-empty
        // update rectangle.
        if (isEmpty(r)) return;
        // The old rectangle counts only while the window is invalid; uniting with a cleared one
        // would stretch the update to 0,0.
        w.updateRect = w.invalid ? unite(w.updateRect, r) : r;
        w.invalid = true;
        // An erase request sticks: a later invalidation without erase does not cancel it.
        w.eraseNeeded = w.eraseNeeded || erase;
    }
    // Wakes a waiting loop so that its next retrieval reaches findPaint.
    backend().wake();
}

// The first visible window needing paint, parents before children.
bool findPaint(MSG& out, HWND filter) {
    State& s = state();
    // Handles are gathered under the lock and examined after it is released, so each is looked up
    // again below.
    std::vector<HWND> candidates;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (HWND h : s.creationOrder) {
            auto it = s.windows.find(h);
            if (it != s.windows.end() && it->second->invalid) candidates.push_back(h);
        }
    }
    for (HWND h : candidates) {
        if (filter && h != filter && !IsChild(filter, h)) continue;
        if (!reallyVisible(h)) continue;
        Window* w = window(h);
        if (!w || w->destroying) continue;
        // The invalid flag stays set here. Until BeginPaint or ValidateRect clears it, the same
        // window is found again at the next retrieval.
        out = MSG{};
        out.hwnd = h;
        out.message = WM_PAINT;
        out.time = static_cast<DWORD>(backend().nowMs());
        return true;
    }
    return false;
}

}  // namespace platform

using namespace platform;

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    if (!hwnd || !IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    invalidateWindow(hwnd, rect, erase != FALSE);
    return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return FALSE;
    // With an update of {10,10,50,50}, validating {0,0,30,60} changes nothing, since the right
    // part is not covered; the call still returns TRUE.
    Window& w = *it->second;
    // A bounding rectangle can only be cleared when the whole of it is validated.
    if (!rect || (rect->left <= w.updateRect.left && rect->top <= w.updateRect.top &&
                  rect->right >= w.updateRect.right && rect->bottom >= w.updateRect.bottom)) {
        w.invalid = false;
        w.eraseNeeded = false;
        w.updateRect = RECT{};
    }
    return TRUE;
}

// Only reads the state. The unnamed last argument has no effect, and a pending erase is left for
// BeginPaint.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end() || !it->second->invalid) {
        if (rect) *rect = RECT{};
        return FALSE;
    }
    if (rect) *rect = it->second->updateRect;
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
    Window* w = window(hwnd);
    if (!w) return FALSE;
    // Sent directly, so painting is finished before this returns. A hidden window stays invalid
    // and is painted once it is visible.
    if (w->invalid && reallyVisible(hwnd)) SendMessageW(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

// Marks first and paints afterwards: the children are marked without RDW_UPDATENOW, so the whole
// tree is up to date before the first paint handler runs. Children get a null rectangle, meaning
// their whole area.
BOOL RedrawWindow(HWND hwnd, const RECT* rect, void*, UINT flags) {
    Window* w = window(hwnd);
    if (!w) return FALSE;
    if (flags & RDW_INVALIDATE) invalidateWindow(hwnd, rect, (flags & RDW_ERASE) != 0);
    if (flags & RDW_VALIDATE) ValidateRect(hwnd, rect);
    if (flags & RDW_ALLCHILDREN) {
        std::vector<HWND> children = w->children;
        for (HWND c : children) RedrawWindow(c, nullptr, nullptr, flags & ~RDW_UPDATENOW);
    }
    if (flags & RDW_UPDATENOW) {
        UpdateWindow(hwnd);
        // Painting can run code that destroys the window, so the earlier pointer must not be used
        // again.
        if ((w = window(hwnd)) && (flags & RDW_ALLCHILDREN)) {
            // Copied because paint handlers may add or remove children during the loop; a handle
            // that has gone simply returns FALSE.
            std::vector<HWND> children = w->children;
            for (HWND c : children) RedrawWindow(c, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
        }
    }
    return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
    Window* w = window(hwnd);
    if (!w || !ps) return nullptr;
    *ps = PAINTSTRUCT{};
    bool erase;
    {
        // The update is taken and cleared before any drawing, so an invalidation made while
        // painting counts towards the next WM_PAINT. The lock ends before the erase message is
        // sent, whose handler may need it.
        std::lock_guard<std::mutex> lock(state().mutex);
        // A WM_PAINT sent to a window with nothing invalid gets an empty rectangle.
        ps->rcPaint = w->invalid ? w->updateRect : RECT{};
        erase = w->eraseNeeded;
        w->invalid = false;
        w->eraseNeeded = false;
        w->updateRect = RECT{};
    }
    HDC dc = GetDC(hwnd);
    ps->hdc = dc;
    if (erase) {
        // fErase tells the caller whether the background still needs erasing.
        ps->fErase = SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
    }
    return dc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
    if (!ps) return FALSE;
    // The handler may have destroyed its window; presenting is then skipped, but the context is
    // still released.
    if (IsWindow(hwnd)) Platform_MarkWindowPresented(hwnd, ps->rcPaint);
    ReleaseDC(hwnd, ps->hdc);
    return TRUE;
}

// A null argument gives FALSE, even when both are null.
BOOL EqualRect(const RECT* a, const RECT* b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

// Moves pixels inside the window's surface and reports what has to be redrawn. Of the flags, only
// SW_INVALIDATE has an effect, and asking for an update region fails with ERROR.
int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip, void* updateRegion, RECT* update,
                   UINT flags) {
    if (update) *update = RECT{};
    if (updateRegion) return ERROR;
    cairo_surface_t* surface = Platform_GetWindowSurface(hwnd);
    // Both accepted formats use four bytes per pixel, which the offsets below depend on.
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 &&
         cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return ERROR;
    }
    const RECT client{0, 0, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)};
    const auto intersect = [](const RECT& a, const RECT& b) {
        return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                    std::min(a.bottom, b.bottom)};
    };
    const RECT bound = clip ? intersect(*clip, client) : client;
    const RECT area = intersect(scroll ? *scroll : client, bound);
    if (isEmpty(area) || (dx == 0 && dy == 0)) return NULLREGION;
    // Where the moved pixels land inside the clip, and where they come from.
    const RECT target = intersect(RECT{area.left + dx, area.top + dy, area.right + dx, area.bottom + dy}, bound);
    if (!isEmpty(target)) {
        // Cairo requires a flush before its pixels are touched directly and a dirty mark
        // afterwards.
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        const long stride = cairo_image_surface_get_stride(surface);
        const size_t bytes = static_cast<size_t>(target.right - target.left) * 4;
        const auto moveRow = [&](LONG y) {
            // memmove, because in a purely horizontal scroll source and destination overlap within
            // one row.
            std::memmove(data + y * stride + target.left * 4, data + (y - dy) * stride + (target.left - dx) * 4, bytes);
        };
        // Rows are taken in the order that reads each before it is written over.
        if (dy > 0)
            for (LONG y = target.bottom - 1; y >= target.top; --y) moveRow(y);
        else
            for (LONG y = target.top; y < target.bottom; ++y) moveRow(y);
        cairo_surface_mark_dirty(surface);
        Platform_MarkWindowPresented(hwnd, target);
    }
    // A diagonal move uncovers an L shape, which one rectangle cannot describe, so the whole area
    // is reported then, as it is when no moved pixel lands inside the clip.
    RECT uncovered = area;
    if (dx == 0 && !isEmpty(target)) {
        if (dy < 0) uncovered.top = target.bottom;
        else uncovered.bottom = target.top;
    } else if (dy == 0 && !isEmpty(target)) {
        if (dx < 0) uncovered.left = target.right;
        else uncovered.right = target.left;
    }
    if (update) *update = uncovered;
    if ((flags & SW_INVALIDATE) && !isEmpty(uncovered)) InvalidateRect(hwnd, &uncovered, FALSE);
    return SIMPLEREGION;
}

// Returns null for a window without a surface. A context obtained here must go back through
// ReleaseDC, or its surface reference is never dropped.
HDC GetDC(HWND hwnd) {
    cairo_surface_t* surface = Platform_GetWindowSurface(hwnd);
    if (!surface) return nullptr;
    auto* dc = new PlatformDC();
    dc->hwnd = hwnd;
    // The window replaces its surface when resized and drops it when destroyed:
    // the context keeps the one it was given alive until it is released.
    dc->surface = cairo_surface_reference(surface);
    return dc;
}

// The window handle is ignored, so a context can be released after its window is gone. This may
// free the last reference to the surface.
int ReleaseDC(HWND, HDC dc) {
    if (!dc) return 0;
    cairo_surface_destroy(dc->surface);
    delete dc;
    return 1;
}
