#pragma once
// The main window's drawn menu bar ("VantiloopMenuBar") and the popup that
// lists the items of its open menu ("VantiloopMenuBarDropdown"). A click on
// an enabled item posts WM_COMMAND with the item's id to the owner.
// UI thread only.

#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"

constexpr int kMenuBarMaxMenus = 4;
constexpr int kMenuBarMaxItems = 16;

struct MenuBarItem {
    int id;               // command id posted on click; 0 for separators and "Preferences"
    WCHAR text[64];
    WCHAR accelerator[32];  // shortcut text shown at the right, empty for none
    int enabled;
    int separator;
};

struct MenuBarMenu {
    WCHAR title[32];
    MenuBarItem items[kMenuBarMaxItems];
    int itemCount;
    float dropdownWidth;   // DIPs, computed when the dropdown opens
    float dropdownHeight;
};

struct TopItem {
    WCHAR title[32];
    float x;      // DIPs
    float width;  // DIPs
    int hover;
    int opened;
};

// Whether copying and pasting are possible now (both start at 0); asked each
// time the Edit menu opens.
typedef void (*MenuBarEditStateQuery)(HWND owner, int* canCopy, int* canPaste);

struct MenuBar {
    HWND hwnd;
    HWND owner;
    ID2D1Factory* d2dFactory;  // not owned
    ID2D1HwndRenderTarget* renderTarget;
    ID2D1SolidColorBrush* brush;
    IDWriteFactory* dwriteFactory;  // not owned
    IDWriteTextFormat* itemFormat;
    IDWriteTextFormat* acceleratorFormat;
    LOGFONTW font;
    float fontSize;
    MenuBarMenu menus[kMenuBarMaxMenus];
    int menuCount;
    int openedTopIndex;
    int dropdownHover;
    int dropdownPressed;
    int clickedTopIndex;
    int isDropdownOpen;
    TopItem topItems[kMenuBarMaxMenus];
    int topItemCount;
    int width;      // pixels
    int barHeight;  // pixels
    HWND dropdownHwnd;
    ID2D1DCRenderTarget* dropdownTarget;
    ID2D1SolidColorBrush* dropdownBrush;
    float itemHeight;  // DIPs
    float margin;      // DIPs
    UINT dpi;
    float dpiScale;
    int barTracking;
    int dropdownTracking;
    MenuBarEditStateQuery editStateQuery;  // null: nothing copyable or pastable
};

bool MenuBar_RegisterClass(HINSTANCE instance);
bool MenuBar_RegisterDropdownClass(HINSTANCE instance);
MenuBar* MenuBar_Create(HWND owner, int x, int y, int width, ID2D1Factory* d2dFactory, IDWriteFactory* dwriteFactory,
                        const LOGFONTW* menuFont, float dpiScale, UINT dpi);
void MenuBar_Destroy(MenuBar* bar);
int MenuBar_GetHeight(const MenuBar* bar);
void MenuBar_Resize(MenuBar* bar, int width, int height);
void MenuBar_AddMenu(MenuBar* bar, const WCHAR* title);
void MenuBar_AddItem(MenuBar* bar, const WCHAR* text, int id, const WCHAR* accelerator, bool enabled);
void MenuBar_AddSeparator(MenuBar* bar);
void MenuBar_BuildMenus(MenuBar* bar);
void MenuBar_LayoutTopItems(MenuBar* bar);
void MenuBar_SetItemEnabled(MenuBar* bar, int commandId, bool enabled);
// The owner's edit-state query, asked when the Edit menu opens.
void MenuBar_SetEditStateQuery(MenuBar* bar, MenuBarEditStateQuery query);
void MenuBar_OpenDropdown(MenuBar* bar, int topIndex);
void MenuBar_CloseDropdown(MenuBar* bar);
// A key that reached whichever window has the keyboard while a dropdown is
// open: Escape closes the dropdown and is taken (true); other keys are not.
bool MenuBar_TakeKey(UINT key);

// Hit tests in the bar's and the open dropdown's client pixels: the index of
// the top item or dropdown item, -1 for none (separators included).
int MenuBar_HitTestTopItem(const MenuBar* bar, int x, int y);
int MenuBar_HitTestDropdownItem(const MenuBar* bar, int x, int y);
