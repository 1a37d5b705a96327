/*
 * Keeps a set of table windows stacked in one parent window, with one of them active and the
 * others hidden behind it. A per-container record holds the windows in display order, and its
 * address sits in the container window's extra bytes, where the window procedure finds it.
 * Creating, switching and closing tabs go through a shared activation step that also updates the
 * tab bar, focus and status bar. Questions about a table's contents go through process-wide
 * callbacks that the table control installs. Both window classes must be registered before the
 * first container and tab are made.
 */
#include "shell/tab_container.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text_convert.h"
#include "shell/logger.h"
#include "shell/main_window_handle.h"
#include "shell/tab_bar.h"

namespace {

const WCHAR kClassName[] = u"TabContainerClass";
const WCHAR kTableControlClass[] = u"TableControlClass";

TabTableCalls g_tableCalls = {nullptr, nullptr, nullptr, nullptr};

TabContainer* recordOf(HWND hwnd) { return reinterpret_cast<TabContainer*>(GetWindowLongPtrW(hwnd, 0)); }

// A null container also fails here, so callers need no separate null test; the initial activeTab
// of -1 fails too.
bool validIndex(const TabContainer* c, int index) { return c && index >= 0 && index < c->tabCount; }

void bindStatusBar(HWND table) {
    if (table && g_tableCalls.bindStatusBar) g_tableCalls.bindStatusBar(table);
}

void placeTabs(TabContainer* c) {
    // Hidden tabs are sized along with the active one, so switching tabs needs no resize.
    for (int i = 0; i < c->tabCount; ++i)
        SetWindowPos(c->tables[i], nullptr, 0, 0, c->width, c->height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Shows, focuses and announces the tab at the index, which becomes active.
void activate(TabContainer* c, int index) {
    // The previous tab is not hidden here: SetActiveTab hides it beforehand, CloseTab has already
    // destroyed it, and a first tab has none.
    c->activeTab = index;
    HWND table = c->tables[index];
    ShowWindow(table, SW_SHOW);
    SetFocus(table);
    bindStatusBar(table);
    TabBar_SetActiveEntry(c->tabBar, index);
    PostToMainWindow(WM_ACTIVE_TAB_CHANGED, 0, 0);
    InvalidateRect(c->hwnd, nullptr, TRUE);
}

LRESULT TabContainerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    TabContainer* c = recordOf(hwnd);
    // Messages sent while CreateWindowExW is still running, or after Destroy clears the slot, find
    // no record and get default handling.
    if (!c) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_SIZE:
            TabContainer_Resize(c, LOWORD(static_cast<DWORD_PTR>(lParam)), HIWORD(static_cast<DWORD_PTR>(lParam)));
            return 0;
        case WM_ERASEBKGND:
            // Reporting the erase as done keeps the class brush from being painted, even when
            // activate asks for an erase.
            return 1;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace

void TabContainer_SetTableCalls(const TabTableCalls* calls) {
    // The struct is copied, so the caller's need not outlive the call. The calls are shared by all
    // containers.
    g_tableCalls = calls ? *calls : TabTableCalls{nullptr, nullptr, nullptr, nullptr};
}

BOOL TabContainer_RegisterClass(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = TabContainerProc;
    // Reserves the slot at offset 0 that recordOf reads and Create fills.
    wc.cbWndExtra = sizeof(void*);
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
}

TabContainer* TabContainer_Create(HWND parent, int x, int y, int width, int height) {
    // Zeroed memory gives no tabs and a null tabBar.
    auto* c = static_cast<TabContainer*>(std::calloc(1, sizeof(TabContainer)));
    if (!c) return nullptr;
    c->parent = parent;
    c->activeTab = -1;
    c->x = x;
    c->y = y;
    c->width = width;
    c->height = height;
    c->hwnd = CreateWindowExW(0, kClassName, u"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, x, y,
                              width, height, parent, nullptr, nullptr, nullptr);
    if (!c->hwnd) {
        std::free(c);
        return nullptr;
    }
    c->dpi = GetDpiForWindow(c->hwnd);
    if (c->dpi == 0) c->dpi = 96;
    // A dpi of 144 gives a scale of 1.5.
    c->dpiScale = static_cast<float>(c->dpi) / 96.0f;
    SetWindowLongPtrW(c->hwnd, 0, reinterpret_cast<LONG_PTR>(c));
    return c;
}

void TabContainer_Destroy(TabContainer* c) {
    if (!c) return;
    // The table controls free their records with their windows.
    for (int i = 0; i < c->tabCount; ++i) {
        // Each table's WM_DESTROY handler runs inside this call, so its record is gone before the
        // container's window goes.
        DestroyWindow(c->tables[i]);
        c->tables[i] = nullptr;
    }
    c->tabCount = 0;
    if (c->hwnd) {
        // Cleared before the window is destroyed, so messages sent during destruction cannot reach
        // the record.
        SetWindowLongPtrW(c->hwnd, 0, 0);
        DestroyWindow(c->hwnd);
    }
    std::free(c);
}

int TabContainer_CreateTab(TabContainer* c, const WCHAR* name) {
    if (!c) return -1;
    const std::string nameText = platform::ToUtf8(name ? name : u"");
    const char* nameUtf8 = nameText.c_str();
    if (c->tabCount >= TAB_CONTAINER_MAX_TABS) {
        Log_Write(LOG_LEVEL_WARN, "[TabContainer] Cannot create tab \"%s\": %d tabs already open\n", nameUtf8,
                  TAB_CONTAINER_MAX_TABS);
        return -1;
    }
    HWND table = CreateWindowExW(0, kTableControlClass, u"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0,
                                 c->width, c->height, c->hwnd, nullptr, nullptr, nullptr);
    // The control builds its record while handling WM_CREATE, so a failure there also arrives as a
    // null window. The count and the tab bar are still untouched at this point.
    if (!table) {
        Log_Write(LOG_LEVEL_ERROR, "[TabContainer] Failed to create the table control for \"%s\"\n", nameUtf8);
        return -1;
    }
    const int index = c->tabCount;
    c->tables[index] = table;
    c->tabCount++;
    TabBar_AddEntry(c->tabBar, name);
    // Later tabs wait hidden, and the status bar stays with the active tab's grid.
    if (index == 0) activate(c, 0);
    placeTabs(c);
    Log_Write(LOG_LEVEL_INFO, "[TabContainer] Created tab %d \"%s\"\n", index, nameUtf8);
    return index;
}

TableControl* TabContainer_GetTable(TabContainer* c, int index) {
    if (!validIndex(c, index)) return nullptr;
    return reinterpret_cast<TableControl*>(GetWindowLongPtrW(c->tables[index], 0));
}

TableControl* TabContainer_GetActiveTable(TabContainer* c) {
    return c ? TabContainer_GetTable(c, c->activeTab) : nullptr;
}

HWND TabContainer_GetTableWindow(TabContainer* c, int index) { return validIndex(c, index) ? c->tables[index] : nullptr; }

int TabContainer_GetTabCount(TabContainer* c) { return c ? c->tabCount : 0; }

bool TabContainer_IsTabModified(TabContainer* c, int index) {
    // Without an installed call, or for a bad index, the tab counts as unmodified.
    return validIndex(c, index) && g_tableCalls.isModified && g_tableCalls.isModified(c->tables[index]);
}

bool TabContainer_AcceptOpenEdit(TabContainer* c, int index) {
    // The default is the reverse of IsTabModified: a bad index or missing call returns true, as no
    // editor is there to refuse.
    return !validIndex(c, index) || !g_tableCalls.acceptOpenEdit || g_tableCalls.acceptOpenEdit(c->tables[index]);
}

bool TabContainer_HasUnsavedChanges(TabContainer* c) {
    for (int i = 0; c && i < c->tabCount; ++i)
        if (TabContainer_IsTabModified(c, i)) return true;
    return false;
}

void TabContainer_SetActiveTab(TabContainer* c, int index) {
    if (!validIndex(c, index) || index == c->activeTab) return;
    if (validIndex(c, c->activeTab)) ShowWindow(c->tables[c->activeTab], SW_HIDE);
    activate(c, index);
}

bool TabContainer_CloseTab(TabContainer* c, int index) {
    // The last remaining tab cannot be closed, so an active tab is left to show.
    if (!validIndex(c, index) || c->tabCount == 1) return false;
    DestroyWindow(c->tables[index]);
    // Closing the gap keeps the window order in step with the tab bar's entries.
    for (int i = index; i + 1 < c->tabCount; ++i) c->tables[i] = c->tables[i + 1];
    c->tables[c->tabCount - 1] = nullptr;
    c->tabCount--;
    TabBar_RemoveEntry(c->tabBar, index);
    if (index == c->activeTab) {
        // The right-hand neighbour has moved into this index and takes over; with none, the new
        // last tab does. Closing active tab 2 of tabs 0 to 2 activates tab 1.
        activate(c, index < c->tabCount ? index : c->tabCount - 1);
    } else if (index < c->activeTab) {
        // The active window stays the same but has moved down one place: with tab 2 active,
        // closing tab 0 makes it tab 1. It is already shown, so only the tab bar needs telling.
        c->activeTab--;
        TabBar_SetActiveEntry(c->tabBar, c->activeTab);
    }
    placeTabs(c);
    return true;
}

void TabContainer_Resize(TabContainer* c, int width, int height) {
    if (!c) return;
    c->width = width;
    c->height = height;
    placeTabs(c);
}

void TabContainer_SetDpi(TabContainer* c, UINT dpi) {
    if (!c) return;
    c->dpi = dpi ? dpi : 96;
    c->dpiScale = static_cast<float>(c->dpi) / 96.0f;
    // The tables get no DPI value from here; each reads its own window's.
    for (int i = 0; i < c->tabCount; ++i)
        if (g_tableCalls.updateDpi) g_tableCalls.updateDpi(c->tables[i]);
    placeTabs(c);
}
