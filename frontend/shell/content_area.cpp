/*
 * Builds and arranges two nested child windows: a content area holding a sidebar beside a work
 * area, and the work area holding a tab bar above a tab container. Each window keeps a pointer to
 * its struct in its extra bytes; the window procedures read it to turn size messages into layout
 * calls. Sizes and DPI changes flow downwards, from content area to work area to tabs, and each
 * level stores the new value before laying out its children. The two window classes must be
 * registered before the create functions can succeed.
 */
#include "shell/content_area.h"

#include <cstdlib>

#include "shell/tab_bar.h"
#include "shell/tab_container.h"

namespace {

const WCHAR kContentClass[] = u"ContentAreaClass";
const WCHAR kWorkClass[] = u"WorkAreaClass";

void debugBox(const WCHAR* text) { MessageBoxW(nullptr, text, u"Debug", MB_OK | MB_ICONERROR); }

// GetDpiForWindow gives 0 for an invalid window, so 96 stands in and the scale worked out from the
// result is never 0.
UINT dpiOr96(HWND hwnd) {
    const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
    return dpi ? dpi : 96;
}

LRESULT ContentAreaProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* area = reinterpret_cast<ContentArea*>(GetWindowLongPtrW(hwnd, 0));
    // The pointer is stored only at the end of ContentArea_Create and cleared before the window is
    // destroyed, so messages sent in between, such as the first WM_SIZE, take the default handling
    // and never see a half-built struct.
    if (!area) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_SIZE:
            // WM_SIZE packs the client width in the low word and the height in the high word:
            // 0x02580320 gives 800 by 600.
            area->width = LOWORD(static_cast<DWORD_PTR>(lParam));
            area->height = HIWORD(static_cast<DWORD_PTR>(lParam));
            ContentArea_Layout(area);
            return 0;
        case WM_SIDEBAR_RESIZED:
            // The message's parameters are not read: layout takes the width from the sidebar's
            // struct, which must hold the new value before this message arrives.
            ContentArea_Layout(area);
            return 0;
        case WM_ERASEBKGND:
            // Claims the background as erased, so the class brush is not painted here and resizing
            // flickers less.
            return 1;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT WorkAreaProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* area = reinterpret_cast<WorkArea*>(GetWindowLongPtrW(hwnd, 0));
    if (!area) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_SIZE:
            area->width = LOWORD(static_cast<DWORD_PTR>(lParam));
            area->height = HIWORD(static_cast<DWORD_PTR>(lParam));
            WorkArea_Layout(area);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace

BOOL Panel_RegisterClass(HINSTANCE instance, const WCHAR* name, WNDPROC proc) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    // Room for the one struct pointer the procedures read at offset 0; Windows zeroes these bytes,
    // which is why an unset pointer reads as null.
    wc.cbWndExtra = sizeof(void*);
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A class brush given as a system colour must be the colour's index plus one.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = name;
    return RegisterClassExW(&wc) != 0;
}

// ---- content area ----

BOOL ContentArea_RegisterClass(HINSTANCE instance) { return Panel_RegisterClass(instance, kContentClass, ContentAreaProc); }

// Returns null after a message box on any failure, with whatever was already built released. On
// success the caller owns the result and ends it with ContentArea_Destroy.
ContentArea* ContentArea_Create(HWND parent, int x, int y, int width, int height, ID2D1Factory* d2dFactory,
                                IDWriteFactory* dwriteFactory) {
    if (!d2dFactory || !dwriteFactory) {
        debugBox(u"ContentArea_Create: NULL D2D factories passed!");
        return nullptr;
    }
    // Zeroed memory leaves children not yet created as null, which lets ContentArea_Destroy clean
    // up a partly built area.
    auto* area = static_cast<ContentArea*>(std::calloc(1, sizeof(ContentArea)));
    if (!area) {
        debugBox(u"ContentArea_Create: Failed to allocate memory");
        return nullptr;
    }
    area->parent = parent;
    area->x = x;
    area->y = y;
    area->width = width;
    area->height = height;
    area->hwnd = CreateWindowExW(0, kContentClass, u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, x, y, width, height,
                                 parent, nullptr, nullptr, nullptr);
    if (!area->hwnd) {
        debugBox(u"ContentArea_Create: Failed to create window");
        std::free(area);
        return nullptr;
    }
    area->dpi = dpiOr96(area->hwnd);
    area->dpiScale = static_cast<float>(area->dpi) / 96.0f;
    area->workArea = WorkArea_Create(area->hwnd, 0, 0, width, height);
    if (!area->workArea) {
        debugBox(u"ContentArea_Create: Failed to create WorkArea");
        ContentArea_Destroy(area);
        return nullptr;
    }
    area->sidebar = Sidebar_Create(area->hwnd, 0, 0, 250, height, d2dFactory, dwriteFactory);
    if (!area->sidebar) {
        debugBox(u"ContentArea_Create: Failed to create Sidebar");
        ContentArea_Destroy(area);
        return nullptr;
    }
    // The sidebar starts hidden, so the first layout gives the work area the full width.
    ShowWindow(area->sidebar->hwnd, SW_HIDE);
    SetWindowLongPtrW(area->hwnd, 0, reinterpret_cast<LONG_PTR>(area));
    ContentArea_Layout(area);
    return area;
}

void ContentArea_Destroy(ContentArea* area) {
    if (!area) return;
    // Children go before the window, because DestroyWindow would take their windows with it while
    // their structs still held the handles.
    WorkArea_Destroy(area->workArea);
    Sidebar_Destroy(area->sidebar);
    if (area->hwnd) {
        SetWindowLongPtrW(area->hwnd, 0, 0);
        DestroyWindow(area->hwnd);
    }
    std::free(area);
}

// The argument's type picks the level, and null passes through, so the two calls can be nested to
// get from a content area to its tab container.
WorkArea* Panel_GetChild(ContentArea* area) { return area ? area->workArea : nullptr; }
TabContainer* Panel_GetChild(WorkArea* area) { return area ? area->tabContainer : nullptr; }

bool ContentArea_IsSidebarVisible(ContentArea* area) {
    // IsWindowVisible also needs every ancestor to be visible, so a sidebar that was shown still
    // counts as hidden while the main window is.
    return area && area->sidebar && IsWindowVisible(area->sidebar->hwnd);
}

void ContentArea_Layout(ContentArea* area) {
    if (!area) return;
    int sidebarWidth = 0;
    if (ContentArea_IsSidebarVisible(area)) {
        sidebarWidth = area->sidebar->width;
        SetWindowPos(area->sidebar->hwnd, nullptr, 0, 0, sidebarWidth, area->height, SWP_NOZORDER | SWP_NOACTIVATE);
        Sidebar_Resize(area->sidebar, sidebarWidth, area->height);
    }
    if (area->workArea) {
        // With an area 1000 wide and a visible sidebar of 250, the work area starts at x 250 and
        // is 750 wide; with the sidebar hidden it starts at 0 and gets all 1000.
        const int workWidth = area->width - sidebarWidth;
        area->workArea->x = sidebarWidth;
        area->workArea->y = 0;
        SetWindowPos(area->workArea->hwnd, nullptr, sidebarWidth, 0, workWidth, area->height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        // SetWindowPos sends WM_SIZE only when the size changes; this call lays out the tabs in
        // either case.
        WorkArea_Resize(area->workArea, workWidth, area->height);
    }
    InvalidateRect(area->hwnd, nullptr, FALSE);
}

void ContentArea_SetSidebarVisible(ContentArea* area, bool visible) {
    if (!area || !area->sidebar) return;
    InvalidateRect(area->parent, nullptr, TRUE);
    InvalidateRect(area->hwnd, nullptr, TRUE);
    // Must come before the layout, which asks the window itself whether the sidebar is visible.
    ShowWindow(area->sidebar->hwnd, visible ? SW_SHOW : SW_HIDE);
    ContentArea_Layout(area);
    // RDW_UPDATENOW repaints before the call returns, children included, instead of waiting for
    // the next WM_PAINT.
    const UINT flags = RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW;
    RedrawWindow(area->parent, nullptr, nullptr, flags);
    if (area->workArea) RedrawWindow(area->workArea->hwnd, nullptr, nullptr, flags);
}

void ContentArea_Resize(ContentArea* area, int width, int height) {
    if (!area) return;
    area->width = width;
    area->height = height;
    SetWindowPos(area->hwnd, nullptr, area->x, area->y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    ContentArea_Layout(area);
}

void ContentArea_SetDpi(ContentArea* area, UINT dpi) {
    if (!area) return;
    area->dpi = dpi ? dpi : 96;
    area->dpiScale = static_cast<float>(area->dpi) / 96.0f;
    // The children get the new DPI before the layout, which reads the sidebar's width. A DPI of
    // 144 gives a scale of 1.5.
    Sidebar_SetDpi(area->sidebar, area->dpi);
    WorkArea_SetDpi(area->workArea, area->dpi);
    ContentArea_Layout(area);
}

// ---- work area ----

BOOL WorkArea_RegisterClass(HINSTANCE instance) { return Panel_RegisterClass(instance, kWorkClass, WorkAreaProc); }

WorkArea* WorkArea_Create(HWND parent, int x, int y, int width, int height) {
    auto* area = static_cast<WorkArea*>(std::calloc(1, sizeof(WorkArea)));
    if (!area) return nullptr;
    area->parent = parent;
    area->x = x;
    area->y = y;
    area->width = width;
    area->height = height;
    area->hwnd = CreateWindowExW(0, kWorkClass, u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, x, y,
                                 width, height, parent, nullptr, nullptr, nullptr);
    if (!area->hwnd) {
        std::free(area);
        return nullptr;
    }
    area->dpi = dpiOr96(area->hwnd);
    area->dpiScale = static_cast<float>(area->dpi) / 96.0f;
    area->tabBar = TabBar_Create(area->hwnd, width);
    const int barHeight = TabBar_GetHeight(area->tabBar);
    // The container fills what the bar leaves: a height of 600 with a bar of 30 puts it at y 30,
    // 570 high.
    if (area->tabBar)
        area->tabContainer = TabContainer_Create(area->hwnd, 0, barHeight, width, height - barHeight);
    if (area->tabContainer) {
        // Links the two in both directions, before the first tab is created.
        TabBar_SetPeer(area->tabBar, area->tabContainer);
        TabBar_SetPeer(area->tabContainer, area->tabBar);
    }
    // A work area never exists without a tab: if the first one can't be created, everything built
    // so far is destroyed and the caller gets null.
    if (!area->tabContainer || TabContainer_CreateTab(area->tabContainer, u"Sheet1") < 0) {
        WorkArea_Destroy(area);
        return nullptr;
    }
    SetWindowLongPtrW(area->hwnd, 0, reinterpret_cast<LONG_PTR>(area));
    // The WM_SIZE sent during window creation found no struct pointer, so the first layout has to
    // be asked for here.
    WorkArea_Layout(area);
    return area;
}

void WorkArea_Destroy(WorkArea* area) {
    if (!area) return;
    TabContainer_Destroy(area->tabContainer);
    TabBar_Destroy(area->tabBar);
    if (area->hwnd) {
        // Cleared first, so messages sent while the window is being destroyed don't reach the
        // struct about to be freed.
        SetWindowLongPtrW(area->hwnd, 0, 0);
        DestroyWindow(area->hwnd);
    }
    std::free(area);
}

void WorkArea_Layout(WorkArea* area) {
    if (!area) return;
    // Read again at each layout, so a bar height that changed with the DPI moves the container
    // too.
    const int h = TabBar_GetHeight(area->tabBar);
    TabBar_Resize(area->tabBar, area->width);
    if (area->tabBar) SetWindowPos(area->tabBar->hwnd, nullptr, 0, 0, area->width, h, SWP_NOZORDER | SWP_NOACTIVATE);
    TabContainer_Resize(area->tabContainer, area->width, area->height - h);
    if (area->tabContainer)
        SetWindowPos(area->tabContainer->hwnd, nullptr, 0, h, area->width, area->height - h,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(area->hwnd, nullptr, FALSE);
}

void WorkArea_Resize(WorkArea* area, int width, int height) {
    if (!area) return;
    area->width = width;
    area->height = height;
    WorkArea_Layout(area);
}

void WorkArea_SetDpi(WorkArea* area, UINT dpi) {
    if (!area) return;
    area->dpi = dpi ? dpi : 96;
    area->dpiScale = static_cast<float>(area->dpi) / 96.0f;
    TabBar_SetDpi(area->tabBar, area->dpi);
    TabContainer_SetDpi(area->tabContainer, area->dpi);
    WorkArea_Layout(area);
}
