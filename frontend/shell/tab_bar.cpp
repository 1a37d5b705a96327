/*
 * Runs the tab strip as a child window: mouse messages are turned into DIPs, tested against
 * rectangles and passed on to the tab container. TabBar_Layout computes the entry rectangles that
 * hit testing reads, so it must follow a change of entry count, width or metrics. Selecting starts
 * here and goes to the container, while adding and removing entries comes back from the container
 * through TabBar_AddEntry and TabBar_RemoveEntry. The bar record hangs on the window's extra
 * bytes, set last in creation and cleared first in destruction. Both peer links must be set before
 * clicks are handled.
 */
#include "shell/tab_bar.h"

#include <cstdio>
#include <cstdlib>

#include "platform/text_convert.h"
#include "shell/graphics_utils.h"
#include "shell/tab_container.h"

namespace {

const WCHAR kClassName[] = u"CustomTabBarClass";

// Null until TabBar_Create has stored the record and again once TabBar_Destroy has cleared it;
// TabBarProc then leaves the message to the system.
TabBar* recordOf(HWND hwnd) { return reinterpret_cast<TabBar*>(GetWindowLongPtrW(hwnd, 0)); }

// None of these values includes dpiScale, so TabBar_SetDpi can set them again without scaling
// twice.
void setStandardMetrics(TabBar* bar) {
    bar->barHeight = 2;
    bar->minTabWidth = 80;
    bar->maxTabWidth = 200;
    bar->tabHeight = 28;
    bar->tabSpacing = 2;
    bar->newTabButtonSize = 28;
}

// The pointers are nulled because paint and TabBar_Resize test renderTarget, and createResources
// may fill the fields again afterwards.
void releaseResources(TabBar* bar) {
    Com_Release(bar->textFormat);
    Com_Release(bar->brush);
    Com_Release(bar->renderTarget);
    bar->textFormat = nullptr;
    bar->brush = nullptr;
    bar->renderTarget = nullptr;
}

// Needs hwnd, dpi and dpiScale set beforehand, and the old resources released, since it overwrites
// the pointers. On false, the bar holds no render target.
bool createResources(TabBar* bar) {
    ID2D1Factory* factory = nullptr;
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &factory))) return false;
    RECT rc{};
    GetClientRect(bar->hwnd, &rc);
    const float dpi = static_cast<float>(bar->dpi);
    // Passing the window's DPI makes Direct2D draw in DIPs, while the target size is in pixels. An
    // empty client area still asks for 1 x 1.
    HRESULT hr = factory->CreateHwndRenderTarget(
        D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                     D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi,
                                     dpi),
        D2D1::HwndRenderTargetProperties(bar->hwnd, D2D1::SizeU(rc.right > 0 ? rc.right : 1,
                                                                rc.bottom > 0 ? rc.bottom : 1)),
        &bar->renderTarget);
    // The render target keeps its own reference to the factory, so this one can go whether or not
    // the call succeeded.
    factory->Release();
    if (FAILED(hr)) return false;
    if (FAILED(bar->renderTarget->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &bar->brush))) {
        releaseResources(bar);
        return false;
    }
    // The text format is optional: the bar only ever draws its background.
    IDWriteFactory* dwrite = nullptr;
    if (SUCCEEDED(DWrite_GetSharedFactory(&dwrite))) {
        if (SUCCEEDED(DWrite_CreateTextFormat(dwrite, u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                              DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                              11.0f * bar->dpiScale, u"en-us", &bar->textFormat))) {
            DWrite_SetTextAlignment(bar->textFormat, DWRITE_TEXT_ALIGNMENT_CENTER);
            DWrite_SetParagraphAlignment(bar->textFormat, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
        }
        dwrite->Release();
    }
    return true;
}

bool inside(const D2D1_RECT_F& r, float x, float y) { return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom; }

// Returns the entry under a point in DIPs, or -1. Edges count as inside; the spacing between tabs
// keeps neighbours from sharing one.
int entryAt(const TabBar* bar, float x, float y) {
    for (int i = 0; i < bar->entryCount; ++i)
        if (inside(bar->entries[i].rect, x, y)) return i;
    return -1;
}

// The close area lies within its tab's rectangle, so entryAt finds the same tab here too. Callers
// that treat closing differently must ask this first.
int closeAreaAt(const TabBar* bar, float x, float y) {
    for (int i = 0; i < bar->entryCount; ++i)
        if (inside(bar->entries[i].closeRect, x, y)) return i;
    return -1;
}

// Works from the right end of the bar: 1500 pixels at scale 1.5 are 1000 DIPs, so with spacing 2
// and size 28 the area runs from 970 to 998. It does not move with the tabs.
bool onNewTabArea(const TabBar* bar, float x, float y) {
    const float scale = bar->dpiScale > 0 ? bar->dpiScale : 1.0f;
    const float right = static_cast<float>(bar->barWidth) / scale - static_cast<float>(bar->tabSpacing);
    const float left = right - static_cast<float>(bar->newTabButtonSize);
    const float top = static_cast<float>((bar->barHeight - bar->newTabButtonSize) / 2);
    return x >= left && x <= right && y >= top && y <= top + static_cast<float>(bar->newTabButtonSize);
}

void paint(TabBar* bar) {
    PAINTSTRUCT ps;
    // BeginPaint and EndPaint run even without a render target: they validate the window, and
    // otherwise WM_PAINT would keep coming.
    BeginPaint(bar->hwnd, &ps);
    if (bar->renderTarget) {
        bar->renderTarget->BeginDraw();
        bar->renderTarget->Clear(bar->background);
        bar->renderTarget->EndDraw();
    }
    EndPaint(bar->hwnd, &ps);
}

void onMouseMove(TabBar* bar, float x, float y) {
    const int hover = entryAt(bar, x, y);
    const int closeHover = closeAreaAt(bar, x, y);
    const BOOL newTab = onNewTabArea(bar, x, y) ? TRUE : FALSE;
    // Mouse moves arrive in quick succession, so a repaint is asked for only when one of the three
    // hover states changes.
    if (hover != bar->hoverEntry || closeHover != bar->closeHoverEntry || newTab != bar->newTabHover) {
        for (int i = 0; i < bar->entryCount; ++i) bar->entries[i].hover = (i == hover);
        bar->hoverEntry = hover;
        bar->closeHoverEntry = closeHover;
        bar->newTabHover = newTab;
        InvalidateRect(bar->hwnd, nullptr, FALSE);
    }
    // A leave request is used up by the WM_MOUSELEAVE it yields, so it is made anew on each move;
    // without it the hover state would stick after the pointer has gone.
    TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, bar->hwnd, 0};
    TrackMouseEvent(&tme);
}

// A press on a close or new-tab area does nothing yet; those act on release. A press on a tab
// records its index and the position in pixels.
void onLeftDown(TabBar* bar, float x, float y, int px, int py) {
    bar->dragging = FALSE;
    if (closeAreaAt(bar, x, y) >= 0 || onNewTabArea(bar, x, y)) return;
    const int hit = entryAt(bar, x, y);
    if (hit < 0) return;
    bar->dragSource = hit;
    bar->pressX = px;
    bar->pressY = py;
    // With the capture held, the button-up reaches this window even if the pointer has left the
    // thin bar.
    SetCapture(bar->hwnd);
}

// What happens depends on where the button is released, not on where it was pressed. The close
// area is tested first because it overlaps its tab.
void onLeftUp(TabBar* bar, float x, float y) {
    ReleaseCapture();
    bar->dragging = FALSE;
    const int close = closeAreaAt(bar, x, y);
    if (close >= 0) {
        // Closing through the bar never throws away unsaved edits: a text
        // typed into the tab's cell editor is taken first (a refused one
        // keeps the editor open, shown with its reason), and a modified tab
        // stays until it is saved.
        if (!TabContainer_AcceptOpenEdit(bar->tabContainer, close)) {
            // Brings the tab with the refused text to the front; if it is already active this does
            // nothing.
            TabBar_SelectTab(bar, close);
            MessageBeep(MB_ICONEXCLAMATION);
            return;
        }
        // Asked only after the open edit has been taken, since that text may itself be what makes
        // the tab modified.
        if (TabContainer_IsTabModified(bar->tabContainer, close)) {
            MessageBeep(MB_ICONEXCLAMATION);
            return;
        }
        TabContainer_CloseTab(bar->tabContainer, close);  // removes the entry through the peer
        TabBar_Layout(bar);
        InvalidateRect(bar->hwnd, nullptr, FALSE);
        return;
    }
    if (onNewTabArea(bar, x, y)) {
        WCHAR name[64];
        char text[32];
        // The number comes from the entry count, not from existing names: with three tabs the next
        // is "Sheet4". At most 64 entries keep the text far below both buffer sizes.
        std::snprintf(text, sizeof(text), "Sheet%d", bar->entryCount + 1);
        const std::u16string wide = platform::ToUtf16(text);
        std::copy(wide.begin(), wide.end(), name);
        name[wide.size()] = 0;
        TabContainer_CreateTab(bar->tabContainer, name);  // adds the entry through the peer
        return;
    }
    const int hit = entryAt(bar, x, y);
    if (hit >= 0 && hit != bar->activeEntry) TabBar_SelectTab(bar, hit);
}

LRESULT TabBarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    TabBar* bar = recordOf(hwnd);
    if (!bar) return DefWindowProcW(hwnd, message, wParam, lParam);
    // Mouse positions come in pixels and the rectangles are in DIPs: pixel 300 at scale 1.5 is
    // tested as 200.
    const float scale = bar->dpiScale > 0 ? bar->dpiScale : 1.0f;
    const int px = GET_X_LPARAM(lParam), py = GET_Y_LPARAM(lParam);
    switch (message) {
        case WM_PAINT:
            paint(bar);
            return 0;
        // Reports the background as erased, so the system does not fill it before paint clears the
        // whole target, which could flicker.
        case WM_ERASEBKGND:
            return 1;
        case WM_MOUSEMOVE:
            onMouseMove(bar, px / scale, py / scale);
            return 0;
        case WM_LBUTTONDOWN:
            onLeftDown(bar, px / scale, py / scale, px, py);
            return 0;
        case WM_LBUTTONUP:
            onLeftUp(bar, px / scale, py / scale);
            return 0;
        case WM_MOUSELEAVE: {
            // Taken before the reset, so that leaving a bar with nothing hovered costs no repaint.
            const bool any = bar->hoverEntry >= 0 || bar->closeHoverEntry >= 0 || bar->newTabHover;
            for (int i = 0; i < bar->entryCount; ++i) bar->entries[i].hover = FALSE;
            bar->hoverEntry = bar->closeHoverEntry = -1;
            bar->newTabHover = FALSE;
            if (any) InvalidateRect(hwnd, nullptr, FALSE);
            return 0;
        }
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace

BOOL TabBar_RegisterClass(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = TabBarProc;
    // Room for the one pointer that recordOf reads at offset 0.
    wc.cbWndExtra = sizeof(void*);
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    // Registering the same class a second time also fails, so a repeated call returns FALSE.
    return RegisterClassExW(&wc) != 0;
}

TabBar* TabBar_Create(HWND parent, int width) {
    // Zeroed memory gives no entries, null resources and no scroll offset; only fields whose start
    // value is not zero are set below. Index fields use -1 for none.
    auto* bar = static_cast<TabBar*>(std::calloc(1, sizeof(TabBar)));
    if (!bar) return nullptr;
    bar->parent = parent;
    setStandardMetrics(bar);
    bar->activeEntry = bar->hoverEntry = bar->closeHoverEntry = -1;
    bar->dragSource = bar->dropTarget = -1;
    bar->barWidth = width;
    bar->background = D2D1::ColorF(0, 0, 0, 1);
    bar->hwnd = CreateWindowExW(0, kClassName, u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, width,
                                bar->barHeight, parent, nullptr, nullptr, nullptr);
    if (!bar->hwnd) {
        std::free(bar);
        return nullptr;
    }
    bar->dpi = GetDpiForWindow(bar->hwnd);
    if (bar->dpi == 0) bar->dpi = 96;
    bar->dpiScale = static_cast<float>(bar->dpi) / 96.0f;
    if (!createResources(bar)) {
        DestroyWindow(bar->hwnd);
        std::free(bar);
        return nullptr;
    }
    // Stored last, so TabBarProc never works on a half-built bar. The failure paths above can free
    // the record because the window does not refer to it yet.
    SetWindowLongPtrW(bar->hwnd, 0, reinterpret_cast<LONG_PTR>(bar));
    TabBar_Layout(bar);
    return bar;
}

void TabBar_Destroy(TabBar* bar) {
    if (!bar) return;
    releaseResources(bar);
    if (bar->hwnd) {
        // Cleared before DestroyWindow, whose messages would otherwise reach the bar while it is
        // being taken down.
        SetWindowLongPtrW(bar->hwnd, 0, 0);
        DestroyWindow(bar->hwnd);
    }
    std::free(bar);
}

// The product is truncated: 2 DIPs give 3 pixels at scale 1.5, but 2 at 1.25.
int TabBar_GetHeight(TabBar* bar) { return bar ? static_cast<int>(bar->barHeight * bar->dpiScale) : 0; }

// Gives all tabs one width, between minTabWidth and maxTabWidth. A bar of 1000 DIPs leaves 968 for
// tabs: four fit at 200, five get (968 - 8) / 5 = 192, and twelve would get 78, so they stay at
// 80, marked compressed, and may run past the available space.
void TabBar_Layout(TabBar* bar) {
    if (!bar) return;
    const int spacing = bar->tabSpacing;
    const int n = bar->entryCount;
    const float scale = bar->dpiScale > 0 ? bar->dpiScale : 1.0f;
    const int available = static_cast<int>(bar->barWidth / scale) - bar->newTabButtonSize - 2 * spacing;
    int w = bar->maxTabWidth;
    bar->compressed = FALSE;
    if (n > 0 && available < spacing * (n - 1) + n * bar->maxTabWidth) {
        w = (available - spacing * (n - 1)) / n;
        if (w < bar->minTabWidth) {
            w = bar->minTabWidth;
            bar->compressed = TRUE;
        }
    }
    // Tabs are centred on the bar's height: with 2 and 28 the top is -13, so they reach beyond the
    // window on both sides and only the part within it can be hit directly.
    const float top = static_cast<float>((bar->barHeight - bar->tabHeight) / 2);
    float x = static_cast<float>(spacing);
    for (int i = 0; i < n; ++i) {
        TabEntry& e = bar->entries[i];
        const float left = x - bar->scrollOffset;
        e.rect = D2D1::RectF(left, top, left + w, top + bar->tabHeight);
        const float closeTop = top + static_cast<float>((bar->tabHeight - 16) / 2);
        // A 16 DIP square set 4 in from the tab's right edge: for a tab from 2 to 202 it spans 182
        // to 198.
        e.closeRect = D2D1::RectF(e.rect.right - 20, closeTop, e.rect.right - 4, closeTop + 16);
        x += static_cast<float>(w + spacing);
    }
    bar->totalWidth = static_cast<int>(x);
}

void TabBar_Resize(TabBar* bar, int width) {
    if (!bar) return;
    bar->barWidth = width;
    SetWindowPos(bar->hwnd, nullptr, 0, 0, width, bar->barHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (bar->renderTarget) {
        RECT rc{};
        GetClientRect(bar->hwnd, &rc);
        // The target does not follow the window's size by itself, so it is resized from the new
        // client area, again with at least one pixel each way.
        bar->renderTarget->Resize(D2D1::SizeU(rc.right > 0 ? rc.right : 1, rc.bottom > 0 ? rc.bottom : 1));
    }
    TabBar_Layout(bar);
    InvalidateRect(bar->hwnd, nullptr, FALSE);
}

void TabBar_SetDpi(TabBar* bar, UINT dpi) {
    if (!bar) return;
    setStandardMetrics(bar);
    bar->dpi = dpi ? dpi : 96;
    bar->dpiScale = static_cast<float>(bar->dpi) / 96.0f;
    TabBar_Layout(bar);
    // The target's DPI and the font size are fixed when they are made, so both are rebuilt, after
    // dpi and dpiScale have their new values.
    releaseResources(bar);
    createResources(bar);
    InvalidateRect(bar->hwnd, nullptr, FALSE);
}

// Changes the bar alone and does not call the container, so the container can use it without
// starting another selection.
void TabBar_SetActiveEntry(TabBar* bar, int index) {
    if (!bar || index < 0 || index >= bar->entryCount) return;
    for (int i = 0; i < bar->entryCount; ++i) bar->entries[i].active = (i == index);
    bar->activeEntry = index;
    InvalidateRect(bar->hwnd, nullptr, FALSE);
}

// The bar is updated before the container is told, so activeEntry already holds the new index
// during that call. Choosing the active tab again ends here without reaching the container.
void TabBar_SelectTab(TabBar* bar, int index) {
    if (!bar || index < 0 || index >= bar->entryCount || index == bar->activeEntry) return;
    TabBar_SetActiveEntry(bar, index);
    TabContainer_SetActiveTab(bar->tabContainer, index);
}

// The two overloads each set one direction of the link, so both are needed to connect a bar and a
// container. Neither takes ownership.
void TabBar_SetPeer(TabBar* bar, TabContainer* container) {
    if (bar) bar->tabContainer = container;
}

void TabBar_SetPeer(TabContainer* container, TabBar* bar) {
    if (container) container->tabBar = bar;
}

void TabBar_AddEntry(TabBar* bar, const WCHAR* name) {
    if (!bar || bar->entryCount >= TAB_BAR_MAX_ENTRIES) return;
    TabEntry& e = bar->entries[bar->entryCount];
    e = TabEntry{};
    size_t n = 0;
    // Stops at 63 units to leave room for the terminator; a null name gives an empty one.
    for (; name && name[n] && n + 1 < sizeof(e.name) / sizeof(e.name[0]); ++n) e.name[n] = name[n];
    e.name[n] = 0;
    e.index = bar->entryCount;
    e.visible = TRUE;
    // Only the first entry becomes active by being added; later ones wait for
    // TabBar_SetActiveEntry.
    e.active = (bar->entryCount == 0);
    if (bar->entryCount == 0) bar->activeEntry = 0;
    bar->entryCount++;
    TabBar_Layout(bar);
    InvalidateRect(bar->hwnd, nullptr, FALSE);
}

void TabBar_RemoveEntry(TabBar* bar, int index) {
    if (!bar || index < 0 || index >= bar->entryCount) return;
    for (int i = index; i + 1 < bar->entryCount; ++i) {
        bar->entries[i] = bar->entries[i + 1];
        bar->entries[i].index = i;
    }
    bar->entryCount--;
    bar->entries[bar->entryCount] = TabEntry{};
    // Keeps the index on the same tab when an earlier one goes: active 3 becomes 2 after entry 1
    // is removed. If the last entry was active and goes, the index falls to the new last one, or
    // to -1 when none is left.
    if (index < bar->activeEntry) bar->activeEntry--;
    if (bar->activeEntry >= bar->entryCount) bar->activeEntry = bar->entryCount - 1;
    // The tabs have shifted under the pointer, so the old hover indices no longer fit; the next
    // mouse move finds them again.
    bar->hoverEntry = bar->closeHoverEntry = -1;
    TabBar_Layout(bar);
    InvalidateRect(bar->hwnd, nullptr, FALSE);
}
