// The main window: class registration, creation and teardown, the layout of
// its children, the window procedure and the title.
#include "shell/main_window.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <new>

#include "grid/clipboard.h"
#include "grid/structure_edits.h"
#include "grid/context_menu.h"
#include "panels/formula_panel.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "platform/dialogs.h"
#include "platform/input.h"
#include "platform/messages.h"
#include "platform/system.h"
#include "platform/text_convert.h"
#include "shell/content_area.h"
#include "shell/frame.h"
#include "shell/fuzzy_index_manager.h"
#include "shell/graphics_utils.h"
#include "shell/logger.h"
#include "shell/main_window_commands.h"
#include "shell/main_window_handle.h"
#include "shell/menu_bar.h"
#include "shell/status_bar.h"
#include "shell/status_bar_pointer.h"
#include "shell/tab_container.h"
#include "shell/table_control.h"
#include "shell/background_operations.h"
#include "shell/toolbar.h"
#include "shell/version_check.h"

// Set by MainWindow_Create before the window exists and cleared in teardown. The mouse hook and
// the active-table lookups have no window argument and reach the record through it.
MainWindow* g_mainWindow = nullptr;

namespace {

const WCHAR kMainWindowClass[] = u"SpreadsheetMainWindow";

// "Tamborix 0.94 | <publisher host>".
const std::u16string& baseTitle() {
    static const std::u16string text =
        std::u16string(u"Tamborix ") + TAMBORIX_VERSION_TEXT + u" | " + TAMBORIX_PUBLISHER_HOST;
    return text;
}

// The pointer lives in the window's extra bytes. It is null until MainWindow_Create stores it and
// again once teardown has cleared it.
MainWindow* recordOf(HWND hwnd) { return reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, 0)); }

int titleBandPixels(const MainWindow* w) { return TitleBar_HeightPixels(&w->titleBar); }

// What the title band shows of the update check: the newer version, if one was found.
bool newerVersion(WCHAR* out, int capacity) {
    // The version text is read only after the state announces it; the acquire load makes writes
    // that came before a releasing store of that state visible here.
    if (versionCheckState.load(std::memory_order_acquire) != VERSION_CHECK_UPDATE_AVAILABLE) return false;
    const std::u16string version(remoteVersion);
    // Needs room for the terminator: a version of six units is refused at a capacity of six and
    // fits at seven. It is never cut short.
    if (version.empty() || capacity <= static_cast<int>(version.size())) return false;
    version.copy(out, version.size());
    out[version.size()] = 0;
    return true;
}

void subclassEdgePanel(MainWindow* w, HWND panel, UINT_PTR id) {
    // The reference data points into the window's record, so the panels have to be destroyed
    // before the record is freed.
    if (panel) SetWindowSubclass(panel, BorderHitTestSubclassProc, id, reinterpret_cast<DWORD_PTR>(&w->titleBar));
}

void debugBox(const WCHAR* text) { MessageBoxW(nullptr, text, u"Debug", MB_OK | MB_ICONERROR); }

void extendFrame(HWND hwnd) {
    // Margins of -1 extend the frame over the whole client area.
    const MARGINS margins = {-1, -1, -1, -1};
    DwmExtendFrameIntoClientArea(hwnd, &margins);
}

// Reads w->dpi, so it has to run after each change of that field.
void readSystemMetrics(MainWindow* w) {
    w->captionHeight = GetSystemMetricsForDpi(SM_CYCAPTION, w->dpi);
    w->sizeFrameWidth = GetSystemMetricsForDpi(SM_CXSIZEFRAME, w->dpi);
    w->vScrollWidth = GetSystemMetricsForDpi(SM_CXVSCROLL, w->dpi);
}

// Releases what creation step 6 made; the window and the record are the caller's.
void releaseGraphics(MainWindow* w) {
    // SafeRelease gets the pointer by value, so each field is cleared by hand; a second call then
    // finds nulls and does nothing. The text format and the band's drawing objects go before the
    // factories they came from.
    SafeRelease(w->textFormat);
    w->textFormat = nullptr;
    TitleBar_Release(&w->titleBar);
    SafeRelease(w->dwriteFactory);
    w->dwriteFactory = nullptr;
    SafeRelease(w->d2dFactory);
    w->d2dFactory = nullptr;
}

void removeMouseHook(MainWindow* w) {
    // Clearing the handle makes a repeated call harmless.
    if (!w->mouseHook) return;
    UnhookWindowsHookEx(w->mouseHook);
    w->mouseHook = nullptr;
}

void onKeyDown(MainWindow* w, WPARAM key, LPARAM lParam) {
    HWND table = GetActiveTableWindow();
    (void)w;
    if (!table) return;
    // Moving the focus lets the following keys go to the table directly; this one is sent on by
    // hand.
    SetFocus(table);
    SendMessageW(table, WM_KEYDOWN, key, lParam);
}

// Takes over a new DPI in order of dependence: the DPI and scale first, then metrics and fonts,
// the window's rectangle, the children and at last the layout.
void onDpiChanged(MainWindow* w, WPARAM wParam, LPARAM lParam) {
    w->dpi = HIWORD(wParam);
    if (w->dpi == 0) w->dpi = 96;
    // 96 DPI is scale 1, so 144 gives 1.5.
    w->scale = static_cast<float>(w->dpi) / 96.0f;
    w->titleBar.scale = w->scale;
    readSystemMetrics(w);
    MainWindow_UpdateSystemFonts(w);
    // MainWindow_CreateFonts keeps an existing text format, so the old one has to go for a new one
    // to be made.
    SafeRelease(w->textFormat);
    w->textFormat = nullptr;
    TitleBar_Release(&w->titleBar);
    MainWindow_CreateFonts(w);
    // The system passes the rectangle that suits the new DPI in lParam.
    if (const RECT* suggested = reinterpret_cast<const RECT*>(lParam)) {
        SetWindowPos(w->hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    Toolbar_UpdateDpi(w->toolbar, w->dpi);
    ContentArea_SetDpi(w->contentArea, w->dpi);
    // The layout follows the new DPI even when the suggested rectangle kept the size.
    RECT client{};
    GetClientRect(w->hwnd, &client);
    MainWindow_OnSize(w, client.right, client.bottom);
    w->titleBar.titleDirty = 1;
    InvalidateRect(w->hwnd, nullptr, TRUE);
}

void onSettingChange(MainWindow* w) {
    MainWindow_UpdateSystemFonts(w);
    Toolbar_UpdateFonts(w->toolbar);
    // Each tab's grid recreates its text formats: Grid_RecreateTextFormats,
    // reached through the table control's grid (TableControl record).
    TabContainer* tabs = Panel_GetChild(Panel_GetChild(w->contentArea));
    for (int i = 0; i < TabContainer_GetTabCount(tabs); ++i) InvalidateRect(TabContainer_GetTableWindow(tabs, i), nullptr, TRUE);
    InvalidateRect(w->hwnd, nullptr, TRUE);
}

// A left press anywhere on the screen outside the open grid menu closes the
// menus of every tab. The first tab with an open menu decides; a press on the
// corner cell under its column list is left to the table control, which
// toggles that menu itself.
void closeMenusOnOutsideClick(POINT screen) {
    // The tab container is reached in two steps, through the content area's child and that one's
    // child.
    TabContainer* tabs = Panel_GetChild(Panel_GetChild(g_mainWindow->contentArea));
    const int count = TabContainer_GetTabCount(tabs);
    for (int i = 0; i < count; ++i) {
        TableControl* tc = TabContainer_GetTable(tabs, i);
        ExcelGrid* grid = tc ? tc->grid : nullptr;
        if (!grid || !grid->contextMenu.isActive) continue;
        // The hook reports screen pixels, while the grid's measures are independent of DPI. At 144
        // DPI a client x of 300 becomes 200.
        POINT client = screen;
        ScreenToClient(tc->hwnd, &client);
        const UINT dpi = GetDpiForWindow(tc->hwnd);
        const float scale = dpi ? static_cast<float>(dpi) / 96.0f : 1.0f;
        const float x = static_cast<float>(client.x) / scale;
        const float y = static_cast<float>(client.y) / scale;
        // The corner cell lies left of the row headers' right edge and within the column header's
        // height.
        const bool onCorner = x >= 0 && x < grid->rowHeaderWidth && y >= grid->headerTop &&
                              y < grid->headerTop + grid->columnHeaderHeight;
        if (grid->contextMenu.contextType == kHamburgerMenu && onCorner) return;
        // A press inside the menu is a choice from it, so it must stay open for the table to
        // handle.
        if (ContextMenu_HitTest(grid, x, y)) return;
        // Starts again from the first tab, so menus open in other tabs close along with this one.
        for (int k = 0; k < count; ++k) {
            TableControl* other = TabContainer_GetTable(tabs, k);
            if (!other || !other->grid || !other->grid->contextMenu.isActive) continue;
            CloseContextMenu(other->grid);
            TableControl_Invalidate(other);
        }
        return;
    }
}

void onPaint(MainWindow* w) {
    PAINTSTRUCT ps{};
    // The BeginPaint and EndPaint pair runs even when the band needs no drawing: it validates the
    // region, without which the system would keep sending WM_PAINT.
    BeginPaint(w->hwnd, &ps);
    if (TitleBar_NeedsPaint(&w->titleBar, ps.rcPaint)) {
        MainWindow_DrawTitleBar(&w->titleBar);
        w->titleBar.titleDirty = 0;
    }
    EndPaint(w->hwnd, &ps);
}

}  // namespace

// The text is a static string, so the pointer stays valid while the program runs.
const WCHAR* MainWindow_BaseTitle() { return baseTitle().c_str(); }

// A path gives its last part before the base title, so "C:\data\prices.csv" starts with
// "prices.csv - ". A null or empty path gives the base title alone.
void MainWindow_FormatTitle(const WCHAR* filePath, WCHAR* out, int capacity) {
    if (!out || capacity <= 0) return;
    std::u16string text;
    const std::u16string path = filePath ? std::u16string(filePath) : std::u16string();
    if (path.empty()) {
        text = baseTitle();
    } else {
        size_t cut = path.find_last_of(u'\\');
        // The slash counts only when there is no backslash: "a/b\c.csv" gives "c.csv", and
        // "a/b/c.csv" reaches the same through this second search.
        if (cut == std::u16string::npos) cut = path.find_last_of(u'/');
        const std::u16string name = cut == std::u16string::npos ? path : path.substr(cut + 1);
        text = name + u" - " + baseTitle();
    }
    // One unit is kept for the terminator; a longer title is cut.
    size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    // Never end on the first half of a surrogate pair.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::copy_n(text.data(), n, out);
    out[n] = 0;
}

// Null before the main window exists, so callers test the result.
TableControl* GetActiveTableControl() {
    if (!g_mainWindow) return nullptr;
    return TabContainer_GetActiveTable(Panel_GetChild(Panel_GetChild(g_mainWindow->contentArea)));
}

HWND GetActiveTableWindow() {
    if (!g_mainWindow) return nullptr;
    TabContainer* tabs = Panel_GetChild(Panel_GetChild(g_mainWindow->contentArea));
    // Uses the container's current tab index, so the answer changes with each tab switch.
    return tabs ? TabContainer_GetTableWindow(tabs, tabs->activeTab) : nullptr;
}

// A low-level hook sees presses over other programs too, which is how a click outside the window
// closes a menu. The message is passed on in each case, so no click is swallowed, and a negative
// code has to go on unprocessed.
LRESULT MainWindow_MouseHookProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code >= 0 && wParam == WM_LBUTTONDOWN && lParam && g_mainWindow)
        closeMenusOnOutsideClick(reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam)->pt);
    return CallNextHookEx(g_mainWindow ? g_mainWindow->mouseHook : nullptr, code, wParam, lParam);
}

// The children's classes come first, as creating the main window's panels needs them; the first
// failure ends the registration.
BOOL MainWindow_RegisterClasses(HINSTANCE instance) {
    if (!MenuBar_RegisterClass(instance) || !MenuBar_RegisterDropdownClass(instance)) return FALSE;
    if (!Toolbar_RegisterClass(instance)) return FALSE;
    if (!ContentArea_RegisterClass(instance)) return FALSE;
    if (!Sidebar_RegisterClass(instance)) return FALSE;
    if (!StatusBar_RegisterClass(instance)) return FALSE;
    if (!WorkArea_RegisterClass(instance)) return FALSE;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    // CS_DBLCLKS makes the system report double clicks to this class.
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = MainWindow_WindowProc;
    // Room for one 64-bit pointer, the record that recordOf reads at offset 0.
    wc.cbWndExtra = 8;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, u"IDI_APPLICATION");
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kMainWindowClass;
    if (RegisterClassExW(&wc)) return TRUE;
    // A second registration in the same process (tests start the application again) keeps the first.
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    // Finding the class already registered counts as success.
    return GetClassInfoExW(instance, kMainWindowClass, &existing);
}

MainWindow* MainWindow_Create(HINSTANCE instance, int showCommand) {
    // Zeroed memory makes each handle and pointer start as null, which the teardown paths rely on
    // to skip what was never made. The record is released with std::free, so no constructor or
    // destructor runs for it.
    auto* w = static_cast<MainWindow*>(std::calloc(1, sizeof(MainWindow)));
    if (!w) return nullptr;
    w->instance = instance;
    w->dpi = 96;
    w->scale = 1.0f;
    // The record is reachable from the window before WM_CREATE's children need it.
    g_mainWindow = w;
    w->hwnd = CreateWindowExW(WS_EX_COMPOSITED | WS_EX_APPWINDOW, kMainWindowClass, baseTitle().c_str(),
                              WS_POPUP | WS_CLIPCHILDREN | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX,
                              CW_USEDEFAULT, CW_USEDEFAULT, kMainWindowWidth, kMainWindowHeight, nullptr, nullptr,
                              instance, nullptr);
    if (!w->hwnd) {
        g_mainWindow = nullptr;
        std::free(w);
        return nullptr;
    }
    // From here the window procedure handles messages with the record. Those sent during
    // CreateWindowExW found none and, apart from WM_CREATE, went to the default procedure.
    SetWindowLongPtrW(w->hwnd, 0, reinterpret_cast<LONG_PTR>(w));
    g_mainWindowHwnd = w->hwnd;
    TitleBar_Init(&w->titleBar, w->hwnd, 96, nullptr, nullptr);
    w->titleBar.newerVersion = newerVersion;

    // Icons loaded with LR_SHARED belong to the system, so teardown only forgets the handles.
    w->titleBar.smallIcon = reinterpret_cast<HICON>(LoadImageW(instance, u"IDI_APPLICATION", IMAGE_ICON, 20, 20, LR_SHARED));
    w->largeIcon = reinterpret_cast<HICON>(LoadImageW(instance, u"IDI_APPLICATION", IMAGE_ICON, 32, 32, LR_SHARED));
    w->titleBar.titleBarIcon =
        reinterpret_cast<HICON>(LoadImageW(instance, u"IDI_APPLICATION_INVERTED", IMAGE_ICON, 20, 20, LR_SHARED));
    if (w->titleBar.smallIcon)
        SendMessageW(w->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(w->titleBar.smallIcon));
    if (w->largeIcon) SendMessageW(w->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(w->largeIcon));

    // The DPI can be asked only of an existing window; until then 96 stood in. The metrics and
    // fonts below are derived from it.
    w->dpi = GetDpiForWindow(w->hwnd);
    if (w->dpi == 0) w->dpi = 96;
    w->scale = static_cast<float>(w->dpi) / 96.0f;
    w->titleBar.scale = w->scale;
    readSystemMetrics(w);
    MainWindow_UpdateSystemFonts(w);

    // Undoes what is made up to MainWindow_OnCreate, which removes its own panels when it fails.
    // The record is detached before DestroyWindow, so the messages sent during destruction don't
    // reach a half-released record.
    auto fail = [&]() -> MainWindow* {
        releaseGraphics(w);
        HWND hwnd = w->hwnd;
        w->hwnd = nullptr;
        SetWindowLongPtrW(hwnd, 0, 0);
        DestroyWindow(hwnd);
        if (g_mainWindowHwnd == hwnd) g_mainWindowHwnd = nullptr;
        g_mainWindow = nullptr;
        std::free(w);
        return nullptr;
    };
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &w->d2dFactory))) return fail();
    if (FAILED(DWrite_GetSharedFactory(&w->dwriteFactory))) return fail();
    // The band draws with the same factories, so it gets them before MainWindow_CreateFonts makes
    // its render target.
    w->titleBar.d2dFactory = w->d2dFactory;
    w->titleBar.dwriteFactory = w->dwriteFactory;
    if (!MainWindow_CreateFonts(w)) return fail();
    if (!MainWindow_OnCreate(w)) return fail();
    w->hmtManager = HMTManager_Create();
    // All panels exist by now, so the full teardown is needed here and not the short one above.
    if (!w->hmtManager) {
        MainWindow_Destroy(w);
        return nullptr;
    }
    // Hands the manager to the table controls; MainWindow_Destroy takes it back before freeing it.
    TableControl_SetFuzzyIndexManager(w->hmtManager);

    extendFrame(w->hwnd);
    ShowWindow(w->hwnd, showCommand);
    UpdateWindow(w->hwnd);
    w->titleBar.titleDirty = 1;
    // Size and place stay; SWP_FRAMECHANGED makes the system calculate the client area again with
    // the record now in place.
    SetWindowPos(w->hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    RedrawWindow(w->hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_FRAME);
    if (HWND table = GetActiveTableWindow()) SetFocus(table);
    // Started last, as its result arrives as a message to this window.
    VersionCheck_Start(w->hwnd);
    return w;
}

// Builds the children from top to bottom, since each one's position needs the heights of those
// above it. The factories and fonts must be ready. On success the window is laid out and the mouse
// hook requested.
bool MainWindow_OnCreate(MainWindow* w) {
    if (!w || !w->hwnd) {
        debugBox(u"MainWindow_OnCreate: Invalid window pointer");
        return false;
    }
    RECT client{};
    GetClientRect(w->hwnd, &client);
    // A client rectangle starts at 0, 0, so its right and bottom are the width and height.
    const int width = client.right;
    const int height = client.bottom;
    // The first WM_SIZE came before the record was reachable: the band learns the size here.
    TitleBar_OnSize(&w->titleBar, IsZoomed(w->hwnd) ? SIZE_MAXIMIZED : SIZE_RESTORED, width, height);
    const int t = titleBandPixels(w);
    w->menuBar = MenuBar_Create(w->hwnd, 0, t, width, w->d2dFactory, w->dwriteFactory, &w->menuFont, w->scale,
                                w->dpi);
    if (!w->menuBar) {
        debugBox(u"Failed to create MenuBar");
        return false;
    }
    MenuBar_BuildMenus(w->menuBar);
    // The menu bar asks through this function whether copy and paste are possible.
    MenuBar_SetEditStateQuery(w->menuBar, MainWindow_GetEditState);
    const int m = MenuBar_GetHeight(w->menuBar);

    w->toolbar = Toolbar_Create(w->hwnd, width);
    if (!w->toolbar) {
        debugBox(u"Failed to create Toolbar");
        MenuBar_Destroy(w->menuBar);
        w->menuBar = nullptr;
        return false;
    }
    const int b = Toolbar_GetHeight(w->toolbar);
    // Toolbar_Create takes only a width, so the bar is moved below the menu once its height is
    // known.
    SetWindowPos(w->toolbar->hwnd, nullptr, 0, t + m, width, b, SWP_NOZORDER | SWP_NOACTIVATE);
    subclassEdgePanel(w, w->toolbar->hwnd, 1);
    if (!w->d2dFactory || !w->dwriteFactory) {
        debugBox(u"D2D factories not initialized!");
        Toolbar_Destroy(w->toolbar);
        w->toolbar = nullptr;
        return false;
    }

    const int s = static_cast<int>(w->scale * kTitleBarHeightDips);
    // The area leaves two pixels free at the left and right, hence the width less 4. The status
    // bar's height is subtracted in advance, although that bar is made later.
    w->contentArea = ContentArea_Create(w->hwnd, 2, t + m + b, width - 4, height - s - t - m - b, w->d2dFactory,
                                        w->dwriteFactory);
    if (!w->contentArea) {
        debugBox(u"Failed to create ContentArea");
        Toolbar_Destroy(w->toolbar);
        w->toolbar = nullptr;
        MenuBar_Destroy(w->menuBar);
        w->menuBar = nullptr;
        return false;
    }
    subclassEdgePanel(w, w->contentArea->hwnd, 2);
    w->statusBar = StatusBar_Create(w->hwnd, 0, height - s, width, s, w->d2dFactory, w->dwriteFactory);
    if (!w->statusBar) {
        debugBox(u"Failed to create StatusBar");
        // Panels made so far go in reverse order and their fields are cleared, because the
        // caller's failure path releases only the graphics and the window.
        ContentArea_Destroy(w->contentArea);
        w->contentArea = nullptr;
        Toolbar_Destroy(w->toolbar);
        w->toolbar = nullptr;
        MenuBar_Destroy(w->menuBar);
        w->menuBar = nullptr;
        return false;
    }
    subclassEdgePanel(w, w->statusBar->hwnd, 3);
    // The global gives code without the main window's record access to the bar.
    g_statusBar = w->statusBar;
    // The first tab became active before the bar existed: bind the bar to its
    // grid now; later tab switches bind it themselves.
    if (TableControl* first = TabContainer_GetActiveTable(Panel_GetChild(Panel_GetChild(w->contentArea))))
        StatusBar_SetGrid(w->statusBar, TableControl_GetGrid(first));

    // The numbers are command ids. MainWindow_UpdateCommandStates uses the same ones to accent 103
    // and to check 400, 402 and 404, so they have to change together.
    Toolbar_AddButton(w->toolbar, 102, false, nullptr, u"Open File", 0);
    Toolbar_AddButton(w->toolbar, 103, false, nullptr, u"Save File (Ctrl+S)", 0);
    Toolbar_AddSeparator(w->toolbar);
    Toolbar_AddButton(w->toolbar, 106, false, nullptr, u"Undo", 0);
    Toolbar_AddButton(w->toolbar, 107, false, nullptr, u"Redo", 0);
    Toolbar_AddSeparator(w->toolbar);
    Toolbar_AddButton(w->toolbar, 400, true, nullptr, u"Open Fuzzy Search Box (Ctrl+F)", 0);
    Toolbar_AddButton(w->toolbar, 402, true, nullptr, u"Open Replace Box (Ctrl+H)", 0);
    Toolbar_AddSeparator(w->toolbar);
    Toolbar_AddButton(w->toolbar, 304, true, nullptr, u"Show/Hide Column Filters", 0);
    Toolbar_AddButton(w->toolbar, 404, true, nullptr, u"Open Formula Panel", 0);
    // Comes after the buttons have been added, so that there are buttons to give icons to.
    Toolbar_LoadIcons(w->toolbar, w->instance);

    // Places all children once more, now with the height the status bar itself reports.
    MainWindow_OnSize(w, width, height);

    // Thread 0 installs the hook for the whole desktop. Its calls arrive through this thread's
    // message loop, so the procedure has to return quickly. A failure is only logged: the window
    // works, but outside clicks no longer close menus this way.
    w->mouseHook = SetWindowsHookExW(WH_MOUSE_LL, MainWindow_MouseHookProc, w->instance, 0);
    if (!w->mouseHook) Log_Write(LOG_LEVEL_WARN, "[MainWindow] Failed to install the mouse hook\n");
    return true;
}

// Stacks the band, menu, toolbar, content area and status bar. In a client of 1000 by 700 with
// heights of 30, 25, 40 and a status bar of 30, the content area sits at 2, 95 with 996 by 575,
// and the status bar starts at 670.
void MainWindow_OnSize(MainWindow* w, int width, int height) {
    if (!w) return;
    w->clientWidth = width;
    w->clientHeight = height;
    const int t = titleBandPixels(w);
    // A missing panel counts as height 0, so the layout can also run while only some of them
    // exist.
    const int m = w->menuBar ? MenuBar_GetHeight(w->menuBar) : 0;
    const int b = w->toolbar ? Toolbar_GetHeight(w->toolbar) : 0;
    const int s = w->statusBar ? StatusBar_GetHeight(w->statusBar) : static_cast<int>(w->scale * kTitleBarHeightDips);
    if (w->menuBar) {
        SetWindowPos(w->menuBar->hwnd, nullptr, 0, t, width, m, SWP_NOZORDER | SWP_NOACTIVATE);
        MenuBar_Resize(w->menuBar, width, m);
    }
    if (w->toolbar) {
        SetWindowPos(w->toolbar->hwnd, nullptr, 0, t + m, width, b, SWP_NOZORDER | SWP_NOACTIVATE);
        Toolbar_Resize(w->toolbar, width);
    }
    if (w->contentArea) {
        // A minimised or very small window would give negative sizes; they are held at 0.
        const int areaWidth = std::max(0, width - 4);
        const int areaHeight = std::max(0, height - t - s - b - m);
        // The area keeps its place in its record and resizes there.
        w->contentArea->x = 2;
        w->contentArea->y = t + m + b;
        ContentArea_Resize(w->contentArea, areaWidth, areaHeight);
    }
    if (w->statusBar) {
        w->statusBar->x = 0;
        w->statusBar->y = height - s;
        // Without SWP_NOZORDER the null second argument means the top, so the status bar is raised
        // above its siblings at each layout.
        SetWindowPos(w->statusBar->hwnd, nullptr, 0, height - s, width, s, SWP_NOACTIVATE | SWP_SHOWWINDOW);
        StatusBar_Resize(w->statusBar, width, s);
    }
}

// Tears down in dependence order: the index manager, the panels, the graphics they drew with, the
// window and finally the record. The caller's pointer is invalid afterwards.
void MainWindow_Destroy(MainWindow* w) {
    if (!w) return;
    // Detached before it is freed, because the content area's tables are torn down later and must
    // not find a dead manager.
    if (TableControl_GetFuzzyIndexManager() == w->hmtManager) TableControl_SetFuzzyIndexManager(nullptr);
    HMTManager_Destroy(w->hmtManager);
    w->hmtManager = nullptr;
    StatusBar_Destroy(w->statusBar);
    w->statusBar = nullptr;
    ContentArea_Destroy(w->contentArea);
    w->contentArea = nullptr;
    Toolbar_Destroy(w->toolbar);
    w->toolbar = nullptr;
    MenuBar_Destroy(w->menuBar);
    w->menuBar = nullptr;
    releaseGraphics(w);
    w->titleBar.smallIcon = w->titleBar.titleBarIcon = w->largeIcon = nullptr;
    // After WM_CLOSE the window has already been destroyed while the record lives on, so the
    // handle is checked first.
    if (w->hwnd && IsWindow(w->hwnd)) {
        if (HANDLE font = RemovePropW(w->hwnd, u"MenuFont")) DeleteObject(reinterpret_cast<HGDIOBJ>(font));
        // Messages sent while the window is being destroyed then find no record and go to the
        // default procedure.
        SetWindowLongPtrW(w->hwnd, 0, 0);
        DestroyWindow(w->hwnd);
    }
    if (g_mainWindowHwnd == w->hwnd) g_mainWindowHwnd = nullptr;
    if (g_mainWindow == w) g_mainWindow = nullptr;
    std::free(w);
}

bool MainWindow_CreateFonts(MainWindow* w) {
    // The render target is asked for on each call, while the text format below is made only when
    // there is none.
    if (!w || !TitleBar_CreateRenderTarget(&w->titleBar)) return false;
    if (!w->textFormat) {
        if (FAILED(DWrite_CreateTextFormat(w->dwriteFactory, u"Segoe UI", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                           DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, 13.0f, u"",
                                           &w->textFormat)) ||
            !w->textFormat) {
            // A failure takes the band's drawing objects back, so the caller finds neither half.
            TitleBar_Release(&w->titleBar);
            return false;
        }
        DWrite_SetTextAlignment(w->textFormat, DWRITE_TEXT_ALIGNMENT_LEADING);
        // Centres the text vertically within its layout box.
        DWrite_SetParagraphAlignment(w->textFormat, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    }
    return true;
}

// Asks for the fonts at the window's DPI. If no query succeeds, the fonts held so far stay.
void MainWindow_UpdateSystemFonts(MainWindow* w) {
    if (!w) return;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, w->dpi) &&
        !SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0,
                                    static_cast<UINT>(w->scale * 96.0f))) {
        if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) return;
        // The plain call knows nothing of this window's DPI, so its heights are scaled here: -12
        // at scale 1.5 becomes -18. The sign is kept, as a negative height means character height.
        metrics.lfMenuFont.lfHeight = static_cast<LONG>(metrics.lfMenuFont.lfHeight * w->scale);
        metrics.lfStatusFont.lfHeight = static_cast<LONG>(metrics.lfStatusFont.lfHeight * w->scale);
        metrics.lfMessageFont.lfHeight = static_cast<LONG>(metrics.lfMessageFont.lfHeight * w->scale);
    }
    w->menuFont = metrics.lfMenuFont;
    w->statusFont = metrics.lfStatusFont;
    w->messageFont = metrics.lfMessageFont;
}

void MainWindow_UpdateTitle(MainWindow* w) {
    if (!w || !w->hwnd) return;
    WCHAR text[kMainWindowTitleCapacity];
    TableControl* table = GetActiveTableControl();
    // Without an active table, or with one that has no file, the base title is shown.
    MainWindow_FormatTitle(table ? table->filePath : nullptr, text, kMainWindowTitleCapacity);
    SetWindowTextW(w->hwnd, text);
    // The caption is drawn by the band itself, so setting the window text alone would not change
    // what is seen.
    TitleBar_Invalidate(&w->titleBar);
}

void MainWindow_UpdateCommandStates(MainWindow* w, TableControl* table) {
    // Callers pass the active table unchecked, so null is accepted and leaves the buttons as they
    // are.
    if (!w || !w->toolbar || !table) return;
    ExcelGrid* grid = TableControl_GetGrid(table);
    if (!grid) return;
    // Stays checked after the search box closes as long as the collection holds at least one
    // entry.
    Toolbar_SetChecked(w->toolbar, 400, grid->searchBox.isActive || grid->collectionSize >= 1);
    Toolbar_SetChecked(w->toolbar, 402, grid->replaceBox.isActive != 0);
    Toolbar_SetChecked(w->toolbar, 404, FormulaPanel_IsOpen(grid) != 0);
    // Whether the selection holds something to copy is read from the table;
    // while a change runs on a worker that read would wait for its writes,
    // so Copy keeps its state until the change has ended.
    if (!Grid_WorkerChangeRunning(grid)) Toolbar_SetEnabled(w->toolbar, 201, Clipboard_CanCopy(grid) != 0);
    Toolbar_SetEnabled(w->toolbar, 203, Clipboard_CanPaste(grid, w->hwnd) != 0);
    // The save button is accented for unsaved changes and also while a filter or the collection
    // filter is active.
    Toolbar_SetAccent(w->toolbar, 103, table->modified || grid->filterActive || grid->collectionFilterActive);
}

void MainWindow_GetEditState(HWND mainWindow, int* canCopy, int* canPaste) {
    // Cleared first, so without an active grid both answers are no. Either pointer may be null.
    if (canCopy) *canCopy = 0;
    if (canPaste) *canPaste = 0;
    TableControl* table = GetActiveTableControl();
    ExcelGrid* grid = table ? TableControl_GetGrid(table) : nullptr;
    if (!grid) return;
    if (canCopy) *canCopy = Clipboard_CanCopy(grid);
    if (canPaste) *canPaste = Clipboard_CanPaste(grid, mainWindow);
}

StatusBar* MainWindow_GetStatusBar(MainWindow* w) { return w ? w->statusBar : nullptr; }

// Works in three stages: messages that need no record, then the frame messages, then the rest with
// the record. What none of them answers goes to the default procedure.
LRESULT MainWindow_WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MainWindow* w = recordOf(hwnd);
    switch (message) {
    case WM_CREATE:
        // WM_CREATE arrives inside CreateWindowExW, before the record is stored, so this case uses
        // only the window handle.
        extendFrame(hwnd);
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
        return 0;
    case WM_DESTROY:
        // Ends the message loop; the record itself is freed by MainWindow_Destroy.
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    if (!w) return DefWindowProcW(hwnd, message, wParam, lParam);
    LRESULT frameResult = 0;
    // The frame code comes first and its answer is final, so the cases below never see a message
    // it has handled.
    if (MainWindow_HandleFrameMessage(&w->titleBar, message, wParam, lParam, &frameResult)) return frameResult;
    switch (message) {
    case WM_SIZE: {
        MainWindow_OnSize(w, LOWORD(lParam), HIWORD(lParam));
        POINT cursor{};
        if (GetCursorPos(&cursor)) SetCursorPos(cursor.x, cursor.y);
        extendFrame(hwnd);
        TitleBar_OnSize(&w->titleBar, wParam, LOWORD(lParam), HIWORD(lParam));
        // Only the frame is recalculated; the flags keep size, place and order.
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
        return 0;
    }
    case WM_PAINT:
        onPaint(w);
        return 0;
    case WM_CLOSE:
        // Unsaved changes are asked about here too (close button, Alt+F4),
        // except on the close that Exit posts after asking.
        if (!MainWindow_TakeCloseApproval() && !MainWindow_ConfirmClose(w)) return 0;
        // Reached only when the close goes ahead, so a cancelled close keeps the hook and its menu
        // closing.
        removeMouseHook(w);
        // The window leaves the screen first: its tables' teardown (their
        // operations stopped, long tables handed to the background release)
        // and the shut-down after it then go on without a window to show.
        ShowWindow(hwnd, SW_HIDE);
        DestroyWindow(hwnd);
        return 0;
    case WM_SETTINGCHANGE:
        onSettingChange(w);
        return 0;
    case WM_KEYDOWN:
        // The menu bar gets each key first; a key it takes goes no further.
        if (MenuBar_TakeKey(static_cast<UINT>(wParam))) return 0;
        // Page Up and Page Down arriving at the main window are meant for the table, so they move
        // the focus there. Other keys fall through to the default handling.
        if ((wParam == VK_PRIOR || wParam == VK_NEXT) && GetActiveTableWindow()) {
            onKeyDown(w, wParam, lParam);
            return 0;
        }
        break;
    case WM_COMMAND:
        MainWindow_OnCommand(w, wParam, lParam);
        return 0;
    case WM_DPICHANGED:
        onDpiChanged(w, wParam, lParam);
        return 0;
    case WM_GRID_SELECTION_CHANGED:
        // Command 305 has no toolbar button, so nothing shows of this.
        if (TableControl* table = GetActiveTableControl(); table && table->grid) {
            Toolbar_SetEnabled(w->toolbar, 305, table->grid->collectionSize > 0);
            Toolbar_SetChecked(w->toolbar, 305, table->grid->collectionFilterActive != 0);
        }
        return 0;
    case WM_TABLE_LOAD_COMPLETE: {
        if (wParam == kLoadFailed) {
            // For a failed load lParam carries a window handle, which is passed on to the failure
            // handling.
            MainWindow_OnLoadFailed(w, reinterpret_cast<HWND>(lParam));
            return 0;
        }
        TableControl* table = GetActiveTableControl();
        // The manager follows the active table, and only once that table has an engine client and
        // loaded data. It is bound before the refresh, which reads through the binding.
        if (w->hmtManager && table && table->client && table->loadedData) {
            HMTManager_SetSpreadsheet(w->hmtManager, table->client);
            HMTManager_Refresh(w->hmtManager);
            MainWindow_UpdateTitle(w);
        }
        return 0;
    }
    case WM_GRID_DATA_CHANGED:
        // The value 1 marks the table as modified. This comes before the command states are
        // updated, so the save button's accent already shows the change.
        if (wParam == 1)
            if (TableControl* table = GetActiveTableControl()) TableControl_MarkModified(table);
        MainWindow_UpdateCommandStates(w, GetActiveTableControl());
        return 0;
    case WM_GRID_UPDATE_COMMANDS:
        MainWindow_UpdateCommandStates(w, GetActiveTableControl());
        return 0;
    case WM_ACTIVE_TAB_CHANGED:
        MainWindow_UpdateTitle(w);
        return 0;
    case WM_VERSION_CHECK_DONE:
        // The band asks newerVersion while drawing, so marking it dirty is enough to bring up the
        // result of the check.
        w->titleBar.titleDirty = 1;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}
