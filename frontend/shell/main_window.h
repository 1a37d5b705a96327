#pragma once
// The application's top-level window, class "SpreadsheetMainWindow": a
// borderless popup that draws its own title band and stacks, from top to
// bottom, the title band, the menu bar, the toolbar, the content area (sidebar,
// tab bar, the tabs' table controls) and the status bar. One record per
// process, kept in the window's first extra-bytes slot. UI thread only.
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"
#include "shell/title_bar.h"

struct MenuBar;
struct Toolbar;
struct ContentArea;
struct StatusBar;
struct HMTManager;
struct TableControl;

struct MainWindow {
    HWND hwnd;
    HINSTANCE instance;
    MenuBar* menuBar;
    Toolbar* toolbar;
    ContentArea* contentArea;
    StatusBar* statusBar;
    HMTManager* hmtManager;
    UINT dpi;
    float scale;
    int captionHeight;
    int sizeFrameWidth;
    int vScrollWidth;
    LOGFONTW menuFont;
    LOGFONTW statusFont;
    LOGFONTW messageFont;
    ID2D1Factory* d2dFactory;
    IDWriteFactory* dwriteFactory;
    int clientWidth;
    int clientHeight;
    // The drawn title band and frame: maximised and minimised flags, the
    // caption buttons' hover and press states, the title-dirty flag, the DC
    // render target, the small and the title-bar icon.
    TitleBar titleBar;
    IDWriteTextFormat* textFormat;  // "Segoe UI" 13, leading, vertically centred
    HICON largeIcon;
    HHOOK mouseHook;  // the low-level mouse hook, from creation until WM_CLOSE
};

constexpr int kMainWindowWidth = 1750;
constexpr int kMainWindowHeight = 900;
constexpr int kMainWindowTitleCapacity = 512;  // window text, in UTF-16 units with the NUL

// The window text without a file: the program's name and version, " | " and
// the publisher's host.
const WCHAR* MainWindow_BaseTitle();

BOOL MainWindow_RegisterClasses(HINSTANCE instance);
MainWindow* MainWindow_Create(HINSTANCE instance, int showCommand);
void MainWindow_Destroy(MainWindow* window);
bool MainWindow_OnCreate(MainWindow* window);
void MainWindow_OnSize(MainWindow* window, int width, int height);
LRESULT MainWindow_WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool MainWindow_CreateFonts(MainWindow* window);
void MainWindow_UpdateSystemFonts(MainWindow* window);
void MainWindow_UpdateTitle(MainWindow* window);
void MainWindow_UpdateCommandStates(MainWindow* window, TableControl* table);
void MainWindow_GetEditState(HWND mainWindow, int* canCopy, int* canPaste);
StatusBar* MainWindow_GetStatusBar(MainWindow* window);

// The window title for a file path: the part after the last '\' (else after
// the last '/', else all of it), " - ", then the base title; null or empty
// gives the base title. Cut on a character boundary to fit the capacity.
void MainWindow_FormatTitle(const WCHAR* filePath, WCHAR* out, int capacity);

// The process's main-window record (set at creation, cleared after it is
// destroyed) and the active tab's table control and its window, or null when
// any link of main window, content area, work area, tab container is missing.
extern MainWindow* g_mainWindow;
TableControl* GetActiveTableControl();
HWND GetActiveTableWindow();

LRESULT MainWindow_MouseHookProc(int code, WPARAM wParam, LPARAM lParam);
