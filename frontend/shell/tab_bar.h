#pragma once
// The tab bar: a strip above the tab container with one entry per tab (entry i
// is tab i), hit areas for selecting and closing a tab and a new-tab area. It
// is 2 DIPs high, so it shows as a thin black line. UI thread only; every
// operation accepts a null bar and does nothing.

#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"

struct TabContainer;

constexpr int TAB_BAR_MAX_ENTRIES = 64;

struct TabEntry {
    WCHAR name[64];
    int index;
    BOOL active;
    BOOL visible;
    BOOL hover;
    D2D1_RECT_F rect;       // DIPs
    D2D1_RECT_F closeRect;  // DIPs
};

struct TabBar {
    HWND hwnd, parent;
    TabContainer* tabContainer;  // the peer, not owned
    ID2D1HwndRenderTarget* renderTarget;
    ID2D1SolidColorBrush* brush;
    IDWriteTextFormat* textFormat;
    UINT dpi;
    float dpiScale;
    TabEntry entries[TAB_BAR_MAX_ENTRIES];
    int entryCount;
    int activeEntry;
    int hoverEntry;
    int closeHoverEntry;
    BOOL newTabHover;
    BOOL dragging;
    int dragSource, dropTarget;
    int pressX, pressY;
    int barWidth;   // pixels
    int barHeight;  // DIPs
    int minTabWidth, maxTabWidth;
    int tabHeight;
    int tabSpacing;
    int newTabButtonSize;
    float scrollOffset;
    int totalWidth;
    BOOL compressed;
    D2D1_COLOR_F background;
};

BOOL TabBar_RegisterClass(HINSTANCE instance);
TabBar* TabBar_Create(HWND parent, int width);
void TabBar_Destroy(TabBar* bar);
int TabBar_GetHeight(TabBar* bar);  // pixels
void TabBar_Resize(TabBar* bar, int width);
void TabBar_SetDpi(TabBar* bar, UINT dpi);
void TabBar_SelectTab(TabBar* bar, int index);
void TabBar_SetPeer(TabBar* bar, TabContainer* container);
void TabBar_SetPeer(TabContainer* container, TabBar* bar);

// Entry bookkeeping, driven by the container so that entry i is always tab i.
void TabBar_AddEntry(TabBar* bar, const WCHAR* name);  // appended; nothing at 64 entries
void TabBar_RemoveEntry(TabBar* bar, int index);       // later entries shift down
void TabBar_SetActiveEntry(TabBar* bar, int index);    // moves the active flag, repaints
void TabBar_Layout(TabBar* bar);
