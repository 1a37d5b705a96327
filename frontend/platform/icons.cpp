// The application's icons, drawn at the asked size, and DrawIconEx.

#include <algorithm>
#include <cairo.h>
#include <cmath>

#include "platform/platform_internal.h"
#include "platform/text_convert.h"

// Draws the application's tile with cairo in two colourings, hands it out as icon handles and
// paints such an icon into a device context. Both loaders go through makeIcon, which turns a
// resource name into a kind and then either reuses a process-wide icon for that kind and size or
// creates a private one. The shared flag set there decides what DestroyIcon does: a private icon
// is freed with its surface, a shared one stays.
struct PlatformIcon {
    cairo_surface_t* surface;
    bool shared;
};

namespace {

// A rounded tile with three rows of cells: light on dark, or dark on light
// for the inverted variant shown on the dark title band.
cairo_surface_t* drawAppIcon(int size, bool inverted) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    double r = size * 0.18;
    double back = inverted ? 0.95 : 0.09, cell = inverted ? 0.09 : 0.95;
    cairo_new_sub_path(cr);
    cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, back * 0.6, back * 0.75, back);
    cairo_fill(cr);
    // At size 32 the pad is 6.4, the gap 1.92 and a cell 5.12, so the third cell ends at 25.6 and
    // leaves the same 6.4 margin.
    double pad = size * 0.2, gap = size * 0.06, cw = (size - 2 * pad - 2 * gap) / 3.0;
    cairo_set_source_rgb(cr, cell, cell, cell);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            cairo_rectangle(cr, pad + col * (cw + gap), pad + row * (cw + gap), cw, cw);
    cairo_fill(cr);
    cairo_destroy(cr);
    return s;
}

int iconKind(LPCWSTR name) {
    if (!name) return -1;
    // An integer resource is a number stored in the pointer, so it must be sorted out before
    // WideLength reads the name as a string.
    if (IS_INTRESOURCE(name)) return reinterpret_cast<UINT_PTR>(name) == 32512 ? 0 : -1;
    std::u16string_view n(name, platform::WideLength(name));
    if (n == u"IDI_APPLICATION") return 0;
    if (n == u"IDI_APPLICATION_INVERTED") return 1;
    return -1;
}

HICON makeIcon(LPCWSTR name, int size, bool shared) {
    int kind = iconKind(name);
    if (kind < 0 || size <= 0 || size > 1024) return nullptr;
    // Shared icons live as long as the process, one per (kind, size).
    // The table is never destroyed: the icons stay reachable until the very end.
    static std::mutex mutex;
    static auto* sharedIcons = new std::map<std::pair<int, int>, PlatformIcon*>();
    if (shared) {
        // The lock covers lookup and drawing, so two threads asking for the same new icon end up
        // with one slot.
        std::lock_guard<std::mutex> lock(mutex);
        auto& slot = (*sharedIcons)[{kind, size}];
        if (!slot) slot = new PlatformIcon{drawAppIcon(size, kind == 1), true};
        return slot;
    }
    return new PlatformIcon{drawAppIcon(size, kind == 1), false};
}

}  // namespace

HICON LoadIconW(HINSTANCE, LPCWSTR name) { return makeIcon(name, 32, true); }

HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
    if (type != IMAGE_ICON) return nullptr;
    int size = std::max(cx, cy);
    if (size <= 0) size = 32;
    return reinterpret_cast<HANDLE>(makeIcon(name, size, (flags & LR_SHARED) != 0));
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH, UINT) {
    if (!dc || !dc->surface || !icon) return FALSE;
    int w = cairo_image_surface_get_width(icon->surface), h = cairo_image_surface_get_height(icon->surface);
    if (cx <= 0) cx = w;
    if (cy <= 0) cy = h;
    cairo_t* cr = cairo_create(dc->surface);
    // Moving before scaling keeps the position in surface pixels; a 32-pixel icon drawn at 16 is
    // then scaled by 0.5 around that corner.
    cairo_translate(cr, dc->offsetX + x, dc->offsetY + y);
    cairo_scale(cr, static_cast<double>(cx) / w, static_cast<double>(cy) / h);
    cairo_set_source_surface(cr, icon->surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    Platform_MarkWindowPresented(dc->hwnd, RECT{x, y, x + cx, y + cy});
    return TRUE;
}

BOOL DestroyIcon(HICON icon) {
    if (!icon) return FALSE;
    // Reports success without freeing, because the shared table still holds this pointer and later
    // loads return it again.
    if (icon->shared) return TRUE;
    cairo_surface_destroy(icon->surface);
    delete icon;
    return TRUE;
}

cairo_surface_t* Platform_GetIconSurface(HICON icon) { return icon ? icon->surface : nullptr; }
