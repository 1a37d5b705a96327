/*
 * Builds, places, draws and handles input for the grid's four menus: cell, column header, row
 * header and the column list. An opener prepares metrics and text format, builds an item list,
 * installs it as one owned array in grid->contextMenu, marks the menu open and then computes its
 * rectangle, in that order, because placement reads the items and the menu type. Mouse moves,
 * clicks, wheel turns and drawing all work on that shared state, so what is hit matches what is
 * drawn. A click runs its command while the items still exist and then closes the menu, except in
 * the column list, which stays open. Closing frees the items and releases the text format, so no
 * reference to an item may be kept across it.
 */
#include "grid/context_menu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "grid/background_edits.h"
#include "grid/cell_editor.h"
#include "grid/clipboard.h"
#include "grid/collections.h"
#include "grid/formula_row.h"
#include "grid/grid.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "platform/system.h"
#include "platform/window_api.h"
#include "platform/window_surface.h"
#include "shell/background_operations.h"
#include "shell/font_size.h"
#include "shell/graphics_utils.h"
#include "shell/logger.h"
#include "shell/main_window_handle.h"

namespace {

// The three widths are unscaled; they are multiplied by dpiScale where they are used.
constexpr float kMenuWidth = 150.0f;
constexpr float kHamburgerMenuColumnWidth = 130.0f;
constexpr float kSubmenuWidth = 180.0f;
// Clicks that arrive sooner than this after an opening are ignored, so the mouse action that
// opened the menu cannot also pick an item.
constexpr DWORD kReleaseGuardMs = 250;
constexpr DWORD kSubmenuCloseDelayMs = 400;
// The limit covers the mark in front of the label too: a check mark and two spaces leave 28 units
// for the label, the four spaces of a hidden column leave 27.
constexpr int kHamburgerMenuLabelUnits = 31;

const D2D1_COLOR_F kShadow = {0, 0, 0, 0.2f};
const D2D1_COLOR_F kBorder = {0.7f, 0.7f, 0.7f, 1};
const D2D1_COLOR_F kHoverBand = {0.85f, 0.92f, 1, 1};
const D2D1_COLOR_F kDisabledText = {0.6f, 0.6f, 0.6f, 1};
const D2D1_COLOR_F kTypeText = {0.5f, 0.5f, 0.6f, 0.7f};
const D2D1_COLOR_F kScrollArrow = {0.4f, 0.4f, 0.4f, 1};

struct DateFormatChoice {
    int32_t id;
    const WCHAR* label;
    const char* format;
};

// The table order is the order in the submenu. An id serves as the submenu item's id and is looked
// up again by ConvertDateFormat, so ids must stay unique; the format string is what the engine
// receives.
const DateFormatChoice kDateFormats[] = {
    {107, u"yyyy-MM-dd (2027-08-31)", "yyyy-MM-dd"}, {106, u"dd.MM.yyyy (31.08.2027)", "dd.MM.yyyy"},
    {111, u"dd-MM-yyyy (31-08-2027)", "dd-MM-yyyy"}, {102, u"MM/dd/yyyy (08/31/2027)", "MM/dd/yyyy"},
    {101, u"M/d/yyyy (8/31/2027)", "M/d/yyyy"},       {103, u"d/M/yyyy (31/8/2027)", "d/M/yyyy"},
    {105, u"d.M.yyyy (31.8.2027)", "d.M.yyyy"},       {110, u"yyyyMMdd (20270831)", "yyyyMMdd"},
};

// The engine's type codes the column list names.
const WCHAR* ColumnTypeName(int32_t type) {
    // A code without a case gives null, and the column list then shows no type beside the label.
    switch (type) {
        case 2: return u"Text";
        case 3: return u"Number";
        case 4: return u"Boolean";
        case 5: return u"Date";
        case 6: return u"Time";
        case 7: return u"DateTime";
        case 8: return u"GeoPoint";
        case 10: return u"Error";
        default: return nullptr;
    }
}

size_t Length(const WCHAR* text) { return text ? std::char_traits<char16_t>::length(text) : 0; }

// A new copy of at most maxUnits units (never ending on half a surrogate pair).
WCHAR* CopyText(const WCHAR* text, size_t maxUnits = SIZE_MAX) {
    // The caller owns the copy and frees it with delete[]. Null comes back both for null text and
    // for a failed allocation.
    if (!text) return nullptr;
    size_t n = std::min(Length(text), maxUnits);
    // Only a real cut can split a pair: with maxUnits 5 and a high surrogate at index 4, the copy
    // keeps 4 units.
    if (n > 0 && n < Length(text) && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    WCHAR* copy = new (std::nothrow) WCHAR[n + 1];
    if (!copy) return nullptr;
    std::copy_n(text, n, copy);
    copy[n] = 0;
    return copy;
}

// Each char becomes one unit by plain widening, which is right for ASCII only.
std::u16string Utf16(const char* ascii) { return std::u16string(ascii, ascii + std::strlen(ascii)); }

// Items under construction; handed to the menu as one owned array.
struct ItemList {
    // The items hold raw owning pointers and this struct has no destructor, so a filled list must
    // go through InstallItems, which either hands the pointers to the menu or frees them.
    std::vector<ContextMenuItem> items;
    // Stays set after the first failed allocation; building may go on, and InstallItems then
    // rejects the whole list.
    bool failed = false;

    void Add(int32_t id, const WCHAR* text, bool enabled, const WCHAR* secondText = nullptr) {
        ContextMenuItem item{};
        item.id = id;
        item.enabled = enabled ? 1 : 0;
        item.text = CopyText(text);
        item.secondText = secondText ? CopyText(secondText) : nullptr;
        // A missing secondText is normal when none was asked for; only a copy that was asked for
        // and came back null counts as a failure.
        if (!item.text || (secondText && !item.secondText)) failed = true;
        items.push_back(item);
    }
    void AddSeparator() {
        ContextMenuItem item{};
        item.isSeparator = 1;
        items.push_back(item);
    }
};

// Frees submenus by recursion, so submenuCount must cover the entries that were filled and nothing
// beyond the array. A null array is accepted, which ends the recursion for items without a
// submenu.
void FreeItemArray(ContextMenuItem* items, int count) {
    if (!items) return;
    for (int i = 0; i < count; ++i) {
        delete[] items[i].text;
        delete[] items[i].secondText;
        FreeItemArray(items[i].submenu, items[i].submenuCount);
    }
    delete[] items;
}

// Installs the built items; on an allocation failure the menu gets none.
bool InstallItems(ExcelGrid* grid, ItemList& list) {
    // The old items go first, so a failure below leaves an empty menu rather than the items of an
    // earlier opening.
    FreeContextMenuItems(grid);
    ContextMenuItem* array =
        list.failed ? nullptr : new (std::nothrow) ContextMenuItem[std::max<size_t>(list.items.size(), 1)];
    if (!array) {
        // The list does not free its texts and submenus itself, so they are released here.
        // DrawContextMenu draws nothing for a menu without items.
        for (ContextMenuItem& item : list.items) {
            delete[] item.text;
            delete[] item.secondText;
            FreeItemArray(item.submenu, item.submenuCount);
        }
        return false;
    }
    // A shallow copy: from here on the menu's array owns the texts and submenus, and the vector's
    // leftover pointers are simply dropped.
    std::copy(list.items.begin(), list.items.end(), array);
    grid->contextMenu.items = array;
    grid->contextMenu.itemCount = static_cast<int32_t>(list.items.size());
    return true;
}

struct ViewSize {
    float width, height;
};

// The table control's client size in DIPs.
ViewSize View(const ExcelGrid* grid, HWND window) {
    // The grid's own window wins; the caller's window is used only while the grid has none.
    HWND source = grid->hwnd ? grid->hwnd : window;
    RECT rect = {0, 0, 0, 0};
    // Keeps the divisions below away from a zero or negative scale.
    float scale = grid->dpiScale > 0 ? grid->dpiScale : 1.0f;
    if (source && GetClientRect(source, &rect) && rect.right > 0 && rect.bottom > 0)
        return {static_cast<float>(rect.right) / scale, static_cast<float>(rect.bottom) / scale};
    // Without a window, or with an empty client area, the last resort is the size stored in the
    // grid.
    return {grid->searchViewWidth, grid->searchViewHeight};
}

float DockedStrip(const ExcelGrid* grid) { return grid->dockedPanelVisible ? grid->dockedPanelHeight : 0.0f; }

// The lowest y a menu may reach.
float BottomLimit(const ExcelGrid* grid, const ViewSize& view) {
    // The strip kept free at the bottom is the scrollbar, the reserve, a gap of 4 scaled units and
    // the docked panel when it is visible.
    float s = grid->dpiScale;
    return view.height - grid->scrollbarSize - grid->bottomReserve - 4 * s - DockedStrip(grid);
}

float RightLimit(const ExcelGrid* grid, const ViewSize& view) {
    return view.width - grid->scrollbarSize - 4 * grid->dpiScale;
}

// A separator is one scaled unit high. Height, hit testing and drawing all add up bands through
// this function, so a new kind of item with its own height belongs here.
float ItemBandHeight(const ContextMenu& menu, const ContextMenuItem& item, float s) {
    return item.isSeparator ? s : menu.itemHeight;
}

// Metrics, text format and the common open state, before the items are built.
void PrepareOpen(ExcelGrid* grid) {
    ContextMenu& menu = grid->contextMenu;
    // Must come before the format below, which is created with menu.fontSize.
    GetSystemMenuMetrics(&menu.itemHeight, &menu.fontSize, MainWindowDpi());
    menu.menuMargin = 8 * grid->dpiScale;
    // A format left from a menu that is still open is reused; CloseContextMenu releases it, so an
    // opening after that picks up the current font size. If creation fails the pointer stays null
    // and DrawContextMenu skips the menu.
    if (!menu.menuTextFormat) {
        IDWriteFactory* factory = nullptr;
        if (SUCCEEDED(DWrite_GetSharedFactory(&factory))) {
            if (SUCCEEDED(factory->CreateTextFormat(u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                                    DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                                    menu.fontSize, u"", &menu.menuTextFormat))) {
                menu.menuTextFormat->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING);
                menu.menuTextFormat->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
                // A label too long for the menu is clipped, never wrapped over its neighbours.
                menu.menuTextFormat->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
            }
            factory->Release();
        }
    }
}

// The submenu's rectangle is left as it was; InSubmenu and PlaceSubmenu check submenuActive before
// they use it.
void ResetSubmenu(ContextMenu& menu) {
    menu.submenuActive = 0;
    menu.submenuParent = -1;
    menu.submenuHovered = -1;
    menu.submenuClosePending = 0;
}

// Runs after the items are installed and before placement, because PlaceMenu chooses its limits by
// contextType. A row or column of -1 means that the menu has none, and RunItem's insert and delete
// commands then do nothing.
void FinishOpen(ExcelGrid* grid, int32_t type, int32_t row, int32_t column) {
    ContextMenu& menu = grid->contextMenu;
    menu.isActive = 1;
    menu.hoveredItem = -1;
    menu.contextType = type;
    menu.contextRow = row;
    menu.contextCol = column;
    ResetSubmenu(menu);
    grid->contextMenuHamburgerOpen = type == kHamburgerMenu ? 1 : 0;
}

// Defined with the drawing code further down; gives -1 when the text cannot be measured.
float MeasureWidth(ExcelGrid* grid, const WCHAR* text, IDWriteTextFormat* format);

// The width that shows every label whole: the menu's own width, or wider
// where the font makes a label longer than that leaves room for.
float WidthForLabels(ExcelGrid* grid, float width) {
    ContextMenu& menu = grid->contextMenu;
    const float s = grid->dpiScale;
    for (int i = 0; i < menu.itemCount; ++i) {
        const ContextMenuItem& item = menu.items[i];
        if (item.isSeparator || !item.text) continue;
        const float text = MeasureWidth(grid, item.text, menu.menuTextFormat);
        // A failed measurement leaves the width as it is.
        if (text <= 0) continue;
        // Drawing needs the two margins plus 4 scaled units on the left, and 14 more for a submenu
        // arrow; 2 units remain spare. At scale 1 with a margin of 8, a text of 140 needs 140 + 16
        // + 6 = 162, so a menu of 150 grows to 162, or to 176 with an arrow.
        width = std::max(width, text + 2 * menu.menuMargin + 6 * s + (item.hasSubmenu ? 14 * s : 0));
    }
    return width;
}

// Size and place a cell, row-header or column-header menu at the point.
void PlaceMenu(ExcelGrid* grid, float x, float y, float width, HWND window) {
    ContextMenu& menu = grid->contextMenu;
    float s = grid->dpiScale;
    // The final width has to be known before x is fitted to the right limit.
    width = WidthForLabels(grid, width);
    float height = 0;
    for (int i = 0; i < menu.itemCount; ++i) height += ItemBandHeight(menu, menu.items[i], s);
    ViewSize view = View(grid, window);
    float rightLimit = RightLimit(grid, view);
    // A row-header menu ignores the pointer's x and starts just right of the row headers.
    if (menu.contextType == kMenuRowHeader) x = grid->rowHeaderWidth + 4 * s;
    if (x + width > rightLimit) x = rightLimit - width;
    // Applied last, so the left limit wins: in a view too narrow for the menu it runs over the
    // right limit instead of covering the row headers.
    x = std::max(x, grid->rowHeaderWidth + 4 * s);

    float bottomLimit;
    float topLimit;
    if (menu.contextType == kMenuColumnHeader) {
        // A scrollbar size outside 0 to 1000 is replaced by 20 and a reserve outside that range by
        // 0, so one bad value cannot push the menu off the view.
        float scrollbar = grid->scrollbarSize > 0 && grid->scrollbarSize < 1000 ? grid->scrollbarSize : 20.0f;
        float reserve = grid->bottomReserve >= 0 && grid->bottomReserve < 1000 ? grid->bottomReserve : 0.0f;
        bottomLimit = view.height - scrollbar - reserve - 4 * s - DockedStrip(grid);
        // The negated comparison is true for NaN as well as for negative limits.
        if (!(bottomLimit >= 0)) bottomLimit = view.height - 50;
        // This menu may cover the column header row; the other menus start below it, as the added
        // columnHeaderHeight in the other branch shows.
        topLimit = grid->headerTop + 4 * s;
    } else {
        bottomLimit = BottomLimit(grid, view);
        topLimit = grid->headerTop + grid->columnHeaderHeight + 4 * s;
    }
    // Down is preferred, then up, then the best fit. With limits 60 and 500 and a height of 200, y
    // 250 stays, while y 400 would end at 600 and so opens upward from 200. With a height of 460
    // neither way fits at y 400 and the menu starts at max(60, 40) = 60.
    if (y + height <= bottomLimit) {
        // opens downward at the point
    } else if (y - height >= topLimit) {
        y -= height;
    } else {
        y = std::max(topLimit, bottomLimit - height);
    }
    menu.menuX = x;
    menu.menuY = y;
    menu.menuWidth = width;
    menu.menuHeight = height;
}

// Column-list geometry: columns, rows, scrolling, size and place.
void PlaceHamburgerMenu(ExcelGrid* grid, HWND window) {
    ContextMenu& menu = grid->contextMenu;
    float s = grid->dpiScale;
    // Items 0 and 1 are the title and the separator; the columns start at item 2.
    int columnItems = std::max(menu.itemCount - 2, 0);
    int singleLetter = 0;
    for (int i = 2; i < menu.itemCount; ++i) {
        int column = menu.items[i].id - kMenuIdFirstColumn;
        // Measured on the grid's own label, since the item's text has a check mark or spaces in
        // front. The id gives the column because the items are sorted and their positions do not.
        if (column >= 0 && column < grid->colCount && Length(grid->columns[column].label) == 1) ++singleLetter;
    }
    menu.columnWidth = kHamburgerMenuColumnWidth * s;
    // One label that is not a single unit long is enough for two columns. With 26 single letters
    // and 4 longer labels, firstColumnCount is 28, an item index: items 2 to 27 fill the first
    // column, 28 to 31 the second, and rowsNeeded is max(26, 4) = 26.
    if (singleLetter < columnItems) {
        menu.twoColumns = 1;
        menu.firstColumnCount = singleLetter + 2;
        menu.menuWidth = 2 * menu.columnWidth;
        menu.rowsNeeded = std::max(singleLetter, columnItems - singleLetter);
    } else {
        menu.twoColumns = 0;
        menu.firstColumnCount = -1;
        menu.menuWidth = menu.columnWidth;
        menu.rowsNeeded = columnItems;
    }
    ViewSize view = View(grid, window);
    float topLimit = grid->headerTop + grid->columnHeaderHeight + 4 * s;
    float available = (view.height - grid->scrollbarSize - grid->bottomReserve - 4 * s) - topLimit;
    // The title and the separator are taken off before rows are counted. With 500 units available,
    // items of 30 and scale 1, (500 - 31) / 30 gives 15 whole rows.
    float rows = std::floor((available - (menu.itemHeight + s)) / menu.itemHeight);
    // Converting an infinite or NaN value to int is undefined, and a view too small for any row
    // still gets one.
    menu.visibleRows = std::max(1, std::isfinite(rows) ? static_cast<int>(rows) : 1);
    menu.canScroll = menu.visibleRows < menu.rowsNeeded ? 1 : 0;
    // The extra step makes up for the row that the up arrow takes. With 26 rows needed and 15
    // visible the limit is 12: there row 0 is the arrow and rows 1 to 14 show entries 12 to 25,
    // the last one included.
    int maxOffset = menu.canScroll ? menu.rowsNeeded - menu.visibleRows + 1 : 0;
    // The offset survives a rebuild of the open list, so it is fitted again to the present number
    // of rows.
    menu.scrollOffset = std::clamp(menu.scrollOffset, 0, maxOffset);
    // Rows plus title plus separator: 15 rows of 30 at scale 1 give 450 + 30 + 1 = 481, capped at
    // the space available.
    menu.menuHeight = std::min(available, std::min(menu.visibleRows, menu.rowsNeeded) * menu.itemHeight +
                                              menu.itemHeight + s);
    menu.menuX = 0;
    float y = topLimit;
    float bottomLimit = BottomLimit(grid, view);
    if (y + menu.menuHeight > bottomLimit) y = std::max(topLimit, bottomLimit - menu.menuHeight);
    menu.menuY = y;
    // ContextMenu_ItemAtPoint splits the two columns at this x, so it has to move whenever menuX
    // does.
    menu.secondColumnX = menu.menuX + kHamburgerMenuColumnWidth * s;
}

// What one of the column list's rows shows.
struct ListRow {
    // On an arrow row both item indices stay -1, so a click there selects nothing.
    bool upArrow, downArrow;
    int first, second;  // item indices, -1 none
};

// Both hit testing and drawing ask this function what a row shows, which keeps a click on the item
// under the pointer. The up arrow is tested first and therefore wins when only one row is visible.
ListRow HamburgerMenuRow(const ContextMenu& menu, int row) {
    ListRow result = {false, false, -1, -1};
    bool up = menu.canScroll && menu.scrollOffset > 0;
    bool down = menu.canScroll && menu.scrollOffset + menu.visibleRows < menu.rowsNeeded;
    if (up && row == 0) {
        result.upArrow = true;
        return result;
    }
    if (down && row == menu.visibleRows - 1) {
        result.downArrow = true;
        return result;
    }
    // Below an up arrow the entries start one row later: with offset 3, row 1 shows entry 3. In
    // the example of 28 items up to the end of the first column, that is item 5 on the left and
    // item 31 on the right.
    int offset = menu.scrollOffset + row - (up ? 1 : 0);
    int firstEnd = menu.twoColumns ? menu.firstColumnCount : menu.itemCount;
    if (2 + offset < firstEnd) result.first = 2 + offset;
    // The shorter column runs out first; its index then stays -1 and that half of the row is
    // blank.
    if (menu.twoColumns && menu.firstColumnCount + offset < menu.itemCount)
        result.second = menu.firstColumnCount + offset;
    return result;
}

// The column-list row under y, -1 on the title, the separator or below the rows.
int HamburgerMenuRowAt(const ContextMenu& menu, float y, float s) {
    float top = menu.menuY + menu.itemHeight + s;
    // Needed before the division, because the cast truncates toward zero: a point 10 units above
    // the first row would give -10 / 30 and count as row 0.
    if (y < top) return -1;
    int row = static_cast<int>((y - top) / menu.itemHeight);
    return row < menu.visibleRows ? row : -1;
}

bool InRect(float x, float y, float left, float top, float width, float height) {
    // All four edges belong to the rectangle, so a point on the bottom edge can divide out to one
    // row past the last; callers check the index for that.
    return x >= left && x <= left + width && y >= top && y <= top + height;
}

bool InMenu(const ContextMenu& menu, float x, float y) {
    return InRect(x, y, menu.menuX, menu.menuY, menu.menuWidth, menu.menuHeight);
}

bool InSubmenu(const ContextMenu& menu, float x, float y) {
    // The rectangle may be left from an earlier submenu, so it counts only while one is open.
    return menu.submenuActive && InRect(x, y, menu.submenuX, menu.submenuY, menu.submenuWidth, menu.submenuHeight);
}

// Top of an item's band in a stacked menu.
float ItemTop(const ContextMenu& menu, int index, float s) {
    // Starts from the placed menuY, so it is valid only after placement.
    float top = menu.menuY;
    for (int i = 0; i < index && i < menu.itemCount; ++i) top += ItemBandHeight(menu, menu.items[i], s);
    return top;
}

// The submenu rectangle for the open submenu, kept inside the view.
void PlaceSubmenu(ExcelGrid* grid) {
    ContextMenu& menu = grid->contextMenu;
    // The caller sets submenuY to the parent item's top before the first call; this function only
    // moves it up when the submenu would pass the bottom limit.
    if (!menu.submenuActive || menu.submenuParent < 0 || menu.submenuParent >= menu.itemCount) return;
    const ContextMenuItem& parent = menu.items[menu.submenuParent];
    float s = grid->dpiScale;
    ViewSize view = View(grid, nullptr);
    menu.submenuWidth = kSubmenuWidth * s;
    // Submenu entries all have the full item height, which is why the mouse code finds an entry by
    // a plain division.
    menu.submenuHeight = static_cast<float>(parent.submenuCount) * menu.itemHeight;
    // Overlaps the menu by 2 scaled units, so the pointer crosses no gap on its way over.
    float x = menu.menuX + menu.menuWidth - 2 * s;
    // Without room on the right the submenu goes to the menu's left side with the same overlap,
    // but not over the row headers.
    if (x + menu.submenuWidth > RightLimit(grid, view))
        x = std::max(grid->rowHeaderWidth + 4 * s, menu.menuX - menu.submenuWidth + 2 * s);
    menu.submenuX = x;
    float bottomLimit = BottomLimit(grid, view);
    if (menu.submenuY + menu.submenuHeight > bottomLimit)
        menu.submenuY = std::max(grid->headerTop + 4 * s, bottomLimit - menu.submenuHeight);
}

void Repaint(ExcelGrid* grid) { Grid_InvalidateWindow(grid); }

// Columns in the column list's order: shorter labels first, equal lengths by their units.
std::vector<int> HamburgerMenuOrder(const ExcelGrid* grid) {
    std::vector<int> order;
    // The cap keeps column ids inside the range that RunItem accepts.
    int count = std::min(grid->colCount, kHamburgerMenuMaxColumns);
    order.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int c = 0; c < count; ++c) order.push_back(c);
    // Length before content gives the order of sheet letters: B, AA, A becomes A, B, AA. The
    // stable sort leaves equal labels in grid order.
    std::stable_sort(order.begin(), order.end(), [grid](int a, int b) {
        std::u16string_view la(grid->columns[a].label), lb(grid->columns[b].label);
        if (la.size() != lb.size()) return la.size() < lb.size();
        return la < lb;
    });
    return order;
}

// Row-header menu width: wider for the counted items and under the collection filter.
float RowMenuWidth(const ExcelGrid* grid) {
    // Looks at the installed items, so it must be called after InstallItems. At scale 1 the result
    // is 217.5 for a counted item, 162 under the collection filter and otherwise 150; PlaceMenu
    // may still widen it.
    const ContextMenu& menu = grid->contextMenu;
    float base = kMenuWidth * grid->dpiScale;
    for (int i = 0; i < menu.itemCount; ++i)
        if (menu.items[i].id == kMenuIdDeleteSelectedRows || menu.items[i].id == kMenuIdRemoveSelectedFromCollection)
            return base * 1.45f;
    return grid->collectionFilterActive ? base * 1.08f : base;
}

// Gives texts such as "Delete Selected Rows (3)". The callers pass the temporary's c_str to
// ItemList::Add, which copies it before the temporary ends.
std::u16string Counted(const char* label, int n) { return Utf16(label) + u" (" + Utf16(std::to_string(n).c_str()) + u")"; }

// A column's date-format change: what was asked and, once made, what the
// engine found of the column's cells.
struct DateFormatChange {
    int32_t column = -1;
    // Points into kDateFormats, which lives as long as the program, so a background change can
    // hold it without a copy.
    const char* format = nullptr;
    // Both counts are filled in by the engine through pointers, so for a background change this
    // object must stay alive until the operation has ended.
    int32_t converted = 0;
    int32_t failed = 0;
};

// The change's result logged; a refused one leaves the screen as it is, a
// made one shows the column's cells again with the new format.
void DateFormatChanged(ExcelGrid* grid, const DateFormatChange& change, int32_t result) {
    // The common end of the direct and the background path, and of a background change that could
    // not be started.
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (result != 0) {
        Log_Write(LOG_LEVEL_ERROR, "[ContextMenu] Date format conversion of column %d to %s failed (%d): %s\n",
                  change.column, change.format, result, handle ? ss_get_last_error(handle) : "");
        return;
    }
    Log_Write(LOG_LEVEL_INFO, "[ContextMenu] Column %d converted to %s: %d cells, %d failed\n", change.column,
              change.format, change.converted, change.failed);
    // The cache is dropped before the repaint, so that the repaint does not draw from cells cached
    // before the change.
    InvalidateViewportCache(grid);
    // The converted cells are new values for the formula row too.
    FormulaRow_RecalculateAll(grid);
    Repaint(grid);
}

void DateFormatEnded(ExcelGrid* grid, void* context, int result) {
    // Takes back the ownership given up when the change was handed over, and frees it on return;
    // this must run only once for a change.
    std::unique_ptr<DateFormatChange> change(static_cast<DateFormatChange*>(context));
    DateFormatChanged(grid, *change, result);
}

// The change judges every cell of the column: in a window it runs on an
// engine worker, followed in a status slot, and the table is read and
// painted meanwhile; undo, redo and structure edits wait for its end.
void ConvertDateFormat(ExcelGrid* grid, int32_t id) {
    ContextMenu& menu = grid->contextMenu;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    // The column comes from the menu's context, so this has to run before another menu is opened.
    if (menu.contextCol < 0 || !handle || Grid_RefuseWhileSaving(grid)) return;
    const DateFormatChoice* choice = nullptr;
    for (const DateFormatChoice& c : kDateFormats)
        if (c.id == id) choice = &c;
    if (!choice) return;
    // Asked last, once the column, the engine and the format are known to be usable, so a call
    // that has nothing to do refuses nothing.
    if (Grid_RefuseWhileChanging(grid)) {
        Log_Write(LOG_LEVEL_INFO, "[ContextMenu] Date format change skipped: another edit still runs\n");
        return;
    }
    // On the heap because the background path outlives this call; the other paths let the
    // unique_ptr free it.
    auto change = std::make_unique<DateFormatChange>();
    change->column = menu.contextCol;
    change->format = choice->format;
    // Without a host there is nothing to follow a background operation, so the change runs to its
    // end right here.
    TableControl* tc = BackgroundEdits_Host(grid);
    if (!tc) {
        const int32_t result =
            ss_convert_column_date_format(handle, change->column, change->format, 1, &change->converted, &change->failed);
        DateFormatChanged(grid, *change, result);
        return;
    }
    AsyncOperation* operation = nullptr;
    const int32_t started = ss_convert_column_date_format_async(handle, change->column, change->format, 1,
                                                                &change->converted, &change->failed, &operation);
    // A start that reports success but gives no operation is treated as a failure too, since its
    // end could not be followed. The change is still owned here and is freed on return.
    if (started != 0 || !operation) {
        DateFormatChanged(grid, *change, started != 0 ? started : SS_ERROR_NOT_INITIALIZED);
        return;
    }
    // release() hands the change over to DateFormatEnded. It has its own copy of the column, so
    // the menu can close or open elsewhere meanwhile.
    BackgroundEdits_Follow(tc, operation, "Changing date format", DateFormatEnded, change.release());
}

// Flips a column's visibility from the column list and rebuilds the list in place.
void ToggleColumn(ExcelGrid* grid, int column, HWND window) {
    if (column < 0 || column >= grid->colCount) return;
    grid->columns[column].isHidden = grid->columns[column].isHidden ? 0 : 1;
    // Rebuilding places the list anew, so its position is kept here and put back afterwards; the
    // second column's x has to be restored with it or clicks would be split at the wrong place.
    float x = grid->contextMenu.menuX, y = grid->contextMenu.menuY;
    // Needed to renew the check marks. It frees the old item array, so a reference to the clicked
    // item is dead after this call.
    OpenHamburgerMenu(grid, window);
    grid->contextMenu.menuX = x;
    grid->contextMenu.menuY = y;
    grid->contextMenu.secondColumnX = x + kHamburgerMenuColumnWidth * grid->dpiScale;
    InvalidateViewportCache(grid);
    Repaint(grid);
}

// Clipboard conditions are asked again here, because the enabled states were fixed when the items
// were built. Date formats do not pass through here; the submenu click calls ConvertDateFormat
// itself.
void RunItem(ExcelGrid* grid, int32_t id, HWND window) {
    ContextMenu& menu = grid->contextMenu;
    switch (id) {
        case kMenuIdCopy:
            if (Clipboard_CanCopy(grid)) Clipboard_CopySelection(grid, window);
            break;
        case kMenuIdCut:
            if (Clipboard_CanCopy(grid)) Clipboard_CutSelection(grid, window);
            break;
        case kMenuIdPaste:
            if (Clipboard_CanPaste(grid, window)) PasteCells(grid, window);
            break;
        case kMenuIdEdit: {
            int column = -1, row = -1;
            // Works on the grid's current cell, as the cell menu carries no row or column of its
            // own.
            if (Grid_GetCurrentCell(grid, &column, &row)) OpenInlineEditor(grid, column, row);
            break;
        }
        case kMenuIdDelete:
            if (Clipboard_CanCopy(grid)) Clipboard_DeleteSelection(grid);
            break;
        case kMenuIdInsertRowBefore:
            // Insertion happens at the given index: for row 4, "before" inserts at 4 and "after"
            // at 5. The column commands count the same way.
            if (menu.contextRow >= 0) Grid_InsertRows(grid, menu.contextRow, 1);
            break;
        case kMenuIdInsertRowAfter:
            if (menu.contextRow >= 0) Grid_InsertRows(grid, menu.contextRow + 1, 1);
            break;
        case kMenuIdDeleteRow:
            if (menu.contextRow >= 0) Grid_DeleteRows(grid, menu.contextRow, 1);
            break;
        case kMenuIdInsertColumnBefore:
            if (menu.contextCol >= 0) Grid_InsertColumns(grid, menu.contextCol, 1);
            break;
        case kMenuIdInsertColumnAfter:
            if (menu.contextCol >= 0) Grid_InsertColumns(grid, menu.contextCol + 1, 1);
            break;
        case kMenuIdDeleteColumn:
            if (menu.contextCol >= 0) Grid_DeleteColumns(grid, menu.contextCol, 1);
            break;
        case kMenuIdCopyAsMarkdown:
            if (Clipboard_CanCopy(grid)) Clipboard_CopyAsMarkdown(grid, window);
            break;
        case kMenuIdRemoveFromCollection:
        case kMenuIdRemoveSelectedFromCollection:
            // The id is passed on because both collection commands share this case.
            Collection_Remove(grid, id);
            Repaint(grid);
            break;
        case kMenuIdDeleteSelectedRows:
            Grid_DeleteSelectedRows(grid);
            Repaint(grid);
            break;
        default:
            // The id range alone is not enough: column ids are meaningful only while the column
            // list is the open menu.
            if (id >= kMenuIdFirstColumn && id < kMenuIdFirstColumn + kHamburgerMenuMaxColumns &&
                menu.contextType == kHamburgerMenu)
                ToggleColumn(grid, id - kMenuIdFirstColumn, window);
            break;
    }
}

}  // namespace

void ContextMenu_Init(ExcelGrid* grid) {
    if (!grid) return;
    ContextMenu& menu = grid->contextMenu;
    menu.isActive = 0;
    menu.hoveredItem = -1;
    ResetSubmenu(menu);
    menu.menuMargin = 8 * grid->dpiScale;
    GetSystemMenuMetrics(&menu.itemHeight, &menu.fontSize, 96);
    // Installing frees what the menu held before, so items must be null or a valid array when this
    // function is called.
    ContextMenu_BuildCellItems(grid);
}

void ContextMenu_Destroy(ExcelGrid* grid) {
    if (!grid) return;
    // Both this call and the release below leave null pointers behind, so a second call finds
    // nothing to free.
    FreeContextMenuItems(grid);
    if (grid->contextMenu.menuTextFormat) {
        grid->contextMenu.menuTextFormat->Release();
        grid->contextMenu.menuTextFormat = nullptr;
    }
}

void GetSystemMenuMetrics(float* itemHeight, float* fontSize, UINT dpi) {
    float size = FontSize_GetScaled(dpi, 1.0f) * 1.03f;
    if (fontSize) *fontSize = size;
    // The height follows the font: at 96 dpi with a size of 14 it is (16 + 14) * 1.1 = 33. Either
    // output may be null.
    if (itemHeight) *itemHeight = (static_cast<float>(dpi) / 96.0f * 16.0f + size) * 1.1f;
}

void FreeContextMenuItems(ExcelGrid* grid) {
    if (!grid) return;
    FreeItemArray(grid->contextMenu.items, grid->contextMenu.itemCount);
    // Pointer and count are cleared together, because loops over the items trust the count alone.
    grid->contextMenu.items = nullptr;
    grid->contextMenu.itemCount = 0;
}

void ContextMenu_BuildCellItems(ExcelGrid* grid) {
    if (!grid) return;
    bool canCopy = Clipboard_CanCopy(grid) != 0;
    bool canPaste = Clipboard_CanPaste(grid, grid->hwnd) != 0;
    int column = -1, row = -1;
    // Editing needs one current cell, so a selected range disables the item.
    bool canEdit = Grid_GetCurrentCell(grid, &column, &row) && !grid->rangeSelected;
    int firstColumn = -1, firstRow = -1, lastColumn = -1, lastRow = -1;
    Grid_GetSelectionBounds(grid, &firstColumn, &firstRow, &lastColumn, &lastRow);
    // The bounds start at -1, so outputs that were not set read as no selection.
    bool hasBounds = firstColumn >= 0 && firstRow >= 0;
    ItemList list;
    list.Add(kMenuIdCopy, u"Copy", canCopy);
    list.Add(kMenuIdCopyAsMarkdown, u"Copy As Markdown", canCopy);
    list.Add(kMenuIdCut, u"Cut", canCopy);
    list.Add(kMenuIdPaste, u"Paste", canPaste);
    list.Add(kMenuIdEdit, u"Edit", canEdit);
    list.Add(kMenuIdDelete, u"Delete", hasBounds);
    InstallItems(grid, list);
}

void OpenContextMenu(ExcelGrid* grid, float x, float y, HWND window) {
    if (!grid) return;
    PrepareOpen(grid);
    // The enabled states follow the selection: the items are rebuilt at every opening.
    ContextMenu_BuildCellItems(grid);
    FinishOpen(grid, kMenuCell, -1, -1);
    PlaceMenu(grid, x, y, kMenuWidth * grid->dpiScale, window);
    // Starts the guard time that OnContextMenuClick checks.
    grid->contextMenu.menuOpenTime = GetTickCount();
}

void OpenColumnHeaderContextMenu(ExcelGrid* grid, float x, float y, int column, HWND window) {
    if (!grid) return;
    PrepareOpen(grid);
    int32_t type = 0;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    // Only type 5 gets the format submenu; DateTime, type 7, does not. A failed type query counts
    // as not a date.
    bool isDate = handle && column >= 0 && ss_get_column_type(handle, column, &type) == 0 && type == 5;
    bool canInsert = grid->colCount < kMenuMaxColumns;
    ItemList list;
    list.Add(kMenuIdInsertColumnBefore, u"Insert Column Before", canInsert);
    list.Add(kMenuIdInsertColumnAfter, u"Insert Column After", canInsert);
    list.Add(kMenuIdDeleteColumn, u"Delete Column", true);
    if (isDate) {
        list.AddSeparator();
        list.Add(kMenuIdDateFormat, u"Date Format", true);
        // A reference into the vector: nothing may be added to the list while it is in use, as
        // growing would move the items.
        ContextMenuItem& parent = list.items.back();
        parent.hasSubmenu = 1;
        constexpr int count = static_cast<int>(sizeof kDateFormats / sizeof kDateFormats[0]);
        // The trailing parentheses zero the entries, so pointers that are not yet filled are null
        // and can be freed like the others.
        parent.submenu = new (std::nothrow) ContextMenuItem[count]();
        if (!parent.submenu) list.failed = true;
        for (int i = 0; parent.submenu && i < count; ++i) {
            parent.submenu[i].id = kDateFormats[i].id;
            parent.submenu[i].enabled = 1;
            parent.submenu[i].text = CopyText(kDateFormats[i].label);
            if (!parent.submenu[i].text) list.failed = true;
            // Raised entry by entry, so the cleanup after a failure visits just the entries
            // reached so far.
            parent.submenuCount = i + 1;
        }
    }
    InstallItems(grid, list);
    FinishOpen(grid, kMenuColumnHeader, -1, column);
    PlaceMenu(grid, x, y, kMenuWidth * grid->dpiScale, window);
    grid->contextMenu.menuOpenTime = GetTickCount();
}

int ContextMenu_CountSelectedRows(ExcelGrid* grid) {
    if (!grid || !Grid_Engine(grid)) return 0;
    try {
        return Grid_CountSelectedLogicalRows(grid);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void OpenRowHeaderContextMenu(ExcelGrid* grid, float x, float y, int logicalRow, HWND window) {
    if (!grid) return;
    PrepareOpen(grid);
    // The count decides which commands appear: below 2 they act on the clicked row through
    // contextRow, from 2 on they act on the selection.
    int n = ContextMenu_CountSelectedRows(grid);
    ItemList list;
    if (grid->collectionFilterActive) {
        if (n < 2) {
            list.Add(kMenuIdRemoveFromCollection, u"Remove From Collection", true);
            list.Add(kMenuIdDeleteRow, u"Delete Row", true);
        } else {
            list.Add(kMenuIdRemoveSelectedFromCollection, Counted("Remove Selected From Collection", n).c_str(), true);
            list.Add(kMenuIdDeleteSelectedRows, Counted("Delete Selected Rows", n).c_str(), true);
        }
    } else if (n >= 2) {
        list.Add(kMenuIdDeleteSelectedRows, Counted("Delete Selected Rows", n).c_str(), true);
    } else if (grid->filterActive) {
        // While a filter is active the two insert commands are not offered.
        list.Add(kMenuIdDeleteRow, u"Delete Row", true);
    } else {
        list.Add(kMenuIdInsertRowBefore, u"Insert Row Before", true);
        list.Add(kMenuIdInsertRowAfter, u"Insert Row After", true);
        list.Add(kMenuIdDeleteRow, u"Delete Row", true);
    }
    InstallItems(grid, list);
    FinishOpen(grid, kMenuRowHeader, logicalRow, -1);
    // The width depends on the items just installed, so this cannot move above InstallItems.
    PlaceMenu(grid, x, y, RowMenuWidth(grid), window);
    grid->contextMenu.menuOpenTime = GetTickCount();
}

void OpenHamburgerMenu(ExcelGrid* grid, HWND window) {
    if (!grid) return;
    ContextMenu& menu = grid->contextMenu;
    // Read before FinishOpen overwrites the type: it tells a rebuild of the open list, which keeps
    // its scroll position, from a new opening, which starts at the top.
    bool wasOpen = menu.isActive && menu.contextType == kHamburgerMenu;
    PrepareOpen(grid);
    SS_Spreadsheet* handle = Grid_Engine(grid);
    bool typed = handle && grid->spreadsheet->hasData;
    ItemList list;
    // The title and the separator must remain items 0 and 1; placement, row lookup and drawing all
    // count the columns from item 2.
    list.Add(0, u"Columns:", false);
    list.AddSeparator();
    for (int column : HamburgerMenuOrder(grid)) {
        std::u16string text = grid->columns[column].isHidden ? u"    " : u"\u2713  ";
        text += grid->columns[column].label;
        text.resize(std::min<size_t>(text.size(), kHamburgerMenuLabelUnits));
        int32_t type = 0;
        const WCHAR* typeName = typed && ss_get_column_type(handle, column, &type) == 0 ? ColumnTypeName(type) : nullptr;
        // The id carries the column's index in the grid, since sorting separates item positions
        // from column indices.
        list.Add(kMenuIdFirstColumn + column, text.c_str(), true, typeName);
    }
    if (!InstallItems(grid, list)) {
        // The column list is closed on failure, which also clears the hamburger flag and releases
        // the text format.
        CloseContextMenu(grid);
        return;
    }
    if (!wasOpen) menu.scrollOffset = 0;
    FinishOpen(grid, kHamburgerMenu, -1, -1);
    PlaceHamburgerMenu(grid, window);
    menu.menuOpenTime = GetTickCount();
}

// Does not repaint; callers do that themselves. Any reference into the items is dead afterwards.
void CloseContextMenu(ExcelGrid* grid) {
    if (!grid) return;
    ContextMenu& menu = grid->contextMenu;
    menu.hoveredItem = -1;
    menu.isActive = 0;
    menu.openedByRightClick = 0;
    ResetSubmenu(menu);
    FreeContextMenuItems(grid);
    if (menu.menuTextFormat) {
        menu.menuTextFormat->Release();
        menu.menuTextFormat = nullptr;
    }
    grid->contextMenuHamburgerOpen = 0;
    grid->menuRow = grid->menuColumn = -1;
}

bool ContextMenu_IsHamburgerMenuOpen(const ExcelGrid* grid) {
    // contextType keeps its value after closing, so isActive has to be tested with it.
    return grid && grid->contextMenu.isActive && grid->contextMenu.contextType == kHamburgerMenu;
}

bool ContextMenu_HitTest(ExcelGrid* grid, float x, float y) {
    if (!grid || !grid->contextMenu.isActive) return false;
    return InMenu(grid->contextMenu, x, y) || InSubmenu(grid->contextMenu, x, y);
}

int ContextMenu_ItemAtPoint(ExcelGrid* grid, float x, float y) {
    if (!ContextMenu_HitTest(grid, x, y)) return -1;
    const ContextMenu& menu = grid->contextMenu;
    float s = grid->dpiScale;
    if (menu.contextType == kHamburgerMenu) {
        int row = HamburgerMenuRowAt(menu, y, s);
        // Arrow rows and blank halves are sorted out below; here the title, the separator and
        // points outside the menu itself are turned away.
        if (row < 0 || !InMenu(menu, x, y)) return -1;
        ListRow shown = HamburgerMenuRow(menu, row);
        int index = menu.twoColumns && x >= menu.secondColumnX ? shown.second : shown.first;
        // Disabled entries are not returned for the column list, whereas the stacked menus below
        // return them and leave the check to the caller.
        if (index < 0 || index >= menu.itemCount || !menu.items[index].enabled) return -1;
        return index;
    }
    float top = menu.menuY;
    // Only y is compared, so a point in the submenu would match the menu item at its height;
    // callers that can have a submenu open test it first.
    for (int i = 0; i < menu.itemCount; ++i) {
        float band = ItemBandHeight(menu, menu.items[i], s);
        if (y >= top && y < top + band) return menu.items[i].isSeparator ? -1 : i;
        top += band;
    }
    return -1;
}

// Returns whether the hovered items or the submenu's open state changed, that is, whether a redraw
// is worthwhile.
bool ContextMenu_OnMouseMove(ExcelGrid* grid, float x, float y) {
    if (!grid || !grid->contextMenu.isActive) return false;
    ContextMenu& menu = grid->contextMenu;
    float s = grid->dpiScale;
    int hoveredBefore = menu.hoveredItem, submenuHoveredBefore = menu.submenuHovered;
    int submenuBefore = menu.submenuActive;
    auto changed = [&] {
        return hoveredBefore != menu.hoveredItem || submenuHoveredBefore != menu.submenuHovered ||
               submenuBefore != menu.submenuActive;
    };
    // 1. Inside the open submenu, or back on its parent item.
    if (menu.submenuActive) {
        if (InSubmenu(menu, x, y)) {
            int index = static_cast<int>((y - menu.submenuY) / menu.itemHeight);
            const ContextMenuItem& parent = menu.items[menu.submenuParent];
            // The bottom edge counts as inside: 8 entries of 30 make 240, and a point at 240 gives
            // index 8, which is turned into none.
            menu.submenuHovered = index >= 0 && index < parent.submenuCount ? index : -1;
            menu.submenuClosePending = 0;
            return changed();
        }
        float parentTop = ItemTop(menu, menu.submenuParent, s);
        // Coming back to the parent cancels a pending close and keeps the chosen submenu entry
        // from being reset by the code below.
        if (y >= parentTop && y < parentTop + menu.itemHeight && x >= menu.menuX && x <= menu.menuX + menu.menuWidth) {
            menu.hoveredItem = menu.submenuParent;
            menu.submenuClosePending = 0;
            return changed();
        }
    }
    // 2. Hover; an item with a submenu opens it.
    menu.hoveredItem = ContextMenu_ItemAtPoint(grid, x, y);
    if (menu.hoveredItem >= 0 && menu.contextType != kHamburgerMenu) {
        const ContextMenuItem& item = menu.items[menu.hoveredItem];
        if (item.hasSubmenu && item.submenu && item.submenuCount > 0) {
            // Has to be set before PlaceSubmenu, which only corrects this value.
            menu.submenuY = ItemTop(menu, menu.hoveredItem, s);
            menu.submenuActive = 1;
            menu.submenuParent = menu.hoveredItem;
            menu.submenuHovered = -1;
            menu.submenuClosePending = 0;
            PlaceSubmenu(grid);
            return changed();
        }
    }
    // 3. Away from menu and submenu: the submenu closes after a delay.
    if (!menu.submenuActive || InMenu(menu, x, y) || InSubmenu(menu, x, y)) return changed();
    DWORD now = GetTickCount();
    if (!menu.submenuClosePending) {
        menu.submenuCloseStart = now;
        menu.submenuClosePending = 1;
    } else if (now - menu.submenuCloseStart >= kSubmenuCloseDelayMs) {
        ResetSubmenu(menu);
    }
    return changed();
}

void OnContextMenuClick(ExcelGrid* grid, float x, float y, HWND window) {
    if (!grid || !grid->contextMenu.isActive) return;
    ContextMenu& menu = grid->contextMenu;
    if (GetTickCount() - menu.menuOpenTime < kReleaseGuardMs) return;
    // 1. A submenu item.
    if (InSubmenu(menu, x, y)) {
        int index = static_cast<int>((y - menu.submenuY) / menu.itemHeight);
        const ContextMenuItem& parent = menu.items[menu.submenuParent];
        if (index < 0 || index >= parent.submenuCount) return;
        // Must come before closing, which frees the submenu that holds the id.
        if (parent.submenu[index].enabled) ConvertDateFormat(grid, parent.submenu[index].id);
        CloseContextMenu(grid);
        Repaint(grid);
        return;
    }
    // 2. A menu item.
    int index = ContextMenu_ItemAtPoint(grid, x, y);
    if (index < 0) return;
    const ContextMenuItem& item = menu.items[index];
    // An item with a submenu is not a command; a click on it leaves everything open.
    if (!item.enabled || item.hasSubmenu) return;
    // Copied because a command may free the items: toggling a column rebuilds the whole array, and
    // item would then dangle.
    int32_t id = item.id;
    bool keepOpen = menu.contextType == kHamburgerMenu;
    RunItem(grid, id, window);
    // The command may have closed the menu itself, so the state is read again.
    if (!keepOpen && menu.isActive) {
        CloseContextMenu(grid);
        Repaint(grid);
    }
}

bool ContextMenu_OnWheel(ExcelGrid* grid, float x, float y, int delta) {
    if (!ContextMenu_IsHamburgerMenuOpen(grid) || !grid->contextMenu.canScroll || !ContextMenu_HitTest(grid, x, y))
        return false;
    ContextMenu& menu = grid->contextMenu;
    // Only whole notches count: a delta of 240 takes offset 5 to 3, while a delta of 60 scrolls
    // nothing yet is still reported as handled.
    int notches = delta / 120;
    // Must stay the same limit as in PlaceHamburgerMenu.
    int maxOffset = menu.rowsNeeded - menu.visibleRows + 1;
    menu.scrollOffset = std::clamp(menu.scrollOffset - notches, 0, std::max(maxOffset, 0));
    // The rows moved under a resting pointer, so the hovered item is found anew.
    menu.hoveredItem = ContextMenu_ItemAtPoint(grid, x, y);
    Repaint(grid);
    return true;
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

void DrawLabel(ID2D1RenderTarget* target, const WCHAR* text, IDWriteTextFormat* format, const D2D1_RECT_F& rect,
               ID2D1Brush* brush) {
    UINT32 length = static_cast<UINT32>(Length(text));
    // Also skips boxes without width, which narrow menus can produce once margins are taken off.
    if (!length || !format || rect.right <= rect.left) return;
    target->DrawText(text, length, format, rect, brush, D2D1_DRAW_TEXT_OPTIONS_CLIP);
}

// Shadow, white body and border of a menu rectangle.
void DrawFrame(ID2D1RenderTarget* target, ExcelGrid* grid, ID2D1SolidColorBrush* brush, const D2D1_RECT_F& rect) {
    float s = grid->dpiScale;
    // The brush is shared by all the drawing helpers and recoloured as they go, so set its colour
    // before each use and expect another one after a call.
    brush->SetColor(kShadow);
    // Drawn first and shifted by 2 scaled units, so the white body leaves just a strip visible at
    // the right and the bottom.
    target->FillRectangle({rect.left + 2 * s, rect.top + 2 * s, rect.right + 2 * s, rect.bottom + 2 * s}, brush);
    target->FillRectangle(rect, grid->whiteBrush);
    brush->SetColor(kBorder);
    target->DrawRectangle(rect, brush, s);
}

void DrawHoverBand(ID2D1RenderTarget* target, ExcelGrid* grid, ID2D1SolidColorBrush* brush, const D2D1_RECT_F& band) {
    float s = grid->dpiScale;
    brush->SetColor(kHoverBand);
    target->FillRectangle(band, brush);
    brush->SetColor(kBorder);
    target->DrawRectangle(band, brush, s / 2);
}

float MeasureWidth(ExcelGrid* grid, const WCHAR* text, IDWriteTextFormat* format) {
    IDWriteFactory* factory = nullptr;
    if (!format || FAILED(DWrite_GetSharedFactory(&factory))) return -1;
    IDWriteTextLayout* layout = nullptr;
    float width = -1;
    // The very wide layout keeps the line from being limited by its box while it is measured.
    if (SUCCEEDED(factory->CreateTextLayout(text, static_cast<UINT32>(Length(text)), format, 10000.0f,
                                            grid->contextMenu.itemHeight, &layout))) {
        DWRITE_TEXT_METRICS metrics{};
        // Trailing whitespace must count, or the single space measured for the column list would
        // have no width.
        if (SUCCEEDED(layout->GetMetrics(&metrics))) width = metrics.widthIncludingTrailingWhitespace;
        layout->Release();
    }
    factory->Release();
    return width;
}

void DrawHamburgerMenuRows(ID2D1RenderTarget* target, ExcelGrid* grid, ID2D1SolidColorBrush* brush) {
    ContextMenu& menu = grid->contextMenu;
    float s = grid->dpiScale;
    IDWriteTextFormat* labelFormat = grid->columnLabelFormat ? grid->columnLabelFormat : menu.menuTextFormat;
    // The label format may belong to the grid, so its three settings are saved here and put back
    // at the end; an early return in between would leave them changed.
    DWRITE_TEXT_ALIGNMENT savedAlign = labelFormat->GetTextAlignment();
    DWRITE_PARAGRAPH_ALIGNMENT savedParagraph = labelFormat->GetParagraphAlignment();
    DWRITE_WORD_WRAPPING savedWrapping = labelFormat->GetWordWrapping();
    labelFormat->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING);
    labelFormat->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    labelFormat->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    // Room for the mark and two letters; longer labels are clipped to it. One width for all rows
    // lines up the type names, and the estimates from the item height serve when measuring fails.
    float labelWidth = MeasureWidth(grid, u"\u2713  AA", labelFormat);
    if (labelWidth < 0) labelWidth = 1.8f * menu.itemHeight;
    float spaceWidth = MeasureWidth(grid, u" ", labelFormat);
    if (spaceWidth < 0) spaceWidth = 0.3f * menu.itemHeight;
    // Created and released on each draw. If it cannot be created the type names are left out and
    // the labels still appear.
    IDWriteTextFormat* typeFormat = nullptr;
    IDWriteFactory* factory = nullptr;
    if (SUCCEEDED(DWrite_GetSharedFactory(&factory))) {
        factory->CreateTextFormat(u"Consolas", nullptr, DWRITE_FONT_WEIGHT_SEMI_BOLD, DWRITE_FONT_STYLE_NORMAL,
                                  DWRITE_FONT_STRETCH_NORMAL, 10.5f * s, u"", &typeFormat);
        if (typeFormat) {
            typeFormat->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
            typeFormat->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
        }
        factory->Release();
    }
    float bottom = menu.menuY + menu.menuHeight;
    int columns = menu.twoColumns ? 2 : 1;
    for (int row = 0; row < menu.visibleRows; ++row) {
        // The same title and separator offset as in HamburgerMenuRowAt; the two have to change
        // together.
        float top = menu.menuY + menu.itemHeight + s + row * menu.itemHeight;
        if (top >= bottom) break;
        ListRow shown = HamburgerMenuRow(menu, row);
        for (int col = 0; col < columns; ++col) {
            float left = menu.menuX + col * menu.columnWidth, right = left + menu.columnWidth;
            D2D1_RECT_F band = {left, top, right, top + menu.itemHeight};
            if (shown.upArrow || shown.downArrow) {
                brush->SetColor(kScrollArrow);
                IDWriteTextFormat* format = menu.menuTextFormat;
                DWRITE_TEXT_ALIGNMENT align = format->GetTextAlignment();
                // The menu's format is shared with the other labels, so centring lasts only for
                // the arrow.
                format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER);
                DrawLabel(target, shown.upArrow ? u"\u25B2" : u"\u25BC", format, band, brush);
                format->SetTextAlignment(align);
                continue;
            }
            int index = col == 0 ? shown.first : shown.second;
            if (index < 0 || index >= menu.itemCount) continue;
            const ContextMenuItem& item = menu.items[index];
            if (index == menu.hoveredItem && item.enabled)
                DrawHoverBand(target, grid, brush, {left + s, top, right - s, top + menu.itemHeight});
            float labelLeft = left + menu.menuMargin + 4 * s;
            D2D1_RECT_F labelBox = {labelLeft, top, labelLeft + labelWidth, top + menu.itemHeight};
            brush->SetColor(item.enabled ? D2D1_COLOR_F{0, 0, 0, 1} : kDisabledText);
            DrawLabel(target, item.text, labelFormat, labelBox, item.enabled ? grid->textBrush : brush);
            float typeLeft = labelBox.right + spaceWidth, typeRight = right - 2 * s;
            if (item.secondText && typeFormat && typeRight > typeLeft) {
                brush->SetColor(kTypeText);
                DrawLabel(target, item.secondText, typeFormat, {typeLeft, top, typeRight, top + menu.itemHeight},
                          brush);
            }
        }
    }
    if (typeFormat) typeFormat->Release();
    labelFormat->SetTextAlignment(savedAlign);
    labelFormat->SetParagraphAlignment(savedParagraph);
    labelFormat->SetWordWrapping(savedWrapping);
}

void DrawSubmenu(ID2D1RenderTarget* target, ExcelGrid* grid, ID2D1SolidColorBrush* brush) {
    ContextMenu& menu = grid->contextMenu;
    if (!menu.submenuActive || menu.submenuParent < 0 || menu.submenuParent >= menu.itemCount) return;
    const ContextMenuItem& parent = menu.items[menu.submenuParent];
    float s = grid->dpiScale;
    // Placed again on each draw, so the submenu follows a view that changed size while it was
    // open.
    PlaceSubmenu(grid);
    D2D1_RECT_F rect = {menu.submenuX, menu.submenuY, menu.submenuX + menu.submenuWidth,
                        menu.submenuY + menu.submenuHeight};
    DrawFrame(target, grid, brush, rect);
    for (int i = 0; i < parent.submenuCount; ++i) {
        float top = menu.submenuY + i * menu.itemHeight;
        if (i == menu.submenuHovered)
            DrawHoverBand(target, grid, brush, {rect.left + s, top, rect.right - s, top + menu.itemHeight});
        DrawLabel(target, parent.submenu[i].text, menu.menuTextFormat,
                  {rect.left + menu.menuMargin + 4 * s, top, rect.right - menu.menuMargin - 4 * s,
                   top + menu.itemHeight},
                  grid->textBrush);
    }
}

}  // namespace

void DrawContextMenu(ID2D1RenderTarget* target, ExcelGrid* grid) {
    if (!target || !grid) return;
    ContextMenu& menu = grid->contextMenu;
    // The format check also covers the column list, which falls back to this format when the grid
    // has no label format.
    if (!menu.isActive || menu.itemCount < 1 || !menu.items || !menu.menuTextFormat) return;
    if (!grid->highlightBrush || !grid->accentBrush || !grid->whiteBrush || !grid->textBrush) return;
    ID2D1SolidColorBrush* brush = nullptr;
    if (FAILED(target->CreateSolidColorBrush(kBorder, &brush))) return;
    float s = grid->dpiScale;
    grid->textBrush->SetColor(D2D1::ColorF(0, 0, 0, 1));
    D2D1_RECT_F rect = {menu.menuX, menu.menuY, menu.menuX + menu.menuWidth, menu.menuY + menu.menuHeight};
    DrawFrame(target, grid, brush, rect);
    bool columnList = menu.contextType == kHamburgerMenu;
    if (columnList && menu.twoColumns) {
        float divider = menu.menuX + kHamburgerMenuColumnWidth * s;
        brush->SetColor(kBorder);
        target->DrawLine({divider, rect.top}, {divider, rect.bottom}, brush, s / 2);
    }
    // Stacked items (for the column list only its title and separator).
    float top = menu.menuY;
    // The column list's other items depend on scrolling and are drawn by DrawHamburgerMenuRows.
    int stacked = columnList ? std::min(menu.itemCount, 2) : menu.itemCount;
    for (int i = 0; i < stacked; ++i) {
        const ContextMenuItem& item = menu.items[i];
        float band = ItemBandHeight(menu, item, s);
        // Half a unit of tolerance keeps rounding in the summed bands from dropping the last item.
        if (top + band > rect.bottom + 0.5f) break;
        if (item.isSeparator) {
            float lineY = top + band / 2;
            brush->SetColor(kBorder);
            target->DrawLine({rect.left + menu.menuMargin, lineY}, {rect.right - menu.menuMargin, lineY}, brush, s);
            top += band;
            continue;
        }
        if (i == menu.hoveredItem && item.enabled)
            DrawHoverBand(target, grid, brush, {rect.left + s, top, rect.right - s, top + band});
        // The 14 scaled units for the arrow match the room that WidthForLabels reserves.
        float labelRight = rect.right - menu.menuMargin - (item.hasSubmenu ? 14 * s : 0);
        brush->SetColor(kDisabledText);
        DrawLabel(target, item.text, menu.menuTextFormat,
                  {rect.left + menu.menuMargin + 4 * s, top, labelRight, top + band},
                  item.enabled ? grid->textBrush : brush);
        if (item.hasSubmenu)
            DrawLabel(target, u"\u25BA", menu.menuTextFormat,
                      {rect.right - menu.menuMargin - 14 * s, top, rect.right - menu.menuMargin, top + band},
                      grid->textBrush);
        top += band;
    }
    if (columnList) DrawHamburgerMenuRows(target, grid, brush);
    // Drawn last because it overlaps the menu's edge and must lie on top.
    DrawSubmenu(target, grid, brush);
    brush->Release();
}
