#pragma once
// The layout panels between the toolbar and the status bar: the content area
// splits its rectangle between the sidebar (left, hidden at start) and the
// work area, which stacks the tab bar above the tab container. Sizes are in
// pixels. UI thread only; null records make every operation a no-op.

#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"

struct TabBar;
struct TabContainer;
struct WorkArea;
struct Sidebar;

struct ContentArea {
    HWND hwnd;
    HWND parent;
    Sidebar* sidebar;
    WorkArea* workArea;  // same position as WorkArea::tabContainer, so Panel_GetChild serves both
    UINT dpi;
    float dpiScale;
    int width, height;
    int x, y;
};

struct WorkArea {
    HWND hwnd;
    HWND parent;
    TabBar* tabBar;
    TabContainer* tabContainer;
    UINT dpi;
    float dpiScale;
    int width, height;
    int x, y;
};

struct Sidebar {
    HWND hwnd;
    HWND parent;
    ID2D1HwndRenderTarget* renderTarget;
    ID2D1SolidColorBrush* brush;
    IDWriteTextFormat* titleFormat;
    ID2D1Factory* d2dFactory;
    IDWriteFactory* dwriteFactory;
    UINT dpi;
    float dpiScale;
    int width, height;
    float minWidth, maxWidth;
    int x, y;
    BOOL closeHover;
    BOOL resizing;
    int dragStartX;
    float dragStartWidth;
};

BOOL ContentArea_RegisterClass(HINSTANCE instance);
ContentArea* ContentArea_Create(HWND parent, int x, int y, int width, int height, ID2D1Factory* d2dFactory,
                                IDWriteFactory* dwriteFactory);
void ContentArea_Destroy(ContentArea* area);
bool ContentArea_IsSidebarVisible(ContentArea* area);
void ContentArea_SetSidebarVisible(ContentArea* area, bool visible);
void ContentArea_Resize(ContentArea* area, int width, int height);
void ContentArea_SetDpi(ContentArea* area, UINT dpi);
void ContentArea_Layout(ContentArea* area);

// The content area's work area, the work area's tab container; null for null.
WorkArea* Panel_GetChild(ContentArea* area);
TabContainer* Panel_GetChild(WorkArea* area);

BOOL WorkArea_RegisterClass(HINSTANCE instance);
WorkArea* WorkArea_Create(HWND parent, int x, int y, int width, int height);
void WorkArea_Destroy(WorkArea* area);
void WorkArea_Resize(WorkArea* area, int width, int height);
void WorkArea_SetDpi(WorkArea* area, UINT dpi);
void WorkArea_Layout(WorkArea* area);

// Registers a panel class: redraw on size change, 8 extra bytes, arrow cursor,
// window-colour background.
BOOL Panel_RegisterClass(HINSTANCE instance, const WCHAR* name, WNDPROC proc);

BOOL Sidebar_RegisterClass(HINSTANCE instance);
Sidebar* Sidebar_Create(HWND parent, int x, int y, int width, int height, ID2D1Factory* d2dFactory,
                        IDWriteFactory* dwriteFactory);
void Sidebar_Destroy(Sidebar* sidebar);
float Sidebar_GetWidth(Sidebar* sidebar);
void Sidebar_Resize(Sidebar* sidebar, int width, int height);
void Sidebar_SetDpi(Sidebar* sidebar, UINT dpi);
