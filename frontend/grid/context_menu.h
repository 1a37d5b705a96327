#pragma once
// The grid's own drawn popup menus: the cell menu, the column-header menu
// (with its "Date Format" submenu for date columns), the row-header menu and
// the hamburger menu: the list of columns opened from the corner cell, in
// which each click shows or hides a column. At most one menu is open per
// grid; the table control decides which one a click opens and routes later
// mouse events here.
// Geometry in DIPs; UI thread only.

#include <cstdint>

#include "platform/base_types.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"

struct ExcelGrid;

struct ContextMenuItem {
    WCHAR* text;        // owned
    WCHAR* secondText;  // owned, may be null: drawn on the right (the column list's type)
    int32_t id;
    int32_t enabled;
    int32_t isSeparator;
    int32_t hasSubmenu;  // opens on hover, does nothing on click
    ContextMenuItem* submenu;  // owned
    int32_t submenuCount;
};

// Which menu is open.
constexpr int32_t kMenuCell = 0;
constexpr int32_t kMenuRowHeader = 1;
constexpr int32_t kMenuColumnHeader = 2;
constexpr int32_t kHamburgerMenu = 3;  // the column list of the corner cell

// Item ids.
enum ContextMenuId : int32_t {
    kMenuIdCopy = 1,
    kMenuIdCut = 2,
    kMenuIdPaste = 3,
    kMenuIdEdit = 4,
    kMenuIdDelete = 5,
    kMenuIdInsertRowBefore = 6,
    kMenuIdInsertRowAfter = 7,
    kMenuIdDeleteRow = 8,
    kMenuIdInsertColumnBefore = 9,
    kMenuIdInsertColumnAfter = 10,
    kMenuIdDeleteColumn = 11,
    kMenuIdCopyAsMarkdown = 12,
    kMenuIdRemoveFromCollection = 13,
    kMenuIdDeleteSelectedRows = 14,
    kMenuIdRemoveSelectedFromCollection = 15,
    kMenuIdDateFormat = 100,
    kMenuIdFirstColumn = 200,  // column list: 200 + column index
};

// The column list shows at most this many columns; the column-header menu
// greys its inserts once the grid has kMenuMaxColumns columns.
constexpr int32_t kHamburgerMenuMaxColumns = 512;
constexpr int32_t kMenuMaxColumns = 52;

struct ContextMenu {
    int32_t isActive = 0;
    float menuX = 0, menuY = 0, menuWidth = 0, menuHeight = 0;
    int32_t hoveredItem = -1;
    int32_t itemCount = 0;
    ContextMenuItem* items = nullptr;
    float itemHeight = 0;
    float fontSize = 0;
    float menuMargin = 8;
    int32_t contextType = kMenuCell;
    int32_t contextRow = -1;  // logical row of the row-header menu
    int32_t contextCol = -1;  // column of the column-header menu
    IDWriteTextFormat* menuTextFormat = nullptr;
    int32_t submenuActive = 0;
    int32_t submenuParent = -1;
    float submenuX = 0, submenuY = 0, submenuWidth = 0, submenuHeight = 0;
    int32_t submenuHovered = -1;
    int32_t submenuClosePending = 0;
    DWORD submenuCloseStart = 0;
    DWORD menuOpenTime = 0;
    int32_t openedByRightClick = 0;  // the right-button release of the opening click is ignored
    // Column list only.
    int32_t twoColumns = 0;
    int32_t firstColumnCount = -1;  // items in the first column (title and separator included), -1 with one column
    float secondColumnX = 0;
    float columnWidth = 0;
    int32_t canScroll = 0;
    int32_t scrollOffset = 0;
    int32_t rowsNeeded = 0;
    int32_t visibleRows = 0;
};

void ContextMenu_Init(ExcelGrid* grid);
// Frees the items (grid teardown).
void ContextMenu_Destroy(ExcelGrid* grid);
// Item height and font size of the menus at a DPI.
void GetSystemMenuMetrics(float* itemHeight, float* fontSize, UINT dpi);

// Opening; x and y are the clicked point in view DIPs.
void OpenContextMenu(ExcelGrid* grid, float x, float y, HWND window);
void OpenColumnHeaderContextMenu(ExcelGrid* grid, float x, float y, int column, HWND window);
void OpenRowHeaderContextMenu(ExcelGrid* grid, float x, float y, int logicalRow, HWND window);
void OpenHamburgerMenu(ExcelGrid* grid, HWND window);
void ContextMenu_BuildCellItems(ExcelGrid* grid);
void FreeContextMenuItems(ExcelGrid* grid);
void CloseContextMenu(ExcelGrid* grid);

// Whether the point lies in the open menu or its open submenu (edges included).
bool ContextMenu_HitTest(ExcelGrid* grid, float x, float y);
// The item under the point, -1 none (separators, the column list's title and
// scroll rows, disabled column-list items).
int ContextMenu_ItemAtPoint(ExcelGrid* grid, float x, float y);
// Hover tracking and the submenu's opening and timed closing; true when the
// hovered item or the submenu changed (a repaint is due).
bool ContextMenu_OnMouseMove(ExcelGrid* grid, float x, float y);
// Carries out the item under the point (a left-button release). A release
// within 250 ms of the opening is the opening click's own and is ignored.
void OnContextMenuClick(ExcelGrid* grid, float x, float y, HWND window);
// The wheel over an open, scrollable column list: one row per notch (120);
// true when the menu took it.
bool ContextMenu_OnWheel(ExcelGrid* grid, float x, float y, int delta);
// Whether the open menu is the column list (the corner cell shows it pressed).
bool ContextMenu_IsHamburgerMenuOpen(const ExcelGrid* grid);

// The number of selected rows as the row-header menu counts them: the
// displayed rows covered by the selection's whole-row ranges.
int ContextMenu_CountSelectedRows(ExcelGrid* grid);

void DrawContextMenu(ID2D1RenderTarget* target, ExcelGrid* grid);
