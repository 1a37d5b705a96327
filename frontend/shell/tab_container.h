#pragma once
// The tab container: one table-control window per tab (at most 64), exactly
// the active one shown. It creates each tab's control through the control's
// window class ("TableControlClass"); the control keeps its record in its
// window's first extra-bytes slot. UI thread only; every operation accepts a
// null container and does nothing.

#include "platform/windows.h"

struct TabBar;
struct TableControl;

constexpr int TAB_CONTAINER_MAX_TABS = 64;

struct TabContainer {
    HWND hwnd;
    HWND parent;
    TabBar* tabBar;                              // the peer, not owned
    HWND tables[TAB_CONTAINER_MAX_TABS];         // the tabs' table-control windows, in display order
    int tabCount;
    int activeTab;                               // -1 before the first tab
    UINT dpi;
    float dpiScale;
    int width, height;
    int x, y;
};

// What the container asks of a tab's table control beyond its window. The
// table control installs these when it registers its class; until then a tab
// counts as unmodified, has nothing to bind and nothing to rescale.
struct TabTableCalls {
    bool (*isModified)(HWND table);       // the control's modified flag
    void (*bindStatusBar)(HWND table);    // point the process-wide status bar at the control's grid
    void (*updateDpi)(HWND table);        // re-read the window's DPI
    // Accept the text of the control's open in-place editor; false when the
    // editor refused it and stays open.
    bool (*acceptOpenEdit)(HWND table);
};
void TabContainer_SetTableCalls(const TabTableCalls* calls);  // null clears them

BOOL TabContainer_RegisterClass(HINSTANCE instance);
TabContainer* TabContainer_Create(HWND parent, int x, int y, int width, int height);
void TabContainer_Destroy(TabContainer* container);

// The new tab's index, or -1 (null container, 64 tabs, the control could not be made).
// The linked tab bar gets an entry with the name.
int TabContainer_CreateTab(TabContainer* container, const WCHAR* name);

TableControl* TabContainer_GetActiveTable(TabContainer* container);
TableControl* TabContainer_GetTable(TabContainer* container, int index);
HWND TabContainer_GetTableWindow(TabContainer* container, int index);  // null outside 0..tabCount-1
int TabContainer_GetTabCount(TabContainer* container);
bool TabContainer_HasUnsavedChanges(TabContainer* container);
bool TabContainer_IsTabModified(TabContainer* container, int index);
// The tab's open in-place editor takes its text (as a click outside the cell
// gives it); false when it refused the text and stays open with its reason.
bool TabContainer_AcceptOpenEdit(TabContainer* container, int index);

void TabContainer_SetActiveTab(TabContainer* container, int index);
bool TabContainer_CloseTab(TabContainer* container, int index);
void TabContainer_Resize(TabContainer* container, int width, int height);
void TabContainer_SetDpi(TabContainer* container, UINT dpi);
